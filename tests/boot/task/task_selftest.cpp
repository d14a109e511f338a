// Task life in kernel mode: the test body runs as the init thread (pid 1)
// after the real start routine, creates kernel threads and collects them:
// ids, exit codes and the wait calls, re-parenting, automatic reaping,
// threads, vfork, the clone flag checks, the thread limit and task work.
//
// Linked with --wrap=init_thread_main: the initcalls do not run (they call
// services that are not all linked yet); the body sets up what it needs.
// With the boot word "kill_init" the body exits instead, and the system
// must stop with the init panic.
#include "../common/selftest_check.h"
#include "../common/test_console.h"
#include "completion.h"
#include "cred.h"
#include "delay.h"
#include "errno.h"
#include "exit.h"
#include "gfp.h"
#include "kthread.h"
#include "pid.h"
#include "printk.h"
#include "sched.h"
#include "setup.h"
#include "signal.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "task_work.h"
#include "uaccess.h"
#include "wait.h"

extern "C" int __wrap__ZN5quarn16init_thread_mainEPv(void *);

namespace {

using namespace quarn;
using selftest::check;

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

[[noreturn]] void finish()
{
	selftest::print_summary();
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

template <typename E, typename A>
void check_eq(E expected, A actual, const char *name)
{
	check(static_cast<long>(expected) == static_cast<long>(actual), name, static_cast<long>(expected),
	      static_cast<long>(actual));
}

user_ptr<int> kptr(int *p) { return user_ptr<int>(reinterpret_cast<uintptr_t>(p)); }

long wait_for(int pid, int *status, int options)
{
	return syscall_wait4(pid, kptr(status), options, user_ptr<void>());
}

// Children: each records that it ran and exits with the code it was given.
struct child_args {
	long exit_code;
	volatile int ran;
	completion *release;	// waited for before exiting, when set
	int spawn_grandchild;	// the grandchild's pid goes into grandchild
	volatile int grandchild;
};

int grandchild_fn(void *arg)
{
	child_args *args = static_cast<child_args *>(arg);
	args->ran = 1;
	if (args->release)
		wait_for_completion(args->release);
	do_exit(args->exit_code);
}

child_args grandchild_args;

int child_fn(void *arg)
{
	child_args *args = static_cast<child_args *>(arg);
	args->ran = 1;
	if (args->spawn_grandchild)
		args->grandchild =
			static_cast<int>(spawn_kernel_thread_task(grandchild_fn, &grandchild_args, SIGCHLD));
	if (args->release)
		wait_for_completion(args->release);
	do_exit(args->exit_code);
}

long spawn(child_args *args, unsigned long flags) { return spawn_kernel_thread_task(child_fn, args, flags); }

// Sleeps a few ticks: every runnable child runs until it blocks or dies.
void settle() { msleep(20); }

// ---- Ids ----------------------------------------------------------------------------

void test_ids()
{
	task_struct *self = get_current();
	check_eq(1, self->pid, "the init thread is pid 1");
	check_eq(1, task_pid_vnr(self), "its number as it sees it");
	check_eq(1, syscall_getpid(), "getpid of the init thread");
	check_eq(0, syscall_getppid(), "its parent is the idle task");
	check(kthreadd_task && kthreadd_task->pid == 2, "kthreadd is pid 2", 2, kthreadd_task ? kthreadd_task->pid : -1);
	check(find_task_by_vpid(1) == self, "pid 1 finds the init thread", 1, 0);
	check(find_task_by_vpid(12345) == nullptr, "an unused number finds nothing", 0, 1);
	check_eq(32768, pid_max, "pid_max default");
	check(init_pid_ns.child_reaper == self, "the init thread reaps orphans", 1, 0);
	check((self->signal->flags & SIGNAL_UNKILLABLE) != 0, "pid 1's process is unkillable", 1, 0);
	check_eq(0, pid_nr_ns(nullptr, &init_pid_ns), "no record has number 0");

	child_args a = {}, b = {};
	long first = spawn(&a, SIGCHLD);
	long second = spawn(&b, SIGCHLD);
	check_eq(first + 1, second, "pids count up");
	int status;
	wait_for(static_cast<int>(first), &status, 0);
	wait_for(static_cast<int>(second), &status, 0);
	check(find_task_by_vpid(static_cast<int>(first)) == nullptr, "a reaped pid finds nothing", 0, 1);
}

// ---- Exit codes and waits -----------------------------------------------------------

void test_exit_and_wait()
{
	int status = -1;
	child_args a = {};
	a.exit_code = 42 << 8;
	long pid = spawn(&a, SIGCHLD);
	check(pid > 2, "spawn gives a pid", 3, pid);
	check_eq(pid, wait_for(static_cast<int>(pid), &status, 0), "wait4 returns the child's pid");
	check_eq(1, a.ran, "the child ran");
	check_eq(42 << 8, status, "exit status");

	// exit(256) keeps only the low byte.
	child_args b = {};
	b.exit_code = (256 & 0xff) << 8;
	pid = spawn(&b, SIGCHLD);
	check_eq(pid, wait_for(-1, &status, 0), "wait4(-1) reaps any child");
	check_eq(0, status, "exit(256) reports 0");

	check_eq(-ECHILD, wait_for(-1, &status, 0), "no children: ECHILD");
	check_eq(-ECHILD, wait_for(12345, &status, WNOHANG), "no such child: ECHILD");
	check_eq(-EINVAL, wait_for(-1, &status, 0x10), "wait4 option 0x10");

	// A running child: nothing ready.
	completion release;
	init_completion(&release);
	child_args c = {};
	c.release = &release;
	c.exit_code = 7 << 8;
	pid = spawn(&c, SIGCHLD);
	settle();
	check_eq(0, wait_for(static_cast<int>(pid), &status, WNOHANG), "WNOHANG with a live child");

	// waitid: the argument checks and a cleared record when nothing is ready.
	siginfo info;
	memset(&info, 0xff, sizeof(info));
	user_ptr<siginfo> infop(reinterpret_cast<uintptr_t>(&info));
	check_eq(-EINVAL, syscall_waitid(P_PID, 0, infop, WEXITED, user_ptr<rusage>()), "waitid(P_PID, 0)");
	check_eq(-EINVAL, syscall_waitid(P_ALL, 0, infop, 0, user_ptr<rusage>()), "waitid without options");
	check_eq(-EINVAL, syscall_waitid(P_ALL, 0, infop, WEXITED | __WALL, user_ptr<rusage>()), "waitid with __WALL");
	check_eq(-EINVAL, syscall_waitid(9, 1, infop, WEXITED, user_ptr<rusage>()), "waitid unknown type");
	check_eq(0, syscall_waitid(P_ALL, 0, infop, WEXITED | WNOHANG, user_ptr<rusage>()), "waitid WNOHANG");
	const int *words = reinterpret_cast<const int *>(&info);
	bool zeroed = true;
	for (int i = 0; i < 6; i++)
		zeroed &= words[i] == 0;
	check(zeroed, "waitid WNOHANG zeroes six words", 0, words[0]);

	complete(&release);
	check_eq(0, syscall_waitid(P_PID, static_cast<int>(pid), infop, WEXITED, user_ptr<rusage>()),
		 "waitid reaps");
	check_eq(SIGCHLD, info.si_signo, "waitid signal");
	check_eq(1, info.si_code, "waitid code CLD_EXITED");
	check_eq(pid, words[3], "waitid pid");
	check_eq(0, words[4], "waitid uid");
	check_eq(7, words[5], "waitid status");
}

// A child whose exit signal is not SIGCHLD is a clone child.
void test_clone_children()
{
	int status;
	child_args a = {};
	a.exit_code = 3 << 8;
	long pid = spawn(&a, 0);
	check_eq(-ECHILD, wait_for(static_cast<int>(pid), &status, 0), "a clone child is not seen without __WCLONE");
	check_eq(pid, wait_for(static_cast<int>(pid), &status, __WCLONE), "__WCLONE sees it");
	check_eq(3 << 8, status, "clone child status");

	child_args b = {};
	pid = spawn(&b, 0);
	check_eq(pid, wait_for(-1, &status, __WALL), "__WALL sees clone children");

	child_args c = {};
	pid = spawn(&c, SIGCHLD);
	settle();
	check_eq(-ECHILD, wait_for(static_cast<int>(pid), &status, __WCLONE), "__WCLONE does not see SIGCHLD children");
	check_eq(pid, wait_for(static_cast<int>(pid), &status, 0), "reaped without it");
}

// Orphans go to the init thread.
void test_reparenting()
{
	completion release;
	init_completion(&release);
	grandchild_args = {};
	grandchild_args.release = &release;
	grandchild_args.exit_code = 9 << 8;
	child_args a = {};
	a.spawn_grandchild = 1;
	long pid = spawn(&a, SIGCHLD);
	int status;
	check_eq(pid, wait_for(static_cast<int>(pid), &status, 0), "the middle child is reaped");
	task_struct *orphan = find_task_by_vpid(a.grandchild);
	check(orphan && orphan->real_parent == get_current(), "the orphan's parent is now pid 1", 1, 0);
	complete(&release);
	check_eq(a.grandchild, wait_for(a.grandchild, &status, 0), "pid 1 reaps the orphan");
	check_eq(9 << 8, status, "orphan status");
}

// A parent that ignores SIGCHLD has its children reaped at once.
void test_autoreap()
{
	k_sigaction *action = &get_current()->sighand->action[SIGCHLD - 1];
	k_sigaction saved = *action;
	action->handler = SIG_IGN;
	child_args a = {};
	long pid = spawn(&a, SIGCHLD);
	settle();
	int status;
	check_eq(1, a.ran, "the ignored child ran");
	check_eq(-ECHILD, wait_for(static_cast<int>(pid), &status, 0), "an ignored child is reaped at once");
	check(find_task_by_vpid(static_cast<int>(pid)) == nullptr, "and is gone", 0, 1);
	*action = saved;
}

void test_threads()
{
	task_struct *self = get_current();
	int threads_before = self->signal->nr_threads;
	int nr_before = nr_threads;
	completion release;
	init_completion(&release);
	child_args a = {};
	a.release = &release;
	long tid = spawn(&a, CF_THREAD | CF_SHARE_HANDLERS | CF_SHARE_MM);
	task_struct *thread = find_task_by_vpid(static_cast<int>(tid));
	check(thread != nullptr, "the thread exists", 1, 0);
	if (thread) {
		check_eq(self->tgid, thread->tgid, "a thread has the caller's tgid");
		check_eq(-1, thread->exit_signal, "a thread has no exit signal");
		check(thread->group_leader == self->group_leader, "same group leader", 1, 0);
		check(thread->signal == self->signal && thread->sighand == self->sighand, "shared records", 1, 0);
	}
	check_eq(threads_before + 1, self->signal->nr_threads, "the process has one more thread");
	check_eq(nr_before + 1, nr_threads, "nr_threads counts it");
	complete(&release);
	settle();
	check_eq(threads_before, self->signal->nr_threads, "the thread reaps itself");
	check_eq(nr_before, nr_threads, "nr_threads back");
}

// The caller waits until the child is gone (or execs).
void test_vfork()
{
	child_args a = {};
	long pid = spawn(&a, CF_VFORK | CF_SHARE_MM | SIGCHLD);
	check_eq(1, a.ran, "the vfork parent resumes after the child ran");
	int status;
	check_eq(pid, wait_for(static_cast<int>(pid), &status, 0), "vfork child reaped");
}

int drop_to_user_1000(void *arg)
{
	cred_jar *cred = prepare_creds();
	cred->uid = cred->euid = cred->suid = cred->fsuid = 1000;
	cred->cap_effective = cred->cap_permitted = {{0, 0}};
	commit_creds(cred);
	long *result = static_cast<long *>(arg);
	result[0] = fork_clone_task(CF_NEW_PID_NS | SIGCHLD, 0, 0, user_ptr<int>(), user_ptr<int>());
	result[1] = fork_clone_task(CF_NEW_MOUNT_NS | SIGCHLD, 0, 0, user_ptr<int>(), user_ptr<int>());
	do_exit(0);
}

void test_clone_flag_checks()
{
	// Each case names the combination it refuses.
	struct {
		unsigned long flags;
		long expected;
		const char *what;
	} cases[] = {
		{CF_THREAD | CF_SHARE_MM, -EINVAL, "CF_THREAD without CF_SHARE_HANDLERS"},
		{CF_SHARE_HANDLERS, -EINVAL, "CF_SHARE_HANDLERS without CF_SHARE_MM"},
		{CF_NEW_MOUNT_NS | CF_SHARE_FS, -EINVAL, "a new mount namespace with a shared fs record"},
		{CF_NEW_USER_NS | CF_SHARE_FS, -EINVAL, "a new user namespace with a shared fs record"},
		{CF_SAME_PARENT | SIGCHLD, -EINVAL, "CF_SAME_PARENT from pid 1"},
		{CF_NEW_PID_NS | SIGCHLD, -EINVAL, "a new pid namespace as root"},
		{CF_NEW_UTS_NS | SIGCHLD, -EINVAL, "a new host-name namespace as root"},
		{CF_NEW_IPC_NS | CF_SHARE_SEM_UNDO | SIGCHLD, -EINVAL, "a new IPC namespace with shared undo"},
		{CF_NEW_USER_NS | SIGCHLD, -EINVAL, "a new user namespace"},
	};
	int before = nr_threads;
	for (const auto &c : cases)
		check_eq(c.expected, fork_clone_task(c.flags, reinterpret_cast<unsigned long>(child_fn), 0, user_ptr<int>(),
						     user_ptr<int>()),
			 c.what);
	check_eq(before, nr_threads, "a refused creation leaves nothing behind");

	long results[2] = {1, 1};
	long pid = spawn_kernel_thread_task(drop_to_user_1000, results, SIGCHLD);
	int status;
	wait_for(static_cast<int>(pid), &status, 0);
	check_eq(-EPERM, results[0], "a new pid namespace as uid 1000");
	check_eq(-EPERM, results[1], "a new mount namespace without CAP_SYS_ADMIN");
}

void test_thread_limit()
{
	int saved = max_threads;
	max_threads = nr_threads;
	child_args a = {};
	check_eq(-EAGAIN, spawn(&a, SIGCHLD), "creation at the thread limit");
	max_threads = saved;
	check(max_threads >= 20, "the memory-derived limit is at least 20", 20, max_threads);
}

// ---- Task work ------------------------------------------------------------------------

int work_order[4];
int work_runs;
task_work_record works[3];

void record_fn(task_work_record *work) { work_order[work_runs++] = static_cast<int>(work - works); }
void other_fn(task_work_record *) {}

void test_task_work()
{
	work_runs = 0;
	for (auto &w : works)
		init_task_work(&w, record_fn);
	task_struct *self = get_current();
	check_eq(0, task_work_queue(self, &works[0], false), "queue one");
	check_eq(0, task_work_queue(self, &works[1], false), "queue two");
	check_eq(0, task_work_queue(self, &works[2], false), "queue three");
	check(task_work_cancel_callback(self, other_fn) == nullptr, "cancel of an unqueued function finds none", 0, 1);
	task_work_run_pending();
	check_eq(3, work_runs, "all queued work ran");
	check(work_order[0] == 0 && work_order[1] == 1 && work_order[2] == 2, "in the order queued", 12,
	      work_order[0] * 100 + work_order[1] * 10 + work_order[2]);

	check_eq(0, task_work_queue(self, &works[0], false), "queue again");
	check(task_work_cancel_callback(self, record_fn) == &works[0], "cancel unlinks it", 1, 0);
	work_runs = 0;
	task_work_run_pending();
	check_eq(0, work_runs, "cancelled work does not run");

	// A task that has finished exiting takes no more work.
	child_args a = {};
	long pid = spawn(&a, SIGCHLD);
	settle();
	task_struct *zombie = find_task_by_vpid(static_cast<int>(pid));
	check(zombie && zombie->exit_state == EXIT_ZOMBIE, "the child is a zombie", 1, 0);
	if (zombie)
		check_eq(-ESRCH, task_work_queue(zombie, &works[1], false), "task work on an exited task");
	int status;
	wait_for(static_cast<int>(pid), &status, 0);
}

void run_tests()
{
	test_ids();
	test_exit_and_wait();
	test_clone_children();
	test_reparenting();
	test_autoreap();
	test_threads();
	test_vfork();
	test_clone_flag_checks();
	test_thread_limit();
	test_task_work();
}

}  // namespace

int __wrap__ZN5quarn16init_thread_mainEPv(void *)
{
	test_console_register();
	wait_for_completion(&kthreadd_ready);
	gfp_allowed_mask = 0x1FFFFFF;
	uid_cache_init();

	if (strstr(boot_cmdline_text, "kill_init")) {
		printk("killing init\n");
		do_exit(0x1234);
	}
	run_tests();
	finish();
}
