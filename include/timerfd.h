// Timer descriptors: a file owning one timer whose expirations a read
// collects.
#pragma once

namespace quarn {

// Settime flags.
constexpr int TFD_TIMER_ABSTIME = 1;
constexpr int TFD_TIMER_CANCEL_ON_SET = 2;

// Called whenever the wall clock is set: cancels the absolute wall-clock
// timers that asked for it.
void timerfd_realtime_changed();

}  // namespace quarn
