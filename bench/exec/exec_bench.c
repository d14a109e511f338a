/*
 * Program execution in emulated instructions (the counter register ticks
 * once per two instructions): fork, execve of a small static program
 * that exits at once, and the parent's wait, per round, as the first
 * process.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#define ROUNDS 16

static unsigned long counter(void)
{
	unsigned long v;
	__asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
	return v;
}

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
	int ok = one_round(); /* the program's pages come into the page cache */
	unsigned long start = counter();
	for (int i = 0; i < ROUNDS; i++)
		ok &= one_round();
	unsigned long end = counter();
	CHECK(ok, "every child ran the program and exited with 0");
	printf("fork + execve of a small static program + exit + wait: %lu instructions\n",
	       (end - start) * 2 / ROUNDS);
	return quarn_test_finish();
}
