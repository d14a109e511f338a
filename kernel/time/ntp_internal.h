// The NTP state, shared by the discipline and its host tests.
#pragma once

#include "timex.h"

namespace quarn {

constexpr int NTP_SCALE_SHIFT = 32;

struct ntp_state {
	s32 tick_usec;		// user tick length, µs
	s32 tick_nsec;		// kernel tick length, ns
	s64 tick_length;	// scaled ns of the next tick
	s64 tick_length_base;	// the same without phase and adjtime slews
	int time_state;		// TIME_OK ... TIME_WAIT
	s32 time_status;	// STA_*
	s64 time_offset;	// phase still to slew, scaled ns per tick
	s32 time_constant;
	s32 time_maxerror;	// µs
	s32 time_esterror;	// µs
	s64 time_freq;		// scaled ns per second
	s64 time_reftime;	// wall seconds of the last offset update
	s32 time_adjust;	// adjtime amount still to slew, µs
	s64 ntp_tick_adj;	// boot option, scaled ns per second
};

extern ntp_state ntp;
void ntp_update_frequency();

}  // namespace quarn
