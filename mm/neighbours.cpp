// The services of other subsystems that memory management's error and
// slow paths ask for.
#include "backing_dev.h"
#include "diagnostics.h"
#include "jiffies.h"
#include "panic.h"
#include "sched.h"
#include "task.h"
#include "thread_info.h"
#include "timer.h"
#include "vmscan.h"
#include "workqueue.h"
#include "task_state.h"

namespace quarn {

namespace {

// Bits of the preemption count: serving a softirq, and any interrupt or
// softirq context (bottom halves off included).
constexpr s32 SOFTIRQ_OFFSET = 0x100;
constexpr s32 INTERRUPT_MASK = 0x1fff00;

}  // namespace

alloc_task_state alloc_task_state_get()
{
	thread_stack_info *info = current_thread_info();
	task_struct *task = info->task;
	s32 count = info->preempt_count;
	alloc_task_state state = {};
	state.in_interrupt = count & INTERRUPT_MASK;
	state.serving_softirq = count & SOFTIRQ_OFFSET;
	state.oom_victim = test_ti_thread_flag(info, TIF_MEMDIE);
	if (task) {
		state.memalloc = task->flags & PF_MEMALLOC;
		state.no_io = task->flags & PF_MEMALLOC_NOIO;
		state.exiting = task->flags & PF_EXITING;
		state.dumping_core = task->flags & PF_DUMPCORE;
		state.realtime = task->effective_prio < 100;
	}
	return state;
}

const char *current_task_comm()
{
	task_struct *task = get_current();
	return task ? task->comm : "swapper";
}

unsigned long mm_jiffies() { return jiffies; }

void mm_dump_stack() { dump_stack(); }

// The module list joins the report once the module loader keeps it.
void mm_print_modules() {}
void mm_taint_bad_page() { add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE); }

}  // namespace quarn

namespace quarn {

namespace {

void (*vfree_deferred_fn)();
void vfree_work_run(work_struct *)
{
	if (vfree_deferred_fn)
		vfree_deferred_fn();
}
void percpu_balance_run(work_struct *) { percpu_balance_work(); }

work_struct vfree_work = {WORK_DATA_INIT, LIST_HEAD_INIT(vfree_work.entry), vfree_work_run};
work_struct percpu_balance = {WORK_DATA_INIT, LIST_HEAD_INIT(percpu_balance.entry), percpu_balance_run};

}  // namespace

// Before the system workqueue exists the balance work waits: chunks are
// made on demand by the sleeping allocations and nothing is given back
// early.
void mm_schedule_percpu_balance()
{
	if (system_wq)
		schedule_work(&percpu_balance);
}

bool mm_in_interrupt() { return current_thread_info()->preempt_count & INTERRUPT_MASK; }
void mm_cond_resched() { _cond_resched(); }
// Nothing frees vmalloc memory from interrupt context before the system
// workqueue exists.
void mm_schedule_vfree_work(void (*work)())
{
	vfree_deferred_fn = work;
	if (system_wq)
		schedule_work(&vfree_work);
}

void mm_reclaim_enter(slab_reclaim_tally *tally)
{
	task_struct *task = get_current();
	task->flags |= PF_MEMALLOC;
	task->reclaim_state = tally;
}

void mm_reclaim_leave()
{
	task_struct *task = get_current();
	task->reclaim_state = nullptr;
	task->flags &= ~PF_MEMALLOC;
}

void slab_reclaim_tally_add(unsigned long pages)
{
	task_struct *task = get_current();
	if (task && task->reclaim_state)
		task->reclaim_state->reclaimed_slab += pages;
}

void mm_congestion_wait(long ticks) { congestion_wait(0, ticks); }
void mm_congestion_wait_if_zone_congested(zone *z, long ticks) { wait_iff_congested(z, 0, ticks); }
void mm_sleep_one_tick() { schedule_timeout_uninterruptible(1); }

}  // namespace quarn
