// The real-time class: FIFO and RR tasks, and tasks boosted into 0..99 by
// priority inheritance. The most important non-empty priority list runs;
// within a list FIFO tasks run until they block or yield, RR tasks for a
// slice each. A global bandwidth limit ("sched_rt_runtime_us" of every
// "sched_rt_period_us") throttles the whole class so that the classes
// below keep some of the processor.
//
// Called with interrupts disabled (the run-queue lock); the period timer
// runs in hard-interrupt context.
#include "run_queue.h"

#include "hrtimer.h"
#include "printk.h"

namespace quarn {

int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
// The round-robin slice in ticks (100 ms).
int sched_rr_timeslice = RR_TIMESLICE;

rt_bandwidth_limit rt_bandwidth;

namespace {

bool rt_throttle_reported;

task_struct *rt_task_of(sched_rt_node *node) { return container_of(node, &task_struct::rt); }

// The lowest set bit; bit 100 is always set, so there is one.
int rt_first_set_bit(const u32 *bitmap)
{
	for (int word = 0; word < RT_BITMAP_WORDS; word++)
		if (bitmap[word])
			return word * 32 + __builtin_ctz(bitmap[word]);
	return MAX_RT_PRIO;
}

void rt_set_bit(rt_run_queue *rt, int prio) { rt->active.bitmap[prio / 32] |= 1u << (prio % 32); }
void rt_clear_bit(rt_run_queue *rt, int prio) { rt->active.bitmap[prio / 32] &= ~(1u << (prio % 32)); }

// Counts the class's tasks out of the run queue's count (while throttled,
// or while the class rearranges its lists).
void rt_dequeue_top(cpu_run_queue *rq)
{
	rt_run_queue *rt = &rq->rt;

	if (!rt->queued)
		return;
	rq->queued_count -= rt->queued_count;
	rt->queued = 0;
}

void rt_enqueue_top(cpu_run_queue *rq)
{
	rt_run_queue *rt = &rq->rt;

	if (rt->queued || rt->throttled || !rt->queued_count)
		return;
	rq->queued_count += rt->queued_count;
	rt->queued = 1;
}

// A task's priority changes only while it is off the lists.
void rt_unlink(rt_run_queue *rt, task_struct *task)
{
	int prio = task->effective_prio;
	list_link *queue = &rt->active.queue[prio];

	list_del_init(&task->rt.run_list);
	if (list_empty(queue))
		rt_clear_bit(rt, prio);
	rt->queued_count--;
}

void rt_link(rt_run_queue *rt, task_struct *task, bool head)
{
	int prio = task->effective_prio;
	list_link *queue = &rt->active.queue[prio];

	if (head)
		list_add(&task->rt.run_list, queue);
	else
		list_add_tail(&task->rt.run_list, queue);
	rt_set_bit(rt, prio);
	rt->queued_count++;
}

// True once the class has used up its run time of this period: it is
// then taken out of the run queue until the period timer refills it.
bool rt_runtime_exceeded(cpu_run_queue *rq)
{
	rt_run_queue *rt = &rq->rt;

	if (rt->throttled)
		return true;
	if (rt->rt_runtime >= static_cast<u64>(rt_bandwidth.period))
		return false;
	if (rt->rt_time <= rt->rt_runtime)
		return false;
	if (rt_bandwidth.runtime != 0) {
		rt->throttled = 1;
		if (!rt_throttle_reported) {
			rt_throttle_reported = true;
			printk_defer_to_irq_work("sched: RT throttling activated\n");
		}
	} else {
		// A runtime of 0 would throttle for ever: nothing runs at all.
		rt->rt_time = 0;
	}
	if (!rt->throttled)
		return false;
	rt_dequeue_top(rq);
	return true;
}

void rt_update_curr(cpu_run_queue *rq)
{
	task_struct *curr = rq->current_task;
	rt_run_queue *rt = &rq->rt;

	if (curr->sched_class != &rt_sched_class)
		return;
	u64 now = rq_clock_task(rq);
	s64 delta = static_cast<s64>(now - curr->fair.slice_start);
	if (delta <= 0)
		return;
	curr->fair.total_runtime += static_cast<u64>(delta);
	account_group_exec_runtime(curr, static_cast<u64>(delta));
	curr->fair.slice_start = now;

	if (!rt_bandwidth_enabled() || rt->rt_runtime == RUNTIME_INF)
		return;
	rt->rt_time += static_cast<u64>(delta);
	if (rt_runtime_exceeded(rq))
		sched_mark_resched(rq);
}

void rt_enqueue_task(cpu_run_queue *rq, task_struct *task, int flags)
{
	rt_run_queue *rt = &rq->rt;

	if (flags & ENQUEUE_WAKEUP)
		task->rt.watchdog_timeout = 0;
	rt_dequeue_top(rq);
	if (!list_empty(&task->rt.run_list))
		rt_unlink(rt, task);
	rt_link(rt, task, flags & ENQUEUE_HEAD);
	if (rt_bandwidth_enabled() && rt_bandwidth.runtime != RUNTIME_INF &&
	    !hrtimer_active(&rt_bandwidth.period_timer))
		sched_start_bandwidth_timer(&rt_bandwidth.period_timer, rt_bandwidth.period);
	rt_enqueue_top(rq);
}

void rt_dequeue_task(cpu_run_queue *rq, task_struct *task, int)
{
	rt_run_queue *rt = &rq->rt;

	rt_update_curr(rq);
	rt_dequeue_top(rq);
	if (!list_empty(&task->rt.run_list))
		rt_unlink(rt, task);
	rt_enqueue_top(rq);
}

// To the tail of its list: the others of its priority run first.
void rt_requeue_tail(rt_run_queue *rt, task_struct *task)
{
	if (list_empty(&task->rt.run_list))
		return;
	list_move_tail(&task->rt.run_list, &rt->active.queue[task->effective_prio]);
}

void rt_yield_task(cpu_run_queue *rq) { rt_requeue_tail(&rq->rt, rq->current_task); }

void rt_check_preempt_curr(cpu_run_queue *rq, task_struct *task, int)
{
	if (task->effective_prio < rq->current_task->effective_prio)
		sched_mark_resched(rq);
}

task_struct *rt_pick_next_task(cpu_run_queue *rq, task_struct *prev)
{
	rt_run_queue *rt = &rq->rt;

	// Charging the previous task may throttle the class.
	if (prev->sched_class == &rt_sched_class)
		rt_update_curr(rq);
	if (!rt->queued)
		return nullptr;
	prev->sched_class->put_previous(rq, prev);
	int prio = rt_first_set_bit(rt->active.bitmap);
	task_struct *next = rt_task_of(list_entry(rt->active.queue[prio].next, sched_rt_node, run_list));
	next->fair.slice_start = rq_clock_task(rq);
	return next;
}

void rt_put_prev_task(cpu_run_queue *rq, task_struct *) { rt_update_curr(rq); }

void rt_set_curr_task(cpu_run_queue *rq) { rq->current_task->fair.slice_start = rq_clock_task(rq); }

// RLIMIT_RTTIME: after that much real-time running without a sleep, the
// process CPU-timer check sends the task its signal.
void rt_watchdog(task_struct *task)
{
	const rlimit_pair *limit = &task->signal->rlim[RLIMIT_RTTIME];

	if (limit->rlim_cur == RLIM_INFINITY)
		return;
	if (task->rt.watchdog_stamp != static_cast<u32>(jiffies)) {
		task->rt.watchdog_timeout++;
		task->rt.watchdog_stamp = static_cast<u32>(jiffies);
	}
	u32 us = limit->rlim_cur < limit->rlim_max ? limit->rlim_cur : limit->rlim_max;
	constexpr u32 us_per_tick = 1000000 / HZ;
	u32 ticks = us / us_per_tick + (us % us_per_tick != 0);
	if (task->rt.watchdog_timeout > ticks)
		task->cputime_expires_sched = task->fair.total_runtime;
}

void rt_task_tick(cpu_run_queue *rq, task_struct *task, int)
{
	rt_update_curr(rq);
	if (task->signal)
		rt_watchdog(task);
	if (task->sched_policy != SCHED_RR)
		return;
	if (task->rt.time_slice > 1) {
		task->rt.time_slice--;
		return;
	}
	task->rt.time_slice = static_cast<u32>(sched_rr_timeslice);
	// Alone in its list it simply goes on.
	if (task->rt.run_list.prev != task->rt.run_list.next) {
		rt_requeue_tail(&rq->rt, task);
		sched_mark_resched(rq);
	}
}

void rt_prio_changed(cpu_run_queue *rq, task_struct *task, int old_prio)
{
	if (!task_on_rq_queued(task))
		return;
	if (task_current(rq, task)) {
		if (old_prio < task->effective_prio)
			sched_mark_resched(rq);
	} else if (task->effective_prio < rq->current_task->effective_prio) {
		sched_mark_resched(rq);
	}
}

void rt_switched_to(cpu_run_queue *rq, task_struct *task)
{
	if (task_on_rq_queued(task) && !task_current(rq, task) &&
	    task->effective_prio < rq->current_task->effective_prio)
		sched_mark_resched(rq);
}

unsigned int rt_rr_interval(cpu_run_queue *, task_struct *task)
{
	return task->sched_policy == SCHED_RR ? static_cast<unsigned int>(sched_rr_timeslice) : 0;
}

void rt_update_curr_slot(cpu_run_queue *rq) { rt_update_curr(rq); }

// One batch of `periods` elapsed periods; true when the class was idle
// through them (the timer may stop).
bool rt_period_elapsed(cpu_run_queue *rq, u64 periods)
{
	rt_run_queue *rt = &rq->rt;
	bool idle = true, enqueue = false;

	if (rt->rt_time) {
		u64 runtime = rt->rt_runtime;
		rt->rt_time = rt_period_refill(rt->rt_time, periods, runtime);
		if (rt->throttled && rt->rt_time < runtime) {
			rt->throttled = 0;
			enqueue = true;
			// The idle task's switch must see the clock move.
			if (rt->queued_count && rq->current_task == rq->idle_task)
				rq_clock_cancel_skip(rq);
		}
		if (rt->rt_time || rt->queued_count)
			idle = false;
	} else if (rt->queued_count) {
		idle = false;
		if (!rt->throttled)
			enqueue = true;
	}
	bool throttled = rt->throttled;
	if (enqueue && rt->queued_count) {
		rt_enqueue_top(rq);
		sched_mark_resched(rq);
	}
	if (!throttled && (!rt_bandwidth_enabled() || rt->rt_runtime == RUNTIME_INF))
		return true;
	return idle;
}

}  // namespace

bool rt_bandwidth_account(rt_run_queue *rt)
{
	return hrtimer_active(&rt_bandwidth.period_timer) || rt->rt_time < rt_bandwidth.runtime;
}

int rt_period_timer_fn(hrtimer *timer)
{
	cpu_run_queue *rq = this_rq();
	bool idle = false;

	for (;;) {
		u64 periods = hrtimer_forward(timer, hrtimer_cb_get_time(timer), rt_bandwidth.period);
		if (!periods)
			break;
		idle = rt_period_elapsed(rq, periods);
	}
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

void init_rt_bandwidth(rt_bandwidth_limit *limit, u64 period, u64 runtime)
{
	limit->period = static_cast<ktime>(period);
	limit->runtime = runtime;
	hrtimer_init(&limit->period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	limit->period_timer.function = rt_period_timer_fn;
}

u64 global_rt_period_ns() { return static_cast<u64>(static_cast<u32>(sysctl_sched_rt_period)) * 1000; }

u64 global_rt_runtime_ns()
{
	return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : static_cast<u64>(sysctl_sched_rt_runtime) * 1000;
}

void sched_bandwidth_boot_init()
{
	init_rt_bandwidth(&rt_bandwidth, global_rt_period_ns(), global_rt_runtime_ns());
	init_dl_bandwidth(&dl_bandwidth, global_rt_period_ns(), global_rt_runtime_ns());
}

void init_rt_run_queue(rt_run_queue *rt)
{
	for (int i = 0; i < MAX_RT_PRIO; i++)
		INIT_LIST_HEAD(&rt->active.queue[i]);
	for (u32 &word : rt->active.bitmap)
		word = 0;
	// The end marker of the bitmap search.
	rt_set_bit(rt, MAX_RT_PRIO);
	rt->queued_count = 0;
	rt->queued = 0;
	rt->throttled = 0;
	rt->rt_time = 0;
	rt->rt_runtime = global_rt_runtime_ns();
}

const sched_class_ops rt_sched_class = {
	.next_lower_class = &fair_sched_class,
	.add_runnable = rt_enqueue_task,
	.remove_runnable = rt_dequeue_task,
	.yield_current = rt_yield_task,
	.yield_to_target = nullptr,
	.check_preempt = rt_check_preempt_curr,
	.pick_next = rt_pick_next_task,
	.put_previous = rt_put_prev_task,
	.set_current = rt_set_curr_task,
	.tick = rt_task_tick,
	.on_fork = nullptr,
	.on_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = rt_switched_to,
	.priority_changed = rt_prio_changed,
	.round_robin_interval = rt_rr_interval,
	.update_current_runtime = rt_update_curr_slot,
};

}  // namespace quarn
