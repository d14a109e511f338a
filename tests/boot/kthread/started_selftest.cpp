// Self-test kernel of the deferred-work layer on the real start-up: the
// init thread runs its boot phase (the pre-SMP and level initcalls with the
// workqueues, "khelper" and ksoftirqd) and then these checks instead of a
// first program. Task creation and exit are the real ones; only the exec
// of a program (it fails: nothing here runs user programs yet) and the
// check for the archive's first program (it is "there", so that no root
// is mounted) are stand-ins, wrapped by the link.
#include "completion.h"
#include "err.h"
#include "errno.h"
#include "exec.h"
#include "kmod.h"
#include "kthread.h"
#include "pid.h"
#include "sched.h"
#include "timer.h"
#include "setup.h"
#include "string.h"
#include "task.h"
#include "workqueue.h"
#include "../../../boot/start.h"
#include "../sched/test_tasks.h"

using namespace quarn;
using namespace quarn::selftest;

namespace {

int execs;
char exec_path[32];

}  // namespace

extern "C" {

long __wrap__ZN5quarn14syscall_accessENS_8user_ptrIKcEEi(user_ptr<const char>, int) { return 0; }

pathname_record *__wrap__ZN5quarn27pathname_from_kernel_stringEPKc(const char *path)
{
	return reinterpret_cast<pathname_record *>(const_cast<char *>(path));
}

int __wrap__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(pathname_record *name,
									  const char *const *,
									  const char *const *)
{
	strlcpy(exec_path, reinterpret_cast<const char *>(name), sizeof(exec_path));
	execs++;
	return -ENOENT;
}

}  // extern "C"

namespace {

int result_thread(void *data) { return static_cast<int>(reinterpret_cast<uintptr_t>(data)); }

int parking_thread(void *)
{
	while (!kthread_should_stop()) {
		if (kthread_should_park()) {
			kthread_parkme();
			continue;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && !kthread_should_park())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 3;
}

struct gated_work {
	work_struct work;
	completion *gate;
	int runs;
};

void gated_fn(work_struct *work)
{
	gated_work *g = container_of(work, &gated_work::work);
	g->runs++;
	if (g->gate)
		wait_for_completion(g->gate);
}

void test_started_threads()
{
	CHECK_EQ(1, get_current()->pid, "the checks run in the init thread");
	CHECK_EQ(2, kthreadd_task->pid, "kthreadd is pid 2");
	CHECK_EQ(0, strcmp(kthreadd_task->comm, "kthreadd"), "named kthreadd");
	static const char *const names[] = {"kworker/0:0", "kworker/0:0H", "kworker/u2:0", "khelper", "ksoftirqd/0"};
	for (const char *name : names) {
		task_struct *t = task_named(name);
		check(t && t->flags & PF_KTHREAD, name, 1, 0);
	}
	task_struct *worker = task_named("kworker/0:0");
	CHECK_EQ(PF_WQ_WORKER, worker ? worker->flags & PF_WQ_WORKER : 0, "workers are marked for the scheduler");
}

void test_real_kernel_threads()
{
	task_struct *t = kthread_create_on_node(result_thread, reinterpret_cast<void *>(9), -1, "result");
	CHECK_EQ(false, IS_ERR(t), "created through kthreadd");
	// kthreadd reaps its children at once: the record must outlive the
	// thread's end for the stop.
	get_task_struct(t);
	wake_up_process(t);
	schedule_timeout_uninterruptible(2);  // it runs to its end before the stop
	CHECK_EQ(9, kthread_stop(t), "the exit code comes back through the real exit path");
	put_task_struct(t);

	t = kthread_create_on_node(result_thread, nullptr, -1, "never_run");
	CHECK_EQ(-EINTR, kthread_stop(t), "stopped before it ran");

	t = kthread_create_on_node(parking_thread, nullptr, -1, "parker");
	wake_up_process(t);
	schedule_timeout_uninterruptible(2);
	CHECK_EQ(0, kthread_park(t), "parked");
	CHECK_EQ(TASK_PARKED, t->run_state, "in the parked state");
	kthread_unpark(t);
	CHECK_EQ(3, kthread_stop(t), "unparked and stopped");
}

void test_blocking_item()
{
	DECLARE_COMPLETION(gate);
	static gated_work blocker, next;
	INIT_WORK(&blocker.work, gated_fn);
	blocker.gate = &gate;
	INIT_WORK(&next.work, gated_fn);
	next.gate = nullptr;
	queue_work(system_wq, &blocker.work);
	queue_work(system_wq, &next.work);
	flush_work(&next.work);
	CHECK_EQ(1, next.runs, "the next item ran while the first blocked");
	CHECK_EQ(WORK_BUSY_RUNNING, work_busy(&blocker.work), "the first still runs");
	CHECK_EQ(true, task_named("kworker/0:1") != nullptr, "another worker: kworker/0:1");
	complete(&gate);
	flush_work(&blocker.work);
	CHECK_EQ(0u, work_busy(&blocker.work), "done");
}

void test_helper_exit_status()
{
	char *argv[] = {const_cast<char *>("/missing"), nullptr};
	char *envp[] = {nullptr};
	execs = 0;
	CHECK_EQ(-ENOENT, call_usermodehelper("/missing", argv, envp, UMH_WAIT_PROC),
		 "a failed exec's error reaches the waiter through wait4");
	CHECK_EQ(1, execs, "one exec tried");
	CHECK_EQ(0, strcmp(exec_path, "/missing"), "of the path");
	execs = 0;
	CHECK_EQ(-ENOENT, request_module("net-pf-%d", 1), "the module loader's exec error");
	CHECK_EQ(0, strcmp(exec_path, "/sbin/modprobe"), "/sbin/modprobe");
}

}  // namespace

extern "C" int __wrap__ZN5quarn16init_thread_mainEPv(void *)
{
	init_thread_boot_phase();
	test_started_threads();
	test_real_kernel_threads();
	test_blocking_item();
	test_helper_exit_status();
	finish();
}
