// Bit waits: sleep until a bit of a word is clear, or until the caller can
// set it (a bit lock), or until an atomic counter reaches 0. The queues
// are not in the objects: they are hashed per memory zone, so a wake-up
// names its word and bit and the callbacks wake only matching waiters.
#include "wait.h"

#include "bitops.h"
#include "errno.h"
#include "mmzone.h"
#include "page.h"
#include "run_queue.h"

namespace quarn {

namespace {

// Puts a task to sleep on a shared queue until its word's bit clears or its counter reaches 0. A
// waiter queues a bit_wait_entry holding its key, tests the condition, and lets an action function
// sleep; a nonzero result from the action ends the wait. A waker passes a key of its own through
// __wake_up to the callbacks, which wake a waiter only if the keys match and the condition holds.
// Wakers must therefore change the word before they call.
bool key_matches(const bit_wait_key *mine, const bit_wait_key *woken)
{
	return mine->flags == woken->flags && mine->bit_nr == woken->bit_nr;
}

bool word_bit_set(const bit_wait_key *key)
{
	return test_bit(static_cast<unsigned int>(key->bit_nr), static_cast<unsigned long *>(key->flags));
}

void init_bit_wait(bit_wait_entry *wait, void *word, int bit, wait_queue_func_t func)
{
	wait->key = {word, bit, 0};
	wait->wait.flags = 0;
	wait->wait.private_data = get_current();
	wait->wait.func = func;
	INIT_LIST_HEAD(&wait->wait.task_list);
}

int signal_pending_now()
{
	task_struct *task = get_current();
	// Judged by the state prepare_to_wait has set, so a signal does not end an uninterruptible
	// wait.
	return signal_pending_state(task->run_state, task);
}

int timed_bit_wait(bit_wait_key *key, long (*sleep)(long))
{
	unsigned long now = jiffies;

	if (signal_pending_now())
		return 1;
	// Also keeps the subtraction below from wrapping once the deadline has passed.
	if (time_after_eq(now, key->timeout))
		return -EAGAIN;
	sleep(static_cast<long>(key->timeout - now));
	return 0;
}

}  // namespace

waitqueue_head *bit_waitqueue(void *word, int bit)
{
	zone *z = page_zone(virt_to_page(word));
	return &z->wait_table[bit_wait_hash(word, bit, z->wait_table_bits)];
}

int wake_bit_function(waitqueue_entry *entry, unsigned int mode, int wake_flags, void *arg)
{
	bit_wait_entry *wait = container_of(entry, &bit_wait_entry::wait);
	auto *key = static_cast<bit_wait_key *>(arg);

	// Another word hashed to the same queue, or the bit is set again.
	if (!key_matches(&wait->key, key) || word_bit_set(key))
		return 0;
	return autoremove_wake_function(entry, mode, wake_flags, arg);
}

int atomic_wait_wake_function(waitqueue_entry *entry, unsigned int mode, int wake_flags, void *arg)
{
	bit_wait_entry *wait = container_of(entry, &bit_wait_entry::wait);
	auto *key = static_cast<bit_wait_key *>(arg);

	// Unlike a bit wait, this one tests the whole counter for 0.
	if (!key_matches(&wait->key, key) || atomic_read(static_cast<atomic_t *>(key->flags)) != 0)
		return 0;
	return autoremove_wake_function(entry, mode, wake_flags, arg);
}

void __wake_up_bit(waitqueue_head *head, void *word, int bit)
{
	bit_wait_key key = {word, bit, 0};

	// The count of 1 limits exclusive waiters only: matching plain waiters ahead of the first
	// exclusive one woken all wake. A callback that returns 0 does not use up the count.
	if (waitqueue_active(head))
		__wake_up(head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

// Bit 0 only picks the queue, as the waiter does too. The key's -1 keeps counter waits from
// matching waits on a real bit of the same word.
void wake_up_atomic_t(atomic_t *counter) { __wake_up_bit(bit_waitqueue(counter, 0), counter, -1); }

int __wait_on_bit(waitqueue_head *head, bit_wait_entry *wait, wait_bit_action_f action, unsigned int mode)
{
	int result = 0;

	do {
		// Queued before the bit is tested, so a wake-up between the test and the sleep is not
		// lost. Each round queues again, since a wake-up takes the entry off.
		prepare_to_wait(head, &wait->wait, static_cast<long>(mode));
		if (word_bit_set(&wait->key))
			result = action(&wait->key);
	} while (word_bit_set(&wait->key) && !result);
	finish_wait(head, &wait->wait);
	return result;
}

// Returns 0 once the caller has set the bit itself.
int __wait_on_bit_lock(waitqueue_head *head, bit_wait_entry *wait, wait_bit_action_f action,
		       unsigned int mode)
{
	do {
		prepare_to_wait_exclusive(head, &wait->wait, static_cast<long>(mode));
		// In a do-while, continue goes to the condition, so a clear bit leads straight to
		// test_and_set_bit. If another task set it first, the loop queues and waits again.
		if (!word_bit_set(&wait->key))
			continue;
		int result = action(&wait->key);
		if (!result)
			continue;
		// Giving up: a wake-up already received goes to the next waiter.
		abort_exclusive_wait(head, &wait->wait, mode, &wait->key);
		return result;
	} while (test_and_set_bit(static_cast<unsigned int>(wait->key.bit_nr),
				  static_cast<unsigned long *>(wait->key.flags)));
	finish_wait(head, &wait->wait);
	return 0;
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned int mode)
{
	bit_wait_entry wait;
	init_bit_wait(&wait, word, bit, wake_bit_function);
	return __wait_on_bit(bit_waitqueue(word, bit), &wait, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f action, unsigned int mode,
				    unsigned long timeout)
{
	bit_wait_entry wait;
	init_bit_wait(&wait, word, bit, wake_bit_function);
	// An absolute deadline, so early wake-ups do not extend the wait: set at 1000 for 250 ticks,
	// it is 1250, and a waiter woken at 1100 sleeps at most 150 more.
	wait.key.timeout = jiffies + timeout;
	return __wait_on_bit(bit_waitqueue(word, bit), &wait, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned int mode)
{
	bit_wait_entry wait;
	init_bit_wait(&wait, word, bit, wake_bit_function);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &wait, action, mode);
}

int out_of_line_wait_on_atomic_t(atomic_t *counter, int (*action)(atomic_t *), unsigned int mode)
{
	waitqueue_head *head = bit_waitqueue(counter, 0);
	bit_wait_entry wait;
	int result = 0;

	init_bit_wait(&wait, counter, -1, atomic_wait_wake_function);
	do {
		prepare_to_wait(head, &wait.wait, static_cast<long>(mode));
		// The counter may have reached 0 before the entry was queued, and then no wake-up would
		// follow.
		if (atomic_read(counter) == 0)
			break;
		result = action(counter);
	} while (!result && atomic_read(counter) != 0);
	finish_wait(head, &wait.wait);
	return result;
}

int bit_wait(bit_wait_key *)
{
	// Tested before sleeping; the 1 travels back through the wait loop to the caller.
	if (signal_pending_now())
		return 1;
	schedule();
	return 0;
}

int bit_wait_io(bit_wait_key *)
{
	if (signal_pending_now())
		return 1;
	io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
	return 0;
}

int bit_wait_timeout(bit_wait_key *key) { return timed_bit_wait(key, schedule_timeout); }

int bit_wait_io_timeout(bit_wait_key *key) { return timed_bit_wait(key, io_schedule_timeout); }

}  // namespace quarn
