// The semaphore that guards a terminal's line discipline: many readers
// (everything that uses the discipline) or one writer (a switch, hangup or
// final release), with time limits and a preference for writers. The low
// 16 bits of count are the active holders; every waiting task adds
// -65536, so a negative count means somebody waits.
//
// On this single processor every change of the count and the lists runs
// with interrupts disabled: the trylock and unlock paths are used from
// interrupt handlers (driver wake-ups).
#include "irqflags.h"
#include "sched.h"
#include "task.h"
#include "timer.h"
#include "tty.h"

namespace quarn {

namespace {

constexpr int LDSEM_ACTIVE_MASK = 0xffff;
constexpr int LDSEM_READ_BIAS = 1;
constexpr int LDSEM_WAIT_BIAS = -65536;
constexpr int LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + 1;

struct ldsem_waiter {
	list_link list;
	task_struct *task;  // cleared when the lock is granted (readers)
};

inline int active_part(int count) { return count & LDSEM_ACTIVE_MASK; }

// Interrupts off.
void ldsem_wake_readers(tty_ldisc_semaphore *sem)
{
	int adjust = sem->waiting_readers * (LDSEM_READ_BIAS - LDSEM_WAIT_BIAS);
	int count = sem->count + adjust;
	// A writer that came in keeps the readers waiting.
	if (count <= 0)
		return;
	sem->count = count;
	list_link *pos, *next;
	for (pos = sem->read_wait.next; pos != &sem->read_wait; pos = next) {
		next = pos->next;
		ldsem_waiter *w = list_entry(pos, ldsem_waiter, list);
		task_struct *task = w->task;
		w->task = nullptr;
		wake_up_process(task);
		put_task_struct(task);
	}
	INIT_LIST_HEAD(&sem->read_wait);
	sem->waiting_readers = 0;
}

// Interrupts off.
void ldsem_wake(tty_ldisc_semaphore *sem)
{
	if (!list_empty(&sem->write_wait)) {
		ldsem_waiter *w = list_first_entry(&sem->write_wait, ldsem_waiter, list);
		wake_up_process(w->task);
	} else if (!list_empty(&sem->read_wait)) {
		ldsem_wake_readers(sem);
	}
}

}  // namespace

void tty_ldsem_init(tty_ldisc_semaphore *sem)
{
	sem->count = 0;
	sem->waiting_readers = 0;
	INIT_LIST_HEAD(&sem->read_wait);
	INIT_LIST_HEAD(&sem->write_wait);
}

int tty_ldsem_read_lock(tty_ldisc_semaphore *sem, long timeout)
{
	unsigned long flags;
	local_irq_save(flags);
	sem->count += LDSEM_READ_BIAS;
	if (sem->count > 0) {
		local_irq_restore(flags);
		return 1;
	}
	// Turn the attempt into a wait.
	sem->count += LDSEM_WAIT_BIAS - LDSEM_READ_BIAS;
	ldsem_waiter waiter;
	task_struct *self = get_current();
	waiter.task = self;
	list_add_tail(&waiter.list, &sem->read_wait);
	sem->waiting_readers++;
	get_task_struct(self);
	if (active_part(sem->count) == 0)
		ldsem_wake(sem);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!waiter.task)
			break;
		if (!timeout)
			break;
		local_irq_restore(flags);
		timeout = schedule_timeout(timeout);
		local_irq_save(flags);
	}
	__set_current_state(TASK_RUNNING);
	if (!waiter.task) {
		local_irq_restore(flags);
		return 1;
	}
	// Timed out without the grant.
	sem->count -= LDSEM_WAIT_BIAS;
	list_del(&waiter.list);
	sem->waiting_readers--;
	local_irq_restore(flags);
	put_task_struct(self);
	return 0;
}

int tty_ldsem_read_trylock(tty_ldisc_semaphore *sem)
{
	unsigned long flags;
	local_irq_save(flags);
	int ok = sem->count >= 0;
	if (ok)
		sem->count += LDSEM_READ_BIAS;
	local_irq_restore(flags);
	return ok;
}

void tty_ldsem_read_unlock(tty_ldisc_semaphore *sem)
{
	unsigned long flags;
	local_irq_save(flags);
	sem->count -= LDSEM_READ_BIAS;
	if (sem->count < 0 && active_part(sem->count) == 0)
		ldsem_wake(sem);
	local_irq_restore(flags);
}

int tty_ldsem_write_lock(tty_ldisc_semaphore *sem, long timeout)
{
	unsigned long flags;
	local_irq_save(flags);
	sem->count += LDSEM_WRITE_BIAS;
	if (active_part(sem->count) == 1) {
		local_irq_restore(flags);
		return 1;
	}
	// Keep the waiting bias, give up the active count, and wait.
	sem->count -= LDSEM_READ_BIAS;
	int locked = 0;
	if (timeout) {
		ldsem_waiter waiter;
		waiter.task = get_current();
		list_add_tail(&waiter.list, &sem->write_wait);
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (active_part(sem->count) == 0) {
				sem->count += LDSEM_READ_BIAS;
				if (active_part(sem->count) == 1) {
					locked = 1;
					break;
				}
				sem->count -= LDSEM_READ_BIAS;
			}
			if (!timeout)
				break;
			local_irq_restore(flags);
			timeout = schedule_timeout(timeout);
			local_irq_save(flags);
		}
		__set_current_state(TASK_RUNNING);
		list_del(&waiter.list);
	}
	if (!locked) {
		sem->count -= LDSEM_WAIT_BIAS;
		// Readers queued behind this writer may go now.
		if (active_part(sem->count) == 0)
			ldsem_wake(sem);
	}
	local_irq_restore(flags);
	return locked;
}

void tty_ldsem_write_unlock(tty_ldisc_semaphore *sem)
{
	unsigned long flags;
	local_irq_save(flags);
	sem->count -= LDSEM_WRITE_BIAS;
	if (sem->count < 0)
		ldsem_wake(sem);
	local_irq_restore(flags);
}

}  // namespace quarn
