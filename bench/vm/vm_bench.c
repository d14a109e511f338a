/*
 * The fault paths' figures from user mode, in emulated instructions:
 * first-touch faults of private anonymous pages (writes, and reads that
 * map the zero page) and copy-on-write faults after fork, each a loop over
 * 64 pages less the same loop over the pages in place, per page; and
 * mprotect of one page inside a 16-page area and back, which splits the
 * area in three and merges it again. Each is the best of several batches,
 * a fresh area each.
 */
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define SYS_munmap 4091
#define SYS_mprotect 4125
#define PAGES 64
#define PAGE 4096
#define BATCHES 4
#define SPLIT_PAGES 16
#define SPLIT_ROUNDS 8

static volatile unsigned *area(unsigned long pages)
{
	return (volatile unsigned *)__syscall6(SYS_mmap, 0, pages * PAGE, 3, 0x802, -1, 0);
}

static void unmap(volatile unsigned *p, unsigned long pages)
{
	__syscall2(SYS_munmap, (long)p, pages * PAGE);
}

static void write_all(volatile unsigned *p, unsigned v)
{
	for (int i = 0; i < PAGES; i++)
		p[i * (PAGE / 4)] = v;
}

static unsigned read_all(volatile unsigned *p)
{
	unsigned sum = 0;
	for (int i = 0; i < PAGES; i++)
		sum += p[i * (PAGE / 4)];
	return sum;
}

/* The first pass over the pages less the second, per page. */
static unsigned long per_page(unsigned long first, unsigned long second)
{
	return first > second ? (first - second + PAGES / 2) / PAGES : 0;
}

static unsigned long first_touch(int writes)
{
	unsigned long best = ~0UL;
	unsigned sum = 0;
	for (int b = 0; b < BATCHES; b++) {
		volatile unsigned *p = area(PAGES);
		unsigned long t0 = quarn_icount();
		if (writes)
			write_all(p, 1);
		else
			sum += read_all(p);
		unsigned long t1 = quarn_icount();
		if (writes)
			write_all(p, 2);
		else
			sum += read_all(p);
		unsigned long t2 = quarn_icount();
		unsigned long cost = per_page(t1 - t0, t2 - t1);
		best = cost < best ? cost : best;
		unmap(p, PAGES);
	}
	CHECK_EQ(sum, 0, "untouched pages read zero");
	return best;
}

static unsigned long copy_on_write(void)
{
	unsigned long best = ~0UL;
	for (int b = 0; b < BATCHES; b++) {
		volatile unsigned *p = area(PAGES);
		write_all(p, 3);
		int go[2];
		CHECK_EQ(pipe(go), 0, "a pipe");
		pid_t pid = fork();
		if (pid == 0) {
			char c;
			read(go[0], &c, 1);
			_exit(read_all(p) != 3 * PAGES);
		}
		unsigned long t0 = quarn_icount();
		write_all(p, 4);
		unsigned long t1 = quarn_icount();
		write_all(p, 5);
		unsigned long t2 = quarn_icount();
		unsigned long cost = per_page(t1 - t0, t2 - t1);
		best = cost < best ? cost : best;
		write(go[1], "x", 1);
		int status = -1;
		CHECK_EQ(__syscall4(SYS_wait4, pid, (long)&status, 0, 0), pid, "the child was reaped");
		CHECK_EQ(status, 0, "the child still sees the values before its parent's writes");
		close(go[0]);
		close(go[1]);
		unmap(p, PAGES);
	}
	return best;
}

static unsigned long split_and_merge(void)
{
	volatile unsigned *s = area(SPLIT_PAGES);
	for (int i = 0; i < SPLIT_PAGES; i++)
		s[i * (PAGE / 4)] = i;
	long middle = (long)s + 8 * PAGE;
	long failed = 0;
	unsigned long round = BENCH_BEST(BATCHES, SPLIT_ROUNDS, {
		failed |= __syscall3(SYS_mprotect, middle, PAGE, 1);
		failed |= __syscall3(SYS_mprotect, middle, PAGE, 3);
	});
	CHECK_EQ(failed, 0, "every protection change succeeds");
	s[8 * (PAGE / 4)] = 99;
	CHECK_EQ(s[8 * (PAGE / 4)], 99, "the middle page is writable again");
	unmap(s, SPLIT_PAGES);
	return round;
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	printf("anonymous first-touch write fault: %lu instructions\n", first_touch(1));
	printf("anonymous first-touch read fault (zero page): %lu instructions\n", first_touch(0));
	printf("copy-on-write fault after fork: %lu instructions\n", copy_on_write());
	printf("mprotect of one page in a 16-page area and back: %lu instructions\n", split_and_merge());
	return quarn_test_finish();
}
