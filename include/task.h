// The task record. It holds only what the kernel entry needs so far; the
// process layer grows it.
#pragma once

#include "thread_info.h"

namespace quarn {

struct task_struct {
	thread_stack_block *stack;
	long state;	// TASK_RUNNING (0) while it may be on the processor
	int pid;	// process id (oops reports)
	char comm[16];	// command name, NUL-terminated (oops reports)
};


// Writes the stack-end marker into the word above the task's
// thread_stack_info.
void task_stack_set_end_marker(task_struct *task);
// Boot steps: the "task_struct" cache and process limits, then the other
// process caches.
void fork_init_task_cache();
void fork_create_process_caches();
// Creates a kernel thread running fn(arg); its process id or a negative
// error.
long spawn_kernel_thread_task(int (*fn)(void *), void *arg, unsigned long flags);

}  // namespace quarn

// The first task, whose stack the kernel entry runs on.
extern "C" quarn::task_struct init_task;
