// Delay-loop calibration: how many iterations of the delay loop fit in one
// tick, measured once at boot against jiffies with the tick running, or
// taken from "lpj=".
#include "delay.h"
#include "init.h"
#include "jiffies.h"
#include "kstrtox.h"
#include "printk.h"

namespace quarn {

unsigned long loops_per_jiffy = 4096;
// The result of this CPU's calibration, 0 before it.
unsigned long cpu_loops_per_jiffy;
unsigned long preset_loops_per_jiffy;
// Set by the first calibration; later ones print nothing.
u8 delay_calibration_reported;

namespace {

// The unit of the coarse search, and the precision of the fine one: it
// stops once a step is at most 1/256 of the estimate.
constexpr unsigned long LPJ_UNIT = 4096;
constexpr unsigned int LPS_PREC = 8;

// Spins until the tick moves on, so that a measurement starts at the
// beginning of a tick; returns the new tick.
unsigned long wait_for_tick_start()
{
	unsigned long start = jiffies;
	while (jiffies == start)
		__delay(0);
	return jiffies;
}

unsigned long delay_measure_converge()
{
	unsigned long start = wait_for_tick_start();

	// Coarse: delays that grow band by band until one crosses the tick;
	// the one that crossed does not count.
	unsigned long band = 0, trial_in_band = 0, trials = 0;
	for (;;) {
		if (++trial_in_band == (1ul << band)) {
			++band;
			trial_in_band = 0;
		}
		__delay(LPJ_UNIT * band);
		if (jiffies != start)
			break;
		trials += band;
	}

	unsigned long base = LPJ_UNIT * trials;
	unsigned long step_base = LPJ_UNIT * band;
	for (;;) {
		// Fine: binary search upwards from the underestimate.
		unsigned long lpj = base, step = step_base;
		unsigned long limit = base >> LPS_PREC;
		while (step > limit) {
			unsigned long candidate = lpj + step;
			unsigned long tick = wait_for_tick_start();
			__delay(candidate);
			if (jiffies == tick)
				lpj = candidate;
			step >>= 1;
		}
		// Every candidate fitted: the start was far too low, search
		// again from here with a wider step.
		if (lpj + step * 2 != base + step_base * 2)
			return lpj;
		base = lpj;
		step_base <<= 2;
	}
}

}  // namespace

// Known ways to skip the measurement; none on this board.
unsigned long delay_calibration_known_hook() { return 0; }
void delay_calibration_done_hook() {}

void delay_calibrate()
{
	unsigned long lpj;

	if (cpu_loops_per_jiffy) {
		lpj = cpu_loops_per_jiffy;
		if (!delay_calibration_reported)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_loops_per_jiffy) {
		lpj = preset_loops_per_jiffy;
		if (!delay_calibration_reported)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if ((lpj = delay_calibration_known_hook()) != 0) {
	} else {
		if (!delay_calibration_reported)
			pr_info("Calibrating delay loop... ");
		lpj = delay_measure_converge();
	}
	cpu_loops_per_jiffy = lpj;
	// 2000 and 20 are 500000 / HZ and 5000 / HZ.
	if (!delay_calibration_reported)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / 2000, (lpj / 20) % 100, lpj);

	loops_per_jiffy = lpj;
	delay_calibration_reported = 1;
	delay_calibration_done_hook();
}

__boot_text static int lpj_setup(char *str)
{
	preset_loops_per_jiffy = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_setup("lpj=", lpj_setup);

}  // namespace quarn
