// Broken-down dates from seconds since 1970, and the time counter.
#include "time_helpers.h"

namespace quarn {

namespace {

// Splits a second count into calendar fields, and turns a wrapping cycle counter into a running
// nanosecond count. The calendar part is pure arithmetic on its arguments. The counter part keeps
// its state in the caller's timecounter, which timecounter_init must fill before the other two
// functions use it.
constexpr int SECS_PER_HOUR = 3600;
constexpr int SECS_PER_DAY = 86400;

constexpr unsigned short days_before_month[2][13] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool leap_year(long year) { return (!(year % 4) && (year % 100)) || !(year % 400); }

// Rounds down where plain division truncates: floor_div(-1, 4) is -1.
long floor_div(long a, long b) { return a / b - (a % b != 0 && ((a < 0) != (b < 0))); }

// Leap years from year 1 through year y.
long leaps_thru_end_of(long y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }

}  // namespace

void time_to_tm(s32 totalsecs, int offset, broken_down_time *result)
{
	long days = totalsecs / SECS_PER_DAY;
	long rem = totalsecs % SECS_PER_DAY;
	rem += offset;
	while (rem < 0) {
		rem += SECS_PER_DAY;
		--days;
	}
	while (rem >= SECS_PER_DAY) {
		rem -= SECS_PER_DAY;
		++days;
	}
	result->tm_hour = static_cast<int>(rem / SECS_PER_HOUR);
	rem %= SECS_PER_HOUR;
	result->tm_min = static_cast<int>(rem / 60);
	result->tm_sec = static_cast<int>(rem % 60);

	result->tm_wday = static_cast<int>((4 + days) % 7);
	if (result->tm_wday < 0)
		result->tm_wday += 7;

	long y = 1970;
	while (days < 0 || days >= (leap_year(y) ? 366 : 365)) {
		// Guesses the year from 365-day years, then takes off the days really in between. Day
		// 19723 guesses 2024: 54 * 365 plus 13 leap days leaves day 0. A guess too far on leaves
		// days negative, and the next pass steps back.
		long yg = y + floor_div(days, 365);
		days -= (yg - y) * 365 + leaps_thru_end_of(yg - 1) - leaps_thru_end_of(y - 1);
		y = yg;
	}
	result->tm_year = y - 1900;
	result->tm_yday = static_cast<int>(days);

	const unsigned short *ip = days_before_month[leap_year(y)];
	int m = 11;
	while (m > 0 && days < ip[m])
		m--;
	result->tm_mon = m;
	result->tm_mday = static_cast<int>(days - ip[m] + 1);
}

namespace {

u64 cyclecounter_cyc2ns(const cyclecounter *cc, u64 cycles, u64 mask, u64 *frac)
{
	// The fraction below one nanosecond is carried on. With mult 5 and shift 2, 3 cycles give 3 ns
	// and leave 3; the next cycle gives (5 + 3) >> 2 = 2 ns.
	u64 ns = cycles * cc->mult + *frac;
	*frac = ns & mask;
	return ns >> cc->shift;
}

u64 timecounter_read_delta(timecounter *tc)
{
	u64 cycle_now = tc->cc->read(tc->cc);
	// The mask undoes one counter wrap, so reads must come more often than the counter wraps.
	u64 cycle_delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
	u64 ns_offset = cyclecounter_cyc2ns(tc->cc, cycle_delta, tc->mask, &tc->frac);
	tc->cycle_last = cycle_now;
	return ns_offset;
}

}  // namespace

void timecounter_init(timecounter *tc, const cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = (1ull << cc->shift) - 1;
	tc->frac = 0;
}

u64 timecounter_read(timecounter *tc)
{
	tc->nsec += timecounter_read_delta(tc);
	return tc->nsec;
}

u64 timecounter_cyc2time(const timecounter *tc, u64 cycle_tstamp)
{
	u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
	u64 frac = tc->frac;
	// A distance over half the range means the stamp is older than cycle_last: with mask 255, last
	// 100 and stamp 90, 246 becomes 10 cycles back.
	if (delta > tc->cc->mask / 2) {
		delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
		return tc->nsec - ((delta * tc->cc->mult - frac) >> tc->cc->shift);
	}
	return tc->nsec + cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &frac);
}

}  // namespace quarn
