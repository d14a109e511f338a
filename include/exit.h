// Ending the current task, as the error paths call it. Task exit provides
// the body.
#pragma once

#include "uaccess.h"

namespace quarn {

[[noreturn]] void do_exit(long code);

// wait4 (o32 4114): the pid reaped, 0 or a negative error; the status word
// and the usage record are user pointers (kernel ones for kernel threads).
long syscall_wait4(int pid, user_ptr<int> status, int options, user_ptr<void> rusage);

}  // namespace quarn
