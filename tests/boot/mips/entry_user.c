/*
 * The system-call convention, the return path and the traps as a user
 * program sees them, run by the entry test kernel (entry_selftest.cpp),
 * which serves a few test calls in unassigned slots: 4017 arms the signal
 * catcher, 4018 returns its argument, 4028 sums its eight arguments
 * (weights 1 to 8), 4031 sets thread flags for the way back, 4032 counts
 * the way back's work calls, 4035 switches misaligned-access emulation.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Checks the kernel's user-visible behaviour from the outside: raw calls return v0 and the error
   flag a3 separately, and trapping routines run under catch_signal, which reports what the kernel
   delivered. The groups share state held by the kernel, namely thread flags, the armed catcher and
   the watch registers, so a group that changes a flag others depend on has to put it back. Results
   are tallied by the CHECK macros and closed by quarn_test_finish. */
#define TEST_RETURN 4018
#define TEST_SUM8 4028
#define TEST_SET_WORK 4031
#define TEST_COUNTS 4032
#define TEST_FIXADE 4035
#define TEST_WATCH 4044
#define TEST_WATCH_HITS 4048

#define SIGILL 4
#define SIGTRAP 5
#define SIGFPE 8
#define SIGBUS 10
#define SIGSEGV 11
#define FPE_INTDIV 1
#define FPE_INTOVF 2
#define SEGV_MAPERR 1

/* The layout is fixed by deliver_to_catch, which stores four 32-bit words at offsets 0, 4, 8 and
   12. The code arrives masked to its low 16 bits. */
struct caught {
	int signo;
	int code;
	unsigned long addr;
	unsigned long epc;
};

/* Returns v0 untouched, so a failed call yields a positive error number, and only *error_flag (a3)
   tells it from a result. */
long raw_syscall8(long number, const long args[8], long *error_flag);
long syscall_with_sp(long number, unsigned long sp, long *error_flag);
unsigned long read_thread_pointer(void);
unsigned long rdhwr_count(void);
unsigned long rdhwr_reg5(unsigned long v);
int delay_slot_load(const void *p, unsigned long *value, int take);
/* Returns the signal number, or 0 if fn finishes without one. The kernel disarms the catcher on
   each delivery, and a signal arriving with none armed stops the whole run as a failure. */
int catch_signal(void (*fn)(void), struct caught *record);
void do_break7(void);
void do_break12(void);
void do_teq6(void);
void do_add_overflow(void);
void do_cop1(void);
void do_kernel_load(void);
void do_unmapped_sh(void);
unsigned long do_misaligned_lw(const void *p);
extern const char unmapped_sh_insn[], misaligned_lw_insn[];

static long call(long number, long a0, long *error_flag)
{
	/* The initializer zeroes the other seven arguments, so the stack words for arguments 5-8 are
	   defined too. */
	long args[8] = {a0};
	return raw_syscall8(number, args, error_flag);
}

static long call2(long number, long a0, long a1, long *error_flag)
{
	long args[8] = {a0, a1};
	return raw_syscall8(number, args, error_flag);
}

/* Results from -1133 to -1 are errors: v0 is negated and a3 is 1. One step lower, -1134 passes
   through as 0xfffffb92 with a3 0, which is why large addresses can be returned. */
static void check_dispatch(void)
{
	static const struct {
		long number;
		long value;	    /* for TEST_RETURN */
		unsigned long v0;   /* what comes back */
		long a3;
		const char *name;
	} cases[] = {
		{4357, 0, 89, 1, "4357 is past the table: ENOSYS"},
		{3999, 0, 89, 1, "3999 is below the table: ENOSYS"},
		{4051, 0, 89, 1, "acct is not implemented: ENOSYS"},
		{4017 + 1, -1, 1, 1, "-1 becomes error 1"},
		{TEST_RETURN, -1133, 1133, 1, "-1133 is the last error"},
		{TEST_RETURN, -1134, 0xfffffb92, 0, "-1134 is a successful result"},
		{TEST_RETURN, (long)0x80001000, 0x80001000, 0, "a kernel address is a result"},
		{TEST_RETURN, -512, 512, 1, "a restart code comes back as 512"},
		{TEST_RETURN, 0, 0, 0, "zero"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* Neither expected flag value is -1, so a flag that was never written cannot pass. */
		long a3 = -1;
		long v0 = call(cases[i].number, cases[i].value, &a3);
		CHECK_EQ((unsigned long)v0, cases[i].v0, cases[i].name);
		CHECK_EQ(a3, cases[i].a3, cases[i].name);
	}

	long a3 = -1;
	/* 4000 is the indirect call and takes the real number as its first argument. Naming itself
	   there must fail instead of recursing. */
	long args[8] = {4020};
	CHECK_EQ(raw_syscall8(4000, args, &a3), getpid(), "syscall(4000, 4020) is getpid()");
	CHECK_EQ(a3, 0, "and succeeds");
	args[0] = 4000;
	CHECK_EQ(raw_syscall8(4000, args, &a3), 89, "syscall(4000, 4000) fails with ENOSYS");
	CHECK_EQ(a3, 1, "with the error flag");
	args[0] = 4357;
	CHECK_EQ(raw_syscall8(4000, args, &a3), 89, "syscall(4000, 4357) fails with ENOSYS");

	long eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	CHECK_EQ(raw_syscall8(TEST_SUM8, eight, &a3), 1 + 4 + 9 + 16 + 25 + 36 + 49 + 64,
		 "arguments 5-8 come from the user stack");
	/* Through the indirect call every argument moves down by one; the
	 * eighth keeps the seventh's word. */
	long shifted[8] = {TEST_SUM8, 1, 2, 3, 4, 5, 6, 7};
	/* The handler sees 1 to 7 and then 7 again, so the last term is 8 * 7 = 56 and the sum is 196,
	   against 204 for the direct call. */
	CHECK_EQ(raw_syscall8(4000, shifted, &a3), 1 + 4 + 9 + 16 + 25 + 36 + 49 + 56,
		 "syscall(4000, n, ...) shifts the arguments");
}

/* Arguments 5-8 lie at sp + 16 to sp + 31. From 0x7fffffe8 the first two words end just below
   0x80000000 and the third starts on it; from 0xffffffe0 the end of the area wraps to 0.
   TEST_RETURN uses one argument, yet the fetch must still fail. */
static void check_bad_stack(void)
{
	static const struct {
		unsigned long sp;
		const char *name;
	} cases[] = {
		{0x10000000, "arguments 5-8 unreadable: EFAULT"},
		{0x7fffffe8, "arguments 5-8 reaching the kernel half: EFAULT"},
		{0xffffffe0, "a stack pointer in the kernel half: EFAULT"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long a3 = -1;
		CHECK_EQ(syscall_with_sp(TEST_RETURN, cases[i].sp, &a3), 14, cases[i].name);
		CHECK_EQ(a3, 1, cases[i].name);
	}
}

static void check_return_work(void)
{
	long a3;
	CHECK_EQ(call(TEST_COUNTS, 2, &a3), 1, "in through a kernel thread's first return, then the syscall exit");
	long before = call(TEST_COUNTS, 0, &a3);
	call(TEST_SET_WORK, 1 << 2, &a3); /* reschedule needed */
	CHECK_EQ(call(TEST_COUNTS, 0, &a3), before + 1, "a reschedule request is honoured on the way out");
	before = call(TEST_COUNTS, 1, &a3);
	call(TEST_SET_WORK, 1 << 5 | 1 << 1, &a3); /* notify resume, signal pending */
	CHECK_EQ(call(TEST_COUNTS, 1, &a3), before + 1, "notify-resume work runs on the way out");
}

static void check_traps(void)
{
	struct caught c;
	static const struct {
		void (*fn)(void);
		int signo;
		int code;
		const char *name;
	} cases[] = {
		{do_break7, SIGFPE, FPE_INTDIV, "BREAK 7: SIGFPE, FPE_INTDIV"},
		{do_teq6, SIGFPE, FPE_INTOVF, "TEQ code 6: SIGFPE, FPE_INTOVF"},
		{do_add_overflow, SIGFPE, FPE_INTOVF, "ADD overflow: SIGFPE, FPE_INTOVF"},
		{do_break12, SIGTRAP, -1, "BREAK 12: SIGTRAP"},
		{do_cop1, SIGILL, -1, "a COP1 instruction: SIGILL"},
		{do_kernel_load, SIGBUS, -1, "an aligned load from 0x80000000: SIGBUS"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* Cleared each time so that a record left by the previous case cannot satisfy this one. */
		memset(&c, 0, sizeof(c));
		CHECK_EQ(catch_signal(cases[i].fn, &c), cases[i].signo, cases[i].name);
		/* A code of -1 in the table means that only the signal number is checked. */
		if (cases[i].code >= 0)
			CHECK_EQ(c.code, cases[i].code, cases[i].name);
	}
	memset(&c, 0, sizeof(c));
	catch_signal(do_break7, &c);
	CHECK_EQ(c.addr, c.epc, "the SIGFPE address is the trapping instruction");
}

static unsigned char bytes[16];
static void misaligned_lw(void) { do_misaligned_lw(bytes + 1); }

/* Offsets are chosen to cross word boundaries, and bytes are little-endian: the word at offset 1
   is 21 32 43 54, read as 0x54433221. The stores touch only bytes 9 to 14, so the later load at
   offset 2 still finds its initial data. */
static void check_misaligned(void)
{
	static const unsigned char initial[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
					  0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
	memcpy(bytes, initial, sizeof(bytes));
	volatile unsigned char *p = bytes;
	CHECK_EQ(*(volatile unsigned int *)(p + 1), 0x54433221, "misaligned LW");
	CHECK_EQ(*(volatile short *)(p + 7), (short)0x9887, "misaligned LH sign-extends");
	CHECK_EQ(*(volatile unsigned short *)(p + 7), 0x9887, "misaligned LHU");
	*(volatile unsigned int *)(p + 9) = 0x11223344;
	CHECK_EQ(bytes[9] | bytes[10] << 8 | bytes[11] << 16 | (unsigned)bytes[12] << 24, 0x11223344,
		 "misaligned SW");
	*(volatile unsigned short *)(p + 13) = 0x5566;
	CHECK_EQ(bytes[13] | bytes[14] << 8, 0x5566, "misaligned SH");
	CHECK_EQ(bytes[15], 0x0f, "misaligned SH leaves the next byte");

	unsigned long v = 0;
	/* For a fault in a delay slot EPC names the branch, so emulation has to work out the branch as
	   well as the load. The return value shows where execution went on: 1 at the target, 2 after
	   the slot. */
	CHECK_EQ(delay_slot_load(bytes + 2, &v, 1), 1, "misaligned load in a taken branch's delay slot: target");
	CHECK_EQ(v, 0x65544332, "and loads the word");
	CHECK_EQ(delay_slot_load(bytes + 2, &v, 0), 2, "untaken: the instruction after the delay slot");

	struct caught c;
	memset(&c, 0, sizeof(c));
	CHECK_EQ(catch_signal(do_unmapped_sh, &c), SIGSEGV, "misaligned SH to an unmapped address: SIGSEGV");
	CHECK_EQ(c.epc, (unsigned long)unmapped_sh_insn, "with EPC back at the store");

	long a3;
	call(TEST_FIXADE, 0, &a3);
	memset(&c, 0, sizeof(c));
	int sig = catch_signal(misaligned_lw, &c);
	/* Emulation goes back on before the results are checked, since the program was started with it
	   and later code may rely on it. */
	call(TEST_FIXADE, 1, &a3);
	CHECK_EQ(sig, SIGBUS, "without emulation a misaligned LW gets SIGBUS");
	CHECK_EQ(c.epc, (unsigned long)misaligned_lw_insn, "with EPC unchanged");
}

static void check_rdhwr(void)
{
	long a3;
	call(4283, 0x1234abcd, &a3); /* set_thread_area */
	CHECK_EQ(read_thread_pointer(), 0x1234abcd, "RDHWR $3, $29 returns the thread pointer");
	unsigned long c0 = rdhwr_count(), c1 = rdhwr_count();
	/* Only inequality is tested, because the counter can wrap between the two reads. */
	CHECK(c1 != c0, "RDHWR $2, $2 reads the running cycle counter");
	CHECK_EQ(rdhwr_reg5(77), 77, "RDHWR of register 5 leaves rt unchanged");
}

/* Being volatile keeps the otherwise unused load in load_watched. */
static volatile int watched;
static void load_watched(void) { (void)watched; }

static void check_watch(void)
{
	struct caught c;
	long a3;
	/* The kernel rounds the address down to 8 bytes, so a load anywhere in that doubleword hits.
	   Nothing may read it before catch_signal has armed the catcher. */
	call2(TEST_WATCH, (long)&watched, 2, &a3); /* loads */
	memset(&c, 0, sizeof(c));
	CHECK_EQ(catch_signal(load_watched, &c), SIGTRAP, "a load at a watched address: SIGTRAP");
	CHECK_EQ(call(TEST_WATCH_HITS, 0, &a3), 2, "the saved WatchHi shows the R bit");
	call2(TEST_WATCH, 0, 0, &a3); /* the task drops it; the registers stay */
	memset(&c, 0, sizeof(c));
	CHECK_EQ(catch_signal(load_watched, &c), 0, "a stale hit is cleared without a signal");
	/* The second load shows that the first hit disarmed the registers and was not merely ignored. */
	CHECK_EQ(catch_signal(load_watched, &c), 0, "and does not come back");
}

int main(void)
{
	check_dispatch();
	check_bad_stack();
	check_return_work();
	check_traps();
	check_misaligned();
	check_rdhwr();
	check_watch();
	/* The kernel takes the counts from the summary line written to it and reports a failure if the
	   reboot call comes without one; a plain exit also counts as a failure. */
	return quarn_test_finish();
}
