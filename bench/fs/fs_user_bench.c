/*
 * File-call figures from user mode, in emulated instructions, each a
 * whole system call with its entry and return: open + close of a cached
 * file three components deep on the in-memory root (/a/b/c), stat64 of
 * it, and getdents64 of a 100-entry tmpfs directory read in one call.
 * Each figure is the best of several timed batches, so that no timer
 * interrupt is counted in it.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define SYS_mount 4021
#define __syscall5(n, a, b, c, d, e) __syscall6(n, a, b, c, d, e, 0)
#define SYS_stat64 4213
#define SYS_getdents64 4219
#define ROUNDS 64
#define BATCHES 4
#define ENTRIES 100

static unsigned int st[26] __attribute__((aligned(8)));  /* the 104-byte stat64 record */
static unsigned char dirents[8192] __attribute__((aligned(8)));

static void path_figures(void)
{
	mkdir("/a", 0755);
	mkdir("/a/b", 0755);
	close(open("/a/b/c", O_WRONLY | O_CREAT, 0644));
	int ok = __syscall2(SYS_stat64, (long)"/a/b/c", (long)st) == 0;
	unsigned long open_close = BENCH_BEST(BATCHES, ROUNDS, {
		long fd = __syscall3(SYS_open, (long)"/a/b/c", O_RDONLY, 0);
		ok &= fd >= 0 && __syscall1(SYS_close, fd) == 0;
	});
	CHECK(ok, "open and close of /a/b/c");
	unsigned long stat = BENCH_BEST(BATCHES, ROUNDS, ok &= __syscall2(SYS_stat64, (long)"/a/b/c", (long)st) == 0);
	CHECK(ok, "stat64 of /a/b/c");
	printf("open + close of a three-component path from user mode: %lu instructions\n", open_close);
	printf("stat64 of a cached file from user mode: %lu instructions\n", stat);
}

static unsigned long getdents_figure(void)
{
	mkdir("/t", 0755);
	CHECK_EQ(__syscall5(SYS_mount, (long)"none", (long)"/t", (long)"tmpfs", 0, 0), 0, "tmpfs mounted");
	for (int i = 0; i < ENTRIES; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/t/file%03d", i);
		close(open(name, O_WRONLY | O_CREAT, 0644));
	}
	int fd = open("/t", O_RDONLY | O_DIRECTORY);
	long expect = 2 * 24 + ENTRIES * 32;
	int ok = __syscall3(SYS_getdents64, fd, (long)dirents, sizeof(dirents)) == expect;
	unsigned long best = ~0UL;  /* the best call: one that a tick lands in counts it */
	for (int i = 0; i < ROUNDS; i++) {
		lseek(fd, 0, SEEK_SET);
		unsigned long start = quarn_icount();
		ok &= __syscall3(SYS_getdents64, fd, (long)dirents, sizeof(dirents)) == expect;
		unsigned long spent = quarn_icount() - start;
		if (spent < best)
			best = spent;
	}
	CHECK(ok, "every call read the 102 records");
	close(fd);
	return best / ENTRIES;
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	path_figures();
	printf("getdents64 of a 100-entry tmpfs directory from user mode: %lu instructions per entry\n",
	       getdents_figure());
	return quarn_test_finish();
}
