/*
 * The cost of a handled signal sent to oneself, from user mode: kill(),
 * the frame and the handler, and the return through sigreturn (plain
 * handler) or rt_sigreturn (SA_SIGINFO), in emulated instructions (the
 * best of several batches).
 */
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define ROUNDS 1000
#define BATCHES 8
#define SYS_rt_sigaction 4194
#define SIGUSR1 16
#define SA_SIGINFO 0x8

struct action {
	unsigned int flags;
	void *handler;
	unsigned int mask[4];
};

static volatile int delivered;

static void handler(int sig) { (void)sig; delivered++; }

static unsigned long measure(unsigned int flags)
{
	struct action a = {flags, handler, {0, 0, 0, 0}};
	__syscall4(SYS_rt_sigaction, SIGUSR1, (long)&a, 0, 16);
	long pid = getpid();
	for (int i = 0; i < 4; i++)
		__syscall2(SYS_kill, pid, SIGUSR1);
	delivered = 0;
	unsigned long round = BENCH_BEST(BATCHES, ROUNDS / BATCHES, __syscall2(SYS_kill, pid, SIGUSR1));
	CHECK_EQ(delivered, ROUNDS, flags ? "every SA_SIGINFO signal was handled" : "every signal was handled");
	return round;
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	printf("handled signal to oneself (kill, handler, sigreturn): %lu instructions\n", measure(0));
	printf("handled signal to oneself (kill, SA_SIGINFO handler, rt_sigreturn): %lu instructions\n",
	       measure(SA_SIGINFO));
	return quarn_test_finish();
}
