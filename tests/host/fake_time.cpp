// Host stand-ins for the timekeeping conversions the library calls.
#include "ktime.h"

namespace quarn {

s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
	     unsigned int min, unsigned int sec)
{
	// Count from 1 March so that the leap day ends the year.
	if (static_cast<int>(mon -= 2) <= 0) {
		mon += 12;
		year -= 1;
	}
	s64 days = static_cast<s64>(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
		   static_cast<s64>(year) * 365 - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

timespec64 ns_to_timespec64(s64 nsec)
{
	timespec64 ts;
	ts.tv_sec = nsec / NSEC_PER_SEC;
	ts.tv_nsec = static_cast<long>(nsec % NSEC_PER_SEC);
	if (ts.tv_nsec < 0) {
		ts.tv_sec--;
		ts.tv_nsec += NSEC_PER_SEC;
	}
	return ts;
}

}  // namespace quarn
