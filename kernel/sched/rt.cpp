// The real-time class's place in the class chain and its queue. No task
// enters this class until the real-time policies can be set; until then
// its pick finds nothing and its other slots are unreachable.
#include "run_queue.h"

namespace quarn {

// The bandwidth limit of the real-time class: "sched_rt_runtime_us" of
// every "sched_rt_period_us" (950 ms of each second).
int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;

namespace {

u64 global_rt_runtime_ns;

[[noreturn]] void rt_unreachable()
{
	for (;;)
		barrier();
}

void rt_enqueue_task(cpu_run_queue *, task_struct *, int) { rt_unreachable(); }
void rt_dequeue_task(cpu_run_queue *, task_struct *, int) { rt_unreachable(); }
void rt_yield_task(cpu_run_queue *) { rt_unreachable(); }
void rt_check_preempt_curr(cpu_run_queue *, task_struct *, int) { rt_unreachable(); }
task_struct *rt_pick_next_task(cpu_run_queue *, task_struct *) { return nullptr; }
void rt_put_prev_task(cpu_run_queue *, task_struct *) { rt_unreachable(); }
void rt_set_curr_task(cpu_run_queue *) { rt_unreachable(); }
void rt_task_tick(cpu_run_queue *, task_struct *, int) { rt_unreachable(); }
void rt_switched_to(cpu_run_queue *, task_struct *) { rt_unreachable(); }
void rt_prio_changed(cpu_run_queue *, task_struct *, int) { rt_unreachable(); }
unsigned int rt_rr_interval(cpu_run_queue *, task_struct *) { return 0; }
void rt_update_curr(cpu_run_queue *) {}

}  // namespace

void sched_bandwidth_boot_init()
{
	global_rt_runtime_ns = sysctl_sched_rt_runtime < 0 ? ~0ULL
							     : static_cast<u64>(sysctl_sched_rt_runtime) * 1000;
}

void init_rt_run_queue(rt_run_queue *rt)
{
	for (int i = 0; i < MAX_RT_PRIO; i++)
		INIT_LIST_HEAD(&rt->active.queue[i]);
	for (u32 &word : rt->active.bitmap)
		word = 0;
	// The end marker of the bitmap search.
	rt->active.bitmap[MAX_RT_PRIO / 32] |= 1u << (MAX_RT_PRIO % 32);
	rt->queued_count = 0;
	rt->queued = 0;
	rt->throttled = 0;
	rt->rt_time = 0;
	rt->rt_runtime = global_rt_runtime_ns;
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
	.update_current_runtime = rt_update_curr,
};

}  // namespace quarn
