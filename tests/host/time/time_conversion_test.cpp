// Time conversions with their rounding rules, the calendar, and the
// argument checks of the time system calls.
#include "kernel_errno.h"
#include "kernel_clock_ids.h"

#include <gtest/gtest.h>

#include "errno.h"
#include "fake_time_env.h"
#include "fakes.h"
#include "hrtimer.h"
#include "jiffies.h"
#include "ktime.h"
#include "timekeeping.h"
#include "timer.h"

using namespace quarn;

namespace {

TEST(TimeConversion, JiffiesFromAndToOtherUnits)
{
	// The expected values follow from a 4 ms tick and 10 ms user ticks. Five ticks are 20 ms, so 2
	// user ticks; three user ticks are 30 ms, or 7.5 ticks, cut to 7. Milliseconds and
	// microseconds round up instead: 4294959296 us is 1073739.8 ticks and gives 1073740. For
	// 1717986900 user ticks the exact result, 4294967250, would still fit in 32 bits, so that row
	// pins saturation starting a little below the real overflow.
	struct {
		unsigned long actual, expected;
		const char *protects;
	} cases[] = {
		{msecs_to_jiffies(1), 1, "1 ms rounds up to a tick"},
		{msecs_to_jiffies(4), 1, "a tick is 4 ms"},
		{msecs_to_jiffies(5), 2, "5 ms rounds up"},
		{msecs_to_jiffies(0x80000000u), 0x3FFFFFFE, "negative ms saturate"},
		{usecs_to_jiffies(0xFFFFE0C0u), 1073740, "the largest convertible us"},
		{usecs_to_jiffies(0xFFFFE0C1u), 0x3FFFFFFE, "beyond it saturates"},
		{static_cast<unsigned long>(jiffies_to_clock_t(5)), 2, "user ticks truncate"},
		{clock_t_to_jiffies(3), 7, "user ticks to jiffies truncate"},
		{clock_t_to_jiffies(1717986900), 0xFFFFFFFF, "large user ticks saturate"},
		{jiffies_to_msecs(250), 1000, "a second"},
		{jiffies_to_usecs(3), 12000, "three ticks"},
		{nsecs_to_jiffies(7999999), 1, "nanoseconds truncate"},
		{static_cast<unsigned long>(ns_to_clock_ticks(25000000)), 2, "10 ms user ticks"},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.actual, c.expected) << c.protects;
}

TEST(TimeConversion, TimespecAndTimevalToJiffiesRoundUp)
{
	// Any started tick counts as a whole one, so a timeout built from these values is not cut
	// short. The largest second count gives 4294967 * 250 = 1073741750, and negative seconds must
	// land on that same maximum.
	struct {
		s32 sec, nsec;
		unsigned long expected;
		const char *protects;
	} cases[] = {
		{0, 1, 1, "one nanosecond is one tick"},
		{0, 4000000, 1, "exactly a tick"},
		{0, 4000001, 2, "just over a tick"},
		{1, 0, 250, "a second"},
		{4294967, 0, 1073741750, "the largest second count"},
		{-1, 0, 1073741750, "negative seconds clamp to the maximum"},
	};
	for (auto &c : cases) {
		// The quarn:: prefix is needed because the host's <ctime> declares its own timespec, which
		// the using directive would make ambiguous.
		quarn::timespec ts = {c.sec, c.nsec};
		EXPECT_EQ(timespec_to_jiffies(&ts), c.expected) << c.protects;
	}
	quarn::timeval tv = {0, 4000};
	EXPECT_EQ(timeval_to_jiffies(&tv), 1u);
	// One microsecond more than the 4000 us of a tick already costs a second tick.
	tv.tv_usec = 4001;
	EXPECT_EQ(timeval_to_jiffies(&tv), 2u);
}

TEST(TimeConversion, NanosecondsToSecondPairsAreNormalised)
{
	// Nanoseconds stay in 0 to 999999999 even for negative input, so -1 ns becomes -1 s plus
	// 999999999 ns.
	quarn::timespec ts = ns_to_timespec(-1);
	EXPECT_EQ(ts.tv_sec, -1);
	EXPECT_EQ(ts.tv_nsec, 999999999);
	timespec64 ts64 = ns_to_timespec64(3LL * NSEC_PER_SEC + 5);
	EXPECT_EQ(ts64.tv_sec, 3);
	EXPECT_EQ(ts64.tv_nsec, 5);
	quarn::timeval tv = ns_to_timeval(1500000);
	EXPECT_EQ(tv.tv_sec, 0);
	EXPECT_EQ(tv.tv_usec, 1500);
	// The plain sum would be 0x80000010, which is negative in a signed 32-bit seconds field.
	quarn::timespec sum = timespec_add_saturating({0x7FFFFFF0, 0}, {0x20, 0});
	EXPECT_EQ(sum.tv_sec, 0x7FFFFFFF) << "seconds saturate";
	EXPECT_EQ(timespec_trunc({5, 123456789}, 1000000000).tv_nsec, 0);
	EXPECT_EQ(timespec_trunc({5, 123456789}, 1000).tv_nsec, 123456789) << "fine granularity is kept";
	// A granularity of 10 ms drops the remainder 3456789 from 123456789.
	EXPECT_EQ(timespec_trunc({5, 123456789}, 10000000).tv_nsec, 120000000);
	EXPECT_EQ(ktime_add_safe(KTIME_MAX - 1, 5), KTIME_MAX);
	// Division of a negative value truncates toward zero; rounding down would give -3333333334.
	EXPECT_EQ(__ktime_divns(-10000000000LL, 3), -3333333333LL);
}

TEST(TimeConversion, CalendarDatesToSeconds)
{
	EXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0);
	EXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800);
	// One second before the previous case, so the two together show that 29 February 2000 exists
	// and is followed directly by 1 March.
	EXPECT_EQ(mktime64(2000, 2, 29, 23, 59, 59), 951868799) << "the leap day ends the counted year";
	// 2^31 is the first second count that a signed 32-bit value can't hold, so this fails if the
	// result is narrowed anywhere.
	EXPECT_EQ(mktime64(2038, 1, 19, 3, 14, 8), 2147483648LL);
}

TEST(TimeConversion, EveryHrtimerClockResolvesToOneTick)
{
	for (int clock : {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI}) {
		// Starts with nonzero fields so that a call which returns 0 without writing the result is
		// caught.
		quarn::timespec res = {1, 1};
		EXPECT_EQ(hrtimer_get_res(clock, &res), 0);
		EXPECT_EQ(res.tv_sec, 0);
		EXPECT_EQ(res.tv_nsec, 4000000) << "clock " << clock;
	}
}

// Gives each system call test a fresh current task with the capability granted, and a clock newly
// set up. Clearing the fault range matters because some tests point it at their own stack
// variables, and a later test's variables could occupy the same addresses.
class TimeCalls : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_time_env::reset();
		fakes::clear_user_fault_range();
		timekeeping_boot_setup();
	}
};

// Setting the clock can fail; stime must say so rather than report
// success for a clock it left alone.
TEST_F(TimeCalls, StimeReturnsTheErrorOfSettingTheClock)
{
	// The failing call comes first, while the clock still reads 0, so an unwanted change would
	// show in get_seconds.
	s32 seconds = -5;
	EXPECT_EQ(syscall_stime(user_ptr<const s32>(reinterpret_cast<uintptr_t>(&seconds))), -EINVAL);
	EXPECT_EQ(get_seconds(), 0u) << "the clock is unchanged";
	seconds = 1000;
	EXPECT_EQ(syscall_stime(user_ptr<const s32>(reinterpret_cast<uintptr_t>(&seconds))), 0);
	EXPECT_EQ(get_seconds(), 1000u);
	// The value is still the valid 1000 accepted just before, so only the missing capability can
	// cause the error.
	fake_time_env::set_capable(false);
	EXPECT_EQ(syscall_stime(user_ptr<const s32>(reinterpret_cast<uintptr_t>(&seconds))), -EPERM);
}

TEST_F(TimeCalls, TimeReportsAndStoresTheWallSeconds)
{
	s32 seconds = 1234;
	ASSERT_EQ(syscall_stime(user_ptr<const s32>(reinterpret_cast<uintptr_t>(&seconds))), 0);
	s32 out = 0;
	EXPECT_EQ(syscall_time(user_ptr<s32>(reinterpret_cast<uintptr_t>(&out))), 1234);
	EXPECT_EQ(out, 1234);
	// Covers exactly the four bytes of out, so the store faults and -EFAULT takes the place of the
	// seconds in the return value.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(&out), reinterpret_cast<uintptr_t>(&out) + 4);
	EXPECT_EQ(syscall_time(user_ptr<s32>(reinterpret_cast<uintptr_t>(&out))), -EFAULT);
}

TEST_F(TimeCalls, SettimeofdayChecksItsArguments)
{
	// Microseconds must be below 1000000, so this is the smallest count that is too large. The
	// empty second argument means that no time zone is passed.
	quarn::timeval tv = {10, 1000000};
	auto tv_ptr = user_ptr<const quarn::timeval>(reinterpret_cast<uintptr_t>(&tv));
	EXPECT_EQ(syscall_settimeofday(tv_ptr, {}), -EINVAL) << "a microsecond count of a whole second";
	tv = {-1, 0};
	EXPECT_EQ(syscall_settimeofday(tv_ptr, {}), -EINVAL);
	tv = {100, 500};
	fake_time_env::set_capable(false);
	EXPECT_EQ(syscall_settimeofday(tv_ptr, {}), -EPERM);
	fake_time_env::set_capable(true);
	EXPECT_EQ(syscall_settimeofday(tv_ptr, {}), 0);
	// The exact microseconds can be compared because nothing here moves the fake counter or runs a
	// tick between setting and reading.
	quarn::timeval now;
	EXPECT_EQ(syscall_gettimeofday(user_ptr<quarn::timeval>(reinterpret_cast<uintptr_t>(&now)), {}), 0);
	EXPECT_EQ(now.tv_sec, 100);
	EXPECT_EQ(now.tv_usec, 500);
}

TEST_F(TimeCalls, TheFirstTimeZoneAloneShiftsALocalClockToUtcOnce)
{
	// The zone is in minutes west of UTC: a clock holding local time 60 minutes west is behind
	// UTC, so it moves forward by 60 * 60 = 3600 s. Both checks measure from the same earlier
	// reading, so a second shift would show up as 7200.
	quarn::timezone tz = {60, 0};
	auto tz_ptr = user_ptr<const quarn::timezone>(reinterpret_cast<uintptr_t>(&tz));
	s64 before = ktime_get_real_seconds();
	EXPECT_EQ(syscall_settimeofday({}, tz_ptr), 0);
	EXPECT_EQ(ktime_get_real_seconds() - before, 3600);
	EXPECT_EQ(rtc_keeps_local_time, 1);
	EXPECT_EQ(syscall_settimeofday({}, tz_ptr), 0);
	EXPECT_EQ(ktime_get_real_seconds() - before, 3600) << "a second setting only stores the zone";
	quarn::timezone out = {};
	EXPECT_EQ(syscall_gettimeofday({}, user_ptr<quarn::timezone>(reinterpret_cast<uintptr_t>(&out))), 0);
	EXPECT_EQ(out.tz_minuteswest, 60);
}

TEST_F(TimeCalls, NanosleepRefusesAnInvalidRequestBeforeSleeping)
{
	// Each row breaks one limit: nanoseconds must lie in 0 to 999999999 and seconds must not be
	// negative.
	struct {
		quarn::timespec request;
		long expected;
		const char *protects;
	} cases[] = {
		{{0, 1000000000}, -EINVAL, "a whole second of nanoseconds"},
		{{-1, 0}, -EINVAL, "negative seconds"},
		{{0, -1}, -EINVAL, "negative nanoseconds"},
	};
	for (auto &c : cases)
		EXPECT_EQ(syscall_nanosleep(user_ptr<const quarn::timespec>(reinterpret_cast<uintptr_t>(&c.request)), {}),
			  c.expected)
			<< c.protects;
	// The request itself is valid, so -EFAULT can only come from reading it; the range spans its 8
	// bytes.
	quarn::timespec req = {0, 5};
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(&req), reinterpret_cast<uintptr_t>(&req) + 8);
	EXPECT_EQ(syscall_nanosleep(user_ptr<const quarn::timespec>(reinterpret_cast<uintptr_t>(&req)), {}), -EFAULT);
}

}  // namespace
