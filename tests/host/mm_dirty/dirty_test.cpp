// Dirty limits and writeback throttling on the host: the thresholds, the
// control line and pause computations, device shares and ratios, and the
// throttling loop of balance_dirty_pages_ratelimited with a fake clock in
// which each pause lets the "device" write pages back.
#include <gtest/gtest.h>

#include <vector>

#include "../fs/host_first.h"

#include "backing_dev.h"
#include "errno.h"
#include "mm.h"
#include "mmzone.h"
#include "pagemap.h"
#include "sysctl.h"
#include "task.h"
#include "thread_info.h"
#include "writeback.h"
#include "writeback_internal.h"

using namespace quarn;

// ---- The neighbours, as far as the throttling code reaches them ---------------------------

namespace {

thread_stack_block stack_block;
task_struct test_task;
std::vector<long> pauses;
int kicks;
int timers_armed;
// Pages the device cleans per pause.
long cleaned_per_pause;

}  // namespace

namespace quarn {

volatile unsigned long jiffies = 1000;
volatile u64 jiffies_64 = 1000;
s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];
pgdat contig_page_data;
unsigned long dirty_balance_reserve;
bdi noop_bdi = {.ra_pages = 0, .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK, .name = "noop"};
LIST_HEAD(bdi_list);
int bdp_ratelimits;

thread_stack_info *current_thread_info() { return &stack_block.info; }
task_struct *get_current() { return &test_task; }
void __set_current_state(long state) { test_task.run_state = state; }
// The parts of a device record the throttling reads, as bdi_init sets them.
int bdi_init(bdi *dev)
{
	dev->max_ratio = 100;
	dev->max_prop_frac = FPROP_FRAC_BASE;
	dev->bw_time_stamp = jiffies;
	dev->dirty_ratelimit = dev->balanced_dirty_ratelimit = INIT_BW;
	dev->write_bandwidth = dev->avg_write_bandwidth = INIT_BW;
	return fprop_local_init(&dev->completions);
}
unsigned long arch_local_irq_save() { return 0; }
void arch_local_irq_restore(unsigned long) {}
void rcu_read_lock() {}
void rcu_read_unlock() {}
void init_timer_key(wheel_timer *, unsigned int, const char *, void *) {}
int mod_timer(wheel_timer *, unsigned long)
{
	timers_armed++;
	return 0;
}
int del_timer(wheel_timer *) { return 0; }
int printk(const char *, ...) { return 0; }
unsigned long copy_to_user(user_ptr<void>, const void *, unsigned long) { return 0; }
int proc_dointvec(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *) { return 0; }
int proc_dointvec_minmax(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *) { return 0; }
int proc_doulongvec_minmax(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *) { return 0; }
long congestion_wait(int, long) { return 0; }
bool bdi_has_pending_dirty_inodes(bdi *) { return false; }
void bdi_queue_writeback_work(bdi *, long, bool, int) {}
bdi *bdev_inode_backing_dev(const inode_cache *) { return &noop_bdi; }
void bdi_kick_background_writeback(bdi *) { kicks++; }
long io_schedule_timeout(long timeout)
{
	pauses.push_back(timeout);
	jiffies = jiffies + static_cast<unsigned long>(timeout);
	vm_stat[NR_FILE_DIRTY] -= static_cast<s32>(cleaned_per_pause);
	return 0;
}

}  // namespace quarn

namespace {

class Dirty : public testing::Test {
protected:
	bdi dev = {};
	address_space mapping = {};
	inode_cache host = {};
	super_block sb = {};

	void SetUp() override
	{
		for (auto &v : vm_stat)
			v = 0;
		stack_block.info.task = &test_task;
		test_task.stack = &stack_block;
		test_task.effective_prio = 120;
		test_task.flags = 0;
		test_task.nr_dirtied = 0;
		test_task.nr_dirtied_pause = 32;
		test_task.dirty_paused_when = 0;
		stack_block.info.flags = 0;
		test_task.pending.signal = {};
		pauses.clear();
		kicks = 0;
		cleaned_per_pause = 0;
		dirty_background_ratio = 10;
		dirty_background_bytes = 0;
		vm_dirty_ratio = 20;
		vm_dirty_bytes = 0;
		dirty_balance_reserve = 1000;
		// Dirtyable memory: 10000 free - 1000 reserve + 1000 file + 1.
		vm_stat[NR_FREE_PAGES] = 10000;
		vm_stat[NR_INACTIVE_FILE] = 600;
		vm_stat[NR_ACTIVE_FILE] = 400;
		dirty_writeback_boot_init();
		bdi_init(&dev);
		dev.name = "test";
		host.sb = &sb;
		sb.s_bdi = &dev;
		mapping.host = &host;
	}
};

TEST_F(Dirty, GlobalThresholds)
{
	unsigned long background, dirty;
	dirty_thresholds_compute_global(&background, &dirty);
	EXPECT_EQ(2000u, dirty);  // 20% of 10001
	EXPECT_EQ(1000u, background);

	// The background threshold never reaches the hard one.
	dirty_background_ratio = 30;
	dirty_thresholds_compute_global(&background, &dirty);
	EXPECT_EQ(1000u, background);

	// Byte settings win, rounded up to pages.
	dirty_background_ratio = 10;
	vm_dirty_bytes = 8193;
	dirty_thresholds_compute_global(&background, &dirty);
	EXPECT_EQ(3u, dirty);
	EXPECT_EQ(1u, background);  // 1000 >= 3: half of 3
	vm_dirty_bytes = 0;

	// Real-time and less-throttle tasks get a quarter more.
	test_task.effective_prio = 10;
	dirty_thresholds_compute_global(&background, &dirty);
	EXPECT_EQ(2500u, dirty);
	EXPECT_EQ(1250u, background);
}

TEST_F(Dirty, PollIntervalIsTheSquareRootOfTheDistance)
{
	struct {
		unsigned long dirty, thresh, expected;
		const char *why;
	} cases[] = {
		{0, 1, 1, "one page of room"},
		{0, 16, 4, "16 pages: every 4"},
		{10, 1034, 32, "1024 pages: every 32"},
		{0, 2047, 32, "log2 rounds down"},
		{100, 100, 1, "at the threshold: every page"},
		{200, 100, 1, "past it: every page"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expected, dirty_poll_interval(c.dirty, c.thresh)) << c.why;
}

TEST_F(Dirty, PositionRatioAroundTheSetpoint)
{
	// T 2000, B 1000: free-run 1500, limit 2000, setpoint 1750.
	global_dirty_limit = 2000;
	dev.avg_write_bandwidth = 0;
	EXPECT_EQ(0u, dirty_position_ratio(&dev, 2000, 1000, 2000, 2000, 2000)) << "at the limit";
	unsigned long at = dirty_position_ratio(&dev, 2000, 1000, 1750, 2000, 1750);
	unsigned long below = dirty_position_ratio(&dev, 2000, 1000, 1600, 2000, 1600);
	unsigned long above = dirty_position_ratio(&dev, 2000, 1000, 1900, 2000, 1900);
	EXPECT_GT(below, at) << "below the setpoint tasks may dirty faster";
	EXPECT_LT(above, at) << "above it slower";

	// A strict device with almost nothing dirty runs at up to twice the rate.
	dev.capabilities = BDI_CAP_STRICTLIMIT;
	unsigned long global = dirty_position_ratio(&dev, 2000, 1000, 1750, 400, 4);
	EXPECT_LE(global, 2048u);
	EXPECT_EQ(0u, dirty_position_ratio(&dev, 2000, 1000, 1750, 400, 400)) << "a strict device at its own threshold";
}

TEST_F(Dirty, Pauses)
{
	dev.avg_write_bandwidth = 25600;
	EXPECT_EQ(50L, bdi_max_pause(&dev, 100000)) << "never more than 50 ticks";
	EXPECT_EQ(1L, bdi_max_pause(&dev, 0));
	int pages;
	long min_pause = bdi_min_pause(&dev, 50, 25600, 25600, &pages);
	EXPECT_EQ(200, pages) << "a fast device: the pages of 2 ticks at its rate";
	EXPECT_EQ(2L, min_pause);
	dev.dirty_ratelimit = 100;
	min_pause = bdi_min_pause(&dev, 50, 100, 100, &pages);
	EXPECT_EQ(19, pages) << "a slow one after the pages of one longest pause";
	EXPECT_EQ(50L, min_pause);
}

TEST_F(Dirty, DeviceShareAndRatios)
{
	EXPECT_EQ(-EINVAL, bdi_set_max_ratio(&dev, 101));
	EXPECT_EQ(0, bdi_set_max_ratio(&dev, 50));
	EXPECT_EQ(512u, dev.max_prop_frac);
	EXPECT_EQ(-EINVAL, bdi_apply_min_ratio(&dev, 60)) << "above the maximum";
	EXPECT_EQ(0, bdi_apply_min_ratio(&dev, 10));
	EXPECT_EQ(-EINVAL, bdi_set_max_ratio(&dev, 5)) << "below the minimum";
	// Without written pages the device's share is its minimum ratio.
	EXPECT_EQ(200u, bdi_dirty_threshold_share(&dev, 2000));
	bdi_apply_min_ratio(&dev, 0);
	// Written pages start the period timer once.
	int armed = timers_armed;
	bdi_writeout_inc(&dev);
	bdi_writeout_inc(&dev);
	EXPECT_EQ(2, dev.stat[BDI_WRITTEN]);
	EXPECT_EQ(armed + 1, timers_armed);
	EXPECT_EQ(1000u, bdi_dirty_threshold_share(&dev, 2000)) << "the only writer: all, up to its maximum ratio";
}

TEST_F(Dirty, BelowTheFreeRunCeilingNobodyPauses)
{
	vm_stat[NR_FILE_DIRTY] = 1000;  // ceiling (2000 + 1000) / 2 = 1500
	test_task.nr_dirtied = 32;
	balance_dirty_pages_ratelimited(&mapping);
	EXPECT_TRUE(pauses.empty());
	EXPECT_EQ(0, test_task.nr_dirtied);
	EXPECT_EQ(static_cast<int>(dirty_poll_interval(1000, 2000)), test_task.nr_dirtied_pause);
}

TEST_F(Dirty, OverTheLimitWritersPauseUntilTheDeviceCatchesUp)
{
	vm_stat[NR_FILE_DIRTY] = 2500;
	dev.stat[BDI_RECLAIMABLE] = 2500;
	cleaned_per_pause = 400;
	test_task.nr_dirtied = 32;
	balance_dirty_pages_ratelimited(&mapping);
	ASSERT_FALSE(pauses.empty());
	for (long p : pauses) {
		EXPECT_GT(p, 0);
		EXPECT_LE(p, 50);
	}
	EXPECT_GT(kicks, 0) << "background writeback was started";
	EXPECT_EQ(0, test_task.nr_dirtied);
}

TEST_F(Dirty, AFatalSignalEndsThePause)
{
	vm_stat[NR_FILE_DIRTY] = 2500;
	dev.stat[BDI_RECLAIMABLE] = 2500;
	test_task.pending.signal.sig[0] = 1u << (SIGKILL - 1);
	stack_block.info.flags |= 1u << TIF_SIGPENDING;
	test_task.nr_dirtied = 32;
	balance_dirty_pages_ratelimited(&mapping);
	EXPECT_EQ(1u, pauses.size()) << "one pause, then the loop ends";
}

TEST_F(Dirty, DevicesWithoutDirtyAccountingNeverThrottle)
{
	dev.capabilities = BDI_CAP_NO_ACCT_DIRTY;
	vm_stat[NR_FILE_DIRTY] = 5000;
	test_task.nr_dirtied = 1000;
	balance_dirty_pages_ratelimited(&mapping);
	EXPECT_TRUE(pauses.empty());
	EXPECT_EQ(1000, test_task.nr_dirtied);
}

}  // namespace
