// POSIX record locks and flock locks. Each inode that ever had a lock has a
// context with three lists: flock locks, POSIX locks (each owner's locks
// together and in address order) and leases (leases.cpp). A conflicting
// request either fails or sleeps on its blocker; sleeping POSIX requests
// are hashed by owner so that a request closing a cycle of waiting owners
// fails with EDEADLK. The lists change only in code that does not sleep on
// this one processor; waiters sleep on their own request until the waker
// has taken them off the blocker.
#include "atomic_rmw.h"
#include "locks_internal.h"

#include "capability.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "init.h"
#include "pagemap.h"
#include "panic.h"
#include "pid.h"
#include "printk.h"
#include "sched.h"
#include "seq_file.h"
#include "signal.h"
#include "slab.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

namespace {

// Both caches are created at start-up by locks_boot_init, so no lock request can run before that
// initcall has finished.
kmem_cache *filelock_cache;
kmem_cache *flctx_cache;

constexpr unsigned int BLOCKED_HASH_BITS = 7;
// Holds sleeping requests whose blocker is a POSIX lock that is not an OFD lock. Static storage
// starts out zeroed, so the buckets need no set-up.
hash_list_head blocked_hash[1u << BLOCKED_HASH_BITS];

constexpr unsigned int F_CANCELLK = 1029;
constexpr unsigned long MS_MANDLOCK_FLAG = 0x40;

// The 32-bit record as user programs lay it out in memory. It is copied whole in both directions,
// so field order, widths and padding are fixed: 2+2 bytes, four s32 fields and four words of
// padding make the 36 asserted below.
struct user_flock {
	s16 l_type;
	s16 l_whence;
	s32 l_start;
	s32 l_len;
	s32 l_sysid;
	s32 l_pid;
	s32 pad[4];
};
static_assert(sizeof(user_flock) == 36);

struct user_flock64 {
	s16 l_type;
	s16 l_whence;
	// Fills the gap after the two s16 fields so that l_start sits at offset 8 whether or not the
	// ABI aligns s64 to eight bytes.
	s32 pad0;
	s64 l_start;
	s64 l_len;
	s32 l_pid;
	s32 pad1;
};
static_assert(sizeof(user_flock64) == 32);

// Multiplies the owner's address and keeps the top BLOCKED_HASH_BITS bits: a shift by 32 - 7 = 25
// leaves 0 to 127, which matches the table size. Different owners may share a bucket, so lookups
// still compare owners.
unsigned int blocked_hash_of(const void *owner)
{
	return (static_cast<u32>(reinterpret_cast<uintptr_t>(owner)) * 0x9e370001u) >> (32 - BLOCKED_HASH_BITS);
}

bool is_posix(const file_lock_record *fl) { return fl->flags & FL_POSIX; }
bool is_flock(const file_lock_record *fl) { return fl->flags & FL_FLOCK; }
bool is_ofd(const file_lock_record *fl) { return fl->flags & FL_OFDLCK; }

}  // namespace

// The acquire load pairs with the exchange in locks_get_ctx, so whoever sees the pointer also sees
// the three list heads initialised. The result is null for an inode that has had no lock yet.
file_lock_ctx *locks_ctx(const inode_cache *inode)
{
	return static_cast<file_lock_ctx *>(__atomic_load_n(&inode->flctx, __ATOMIC_ACQUIRE));
}

// Null has two meanings here: for F_UNLCK there is simply nothing to unlock, while for other types
// the allocation failed. Callers tell them apart by the request type.
file_lock_ctx *locks_get_ctx(inode_cache *inode, int type)
{
	file_lock_ctx *ctx = locks_ctx(inode);
	if (ctx || type == F_UNLCK)
		return ctx;
	ctx = static_cast<file_lock_ctx *>(kmem_cache_alloc(flctx_cache, GFP_KERNEL));
	if (!ctx)
		return nullptr;
	INIT_LIST_HEAD(&ctx->flc_flock);
	INIT_LIST_HEAD(&ctx->flc_posix);
	INIT_LIST_HEAD(&ctx->flc_lease);
	void *expected = nullptr;
	// Two racing creators keep one context.
	if (!rmw_compare_exchange(&inode->flctx, &expected, ctx, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		// The loser frees its own unpublished context; the failed exchange has left the winner's
		// pointer in expected.
		kmem_cache_free(flctx_cache, ctx);
		ctx = static_cast<file_lock_ctx *>(expected);
	}
	return ctx;
}

// ---- Records ----------------------------------------------------------------------------------

void locks_init_lock(file_lock_record *fl)
{
	*fl = {};
	// Zeroing is not enough for the list heads. An empty list points to itself, and list_empty and
	// list_del_init depend on that even for a record that was never queued.
	INIT_LIST_HEAD(&fl->list);
	INIT_HLIST_NODE(&fl->hash);
	INIT_LIST_HEAD(&fl->waiters);
	init_waitqueue_head(&fl->wait);
}

file_lock_record *locks_alloc_lock()
{
	file_lock_record *fl = static_cast<file_lock_record *>(kmem_cache_alloc(filelock_cache, GFP_KERNEL));
	if (fl)
		locks_init_lock(fl);
	return fl;
}

void locks_release_private(file_lock_record *fl) { fl->lmops = nullptr; }

void locks_free_lock(file_lock_record *fl)
{
	locks_release_private(fl);
	kmem_cache_free(filelock_cache, fl);
}

// Copies what describes the lock but leaves the target's list, hash, waiters, wait queue and
// pid_ref alone, so the target must already be initialised and keeps its own links. The file is
// cleared because a reported conflict stands for a range and an owner, not for an open file.
void locks_copy_conflock(file_lock_record *fl, const file_lock_record *from)
{
	fl->owner = from->owner;
	fl->pid_nr = from->pid_nr;
	fl->file = nullptr;
	fl->flags = from->flags;
	fl->type = from->type;
	fl->start = from->start;
	fl->end = from->end;
	fl->lmops = from->lmops;
}

void locks_copy_lock(file_lock_record *fl, const file_lock_record *from)
{
	locks_copy_conflock(fl, from);
	fl->file = from->file;
}

// Frees records that locks_delete_lock_ctx collected. By then they are off the inode's lists and
// their waiters have been woken, so nothing is queued on them.
void locks_dispose_list(list_link *dispose)
{
	while (!list_empty(dispose)) {
		file_lock_record *fl = container_of(dispose->next, &file_lock_record::list);
		list_del_init(&fl->list);
		locks_free_lock(fl);
	}
}

// ---- Blocking ----------------------------------------------------------------------------------

void locks_delete_block(file_lock_record *waiter)
{
	if (!hlist_unhashed(&waiter->hash))
		hlist_del_init(&waiter->hash);
	list_del_init(&waiter->waiters);
	waiter->blocker = nullptr;
}

// The waiter's own waiters link is threaded onto the blocker's list of the same name, so one field
// serves as list head in a held lock and as list entry in a sleeping request. The waiter must stay
// in memory until locks_delete_block has run.
void locks_insert_block(file_lock_record *blocker, file_lock_record *waiter)
{
	waiter->blocker = blocker;
	list_add_tail(&waiter->waiters, &blocker->waiters);
	// Only waits on plain POSIX locks are entered in the hash, because only those are followed by
	// the deadlock search. Waiters on flock and OFD locks stay out of it.
	if (is_posix(blocker) && !is_ofd(blocker))
		hlist_add_head(&waiter->hash, &blocked_hash[blocked_hash_of(waiter->owner)]);
}

// Wakes all waiters, not just those that can now succeed. Each one retries from the start and
// queues again if something still conflicts.
void locks_wake_up_blocks(file_lock_record *blocker)
{
	while (!list_empty(&blocker->waiters)) {
		file_lock_record *waiter = container_of(blocker->waiters.next, &file_lock_record::waiters);
		// The waiter must be off the blocker before the wake-up: the sleeper tests blocker and
		// would go back to sleep if it were still set. It also makes the loop end.
		locks_delete_block(waiter);
		wake_up(&waiter->wait);
	}
}

// Places the lock just before the given link; passing a list head therefore appends. The record
// takes a reference on the current process's pid, which locks_unlink_lock_ctx drops again.
void locks_insert_lock_ctx(file_lock_record *fl, list_link *before)
{
	fl->pid_ref = get_pid(task_tgid(get_current()));
	list_add_tail(&fl->list, before);
}

void locks_unlink_lock_ctx(file_lock_record *fl)
{
	list_del_init(&fl->list);
	if (fl->pid_ref) {
		put_pid(fl->pid_ref);
		fl->pid_ref = nullptr;
	}
	locks_wake_up_blocks(fl);
}

// Moves the lock to a private list instead of freeing it, so that the caller can finish editing
// the inode's list first and free everything at the end.
void locks_delete_lock_ctx(file_lock_record *fl, list_link *dispose)
{
	locks_unlink_lock_ctx(fl);
	list_add(&fl->list, dispose);
}

// ---- Conflicts ------------------------------------------------------------------------------

bool locks_types_conflict(const file_lock_record *a, const file_lock_record *b)
{
	return a->type == F_WRLCK || b->type == F_WRLCK;
}

namespace {

bool posix_same_owner(const file_lock_record *a, const file_lock_record *b) { return a->owner == b->owner; }

// Both ends are inclusive: 0-99 and 100-199 do not overlap because 99 >= 100 fails, while 0-100
// and 100-199 share byte 100.
bool locks_overlap(const file_lock_record *a, const file_lock_record *b)
{
	return a->end >= b->start && b->end >= a->start;
}

// An owner does not conflict with itself, whatever the types; its older locks are merged, replaced
// or split by posix_lock_inode instead.
bool posix_locks_conflict(const file_lock_record *caller, const file_lock_record *sys)
{
	if (posix_same_owner(caller, sys) || !locks_overlap(caller, sys))
		return false;
	return locks_types_conflict(caller, sys);
}

// Ownership here is the open file, so two opens of one file conflict even within a process.
// LOCK_MAND locks do not conflict with anything at this point.
bool flock_locks_conflict(const file_lock_record *caller, const file_lock_record *sys)
{
	if (caller->file == sys->file)
		return false;
	if ((caller->type & LOCK_MAND) || (sys->type & LOCK_MAND))
		return false;
	return locks_types_conflict(caller, sys);
}

// The owner a blocked POSIX request of this owner waits on, through the
// lock it waits for.
file_lock_record *what_owner_is_waiting_for(const file_lock_record *block_fl)
{
	hash_list_node *n = blocked_hash[blocked_hash_of(block_fl->owner)].first;
	for (; n; n = n->next) {
		file_lock_record *fl = container_of(n, &file_lock_record::hash);
		if (posix_same_owner(fl, block_fl))
			return fl->blocker;
	}
	return nullptr;
}

constexpr int MAX_DEADLK_ITERATIONS = 10;

// Follows the chain from the blocking lock's owner to the lock that owner waits for, and so on,
// until it meets the caller. If A sleeps on B's lock and B now asks for A's, the first step goes
// from A's lock to B's, whose owner is the caller. The result is then true.
bool posix_locks_deadlock(const file_lock_record *caller, file_lock_record *block_fl)
{
	// An OFD owner is an open file that several tasks can share, so one of them waiting does not
	// mean that the owner is stuck.
	if (is_ofd(caller))
		return false;
	int i = 0;
	while ((block_fl = what_owner_is_waiting_for(block_fl))) {
		// Bounds the walk, since the chain may run into a cycle that does not contain the caller
		// and would otherwise go round without end. Giving up counts as no deadlock, and the
		// request then sleeps.
		if (i++ > MAX_DEADLK_ITERATIONS)
			return false;
		if (posix_same_owner(caller, block_fl))
			return true;
	}
	return false;
}

}  // namespace

// ---- POSIX locks -------------------------------------------------------------------------------

void posix_test_lock(filp *file, file_lock_record *fl)
{
	file_lock_ctx *ctx = locks_ctx(file_inode(file));
	if (ctx) {
		for (list_link *p = ctx->flc_posix.next; p != &ctx->flc_posix; p = p->next) {
			file_lock_record *cfl = container_of(p, &file_lock_record::list);
			if (posix_locks_conflict(fl, cfl)) {
				locks_copy_conflock(fl, cfl);
				return;
			}
		}
	}
	fl->type = F_UNLCK;
}

int vfs_test_lock(filp *file, file_lock_record *fl)
{
	if (file->ops && file->ops->lock)
		return file->ops->lock(file, F_GETLK, fl);
	posix_test_lock(file, fl);
	return 0;
}

namespace {

// Whether a lock of the request's owner of another type reaches past the
// request on both sides.
bool posix_request_splits(file_lock_ctx *ctx, const file_lock_record *request)
{
	for (list_link *p = ctx->flc_posix.next; p != &ctx->flc_posix; p = p->next) {
		const file_lock_record *fl = container_of(p, &file_lock_record::list);
		if (posix_same_owner(request, fl) && fl->type != request->type && fl->start < request->start &&
		    fl->end > request->end)
			return true;
	}
	return false;
}

// Tests, sets or releases a range for one owner. Returns 0 when done, 1 when the request was
// queued on a blocker and the caller must sleep and retry, or a negative error. A merge may widen
// the caller's request, so its range can differ afterwards.
int posix_lock_inode(inode_cache *inode, file_lock_record *request, file_lock_record *conflock)
{
	file_lock_ctx *ctx = locks_get_ctx(inode, request->type);
	if (!ctx)
		return request->type != F_UNLCK ? -ENOMEM : 0;

	// The spare records, made before the lists change: one for a new lock
	// (an unlock never places one) and one more only when the request
	// splits a lock of the owner in two.
	file_lock_record *new_fl = nullptr, *new_fl2 = nullptr;
	// Allocation may sleep, so it has to come before the first look at the conflicts. A failure is
	// not reported here: the record may turn out not to be needed, and -ENOLCK is returned further
	// down only if it is.
	if (!(request->flags & FL_ACCESS)) {
		if (request->type != F_UNLCK)
			new_fl = locks_alloc_lock();
		if (posix_request_splits(ctx, request))
			new_fl2 = locks_alloc_lock();
	}
	list_link dispose = LIST_HEAD_INIT(dispose);
	int error = 0;
	bool added = false;
	file_lock_record *left = nullptr, *right = nullptr;
	list_link *pos;

	if (request->type != F_UNLCK) {
		for (pos = ctx->flc_posix.next; pos != &ctx->flc_posix; pos = pos->next) {
			file_lock_record *fl = container_of(pos, &file_lock_record::list);
			if (!posix_locks_conflict(request, fl))
				continue;
			if (conflock)
				locks_copy_conflock(conflock, fl);
			error = -EAGAIN;
			// The error is chosen in steps: -EAGAIN for a request that may not sleep, -EDEADLK if
			// sleeping would close a cycle, and 1 once it is queued. The deadlock search must
			// precede the insertion, or the caller's own wait would already be in the hash.
			if (!(request->flags & FL_SLEEP))
				goto out;
			error = -EDEADLK;
			if (posix_locks_deadlock(request, fl))
				goto out;
			error = 1;
			locks_insert_block(fl, request);
			goto out;
		}
	}
	error = 0;
	// An FL_ACCESS request just asks whether the range is free of conflicts, so it leaves before
	// any list is changed.
	if (request->flags & FL_ACCESS)
		goto out;

	// The owner's first lock, then its consecutive locks.
	for (pos = ctx->flc_posix.next; pos != &ctx->flc_posix; pos = pos->next) {
		file_lock_record *fl = container_of(pos, &file_lock_record::list);
		if (posix_same_owner(request, fl))
			break;
	}
	while (pos != &ctx->flc_posix) {
		file_lock_record *fl = container_of(pos, &file_lock_record::list);
		list_link *next = pos->next;
		if (!posix_same_owner(request, fl))
			break;
		if (request->type == fl->type) {
			// Adjacent or overlapping locks of one type merge.
			if (fl->end < request->start - 1) {
				pos = next;
				continue;
			}
			if (fl->start - 1 > request->end)
				break;
			// Both records are grown to the union, so either may survive: the first match becomes
			// the lock, and later matches are deleted once their range has been taken over.
			if (fl->start > request->start)
				fl->start = request->start;
			else
				request->start = fl->start;
			if (fl->end < request->end)
				fl->end = request->end;
			else
				request->end = fl->end;
			if (added) {
				locks_delete_lock_ctx(fl, &dispose);
				pos = next;
				continue;
			}
			// From here on request names the record in the list, so later locks are merged into it
			// and the closing steps trim the neighbours against its widened range.
			request = fl;
			added = true;
		} else {
			if (fl->end < request->start) {
				pos = next;
				continue;
			}
			if (fl->start > request->end)
				break;
			// For an unlock, added means that some lock was hit. It suppresses -ENOENT and lets
			// locks wholly inside the range be deleted below without a replacement.
			if (request->type == F_UNLCK)
				added = true;
			// A lock that sticks out on the left is remembered and trimmed after the walk. If it
			// also sticks out on the right, left and right are the same record and the lock must
			// be split.
			if (fl->start < request->start)
				left = fl;
			if (fl->end > request->end) {
				right = fl;
				break;
			}
			if (fl->start >= request->start) {
				// Inside the request: delete it, or turn it into the
				// request.
				if (added) {
					locks_delete_lock_ctx(fl, &dispose);
					pos = next;
					continue;
				}
				error = -ENOLCK;
				if (!new_fl)
					goto out;
				locks_copy_lock(new_fl, request);
				request = new_fl;
				new_fl = nullptr;
				// Insertion comes first because fl marks the place in address order. Once deleted,
				// its link is on the dispose list, and the new lock would land there too.
				locks_insert_lock_ctx(request, &fl->list);
				locks_delete_lock_ctx(fl, &dispose);
				added = true;
				pos = &request->list;
				pos = pos->next;
				continue;
			}
		}
		pos = next;
	}

	error = -ENOLCK;
	// This test must come before any trimming. When one lock reaches past both ends, it covers
	// everything the request touches, so nothing has been changed yet and the failure leaves the
	// owner's locks as they were.
	if (right && left == right && !new_fl2)
		goto out;
	error = 0;
	if (!added) {
		if (request->type == F_UNLCK) {
			if (request->flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}
		if (!new_fl) {
			error = -ENOLCK;
			goto out;
		}
		locks_copy_lock(new_fl, request);
		// The walk stopped at pos, the first link that belongs after the new range, or the list
		// head, so inserting before it keeps the owner's locks together and sorted.
		locks_insert_lock_ctx(new_fl, pos);
		request = new_fl;
		new_fl = nullptr;
	}
	if (right) {
		if (left == right) {
			// The request splits one lock: its left part is a copy,
			// placed before the new lock (an unlock places none), so
			// that the owner's locks stay in address order.
			left = new_fl2;
			new_fl2 = nullptr;
			locks_copy_lock(left, right);
			// An unlock request is not on any list, so the remaining right part serves as the
			// anchor instead.
			locks_insert_lock_ctx(left, request->type != F_UNLCK ? &request->list : &right->list);
		}
		// With 0-99 held and 40-59 requested, right becomes 60-99 and left, trimmed below, 0-39.
		// Waiters are woken after each change because the bytes they wait for may have been given
		// up.
		right->start = request->end + 1;
		locks_wake_up_blocks(right);
	}
	if (left) {
		left->end = request->start - 1;
		locks_wake_up_blocks(left);
	}
out:
	// A record that went into the list had its pointer cleared, so what is left here is an unused
	// spare.
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	locks_dispose_list(&dispose);
	return error;
}

}  // namespace

int posix_lock_file(filp *file, file_lock_record *fl, file_lock_record *conflock)
{
	return posix_lock_inode(file_inode(file), fl, conflock);
}

int vfs_lock_file(filp *file, unsigned int cmd, file_lock_record *fl, file_lock_record *conflock)
{
	if (file->ops && file->ops->lock)
		return file->ops->lock(file, static_cast<int>(cmd), fl);
	return posix_lock_file(file, fl, conflock);
}

// Returns -ENOENT if a waker has already taken the request off its blocker, and 0 if it was still
// queued and is now removed.
int posix_unblock_lock(file_lock_record *waiter)
{
	if (!waiter->blocker)
		return -ENOENT;
	locks_delete_block(waiter);
	return 0;
}

int vfs_cancel_lock(filp *file, file_lock_record *fl)
{
	if (file->ops && file->ops->lock)
		return file->ops->lock(file, F_CANCELLK, fl);
	return 0;
}

namespace {

// Sleeps until the request is off its blocker; -ERESTARTSYS on a signal.
int locks_wait_unblocked(file_lock_record *fl)
{
	int error = wait_event_interruptible(fl->wait, !fl->blocker);
	// The request often lives on the sleeper's stack, so it must be off the blocker's list before
	// the error is returned.
	if (error)
		posix_unblock_lock(fl);
	return error;
}

}  // namespace

// Being woken grants nothing: another request may have taken the range in the meantime, so each
// round repeats the whole conflict check.
int posix_lock_inode_wait(inode_cache *inode, file_lock_record *fl)
{
	for (;;) {
		int error = posix_lock_inode(inode, fl, nullptr);
		if (error != 1)
			return error;
		error = locks_wait_unblocked(fl);
		if (error)
			return error;
	}
}

// ---- flock locks -------------------------------------------------------------------------------

namespace {

// Sets, converts or drops the one flock lock of an open file, with the same results as
// posix_lock_inode: 0, 1 for queued, or a negative error. Ranges play no part, since the lock
// covers the whole file.
int flock_lock_inode(inode_cache *inode, file_lock_record *request)
{
	file_lock_ctx *ctx = locks_get_ctx(inode, request->type);
	if (!ctx) {
		if (request->type != F_UNLCK)
			return -ENOMEM;
		return (request->flags & FL_EXISTS) ? -ENOENT : 0;
	}
	file_lock_record *new_fl = nullptr;
	if (!(request->flags & FL_ACCESS) && request->type != F_UNLCK) {
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}
	list_link dispose = LIST_HEAD_INIT(dispose);
	int error = 0;
	bool found = false;
	if (!(request->flags & FL_ACCESS)) {
		for (list_link *p = ctx->flc_flock.next; p != &ctx->flc_flock; p = p->next) {
			file_lock_record *fl = container_of(p, &file_lock_record::list);
			if (request->file != fl->file)
				continue;
			// The file already holds this type, so nothing changes; error is still 0 and the spare
			// record is freed at the end.
			if (request->type == fl->type)
				goto out;
			found = true;
			// A conversion gives up the old lock before it looks for conflicts. With a shared lock
			// held by two files, an upgrade with LOCK_NB by one of them returns -EAGAIN and its
			// shared lock is gone.
			locks_delete_lock_ctx(fl, &dispose);
			break;
		}
	}
	if (request->type == F_UNLCK) {
		if ((request->flags & FL_EXISTS) && !found)
			error = -ENOENT;
		goto out;
	}
	for (list_link *p = ctx->flc_flock.next; p != &ctx->flc_flock; p = p->next) {
		file_lock_record *fl = container_of(p, &file_lock_record::list);
		if (!flock_locks_conflict(request, fl))
			continue;
		error = -EAGAIN;
		if (!(request->flags & FL_SLEEP))
			goto out;
		error = 1;
		locks_insert_block(fl, request);
		goto out;
	}
	if (request->flags & FL_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
	new_fl = nullptr;
	error = 0;
out:
	if (new_fl)
		locks_free_lock(new_fl);
	locks_dispose_list(&dispose);
	return error;
}

}  // namespace

int flock_lock_inode_wait(inode_cache *inode, file_lock_record *fl)
{
	for (;;) {
		int error = flock_lock_inode(inode, fl);
		if (error != 1)
			return error;
		error = locks_wait_unblocked(fl);
		if (error)
			return error;
	}
}

// Translates the command into a whole-file lock request. Unlocking and LOCK_MAND are accepted on a
// descriptor opened for neither reading nor writing; other commands need one of the two modes.
long syscall_flock(unsigned int fd, unsigned int cmd)
{
	fd_handle f = __fdget(fd);
	filp *file = f.file();
	if (!file)
		return -EBADF;
	bool can_sleep = !(cmd & LOCK_NB);
	cmd &= ~static_cast<unsigned int>(LOCK_NB);
	long error = -EBADF;
	int type;
	if (cmd != static_cast<unsigned int>(LOCK_UN) && !(cmd & LOCK_MAND) &&
	    !(file->mode & (FMODE_READ | FMODE_WRITE)))
		goto out;
	if (cmd & LOCK_MAND)
		type = static_cast<int>(cmd & 0xe0);
	else if (cmd == static_cast<unsigned int>(LOCK_SH))
		type = F_RDLCK;
	else if (cmd == static_cast<unsigned int>(LOCK_EX))
		type = F_WRLCK;
	else if (cmd == static_cast<unsigned int>(LOCK_UN))
		type = F_UNLCK;
	else {
		error = -EINVAL;
		goto out;
	}
	{
		file_lock_record *lock = locks_alloc_lock();
		error = -ENOMEM;
		if (!lock)
			goto out;
		lock->file = file;
		// The open file is the owner, so duplicated descriptors and those inherited over fork act
		// on the same lock.
		lock->owner = file;
		lock->pid_nr = task_tgid_vnr(get_current());
		lock->flags = FL_FLOCK | (can_sleep ? FL_SLEEP : 0);
		lock->type = static_cast<u8>(type);
		lock->end = OFFSET_MAX;
		if (file->ops && file->ops->flock)
			error = file->ops->flock(file, can_sleep ? F_SETLKW : F_SETLK, lock);
		else
			error = flock_lock_inode_wait(file_inode(file), lock);
		// The request is a heap record used just for the call; flock_lock_inode puts a copy on the
		// list, so it is freed on success as well.
		locks_free_lock(lock);
	}
out:
	fdput(f);
	return error;
}

// ---- fcntl ------------------------------------------------------------------------------------

namespace {

// Needs the mount flag and a mode with set-group-ID but no group execute. Mode 02644 qualifies,
// while 02755 does not, because its group-execute bit gives set-group-ID its ordinary meaning.
bool mandatory_lock(const inode_cache *inode)
{
	return (inode->sb->s_flags & MS_MANDLOCK_FLAG) && (inode->mode & (S_ISGID | 0010)) == S_ISGID;
}

// Turns a user's start and length into an inclusive range. From start 100, a length of 10 gives
// 100-109, -10 gives 90-99, and 0 gives 100 to OFFSET_MAX, which means up to the end however far
// the file grows.
int flock_to_posix_lock(filp *file, file_lock_record *fl, int type, int whence, s64 l_start, s64 l_len)
{
	loff_t start;
	switch (whence) {
	case 0:
		start = 0;
		break;
	case 1:
		start = file->pos;
		break;
	case 2:
		start = file_inode(file)->size;
		break;
	default:
		return -EINVAL;
	}
	// Compared by subtraction so that the sum below cannot overflow; start is not negative before
	// the addition unless the file's own position is.
	if (l_start > OFFSET_MAX - start)
		return -EOVERFLOW;
	start += l_start;
	if (start < 0)
		return -EINVAL;
	if (l_len > 0) {
		if (l_len - 1 > OFFSET_MAX - start)
			return -EOVERFLOW;
		fl->start = start;
		fl->end = start + l_len - 1;
	} else if (l_len < 0) {
		// The bytes before the start.
		fl->end = start - 1;
		fl->start = start + l_len;
		if (fl->start < 0)
			return -EINVAL;
	} else {
		fl->start = start;
		fl->end = OFFSET_MAX;
	}
	// The owner is the table of open files, so threads that share it share their POSIX locks. The
	// OFD commands replace this with the file afterwards.
	fl->owner = get_current()->files;
	fl->pid_nr = task_tgid_vnr(get_current());
	fl->file = file;
	fl->flags = FL_POSIX;
	if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK)
		return -EINVAL;
	fl->type = static_cast<u8>(type);
	return 0;
}

// The lock a F_GETLK reports.
struct lock_report {
	int type;
	int pid;
	s64 start;
	s64 len;
};

// Builds a probe from the caller's values and lets vfs_test_lock overwrite it with the conflict.
// With no conflict just out->type is set, so the caller should not use the other fields.
int lock_get_common(filp *file, unsigned int cmd, int type, int whence, s64 start, s64 len, s32 pid,
		    lock_report *out)
{
	if (type != F_RDLCK && type != F_WRLCK)
		return -EINVAL;
	file_lock_record fl;
	locks_init_lock(&fl);
	int error = flock_to_posix_lock(file, &fl, type, whence, start, len);
	if (error)
		return error;
	if (cmd == F_OFD_GETLK) {
		if (pid)
			return -EINVAL;
		fl.flags |= FL_OFDLCK;
		fl.owner = file;
	}
	error = vfs_test_lock(file, &fl);
	if (error)
		return error;
	out->type = fl.type;
	if (fl.type != F_UNLCK) {
		// An OFD lock belongs to an open file, not to a process, so -1 is reported in place of a
		// pid.
		out->pid = is_ofd(&fl) ? -1 : fl.pid_nr;
		out->start = fl.start;
		// The reverse of flock_to_posix_lock: 100-109 gives 109 - 100 + 1 = 10, and an end of
		// OFFSET_MAX goes back to length 0.
		out->len = fl.end == OFFSET_MAX ? 0 : fl.end - fl.start + 1;
	}
	return 0;
}

int lock_set_common(unsigned int fd, filp *file, unsigned int cmd, int type, int whence, s64 start, s64 len,
		    s32 pid)
{
	// The request lives on this stack while it is applied (and while it
	// waits): granted locks are copies.
	file_lock_record request;
	file_lock_record *fl = &request;
	locks_init_lock(fl);
	inode_cache *inode = file_inode(file);
	int error = -EAGAIN;
	// Mandatory locks cannot be enforced against stores through a shared writable mapping, so the
	// two are kept from coexisting.
	if (mandatory_lock(inode) && file->mapping && mapping_writably_mapped(file->mapping))
		goto out;
	error = flock_to_posix_lock(file, fl, type, whence, start, len);
	if (error)
		goto out;
	error = -EBADF;
	// A read lock needs a file open for reading and a write lock one open for writing. An unlock
	// needs neither.
	if ((type == F_RDLCK && !(file->mode & FMODE_READ)) || (type == F_WRLCK && !(file->mode & FMODE_WRITE)))
		goto out;
	switch (cmd) {
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		error = -EINVAL;
		if (pid)
			goto out;
		fl->flags |= FL_OFDLCK;
		fl->owner = file;
		if (cmd == F_OFD_SETLKW)
			fl->flags |= FL_SLEEP;
		// The OFD variants differ just in owner and flags, so from here on the plain commands are
		// enough, also for a file system's own lock method.
		cmd = cmd == F_OFD_SETLKW ? F_SETLKW : F_SETLK;
		break;
	case F_SETLKW:
	case F_SETLKW64:
		fl->flags |= FL_SLEEP;
		break;
	}
	for (;;) {
		error = vfs_lock_file(file, cmd, fl, nullptr);
		if (error != 1)
			break;
		error = locks_wait_unblocked(fl);
		if (error)
			break;
	}
	// A close of the descriptor raced with the call: the lock that was
	// set goes again, and the caller hears that the descriptor is gone.
	if (!error && fl->type != F_UNLCK) {
		// The descriptor is looked up anew because the call may have slept. A null result and a
		// different file both mean that the original was closed, and that close may have removed
		// locks before this one was set.
		filp *now = fget_raw(fd);
		if (now != file) {
			fl->type = F_UNLCK;
			fl->flags &= ~FL_SLEEP;
			vfs_lock_file(file, F_SETLK, fl, nullptr);
			error = -EBADF;
		}
		if (now)
			fput(now);
	}
out:
	locks_release_private(fl);
	return error;
}

}  // namespace

namespace {

// F_GETLK through either record; the 32-bit one cannot show a lock past
// 2^31 - 1.
template <typename R>
int fcntl_lock_get_record(filp *file, unsigned int cmd, user_ptr<void> record)
{
	// The record is read first and then partly overwritten, so when no lock conflicts the caller
	// gets its own values back with l_type changed to F_UNLCK.
	R uf;
	if (copy_from_user(&uf, record, sizeof(uf)))
		return -EFAULT;
	lock_report r = {};
	int error = lock_get_common(file, cmd, uf.l_type, uf.l_whence, uf.l_start, uf.l_len, uf.l_pid, &r);
	if (error)
		return error;
	uf.l_type = static_cast<s16>(r.type);
	if (r.type != F_UNLCK) {
		s64 end = r.len ? r.start + r.len - 1 : OFFSET_MAX;
		// An end of OFFSET_MAX is let through because it is reported as length 0, which fits. A
		// lock on 0x80000000-0x8000000f is refused, as its start does not fit in l_start.
		if (sizeof(uf.l_start) == 4 && (r.start > 0x7fffffff || (end > 0x7fffffff && end != OFFSET_MAX)))
			return -EOVERFLOW;
		uf.l_pid = r.pid;
		uf.l_start = static_cast<decltype(uf.l_start)>(r.start);
		uf.l_len = static_cast<decltype(uf.l_len)>(r.len);
		uf.l_whence = 0;
	}
	return copy_to_user(record, &uf, sizeof(uf)) ? -EFAULT : 0;
}

}  // namespace

int fcntl_lock_get(filp *file, unsigned int cmd, user_ptr<void> record)
{
	return fcntl_lock_get_record<user_flock>(file, cmd, record);
}

int fcntl_lock_get64(filp *file, unsigned int cmd, user_ptr<void> record)
{
	return fcntl_lock_get_record<user_flock64>(file, cmd, record);
}

int fcntl_lock_set(unsigned int fd, filp *file, unsigned int cmd, user_ptr<void> record)
{
	user_flock uf;
	if (copy_from_user(&uf, record, sizeof(uf)))
		return -EFAULT;
	return lock_set_common(fd, file, cmd, uf.l_type, uf.l_whence, uf.l_start, uf.l_len, uf.l_pid);
}

int fcntl_lock_set64(unsigned int fd, filp *file, unsigned int cmd, user_ptr<void> record)
{
	user_flock64 uf;
	if (copy_from_user(&uf, record, sizeof(uf)))
		return -EFAULT;
	return lock_set_common(fd, file, cmd, uf.l_type, uf.l_whence, uf.l_start, uf.l_len, uf.l_pid);
}

// ---- Mandatory locks ---------------------------------------------------------------------------

int locks_mandatory_area(int direction, inode_cache *inode, filp *file, loff_t offset, size_t count)
{
	file_lock_record fl;
	locks_init_lock(&fl);
	fl.pid_nr = task_tgid_vnr(get_current());
	fl.file = file;
	fl.flags = FL_POSIX | FL_ACCESS;
	fl.type = direction == 2 ? F_WRLCK : F_RDLCK;
	fl.start = offset;
	fl.end = offset + static_cast<loff_t>(count) - 1;
	bool sleep = file && !(file->flags & O_NONBLOCK);
	for (;;) {
		int error;
		if (file) {
			// The first try uses the file as owner, so that its own OFD locks do not stand in the
			// way. FL_SLEEP is cleared because a failure here is not final: the second try asks as
			// the process, whose POSIX locks may be the ones in conflict.
			fl.owner = file;
			fl.flags &= ~FL_SLEEP;
			error = posix_lock_inode(inode, &fl, nullptr);
			if (!error)
				return 0;
		}
		fl.owner = get_current()->files;
		fl.flags = FL_POSIX | FL_ACCESS | (sleep ? FL_SLEEP : 0);
		error = posix_lock_inode(inode, &fl, nullptr);
		if (error != 1)
			return error;
		error = locks_wait_unblocked(&fl);
		if (error)
			return error;
		// The mode may have changed during the sleep; once the inode no longer asks for mandatory
		// locking, the access goes ahead.
		if (!mandatory_lock(inode))
			return 0;
	}
}

// Returns -EAGAIN if anyone else holds a POSIX lock on the inode, whatever its type or range.
// Locks of the current process and of this open file do not count.
int locks_check_foreign_posix_locks(filp *file)
{
	file_lock_ctx *ctx = locks_ctx(file_inode(file));
	if (!ctx)
		return 0;
	void *files = get_current()->files;
	for (list_link *p = ctx->flc_posix.next; p != &ctx->flc_posix; p = p->next) {
		file_lock_record *fl = container_of(p, &file_lock_record::list);
		if (fl->owner != files && fl->owner != file)
			return -EAGAIN;
	}
	return 0;
}

// ---- Close and release -------------------------------------------------------------------------

void locks_remove_posix(filp *file, void *owner)
{
	file_lock_ctx *ctx = locks_ctx(file_inode(file));
	if (!ctx || list_empty(&ctx->flc_posix))
		return;
	file_lock_record lock;
	locks_init_lock(&lock);
	lock.type = F_UNLCK;
	lock.flags = FL_POSIX | FL_CLOSE;
	lock.start = 0;
	lock.end = OFFSET_MAX;
	lock.owner = owner;
	lock.pid_nr = task_tgid_vnr(get_current());
	lock.file = file;
	vfs_lock_file(file, F_SETLK, &lock, nullptr);
	locks_release_private(&lock);
}

void locks_file_release(filp *file)
{
	file_lock_ctx *ctx = locks_ctx(file_inode(file));
	if (!ctx)
		return;
	// OFD locks carry the file itself as owner, so this call removes those. Locks owned by a
	// process need their own call with that owner.
	locks_remove_posix(file, file);
	if (!list_empty(&ctx->flc_flock)) {
		file_lock_record lock;
		locks_init_lock(&lock);
		lock.type = F_UNLCK;
		lock.flags = FL_FLOCK;
		lock.end = OFFSET_MAX;
		lock.file = file;
		lock.owner = file;
		if (file->ops && file->ops->flock)
			file->ops->flock(file, F_SETLKW, &lock);
		else
			flock_lock_inode(file_inode(file), &lock);
	}
	if (!list_empty(&ctx->flc_lease))
		lease_release_for_file(file, ctx);
}

// Frees the context but does not walk its lists, so they must be empty by now. The inode's pointer
// is cleared first so that it does not name freed memory.
void locks_context_free(inode_cache *inode)
{
	file_lock_ctx *ctx = locks_ctx(inode);
	if (!ctx)
		return;
	inode->flctx = nullptr;
	kmem_cache_free(flctx_cache, ctx);
}

// ---- fdinfo -------------------------------------------------------------------------------------

namespace {

// Prints one lock as a line: kind, mode, pid, device and inode, then range. Flock locks and leases
// have no range of their own and print as 0 to EOF.
void lock_print(seq_file *m, const file_lock_record *fl, long long n)
{
	seq_printf(m, "lock:\t%lld:%s ", n, "");
	inode_cache *inode = fl->file ? file_inode(fl->file) : nullptr;
	if (is_posix(fl)) {
		if (fl->flags & FL_ACCESS)
			seq_printf(m, "ACCESS");
		else if (is_ofd(fl))
			seq_printf(m, "OFDLCK");
		else
			seq_printf(m, "POSIX ");
		seq_printf(m, " %s ", !inode ? "*NOINODE*" : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
	} else if (is_flock(fl)) {
		seq_printf(m, (fl->type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
	} else if (fl->flags & (FL_LEASE | FL_DELEG)) {
		seq_printf(m, (fl->flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
		if (fl->flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
			seq_printf(m, "BREAKING  ");
		else if (fl->file)
			seq_printf(m, "ACTIVE    ");
		else
			seq_printf(m, "BREAKER   ");
	} else {
		seq_printf(m, "UNKNOWN UNKNOWN  ");
	}
	const char *mode;
	// LOCK_MAND locks keep their access bits in type, so comparing the type with F_WRLCK would say
	// nothing about them. A lease being broken shows the mode it is heading for.
	if (fl->type & LOCK_MAND) {
		mode = (fl->type & LOCK_READ) ? ((fl->type & LOCK_WRITE) ? "RW   " : "READ ")
					       : ((fl->type & LOCK_WRITE) ? "WRITE" : "NONE ");
	} else if (fl->flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING)) {
		mode = (fl->flags & FL_UNLOCK_PENDING) ? "UNLCK" : "READ ";
	} else {
		mode = fl->type == F_WRLCK ? "WRITE" : "READ ";
	}
	seq_printf(m, "%s ", mode);
	// Locks on a list hold a pid reference, which pid_vnr translates for the reader. Records
	// without one fall back to the number stored in the request.
	int pid_nr = fl->pid_ref ? pid_vnr(fl->pid_ref) : fl->pid_nr;
	if (inode)
		seq_printf(m, "%d %02x:%02x:%ld ", pid_nr, inode->sb->s_dev >> 20, inode->sb->s_dev & 0xfffff,
			   static_cast<long>(inode->ino));
	else
		seq_printf(m, "%d <none>:0 ", pid_nr);
	if (is_posix(fl)) {
		if (fl->end == OFFSET_MAX)
			seq_printf(m, "%lld EOF\n", static_cast<long long>(fl->start));
		else
			seq_printf(m, "%lld %lld\n", static_cast<long long>(fl->start), static_cast<long long>(fl->end));
	} else {
		seq_printf(m, "0 EOF\n");
	}
}

// Shows locks set through this file by the reading process or owned by the file itself. The
// counter belongs to the caller, so numbering runs on from one list to the next.
void lock_print_list(seq_file *m, filp *file, list_link *head, long long *n)
{
	void *files = get_current()->files;
	for (list_link *p = head->next; p != head; p = p->next) {
		file_lock_record *fl = container_of(p, &file_lock_record::list);
		if (fl->file != file)
			continue;
		if (fl->owner != files && fl->owner != file)
			continue;
		lock_print(m, fl, ++*n);
	}
}

}  // namespace

void locks_print_for_fdinfo(seq_file *m, filp *file)
{
	file_lock_ctx *ctx = locks_ctx(file_inode(file));
	if (!ctx)
		return;
	long long n = 0;
	lock_print_list(m, file, &ctx->flc_flock, &n);
	lock_print_list(m, file, &ctx->flc_posix, &n);
	lock_print_list(m, file, &ctx->flc_lease, &n);
}

// ---- Start-up -----------------------------------------------------------------------------------

namespace {

}  // namespace

int locks_boot_init_for_tests();

namespace {

// There is no way to run without these caches, so a failure stops the boot instead of being
// returned.
int locks_boot_init()
{
	flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_ctx), 0, 0, nullptr);
	if (!flctx_cache)
		panic("file_lock_ctx");
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock_record), 0, 0, nullptr);
	if (!filelock_cache)
		panic("file_lock_cache");
	return 0;
}
core_initcall(locks_boot_init);

}  // namespace

// The host tests make the caches the same way.
int locks_boot_init_for_tests() { return locks_boot_init(); }

}  // namespace quarn
