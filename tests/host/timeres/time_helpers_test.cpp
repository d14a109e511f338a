// Broken-down dates, the time counter, and alarm timers' forwarding.
#include <gtest/gtest.h>

#include "alarmtimer.h"
#include "time_helpers.h"

namespace {

using namespace quarn;

// Checks calendar conversion, a wrapping cycle counter and alarm forwarding on plain values, with
// no real clock behind them. The counter test moves fake_cycles by hand and goes through init,
// read and stamp conversion in that order, because each result builds on the last read. The other
// two tests start every table row from a fresh zeroed structure, so rows do not affect one
// another.
TEST(TimeToTm, DatesAroundTheEpochAndALeapDay)
{
	struct {
		s32 secs;
		int offset;
		// Years count from 1900 and months and yday from 0, so 2000-02-29 is year 100, month 1,
		// yday 31 + 28 = 59.
		long year;
		int mon, mday, hour, min, sec, wday, yday;
		const char *what;
	} cases[] = {
		{0, 0, 70, 0, 1, 0, 0, 0, 4, 0, "1970-01-01 00:00:00 was a Thursday"},
		{951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59, "2000-02-29, a leap day"},
		{-1, 0, 69, 11, 31, 23, 59, 59, 3, 364, "1969-12-31 23:59:59 was a Wednesday"},
		{0, -3600, 69, 11, 31, 23, 0, 0, 3, 364, "an offset of an hour back"},
		{951868800, 0, 100, 2, 1, 0, 0, 0, 3, 60, "the day after the leap day"},
		{0x7fffffff, 0, 138, 0, 19, 3, 14, 7, 2, 18, "the largest 32-bit time"},
	};
	for (const auto &c : cases) {
		broken_down_time tm = {};
		time_to_tm(c.secs, c.offset, &tm);
		EXPECT_EQ(tm.tm_year, c.year) << c.what;
		EXPECT_EQ(tm.tm_mon, c.mon) << c.what;
		EXPECT_EQ(tm.tm_mday, c.mday) << c.what;
		EXPECT_EQ(tm.tm_hour, c.hour) << c.what;
		EXPECT_EQ(tm.tm_min, c.min) << c.what;
		EXPECT_EQ(tm.tm_sec, c.sec) << c.what;
		EXPECT_EQ(tm.tm_wday, c.wday) << c.what;
		EXPECT_EQ(tm.tm_yday, c.yday) << c.what;
	}
}

u64 fake_cycles;
u64 read_fake(const cyclecounter *) { return fake_cycles; }

TEST(TimeCounter, AccumulatesAcrossWrapsAndConvertsStampsBeforeTheLastRead)
{
	cyclecounter cc = {read_fake, 0xffff, 3, 1};  // 16 bits, 1.5 ns per cycle
	timecounter tc;
	fake_cycles = 0xfff0;
	timecounter_init(&tc, &cc, 1000);
	fake_cycles = 0x0010;  // wrapped: 0x20 cycles later
	// (0x0010 - 0xfff0) & 0xffff is 0x20, and 32 cycles * 3 >> 1 gives 48 ns.
	EXPECT_EQ(timecounter_read(&tc), 1000u + 48);
	EXPECT_EQ(timecounter_cyc2time(&tc, 0x0014), 1000u + 48 + 6);
	// Masked, 0x000c - 0x0010 is 0xfffc; it has to count as 4 cycles back (6 ns), not 65532
	// forward.
	EXPECT_LT(timecounter_cyc2time(&tc, 0x000c), 1000u + 48) << "a stamp just before the last read";
	EXPECT_EQ(timecounter_cyc2time(&tc, 0x000c), 1000u + 48 - 6);
}

TEST(AlarmForward, AddsWholeIntervalsToPassNow)
{
	struct {
		ktime now;
		u64 added;
		ktime expires;
	} cases[] = {{350, 3, 400}, {399, 3, 400}, {400, 4, 500}, {50, 0, 100}, {150, 1, 200}, {100, 1, 200}};
	for (const auto &c : cases) {
		quarn::alarm a = {};
		a.node.expires = 100;
		// The new expiry must lie strictly after now: at 400 a fourth interval is added, giving
		// 500, while at 50 the timer is not yet due and stays at 100.
		EXPECT_EQ(alarm_forward(&a, c.now, 100), c.added) << "now " << c.now;
		EXPECT_EQ(a.node.expires, c.expires) << "now " << c.now;
	}
}

}  // namespace
