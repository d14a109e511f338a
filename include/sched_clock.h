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
// Boot only, interrupts off; ignored for a slower counter than the current.
void sched_clock_set_source(u64 (*read)(), unsigned int bits, unsigned long rate);
void sched_clock_start_wrap_timer();
int sched_clock_pm_hooks_register();
int sched_clock_suspend_hook();
void sched_clock_resume_hook();

}  // namespace quarn
