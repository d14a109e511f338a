/*
 * The cost of a process's life, from user mode: fork() + exit() + wait4()
 * of this small static program, and the same with vfork semantics (the
 * child borrows the address space), in emulated instructions (the
 * counter register ticks once per two instructions).
 */
#include <quarn_test.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#define ROUNDS 32
#define SYS_clone 4120
#define CLONE_VM 0x100
#define CLONE_VFORK 0x4000
#define SIGCHLD 18

static unsigned long counter(void)
{
	unsigned long v;
	__asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
	return v;
}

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
	unsigned long start = counter();
	for (int i = 0; i < ROUNDS; i++)
		ok &= once(vfork_style);
	unsigned long end = counter();
	CHECK(ok, vfork_style ? "every vfork child was reaped with status 0" : "every child was reaped with status 0");
	return (end - start) * 2 / ROUNDS;
}

int main(void)
{
	printf("fork + exit + wait4: %lu instructions\n", measure(0));
	printf("vfork + exit + wait4: %lu instructions\n", measure(1));
	return quarn_test_finish();
}
