// Conversion between seconds since 1970-01-01 00:00:00 (no leap seconds)
// and Gregorian calendar fields, for real-time-clock drivers.
#include "rtc.h"

#include "div64.h"
#include "errno.h"

namespace quarn {

namespace {

const unsigned char month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Days before each month; the second row is for leap years.
const unsigned short days_before_month[2][13] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// Leap days from year 0 up to and including year y.
constexpr int leaps_thru_end_of(int y)
{
	return y / 4 - y / 100 + y / 400;
}

}  // namespace

int rtc_month_days(unsigned int month, unsigned int year)
{
	return month_days[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
	return days_before_month[is_leap_year(year)][month] + day - 1;
}

int rtc_valid_tm(const calendar_time *tm)
{
	if (tm->year < 70 || static_cast<unsigned int>(tm->mon) >= 12 || tm->mday < 1 ||
	    tm->mday > rtc_month_days(tm->mon, tm->year + 1900) ||
	    static_cast<unsigned int>(tm->hour) >= 24 || static_cast<unsigned int>(tm->min) >= 60 ||
	    static_cast<unsigned int>(tm->sec) >= 60)
		return -EINVAL;
	return 0;
}

s64 rtc_tm_to_time64(const calendar_time *tm)
{
	return mktime64(tm->year + 1900, tm->mon + 1, tm->mday, tm->hour, tm->min, tm->sec);
}

// Defined for times at or after the epoch only.
void rtc_time64_to_tm(s64 time, calendar_time *tm)
{
	unsigned int month;
	int days, year;
	s32 secs;

	days = static_cast<int>(div_s64_rem(time, 86400, &secs));

	// 1970-01-01 was a Thursday.
	tm->wday = (days + 4) % 7;

	year = 1970 + days / 365;
	days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1970 - 1);
	if (days < 0) {
		year -= 1;
		days += 365 + is_leap_year(year);
	}
	tm->year = year - 1900;
	tm->yday = days + 1;

	for (month = 0; month < 11; month++) {
		int newdays = days - rtc_month_days(month, year);
		if (newdays < 0)
			break;
		days = newdays;
	}
	tm->mon = month;
	tm->mday = days + 1;

	tm->hour = secs / 3600;
	secs -= tm->hour * 3600;
	tm->min = secs / 60;
	tm->sec = secs - tm->min * 60;
	tm->isdst = 0;
}

ktime rtc_tm_to_ktime(calendar_time tm)
{
	s64 secs = rtc_tm_to_time64(&tm);

	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return secs * NSEC_PER_SEC;
}

calendar_time rtc_ktime_to_tm(ktime kt)
{
	timespec64 ts = ns_to_timespec64(kt);
	calendar_time tm;

	// A partial second counts as the next whole one.
	if (ts.tv_nsec)
		ts.tv_sec++;
	rtc_time64_to_tm(ts.tv_sec, &tm);
	return tm;
}

}  // namespace quarn
