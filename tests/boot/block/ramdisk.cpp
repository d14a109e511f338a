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
#include "scsi_ioctl.h"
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

// Copies between a buffer and a pass-through request's pages: the bytes
// copied.
unsigned int copy_rq(blkdev_requests *rq, u8 *buf, unsigned int len, bool to_rq)
{
	unsigned int done = 0;
	for (bio *b = rq->first_bio; b && done < len; b = b->bio_next) {
		bio_segment_walk w = bio_walk_start(b);
		bvec_entry seg;
		while (done < len && bio_walk_next(&w, &seg)) {
			unsigned int n = seg.vec_len < len - done ? seg.vec_len : len - done;
			u8 *mem = static_cast<u8 *>(page_address(seg.vec_page)) + seg.vec_offset;
			if (to_rq)
				memcpy(mem, buf + done, n);
			else
				memcpy(buf + done, mem, n);
			done += n;
		}
	}
	return done;
}

u32 be32(const u8 *p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }
void put_be32(u8 *p, u32 v)
{
	p[0] = static_cast<u8>(v >> 24);
	p[1] = static_cast<u8>(v >> 16);
	p[2] = static_cast<u8>(v >> 8);
	p[3] = static_cast<u8>(v);
}

// CHECK CONDITION with fixed-format sense data: ILLEGAL REQUEST, the
// additional sense code given.
int scsi_check_condition(blkdev_requests *rq, u8 asc)
{
	u8 sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, 0, 0, 0, 0, 0};
	if (rq->sense) {
		memcpy(rq->sense, sense, sizeof(sense));
		rq->sense_len = sizeof(sense);
	}
	rq->errors = 0x02;
	return 0;
}

// A pass-through command answered from the table.
int scsi_command(ramtest_disk *rd, blkdev_requests *rq)
{
	const u8 *cdb = rq->cmd;
	unsigned int bytes = blk_rq_bytes(rq);
	unsigned int done = 0;
	rd->last_opcode = cdb[0];
	rd->last_timeout = rq->timeout;
	rd->nr_commands++;
	switch (cdb[0]) {
	case 0x00:	// TEST UNIT READY
	case 0x1B:	// START STOP UNIT
	case 0x55:	// MODE SELECT(10)
		done = bytes;
		break;
	case 0x12: {	// INQUIRY
		u8 inq[36] = {0x00, 0x00, 0x05, 0x02, 31};
		memcpy(inq + 8, "QUARN   RAMTEST         1.0 ", 28);
		done = copy_rq(rq, inq, bytes < sizeof(inq) ? bytes : sizeof(inq), true);
		break;
	}
	case 0x25: {	// READ CAPACITY(10)
		u8 cap[8];
		put_be32(cap, static_cast<u32>(rd->sectors - 1));
		put_be32(cap + 4, SECTOR_SIZE);
		done = copy_rq(rq, cap, bytes < sizeof(cap) ? bytes : sizeof(cap), true);
		break;
	}
	case 0x28:	// READ(10)
	case 0x2A: {	// WRITE(10)
		u32 lba = be32(cdb + 2);
		unsigned int count = (static_cast<unsigned int>(cdb[7]) << 8) | cdb[8];
		if (lba > rd->sectors || count > rd->sectors - lba)
			return scsi_check_condition(rq, 0x21);
		unsigned int len = count * SECTOR_SIZE < bytes ? count * SECTOR_SIZE : bytes;
		done = copy_rq(rq, rd->data + static_cast<size_t>(lba) * SECTOR_SIZE, len, cdb[0] == 0x28);
		break;
	}
	default:
		return scsi_check_condition(rq, 0x20);
	}
	rq->resid_len = bytes - done;
	return 0;
}

// Serves a request (recorded): what it completes with.
int serve(ramtest_disk *rd, blkdev_requests *rq)
{
	int err;
	if (rq->cmd_type == RQ_TYPE_PASSTHROUGH && rd->scsi_mode) {
		err = scsi_command(rd, rq);
	} else if (rq->cmd_type != RQ_TYPE_FS) {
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

// Removable mode: what the test made the media report.
unsigned int ramtest_check_events(gendisk *disk, unsigned int)
{
	ramtest_disk *rd = static_cast<ramtest_disk *>(disk->private_data);
	rd->nr_checks++;
	unsigned int events = rd->report_events;
	rd->report_events = 0;
	return events;
}
const blkdev_ops_table ramtest_removable_ops = {.check_events = ramtest_check_events};

int ramtest_scsi_ioctl(bdev_cache *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	return scsi_cmd_blk_ioctl(bdev, mode, cmd, arg);
}
const blkdev_ops_table ramtest_scsi_ops = {.ioctl = ramtest_scsi_ioctl};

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
	disk->fops = config.removable ? &ramtest_removable_ops : config.scsi ? &ramtest_scsi_ops : &ramtest_ops;
	rd->scsi_mode = config.scsi;
	if (config.removable) {
		disk->flags |= GENHD_FL_REMOVABLE;
		disk->events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
	}
	disk->private_data = rd;
	disk->queue = q;
	strlcpy(disk->disk_name, config.name, sizeof(disk->disk_name));
	disk->flags |= config.flags;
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
