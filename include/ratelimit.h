// Rate limiting: at most burst events per window of interval ticks; the
// events refused are counted and reported when the window ends.
#pragma once

#include "jiffies.h"

namespace quarn {

constexpr int DEFAULT_RATELIMIT_INTERVAL = 5 * HZ;
constexpr int DEFAULT_RATELIMIT_BURST = 10;

// The window's lock has no storage on this build: interrupts are masked
// around the update.
struct ratelimit_window {
	int interval;  // ticks; 0 disables limiting
	int burst;     // events allowed per window; 0 lets nothing through
	int printed;
	int missed;
	unsigned long begin;  // 0 when no window is open
};

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	::quarn::ratelimit_window name = { (interval_init), (burst_init), 0, 0, 0 }

inline void ratelimit_state_init(ratelimit_window *state, int interval, int burst)
{
	*state = ratelimit_window{interval, burst, 0, 0, 0};
}

// 1 when the event may pass now, 0 when it is suppressed.
int ___ratelimit(ratelimit_window *state, const char *func);
#define __ratelimit(state) ::quarn::___ratelimit(state, __func__)

}  // namespace quarn
