// The multi-queue engine on the host: tag sets and their checks, the tag
// bitmaps with their hints, wake batches and fair shares, and a queue on
// a fake driver: submission through the software queue, dispatch with a
// busy driver, the plug, the flush machine, requeueing, freezing and
// time-outs.
#include "../fs/host_first.h"

#include <string>
#include <vector>

#include "blk_mq.h"
#include "fake_block_env.h"
#include "fakes.h"
#include "slab.h"

using namespace quarn;

namespace {

// Searches everything logged since the last clear, so a test clears the log first; otherwise an
// older message could satisfy the check.
bool logged(const char *text) { return fakes::kernel_log().find(text) != std::string::npos; }

// ---- Tag sets and bitmaps ----

int queue_ok(mq_hw_queue *, const mq_queue_data *) { return MQ_RQ_OK; }
// Sets built on these operations never get a queue here, so queue_ok is never handed a request
// that it would have to complete.
const mq_driver_ops plain_ops = {queue_ok, blk_mq_map_queue, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(MqTagSet, DepthsAndQueuesAreChecked)
{
	fake_block::reset();
	fakes::clear_kernel_log();
	mq_tag_set big = {};
	big.ops = &plain_ops;
	big.nr_hw_queues = 1;
	// A depth above the limit is lowered, not refused. The new value is written back into the set,
	// so a caller has to read queue_depth again after the allocation.
	big.queue_depth = 20000;
	ASSERT_EQ(blk_mq_alloc_tag_set(&big), 0);
	EXPECT_EQ(big.queue_depth, 10240u);
	EXPECT_EQ(big.tags[0]->nr_tags, 10240u);
	EXPECT_TRUE(logged("\0016blk-mq: reduced tag depth to 10240\n"));
	blk_mq_free_tag_set(&big);

	struct {
		// In turn: no tags, no hardware queue, and all four tags reserved, which would leave none
		// for normal requests.
		unsigned int hw_queues, depth, reserved;
	} refused[] = {{1, 0, 0}, {0, 64, 0}, {1, 4, 4}};
	for (auto &c : refused) {
		mq_tag_set set = {};
		set.ops = &plain_ops;
		set.nr_hw_queues = c.hw_queues;
		set.queue_depth = c.depth;
		set.reserved_tags = c.reserved;
		EXPECT_EQ(blk_mq_alloc_tag_set(&set), -EINVAL) << c.hw_queues << " " << c.depth;
	}
	mq_tag_set no_map = {};
	// Only the map function is missing. Queue count and depth are valid, so the refusal can come
	// from nothing else.
	const mq_driver_ops half = {queue_ok, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	no_map.ops = &half;
	no_map.nr_hw_queues = 1;
	no_map.queue_depth = 4;
	EXPECT_EQ(blk_mq_alloc_tag_set(&no_map), -EINVAL);
}

TEST(MqTagSet, MapsThatCannotBeMadeHalveTheDepth)
{
	fake_block::reset();
	fakes::clear_kernel_log();
	// One page and no larger block: 64 requests do not fit, 32 neither,
	// 16 do.
	fake_block::limit_pages(0, 1);
	mq_tag_set set = {};
	set.ops = &plain_ops;
	set.nr_hw_queues = 1;
	set.queue_depth = 64;
	// The depth is halved until the map fits: shared among 16 requests, the one 4096-byte page
	// gives 256 bytes each, among 32 only 128.
	set.cmd_size = 32;
	ASSERT_EQ(blk_mq_alloc_tag_set(&set), 0);
	EXPECT_EQ(set.queue_depth, 16u);
	EXPECT_TRUE(logged("\0016blk-mq: reduced tag depth (64 -> 16)\n"));
	fake_block::limit_pages(~0u, -1);
	blk_mq_free_tag_set(&set);

	fake_block::limit_pages(0, 0);
	// The copy brings the operations, queue count and command size along. The depth must be set
	// again because the first allocation left 16 in it. With no block to be had, halving cannot
	// help and the result is -ENOMEM.
	mq_tag_set none = set;
	none.queue_depth = 64;
	EXPECT_EQ(blk_mq_alloc_tag_set(&none), -ENOMEM);
	EXPECT_TRUE(logged("\0013blk-mq: failed to allocate request map\n"));
	fake_block::limit_pages(~0u, -1);
}

TEST(MqTags, BitmapShapesAndWakeBatches)
{
	struct {
		// Bits per word is the largest power of two, at most 32, that lets four words fit in the
		// depth: 20 gives 4, as 4 * 8 would exceed it. Depth 3 is too small for that and keeps one
		// word of 32. Words are rounded up, so 100 tags at 16 a word take 7. The batch is depth /
		// 8 held between 1 and 8: 20 gives 2, 100 gives 8.
		unsigned int depth, words, per_word, batch;
	} cases[] = {{3, 1, 32, 1}, {16, 4, 4, 2}, {64, 4, 16, 8}, {128, 4, 32, 8}, {100, 7, 16, 8}, {20, 5, 4, 2},
		     {5, 5, 1, 1}};
	for (auto &c : cases) {
		mq_tag_bitmap bt = {};
		ASSERT_EQ(mq_bitmap_init(&bt, c.depth, -1, false), 0);
		EXPECT_EQ(bt.map_nr, c.words) << c.depth;
		EXPECT_EQ(1u << bt.bits_per_word, c.per_word) << c.depth;
		EXPECT_EQ(bt.wake_cnt, c.batch) << c.depth;
		// A word can be wider than the whole map: with 3 tags in a word of 32, only the first 3
		// bits may be given out.
		EXPECT_EQ(bt.map[0].depth, c.depth < c.per_word ? c.depth : c.per_word) << c.depth;
		// The bitmap was set up without a tag set, so its two arrays are released by hand.
		kfree(bt.map);
		kfree(bt.bs);
	}
}

// A hardware queue of its own over a map, for the allocator alone.
struct lone_hctx {
	mq_hw_queue hctx = {};
	mq_sw_queue ctx = {};
	mq_tags *tags;
	lone_hctx(unsigned int total, unsigned int reserved, int policy = BLK_TAG_ALLOC_FIFO)
	{
		tags = mq_tags_create(total, reserved, -1, policy);
		hctx.tags = tags;
	}
	~lone_hctx() { mq_tags_free(tags); }
	unsigned int get(bool reserved = false)
	{
		// An atomic allocation returns MQ_NO_TAG from a full map; one allowed to sleep would wait
		// for a release that a single-threaded test never makes.
		mq_alloc_data data = {nullptr, GFP_ATOMIC, reserved, &ctx, &hctx};
		return mq_get_tag(&data);
	}
};

TEST(MqTags, SharedMapsGiveEachQueueAFairShare)
{
	struct {
		int active_queues;
		// The share is 32 tags divided by the active queues, rounded up and at least 4: three
		// queues get 11 each, sixteen would get 2 and are raised to 4.
		unsigned int share;
	} cases[] = {{3, 11}, {16, 4}, {1, 32}};
	for (auto &c : cases) {
		lone_hctx h(32, 0);
		h.hctx.flags = MQ_TAG_SHARED;
		h.hctx.state = 1ul << MQ_HW_TAG_ACTIVE;
		atomic_set(&h.tags->active_queues, c.active_queues);
		unsigned int got = 0;
		while (h.get() != MQ_NO_TAG) {
			// No request is built around the tag, so the test counts it as active itself. The
			// share is measured against nr_active; left at zero, it would let the loop run on to
			// all 32 tags.
			atomic_inc(&h.hctx.nr_active);
			got++;
		}
		EXPECT_EQ(got, c.share) << c.active_queues;
	}
}

TEST(MqTags, HintsReservedTagsAndTheText)
{
	// Tags 0 and 1 are reserved, so normal allocations start at 2 and end at 7. The two ranges are
	// separate: with the normal one used up, a reserved request still gets 0.
	lone_hctx h(8, 2);
	for (unsigned int want = 2; want < 8; want++)
		EXPECT_EQ(h.get(), want);
	EXPECT_EQ(h.get(), MQ_NO_TAG);
	EXPECT_EQ(h.get(true), 0u);
	// A released normal tag becomes the releasing queue's hint.
	mq_put_tag(&h.hctx, 7, &h.ctx.last_tag);
	// The hint counts within the normal bitmap, without the reserved tags: 7 - 2 = 5. The next
	// allocation adds the 2 again and returns 7.
	EXPECT_EQ(h.ctx.last_tag, 5u);
	EXPECT_EQ(h.get(), 7u);

	char page[4096];
	// All six normal tags are taken again by now, and one of the two reserved ones is left. Six
	// tags allow only one bit per word, which is a shift of 0.
	long len = mq_tags_text(h.tags, page);
	EXPECT_EQ(std::string(page, static_cast<size_t>(len)),
		  "nr_tags=8, reserved_tags=2, bits_per_word=0\nnr_free=0, nr_reserved=1\nactive_queues=0\n");
	EXPECT_EQ(mq_tags_text(nullptr, page), 0);

	// No reserved tags: a reserved allocation fails at once.
	lone_hctx none(8, 0);
	// This allocation may sleep, yet it must not: no release could ever supply a reserved tag.
	mq_alloc_data data = {nullptr, GFP_KERNEL, true, &none.ctx, &none.hctx};
	EXPECT_EQ(mq_get_tag(&data), MQ_NO_TAG);
	// The depth can be lowered within what the map was created with, but not raised above it.
	EXPECT_EQ(mq_tag_update_depth(none.tags, 9), -EINVAL);
	EXPECT_EQ(mq_tag_update_depth(none.tags, 4), 0);
	EXPECT_EQ(none.tags->bitmap_tags.depth, 4u);
}

TEST(MqTags, RoundRobinMovesOn)
{
	lone_hctx h(16, 0, BLK_TAG_ALLOC_RR);
	EXPECT_EQ(h.get(), 0u);
	mq_put_tag(&h.hctx, 0, &h.ctx.last_tag);
	// Tag 0 is free again, but round robin goes on behind the tag last given. With the FIFO policy
	// the hint would have brought 0 back.
	EXPECT_EQ(h.get(), 1u);
}

TEST(MqRequestList, ThousandRequestsStayWithinAPage)
{
	// The list links point into the elements, so the vector gets its full size at once and must
	// not grow afterwards.
	std::vector<blkdev_requests> rqs(1000);
	LIST_HEAD(list);
	for (auto &rq : rqs)
		list_add_tail(&rq.queuelist, &list);
	char page[4096];
	long len = mq_request_list_text("HCTX pending", &list, page);
	EXPECT_LE(len, 4095);
	std::string text(page, static_cast<size_t>(len));
	EXPECT_EQ(text.rfind("HCTX pending:\n", 0), 0u);
	// The closing dots show that the list was cut short to fit the page.
	EXPECT_EQ(text.substr(text.size() - 5), "\t...\n");
}

// ---- A queue on a fake driver ----

struct mq_fixture;
// The driver's handler is a static function without a test pointer, so it finds the running test
// here. SetUp stores it before a queue can exist.
mq_fixture *the_fixture;

struct mq_fixture : ::testing::Test {
	mq_tag_set set = {};
	blkdev_queue *q = nullptr;
	gendisk disk = {};
	bdev_cache bdev = {};
	std::vector<fake_block::served> trace;
	std::vector<blkdev_requests *> held;
	// Counted from zero, so 2 refuses the third request; -1 matches none.
	int busy_at = -1;	// answer busy for the Nth request handed over
	// Refused requests count too. One that comes back therefore has a higher number and is
	// accepted the second time.
	int handed = 0;
	bool hold = false;	// keep requests started, uncompleted
	bool requeue_once = false;

	static int queue_rq(mq_hw_queue *, const mq_queue_data *bd)
	{
		mq_fixture *f = the_fixture;
		blkdev_requests *rq = bd->rq;
		blk_mq_start_request(rq);
		if (f->handed++ == f->busy_at)
			return MQ_RQ_BUSY;
		// The flag is cleared first so that the second visit is served normally. The answer is OK
		// although nothing was done, because the driver has taken the request and returned it
		// through the requeue list; the kick gets that list worked off.
		if (f->requeue_once) {
			f->requeue_once = false;
			blk_mq_requeue_request(rq);
			blk_mq_kick_requeue_list(rq->q);
			return MQ_RQ_OK;
		}
		// The fields are copied before completion, which gives the request and its tag back.
		f->trace.push_back({blk_rq_pos(rq), blk_rq_sectors(rq), rq->cmd_flags, 0});
		if (f->hold) {
			f->held.push_back(rq);
			return MQ_RQ_OK;
		}
		blk_mq_end_request(rq, 0);
		return MQ_RQ_OK;
	}

	void make_queue(unsigned int depth, unsigned int flags = MQ_SHOULD_MERGE, unsigned int timeout = 0)
	{
		// Static, because the set and its queue use the table long after this function has
		// returned.
		static const mq_driver_ops ops = {queue_rq, blk_mq_map_queue, nullptr, nullptr,
						  nullptr,  nullptr,	      nullptr, nullptr};
		set.ops = &ops;
		set.nr_hw_queues = 1;
		set.queue_depth = depth;
		set.numa_node = -1;
		set.flags = flags;
		set.timeout = timeout;
		ASSERT_EQ(blk_mq_alloc_tag_set(&set), 0);
		q = blk_mq_init_queue(&set);
		ASSERT_FALSE(IS_ERR(q));
		// The disk is filled in by hand and never registered, so the queue is marked as set up and
		// taken out of bypass here.
		queue_flag_set(q, QUEUE_INIT_DONE);
		blk_queue_bypass_end(q);
		strcpy(disk.disk_name, "mq");
		disk.queue = q;
		disk.minors = 16;
		disk.part0.nr_sects = 2048;
		atomic_set(&disk.part0.ref, 1);
		bdev.bd_device_inode = &bdev.bd_inode;
		// The size is kept twice, in sectors for the partition and in bytes for the inode; both
		// must describe the same 2048 sectors.
		bdev.bd_inode.size = 2048 * SECTOR_SIZE;
		bdev.bd_whole = &bdev;
		bdev.bd_partition = &disk.part0;
		bdev.bd_gendisk = &disk;
		bdev.bd_request_queue = q;
	}
	void SetUp() override
	{
		fake_block::reset();
		fakes::clear_kernel_log();
		the_fixture = this;
	}
	void TearDown() override
	{
		if (q) {
			// The order matters: the queue goes first, then work it has left behind, and last the
			// tags that both may use.
			blk_cleanup_queue(q);
			fake_block::run_work();
			blk_mq_free_tag_set(&set);
		}
	}
	mq_hw_queue *hctx() { return mq_hctx(q, 0); }
	mq_sw_queue *ctx() { return mq_ctx(q, 0); }
	bio *make_bio(sector_t sector, unsigned int bytes, u32 op)
	{
		bio *b = bio_alloc(GFP_KERNEL, 1);
		b->bio_bdev = &bdev;
		b->bio_sector = sector;
		b->bio_op = op;
		if (bytes)
			bio_add_page(b, fake_block::alloc_test_pages(0), bytes, 0);
		return b;
	}
	void submit(sector_t sector, unsigned int bytes, u32 op) { generic_make_request(make_bio(sector, bytes, op)); }
};

TEST_F(mq_fixture, ReadsAndWritesPassTheQueues)
{
	make_queue(64);
	submit(8, 4096, 0);
	ASSERT_EQ(trace.size(), 1u);
	EXPECT_EQ(trace[0].sector, 8u);
	EXPECT_EQ(trace[0].sectors, 8u);
	// An asynchronous write waits for the queue's run on the block work queue.
	submit(16, 4096, static_cast<u32>(RQ_WRITE));
	EXPECT_EQ(trace.size(), 1u);
	fake_block::run_work();
	ASSERT_EQ(trace.size(), 2u);
	EXPECT_TRUE(trace[1].flags & RQ_WRITE);
	EXPECT_EQ(ctx()->rq_dispatched[BLK_RW_SYNC], 1u);
	EXPECT_EQ(ctx()->rq_dispatched[BLK_RW_ASYNC], 1u);
	EXPECT_EQ(ctx()->rq_completed[BLK_RW_SYNC], 1u);
	EXPECT_EQ(ctx()->rq_completed[BLK_RW_ASYNC], 1u);
	EXPECT_EQ(hctx()->queued, 2u);
	EXPECT_EQ(mq_bitmap_free(&hctx()->tags->bitmap_tags), 64u);
	EXPECT_EQ(q->nr_requests, 64u);
	// The set asked for a time-out of 0, which selects this default.
	EXPECT_EQ(q->rq_timeout, 7500u);
	EXPECT_EQ(q->sg_reserved_size, 2147483647u);
	EXPECT_TRUE(queue_flag(q, QUEUE_NO_SG_MERGE));
	EXPECT_EQ(q->queue_flag_word & 0x2A00u, 0x2A00u);
}

TEST_F(mq_fixture, AdjacentWritesMergeInTheSoftwareQueue)
{
	make_queue(64);
	submit(0, 4096, static_cast<u32>(RQ_WRITE));
	// The first write ends where this one starts. Being asynchronous, it still waits in the
	// software queue; a read would already have been dispatched.
	submit(8, 4096, static_cast<u32>(RQ_WRITE));
	EXPECT_EQ(ctx()->rq_merged, 1u);
	fake_block::run_work();
	ASSERT_EQ(trace.size(), 1u);
	EXPECT_EQ(trace[0].sectors, 16u);
}

TEST_F(mq_fixture, ABusyDriverKeepsTheRestInOrder)
{
	make_queue(64, 0);
	blk_mq_stop_hw_queues(q);
	for (sector_t s = 0; s < 5; s++)
		submit(s * 16, 4096, static_cast<u32>(RQ_WRITE));
	busy_at = 2;
	// Clearing the bit directly starts nothing, so the run below is the first one.
	__atomic_fetch_and(&hctx()->state, ~(1ul << MQ_HW_STOPPED), __ATOMIC_ACQ_REL);
	// Stop again once the run has handed over what it could.
	mq_run_hw_queue(hctx(), false);
	EXPECT_EQ(trace.size(), 2u);
	std::vector<sector_t> left;
	blkdev_requests *rq;
	list_for_each_entry(rq, &hctx()->dispatch, queuelist) {
		left.push_back(blk_rq_pos(rq));
		EXPECT_FALSE(blk_mq_request_started(rq));
	}
	EXPECT_EQ(left, (std::vector<sector_t>{32, 48, 64}));
	EXPECT_EQ(hctx()->dispatched[2], 1u);	// two accepted
	// The queue was run again asynchronously: the rest goes out.
	fake_block::run_work();
	EXPECT_EQ(trace.size(), 5u);
	// Runs are grouped by powers of two: handing over two or three requests counts in the same
	// slot.
	EXPECT_EQ(hctx()->dispatched[2], 2u);	// three accepted
	EXPECT_TRUE(list_empty(&hctx()->dispatch));
}

TEST_F(mq_fixture, TheSeventeenthPluggedBioFlushesThePlug)
{
	make_queue(64, 0);
	task_plug plug;
	blk_start_plug(&plug);
	for (sector_t s = 0; s < 16; s++)
		submit(s * 16, 4096, static_cast<u32>(RQ_WRITE));
	// Plugged requests wait on the plug's own list and have not reached the software queue.
	EXPECT_TRUE(list_empty(&ctx()->rq_list));
	submit(16 * 16, 4096, static_cast<u32>(RQ_WRITE));
	// The sixteen went out (the flush runs the queue at once), the new
	// one into the plug.
	EXPECT_EQ(trace.size(), 16u);
	unsigned int in_plug = 0;
	list_link *pos;
	list_for_each(pos, &plug.mq_list) in_plug++;
	EXPECT_EQ(in_plug, 1u);
	blk_finish_plug(&plug);
	fake_block::run_work();
	EXPECT_EQ(trace.size(), 17u);
	for (size_t i = 1; i < trace.size(); i++)
		EXPECT_LT(trace[i - 1].sector, trace[i].sector);
}

TEST_F(mq_fixture, FlushesPassTheFlushMachine)
{
	make_queue(64);
	// The device has a cache but no forced unit access, so the RQ_FUA below is replaced by a
	// second flush after the data.
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FLUSH));
	submit(0, 4096, static_cast<u32>(RQ_WRITE | RQ_SYNC | RQ_FLUSH | RQ_FUA));
	fake_block::run_work();
	fake_block::run_work();
	ASSERT_EQ(trace.size(), 3u);
	EXPECT_TRUE(trace[0].flags & RQ_FLUSH);
	EXPECT_EQ(trace[0].sectors, 0u);
	EXPECT_EQ(trace[1].sectors, 8u);
	EXPECT_TRUE(trace[2].flags & RQ_FLUSH);
	EXPECT_EQ(hctx()->fq->flush_rq->tag, -1);
	EXPECT_EQ(mq_bitmap_free(&hctx()->tags->bitmap_tags), 64u);
}

TEST_F(mq_fixture, ARequeuedRequestIsServedAgain)
{
	make_queue(64);
	requeue_once = true;
	submit(24, 4096, 0);
	EXPECT_TRUE(trace.empty());
	fake_block::run_work();
	ASSERT_EQ(trace.size(), 1u);
	EXPECT_EQ(trace[0].sector, 24u);
	EXPECT_EQ(mq_bitmap_free(&hctx()->tags->bitmap_tags), 64u);
}

TEST_F(mq_fixture, FrozenAndDyingQueues)
{
	make_queue(4);
	blk_mq_freeze_queue(q);
	blkdev_requests *rq = blk_mq_alloc_request(q, 0, GFP_ATOMIC, false);
	EXPECT_EQ(PTR_ERR(rq), -EBUSY);
	blk_set_queue_dying(q);
	// A sleeping caller must get an error from a dying queue instead of waiting for the thaw.
	// Without the dying mark this call would block.
	rq = blk_mq_alloc_request(q, 0, GFP_KERNEL, false);
	EXPECT_EQ(PTR_ERR(rq), -ENODEV);
	blk_mq_unfreeze_queue(q);
	queue_flag_clear(q, QUEUE_DYING);

	// Reserved requests without reserved tags fail at once.
	rq = blk_mq_alloc_request(q, 0, GFP_KERNEL, true);
	EXPECT_EQ(PTR_ERR(rq), -EWOULDBLOCK);
	// All four tags taken: no more without sleeping.
	blkdev_requests *rqs[4];
	for (auto &r : rqs) {
		r = blk_mq_alloc_request(q, 0, GFP_ATOMIC, false);
		ASSERT_FALSE(IS_ERR(r));
	}
	EXPECT_EQ(PTR_ERR(blk_mq_alloc_request(q, 0, GFP_ATOMIC, false)), -EWOULDBLOCK);
	EXPECT_FALSE(blk_mq_can_queue(hctx()));
	for (auto &r : rqs)
		blk_mq_free_request(r);
	EXPECT_TRUE(blk_mq_can_queue(hctx()));
}

TEST_F(mq_fixture, UniqueTagsAndTimeouts)
{
	make_queue(8, 0, 40);
	blkdev_requests fake;
	fake.q = q;
	fake.mq_ctx = ctx();
	fake.tag = 5;
	hctx()->queue_num = 2;
	// The hardware queue number sits above the low 16 bits, which hold the tag: 2 << 16 | 5.
	EXPECT_EQ(blk_mq_unique_tag(&fake), 0x20005u);
	hctx()->queue_num = 0;

	hold = true;
	submit(0, 4096, 0);
	ASSERT_EQ(held.size(), 1u);
	EXPECT_EQ(held[0]->deadline, jiffies + 40);
	// Not due yet: the timer is re-armed for the deadline.
	mq_rq_timer(reinterpret_cast<unsigned long>(q));
	EXPECT_TRUE(timer_pending(&q->timeout));
	// Due: without a timed-out operation the timer restarts.
	jiffies = jiffies + 41;
	mq_rq_timer(reinterpret_cast<unsigned long>(q));
	EXPECT_EQ(held[0]->deadline, jiffies + 40);
	// A set bit would make the completion below count as a duplicate, and the tag would stay
	// taken.
	EXPECT_FALSE((held[0]->atomic_flags >> RQ_ATOM_COMPLETE) & 1);
	blk_mq_complete_request(held[0]);
	EXPECT_EQ(mq_bitmap_free(&hctx()->tags->bitmap_tags), 8u);
}

}  // namespace
