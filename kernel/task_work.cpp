// Task work: a lock-free stack of callbacks per task. Queuing and taking
// the stack are compare-and-exchanges on its head; cancellation runs with
// interrupts disabled so that it cannot race with the stack being taken.
// An exiting task seals its empty stack with the sentinel below, after
// which nothing more can be queued.
#include "atomic_rmw.h"
#include "task_work.h"

#include "atomic.h"
#include "errno.h"
#include "irqflags.h"
#include "sched.h"
#include "task.h"

namespace quarn {

namespace {

task_work_record work_exited;  // the seal: its address, never its contents

task_work_record *cmpxchg_head(task_work_record **head, task_work_record *old, task_work_record *value)
{
	rmw_compare_exchange(head, &old, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

}  // namespace

int task_work_queue(task_struct *task, task_work_record *work, bool notify)
{
	task_work_record *head;
	do {
		head = __atomic_load_n(&task->task_works, __ATOMIC_RELAXED);
		if (head == &work_exited)
			return -ESRCH;
		work->next = head;
	} while (cmpxchg_head(&task->task_works, head, work) != head);

	if (notify)
		set_tsk_thread_flag(task, TIF_NOTIFY_RESUME);
	return 0;
}

task_work_record *task_work_cancel_callback(task_struct *task, void (*func)(task_work_record *work))
{
	task_work_record **pprev = &task->task_works;
	task_work_record *work;
	unsigned long flags;

	local_irq_save(flags);
	while ((work = __atomic_load_n(pprev, __ATOMIC_RELAXED))) {
		if (work->func != func)
			pprev = &work->next;
		else if (cmpxchg_head(pprev, work, work->next) == work)
			break;
	}
	local_irq_restore(flags);
	return work;
}

void task_work_run_pending()
{
	task_struct *task = get_current();

	for (;;) {
		task_work_record *work;
		do {
			work = __atomic_load_n(&task->task_works, __ATOMIC_RELAXED);
			if (work == &work_exited)
				return;
			task_work_record *replacement = nullptr;
			if (!work && (task->flags & PF_EXITING))
				replacement = &work_exited;
			if (!work && !replacement)
				return;
			if (cmpxchg_head(&task->task_works, work, replacement) == work)
				break;
		} while (true);
		if (!work)
			return;

		// The stack holds the newest first: run them in the order queued.
		task_work_record *prev = nullptr;
		while (work) {
			task_work_record *next = work->next;
			work->next = prev;
			prev = work;
			work = next;
		}
		for (work = prev; work;) {
			task_work_record *next = work->next;
			work->func(work);
			work = next;
			cond_resched();
		}
	}
}

}  // namespace quarn
