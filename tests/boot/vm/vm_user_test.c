/*
 * Address spaces as a user program sees them, run by the vm_user test
 * kernel (vm_user_runner.cpp): mmap's checks, munmap, brk, overcommit,
 * copy-on-write after fork, stack growth and the signals of bad accesses.
 * Test calls of the kernel: 4017 arms the signal catcher, 4018 the frame
 * behind an address, 4028 the turn shared with a child (set, then wait), 4031 writes a vm
 * sysctl, 4032 sets a capability, 4035 a resource limit.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define TEST_PFN 4018
#define TEST_TURN 4028
#define TEST_SYSCTL 4031
#define TEST_CAP 4032
#define TEST_RLIMIT 4035

#define SYS_MMAP 4090
#define SYS_MUNMAP 4091
#define SYS_BRK 4045
#define SYS_MMAP2 4210
#define SYS_WAITPID 4007

#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define MAP_SHARED 0x1
#define MAP_PRIVATE 0x2
#define MAP_FIXED 0x10
/* MIPS numbers some constants differently from most platforms: MAP_ANONYMOUS is 0x800 here, not
   0x20, and EOVERFLOW below is 79, not 75. */
#define MAP_ANONYMOUS 0x800
#define MAP_HUGETLB 0x80000
#define MAP_FAILED ((void *)-1)

#define CAP_SYS_RAWIO 17
#define CAP_SYS_ADMIN 21
#define RLIMIT_STACK 3
#define RLIM_INFINITY 0x7fffffff

#define SIGSEGV 11
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2

#define PAGE 4096UL
#define EOVERFLOW 79

/* The kernel side writes this record word by word at offsets 0, 4, 8 and 12, so the order and the
   32-bit size of the fields must stay in step with deliver_to_catch. */
struct caught {
	int signo;
	int code;
	unsigned long addr;
	unsigned long epc;
};
/* Returns the signal that fn raised, or 0 if fn ran to its end. On 0 the record is not written, so
   its fields mean something only after a signal. */
int catch_signal(void (*fn)(void), struct caught *record);

static long mmap_call(unsigned long addr, unsigned long len, long prot, long flags, long fd, long off)
{
	return syscall(SYS_MMAP, (long)addr, (long)len, prot, flags, fd, off);
}

static void *anon(unsigned long len, long prot)
{
	return (void *)mmap_call(0, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

/* Two equal results mean the same physical page. The fork tests compare them before and after a
   write to tell a copy from a reuse. */
static unsigned long pfn(const void *p) { return (unsigned long)syscall(TEST_PFN, (long)p, 0, 0, 0, 0, 0); }

/* ---- mmap ------------------------------------------------------------------------ */

static void test_mmap_checks(void)
{
	/* Length 0xfffff001 rounded up to whole pages becomes 0 in 32 bits, so it must be refused and
	   not taken as empty. Page offset 0xffffffff plus two pages wraps as well; only mmap2 can pass
	   such an offset, because mmap's byte offset shrinks to at most 0xfffff pages. */
	struct {
		unsigned long len;
		long flags, fd, off;
		int mmap2;
		int err;
		const char *what;
	} cases[] = {
		{0, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, 0, EINVAL, "mmap of length 0: EINVAL"},
		{0xfffff001, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, 0, ENOMEM, "mmap of length 0xfffff001: ENOMEM"},
		{2 * PAGE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0xffffffff, 1, EOVERFLOW,
		 "mmap2 with a wrapping page offset: EOVERFLOW"},
		{PAGE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0, 0, EINVAL, "MAP_HUGETLB: EINVAL"},
		{PAGE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 100, 0, EINVAL, "mmap with an unaligned byte offset: EINVAL"},
		{PAGE, MAP_PRIVATE, 77, 0, 0, EBADF, "mmap of a descriptor that is not open: EBADF"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* Cleared each time so that an error left by the previous case cannot satisfy the check. */
		errno = 0;
		long r = syscall(cases[i].mmap2 ? SYS_MMAP2 : SYS_MMAP, 0, (long)cases[i].len, PROT_READ | PROT_WRITE,
				 cases[i].flags, cases[i].fd, cases[i].off);
		CHECK_EQ(r, -1, cases[i].what);
		CHECK_EQ(errno, cases[i].err, cases[i].what);
	}

	/* The capability stays as set until changed, so it is given back once the refusal has been
	   checked. */
	syscall(TEST_CAP, CAP_SYS_RAWIO, 0, 0, 0, 0, 0);
	errno = 0;
	CHECK_EQ(mmap_call(0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), -1,
		 "MAP_FIXED below 4096 without CAP_SYS_RAWIO fails");
	CHECK_EQ(errno, EPERM, "with EPERM");
	syscall(TEST_CAP, CAP_SYS_RAWIO, 1, 0, 0, 0, 0);

	unsigned *p = anon(3 * PAGE, PROT_READ | PROT_WRITE);
	CHECK(p != MAP_FAILED, "an anonymous private mapping");
	/* The index counts 4-byte words: PAGE / 4 is 1024, the first word of the second page, and 2 *
	   PAGE / 4 the first word of the third. */
	CHECK_EQ(p[PAGE / 4], 0, "reads zero");
	p[0] = 1;
	p[2 * PAGE / 4] = 3;
	CHECK_EQ(p[0] + p[2 * PAGE / 4], 4, "writes stay");
	unsigned *q = (unsigned *)mmap_call(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(q != p && q != MAP_FAILED, "a second mapping elsewhere");

	errno = 0;
	CHECK_EQ(syscall(SYS_MUNMAP, (long)p + 1, (long)PAGE, 0, 0, 0, 0), -1, "munmap with an unaligned start fails");
	CHECK_EQ(errno, EINVAL, "with EINVAL");
	CHECK_EQ(syscall(SYS_MUNMAP, 0x20000000, (long)PAGE, 0, 0, 0, 0), 0, "munmap of a range without areas: 0");
	/* Cuts one area into two. The word in the third page must survive, and the later munmap of all
	   three pages has to accept the hole. */
	CHECK_EQ(syscall(SYS_MUNMAP, (long)p + PAGE, (long)PAGE, 0, 0, 0, 0), 0, "munmap of the middle page");
	CHECK_EQ(p[2 * PAGE / 4], 3, "the page above stays");
	syscall(SYS_MUNMAP, (long)p, (long)(3 * PAGE), 0, 0, 0, 0);
	syscall(SYS_MUNMAP, (long)q, (long)PAGE, 0, 0, 0, 0);
}

/* munmap of the middle of an area at max_map_count: areas that cannot
 * merge (alternating protections) until mmap itself refuses. */
static void test_map_count_limit(void)
{
	/* Mapped before the area table is filled: unmapping its middle page later turns one area into
	   two, which needs a free entry. */
	char *big = anon(3 * PAGE, PROT_READ | PROT_WRITE);
	/* 65530 single pages from here end near 0x1fffa000, and MAP_FIXED keeps them adjacent. */
	const unsigned long base = 0x10000000;
	unsigned long n = 0;
	for (;; n++) {
		/* Even pages are writable and odd ones read-only. Neighbours therefore always differ and
		   cannot merge, so each call costs one area. */
		long r = mmap_call(base + n * PAGE, PAGE, (n & 1) ? PROT_READ : PROT_READ | PROT_WRITE,
				   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		if (r == -1)
			break;
	}
	CHECK_EQ(errno, ENOMEM, "mmap stops with ENOMEM past max_map_count");
	/* The count stays a little under the limit because the program, its stack and big use areas
	   too. */
	CHECK(n > 65000, "after about 65530 areas");
	errno = 0;
	CHECK_EQ(syscall(SYS_MUNMAP, (long)big + PAGE, (long)PAGE, 0, 0, 0, 0), -1,
		 "munmap of the middle of an area at max_map_count fails");
	CHECK_EQ(errno, ENOMEM, "with ENOMEM");
	/* Removes whole areas, so no split is needed and it works at the limit. It frees the entries
	   that the munmap of big's middle page then needs. */
	CHECK_EQ(syscall(SYS_MUNMAP, (long)base, (long)(n * PAGE), 0, 0, 0, 0), 0, "unmapping the little areas");
	CHECK_EQ(syscall(SYS_MUNMAP, (long)big + PAGE, (long)PAGE, 0, 0, 0, 0), 0, "then the middle unmaps");
	syscall(SYS_MUNMAP, (long)big, (long)(3 * PAGE), 0, 0, 0, 0);
}

/* ---- brk ------------------------------------------------------------------------- */

static void test_brk(void)
{
	/* An address of 0 lies below the data end, so the call changes nothing and reports the current
	   break. */
	unsigned long cur = (unsigned long)syscall(SYS_BRK, 0, 0, 0, 0, 0, 0);
	CHECK(cur != 0 && !(cur & (PAGE - 1)), "the initial break is the page after the program");
	CHECK_EQ(syscall(SYS_BRK, 0x1000, 0, 0, 0, 0, 0), (long)cur, "a break below the data end returns the old one");
	/* An unaligned break is returned exactly as asked, although memory comes in whole pages: the
	   last 8 bytes open a third page, which the write below touches. */
	CHECK_EQ(syscall(SYS_BRK, (long)(cur + 2 * PAGE + 8), 0, 0, 0, 0, 0), (long)(cur + 2 * PAGE + 8),
		 "growth returns the new break");
	char *heap = (char *)cur;
	heap[2 * PAGE + 4] = 'h';
	CHECK_EQ(heap[2 * PAGE + 4], 'h', "the new heap is usable");

	/* Another mapping 5 pages above the break's page: growing into the
	 * page just below it fails. */
	unsigned long top = cur + 3 * PAGE;
	/* top is cur + 3 pages, the end of the heap's last page, so this mapping starts at cur + 5
	   pages. */
	long m = mmap_call(top + 2 * PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	CHECK_EQ(m, (long)(top + 2 * PAGE), "a mapping above the heap");
	/* This break would need the page at cur + 4 pages, which touches the mapping. A refused brk
	   returns the unchanged break, hence the comparison with the earlier value and not with -1. */
	CHECK_EQ(syscall(SYS_BRK, (long)(top + PAGE + 16), 0, 0, 0, 0, 0), (long)(cur + 2 * PAGE + 8),
		 "growth into the page just below another mapping fails");
	/* Ends exactly at cur + 4 pages, leaving one free page below the mapping. */
	CHECK_EQ(syscall(SYS_BRK, (long)(top + PAGE), 0, 0, 0, 0, 0), (long)(top + PAGE), "up to one page short of it");
	CHECK_EQ(syscall(SYS_BRK, (long)cur, 0, 0, 0, 0, 0), (long)cur, "shrinking back");
	syscall(SYS_MUNMAP, (long)(top + 2 * PAGE), (long)PAGE, 0, 0, 0, 0);
}

/* ---- overcommit -------------------------------------------------------------------- */

static void test_overcommit(void)
{
	errno = 0;
	CHECK_EQ(syscall(TEST_SYSCTL, (long)"overcommit_memory", (long)"3", 0, 0, 0, 0), -1,
		 "overcommit_memory refuses 3");
	CHECK_EQ(errno, EINVAL, "with EINVAL");
	/* From here until mode 0 is restored, new private writable memory is refused to this program,
	   so nothing in between may depend on getting any. */
	CHECK_EQ(syscall(TEST_SYSCTL, (long)"overcommit_memory", (long)"2", 0, 0, 0, 0), 0, "overcommit_memory 2");
	CHECK_EQ(syscall(TEST_SYSCTL, (long)"overcommit_ratio", (long)"0", 0, 0, 0, 0), 0, "overcommit_ratio 0");
	syscall(TEST_CAP, CAP_SYS_ADMIN, 0, 0, 0, 0, 0);
	errno = 0;
	CHECK(anon(PAGE, PROT_READ | PROT_WRITE) == MAP_FAILED,
	      "a non-administrator's private writable mapping fails in mode 2 with ratio 0");
	CHECK_EQ(errno, ENOMEM, "with ENOMEM");
	/* A private read-only mapping cannot get pages of its own through writes, so it succeeds even
	   while the limit refuses the writable one. */
	void *ro = anon(PAGE, PROT_READ);
	CHECK(ro != MAP_FAILED, "a read-only mapping is not charged");
	syscall(SYS_MUNMAP, (long)ro, (long)PAGE, 0, 0, 0, 0);
	/* The capability, ratio and mode are global to the test kernel; left as they were, they would
	   make the later mappings and the fork fail. */
	syscall(TEST_CAP, CAP_SYS_ADMIN, 1, 0, 0, 0, 0);
	syscall(TEST_SYSCTL, (long)"overcommit_ratio", (long)"50", 0, 0, 0, 0);
	syscall(TEST_SYSCTL, (long)"overcommit_memory", (long)"0", 0, 0, 0, 0);
	void *rw = anon(PAGE, PROT_READ | PROT_WRITE);
	CHECK(rw != MAP_FAILED, "mode 0 again: the mapping succeeds");
	syscall(SYS_MUNMAP, (long)rw, (long)PAGE, 0, 0, 0, 0);
}

/* ---- copy-on-write after fork -------------------------------------------------------- */

static unsigned *shared_area;

/* Runs in the child, whose memory is a copy: counters changed here would not reach the parent.
   Failures are therefore summed and handed over as the exit status. */
static int child_checks(void)
{
	int failed = 0;
	/* Scenario 1: the child writes first. */
	unsigned long before = pfn(&shared_area[0]);
	shared_area[0] = 0xc1;
	/* An unchanged frame after the write counts as a failure, since the parent still maps that
	   page and the child had to copy it. */
	failed += pfn(&shared_area[0]) == before;
	failed += shared_area[0] != 0xc1;
	/* Scenario 2: the parent writes page 1 first; the child then, as the
	 * only mapper of the original, reuses it. */
	syscall(TEST_TURN, 1, -1, 0, 0, 0, 0);
	/* Once the turn is 1 the parent has moved to its own copy, so this is the original frame,
	   still holding 0xa1. The write must then keep the frame, which is the opposite of the check
	   on page 0. */
	unsigned long orig = pfn(&shared_area[PAGE / 4]);
	failed += shared_area[PAGE / 4] != 0xa1;
	shared_area[PAGE / 4] = 0xc2;
	failed += pfn(&shared_area[PAGE / 4]) != orig;
	return failed;
}

static void test_copy_on_write(void)
{
	shared_area = anon(2 * PAGE, PROT_READ | PROT_WRITE);
	/* Both pages are written before the fork so that each has a real frame for parent and child to
	   share. */
	shared_area[0] = 0xa0;
	shared_area[PAGE / 4] = 0xa1;
	unsigned long pfn0 = pfn(&shared_area[0]), pfn1 = pfn(&shared_area[PAGE / 4]);
	/* Reset before the fork; a leftover 1 would let the child touch page 1 before the parent has
	   written it. */
	syscall(TEST_TURN, -1, 0, 0, 0, 0, 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(child_checks());
	CHECK(pid > 0, "fork");
	/* Holds whether or not the child has already written page 0, because its copy replaces only
	   the child's own mapping. */
	CHECK_EQ(pfn(&shared_area[0]), pfn0, "after fork the parent still maps its page");

	/* The parent writes page 1 first: it copies. */
	shared_area[PAGE / 4] = 0xb1;
	CHECK(pfn(&shared_area[PAGE / 4]) != pfn1, "the first writer copies");
	/* Released only after the parent's write and frame check. Earlier, the child could write page
	   1 first and the roles of copier and reuser would swap. */
	syscall(TEST_TURN, -1, 1, 0, 0, 0, 0);
	int status = -1;
	CHECK_EQ(syscall(SYS_WAITPID, pid, (long)&status, 0, 0, 0, 0), pid, "the child is reaped");
	/* Any failure in the child shows up from bit 8 upwards: one failed check gives 0x100. */
	CHECK_EQ(status, 0, "every check of the child passed");
	CHECK_EQ(shared_area[0], 0xa0, "the child's write of page 0 is invisible to the parent");
	CHECK_EQ(shared_area[PAGE / 4], 0xb1, "the child's write of page 1 is invisible to the parent");
	/* The child wrote page 0 first and copied: the parent, now the only
	 * mapper, reuses its page. */
	shared_area[0] = 0xb0;
	/* The child copied page 0 and has since exited, so nobody else maps this frame and the write
	   may keep it. */
	CHECK_EQ(pfn(&shared_area[0]), pfn0, "the second writer, now the only mapper, reuses its page");
	syscall(SYS_MUNMAP, (long)shared_area, (long)(2 * PAGE), 0, 0, 0, 0);
}

/* ---- bad accesses and the stack ----------------------------------------------------------- */

static volatile unsigned *target;
static volatile unsigned sink;

/* catch_signal takes a function without arguments, so the address travels through target. The
   volatile accesses keep the compiler from dropping the load or the store. */
static void load_target(void) { sink = *target; }
static void store_target(void) { *target = 1; }

static void test_bad_accesses(void)
{
	struct caught c;
	unsigned *p = anon(PAGE, PROT_READ | PROT_WRITE);
	/* Mapping a page and unmapping it again yields an address that is valid for user space but
	   certain to have no area behind it. */
	syscall(SYS_MUNMAP, (long)p, (long)PAGE, 0, 0, 0, 0);
	target = p;
	CHECK_EQ(catch_signal(load_target, &c), SIGSEGV, "a load from an unmapped page: SIGSEGV");
	CHECK_EQ(c.code, SEGV_MAPERR, "with SEGV_MAPERR");
	CHECK_EQ(c.addr, (unsigned long)p, "at the address");
	target = (unsigned *)0x1000;
	CHECK_EQ(catch_signal(load_target, &c), SIGSEGV, "a load from 0x1000: SIGSEGV");
	CHECK_EQ(c.code, SEGV_MAPERR, "with SEGV_MAPERR");
	CHECK_EQ(c.addr, 0x1000, "at 0x1000");
	unsigned *ro = anon(PAGE, PROT_READ);
	target = ro;
	CHECK_EQ(catch_signal(store_target, &c), SIGSEGV, "a store to a read-only mapping: SIGSEGV");
	CHECK_EQ(c.code, SEGV_ACCERR, "with SEGV_ACCERR");
	/* The same page that refused the store must still load, which shows that the fault came from
	   the protection and not from a missing mapping. */
	CHECK_EQ(catch_signal(load_target, &c), 0, "but it can be read");
	syscall(SYS_MUNMAP, (long)ro, (long)PAGE, 0, 0, 0, 0);
}

static void test_stack(void)
{
	struct caught c;
	volatile char here;
	/* The address of a local stands in for the stack pointer, which is close enough for distances
	   of many pages. */
	unsigned long sp = (unsigned long)&here;
	/* Below the stack pointer but within the limit: the stack grows. */
	target = (unsigned *)((sp - 64 * 1024) & ~3UL);
	/* The stack started as a single page, so a touch 64 KiB down succeeds only if the fault
	   extends the area. */
	CHECK_EQ(catch_signal(store_target, &c), 0, "a touch 64 KiB down grows the stack");
	syscall(TEST_RLIMIT, RLIMIT_STACK, 256 * 1024, 0, 0, 0, 0);
	/* 512 KiB down is beyond the 256 KiB limit just set. Rounding to a multiple of 4 matters
	   because a misaligned store raises an address error, not the fault under test. */
	target = (unsigned *)((sp - 512 * 1024) & ~3UL);
	CHECK_EQ(catch_signal(store_target, &c), SIGSEGV, "a touch farther below than RLIMIT_STACK: SIGSEGV");
	CHECK_EQ(c.addr, (unsigned long)target, "at the address touched");
	syscall(TEST_RLIMIT, RLIMIT_STACK, 8 * 1024 * 1024, 0, 0, 0, 0);
	/* target is unchanged, so the limit alone decides between this success and the SIGSEGV above. */
	CHECK_EQ(catch_signal(store_target, &c), 0, "with a larger limit the same touch succeeds");
}

int main(void)
{
	test_mmap_checks();
	test_brk();
	test_overcommit();
	test_copy_on_write();
	test_bad_accesses();
	test_stack();
	test_map_count_limit();
	/* The run has to end through the reboot call; an ordinary exit of the main program is reported
	   as a failure by test_exit. */
	return quarn_test_finish();
}
