/*
 * Pipe figures from user mode, in emulated instructions: a one-byte
 * ping-pong between two processes over two pipes (a write and a read on
 * each side, two context switches per round trip; the best of several
 * batches), and a 64 KiB transfer in 4 KiB writes.
 */
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#ifndef ROUNDS
#define ROUNDS 64
#endif
#define SYS_pipe2 4328
#define CHUNK 4096
#define TOTAL 65536
#ifndef TRANSFERS
#define TRANSFERS 8
#endif

static char chunk[CHUNK];

static unsigned long ping_pong(void)
{
	int there[2], back[2];
	CHECK_EQ(__syscall2(SYS_pipe2, (long)there, 0), 0, "first pipe");
	CHECK_EQ(__syscall2(SYS_pipe2, (long)back, 0), 0, "second pipe");
	long pid = fork();
	if (pid == 0) {
		char c;
		__syscall1(SYS_close, there[1]);
		__syscall1(SYS_close, back[0]);
		while (__syscall3(SYS_read, there[0], (long)&c, 1) == 1)
			__syscall3(SYS_write, back[1], (long)&c, 1);
		__syscall1(SYS_exit, 0);
	}
	char c = 'x';
	int ok = 1;
	for (int i = 0; i < 8; i++) {
		__syscall3(SYS_write, there[1], (long)&c, 1);
		ok &= __syscall3(SYS_read, back[0], (long)&c, 1) == 1;
	}
	unsigned long round_trip = BENCH_BEST(4, ROUNDS / 4, {
		__syscall3(SYS_write, there[1], (long)&c, 1);
		ok &= __syscall3(SYS_read, back[0], (long)&c, 1) == 1;
	});
	CHECK(ok, "every byte came back");
	__syscall1(SYS_close, there[1]);
	int status = -1;
	CHECK_EQ(__syscall4(SYS_wait4, pid, (long)&status, 0, 0), pid, "the echo child was reaped");
	__syscall1(SYS_close, there[0]);
	__syscall1(SYS_close, back[0]);
	__syscall1(SYS_close, back[1]);
	return round_trip;
}

/*
 * 64 KiB through a pipe of the default size (16 pages) in 4 KiB writes:
 * the writes alone (the pipe takes it all), and the writes with the one
 * read that drains it, per byte, in hundredths of an instruction.
 */
static char sink[TOTAL];

static void transfer(unsigned long *write_side, unsigned long *both)
{
	int p[2];
	CHECK_EQ(__syscall2(SYS_pipe2, (long)p, 0), 0, "transfer pipe");
	int ok = 1;
	unsigned long w = 0, r = 0;
	for (int t = 0; t < TRANSFERS + 1; t++) {
		unsigned long start = quarn_icount();
		for (int i = 0; i < TOTAL / CHUNK; i++)
			ok &= __syscall3(SYS_write, p[1], (long)chunk, CHUNK) == CHUNK;
		unsigned long mid = quarn_icount();
		ok &= __syscall3(SYS_read, p[0], (long)sink, sizeof sink) == TOTAL;
		unsigned long end = quarn_icount();
		if (t) {
			w += mid - start;
			r += end - mid;
		}
	}
	CHECK(ok, "every 4 KiB write was taken whole and one read drained them");
	__syscall1(SYS_close, p[0]);
	__syscall1(SYS_close, p[1]);
	*write_side = w * 100 / ((unsigned long)TOTAL * TRANSFERS);
	*both = (w + r) * 100 / ((unsigned long)TOTAL * TRANSFERS);
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	printf("pipe ping-pong round trip (two processes, one byte each way): %lu instructions\n",
	       ping_pong());
	unsigned long w, both;
	transfer(&w, &both);
	printf("pipe transfer of 64 KiB in 4 KiB writes (write side): %lu.%02lu instructions per byte\n", w / 100, w % 100);
	printf("pipe transfer of 64 KiB in 4 KiB writes and its read: %lu.%02lu instructions per byte\n",
	       both / 100, both % 100);
	return quarn_test_finish();
}
