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
#include "../common/sysctl_lookup.h"
#include "../common/test_console.h"
#include "capability.h"
#include "completion.h"
#include "cred.h"
#include "delay.h"
#include "errno.h"
#include "exit.h"
#include "gfp.h"
#include "kthread.h"
#include "page.h"
#include "process.h"
#include "pid.h"
#include "printk.h"
#include "sched.h"
#include "sections.h"
#include "setup.h"
#include "signal.h"
#include "string.h"
#include "sysctl.h"
#include "syscalls.h"
#include "task.h"
#include "task_work.h"
#include "uaccess.h"
#include "vsprintf.h"
#include "wait.h"

// Runs a fixed series of kernel-mode checks in one thread, prints the summary and resets the
// board. The entry function first waits for kthreadd and prepares memory allocation and the
// per-user records, then calls the tests in order. A test usually hands a child thread a record on
// its own stack, waits for the child, and only then reads what the child wrote there. The tests
// share the init thread's children, credentials and global limits, so they reap what they spawn
// and put back the settings they change; a leftover child would upset a later wait for any child.
extern "C" int __wrap__ZN5quarn16init_thread_mainEPv(void *);

namespace {

using namespace quarn;
using selftest::check;

// Both addresses lie in the uncached, unmapped kernel segment of MIPS, so reads and writes reach
// the device directly. Indexing is in 32-bit words: uart[5] is at byte offset 20.
volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

[[noreturn]] void finish()
{
	selftest::print_summary();
	// Waits until the port reports that it has sent everything; resetting earlier could cut off
	// the end of the summary.
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	// Keeps the function from returning while the reset takes effect, as [[noreturn]] demands.
	for (;;)
		barrier();
}

// Converts both sides to long so that enums, pids, error codes and unsigned words can be compared
// with one helper. An unsigned value above 0x7fffffff turns negative on 32-bit, but equally on
// both sides.
template <typename E, typename A>
void check_eq(E expected, A actual, const char *name)
{
	check(static_cast<long>(expected) == static_cast<long>(actual), name, static_cast<long>(expected),
	      static_cast<long>(actual));
}

// Changes the type only: the address still points into kernel memory, here usually a stack
// variable of the test. The system call functions are called directly with it.
user_ptr<int> kptr(int *p) { return user_ptr<int>(reinterpret_cast<uintptr_t>(p)); }

long wait_for(int pid, int *status, int options)
{
	return syscall_wait4(pid, kptr(status), options, user_ptr<void>());
}

// Children: each records that it ran and exits with the code it was given.
struct child_args {
	// Already in wait-status form, because do_exit gets it unchanged: exit code 42 is stored as 42
	// << 8 and the parent compares the status with that same value.
	long exit_code;
	// Volatile because the child writes it while the parent, another thread, reads it.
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

// child_fn passes this single record to the grandchild it creates. A test must fill it before
// spawning the middle child and leave it alone until the grandchild has been reaped.
child_args grandchild_args;

// The grandchild's pid is stored before the optional wait and the exit, so it can be read once
// this child has been reaped.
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

// The low bits of flags carry the exit signal: SIGCHLD makes an ordinary child, 0 a clone child.
// The args record must outlive the child, so callers with a stack record wait for the child, or
// let it finish, before they return.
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
	// Both children are created before either is reaped. The check for consecutive numbers holds
	// as long as nothing else takes a pid between the two calls and the counter does not wrap.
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
	// Starts at a value that none of the expected statuses has, so a wait that does not store a
	// status is noticed.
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

	// Relies on both children above, and those of the earlier tests, having been reaped: one
	// leftover child would make this wait block or return its pid.
	check_eq(-ECHILD, wait_for(-1, &status, 0), "no children: ECHILD");
	check_eq(-ECHILD, wait_for(12345, &status, WNOHANG), "no such child: ECHILD");
	// There are no children at this point, so EINVAL instead of ECHILD also shows that the options
	// are checked before the children are searched.
	check_eq(-EINVAL, wait_for(-1, &status, 0x10), "wait4 option 0x10");

	// A running child: nothing ready.
	completion release;
	init_completion(&release);
	child_args c = {};
	// Holds the child inside wait_for_completion, so that it is certainly alive for the WNOHANG
	// checks, which must give 0 and not ECHILD.
	c.release = &release;
	c.exit_code = 7 << 8;
	pid = spawn(&c, SIGCHLD);
	settle();
	check_eq(0, wait_for(static_cast<int>(pid), &status, WNOHANG), "WNOHANG with a live child");

	// waitid: the argument checks and a cleared record when nothing is ready.
	siginfo info;
	// Filled with ones so that the zeroes found later must have been written by waitid. The four
	// refused calls come first, and the successful WNOHANG call is the one whose record is
	// examined.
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

	// Must come before the next waitid, which has no WNOHANG: with the child still held, the init
	// thread would block for good.
	complete(&release);
	check_eq(0, syscall_waitid(P_PID, static_cast<int>(pid), infop, WEXITED, user_ptr<rusage>()),
		 "waitid reaps");
	check_eq(SIGCHLD, info.si_signo, "waitid signal");
	check_eq(1, info.si_code, "waitid code CLD_EXITED");
	// The record is read as 32-bit words, with pid, uid and status in words 3 to 5. Here the
	// status is the plain exit code 7, not the shifted 7 << 8 that wait4 stores.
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
	// With no exit signal in the flags, the plain wait below skips the child. Since it is the only
	// child, skipping it gives ECHILD instead of blocking, and it remains to be reaped with
	// __WCLONE.
	long pid = spawn(&a, 0);
	check_eq(-ECHILD, wait_for(static_cast<int>(pid), &status, 0), "a clone child is not seen without __WCLONE");
	check_eq(pid, wait_for(static_cast<int>(pid), &status, __WCLONE), "__WCLONE sees it");
	check_eq(3 << 8, status, "clone child status");

	child_args b = {};
	pid = spawn(&b, 0);
	check_eq(pid, wait_for(-1, &status, __WALL), "__WALL sees clone children");

	child_args c = {};
	pid = spawn(&c, SIGCHLD);
	// Lets the child exit first, so the ECHILD that follows comes from the __WCLONE filter and not
	// from a child that is still running.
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
	// Keeps the grandchild alive until its parent has gone; otherwise it could exit before the
	// test can look at its new parent.
	grandchild_args.release = &release;
	grandchild_args.exit_code = 9 << 8;
	child_args a = {};
	a.spawn_grandchild = 1;
	long pid = spawn(&a, SIGCHLD);
	int status;
	// Reaping the middle child first guarantees two things: a.grandchild has been written, and the
	// exit that hands over the orphan has happened.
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
	// Signal numbers start at 1, so the entry for a signal sits at its number minus one.
	k_sigaction *action = &get_current()->sighand->action[SIGCHLD - 1];
	// The old action is put back at the end. If SIG_IGN stayed in place, children in the later
	// tests would vanish before they could be waited for.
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
	// The later comparisons are exact, so they hold only if no other thread is created or ends in
	// the meantime.
	int nr_before = nr_threads;
	completion release;
	init_completion(&release);
	child_args a = {};
	// The completion keeps the thread alive while its fields and both counters are inspected.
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
	// A thread cannot be collected with wait4, so the test gives it time to exit and then looks at
	// the counters. The thread's record is on this stack, so it must be finished before the
	// function returns.
	settle();
	check_eq(threads_before, self->signal->nr_threads, "the thread reaps itself");
	check_eq(nr_before, nr_threads, "nr_threads back");
}

// The caller waits until the child is gone (or execs).
void test_vfork()
{
	child_args a = {};
	long pid = spawn(&a, CF_VFORK | CF_SHARE_MM | SIGCHLD);
	// There is no settle() before this check on purpose: spawn itself must not return until the
	// child has exited.
	check_eq(1, a.ran, "the vfork parent resumes after the child ran");
	int status;
	check_eq(pid, wait_for(static_cast<int>(pid), &status, 0), "vfork child reaped");
}

// Gives up root's ids and capabilities in its own credentials, then tries two namespace creations.
// The parent reads both results after reaping this thread, so the init thread keeps its rights.
int drop_to_user_1000(void *arg)
{
	cred_jar *cred = prepare_creds();
	cred->uid = cred->euid = cred->suid = cred->fsuid = 1000;
	cred->cap_effective = cred->cap_permitted = {{0, 0}};
	// The new credentials count only from this call on, so it must precede the two attempts.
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
	// A combination that got past its check would return a pid instead of the error and also raise
	// this count, so both checks below would notice it.
	int before = nr_threads;
	for (const auto &c : cases)
		check_eq(c.expected, fork_clone_task(c.flags, reinterpret_cast<unsigned long>(child_fn), 0, user_ptr<int>(),
						     user_ptr<int>()),
			 c.what);
	check_eq(before, nr_threads, "a refused creation leaves nothing behind");

	// Starts at 1, which is not -EPERM, so a child that never reached its calls cannot pass.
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
	// Sets the limit to the number of threads that exist now, so the next creation is the first
	// one over it: with 30 threads the limit becomes 30 and the 31st is refused.
	max_threads = nr_threads;
	child_args a = {};
	check_eq(-EAGAIN, spawn(&a, SIGCHLD), "creation at the thread limit");
	// Restored straight away, because the later tests spawn threads.
	max_threads = saved;
	check(max_threads >= 20, "the memory-derived limit is at least 20", 20, max_threads);
}

// ---- Task work ------------------------------------------------------------------------

int work_order[4];
int work_runs;
task_work_record works[3];

// Subtracting the array start turns the record's address into its index, which works only for
// elements of works.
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
	// Cancelling searches by callback function and not by record, so a function that was never
	// queued finds nothing although three records are waiting.
	check(task_work_cancel_callback(self, other_fn) == nullptr, "cancel of an unqueued function finds none", 0, 1);
	task_work_run_pending();
	check_eq(3, work_runs, "all queued work ran");
	// For the failure message the order is packed into decimal digits: 0, 1, 2 gives 12, while the
	// reverse order would give 210.
	check(work_order[0] == 0 && work_order[1] == 1 && work_order[2] == 2, "in the order queued", 12,
	      work_order[0] * 100 + work_order[1] * 10 + work_order[2]);

	// A record that has run is no longer queued and can be queued again without another init.
	check_eq(0, task_work_queue(self, &works[0], false), "queue again");
	check(task_work_cancel_callback(self, record_fn) == &works[0], "cancel unlinks it", 1, 0);
	work_runs = 0;
	task_work_run_pending();
	check_eq(0, work_runs, "cancelled work does not run");

	// A task that has finished exiting takes no more work.
	child_args a = {};
	long pid = spawn(&a, SIGCHLD);
	// The child exits here but is not reaped, so its pid still finds the task, now a zombie. The
	// wait at the end of the test removes it.
	settle();
	task_struct *zombie = find_task_by_vpid(static_cast<int>(pid));
	check(zombie && zombie->exit_state == EXIT_ZOMBIE, "the child is a zombie", 1, 0);
	if (zombie)
		check_eq(-ESRCH, task_work_queue(zombie, &works[1], false), "task work on an exited task");
	int status;
	wait_for(static_cast<int>(pid), &status, 0);
}

// ---- Credentials and groups ----------------------------------------------------------

void test_credentials()
{
	const cred_jar *before = current_cred();
	check(before == get_current()->real_cred, "objective and subjective credentials are one record", 1, 0);

	// A commit that changes the effective uid clears the parent-death
	// signal; one that only drops permitted capabilities does not.
	task_struct *self = get_current();
	// Any value other than 0 will do: it only has to show whether a commit cleared the field.
	self->pdeath_signal = 5;
	cred_jar *cred = prepare_creds();
	cap_lower(cred->cap_permitted, CAP_SYS_BOOT);
	commit_creds(cred);
	check_eq(5, self->pdeath_signal, "dropping a permitted capability keeps the parent-death signal");
	cred = prepare_creds();
	// Also gives the capability back, so the init thread leaves this part with the permitted set
	// it came with, which the later tests need.
	cap_raise(cred->cap_permitted, CAP_SYS_BOOT);
	commit_creds(cred);
	check_eq(0, self->pdeath_signal, "adding a permitted capability clears it");

	// override and revert act on the subjective record only.
	cred_jar *other = prepare_creds();
	other->fsuid = 77;
	// The caller keeps its own reference to the new record. It therefore reverts first and drops
	// that reference afterwards, when the task no longer uses the record.
	const cred_jar *saved = override_creds(other);
	check_eq(77, current_cred()->fsuid, "override_creds installs the subjective record");
	check_eq(0, get_current()->real_cred->fsuid, "the objective record stays");
	revert_creds(saved);
	put_cred(other);
	check_eq(0, current_cred()->fsuid, "revert_creds restores it");

	// Per-user records are shared by uid.
	uid_cache *a = uid_record_alloc(4242);
	uid_cache *b = uid_record_alloc(4242);
	check(a && a == b, "two allocations of one uid find one record", 1, 0);
	if (a)
		check_eq(2, atomic_read(&a->count), "with two references");
	check(uid_record_lookup(4243) == nullptr, "an unknown uid has no record", 0, 1);
	// Each allocation took a reference, so the record survives this put and disappears with the
	// next one.
	uid_record_put(b);
	uid_record_put(a);
	check(uid_record_lookup(4242) == nullptr, "the last put unhashes it", 0, 1);
}

void test_groups()
{
	// Up to 32 groups live in the record; more in page blocks of 1024.
	group_info *small = groups_alloc(32), *one = groups_alloc(33), *two = groups_alloc(1025);
	check(small && small->blocks[0] == small->small_block, "32 groups use the inline block", 1, 0);
	check(one && one->nblocks == 1 && one->blocks[0] != one->small_block, "33 groups use one page block", 1,
	      one ? one->nblocks : -1);
	check(two && two->nblocks == 2, "1025 groups use two page blocks", 2, two ? two->nblocks : -1);
	if (two) {
		// 1031 is prime and does not divide 7919, so the 1025 values are all different and well
		// out of order: 0, 702, 373 and so on. All are below 1031, so 5000 is certainly absent.
		for (int i = 0; i < 1025; i++)
			group_at(two, i) = static_cast<u32>((i * 7919) % 1031);
		groups_sort(two);
		bool sorted = true;
		for (int i = 1; i < 1025; i++)
			sorted &= group_at(two, i - 1) <= group_at(two, i);
		check(sorted, "a list across two blocks sorts", 1, 0);
		// Index 1024 is the single entry of the second block, so finding it makes the search cross
		// the block boundary.
		check_eq(1, groups_search_sorted(two, group_at(two, 1024)), "the last gid is found");
		check_eq(0, groups_search_sorted(two, 5000), "an absent gid is not");
	}
	put_group_info(small);
	put_group_info(one);
	put_group_info(two);
	check_eq(0, groups_search_sorted(nullptr, 1), "no list finds nothing");

	// The ids are unsorted, and one has the top bit set: a signed comparison would take it for
	// negative and put it before 1.
	u32 gids[4] = {5, 3, 0x80000000u, 1};
	user_ptr<const u32> list(reinterpret_cast<uintptr_t>(gids));
	check_eq(0, syscall_setgroups(4, list), "setgroups of four");
	check(in_group_p(0x80000000u) && in_group_p(1) && in_group_p(3) && in_group_p(5), "in_group_p finds each",
	      1, 0);
	check(!in_group_p(4), "and not another", 0, 1);
	// Gid 0 is not in the list just set, so this match can come only from the task's fs gid.
	check(in_group_p(0), "the fs gid itself counts", 1, 0);
	check_eq(-EINVAL, syscall_setgroups(-1, list), "a negative size is too large");
	check_eq(0, syscall_setgroups(0, list), "setgroups(0) empties the list");
}

// ---- Capabilities --------------------------------------------------------------------

struct cap_results {
	long values[12];
};

// Option 8 sets keep-caps and 7 reads it. The flag has to be set before setuid, since leaving uid
// 0 without it would empty the permitted set as well.
int keep_caps_child(void *arg)
{
	long *r = static_cast<cap_results *>(arg)->values;
	r[0] = cap_task_prctl(8, 1);
	r[1] = syscall_setuid(1000);
	const cred_jar *cred = current_cred();
	r[2] = cap_raised(cred->cap_permitted, CAP_SYS_ADMIN);
	r[3] = cap_isclear(cred->cap_effective);
	r[4] = cap_task_prctl(7, 0);
	do_exit(0);
}

// Option 28 sets the secure bits and 27 reads them; 23 reads the bounding set and 24 drops from
// it. The lock and the drop cannot be taken back, so they are made in a thread that exits
// afterwards and not in the init thread.
int securebits_child(void *arg)
{
	long *r = static_cast<cap_results *>(arg)->values;
	r[0] = cap_task_prctl(28, SECFLAG_NO_ROOT_CAPS_LOCKED);
	// The lock bit alone was accepted just before. From then on the bit it guards cannot change,
	// and the lock itself cannot be removed, so this call and the next are refused and the bits
	// still read 2.
	r[1] = cap_task_prctl(28, SECFLAG_NO_ROOT_CAPS_LOCKED | SECFLAG_NO_ROOT_CAPS);
	r[2] = cap_task_prctl(28, 0);
	r[3] = cap_task_prctl(27, 0);
	// The highest capability is 37, so 38 is the first number out of range.
	r[4] = cap_task_prctl(23, 38);
	r[5] = cap_task_prctl(23, CAP_SYS_ADMIN);
	r[6] = cap_task_prctl(24, CAP_SYS_ADMIN);
	r[7] = cap_task_prctl(23, CAP_SYS_ADMIN);
	r[8] = cap_task_prctl(99, 0);
	do_exit(0);
}

// Without capability 21 (and the others), what it guards is refused.
int unprivileged_child(void *arg)
{
	long *r = static_cast<cap_results *>(arg)->values;
	cred_jar *cred = prepare_creds();
	cred->uid = cred->euid = cred->suid = cred->fsuid = 1000;
	cred->cap_effective = cred->cap_permitted = CAP_EMPTY_SET;
	// Everything below is judged by these credentials: uid 1000 and two empty capability sets.
	commit_creds(cred);
	r[0] = capable(CAP_SYS_ADMIN);
	r[1] = cap_check_setxattr_name(nullptr, "security.selinux", nullptr, 0, 0);
	r[2] = cap_check_setxattr_name(nullptr, "security.capability", nullptr, 0, 0);
	r[3] = cap_check_setxattr_name(nullptr, "user.note", nullptr, 0, 0);
	// 0x1000 - 4096 is address 0, below the minimum of 4096, while 0x10000 in the next call is
	// above it.
	r[4] = cap_check_low_mmap_address(0x1000 - 4096);
	r[5] = cap_check_low_mmap_address(0x10000);
	r[6] = syscall_setgroups(0, user_ptr<const u32>());
	r[7] = syscall_unshare(CF_NEW_MOUNT_NS);
	r[8] = cap_check_settime();
	// The parent is the init thread, which holds capabilities that this thread has given up; that
	// difference is what causes the refusal.
	r[9] = cap_safe_nice(get_current()->real_parent);
	do_exit(0);
}

void test_capabilities()
{
	task_struct *self = get_current();
	// Cleared first, so that finding the flag set afterwards proves that capable() set it. It is
	// cleared again before the no-audit test for the opposite proof.
	self->flags &= ~PF_SUPERPRIV;
	check(capable(CAP_SYS_ADMIN), "root holds CAP_SYS_ADMIN", 1, 0);
	check((self->flags & PF_SUPERPRIV) != 0, "a successful test marks the privilege used", 1, 0);
	self->flags &= ~PF_SUPERPRIV;
	check(task_holds_capability_noaudit(self, CAP_SYSLOG), "the no-audit test holds too", 1, 0);
	check((self->flags & PF_SUPERPRIV) == 0, "without marking it", 0, 1);

	int status;
	cap_results r = {};
	long pid = spawn_kernel_thread_task(keep_caps_child, &r, SIGCHLD);
	// The child writes into r on this stack, so the results may be read only after the wait.
	wait_for(static_cast<int>(pid), &status, 0);
	check_eq(0, r.values[0], "set keep-caps");
	check_eq(0, r.values[1], "root's setuid(1000)");
	check_eq(1, r.values[2], "with keep-caps the permitted set stays");
	check_eq(1, r.values[3], "and the effective set empties");
	check_eq(1, r.values[4], "keep-caps reads back");

	// Wipes the previous child's results, which would otherwise stay in any slot the next child
	// does not fill.
	r = {};
	pid = spawn_kernel_thread_task(securebits_child, &r, SIGCHLD);
	wait_for(static_cast<int>(pid), &status, 0);
	check_eq(0, r.values[0], "secure bits 0x2 (the lock alone) for a CAP_SETPCAP holder");
	check_eq(-EPERM, r.values[1], "then setting the locked bit");
	check_eq(-EPERM, r.values[2], "or removing the lock");
	check_eq(2, r.values[3], "the secure bits read back");
	check_eq(-EINVAL, r.values[4], "bounding-set read of 38");
	check_eq(1, r.values[5], "bounding set holds 21 for root");
	check_eq(0, r.values[6], "bounding-set drop");
	check_eq(0, r.values[7], "and 21 is gone from it");
	check_eq(-ENOSYS, r.values[8], "another option is not a capability option");

	r = {};
	pid = spawn_kernel_thread_task(unprivileged_child, &r, SIGCHLD);
	wait_for(static_cast<int>(pid), &status, 0);
	check_eq(0, r.values[0], "without 21 capable(21) fails");
	check_eq(-EPERM, r.values[1], "a security.* attribute needs 21");
	check_eq(-EPERM, r.values[2], "security.capability needs CAP_SETFCAP");
	check_eq(0, r.values[3], "other attributes pass");
	check_eq(-EPERM, r.values[4], "a mapping below mmap_min_addr needs CAP_SYS_RAWIO");
	check_eq(0, r.values[5], "one above it does not");
	check_eq(-EPERM, r.values[6], "setgroups needs CAP_SETGID");
	check_eq(-EPERM, r.values[7], "a new mount namespace needs 21");
	check_eq(-EPERM, r.values[8], "setting the time needs CAP_SYS_TIME");
	check_eq(-EPERM, r.values[9], "changing the priority of a task with more rights needs CAP_SYS_NICE");

	// The file attribute decoding.
	struct {
		u8 bytes[20];
		// Passed separately because the array is always 20 bytes long, with unlisted bytes set to
		// zero.
		int size;
		int expected;
		const char *what;
	} caps_cases[] = {
		{{0, 0, 0, 2, 0xff, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0}, 20, 0, "revision 2, 20 bytes"},
		{{0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0}, 12, 0, "revision 1, 12 bytes"},
		{{0, 0, 0, 2, 7, 0, 0, 0, 0, 0, 0, 0}, 12, -EINVAL, "revision 2 in 12 bytes"},
		{{0, 0, 0, 3}, 4, -EINVAL, "an unknown revision"},
		{{0, 0}, 2, -EINVAL, "fewer than 4 bytes"},
	};
	for (const auto &c : caps_cases) {
		cpu_vfs_cap_data caps;
		check_eq(c.expected, cap_decode_vfs_caps(c.bytes, c.size, &caps), c.what);
	}
	cpu_vfs_cap_data caps;
	// The second permitted word starts at byte 12 and holds 0xffff. Only capabilities 32 to 37
	// exist there, six bits, so 0xffff & 0x3f leaves 0x3f.
	cap_decode_vfs_caps(caps_cases[0].bytes, 20, &caps);
	check_eq(0xff, caps.permitted.cap[0], "permitted word 0");
	check_eq(0x3f, caps.permitted.cap[1], "the high words are masked to 0x3f");
}

// ---- The settings ------------------------------------------------------------------

int sysctl_read(const char *path, char *buf, size_t size)
{
	sysctl_table_entry *e = selftest::sysctl_find_entry(sysctl_base_table, path);
	if (!e)
		return -ENOENT;
	// Leaves one byte for the terminator, so size must be at least 1. The handler replaces len
	// with the number of bytes it produced.
	size_t len = size - 1;
	loff_t pos = 0;
	int r = e->proc_handler(e, 0, user_ptr<void>(reinterpret_cast<uintptr_t>(buf)), &len, &pos);
	// Terminates the text after the bytes received, or makes it empty when the handler failed, so
	// callers can compare or print buf either way.
	buf[r == 0 ? len : 0] = 0;
	return r;
}

int sysctl_write(const char *path, const char *text)
{
	sysctl_table_entry *e = selftest::sysctl_find_entry(sysctl_base_table, path);
	if (!e)
		return -ENOENT;
	// The terminating zero is not counted, so the handler sees just the digits, as with a write
	// that has no newline.
	size_t len = strlen(text);
	loff_t pos = 0;
	return e->proc_handler(e, 1, user_ptr<void>(reinterpret_cast<uintptr_t>(text)), &len, &pos);
}

int sysctl_unprivileged_child(void *arg)
{
	long *r = static_cast<cap_results *>(arg)->values;
	cred_jar *cred = prepare_creds();
	// Only the effective set is emptied and the uid stays 0, so the refusal must come from the
	// capability check and not from the user id.
	cred->cap_effective = CAP_EMPTY_SET;
	commit_creds(cred);
	r[0] = sysctl_write("vm/mmap_min_addr", "8192");
	do_exit(0);
}

void test_sysctls()
{
	char expect[32], buf[64];
	// This limit depends on the amount of memory, so the expected text is built at run time; the
	// other settings have fixed defaults.
	snprintf(expect, sizeof(expect), "%d\n", max_threads);
	struct {
		const char *path;
		const char *text;
	} reads[] = {
		{"kernel/threads-max", expect},	 {"kernel/pid_max", "32768\n"},
		{"kernel/overflowuid", "65534\n"}, {"kernel/overflowgid", "65534\n"},
		{"kernel/ngroups_max", "65536\n"}, {"kernel/cap_last_cap", "37\n"},
		{"vm/mmap_min_addr", "4096\n"},
	};
	for (const auto &c : reads) {
		int r = sysctl_read(c.path, buf, sizeof(buf));
		bool same = r == 0 && strcmp(buf, c.text) == 0;
		// check() reports numbers only, so the two texts are printed here when they differ.
		if (!same)
			printk("FAIL %s reads \"%s\" (%d), expected \"%s\"\n", c.path, buf, r, c.text);
		check(same, c.path, 1, 0);
	}

	// The values lie just outside the accepted ranges: for pid_max, 300 and 32769 are the
	// neighbours of the limits 301 and 32768.
	struct {
		const char *path;
		const char *text;
		int expected;
		const char *what;
	} writes[] = {
		{"kernel/pid_max", "300", -EINVAL, "pid_max 300 (below 301)"},
		{"kernel/pid_max", "32769", -EINVAL, "pid_max 32769 (above 32768)"},
		{"kernel/threads-max", "19", -EINVAL, "threads-max 19 (below 20)"},
		{"kernel/overflowuid", "65536", -EINVAL, "overflowuid 65536"},
		{"kernel/overflowgid", "-1", -EINVAL, "overflowgid -1"},
	};
	for (const auto &c : writes)
		check_eq(c.expected, sysctl_write(c.path, c.text), c.what);

	// At this point max_threads still has its memory-derived value, which is also the ceiling for
	// writes: a larger number is accepted with result 0 but cut down to it.
	int limit = max_threads;
	check_eq(0, sysctl_write("kernel/threads-max", "1000000000"), "threads-max above the memory limit");
	check_eq(limit, max_threads, "leaves the memory-derived limit");
	check_eq(0, sysctl_write("kernel/threads-max", "100"), "threads-max 100");
	check_eq(100, max_threads, "lowers it");
	// Uses that ceiling to restore the limit: the huge number is reduced to the memory-derived
	// value.
	sysctl_write("kernel/threads-max", "1000000000");
	check_eq(0, sysctl_write("kernel/pid_max", "301"), "pid_max 301");
	check_eq(301, pid_max, "is taken");
	// The default range has to be back before the next thread is spawned.
	sysctl_write("kernel/pid_max", "32768");

	cap_results r = {};
	int status;
	long pid = spawn_kernel_thread_task(sysctl_unprivileged_child, &r, SIGCHLD);
	wait_for(static_cast<int>(pid), &status, 0);
	check_eq(-EPERM, r.values[0], "mmap_min_addr needs CAP_SYS_RAWIO to write");
	check_eq(0, sysctl_write("vm/mmap_min_addr", "8192"), "with it the write works");
	check_eq(8192, mmap_min_addr, "and the effective minimum follows");
	// Back to the value that was read at the start of this test.
	sysctl_write("vm/mmap_min_addr", "4096");
}

// ---- Thread set-up ---------------------------------------------------------------------

void test_thread_setup()
{
	// A sleeping task's wait channel lies in the kernel's text.
	mips_schedule_frame_analyse();
	completion release;
	init_completion(&release);
	child_args a = {};
	// The child blocks on this completion, which gives the test a task that is reliably asleep.
	a.release = &release;
	long pid = spawn(&a, SIGCHLD);
	settle();
	task_struct *sleeper = find_task_by_vpid(static_cast<int>(pid));
	// If the task was not found, 0 lies below the start of the text and fails the range check
	// instead of being dereferenced.
	unsigned long wchan = sleeper ? mips_task_wait_channel(sleeper) : 0;
	check(wchan >= reinterpret_cast<unsigned long>(text_start) && wchan < reinterpret_cast<unsigned long>(text_end),
	      "a sleeping task's wait channel is a kernel text address",
	      1, static_cast<long>(wchan));
	check_eq(0, mips_task_wait_channel(get_current()), "the running task has none");
	// Released only after the wait channel has been read, since a woken task would no longer be
	// sleeping there.
	complete(&release);
	int status;
	wait_for(static_cast<int>(pid), &status, 0);

	mips_vdso_setup();
	// Each trampoline is two 32-bit instruction words, 8 bytes, so the second starts at words[2]
	// and words[4] is the first word after both.
	const u32 *words = static_cast<const u32 *>(page_address(mips_vdso_page));
	check(words[0] == 0x24021017 && words[1] == 0xc, "the vDSO's sigreturn trampoline at 0", 1, 0);
	check(words[2] == 0x24021061 && words[3] == 0xc, "its rt_sigreturn trampoline at 8", 1, 0);
	check_eq(0, words[4], "the rest of the page is zero");

	check_eq(PR_FP_MODE_FR, mips_fp_mode_get(get_current()), "FP mode: 64-bit registers by default");
	check_eq(-EOPNOTSUPP, mips_fp_mode_set(get_current(), 4), "an unknown FP mode bit");
	check_eq(0, mips_fp_mode_set(get_current(), PR_FP_MODE_FR | PR_FP_MODE_FRE), "FP mode FR|FRE");
	check_eq(PR_FP_MODE_FR | PR_FP_MODE_FRE, mips_fp_mode_get(get_current()), "reads back");
	// Puts the init thread back in the mode it started with.
	mips_fp_mode_set(get_current(), PR_FP_MODE_FR);
}

// ---- Process groups and sessions moved with pid_relink_task ------------------------------------

struct relink_args {
	int pgrp_of;	  // relink the group to this pid's record (0: the child's own)
	int new_session;  // then become the leader of a new session, as setsid does
	int again;	  // relink the group to the same record a second time
	int returns;	  // end by returning from the thread function
	completion *release;
	// The group and session numbers after the moves, as the child sees them.
	volatile int pgrp, session;
};

int relink_child_fn(void *arg)
{
	auto *a = static_cast<relink_args *>(arg);
	task_struct *self = get_current();
	// The number can belong to a process that has already gone, as long as some member still uses
	// the record. If no record is found, group is null, the moves to it are skipped and pgrp shows
	// the old group.
	pid *group = a->pgrp_of ? find_vpid(a->pgrp_of) : task_pid(self);
	unsigned long flags;
	// Local interrupts stay off across all the moves, so no interrupt on this CPU runs between the
	// change of group and the change of session.
	local_irq_save(flags);
	if (group)
		pid_relink_task(self, PIDTYPE_PGID, group);
	if (a->again && group)
		pid_relink_task(self, PIDTYPE_PGID, group);
	if (a->new_session) {
		pid_relink_task(self, PIDTYPE_PGID, task_pid(self));
		pid_relink_task(self, PIDTYPE_SID, task_pid(self));
	}
	local_irq_restore(flags);
	// Recorded before the wait below, so the parent can read both numbers while this thread is
	// still held.
	a->pgrp = pid_vnr(task_pgrp(self));
	a->session = pid_vnr(task_session(self));
	if (a->release)
		wait_for_completion(a->release);
	// The two endings use different codes, 6 for returning and 5 for do_exit, so the status shows
	// which way the thread ended.
	if (a->returns)
		return 6 << 8;
	do_exit(5 << 8);
}

// Kernel threads moved to a group or session of their own, or into the
// group of a process that is gone, exit and are reaped; their records go
// with the last task that uses them.
void test_relinked_exit()
{
	int status = -1;
	relink_args own = {};
	own.new_session = 1;
	long pid = spawn_kernel_thread_task(relink_child_fn, &own, SIGCHLD);
	check_eq(pid, wait_for(static_cast<int>(pid), &status, 0), "a session leader kernel thread exits and is reaped");
	check_eq(5 << 8, status, "with its status");
	check_eq(pid, own.pgrp, "it led its own group");
	check_eq(pid, own.session, "and its own session");
	// A record left behind by an unbalanced move would still be found here after the reap.
	check(find_vpid(static_cast<int>(pid)) == nullptr, "its id is free after the reap", 0, 1);

	// The terminal test's session leaders returned from their functions:
	// a kernel thread that returns without having started a program ends
	// with the result as its exit code (it went to user mode at address
	// 0 on its empty frame).
	relink_args returning = {};
	returning.new_session = 1;
	returning.returns = 1;
	pid = spawn_kernel_thread_task(relink_child_fn, &returning, SIGCHLD);
	check_eq(pid, wait_for(static_cast<int>(pid), &status, 0), "a session leader that returns is reaped");
	check_eq(6 << 8, status, "with the function's result as its status");
	child_args plain = {};
	// A lambda without captures converts to the plain function pointer that the call expects; this
	// one ignores its argument.
	pid = spawn_kernel_thread_task([](void *) { return 0; }, &plain, SIGCHLD);
	check_eq(pid, wait_for(static_cast<int>(pid), &status, 0), "a kernel thread whose function returns 0 is reaped");
	check_eq(0, status, "with status 0");

	relink_args group = {};
	group.again = 1;
	pid = spawn_kernel_thread_task(relink_child_fn, &group, SIGCHLD);
	check_eq(pid, wait_for(static_cast<int>(pid), &status, 0), "a thread moved twice into its own group is reaped");
	check_eq(pid, group.pgrp, "it led its group");

	// The leader of the group leaves first: the member keeps the record
	// alive, moves into the same group again, then exits too.
	completion release, release_member;
	init_completion(&release);
	init_completion(&release_member);
	relink_args leader = {};
	leader.release = &release;
	long leader_pid = spawn_kernel_thread_task(relink_child_fn, &leader, SIGCHLD);
	// Gives the leader time to move into its own group before the member looks that group up by
	// number.
	settle();
	relink_args member = {};
	member.pgrp_of = static_cast<int>(leader_pid);
	member.release = &release_member;
	long member_pid = spawn_kernel_thread_task(relink_child_fn, &member, SIGCHLD);
	settle();
	check_eq(leader_pid, member.pgrp, "the member joined the leader's group");
	// Lets only the leader go. The member has its own completion and stays, and its use of the
	// group is what keeps the record findable after the leader is reaped.
	complete(&release);
	check_eq(leader_pid, wait_for(static_cast<int>(leader_pid), &status, 0), "the group's leader is reaped first");
	check(find_vpid(static_cast<int>(leader_pid)) != nullptr, "the group's record stays while a member uses it", 1, 0);
	relink_args late = {};
	// Joins by the number of a process that has been reaped. This thread enters, exits and is
	// reaped while the member still holds the group, so its exit must not free the record.
	late.pgrp_of = static_cast<int>(leader_pid);
	late.again = 1;
	pid = spawn_kernel_thread_task(relink_child_fn, &late, SIGCHLD);
	check_eq(pid, wait_for(static_cast<int>(pid), &status, 0), "a thread that joins the leaderless group twice is reaped");
	check_eq(leader_pid, late.pgrp, "it was in the leaderless group");
	// The member leaves last, after which nothing uses the record and the number must find
	// nothing.
	complete(&release_member);
	check_eq(member_pid, wait_for(static_cast<int>(member_pid), &status, 0), "the last member is reaped");
	check(find_vpid(static_cast<int>(leader_pid)) == nullptr, "the group's id is free after its last member", 0, 1);
}

void run_tests()
{
	// Runs first, while the settings are untouched: it expects the default pid_max, which the
	// settings test changes for a while.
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
	test_credentials();
	test_groups();
	test_capabilities();
	test_sysctls();
	test_thread_setup();
	test_relinked_exit();
}

}  // namespace

int __wrap__ZN5quarn16init_thread_mainEPv(void *)
{
	test_console_register();
	// The id test expects kthreadd to exist as pid 2, so nothing starts before it has reported
	// ready.
	wait_for_completion(&kthreadd_ready);
	// This and the next call come before any test, because spawning threads allocates memory and
	// changing uids needs the per-user records.
	gfp_allowed_mask = 0x1FFFFFF;
	uid_cache_init();

	// Matches the word anywhere in the command line. The exit is made by pid 1 itself, so neither
	// the tests nor the summary are reached.
	if (strstr(boot_cmdline_text, "kill_init")) {
		printk("killing init\n");
		do_exit(0x1234);
	}
	run_tests();
	// Does not return, which is why the function has no return value here.
	finish();
}
