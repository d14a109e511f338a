// Workqueues: the start-up's pools, workers and system queues, queueing
// and its pending rule, re-queueing while running, ordered queues,
// max_active clamping, delayed items, flushing and cancelling, unbound
// pools and their attribute files, and asynchronous calls.
#include "../kernel_errno.h"

#include "async.h"
#include "fake_wq_env.h"
#include "fakes.h"
#include "printk.h"
#include "workqueue.h"
#include "workqueue_internal.h"

using namespace quarn;

namespace {

// The start-up runs once per process: its pools and threads stay.
class Workqueue : public ::testing::Test {
protected:
	static void SetUpTestSuite() { fake_wq_env::start_workqueues(); }
	void SetUp() override { fakes::clear_kernel_log(); }
	// Lets woken threads finish, such as workers told to exit, so that they do not run in the
	// middle of the next test.
	void TearDown() override { fake_wq_env::settle(); }
};

// Tags in the order the items ran; shared by the tests, so one that checks it clears it first.
std::vector<std::string> ran;

// The item sits inside this struct, which is how record gets from the work_struct it is handed to
// the tag. wq must be set whenever requeue is above 0.
struct tagged_work {
	work_struct work;
	std::string tag;
	int requeue = 0;  // times the function queues its own item again
	workqueue *wq = nullptr;
};

void record(work_struct *work)
{
	tagged_work *t = container_of(work, &tagged_work::work);
	ran.push_back(t->tag);
	if (t->requeue > 0) {
		// Counted down before queueing, so requeue = 2 gives three runs and then stops.
		t->requeue--;
		EXPECT_TRUE(queue_work(t->wq, work)) << "the running item is not pending";
	}
}

// The caller deletes the item, and only once no queue holds its address any more.
tagged_work *new_work(const char *tag)
{
	auto *t = new tagged_work;
	INIT_WORK(&t->work, record);
	t->tag = tag;
	return t;
}

}  // namespace

TEST_F(Workqueue, StartUpMakesThePoolsWorkersAndSystemQueues)
{
	auto names = fake_wq_env::thread_names();
	ASSERT_GE(names.size(), 3u);
	// Threads are listed in order of creation. The names carry the CPU and the worker's number,
	// with H for the high-priority pool; unbound workers show u and the pool id instead of the
	// CPU.
	EXPECT_EQ("kworker/0:0", names[0]);
	EXPECT_EQ("kworker/0:0H", names[1]);
	EXPECT_EQ("kworker/u2:0", names[2]) << "the first unbound pool (events_unbound) has id 2";
	EXPECT_EQ(0, cpu_worker_pools[0].id);
	EXPECT_EQ(1, cpu_worker_pools[1].id);
	EXPECT_EQ(-20, cpu_worker_pools[1].attrs->nice);

	struct {
		workqueue *wq;
		const char *name;
		int max_active;
		bool unbound;
	} cases[] = {
		{system_wq, "events", 256, false},
		{system_highpri_wq, "events_highpri", 256, false},
		{system_long_wq, "events_long", 256, false},
		{system_unbound_wq, "events_unbound", 512, true},
		{system_freezable_wq, "events_freezable", 256, false},
		{system_power_efficient_wq, "events_power_efficient", 256, false},
		{system_freezable_power_efficient_wq, "events_freezable_power_", 256, false},  // 23 characters
	};
	for (auto &c : cases) {
		ASSERT_NE(nullptr, c.wq) << c.name;
		EXPECT_STREQ(c.name, c.wq->name);
		EXPECT_EQ(c.max_active, c.wq->saved_max_active) << c.name;
		EXPECT_EQ(c.unbound, (c.wq->flags & WORKQ_UNBOUND) != 0) << c.name;
	}
	EXPECT_EQ(&cpu_worker_pools[1], system_highpri_wq->cpu_pwqs->pool);
}

TEST_F(Workqueue, PendingItemIsQueuedOnceAndLaterWorkersAreNumbered)
{
	ran.clear();
	tagged_work *a = new_work("a");
	EXPECT_TRUE(queue_work(system_wq, &a->work));
	EXPECT_FALSE(queue_work(system_wq, &a->work)) << "already pending";
	EXPECT_EQ(WORK_BUSY_PENDING, work_busy(&a->work));
	fake_wq_env::settle();
	EXPECT_EQ(std::vector<std::string>{"a"}, ran);
	EXPECT_FALSE(work_pending(&a->work));
	EXPECT_EQ(0u, work_busy(&a->work));
	// The worker that found no idle worker left made one first.
	EXPECT_NE(nullptr, fake_wq_env::find_thread("kworker/0:1"));

	// One extra round: the queue_work below gives a run, record queues the item once more, and
	// with the earlier run the tag appears three times.
	a->requeue = 1;
	a->wq = system_wq;
	EXPECT_TRUE(queue_work(system_wq, &a->work));
	fake_wq_env::settle();
	EXPECT_EQ((std::vector<std::string>{"a", "a", "a"}), ran) << "queued again while running: runs once more";
	delete a;
}

TEST_F(Workqueue, OrderedQueueRunsItsItemsInOrder)
{
	workqueue *wq = alloc_ordered_workqueue("ordered_test", 0);
	ASSERT_NE(nullptr, wq);
	EXPECT_EQ(static_cast<unsigned int>(WORKQ_UNBOUND | WORKQ_ORDERED), wq->flags);
	EXPECT_EQ(1, wq->saved_max_active);
	ran.clear();
	tagged_work *items[] = {new_work("1"), new_work("2"), new_work("3")};
	for (auto *w : items)
		queue_work(wq, &w->work);
	// With max_active 1 only the first item is active; the other two are held back and carry the
	// delayed mark until their turn comes.
	EXPECT_TRUE(workqueue_congested(WORK_CPU_UNBOUND, wq)) << "the rest wait on the delayed list";
	EXPECT_TRUE(items[1]->work.data & WORK_STRUCT_DELAYED);
	fake_wq_env::settle();
	EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), ran);
	workqueue_set_max_active(wq, 5);
	EXPECT_EQ(1, wq->saved_max_active) << "ignored for ordered queues";
	destroy_workqueue(wq);
	fake_wq_env::settle();
	for (auto *w : items)
		delete w;
}

TEST_F(Workqueue, MaxActiveIsClampedWithTheWarning)
{
	workqueue *wq = alloc_workqueue("big", 0, 1000);
	ASSERT_NE(nullptr, wq);
	EXPECT_EQ(512, wq->saved_max_active);
	EXPECT_EQ(KERN_WARNING "workqueue: max_active 1000 requested for big is out of range, clamping between 1 and 512\n",
		  fakes::kernel_log());
	fakes::clear_kernel_log();
	// Here 0 is below the range and is clamped to 1, while 0 passed to alloc_workqueue asks for
	// the default of 256.
	workqueue_set_max_active(wq, 0);
	EXPECT_EQ(1, wq->saved_max_active);
	EXPECT_EQ(1, wq->cpu_pwqs->max_active);
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("max_active 0 requested for big"));
	destroy_workqueue(wq);

	wq = alloc_workqueue("a_name_longer_than_twenty_three", 0, 0);
	EXPECT_STREQ("a_name_longer_than_twen", wq->name) << "23 characters";
	EXPECT_EQ(256, wq->saved_max_active) << "0 is the default";
	destroy_workqueue(wq);
}

TEST_F(Workqueue, DelayedItemsAndTheirTimer)
{
	ran.clear();
	static delayed_work dw;
	INIT_DELAYED_WORK(&dw, [](work_struct *) { ran.push_back("d"); });
	// A fixed clock makes the expiry times exact: 1000 + 10 is 1010 and 1000 + 20 is 1020.
	fake_wq_env::set_jiffies(1000);

	EXPECT_TRUE(queue_delayed_work(system_wq, &dw, 0));
	EXPECT_FALSE(fake_wq_env::timer_armed(&dw.timer)) << "delay 0 queues at once";
	fake_wq_env::settle();
	EXPECT_EQ(std::vector<std::string>{"d"}, ran);

	// The result tells whether the item was pending, the opposite of queue_delayed_work, which
	// returns true when it queued an idle item.
	EXPECT_FALSE(mod_delayed_work(system_wq, &dw, 10)) << "it was idle";
	EXPECT_TRUE(fake_wq_env::timer_armed(&dw.timer));
	EXPECT_EQ(1010u, dw.timer.expires);
	EXPECT_FALSE(queue_delayed_work(system_wq, &dw, 3)) << "pending";
	EXPECT_TRUE(mod_delayed_work(system_wq, &dw, 20)) << "it was pending";
	// The new delay counts from the present jiffies and replaces the old one; it is not added to
	// 1010.
	EXPECT_EQ(1020u, dw.timer.expires);

	fake_wq_env::fire_timer(&dw.timer);
	fake_wq_env::settle();
	EXPECT_EQ((std::vector<std::string>{"d", "d"}), ran);

	queue_delayed_work(system_wq, &dw, 5);
	// Removes the timer before it fires, so ran still holds two entries at this point.
	EXPECT_TRUE(cancel_delayed_work(&dw));
	EXPECT_FALSE(fake_wq_env::timer_armed(&dw.timer));
	EXPECT_FALSE(delayed_work_pending(&dw));
	EXPECT_FALSE(cancel_delayed_work(&dw)) << "idle";

	queue_delayed_work(system_wq, &dw, 5);
	// The test neither advances jiffies nor fires the timer here, so the third run comes from the
	// flush alone.
	EXPECT_TRUE(flush_delayed_work(&dw)) << "the timer's item is queued now and waited for";
	EXPECT_EQ((std::vector<std::string>{"d", "d", "d"}), ran);
}

TEST_F(Workqueue, FlushAndCancelItems)
{
	ran.clear();
	tagged_work *never = new_work("never");
	EXPECT_FALSE(flush_work(&never->work)) << "never queued";
	EXPECT_FALSE(cancel_work_sync(&never->work));

	tagged_work *a = new_work("a");
	queue_work(system_wq, &a->work);
	// The wait inside runs the worker, so no settle is needed before looking at ran.
	EXPECT_TRUE(flush_work(&a->work));
	EXPECT_EQ(std::vector<std::string>{"a"}, ran);
	EXPECT_FALSE(flush_work(&a->work)) << "neither queued nor running";

	queue_work(system_wq, &a->work);
	EXPECT_TRUE(cancel_work_sync(&a->work)) << "it was pending";
	fake_wq_env::settle();
	EXPECT_EQ(std::vector<std::string>{"a"}, ran) << "the cancelled item did not run";
	EXPECT_EQ(WORK_DATA_INIT, a->work.data);

	tagged_work *b = new_work("b"), *c = new_work("c");
	queue_work(system_long_wq, &b->work);
	queue_work(system_long_wq, &c->work);
	flush_workqueue(system_long_wq);
	EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), ran);
	flush_workqueue(system_long_wq);  // nothing in flight: returns at once
	for (auto *w : {never, a, b, c})
		delete w;
}

TEST_F(Workqueue, DrainingAcceptsOnlyChainedItems)
{
	workqueue *wq = alloc_workqueue("drain_test", 0, 0);
	ran.clear();
	tagged_work *chain = new_work("chain");
	// The item queues itself twice while the drain is going on, so the drain must wait for three
	// runs before the queue counts as empty.
	chain->requeue = 2;
	chain->wq = wq;
	queue_work(wq, &chain->work);
	drain_workqueue(wq);
	EXPECT_EQ((std::vector<std::string>{"chain", "chain", "chain"}), ran) << "its own items may queue";

	tagged_work *outside = new_work("outside");
	// Set by hand to hold the queue in the draining state while the test, which is no worker of
	// it, queues an item.
	wq->flags |= WORKQ_DRAINING;
	EXPECT_TRUE(queue_work(wq, &outside->work)) << "the pending bit is taken";
	EXPECT_TRUE(list_empty(&outside->work.entry)) << "but the item is dropped";
	// Cleared again before destroy_workqueue. The outside item is on no list, so it can be deleted
	// although it never ran.
	wq->flags &= ~WORKQ_DRAINING;
	destroy_workqueue(wq);
	delete chain;
	delete outside;
}

TEST_F(Workqueue, UnboundQueuesShareAPoolUntilTheirNiceDiffers)
{
	workqueue *a = alloc_workqueue("ua", WORKQ_UNBOUND, 0);
	workqueue *b = alloc_workqueue("ub", WORKQ_UNBOUND, 0);
	char ba[32], bb[32];
	wq_pool_ids_show(a, ba);
	wq_pool_ids_show(b, bb);
	EXPECT_STREQ(ba, bb);
	EXPECT_STREQ("0:2\n", ba) << "events_unbound's pool";

	// An accepted store returns the count it was given, here 4. The new nice value moves a to a
	// different pool and leaves b in the shared one.
	EXPECT_EQ(4, wq_nice_store(a, "-5\n", 4));
	wq_pool_ids_show(a, ba);
	wq_pool_ids_show(b, bb);
	EXPECT_STRNE(ba, bb) << "only a moved";
	EXPECT_STREQ("0:2\n", bb);
	char nice[16];
	wq_nice_show(a, nice);
	EXPECT_STREQ("-5\n", nice);
	EXPECT_EQ(-EINVAL, wq_nice_store(a, "20", 2));
	EXPECT_EQ(-EINVAL, wq_nice_store(a, "x", 1));

	char text[16];
	wq_per_cpu_show(a, text);
	EXPECT_STREQ("0\n", text);
	wq_per_cpu_show(system_wq, text);
	EXPECT_STREQ("1\n", text);
	wq_cpumask_show(a, text);
	EXPECT_STREQ("1\n", text);
	wq_numa_show(a, text);
	EXPECT_STREQ("1\n", text);
	EXPECT_EQ(2, wq_numa_store(a, "0\n", 2));
	wq_numa_show(a, text);
	EXPECT_STREQ("0\n", text);
	EXPECT_EQ(-EINVAL, wq_numa_store(a, "no", 2));

	ran.clear();
	tagged_work *w = new_work("unbound");
	queue_work(a, &w->work);
	fake_wq_env::settle();
	EXPECT_EQ(std::vector<std::string>{"unbound"}, ran);
	destroy_workqueue(a);
	destroy_workqueue(b);
	fake_wq_env::settle();
	delete w;
}

TEST_F(Workqueue, MaxActiveFileRefusesBadValues)
{
	workqueue *wq = alloc_workqueue("writeback_like", WORKQ_UNBOUND, 0);
	// The order matters: the refused values come first and must leave the default 256, then 5 is
	// taken and the result 2 is the length of its text.
	struct {
		const char *text;
		long result;
		int max_active;
	} cases[] = {
		{"0", -EINVAL, 256},   // below 1
		{"-3", -EINVAL, 256},  // negative
		{"abc", -EINVAL, 256}, // not a number
		{"5\n", 2, 5},
	};
	for (auto &c : cases) {
		EXPECT_EQ(c.result, wq_max_active_store(wq, c.text, strlen(c.text))) << c.text;
		EXPECT_EQ(c.max_active, wq->saved_max_active) << c.text;
	}
	char text[16];
	wq_max_active_show(wq, text);
	EXPECT_STREQ("5\n", text);
	destroy_workqueue(wq);
	EXPECT_EQ(nullptr, alloc_ordered_workqueue("ordered_sysfs", WORKQ_IN_SYSFS)) << "ordered queues are not shown";
}

TEST_F(Workqueue, ReclaimQueueGetsARescuerNamedAfterIt)
{
	workqueue *wq = alloc_workqueue("writeback", WORKQ_MEM_RECLAIM | WORKQ_FREEZABLE | WORKQ_UNBOUND, 0);
	ASSERT_NE(nullptr, wq);
	ASSERT_NE(nullptr, wq->rescuer);
	fake_wq_env::thread *rescuer = fake_wq_env::find_thread("writeback");
	ASSERT_NE(nullptr, rescuer);
	fake_wq_env::settle();
	EXPECT_FALSE(rescuer->exited);
	// Stopping the rescuer runs its loop until it returns, hence exit code 0 with no settle.
	destroy_workqueue(wq);
	EXPECT_TRUE(rescuer->exited) << "stopped with its queue";
	EXPECT_EQ(0, rescuer->exit_code);
}

// Idle workers are retired 300 s after they went idle, the longest idle
// first, but two are always kept.
TEST_F(Workqueue, IdleWorkersRetireAfterTheTimeout)
{
	workqueue *wq = alloc_workqueue("idle_test", WORKQ_UNBOUND, 0);
	wq_nice_store(wq, "7", 1);  // a pool of its own, with one idle worker
	worker_pool *pool = wq->numa_pwq_tbl[0]->pool;
	fake_wq_env::set_jiffies(5000);
	// Adds a second idle worker at jiffies 5000; the third, at 6000, is the first above the two
	// that are kept and so arms the timer.
	worker_create(pool);
	EXPECT_FALSE(fake_wq_env::timer_armed(&pool->idle_timer)) << "two idle workers are never too many";
	fake_wq_env::set_jiffies(6000);
	worker_create(pool);
	fake_wq_env::settle();
	ASSERT_EQ(3, pool->nr_idle);
	ASSERT_TRUE(fake_wq_env::timer_armed(&pool->idle_timer));
	// The longest idle worker is at the tail, so its last_active sets the due time. The 300 s are
	// 75000 jiffies, at 250 a second.
	worker *oldest = list_last_entry(&pool->idle_list, worker, entry);
	unsigned long due = oldest->last_active + 75000;
	EXPECT_EQ(due, pool->idle_timer.expires);

	fake_wq_env::set_jiffies(due - 1);
	fake_wq_env::fire_timer(&pool->idle_timer);
	EXPECT_EQ(3, pool->nr_idle) << "too early";
	EXPECT_EQ(due, pool->idle_timer.expires) << "re-armed for the due time";
	// Saved now because the worker must not be read once it has died, while its task stays
	// readable.
	task_struct *task = oldest->task;
	fake_wq_env::set_jiffies(due);
	fake_wq_env::fire_timer(&pool->idle_timer);
	// The count falls in the timer function itself; the thread gets to its end only in the settle
	// that follows.
	EXPECT_EQ(2, pool->nr_idle);
	fake_wq_env::settle();
	EXPECT_STREQ("kworker/dying", task->comm) << "the longest idle one died";
	destroy_workqueue(wq);
	fake_wq_env::settle();
}

TEST_F(Workqueue, ExecuteInProcessContextRunsAtOnce)
{
	static int calls;
	execute_work ew;
	// The test is not in interrupt context, so the function is called directly and the result is
	// 0; ew is then not queued.
	EXPECT_EQ(0, execute_in_process_context([](work_struct *) { calls++; }, &ew));
	EXPECT_EQ(1, calls);
}

// ---- Asynchronous calls ------------------------------------------------------------

namespace {

std::vector<async_cookie_t> async_ran;
void async_record(void *, async_cookie_t cookie) { async_ran.push_back(cookie); }

}  // namespace

TEST_F(Workqueue, AsyncCallsAndTheirCookies)
{
	async_ran.clear();
	async_synchronize_full();  // nothing pending: returns at once
	async_cookie_t first = async_schedule(async_record, nullptr);
	async_cookie_t second = async_schedule(async_record, nullptr);
	EXPECT_EQ(first + 1, second);
	EXPECT_TRUE(get_current()->flags & PF_USED_ASYNC);
	EXPECT_TRUE(async_ran.empty()) << "queued, not run";
	// The wait covers cookies below the given one, not the cookie itself.
	async_synchronize_cookie(first);
	EXPECT_TRUE(async_ran.empty()) << "nothing below the first cookie: no wait";
	async_synchronize_cookie(second);
	ASSERT_FALSE(async_ran.empty());
	// Only the first entry is checked: the second call may have run too while the test waited.
	EXPECT_EQ(first, async_ran[0]) << "every call below the cookie";
	async_synchronize_full();
	EXPECT_EQ((std::vector<async_cookie_t>{first, second}), async_ran);

	// A domain that is not registered is invisible to the full wait.
	static ASYNC_DOMAIN_EXCLUSIVE(private_domain);
	async_ran.clear();
	async_schedule_domain(async_record, nullptr, &private_domain);
	async_synchronize_full_domain(&private_domain);
	EXPECT_EQ(1u, async_ran.size());

	// The next allocation fails, so async_schedule has no room for an entry and calls the function
	// itself. Failing is turned off right after, before other code allocates.
	fakes::fail_allocations_after(0);
	async_cookie_t direct = async_schedule(async_record, nullptr);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(direct, async_ran.back()) << "no memory: run in the caller with a fresh cookie";
}
