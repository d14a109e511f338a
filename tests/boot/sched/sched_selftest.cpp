// Self-test kernel for the scheduler core, the context switch, wait
// queues and completions: tasks are switched, put to sleep and woken in
// the orders the interfaces promise.
//
// Linked with --wrap=boot_main_sequence: runs right after the kernel entry.
#include "../../../kernel/sched/run_queue.h"
#include "completion.h"
#include "string.h"
#include "interrupt.h"
#include "irqflags.h"
#include "preempt.h"
#include "rcupdate.h"
#include "test_tasks.h"
#include "wait.h"

extern "C" [[noreturn]] void __wrap_boot_main_sequence();

// kfree as the RCU callbacks call it, recorded (linked with --wrap).
const void *last_kfree;
extern "C" void __wrap__ZN5quarn5kfreeEPKv(const void *block) { last_kfree = block; }


namespace {

using namespace quarn;
using namespace quarn::selftest;

// --- Switching -------------------------------------------------------------

int ran_count;

int count_and_exit(void *arg)
{
	ran_count += reinterpret_cast<uintptr_t>(arg);
	return 0;
}

// A new task runs once the creator gives way, and a dead task is switched
// away from for good.
void test_spawn_and_exit()
{
	u64 switches = sched_count_context_switches();
	task_struct *a = spawn(count_and_exit, reinterpret_cast<void *>(1), "one");
	task_struct *b = spawn(count_and_exit, reinterpret_cast<void *>(10), "ten");
	CHECK_EQ(3u, sched_count_runnable(), "queued: the creator and two new tasks");
	settle();
	CHECK_EQ(11, ran_count, "both new tasks ran once");
	CHECK_EQ(true, dead(a) && dead(b), "a task whose function returned is dead");
	CHECK_EQ(1u, sched_count_runnable(), "dead tasks left the run queue");
	CHECK_EQ(1, atomic_read(&a->usage), "the final switch dropped the scheduler's reference");
	check(sched_count_context_switches() - switches >= 3, "switches counted", 3,
	      static_cast<long>(sched_count_context_switches() - switches));
}

// Two tasks hand a token back and forth through one wait queue: each
// round trip is two sleeps, two wake-ups and two switches.
DECLARE_WAIT_QUEUE_HEAD(pingpong_wq);
volatile int token;
int pong_rounds;

int pong(void *arg)
{
	int rounds = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
	for (int i = 0; i < rounds; i++) {
		wait_event(pingpong_wq, token == 1);
		token = 0;
		pong_rounds++;
		wake_up(&pingpong_wq);
	}
	return 0;
}

void test_ping_pong()
{
	constexpr int ROUNDS = 50;
	task_struct *peer = spawn(pong, reinterpret_cast<void *>(ROUNDS), "pong");
	u32 before = get_current()->nvcsw;
	int order_ok = 1;
	for (int i = 0; i < ROUNDS; i++) {
		token = 1;
		wake_up(&pingpong_wq);
		wait_event(pingpong_wq, token == 0);
		if (pong_rounds != i + 1)
			order_ok = 0;
	}
	CHECK_EQ(1, order_ok, "each wake-up ran the peer exactly once");
	CHECK_EQ(ROUNDS, pong_rounds, "all rounds done");
	CHECK_EQ(static_cast<u32>(ROUNDS), get_current()->nvcsw - before, "one voluntary switch per round");
	settle();
	CHECK_EQ(true, dead(peer), "the peer ended");
}

// --- Wait-queue wake rules ---------------------------------------------------

DECLARE_WAIT_QUEUE_HEAD(rules_wq);
int woke[4];

int wait_on_rules(void *arg)
{
	int index = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
	waitqueue_entry entry;
	init_waitqueue_entry(&entry, get_current());
	if (index >= 2)
		add_wait_queue_exclusive(&rules_wq, &entry);
	else
		add_wait_queue(&rules_wq, &entry);
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	woke[index] = 1;
	remove_wait_queue(&rules_wq, &entry);
	return 0;
}

void test_wake_one_rules()
{
	task_struct *w[4];
	// One at a time, so that they queue in this order.
	for (int i = 0; i < 4; i++) {
		w[i] = spawn(wait_on_rules, reinterpret_cast<void *>(i), "waiter");
		settle();
	}
	int asleep = 0;
	for (auto *t : w)
		asleep += sleeping(t);
	CHECK_EQ(4, asleep, "all four waiters asleep");

	__wake_up(&rules_wq, TASK_NORMAL, 1, nullptr);
	int running = 0;
	for (auto *t : w)
		running += t->run_state == TASK_RUNNING;
	CHECK_EQ(3, running, "nr_exclusive 1: both non-exclusive and one exclusive woken");
	CHECK_EQ(TASK_RUNNING, w[2]->run_state, "the first exclusive waiter is the one woken");
	CHECK_EQ(TASK_INTERRUPTIBLE, w[3]->run_state, "the second exclusive waiter sleeps on");
	settle();
	CHECK_EQ(3, woke[0] + woke[1] + woke[2], "the woken three ran");

	wake_up_interruptible_all(&rules_wq);
	settle();
	CHECK_EQ(1, woke[3], "wake-all ends the last one");
	for (auto *t : w)
		CHECK_EQ(true, dead(t), "waiter ended");
}

// An exclusive waiter that is already running does not use up the wake-up.
void test_running_exclusive_not_counted()
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	waitqueue_entry self;
	init_waitqueue_entry(&self, get_current());
	add_wait_queue_exclusive(&wq, &self);
	woke[0] = woke[1] = woke[2] = woke[3] = 0;

	task_struct *other = spawn(
		[](void *arg) -> int {
			auto *head = static_cast<waitqueue_head *>(arg);
			DEFINE_WAIT(entry);
			prepare_to_wait_exclusive(head, &entry, TASK_UNINTERRUPTIBLE);
			schedule();
			finish_wait(head, &entry);
			woke[1] = 1;
			return 0;
		},
		&wq, "exclusive");
	settle();
	CHECK_EQ(true, sleeping(other), "second exclusive waiter asleep");
	// The test task itself heads the queue but is running: its callback
	// returns 0, so the one wake-up goes on to the sleeper.
	wake_up(&wq);
	CHECK_EQ(TASK_RUNNING, other->run_state, "the sleeping exclusive waiter got the wake-up");
	remove_wait_queue(&wq, &self);
	settle();
	CHECK_EQ(1, woke[1], "it ran");
}

// prepare_to_wait_event refuses to queue when a signal ends the sleep.
void test_prepare_to_wait_event_signal()
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	waitqueue_entry entry;
	init_wait_entry(&entry, 0);
	task_struct *self = get_current();

	set_tsk_thread_flag(self, TIF_SIGPENDING);
	long r = prepare_to_wait_event(&wq, &entry, TASK_INTERRUPTIBLE);
	CHECK_EQ(-ERESTARTSYS, r, "interruptible wait with a signal pending");
	CHECK_EQ(false, waitqueue_active(&wq), "nothing was queued");
	r = prepare_to_wait_event(&wq, &entry, TASK_KILLABLE);
	CHECK_EQ(0, r, "a killable wait ignores an ordinary signal");
	finish_wait(&wq, &entry);
	self->pending.signal.sig[0] |= 1u << (SIGKILL - 1);
	r = prepare_to_wait_event(&wq, &entry, TASK_KILLABLE);
	CHECK_EQ(-ERESTARTSYS, r, "a killable wait ends for SIGKILL");
	self->pending.signal.sig[0] = 0;

	// Queued by an earlier pass, then ended by a signal: the entry must
	// leave the queue, or a later wake-up walks a dead stack frame.
	clear_tsk_thread_flag(self, TIF_SIGPENDING);
	r = prepare_to_wait_event(&wq, &entry, TASK_INTERRUPTIBLE);
	CHECK_EQ(0, r, "queued without a signal");
	set_tsk_thread_flag(self, TIF_SIGPENDING);
	r = prepare_to_wait_event(&wq, &entry, TASK_INTERRUPTIBLE);
	CHECK_EQ(-ERESTARTSYS, r, "the next pass sees the signal");
	CHECK_EQ(false, waitqueue_active(&wq), "and takes the entry off the queue");
	CHECK_EQ(TASK_RUNNING, self->run_state, "running again");

	// A task that sets itself interruptible with a signal pending stays
	// queued and comes back running.
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	CHECK_EQ(TASK_RUNNING, self->run_state, "schedule with a signal pending does not sleep");
	clear_tsk_thread_flag(self, TIF_SIGPENDING);
}

// A wake-up between setting the state and schedule keeps the task queued.
void test_wake_before_schedule()
{
	task_struct *self = get_current();
	set_current_state(TASK_UNINTERRUPTIBLE);
	CHECK_EQ(1, wake_up_process(self), "waking a task that has not switched away yet");
	CHECK_EQ(TASK_RUNNING, self->run_state, "it is running again");
	CHECK_EQ(TASK_ON_RQ_QUEUED, self->queued_state, "and never left the queue");
	CHECK_EQ(0, wake_up_process(self), "waking a running task does nothing");
}

// --- Scheduling state at fork, rescheduling points, directed yield ----------------

void test_fork_rules()
{
	task_struct *parent = get_current();
	int saved_policy_prio = parent->policy_prio;
	alignas(THREAD_STACK_SIZE) static thread_stack_block block;
	static task_struct child;
	const struct {
		const char *what;
		int parent_policy_prio;
		u32 child_policy;
		int child_nice_prio;
		bool reset;
		int result;
		int expected_prio;
		u32 expected_policy;
	} cases[] = {
		{"a child of a deadline task is refused", -1, SCHED_DEADLINE, 120, false, -EAGAIN, -1, SCHED_DEADLINE},
		{"reset-on-fork from FIFO gives a nice-0 normal child", 89, SCHED_FIFO, 120, true, 0, 120, SCHED_NORMAL},
		{"reset-on-fork from nice -5 gives nice 0", 115, SCHED_NORMAL, 115, true, 0, 120, SCHED_NORMAL},
		{"reset-on-fork keeps nice 5", 125, SCHED_NORMAL, 125, true, 0, 125, SCHED_NORMAL},
		{"without it the parent's priority is inherited", 125, SCHED_NORMAL, 125, false, 0, 125, SCHED_NORMAL},
	};
	for (const auto &c : cases) {
		memset(&child, 0, sizeof(child));
		child.stack = &block;
		block.info.task = &child;
		block.info.preempt_count = 7;
		child.sched_policy = c.child_policy;
		child.nice_prio = child.policy_prio = c.child_nice_prio;
		child.sched_bits = c.reset ? TASK_BIT_RESET_ON_FORK : 0;
		sched_set_load_weight(&child);
		parent->policy_prio = c.parent_policy_prio;
		int result = sched_fork_task(0, &child);
		parent->policy_prio = saved_policy_prio;
		CHECK_EQ(c.result, result, c.what);
		CHECK_EQ(c.expected_prio, child.effective_prio, c.what);
		CHECK_EQ(c.expected_policy, child.sched_policy, c.what);
		if (result)
			continue;
		CHECK_EQ(&fair_sched_class, child.sched_class, c.what);
		CHECK_EQ(0, block.info.preempt_count, "the child starts with preemption count 0");
		CHECK_EQ(0u, child.sched_bits & TASK_BIT_RESET_ON_FORK, "the reset-on-fork bit is cleared");
		CHECK_EQ(sched_prio_to_weight[c.expected_prio - 100], child.fair.load.weight, "weights follow the priority");
	}
}

int spin_once(void *) { return 0; }

void test_cond_resched_keeps_a_sleeper_queued()
{
	task_struct *self = get_current();
	spawn(spin_once, nullptr, "other");
	CHECK_EQ(0, _cond_resched(), "no reschedule pending: no switch");
	set_current_state(TASK_UNINTERRUPTIBLE);
	set_tsk_thread_flag(self, TIF_NEED_RESCHED);
	// Moves the caller behind the other task, so the switch goes there.
	self->fair.vruntime += 1ULL << 40;
	CHECK_EQ(1, _cond_resched(), "a pending reschedule switches");
	CHECK_EQ(TASK_UNINTERRUPTIBLE, self->run_state, "picked again without a wake-up, state unchanged");
	CHECK_EQ(TASK_ON_RQ_QUEUED, self->queued_state, "it never left the queue");
	__set_current_state(TASK_RUNNING);
	settle();
}

void test_yield_to()
{
	CHECK_EQ(-ESRCH, yield_to(get_current(), false), "yield_to with one task queued");
	task_struct *sleeper = spawn(wait_on_rules, reinterpret_cast<void *>(0), "sleeper");
	settle();
	task_struct *busy = spawn(spin_once, nullptr, "busy");
	CHECK_EQ(0, yield_to(sleeper, false), "towards a sleeping task");
	CHECK_EQ(1, yield_to(busy, false), "towards a runnable one: it runs");
	CHECK_EQ(true, dead(busy), "the target ran before the caller returned");
	wake_up_interruptible_all(&rules_wq);
	settle();
	CHECK_EQ(true, dead(sleeper), "cleaned up");
}

// --- Completions -------------------------------------------------------------

int completion_order[4];
int completion_finished;

struct completion_job {
	completion *done;
	int id;
};

int wait_completion_job(void *arg)
{
	auto *job = static_cast<completion_job *>(arg);
	wait_for_completion(job->done);
	completion_order[completion_finished++] = job->id;
	return 0;
}

void test_completions()
{
	DECLARE_COMPLETION(early);
	complete(&early);
	CHECK_EQ(true, completion_done(&early), "a signal is pending");
	u32 switches = get_current()->nvcsw;
	wait_for_completion(&early);
	CHECK_EQ(switches, get_current()->nvcsw, "complete before wait: the wait returns at once");
	CHECK_EQ(false, completion_done(&early), "the wait consumed it");
	complete(&early);
	CHECK_EQ(5ul, wait_for_completion_timeout(&early, 5), "a timed wait on a signalled completion returns its timeout");
	complete(&early);
	CHECK_EQ(1ul, wait_for_completion_timeout(&early, 0), "or 1 when that was 0");
	CHECK_EQ(false, try_wait_for_completion(&early), "nothing left to take");

	DECLARE_COMPLETION(two);
	completion_finished = 0;
	completion_job first = {&two, 1}, second = {&two, 2};
	task_struct *a = spawn(wait_completion_job, &first, "first");
	settle();
	task_struct *b = spawn(wait_completion_job, &second, "second");
	settle();
	CHECK_EQ(true, sleeping(a) && sleeping(b), "both waiters asleep");
	complete(&two);
	settle();
	CHECK_EQ(1, completion_finished, "one complete releases one waiter");
	CHECK_EQ(1, completion_order[0], "the one that waited first");
	complete(&two);
	settle();
	CHECK_EQ(2, completion_finished, "the second complete releases the other");
	CHECK_EQ(2, completion_order[1], "in order");

	DECLARE_COMPLETION(all);
	complete_all(&all);
	wait_for_completion(&all);
	wait_for_completion(&all);
	CHECK_EQ(true, completion_done(&all), "after complete_all every wait returns at once");

	DECLARE_COMPLETION(never);
	set_tsk_thread_flag(get_current(), TIF_SIGPENDING);
	CHECK_EQ(-ERESTARTSYS, wait_for_completion_interruptible(&never), "interrupted by a pending signal");
	CHECK_EQ(0u, never.done, "done untouched");
	CHECK_EQ(false, waitqueue_active(&never.wait), "the waiter was unlinked");
	clear_tsk_thread_flag(get_current(), TIF_SIGPENDING);
}

// --- RCU -----------------------------------------------------------------------

int rcu_ran;
void count_rcu(rcu_head *) { rcu_ran++; }

bool rcu_softirq_pending() { return local_softirq_pending() & (1u << RCU_SOFTIRQ); }

// Runs the pending softirqs, as the way out of an interrupt would.
void run_rcu_softirq() { softirq_process_pending(); }

void test_rcu_grace_periods()
{
	rcu_boot_init();
	CHECK_EQ(true, softirq_vector_table[RCU_SOFTIRQ].action != nullptr, "the RCU softirq is installed");

	rcu_head head;
	rcu_ran = 0;
	call_rcu(&head, count_rcu);
	run_rcu_softirq();
	CHECK_EQ(0, rcu_ran, "not run before a quiescent state");
	CHECK_EQ(false, rcu_softirq_pending(), "no softirq raised yet");
	// A switch away and back is a quiescent state.
	spawn(count_and_exit, nullptr, "switch");
	settle();
	CHECK_EQ(true, rcu_softirq_pending(), "the switch raised the RCU softirq");
	run_rcu_softirq();
	CHECK_EQ(1, rcu_ran, "the softirq after it runs the callback");

	// A value below 4096 is the head's offset: the object is freed.
	struct object {
		char before[16];
		rcu_head rcu;
	} obj;
	last_kfree = nullptr;
	call_rcu(&obj.rcu, reinterpret_cast<rcu_callback_t>(static_cast<uintptr_t>(16)));
	rcu_switch_quiescent();
	run_rcu_softirq();
	CHECK_EQ(reinterpret_cast<const void *>(&obj), last_kfree, "an offset of 16 frees the object 16 bytes before the head");

	// bh: a tick in kernel code outside softirq processing.
	rcu_ran = 0;
	call_rcu_bh(&head, count_rcu);
	preempt_count_add(SOFTIRQ_OFFSET);
	rcu_tick_note_quiescent(0);
	preempt_count_sub(SOFTIRQ_OFFSET);
	CHECK_EQ(false, rcu_softirq_pending(), "a tick inside softirq processing is no bh quiescent state");
	rcu_tick_note_quiescent(0);
	run_rcu_softirq();
	CHECK_EQ(1, rcu_ran, "a tick outside it is");

	// From the idle task: a reschedule is forced so that a switch follows.
	task_struct *self = get_current();
	int pid = self->pid;
	self->pid = 0;
	clear_tsk_thread_flag(self, TIF_NEED_RESCHED);
	call_rcu_sched(&head, count_rcu);
	CHECK_EQ(true, test_tsk_need_resched(self), "call_rcu_sched from pid 0 asks for a reschedule");
	self->pid = pid;
	rcu_switch_quiescent();
	run_rcu_softirq();
	CHECK_EQ(2, rcu_ran, "and runs after the switch");
}

int run_tests(void *)
{
	test_spawn_and_exit();
	test_ping_pong();
	test_wake_one_rules();
	test_running_exclusive_not_counted();
	test_prepare_to_wait_event_signal();
	test_wake_before_schedule();
	test_fork_rules();
	test_cond_resched_keeps_a_sleeper_queued();
	test_yield_to();
	test_completions();
	test_rcu_grace_periods();
	return 0;
}

}  // namespace

void __wrap_boot_main_sequence() { run_in_task(run_tests); }
