// Shared time values: nanosecond counts and second/nanosecond pairs, and
// the conversions the library needs. Timekeeping provides the bodies.
#pragma once

#include "types.h"

namespace quarn {

// Signed 64-bit nanoseconds.
using ktime = s64;
constexpr ktime KTIME_MAX = 0x7FFFFFFFFFFFFFFFLL;
// The largest second count whose nanoseconds still fit in a ktime.
constexpr s64 KTIME_SEC_MAX = 9223372036LL;
constexpr long NSEC_PER_SEC = 1000000000L;

struct timespec64 {
	s64 tv_sec;
	long tv_nsec;
};

// Seconds since 1970-01-01 00:00:00 of a Gregorian date; mon is 1-12.
s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
	     unsigned int min, unsigned int sec);
// Nanoseconds normalised to a part in 0 .. 999,999,999.
timespec64 ns_to_timespec64(s64 nsec);

// Monotonic time in nanoseconds.
ktime ktime_get();

}  // namespace quarn
