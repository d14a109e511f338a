// Test-only workqueue services for the terminal self-test kernels, which
// start no kthreadd and no worker pools: the link wraps the queueing,
// cancelling and flushing of items, and one worker task runs every queued
// item in order, whatever queue it was meant for.
#include "test_workqueue.h"

#include "../sched/test_tasks.h"
#include "irqflags.h"
#include "kthread.h"
#include "list.h"
#include "sched.h"
#include "task.h"
#include "wait.h"
#include "workqueue.h"

namespace quarn {

namespace {

LIST_HEAD(pending_work);
DECLARE_WAIT_QUEUE_HEAD(worker_wait);
DECLARE_WAIT_QUEUE_HEAD(done_wait);
work_struct *running;
task_struct *worker;

constexpr u32 WORK_PENDING = 1;

bool work_pending_now() { return !list_empty(&pending_work); }

int worker_main(void *)
{
	for (;;) {
		wait_event(worker_wait, work_pending_now());
		unsigned long flags = arch_local_irq_save();
		work_struct *work = list_first_entry(&pending_work, work_struct, entry);
		list_del_init(&work->entry);
		work->data &= ~WORK_PENDING;
		running = work;
		arch_local_irq_restore(flags);
		work->func(work);
		running = nullptr;
		wake_up_all(&done_wait);
	}
	return 0;
}

}  // namespace

}  // namespace quarn

using namespace quarn;

extern "C" bool __wrap__ZN5quarn13queue_work_onEiPNS_9workqueueEPNS_11work_structE(int, workqueue *,
										  work_struct *work)
{
	unsigned long flags = arch_local_irq_save();
	bool queued = !(work->data & WORK_PENDING);
	if (queued) {
		work->data |= WORK_PENDING;
		list_add_tail(&work->entry, &pending_work);
	}
	arch_local_irq_restore(flags);
	if (queued)
		wake_up(&worker_wait);
	return queued;
}

extern "C" bool __wrap__ZN5quarn16cancel_work_syncEPNS_11work_structE(work_struct *work)
{
	unsigned long flags = arch_local_irq_save();
	bool pending = work->data & WORK_PENDING;
	if (pending) {
		list_del_init(&work->entry);
		work->data &= ~WORK_PENDING;
	}
	arch_local_irq_restore(flags);
	if (get_current() != worker)
		wait_event(done_wait, running != work);
	return pending;
}

extern "C" bool __wrap__ZN5quarn10flush_workEPNS_11work_structE(work_struct *work)
{
	if (get_current() == worker)
		return false;
	bool waited = (work->data & WORK_PENDING) || running == work;
	wait_event(done_wait, !(work->data & WORK_PENDING) && running != work);
	return waited;
}

void quarn::test_workqueue_start() { worker = selftest::spawn(worker_main, nullptr, "events"); }
