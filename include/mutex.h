// Mutexes: one owner at a time, waiters sleep oldest first. A mutex is
// locked when its count is not 1. The uncontended lock and unlock are one
// atomic decrement or increment; only contention reaches the slow paths.
//
// Interrupt handlers never take a mutex, and the kernel is not preempted:
// the waiter list is touched only by the running task and needs no lock.
// Callers must not unlock a mutex they do not hold; nothing checks.
#pragma once

#include "atomic.h"
#include "list.h"

namespace quarn {

struct mutex {
	int count;  // 1 unlocked, 0 locked, negative: locked with waiters
	list_link wait_list;
};

#define __MUTEX_INITIALIZER(name) { 1, LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_MUTEX(name) ::quarn::mutex name = __MUTEX_INITIALIZER(name)

void __mutex_init(mutex *lock, const char *name, void *key);
inline void mutex_init(mutex *lock) { __mutex_init(lock, nullptr, nullptr); }
void mutex_lock(mutex *lock);
void mutex_unlock(mutex *lock);
// What the lock and unlock call when the count says there is a holder or
// a waiter.
void mutex_lock_slowpath(mutex *lock);
void mutex_unlock_slowpath(mutex *lock);
// mutex_lock and mutex_unlock themselves, inline for the hottest paths
// (a pipe's read and write); elsewhere the call keeps the code small. The
// barriers keep the compiler from moving the holder's accesses out across
// them (a signal fence would emit a sync). The old count is tested (it
// is 1 at most): the new one would need a compare of its own.
//
// The count's load and store need no atomic step between them: on one
// processor, with no kernel preemption and no mutex in interrupt handlers,
// nothing else can run there (an interrupt's trylock and unlock would
// leave the count as it found it).
inline void mutex_lock_inline(mutex *lock)
{
	int old = __atomic_load_n(&lock->count, __ATOMIC_RELAXED);
	__atomic_store_n(&lock->count, old - 1, __ATOMIC_RELAXED);
	if (old <= 0)
		mutex_lock_slowpath(lock);
	barrier();
}
inline void mutex_unlock_inline(mutex *lock)
{
	barrier();
	int old = __atomic_load_n(&lock->count, __ATOMIC_RELAXED);
	__atomic_store_n(&lock->count, old + 1, __ATOMIC_RELAXED);
	if (old < 0)
		mutex_unlock_slowpath(lock);
}
// 0 when owned, -EINTR when a signal arrived while waiting.
int mutex_lock_interruptible(mutex *lock);
// 0 when owned, -EINTR when SIGKILL arrived while waiting.
int mutex_lock_killable(mutex *lock);
// 1 when taken, 0 when not; never sleeps.
int mutex_trylock(mutex *lock);
inline bool mutex_is_locked(const mutex *lock) { return __atomic_load_n(&lock->count, __ATOMIC_RELAXED) != 1; }
// Decrements the counter; 1 with the mutex held when that reached 0, else
// 0 with the mutex not held.
int atomic_dec_and_mutex_lock(atomic_t *counter, mutex *lock);

// Wound/wait mutexes: a set of locks taken in any order by acquire
// contexts; the younger context (larger stamp) backs off when it would
// wait for an older one while holding others.
struct ww_acquire_context {
	struct task_struct *task;
	u32 stamp;		// compared with wrap-around
	unsigned int acquired;	// wound/wait mutexes held
};

struct ww_mutex {
	mutex base;
	ww_acquire_context *ctx;  // the holder's context, or none
};

// 0; -EDEADLK when the caller must back off; -EALREADY when the context
// already holds it.
int __ww_mutex_lock(ww_mutex *lock, ww_acquire_context *ctx);
// As above, or -EINTR.
int __ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_context *ctx);
void ww_mutex_unlock(ww_mutex *lock);

}  // namespace quarn
