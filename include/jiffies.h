// The tick counter and the tick rate. The timer interrupt advances
// jiffies; readers compare ticks with the wrap-safe helpers below.
#pragma once

#include "types.h"

namespace quarn {

constexpr unsigned long HZ = 250;

extern volatile unsigned long jiffies;

// True when tick a lies after tick b, correct across the 32-bit wrap.
inline bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
inline bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }

// The "forever" value of schedule_timeout.
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7FFFFFFF;

// Milliseconds to ticks, rounded up.
unsigned long msecs_to_jiffies(unsigned int msecs);

}  // namespace quarn
