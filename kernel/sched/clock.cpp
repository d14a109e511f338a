// The scheduler clock as the run queue reads it: 0 until the boot marks it
// running, then sched_clock (nanoseconds from the clock code).
#include "run_queue.h"

#include "sched_clock.h"

namespace quarn {

u64 sched_clock_if_running(int)
{
	if (!sched_clock_running)
		return 0;
	return sched_clock();
}

u64 cpu_clock(int) { return sched_clock(); }

u64 local_clock() { return sched_clock(); }

}  // namespace quarn
