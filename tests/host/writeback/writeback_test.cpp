// Inode writeback: dirtying puts inodes on their device's lists in time
// order, the worker's periodic pass writes those older than the expiry,
// sync writes everything, and time stamps wait for their own expiry.
#include "../fs/host_first.h"

#include <vector>

#include "backing_dev.h"
#include "blkdev.h"
#include "completion.h"
#include "dcache.h"
#include "fakes.h"
#include "jiffies.h"
#include "mmzone.h"
#include "pagemap.h"
#include "preempt.h"
#include "semaphore.h"
#include "sysctl.h"
#include "task.h"
#include "thread_info.h"
#include "vfs.h"
#include "writeback.h"
#include "../mm/writeback_internal.h"

using namespace quarn;

// ---- The neighbours, as far as writeback reaches them -------------------------------------

namespace {

// Backs current_thread_info(), so the preempt count that __local_bh_enable_ip lowers has real
// storage.
thread_stack_block stack_block;
task_struct test_task;
int worker_kicks;     // the worker queued to run now
int delayed_arms;     // the worker queued after the interval
std::vector<inode_cache *> pages_written;
std::vector<inode_cache *> records_written;

}  // namespace

namespace quarn {

// Time stands still unless a test assigns this, so every age in the tests is exact.
volatile unsigned long jiffies = 100000;
s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];
bdi noop_bdi = {.ra_pages = 0, .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK, .name = "noop"};
LIST_HEAD(bdi_list);
// Distinct non-null markers, not real queues: the queueing fakes below ignore the pointer, and it
// must never be dereferenced.
workqueue *bdi_wq = reinterpret_cast<workqueue *>(1);
workqueue *system_wq = reinterpret_cast<workqueue *>(2);
// Both intervals are in hundredths of a second: 500 is 5 s between periodic passes, 3000 is 30 s
// until an inode counts as old.
unsigned int dirty_writeback_interval = 500;
unsigned int dirty_expire_interval = 3000;
int block_dump;
unsigned long global_dirty_limit = 100000;

thread_stack_info *current_thread_info() { return &stack_block.info; }
task_struct *get_current() { return &test_task; }
// Only the count is dropped; no pending softirq work is run.
void __local_bh_enable_ip(unsigned long, s32 amount) { preempt_count_sub(amount); }
// Rounds up at 4 ms a tick: 5000 ms gives 5003 / 4 = 1250 ticks, and 1 ms still gives 1.
unsigned long msecs_to_jiffies(unsigned int m) { return (m + 3) / 4; }
long inode_estimate_dirty_count() { return 0; }
// Limits far above the four pages at most that a test here dirties, so passing a threshold is
// never what causes a write.
void dirty_thresholds_compute_global(unsigned long *background, unsigned long *dirty)
{
	*background = 1000;
	*dirty = 2000;
}
unsigned long bdi_dirty_threshold_share(bdi *, unsigned long threshold) { return threshold; }
void bdi_update_bandwidth(bdi *, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
			  unsigned long)
{
}
bool bdi_has_pending_dirty_inodes(bdi *dev)
{
	// b_dirty_time is left out: an inode with only its time stamps dirty does not make the device
	// count as pending.
	return !list_empty(&dev->wb.b_dirty) || !list_empty(&dev->wb.b_io) || !list_empty(&dev->wb.b_more_io);
}
void bdi_schedule_delayed_writeback(bdi *) { delayed_arms++; }
bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return true; }
bool mod_delayed_work_on(int, workqueue *, delayed_work *, unsigned long delay)
{
	// Just the zero delay counts as a kick. Nothing runs from here; the worker's function is
	// entered through run_worker.
	if (!delay)
		worker_kicks++;
	return true;
}
void init_timer_key(wheel_timer *, unsigned int, const char *, void *) {}
void delayed_work_timer_fn(unsigned long) {}
void workqueue_set_worker_description(const char *, ...) {}
bool workqueue_current_is_rescuer() { return false; }
const char *dev_name(const device *) { return "test"; }

// A page written clears the mapping's dirty tag (the test's dirty pages
// are a count in nrshadows).
int mapping_write_dirty_pages(address_space *mapping, writeback_request *wbc)
{
	// A spent budget writes nothing and leaves the dirty count alone, so the mapping still reads
	// as dirty afterwards.
	if (wbc->nr_to_write <= 0)
		return 0;
	if (mapping->nrshadows) {
		pages_written.push_back(mapping->host);
		// All pages go at once, so the budget may end below zero: 1 left and 3 dirty pages give
		// -2, which the check above treats as spent.
		wbc->nr_to_write -= static_cast<long>(mapping->nrshadows);
		mapping->nrshadows = 0;
	}
	return 0;
}
// Pages go from dirty to written in one step, so a query for any other tag is false.
bool mapping_tagged(address_space *mapping, unsigned int tag) { return tag == PAGECACHE_TAG_DIRTY && mapping->nrshadows; }
int filemap_fdatawait(address_space *) { return 0; }
bool is_bad_inode(const inode_cache *) { return false; }
void inode_add_to_lru_if_unused(inode_cache *) {}
bool super_try_read_lock_live(super_block *) { return true; }
int down_read_trylock(rwsem *) { return 1; }
void up_read(rwsem *) {}
void super_for_each_cached_inode(super_block *, void (*)(inode_cache *, void *), void *) {}
dentry *d_find_alias(inode_cache *) { return nullptr; }
void dput(dentry *) {}
int proc_dointvec_minmax(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *) { return 0; }
int _cond_resched() { return 0; }
int out_of_line_wait_on_bit(void *, int, wait_bit_action_f, unsigned int) { return 0; }
int bit_wait(bit_wait_key *) { return 0; }
void wake_up_bit(void *, int) {}
// No waiter is woken; wait_for_completion reads the count itself, on the same thread.
void complete(completion *x) { x->done++; }
void __init_waitqueue_head(waitqueue_head *, const char *, void *) {}
// Stays null, so no superblock made by make_fs can compare equal to it.
super_block *bdev_pseudo_super;
bdi *bdev_inode_backing_dev(const inode_cache *) { return &noop_bdi; }
void wait_for_completion(completion *x);

}  // namespace quarn

namespace {

// Superblock and device share one allocation, so the single delete in TearDown frees both.
struct test_fs {
	super_block sb;
	bdi dev;
};

int record_write(inode_cache *inode, void *)
{
	// One entry per call, not per inode: an inode whose record is written twice appears twice.
	records_written.push_back(inode);
	return 0;
}

const super_block_ops test_sb_ops = {.write_inode = record_write};

// wait_for_completion gets only a completion, so it finds the device to run through this pointer.
// SetUp must set it before a test waits.
test_fs *the_fs;

// A file system on a device that writes back, with the device registered.
test_fs *make_fs()
{
	auto *fs = new test_fs{};
	bdi *dev = &fs->dev;
	// BDI_REGISTERED is a bit number, hence the shift.
	dev->state = 1ul << BDI_REGISTERED;
	INIT_LIST_HEAD(&dev->work_list);
	INIT_LIST_HEAD(&dev->wb.b_dirty);
	INIT_LIST_HEAD(&dev->wb.b_io);
	INIT_LIST_HEAD(&dev->wb.b_more_io);
	INIT_LIST_HEAD(&dev->wb.b_dirty_time);
	dev->wb.owner = dev;
	dev->avg_write_bandwidth = 25600;
	list_add(&dev->bdi_list, &bdi_list);
	fs->sb.s_bdi = dev;
	fs->sb.s_op = &test_sb_ops;
	strcpy(fs->sb.s_id, "testfs");
	return fs;
}

inode_cache *make_inode(test_fs *fs, unsigned long ino)
{
	// Supplies a non-null pprev, which is what makes an inode count as hashed; the inode is on no
	// real hash chain.
	static hash_list_node *hashed_marker;
	auto *inode = new inode_cache{};
	inode->sb = &fs->sb;
	inode->ino = ino;
	inode->mode = S_IFREG | 0644;
	inode->mapping = &inode->data;
	// The page-writing fake records mapping->host, so this link is what lets a test recognise the
	// inode.
	inode->data.host = inode;
	inode->hash_link.pprev = &hashed_marker;
	// A zeroed link does not read as empty; it has to point at itself for list_empty to work.
	INIT_LIST_HEAD(&inode->wb_list);
	return inode;
}

// Dirties an inode's pages at a tick.
void dirty_pages_at(inode_cache *inode, unsigned long tick, unsigned long pages = 1)
{
	// Sets the clock outright, even backwards from the 100000 of SetUp. It must come before the
	// marking, which stamps the inode with the current tick.
	jiffies = tick;
	inode->data.nrshadows += pages;
	// Writing pages does not lower this counter again; it grows through a test until SetUp clears
	// it.
	vm_stat[NR_FILE_DIRTY] += static_cast<s32>(pages);
	__mark_inode_dirty(inode, ISTATE_DIRTY_PAGES);
}

// Enters the work function directly, with the embedded work item it would get from a queue, so a
// pass has finished when this returns.
void run_worker(bdi *dev) { bdi_writeback_workfn(&dev->wb.dwork.work); }

bool on_list(inode_cache *inode, list_link *list)
{
	for (list_link *p = list->next; p != list; p = p->next)
		if (p == &inode->wb_list)
			return true;
	return false;
}

struct Writeback : ::testing::Test {
	test_fs *fs;
	void SetUp() override
	{
		// Has to precede make_fs: the previous test's device was freed while still linked here,
		// and the new one is added to this list.
		INIT_LIST_HEAD(&bdi_list);
		fs = the_fs = make_fs();
		worker_kicks = delayed_arms = 0;
		pages_written.clear();
		records_written.clear();
		memset(vm_stat, 0, sizeof(vm_stat));
		// Restored for each test because one of them sets it to 0.
		dirty_writeback_interval = 500;
		jiffies = 100000;
	}
	void TearDown() override { delete fs; }
};

}  // namespace

void quarn::wait_for_completion(completion *x)
{
	// Nothing else runs: the worker does the waited-for work now.
	if (!x->done)
		run_worker(&the_fs->dev);
	// Failing here returns before the decrement, so a completion nobody signalled is not counted
	// below zero.
	ASSERT_TRUE(x->done);
	x->done--;
}

namespace {

TEST_F(Writeback, DirtyInodesAreListedNewestFirstAndArmTheWorkerOnce)
{
	inode_cache *a = make_inode(fs, 1), *b = make_inode(fs, 2);
	dirty_pages_at(a, 1000);
	EXPECT_EQ(delayed_arms, 1) << "the first dirty inode of an idle device";
	dirty_pages_at(b, 1100);
	// The device already had a dirty inode, so the second one arms nothing.
	EXPECT_EQ(delayed_arms, 1);
	EXPECT_EQ(fs->dev.wb.b_dirty.next, &b->wb_list);
	EXPECT_EQ(fs->dev.wb.b_dirty.prev, &a->wb_list);
	EXPECT_EQ(a->dirtied_when, 1000u);

	// Dirtied again it keeps its place and its time.
	dirty_pages_at(a, 1200);
	EXPECT_EQ(fs->dev.wb.b_dirty.prev, &a->wb_list);
	EXPECT_EQ(a->dirtied_when, 1000u);

	// An unhashed inode is dirty but not listed.
	inode_cache *c = make_inode(fs, 3);
	// A null pprev is how a hash node says it is on no chain.
	c->hash_link.pprev = nullptr;
	dirty_pages_at(c, 1300);
	EXPECT_TRUE(list_empty(&c->wb_list));
	EXPECT_TRUE(c->state & ISTATE_DIRTY_PAGES);
	delete a;
	delete b;
	delete c;
}

TEST_F(Writeback, TimeStampsAloneGoToTheirOwnList)
{
	inode_cache *a = make_inode(fs, 1);
	jiffies = 5000;
	__mark_inode_dirty(a, ISTATE_DIRTY_TIME);
	EXPECT_TRUE(on_list(a, &fs->dev.wb.b_dirty_time));
	EXPECT_EQ(a->dirtied_when, 5000u);
	EXPECT_EQ(a->dirtied_time_when, 5000u);

	inode_cache *b = make_inode(fs, 2);
	__mark_inode_dirty(b, ISTATE_DIRTY_SYNC);
	// Snapshot of the whole state word, so any added flag would show, not just the time one.
	unsigned long before = b->state;
	__mark_inode_dirty(b, ISTATE_DIRTY_TIME);
	EXPECT_EQ(b->state, before) << "a dirty record takes its times with it";
	EXPECT_TRUE(on_list(b, &fs->dev.wb.b_dirty));
	delete a;
	delete b;
}

TEST_F(Writeback, ThePeriodicPassWritesInodesOlderThanTheExpiry)
{
	inode_cache *old_one = make_inode(fs, 1), *young = make_inode(fs, 2);
	unsigned long now = 200000;
	// The two ages, 31 s and 29 s, lie on either side of the 30 s expiry.
	dirty_pages_at(old_one, now - 31 * HZ);
	dirty_pages_at(young, now - 29 * HZ);
	jiffies = now;
	// Six seconds since the last pass exceeds the 5 s interval, so one is due.
	fs->dev.wb.last_old_flush = now - 6 * HZ;
	run_worker(&fs->dev);
	EXPECT_EQ(pages_written, std::vector<inode_cache *>{old_one});
	EXPECT_TRUE(list_empty(&old_one->wb_list)) << "written clean, off the lists";
	EXPECT_FALSE(old_one->state & ISTATE_DIRTY_ALL);
	EXPECT_TRUE(on_list(young, &fs->dev.wb.b_dirty));
	EXPECT_EQ(fs->dev.wb.last_old_flush, now);
	// One arming came from dirtying old_one, the other from the worker because young is still
	// listed.
	EXPECT_EQ(delayed_arms, 2) << "re-armed while dirty inodes remain";

	// Not due again before the interval.
	jiffies = now + 2 * HZ;
	// By now young is 31 s old and past the expiry; only the interval, 2 s into its 5, holds it
	// back.
	run_worker(&fs->dev);
	EXPECT_EQ(pages_written.size(), 1u);
	delete old_one;
	delete young;
}

TEST_F(Writeback, WithoutAnIntervalNothingIsPeriodicOrRearmed)
{
	dirty_writeback_interval = 0;
	inode_cache *a = make_inode(fs, 1);
	dirty_pages_at(a, 1000);
	// An hour is far beyond the 30 s expiry, so age cannot be why nothing is written.
	jiffies = 1000 + 3600 * HZ;
	// Dirtying may have armed the worker already; only what the run itself adds is compared.
	int arms = delayed_arms;
	run_worker(&fs->dev);
	EXPECT_TRUE(pages_written.empty());
	EXPECT_EQ(delayed_arms, arms);
	delete a;
}

TEST_F(Writeback, SyncWritesEveryInodeAndItsTimeStamps)
{
	inode_cache *pages = make_inode(fs, 1), *times = make_inode(fs, 2);
	dirty_pages_at(pages, 1000);
	jiffies = 1001;
	__mark_inode_dirty(times, ISTATE_DIRTY_TIME);
	jiffies = 1002;
	// The fake wait runs the worker on this thread, so the results can be checked as soon as the
	// call returns.
	sync_inodes_sb(&fs->sb);
	EXPECT_EQ(pages_written, std::vector<inode_cache *>{pages});
	// For sync the time stamps are old enough: their record is written
	// (the times go into it first, which dirties it once more).
	ASSERT_FALSE(records_written.empty());
	// How often the record is written is left open; what matters is that no other inode's record
	// is.
	for (inode_cache *written : records_written)
		EXPECT_EQ(written, times);
	EXPECT_FALSE(times->state & ISTATE_DIRTY_ALL);
	EXPECT_TRUE(list_empty(&pages->wb_list));
	EXPECT_TRUE(list_empty(&times->wb_list));
	delete pages;
	delete times;
}

TEST_F(Writeback, TimeStampsExpireAfterTheirOwnInterval)
{
	inode_cache *times = make_inode(fs, 1);
	jiffies = 1000;
	__mark_inode_dirty(times, ISTATE_DIRTY_TIME);
	// Dirty time stamps add no pages and the inode estimate is faked as 0, so the counter is set
	// by hand to show the pass some dirty data.
	vm_stat[NR_FILE_DIRTY] = 1;
	fs->dev.wb.last_old_flush = 0;
	jiffies = 1000 + 3600 * HZ;
	run_worker(&fs->dev);
	EXPECT_TRUE(records_written.empty()) << "an hour is not twelve";
	// Makes the periodic pass due again, leaving the age of the time stamps as the only thing
	// under test.
	fs->dev.wb.last_old_flush = 0;
	// The stamp was taken at tick 1000, so this is one tick past the expiry.
	jiffies = 1001 + dirtytime_expire_interval * HZ;
	run_worker(&fs->dev);
	EXPECT_EQ(records_written, std::vector<inode_cache *>{times});
	delete times;
}

TEST_F(Writeback, WritingAnInodeNowTakesItOffTheLists)
{
	inode_cache *a = make_inode(fs, 1);
	dirty_pages_at(a, 1000);
	// Pages and record are now both dirty, and one call has to write each exactly once.
	__mark_inode_dirty(a, ISTATE_DIRTY_SYNC);
	EXPECT_EQ(write_inode_now(a, 1), 0);
	EXPECT_EQ(pages_written, std::vector<inode_cache *>{a});
	EXPECT_EQ(records_written, std::vector<inode_cache *>{a});
	EXPECT_TRUE(list_empty(&a->wb_list));
	EXPECT_EQ(write_inode_now(a, 1), 0);
	EXPECT_EQ(records_written.size(), 1u) << "a clean inode is not written again";
	delete a;
}

TEST_F(Writeback, TryingWhileWritebackRunsDoesNothing)
{
	// Set by hand to pose as a pass in progress; no worker is running.
	fs->dev.state |= 1ul << BDI_WRITEBACK_RUNNING;
	inode_cache *a = make_inode(fs, 1);
	dirty_pages_at(a, 1000);
	// The 1 reports that writeback is already under way, not that this call wrote anything.
	EXPECT_EQ(try_to_writeback_inodes_sb(&fs->sb, WBR_FS_FREE_SPACE), 1);
	EXPECT_TRUE(pages_written.empty());
	delete a;
}

}  // namespace
