// Load averages and the per-tick load indices. Every LOAD_FREQ ticks the
// run queue folds its count of active tasks (runnable plus uninterruptible
// sleepers) into a global count; ten ticks later, so that the fold of the
// same period has happened, the three averages decay towards that count.
#include "run_queue.h"

#include "jiffies.h"

namespace quarn {

unsigned long avenrun[3];

namespace {

// 2048 * e^(-5/60), e^(-5/300), e^(-5/900), rounded.
constexpr unsigned long EXP_1 = 1884;
constexpr unsigned long EXP_5 = 2014;
constexpr unsigned long EXP_15 = 2037;
// The fold of a period comes this many ticks before its averaging.
constexpr unsigned long LOAD_FOLD_DELAY = 10;

unsigned long load_sample_time;	// jiffies of the next averaging, less the delay
atomic_t load_active_tasks;

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	load *= exp;
	load += active * (FIXED_1 - exp);
	load += 1UL << (FSHIFT - 1);
	return load >> FSHIFT;
}

}  // namespace

void load_sample_global_init(unsigned long first_sample)
{
	load_sample_time = first_sample;
	atomic_set(&load_active_tasks, 0);
}

void sched_load_index_update(cpu_run_queue *rq)
{
	u32 load = rq->fair_load.weight;

	rq->load_index_tick = static_cast<u32>(jiffies);
	rq->load_update_count++;
	rq->load_index[0] = load;
	// Index i moves 1/2^i of the way from its value towards the load,
	// (old * (2^i - 1) + load) >> i, rounded up while rising so that a
	// steady load is reached exactly. That is old plus or minus the
	// rounded-up share of the distance, which is exact in 32 bits for
	// every value where the product needs 36.
	for (unsigned int i = 1; i < CPU_LOAD_IDX_MAX; i++) {
		u32 old_load = rq->load_index[i];
		if (load > old_load) {
			rq->load_index[i] = old_load + ((load - old_load - 1) >> i) + 1;
		} else {
			u32 fall = old_load - load;
			rq->load_index[i] = old_load - (fall >> i) - ((fall & ((1u << i) - 1)) != 0);
		}
	}

	if (time_before(jiffies, rq->load_sample_due))
		return;
	s32 active = static_cast<s32>(rq->queued_count + rq->uninterruptible_count);
	if (active != rq->load_sample_active) {
		atomic_add(active - rq->load_sample_active, &load_active_tasks);
		rq->load_sample_active = active;
	}
	rq->load_sample_due += LOAD_FREQ;
}

void sched_update_load_averages(unsigned long)
{
	if (time_before(jiffies, load_sample_time + LOAD_FOLD_DELAY))
		return;
	long count = atomic_read(&load_active_tasks);
	unsigned long active = count > 0 ? static_cast<unsigned long>(count) * FIXED_1 : 0;

	avenrun[0] = calc_load(avenrun[0], EXP_1, active);
	avenrun[1] = calc_load(avenrun[1], EXP_5, active);
	avenrun[2] = calc_load(avenrun[2], EXP_15, active);
	load_sample_time += LOAD_FREQ;
}

void sched_read_load_averages(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (avenrun[i] + offset) << shift;
}

}  // namespace quarn
