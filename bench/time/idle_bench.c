/*
 * What the periodic tick costs an idle RB532, from user mode on the
 * shipped kernel: the instructions executed while this program sleeps for
 * one second and nothing else runs (the tick's interrupts, the idle loop
 * between them, and the sleep's own call), and per timer interrupt, from
 * the timer's line in /proc/interrupts.
 */
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define SYS_mount 4021

static void nap(long ns)
{
	long ts[2] = {ns / 1000000000, ns % 1000000000};
	CHECK_EQ(__syscall2(SYS_nanosleep, (long)ts, 0), 0, "nanosleep");
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	mkdir("/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	nap(100000000);
	long ticks = bench_interrupts("timer");
	unsigned long start = quarn_icount();
	nap(1000000000);
	unsigned long second = quarn_icount() - start;
	ticks = bench_interrupts("timer") - ticks;
	CHECK(ticks > 0, "the timer interrupted the second");
	printf("idle second: %lu instructions\n", second);
	printf("idle tick: %lu instructions\n", ticks > 0 ? second / ticks : 0);
	return quarn_test_finish();
}
