// Mutexes: one owner at a time, waiters sleep oldest first. A mutex is
// locked when its count is not 1. The scheduler's locking code provides
// the bodies.
#pragma once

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
// 0 when owned, -EINTR when a signal arrived while waiting.
int mutex_lock_interruptible(mutex *lock);
int mutex_lock_killable(mutex *lock);
// 1 when taken, 0 when not; never sleeps.
int mutex_trylock(mutex *lock);
void mutex_unlock(mutex *lock);
inline bool mutex_is_locked(const mutex *lock) { return lock->count != 1; }

}  // namespace quarn
