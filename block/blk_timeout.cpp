// Request time-outs: started requests of a queue with a timed-out function
// wait on its time-out list; one timer per queue, rounded to whole
// seconds and re-armed only for an expiry at least half a second earlier,
// finds those that are due. RQ_ATOM_COMPLETE decides the race between the
// driver's completion and the time-out: whoever sets it first owns the
// request.
#include "atomic_rmw.h"
#include "blk_internal.h"

#include "blk_mq.h"

#include "jiffies.h"
#include "printk.h"
#include "timer.h"

namespace quarn {

namespace {

constexpr unsigned long TIMEOUT_CAP = 5 * HZ;
constexpr unsigned long TIMER_REARM_SLACK = HZ / 2;

bool test_and_set_complete(blkdev_requests *rq)
{
	return rmw_fetch_or(&rq->atomic_flags, 1u << RQ_ATOM_COMPLETE, __ATOMIC_ACQ_REL) & (1u << RQ_ATOM_COMPLETE);
}

}  // namespace

unsigned long request_timeout_cap(unsigned long timeout)
{
	unsigned long maxt = round_jiffies_up(jiffies + TIMEOUT_CAP);
	return time_after(timeout, maxt) ? maxt : timeout;
}

void request_timer_add(blkdev_requests *rq)
{
	blkdev_queue *q = rq->q;
	if (rq->cmd_flags & RQ_NO_TIMEOUT)
		return;
	if (!q->mq_ops && !q->rq_timed_out_fn)
		return;
	if (!rq->timeout)
		rq->timeout = q->rq_timeout;
	rq->deadline = jiffies + rq->timeout;
	if (!q->mq_ops)
		list_add_tail(&rq->timeout_list, &q->timeout_list);

	unsigned long expiry = request_timeout_cap(round_jiffies_up(rq->deadline));
	if (!timer_pending(&q->timeout) ||
	    static_cast<long>(q->timeout.expires - expiry) >= static_cast<long>(TIMER_REARM_SLACK))
		mod_timer(&q->timeout, expiry);
}

void request_timer_delete(blkdev_requests *rq) { list_del_init(&rq->timeout_list); }

void request_timed_out(blkdev_requests *rq)
{
	blkdev_queue *q = rq->q;
	int ret = q->rq_timed_out_fn ? q->rq_timed_out_fn(rq) : BLK_EH_RESET_TIMER;
	switch (ret) {
	case BLK_EH_HANDLED:
		request_queue_soft_completion(rq);
		break;
	case BLK_EH_RESET_TIMER:
		request_timer_add(rq);
		rmw_fetch_and(&rq->atomic_flags, ~(1u << RQ_ATOM_COMPLETE), __ATOMIC_RELEASE);
		break;
	case BLK_EH_NOT_HANDLED:
		// The driver finishes it.
		break;
	default:
		printk(KERN_ERR "block: bad eh return: %d\n", ret);
		break;
	}
}

void queue_timeout_expired(unsigned long data)
{
	auto *q = reinterpret_cast<blkdev_queue *>(data);
	unsigned long flags, next = 0;
	bool next_set = false;

	spin_lock_irqsave(q->queue_lock, flags);
	blkdev_requests *rq, *tmp;
	list_for_each_entry_safe(rq, tmp, &q->timeout_list, timeout_list) {
		if (time_after_eq(jiffies, rq->deadline)) {
			list_del_init(&rq->timeout_list);
			if (!test_and_set_complete(rq))
				request_timed_out(rq);
		} else if (!next_set || time_after(next, rq->deadline)) {
			next = rq->deadline;
			next_set = true;
		}
	}
	if (next_set)
		mod_timer(&q->timeout, round_jiffies_up(next));
	spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_abort_request(blkdev_requests *rq)
{
	if (test_and_set_complete(rq))
		return;
	request_timer_delete(rq);
	if (rq->q->mq_ops) {
		mq_request_timed_out(rq);
	} else {
		request_timed_out(rq);
	}
}

}  // namespace quarn
