// Shared time values: nanosecond counts and second/nanosecond pairs, and
// their conversions and normalisation. Timekeeping provides the bodies.
#pragma once

#include "types.h"

namespace quarn {

// Signed 64-bit nanoseconds.
using ktime = s64;
constexpr ktime KTIME_MAX = 0x7FFFFFFFFFFFFFFFLL;
// The largest second count whose nanoseconds still fit in a ktime.
constexpr s64 KTIME_SEC_MAX = 9223372036LL;
constexpr long NSEC_PER_SEC = 1000000000L;
constexpr long NSEC_PER_MSEC = 1000000L;
constexpr long NSEC_PER_USEC = 1000L;
constexpr long USEC_PER_SEC = 1000000L;
constexpr long USEC_PER_MSEC = 1000L;
constexpr long MSEC_PER_SEC = 1000L;

struct timespec64 {
	s64 tv_sec;
	long tv_nsec;
};

// The 8-byte user forms: 32-bit seconds and nanoseconds or microseconds.
struct timespec {
	s32 tv_sec;
	s32 tv_nsec;
};
struct timeval {
	s32 tv_sec;
	s32 tv_usec;
};
static_assert(sizeof(timespec) == 8 && sizeof(timeval) == 8);

// Seconds since 1970-01-01 00:00:00 of a Gregorian date; mon is 1-12.
s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
	     unsigned int min, unsigned int sec);

// Nanoseconds normalised to a part in 0 .. 999,999,999.
timespec64 ns_to_timespec64(s64 nsec);
timespec ns_to_timespec(s64 nsec);
timeval ns_to_timeval(s64 nsec);

// Moves whole seconds out of (or into) the nanoseconds by repeated
// subtraction: meant for values that are at most a few seconds off.
void set_normalized_timespec(timespec *ts, s32 sec, s64 nsec);
void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec);

// The normalised sum; seconds saturate at 0x7FFFFFFF on overflow.
timespec timespec_add_saturating(timespec a, timespec b);
// Truncated to a file system's time granularity in nanoseconds.
timespec timespec_trunc(timespec t, u32 granularity);

// Seconds in [0, KTIME_SEC_MAX) and nanoseconds in [0, 10^9).
inline bool timespec64_valid_strict(const timespec64 *ts)
{
	return ts->tv_sec >= 0 && ts->tv_sec < KTIME_SEC_MAX &&
	       static_cast<unsigned long>(ts->tv_nsec) < static_cast<unsigned long>(NSEC_PER_SEC);
}

inline timespec64 timespec_to_timespec64(timespec ts) { return {ts.tv_sec, ts.tv_nsec}; }
inline timespec timespec64_to_timespec(timespec64 ts)
{
	return {static_cast<s32>(ts.tv_sec), static_cast<s32>(ts.tv_nsec)};
}

// Saturates at KTIME_MAX from KTIME_SEC_MAX seconds on.
inline ktime timespec64_to_ktime(timespec64 ts)
{
	if (ts.tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}
inline timespec64 ktime_to_timespec64(ktime kt) { return ns_to_timespec64(kt); }

// a + b, or KTIME_MAX when the sum overflows (negative, or below an operand).
ktime ktime_add_safe(ktime a, ktime b);
// Signed quotient without a full 64-bit division.
s64 __ktime_divns(ktime kt, s64 div);

// Monotonic time in nanoseconds.
ktime ktime_get();

}  // namespace quarn
