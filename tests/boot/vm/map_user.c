/*
 * Address spaces from a program of the shipped kernel: the order of the
 * mmap checks (anonymous and file mappings), copy-on-write after fork, the
 * program break against a neighbouring mapping, munmap at the area limit,
 * the strict overcommit mode for an ordinary user, stack growth against
 * RLIMIT_STACK, and /proc/self/maps. Checks that need another user run in
 * a child whose exit status carries the result.
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Drives the kernel's memory calls mostly through raw system calls, so failures come back as
   negative error numbers and are compared directly. main mounts proc first, because the sysctl,
   meminfo and maps helpers read files below it. State carries over between the checks:
   check_mmap_order creates /mapped, which check_areas_and_charges opens again, and the overcommit
   settings are put back after use. Children hold whatever would harm the parent, such as a changed
   user, a lowered stack limit or a fatal signal. */
#define SYS_mount 4021
#define SYS_setrlimit 4075
#define SYS_getrlimit 4076
#define SYS_mmap2 4210
#define SYS_syslog 4103
#define SYS_remap_file_pages 4251

#define EPERM 1
#define EBADF 9
#define ENOMEM 12
#define EACCES 13
#define EINVAL 22
#define EOVERFLOW 79

#define PROT_NONE 0
#define PROT_READ 1
#define PROT_WRITE 2
/* The mapping flags use the MIPS numbering, which differs from other architectures; MAP_ANONYMOUS,
   for one, is 0x20 on x86. */
#define MAP_SHARED 0x1
#define MAP_PRIVATE 0x2
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x800
#define MAP_GROWSDOWN 0x1000
#define MAP_HUGETLB 0x80000
#define ANON (MAP_PRIVATE | MAP_ANONYMOUS)

#define RLIMIT_STACK 3
#define SIGSEGV 11

/* pgoff counts 4096-byte units, unlike the byte offset of SYS_mmap. The result is an address or a
   negative error; MIPS user addresses lie below 0x80000000, so a sign test tells them apart. */
static long mmap2(unsigned long addr, unsigned long len, long prot, long flags, long fd, unsigned long pgoff)
{
	return __syscall6(SYS_mmap2, addr, len, prot, flags, fd, pgoff);
}

static long munmap(unsigned long addr, unsigned long len) { return __syscall2(SYS_munmap, addr, len); }
/* The kernel reports the current break whether or not it moved, so a refusal shows only as a
   result different from the request. */
static unsigned long brk(unsigned long to) { return __syscall1(SYS_brk, to); }
/* Action 3 copies the kernel log without consuming it, so repeated searches see the same messages.
   Returns the number of matches, or -1 if the log cannot be read; text must not be empty. */
static int log_count(const char *text)
{
	static char log[65536];
	long n = __syscall3(SYS_syslog, 3, (long)log, sizeof(log) - 1);
	if (n < 0)
		return -1;
	log[n] = 0;
	int count = 0;
	for (char *at = log; (at = strstr(at, text)) != 0; at++)
		count++;
	return count;
}

/* Stores the raw wait status: an exit code sits in bits 8 to 15, a fatal signal in the low seven
   bits. */
static long wait_child(long pid, int *status) { return __syscall4(SYS_wait4, pid, (long)status, 0, 0); }

static long sys_open(const char *path, long flags, long mode) { return __syscall3(SYS_open, (long)path, flags, mode); }

/* Write text into a sysctl file: the write's result. */
static long put_sysctl(const char *path, const char *text)
{
	long fd = sys_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	/* The write's result is kept before the close, so a value the kernel refuses comes back as a
	   negative error. */
	long n = __syscall3(SYS_write, fd, (long)text, strlen(text));
	close(fd);
	return n;
}

static long get_sysctl(const char *path)
{
	/* Zero-filled and read one byte short, so strtol always finds a terminator. An open failure is
	   returned as a negative number in place of a value. */
	char buf[32] = {0};
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	__syscall3(SYS_read, fd, (long)buf, sizeof(buf) - 1);
	close(fd);
	return strtol(buf, 0, 10);
}

/* Run fn in a child as uid 1000; its exit status is fn's number of failed
 * expectations (0: all held). */
static int as_user(int (*fn)(void))
{
	long pid = fork();
	if (pid == 0) {
		/* Exit code 100 marks a failed setuid; the functions run here count at most a few
		   failures, so it stays distinct. */
		if (setuid(1000))
			_exit(100);
		_exit(fn());
	}
	int status = -1;
	wait_child(pid, &status);
	/* This is the raw status, so one failed expectation gives 256, not 1; callers compare it with
	   0. */
	return status;
}

static int user_fixed_low(void)
{
	int bad = 0;
	bad += mmap2(0, 4096, PROT_READ, ANON | MAP_FIXED, -1, 0) != -EPERM;
	/* The address is both unaligned and below 4096, so EINVAL here shows that alignment is checked
	   before permission. */
	bad += mmap2(0x800, 4096, PROT_READ, ANON | MAP_FIXED, -1, 0) != -EINVAL; /* unaligned fixed address */
	return bad;
}

static void check_mmap_order(void)
{
	/* Several rows are wrong in more than one way, and the expected error shows which check comes
	   first. Rounding 0xfffff001 up to a page wraps to 0 in 32 bits, and page offset 0xffffffff
	   plus two pages wraps as well. */
	static const struct {
		unsigned long len;
		long flags, fd;
		unsigned long pgoff;
		long expected;
		const char *name;
	} cases[] = {
		{4096, MAP_PRIVATE, 77, 0, -EBADF, "a file mapping of a closed descriptor: EBADF"},
		{0, MAP_PRIVATE | MAP_HUGETLB, 77, 0, -EBADF, "EBADF comes before MAP_HUGETLB"},
		{0, ANON | MAP_HUGETLB, -1, 0, -EINVAL, "MAP_HUGETLB: EINVAL"},
		{0, ANON, -1, 0, -EINVAL, "length 0: EINVAL"},
		{0xfffff001, ANON, -1, 0, -ENOMEM, "length 0xfffff001: ENOMEM"},
		{8192, ANON, -1, 0xffffffff, -EOVERFLOW, "a page offset that wraps: EOVERFLOW"},
		{4096, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, -1, 0, -EINVAL, "shared anonymous with MAP_GROWSDOWN: EINVAL"},
		{4096, MAP_ANONYMOUS, -1, 0, -EINVAL, "no mapping type: EINVAL"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		CHECK_EQ(mmap2(0, cases[i].len, PROT_READ, cases[i].flags, cases[i].fd, cases[i].pgoff), cases[i].expected,
			 cases[i].name);
	CHECK_EQ(__syscall6(SYS_mmap, 0, 4096, PROT_READ, ANON, -1, 100), -EINVAL, "mmap with an unaligned byte offset: EINVAL");

	/* A file of two pages. */
	long fd = sys_open("/mapped", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0, "a file to map");
	static char page[8192];
	memset(page, 'f', sizeof(page));
	CHECK_EQ(__syscall3(SYS_write, fd, (long)page, sizeof(page)), sizeof(page), "two pages written");
	close(fd);

	long wr = sys_open("/mapped", O_WRONLY, 0);
	/* Even a private, read-only mapping must read the file, so a write-only descriptor is not
	   enough. */
	CHECK_EQ(mmap2(0, 4096, PROT_READ, MAP_PRIVATE, wr, 0), -EACCES, "a file opened write-only: EACCES");
	CHECK_EQ(mmap2(0, 4096, PROT_WRITE, MAP_SHARED, wr, 0), -EACCES, "also shared and writable");
	close(wr);

	long ro = sys_open("/mapped", O_RDONLY, 0);
	CHECK_EQ(mmap2(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0), -EACCES,
		 "MAP_SHARED with PROT_WRITE on an O_RDONLY file: EACCES");
	/* Kept mapped until the end of the file checks, so that the private write below can be
	   compared against the file's contents. */
	long shared = mmap2(0, 4096, PROT_READ, MAP_SHARED, ro, 0);
	CHECK(shared > 0 && *(volatile char *)shared == 'f', "MAP_SHARED read-only on it works");
	long priv = mmap2(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, ro, 0);
	CHECK(priv > 0, "MAP_PRIVATE with PROT_WRITE on an O_RDONLY file succeeds");
	if (priv > 0) {
		CHECK_EQ(*(volatile char *)(priv + 4096), 'f', "the private mapping reads the file");
		*(volatile char *)priv = 'p';
		CHECK_EQ(*(volatile char *)priv, 'p', "and takes a private write");
		CHECK_EQ(*(volatile char *)shared, 'f', "which the file does not see");
		munmap(priv, 8192);
	}
	munmap(shared, 4096);
	close(ro);

	CHECK_EQ(as_user(user_fixed_low), 0, "MAP_FIXED below 4096 without CAP_SYS_RAWIO: EPERM");
	long low = mmap2(0x1000, 4096, PROT_READ, ANON | MAP_FIXED, -1, 0);
	CHECK_EQ(low, 0x1000, "MAP_FIXED at 4096 is allowed");
	munmap(0x1000, 4096);
}

static int pipe_fds[2];

/* Two pipes put the steps in order: the child writes, the parent checks and then writes, the child
   checks and exits. Without them either side could look before the other had written, and the test
   would prove nothing. */
static void check_cow(void)
{
	volatile int *word = (volatile int *)mmap2(0, 4096, PROT_READ | PROT_WRITE, ANON, -1, 0);
	*word = 1;
	int to_child[2], to_parent[2];
	pipe(to_child);
	pipe(to_parent);
	char c = 0;
	long pid = fork();
	if (pid == 0) {
		int bad = 0;
		bad |= *word != 1;
		*word = 2; /* the first writer copies */
		write(to_parent[1], "w", 1);
		read(to_child[0], &c, 1);
		/* Each failure has its own bit, so a wait status of 0x100 means a wrong inherited value
		   and 0x200 that the parent's write leaked through. */
		bad |= (*word != 2) << 1; /* the parent's write is not seen */
		_exit(bad);
	}
	read(to_parent[0], &c, 1);
	CHECK_EQ(*word, 1, "copy-on-write: the child's write is invisible to the parent");
	*word = 3; /* now the only mapper of the old page: reuses it */
	CHECK_EQ(*word, 3, "the parent writes its own page");
	write(to_child[1], "p", 1);
	int status = -1;
	wait_child(pid, &status);
	CHECK_EQ(status, 0, "and the parent's write is invisible to the child");
	CHECK_EQ(*word, 3, "the parent's value stays after the child exited");
	close(to_child[0]);
	close(to_child[1]);
	close(to_parent[0]);
	close(to_parent[1]);
	munmap((unsigned long)word, 4096);
	(void)pipe_fds;
}

static void check_brk(void)
{
	unsigned long start = brk(0);
	CHECK(start > 0, "brk(0) reports the break");
	CHECK_EQ(brk(0x1000), start, "a break below the data end returns the old break");
	CHECK_EQ(brk(start + 8192), start + 8192, "growth returns the new break");
	*(volatile char *)(start + 8191) = 1;
	CHECK_EQ(brk(start + 100), start + 100, "shrinking returns the new break");
	/* Suppose start is 0x412000: top becomes 0x413000 and wall 0x417000. The break may reach
	   0x416000, but 0x416001 would need the page that touches the wall and is refused. */
	unsigned long top = (start + 100 + 4095) & ~4095ul;
	unsigned long wall = top + 4 * 4096;
	CHECK_EQ(mmap2(wall, 4096, PROT_READ, ANON | MAP_FIXED, -1, 0), wall, "a mapping above the heap");
	CHECK_EQ(brk(wall - 4096), wall - 4096, "the heap may grow to one page below it");
	CHECK_EQ(brk(wall - 4095), wall - 4096, "not into the page just below it: the old break comes back");
	munmap(wall, 4096);
	/* Gives the heap back, so later checks start from the original break. */
	brk(start);
}

/* The maps file has one line per area. Counting newlines works however the reads split the text,
   so the file may be longer than the buffer. */
static unsigned long count_areas(void)
{
	static char text[65536];
	long fd = sys_open("/proc/self/maps", O_RDONLY, 0);
	unsigned long lines = 0;
	long n;
	while ((n = __syscall3(SYS_read, fd, (long)text, sizeof(text))) > 0)
		for (long i = 0; i < n; i++)
			lines += text[i] == '\n';
	close(fd);
	return lines;
}

static long meminfo_kb(const char *field)
{
	static char text[4096];
	long fd = sys_open("/proc/meminfo", O_RDONLY, 0);
	long n = __syscall3(SYS_read, fd, (long)text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = 0;
	char *at = strstr(text, field);
	/* Skips the field name and one more character, and strtol passes over the remaining blanks.
	   field should include the colon; -1 means it was not found. */
	return at ? strtol(at + strlen(field) + 1, 0, 10) : -1;
}

/* Merging, splitting by a fixed mapping, the break within a page, the
 * overcommit modes 0 and 1 with a charge larger than the board's memory,
 * and the exclusive ratio/kbytes settings. */
static void check_areas_and_charges(void)
{
	/* The checks below compare differences from this baseline, so the program's own areas do not
	   matter. */
	unsigned long before = count_areas();
	long a = mmap2(0, 4096, PROT_READ | PROT_WRITE, ANON, -1, 0);
	long b = mmap2(a - 4096, 4096, PROT_READ | PROT_WRITE, ANON | MAP_FIXED, -1, 0);
	CHECK_EQ(b, a - 4096, "a fixed mapping just below another");
	CHECK_EQ(count_areas(), before + 1, "merges with its compatible neighbour: one more area, not two");
	/* Different protection cannot share an area, so the merged one is cut: a read-only page below
	   and the writable page still at a. */
	CHECK_EQ(mmap2(a - 4096, 4096, PROT_READ, ANON | MAP_FIXED, -1, 0), a - 4096, "a fixed read-only page over the first half");
	CHECK_EQ(count_areas(), before + 2, "splits the area and keeps the rest");
	*(volatile char *)a = 1;
	/* One call removes both neighbouring areas, although their protections differ. */
	munmap(a - 4096, 8192);
	CHECK_EQ(count_areas(), before, "both gone after munmap");

	unsigned long start = brk(0);
	CHECK_EQ(brk(start + 100), start + 100, "brk inside the current page");
	CHECK_EQ(brk(start + 200), start + 200, "only stores the new break");
	brk(start);

	CHECK_EQ(mmap2(0, 0x10000000, PROT_READ | PROT_WRITE, ANON, -1, 0), -ENOMEM,
		 "mode 0: one private writable charge of 256 MiB is refused");
	CHECK(mmap2(0, 0x10000000, PROT_READ, ANON, -1, 0) > 0, "a read-only one is not charged");
	/* Sampled before the mode changes, as the base for the growth test. */
	long committed = meminfo_kb("Committed_AS:");
	CHECK(committed >= 0, "meminfo shows Committed_AS");
	put_sysctl("/proc/sys/vm/overcommit_memory", "1");
	long big = mmap2(0, 0x10000000, PROT_READ | PROT_WRITE, ANON, -1, 0);
	CHECK(big > 0, "mode 1: the same charge is allowed");
	/* The field is in kB, and 0x40000 kB is 256 MiB, the size of the mapping just made. */
	CHECK(meminfo_kb("Committed_AS:") >= committed + 0x40000, "and the committed count grows by it");
	munmap(big, 0x10000000);
	/* Back to mode 0, or the remaining mappings would run under the permissive policy. */
	put_sysctl("/proc/sys/vm/overcommit_memory", "0");

	/* A successful write returns the number of bytes, here the four digits. */
	CHECK_EQ(put_sysctl("/proc/sys/vm/overcommit_kbytes", "1000"), 4, "overcommit_kbytes 1000");
	CHECK_EQ(get_sysctl("/proc/sys/vm/overcommit_ratio"), 0, "sets overcommit_ratio to 0");
	CHECK(put_sysctl("/proc/sys/vm/overcommit_ratio", "x") < 0, "a ratio that does not parse is refused");
	CHECK_EQ(get_sysctl("/proc/sys/vm/overcommit_kbytes"), 1000, "and changes neither");
	CHECK_EQ(put_sysctl("/proc/sys/vm/overcommit_ratio", "50"), 2, "overcommit_ratio 50");
	CHECK_EQ(get_sysctl("/proc/sys/vm/overcommit_kbytes"), 0, "sets overcommit_kbytes to 0");

	/* Needs the two-page file left behind by check_mmap_order. */
	long fd = sys_open("/mapped", O_RDWR, 0);
	long shared = mmap2(0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_EQ(__syscall6(SYS_remap_file_pages, shared, 4096, 1, 1, 0, 0), -EINVAL, "remap_file_pages with prot 1: EINVAL");
	/* The arguments are start, size, prot, page offset and flags: the first page of the window now
	   shows file page 1, and the next call puts file page 0 in the second, swapping the two. */
	CHECK_EQ(__syscall6(SYS_remap_file_pages, shared, 4096, 0, 1, 0, 0), 0, "remap_file_pages of a shared file area");
	CHECK_EQ(__syscall6(SYS_remap_file_pages, shared + 4096, 4096, 0, 0, 0, 0), 0, "twice");
	/* Three calls have been made by now, so a count of 1 shows the message is not repeated for
	   each. */
	CHECK(log_count("uses deprecated remap_file_pages() syscall. See Documentation/vm/remap_file_pages.txt.\n") == 1,
	      "the deprecation message is printed once");
	CHECK(log_count("mmap: map_user (") == 1, "naming the program");
	munmap(shared, 8192);
	close(fd);
}

static void check_munmap(void)
{
	/* Three pages, so that removing the middle one would leave two separate areas. */
	long a = mmap2(0, 3 * 4096, PROT_READ, ANON, -1, 0);
	CHECK_EQ(munmap(a + 1, 4096), -EINVAL, "munmap with an unaligned start: EINVAL");
	CHECK_EQ(munmap(0x10000000, 4096), 0, "munmap of a range without areas: 0");
	CHECK_EQ(munmap(a, 0), -EINVAL, "munmap of length 0: EINVAL");

	long max = get_sysctl("/proc/sys/vm/max_map_count");
	CHECK_EQ(max, 65530, "max_map_count is 65530");
	/* Fill the address space up to the limit with one-page areas that
	 * alternate in protection, so that no two merge. */
	long failed = 0, n = 0;
	/* The inner loop assumes each mapping adds one area; the outer loop counts again and tops up
	   any shortfall, for instance after a merge. The area at a is read-only, a protection the
	   filler never uses, so none of them joins it. */
	for (unsigned long have = count_areas(); have < (unsigned long)max; have = count_areas())
		for (; have < (unsigned long)max; have++, n++)
			failed += mmap2(0, 4096, (n & 1) ? PROT_NONE : PROT_READ | PROT_WRITE, ANON, -1, 0) < 0;
	CHECK_EQ(failed, 0, "areas up to max_map_count");
	/* Cutting out the middle turns one area into two, which would exceed the limit. */
	CHECK_EQ(munmap(a + 4096, 4096), -ENOMEM, "munmap of the middle of an area at max_map_count: ENOMEM");
	CHECK_EQ(*(volatile char *)(a + 4096), 0, "which is still mapped");
	/* Trimming an end only shortens the area, so the count does not grow and the limit does not
	   apply. */
	CHECK_EQ(munmap(a, 4096), 0, "unmapping its first page needs no new area");
}


static void check_overcommit(void)
{
	CHECK_EQ(get_sysctl("/proc/sys/vm/overcommit_memory"), 0, "overcommit_memory is 0");
	CHECK_EQ(put_sysctl("/proc/sys/vm/overcommit_memory", "3"), -EINVAL, "overcommit_memory refuses 3");
	CHECK_EQ(get_sysctl("/proc/sys/vm/overcommit_memory"), 0, "and stays 0");
	/* In mode 2 with ratio 0 nobody may fork (the copy is charged): the
	 * ordinary user's process exists first and waits for the switch. */
	int go[2];
	pipe(go);
	long pid = fork();
	if (pid == 0) {
		char c;
		if (setuid(1000))
			_exit(100);
		/* The user is changed before this wait, so once released the child only has to try the two
		   mappings. */
		read(go[0], &c, 1);
		int bad = mmap2(0, 4096, PROT_READ | PROT_WRITE, ANON, -1, 0) != -ENOMEM;
		bad |= (mmap2(0, 4096, PROT_READ, ANON, -1, 0) <= 0) << 1; /* read-only areas are not charged */
		_exit(bad);
	}
	/* The ratio is set while mode 0 is still active; the limit takes effect with the switch to
	   mode 2 on the next line. */
	CHECK_EQ(put_sysctl("/proc/sys/vm/overcommit_ratio", "0"), 1, "overcommit_ratio 0");
	CHECK_EQ(put_sysctl("/proc/sys/vm/overcommit_memory", "2"), 1, "overcommit_memory 2");
	/* Sent only after both settings are in place, so the child cannot map under the old policy. */
	write(go[1], "g", 1);
	int status = -1;
	wait_child(pid, &status);
	CHECK_EQ(status, 0, "mode 2, ratio 0: a private writable mapping of a non-administrator fails with ENOMEM; "
			    "a read-only one is not charged");
	close(go[0]);
	close(go[1]);
	/* check_stack forks right after this, which mode 2 with ratio 0 would refuse. */
	put_sysctl("/proc/sys/vm/overcommit_memory", "0");
	put_sysctl("/proc/sys/vm/overcommit_ratio", "50");
	CHECK_EQ(get_sysctl("/proc/sys/vm/overcommit_ratio"), 50, "ratio back to 50");
}

/* Matches the two 32-bit words the old setrlimit call reads, since unsigned long is 32 bits in
   o32. */
struct rlimit32 {
	unsigned long cur, max;
};

/* Writes one byte the given distance below the current stack pointer without moving it, so the
   kernel has to grow the stack or raise SIGSEGV. */
static void touch_below(unsigned long distance)
{
	unsigned long sp;
	__asm__ volatile("move %0, $sp" : "=r"(sp));
	*(volatile char *)(sp - distance) = 1;
}

static void check_stack(void)
{
	for (int far = 0; far < 2; far++) {
		long pid = fork();
		if (pid == 0) {
			/* The soft limit of 256 KiB lies between the two distances, 128 KiB and 512 KiB. It is
			   set in a child, so neither the limit nor the crash reaches the parent. */
			struct rlimit32 r = {256 * 1024, 0x7fffffff};
			__syscall2(SYS_setrlimit, RLIMIT_STACK, (long)&r);
			touch_below(far ? 512 * 1024 : 128 * 1024);
			_exit(7);
		}
		int status = -1;
		wait_child(pid, &status);
		/* A death by signal 11 gives status 11, while _exit(7) gives 7 << 8 = 0x700, so the two
		   outcomes cannot be confused. */
		if (far)
			CHECK_EQ(status, SIGSEGV, "a stack touch farther below the top than RLIMIT_STACK: SIGSEGV");
		else
			CHECK_EQ(status, 7 << 8, "a touch within RLIMIT_STACK grows the stack");
	}
}

static void check_maps(void)
{
	static char text[8192];
	long area = mmap2(0, 2 * 4096, PROT_READ | PROT_WRITE, ANON, -1, 0);
	long fd = sys_open("/proc/self/maps", O_RDONLY, 0);
	long n = __syscall3(SYS_read, fd, (long)text, sizeof(text) - 1);
	close(fd);
	CHECK(n > 0, "/proc/self/maps reads");
	text[n > 0 ? n : 0] = 0;
	char line[80];
	/* The whole line must match, including both addresses, so this also requires that the two
	   pages form an area of their own, not merged with a neighbour. */
	snprintf(line, sizeof(line), "%08lx-%08lx rw-p 00000000 00:00 0 \n", area, area + 8192);
	CHECK(strstr(text, line) != 0, "an anonymous area's line");
	CHECK(strstr(text, " [stack]\n") != 0, "the stack is named [stack]");
	CHECK(strstr(text, " [vdso]\n") != 0, "the vDSO is named [vdso]");
	CHECK(strstr(text, "/bin/map_user\n") != 0, "the program's areas name its file");
	munmap(area, 2 * 4096);
}

int main(void)
{
	/* The result is not checked, so an existing directory does no harm; the mount that follows is
	   what counts. */
	mkdir("/proc", 0555);
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	check_mmap_order();
	check_cow();
	check_brk();
	check_overcommit();
	check_stack();
	check_maps();
	check_areas_and_charges();
	check_munmap(); /* last: it leaves the address space full */
	return quarn_test_finish();
}
