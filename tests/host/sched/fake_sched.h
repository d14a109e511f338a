// Host stand-ins for the scheduler core around the code under test: tasks
// with stack blocks, a current task, a tick counter and a clock the test
// moves by hand.
#pragma once

#include "../../../kernel/sched/run_queue.h"

namespace fakes {

// A task of the given nice level and policy, not queued, its fair entity
// reset as for a new task.
quarn::task_struct *new_task(int nice = 0, int policy = quarn::SCHED_NORMAL);
void set_current(quarn::task_struct *task);
// A fresh run queue (fair queue initialised, nothing current).
void reset_run_queue();
// Tasks woken through sched_try_to_wake_up, in order.
extern std::vector<quarn::task_struct *> woken;

}  // namespace fakes
