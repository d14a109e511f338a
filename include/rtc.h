// Broken-down calendar time as real-time-clock drivers exchange it, and
// its conversion to and from seconds since 1970.
#pragma once

#include "ktime.h"
#include "math.h"
#include "types.h"

namespace quarn {

// The field order is the layout of the RTC interfaces.
struct calendar_time {
	int sec;	// 0-59
	int min;	// 0-59
	int hour;	// 0-23
	int mday;	// 1-31
	int mon;	// 0-11
	int year;	// years since 1900
	int wday;	// 0-6, 0 = Sunday
	int yday;	// 1-366 as filled by rtc_time64_to_tm
	int isdst;	// always 0
};
static_assert(sizeof(calendar_time) == 36, "calendar_time is nine 32-bit fields");

constexpr bool is_leap_year(unsigned int year)
{
	return (!(year % 4) && (year % 100)) || !(year % 400);
}

int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
int rtc_valid_tm(const calendar_time *tm);
s64 rtc_tm_to_time64(const calendar_time *tm);
void rtc_time64_to_tm(s64 time, calendar_time *tm);
ktime rtc_tm_to_ktime(calendar_time tm);
calendar_time rtc_ktime_to_tm(ktime kt);

}  // namespace quarn
