#include "kernel_errno.h"

#include "rtc.h"

#include <gtest/gtest.h>

using namespace quarn;

namespace {

struct to_tm_case {
	const char *what;
	s64 seconds;
	int year, mon, mday, hour, min, sec, wday, yday;
};

const to_tm_case to_tm_cases[] = {
	{"epoch", 0, 70, 0, 1, 0, 0, 0, 4, 1},
	{"leap day 2000", 951782400, 100, 1, 29, 0, 0, 0, 2, 60},
	{"day after leap day 2000", 951868800, 100, 2, 1, 0, 0, 0, 3, 61},
	{"last second of 2100-02-28", 4107542399LL, 200, 1, 28, 23, 59, 59, 0, 59},
	{"2100 is not a leap year", 4107542400LL, 200, 2, 1, 0, 0, 0, 1, 60},
	{"new year's eve 1999", 946684799, 99, 11, 31, 23, 59, 59, 5, 365},
	{"31 Dec of leap 2000", 978220800, 100, 11, 31, 0, 0, 0, 0, 366},
	{"2038 rollover", 2147483648LL, 138, 0, 19, 3, 14, 8, 2, 19},
};

TEST(Calendar, SecondsToFields)
{
	for (const auto &c : to_tm_cases) {
		calendar_time tm = {};
		rtc_time64_to_tm(c.seconds, &tm);
		EXPECT_EQ(tm.year, c.year) << c.what;
		EXPECT_EQ(tm.mon, c.mon) << c.what;
		EXPECT_EQ(tm.mday, c.mday) << c.what;
		EXPECT_EQ(tm.hour, c.hour) << c.what;
		EXPECT_EQ(tm.min, c.min) << c.what;
		EXPECT_EQ(tm.sec, c.sec) << c.what;
		EXPECT_EQ(tm.wday, c.wday) << c.what;
		EXPECT_EQ(tm.yday, c.yday) << c.what;
		EXPECT_EQ(tm.isdst, 0) << c.what;
		EXPECT_EQ(rtc_tm_to_time64(&tm), c.seconds) << c.what << ": round trip";
	}
}

TEST(Calendar, MonthAndYearDays)
{
	EXPECT_EQ(rtc_month_days(1, 2000), 29);
	EXPECT_EQ(rtc_month_days(1, 2100), 28);
	EXPECT_EQ(rtc_month_days(1, 2004), 29);
	EXPECT_EQ(rtc_month_days(11, 2100), 31);
	EXPECT_EQ(rtc_year_days(1, 0, 2001), 0);
	EXPECT_EQ(rtc_year_days(1, 2, 2000), 60);
	EXPECT_EQ(rtc_year_days(1, 2, 2001), 59);
	EXPECT_EQ(rtc_year_days(31, 11, 2000), 365);
}

TEST(Calendar, Validity)
{
	struct {
		const char *what;
		calendar_time tm;
		int expected;
	} cases[] = {
		{"2000-02-29 is a date", {0, 0, 0, 29, 1, 100, 0, 0, 0}, 0},
		{"2100-02-29 is not", {0, 0, 0, 29, 1, 200, 0, 0, 0}, -EINVAL},
		{"hour 24", {0, 0, 24, 1, 0, 100, 0, 0, 0}, -EINVAL},
		{"minute -1", {0, -1, 0, 1, 0, 100, 0, 0, 0}, -EINVAL},
		{"second 60", {60, 0, 0, 1, 0, 100, 0, 0, 0}, -EINVAL},
		{"before 1970", {0, 0, 0, 1, 0, 69, 0, 0, 0}, -EINVAL},
		{"month 12", {0, 0, 0, 1, 12, 100, 0, 0, 0}, -EINVAL},
		{"negative month", {0, 0, 0, 1, -1, 100, 0, 0, 0}, -EINVAL},
		{"day 0", {0, 0, 0, 0, 0, 100, 0, 0, 0}, -EINVAL},
		{"31 April", {0, 0, 0, 31, 3, 100, 0, 0, 0}, -EINVAL},
		{"far future year has no bound", {59, 59, 23, 31, 11, 8000, 0, 0, 0}, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rtc_valid_tm(&c.tm), c.expected) << c.what;
}

TEST(Calendar, Ktime)
{
	calendar_time tm = rtc_ktime_to_tm(1);
	EXPECT_EQ(tm.year, 70);
	EXPECT_EQ(tm.mday, 1);
	EXPECT_EQ(tm.sec, 1) << "a partial second rounds up";

	tm = rtc_ktime_to_tm(2000000000LL);
	EXPECT_EQ(tm.sec, 2) << "whole seconds stay";

	calendar_time leap = {0, 0, 0, 29, 1, 100, 0, 0, 0};
	EXPECT_EQ(rtc_tm_to_ktime(leap), 951782400LL * 1000000000LL);

	calendar_time y2200 = {0, 0, 0, 1, 0, 300, 0, 0, 0};
	EXPECT_EQ(rtc_tm_to_ktime(y2200), rtc_tm_to_time64(&y2200) * 1000000000LL) << "2200 still fits";

	calendar_time huge = {0, 0, 0, 1, 0, 562, 0, 0, 0};	// 2462-01-01
	EXPECT_EQ(rtc_tm_to_ktime(huge), KTIME_MAX) << "seconds of 9,223,372,036 or more saturate";
}

}  // namespace
