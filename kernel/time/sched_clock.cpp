// The scheduler clock: an epoch (counter value and nanoseconds at it) and
// the counter cycles since, so a 32-bit counter gives a 64-bit clock as
// long as the epoch moves before the counter can wrap; an hrtimer moves
// it. Readers use the latched copy selected by the sequence count and
// never wait; writers run with interrupts off from their first store to
// their last (readers with interrupts off rely on it: they read copy 0).
#include "clocksource.h"
#include "hrtimer.h"
#include "irqflags.h"
#include "jiffies.h"
#include "printk.h"
#include "sched_clock.h"
#include "seqcount.h"

namespace quarn {

namespace {

// 64 bytes (aligned to 32): the reader finds the copy of a sequence value
// with one shift.
struct alignas(32) sched_clock_readout {
	u64 epoch_ns;
	u64 epoch_cyc;
	u64 sched_clock_mask;
	u64 (*read_sched_clock)();
	u32 mult;
	u32 shift;
	// Set by the publish: nonzero for a counter not read in place (read
	// through read_sched_clock), of other than 32 bits or with a shift of
	// 32 or more, which take the 64-bit reader, and until the boot marks
	// the clock running (the run queue's reader, which then reads 0, tests
	// only this word; the others take the 64-bit reader meanwhile); then the epoch's
	// microseconds (the low word) and the nanoseconds past them, and the
	// multiplier moved up to a binary point at bit 32: its whole part
	// (mult >> shift) and its fraction (the low word of mult << (32 - shift)).
	u32 wide;
	u32 epoch_us;
	u32 epoch_ns_rem;
	u32 mult_whole;
	u32 mult_fraction;
};

// jiffies counted from boot, in 32 bits.
u64 sched_clock_jiffies_read() { return static_cast<u32>(jiffies - static_cast<unsigned long>(INITIAL_JIFFIES)); }

struct sched_clock_state {
	seqcount seq;
	sched_clock_readout read_data[2];
	ktime wrap_kt;
	unsigned long rate;
	// The registered counter's read, kept while the readouts may carry
	// the stand-still read of a suspend, and whether readers may read it
	// in place.
	u64 (*actual_read_sched_clock)();
	bool read_in_place;
};

// Until a counter registers, the mask of 0 makes the clock read 0 (and
// the multiplier's parts of 0 for the in-place reader).
sched_clock_state cd = {
	.seq = {0},
	.read_data = {{0, 0, 0, sched_clock_jiffies_read, static_cast<u32>(NSEC_PER_SEC / HZ), 0, 0, 0, 0, 0, 0}, {}},
	.wrap_kt = 0,
	.rate = 0,
	.actual_read_sched_clock = sched_clock_jiffies_read,
	.read_in_place = false,
};

hrtimer sched_clock_timer;

inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift) { return (cyc * mult) >> shift; }

}  // namespace

bool sched_clock_running;

namespace {

u32 sched_clock_wide_reader(const sched_clock_readout *rd, bool in_place)
{
	return !in_place || rd->sched_clock_mask != 0xFFFFFFFFu || rd->shift >= 32 || !sched_clock_running;
}

void sched_clock_publish(sched_clock_readout *rd)
{
	rd->wide = sched_clock_wide_reader(rd, cd.read_in_place);
	rd->mult_whole = rd->shift < 32 ? rd->mult >> rd->shift : 0;
	rd->mult_fraction = rd->shift != 0 && rd->shift < 32 ? rd->mult << (32 - rd->shift) : 0;
	rd->epoch_us = ns_to_us_low(rd->epoch_ns);
	rd->epoch_ns_rem = static_cast<u32>(rd->epoch_ns) - rd->epoch_us * 1000;
	cd.read_data[1] = *rd;
	raw_write_seqcount_latch(&cd.seq);
	cd.read_data[0] = *rd;
	raw_write_seqcount_latch(&cd.seq);
}

void sched_clock_update_epoch()
{
	sched_clock_readout rd = cd.read_data[0];
	u64 cyc = cd.actual_read_sched_clock();
	u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
	rd.epoch_ns = ns;
	rd.epoch_cyc = cyc;
	sched_clock_publish(&rd);
}

int sched_clock_wrap_handler(hrtimer *timer)
{
	sched_clock_update_epoch();
	hrtimer_forward_now(timer, cd.wrap_kt);
	return HRTIMER_RESTART;
}

// The epoch cycles of the copy in use: the clock stands still.
u64 sched_clock_stand_still()
{
	return cd.read_data[cd.seq.sequence & 1].epoch_cyc;
}

// A counter read through its call or wider than 32 bits, in 64-bit
// arithmetic throughout. Out of line, so that the board's 32-bit counter,
// read in place, keeps sched_clock's frame small and without a call.
[[gnu::noinline]] u64 sched_clock_wide()
{
	u64 ns;
	unsigned int seq;
	do {
		seq = raw_read_seqcount(&cd.seq);
		const sched_clock_readout *rd = &cd.read_data[seq & 1];
		u64 cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
		ns = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
	} while (read_seqcount_retry(&cd.seq, seq));
	return ns;
}

}  // namespace

namespace {

// What a reader takes from the copy in use, for a 32-bit counter read in
// place: the cycles since the epoch are the 32-bit difference (the mask
// is all ones), and the multiplier comes split at its binary point. With
// wide set, only that is taken (the 64-bit reader reads the clock).
struct sched_clock_snapshot {
	u64 epoch_ns;
	u32 epoch_us, epoch_ns_rem;
	u32 delta, mult_whole, mult_fraction, wide;
};

// The counter and the copy's fields; the epoch's cycles go into delta,
// which the caller completes.
[[gnu::always_inline]] inline u32 sched_clock_take(const sched_clock_readout *rd, sched_clock_snapshot *snap)
{
	u32 cyc = sched_clock_counter_in_place();
	snap->epoch_ns = rd->epoch_ns;
	snap->epoch_us = rd->epoch_us;
	snap->epoch_ns_rem = rd->epoch_ns_rem;
	snap->mult_whole = rd->mult_whole;
	snap->mult_fraction = rd->mult_fraction;
	return cyc - static_cast<u32>(rd->epoch_cyc);
}

[[gnu::always_inline]] inline sched_clock_snapshot sched_clock_snap()
{
	sched_clock_snapshot snap;
	unsigned int seq;
	u32 delta;
	do {
		seq = raw_read_seqcount(&cd.seq);
		const sched_clock_readout *rd = &cd.read_data[seq & 1];
		// The fields of a wide copy are read for nothing, without a
		// test before them (the counter read has no effect).
		snap.wide = rd->wide;
		delta = sched_clock_take(rd, &snap);
	} while (read_seqcount_retry(&cd.seq, seq));
	snap.delta = delta;
	return snap;
}

// The same for a reader with interrupts disabled. Every publish runs with
// interrupts off from its first store to its last, so such a reader never
// finds one half done: the sequence is even, copy 0 is the one in use, and
// nothing changes it under the read. The sequence is neither read nor
// tested again (the copy's address is a constant, and no retry).
[[gnu::always_inline]] inline sched_clock_snapshot sched_clock_snap_irqs_off()
{
	sched_clock_snapshot snap;
	const sched_clock_readout *rd = &cd.read_data[0];

	snap.wide = rd->wide;
	if (unlikely(snap.wide))
		return snap;
	snap.delta = sched_clock_take(rd, &snap);
	return snap;
}

// (delta * mult) >> shift for a shift below 32 (what wide leaves), as
// (delta * (mult << (32 - shift))) >> 32 with the shifted multiplier in
// two words: delta times its whole part plus the high word of delta times
// its fraction. The fraction's product has no carry beyond its high word,
// so the sum is the shifted product exactly, without a 64-bit shift.
[[gnu::always_inline]] inline u32 sched_clock_fraction_part(const sched_clock_snapshot &snap)
{
	return static_cast<u32>((static_cast<u64>(snap.delta) * snap.mult_fraction) >> 32);
}

[[gnu::always_inline]] inline u64 sched_clock_scaled(const sched_clock_snapshot &snap)
{
	return static_cast<u64>(snap.delta) * snap.mult_whole + sched_clock_fraction_part(snap);
}

// The epoch first: the sum of the three is one multiply-accumulate.
[[gnu::always_inline]] inline u64 sched_clock_ns(const sched_clock_snapshot &snap)
{
	return snap.epoch_ns + sched_clock_fraction_part(snap) + static_cast<u64>(snap.delta) * snap.mult_whole;
}

}  // namespace

[[gnu::always_inline]] u64 sched_clock_in_place()
{
	sched_clock_snapshot snap = sched_clock_snap();
	if (snap.wide)
		return sched_clock_wide();
	return sched_clock_ns(snap);
}

namespace {

// sched_clock_if_running_irqs_off for a wide copy: 0 until the clock is
// marked running, then the 64-bit reader.
[[gnu::noinline]] u64 sched_clock_if_running_wide() { return sched_clock_running ? sched_clock_wide() : 0; }

}  // namespace

[[gnu::always_inline]] u64 sched_clock_if_running_irqs_off()
{
	sched_clock_snapshot snap = sched_clock_snap_irqs_off();
	return snap.wide ? sched_clock_if_running_wide() : sched_clock_ns(snap);
}

// The copies are published again: from now on the in-place readers take
// them.
void sched_clock_mark_running()
{
	unsigned long flags;

	local_irq_save(flags);
	sched_clock_running = true;
	sched_clock_readout rd = cd.read_data[0];
	sched_clock_publish(&rd);
	local_irq_restore(flags);
}

namespace {

// sched_clock_us for a wide counter and for scaled cycles from 2^35 on.
[[gnu::noinline, gnu::cold]] u32 sched_clock_us_wide() { return ns_to_us_low(sched_clock_wide()); }

}  // namespace

// The low word of sched_clock() / 1000. With the epoch split into whole
// microseconds and the nanoseconds past them, only those and the scaled
// cycles are divided; below 2^35 they divide as (x >> 3) / 125 in 32 bits.
// In place in the callers, whose frames keep what the counter's call must
// preserve.
[[gnu::always_inline]] u32 sched_clock_us()
{
	sched_clock_snapshot snap = sched_clock_snap();
	if (snap.wide)
		return sched_clock_us_wide();
	u64 past = sched_clock_scaled(snap) + snap.epoch_ns_rem;
	if (past >> 35)
		return sched_clock_us_wide();
	return snap.epoch_us + static_cast<u32>(past >> 3) / 125;
}

u64 sched_clock() { return sched_clock_in_place(); }

void sched_clock_set_source(u64 (*read)(), unsigned int bits, unsigned long rate, unsigned int flags)
{
	if (cd.rate > rate)
		return;
	u32 new_mult, new_shift;
	clock_calc_scaling_factors(&new_mult, &new_shift, static_cast<u32>(rate), static_cast<u32>(NSEC_PER_SEC), 3600);
	u64 new_mask = CLOCKSOURCE_MASK(bits);
	cd.rate = rate;
	u64 wrap = clocksource_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
	cd.wrap_kt = static_cast<ktime>(wrap);

	// The clock continues from its old value without a jump.
	sched_clock_readout rd = cd.read_data[0];
	u64 new_epoch = read();
	u64 cyc = cd.actual_read_sched_clock();
	u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
	cd.actual_read_sched_clock = read;
	cd.read_in_place = (flags & SCHED_CLOCK_READ_IN_PLACE) != 0;
	rd.read_sched_clock = read;
	rd.sched_clock_mask = new_mask;
	rd.mult = new_mult;
	rd.shift = new_shift;
	rd.epoch_cyc = new_epoch;
	rd.epoch_ns = ns;
	sched_clock_publish(&rd);

	unsigned long r = rate;
	char r_unit;
	if (r >= 4000000) {
		r /= 1000000;
		r_unit = 'M';
	} else if (r >= 1000) {
		r /= 1000;
		r_unit = 'k';
	} else {
		r_unit = ' ';
	}
	u64 res = cyc_to_ns(1, new_mult, new_shift);
	pr_info("sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", bits, r, r_unit,
		static_cast<unsigned long long>(res), static_cast<unsigned long long>(wrap));
}

void sched_clock_start_wrap_timer()
{
	if (cd.actual_read_sched_clock == sched_clock_jiffies_read)
		sched_clock_set_source(sched_clock_jiffies_read, 32, HZ);
	sched_clock_update_epoch();
	hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sched_clock_timer.function = sched_clock_wrap_handler;
	hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL);
}

int sched_clock_suspend_hook()
{
	sched_clock_update_epoch();
	hrtimer_cancel(&sched_clock_timer);
	cd.read_data[0].read_sched_clock = sched_clock_stand_still;
	cd.read_data[0].wide = sched_clock_wide_reader(&cd.read_data[0], false);
	return 0;
}

void sched_clock_resume_hook()
{
	cd.read_data[0].epoch_cyc = cd.actual_read_sched_clock();
	hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL);
	cd.read_data[0].read_sched_clock = cd.actual_read_sched_clock;
	cd.read_data[0].wide = sched_clock_wide_reader(&cd.read_data[0], cd.read_in_place);
}

}  // namespace quarn
