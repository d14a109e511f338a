// Clock sources: free-running counters that timekeeping reads to
// interpolate between ticks. Drivers fill a record and register it with
// its frequency; the best one (or the one named by "clocksource=") takes
// over from the jiffies source once booting has finished.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct module;

struct clocksource {
	u64 (*read)(clocksource *cs);
	u64 mask;  // cycle counts compare modulo mask + 1
	u32 mult;  // ns = (cycles * mult) >> shift
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;  // 11 % of mult: the most NTP may steer it
	u64 max_cycles;
	const char *name;
	list_link list;
	int rating;  // higher is better
	int (*enable)(clocksource *cs);
	void (*disable)(clocksource *cs);
	unsigned long flags;  // CLOCKSOURCE_*
	void (*suspend)(clocksource *cs);
	void (*resume)(clocksource *cs);
	module *owner;
};

constexpr unsigned long CLOCKSOURCE_CONTINUOUS = 0x01;
constexpr unsigned long CLOCKSOURCE_VALID_FOR_HRES = 0x20;
constexpr unsigned long CLOCKSOURCE_SUSPEND_NONSTOP = 0x80;

inline constexpr u64 CLOCKSOURCE_MASK(unsigned int bits)
{
	return bits < 64 ? (1ULL << bits) - 1 : ~0ULL;
}

// frequency 0 keeps the record's own mult and shift.
int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
inline int clocksource_register_khz(clocksource *cs, u32 khz) { return __clocksource_register_scale(cs, 1000, khz); }
void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq);
void clocksource_change_rating(clocksource *cs, int rating);
int clocksource_unregister(clocksource *cs);
void clocksource_suspend_all();
void clocksource_resume_all();

// A multiplier and shift that turn counts at `from` Hz into counts at `to`
// Hz without overflowing 64 bits over `maxsec` seconds of input.
void clock_calc_scaling_factors(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
// Half the time the source can run before the product or the counter
// overflows; the cycles of that limit go to *max_cycles when given.
u64 clocksource_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);

inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
	return static_cast<s64>((cycles * mult) >> shift);
}

// The "jiffies" source: there from boot until a counter takes over.
extern clocksource jiffies_clocksource;
int jiffies_clocksource_init();
int clocksource_boot_done();
int clocksource_sysfs_init();

// Copies a name written to a control file (up to a newline) into dst of
// 32 bytes: the count, or -EINVAL for 0 or 32 and more characters.
long clocksource_name_read(const char *buf, char *dst, size_t count);

// The attribute files of clocksource0 (sysfs wires them up).
long current_clocksource_show(char *buf);
long current_clocksource_store(const char *buf, size_t count);
long available_clocksource_show(char *buf);
long unbind_clocksource_store(const char *buf, size_t count);

}  // namespace quarn
