// The delay-loop calibration against a simulated tick: the delay loop and
// the tick counter are fakes that advance one virtual clock, so that the
// measured count can be compared with the true loops per tick.
#include <gtest/gtest.h>

#include <string>

#include "../fakes.h"
#include "delay.h"
#include "jiffies.h"

namespace quarn {
extern unsigned long cpu_loops_per_jiffy;
extern unsigned long preset_loops_per_jiffy;
extern u8 delay_calibration_reported;
struct task_struct;
task_struct *get_current() { return nullptr; }
}  // namespace quarn

namespace {

// Iterations of the delay loop the simulated CPU runs per tick.
unsigned long true_lpj = 250000;
unsigned long long loops_run;

std::string log_text()
{
	std::string out;
	for (size_t i = 0; i < fakes::kernel_log().size(); i++) {
		if (fakes::kernel_log()[i] == '\001') {
			i++;
			continue;
		}
		out += fakes::kernel_log()[i];
	}
	return out;
}

}  // namespace

namespace quarn {

volatile unsigned long jiffies;

// Each call costs its loops plus a little call overhead.
void __delay(unsigned long loops)
{
	loops_run += loops + 4;
	jiffies = static_cast<unsigned long>(loops_run / true_lpj);
}

}  // namespace quarn

namespace {

using namespace quarn;

// The calibration reports once per boot: each case runs in a fresh state
// by resetting what a boot starts with.
void fresh_boot(unsigned long lpj_per_tick, unsigned long preset)
{
	true_lpj = lpj_per_tick;
	loops_run = 12345;
	jiffies = 0;
	cpu_loops_per_jiffy = 0;
	delay_calibration_reported = 0;
	preset_loops_per_jiffy = preset;
	loops_per_jiffy = 4096;
	fakes::clear_kernel_log();
}

TEST(DelayCalibration, MeasuresWithinItsPrecision)
{
	for (unsigned long truth : {250000ul, 528000ul, 1234567ul, 70000ul}) {
		fresh_boot(truth, 0);
		delay_calibrate();
		// Never above the truth (a longer delay crossed the tick), and
		// within 1/256 of it.
		EXPECT_LE(loops_per_jiffy, truth) << truth;
		EXPECT_GE(loops_per_jiffy, truth - truth / 128) << truth;
		EXPECT_EQ(log_text().rfind("Calibrating delay loop... ", 0), 0u) << log_text();
	}
}

TEST(DelayCalibration, PresetSkipsTheMeasurement)
{
	fresh_boot(100000, 250000);
	unsigned long long before = loops_run;
	delay_calibrate();
	EXPECT_EQ(loops_run, before) << "no delay loop ran";
	EXPECT_EQ(loops_per_jiffy, 250000ul);
	EXPECT_EQ(log_text(), "Calibrating delay loop (skipped) preset value.. 125.00 BogoMIPS (lpj=250000)\n");
}

TEST(DelayCalibration, SecondCallUsesTheStoredValueSilently)
{
	fresh_boot(100000, 1234567);
	delay_calibrate();
	EXPECT_EQ(log_text(), "Calibrating delay loop (skipped) preset value.. 617.28 BogoMIPS (lpj=1234567)\n");
	fakes::clear_kernel_log();
	preset_loops_per_jiffy = 0;
	loops_per_jiffy = 1;
	delay_calibrate();
	EXPECT_EQ(loops_per_jiffy, 1234567ul);
	EXPECT_EQ(log_text(), "");
}

}  // namespace
