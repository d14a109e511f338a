// Flush sequencing: a write that asks for a cache flush before its data
// (RQ_FLUSH) or for its data on stable storage (RQ_FUA) becomes the steps
// its device needs (pre-flush, data, post-flush, done). The flush steps of
// all requests that reach them while a flush is in flight share the next
// flush request: the sequencer alternates two lists, with at most one
// flush in flight.
//
// Request-function queues run all of this under the queue lock; each
// hardware queue of a multi-queue queue has a sequencer of its own under
// its mq_flush_lock, and hands its requests back to the engine through
// the queue's requeue list.
#include "blk_internal.h"

#include "blk_mq.h"

#include "elevator.h"
#include "errno.h"
#include "genhd.h"
#include "jiffies.h"
#include "panic.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

constexpr unsigned int FLUSH_STEPS_ALL = FLUSH_STEP_PREFLUSH | FLUSH_STEP_DATA | FLUSH_STEP_POSTFLUSH;

// The request of a flush-list link.
blkdev_requests *flush_entry(list_link *link)
{
	return reinterpret_cast<blkdev_requests *>(reinterpret_cast<char *>(link) - offsetof(blkdev_requests, flush.list));
}

unsigned int flush_policy(unsigned int fflags, const blkdev_requests *rq)
{
	unsigned int policy = 0;
	if (blk_rq_sectors(rq))
		policy |= FLUSH_STEP_DATA;
	if (fflags & RQ_FLUSH) {
		if (rq->cmd_flags & RQ_FLUSH)
			policy |= FLUSH_STEP_PREFLUSH;
		if (!(fflags & RQ_FUA) && (rq->cmd_flags & RQ_FUA))
			policy |= FLUSH_STEP_POSTFLUSH;
	}
	return policy;
}

// The lowest step not yet done.
unsigned int current_step(const blkdev_requests *rq)
{
	unsigned int done = rq->flush.seq;
	for (unsigned int step = FLUSH_STEP_PREFLUSH; step < FLUSH_STEP_DONE; step <<= 1)
		if (!(done & step))
			return step;
	return FLUSH_STEP_DONE;
}

void flush_restore_request(blkdev_requests *rq)
{
	// The data step consumed the bio without ending it.
	rq->first_bio = rq->last_bio;
	rq->cmd_flags &= ~RQ_FLUSH_SEQ;
	rq->end_io = rq->flush.saved_end_io;
}

void flush_request_done(blkdev_requests *flush_rq, int error);

// The sequencer of a request: its queue's, or its hardware queue's.
flush_sequencer *flush_sequencer_of(blkdev_requests *rq)
{
	blkdev_queue *q = rq->q;
	if (!q->mq_ops)
		return q->fq;
	return mq_ops_of(q)->map_queue(q, static_cast<int>(mq_rq_ctx(rq)->cpu))->fq;
}

// Queues a request at the front for its data step: whether it went on
// the dispatch list (a multi-queue request goes through the requeue list).
bool flush_queue_front(blkdev_queue *q, blkdev_requests *rq)
{
	if (q->mq_ops) {
		blk_mq_add_to_requeue_list(rq, true);
		blk_mq_kick_requeue_list(q);
		return false;
	}
	list_add(&rq->queuelist, &q->dispatch_list);
	return true;
}

void flush_end_request(blkdev_requests *rq, int error)
{
	if (rq->q->mq_ops)
		blk_mq_end_request(rq, error);
	else
		__blk_end_request_all(rq, error);
}

// Puts a flush request at the tail of the dispatch list: true (queued).
bool flush_kick(blkdev_queue *q, flush_sequencer *fq)
{
	list_link *pending = &fq->flush_lists[fq->pending_idx];
	if (fq->pending_idx != fq->running_idx || list_empty(pending))
		return false;
	// A flush waits for data writes in flight, but not for ever. Only a
	// request advancing a step checks this; no timer does.
	if (!list_empty(&fq->data_in_flight) && time_before(jiffies, fq->pending_since + FLUSH_PENDING_TIMEOUT))
		return false;

	fq->pending_idx ^= 1;
	blkdev_requests *first = flush_entry(pending->next);
	blkdev_requests *flush_rq = fq->flush_rq;
	blk_rq_init(q, flush_rq);
	// A multi-queue flush borrows the context and tag of the first
	// request it covers.
	if (q->mq_ops) {
		flush_rq->mq_ctx = first->mq_ctx;
		flush_rq->tag = first->tag;
	}
	flush_rq->cmd_type = RQ_TYPE_FS;
	flush_rq->cmd_flags = RQ_WRITE | RQ_SYNC | RQ_NOIDLE | RQ_FLUSH | RQ_FLUSH_SEQ;
	flush_rq->rq_disk = first->rq_disk;
	flush_rq->end_io = flush_request_done;
	if (q->mq_ops) {
		blk_mq_add_to_requeue_list(flush_rq, false);
		blk_mq_kick_requeue_list(q);
		return false;
	}
	list_add_tail(&flush_rq->queuelist, &q->dispatch_list);
	return true;
}

// Advances a request by the steps just done: whether a request was put
// on the dispatch list.
bool flush_complete_step(blkdev_requests *rq, flush_sequencer *fq, unsigned int steps, int error)
{
	blkdev_queue *q = rq->q;
	list_link *pending = &fq->flush_lists[fq->pending_idx];
	bool queued = false;

	rq->flush.seq |= steps;
	// An error ends the sequence at once.
	unsigned int step = error ? FLUSH_STEP_DONE : current_step(rq);
	switch (step) {
	case FLUSH_STEP_PREFLUSH:
	case FLUSH_STEP_POSTFLUSH:
		if (list_empty(pending))
			fq->pending_since = jiffies;
		list_move_tail(&rq->flush.list, pending);
		break;
	case FLUSH_STEP_DATA:
		list_move_tail(&rq->flush.list, &fq->data_in_flight);
		queued = flush_queue_front(q, rq);
		break;
	case FLUSH_STEP_DONE:
		list_del_init(&rq->flush.list);
		flush_restore_request(rq);
		flush_end_request(rq, error);
		break;
	default:
		panic("flush_complete_step: bad step %u\n", step);
	}
	return flush_kick(q, fq) | queued;
}

void flush_request_done(blkdev_requests *flush_rq, int error)
{
	blkdev_queue *q = flush_rq->q;
	flush_sequencer *fq = flush_sequencer_of(flush_rq);
	unsigned long flags = 0;
	if (q->mq_ops) {
		spin_lock_irqsave(&fq->mq_flush_lock, flags);
		flush_rq->tag = -1;
	}
	list_link *running = &fq->flush_lists[fq->running_idx];
	// No flush in flight any more.
	fq->running_idx ^= 1;
	if (!q->mq_ops)
		elv_note_completed(q, flush_rq);

	bool queued = false;
	for (list_link *pos = running->next, *n; pos != running; pos = n) {
		n = pos->next;
		blkdev_requests *rq = flush_entry(pos);
		queued |= flush_complete_step(rq, fq, current_step(rq), error);
	}
	if (queued || fq->queue_delayed)
		blk_run_queue_async(q);
	fq->queue_delayed = 0;
	if (q->mq_ops)
		spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
}

void flush_data_done(blkdev_requests *rq, int error)
{
	// The step may end and free the request.
	blkdev_queue *q = rq->q;
	if (flush_complete_step(rq, q->fq, FLUSH_STEP_DATA, error))
		blk_run_queue_async(q);
}

}  // namespace

void mq_flush_data_done(blkdev_requests *rq, int error)
{
	blkdev_queue *q = rq->q;
	mq_hw_queue *hctx = mq_ops_of(q)->map_queue(q, static_cast<int>(mq_rq_ctx(rq)->cpu));
	unsigned long flags;
	spin_lock_irqsave(&hctx->fq->mq_flush_lock, flags);
	bool queued = flush_complete_step(rq, hctx->fq, FLUSH_STEP_DATA, error);
	spin_unlock_irqrestore(&hctx->fq->mq_flush_lock, flags);
	if (queued)
		mq_run_hw_queue(hctx, true);
}

flush_sequencer *flush_sequencer_alloc(blkdev_queue *q, int, unsigned int cmd_size)
{
	auto *fq = static_cast<flush_sequencer *>(kzalloc(sizeof(flush_sequencer), GFP_KERNEL));
	if (!fq)
		return nullptr;
	size_t rq_size = sizeof(blkdev_requests);
	if (q->mq_ops)
		rq_size = (rq_size + cmd_size + 15) & ~static_cast<size_t>(15);
	fq->flush_rq = static_cast<blkdev_requests *>(kzalloc(rq_size, GFP_KERNEL));
	if (!fq->flush_rq) {
		kfree(fq);
		return nullptr;
	}
	INIT_LIST_HEAD(&fq->flush_lists[0]);
	INIT_LIST_HEAD(&fq->flush_lists[1]);
	INIT_LIST_HEAD(&fq->data_in_flight);
	return fq;
}

void flush_sequencer_free(flush_sequencer *fq)
{
	if (!fq)
		return;
	kfree(fq->flush_rq);
	kfree(fq);
}

void flush_insert_request(blkdev_requests *rq)
{
	blkdev_queue *q = rq->q;
	unsigned int fflags = q->flush_flags;
	unsigned int policy = flush_policy(fflags, rq);

	rq->cmd_flags &= ~RQ_FLUSH;
	if (!(fflags & RQ_FUA))
		rq->cmd_flags &= ~RQ_FUA;

	if (!policy) {
		if (q->mq_ops)
			blk_mq_end_request(rq, 0);
		else
			__blk_end_request(rq, 0, 0);
		return;
	}
	// Data alone: an ordinary request.
	if (policy == FLUSH_STEP_DATA) {
		if (q->mq_ops)
			mq_insert_request(rq, false, false, true);
		else
			list_add_tail(&rq->queuelist, &q->dispatch_list);
		return;
	}

	memset(&rq->flush, 0, sizeof(rq->flush));
	INIT_LIST_HEAD(&rq->flush.list);
	rq->cmd_flags |= RQ_FLUSH_SEQ;
	rq->flush.saved_end_io = rq->end_io;
	if (!q->mq_ops) {
		rq->end_io = flush_data_done;
		flush_complete_step(rq, q->fq, FLUSH_STEPS_ALL & ~policy, 0);
		return;
	}
	rq->end_io = mq_flush_data_done;
	flush_sequencer *fq = flush_sequencer_of(rq);
	spin_lock_irq(&fq->mq_flush_lock);
	flush_complete_step(rq, fq, FLUSH_STEPS_ALL & ~policy, 0);
	spin_unlock_irq(&fq->mq_flush_lock);
}

int blkdev_issue_flush(bdev_cache *bdev, gfp_t gfp, sector_t *error_sector)
{
	if (!bdev->bd_gendisk)
		return -ENXIO;
	blkdev_queue *q = bdev_get_queue(bdev);
	if (!q || !q->make_request_fn)
		return -ENXIO;
	bio *b = bio_alloc(gfp, 0);
	if (!b)
		return -ENOMEM;
	b->bio_bdev = bdev;
	int ret = submit_bio_wait(static_cast<int>(RQ_WRITE | RQ_SYNC | RQ_NOIDLE | RQ_FLUSH), b);
	if (error_sector)
		*error_sector = b->bio_sector;
	bio_put(b);
	return ret;
}

}  // namespace quarn
