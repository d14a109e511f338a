/*
 * Exec by a thread that is not the group leader: a second thread executes
 * the helper while the leader waits; the exec kills the leader and the
 * new program runs with the leader's process id ("pid" mode checks it
 * against EXPECT_PID). The process's exit status is the helper's.
 */
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_THREAD 0x10000

long thread_clone(unsigned long flags, void *stack_top, int *ptid, unsigned long tls, int *ctid,
		  int (*fn)(void *), void *arg);

static char stack[16384] __attribute__((aligned(16)));
static char want_pid[32];

static int exec_from_thread(void *arg)
{
	(void)arg;
	char *argv[] = {"/bin/exec_helper", "pid", 0};
	char *envp[] = {want_pid, 0};
	execve(argv[0], argv, envp);
	__syscall1(SYS_exit_group, 100 + errno);
	return 0;
}

int main(void)
{
	snprintf(want_pid, sizeof(want_pid), "EXPECT_PID=%d", getpid());
	long tid = thread_clone(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD,
				stack + sizeof(stack), 0, 0, 0, exec_from_thread, 0);
	if (tid < 0)
		return 90;
	/* The exec ends this thread; should it come back, the test fails. */
	for (int i = 0; i < 200; i++)
		usleep(10000);
	return 91;
}
