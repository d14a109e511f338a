// The clock discipline (NTP) as timekeeping and adjtimex see it: the
// length each tick should have, the leap second at each second boundary,
// and the adjtimex request record. The NTP code provides the bodies.
#pragma once

#include "ktime.h"
#include "types.h"

namespace quarn {

// The adjtimex record, 128 bytes as user space passes it.
struct timex {
	u32 modes;
	s32 offset;
	s32 freq;
	s32 maxerror;
	s32 esterror;
	s32 status;
	s32 constant;
	s32 precision;
	s32 tolerance;
	timeval time;
	s32 tick;
	s32 ppsfreq;
	s32 jitter;
	s32 shift;
	s32 stabil;
	s32 jitcnt;
	s32 calcnt;
	s32 errcnt;
	s32 stbcnt;
	s32 tai;
	s32 reserved[11];
};
static_assert(sizeof(timex) == 128);

void ntp_reset();
// Scaled nanoseconds (ns << 32) that the next tick should last.
s64 ntp_tick_length_get();
// The leap at a second boundary: -1 (repeat a second), +1 or 0.
int ntp_second_boundary(unsigned long secs);
int ntp_check_timex(timex *request);
int ntp_apply_timex(timex *request, const timespec64 *now, s32 *tai);
void ntp_kick_rtc_sync();

}  // namespace quarn
