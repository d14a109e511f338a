// The count/compare timer of coprocessor 0: one counter and one compare
// register serve as the tick's clock-event device and as the clock source.
#include "cp0.h"
#include "cp0_timer.h"
#include "init.h"
#include "ktime.h"
#include "setup.h"

namespace quarn {

u32 cp0_count_frequency;
int cp0_compare_irq = 7;
int cp0_perfcount_irq = -1;
int cp0_compare_irq_shift = 7;

int mips_null_perf_irq() { return 0; }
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

__boot_text void mips_time_init()
{
	rb532_time_init();
}

}  // namespace quarn
