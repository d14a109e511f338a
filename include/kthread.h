// Kernel threads as their creators see them. The kernel-thread code
// provides the bodies.
#pragma once

#include "types.h"

namespace quarn {

struct task_struct;

// The new thread, created stopped (wake_up_process starts it), or an
// error pointer.
task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
				    const char *namefmt, ...) __attribute__((format(printf, 4, 5)));
// Asks the thread to stop, wakes it and waits for its exit code.
int kthread_stop(task_struct *task);
bool kthread_should_stop();
// The body of "kthreadd", started once by the start routine.
int kthreadd(void *unused);
// The data pointer the thread was created with.
void *kthread_task_data(task_struct *task);

}  // namespace quarn
