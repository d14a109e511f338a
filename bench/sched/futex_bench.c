/*
 * Futex and real-time figures from user mode, in emulated instructions
 * (the best of several batches): a private FUTEX_WAKE with no waiter, a
 * futex ping-pong between two threads (two switches per round trip), and
 * sched_yield of the top FIFO task (the class puts it back and picks
 * again) with 1 and with 50 runnable FIFO tasks.
 */
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define SYS_sched_setscheduler 4160
#define SYS_sched_yield 4162
#define SYS_futex 4238
#define FUTEX_WAIT_PRIVATE 0x80
#define FUTEX_WAKE_PRIVATE 0x81
#define SCHED_FIFO 1
#ifndef ROUNDS
#define ROUNDS 64
#endif
#define BATCHES 4
#define RT_TASKS 50

#define THREAD_FLAGS 0x50f00 /* VM, FS, FILES, SIGHAND, THREAD, SYSVSEM */

long thread_clone(unsigned long flags, void *stack_top, int *ptid, unsigned long tls, int *ctid,
		  int (*fn)(void *), void *arg);

static long futex(volatile unsigned int *word, int op, unsigned int val)
{
	return __syscall6(SYS_futex, (long)word, op, (long)val, 0, 0, 0);
}

static long setscheduler(int pid, int policy, int priority)
{
	int param = priority;
	return __syscall3(SYS_sched_setscheduler, pid, policy, (long)&param);
}

static volatile unsigned int ball;
static volatile int rounds_seen;
static char partner_stack[4096] __attribute__((aligned(8)));
static char spinner_stacks[RT_TASKS][512] __attribute__((aligned(8)));

/* The other side of the ping-pong: waits for 1, answers with 0. */
static int partner(void *arg)
{
	(void)arg;
	for (;;) {
		while (ball == 0)
			futex(&ball, FUTEX_WAIT_PRIVATE, 0);
		rounds_seen++;
		ball = 0;
		futex(&ball, FUTEX_WAKE_PRIVATE, 1);
	}
	return 0;
}

static void serve(void)
{
	ball = 1;
	futex(&ball, FUTEX_WAKE_PRIVATE, 1);
	while (ball == 1)
		futex(&ball, FUTEX_WAIT_PRIVATE, 1);
}

static int spinner(void *arg)
{
	(void)arg;
	for (;;)
		;
	return 0;
}

/* The best of several batches, as for the ping-pong. */
static unsigned long measure_yield(void)
{
	for (int i = 0; i < 4; i++)
		__syscall0(SYS_sched_yield);
	unsigned long best = ~0ul;
	for (int batch = 0; batch < BATCHES; batch++) {
		unsigned long start = quarn_icount();
		for (int i = 0; i < ROUNDS; i++)
			__syscall0(SYS_sched_yield);
		unsigned long per_call = (quarn_icount() - start) / ROUNDS;
		if (per_call < best)
			best = per_call;
	}
	return best;
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	static unsigned int idle_word;
	for (int i = 0; i < 4; i++)
		futex(&idle_word, FUTEX_WAKE_PRIVATE, 1);
	printf("private FUTEX_WAKE with no waiter: %lu instructions\n",
	       BENCH_BEST(BATCHES, ROUNDS, futex(&idle_word, FUTEX_WAKE_PRIVATE, 1)));

	thread_clone(THREAD_FLAGS, partner_stack + sizeof(partner_stack), 0, 0, 0, partner, 0);
	for (int i = 0; i < 4; i++)
		serve();
	/* The best of several batches: a timer tick (interrupt and tick
	 * work) that lands inside a batch is not part of the round trip. */
	unsigned long pingpong = ~0ul;
	for (int batch = 0; batch < BATCHES; batch++) {
		rounds_seen = 0;
		unsigned long start = quarn_icount();
		for (int i = 0; i < ROUNDS; i++)
			serve();
		unsigned long per_round = (quarn_icount() - start) / ROUNDS;
		CHECK_EQ(rounds_seen, ROUNDS, "every serve was answered");
		if (per_round < pingpong)
			pingpong = per_round;
	}
	printf("futex ping-pong round trip between two threads: %lu instructions\n", pingpong);

	/* The partner sleeps from here on. Now the top FIFO task alone, then
	 * with 49 more runnable FIFO tasks below it. */
	CHECK_EQ(setscheduler(0, SCHED_FIFO, 60), 0, "FIFO 60");
	unsigned long alone = measure_yield();
	for (int i = 1; i < RT_TASKS; i++) {
		long tid = thread_clone(THREAD_FLAGS, spinner_stacks[i] + sizeof(spinner_stacks[i]), 0, 0, 0, spinner, 0);
		CHECK_EQ(setscheduler((int)tid, SCHED_FIFO, 50), 0, "a runnable FIFO 50 task");
	}
	unsigned long crowded = measure_yield();
	printf("sched_yield of the top FIFO task, 1 runnable FIFO task: %lu instructions\n", alone);
	printf("sched_yield of the top FIFO task, 50 runnable FIFO tasks: %lu instructions\n", crowded);
	CHECK(crowded * 100 <= alone * 105 && alone * 100 <= crowded * 105, "the pick costs the same within 5%");
	return quarn_test_finish();
}
