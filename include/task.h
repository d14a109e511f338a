// The task record. It holds only what the kernel entry needs so far; the
// process layer grows it.
#pragma once

#include "thread_info.h"

namespace quarn {

struct task_struct {
	thread_stack_block *stack;
	long state;	// TASK_RUNNING (0) while it may be on the processor
};

}  // namespace quarn

// The first task, whose stack the kernel entry runs on.
extern "C" quarn::task_struct init_task;
