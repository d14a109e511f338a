// Wait queues: lists on which tasks sleep until an event. Non-exclusive
// waiters sit at the front and are all woken; exclusive ones at the back,
// of which a wake-up ends only as many as it asks for (wake-one for locks
// and accept-like waits).
//
// The queue's lock is the disabling of interrupts: every list change and
// every walk runs with interrupts off, so interrupt handlers may wake.
// The sleep protocol is: queue the entry and set the task state, test the
// condition, schedule; a wake-up between the test and schedule sets the
// state back to running, so none is lost.
#pragma once

#include "bitops.h"
#include "errno.h"
#include "jiffies.h"
#include "list.h"
#include "sched.h"
#include "timer.h"
#include "types.h"
#include "wait_types.h"

namespace quarn {

#define DECLARE_WAIT_QUEUE_HEAD(name) ::quarn::waitqueue_head name = WAITQUEUE_HEAD_INIT(name)

int default_wake_function(waitqueue_entry *entry, unsigned int mode, int wake_flags, void *key);
int autoremove_wake_function(waitqueue_entry *entry, unsigned int mode, int wake_flags, void *key);
int woken_wake_function(waitqueue_entry *entry, unsigned int mode, int wake_flags, void *key);

// An entry for the current task that unlinks itself when it wakes it.
#define DEFINE_WAIT_FUNC(name, function)                                        \
	::quarn::waitqueue_entry name = {0, ::quarn::get_current(), (function), \
					 LIST_HEAD_INIT((name).task_list)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, ::quarn::autoremove_wake_function)
// An entry for task with the plain wake function (add_wait_queue users).
#define DECLARE_WAITQUEUE(name, task)                                                   \
	::quarn::waitqueue_entry name = {0, (task), ::quarn::default_wake_function, \
					 {nullptr, nullptr}}

void __init_waitqueue_head(waitqueue_head *head, const char *name, void *key);
inline void init_waitqueue_head(waitqueue_head *head) { __init_waitqueue_head(head, nullptr, nullptr); }

inline void init_waitqueue_entry(waitqueue_entry *entry, task_struct *task)
{
	entry->flags = 0;
	entry->private_data = task;
	entry->func = default_wake_function;
	INIT_LIST_HEAD(&entry->task_list);
}
inline void init_waitqueue_func_entry(waitqueue_entry *entry, wait_queue_func_t func)
{
	entry->flags = 0;
	entry->private_data = nullptr;
	entry->func = func;
	INIT_LIST_HEAD(&entry->task_list);
}
// An entry for the current task, for prepare_to_wait_event.
inline void init_wait_entry(waitqueue_entry *entry, u32 flags)
{
	entry->flags = flags;
	entry->private_data = get_current();
	entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&entry->task_list);
}

inline bool waitqueue_active(const waitqueue_head *head) { return !list_empty(&head->task_list); }

// The caller has interrupts off (or otherwise holds the queue).
inline void __add_wait_queue(waitqueue_head *head, waitqueue_entry *entry)
{
	list_add(&entry->task_list, &head->task_list);
}
inline void __add_wait_queue_tail(waitqueue_head *head, waitqueue_entry *entry)
{
	list_add_tail(&entry->task_list, &head->task_list);
}
inline void __remove_wait_queue(waitqueue_head *, waitqueue_entry *entry) { list_del(&entry->task_list); }

void add_wait_queue(waitqueue_head *head, waitqueue_entry *entry);
void add_wait_queue_exclusive(waitqueue_head *head, waitqueue_entry *entry);
void remove_wait_queue(waitqueue_head *head, waitqueue_entry *entry);

// Wake-ups. mode is the task-state mask to wake; nr_exclusive the number
// of exclusive entries to wake (0 = all); key goes to the callbacks.
void __wake_up(waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key);
// The caller holds the queue (interrupts off).
void __wake_up_locked(waitqueue_head *head, unsigned int mode, int nr_exclusive);
void __wake_up_locked_key(waitqueue_head *head, unsigned int mode, void *key);
// The walk of __wake_up_sync_key, for a queue that holds an entry.
void __wake_up_sync_walk(waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key);
// Synchronous: the waker will sleep soon (only when waking one). No one
// to wake is decided inline: a waiter that an interrupt queues after this
// read came after the wake-up, as it would after the walk.
inline void __wake_up_sync_key(waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key)
{
	if (unlikely(!head) || list_empty(&head->task_list))
		return;
	__wake_up_sync_walk(head, mode, nr_exclusive, key);
}
void __wake_up_sync(waitqueue_head *head, unsigned int mode, int nr_exclusive);

#define wake_up(x) ::quarn::__wake_up(x, ::quarn::TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) ::quarn::__wake_up(x, ::quarn::TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) ::quarn::__wake_up(x, ::quarn::TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) ::quarn::__wake_up_locked((x), ::quarn::TASK_NORMAL, 1)
#define wake_up_all_locked(x) ::quarn::__wake_up_locked((x), ::quarn::TASK_NORMAL, 0)
#define wake_up_interruptible(x) ::quarn::__wake_up(x, ::quarn::TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) ::quarn::__wake_up(x, ::quarn::TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x) ::quarn::__wake_up(x, ::quarn::TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) ::quarn::__wake_up_sync((x), ::quarn::TASK_INTERRUPTIBLE, 1)
// Poll wake-ups hand the event mask to the callbacks as the key.
#define wake_up_poll(x, m) \
	::quarn::__wake_up(x, ::quarn::TASK_NORMAL, 1, reinterpret_cast<void *>(static_cast<uintptr_t>(m)))
#define wake_up_interruptible_poll(x, m)                 \
	::quarn::__wake_up(x, ::quarn::TASK_INTERRUPTIBLE, 1, \
			   reinterpret_cast<void *>(static_cast<uintptr_t>(m)))
#define wake_up_interruptible_sync_poll(x, m)                     \
	::quarn::__wake_up_sync_key((x), ::quarn::TASK_INTERRUPTIBLE, 1, \
				    reinterpret_cast<void *>(static_cast<uintptr_t>(m)))

// The sleep protocol in pieces.
void prepare_to_wait(waitqueue_head *head, waitqueue_entry *entry, long state);
void prepare_to_wait_exclusive(waitqueue_head *head, waitqueue_entry *entry, long state);
// 0, or -ERESTARTSYS (without queueing) when a signal ends a sleep in state.
long prepare_to_wait_event(waitqueue_head *head, waitqueue_entry *entry, long state);
void finish_wait(waitqueue_head *head, waitqueue_entry *entry);
// finish_wait for an exclusive waiter that gives up: a wake-up it had
// already received goes on to the next exclusive waiter.
void abort_exclusive_wait(waitqueue_head *head, waitqueue_entry *entry, unsigned int mode, void *key);
// Sleeps in state unless woken_wake_function has run since the last call.
long wait_woken(waitqueue_entry *entry, unsigned int mode, long timeout);

// A sleep of up to timeout ticks: schedule_timeout, or a plain schedule
// for MAX_SCHEDULE_TIMEOUT (no timer is needed for that).
inline long __wait_sleep(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	return schedule_timeout(timeout);
}

// The body of every wait_event form: condition is re-tested after each
// wake-up; a timeout of 0 ends the wait (the result then says whether the
// condition held: 1), a signal ends it for interruptible and killable
// states with -ERESTARTSYS.
template <typename Condition>
long __wait_event_common(waitqueue_head *head, Condition condition, long state, bool exclusive,
			 long timeout)
{
	waitqueue_entry entry;
	long result = timeout;

	init_wait_entry(&entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
	for (;;) {
		long interrupted = prepare_to_wait_event(head, &entry, state);
		if (condition()) {
			if (result == 0)
				result = 1;
			break;
		}
		if (interrupted) {
			if (exclusive)
				abort_exclusive_wait(head, &entry, static_cast<unsigned int>(state), nullptr);
			return interrupted;
		}
		if (result == 0)
			break;
		result = __wait_sleep(result);
		// Woken: the usual case is that the condition holds now, and the
		// waker has unlinked the entry; test it before queueing again.
		if (condition()) {
			if (result == 0)
				result = 1;
			break;
		}
	}
	finish_wait(head, &entry);
	return result;
}

#define __wait_cond(condition) [&]() -> bool { return (condition); }
// Uninterruptible, until the condition holds.
#define wait_event(wq, condition)                                                                   \
	do {                                                                                        \
		if (!(condition))                                                                   \
			::quarn::__wait_event_common(&(wq), __wait_cond(condition),                 \
						     ::quarn::TASK_UNINTERRUPTIBLE, false,          \
						     ::quarn::MAX_SCHEDULE_TIMEOUT);                \
	} while (0)
// The forms without a timeout that a signal can end: 0, or -ERESTARTSYS.
#define __wait_event_signalled(wq, condition, state, exclusive)                                   \
	((condition) ? 0L                                                                           \
		     : (::quarn::__wait_event_common(&(wq), __wait_cond(condition), (state), (exclusive), \
						     ::quarn::MAX_SCHEDULE_TIMEOUT) < 0               \
				? -::quarn::ERESTARTSYS                                             \
				: 0L))
#define wait_event_interruptible(wq, condition) \
	__wait_event_signalled(wq, condition, ::quarn::TASK_INTERRUPTIBLE, false)
#define wait_event_interruptible_exclusive(wq, condition) \
	__wait_event_signalled(wq, condition, ::quarn::TASK_INTERRUPTIBLE, true)
#define wait_event_killable(wq, condition) \
	__wait_event_signalled(wq, condition, ::quarn::TASK_KILLABLE, false)
// Ticks left (at least 1) when the condition held, 0 when the time ran out.
#define wait_event_timeout(wq, condition, timeout)                                          \
	::quarn::__wait_event_common(&(wq), __wait_cond(condition), ::quarn::TASK_UNINTERRUPTIBLE, \
				     false, (timeout))
// As above, or -ERESTARTSYS.
#define wait_event_interruptible_timeout(wq, condition, timeout)                            \
	::quarn::__wait_event_common(&(wq), __wait_cond(condition), ::quarn::TASK_INTERRUPTIBLE, \
				     false, (timeout))
#define wait_event_killable_timeout(wq, condition, timeout)                                 \
	::quarn::__wait_event_common(&(wq), __wait_cond(condition), ::quarn::TASK_KILLABLE, false, \
				     (timeout))

// Bit waits: sleep until a bit of a word is clear (or until it can be set,
// as a lock), or until an atomic counter reaches 0, on a hashed queue of
// the memory zone that holds the word.
struct bit_wait_key {
	void *flags;
	int bit_nr;		// -1 for an atomic-counter wait
	unsigned long timeout;	// absolute jiffies, 0 when none
};

struct bit_wait_entry {
	bit_wait_key key;
	waitqueue_entry wait;
};

// 0: slept, test again; non-zero: stop with that result.
using wait_bit_action_f = int (*)(bit_wait_key *key);

waitqueue_head *bit_waitqueue(void *word, int bit);
void __wake_up_bit(waitqueue_head *head, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_atomic_t(atomic_t *counter);
int wake_bit_function(waitqueue_entry *entry, unsigned int mode, int wake_flags, void *key);
int atomic_wait_wake_function(waitqueue_entry *entry, unsigned int mode, int wake_flags, void *key);
int __wait_on_bit(waitqueue_head *head, bit_wait_entry *entry, wait_bit_action_f action, unsigned int mode);
int __wait_on_bit_lock(waitqueue_head *head, bit_wait_entry *entry, wait_bit_action_f action,
		       unsigned int mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f action, unsigned int mode,
				    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_atomic_t(atomic_t *counter, int (*action)(atomic_t *), unsigned int mode);
int bit_wait(bit_wait_key *key);
int bit_wait_io(bit_wait_key *key);
int bit_wait_timeout(bit_wait_key *key);
int bit_wait_io_timeout(bit_wait_key *key);

// The hashed head for (word, bit) in a table of 2^bits heads.
inline u32 bit_wait_hash(const void *word, int bit, unsigned int bits)
{
	u32 value = (static_cast<u32>(reinterpret_cast<uintptr_t>(word)) << 5) | static_cast<u32>(bit);
	return (value * 0x9E370001u) >> (32 - bits);
}

inline bool __wait_bit_is_set(const void *word, int bit)
{
	const unsigned long *words = static_cast<const unsigned long *>(word);
	return (words[bit / 32] >> (bit % 32)) & 1;
}

// Sleeps until the bit is clear; 0, or the action's result.
inline int wait_on_bit(unsigned long *word, int bit, unsigned int mode)
{
	if (!__wait_bit_is_set(word, bit))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
inline int wait_on_bit_io(unsigned long *word, int bit, unsigned int mode)
{
	if (!__wait_bit_is_set(word, bit))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}
inline int wait_on_bit_action(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode)
{
	if (!__wait_bit_is_set(word, bit))
		return 0;
	return out_of_line_wait_on_bit(word, bit, action, mode);
}
inline int wait_on_bit_timeout(unsigned long *word, int bit, unsigned int mode, unsigned long timeout)
{
	if (!__wait_bit_is_set(word, bit))
		return 0;
	return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}
// Sleeps until the caller could set the bit; 0 then, or the action's result.
inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned int mode)
{
	if (!test_and_set_bit(static_cast<unsigned int>(bit), word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}
inline int wait_on_bit_lock_io(unsigned long *word, int bit, unsigned int mode)
{
	if (!test_and_set_bit(static_cast<unsigned int>(bit), word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait_io, mode);
}
// Sleeps until the counter is 0; 0, or the action's result.
inline int wait_on_atomic_t(atomic_t *counter, int (*action)(atomic_t *), unsigned int mode)
{
	if (atomic_read(counter) == 0)
		return 0;
	return out_of_line_wait_on_atomic_t(counter, action, mode);
}

}  // namespace quarn
