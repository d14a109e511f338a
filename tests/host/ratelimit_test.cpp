// Rate limiting, dynamic queue limits and flexible proportions.
#include "kernel_errno.h"

#include "dynamic_queue_limits.h"
#include "fakes.h"
#include "flex_proportions.h"
#include "jiffies.h"
#include "printk.h"
#include "ratelimit.h"

using namespace quarn;

// The first limiter allows 10 events in 1250 jiffies, the second none, and the third has no
// interval. The limiters take their time from jiffies, so the test moves the clock by hand and the
// order of the calls matters.
TEST(Ratelimit, SuppressesAndReports)
{
	jiffies = 1000;
	fakes::clear_kernel_log();
	DEFINE_RATELIMIT_STATE(rs, 1250, 10);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(1, ___ratelimit(&rs, "probe")) << "call " << i + 1;
	EXPECT_EQ(0, ___ratelimit(&rs, "probe")) << "the 11th within the window";
	// One jiffy past the interval, so the window opened at 1000 is over however the boundary
	// itself is treated. The next call starts a new window, logs the one refused call and sets
	// missed back to 0.
	jiffies = jiffies + 1251;
	EXPECT_EQ(1, ___ratelimit(&rs, "probe"));
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("probe: 1 callbacks suppressed\n")) << fakes::kernel_log();
	EXPECT_EQ(0, rs.missed);

	DEFINE_RATELIMIT_STATE(none, 1250, 0);
	EXPECT_EQ(0, ___ratelimit(&none, "zero"));
	EXPECT_EQ(0, ___ratelimit(&none, "zero"));
	jiffies = jiffies + 1251;
	fakes::clear_kernel_log();
	// The report counts the two earlier refusals and not this one: it is written before the third
	// call is itself refused, so the text says 2.
	EXPECT_EQ(0, ___ratelimit(&none, "zero")) << "burst 0 refuses every event";
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("zero: 2 callbacks suppressed\n")) << fakes::kernel_log();

	// The burst is 0 here as well, which refused every event above, so the interval has to be
	// looked at before the burst.
	DEFINE_RATELIMIT_STATE(off, 0, 0);
	EXPECT_EQ(1, ___ratelimit(&off, "off")) << "interval 0 disables limiting";
}

TEST(DynamicQueueLimits, StarvationRaisesSlackLowers)
{
	jiffies = 0;
	dynamic_queue_limit dql;
	dql_init(&dql, 250);
	EXPECT_EQ(0u, dql.limit);
	EXPECT_EQ(DQL_MAX_LIMIT, dql.maximum_limit);

	dql_add_queued(&dql, 1000);
	dql_completed(&dql, 1000);  // over the limit of 0 and now empty: starved
	EXPECT_EQ(1000u, dql.limit);
	// adjusted_limit is the limit plus all bytes completed so far, 1000 + 1000, so it can be
	// compared with the running total queued. The room is then 2000 - 1000 = 1000.
	EXPECT_EQ(2000u, dql.adjusted_limit);
	EXPECT_GE(dql_room(&dql), 0);

	// Busy with slack: 3000 queued, 100 completed at a time.
	dql_add_queued(&dql, 3000);
	dql_completed(&dql, 100);
	unsigned int before = dql.limit;
	// Slack was first seen at jiffy 0 and the hold time is 250, so by 300 it has lasted long
	// enough for the limit to fall.
	jiffies = 300;
	dql_completed(&dql, 100);
	EXPECT_LT(dql.limit, before) << "slack held past the hold time lowers the limit";

	dql.maximum_limit = 500;
	dql_completed(&dql, 100);
	EXPECT_LE(dql.limit, 500u) << "clamped to the maximum";
	dql_reset(&dql);
	EXPECT_EQ(0u, dql.limit);
}

TEST(DynamicQueueLimits, ExactLimits)
{
	jiffies = 0;
	dynamic_queue_limit dql;
	dql_init(&dql, 250);
	dql_add_queued(&dql, 1000);
	dql_completed(&dql, 1000);
	EXPECT_EQ(1000u, dql.limit) << "starved: grown by the bytes completed beyond the previous queued total";
	EXPECT_EQ(0u, dql.previous_over_limit) << "a changed limit takes the over-limit as 0";

	dql_add_queued(&dql, 3000);
	dql_completed(&dql, 100);
	EXPECT_EQ(1000u, dql.limit) << "nothing was in flight at the previous completion";
	EXPECT_EQ(2000u, dql.previous_over_limit) << "4000 queued, 1000 completed, limit 1000";
	dql_completed(&dql, 100);
	EXPECT_EQ(1000u, dql.limit) << "slack seen, but within the hold time";
	EXPECT_EQ(2800u, dql.lowest_slack) << "limit 1000 + previous over-limit 2000 - 2 x 100";
	jiffies = 300;
	// The completion before this one left 4000 - 1100 - 1000 = 1900 over the limit, so the slack
	// is now 1000 + 1900 - 2 x 100 = 2700, below the 2800 held so far. The limit is unsigned, so
	// taking 2700 from 1000 must stop at 0 and not wrap.
	dql_completed(&dql, 100);
	EXPECT_EQ(0u, dql.limit) << "held past the hold time: lowered by the lowest slack 2700, not below 0";
	// The search for the lowest slack starts over from the largest value, so the next slack seen
	// replaces it.
	EXPECT_EQ(~0u, dql.lowest_slack);

	// Draining the queue while over the limit is starvation.
	dql_completed(&dql, 2700);
	EXPECT_EQ(0u, dql.limit) << "nothing beyond the previous queued total, no previous over-limit";
	EXPECT_EQ(2700u, dql.previous_over_limit);
	EXPECT_EQ(4000u, dql.completed_total);
	dql_add_queued(&dql, 500);
	dql_completed(&dql, 500);
	EXPECT_EQ(3200u, dql.limit) << "500 beyond the previous queued total plus the previous over-limit 2700";
	// All 4500 bytes queued are completed, so the room is the whole limit: 3200 + 4500 - 4500.
	EXPECT_EQ(3200, dql_room(&dql));
}

TEST(DynamicQueueLimits, ResetThenClampToMinimum)
{
	jiffies = 0;
	dynamic_queue_limit dql;
	dql_init(&dql, 250);
	dql.minimum_limit = 1500;
	dql_reset(&dql);
	EXPECT_EQ(0u, dql.limit) << "reset leaves the limit at 0";
	// Completing 0 bytes is allowed and still runs the clamp. With nothing completed,
	// adjusted_limit equals the limit.
	dql_completed(&dql, 0);
	EXPECT_EQ(1500u, dql.limit) << "the next completion clamps it to the minimum";
	EXPECT_EQ(1500u, dql.adjusted_limit);
}

TEST(FlexProportions, PeriodsAndFractions)
{
	fprop_global_state g;
	fprop_global_setup(&g);
	EXPECT_FALSE(fprop_start_new_period(&g, 1)) << "1 event: nothing to age";
	g.events = 1000;
	EXPECT_TRUE(fprop_start_new_period(&g, 1));
	EXPECT_EQ(500, g.events);

	fprop_local_state l;
	fprop_local_init(&l);
	l.events = 5;
	// Puts the local counter in the current period, so its 5 events are not aged before the
	// fraction is taken.
	l.period = g.period;
	g.events = 3;
	unsigned long num, den;
	fprop_local_fraction(&g, &l, &num, &den);
	EXPECT_EQ(5UL, num);
	EXPECT_EQ(5UL, den) << "the fraction never exceeds 1";

	g.period += 40;
	fprop_local_fraction(&g, &l, &num, &den);
	EXPECT_EQ(0UL, num) << "40 missed periods reset the counter";
	EXPECT_EQ(3UL, den);

	fprop_local_inc(&g, &l);
	EXPECT_EQ(1, l.events);
	EXPECT_EQ(4, g.events);
	// The cap is in 1024ths: 128 / 1024 is 1/8.
	fprop_local_inc_capped(&g, &l, 128);  // 1/4 is above 1/8: not counted
	EXPECT_EQ(1, l.events);
}
