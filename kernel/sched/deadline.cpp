// The deadline class's place in the class chain and its queue. No task
// enters this class until the deadline policy can be set; until then its
// pick finds nothing and its other slots are unreachable.
#include "run_queue.h"

namespace quarn {

namespace {

[[noreturn]] void dl_unreachable()
{
	for (;;)
		barrier();
}

void dl_enqueue_task(cpu_run_queue *, task_struct *, int) { dl_unreachable(); }
void dl_dequeue_task(cpu_run_queue *, task_struct *, int) { dl_unreachable(); }
void dl_yield_task(cpu_run_queue *) { dl_unreachable(); }
void dl_check_preempt_curr(cpu_run_queue *, task_struct *, int) { dl_unreachable(); }
task_struct *dl_pick_next_task(cpu_run_queue *, task_struct *) { return nullptr; }
void dl_put_prev_task(cpu_run_queue *, task_struct *) { dl_unreachable(); }
void dl_set_curr_task(cpu_run_queue *) { dl_unreachable(); }
void dl_task_tick(cpu_run_queue *, task_struct *, int) { dl_unreachable(); }
void dl_task_fork(task_struct *) {}
void dl_task_dead(task_struct *) {}
void dl_switched_from(cpu_run_queue *, task_struct *) { dl_unreachable(); }
void dl_switched_to(cpu_run_queue *, task_struct *) { dl_unreachable(); }
void dl_prio_changed(cpu_run_queue *, task_struct *, int) { dl_unreachable(); }
void dl_update_curr(cpu_run_queue *) {}

}  // namespace

void init_deadline_run_queue(deadline_run_queue *dl)
{
	dl->tasks = RB_ROOT;
	dl->leftmost = nullptr;
	dl->queued_count = 0;
	dl->admitted_bw.limit = ~0ULL;
	dl->admitted_bw.total = 0;
}

const sched_class_ops dl_sched_class = {
	.next_lower_class = &rt_sched_class,
	.add_runnable = dl_enqueue_task,
	.remove_runnable = dl_dequeue_task,
	.yield_current = dl_yield_task,
	.yield_to_target = nullptr,
	.check_preempt = dl_check_preempt_curr,
	.pick_next = dl_pick_next_task,
	.put_previous = dl_put_prev_task,
	.set_current = dl_set_curr_task,
	.tick = dl_task_tick,
	.on_fork = dl_task_fork,
	.on_dead = dl_task_dead,
	.switched_from = dl_switched_from,
	.switched_to = dl_switched_to,
	.priority_changed = dl_prio_changed,
	.round_robin_interval = nullptr,
	.update_current_runtime = dl_update_curr,
};

}  // namespace quarn
