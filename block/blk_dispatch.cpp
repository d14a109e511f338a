// The driver's side of a request-function queue: running and stopping
// it, handing out requests through the prepare protocol, requeueing, and
// completing requests partly or whole (bytes given back to the bios,
// errors reported, finished requests timed, accounted and freed).
//
// The __ forms and everything a request function calls run under the
// queue lock with interrupts disabled.
#include "atomic_rmw.h"
#include "blk_internal.h"

#include "blk_mq.h"

#include "elevator.h"
#include "errno.h"
#include "genhd.h"
#include "printk.h"
#include "ratelimit.h"
#include "writeback.h"

namespace quarn {

// ---- Running and stopping -------------------------------------------------------

void queue_run_unconditional(blkdev_queue *q)
{
	if (blk_queue_dead(q))
		return;
	// Counted, since a driver may drop the lock inside: draining waits
	// for it.
	q->request_fn_active++;
	q->request_fn(q);
	q->request_fn_active--;
}

void __blk_run_queue(blkdev_queue *q)
{
	if (queue_flag(q, QUEUE_STOPPED))
		return;
	queue_run_unconditional(q);
}

void blk_run_queue(blkdev_queue *q)
{
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	__blk_run_queue(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_run_queue_async(blkdev_queue *q)
{
	if (!queue_flag(q, QUEUE_STOPPED) && !blk_queue_dead(q))
		mod_delayed_work(kblockd_workqueue, &q->delay_work, 0);
}

void queue_delayed_run_work(work_struct *work)
{
	blkdev_queue *q = container_of(to_delayed_work(work), &blkdev_queue::delay_work);
	spin_lock_irq(q->queue_lock);
	__blk_run_queue(q);
	spin_unlock_irq(q->queue_lock);
}

void blk_delay_queue(blkdev_queue *q, unsigned long msecs)
{
	if (!blk_queue_dead(q))
		queue_delayed_work(kblockd_workqueue, &q->delay_work, msecs_to_jiffies(static_cast<unsigned int>(msecs)));
}

void blk_stop_queue(blkdev_queue *q)
{
	cancel_delayed_work(&q->delay_work);
	queue_flag_set(q, QUEUE_STOPPED);
}

// Interrupts must be off.
void blk_start_queue(blkdev_queue *q)
{
	queue_flag_clear(q, QUEUE_STOPPED);
	__blk_run_queue(q);
}

void blk_sync_queue(blkdev_queue *q)
{
	del_timer_sync(&q->timeout);
	if (q->mq_ops)
		mq_sync_queue(q);
	else
		cancel_delayed_work_sync(&q->delay_work);
}

int blk_lld_busy(blkdev_queue *q) { return q->lld_busy_fn ? q->lld_busy_fn(q) : 0; }

// ---- Handing requests to the driver ----------------------------------------------

void request_dequeue(blkdev_requests *rq)
{
	list_del_init(&rq->queuelist);
	if (blk_account_rq(rq))
		rq->q->in_flight[rq_is_sync(rq)]++;
}

blkdev_requests *blk_peek_request(blkdev_queue *q)
{
	for (;;) {
		blkdev_requests *rq;
		while (list_empty(&q->dispatch_list)) {
			flush_sequencer *fq = q->fq;
			// A flush that cannot be queued beside other commands holds
			// the queue until it completes.
			if (fq && fq->pending_idx != fq->running_idx && q->flush_not_queueable) {
				fq->queue_delayed = 1;
				return nullptr;
			}
			if (blk_queue_bypass(q) || !q->elevator || !q->elevator->type->ops.dispatch(q, 0))
				return nullptr;
		}
		rq = list_first_entry(&q->dispatch_list, blkdev_requests, queuelist);

		if (!(rq->cmd_flags & RQ_STARTED)) {
			io_scheduler_instance *e = q->elevator;
			if ((rq->cmd_flags & RQ_SORTED) && e && e->type->ops.activate)
				e->type->ops.activate(q, rq);
			// Set even if the request is not handed out now, so that
			// newer requests cannot pass it.
			rq->cmd_flags |= RQ_STARTED;
		}
		if (!q->boundary_rq || q->boundary_rq == rq) {
			q->end_sector = blk_rq_end_sector(rq);
			q->boundary_rq = nullptr;
		}
		if (rq->cmd_flags & RQ_PREPARED)
			return rq;
		if (q->dma_drain_size && blk_rq_bytes(rq))
			rq->nr_phys_segments++;
		if (!q->prep_rq_fn)
			return rq;

		int ret = q->prep_rq_fn(q, rq);
		if (ret == BLKPREP_OK)
			return rq;
		if (ret == BLKPREP_DEFER) {
			if (q->dma_drain_size && blk_rq_bytes(rq) && !(rq->cmd_flags & RQ_PREPARED))
				rq->nr_phys_segments--;
			return nullptr;
		}
		if (ret == BLKPREP_KILL) {
			rq->cmd_flags |= RQ_QUIET;
			blk_start_request(rq);
			__blk_end_request_all(rq, -EIO);
			continue;
		}
		printk(KERN_ERR "%s: bad return=%d\n", "blk_peek_request", ret);
		return rq;
	}
}

void blk_start_request(blkdev_requests *rq)
{
	request_dequeue(rq);
	rq->resid_len = blk_rq_bytes(rq);
	if (rq->next_rq)
		rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
	request_timer_add(rq);
}

blkdev_requests *blk_fetch_request(blkdev_queue *q)
{
	blkdev_requests *rq = blk_peek_request(q);
	if (rq)
		blk_start_request(rq);
	return rq;
}

void blk_requeue_request(blkdev_queue *q, blkdev_requests *rq)
{
	request_timer_delete(rq);
	rmw_fetch_and(&rq->atomic_flags, ~(1u << RQ_ATOM_COMPLETE), __ATOMIC_RELAXED);
	if (rq->cmd_flags & RQ_TAGGED)
		blk_queue_end_tag(q, rq);
	elv_requeue(q, rq);
}

void blk_unprep_request(blkdev_requests *rq)
{
	blkdev_queue *q = rq->q;
	rq->cmd_flags &= ~RQ_PREPARED;
	if (q->unprep_rq_fn)
		q->unprep_rq_fn(q, rq);
}

// ---- Completion -----------------------------------------------------------------

unsigned int blk_rq_cur_bytes(const blkdev_requests *rq)
{
	const bio *b = rq->first_bio;
	if (!b)
		return rq->cmd_type == RQ_TYPE_FS ? 0 : blk_rq_bytes(rq);
	if (b->bio_op & (RQ_DISCARD | RQ_WRITE_SAME) || !b->bio_vecs)
		return b->bio_size;
	return bio_current_segment(b).vec_len;
}

unsigned int blk_rq_err_bytes(const blkdev_requests *rq)
{
	u64 ff = rq->cmd_flags & RQ_FAILFAST_MASK;
	if (!(rq->cmd_flags & RQ_MIXED_MERGE))
		return blk_rq_bytes(rq);
	// The leading bios that fail on the request's own terms.
	unsigned int bytes = 0;
	for (const bio *b = rq->first_bio; b; b = b->bio_next) {
		if ((b->bio_op & ff) != ff)
			break;
		bytes += b->bio_size;
	}
	return bytes;
}

namespace {

DEFINE_RATELIMIT_STATE(io_error_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

const char *io_error_text(int error)
{
	switch (error) {
	case -ENOLINK:
		return "recoverable transport";
	case -EREMOTEIO:
		return "critical target";
	case -EBADE:
		return "critical nexus";
	case -ETIMEDOUT:
		return "timeout";
	case -ENOSPC:
		return "critical space allocation";
	case -ENODATA:
		return "critical medium";
	default:
		return "I/O";
	}
}

}  // namespace

bool blk_update_request(blkdev_requests *rq, int error, unsigned int nr_bytes)
{
	if (!rq->first_bio)
		return false;
	// Each partial completion of a file-system request stands alone.
	if (rq->cmd_type == RQ_TYPE_FS)
		rq->errors = 0;

	if (error && rq->cmd_type == RQ_TYPE_FS && !(rq->cmd_flags & RQ_QUIET) && __ratelimit(&io_error_ratelimit))
		printk(KERN_ERR "%s: %s error, dev %s, sector %llu\n", "blk_update_request", io_error_text(error),
		       rq->rq_disk ? rq->rq_disk->disk_name : "?", static_cast<unsigned long long>(blk_rq_pos(rq)));

	io_acct_bytes(rq, nr_bytes);

	unsigned int total = 0;
	while (rq->first_bio) {
		bio *b = rq->first_bio;
		unsigned int n = b->bio_size < nr_bytes ? b->bio_size : nr_bytes;
		if (n == b->bio_size)
			rq->first_bio = b->bio_next;
		// A bio failed by an earlier partial completion ends with -EIO;
		// the bios after it keep this completion's own result.
		int bio_error = error;
		if (error)
			bio_clear_flag(b, BIO_OK);
		else if (!bio_flagged(b, BIO_OK))
			bio_error = -EIO;
		if (rq->cmd_flags & RQ_QUIET)
			bio_set_flag(b, BIO_SILENT);
		bio_advance(b, n);
		// A flush sequence ends its data bios itself.
		if (!b->bio_size && !(rq->cmd_flags & RQ_FLUSH_SEQ))
			bio_endio(b, bio_error);
		total += n;
		nr_bytes -= n;
		if (!nr_bytes)
			break;
	}

	if (!rq->first_bio) {
		// Nothing remains, also for a stacking driver looking.
		rq->data_len = 0;
		return false;
	}
	rq->data_len -= total;
	if (rq->cmd_type == RQ_TYPE_FS)
		rq->sector += total >> SECTOR_SHIFT;
	if (rq->cmd_flags & RQ_MIXED_MERGE) {
		rq->cmd_flags &= ~RQ_FAILFAST_MASK;
		rq->cmd_flags |= rq->first_bio->bio_op & RQ_FAILFAST_MASK;
	}
	if (blk_rq_bytes(rq) < blk_rq_cur_bytes(rq)) {
		blk_dump_rq_flags(rq, "request botched");
		rq->data_len = blk_rq_cur_bytes(rq);
	}
	rq_recount_segments(rq);
	return true;
}

namespace {

bool request_update_pair(blkdev_requests *rq, int error, unsigned int nr_bytes, unsigned int pair_bytes)
{
	if (blk_update_request(rq, error, nr_bytes))
		return true;
	if (rq->next_rq && blk_update_request(rq->next_rq, error, pair_bytes))
		return true;
	if (queue_flag(rq->q, QUEUE_ADD_RANDOM) && rq->rq_disk)
		add_disk_randomness(rq->rq_disk);
	return false;
}

bool end_bidi(blkdev_requests *rq, int error, unsigned int nr_bytes, unsigned int pair_bytes)
{
	if (request_update_pair(rq, error, nr_bytes, pair_bytes))
		return true;
	blkdev_queue *q = rq->q;
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	blk_finish_request(rq, error);
	spin_unlock_irqrestore(q->queue_lock, flags);
	return false;
}

bool __end_bidi(blkdev_requests *rq, int error, unsigned int nr_bytes, unsigned int pair_bytes)
{
	if (request_update_pair(rq, error, nr_bytes, pair_bytes))
		return true;
	blk_finish_request(rq, error);
	return false;
}

unsigned int pair_bytes_all(blkdev_requests *rq) { return rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0; }

}  // namespace

void blk_finish_request(blkdev_requests *rq, int error)
{
	if (rq->cmd_flags & RQ_TAGGED)
		blk_queue_end_tag(rq->q, rq);
	if (laptop_mode && rq->cmd_type == RQ_TYPE_FS)
		laptop_mode_io_completed(&rq->q->backing_dev_info);
	request_timer_delete(rq);
	if (rq->cmd_flags & RQ_PREPARED)
		blk_unprep_request(rq);
	io_acct_done(rq);
	if (rq->end_io) {
		// The callback owns the request from here.
		rq->end_io(rq, error);
		return;
	}
	if (rq->next_rq)
		__blk_put_request(rq->next_rq->q, rq->next_rq);
	__blk_put_request(rq->q, rq);
}

bool blk_end_request(blkdev_requests *rq, int error, unsigned int nr_bytes) { return end_bidi(rq, error, nr_bytes, 0); }

bool __blk_end_request(blkdev_requests *rq, int error, unsigned int nr_bytes)
{
	return __end_bidi(rq, error, nr_bytes, 0);
}

void blk_end_request_all(blkdev_requests *rq, int error)
{
	end_bidi(rq, error, blk_rq_bytes(rq), pair_bytes_all(rq));
}

void __blk_end_request_all(blkdev_requests *rq, int error)
{
	__end_bidi(rq, error, blk_rq_bytes(rq), pair_bytes_all(rq));
}

bool blk_end_request_cur(blkdev_requests *rq, int error) { return blk_end_request(rq, error, blk_rq_cur_bytes(rq)); }

bool __blk_end_request_cur(blkdev_requests *rq, int error)
{
	return __blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}

bool blk_end_request_err(blkdev_requests *rq, int error) { return blk_end_request(rq, error, blk_rq_err_bytes(rq)); }

bool __blk_end_request_err(blkdev_requests *rq, int error)
{
	return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

void blk_dump_rq_flags(blkdev_requests *rq, const char *msg)
{
	printk(KERN_INFO "%s: dev %s: type=%x, flags=%llx\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?",
	       rq->cmd_type, static_cast<unsigned long long>(rq->cmd_flags));
	printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", static_cast<unsigned long long>(blk_rq_pos(rq)),
	       blk_rq_sectors(rq), blk_rq_cur_sectors(rq));
	printk(KERN_INFO "  bio %p, biotail %p, len %u\n", static_cast<void *>(rq->first_bio),
	       static_cast<void *>(rq->last_bio), blk_rq_bytes(rq));
	if (rq->cmd_type == RQ_TYPE_PASSTHROUGH) {
		printk(KERN_INFO "  cdb: ");
		for (unsigned int i = 0; i < sizeof(rq->cmd_block); i++)
			printk(KERN_CONT "%02x ", rq->cmd[i]);
		printk(KERN_CONT "\n");
	}
}

}  // namespace quarn
