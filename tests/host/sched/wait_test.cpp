// Wait-queue wake rules: who is woken, in which order, and what each
// callback leaves behind.
#include "../kernel_errno.h"

#include <vector>

#include "fake_sched.h"
#include "wait.h"

using namespace quarn;

namespace {

// The head's list links to the entry member by address, so a Waiter has to stay where it was built
// for as long as it is queued.
struct Waiter {
	task_struct *task = fakes::new_task();
	waitqueue_entry entry;

	Waiter(waitqueue_head *head, bool exclusive, long state = TASK_INTERRUPTIBLE)
	{
		init_waitqueue_entry(&entry, task);
		if (exclusive)
			add_wait_queue_exclusive(head, &entry);
		else
			add_wait_queue(head, &entry);
		// No prepare_to_wait runs here, so the sleeping state is set by hand. A wake call compares
		// its mode with this state to decide whether the task counts as woken.
		task->run_state = state;
	}
};

struct WaitQueue : ::testing::Test {
	DECLARE_WAIT_QUEUE_HEAD(head);

	void SetUp() override
	{
		fakes::reset_run_queue();
		fakes::woken.clear();
		init_waitqueue_head(&head);
	}
};

TEST_F(WaitQueue, WakeOneWakesEveryNonExclusiveAndTheFirstExclusive)
{
	// Non-exclusive entries go in at the front and exclusive ones at the tail, so the list reads
	// n2, n1, x1, x2. With a limit of 1 the walk ends after x1 and leaves x2 asleep.
	Waiter x1(&head, true), n1(&head, false), x2(&head, true), n2(&head, false);
	__wake_up(&head, TASK_NORMAL, 1, nullptr);
	std::vector<task_struct *> expected = {n2.task, n1.task, x1.task};
	EXPECT_EQ(expected, fakes::woken) << "non-exclusive ones sit in front; then one exclusive";
	EXPECT_EQ(TASK_INTERRUPTIBLE, x2.task->run_state);
}

TEST_F(WaitQueue, NrExclusiveCounts)
{
	// One non-exclusive and three exclusive waiters are queued for each row. A limit of 2
	// therefore wakes 1 + 2 = 3 tasks, while 0 means no limit and wakes all 4.
	const struct {
		const char *what;
		int nr_exclusive;
		size_t woken;
	} cases[] = {
		{"0 wakes all", 0, 4},
		{"2 wakes two exclusive waiters", 2, 3},
		{"more than there are wakes all", 9, 4},
	};
	for (const auto &c : cases) {
		fakes::woken.clear();
		// The previous round's waiters are gone but were never taken off the queue, so the head
		// has to be emptied before new ones are linked in.
		init_waitqueue_head(&head);
		Waiter n(&head, false), a(&head, true), b(&head, true), d(&head, true);
		__wake_up(&head, TASK_NORMAL, c.nr_exclusive, nullptr);
		EXPECT_EQ(c.woken, fakes::woken.size()) << c.what;
	}
}

TEST_F(WaitQueue, RunningExclusiveWaiterDoesNotUseTheWakeUp)
{
	Waiter a(&head, true), b(&head, true);
	// A running task does not match TASK_NORMAL. Its wake fails and leaves the count of 1 for b.
	a.task->run_state = TASK_RUNNING;
	__wake_up(&head, TASK_NORMAL, 1, nullptr);
	ASSERT_EQ(1u, fakes::woken.size());
	EXPECT_EQ(b.task, fakes::woken[0]) << "the next exclusive waiter is woken";
}

TEST_F(WaitQueue, ModeSelectsStates)
{
	Waiter deep(&head, false, TASK_UNINTERRUPTIBLE), light(&head, false, TASK_INTERRUPTIBLE);
	wake_up_interruptible_all(&head);
	ASSERT_EQ(1u, fakes::woken.size());
	EXPECT_EQ(light.task, fakes::woken[0]) << "interruptible-only mode leaves a deep sleeper";
	// The total is 2 and not 3: the deep sleeper is added, and light, already woken, is not
	// recorded again.
	wake_up_all(&head);
	EXPECT_EQ(2u, fakes::woken.size());
}

TEST_F(WaitQueue, AutoremoveUnlinksOnlyWhenItWoke)
{
	task_struct *self = fakes::new_task();
	fakes::set_current(self);
	// The entry is bound to the current task, so set_current has to come first.
	DEFINE_WAIT(entry);
	prepare_to_wait(&head, &entry, TASK_UNINTERRUPTIBLE);
	EXPECT_TRUE(waitqueue_active(&head));
	EXPECT_EQ(TASK_UNINTERRUPTIBLE, self->run_state);
	wake_up_interruptible(&head);
	EXPECT_TRUE(waitqueue_active(&head)) << "not woken: stays queued";
	wake_up(&head);
	EXPECT_FALSE(waitqueue_active(&head)) << "woken: unlinked and self-linked";
	EXPECT_TRUE(list_empty(&entry.task_list));
	// The entry is already off the queue here. finish_wait has to cope with that and still put the
	// task back to running.
	finish_wait(&head, &entry);
	EXPECT_EQ(TASK_RUNNING, self->run_state);
}

TEST_F(WaitQueue, AbortExclusiveWaitPassesTheWakeUpOn)
{
	task_struct *self = fakes::new_task();
	fakes::set_current(self);
	DEFINE_WAIT(entry);
	prepare_to_wait_exclusive(&head, &entry, TASK_INTERRUPTIBLE);
	// Queued behind self, so the single exclusive wake below reaches self first.
	Waiter next(&head, true);
	wake_up(&head);
	ASSERT_EQ(1u, fakes::woken.size());
	EXPECT_EQ(self, fakes::woken[0]);
	// Woken, but giving up (a signal): the next exclusive waiter gets it.
	abort_exclusive_wait(&head, &entry, TASK_NORMAL, nullptr);
	// The wake had already unlinked the entry, which is how the abort can tell that a wake-up was
	// used up and must be handed on.
	ASSERT_EQ(2u, fakes::woken.size());
	EXPECT_EQ(next.task, fakes::woken[1]);

	// Not woken yet: it only leaves the queue.
	fakes::woken.clear();
	// The waiter is still queued but was woken above. Putting it back to sleep makes a wake-up
	// passed on by mistake show in the woken list.
	next.task->run_state = TASK_INTERRUPTIBLE;
	prepare_to_wait_exclusive(&head, &entry, TASK_INTERRUPTIBLE);
	abort_exclusive_wait(&head, &entry, TASK_NORMAL, nullptr);
	EXPECT_TRUE(fakes::woken.empty());
	EXPECT_TRUE(list_empty(&entry.task_list));
}

TEST_F(WaitQueue, RemovedEntryIsPoisoned)
{
	Waiter a(&head, false);
	remove_wait_queue(&head, &a.entry);
	// The links hold fixed marker values, unlike an autoremoved entry, which is linked to itself
	// and passes list_empty.
	EXPECT_EQ(reinterpret_cast<list_link *>(0x00100100), a.entry.task_list.next);
	EXPECT_EQ(reinterpret_cast<list_link *>(0x00200200), a.entry.task_list.prev);
	EXPECT_FALSE(waitqueue_active(&head));
}

TEST_F(WaitQueue, SyncKeyWakeToleratesNoHead)
{
	// The call must return without recording a wake, since the count of 1 below covers both calls.
	__wake_up_sync_key(nullptr, TASK_NORMAL, 1, nullptr);
	Waiter a(&head, true);
	__wake_up_sync(&head, TASK_NORMAL, 1);
	EXPECT_EQ(1u, fakes::woken.size());
}

TEST_F(WaitQueue, WokenFunctionSetsTheFlag)
{
	Waiter a(&head, false);
	// The callback is replaced after queueing, which works because it is looked up when the
	// wake-up happens.
	a.entry.func = woken_wake_function;
	wake_up(&head);
	EXPECT_TRUE(a.entry.flags & WQ_FLAG_WOKEN);
}

}  // namespace
