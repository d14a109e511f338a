// CPU-time timers as the tick sees them. The CPU-time clock code provides
// the body.
#pragma once

namespace quarn {

struct task_struct;

// Checks the CPU-time timers of the task the tick interrupted
// (interrupts off).
void cpu_timers_tick(task_struct *task);
// Arms the process CPU-time limit (RLIMIT_CPU) at that many seconds.
void cpu_time_limit_arm_timer(task_struct *task, unsigned long seconds);
// At exit: the timers of the thread, and of its process, leave their lists.
void posix_cpu_timers_detach_thread(task_struct *task);
void posix_cpu_timers_detach_process(task_struct *task);

}  // namespace quarn
