// CPU-time accounting in ticks of 4 ms. The tick samples whoever is
// running, so the user/system split it gathers is scaled to the precise
// run time before it is reported, and reports never go backwards.
#include "run_queue.h"

#include "irqflags.h"

#include "div64.h"
#include "preempt.h"

namespace quarn {

kernel_cpustat_record kernel_cpustat;

namespace {

constexpr u32 NSEC_PER_TICK = 4000000;

s32 irq_count() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }

bool task_nice_positive(const task_struct *task) { return task->nice_prio > DEFAULT_PRIO; }

thread_group_cputimer *running_group_timer(task_struct *task)
{
	signal_cache *sig = task->signal;
	return sig && sig->cputimer.running ? &sig->cputimer : nullptr;
}

void account_guest_time(task_struct *task, u32 ticks, u32 scaled)
{
	u64 *cpustat = kernel_cpustat.cpustat;

	task->utime += ticks;
	task->utimescaled += scaled;
	if (thread_group_cputimer *timer = running_group_timer(task))
		timer->utime += ticks;
	task->gtime += ticks;
	if (task_nice_positive(task)) {
		cpustat[CPUTIME_NICE] += ticks;
		cpustat[CPUTIME_GUEST_NICE] += ticks;
	} else {
		cpustat[CPUTIME_USER] += ticks;
		cpustat[CPUTIME_GUEST] += ticks;
	}
}

// Raises *reported to value, never lowers it (a concurrent report may
// have raised it further meanwhile).
void cputime_advance(u32 *reported, u32 value)
{
	u32 old = __atomic_load_n(reported, __ATOMIC_RELAXED);
	while (value > old) {
		u32 seen = atomic_cmpxchg_u32(reported, old, value);
		if (seen == old)
			break;
		old = seen;
	}
}

void cputime_adjust(const task_cputime *times, prev_cputime *prev, u32 *utime, u32 *stime)
{
	u32 rtime = static_cast<u32>(div_u64(times->sum_exec_runtime, NSEC_PER_TICK));

	// The tick-based split may already cover more than the precise time.
	if (prev->stime + prev->utime < rtime) {
		u32 st = times->stime, ut = times->utime;
		if (ut == 0) {
			st = rtime;
		} else if (st != 0) {
			st = static_cast<u32>(div_u64(static_cast<u64>(st) * rtime, st + ut));
		}
		ut = rtime - st;
		cputime_advance(&prev->stime, st);
		cputime_advance(&prev->utime, ut);
	}
	*utime = prev->utime;
	*stime = prev->stime;
}

}  // namespace

void cputime_account_user(task_struct *task, u32 ticks, u32 scaled)
{
	task->utime += ticks;
	task->utimescaled += scaled;
	if (thread_group_cputimer *timer = running_group_timer(task))
		timer->utime += ticks;
	kernel_cpustat.cpustat[task_nice_positive(task) ? CPUTIME_NICE : CPUTIME_USER] += ticks;
}

void cputime_account_system(task_struct *task, int hardirq_offset, u32 ticks, u32 scaled)
{
	if ((task->flags & PF_VCPU) && irq_count() - hardirq_offset == 0) {
		account_guest_time(task, ticks, scaled);
		return;
	}
	cpu_usage_stat index = CPUTIME_SYSTEM;
	if ((preempt_count() & HARDIRQ_MASK) - hardirq_offset)
		index = CPUTIME_IRQ;
	else if (preempt_count() & SOFTIRQ_OFFSET)
		index = CPUTIME_SOFTIRQ;

	task->stime += ticks;
	task->stimescaled += scaled;
	if (thread_group_cputimer *timer = running_group_timer(task))
		timer->stime += ticks;
	kernel_cpustat.cpustat[index] += ticks;
}

void cputime_account_idle(u32 ticks)
{
	u64 *cpustat = kernel_cpustat.cpustat;

	if (atomic_read(&this_rq()->iowait_count) > 0)
		cpustat[CPUTIME_IOWAIT] += ticks;
	else
		cpustat[CPUTIME_IDLE] += ticks;
}

// From the timer interrupt: one tick for the task it interrupted.
void cputime_account_tick(task_struct *task, int user_tick)
{
	if (user_tick)
		cputime_account_user(task, 1, 1);
	else if (task != this_rq()->idle_task || irq_count() != HARDIRQ_OFFSET)
		cputime_account_system(task, HARDIRQ_OFFSET, 1, 1);
	else
		cputime_account_idle(1);
}

void process_cputime_sum(task_struct *task, task_cputime *times)
{
	signal_cache *sig = task->signal;

	if (!sig) {
		times->utime = task->utime;
		times->stime = task->stime;
		times->sum_exec_runtime = sched_task_runtime(task);
		return;
	}

	auto sum = [&]() {
		times->utime = sig->utime;
		times->stime = sig->stime;
		times->sum_exec_runtime = sig->sum_sched_runtime;
		list_link *pos;
		list_for_each(pos, &sig->thread_head) {
			task_struct *thread = list_entry(pos, task_struct, thread_node);
			times->utime += thread->utime;
			times->stime += thread->stime;
			times->sum_exec_runtime += sched_task_runtime(thread);
		}
	};

	// A lock-free pass first; if an exiting thread changed the sums
	// meanwhile, again with the writers shut out.
	u32 seq = __atomic_load_n(&sig->stats_sequence, __ATOMIC_ACQUIRE);
	if (!(seq & 1)) {
		sum();
		if (__atomic_load_n(&sig->stats_sequence, __ATOMIC_ACQUIRE) == seq)
			return;
	}
	unsigned long flags;
	local_irq_save(flags);
	sum();
	local_irq_restore(flags);
}

void cputime_task_adjusted(task_struct *task, u32 *utime, u32 *stime)
{
	task_cputime times = {task->utime, task->stime, task->fair.total_runtime};

	cputime_adjust(&times, &task->prev_cputime, utime, stime);
}

void cputime_process_adjusted(task_struct *task, u32 *utime, u32 *stime)
{
	task_cputime times;

	process_cputime_sum(task, &times);
	prev_cputime *prev = task->signal ? &task->signal->prev_cputime : &task->prev_cputime;
	cputime_adjust(&times, prev, utime, stime);
}

}  // namespace quarn
