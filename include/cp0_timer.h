// The processor's count/compare timer: the count register runs at a fixed
// rate, and when it reaches the compare register processor line 7 is
// raised. It is the clock-event device and the clock source "MIPS".
#pragma once

#include "ktime.h"
#include "types.h"

namespace quarn {

// The count register's rate in Hz; 0 until the board's time set-up, and 0
// leaves both devices unregistered.
extern u32 cp0_count_frequency;
// The compare interrupt's line (7), the performance counter's (negative
// when its overflow shares the timer line), and the distance from Cause
// bit 8 to the compare interrupt's bit. The exception set-up fills them.
extern int cp0_compare_irq;
extern int cp0_perfcount_irq;
extern int cp0_compare_irq_shift;
// The performance counter's interrupt routine: 1 when it handled one.
extern int (*perf_irq)();
int mips_null_perf_irq();

// The board's part: the count rate from the CPU clock.
void rb532_time_init();

// The NTP code's hook for writing the wall time back to the board's clock:
// the board has none, so it returns 0 and keeps nothing.
int arch_update_persistent_clock(timespec64 now);

// The clock-event device and the clock source "MIPS", and the compare
// interrupt's action "timer" that calls the device's event handler.
struct clockevent;
struct clocksource;
struct irq_action;
extern clockevent cp0_compare_clockevent;
extern clocksource cp0_count_clocksource;
extern irq_action cp0_timer_irqaction;
int cp0_compare_interrupt(unsigned int line, void *cookie);
// 0, or -ENXIO without a count rate or a usable compare interrupt.
int cp0_compare_clockevent_init();
int cp0_count_clocksource_init();

// Non-zero while the compare interrupt is pending.
u32 cp0_compare_int_pending();
// 1 when the compare interrupt can be raised and acknowledged, else 0.
int cp0_compare_int_usable();

}  // namespace quarn
