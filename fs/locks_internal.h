// What leases (leases.cpp) share with record and flock locks (locks.cpp):
// the inode's lock context, the blocking of a waiter on its blocker, the
// changes of the context's lists and the type conflict. Private to the two.
#pragma once

#include "locks.h"

namespace quarn {

// The inode's lock context, or null.
file_lock_ctx *locks_ctx(const inode_cache *inode);
// The inode's lock context, made on first use (but not for F_UNLCK).
file_lock_ctx *locks_get_ctx(inode_cache *inode, int type);
// Frees every record on a dispose list.
void locks_dispose_list(list_link *dispose);

// A waiter on its blocker's list, off it, and all of a blocker's woken.
void locks_delete_block(file_lock_record *waiter);
void locks_insert_block(file_lock_record *blocker, file_lock_record *waiter);
void locks_wake_up_blocks(file_lock_record *blocker);

// A record into a context's list (before `before`), out of it, and out of
// it onto a dispose list.
void locks_insert_lock_ctx(file_lock_record *fl, list_link *before);
void locks_unlink_lock_ctx(file_lock_record *fl);
void locks_delete_lock_ctx(file_lock_record *fl, list_link *dispose);

// Whether two records' types conflict (either is a write lock).
bool locks_types_conflict(const file_lock_record *a, const file_lock_record *b);

// At the file's last release: its leases go.
void lease_release_for_file(filp *file, file_lock_ctx *ctx);

}  // namespace quarn
