/*
 * The cost of a process's life, from user mode: fork() + exit() + wait4()
 * of this small static program, then again once it has written 64 KiB of
 * its own memory (sixteen more pages for the fork to share and the exit
 * to drop), and the same with vfork semantics (the child borrows the
 * address space), in emulated instructions, the best of several batches.
 */
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define ROUNDS 8
#define BATCHES 6
#define SYS_clone 4120
#define CLONE_VM 0x100
#define CLONE_VFORK 0x4000
#define SIGCHLD 18

static int once(int vfork_style)
{
	long pid = vfork_style ? __syscall6(SYS_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, 0, 0, 0, 0, 0)
			       : __syscall0(SYS_fork);
	if (pid == 0)
		__syscall1(SYS_exit, 0);
	int status = -1;
	long reaped = __syscall4(SYS_wait4, pid, (long)&status, 0, 0);
	return reaped == pid && status == 0;
}

static unsigned long measure(int vfork_style)
{
	int ok = 1;
	for (int i = 0; i < 4; i++)
		ok &= once(vfork_style);
	unsigned long round = BENCH_BEST(BATCHES, ROUNDS, ok &= once(vfork_style));
	CHECK(ok, vfork_style ? "every vfork child was reaped with status 0" : "every child was reaped with status 0");
	return round;
}

static volatile char memory[64 * 1024];

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	printf("fork + exit + wait4: %lu instructions\n", measure(0));
	for (unsigned int i = 0; i < sizeof(memory); i += 1024)
		memory[i] = 1;
	printf("fork + exit + wait4 of a process that has touched 64 KiB of its own memory: %lu instructions\n",
	       measure(0));
	printf("vfork + exit + wait4: %lu instructions\n", measure(1));
	return quarn_test_finish();
}
