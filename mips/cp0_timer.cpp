// The count/compare timer of coprocessor 0: one counter and one compare
// register serve as the tick's clock-event device and as the clock source.
#include "clockchips.h"
#include "clocksource.h"
#include "cp0.h"
#include "cp0_timer.h"
#include "cpu_data.h"
#include "errno.h"
#include "init.h"
#include "irq.h"
#include "ktime.h"
#include "sched_clock.h"
#include "setup.h"

namespace quarn {

u32 cp0_count_frequency;
int cp0_compare_irq = 7;
int cp0_perfcount_irq = -1;
int cp0_compare_irq_shift = 7;

int mips_null_perf_irq() { return 0; }

// The scheduler clock reads it at every enqueue and dequeue: Count in
// place, without the accessor's call.
[[gnu::always_inline]] u32 sched_clock_counter_in_place()
{
	u32 count;
	asm volatile("mfc0 %0, $9" : "=r"(count));
	return count;
}
int (*perf_irq)() = mips_null_perf_irq;

namespace {
// Counts within which an interrupt must show (or go) once due.
constexpr u32 COMPARE_INT_SEEN_TICKS = 50;

// Count has passed target when their difference, as a signed 32-bit
// value, is positive.
bool count_after(u32 count, u32 target) { return static_cast<s32>(count - target) > 0; }
bool count_before(u32 count, u32 target) { return static_cast<s32>(count - target) < 0; }
}  // namespace

u32 cp0_compare_int_pending()
{
	return (cp0_read_cause() >> cp0_compare_irq_shift) & 0x100;
}

namespace {

// Waits up to COMPARE_INT_SEEN_TICKS counts from `from` for the compare
// interrupt to become pending (or to go); true when it did.
bool compare_int_settles(u32 from, bool pending)
{
	while (count_before(cp0_read_count(), from + COMPARE_INT_SEEN_TICKS))
		if ((cp0_compare_int_pending() != 0) == pending)
			break;
	return (cp0_compare_int_pending() != 0) == pending;
}

// Writing compare acknowledges the interrupt: it must go at once.
bool compare_int_acknowledged()
{
	u32 cnt = cp0_read_count();
	cp0_write_compare(cnt);
	return compare_int_settles(cnt, false);
}

}  // namespace

__boot_text int cp0_compare_int_usable()
{
	// An interrupt left over from before must go when acknowledged.
	if (cp0_compare_int_pending() && !compare_int_acknowledged())
		return 0;

	// A compare value just ahead of count, far enough that count has not
	// run past it while it was written.
	u32 target = 0;
	for (u32 delta = 0x10; delta <= 0x400000; delta <<= 1) {
		target = cp0_read_count() + delta;
		cp0_write_compare(target);
		if (count_before(cp0_read_count(), target))
			break;
	}

	while (!count_after(cp0_read_count(), target))
		;
	if (!compare_int_settles(target, true))
		return 0;
	return compare_int_acknowledged() ? 1 : 0;
}

// No battery-backed clock on this board: setting it does nothing.
int rb532_rtc_set_seconds(s64) { return 0; }

int arch_update_persistent_clock(timespec64 now)
{
	return rb532_rtc_set_seconds(now.tv_sec);
}

namespace {

// The count register, sign-extended as the 64-bit readers expect; they
// mask it to its 32 bits.
u64 cp0_count_read(clocksource *) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(cp0_read_count()))); }
// The scheduler clock's read: the counter it reads in place.
u64 cp0_count_sched_clock_read() { return static_cast<u64>(static_cast<s64>(static_cast<s32>(sched_clock_counter_in_place()))); }

// Compare = Count + delta; -ETIME when Count has already passed it.
int cp0_compare_set_next_event(unsigned long delta, clockevent *)
{
	u32 target = cp0_read_count() + static_cast<u32>(delta);
	cp0_write_compare(target);
	return static_cast<s32>(cp0_read_count() - target) >= 0 ? -ETIME : 0;
}

void cp0_compare_set_mode(int, clockevent *) {}
void cp0_compare_event_nothing(clockevent *) {}

// A release 2 or later processor flags the timer in Cause bit 30.
bool cpu_flags_timer_interrupt()
{
	return current_cpu_data().isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6);
}

const unsigned long cp0_compare_cpumask = 1;
bool cp0_timer_irq_installed;

}  // namespace

clockevent cp0_compare_clockevent;

clocksource cp0_count_clocksource = {
	.read = cp0_count_read,
	.mask = 0xFFFFFFFF,
	.name = "MIPS",
	.flags = CLOCKSOURCE_CONTINUOUS,
};

int cp0_compare_interrupt(unsigned int, void *)
{
	// A counter overflow sharing the line: only a processor that flags
	// the timer itself can tell whether the timer fired too.
	if (cp0_perfcount_irq < 0 && perf_irq() == IRQ_CLAIMED && !cpu_flags_timer_interrupt())
		return IRQ_CLAIMED;
	if (cpu_flags_timer_interrupt() && !(cp0_read_cause() & CAUSEF_TI))
		return IRQ_IGNORED;
	// Writing compare acknowledges the interrupt.
	cp0_write_compare(cp0_read_compare());
	cp0_compare_clockevent.event_handler(&cp0_compare_clockevent);
	return IRQ_CLAIMED;
}

// Shared, per-CPU, timer: no suspend, never threaded.
irq_action cp0_timer_irqaction = {
	.handler = cp0_compare_interrupt,
	.flags = IRQA_SHARED | IRQA_TIMER | IRQA_PERCPU | IRQA_NO_SUSPEND | IRQA_NO_THREAD,
	.name = "timer",
};

__boot_text int cp0_compare_clockevent_init()
{
	if (!cp0_count_frequency)
		return -ENXIO;
	if (!cp0_compare_int_usable())
		return -ENXIO;

	clockevent *cd = &cp0_compare_clockevent;
	cd->name = "MIPS";
	cd->features = CLOCKEVENT_FEAT_ONESHOT | CLOCKEVENT_FEAT_STOPS_IN_IDLE | CLOCKEVENT_FEAT_PERCPU;
	clock_calc_scaling_factors(&cd->mult, &cd->shift, NSEC_PER_SEC, cp0_count_frequency, 4);
	cd->max_delta_ns = clockevent_delta2ns(0x7FFFFFFF, cd);
	cd->min_delta_ns = clockevent_delta2ns(0x300, cd);
	cd->rating = 300;
	cd->irq = cp0_compare_irq;
	cd->cpumask = &cp0_compare_cpumask;
	cd->set_next_event = cp0_compare_set_next_event;
	cd->set_mode = cp0_compare_set_mode;
	cd->event_handler = cp0_compare_event_nothing;
	clockevents_register_device(cd);

	if (!cp0_timer_irq_installed) {
		cp0_timer_irq_installed = true;
		setup_irq(static_cast<unsigned int>(cp0_compare_irq), &cp0_timer_irqaction);
	}
	return 0;
}

__boot_text int cp0_count_clocksource_init()
{
	if (!cp0_count_frequency)
		return -ENXIO;
	cp0_count_clocksource.rating = static_cast<int>(200 + cp0_count_frequency / 10000000);
	__clocksource_register_scale(&cp0_count_clocksource, 1, cp0_count_frequency);
	sched_clock_set_source(cp0_count_sched_clock_read, 32, cp0_count_frequency, SCHED_CLOCK_READ_IN_PLACE);
	return 0;
}

__boot_text void mips_time_init()
{
	rb532_time_init();
	cp0_compare_clockevent_init();
	cp0_count_clocksource_init();
}

}  // namespace quarn
