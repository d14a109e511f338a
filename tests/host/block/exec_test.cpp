// Requests that their callers build, on the host's fake driver: user and
// kernel buffers mapped directly or copied, synchronous execution and its
// sense buffer, and the discard and zero-out batches with their split of
// a range into bios.
#include "../fs/host_first.h"

#include "block_dev.h"
#include "fakes.h"
#include "err.h"
#include "fake_block_env.h"
#include "fake_iov.h"
#include "jiffies.h"
#include "ratelimit.h"
#include "thread_info.h"

using namespace quarn;

namespace {

// The kernel stack of the tests' task: a buffer inside it is "on the stack".
alignas(THREAD_STACK_SIZE) thread_stack_block test_stack;

}  // namespace

namespace quarn {
unsigned long empty_zero_page = reinterpret_cast<unsigned long>(aligned_alloc(PAGE_SIZE, PAGE_SIZE));
thread_stack_info *current_thread_info() { return &test_stack.info; }
}  // namespace quarn

namespace {

class ExecTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_block::reset();
		fake_iov::reset();
		fakes::clear_kernel_log();
		d = fake_block::make_disk(4096);
		q = d->q;
	}
	void TearDown() override
	{
		fake_iov::reset();
		fake_block::destroy_disk(d);
		// The failures reported here leave the next tests a fresh allowance of error lines.
		jiffies = jiffies + DEFAULT_RATELIMIT_INTERVAL + 1;
	}
	// A queue that discards in units of `granularity` sectors, at most `max` at once.
	void discards(unsigned int granularity, unsigned int max)
	{
		queue_flag_set(q, QUEUE_DISCARD);
		q->limits.discard_granularity = granularity << SECTOR_SHIFT;
		q->limits.max_discard_sectors = max;
	}
	// Each request the driver served, as (sector, sectors).
	std::vector<std::pair<sector_t, unsigned int>> served()
	{
		std::vector<std::pair<sector_t, unsigned int>> out;
		for (auto &s : d->trace)
			out.emplace_back(s.sector, s.sectors);
		return out;
	}
	blkdev_requests *pc_request(int rw)
	{
		blkdev_requests *rq = blk_get_request(q, rw, GFP_KERNEL);
		EXPECT_FALSE(IS_ERR_OR_NULL(rq));
		blk_rq_set_block_pc(rq);
		return rq;
	}
	fake_block::fake_disk *d = nullptr;
	blkdev_queue *q = nullptr;
};

using runs = std::vector<std::pair<sector_t, unsigned int>>;

TEST_F(ExecTest, DiscardBiosEndOnGranularityBoundaries)
{
	// Granularity 8, alignment 0, a maximum of 20 used as 16: the first
	// bio's end is pulled back to sector 16.
	discards(8, 20);
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 5, 40, GFP_KERNEL, 0), 0);
	EXPECT_EQ(served(), (runs{{5, 11}, {16, 16}, {32, 13}}));
	for (auto &s : d->trace)
		EXPECT_EQ(s.flags & (RQ_WRITE | RQ_DISCARD | RQ_SECURE_ERASE), RQ_WRITE | RQ_DISCARD);

	// An alignment of 2 sectors moves the boundaries with it.
	d->trace.clear();
	q->limits.discard_alignment = 2 * SECTOR_SIZE;
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 5, 40, GFP_KERNEL, 0), 0);
	EXPECT_EQ(served(), (runs{{5, 13}, {18, 16}, {34, 11}}));

	// A failed bio fails the batch; the rest are still sent.
	d->trace.clear();
	d->data_error = -EIO;
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 5, 40, GFP_KERNEL, 0), -EIO);
	EXPECT_EQ(d->trace.size(), 3u);
}

TEST_F(ExecTest, DiscardsTheQueueCannotDoSendNothing)
{
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 0, 8, GFP_KERNEL, 0), -EOPNOTSUPP) << "no discard at all";
	discards(8, 4);
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 0, 8, GFP_KERNEL, 0), -EOPNOTSUPP)
		<< "a maximum below the granularity rounds to none";
	discards(8, 64);
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE), -EOPNOTSUPP)
		<< "no secure erase";
	EXPECT_TRUE(d->trace.empty());

	// A device that answers "not supported" does not fail the batch.
	d->data_error = -EOPNOTSUPP;
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 0, 8, GFP_KERNEL, 0), 0);
	queue_flag_set(q, QUEUE_SECURE_ERASE);
	d->data_error = 0;
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE), 0);
	EXPECT_TRUE(d->trace.back().flags & RQ_SECURE_ERASE);
}

TEST_F(ExecTest, ZeroOutWritesZeroPagesAsLongAsTheQueueAllows)
{
	// No discard, no write-same: plain writes of the zero page, 31 vectors
	// of 4096 bytes under the default 255 sectors per request.
	EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 100, 600, GFP_KERNEL, true), 0);
	EXPECT_EQ(served(), (runs{{100, 248}, {348, 248}, {596, 104}}));
	for (auto &s : d->trace)
		EXPECT_EQ(s.flags & (RQ_WRITE | RQ_DISCARD | RQ_WRITE_SAME), RQ_WRITE);

	// A discard that zeroes serves it when discards are allowed.
	d->trace.clear();
	discards(1, 1024);
	q->limits.discard_zeroes_data = 1;
	EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 0, 600, GFP_KERNEL, true), 0);
	ASSERT_EQ(d->trace.size(), 1u);
	EXPECT_TRUE(d->trace[0].flags & RQ_DISCARD);
	d->trace.clear();
	EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 0, 8, GFP_KERNEL, false), 0);
	ASSERT_EQ(d->trace.size(), 1u);
	EXPECT_FALSE(d->trace[0].flags & RQ_DISCARD) << "not allowed to discard";

	// A failing write-same falls back to writing zeros.
	d->trace.clear();
	blk_queue_max_write_same_sectors(q, 16);
	d->data_error = -EIO;
	EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 0, 8, GFP_KERNEL, false), -EIO);
	ASSERT_EQ(d->trace.size(), 2u);
	EXPECT_TRUE(d->trace[0].flags & RQ_WRITE_SAME);
	EXPECT_FALSE(d->trace[1].flags & RQ_WRITE_SAME);
	// The failed write-same itself reports the kernel's own "not supported".
	EXPECT_EQ(blkdev_issue_write_same(&d->bdev, 0, 8, GFP_KERNEL, virt_to_page(reinterpret_cast<void *>(empty_zero_page))),
		  -ENOTSUPP);
}

TEST_F(ExecTest, UserBuffersAreMappedUnlessAVectorIsUnaligned)
{
	// Aligned vectors: the user's pages themselves.
	iovec aligned[2] = {{user_ptr<void>(0x20000), 4096}, {user_ptr<void>(0x30000), 512}};
	io_vector_iterator it;
	iov_iter_init(&it, WRITE, aligned, 2, 4096 + 512);
	blkdev_requests *rq = pc_request(WRITE);
	ASSERT_EQ(blk_rq_map_user_iov(q, rq, nullptr, &it, GFP_KERNEL), 0);
	EXPECT_TRUE(bio_flagged(rq->first_bio, BIO_USER_PAGES));
	EXPECT_FALSE(rq->cmd_flags & RQ_COPIED_DATA);
	EXPECT_EQ(blk_rq_bytes(rq), 4096u + 512u);
	bio *mapped = rq->first_bio;
	EXPECT_EQ(blk_execute_rq(q, &d->disk, rq, false), 0);
	EXPECT_EQ(blk_rq_unmap_user(mapped), 0);
	blk_put_request(rq);

	// The first vector at an address ending in 0x1FF: copied through bounce pages.
	alignas(4096) static char data[8192];
	memset(data, 'u', sizeof(data));
	iovec odd[2] = {{user_ptr<void>(reinterpret_cast<uintptr_t>(data) + 0x1FF), 512},
			{user_ptr<void>(reinterpret_cast<uintptr_t>(data) + 4096), 512}};
	iov_iter_init(&it, WRITE, odd, 2, 1024);
	rq = pc_request(WRITE);
	ASSERT_EQ(blk_rq_map_user_iov(q, rq, nullptr, &it, GFP_KERNEL), 0);
	EXPECT_FALSE(bio_flagged(rq->first_bio, BIO_USER_PAGES));
	EXPECT_TRUE(rq->cmd_flags & RQ_COPIED_DATA);
	EXPECT_EQ(static_cast<char *>(page_address(rq->first_bio->bio_vecs[0].vec_page))[1023], 'u');
	mapped = rq->first_bio;
	EXPECT_EQ(blk_execute_rq(q, &d->disk, rq, false), 0);
	EXPECT_EQ(blk_rq_unmap_user(mapped), 0);
	blk_put_request(rq);

	// An empty vector anywhere, or nothing at all, is refused.
	iovec empty[2] = {{user_ptr<void>(0x20000), 512}, {user_ptr<void>(0x30000), 0}};
	iov_iter_init(&it, WRITE, empty, 2, 512);
	rq = pc_request(WRITE);
	EXPECT_EQ(blk_rq_map_user_iov(q, rq, nullptr, &it, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(blk_rq_map_user_iov(q, rq, nullptr, nullptr, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(rq->first_bio, nullptr);
	blk_put_request(rq);
}

TEST_F(ExecTest, KernelBuffersOnTheStackAreCopied)
{
	alignas(4096) static char heap[4096];
	blkdev_requests *rq = pc_request(READ);
	ASSERT_EQ(blk_rq_map_kern(q, rq, heap, sizeof(heap), GFP_KERNEL), 0);
	EXPECT_FALSE(rq->cmd_flags & RQ_COPIED_DATA) << "mapped in place";
	EXPECT_EQ(blk_rq_map_kern(q, rq, heap, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(blk_rq_map_kern(q, rq, heap, (queue_max_hw_sectors(q) << SECTOR_SHIFT) + 512, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(blk_execute_rq(q, &d->disk, rq, false), 0);
	blk_put_request(rq);

	// On the stack, even aligned: copied, and the read lands in the buffer.
	char *on_stack = reinterpret_cast<char *>(&test_stack) + 4096;
	rq = pc_request(READ);
	ASSERT_EQ(blk_rq_map_kern(q, rq, on_stack, 512, GFP_KERNEL), 0);
	EXPECT_TRUE(rq->cmd_flags & RQ_COPIED_DATA);
	memset(page_address(rq->first_bio->bio_vecs[0].vec_page), 'k', 512);
	EXPECT_EQ(blk_execute_rq(q, &d->disk, rq, false), 0);
	EXPECT_EQ(on_stack[0], 'k');
	EXPECT_EQ(on_stack[511], 'k');
	blk_put_request(rq);
}

TEST_F(ExecTest, ExecutionLendsASenseBufferAndFailsOnADyingQueue)
{
	blkdev_requests *rq = pc_request(READ);
	EXPECT_EQ(blk_execute_rq(q, &d->disk, rq, true), 0);
	EXPECT_EQ(rq->sense, nullptr) << "the stack's buffer is taken back";
	EXPECT_EQ(rq->rq_disk, &d->disk);
	ASSERT_EQ(d->trace.size(), 1u);
	blk_put_request(rq);

	// A request the driver fails with an error count.
	char own[96];
	rq = pc_request(READ);
	rq->sense = own;
	rq->errors = 1;
	EXPECT_EQ(blk_execute_rq(q, &d->disk, rq, false), -EIO);
	EXPECT_EQ(rq->sense, own) << "a request's own buffer stays";
	blk_put_request(rq);

	rq = pc_request(READ);
	queue_flag_set(q, QUEUE_DYING);
	EXPECT_EQ(blk_execute_rq(q, &d->disk, rq, false), -EIO);
	EXPECT_EQ(rq->errors, -ENXIO);
	EXPECT_TRUE(rq->cmd_flags & RQ_QUIET);
	EXPECT_EQ(d->trace.size(), 2u) << "never reached the driver";
	queue_flag_clear(q, QUEUE_DYING);
	blk_put_request(rq);
}

TEST_F(ExecTest, ClonesAreCheckedAgainstTheirNewQueue)
{
	// A file-system request made elsewhere, against a queue of smaller limits.
	blkdev_requests *src = blk_get_request(q, READ, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR_OR_NULL(src));
	src->cmd_type = RQ_TYPE_FS;
	bio *b = fake_block::make_bio(d, 64, 4096, 0);
	ASSERT_EQ(rq_append_mapped_bio(q, src, b), 0);
	src->sector = 64;
	EXPECT_EQ(blk_rq_check_limits(q, src), 0);
	q->limits.max_sectors = 4;
	EXPECT_EQ(blk_rq_check_limits(q, src), -EIO);
	EXPECT_NE(fakes::kernel_log().find("\0013blk_rq_check_limits: over max size limit.\n"), std::string::npos);
	q->limits.max_sectors = 255;

	// A clone shares the data, never merges, and is not put on a dying queue.
	blkdev_requests *clone = blk_get_request(q, READ, GFP_KERNEL);
	ASSERT_EQ(blk_rq_prep_clone(clone, src, nullptr, GFP_KERNEL, nullptr, nullptr), 0);
	ASSERT_NE(clone->first_bio, nullptr);
	EXPECT_NE(clone->first_bio, src->first_bio);
	EXPECT_EQ(clone->first_bio->bio_vecs, src->first_bio->bio_vecs);
	EXPECT_EQ(blk_rq_pos(clone), 64u);
	EXPECT_EQ(blk_rq_bytes(clone), 4096u);
	EXPECT_TRUE(clone->cmd_flags & RQ_NOMERGE);
	queue_flag_set(q, QUEUE_DYING);
	EXPECT_EQ(blk_insert_cloned_request(q, clone), -ENODEV);
	queue_flag_clear(q, QUEUE_DYING);
	blk_rq_unprep_clone(clone);
	EXPECT_EQ(clone->first_bio, nullptr);
	blk_put_request(clone);

	src->cmd_type = RQ_TYPE_PASSTHROUGH;  // never started: nothing to account
	blk_end_request_all(src, 0);
	EXPECT_EQ(fake_block::done_of(b)->calls, 1);
}

}  // namespace
