// The timekeeping core: one record of wall-clock, monotonic, raw, boot and
// TAI time, advanced by the tick and sampled by readers under a sequence
// count. The tick does its arithmetic on a shadow copy and publishes it in
// one short write section; fast readers use the latched copy that is not
// being written.
#include "bitops.h"
#include "clockchips.h"
#include "clocksource.h"
#include "errno.h"
#include "hrtimer.h"
#include "irqflags.h"
#include "jiffies.h"
#include "module.h"
#include "notifier.h"
#include "printk.h"
#include "sched.h"
#include "string.h"
#include "timekeeping.h"
#include "timex.h"

namespace quarn {

// Keeps the system's clocks in tk_live and derives each of them from one counter reading plus
// stored bases and offsets. The tick advances tk_shadow, steers its multiplier towards NTP's tick
// length, copies it over tk_live and publishes it. Setters instead edit tk_live directly with
// interrupts off, first folding in the elapsed time, then publish with TK_SYNC_SHADOW so that the
// next tick starts from their result. Ordinary readers retry on timekeeping_seq, while the fast
// readers use latched copies. Suspend freezes all this, and resume adds the time slept before the
// tick starts again.
seqcount jiffies_seq;

namespace {

// One view of the clock source.
struct clock_readout {
	clocksource *clock;
	u64 (*read)(clocksource *cs);
	u64 mask;
	u64 cycle_last;
	u32 mult;
	u32 shift;
	// Kept shifted left by shift, so fractions of a nanosecond survive from tick to tick.
	u64 xtime_nsec;  // shifted nanoseconds not yet folded into seconds
	ktime base;      // time at cycle_last in this view (mono or raw)
};

struct timekeeping_state {
	clock_readout tkr_mono;
	clock_readout tkr_raw;
	u64 xtime_sec;  // wall seconds
	u32 ktime_sec;  // coarse monotonic seconds
	// Wall time plus this is monotonic time. Whatever steps the wall clock must take the same step
	// off here, or monotonic time would jump.
	timespec64 wall_to_monotonic;
	// The negative of wall_to_monotonic as one ktime; set both through timekeeping_set_mono_offset
	// so they cannot drift apart.
	ktime offs_real;
	// Total time slept, which boot time counts and monotonic time does not.
	ktime offs_boot;
	ktime offs_tai;
	s32 tai_offset;
	// Raw time in whole nanoseconds, built with the source's own multiplier, which NTP does not
	// steer.
	timespec64 raw_time;
	u64 cycle_interval;   // cycles of one tick
	u64 xtime_interval;   // cycle_interval * mult
	// A tick is rarely a whole number of cycles; this is the rounding that must not be mistaken
	// for clock error.
	s64 xtime_remainder;  // exact shifted ns of a tick minus xtime_interval
	u32 raw_interval;     // ns of one cycle interval at the source's mult
	// The tick length NTP asks for, in ns << 32.
	u64 ntp_tick;
	s64 ntp_error;  // ns << 32 that the clock is behind NTP time
	u32 ntp_error_shift;
	u32 ntp_err_mult;  // 1 while mult carries a +1 error correction
};

// Two copies, of which the low bit of seq names the one to read. The writer changes only the other
// one, so a reader that interrupts it still finds a complete copy.
struct fast_clock_readout {
	seqcount seq;
	clock_readout base[2];
};

// Bits of the action given to timekeeping_publish: restart NTP, copy the result to tk_shadow, and
// tell the update chain that the clock was set.
constexpr unsigned int TK_RESET_NTP = 1;
constexpr unsigned int TK_SYNC_SHADOW = 2;
constexpr unsigned int TK_CLOCK_SET = 4;
constexpr unsigned int NTP_SCALE_SHIFT = 32;
// adjtimex modes handled here: add the time field to the clock, in
// nanoseconds rather than microseconds.
constexpr u32 TIMEX_MODE_SETOFFSET = 0x0100;
constexpr u32 TIMEX_MODE_NANO = 0x2000;

}  // namespace

// Write sections run with interrupts off: an interrupt handler that read the time on the same CPU
// would otherwise wait forever for the writer it had interrupted.
seqcount timekeeping_seq;

namespace {

RAW_NOTIFIER_HEAD(timekeeping_update_chain);
timekeeping_state tk_live;
// Matches tk_live between ticks in all that the tick's arithmetic starts from. A change made to
// tk_live alone would be overwritten by the next tick's copy.
timekeeping_state tk_shadow;
fast_clock_readout tk_fast_mono;
fast_clock_readout tk_fast_raw;

// Set from suspend to resume; the tick then leaves time alone and __getnstimeofday64 returns
// -EAGAIN.
int timekeeping_frozen;
bool persistent_clock_present;
timespec64 timekeeping_suspend_time;
timespec64 old_wall_minus_persistent;
u64 cycles_at_suspend;

s64 readout_get_ns(const clock_readout *tkr)
{
	// The mask makes the difference right across one counter wrap. With mult 768, shift 8, 100
	// cycles and 128 left over, (76,800 + 128) >> 8 gives 300 ns. The product has to fit in 63
	// bits, so cycle_last must not fall too far behind.
	u64 delta = (tkr->read(tkr->clock) - tkr->cycle_last) & tkr->mask;
	return static_cast<s64>(delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

void timespec64_add_ns(timespec64 *ts, u64 ns)
{
	set_normalized_timespec64(ts, ts->tv_sec, static_cast<s64>(ts->tv_nsec) + static_cast<s64>(ns));
}

timespec64 timespec64_sub(timespec64 a, timespec64 b)
{
	timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, static_cast<s64>(a.tv_nsec) - b.tv_nsec);
	return r;
}

timespec64 timespec64_add(timespec64 a, timespec64 b)
{
	timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, static_cast<s64>(a.tv_nsec) + b.tv_nsec);
	return r;
}

timespec64 tk_xtime(const timekeeping_state *tk)
{
	// Wall time as of the last update, without reading the counter; the fraction of a nanosecond
	// is dropped.
	return {static_cast<s64>(tk->xtime_sec), static_cast<long>(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift)};
}

void tk_set_xtime(timekeeping_state *tk, const timespec64 *ts)
{
	tk->xtime_sec = static_cast<u64>(ts->tv_sec);
	// Uses the current shift, so a clock source must be bound first.
	tk->tkr_mono.xtime_nsec = static_cast<u64>(ts->tv_nsec) << tk->tkr_mono.shift;
}

void tk_xtime_add(timekeeping_state *tk, const timespec64 *ts)
{
	// The unsigned addition also takes negative seconds. The nanosecond part can reach a full
	// second here, which accumulate_nsecs_to_secs folds away.
	tk->xtime_sec += static_cast<u64>(ts->tv_sec);
	tk->tkr_mono.xtime_nsec += static_cast<u64>(ts->tv_nsec) << tk->tkr_mono.shift;
}

// Unsigned wrap-around instead of signed overflow for the saturated cases.
ktime ktime_add_wrapping(ktime a, s64 b) { return static_cast<ktime>(static_cast<u64>(a) + static_cast<u64>(b)); }

void timekeeping_set_mono_offset(timekeeping_state *tk, timespec64 wtm)
{
	tk->wall_to_monotonic = wtm;
	timespec64 real;
	// With wall time 1000 s at monotonic zero, wtm is -1000 s and offs_real +1000 s. offs_tai is
	// built on offs_real and has to be redone with it.
	set_normalized_timespec64(&real, -wtm.tv_sec, -static_cast<s64>(wtm.tv_nsec));
	tk->offs_real = timespec64_to_ktime(real);
	tk->offs_tai = ktime_add_wrapping(tk->offs_real, static_cast<s64>(tk->tai_offset) * NSEC_PER_SEC);
}

void timekeeping_set_tai(timekeeping_state *tk, s32 offset)
{
	tk->tai_offset = offset;
	tk->offs_tai = ktime_add_wrapping(tk->offs_real, static_cast<s64>(offset) * NSEC_PER_SEC);
}

void timekeeping_bind_clocksource(timekeeping_state *tk, clocksource *clock)
{
	clocksource *old_clock = tk->tkr_mono.clock;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.read = clock->read;
	tk->tkr_mono.mask = clock->mask;
	// One reading serves both views, so monotonic and raw time count on from the same cycle.
	tk->tkr_mono.cycle_last = tk->tkr_mono.read(clock);
	tk->tkr_raw.clock = clock;
	tk->tkr_raw.read = clock->read;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	u64 ntpinterval = static_cast<u64>(TICK_NSEC) << clock->shift;
	// Rounds to the nearest whole cycle. With mult 768 and shift 8, a 4,000,000 ns tick is
	// 1,024,000,000 shifted ns, or 1,333,333 cycles; these make 1,023,999,744, leaving a remainder
	// of 256 (1 ns) and a raw_interval of 3,999,999.
	u64 interval = (ntpinterval + clock->mult / 2) / clock->mult;
	if (!interval)
		interval = 1;
	tk->cycle_interval = interval;
	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = static_cast<s64>(ntpinterval - tk->xtime_interval);
	tk->raw_interval = static_cast<u32>((interval * clock->mult) >> clock->shift);

	if (old_clock) {
		// The pending nanoseconds were scaled by the old shift and must be rescaled: going from
		// shift 8 to 24 moves them left by 16. At boot there is no old clock and nothing to
		// rescale.
		int shift_change = static_cast<int>(clock->shift) - static_cast<int>(old_clock->shift);
		if (shift_change < 0)
			tk->tkr_mono.xtime_nsec >>= -shift_change;
		else
			tk->tkr_mono.xtime_nsec <<= shift_change;
	}
	tk->tkr_raw.xtime_nsec = 0;
	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;
	tk->ntp_error = 0;
	// Brings values in shifted ns to NTP's ns << 32, so a source's shift may not exceed 32.
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_err_mult = 0;
}

u64 shifted_nsec_per_sec(const timekeeping_state *tk) { return static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift; }

// The seconds' fold when there is at least one: apart, so that the test of
// every tick keeps none of its registers.
[[gnu::noinline]] unsigned int fold_whole_seconds(timekeeping_state *tk)
{
	u64 nsecps = shifted_nsec_per_sec(tk);
	unsigned int action = 0;
	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;
		int leap = ntp_second_boundary(static_cast<unsigned long>(tk->xtime_sec));
		if (leap) {
			// With a leap of -1, wall seconds go back by one, wall_to_monotonic gains one and the
			// TAI offset gains one, so monotonic and TAI time run straight on. The TAI step comes
			// last because it builds on the new offs_real.
			tk->xtime_sec += static_cast<u64>(static_cast<s64>(leap));
			timespec64 wtm = tk->wall_to_monotonic;
			wtm.tv_sec -= leap;
			timekeeping_set_mono_offset(tk, wtm);
			timekeeping_set_tai(tk, tk->tai_offset - leap);
			action = TK_CLOCK_SET;
		}
	}
	return action;
}

// Whole seconds out of the shifted nanoseconds, with the leap second NTP
// reports at each boundary. Returns TK_CLOCK_SET when a leap was applied.
// nsecps is shifted_nsec_per_sec(tk), which the tick works out once for
// its two folds (nothing in between changes the shift).
inline unsigned int accumulate_nsecs_to_secs(timekeeping_state *tk, u64 nsecps)
{
	// Most ticks do not cross a second, so the usual cost is this one comparison.
	if (likely(tk->tkr_mono.xtime_nsec < nsecps))
		return 0;
	return fold_whole_seconds(tk);
}

inline unsigned int accumulate_nsecs_to_secs(timekeeping_state *tk)
{
	return accumulate_nsecs_to_secs(tk, shifted_nsec_per_sec(tk));
}

// Time up to now folded in: both views' cycle_last move to the present.
void timekeeping_catch_up(timekeeping_state *tk)
{
	clock_readout *tkr = &tk->tkr_mono;
	u64 now = tkr->read(tkr->clock);
	u64 delta = (now - tkr->cycle_last) & tkr->mask;
	// Both views must move to the same reading as the time is added below; otherwise these cycles
	// would be lost or counted twice.
	tk->tkr_mono.cycle_last = now;
	tk->tkr_raw.cycle_last = now;
	tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
	u64 nsecps = shifted_nsec_per_sec(tk);
	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;
	}
	// Raw time takes the unsteered multiplier and has its own seconds and nanoseconds.
	timespec64_add_ns(&tk->raw_time, (delta * tk->tkr_raw.mult) >> tk->tkr_raw.shift);
}

void fast_readout_update(const clock_readout *tkr, fast_clock_readout *tkf)
{
	// The first step makes seq odd and sends readers to base[1], still the old copy, while base[0]
	// is written. The second makes it even and sends them to the new base[0] while base[1] catches
	// up.
	raw_write_seqcount_latch(&tkf->seq);
	tkf->base[0] = *tkr;
	raw_write_seqcount_latch(&tkf->seq);
	tkf->base[1] = tkf->base[0];
}

u64 fast_readout_get_ns(fast_clock_readout *tkf)
{
	u64 now;
	unsigned int seq;
	do {
		// Does not wait for a writer to finish; it repeats only if seq moved during the read, when
		// the chosen copy may have been overwritten.
		seq = raw_read_seqcount(&tkf->seq);
		const clock_readout *tkr = &tkf->base[seq & 1];
		now = static_cast<u64>(tkr->base) + static_cast<u64>(readout_get_ns(tkr));
	} while (read_seqcount_retry(&tkf->seq, seq));
	return now;
}

// Under timekeeping_seq and with interrupts off. In place in the tick's
// update, which then keeps one frame; apart for the setters.
[[gnu::always_inline]] inline void timekeeping_publish_inline(timekeeping_state *tk, unsigned int action)
{
	if (action & TK_RESET_NTP) {
		tk->ntp_error = 0;
		ntp_reset();
	}

	s64 seconds = static_cast<s64>(tk->xtime_sec) + tk->wall_to_monotonic.tv_sec;
	s64 nsec = tk->wall_to_monotonic.tv_nsec;
	// Leaves out xtime_nsec on purpose, since readout_get_ns adds it to each reading; including it
	// here would count it twice.
	tk->tkr_mono.base = seconds * NSEC_PER_SEC + nsec;
	tk->tkr_raw.base = timespec64_to_ktime(tk->raw_time);
	nsec += static_cast<s64>(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	// The two nanosecond parts can add up to another second, which the coarse count has to
	// include.
	if (nsec >= NSEC_PER_SEC)
		seconds++;
	tk->ktime_sec = static_cast<u32>(seconds);

	// The shift turns TK_CLOCK_SET, which is 4, into the 1 that tells listeners the clock was set.
	if (timekeeping_update_chain.head)
		raw_notifier_call_chain(&timekeeping_update_chain, (action >> 2) & 1, tk);
	// Comes after the NTP reset above, so the shadow gets the cleared ntp_error too. The tick does
	// not pass this flag, as its result comes from the shadow.
	if (action & TK_SYNC_SHADOW)
		memcpy(&tk_shadow, tk, sizeof(tk_shadow));
	fast_readout_update(&tk->tkr_mono, &tk_fast_mono);
	fast_readout_update(&tk->tkr_raw, &tk_fast_raw);
}

void timekeeping_publish(timekeeping_state *tk, unsigned int action) { timekeeping_publish_inline(tk, action); }

// ---- Steering the multiplier towards NTP's tick length ----

void timekeeping_apply_adjustment(timekeeping_state *tk, s64 offset, bool negative, unsigned int scale)
{
	s64 interval = static_cast<s64>(tk->cycle_interval);
	// A step of 1 in mult changes a tick by cycle_interval shifted ns and the cycles not yet
	// accumulated by offset. Shifting all three by scale makes the step 2^scale.
	s32 mult_adj = 1;
	if (negative) {
		mult_adj = -mult_adj;
		interval = -interval;
		offset = -offset;
	}
	mult_adj = static_cast<s32>(static_cast<u32>(mult_adj) << scale);
	interval = static_cast<s64>(static_cast<u64>(interval) << scale);
	offset = static_cast<s64>(static_cast<u64>(offset) << scale);

	u32 mult = tk->tkr_mono.mult;
	// Gives up before anything has been changed if the multiplier would wrap past 32 bits.
	if (mult_adj > 0 && mult + static_cast<u32>(mult_adj) < mult)
		return;
	tk->tkr_mono.mult = mult + static_cast<u32>(mult_adj);
	tk->xtime_interval += static_cast<u64>(interval);
	// Keeps the present time unchanged. With 100 cycles pending and mult going from 768 to 769,
	// those cycles are worth 100 more, so 100 comes off here. The result can go below zero, which
	// timekeeping_adjust handles.
	tk->tkr_mono.xtime_nsec -= static_cast<u64>(offset);
	tk->ntp_error -= static_cast<s64>(static_cast<u64>(interval - offset) << tk->ntp_error_shift);
}

void timekeeping_freq_adjust(timekeeping_state *tk, s64 offset)
{
	s64 interval = static_cast<s64>(tk->cycle_interval);
	s64 xinterval = static_cast<s64>(tk->xtime_interval);
	// Leaves out the temporary +1 in mult, so that only the lasting frequency error is measured.
	if (tk->ntp_err_mult)
		xinterval -= interval;
	tk->ntp_tick = static_cast<u64>(ntp_tick_length_get());
	s64 tick_error = static_cast<s64>(tk->ntp_tick >> tk->ntp_error_shift);
	tick_error -= xinterval + tk->xtime_remainder;
	// An error from zero to one step of mult is left alone: switching the extra +1 on and off in
	// timekeeping_adjust averages it out.
	if (tick_error >= 0 && tick_error <= interval)
		return;
	bool negative = tick_error < 0;
	if (negative)
		tick_error = -tick_error;
	unsigned int scale = 0;
	// Picks a power of two for the step. An error of 4 intervals is halved twice, so scale is 2
	// and mult changes by 4. Other sizes are only approximated, and later ticks correct the rest.
	while (tick_error > interval) {
		tick_error >>= 1;
		scale++;
	}
	timekeeping_apply_adjustment(tk, offset, negative, scale);
}

bool adjust_limit_reported;

void timekeeping_adjust(timekeeping_state *tk, s64 offset)
{
	timekeeping_freq_adjust(tk, offset);

	// While the clock is behind NTP, mult runs one higher; once it has caught up, the +1 is taken
	// back. ntp_err_mult records which state holds, so the step is not applied twice.
	if (!tk->ntp_err_mult && tk->ntp_error > 0) {
		tk->ntp_err_mult = 1;
		timekeeping_apply_adjustment(tk, offset, false, 0);
	} else if (tk->ntp_err_mult && tk->ntp_error <= 0) {
		timekeeping_apply_adjustment(tk, offset, true, 0);
		tk->ntp_err_mult = 0;
	}

	clocksource *clock = tk->tkr_mono.clock;
	// Both multipliers are 32-bit: their distance is too.
	u32 mult = tk->tkr_mono.mult;
	u32 drift = mult > clock->mult ? mult - clock->mult : clock->mult - mult;
	// Only warns, and only once; the multiplier is not held back.
	if (clock->maxadj && drift > clock->maxadj && !adjust_limit_reported) {
		adjust_limit_reported = true;
		pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
			static_cast<long>(tk->tkr_mono.mult), static_cast<long>(clock->mult + clock->maxadj));
	}

	// Read as unsigned, a negative remainder would look like a huge number of seconds to the fold.
	// It is set to zero, and the time this adds goes into ntp_error, to be worked off by later
	// steering.
	if (static_cast<s64>(tk->tkr_mono.xtime_nsec) < 0) {
		s64 neg = -static_cast<s64>(tk->tkr_mono.xtime_nsec);
		tk->tkr_mono.xtime_nsec = 0;
		tk->ntp_error += static_cast<s64>(static_cast<u64>(neg) << tk->ntp_error_shift);
	}
}

// One chunk of cycle_interval << shift cycles. Written out in place: the
// tick's one-interval chunk then has every shift by a constant 0.
[[gnu::always_inline]] inline u64 logarithmic_accumulation(timekeeping_state *tk, u64 offset, int shift, u64 nsecps,
							   unsigned int *clock_set)
{
	u64 interval = tk->cycle_interval << shift;
	// A chunk larger than what is due takes nothing; accumulate_chunks then tries a smaller shift.
	if (offset < interval)
		return offset;
	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;

	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk, nsecps);

	u64 raw_nsecs = (static_cast<u64>(tk->raw_interval) << shift) + static_cast<u64>(tk->raw_time.tv_nsec);
	if (raw_nsecs >= static_cast<u64>(NSEC_PER_SEC)) {
		// A large chunk can hold several seconds, hence a division and not a single subtraction.
		u64 raw_secs = raw_nsecs / NSEC_PER_SEC;
		tk->raw_time.tv_sec += static_cast<s64>(raw_secs);
		raw_nsecs -= raw_secs * NSEC_PER_SEC;
	}
	tk->raw_time.tv_nsec = static_cast<long>(raw_nsecs);

	// Adds the time NTP wanted for these ticks and takes off what the clock was given.
	// xtime_remainder is counted as given, so rounding the tick to whole cycles does not show up
	// as error.
	tk->ntp_error += static_cast<s64>(tk->ntp_tick << shift);
	tk->ntp_error -= static_cast<s64>((tk->xtime_interval + static_cast<u64>(tk->xtime_remainder))
					  << (tk->ntp_error_shift + static_cast<unsigned int>(shift)));
	return offset;
}

int ilog2_u64(u64 v) { return fls64(v) - 1; }

// Two or more tick intervals due: a long gap is taken in chunks of halving
// size, O(log) steps. The bound by NTP's tick length (never below 0: the
// length is positive) matters only to a shift above 0. Apart: the usual
// tick has one interval due, which this loop would take as one chunk of
// shift 0 (a first shift of 1 then takes nothing and drops to 0), and the
// tick takes that chunk itself with every shift a constant.
[[gnu::noinline]] u64 accumulate_chunks(timekeeping_state *tk, u64 offset, u64 nsecps, unsigned int *clock_set)
{
	// With an interval of 1000 cycles and 10,000 due, shift starts at 13 - 9 = 4. 16,000 is too
	// much, 8000 is taken, 4000 is too much, and 2000 finishes it. Less than one interval is left
	// over for the next tick.
	int shift = ilog2_u64(offset) - ilog2_u64(tk->cycle_interval);
	if (shift > 0) {
		// Keeps ntp_tick << shift below 2^63 for the signed error sum.
		int maxshift = 62 - ilog2_u64(static_cast<u64>(ntp_tick_length_get()));
		if (shift > maxshift)
			shift = maxshift;
	} else {
		shift = 0;
	}
	while (offset >= tk->cycle_interval) {
		offset = logarithmic_accumulation(tk, offset, shift, nsecps, clock_set);
		if (shift > 0 && offset < tk->cycle_interval << shift)
			shift--;
	}
	return offset;
}

}  // namespace

// ---- Readers ----

ktime ktime_get()
{
	ktime base;
	s64 nsecs;
	unsigned int seq;
	do {
		// Base and counter reading must come from the same update. A base from before a tick with
		// a cycle_last from after it would lose that tick's time, so the pair is read again if the
		// sequence moved.
		seq = read_seqcount_begin(&timekeeping_seq);
		base = tk_live.tkr_mono.base;
		nsecs = readout_get_ns(&tk_live.tkr_mono);
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	return base + nsecs;
}

ktime ktime_get_with_offset(int offs)
{
	ktime base, offset;
	s64 nsecs;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeping_seq);
		base = tk_live.tkr_mono.base;
		// A value other than the boot and TAI selectors gets the wall-clock offset.
		offset = offs == TK_OFFS_BOOT ? tk_live.offs_boot : offs == TK_OFFS_TAI ? tk_live.offs_tai
											 : tk_live.offs_real;
		nsecs = readout_get_ns(&tk_live.tkr_mono);
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	return base + offset + nsecs;
}

ktime ktime_mono_to_any(ktime tmono, int offs)
{
	ktime offset;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeping_seq);
		// Converts with today's offset, not the one in force when tmono was taken; a clock set in
		// between shows in the result.
		offset = offs == TK_OFFS_BOOT ? tk_live.offs_boot : offs == TK_OFFS_TAI ? tk_live.offs_tai
											 : tk_live.offs_real;
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	return tmono + offset;
}

ktime ktime_get_raw()
{
	ktime base;
	s64 nsecs;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeping_seq);
		base = tk_live.tkr_raw.base;
		nsecs = readout_get_ns(&tk_live.tkr_raw);
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	return base + nsecs;
}

void ktime_get_ts64(timespec64 *ts)
{
	timespec64 tomono;
	s64 nsec;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeping_seq);
		// The caller's structure is used as scratch within the loop and is normalized only once
		// the values are known to belong together.
		ts->tv_sec = static_cast<s64>(tk_live.xtime_sec);
		nsec = readout_get_ns(&tk_live.tkr_mono);
		tomono = tk_live.wall_to_monotonic;
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	ts->tv_sec += tomono.tv_sec;
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, static_cast<u64>(nsec + tomono.tv_nsec));
}

int __getnstimeofday64(timespec64 *ts)
{
	s64 nsecs;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeping_seq);
		ts->tv_sec = static_cast<s64>(tk_live.xtime_sec);
		nsecs = readout_get_ns(&tk_live.tkr_mono);
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, static_cast<u64>(nsecs));
	// The time is filled in even when -EAGAIN is returned, so getnstimeofday64 can ignore the
	// result.
	return timekeeping_frozen ? -EAGAIN : 0;
}

void getnstimeofday64(timespec64 *ts) { __getnstimeofday64(ts); }

void do_gettimeofday(timeval *tv)
{
	timespec64 now;
	getnstimeofday64(&now);
	tv->tv_sec = static_cast<s32>(now.tv_sec);
	tv->tv_usec = static_cast<s32>(now.tv_nsec / NSEC_PER_USEC);
}

void getrawmonotonic64(timespec64 *ts)
{
	timespec64 raw;
	s64 nsecs;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeping_seq);
		nsecs = readout_get_ns(&tk_live.tkr_raw);
		raw = tk_live.raw_time;
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	timespec64_add_ns(&raw, static_cast<u64>(nsecs));
	*ts = raw;
}

timespec64 current_kernel_time64()
{
	timespec64 now;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeping_seq);
		// Reads no hardware, so the result can be about a tick old; it is cheaper than
		// getnstimeofday64.
		now = tk_xtime(&tk_live);
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	return now;
}

timespec current_kernel_time() { return timespec64_to_timespec(current_kernel_time64()); }

// Starts odd: read_seqcount_begin hands out only even numbers, so an odd mark cannot match an
// update and the first caller refills.
fs_time_memo fs_time_last = {1, {}};

// The memo did not match: the time from timekeeping, kept for the next
// caller. A refill marks the memo with the odd start value, writes the
// time, then the update number.
timespec current_fs_time_refill(u32 granularity)
{
	timespec now;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeping_seq);
		now = timespec64_to_timespec(tk_xtime(&tk_live));
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	// The order matters: the odd mark goes out before the time is touched and the real number only
	// after it is complete, so a half-written time is not taken for a valid one.
	__atomic_store_n(&fs_time_last.seq, 1u, __ATOMIC_RELAXED);
	seqcount_barrier();
	fs_time_last.now = now;
	seqcount_barrier();
	__atomic_store_n(&fs_time_last.seq, seq, __ATOMIC_RELAXED);
	return current_fs_time_cut(now, granularity);
}

timespec current_fs_time_cut(timespec now, u32 granularity)
{
	return granularity <= static_cast<u32>(TICK_NSEC) ? now : timespec_trunc(now, granularity);
}

timespec64 monotonic_coarse_get64()
{
	timespec64 now, mono;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeping_seq);
		now = tk_xtime(&tk_live);
		mono = tk_live.wall_to_monotonic;
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	return timespec64_add(now, mono);
}

s64 ktime_get_real_seconds()
{
	u64 seconds;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeping_seq);
		seconds = tk_live.xtime_sec;
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	return static_cast<s64>(seconds);
}

unsigned long get_seconds() { return static_cast<unsigned long>(tk_live.xtime_sec); }
// Monotonic seconds as of the last publish. A single 32-bit load needs no retry loop.
s64 ktime_get_seconds() { return tk_live.ktime_sec; }

void getboottime64(timespec64 *ts)
{
	*ts = ktime_to_timespec64(tk_live.offs_real - tk_live.offs_boot);
}

ktime ktime_get_tick_and_offsets(ktime *offs_real, ktime *offs_boot, ktime *offs_tai)
{
	ktime base;
	u64 nsecs;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&timekeeping_seq);
		base = tk_live.tkr_mono.base;
		// Uses the nanoseconds stored at the last update instead of reading the counter, and takes
		// all three offsets from that same update.
		nsecs = tk_live.tkr_mono.xtime_nsec >> tk_live.tkr_mono.shift;
		*offs_real = tk_live.offs_real;
		*offs_boot = tk_live.offs_boot;
		*offs_tai = tk_live.offs_tai;
	} while (read_seqcount_retry(&timekeeping_seq, seq));
	return base + static_cast<ktime>(nsecs);
}

u64 ktime_get_mono_fast_ns() { return fast_readout_get_ns(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns() { return fast_readout_get_ns(&tk_fast_raw); }

bool timekeeping_clocksource_hres_capable()
{
	return tk_live.tkr_mono.clock->flags & CLOCKSOURCE_VALID_FOR_HRES;
}

// ---- The tick ----

void jiffies_advance(unsigned long ticks)
{
	jiffies_64 = jiffies_64 + ticks;
	sched_update_load_averages(ticks);
}

// Interrupts off throughout: called by the tick on the timekeeping CPU.
void wall_time_advance()
{
	timekeeping_state *tk = &tk_shadow;
	timekeeping_state *real_tk = &tk_live;
	unsigned long flags;
	local_irq_save(flags);
	if (timekeeping_frozen) {
		local_irq_restore(flags);
		return;
	}
	// The live clock's read function goes with the shadow's cycle_last; this works because setters
	// that rebind or move the clock also refresh the shadow.
	u64 offset = (real_tk->tkr_mono.read(real_tk->tkr_mono.clock) - tk->tkr_mono.cycle_last) &
		     tk->tkr_mono.mask;
	// Less than a whole tick has passed. Nothing is lost, since cycle_last stays put and the next
	// call sees these cycles again.
	if (offset < real_tk->cycle_interval) {
		local_irq_restore(flags);
		return;
	}

	unsigned int clock_set = 0;
	u64 nsecps = shifted_nsec_per_sec(tk);
	// True when exactly one interval is due, as offset is at least one interval here.
	if (likely(offset - tk->cycle_interval < tk->cycle_interval))
		offset = logarithmic_accumulation(tk, offset, 0, nsecps, &clock_set);
	else
		offset = accumulate_chunks(tk, offset, nsecps, &clock_set);

	timekeeping_adjust(tk, static_cast<s64>(offset));
	// Steering can add to xtime_nsec and push it over a second boundary after the first fold.
	clock_set |= accumulate_nsecs_to_secs(tk, nsecps);

	// The arithmetic is already done, so readers have to retry only over this copy and the
	// publishing.
	write_seqcount_begin(&timekeeping_seq);
	memcpy(real_tk, tk, sizeof(*real_tk));
	timekeeping_publish_inline(real_tk, clock_set);
	write_seqcount_end(&timekeeping_seq);
	local_irq_restore(flags);
}

// ---- Setting the clock ----

int do_settimeofday64(const timespec64 *ts)
{
	if (!timespec64_valid_strict(ts))
		return -EINVAL;
	timekeeping_state *tk = &tk_live;
	unsigned long flags;
	local_irq_save(flags);
	write_seqcount_begin(&timekeeping_seq);
	// Brings the wall time up to now first; the step below would otherwise be measured from the
	// last tick.
	timekeeping_catch_up(tk);
	timespec64 xt = tk_xtime(tk);
	timespec64 delta = {ts->tv_sec - xt.tv_sec, ts->tv_nsec - xt.tv_nsec};
	// The wall step comes off the offset so that monotonic time stays put. From wall 1000 s with
	// offset -900 s, setting 1500 s gives -1400 s, and monotonic time is 100 s before and after.
	timekeeping_set_mono_offset(tk, timespec64_sub(tk->wall_to_monotonic, delta));
	tk_set_xtime(tk, ts);
	timekeeping_publish(tk, TK_RESET_NTP | TK_SYNC_SHADOW | TK_CLOCK_SET);
	write_seqcount_end(&timekeeping_seq);
	local_irq_restore(flags);
	clock_set_notify();
	return 0;
}

int timekeeping_inject_offset(timespec delta)
{
	// Only the seconds may be negative: a step of -1.5 s is written as -2 s and 500,000,000 ns.
	if (static_cast<u32>(delta.tv_nsec) >= static_cast<u32>(NSEC_PER_SEC))
		return -EINVAL;
	timekeeping_state *tk = &tk_live;
	timespec64 ts = timespec_to_timespec64(delta);
	int ret = 0;
	unsigned long flags;
	local_irq_save(flags);
	write_seqcount_begin(&timekeeping_seq);
	timekeeping_catch_up(tk);
	timespec64 tmp = timespec64_add(tk_xtime(tk), ts);
	if (!timespec64_valid_strict(&tmp)) {
		ret = -EINVAL;
	} else {
		tk_xtime_add(tk, &ts);
		accumulate_nsecs_to_secs(tk);
		timekeeping_set_mono_offset(tk, timespec64_sub(tk->wall_to_monotonic, ts));
	}
	// Also needed after a refused offset, because timekeeping_catch_up has already moved
	// cycle_last and the shadow must follow.
	timekeeping_publish(tk, TK_RESET_NTP | TK_SYNC_SHADOW | TK_CLOCK_SET);
	write_seqcount_end(&timekeeping_seq);
	local_irq_restore(flags);
	clock_set_notify();
	return ret;
}

int timekeeping_adjtimex(timex *request)
{
	int ret = ntp_check_timex(request);
	if (ret)
		return ret;
	if (request->modes & TIMEX_MODE_SETOFFSET) {
		timespec delta;
		delta.tv_sec = request->time.tv_sec;
		delta.tv_nsec = request->time.tv_usec;
		// Without the nanosecond mode the field holds microseconds.
		if (!(request->modes & TIMEX_MODE_NANO))
			delta.tv_nsec *= static_cast<s32>(NSEC_PER_USEC);
		ret = timekeeping_inject_offset(delta);
		if (ret)
			return ret;
	}

	timespec64 now;
	// Read before the write section opens: the reader loop inside it would wait for a sequence
	// this CPU itself holds.
	__getnstimeofday64(&now);

	timekeeping_state *tk = &tk_live;
	unsigned long flags;
	local_irq_save(flags);
	write_seqcount_begin(&timekeeping_seq);
	s32 orig_tai = tk->tai_offset;
	s32 tai = orig_tai;
	ret = ntp_apply_timex(request, &now, &tai);
	if (tai != orig_tai) {
		// tk_live changes here only when the TAI offset does, so only then is a publish needed.
		timekeeping_set_tai(tk, tai);
		timekeeping_publish(tk, TK_SYNC_SHADOW | TK_CLOCK_SET);
	}
	write_seqcount_end(&timekeeping_seq);
	local_irq_restore(flags);
	if (tai != orig_tai)
		clock_set_notify();
	ntp_kick_rtc_sync();
	return ret;
}

int timekeeping_change_clocksource(clocksource *cs)
{
	timekeeping_state *tk = &tk_live;
	if (tk->tkr_mono.clock == cs)
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	write_seqcount_begin(&timekeeping_seq);
	// The time elapsed so far has to be counted with the old clock, before its cycle_last and mult
	// are replaced.
	timekeeping_catch_up(tk);
	if (module_get_if_module(cs->owner)) {
		// The new source must be running before it is bound, as binding reads its counter. The old
		// one is disabled and its module released only once nothing reads it here. If the module
		// or the enable call fails, the old clock stays bound and the result is -1.
		if (!cs->enable || cs->enable(cs) == 0) {
			clocksource *old = tk->tkr_mono.clock;
			timekeeping_bind_clocksource(tk, cs);
			if (old->disable)
				old->disable(old);
			module_put_if_module(old->owner);
		} else {
			module_put_if_module(cs->owner);
		}
	}
	timekeeping_publish(tk, TK_RESET_NTP | TK_SYNC_SHADOW | TK_CLOCK_SET);
	write_seqcount_end(&timekeeping_seq);
	local_irq_restore(flags);
	return tk->tkr_mono.clock == cs ? 0 : -1;
}

int pvclock_gtod_register_notifier(notifier_entry *nb)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = raw_notifier_chain_register(&timekeeping_update_chain, nb);
	// The new listener is called at once, as after a clock set, so it need not wait for the next
	// update. Interrupts are off, which keeps the tick from changing tk_live meanwhile.
	raw_notifier_call_chain(&timekeeping_update_chain, 1, &tk_live);
	local_irq_restore(flags);
	return ret;
}

int pvclock_gtod_unregister_notifier(notifier_entry *nb)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = raw_notifier_chain_unregister(&timekeeping_update_chain, nb);
	local_irq_restore(flags);
	return ret;
}

// ---- Boot, suspend and resume ----

void persistent_clock_read64(timespec64 *ts) { *ts = {0, 0}; }
// Zero means no boot time is known, and timekeeping_boot_setup then uses the wall time in its
// place.
void boot_clock_read64(timespec64 *ts) { *ts = {0, 0}; }

void timekeeping_boot_setup()
{
	timespec64 now, boot;
	persistent_clock_read64(&now);
	if (!timespec64_valid_strict(&now)) {
		pr_warn("WARNING: Persistent clock returned invalid value!\n"
			"         Check your CMOS/BIOS settings.\n");
		now = {0, 0};
	} else if (now.tv_sec || now.tv_nsec) {
		persistent_clock_present = true;
	}
	boot_clock_read64(&boot);
	if (!timespec64_valid_strict(&boot)) {
		pr_warn("WARNING: Boot clock returned invalid value!\n"
			"         Check your CMOS/BIOS settings.\n");
		boot = {0, 0};
	}

	timekeeping_state *tk = &tk_live;
	unsigned long flags;
	local_irq_save(flags);
	write_seqcount_begin(&timekeeping_seq);
	ntp_reset();
	clocksource *clock = &jiffies_clocksource;
	if (clock->enable)
		clock->enable(clock);
	// Must precede tk_set_xtime, which scales by the shift that binding sets.
	timekeeping_bind_clocksource(tk, clock);
	tk_set_xtime(tk, &now);
	tk->raw_time = {0, 0};
	if (!boot.tv_sec && !boot.tv_nsec)
		boot = tk_xtime(tk);
	timespec64 wtm;
	// The negated boot time as offset makes monotonic time start at zero when boot was taken from
	// the wall time.
	set_normalized_timespec64(&wtm, -boot.tv_sec, -static_cast<s64>(boot.tv_nsec));
	timekeeping_set_mono_offset(tk, wtm);
	timekeeping_publish(tk, TK_SYNC_SHADOW);
	write_seqcount_end(&timekeeping_seq);
	local_irq_restore(flags);
}

namespace {

// The cycle count the fast readers stand still at while suspended.
u64 cycles_frozen_read(clocksource *) { return cycles_at_suspend; }

void timekeeping_inject_sleeptime(timekeeping_state *tk, const timespec64 *delta)
{
	if (!timespec64_valid_strict(delta)) {
		pr_warn("__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_xtime_add(tk, delta);
	// Wall time gains the sleep and the offset loses it, so monotonic time stands still, while
	// offs_boot grows so that boot time includes it. A 10 s sleep moves wall and boot time by 10
	// s.
	timekeeping_set_mono_offset(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
	tk->offs_boot = ktime_add_wrapping(tk->offs_boot, timespec64_to_ktime(*delta));
}

}  // namespace

int timekeeping_suspend_hook()
{
	timekeeping_state *tk = &tk_live;
	persistent_clock_read64(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_present = true;

	unsigned long flags;
	local_irq_save(flags);
	write_seqcount_begin(&timekeeping_seq);
	timekeeping_catch_up(tk);
	// Set after the catch-up, so time up to this moment still counts; ticks from here on return
	// early.
	timekeeping_frozen = 1;
	if (persistent_clock_present) {
		timespec64 delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
		timespec64 delta_delta = timespec64_sub(delta, old_wall_minus_persistent);
		// Small changes in the distance between wall and persistent clock are taken as reading
		// error and moved into the suspend time, so they do not add up over many suspends. Outside
		// -1 s up to 2 s, the clock is taken as really set and the distance is stored anew.
		if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
			old_wall_minus_persistent = delta;
		else
			timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
	}
	timekeeping_publish(tk, TK_SYNC_SHADOW);

	// Fast time stands still while suspended.
	cycles_at_suspend = tk->tkr_mono.read(tk->tkr_mono.clock);
	clock_readout frozen = tk->tkr_mono;
	frozen.read = cycles_frozen_read;
	// Goes after the publish, which would overwrite it with the live read function. The next
	// publish, on resume, restores that function.
	fast_readout_update(&frozen, &tk_fast_mono);
	frozen = tk->tkr_raw;
	frozen.read = cycles_frozen_read;
	fast_readout_update(&frozen, &tk_fast_raw);

	write_seqcount_end(&timekeeping_seq);
	local_irq_restore(flags);

	tick_suspend_hook();
	clocksource_suspend_all();
	clockevents_suspend_all();
	return 0;
}

void timekeeping_resume_hook()
{
	timekeeping_state *tk = &tk_live;
	clocksource *clock = tk->tkr_mono.clock;
	timespec64 ts_new;
	persistent_clock_read64(&ts_new);
	// Resume undoes suspend backwards: event devices, then clock sources, then, once time is
	// right, the tick.
	clockevents_resume_all();
	clocksource_resume_all();

	unsigned long flags;
	local_irq_save(flags);
	write_seqcount_begin(&timekeeping_seq);
	u64 cycle_now = tk->tkr_mono.read(clock);
	timespec64 sleep = {0, 0};
	bool have_sleep = false;
	// A counter that ran through the sleep measures it itself and is preferred. The comparison
	// also refuses a counter that restarted or wrapped below cycle_last; the persistent clock is
	// tried next.
	if ((clock->flags & CLOCKSOURCE_SUSPEND_NONSTOP) && cycle_now > tk->tkr_mono.cycle_last) {
		u64 cycle_delta = (cycle_now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
		// In pieces, so that delta * mult cannot overflow.
		u64 max = ~0ULL / clock->mult;
		u64 nsec = 0;
		if (cycle_delta > max) {
			u64 num = cycle_delta / max;
			nsec = ((max * clock->mult) >> clock->shift) * num;
			cycle_delta -= num * max;
		}
		nsec += (cycle_delta * clock->mult) >> clock->shift;
		sleep = ns_to_timespec64(static_cast<s64>(nsec));
		have_sleep = true;
	} else if (ts_new.tv_sec > timekeeping_suspend_time.tv_sec ||
		   (ts_new.tv_sec == timekeeping_suspend_time.tv_sec &&
		    ts_new.tv_nsec > timekeeping_suspend_time.tv_nsec)) {
		sleep = timespec64_sub(ts_new, timekeeping_suspend_time);
		have_sleep = true;
	}
	if (have_sleep)
		timekeeping_inject_sleeptime(tk, &sleep);

	// The sleep has been added already, or was not measured; without this the next reading would
	// add the counter's change over the sleep.
	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	tk->ntp_error = 0;
	timekeeping_frozen = 0;
	timekeeping_publish(tk, TK_SYNC_SHADOW | TK_CLOCK_SET);
	write_seqcount_end(&timekeeping_seq);
	local_irq_restore(flags);

	// The tick and timers restart only now, after frozen is cleared and the new time is published.
	tick_resume_hook();
	hrtimers_resume_hook();
}

}  // namespace quarn
