// Task work: callbacks a task runs on its way back to user mode or at
// exit, queued on a lock-free stack.
#pragma once

#include "types.h"

namespace quarn {

struct task_struct;

struct task_work_record {
	task_work_record *next;
	void (*func)(task_work_record *work);
};

inline void init_task_work(task_work_record *work, void (*func)(task_work_record *work)) { work->func = func; }

// 0, or -ESRCH when the task has run its work at exit and takes no more.
// With notify the task runs the work on its next return to user mode.
int task_work_queue(task_struct *task, task_work_record *work, bool notify);
// Unlinks the first queued record with that function; it or null.
task_work_record *task_work_cancel_callback(task_struct *task, void (*func)(task_work_record *work));
// Runs the current task's queued work, in the order queued.
void task_work_run_pending();

}  // namespace quarn
