// eventfd: a file holding one 64-bit counter that writes add to and reads
// take; kernel code signals it through a counted context.
#pragma once

#include "types.h"

namespace quarn {

struct filp;
struct waitqueue_entry;
struct eventfd_ctx;

constexpr int EFD_SEMAPHORE = 1;

filp *eventfd_create_file(unsigned int count, int flags);
// The file (referenced), -EBADF or -EINVAL.
filp *eventfd_fget(int fd);
// The context with a new reference, or -EINVAL (-EBADF) in pointer form.
eventfd_ctx *eventfd_ctx_fileget(filp *file);
eventfd_ctx *eventfd_ctx_fdget(int fd);
void eventfd_ctx_get(eventfd_ctx *ctx);
void eventfd_ctx_put(eventfd_ctx *ctx);
// Adds n (cut at the counter's limit) and wakes readers; any context,
// interrupts included. The amount added.
u64 eventfd_signal(eventfd_ctx *ctx, u64 n);
// 0 with the value taken, -EAGAIN or -ERESTARTSYS.
int eventfd_ctx_read(eventfd_ctx *ctx, bool no_wait, u64 *cnt);
int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, waitqueue_entry *wait, u64 *cnt);

}  // namespace quarn
