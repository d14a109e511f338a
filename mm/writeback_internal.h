// The dirty-throttling computations behind balance_dirty_pages_ratelimited,
// for the throttling code and its tests.
#pragma once

#include "types.h"

namespace quarn {

struct bdi;

// The position ratio (1.0 = 1024) of the control line for (hard threshold
// T, background threshold B, total dirty pages, the device's share of T
// and its dirty pages).
unsigned long dirty_position_ratio(bdi *dev, unsigned long thresh, unsigned long bg_thresh, unsigned long dirty,
				   unsigned long bdi_thresh, unsigned long bdi_dirty);
// The estimates of a device, at most every 50 ticks.
void bdi_update_bandwidth(bdi *dev, unsigned long thresh, unsigned long bg_thresh, unsigned long dirty,
			  unsigned long bdi_thresh, unsigned long bdi_dirty, unsigned long start_time);
// Pages a task may dirty before it checks again, below the free-run ceiling.
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh);
// The longest pause (ticks) for a device with bdi_dirty dirty pages.
long bdi_max_pause(const bdi *dev, unsigned long bdi_dirty);
// The shortest pause worth sleeping, and the pages until the next check.
long bdi_min_pause(const bdi *dev, long max_pause, unsigned long task_ratelimit, unsigned long dirty_ratelimit,
		   int *nr_dirtied_pause);

}  // namespace quarn
