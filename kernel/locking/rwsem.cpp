// Read-write semaphores in the simple form: an activity count and a queue
// of waiters, guarded by disabling interrupts. Sleeping readers are granted
// by the waker (their task field cleared before the wake-up); sleeping
// writers are only woken and take the lock themselves.
#include "semaphore.h"

#include "irqflags.h"
#include "sched.h"

namespace quarn {

namespace {

constexpr int RWSEM_WAITING_FOR_WRITE = 0;
constexpr int RWSEM_WAITING_FOR_READ = 1;

// On the sleeper's stack.
struct rwsem_waiter {
	list_link list;
	task_struct *task;  // cleared by the waker when a reader is granted
	int type;
};

rwsem_waiter *first_waiter(rwsem *sem) { return list_first_entry(&sem->wait_list, rwsem_waiter, list); }

// Whom a wake step may wake: a writer at the front too, or only readers.
enum class rwsem_wake { writers_allowed, readers_only };

// Wakes the writer at the front (if writers are allowed), or grants every
// reader at the front up to the first writer. Interrupts disabled.
void rwsem_wake_waiters(rwsem *sem, rwsem_wake whom)
{
	rwsem_waiter *waiter = first_waiter(sem);

	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		if (whom == rwsem_wake::writers_allowed)
			wake_up_process(waiter->task);
		return;
	}

	int woken = 0;
	for (;;) {
		list_link *next = waiter->list.next;
		task_struct *task = waiter->task;
		list_del(&waiter->list);
		// The reader may leave as soon as it sees its task field cleared;
		// the reference it took keeps the task record alive meanwhile.
		__atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELEASE);
		wake_up_process(task);
		put_task_struct(task);
		woken++;
		if (next == &sem->wait_list)
			break;
		waiter = list_entry(next, rwsem_waiter, list);
		if (waiter->type == RWSEM_WAITING_FOR_WRITE)
			break;
	}
	sem->activity += woken;
}

}  // namespace

void __init_rwsem(rwsem *sem, const char *, void *)
{
	sem->activity = 0;
	INIT_LIST_HEAD(&sem->wait_list);
}

void down_read(rwsem *sem)
{
	unsigned long flags;

	local_irq_save(flags);
	// A reader never jumps over a waiting writer.
	if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
		sem->activity++;
		local_irq_restore(flags);
		return;
	}
	task_struct *task = get_current();
	rwsem_waiter waiter;
	set_current_state(TASK_UNINTERRUPTIBLE);
	waiter.task = task;
	waiter.type = RWSEM_WAITING_FOR_READ;
	get_task_struct(task);
	list_add_tail(&waiter.list, &sem->wait_list);
	local_irq_restore(flags);

	while (__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE)) {
		schedule();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
}

int down_read_trylock(rwsem *sem)
{
	unsigned long flags;
	int granted = 0;

	local_irq_save(flags);
	if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
		sem->activity++;
		granted = 1;
	}
	local_irq_restore(flags);
	return granted;
}

// A writer that finds the semaphore free takes it, even ahead of older
// waiters (the running task steals the lock).
void down_write(rwsem *sem)
{
	unsigned long flags;
	rwsem_waiter waiter;

	local_irq_save(flags);
	waiter.task = get_current();
	waiter.type = RWSEM_WAITING_FOR_WRITE;
	list_add_tail(&waiter.list, &sem->wait_list);
	while (sem->activity != 0) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		local_irq_restore(flags);
		schedule();
		local_irq_save(flags);
	}
	sem->activity = -1;
	list_del(&waiter.list);
	local_irq_restore(flags);
}

int down_write_trylock(rwsem *sem)
{
	unsigned long flags;
	int granted = 0;

	local_irq_save(flags);
	if (sem->activity == 0) {
		sem->activity = -1;
		granted = 1;
	}
	local_irq_restore(flags);
	return granted;
}

void up_read(rwsem *sem)
{
	unsigned long flags;

	local_irq_save(flags);
	// The last reader wakes the writer at the front; it re-checks activity.
	if (--sem->activity == 0 && !list_empty(&sem->wait_list))
		wake_up_process(first_waiter(sem)->task);
	local_irq_restore(flags);
}

void up_write(rwsem *sem)
{
	unsigned long flags;

	local_irq_save(flags);
	sem->activity = 0;
	if (!list_empty(&sem->wait_list))
		rwsem_wake_waiters(sem, rwsem_wake::writers_allowed);
	local_irq_restore(flags);
}

void downgrade_write(rwsem *sem)
{
	unsigned long flags;

	local_irq_save(flags);
	sem->activity = 1;
	if (!list_empty(&sem->wait_list))
		rwsem_wake_waiters(sem, rwsem_wake::readers_only);
	local_irq_restore(flags);
}

}  // namespace quarn
