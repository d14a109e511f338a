// Host stand-ins for the sleeping locks and RCU that the log, parameter and
// notifier code take: one thread, so a lock is its count and nothing ever
// waits; a grace period is over at once (sleepable RCU counts its readers
// only). Also the slab allocator's
// readiness (not ready unless a test's own fake says so) and the system
// state (booting).
#include "mutex.h"
#include "rcupdate.h"
#include "semaphore.h"
#include "srcu.h"

namespace quarn {

void down(semaphore *sem) { sem->count--; }
int down_trylock(semaphore *sem)
{
	if (sem->count <= 0)
		return 1;
	sem->count--;
	return 0;
}
void up(semaphore *sem) { sem->count++; }

void __mutex_init(mutex *lock, const char *, void *)
{
	lock->count = 1;
	INIT_LIST_HEAD(&lock->wait_list);
}
void mutex_lock(mutex *lock) { lock->count--; }
int mutex_lock_interruptible(mutex *lock)
{
	lock->count--;
	return 0;
}
void mutex_unlock(mutex *lock) { lock->count++; }

void down_read(rwsem *sem) { sem->activity++; }
void up_read(rwsem *sem) { sem->activity--; }
void down_write(rwsem *sem) { sem->activity = -1; }
void up_write(rwsem *sem) { sem->activity = 0; }

__attribute__((weak)) void rcu_read_lock() {}
__attribute__((weak)) void rcu_read_unlock() {}
__attribute__((weak)) void synchronize_rcu() {}
void synchronize_sched() {}

__attribute__((weak)) int init_srcu_struct(srcu_struct *sp)
{
	sp->per_cpu_ref = new srcu_counters{};
	return 0;
}
int __srcu_read_lock(srcu_struct *sp)
{
	sp->per_cpu_ref->c[0]++;
	return 0;
}
void __srcu_read_unlock(srcu_struct *sp, int index) { sp->per_cpu_ref->c[index]--; }
__attribute__((weak)) void synchronize_srcu(srcu_struct *) {}
void _cond_resched() {}

__attribute__((weak)) bool slab_allocator_ready() { return false; }
// Booting: blocking chains change without their semaphore.
__attribute__((weak)) int system_state;

}  // namespace quarn
