/*
 * The user side of the address-space benchmark: first-touch faults of
 * private anonymous pages (writes, and reads that map the zero page) and
 * copy-on-write faults after fork, each loop timed by marks (test call
 * 4044) against the same loop over pages already in place; and mprotect of
 * one page inside a 16-page area and back, which splits the area in three
 * and merges it again.
 */
#include <quarn_test.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MARK 4044
#define TURN 4028
#define SYS_MMAP 4090
#define SYS_WAITPID 4007
#define SYS_MPROTECT 4125
#define SPLIT_PAGES 16
#define SPLIT_ROUNDS 8
#define PAGES 64
#define PAGE 4096

static void mark(void) { syscall(MARK, 0, 0, 0, 0, 0, 0); }

static volatile unsigned *area(void)
{
	return (volatile unsigned *)syscall(SYS_MMAP, 0, PAGES * PAGE, 3, 0x802, -1, 0);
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

int main(void)
{
	volatile unsigned *w = area();
	mark();
	write_all(w, 1);
	mark();
	write_all(w, 2);
	mark();

	volatile unsigned *r = area();
	mark();
	unsigned sum = read_all(r);
	mark();
	sum += read_all(r);
	mark();
	CHECK_EQ(sum, 0, "untouched pages read zero");

	volatile unsigned *c = area();
	write_all(c, 3);
	syscall(TURN, -1, 0, 0, 0, 0, 0);
	pid_t pid = fork();
	if (pid == 0) {
		syscall(TURN, 1, -1, 0, 0, 0, 0);
		_exit(read_all(c) != 3 * PAGES);
	}
	mark();
	write_all(c, 4);
	mark();
	write_all(c, 5);
	mark();
	syscall(TURN, -1, 1, 0, 0, 0, 0);
	int status = -1;
	syscall(SYS_WAITPID, pid, (long)&status, 0, 0, 0, 0);
	CHECK_EQ(status, 0, "the child still sees the values before its parent's writes");

	volatile unsigned *s = (volatile unsigned *)syscall(SYS_MMAP, 0, SPLIT_PAGES * PAGE, 3, 0x802, -1, 0);
	for (int i = 0; i < SPLIT_PAGES; i++)
		s[i * (PAGE / 4)] = i;
	long middle = (long)s + 8 * PAGE;
	long failed = 0;
	mark();
	for (int round = 0; round < SPLIT_ROUNDS; round++) {
		failed |= syscall(SYS_MPROTECT, middle, PAGE, 1, 0, 0, 0);
		failed |= syscall(SYS_MPROTECT, middle, PAGE, 3, 0, 0, 0);
	}
	mark();
	CHECK_EQ(failed, 0, "every protection change succeeds");
	s[8 * (PAGE / 4)] = 99;
	CHECK_EQ(s[8 * (PAGE / 4)], 99, "the middle page is writable again");
	return quarn_test_finish();
}
