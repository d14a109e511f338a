// Completion outside the interrupt handler: requests a driver completes
// from its interrupt go on the completion list and are finished by the
// queue's soft-completion function in the block softirq; drivers that
// poll for completions run in the block polling softirq with a budget.
//
// Both lists are touched only with interrupts disabled.
#include "atomic_rmw.h"
#include "blk_internal.h"

#include "init.h"
#include "interrupt.h"
#include "irqflags.h"
#include "jiffies.h"
#include "timer.h"

namespace quarn {

int iopoll_budget = 256;

namespace {

LIST_HEAD(completion_list);
LIST_HEAD(iopoll_list);

void block_softirq_handler(softirq_action *)
{
	LIST_HEAD(local);
	local_irq_disable();
	list_splice_init(&completion_list, &local);
	local_irq_enable();
	while (!list_empty(&local)) {
		blkdev_requests *rq = list_entry(local.next, blkdev_requests, completion_link);
		list_del_init(&rq->completion_link);
		rq->q->softirq_done_fn(rq);
	}
}

void iopoll_softirq_handler(softirq_action *)
{
	int budget = iopoll_budget;
	unsigned long start = jiffies;

	local_irq_disable();
	while (!list_empty(&iopoll_list)) {
		// Polling never holds the processor past a tick.
		if (budget <= 0 || jiffies != start) {
			softirq_mark_pending(BLOCK_IOPOLL_SOFTIRQ);
			break;
		}
		local_irq_enable();
		iopoll_instance *iop = list_entry(iopoll_list.next, iopoll_instance, list);
		int weight = iop->weight;
		int work = 0;
		if (iop->state & (1ul << IOPOLL_SCHEDULED))
			work = iop->poll(iop, weight);
		budget -= work;
		local_irq_disable();
		// An instance that used its whole weight has more to do: it goes
		// to the tail, unless it is being disabled.
		if (work >= weight) {
			if (iop->state & (1ul << IOPOLL_DISABLE_PENDING))
				__blk_iopoll_complete(iop);
			else
				list_move_tail(&iop->list, &iopoll_list);
		}
	}
	local_irq_enable();
}

}  // namespace

int block_softirq_boot_init()
{
	INIT_LIST_HEAD(&completion_list);
	softirq_set_handler(BLOCK_SOFTIRQ, block_softirq_handler);
	return 0;
}

int iopoll_boot_init()
{
	INIT_LIST_HEAD(&iopoll_list);
	softirq_set_handler(BLOCK_IOPOLL_SOFTIRQ, iopoll_softirq_handler);
	return 0;
}

subsys_initcall(block_softirq_boot_init);
subsys_initcall(iopoll_boot_init);

void request_queue_soft_completion(blkdev_requests *rq)
{
	unsigned long flags;
	local_irq_save(flags);
	list_add_tail(&rq->completion_link, &completion_list);
	// Only the first entry raises the softirq.
	if (completion_list.next == &rq->completion_link)
		softirq_raise_irqs_disabled(BLOCK_SOFTIRQ);
	local_irq_restore(flags);
}

void blk_complete_request(blkdev_requests *rq)
{
	// The time-out handler may own it already.
	if (rmw_fetch_or(&rq->atomic_flags, 1u << RQ_ATOM_COMPLETE, __ATOMIC_ACQ_REL) & (1u << RQ_ATOM_COMPLETE))
		return;
	request_queue_soft_completion(rq);
}

// ---- Polling --------------------------------------------------------------------

void blk_iopoll_init(iopoll_instance *iop, int weight, iopoll_fn_t poll)
{
	*iop = {};
	INIT_LIST_HEAD(&iop->list);
	iop->weight = weight;
	iop->poll = poll;
	// An instance starts disabled.
	iop->state = 1ul << IOPOLL_SCHEDULED;
}

void blk_iopoll_enable(iopoll_instance *iop) { rmw_fetch_and(&iop->state, ~(1ul << IOPOLL_SCHEDULED), __ATOMIC_RELEASE); }

void blk_iopoll_disable(iopoll_instance *iop)
{
	rmw_fetch_or(&iop->state, 1ul << IOPOLL_DISABLE_PENDING, __ATOMIC_RELAXED);
	while (rmw_fetch_or(&iop->state, 1ul << IOPOLL_SCHEDULED, __ATOMIC_ACQUIRE) & (1ul << IOPOLL_SCHEDULED))
		msleep(1);
	rmw_fetch_and(&iop->state, ~(1ul << IOPOLL_DISABLE_PENDING), __ATOMIC_RELAXED);
}

void blk_iopoll_sched(iopoll_instance *iop)
{
	unsigned long flags;
	local_irq_save(flags);
	list_add_tail(&iop->list, &iopoll_list);
	softirq_mark_pending(BLOCK_IOPOLL_SOFTIRQ);
	local_irq_restore(flags);
}

void __blk_iopoll_complete(iopoll_instance *iop)
{
	list_del_init(&iop->list);
	rmw_fetch_and(&iop->state, ~(1ul << IOPOLL_SCHEDULED), __ATOMIC_RELEASE);
}

void blk_iopoll_complete(iopoll_instance *iop)
{
	unsigned long flags;
	local_irq_save(flags);
	__blk_iopoll_complete(iop);
	local_irq_restore(flags);
}

}  // namespace quarn
