// Process attribute calls: nice priorities, process groups and sessions,
// CPU times and resource usage, resource limits, the file-creation mask,
// the current CPU and the system summary. Group and session links and the
// task scans of the priority calls change or run with interrupts disabled
// (the task-list lock).
#include "atomic_rmw.h"
#include "capability.h"
#include "cpu_timers.h"
#include "cred.h"
#include "errno.h"
#include "irqflags.h"
#include "jiffies.h"
#include "mm.h"
#include "mm_types.h"
#include "mmzone.h"
#include "pid.h"
#include "rcupdate.h"
#include "resource.h"
#include "sched.h"
#include "signal.h"
#include "syscalls.h"
#include "task.h"
#include "timekeeping.h"
#include "tty.h"
#include "uaccess.h"
#include "vfs.h"

namespace quarn {

namespace {

// Works out which tasks a call names, then reads or changes fields kept in the task or in the
// signal record its threads share. Tasks named by number are looked up under the RCU read lock,
// and group links, session links and limits change with interrupts off. Results are built in
// kernel variables and copied to user memory after those sections end. The priority calls share
// one walker that takes a visitor. The limit calls meet in one function that works on 32-bit
// pairs, and the 64-bit call converts on the way in and out.
constexpr int PRIO_PROCESS = 0;
constexpr int PRIO_PGRP = 1;
constexpr int PRIO_USER = 2;

int task_nice(const task_struct *task) { return PRIO_TO_NICE(task->nice_prio); }

// Threads the result along: a later success does not clear a refusal.
int prio_set_one(task_struct *task, int nice, int error)
{
	const cred_jar *cred = current_cred();
	// The credentials can be replaced while we look, so the pointer is loaded once and used under
	// the caller's RCU read lock.
	const cred_jar *tcred = __atomic_load_n(&task->real_cred, __ATOMIC_CONSUME);
	// The caller's effective uid must equal the target's real or effective uid. Otherwise
	// CAP_SYS_NICE is needed in the target's user namespace.
	if (tcred->uid != cred->euid && tcred->euid != cred->euid && !ns_capable(tcred->user_ns, CAP_SYS_NICE))
		return -EPERM;
	// A lower nice value is a higher priority, so this permission is asked for only when the value
	// drops. Going from 0 to 5 skips it, going from 5 to 0 does not.
	if (nice < task_nice(task) && !sched_can_nice(task, nice))
		return -EACCES;
	int refused = cap_task_setnice(task, nice);
	if (refused)
		return refused;
	// -ESRCH is the starting value and means no task has been changed yet. The first success turns
	// it into 0, while an earlier -EPERM or -EACCES stays: refused then changed gives the refusal,
	// and so does changed then refused.
	if (error == -ESRCH)
		error = 0;
	set_user_nice(task, nice);
	return error;
}

// Every task the selection names: which/who as getpriority and setpriority
// take them. visit returns false to stop. Interrupts are off.
template <typename Visit>
bool prio_for_each(int which, int who, Visit visit)
{
	task_struct *cur = get_current();
	switch (which) {
	case PRIO_PROCESS: {
		task_struct *task = who ? find_task_by_vpid(who) : cur;
		if (task)
			visit(task);
		return true;
	}
	case PRIO_PGRP: {
		pid *pgrp = who ? find_vpid(who) : task_pgrp(cur);
		task_struct *p;
		// The group links tie in processes, so the inner loop is needed to reach the other threads
		// of each one.
		do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
			task_struct *t;
			for_each_thread(p, t)
				visit(t);
		}
		return true;
	}
	case PRIO_USER: {
		u32 uid = who ? static_cast<u32>(who) : current_cred()->uid;
		// Only a user with a record has tasks.
		if (uid != current_cred()->uid) {
			// The lookup serves only as an existence test that avoids a scan of all tasks. The
			// reference it takes is dropped at once because the record itself is not used.
			uid_cache *user = uid_record_lookup(uid);
			if (!user)
				return true;
			uid_record_put(user);
		}
		task_struct *p;
		for_each_process(p) {
			task_struct *t;
			for_each_thread(p, t)
				if (__atomic_load_n(&t->real_cred, __ATOMIC_CONSUME)->uid == uid && task_pid_vnr(t))
					visit(t);
		}
		return true;
	}
	// Both callers check the range of which beforehand, so this branch does not run for them.
	default:
		return false;
	}
}

// The remainder is below HZ, so tv_usec stays below one million. With HZ at 100, 250 ticks would
// give 2 seconds and 500000 microseconds.
void ticks_to_timeval(u32 ticks, timeval_o32 *tv)
{
	tv->tv_sec = static_cast<s32>(ticks / HZ);
	tv->tv_usec = static_cast<s32>((ticks % HZ) * (1000000 / HZ));
}

// Adds to r instead of assigning, so one record can collect several threads. The caller must clear
// it first.
void accumulate_thread_rusage(const task_struct *t, rusage *r)
{
	r->ru_nvcsw += static_cast<s32>(t->nvcsw);
	r->ru_nivcsw += static_cast<s32>(t->nivcsw);
	r->ru_minflt += static_cast<s32>(t->min_flt);
	r->ru_majflt += static_cast<s32>(t->maj_flt);
}

// The 64-bit limit record; infinity is all ones.
struct rlimit64_pair {
	u64 rlim_cur;
	u64 rlim_max;
};

// Every value from the 32-bit infinity up means infinity: anything
// larger would be a limit no count can reach, yet read back as a finite
// number.
u32 rlim64_to_rlim(u64 value) { return value >= RLIM_INFINITY ? RLIM_INFINITY : static_cast<u32>(value); }
// Widens infinity to the 64-bit all-ones form. A 64-bit request of 0x100000000 is stored as
// RLIM_INFINITY and therefore reads back as ~0ULL.
u64 rlim_to_rlim64(u32 value) { return value == RLIM_INFINITY ? ~0ULL : value; }

// Without the capability, the caller's real uid and gid must match all three of the target's uids
// and gids. A target whose effective uid differs from its real one is thus refused even to the
// user who started it. Needs the RCU read lock for the target's credentials.
int check_prlimit_permission(task_struct *task)
{
	if (task == get_current())
		return 0;
	const cred_jar *cred = current_cred();
	const cred_jar *tcred = __atomic_load_n(&task->real_cred, __ATOMIC_CONSUME);
	if (cred->uid == tcred->euid && cred->uid == tcred->suid && cred->uid == tcred->uid &&
	    cred->gid == tcred->egid && cred->gid == tcred->sgid && cred->gid == tcred->gid)
		return 0;
	if (ns_capable(tcred->user_ns, CAP_SYS_RESOURCE))
		return 0;
	return -EPERM;
}

}  // namespace

// ---- Priorities ----------------------------------------------------------------------------

long syscall_setpriority(int which, int who, int niceval)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;
	// Out-of-range values are clamped, not rejected: 100 acts as 19 and -100 as -20.
	if (niceval < -20)
		niceval = -20;
	if (niceval > 19)
		niceval = 19;

	// Remains the result when the walk visits no task.
	int error = -ESRCH;
	rcu_read_lock();
	local_irq_disable();
	prio_for_each(which, who, [&](task_struct *t) { error = prio_set_one(t, niceval, error); });
	local_irq_enable();
	rcu_read_unlock();
	return error;
}

long syscall_getpriority(int which, int who)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;
	long retval = -ESRCH;
	rcu_read_lock();
	local_irq_disable();
	// Keeps the largest value, which belongs to the most favoured task. Nice values 10 and -5 give
	// 10 and 25, so the call returns 25.
	prio_for_each(which, who, [&](task_struct *t) {
		// 20 - nice: 1 to 40, never an error number.
		long value = 20 - task_nice(t);
		if (value > retval)
			retval = value;
	});
	local_irq_enable();
	rcu_read_unlock();
	return retval;
}

// ---- Process groups and sessions -----------------------------------------------------------

long syscall_setpgid(int pid_nr, int pgid)
{
	task_struct *leader = get_current()->group_leader;
	// Zero stands for the calling process, through its group leader, so any thread may ask. With
	// both arguments zero in process 500, both become 500 and the process gets a group of its own.
	if (!pid_nr)
		pid_nr = task_pid_vnr(leader);
	if (!pgid)
		pgid = pid_nr;
	if (pgid < 0)
		return -EINVAL;

	rcu_read_lock();
	local_irq_disable();
	int err = -ESRCH;
	task_struct *p = find_task_by_vpid(pid_nr);
	// Declared here without an initializer because C++ does not let a goto jump forward past an
	// initialized variable in the same scope.
	pid *pgrp;
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;
	// Compares thread groups, so a child created by any thread of the caller counts.
	if (same_thread_group(p->real_parent, leader)) {
		// A child: in our session, and not yet another program.
		err = -EPERM;
		if (task_session(p) != task_session(leader))
			goto out;
		err = -EACCES;
		if (!(p->flags & PF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		// A process that is not our child can only be ourselves.
		if (p != leader)
			goto out;
	}
	err = -EPERM;
	// A session leader must stay in the group that bears its own number.
	if (p->signal->leader)
		goto out;
	pgrp = task_pid(p);
	// When pgid equals pid_nr, the process's own pid names the group and no group need exist yet.
	// Any other number must name a group that already has a member, and that member must be in the
	// caller's session.
	if (pgid != pid_nr) {
		pgrp = find_vpid(pgid);
		task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g || task_session(g) != task_session(leader))
			goto out;
	}
	if (task_pgrp(p) != pgrp)
		pid_relink_task(p, PIDTYPE_PGID, pgrp);
	err = 0;
out:
	local_irq_enable();
	rcu_read_unlock();
	return err;
}

namespace {

// Serves both group and session queries, with zero meaning the caller. -ESRCH covers an unknown
// number as well as a task that has no such link.
long group_or_session_of(int pid_nr, int type)
{
	rcu_read_lock();
	long retval = -ESRCH;
	task_struct *task = pid_nr ? find_task_by_vpid(pid_nr) : get_current();
	if (task) {
		pid *p = type == PIDTYPE_PGID ? task_pgrp(task) : task_session(task);
		if (p)
			retval = pid_vnr(p);
	}
	rcu_read_unlock();
	return retval;
}

}  // namespace

long syscall_getpgid(int pid_nr) { return group_or_session_of(pid_nr, PIDTYPE_PGID); }

long syscall_getpgrp() { return group_or_session_of(0, PIDTYPE_PGID); }

long syscall_getsid(int pid_nr) { return group_or_session_of(pid_nr, PIDTYPE_SID); }

long syscall_setsid()
{
	task_struct *leader = get_current()->group_leader;
	pid *sid = task_pid(leader);
	long session = pid_vnr(sid);
	long err = -EPERM;

	// The test and both relinks run as one step, so no other change to the links can come between
	// them.
	local_irq_disable();
	// A session leader stays one; our pid must not name a group already.
	if (leader->signal->leader || pid_task(sid, PIDTYPE_PGID)) {
		local_irq_enable();
		return err;
	}
	leader->signal->leader = 1;
	if (task_session(leader) != sid)
		pid_relink_task(leader, PIDTYPE_SID, sid);
	if (task_pgrp(leader) != sid)
		pid_relink_task(leader, PIDTYPE_PGID, sid);
	local_irq_enable();
	// Runs after interrupts are back on, once the new session is in place, and drops the terminal
	// that came with the old one.
	tty_detach_from_task(leader);
	return session;
}

// ---- Times, usage and the system summary ---------------------------------------------------

void times_fill(tms_record *tms)
{
	task_struct *cur = get_current();
	u32 utime, stime;
	cputime_process_adjusted(cur, &utime, &stime);
	signal_cache *sig = cur->signal;
	tms->tms_utime = jiffies_to_clock_t(utime);
	tms->tms_stime = jiffies_to_clock_t(stime);
	tms->tms_cutime = jiffies_to_clock_t(sig->cutime);
	tms->tms_cstime = jiffies_to_clock_t(sig->cstime);
}

long syscall_times(user_ptr<tms_record> tbuf)
{
	if (!tbuf.is_null()) {
		tms_record tmp;
		times_fill(&tmp);
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	// The tick count is returned even for a null buffer, so a caller may use the call purely as a
	// clock.
	return static_cast<long>(jiffies_64_to_clock_t(get_jiffies_64()));
}

void task_getrusage(task_struct *task, int who, rusage *r)
{
	*r = rusage{};
	u32 utime = 0, stime = 0;
	unsigned long maxrss = 0;

	if (who == RUSAGE_THREAD) {
		cputime_task_adjusted(get_current(), &utime, &stime);
		accumulate_thread_rusage(task, r);
		maxrss = task->signal->maxrss;
	} else {
		unsigned long flags;
		// If the task's signal handling state is already gone, the lock fails and the caller gets
		// the zeroed record.
		if (!task_sighand_lock_irqsave(task, &flags))
			return;
		signal_cache *sig = task->signal;
		// The children's figures are assigned and the process's own are added afterwards, so
		// RUSAGE_BOTH yields the sum. This block must therefore stay first. Peak memory is the
		// exception: the larger value wins.
		if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
			utime = sig->cutime;
			stime = sig->cstime;
			r->ru_nvcsw = static_cast<s32>(sig->cnvcsw);
			r->ru_nivcsw = static_cast<s32>(sig->cnivcsw);
			r->ru_minflt = static_cast<s32>(sig->cmin_flt);
			r->ru_majflt = static_cast<s32>(sig->cmaj_flt);
			r->ru_inblock = static_cast<s32>(sig->cinblock);
			r->ru_oublock = static_cast<s32>(sig->coublock);
			maxrss = sig->cmaxrss;
		}
		if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
			u32 tgutime, tgstime;
			cputime_process_adjusted(task, &tgutime, &tgstime);
			utime += tgutime;
			stime += tgstime;
			// The dead threads, then every live one.
			r->ru_nvcsw += static_cast<s32>(sig->nvcsw);
			r->ru_nivcsw += static_cast<s32>(sig->nivcsw);
			r->ru_minflt += static_cast<s32>(sig->min_flt);
			r->ru_majflt += static_cast<s32>(sig->maj_flt);
			r->ru_inblock += static_cast<s32>(sig->inblock);
			r->ru_oublock += static_cast<s32>(sig->oublock);
			if (maxrss < sig->maxrss)
				maxrss = sig->maxrss;
			task_struct *t;
			for_each_thread(task, t)
				accumulate_thread_rusage(t, r);
		}
		task_sighand_unlock_irqrestore(task, &flags);
	}

	ticks_to_timeval(utime, &r->ru_utime);
	ticks_to_timeval(stime, &r->ru_stime);
	// The memory of the live process says nothing about its children, so it is left out for them.
	if (who != RUSAGE_CHILDREN) {
		if (mm_struct *mm = get_task_mm(task)) {
			unsigned long rss = static_cast<unsigned long>(mm->rss_file + mm->rss_anon);
			// The recorded peak can lag behind the current size, so the larger of the two is used.
			if (rss < mm->hiwater_rss)
				rss = mm->hiwater_rss;
			if (maxrss < rss)
				maxrss = rss;
			mmput(mm);
		}
	}
	// Converts pages to kilobytes: with 4096-byte pages, 100 pages become 400.
	r->ru_maxrss = static_cast<s32>(maxrss * (PAGE_SIZE / 1024));
}

long syscall_getrusage(int who, user_ptr<rusage> ru)
{
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	rusage r;
	task_getrusage(get_current(), who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

long syscall_sysinfo(user_ptr<sysinfo_record> info)
{
	sysinfo_record val = {};
	ktime boot = ktime_get_boottime();
	// Rounds a partial second up, so 5.2 seconds reads as 6.
	val.uptime = static_cast<s32>(boot / 1000000000 + (boot % 1000000000 ? 1 : 0));
	unsigned long loads[3];
	sched_read_load_averages(loads, 0, 16 - FSHIFT);
	for (int i = 0; i < 3; i++)
		val.loads[i] = static_cast<u32>(loads[i]);
	val.procs = static_cast<u16>(nr_threads);
	si_meminfo(&val);
	val.totalswap = val.freeswap = 0;

	// In bytes when the total still fits in 32 bits that way; otherwise
	// every field stays in units of mem_unit.
	u32 mem_total = val.totalram + val.totalswap;
	bool fits = mem_total >= val.totalram;
	int bitcount = 0;
	// Doubles the total once for each halving of the unit, and a result smaller than before means
	// the top bit was lost. With a unit of 4096 there are 12 doublings: 100000 pages reach
	// 409600000 and fit, while 1048576 pages wrap to 0 on the last one.
	for (u32 unit = val.mem_unit; fits && unit > 1; unit >>= 1) {
		bitcount++;
		u32 before = mem_total;
		mem_total <<= 1;
		if (mem_total < before)
			fits = false;
	}
	if (fits) {
		val.mem_unit = 1;
		val.totalram <<= bitcount;
		val.freeram <<= bitcount;
		val.sharedram <<= bitcount;
		val.bufferram <<= bitcount;
		val.totalswap <<= bitcount;
		val.freeswap <<= bitcount;
		val.totalhigh <<= bitcount;
		val.freehigh <<= bitcount;
	}
	return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

long syscall_umask(int mask)
{
	fs_cache *fs = get_current()->fs;
	// Only the nine permission bits are kept. The exchange stores the new mask and fetches the old
	// one in a single atomic step, so threads sharing fs cannot lose each other's update.
	return rmw_exchange(&fs->umask, mask & 0777, __ATOMIC_RELAXED);
}

long syscall_getcpu(user_ptr<u32> cpu, user_ptr<u32> node, user_ptr<void>)
{
	// CPU and node are both reported as 0. Either pointer may be null, and the third argument is
	// ignored.
	if (!cpu.is_null() && put_user(0u, cpu))
		return -EFAULT;
	if (!node.is_null() && put_user(0u, node))
		return -EFAULT;
	return 0;
}

// ---- Resource limits -----------------------------------------------------------------------

int rlimit_do_prlimit(task_struct *task, unsigned int resource, rlimit_pair *new_rlim, rlimit_pair *old_rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		// This ceiling is tested before any capability, so privilege does not lift it.
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > static_cast<u32>(sysctl_nr_open))
			return -EPERM;
	}

	int retval = 0;
	local_irq_disable();
	// A reaped task has no limits left to read.
	if (!task->sighand) {
		local_irq_enable();
		return -ESRCH;
	}
	// The limits sit in the shared signal record, so a change applies to every thread of the
	// process.
	rlimit_pair *rlim = &task->signal->rlim[resource];
	if (new_rlim) {
		if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
			retval = -EPERM;
		// 0 would mean "never set" to the CPU-timer code.
		if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0)
			new_rlim->rlim_cur = 1;
	}
	if (!retval) {
		// The old pair is saved before it is overwritten, which lets one call both read and
		// replace a limit.
		if (old_rlim)
			*old_rlim = *rlim;
		if (new_rlim)
			*rlim = *new_rlim;
	}
	local_irq_enable();

	// Armed after interrupts are back on, with the value as adjusted above, so a request for 0
	// arms the timer for 1. An infinite limit needs no timer.
	if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
		cpu_time_limit_arm_timer(task, new_rlim->rlim_cur);
	return retval;
}

long syscall_getrlimit(unsigned int resource, user_ptr<rlimit_pair> rlim)
{
	rlimit_pair value;
	int ret = rlimit_do_prlimit(get_current(), resource, nullptr, &value);
	// value is filled only on success, so it must not be copied out after an error.
	if (!ret && copy_to_user(rlim, &value, sizeof(value)))
		return -EFAULT;
	return ret;
}

long syscall_setrlimit(unsigned int resource, user_ptr<const rlimit_pair> rlim)
{
	rlimit_pair value;
	if (copy_from_user(&value, rlim, sizeof(value)))
		return -EFAULT;
	return rlimit_do_prlimit(get_current(), resource, &value, nullptr);
}

long syscall_prlimit64(int pid_nr, unsigned int resource, user_ptr<const void> new_rlim, user_ptr<void> old_rlim)
{
	rlimit_pair value;
	if (!new_rlim.is_null()) {
		rlimit64_pair new64;
		if (copy_from_user(&new64, new_rlim, sizeof(new64)))
			return -EFAULT;
		value.rlim_cur = rlim64_to_rlim(new64.rlim_cur);
		value.rlim_max = rlim64_to_rlim(new64.rlim_max);
	}

	rcu_read_lock();
	task_struct *task = pid_nr ? find_task_by_vpid(pid_nr) : get_current();
	if (!task) {
		rcu_read_unlock();
		return -ESRCH;
	}
	int ret = check_prlimit_permission(task);
	if (ret) {
		rcu_read_unlock();
		return ret;
	}
	// The reference keeps the task alive once the RCU section ends, through the limit change and
	// the copy to user memory. It is dropped on the single exit below.
	get_task_struct(task);
	rcu_read_unlock();

	rlimit_pair old;
	ret = rlimit_do_prlimit(task, resource, new_rlim.is_null() ? nullptr : &value,
				old_rlim.is_null() ? nullptr : &old);
	if (!ret && !old_rlim.is_null()) {
		rlimit64_pair old64 = {rlim_to_rlim64(old.rlim_cur), rlim_to_rlim64(old.rlim_max)};
		// The new limit is already in force here, so -EFAULT from this copy does not mean the
		// limit is unchanged.
		if (copy_to_user(old_rlim, &old64, sizeof(old64)))
			ret = -EFAULT;
	}
	put_task_struct(task);
	return ret;
}

}  // namespace quarn
