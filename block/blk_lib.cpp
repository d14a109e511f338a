// The batch helpers of the block-device ioctls: discard, write-same and
// zero-out of a range of sectors, each submitting bios in a loop and
// waiting for all of them.
#include "atomic_rmw.h"
#include "blk_internal.h"

#include "block_dev.h"
#include "completion.h"
#include "errno.h"
#include "genhd.h"
#include "page.h"
#include "pgtable.h"
#include "sched.h"

namespace quarn {

namespace {

// Largest sectors of one discard or write-same bio: its byte size must fit 32 bits.
constexpr sector_t MAX_BIO_SECTORS = 0x7FFFFF;
constexpr unsigned int ISSUE_BATCH_OK = 0x1;

// On the issuer's stack: the bios still to complete (1 for the issuer).
struct issue_batch {
	atomic_t remaining;
	unsigned long flags;
	completion *wait;
};

void issue_batch_done(bio *b, int error)
{
	auto *batch = static_cast<issue_batch *>(b->bio_private);
	// A device that does not support the operation is no failure here.
	if (error && error != -EOPNOTSUPP)
		rmw_fetch_and(&batch->flags, ~ISSUE_BATCH_OK, __ATOMIC_RELAXED);
	if (atomic_dec_and_test(&batch->remaining))
		complete(batch->wait);
	bio_put(b);
}

void issue_batch_init(issue_batch *batch, completion *wait)
{
	init_completion(wait);
	atomic_set(&batch->remaining, 1);
	batch->flags = ISSUE_BATCH_OK;
	batch->wait = wait;
}

// Waits for every bio submitted; whether none failed.
bool issue_batch_wait(issue_batch *batch)
{
	if (!atomic_dec_and_test(&batch->remaining))
		wait_for_completion_io(batch->wait);
	return batch->flags & ISSUE_BATCH_OK;
}

void issue_batch_submit(issue_batch *batch, int rw, bio *b)
{
	b->bio_end_io = issue_batch_done;
	b->bio_private = batch;
	atomic_inc(&batch->remaining);
	submit_bio(rw, b);
}

page *shared_zero_page() { return virt_to_page(reinterpret_cast<void *>(empty_zero_page)); }

}  // namespace

int blkdev_issue_discard(bdev_cache *bdev, sector_t sector, sector_t nr_sects, gfp_t, unsigned long flags)
{
	blkdev_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	if (!queue_flag(q, QUEUE_DISCARD))
		return -EOPNOTSUPP;
	sector_t granularity = q->limits.discard_granularity >> SECTOR_SHIFT;
	if (granularity < 1)
		granularity = 1;
	// A partition's discard alignment is its own; a whole disk's the queue's.
	unsigned int alignment_bytes = bdev->bd_partition && bdev->bd_partition->partno
					       ? bdev->bd_partition->discard_alignment
					       : q->limits.discard_alignment;
	sector_t alignment = (alignment_bytes >> SECTOR_SHIFT) % granularity;
	sector_t max_discard = q->limits.max_discard_sectors < MAX_BIO_SECTORS ? q->limits.max_discard_sectors
									      : MAX_BIO_SECTORS;
	max_discard -= max_discard % granularity;
	if (!max_discard)
		return -EOPNOTSUPP;
	int rw = static_cast<int>(RQ_WRITE | RQ_DISCARD);
	if (flags & BLKDEV_DISCARD_SECURE) {
		if (!queue_flag(q, QUEUE_SECURE_ERASE))
			return -EOPNOTSUPP;
		rw |= static_cast<int>(RQ_SECURE_ERASE);
	}
	completion wait;
	issue_batch batch;
	issue_batch_init(&batch, &wait);
	int ret = 0;
	task_plug plug;
	blk_start_plug(&plug);
	while (nr_sects) {
		bio *b = bio_alloc(GFP_KERNEL, 1);
		if (!b) {
			ret = -ENOMEM;
			break;
		}
		sector_t req_sects = nr_sects < max_discard ? nr_sects : max_discard;
		sector_t end_sect = sector + req_sects;
		// A bio that does not reach the end stops at a granularity boundary.
		if (req_sects < nr_sects && end_sect % granularity != alignment) {
			end_sect = ((end_sect - alignment) / granularity) * granularity + alignment;
			req_sects = end_sect - sector;
		}
		b->bio_sector = sector;
		b->bio_bdev = bdev;
		b->bio_size = req_sects << SECTOR_SHIFT;
		nr_sects -= req_sects;
		sector = end_sect;
		issue_batch_submit(&batch, rw, b);
		cond_resched();
	}
	blk_finish_plug(&plug);
	if (!issue_batch_wait(&batch))
		ret = -EIO;
	return ret;
}

int blkdev_issue_write_same(bdev_cache *bdev, sector_t sector, sector_t nr_sects, gfp_t, page *pg)
{
	blkdev_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	sector_t max_write_same =
		q->limits.max_write_same_sectors < MAX_BIO_SECTORS ? q->limits.max_write_same_sectors : MAX_BIO_SECTORS;
	if (!max_write_same)
		return -EOPNOTSUPP;
	completion wait;
	issue_batch batch;
	issue_batch_init(&batch, &wait);
	int ret = 0;
	while (nr_sects) {
		bio *b = bio_alloc(GFP_KERNEL, 1);
		if (!b) {
			ret = -ENOMEM;
			break;
		}
		b->bio_sector = sector;
		b->bio_bdev = bdev;
		b->bio_vecs[0] = {pg, bdev_logical_block_size(bdev), 0};
		b->bio_vec_count = 1;
		if (nr_sects > max_write_same) {
			b->bio_size = max_write_same << SECTOR_SHIFT;
			nr_sects -= max_write_same;
			sector += max_write_same;
		} else {
			b->bio_size = nr_sects << SECTOR_SHIFT;
			nr_sects = 0;
		}
		issue_batch_submit(&batch, static_cast<int>(RQ_WRITE | RQ_WRITE_SAME), b);
	}
	// The kernel's own "not supported", so that a zero-out falls back to
	// writing zeros.
	if (!issue_batch_wait(&batch))
		ret = -ENOTSUPP;
	return ret;
}

int blkdev_issue_zeroout(bdev_cache *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, bool discard)
{
	blkdev_queue *q = bdev_get_queue(bdev);
	if (discard && q && queue_flag(q, QUEUE_DISCARD) && q->limits.discard_zeroes_data &&
	    !blkdev_issue_discard(bdev, sector, nr_sects, gfp, 0))
		return 0;
	if (q && q->limits.max_write_same_sectors &&
	    !blkdev_issue_write_same(bdev, sector, nr_sects, gfp, shared_zero_page()))
		return 0;
	completion wait;
	issue_batch batch;
	issue_batch_init(&batch, &wait);
	int ret = 0;
	while (nr_sects) {
		bio *b = bio_alloc(GFP_KERNEL, nr_sects < BIO_MAX_PAGES ? nr_sects : BIO_MAX_PAGES);
		if (!b) {
			ret = -ENOMEM;
			break;
		}
		b->bio_sector = sector;
		b->bio_bdev = bdev;
		while (nr_sects) {
			unsigned int sz = (nr_sects < 8 ? nr_sects : 8) << SECTOR_SHIFT;
			unsigned int added = static_cast<unsigned int>(bio_add_page(b, shared_zero_page(), sz, 0));
			nr_sects -= added >> SECTOR_SHIFT;
			sector += added >> SECTOR_SHIFT;
			if (added < sz)
				break;
		}
		issue_batch_submit(&batch, static_cast<int>(RQ_WRITE), b);
	}
	if (!issue_batch_wait(&batch))
		ret = -EIO;
	return ret;
}

}  // namespace quarn
