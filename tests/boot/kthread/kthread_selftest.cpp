// Self-test kernel of the deferred-work layer after the real start-up:
// kthreadd and kernel threads (creation, names, stop, park, per-CPU
// threads, a killed requester), kthread workers, the worker pools and
// system workqueues with real worker threads (concurrency management, a
// blocking item handing the pool to a new worker, cancelling from two
// tasks), the named workqueues' rescuers, ksoftirqd through the per-CPU
// thread service, asynchronous calls, and user-mode helpers and uevents
// with a stand-in exec.
//
// Task creation and exit are stand-ins here (the link wraps them): tasks
// with static stacks that the scheduler runs as usual.
#include "async.h"
#include "completion.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "exec.h"
#include "exit.h"
#include "interrupt.h"
#include "kmod.h"
#include "kobject.h"
#include "kthread.h"
#include "ksysfs.h"
#include "setup.h"
#include "smpboot.h"
#include "string.h"
#include "../sched/test_tasks.h"
#include "timer.h"
#include "workqueue.h"
#include "../../../kernel/workqueue_internal.h"

using namespace quarn;
using namespace quarn::selftest;

extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void selftest_task_exit(int);

namespace {

// ---- Stand-ins for task creation, exit, credentials and exec ------------------------

constexpr int MAX_THREADS = 40;
task_struct *threads[MAX_THREADS];
int thread_count;
bool spawning;

struct exec_record {
	char path[32];
	char argv[4][32];
	int argc;
	char env[40][48];
	int envc;
};
exec_record execs[4];
int exec_count;
int exec_status;  // the wait status of a program that "ran"
// The tasks that went on into a program.
task_struct *in_program[8];
int in_program_count;

bool went_into_program(const task_struct *task)
{
	for (int i = 0; i < in_program_count; i++)
		if (in_program[i] == task)
			return true;
	return false;
}

task_struct *thread_named(const char *name)
{
	for (int i = 0; i < thread_count; i++)
		if (strcmp(threads[i]->comm, name) == 0)
			return threads[i];
	return nullptr;
}

void copy_text(char *dst, size_t size, const char *src) { strlcpy(dst, src ? src : "", size); }

cred_jar helper_cred;

}  // namespace

extern "C" {

long __wrap__ZN5quarn24spawn_kernel_thread_taskEPFiPvES0_m(int (*fn)(void *), void *arg, unsigned long)
{
	if (!spawning)
		return -ENOSYS;
	if (thread_count == MAX_THREADS)
		return -EAGAIN;
	task_struct *task = spawn(fn, arg, "new");
	threads[thread_count++] = task;
	return task->pid;
}

[[noreturn]] void __wrap__ZN5quarn7do_exitEl(long code)
{
	task_struct *task = get_current();
	task->exit_code = static_cast<int>(code);
	// The exit path's release hook: a kernel thread's record learns it died.
	if (completion *done = task->vfork_done) {
		task->vfork_done = nullptr;
		complete(done);
	}
	selftest_task_exit(static_cast<int>(code));
}

cred_jar *__wrap__ZN5quarn19prepare_kernel_credEPNS_11task_structE(task_struct *)
{
	helper_cred = {};
	helper_cred.cap_bset = {{0xffffffff, 0x3f}};
	helper_cred.cap_inheritable = {{0xffffffff, 0x3f}};
	return &helper_cred;
}
int __wrap__ZN5quarn12commit_credsEPNS_8cred_jarE(cred_jar *) { return 0; }
void __wrap__ZN5quarn11abort_credsEPNS_8cred_jarE(cred_jar *) {}

// The stand-in tasks have no handler tables: the signal set-up of kthreadd
// and of the helpers has nothing to change.
void __wrap__ZN5quarn17signal_ignore_allEPNS_11task_structE(task_struct *) {}
void __wrap__ZN5quarn21signal_reset_handlersEPNS_11task_structEi(task_struct *, int) {}
void __wrap__ZN5quarn16kernel_sigactionEim(int, unsigned long) {}

pathname_record *__wrap__ZN5quarn27pathname_from_kernel_stringEPKc(const char *path)
{
	return reinterpret_cast<pathname_record *>(const_cast<char *>(path));
}

// "Runs" the program: records it and goes on as if the thread were in it.
int __wrap__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(pathname_record *name,
									  const char *const *argv,
									  const char *const *envp)
{
	const char *path = reinterpret_cast<const char *>(name);
	if (strcmp(path, "/missing") == 0)
		return -ENOENT;
	if (exec_count < 4) {
		exec_record *r = &execs[exec_count];
		copy_text(r->path, sizeof(r->path), path);
		for (r->argc = 0; argv[r->argc] && r->argc < 4; r->argc++)
			copy_text(r->argv[r->argc], sizeof(r->argv[0]), argv[r->argc]);
		for (r->envc = 0; envp[r->envc] && r->envc < 40; r->envc++)
			copy_text(r->env[r->envc], sizeof(r->env[0]), envp[r->envc]);
	}
	exec_count++;
	if (in_program_count < 8)
		in_program[in_program_count++] = get_current();
	return 0;
}

// Waits for the child's end; a child that went into its program ends
// with the program's status.
long __wrap__ZN5quarn13syscall_wait4EiNS_8user_ptrIiEEiNS0_IvEE(int pid, user_ptr<int> status, int,
								   user_ptr<void>)
{
	task_struct *child = nullptr;
	for (int i = 0; i < thread_count; i++)
		if (threads[i]->pid == pid)
			child = threads[i];
	if (!child)
		return -ECHILD;
	while (!dead(child))
		settle();
	*reinterpret_cast<int *>(status.addr) = went_into_program(child) ? exec_status : child->exit_code;
	return pid;
}

}  // extern "C"

namespace {

// ---- Kernel threads ----------------------------------------------------------------

int started_count;
int counting_thread(void *data)
{
	started_count++;
	return static_cast<int>(reinterpret_cast<uintptr_t>(data));
}

int stoppable_thread(void *)
{
	started_count++;
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 7;
}

int park_cycles;
int parking_thread(void *)
{
	while (!kthread_should_stop()) {
		if (kthread_should_park()) {
			park_cycles++;
			kthread_parkme();
			continue;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && !kthread_should_park())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

void test_kthreads()
{
	CHECK_EQ(2, kthreadd_task->pid, "kthreadd is pid 2");
	CHECK_EQ(0, strcmp(kthreadd_task->comm, "kthreadd"), "kthreadd names itself");
	CHECK_EQ(PF_NOFREEZE, kthreadd_task->flags & PF_NOFREEZE, "kthreadd is not frozen");

	started_count = 0;
	task_struct *t = kthread_create_on_node(counting_thread, reinterpret_cast<void *>(5), -1, "count%d", 1);
	CHECK_EQ(false, IS_ERR(t), "creation");
	settle();
	CHECK_EQ(0, started_count, "a new thread waits for its wake-up");
	CHECK_EQ(true, sleeping(t), "asleep until woken");
	CHECK_EQ(0, strcmp(t->comm, "count1"), "the name is formatted");
	CHECK_EQ(reinterpret_cast<void *>(5), kthread_task_data(t), "the thread's data");
	CHECK_EQ(-ENOSYS, kthread_park(get_current()), "parking a task that is no kernel thread");
	wake_up_process(t);
	settle();
	CHECK_EQ(1, started_count, "woken: it runs");
	CHECK_EQ(5, kthread_stop(t), "stop after the end returns the exit code");

	t = kthread_create_on_node(counting_thread, nullptr, -1, "%s", "a_name_longer_than_fifteen");
	CHECK_EQ(0, strcmp(t->comm, "a_name_longer_t"), "the name is cut to 15 characters");
	CHECK_EQ(-EINTR, kthread_stop(t), "stopped before it ran");
	CHECK_EQ(1, started_count, "the function never ran");

	t = kthread_create_on_node(stoppable_thread, nullptr, -1, "stoppable");
	wake_up_process(t);
	settle();
	CHECK_EQ(7, kthread_stop(t), "a running thread polls the stop request");

	// Parking: a park on a parked thread returns at once; an unpark of a
	// thread that is not parked only clears the request.
	park_cycles = 0;
	t = kthread_create_on_node(parking_thread, nullptr, -1, "parker");
	wake_up_process(t);
	settle();
	CHECK_EQ(0, kthread_park(t), "park");
	CHECK_EQ(TASK_PARKED, t->run_state, "the parked state");
	CHECK_EQ(0, kthread_park(t), "park again");
	CHECK_EQ(1, park_cycles, "parked once");
	kthread_unpark(t);
	settle();
	CHECK_EQ(true, sleeping(t) && t->run_state == TASK_INTERRUPTIBLE, "running again, asleep on its own");
	kthread_unpark(t);
	CHECK_EQ(0, kthread_stop(t), "stop");

	t = kthread_create_on_cpu(parking_thread, nullptr, 0, "percpu/%u");
	CHECK_EQ(0, strcmp(t->comm, "percpu/0"), "per-CPU name");
	CHECK_EQ(TASK_PARKED, t->run_state, "created parked");
	kthread_unpark(t);
	settle();
	CHECK_EQ(PF_NO_SETAFFINITY, t->flags & PF_NO_SETAFFINITY, "bound to its CPU when unparked");
	kthread_stop(t);

	// A requester killed before kthreadd ran its request.
	task_struct *self = get_current();
	started_count = 0;
	self->pending.signal.sig[0] |= 1u << (SIGKILL - 1);
	set_tsk_thread_flag(self, TIF_SIGPENDING);
	t = kthread_create_on_node(counting_thread, nullptr, -1, "killed");
	self->pending.signal.sig[0] &= ~(1u << (SIGKILL - 1));
	clear_tsk_thread_flag(self, TIF_SIGPENDING);
	CHECK_EQ(-EINTR, PTR_ERR(t), "the killed requester gets -EINTR");
	int before = thread_count;
	settle();
	CHECK_EQ(before + 1, thread_count, "kthreadd still made the thread");
	CHECK_EQ(true, dead(threads[before]), "which exits at once");
	CHECK_EQ(-EINTR, threads[before]->exit_code, "with -EINTR");
	CHECK_EQ(0, started_count, "without running the function");
}

int worker_items;
void worker_item(kthread_work *) { worker_items++; }

void test_kthread_worker()
{
	static kthread_worker worker;
	static kthread_work a, b, idle;
	init_kthread_worker(&worker);
	init_kthread_work(&a, worker_item);
	init_kthread_work(&b, worker_item);
	init_kthread_work(&idle, worker_item);
	task_struct *t = kthread_create_on_node(kthread_worker_fn, &worker, -1, "kworker_test");
	wake_up_process(t);
	settle();
	CHECK_EQ(t, worker.task, "the thread serves the worker");
	flush_kthread_work(&idle);  // never queued: returns at once
	CHECK_EQ(true, queue_kthread_work(&worker, &a), "queued");
	CHECK_EQ(false, queue_kthread_work(&worker, &a), "already queued");
	queue_kthread_work(&worker, &b);
	flush_kthread_work(&b);
	CHECK_EQ(2, worker_items, "both ran by the flush");
	flush_kthread_work(&a);  // neither queued nor running
	flush_kthread_worker(&worker);
	CHECK_EQ(0, kthread_stop(t), "the worker thread stops");
	CHECK_EQ(true, worker.task == nullptr, "and leaves the worker");
}

// ---- Workqueues --------------------------------------------------------------------

struct counted_work {
	work_struct work;
	int runs;
	completion *gate;  // the item blocks on it while set
	completion started;
};

void counted_fn(work_struct *work)
{
	counted_work *c = container_of(work, &counted_work::work);
	c->runs++;
	complete(&c->started);
	if (c->gate)
		wait_for_completion(c->gate);
}

void init_counted(counted_work *c, completion *gate)
{
	INIT_WORK(&c->work, counted_fn);
	c->runs = 0;
	c->gate = gate;
	init_completion(&c->started);
}

void test_system_workqueues()
{
	CHECK_EQ(true, thread_named("kworker/0:0") != nullptr, "kworker/0:0");
	CHECK_EQ(true, thread_named("kworker/0:0H") != nullptr, "kworker/0:0H");
	CHECK_EQ(true, thread_named("kworker/u2:0") != nullptr, "the unbound pool's worker kworker/u2:0");
	CHECK_EQ(true, system_wq && system_highpri_wq && system_long_wq && system_unbound_wq &&
			       system_freezable_wq && system_power_efficient_wq &&
			       system_freezable_power_efficient_wq,
		 "the seven system workqueues");

	static counted_work a;
	init_counted(&a, nullptr);
	CHECK_EQ(true, queue_work(system_wq, &a.work), "queued");
	CHECK_EQ(false, queue_work(system_wq, &a.work), "pending: not queued twice");
	settle();
	CHECK_EQ(1, a.runs, "run once by a worker");
	CHECK_EQ(true, thread_named("kworker/0:1") != nullptr, "the next worker is kworker/0:1");

	// A blocking item: the pool gives the next item to another worker.
	DECLARE_COMPLETION(gate);
	static counted_work blocker, next;
	init_counted(&blocker, &gate);
	init_counted(&next, nullptr);
	queue_work(system_wq, &blocker.work);
	queue_work(system_wq, &next.work);
	settle();
	CHECK_EQ(1, blocker.runs, "the blocking item started");
	CHECK_EQ(1, next.runs, "the next item ran meanwhile");
	CHECK_EQ(WORK_BUSY_RUNNING, work_busy(&blocker.work), "still running");
	// Queued again while it runs: it runs once more afterwards, never twice
	// at once.
	queue_work(system_wq, &blocker.work);
	complete(&gate);
	settle();
	CHECK_EQ(2, blocker.runs, "re-queued while running: runs again after");
	complete(&gate);
	flush_work(&blocker.work);
	CHECK_EQ(0u, work_busy(&blocker.work), "idle");

	// Delayed work on the real timer wheel.
	static delayed_work dw;
	static int dw_runs;
	INIT_DELAYED_WORK(&dw, [](work_struct *) { dw_runs++; });
	queue_delayed_work(system_wq, &dw, 2);
	CHECK_EQ(true, timer_pending(&dw.timer), "armed");
	flush_delayed_work(&dw);
	CHECK_EQ(1, dw_runs, "the flush queued it at once");
	queue_delayed_work(system_wq, &dw, 1);
	schedule_timeout_uninterruptible(3);
	settle();
	CHECK_EQ(2, dw_runs, "the timer queued it");
}

// Two tasks cancel one item: the second waits until the first has
// finished cancelling; both find it idle.
counted_work cancel_target;
completion cancel_gate;
bool second_cancel_result;
int second_canceller(void *)
{
	second_cancel_result = cancel_work_sync(&cancel_target.work);
	return 0;
}

void test_cancel_from_two_tasks()
{
	init_completion(&cancel_gate);
	init_counted(&cancel_target, &cancel_gate);
	queue_work(system_wq, &cancel_target.work);
	settle();
	CHECK_EQ(1, cancel_target.runs, "running, blocked");
	queue_work(system_wq, &cancel_target.work);
	// The first cancel takes it off the queue and waits for the running
	// instance; meanwhile a second task cancels too.
	task_struct *other = spawn(second_canceller, nullptr, "canceller");
	static work_struct opener;
	INIT_WORK(&opener, [](work_struct *) { complete(&cancel_gate); });
	queue_work(system_highpri_wq, &opener);
	bool first = cancel_work_sync(&cancel_target.work);
	settle();
	CHECK_EQ(true, first, "the first cancel found it pending");
	CHECK_EQ(true, dead(other), "the second cancel returned");
	CHECK_EQ(false, second_cancel_result, "and found it idle");
	CHECK_EQ(1, cancel_target.runs, "the queued instance never ran");
	CHECK_EQ(WORK_DATA_INIT, cancel_target.work.data, "idle, no pool");
}

void test_named_workqueues()
{
	usermodehelper_create_workqueue();
	workqueue *writeback = alloc_workqueue("writeback", WORKQ_MEM_RECLAIM | WORKQ_FREEZABLE | WORKQ_UNBOUND |
							   WORKQ_IN_SYSFS, 0);
	workqueue *kblockd = alloc_workqueue("kblockd", WORKQ_MEM_RECLAIM | WORKQ_HIGH_PRIORITY, 0);
	workqueue *deferwq = alloc_ordered_workqueue("deferwq", WORKQ_MEM_RECLAIM);
	settle();
	CHECK_EQ(true, writeback && kblockd && deferwq, "created");
	static const char *const rescuers[] = {"khelper", "writeback", "kblockd", "deferwq"};
	for (const char *name : rescuers) {
		task_struct *rescuer = thread_named(name);
		check(rescuer && sleeping(rescuer), name, 1, 0);
	}
	char text[8];
	wq_per_cpu_show(writeback, text);
	CHECK_EQ(0, strcmp(text, "0\n"), "writeback per_cpu reads 0");
	CHECK_EQ(-EINVAL, wq_max_active_store(writeback, "0", 1), "max_active 0");
	CHECK_EQ(-EINVAL, wq_max_active_store(writeback, "abc", 3), "max_active abc");

	// An ordered queue: one after another in queueing order.
	static int order[3], order_next;
	static work_struct items[3];
	for (int i = 0; i < 3; i++)
		INIT_WORK(&items[i], [](work_struct *w) { order[order_next++] = static_cast<int>(w - items); });
	for (auto &w : items)
		queue_work(deferwq, &w);
	flush_workqueue(deferwq);
	CHECK_EQ(true, order_next == 3 && order[0] == 0 && order[1] == 1 && order[2] == 2, "in order");

	task_struct *kblockd_rescuer = thread_named("kblockd");
	destroy_workqueue(kblockd);
	settle();
	CHECK_EQ(true, dead(kblockd_rescuer), "the rescuer stops with its queue");

	ksoftirqd_spawn();
	settle();
	CHECK_EQ(true, ksoftirqd_task && strcmp(ksoftirqd_task->comm, "ksoftirqd/0") == 0, "ksoftirqd/0");
}

// Fifteen flushers at once: the first fourteen take flush colours 0 to 13
// and leave the work colour at 14; the fifteenth finds the colour space
// full and waits on the overflow list until the first colour completes.
workqueue *flush_wq;
int flushers_done;
int flusher(void *)
{
	flush_workqueue(flush_wq);
	flushers_done++;
	return 0;
}

void test_flush_colours()
{
	flush_wq = alloc_workqueue("flush_colours", 0, 0);
	DECLARE_COMPLETION(gate);
	static counted_work blocker;
	init_counted(&blocker, &gate);
	queue_work(flush_wq, &blocker.work);
	settle();
	task_struct *flushers[15];
	for (int i = 0; i < 14; i++) {
		flushers[i] = spawn(flusher, nullptr, "flusher");
		settle();
	}
	CHECK_EQ(0, flush_wq->flush_color, "the first flusher's colour is 0");
	CHECK_EQ(14, flush_wq->work_color, "fourteen flushers leave the work colour at 14");
	CHECK_EQ(true, list_empty(&flush_wq->flusher_overflow), "no overflow yet");
	flushers[14] = spawn(flusher, nullptr, "flusher");
	settle();
	CHECK_EQ(false, list_empty(&flush_wq->flusher_overflow), "the fifteenth overflows");
	CHECK_EQ(0, flushers_done, "all wait for the item in flight");
	complete(&gate);
	settle();
	CHECK_EQ(15, flushers_done, "one completion lets every flusher go");
	CHECK_EQ(flush_wq->work_color, flush_wq->flush_color, "nothing left to flush");
	CHECK_EQ(true, dead(flushers[14]), "the overflowed flusher returned");
	destroy_workqueue(flush_wq);
}

// ---- Asynchronous calls and per-CPU threads -------------------------------------------

int async_runs;
void async_call(void *, async_cookie_t) { async_runs++; }

void test_async()
{
	async_synchronize_full();
	async_cookie_t first = async_schedule(async_call, nullptr);
	async_schedule(async_call, nullptr);
	async_synchronize_cookie(first + 1);
	CHECK_EQ(true, async_runs >= 1, "everything below the cookie finished");
	async_synchronize_full();
	CHECK_EQ(2, async_runs, "all finished");
}

struct {
	int setup, runs, cleanup, pending;
} percpu_events;
task_struct *percpu_task;

void test_percpu_threads()
{
	static percpu_thread_descriptor ht = {
		.store = &percpu_task,
		.list = {nullptr, nullptr},
		.thread_should_run = [](unsigned int) { return percpu_events.pending; },
		.thread_fn =
			[](unsigned int) {
				percpu_events.pending = 0;
				percpu_events.runs++;
			},
		.setup = [](unsigned int) { percpu_events.setup++; },
		.cleanup = [](unsigned int, bool) { percpu_events.cleanup++; },
		.thread_comm = "percpu_test/%u",
	};
	CHECK_EQ(0, smpboot_register_percpu_thread(&ht), "registered");
	settle();
	CHECK_EQ(true, percpu_task && strcmp(percpu_task->comm, "percpu_test/0") == 0, "one thread for CPU 0");
	CHECK_EQ(1, percpu_events.setup, "set up when it first ran");
	percpu_events.pending = 1;
	wake_up_process(percpu_task);
	settle();
	CHECK_EQ(1, percpu_events.runs, "ran when there was work");
	task_struct *t = percpu_task;
	smpboot_unregister_percpu_thread(&ht);
	CHECK_EQ(1, percpu_events.cleanup, "cleaned up when stopped");
	CHECK_EQ(true, dead(t) && !percpu_task, "stopped and forgotten");
}

// ---- Helpers and uevents -------------------------------------------------------------

void test_helpers()
{
	usermodehelper_set_disable_level(UMH_ENABLED);
	exec_status = 0x100;
	exec_count = 0;
	CHECK_EQ(0x100, request_module("net-pf-%d", 16), "modprobe's exit status reaches the waiter");
	CHECK_EQ(1, exec_count, "one program ran");
	exec_record *r = &execs[0];
	CHECK_EQ(0, strcmp(r->path, "/sbin/modprobe"), "the modprobe path");
	CHECK_EQ(true, r->argc == 4 && !strcmp(r->argv[1], "-q") && !strcmp(r->argv[2], "--") &&
			       !strcmp(r->argv[3], "net-pf-16"),
		 "argv [path, -q, --, name]");
	CHECK_EQ(true, r->envc == 3 && !strcmp(r->env[0], "HOME=/") && !strcmp(r->env[1], "TERM=quarn") &&
			       !strcmp(r->env[2], "PATH=/sbin:/usr/sbin:/bin:/usr/bin"),
		 "the loader's environment");

	char *argv[] = {const_cast<char *>("/missing"), nullptr};
	char *envp[] = {nullptr};
	CHECK_EQ(-ENOENT, call_usermodehelper("/missing", argv, envp, UMH_WAIT_PROC), "the exec's own error");

	// A uevent runs the hotplug helper without waiting.
	kset *set = kset_create_and_add("selftest_bus", nullptr, nullptr);
	settle();
	exec_count = 0;
	kobject *dev = kobject_create_and_add("dev0", &set->kobj);
	dev->kset = set;
	CHECK_EQ(0, kobject_uevent(dev, KOBJ_ADD), "the event is sent");
	settle();
	CHECK_EQ(1, exec_count, "the helper ran");
	CHECK_EQ(0, strcmp(execs[0].path, "/sbin/hotplug"), "/sbin/hotplug");
	CHECK_EQ(0, strcmp(execs[0].argv[1], "selftest_bus"), "its argument is the subsystem");
	CHECK_EQ(0, strcmp(execs[0].env[0], "ACTION=add"), "ACTION first");
}

int run_tests(void *)
{
	// kthreadd, as the start routine makes it: pid 2.
	spawning = true;
	kthreadd_task = spawn(kthreadd, nullptr, "new");
	kthreadd_task->pid = 2;
	settle();

	test_kthreads();
	test_kthread_worker();
	workqueue_init();
	settle();
	test_system_workqueues();
	test_cancel_from_two_tasks();
	test_flush_colours();
	test_named_workqueues();
	test_async();
	test_percpu_threads();
	test_helpers();
	return 0;
}

}  // namespace

extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv()
{
	run_after_boot(run_tests, __real__ZN5quarn13cpu_idle_loopEv);
}
