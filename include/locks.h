// File locks: POSIX byte-range record locks (owned by a descriptor table,
// or by an open file for open-file-description locks), whole-file flock
// locks and leases (owned by an open file), kept per inode in a context
// made on first use.
#pragma once

#include "list.h"
#include "types.h"
#include "wait_types.h"

namespace quarn {

struct filp;
struct inode_cache;
struct pid;
struct seq_file;
struct fasync_struct;
struct file_lock_record;

constexpr int F_RDLCK = 0;
constexpr int F_WRLCK = 1;
constexpr int F_UNLCK = 2;

constexpr unsigned int FL_POSIX = 0x1;
constexpr unsigned int FL_FLOCK = 0x2;
constexpr unsigned int FL_DELEG = 0x4;
constexpr unsigned int FL_ACCESS = 0x8;
constexpr unsigned int FL_EXISTS = 0x10;
constexpr unsigned int FL_LEASE = 0x20;
constexpr unsigned int FL_CLOSE = 0x40;
constexpr unsigned int FL_SLEEP = 0x80;
constexpr unsigned int FL_DOWNGRADE_PENDING = 0x100;
constexpr unsigned int FL_UNLOCK_PENDING = 0x200;
constexpr unsigned int FL_OFDLCK = 0x400;
constexpr unsigned int FL_LAYOUT = 0x800;

constexpr int LOCK_SH = 1;
constexpr int LOCK_EX = 2;
constexpr int LOCK_NB = 4;
constexpr int LOCK_UN = 8;
constexpr int LOCK_MAND = 0x20;
constexpr int LOCK_READ = 0x40;
constexpr int LOCK_WRITE = 0x80;

constexpr loff_t OFFSET_MAX = 0x7fffffffffffffffLL;

// What a lease holder's manager does: tell the holder (true: delete the
// lease at once), change the lease's type, attach the holder.
struct lock_manager_ops {
	bool (*lm_break)(file_lock_record *lease);
	int (*lm_change)(file_lock_record *lease, int type, list_link *dispose);
	void (*lm_setup)(file_lock_record *lease, void **priv);
};

struct file_lock_record {
	file_lock_record *blocker;	// the lock a waiting request waits for
	list_link list;			// in a context list or a disposal list
	hash_list_node hash;		// blocked POSIX requests by owner
	list_link waiters;		// head: requests blocked on this; node: in the blocker's
	void *owner;			// descriptor table, or the open file
	unsigned int flags;
	u8 type;
	int pid_nr;
	pid *pid_ref;
	waitqueue_head wait;
	filp *file;
	loff_t start;
	loff_t end;
	fasync_struct *fasync;
	unsigned long break_time;
	unsigned long downgrade_time;
	const lock_manager_ops *lmops;
};

struct file_lock_ctx {
	list_link flc_flock;
	list_link flc_posix;
	list_link flc_lease;
};

file_lock_record *locks_alloc_lock();
void locks_init_lock(file_lock_record *fl);
void locks_free_lock(file_lock_record *fl);
void locks_release_private(file_lock_record *fl);
void locks_copy_conflock(file_lock_record *fl, const file_lock_record *from);
void locks_copy_lock(file_lock_record *fl, const file_lock_record *from);
void posix_test_lock(filp *file, file_lock_record *fl);
int vfs_test_lock(filp *file, file_lock_record *fl);
int posix_lock_file(filp *file, file_lock_record *fl, file_lock_record *conflock);
int vfs_lock_file(filp *file, unsigned int cmd, file_lock_record *fl, file_lock_record *conflock);
int posix_lock_inode_wait(inode_cache *inode, file_lock_record *fl);
int flock_lock_inode_wait(inode_cache *inode, file_lock_record *fl);
int posix_unblock_lock(file_lock_record *waiter);
int vfs_cancel_lock(filp *file, file_lock_record *fl);
// At each close of a descriptor: the owner's POSIX locks on the file go.
void locks_remove_posix(filp *file, void *owner);
// At the final release: the file's OFD locks, flock locks and leases go.
void locks_file_release(filp *file);
int locks_mandatory_area(int direction, inode_cache *inode, filp *file, loff_t offset, size_t count);
int locks_check_foreign_posix_locks(filp *file);
void locks_print_for_fdinfo(seq_file *m, filp *file);
void locks_context_free(inode_cache *inode);

// Leases.
extern int leases_enable;
extern int lease_break_time;
int generic_setlease(filp *file, long type, file_lock_record **lease, void **priv);
int vfs_setlease(filp *file, long type, file_lock_record **lease, void **priv);
int lease_modify(file_lock_record *fl, int type, list_link *dispose);
int __break_lease(inode_cache *inode, unsigned int mode, unsigned int type);
// The inline check of open and truncate: breaks leases only when the
// inode has any.
int break_lease(inode_cache *inode, unsigned int mode);
// Delegations: a change of the inode (its attributes, names or links)
// breaks them first without waiting. When one is still held the result is
// -EAGAIN and, with delegated given, the inode goes there with a reference:
// the caller unlocks, waits for the break with break_deleg_wait (which
// drops the reference) and tries the change again while that succeeds.
int try_break_deleg(inode_cache *inode, inode_cache **delegated);
int break_deleg_wait(inode_cache **delegated);

}  // namespace quarn
