// The scheduling system calls (nice, the sched_* family, affinity) and the
// scheduler's sysctl handlers. Arguments from user space are checked here;
// the changes themselves go through the parameter code (params.cpp). The
// lookup of a task by pid and the change run under the RCU read side.
#include "run_queue.h"

#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "irqflags.h"
#include "jiffies.h"
#include "mutex.h"
#include "rcupdate.h"
#include "sysctl.h"
#include "syscalls.h"
#include "uaccess.h"

namespace quarn {

namespace {

// Calls that take a pid look the task up and use it inside an RCU read section, and copy results
// to user space only after leaving it; sched_set_affinity takes a reference instead, as it uses
// the task for longer. Setters pass a checked local copy on to the scheduler, while getters fill a
// local record from the task's fields. The sysctl handlers let proc_dointvec store the new number
// first, then check or convert it under a mutex. The real-time one puts the old values back if the
// new ones are refused.
constexpr u32 SCHED_ATTR_SIZE_MAX = 4096;
// One processor: the possible and the active CPUs are CPU 0.
constexpr u32 CPU_MASK_ONE = 0x1;

// The record a user passes in: at least 48 bytes, at most a page, any
// bytes beyond those the kernel knows zero. E2BIG tells the caller the
// size this kernel knows through the record's size field.
int sched_copy_attr(user_ptr<sched_attributes> uattr, sched_attributes *attr)
{
	if (!access_ok(uattr, SCHED_ATTR_SIZE_VER0))
		return -EFAULT;
	u32 size;
	if (get_user(size, uattr.cast<u32>()))
		return -EFAULT;
	// Tested before the loop below, which fetches one byte at a time, so the size given bounds its
	// work.
	if (size > SCHED_ATTR_SIZE_MAX)
		goto too_big;
	// A size of 0 stands for the 48-byte record, and the tail loop then has nothing to check.
	if (!size)
		size = SCHED_ATTR_SIZE_VER0;
	if (size < SCHED_ATTR_SIZE_VER0)
		goto too_big;
	// With a size of 56 this reads bytes 48 to 55. A nonzero one belongs to a field this kernel
	// does not know, so the call is refused rather than the field silently dropped.
	for (u32 at = SCHED_ATTR_SIZE_VER0; at < size; at++) {
		u8 byte;
		if (get_user(byte, (uattr.cast<u8>() + at)))
			return -EFAULT;
		if (byte)
			goto too_big;
	}
	if (copy_from_user(attr, uattr, SCHED_ATTR_SIZE_VER0))
		return -EFAULT;
	// Out-of-range nice values are clamped, not refused: -100 becomes -20.
	if (attr->nice < -20)
		attr->nice = -20;
	if (attr->nice > 19)
		attr->nice = 19;
	return 0;

too_big:
	(void)put_user(SCHED_ATTR_SIZE_VER0, uattr.cast<u32>());
	return -E2BIG;
}

long do_sched_setscheduler(int pid, int policy, user_ptr<sched_param> uparam)
{
	sched_param param;

	if (uparam.is_null() || pid < 0)
		return -EINVAL;
	// Copied before the read section starts, because a fault on user memory may sleep.
	if (copy_from_user(&param, uparam, sizeof(param)))
		return -EFAULT;
	// The lookup takes no reference, so the task pointer may be used only until the unlock.
	rcu_read_lock();
	task_struct *task = sched_find_task_by_pid(pid);
	long ret = task ? sched_setscheduler(task, policy, &param) : -ESRCH;
	rcu_read_unlock();
	return ret;
}

int reported_policy(const task_struct *task)
{
	// The task keeps reset-on-fork apart from its policy; user space gets both in one number.
	int policy = static_cast<int>(task->sched_policy);
	if (task->sched_bits & TASK_BIT_RESET_ON_FORK)
		policy |= SCHED_RESET_ON_FORK;
	return policy;
}

}  // namespace

long syscall_nice(int increment)
{
	task_struct *task = get_current();

	// The nice range spans 39 steps, so 40 reaches either end from anywhere, and bounding the
	// increment first keeps the sum below from overflowing. From nice 19, an increment of -100
	// becomes -40, the sum -21, and the result -20.
	if (increment < -40)
		increment = -40;
	if (increment > 40)
		increment = 40;
	int nice = PRIO_TO_NICE(task->nice_prio) + increment;
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	// Only a negative increment needs this permission; a task may raise its own nice value without
	// it.
	if (increment < 0 && !sched_can_nice(task, nice))
		return -EPERM;
	int err = cap_task_setnice(task, nice);
	if (err)
		return err;
	set_user_nice(task, nice);
	return 0;
}

long syscall_sched_setscheduler(int pid, int policy, user_ptr<sched_param> param)
{
	// Refused here and not in the shared helper, which sched_setparam enters with
	// SCHED_POLICY_KEEP.
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

long syscall_sched_setparam(int pid, user_ptr<sched_param> param)
{
	return do_sched_setscheduler(pid, SCHED_POLICY_KEEP, param);
}

long syscall_sched_setattr(int pid, user_ptr<sched_attributes> uattr, unsigned int flags)
{
	sched_attributes attr;

	if (uattr.is_null() || pid < 0 || flags)
		return -EINVAL;
	int err = sched_copy_attr(uattr, &attr);
	if (err)
		return err;
	// The record's policy is unsigned, so the cast catches values with the top bit set.
	if (static_cast<int>(attr.policy) < 0)
		return -EINVAL;
	rcu_read_lock();
	task_struct *task = sched_find_task_by_pid(pid);
	long ret = task ? sched_setattr(task, &attr) : -ESRCH;
	rcu_read_unlock();
	return ret;
}

long syscall_sched_getscheduler(int pid)
{
	if (pid < 0)
		return -EINVAL;
	rcu_read_lock();
	task_struct *task = sched_find_task_by_pid(pid);
	long ret = task ? reported_policy(task) : -ESRCH;
	rcu_read_unlock();
	return ret;
}

long syscall_sched_getparam(int pid, user_ptr<sched_param> uparam)
{
	sched_param param = {0};

	if (uparam.is_null() || pid < 0)
		return -EINVAL;
	rcu_read_lock();
	task_struct *task = sched_find_task_by_pid(pid);
	if (!task) {
		rcu_read_unlock();
		return -ESRCH;
	}
	// Tasks of other policies report the priority 0 set at the declaration.
	if (rt_policy(static_cast<int>(task->sched_policy)))
		param.sched_priority = static_cast<int>(task->rt_level);
	rcu_read_unlock();
	return copy_to_user(uparam, &param, sizeof(param)) ? -EFAULT : 0;
}

long syscall_sched_getattr(int pid, user_ptr<sched_attributes> uattr, unsigned int size, unsigned int flags)
{
	sched_attributes attr = {};

	// A buffer larger than 48 bytes is accepted, but only 48 are written; attr.size tells the
	// caller how many are valid.
	if (uattr.is_null() || pid < 0 || size > SCHED_ATTR_SIZE_MAX || size < SCHED_ATTR_SIZE_VER0 || flags)
		return -EINVAL;
	rcu_read_lock();
	task_struct *task = sched_find_task_by_pid(pid);
	if (!task) {
		rcu_read_unlock();
		return -ESRCH;
	}
	int policy = static_cast<int>(task->sched_policy);
	attr.size = SCHED_ATTR_SIZE_VER0;
	attr.policy = static_cast<u32>(policy);
	if (task->sched_bits & TASK_BIT_RESET_ON_FORK)
		attr.flags |= SCHED_FLAG_RESET_ON_FORK;
	// Only the fields that mean something for the policy are filled, the rest stay 0: a normal
	// task at nice 5 reports nice 5 and priority 0.
	if (dl_policy(policy)) {
		attr.priority = task->rt_level;
		attr.runtime = task->dl.runtime;
		attr.deadline = task->dl.relative_deadline;
		attr.period = task->dl.period;
		attr.flags = task->dl.flags;
	} else if (rt_policy(policy)) {
		attr.priority = task->rt_level;
	} else {
		attr.nice = PRIO_TO_NICE(task->nice_prio);
	}
	rcu_read_unlock();
	return copy_to_user(uattr, &attr, SCHED_ATTR_SIZE_VER0) ? -EFAULT : 0;
}

long syscall_sched_yield()
{
	yield();
	return 0;
}

long syscall_sched_get_priority_max(int policy)
{
	if (rt_policy(policy))
		return MAX_RT_PRIO - 1;
	if (fair_policy(policy) || idle_policy(policy) || dl_policy(policy))
		return 0;
	return -EINVAL;
}

long syscall_sched_get_priority_min(int policy)
{
	// Real-time priorities start at 1; the other known policies have the single value 0 as both
	// minimum and maximum.
	if (rt_policy(policy))
		return 1;
	if (fair_policy(policy) || idle_policy(policy) || dl_policy(policy))
		return 0;
	return -EINVAL;
}

long syscall_sched_rr_get_interval(int pid, user_ptr<timespec> uinterval)
{
	timespec interval;
	unsigned int ticks = 0;
	unsigned long flags;

	if (pid < 0)
		return -EINVAL;
	rcu_read_lock();
	task_struct *task = sched_find_task_by_pid(pid);
	if (!task) {
		rcu_read_unlock();
		return -ESRCH;
	}
	// With interrupts off, the task's class cannot change between the test of the hook and the
	// call through it. A class without the hook leaves ticks at 0, reported as a zero interval.
	local_irq_save(flags);
	if (task->sched_class->round_robin_interval)
		ticks = task->sched_class->round_robin_interval(task_rq(task), task);
	local_irq_restore(flags);
	rcu_read_unlock();
	jiffies_to_timespec(ticks, &interval);
	return copy_to_user(uinterval, &interval, sizeof(interval)) ? -EFAULT : 0;
}

int sched_set_affinity(int pid, u32 mask)
{
	rcu_read_lock();
	task_struct *task = sched_find_task_by_pid(pid);
	if (!task) {
		rcu_read_unlock();
		return -ESRCH;
	}
	// The reference keeps the task alive past the unlock; each path from here on leaves through
	// out, which drops it.
	get_task_struct(task);
	rcu_read_unlock();

	int ret = -EINVAL;
	if (task->flags & PF_NO_SETAFFINITY)
		goto out;
	// The owner needs no capability. For others the target's credentials are read in a new read
	// section, as they may be replaced and freed outside one.
	if (!sched_same_owner(task)) {
		rcu_read_lock();
		const cred_jar *pcred = __atomic_load_n(&task->real_cred, __ATOMIC_CONSUME);
		bool permitted = ns_capable(pcred->user_ns, CAP_SYS_NICE);
		rcu_read_unlock();
		if (!permitted) {
			ret = -EPERM;
			goto out;
		}
	}
	ret = cap_task_setscheduler(task);
	if (ret)
		goto out;
	// Only CPU 0 exists: a mask without it names nothing to run on, and
	// one with it leaves the task where it is.
	ret = (mask & CPU_MASK_ONE) ? 0 : -EINVAL;
out:
	put_task_struct(task);
	return ret;
}

int sched_get_affinity(int pid, u32 *mask)
{
	rcu_read_lock();
	task_struct *task = sched_find_task_by_pid(pid);
	if (!task) {
		rcu_read_unlock();
		return -ESRCH;
	}
	*mask = task->cpus_allowed & CPU_MASK_ONE;
	rcu_read_unlock();
	return 0;
}

long syscall_sched_setaffinity(int pid, unsigned int len, user_ptr<u32> umask)
{
	u32 mask = 0;

	// A short len leaves the remaining bytes 0, and a long one is cut to 4. A len of 0 gives an
	// empty mask, which sched_set_affinity refuses.
	if (copy_from_user(&mask, umask, len < sizeof(mask) ? len : sizeof(mask)))
		return -EFAULT;
	return sched_set_affinity(pid, mask);
}

long syscall_sched_getaffinity(int pid, unsigned int len, user_ptr<u32> umask)
{
	u32 mask;

	if (len * 8 < 1 || (len & (sizeof(u32) - 1)))
		return -EINVAL;
	int ret = sched_get_affinity(pid, &mask);
	if (ret)
		return ret;
	// Success returns the bytes written, not 0: a len of 8 returns 4.
	unsigned int bytes = len < sizeof(mask) ? len : sizeof(mask);
	if (copy_to_user(umask, &mask, bytes))
		return -EFAULT;
	return bytes;
}

// ---- sysctl handlers -----------------------------------------------------------

namespace {

DEFINE_MUTEX(rt_sysctl_mutex);
DEFINE_MUTEX(rr_sysctl_mutex);

// The new real-time bandwidth, checked against the admitted deadline
// bandwidth and then applied to every record that derives from it.
int sched_rt_apply()
{
	cpu_run_queue *rq = this_rq();
	unsigned long flags;

	// A period of 0 (or one that reads as negative) cannot be served.
	if (sysctl_sched_rt_period <= 0)
		return -EINVAL;
	// -1 means no limit and skips the comparison. Any other negative runtime turns into a huge
	// unsigned number, above every valid period, and is refused: -2 reads as 4294967294.
	if (sysctl_sched_rt_runtime != -1 &&
	    static_cast<u32>(sysctl_sched_rt_runtime) > static_cast<u32>(sysctl_sched_rt_period))
		return -EINVAL;

	u64 period = global_rt_period_ns(), runtime = global_rt_runtime_ns();
	u64 ratio = sched_bw_ratio(period, runtime);
	// Interrupts stay off from the test to the last store, so the admitted total cannot grow in
	// between and no interrupt sees old and new limits mixed.
	local_irq_save(flags);
	// Deadline tasks already admitted keep their bandwidth: a limit below their total is refused
	// before anything is changed.
	if (ratio < rq->dl.admitted_bw.total) {
		local_irq_restore(flags);
		return -EBUSY;
	}
	rq->rt.rt_runtime = runtime;
	rt_bandwidth.period = static_cast<ktime>(period);
	rt_bandwidth.runtime = runtime;
	init_dl_bandwidth(&dl_bandwidth, period, runtime);
	rq->dl.admitted_bw.limit = runtime == RUNTIME_INF ? RUNTIME_INF : ratio;
	local_irq_restore(flags);
	return 0;
}

}  // namespace

int sched_rt_sysctl_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&rt_sysctl_mutex);
	// Saved before proc_dointvec overwrites one of them. Both are kept because the table entry
	// decides which one is written.
	int old_period = sysctl_sched_rt_period, old_runtime = sysctl_sched_rt_runtime;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		ret = sched_rt_apply();
		if (ret) {
			// Without this, a refused value would be read back as if it were in force.
			sysctl_sched_rt_period = old_period;
			sysctl_sched_rt_runtime = old_runtime;
		}
	}
	mutex_unlock(&rt_sysctl_mutex);
	return ret;
}

int sched_rr_sysctl_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&rr_sysctl_mutex);
	// The mutex is held until the conversion is done, so another call of this handler cannot take
	// milliseconds for ticks.
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// Written in ms, kept (and read back) in ticks.
	if (!ret && write)
		sched_rr_timeslice = sched_rr_timeslice <= 0 ? RR_TIMESLICE
				     : static_cast<int>(msecs_to_jiffies(static_cast<unsigned int>(sched_rr_timeslice)));
	mutex_unlock(&rr_sysctl_mutex);
	return ret;
}

}  // namespace quarn
