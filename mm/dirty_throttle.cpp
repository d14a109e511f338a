// Dirty limits and writeback throttling: how many dirty page-cache pages
// the system and each backing device may hold, and the pauses that slow
// down tasks dirtying pages faster than their devices write them back.
// Throttling never writes itself: a paused task sleeps while the device's
// writeback worker cleans pages. The pause comes from the measured write
// bandwidth and a control line around a set-point between the background
// and the hard threshold. Also the laptop-mode timers and the dirty sysctls.
//
// Fixed point: 1.0 = 1024 (RATELIMIT_CALC_SHIFT). One processor: the
// per-processor counts are plain globals.
#include "backing_dev.h"
#include "blkdev.h"
#include "div64.h"
#include "errno.h"
#include "irqflags.h"
#include "jiffies.h"
#include "mmzone.h"
#include "pagemap.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched.h"
#include "sysctl.h"
#include "task.h"
#include "timer.h"
#include "uaccess.h"
#include "vmstat.h"
#include "writeback.h"
#include "writeback_internal.h"

namespace quarn {

// Each threshold has a ratio and a byte setting; a nonzero byte value wins. The sysctl handlers
// zero the other one of the pair, so at most one of them is in force after a change.
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 500;
unsigned int dirty_expire_interval = 3000;
int laptop_mode;
int block_dump;
int ratelimit_pages = 32;
// Hard limit that follows the dirty threshold up at once but down only in small steps;
// hard_dirty_limit() takes the larger of the two.
unsigned long global_dirty_limit;
unsigned long dirty_throttle_leaks;
extern int bdp_ratelimits;

namespace {

constexpr unsigned int RATELIMIT_CALC_SHIFT = 10;
constexpr long BANDWIDTH_INTERVAL = 50;	   // ticks (200 ms)
constexpr long MAX_PAUSE = 50;		   // ticks
constexpr unsigned long DIRTY_POLL_THRESH = 32;
// The power of two lets update_write_bandwidth() replace a division by a shift of 10.
constexpr unsigned long WRITEBANDWIDTH_PERIOD = 1024;  // ticks, a power of two
constexpr unsigned long COMPLETIONS_PERIOD = 750;      // ticks (3 s)
constexpr int MAX_RT_PRIO = 100;

// Sum of all devices' minimum ratios; below 100.
unsigned int bdi_min_ratio_sum;

// Written pages per device over periods of 750 ticks, aged by a timer
// that runs only while written pages keep arriving.
fprop_global_state writeout_completions;
wheel_timer writeout_period_timer;
// Expiry of the running period; 0 means the timer is stopped, so a computed expiry that wraps to 0
// is stored as 1.
unsigned long writeout_period_time;

// When the global dirty limit last moved (starts at the boot value of the
// tick counter).
unsigned long dirty_limit_update_time = static_cast<unsigned long>(INITIAL_JIFFIES);

int ilog2_or_minus_one(unsigned long value) { return value ? fls(static_cast<unsigned int>(value)) - 1 : -1; }

unsigned long div_round_up(unsigned long n, unsigned long d) { return (n + d - 1) / d; }

// Real-time tasks (priority below 100) and those flagged PF_LESS_THROTTLE get thresholds a quarter
// higher, so ordinary tasks are slowed first.
bool task_is_throttle_exempt_boosted(const task_struct *task)
{
	return (task->flags & PF_LESS_THROTTLE) || task->effective_prio < MAX_RT_PRIO;
}

// Dirtyable memory: free pages above the allocator's dirty-balance
// reserve plus the file LRU pages.
unsigned long dirtyable_memory(unsigned long free, unsigned long reserve, unsigned long inactive,
			       unsigned long active)
{
	// Subtracting the smaller of the two keeps the unsigned result from wrapping: free 50 with
	// reserve 80 gives 0, not a huge number.
	return free - (free < reserve ? free : reserve) + inactive + active;
}

unsigned long global_dirtyable_memory()
{
	// A counter can read negative; it is clamped to 0 before the unsigned cast, which would
	// otherwise turn it into an enormous page count.
	auto page_state = [](zone_stat_item item) {
		long v = global_page_state(item);
		return v > 0 ? static_cast<unsigned long>(v) : 0ul;
	};
	// The added 1 keeps the result above zero, because zone_dirty_within_limit() divides by it.
	return dirtyable_memory(page_state(NR_FREE_PAGES), dirty_balance_reserve, page_state(NR_INACTIVE_FILE),
				page_state(NR_ACTIVE_FILE)) +
	       1;
}

bdi *mapping_bdi(address_space *mapping) { return inode_to_bdi(mapping->host); }

// The product must fit in 64 bits and c must not be 0.
u64 mul_div(u64 a, u64 b, u64 c) { return div64_u64(a * b, c); }

}  // namespace

// ---- Thresholds -------------------------------------------------------------------------

void dirty_thresholds_compute_global(unsigned long *pbackground, unsigned long *pdirty)
{
	// With 100000 dirtyable pages and ratios of 20 and 10, the hard threshold is 20000 and the
	// background one 10000; an exempt task sees 25000 and 12500.
	unsigned long available = global_dirtyable_memory();
	unsigned long dirty, background;
	if (vm_dirty_bytes)
		dirty = div_round_up(vm_dirty_bytes, PAGE_SIZE);
	else
		dirty = static_cast<unsigned long>(mul_div(static_cast<u64>(vm_dirty_ratio), available, 100));
	if (dirty_background_bytes)
		background = div_round_up(dirty_background_bytes, PAGE_SIZE);
	else
		background = static_cast<unsigned long>(mul_div(static_cast<u64>(dirty_background_ratio), available, 100));
	// The background threshold has to stay below the hard one, or the free-run midpoint between
	// them would reach the limit and leave no range in which to slow tasks gradually.
	if (background >= dirty)
		background = dirty / 2;
	task_struct *task = get_current();
	if (task && task_is_throttle_exempt_boosted(task)) {
		background += background / 4;
		dirty += dirty / 4;
	}
	*pbackground = background;
	*pdirty = dirty;
}

// The argument order is the reverse of dirty_thresholds_compute_global(), so the two pointers are
// swapped here.
void vmstat_dirty_thresholds(unsigned long *dirty, unsigned long *background)
{
	dirty_thresholds_compute_global(background, dirty);
}

bool zone_dirty_within_limit(zone *z)
{
	auto state = [z](zone_stat_item item) {
		long v = zone_page_state(z, item);
		return v > 0 ? static_cast<unsigned long>(v) : 0ul;
	};
	unsigned long zone_memory = dirtyable_memory(state(NR_FREE_PAGES), z->dirty_balance_reserve,
						     state(NR_INACTIVE_FILE), state(NR_ACTIVE_FILE));
	unsigned long limit;
	// A byte limit applies to the whole system, so the zone gets the part matching its share of
	// dirtyable memory: of 1000 pages, a zone with a quarter of the memory may hold about 250. A
	// ratio can be applied to the zone directly.
	if (vm_dirty_bytes)
		limit = static_cast<unsigned long>(mul_div(div_round_up(vm_dirty_bytes, PAGE_SIZE), zone_memory,
							   global_dirtyable_memory()));
	else
		limit = static_cast<unsigned long>(mul_div(static_cast<u64>(vm_dirty_ratio), zone_memory, 100));
	task_struct *task = get_current();
	if (task && task_is_throttle_exempt_boosted(task))
		limit += limit / 4;
	return state(NR_FILE_DIRTY) + state(NR_UNSTABLE_NFS) + state(NR_WRITEBACK) <= limit;
}

unsigned long bdi_dirty_threshold_share(bdi *dev, unsigned long threshold)
{
	unsigned long numerator, denominator;
	fprop_local_fraction(&writeout_completions, &dev->completions, &numerator, &denominator);
	// The part of the threshold not promised as minimum ratios is split by each device's recent
	// share of completed writes; then the device's own minimum is added and its maximum applied.
	// Threshold 1000, minimum sum 10, own minimum 10 and half of the completions give 450 + 100 =
	// 550, cut to 400 if max_ratio is 40.
	u64 share = static_cast<u64>(threshold) * (100 - bdi_min_ratio_sum) / 100;
	share = div64_u64(share * numerator, denominator ? denominator : 1);
	share += static_cast<u64>(threshold) * dev->min_ratio / 100;
	u64 ceiling = static_cast<u64>(threshold) * dev->max_ratio / 100;
	if (share > ceiling)
		share = ceiling;
	return static_cast<unsigned long>(share);
}

int bdi_apply_min_ratio(bdi *dev, unsigned int min_ratio)
{
	int ret = 0;
	// Interrupts stay off across check and update, so that the sum and the device's ratio change
	// together and min_ratio never passes max_ratio.
	unsigned long flags = arch_local_irq_save();
	if (min_ratio > dev->max_ratio) {
		ret = -EINVAL;
	} else {
		// The device's old share is taken out before the new one is added. With a sum of 60 and an
		// old ratio of 10, 49 gives 99 and is accepted, while 50 gives 100 and is refused, as
		// nothing would be left to share by write speed.
		unsigned int sum = bdi_min_ratio_sum - dev->min_ratio + min_ratio;
		if (sum < 100) {
			bdi_min_ratio_sum = sum;
			dev->min_ratio = min_ratio;
		} else {
			ret = -EINVAL;
		}
	}
	arch_local_irq_restore(flags);
	return ret;
}

int bdi_set_max_ratio(bdi *dev, unsigned int max_ratio)
{
	if (max_ratio > 100)
		return -EINVAL;
	int ret = 0;
	unsigned long flags = arch_local_irq_save();
	if (dev->min_ratio > max_ratio) {
		ret = -EINVAL;
	} else {
		dev->max_ratio = max_ratio;
		// The same cap in fixed point, which __bdi_writeout_inc() passes on when it counts a
		// completion.
		dev->max_prop_frac = (FPROP_FRAC_BASE * max_ratio) / 100;
	}
	arch_local_irq_restore(flags);
	return ret;
}

// ---- Writeout proportions ---------------------------------------------------------------

void __bdi_writeout_inc(bdi *dev)
{
	// Must run with interrupts off, since the counter and the timer state are changed in plain
	// steps; bdi_writeout_inc() is the wrapper for other callers.
	dev->stat[BDI_WRITTEN]++;
	fprop_local_inc_capped(&writeout_completions, &dev->completions, static_cast<int>(dev->max_prop_frac));
	// The first written page after an idle time finds the timer stopped and starts a new period.
	if (!writeout_period_time) {
		writeout_period_time = jiffies + COMPLETIONS_PERIOD;
		if (!writeout_period_time)
			writeout_period_time = 1;
		mod_timer(&writeout_period_timer, writeout_period_time);
	}
}

void bdi_writeout_inc(bdi *dev)
{
	unsigned long flags = arch_local_irq_save();
	__bdi_writeout_inc(dev);
	arch_local_irq_restore(flags);
}

namespace {

void writeout_period(unsigned long)
{
	// Counts whole periods that passed after the expiry, so that a late timer ages the counts by
	// the right amount. Fired 800 ticks late, it has missed 1 period, ages by 2 and moves the
	// expiry by 1500 ticks, which is 700 ahead of now and still on the old grid.
	unsigned long missed = (jiffies - writeout_period_time) / COMPLETIONS_PERIOD;
	if (fprop_start_new_period(&writeout_completions, static_cast<int>(missed + 1))) {
		writeout_period_time += missed * COMPLETIONS_PERIOD + COMPLETIONS_PERIOD;
		if (!writeout_period_time)
			writeout_period_time = 1;
		mod_timer(&writeout_period_timer, writeout_period_time);
	} else {
		// Everything has aged away: the next written page restarts the timer.
		writeout_period_time = 0;
	}
}

// ---- The control line -----------------------------------------------------------------------

long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
	// Computes 1 + ((setpoint - dirty) / (limit - setpoint))^3 in fixed point: 1.0 at the
	// set-point, flat around it, and near 0 at the limit. The "| 1" avoids a division by zero.
	// With set-point 300, limit 400 and dirty 350, x is -506, its cube -124, and the result 900,
	// about 0.88.
	s64 x = div64_s64((static_cast<s64>(setpoint) - static_cast<s64>(dirty)) << RATELIMIT_CALC_SHIFT,
			  static_cast<s64>((limit - setpoint) | 1));
	s64 pos = x;
	pos = pos * x >> RATELIMIT_CALC_SHIFT;
	pos = pos * x >> RATELIMIT_CALC_SHIFT;
	pos += 1 << RATELIMIT_CALC_SHIFT;
	if (pos < 0)
		pos = 0;
	if (pos > 2 << RATELIMIT_CALC_SHIFT)
		pos = 2 << RATELIMIT_CALC_SHIFT;
	return pos;
}

// When the threshold suddenly drops, the slower global limit still applies, so tasks are not all
// stopped at once.
unsigned long hard_dirty_limit(unsigned long thresh) { return thresh > global_dirty_limit ? thresh : global_dirty_limit; }

}  // namespace

// Position ratio (T, B, total dirty, device threshold dT, device dirty dD).
unsigned long dirty_position_ratio(bdi *dev, unsigned long thresh, unsigned long bg_thresh, unsigned long dirty,
				   unsigned long bdi_thresh, unsigned long bdi_dirty)
{
	unsigned long freerun = (thresh + bg_thresh) / 2;
	unsigned long limit = hard_dirty_limit(thresh);
	// A ratio of 0 makes the task rate 0, which the throttle loop answers with full-length pauses.
	// Past this point limit - dirty is positive.
	if (dirty >= limit)
		return 0;
	// With a threshold of 20000, a background threshold of 10000 and a limit of 20000, free run
	// ends at 15000 and the set-point is 17500.
	unsigned long setpoint = (freerun + limit) / 2;
	long long pos = pos_ratio_polynom(setpoint, dirty, limit);

	// A strict-limit device is held to its own share as well: the lower of the global and the
	// device ratio wins. With fewer than 8 dirty pages the global ratio is doubled instead, up to
	// 2.0, to get the device going.
	if (dev->capabilities & BDI_CAP_STRICTLIMIT) {
		if (bdi_dirty < 8)
			return static_cast<unsigned long>(pos * 2 < (2 << RATELIMIT_CALC_SHIFT) ? pos * 2
											: 2 << RATELIMIT_CALC_SHIFT);
		if (bdi_dirty >= bdi_thresh)
			return 0;
		unsigned long bdi_bg = thresh ? static_cast<unsigned long>(mul_div(bdi_thresh, bg_thresh, thresh)) : 0;
		unsigned long bdi_setpoint = (bdi_thresh + bdi_bg) / 2;
		// A tiny share leaves no room for a control line: with a device threshold of 1 the
		// set-point rounds to 0.
		if (bdi_setpoint == 0 || bdi_setpoint == bdi_thresh)
			return 0;
		long long bdi_pos = pos_ratio_polynom(bdi_setpoint, bdi_dirty, bdi_thresh);
		return static_cast<unsigned long>(pos < bdi_pos ? pos : bdi_pos);
	}

	unsigned long w = dev->avg_write_bandwidth;
	if (bdi_thresh > thresh)
		bdi_thresh = thresh;
	// A device that has only begun to write has hardly any completion share yet; an eighth of the
	// remaining global room lets it build up dirty pages.
	if (bdi_thresh < (limit - dirty) / 8)
		bdi_thresh = (limit - dirty) / 8;
	// Scales the global set-point to the device with a 16-bit fraction, then lays a falling line
	// through it that reaches zero at x_intercept. With threshold 20000, device threshold 5000,
	// set-point 17500 and a bandwidth of 1000, the device set-point is 4374, the span 5749 and the
	// intercept 10123.
	u64 x = div64_u64(static_cast<u64>(bdi_thresh) << 16, thresh | 1);
	unsigned long bdi_setpoint = static_cast<unsigned long>((static_cast<u64>(setpoint) * x) >> 16);
	unsigned long span = static_cast<unsigned long>(((static_cast<u64>(thresh) - bdi_thresh + 8ull * w) * x) >> 16);
	unsigned long x_intercept = bdi_setpoint + span;

	u64 upos = static_cast<u64>(pos);
	// The line multiplies the global ratio: more than 1 below the device set-point, less above it.
	// In its last quarter the factor stays at 1/4, so a device over its share is slowed but not
	// stopped while the system is below its limit.
	if (bdi_dirty < x_intercept - span / 4)
		upos = div64_u64(upos * (x_intercept - bdi_dirty), (x_intercept - bdi_setpoint) | 1);
	else
		upos /= 4;

	// A device close to running out of dirty pages gets a boost so that it stays busy. With a
	// reserve of 2500, 500 dirty pages raise the ratio fivefold; at 312 or fewer the factor is
	// held at 8, which also keeps 0 from being a divisor.
	unsigned long reserve = bdi_thresh / 2;
	if (bdi_dirty < reserve) {
		if (bdi_dirty > reserve / 8)
			upos = div64_u64(upos * reserve, bdi_dirty);
		else
			upos *= 8;
	}
	return static_cast<unsigned long>(upos);
}

namespace {

// ---- Bandwidth and rate estimation ---------------------------------------------------------

void update_write_bandwidth(bdi *dev, unsigned long elapsed, unsigned long written)
{
	// A counter that reads below its stamp counts as no progress instead of wrapping. The factor
	// 250 is ticks per second, so dividing by ticks gives pages per second.
	unsigned long written_before = written < dev->written_stamp ? written : dev->written_stamp;
	u64 bw = static_cast<u64>(written - written_before) * 250;
	unsigned long avg = dev->avg_write_bandwidth;
	if (elapsed > WRITEBANDWIDTH_PERIOD) {
		bw = div64_u64(bw, elapsed);
		avg = static_cast<unsigned long>(bw);
	} else {
		// Weights the new sample by its length within a 1024-tick window. With 200 pages in 50
		// ticks and an old value of 500, (50000 + 500 * 974) >> 10 gives 524.
		bw += static_cast<u64>(dev->write_bandwidth) * (WRITEBANDWIDTH_PERIOD - elapsed);
		bw >>= 10;
		unsigned long old = dev->write_bandwidth;
		// The average moves by an eighth of its distance from the old bandwidth, and only when the
		// new sample continues in the same direction; a value that merely swings back and forth
		// leaves it alone.
		if (avg > old && old >= bw)
			avg -= (avg - old) >> 3;
		if (avg < old && old <= bw)
			avg += (old - avg) >> 3;
	}
	dev->write_bandwidth = static_cast<unsigned long>(bw);
	dev->avg_write_bandwidth = avg;
}

void update_dirty_limit(unsigned long thresh, unsigned long dirty)
{
	unsigned long limit = global_dirty_limit;
	if (limit < thresh) {
		global_dirty_limit = thresh;
		return;
	}
	// The limit sinks by 1/32 of the gap per update and aims no lower than the pages now dirty.
	// With limit 20000, threshold 10000 and 13600 dirty pages, it goes to 19800.
	unsigned long target = thresh > dirty ? thresh : dirty;
	if (limit > target)
		global_dirty_limit = limit - ((limit - target) >> 5);
}

void global_update_bandwidth(unsigned long thresh, unsigned long dirty, unsigned long now)
{
	// All devices share this stamp, so the limit moves at most once in 50 ticks however many
	// devices report.
	if (time_before(now, dirty_limit_update_time + BANDWIDTH_INTERVAL))
		return;
	update_dirty_limit(thresh, dirty);
	dirty_limit_update_time = now;
}

void update_dirty_ratelimit(bdi *dev, unsigned long thresh, unsigned long bg_thresh, unsigned long dirty,
			    unsigned long bdi_thresh, unsigned long bdi_dirty, unsigned long dirtied,
			    unsigned long elapsed)
{
	unsigned long freerun = (thresh + bg_thresh) / 2;
	unsigned long limit = hard_dirty_limit(thresh);
	unsigned long setpoint = (limit + freerun) / 2;
	unsigned long write_bw = dev->avg_write_bandwidth;
	unsigned long ratelimit = dev->dirty_ratelimit;

	// Pages dirtied per second since the last stamp; elapsed is at least 50 here because
	// bdi_update_bandwidth() returns early on shorter intervals.
	unsigned long dirty_rate = static_cast<unsigned long>(
		div64_u64(static_cast<u64>(dirtied - dev->dirtied_stamp) * 250, elapsed));
	unsigned long pos = dirty_position_ratio(dev, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty);
	unsigned long task_ratelimit =
		static_cast<unsigned long>((static_cast<u64>(ratelimit) * pos) >> RATELIMIT_CALC_SHIFT) + 1;
	// If N tasks each ran at task_ratelimit, dirty_rate is N times that, so the quotient comes to
	// write_bw / N without counting tasks. Four tasks at 500 against a bandwidth of 1000 give 500
	// * 1000 / 2001 = 249.
	unsigned long balanced = static_cast<unsigned long>(
		div64_u64(static_cast<u64>(task_ratelimit) * write_bw, dirty_rate | 1));
	// With little dirtying going on the quotient can grow without bound, but no task needs a rate
	// above what the device writes.
	if (balanced > write_bw)
		balanced = write_bw;

	if (dev->capabilities & BDI_CAP_STRICTLIMIT) {
		dirty = bdi_dirty;
		// A set-point just above the dirty count selects the branch that can only raise the rate.
		if (bdi_dirty < 8)
			setpoint = bdi_dirty + 1;
		else
			setpoint = (bdi_thresh + bdi_dirty_threshold_share(dev, bg_thresh)) / 2;
	}

	unsigned long prev = dev->balanced_dirty_ratelimit;
	unsigned long step = 0;
	// Below the set-point the rate may only rise, above it only fall, and only if the previous
	// balanced rate, the new one and the task rate all lie on that side. The nearest of them sets
	// the step: from 100 with 150, 140 and 130 it is 30.
	if (dirty < setpoint) {
		unsigned long x = prev < balanced ? prev : balanced;
		if (task_ratelimit < x)
			x = task_ratelimit;
		if (ratelimit < x)
			step = x - ratelimit;
	} else {
		unsigned long x = prev > balanced ? prev : balanced;
		if (task_ratelimit > x)
			x = task_ratelimit;
		if (ratelimit > x)
			step = ratelimit - x;
	}
	// Steps that are small against the rate are shifted away as noise, and the rest is cut to an
	// eighth, rounded up. At rate 100, a step of 30 is shifted by 100 / 61 = 1 to 15 and then
	// becomes 2; a step of 5 is shifted by 9 and vanishes.
	unsigned long shift = ratelimit / (2 * step + 1);
	step = shift < 32 ? step >> shift : 0;
	step = (step + 7) / 8;
	if (ratelimit < balanced)
		ratelimit += step;
	else
		ratelimit -= step;
	// At least 1, because a rate of 0 would make the task rate 0 in the throttle loop whatever the
	// position ratio.
	dev->dirty_ratelimit = ratelimit > 1 ? ratelimit : 1;
	dev->balanced_dirty_ratelimit = balanced;
}

}  // namespace

void bdi_update_bandwidth(bdi *dev, unsigned long thresh, unsigned long bg_thresh, unsigned long dirty,
			  unsigned long bdi_thresh, unsigned long bdi_dirty, unsigned long start_time)
{
	unsigned long now = jiffies;
	unsigned long elapsed = now - dev->bw_time_stamp;
	// Rates over very short times would be mostly noise, so the stamps stay put until a full
	// interval has passed.
	if (elapsed < static_cast<unsigned long>(BANDWIDTH_INTERVAL))
		return;
	unsigned long dirtied = static_cast<unsigned long>(dev->stat[BDI_DIRTIED]);
	unsigned long written = static_cast<unsigned long>(dev->stat[BDI_WRITTEN]);
	// After an idle period of over a second only the stamps move.
	if (!(elapsed > 250 && time_before(dev->bw_time_stamp, start_time))) {
		// The global limit is refreshed first because the rate calculation reads it. The rate then
		// still uses the average bandwidth from the previous round.
		if (thresh) {
			global_update_bandwidth(thresh, dirty, now);
			update_dirty_ratelimit(dev, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, dirtied, elapsed);
		}
		update_write_bandwidth(dev, elapsed, written);
	}
	// The stamps move last, since the updates above take their differences from the old ones.
	dev->dirtied_stamp = dirtied;
	dev->written_stamp = written;
	dev->bw_time_stamp = now;
}

// ---- Pauses ---------------------------------------------------------------------------

unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
	// A power of two near the square root of the remaining room: 5000 pages of room give 64, 1024
	// give 32. The closer a task is to the threshold, the sooner it checks again.
	if (thresh > dirty)
		return 1ul << (ilog2_or_minus_one(thresh - dirty) >> 1);
	return 1;
}

long bdi_max_pause(const bdi *dev, unsigned long bdi_dirty)
{
	// Roughly an eighth of the time the device needs to write its dirty pages, so that it does not
	// run dry while tasks sleep. At 3200 pages per second and 1010 dirty pages this is 11 ticks;
	// the result stays between 1 and 50.
	long t = static_cast<long>(bdi_dirty / (1 + dev->avg_write_bandwidth / 32)) + 1;
	return t < MAX_PAUSE ? t : MAX_PAUSE;
}

long bdi_min_pause(const bdi *dev, long max_pause, unsigned long task_ratelimit, unsigned long dirty_ratelimit,
		   int *nr_dirtied_pause)
{
	// The rate is about bandwidth / N for N dirtying tasks, so the difference of the logarithms
	// estimates log2(N). More tasks get longer pauses, which lowers the number of wakeups:
	// bandwidth 8000 and rate 1000 give 2 + 7 = 9 ticks.
	long hi = ilog2_or_minus_one(dev->avg_write_bandwidth);
	long lo = ilog2_or_minus_one(dev->dirty_ratelimit);
	long t = 2;
	if (hi > lo)
		t += (hi - lo) * 2500 / 1024;
	if (t > 1 + max_pause / 2)
		t = 1 + max_pause / 2;
	long pages = static_cast<long>(dirty_ratelimit * static_cast<unsigned long>(t) / 256);
	// Too few pages per pause means checking too often, so the longest pause is tried and cut back
	// to 32 pages if it yields more. At rate 400 with a maximum of 50, 78 pages become 32 and the
	// pause 250 * 32 / 400 = 20 ticks.
	if (pages < static_cast<long>(DIRTY_POLL_THRESH)) {
		t = max_pause;
		pages = static_cast<long>(dirty_ratelimit * static_cast<unsigned long>(t) / 256);
		if (pages > static_cast<long>(DIRTY_POLL_THRESH)) {
			pages = DIRTY_POLL_THRESH;
			t = static_cast<long>(250 * DIRTY_POLL_THRESH / dirty_ratelimit);
		}
	}
	// The task's own rate may be far below the base rate; the page count is then cut to what that
	// rate allows within the longest pause.
	if (static_cast<long>(250 * static_cast<unsigned long>(pages) / (task_ratelimit + 1)) > max_pause) {
		t = max_pause;
		pages = static_cast<long>(task_ratelimit * static_cast<unsigned long>(t) / 256);
	}
	*nr_dirtied_pause = static_cast<int>(pages);
	// Half the target is enough when the batch is large, leaving slack for varying think time; a
	// shorter pause is skipped by the loop and carried forward.
	return pages >= static_cast<long>(DIRTY_POLL_THRESH) ? 1 + t / 2 : t;
}

namespace {

void dirty_throttle_loop(address_space *mapping, unsigned long pages_dirtied)
{
	bdi *dev = mapping_bdi(mapping);
	task_struct *task = get_current();
	bool strict = dev->capabilities & BDI_CAP_STRICTLIMIT;
	bool exceeded = false;
	unsigned long start_time = jiffies;
	unsigned long nr_reclaimable, background_thresh, dirty_thresh;

	for (;;) {
		unsigned long now = jiffies;
		nr_reclaimable = static_cast<unsigned long>(global_page_state(NR_FILE_DIRTY) +
							    global_page_state(NR_UNSTABLE_NFS));
		unsigned long total = nr_reclaimable + static_cast<unsigned long>(global_page_state(NR_WRITEBACK));
		// Recomputed on every pass, as memory and settings can change while the task sleeps.
		dirty_thresholds_compute_global(&background_thresh, &dirty_thresh);

		unsigned long dirty, thresh, bg_thresh;
		unsigned long bdi_thresh = 0, bdi_dirty = 0;
		// A strict-limit device is judged by its own pages and share, so its writers can be paused
		// even when the system as a whole is far below its thresholds.
		if (strict) {
			bdi_thresh = bdi_dirty_threshold_share(dev, dirty_thresh);
			unsigned long bdi_bg =
				dirty_thresh ? static_cast<unsigned long>(mul_div(bdi_thresh, background_thresh,
										  dirty_thresh))
					     : 0;
			bdi_dirty = static_cast<unsigned long>(dev->stat[BDI_RECLAIMABLE] + dev->stat[BDI_WRITEBACK]);
			dirty = bdi_dirty;
			thresh = bdi_thresh;
			bg_thresh = bdi_bg;
		} else {
			dirty = total;
			thresh = dirty_thresh;
			bg_thresh = background_thresh;
		}

		// Below the free-run ceiling nobody is paused.
		if (dirty <= (thresh + bg_thresh) / 2) {
			task->dirty_paused_when = now;
			task->nr_dirtied = 0;
			task->nr_dirtied_pause = static_cast<int>(dirty_poll_interval(dirty, thresh));
			break;
		}
		// The paused task does not write anything itself, so the worker must be running or the
		// dirty count would not fall.
		if (!writeback_in_progress(dev))
			bdi_kick_background_writeback(dev);

		if (!strict) {
			bdi_thresh = bdi_dirty_threshold_share(dev, dirty_thresh);
			bdi_dirty = static_cast<unsigned long>(dev->stat[BDI_RECLAIMABLE] + dev->stat[BDI_WRITEBACK]);
		}
		// The flag makes balance_dirty_pages_ratelimited() check every 8 pages at the latest; it
		// is cleared after the loop once a pass finds the device within bounds.
		exceeded = bdi_dirty > bdi_thresh && (total > dirty_thresh || strict);
		if (exceeded && !dev->dirty_exceeded)
			dev->dirty_exceeded = 1;

		if (time_after(now, dev->bw_time_stamp + BANDWIDTH_INTERVAL))
			bdi_update_bandwidth(dev, dirty_thresh, background_thresh, total, bdi_thresh, bdi_dirty,
					     start_time);

		unsigned long dirty_ratelimit = dev->dirty_ratelimit;
		unsigned long pos = dirty_position_ratio(dev, dirty_thresh, background_thresh, total, bdi_thresh,
							 bdi_dirty);
		unsigned long task_ratelimit =
			static_cast<unsigned long>((static_cast<u64>(dirty_ratelimit) * pos) >> RATELIMIT_CALC_SHIFT);
		long max_pause = bdi_max_pause(dev, bdi_dirty);
		int nr_dirtied_pause;
		long min_pause = bdi_min_pause(dev, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);

		long period, pause;
		if (task_ratelimit == 0) {
			period = max_pause;
			pause = max_pause;
		} else {
			// The period is how long the dirtied pages should take at the allowed rate; time
			// already spent since the last pause is taken off. 32 pages at 400 per second are 20
			// ticks, so after 5 ticks of other work the pause is 15.
			period = static_cast<long>(250 * pages_dirtied / task_ratelimit);
			pause = period;
			if (task->dirty_paused_when)
				pause -= static_cast<long>(now - task->dirty_paused_when);
			if (pause < min_pause) {
				// A task more than a second behind starts afresh; otherwise its long idle time
				// would let it dirty a large burst unpaused.
				if (pause < -250) {
					task->dirty_paused_when = now;
					task->nr_dirtied = 0;
				} else if (period) {
					// Advancing the stamp by one period instead of setting it to now keeps the
					// unused time, or the short unslept pause, for the next check.
					task->dirty_paused_when += static_cast<unsigned long>(period);
					task->nr_dirtied = 0;
				} else if (task->nr_dirtied_pause <= static_cast<int>(pages_dirtied)) {
					// The period rounded to 0 ticks, so the task is checked too often for its
					// rate; a larger interval lets a measurable period build up.
					task->nr_dirtied_pause += static_cast<int>(pages_dirtied);
				}
				break;
			}
			if (pause > max_pause) {
				// What exceeds the longest pause is carried over, up to one more maximum, by
				// moving the stamp into the future. For 70 ticks with a maximum of 50 the task
				// sleeps 50 and owes 20 next time.
				long extra = pause - max_pause;
				now += static_cast<unsigned long>(extra < max_pause ? extra : max_pause);
				pause = max_pause;
			}
		}

		// A killable sleep lets a fatal signal end the wait, and the test below then leaves the
		// loop.
		__set_current_state(TASK_KILLABLE);
		io_schedule_timeout(pause);
		task->dirty_paused_when = now + static_cast<unsigned long>(pause);
		task->nr_dirtied = 0;
		task->nr_dirtied_pause = nr_dirtied_pause;

		// With a nonzero rate one sleep pays for the pages. At rate 0 the task goes round again,
		// unless its device has at most one dirty page and waiting longer would gain nothing
		// there.
		if (task_ratelimit || bdi_dirty <= 1 || fatal_signal_pending(task))
			break;
	}

	if (!exceeded && dev->dirty_exceeded)
		dev->dirty_exceeded = 0;
	if (writeback_in_progress(dev))
		return;
	// In laptop mode the disk is left to sleep until the timer fires.
	if (laptop_mode)
		return;
	if (nr_reclaimable > background_thresh)
		bdi_kick_background_writeback(dev);
}

}  // namespace

void balance_dirty_pages_ratelimited(address_space *mapping)
{
	bdi *dev = mapping_bdi(mapping);
	if (!bdi_cap_account_dirty(dev))
		return;
	task_struct *task = get_current();
	int ratelimit = task->nr_dirtied_pause;
	if (dev->dirty_exceeded && ratelimit > 8)
		ratelimit = 8;

	if (task->nr_dirtied >= ratelimit) {
		bdp_ratelimits = 0;
	} else if (bdp_ratelimits >= ratelimit_pages) {
		// Many tasks that each dirty a few pages could stay below their own intervals; once the
		// shared count is full, a limit of 0 sends the current task to the check regardless.
		bdp_ratelimits = 0;
		ratelimit = 0;
	}
	// Pages dirtied by tasks that exited unthrottled are charged here.
	if (dirty_throttle_leaks > 0 && task->nr_dirtied < ratelimit) {
		// Takes over only as much as fills the task's limit: with 20 of 32 pages used and 100
		// leaked, 12 are moved, 88 remain, and the task is then throttled.
		unsigned long moved = static_cast<unsigned long>(ratelimit - task->nr_dirtied);
		if (moved > dirty_throttle_leaks)
			moved = dirty_throttle_leaks;
		dirty_throttle_leaks -= moved;
		task->nr_dirtied += static_cast<int>(moved);
	}
	if (task->nr_dirtied >= ratelimit)
		dirty_throttle_loop(mapping, static_cast<unsigned long>(task->nr_dirtied));
}

// Holds the caller back while pages under writeback or unstable exceed the hard limit by more than
// a tenth; pages that are only dirty do not count here.
void vm_writeout_throttle(gfp_t gfp)
{
	for (;;) {
		unsigned long background, dirty;
		dirty_thresholds_compute_global(&background, &dirty);
		dirty = hard_dirty_limit(dirty);
		dirty += dirty / 10;
		if (static_cast<unsigned long>(global_page_state(NR_UNSTABLE_NFS) + global_page_state(NR_WRITEBACK)) <=
		    dirty)
			return;
		congestion_wait(0, 25);
		// A caller barred from filesystem or disk work may hold something the writeback needs, so
		// it waits once, up to 25 ticks, instead of looping until the count drops.
		if ((gfp & (GFP_MAY_FS | GFP_MAY_IO)) != (GFP_MAY_FS | GFP_MAY_IO))
			return;
	}
}

// ---- Laptop mode ------------------------------------------------------------------------

void laptop_mode_timer_expired(unsigned long data)
{
	// The timer carries its device as an integer. The request is sized by the system-wide dirty
	// count, so that one disk spin-up can clear as much as possible.
	auto *dev = reinterpret_cast<bdi *>(data);
	long nr = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS);
	if (bdi_has_pending_dirty_inodes(dev))
		bdi_queue_writeback_work(dev, nr, true, WBR_LAPTOP_TIMER);
}

void laptop_mode_io_completed(bdi *dev)
{
	// Every completion pushes the expiry back, so the timer fires only after laptop_mode ticks
	// without another one.
	mod_timer(&dev->laptop_mode_wb_timer, jiffies + static_cast<unsigned long>(laptop_mode));
}

void laptop_mode_cancel_all_timers()
{
	// The read lock keeps the device list walkable while devices may be removed from it.
	rcu_read_lock();
	list_link *pos;
	list_for_each(pos, &bdi_list) {
		bdi *dev = container_of(pos, &bdi::bdi_list);
		del_timer(&dev->laptop_mode_wb_timer);
	}
	rcu_read_unlock();
}

// ---- Rate limit and boot -------------------------------------------------------------------

void dirty_ratelimit_recompute()
{
	unsigned long background, dirty;
	dirty_thresholds_compute_global(&background, &dirty);
	// Sets the limit directly, also downwards, without the gradual descent of
	// update_dirty_limit(), so a changed setting counts at once.
	global_dirty_limit = dirty;
	// A 1/32 share between forced checks bounds the overshoot: a threshold of 20000 gives 625
	// pages, and small systems get at least 16.
	unsigned long pages = dirty / 32;
	ratelimit_pages = static_cast<int>(pages < 16 ? 16 : pages);
}

void dirty_writeback_boot_init()
{
	// Must run before the first page is written back, because __bdi_writeout_inc() uses the
	// proportions and arms the timer.
	dirty_ratelimit_recompute();
	fprop_global_setup(&writeout_completions);
	setup_timer(&writeout_period_timer, writeout_period, 0);
}

// ---- The sysctl handlers -------------------------------------------------------------------

int dirty_background_ratio_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
				   loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	// The byte value would otherwise still override the new ratio. Reads and failed writes change
	// nothing, and no recompute is needed because the rate limit depends on the hard threshold
	// alone.
	if (ret == 0 && write)
		dirty_background_bytes = 0;
	return ret;
}

int dirty_background_bytes_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
				   loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		dirty_background_ratio = 0;
	return ret;
}

int dirty_ratio_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	// The old value is saved first because the parser stores into the variable. Since
	// dirty_bytes_handler() zeroes the ratio, any nonzero ratio written later differs from it and
	// takes effect.
	int old = vm_dirty_ratio;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write && vm_dirty_ratio != old) {
		// The bytes setting gives way first, so that the new ratio is what
		// the rate limit is computed from.
		vm_dirty_bytes = 0;
		dirty_ratelimit_recompute();
	}
	return ret;
}

int dirty_bytes_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long old = vm_dirty_bytes;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	// Rewriting the same number skips the recompute, which would also reset the global limit.
	if (ret == 0 && write && vm_dirty_bytes != old) {
		vm_dirty_ratio = 0;
		dirty_ratelimit_recompute();
	}
	return ret;
}

// Text that is not a number is refused with the parser's error and leaves
// the interval as it was.
int dirty_writeback_centisecs_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
				      loff_t *ppos)
{
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

int pdflush_proc_obsolete(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	static const char text[] = "0\n";
	static bool warned;
	if (write)
		return -EINVAL;
	// A read past the start returns 0 bytes, which ends the file for the reader. The buffer needs
	// room for 3 bytes because the terminating NUL is copied too, though only 2 are reported.
	if (*ppos || *lenp < sizeof(text)) {
		*lenp = 0;
		return 0;
	}
	if (copy_to_user(buffer, text, sizeof(text)))
		return -EFAULT;
	// The static flag limits the warning to the first successful read.
	if (!warned) {
		warned = true;
		printk(KERN_WARNING "%s exported in /proc is scheduled for removal\n", table->procname);
	}
	*lenp = 2;
	*ppos += 2;
	return 0;
}

}  // namespace quarn
