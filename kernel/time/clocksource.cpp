// Clock-source management: the registered sources by rating, their
// scaling, the choice of the source timekeeping reads, and the control
// files of /sys/devices/system/clocksource/clocksource0.
//
// The clocksource mutex serialises registration, rating changes,
// unregistration, selection and the control files; the switch itself runs
// with interrupts off inside the selection.
#include "clocksource.h"
#include "errno.h"
#include "init.h"
#include "mutex.h"
#include "printk.h"
#include "string.h"
#include "timekeeping.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// Keeps the registered clock sources sorted by rating and has timekeeping read the best one, or
// the one named by the user if it is listed. Registration, a new rating, unbinding the current
// source and a write to the control file all lead to clocksource_select_best, which does nothing
// until clocksource_boot_done has run. The scaling helpers turn a counter's frequency into a
// multiplier and shift for nanoseconds, and limit how many cycles may pass before that product
// could overflow.
constexpr size_t CS_NAME_LEN = 32;
constexpr size_t PAGE_BYTES = 4096;

LIST_HEAD(clocksource_list);
DEFINE_MUTEX(clocksource_mutex);
clocksource *curr_clocksource;
bool finished_booting;
char override_name[CS_NAME_LEN];

// A null link means the source was not yet linked; one unlinked by clocksource_unbind points to
// itself and reads as empty.
bool clocksource_listed(const clocksource *cs) { return cs->list.next && !list_empty(&cs->list); }

// Eleven per cent of the multiplier. The product is formed in 64 bits because it can exceed 32:
// 1000000000 * 11 does, though the result, 110000000, fits.
u32 clocksource_adjust_limit(u32 mult) { return static_cast<u32>(static_cast<u64>(mult) * 11 / 100); }

// After every listed source of equal or higher rating: among equal
// ratings the earlier registration stays first.
void clocksource_insert_by_rating(clocksource *cs)
{
	list_link *where = &clocksource_list;
	clocksource *tmp;
	list_for_each_entry(tmp, &clocksource_list, list) {
		if (tmp->rating < cs->rating)
			break;
		where = &tmp->list;
	}
	list_add(&cs->list, where);
}

void clocksource_select_best(bool skip_current)
{
	if (!finished_booting || list_empty(&clocksource_list))
		return;
	clocksource *best = nullptr;
	clocksource *cs;
	// The list is in falling order of rating, so the first source not skipped is the best.
	list_for_each_entry(cs, &clocksource_list, list) {
		if (skip_current && cs == curr_clocksource)
			continue;
		best = cs;
		break;
	}
	if (!best)
		return;
	// A listed source with the chosen name wins over the rating. If none matches, the best by
	// rating stands and the name is kept for later selections.
	if (override_name[0]) {
		list_for_each_entry(cs, &clocksource_list, list) {
			if (skip_current && cs == curr_clocksource)
				continue;
			if (!strcmp(cs->name, override_name)) {
				best = cs;
				break;
			}
		}
	}
	// curr_clocksource changes only after timekeeping has accepted the switch; on failure the old
	// source stays current.
	if (best != curr_clocksource && timekeeping_change_clocksource(best) == 0) {
		pr_info("Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

int clocksource_unbind(clocksource *cs)
{
	if (!clocksource_listed(cs))
		return 0;
	if (cs == curr_clocksource) {
		// The current source can go only once timekeeping reads another. If no other source is
		// listed or the switch fails, it is still current and the result is -EBUSY.
		clocksource_select_best(true);
		if (cs == curr_clocksource)
			return -EBUSY;
	}
	list_del_init(&cs->list);
	return 0;
}

__boot_text int clocksource_override_setup(char *str)
{
	mutex_lock(&clocksource_mutex);
	strlcpy(override_name, str, CS_NAME_LEN);
	mutex_unlock(&clocksource_mutex);
	return 1;
}
boot_setup("clocksource=", clocksource_override_setup);

__boot_text int clock_override_setup(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		printk(KERN_DEFAULT "Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
		return clocksource_override_setup(const_cast<char *>("acpi_pm"));
	}
	printk(KERN_DEFAULT "Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
	return clocksource_override_setup(str);
}
boot_setup("clock=", clock_override_setup);

}  // namespace

// Finds the largest shift, up to 32, whose multiplier stays within the bits left, since a larger
// shift gives a finer ratio. From 1000000 to 1000000000 with a maxsec of 600, all 32 bits are
// free; shift 22 gives 4194304000, which fits, while 23 would not.
void clock_calc_scaling_factors(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	// The bits left for the multiplier so that maxsec seconds of input
	// cannot overflow 64 bits.
	u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
	u32 sftacc = 32;
	// Each bit by which the input exceeds 32 bits is taken from the multiplier: 600 seconds at 1
	// GHz leave 139 in tmp, which is 8 bits, so sftacc falls to 24.
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}
	u32 sft;
	for (sft = 32; sft > 0; sft--) {
		tmp = static_cast<u64>(to) << sft;
		// Half the divisor is added so that the division rounds to nearest.
		tmp += from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = static_cast<u32>(tmp);
	*shift = sft;
}

// The cycle limit uses the largest multiplier an adjustment may reach, so the product fits 64
// bits, and it cannot exceed the counter's mask. The time uses the smallest multiplier, which
// gives the shortest span those cycles can stand for.
u64 clocksource_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles)
{
	u64 cycles = ~0ULL / (static_cast<u64>(mult) + maxadj);
	if (cycles > mask)
		cycles = mask;
	u64 ns = static_cast<u64>(clocksource_cyc2ns(cycles, mult - maxadj, shift));
	if (max_cycles)
		*max_cycles = cycles;
	// Half, to leave a margin.
	return ns >> 1;
}

void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq)
{
	// With a frequency of zero the caller's own mult and shift are kept and only the limits are
	// worked out.
	if (freq) {
		// Seconds until the counter wraps. Counters wider than 32 bits are held to 600, because a
		// longer span would leave fewer bits for the multiplier and so a coarser ratio.
		u64 sec = cs->mask / freq / scale;
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > 0xFFFFFFFFULL)
			sec = 600;
		clock_calc_scaling_factors(&cs->mult, &cs->shift, freq, static_cast<u32>(NSEC_PER_SEC / scale),
					   static_cast<u32>(sec * scale));
	}
	cs->maxadj = clocksource_adjust_limit(cs->mult);
	// Adjusting mult by maxadj either way must not wrap 32 bits. 4194304000 plus its 461373440
	// would, so mult is halved to 2097152000 and the shift drops by one, which keeps the ratio.
	while (freq && (cs->mult + cs->maxadj < cs->mult || cs->mult - cs->maxadj > cs->mult)) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = clocksource_adjust_limit(cs->mult);
	}
	cs->max_idle_ns = clocksource_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
	pr_info("clocksource %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
		static_cast<unsigned long long>(cs->mask), static_cast<unsigned long long>(cs->max_cycles),
		static_cast<long long>(cs->max_idle_ns));
}

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq)
{
	// The scaling is worked out before the source is listed, since the selection below may put it
	// to use straight away.
	__clocksource_update_freq_scale(cs, scale, freq);
	mutex_lock(&clocksource_mutex);
	clocksource_insert_by_rating(cs);
	if (cs->flags & CLOCKSOURCE_CONTINUOUS)
		cs->flags |= CLOCKSOURCE_VALID_FOR_HRES;
	clocksource_select_best(false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}

void clocksource_change_rating(clocksource *cs, int rating)
{
	mutex_lock(&clocksource_mutex);
	// The source must already be registered. It is taken out and inserted again because its place
	// in the list depends on the rating.
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_insert_by_rating(cs);
	clocksource_select_best(false);
	mutex_unlock(&clocksource_mutex);
}

int clocksource_unregister(clocksource *cs)
{
	mutex_lock(&clocksource_mutex);
	int ret = clocksource_unbind(cs);
	mutex_unlock(&clocksource_mutex);
	return ret;
}

void clocksource_suspend_all()
{
	clocksource *cs;
	list_for_each_entry_reverse(cs, &clocksource_list, list)
		if (cs->suspend)
			cs->suspend(cs);
}

void clocksource_resume_all()
{
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list)
		if (cs->resume)
			cs->resume(cs);
}

// Switches timekeeping from the jiffies source to the best one.
int clocksource_boot_done()
{
	mutex_lock(&clocksource_mutex);
	// The jiffies source is recorded as current first, so that the selection compares against it
	// and switches only if a different source is best.
	curr_clocksource = &jiffies_clocksource;
	finished_booting = true;
	clocksource_select_best(false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}
fs_initcall(clocksource_boot_done);

// ---- Control files ----

long clocksource_name_read(const char *buf, char *dst, size_t count)
{
	// Accepts 1 to 31 bytes, leaving room for the terminating zero, and drops one trailing
	// newline. "tsc\n" with count 4 stores "tsc" and returns 4, the whole count, so that the
	// writer sees all its input taken.
	if (!count || count >= CS_NAME_LEN)
		return -EINVAL;
	size_t len = count;
	if (buf[len - 1] == '\n')
		len--;
	memcpy(dst, buf, len);
	dst[len] = 0;
	return static_cast<long>(count);
}

long current_clocksource_show(char *buf)
{
	mutex_lock(&clocksource_mutex);
	long count = curr_clocksource ? snprintf(buf, PAGE_BYTES, "%s\n", curr_clocksource->name) : 0;
	mutex_unlock(&clocksource_mutex);
	return count;
}

long current_clocksource_store(const char *buf, size_t count)
{
	mutex_lock(&clocksource_mutex);
	long ret = clocksource_name_read(buf, override_name, count);
	// A name that matches no listed source is still stored and the write succeeds; it takes effect
	// at the first selection after such a source is registered.
	if (ret >= 0)
		clocksource_select_best(false);
	mutex_unlock(&clocksource_mutex);
	return ret;
}

long available_clocksource_show(char *buf)
{
	// Each piece is cut at the page's end.
	size_t count = 0;
	clocksource *cs;
	mutex_lock(&clocksource_mutex);
	list_for_each_entry(cs, &clocksource_list, list) {
		count += static_cast<size_t>(snprintf(buf + count, PAGE_BYTES - count, "%s ", cs->name));
		// snprintf returns the length it wanted to write, so count can pass the page size. Without
		// the clamp, PAGE_BYTES - count would wrap to a huge size on the next call.
		if (count > PAGE_BYTES)
			count = PAGE_BYTES;
	}
	mutex_unlock(&clocksource_mutex);
	count += static_cast<size_t>(snprintf(buf + count, PAGE_BYTES - count, "\n"));
	if (count > PAGE_BYTES)
		count = PAGE_BYTES;
	return static_cast<long>(count);
}

long unbind_clocksource_store(const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	long ret = clocksource_name_read(buf, name, count);
	if (ret < 0)
		return ret;
	ret = -ENODEV;
	clocksource *cs;
	mutex_lock(&clocksource_mutex);
	list_for_each_entry(cs, &clocksource_list, list) {
		if (!strcmp(cs->name, name)) {
			ret = clocksource_unbind(cs);
			// Leaving the loop here is required: a source that was unbound now links to itself,
			// and the walk could not go on from it.
			break;
		}
	}
	mutex_unlock(&clocksource_mutex);
	return ret ? ret : static_cast<long>(count);
}

}  // namespace quarn
