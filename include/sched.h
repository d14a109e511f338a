// The scheduler as the sleeping and waking code sees it.
#pragma once

namespace quarn {

struct task_struct;

constexpr long TASK_RUNNING = 0;
constexpr long TASK_INTERRUPTIBLE = 1;
constexpr long TASK_UNINTERRUPTIBLE = 2;

task_struct *get_current();
void set_current_state(long state);
void __set_current_state(long state);
int wake_up_process(task_struct *task);

// Boot steps: the scheduler's start, the scheduler clock's running mark
// and the granularity tunables recomputed before the initcalls.
void sched_boot_init();
void sched_clock_mark_running();
void sched_late_init_granularity();
// Gives a task the idle class (the boot task becomes the idle task).
void sched_set_boot_task_idle_class(task_struct *task);
// schedule() for a caller that holds the preemption disable.
void schedule_from_preempt_disabled();
// The idle task's body; never returns.
[[noreturn]] void cpu_idle_loop();

// Called by name from the entry code, hence C linkage. schedule may be
// entered with interrupts disabled (the return-to-user path).
extern "C" {
void schedule();
// First thing a new task runs after its first switch, with the task that
// ran before it.
void sched_tail_after_fork(task_struct *prev);
}

}  // namespace quarn
