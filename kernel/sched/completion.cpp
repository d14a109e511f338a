// Completions. The count and the queue change only with interrupts
// disabled; a woken waiter re-checks the count itself, so a signal that
// try_wait_for_completion consumed first sends it back to sleep.
#include "completion.h"

#include "irqflags.h"

namespace quarn {

namespace {

// Each signal adds to a count and wakes queued waiters; each successful wait takes one from it.
// The wait functions differ only in task state, time limit and sleep function, and all run one
// loop that queues the task, sleeps and tests the count again. complete and complete_all feed that
// loop and also work from code that already has interrupts off, while try_wait_for_completion
// takes a count without sleeping.
long sleep_plain(long timeout) { return __wait_sleep(timeout); }
long sleep_io(long timeout) { return io_schedule_timeout(timeout); }

// Interrupts are disabled throughout, except while asleep. A signal that
// arrives exactly as the time runs out still counts as success (1).
long completion_wait_common(completion *x, long (*sleep)(long), long timeout, long state)
{
	task_struct *task = get_current();

	// Not a save and restore: every return enables interrupts, so callers must arrive with them
	// enabled.
	local_irq_disable();
	if (!x->done) {
		DECLARE_WAITQUEUE(wait, task);
		wait.flags |= WQ_FLAG_EXCLUSIVE;
		__add_wait_queue_tail(&x->wait, &wait);
		do {
			if (signal_pending_state(state, task)) {
				timeout = -ERESTARTSYS;
				break;
			}
			// Set before interrupts come back on, so a complete() arriving before the sleep finds
			// a task it can wake and the wake-up is not lost.
			__set_current_state(state);
			local_irq_enable();
			timeout = sleep(timeout);
			local_irq_disable();
		} while (!x->done && timeout);
		__remove_wait_queue(&x->wait, &wait);
		if (!x->done) {
			// Here timeout is 0 or -ERESTARTSYS, and no count was taken.
			local_irq_enable();
			return timeout;
		}
	}
	x->done--;
	local_irq_enable();
	// With 5 ticks left this returns 5; with 0 left it returns 1, keeping 0 for a timeout.
	return timeout ? timeout : 1;
}

long wait_plain(completion *x, long timeout, long state)
{
	return completion_wait_common(x, sleep_plain, timeout, state);
}

}  // namespace

void wait_for_completion(completion *x) { wait_plain(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
	return static_cast<unsigned long>(wait_plain(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}

void wait_for_completion_io(completion *x)
{
	completion_wait_common(x, sleep_io, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout)
{
	return static_cast<unsigned long>(
		completion_wait_common(x, sleep_io, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}

int wait_for_completion_interruptible(completion *x)
{
	long t = wait_plain(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	// Success is a positive remaining time, folded to 0 here.
	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout)
{
	return wait_plain(x, static_cast<long>(timeout), TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(completion *x)
{
	long t = wait_plain(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long wait_for_completion_killable_timeout(completion *x, unsigned long timeout)
{
	return wait_plain(x, static_cast<long>(timeout), TASK_KILLABLE);
}

void complete(completion *x)
{
	unsigned long flags;

	local_irq_save(flags);
	// Without a waiter the count stays, so two calls let two later waits pass at once.
	x->done++;
	__wake_up_locked(&x->wait, TASK_NORMAL, 1);
	local_irq_restore(flags);
}

void complete_all(completion *x)
{
	unsigned long flags;

	local_irq_save(flags);
	x->done += COMPLETION_ALL;
	// The 0 lifts the limit on exclusive waiters, so all wake.
	__wake_up_locked(&x->wait, TASK_NORMAL, 0);
	local_irq_restore(flags);
}

bool try_wait_for_completion(completion *x)
{
	unsigned long flags;
	bool taken = false;

	if (!__atomic_load_n(&x->done, __ATOMIC_RELAXED))
		return false;
	local_irq_save(flags);
	// Tested again because an interrupt may have taken the last count since the unlocked read.
	if (x->done) {
		x->done--;
		taken = true;
	}
	local_irq_restore(flags);
	return taken;
}

// Takes nothing, so the answer may be stale on return.
bool completion_done(completion *x) { return __atomic_load_n(&x->done, __ATOMIC_RELAXED) != 0; }

}  // namespace quarn
