// I/O contexts: creation on first need, sharing at fork, the request
// allocation batch, reference counting with the release work that waits
// for the queue locks, and the per-(context, queue) records of schedulers
// that keep per-task data, found through a radix tree keyed by queue id
// with a one-entry hint.
//
// The task lock is the disabling of interrupts on this one processor;
// lock order: the queue lock before the context lock.
#include "iocontext.h"

#include "blkdev_queue.h"
#include "elevator.h"
#include "errno.h"
#include "init.h"
#include "irqflags.h"
#include "jiffies.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "task.h"

namespace quarn {

namespace {

kmem_cache *ioc_cache;

void icq_free_rcu(rcu_head *head)
{
	icq_record *icq = container_of(head, &icq_record::rcu);
	kmem_cache_free(icq->icq_cache, icq);
}

// The scheduler's exit hook runs once per record.
void ioc_exit_icq(icq_record *icq)
{
	if (icq->flags & ICQ_EXITED)
		return;
	io_scheduler_type *et = icq->q->elevator->type;
	if (et->ops.exit_icq)
		et->ops.exit_icq(icq);
	icq->flags |= ICQ_EXITED;
}

// Both the context's and the queue's locks are held.
void ioc_destroy_icq(icq_record *icq)
{
	blkdev_ioc *ioc = icq->ioc;
	blkdev_queue *q = icq->q;
	io_scheduler_type *et = q->elevator->type;

	radix_tree_delete(&ioc->icq_tree, static_cast<unsigned long>(q->id));
	hlist_del_init(&icq->ioc_node);
	list_del_init(&icq->q_node);
	if (ioc->icq_hint == icq)
		ioc->icq_hint = nullptr;
	ioc_exit_icq(icq);
	// The queue may be gone when the record is freed.
	icq->icq_cache = et->icq_cache;
	call_rcu(&icq->rcu, icq_free_rcu);
}

// The last reference went while records remained: free them with the
// queue locks they need, then the context.
void ioc_release_fn(work_struct *work)
{
	blkdev_ioc *ioc = container_of(work, &blkdev_ioc::release_work);
	unsigned long flags;
	spin_lock_irqsave(&ioc->lock, flags);
	while (!hlist_empty(&ioc->icq_list)) {
		icq_record *icq = hlist_entry(ioc->icq_list.first, icq_record, ioc_node);
		blkdev_queue *q = icq->q;
		spin_lock(q->queue_lock);
		ioc_destroy_icq(icq);
		spin_unlock(q->queue_lock);
	}
	spin_unlock_irqrestore(&ioc->lock, flags);
	kmem_cache_free(ioc_cache, ioc);
}

}  // namespace

int ioc_boot_init()
{
	ioc_cache = kmem_cache_create("blkdev_ioc", sizeof(blkdev_ioc), 0, SLAB_PANIC, nullptr);
	return 0;
}

subsys_initcall(ioc_boot_init);

int ioc_create_for_task(task_struct *task, gfp_t gfp, int)
{
	auto *ioc = static_cast<blkdev_ioc *>(kmem_cache_alloc(ioc_cache, gfp | __GFP_ZERO));
	if (!ioc)
		return -ENOMEM;
	atomic_set(&ioc->refcount, 1);
	atomic_set(&ioc->active_ref, 1);
	atomic_set(&ioc->nr_tasks, 1);
	spin_lock_init(&ioc->lock);
	INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC | __GFP_HIGH);
	ioc->icq_list.first = nullptr;
	INIT_WORK(&ioc->release_work, ioc_release_fn);

	// An exiting task other than the caller may already have dropped its
	// context for good.
	unsigned long flags;
	local_irq_save(flags);
	if (!task->io_context && (task == get_current() || !(task->flags & PF_EXITING)))
		task->io_context = ioc;
	else
		kmem_cache_free(ioc_cache, ioc);
	int ret = task->io_context ? 0 : -EBUSY;
	local_irq_restore(flags);
	return ret;
}

blkdev_ioc *get_task_io_context(task_struct *task, gfp_t gfp, int node)
{
	do {
		unsigned long flags;
		local_irq_save(flags);
		blkdev_ioc *ioc = task->io_context;
		if (ioc) {
			get_io_context(ioc);
			local_irq_restore(flags);
			return ioc;
		}
		local_irq_restore(flags);
	} while (!ioc_create_for_task(task, gfp, node));
	return nullptr;
}

void get_io_context(blkdev_ioc *ioc) { atomic_inc(&ioc->refcount); }

void put_io_context(blkdev_ioc *ioc)
{
	if (!ioc || !atomic_dec_and_test(&ioc->refcount))
		return;
	unsigned long flags;
	spin_lock_irqsave(&ioc->lock, flags);
	bool free_now = hlist_empty(&ioc->icq_list);
	if (!free_now)
		queue_work(system_power_efficient_wq, &ioc->release_work);
	spin_unlock_irqrestore(&ioc->lock, flags);
	if (free_now)
		kmem_cache_free(ioc_cache, ioc);
}

void ioc_put_active(blkdev_ioc *ioc)
{
	if (atomic_dec_and_test(&ioc->active_ref)) {
		// No task of this context issues I/O any more.
		unsigned long flags;
		spin_lock_irqsave(&ioc->lock, flags);
		icq_record *icq;
		hlist_for_each_entry(icq, &ioc->icq_list, ioc_node)
			ioc_exit_icq(icq);
		spin_unlock_irqrestore(&ioc->lock, flags);
	}
	put_io_context(ioc);
}

void task_release_io_context(task_struct *task)
{
	unsigned long flags;
	local_irq_save(flags);
	blkdev_ioc *ioc = task->io_context;
	task->io_context = nullptr;
	local_irq_restore(flags);
	if (!ioc)
		return;
	atomic_dec(&ioc->nr_tasks);
	ioc_put_active(ioc);
}

int ioc_copy_for_fork(unsigned long clone_flags, task_struct *child)
{
	blkdev_ioc *ioc = get_current()->io_context;
	if (!ioc)
		return 0;
	if (clone_flags & CF_SHARE_IO) {
		atomic_inc(&ioc->refcount);
		atomic_inc(&ioc->active_ref);
		atomic_inc(&ioc->nr_tasks);
		child->io_context = ioc;
	} else if (ioprio_class(ioc->ioprio)) {
		// A priority the parent chose is inherited.
		blkdev_ioc *fresh = get_task_io_context(child, GFP_KERNEL, -1);
		if (!fresh)
			return -ENOMEM;
		fresh->ioprio = ioc->ioprio;
		put_io_context(fresh);
	}
	return 0;
}

bool ioc_batching(blkdev_queue *q, blkdev_ioc *ioc)
{
	if (!ioc)
		return false;
	return ioc->nr_batch_requests == static_cast<int>(q->nr_batching) ||
	       (ioc->nr_batch_requests > 0 && time_before(jiffies, ioc->last_waited + 5));
}

void ioc_start_batch(blkdev_queue *q, blkdev_ioc *ioc)
{
	if (!ioc || ioc_batching(q, ioc))
		return;
	ioc->nr_batch_requests = static_cast<int>(q->nr_batching);
	ioc->last_waited = jiffies;
}

// Queue lock held.
icq_record *ioc_lookup_icq(blkdev_ioc *ioc, blkdev_queue *q)
{
	rcu_read_lock();
	icq_record *icq = ioc->icq_hint;
	if (!icq || icq->q != q) {
		icq = static_cast<icq_record *>(radix_tree_lookup(&ioc->icq_tree, static_cast<unsigned long>(q->id)));
		if (icq && icq->q == q)
			ioc->icq_hint = icq;
		else
			icq = nullptr;
	}
	rcu_read_unlock();
	return icq;
}

icq_record *ioc_make_icq(blkdev_ioc *ioc, blkdev_queue *q, gfp_t gfp)
{
	io_scheduler_type *et = q->elevator->type;
	auto *icq = static_cast<icq_record *>(kmem_cache_alloc(et->icq_cache, gfp | __GFP_ZERO));
	if (!icq)
		return nullptr;
	if (radix_tree_maybe_preload(gfp) < 0) {
		kmem_cache_free(et->icq_cache, icq);
		return nullptr;
	}
	icq->ioc = ioc;
	icq->q = q;
	INIT_LIST_HEAD(&icq->q_node);
	INIT_HLIST_NODE(&icq->ioc_node);

	spin_lock_irq(q->queue_lock);
	spin_lock(&ioc->lock);
	if (!radix_tree_insert(&ioc->icq_tree, static_cast<unsigned long>(q->id), icq)) {
		hlist_add_head(&icq->ioc_node, &ioc->icq_list);
		list_add(&icq->q_node, &q->icq_list);
		if (et->ops.init_icq)
			et->ops.init_icq(icq);
	} else {
		// A record for this pair appeared meanwhile, or no memory.
		kmem_cache_free(et->icq_cache, icq);
		icq = ioc_lookup_icq(ioc, q);
		if (!icq)
			printk(KERN_ERR "cfq: icq link failed!\n");
	}
	spin_unlock(&ioc->lock);
	spin_unlock_irq(q->queue_lock);
	radix_tree_preload_end();
	return icq;
}

// Queue lock held.
void ioc_release_queue_icqs(blkdev_queue *q)
{
	while (!list_empty(&q->icq_list)) {
		icq_record *icq = list_entry(q->icq_list.next, icq_record, q_node);
		blkdev_ioc *ioc = icq->ioc;
		spin_lock(&ioc->lock);
		ioc_destroy_icq(icq);
		spin_unlock(&ioc->lock);
	}
}

}  // namespace quarn
