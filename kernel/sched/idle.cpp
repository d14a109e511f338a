// The idle class and the idle loop. The idle class is last in the chain
// and always has a task: the boot task, which became the idle task at the
// end of start-up. It is never queued anywhere; any task that becomes
// runnable preempts it.
#include "run_queue.h"

#include "diagnostics.h"
#include "idle.h"
#include "irqflags.h"
#include "printk.h"
#include "rcupdate.h"

namespace quarn {

void mips_cpu_idle();

namespace {

// Reached only in states that cannot occur.
[[noreturn]] void idle_halt()
{
	for (;;)
		barrier();
}

void idle_dequeue_task(cpu_run_queue *, task_struct *, int)
{
	local_irq_enable();
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	local_irq_disable();
}

void idle_check_preempt_curr(cpu_run_queue *rq, task_struct *, int) { sched_mark_resched(rq); }

task_struct *idle_pick_next_task(cpu_run_queue *rq, task_struct *prev)
{
	prev->sched_class->put_previous(rq, prev);
	return rq->idle_task;
}

void idle_nothing(cpu_run_queue *) {}
void idle_put_prev_task(cpu_run_queue *, task_struct *) {}
void idle_task_tick(cpu_run_queue *, task_struct *, int) {}
void idle_switched_to(cpu_run_queue *, task_struct *) { idle_halt(); }
void idle_prio_changed(cpu_run_queue *, task_struct *, int) { idle_halt(); }
unsigned int idle_rr_interval(cpu_run_queue *, task_struct *) { return 0; }
void idle_add_runnable(cpu_run_queue *, task_struct *, int) {}

}  // namespace

const sched_class_ops idle_sched_class = {
	.next_lower_class = nullptr,
	// The idle task is never enqueued.
	.add_runnable = idle_add_runnable,
	.remove_runnable = idle_dequeue_task,
	.yield_current = idle_nothing,
	.yield_to_target = nullptr,
	.check_preempt = idle_check_preempt_curr,
	.pick_next = idle_pick_next_task,
	.put_previous = idle_put_prev_task,
	.set_current = idle_nothing,
	.tick = idle_task_tick,
	.on_fork = nullptr,
	.on_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = idle_switched_to,
	.priority_changed = idle_prio_changed,
	.round_robin_interval = idle_rr_interval,
	.update_current_runtime = idle_nothing,
};

// Architecture hooks around the loop: nothing to do on this board.
void idle_arch_prepare_hook() {}
void idle_arch_enter_hook() {}
void idle_arch_exit_hook() {}

// The idle task's body. The need-reschedule flag is tested with
// interrupts disabled before the wait; the architecture's wait closes
// the window between enabling them and sleeping.
//
// One test serves both of the ones before the wait: with interrupts off
// nothing sets the flag between them, and RCU's idle entry and exit do
// nothing on this build, so a set flag skips nothing but empty calls. The
// loop is entered at its body: the switch step comes back when it found
// the flag clear, and a flag set since is seen by the test inside.
void cpu_idle_loop()
{
	idle_arch_prepare_hook();
	for (;;) {
		do {
			smp_mb();
			local_irq_disable();
			idle_arch_enter_hook();
			rcu_idle_enter();
			if (need_resched())
				local_irq_enable();
			else
				mips_cpu_idle();
			if (irqs_disabled())
				local_irq_enable();
			rcu_idle_exit();
			idle_arch_exit_hook();
		} while (!need_resched());
		schedule_from_preempt_disabled();
	}
}

}  // namespace quarn
