// Mutexes. The count is the one field changed outside the waiter-list
// discipline (by the fast paths), so it is changed only by atomic
// read-modify-write; the list is the running task's alone.
#include "atomic_rmw.h"
#include "mutex.h"

#include "errno.h"
#include "sched.h"

namespace quarn {

namespace {

// On the sleeping task's stack.
struct mutex_waiter {
	list_link list;
	task_struct *task;
};

int count_read(const mutex *lock) { return __atomic_load_n(&lock->count, __ATOMIC_RELAXED); }
int count_xchg(mutex *lock, int value) { return rmw_exchange(&lock->count, value, __ATOMIC_RELAXED); }
int count_dec(mutex *lock) { return rmw_sub_fetch(&lock->count, 1, __ATOMIC_RELAXED); }

ww_mutex *ww_of(mutex *lock) { return container_of(lock, &ww_mutex::base); }

// Whether ctx may keep waiting for the ww mutex: 0, or the error that
// makes it back off. Only asked once ctx holds another wound/wait mutex.
int ww_check_stamp(mutex *lock, ww_acquire_context *ctx)
{
	ww_acquire_context *holder = __atomic_load_n(&ww_of(lock)->ctx, __ATOMIC_RELAXED);

	if (!holder)
		return 0;
	if (holder == ctx)
		return -EALREADY;
	// The older context (smaller stamp) waits; the younger backs off.
	if (static_cast<s32>(ctx->stamp - holder->stamp) < 0)
		return 0;
	if (ctx->stamp != holder->stamp || ctx > holder)
		return -EDEADLK;
	return 0;
}

void wake_all_waiters(mutex *lock)
{
	list_link *pos;
	list_for_each(pos, &lock->wait_list)
		wake_up_process(list_entry(pos, mutex_waiter, list)->task);
}

void ww_acquired(mutex *lock, ww_acquire_context *ctx)
{
	ctx->acquired++;
	ww_of(lock)->ctx = ctx;
}

// The slow path of every flavour: queue at the tail, then each time round
// try to take the count from free to -1 (so that the next unlock also takes
// its slow path and wakes the next waiter), test for a signal, sleep.
int mutex_lock_common(mutex *lock, long state, ww_acquire_context *ctx)
{
	task_struct *task = get_current();
	mutex_waiter waiter;
	int ret = 0;

	if (count_read(lock) == 1 && count_xchg(lock, 0) == 1)
		goto acquired_unqueued;

	waiter.task = task;
	list_add_tail(&waiter.list, &lock->wait_list);
	for (;;) {
		if (count_read(lock) >= 0 && count_xchg(lock, -1) == 1)
			break;
		if (state == TASK_INTERRUPTIBLE && signal_pending(task)) {
			ret = -EINTR;
			goto fail;
		}
		if (state == TASK_KILLABLE && fatal_signal_pending(task)) {
			ret = -EINTR;
			goto fail;
		}
		if (ctx && ctx->acquired > 0) {
			ret = ww_check_stamp(lock, ctx);
			if (ret)
				goto fail;
		}
		__set_current_state(state);
		schedule_from_preempt_disabled();
	}
	__set_current_state(TASK_RUNNING);
	list_del(&waiter.list);
	if (list_empty(&lock->wait_list))
		__atomic_store_n(&lock->count, 0, __ATOMIC_RELAXED);
	if (ctx) {
		ww_acquired(lock, ctx);
		wake_all_waiters(lock);
	}
	return 0;

acquired_unqueued:
	if (ctx) {
		ww_acquired(lock, ctx);
		wake_all_waiters(lock);
	}
	return 0;

fail:
	__set_current_state(TASK_RUNNING);
	list_del(&waiter.list);
	return ret;
}

}  // namespace

void mutex_unlock_slowpath(mutex *lock)
{
	// No hand-over: the woken waiter competes again, and a task that
	// locks before it runs takes the mutex.
	__atomic_store_n(&lock->count, 1, __ATOMIC_RELAXED);
	if (!list_empty(&lock->wait_list))
		wake_up_process(list_first_entry(&lock->wait_list, mutex_waiter, list)->task);
}

void __mutex_init(mutex *lock, const char *, void *)
{
	__atomic_store_n(&lock->count, 1, __ATOMIC_RELAXED);
	INIT_LIST_HEAD(&lock->wait_list);
}

void mutex_lock_slowpath(mutex *lock) { mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr); }

void mutex_lock(mutex *lock) { mutex_lock_inline(lock); }

int mutex_lock_interruptible(mutex *lock)
{
	if (count_dec(lock) >= 0)
		return 0;
	return mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

int mutex_lock_killable(mutex *lock)
{
	if (count_dec(lock) >= 0)
		return 0;
	return mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

int mutex_trylock(mutex *lock)
{
	int old = 1;
	return rmw_compare_exchange(&lock->count, &old, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

void mutex_unlock(mutex *lock) { mutex_unlock_inline(lock); }

int atomic_dec_and_mutex_lock(atomic_t *counter, mutex *lock)
{
	// Not the last reference: drop it without the mutex.
	for (;;) {
		int value = atomic_read(counter);
		if (value == 1)
			break;
		if (atomic_cmpxchg(counter, value, value - 1) == value)
			return 0;
	}
	mutex_lock(lock);
	if (atomic_dec_return(counter) != 0) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

namespace {

int ww_mutex_lock_flavour(ww_mutex *lock, ww_acquire_context *ctx, long state)
{
	if (count_dec(&lock->base) >= 0) {
		ww_acquired(&lock->base, ctx);
		// Someone queued meanwhile: every waiter re-checks the new holder.
		if (count_read(&lock->base) != 0)
			wake_all_waiters(&lock->base);
		return 0;
	}
	return mutex_lock_common(&lock->base, state, ctx);
}

}  // namespace

int __ww_mutex_lock(ww_mutex *lock, ww_acquire_context *ctx)
{
	return ww_mutex_lock_flavour(lock, ctx, TASK_UNINTERRUPTIBLE);
}

int __ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_context *ctx)
{
	return ww_mutex_lock_flavour(lock, ctx, TASK_INTERRUPTIBLE);
}

void ww_mutex_unlock(ww_mutex *lock)
{
	if (ww_acquire_context *ctx = lock->ctx) {
		if (ctx->acquired > 0)
			ctx->acquired--;
		lock->ctx = nullptr;
	}
	mutex_unlock(&lock->base);
}

}  // namespace quarn
