// Time-keeping as the start-up code sees it: the boot steps of the tick
// layer, the high-resolution timers, timekeeping and the scheduler clock.
#pragma once

namespace quarn {

void tick_subsystem_init();
void hrtimer_bases_init();
void timekeeping_boot_setup();
// Starts the timer that keeps the scheduler clock from wrapping.
void sched_clock_start_wrap_timer();

}  // namespace quarn
