// The load average's fixed point and its sampling rhythm, and the load
// indices, with the tick driven by hand.
#include "../kernel_errno.h"

#include <cmath>

#include "fake_sched.h"

using namespace quarn;

namespace {

// One tick as the timer interrupt delivers it to the scheduler.
void tick(cpu_run_queue *rq)
{
	jiffies = jiffies + 1;
	sched_load_index_update(rq);
	sched_update_load_averages(1);
}

struct LoadAverage : ::testing::Test {
	cpu_run_queue *rq = &run_queue;

	void SetUp() override
	{
		fakes::reset_run_queue();
		avenrun[0] = avenrun[1] = avenrun[2] = 0;
		jiffies = 1000;
		rq->load_sample_due = jiffies + LOAD_FREQ;
		load_sample_global_init(jiffies + LOAD_FREQ);
	}
};

TEST_F(LoadAverage, OneSpinnerRisesTowardsOne)
{
	rq->queued_count = 1;
	unsigned long last = 0;
	for (int i = 0; i < 1260; i++)
		tick(rq);
	EXPECT_EQ(0u, avenrun[0]) << "nothing before the first sample, 1251 + 10 ticks after boot";
	tick(rq);
	EXPECT_EQ((2048 * (2048 - 1884) + 1024) >> 11, avenrun[0]) << "first sample: one active task";

	// One minute: 12 samples of e^-5/60 each leave 1/e of the distance.
	for (int i = 0; i < 11 * 1251; i++) {
		tick(rq);
		EXPECT_GE(avenrun[0], last) << "rises monotonically";
		last = avenrun[0];
	}
	double expected = 2048.0 * (1.0 - std::pow(1884.0 / 2048.0, 12));
	EXPECT_NEAR(expected, avenrun[0], 8.0) << "about 1 - 1/e after a minute";
	EXPECT_LT(avenrun[1], avenrun[0]) << "the 5-minute average lags";
	EXPECT_LT(avenrun[2], avenrun[1]) << "the 15-minute one more";

	for (int i = 0; i < 200 * 1251; i++)
		tick(rq);
	EXPECT_GE(avenrun[0], 2040u) << "approaches 2048 (1.00)";
	EXPECT_LE(avenrun[0], 2048u);
	unsigned long loads[3];
	sched_read_load_averages(loads, 0, 5);
	EXPECT_EQ(avenrun[0] << 5, loads[0]);
}

TEST_F(LoadAverage, UninterruptibleSleepersCountAsActive)
{
	rq->queued_count = 0;
	rq->uninterruptible_count = 2;
	for (int i = 0; i < 1251 + 10; i++)
		tick(rq);
	EXPECT_EQ((2 * 2048 * (2048 - 1884) + 1024) >> 11, avenrun[0]);
	// The count may wrap below zero between samples: only the sum counts.
	rq->uninterruptible_count = static_cast<u32>(-1);
	rq->queued_count = 1;
	for (int i = 0; i < 1251; i++)
		tick(rq);
	EXPECT_LT(avenrun[0], (2 * 2048 * (2048 - 1884) + 1024) >> 11) << "active 0 decays";
}

TEST_F(LoadAverage, LoadIndicesDecayAndRoundUpWhileRising)
{
	rq->fair_load.weight = 1024;
	for (int i = 0; i < 400; i++)
		tick(rq);
	for (int i = 0; i < CPU_LOAD_IDX_MAX; i++)
		EXPECT_EQ(1024u, rq->load_index[i]) << "a steady load is reached exactly, index " << i;
	rq->fair_load.weight = 0;
	tick(rq);
	EXPECT_EQ(0u, rq->load_index[0]);
	EXPECT_EQ(512u, rq->load_index[1]) << "index 1 halves";
	EXPECT_EQ(1024u * 15 / 16, rq->load_index[4]) << "index 4 keeps 15/16";
	EXPECT_EQ(static_cast<u32>(jiffies), rq->load_index_tick);
}

// Each index's step against (old * (2^i - 1) + load) >> i done in 64 bits,
// with the rounding up while rising: rows at the ends of the 32-bit range,
// where the product no longer fits 32 bits.
TEST_F(LoadAverage, LoadIndexStepIsExactAcrossTheRange)
{
	struct row {
		u32 old_load, load;
		const char *what;
	};
	const row rows[] = {
		{0, 0xffffffffu, "rising from 0 to the largest weight"},
		{0xffffffffu, 0, "falling from the largest weight to 0"},
		{0xfffffff0u, 0xffffffffu, "rising by less than a step near the top"},
		{0xffffffffu, 0xfffffff1u, "falling by less than a step near the top"},
		{0x80000000u, 0x80000000u, "steady at 2^31"},
		{0x12345678u, 0x12345679u, "rising by one"},
		{0x12345679u, 0x12345678u, "falling by one"},
		{1023, 0, "falling by an odd amount"},
	};
	for (const row &r : rows) {
		rq->fair_load.weight = r.load;
		for (int i = 1; i < CPU_LOAD_IDX_MAX; i++)
			rq->load_index[i] = r.old_load;
		sched_load_index_update(rq);
		for (int i = 1; i < CPU_LOAD_IDX_MAX; i++) {
			u64 old_load = r.old_load, new_load = r.load;
			if (new_load > old_load)
				new_load += (1u << i) - 1;
			u32 expected = static_cast<u32>((old_load * ((1u << i) - 1) + new_load) >> i);
			EXPECT_EQ(expected, rq->load_index[i]) << r.what << ", index " << i;
		}
	}
}

}  // namespace
