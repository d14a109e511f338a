// Requests built by their callers instead of from submitted bios: user and
// kernel buffers mapped into a request (directly or through bounce
// copies), synchronous and asynchronous execution, a request made from a
// chain of bios, the request-stacking helpers (clones, limit checks,
// insertion into another queue), and two small helpers of drivers.
#include "blk_internal.h"

#include "blk_mq.h"

#include "cacheflush.h"
#include "completion.h"
#include "elevator.h"
#include "err.h"
#include "errno.h"
#include "genhd.h"
#include "irqflags.h"
#include "printk.h"
#include "string.h"
#include "thread_info.h"

namespace quarn {

bool bio_has_data(const bio *b);

namespace {

constexpr unsigned int STACK_SENSE_SIZE = 96;

// Drops what a mapping took: the pinned user pages, or the bounce copy
// (copying a read back to the user).
int rq_unmap_one_bio(bio *b)
{
	if (!b)
		return 0;
	if (bio_flagged(b, BIO_USER_PAGES)) {
		bio_unmap_user(b);
		return 0;
	}
	return bio_uncopy_user(b);
}

void execute_rq_done(blkdev_requests *rq, int)
{
	auto *waiting = static_cast<completion *>(rq->end_io_data);
	rq->end_io_data = nullptr;
	complete(waiting);
}

// The buffer lies inside the current task's kernel stack.
bool on_current_stack(const void *addr)
{
	uintptr_t base = reinterpret_cast<uintptr_t>(current_thread_info());
	uintptr_t a = reinterpret_cast<uintptr_t>(addr);
	return a >= base && a < base + THREAD_STACK_SIZE;
}

}  // namespace

int rq_append_mapped_bio(blkdev_queue *q, blkdev_requests *rq, bio *b)
{
	if (!rq->first_bio) {
		request_attach_bio(q, rq, b);
		return 0;
	}
	if (!rq_back_merge_fits(q, rq, b))
		return -EINVAL;
	rq->last_bio->bio_next = b;
	rq->last_bio = b;
	rq->data_len += b->bio_size;
	return 0;
}

int blk_rq_map_user_iov(blkdev_queue *q, blkdev_requests *rq, rq_page_map *map, const io_vector_iterator *iter,
			gfp_t gfp)
{
	if (!iter || !iter->count)
		return -EINVAL;
	bool unaligned = false;
	if (iter_is_iovec(iter)) {
		unsigned long align = q ? q->dma_alignment : 511;
		// Every vector is checked, not only until the first unaligned one.
		for (unsigned long i = 0; i < iter->nr_segs; i++) {
			const iovec &v = iter->iov[i];
			size_t len = i ? v.iov_len : v.iov_len - iter->iov_offset;
			uintptr_t start = v.iov_base.addr + (i ? 0 : iter->iov_offset);
			if (!len)
				return -EINVAL;
			if (start & align)
				unaligned = true;
		}
	}
	bio *b;
	if (unaligned || (q && (iter->count & q->dma_pad_mask)) || map)
		b = bio_copy_user_iter(q, map, iter, gfp);
	else
		b = bio_map_user_iter(q, iter, gfp);
	if (IS_ERR(b))
		return static_cast<int>(PTR_ERR(b));
	if (map && map->null_mapped)
		bio_set_flag(b, BIO_NULL_PAGES);
	if (b->bio_size != iter->count) {
		// A page was not accepted: undo the mapping, whose references free the bio.
		bio_get(b);
		bio_endio(b, 0);
		rq_unmap_one_bio(b);
		bio_put(b);
		return -EINVAL;
	}
	if (!bio_flagged(b, BIO_USER_PAGES))
		rq->cmd_flags |= RQ_COPIED_DATA;
	// Dropped by blk_rq_unmap_user.
	bio_get(b);
	request_attach_bio(q, rq, b);
	return 0;
}

int blk_rq_map_user(blkdev_queue *q, blkdev_requests *rq, rq_page_map *map, user_ptr<void> ubuf, unsigned long len,
		    gfp_t gfp)
{
	iovec iov;
	io_vector_iterator iter;
	int ret = iov_iter_import_single_buffer(rq_data_dir(rq), ubuf, len, &iov, &iter);
	if (ret < 0)
		return ret;
	return blk_rq_map_user_iov(q, rq, map, &iter, gfp);
}

int blk_rq_unmap_user(bio *b)
{
	int ret = 0;
	while (b) {
		bio *mapped = bio_flagged(b, BIO_IS_BOUNCE) ? static_cast<bio *>(b->bio_private) : b;
		int ret2 = rq_unmap_one_bio(mapped);
		if (ret2 && !ret)
			ret = ret2;
		bio *next = b->bio_next;
		bio_put(b);
		b = next;
	}
	return ret;
}

int blk_rq_map_kern(blkdev_queue *q, blkdev_requests *rq, void *kbuf, unsigned int len, gfp_t gfp)
{
	if (len > (queue_max_hw_sectors(q) << SECTOR_SHIFT))
		return -EINVAL;
	if (!len || !kbuf)
		return -EINVAL;
	uintptr_t addr = reinterpret_cast<uintptr_t>(kbuf);
	unsigned long mask = q->dma_alignment | q->dma_pad_mask;
	bool do_copy = (addr & mask) || (len & mask) || on_current_stack(kbuf);
	bool reading = rq_data_dir(rq) == READ;
	bio *b = do_copy ? bio_copy_kern(q, kbuf, len, gfp, reading) : bio_map_kern(q, kbuf, len, gfp);
	if (IS_ERR(b))
		return static_cast<int>(PTR_ERR(b));
	if (!reading)
		b->bio_op |= static_cast<u32>(RQ_WRITE);
	if (do_copy)
		rq->cmd_flags |= RQ_COPIED_DATA;
	int ret = rq_append_mapped_bio(q, rq, b);
	if (ret) {
		bio_put(b);
		return ret;
	}
	return 0;
}

void blk_execute_rq_nowait(blkdev_queue *q, gendisk *disk, blkdev_requests *rq, bool at_head, rq_end_io_fn_t done)
{
	rq->rq_disk = disk;
	rq->end_io = done;
	if (q->mq_ops) {
		mq_insert_request(rq, at_head, true, false);
		return;
	}
	bool is_pm_resume = rq->cmd_type == RQ_TYPE_PM_RESUME;
	spin_lock_irq(q->queue_lock);
	if (blk_queue_dying(q)) {
		rq->cmd_flags |= RQ_QUIET;
		rq->errors = -ENXIO;
		__blk_end_request_all(rq, -ENXIO);
		spin_unlock_irq(q->queue_lock);
		return;
	}
	__elv_add_request(q, rq, at_head ? INSERT_FRONT : INSERT_BACK);
	__blk_run_queue(q);
	// A resume request runs even on a stopped queue.
	if (is_pm_resume)
		queue_run_unconditional(q);
	spin_unlock_irq(q->queue_lock);
}

int blk_execute_rq(blkdev_queue *q, gendisk *disk, blkdev_requests *rq, bool at_head)
{
	char sense[STACK_SENSE_SIZE];
	bool own_sense = !rq->sense;
	if (own_sense) {
		memset(sense, 0, sizeof(sense));
		rq->sense = sense;
		rq->sense_len = 0;
	}
	completion wait;
	init_completion(&wait);
	rq->end_io_data = &wait;
	blk_execute_rq_nowait(q, disk, rq, at_head, execute_rq_done);
	wait_for_completion_io(&wait);
	if (own_sense)
		rq->sense = nullptr;
	return rq->errors ? -EIO : 0;
}

blkdev_requests *blk_make_request(blkdev_queue *q, bio *chain, gfp_t gfp)
{
	blkdev_requests *rq = blk_get_request(q, static_cast<int>(chain->bio_op & RQ_WRITE), gfp);
	if (IS_ERR(rq))
		return rq;
	blk_rq_set_block_pc(rq);
	for (bio *b = chain; b;) {
		bio *next = b->bio_next;
		b->bio_next = nullptr;
		int ret = rq_append_mapped_bio(q, rq, b);
		if (ret) {
			blk_put_request(rq);
			return ERR_PTR<blkdev_requests>(ret);
		}
		b = next;
	}
	return rq;
}

void blk_rq_unprep_clone(blkdev_requests *rq)
{
	while (bio *b = rq->first_bio) {
		rq->first_bio = b->bio_next;
		bio_put(b);
	}
	rq->last_bio = nullptr;
}

int blk_rq_prep_clone(blkdev_requests *rq, blkdev_requests *src, bioset *bs, gfp_t gfp,
		      int (*ctor)(bio *clone, bio *orig, void *data), void *data)
{
	if (!bs)
		bs = fs_bio_set;
	for (bio *orig = src->first_bio; orig; orig = orig->bio_next) {
		bio *clone = bio_clone_fast(orig, gfp, bs);
		if (!clone)
			goto free_and_out;
		if (ctor && ctor(clone, orig, data)) {
			bio_put(clone);
			goto free_and_out;
		}
		if (rq->first_bio) {
			rq->last_bio->bio_next = clone;
			rq->last_bio = clone;
		} else {
			rq->first_bio = rq->last_bio = clone;
		}
	}
	rq->cpu = src->cpu;
	rq->cmd_flags |= (src->cmd_flags & RQ_COMMON_MASK) | RQ_NOMERGE;
	rq->cmd_type = src->cmd_type;
	rq->sector = src->sector;
	rq->data_len = src->data_len;
	rq->nr_phys_segments = src->nr_phys_segments;
	rq->ioprio = src->ioprio;
	rq->extra_len = src->extra_len;
	return 0;
free_and_out:
	blk_rq_unprep_clone(rq);
	return -ENOMEM;
}

int blk_rq_check_limits(blkdev_queue *q, blkdev_requests *rq)
{
	if (!rq_mergeable(rq))
		return 0;
	unsigned int limit;
	if (rq->cmd_flags & RQ_DISCARD)
		limit = q->limits.max_discard_sectors < 0x7FFFFF ? q->limits.max_discard_sectors : 0x7FFFFF;
	else if (rq->cmd_flags & RQ_WRITE_SAME)
		limit = q->limits.max_write_same_sectors;
	else
		limit = q->limits.max_sectors;
	if (blk_rq_sectors(rq) > limit) {
		printk(KERN_ERR "%s: over max size limit.\n", "blk_rq_check_limits");
		return -EIO;
	}
	// A request stacked from a queue with other limits counts its
	// segments for this one.
	rq_recount_segments(rq);
	if (rq->nr_phys_segments > queue_max_segments(q)) {
		printk(KERN_ERR "%s: over max segments limit.\n", "blk_rq_check_limits");
		return -EIO;
	}
	return 0;
}

int blk_insert_cloned_request(blkdev_queue *q, blkdev_requests *rq)
{
	if (blk_rq_check_limits(q, rq))
		return -EIO;
	if (q->mq_ops) {
		if (queue_flag(q, QUEUE_IO_STAT))
			io_acct_start(rq, true);
		mq_insert_request(rq, false, true, true);
		return 0;
	}
	unsigned long flags = arch_local_irq_save();
	spin_lock(q->queue_lock);
	if (blk_queue_dying(q)) {
		spin_unlock(q->queue_lock);
		arch_local_irq_restore(flags);
		return -ENODEV;
	}
	io_acct_start(rq, true);
	bool flush = rq->cmd_flags & (RQ_FLUSH | RQ_FUA);
	__elv_add_request(q, rq, flush ? INSERT_FLUSH : INSERT_BACK);
	if (flush)
		__blk_run_queue(q);
	spin_unlock(q->queue_lock);
	arch_local_irq_restore(flags);
	return 0;
}

void blk_add_request_payload(blkdev_requests *rq, page *pg, unsigned int len)
{
	bio *b = rq->first_bio;
	b->bio_vecs[0] = {pg, len, 0};
	b->bio_size = len;
	b->bio_vec_count = 1;
	b->bio_phys_segs = 1;
	rq->data_len = len;
	rq->resid_len = len;
	rq->nr_phys_segments = 1;
}

void rq_flush_dcache_pages(blkdev_requests *rq)
{
	for (bio *b = rq->first_bio; b; b = b->bio_next) {
		bio_segment_walk w = bio_walk_start(b);
		bvec_entry seg;
		while (bio_walk_next(&w, &seg))
			__flush_dcache_page(seg.vec_page);
	}
}

}  // namespace quarn
