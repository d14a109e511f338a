// The cooperative scheduler and thread stand-ins (see fake_wq_env.h).
#include "../kernel_errno.h"

#include <cstdarg>
#include <map>
#include <set>

#include "fake_wq_env.h"
#include "completion.h"
#include "cred.h"
#include "err.h"
#include "exec.h"
#include "exit.h"
#include "jiffies.h"
#include "kthread.h"
#include "kstrtox.h"
#include "mempool.h"
#include "moduleparam.h"
#include "semaphore.h"
#include "sysctl.h"
#include "sched.h"
#include "slab.h"
#include "task.h"
#include "thread_info.h"
#include "timer.h"
#include "vsprintf.h"
#include "wait.h"
#include "workqueue_internal.h"
#include "../fake_objects.h"

using namespace quarn;

namespace {

// Thrown by schedule in a thread: it sleeps until woken, and then its
// function is called again.
struct thread_sleeps {};
// Thrown by do_exit.
struct thread_exits {
	long code;
};

// Records are added here and never deleted, so a pointer kept by a test still shows exited,
// exit_code and the task's comm after the thread has ended.
std::vector<fake_wq_env::thread *> all_threads;
std::set<const wheel_timer *> armed;
bool create_fails;
int exec_result = -ENOENT;
int exec_exit_status;
thread_stack_info driver_info;
bool killed;
task_struct driver_task;
// Null while the test itself executes; schedule and kthread_should_stop use this to tell a thread
// from the test.
fake_wq_env::thread *running;

fake_wq_env::thread *thread_of(const task_struct *task)
{
	for (auto *t : all_threads)
		if (t->task == task)
			return t;
	return nullptr;
}

// The thread starts out not runnable; the caller or a later wake has to change that. The pid is
// 100 plus the number of threads so far (the first gets 100, the third 102), and syscall_wait4
// finds a child by it.
fake_wq_env::thread *new_thread(int (*fn)(void *), void *data, const std::string &name)
{
	auto *t = new fake_wq_env::thread{name, new task_struct{}, fn, data, false, false, false, 0};
	t->task->flags = PF_KTHREAD;
	t->task->pid = static_cast<int>(100 + all_threads.size());
	quarn::snprintf(t->task->comm, sizeof(t->task->comm), "%s", name.c_str());
	all_threads.push_back(t);
	return t;
}

void run(fake_wq_env::thread *t)
{
	// Runs nest: a thread waiting on a completion calls run_one, which lands here again, so the
	// outer thread is put back as running and current afterwards.
	fake_wq_env::thread *saved = running;
	running = t;
	fake_objects::set_current_task(t->task);
	// Cleared before the call, so that a wake arriving while the function runs is kept and gives
	// the thread another run.
	t->runnable = false;
	try {
		t->exit_code = t->fn(t->data);
		t->exited = true;
	} catch (thread_sleeps &) {
	} catch (thread_exits &e) {
		t->exit_code = static_cast<int>(e.code);
		t->exited = true;
	}
	running = saved;
	fake_objects::set_current_task(saved ? saved->task : &driver_task);
}

bool run_one()
{
	for (auto *t : all_threads) {
		// The scan starts at the oldest thread on each call, and the running one is skipped
		// because it would be entered a second time on top of its own frame.
		if (t->runnable && !t->exited && t != running) {
			run(t);
			// Leaves at once because the run may have added threads, and the growing vector would
			// invalidate the loop's iterators.
			return true;
		}
	}
	return false;
}

}  // namespace

namespace fake_wq_env {

std::vector<thread *> &threads() { return all_threads; }

thread *find_thread(const std::string &name)
{
	for (auto *t : all_threads)
		if (t->task->comm == name)
			return t;
	return nullptr;
}

std::vector<std::string> thread_names()
{
	std::vector<std::string> names;
	for (auto *t : all_threads)
		names.push_back(t->task->comm);
	return names;
}

int settle()
{
	int runs = 0;
	while (runs < 10000 && run_one())
		runs++;
	return runs;
}

bool timer_armed(const wheel_timer *timer) { return armed.count(timer); }

void fire_timer(wheel_timer *timer)
{
	// Disarmed before the call, so that a function which re-arms its own timer with mod_timer
	// leaves it armed. The clock is not checked: the test sets jiffies first if the function looks
	// at them.
	armed.erase(timer);
	timer->entry.next = nullptr;
	timer->function(timer->data);
}

void set_jiffies(unsigned long j) { jiffies = j; }
void set_thread_create_fails(bool fails) { create_fails = fails; }
void set_killed(bool on) { killed = on; }

std::vector<exec_call> &execs()
{
	static std::vector<exec_call> calls;
	return calls;
}

void set_exec_result(int result, int exit_status)
{
	exec_result = result;
	exec_exit_status = exit_status;
}

void start_workqueues()
{
	static bool started;
	if (started)
		return;
	started = true;
	// Must come before workqueue_init: reset empties the thread list, and workers made by the
	// start-up could then no longer be found or run.
	reset();
	workqueue_init();
	settle();
}

void reset()
{
	all_threads.clear();
	armed.clear();
	create_fails = false;
	exec_result = -ENOENT;
	exec_exit_status = 0;
	execs().clear();
	driver_task = {};
	driver_info = {};
	driver_info.task = &driver_task;
	running = nullptr;
	killed = false;
	fake_objects::set_current_task(&driver_task);
}

}  // namespace fake_wq_env

namespace quarn {

thread_stack_info *current_thread_info() { return &driver_info; }

// The system's task limit (module requests allow half of it, at most 50).
int max_threads = 1000;

// ---- Scheduling ----

void schedule()
{
	// In a thread the throw unwinds to run, so nothing after this call executes and the next wake
	// enters the function at its top. In the test it runs at most one thread and returns, so a
	// caller's wait loop has to test its condition again.
	if (running)
		throw thread_sleeps{};
	run_one();
}

void set_current_state(long state) { get_current()->run_state = state; }
void __set_current_state(long state) { get_current()->run_state = state; }

int wake_up_process(task_struct *task)
{
	// The test's own task has no record, so waking it gives 0; it needs no wake, since its waits
	// poll.
	if (auto *t = thread_of(task)) {
		t->runnable = true;
		return 1;
	}
	return 0;
}

int sched_wake_up_state(task_struct *task, unsigned int) { return wake_up_process(task); }
int _cond_resched() { return 0; }
long schedule_timeout(long) { return 0; }
long schedule_timeout_interruptible(long) { return 0; }
void __put_task_struct(task_struct *) {}

[[noreturn]] void do_exit(long code) { throw thread_exits{code}; }

// ---- Completions and waits: the test's own waits run the threads ----

void complete(completion *x) { x->done++; }
void complete_all(completion *x) { x->done = COMPLETION_ALL; }
void wait_for_completion(completion *x)
{
	// A waiting thread lets the others run in its place.
	while (!x->done) {
		// With no thread runnable the completion can't be signalled any more, so the test fails
		// here and does not hang.
		if (!run_one()) {
			ADD_FAILURE() << "a wait nothing can end";
			return;
		}
	}
	// Each wait uses up one complete: after two of them done is 2 and the first wait leaves 1.
	// COMPLETION_ALL stays, so that later waits pass too.
	if (x->done != COMPLETION_ALL)
		x->done--;
}
int wait_for_completion_killable(completion *x)
{
	// Tested before done, so a killed wait runs no thread and takes nothing from the completion.
	if (killed)
		return -ERESTARTSYS;
	wait_for_completion(x);
	return 0;
}
void prepare_to_wait_exclusive(waitqueue_head *, waitqueue_entry *, long) {}

// ---- Threads ----

task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int, const char *fmt, ...)
{
	if (create_fails)
		return ERR_PTR<task_struct>(-ENOMEM);
	char name[TASK_COMM_LEN];
	va_list args;
	va_start(args, fmt);
	vsnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	return new_thread(fn, data, name)->task;
}

void *kthread_task_data(task_struct *task)
{
	auto *t = thread_of(task);
	return t ? t->data : nullptr;
}

void *kthread_probe_data(task_struct *task) { return kthread_task_data(task); }

bool kthread_should_stop() { return running && running->stop_requested; }

int kthread_stop(task_struct *task)
{
	auto *t = thread_of(task);
	t->stop_requested = true;
	// Runs the thread whether or not it was woken, again after each sleep, until its function
	// returns or exits. One that has already ended just gives its stored code.
	while (!t->exited)
		run(t);
	return t->exit_code;
}

long spawn_kernel_thread_task(int (*fn)(void *), void *arg, unsigned long)
{
	if (create_fails)
		return -ENOMEM;
	auto *t = new_thread(fn, arg, "helper");
	t->runnable = true;
	return t->task->pid;
}

// wait4: runs the child to its end; a child that went on into its program
// "exits" with the configured status.
long syscall_wait4(int pid, user_ptr<int> status, int, user_ptr<void>)
{
	for (auto *t : all_threads) {
		if (t->task->pid != pid)
			continue;
		while (!t->exited)
			run(t);
		// With set_exec_result(0, 256) and a child that returned 0 the status is 256; after a
		// failed exec, or with a nonzero exit code, the child's own code is stored.
		int code = t->exit_code == 0 && exec_result == 0 ? exec_exit_status : t->exit_code;
		*reinterpret_cast<int *>(status.addr) = code;
		return pid;
	}
	return -ECHILD;
}

// ---- Programs and credentials ----

pathname_record *pathname_from_kernel_string(const char *text)
{
	return reinterpret_cast<pathname_record *>(const_cast<char *>(text));
}

int exec_program_by_path(pathname_record *name, const char *const *argv, const char *const *envp)
{
	fake_wq_env::exec_call call{reinterpret_cast<const char *>(name), {}, {}};
	for (; argv && *argv; argv++)
		call.argv.push_back(*argv);
	for (; envp && *envp; envp++)
		call.envp.push_back(*envp);
	// The strings are copied into the call, and a failing exec is recorded too, so tests can count
	// attempts after the request is gone.
	fake_wq_env::execs().push_back(call);
	return exec_result;
}

cred_jar *prepare_kernel_cred(task_struct *)
{
	auto *c = new cred_jar{};
	c->cap_bset = {{0xffffffff, 0x3f}};
	c->cap_inheritable = {{0xffffffff, 0x3f}};
	return c;
}
int commit_creds(cred_jar *c)
{
	delete c;
	return 0;
}
void abort_creds(cred_jar *c) { delete c; }
bool capable(int) { return true; }

// The helper's signal set-up: nothing to reset in these fake tasks.
void signal_reset_handlers(task_struct *, int) {}
void kernel_sigaction(int, unsigned long) {}

// ---- Timers ----

void init_timer_key(wheel_timer *timer, unsigned int flags, const char *, void *)
{
	timer->entry.next = nullptr;
	timer->base = reinterpret_cast<timer_wheel_base *>(static_cast<uintptr_t>(flags));
	timer->slack = -1;
}

int mod_timer(wheel_timer *timer, unsigned long expires)
{
	bool was = armed.count(timer);
	timer->expires = expires;
	timer->entry.next = &timer->entry;
	armed.insert(timer);
	return was;
}

void add_timer_on(wheel_timer *timer, int) { mod_timer(timer, timer->expires); }

int del_timer(wheel_timer *timer)
{
	bool was = armed.erase(timer);
	timer->entry.next = nullptr;
	return was;
}

// ---- sysctl: the unsigned-long vector handler, for two values ----

int proc_doulongvec_minmax(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *)
{
	unsigned long *words = static_cast<unsigned long *>(table->data);
	char *text = reinterpret_cast<char *>(buffer.addr);
	// A write needs both numbers, so "5" alone gives -EINVAL. On a read *lenp comes in as the
	// buffer size and goes out as the text length.
	if (write)
		return quarn::sscanf(text, "%lu %lu", &words[0], &words[1]) == 2 ? 0 : -EINVAL;
	*lenp = static_cast<size_t>(quarn::snprintf(text, *lenp, "%lu\t%lu\n", words[0], words[1]));
	return 0;
}

// ---- Read-write semaphores: nothing contends on the host ----

void down_read(rwsem *sem) { sem->activity++; }
void up_read(rwsem *sem) { sem->activity--; }
void down_write(rwsem *sem) { sem->activity = -1; }
void up_write(rwsem *sem) { sem->activity = 0; }

// The parameter table's operations are not used here.
const module_param_ops param_ops_bool = {};

// ---- Memory ----

long probe_kernel_read(void *dst, const void *src, size_t size)
{
	memcpy(dst, src, size);
	return 0;
}

}  // namespace quarn

namespace quarn {

// Nice levels and the device model are not linked: workers and helpers run
// at the one priority there is, and no queue shows a device.
void set_user_nice(task_struct *, long) {}
int workqueue_device_add(workqueue *) { return 0; }
void workqueue_device_remove(workqueue *) {}

}  // namespace quarn
