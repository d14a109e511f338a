// The clock discipline: requests and their checks, the adjtime slew, the
// time constant, frequency and offset limits, and the leap-second states.
#include <gtest/gtest.h>

#include <string>

#include "fakes.h"
#include "ntp_internal.h"
#include "timekeeping.h"
#include "sched.h"
#include "workqueue.h"

namespace quarn {

// The neighbours the discipline calls.
namespace {
bool capable_yes = true;
s64 wall_seconds = 1000;
}  // namespace
bool capable(int) { return capable_yes; }
unsigned long get_seconds() { return static_cast<unsigned long>(wall_seconds); }
void getnstimeofday64(timespec64 *ts) { *ts = {wall_seconds, 0}; }
timezone sys_tz;
int rtc_keeps_local_time;
workqueue *system_power_efficient_wq;
void delayed_work_timer_fn(unsigned long) {}
void init_timer_key(wheel_timer *, unsigned int, const char *, void *) {}
task_struct *get_current() { return nullptr; }
// Reports success but runs nothing, so no deferred work can change the state during a test.
bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return true; }
void set_normalized_timespec(timespec *ts, s32 sec, s64 nsec)
{
	ts->tv_sec = sec + static_cast<s32>(nsec / 1000000000);
	ts->tv_nsec = static_cast<s32>(nsec % 1000000000);
}
// 250 ticks make a second, the rate the expected values below also divide by. Fractions of a
// second are dropped.
unsigned long timespec_to_jiffies(const timespec *ts) { return static_cast<unsigned long>(ts->tv_sec) * 250; }

}  // namespace quarn

namespace {

using namespace quarn;

// Tick lengths and frequencies are nanoseconds with 32 fraction bits, so one nanosecond is 1 <<
// 32.
constexpr s64 SCALE = static_cast<s64>(1) << 32;
// 4000000 ns is one second divided by 250 ticks.
constexpr s64 NOMINAL_TICK = 4000000 * SCALE;

class Ntp : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The discipline keeps its state in one global, so it is rebuilt for each test. tick_usec
		// must be set before ntp_update_frequency, which derives tick_length_base from it, and the
		// current tick length is copied from that base last.
		ntp = {};
		ntp.tick_usec = 10000;
		ntp.time_state = NTP_TIME_OK;
		ntp.time_status = NTP_STA_UNSYNC;
		ntp.time_constant = 2;
		ntp.time_maxerror = ntp.time_esterror = 16000000;
		ntp_update_frequency();
		ntp.tick_length = ntp.tick_length_base;
		capable_yes = true;
		wall_seconds = 1000;
		fakes::kernel_log().clear();
	}

	// Runs a request in two steps, check and then apply, so a rejected one returns before it can
	// touch the state. The time passed in is 250 ms past the second, and the TAI offset is not
	// looked at.
	int apply(quarn::timex *t)
	{
		int err = ntp_check_timex(t);
		if (err)
			return err;
		timespec64 now = {wall_seconds, 250000000};
		s32 tai = 0;
		return ntp_apply_timex(t, &now, &tai);
	}
};

TEST_F(Ntp, AReadAfterBootReportsTheUnsynchronisedDefaults)
{
	quarn::timex t = {};
	// The leap state is NTP_TIME_OK, but the unsynchronised status bit turns the answer into an
	// error state.
	EXPECT_EQ(apply(&t), NTP_TIME_ERROR);
	EXPECT_EQ(t.precision, 1);
	// 500 ppm in the 16-bit fraction format of the frequency field: 500 << 16.
	EXPECT_EQ(t.tolerance, 32768000);
	EXPECT_EQ(t.maxerror, 16000000);
	EXPECT_EQ(t.esterror, 16000000);
	EXPECT_EQ(t.tick, 10000);
	EXPECT_EQ(t.constant, 2);
	EXPECT_EQ(t.status, NTP_STA_UNSYNC);
	EXPECT_EQ(t.time.tv_sec, 1000);
	EXPECT_EQ(t.time.tv_usec, 250000) << "microseconds unless STA_NANO";
	EXPECT_EQ(ntp_tick_length_get(), NOMINAL_TICK);
}

TEST_F(Ntp, RequestChecks)
{
	struct {
		u32 modes;
		s32 tick;
		bool privileged;
		int expected;
		const char *what;
	} cases[] = {
		{0, 0, false, NTP_TIME_ERROR, "a pure read needs no capability"},
		{NTP_MOD_MAXERROR, 0, false, -EPERM, "any mode needs the capability"},
		{0x4000, 8999, true, -EINVAL, "tick below 9000"},
		{0x4000, 11001, true, -EINVAL, "tick above 11000"},
		{0x4000, 9000, true, NTP_TIME_ERROR, "tick 9000 accepted"},
		{0x4000, 11000, true, NTP_TIME_ERROR, "tick 11000 accepted"},
		{0x8000, 0, true, -EINVAL, "adjtime without the single-shot bit"},
		{0x8001, 0, false, -EPERM, "adjtime that sets needs the capability"},
		{0xA001, 0, false, NTP_TIME_ERROR, "adjtime that only reads does not"},
		{0x0100, 0, false, -EPERM, "adding to the clock needs the capability"},
	};
	for (const auto &c : cases) {
		// Accepted rows change the global state, so each row starts afresh. It must come before
		// capable_yes is set, because SetUp grants the privilege again.
		SetUp();
		capable_yes = c.privileged;
		quarn::timex t = {};
		t.modes = c.modes;
		t.tick = c.tick;
		EXPECT_EQ(apply(&t), c.expected) << c.what;
	}
}

TEST_F(Ntp, AdjtimeOf1200MicrosecondsSlews500Then500Then200)
{
	quarn::timex t = {};
	t.modes = 0x8001;
	t.offset = 1200;
	apply(&t);
	EXPECT_EQ(t.offset, 0) << "the old amount";
	// 500 µs in a second is 500000 ns over 250 ticks, or 2000 ns each. The last 200 µs give 800,
	// and after that the tick is back to nominal.
	const s64 per_tick[] = {2000, 2000, 800, 0};  // ns per tick: 500, 500, 200, 0 µs per second
	for (s64 expected : per_tick) {
		ntp_second_boundary(1001);
		EXPECT_EQ(ntp_tick_length_get() - NOMINAL_TICK, expected * SCALE);
	}
	quarn::timex r = {};
	r.modes = 0xA001;
	apply(&r);
	EXPECT_EQ(r.offset, 0) << "nothing left to slew";
}

TEST_F(Ntp, AdjtimeReportsTheAmountStillToSlew)
{
	quarn::timex t = {};
	t.modes = 0x8001;
	t.offset = -1200;
	apply(&t);
	ntp_second_boundary(1001);
	EXPECT_EQ(ntp_tick_length_get() - NOMINAL_TICK, -2000 * SCALE);
	quarn::timex r = {};
	r.modes = 0xA001;
	apply(&r);
	// One second has taken 500 of the 1200 µs, and the sign is kept. The read itself changes
	// nothing.
	EXPECT_EQ(r.offset, -700);
}

TEST_F(Ntp, TheTimeConstantIsShiftedInMicrosecondModeAndClamped)
{
	struct {
		// In microsecond mode 4 is added before the result is limited to 0 to 10: 3 becomes 7, 20
		// becomes 24 and then 10, and -5 becomes -1 and then 0.
		s32 requested, stored;
	} cases[] = {{3, 7}, {20, 10}, {-5, 0}};
	for (const auto &c : cases) {
		quarn::timex t = {};
		t.modes = NTP_MOD_TIMECONST;
		t.constant = c.requested;
		apply(&t);
		EXPECT_EQ(ntp.time_constant, c.stored) << "constant " << c.requested;
		EXPECT_EQ(t.constant, c.stored);
	}
	quarn::timex n = {};
	// Both bits travel in one request, so the switch to nanoseconds has to take effect before the
	// constant is read.
	n.modes = NTP_MOD_NANO | NTP_MOD_TIMECONST;
	n.constant = 3;
	apply(&n);
	EXPECT_EQ(ntp.time_constant, 3) << "nanosecond mode adds nothing";
}

TEST_F(Ntp, FrequencyAboveTheLimitStoresExactlyTheLimit)
{
	quarn::timex t = {};
	t.modes = NTP_MOD_FREQUENCY;
	t.freq = 600 << 16;  // 600 ppm
	apply(&t);
	// 500 ppm is 500000 ns in each second, stored with 32 fraction bits. Spread over 250 ticks it
	// lengthens each by 2000 ns.
	EXPECT_EQ(ntp.time_freq, static_cast<s64>(500000) * SCALE);
	EXPECT_EQ(t.freq, 500 << 16) << "the reply in ppm << 16";
	EXPECT_EQ(ntp.tick_length_base, NOMINAL_TICK + static_cast<s64>(500000) * SCALE / 250)
		<< "the frequency applies to the tick at once";
	t = {};
	t.modes = NTP_MOD_FREQUENCY;
	t.freq = -(700 << 16);
	apply(&t);
	EXPECT_EQ(ntp.time_freq, -static_cast<s64>(500000) * SCALE);
}

TEST_F(Ntp, ALargeMicrosecondOffsetSaturatesAtHalfASecond)
{
	quarn::timex t = {};
	// The PLL bit goes in through an earlier request, because an offset is only taken up while it
	// is set.
	t.modes = NTP_MOD_STATUS;
	t.status = NTP_STA_PLL;
	apply(&t);
	t = {};
	t.modes = NTP_MOD_OFFSET;
	t.offset = 3000000;
	apply(&t);
	// The 3 s asked for are cut to 500000000 ns, and the remaining offset is kept as a share per
	// tick, hence the division by 250.
	EXPECT_EQ(ntp.time_offset, (static_cast<s64>(500000000) << 32) / 250);
	EXPECT_EQ(t.offset, 500000) << "the reply in microseconds";
}

TEST_F(Ntp, APhaseOffsetIsSlewedInShrinkingChunks)
{
	quarn::timex t = {};
	// Nanosecond mode stays on for the next request, so its offset of 1000000 means 1 ms.
	t.modes = NTP_MOD_STATUS | NTP_MOD_NANO;
	t.status = NTP_STA_PLL;
	apply(&t);
	t = {};
	t.modes = NTP_MOD_OFFSET;
	t.offset = 1000000;  // 1 ms
	apply(&t);
	s64 offset = ntp.time_offset;
	ntp_second_boundary(1001);
	// One sixteenth of what is left goes each second: a shift of 2 plus the time constant 2 from
	// SetUp. 1 ms is 4000 ns per tick, so the first chunk is 250 ns per tick.
	s64 chunk = offset >> (2 + 2);
	EXPECT_EQ(ntp_tick_length_get() - ntp.tick_length_base, chunk);
	EXPECT_EQ(ntp.time_offset, offset - chunk);
}

TEST_F(Ntp, ClearingPllResetsTheStateToUnsynchronised)
{
	quarn::timex t = {};
	t.modes = NTP_MOD_STATUS;
	t.status = NTP_STA_PLL;
	EXPECT_EQ(apply(&t), NTP_TIME_OK) << "STA_UNSYNC cleared by the request";
	EXPECT_EQ(ntp.time_reftime, 1000) << "setting PLL notes the reference time";
	t = {};
	t.modes = NTP_MOD_STATUS;
	t.status = 0;
	// The requested status 0 is what remains after PLL is dropped, without the unsynchronised bit,
	// so the result is still NTP_TIME_OK.
	EXPECT_EQ(apply(&t), NTP_TIME_OK);
	EXPECT_EQ(ntp.time_status, 0);
	t = {};
	t.modes = NTP_MOD_STATUS;
	t.status = NTP_STA_PLL | NTP_STA_CLK;
	apply(&t);
	EXPECT_EQ(ntp.time_status, NTP_STA_PLL) << "read-only bits are kept, not taken from the request";
}

TEST_F(Ntp, InsertingALeapSecond)
{
	quarn::timex t = {};
	t.modes = NTP_MOD_STATUS;
	t.status = NTP_STA_INS;
	apply(&t);
	// A whole multiple of 86400, so it falls exactly on a day boundary.
	const unsigned long midnight = 86400 * 20000;
	// The first boundary only arms the insertion. The leap itself waits for the end of the day.
	EXPECT_EQ(ntp_second_boundary(midnight - 2), 0);
	EXPECT_EQ(ntp.time_state, NTP_TIME_INS);
	EXPECT_EQ(ntp_second_boundary(midnight - 1), 0);
	// The return value is the correction in seconds for the caller's wall clock.
	EXPECT_EQ(ntp_second_boundary(midnight), -1) << "the second is repeated";
	EXPECT_EQ(ntp.time_state, NTP_TIME_OOP);
	EXPECT_EQ(ntp_second_boundary(midnight + 1), 0);
	EXPECT_EQ(ntp.time_state, NTP_TIME_WAIT);
	// A full day later the state is still waiting, because only clearing STA_INS releases it.
	// Otherwise each midnight would insert another second.
	EXPECT_EQ(ntp_second_boundary(midnight + 86400), 0) << "no second leap while STA_INS stays";
	EXPECT_EQ(ntp.time_state, NTP_TIME_WAIT);
	const std::string &log = fakes::kernel_log();
	size_t first = log.find("Clock: inserting leap second 23:59:60 UTC\n");
	EXPECT_NE(first, std::string::npos) << log;
	EXPECT_EQ(log.find("Clock: inserting", first + 1), std::string::npos) << "printed once";
	t = {};
	t.modes = NTP_MOD_STATUS;
	apply(&t);
	ntp_second_boundary(midnight + 86401);
	EXPECT_EQ(ntp.time_state, NTP_TIME_OK) << "back to TIME_OK once STA_INS is cleared";
}

TEST_F(Ntp, DeletingALeapSecond)
{
	// Set directly, without a request, since only the state machine is under test here.
	ntp.time_status = NTP_STA_DEL;
	const unsigned long midnight = 86400 * 20000;
	EXPECT_EQ(ntp_second_boundary(midnight - 3), 0);
	EXPECT_EQ(ntp.time_state, NTP_TIME_DEL);
	// A deletion takes effect one second earlier than an insertion: at 23:59:59 the clock is moved
	// on by one, so that second is skipped. The state goes straight to waiting, with no repeated
	// second in between.
	EXPECT_EQ(ntp_second_boundary(midnight - 1), 1);
	EXPECT_EQ(ntp.time_state, NTP_TIME_WAIT);
	EXPECT_NE(fakes::kernel_log().find("Clock: deleting leap second 23:59:59 UTC\n"), std::string::npos);
}

TEST_F(Ntp, TheMaximumErrorGrowsAndSaturatesUnsynchronised)
{
	ntp.time_status = 0;
	// Only 200 below the limit, so the growth of a single second passes it. The value is then held
	// at 16000000 and the clock is marked unsynchronised.
	ntp.time_maxerror = 15999800;
	ntp_second_boundary(1001);
	EXPECT_EQ(ntp.time_maxerror, 16000000);
	EXPECT_EQ(ntp.time_status, NTP_STA_UNSYNC);
}

TEST_F(Ntp, TheUserTickChangesTheTickLength)
{
	quarn::timex t = {};
	t.modes = 0x4000;
	t.tick = 10100;
	apply(&t);
	// The user tick is counted at 100 per second: 10100 µs times 100 is 1010000 µs, and divided by
	// 250 ticks that is 4040 µs.
	EXPECT_EQ(ntp.tick_nsec, 4040000);
	EXPECT_EQ(ntp_tick_length_get(), static_cast<s64>(4040000) * SCALE);
}

}  // namespace
