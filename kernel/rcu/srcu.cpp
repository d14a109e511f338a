// Sleepable RCU. Readers increment the counter of the current index and
// then its sequence number; a writer waits until the counter of the index
// readers no longer enter has drained, with the sequence number catching
// a reader that entered and left between the two reads. Callbacks advance
// queue -> check0 -> (flip) -> check1 -> done -> run, each step taken by a
// processing pass (the domain's work, or a synchronous caller) when the
// counts allow. The batches change only with interrupts disabled.
#include "atomic_rmw.h"
#include "srcu.h"

#include "completion.h"
#include "delay.h"
#include "errno.h"
#include "interrupt.h"
#include "irqflags.h"
#include "percpu.h"
#include "preempt.h"

namespace quarn {

namespace {

constexpr int SRCU_CALLBACK_BATCH = 10;
constexpr unsigned long SRCU_INTERVAL = 1;		// ticks between passes
constexpr unsigned long SRCU_RETRY_CHECK_DELAY = 5;	// microseconds
constexpr int SYNCHRONIZE_SRCU_TRYCOUNT = 2;
constexpr int SYNCHRONIZE_SRCU_EXP_TRYCOUNT = 12;

void batch_init(rcu_batch *b)
{
	b->head = nullptr;
	b->tail = &b->head;
}

bool batch_empty(const rcu_batch *b) { return b->tail == &b->head; }

void batch_queue(rcu_batch *b, rcu_head *head)
{
	*b->tail = head;
	b->tail = &head->next;
}

rcu_head *batch_dequeue(rcu_batch *b)
{
	rcu_head *head = b->head;
	if (head) {
		b->head = head->next;
		if (b->tail == &head->next)
			batch_init(b);
	}
	return head;
}

void batch_move(rcu_batch *to, rcu_batch *from)
{
	if (batch_empty(from))
		return;
	*to->tail = from->head;
	to->tail = from->tail;
	batch_init(from);
}

bool all_batches_empty(const srcu_struct *sp)
{
	return batch_empty(&sp->batch_queue) && batch_empty(&sp->batch_check0) &&
	       batch_empty(&sp->batch_check1) && batch_empty(&sp->batch_done);
}

u32 read_u32(const u32 *word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }

bool readers_drained(srcu_struct *sp, int index)
{
	u32 seq = read_u32(&sp->per_cpu_ref->seq[index]);
	smp_mb();
	if (read_u32(&sp->per_cpu_ref->c[index]) != 0)
		return false;
	smp_mb();
	return read_u32(&sp->per_cpu_ref->seq[index]) == seq;
}

bool try_check_zero(srcu_struct *sp, int index, int tries)
{
	for (;;) {
		if (readers_drained(sp, index))
			return true;
		if (--tries <= 0)
			return false;
		udelay(SRCU_RETRY_CHECK_DELAY);
	}
}

void srcu_advance(srcu_struct *sp, int tries)
{
	// The index readers are no longer entering.
	int index = 1 ^ static_cast<int>(sp->completed & 1);

	if (batch_empty(&sp->batch_check0) && batch_empty(&sp->batch_check1))
		return;
	if (!try_check_zero(sp, index, tries))
		return;
	// check1 has now seen both indices drain.
	batch_move(&sp->batch_done, &sp->batch_check1);
	if (batch_empty(&sp->batch_check0))
		return;
	smp_mb();
	sp->completed++;
	smp_mb();
	batch_move(&sp->batch_check1, &sp->batch_check0);
	if (tries < SYNCHRONIZE_SRCU_TRYCOUNT)
		tries = SYNCHRONIZE_SRCU_TRYCOUNT;
	if (!try_check_zero(sp, index ^ 1, tries))
		return;
	batch_move(&sp->batch_done, &sp->batch_check1);
}

void srcu_invoke_callbacks(srcu_struct *sp)
{
	for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
		rcu_head *head = batch_dequeue(&sp->batch_done);
		if (!head)
			break;
		local_bh_disable();
		head->func(head);
		local_bh_enable();
	}
}

// Hands the domain to its work while callbacks remain, else gives it up.
void srcu_reschedule(srcu_struct *sp)
{
	bool pending = true;

	if (all_batches_empty(sp)) {
		local_irq_disable();
		if (all_batches_empty(sp)) {
			sp->running = false;
			pending = false;
		}
		local_irq_enable();
	}
	if (pending)
		queue_delayed_work(system_power_efficient_wq, &sp->work, SRCU_INTERVAL);
}

struct srcu_waiter {
	rcu_head head;
	completion done;
};

void wake_srcu_waiter(rcu_head *head) { complete(&container_of(head, &srcu_waiter::head)->done); }

void synchronize_srcu_tries(srcu_struct *sp, int tries)
{
	srcu_waiter waiter;
	bool done = false;

	init_completion(&waiter.done);
	waiter.head.next = nullptr;
	waiter.head.func = wake_srcu_waiter;

	local_irq_disable();
	if (!sp->running) {
		// Nobody processes the domain: do it here, without sleeping if
		// no reader is inside.
		sp->running = true;
		batch_queue(&sp->batch_check0, &waiter.head);
		local_irq_enable();
		srcu_advance(sp, tries);
		// The domain was idle: the first done callback is ours.
		if (!batch_empty(&sp->batch_done)) {
			batch_dequeue(&sp->batch_done);
			done = true;
		}
		srcu_reschedule(sp);
	} else {
		batch_queue(&sp->batch_queue, &waiter.head);
		local_irq_enable();
	}
	if (!done)
		wait_for_completion(&waiter.done);
}

}  // namespace

int init_srcu_struct(srcu_struct *sp)
{
	sp->completed = 0;
	sp->running = false;
	batch_init(&sp->batch_queue);
	batch_init(&sp->batch_check0);
	batch_init(&sp->batch_check1);
	batch_init(&sp->batch_done);
	INIT_DELAYED_WORK(&sp->work, process_srcu);
	sp->per_cpu_ref = alloc_percpu<srcu_counters>();
	return sp->per_cpu_ref ? 0 : -ENOMEM;
}

void cleanup_srcu_struct(srcu_struct *sp)
{
	// A reader still inside: leave the domain usable.
	if (read_u32(&sp->per_cpu_ref->c[0]) + read_u32(&sp->per_cpu_ref->c[1]) != 0)
		return;
	free_percpu(sp->per_cpu_ref);
	sp->per_cpu_ref = nullptr;
}

int __srcu_read_lock(srcu_struct *sp)
{
	int index = static_cast<int>(read_u32(&sp->completed) & 1);

	rmw_add_fetch(&sp->per_cpu_ref->c[index], 1, __ATOMIC_RELAXED);
	smp_mb();
	rmw_add_fetch(&sp->per_cpu_ref->seq[index], 1, __ATOMIC_RELAXED);
	return index;
}

void __srcu_read_unlock(srcu_struct *sp, int index)
{
	unsigned long flags;

	smp_mb();
	local_irq_save(flags);
	sp->per_cpu_ref->c[index]--;
	local_irq_restore(flags);
}

u32 srcu_batches_completed(srcu_struct *sp) { return sp->completed; }

void call_srcu(srcu_struct *sp, rcu_head *head, rcu_callback_t func)
{
	unsigned long flags;

	head->next = nullptr;
	head->func = func;
	local_irq_save(flags);
	batch_queue(&sp->batch_queue, head);
	if (!sp->running) {
		sp->running = true;
		queue_delayed_work(system_power_efficient_wq, &sp->work, 0);
	}
	local_irq_restore(flags);
}

void synchronize_srcu(srcu_struct *sp) { synchronize_srcu_tries(sp, SYNCHRONIZE_SRCU_TRYCOUNT); }

void synchronize_srcu_expedited(srcu_struct *sp) { synchronize_srcu_tries(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT); }

void srcu_barrier(srcu_struct *sp) { synchronize_srcu(sp); }

void process_srcu(work_struct *work)
{
	srcu_struct *sp = container_of(container_of(work, &delayed_work::work), &srcu_struct::work);

	local_irq_disable();
	batch_move(&sp->batch_check0, &sp->batch_queue);
	local_irq_enable();
	srcu_advance(sp, 1);
	srcu_invoke_callbacks(sp);
	srcu_reschedule(sp);
}

}  // namespace quarn
