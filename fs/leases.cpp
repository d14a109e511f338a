// Leases (F_SETLEASE, F_GETLEASE) and delegations: a holder is told (by
// SIGIO, or by its manager) when an open or a truncate conflicts with its
// lease, and has lease-break-time seconds to give it up or downgrade it
// before the lease is taken away; the breaker sleeps on the lease until
// then, or fails with EAGAIN when it asked not to block.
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

// ---- Leases -------------------------------------------------------------------------------------

int leases_enable = 1;
// In seconds. Zero or less gives a break no deadline, so the breaker waits until the holder acts.
int lease_break_time = 45;

namespace {

constexpr int POLL_MSG_REASON = 0x20003;

// Returns false so that __break_lease leaves the lease in place: the signal only asks, and the
// record goes when the holder changes it or lease_time_out finds its deadline past.
bool lease_break_notify(file_lock_record *fl)
{
	if (fl->fasync)
		kill_fasync(&fl->fasync, SIGIO, POLL_MSG_REASON);
	return false;
}

// SIGIO needs a recipient: the current task becomes the file's owner unless one was already set.
void lease_attach_owner(file_lock_record *fl, void **)
{
	filp *file = fl->file;
	if (!file->owner.pid)
		__f_setown(file, task_pid(get_current()), PIDTYPE_PID, 0);
}

}  // namespace

// Changes a lease in place, or removes it for F_UNLCK. A removed record goes onto dispose, so a
// caller walking flc_lease must fetch the next link beforehand or stop, and call
// locks_dispose_list at the end. Breakers asleep on the lease are woken for each valid type and
// recheck the conflict themselves.
int lease_modify(file_lock_record *fl, int type, list_link *dispose)
{
	if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK)
		return -EINVAL;
	fl->type = static_cast<u8>(type);
	// A read lease answers only the downgrade request; a pending unlock request stays flagged.
	if (type == F_RDLCK)
		fl->flags &= ~FL_DOWNGRADE_PENDING;
	if (type == F_UNLCK)
		fl->flags &= ~(FL_DOWNGRADE_PENDING | FL_UNLOCK_PENDING);
	fl->break_time = 0;
	fl->downgrade_time = 0;
	locks_wake_up_blocks(fl);
	if (type == F_UNLCK) {
		filp *file = fl->file;
		// Owner, signal number and fasync entry are cleared before the record is handed over, so
		// no SIGIO registration outlives the lease.
		file_owner_clear(file);
		file->owner.signum = 0;
		fasync_helper(0, file, 0, &fl->fasync);
		if (fl->fasync) {
			printk(KERN_ERR "locks_delete_lock: fasync == %p\n", static_cast<void *>(fl->fasync));
			fl->fasync = nullptr;
		}
		locks_delete_lock_ctx(fl, dispose);
	}
	return 0;
}

namespace {

const lock_manager_ops lease_manager_ops = {
	.lm_break = lease_break_notify,
	.lm_change = lease_modify,
	.lm_setup = lease_attach_owner,
};

// Zero means no deadline and never counts as past; time_after keeps the comparison right when
// jiffies wraps.
bool past_time(unsigned long t) { return t && time_after(jiffies, t); }

// Deadlines take effect here, when lease_add, fcntl_lease_get or __break_lease next looks at the
// inode. p moves on before lease_modify, which can unlink fl.
void lease_time_out(file_lock_ctx *ctx, list_link *dispose)
{
	for (list_link *p = ctx->flc_lease.next; p != &ctx->flc_lease;) {
		file_lock_record *fl = container_of(p, &file_lock_record::list);
		p = p->next;
		if (past_time(fl->downgrade_time))
			lease_modify(fl, F_RDLCK, dispose);
		if (past_time(fl->break_time))
			lease_modify(fl, F_UNLCK, dispose);
	}
}

// Layout leases and layout breakers meet only each other, and a delegation breaker passes over
// ordinary leases. The reverse does not hold: the FL_LEASE breaker of break_lease is still weighed
// against delegations by type.
bool leases_conflict(const file_lock_record *lease, const file_lock_record *breaker)
{
	if ((breaker->flags & FL_LAYOUT) != (lease->flags & FL_LAYOUT))
		return false;
	if ((breaker->flags & FL_DELEG) && (lease->flags & FL_LEASE))
		return false;
	return locks_types_conflict(breaker, lease);
}

bool any_leases_conflict(file_lock_ctx *ctx, const file_lock_record *breaker)
{
	for (list_link *p = ctx->flc_lease.next; p != &ctx->flc_lease; p = p->next)
		if (leases_conflict(container_of(p, &file_lock_record::list), breaker))
			return true;
	return false;
}

// A read lease cannot be taken while the file is open for writing; a write
// lease not while anyone else has it open: the only opens counted are the
// holder's own (the name's pin of memory file systems is no open).
int locks_check_open_conflict(filp *file, long type)
{
	inode_cache *inode = file_inode(file);
	// Only a positive count refuses; zero or below lets the read lease through.
	if (type == F_RDLCK)
		return atomic_read(&inode->writecount) > 0 ? -EAGAIN : 0;
	if (type != F_WRLCK)
		return 0;
	// The expected counts are the holder's own open. A file open for reading and writing gives
	// self_w = 1 and self_r = 0, so writecount must be 1 and readcount 0; one open read-only needs
	// 0 and 1.
	int self_w = (file->mode & FMODE_WRITER) ? 1 : 0;
	int self_r = (file->mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ ? 1 : 0;
	if (atomic_read(&inode->writecount) != self_w || atomic_read(&inode->readcount) != self_r)
		return -EAGAIN;
	return 0;
}

// When a new lease is added, *flp becomes null because the list now owns the record. Otherwise,
// including a successful change of an existing lease, *flp is untouched and the caller still has
// to free it.
int lease_add(filp *file, long type, file_lock_record **flp, void **priv)
{
	file_lock_record *lease = *flp;
	inode_cache *inode = file_inode(file);
	file_lock_ctx *ctx = locks_get_ctx(inode, static_cast<int>(type));
	if (!ctx)
		return -ENOMEM;
	// A delegation is only ever for reading, and is not set while the
	// inode is being changed: a change breaks delegations under its mutex.
	bool deleg = lease->flags & FL_DELEG;
	if (deleg) {
		if (type == F_WRLCK)
			return -EINVAL;
		if (!mutex_trylock(&inode->i_mutex))
			return -EAGAIN;
	}
	// From here on the exits go through out, which disposes of removed leases and releases the
	// mutex of a delegation.
	list_link dispose = LIST_HEAD_INIT(dispose);
	lease_time_out(ctx, &dispose);
	int error = locks_check_open_conflict(file, type);
	file_lock_record *my_fl = nullptr;
	if (error)
		goto out;
	for (list_link *p = ctx->flc_lease.next; p != &ctx->flc_lease; p = p->next) {
		file_lock_record *fl = container_of(p, &file_lock_record::list);
		if (fl->file == file && fl->owner == lease->owner) {
			// The caller's own lease does not stand in its way, but the scan goes on because
			// another holder still can.
			my_fl = fl;
			continue;
		}
		error = -EAGAIN;
		// Another holder rules out a write lease outright, and a read lease only while its own is
		// being broken for a writer: a new lease would then give that writer one more conflict.
		if (type == F_WRLCK || (fl->flags & FL_UNLOCK_PENDING))
			goto out;
	}
	error = 0;
	if (my_fl) {
		error = lease->lmops->lm_change(my_fl, static_cast<int>(type), &dispose);
		if (error)
			goto out;
		lease = my_fl;
	} else {
		// leases_enable gates new leases alone; changing one already held works regardless.
		error = -EINVAL;
		if (!leases_enable)
			goto out;
		// Inserted before the counts are read again: an open that comes later finds the lease and
		// breaks it, one that came earlier shows in the counts.
		locks_insert_lock_ctx(lease, &ctx->flc_lease);
		// An open may have raced in.
		error = locks_check_open_conflict(file, type);
		if (error) {
			locks_unlink_lock_ctx(lease);
			goto out;
		}
		*flp = nullptr;
	}
	if (lease->lmops->lm_setup)
		lease->lmops->lm_setup(lease, priv);
out:
	locks_dispose_list(&dispose);
	if (deleg)
		mutex_unlock(&inode->i_mutex);
	return error;
}

// The answer is -EAGAIN when no lease matches both file and owner. The loop stops after the change
// because fl may be off the list.
int lease_remove(filp *file, void *owner)
{
	file_lock_ctx *ctx = locks_ctx(file_inode(file));
	if (!ctx)
		return -EAGAIN;
	list_link dispose = LIST_HEAD_INIT(dispose);
	int error = -EAGAIN;
	for (list_link *p = ctx->flc_lease.next; p != &ctx->flc_lease; p = p->next) {
		file_lock_record *fl = container_of(p, &file_lock_record::list);
		if (fl->file == file && fl->owner == owner) {
			error = fl->lmops->lm_change(fl, F_UNLCK, &dispose);
			break;
		}
	}
	locks_dispose_list(&dispose);
	return error;
}

}  // namespace

// Drops the leases taken through this open file, whoever their owner is.
void lease_release_for_file(filp *file, file_lock_ctx *ctx)
{
	list_link dispose = LIST_HEAD_INIT(dispose);
	for (list_link *p = ctx->flc_lease.next; p != &ctx->flc_lease;) {
		file_lock_record *fl = container_of(p, &file_lock_record::list);
		p = p->next;
		if (fl->file == file)
			lease_modify(fl, F_UNLCK, &dispose);
	}
	locks_dispose_list(&dispose);
}

// Ownership of the file or CAP_LEASE is demanded for F_UNLCK as well. flp is read only for the two
// lock types, which lets fcntl_lease_set pass null when unlocking.
int generic_setlease(filp *file, long type, file_lock_record **flp, void **priv)
{
	inode_cache *inode = file_inode(file);
	if (inode->uid != current_cred()->fsuid && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(inode->mode))
		return -EINVAL;
	switch (type) {
	case F_UNLCK:
		return lease_remove(file, *priv);
	case F_RDLCK:
	case F_WRLCK:
		// Without lm_break the holder could not be told of a conflict.
		if (!(*flp)->lmops->lm_break)
			return -ENOLCK;
		return lease_add(file, type, flp, priv);
	default:
		return -EINVAL;
	}
}

int vfs_setlease(filp *file, long type, file_lock_record **lease, void **priv)
{
	if (file->ops && file->ops->setlease)
		return file->ops->setlease(file, type, reinterpret_cast<void **>(lease), priv);
	return generic_setlease(file, type, lease, priv);
}

// The open file is itself the lease owner, so a second call on it finds the first lease and
// changes it instead of adding another.
int fcntl_lease_set(unsigned int fd, filp *file, long type)
{
	void *owner = file;
	if (type == F_UNLCK)
		return vfs_setlease(file, F_UNLCK, nullptr, &owner);
	if (type != F_RDLCK && type != F_WRLCK)
		return -EINVAL;
	file_lock_record *fl = locks_alloc_lock();
	if (!fl)
		return -ENOMEM;
	fl->flags = FL_LEASE;
	fl->owner = file;
	fl->file = file;
	fl->pid_nr = task_tgid_vnr(get_current());
	fl->type = static_cast<u8>(type);
	fl->end = OFFSET_MAX;
	fl->lmops = &lease_manager_ops;
	// The holder's SIGIO registration.
	int error = fasync_helper(static_cast<int>(fd), file, 1, &fl->fasync);
	if (error < 0) {
		locks_free_lock(fl);
		return error;
	}
	file_lock_record *lease = fl;
	error = vfs_setlease(file, type, &lease, &owner);
	if (lease) {
		// Not consumed: a change of an existing lease or a failure.
		fasync_helper(0, file, 0, &lease->fasync);
		if (!error) {
			// The existing lease takes the registration.
			file_lock_ctx *ctx = locks_ctx(file_inode(file));
			for (list_link *p = ctx->flc_lease.next; p != &ctx->flc_lease; p = p->next) {
				file_lock_record *l = container_of(p, &file_lock_record::list);
				if (l->file == file && !l->fasync)
					fasync_helper(static_cast<int>(fd), file, 1, &l->fasync);
			}
		}
		locks_free_lock(lease);
	}
	return error;
}

// Reports what the lease is turning into, not what it still is: a write lease reads as F_RDLCK
// during a break for reading and as F_UNLCK during one for writing. Without a lease the answer is
// F_UNLCK too.
int fcntl_lease_get(filp *file)
{
	file_lock_ctx *ctx = locks_ctx(file_inode(file));
	if (!ctx)
		return F_UNLCK;
	list_link dispose = LIST_HEAD_INIT(dispose);
	lease_time_out(ctx, &dispose);
	int type = F_UNLCK;
	for (list_link *p = ctx->flc_lease.next; p != &ctx->flc_lease; p = p->next) {
		file_lock_record *fl = container_of(p, &file_lock_record::list);
		if (fl->file != file)
			continue;
		if (fl->flags & FL_UNLOCK_PENDING)
			type = F_UNLCK;
		else if (fl->flags & FL_DOWNGRADE_PENDING)
			type = F_RDLCK;
		else
			type = fl->type;
		break;
	}
	locks_dispose_list(&dispose);
	return type;
}

// The probe stands for the conflicting open: it is compared with the leases and queued on one as a
// waiter, but never enters flc_lease. One pass flags and notifies the holders, then the loop
// sleeps until no conflict is left.
int __break_lease(inode_cache *inode, unsigned int mode, unsigned int type)
{
	bool want_write = (mode & O_ACCMODE) != O_RDONLY;
	file_lock_record *probe = locks_alloc_lock();
	if (!probe)
		return -ENOMEM;
	probe->type = want_write ? F_WRLCK : F_RDLCK;
	probe->flags = type;
	probe->end = OFFSET_MAX;
	file_lock_ctx *ctx = locks_ctx(inode);
	int error = 0;
	list_link dispose = LIST_HEAD_INIT(dispose);
	if (!ctx)
		goto free_probe;
	lease_time_out(ctx, &dispose);
	if (!any_leases_conflict(ctx, probe))
		goto out;
	{
		unsigned long break_time = 0;
		if (lease_break_time > 0) {
			break_time = jiffies + static_cast<unsigned long>(lease_break_time) * HZ;
			// Zero would mean no deadline, so a sum that wraps to 0 becomes 1.
			if (break_time == 0)
				break_time = 1;
		}
		for (list_link *p = ctx->flc_lease.next; p != &ctx->flc_lease;) {
			file_lock_record *fl = container_of(p, &file_lock_record::list);
			p = p->next;
			if (!leases_conflict(fl, probe))
				continue;
			// A lease already flagged keeps its first deadline and is not notified again. A break
			// for writing still goes ahead over a pending downgrade, since it asks for more.
			if (want_write) {
				if (fl->flags & FL_UNLOCK_PENDING)
					continue;
				fl->flags |= FL_UNLOCK_PENDING;
				fl->break_time = break_time;
			} else {
				if (fl->flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
					continue;
				fl->flags |= FL_DOWNGRADE_PENDING;
				fl->downgrade_time = break_time;
			}
			// True means the lease can go at once, without waiting for the holder.
			if (fl->lmops->lm_break(fl))
				locks_delete_lock_ctx(fl, &dispose);
		}
	}
	for (;;) {
		if (list_empty(&ctx->flc_lease))
			goto out;
		// The holders have been notified by now, so a later retry may find the lease gone.
		if (mode & O_NONBLOCK) {
			error = -EAGAIN;
			goto out;
		}
		file_lock_record *fl = container_of(ctx->flc_lease.next, &file_lock_record::list);
		unsigned long t = want_write ? fl->break_time : fl->downgrade_time;
		// The signed difference survives a wrap of jiffies: t = 5 with jiffies at ULONG_MAX - 4
		// gives 10. Without a deadline the sleep lasts one tick and the conflict is checked again.
		long remaining = t ? static_cast<long>(t - jiffies) : 1;
		if (remaining <= 0)
			remaining = 1;
		locks_insert_block(fl, probe);
		locks_dispose_list(&dispose);
		// Negative means a signal, 0 a timeout and positive a wake-up, such as lease_modify gives;
		// the last two loop again while a conflict remains.
		long left = wait_event_interruptible_timeout(probe->wait, !probe->blocker, remaining);
		locks_delete_block(probe);
		if (left < 0) {
			error = -ERESTARTSYS;
			goto out;
		}
		if (left == 0)
			lease_time_out(ctx, &dispose);
		if (!any_leases_conflict(ctx, probe))
			goto out;
	}
out:
	locks_dispose_list(&dispose);
free_probe:
	locks_free_lock(probe);
	return error;
}

namespace {

// Breaks leases of that kind only when the inode has any.
int break_leases_of_kind(inode_cache *inode, unsigned int mode, unsigned int type)
{
	file_lock_ctx *ctx = locks_ctx(inode);
	if (!ctx || list_empty(&ctx->flc_lease))
		return 0;
	return __break_lease(inode, mode, type);
}

}  // namespace

int break_lease(inode_cache *inode, unsigned int mode) { return break_leases_of_kind(inode, mode, FL_LEASE); }

// Does not wait for the holder. On -EAGAIN it leaves a referenced inode in *delegated, which the
// caller passes to break_deleg_wait.
int try_break_deleg(inode_cache *inode, inode_cache **delegated)
{
	int error = break_leases_of_kind(inode, O_WRONLY | O_NONBLOCK, FL_DELEG);
	if (error == -EAGAIN && delegated) {
		ihold(inode);
		*delegated = inode;
	}
	return error;
}

// Expects the inode stored by try_break_deleg. Its reference is dropped whatever the result, and
// the pointer cleared.
int break_deleg_wait(inode_cache **delegated)
{
	int error = break_leases_of_kind(*delegated, O_WRONLY, FL_DELEG);
	iput(*delegated);
	*delegated = nullptr;
	return error;
}

}  // namespace quarn
