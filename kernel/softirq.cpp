// Softirqs, tasklets, the hard-interrupt entry and exit steps and the
// bottom-half enable. The pending mask and the tasklet lists are changed
// only with interrupts off; softirq handlers run with interrupts on and
// never nest.
#include "atomic_rmw.h"
#include "bitops.h"
#include "init.h"
#include "compiler.h"
#include "interrupt.h"
#include "irq.h"
#include "jiffies.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched.h"
#include "smpboot.h"
#include "task.h"

namespace quarn {

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

softirq_action softirq_vector_table[NR_SOFTIRQS];
kernel_stat kstat;
irq_cpustat irq_stat;
task_struct *ksoftirqd_task;

namespace {

// At most this many passes per call, and only within the current tick
// (2 ms rounds up to one tick at 250 Hz); the rest goes to ksoftirqd.
constexpr int SOFTIRQ_MAX_RESTART = 10;
constexpr unsigned int SOFTIRQ_MAX_MSECS = 2;

void ksoftirqd_wake_if_sleeping()
{
	task_struct *task = ksoftirqd_task;
	if (task && task->run_state != TASK_RUNNING)
		wake_up_process(task);
}

// A handler that left the preemption count changed: reported, and the
// count it found put back. The handler's vector is given by its bit (the
// lowest of bits, which may be the bit alone), so that the pass need not
// keep its entry across the call.
[[gnu::noinline]] void softirq_count_changed(u32 bits, s32 before)
{
	unsigned int vector = static_cast<unsigned int>(__builtin_ctz(bits));
	softirq_action *entry = &softirq_vector_table[vector];
	pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", vector,
	       softirq_to_name[vector], reinterpret_cast<void *>(entry->action), static_cast<unsigned int>(before),
	       static_cast<unsigned int>(preempt_count()));
	preempt_count_set(before);
}

// One vector's run, given its bit alone: its count, its handler and the
// check of the preemption count the handler leaves.
[[gnu::always_inline]] inline void softirq_run_vector(u32 bit, s32 count)
{
	// The bit's index, without a constant to keep.
	unsigned int vector = 31 ^ static_cast<unsigned int>(__builtin_clz(bit));
	softirq_action *entry = &softirq_vector_table[vector];
	if (entry->action) {
		kstat.softirqs[vector]++;
		entry->action(entry);
		if (unlikely(current_thread_info()->preempt_count != count))
			softirq_count_changed(bit, count);
	}
}

// The vectors of a pass with several, lowest first, each bit taken off
// once its handler has run.
[[gnu::noinline]] void softirq_run_vectors(u32 pending, s32 count)
{
	do {
		softirq_run_vector(pending & -pending, count);
		pending &= pending - 1;
	} while (pending);
}

// One pass, entered and left with interrupts off: the pending mask
// cleared, the handlers of the vectors in pending run from the lowest up
// with interrupts on, every one entered with the same preemption count,
// the one the passes run at; then the bottom-half quiescent state is noted
// (interrupts off already, which it needs anyway). Returns the vectors
// raised during the pass. A pass of one vector, the usual one, runs it
// here, and one of several runs them all apart: a loop here would keep the
// tables' addresses across the handlers' calls in saved registers, and
// the other vectors' bits one more, which the interrupt exit would save
// and restore on every interrupt.
[[gnu::always_inline]] inline u32 softirq_pass(u32 pending, s32 count)
{
	irq_stat.softirq_pending = 0;
	local_irq_enable();
	// One vector: pending is its bit.
	if (likely(!(pending & (pending - 1))))
		softirq_run_vector(pending, count);
	else
		softirq_run_vectors(pending, count);
	local_irq_disable();
	rcu_note_bh_quiescent_irqs_off();
	return irq_stat.softirq_pending;
}

// After a pass that left vectors pending: whether another may follow,
// while fewer ticks than the budget's have gone by since the tick the
// passes began in (the same test for every wait shorter than half the
// counter's range), no reschedule is due and, after this one, restarts
// are left.
inline bool softirq_may_restart(unsigned long start, int *restart)
{
	return static_cast<long>(jiffies - start) < static_cast<long>(msecs_to_jiffies(SOFTIRQ_MAX_MSECS)) &&
	       !test_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED) && --*restart;
}

// The passes from the third on, entered with the vectors the second left
// pending: while the budget lasts, else the rest goes to ksoftirqd.
[[gnu::noinline]] void softirq_run_later_passes(u32 pending, s32 count, unsigned long start, int restart)
{
	do {
		if (!softirq_may_restart(start, &restart)) {
			ksoftirqd_wake_if_sleeping();
			return;
		}
		pending = softirq_pass(pending, count);
	} while (pending);
}

// The passes of softirq_run_passes_from for a task without the
// memory-reserve flag, which it has again at the end: a handler that set
// it leaves it set, and it is cleared here. pending is the pending mask
// as the caller has just read it. The first two passes are written out
// (the usual exit has one, some have two), with no loop: the later ones
// run apart.
[[gnu::always_inline]] inline void softirq_run_passes_unreserved(s32 entry_count, u32 pending)
{
	// The passes end SOFTIRQ_MAX_MSECS after this tick (kept as the tick
	// itself: no end to work out before the first pass).
	unsigned long start = jiffies;
	int restart = SOFTIRQ_MAX_RESTART;
	s32 count = entry_count + SOFTIRQ_OFFSET;
	current_thread_info()->preempt_count = count;
	// Opaque: else the count from before the add is kept as well, for the
	// end, in a register of its own.
	__asm__("" : "+r"(count));
	pending = softirq_pass(pending, count);
	if (unlikely(pending)) {
		// Raised again during the pass: another one while the budget
		// lasts, else the rest goes to ksoftirqd.
		if (softirq_may_restart(start, &restart)) {
			pending = softirq_pass(pending, count);
			if (unlikely(pending))
				softirq_run_later_passes(pending, count, start, restart);
		} else {
			ksoftirqd_wake_if_sleeping();
		}
	}
	current_thread_info()->preempt_count = count - SOFTIRQ_OFFSET;
	task_struct *task = get_current();
	if (unlikely(task->flags & PF_MEMALLOC))
		task->flags &= ~PF_MEMALLOC;
}

// The passes for a task with the memory-reserve flag: taken off for them
// and given back after. Apart, as the flag is rare: the usual exit then
// keeps no register for the flag's state across the passes.
[[gnu::noinline]] void softirq_run_passes_reserved(s32 entry_count, u32 pending)
{
	get_current()->flags &= ~PF_MEMALLOC;
	softirq_run_passes_unreserved(entry_count, pending);
	get_current()->flags |= PF_MEMALLOC;
}

// Entered and left with interrupts disabled and work pending, with the
// preemption count the caller found (the interrupt exit's count after its
// own step, not yet written back: the first step here writes it with the
// softirq offset added) and the pending mask it has read. The running
// task's memory-reserve flag is off during the passes and as it was after
// them. In place in the interrupt exit, where the dispatcher's frame then
// serves it too; softirq_run_pending_vectors is the same for every other
// caller.
[[gnu::always_inline]] inline void softirq_run_passes_from(s32 entry_count, u32 pending)
{
	if (unlikely(get_current()->flags & PF_MEMALLOC)) {
		softirq_run_passes_reserved(entry_count, pending);
		return;
	}
	softirq_run_passes_unreserved(entry_count, pending);
}

[[gnu::noinline]] void softirq_run_pending_vectors()
{
	softirq_run_passes_from(preempt_count(), irq_stat.softirq_pending);
}

struct tasklet_list {
	tasklet *head;
	tasklet **tail;
};

tasklet_list tasklet_normal;
tasklet_list tasklet_high;

void tasklet_list_append(tasklet_list *list, tasklet *t)
{
	t->next = nullptr;
	*list->tail = t;
	list->tail = &t->next;
}

// With local interrupts off: the tasklet joins its list, its vector raised.
void tasklet_enqueue_irqs_off(tasklet_list *list, tasklet *t, unsigned int vector)
{
	tasklet_list_append(list, t);
	softirq_raise_irqs_disabled(vector);
}

void tasklet_enqueue(tasklet_list *list, tasklet *t, unsigned int vector)
{
	unsigned long flags;
	local_irq_save(flags);
	tasklet_enqueue_irqs_off(list, t, vector);
	local_irq_restore(flags);
}

// A disabled tasklet goes back on its vector's list, the vector pending
// again. Apart from the run, which then keeps neither the list nor the
// vector across its calls.
[[gnu::noinline]] void tasklet_requeue(tasklet *t, unsigned int vector)
{
	tasklet_list *list = vector == HI_SOFTIRQ ? &tasklet_high : &tasklet_normal;
	local_irq_disable();
	tasklet_list_append(list, t);
	softirq_mark_pending(vector);
	local_irq_enable();
}

// A disabled tasklet stays queued and is retried on every run of its
// vector; the scheduled bit is cleared before the function runs, so it
// may schedule itself again.
void tasklet_run_list(tasklet_list *list, unsigned int vector)
{
	local_irq_disable();
	tasklet *t = list->head;
	list->head = nullptr;
	list->tail = &list->head;
	local_irq_enable();

	if (!t)
		return;
	// Mostly one tasklet: the hint lets the loop's end fall through to
	// the return.
	do {
		tasklet *next = t->next;
		if (likely(__atomic_load_n(&t->count, __ATOMIC_RELAXED) == 0)) {
			clear_bit(TASKLET_STATE_SCHED, &t->state);
			t->func(t->data);
		} else {
			tasklet_requeue(t, vector);
		}
		t = next;
	} while (unlikely(t != nullptr));
}

void tasklet_run_normal(softirq_action *) { tasklet_run_list(&tasklet_normal, TASKLET_SOFTIRQ); }
void tasklet_run_high(softirq_action *) { tasklet_run_list(&tasklet_high, HI_SOFTIRQ); }

}  // namespace

// ---- Context queries ----

namespace {

// Whether a preemption count is in interrupt context, tested on the count
// shifted past the preemption depth, where the mask fits the test's
// immediate: the whole mask is a constant of two instructions, which the
// tests in place (the bottom-half enable's, the interrupt exit's) work out
// or keep in a register or stack slot. Opaque, else the shift is folded
// back into the mask.
static_assert((IN_INTERRUPT_MASK & PREEMPT_MASK) == 0 && (IN_INTERRUPT_MASK >> 8) <= 0xFFFF);
inline bool count_in_interrupt(s32 count)
{
	u32 level = static_cast<u32>(count) >> 8;
	__asm__("" : "+r"(level));
	return level & static_cast<u32>(IN_INTERRUPT_MASK >> 8);
}

}  // namespace

bool in_interrupt() { return count_in_interrupt(preempt_count()); }
bool in_irq() { return current_thread_info()->preempt_count & HARDIRQ_MASK; }
bool in_serving_softirq() { return preempt_count() & SOFTIRQ_OFFSET; }
bool in_nmi() { return preempt_count() & NMI_MASK; }

// ---- Raising ----

void softirq_set_handler(unsigned int vector, void (*handler)(softirq_action *entry))
{
	softirq_vector_table[vector].action = handler;
}

void softirq_mark_pending(unsigned int vector) { irq_stat.softirq_pending |= 1u << vector; }

// Inside an interrupt the exit step (or the bottom-half enable) runs it.
void softirq_raise_irqs_disabled(unsigned int vector)
{
	softirq_mark_pending(vector);
	if (!in_interrupt())
		ksoftirqd_wake_if_sleeping();
}

// Apart: its callers (RCU's quiescent-state notes, one of them in the
// softirq loop) raise a vector only now and then, and keep only their own
// test in place.
[[gnu::noinline]] void softirq_raise(unsigned int vector)
{
	unsigned long flags;
	local_irq_save(flags);
	softirq_raise_irqs_disabled(vector);
	local_irq_restore(flags);
}

namespace {

// Runs what is pending with interrupts saved; for a caller outside
// interrupt context.
inline void softirq_run_pending_irqsave()
{
	unsigned long flags;
	local_irq_save(flags);
	if (irq_stat.softirq_pending)
		softirq_run_pending_vectors();
	local_irq_restore(flags);
}

}  // namespace

void softirq_process_pending()
{
	if (in_interrupt())
		return;
	softirq_run_pending_irqsave();
}

// ---- Hard-interrupt entry and exit ----

// The idle task's bottom-half round trip of the entry is a hook for the
// dynamic tick; with a periodic tick it does nothing and is left out.
void irq_enter_hardirq_context()
{
	rcu_irq_enter();
	preempt_count_add(HARDIRQ_OFFSET);
}

// In place in the board's dispatcher, the softirq passes with it.
[[gnu::always_inline]] void irq_exit_hardirq_context()
{
	// The flow handlers leave them off already.
	if (unlikely(!irqs_disabled()))
		local_irq_disable();
	// The count after the subtraction is written once: by the passes
	// with their own step added, else here. Nothing reads it between.
	s32 count = current_thread_info()->preempt_count - HARDIRQ_OFFSET;
	// Opaque: else the passes' first step adds its offset to the count
	// read, a constant of two instructions, instead of to this one.
	__asm__("" : "+r"(count));
	u32 pending = count_in_interrupt(count) ? 0 : irq_stat.softirq_pending;
	if (pending) {
		if (irq_force_threads) {
			current_thread_info()->preempt_count = count;
			ksoftirqd_wake_if_sleeping();
		} else {
			softirq_run_passes_from(count, pending);
		}
	} else {
		current_thread_info()->preempt_count = count;
	}
	rcu_irq_exit();
}

// ---- Bottom halves ----

void _local_bh_enable() { preempt_count_sub(SOFTIRQ_DISABLE_OFFSET); }

namespace {

// The bottom-half enable that found softirqs pending, outside interrupt
// context: their run and the count's last step. Apart, so that the enable
// inlined in its callers keeps no saved interrupt state or frame for it.
[[gnu::noinline]] void local_bh_enable_run_pending()
{
	softirq_run_pending_irqsave();
	preempt_count_sub(1);
}

}  // namespace

// The count stays raised by one while the softirqs run, so that they see
// themselves in interrupt context. Inline in every caller: only the count
// and the pending mask are tested in place.
// The count is tested as stored: read back through gp after the store,
// the compiler could not tell it was the same word.
[[gnu::always_inline]] void __local_bh_enable_ip(unsigned long, s32 amount)
{
	thread_stack_info *ti = current_thread_info();
	s32 count = ti->preempt_count - (amount - 1);
	ti->preempt_count = count;
	if (unlikely(!count_in_interrupt(count) && irq_stat.softirq_pending)) {
		local_bh_enable_run_pending();
		return;
	}
	ti->preempt_count = count - 1;
}

// ---- ksoftirqd ----

int ksoftirqd_has_work(unsigned int) { return irq_stat.softirq_pending != 0; }

namespace {

percpu_thread_descriptor softirq_threads = {
	.store = &ksoftirqd_task,
	.list = {nullptr, nullptr},
	.thread_should_run = ksoftirqd_has_work,
	.thread_fn = ksoftirqd_run,
	.thread_comm = "ksoftirqd/%u",
};

}  // namespace

int ksoftirqd_spawn()
{
	smpboot_register_percpu_thread(&softirq_threads);
	return 0;
}
early_initcall(ksoftirqd_spawn);

void ksoftirqd_run(unsigned int)
{
	local_irq_disable();
	if (irq_stat.softirq_pending) {
		softirq_run_pending_vectors();
		local_irq_enable();
		_cond_resched();
		return;
	}
	local_irq_enable();
}

// ---- Tasklets ----

void tasklet_init(tasklet *t, void (*func)(unsigned long data), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	t->count = 0;
	t->func = func;
	t->data = data;
}

void __tasklet_schedule(tasklet *t) { tasklet_enqueue(&tasklet_normal, t, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet *t) { tasklet_enqueue(&tasklet_high, t, HI_SOFTIRQ); }

void tasklet_schedule(tasklet *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}

void tasklet_schedule_irqs_off(tasklet *t)
{
	if (!__test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		tasklet_enqueue_irqs_off(&tasklet_normal, t, TASKLET_SOFTIRQ);
}

void tasklet_hi_schedule(tasklet *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}

// Interrupts must be disabled; raises HI without waking the thread.
void __tasklet_hi_schedule_first(tasklet *t)
{
	t->next = tasklet_high.head;
	tasklet_high.head = t;
	if (tasklet_high.tail == &tasklet_high.head)
		tasklet_high.tail = &t->next;
	softirq_mark_pending(HI_SOFTIRQ);
}

void tasklet_disable_nosync(tasklet *t) { rmw_add_fetch(&t->count, 1, __ATOMIC_RELAXED); }
void tasklet_enable(tasklet *t) { rmw_sub_fetch(&t->count, 1, __ATOMIC_RELAXED); }

// Waiting for a queued tasklet means letting the softirq run, which an
// interrupt context can never do: there the call only reports and returns,
// where waiting would hang the processor for good.
void tasklet_kill(tasklet *t)
{
	if (in_interrupt()) {
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
		return;
	}
	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		do
			yield();
		while (test_bit(TASKLET_STATE_SCHED, &t->state));
	}
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void softirq_setup_tasklet_vectors()
{
	tasklet_normal.tail = &tasklet_normal.head;
	tasklet_high.tail = &tasklet_high.head;
	softirq_set_handler(TASKLET_SOFTIRQ, tasklet_run_normal);
	softirq_set_handler(HI_SOFTIRQ, tasklet_run_high);
}

}  // namespace quarn
