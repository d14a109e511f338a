// Workqueues: work items run later in process context by worker threads.
// A caller queues a work_struct on a workqueue and never names a thread;
// the workqueue's pools keep as many workers runnable as keep the CPU busy
// and create one when all of them block.
//
// The hot path (queueing to the first idle worker) allocates nothing and
// takes no sleeping lock: items may be queued from interrupt handlers and
// timers.
#pragma once

#include <stdarg.h>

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

// Bits of work_struct::data.
constexpr u32 WORK_STRUCT_PENDING = 0x1;
constexpr u32 WORK_STRUCT_DELAYED = 0x2;  // parked on the pool workqueue's delayed list
constexpr u32 WORK_STRUCT_PWQ = 0x4;	  // the word holds a pool workqueue address
constexpr u32 WORK_STRUCT_LINKED = 0x8;	  // the next item must run as part of this one
constexpr unsigned int WORK_STRUCT_COLOR_SHIFT = 4;
constexpr u32 WORK_STRUCT_FLAG_MASK = 0xff;
constexpr u32 WORK_OFFQ_CANCELING = 0x10;
constexpr unsigned int WORK_OFFQ_POOL_SHIFT = 5;
constexpr u32 WORK_OFFQ_POOL_NONE = 0x7ffffff;
constexpr u32 WORK_DATA_INIT = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;
constexpr int WORK_NR_COLORS = 15;
constexpr int WORK_NO_COLOR = 15;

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

inline delayed_work *to_delayed_work(work_struct *work) { return container_of(work, &delayed_work::work); }
inline bool work_pending(const work_struct *work) { return __atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_PENDING; }
inline bool delayed_work_pending(const delayed_work *dwork) { return work_pending(&dwork->work); }

// Workqueue flags (__alloc_workqueue_key).
constexpr unsigned int WORKQ_UNBOUND = 0x2;
constexpr unsigned int WORKQ_FREEZABLE = 0x4;	   // accepted; there is no freezer
constexpr unsigned int WORKQ_MEM_RECLAIM = 0x8;	   // the queue gets a rescuer thread
constexpr unsigned int WORKQ_HIGH_PRIORITY = 0x10;
constexpr unsigned int WORKQ_CPU_INTENSIVE = 0x20;
constexpr unsigned int WORKQ_IN_SYSFS = 0x40;
constexpr unsigned int WORKQ_POWER_EFFICIENT = 0x80;
constexpr unsigned int WORKQ_DRAINING = 0x10000;
constexpr unsigned int WORKQ_ORDERED = 0x20000;

constexpr int WORKQ_MAX_ACTIVE = 512;
constexpr int WORKQ_DFL_ACTIVE = 256;

// No CPU asked for: the one CPU (the number of CPUs).
constexpr int WORK_CPU_UNBOUND = 1;

// The system workqueues.
extern workqueue *system_wq;
extern workqueue *system_highpri_wq;
extern workqueue *system_long_wq;
extern workqueue *system_unbound_wq;
extern workqueue *system_freezable_wq;
extern workqueue *system_power_efficient_wq;
extern workqueue *system_freezable_power_efficient_wq;

// Null on failure. lock_key and lock_name are kept for the interface.
workqueue *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active, void *lock_key,
				 const char *lock_name, ...) __attribute__((format(printf, 1, 6)));
#define alloc_workqueue(fmt, flags, max_active, ...) \
	::quarn::__alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
// One item at a time, in queueing order.
#define alloc_ordered_workqueue(fmt, flags, ...)                                                   \
	::quarn::__alloc_workqueue_key((fmt), ::quarn::WORKQ_UNBOUND | ::quarn::WORKQ_ORDERED | (flags), 1, \
				       nullptr, nullptr, ##__VA_ARGS__)
// Drains the queue and frees it; a queue still busy afterwards stays.
void destroy_workqueue(workqueue *wq);
// Clamped to 1..512; ignored for ordered queues.
void workqueue_set_max_active(workqueue *wq, int max_active);

// False when the item was pending already.
bool queue_work_on(int cpu, workqueue *wq, work_struct *work);
inline bool queue_work(workqueue *wq, work_struct *work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }
inline bool schedule_work(work_struct *work) { return queue_work(system_wq, work); }
// Queues the item after delay ticks; false if it was pending already.
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
inline bool queue_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool schedule_delayed_work(delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}
// Pending or not, the item is queued with the new delay: true if it was
// pending (or is being cancelled, then nothing is done).
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
inline bool mod_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

// Waits until the last queued instance has finished; false when the item
// was neither queued nor running.
bool flush_work(work_struct *work);
bool flush_delayed_work(delayed_work *dwork);
// Takes the item off its queue (and timer) and waits for a running
// instance; true if it was pending.
bool cancel_work_sync(work_struct *work);
bool cancel_delayed_work_sync(delayed_work *dwork);
// Does not wait; true if it was pending.
bool cancel_delayed_work(delayed_work *dwork);
// Waits for every item queued before the call.
void flush_workqueue(workqueue *wq);
inline void flush_scheduled_work() { flush_workqueue(system_wq); }
// Flushes until the queue is empty; meanwhile only its own items may queue.
void drain_workqueue(workqueue *wq);
bool workqueue_congested(int cpu, workqueue *wq);
// WORK_BUSY_PENDING and WORK_BUSY_RUNNING.
constexpr unsigned int WORK_BUSY_PENDING = 1;
constexpr unsigned int WORK_BUSY_RUNNING = 2;
unsigned int work_busy(work_struct *work);

struct execute_work {
	work_struct work;
};
// In interrupt context queues fn on system_wq and returns 1; otherwise
// calls it at once and returns 0.
int execute_in_process_context(work_func_t fn, execute_work *ew);

// The scheduler's hooks for tasks with PF_WQ_WORKER: a worker is activated
// again; a worker blocks (the worker to wake in its place, or null).
void workqueue_worker_waking_up(task_struct *task, int cpu);
task_struct *workqueue_worker_sleeping(task_struct *task, int cpu);

bool workqueue_current_is_rescuer();
// Shown by stack dumps of the current worker for as long as its item runs.
void workqueue_set_worker_description(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "Workqueue: <queue> <function> (<description>)" for a worker task.
void workqueue_print_worker_info(const char *log_level, task_struct *task);

}  // namespace quarn
