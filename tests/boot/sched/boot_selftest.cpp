// Self-test kernel for the services that need the rest of the start
// routine (memory zones, the per-CPU allocator): bit waits on the zones'
// hashed queues, sleepable RCU and the notifier chain built on it.
//
// Linked with --wrap for cpu_idle_loop: runs where the boot task would
// start idling.
#include "completion.h"
#include "errno.h"
#include "hrtimer.h"
#include "jiffies.h"
#include "notifier.h"
#include "semaphore.h"
#include "setup.h"
#include "timer.h"
#include "irq.h"
#include "preempt.h"
#include "srcu.h"
#include "test_tasks.h"
#include "wait.h"

// Runs kernel tests in the boot task, in place of the idle loop: the wrapped idle entry at the
// bottom hands run_tests and the real idle loop to run_after_boot. The tests run in a fixed
// sequence and talk to the tasks they spawn through file-level variables. A typical step spawns a
// task, calls settle() to let it run until it blocks, checks that it sleeps, then releases it and
// checks the result it stored. Delayed work is caught in one slot, so work queued by sleepable RCU
// advances just when a test runs it by hand.
extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

// Delayed work is recorded here (the link wraps the queueing) and run by
// the test, one pass per simulated tick: no worker pools exist in this
// kernel.
namespace {
// One slot, not a list: queueing again before a run replaces the pointer, while queued_count still
// counts both. That is enough as long as the tests drive one SRCU domain at a time.
quarn::delayed_work *queued_work;
unsigned long queued_delay;
int queued_count;
}  // namespace

// The symbol spells out the mangled name, and extern "C" hides the parameter types from the
// linker, so this signature has to match the real function by hand. The CPU and workqueue are
// ignored; true reports the work as newly queued.
extern "C" bool __wrap__ZN5quarn21queue_delayed_work_onEiPNS_9workqueueEPNS_12delayed_workEm(
	int, quarn::workqueue *, quarn::delayed_work *dwork, unsigned long delay)
{
	queued_work = dwork;
	queued_delay = delay;
	queued_count++;
	return true;
}

namespace {

using namespace quarn;
using namespace quarn::selftest;

void *arg_of(long v) { return reinterpret_cast<void *>(v); }

// Runs the queued work once, as a worker would after its delay.
bool run_queued_work()
{
	delayed_work *work = queued_work;
	if (!work)
		return false;
	// The slot is emptied before the call because the work may queue itself again. Clearing it
	// afterwards would drop that request and end the drain loops early.
	queued_work = nullptr;
	work->work.func(&work->work);
	return true;
}

// --- Bit waits ---------------------------------------------------------------------

unsigned long flag_word;
unsigned long other_word;
// 0 while the waiter has not finished, 1 when its wait returned 0, -1 when it returned an error.
int bit_waiter_done;

int wait_for_bit(void *)
{
	bit_waiter_done = wait_on_bit(&flag_word, 3, TASK_UNINTERRUPTIBLE) == 0 ? 1 : -1;
	return 0;
}

int lock_bit(void *)
{
	bit_waiter_done = wait_on_bit_lock(&flag_word, 3, TASK_UNINTERRUPTIBLE) == 0 ? 1 : -1;
	return 0;
}

void test_bit_waits()
{
	// Bit 3 set is the value 8. It is set before the spawn, so the waiter finds it set and has to
	// sleep.
	flag_word = 1ul << 3;
	bit_waiter_done = 0;
	task_struct *waiter = spawn(wait_for_bit, nullptr, "bitwait");
	settle();
	CHECK_EQ(true, sleeping(waiter), "waits while the bit is set");
	wake_up_bit(&flag_word, 3);
	// Checked without settle() in between: a waiter that was woken, saw the bit set and slept
	// again would otherwise look the same as one never woken.
	CHECK_EQ(true, sleeping(waiter), "a wake-up while the bit is still set wakes nobody");
	wake_up_bit(&other_word, 3);
	clear_bit(3, &flag_word);
	// The bit is clear by now, so the word's address alone has to keep the waiter asleep. This
	// matters because the hashed queues can hold waiters for different words.
	wake_up_bit(&other_word, 3);
	CHECK_EQ(true, sleeping(waiter), "a wake-up for another word does not wake it");
	wake_up_bit(&flag_word, 3);
	settle();
	CHECK_EQ(1, bit_waiter_done, "bit clear and woken: the wait ends");

	// As a lock: the woken waiter sets the bit itself.
	flag_word = 1ul << 3;
	bit_waiter_done = 0;
	waiter = spawn(lock_bit, nullptr, "bitlock");
	settle();
	CHECK_EQ(true, sleeping(waiter), "the bit lock is held: wait");
	// Clearing the bit wakes nobody by itself; the clear must come before wake_up_bit, which
	// leaves the waiter asleep while the bit is set.
	clear_bit(3, &flag_word);
	wake_up_bit(&flag_word, 3);
	settle();
	CHECK_EQ(1, bit_waiter_done, "then takes it");
	CHECK_EQ(1ul << 3, flag_word, "the bit is set again, by the waiter");
	// This runs in the test task, with nobody to release it, so sleeping here would hang the run.
	// The call leaves bit 0 of other_word set.
	CHECK_EQ(0, wait_on_bit_lock(&other_word, 0, TASK_UNINTERRUPTIBLE), "a free bit lock is taken at once");

	flag_word = 1ul << 3;
	CHECK_EQ(-EAGAIN, out_of_line_wait_on_bit_timeout(&flag_word, 3, bit_wait_timeout, TASK_UNINTERRUPTIBLE, 0),
		 "bit_wait_timeout after the timeout has passed");
	// The flag is raised by hand with no signal behind it. It must be cleared again below, or
	// later interruptible sleeps of this task would end early too.
	set_tsk_thread_flag(get_current(), TIF_SIGPENDING);
	CHECK_EQ(1, out_of_line_wait_on_bit(&flag_word, 3, bit_wait, TASK_INTERRUPTIBLE),
		 "an interruptible bit wait stops on a signal");
	clear_tsk_thread_flag(get_current(), TIF_SIGPENDING);
	// An interrupted wait has to unlink its queue entry, which would otherwise stay on the hashed
	// queue after the wait has returned.
	CHECK_EQ(false, waitqueue_active(bit_waitqueue(&flag_word, 3)), "and leaves the queue");
	flag_word = 0;
}

atomic_t users = ATOMIC_INIT(2);
int atomic_done;

int wait_no_users(void *)
{
	// The action sleeps once per call and returns 0 to keep waiting; a nonzero return would end
	// the wait. atomic_done becomes 1 when the whole wait returned 0.
	atomic_done = wait_on_atomic_t(&users, [](atomic_t *) { schedule(); return 0; }, TASK_UNINTERRUPTIBLE) == 0;
	return 0;
}

void test_atomic_wait()
{
	task_struct *waiter = spawn(wait_no_users, nullptr, "atomic");
	settle();
	// The count goes from 2 to 1 here and to 0 below; just the second wake-up may release the
	// waiter.
	atomic_dec(&users);
	wake_up_atomic_t(&users);
	CHECK_EQ(true, sleeping(waiter), "counter 1: not woken");
	atomic_dec(&users);
	wake_up_atomic_t(&users);
	settle();
	CHECK_EQ(1, atomic_done, "counter 0: woken");
}

// --- Sleepable RCU -------------------------------------------------------------------

srcu_struct domain;
int srcu_ran;
void count_srcu(rcu_head *) { srcu_ran++; }
int synced;

// synchronize_srcu blocks while a reader is inside, so it runs in its own task and leaves the test
// task free to play both reader and worker.
int sync_domain(void *)
{
	synchronize_srcu(&domain);
	synced = 1;
	return 0;
}

void test_srcu()
{
	CHECK_EQ(0, init_srcu_struct(&domain), "a domain is set up");

	// nvcsw counts voluntary context switches, so an unchanged value proves that the call did not
	// sleep.
	u32 switches = get_current()->nvcsw;
	synchronize_srcu(&domain);
	CHECK_EQ(switches, get_current()->nvcsw, "synchronize_srcu without readers does not sleep");
	// Compares with 0 without a reset first, so no earlier test may queue delayed work.
	CHECK_EQ(0, queued_count, "nor leave work behind");

	// A reader inside holds a writer until it leaves.
	int index = srcu_read_lock(&domain);
	synced = 0;
	task_struct *writer = spawn(sync_domain, nullptr, "srcusync");
	settle();
	CHECK_EQ(true, sleeping(writer), "the writer waits for the reader");
	CHECK_EQ(1, queued_count, "and handed the domain to its work");
	run_queued_work();
	settle();
	CHECK_EQ(0, synced, "still inside: the work does not release it");
	srcu_read_unlock(&domain, index);
	// A grace period can take several passes, as the work queues itself again. settle() after each
	// pass lets the writer run once it is released.
	while (run_queued_work())
		settle();
	CHECK_EQ(1, synced, "after the reader left it returns");
	CHECK_EQ(false, domain.running, "the domain is idle again");

	// Twelve callbacks: ten in the first pass, two in the next one.
	rcu_head heads[12];
	// Worked through: the first call_srcu queues the work with delay 0 and the other eleven just
	// join the list, so the count is 1. Pass one runs 10 callbacks and queues itself with delay 1;
	// pass two runs the remaining 2. The heads live on this stack, so all twelve must have run
	// before the function returns.
	srcu_ran = 0;
	queued_count = 0;
	for (auto &h : heads)
		call_srcu(&domain, &h, count_srcu);
	CHECK_EQ(1, queued_count, "the first call starts the work");
	CHECK_EQ(0ul, queued_delay, "at once");
	run_queued_work();
	CHECK_EQ(10, srcu_ran, "a pass runs at most ten callbacks");
	CHECK_EQ(1ul, queued_delay, "the rest one tick later");
	run_queued_work();
	CHECK_EQ(12, srcu_ran, "the second pass runs the other two");
	CHECK_EQ(false, domain.running, "nothing left");

	index = srcu_read_lock(&domain);
	cleanup_srcu_struct(&domain);
	CHECK_EQ(true, domain.per_cpu_ref != nullptr, "cleanup with a reader inside leaves the domain usable");
	srcu_read_unlock(&domain, index);
	// With the reader gone the same call now frees the counters, which the null pointer shows.
	cleanup_srcu_struct(&domain);
	CHECK_EQ(true, domain.per_cpu_ref == nullptr, "without readers it frees the counters");
}

// --- Time-sliced sharing and timed sleeps ----------------------------------------

volatile bool hogs_stop;
unsigned long hog_loops[2];

// Burns processor time and gives it up just at cond_resched(), so a switch between the hogs
// depends on the tick having marked the running one.
int hog(void *arg)
{
	int index = static_cast<int>(reinterpret_cast<long>(arg));
	while (!hogs_stop) {
		hog_loops[index]++;
		cond_resched();
	}
	return 0;
}

// The tick marks a task that used up its slice; a rescheduling point then
// switches to the other. Meanwhile the test task sleeps on a timer.
void test_hogs_share_the_processor()
{
	task_struct *a = spawn(hog, arg_of(0), "hog0");
	task_struct *b = spawn(hog, arg_of(1), "hog1");
	unsigned long start = jiffies;
	msleep(200);
	// Both hogs loop until they see this flag; settle() then lets them exit before their run times
	// are compared.
	hogs_stop = true;
	settle();
	check(jiffies - start >= 50, "the sleep lasted its 50 ticks", 50, static_cast<long>(jiffies - start));
	CHECK_EQ(true, dead(a) && dead(b), "both hogs ended");
	check(hog_loops[0] > 0 && hog_loops[1] > 0, "both hogs progressed", 1, 0);
	// The hogs share about 200 ms, so an even split is near 100 ms each. The 50 ms floor and 20 ms
	// gap leave room for other tasks and whole-slice rounding.
	u64 ra = a->fair.total_runtime, rb = b->fair.total_runtime;
	check(ra > 50000000 && rb > 50000000, "each ran for more than 50 ms", 50, static_cast<long>((ra < rb ? ra : rb) / 1000000));
	u64 diff = ra > rb ? ra - rb : rb - ra;
	check(diff < 20000000, "their run times differ by less than 20 ms", 20, static_cast<long>(diff / 1000000));
	check(a->nivcsw + b->nivcsw >= 20, "switched by the tick many times", 20, static_cast<long>(a->nivcsw + b->nivcsw));
}

void test_timed_sleeps()
{
	DECLARE_COMPLETION(never);
	// Unsigned subtraction from this start value gives the elapsed ticks even if jiffies wraps
	// meanwhile.
	unsigned long start = jiffies;
	CHECK_EQ(0ul, wait_for_completion_timeout(&never, 3), "a timed wait runs out with 0");
	check(jiffies - start >= 3, "after its ticks", 3, static_cast<long>(jiffies - start));

	DEFINE_SEMAPHORE(busy);
	// Takes the semaphore's single count, so the timed attempt below by the same task must run
	// out.
	down(&busy);
	start = jiffies;
	CHECK_EQ(-ETIME, down_timeout(&busy, 2), "down_timeout on a held semaphore");
	check(jiffies - start >= 2, "after its ticks", 2, static_cast<long>(jiffies - start));
	up(&busy);
}

// --- The bandwidth timer -------------------------------------------------------------

hrtimer period_timer;
int period_fired;

// Moves the expiry 8 ms on and asks for a restart after calls 1 and 2, then stops at call 3. The
// three expiries fall near 8, 16 and 24 ms, well inside the caller's 60 ms sleep.
int count_period(hrtimer *timer)
{
	period_fired++;
	hrtimer_forward_now(timer, 8000000);
	return period_fired < 3 ? HRTIMER_RESTART : HRTIMER_NORESTART;
}

void test_bandwidth_timer()
{
	hrtimer_init(&period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	period_timer.function = count_period;
	sched_start_bandwidth_timer(&period_timer, 8000000);
	CHECK_EQ(true, hrtimer_active(&period_timer), "started");
	ktime expires = hrtimer_get_expires(&period_timer);
	// Starting it a second time must not move the expiry, or repeated starts could push the period
	// back for ever.
	sched_start_bandwidth_timer(&period_timer, 8000000);
	CHECK_EQ(expires, hrtimer_get_expires(&period_timer), "an active timer is left alone");
	msleep(60);
	CHECK_EQ(3, period_fired, "it ran its periods");
	CHECK_EQ(false, hrtimer_active(&period_timer), "and stopped");
}

// --- The sleepable-RCU notifier chain ---------------------------------------------------

srcu_notifier_chain chain;
completion release_walk;
char walk_calls[8];
int walk_len;
// -1 marks a call that has not returned yet, here and in removal_result.
int walk_result = -1;
int removal_result = -1;

// Records its letter before sleeping, so the test can tell that the walk is inside the callback
// and holds its read section open.
int sleeping_call(notifier_entry *, unsigned long, void *)
{
	walk_calls[walk_len++] = 'a';
	wait_for_completion(&release_walk);
	return NOTIFY_OK;
}

// Serves two entries and tells them apart by priority: 'c' for late (5), 'b' for quick (0).
int quick_call(notifier_entry *nb, unsigned long, void *)
{
	walk_calls[walk_len++] = nb->priority ? 'c' : 'b';
	return NOTIFY_OK;
}

// Higher priorities are called first, so late (5) goes between sleeper (10) and quick (0), right
// behind the entry in which the first walk sleeps.
notifier_entry sleeper = {sleeping_call, nullptr, 10}, quick = {quick_call, nullptr, 0},
	       late = {quick_call, nullptr, 5};

int walk_chain(void *)
{
	walk_result = srcu_notifier_call_chain(&chain, 1, nullptr);
	return 0;
}

int remove_quick(void *)
{
	removal_result = srcu_notifier_chain_unregister(&chain, &quick);
	return 0;
}

// Terminates the record at walk_len, then compares up to and including the zero, so a longer or
// shorter record fails: "ab" does not match "a".
bool walked(const char *expected)
{
	walk_calls[walk_len] = 0;
	for (int i = 0;; i++) {
		if (walk_calls[i] != expected[i])
			return false;
		if (!expected[i])
			return true;
	}
}

void test_srcu_notifier_chain()
{
	// Registration takes the mutex and removal waits for a grace period
	// only once the system runs.
	int saved_state = system_state;
	system_state = SYSTEM_RUNNING;
	// Drops work left over from an earlier test, so the passes below run this chain's work alone.
	queued_work = nullptr;
	srcu_init_notifier_head(&chain);
	init_completion(&release_walk);
	CHECK_EQ(0, srcu_notifier_chain_register(&chain, &sleeper), "an entry on a sleepable chain");
	CHECK_EQ(0, srcu_notifier_chain_register(&chain, &quick), "and a second one");

	task_struct *walker = spawn(walk_chain, nullptr, "srcuwalk");
	settle();
	CHECK_EQ(true, sleeping(walker) && walked("a"), "a callback sleeps inside the walk");
	CHECK_EQ(0, srcu_notifier_chain_register(&chain, &late), "registering meanwhile does not wait for it");
	task_struct *remover = spawn(remove_quick, nullptr, "srcuunreg");
	settle();
	CHECK_EQ(true, sleeping(remover) && removal_result == -1, "removing an entry the walk may still reach waits");
	// Three passes give the grace period every chance to end too early; the sleeping callback must
	// still hold it.
	for (int pass = 0; pass < 3; pass++) {
		run_queued_work();
		settle();
	}
	CHECK_EQ(-1, removal_result, "for as long as the callback sleeps");

	// complete_all leaves the completion done for good, so sleeper does not block in the second
	// walk below.
	complete_all(&release_walk);
	settle();
	CHECK_EQ(NOTIFY_OK, walk_result, "the walk ends");
	// "ab" shows that the walk had fetched quick as its next entry before sleeping: it misses
	// late, and still calls quick after its unlinking. This is why removal has to wait for the
	// walk.
	CHECK_EQ(true, walked("ab"), "and still called the removed entry it had reached, not the new one");
	while (run_queued_work())
		settle();
	CHECK_EQ(0, removal_result, "then the removal returns");
	CHECK_EQ(true, dead(remover), "and its task ends");

	// Each new walk needs the length back at 0, or its letters would be added to the previous
	// record.
	walk_len = 0;
	CHECK_EQ(NOTIFY_OK, srcu_notifier_call_chain(&chain, 1, nullptr), "a new walk");
	CHECK_EQ(true, walked("ac"), "sees the changed chain");
	CHECK_EQ(-ENOENT, srcu_notifier_chain_unregister(&chain, &quick), "the removed entry is gone");
	srcu_notifier_chain_unregister(&chain, &sleeper);
	srcu_notifier_chain_unregister(&chain, &late);
	walk_len = 0;
	CHECK_EQ(NOTIFY_DONE, srcu_notifier_call_chain(&chain, 1, nullptr), "an empty chain");
	cleanup_srcu_struct(&chain.srcu);
	CHECK_EQ(true, chain.srcu.per_cpu_ref == nullptr, "no reader is left inside");
	// Put back because the boot continues into the real idle loop afterwards.
	system_state = saved_state;
}

int run_tests(void *)
{
	test_bandwidth_timer();
	test_hogs_share_the_processor();
	test_timed_sleeps();
	test_bit_waits();
	test_atomic_wait();
	test_srcu();
	test_srcu_notifier_chain();
	return 0;
}

}  // namespace

void __wrap__ZN5quarn13cpu_idle_loopEv() { run_after_boot(run_tests, __real__ZN5quarn13cpu_idle_loopEv); }
