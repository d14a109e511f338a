// The tick counter and the "jiffies" clock source, which timekeeping uses
// from boot until a real counter takes over.
#include "clocksource.h"
#include "init.h"
#include "jiffies.h"
#include "timekeeping.h"

namespace quarn {

// Little-endian: jiffies, the low word, lies at the counter's address.
volatile u64 jiffies_64 = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("_ZN5quarn10jiffies_64E")));

u64 get_jiffies_64()
{
	u64 value;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		value = jiffies_64;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	return value;
}

namespace {

u64 jiffies_read(clocksource *) { return static_cast<u32>(jiffies); }

}  // namespace

// One cycle is one tick: 4,000,000 ns << 8. Registered without a
// frequency, so these stay.
clocksource jiffies_clocksource = {
	.read = jiffies_read,
	.mask = 0xFFFFFFFF,
	.mult = static_cast<u32>(TICK_NSEC) << 8,
	.shift = 8,
	.max_cycles = 10,
	.name = "jiffies",
	.rating = 1,
};

int jiffies_clocksource_init()
{
	return __clocksource_register_scale(&jiffies_clocksource, 1, 0);
}
core_initcall(jiffies_clocksource_init);

}  // namespace quarn
