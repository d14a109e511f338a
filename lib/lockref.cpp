// Lock-guarded reference counts and the decrement that takes a lock at
// zero.
#include "lockref.h"

namespace quarn {

void lockref_get(lockref *ref)
{
	spin_lock(&ref->lock);
	ref->count++;
	spin_unlock(&ref->lock);
}

int lockref_get_not_zero(lockref *ref)
{
	spin_lock(&ref->lock);
	int taken = ref->count > 0;
	if (taken)
		ref->count++;
	spin_unlock(&ref->lock);
	return taken;
}

int lockref_get_not_dead(lockref *ref)
{
	spin_lock(&ref->lock);
	int taken = ref->count >= 0;
	if (taken)
		ref->count++;
	spin_unlock(&ref->lock);
	return taken;
}

int lockref_get_or_lock(lockref *ref)
{
	spin_lock(&ref->lock);
	if (ref->count <= 0)
		return 0;
	ref->count++;
	spin_unlock(&ref->lock);
	return 1;
}

int lockref_put_or_lock(lockref *ref)
{
	spin_lock(&ref->lock);
	if (ref->count <= 1)
		return 0;
	ref->count--;
	spin_unlock(&ref->lock);
	return 1;
}

int _atomic_dec_and_lock(atomic_t *counter, spinlock_t *lock)
{
	// Not the last reference: no lock needed.
	for (int old = atomic_read(counter); old != 1;) {
		int seen = atomic_cmpxchg(counter, old, old - 1);
		if (seen == old)
			return 0;
		old = seen;
	}
	spin_lock(lock);
	if (atomic_dec_and_test(counter))
		return 1;
	spin_unlock(lock);
	return 0;
}

}  // namespace quarn
