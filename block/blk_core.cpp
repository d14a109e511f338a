// Request queues: creation for request-function drivers, bypass mode and
// draining, dying and teardown, references, and the block core's boot-time
// set-up (the "kblockd" workqueue and the request and queue caches).
#include "blk_internal.h"

#include "blk_mq.h"

#include "elevator.h"
#include "errno.h"
#include "genhd.h"
#include "idr.h"
#include "iocontext.h"
#include "mempool.h"
#include "panic.h"
#include "printk.h"
#include "slab.h"
#include "timer.h"
#include "writeback.h"

namespace quarn {

workqueue *kblockd_workqueue;
kmem_cache *blk_request_cache;
kmem_cache *blk_queue_cache;

namespace {

DEFINE_IDA(queue_id_allocator);

}  // namespace

void queue_congestion_thresholds(blkdev_queue *q)
{
	unsigned int n = q->nr_requests;
	unsigned int on = n - n / 8 + 1;
	q->nr_congestion_on = on < n ? on : n;
	// Unsigned arithmetic: n - n/8 - n/16 - 1 falls below 1 only for
	// tiny n, where the floor of 1 applies.
	int off = static_cast<int>(n) - static_cast<int>(n / 8) - static_cast<int>(n / 16) - 1;
	q->nr_congestion_off = off < 1 ? 1 : static_cast<unsigned int>(off);
}

blkdev_queue *blk_alloc_queue_node(gfp_t gfp, int node)
{
	auto *q = static_cast<blkdev_queue *>(kmem_cache_alloc(blk_queue_cache, gfp | __GFP_ZERO));
	if (!q)
		return nullptr;
	q->id = ida_simple_get(&queue_id_allocator, 0, 0, gfp);
	if (q->id < 0)
		goto fail_q;

	q->backing_dev_info.ra_pages = VM_MAX_READAHEAD_PAGES;
	q->backing_dev_info.state = 0;
	q->backing_dev_info.capabilities = 0;
	q->backing_dev_info.name = "block";
	q->node = node;
	if (bdi_init(&q->backing_dev_info))
		goto fail_id;

	setup_timer(&q->timeout, queue_timeout_expired, reinterpret_cast<unsigned long>(q));
	INIT_LIST_HEAD(&q->dispatch_list);
	INIT_LIST_HEAD(&q->timeout_list);
	INIT_LIST_HEAD(&q->icq_list);
	INIT_LIST_HEAD(&q->requeue_list);
	INIT_LIST_HEAD(&q->tag_busy_list);
	INIT_LIST_HEAD(&q->all_q_node);
	INIT_LIST_HEAD(&q->tag_set_list);
	INIT_DELAYED_WORK(&q->delay_work, queue_delayed_run_work);

	kobject_init(&q->kobj, &blk_queue_ktype);
	__mutex_init(&q->sysfs_lock, "&q->sysfs_lock", nullptr);
	spin_lock_init(&q->own_lock);
	q->queue_lock = &q->own_lock;
	// A queue bypasses its scheduler until it is registered.
	q->bypass_depth = 1;
	queue_flag_set(q, QUEUE_BYPASS);
	__init_waitqueue_head(&q->mq_freeze_wq, "&q->mq_freeze_wq", nullptr);
	return q;

fail_id:
	ida_simple_remove(&queue_id_allocator, static_cast<unsigned int>(q->id));
fail_q:
	kmem_cache_free(blk_queue_cache, q);
	return nullptr;
}

void blk_queue_release_id(blkdev_queue *q) { ida_simple_remove(&queue_id_allocator, static_cast<unsigned int>(q->id)); }

void blk_queue_make_request(blkdev_queue *q, make_request_fn_t mfn)
{
	q->nr_requests = BLKDEV_MAX_RQ;
	q->make_request_fn = mfn;
	blk_queue_dma_alignment(q, 511);
	queue_congestion_thresholds(q);
	q->nr_batching = BLK_BATCH_REQ;
	blk_set_default_limits(&q->limits);
	blk_queue_bounce_limit(q, static_cast<u64>(blk_max_low_pfn) << PAGE_SHIFT);
}

blkdev_queue *blk_init_allocated_queue(blkdev_queue *q, request_fn_t rfn, spinlock_t *lock)
{
	if (!q)
		return nullptr;
	q->fq = flush_sequencer_alloc(q, -1, 0);
	if (!q->fq)
		return nullptr;
	if (request_list_init(&q->root_rl, q, GFP_KERNEL))
		goto fail;

	q->request_fn = rfn;
	q->prep_rq_fn = nullptr;
	q->unprep_rq_fn = nullptr;
	q->queue_flag_word |= QUEUE_FLAG_DEFAULT;
	if (lock)
		q->queue_lock = lock;
	blk_queue_make_request(q, blk_classic_make_request);
	q->sg_reserved_size = 2147483647;

	mutex_lock(&q->sysfs_lock);
	if (elevator_init(q, nullptr)) {
		mutex_unlock(&q->sysfs_lock);
		goto fail;
	}
	mutex_unlock(&q->sysfs_lock);
	return q;

fail:
	flush_sequencer_free(q->fq);
	q->fq = nullptr;
	return nullptr;
}

blkdev_queue *blk_init_queue_node(request_fn_t rfn, spinlock_t *lock, int node)
{
	blkdev_queue *uninit = blk_alloc_queue_node(GFP_KERNEL, node);
	if (!uninit)
		return nullptr;
	blkdev_queue *q = blk_init_allocated_queue(uninit, rfn, lock);
	if (!q)
		blk_cleanup_queue(uninit);
	return q;
}

bool blk_get_queue(blkdev_queue *q)
{
	if (blk_queue_dying(q))
		return false;
	kobject_get(&q->kobj);
	return true;
}

void blk_put_queue(blkdev_queue *q) { kobject_put(&q->kobj); }

void blk_queue_bypass_start(blkdev_queue *q)
{
	spin_lock_irq(q->queue_lock);
	q->bypass_depth++;
	queue_flag_set(q, QUEUE_BYPASS);
	spin_unlock_irq(q->queue_lock);

	// Until the queue is registered nothing can have entered the
	// scheduler: the drain and the grace period are needed only after.
	if (queue_flag(q, QUEUE_INIT_DONE)) {
		spin_lock_irq(q->queue_lock);
		queue_drain(q, false);
		spin_unlock_irq(q->queue_lock);
		synchronize_sched();
	}
}

void blk_queue_bypass_end(blkdev_queue *q)
{
	spin_lock_irq(q->queue_lock);
	if (!--q->bypass_depth)
		queue_flag_clear(q, QUEUE_BYPASS);
	spin_unlock_irq(q->queue_lock);
}

// Called with the queue lock held; sleeps in 10 ms steps with it released.
void queue_drain(blkdev_queue *q, bool all)
{
	for (;;) {
		bool left = false;
		if (q->elevator)
			elv_drain(q);
		if (!list_empty(&q->dispatch_list) && q->request_fn)
			__blk_run_queue(q);

		left |= q->nr_allocated_elvpriv != 0;
		left |= q->request_fn_active != 0;
		if (all) {
			left |= !list_empty(&q->dispatch_list);
			for (int i = 0; i < 2; i++) {
				left |= q->nr_allocated[i] != 0;
				left |= q->in_flight[i] != 0;
			}
			if (q->fq)
				left |= !list_empty(&q->fq->flush_lists[0]) || !list_empty(&q->fq->flush_lists[1]);
		}
		if (!left)
			break;
		spin_unlock_irq(q->queue_lock);
		msleep(10);
		spin_lock_irq(q->queue_lock);
	}

	// A dying queue makes the waiters' allocations fail.
	if (q->request_fn) {
		for (waitqueue_head &w : q->root_rl.wait)
			wake_up_all(&w);
	}
}

void blk_set_queue_dying(blkdev_queue *q)
{
	queue_flag_set(q, QUEUE_DYING);
	if (q->mq_ops) {
		mq_wake_waiters(q);
	} else if (q->root_rl.rq_pool) {
		wake_up(&q->root_rl.wait[BLK_RW_SYNC]);
		wake_up(&q->root_rl.wait[BLK_RW_ASYNC]);
	}
}

void blk_cleanup_queue(blkdev_queue *q)
{
	spinlock_t *lock = q->queue_lock;

	mutex_lock(&q->sysfs_lock);
	blk_set_queue_dying(q);
	spin_lock_irq(lock);
	// Like a bypass start, without the drain it would wait in: the drain
	// below covers everything.
	q->bypass_depth++;
	queue_flag_set(q, QUEUE_BYPASS);
	queue_flag_set(q, QUEUE_NOMERGES);
	queue_flag_set(q, QUEUE_NOXMERGES);
	queue_flag_set(q, QUEUE_DYING);
	spin_unlock_irq(lock);
	mutex_unlock(&q->sysfs_lock);

	if (q->mq_ops) {
		blk_mq_freeze_queue(q);
		spin_lock_irq(lock);
	} else {
		spin_lock_irq(lock);
		queue_drain(q, true);
	}
	queue_flag_set(q, QUEUE_DEAD);
	spin_unlock_irq(lock);

	del_timer_sync(&q->backing_dev_info.laptop_mode_wb_timer);
	blk_sync_queue(q);
	if (q->mq_ops)
		mq_free_queue(q);

	// The driver's lock may go away with the driver.
	spin_lock_irq(lock);
	if (q->queue_lock != &q->own_lock)
		q->queue_lock = &q->own_lock;
	spin_unlock_irq(lock);

	bdi_destroy(&q->backing_dev_info);
	blk_put_queue(q);
}

bdi *blk_get_backing_dev_info(bdev_cache *bdev)
{
	blkdev_queue *q = bdev_get_queue(bdev);
	return q ? &q->backing_dev_info : nullptr;
}

blkdev_queue *bdev_get_queue(bdev_cache *bdev)
{
	gendisk *disk = bdev->bd_gendisk;
	return disk ? disk->queue : nullptr;
}

bool kblockd_schedule_work(work_struct *work) { return queue_work(kblockd_workqueue, work); }

bool kblockd_schedule_delayed_work(delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(kblockd_workqueue, dwork, delay);
}

bool kblockd_schedule_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

int blk_core_boot_init()
{
	kblockd_workqueue = alloc_workqueue("kblockd", WORKQ_MEM_RECLAIM | WORKQ_HIGH_PRIORITY, 0);
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	blk_request_cache = kmem_cache_create("blkdev_requests", sizeof(blkdev_requests), 0, SLAB_PANIC, nullptr);
	blk_queue_cache = kmem_cache_create("blkdev_queue", sizeof(blkdev_queue), 0, SLAB_PANIC, nullptr);
	return 0;
}

}  // namespace quarn
