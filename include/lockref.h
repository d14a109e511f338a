// A reference count kept together with the lock that guards its object
// (the directory-entry counts). There is no lock-free path on this build:
// every operation takes the lock, and the forms that may reach zero leave
// it held for the caller's slow path.
#pragma once

#include "atomic.h"
#include "spinlock.h"

namespace quarn {

struct lockref {
	spinlock_t lock;
	int count;
};

constexpr int LOCKREF_DEAD = -128;

void lockref_get(lockref *ref);
// 1 after taking a reference on a positive count, else 0.
int lockref_get_not_zero(lockref *ref);
// 1 after taking a reference on a count that is not dead, else 0.
int lockref_get_not_dead(lockref *ref);
// 1 after taking a reference on a positive count; else 0 with the lock held.
int lockref_get_or_lock(lockref *ref);
// 1 after dropping a reference from a count above 1; else 0 with the lock
// held (the caller has the last reference).
int lockref_put_or_lock(lockref *ref);
// Always -1: the caller takes the locked path.
inline int lockref_put_return(lockref *) { return -1; }
// The caller holds the lock.
inline void lockref_mark_dead(lockref *ref) { ref->count = LOCKREF_DEAD; }
inline bool __lockref_is_dead(const lockref *ref) { return ref->count < 0; }

// Decrements the counter; 1 with the lock held when it reached 0, else 0.
int _atomic_dec_and_lock(atomic_t *counter, spinlock_t *lock);
#define atomic_dec_and_lock(counter, lock) ::quarn::_atomic_dec_and_lock((counter), (lock))

}  // namespace quarn
