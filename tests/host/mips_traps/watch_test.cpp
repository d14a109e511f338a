// Watch registers: the probe's counts and masks, the load at switch-in,
// the read-back after a hit, and stale hits.
#include <gtest/gtest.h>

#include "cpu_data.h"
#include "fake_traps.h"
#include "sched.h"
#include "task.h"
#include "traps.h"

using namespace quarn;

namespace {

constexpr unsigned WATCHLO = 18, WATCHHI = 19;
// Bit 31 of a WatchHi register says that another pair follows at the next select.
constexpr uint32_t M = 1u << 31;

class Watch : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_traps::reset();
		// The fake's reset does not touch cpu_data, so counts and masks from an earlier probe are
		// cleared here.
		cpu_data[0] = {};
		cpu_data[0].options = MIPS_CPU_WATCH;
	}
	uint32_t &reg(unsigned r, unsigned sel) { return fake_traps::cp0()[{r, sel}]; }
};

TEST_F(Watch, EightPairsAreCountedFourUsedAndAllClearedOnAStaleHit)
{
	// Selects 0 to 6 announce a successor and select 7 does not, so the probe counts 8 pairs. Only
	// 4 of them are put to use.
	for (unsigned i = 0; i < 7; i++)
		reg(WATCHHI, i) = M;
	mips_probe_watch_registers(&cpu_data[0]);
	EXPECT_EQ(8, cpu_data[0].watch_reg_count);
	EXPECT_EQ(4, cpu_data[0].watch_reg_use_cnt);
	// The fake register file keeps what is written: WatchLo reads back 7.
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(0xfff, cpu_data[0].watch_reg_masks[i]) << i;

	// All eight are filled, not just the four in use, to show that a stale hit clears the unused
	// pairs as well.
	for (unsigned i = 0; i < 8; i++)
		reg(WATCHLO, i) = 0x00400002;
	exception_register_frame regs = {};
	mips_do_watch(&regs);  // the task has no TIF_LOAD_WATCH
	for (unsigned i = 0; i < 8; i++)
		EXPECT_EQ(0u, reg(WATCHLO, i)) << i;
	EXPECT_TRUE(fake_traps::forced_signals().empty());
}

TEST_F(Watch, ProbeStopsAtTheFirstPairWithoutMore)
{
	// Select 0 announces one more pair and select 1 reads 0, which makes two.
	reg(WATCHHI, 0) = M;
	mips_probe_watch_registers(&cpu_data[0]);
	EXPECT_EQ(2, cpu_data[0].watch_reg_count);
	EXPECT_EQ(2, cpu_data[0].watch_reg_use_cnt);

	// This drops MIPS_CPU_WATCH together with the counts.
	cpu_data[0] = {};
	mips_probe_watch_registers(&cpu_data[0]);
	EXPECT_EQ(0, cpu_data[0].watch_reg_count) << "no watch option: nothing probed";
}

TEST_F(Watch, InstallLoadsTheTasksPointsWithGlobalMatchAndClearedHits)
{
	// Set by hand instead of probing: install goes by this count.
	cpu_data[0].watch_reg_use_cnt = 2;
	task_struct *task = get_current();
	task->thread.watchlo[0] = 0x00400003;
	task->thread.watchhi[0] = 0x0ff8;
	task->thread.watchlo[1] = 0x00500004;
	task->thread.watchhi[1] = 0;
	mips_watch_registers_install();
	EXPECT_EQ(0x00400003u, reg(WATCHLO, 0));
	// 0x0ff8 gains bit 30, the global match, and the low three bits, which clear old hits when
	// written as ones: 0x40000000 | 0x0ff8 | 7 = 0x40000fff.
	EXPECT_EQ(0x40000fffu, reg(WATCHHI, 0));
	EXPECT_EQ(0x00500004u, reg(WATCHLO, 1));
	EXPECT_EQ(0x40000007u, reg(WATCHHI, 1));
}

TEST_F(Watch, AHitStopsTheTaskAndShowsItsKindEvenWhenNotReported)
{
	cpu_data[0].watch_reg_count = cpu_data[0].watch_reg_use_cnt = 1;
	task_struct *task = get_current();
	// This flag tells a hit meant for the task from a stale one; without it the handler would only
	// clear the registers.
	task->stack->info.flags |= 1u << TIF_LOAD_WATCH;
	task->thread.watchlo[0] = 0x00400002;  // loads
	reg(13, 0) = 1u << 22;		       // Cause.WP
	reg(WATCHHI, 0) = 0x40000000;	       // no hit bits reported
	exception_register_frame regs = {};
	mips_do_watch(&regs);
	EXPECT_EQ(std::vector<int>{SIGTRAP}, fake_traps::forced_signals());
	// With no hit bits in WatchHi, the kind is taken from the enable bits in WatchLo, here 2 for
	// loads.
	EXPECT_EQ(2, task->thread.watchhi[0]) << "the R bit";
	EXPECT_EQ(0u, reg(13, 0)) << "Cause.WP cleared";

	// Reported bits win over the enable bits: WatchLo still asks for loads, but the result is 1,
	// without bit 30.
	reg(WATCHHI, 0) = 0x40000001;  // reported: a store
	mips_read_watch_registers();
	EXPECT_EQ(1, task->thread.watchhi[0]);
}

}  // namespace
