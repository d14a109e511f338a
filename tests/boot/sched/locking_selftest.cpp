// Self-test kernel for the sleeping locks: mutexes, counting semaphores
// and read-write semaphores hand themselves over in the orders they
// promise, and give up on signals and timeouts as they should.
//
// Linked with --wrap=boot_main_sequence: runs right after the kernel entry.
#include "errno.h"
#include "mutex.h"
#include "semaphore.h"
#include "test_tasks.h"

// Checks the sleeping locks from one test task that takes a lock, spawns helper tasks that block
// on it, and then releases it or signals them. A settle() after each step lets the helpers run
// until they sleep or end, so the test can inspect task states and lock counts in between. Helpers
// report through globals such as got, mutex_result and rw_order, which the test resets before
// reuse. The file-level locks are shared between tests and helpers, so each test has to leave its
// lock free, sometimes by releasing it for a helper that ended while holding it.
extern "C" [[noreturn]] void __wrap_boot_main_sequence();

namespace {

using namespace quarn;
using namespace quarn::selftest;

// Carries a small integer in the pointer argument itself, so nothing has to stay allocated until
// the new task reads it.
void *arg_of(long v) { return reinterpret_cast<void *>(v); }

// Records which task got a lock, in order.
int got[8];
int got_count;
// Called with the_mutex held, which serialises the increment. There is no bounds check: got has
// room for 8 entries per reset of got_count.
void note(int who) { got[got_count++] = who; }

// Sends SIGKILL (or another signal) to a sleeping task as the signal code
// would: pending set, flag, and a wake-up of the states it may end.
void send_signal(task_struct *task, int signal)
{
	// Signals count from 1, with 32 to a word: signal 15 sets bit 14 of word 0.
	task->pending.signal.sig[(signal - 1) / 32] |= 1u << ((signal - 1) % 32);
	// The pending bit and the flag come before the wake-up; a task woken first could find no
	// signal and go back to sleep.
	set_tsk_thread_flag(task, TIF_SIGPENDING);
	sched_wake_up_state(task, signal == SIGKILL ? TASK_WAKEKILL | TASK_INTERRUPTIBLE : TASK_INTERRUPTIBLE);
}

// Used on tasks that have already ended, so the task_struct must outlive the task's function.
void clear_signals(task_struct *task)
{
	task->pending.signal = {};
	clear_tsk_thread_flag(task, TIF_SIGPENDING);
}

// --- Mutexes -------------------------------------------------------------------

// The layout of a waiter on a sleeping task's stack.
struct mutex_waiter_view {
	// Order and offsets must match the waiter the mutex code queues: list_first_entry steps back
	// from the list node to the start of this struct, and task is read from there.
	list_link list;
	task_struct *task;
};

DEFINE_MUTEX(the_mutex);
int mutex_result[4];

int lock_mutex(void *arg)
{
	int who = static_cast<int>(reinterpret_cast<long>(arg));
	mutex_lock(&the_mutex);
	note(who);
	mutex_unlock(&the_mutex);
	return 0;
}

void test_mutex_uncontended()
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	// A count of 1 is free, 0 is held with nobody waiting, and a negative one is held with
	// possible waiters.
	CHECK_EQ(0, m.count, "locked without waiters: count 0");
	CHECK_EQ(true, list_empty(&m.wait_list), "the list is not touched");
	CHECK_EQ(0, mutex_trylock(&m), "trylock on a held mutex fails");
	mutex_unlock(&m);
	CHECK_EQ(1, m.count, "unlocked: count 1");
	CHECK_EQ(1, mutex_trylock(&m), "trylock on a free mutex");
	mutex_unlock(&m);
}

void test_mutex_fifo()
{
	got_count = 0;
	mutex_lock(&the_mutex);
	task_struct *first = spawn(lock_mutex, arg_of(1), "first");
	// The first task must be asleep in the queue before the second is created, or the order
	// checked below is not fixed.
	settle();
	task_struct *second = spawn(lock_mutex, arg_of(2), "second");
	settle();
	CHECK_EQ(true, sleeping(first) && sleeping(second), "both wait for the mutex");
	int contended = the_mutex.count;
	CHECK_EQ(true, contended < 0, "contended: count negative");
	CHECK_EQ(0, mutex_trylock(&the_mutex), "trylock on a contended mutex fails");
	CHECK_EQ(contended, the_mutex.count, "and leaves the count alone");

	mutex_unlock(&the_mutex);
	CHECK_EQ(TASK_RUNNING, first->run_state, "unlock wakes the oldest waiter");
	CHECK_EQ(TASK_UNINTERRUPTIBLE, second->run_state, "and only that one");
	// Re-locked before the woken waiter runs: it must sleep again, still
	// first in line.
	mutex_lock(&the_mutex);
	settle();
	CHECK_EQ(true, sleeping(first), "the woken waiter found it taken and sleeps again");
	CHECK_EQ(first, list_first_entry(&the_mutex.wait_list, mutex_waiter_view, list)->task, "and stays first");
	// One unlock is enough for both: the first waiter notes 1, and its own unlock wakes the
	// second, which notes 2.
	mutex_unlock(&the_mutex);
	settle();
	CHECK_EQ(2, got_count, "both got the mutex");
	CHECK_EQ(1, got[0], "the oldest first");
	CHECK_EQ(2, got[1], "then the next");
	CHECK_EQ(1, the_mutex.count, "free at the end");
}

int lock_mutex_killable(void *arg)
{
	mutex_result[reinterpret_cast<long>(arg)] = mutex_lock_killable(&the_mutex);
	// Only a result of 0 means the mutex is held; after -EINTR an unlock would release the test
	// task's hold.
	if (mutex_result[reinterpret_cast<long>(arg)] == 0)
		mutex_unlock(&the_mutex);
	return 0;
}

int lock_mutex_interruptible(void *arg)
{
	mutex_result[reinterpret_cast<long>(arg)] = mutex_lock_interruptible(&the_mutex);
	if (mutex_result[reinterpret_cast<long>(arg)] == 0)
		mutex_unlock(&the_mutex);
	return 0;
}

void test_mutex_signals()
{
	// 99 is neither 0 nor -EINTR, so it shows a lock call that has not returned yet.
	mutex_result[0] = mutex_result[1] = 99;
	// Held until both helpers are gone, so a signal is their only way out of the wait.
	mutex_lock(&the_mutex);
	task_struct *killable = spawn(lock_mutex_killable, arg_of(0), "killable");
	settle();
	task_struct *interruptible = spawn(lock_mutex_interruptible, arg_of(1), "interruptible");
	settle();

	send_signal(killable, 15);
	send_signal(interruptible, 15);
	settle();
	CHECK_EQ(-EINTR, mutex_result[1], "an interruptible lock gives up on a signal");
	CHECK_EQ(true, sleeping(killable), "a killable lock ignores an ordinary signal");
	send_signal(killable, SIGKILL);
	settle();
	CHECK_EQ(-EINTR, mutex_result[0], "and gives up on SIGKILL");
	CHECK_EQ(true, list_empty(&the_mutex.wait_list), "both left the queue");
	mutex_unlock(&the_mutex);
	CHECK_EQ(1, the_mutex.count, "the next unlock leaves it free");
	clear_signals(killable);
	clear_signals(interruptible);
}

void test_atomic_dec_and_mutex_lock()
{
	DEFINE_MUTEX(m);
	atomic_t counter = ATOMIC_INIT(3);
	CHECK_EQ(0, atomic_dec_and_mutex_lock(&counter, &m), "3 -> 2: not the last");
	CHECK_EQ(2, atomic_read(&counter), "counter decremented");
	CHECK_EQ(1, m.count, "the mutex untouched");
	atomic_set(&counter, 1);
	CHECK_EQ(1, atomic_dec_and_mutex_lock(&counter, &m), "1 -> 0: the last");
	CHECK_EQ(0, atomic_read(&counter), "counter 0");
	CHECK_EQ(true, mutex_is_locked(&m), "returned holding the mutex");
	mutex_unlock(&m);
}

ww_mutex ww_a = {__MUTEX_INITIALIZER(ww_a.base), nullptr};
ww_mutex ww_b = {__MUTEX_INITIALIZER(ww_b.base), nullptr};
int ww_result;

int young_context(void *)
{
	// The stamp decides age: 20 here is younger than the 10 of the old context, so this side has
	// to back off.
	ww_acquire_context young = {get_current(), 20, 0};
	CHECK_EQ(0, __ww_mutex_lock(&ww_b, &young), "the young context takes b");
	// Returns an error instead of sleeping, because waiting for a while holding b could deadlock
	// with the older context. Only b is then released, since a was never taken.
	ww_result = __ww_mutex_lock(&ww_a, &young);
	ww_mutex_unlock(&ww_b);
	return 0;
}

void test_ww_mutex()
{
	ww_acquire_context old = {get_current(), 10, 0};
	CHECK_EQ(0, __ww_mutex_lock(&ww_a, &old), "the old context takes a");
	CHECK_EQ(-EALREADY, __ww_mutex_lock(&ww_a, &old), "taking it again");
	ww_result = 99;
	task_struct *young = spawn(young_context, nullptr, "young");
	settle();
	CHECK_EQ(-EDEADLK, ww_result, "the younger context holding b backs off from a");
	CHECK_EQ(true, dead(young), "and finished");
	ww_mutex_unlock(&ww_a);
	CHECK_EQ(0u, old.acquired, "unlock gives the count back");
	CHECK_EQ(1, ww_a.base.count, "a is free");
}

// --- Semaphores ----------------------------------------------------------------

DEFINE_SEMAPHORE(the_sem);
int sem_result;

// Never calls up, so a semaphore it obtains stays taken after the task ends.
int take_sem(void *)
{
	sem_result = down_interruptible(&the_sem);
	return 0;
}

void test_semaphores()
{
	CHECK_EQ(0, down_trylock(&the_sem), "trylock takes a free semaphore");
	CHECK_EQ(1, down_trylock(&the_sem), "trylock at count 0 fails (inverted sense)");
	CHECK_EQ(0, the_sem.count, "and leaves the count at 0");
	CHECK_EQ(-ETIME, down_timeout(&the_sem, 0), "down_timeout(0) on a held semaphore");
	CHECK_EQ(true, list_empty(&the_sem.wait_list), "without queueing");

	sem_result = 99;
	task_struct *waiter = spawn(take_sem, nullptr, "sem");
	settle();
	CHECK_EQ(true, sleeping(waiter), "down on a held semaphore sleeps");
	up(&the_sem);
	CHECK_EQ(0, the_sem.count, "up with a waiter hands it over: count stays 0");
	settle();
	CHECK_EQ(0, sem_result, "the waiter returns 0");

	// The first waiter ended without an up, so the count is still 0 and this one has to sleep too.
	sem_result = 99;
	waiter = spawn(take_sem, nullptr, "sem");
	settle();
	send_signal(waiter, 15);
	settle();
	CHECK_EQ(-EINTR, sem_result, "an interruptible down gives up on a signal");
	CHECK_EQ(0, the_sem.count, "count unchanged");
	up(&the_sem);
	CHECK_EQ(1, the_sem.count, "up without waiters counts");
}

// --- Read-write semaphores -------------------------------------------------------

DECLARE_RWSEM(the_rwsem);
int rw_order[8];
int rw_count;
int rw_active_seen[8];

int reader(void *arg)
{
	int who = static_cast<int>(reinterpret_cast<long>(arg));
	down_read(&the_rwsem);
	// Stored before rw_count moves on, so both arrays describe the same acquisition at the same
	// index.
	rw_active_seen[rw_count] = the_rwsem.activity;
	rw_order[rw_count++] = who;
	return 0;  // keeps the read lock; the test drops it
}

int writer(void *arg)
{
	int who = static_cast<int>(reinterpret_cast<long>(arg));
	down_write(&the_rwsem);
	rw_active_seen[rw_count] = the_rwsem.activity;
	rw_order[rw_count++] = who;
	return 0;  // keeps the write lock
}

void test_rwsem_readers_behind_writer()
{
	rw_count = 0;
	down_write(&the_rwsem);
	task_struct *w = spawn(writer, arg_of(10), "writer");
	settle();
	task_struct *r1 = spawn(reader, arg_of(1), "reader");
	settle();
	task_struct *r2 = spawn(reader, arg_of(2), "reader");
	settle();
	CHECK_EQ(0, down_read_trylock(&the_rwsem), "a reader may not pass queued waiters");
	CHECK_EQ(true, sleeping(w) && sleeping(r1) && sleeping(r2), "writer and readers queued");

	// The queued writer is first: up_write wakes it alone.
	up_write(&the_rwsem);
	settle();
	CHECK_EQ(1, rw_count, "the writer at the front got it");
	CHECK_EQ(10, rw_order[0], "writer");
	CHECK_EQ(-1, the_rwsem.activity, "held for writing");
	CHECK_EQ(true, sleeping(r1) && sleeping(r2), "readers still wait");

	up_write(&the_rwsem);  // on the writer's behalf
	// Checked before settle(): the releasing side has already counted both readers, 0 to 2,
	// although neither has run.
	CHECK_EQ(2, the_rwsem.activity, "up_write grants both leading readers at once");
	CHECK_EQ(true, list_empty(&the_rwsem.wait_list), "and unlinks them");
	settle();
	CHECK_EQ(3, rw_count, "both readers ran");
	// Both readers ended holding the lock, so the test drops it for them: 2, 1, 0.
	up_read(&the_rwsem);
	up_read(&the_rwsem);
	CHECK_EQ(0, the_rwsem.activity, "free");
}

void test_rwsem_downgrade_and_last_reader()
{
	rw_count = 0;
	down_write(&the_rwsem);
	task_struct *r = spawn(reader, arg_of(1), "reader");
	settle();
	task_struct *w = spawn(writer, arg_of(10), "writer");
	settle();
	downgrade_write(&the_rwsem);
	// One is the test's own hold, turned from write to read, and one is the reader at the front;
	// the writer behind it stops further grants.
	CHECK_EQ(2, the_rwsem.activity, "downgrade with a reader queued first: activity 2");
	settle();
	CHECK_EQ(1, rw_count, "only the reader was woken");
	CHECK_EQ(true, sleeping(w), "the writer waits");

	// The lock is held only for reading here, so it is the queued writer that makes this fail.
	CHECK_EQ(1, down_read_trylock(&the_rwsem) == 0, "a third reader may not pass the writer");
	up_read(&the_rwsem);
	CHECK_EQ(TASK_UNINTERRUPTIBLE, w->run_state, "the first of two readers leaving wakes nobody");
	// Takes activity from 1 to 0 and wakes the writer without granting it the lock, which leaves
	// room for the steal below.
	up_read(&the_rwsem);
	CHECK_EQ(TASK_RUNNING, w->run_state, "the last reader wakes the writer");
	// The writer has not run yet: a writer that finds it free steals it.
	CHECK_EQ(1, down_write_trylock(&the_rwsem), "stealing while the woken writer waits to run");
	settle();
	CHECK_EQ(true, sleeping(w), "the woken writer goes back to sleep");
	up_write(&the_rwsem);
	settle();
	CHECK_EQ(2, rw_count, "then gets it");
	// Entry 0 belongs to the reader, so the writer's record is entry 1.
	CHECK_EQ(-1, rw_active_seen[1], "as a writer");
	up_write(&the_rwsem);
	(void)r;
}

int run_tests(void *)
{
	test_mutex_uncontended();
	test_mutex_fifo();
	test_mutex_signals();
	test_atomic_dec_and_mutex_lock();
	test_ww_mutex();
	test_semaphores();
	test_rwsem_readers_behind_writer();
	test_rwsem_downgrade_and_last_reader();
	return 0;
}

}  // namespace

// Locks that sleep need a task to put to sleep, so the tests run inside one; run_in_task must not
// return, as this function is declared noreturn.
void __wrap_boot_main_sequence() { run_in_task(run_tests); }
