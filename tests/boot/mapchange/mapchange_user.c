/*
 * Changing, locking and losing mappings from user mode: mprotect, mremap, msync and mincore with their error
 * rules, mlock and mlockall with the memory-lock limit and the nr_mlock
 * counter, and the OOM killer: a runaway child killed with SIGKILL and its
 * reports in the kernel log, a process with oom_score_adj -1000 spared, a
 * child sacrificed for its parent, and the panic_on_oom setting.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Exercises the memory-management calls with raw system calls and checks results, page residency
   and kernel counters. Steps that are meant to fault, drop privileges or be killed run in forked
   children, and the main process judges them by their wait status. Counters and settings are read
   and written through /proc, which main mounts before any test. The out-of-memory tests overcommit
   a machine of known size and then look for the kernel's reports in its log. */
#define SYS_setuid 4023
#define SYS_setrlimit 4075
#define SYS_mprotect 4125
#define SYS_msync 4144
#define SYS_mlock 4154
#define SYS_munlock 4155
#define SYS_mlockall 4156
#define SYS_munlockall 4157
#define SYS_mremap 4167
#define SYS_mincore 4217
#define SYS_mount 4021
#define SYS_syslog 4103

#define EPERM 1
#define ENOMEM 12
#define EACCES 13
#define EBUSY 16
#define EINVAL 22

#define PROT_READ 1
#define PROT_WRITE 2
#define PROT_GROWSDOWN 0x01000000
#define PROT_GROWSUP 0x02000000
#define MAP_SHARED 0x1
#define MAP_PRIVATE 0x2
#define MAP_FIXED 0x10
#define MAP_NORESERVE 0x400
#define MAP_ANONYMOUS 0x800
#define MREMAP_MAYMOVE 1
#define MREMAP_FIXED 2
#define MS_ASYNC 1
#define MS_INVALIDATE 2
#define MS_SYNC 4
#define MCL_CURRENT 1
#define MCL_FUTURE 2
#define RLIMIT_MEMLOCK 9
#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x100
#define SIGKILL 9
#define SIGSEGV 11

#define P 4096L
/* The memory size the test counts on. hog touches twice this much, 64 MiB, so on a machine with
   that much to spare it would finish instead of being killed. */
#define RAM (32L << 20)

/* Returns the raw result, a negative errno on failure. The sixth argument is fixed at 0, which for
   mmap is the file offset. */
static long call(long n, long a, long b, long c, long d, long e)
{
	return __syscall6(n, a, b, c, d, e, 0);
}

static char *map_anon(long len)
{
	return (char *)call(SYS_mmap, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
}

/* MAP_FIXED replaces whatever is mapped in the range, so the caller must know that the place is
   free. */
static char *map_anon_at(char *at, long len)
{
	return (char *)call(SYS_mmap, (long)at, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
			    -1);
}

/* The wait status of a child that ran fn. */
static int in_child(int (*fn)(long), long arg)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn(arg));
	/* The status is returned undecoded: the low seven bits hold the killing signal, and an exit
	   code is found by shifting right by 8. What fn does to limits, user id or memory ends with
	   the child. */
	int status = -1;
	__syscall4(SYS_wait4, pid, (long)&status, 0, 0);
	return status;
}

static int write_byte(long address)
{
	*(volatile char *)address = 1;
	return 0;
}

/* Returns the number after key, or the first number in the text if key is null. A file that can't
   be opened gives the negative errno, a missing key -1. The key "nr_mlock " includes the space so
   that a longer name with the same beginning does not match. */
static long proc_value(const char *path, const char *key)
{
	static char text[8192];
	long fd = __syscall3(SYS_open, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = 0, got;
	while ((got = read(fd, text + n, sizeof(text) - 1 - n)) > 0)
		n += got;
	close(fd);
	text[n] = 0;
	if (!key)
		return strtol(text, 0, 10);
	char *at = strstr(text, key);
	return at ? strtol(at + strlen(key), 0, 10) : -1;
}

static long nr_mlock(void) { return proc_value("/proc/vmstat", "nr_mlock "); }

/* Returns the number of bytes written or a negative errno, so an accepted one-character setting
   gives 1. */
static long write_text(const char *path, const char *text)
{
	long fd = __syscall3(SYS_open, (long)path, O_RDWR, 0);
	if (fd < 0)
		return fd;
	long n = __syscall3(SYS_write, fd, (long)text, strlen(text));
	close(fd);
	return n;
}

static void test_mprotect(void)
{
	CHECK_EQ(call(SYS_mprotect, 0x10000000, 0, PROT_READ, 0, 0), 0, "mprotect of length 0 unmapped");
	char *a = map_anon(3 * P);
	CHECK_EQ(call(SYS_mprotect, (long)a, P, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, 0, 0), -EINVAL,
		 "mprotect with both grows bits");
	CHECK_EQ(call(SYS_mprotect, (long)a, P, PROT_READ | PROT_GROWSUP, 0, 0), -EINVAL, "mprotect PROT_GROWSUP");
	CHECK_EQ(call(SYS_mprotect, (long)a + 1, P, PROT_READ, 0, 0), -EINVAL, "mprotect of an unaligned start");
	/* Unmaps the middle page of three. mprotect works upwards, so it has changed the first page by
	   the time it meets the hole and returns ENOMEM; the third page is never reached. The two
	   children below confirm both halves by writing. */
	call(SYS_munmap, (long)a + P, P, 0, 0, 0);
	CHECK_EQ(call(SYS_mprotect, (long)a, 3 * P, PROT_READ, 0, 0), -ENOMEM, "mprotect across a hole");
	int status = in_child(write_byte, (long)a);
	CHECK_EQ(status & 0x7f, SIGSEGV, "the part before the hole became read-only");
	CHECK_EQ(in_child(write_byte, (long)a + 2 * P), 0, "the part after the hole is unchanged");

	long fd = __syscall3(SYS_open, (long)"/mapchange.data", O_RDWR | O_CREAT, 0644);
	static char page[P];
	CHECK_EQ(__syscall3(SYS_write, fd, (long)page, P), P, "a file page is written");
	close(fd);
	/* The file is opened again read-only, because the access mode of this open limits what a
	   shared mapping may later be allowed. */
	fd = __syscall3(SYS_open, (long)"/mapchange.data", O_RDONLY, 0);
	char *f = (char *)call(SYS_mmap, 0, P, PROT_READ, MAP_SHARED, fd);
	CHECK((long)f > 0, "a read-only file is mapped shared");
	CHECK_EQ(call(SYS_mprotect, (long)f, P, PROT_READ | PROT_WRITE, 0, 0), -EACCES,
		 "PROT_WRITE on a shared mapping of a file opened read-only");
	CHECK_EQ(call(SYS_msync, (long)f, P, MS_SYNC, 0, 0), 0, "msync of a shared file page");
	call(SYS_munmap, (long)f, P, 0, 0, 0);
	close(fd);
}

static void test_mremap(void)
{
	char *a = map_anon(4 * P);
	a[0] = 42;
	/* A blocker three pages on keeps the area from growing past it. */
	CHECK_EQ((long)call(SYS_mremap, (long)a, 4 * P, 2 * P, 0, 0), (long)a, "shrinking keeps the address");
	/* The shrink from four pages to two has just freed the two pages behind the area, so one of
	   them can be taken back without moving. */
	CHECK_EQ((long)call(SYS_mremap, (long)a, 2 * P, 3 * P, 0, 0), (long)a, "growing in place keeps the address");
	/* Takes the fourth page, directly behind the three now in use. Growing to six pages then needs
	   a move, which the kernel may make only with MREMAP_MAYMOVE. */
	char *blocker = map_anon_at(a + 3 * P, P);
	CHECK_EQ((long)blocker, (long)(a + 3 * P), "a blocker after the area");
	CHECK_EQ(call(SYS_mremap, (long)a, 3 * P, 6 * P, 0, 0), -ENOMEM, "growing without room or MREMAP_MAYMOVE");
	char *moved = (char *)call(SYS_mremap, (long)a, 3 * P, 6 * P, MREMAP_MAYMOVE, 0);
	CHECK((long)moved > 0 && moved != a, "MREMAP_MAYMOVE moves the area");
	CHECK_EQ(moved[0], 42, "the moved area keeps its data");
	/* The target starts one page into the two-page source, so old and new range share a page. */
	CHECK_EQ(call(SYS_mremap, (long)moved, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, (long)moved + P), -EINVAL,
		 "MREMAP_FIXED onto an overlapping range");
	CHECK_EQ(call(SYS_mremap, (long)moved, P, 2 * P, MREMAP_FIXED, (long)moved + 8 * P), -EINVAL,
		 "MREMAP_FIXED without MREMAP_MAYMOVE");
	call(SYS_munmap, (long)moved, 6 * P, 0, 0, 0);
	call(SYS_munmap, (long)blocker, P, 0, 0, 0);
}

static void test_msync_mincore(void)
{
	char *a = map_anon(3 * P);
	CHECK_EQ(call(SYS_msync, (long)a, P, MS_ASYNC | MS_SYNC, 0, 0), -EINVAL, "msync MS_ASYNC|MS_SYNC");
	CHECK_EQ(call(SYS_mlock, (long)a, P, 0, 0, 0), 0, "mlock of one page");
	CHECK_EQ(call(SYS_msync, (long)a, P, MS_INVALIDATE, 0, 0), -EBUSY, "MS_INVALIDATE on a locked area");
	/* The lock is removed first, as the remaining check is about the hole left by the next line. */
	call(SYS_munlock, (long)a, P, 0, 0, 0);
	call(SYS_munmap, (long)a + P, P, 0, 0, 0);
	CHECK_EQ(call(SYS_msync, (long)a, 3 * P, MS_SYNC, 0, 0), -ENOMEM, "msync of a range with a hole");

	/* mincore fills one byte per page. The 9s are neither of the expected values, so a call that
	   wrote nothing can't pass for "not resident". */
	unsigned char vec[2] = {9, 9};
	char *b = map_anon(2 * P);
	CHECK_EQ(call(SYS_mincore, (long)b + 1, P, (long)vec, 0, 0), -EINVAL, "mincore of an unaligned start");
	CHECK_EQ(call(SYS_mincore, (long)b, 2 * P, (long)vec, 0, 0), 0, "mincore of an untouched area");
	CHECK_EQ(vec[0], 0, "an untouched anonymous page is not resident");
	b[P] = 1;
	call(SYS_mincore, (long)b, 2 * P, (long)vec, 0, 0);
	CHECK(vec[0] == 0 && vec[1] == 1, "the written page is resident, the other not");
}

/* Returns the errno of an mlock of four pages as a positive exit code, with 100 kept for a failed
   set-up. The limit is set while still root, and the user id is dropped afterwards, since the
   limit does not bind a privileged process. A limit of 0 gives EPERM, a limit of two pages ENOMEM. */
static int mlock_unprivileged(long limit)
{
	long rl[2] = {limit, limit};
	if (__syscall2(SYS_setrlimit, RLIMIT_MEMLOCK, (long)rl) || __syscall1(SYS_setuid, 1000))
		return 100;
	char *a = map_anon(4 * P);
	return -call(SYS_mlock, (long)a, 4 * P, 0, 0, 0);
}

static void test_locking(void)
{
	CHECK_EQ(in_child(mlock_unprivileged, 0) >> 8, EPERM, "unprivileged mlock with RLIMIT_MEMLOCK 0");
	CHECK_EQ(in_child(mlock_unprivileged, 2 * P) >> 8, ENOMEM, "unprivileged mlock above the limit");
	CHECK_EQ(call(SYS_mlockall, 0, 0, 0, 0, 0), -EINVAL, "mlockall(0)");

	unsigned char vec[8];
	char *old = map_anon(P);
	CHECK_EQ(call(SYS_mlockall, MCL_FUTURE, 0, 0, 0, 0), 0, "mlockall(MCL_FUTURE)");
	call(SYS_mincore, (long)old, P, (long)vec, 0, 0);
	CHECK_EQ(vec[0], 0, "mlockall(MCL_FUTURE) changes no existing area");
	char *future = map_anon(P);
	call(SYS_mincore, (long)future, P, (long)vec, 0, 0);
	CHECK_EQ(vec[0], 1, "an area mapped after MCL_FUTURE is locked and populated");
	/* This also ends the effect of MCL_FUTURE. Otherwise the area mapped next would be locked from
	   the start, and mlock would not add 8 to the counter. */
	CHECK_EQ(call(SYS_munlockall, 0, 0, 0, 0, 0), 0, "munlockall");

	char *a = map_anon(8 * P);
	/* The counter covers the whole system, so the checks use differences from this value. */
	long before = nr_mlock();
	CHECK(before >= 0, "/proc/vmstat has nr_mlock");
	CHECK_EQ(call(SYS_mlock, (long)a, 8 * P, 0, 0, 0), 0, "mlock of 8 pages");
	CHECK_EQ(nr_mlock() - before, 8, "nr_mlock grows by 8");
	call(SYS_mincore, (long)a, 8 * P, (long)vec, 0, 0);
	CHECK(vec[0] == 1 && vec[7] == 1, "mlock faults the range in");
	/* Unlocks the upper four pages, which splits the area in two; the lower four stay locked until
	   the end of the test. */
	CHECK_EQ(call(SYS_munlock, (long)a + 4 * P, 4 * P, 0, 0, 0), 0, "munlock of half");
	CHECK_EQ(nr_mlock() - before, 4, "nr_mlock drops by 4");
	char *never = map_anon(4 * P);
	/* One page is touched, so that the unlock meets a present page as well as absent ones. */
	never[0] = 1;
	long now = nr_mlock();
	CHECK_EQ(call(SYS_munlock, (long)never, 4 * P, 0, 0, 0), 0, "munlock of a never-locked range");
	CHECK_EQ(nr_mlock(), now, "and no counter changes");
	call(SYS_munlock, (long)a, 4 * P, 0, 0, 0);
	CHECK_EQ(nr_mlock(), before, "unlocking the rest gives every page back");
}

/* Touches twice the RAM (reserved lazily) until something gives. */
static int hog(long unprivileged)
{
	/* 100 and 101 mark a failed set-up. 0 means that every page was touched without a kill, which
	   the callers count as a failure, since they expect SIGKILL. */
	if (unprivileged && __syscall1(SYS_setuid, 1000))
		return 100;
	char *a = (char *)call(SYS_mmap, 0, 2 * RAM, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1);
	if ((long)a < 0 && (long)a > -4096)
		return 101;
	/* One byte per page is enough to make the kernel supply the page. */
	for (long at = 0; at < 2 * RAM; at += P)
		a[at] = 1;
	return 0;
}

/* The text lives in a static buffer that the next call overwrites, so an earlier result must not
   be used after a later one. */
static const char *kernel_log(void)
{
	static char log[65536];
	long n = __syscall3(SYS_syslog, 3, (long)log, sizeof(log) - 1);
	log[n > 0 ? n : 0] = 0;
	return log;
}

static void sleep_forever(void)
{
	long second[2] = {1, 0};
	for (;;)
		__syscall2(SYS_nanosleep, (long)second, 0);
}

/* Sets its own oom_score_adj, holds 8 MiB of touched memory and sleeps. */
static pid_t start_holder(const char *adj, int *ready)
{
	int fds[2];
	pipe(fds);
	pid_t pid = fork();
	if (pid == 0) {
		write_text("/proc/self/oom_score_adj", adj);
		char *a = map_anon(8L << 20);
		for (long at = 0; at < (8L << 20); at += P)
			a[at] = 1;
		/* Sent after the last page is touched. The parent blocks on it, so the memory is in use
		   and the score set before a hog starts. */
		write(fds[1], "r", 1);
		sleep_forever();
	}
	char c;
	*ready = read(fds[0], &c, 1) == 1;
	close(fds[0]);
	close(fds[1]);
	return pid;
}

/* A hog that first forks a sleeping child with its own address space. */
static int hog_with_child(long report_fd)
{
	pid_t child = fork();
	if (child == 0)
		sleep_forever();
	/* The pid is sent before the memory is touched, because this process does not survive hog. The
	   bytes stay in the pipe, where test_oom reads them after the death. */
	write(report_fd, &child, sizeof(child));
	return hog(0);
}

static void test_oom(void)
{
	int status = in_child(hog, 1);
	CHECK_EQ(status & 0x7f, SIGKILL, "a non-root child touching more than RAM dies of SIGKILL");
	const char *log = kernel_log();
	CHECK(strstr(log, " invoked oom-killer: gfp_mask=0x") != 0, "the invoked oom-killer line");
	CHECK(strstr(log, "[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name") != 0,
	      "the task table header");
	CHECK(strstr(log, "Out of memory: Kill process ") != 0, "the kill line");
	CHECK(strstr(log, "Killed process ") != 0 && strstr(log, "anon-rss:") != 0, "the killed-process line");

	int ready = 0;
	pid_t holder = start_holder("-1000", &ready);
	CHECK(ready, "a process with oom_score_adj -1000 holds 8 MiB");
	status = in_child(hog, 0);
	CHECK_EQ(status & 0x7f, SIGKILL, "the hog dies");
	/* Signal 0 delivers nothing and just reports whether the process exists. The holder is then
	   killed and reaped, which gives its 8 MiB back before the next case. */
	CHECK_EQ(__syscall2(SYS_kill, holder, 0), 0, "the process with oom_score_adj -1000 survives");
	__syscall2(SYS_kill, holder, SIGKILL);
	__syscall4(SYS_wait4, holder, 0, 0, 0);

	int fds[2];
	pipe(fds);
	status = in_child(hog_with_child, fds[1]);
	pid_t child = 0;
	read(fds[0], &child, sizeof(child));
	close(fds[0]);
	close(fds[1]);
	CHECK_EQ(status & 0x7f, SIGKILL, "the hog with a child dies in the end");
	char line[64];
	/* The " (" after the number makes it match as a whole: pid 12 does not match a line about 123. */
	snprintf(line, sizeof(line), "Killed process %d (", child);
	CHECK(strstr(kernel_log(), line) != 0, "its child was killed in its place first");

	CHECK_EQ(write_text("/proc/sys/vm/panic_on_oom", "3"), -EINVAL, "panic_on_oom refuses 3");
	CHECK_EQ(write_text("/proc/sys/vm/panic_on_oom", "2"), 1, "panic_on_oom accepts 2");
	CHECK_EQ(write_text("/proc/sys/vm/panic_on_oom", "1"), 1, "panic_on_oom accepts 1");
	/* Ending on 0 matters: with another value left behind, a later memory shortage could panic the
	   kernel instead of killing a process. */
	CHECK_EQ(write_text("/proc/sys/vm/panic_on_oom", "0"), 1, "panic_on_oom accepts 0");
	CHECK_EQ(proc_value("/proc/sys/vm/panic_on_oom", 0), 0, "panic_on_oom reads back 0");
}

int main(void)
{
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	CHECK_EQ(call(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0, "proc mounts");
	test_mprotect();
	test_mremap();
	test_msync_mincore();
	test_locking();
	test_oom();
	return quarn_test_finish();
}
