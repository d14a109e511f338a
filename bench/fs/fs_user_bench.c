/*
 * File-call figures from user mode, in emulated instructions (the counter
 * register ticks once per two instructions), each a whole system call
 * with its entry and return: stat64 of a cached file three components
 * deep on the in-memory root, and getdents64 of a 100-entry tmpfs
 * directory read in one call. Each figure is the best of several timed
 * runs, so that no timer interrupt is counted in it.
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define SYS_mount 4021
#define __syscall5(n, a, b, c, d, e) __syscall6(n, a, b, c, d, e, 0)
#define SYS_stat64 4213
#define SYS_getdents64 4219
#define ROUNDS 64
#define BATCHES 4
#define ENTRIES 100

static unsigned long counter(void)
{
	unsigned long v;
	__asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
	return v;
}

static unsigned int st[26] __attribute__((aligned(8)));  /* the 104-byte stat64 record */
static unsigned char dirents[8192] __attribute__((aligned(8)));

static unsigned long stat64_figure(void)
{
	mkdir("/a", 0755);
	mkdir("/a/b", 0755);
	close(open("/a/b/c", O_WRONLY | O_CREAT, 0644));
	int ok = __syscall2(SYS_stat64, (long)"/a/b/c", (long)st) == 0;
	/* The best of several batches: a batch that a timer tick lands in
	   counts the interrupt too. */
	unsigned long best = ~0UL;
	for (int b = 0; b < BATCHES; b++) {
		unsigned long start = counter();
		for (int i = 0; i < ROUNDS; i++)
			ok &= __syscall2(SYS_stat64, (long)"/a/b/c", (long)st) == 0;
		unsigned long spent = counter() - start;
		if (spent < best)
			best = spent;
	}
	CHECK(ok, "stat64 of /a/b/c");
	return best * 2 / ROUNDS;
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
		unsigned long start = counter();
		ok &= __syscall3(SYS_getdents64, fd, (long)dirents, sizeof(dirents)) == expect;
		unsigned long spent = counter() - start;
		if (spent < best)
			best = spent;
	}
	CHECK(ok, "every call read the 102 records");
	close(fd);
	return best * 2 / ENTRIES;
}

int main(void)
{
	printf("stat64 of a cached file from user mode: %lu instructions\n", stat64_figure());
	printf("getdents64 of a 100-entry tmpfs directory from user mode: %lu instructions per entry\n",
	       getdents_figure());
	return quarn_test_finish();
}
