// Host stand-ins for the scheduler core (see fake_sched.h).
#include <cstring>
#include "kthread.h"
#include "timer.h"
#include <vector>

#include "fake_sched.h"

namespace quarn {

cpu_run_queue run_queue;
volatile unsigned long jiffies;

namespace {
task_struct *current_task;

task_struct *fake_pick(cpu_run_queue *rq, task_struct *) { return rq->idle_task; }
void fake_put(cpu_run_queue *, task_struct *) {}
}  // namespace

// Only the link and the slots the fair class calls on a previous task.
const sched_class_ops idle_sched_class = {
	.next_lower_class = nullptr,
	.add_runnable = nullptr,
	.remove_runnable = nullptr,
	.yield_current = nullptr,
	.yield_to_target = nullptr,
	.check_preempt = nullptr,
	.pick_next = fake_pick,
	.put_previous = fake_put,
	.set_current = nullptr,
	.tick = nullptr,
	.on_fork = nullptr,
	.on_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = nullptr,
	.priority_changed = nullptr,
	.round_robin_interval = nullptr,
	.update_current_runtime = nullptr,
};

thread_stack_info *current_thread_info() { return &current_task->stack->info; }
task_struct *get_current() { return current_task; }
void set_current_state(long state) { current_task->run_state = state; }
void __set_current_state(long state) { current_task->run_state = state; }

void sched_update_rq_clock(cpu_run_queue *) {}
void sched_check_preempt_curr(cpu_run_queue *rq, task_struct *task, int wake_flags)
{
	// Compares within one class only: a waking task of another class leaves the running one
	// undisturbed.
	if (task->sched_class == rq->current_task->sched_class)
		task->sched_class->check_preempt(rq, task, wake_flags);
}
void sched_reset_entities(task_struct *task)
{
	// Clears five u64 values from slice_start on, so those fields must stay adjacent in the
	// entity.
	std::memset(&task->fair.slice_start, 0, sizeof(u64) * 5);
	task->fair.queued = 0;
	INIT_LIST_HEAD(&task->fair.group_link);
}

void schedule() {}
long schedule_timeout(long timeout) { return timeout; }
bool kthread_should_stop() { return false; }

int sched_try_to_wake_up_locked(task_struct *task, unsigned int state, int)
{
	// The state argument is a mask: a task whose run_state shares no bit with it is left alone and
	// not recorded.
	if (!(static_cast<unsigned long>(task->run_state) & state))
		return 0;
	task->run_state = TASK_RUNNING;
	fakes::woken.push_back(task);
	return 1;
}

}  // namespace quarn

namespace fakes {

std::vector<quarn::task_struct *> woken;

using namespace quarn;

task_struct *new_task(int nice, int policy)
{
	auto *task = new task_struct{};
	task->stack = new thread_stack_block{};
	task->stack->info.task = task;
	task->sched_policy = static_cast<u32>(policy);
	task->nice_prio = task->policy_prio = task->effective_prio = NICE_TO_PRIO(nice);
	task->sched_class = &fair_sched_class;
	sched_set_load_weight(task);
	sched_reset_entities(task);
	return task;
}

void set_current(task_struct *task) { current_task = task; }

void reset_run_queue()
{
	std::memset(&run_queue, 0, sizeof(run_queue));
	// Has to follow the memset, which would wipe it. The real-time and deadline queues are only
	// zeroed here and need their own init calls.
	init_fair_run_queue(&run_queue.fair);
	static task_struct idle{};
	static thread_stack_block idle_stack{};
	idle.stack = &idle_stack;
	idle_stack.info.task = &idle;
	idle.sched_class = &idle_sched_class;
	run_queue.idle_task = run_queue.current_task = &idle;
	current_task = &idle;
}

}  // namespace fakes
