// The scheduler clock: nanoseconds since boot from a narrow free-running
// counter, extended to 64 bits by an epoch that an hrtimer moves forward
// before the counter can wrap. Until a counter is registered it runs on
// jiffies (and reads 0).
#pragma once

#include "types.h"

namespace quarn {

u64 sched_clock();
// sched_clock in place in the caller: the run-queue clock's reads in the
// wake-up and the switch step. Linked as a whole, the kernel has it inline
// there (it is marked always_inline).
u64 sched_clock_in_place();
// Set once at boot (sched_clock_mark_running): until then the run queue's
// clock reads 0.
extern bool sched_clock_running;
// sched_clock_if_running for a caller with interrupts disabled (the run
// queue's clock), which needs no retry: in place there too.
u64 sched_clock_if_running_irqs_off();
// The low word of sched_clock() / 1000 (microseconds), without the 64-bit
// quotient.
u32 sched_clock_us();
// The low word of ns / 1000, exactly. Of the high word only its remainder
// by 1000 reaches the low word of the quotient; the rest, below 1000 x 2^32,
// is divided as two 16-bit digits: three 32-bit quotients by a constant
// (multiplies), not the whole 64-bit one.
inline u32 ns_to_us_low(u64 ns)
{
	u32 high = static_cast<u32>(ns >> 32), low = static_cast<u32>(ns);
	u32 upper = (high % 1000) << 16 | low >> 16;
	u32 lower = (upper % 1000) << 16 | (low & 0xFFFF);
	return (upper / 1000) << 16 | lower / 1000;
}
// The processor's cycle counter read in place, without a call: defined by
// the architecture's timer code (and inline in the kernel, which is linked
// as a whole).
u32 sched_clock_counter_in_place();
// A registration's flag: read returns sched_clock_counter_in_place()
// (sign-extended), so readers may read the counter in place.
constexpr unsigned int SCHED_CLOCK_READ_IN_PLACE = 1;
// Boot only, interrupts off; ignored for a slower counter than the current.
void sched_clock_set_source(u64 (*read)(), unsigned int bits, unsigned long rate, unsigned int flags = 0);
void sched_clock_start_wrap_timer();
int sched_clock_pm_hooks_register();
int sched_clock_suspend_hook();
void sched_clock_resume_hook();

}  // namespace quarn
