// The real-time and deadline classes driven by hand: the bandwidth
// arithmetic on its own, then the classes with a clock, a tick and timers
// the test advances and fires.
#include "../kernel_errno.h"
#include "../time/kernel_clock_ids.h"

#include <string>
#include <vector>

#include "../fakes.h"
#include "fake_rt_env.h"
#include "hrtimer.h"

using namespace quarn;

namespace {

// Checks the bandwidth formulas with tables of numbers, then runs whole scheduling scenarios on a
// simulated CPU. In a scenario ClassSim owns the loop: time advances, the running task's class
// charges it and may ask for a reschedule, due timers fire, and the test calls pick to switch.
// Because the run queue, clocks, limits and log are globals, each scenario builds a new ClassSim
// before creating tasks. Times are in nanoseconds, written as multiples of MS, except the
// microsecond limits and the slice in ticks.
constexpr u64 MS = 1000000;

// ---- Arithmetic --------------------------------------------------------------------

TEST(Bandwidth, Ratios)
{
	// The ratio is runtime / period in units of 1/2^20, rounded down: 2 of 10 gives 1048576 * 0.2
	// = 209715.2, stored as 209715.
	struct Case {
		const char *what;
		u64 period, runtime, ratio;
	} cases[] = {
		{"2 ms of 10 ms", 10 * MS, 2 * MS, 209715},
		{"the default real-time limit", 1000000000ULL, 950000000ULL, 996147},
		{"an unlimited runtime is all of it", 1000, RUNTIME_INF, 1 << 20},
		{"a period of 0 is nothing", 0, 5, 0},
		{"runtime equal to the period", 7, 7, 1 << 20},
		// Near the top of the range the shifted runtime must not wrap.
		{"large values", 1ULL << 42, 1ULL << 41, 1 << 19},
	};
	for (const Case &c : cases)
		EXPECT_EQ(sched_bw_ratio(c.period, c.runtime), c.ratio) << c.what;
}

TEST(Bandwidth, PeriodRefill)
{
	// What remains is rt_time less periods * runtime, floored at zero: 3000 ms less 3 * 950 ms
	// leaves 150 ms. In the last row the product is 2^70, which would wrap to 0 in 64 bits and
	// wrongly refill nothing.
	struct Case {
		const char *what;
		u64 rt_time, periods, runtime, left;
	} cases[] = {
		{"one period refills a runtime", 1000 * MS, 1, 950 * MS, 50 * MS},
		{"never below zero", 300 * MS, 1, 950 * MS, 0},
		{"several periods at once", 3000 * MS, 3, 950 * MS, 150 * MS},
		// Deadline time is charged with an unlimited real-time runtime: the
		// product of periods and runtime must not wrap to a small number.
		{"an unlimited runtime empties it", 5 * MS, 2, RUNTIME_INF, 0},
		{"a runtime of 0 refills nothing", 5 * MS, 4, 0, 5 * MS},
		{"many periods of a large runtime", 10 * MS, 1ULL << 40, 1ULL << 30, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(rt_period_refill(c.rt_time, c.periods, c.runtime), c.left) << c.what;
}

TEST(Bandwidth, OverflowTest)
{
	// Overflow means that remaining / (deadline - now) is greater than runtime / period. The
	// comparison is strict: 1 ms for the 5 ms left is exactly 20 % and fits, while 2 ms for 4 ms
	// is 50 % and does not.
	struct Case {
		const char *what;
		u64 deadline, now;
		s64 remaining;
		bool overflow;
	} cases[] = {
		// Reservation 2 ms of 10 ms: 20 %.
		{"half the budget for half the time fits", 10 * MS, 5 * MS, 1 * MS, false},
		{"a full budget with 4 ms left is 50 %", 10 * MS, 6 * MS, 2 * MS, true},
		{"exactly the bandwidth is no overflow", 10 * MS, 0, 2 * MS, false},
		{"a tiny budget far ahead fits", 1000 * MS, 0, 1 * MS, false},
		// 2^10 ns units: the products of values near 2^40 ns stay in 64 bits.
		{"long periods do not wrap", 1ULL << 40, 0, 1LL << 38, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(dl_entity_overflow(c.deadline, c.now, c.remaining, 2 * MS, 10 * MS), c.overflow) << c.what;
	// A very long reservation (1000 s of 2000 s): the plain products would
	// overflow 64 bits, the scaled ones do not.
	EXPECT_FALSE(dl_entity_overflow(2000000 * MS, 0, 900000 * MS, 1000000 * MS, 2000000 * MS));
	// With 500 s left, a budget of 900 s is 180 % against the reserved 50 %; from time 0 the same
	// budget was 45 % and fitted.
	EXPECT_TRUE(dl_entity_overflow(2000000 * MS, 1500000 * MS, 900000 * MS, 1000000 * MS, 2000000 * MS));
}

TEST(Bandwidth, Replenishment)
{
	// Each step adds one period to the deadline and one runtime to the budget until the budget is
	// above zero. From -2 ms the first step reaches only 0, so a second is needed and the deadline
	// moves from 10 to 30 ms. If the deadline still lies behind now, as 20 ms does at 100 ms, the
	// instance restarts at now + 10 ms with a full budget and the call returns true.
	struct Case {
		const char *what;
		u64 deadline, now;
		s64 remaining;
		u64 new_deadline;
		s64 new_remaining;
		bool lagged;
	} cases[] = {
		{"an exhausted budget gets one period", 10 * MS, 10 * MS, 0, 20 * MS, 2 * MS, false},
		{"an overrun of 1 ms carries over", 10 * MS, 10 * MS, -1 * static_cast<s64>(MS), 20 * MS,
		 1 * static_cast<s64>(MS), false},
		{"a budget of exactly 0 is not enough", 10 * MS, 10 * MS, -2 * static_cast<s64>(MS), 30 * MS,
		 2 * static_cast<s64>(MS), false},
		{"a budget left is kept", 10 * MS, 9 * MS, 1 * MS, 10 * MS, 1 * MS, false},
		{"far behind: restarted from now", 10 * MS, 100 * MS, 0, 110 * MS, 2 * MS, true},
	};
	for (const Case &c : cases) {
		dl_instance inst = {c.deadline, c.remaining};
		EXPECT_EQ(dl_replenish_instance(&inst, c.now, 2 * MS, 10 * MS, 10 * MS), c.lagged) << c.what;
		EXPECT_EQ(inst.deadline, c.new_deadline) << c.what;
		EXPECT_EQ(inst.remaining, c.new_remaining) << c.what;
	}
}

TEST(Bandwidth, AdmissionUpToTheLimit)
{
	// The limit is 996147 and each task asks for 209715: four make 838860, and a fifth would make
	// 1048575.
	dl_admission adm = {sched_bw_ratio(1000000000ULL, 950000000ULL), 0};
	u64 bw = sched_bw_ratio(10 * MS, 2 * MS);
	for (int i = 0; i < 4; i++)
		EXPECT_TRUE(dl_admit(&adm, false, true, 0, bw)) << "task " << i;
	EXPECT_EQ(adm.total, 4 * bw);
	EXPECT_FALSE(dl_admit(&adm, false, true, 0, bw)) << "the fifth passes 996147";
	EXPECT_EQ(adm.total, 4 * bw) << "a refusal changes nothing";
	EXPECT_TRUE(dl_admit(&adm, true, true, bw, bw)) << "unchanged parameters";
	// Only the difference counts for a task already admitted: 838860 - 209715 + 419430 is again
	// 1048575, past the limit.
	EXPECT_FALSE(dl_admit(&adm, true, true, bw, 2 * bw)) << "growing past the limit";
	EXPECT_TRUE(dl_admit(&adm, true, true, bw, bw / 2)) << "shrinking";
	EXPECT_EQ(adm.total, 3 * bw + bw / 2);
	EXPECT_TRUE(dl_admit(&adm, true, false, bw / 2, 0)) << "leaving the policy";
	EXPECT_EQ(adm.total, 3 * bw);
	// The total already stands for five full CPUs, so admission here can come only from the
	// unlimited setting.
	dl_admission unlimited = {RUNTIME_INF, 5ULL << 20};
	EXPECT_TRUE(dl_admit(&unlimited, false, true, 0, 1 << 20)) << "no limit";
}

// ---- The classes -------------------------------------------------------------------

struct ClassSim {
	cpu_run_queue *rq = &run_queue;
	std::vector<task_struct *> dl_tasks;

	// The order matters: reset_run_queue zeroes the whole run queue, so the real-time and deadline
	// queues are initialised after it, and the limits are stored before sched_bandwidth_boot_init
	// runs. The clocks go back to 0 so that the expected deadlines and tick numbers can be written
	// as absolute values.
	ClassSim(int runtime_us = 950000)
	{
		fakes::reset_run_queue();
		sysctl_sched_rt_period = 1000000;
		sysctl_sched_rt_runtime = runtime_us;
		sched_rr_timeslice = 25;
		fakes::hr_now = 0;
		fakes::top_task = nullptr;
		jiffies = 0;
		sched_bandwidth_boot_init();
		init_rt_run_queue(&rq->rt);
		init_deadline_run_queue(&rq->dl);
		fakes::clear_kernel_log();
	}

	task_struct *rt_task(int policy, int priority)
	{
		task_struct *task = fakes::new_task(0, policy);
		INIT_LIST_HEAD(&task->rt.run_list);
		task->rt.time_slice = static_cast<u32>(sched_rr_timeslice);
		task->rt_level = static_cast<u32>(priority);
		// A larger priority gives a smaller effective_prio, and the smaller number is the more
		// important one: priority 51 sorts ahead of 50.
		task->policy_prio = task->effective_prio = MAX_RT_PRIO - 1 - priority;
		task->sched_class = &rt_sched_class;
		return task;
	}

	task_struct *dl_task(u64 runtime, u64 deadline, u64 period)
	{
		task_struct *task = fakes::new_task(0, SCHED_DEADLINE);
		RB_CLEAR_NODE(&task->dl.tree_node);
		dl_init_task_timer(&task->dl);
		// Has to come before the assignments below, since it zeroes the reservation. It also marks
		// the entity as new, so the first enqueue sets up an instance, but it leaves boosted
		// alone.
		sched_clear_deadline_params(task);
		task->dl.boosted = 0;
		task->dl.runtime = runtime;
		task->dl.relative_deadline = deadline;
		task->dl.period = period;
		// Below every value rt_task gives out, so a deadline task outranks the real-time ones.
		task->policy_prio = task->effective_prio = -1;
		task->sched_class = &dl_sched_class;
		// fire_timers visits only tasks in this list; a deadline task built by hand does not get
		// its replenishment timer fired.
		dl_tasks.push_back(task);
		return task;
	}

	void enqueue(task_struct *task, int flags = 0)
	{
		// The class is called before queued_state changes, so during the call the task still shows
		// its old state; dequeue keeps the same order.
		task->sched_class->add_runnable(rq, task, flags);
		task->queued_state = TASK_ON_RQ_QUEUED;
	}

	void dequeue(task_struct *task, int flags = 0)
	{
		task->sched_class->remove_runnable(rq, task, flags);
		task->queued_state = 0;
	}

	// The core's class walk, highest first.
	task_struct *pick()
	{
		task_struct *prev = rq->current_task;
		// Cleared on the outgoing task before the choice, so that resched() afterwards reports
		// only requests made since this pick.
		clear_tsk_thread_flag(prev, TIF_NEED_RESCHED);
		const sched_class_ops *classes[] = {&dl_sched_class, &rt_sched_class, &fair_sched_class,
						    &idle_sched_class};
		task_struct *next = nullptr;
		// The first class to return a task wins. The idle class returns the idle task whenever it
		// is asked, so the walk ends with a task even when the queues are empty or throttled.
		for (const sched_class_ops *cls : classes)
			if ((next = cls->pick_next(rq, prev)))
				break;
		rq->current_task = next;
		// Both records of the current task are set, so code using get_current and code using the
		// run queue agree.
		fakes::set_current(next);
		return next;
	}

	bool resched() { return test_tsk_need_resched(rq->current_task); }

	void advance(u64 ns)
	{
		// The three clocks move together: the run queue's two serve the classes and hr_now serves
		// the timers. sched_update_rq_clock does nothing on the host, so the classes see exactly
		// the time written here.
		rq->clock_ns += ns;
		rq->task_clock_ns += ns;
		fakes::hr_now += static_cast<ktime>(ns);
	}

	void fire_timers()
	{
		// Each timer fires at most once per call, even when time has moved on by several of its
		// periods.
		fakes::fire_if_due(&rt_bandwidth.period_timer);
		for (task_struct *task : dl_tasks)
			fakes::fire_if_due(&task->dl.replenish_timer);
	}

	// One 4 ms tick: time moves, the running task is charged, due timers fire.
	void tick()
	{
		advance(4 * MS);
		jiffies = jiffies + 1;
		task_struct *curr = rq->current_task;
		// The idle class has no tick slot, so an idle CPU just lets time pass.
		if (curr->sched_class->tick)
			curr->sched_class->tick(rq, curr, 0);
		// Timers come after the charge: on a tick that lands on a period boundary, the elapsed 4
		// ms are counted before the refill.
		fire_timers();
	}

	// Counts matches that do not overlap. The text must not be empty, or the position would never
	// advance.
	int count(const std::string &text)
	{
		int n = 0;
		for (size_t at = 0; (at = fakes::kernel_log().find(text, at)) != std::string::npos; at += text.size())
			n++;
		return n;
	}
};

TEST(RtClass, PicksTheMostImportantListInQueueOrder)
{
	ClassSim sim;
	task_struct *low = sim.rt_task(SCHED_FIFO, 10);
	task_struct *first = sim.rt_task(SCHED_FIFO, 50);
	task_struct *second = sim.rt_task(SCHED_FIFO, 50);
	sim.enqueue(low);
	sim.enqueue(first);
	sim.enqueue(second);
	EXPECT_EQ(sim.rq->queued_count, 3u);
	EXPECT_EQ(sim.pick(), first);
	// The running task has to be taken off the queue before the next pick, or it would be chosen
	// again.
	sim.dequeue(first, DEQUEUE_SLEEP);
	EXPECT_EQ(sim.pick(), second);
	sim.dequeue(second, DEQUEUE_SLEEP);
	EXPECT_EQ(sim.pick(), low);
	sim.dequeue(low, DEQUEUE_SLEEP);
	EXPECT_EQ(sim.pick(), sim.rq->idle_task) << "the end marker stops the search";
	EXPECT_EQ(sim.rq->queued_count, 0u);
}

TEST(RtClass, EqualPriorityNeverPreempts)
{
	ClassSim sim;
	task_struct *running = sim.rt_task(SCHED_FIFO, 50);
	sim.enqueue(running);
	ASSERT_EQ(sim.pick(), running);
	task_struct *same = sim.rt_task(SCHED_FIFO, 50);
	sim.enqueue(same, ENQUEUE_WAKEUP);
	// Called directly because enqueue only queues the task and does not ask whether it should
	// preempt.
	rt_sched_class.check_preempt(sim.rq, same, 0);
	EXPECT_FALSE(sim.resched()) << "FIFO 50 waking beside FIFO 50";
	task_struct *higher = sim.rt_task(SCHED_FIFO, 51);
	sim.enqueue(higher, ENQUEUE_WAKEUP);
	rt_sched_class.check_preempt(sim.rq, higher, 0);
	EXPECT_TRUE(sim.resched()) << "FIFO 51 preempts";
	EXPECT_EQ(sim.pick(), higher);
}

TEST(RtClass, RoundRobinTasksAlternateEvery25Ticks)
{
	ClassSim sim;
	task_struct *a = sim.rt_task(SCHED_RR, 20), *b = sim.rt_task(SCHED_RR, 20);
	sim.enqueue(a);
	sim.enqueue(b);
	std::vector<task_struct *> runs;
	ASSERT_EQ(sim.pick(), a);
	for (int i = 0; i < 100; i++) {
		// Recorded before the tick, so entry i is the task that ran during tick i. The 25th tick
		// uses up the slice, and the switch shows first in entry 25. The 100 ticks are 400 ms,
		// well short of the 950 ms at which throttling would disturb the pattern.
		runs.push_back(sim.rq->current_task);
		sim.tick();
		if (sim.resched())
			sim.pick();
	}
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(runs[i], (i / 25) % 2 ? b : a) << "tick " << i;
	unsigned int slice = 0;
	EXPECT_EQ(rt_sched_class.round_robin_interval(sim.rq, a), 25u);
	task_struct *fifo = sim.rt_task(SCHED_FIFO, 20);
	EXPECT_EQ(rt_sched_class.round_robin_interval(sim.rq, fifo), slice) << "FIFO has no slice";
}

TEST(RtClass, AnRoundRobinTaskAloneKeepsRunning)
{
	ClassSim sim;
	task_struct *alone = sim.rt_task(SCHED_RR, 20);
	sim.enqueue(alone);
	ASSERT_EQ(sim.pick(), alone);
	for (int i = 0; i < 60; i++) {
		sim.tick();
		ASSERT_FALSE(sim.resched()) << "tick " << i;
	}
	// 60 ticks are two slices of 25 and 10 ticks more, which leaves 25 - 10 = 15.
	EXPECT_EQ(alone->rt.time_slice, 15u) << "reloaded twice, 10 ticks into the third slice";
}

TEST(RtClass, ABusyLoopIsThrottledAfter950msOfEachSecond)
{
	ClassSim sim;
	task_struct *loop = sim.rt_task(SCHED_FIFO, 10);
	sim.enqueue(loop);
	ASSERT_EQ(sim.pick(), loop);
	EXPECT_TRUE(hrtimer_active(&rt_bandwidth.period_timer)) << "the period timer runs";

	int throttled_at = -1, resumed_at = -1;
	// The timer is armed at time 0 and due at 1 s, which is tick 250. Two seconds are simulated,
	// and only the first throttling and the first return are kept.
	for (int t = 1; t <= 500; t++) {
		sim.tick();
		if (sim.resched()) {
			task_struct *next = sim.pick();
			if (next == sim.rq->idle_task && throttled_at < 0)
				throttled_at = t;
			if (next == loop && throttled_at > 0 && resumed_at < 0)
				resumed_at = t;
		}
	}
	// 238 ticks are 952 ms: the first charge past 950 ms.
	EXPECT_EQ(throttled_at, 238);
	EXPECT_EQ(resumed_at, 250) << "the period boundary at 1 s";
	EXPECT_EQ(sim.count("sched: RT throttling activated\n"), 1);
	// A second period throttles again, without a second message.
	for (int t = 0; t < 250; t++) {
		sim.tick();
		if (sim.resched())
			sim.pick();
	}
	EXPECT_EQ(sim.count("sched: RT throttling activated\n"), 1) << "once per boot";
}

TEST(RtClass, ThrottlingLeavesTheRestOfThePeriodToFairTasks)
{
	ClassSim sim;
	task_struct *loop = sim.rt_task(SCHED_FIFO, 10);
	task_struct *fair = fakes::new_task(0);
	sim.enqueue(loop);
	sim.enqueue(fair);
	sim.pick();
	u64 fair_ticks = 0;
	for (int t = 0; t < 750; t++) {  // three seconds
		// Counted before the tick, so a tick belongs to the task that runs through it, not to the
		// one picked at its end.
		if (sim.rq->current_task == fair)
			fair_ticks++;
		sim.tick();
		if (sim.resched())
			sim.pick();
	}
	// 12, 12 and 13 ticks (48 to 52 ms of each second): the run time
	// carried over a boundary moves the throttle point.
	EXPECT_EQ(fair_ticks, 37u);
	EXPECT_EQ(sim.rq->queued_count, 2u);
}

// 600 ticks are 2.4 s, so the loop crosses two period boundaries. With runtime equal to the
// period, 250 ticks fill the 1000 ms exactly without going past it, and the timer still runs; with
// -1 it is not started at all.
TEST(RtClass, NoThrottlingWithoutALimit)
{
	struct Case {
		const char *what;
		int runtime_us;
		bool timer;
	} cases[] = {
		{"sched_rt_runtime_us -1", -1, false},
		{"a runtime equal to the period", 1000000, true},
	};
	for (const Case &c : cases) {
		ClassSim sim(c.runtime_us);
		task_struct *loop = sim.rt_task(SCHED_FIFO, 10);
		sim.enqueue(loop);
		sim.pick();
		for (int t = 0; t < 600; t++) {
			sim.tick();
			ASSERT_FALSE(sim.resched()) << c.what << " tick " << t;
		}
		EXPECT_EQ(sim.rq->rt.throttled, 0) << c.what;
		EXPECT_EQ(hrtimer_active(&rt_bandwidth.period_timer), c.timer) << c.what;
		EXPECT_EQ(sim.count("throttling"), 0) << c.what;
	}
}

TEST(RtClass, HeadFlagQueuesFirst)
{
	ClassSim sim;
	task_struct *a = sim.rt_task(SCHED_FIFO, 30), *boosted = sim.rt_task(SCHED_FIFO, 30);
	sim.enqueue(a);
	// Without the flag the task would queue behind the other one of equal priority and a would be
	// picked.
	sim.enqueue(boosted, ENQUEUE_HEAD);
	EXPECT_EQ(sim.pick(), boosted);
}

TEST(DlClass, ASpinnerRuns2msPerPeriodAndResumesAtItsDeadline)
{
	ClassSim sim;
	task_struct *spin = sim.dl_task(2 * MS, 10 * MS, 10 * MS);
	sim.enqueue(spin);
	EXPECT_EQ(spin->dl.deadline, 10 * MS);
	EXPECT_EQ(spin->dl.remaining, static_cast<s64>(2 * MS));
	ASSERT_EQ(sim.pick(), spin);

	sim.advance(2 * MS);
	// The class's tick is called alone, so no timer fires here and the throttled state can be
	// examined first.
	dl_sched_class.tick(sim.rq, spin, 0);
	EXPECT_EQ(spin->dl.throttled, 1);
	EXPECT_TRUE(sim.resched());
	EXPECT_TRUE(hrtimer_is_queued(&spin->dl.replenish_timer));
	EXPECT_EQ(hrtimer_get_expires(&spin->dl.replenish_timer), static_cast<ktime>(10 * MS)) << "at the deadline";
	EXPECT_EQ(sim.pick(), sim.rq->idle_task);

	// Brings the clock to exactly 10 ms; a timer whose expiry equals hr_now counts as due.
	sim.advance(8 * MS);
	sim.fire_timers();
	EXPECT_EQ(spin->dl.throttled, 0);
	EXPECT_EQ(spin->dl.deadline, 20 * MS) << "the next instance";
	EXPECT_EQ(spin->dl.remaining, static_cast<s64>(2 * MS));
	EXPECT_TRUE(sim.resched());
	EXPECT_EQ(sim.pick(), spin);
}

TEST(DlClass, TheEarlierDeadlineRunsFirstEqualOnesInArrivalOrder)
{
	ClassSim sim;
	task_struct *late = sim.dl_task(1 * MS, 30 * MS, 30 * MS);
	task_struct *early = sim.dl_task(1 * MS, 10 * MS, 10 * MS);
	task_struct *early2 = sim.dl_task(1 * MS, 10 * MS, 10 * MS);
	sim.enqueue(late);
	sim.enqueue(early);
	sim.enqueue(early2);
	// The task with the 30 ms deadline was queued first, so arrival order decides only between the
	// two at 10 ms.
	EXPECT_EQ(sim.pick(), early);
	sim.dequeue(early, DEQUEUE_SLEEP);
	EXPECT_EQ(sim.pick(), early2);
	dl_sched_class.check_preempt(sim.rq, late, 0);
	EXPECT_FALSE(sim.resched()) << "a later deadline does not preempt";
}

TEST(DlClass, AWakeUpKeepsOrRenewsTheInstance)
{
	ClassSim sim;
	task_struct *task = sim.dl_task(2 * MS, 10 * MS, 10 * MS);
	sim.enqueue(task);
	sim.pick();
	sim.advance(1 * MS);
	// Taking the running task off the queue charges it up to now, which leaves 1 of its 2 ms.
	sim.dequeue(task, DEQUEUE_SLEEP);
	EXPECT_EQ(task->dl.remaining, static_cast<s64>(1 * MS));
	// Switches to the idle task, so the time that follows is not charged to the sleeper.
	sim.pick();

	// 1 ms over 8 ms is 12.5 %, so the old deadline stands.
	sim.advance(1 * MS);  // 2 ms: 1 ms left for 8 ms fits 20 %
	sim.enqueue(task, ENQUEUE_WAKEUP);
	EXPECT_EQ(task->dl.deadline, 10 * MS) << "kept";
	sim.dequeue(task, DEQUEUE_SLEEP);

	sim.advance(6 * MS);  // 8 ms: 1 ms for 2 ms is 50 %
	sim.enqueue(task, ENQUEUE_WAKEUP);
	// The new deadline is counted from the wake-up: 8 ms + 10 ms.
	EXPECT_EQ(task->dl.deadline, 18 * MS) << "renewed: the budget would overflow";
	EXPECT_EQ(task->dl.remaining, static_cast<s64>(2 * MS));
	sim.dequeue(task, DEQUEUE_SLEEP);

	sim.advance(100 * MS);
	sim.enqueue(task, ENQUEUE_WAKEUP);
	EXPECT_EQ(task->dl.deadline, 118 * MS) << "renewed: the deadline had passed";
}

TEST(DlClass, YieldGivesUpTheRestOfTheInstance)
{
	ClassSim sim;
	task_struct *task = sim.dl_task(2 * MS, 10 * MS, 10 * MS);
	sim.enqueue(task);
	ASSERT_EQ(sim.pick(), task);
	sim.advance(MS / 2);
	dl_sched_class.yield_current(sim.rq);
	EXPECT_EQ(task->dl.throttled, 1);
	EXPECT_EQ(task->fair.total_runtime, MS / 2);
	// The clock is now at 10.5 ms, half a millisecond after the timer was due. The new deadline is
	// still 20 ms, one period after the old one and not counted from the late firing.
	sim.advance(10 * MS);
	sim.fire_timers();
	EXPECT_EQ(task->dl.deadline, 20 * MS);
	// The 1.5 ms given up are not added to the new budget.
	EXPECT_EQ(task->dl.remaining, static_cast<s64>(2 * MS));
	EXPECT_EQ(task->dl.yielded, 0);
}

TEST(DlClass, ABoostedNormalTaskIsReplenishedFromItsDonor)
{
	ClassSim sim;
	task_struct *donor = sim.dl_task(2 * MS, 10 * MS, 10 * MS);
	task_struct *holder = fakes::new_task(0);
	RB_CLEAR_NODE(&holder->dl.tree_node);
	dl_init_task_timer(&holder->dl);
	sched_clear_deadline_params(holder);
	holder->dl.boosted = 1;
	holder->effective_prio = -1;
	holder->sched_class = &dl_sched_class;
	// Set before the enqueue, which takes the instance from the donor's parameters. The donor
	// itself is never queued.
	fakes::top_task = donor;
	sim.enqueue(holder, ENQUEUE_REPLENISH);
	EXPECT_EQ(holder->dl.deadline, 10 * MS) << "an instance from the donor's parameters";
	ASSERT_EQ(sim.pick(), holder);
	// 3 ms is 1 ms more than the donor's budget, which would throttle a task that is not boosted.
	sim.advance(3 * MS);
	dl_sched_class.tick(sim.rq, holder, 0);
	EXPECT_FALSE(hrtimer_active(&holder->dl.replenish_timer)) << "no timer for a boosted task";
	EXPECT_EQ(holder->dl.throttled, 0);
	// No reservation of its own: a fresh instance from now.
	EXPECT_EQ(holder->dl.remaining, static_cast<s64>(2 * MS));
	// 3 ms + 10 ms. Had the overrun been carried over as for an ordinary reservation, this would
	// be 20 ms with 1 ms of budget.
	EXPECT_EQ(holder->dl.deadline, 13 * MS);
}

TEST(DlClass, DeadlineTimeCountsTowardTheRealTimeBandwidth)
{
	ClassSim sim;
	// A budget of 8 ms keeps the task from being throttled during the 3 ms it runs.
	task_struct *task = sim.dl_task(8 * MS, 10 * MS, 10 * MS);
	sim.enqueue(task);
	sim.pick();
	sim.advance(3 * MS);
	dl_sched_class.tick(sim.rq, task, 0);
	EXPECT_EQ(sim.rq->rt.rt_time, 3 * MS);
}

}  // namespace
