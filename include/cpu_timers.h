// CPU-time timers as the tick sees them. The CPU-time clock code provides
// the body.
#pragma once

namespace quarn {

struct task_struct;

// Checks the CPU-time timers of the task the tick interrupted
// (interrupts off).
void cpu_timers_tick(task_struct *task);

}  // namespace quarn
