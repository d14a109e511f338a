// What the clock-event code and the tick share.
#pragma once

#include "clockchips.h"
#include "list.h"

namespace quarn {

extern list_link clockevent_devices;
extern list_link clockevents_released;

// The time of the next tick and the period, guarded by jiffies_seq.
extern ktime tick_next_period;
extern ktime tick_period;
// The CPU that advances jiffies and wall time; -2 until the first device.
extern int tick_timekeeper_cpu;

// Clock-event lock held for these.
void tick_device_offer(clockevent *dev);
bool tick_device_cpu_local_ok(clockevent *curdev, clockevent *newdev);
bool tick_device_preferred(clockevent *curdev, clockevent *newdev);
void tick_device_replace(clockevent *newdev);

}  // namespace quarn
