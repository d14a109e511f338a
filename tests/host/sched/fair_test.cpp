// The fair class's arithmetic and choices, driven by hand: a clock the
// test advances, the class's tick, and a pick whenever it asks for one.
#include "../kernel_errno.h"

#include <map>
#include <vector>

#include "fake_sched.h"

using namespace quarn;

namespace {

constexpr u64 MS = 1000000;

// A small simulator over the one global run queue. Each constructor resets that queue, so only the
// latest simulator is valid, and tests with several cases build a new one for each.
struct FairSim {
	cpu_run_queue *rq = &run_queue;
	std::vector<task_struct *> tasks;
	// How long each stretch on the processor lasted, in order.
	std::vector<std::pair<task_struct *, u64>> stretches;

	FairSim() { fakes::reset_run_queue(); }

	// A child of the running task, queued as a new task is.
	task_struct *fork(int nice = 0, int policy = SCHED_NORMAL)
	{
		task_struct *task = fakes::new_task(nice, policy);
		// The fork hook leaves the virtual run time relative to min_vruntime, and queuing with
		// flags 0 makes it absolute. The two calls therefore belong together and in this order.
		fair_sched_class.on_fork(task);
		fair_sched_class.add_runnable(rq, task, 0);
		task->queued_state = TASK_ON_RQ_QUEUED;
		tasks.push_back(task);
		return task;
	}

	void pick()
	{
		task_struct *prev = rq->current_task;
		// The request is cleared before the pick. If it stayed set, the next tick's check would
		// see the old request and switch again.
		clear_tsk_thread_flag(prev, TIF_NEED_RESCHED);
		task_struct *next = fair_sched_class.pick_next(rq, prev);
		ASSERT_NE(next, nullptr);
		// The class only chooses. The simulator has to record the choice both in the run queue and
		// in the fake's current task, as the real switch would.
		rq->current_task = next;
		fakes::set_current(next);
	}

	// Two tasks that have taken turns for a while: the running one and
	// the one waiting in the tree.
	std::pair<task_struct *, task_struct *> two_tasks_running()
	{
		task_struct *a = fork();
		task_struct *b = fork();
		pick();
		run(20 * MS, MS / 2);
		task_struct *running = rq->current_task;
		// The order of the pair matters to callers: first the task on the processor, then the one
		// in the tree.
		return {running, running == a ? b : a};
	}

	// Runs for total ns in steps of step ns, ticking after each step and
	// switching when the tick asks for it.
	void run(u64 total, u64 step)
	{
		// Time since the last real switch. It carries on when a pick returns the same task, so a
		// stretch may span several picks.
		u64 since = 0;
		for (u64 t = 0; t < total; t += step) {
			// Both clocks advance by the same step before the tick, so the tick charges the whole
			// step to the running task.
			rq->clock_ns += step;
			rq->task_clock_ns += step;
			since += step;
			task_struct *curr = rq->current_task;
			fair_sched_class.tick(rq, curr, 0);
			if (test_tsk_need_resched(curr)) {
				pick();
				if (rq->current_task != curr) {
					// A stretch is recorded only when another task takes over, so the one still
					// running at the end is missing from the list.
					stretches.push_back({curr, since});
					since = 0;
				}
			}
		}
	}
};

TEST(FairClass, SliceSplitsThePeriodByWeight)
{
	// A slice is the period times the task's share of the total weight. Up to eight tasks share 6
	// ms, and 6 / 8 = 0.75 ms. From nine on the period grows by 0.75 ms a task, so the slice of
	// equal tasks stops shrinking.
	const struct {
		const char *what;
		int tasks;
		u64 slice;
	} cases[] = {
		{"two nice-0 tasks share the 6 ms period", 2, 3 * MS},
		{"eight still share 6 ms", 8, 750000},
		{"nine stretch the period to 9 x 0.75 ms", 9, 750000},
		{"sixteen get the minimum granularity each", 16, 750000},
	};
	for (const auto &c : cases) {
		FairSim sim;
		for (int i = 0; i < c.tasks; i++)
			sim.fork();
		u64 slice = fair_sched_slice(&run_queue.fair, &sim.tasks[0]->fair);
		// The inverse weights truncate: a few ns short at most.
		EXPECT_LE(slice, c.slice) << c.what;
		// The margin is one-sided, as truncation can only shorten: half of 6000000 comes out as
		// 2999998, for example.
		EXPECT_GE(slice + 5, c.slice) << c.what;
	}
}

TEST(FairClass, HogsAlternateWithTheirSlices)
{
	// Each step divides its expected stretch exactly, 6 x 0.5 ms and 3 x 0.25 ms, so a switch can
	// fall right at the end of a slice. A step that did not divide it would lengthen every stretch
	// to the next tick.
	const struct {
		const char *what;
		int tasks;
		u64 step;
		u64 stretch;
	} cases[] = {
		{"two nice-0 hogs alternate every 3 ms", 2, MS / 2, 3 * MS},
		{"nine nice-0 hogs run 0.75 ms each", 9, MS / 4, 750000},
	};
	for (const auto &c : cases) {
		FairSim sim;
		for (int i = 0; i < c.tasks; i++)
			sim.fork();
		sim.pick();
		sim.run(400 * MS, c.step);
		ASSERT_GT(sim.stretches.size(), 20u) << c.what;
		std::map<task_struct *, int> turns;
		// Every stretch is one slice. New tasks start a virtual slice
		// apart; once the early ones have caught up (the second half),
		// every task gets its turn in each round.
		size_t half = sim.stretches.size() / 2;
		// The loop starts at 1 because each stretch is compared with the one before it. The first
		// stretch's length is not checked.
		for (size_t i = 1; i < sim.stretches.size(); i++) {
			EXPECT_EQ(c.stretch, sim.stretches[i].second) << c.what << ": stretch " << i;
			EXPECT_NE(sim.stretches[i].first, sim.stretches[i - 1].first) << c.what;
			if (i >= half)
				turns[sim.stretches[i].first]++;
		}
		EXPECT_EQ(static_cast<size_t>(c.tasks), turns.size()) << c.what;
		int fewest = turns.begin()->second, most = fewest;
		for (auto &t : turns) {
			fewest = std::min(fewest, t.second);
			most = std::max(most, t.second);
		}
		// The counted window can begin or end in the middle of a round, so some tasks may have one
		// turn more than others.
		EXPECT_LE(most - fewest, 1) << c.what << ": turns are even";
	}
}

TEST(FairClass, WeightsShareTheProcessor)
{
	FairSim sim;
	task_struct *heavy = sim.fork(-5);
	task_struct *light = sim.fork(5);
	sim.pick();
	sim.run(4000 * MS, MS);
	// Both tasks are runnable for the whole 4 s, so their run times can only differ through their
	// weights.
	double ratio = static_cast<double>(heavy->fair.total_runtime) / light->fair.total_runtime;
	// 3121 / 335 = 9.3
	EXPECT_NEAR(ratio, 3121.0 / 335.0, 0.6) << "run time follows the weight ratio";
	// Virtual run times stay close: that is what the class balances.
	s64 gap = static_cast<s64>(heavy->fair.vruntime - light->fair.vruntime);
	// The unsigned difference is read as signed, so the result holds even if one value has
	// wrapped. The bound is wide because one 1 ms tick costs the light task about 1024 / 335 = 3
	// ms of virtual time.
	EXPECT_LT(std::llabs(gap), static_cast<long long>(60 * MS));
}

TEST(FairClass, WokenSleeperPlacedHalfALatencyBeforeMin)
{
	FairSim sim;
	sim.fork();
	sim.pick();
	// A single task runs for 100 ms to move min_vruntime forward, so that there is a past in which
	// a sleeper can lie.
	sim.run(100 * MS, MS);
	fair_run_queue *fair = &run_queue.fair;

	const struct {
		const char *what;
		s64 sleeper_offset;  // its vruntime relative to min_vruntime
		s64 placed;
	} cases[] = {
		{"a long sleeper gets 3 ms of credit, no more", -500 * static_cast<s64>(MS), -3 * static_cast<s64>(MS)},
		{"a recent sleeper keeps its own value", -1 * static_cast<s64>(MS), -1 * static_cast<s64>(MS)},
		{"a sleeper ahead of min is not moved back", 2 * static_cast<s64>(MS), 2 * static_cast<s64>(MS)},
	};
	for (const auto &c : cases) {
		task_struct *sleeper = fakes::new_task();
		u64 min = fair->min_vruntime;
		// Adding a negative offset after the cast to u64 works as a subtraction, since unsigned
		// arithmetic wraps.
		sleeper->fair.vruntime = min + static_cast<u64>(c.sleeper_offset);
		// The wake-up flag brings in the placement, which takes the later of the sleeper's own
		// value and min - 3 ms. With -500 ms the floor wins; with -1 ms or +2 ms the own value
		// does.
		fair_sched_class.add_runnable(&run_queue, sleeper, ENQUEUE_WAKEUP);
		EXPECT_EQ(static_cast<s64>(min) + c.placed, static_cast<s64>(sleeper->fair.vruntime)) << c.what;
		// Taking the sleeper off again returns the queue to one running task, so that each case
		// starts from the same load.
		fair_sched_class.remove_runnable(&run_queue, sleeper, DEQUEUE_SLEEP);
	}
}

TEST(FairClass, NewTaskStartsOneVirtualSliceLate)
{
	FairSim sim;
	task_struct *parent = sim.fork();
	sim.pick();
	sim.run(20 * MS, MS);
	u64 min = run_queue.fair.min_vruntime;
	task_struct *child = fakes::new_task();
	// The child has nice 0, so its virtual slice equals the real one and can be compared directly
	// below.
	u64 vslice = fair_sched_slice(&run_queue.fair, &child->fair);
	fair_sched_class.on_fork(child);
	// Stored relative to min_vruntime until it is first queued.
	EXPECT_EQ(vslice, child->fair.vruntime) << "min + one virtual slice, made relative";

	// A global setting that the reset at the end of the test must undo, or later tests would fork
	// under it.
	sysctl_sched_child_runs_first = 1;
	task_struct *second = fakes::new_task();
	// Read before the fork hook, which swaps the two values: the child would otherwise start
	// behind its parent.
	u64 parent_before = parent->fair.vruntime;
	fair_sched_class.on_fork(second);
	// The parent's old value is absolute, while the child's is stored relative, hence the
	// subtraction.
	EXPECT_EQ(parent_before - min, second->fair.vruntime) << "the child takes the parent's place";
	EXPECT_TRUE(test_tsk_need_resched(parent)) << "and the parent is rescheduled";
	sysctl_sched_child_runs_first = 0;
}

TEST(FairClass, WakeupPreemption)
{
	// The granularity is 1 ms scaled by the woken task's weight. At nice 5 that is 1 ms x 1024 /
	// 335, about 3 ms, so a lead of 2 ms is not enough there.
	const struct {
		const char *what;
		int woken_policy;
		int woken_nice;
		s64 behind;  // how far the running task is ahead of the woken one
		bool preempts;
	} cases[] = {
		{"ahead by more than the 1 ms granularity", SCHED_NORMAL, 0, 2 * static_cast<s64>(MS), true},
		{"ahead by less", SCHED_NORMAL, 0, static_cast<s64>(MS) / 2, false},
		{"the granularity is scaled to a light woken task", SCHED_NORMAL, 5, 2 * static_cast<s64>(MS), false},
		{"a batch task never preempts on wake-up", SCHED_BATCH, 0, 100 * static_cast<s64>(MS), false},
	};
	for (const auto &c : cases) {
		FairSim sim;
		task_struct *running = sim.fork();
		sim.pick();
		sim.run(50 * MS, MS);
		task_struct *woken = fakes::new_task(c.woken_nice, c.woken_policy);
		woken->fair.vruntime = running->fair.vruntime - static_cast<u64>(c.behind);
		// Enqueued as woken, without placement moving it.
		fair_sched_class.add_runnable(&run_queue, woken, 0);
		// Queuing with flags 0 added min_vruntime to the value, so it is set again. Changing a key
		// in place keeps the tree in order only because this task is the only one in it.
		woken->fair.vruntime = running->fair.vruntime - static_cast<u64>(c.behind);
		woken->queued_state = TASK_ON_RQ_QUEUED;
		// The run above may have left a request behind; after this only the preemption check can
		// set it.
		clear_tsk_thread_flag(running, TIF_NEED_RESCHED);
		fair_sched_class.check_preempt(&run_queue, woken, 0);
		EXPECT_EQ(c.preempts, test_tsk_need_resched(running)) << c.what;
	}

	FairSim sim;
	task_struct *idle_policy_task = sim.fork(0, SCHED_IDLE);
	sim.pick();
	task_struct *normal = sim.fork();
	// The normal task is put 100 ms later in virtual time, so only the policy, and not the run
	// times, can make it preempt.
	normal->fair.vruntime = idle_policy_task->fair.vruntime + 100 * MS;
	fair_sched_class.check_preempt(&run_queue, normal, 0);
	EXPECT_TRUE(test_tsk_need_resched(idle_policy_task)) << "any normal task preempts an idle-policy one";
}

TEST(FairClass, MinVruntimeWrapKeepsOrder)
{
	FairSim sim;
	// 2^20 ns is about 1 ms, so the first few ticks already carry the virtual times across zero.
	EXPECT_EQ(0xFFFFFFFFFFF00000ULL, run_queue.fair.min_vruntime) << "starts 2^20 ns below the wrap";
	task_struct *a = sim.fork();
	task_struct *b = sim.fork();
	sim.pick();
	// Two equal tasks get about 15 ms each, well past the wrap. A plain unsigned comparison would
	// put the wrapped values first and starve the other task.
	sim.run(30 * MS, MS / 2);
	EXPECT_LT(run_queue.fair.min_vruntime, 0x1000000000ULL) << "min_vruntime has wrapped";
	EXPECT_GT(a->fair.total_runtime, 10 * MS) << "both ran across the wrap";
	EXPECT_GT(b->fair.total_runtime, 10 * MS);
	// 30 ms in 3 ms turns gives about ten stretches, and the limit leaves room for the start-up.
	EXPECT_GE(sim.stretches.size(), 8u);
}

TEST(FairClass, YieldSkipsUnlessUnfair)
{
	FairSim sim;
	task_struct *a = sim.fork();
	sim.pick();
	fair_sched_class.yield_current(&run_queue);
	EXPECT_EQ(nullptr, run_queue.fair.skip) << "the only task: yield changes nothing";

	task_struct *b = sim.fork();
	// By virtual time alone a would go first. The skip mark passes it over, and b may run because
	// it is only 0.5 ms later, within the 1 ms granularity.
	b->fair.vruntime = a->fair.vruntime + MS / 2;
	fair_sched_class.yield_current(&run_queue);
	EXPECT_EQ(&a->fair, run_queue.fair.skip);
	sim.pick();
	EXPECT_EQ(b, run_queue.current_task) << "within the granularity the other task runs";
}

// The switch step's pick for a fair previous task decides a running task
// and one waiting one without the tree; it must choose, charge and leave
// the tree as the put-back-and-pick of the class's table does.
TEST(FairClass, PickOfTheRunningAndOneWaitingTaskMatchesTheTreePick)
{
	// The cases name a role and not an entity, because the tasks exist only once the simulator for
	// a case has run.
	enum buddy { NONE, PREV, WAITING };
	const struct {
		const char *what;
		s64 waiting_after;  // waiting's virtual run time minus prev's
		buddy next, last, skip;
	} cases[] = {
		{"no buddy, the waiting task first", -static_cast<s64>(MS), NONE, NONE, NONE},
		{"no buddy, the running task first", static_cast<s64>(MS), NONE, NONE, NONE},
		{"equal keys: the waiting task stays first", 0, NONE, NONE, NONE},
		{"a woken next buddy that is the leftmost", -3 * static_cast<s64>(MS), WAITING, NONE, NONE},
		{"the running task as next buddy, within the granularity", -static_cast<s64>(MS) / 2, PREV, NONE,
		 NONE},
		{"the running task as next buddy, too far behind", -2 * static_cast<s64>(MS), PREV, NONE, NONE},
		{"the running task as last buddy", -static_cast<s64>(MS) / 2, NONE, PREV, NONE},
		{"both buddies: next wins", -static_cast<s64>(MS) / 2, WAITING, PREV, NONE},
		{"a yielding leftmost, the other close", static_cast<s64>(MS) / 2, NONE, NONE, PREV},
		{"a yielding leftmost, the other far", 2 * static_cast<s64>(MS), NONE, NONE, PREV},
		{"the waiting task yielded, behind", -static_cast<s64>(MS) / 2, NONE, NONE, WAITING},
	};
	for (const auto &c : cases) {
		FairSim sim;
		const auto tasks = sim.two_tasks_running();
		task_struct *prev = tasks.first, *waiting = tasks.second;
		fair_run_queue *fair = &run_queue.fair;
		// The waiting task is the root and the running one is outside the tree, so changing the
		// waiting task's key below cannot break the order.
		ASSERT_EQ(&waiting->fair.tree_node, fair->tasks.rb_node) << c.what;
		// Relative to prev's value after the pick charges it (nice 0: the
		// virtual charge is the real one).
		constexpr u64 charge = MS / 4;
		// For waiting_after = -1 ms the key is set to prev + 0.25 - 1 = prev - 0.75 ms. The pick
		// then charges prev 0.25 ms, which makes the gap exactly 1 ms when the two are compared.
		waiting->fair.vruntime = prev->fair.vruntime + charge + static_cast<u64>(c.waiting_after);
		auto entity = [&](buddy which) -> sched_fair_entity * {
			return which == NONE ? nullptr : which == PREV ? &prev->fair : &waiting->fair;
		};
		// All three are assigned, including the null ones, so no buddy left over from the warm-up
		// run can affect the case.
		fair->next = entity(c.next);
		fair->last = entity(c.last);
		fair->skip = entity(c.skip);
		// The clocks move but no tick runs, so the 0.25 ms is still uncharged and each pick has to
		// account for it itself.
		run_queue.clock_ns += charge;
		run_queue.task_clock_ns += charge;

		// The tree's nodes are inside the entities, so the queue and both entities have to be
		// saved and restored together. The saved pointers remain valid because everything is
		// restored to the same addresses.
		const cpu_run_queue rq_before = run_queue;
		const sched_fair_entity prev_before = prev->fair, waiting_before = waiting->fair;
		task_struct *tree_pick = fair_pick_next_task(&run_queue, prev);
		const cpu_run_queue rq_tree = run_queue;
		const sched_fair_entity prev_tree = prev->fair, waiting_tree = waiting->fair;

		// The second pick must start from the same state as the first, including the uncharged
		// time, or the results could not be compared.
		run_queue = rq_before;
		prev->fair = prev_before;
		waiting->fair = waiting_before;
		task_struct *pick = fair_pick_next_after_fair(&run_queue, prev);

		EXPECT_EQ(tree_pick, pick) << c.what;
		// The tree pick's results come from the copies, while fair points into the live queue and
		// shows what the second pick left.
		EXPECT_EQ(rq_tree.fair.curr, fair->curr) << c.what;
		EXPECT_EQ(rq_tree.fair.next, fair->next) << c.what;
		EXPECT_EQ(rq_tree.fair.last, fair->last) << c.what;
		EXPECT_EQ(rq_tree.fair.skip, fair->skip) << c.what;
		EXPECT_EQ(rq_tree.fair.min_vruntime, fair->min_vruntime) << c.what;
		EXPECT_EQ(rq_tree.fair.leftmost, fair->leftmost) << c.what;
		EXPECT_EQ(rq_tree.fair.tasks.rb_node, fair->tasks.rb_node) << c.what;
		const struct {
			const sched_fair_entity *tree, *now;
		} entities[] = {{&prev_tree, &prev->fair}, {&waiting_tree, &waiting->fair}};
		for (const auto &e : entities) {
			EXPECT_EQ(e.tree->vruntime, e.now->vruntime) << c.what;
			// The start-of-slice fields are compared too, because later ticks measure from them
			// how long the task has run; a difference would only show up at a later switch.
			EXPECT_EQ(e.tree->slice_start, e.now->slice_start) << c.what;
			EXPECT_EQ(e.tree->total_runtime, e.now->total_runtime) << c.what;
			EXPECT_EQ(e.tree->total_at_slice_start, e.now->total_at_slice_start) << c.what;
		}
		// The one left waiting is the tree's black root without children.
		const sched_fair_entity *left_tree = pick == prev ? &waiting_tree : &prev_tree;
		// The node is checked only for the task that stays in the tree, as the picked one has left
		// it.
		const sched_fair_entity *left_now = pick == prev ? &waiting->fair : &prev->fair;
		EXPECT_EQ(left_tree->tree_node.parent_colour, left_now->tree_node.parent_colour) << c.what;
		EXPECT_EQ(left_tree->tree_node.rb_left, left_now->tree_node.rb_left) << c.what;
		EXPECT_EQ(left_tree->tree_node.rb_right, left_now->tree_node.rb_right) << c.what;
	}
}

// The switch step's inline pick after a task went to sleep, with one task
// waiting and no buddy, leaves what the class's pick leaves.
TEST(FairClass, PickOfTheSoleWaitingTaskAfterASleepMatchesTheClassPick)
{
	FairSim sim;
	auto [prev, waiting] = sim.two_tasks_running();
	// The quarter millisecond passes before the removal, so it is charged to the task going to
	// sleep and not to the waiting one.
	run_queue.clock_ns += MS / 4;
	run_queue.task_clock_ns += MS / 4;
	fair_sched_class.remove_runnable(&run_queue, prev, DEQUEUE_SLEEP);
	fair_run_queue *fair = &run_queue.fair;
	// Buddies left from the warm-up would take the pick out of the case under test.
	fair->next = fair->last = fair->skip = nullptr;

	// The snapshot is taken after the removal, so both picks start with prev already off the queue
	// and only the waiting task's entity needs restoring.
	const cpu_run_queue rq_before = run_queue;
	const sched_fair_entity waiting_before = waiting->fair;
	task_struct *class_pick = fair_pick_next_task(&run_queue, prev);
	const cpu_run_queue rq_class = run_queue;
	const sched_fair_entity waiting_class = waiting->fair;
	run_queue = rq_before;
	waiting->fair = waiting_before;

	// This pick takes no previous task, as the sleeper has already been charged and removed.
	EXPECT_EQ(class_pick, fair_pick_sole_waiting(&run_queue));
	EXPECT_EQ(waiting, class_pick);
	EXPECT_EQ(rq_class.fair.curr, fair->curr);
	EXPECT_EQ(rq_class.fair.tasks.rb_node, fair->tasks.rb_node);
	EXPECT_EQ(rq_class.fair.leftmost, fair->leftmost);
	EXPECT_EQ(rq_class.fair.min_vruntime, fair->min_vruntime);
	EXPECT_EQ(waiting_class.slice_start, waiting->fair.slice_start);
	EXPECT_EQ(waiting_class.total_at_slice_start, waiting->fair.total_at_slice_start);
	EXPECT_EQ(waiting_class.vruntime, waiting->fair.vruntime);

	fair->next = &waiting->fair;
	EXPECT_EQ(nullptr, fair_pick_sole_waiting(&run_queue)) << "a buddy: the class decides";
}

TEST(FairClass, CalcDeltaDividesByTheInverse)
{
	// The result is delta x weight x inverse / 2^32, with the inverse truncated. For a load of
	// 2048 the inverse is 2097151, and 6000000 x 1024 x 2097151 / 2^32 is 2999998 and a fraction.
	// For a load of 1024 it is 2^22 - 1, so a delta of 2^40 loses exactly 2^18.
	const struct {
		const char *what;
		u64 delta;
		u32 weight;
		u32 load;
		u64 expected;
	} cases[] = {
		{"half", 6000000, 1024, 2048, 2999998},
		{"a ninth (the inverse truncates)", 6750000, 1024, 9216, 749998},
		{"a large delta keeps its high bits", 1ULL << 40, 1024, 1024, (1ULL << 40) - (1ULL << 18)},
		{"weight above the load", 1000, 88761, 1024, 86680},
	};
	for (const auto &c : cases) {
		// An inverse of 0 means not computed yet; the call fills it in, which the second check
		// confirms.
		load_weight lw = {c.load, 0};
		EXPECT_EQ(c.expected, fair_calc_delta(c.delta, c.weight, &lw)) << c.what;
		EXPECT_EQ(0xFFFFFFFFu / c.load, lw.inv_weight) << c.what << ": inverse cached";
	}
}

}  // namespace
