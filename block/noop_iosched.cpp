// The noop scheduler: requests in arrival order, handed to the dispatch
// list through the sorted insertion (so they still sweep from the queue's
// end sector). All operations run under the queue lock.
#include "elevator.h"

#include "errno.h"
#include "slab.h"

namespace quarn {

namespace {

struct noop_sched_data {
	list_link fifo;
};

noop_sched_data *noop_data(blkdev_queue *q) { return static_cast<noop_sched_data *>(q->elevator->private_data); }

void noop_merged_requests(blkdev_queue *, blkdev_requests *, blkdev_requests *next)
{
	list_del_init(&next->queuelist);
}

int noop_dispatch(blkdev_queue *q, int)
{
	noop_sched_data *nd = noop_data(q);
	if (list_empty(&nd->fifo))
		return 0;
	blkdev_requests *rq = list_first_entry(&nd->fifo, blkdev_requests, queuelist);
	list_del_init(&rq->queuelist);
	elv_dispatch_sort(q, rq);
	return 1;
}

void noop_add_request(blkdev_queue *q, blkdev_requests *rq) { list_add_tail(&rq->queuelist, &noop_data(q)->fifo); }

blkdev_requests *noop_former_request(blkdev_queue *q, blkdev_requests *rq)
{
	if (rq->queuelist.prev == &noop_data(q)->fifo)
		return nullptr;
	return list_entry(rq->queuelist.prev, blkdev_requests, queuelist);
}

blkdev_requests *noop_latter_request(blkdev_queue *q, blkdev_requests *rq)
{
	if (rq->queuelist.next == &noop_data(q)->fifo)
		return nullptr;
	return list_entry(rq->queuelist.next, blkdev_requests, queuelist);
}

int noop_init(blkdev_queue *q, io_scheduler_type *e)
{
	io_scheduler_instance *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	auto *nd = static_cast<noop_sched_data *>(kmalloc(sizeof(noop_sched_data), GFP_KERNEL));
	if (!nd) {
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->private_data = nd;
	INIT_LIST_HEAD(&nd->fifo);
	spin_lock_irq(q->queue_lock);
	q->elevator = eq;
	spin_unlock_irq(q->queue_lock);
	return 0;
}

void noop_exit(io_scheduler_instance *e) { kfree(e->private_data); }

}  // namespace

io_scheduler_type noop_iosched_type = {
	.icq_cache = nullptr,
	.ops =
		{
			.merge_requests = noop_merged_requests,
			.dispatch = noop_dispatch,
			.add_request = noop_add_request,
			.former_request = noop_former_request,
			.latter_request = noop_latter_request,
			.init = noop_init,
			.exit = noop_exit,
		},
	.name = "noop",
	.owner = nullptr,
};

}  // namespace quarn
