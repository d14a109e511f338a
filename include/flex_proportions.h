// Flexible proportions: each local counter's share of recent events,
// aged by halving per period. Readers are lock-free under a sequence
// counter; period changes and catch-ups mask interrupts.
#pragma once

#include "types.h"

namespace quarn {

// Shares are in units of 1/1024.
constexpr unsigned int FPROP_FRAC_SHIFT = 10;
constexpr unsigned int FPROP_FRAC_BASE = 1u << FPROP_FRAC_SHIFT;

struct fprop_global_state {
	s64 events;  // starts at 1: no period has 0 events
	unsigned int period;
	unsigned int sequence;
};

struct fprop_local_state {
	s64 events;
	unsigned int period;  // aged up to this period
};

int fprop_global_setup(fprop_global_state *state);
bool fprop_start_new_period(fprop_global_state *state, int periods);
inline int fprop_local_init(fprop_local_state *local)
{
	local->events = 0;
	local->period = 0;
	return 0;
}
void fprop_local_catch_up(fprop_global_state *global, fprop_local_state *local);
void fprop_local_fraction(fprop_global_state *global, fprop_local_state *local, unsigned long *numerator,
			  unsigned long *denominator);
void fprop_local_inc_capped(fprop_global_state *global, fprop_local_state *local, int max_share);
inline void fprop_local_inc(fprop_global_state *global, fprop_local_state *local)
{
	fprop_local_inc_capped(global, local, FPROP_FRAC_BASE);
}

}  // namespace quarn
