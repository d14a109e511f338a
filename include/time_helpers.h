// Time helpers with no caller inside the image: seconds since 1970 to a
// broken-down date, and the time counter that turns a free-running cycle
// counter of limited width into 64-bit nanoseconds.
#pragma once

#include "types.h"

namespace quarn {

struct broken_down_time {
	int tm_sec;	// 0-59
	int tm_min;	// 0-59
	int tm_hour;	// 0-23
	int tm_mday;	// 1-31
	int tm_mon;	// 0-11
	long tm_year;	// years since 1900
	int tm_wday;	// 0 = Sunday
	int tm_yday;	// 0-365
};

void time_to_tm(s32 totalsecs, int offset, broken_down_time *result);

struct cyclecounter {
	u64 (*read)(const cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};

struct timecounter {
	const cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
	u64 mask;  // 2^shift - 1
	u64 frac;
};

void timecounter_init(timecounter *tc, const cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(timecounter *tc);
u64 timecounter_cyc2time(const timecounter *tc, u64 cycle_tstamp);

}  // namespace quarn
