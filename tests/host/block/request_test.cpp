// Requests on the host's fake driver: the submission checks, plugging,
// the request pool's limits, partial completion and error reports, bio
// merging and segments, and flush sequences.
#include "../fs/host_first.h"

#include <string>

#include "fake_block_env.h"
#include "fakes.h"
#include "scatterlist.h"

using namespace quarn;
using fake_block::done_of;
using fake_block::make_bio;

namespace {

class RequestTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_block::reset();
		fakes::clear_kernel_log();
		d = fake_block::make_disk(1024);
		q = d->q;
	}
	void TearDown() override
	{
		fake_block::run_queue(d);
		fake_block::destroy_disk(d);
	}
	bool logged(const char *text) { return fakes::kernel_log().find(text) != std::string::npos; }
	// Queued requests: on the dispatch list and in the scheduler.
	unsigned int queued()
	{
		unsigned int n = q->nr_sorted;
		list_link *pos;
		list_for_each(pos, &q->dispatch_list)
			n++;
		return n;
	}
	blkdev_requests *fetch()
	{
		spin_lock_irq(q->queue_lock);
		blkdev_requests *rq = blk_fetch_request(q);
		spin_unlock_irq(q->queue_lock);
		return rq;
	}
	// Two 1024-byte writes at sectors 200 and 202, merged into one request
	// that the driver holds.
	blkdev_requests *two_bio_write(bio **a, bio **b)
	{
		d->hold = true;
		*a = make_bio(d, 200, 1024, 0);
		*b = make_bio(d, 202, 1024, 0);
		submit_bio(WRITE, *a);
		submit_bio(WRITE, *b);
		return fetch();
	}
	fake_block::fake_disk *d = nullptr;
	blkdev_queue *q = nullptr;
};

TEST_F(RequestTest, EndOfDevice)
{
	bio *ok = make_bio(d, 1016, 4096, 0);
	submit_bio(READ, ok);
	EXPECT_EQ(done_of(ok)->calls, 1);
	EXPECT_EQ(done_of(ok)->error, 0);

	bio *past = make_bio(d, 1017, 4096, 0);
	submit_bio(READ, past);
	EXPECT_EQ(done_of(past)->error, -EIO);
	EXPECT_TRUE(bio_flagged(past, BIO_PAST_END));
	EXPECT_TRUE(logged("\0016attempt to access beyond end of device\n"));
	EXPECT_TRUE(logged("\0016fake: rw=0, want=1025, limit=1024\n"));
	EXPECT_EQ(d->trace.size(), 1u);
}

TEST_F(RequestTest, RefusedOperations)
{
	// A zero-length flush on a queue without a cache completes at once.
	bio *flush = make_bio(d, 0, 0, 0);
	submit_bio(static_cast<int>(RQ_WRITE | RQ_FLUSH), flush);
	EXPECT_EQ(done_of(flush)->calls, 1);
	EXPECT_EQ(done_of(flush)->error, 0);
	EXPECT_TRUE(d->trace.empty());

	bio *discard = make_bio(d, 0, 0, 0);
	discard->bio_size = 4096;
	submit_bio(static_cast<int>(RQ_WRITE | RQ_DISCARD), discard);
	EXPECT_EQ(done_of(discard)->error, -EOPNOTSUPP);

	// A queue that discards but cannot erase securely refuses a secure
	// erase with or without the discard bit.
	queue_flag_set(q, QUEUE_DISCARD);
	for (u64 op : {RQ_SECURE_ERASE, RQ_DISCARD | RQ_SECURE_ERASE}) {
		SCOPED_TRACE(op);
		bio *erase = make_bio(d, 0, 0, 0);
		erase->bio_size = 4096;
		submit_bio(static_cast<int>(RQ_WRITE | op), erase);
		EXPECT_EQ(done_of(erase)->error, -EOPNOTSUPP);
	}
	EXPECT_TRUE(d->trace.empty());

	blk_queue_max_hw_sectors(q, 8);
	bio *big = make_bio(d, 0, 0, 0);
	bio_add_page(big, fake_block::alloc_test_pages(1), 8192, 0);
	submit_bio(READ, big);
	EXPECT_EQ(done_of(big)->error, -EIO);
	EXPECT_TRUE(logged("bio too big device fake (16 > 8)\n"));
}

TEST_F(RequestTest, PlugHoldsSixteenRequests)
{
	task_plug plug;
	blk_start_plug(&plug);
	for (int i = 0; i < 17; i++) {
		EXPECT_EQ(d->trace.size(), 0u) << i;
		submit_bio(READ, make_bio(d, static_cast<sector_t>(i) * 32, 4096, 0));
	}
	EXPECT_EQ(d->trace.size(), 16u) << "flushed before the 17th";
	// A nested plug is not the task's; its finish flushes only itself.
	task_plug inner;
	blk_start_plug(&inner);
	EXPECT_EQ(fake_block::task()->plug, &plug);
	blk_finish_plug(&inner);
	EXPECT_EQ(d->trace.size(), 16u);
	blk_finish_plug(&plug);
	EXPECT_EQ(d->trace.size(), 17u);
	EXPECT_EQ(fake_block::task()->plug, nullptr);
	// Sorted by sector at the flush.
	EXPECT_EQ(d->trace[0].sector, 0u);
	EXPECT_EQ(d->trace[15].sector, 480u);
}

TEST_F(RequestTest, PluggedRequestOfADyingQueue)
{
	task_plug plug;
	blk_start_plug(&plug);
	bio *b = make_bio(d, 64, 4096, 0);
	submit_bio(READ, b);
	queue_flag_set(q, QUEUE_DYING);
	blk_finish_plug(&plug);
	queue_flag_clear(q, QUEUE_DYING);
	EXPECT_EQ(done_of(b)->error, -ENODEV);
	EXPECT_TRUE(d->trace.empty());
}

TEST_F(RequestTest, PoolLimitsCongestionAndBatching)
{
	// Requests taken without sleeping, as a non-batching task.
	blkdev_ioc *ioc = get_task_io_context(fake_block::task(), GFP_KERNEL, -1);
	put_io_context(ioc);
	std::vector<blkdev_requests *> taken;
	auto take = [&]() -> bool {
		blkdev_requests *rq = blk_get_request(q, WRITE, GFP_ATOMIC);
		if (IS_ERR(rq))
			return false;
		taken.push_back(rq);
		return true;
	};
	for (int i = 0; i < 112; i++)
		ASSERT_TRUE(take());
	EXPECT_FALSE(bdi_write_congested(&q->backing_dev_info));
	ASSERT_TRUE(take());
	EXPECT_TRUE(bdi_write_congested(&q->backing_dev_info)) << "the 113th marks the device congested";
	while (taken.size() < 127)
		ASSERT_TRUE(take());
	EXPECT_FALSE(q->root_rl.full & RL_ASYNC_FULL);
	ASSERT_TRUE(take());
	EXPECT_TRUE(q->root_rl.full & RL_ASYNC_FULL) << "the 128th fills the list";
	EXPECT_EQ(fake_block::task()->io_context->nr_batch_requests, 31) << "and makes its task a batcher";
	// The batcher may go on to half as many again, no more.
	while (take())
		;
	EXPECT_EQ(taken.size(), 159u) << "a batch of 32 from the 128th on";
	fake_block::task()->io_context->nr_batch_requests = 0;
	EXPECT_FALSE(take()) << "a non-batching task fails";
	fake_block::task()->io_context->nr_batch_requests = 100;
	fake_block::task()->io_context->last_waited = jiffies;
	while (take())
		;
	EXPECT_EQ(taken.size(), 192u) << "never more than 192";
	for (blkdev_requests *rq : taken)
		blk_put_request(rq);
	EXPECT_FALSE(bdi_write_congested(&q->backing_dev_info));
	EXPECT_EQ(q->root_rl.count[BLK_RW_ASYNC], 0);
	EXPECT_FALSE(q->root_rl.full & RL_ASYNC_FULL);
}

TEST_F(RequestTest, PartialCompletion)
{
	bio *a, *b;
	blkdev_requests *rq = two_bio_write(&a, &b);
	ASSERT_NE(rq, nullptr);
	EXPECT_EQ(blk_rq_bytes(rq), 2048u);
	EXPECT_TRUE(blk_end_request(rq, 0, 512));
	EXPECT_EQ(blk_rq_bytes(rq), 1536u);
	EXPECT_EQ(a->bio_size, 512u);
	EXPECT_EQ(blk_rq_pos(rq), 201u);
	EXPECT_EQ(done_of(a)->calls, 0);
	EXPECT_TRUE(blk_end_request(rq, 0, 512));
	EXPECT_EQ(done_of(a)->calls, 1);
	EXPECT_FALSE(blk_end_request(rq, 0, 1024));
	EXPECT_EQ(done_of(b)->calls, 1);
}

TEST_F(RequestTest, AFailedPartOfOneBioFailsThatBioAlone)
{
	// The first 512 bytes of a fail; the rest of the request completes:
	// a ends with -EIO, b with its own success.
	bio *a, *b;
	blkdev_requests *rq = two_bio_write(&a, &b);
	ASSERT_NE(rq, nullptr);
	ASSERT_EQ(rq->last_bio, b);
	EXPECT_TRUE(blk_end_request(rq, -EIO, 512));
	EXPECT_FALSE(blk_end_request(rq, 0, 1536));
	EXPECT_EQ(done_of(a)->calls, 1);
	EXPECT_EQ(done_of(a)->error, -EIO);
	EXPECT_EQ(done_of(b)->calls, 1);
	EXPECT_EQ(done_of(b)->error, 0);
	EXPECT_TRUE(bio_flagged(b, BIO_OK));
}

TEST_F(RequestTest, ErrorReports)
{
	struct {
		int error;
		const char *text;
	} cases[] = {
		{-ENOLINK, "recoverable transport"}, {-EREMOTEIO, "critical target"}, {-EBADE, "critical nexus"},
		{-ETIMEDOUT, "timeout"}, {-ENOSPC, "critical space allocation"}, {-ENODATA, "critical medium"},
		{-EIO, "I/O"},
	};
	for (auto &c : cases) {
		fakes::clear_kernel_log();
		d->data_error = c.error;
		bio *b = make_bio(d, 300, 4096, 0);
		submit_bio(READ, b);
		EXPECT_EQ(done_of(b)->error, c.error);
		std::string line = std::string("\0013blk_update_request: ") + c.text + " error, dev fake, sector 300\n";
		EXPECT_TRUE(logged(line.c_str())) << c.text;
	}
	d->data_error = 0;

	// A quiet request reports nothing and marks its bios silent.
	d->hold = true;
	bio *b = make_bio(d, 400, 4096, 0);
	submit_bio(READ, b);
	blkdev_requests *rq = fetch();
	ASSERT_NE(rq, nullptr);
	rq->cmd_flags |= RQ_QUIET;
	fakes::clear_kernel_log();
	blk_end_request_all(rq, -ENODATA);
	EXPECT_FALSE(logged("blk_update_request"));
	EXPECT_TRUE(bio_flagged(b, BIO_SILENT));
}

TEST_F(RequestTest, MergePositions)
{
	struct {
		sector_t start;
		unsigned int bytes;
		int position;
		unsigned int requests;
	} cases[] = {{92, 4096, MERGE_BACK, 1}, {108, 4096, MERGE_FRONT, 1}, {92, 3584, MERGE_NONE, 2}};
	for (auto &c : cases) {
		d->hold = true;
		d->trace.clear();
		bio *first = make_bio(d, c.start, c.bytes, 0);
		submit_bio(READ, first);
		blkdev_requests *rq = list_first_entry_or_null(&q->dispatch_list, blkdev_requests, queuelist);
		bio probe = {};
		probe.bio_sector = 100;
		probe.bio_size = 4096;
		if (!rq) {
			// Still in the scheduler: the hint is the request.
			rq = q->last_merge;
		}
		ASSERT_NE(rq, nullptr);
		EXPECT_EQ(rq_bio_merge_position(rq, &probe), c.position) << c.start;
		submit_bio(READ, make_bio(d, 100, 4096, 0));
		EXPECT_EQ(queued(), c.requests) << c.start;
		fake_block::run_queue(d);
	}

	// Reads and writes never merge; a request that outgrows the limit
	// is closed to merges and leaves the hint.
	d->hold = true;
	submit_bio(READ, make_bio(d, 500, 4096, 0));
	submit_bio(WRITE, make_bio(d, 508, 4096, 0));
	EXPECT_EQ(queued(), 2u);
	fake_block::run_queue(d);
	blk_queue_max_hw_sectors(q, 8);
	d->hold = true;
	submit_bio(READ, make_bio(d, 600, 4096, 0));
	blkdev_requests *full = q->last_merge;
	ASSERT_NE(full, nullptr);
	submit_bio(READ, make_bio(d, 608, 4096, 0));
	EXPECT_EQ(queued(), 2u);
	EXPECT_TRUE(full->cmd_flags & RQ_NOMERGE);
	EXPECT_NE(q->last_merge, full);
}

TEST_F(RequestTest, PhysicalSegments)
{
	page *two = fake_block::alloc_test_pages(1);
	page *second = virt_to_page(static_cast<char *>(page_address(two)) + 4096);
	struct {
		unsigned int max_segment_size;
		unsigned long bounce_pfn;
		unsigned int segments;
	} cases[] = {{65536, 0xFFFFFFFF, 1}, {4096, 0xFFFFFFFF, 2}, {65536, page_to_pfn(two), 2}};
	for (auto &c : cases) {
		q->limits.max_segment_size = c.max_segment_size;
		q->limits.bounce_pfn = c.bounce_pfn;
		bio *b = bio_kmalloc(GFP_KERNEL, 2);
		b->bio_bdev = &d->bdev;
		b->bio_vecs[0] = {two, 4096, 0};
		b->bio_vecs[1] = {second, 4096, 0};
		b->bio_vec_count = 2;
		b->bio_size = 8192;
		blk_recount_segments(q, b);
		EXPECT_EQ(b->bio_phys_segs, c.segments) << c.max_segment_size << " " << c.bounce_pfn;
		bio_put(b);
	}
	__free_pages(two, 1);
}

TEST_F(RequestTest, ScatterListPadding)
{
	page *pg = fake_block::alloc_test_pages(0);
	blk_queue_dma_pad(q, 3);
	struct {
		unsigned int len;
		unsigned int pad;
	} cases[] = {{1000, 0}, {1001, 3}};
	for (auto &c : cases) {
		bio *b = bio_kmalloc(GFP_KERNEL, 1);
		b->bio_bdev = &d->bdev;
		b->bio_vecs[0] = {pg, c.len, 0};
		b->bio_vec_count = 1;
		b->bio_size = c.len;
		blkdev_requests rq;
		blk_rq_init(q, &rq);
		rq.cmd_type = RQ_TYPE_PASSTHROUGH;
		rq.cmd_flags = RQ_COPIED_DATA;
		request_attach_bio(q, &rq, b);
		scatterlist_entry sg[2];
		sg_init_table(sg, 2);
		EXPECT_EQ(blk_rq_map_sg(q, &rq, sg), 1);
		EXPECT_EQ(sg[0].length, c.len + c.pad);
		EXPECT_EQ(rq.extra_len, c.pad);
		EXPECT_TRUE(sg_is_last(&sg[0]));
		bio_put(b);
	}
	// A discard without vectors maps to nothing.
	bio *discard = bio_kmalloc(GFP_KERNEL, 0);
	discard->bio_op = static_cast<u32>(RQ_DISCARD | RQ_WRITE);
	discard->bio_size = 4096;
	blkdev_requests rq;
	blk_rq_init(q, &rq);
	rq.first_bio = rq.last_bio = discard;
	scatterlist_entry sg[1];
	sg_init_table(sg, 1);
	EXPECT_EQ(blk_rq_map_sg(q, &rq, sg), 0);
	bio_put(discard);
	__free_page(pg);
}

TEST_F(RequestTest, FlushSequences)
{
	// No cache: a pre-flush of no data completes at once.
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FLUSH));
	blk_queue_flush(q, 0);
	bio *empty = make_bio(d, 0, 0, 0);
	submit_bio(static_cast<int>(RQ_WRITE | RQ_FLUSH), empty);
	EXPECT_EQ(done_of(empty)->calls, 1);
	EXPECT_TRUE(d->trace.empty());

	// A cache without forced unit access: plain write, then a flush.
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FLUSH));
	bio *fua = make_bio(d, 16, 4096, 0);
	submit_bio(static_cast<int>(RQ_WRITE | RQ_FUA), fua);
	ASSERT_EQ(d->trace.size(), 2u);
	EXPECT_EQ(d->trace[0].sector, 16u);
	EXPECT_FALSE(d->trace[0].flags & (RQ_FUA | RQ_FLUSH));
	EXPECT_TRUE(d->trace[1].flags & RQ_FLUSH);
	EXPECT_EQ(d->trace[1].flags, RQ_WRITE | RQ_SYNC | RQ_NOIDLE | RQ_FLUSH | RQ_FLUSH_SEQ | RQ_STARTED);
	EXPECT_EQ(done_of(fua)->error, 0);

	// A device that does forced unit access gets one request.
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FLUSH | RQ_FUA));
	d->trace.clear();
	submit_bio(static_cast<int>(RQ_WRITE | RQ_FUA), make_bio(d, 16, 4096, 0));
	ASSERT_EQ(d->trace.size(), 1u);
	EXPECT_TRUE(d->trace[0].flags & RQ_FUA);

	// Two pre-flushes: the first flush goes at once, the second waits for
	// the first's data, then flushes.
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FLUSH));
	d->trace.clear();
	d->hold = true;
	bio *p1 = make_bio(d, 32, 4096, 0), *p2 = make_bio(d, 48, 4096, 0);
	submit_bio(static_cast<int>(RQ_WRITE | RQ_FLUSH), p1);
	submit_bio(static_cast<int>(RQ_WRITE | RQ_FLUSH), p2);
	EXPECT_EQ(queued(), 1u) << "one flush on the dispatch list";
	EXPECT_NE(q->fq->pending_idx, q->fq->running_idx);
	fake_block::run_queue(d);
	ASSERT_EQ(d->trace.size(), 4u);
	EXPECT_TRUE(d->trace[0].flags & RQ_FLUSH);
	EXPECT_EQ(d->trace[1].sector, 32u);
	EXPECT_TRUE(d->trace[2].flags & RQ_FLUSH);
	EXPECT_EQ(d->trace[3].sector, 48u);
	EXPECT_EQ(done_of(p1)->calls + done_of(p2)->calls, 2);

	// A flush that fails fails every request on it; their data stays.
	d->trace.clear();
	d->flush_error = -EIO;
	d->hold = true;
	bio *f[3];
	for (int i = 0; i < 3; i++) {
		f[i] = make_bio(d, 64 + static_cast<sector_t>(i) * 16, 4096, 0);
		submit_bio(static_cast<int>(RQ_WRITE | RQ_FLUSH), f[i]);
	}
	fake_block::run_queue(d);
	for (bio *b : f)
		EXPECT_EQ(done_of(b)->error, -EIO);
	ASSERT_EQ(d->trace.size(), 2u) << "two flushes, no data";
	EXPECT_TRUE(d->trace[0].flags & d->trace[1].flags & RQ_FLUSH);
	d->flush_error = 0;
}

TEST_F(RequestTest, PendingFlushWaitsForDataInFlight)
{
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FLUSH));
	d->hold = true;
	submit_bio(static_cast<int>(RQ_WRITE | RQ_FLUSH), make_bio(d, 32, 4096, 0));
	blkdev_requests *flush1 = fetch();
	ASSERT_TRUE(flush1 && (flush1->cmd_flags & RQ_FLUSH));
	blk_end_request_all(flush1, 0);
	blkdev_requests *data1 = fetch();
	ASSERT_TRUE(data1 && blk_rq_pos(data1) == 32);
	// A second pre-flush while the first's data is in flight waits.
	submit_bio(static_cast<int>(RQ_WRITE | RQ_FLUSH), make_bio(d, 48, 4096, 0));
	EXPECT_EQ(fetch(), nullptr);
	// Past the time-out, the next step that advances lets it go.
	jiffies = jiffies + FLUSH_PENDING_TIMEOUT;
	submit_bio(static_cast<int>(RQ_WRITE | RQ_FLUSH), make_bio(d, 64, 4096, 0));
	blkdev_requests *flush2 = fetch();
	EXPECT_TRUE(flush2 && (flush2->cmd_flags & RQ_FLUSH));
	if (flush2)
		blk_end_request_all(flush2, 0);
	blk_end_request_all(data1, 0);
}

}  // namespace
