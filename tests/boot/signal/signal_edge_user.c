/*
 * The rarer signal rules from user mode, under the suite runner: the
 * pending-entry limit, stop and continue signals removing each other,
 * two queued entries of one real-time signal, a signal wait interrupted by
 * a handler, and two process-attribute rules that need an exec: setpgid of
 * a child that has run a program, and the process limit checked at exec.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define SYS_alarm 4027
#define SYS_setpgid 4057
#define SYS_setrlimit 4075
#define SYS_rt_sigaction 4194
#define SYS_rt_sigprocmask 4195
#define SYS_rt_sigpending 4196
#define SYS_rt_sigtimedwait 4197
#define SYS_rt_sigqueueinfo 4198

#define EAGAIN 11
#define EACCES 13
#define EINTR 4

#define SIGUSR1 16
#define SIGUSR2 17
#define SIGALRM 14
#define SIGTSTP 24
#define SIGCONT 25
#define SIGRT 40
#define SA_SIGINFO 0x8
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3
#define RLIMIT_NPROC 8
#define RLIMIT_SIGPENDING 11

/* The layout the kernel reads: flags come before the handler, and the mask has four words for 128
   signals. That is why the calls taking a set pass 16 as its size in bytes. */
struct action {
	unsigned int flags;
	void *handler;
	unsigned int mask[4];
};

/* The code stands before the error number here, and the record fills 12 + 29 * 4 = 128 bytes. For
   kill and queue(), word[0] is the sender's pid, word[1] its uid and word[2] the queued value. */
struct info {
	int signo, code, err;
	int word[29];
};

struct timespec32 {
	long sec, nsec;
};

/* Gives the bit inside one 32-bit word; the caller picks the word. Signal 40 gives 39 % 32 = 7, so
   0x80, and belongs in word 1. The signal must be at least 1. */
static unsigned int bit(int sig) { return 1u << ((sig - 1) % 32); }
static long kill(long pid, long sig) { return __syscall2(SYS_kill, pid, sig); }
static long set_action(int sig, void *handler, unsigned int flags)
{
	struct action a = {flags, handler, {0, 0, 0, 0}};
	return __syscall4(SYS_rt_sigaction, sig, (long)&a, 0, 16);
}
static long mask(int how, unsigned int w0, unsigned int w1)
{
	unsigned int set[4] = {w0, w1, 0, 0};
	return __syscall4(SYS_rt_sigprocmask, how, (long)set, 0, 16);
}
static void pending(unsigned int out[4]) { __syscall2(SYS_rt_sigpending, (long)out, 16); }
/* Returns the raw result, so a refused entry shows as a negative error number such as -EAGAIN. */
static long queue(long pid, int sig, int value)
{
	struct info si;
	memset(&si, 0, sizeof(si));
	si.signo = sig;
	si.code = -1; /* SI_QUEUE */
	si.word[0] = getpid();
	si.word[2] = value;
	return __syscall3(SYS_rt_sigqueueinfo, pid, sig, (long)&si);
}
/* The zero timeout turns the wait into a poll, which returns the signal number or a negative error
   at once. The signal has to be blocked beforehand, or it would be delivered instead of staying
   pending for this call. */
static long take(int sig, struct info *got)
{
	unsigned int set[4] = {0, 0, 0, 0};
	set[(sig - 1) / 32] = bit(sig);
	struct timespec32 zero = {0, 0};
	return __syscall4(SYS_rt_sigtimedwait, (long)set, (long)got, (long)&zero, 16);
}
static long wait_child(long pid, int *status) { return __syscall4(SYS_wait4, pid, (long)status, 0, 0); }

/* From signal_user_asm.S. */
unsigned long captured[5], kill_sp;
long raw_result[2];
/* The address matters too: check_frame_contents expects the saved pc 16 bytes past it, so the
   syscall has to stay the fourth 4-byte instruction of the routine. */
long kill_from_here(long pid, long sig);

/* Filled by frame_handler and read once the kill has returned; volatile makes the checks load the
   stored values. */
static volatile unsigned int frame_words[8];
static volatile unsigned long long frame_regs[6];

/* The extended frame's ucontext: flags 0, link 4, stack record 8, the
 * machine context at 24 (pc at + 8, registers from + 16, the used-FPU flag
 * at + 540, hi and lo at + 552 and + 560), the saved mask at 616. */
static void frame_handler(int sig, struct info *si, char *uc)
{
	(void)sig;
	(void)si;
	/* Each register slot is 8 bytes wide, so register n lies at sc + 16 + n * 8. For sp, register
	   29, that is sc + 248. */
	char *sc = uc + 24;
	frame_words[0] = *(unsigned int *)uc;
	frame_words[1] = *(unsigned int *)(uc + 4);
	frame_words[2] = *(unsigned int *)(uc + 16); /* ss_flags */
	frame_words[3] = *(unsigned int *)(sc + 540);
	frame_words[4] = *(unsigned int *)(uc + 616);
	frame_words[5] = *(unsigned int *)(uc + 620);
	frame_regs[0] = *(unsigned long long *)(sc + 8);
	frame_regs[1] = *(unsigned long long *)(sc + 16);	   /* regs[0] */
	frame_regs[2] = *(unsigned long long *)(sc + 16 + 29 * 8); /* sp */
	frame_regs[3] = *(unsigned long long *)(sc + 16 + 4 * 8);  /* a0 */
	frame_regs[4] = *(unsigned long long *)(sc + 16 + 2 * 8);  /* v0 */
	frame_regs[5] = *(unsigned long long *)(sc + 16 + 7 * 8);  /* a3 */
}

static void check_frame_contents(void)
{
	set_action(SIGUSR1, frame_handler, SA_SIGINFO);
	/* Blocking an unrelated signal gives the saved mask a known non-zero word 1, 0x80. SIGUSR1
	   itself must be absent from it, since the mask is saved before the handler's own blocking is
	   added. */
	mask(SIG_BLOCK, 0, bit(SIGRT));
	CHECK_EQ(kill_from_here(getpid(), SIGUSR1), 0, "kill to oneself");
	CHECK(frame_words[0] == 0 && frame_words[1] == 0, "ucontext flags and link 0");
	CHECK_EQ(frame_words[2], 2, "the stack record says SS_DISABLE without an alternate stack");
	CHECK_EQ(frame_words[3], 0, "used-FPU flag 0");
	CHECK(frame_words[4] == 0 && frame_words[5] == bit(SIGRT), "the saved mask is the one before delivery");
	CHECK_EQ(frame_regs[0], (unsigned long)kill_from_here + 16, "sc_pc: after the syscall instruction");
	CHECK_EQ(frame_regs[1], 0, "sc_regs[0] is 0");
	CHECK_EQ(frame_regs[2], kill_sp, "sc_regs[29]: the interrupted sp");
	CHECK_EQ(frame_regs[3], getpid(), "sc_regs[4]: the call's first argument");
	/* The signal is delivered on the way out of the kill call, when its result is already in the
	   registers, so the frame holds that result and not the call number. */
	CHECK(frame_regs[4] == 0 && frame_regs[5] == 0, "v0 and a3: the call's result, success");
	mask(SIG_UNBLOCK, 0, bit(SIGRT));
	set_action(SIGUSR1, 0, 0);
}

/* Searches a copy of up to 65535 bytes of the log, which leaves one byte for the terminator. An
   error from the call counts as text not found. */
static int log_has(const char *text)
{
	static char log[65536];
	long n = __syscall3(4103, 3, (long)log, sizeof(log) - 1);
	if (n < 0)
		return 0;
	log[n] = 0;
	return strstr(log, text) != 0;
}

static void check_pending_limit(void)
{
	__syscall3(SYS_mkdir, (long)"/proc", 0555, 0);
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long fd = __syscall3(SYS_open, (long)"/proc/sys/kernel/print-fatal-signals", 1, 0);
	CHECK_EQ(__syscall3(SYS_write, fd, (long)"1", 1), 1, "print-fatal-signals 1");
	close(fd);
	/* The limit and the blocked mask are set in a child, so they vanish with it and leave the
	   later checks alone. */
	long pid = fork();
	if (pid == 0) {
		int bad = 0;
		unsigned long one[2] = {1, 1};
		/* The two words are the soft and the hard limit, both 1. */
		bad |= __syscall2(SYS_setrlimit, RLIMIT_SIGPENDING, (long)one) != 0;
		/* Blocked signals keep their entries queued, and it is queued entries that count against
		   the limit. Unblocked, the first one would end the child by its default action. */
		mask(SIG_BLOCK, bit(SIGUSR1), bit(SIGRT) | bit(SIGRT + 1));
		bad |= (queue(getpid(), SIGRT, 1) != 0) << 1;
		bad |= (queue(getpid(), SIGRT, 2) != -EAGAIN) << 2; /* the limit is reached */
		bad |= (kill(getpid(), SIGUSR1) != 0) << 3;	     /* a classic signal still goes */
		unsigned int p[4];
		pending(p);
		bad |= (!(p[0] & bit(SIGUSR1))) << 4;
		struct info got;
		/* The 0x55 filling makes a zero in the record meaningful: it must have been written by the
		   call, not left over. */
		memset(&got, 0x55, sizeof(got));
		/* This frees the entry of SIGUSR1, but the SIGRT entry with value 1 is still queued, so
		   the limit of 1 is still reached for the next kill. */
		bad |= (take(SIGUSR1, &got) != SIGUSR1) << 5;
		/* kill of a classic signal overrides the limit: its entry holds the sender */
		bad |= (got.signo != SIGUSR1 || got.code != 0 || got.word[0] != getpid() || got.word[1] != 0) << 6;
		/* kill of a real-time signal does not: the bit alone, the information lost */
		bad |= (kill(getpid(), SIGRT + 1) != 0) << 7;
		memset(&got, 0x55, sizeof(got));
		bad |= (take(SIGRT + 1, &got) != SIGRT + 1) << 8;
		bad |= (got.signo != SIGRT + 1 || got.code != 0 || got.err != 0 || got.word[0] != 0 || got.word[1] != 0) << 9;
		bad |= (take(SIGRT, &got) != SIGRT || got.word[2] != 1) << 10;
		bad |= (queue(getpid(), SIGRT, 3) != 0) << 11; /* the entry came back */
		_exit(bad);
	}
	/* Starting from -1 keeps a failed wait from looking like a clean exit with status 0. */
	int status = -1;
	wait_child(pid, &status);
	char line[96];
	/* The program name signal_edge_user has 16 characters and the kernel keeps 15, hence the
	   missing last letter. The pid ties the line to this child. */
	snprintf(line, sizeof(line), "signal_edge_use/%ld: reached RLIMIT_SIGPENDING, dropped signal %d\n", pid, SIGRT);
	CHECK(log_has(line), "with print-fatal-signals set the refused entry is logged, the name cut to 15 characters");
	snprintf(line, sizeof(line), "signal_edge_use/%ld: reached RLIMIT_SIGPENDING, dropped signal %d\n", pid, SIGRT + 1);
	CHECK(log_has(line), "so is the real-time kill that kept only its bit");
	fd = __syscall3(SYS_open, (long)"/proc/sys/kernel/print-fatal-signals", 1, 0);
	__syscall3(SYS_write, fd, (long)"0", 1);
	close(fd);
	CHECK_EQ(status, 0,
		 "at RLIMIT_SIGPENDING: rt_sigqueueinfo gives EAGAIN; kill of a classic signal queues its entry "
		 "anyway, kill of a real-time one posts the bit with the information zeroed");
}

static void check_stop_and_continue(void)
{
	/* The removal happens when a signal is sent, not when it is delivered. With both blocked, it
	   can be seen in the pending set without the process stopping. */
	mask(SIG_BLOCK, bit(SIGTSTP) | bit(SIGCONT), 0);
	unsigned int p[4];
	CHECK_EQ(kill(getpid(), SIGCONT), 0, "SIGCONT while blocked");
	pending(p);
	CHECK_EQ(p[0] & (bit(SIGTSTP) | bit(SIGCONT)), bit(SIGCONT), "is pending");
	CHECK_EQ(kill(getpid(), SIGTSTP), 0, "SIGTSTP while blocked");
	pending(p);
	CHECK_EQ(p[0] & (bit(SIGTSTP) | bit(SIGCONT)), bit(SIGTSTP), "a stop signal removes the pending SIGCONT");
	CHECK_EQ(kill(getpid(), SIGCONT), 0, "SIGCONT again");
	pending(p);
	CHECK_EQ(p[0] & (bit(SIGTSTP) | bit(SIGCONT)), bit(SIGCONT), "SIGCONT removes the pending stop signal");
	struct info got;
	/* Takes the last pending signal so that nothing is left to deliver when the two are unblocked. */
	take(SIGCONT, &got);
	mask(SIG_UNBLOCK, bit(SIGTSTP) | bit(SIGCONT), 0);
}

static void check_two_entries(void)
{
	mask(SIG_BLOCK, 0, bit(SIGRT));
	CHECK(queue(getpid(), SIGRT, 11) == 0 && queue(getpid(), SIGRT, 22) == 0, "two entries of one real-time signal");
	struct info got;
	CHECK_EQ(take(SIGRT, &got), SIGRT, "the first is taken");
	CHECK_EQ(got.word[2], 11, "with its own value");
	unsigned int p[4];
	pending(p);
	/* Taking one entry may clear the pending bit only when no other entry of that signal is left;
	   here the one with value 22 remains. */
	CHECK(p[1] & bit(SIGRT), "the signal stays pending");
	CHECK(take(SIGRT, &got) == SIGRT && got.word[2] == 22, "with the second entry's information");
	pending(p);
	CHECK_EQ(p[1] & bit(SIGRT), 0, "then it is gone");
	mask(SIG_UNBLOCK, 0, bit(SIGRT));
}

static volatile int alarms;
static void on_alarm(int sig) { alarms += sig == SIGALRM; }

static void check_wait_interrupted(void)
{
	/* The handler has to be in place before the alarm is armed, since the default action of
	   SIGALRM ends the process. */
	set_action(SIGALRM, on_alarm, 0);
	__syscall1(SYS_alarm, 1);
	unsigned int set[4] = {bit(SIGUSR2), 0, 0, 0};
	mask(SIG_BLOCK, bit(SIGUSR2), 0);
	/* Five seconds against an alarm of one, so the alarm comes first. SIGUSR2 is not sent here;
	   without the interruption the wait would run out and return -EAGAIN. */
	struct timespec32 five = {5, 0};
	CHECK_EQ(__syscall4(SYS_rt_sigtimedwait, (long)set, 0, (long)&five, 16), -EINTR,
		 "rt_sigtimedwait interrupted by a handled signal: EINTR");
	CHECK_EQ(alarms, 1, "after the handler ran");
	mask(SIG_UNBLOCK, bit(SIGUSR2), 0);
}

static volatile int usr1_seen;
static void on_usr1(int sig) { usr1_seen += sig == SIGUSR1; }

/* A child sends SIGUSR1 to its parent a little later. */
static long poke_later(void)
{
	/* Read before the fork, because in the child getpid() gives the child's own pid. */
	long parent = getpid();
	long pid = fork();
	if (pid == 0) {
		/* 20 ms lets the parent reach its blocking call. This matters most for pause: a signal
		   handled before it would not wake it. */
		struct timespec32 t = {0, 20000000};
		__syscall2(SYS_nanosleep, (long)&t, 0);
		kill(parent, SIGUSR1);
		_exit(0);
	}
	return pid;
}

static void check_suspend(void)
{
	set_action(SIGUSR1, on_usr1, 0);
	/* With SIGUSR1 blocked outside the call, an early signal just stays pending until the suspend
	   call opens the mask, so the handler runs inside that call. */
	mask(SIG_BLOCK, bit(SIGUSR1), 0);
	static const struct {
		long number;
		const char *name;
	} calls[] = {
		{4199, "rt_sigsuspend"},
		{4072, "sigsuspend (o32, a pointer to the mask)"},
	};
	for (unsigned i = 0; i < 2; i++) {
		usr1_seen = 0;
		long pid = poke_later();
		unsigned int none[4] = {0, 0, 0, 0};
		/* Both calls get the same empty mask, but only the first also takes its size. */
		long r = calls[i].number == 4199 ? __syscall2(4199, (long)none, 16) : __syscall1(4072, (long)none);
		CHECK_EQ(r, -EINTR, calls[i].name);
		CHECK_EQ(usr1_seen, 1, "returns EINTR after the handler ran");
		unsigned int now[4];
		/* A null new set changes nothing, so this just reads the current mask. */
		__syscall4(SYS_rt_sigprocmask, SIG_BLOCK, 0, (long)now, 16);
		CHECK_EQ(now[0] & bit(SIGUSR1), bit(SIGUSR1), "and the old mask is back");
		int status;
		wait_child(pid, &status);
	}
	/* Pause does not change the mask, so the signal must be unblocked for it. */
	mask(SIG_UNBLOCK, bit(SIGUSR1), 0);
	usr1_seen = 0;
	long pid = poke_later();
	CHECK_EQ(__syscall0(4029), -EINTR, "pause returns EINTR after a handled signal");
	CHECK_EQ(usr1_seen, 1, "whose handler ran");
	int status;
	wait_child(pid, &status);
	set_action(SIGUSR1, 0, 0);
}

static void check_setpgid_after_exec(char *self)
{
	int ready[2];
	pipe(ready);
	long pid = fork();
	if (pid == 0) {
		/* Descriptor 3 is where main() writes its byte in the signal-and-wait role, so the pipe
		   has to be moved there before the exec. */
		dup2(ready[1], 3);
		char *argv[] = {self, "signal-and-wait", 0};
		char *envp[] = {0};
		execve(self, argv, envp);
		_exit(99);
	}
	char c = 0;
	/* With the parent's write end closed, a child that fails to exec and exits makes the read
	   return 0 instead of blocking. */
	close(ready[1]);
	CHECK_EQ(read(ready[0], &c, 1), 1, "the child ran its program");
	CHECK_EQ(__syscall2(SYS_setpgid, pid, pid), -EACCES, "setpgid of a child that has run exec: EACCES");
	kill(pid, 9);
	int status;
	wait_child(pid, &status);
	close(ready[0]);
}

static void check_nproc_at_exec(char *self)
{
	/* uid 1000 holds one process (a sleeper); the limit is 1. */
	int ready[2];
	pipe(ready);
	long sleeper = fork();
	if (sleeper == 0) {
		setuid(1000);
		write(ready[1], "s", 1);
		for (;;)
			__syscall0(4029); /* pause */
	}
	char c;
	/* The byte is sent after the sleeper's setuid, so from here on uid 1000 is known to own a
	   process. */
	read(ready[0], &c, 1);
	close(ready[0]);
	close(ready[1]);
	long pid = fork();
	if (pid == 0) {
		unsigned long one[2] = {1, 1};
		/* Set before the setuid, so that the change to uid 1000 makes two processes against a
		   limit of 1. */
		__syscall2(SYS_setrlimit, RLIMIT_NPROC, (long)one);
		int bad = setuid(1000) != 0; /* root's setuid succeeds over the limit */
		char *argv[] = {self, "exit-5", 0};
		char *envp[] = {0};
		/* If this exec succeeded, the exit-5 role would give status 5 << 8, which differs from the
		   failure codes 1 to 3 of this child. */
		long r = __syscall3(SYS_execve, (long)self, (long)argv, (long)envp);
		bad |= (r != -EAGAIN) << 1; /* the next exec fails */
		_exit(bad);
	}
	int status = -1;
	wait_child(pid, &status);
	CHECK_EQ(status, 0, "setuid(1000) by root over RLIMIT_NPROC succeeds; the next exec fails with EAGAIN");
	kill(sleeper, 9);
	wait_child(sleeper, &status);
}

int main(int argc, char **argv)
{
	/* These two roles serve the checks that exec this program again through argv[0]. They are
	   handled before the checks, or the new program would run the whole suite. */
	if (argc > 1 && strcmp(argv[1], "signal-and-wait") == 0) {
		write(3, "r", 1);
		for (;;)
			__syscall0(4029);
	}
	if (argc > 1 && strcmp(argv[1], "exit-5") == 0)
		_exit(5);
	check_frame_contents();
	check_pending_limit();
	check_stop_and_continue();
	check_two_entries();
	check_wait_interrupted();
	check_suspend();
	check_setpgid_after_exec(argv[0]);
	check_nproc_at_exec(argv[0]);
	return quarn_test_finish();
}
