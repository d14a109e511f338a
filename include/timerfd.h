// Timer descriptors as the timekeeping code sees them.
#pragma once

namespace quarn {

// Called whenever the wall clock is set: cancels the absolute wall-clock
// timers that asked for it.
void timerfd_realtime_changed();

}  // namespace quarn
