// Interrupt work. Queuing claims the work with one compare-and-exchange of
// its flags and pushes it on a lock-free list, so it may be done from any
// context, printk's logging section included. This architecture has no
// interrupt of its own for the work: the periodic tick runs both lists.
#include "atomic_rmw.h"
#include "irq_work.h"

#include "irqflags.h"

namespace quarn {

namespace {

llist_anchor raised_list;
llist_anchor lazy_list;

// Sets PENDING and BUSY unless PENDING is already set.
bool irq_work_claim(irq_work *work)
{
	u32 flags = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & ~IRQW_PENDING;

	for (;;) {
		u32 nflags = flags | IRQW_PENDING | IRQW_BUSY;
		if (rmw_compare_exchange(&work->flags, &flags, nflags, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return true;
		if (flags & IRQW_PENDING)
			return false;
	}
}

// Interrupts off.
void irq_work_run_list(llist_anchor *list)
{
	if (llist_empty(list))
		return;

	llist_entry *node = llist_del_all(list);
	while (node) {
		irq_work *work = llist_entry_of(node, irq_work, llnode);
		node = node->next;

		// PENDING is cleared before the call so that the callback may
		// queue its own work again; BUSY stays until it has returned.
		u32 flags = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & ~IRQW_PENDING;
		rmw_exchange(&work->flags, flags, __ATOMIC_SEQ_CST);
		work->func(work);
		u32 expected = flags;
		rmw_compare_exchange(&work->flags, &expected, flags & ~IRQW_BUSY, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
	}
}

}  // namespace

bool irq_work_queue(irq_work *work)
{
	if (!irq_work_claim(work))
		return false;

	if (work->flags & IRQW_LAZY)
		llist_add(&work->llnode, &lazy_list);
	else
		llist_add(&work->llnode, &raised_list);
	return true;
}

void irq_work_run()
{
	irq_work_run_list(&raised_list);
	irq_work_run_list(&lazy_list);
}

void irq_work_tick_run()
{
	if (!llist_empty(&raised_list))
		irq_work_run_list(&raised_list);
	irq_work_run_list(&lazy_list);
}

void irq_work_sync(irq_work *work)
{
	while (__atomic_load_n(&work->flags, __ATOMIC_ACQUIRE) & IRQW_BUSY)
		__asm__ volatile("" ::: "memory");
}

}  // namespace quarn
