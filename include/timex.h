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

// Mode bits of a request.
constexpr u32 NTP_MOD_OFFSET = 0x0001, NTP_MOD_FREQUENCY = 0x0002, NTP_MOD_MAXERROR = 0x0004, NTP_MOD_ESTERROR = 0x0008,
	      NTP_MOD_STATUS = 0x0010, NTP_MOD_TIMECONST = 0x0020, NTP_MOD_TAI = 0x0080, NTP_MOD_MICRO = 0x1000,
	      NTP_MOD_NANO = 0x2000;
// Status bits; the high byte is read-only.
constexpr s32 NTP_STA_PLL = 0x0001, NTP_STA_PPSFREQ = 0x0002, NTP_STA_PPSTIME = 0x0004, NTP_STA_FLL = 0x0008,
	      NTP_STA_INS = 0x0010, NTP_STA_DEL = 0x0020, NTP_STA_UNSYNC = 0x0040, NTP_STA_FREQHOLD = 0x0080,
	      NTP_STA_PPSSIGNAL = 0x0100, NTP_STA_PPSJITTER = 0x0200, NTP_STA_PPSWANDER = 0x0400,
	      NTP_STA_PPSERROR = 0x0800, NTP_STA_CLOCKERR = 0x1000, NTP_STA_NANO = 0x2000, NTP_STA_MODE = 0x4000,
	      NTP_STA_CLK = 0x8000, NTP_STA_RONLY = 0xFF00;
// Leap states; NTP_TIME_ERROR is only a result.
constexpr int NTP_TIME_OK = 0, NTP_TIME_INS = 1, NTP_TIME_DEL = 2, NTP_TIME_OOP = 3, NTP_TIME_WAIT = 4, NTP_TIME_ERROR = 5;

void ntp_reset();
// Scaled nanoseconds (ns << 32) that the next tick should last.
s64 ntp_tick_length_get();
// The leap at a second boundary: -1 (repeat a second), +1 or 0.
int ntp_second_boundary(unsigned long secs);
int ntp_check_timex(timex *request);
int ntp_apply_timex(timex *request, const timespec64 *now, s32 *tai);
void ntp_kick_rtc_sync();
// The board's real-time clock update: 0, or an error (-ENODEV: none).
int ntp_rtc_update(s64 seconds);

}  // namespace quarn
