// Clock sources, timekeeping, clock events with the periodic tick,
// hrtimers and the scheduler clock, driven by a counter the tests move.
#include "kernel_errno.h"
#include "kernel_clock_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clockchips.h"
#include "clocksource.h"
#include "errno.h"
#include "fake_time_env.h"
#include "fakes.h"
#include "hrtimer.h"
#include "interrupt.h"
#include "irqflags.h"
#include "jiffies.h"
#include "sched_clock.h"
#include "tick_internal.h"
#include "timekeeping.h"
#include "sched.h"
#include "task.h"
#include "timer.h"
#include "timex.h"

using namespace quarn;

namespace {

// Drives the time core through a simulated boot and then tick by tick, checking clock readings,
// timer runs and the values a recording device was programmed with. Time moves when a test changes
// the counter or jiffies; tick() then calls the tick device's handler as an interrupt would.
// Sleeping code reaches the same tick() through a schedule action that stands in for the
// scheduler. Clock sources and the tick device are process-wide and can outlive a test, so
// boot_clocks() registers just what is absent, and tests that need the counter as clock source
// must call it first.
constexpr u32 COUNTER_HZ = 100000000;
// At 10 ns a cycle this is a period of 4,000,000 ns, the 4 ms that the expected values below are
// built from.
constexpr u64 CYCLES_PER_TICK = COUNTER_HZ / HZ;  // 400,000

// A one-shot device on the counter: programming records the delta.
struct {
	// Holds device cycles, not nanoseconds, in programming order, refused attempts included.
	std::vector<unsigned long> deltas;
	// How many of the next programming calls are refused; each refusal counts it down.
	int fail_next = 0;
} device_log;

// The delta is recorded before the refusal is decided, so three failures followed by a success
// leave four entries.
int device_set_next_event(unsigned long delta, clockevent *)
{
	device_log.deltas.push_back(delta);
	if (device_log.fail_next > 0) {
		device_log.fail_next--;
		return -ETIME;
	}
	return 0;
}

// Does nothing, but its presence in set_mode marks a device as a legacy one, which the state tests
// at the end depend on.
void legacy_set_mode(int, clockevent *) {}

// Builds an unregistered one-shot device whose cycle is 10 ns. The caller decides whether to
// register it or to pass it straight to the conversion and programming functions.
clockevent make_device(const char *name, int rating)
{
	clockevent dev = {};
	dev.name = name;
	dev.rating = rating;
	dev.features = CLOCKEVENT_FEAT_ONESHOT;
	dev.set_next_event = device_set_next_event;
	dev.set_mode = legacy_set_mode;
	clock_calc_scaling_factors(&dev.mult, &dev.shift, NSEC_PER_SEC, COUNTER_HZ, 4);
	// The limits are converted with mult and shift, so the scaling has to be computed first.
	// 0x7FFFFFFF cycles come to about 21.5 s and 768 cycles to 7,680 ns.
	dev.max_delta_ns = clockevent_delta2ns(0x7FFFFFFF, &dev);
	dev.min_delta_ns = clockevent_delta2ns(768, &dev);
	return dev;
}

// Needs static storage, as the tick device keeps pointing at it after the test that registered it
// has ended.
clockevent mips_device = make_device("MIPS", 300);

// A null next means the source was never linked; a next pointing to its own node means it was
// unlinked again. Both count as not registered.
bool listed(const clocksource *cs) { return cs->list.next && cs->list.next != &cs->list; }

// The boot sequence of the time core, then the board's devices.
class TimeCore : public ::testing::Test {
protected:
	// Winds time back to the start before the wheel, hrtimer and timekeeping setup run, so each
	// test begins from the same readings. No source or device is registered here.
	void SetUp() override
	{
		fake_time_env::reset();
		fakes::clear_kernel_log();
		jiffies_64 = INITIAL_JIFFIES;
		fake_time_env::counter = 0;
		timer_wheel_init();
		hrtimer_bases_init();
		softirq_setup_tasklet_vectors();
		timekeeping_boot_setup();
		// Drops recorded deltas and any refusals left over, so back() and size() speak for the
		// current test alone.
		device_log = {};
	}

	// Can run in any test order: each registration is guarded, because linking a node that is
	// already on a list would corrupt that list.
	static void boot_clocks()
	{
		if (!listed(&jiffies_clocksource))
			jiffies_clocksource_init();
		if (!listed(&fake_time_env::counter_clocksource))
			__clocksource_register_scale(&fake_time_env::counter_clocksource, 1, COUNTER_HZ);
		if (!tick_device_get(0)->evtdev) {
			clockevents_register_device(&mips_device);
		} else {
			// Left over from an earlier test in this process: restart the
			// periodic tick from the time just set up.
			tick_next_period = ktime_get();
			tick_resume_hook();
		}
		// Runs on both paths. Until this call the registered counter is only a candidate and
		// timekeeping stays on jiffies.
		clocksource_boot_done();
	}

	// One tick interrupt after a period of the counter.
	static void tick(u64 cycles = CYCLES_PER_TICK)
	{
		// The counter has to move before the handler runs, since the handler reads the clock to
		// see how much time has passed.
		fake_time_env::counter += cycles;
		irq_enter_hardirq_context();
		// Looked up at every tick, so the interrupt reaches whichever device is installed at that
		// moment.
		clockevent *dev = tick_device_get(0)->evtdev;
		dev->event_handler(dev);
		irq_exit_hardirq_context();
		local_irq_enable();
	}
};

// Without boot_clocks() the time comes from jiffies, so a single step must give exactly 4,000,000
// ns, with nothing lost in the shifted multiplier.
TEST_F(TimeCore, TheJiffiesSourceGivesOneCyclePerTick)
{
	// 4,000,000 << 8 over 1,024,000,000, rounded.
	ktime before = ktime_get();
	jiffies_64 = jiffies_64 + 1;
	wall_time_advance();
	EXPECT_EQ(ktime_get() - before, 4000000);
	timespec64 raw;
	// The raw clock is compared as an absolute value, which works because SetUp started it again
	// from zero.
	getrawmonotonic64(&raw);
	EXPECT_EQ(raw.tv_nsec, 4000000) << "the raw interval";
}

TEST_F(TimeCore, RegistrationReportsTheSourceAndSwitchesOnceBootIsDone)
{
	boot_clocks();
	const std::string &log = fakes::kernel_log();
	// The match stops before the idle time, so the test does not depend on how that figure is
	// computed or printed.
	EXPECT_NE(log.find("clocksource MIPS: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: "),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("Switched to clocksource MIPS\n"), std::string::npos) << log;
	char buf[4096];
	// The return value is the length written: four letters and the newline.
	EXPECT_EQ(current_clocksource_show(buf), 5);
	EXPECT_STREQ(buf, "MIPS\n");
	available_clocksource_show(buf);
	// The list runs from the highest rating down, with a space after each name and so one before
	// the newline.
	EXPECT_STREQ(buf, "MIPS jiffies \n");
}

TEST_F(TimeCore, TheOverrideNameWinsAndAnEmptyLineClearsIt)
{
	boot_clocks();
	char buf[4096];
	// A store reports all the bytes it was given, newline included: 7 + 1 = 8.
	EXPECT_EQ(current_clocksource_store("jiffies\n", 8), 8);
	current_clocksource_show(buf);
	EXPECT_STREQ(buf, "jiffies\n");
	// With no override left, the choice goes back to the rating, and the counter beats jiffies.
	EXPECT_EQ(current_clocksource_store("\n", 1), 1);
	current_clocksource_show(buf);
	EXPECT_STREQ(buf, "MIPS\n");
	// 32 characters without a newline are too many for a name, so the store fails instead of
	// cutting it short.
	EXPECT_EQ(current_clocksource_store("a-name-of-thirty-two-characters!", 32), -EINVAL);
}

TEST_F(TimeCore, EqualRatingsKeepTheirRegistrationOrder)
{
	// Registered as a (300), b (200), c (300), the list must read a, c, b: c goes behind its equal
	// a but ahead of the lower b.
	clocksource a = {.read = nullptr, .mask = 0xFFFF, .name = "a", .rating = 300};
	clocksource b = a, c = a;
	b.name = "b";
	b.rating = 200;
	c.name = "c";
	for (clocksource *cs : {&a, &b, &c}) {
		// The copies start with a null read function, so each gets one before it is registered.
		cs->read = [](clocksource *) -> u64 { return 0; };
		__clocksource_register_scale(cs, 1, 1000000);
	}
	char buf[4096];
	available_clocksource_show(buf);
	std::string names = buf;
	EXPECT_LT(names.find("a "), names.find("c "));
	EXPECT_LT(names.find("c "), names.find("b "));
	// The sources are locals linked into a global list; leaving them there would give the next
	// test dangling nodes.
	for (clocksource *cs : {&a, &b, &c})
		clocksource_unregister(cs);
}

TEST_F(TimeCore, UnbindingNeedsAReplacementForTheCurrentSource)
{
	boot_clocks();
	char buf[4096];
	EXPECT_EQ(unbind_clocksource_store("nosuch\n", 7), -ENODEV);
	// Allowed because the counter is the current source and jiffies is only a spare.
	EXPECT_EQ(unbind_clocksource_store("jiffies\n", 8), 8);
	available_clocksource_show(buf);
	EXPECT_STREQ(buf, "MIPS \n") << "a non-current source is removed";
	// Jiffies has just gone, so no other source is left to switch to and the request must fail.
	EXPECT_EQ(unbind_clocksource_store("MIPS\n", 5), -EBUSY) << "nothing can take over";
	// Puts back the source unbound above, since the list outlives this test.
	jiffies_clocksource_init();
}

TEST_F(TimeCore, ScalingRangesAndLimits)
{
	u32 mult, shift;
	// The last argument is the span in seconds the factors must cover without overflow:
	// 4,294,967,295 / 250,000,000 gives 17.
	clock_calc_scaling_factors(&mult, &shift, 250000000, NSEC_PER_SEC, 0xFFFFFFFFu / 250000000);
	EXPECT_EQ(0xFFFFFFFFu / 250000000, 17u) << "a 32-bit counter at 250 MHz";
	EXPECT_EQ(0xFFFFFFFFu / 100000000, 42u);
	u64 cycles = 0;
	u64 ns = clocksource_max_nsecs(mult, shift, 0, 0xFFFFFFFF, &cycles);
	EXPECT_EQ(cycles, 0xFFFFFFFFu);
	// A full 32-bit count at 4 ns a cycle is about 17.18 s; the limit is half of that, about 8.59
	// s.
	EXPECT_NEAR(static_cast<double>(ns), 0xFFFFFFFF * 4.0 / 2, 100.0) << "half the representable time";
}

TEST_F(TimeCore, ClockEventConversionLimits)
{
	clockevent dev = make_device("x", 1);
	// One cycle is 10 ns, which is raised to the floor of 1,000 ns.
	EXPECT_EQ(clockevent_latch_to_ns(1, &dev, false), 1000u) << "never below a microsecond";
	EXPECT_EQ(clockevent_delta2ns(768, &dev), 7680u);
	// A multiplier above 1 << shift: the maximum does not round up.
	clockevent fast = dev;
	// This makes three cycles to the nanosecond, so 10,000 cycles are 3,333.3 ns: 3,333 as a
	// maximum, 3,334 otherwise. A maximum rounded up would convert back to more cycles than the
	// device can take.
	fast.mult = 3u << 20;
	fast.shift = 20;
	EXPECT_EQ(clockevent_latch_to_ns(10000, &fast, true), 3333u);
	EXPECT_EQ(clockevent_latch_to_ns(10000, &fast, false), 3334u);
}

TEST_F(TimeCore, ProgrammingClampsToTheDeviceLimits)
{
	clockevent dev = make_device("clamp", 1);
	// Set by hand because the device is never registered, and programming an expiry is a one-shot
	// operation.
	dev.state = CLOCKEVENT_ONESHOT;
	jiffies_64 = jiffies_64 + 10;  // time 40 ms: a past expiry is not negative
	// 100 ns is 10 cycles, below the minimum of 768.
	EXPECT_EQ(clockevent_program(&dev, ktime_get() + 100, false), 0);
	EXPECT_EQ(device_log.deltas.back(), 768u) << "below the minimum programs the minimum";
	// 100 s would be 10,000,000,000 cycles, far above the limit of 2,147,483,647. The tolerance of
	// 2 covers rounding in the conversions to nanoseconds and back.
	EXPECT_EQ(clockevent_program(&dev, ktime_get() + 100LL * NSEC_PER_SEC, false), 0);
	EXPECT_NEAR(static_cast<double>(device_log.deltas.back()), 0x7FFFFFFF, 2.0) << "above the maximum";
	EXPECT_EQ(clockevent_program(&dev, ktime_get() - 1, false), -ETIME);
	// A negative expiry is refused even when forced, unlike one that has merely passed.
	EXPECT_EQ(clockevent_program(&dev, -5, true), -ETIME);
	size_t before = device_log.deltas.size();
	// A forced past expiry still gets an interrupt: one programming call with the minimum delta,
	// counted as one retry.
	EXPECT_EQ(clockevent_program(&dev, ktime_get() - 1, true), 0) << "forced: the minimum";
	EXPECT_EQ(device_log.deltas.size(), before + 1);
	EXPECT_EQ(dev.retries, 1u);
}

TEST_F(TimeCore, OnlyABetterDeviceReplacesTheTickDevice)
{
	boot_clocks();
	ASSERT_EQ(tick_device_get(0)->evtdev, &mips_device);
	// Static, because registration links the device itself into the global lists.
	static clockevent weaker = make_device("weaker", 100);
	clockevents_register_device(&weaker);
	EXPECT_EQ(tick_device_get(0)->evtdev, &mips_device);
	EXPECT_EQ(weaker.state, CLOCKEVENT_DETACHED);
	static clockevent better = make_device("better", 400);
	clockevents_register_device(&better);
	EXPECT_EQ(tick_device_get(0)->evtdev, &better);
	EXPECT_EQ(mips_device.state, CLOCKEVENT_DETACHED) << "the old device is released";
	char buf[64];
	current_device_show(buf);
	EXPECT_STREQ(buf, "better\n");
	// A registration also offers the released devices again, so MIPS is
	// back on the registered list, detached: unbinding the tick device
	// installs the best of those.
	EXPECT_EQ(unbind_device_store("better\n", 7), 7);
	EXPECT_EQ(tick_device_get(0)->evtdev, &mips_device);
	EXPECT_EQ(unbind_device_store("weaker\n", 7), 7) << "a detached device just goes";
	// With both others unbound nothing can replace MIPS, so it stays the tick device, which is
	// also how later tests find it.
	EXPECT_EQ(unbind_device_store("MIPS\n", 5), -EBUSY) << "the only tick device";
	EXPECT_EQ(unbind_device_store("nothing\n", 8), -ENODEV);
}

TEST_F(TimeCore, EachTickAdvancesJiffiesAndTheWallClock)
{
	boot_clocks();
	u64 j = get_jiffies_64();
	ktime mono = ktime_get();
	// 250 ticks of 400,000 cycles are one second of the counter; the 1,000 ns tolerance is for
	// scaling error.
	for (unsigned long i = 0; i < HZ; i++)
		tick();
	EXPECT_EQ(get_jiffies_64(), j + static_cast<u64>(HZ));
	EXPECT_NEAR(static_cast<double>(ktime_get() - mono), 1e9, 1e3);
	// Exact equality holds because the counter stands still while the handler runs.
	EXPECT_EQ(device_log.deltas.back(), CYCLES_PER_TICK) << "re-programmed one period ahead";
}

TEST_F(TimeCore, ALongGapIsAbsorbedInChunksLikeSingleTicks)
{
	boot_clocks();
	ktime start = ktime_get();
	// One late interrupt after 100 periods: the clock catches up at once.
	tick(100 * CYCLES_PER_TICK);
	EXPECT_NEAR(static_cast<double>(ktime_get() - start), 100 * 4e6, 1e3);
	timespec64 now;
	getnstimeofday64(&now);
	// The seconds-only reader and the full reader must agree after the catch-up.
	EXPECT_EQ(ktime_get_real_seconds(), now.tv_sec);
}

TEST_F(TimeCore, UptimeKeepsRisingAcrossTheJiffiesWrap)
{
	boot_clocks();
	// Starts at 0xFFFFFFFD, so the third tick carries into the high word and after six the low
	// word is 3. Time comes from the counter here, so moving jiffies does not disturb the clock
	// readings.
	jiffies_64 = 0xFFFFFFFFULL - 2;
	ktime last = ktime_get();
	u64 last_j = get_jiffies_64();
	for (int i = 0; i < 6; i++) {
		tick();
		EXPECT_GT(ktime_get(), last);
		EXPECT_EQ(get_jiffies_64(), last_j + 1);
		last = ktime_get();
		last_j = get_jiffies_64();
	}
	EXPECT_LT(jiffies, 10u) << "the low word wrapped";
}

TEST_F(TimeCore, SettingTheClockChecksTheRange)
{
	// Nanoseconds must stay below one second and seconds must not be negative. The upper bound
	// comes from 2^63 ns, about 9,223,372,036.85 s: 9223372035 is taken and 9223372036 is refused.
	// The order matters, as the last accepted entry leaves the clock at 1000 s for the checks
	// below.
	struct {
		timespec64 ts;
		int expected;
	} cases[] = {
		{{0, 1000000000}, -EINVAL},
		{{-1, 0}, -EINVAL},
		{{9223372035LL, 0}, 0},
		{{9223372036LL, 0}, -EINVAL},
		{{1000, 5}, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(do_settimeofday64(&c.ts), c.expected) << c.ts.tv_sec << "." << c.ts.tv_nsec;
	EXPECT_EQ(ktime_get_real_seconds(), 1000);
	ktime mono = ktime_get();
	timespec64 earlier = {10, 0};
	// Sets the wall clock back from 1000 s to 10 s, a step that monotonic time must not follow.
	do_settimeofday64(&earlier);
	EXPECT_GE(ktime_get(), mono) << "monotonic time does not move";
	// An offset is added to the present time, 10 + 5 = 15, where a set replaces it.
	EXPECT_EQ(timekeeping_inject_offset({5, 0}), 0);
	EXPECT_EQ(ktime_get_real_seconds(), 15);
	EXPECT_EQ(timekeeping_inject_offset({0, 1000000000}), -EINVAL);
}

TEST_F(TimeCore, TheFastReaderAgreesWithTheLockedOne)
{
	boot_clocks();
	tick();
	// 1,234 cycles into a period, so both readers must add the 12,340 ns since the last tick and
	// not just return the time stored there.
	fake_time_env::counter += 1234;
	EXPECT_EQ(static_cast<ktime>(ktime_get_mono_fast_ns()), ktime_get());
}

// ---- hrtimers ----

std::vector<int> hrtimer_runs;

TEST_F(TimeCore, ARelativeWallClockTimerRunsOnTheMonotonicBase)
{
	hrtimer t;
	// A relative wait must not change length when the wall clock is set, hence the monotonic base;
	// an absolute one has to follow the clock it names.
	hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_REL);
	EXPECT_EQ(t.base->clockid, CLOCK_MONOTONIC);
	hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	EXPECT_EQ(t.base->clockid, CLOCK_REALTIME);
	hrtimer_init(&t, CLOCK_BOOTTIME, HRTIMER_MODE_ABS);
	EXPECT_EQ(t.base->clockid, CLOCK_BOOTTIME);
	hrtimer_init(&t, 42, HRTIMER_MODE_ABS);
	EXPECT_EQ(t.base->clockid, CLOCK_MONOTONIC) << "unknown clocks use the monotonic base";
}

TEST_F(TimeCore, ForwardingAddsWholeIntervalsOfAtLeastATick)
{
	hrtimer t;
	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t, 1000);
	// Returns the number of intervals added; 0 means the expiry was not touched.
	EXPECT_EQ(hrtimer_forward(&t, 999, 10), 0u) << "still in the future";
	EXPECT_EQ(hrtimer_forward(&t, 1000, 10), 1u) << "now equal to the expiry";
	EXPECT_EQ(hrtimer_get_expires(&t), 1000 + 4000000) << "an interval below 4 ms uses 4 ms";
	hrtimer_set_expires(&t, 0);
	// From 0 in steps of 4 ms, the first expiry after 10 ms is 12 ms, three intervals on.
	EXPECT_EQ(hrtimer_forward(&t, 10000000, 4000000), 3u);
	EXPECT_EQ(hrtimer_get_expires(&t), 12000000);
}

TEST_F(TimeCore, ATimerRunsOnTheFirstTickStrictlyAfterItsExpiry)
{
	boot_clocks();
	hrtimer_runs.clear();
	hrtimer t;
	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	t.function = [](hrtimer *) {
		hrtimer_runs.push_back(1);
		return HRTIMER_NORESTART;
	};
	// Brings the clock to a tick boundary, so an expiry of one period later falls exactly on the
	// next tick.
	tick();
	ktime tick_time = ktime_get();
	hrtimer_start(&t, tick_time + 4000000, HRTIMER_MODE_ABS);
	tick();
	// If the clock missed the expiry by even a nanosecond, the check after this would prove
	// nothing about equality.
	ASSERT_EQ(ktime_get(), tick_time + 4000000);
	EXPECT_TRUE(hrtimer_runs.empty()) << "an expiry equal to the tick time waits";
	tick();
	EXPECT_EQ(hrtimer_runs.size(), 1u);
	EXPECT_FALSE(hrtimer_active(&t));
}

// A callback that re-arms its own timer and also returns restart must
// leave the timer queued once: twice would link one node into the tree
// twice and corrupt the queue.
TEST_F(TimeCore, ARestartingCallbackThatReArmedItselfIsQueuedOnce)
{
	boot_clocks();
	// Static, because the callbacks capture nothing and the timers are linked into a queue that
	// outlives the test.
	static hrtimer self, other;
	static int runs;
	runs = 0;
	hrtimer_init(&self, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	self.function = [](hrtimer *timer) {
		runs++;
		// The new expiry is two periods after the run, so the second tick finds the timer queued
		// and not yet due; that is why runs stays at 1.
		hrtimer_start(timer, hrtimer_cb_get_time(timer) + 8000000, HRTIMER_MODE_ABS);
		return HRTIMER_RESTART;
	};
	hrtimer_init(&other, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	other.function = [](hrtimer *) { return HRTIMER_NORESTART; };
	hrtimer_start(&self, ktime_get() + 1, HRTIMER_MODE_ABS);
	tick();
	tick();
	EXPECT_EQ(runs, 1);
	EXPECT_TRUE(hrtimer_is_queued(&self));
	EXPECT_FALSE(hrtimer_callback_running(&self));
	// 1 means the timer was queued and has been taken off.
	EXPECT_EQ(hrtimer_try_to_cancel(&self), 1);
	EXPECT_EQ(timerqueue_getnext(&self.base->active), nullptr) << "one cancel empties the queue";
	// Using the queue once more shows that the tree still takes and gives up a node after the
	// cancel.
	hrtimer_start(&other, ktime_get() + 1, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_cancel(&other), 1);
}

TEST_F(TimeCore, SleepsWithZeroOrNoExpiry)
{
	ktime zero = 0;
	// A sleeper sets its state before it asks to sleep; with nothing to wait for, the call itself
	// has to put it back to running.
	fake_time_env::current()->run_state = TASK_INTERRUPTIBLE;
	EXPECT_EQ(schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);
	EXPECT_EQ(fake_time_env::current()->run_state, TASK_RUNNING) << "no sleep at all";
	// No expiry means no timer is armed, so coming back at all counts as being woken by something
	// else.
	EXPECT_EQ(schedule_hrtimeout(nullptr, HRTIMER_MODE_REL), -EINTR);
}

TEST_F(TimeCore, NanosleepSleepsUntilTheTimerFires)
{
	boot_clocks();
	// Runs in place of the scheduler: ticks pass until the timer's callback marks the sleeping
	// task as running.
	fake_time_env::set_schedule_action([] {
		while (fake_time_env::current()->run_state != TASK_RUNNING)
			tick();
	});
	ktime start = ktime_get();
	quarn::timespec req = {0, 100000000};
	EXPECT_EQ(syscall_nanosleep(user_ptr<const quarn::timespec>(reinterpret_cast<uintptr_t>(&req)), {}), 0);
	EXPECT_GE(ktime_get() - start, 100000000) << "at least 100 ms";
	// 100 ms are 25 periods. The limit leaves two more, as a timer runs only on the first tick
	// after its expiry.
	EXPECT_LT(ktime_get() - start, 110000000);
}

TEST_F(TimeCore, AnInterruptedNanosleepStoresTheRemainingTimeAndRestarts)
{
	boot_clocks();
	// Passes 10 ticks, 40 ms, and then raises a signal while the timer is still queued. Of the 1 s
	// asked for, 960 ms remain.
	fake_time_env::set_schedule_action([] {
		for (int i = 0; i < 10; i++)
			tick();
		current_thread_info()->flags |= 1u << TIF_SIGPENDING;
	});
	quarn::timespec req = {1, 0}, rem = {};
	long ret = syscall_nanosleep(user_ptr<const quarn::timespec>(reinterpret_cast<uintptr_t>(&req)),
				     user_ptr<quarn::timespec>(reinterpret_cast<uintptr_t>(&rem)));
	EXPECT_EQ(ret, -ERESTART_RESTARTBLOCK);
	EXPECT_EQ(rem.tv_sec, 0);
	EXPECT_NEAR(rem.tv_nsec, 960000000, 100000);
	restart_block *restart = &fake_time_env::current()->restart_block;
	EXPECT_EQ(restart->fn, nanosleep_restart);
	EXPECT_EQ(restart->clockid, CLOCK_MONOTONIC);

	// The signal has to go before the restart, or the second sleep would count as interrupted too.
	current_thread_info()->flags = 0;
	fake_time_env::set_schedule_action([] {
		while (fake_time_env::current()->run_state != TASK_RUNNING)
			tick();
	});
	// Read before the call, since the block belongs to the code being restarted. Its expiry is
	// absolute, so the 40 ms already slept are not slept again.
	ktime target = static_cast<ktime>(restart->expires);
	EXPECT_EQ(restart->fn(restart), 0);
	EXPECT_GT(ktime_get(), target) << "the same absolute expiry";
}

// ---- The scheduler clock ----

TEST_F(TimeCore, TheSchedulerClockFallsBackToJiffiesAndContinuesAcrossARegistration)
{
	EXPECT_EQ(sched_clock(), 0u) << "before any registration";
	sched_clock_start_wrap_timer();
	EXPECT_NE(fakes::kernel_log().find("sched_clock: 32 bits at 250 Hz, resolution 4000000ns, wraps every "),
		  std::string::npos)
		<< fakes::kernel_log();
	// Without a counter the clock counts jiffies since boot: ten of them are 40 ms.
	jiffies_64 = jiffies_64 + 10;
	u64 before = sched_clock();
	EXPECT_EQ(before, 10u * 4000000);
	// A starting count other than 0 shows that the switch measures from the value read then, not
	// from zero.
	fake_time_env::counter = 5000;
	sched_clock_set_source([]() -> u64 { return fake_time_env::counter; }, 32, COUNTER_HZ);
	EXPECT_NE(fakes::kernel_log().find("sched_clock: 32 bits at 100MHz, resolution 10ns, wraps every "),
		  std::string::npos)
		<< fakes::kernel_log();
	EXPECT_EQ(sched_clock(), before);
	// 100 cycles at 10 ns add 1,000 ns to the value carried over.
	fake_time_env::counter += 100;
	EXPECT_EQ(sched_clock(), before + 1000);
	// 1,000 Hz is below the 100 MHz in use. Had this source been taken, its constant 0 would have
	// stopped the clock.
	sched_clock_set_source([]() -> u64 { return 0; }, 32, 1000);
	EXPECT_EQ(sched_clock(), before + 1000) << "a slower counter is ignored";
}

TEST_F(TimeCore, TheSchedulerClockInMicrosecondsIsTheLowWordOfItsNanosecondsBy1000)
{
	sched_clock_start_wrap_timer();
	// Close to the top of 32 bits, so the counts below run past the wrap.
	fake_time_env::counter = 4000000000u;
	sched_clock_set_source([]() -> u64 { return fake_time_env::counter; }, 32, COUNTER_HZ, SCHED_CLOCK_READ_IN_PLACE);
	// The same counter again moves the epoch to 123,450 ns later: an epoch
	// between two microseconds.
	fake_time_env::counter += 12345;
	sched_clock_set_source([]() -> u64 { return fake_time_env::counter; }, 32, COUNTER_HZ, SCHED_CLOCK_READ_IN_PLACE);
	// 123,450 ns leave a remainder of 450, which a conversion from cycles alone would lose.
	ASSERT_NE(sched_clock() % 1000, 0u);
	u64 epoch = fake_time_env::counter;
	// Up to a whole wrap of the 32-bit counter at 10 ns a cycle, past 2^35 ns.
	for (u64 cycles : {0ull, 1ull, 55ull, 99ull, 100ull, 3435973791ull, 3435973792ull, 4294967295ull}) {
		// With the 450 ns left at the epoch, 55 cycles complete exactly one microsecond.
		// 3,435,973,791 cycles give 34,359,738,360 ns, 8 short of 2^35, and one more cycle passes
		// it.
		fake_time_env::counter = epoch + cycles;
		EXPECT_EQ(sched_clock_us(), static_cast<u32>(sched_clock() / 1000)) << cycles;
	}
}

TEST_F(TimeCore, ACounterReadInPlaceStandsStillThroughASuspend)
{
	sched_clock_start_wrap_timer();
	fake_time_env::counter = 5000;
	sched_clock_set_source([]() -> u64 { return fake_time_env::counter; }, 32, COUNTER_HZ, SCHED_CLOCK_READ_IN_PLACE);
	fake_time_env::counter += 100;
	u64 before = sched_clock();
	sched_clock_suspend_hook();
	// These 7,000 ns fall inside the suspend and must not appear in either reading.
	fake_time_env::counter += 700;
	EXPECT_EQ(sched_clock(), before);
	EXPECT_EQ(sched_clock_us(), static_cast<u32>(before / 1000));
	sched_clock_resume_hook();
	fake_time_env::counter += 100;
	// Only the 100 cycles after the resume count; including the suspend would give 8,000 ns.
	EXPECT_EQ(sched_clock(), before + 1000) << "on from where it stood";
}

}  // namespace

namespace {

// ---- More of timekeeping and the tick ----

TEST_F(TimeCore, ALeapSecondMovesTheWallClockButNotMonotonicTime)
{
	boot_clocks();
	// The last second of a day, so one second of ticks reaches the leap at 86400.
	timespec64 ts = {86399, 0};
	ASSERT_EQ(do_settimeofday64(&ts), 0);
	fake_time_env::leap_at_second = 86400;
	fake_time_env::leap = -1;
	ktime mono = ktime_get();
	ktime tai = ktime_get_clocktai();
	// 250 ticks reach second 86400, where the leap of -1 sets the clock back to 86399; the extra
	// tick shows it runs on from there, 1.004 s in all.
	for (unsigned long i = 0; i < HZ + 1; i++)
		tick();
	EXPECT_EQ(ktime_get_real_seconds(), 86399) << "23:59:60: second 86399 repeats";
	EXPECT_NEAR(static_cast<double>(ktime_get() - mono), 1.004e9, 1e3) << "monotonic time goes on";
	EXPECT_NEAR(static_cast<double>(ktime_get_clocktai() - tai), 1.004e9, 1e3)
		<< "TAI moves the other way from the wall clock, so it too goes on";
}

TEST_F(TimeCore, AdjtimexSetOffsetTakesMicrosecondsUnlessNanosecondsAreAsked)
{
	quarn::timex request = {};
	request.modes = 0x0100;
	// The same field is read in two units: 500 adds 500,000 ns here, and only 500 ns once 0x2000
	// is set below.
	request.time = {2, 500};
	ASSERT_EQ(timekeeping_adjtimex(&request), 0);
	timespec64 now;
	getnstimeofday64(&now);
	EXPECT_EQ(now.tv_sec, 2);
	EXPECT_EQ(now.tv_nsec, 500000) << "500 us";
	request.modes = 0x0100 | 0x2000;
	request.time = {0, 500};
	ASSERT_EQ(timekeeping_adjtimex(&request), 0);
	getnstimeofday64(&now);
	EXPECT_EQ(now.tv_nsec, 500500) << "500 ns more";
}

// With the jiffies clock source the catch-up work of a late tick would
// move the clock being compared: jiffies advance by one only.
TEST_F(TimeCore, ALateTickOnTheJiffiesSourceAdvancesJiffiesOnce)
{
	// Does the tick device part of boot_clocks() alone, leaving out the counter source so that
	// jiffies stay the clock.
	if (!tick_device_get(0)->evtdev)
		clockevents_register_device(&mips_device);
	else {
		tick_next_period = ktime_get();
		tick_resume_hook();
	}
	// The test means nothing on a high-resolution source, so it stops here if one is in use.
	ASSERT_FALSE(timekeeping_clocksource_hres_capable());
	u64 j = get_jiffies_64();
	device_log.fail_next = 3;
	size_t before = device_log.deltas.size();
	// The counter does not move; the refusals alone make the handler try later periods. Three
	// refused and one accepted make four entries.
	tick(0);
	EXPECT_EQ(get_jiffies_64(), j + 1);
	EXPECT_EQ(device_log.deltas.size(), before + 4) << "successive periods until one is accepted";
}

TEST_F(TimeCore, StateChangesFollowTheDeviceFeatures)
{
	static int periodic_calls;
	clockevent dev = {};
	dev.features = CLOCKEVENT_FEAT_ONESHOT;
	dev.set_state_periodic = [](clockevent *) {
		periodic_calls++;
		return 0;
	};
	clockevent_set_state(&dev, CLOCKEVENT_PERIODIC);
	EXPECT_EQ(dev.state, CLOCKEVENT_DETACHED) << "no periodic feature: refused";
	EXPECT_EQ(periodic_calls, 0);
	// Conversions divide by the multiplier, so a one-shot device must not keep a zero one; it is
	// raised to 1.
	dev.mult = 0;
	clockevent_set_state(&dev, CLOCKEVENT_ONESHOT);
	EXPECT_EQ(dev.state, CLOCKEVENT_ONESHOT);
	EXPECT_EQ(dev.mult, 1u) << "one-shot needs a multiplier";
	clockevent_shutdown(&dev);
	EXPECT_EQ(dev.state, CLOCKEVENT_SHUTDOWN);
	// The furthest possible time stands for no event due.
	EXPECT_EQ(dev.next_event, KTIME_MAX);
	clockevent legacy = make_device("legacy", 1);
	clockevent_set_state(&legacy, CLOCKEVENT_MODE_RESUME);
	EXPECT_EQ(legacy.state, CLOCKEVENT_DETACHED) << "a legacy device takes no state above 3";
	// Resuming reaches a legacy device through its mode, while its state stays as it was.
	clockevent_tick_resume(&legacy);
	EXPECT_EQ(legacy.mode, CLOCKEVENT_MODE_RESUME);
}

}  // namespace
