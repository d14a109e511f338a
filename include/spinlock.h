// Spin locks on a single processor without kernel preemption: taking one
// only masks interrupts (the _irq forms) or does nothing; the lock word is
// kept so that debugging can tell a held lock.
#pragma once

#include "irqflags.h"

namespace quarn {

struct spinlock_t {
	unsigned int locked = 0;
};

#define DEFINE_SPINLOCK(name) ::quarn::spinlock_t name = {}

inline void spin_lock_init(spinlock_t *lock) { lock->locked = 0; }
inline void spin_lock(spinlock_t *lock) { lock->locked = 1; }
inline void spin_unlock(spinlock_t *lock) { lock->locked = 0; }
inline bool spin_trylock(spinlock_t *lock)
{
	if (lock->locked)
		return false;
	lock->locked = 1;
	return true;
}
inline bool spin_is_locked(const spinlock_t *lock) { return lock->locked != 0; }
inline void spin_lock_irq(spinlock_t *lock) { local_irq_disable(); spin_lock(lock); }
inline void spin_unlock_irq(spinlock_t *lock) { spin_unlock(lock); local_irq_enable(); }
#define spin_lock_irqsave(lock, flags) do { local_irq_save(flags); ::quarn::spin_lock(lock); } while (0)
#define spin_unlock_irqrestore(lock, flags) do { ::quarn::spin_unlock(lock); local_irq_restore(flags); } while (0)

}  // namespace quarn
