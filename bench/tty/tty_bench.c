/*
 * What writing to /dev/console costs at 115200 baud, from user mode on
 * the shipped kernel: 64 KiB of 64-byte text lines through the terminal
 * file, N_TTY's output processing (a carriage return before each
 * newline), the serial core's ring and the 8250's transmit interrupts, 16
 * bytes each; tcdrain then waits for the last bytes. Per byte: outside the
 * UART wait, the writer's own run time until its write returns (its
 * thread CPU-time clock, 264 instructions a microsecond on the RB532),
 * and with the interrupts, every instruction executed from the write to
 * the end of the drain less what a sleep of the same length executes (the
 * tick and the idle loop; the time the processor sleeps in wait is never
 * counted); and the transmit interrupts and the emulated time it took.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define SYS_mount 4021
#define SYS_ioctl 4054
#define SYS_clock_gettime 4263
#define TCSBRK 0x5405
#define CLOCK_MONOTONIC 1
#define CLOCK_THREAD_CPUTIME_ID 3
#define BYTES (64 * 1024)
#define LINE 64
#define INSTRUCTIONS_PER_US 264

static char text[BYTES];

struct clock_time {
	long s, ns;
};

static struct clock_time now(int clock)
{
	struct clock_time t = {0, 0};
	__syscall2(SYS_clock_gettime, clock, (long)&t);
	return t;
}

/* Microseconds from a to b (the user library has no 64-bit division). */
static unsigned long us_between(struct clock_time a, struct clock_time b)
{
	return (unsigned long)(b.s - a.s) * 1000000 + (unsigned long)(b.ns - a.ns + 1000000000) / 1000 - 1000000;
}

static void per_byte(const char *what, unsigned long instructions)
{
	unsigned long hundredths = (instructions * 100 + BYTES / 2) / BYTES;
	printf("console write at 115200 baud, %s: %lu.%02lu instructions per byte\n", what, hundredths / 100,
	       hundredths % 100);
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	mkdir("/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	for (int i = 0; i < BYTES; i++)
		text[i] = (i % LINE == LINE - 1) ? '\n' : (char)('a' + i % 26);
	int fd = open("/dev/console", O_WRONLY);
	CHECK(fd >= 0, "open /dev/console");
	CHECK_EQ(__syscall3(SYS_ioctl, fd, TCSBRK, 1), 0, "the console drained before the write");
	long irqs = bench_interrupts("serial");
	struct clock_time t0 = now(CLOCK_MONOTONIC);
	unsigned long start = quarn_icount();
	struct clock_time cpu0 = now(CLOCK_THREAD_CPUTIME_ID);
	long written = write(fd, text, BYTES);
	unsigned long cpu_us = us_between(cpu0, now(CLOCK_THREAD_CPUTIME_ID));
	CHECK_EQ(__syscall3(SYS_ioctl, fd, TCSBRK, 1), 0, "tcdrain");
	unsigned long all = quarn_icount() - start;
	unsigned long ms = us_between(t0, now(CLOCK_MONOTONIC)) / 1000;
	irqs = bench_interrupts("serial") - irqs;
	unsigned long us = ms * 1000;
	long ts[2] = {(long)(us / 1000000), (long)(us % 1000000) * 1000};
	unsigned long idle_start = quarn_icount();
	CHECK_EQ(__syscall2(SYS_nanosleep, (long)ts, 0), 0, "a sleep as long");
	unsigned long idle = quarn_icount() - idle_start;
	close(fd);
	CHECK_EQ(written, BYTES, "all written");
	printf("\n");
	per_byte("outside the uart wait", cpu_us * INSTRUCTIONS_PER_US);
	per_byte("with the interrupts", all > idle ? all - idle : 0);
	printf("console write at 115200 baud, transmit interrupts: %ld interrupts\n", irqs);
	printf("console write at 115200 baud: %lu emulated milliseconds\n", ms);
	return quarn_test_finish();
}
