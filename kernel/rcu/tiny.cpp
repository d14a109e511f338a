// RCU on one processor without kernel preemption. A grace period has
// passed once the processor went through one quiescent state: for the
// sched flavour a context switch, a tick from user mode or the idle loop;
// for the bh flavour any point outside softirq processing.
//
// Each flavour keeps one list of callbacks with two tails: those up to the
// done tail are ready, those after it wait for the next quiescent state.
// The lists change only with interrupts disabled.
#include "rcupdate.h"

#include "completion.h"
#include "interrupt.h"
#include "irqflags.h"
#include "preempt.h"
#include "sched.h"
#include "slab.h"

namespace quarn {

int rcu_expedited;

namespace {

// A callback value below this is an offset for kfree.
constexpr unsigned long RCU_KFREE_OFFSET_LIMIT = 4096;

}  // namespace

rcu_callback_blocks rcu_blocks = {
	{nullptr, &rcu_blocks.sched.head, &rcu_blocks.sched.head},
	{nullptr, &rcu_blocks.bh.head, &rcu_blocks.bh.head},
	0,
};

namespace {

// A block's bit in rcu_blocks.waiting: set while callbacks follow its
// done tail.
unsigned int block_bit(const rcu_callback_block *block) { return block == &rcu_blocks.sched ? 1 : 2; }

// Every queued callback becomes ready; true if any did.
bool block_quiescent(rcu_callback_block *block)
{
	unsigned int bit = block_bit(block);
	if (!(rcu_blocks.waiting & bit))
		return false;
	rcu_blocks.waiting &= ~bit;
	block->done_tail = block->cur_tail;
	return true;
}

void queue_callback(rcu_callback_block *block, rcu_head *head, rcu_callback_t func)
{
	unsigned long flags;

	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	*block->cur_tail = head;
	block->cur_tail = &head->next;
	rcu_blocks.waiting |= block_bit(block);
	// The idle task may not switch for a long time: make it switch soon,
	// and with that pass a quiescent state.
	if (get_current()->pid == 0)
		sched_resched_cpu(0);
	local_irq_restore(flags);
}

void reclaim(rcu_head *head)
{
	unsigned long offset = reinterpret_cast<unsigned long>(head->func);

	if (offset < RCU_KFREE_OFFSET_LIMIT)
		kfree(reinterpret_cast<char *>(head) - offset);
	else
		head->func(head);
}

// Detaches the ready callbacks and runs them in order, bottom halves
// disabled around each.
void run_ready_callbacks(rcu_callback_block *block)
{
	unsigned long flags;
	rcu_head *list;

	if (block->done_tail == &block->head)
		return;
	local_irq_save(flags);
	list = block->head;
	block->head = *block->done_tail;
	*block->done_tail = nullptr;
	if (block->cur_tail == block->done_tail)
		block->cur_tail = &block->head;
	block->done_tail = &block->head;
	local_irq_restore(flags);

	while (list) {
		rcu_head *next = list->next;
		local_bh_disable();
		reclaim(list);
		local_bh_enable();
		list = next;
	}
}

void rcu_softirq_run_callbacks(softirq_action *)
{
	run_ready_callbacks(&rcu_blocks.sched);
	run_ready_callbacks(&rcu_blocks.bh);
}

struct rcu_gp_waiter {
	rcu_head head;
	completion done;
};

void wakeme_after_rcu(rcu_head *head)
{
	complete(&container_of(head, &rcu_gp_waiter::head)->done);
}

}  // namespace

void call_rcu_sched(rcu_head *head, rcu_callback_t func) { queue_callback(&rcu_blocks.sched, head, func); }

void call_rcu(rcu_head *head, rcu_callback_t func) { call_rcu_sched(head, func); }

void call_rcu_bh(rcu_head *head, rcu_callback_t func) { queue_callback(&rcu_blocks.bh, head, func); }

// Apart from its test (inline in rcupdate.h) so that the usual case
// costs no call.
void rcu_switch_quiescent_blocks()
{
	unsigned long flags;

	local_irq_save(flags);
	bool sched = block_quiescent(&rcu_blocks.sched);
	bool bh = block_quiescent(&rcu_blocks.bh);
	if (sched || bh)
		softirq_raise(RCU_SOFTIRQ);
	local_irq_restore(flags);
}

void rcu_note_bh_quiescent_irqs_off()
{
	if (block_quiescent(&rcu_blocks.bh))
		softirq_raise(RCU_SOFTIRQ);
}

// The tick's own entry: it runs with interrupts off already, so the bh
// note takes no masking of its own.
void rcu_tick_note_quiescent_irqs_off(int user)
{
	if (user)
		rcu_switch_quiescent();
	else if (!(preempt_count() & SOFTIRQ_MASK))
		rcu_note_bh_quiescent_irqs_off();
}

void rcu_tick_note_quiescent(int user)
{
	unsigned long flags;

	local_irq_save(flags);
	rcu_tick_note_quiescent_irqs_off(user);
	local_irq_restore(flags);
}

// Any legal call of these is itself a grace period on one processor.
void synchronize_sched() { _cond_resched(); }
void synchronize_rcu() { synchronize_sched(); }
void synchronize_rcu_bh() { synchronize_sched(); }

void wait_rcu_gp(void (*queue)(rcu_head *head, rcu_callback_t func))
{
	rcu_gp_waiter waiter;

	init_completion(&waiter.done);
	queue(&waiter.head, wakeme_after_rcu);
	wait_for_completion(&waiter.done);
}

void rcu_barrier() { wait_rcu_gp(call_rcu_sched); }
void rcu_barrier_sched() { wait_rcu_gp(call_rcu_sched); }
void rcu_barrier_bh() { wait_rcu_gp(call_rcu_bh); }

// Readers cannot be switched away: nothing to mark.
void rcu_read_lock() {}
void rcu_read_unlock() {}

void rcu_boot_init() { softirq_set_handler(RCU_SOFTIRQ, rcu_softirq_run_callbacks); }

}  // namespace quarn
