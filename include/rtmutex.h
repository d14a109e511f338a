// Priority-inheriting sleeping locks. Waiters queue by priority; the owner
// runs at the priority of its most important waiter, and that boost is
// passed along chains of tasks blocked on each other. The futex code uses
// the proxy operations (a lock taken for another task, a waiter queued
// for a sleeping task); the scheduler asks for a task's inherited
// priority when its parameters change.
//
// One processor, no kernel preemption: the lock's wait lock and the
// task's priority-inheritance lock reduce to disabling interrupts around
// the task's tree of waiters; the owner word changes by compare-and-
// exchange.
#pragma once

#include "rbtree.h"
#include "types.h"

namespace quarn {

struct task_struct;
struct hrtimer_sleep_record;

// Owner word: the owning task with bit 0 set while waiters exist; 0 free;
// RT_MUTEX_HAS_WAITERS alone while the lock is handed to its top waiter.
constexpr uintptr_t RT_MUTEX_HAS_WAITERS = 1;

struct rt_mutex {
	rbtree_root waiters;		// of rt_mutex_waiter::tree_entry, by priority
	rbtree_node *waiters_leftmost;	// the top waiter
	uintptr_t owner;
};

// On the waiting task's stack, or in a futex queue entry for a proxy wait.
struct rt_mutex_waiter {
	rbtree_node tree_entry;		// in the lock's tree
	rbtree_node pi_tree_entry;	// in the owner's tree of top waiters
	task_struct *task;
	rt_mutex *lock;
	int prio;			// the task's priority when queued or last requeued
};

// The longest chain one walk follows ("max_lock_depth").
extern int max_lock_depth;

void __rt_mutex_init(rt_mutex *lock, const char *name);
inline void rt_mutex_init(rt_mutex *lock) { __rt_mutex_init(lock, nullptr); }
void rt_mutex_destroy(rt_mutex *lock);
inline bool rt_mutex_is_locked(const rt_mutex *lock) { return lock->owner != 0; }
task_struct *rt_mutex_owner(const rt_mutex *lock);

// Never returns without the lock.
void rt_mutex_lock(rt_mutex *lock);
// 0, or -EINTR when a signal came first (or -EDEADLK).
int rt_mutex_lock_interruptible(rt_mutex *lock);
// As interruptible, -ETIMEDOUT when the sleeper's timer (if any) expired.
int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleep_record *timeout);
// 1 if taken without sleeping.
int rt_mutex_trylock(rt_mutex *lock);
void rt_mutex_unlock(rt_mutex *lock);

// For the futex code.
void rt_mutex_init_waiter(rt_mutex_waiter *waiter);
void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *owner);
void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *owner);
// 1 taken for the task at once, 0 its waiter queued, or -EDEADLK.
int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task);
// The current task, queued as waiter, sleeps until it owns the lock.
int rt_mutex_finish_proxy_lock(rt_mutex *lock, hrtimer_sleep_record *timeout, rt_mutex_waiter *waiter);
// Interruptible, with full deadlock detection and no fast path.
int rt_mutex_timed_futex_lock(rt_mutex *lock, hrtimer_sleep_record *timeout);
task_struct *rt_mutex_next_owner(rt_mutex *lock);

// For the scheduler.
int rt_mutex_get_effective_prio(task_struct *task, int prio);
task_struct *rt_mutex_get_top_task(task_struct *task);
void rt_mutex_adjust_pi(task_struct *task);

}  // namespace quarn
