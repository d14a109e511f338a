/*
 * Task life from user mode, as the first program (pid 1): fork and its
 * registers, copy-on-write after fork, the clone flag checks, threads with
 * their TLS and child-TID word, exit statuses, group exit, the wait calls,
 * supplementary groups, capget and capset, and what setuid does to the
 * capability sets.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Numbers from 4000 up are the MIPS o32 system call range, so these definitions only fit 32-bit
   MIPS user code. */
#define SYS_setuid 4023
#define SYS_getuid 4024
#define SYS_geteuid 4049
#define SYS_getgroups 4080
#define SYS_setgroups 4081
#define SYS_clone 4120
#define SYS_personality 4136
#define SYS_sysmips 4149
#define SYS_capget 4204
#define SYS_capset 4205
#define SYS_gettid 4222
#define SYS_set_tid_address 4252
#define SYS_waitid 4278
#define SYS_set_thread_area 4283
#define SYS_unshare 4303
#define SYS_getresuid 4186
#define SYS_nanosleep 4166
#define SYS_prctl 4192
#define SYS_setxattr 4224
#define SYS_futex 4238
#define SYS_open 4005
#define SYS_close 4006

#define EPERM 1
#define ECHILD 10
#define EAGAIN 11
#define EINVAL 22

/* MIPS numbers this signal 18, where most other architectures use 17. */
#define SIGCHLD 18
#define WNOHANG 1
#define WEXITED 4
#define P_PID 1
#define P_ALL 0

#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_VFORK 0x4000
#define CLONE_PARENT 0x8000
#define CLONE_THREAD 0x10000
#define CLONE_NEWNS 0x20000
#define CLONE_SYSVSEM 0x40000
#define CLONE_SETTLS 0x80000
#define CLONE_PARENT_SETTID 0x100000
#define CLONE_CHILD_CLEARTID 0x200000
#define CLONE_NEWPID 0x20000000

/* clone with a new stack: the child runs fn(arg) there and exits with its
 * result (thread_clone.S). */
long thread_clone(unsigned long flags, void *stack_top, int *ptid, unsigned long tls, int *ctid,
		  int (*fn)(void *), void *arg);

/* Passes 0 for the resource usage pointer. An error comes back as a negative errno in the return
   value, which is why callers compare with -ECHILD or -EINVAL. */
static long wait4(int pid, int *status, int options)
{
	return __syscall4(SYS_wait4, pid, (long)status, options, 0);
}

/* The zero stack argument makes a child continue on its copy of the caller's stack, as after fork.
   The flag tests pass combinations they expect to be refused; an accepted call would return here
   twice, with 0 in the child. */
static long clone_plain(unsigned long flags)
{
	return __syscall6(SYS_clone, (long)flags, 0, 0, 0, 0, 0);
}

/* ---- fork -------------------------------------------------------------------- */

static int shared_value = 5;

static void test_fork(void)
{
	CHECK_EQ(getpid(), 1, "the first program is pid 1");
	CHECK_EQ(getppid(), 0, "its parent is the idle task");

	/* The raw call keeps v0 and the a3 error flag apart, so both sides can check the two registers
	   separately. */
	struct quarn_raw r = quarn_raw_syscall(SYS_fork, 0, 0, 0);
	if (r.v0 == 0) {
		/* The child: 0 in v0 with no error flag, its own pid and parent. */
		int code = (r.a3 == 0 ? 1 : 0) | (getppid() == 1 ? 2 : 0) | (getpid() > 1 ? 4 : 0);
		/* This store comes after the fork, so it must land in a private copy of the page. The
		   parent looks for the old 5 once the child is reaped. */
		shared_value = 99;
		/* With all three bits set the code is 0x40 | 1 | 2 | 4 = 0x47. The parent sees it in bits
		   8 to 15 of the status, as 0x4700. */
		_exit(0x40 | code);
	}
	CHECK_EQ(r.a3, 0, "fork: the parent's a3 is 0");
	CHECK(r.v0 > 1, "fork: the parent gets the child's pid");
	int status = -1;
	CHECK_EQ(wait4((int)r.v0, &status, 0), r.v0, "wait4 reaps the forked child");
	CHECK_EQ(status, 0x47 << 8, "the child saw v0 = 0, a3 = 0, its parent 1 and a pid of its own");
	CHECK_EQ(shared_value, 5, "copy-on-write: the child's store stayed in the child");

	/* Ids count up. */
	long first = fork();
	if (first == 0)
		_exit(0);
	long second = fork();
	if (second == 0)
		_exit(0);
	/* The exact difference of 1 holds because nothing else creates a process or thread between the
	   two forks. */
	CHECK_EQ(second, first + 1, "pids count up");
	wait4((int)first, &status, 0);
	wait4((int)second, &status, 0);
}

/* ---- exit statuses and the wait calls --------------------------------------- */

static void test_exit_and_wait(void)
{
	int status = -1;
	long pid = fork();
	if (pid == 0)
		_exit(256);
	/* Only the low eight bits of an exit code survive, and 256 & 0xff is 0. Because status starts
	   at -1, a wait that stored nothing would fail the next check. */
	CHECK_EQ(wait4((int)pid, &status, 0), pid, "wait4 of exit(256)");
	CHECK_EQ(status, 0, "exit(256) gives status 0");

	/* This relies on test_fork having reaped each of its children; one left over would be returned
	   here instead of ECHILD. */
	CHECK_EQ(wait4(-1, &status, 0), -ECHILD, "no children: ECHILD");
	/* There are still no children at this point, so EINVAL also shows that the options are checked
	   before the search for a child. */
	CHECK_EQ(wait4(-1, &status, 0x10), -EINVAL, "wait4 option 0x10: EINVAL");

	/* 32 ints make the 128 bytes of a siginfo_t. By MIPS layout the indexes used below are 0
	   signal, 1 code, 2 errno, 3 pid, 4 uid and 5 status. */
	int info[32];
	memset(info, 0x55, sizeof(info));
	CHECK_EQ(__syscall6(SYS_waitid, P_PID, 0, (long)info, WEXITED, 0, 0), -EINVAL, "waitid(P_PID, 0): EINVAL");

	/* A child that is still running: nothing ready. */
	pid = fork();
	if (pid == 0) {
		/* The system calls only keep the child busy for a while. They don't guarantee that the
		   parent gets to waitid first, so the parent accepts either outcome. */
		for (int i = 0; i < 20; i++)
			__syscall0(SYS_getpid);
		_exit(3);
	}
	/* The 0x55 fill makes a zero meaningful: it can only be there because the kernel wrote it. */
	memset(info, 0x55, sizeof(info));
	long r = __syscall6(SYS_waitid, P_ALL, 0, (long)info, WEXITED | WNOHANG, 0, 0);
	if (r == 0 && info[3] == 0) {
		CHECK(info[0] == 0 && info[1] == 0 && info[2] == 0 && info[4] == 0 && info[5] == 0,
		      "waitid WNOHANG with nothing ready zeroes the information");
	} else {
		/* The child was quicker: then it was reported as exited. */
		CHECK_EQ(info[3], pid, "waitid WNOHANG reported the child");
		/* The child is already reaped on this path, so clearing pid skips the blocking waitid
		   below, which would find no such child. */
		pid = 0;
	}
	if (pid) {
		CHECK_EQ(__syscall6(SYS_waitid, P_PID, pid, (long)info, WEXITED, 0, 0), 0, "waitid reaps");
		CHECK_EQ(info[0], SIGCHLD, "waitid si_signo");
		CHECK_EQ(info[1], 1, "waitid si_code CLD_EXITED");
		CHECK_EQ(info[3], pid, "waitid si_pid");
		CHECK_EQ(info[5], 3, "waitid si_status");
	}
}

/* ---- threads --------------------------------------------------------------- */

static char thread_stack[2][8192] __attribute__((aligned(8)));
/* These words are shared between the creator and its thread. Volatile forces real loads and
   stores, without which the polling loop could keep testing a stale value. */
static volatile unsigned long seen_tls;
static volatile int thread_ctid;
static volatile int thread_ptid;
static volatile int thread_ran;

/* RDHWR $29 reads the per-thread user-local register. The instruction needs the mips32r2 level,
   which the push and pop confine to this one statement. */
static unsigned long read_tls(void)
{
	unsigned long v;
	__asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $29\n\t.set pop" : "=r"(v));
	return v;
}

/* Runs on the new thread's own stack. Returning 0 ends the thread through thread_clone, and that
   exit is what clears the child-TID word. */
static int tls_thread(void *arg)
{
	(void)arg;
	seen_tls = read_tls();
	thread_ran = 1;
	return 0;
}

static void test_thread_tls_and_cleartid(void)
{
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			      CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
	/* The word needs a nonzero start, because CLONE_CHILD_CLEARTID writes it only at exit and the
	   creator polls for 0. */
	thread_ctid = -1;
	/* The stack grows down, so the end of the array is passed as its top. The TLS value is just a
	   recognisable pattern that is never dereferenced. */
	long tid = thread_clone(flags, thread_stack[0] + sizeof(thread_stack[0]), (int *)&thread_ptid,
				0x12345678, (int *)&thread_ctid, tls_thread, 0);
	CHECK(tid > 1, "clone of a thread gives its id");
	/* The id goes to a word of its own, so it can be checked even if the thread has already exited
	   and cleared thread_ctid. */
	CHECK_EQ(thread_ptid, tid, "CLONE_PARENT_SETTID stores the id");
	/* The thread clears the word when it exits. */
	for (int i = 0; i < 100000 && thread_ctid != 0; i++)
		__syscall0(SYS_getpid);
	/* The loop above is bounded, so a thread that never exits fails these checks instead of
	   hanging the test. wait4 is no alternative, since CLONE_THREAD threads are not children to be
	   waited for. */
	CHECK_EQ(thread_ran, 1, "the thread ran");
	CHECK_EQ(seen_tls, 0x12345678, "a CLONE_SETTLS thread reads its TLS with RDHWR $29");
	CHECK_EQ(thread_ctid, 0, "CLONE_CHILD_CLEARTID: the word is 0 after the thread's exit");
	CHECK_EQ(read_tls(), 0, "the caller's own TLS is unchanged");

	CHECK_EQ(__syscall1(SYS_set_thread_area, 0x55aa), 0, "set_thread_area");
	CHECK_EQ(read_tls(), 0x55aa, "RDHWR $29 reads what set_thread_area stored");
	/* Puts the TLS value back to the 0 that the caller had before. */
	__syscall1(SYS_set_thread_area, 0);
}

/* The thread sleeps 20 ms so that its creator is already waiting on the
 * child-TID word when it exits. */
static int sleepy_thread(void *arg)
{
	(void)arg;
	long t[2] = {0, 20000000};
	__syscall2(SYS_nanosleep, (long)t, 0);
	return 0;
}

static void test_cleartid_wakes_a_futex_waiter(void)
{
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			      CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
	thread_ctid = -1;
	/* Both id pointers name the same word. CLONE_PARENT_SETTID fills it with the id before clone
	   returns, and the exit later zeroes it, so the futex call below has a known value to expect. */
	long tid = thread_clone(flags, thread_stack[1] + sizeof(thread_stack[1]), (int *)&thread_ctid, 0,
				(int *)&thread_ctid, sleepy_thread, 0);
	CHECK(tid > 1, "a thread that clears its child-TID word");
	/* FUTEX_WAIT while the word still holds the id: the exit wakes it. */
	long r = __syscall6(SYS_futex, (long)&thread_ctid, 0, tid, 0, 0, 0);
	CHECK_EQ(r, 0, "CLONE_CHILD_CLEARTID: the thread's exit wakes the futex waiter");
	CHECK_EQ(thread_ctid, 0, "and the word is 0");
}

/* exit_group ends the whole process, leader included, so the return is not expected to be reached. */
static int group_exit_thread(void *arg)
{
	(void)arg;
	__syscall1(SYS_exit_group, 3);
	return 0;
}

/* A process whose non-leader thread calls exit_group(3). */
static void test_group_exit(void)
{
	/* The group exit has to happen in a forked process, because in pid 1 it would end the test
	   program itself. */
	long pid = fork();
	if (pid == 0) {
		unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
		/* The forked process has its own copy of thread_stack, so using the second stack again
		   cannot disturb pid 1. */
		thread_clone(flags, thread_stack[1] + sizeof(thread_stack[1]), 0, 0, 0, group_exit_thread, 0);
		/* The leader runs on until the group exit kills it. */
		for (;;)
			__syscall0(SYS_getpid);
	}
	int status = -1;
	CHECK_EQ(wait4((int)pid, &status, 0), pid, "wait4 reaps the process after its group exit");
	/* 3 << 8 is 0x300. The low bits are 0, so the process counts as having exited normally
	   although its leader was still looping. */
	CHECK_EQ(status, 0x300, "exit_group(3) from a non-leader thread gives status 0x300");
	CHECK_EQ(wait4((int)pid, &status, WNOHANG), -ECHILD, "and it is reported once");
}

/* ---- clone flag checks ------------------------------------------------------ */

static void test_clone_flags(void)
{
	/* The flags form a chain: CLONE_THREAD needs CLONE_SIGHAND, which in turn needs CLONE_VM. This
	   call and the next each leave out one link. */
	CHECK_EQ(clone_plain(CLONE_THREAD | SIGCHLD), -EINVAL, "0x10000 without 0x800: EINVAL");
	CHECK_EQ(clone_plain(CLONE_SIGHAND | SIGCHLD), -EINVAL, "0x800 without 0x100: EINVAL");
	/* Root gets EINVAL here, while uid 1000 gets EPERM for the same flags below, so the privilege
	   check has to come first. */
	CHECK_EQ(clone_plain(CLONE_NEWPID | SIGCHLD), -EINVAL, "0x20000000 as root: EINVAL");
	/* CLONE_PARENT would make the new process a sibling of the caller, which is not allowed for
	   pid 1. */
	CHECK_EQ(clone_plain(CLONE_PARENT | SIGCHLD), -EINVAL, "0x8000 from pid 1: EINVAL");

	/* As uid 1000: no capabilities left. */
	long pid = fork();
	/* The privileges are given up in a child, so pid 1 stays root for the later tests. Each
	   refusal sets one bit, 1 + 2 + 4 = 7, and 0x7f marks a failed setuid. */
	if (pid == 0) {
		int code = 0;
		if (__syscall1(SYS_setuid, 1000) != 0)
			_exit(0x7f);
		if (clone_plain(CLONE_NEWPID | SIGCHLD) == -EPERM)
			code |= 1;
		if (clone_plain(CLONE_NEWNS | SIGCHLD) == -EPERM)
			code |= 2;
		if (__syscall1(SYS_unshare, CLONE_NEWNS) == -EPERM)
			code |= 4;
		_exit(code);
	}
	int status = -1;
	wait4((int)pid, &status, 0);
	CHECK_EQ(status, 7 << 8, "as uid 1000: new pid and mount namespaces are refused with EPERM");
}

/* ---- groups, capabilities, ids --------------------------------------------- */

static void test_groups(void)
{
	/* The values are out of order on purpose, and one has the top bit set. A signed sort would put
	   0x80000000 first, an unsigned one puts it last. */
	unsigned int groups[4] = {5, 3, 0x80000000u, 1};
	/* One more than the limit of 65536. The array has only four entries, so the count must be
	   refused before the list is used. */
	CHECK_EQ(__syscall2(SYS_setgroups, 65537, (long)groups), -EINVAL, "setgroups(65537): EINVAL");
	CHECK_EQ(__syscall2(SYS_setgroups, 4, (long)groups), 0, "setgroups of four");
	unsigned int back[8] = {0};
	CHECK_EQ(__syscall2(SYS_getgroups, 0, 0), 4, "getgroups(0) counts them");
	CHECK_EQ(__syscall2(SYS_getgroups, 3, (long)back), -EINVAL, "getgroups(3) with four groups: EINVAL");
	CHECK_EQ(__syscall2(SYS_getgroups, 8, (long)back), 4, "getgroups reads four");
	CHECK(back[0] == 1 && back[1] == 3 && back[2] == 5 && back[3] == 0x80000000u,
	      "the groups read back sorted: 1, 3, 5, 0x80000000");
	unsigned int bad[2] = {7, 0xffffffffu};
	CHECK_EQ(__syscall2(SYS_setgroups, 2, (long)bad), -EINVAL, "setgroups with gid -1: EINVAL");
	/* The failed call is all or nothing: gid 7 was valid, yet it must not have replaced any of the
	   four groups. */
	CHECK_EQ(__syscall2(SYS_getgroups, 0, 0), 4, "and the groups are unchanged");
	CHECK_EQ(__syscall2(SYS_setgroups, 0, 0), 0, "setgroups(0) empties them");
}

/* A pid of 0 stands for the caller. */
struct cap_header {
	unsigned int version;
	int pid;
};
/* Each element covers 32 capabilities. Version 3 uses two of them, the first for 0 to 31 and the
   second for 32 to 63, hence the arrays of two. */
struct cap_data {
	unsigned int effective, permitted, inheritable;
};

static void test_capabilities(void)
{
	struct cap_header header = {0, 0};
	struct cap_data data[2];
	CHECK_EQ(__syscall2(SYS_capget, (long)&header, (long)data), -EINVAL, "capget with version 0: EINVAL");
	CHECK_EQ(header.version, 0x20080522, "and the header names version 3");
	/* The call before overwrote the version, so it is set back to 0 for the probe. */
	header.version = 0;
	CHECK_EQ(__syscall2(SYS_capget, (long)&header, 0), 0, "a version probe without data: 0");

	header.version = 0x20080522;
	CHECK_EQ(__syscall2(SYS_capget, (long)&header, (long)data), 0, "capget v3");
	CHECK_EQ(data[0].effective, 0xffffffff, "root's effective low word");
	/* 0x3f has six bits set, which stand for capabilities 32 to 37. */
	CHECK_EQ(data[1].effective, 0x3f, "root's effective high word: up to capability 37");
	CHECK_EQ(data[0].inheritable, 0, "root's inheritable set is empty");

	long pid = fork();
	if (pid == 0) {
		int code = 0;
		struct cap_header h = {0x20080522, 0};
		struct cap_data d[2];
		/* Drop capability 1 from permitted and effective ... */
		__syscall2(SYS_capget, (long)&h, (long)d);
		/* Mask 2 is bit 1. It has to leave both sets together, because effective may not hold a
		   bit that permitted lacks. */
		d[0].permitted &= ~2u;
		d[0].effective &= ~2u;
		if (__syscall2(SYS_capset, (long)&h, (long)d) == 0)
			code |= 1;
		/* ... then raising it again is refused. */
		d[0].permitted |= 2u;
		if (__syscall2(SYS_capset, (long)&h, (long)d) == -EPERM)
			code |= 2;
		/* Effective beyond permitted is refused too. */
		d[0].permitted &= ~2u;
		/* Permitted was put back to the allowed value just before, so the extra effective bit is
		   what this call tests. */
		d[0].effective |= 2u;
		if (__syscall2(SYS_capset, (long)&h, (long)d) == -EPERM)
			code |= 4;
		/* Another process's sets cannot change. */
		h.pid = 1;
		if (__syscall2(SYS_capset, (long)&h, (long)d) == -EPERM)
			code |= 8;
		_exit(code);
	}
	int status = -1;
	wait4((int)pid, &status, 0);
	CHECK_EQ(status, 0xf << 8, "capset: a dropped permitted bit cannot come back; effective stays within permitted; only the caller's own sets");

	pid = fork();
	if (pid == 0) {
		int code = 0;
		/* Changing uid from root can't be undone in the same process, so this too runs in a child,
		   with one status bit per step. */
		if (__syscall1(SYS_setuid, 1000) == 0)
			code |= 1;
		struct cap_header h = {0x20080522, 0};
		struct cap_data d[2];
		__syscall2(SYS_capget, (long)&h, (long)d);
		if (d[0].permitted == 0 && d[1].permitted == 0 && d[0].effective == 0 && d[1].effective == 0)
			code |= 2;
		if (__syscall0(SYS_getuid) == 1000 && __syscall0(SYS_geteuid) == 1000)
			code |= 4;
		/* No way back to root. */
		if (__syscall1(SYS_setuid, 0) == -EPERM)
			code |= 8;
		_exit(code);
	}
	wait4((int)pid, &status, 0);
	CHECK_EQ(status, 0xf << 8, "root's setuid(1000) empties permitted and effective and cannot be undone");

	/* With keep-caps (prctl 8) the permitted set stays and effective empties. */
	pid = fork();
	if (pid == 0) {
		int code = 0;
		/* prctl 8 turns keep-caps on and prctl 7 reads it back. It has to be on before setuid,
		   which is the call that would otherwise empty the permitted set. */
		if (__syscall2(SYS_prctl, 8, 1) == 0 && __syscall2(SYS_prctl, 7, 0) == 1)
			code |= 1;
		if (__syscall1(SYS_setuid, 1000) == 0)
			code |= 2;
		struct cap_header h = {0x20080522, 0};
		struct cap_data d[2];
		__syscall2(SYS_capget, (long)&h, (long)d);
		/* These are root's full sets as checked above, all 32 low bits and 0x3f in the high word. */
		if (d[0].permitted == 0xffffffffu && d[1].permitted == 0x3f)
			code |= 4;
		if (d[0].effective == 0 && d[1].effective == 0)
			code |= 8;
		_exit(code);
	}
	wait4((int)pid, &status, 0);
	CHECK_EQ(status, 0xf << 8, "with keep-caps root's setuid(1000) keeps permitted and empties effective");

	/* Without capability 21 no "security." attribute may be set. */
	int fd = (int)__syscall3(SYS_open, (long)"/cap21-file", 0x100 | 1, 0644);
	/* Only the file's existence matters from here on, since setxattr takes the path. */
	__syscall1(SYS_close, fd);
	pid = fork();
	if (pid == 0) {
		int code = 0;
		/* Any result but EPERM counts, so this step checks the permission alone and not whether
		   the file system can store the attribute. */
		if (__syscall6(SYS_setxattr, (long)"/cap21-file", (long)"security.test", (long)"v", 1, 0, 0) != -EPERM)
			code |= 1;
		struct cap_header h = {0x20080522, 0};
		struct cap_data d[2];
		__syscall2(SYS_capget, (long)&h, (long)d);
		/* Capability 21 is below 32, so it is bit 21 of the first element. */
		d[0].effective &= ~(1u << 21);
		d[0].permitted &= ~(1u << 21);
		if (__syscall2(SYS_capset, (long)&h, (long)d) == 0)
			code |= 2;
		if (__syscall6(SYS_setxattr, (long)"/cap21-file", (long)"security.test", (long)"v", 1, 0, 0) == -EPERM)
			code |= 4;
		_exit(code);
	}
	wait4((int)pid, &status, 0);
	CHECK_EQ(status, 0x7 << 8, "without capability 21 setting a security. attribute gives EPERM");
}

static void test_misc(void)
{
	/* The argument 0xffffffff only queries. Calling twice shows this: a first call that stored it
	   would make the second return something other than 0. */
	CHECK_EQ(__syscall1(SYS_personality, 0xffffffff), 0, "personality(-1) reads the word");
	CHECK_EQ(__syscall1(SYS_personality, 0xffffffff), 0, "and leaves it");
	CHECK_EQ(__syscall0(SYS_gettid), 1, "gettid of pid 1");
	int word = 0;
	CHECK_EQ(__syscall1(SYS_set_tid_address, (long)&word), 1, "set_tid_address returns the caller's id");
	/* word lives on this stack frame, so its address is withdrawn before the function returns;
	   otherwise the exit could write to a dead frame. */
	__syscall1(SYS_set_tid_address, 0);
	CHECK_EQ(__syscall3(SYS_sysmips, 7, 4, 0), -EINVAL, "sysmips(7, 4): EINVAL");
	unsigned int atomic_word = 0xfffffffeu;
	/* The old word 0xfffffffe is -2 when read as signed, just like an error number. Only a3 tells
	   the two apart, hence the raw call. */
	struct quarn_raw r = quarn_raw_syscall(SYS_sysmips, 2001, (long)&atomic_word, 17);
	CHECK(r.v0 == (long)0xfffffffeu && r.a3 == 0, "sysmips atomic set returns the old word, even one that looks like an error");
	CHECK_EQ(atomic_word, 17, "and stores the new one");
	unsigned int ids[3];
	CHECK_EQ(__syscall3(SYS_getresuid, (long)&ids[0], (long)&ids[1], (long)&ids[2]), 0, "getresuid");
	CHECK(ids[0] == 0 && ids[1] == 0 && ids[2] == 0, "root's three uids");
}

/* The tests share one process, so the order matters. Each reaps the children it forks, and
   privileges are dropped only in children, so pid 1 is still root with its original ids when
   test_misc checks them. */
int main(void)
{
	test_fork();
	test_exit_and_wait();
	test_thread_tls_and_cleartid();
	test_cleartid_wakes_a_futex_waiter();
	test_group_exit();
	test_clone_flags();
	test_groups();
	test_capabilities();
	test_misc();
	return quarn_test_finish();
}
