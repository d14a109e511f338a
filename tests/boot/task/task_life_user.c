/*
 * Task life under the suite runner (not pid 1): the per-user process limit
 * and the root user's exemption, re-parenting to a child subreaper, the
 * parent-death signal, and a leader that exits before its thread stays
 * unreaped until the thread is gone.
 */
#include "../pipe/user_calls.h"

#define SYS_exit 4001
#define SYS_setrlimit 4075
#define SYS_prctl 4192
#define SYS_capget 4204
#define SYS_capset 4205
#define SYS_syslog 4103
#define RLIMIT_NPROC 8
#define PR_SET_PDEATHSIG 1
#define PR_SET_CHILD_SUBREAPER 36

#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_THREAD 0x10000
#define CLONE_SYSVSEM 0x40000

long thread_clone(unsigned long flags, void *stack_top, int *ptid, unsigned long tls, int *ctid,
		  int (*fn)(void *), void *arg);

static long sys_fork(void) { return __syscall0(SYS_fork); }

static long wait_options(long pid, int *status, int options)
{
	return __syscall4(SYS_wait4, pid, (long)status, options, 0);
}

static void test_process_limit(void)
{
	long pid = sys_fork();
	if (pid == 0) {
		int code = 0;
		unsigned long one[2] = {1, 1};
		__syscall2(SYS_setrlimit, RLIMIT_NPROC, (long)one);
		/* The root user is never held to the limit. */
		long child = sys_fork();
		if (child == 0)
			__syscall1(SYS_exit, 0);
		if (child > 0) {
			code |= 1;
			wait_child(child, 0);
		}
		/* An ordinary user without capabilities is. */
		if (__syscall1(SYS_setuid, 1000) == 0)
			code |= 2;
		child = sys_fork();
		if (child == -EAGAIN)
			code |= 4;
		else if (child == 0)
			__syscall1(SYS_exit, 0);
		__syscall1(SYS_exit, code);
	}
	int status = -1;
	wait_child(pid, &status);
	CHECK_EQ(status, 7 << 8, "RLIMIT_NPROC 1: root still forks, uid 1000 gets EAGAIN");
}

static void test_subreaper_and_parent_death_signal(void)
{
	long reaper = sys_fork();
	if (reaper == 0) {
		int code = 0;
		if (__syscall2(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1) == 0)
			code |= 1;
		int pipefd[2];
		sys_pipe2(pipefd, 0);
		long middle = sys_fork();
		if (middle == 0) {
			long orphan = sys_fork();
			if (orphan == 0) {
				/* Killed by SIGUSR1 once its parent has gone. */
				__syscall2(SYS_prctl, PR_SET_PDEATHSIG, SIGUSR1);
				sys_write(pipefd[1], "r", 1);
				for (int i = 0; i < 50; i++)
					sleep_ms(10);
				__syscall1(SYS_exit, 1);
			}
			char c;
			sys_read(pipefd[0], &c, 1);
			__syscall1(SYS_exit, 0);
		}
		int status = -1;
		if (wait_child(middle, &status) == middle && status == 0)
			code |= 2;
		/* The orphan is now the subreaper's child and dies of SIGUSR1. */
		long got = wait_child(-1, &status);
		if (got > 0 && got != middle)
			code |= 4;
		if ((status & 0x7f) == SIGUSR1)
			code |= 8;
		__syscall1(SYS_exit, code);
	}
	int status = -1;
	wait_child(reaper, &status);
	CHECK_EQ(status, 15 << 8, "a subreaper inherits its grandchild, which dies of its parent-death signal");
}

static char stack[8192] __attribute__((aligned(8)));

static int late_thread(void *arg)
{
	(void)arg;
	sleep_ms(100);
	return 0;
}

static void test_leader_waits_for_its_thread(void)
{
	long pid = sys_fork();
	if (pid == 0) {
		thread_clone(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM,
			     stack + sizeof(stack), 0, 0, 0, late_thread, 0);
		__syscall1(SYS_exit, 9); /* the leader alone */
	}
	int status = -1;
	sleep_ms(30);
	CHECK_EQ(wait_options(pid, &status, 1), 0, "a leader that exited before its thread is not reaped yet");
	CHECK_EQ(wait_options(pid, &status, 0), pid, "it is reaped once the thread is gone");
	CHECK_EQ(status, 9 << 8, "with the leader's exit code");
}

struct cap_data {
	unsigned int effective, permitted, inheritable;
};

/* Version 1 of capget and capset: low words only, and capset clears
 * capabilities 32 to 37; the first use of versions 1 and 2 is noted in
 * the log with the command name. */
static void test_capability_versions(void)
{
	long pid = sys_fork();
	if (pid == 0) {
		int code = 0;
		unsigned int h1[2] = {0x19980330, 0};
		struct cap_data d[2];
		memset(d, 0xa5, sizeof(d));
		if (__syscall2(SYS_capget, (long)h1, (long)d) == 0 && d[0].effective == 0xffffffffu &&
		    d[1].effective == 0xa5a5a5a5u)
			code |= 1;
		if (__syscall2(SYS_capset, (long)h1, (long)d) == 0)
			code |= 2;
		unsigned int h3[2] = {0x20080522, 0};
		__syscall2(SYS_capget, (long)h3, (long)d);
		if (d[0].permitted == 0xffffffffu && d[1].permitted == 0 && d[1].effective == 0)
			code |= 4;
		unsigned int h2[2] = {0x20071026, 0};
		if (__syscall2(SYS_capget, (long)h2, (long)d) == 0)
			code |= 8;
		__syscall1(SYS_exit, code);
	}
	int status = -1;
	wait_child(pid, &status);
	CHECK_EQ(status, 15 << 8, "capget v1 fills one word pair; capset v1 clears capabilities 32 to 37");
	static char log[16384];
	long n = __syscall3(SYS_syslog, 3, (long)log, sizeof(log) - 1);
	log[n < 0 ? 0 : n] = 0;
	CHECK(strstr(log, "capability: warning: `task_life_user' uses 32-bit capabilities (legacy support in use)\n") != 0,
	      "the first version-1 use is logged");
	CHECK(strstr(log, "capability: warning: `task_life_user' uses deprecated v2 capabilities in a way that may be insecure\n") != 0,
	      "the first version-2 use is logged");
}

int main(void)
{
	test_process_limit();
	test_subreaper_and_parent_death_signal();
	test_leader_waits_for_its_thread();
	test_capability_versions();
	return quarn_test_finish();
}
