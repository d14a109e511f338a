// Workqueues as the scheduler sees them: a worker that blocks may hand the
// pool to another worker. The workqueue code provides the bodies.
#pragma once

namespace quarn {

struct task_struct;

// A worker (task flag 0x20) is activated again.
void workqueue_worker_waking_up(task_struct *task, int cpu);
// A worker blocks: the worker to wake in its place, or null.
task_struct *workqueue_worker_sleeping(task_struct *task, int cpu);

}  // namespace quarn
