/*
 * Program execution from user mode, in emulated instructions: fork,
 * execve of a small static program that exits at once, and the parent's
 * wait, per round (the best of several batches).
 */
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define ROUNDS 4
#define BATCHES 6

static char *argv[] = {"/bin/exec_tiny", 0};
static char *envp[] = {0};

static int one_round(void)
{
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		__syscall3(SYS_execve, (long)argv[0], (long)argv, (long)envp);
		__syscall1(SYS_exit, 127);
	}
	int status = -1;
	return __syscall4(SYS_wait4, pid, (long)&status, 0, 0) == pid && status == 0;
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	int ok = one_round(); /* the program's pages come into the page cache */
	unsigned long round = BENCH_BEST(BATCHES, ROUNDS, ok &= one_round());
	CHECK(ok, "every child ran the program and exited with 0");
	printf("fork + execve of a small static program + exit + wait: %lu instructions\n", round);
	return quarn_test_finish();
}
