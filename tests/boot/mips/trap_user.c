/*
 * The system-call convention and the traps as a program of the shipped
 * kernel sees them, with real signal handlers: raw calls past and below
 * the table, the indirect call, a stack pointer that hides arguments 5-8,
 * misaligned loads (also in a branch delay slot), the trapping
 * instructions and their signal codes, and the thread pointer read by
 * RDHWR. The trapping routines are leaves: the handler resumes at the
 * return address saved in the signal frame.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Raw system calls run first, then emulated misaligned accesses, then the trapping routines, and
   last the thread pointer. From check_traps on, one signal handler serves the trapping leaves: it
   copies signal, code, address and pc into the caught_* variables and sends the program back to
   the leaf's caller, where CHECK_EQ compares them. The trap checks switch the misaligned-access
   emulation off for one load and must switch it on again. */
#define SYS_rt_sigaction 4194
#define SYS_set_thread_area 4283
#define SYS_sysmips 4149

/* These are the MIPS signal numbers and action flags, which differ from other architectures:
   SIGBUS is 10 here, for instance, and SA_SIGINFO is 8. */
#define SIGILL 4
#define SIGTRAP 5
#define SIGFPE 8
#define SIGBUS 10
#define SIGSEGV 11
#define FPE_INTDIV 1
#define FPE_INTOVF 2
#define SA_SIGINFO 0x8
#define SA_NODEFER 0x40000000

/* From entry_user_asm.S. */
long raw_syscall8(long number, const long args[8], long *error_flag);
/* With sp replaced, the kernel looks for arguments 5-8 relative to the given address instead of
   the real stack. */
long syscall_with_sp(long number, unsigned long sp, long *error_flag);
unsigned long read_thread_pointer(void);
/* Returns 1 when the branch was taken and 2 when it fell through; the loaded word goes to *value. */
int delay_slot_load(const void *p, unsigned long *value, int take);
void do_break7(void);
void do_add_overflow(void);
void do_cop1(void);
void do_kernel_load(void);
void do_break12(void);
void do_teq6(void);
void do_unmapped_sh(void);
unsigned long do_misaligned_lw(const void *p);
unsigned long rdhwr_count(void);
unsigned long rdhwr_reg5(unsigned long v);
extern const char unmapped_sh_insn[], misaligned_lw_insn[];

/* Layout handed straight to the kernel: on MIPS the flags come before the handler, and the mask
   has four words, the 16 bytes passed as the set size. */
struct action {
	unsigned int flags;
	void *handler;
	unsigned int mask[4];
};

/* MIPS puts the code before the error number. With 32-bit longs the structure fills 128 bytes: 12
   + 4 + 28 * 4. */
struct info {
	int signo, code, err;
	unsigned long addr;
	int rest[28];
};

/* Volatile, because the handler changes these in the middle of a call that the compiler sees as
   ordinary code. */
static volatile int caught_signo, caught_code;
static volatile unsigned long caught_addr, caught_epc;

/* ucontext + 24: the machine context; + 8 its pc, + 16 its 64-bit registers. */
static void trap_handler(int sig, struct info *si, char *uc)
{
	caught_signo = sig;
	caught_code = si->code;
	caught_addr = si->addr;
	/* Both pointers are to 64-bit slots even for a 32-bit program; the cast below keeps the low
	   half of the pc. */
	unsigned long long *pc = (unsigned long long *)(uc + 24 + 8);
	unsigned long long *regs = (unsigned long long *)(uc + 24 + 16);
	/* The pc has to be saved before the next line replaces it with register 31, the return
	   address. That works because the trapping routines are leaves, so register 31 still points
	   into their caller. */
	caught_epc = (unsigned long)*pc;
	*pc = regs[31];
}

/* Returns 0 if no signal came. Signal and code are reset first so that an earlier trap can't
   satisfy a check; caught_addr and caught_epc keep their old values. */
static int run_trap(void (*fn)(void))
{
	caught_signo = 0;
	caught_code = -1;
	fn();
	return caught_signo;
}

static void check_dispatch(void)
{
	static const struct {
		long number;
		const char *name;
	} absent[] = {
		{4357, "4357 is past the table: v0 = ENOSYS (89), a3 = 1"},
		{3999, "3999 is below the table: v0 = ENOSYS (89), a3 = 1"},
	};
	for (unsigned i = 0; i < sizeof(absent) / sizeof(absent[0]); i++) {
		long args[8] = {0};
		/* Starting at -1 shows that the call wrote the flag, whichever of 0 and 1 it returns. */
		long a3 = -1;
		/* The raw convention gives a positive error number in v0 and the failure flag in a3,
		   unlike the __syscallN helpers below, which give -22 for EINVAL. */
		CHECK_EQ(raw_syscall8(absent[i].number, args, &a3), 89, absent[i].name);
		CHECK_EQ(a3, 1, absent[i].name);
	}
	/* For the indirect call the first argument is the real number and the others move down one
	   place. */
	long args[8] = {4020};
	long a3 = -1;
	CHECK_EQ(raw_syscall8(4000, args, &a3), getpid(), "syscall(4000, 4020) equals getpid()");
	CHECK_EQ(a3, 0, "and succeeds");
	args[0] = 4006; /* close */
	args[1] = -1;
	CHECK_EQ(raw_syscall8(4000, args, &a3), 9, "syscall(4000, close, -1): EBADF in v0");
	CHECK_EQ(a3, 1, "with a3 = 1");

	int fds[2];
	pipe(fds);
	write(fds[1], "xyz", 3);
	char buf[4] = {0};
	/* After the shift this is read(fds[0], buf, 3). */
	long rargs[8] = {4003, fds[0], (long)buf, 3};
	CHECK_EQ(raw_syscall8(4000, rargs, &a3), 3, "syscall(4000, 4003, fd, buf, 3) is read");
	CHECK(a3 == 0 && memcmp(buf, "xyz", 3) == 0, "and reads the bytes");
	close(fds[0]);
	close(fds[1]);
	long none[8] = {0};
	CHECK_EQ(raw_syscall8(4051, none, &a3), 89, "acct (4051) is not implemented: ENOSYS");
	CHECK_EQ(a3, 1, "with a3 = 1");

	a3 = -1;
	/* getpid takes no arguments, yet the call must still fail, as the stack arguments are fetched
	   before the dispatch. */
	CHECK_EQ(syscall_with_sp(4020, 0x10000000, &a3), 14, "arguments 5-8 unreadable: EFAULT before getpid runs");
	CHECK_EQ(a3, 1, "with a3 = 1");
}

static unsigned char bytes[16];

static void check_misaligned(void)
{
	static const unsigned char initial[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
						  0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
	memcpy(bytes, initial, sizeof(bytes));
	volatile unsigned char *p = bytes;
	/* Bytes 1 to 4 are 21 32 43 54, which a little-endian load turns into 0x54433221. The volatile
	   access keeps the compiler from working out the value itself. */
	CHECK_EQ(*(volatile unsigned int *)(p + 1), 0x54433221, "misaligned LW");
	/* Bytes 7 and 8 are 87 98. The top bit of 0x9887 is set, so a load that failed to sign-extend
	   would give a positive number. */
	CHECK_EQ(*(volatile short *)(p + 7), (short)0x9887, "misaligned LH sign-extends");
	*(volatile unsigned int *)(p + 9) = 0x11223344;
	/* Read back byte by byte, so the check of the store does not rest on the emulated load. */
	CHECK_EQ(bytes[9] | bytes[10] << 8 | bytes[11] << 16 | (unsigned)bytes[12] << 24, 0x11223344,
		 "misaligned SW");
	unsigned long v = 0;
	/* Emulation can't just step to the next instruction here: it has to work out where the branch
	   goes. Bytes 2 to 5, 32 43 54 65, make the expected word. */
	CHECK_EQ(delay_slot_load(bytes + 2, &v, 1), 1, "a misaligned LW in a taken branch's delay slot goes on at the target");
	CHECK_EQ(v, 0x65544332, "with the word loaded");
	CHECK_EQ(delay_slot_load(bytes + 2, &v, 0), 2, "untaken: after the delay slot");
	CHECK_EQ(caught_signo, 0, "no signal for emulated accesses");
}

static void check_traps(void)
{
	/* SA_SIGINFO gives the handler its info and context arguments; SA_NODEFER leaves the signal
	   unblocked while the handler runs. */
	struct action a = {SA_SIGINFO | SA_NODEFER, (void *)trap_handler, {0, 0, 0, 0}};
	static const int sigs[] = {SIGILL, SIGFPE, SIGBUS, SIGSEGV, SIGTRAP};
	for (unsigned i = 0; i < 5; i++)
		CHECK_EQ(__syscall4(SYS_rt_sigaction, sigs[i], (long)&a, 0, 16), 0, "a handler for the trap signals");

	static const struct {
		void (*fn)(void);
		int signo;
		/* -2 means the code is not compared. It differs from the -1 that run_trap stores, so a
		   case with a real code fails if the handler never ran. */
		int code;
		const char *name;
	} cases[] = {
		{do_break7, SIGFPE, FPE_INTDIV, "BREAK 7: SIGFPE with FPE_INTDIV"},
		{do_add_overflow, SIGFPE, FPE_INTOVF, "an ADD overflow: SIGFPE with FPE_INTOVF"},
		{do_teq6, SIGFPE, FPE_INTOVF, "TEQ with code 6: SIGFPE with FPE_INTOVF"},
		{do_break12, SIGTRAP, -2, "BREAK 12: SIGTRAP"},
		{do_cop1, SIGILL, -2, "a COP1 instruction: SIGILL"},
		{do_kernel_load, SIGBUS, -2, "an aligned load from 0x80000000: SIGBUS"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_EQ(run_trap(cases[i].fn), cases[i].signo, cases[i].name);
		if (cases[i].code != -2)
			CHECK_EQ(caught_code, cases[i].code, cases[i].name);
	}
	/* Run again because the last case of the loop left its own address and pc behind. The
	   function's address serves as the expected value since BREAK is its first instruction. */
	run_trap(do_break7);
	CHECK_EQ(caught_addr, (unsigned long)do_break7, "the SIGFPE of BREAK 7 names the instruction");
	CHECK_EQ(caught_epc, (unsigned long)do_break7, "and the frame's pc is the instruction");

	CHECK_EQ(run_trap(do_unmapped_sh), SIGSEGV, "a misaligned SH to an unmapped address: SIGSEGV");
	/* The store is not the first instruction of its routine, so a label on it gives the expected
	   pc. */
	CHECK_EQ(caught_epc, (unsigned long)unmapped_sh_insn, "with EPC back at the store");

	static unsigned char word[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	CHECK_EQ(__syscall3(SYS_sysmips, 7, 4, 0), -22, "sysmips(7, 4): EINVAL");
	CHECK_EQ(__syscall3(SYS_sysmips, 7, 0, 0), 0, "sysmips(7, 0): no emulation");
	caught_signo = 0;
	/* The result is ignored, as the handler skips the rest of the routine. caught_signo is cleared
	   by hand because run_trap can't pass an argument. */
	do_misaligned_lw(word + 1);
	CHECK_EQ(caught_signo, SIGBUS, "a misaligned LW then raises SIGBUS");
	CHECK_EQ(caught_epc, (unsigned long)misaligned_lw_insn, "with EPC unchanged");
	CHECK_EQ(__syscall3(SYS_sysmips, 7, 1, 0), 0, "sysmips(7, 1)");
	caught_signo = 0;
	/* Bytes 1 to 4 of word are 2, 3, 4, 5, hence 0x05040302. */
	CHECK_EQ(do_misaligned_lw(word + 1), 0x05040302, "restores the emulation");
	CHECK_EQ(caught_signo, 0, "without a signal");
}

static void check_rdhwr(void)
{
	/* Replaces the program's own thread pointer and does not restore it, so whatever runs later
	   sees 0x1234abcd. */
	CHECK_EQ(__syscall1(SYS_set_thread_area, 0x1234abcd), 0, "set_thread_area");
	CHECK_EQ(read_thread_pointer(), 0x1234abcd, "RDHWR $3, $29 returns the value set by set_thread_area");
	unsigned long c0 = rdhwr_count(), c1 = rdhwr_count();
	/* Tests for a difference, not for growth, because the counter may wrap between the two reads. */
	CHECK(c0 != c1, "RDHWR of register 2 reads the running Count");
	CHECK_EQ(rdhwr_reg5(77), 77, "RDHWR of register 5 leaves rt unchanged");
}

int main(void)
{
	check_dispatch();
	check_misaligned();
	check_traps();
	check_rdhwr();
	return quarn_test_finish();
}
