// Wait queues. Every list change and every walk runs with interrupts
// disabled (the queue's lock), so interrupt handlers may wake.
#include "atomic_rmw.h"
#include "wait.h"

#include "run_queue.h"

#include "irqflags.h"
#include "kthread.h"

namespace quarn {

void __init_waitqueue_head(waitqueue_head *head, const char *, void *) { INIT_LIST_HEAD(&head->task_list); }

void add_wait_queue(waitqueue_head *head, waitqueue_entry *entry)
{
	unsigned long flags;

	entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	local_irq_save(flags);
	__add_wait_queue(head, entry);
	local_irq_restore(flags);
}

void add_wait_queue_exclusive(waitqueue_head *head, waitqueue_entry *entry)
{
	unsigned long flags;

	entry->flags |= WQ_FLAG_EXCLUSIVE;
	local_irq_save(flags);
	__add_wait_queue_tail(head, entry);
	local_irq_restore(flags);
}

void remove_wait_queue(waitqueue_head *head, waitqueue_entry *entry)
{
	unsigned long flags;

	local_irq_save(flags);
	__remove_wait_queue(head, entry);
	local_irq_restore(flags);
}

namespace {

// Calls each entry's callback from the front; the next entry is taken
// first because a callback may unlink (or free) its own. Non-exclusive
// entries are all called; nr_exclusive woken exclusive ones end the walk
// (0: never). Out of line, as wake_up_walk (the pipe ping-pong round trip;
// the bad-block scan at boot takes 94,000 instructions more with both
// inlined).
[[gnu::noinline]] void wait_queue_wake_all(waitqueue_head *head, unsigned int mode, int nr_exclusive,
					   int wake_flags, void *key)
{
	list_link *pos, *next;

	list_for_each_safe(pos, next, &head->task_list) {
		waitqueue_entry *entry = list_entry(pos, waitqueue_entry, task_list);
		u32 flags = entry->flags;
		if (entry->func(entry, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
}

// A queue of one entry (the usual case) ends the walk with its callback,
// whatever it returns: that needs no state kept across the call.
inline void wait_queue_wake_common(waitqueue_head *head, unsigned int mode, int nr_exclusive, int wake_flags,
				   void *key)
{
	list_link *first = head->task_list.next;

	// The hints keep the usual sleeper's way straight (a socket reader its
	// data wakes), down to the caller's restore of the interrupt state.
	if (likely(first != &head->task_list && first->next == &head->task_list)) {
		waitqueue_entry *entry = list_entry(first, waitqueue_entry, task_list);
		// The usual sleeper's callback, without the call through the entry.
		if (likely(entry->func == autoremove_wake_function)) {
			if (sched_try_to_wake_up_locked(static_cast<task_struct *>(entry->private_data), mode,
							wake_flags))
				list_del_init(&entry->task_list);
			return;
		}
		entry->func(entry, mode, wake_flags, key);
		return;
	}
	wait_queue_wake_all(head, mode, nr_exclusive, wake_flags, key);
}

// The walk of __wake_up, apart so that the check for an empty queue
// before it costs no frame (the pipe ping-pong round trip).
[[gnu::noinline]] void wake_up_walk(waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key)
{
	unsigned long flags;

	local_irq_save(flags);
	wait_queue_wake_common(head, mode, nr_exclusive, 0, key);
	local_irq_restore(flags);
}

}  // namespace

void __wake_up_sync_walk(waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key)
{
	unsigned long flags;

	int wake_flags = nr_exclusive == 1 ? WF_SYNC : 0;
	local_irq_save(flags);
	wait_queue_wake_common(head, mode, nr_exclusive, wake_flags, key);
	local_irq_restore(flags);
}

void __wake_up(waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key)
{
	// No one to wake: a waiter that an interrupt queues after this read
	// came after the wake-up, as it would after the walk.
	if (list_empty(&head->task_list))
		return;
	wake_up_walk(head, mode, nr_exclusive, key);
}

void __wake_up_locked(waitqueue_head *head, unsigned int mode, int nr_exclusive)
{
	wait_queue_wake_common(head, mode, nr_exclusive, 0, nullptr);
}

void __wake_up_locked_key(waitqueue_head *head, unsigned int mode, void *key)
{
	wait_queue_wake_common(head, mode, 1, 0, key);
}

void __wake_up_sync(waitqueue_head *head, unsigned int mode, int nr_exclusive)
{
	__wake_up_sync_key(head, mode, nr_exclusive, nullptr);
}

namespace {

// Queues the entry (at the head, or at the tail if exclusive) unless it
// is queued already, and sets the task state, with the queue held. The
// exclusive flag is the entry's: only its owner changes it, so its two
// callers, which have just set or cleared it, pass what they wrote rather
// than have it read back (a load and a test of every wait in place in its
// caller, a reader of a socket).
//
// An entry off every queue stays so until its owner queues it here (a
// waker only takes entries off), so that test is made before interrupts
// are disabled, where the compiler still has the entry's initialisation
// in the usual caller (a wait that has just set up its entry) rather than
// read it back after the masking's asm; an entry found queued, which a
// waker may take off meanwhile, is tested again with them disabled.
inline void queue_and_set_state(waitqueue_head *head, waitqueue_entry *entry, long state, bool exclusive)
{
	unsigned long flags;
	bool off_queue = list_empty(&entry->task_list);

	local_irq_save(flags);
	if (off_queue || list_empty(&entry->task_list)) {
		if (exclusive)
			__add_wait_queue_tail(head, entry);
		else
			__add_wait_queue(head, entry);
	}
	set_current_state(state);
	local_irq_restore(flags);
}

}  // namespace

void prepare_to_wait(waitqueue_head *head, waitqueue_entry *entry, long state)
{
	entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	queue_and_set_state(head, entry, state, false);
}

void prepare_to_wait_exclusive(waitqueue_head *head, waitqueue_entry *entry, long state)
{
	entry->flags |= WQ_FLAG_EXCLUSIVE;
	queue_and_set_state(head, entry, state, true);
}

long prepare_to_wait_event(waitqueue_head *head, waitqueue_entry *entry, long state)
{
	task_struct *task = get_current();

	// A wait that a signal ends leaves the queue: its entry lives on the
	// waiter's stack, which the caller is about to give up.
	if (signal_pending_state(state, task)) {
		if (!list_empty(&entry->task_list)) {
			unsigned long flags;
			local_irq_save(flags);
			list_del_init(&entry->task_list);
			local_irq_restore(flags);
		}
		__set_current_state(TASK_RUNNING);
		return -ERESTARTSYS;
	}
	entry->private_data = task;
	entry->func = autoremove_wake_function;
	queue_and_set_state(head, entry, state, entry->flags & WQ_FLAG_EXCLUSIVE);
	return 0;
}

void finish_wait(waitqueue_head *, waitqueue_entry *entry)
{
	unsigned long flags;

	__set_current_state(TASK_RUNNING);
	// The waker may have unlinked the entry already; then there is
	// nothing to take the queue for.
	if (!list_empty(&entry->task_list)) {
		local_irq_save(flags);
		list_del_init(&entry->task_list);
		local_irq_restore(flags);
	}
}

void abort_exclusive_wait(waitqueue_head *head, waitqueue_entry *entry, unsigned int mode, void *key)
{
	unsigned long flags;

	__set_current_state(TASK_RUNNING);
	local_irq_save(flags);
	if (!list_empty(&entry->task_list))
		list_del_init(&entry->task_list);
	else if (waitqueue_active(head))
		__wake_up_locked_key(head, mode, key);
	local_irq_restore(flags);
}

// Called by the queue walk, interrupts off.
int default_wake_function(waitqueue_entry *entry, unsigned int mode, int wake_flags, void *)
{
	return sched_try_to_wake_up_locked(static_cast<task_struct *>(entry->private_data), mode, wake_flags);
}

int autoremove_wake_function(waitqueue_entry *entry, unsigned int mode, int wake_flags, void *key)
{
	int woken = default_wake_function(entry, mode, wake_flags, key);

	if (woken)
		list_del_init(&entry->task_list);
	return woken;
}

// The woken flag closes the window between the caller's condition test and
// its sleep in wait_woken: a wake-up in between makes that sleep return.
int woken_wake_function(waitqueue_entry *entry, unsigned int mode, int wake_flags, void *key)
{
	entry->flags |= WQ_FLAG_WOKEN;
	return default_wake_function(entry, mode, wake_flags, key);
}

long wait_woken(waitqueue_entry *entry, unsigned int mode, long timeout)
{
	set_current_state(static_cast<long>(mode));
	if (!(entry->flags & WQ_FLAG_WOKEN) && !((get_current()->flags & PF_KTHREAD) && kthread_should_stop()))
		timeout = __wait_sleep(timeout);
	__set_current_state(TASK_RUNNING);
	// The woken flag is cleared only after the state is back to running,
	// so a wake-up that comes now is seen at the next call.
	rmw_fetch_and(&entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_RELAXED);
	return timeout;
}

}  // namespace quarn
