// The scheduler clock as the run queue reads it: 0 until the boot marks it
// running, then sched_clock (nanoseconds from the clock code).
#include "run_queue.h"

namespace quarn {

// The clock code's counter in ns. Until that code is linked the clock
// reads 0.
u64 sched_clock() __attribute__((weak));

bool sched_clock_running;

namespace {
u64 read_sched_clock() { return sched_clock ? sched_clock() : 0; }
}  // namespace

void sched_clock_mark_running() { sched_clock_running = true; }

u64 sched_clock_if_running(int)
{
	if (unlikely(!sched_clock_running))
		return 0;
	return read_sched_clock();
}

u64 cpu_clock(int) { return read_sched_clock(); }

u64 local_clock() { return read_sched_clock(); }

}  // namespace quarn
