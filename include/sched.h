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
void schedule();
int wake_up_process(task_struct *task);

}  // namespace quarn
