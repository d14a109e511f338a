// Taking a bio from its submitter to a request queue: the checks and the
// partition remapping of generic_make_request (without recursion: bios
// that stacked drivers submit wait on the task's pending list), the
// make-request function of request-function queues with its merges, the
// request pool with its congestion, batching and waiting rules, and the
// per-task plug.
#include "blk_internal.h"

#include "blk_mq.h"

#include "elevator.h"
#include "err.h"
#include "errno.h"
#include "genhd.h"
#include "iocontext.h"
#include "list_sort.h"
#include "mempool.h"
#include "printk.h"
#include "ratelimit.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "writeback.h"

namespace quarn {

namespace {

bool bio_has_data(const bio *b) { return b->bio_size && !(b->bio_op & RQ_DISCARD); }

// Refuses (and reports) a bio that reaches beyond the end of its device.
bool bio_beyond_end(bio *b, unsigned int nr_sectors)
{
	bdev_cache *bdev = b->bio_bdev;
	sector_t maxsector = static_cast<sector_t>(bdev->bd_device_inode->size >> SECTOR_SHIFT);
	if (!maxsector)
		return false;
	sector_t sector = b->bio_sector;
	if (maxsector >= nr_sectors && sector <= maxsector - nr_sectors)
		return false;
	char name[DISK_NAME_LEN];
	bio_set_flag(b, BIO_PAST_END);
	printk(KERN_INFO "attempt to access beyond end of device\n");
	printk(KERN_INFO "%s: rw=%ld, want=%Lu, limit=%Lu\n", bdevname(bdev, name), static_cast<long>(b->bio_op),
	       static_cast<unsigned long long>(sector) + nr_sectors, static_cast<unsigned long long>(maxsector));
	return true;
}

// The checks of generic_make_request: false when the bio was refused
// (it has been completed with the error).
bool make_request_checks(bio *b)
{
	int err = -EIO;
	unsigned int nr_sectors = bio_sectors(b);
	blkdev_queue *q;
	char name[DISK_NAME_LEN];

	if (nr_sectors && bio_beyond_end(b, nr_sectors))
		goto end_io;
	q = bdev_get_queue(b->bio_bdev);
	if (!q) {
		printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%Lu)\n",
		       bdevname(b->bio_bdev, name), static_cast<unsigned long long>(b->bio_sector));
		goto end_io;
	}
	if (bio_has_data(b) && !(b->bio_op & RQ_WRITE_SAME) && nr_sectors > queue_max_hw_sectors(q)) {
		printk(KERN_ERR "bio too big device %s (%u > %u)\n", bdevname(b->bio_bdev, name), nr_sectors,
		       queue_max_hw_sectors(q));
		goto end_io;
	}

	// A partition's bio goes to the whole disk, and is checked against
	// its end too (a whole disk's was checked above).
	if (nr_sectors) {
		bdev_cache *bdev = b->bio_bdev;
		if (bdev->bd_whole && bdev->bd_whole != bdev) {
			b->bio_sector += bdev->bd_partition->start_sect;
			b->bio_bdev = bdev->bd_whole;
			if (bio_beyond_end(b, nr_sectors))
				goto end_io;
		}
	}

	if ((b->bio_op & (RQ_FLUSH | RQ_FUA)) && !q->flush_flags) {
		b->bio_op &= ~static_cast<u32>(RQ_FLUSH | RQ_FUA);
		if (!nr_sectors) {
			err = 0;
			goto end_io;
		}
	}
	if (((b->bio_op & RQ_DISCARD) && !queue_flag(q, QUEUE_DISCARD)) ||
	    ((b->bio_op & RQ_SECURE_ERASE) && !queue_flag(q, QUEUE_SECURE_ERASE))) {
		err = -EOPNOTSUPP;
		goto end_io;
	}
	if ((b->bio_op & RQ_WRITE_SAME) && !q->limits.max_write_same_sectors) {
		err = -EOPNOTSUPP;
		goto end_io;
	}

	// The batching state lives in the context: make one if we can, but a
	// bio never fails for the lack of it.
	if (!get_current()->io_context)
		ioc_create_for_task(get_current(), GFP_ATOMIC, -1);
	return true;

end_io:
	bio_endio(b, err);
	return false;
}

}  // namespace

void submit_bio(int rw, bio *b)
{
	b->bio_op |= static_cast<u32>(rw);
	if (bio_has_data(b) && block_dump) {
		unsigned int count = (b->bio_op & RQ_WRITE_SAME) ? queue_logical_block_size(bdev_get_queue(b->bio_bdev)) >> 9
								   : bio_sectors(b);
		char name[DISK_NAME_LEN];
		task_struct *cur = get_current();
		printk(KERN_DEBUG "%s(%d): %s block %Lu on %s (%u sectors)\n", cur->comm, cur->pid,
		       (rw & RQ_WRITE) ? "WRITE" : "READ", static_cast<unsigned long long>(b->bio_sector),
		       bdevname(b->bio_bdev, name), count);
	}
	generic_make_request(b);
}

void generic_make_request(bio *b)
{
	if (!make_request_checks(b))
		return;
	task_struct *cur = get_current();
	// An outer call of this task submits it: stacked drivers do not
	// recurse.
	if (cur->bio_list) {
		bio_list_add(cur->bio_list, b);
		return;
	}
	bio_list_head pending = {};
	cur->bio_list = &pending;
	do {
		blkdev_queue *q = bdev_get_queue(b->bio_bdev);
		q->make_request_fn(q, b);
		b = bio_list_pop(&pending);
	} while (b);
	cur->bio_list = nullptr;
}

// ---- The request pool -----------------------------------------------------------

int request_list_init(queue_request_list *rl, blkdev_queue *q, gfp_t)
{
	if (rl->rq_pool)
		return 0;
	rl->q = q;
	rl->count[BLK_RW_SYNC] = rl->count[BLK_RW_ASYNC] = 0;
	rl->starved[BLK_RW_SYNC] = rl->starved[BLK_RW_ASYNC] = 0;
	__init_waitqueue_head(&rl->wait[BLK_RW_SYNC], "&rl->wait[BLK_RW_SYNC]", nullptr);
	__init_waitqueue_head(&rl->wait[BLK_RW_ASYNC], "&rl->wait[BLK_RW_ASYNC]", nullptr);
	rl->rq_pool = mempool_create_slab_pool(BLKDEV_MIN_RQ, blk_request_cache);
	return rl->rq_pool ? 0 : -ENOMEM;
}

void request_list_exit(queue_request_list *rl)
{
	if (rl->rq_pool)
		mempool_destroy(rl->rq_pool);
}

namespace {

void request_list_freed_one(queue_request_list *rl, int sync)
{
	blkdev_queue *q = rl->q;
	if (rl->count[sync] < static_cast<int>(q->nr_congestion_off))
		clear_bdi_congested(&q->backing_dev_info, sync);
	if (rl->count[sync] + 1 <= static_cast<int>(q->nr_requests)) {
		if (waitqueue_active(&rl->wait[sync]))
			wake_up(&rl->wait[sync]);
		rl->full &= ~rl_full_bit(sync);
	}
}

// A request of these flags went back to the pool (queue lock held).
void request_freed(queue_request_list *rl, u64 flags)
{
	blkdev_queue *q = rl->q;
	int sync = rw_is_sync(flags);
	q->nr_allocated[sync]--;
	rl->count[sync]--;
	if (flags & RQ_SCHED_PRIV)
		q->nr_allocated_elvpriv--;
	request_list_freed_one(rl, sync);
	if (rl->starved[sync ^ 1])
		request_list_freed_one(rl, sync ^ 1);
}

DEFINE_RATELIMIT_STATE(aux_data_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// One allocation attempt. Entered with the queue lock held; on success
// the lock is released, on failure it is still held.
blkdev_requests *request_alloc_once(blkdev_queue *q, u64 rw_flags, bio *b, gfp_t gfp)
{
	queue_request_list *rl = &q->root_rl;
	int sync = rw_is_sync(rw_flags);
	blkdev_ioc *ioc = get_current()->io_context;
	io_scheduler_type *et = q->elevator ? q->elevator->type : nullptr;
	icq_record *icq = nullptr;
	blkdev_requests *rq;
	u64 flags = rw_flags;

	if (blk_queue_dying(q))
		return static_cast<blkdev_requests *>(ERR_PTR(-ENODEV));
	int may_queue = elv_may_queue_check(q, static_cast<int>(rw_flags));
	if (may_queue == ELV_MQUEUE_NO)
		goto rq_starved;

	if (rl->count[sync] + 1 >= static_cast<int>(q->nr_congestion_on)) {
		if (rl->count[sync] + 1 >= static_cast<int>(q->nr_requests)) {
			// The task that fills the list may finish its batch;
			// others wait.
			if (!(rl->full & rl_full_bit(sync))) {
				ioc_start_batch(q, ioc);
				rl->full |= rl_full_bit(sync);
			} else if (may_queue != ELV_MQUEUE_MUST && !ioc_batching(q, ioc)) {
				return static_cast<blkdev_requests *>(ERR_PTR(-ENOMEM));
			}
		}
		set_bdi_congested(&q->backing_dev_info, sync);
	}
	// Batchers may exceed the limit by half, no more.
	if (rl->count[sync] >= static_cast<int>(3 * q->nr_requests / 2))
		return static_cast<blkdev_requests *>(ERR_PTR(-ENOMEM));

	q->nr_allocated[sync]++;
	rl->count[sync]++;
	rl->starved[sync] = 0;

	// Flush requests and a queue in bypass keep the scheduler out.
	if ((!b || !(b->bio_op & (RQ_FLUSH | RQ_FUA))) && !blk_queue_bypass(q)) {
		flags |= RQ_SCHED_PRIV;
		q->nr_allocated_elvpriv++;
		if (et && et->icq_cache && ioc)
			icq = ioc_lookup_icq(ioc, q);
	}
	if (queue_flag(q, QUEUE_IO_STAT))
		flags |= RQ_IO_STAT;
	spin_unlock_irq(q->queue_lock);

	rq = static_cast<blkdev_requests *>(mempool_alloc(rl->rq_pool, gfp));
	if (!rq)
		goto fail_alloc;
	blk_rq_init(q, rq);
	rq->cmd_flags = flags | RQ_FROM_POOL;

	if (flags & RQ_SCHED_PRIV) {
		if (et && et->icq_cache && !icq) {
			if (ioc)
				icq = ioc_make_icq(ioc, q, gfp);
			if (!icq)
				goto fail_elvpriv;
		}
		rq->elv.icq = icq;
		if (elv_attach_request_data(q, rq, b, gfp))
			goto fail_elvpriv;
		if (icq)
			get_io_context(icq->ioc);
	}
out:
	if (ioc_batching(q, ioc))
		ioc->nr_batch_requests--;
	return rq;

fail_elvpriv:
	// Without scheduler data the request still goes through.
	if (__ratelimit(&aux_data_ratelimit))
		printk(KERN_WARNING "%s: dev %s: request aux data allocation failed, iosched may be disturbed\n",
		       "__get_request",
		       q->backing_dev_info.dev ? dev_name(q->backing_dev_info.dev) : q->backing_dev_info.name);
	rq->cmd_flags &= ~RQ_SCHED_PRIV;
	rq->elv.icq = nullptr;
	spin_lock_irq(q->queue_lock);
	q->nr_allocated_elvpriv--;
	spin_unlock_irq(q->queue_lock);
	goto out;

fail_alloc:
	spin_lock_irq(q->queue_lock);
	request_freed(rl, flags);
rq_starved:
	if (!rl->count[sync])
		rl->starved[sync] = 1;
	return static_cast<blkdev_requests *>(ERR_PTR(-ENOMEM));
}

}  // namespace

// Entered with the queue lock held; on success it is released, on failure
// (an error pointer) still held. A caller that may sleep waits for a
// request instead of failing, unless the queue is dying.
blkdev_requests *request_get(blkdev_queue *q, u64 rw_flags, bio *b, gfp_t gfp)
{
	int sync = rw_is_sync(rw_flags);
	queue_request_list *rl = &q->root_rl;
	for (;;) {
		blkdev_requests *rq = request_alloc_once(q, rw_flags, b, gfp);
		if (!IS_ERR(rq))
			return rq;
		if (!(gfp & __GFP_WAIT) || blk_queue_dying(q))
			return rq;

		waitqueue_entry wait;
		init_wait_entry(&wait, WQ_FLAG_EXCLUSIVE);
		prepare_to_wait_exclusive(&rl->wait[sync], &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock_irq(q->queue_lock);
		io_schedule();
		// A task that had to wait may take a batch without waiting again.
		ioc_start_batch(q, get_current()->io_context);
		spin_lock_irq(q->queue_lock);
		finish_wait(&rl->wait[sync], &wait);
	}
}

blkdev_requests *blk_get_request(blkdev_queue *q, int rw, gfp_t gfp)
{
	if (q->mq_ops)
		return blk_mq_alloc_request(q, rw, gfp, false);
	if (!get_current()->io_context)
		ioc_create_for_task(get_current(), gfp, q->node);
	spin_lock_irq(q->queue_lock);
	blkdev_requests *rq = request_get(q, static_cast<u64>(rw), nullptr, gfp);
	if (IS_ERR(rq))
		spin_unlock_irq(q->queue_lock);
	return rq;
}

void __blk_put_request(blkdev_queue *q, blkdev_requests *rq)
{
	if (!q)
		return;
	if (q->mq_ops) {
		blk_mq_free_request(rq);
		return;
	}
	elv_note_completed(q, rq);
	if (!(rq->cmd_flags & RQ_FROM_POOL))
		return;
	u64 flags = rq->cmd_flags;
	if (flags & RQ_SCHED_PRIV) {
		icq_record *icq = rq->elv.icq;
		elv_release_request_data(q, rq);
		if (icq)
			put_io_context(icq->ioc);
	}
	mempool_free(rq, q->root_rl.rq_pool);
	request_freed(&q->root_rl, flags);
}

void blk_put_request(blkdev_requests *rq)
{
	blkdev_queue *q = rq->q;
	unsigned long irqflags;
	spin_lock_irqsave(q->queue_lock, irqflags);
	__blk_put_request(q, rq);
	spin_unlock_irqrestore(q->queue_lock, irqflags);
}

void blk_rq_init(blkdev_queue *q, blkdev_requests *rq)
{
	memset(rq, 0, sizeof(*rq));
	INIT_LIST_HEAD(&rq->queuelist);
	INIT_LIST_HEAD(&rq->timeout_list);
	rq->cpu = -1;
	rq->q = q;
	rq->sector = static_cast<sector_t>(-1);
	INIT_HLIST_NODE(&rq->hash);
	RB_CLEAR_NODE(&rq->rb_node);
	rq->cmd = rq->cmd_block;
	rq->cmd_len = sizeof(rq->cmd_block);
	rq->tag = -1;
	rq->start_time = jiffies;
	rq->part = nullptr;
}

void blk_rq_set_block_pc(blkdev_requests *rq)
{
	rq->cmd_type = RQ_TYPE_PASSTHROUGH;
	rq->data_len = 0;
	rq->sector = static_cast<sector_t>(-1);
	rq->first_bio = rq->last_bio = nullptr;
	memset(rq->cmd_block, 0, sizeof(rq->cmd_block));
}

void request_init_from_bio(blkdev_requests *rq, bio *b)
{
	rq->cmd_type = RQ_TYPE_FS;
	rq->cmd_flags |= b->bio_op & RQ_COMMON_MASK;
	// Read-ahead may fail at any time: no retries for it.
	if (b->bio_op & RQ_READAHEAD)
		rq->cmd_flags |= RQ_FAILFAST_MASK;
	rq->errors = 0;
	rq->sector = b->bio_sector;
	rq->ioprio = bio_prio(b);
	request_attach_bio(rq->q, rq, b);
}

void request_attach_bio(blkdev_queue *q, blkdev_requests *rq, bio *b)
{
	rq->cmd_flags |= b->bio_op & RQ_WRITE;
	if (bio_has_data(b))
		rq->nr_phys_segments = static_cast<u16>(bio_phys_segments(q, b));
	rq->data_len = b->bio_size;
	rq->first_bio = rq->last_bio = b;
	if (b->bio_bdev)
		rq->rq_disk = b->bio_bdev->bd_gendisk;
}

int queue_update_request_limit(blkdev_queue *q, unsigned int nr)
{
	queue_request_list *rl = &q->root_rl;
	spin_lock_irq(q->queue_lock);
	q->nr_requests = nr;
	queue_congestion_thresholds(q);
	for (int sync = BLK_RW_SYNC; sync >= BLK_RW_ASYNC; sync--) {
		if (rl->count[sync] >= static_cast<int>(q->nr_congestion_on))
			set_bdi_congested(&q->backing_dev_info, sync);
		else if (rl->count[sync] < static_cast<int>(q->nr_congestion_off))
			clear_bdi_congested(&q->backing_dev_info, sync);
		if (rl->count[sync] >= static_cast<int>(q->nr_requests)) {
			rl->full |= rl_full_bit(sync);
		} else {
			rl->full &= ~rl_full_bit(sync);
			wake_up(&rl->wait[sync]);
		}
	}
	spin_unlock_irq(q->queue_lock);
	return 0;
}

// ---- The make-request function of request-function queues -------------------------

void blk_classic_make_request(blkdev_queue *q, bio *b)
{
	int where = INSERT_SORT;
	unsigned int request_count = 0;
	blkdev_requests *rq;
	task_plug *plug;

	if (b->bio_op & (RQ_FLUSH | RQ_FUA)) {
		spin_lock_irq(q->queue_lock);
		where = INSERT_FLUSH;
		goto get_rq;
	}
	// Merging into the task's own plugged requests needs no lock.
	if (!blk_queue_nomerges(q) && plug_try_merge(q, b, &request_count))
		return;

	spin_lock_irq(q->queue_lock);
	if (int kind = elv_try_merge_bio(q, &rq, b); kind != MERGE_NONE) {
		bool back = kind == MERGE_BACK;
		if (back ? rq_append_bio(q, rq, b) : rq_prepend_bio(q, rq, b)) {
			elv_note_bio_merged(q, rq, b);
			// The grown request may now touch its neighbour.
			if (!(back ? rq_merge_with_next(q, rq) : rq_merge_with_prev(q, rq)))
				elv_note_merged_request(q, rq, kind);
			goto out_unlock;
		}
	}

get_rq:
	rq = request_get(q, b->bio_op & (RQ_WRITE | RQ_SYNC), b, GFP_NOIO);
	if (IS_ERR(rq)) {
		bio_endio(b, static_cast<int>(PTR_ERR(rq)));
		goto out_unlock;
	}
	// The queue lock is not held here.
	request_init_from_bio(rq, b);
	if (queue_flag(q, QUEUE_SAME_COMP))
		rq->cpu = 0;

	plug = get_current()->plug;
	if (plug) {
		if (request_count >= BLK_MAX_REQUEST_COUNT)
			blk_plug_flush_to_queues(plug, false);
		list_add_tail(&rq->queuelist, &plug->list);
		io_acct_start(rq, true);
		return;
	}
	spin_lock_irq(q->queue_lock);
	io_acct_start(rq, true);
	__elv_add_request(q, rq, where);
	__blk_run_queue(q);
out_unlock:
	spin_unlock_irq(q->queue_lock);
}

// ---- Plugging -------------------------------------------------------------------

void blk_start_plug(task_plug *plug)
{
	INIT_LIST_HEAD(&plug->list);
	INIT_LIST_HEAD(&plug->mq_list);
	INIT_LIST_HEAD(&plug->cb_list);
	// A nested plug is not installed: its own finish flushes it.
	task_struct *cur = get_current();
	if (!cur->plug)
		cur->plug = plug;
}

plug_callback *blk_check_plugged(plug_cb_fn_t fn, void *data, unsigned int size)
{
	task_plug *plug = get_current()->plug;
	if (!plug)
		return nullptr;
	plug_callback *cb;
	list_for_each_entry(cb, &plug->cb_list, list)
		if (cb->callback == fn && cb->data == data)
			return cb;
	cb = static_cast<plug_callback *>(kzalloc(size, GFP_ATOMIC));
	if (cb) {
		cb->data = data;
		cb->callback = fn;
		list_add(&cb->list, &plug->cb_list);
	}
	return cb;
}

bool plug_try_merge(blkdev_queue *q, bio *b, unsigned int *request_count)
{
	task_plug *plug = get_current()->plug;
	if (!plug)
		return false;
	*request_count = 0;
	list_link *head = q->mq_ops ? &plug->mq_list : &plug->list;
	blkdev_requests *rq;
	// The newest request is the likeliest to take the next bio.
	list_for_each_entry_reverse(rq, head, queuelist) {
		if (rq->q != q)
			continue;
		(*request_count)++;
		if (!rq_bio_merge_compatible(rq, b))
			continue;
		bool merged = false;
		switch (rq_bio_merge_position(rq, b)) {
		case MERGE_BACK:
			merged = rq_append_bio(q, rq, b);
			break;
		case MERGE_FRONT:
			merged = rq_prepend_bio(q, rq, b);
			break;
		default:
			break;
		}
		if (merged)
			return true;
	}
	return false;
}

namespace {

int plug_rq_cmp(void *, list_link *a, list_link *b)
{
	blkdev_requests *rqa = list_entry(a, blkdev_requests, queuelist);
	blkdev_requests *rqb = list_entry(b, blkdev_requests, queuelist);
	if (rqa->q != rqb->q)
		return rqa->q > rqb->q ? 1 : -1;
	return blk_rq_pos(rqa) > blk_rq_pos(rqb) ? 1 : 0;
}

// The end of one queue's batch: run it and drop its lock.
void queue_unplugged(blkdev_queue *q, bool from_schedule)
{
	// A task going to sleep leaves the run to "kblockd".
	if (from_schedule)
		blk_run_queue_async(q);
	else
		__blk_run_queue(q);
	spin_unlock(q->queue_lock);
}

void flush_plug_callbacks(task_plug *plug, bool from_schedule)
{
	while (!list_empty(&plug->cb_list)) {
		LIST_HEAD(callbacks);
		list_splice_init(&plug->cb_list, &callbacks);
		while (!list_empty(&callbacks)) {
			plug_callback *cb = list_first_entry(&callbacks, plug_callback, list);
			list_del(&cb->list);
			cb->callback(cb, from_schedule);
		}
	}
}

}  // namespace

void blk_plug_flush_to_queues(task_plug *plug, bool from_schedule)
{
	flush_plug_callbacks(plug, from_schedule);
	if (!list_empty(&plug->mq_list))
		mq_flush_plug_list(plug, from_schedule);
	if (list_empty(&plug->list))
		return;

	LIST_HEAD(list);
	list_splice_init(&plug->list, &list);
	// One lock per queue, and each queue's requests in sector order.
	if (!list_is_singular(&list))
		list_sort(nullptr, &list, plug_rq_cmp);

	blkdev_queue *q = nullptr;
	unsigned long irqflags;
	local_irq_save(irqflags);
	while (!list_empty(&list)) {
		blkdev_requests *rq = list_first_entry(&list, blkdev_requests, queuelist);
		list_del_init(&rq->queuelist);
		if (rq->q != q) {
			if (q)
				queue_unplugged(q, from_schedule);
			q = rq->q;
			spin_lock(q->queue_lock);
		}
		if (blk_queue_dying(q)) {
			__blk_end_request_all(rq, -ENODEV);
			continue;
		}
		// The request was accounted when it was plugged.
		if (rq->cmd_flags & (RQ_FLUSH | RQ_FUA))
			__elv_add_request(q, rq, INSERT_FLUSH);
		else
			__elv_add_request(q, rq, INSERT_SORT_MERGE);
	}
	if (q)
		queue_unplugged(q, from_schedule);
	local_irq_restore(irqflags);
}

void blk_finish_plug(task_plug *plug)
{
	blk_plug_flush_to_queues(plug, false);
	task_struct *cur = get_current();
	if (plug == cur->plug)
		cur->plug = nullptr;
}

void blk_schedule_flush_plug(task_struct *task)
{
	task_plug *plug = task->plug;
	if (plug && (!list_empty(&plug->list) || !list_empty(&plug->mq_list) || !list_empty(&plug->cb_list)))
		blk_plug_flush_to_queues(plug, true);
}

}  // namespace quarn
