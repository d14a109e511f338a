// The timer wheel: slot choice by distance, the re-arm rules, automatic
// slack, rounding to seconds, and expiry through the cascades.
#include "kernel_errno.h"
#include "kernel_clock_ids.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_time_env.h"
#include "interrupt.h"
#include "jiffies.h"
#include "timer.h"
#include "timer_internal.h"

using namespace quarn;

namespace {

// Checks where the wheel queues timers and when it runs them, by moving jiffies one at a time and
// raising the timer softirq after each step. Callbacks append their data to one shared list, so
// its contents give both which timers ran and in what order. Tests that need an exact expiry arm
// with mod_timer_pinned(), while mod_timer() may add slack to a far one. SetUp must wind jiffies
// back before it sets up the wheel, and the list is emptied for each test.
std::vector<unsigned long> fired;
void record_expiry(unsigned long data) { fired.push_back(data); }

class TimerWheel : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_time_env::reset();
		jiffies_64 = INITIAL_JIFFIES;
		timer_wheel_init();
		fired.clear();
	}
	// The tick's part: jiffies moves, the TIMER softirq runs.
	static void ticks(unsigned long n)
	{
		// Steps singly so that a timer runs at its own jiffy and a test can look at the list one
		// tick before and after.
		for (unsigned long i = 0; i < n; i++) {
			jiffies_64 = jiffies_64 + 1;
			softirq_raise(TIMER_SOFTIRQ);
			softirq_process_pending();
		}
	}
	// Returned by value, which is sound only because the timer is not queued yet: a queued one is
	// linked by address.
	static wheel_timer make_timer(unsigned long data)
	{
		wheel_timer t;
		setup_timer(&t, record_expiry, data);
		return t;
	}
};

TEST_F(TimerWheel, TheDistanceChoosesTheLevel)
{
	// The level boundaries are 2^8, 2^14, 2^20 and 2^26 jiffies. Each pair such as 255 and 256
	// takes the last distance of one level and the first of the next.
	struct {
		unsigned long delta;
		int level;
	} cases[] = {{0, 1}, {255, 1}, {256, 2}, {16383, 2}, {16384, 3}, {(1UL << 20) - 1, 3}, {1UL << 20, 4},
		     {1UL << 26, 5}};
	for (auto &c : cases) {
		wheel_timer t = make_timer(0);
		mod_timer_pinned(&t, jiffies + c.delta);
		EXPECT_EQ(wheel_timer_level(&t, nullptr), c.level) << "due in " << c.delta;
		// The timer is a local of the loop, so it must leave the wheel before it goes out of
		// scope.
		del_timer(&t);
	}
	wheel_timer past = make_timer(0);
	mod_timer_pinned(&past, jiffies - 10);
	unsigned int slot = 0;
	EXPECT_EQ(wheel_timer_level(&past, &slot), 1);
	EXPECT_EQ(slot, jiffies & 255) << "a past expiry runs at the next processed jiffy";
	del_timer(&past);
}

TEST_F(TimerWheel, ReArmingRules)
{
	wheel_timer t = make_timer(1);
	// The return value tells whether the timer was pending before the call, and this variant acts
	// only if it was.
	EXPECT_EQ(mod_timer_pending(&t, jiffies + 5), 0);
	EXPECT_FALSE(timer_pending(&t)) << "pending-only leaves an inactive timer alone";
	EXPECT_EQ(mod_timer(&t, jiffies + 5), 0);
	EXPECT_EQ(mod_timer(&t, jiffies + 5), 1) << "same expiry: pending, not re-queued";
	EXPECT_EQ(mod_timer_pending(&t, jiffies + 7), 1);
	EXPECT_EQ(t.expires, jiffies + 7);
	EXPECT_EQ(del_timer(&t), 1);
	EXPECT_EQ(del_timer(&t), 0);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(t.entry.prev), 0x00200200u) << "poisoned after deletion";
}

TEST_F(TimerWheel, AutomaticSlackMovesFarExpiriesALittle)
{
	wheel_timer t = make_timer(0);
	unsigned long near = jiffies + 200;
	mod_timer(&t, near);
	EXPECT_EQ(t.expires, near) << "under 256 ticks ahead: unchanged";
	// 1000 / 256 is 3 in whole ticks, the most by which the expiry may move here.
	unsigned long far = jiffies + 1000;
	mod_timer(&t, far);
	EXPECT_GE(t.expires, far);
	EXPECT_LE(t.expires, far + 3);
	set_timer_slack(&t, 0);
	mod_timer(&t, far);
	EXPECT_EQ(t.expires, far) << "an explicit slack of 0";
	del_timer(&t);
}

TEST_F(TimerWheel, RoundingToWholeSeconds)
{
	// Make jiffies a whole second so the cases read plainly.
	jiffies_64 = 0x100000000ULL + 1000;
	unsigned long second = jiffies + 500;
	// 1550 is 50 past a second and goes back to 1500. The limit is 250 / 4 = 62, so 1562 goes up
	// to 1750.
	EXPECT_EQ(round_jiffies(second + 50), second) << "a fifth of a second past rounds down";
	EXPECT_EQ(round_jiffies(second + 62), second + 250) << "a quarter rounds up";
	EXPECT_EQ(round_jiffies_up(second + 1), second + 250);
	// 1050 would become 1000, which is the present jiffy and no longer ahead.
	EXPECT_EQ(round_jiffies(jiffies + 50), jiffies + 50) << "rounding into the past keeps the input";
	// Rounds the absolute time and takes jiffies off again: 1000 + 550 goes to 1500, which is 500
	// from now.
	EXPECT_EQ(round_jiffies_relative(550), 500u);
}

TEST_F(TimerWheel, TimersExpireOnTheirJiffyThroughTheCascades)
{
	wheel_timer now = make_timer(0), soon = make_timer(1), later = make_timer(2), far = make_timer(3);
	unsigned long start = jiffies;
	mod_timer_pinned(&now, start);
	mod_timer_pinned(&soon, start + 3);
	mod_timer_pinned(&later, start + 300);
	// 20000 lies beyond 16384, so this timer starts on the third level and has to move down twice
	// before it can run.
	mod_timer_pinned(&far, start + 20000);
	ticks(1);
	EXPECT_EQ(fired, (std::vector<unsigned long>{0})) << "due now: runs at the next softirq";
	ticks(2);
	EXPECT_EQ(fired.size(), 2u);
	ticks(296);
	EXPECT_EQ(fired.size(), 2u) << "one tick early";
	ticks(1);
	EXPECT_EQ(fired, (std::vector<unsigned long>{0, 1, 2}));
	// 1 + 2 + 296 + 1 ticks have passed, so this stops at 19999, one short of the last expiry.
	ticks(20000 - 300 - 1);
	EXPECT_EQ(fired.size(), 3u);
	ticks(1);
	EXPECT_EQ(fired, (std::vector<unsigned long>{0, 1, 2, 3}));
	EXPECT_EQ(boot_tvec_bases.all_timers, 0u);
}

TEST_F(TimerWheel, ACallbackMayReArmItsOwnTimer)
{
	static wheel_timer self;
	static int runs;
	runs = 0;
	setup_timer(&self, [](unsigned long) {
		// Re-arms after the first and second run only. The runs take ticks 1 to 3 and the last two
		// of the five show that nothing follows.
		if (++runs < 3)
			mod_timer(&self, jiffies + 1);
	}, 0);
	mod_timer(&self, jiffies + 1);
	ticks(5);
	EXPECT_EQ(runs, 3);
	EXPECT_FALSE(timer_pending(&self));
}

TEST_F(TimerWheel, TryToDeleteReportsARunningCallback)
{
	static wheel_timer t;
	static int result;
	// Asks from inside the callback, where the timer is no longer queued but still running: -1.
	// After the softirq the same call finds it idle and returns 0.
	setup_timer(&t, [](unsigned long) { result = try_to_del_timer_sync(&t); }, 0);
	mod_timer(&t, jiffies + 1);
	ticks(1);
	EXPECT_EQ(result, -1);
	EXPECT_EQ(try_to_del_timer_sync(&t), 0);
}

}  // namespace
