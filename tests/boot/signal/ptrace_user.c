/*
 * Process tracing from user mode, as the first program (pid 1): a child
 * that asks to be traced and stops, the user-area words, the register and
 * FP records, register sets, options, system-call stops, detach with a
 * signal, attach and seize with their refusals, and exit-kill.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Forks children, makes them tracees and drives them through ptrace requests, checking what each
   request returns and what wait4 reports. The common start is traced_child, which hands back a
   child held in a signal stop; the tests then inspect it, resume it and reap it before they
   return. Register, memory and option requests need a stopped tracee, so refused resume requests
   may be tried in between, but a successful one must be followed by a wait. The exit code of the
   body shows whether the tracee ran on undisturbed. */
#define SYS_ptrace 4026
#define SYS_pause 4029

#define EPERM 1
#define ESRCH 3
#define EIO 5
#define EFAULT 14
#define EINVAL 22

#define SIGKILL 9
#define SIGTRAP 5
#define SIGUSR1 16
#define SIGSTOP 23

#define PTRACE_TRACEME 0
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_SINGLESTEP 9
#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GETFPREGS 14
#define PTRACE_SETFPREGS 15
#define PTRACE_GET_WATCH_REGS 208
#define PTRACE_SET_WATCH_REGS 209
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_SYSCALL 24
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_GETREGSET 0x4204
#define PTRACE_SEIZE 0x4206
#define PTRACE_PEEKSIGINFO 0x4209
#define PTRACE_GETSIGMASK 0x420A
#define PTRACE_SETSIGMASK 0x420B

#define PTRACE_O_TRACESYSGOOD 1
#define PTRACE_O_EXITKILL 0x100000

/* This is the raw call: errors come back as negative numbers, and the PEEK requests store the word
   at the address in data instead of returning it. */
static long ptrace(long req, long pid, unsigned long addr, unsigned long data)
{
	return __syscall4(SYS_ptrace, req, pid, (long)addr, (long)data);
}

static long kill(long pid, long sig) { return __syscall2(SYS_kill, pid, sig); }

/* wait4 reports the stops of a tracee as well as its end, so the same helper serves for both. */
static long wait_child(long pid, int *status)
{
	return __syscall4(SYS_wait4, pid, (long)status, 0x40000000 /* __WALL */, 0);
}

/* A child that asks to be traced and stops itself; then runs body. */
static long traced_child(int (*body)(void))
{
	long pid = fork();
	if (pid == 0) {
		/* Tracing must be requested before the stop. In an untraced child SIGSTOP would cause a
		   plain job-control stop, which this wait does not report, and the parent would hang. */
		ptrace(PTRACE_TRACEME, 0, 0, 0);
		kill(getpid(), SIGSTOP);
		_exit(body());
	}
	int status = -1;
	CHECK_EQ(wait_child(pid, &status), pid, "the traced child stops");
	/* A stop has 0x7f in the low byte and the signal above it: SIGSTOP is 23 = 0x17, hence 0x177f. */
	CHECK_EQ(status, 0x177f, "in a signal stop for SIGSTOP");
	return pid;
}

/* The fork gives parent and child the same address for this word but private copies. volatile
   makes the parent read its memory again after the POKEDATA. */
static volatile unsigned long data_word = 0x11223344;

/* Two system calls give the tracer four stops to count. The exit code is 5 when both results
   agree, so a tracer that upset a register would show up as 6. */
static int getpid_twice(void)
{
	long a = getpid();
	long b = getpid();
	return a == b ? 5 : 6;
}

static void test_user_area_and_records(void)
{
	long pid = traced_child(getpid_twice);
	unsigned long word = 0;

	CHECK_EQ(ptrace(PTRACE_PEEKUSR, pid, 65, (unsigned long)&word), 0, "PEEKUSR 65");
	/* The exception code sits in bits 2 to 6 of Cause, which the mask 0x7c selects. Code 8 is a
	   system call, because the child stopped on its way out of kill. */
	CHECK_EQ(word & 0x7c, 8 << 2, "reads Cause: the system-call exception code");
	CHECK_EQ(ptrace(PTRACE_POKEUSR, pid, 65, 0), -EIO, "POKEUSR 65: EIO");
	CHECK_EQ(ptrace(PTRACE_POKEUSR, pid, 66, 0), -EIO, "POKEUSR 66: EIO");
	CHECK_EQ(ptrace(PTRACE_PEEKUSR, pid, 71, (unsigned long)&word), -EIO, "PEEKUSR 71: EIO");
	CHECK_EQ(ptrace(PTRACE_PEEKUSR, pid, 64, 0), -EFAULT, "PEEKUSR into a null pointer: EFAULT");

	/* 32 registers of 64 bits, then one more slot whose first half is the FCSR. */
	unsigned long long fp[33];
	memset(fp, 0, sizeof(fp));
	CHECK_EQ(ptrace(PTRACE_GETFPREGS, pid, 0, (unsigned long)fp), 0, "GETFPREGS");
	int ones = 0;
	for (int i = 0; i < 32; i++)
		ones += fp[i] == 0xffffffffffffffffULL;
	CHECK_EQ(ones, 32, "a tracee that never used the FPU: 32 registers of all ones");
	/* The FP registers start at index 32 of the user area, so 40 is register 8. */
	CHECK_EQ(ptrace(PTRACE_PEEKUSR, pid, 40, (unsigned long)&word), 0, "PEEKUSR of an FP register");
	CHECK_EQ(word, 0xffffffff, "reads all ones too");

	CHECK_EQ(ptrace(PTRACE_POKEUSR, pid, 69, 0xffffffff), 0, "POKEUSR 69 with all bits");
	CHECK_EQ(ptrace(PTRACE_PEEKUSR, pid, 69, (unsigned long)&word), 0, "PEEKUSR 69");
	/* 0xFFFC0FFF is all ones without bits 12 to 17, the cause bits. A cause bit loaded together
	   with its enable bit would raise an FP exception at once. */
	CHECK_EQ(word, 0xFFFC0FFF, "the FCSR keeps no cause bits");

	/* Each register gets its own byte pattern, from 0x01 repeated up to 0x20 repeated, so swapped
	   or shifted registers cannot go unnoticed. */
	for (int i = 0; i < 32; i++)
		fp[i] = 0x0101010101010101ULL * (i + 1);
	((unsigned int *)&fp[32])[0] = 0x00000003; /* rounding mode */
	CHECK_EQ(ptrace(PTRACE_SETFPREGS, pid, 0, (unsigned long)fp), 0, "SETFPREGS");
	unsigned long long back[33];
	memset(back, 0, sizeof(back));
	CHECK_EQ(ptrace(PTRACE_GETFPREGS, pid, 0, (unsigned long)back), 0, "GETFPREGS after it");
	/* The comparison stops after the 32 registers; the FCSR is checked on its own, and the other
	   half of the last slot is left out. */
	CHECK(memcmp(back, fp, 32 * 8) == 0, "returns the registers SETFPREGS wrote");
	CHECK_EQ(((unsigned int *)&back[32])[0], 3, "and its FCSR");

	/* The watch record: style, 8 WatchLo, 8 WatchHi, 8 masks, valid pairs. */
	unsigned char watch[112];
	memset(watch, 0xee, sizeof(watch));
	/* The watch requests take the record's address in addr, not in data as the register requests
	   do. */
	CHECK_EQ(ptrace(PTRACE_GET_WATCH_REGS, pid, (unsigned long)watch, 0), 0, "GET_WATCH_REGS");
	/* With 4 bytes of padding after the style, WatchLo starts at 8, WatchHi at 8 + 8 * 4 = 40, the
	   masks at 56 and the number of pairs at 72. */
	unsigned int pairs = *(unsigned int *)(watch + 72);
	CHECK(*(unsigned int *)watch == 0 && pairs >= 1 && pairs <= 8, "style 0 and the number of pairs");
	*(unsigned int *)(watch + 8) = (unsigned long)&data_word | 1; /* a write watch */
	*(unsigned short *)(watch + 40) = 0;
	CHECK_EQ(ptrace(PTRACE_SET_WATCH_REGS, pid, (unsigned long)watch, 0), 0, "SET_WATCH_REGS of a user address");
	*(unsigned int *)(watch + 8) = 0x80000000;
	/* User addresses end below 0x80000000 on MIPS32; a watch from there up would lie in kernel
	   space. */
	CHECK_EQ(ptrace(PTRACE_SET_WATCH_REGS, pid, (unsigned long)watch, 0), -EINVAL, "WatchLo 0x80000000: EINVAL");
	memset(watch, 0, sizeof(watch));
	/* Reading the record back shows that the refused request changed nothing. */
	ptrace(PTRACE_GET_WATCH_REGS, pid, (unsigned long)watch, 0);
	CHECK_EQ(*(unsigned int *)(watch + 8), (unsigned long)&data_word | 1, "and the old watchpoint stays");
	*(unsigned int *)(watch + 8) = 0;
	CHECK_EQ(ptrace(PTRACE_SET_WATCH_REGS, pid, (unsigned long)watch, 0), 0, "cleared again");

	/* Registers 0 to 31 come first, then LO, HI, EPC, BadVAddr, Status and Cause, each widened to
	   64 bits. */
	long long regs[38];
	memset(regs, 0, sizeof(regs));
	CHECK_EQ(ptrace(PTRACE_GETREGS, pid, 0, (unsigned long)regs), 0, "GETREGS");
	CHECK_EQ(ptrace(PTRACE_PEEKUSR, pid, 29, (unsigned long)&word), 0, "PEEKUSR 29");
	/* The double cast sign-extends the 32-bit word, as the record does: 0x80001000 would become
	   0xffffffff80001000. */
	CHECK_EQ(regs[29], (long long)(long)word, "GETREGS and PEEKUSR agree on sp");
	CHECK_EQ(ptrace(PTRACE_PEEKUSR, pid, 64, (unsigned long)&word), 0, "PEEKUSR 64");
	CHECK_EQ(regs[34], (long long)(long)word, "GETREGS: EPC at 34");
	CHECK_EQ(ptrace(PTRACE_GETREGS, pid, 0, 0x80000000), -EIO, "GETREGS into kernel space: EIO");

	/* SETREGS: a changed a-register is seen by PEEKUSR. */
	long long saved = regs[16];
	regs[16] = 0x1234;
	CHECK_EQ(ptrace(PTRACE_SETREGS, pid, 0, (unsigned long)regs), 0, "SETREGS");
	ptrace(PTRACE_PEEKUSR, pid, 16, (unsigned long)&word);
	CHECK_EQ(word, 0x1234, "SETREGS writes s0");
	/* s0 is callee-saved, so the tracee may hold a live value there across its kill call. It must
	   get that value back before it runs on. */
	regs[16] = saved;
	ptrace(PTRACE_SETREGS, pid, 0, (unsigned long)regs);

	/* Register sets. */
	unsigned long gpr[45];
	/* The pair is a buffer address and its length in bytes: 45 words of 4 bytes are 180. The
	   kernel writes the length it used back into the second word. */
	unsigned long iov[2] = {(unsigned long)gpr, 180};
	CHECK_EQ(ptrace(PTRACE_GETREGSET, pid, 1, (unsigned long)iov), 0, "GETREGSET NT_PRSTATUS, 180 bytes");
	CHECK_EQ(iov[1], 180, "180 bytes written back");
	CHECK(gpr[6] == 0 && gpr[6 + 29] == (unsigned long)regs[29] && gpr[40] == (unsigned long)regs[34],
	      "the 45-word set: regs at 6 + n, EPC at 40");
	/* A length must be a multiple of the 4-byte register size, which 6 is not. */
	iov[1] = 6;
	CHECK_EQ(ptrace(PTRACE_GETREGSET, pid, 1, (unsigned long)iov), -EINVAL, "a length of 6: EINVAL");
	/* The valid length is put back so that the note type is the only thing left to refuse. */
	iov[1] = 180;
	CHECK_EQ(ptrace(PTRACE_GETREGSET, pid, 3, (unsigned long)iov), -EINVAL, "an unknown note type: EINVAL");

	/* Memory words. */
	CHECK_EQ(ptrace(PTRACE_PEEKDATA, pid, (unsigned long)&data_word, (unsigned long)&word), 0, "PEEKDATA");
	CHECK_EQ(word, 0x11223344, "reads the tracee's word");
	CHECK_EQ(ptrace(PTRACE_POKEDATA, pid, (unsigned long)&data_word, 0x55667788), 0, "POKEDATA");
	ptrace(PTRACE_PEEKDATA, pid, (unsigned long)&data_word, (unsigned long)&word);
	CHECK_EQ(word, 0x55667788, "the write reached the tracee (the tracer's copy unchanged)");
	CHECK_EQ(data_word, 0x11223344, "copy-on-write kept the tracer's word");
	CHECK_EQ(ptrace(PTRACE_PEEKDATA, pid, 0x100, (unsigned long)&word), -EIO, "PEEKDATA of an unmapped address: EIO");
	CHECK_EQ(ptrace(PTRACE_PEEKDATA, pid, (unsigned long)&data_word, 0), -EFAULT, "with a bad destination: EFAULT");

	/* The signal stop's record, the mask, queued signals. */
	int si[32];
	memset(si, 0, sizeof(si));
	CHECK_EQ(ptrace(PTRACE_GETSIGINFO, pid, 0, (unsigned long)si), 0, "GETSIGINFO in a signal stop");
	/* On MIPS the code comes second in the record, ahead of the error number. Code 0 marks a
	   signal sent by kill, and word 3 names the sender. */
	CHECK(si[0] == SIGSTOP && si[1] == 0 && si[3] == pid, "the record of the child's own kill");
	unsigned int mask[4] = {1, 2, 3, 4};
	/* 128 signals need 16 bytes, the four words of mask; 8 bytes would hold just half of them. */
	CHECK_EQ(ptrace(PTRACE_GETSIGMASK, pid, 8, (unsigned long)mask), -EINVAL, "GETSIGMASK with size 8: EINVAL");
	CHECK_EQ(ptrace(PTRACE_GETSIGMASK, pid, 16, (unsigned long)mask), 0, "GETSIGMASK");
	CHECK(!mask[0] && !mask[1] && !mask[2] && !mask[3], "nothing blocked");
	unsigned long psi[4] = {0, 0, 0, 0}; /* offset (64 bits), flags, count */
	CHECK_EQ(ptrace(PTRACE_PEEKSIGINFO, pid, (unsigned long)psi, (unsigned long)si), 0, "PEEKSIGINFO with count 0");
	psi[2] = 2;
	psi[3] = 1;
	CHECK_EQ(ptrace(PTRACE_PEEKSIGINFO, pid, (unsigned long)psi, (unsigned long)si), -EINVAL, "flags 2: EINVAL");

	/* Options and resume refusals. */
	CHECK_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, 0x200000), -EINVAL, "SETOPTIONS 0x200000: EINVAL");
	CHECK_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_EXITKILL), 0, "SETOPTIONS exit-kill");
	/* 129 is one past the last MIPS signal. Both refused requests must leave the tracee stopped,
	   or the requests after them would fail. */
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 129), -EIO, "CONT with signal 129: EIO");
	CHECK_EQ(ptrace(PTRACE_SINGLESTEP, pid, 0, 0), -EIO, "SINGLESTEP: EIO");

	/* System-call stops, marked with 0x80. */
	CHECK_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0, "SETOPTIONS TRACESYSGOOD");
	int status = -1;
	int marked = 0;
	unsigned long numbers[4] = {0, 0, 0, 0};
	/* Each pass resumes the tracee to its next system-call boundary, with data 0 so that the
	   pending SIGSTOP is dropped. Two getpid calls give entry, exit, entry, exit, and register 2
	   (v0) reads 4020, pid, 4020, pid. */
	for (int i = 0; i < 4; i++) {
		ptrace(PTRACE_SYSCALL, pid, 0, 0);
		wait_child(pid, &status);
		/* SIGTRAP is 5, and 5 | 0x80 = 0x85 goes above the 0x7f of a stop. The extra bit tells
		   these stops from a real SIGTRAP. */
		marked += status == 0x857f;
		ptrace(PTRACE_PEEKUSR, pid, 2, (unsigned long)&numbers[i]);
	}
	CHECK_EQ(marked, 4, "PTRACE_SYSCALL with TRACESYSGOOD: stops with status 0x857f");
	CHECK_EQ(ptrace(PTRACE_GETSIGINFO, pid, 0, (unsigned long)si), 0, "GETSIGINFO in a system-call stop");
	CHECK(si[0] == SIGTRAP && si[1] == (SIGTRAP | 0x80), "its record: SIGTRAP, code 0x85");
	CHECK(numbers[0] == 4020 && numbers[1] == (unsigned long)pid && numbers[2] == 4020 &&
	      numbers[3] == (unsigned long)pid, "two stops per getpid: entry (v0 the number), exit (v0 the result)");
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0, "CONT");
	wait_child(pid, &status);
	CHECK_EQ(status, 5 << 8, "the tracee ran on to its exit");
}

static int sleep_a_little(void)
{
	long t[2] = {0, 50000000};
	return __syscall2(SYS_nanosleep, (long)t, 0) == 0 ? 7 : 8;
}

static void test_restart_seen_by_tracer(void)
{
	long pid = traced_child(sleep_a_little);
	int status = -1;
	ptrace(PTRACE_CONT, pid, 0, 0);
	/* The 10 ms pause lets the child get into its 50 ms sleep, so that SIGSTOP interrupts the
	   sleep instead of arriving before it. */
	long t[2] = {0, 10000000};
	__syscall2(SYS_nanosleep, (long)t, 0);
	kill(pid, SIGSTOP);
	wait_child(pid, &status);
	CHECK_EQ(status, 0x177f, "SIGSTOP during nanosleep: a signal stop");
	/* Signal 0 discards the SIGSTOP. The interrupted sleep then resumes through a new system call,
	   whose entry is the next stop. */
	ptrace(PTRACE_SYSCALL, pid, 0, 0);
	wait_child(pid, &status);
	unsigned long number = 0;
	ptrace(PTRACE_PEEKUSR, pid, 2, (unsigned long)&number);
	CHECK_EQ(number, 4253, "with the stop cancelled the sleep goes on through restart_syscall (4253)");
	ptrace(PTRACE_CONT, pid, 0, 0);
	wait_child(pid, &status);
	CHECK_EQ(status, 7 << 8, "and sleeps to its end");
}

static int wait_forever(void)
{
	for (;;)
		__syscall0(SYS_pause);
}

static void test_detach_and_attach(void)
{
	long pid = traced_child(wait_forever);
	int status = -1;
	/* The signal passed to DETACH is delivered as the tracee resumes. With no handler, SIGUSR1
	   ends it, and the status is the bare number 16. */
	CHECK_EQ(ptrace(PTRACE_DETACH, pid, 0, SIGUSR1), 0, "DETACH with SIGUSR1");
	wait_child(pid, &status);
	CHECK_EQ(status, SIGUSR1, "the tracee resumes with SIGUSR1 delivered");

	CHECK_EQ(ptrace(PTRACE_ATTACH, getpid(), 0, 0), -EPERM, "ATTACH to one's own process: EPERM");
	CHECK_EQ(ptrace(PTRACE_ATTACH, 2, 0, 0), -EPERM, "ATTACH to a kernel thread: EPERM");
	CHECK_EQ(ptrace(PTRACE_ATTACH, 30000, 0, 0), -ESRCH, "ATTACH to no process: ESRCH");

	long target = fork();
	if (target == 0)
		wait_forever();
	CHECK_EQ(ptrace(PTRACE_SEIZE, target, 4, 0), -EIO, "SEIZE with a non-zero address: EIO");
	CHECK_EQ(ptrace(PTRACE_SEIZE, target, 0, 0x200000), -EIO, "SEIZE with a bad option: EIO");
	/* Unlike ATTACH, SEIZE does not stop the target, so the PEEKUSR below meets a running tracee. */
	CHECK_EQ(ptrace(PTRACE_SEIZE, target, 0, 0), 0, "SEIZE");
	CHECK_EQ(ptrace(PTRACE_ATTACH, target, 0, 0), -EPERM, "attaching twice: EPERM");
	unsigned long word;
	CHECK_EQ(ptrace(PTRACE_PEEKUSR, target, 2, (unsigned long)&word), -ESRCH,
		 "a request on a running tracee: ESRCH");
	CHECK_EQ(ptrace(PTRACE_KILL, target, 0, 0), 0, "KILL needs no stop (it resumes only a stopped tracee)");
	kill(target, SIGKILL);
	wait_child(target, &status);
	CHECK_EQ(status, SIGKILL, "SIGKILL ends the seized tracee");

	/* A tracer with exit-kill takes its tracee with it. */
	target = fork();
	if (target == 0)
		wait_forever();
	long tracer = fork();
	if (tracer == 0)
		_exit(ptrace(PTRACE_SEIZE, target, 0, PTRACE_O_EXITKILL) == 0 ? 3 : 4);
	/* Waiting for the tracer first means that the seizure succeeded and its exit has happened. The
	   target pauses forever, so the second wait returns only if exit-kill ended it. */
	wait_child(tracer, &status);
	CHECK_EQ(status, 3 << 8, "the tracer seized with exit-kill and exited");
	wait_child(target, &status);
	CHECK_EQ(status, SIGKILL, "its tracee received SIGKILL");
}

int main(void)
{
	test_user_area_and_records();
	test_restart_seen_by_tracer();
	test_detach_and_attach();
	return quarn_test_finish();
}
