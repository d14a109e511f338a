// The stop class: first in the chain, it would run the run queue's stop
// task ahead of everything. One processor never installs one, so it
// never yields a task.
#include "run_queue.h"

namespace quarn {

namespace {

// Runs a stop task when the run queue has one queued. Queueing and removal only adjust
// rq->queued_count; the task itself comes from rq->stop_task. Run time is measured from
// fair.slice_start, stamped at pick or set_current, to put_previous. Yielding, switching into the
// class and changing priority end in an endless loop here.
[[noreturn]] void stop_halt()
{
	for (;;)
		barrier();
}

void stop_enqueue_task(cpu_run_queue *rq, task_struct *, int) { rq->queued_count++; }
void stop_dequeue_task(cpu_run_queue *rq, task_struct *, int) { rq->queued_count--; }
void stop_yield_task(cpu_run_queue *) { stop_halt(); }
void stop_check_preempt(cpu_run_queue *, task_struct *, int) {}

task_struct *stop_pick_next_task(cpu_run_queue *rq, task_struct *prev)
{
	task_struct *stop = rq->stop_task;

	if (!stop || !task_on_rq_queued(stop))
		return nullptr;
	// Done only once the stop task is certain to run: a nullptr return leaves prev untouched. prev
	// is settled by its own class, which may differ from this one.
	prev->sched_class->put_previous(rq, prev);
	stop->fair.slice_start = rq_clock_task(rq);
	return stop;
}

void stop_put_prev_task(cpu_run_queue *rq, task_struct *task)
{
	// Read as signed so that a clock that stepped back shows: 100 - 105 gives -5, charged as 0
	// instead of nearly 2^64.
	s64 delta = static_cast<s64>(rq_clock_task(rq) - task->fair.slice_start);

	if (delta < 0)
		delta = 0;
	task->fair.total_runtime += static_cast<u64>(delta);
	account_group_exec_runtime(task, static_cast<u64>(delta));
	// Restamped so that the interval just charged is not counted again.
	task->fair.slice_start = rq_clock_task(rq);
}

void stop_set_curr_task(cpu_run_queue *rq) { rq->stop_task->fair.slice_start = rq_clock_task(rq); }
void stop_task_tick(cpu_run_queue *, task_struct *, int) {}
void stop_switched_to(cpu_run_queue *, task_struct *) { stop_halt(); }
void stop_prio_changed(cpu_run_queue *, task_struct *, int) { stop_halt(); }
unsigned int stop_rr_interval(cpu_run_queue *, task_struct *) { return 0; }
void stop_update_curr(cpu_run_queue *) {}

}  // namespace

const sched_class_ops stop_sched_class = {
	.next_lower_class = &dl_sched_class,
	.add_runnable = stop_enqueue_task,
	.remove_runnable = stop_dequeue_task,
	.yield_current = stop_yield_task,
	.yield_to_target = nullptr,
	.check_preempt = stop_check_preempt,
	.pick_next = stop_pick_next_task,
	.put_previous = stop_put_prev_task,
	.set_current = stop_set_curr_task,
	.tick = stop_task_tick,
	.on_fork = nullptr,
	.on_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = stop_switched_to,
	.priority_changed = stop_prio_changed,
	.round_robin_interval = stop_rr_interval,
	.update_current_runtime = stop_update_curr,
};

}  // namespace quarn
