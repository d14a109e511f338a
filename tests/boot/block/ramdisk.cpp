// The test RAM disk (see ramdisk.h): a request-function driver that copies
// between the requests' pages and a buffer, completing each request in
// its request function. Test kernels link it (with ramdisk_boot.cpp) with
// the tests that use it; benchmark modules link it alone.
#include "ramdisk.h"

#include "block_dev.h"
#include "err.h"
#include "errno.h"
#include "page.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vmalloc.h"

namespace ramtest {

namespace {

constexpr int MINORS = 16;

void record(ramtest_disk *rd, blkdev_requests *rq, int error)
{
	rd->nr_served++;
	if (rd->trace_len < sizeof(rd->trace) / sizeof(rd->trace[0]))
		rd->trace[rd->trace_len++] = {blk_rq_pos(rq), blk_rq_sectors(rq), rq->cmd_flags, error};
}

// Copies the request's data; an error for a request that touches a
// failing sector or runs past the end.
int transfer(ramtest_disk *rd, blkdev_requests *rq)
{
	sector_t sector = blk_rq_pos(rq);
	unsigned int count = blk_rq_sectors(rq);
	if (rd->fail_count && sector < rd->fail_sector + rd->fail_count && rd->fail_sector < sector + count)
		return rd->fail_error;
	if (sector > rd->sectors || count > rd->sectors - sector)
		return -EIO;
	if (!rd->copy)
		return 0;
	u8 *disk_bytes = rd->data + static_cast<size_t>(sector) * SECTOR_SIZE;
	bool write = rq->cmd_flags & RQ_WRITE;
	for (bio *b = rq->first_bio; b; b = b->bio_next) {
		bio_segment_walk w = bio_walk_start(b);
		bvec_entry seg;
		while (bio_walk_next(&w, &seg)) {
			u8 *mem = static_cast<u8 *>(page_address(seg.vec_page)) + seg.vec_offset;
			if (write)
				memcpy(disk_bytes, mem, seg.vec_len);
			else
				memcpy(mem, disk_bytes, seg.vec_len);
			disk_bytes += seg.vec_len;
		}
	}
	return 0;
}

// Serves a request (recorded): what it completes with.
int serve(ramtest_disk *rd, blkdev_requests *rq)
{
	int err;
	if (rq->cmd_type != RQ_TYPE_FS) {
		err = -EIO;
	} else if (rq->cmd_flags & RQ_FLUSH) {
		rd->nr_flushes++;
		err = rd->flush_error;
	} else {
		err = transfer(rd, rq);
	}
	record(rd, rq, err);
	return err;
}

// Called with the queue lock held.
void ramtest_request(blkdev_queue *q)
{
	ramtest_disk *rd = static_cast<ramtest_disk *>(q->queuedata);
	while (blkdev_requests *rq = blk_fetch_request(q))
		__blk_end_request_all(rq, serve(rd, rq));
}

// Multi-queue mode: each request is served when the hardware queue hands
// it over (or held for a test).
int ramtest_queue_rq(mq_hw_queue *hctx, const mq_queue_data *bd)
{
	ramtest_disk *rd = static_cast<ramtest_disk *>(hctx->driver_data);
	blkdev_requests *rq = bd->rq;
	blk_mq_start_request(rq);
	if (rd->hold_mq && rd->nr_held < sizeof(rd->held) / sizeof(rd->held[0])) {
		rd->held[rd->nr_held++] = rq;
		return MQ_RQ_OK;
	}
	blk_mq_end_request(rq, serve(rd, rq));
	return MQ_RQ_OK;
}

int ramtest_init_hctx(mq_hw_queue *hctx, void *data, unsigned int)
{
	hctx->driver_data = data;
	return 0;
}

const mq_driver_ops ramtest_mq_ops = {
	.queue_rq = ramtest_queue_rq,
	.map_queue = blk_mq_map_queue,
	.timeout = nullptr,
	.complete = nullptr,
	.init_hctx = ramtest_init_hctx,
	.exit_hctx = nullptr,
	.init_request = nullptr,
	.exit_request = nullptr,
};

blkdev_queue *make_queue(ramtest_disk *rd, const ramtest_config &config)
{
	if (!config.mq)
		return blk_init_queue(ramtest_request, &rd->lock);
	rd->mq = true;
	mq_tag_set *set = &rd->set;
	set->ops = &ramtest_mq_ops;
	set->nr_hw_queues = 1;
	set->queue_depth = config.depth;
	set->numa_node = -1;
	set->flags = MQ_SHOULD_MERGE;
	set->driver_data = rd;
	if (blk_mq_alloc_tag_set(set))
		return nullptr;
	blkdev_queue *q = blk_mq_init_queue(set);
	if (IS_ERR(q)) {
		blk_mq_free_tag_set(set);
		return nullptr;
	}
	return q;
}

const blkdev_ops_table ramtest_ops = {};

}  // namespace

ramtest_disk *create(const ramtest_config &config)
{
	auto *rd = static_cast<ramtest_disk *>(kzalloc(sizeof(ramtest_disk), GFP_KERNEL));
	if (!rd)
		return nullptr;
	rd->sectors = config.sectors;
	rd->copy = true;
	rd->data = static_cast<u8 *>(vzalloc(static_cast<unsigned long>(config.sectors) * SECTOR_SIZE));
	spin_lock_init(&rd->lock);
	rd->q = make_queue(rd, config);
	rd->disk = alloc_disk(MINORS);
	if (!rd->data || !rd->q || !rd->disk) {
		printk(KERN_ERR "ramtest: no memory\n");
		if (rd->q)
			blk_cleanup_queue(rd->q);
		if (rd->mq && rd->set.tags)
			blk_mq_free_tag_set(&rd->set);
		if (rd->disk)
			put_disk(rd->disk);
		vfree(rd->data);
		kfree(rd);
		return nullptr;
	}
	blkdev_queue *q = rd->q;
	q->queuedata = rd;
	blk_queue_max_hw_sectors(q, config.max_hw_sectors);
	blk_queue_max_segments(q, static_cast<unsigned short>(config.max_segments));
	blk_queue_max_segment_size(q, config.max_segment_size);
	blk_queue_logical_block_size(q, static_cast<unsigned short>(config.logical_block_size));
	unsigned int flush = config.cache >= 2 ? static_cast<unsigned int>(RQ_FLUSH | RQ_FUA)
			     : config.cache    ? static_cast<unsigned int>(RQ_FLUSH)
					       : 0;
	blk_queue_flush(q, flush);
	// Memory neither seeks nor makes entropy.
	queue_flag_set(q, QUEUE_NONROT);
	queue_flag_clear(q, QUEUE_ADD_RANDOM);

	gendisk *disk = rd->disk;
	disk->major = static_cast<int>(config.major);
	disk->first_minor = static_cast<int>(config.first_minor);
	disk->fops = &ramtest_ops;
	disk->private_data = rd;
	disk->queue = q;
	strlcpy(disk->disk_name, config.name, sizeof(disk->disk_name));
	disk->flags = config.flags;
	set_capacity(disk, config.sectors);
	add_disk(disk);

	// The whole disk stays open for the tests' bios while the disk lives.
	rd->whole = blkdev_get_by_dev(disk_devt(disk), FMODE_READ | FMODE_WRITE, nullptr);
	if (IS_ERR(rd->whole)) {
		printk(KERN_ERR "ramtest: cannot open %s: %ld\n", disk->disk_name, PTR_ERR(rd->whole));
		rd->whole = nullptr;
	}
	return rd;
}

void destroy(ramtest_disk *rd)
{
	if (rd->whole)
		blkdev_put(rd->whole, FMODE_READ | FMODE_WRITE);
	del_gendisk(rd->disk);
	blk_cleanup_queue(rd->q);
	if (rd->mq)
		blk_mq_free_tag_set(&rd->set);
	put_disk(rd->disk);
	vfree(rd->data);
	kfree(rd);
}

void release_held(ramtest_disk *rd)
{
	rd->hold_mq = false;
	for (unsigned int i = 0; i < rd->nr_held; i++) {
		blkdev_requests *rq = rd->held[i];
		blk_mq_end_request(rq, serve(rd, rq));
	}
	rd->nr_held = 0;
}

void reset(ramtest_disk *rd)
{
	rd->fail_count = 0;
	rd->fail_error = 0;
	rd->flush_error = 0;
	rd->trace_len = 0;
	rd->nr_served = 0;
	rd->nr_flushes = 0;
	rd->copy = true;
	rd->hold_mq = false;
	rd->nr_held = 0;
}

bio *make_bio(ramtest_disk *rd, sector_t sector, unsigned int bytes, int rw, bio_end_io_t end_io)
{
	bio *b = bio_alloc(GFP_KERNEL, 1);
	if (!b)
		return nullptr;
	page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!pg) {
		bio_put(b);
		return nullptr;
	}
	b->bio_bdev = rd->whole;
	b->bio_sector = sector;
	b->bio_op = static_cast<u32>(rw);
	b->bio_end_io = end_io;
	if (bytes)
		bio_add_page(b, pg, bytes, 0);
	else
		__free_page(pg);
	return b;
}

}  // namespace ramtest
