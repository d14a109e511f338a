// The multi-queue request engine (see blk_mq.h): tag sets with their
// preallocated requests, queue set-up and teardown, entering a queue,
// request allocation, submission through the software queues with
// merging and the plug, hardware-queue runs, completion, requeueing,
// time-outs and freezing.
#include "atomic_rmw.h"
#include "blk_mq.h"

#include "blk_internal.h"
#include "err.h"
#include "errno.h"
#include "genhd.h"
#include "jiffies.h"
#include "list_sort.h"
#include "page.h"
#include "panic.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "timer.h"

namespace quarn {

namespace {

// Queues join this list at the end of blk_mq_init_allocated_queue and leave it in mq_free_queue,
// both under all_q_mutex. mq_hotplug_lock takes the same mutex, so the list cannot change while a
// hotplug caller holds it.
LIST_HEAD(all_q_list);
DEFINE_MUTEX(all_q_mutex);

constexpr unsigned int MQ_MAX_MAP_ORDER = 4;
// The merge search looks at no more than this many requests, so the time the software queue's lock
// is held does not grow with the queue's length.
constexpr unsigned int MQ_MERGE_LOOKBACK = 8;

size_t order_to_size(unsigned int order) { return static_cast<size_t>(PAGE_SIZE) << order; }

mq_hw_queue *hctx_of(blkdev_queue *q, mq_sw_queue *ctx) { return mq_ops_of(q)->map_queue(q, static_cast<int>(ctx->cpu)); }

// Returns whether the bit was set before the call. When two paths race to set it, one of them sees
// false and owns the transition.
bool test_and_set_atom(blkdev_requests *rq, unsigned int bit)
{
	return rmw_fetch_or(&rq->atomic_flags, 1u << bit, __ATOMIC_ACQ_REL) & (1u << bit);
}
bool test_and_clear_atom(blkdev_requests *rq, unsigned int bit)
{
	return rmw_fetch_and(&rq->atomic_flags, ~(1u << bit), __ATOMIC_ACQ_REL) & (1u << bit);
}

// ---- Entering and leaving ----

int queue_enter(blkdev_queue *q, gfp_t gfp)
{
	// The loop is needed because blk_mq_unfreeze_queue lowers the depth before it makes the
	// counter live again. A task that wakes in between fails the tryget and comes round once more.
	for (;;) {
		if (percpu_ref_tryget_live(&q->mq_usage_counter))
			return 0;
		if (!(gfp & __GFP_WAIT))
			return -EBUSY;
		// Sleeps until the last freeze is undone or the queue dies. Dying is tested before the
		// wait's own result, so a dying queue gives -ENODEV even when a signal arrived too.
		int ret = wait_event_interruptible(q->mq_freeze_wq, !q->mq_freeze_depth || blk_queue_dying(q));
		if (blk_queue_dying(q))
			return -ENODEV;
		if (ret)
			return ret;
	}
}

void queue_exit(blkdev_queue *q) { percpu_ref_put(&q->mq_usage_counter); }

// Runs when the last reference goes after a kill, and wakes the task that waits for zero in
// blk_mq_freeze_queue.
void usage_counter_release(percpu_ref *ref)
{
	blkdev_queue *q = container_of(ref, &blkdev_queue::mq_usage_counter);
	wake_up_all(&q->mq_freeze_wq);
}

// ---- Requests ----

void rq_ctx_init(blkdev_queue *q, mq_sw_queue *ctx, blkdev_requests *rq, u64 rw_flags)
{
	// blk_rq_init resets the request, so the tag and the flags are carried across it. Without
	// this, the RQ_MQ_INFLIGHT that mq_get_request has just set would be lost and nr_active would
	// not be lowered on free.
	u64 flags = rq->cmd_flags;
	int tag = rq->tag;
	blk_rq_init(q, rq);
	rq->tag = tag;
	rq->mq_ctx = ctx;
	if (queue_flag(q, QUEUE_IO_STAT))
		rw_flags |= RQ_IO_STAT;
	rq->cmd_flags = flags | rw_flags;
	ctx->rq_dispatched[rw_is_sync(rw_flags)]++;
}

blkdev_requests *mq_get_request(mq_alloc_data *data, u64 rw_flags)
{
	unsigned int tag = mq_get_tag(data);
	if (tag == MQ_NO_TAG)
		return nullptr;
	mq_hw_queue *hctx = data->hctx;
	blkdev_requests *rq = hctx->tags->rqs[tag];
	// A busy mark means the active count is kept for this queue. The flag records that this
	// request was counted, so that freeing it undoes exactly what was done here.
	if (mq_tag_busy(hctx)) {
		rq->cmd_flags = RQ_MQ_INFLIGHT;
		atomic_inc(&hctx->nr_active);
	}
	rq->tag = static_cast<int>(tag);
	rq_ctx_init(data->q, data->ctx, rq, rw_flags);
	return rq;
}

void mq_free_request_in(mq_hw_queue *hctx, mq_sw_queue *ctx, blkdev_requests *rq)
{
	blkdev_queue *q = rq->q;
	ctx->rq_completed[rq_is_sync(rq)]++;
	if (rq->cmd_flags & RQ_MQ_INFLIGHT)
		atomic_dec(&hctx->nr_active);
	// The tag is read and the request's state cleared before the tag goes back. Once mq_put_tag
	// has run, another task can be given the same tag and with it this same request.
	unsigned int tag = static_cast<unsigned int>(rq->tag);
	rq->cmd_flags = 0;
	test_and_clear_atom(rq, RQ_ATOM_STARTED);
	mq_put_tag(hctx, tag, &ctx->last_tag);
	// Drops the reference taken by queue_enter. It comes last, so a freeze that sees the counter
	// at zero knows that the tags are back as well.
	queue_exit(q);
}

// Unstarting: a request that goes back to a list.
void mq_unstart_request(blkdev_requests *rq)
{
	blkdev_queue *q = rq->q;
	// Takes back the extra drain segment that blk_mq_start_request added. The test on the old bit
	// makes a second call harmless to the segment count.
	if (test_and_clear_atom(rq, RQ_ATOM_STARTED) && q->dma_drain_size && blk_rq_bytes(rq))
		rq->nr_phys_segments--;
}

// ---- Software queues ----

void insert_in_ctx(mq_hw_queue *hctx, blkdev_requests *rq, bool at_head)
{
	mq_sw_queue *ctx = mq_rq_ctx(rq);
	if (at_head)
		list_add(&rq->queuelist, &ctx->rq_list);
	else
		list_add_tail(&rq->queuelist, &ctx->rq_list);
	// The mark is set with the software queue's lock held by the caller, after the request is on
	// the list, so a run that finds the bit and then takes the lock finds the request too.
	mq_mark_sw_pending(hctx, ctx);
}

// Moves the requests of every pending software queue to the list.
void flush_busy_ctxs(mq_hw_queue *hctx, list_link *list)
{
	mq_pending_map *map = &hctx->ctx_map;
	for (unsigned int i = 0; i < map->size; i++) {
		mq_bitmap_word *w = &map->map[i];
		while (u32 bits = __atomic_load_n(&w->word, __ATOMIC_RELAXED)) {
			unsigned int bit = static_cast<unsigned int>(__builtin_ctz(bits));
			// The bit's place in the whole map is also the index into ctxs. With 8 bits per word,
			// bit 3 of word 1 gives 1 * 8 + 3 = 11.
			unsigned int index = i * map->bits_per_word + bit;
			if (index >= hctx->nr_ctx)
				break;
			// The bit is cleared before the list is taken. A request inserted after the splice
			// sets it again and is found by a later pass; clearing afterwards could wipe that new
			// mark and strand the request.
			rmw_fetch_and(&w->word, ~(1u << bit), __ATOMIC_ACQ_REL);
			mq_sw_queue *ctx = hctx->ctxs[index];
			spin_lock(&ctx->lock);
			list_splice_tail_init(&ctx->rq_list, list);
			spin_unlock(&ctx->lock);
		}
	}
}

// A hint read without locks: either a marked software queue or a leftover on the dispatch list
// counts as work.
bool mq_has_pending(mq_hw_queue *hctx)
{
	for (unsigned int i = 0; i < hctx->ctx_map.size; i++)
		if (hctx->ctx_map.map[i].word)
			return true;
	return !list_empty(&hctx->dispatch);
}

// ---- Running ----

void mq_dispatch_hw_queue(mq_hw_queue *hctx)
{
	if (mq_hctx_stopped(hctx))
		return;
	blkdev_queue *q = hctx->queue;
	const mq_driver_ops *ops = mq_ops_of(q);
	hctx->run++;

	LIST_HEAD(rq_list);
	flush_busy_ctxs(hctx, &rq_list);
	// The first test avoids the lock in the common empty case, and the second repeats it under the
	// lock. Leftovers of an earlier run are spliced in front of the new requests, so older work
	// goes out first.
	if (!list_empty(&hctx->dispatch)) {
		spin_lock(&hctx->lock);
		if (!list_empty(&hctx->dispatch))
			list_splice_init(&hctx->dispatch, &rq_list);
		spin_unlock(&hctx->lock);
	}

	// The first request of a run goes out at once; the driver may hold
	// back later ones on the deferred list.
	LIST_HEAD(driver_list);
	list_link *dptr = nullptr;
	unsigned int queued = 0;
	while (!list_empty(&rq_list)) {
		blkdev_requests *rq = list_first_entry(&rq_list, blkdev_requests, queuelist);
		list_del_init(&rq->queuelist);
		// The request is already off the list here, so the third field is true exactly for the
		// last request of the run.
		mq_queue_data bd = {rq, dptr, list_empty(&rq_list)};
		int ret = ops->queue_rq(hctx, &bd);
		if (ret == MQ_RQ_OK) {
			queued++;
		} else if (ret == MQ_RQ_BUSY) {
			// A busy driver did not take the request. It returns to the front, so the order is
			// kept when the rest moves to the dispatch list below.
			list_add(&rq->queuelist, &rq_list);
			mq_unstart_request(rq);
			break;
		} else {
			if (ret != MQ_RQ_ERROR)
				printk(KERN_ERR "blk-mq: bad return on queue: %d\n", ret);
			// The request fails with -EIO, and the loop goes on with the next one.
			rq->errors = -EIO;
			blk_mq_end_request(rq, rq->errors);
		}
		// next and prev are equal for an empty list and for a list of one, so the deferred list is
		// offered once at least two requests remain after the current one.
		if (!dptr && rq_list.next != rq_list.prev)
			dptr = &driver_list;
	}

	// A histogram of run sizes by powers of two: slot 0 counts runs that queued nothing, 1 request
	// goes to slot 1, and 5 requests go to slot fls(5) = 3. Runs of 512 or more are not counted.
	if (!queued)
		hctx->dispatched[0]++;
	else if (queued < 512)
		hctx->dispatched[fls(queued)]++;

	// What the driver refused waits on the dispatch list. The new run is asynchronous, so it goes
	// through the worker and does not recurse into this function.
	if (!list_empty(&rq_list)) {
		spin_lock(&hctx->lock);
		list_splice(&rq_list, &hctx->dispatch);
		spin_unlock(&hctx->lock);
		mq_run_hw_queue(hctx, true);
	}
}

int hctx_next_cpu(mq_hw_queue *hctx)
{
	if (hctx->queue->nr_hw_queues == 1)
		return WORK_CPU_UNBOUND;
	if (--hctx->next_cpu_batch <= 0) {
		// The only CPU follows itself in every mask.
		hctx->next_cpu_batch = static_cast<int>(MQ_CPU_BATCH);
	}
	return hctx->next_cpu;
}

// The work item sits inside a delayed_work, which sits inside the hardware queue, so two steps are
// needed to get back to the queue.
void mq_run_work_fn(work_struct *work)
{
	delayed_work *dwork = container_of(work, &delayed_work::work);
	mq_dispatch_hw_queue(container_of(dwork, &mq_hw_queue::run_work));
}

void mq_delay_work_fn(work_struct *work)
{
	delayed_work *dwork = container_of(work, &delayed_work::work);
	mq_hw_queue *hctx = container_of(dwork, &mq_hw_queue::delay_work);
	// The old value decides: the queue is run only if this call was the one that cleared the
	// stopped bit. If someone restarted the queue in the meantime, nothing is left to do.
	if (rmw_fetch_and(&hctx->state, ~(1ul << MQ_HW_STOPPED), __ATOMIC_ACQ_REL) & (1ul << MQ_HW_STOPPED))
		mq_dispatch_hw_queue(hctx);
}

// ---- Requeueing ----

void mq_requeue_work(work_struct *work)
{
	blkdev_queue *q = container_of(work, &blkdev_queue::requeue_work);
	LIST_HEAD(rq_list);
	unsigned long flags;
	// The whole list is taken in one step with interrupts off, and the inserts then run without
	// requeue_lock, since they take the software queues' locks.
	spin_lock_irqsave(&q->requeue_lock, flags);
	list_splice_init(&q->requeue_list, &rq_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);

	blkdev_requests *rq, *next;
	// Marked requests go to the head one by one, which turns their order round. If A and then B
	// were requeued at the head, the list holds B, A; inserting B and then A at the head leaves A
	// in front of B again.
	list_for_each_entry_safe(rq, next, &rq_list, queuelist) {
		if (!(rq->cmd_flags & RQ_SOFTBARRIER))
			continue;
		// The mark stands for one pass through this work. Left set, it would still be on the
		// request at a later requeue to the tail and send it to the head.
		rq->cmd_flags &= ~RQ_SOFTBARRIER;
		list_del_init(&rq->queuelist);
		mq_insert_request(rq, true, false, false);
	}
	// The unmarked rest goes to the tail in list order. None of the inserts starts a run, because
	// the call at the end runs all the hardware queues.
	while (!list_empty(&rq_list)) {
		rq = list_first_entry(&rq_list, blkdev_requests, queuelist);
		list_del_init(&rq->queuelist);
		mq_insert_request(rq, false, false, false);
	}
	// This also clears the stopped bit of each hardware queue, so a requeue restarts queues that a
	// driver had stopped.
	blk_mq_start_hw_queues(q);
}

// ---- Submission ----

void bio_to_request(blkdev_requests *rq, bio *b)
{
	request_init_from_bio(rq, b);
	// Accounting starts when the request has its bio, and only if RQ_IO_STAT was set at
	// allocation. Turning statistics on later does not affect requests already allocated.
	if (rq->rq_disk && (rq->cmd_flags & RQ_IO_STAT) && blk_rq_is_fs(rq))
		io_acct_start(rq, true);
}

// A merge of the bio into one of the software queue's newest requests
// (its lock held).
bool merge_in_ctx(blkdev_queue *q, mq_sw_queue *ctx, bio *b)
{
	unsigned int checked = MQ_MERGE_LOOKBACK;
	blkdev_requests *rq;
	list_for_each_entry_reverse(rq, &ctx->rq_list, queuelist) {
		// The counter is tested before it is lowered, so eight requests are examined and the ninth
		// ends the search.
		if (!checked--)
			break;
		if (!rq_bio_merge_compatible(rq, b))
			continue;
		int where = rq_bio_merge_position(rq, b);
		if (where == MERGE_NONE)
			continue;
		if (where == MERGE_BACK ? rq_append_bio(q, rq, b) : rq_prepend_bio(q, rq, b)) {
			ctx->rq_merged++;
			return true;
		}
		// A request that fits by position but refused the bio ends the search; older requests are
		// not tried.
		break;
	}
	return false;
}

// The request into its software queue, or the bio merged there and the
// request given back: true when merged.
bool queue_or_merge(mq_hw_queue *hctx, mq_sw_queue *ctx, blkdev_requests *rq, bio *b)
{
	blkdev_queue *q = hctx->queue;
	if ((hctx->flags & MQ_SHOULD_MERGE) && !blk_queue_nomerges(q)) {
		// The search and the insert happen under one hold of the lock, so no other request can
		// enter the queue between a failed search and the insert.
		spin_lock(&ctx->lock);
		if (merge_in_ctx(q, ctx, b)) {
			spin_unlock(&ctx->lock);
			// The bio now lives in another request, so the fresh one is freed unused, which
			// returns its tag and its usage reference. This happens after the unlock because it
			// needs none of the queue's state.
			mq_free_request_in(hctx, ctx, rq);
			return true;
		}
		bio_to_request(rq, b);
		insert_in_ctx(hctx, rq, false);
		spin_unlock(&ctx->lock);
		return false;
	}
	// With merging off there is nothing to search, so the request is filled before the lock is
	// taken and the lock covers just the insert.
	bio_to_request(rq, b);
	spin_lock(&ctx->lock);
	insert_in_ctx(hctx, rq, false);
	spin_unlock(&ctx->lock);
	return false;
}

// Enters the queue and allocates a request for the bio. The usage reference taken here stays with
// the request until mq_free_request_in drops it, which is how a freeze waits for requests in
// flight.
blkdev_requests *map_request(blkdev_queue *q, bio *b, mq_alloc_data *data)
{
	if (queue_enter(q, GFP_KERNEL)) {
		// The bio is ended here when the queue cannot be entered, so the callers just return on
		// null.
		bio_endio(b, -EIO);
		return nullptr;
	}
	u64 rw = b->bio_op & RQ_WRITE;
	if (rw_is_sync(b->bio_op))
		rw |= RQ_SYNC;
	mq_sw_queue *ctx = mq_ctx(q, 0);
	*data = {q, GFP_ATOMIC, false, ctx, hctx_of(q, ctx)};
	blkdev_requests *rq = mq_get_request(data, rw);
	if (!rq) {
		mq_dispatch_hw_queue(data->hctx);
		data->gfp = GFP_NOIO;
		rq = mq_get_request(data, rw);
	}
	data->hctx->queued++;
	return rq;
}

// A bio with a flush or forced unit access goes to the flush machine.
void flush_bio(mq_hw_queue *hctx, blkdev_requests *rq, bio *b)
{
	bio_to_request(rq, b);
	flush_insert_request(rq);
	// The run is asynchronous, so the submitter does not dispatch the flush in its own context.
	mq_run_hw_queue(hctx, true);
}

void make_request_single(blkdev_queue *q, bio *b)
{
	bool is_sync = rw_is_sync(b->bio_op);
	bool is_flush_fua = b->bio_op & (RQ_FLUSH | RQ_FUA);
	// Only asynchronous bios without flush or forced unit access are held in the plug; a
	// synchronous one has someone waiting for it.
	bool use_plug = !is_sync && !is_flush_fua;
	unsigned int request_count = 0;

	// Merging with a plugged request is tried before anything is allocated, so a hit costs neither
	// a tag nor a usage reference.
	if (use_plug && !blk_queue_nomerges(q) && plug_try_merge(q, b, &request_count))
		return;
	mq_alloc_data data;
	blkdev_requests *rq = map_request(q, b, &data);
	if (!rq)
		return;

	if (is_flush_fua) {
		flush_bio(data.hctx, rq, b);
		return;
	}
	if (use_plug) {
		if (task_plug *plug = get_current()->plug) {
			bio_to_request(rq, b);
			// A full plug is flushed before the request is added, so the new request starts the
			// next batch.
			if (request_count >= BLK_MAX_REQUEST_COUNT)
				blk_plug_flush_to_queues(plug, false);
			list_add_tail(&rq->queuelist, &plug->mq_list);
			return;
		}
	}
	// A merged bio needs no run of its own. Otherwise a synchronous bio is dispatched in the
	// caller's context and an asynchronous one through the worker.
	if (!queue_or_merge(data.hctx, data.ctx, rq, b))
		mq_run_hw_queue(data.hctx, !is_sync);
}

void make_request_multi(blkdev_queue *q, bio *b)
{
	bool is_sync = rw_is_sync(b->bio_op);
	bool is_flush_fua = b->bio_op & (RQ_FLUSH | RQ_FUA);
	mq_alloc_data data;
	blkdev_requests *rq = map_request(q, b, &data);
	if (!rq)
		return;

	if (is_flush_fua) {
		flush_bio(data.hctx, rq, b);
		return;
	}
	// A synchronous bio skips the software queue and goes straight to the driver, unless the queue
	// asks for deferred issue. The request is alone, so it is marked as the last and no deferred
	// list is offered.
	if (is_sync && !(data.hctx->flags & MQ_DEFER_ISSUE)) {
		bio_to_request(rq, b);
		mq_queue_data bd = {rq, nullptr, true};
		int ret = mq_ops_of(q)->queue_rq(data.hctx, &bd);
		if (ret == MQ_RQ_OK)
			return;
		// The driver may have started the request before it refused it, so the started state is
		// undone before the request is either queued or failed.
		mq_unstart_request(rq);
		if (ret != MQ_RQ_BUSY) {
			rq->errors = -EIO;
			blk_mq_end_request(rq, rq->errors);
			return;
		}
		// Busy: an ordinary request from here (the bio is in it).
		spin_lock(&data.ctx->lock);
		insert_in_ctx(data.hctx, rq, false);
		spin_unlock(&data.ctx->lock);
		mq_run_hw_queue(data.hctx, !is_sync);
		return;
	}
	if (!queue_or_merge(data.hctx, data.ctx, rq, b))
		mq_run_hw_queue(data.hctx, !is_sync);
}

// Software queues in the order of their records, then by start sector.
int plug_rq_cmp(void *, list_link *a, list_link *b)
{
	blkdev_requests *rqa = container_of(a, &blkdev_requests::queuelist);
	blkdev_requests *rqb = container_of(b, &blkdev_requests::queuelist);
	// Comparing the addresses of the software queues brings the requests of one software queue
	// together, which is what mq_flush_plug_list needs for its batches. As each queue has its own
	// array of them, requests of different devices are separated too.
	if (rqa->mq_ctx != rqb->mq_ctx)
		return rqa->mq_ctx > rqb->mq_ctx ? 1 : -1;
	// Equal or lower sectors give 0, and list_sort is stable, so requests for the same sector keep
	// the order in which they were plugged.
	return blk_rq_pos(rqa) > blk_rq_pos(rqb) ? 1 : 0;
}

void insert_list(blkdev_queue *q, mq_sw_queue *ctx, list_link *list, bool from_schedule)
{
	// The system's one CPU is always online: the list stays where it is.
	mq_hw_queue *hctx = hctx_of(q, ctx);
	// The batch enters under a single hold of the lock and is followed by a single run, which is
	// the gain of plugging.
	spin_lock(&ctx->lock);
	while (!list_empty(list)) {
		blkdev_requests *rq = list_first_entry(list, blkdev_requests, queuelist);
		list_del_init(&rq->queuelist);
		rq->mq_ctx = ctx;
		insert_in_ctx(hctx, rq, false);
	}
	spin_unlock(&ctx->lock);
	mq_run_hw_queue(hctx, from_schedule);
}

// ---- Time-outs ----

struct timeout_data {
	// The earliest deadline found so far by check_expired; it has a meaning only when next_set is
	// true, since 0 is a valid jiffies value.
	unsigned long next;
	bool next_set;
};

void rq_timed_out(blkdev_requests *rq, bool reserved)
{
	if (!((rq->atomic_flags >> RQ_ATOM_STARTED) & 1))
		return;
	const mq_driver_ops *ops = mq_ops_of(rq->q);
	int ret = ops->timeout ? ops->timeout(rq, reserved) : BLK_EH_RESET_TIMER;
	switch (ret) {
	case BLK_EH_HANDLED:
		// The request is finished directly. blk_mq_complete_request would do nothing here, because
		// the scan has already set RQ_ATOM_COMPLETE.
		if (!rq->q->softirq_done_fn)
			blk_mq_end_request(rq, rq->errors);
		else
			rq->q->softirq_done_fn(rq);
		break;
	case BLK_EH_RESET_TIMER:
		// The timer is armed anew before the complete bit is cleared. From the clearing on, the
		// driver's own completion can take the request again.
		request_timer_add(rq);
		test_and_clear_atom(rq, RQ_ATOM_COMPLETE);
		break;
	case BLK_EH_NOT_HANDLED:
		// The complete bit stays set, so later calls of blk_mq_complete_request are ignored until
		// blk_mq_start_request clears it.
		break;
	default:
		printk(KERN_ERR "block: bad eh return: %d\n", ret);
		break;
	}
}

void check_expired(mq_hw_queue *hctx, blkdev_requests *rq, void *priv, bool reserved)
{
	auto *data = static_cast<timeout_data *>(priv);
	// A request that was never started has no running timer. On a dying queue it is failed here,
	// since it may otherwise never reach the driver.
	if (!((rq->atomic_flags >> RQ_ATOM_STARTED) & 1)) {
		if (blk_queue_dying(hctx->queue)) {
			rq->errors = -EIO;
			blk_mq_complete_request(rq);
		}
		return;
	}
	if (rq->cmd_flags & RQ_NO_TIMEOUT)
		return;
	if (time_after_eq(jiffies, rq->deadline)) {
		// Setting the complete bit decides the race with a normal completion: whichever side sets
		// it first handles the request, and the other leaves it alone.
		if (!test_and_set_atom(rq, RQ_ATOM_COMPLETE))
			rq_timed_out(rq, reserved);
	} else if (!data->next_set || time_after(data->next, rq->deadline)) {
		// Keeps the minimum: at time 200, deadlines of 500 and then 300 leave 300. time_after
		// compares correctly across a wrap of jiffies.
		data->next = rq->deadline;
		data->next_set = true;
	}
}

// ---- Hardware queues: set-up and exit ----

void exit_hctx(mq_tag_set *set, mq_hw_queue *hctx, unsigned int idx)
{
	// The flush request is numbered after the ordinary tags, one for each hardware queue. With a
	// depth of 64, queue 2 uses 64 + 2 = 66, the same number that init_hctx passed to
	// init_request.
	unsigned int flush_index = set->queue_depth + idx;
	mq_tag_idle(hctx);
	// The driver's hook needs the flush request, so it runs before flush_sequencer_free releases
	// it.
	if (set->ops->exit_request)
		set->ops->exit_request(set->driver_data, hctx->fq->flush_rq, idx, flush_index);
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, idx);
	mq_cpu_notifier_unregister(&hctx->cpu_notifier);
	flush_sequencer_free(hctx->fq);
	hctx->fq = nullptr;
	kfree(hctx->ctxs);
	// Cleared because mq_release frees ctxs again for each hardware queue, and kfree of null does
	// nothing.
	hctx->ctxs = nullptr;
	mq_pending_map_free(&hctx->ctx_map);
}

// A dead CPU's requests go to the current CPU's software queue.
int hctx_cpu_notify(void *data, unsigned long action, unsigned int cpu)
{
	auto *hctx = static_cast<mq_hw_queue *>(data);
	if (action != MQ_CPU_DEAD && action != MQ_CPU_DEAD_FROZEN)
		return 1;
	blkdev_queue *q = hctx->queue;
	mq_sw_queue *ctx = mq_ctx(q, cpu);
	LIST_HEAD(tmp);
	spin_lock(&ctx->lock);
	if (!list_empty(&ctx->rq_list)) {
		// The requests pass through a private list, so the locks of the two software queues are
		// never held together. The pending bit is cleared under the same lock that emptied the
		// list.
		list_splice_init(&ctx->rq_list, &tmp);
		mq_clear_sw_pending(hctx, ctx);
	}
	spin_unlock(&ctx->lock);
	if (list_empty(&tmp))
		return 1;
	mq_sw_queue *here = mq_ctx(q, 0);
	spin_lock(&here->lock);
	while (!list_empty(&tmp)) {
		blkdev_requests *rq = list_first_entry(&tmp, blkdev_requests, queuelist);
		// The owner must follow the move: freeing and requeueing find the software queue through
		// mq_ctx.
		rq->mq_ctx = here;
		list_move_tail(&rq->queuelist, &here->rq_list);
	}
	mq_hw_queue *target = hctx_of(q, here);
	mq_mark_sw_pending(target, here);
	spin_unlock(&here->lock);
	mq_run_hw_queue(target, true);
	return 1;
}

int init_hctx(blkdev_queue *q, mq_tag_set *set, mq_hw_queue *hctx, unsigned int idx)
{
	int node = hctx->numa_node;
	if (node == -1)
		node = hctx->numa_node = set->numa_node;
	INIT_DELAYED_WORK(&hctx->run_work, mq_run_work_fn);
	INIT_DELAYED_WORK(&hctx->delay_work, mq_delay_work_fn);
	spin_lock_init(&hctx->lock);
	INIT_LIST_HEAD(&hctx->dispatch);
	hctx->queue = q;
	hctx->queue_num = idx;
	hctx->flags = set->flags;
	mq_cpu_notifier_init(&hctx->cpu_notifier, hctx_cpu_notify, hctx);
	mq_cpu_notifier_register(&hctx->cpu_notifier);
	// The tag map belongs to the set, so queues of the same set with the same index use the same
	// tags and requests.
	hctx->tags = set->tags[idx];

	hctx->ctxs = static_cast<mq_sw_queue **>(kzalloc(MQ_NR_CPUS * sizeof(mq_sw_queue *), GFP_KERNEL));
	if (!hctx->ctxs)
		goto unregister;
	if (mq_pending_map_alloc(&hctx->ctx_map, MQ_NR_CPUS, node))
		goto free_ctxs;
	// No software queues are attached yet; while this is zero, flush_busy_ctxs takes nothing from
	// the map.
	hctx->nr_ctx = 0;
	if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, idx))
		goto free_map;
	hctx->fq = flush_sequencer_alloc(q, node, set->cmd_size);
	if (!hctx->fq)
		goto exit_driver;
	if (set->ops->init_request &&
	    set->ops->init_request(set->driver_data, hctx->fq->flush_rq, idx, set->queue_depth + idx,
				   static_cast<unsigned int>(node)))
		goto free_fq;
	return 0;

// The labels undo the steps in reverse order, each falling into the next. Whatever the driver's
// hooks returned, the caller gets -ENOMEM.
free_fq:
	flush_sequencer_free(hctx->fq);
	hctx->fq = nullptr;
exit_driver:
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, idx);
free_map:
	mq_pending_map_free(&hctx->ctx_map);
free_ctxs:
	kfree(hctx->ctxs);
	hctx->ctxs = nullptr;
unregister:
	mq_cpu_notifier_unregister(&hctx->cpu_notifier);
	return -ENOMEM;
}

// Whether the set's queues share its tags: with more than one queue.
void update_tag_set_depth(mq_tag_set *set)
{
	// The ends of the list differ only when it holds two or more queues. Both callers hold
	// tag_list_lock, so the answer stays true throughout the loop.
	bool shared = set->tag_list.next != set->tag_list.prev;
	blkdev_queue *q;
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		// The flag changes with the queue frozen and no request in flight, so no request is
		// allocated under one sharing mode and freed under the other.
		blk_mq_freeze_queue(q);
		for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
			mq_hw_queue *hctx = mq_hctx(q, i);
			if (shared)
				hctx->flags |= MQ_TAG_SHARED;
			else
				hctx->flags &= ~MQ_TAG_SHARED;
		}
		blk_mq_unfreeze_queue(q);
	}
}

}  // namespace

// ---- Tag sets ----

mq_tags *mq_alloc_rq_map(mq_tag_set *set, unsigned int hctx_idx)
{
	unsigned int depth = set->queue_depth;
	mq_tags *tags = mq_tags_create(depth, set->reserved_tags, set->numa_node, mq_flags_alloc_policy(set->flags));
	if (!tags)
		return nullptr;
	constexpr gfp_t gfp = GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY;
	tags->rqs = static_cast<blkdev_requests **>(kzalloc(depth * sizeof(blkdev_requests *), gfp));
	tags->blocks = static_cast<mq_page_block *>(kzalloc(depth * sizeof(mq_page_block), gfp));
	if (!tags->rqs || !tags->blocks) {
		kfree(tags->rqs);
		kfree(tags->blocks);
		mq_tags_free(tags);
		return nullptr;
	}
	// Each request is followed by the driver's own data, and the sum is rounded up to a multiple
	// of 16: 300 bytes become (300 + 15) & ~15 = 304.
	size_t rq_size = (sizeof(blkdev_requests) + set->cmd_size + 15) & ~static_cast<size_t>(15);
	size_t left = rq_size * depth;
	for (unsigned int i = 0; i < depth;) {
		unsigned int order = MQ_MAX_MAP_ORDER;
		// Picks the smallest order that holds all that is left, up to the maximum. With 4096-byte
		// pages, 32 requests of 304 bytes need 9728 bytes, and the order falls from 4 to 2, as
		// 8192 bytes would be too few.
		while (order && left < order_to_size(order - 1))
			order--;
		page *pg;
		for (;;) {
			// The pages must be zeroed: rq_ctx_init keeps the flags it finds in a request, so the
			// first use relies on them being zero. When large blocks are scarce, smaller ones are
			// tried until a block could not hold even one request.
			pg = alloc_pages(gfp | __GFP_ZERO, order);
			if (pg || !order)
				break;
			order--;
			if (order_to_size(order) < rq_size) {
				pg = nullptr;
				break;
			}
		}
		if (!pg)
			goto fail;
		// Each block holds at least one request, so an array of depth entries is always large
		// enough.
		tags->blocks[tags->nr_blocks++] = {pg, order};
		char *p = static_cast<char *>(page_address(pg));
		// Requests do not cross from one block to the next; the remainder of a block is left
		// unused. A 16384-byte block holds 53 requests of 304 bytes, cut to the 32 still wanted in
		// the example above.
		unsigned int per_block = static_cast<unsigned int>(order_to_size(order) / rq_size);
		unsigned int to_do = per_block < depth - i ? per_block : depth - i;
		left -= to_do * rq_size;
		for (unsigned int j = 0; j < to_do; j++, i++, p += rq_size) {
			auto *rq = reinterpret_cast<blkdev_requests *>(p);
			tags->rqs[i] = rq;
			if (set->ops->init_request &&
			    set->ops->init_request(set->driver_data, rq, hctx_idx, i, static_cast<unsigned int>(set->numa_node))) {
				// The driver did not set this request up, so its slot is emptied and
				// mq_free_rq_map does not call exit_request for it.
				tags->rqs[i] = nullptr;
				goto fail;
			}
		}
	}
	return tags;
fail:
	mq_free_rq_map(set, tags, hctx_idx);
	return nullptr;
}

// Also takes a half-built map: empty slots are skipped and only the blocks counted so far are
// freed. The driver's hook runs first, while the requests' memory still exists.
void mq_free_rq_map(mq_tag_set *set, mq_tags *tags, unsigned int hctx_idx)
{
	if (tags->rqs && set->ops->exit_request) {
		for (unsigned int i = 0; i < tags->nr_tags; i++)
			if (tags->rqs[i])
				set->ops->exit_request(set->driver_data, tags->rqs[i], hctx_idx, i);
	}
	for (unsigned int i = 0; i < tags->nr_blocks; i++)
		__free_pages(tags->blocks[i].pg, tags->blocks[i].order);
	kfree(tags->blocks);
	kfree(tags->rqs);
	mq_tags_free(tags);
}

int blk_mq_alloc_tag_set(mq_tag_set *set)
{
	if (!set->nr_hw_queues || !set->queue_depth)
		return -EINVAL;
	// At least one tag must remain outside the reserved ones.
	if (set->queue_depth < set->reserved_tags + 1)
		return -EINVAL;
	if (!set->ops || !set->ops->queue_rq || !set->ops->map_queue)
		return -EINVAL;
	if (set->queue_depth > MQ_MAX_DEPTH) {
		printk(KERN_INFO "blk-mq: reduced tag depth to %u\n", MQ_MAX_DEPTH);
		set->queue_depth = MQ_MAX_DEPTH;
	}
	set->tags = static_cast<mq_tags **>(kzalloc(set->nr_hw_queues * sizeof(mq_tags *), GFP_KERNEL));
	if (!set->tags)
		return -ENOMEM;

	unsigned int depth = set->queue_depth;
	bool made = false;
	// If any map cannot be built, all are dropped and the depth is halved for another try. From
	// 256 with 8 reserved tags it tries 128, 64, 32 and 16, and gives up at 8, which would leave
	// no ordinary tag.
	while (set->queue_depth >= set->reserved_tags + 1) {
		unsigned int i = 0;
		for (; i < set->nr_hw_queues; i++) {
			set->tags[i] = mq_alloc_rq_map(set, i);
			if (!set->tags[i])
				break;
		}
		if (i == set->nr_hw_queues) {
			made = true;
			break;
		}
		// The map that failed has already cleaned up after itself, so this starts with the one
		// before it.
		while (i--) {
			mq_free_rq_map(set, set->tags[i], i);
			set->tags[i] = nullptr;
		}
		set->queue_depth >>= 1;
	}
	if (!made) {
		printk(KERN_ERR "blk-mq: failed to allocate request map\n");
		kfree(set->tags);
		set->tags = nullptr;
		return -ENOMEM;
	}
	if (depth != set->queue_depth)
		printk(KERN_INFO "blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
	mutex_init(&set->tag_list_lock);
	INIT_LIST_HEAD(&set->tag_list);
	return 0;
}

// The hardware queues point straight into these maps, so every queue of the set must be gone
// before this is called.
void blk_mq_free_tag_set(mq_tag_set *set)
{
	for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
		if (set->tags[i])
			mq_free_rq_map(set, set->tags[i], i);
	}
	kfree(set->tags);
	set->tags = nullptr;
}

// ---- Queues ----

blkdev_queue *blk_mq_init_queue(mq_tag_set *set)
{
	blkdev_queue *q = blk_alloc_queue_node(GFP_KERNEL, set->numa_node);
	if (!q)
		return ERR_PTR<blkdev_queue>(-ENOMEM);
	blkdev_queue *r = blk_mq_init_allocated_queue(set, q);
	// The queue was allocated here, so it is cleaned up here. A caller that passes its own queue
	// to blk_mq_init_allocated_queue still owns it after a failure.
	if (IS_ERR(r))
		blk_cleanup_queue(q);
	return r;
}

blkdev_queue *blk_mq_init_allocated_queue(mq_tag_set *set, blkdev_queue *q)
{
	auto *ctxs = static_cast<mq_sw_queue *>(kzalloc(MQ_NR_CPUS * sizeof(mq_sw_queue), GFP_KERNEL));
	auto **hctxs = static_cast<void **>(kzalloc(set->nr_hw_queues * sizeof(void *), GFP_KERNEL));
	unsigned int *map = mq_make_queue_map(set);
	// Counts the hardware queue structures made so far; the error path frees exactly that many, so
	// it must be valid before the first jump.
	unsigned int i = 0;
	if (!ctxs || !hctxs || !map)
		goto err_hctxs;
	for (; i < set->nr_hw_queues; i++) {
		auto *hctx = static_cast<mq_hw_queue *>(kzalloc(sizeof(mq_hw_queue), GFP_KERNEL));
		if (!hctx)
			goto err_hctxs;
		hctx->numa_node = mq_hw_queue_node(map, i);
		hctx->queue_num = i;
		hctxs[i] = hctx;
	}
	if (percpu_ref_init(&q->mq_usage_counter, usage_counter_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL))
		goto err_hctxs;

	setup_timer(&q->timeout, mq_rq_timer, reinterpret_cast<unsigned long>(q));
	blk_queue_rq_timeout(q, set->timeout ? set->timeout : MQ_DEFAULT_TIMEOUT);
	q->nr_queues = MQ_NR_CPUS;
	q->nr_hw_queues = set->nr_hw_queues;
	q->mq_map = map;
	q->queue_ctx = ctxs;
	q->queue_hw_ctx = hctxs;
	q->mq_ops = set->ops;
	q->queue_flag_word |= (1u << QUEUE_IO_STAT) | (1u << QUEUE_STACKABLE) | (1u << QUEUE_SAME_COMP);
	if (!(set->flags & MQ_SG_MERGE))
		queue_flag_set(q, QUEUE_NO_SG_MERGE);
	q->sg_reserved_size = 2147483647;
	INIT_WORK(&q->requeue_work, mq_requeue_work);
	INIT_LIST_HEAD(&q->requeue_list);
	spin_lock_init(&q->requeue_lock);

	// With several hardware queues, synchronous bios can be issued directly; with one,
	// asynchronous bios gather in the plug.
	blk_queue_make_request(q, q->nr_hw_queues > 1 ? make_request_multi : make_request_single);
	q->nr_requests = set->queue_depth;
	if (set->ops->complete)
		blk_queue_softirq_done(q, set->ops->complete);

	// The software queues must be ready before init_hctx, whose drivers' hooks may already look at
	// the queue.
	for (unsigned int cpu = 0; cpu < MQ_NR_CPUS; cpu++) {
		mq_sw_queue *ctx = mq_ctx(q, cpu);
		memset(ctx, 0, sizeof(*ctx));
		ctx->cpu = cpu;
		spin_lock_init(&ctx->lock);
		INIT_LIST_HEAD(&ctx->rq_list);
		ctx->queue = q;
	}
	for (i = 0; i < set->nr_hw_queues; i++) {
		if (init_hctx(q, set, mq_hctx(q, i), i)) {
			// The queues set up so far are taken down; the failed one has undone its own steps.
			// The counter is then reset to the full number, because all the structures were
			// allocated and the error path must free each of them.
			while (i--)
				exit_hctx(set, mq_hctx(q, i), i);
			percpu_ref_exit(&q->mq_usage_counter);
			i = set->nr_hw_queues;
			goto err_hctxs;
		}
	}

	mutex_lock(&all_q_mutex);
	list_add_tail(&q->all_q_node, &all_q_list);
	mutex_unlock(&all_q_mutex);

	mutex_lock(&set->tag_list_lock);
	q->tag_set = set;
	list_add_tail(&q->tag_set_list, &set->tag_list);
	// The new queue is already on the list here. If it is the second one, this call turns on tag
	// sharing for the first queue as well.
	update_tag_set_depth(set);
	mutex_unlock(&set->tag_list_lock);

	mq_map_sw_queues(q);
	return q;

err_hctxs:
	if (hctxs) {
		while (i--)
			kfree(hctxs[i]);
	}
	// The pointers are cleared so that the caller, who keeps the queue, does not find freed memory
	// in it. Those never allocated are null, which kfree accepts.
	q->queue_hw_ctx = nullptr;
	q->queue_ctx = nullptr;
	q->mq_ops = nullptr;
	q->mq_map = nullptr;
	kfree(map);
	kfree(hctxs);
	kfree(ctxs);
	return ERR_PTR<blkdev_queue>(-ENOMEM);
}

// Takes the queue out of its tag set and frees what the hardware queues hold, but leaves the
// hardware and software queue structures themselves to mq_release, which must come afterwards.
void mq_free_queue(blkdev_queue *q)
{
	auto *set = static_cast<mq_tag_set *>(q->tag_set);
	mutex_lock(&set->tag_list_lock);
	list_del_init(&q->tag_set_list);
	// The queue has left the list, so this updates those that remain; a single remaining queue
	// stops sharing.
	update_tag_set_depth(set);
	mutex_unlock(&set->tag_list_lock);

	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		exit_hctx(set, mq_hctx(q, i), i);
	percpu_ref_exit(&q->mq_usage_counter);
	kfree(q->mq_map);
	q->mq_map = nullptr;

	mutex_lock(&all_q_mutex);
	list_del_init(&q->all_q_node);
	mutex_unlock(&all_q_mutex);
}

void mq_release(blkdev_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		if (!hctx)
			continue;
		kfree(hctx->ctxs);
		kfree(hctx);
	}
	kfree(q->queue_hw_ctx);
	q->queue_hw_ctx = nullptr;
	kfree(q->queue_ctx);
	q->queue_ctx = nullptr;
}

mq_hw_queue *blk_mq_map_queue(blkdev_queue *q, int cpu) { return mq_hctx(q, q->mq_map[cpu]); }

void mq_hotplug_lock() { mutex_lock(&all_q_mutex); }
void mq_hotplug_unlock() { mutex_unlock(&all_q_mutex); }

// ---- Requests ----

blkdev_requests *blk_mq_alloc_request(blkdev_queue *q, int rw, gfp_t gfp, bool reserved)
{
	int ret = queue_enter(q, gfp);
	if (ret)
		return ERR_PTR<blkdev_requests>(ret);
	mq_sw_queue *ctx = mq_ctx(q, 0);
	// The first attempt has the wait flag removed. A caller that may wait gets a second one after
	// a run of the hardware queue, which can let requests finish and free their tags.
	mq_alloc_data data = {q, gfp & ~__GFP_WAIT, reserved, ctx, hctx_of(q, ctx)};
	blkdev_requests *rq = mq_get_request(&data, static_cast<u64>(rw));
	if (!rq && (gfp & __GFP_WAIT)) {
		mq_dispatch_hw_queue(data.hctx);
		data.gfp = gfp;
		rq = mq_get_request(&data, static_cast<u64>(rw));
	}
	if (!rq) {
		// Without a request nothing else would drop the reference from queue_enter, and a later
		// freeze would wait for ever.
		queue_exit(q);
		return ERR_PTR<blkdev_requests>(-EWOULDBLOCK);
	}
	return rq;
}

void blk_mq_free_hctx_request(mq_hw_queue *hctx, blkdev_requests *rq)
{
	mq_free_request_in(hctx, mq_rq_ctx(rq), rq);
}

void blk_mq_free_request(blkdev_requests *rq)
{
	mq_sw_queue *ctx = mq_rq_ctx(rq);
	mq_free_request_in(hctx_of(rq->q, ctx), ctx, rq);
}

void blk_mq_start_request(blkdev_requests *rq)
{
	blkdev_queue *q = rq->q;
	// Nothing has been transferred yet, so the residue starts as the whole length.
	rq->resid_len = blk_rq_bytes(rq);
	if (rq->next_rq)
		rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
	request_timer_add(rq);
	// The timer is armed before the started bit can be seen, so a timer scan that finds the
	// request started does not judge it by the deadline of its last use.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	test_and_set_atom(rq, RQ_ATOM_STARTED);
	// Freeing does not clear the complete bit, so it may remain from the previous use. Left set,
	// it would make blk_mq_complete_request ignore this run's completion.
	if ((rq->atomic_flags >> RQ_ATOM_COMPLETE) & 1)
		test_and_clear_atom(rq, RQ_ATOM_COMPLETE);
	// Makes room for the drain buffer's segment; mq_unstart_request takes it away again if the
	// request goes back to a list.
	if (q->dma_drain_size && blk_rq_bytes(rq))
		rq->nr_phys_segments++;
}

bool blk_mq_request_started(blkdev_requests *rq) { return (rq->atomic_flags >> RQ_ATOM_STARTED) & 1; }

void __blk_mq_end_request(blkdev_requests *rq, int error)
{
	io_acct_done(rq);
	if (rq->end_io) {
		// The callback owns the request from here.
		rq->end_io(rq, error);
		return;
	}
	if (rq->next_rq)
		blk_mq_free_request(rq->next_rq);
	blk_mq_free_request(rq);
}

void blk_mq_end_request(blkdev_requests *rq, int error)
{
	// The full length is passed, so bytes left over mean that the request's accounting is broken,
	// and the system stops.
	if (blk_update_request(rq, error, blk_rq_bytes(rq)))
		panic("blk_mq_end_request: request not finished\n");
	if (rq->next_rq && blk_update_request(rq->next_rq, error, blk_rq_bytes(rq->next_rq)))
		panic("blk_mq_end_request: request not finished\n");
	__blk_mq_end_request(rq, error);
}

void blk_mq_complete_request(blkdev_requests *rq)
{
	// A time-out or an earlier completion that set the bit owns the request, so this call returns
	// without touching it.
	if (test_and_set_atom(rq, RQ_ATOM_COMPLETE))
		return;
	blkdev_queue *q = rq->q;
	if (!q->softirq_done_fn)
		blk_mq_end_request(rq, rq->errors);
	else
		q->softirq_done_fn(rq);
}

// Puts the request on the requeue list but does not schedule the work; blk_mq_kick_requeue_list
// does that.
void blk_mq_requeue_request(blkdev_requests *rq)
{
	mq_unstart_request(rq);
	blk_mq_add_to_requeue_list(rq, true);
}

void blk_mq_add_to_requeue_list(blkdev_requests *rq, bool at_head)
{
	blkdev_queue *q = rq->q;
	unsigned long flags;
	spin_lock_irqsave(&q->requeue_lock, flags);
	if (at_head) {
		rq->cmd_flags |= RQ_SOFTBARRIER;
		list_add(&rq->queuelist, &q->requeue_list);
	} else {
		list_add_tail(&rq->queuelist, &q->requeue_list);
	}
	spin_unlock_irqrestore(&q->requeue_lock, flags);
}

void blk_mq_kick_requeue_list(blkdev_queue *q) { kblockd_schedule_work(&q->requeue_work); }
void blk_mq_cancel_requeue_work(blkdev_queue *q) { cancel_work_sync(&q->requeue_work); }

void blk_mq_abort_requeue_list(blkdev_queue *q)
{
	LIST_HEAD(rq_list);
	unsigned long flags;
	spin_lock_irqsave(&q->requeue_lock, flags);
	list_splice_init(&q->requeue_list, &rq_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);
	// The requests are ended after requeue_lock is dropped, because ending one runs callbacks that
	// may want to requeue.
	while (!list_empty(&rq_list)) {
		blkdev_requests *rq = list_first_entry(&rq_list, blkdev_requests, queuelist);
		list_del_init(&rq->queuelist);
		rq->errors = -EIO;
		blk_mq_end_request(rq, rq->errors);
	}
}

void mq_insert_request(blkdev_requests *rq, bool at_head, bool run_queue, bool async)
{
	blkdev_queue *q = rq->q;
	mq_sw_queue *ctx = mq_rq_ctx(rq);
	mq_hw_queue *hctx = hctx_of(q, ctx);
	spin_lock(&ctx->lock);
	insert_in_ctx(hctx, rq, at_head);
	spin_unlock(&ctx->lock);
	if (run_queue)
		mq_run_hw_queue(hctx, async);
}

// ---- Hardware queues ----

void mq_run_hw_queue(mq_hw_queue *hctx, bool async)
{
	// A stopped or unmapped queue ignores the call. Its requests stay where they are until a later
	// run, such as the one in blk_mq_start_hw_queue.
	if (mq_hctx_stopped(hctx) || !mq_hw_queue_mapped(hctx))
		return;
	// A synchronous run happens in the caller's context, and only if CPU 0 belongs to this
	// hardware queue; otherwise the worker does it.
	if (!async && cpumask_test_cpu(0, &hctx->cpu_mask)) {
		mq_dispatch_hw_queue(hctx);
		return;
	}
	kblockd_schedule_delayed_work_on(hctx_next_cpu(hctx), &hctx->run_work, 0);
}

void blk_mq_run_hw_queues(blkdev_queue *q, bool async)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		if (!mq_hw_queue_mapped(hctx) || mq_hctx_stopped(hctx) || !mq_has_pending(hctx))
			continue;
		mq_run_hw_queue(hctx, async);
	}
}

void blk_mq_stop_hw_queue(mq_hw_queue *hctx)
{
	// Does not wait for a run already in progress; mq_sync_queue does. A run scheduled before the
	// bit is set finds it in mq_dispatch_hw_queue and returns.
	cancel_delayed_work(&hctx->run_work);
	cancel_delayed_work(&hctx->delay_work);
	rmw_fetch_or(&hctx->state, 1ul << MQ_HW_STOPPED, __ATOMIC_ACQ_REL);
}

void blk_mq_stop_hw_queues(blkdev_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		blk_mq_stop_hw_queue(mq_hctx(q, i));
}

void blk_mq_start_hw_queue(mq_hw_queue *hctx)
{
	rmw_fetch_and(&hctx->state, ~(1ul << MQ_HW_STOPPED), __ATOMIC_ACQ_REL);
	mq_run_hw_queue(hctx, false);
}

void blk_mq_start_hw_queues(blkdev_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		blk_mq_start_hw_queue(mq_hctx(q, i));
}

void blk_mq_start_stopped_hw_queues(blkdev_queue *q, bool async)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		if (!mq_hctx_stopped(hctx))
			continue;
		rmw_fetch_and(&hctx->state, ~(1ul << MQ_HW_STOPPED), __ATOMIC_ACQ_REL);
		mq_run_hw_queue(hctx, async);
	}
}

// Schedules a restart of a stopped queue. Stop the queue first and then call this:
// blk_mq_stop_hw_queue cancels delay_work, and the work does nothing to a queue that is not
// stopped.
void blk_mq_delay_queue(mq_hw_queue *hctx, unsigned long msecs)
{
	if (!mq_hw_queue_mapped(hctx))
		return;
	kblockd_schedule_delayed_work_on(hctx_next_cpu(hctx), &hctx->delay_work,
					 msecs_to_jiffies(static_cast<unsigned int>(msecs)));
}

bool blk_mq_can_queue(mq_hw_queue *hctx) { return mq_has_free_tags(hctx->tags); }

// ---- Freezing ----

void blk_mq_freeze_queue_start(blkdev_queue *q)
{
	spin_lock_irq(q->queue_lock);
	// Freezes nest. The one that takes the depth from 0 to 1 kills the counter, and later ones
	// just add to the depth.
	bool first = !q->mq_freeze_depth++;
	spin_unlock_irq(q->queue_lock);
	if (first) {
		percpu_ref_kill(&q->mq_usage_counter);
		// Requests waiting in the queues hold usage references, so they are pushed out to let the
		// counter reach zero.
		blk_mq_run_hw_queues(q, false);
	}
}

void blk_mq_freeze_queue(blkdev_queue *q)
{
	blk_mq_freeze_queue_start(q);
	wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->mq_usage_counter));
}

void blk_mq_unfreeze_queue(blkdev_queue *q)
{
	spin_lock_irq(q->queue_lock);
	bool last = !--q->mq_freeze_depth;
	spin_unlock_irq(q->queue_lock);
	if (last) {
		// The counter is live again before the waiters wake, so their next try in queue_enter can
		// succeed.
		percpu_ref_reinit(&q->mq_usage_counter);
		wake_up_all(&q->mq_freeze_wq);
	}
}

// The tasks woken here test the queue's state again, so the queue must be marked dying before the
// call; otherwise those in queue_enter go back to sleep.
void mq_wake_waiters(blkdev_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		if (mq_hw_queue_mapped(hctx))
			mq_tag_wakeup_all(hctx->tags, true);
	}
	wake_up_all(&q->mq_freeze_wq);
}

void mq_sync_queue(blkdev_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		cancel_delayed_work_sync(&hctx->run_work);
		cancel_delayed_work_sync(&hctx->delay_work);
	}
}

// ---- Settings, the plug and time-outs ----

int mq_update_nr_requests(blkdev_queue *q, unsigned int nr)
{
	auto *set = static_cast<mq_tag_set *>(q->tag_set);
	// The requests were allocated once for the set's depth, so the limit can move below it but not
	// above.
	if (!set || nr > set->queue_depth)
		return -EINVAL;
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		if (!hctx->tags)
			continue;
		if (int ret = mq_tag_update_depth(hctx->tags, nr))
			return ret;
	}
	// Changed after every tag map has accepted the new depth. The maps are shared, so other queues
	// of the set feel the change too.
	q->nr_requests = nr;
	return 0;
}

void mq_flush_plug_list(task_plug *plug, bool from_schedule)
{
	LIST_HEAD(list);
	// The plug is emptied at the start, so requests plugged from now on belong to the next flush.
	list_splice_init(&plug->mq_list, &list);
	list_sort(nullptr, &list, plug_rq_cmp);

	LIST_HEAD(ctx_list);
	mq_sw_queue *this_ctx = nullptr;
	blkdev_queue *this_q = nullptr;
	while (!list_empty(&list)) {
		blkdev_requests *rq = list_first_entry(&list, blkdev_requests, queuelist);
		list_del_init(&rq->queuelist);
		// After the sort, a change of software queue means that the previous batch is complete.
		// Its queue is remembered beside it, because the current request may belong to another
		// device.
		if (mq_rq_ctx(rq) != this_ctx) {
			if (this_ctx)
				insert_list(this_q, this_ctx, &ctx_list, from_schedule);
			this_ctx = mq_rq_ctx(rq);
			this_q = rq->q;
		}
		list_add_tail(&rq->queuelist, &ctx_list);
	}
	// The last batch has no successor to trigger its insert. With an empty plug there is no batch
	// and nothing happens.
	if (this_ctx)
		insert_list(this_q, this_ctx, &ctx_list, from_schedule);
}

void mq_request_timed_out(blkdev_requests *rq) { rq_timed_out(rq, false); }

void mq_rq_timer(unsigned long data)
{
	auto *q = reinterpret_cast<blkdev_queue *>(data);
	timeout_data td = {0, false};
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		if (mq_hw_queue_mapped(hctx))
			blk_mq_tag_busy_iter(hctx, check_expired, &td);
	}
	// The timer is set for the earliest deadline still ahead, rounded up and capped.
	if (td.next_set) {
		mod_timer(&q->timeout, request_timeout_cap(round_jiffies_up(td.next)));
		return;
	}
	// With no deadline pending, the hardware queues are marked idle, so that they stop counting as
	// active users of shared tags.
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		if (mq_hw_queue_mapped(hctx))
			mq_tag_idle(hctx);
	}
}

}  // namespace quarn
