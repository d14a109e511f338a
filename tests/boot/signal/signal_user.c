/*
 * Signals from user mode, as the first program (pid 1): the registers and
 * frames a handler gets, the return through the vDSO trampolines, restart
 * of interrupted calls, job control with the wait statuses, queueing and
 * delivery order, one-shot handlers, waiting for signals, the alternate
 * stack, and the rules of the sending calls.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define SYS_setuid 4023
#define SYS_pause 4029
#define SYS_sigaction 4067
#define SYS_gettimeofday 4078
#define SYS_sigprocmask 4126
#define SYS_rt_sigaction 4194
#define SYS_rt_sigprocmask 4195
#define SYS_rt_sigpending 4196
#define SYS_rt_sigtimedwait 4197
#define SYS_rt_sigqueueinfo 4198
#define SYS_sigaltstack 4206
#define SYS_tkill 4236
#define SYS_tgkill 4266
#define SYS_waitid 4278

#define EPERM 1
#define ESRCH 3
#define EINTR 4
#define EAGAIN 11
#define ENOMEM 12
#define EINVAL 22
#define ENOSYS 89

#define SIGHUP 1
#define SIGKILL 9
#define SIGSEGV 11
#define SIGALRM 14
#define SIGUSR1 16
#define SIGUSR2 17
#define SIGCHLD 18
#define SIGSTOP 23
#define SIGCONT 25
#define SIGRT 40

#define SA_SIGINFO 0x8
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_NODEFER 0x40000000
#define SA_RESETHAND 0x80000000
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3
#define SS_DISABLE 2

#define WUNTRACED 2
#define WCONTINUED 8
#define P_PID 1

/* Flags come first in this layout. The four mask words cover 128 signals, so the set size given to
   the rt_ calls is 16. */
struct action {
	unsigned int flags;
	void *handler;
	unsigned int mask[4];
};

/* The record is 12 + 29 * 4 = 128 bytes, with the code before the error number. What the words
   mean depends on the code: sender pid, uid and value for a sent signal, id, overrun and value for
   a timer, the address in word[0] for a fault. */
struct info {
	int signo, code, err;
	int word[29];
};

/* The size comes before the flags here. A ucontext holds the same record at offset 8, where the
   alternate stack test reads it as three words. */
struct stack_record {
	void *sp;
	unsigned int size;
	unsigned int flags;
};

struct timespec32 {
	long sec, nsec;
};

/* From signal_user_asm.S. */
extern unsigned long captured[5]; /* a0, a1, a2, sp, ra at handler entry */
extern unsigned long kill_sp;
extern long raw_result[2]; /* v0, a3 */
void capture_handler(int);
long kill_from_here(long pid, long sig);
/* Used with move_pc_handler, which changes the saved pc to kill_landing; the test expects 1 when
   control came back that way. */
long kill_and_land(long pid, long sig);
void kill_landing(void);
/* Leaves v0 and a3 in raw_result as the kernel returned them: on an error a3 is 1 and v0 the
   positive error number, where the __syscall wrappers give one negative value. */
void raw_syscall3(long n, long a, long b, long c);
/* The load must be a single 4-byte instruction, because segv_skip_handler steps over it by adding
   4 to the saved pc. */
long fault_load(unsigned long addr);
extern char fault_load_insn[];

unsigned long captured[5];
unsigned long kill_sp;
long raw_result[2];

/* Only the first mask word can be given, so a handler set this way can additionally block signals
   1 to 32 while it runs. */
static long set_action(int sig, void *handler, unsigned int flags, unsigned int mask0)
{
	struct action a = {flags, handler, {mask0, 0, 0, 0}};
	return __syscall4(SYS_rt_sigaction, sig, (long)&a, 0, 16);
}

static long get_action(int sig, struct action *old) { return __syscall4(SYS_rt_sigaction, sig, 0, (long)old, 16); }

static long mask_signals(int how, unsigned int w0, unsigned int w1)
{
	unsigned int set[4] = {w0, w1, 0, 0};
	return __syscall4(SYS_rt_sigprocmask, how, (long)set, 0, 16);
}

/* A null new set leaves the mask as it is, whatever the first argument says, and returns the
   current one. */
static void blocked_now(unsigned int out[4]) { __syscall4(SYS_rt_sigprocmask, SIG_BLOCK, 0, (long)out, 16); }

static unsigned int bit(int sig) { return 1u << ((sig - 1) % 32); }

static long self(void) { return getpid(); }

static long kill(long pid, long sig) { return __syscall2(SYS_kill, pid, sig); }

/* Splits the time because the nanosecond part must stay below 10^9: 1500 ms becomes 1 s and
   500000000 ns. */
static void sleep_ms(long ms)
{
	struct timespec32 t = {ms / 1000, (ms % 1000) * 1000000};
	__syscall2(SYS_nanosleep, (long)&t, 0);
}

static long now_ms(void)
{
	long tv[2];
	__syscall2(SYS_gettimeofday, (long)tv, 0);
	return tv[0] * 1000 + tv[1] / 1000;
}

static long wait_child(long pid, int *status, int options)
{
	return __syscall4(SYS_wait4, pid, (long)status, options, 0);
}

/* ---- Handlers and frames ---------------------------------------------------- */

static volatile int info_signo, info_code, info_pid, info_uid, info_value;
static volatile unsigned int blocked_in_handler;

/* Reads the blocked mask from inside the handler, since sigreturn has restored the old one by the
   time the test looks. */
static void info_handler(int sig, struct info *si, void *uc)
{
	(void)sig;
	(void)uc;
	info_signo = si->signo;
	info_code = si->code;
	info_pid = si->word[0];
	info_uid = si->word[1];
	info_value = si->word[2];
	unsigned int set[4];
	blocked_now(set);
	blocked_in_handler = set[0];
}

/* The sigreturn call loads the pc from the frame on the stack, so changing it there decides where
   the program goes on after the handler. */
static void move_pc_handler(int sig, struct info *si, char *uc)
{
	(void)sig;
	(void)si;
	/* ucontext + 24: the machine context; + 8: its pc (64 bits). */
	*(unsigned long long *)(uc + 24 + 8) = (unsigned long)kill_landing;
}

static void test_handler_registers(void)
{
	CHECK_EQ(set_action(SIGUSR1, capture_handler, SA_SIGINFO, 0), 0, "rt_sigaction installs a handler");
	/* A signal sent to oneself and not blocked is delivered before the kill returns to user mode,
	   so captured is filled for the lines below. */
	CHECK_EQ(kill_from_here(self(), SIGUSR1), 0, "kill to oneself");
	unsigned long sp = captured[3];
	const unsigned int *ra = (const unsigned int *)captured[4];
	unsigned long rt_trampoline = captured[4];
	CHECK_EQ(captured[0], SIGUSR1, "SA_SIGINFO handler: a0 is the signal");
	CHECK_EQ(captured[1], sp + 24, "SA_SIGINFO handler: a1 = sp + 24, the siginfo");
	/* The siginfo starts at sp + 24 and takes 128 bytes, which puts the ucontext at 24 + 128 =
	   152. */
	CHECK_EQ(captured[2], sp + 152, "SA_SIGINFO handler: a2 = sp + 152, the ucontext");
	CHECK_EQ(sp & 7, 0, "the frame is 8-byte aligned");
	CHECK(sp + 32 <= kill_sp, "the frame starts at least 32 bytes below the interrupted sp");
	/* The low half of the instruction is the number it loads: 0x1061 is 4096 + 97 = 4193. Below,
	   0x1017 is 4096 + 23 = 4119. */
	CHECK_EQ(ra[0], 0x24021061, "ra: the rt_sigreturn trampoline's li v0, 4193");
	CHECK_EQ(ra[1], 0x0000000c, "ra: then syscall");

	CHECK_EQ(set_action(SIGUSR1, capture_handler, 0, 0), 0, "a plain handler");
	kill_from_here(self(), SIGUSR1);
	sp = captured[3];
	ra = (const unsigned int *)captured[4];
	CHECK_EQ(captured[0], SIGUSR1, "plain handler: a0 is the signal");
	CHECK_EQ(captured[1], 0, "plain handler: a1 = 0");
	CHECK_EQ(captured[2], sp + 24, "plain handler: a2 = sp + 24, the sigcontext");
	CHECK_EQ(ra[0], 0x24021017, "ra: the sigreturn trampoline's li v0, 4119");
	CHECK_EQ(ra[1], 0x0000000c, "ra: then syscall");
	/* Each trampoline is two 4-byte instructions, so the two lie back to back. */
	CHECK_EQ(captured[4], rt_trampoline - 8, "the plain trampoline sits 8 bytes before the extended one");

	set_action(SIGUSR2, info_handler, SA_SIGINFO, 0);
	CHECK_EQ(kill(self(), SIGUSR2), 0, "kill SIGUSR2");
	CHECK_EQ(info_signo, SIGUSR2, "siginfo: si_signo");
	CHECK_EQ(info_code, 0, "siginfo: kill's SI_USER");
	/* Pid 1 and uid 0 hold because this program runs as the first process and as root. */
	CHECK_EQ(info_pid, 1, "siginfo: the sender's pid");
	CHECK_EQ(info_uid, 0, "siginfo: the sender's uid");
	CHECK(blocked_in_handler & bit(SIGUSR2), "without SA_NODEFER the signal is blocked in its handler");
	unsigned int set[4];
	blocked_now(set);
	/* This also relies on no signal having been blocked when the test began. */
	CHECK_EQ(set[0], 0, "sigreturn puts the mask back");

	set_action(SIGUSR2, info_handler, SA_SIGINFO | SA_NODEFER, 0);
	kill(self(), SIGUSR2);
	CHECK_EQ(blocked_in_handler & bit(SIGUSR2), 0, "with SA_NODEFER it is not");

	set_action(SIGUSR2, move_pc_handler, SA_SIGINFO, 0);
	CHECK_EQ(kill_and_land(self(), SIGUSR2), 1, "rt_sigreturn resumes at the pc the handler stored");
	set_action(SIGUSR1, 0, 0, 0);
	set_action(SIGUSR2, 0, 0, 0);
}

static volatile unsigned long fault_addr;
static volatile int fault_code;

/* Without moving the pc, the return from the handler would run the same load again and fault
   without end. */
static void segv_skip_handler(int sig, struct info *si, char *uc)
{
	(void)sig;
	fault_code = si->code;
	fault_addr = (unsigned long)si->word[0];
	*(unsigned long long *)(uc + 24 + 8) += 4; /* past the load */
}

static volatile int timer_code, timer_tid, timer_overrun, timer_value;

static void timer_record_handler(int sig, struct info *si, void *uc)
{
	(void)sig;
	(void)uc;
	timer_code = si->code;
	timer_tid = si->word[0];
	timer_overrun = si->word[1];
	timer_value = si->word[2];
}

static void test_record_classes(void)
{
	/* A record of the timer class queued to oneself: the class is stripped
	 * and the timer fields are copied. */
	set_action(SIGRT, timer_record_handler, SA_SIGINFO, 0);
	struct info si;
	memset(&si, 0, sizeof(si));
	/* The upper half, 1, is the class. The lower half, 0xfffd, read as a signed 16-bit number is
	   the -3 that the handler must see. */
	si.code = 0x1fffd; /* SI_TIMER in the kernel's form */
	si.word[0] = 7;
	si.word[1] = 2;
	si.word[2] = 0x1234;
	/* Sending to oneself matters: another process may not be sent a record with a code of zero or
	   above, as test_sending_rules checks for code 0. */
	CHECK_EQ(__syscall3(SYS_rt_sigqueueinfo, self(), SIGRT, (long)&si), 0, "a timer-class record to oneself");
	CHECK_EQ(timer_code, -3, "reaches the handler as SI_TIMER, -3");
	CHECK(timer_tid == 7 && timer_overrun == 2 && timer_value == 0x1234, "with the timer id, overrun and value");
	set_action(SIGRT, 0, 0, 0);
}

static void test_fault_record(void)
{
	set_action(SIGSEGV, segv_skip_handler, SA_SIGINFO, 0);
	fault_load(0x100);
	CHECK_EQ(fault_code, 1, "a fault reaches the handler with si_code SEGV_MAPERR, the class stripped");
	CHECK_EQ(fault_addr, 0x100, "and si_addr the faulting address");
	set_action(SIGSEGV, 0, 0, 0);
}

/* ---- Restart of interrupted calls -------------------------------------------- */

static volatile int alarms;
/* Deliveries are counted, not just flagged, so a handler that ran twice would fail the checks too. */
static void count_alarm(int sig) { (void)sig; alarms++; }

/* A child that sends SIGALRM to its parent while the parent blocks, then
 * writes a byte to the pipe (if any) and exits with 7. */
static long alarm_child(int wfd)
{
	long pid = fork();
	if (pid == 0) {
		/* The first pause lets the parent block. The second keeps the signal apart from the byte
		   and the exit, so a restarted call has to block again before it can complete. */
		sleep_ms(20);
		kill(getppid(), SIGALRM);
		sleep_ms(20);
		if (wfd >= 0)
			write(wfd, "x", 1);
		_exit(7);
	}
	return pid;
}

static void test_restart(void)
{
	int fds[2];
	/* If pipe fails, the same two checks use a blocking wait for the child instead of a read. */
	int have_pipe = pipe(fds) == 0;
	int status;
	char c;

	/* SA_RESTART: the call is made again and completes. */
	alarms = 0;
	set_action(SIGALRM, count_alarm, SA_RESTART, 0);
	long pid = alarm_child(have_pipe ? fds[1] : -1);
	if (have_pipe) {
		/* The raw form is used so that v0 and a3 can be checked separately. */
		raw_syscall3(SYS_read, fds[0], (long)&c, 1);
		CHECK(raw_result[0] == 1 && raw_result[1] == 0, "read on an empty pipe restarts after a SA_RESTART handler");
		wait_child(pid, &status, 0);
	} else {
		raw_syscall3(SYS_wait4, pid, (long)&status, 0);
		CHECK(raw_result[0] == pid && raw_result[1] == 0, "a blocking wait restarts after a SA_RESTART handler");
		CHECK_EQ(status, 7 << 8, "and reaps the child");
	}
	CHECK_EQ(alarms, 1, "the handler ran once");

	/* Without it: EINTR, v0 = 4 with a3 = 1. */
	alarms = 0;
	set_action(SIGALRM, count_alarm, 0, 0);
	/* The child still writes its byte and exits after the interrupted call, so it is reaped below
	   in both variants. An unread byte goes away when the pipe is closed. */
	pid = alarm_child(have_pipe ? fds[1] : -1);
	if (have_pipe)
		raw_syscall3(SYS_read, fds[0], (long)&c, 1);
	else
		raw_syscall3(SYS_wait4, pid, (long)&status, 0);
	CHECK(raw_result[0] == EINTR && raw_result[1] == 1, "without SA_RESTART the call fails with EINTR");
	CHECK_EQ(alarms, 1, "after the handler ran");
	CHECK_EQ(wait_child(pid, &status, 0), pid, "the child is reaped afterwards");
	set_action(SIGALRM, 0, 0, 0);
	if (have_pipe) {
		close(fds[0]);
		close(fds[1]);
	}
}

/* ---- Job control ----------------------------------------------------------------- */

static void test_stop_continue(void)
{
	long pid = fork();
	if (pid == 0) {
		/* The child judges its own sleep: the call must return 0 and at least 100 ms must have
		   passed. The stop falls about 20 ms into it. */
		long start = now_ms();
		struct timespec32 t = {0, 100000000};
		long r = __syscall2(SYS_nanosleep, (long)&t, 0);
		long slept = now_ms() - start;
		_exit(r == 0 && slept >= 100 ? 0x11 : 0x22);
	}
	sleep_ms(20);
	int status = -1;
	CHECK_EQ(kill(pid, SIGSTOP), 0, "SIGSTOP to the sleeping child");
	CHECK_EQ(wait_child(pid, &status, WUNTRACED), pid, "waitpid(WUNTRACED) reports the stopped child");
	/* The low byte 0x7f marks a stopped child and the next byte is the signal: SIGSTOP is 23,
	   0x17. */
	CHECK_EQ(status, 0x177f, "stopped by SIGSTOP: status 0x177f");

	CHECK_EQ(kill(pid, SIGCONT), 0, "SIGCONT");
	struct info si;
	/* Cleared first, so that the fields checked below must come from waitid. */
	memset(&si, 0, sizeof(si));
	CHECK_EQ(__syscall6(SYS_waitid, P_PID, pid, (long)&si, WCONTINUED, 0, 0), 0, "waitid(WCONTINUED)");
	CHECK_EQ(si.code, 6, "si_code CLD_CONTINUED");
	/* In a child's status record word[2] is the status, not a queued value. */
	CHECK_EQ(si.word[2], 25, "si_status SIGCONT");
	CHECK_EQ(wait_child(pid, &status, 0), pid, "the child finishes");
	CHECK_EQ(status, 0x11 << 8, "its nanosleep went on through restart_syscall and slept the whole time");
}

/* ---- Queueing and order ---------------------------------------------------------- */

static volatile int usr1_count, rt_count, order_n;
static volatile int order[4];
static void count_usr1(int sig) { (void)sig; usr1_count++; }
static void count_rt(int sig) { (void)sig; rt_count++; }
/* The counter goes on past the four slots, so surplus deliveries show in order_n without being
   written outside the array. */
static void record_order(int sig)
{
	if (order_n < 4)
		order[order_n] = sig;
	order_n++;
}

static void test_queueing(void)
{
	set_action(SIGUSR1, count_usr1, 0, 0);
	set_action(SIGRT, count_rt, 0, 0);
	/* While blocked, a classic signal has at most one pending entry, but each real-time send
	   queues its own. Two sends of each should therefore give one run and two runs. */
	mask_signals(SIG_BLOCK, bit(SIGUSR1), bit(SIGRT));
	kill(self(), SIGUSR1);
	kill(self(), SIGUSR1);
	kill(self(), SIGRT);
	kill(self(), SIGRT);
	unsigned int pending[4] = {0, 0, 0, 0};
	CHECK_EQ(__syscall2(SYS_rt_sigpending, (long)pending, 16), 0, "rt_sigpending");
	CHECK(pending[0] == bit(SIGUSR1) && pending[1] == bit(SIGRT), "both blocked signals are pending");
	CHECK_EQ(usr1_count + rt_count, 0, "nothing delivered while blocked");
	/* Both signals are delivered before this call returns, so the counters can be checked straight
	   after it. */
	mask_signals(SIG_UNBLOCK, bit(SIGUSR1), bit(SIGRT));
	CHECK_EQ(usr1_count, 1, "SIGUSR1 sent twice while blocked is delivered once");
	CHECK_EQ(rt_count, 2, "a real-time signal sent twice is delivered twice");

	/* SIGSEGV goes before SIGHUP; its mask keeps SIGHUP for afterwards. */
	set_action(SIGSEGV, record_order, 0, bit(SIGHUP));
	set_action(SIGHUP, record_order, 0, 0);
	/* SIGHUP is sent first and has the lower number, 1 against 11, so seeing SIGSEGV first shows
	   that fault signals get preference. The mask in SIGSEGV's action is needed because a second
	   frame put on top of the first would run the SIGHUP handler before it. */
	mask_signals(SIG_BLOCK, bit(SIGHUP) | bit(SIGSEGV), 0);
	kill(self(), SIGHUP);
	kill(self(), SIGSEGV);
	order_n = 0;
	mask_signals(SIG_UNBLOCK, bit(SIGHUP) | bit(SIGSEGV), 0);
	CHECK_EQ(order_n, 2, "both delivered");
	CHECK_EQ(order[0], SIGSEGV, "SIGSEGV first");
	CHECK_EQ(order[1], SIGHUP, "then SIGHUP");
	set_action(SIGSEGV, 0, 0, 0);
	set_action(SIGHUP, 0, 0, 0);
	set_action(SIGUSR1, 0, 0, 0);
	set_action(SIGRT, 0, 0, 0);

	/* The one-word sigprocmask leaves the real-time bits. */
	mask_signals(SIG_BLOCK, 0, bit(SIGRT));
	/* The o32 call takes one 32-bit word, so signals 33 and up lie outside it. SIGRT, blocked just
	   before, must survive the SIG_SETMASK. */
	unsigned int word = bit(SIGUSR2);
	__syscall3(SYS_sigprocmask, SIG_SETMASK, (long)&word, 0);
	unsigned int set[4];
	blocked_now(set);
	CHECK(set[0] == bit(SIGUSR2) && set[1] == bit(SIGRT), "sigprocmask(SIG_SETMASK) replaces word 0 only");
	mask_signals(SIG_SETMASK, 0, 0);

	/* SIGKILL and SIGSTOP cannot be blocked. */
	mask_signals(SIG_BLOCK, bit(SIGKILL) | bit(SIGSTOP), 0);
	blocked_now(set);
	CHECK_EQ(set[0], 0, "rt_sigprocmask drops SIGKILL and SIGSTOP");
}

static volatile int oneshot_runs;
static void oneshot(int sig) { (void)sig; oneshot_runs++; }

static void test_resethand_and_actions(void)
{
	/* The second SIGUSR2 is meant to kill, so a child takes it. The first process would ignore a
	   signal with its default action, as the end of test_sending_rules shows. */
	long pid = fork();
	if (pid == 0) {
		set_action(SIGUSR2, oneshot, SA_RESETHAND, 0);
		kill(getpid(), SIGUSR2);
		struct action a;
		get_action(SIGUSR2, &a);
		if (oneshot_runs != 1 || a.handler != 0)
			_exit(1);
		kill(getpid(), SIGUSR2); /* the default now: terminates */
		_exit(2);
	}
	int status = -1;
	wait_child(pid, &status, 0);
	/* A death by a signal leaves its number in the low bits, here 17, while the child's own exits
	   would give 1 << 8 or 2 << 8. */
	CHECK_EQ(status, SIGUSR2, "SA_RESETHAND is one-shot: the second SIGUSR2 takes the default action");

	/* Handler 1 is SIG_IGN, a valid setting for other signals, so the error must come from the
	   signal number. */
	struct action a = {0, (void *)1, {0, 0, 0, 0}};
	CHECK_EQ(__syscall4(SYS_rt_sigaction, SIGKILL, (long)&a, 0, 16), -EINVAL, "sigaction on SIGKILL: EINVAL");
	CHECK_EQ(__syscall4(SYS_rt_sigaction, SIGSTOP, (long)&a, 0, 16), -EINVAL, "sigaction on SIGSTOP: EINVAL");
	CHECK_EQ(get_action(SIGKILL, &a), 0, "reading SIGKILL's action works");
	/* The size must be exactly 16, and 128 is the highest signal number, which is why 129 fails
	   below. */
	CHECK_EQ(__syscall4(SYS_rt_sigaction, SIGUSR1, 0, 0, 8), -EINVAL, "rt_sigaction with a set size of 8: EINVAL");
	CHECK_EQ(__syscall4(SYS_rt_sigaction, 129, 0, (long)&a, 16), -EINVAL, "signal 129: EINVAL");

	/* The o32 sigaction: one mask word in, three zero words out. */
	struct action big = {0, count_usr1, {bit(SIGHUP), 7, 7, 7}};
	/* Mask words 1 to 3 are set to 7 in the kernel's action and to 9 in the result buffer, so
	   zeros read back can come only from the old call itself. */
	__syscall4(SYS_rt_sigaction, SIGUSR1, (long)&big, 0, 16);
	unsigned int old[6] = {9, 9, 9, 9, 9, 9};
	CHECK_EQ(__syscall3(SYS_sigaction, SIGUSR1, 0, (long)old), 0, "sigaction reads the action");
	CHECK(old[1] == (unsigned long)count_usr1 && old[2] == bit(SIGHUP) && !old[3] && !old[4] && !old[5],
	      "sigaction: mask words 1 to 3 read as zero");
	set_action(SIGUSR1, 0, 0, 0);

	/* Setting SIGCHLD to the default discards a pending one. */
	set_action(SIGCHLD, count_usr1, 0, 0);
	mask_signals(SIG_BLOCK, bit(SIGCHLD), 0);
	pid = fork();
	if (pid == 0)
		_exit(0);
	/* Gives the child time to exit. Its SIGCHLD stays pending because it is blocked, even though a
	   handler is set. */
	sleep_ms(10);
	unsigned int pending[4] = {0, 0, 0, 0};
	__syscall2(SYS_rt_sigpending, (long)pending, 16);
	CHECK(pending[0] & bit(SIGCHLD), "a child's exit posts SIGCHLD");
	/* The default action of SIGCHLD is to ignore it, so setting it throws away a pending one. The
	   child itself remains to be reaped below. */
	set_action(SIGCHLD, 0, 0, 0);
	__syscall2(SYS_rt_sigpending, (long)pending, 16);
	CHECK_EQ(pending[0] & bit(SIGCHLD), 0, "SIG_DFL for SIGCHLD discards it");
	wait_child(pid, &status, 0);
	mask_signals(SIG_SETMASK, 0, 0);
}

/* ---- Waiting and the alternate stack -------------------------------------------- */

static void test_timedwait(void)
{
	unsigned int set[4] = {bit(SIGUSR1), 0, 0, 0};
	struct timespec32 zero = {0, 0};
	CHECK_EQ(__syscall4(SYS_rt_sigtimedwait, (long)set, 0, (long)&zero, 16), -EAGAIN,
		 "rt_sigtimedwait with a zero timeout and nothing pending: EAGAIN");
	/* The nanoseconds must be below 10^9, so this is the smallest value refused. */
	struct timespec32 bad = {0, 1000000000};
	CHECK_EQ(__syscall4(SYS_rt_sigtimedwait, (long)set, 0, (long)&bad, 16), -EINVAL,
		 "a timeout of 10^9 ns: EINVAL");

	/* The signal must stay pending for the wait to take it; unblocked, SIGUSR1 would get its
	   default action instead. */
	mask_signals(SIG_BLOCK, bit(SIGUSR1), 0);
	struct info si = {0, 0, 0, {0}};
	si.code = -1; /* SI_QUEUE */
	si.word[2] = 1234;
	CHECK_EQ(__syscall3(SYS_rt_sigqueueinfo, self(), SIGUSR1, (long)&si), 0, "rt_sigqueueinfo to oneself");
	struct info got;
	memset(&got, 0, sizeof(got));
	CHECK_EQ(__syscall4(SYS_rt_sigtimedwait, (long)set, (long)&got, (long)&zero, 16), SIGUSR1,
		 "rt_sigtimedwait takes the pending signal");
	CHECK(got.signo == SIGUSR1 && got.code == -1 && got.word[2] == 1234, "with the queued record");

	struct timespec32 tenth = {0, 100000000};
	long start = now_ms();
	CHECK_EQ(__syscall4(SYS_rt_sigtimedwait, (long)set, 0, (long)&tenth, 16), -EAGAIN,
		 "a tenth of a second without the signal: EAGAIN");
	CHECK(now_ms() - start >= 100, "after the whole timeout");
	mask_signals(SIG_SETMASK, 0, 0);
}

static volatile unsigned long outer_sp;
static volatile unsigned int outer_stack[3];
static volatile long outer_status;

/* Runs on the alternate stack and records three things there: the address of a local, the stack
   record of its own frame, and the result of trying to change the stack in use. Then it raises
   SIGUSR2 while its own frame is still live. */
static void alt_outer(int sig, struct info *si, char *uc)
{
	(void)sig;
	(void)si;
	volatile int local;
	outer_sp = (unsigned long)&local;
	const unsigned int *rec = (const unsigned int *)(uc + 8);
	outer_stack[0] = rec[0];
	outer_stack[1] = rec[1];
	outer_stack[2] = rec[2];
	struct stack_record none = {0, 0, SS_DISABLE};
	outer_status = __syscall2(SYS_sigaltstack, (long)&none, 0);
	kill(self(), SIGUSR2);
}

static void test_altstack(void)
{
	static char stack_area[8192] __attribute__((aligned(8)));
	/* One byte less than the minimum of 2048. */
	struct stack_record ss = {stack_area, 2047, 0};
	CHECK_EQ(__syscall2(SYS_sigaltstack, (long)&ss, 0), -ENOMEM, "sigaltstack of 2047 bytes: ENOMEM");
	ss.flags = 4;
	/* A large enough size leaves the flags as the reason for the refusal. */
	ss.size = 4096;
	CHECK_EQ(__syscall2(SYS_sigaltstack, (long)&ss, 0), -EINVAL, "flags 4: EINVAL");
	struct stack_record old;
	CHECK_EQ(__syscall2(SYS_sigaltstack, 0, (long)&old), 0, "reading the settings");
	CHECK_EQ(old.flags, SS_DISABLE, "no alternate stack yet: SS_DISABLE");
	ss.flags = 0;
	/* The area is static, so it outlives the handlers and their frames can be examined after they
	   return. */
	ss.size = sizeof(stack_area);
	CHECK_EQ(__syscall2(SYS_sigaltstack, (long)&ss, 0), 0, "an 8 KiB alternate stack");

	set_action(SIGUSR1, alt_outer, SA_SIGINFO | SA_ONSTACK, 0);
	set_action(SIGUSR2, capture_handler, SA_SIGINFO | SA_ONSTACK, 0);
	kill(self(), SIGUSR1);
	unsigned long top = (unsigned long)stack_area + sizeof(stack_area);
	CHECK(outer_sp > (unsigned long)stack_area && outer_sp < top, "SA_ONSTACK: the handler runs on the alternate stack");
	CHECK(outer_stack[0] == (unsigned long)stack_area && outer_stack[1] == sizeof(stack_area) && outer_stack[2] == 0,
	      "its ucontext's stack record: base, size, and flags 0 for the interrupted main stack");
	CHECK_EQ(outer_status, -EPERM, "sigaltstack while running on it: EPERM");
	unsigned long sp = captured[3];
	/* The extended frame takes 784 bytes: 24 before the siginfo, 128 for it and 632 for the
	   ucontext. Ending below outer_sp, it cannot overlap the running handler's local. */
	CHECK(sp > (unsigned long)stack_area && sp + 784 < outer_sp,
	      "a nested signal stays on the alternate stack, below the running handler");
	/* Reads the nested frame after both handlers have returned. It is still intact because nothing
	   has used the alternate stack since. */
	const unsigned int *uc_stack = (const unsigned int *)(captured[2] + 8);
	CHECK_EQ(uc_stack[2], 1, "and its stack record says SS_ONSTACK");
	set_action(SIGUSR2, 0, 0, 0);

	/* Disabling works here because the program is back on the main stack. */
	ss.flags = SS_DISABLE;
	CHECK_EQ(__syscall2(SYS_sigaltstack, (long)&ss, 0), 0, "disabled again");
	__syscall2(SYS_sigaltstack, 0, (long)&old);
	CHECK(old.flags == SS_DISABLE && old.size == 0, "disabled: size 0");
	set_action(SIGUSR1, 0, 0, 0);
}

/* ---- The sending calls --------------------------------------------------------- */

static void test_sending_rules(void)
{
	/* kill(-1) as an ordinary user: every other process is root's. */
	long pid = fork();
	if (pid == 0) {
		/* Each rule that holds adds a bit, 1, 2 and 4, so the exit code is 7 when all three do. */
		int code = 0;
		__syscall1(SYS_setuid, 1000);
		if (kill(-1, 0) == -EPERM)
			code |= 1;
		long grandchild = fork();
		if (grandchild == 0) {
			/* The grandchild inherits uid 1000 and so is a target the child may signal; it waits
			   until it is killed. */
			for (;;)
				__syscall0(SYS_pause);
		}
		if (kill(-1, 0) == 0)
			code |= 2;
		kill(grandchild, SIGKILL);
		int st;
		wait_child(grandchild, &st, 0);
		if (st == SIGKILL)
			code |= 4;
		_exit(code);
	}
	int status = -1;
	wait_child(pid, &status, 0);
	CHECK_EQ(status, 7 << 8,
		 "kill(-1): EPERM when every target refused, 0 once one accepted; SIGKILL to one's own child");

	CHECK_EQ(kill(30000, 0), -ESRCH, "kill of a pid without a process: ESRCH");
	CHECK_EQ(kill(self(), 129), -EINVAL, "kill with signal 129: EINVAL");
	CHECK_EQ(kill(self(), 0), 0, "signal 0 checks existence");
	CHECK_EQ(__syscall3(SYS_tgkill, 0, 1, SIGUSR1), -EINVAL, "tgkill with tgid 0: EINVAL");
	CHECK_EQ(__syscall3(SYS_tgkill, 2, 1, 0), -ESRCH, "tgkill of a thread of another process: ESRCH");
	CHECK_EQ(__syscall2(SYS_tkill, -1, SIGUSR1), -EINVAL, "tkill of tid -1: EINVAL");

	/* A separate process is needed as the target, since the limits on the record's code do not
	   apply when sending to oneself. */
	pid = fork();
	if (pid == 0) {
		for (;;)
			__syscall0(SYS_pause);
	}
	struct info si;
	memset(&si, 0, sizeof(si));
	CHECK_EQ(__syscall3(SYS_rt_sigqueueinfo, pid, SIGUSR1, (long)&si), -EPERM,
		 "rt_sigqueueinfo to another process with si_code 0: EPERM");
	si.code = -6;
	CHECK_EQ(__syscall3(SYS_rt_sigqueueinfo, pid, SIGUSR1, (long)&si), -EPERM, "nor SI_TKILL");
	si.code = -1;
	/* The refused calls must have sent nothing: the child is still there to be ended by this one,
	   so the wait below returns. */
	CHECK_EQ(__syscall3(SYS_rt_sigqueueinfo, pid, SIGUSR1, (long)&si), 0, "SI_QUEUE is allowed");
	wait_child(pid, &status, 0);
	CHECK_EQ(status, SIGUSR1, "and takes the default action there");

	/* A job-control stop of an orphaned process group is dropped. */
	pid = fork();
	if (pid == 0) {
		__syscall0(4066); /* setsid: the parent is in another session */
		kill(getpid(), 26); /* SIGTTIN */
		_exit(7);
	}
	/* WUNTRACED makes a wrongly stopped child show up as status 0x1a7f, 26 being 0x1a, instead of
	   leaving the wait blocked. */
	wait_child(pid, &status, WUNTRACED);
	CHECK_EQ(status, 7 << 8, "SIGTTIN to an orphaned process group is discarded");

	/* A death by a core-class signal is reported (print-fatal-signals=1). */
	pid = fork();
	if (pid == 0)
		fault_load(0x200);
	wait_child(pid, &status, 0);
	/* The exact comparison also means that no core was dumped, since that would add 0x80 to the
	   status. */
	CHECK_EQ(status, SIGSEGV, "an unhandled SIGSEGV ends the child");

	/* The first process ignores a default-action signal from a user: it is
	 * dropped when sent, or, sent while blocked, waits and is dropped when
	 * unblocked. Each check after a send also shows that init lives on. */
	set_action(SIGUSR2, 0, 0, 0);
	unsigned int pending[4] = {0, 0, 0, 0};
	CHECK_EQ(kill(self(), SIGUSR2), 0, "SIGUSR2 to the init process");
	__syscall2(SYS_rt_sigpending, (long)pending, 16);
	CHECK_EQ(pending[0] & bit(SIGUSR2), 0, "is dropped");
	/* A blocked signal is kept even when its action would drop it, because the action may change
	   before it is unblocked. The decision is made at delivery. */
	mask_signals(SIG_BLOCK, bit(SIGUSR2), 0);
	kill(self(), SIGUSR2);
	__syscall2(SYS_rt_sigpending, (long)pending, 16);
	CHECK(pending[0] & bit(SIGUSR2), "a blocked SIGUSR2 waits");
	mask_signals(SIG_UNBLOCK, bit(SIGUSR2), 0);
	__syscall2(SYS_rt_sigpending, (long)pending, 16);
	CHECK_EQ(pending[0] & bit(SIGUSR2), 0, "and is dropped once unblocked");
}

/* The tests share one process and its signal state, so each puts back the actions and the mask it
   changed; the first one, for example, expects an empty mask. The program must be pid 1 for the
   sender's pid and the init rules to hold. */
int main(void)
{
	test_handler_registers();
	test_record_classes();
	test_fault_record();
	test_restart();
	test_stop_continue();
	test_queueing();
	test_resethand_and_actions();
	test_timedwait();
	test_altstack();
	test_sending_rules();
	return quarn_test_finish();
}
