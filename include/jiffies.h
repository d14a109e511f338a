// The tick counter and the tick rate. The timer interrupt advances
// jiffies; readers compare ticks with the wrap-safe helpers below.
#pragma once

#include "ktime.h"
#include "types.h"

namespace quarn {

constexpr unsigned long HZ = 250;
// The clock-tick rate user space sees (times, /proc).
constexpr unsigned long USER_HZ = 100;
constexpr long TICK_NSEC = NSEC_PER_SEC / HZ;  // 4,000,000

// The 64-bit tick count; it starts 300 s before the low word wraps, so the
// wrap is exercised on every boot. jiffies is its low word.
constexpr u64 INITIAL_JIFFIES = 0xFFFEDB08ULL;
extern volatile u64 jiffies_64;
extern volatile unsigned long jiffies;

// jiffies_64 read as one value, never torn across the low-word wrap.
u64 get_jiffies_64();

// True when tick a lies after tick b, correct across the 32-bit wrap.
inline bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
inline bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
inline bool time_after64(u64 a, u64 b) { return static_cast<s64>(b - a) < 0; }
inline bool time_before64(u64 a, u64 b) { return time_after64(b, a); }

// The largest relative timeout (about 49 days) and the "forever" value of
// schedule_timeout.
constexpr unsigned long MAX_JIFFY_OFFSET = 0x3FFFFFFE;
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7FFFFFFF;

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
// Milliseconds and microseconds to ticks, rounded up.
unsigned long msecs_to_jiffies(unsigned int msecs);
unsigned long usecs_to_jiffies(unsigned int usecs);
u64 nsecs_to_jiffies64(u64 nsecs);
unsigned long nsecs_to_jiffies(u64 nsecs);
unsigned long timespec_to_jiffies(const timespec *ts);
unsigned long timeval_to_jiffies(const timeval *tv);
void jiffies_to_timespec(unsigned long j, timespec *ts);
void jiffies_to_timeval(unsigned long j, timeval *tv);
// To and from user clock ticks (USER_HZ).
long jiffies_to_clock_t(unsigned long j);
u64 jiffies_64_to_clock_t(u64 j);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 ns_to_clock_ticks(u64 ns);

}  // namespace quarn
