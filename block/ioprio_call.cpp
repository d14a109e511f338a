// The I/O priority calls: a task's priority lives in its I/O context; it
// is set and read for a process, a process group or a user's processes,
// with rules like those of nice values.
#include "blkdev_queue.h"

#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "iocontext.h"
#include "irqflags.h"
#include "pid.h"
#include "rcupdate.h"
#include "syscalls.h"
#include "task.h"

namespace quarn {

namespace {

constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_WHO_PGRP = 2;
constexpr int IOPRIO_WHO_USER = 3;
constexpr u32 INVALID_UID = 0xFFFFFFFFu;

u32 task_real_uid(task_struct *t) { return __atomic_load_n(&t->real_cred, __ATOMIC_CONSUME)->uid; }

// A task without an I/O context: class none, level 4.
int get_task_ioprio(task_struct *t)
{
	blkdev_ioc *ioc = t->io_context;
	return ioc ? ioc->ioprio : IOPRIO_NORM_VALUE;
}

// The user record of who (the caller's for 0), with a reference to drop
// when *put; null when there is none.
uid_cache *who_user(int who, bool *put)
{
	*put = false;
	if (!who)
		return current_cred()->user;
	if (static_cast<u32>(who) == INVALID_UID)
		return nullptr;
	*put = true;
	return uid_record_lookup(static_cast<u32>(who));
}

// What a walk does after a task: on to the next thread, on to the next
// process, or stop.
enum class walk_next { thread, process, stop };

// Calls visit for each task that which and who select (under the task
// list's read lock): false for an unknown selector.
template <typename Visit>
bool walk_selected(int which, int who, Visit visit)
{
	task_struct *cur = get_current();
	switch (which) {
	case IOPRIO_WHO_PROCESS:
		if (task_struct *p = who ? find_task_by_vpid(who) : cur)
			visit(p);
		return true;
	case IOPRIO_WHO_PGRP: {
		pid *pgrp = who ? find_vpid(who) : task_pgrp(cur);
		task_struct *p, *t;
		do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
			for_each_thread(p, t)
				if (visit(t) != walk_next::thread)
					break;
		}
		return true;
	}
	case IOPRIO_WHO_USER: {
		bool put;
		uid_cache *user = who_user(who, &put);
		if (!user)
			return true;
		u32 uid = user->uid;
		task_struct *p, *t;
		for_each_process(p) {
			for_each_thread(p, t) {
				if (task_real_uid(t) == uid && visit(t) == walk_next::stop)
					goto done;
			}
		}
	done:
		if (put)
			uid_record_put(user);
		return true;
	}
	default:
		return false;
	}
}

}  // namespace

int set_task_ioprio(task_struct *task, int ioprio)
{
	const cred_jar *cred = current_cred();
	u32 tuid = task_real_uid(task);
	if (tuid != cred->euid && tuid != cred->uid && !capable(CAP_SYS_NICE))
		return -EPERM;
	if (int err = cap_check_setioprio(task, ioprio))
		return err;
	// A context that cannot be made now is no error.
	if (blkdev_ioc *ioc = get_task_io_context(task, GFP_ATOMIC, -1)) {
		ioc->ioprio = static_cast<u16>(ioprio);
		put_io_context(ioc);
	}
	return 0;
}

long ioprio_set_call(int which, int who, int ioprio)
{
	int cls = ioprio >> IOPRIO_CLASS_SHIFT;
	int data = ioprio & IOPRIO_PRIO_MASK;
	switch (cls) {
	case IOPRIO_CLASS_RT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		if (data >= IOPRIO_BE_NR || data < 0)
			return -EINVAL;
		break;
	case IOPRIO_CLASS_IDLE:
		break;
	case IOPRIO_CLASS_NONE:
		if (data)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	// The result of the last call; an error skips the rest of a
	// process group member's threads and ends a user's walk.
	long ret = -ESRCH;
	rcu_read_lock();
	local_irq_disable();
	bool known = walk_selected(which, who, [&](task_struct *t) {
		ret = set_task_ioprio(t, ioprio);
		if (!ret)
			return walk_next::thread;
		return which == IOPRIO_WHO_USER ? walk_next::stop : walk_next::process;
	});
	local_irq_enable();
	rcu_read_unlock();
	return known ? ret : -EINVAL;
}

long ioprio_get_call(int which, int who)
{
	// The best priority of the tasks selected.
	long ret = -ESRCH;
	rcu_read_lock();
	local_irq_disable();
	bool known = walk_selected(which, who, [&](task_struct *t) {
		int prio = get_task_ioprio(t);
		ret = ret < 0 ? prio : ioprio_pick_best(static_cast<u16>(ret), static_cast<u16>(prio));
		return walk_next::thread;
	});
	local_irq_enable();
	rcu_read_unlock();
	return known ? ret : -EINVAL;
}

long syscall_ioprio_set(int which, int who, int ioprio) { return ioprio_set_call(which, who, ioprio); }
long syscall_ioprio_get(int which, int who) { return ioprio_get_call(which, who); }

}  // namespace quarn
