// fcntl and asynchronous notification: descriptor and status flags, the
// SIGIO owner of an open file, the commands of the lock, lease, pipe and
// sealing code passed on to them, and the fasync lists through which a
// driver's kill_fasync signals every owner that asked for SIGIO.
#include "cred.h"
#include "errno.h"
#include "pagemap.h"
#include "init.h"
#include "internal.h"
#include "irqflags.h"
#include "pid.h"
#include "pipe.h"
#include "printk.h"
#include "shmem_fs.h"
#include "signal.h"
#include "slab.h"
#include "syscalls.h"
#include "task.h"

namespace quarn {

namespace {

// Stays null until fasync_cache_init has run, and also if creating the cache fails;
// fasync_add_entry tests for that and returns -ENOMEM.
kmem_cache *fasync_cachep;

constexpr int FASYNC_MAGIC = 0x4601;
// F_SETFL replaces these status flags.
constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;

// Types of the F_SETOWN_EX record, and the owner's pid type that means a
// single thread.
constexpr int F_OWNER_TID = 0;
constexpr int F_OWNER_PID = 1;
constexpr int F_OWNER_PGRP = 2;
// Kept only as a marker in the owner record: for_each_owner_target swaps it for PIDTYPE_PID before
// looking up a task.
constexpr int PIDTYPE_THREAD = 3;

// Copied whole to and from user space, so its layout must stay fixed. Two ints fill all 8 bytes,
// which leaves no padding that could carry stray stack data out in getown_ex.
struct owner_ex_record {
	int type;
	int pid;
};
static_assert(sizeof(owner_ex_record) == 8);

}  // namespace

// --- The SIGIO owner --------------------------------------------------------

int __f_setown(filp *file, pid *p, int type, int force)
{
	unsigned long flags;
	local_irq_save(flags);
	fown_record *owner = &file->owner;
	// Without force an existing owner is kept, and the call still returns 0. Interrupts are off so
	// that a handler on this CPU can't see a new pid next to the old type or uids.
	if (force || !owner->pid) {
		put_pid(owner->pid);
		owner->pid = get_pid(p);
		owner->pid_type = type;
		// The uids are those of the task setting the owner, taken now; sigio_permitted compares
		// them at each later signal. Clearing the owner leaves them stale, which does no harm
		// because the senders test pid first.
		if (p) {
			const cred_jar *cred = current_cred();
			owner->uid = cred->uid;
			owner->euid = cred->euid;
		}
	}
	local_irq_restore(flags);
	return 0;
}

int file_owner_modify(filp *file, pid *p, int type, int force) { return __f_setown(file, p, type, force); }

int f_setown(filp *file, long arg, int force)
{
	int type = PIDTYPE_PID;
	int who = static_cast<int>(arg);
	// A negative number names a process group: -5 becomes group 5, while 5 is process 5.
	// file_get_owner_pid applies the same sign convention on the way out.
	if (who < 0) {
		type = PIDTYPE_PGID;
		who = -who;
	}
	__f_setown(file, find_vpid(who), type, force);
	return 0;
}

void file_owner_clear(filp *file) { __f_setown(file, nullptr, PIDTYPE_PID, 1); }

int file_get_owner_pid(filp *file)
{
	const fown_record *owner = &file->owner;
	int nr = pid_vnr(owner->pid);
	return owner->pid_type == PIDTYPE_PGID ? -nr : nr;
}

namespace {

long setown_ex(filp *file, unsigned long arg)
{
	owner_ex_record rec;
	if (copy_from_user(&rec, user_ptr<const void>(arg), sizeof(rec)))
		return -EFAULT;
	int type;
	switch (rec.type) {
	case F_OWNER_TID:
		type = PIDTYPE_THREAD;
		break;
	case F_OWNER_PID:
		type = PIDTYPE_PID;
		break;
	case F_OWNER_PGRP:
		type = PIDTYPE_PGID;
		break;
	default:
		return -EINVAL;
	}
	pid *p = find_vpid(rec.pid);
	// A nonzero pid that matches nothing is an error, but 0 is let through with whatever the
	// lookup returned. The owner is then replaced unconditionally, since force is 1.
	if (rec.pid && !p)
		return -ESRCH;
	__f_setown(file, p, type, 1);
	return 0;
}

long getown_ex(filp *file, unsigned long arg)
{
	owner_ex_record rec;
	switch (file->owner.pid_type) {
	case PIDTYPE_THREAD:
		rec.type = F_OWNER_TID;
		break;
	case PIDTYPE_PID:
		rec.type = F_OWNER_PID;
		break;
	case PIDTYPE_PGID:
		rec.type = F_OWNER_PGRP;
		break;
	default:
		return -EINVAL;
	}
	rec.pid = pid_vnr(file->owner.pid);
	return copy_to_user(user_ptr<void>(arg), &rec, sizeof(rec)) ? -EFAULT : 0;
}

// The owner may signal a task it could signal with kill: as root, or with
// its real or effective uid equal to the task's real or saved uid.
bool sigio_permitted(task_struct *task, const fown_record *owner)
{
	const cred_jar *cred = task->real_cred;
	if (!cred)
		return true;
	return owner->euid == 0 || owner->euid == cred->suid || owner->euid == cred->uid ||
	       owner->uid == cred->suid || owner->uid == cred->uid;
}

// The band a queued SIGIO carries, by reason POLL_IN .. POLL_HUP.
constexpr long band_table[] = {0x41, 0x104, 0x441, 0x8, 0x82, 0x18};
constexpr int POLL_IN_REASON = SI_CLASS_POLL | 1;

void sigio_to_task(task_struct *task, const fown_record *owner, int fd, int reason, int group)
{
	if (!sigio_permitted(task, owner))
		return;
	// A signum of 0 means the owner chose no signal with F_SETSIG, so it gets a plain SIGIO
	// without the descriptor or band.
	int signum = owner->signum;
	if (signum) {
		siginfo info = {};
		info.si_signo = signum;
		info.si_errno = 0;
		info.si_code = reason;
		// Reasons count up from POLL_IN_REASON, so POLL_IN_REASON + 3 gives index 3 and band 0x8.
		// A smaller reason wraps to a huge unsigned index, fails the bounds test and yields -1, so
		// one comparison covers both ends.
		unsigned int i = static_cast<unsigned int>(reason - POLL_IN_REASON);
		info.fields.poll.band = i < array_size(band_table) ? band_table[i] : -1;
		info.fields.poll.fd = fd;
		if (!signal_send_info_locked(signum, &info, task, group))
			return;
		// The queue is full: the plain signal still tells the owner.
	}
	signal_send_info_locked(SIGIO, SIGINFO_MARK_KERNEL, task, group);
}

void sigurg_to_task(task_struct *task, const fown_record *owner, int, int, int group)
{
	if (sigio_permitted(task, owner))
		signal_send_info_locked(SIGURG, SIGINFO_MARK_KERNEL, task, group);
}

// Each target of the owner: one thread (privately), the process, or every
// process of the group.
void for_each_owner_target(const fown_record *owner, int fd, int reason,
			   void (*send)(task_struct *, const fown_record *, int, int, int))
{
	int type = owner->pid_type;
	int group = 1;
	// A thread is looked up like a process; only group = 0 makes the signal private to it.
	if (type == PIDTYPE_THREAD) {
		group = 0;
		type = PIDTYPE_PID;
	}
	unsigned long flags;
	local_irq_save(flags);
	if (type == PIDTYPE_PID) {
		task_struct *task = pid_task(owner->pid, type);
		if (task)
			send(task, owner, fd, reason, group);
	} else {
		task_struct *task;
		do_each_pid_task(owner->pid, type, task) {
			send(task, owner, fd, reason, group);
		}
	}
	local_irq_restore(flags);
}

}  // namespace

void sigio_send(fown_record *owner, int fd, int reason)
{
	if (owner->pid)
		for_each_owner_target(owner, fd, reason, sigio_to_task);
}

// Returns 1 whenever an owner is recorded, even if no task was found or permitted, and 0 when
// there is none.
int file_owner_send_sigurg(fown_record *owner)
{
	if (!owner->pid)
		return 0;
	for_each_owner_target(owner, 0, 0, sigurg_to_task);
	return 1;
}

// --- fasync lists -------------------------------------------------------------

struct fasync_struct {
	int magic;
	int fa_fd;
	// Left intact on removal, so a walker standing on a removed entry can still reach the rest of
	// the list.
	fasync_struct *fa_next;
	filp *fa_file;	// null once removed
	rcu_head rcu;
};

namespace {

void fasync_free_rcu(rcu_head *head) { kmem_cache_free(fasync_cachep, container_of(head, &fasync_struct::rcu)); }

int fasync_remove_entry(filp *file, fasync_struct **list)
{
	// fp points at the link that leads to the entry, be it the list head or the previous fa_next,
	// so unlinking needs no special case for the first entry.
	for (fasync_struct **fp = list; *fp; fp = &(*fp)->fa_next) {
		fasync_struct *fa = *fp;
		if (fa->fa_file != file)
			continue;
		unsigned long flags;
		local_irq_save(flags);
		fa->fa_file = nullptr;
		*fp = fa->fa_next;
		local_irq_restore(flags);
		// kill_fasync may still be on this entry, so the memory is freed only after current RCU
		// readers finish.
		call_rcu(&fa->rcu, fasync_free_rcu);
		file->flags &= ~static_cast<unsigned int>(FASYNC);
		return 1;
	}
	return 0;
}

// Returns 1 for a new entry, 0 when the file was already listed and only its descriptor changed,
// or -ENOMEM. The entry is allocated before the search and given back if it proves unneeded.
int fasync_add_entry(int fd, filp *file, fasync_struct **list)
{
	if (!fasync_cachep)
		return -ENOMEM;
	auto *entry = static_cast<fasync_struct *>(kmem_cache_alloc(fasync_cachep, GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	for (fasync_struct *fa = *list; fa; fa = fa->fa_next) {
		if (fa->fa_file != file)
			continue;
		fa->fa_fd = fd;
		kmem_cache_free(fasync_cachep, entry);
		return 0;
	}
	entry->magic = FASYNC_MAGIC;
	entry->fa_file = file;
	entry->fa_fd = fd;
	unsigned long flags;
	local_irq_save(flags);
	// The entry is completely filled in and linked to the old head before the list points at it,
	// so a walker that finds it also finds everything behind it.
	entry->fa_next = *list;
	*list = entry;
	local_irq_restore(flags);
	file->flags |= FASYNC;
	return 1;
}

}  // namespace

int fasync_helper(int fd, filp *file, int on, fasync_struct **list)
{
	if (!on)
		return fasync_remove_entry(file, list);
	return fasync_add_entry(fd, file, list);
}

// signal matters only for the SIGURG test below; the signal delivered is the owner's signum or
// SIGIO, chosen in sigio_to_task.
void kill_fasync(fasync_struct **list, int signal, int reason)
{
	rcu_read_lock();
	for (fasync_struct *fa = *list; fa; fa = fa->fa_next) {
		// The walk stops instead of skipping, because a corrupt entry's fa_next can't be relied on
		// either.
		if (fa->magic != FASYNC_MAGIC) {
			printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			break;
		}
		// Read once into a local, since a removal may set the field to null between the test and
		// the use.
		filp *file = fa->fa_file;
		if (!file)
			continue;
		// SIGURG goes only to owners that chose a signal for it.
		if (!(signal == SIGURG && file->owner.signum == 0))
			sigio_send(&file->owner, fa->fa_fd, reason);
	}
	rcu_read_unlock();
}

int fasync_cache_init()
{
	fasync_cachep = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, 0, nullptr);
	return 0;
}
device_initcall(fasync_cache_init);

// --- The commands -------------------------------------------------------------

namespace {

long setfl(int fd, filp *file, unsigned long arg)
{
	inode_cache *inode = file_inode(file);
	unsigned int flags = static_cast<unsigned int>(arg);
	// The XOR picks out a change in either direction: on an append-only inode O_APPEND can be
	// neither set nor cleared, while repeating its current value passes.
	if (((flags ^ file->flags) & O_APPEND) && (inode->flags & IFLAG_APPEND))
		return -EPERM;
	// Only turning O_NOATIME on needs the permission; keeping or dropping it doesn't.
	if ((flags & O_NOATIME) && !(file->flags & O_NOATIME) && !inode_owner_or_capable(inode))
		return -EPERM;
	// Only a mapping with a direct-I/O operation reads and writes around the page cache.
	if ((flags & O_DIRECT) && (!file->mapping || !file->mapping->a_ops || !file->mapping->a_ops->direct_IO))
		return -EINVAL;
	if (file->ops->check_status_flags) {
		int error = file->ops->check_status_flags(static_cast<int>(flags));
		if (error)
			return error;
	}
	// The driver is called only when FASYNC changes. Positive results are success, as
	// fasync_helper returns 1 when it adds or removes an entry.
	if (((flags ^ file->flags) & FASYNC) && file->ops->fasync) {
		int error = file->ops->fasync(fd, file, (flags & FASYNC) != 0);
		if (error < 0)
			return error;
	}
	// FASYNC is outside the mask, so it keeps the value the driver's fasync call left in
	// file->flags; that's why the flags are read again here. Other bits in arg, such as the access
	// mode, are silently ignored. Any failure above returns before these status flags change.
	file->flags = (flags & SETFL_MASK) | (file->flags & ~SETFL_MASK);
	return 0;
}

long lock_get(filp *file, unsigned int cmd, unsigned long arg, bool wide)
{
	auto fn = wide ? fcntl_lock_get64 : fcntl_lock_get;
	return fn(file, cmd, user_ptr<void>(arg));
}

long lock_set(unsigned int fd, filp *file, unsigned int cmd, unsigned long arg, bool wide)
{
	auto fn = wide ? fcntl_lock_set64 : fcntl_lock_set;
	return fn(fd, file, cmd, user_ptr<void>(arg));
}

// The commands a path-only descriptor takes: it has no data to lock,
// signal about or resize.
bool path_only_command(unsigned int cmd)
{
	return cmd == F_DUPFD || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL || cmd == F_DUPFD_CLOEXEC;
}

}  // namespace

long fcntl_dispatch(unsigned int fd, unsigned int cmd, unsigned long arg, filp *file)
{
	switch (cmd) {
	case F_DUPFD:
		return fd_dup_from(static_cast<unsigned int>(arg), file, 0);
	case F_DUPFD_CLOEXEC:
		return fd_dup_from(static_cast<unsigned int>(arg), file, O_CLOEXEC);
	case F_GETFD:
		return fd_get_close_on_exec(fd) ? 1 : 0;
	case F_SETFD:
		fd_set_close_on_exec(fd, arg & 1);
		return 0;
	case F_GETFL:
		return file->flags;
	case F_SETFL:
		return setfl(static_cast<int>(fd), file, arg);
	case F_GETLK:
		return lock_get(file, cmd, arg, false);
	case F_SETLK:
	case F_SETLKW:
		return lock_set(fd, file, cmd, arg, false);
	case F_GETOWN:
		return file_get_owner_pid(file);
	case F_SETOWN:
		return f_setown(file, static_cast<long>(arg), 1);
	case F_GETOWN_EX:
		return getown_ex(file, arg);
	case F_SETOWN_EX:
		return setown_ex(file, arg);
	case F_GETSIG:
		return file->owner.signum;
	case F_SETSIG:
		// Zero is accepted and returns the owner to plain SIGIO. A negative argument arrives as a
		// huge unsigned value and is refused by the same test.
		if (arg > static_cast<unsigned long>(NSIG))
			return -EINVAL;
		file->owner.signum = static_cast<int>(arg);
		return 0;
	case F_SETLEASE:
		return fcntl_lease_set(fd, file, static_cast<long>(arg));
	case F_GETLEASE:
		return fcntl_lease_get(file);
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		return pipe_size_fcntl(file, cmd, arg);
	case F_ADD_SEALS:
	case F_GET_SEALS:
		return shmem_seals_fcntl(file, cmd, arg);
	default:
		return -EINVAL;
	}
}

namespace {

long fcntl_common(unsigned int fd, unsigned int cmd, unsigned long arg, bool wide)
{
	fd_handle f = fd_get_light_raw(fd);
	filp *file = f.file();
	if (!file)
		return -EBADF;
	// From here every path must reach fdput, so errors are stored in err and not returned
	// directly.
	long err;
	if ((file->mode & FMODE_PATH) && !path_only_command(cmd))
		err = -EBADF;
	else if (wide && (cmd == F_GETLK64 || cmd == F_OFD_GETLK))
		err = lock_get(file, cmd, arg, true);
	else if (wide && (cmd == F_SETLK64 || cmd == F_SETLKW64 || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW))
		err = lock_set(fd, file, cmd, arg, true);
	else
		err = fcntl_dispatch(fd, cmd, arg, file);
	fdput(f);
	return err;
}

}  // namespace

// With wide false the OFD lock commands fall through to fcntl_dispatch, which has no case for them
// and answers -EINVAL; they work only through syscall_fcntl64.
long syscall_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg) { return fcntl_common(fd, cmd, arg, false); }
long syscall_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg) { return fcntl_common(fd, cmd, arg, true); }

}  // namespace quarn
