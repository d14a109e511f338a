// Counting semaphores. All state changes happen with interrupts disabled,
// so up is safe from interrupt handlers. up hands the semaphore straight
// to the oldest waiter: the count only rises when nobody waits.
#include "semaphore.h"

#include "errno.h"
#include "irqflags.h"
#include "wait.h"

namespace quarn {

namespace {

// On the sleeper's stack.
struct semaphore_waiter {
	list_link list;
	task_struct *task;
	bool granted;
};

// Interrupts are disabled on entry and on return, enabled while asleep.
int down_common(semaphore *sem, long state, long timeout)
{
	task_struct *task = get_current();
	semaphore_waiter waiter;

	list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = task;
	waiter.granted = false;
	for (;;) {
		if (state == TASK_INTERRUPTIBLE && signal_pending(task))
			goto interrupted;
		if (state == TASK_KILLABLE && fatal_signal_pending(task))
			goto interrupted;
		if (timeout <= 0)
			goto timed_out;
		__set_current_state(state);
		local_irq_enable();
		timeout = __wait_sleep(timeout);
		local_irq_disable();
		// The waker has already unlinked the waiter.
		if (waiter.granted)
			return 0;
	}

timed_out:
	list_del(&waiter.list);
	return -ETIME;

interrupted:
	list_del(&waiter.list);
	return -EINTR;
}

int down_flavour(semaphore *sem, long state, long timeout)
{
	unsigned long flags;
	int result = 0;

	local_irq_save(flags);
	if (sem->count > 0)
		sem->count--;
	else
		result = down_common(sem, state, timeout);
	local_irq_restore(flags);
	return result;
}

}  // namespace

void down(semaphore *sem) { down_flavour(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_interruptible(semaphore *sem) { return down_flavour(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_killable(semaphore *sem) { return down_flavour(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }

int down_timeout(semaphore *sem, long timeout) { return down_flavour(sem, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(semaphore *sem)
{
	unsigned long flags;

	local_irq_save(flags);
	int count = sem->count - 1;
	if (count >= 0)
		sem->count = count;
	local_irq_restore(flags);
	return count < 0;
}

void up(semaphore *sem)
{
	unsigned long flags;

	local_irq_save(flags);
	if (list_empty(&sem->wait_list)) {
		sem->count++;
	} else {
		auto *waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
		list_del(&waiter->list);
		waiter->granted = true;
		wake_up_process(waiter->task);
	}
	local_irq_restore(flags);
}

}  // namespace quarn
