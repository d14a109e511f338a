// Queue limits and tags on the host: congestion thresholds, the clamping
// setters, stacking, and the tag map with its asynchronous reserve, its
// policies, its resizes and the tags that must never index it.
#include "../fs/host_first.h"

#include <string>

#include "fake_block_env.h"
#include "fakes.h"

using namespace quarn;

namespace {

// Every test gets a fresh disk and queue. q is only a shortcut into the disk and ends with it.
class QueueTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_block::reset();
		fakes::clear_kernel_log();
		d = fake_block::make_disk(2048);
		q = d->q;
	}
	void TearDown() override { fake_block::destroy_disk(d); }
	bool logged(const char *text) { return fakes::kernel_log().find(text) != std::string::npos; }
	fake_block::fake_disk *d = nullptr;
	blkdev_queue *q = nullptr;
};

TEST_F(QueueTest, CongestionThresholds)
{
	struct {
		// On is nr - nr/8 + 1, at most nr; off is nr - nr/8 - nr/16 - 1. For 128 that is 128 - 16
		// + 1 = 113 and 128 - 16 - 8 - 1 = 103. The gap keeps the state from flipping with each
		// request.
		unsigned int nr, on, off;
	} cases[] = {{4, 4, 3}, {8, 8, 6}, {16, 15, 12}, {128, 113, 103}};
	for (auto &c : cases) {
		queue_update_request_limit(q, c.nr);
		EXPECT_EQ(q->nr_congestion_on, c.on) << c.nr;
		EXPECT_EQ(q->nr_congestion_off, c.off) << c.nr;
	}
}

TEST_F(QueueTest, SettersClampWithAMessage)
{
	// Four sectors are 2048 bytes, less than a page; the limit is raised to the 8 sectors that
	// hold one.
	blk_queue_max_hw_sectors(q, 4);
	EXPECT_EQ(q->limits.max_hw_sectors, 8u);
	EXPECT_EQ(q->limits.max_sectors, 8u);
	EXPECT_TRUE(logged("\0016blk_limits_max_hw_sectors: set to minimum 8\n"));
	// A large limit is no small one: 2^23 sectors are 2^32 bytes.
	fakes::clear_kernel_log();
	// Converted to bytes in 32 bits, this value would wrap to 0 and be taken for too small.
	blk_queue_max_hw_sectors(q, 1u << 23);
	EXPECT_EQ(q->limits.max_hw_sectors, 1u << 23);
	EXPECT_FALSE(logged("set to minimum"));
	blk_queue_max_segments(q, 0);
	EXPECT_EQ(q->limits.max_segments, 1u);
	EXPECT_TRUE(logged("blk_queue_max_segments: set to minimum 1\n"));
	blk_queue_max_segment_size(q, 1024);
	EXPECT_EQ(q->limits.max_segment_size, 4096u);
	// The mask is a size minus one, so the smallest one accepted, fff, stands for a 4096-byte
	// page.
	blk_queue_segment_boundary(q, 0x7F);
	EXPECT_EQ(q->limits.seg_boundary_mask, 0xFFFu);
	EXPECT_TRUE(logged("blk_queue_segment_boundary: set to minimum fff\n"));

	// Forced unit access without a cache flush is dropped. In the next call RQ_SYNC is filtered
	// out, as it is no flush capability.
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FUA));
	EXPECT_EQ(q->flush_flags, 0u);
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FLUSH | RQ_FUA | RQ_SYNC));
	EXPECT_EQ(q->flush_flags, static_cast<unsigned int>(RQ_FLUSH | RQ_FUA));

	blk_queue_max_segments(q, 1);
	// The drain buffer needs a segment of its own, and a limit of 1 leaves none for data. The
	// refusal must change neither the drain size nor the limit.
	EXPECT_EQ(blk_queue_dma_drain(q, nullptr, nullptr, 64), -EINVAL);
	EXPECT_EQ(q->dma_drain_size, 0u);
	EXPECT_EQ(q->limits.max_segments, 1u);
}

TEST_F(QueueTest, StackingAlignment)
{
	struct {
		// An offset of 512 falls on a sector boundary and is passed up. 256 does not, so the stack
		// is marked misaligned and its offset is not checked.
		unsigned int bottom_offset;
		unsigned int expected_offset;
		int result;
		int misaligned;
	} cases[] = {{512, 512, 0, 0}, {256, 0, -1, 1}};
	for (auto &c : cases) {
		queue_limit_set top, bottom;
		blk_set_stacking_limits(&top);
		blk_set_default_limits(&bottom);
		bottom.physical_block_size = 4096;
		bottom.io_min = 4096;
		bottom.alignment_offset = c.bottom_offset;
		EXPECT_EQ(blk_stack_limits(&top, &bottom, 0), c.result) << c.bottom_offset;
		EXPECT_EQ(top.physical_block_size, 4096u);
		EXPECT_EQ(top.misaligned, c.misaligned);
		if (!c.result)
			EXPECT_EQ(top.alignment_offset, c.expected_offset);
	}
}

// A started, tagless request of the given direction.
blkdev_requests *tag_request(blkdev_queue *q, u64 flags)
{
	// On the heap, because a tagged request stays linked in the queue's busy list until its tag is
	// ended. The caller deletes it after that.
	auto *rq = new blkdev_requests;
	blk_rq_init(q, rq);
	rq->cmd_flags = flags;
	return rq;
}

TEST_F(QueueTest, TagsKeepTheTopForSynchronousRequests)
{
	// depth -> the most tags an asynchronous request may find below
	struct {
		int depth;
		// A depth of 1 is left alone, 2 and 3 lose one tag, and larger depths lose two: 8 leaves
		// 6.
		int async_limit;
	} cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {8, 6}};
	for (auto &c : cases) {
		queue_tag_map *map = blk_init_tags(c.depth, BLK_TAG_ALLOC_FIFO);
		ASSERT_EQ(blk_queue_init_tags(q, c.depth, map, BLK_TAG_ALLOC_FIFO), 0);
		int got = 0;
		for (int i = 0; i < c.depth; i++) {
			blkdev_requests *rq = tag_request(q, RQ_WRITE);
			// Zero means tagged. A refused request is on no list and is deleted here; the others
			// are found again through the busy list below.
			if (blk_queue_start_tag(q, rq) == 0)
				got++;
			else
				delete rq;
		}
		EXPECT_EQ(got, c.async_limit) << c.depth;
		blkdev_requests *rq, *n;
		// The safe form is needed because the body unlinks and deletes the current entry.
		list_for_each_entry_safe(rq, n, &q->tag_busy_list, queuelist) {
			blk_queue_end_tag(q, rq);
			delete rq;
		}
		// The map was made outside the queue, so there are two references to drop, the queue's and
		// then the test's own.
		queue_free_tag_map(q);
		blk_free_tags(map);
	}
}

TEST_F(QueueTest, TagPolicies)
{
	ASSERT_EQ(blk_queue_init_tags(q, 4, nullptr, BLK_TAG_ALLOC_FIFO), 0);
	queue_tag_map *map = q->queue_tags;
	// Setting bits by hand makes tags look busy without any request behind them.
	set_bit(0, map->tag_map);
	set_bit(1, map->tag_map);
	blkdev_requests *w = tag_request(q, RQ_WRITE);
	EXPECT_EQ(blk_queue_start_tag(q, w), 1) << "asynchronous: only tags 0 and 1";
	blkdev_requests *r = tag_request(q, 0);
	EXPECT_EQ(blk_queue_start_tag(q, r), 0);
	EXPECT_EQ(r->tag, 2);
	EXPECT_EQ(blk_queue_find_tag(q, 2), r);
	blk_queue_end_tag(q, r);
	EXPECT_EQ(r->tag, -1);
	EXPECT_FALSE(test_bit(2, map->tag_map));
	queue_free_tag_map(q);

	// Round robin: [6, 8) is full, then [0, 6) gives 1.
	ASSERT_EQ(blk_queue_init_tags(q, 8, nullptr, BLK_TAG_ALLOC_RR), 0);
	map = q->queue_tags;
	map->next_tag = 6;
	for (unsigned int t : {0u, 6u, 7u})
		set_bit(t, map->tag_map);
	EXPECT_EQ(blk_queue_start_tag(q, r), 0);
	EXPECT_EQ(r->tag, 1);
	// The search resumes behind the tag just given, 1 + 1.
	EXPECT_EQ(map->next_tag, 2);
	blk_queue_end_tag(q, r);
	queue_free_tag_map(q);
	delete r;
	delete w;
}

TEST_F(QueueTest, TagMapDepthsAndResizes)
{
	ASSERT_EQ(blk_queue_init_tags(q, 300, nullptr, BLK_TAG_ALLOC_FIFO), 0);
	// The depth is capped at twice the queue's request limit, here 2 * 128.
	EXPECT_TRUE(logged("\0013init_tag_map: adjusted depth to 256\n"));
	EXPECT_EQ(q->queue_tags->real_max_depth, 256);
	queue_free_tag_map(q);

	ASSERT_EQ(blk_queue_init_tags(q, 16, nullptr, BLK_TAG_ALLOC_FIFO), 0);
	queue_tag_map *map = q->queue_tags;
	blkdev_requests **index = map->tag_index;
	EXPECT_EQ(blk_queue_resize_tags(q, 8), 0);
	EXPECT_EQ(map->max_depth, 8);
	EXPECT_EQ(map->real_max_depth, 16) << "the arrays never shrink";
	EXPECT_EQ(map->tag_index, index);

	// Growing keeps the busy tags.
	set_bit(15, map->tag_map);
	EXPECT_EQ(blk_queue_resize_tags(q, 64), 0);
	EXPECT_EQ(map->real_max_depth, 64);
	EXPECT_TRUE(test_bit(15, map->tag_map));

	// A shared map cannot grow.
	atomic_inc(&map->refcnt);
	EXPECT_EQ(blk_queue_resize_tags(q, 128), -EBUSY);
	atomic_dec(&map->refcnt);
	queue_free_tag_map(q);
	EXPECT_EQ(blk_queue_resize_tags(q, 8), -ENXIO);
}

// A resize that the request limit clamps below the arrays' capacity leaves
// them as they are: nothing is copied past the end of a smaller array.
TEST_F(QueueTest, ClampedResizeNeverShrinksTheArrays)
{
	ASSERT_EQ(blk_queue_init_tags(q, 200, nullptr, BLK_TAG_ALLOC_FIFO), 0);
	queue_tag_map *map = q->queue_tags;
	set_bit(199, map->tag_map);
	queue_update_request_limit(q, 4);
	fakes::clear_kernel_log();
	// The request limit of 4 caps 300 at 8. That is below the capacity of 200, so only max_depth
	// changes and busy tag 199 survives.
	EXPECT_EQ(blk_queue_resize_tags(q, 300), 0);
	EXPECT_TRUE(logged("init_tag_map: adjusted depth to 8\n"));
	EXPECT_EQ(map->real_max_depth, 200);
	EXPECT_EQ(map->max_depth, 8);
	EXPECT_TRUE(test_bit(199, map->tag_map));
	queue_free_tag_map(q);
	queue_update_request_limit(q, 128);
}

// A tag at or above the capacity (or negative) never indexes the arrays.
TEST_F(QueueTest, OutOfRangeTagsIndexNothing)
{
	ASSERT_EQ(blk_queue_init_tags(q, 4, nullptr, BLK_TAG_ALLOC_FIFO), 0);
	queue_tag_map *map = q->queue_tags;
	// 4 is the first index past the end. The negative case is -2 because -1 already means
	// untagged.
	for (int tag : {4, 1000, -2}) {
		blkdev_requests *rq = tag_request(q, 0);
		rq->cmd_flags |= RQ_TAGGED;
		rq->tag = tag;
		fakes::clear_kernel_log();
		blk_queue_end_tag(q, rq);
		EXPECT_TRUE(logged("blk_queue_end_tag: tag")) << tag;
		EXPECT_EQ(rq->tag, -1);
		EXPECT_FALSE(rq->cmd_flags & RQ_TAGGED);
		EXPECT_EQ(blk_queue_find_tag(q, tag), nullptr);
		delete rq;
	}
	EXPECT_EQ(map->tag_map[0], 0ul);
	// Clearing a tag that is not busy changes nothing further.
	blkdev_requests *rq = tag_request(q, 0);
	rq->cmd_flags |= RQ_TAGGED;
	// Tag 3 is in range, but neither its index entry nor its bit is set, so both messages appear.
	rq->tag = 3;
	blk_queue_end_tag(q, rq);
	EXPECT_TRUE(logged("blk_queue_end_tag: tag 3 is missing\n"));
	EXPECT_TRUE(logged("blk_queue_end_tag: attempt to clear non-busy tag (3)\n"));
	delete rq;
	queue_free_tag_map(q);
}

TEST_F(QueueTest, IoPriorityOfMerges)
{
	struct {
		// The lower value wins, and the class in the high bits outweighs the level: 0x2007 beats
		// 0x4000. Zero means unset and counts as 0x4004.
		u16 a, b, best;
	} cases[] = {{0x4002, 0x6000, 0x4002}, {0x2007, 0x4000, 0x2007}, {0, 0, 0x4004}, {0x4005, 0x4001, 0x4001}};
	for (auto &c : cases)
		EXPECT_EQ(ioprio_pick_best(c.a, c.b), c.best);
}

}  // namespace
