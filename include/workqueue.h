// Workqueues as the scheduler and RCU see them: work items and delayed
// work items run later by worker threads, and the two hooks by which a
// worker that blocks may hand the pool to another worker. The workqueue
// code provides the bodies.
#pragma once

#include "list.h"
#include "timer.h"
#include "types.h"

namespace quarn {

struct task_struct;
struct workqueue;
struct work_struct;

using work_func_t = void (*)(work_struct *work);

// A work item, embedded by its user. The data word holds the pending bit
// and, while queued, the pool workqueue; a new item holds WORK_DATA_INIT.
struct work_struct {
	u32 data;
	list_link entry;
	work_func_t func;
};

constexpr u32 WORK_DATA_INIT = 0xffffffe0;

// A work item queued after a delay by its timer.
struct delayed_work {
	work_struct work;
	wheel_timer timer;
	workqueue *wq;
	int cpu;
};

// The timer function of every delayed work item (data: the item).
void delayed_work_timer_fn(unsigned long data);

inline void INIT_WORK(work_struct *work, work_func_t func)
{
	work->data = WORK_DATA_INIT;
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

// The timer fires in interrupt context with interrupts disabled.
inline void INIT_DELAYED_WORK(delayed_work *dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	init_timer_key(&dwork->timer, TIMER_IRQSAFE, nullptr, nullptr);
	dwork->timer.function = delayed_work_timer_fn;
	dwork->timer.data = reinterpret_cast<unsigned long>(dwork);
}

// "events_power_efficient".
extern workqueue *system_power_efficient_wq;
// "events" and "events_unbound" (the terminal layer's deferred work).
extern workqueue *system_wq;
extern workqueue *system_unbound_wq;

// Queues the item; false if it was pending already.
bool queue_work_on(int cpu, workqueue *wq, work_struct *work);
// Whether it was pending; waits for a running instance.
bool cancel_work_sync(work_struct *work);
// Waits until a queued or running instance has finished; true if it had to wait.
bool flush_work(work_struct *work);

// No CPU asked for: the one CPU (the number of CPUs).
constexpr int WORK_CPU_UNBOUND = 1;

// The system workqueue ("events").
extern workqueue *system_wq;
// Queues the item; false if it was pending already.
bool queue_work_on(int cpu, workqueue *wq, work_struct *work);
// Waits until the item is idle; at once for one never queued.
bool flush_work(work_struct *work);

// Queues the item after delay ticks; false if it was pending already.
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
inline bool queue_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

// A worker (task flag 0x20) is activated again.
void workqueue_worker_waking_up(task_struct *task, int cpu);
// A worker blocks: the worker to wake in its place, or null.
task_struct *workqueue_worker_sleeping(task_struct *task, int cpu);

}  // namespace quarn
