// The scheduler core: the run queue, the switch step, wake-ups, the
// scheduler's share of task creation, the tick hook and the rescheduling
// points. Policy lives in the classes; the core calls them in their fixed
// order, highest first.
//
// Everything that touches the run queue runs with interrupts disabled:
// that is the run-queue lock on this processor.
#include "run_queue.h"

#include "blkdev.h"
#include "console.h"
#include "diagnostics.h"
#include "hrtimer.h"
#include "errno.h"
#include "idle.h"
#include "interrupt.h"
#include "irqflags.h"
#include "mm.h"
#include "mmu_context.h"
#include "module.h"
#include "panic.h"
#include "preempt.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched_clock.h"
#include "spinlock.h"
#include "timer.h"
#include "workqueue.h"

namespace quarn {

cpu_run_queue run_queue;

extern "C" task_struct *mips_switch_to_thread(task_struct *prev, task_struct *next,
					       thread_stack_info *next_info, int fp_mode);
void mips_finish_arch_switch(task_struct *next);

namespace {

// The run-queue clock follows the scheduler clock and never goes back.
// In place in the wake-ups, whose frame it then shares. The task clock
// advances by the same delta from the same start (no interrupt time is
// taken out of it): it equals the run-queue clock, so the delta added is
// now itself stored, without a second 64-bit sum.
// The task clock as the update leaves it is the result: a caller that
// charges the running entity next passes it on. The read gives 0 until
// the boot marks the clock running; its test of that is the one of its
// own copy.
[[gnu::always_inline]] inline u64 update_rq_clock_task(cpu_run_queue *rq)
{
	if (rq->clock_skip_flags & RQCF_ACT_SKIP)
		return rq->task_clock_ns;
	u64 now = sched_clock_if_running_irqs_off();
	s64 delta = static_cast<s64>(now - rq->clock_ns);
	if (delta < 0)
		return rq->task_clock_ns;
	rq->clock_ns = now;
	rq->task_clock_ns = now;
	return now;
}

[[gnu::always_inline]] inline void update_rq_clock(cpu_run_queue *rq) { update_rq_clock_task(rq); }

}  // namespace

void sched_update_rq_clock(cpu_run_queue *rq) { update_rq_clock(rq); }

void sched_enqueue_task(cpu_run_queue *rq, task_struct *task, int flags)
{
	sched_update_rq_clock(rq);
	task->sched_class->add_runnable(rq, task, flags);
}

void sched_dequeue_task(cpu_run_queue *rq, task_struct *task, int flags)
{
	sched_update_rq_clock(rq);
	task->sched_class->remove_runnable(rq, task, flags);
}

namespace {

// A sleeper that is not frozen counts towards the load average.
bool task_contributes_to_load(const task_struct *task)
{
	return (task->run_state & TASK_UNINTERRUPTIBLE) && !(task->flags & PF_FROZEN);
}

}  // namespace

void sched_activate_task(cpu_run_queue *rq, task_struct *task, int flags)
{
	if (task_contributes_to_load(task))
		rq->uninterruptible_count--;
	sched_enqueue_task(rq, task, flags);
}

namespace {

// A fair task (the usual sleeper) is dequeued by a direct call of the
// fair class, which the switch step then has in place. True for a fair
// task: the switch step's pick then knows prev's class without reading it
// again.
[[gnu::always_inline]] inline bool deactivate_task(cpu_run_queue *rq, task_struct *task, int flags)
{
	if (task_contributes_to_load(task))
		rq->uninterruptible_count++;
	if (task->sched_class == &fair_sched_class) {
		fair_dequeue_task_at(rq, task, flags, update_rq_clock_task(rq));
		return true;
	}
	sched_dequeue_task(rq, task, flags);
	return false;
}

}  // namespace

void sched_deactivate_task(cpu_run_queue *rq, task_struct *task, int flags) { deactivate_task(rq, task, flags); }

void sched_resched_cpu(int)
{
	unsigned long flags;

	local_irq_save(flags);
	sched_mark_resched(this_rq());
	local_irq_restore(flags);
}

namespace {

// After a preemption test.
inline void check_preempt_done(cpu_run_queue *rq)
{
	task_struct *curr = rq->current_task;

	// The switch that follows updates the clock: do not advance it twice.
	if (task_on_rq_queued(curr) && test_tsk_need_resched(curr))
		rq_clock_skip_update(rq);
}

}  // namespace

void sched_check_preempt_curr(cpu_run_queue *rq, task_struct *task, int wake_flags)
{
	task_struct *curr = rq->current_task;

	if (task->sched_class == curr->sched_class) {
		curr->sched_class->check_preempt(rq, task, wake_flags);
	} else if (curr->sched_class == &idle_sched_class) {
		// Every other class is above the idle task's (a reader its data
		// woke while the processor idled).
		sched_mark_resched(rq);
	} else {
		for (const sched_class_ops *cls = &stop_sched_class; cls; cls = cls->next_lower_class) {
			if (cls == curr->sched_class)
				break;
			if (cls == task->sched_class) {
				sched_mark_resched(rq);
				break;
			}
		}
	}
	check_preempt_done(rq);
}

namespace {

void wait_while_migrating(const task_struct *task)
{
	// One processor: nothing ever moves a task between run queues, but
	// the state exists and must be honoured.
	while (__atomic_load_n(&task->queued_state, __ATOMIC_RELAXED) == TASK_ON_RQ_MIGRATING)
		barrier();
}

// Marks a woken task runnable after it was activated.
void activate_woken(cpu_run_queue *rq, task_struct *task)
{
	sched_activate_task(rq, task, ENQUEUE_WAKEUP);
	task->queued_state = TASK_ON_RQ_QUEUED;
	if (task->flags & PF_WQ_WORKER)
		workqueue_worker_waking_up(task, 0);
}

// A task that set a sleep state but has not switched away yet: still
// queued, it only goes back to running. Apart, so that the wake-up of a
// sleeper keeps fewer registers (in place, its wake flags took a saved
// register of every wake-up, a reader its data woke).
[[gnu::noinline]] int wake_up_still_queued(cpu_run_queue *rq, task_struct *task, int wake_flags)
{
	wait_while_migrating(task);
	sched_update_rq_clock(rq);
	sched_check_preempt_curr(rq, task, wake_flags);
	task->run_state = TASK_RUNNING;
	return 1;
}

// The start of a fair task's wake-up in place: its load note and the
// clock, whose task clock is the result.
[[gnu::always_inline]] inline u64 fair_wake_start(cpu_run_queue *rq, const task_struct *task)
{
	if (task_contributes_to_load(task))
		rq->uninterruptible_count--;
	return update_rq_clock_task(rq);
}

}  // namespace

int sched_try_to_wake_up_locked(task_struct *task, unsigned int state, int wake_flags)
{
	cpu_run_queue *rq = task_rq(task);

	if (!(static_cast<unsigned long>(task->run_state) & state))
		return 0;
	if (task->queued_state)
		return wake_up_still_queued(rq, task, wake_flags);
	// A fair task (no workqueue worker) woken while a fair task runs or the
	// processor idles: the fair class enqueues it in place. The hints keep
	// these paths straight (the pipe ping-pong round trip; a reader its
	// data woke).
	const sched_class_ops *curr_class = rq->current_task->sched_class;
	if (likely(task->sched_class == &fair_sched_class && curr_class == &fair_sched_class &&
		   !(task->flags & PF_WQ_WORKER))) {
		u64 now = fair_wake_start(rq, task);
		// The class tests for preemption in the same call and notes the
		// clock skip of check_preempt_done itself. Nothing between the two
		// reads the woken task's queued state.
		fair_wake_up_task(rq, task, now);
		task->queued_state = TASK_ON_RQ_QUEUED;
	} else if (likely(task->sched_class == &fair_sched_class && curr_class == &idle_sched_class &&
			  !(task->flags & PF_WQ_WORKER))) {
		fair_wake_start(rq, task);
		fair_enqueue_task(rq, task, ENQUEUE_WAKEUP);
		task->queued_state = TASK_ON_RQ_QUEUED;
		// Every other class preempts the idle task: its preemption test is
		// the mark. The idle task never leaves the queue, so the switch
		// that follows skips its clock update, as check_preempt_done notes.
		sched_mark_resched(rq);
		rq_clock_skip_update(rq);
	} else {
		activate_woken(rq, task);
		sched_check_preempt_curr(rq, task, 0);
	}
	task->run_state = TASK_RUNNING;
	return 1;
}

int sched_try_to_wake_up(task_struct *task, unsigned int state, int wake_flags)
{
	unsigned long flags;

	local_irq_save(flags);
	int woken = sched_try_to_wake_up_locked(task, state, wake_flags);
	local_irq_restore(flags);
	return woken;
}

int wake_up_process(task_struct *task) { return sched_try_to_wake_up(task, TASK_NORMAL, 0); }

int sched_wake_up_state(task_struct *task, unsigned int state) { return sched_try_to_wake_up(task, state, 0); }

namespace {

// A workqueue worker that blocked names another worker to run: wake it on
// the spot, inside the switch step.
void try_to_wake_up_local(cpu_run_queue *rq, task_struct *task)
{
	if (!(task->run_state & TASK_NORMAL))
		return;
	if (!task_on_rq_queued(task))
		activate_woken(rq, task);
	else if (task->flags & PF_WQ_WORKER)
		workqueue_worker_waking_up(task, 0);
	sched_check_preempt_curr(rq, task, 0);
	task->run_state = TASK_RUNNING;
}

// signal_pending_state for prev, the running task, whose thread
// information the switch step holds (gp): its flags are read there and
// not through its stack pointer.
inline bool prev_signal_pending_state(long state, const task_struct *prev, const thread_stack_info *prev_info)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!test_ti_thread_flag(prev_info, TIF_SIGPENDING))
		return false;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(prev);
}

// The switch step's test of the preemption count; the hint keeps its
// common case straight (10 instructions of the pipe ping-pong round trip).
void schedule_debug(task_struct *prev, const thread_stack_info *info)
{
	// A count of 0 (the usual switch) needs no mask built first.
	if (likely(info->preempt_count == 0))
		return;
	s32 count = info->preempt_count & ~PREEMPT_ACTIVE;

	if (count == 0 || prev->run_state == TASK_DEAD)
		return;
	if (oops_in_progress)
		return;
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
	       static_cast<unsigned int>(info->preempt_count));
	module_print_loaded_list();
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

// Unreachable: the idle class always has a task.
[[noreturn]] void sched_halt()
{
	for (;;)
		barrier();
}

// Every class from the highest; apart from the fair shortcut, whose
// switch step then keeps fewer registers.
[[gnu::noinline]] task_struct *pick_next_task_walk(cpu_run_queue *rq, task_struct *prev)
{
	task_struct *task;
walk:
	for (const sched_class_ops *cls = &stop_sched_class; cls; cls = cls->next_lower_class) {
		task = cls->pick_next(rq, prev);
		if (task == RETRY_TASK)
			goto walk;
		if (task)
			return task;
	}
	sched_halt();
}

// The idle class's pick after a fair prev, prev put back by its own
// class's call in place.
[[gnu::always_inline]] inline task_struct *pick_idle_after_fair(cpu_run_queue *rq, task_struct *prev)
{
	fair_put_prev_task(rq, prev);
	return rq->idle_task;
}

// The same after a fair prev known to have left the queue, put back as
// its class's call puts such an entity back.
[[gnu::always_inline]] inline task_struct *pick_idle_after_fair_left(cpu_run_queue *rq)
{
	fair_put_prev_left(rq);
	return rq->idle_task;
}

// The fair class's pick (it never asks for a retry) and then the idle
// class's, with only fair tasks queued, after a fair prev that left the
// queue.
[[gnu::always_inline]] inline task_struct *pick_after_fair_left(cpu_run_queue *rq, task_struct *prev)
{
	// No entity waits in the tree: prev, the running one, was the only one
	// outside it, so nothing fair is queued and the class's pick would
	// decline (a reader going to sleep).
	if (!rq->fair.tasks.rb_node)
		return pick_idle_after_fair_left(rq);
	task_struct *task = fair_pick_sole_waiting(rq);
	if (task)
		return task;
	task = fair_pick_next_after_fair(rq, prev);
	return task ? task : pick_idle_after_fair_left(rq);
}

// The pick after a fair prev. Only fair tasks queued: ask the fair class
// alone. The hint keeps this path straight (the pipe ping-pong round
// trip).
[[gnu::always_inline]] inline task_struct *pick_next_after_fair(cpu_run_queue *rq, task_struct *prev)
{
	if (likely(rq->queued_count == rq->fair.h_queued_count)) {
		// A prev still queued (preempted) goes straight to the pick,
		// which tests that first.
		if (!prev->fair.queued)
			return pick_after_fair_left(rq, prev);
		task_struct *task = fair_pick_next_after_fair(rq, prev);
		return task ? task : pick_idle_after_fair(rq, prev);
	}
	return pick_next_task_walk(rq, prev);
}

// The same after a fair prev that the switch step itself has just taken
// off the queue (it goes to sleep): its entity is known to have left, and
// is not tested again. only_fair: only fair tasks are queued (the caller
// has the counts).
[[gnu::always_inline]] inline task_struct *pick_next_after_fair_sleeper(cpu_run_queue *rq, task_struct *prev,
									bool only_fair)
{
	if (likely(only_fair))
		return pick_after_fair_left(rq, prev);
	return pick_next_task_walk(rq, prev);
}

// The pick after a prev of another class, prev_class.
[[gnu::always_inline]] inline task_struct *pick_next_after_other(cpu_run_queue *rq, task_struct *prev,
								 const sched_class_ops *prev_class)
{
	// The idle task giving way to a woken fair task (a reader its data
	// woke): with no task of a higher class queued, their picks would all
	// decline, and they act only when prev is one of theirs. The idle
	// class puts nothing back, so one entity waiting alone is the fair
	// pick itself, taken in place.
	if (prev_class == &idle_sched_class && rq->queued_count == rq->fair.h_queued_count) {
		task_struct *task = fair_pick_sole_waiting(rq);
		if (task)
			return task;
		task = fair_pick_next_task(rq, prev);
		return task ? task : idle_sched_class.pick_next(rq, prev);
	}
	return pick_next_task_walk(rq, prev);
}

// A change of an address space's reference count by the switch step.
// Interrupts are off and nothing else runs on this one processor
// meanwhile: a plain read and write is the atomic update, without the
// ll/sc loop. The new count.
inline int mm_count_add_irqs_off(mm_struct *mm, int delta)
{
	int count = atomic_read(&mm->mm_count) + delta;
	atomic_set(&mm->mm_count, count);
	return count;
}

// The address space a task runs in. A kernel thread has none and borrows
// the previous task's, holding a reference until it is switched away.
void switch_address_space(cpu_run_queue *rq, task_struct *prev, task_struct *next)
{
	mm_struct *oldmm = prev->active_mm;
	// Read before the switch of spaces, which makes a call.
	mm_struct *prev_mm = prev->mm;

	if (next->mm) {
		mips_switch_mm_irqs_off(oldmm, next->mm);
	} else {
		next->active_mm = oldmm;
		if (oldmm)
			mm_count_add_irqs_off(oldmm, 1);
	}
	if (!prev_mm) {
		prev->active_mm = nullptr;
		rq->mm_to_drop = oldmm;
	}
}

// Which FPU state the switch must save: the vector unit's, the scalar
// FPU's, or none (always none on this processor). With interrupts off
// nothing else changes these bits of prev, and when neither is set there
// is nothing to clear.
int take_fp_save_mode(thread_stack_info *info)
{
	constexpr u32 owner_bits = 1u << TIF_USEDFPU | 1u << TIF_USEDMSA;
	if (!(__atomic_load_n(&info->flags, __ATOMIC_RELAXED) & owner_bits))
		return 0;
	u32 was = atomic_fetch_and_u32(&info->flags, ~owner_bits);

	if (was & (1u << TIF_USEDMSA))
		return -1;
	if (was & (1u << TIF_USEDFPU))
		return 1;
	return 0;
}

// Adds one to the 64-bit switch count. Its high word changes once in 2^32
// switches: the carry into it is a branch not taken, where the 64-bit sum
// takes a compare and an add of the high word in every switch.
inline void count_switch(u64 *count)
{
	typedef u32 count_word __attribute__((may_alias));
	constexpr int low = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 1;
	count_word *words = reinterpret_cast<count_word *>(count);

	u32 word = words[low] + 1;

	// Opaque to the compiler, which would otherwise test the carry as the
	// sum being below the old word (a compare more than the test of 0);
	// before the store, which then fills the branch's delay slot.
	__asm__("" : "+r"(word));
	words[low] = word;
	if (unlikely(word == 0))
		++words[1 - low];
}

// A workqueue worker that goes to sleep may name another one to run. Out
// of line: in place, its wake-up kept one more register saved in every
// switch.
[[gnu::noinline]] void wake_next_worker(cpu_run_queue *rq, task_struct *prev)
{
	task_struct *to_wake = workqueue_worker_sleeping(prev, 0);

	if (to_wake && to_wake != rq->current_task)
		try_to_wake_up_local(rq, to_wake);
}

// What follows the deactivation of a task that goes to sleep: its queued
// state cleared, and a workqueue worker may name another one to run. True
// when it was one (and the queue may have changed).
[[gnu::always_inline]] inline bool sleeper_left(cpu_run_queue *rq, task_struct *prev)
{
	prev->queued_state = 0;
	if (!(prev->flags & PF_WQ_WORKER))
		return false;
	wake_next_worker(rq, prev);
	return true;
}

// The first code after a switch, in the task switched to. In place in the
// switch step, whose saved registers it then shares (45 instructions a
// call out of line, two switches per segment of a bulk receive).
[[gnu::always_inline]] inline void finish_task_switch(task_struct *prev)
{
	cpu_run_queue *rq = this_rq();
	mm_struct *mm = rq->mm_to_drop;
	long prev_state = prev->run_state;

	// Only a task with watch points has architecture state to load here
	// (this core has no user-local register). This runs on the current
	// task's stack: gp, loaded by the switch, holds its flags.
	if (test_ti_thread_flag(current_thread_info(), TIF_LOAD_WATCH))
		mips_finish_arch_switch(rq->current_task);
	// The borrowed space's reference goes while interrupts are still off;
	// the last one frees it once they are on. The slot is cleared only
	// when it holds one: after a switch from a task with its own space it
	// is empty already.
	if (mm) {
		rq->mm_to_drop = nullptr;
		if (mm_count_add_irqs_off(mm, -1) != 0)
			mm = nullptr;
	}
	local_irq_enable();
	if (mm)
		__mmdrop(mm);
	if (prev_state == TASK_DEAD) {
		if (prev->sched_class->on_dead)
			prev->sched_class->on_dead(prev);
		put_task_struct(prev);
	}
}

}  // namespace

// The switch step; interrupts are enabled again when it returns.
void __schedule()
{
	cpu_run_queue *rq = this_rq();
	task_struct *prev = rq->current_task;
	// prev's, found through gp until the switch; its uses after the pick
	// read gp again.
	thread_stack_info *prev_info = current_thread_info();
	u32 *switch_count;

	rcu_switch_quiescent();
	schedule_debug(prev, prev_info);

	local_irq_disable();
	rq->clock_skip_flags <<= 1;

	task_struct *next;
	switch_count = &prev->nivcsw;
	if (prev->run_state && !(prev_info->preempt_count & PREEMPT_ACTIVE)) {
		switch_count = &prev->nvcsw;
		if (prev_signal_pending_state(prev->run_state, prev, prev_info)) {
			prev->run_state = TASK_RUNNING;
		} else {
			// Off the queue now: no clock update for it. A prev of
			// another class that sleeps is never the idle task (it is
			// never dequeued): the full walk.
			if (deactivate_task(rq, prev, DEQUEUE_SLEEP)) {
				// Whether only fair tasks are queued, from the counts
				// the dequeue has just left in registers: read before
				// prev's queued state is cleared, a store that for the
				// compiler could be one of them. A worker's wake-up of
				// another changes them: then they are read again.
				bool only_fair = rq->queued_count == rq->fair.h_queued_count;
				if (sleeper_left(rq, prev))
					only_fair = rq->queued_count == rq->fair.h_queued_count;
				next = pick_next_after_fair_sleeper(rq, prev, only_fair);
			} else {
				sleeper_left(rq, prev);
				next = pick_next_task_walk(rq, prev);
			}
			goto picked;
		}
	}
	// The update skips itself when the switch was told to (a wake-up of
	// the idle task's processor has just updated the clock): that is
	// tested before prev's queued state, a load.
	if (!(rq->clock_skip_flags & RQCF_ACT_SKIP) && task_on_rq_queued(prev))
		sched_update_rq_clock(rq);
	{
		// Read once: nothing changes a class with interrupts off.
		const sched_class_ops *prev_class = prev->sched_class;
		next = prev_class == &fair_sched_class ? pick_next_after_fair(rq, prev)
						       : pick_next_after_other(rq, prev, prev_class);
	}
picked:
	// prev's thread information is still the one in gp.
	sched_change_flags_irqs_off(current_thread_info(), 0, 1u << TIF_NEED_RESCHED);
	rq->clock_skip_flags = 0;

	if (next == prev) {
		local_irq_enable();
		return;
	}
	count_switch(&rq->switch_count);
	rq->current_task = next;
	++*switch_count;

	switch_address_space(rq, prev, next);
	int fp_mode = take_fp_save_mode(current_thread_info());
	prev = mips_switch_to_thread(prev, next, task_thread_info(next), fp_mode);
	finish_task_switch(prev);
}

void schedule()
{
	task_struct *task = get_current();

	// A task about to sleep submits the I/O it has plugged, unless it
	// sleeps on a priority-inheriting lock (the flush could need it).
	// Most tasks have no plug: that is tested first.
	if (task->plug && task->run_state && !task->pi_blocked_on)
		blk_schedule_flush_plug(task);
	do
		__schedule();
	while (need_resched());
}

void schedule_from_preempt_disabled() { schedule(); }

extern "C" void sched_tail_after_fork(task_struct *prev)
{
	task_struct *task = get_current();

	finish_task_switch(prev);
	if (!task->set_child_tid.is_null()) {
		int nr = task->pid;
		// A fault leaves the word as it was: nothing to report.
		(void)copy_to_user(task->set_child_tid, &nr, sizeof(nr));
	}
}

int _cond_resched()
{
	if (preempt_count() != 0 || !need_resched())
		return 0;
	do {
		preempt_count_add(PREEMPT_ACTIVE);
		__schedule();
		preempt_count_sub(PREEMPT_ACTIVE);
	} while (need_resched());
	return 1;
}

// Spin locks hold no state here: dropping and retaking one is a no-op.
int __cond_resched_lock(spinlock_t *) { return _cond_resched(); }

int __cond_resched_softirq()
{
	if (preempt_count() != SOFTIRQ_DISABLE_OFFSET || !need_resched())
		return 0;
	local_bh_enable();
	do {
		preempt_count_add(PREEMPT_ACTIVE);
		__schedule();
		preempt_count_sub(PREEMPT_ACTIVE);
	} while (need_resched());
	local_bh_disable();
	return 1;
}

void yield()
{
	cpu_run_queue *rq = this_rq();

	__set_current_state(TASK_RUNNING);
	local_irq_disable();
	rq->current_task->sched_class->yield_current(rq);
	// Interrupts stay disabled into the switch step, which enables them.
	schedule();
}

int yield_to(task_struct *task, bool preempt)
{
	cpu_run_queue *rq = this_rq();
	task_struct *curr = rq->current_task;
	unsigned long flags;
	int result = 0;

	local_irq_save(flags);
	if (rq->queued_count == 1) {
		result = -ESRCH;
		goto out;
	}
	if (!curr->sched_class->yield_to_target || task->sched_class != curr->sched_class ||
	    task_current(rq, task) || task->run_state != TASK_RUNNING)
		goto out;
	result = curr->sched_class->yield_to_target(rq, task, preempt) ? 1 : 0;
out:
	local_irq_restore(flags);
	if (result > 0)
		schedule();
	return result;
}

long io_schedule_timeout(long timeout)
{
	cpu_run_queue *rq = this_rq();
	task_struct *task = get_current();
	u32 old_iowait = task->sched_bits & TASK_BIT_IN_IOWAIT;

	task->sched_bits |= TASK_BIT_IN_IOWAIT;
	if (task->plug)
		blk_schedule_flush_plug(task);
	atomic_inc(&rq->iowait_count);
	long left = timeout == MAX_SCHEDULE_TIMEOUT ? (schedule(), timeout) : schedule_timeout(timeout);
	task->sched_bits = (task->sched_bits & ~TASK_BIT_IN_IOWAIT) | old_iowait;
	atomic_dec(&rq->iowait_count);
	return left;
}

// Clears everything the classes keep for a task, as for a new one.
void sched_reset_entities(task_struct *task)
{
	sched_fair_entity *se = &task->fair;

	se->queued = 0;
	se->slice_start = 0;
	se->total_runtime = 0;
	se->total_at_slice_start = 0;
	se->migrations = 0;
	se->vruntime = 0;
	INIT_LIST_HEAD(&se->group_link);

	// A child of a boosted parent does not inherit its boost.
	RB_CLEAR_NODE(&task->dl.tree_node);
	dl_init_task_timer(&task->dl);
	sched_clear_deadline_params(task);
	task->dl.boosted = 0;

	INIT_LIST_HEAD(&task->rt.run_list);
	task->rt.time_slice = static_cast<u32>(sched_rr_timeslice);
}

void sched_clear_deadline_params(task_struct *task)
{
	sched_deadline_node *dl = &task->dl;

	dl->runtime = 0;
	dl->relative_deadline = 0;
	dl->period = 0;
	dl->bandwidth = 0;
	dl->flags = 0;
	dl->throttled = 0;
	dl->yielded = 0;
	dl->is_new = 1;
}

int sched_fork_task(unsigned long, task_struct *task)
{
	task_struct *parent = get_current();
	unsigned long flags;

	sched_reset_entities(task);
	task->run_state = TASK_RUNNING;
	task->effective_prio = parent->policy_prio;

	if (task->sched_bits & TASK_BIT_RESET_ON_FORK) {
		int policy = static_cast<int>(task->sched_policy);
		if (dl_policy(policy) || rt_policy(policy)) {
			task->sched_policy = SCHED_NORMAL;
			task->nice_prio = NICE_TO_PRIO(0);
			task->rt_level = 0;
		} else if (task->nice_prio < NICE_TO_PRIO(0)) {
			task->nice_prio = NICE_TO_PRIO(0);
		}
		task->policy_prio = task->effective_prio = task->nice_prio;
		sched_set_load_weight(task);
		task->sched_bits &= ~TASK_BIT_RESET_ON_FORK;
	}

	if (dl_prio(task->effective_prio))
		return -EAGAIN;
	task->sched_class = rt_prio(task->effective_prio) ? &rt_sched_class : &fair_sched_class;

	local_irq_save(flags);
	if (task->sched_class->on_fork)
		task->sched_class->on_fork(task);
	local_irq_restore(flags);
	task_thread_info(task)->preempt_count = 0;
	return 0;
}

void sched_wake_up_new_task(task_struct *task)
{
	cpu_run_queue *rq = task_rq(task);
	unsigned long flags;

	local_irq_save(flags);
	wait_while_migrating(task);
	sched_activate_task(rq, task, 0);
	task->queued_state = TASK_ON_RQ_QUEUED;
	sched_check_preempt_curr(rq, task, WF_FORK);
	local_irq_restore(flags);
}

// From the timer interrupt.
void sched_periodic_tick()
{
	cpu_run_queue *rq = this_rq();
	task_struct *curr = rq->current_task;

	sched_update_rq_clock(rq);
	curr->sched_class->tick(rq, curr, 0);
	sched_load_index_update(rq);
}

u64 sched_task_runtime(task_struct *task)
{
	cpu_run_queue *rq = task_rq(task);
	unsigned long flags;

	local_irq_save(flags);
	wait_while_migrating(task);
	if (task_current(rq, task) && task_on_rq_queued(task)) {
		sched_update_rq_clock(rq);
		task->sched_class->update_current_runtime(rq);
	}
	u64 total = task->fair.total_runtime;
	local_irq_restore(flags);
	return total;
}

// Starts a periodic bandwidth timer of the real-time or deadline class
// unless it is active already: forwarded past now by whole periods, it
// keeps its phase.
void sched_start_bandwidth_timer(hrtimer *period_timer, ktime period)
{
	while (!hrtimer_active(period_timer)) {
		ktime now = hrtimer_cb_get_time(period_timer);
		hrtimer_forward(period_timer, now, period);
		ktime soft = hrtimer_get_softexpires(period_timer);
		ktime hard = hrtimer_get_expires(period_timer);
		__hrtimer_start_range_ns(period_timer, soft, static_cast<u64>(hard - soft), HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED, 0);
	}
}

bool single_task_running() { return this_rq()->queued_count == 1; }

bool sched_task_is_current(const task_struct *task) { return task_current(task_rq(task), task); }

unsigned long sched_count_runnable() { return this_rq()->queued_count; }

u64 sched_count_context_switches() { return this_rq()->switch_count; }

unsigned long sched_count_iowait() { return static_cast<unsigned long>(atomic_read(&this_rq()->iowait_count)); }

void sched_init_idle_task(task_struct *task, int)
{
	cpu_run_queue *rq = this_rq();
	unsigned long flags;

	local_irq_save(flags);
	sched_reset_entities(task);
	task->run_state = TASK_RUNNING;
	task->fair.slice_start = sched_clock_if_running(0);
	rq->current_task = rq->idle_task = task;
	task->queued_state = TASK_ON_RQ_QUEUED;
	local_irq_restore(flags);
	task_thread_info(task)->preempt_count = 0;
	task->sched_class = &idle_sched_class;
}

void sched_set_boot_task_idle_class(task_struct *task) { task->sched_class = &idle_sched_class; }

// Once, on the boot task, interrupts off.
void sched_boot_init()
{
	cpu_run_queue *rq = this_rq();
	task_struct *boot = get_current();

	sched_bandwidth_boot_init();
	rq->queued_count = 0;
	rq->load_sample_active = 0;
	rq->load_sample_due = jiffies + LOAD_FREQ;
	load_sample_global_init(jiffies + LOAD_FREQ);
	init_fair_run_queue(&rq->fair);
	init_rt_run_queue(&rq->rt);
	init_deadline_run_queue(&rq->dl);
	for (u32 &index : rq->load_index)
		index = 0;
	rq->load_index_tick = static_cast<u32>(jiffies);
	atomic_set(&rq->iowait_count, 0);

	sched_set_load_weight(boot);
	if (boot->active_mm)
		mmgrab(boot->active_mm);
	boot->sched_class = &fair_sched_class;
	sched_init_idle_task(boot, 0);
}

}  // namespace quarn
