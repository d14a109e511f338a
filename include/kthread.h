// Kernel threads: created through the kernel-thread creator "kthreadd",
// stopped and parked on request (the thread polls kthread_should_stop and
// kthread_should_park at points of its own choosing), and kthread workers
// that run queued items in order.
#pragma once

#include "list.h"
#include "spinlock.h"
#include "types.h"

namespace quarn {

struct task_struct;

// The new thread, created asleep (wake_up_process starts it), or an error
// pointer: -ENOMEM, -EINTR when the caller was killed while waiting, or
// the creation error.
task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
				    const char *namefmt, ...) __attribute__((format(printf, 4, 5)));
#define kthread_create(threadfn, data, ...) ::quarn::kthread_create_on_node((threadfn), (data), -1, __VA_ARGS__)
// A per-CPU thread, parked; namefmt takes the CPU number.
task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
				   const char *namefmt);
// Affinity may no longer be changed from user space (one CPU: no binding).
void kthread_bind(task_struct *task, unsigned int cpu);

bool kthread_should_stop();
bool kthread_should_park();
// There is no freezer: *was_frozen is always set to false.
bool kthread_freezable_should_stop(bool *was_frozen);
// Asks the thread to stop, wakes it and waits for its exit code; -EINTR
// when it never ran its function.
int kthread_stop(task_struct *task);
// 0, or -ENOSYS for a task that is not a kernel thread.
int kthread_park(task_struct *task);
void kthread_unpark(task_struct *task);
void kthread_parkme();

// The data pointer the thread was created with; the probe form reads it
// fault-safely from any task (null when that faults).
void *kthread_task_data(task_struct *task);
void *kthread_probe_data(task_struct *task);
// No node preference for fork allocations.
inline int kthread_fork_node(task_struct *) { return -1; }

// The body of "kthreadd", started once by the start routine.
int kthreadd(void *unused);

// ---- kthread workers ------------------------------------------------------------

struct kthread_work;
using kthread_work_func_t = void (*)(kthread_work *work);

struct kthread_worker {
	spinlock_t lock;
	list_link work_list;
	task_struct *task;		// the thread serving it, or none
	kthread_work *current_work;
};

struct kthread_work {
	list_link node;			// empty while not queued
	kthread_work_func_t func;
	kthread_worker *worker;		// the last one it was queued on
};

void __init_kthread_worker(kthread_worker *worker);
inline void init_kthread_worker(kthread_worker *worker) { __init_kthread_worker(worker); }
inline void init_kthread_work(kthread_work *work, kthread_work_func_t func)
{
	INIT_LIST_HEAD(&work->node);
	work->func = func;
	work->worker = nullptr;
}
// The function of the thread that serves the worker (data: the worker).
int kthread_worker_fn(void *worker);
// False when the item was queued already.
bool queue_kthread_work(kthread_worker *worker, kthread_work *work);
void flush_kthread_work(kthread_work *work);
void flush_kthread_worker(kthread_worker *worker);

}  // namespace quarn
