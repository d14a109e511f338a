// The RB532's time set-up: the count register runs at the rate the boot
// loader's "HZ=" word gives, half the CPU's own clock.
#include "cp0_timer.h"
#include "irqflags.h"
#include "printk.h"
#include "rb532.h"

namespace quarn {

namespace {
constexpr u32 TICKS_PER_SECOND = 250;
}

void rb532_time_init()
{
	unsigned long flags;

	local_irq_save(flags);
	printk(KERN_INFO "calculating r4koff... ");
	// Twice the count rate, in 32 bits as the board computes it: counts
	// per tick, and the CPU clock rounded to 10 kHz.
	u32 cpu_clock = 2 * idt_cpu_freq;
	cp0_count_frequency = cpu_clock / 2;
	u32 r4k_offset = cpu_clock / (2 * TICKS_PER_SECOND);
	printk(KERN_CONT "%08lx(%d)\n", static_cast<unsigned long>(r4k_offset),
	       static_cast<int>(r4k_offset));

	u32 est = r4k_offset * (2 * TICKS_PER_SECOND) + 5000;
	est -= est % 10000;
	printk(KERN_INFO "CPU frequency %d.%02d MHz\n", static_cast<int>(est / 1000000),
	       static_cast<int>((est % 1000000) * 100 / 1000000));
	local_irq_restore(flags);
}

}  // namespace quarn
