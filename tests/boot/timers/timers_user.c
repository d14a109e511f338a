/*
 * Clock discipline and user timers from user mode, as the first program:
 * adjtimex after boot and its checks, the clock calls and their errors,
 * POSIX timer ids, a blocked periodic timer's overruns, disarming, the
 * alarm rounding, setitimer with a null value, CPU-time clocks, a process
 * CPU timer, the virtual interval timer and RLIMIT_CPU.
 */
#include "../pipe/user_calls.h"

#define SYS_alarm 4027
#define SYS_setrlimit 4075
#define SYS_setitimer 4104
#define SYS_getitimer 4105
#define SYS_adjtimex 4124
#define SYS_timer_create 4257
#define SYS_timer_settime 4258
#define SYS_timer_gettime 4259
#define SYS_timer_getoverrun 4260
#define SYS_timer_delete 4261
#define SYS_clock_settime 4262
#define SYS_clock_gettime 4263
#define SYS_clock_getres 4264
#define SYS_clock_nanosleep 4265
#define SYS_clock_adjtime 4341

#define EOPNOTSUPP 122
#define ENOTSUPP 524
#define SIGALRM 14
#define SIGVTALRM 28
#define SIGXCPU 30
#define SIGRTMIN 32

/* Shared by the kernel log and proc readers below. Each read overwrites it, so a pointer found by
   strstr is good only until the next one. */
static char text[16384];

/* The field order and widths are the call's binary layout. With a two-word time value the fields
   and the reserved tail come to 32 words, 128 bytes. */
struct timex32 {
	unsigned int modes;
	int offset, freq, maxerror, esterror, status, constant, precision, tolerance;
	struct timeval32 time;
	int tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
	int reserved[11];
};

struct itimerspec32 {
	struct timespec32 interval, value;
};

struct itimerval32 {
	struct timeval32 interval, value;
};

/* Four words and twelve of padding make 64 bytes. A zeroed structure has notify 0, delivery by
   signal, but its signal number 0 is then refused. */
struct sigevent32 {
	long value;
	int signo, notify, tid;
	int pad[12];
};

/* A null ev asks for the default notification. On success the new timer's number is stored through
   id. */
static long timer_create_(int clock, struct sigevent32 *ev, int *id)
{
	return __syscall3(SYS_timer_create, clock, (long)ev, (long)id);
}

/* The old setting o may be null when the caller does not want it. A null n is passed on as it is,
   because one check expects EINVAL for it. */
static long timer_settime_(int id, int flags, struct itimerspec32 *n, struct itimerspec32 *o)
{
	return __syscall4(SYS_timer_settime, id, flags, (long)n, (long)o);
}

static void test_adjtimex(void)
{
	struct timex32 t;
	memset(&t, 0, sizeof(t));
	/* TIME_ERROR comes back as a successful result, not as an errno: the clock works but is not
	   synchronised, which the STA_UNSYNC bit below also shows. */
	CHECK_EQ(__syscall1(SYS_adjtimex, (long)&t), 5, "adjtimex after boot: TIME_ERROR");
	CHECK(t.status & 0x40, "STA_UNSYNC after boot");
	CHECK_EQ(t.precision, 1, "precision");
	CHECK_EQ(t.tolerance, 32768000, "tolerance");
	CHECK_EQ(t.maxerror, 16000000, "maxerror");
	/* Microseconds per tick of the 100 Hz user-visible unit; the accepted range is 10 percent
	   either way. */
	CHECK_EQ(t.tick, 10000, "tick");
	/* The last row does more than test: it puts the nominal 10000 back after 11000 was accepted,
	   so the later timing checks run with an undisturbed clock. */
	static const struct {
		int tick;
		long expected;
	} ticks[] = {{8999, -EINVAL}, {11001, -EINVAL}, {9000, 5}, {11000, 5}, {10000, 5}};
	for (unsigned int i = 0; i < sizeof(ticks) / sizeof(ticks[0]); i++) {
		memset(&t, 0, sizeof(t));
		/* This mode bit selects the tick field; the other zeroed fields are then ignored. */
		t.modes = 0x4000;
		t.tick = ticks[i].tick;
		CHECK_EQ(__syscall1(SYS_adjtimex, (long)&t), ticks[i].expected, "adjtimex tick bounds 9000..11000");
	}
	memset(&t, 0, sizeof(t));
	t.modes = 0x8000;
	CHECK_EQ(__syscall1(SYS_adjtimex, (long)&t), -EINVAL, "adjtime mode without the single-shot bit");

	int fds[2];
	sys_pipe2(fds, 0);
	long pid = __syscall0(SYS_fork);
	/* A child gives up its privileges so that the parent keeps them for the rest of the run. The
	   two results travel back as a single letter through the pipe. */
	if (pid == 0) {
		__syscall1(SYS_setuid, 1000);
		memset(&t, 0, sizeof(t));
		t.modes = 0x4;  /* MOD_MAXERROR */
		char r = __syscall1(SYS_adjtimex, (long)&t) == -EPERM ? 'y' : 'n';
		/* With modes 0 the call only reads, which needs no capability and still returns 5. */
		memset(&t, 0, sizeof(t));
		if (__syscall1(SYS_adjtimex, (long)&t) != 5)
			r = 'n';
		sys_write(fds[1], &r, 1);
		__syscall1(SYS_exit, 0);
	}
	char r = 0;
	sys_read(fds[0], &r, 1);
	int status;
	wait_child(pid, &status);
	CHECK_EQ(r, 'y', "without CAP_SYS_TIME: modes EPERM, a read still works");
	sys_close(fds[0]);
	sys_close(fds[1]);
}

static void test_clock_calls(void)
{
	struct timespec32 ts = {0, 0};
	CHECK_EQ(__syscall4(SYS_clock_nanosleep, 3, 0, (long)&ts, 0), -EOPNOTSUPP, "clock_nanosleep on clock 3");
	struct timex32 t;
	memset(&t, 0, sizeof(t));
	CHECK_EQ(__syscall2(SYS_clock_adjtime, 1, (long)&t), -EOPNOTSUPP, "clock_adjtime on clock 1");
	CHECK_EQ(__syscall2(SYS_clock_adjtime, 0, (long)&t), 5, "clock_adjtime on clock 0 is adjtimex");
	/* ts is zero and so a valid time: the error has to come from the clock, which cannot be set. */
	CHECK_EQ(__syscall2(SYS_clock_settime, 1, (long)&ts), -EINVAL, "clock_settime on clock 1");
	CHECK_EQ(__syscall2(SYS_clock_gettime, 8, (long)&ts), -EINVAL, "clock_gettime on clock 8");
	CHECK_EQ(__syscall2(SYS_clock_getres, 9, (long)&ts), -EINVAL, "clock_getres on clock 9");
	CHECK_EQ(__syscall2(SYS_clock_gettime, 16, (long)&ts), -EINVAL, "clock 16 does not exist");
	CHECK_EQ(__syscall2(SYS_clock_gettime, 10, (long)&ts), -EINVAL, "slot 10 is empty");
	CHECK_EQ(__syscall2(SYS_clock_getres, 2, (long)&ts), 0, "clock_getres on clock 2");
	CHECK(ts.sec == 0 && ts.nsec == 1, "the process run-time clock resolves 1 ns");
	CHECK_EQ(__syscall2(SYS_clock_getres, 5, (long)&ts), 0, "clock_getres on the coarse clock");
	CHECK_EQ(ts.nsec, 4000000, "the coarse clocks resolve one tick");
	CHECK_EQ(__syscall2(SYS_clock_getres, 1, 0), 0, "clock_getres with a null pointer");
	/* A negative id packs a pid and a kind as (~pid << 3) | kind, with pid 0 for the caller. Here
	   that is (~0 << 3) | 0 = -8, and kind 0 is the profiling clock. */
	CHECK_EQ(__syscall2(SYS_clock_getres, -8 + 0, (long)&ts), 0, "the profiling clock of this process (-8)");
	CHECK_EQ(ts.nsec, 4000000, "profiling clocks resolve one tick");
	/* -1 is (~0 << 3) | 7: kind 3 with the per-thread bit 2 on top, a combination that names
	   nothing. */
	CHECK_EQ(__syscall2(SYS_clock_gettime, -1 - 0, (long)&ts), -EINVAL, "kind 3 with bit 2 set is no clock");

	struct timespec32 a, b;
	__syscall2(SYS_clock_gettime, 3, (long)&a);
	/* The volatile counter keeps the compiler from dropping the empty loop, which is there to use
	   run time between the two readings. */
	for (volatile int i = 0; i < 200000; i++)
		;
	__syscall2(SYS_clock_gettime, 3, (long)&b);
	long long da = (long long)a.sec * 1000000000 + a.nsec, db = (long long)b.sec * 1000000000 + b.nsec;
	CHECK(db > da, "the thread clock advances while the thread runs");
	CHECK(db - da < 1000000000, "by its own run time in ns");
	struct timespec32 m0, m1;
	__syscall2(SYS_clock_gettime, 1, (long)&m0);
	sleep_ms(20);
	__syscall2(SYS_clock_gettime, 1, (long)&m1);
	__syscall2(SYS_clock_gettime, 3, (long)&a);
	long long dm = ((long long)m1.sec - m0.sec) * 1000000000 + m1.nsec - m0.nsec;
	CHECK(dm >= 20000000, "monotonic time passes during a sleep");
	/* Measured from the reading taken before the sleep, so it holds only the little work around
	   the 20 ms sleep; a clock that counted sleeping would show 20 ms or more. */
	long long dsleep = (long long)a.sec * 1000000000 + a.nsec - db;
	CHECK(dsleep < 10000000, "the thread clock does not count the sleep");
	struct timespec32 bad = {0, 1000000000};
	CHECK_EQ(__syscall4(SYS_clock_nanosleep, 1, 0, (long)&bad, 0), -EINVAL, "a sleep of 10^9 ns");
	struct timespec32 abs;
	__syscall2(SYS_clock_gettime, 1, (long)&abs);
	/* The carry keeps nsec below 10^9, which the call would otherwise refuse. For example
	   998,000,000 + 5,000,000 becomes one second more and 3,000,000 ns. */
	abs.nsec += 5000000;
	if (abs.nsec >= 1000000000) {
		abs.sec++;
		abs.nsec -= 1000000000;
	}
	/* Flag 1 makes the time absolute, so the remaining-time pointer has no use and is null. */
	CHECK_EQ(__syscall4(SYS_clock_nanosleep, 1, 1, (long)&abs, 0), 0, "an absolute sleep on the monotonic clock");
	__syscall2(SYS_clock_gettime, 1, (long)&m0);
	CHECK(m0.sec > abs.sec || (m0.sec == abs.sec && m0.nsec >= abs.nsec), "ends at the absolute time");
}

/* Written by the signal handler and read by the main flow, hence volatile. */
static volatile int usr1_seen, usr1_overrun;
/* File scope lets usr1_handler ask about the timer whose signal it is handling. */
static int periodic_id;

static void usr1_handler(int sig)
{
	(void)sig;
	usr1_seen++;
	/* Asked inside the handler because the overrun count belongs to the signal just delivered. */
	usr1_overrun = (int)__syscall1(SYS_timer_getoverrun, periodic_id);
}

static void test_posix_timers(void)
{
	int ids[4] = {-1, -1, -1, -1};
	for (int i = 0; i < 3; i++)
		CHECK_EQ(timer_create_(1, 0, &ids[i]), 0, "timer_create");
	/* These exact numbers need a process that has created no timer before, so no earlier test may
	   create one. */
	CHECK(ids[0] == 0 && ids[1] == 1 && ids[2] == 2, "the first three timers get ids 0, 1, 2");
	CHECK_EQ(__syscall1(SYS_timer_delete, ids[1]), 0, "delete timer 1");
	CHECK_EQ(__syscall1(SYS_timer_delete, ids[1]), -EINVAL, "a deleted timer is gone");
	CHECK_EQ(timer_create_(1, 0, &ids[3]), 0, "another timer_create");
	/* Numbers are handed out onwards from the last one, so a stale id does not at once name a
	   different timer. */
	CHECK_EQ(ids[3], 3, "the next id is 3, not the freed 1");
	struct sigevent32 ev;
	memset(&ev, 0, sizeof(ev));
	int id = -1;
	CHECK_EQ(timer_create_(1, &ev, &id), -EINVAL, "sigevent kind 0 with signal 0");
	/* Kind 1 sends no signal, so its signal number is not examined; the timer can only be polled. */
	ev.notify = 1;
	ev.signo = 0;
	CHECK_EQ(timer_create_(1, &ev, &id), 0, "kind none takes any signal number");
	__syscall1(SYS_timer_delete, id);
	ev.notify = 0;
	/* MIPS has signals 1 to 128, so 129 is the first one out of range. */
	ev.signo = 129;
	CHECK_EQ(timer_create_(1, &ev, &id), -EINVAL, "signal 129");
	ev.signo = SIGUSR1;
	CHECK_EQ(timer_create_(8, &ev, &id), -ENOTSUPP, "timer_create on the alarm clock: 524");
	CHECK_EQ(timer_create_(12, &ev, &id), -EINVAL, "timer_create on an empty slot");
	CHECK_EQ(__syscall2(SYS_timer_gettime, 5000, (long)&ev), -EINVAL, "timer_gettime of no timer");
	CHECK_EQ(__syscall1(SYS_timer_getoverrun, -1), -EINVAL, "timer_getoverrun of a negative id");

	/* Disarming returns the old remaining time. */
	struct itimerspec32 set = {{0, 0}, {1, 0}}, old, cur;
	CHECK_EQ(timer_settime_(ids[0], 0, &set, 0), 0, "arm a 1 s one-shot timer");
	struct itimerspec32 zero = {{0, 0}, {0, 0}};
	CHECK_EQ(timer_settime_(ids[0], 0, &zero, &old), 0, "settime with a zero value");
	/* Arming and disarming lie a few calls apart, so far less than 100 ms of the second may be
	   gone. */
	CHECK(old.value.sec == 0 && old.value.nsec > 900000000, "the old setting had most of a second left");
	CHECK_EQ(__syscall2(SYS_timer_gettime, ids[0], (long)&cur), 0, "timer_gettime");
	CHECK(cur.value.sec == 0 && cur.value.nsec == 0, "disarmed");
	struct itimerspec32 bad = {{0, 0}, {0, 1000000000}};
	CHECK_EQ(timer_settime_(ids[0], 0, &bad, 0), -EINVAL, "a value of 10^9 ns");
	CHECK_EQ(timer_settime_(ids[0], 0, 0, 0), -EINVAL, "no new value");

	/* A 1 ms periodic timer whose signal stays blocked for 10 ms. */
	set_action(SIGUSR1, usr1_handler, 0);
	/* Blocked before the timer starts, so that the expiries collect in one pending signal and its
	   overrun count rather than run the handler each time. */
	mask_signals(SIG_BLOCK, sigbit(SIGUSR1));
	memset(&ev, 0, sizeof(ev));
	ev.signo = SIGUSR1;
	ev.value = 77;
	CHECK_EQ(timer_create_(1, &ev, &periodic_id), 0, "a periodic SIGUSR1 timer");
	struct itimerspec32 per = {{0, 1000000}, {0, 1000000}};
	timer_settime_(periodic_id, 0, &per, 0);
	long t0 = now_ms();
	struct timespec32 ten = {0, 10000000};
	CHECK_EQ(__syscall2(SYS_nanosleep, (long)&ten, 0), 0, "a blocked timer signal does not end the sleep");
	CHECK(now_ms() - t0 >= 10, "the sleep lasts 10 ms");
	CHECK(pending_signals() & sigbit(SIGUSR1), "one signal is queued");
	/* Unblocking delivers the pending signal before the call returns, so the handler's results can
	   be read at once. Expiries at 4, 8 and 12 ms, for instance, make one signal and two overruns. */
	mask_signals(SIG_UNBLOCK, sigbit(SIGUSR1));
	CHECK_EQ(usr1_seen, 1, "one signal delivered");
	/* Timers resolve one 4 ms tick: the 1 ms period counts as 4 ms. */
	CHECK(usr1_overrun >= 2 && usr1_overrun <= 3, "timer_getoverrun counts the expiries while blocked");
	CHECK_EQ(timer_settime_(periodic_id, 0, &zero, &old), 0, "disarm the periodic timer");
	/* The interval is reported as it was set, 1 ms, although expiries come only once per 4 ms
	   tick. */
	CHECK(old.interval.nsec == 1000000, "its old interval");
	CHECK_EQ(__syscall1(SYS_timer_delete, periodic_id), 0, "delete it");

	/* Kind none: its remaining time, then zero. */
	memset(&ev, 0, sizeof(ev));
	ev.notify = 1;
	timer_create_(1, &ev, &id);
	struct itimerspec32 shot = {{0, 0}, {0, 20000000}};
	timer_settime_(id, 0, &shot, 0);
	__syscall2(SYS_timer_gettime, id, (long)&cur);
	CHECK(cur.value.nsec > 0 && cur.value.nsec <= 20000000, "kind none reports its remaining time");
	/* 30 ms is safely past the 20 ms expiry. No signal marks it, so the zero remaining time is the
	   only trace. */
	sleep_ms(30);
	__syscall2(SYS_timer_gettime, id, (long)&cur);
	CHECK(cur.value.sec == 0 && cur.value.nsec == 0, "and zero once the expiry passed");
	__syscall1(SYS_timer_delete, id);
	/* ids[1] was already deleted above, so its call just fails; the results are not checked here. */
	for (int i = 0; i < 4; i++)
		__syscall1(SYS_timer_delete, ids[i]);
}

static void test_interval_timers(void)
{
	CHECK_EQ(__syscall1(SYS_alarm, 2), 0, "alarm 2 s");
	sleep_ms(400);
	/* alarm(0) cancels the alarm and returns the whole seconds left. */
	CHECK_EQ(__syscall1(SYS_alarm, 0), 2, "1.6 s left: alarm(0) returns 2");
	__syscall1(SYS_alarm, 1);
	sleep_ms(700);
	/* Rounding 0.3 s to the nearest second would give 0, which means that no alarm was set, so a
	   pending alarm has to report at least 1. */
	CHECK_EQ(__syscall1(SYS_alarm, 0), 1, "0.3 s left: alarm(0) returns 1");

	struct itimerval32 v = {{0, 0}, {5, 0}}, old;
	CHECK_EQ(__syscall3(SYS_setitimer, 0, (long)&v, 0), 0, "setitimer real 5 s");
	CHECK_EQ(__syscall3(SYS_setitimer, 0, 0, (long)&old), 0, "setitimer with a null new value");
	CHECK(old.value.sec == 4 || old.value.sec == 5, "returns the old setting");
	CHECK_EQ(__syscall2(SYS_getitimer, 0, (long)&old), 0, "getitimer real");
	CHECK(old.value.sec == 0 && old.value.usec == 0, "and disarmed the timer");
	/* Made before the log is read, so that a second warning, if one were printed, would be in the
	   text searched below. */
	CHECK_EQ(__syscall3(SYS_setitimer, 0, 0, 0), 0, "a second null setitimer");
	/* Action 3 copies the kernel log without consuming it, so later tests can still read the same
	   messages. One byte is kept for the terminator, and a failed call leaves an empty string. */
	long n = __syscall3(4103, 3, (long)text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	const char *warn = strstr(text, " calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n");
	CHECK(warn != 0, "the null setitimer is logged");
	/* Starting 20 characters in steps past the beginning of the message already found, so only
	   another copy can match. */
	CHECK(warn && !strstr(warn + 20, "calls setitimer() with new_value NULL"), "once per boot");
	CHECK_EQ(__syscall2(SYS_getitimer, 3, (long)&old), -EINVAL, "getitimer 3");
	CHECK_EQ(__syscall2(SYS_getitimer, 0, 0), -EFAULT, "getitimer to null");
	/* As with nanoseconds, the field must stay below one full second: 999,999 is the largest valid
	   value. */
	struct itimerval32 badv = {{0, 0}, {0, 1000000}};
	CHECK_EQ(__syscall3(SYS_setitimer, 0, (long)&badv, 0), -EINVAL, "10^6 microseconds");
}

static volatile int vtalrm_seen, cpu_timer_seen;
static void vtalrm_handler(int sig) { (void)sig; vtalrm_seen++; }
static void rt_handler(int sig) { (void)sig; cpu_timer_seen++; }

/* Volatile like the counters above: spin_until polls these without any call in its loop, so the
   compiler must be told that they can change. */
static volatile int spin_expired;
static void spin_alarm_handler(int sig) { (void)sig; spin_expired = 1; }

/*
 * Spins in user mode alone: the tick charges user time only when it
 * interrupts user code, so a loop that reads the clock through a system
 * call would be charged mostly system time, by how its period happens to
 * fall against the tick's. The time limit is a real-time interval timer.
 */
static void spin_until(volatile int *flag, long max_ms)
{
	/* Splits milliseconds into seconds and microseconds: 2000 gives 2 s and 0 us, 1500 would give
	   1 s and 500,000 us. The zero interval makes the limit fire once. */
	struct itimerval32 limit = {{0, 0}, {max_ms / 1000, (max_ms % 1000) * 1000}}, off = {{0, 0}, {0, 0}};
	spin_expired = 0;
	set_action(SIGALRM, spin_alarm_handler, 0);
	/* The flag is cleared and the handler installed before this starts the timer, since SIGALRM
	   would end the process by default. The caller must not be using the real interval timer or
	   alarm itself, as both share this one timer. */
	__syscall3(SYS_setitimer, 0, (long)&limit, 0);
	while (!*flag && !spin_expired)
		;
	/* Stops the limit when the flag came first, so that no late SIGALRM reaches the next test. */
	__syscall3(SYS_setitimer, 0, (long)&off, 0);
}

static void test_cpu_timers(void)
{
	set_action(SIGVTALRM, vtalrm_handler, 0);
	struct itimerval32 v = {{0, 0}, {0, 100000}}, cur;
	CHECK_EQ(__syscall3(SYS_setitimer, 1, (long)&v, 0), 0, "setitimer virtual 100 ms");
	CHECK_EQ(__syscall2(SYS_getitimer, 1, (long)&cur), 0, "getitimer virtual");
	/* The upper bound allows two 4 ms ticks above the requested 100 ms, since the remaining time
	   is kept in ticks. */
	CHECK(cur.value.sec == 0 && cur.value.usec > 0 && cur.value.usec <= 108000, "about 100 ms of user time left");
	long spin_start = now_ms();
	spin_until(&vtalrm_seen, 2000);
	long spun = now_ms() - spin_start;
	CHECK_EQ(vtalrm_seen, 1, "SIGVTALRM after 100 ms of user time");
	/* User time can advance no faster than real time, hence the lower bound; the 20 ms above it
	   are five ticks. */
	CHECK(spun >= 100 && spun <= 120, "a user-mode spin reaches it in 100 to 120 ms");

	set_action(SIGRTMIN + 1, rt_handler, 0);
	struct sigevent32 ev;
	memset(&ev, 0, sizeof(ev));
	ev.signo = SIGRTMIN + 1;
	int id = -1;
	CHECK_EQ(timer_create_(2, &ev, &id), 0, "a timer on the process run-time clock");
	/* With flags 0 the 50 ms count from the run time already used, not from the start of the
	   process. */
	struct itimerspec32 set = {{0, 0}, {0, 50000000}}, cur2;
	CHECK_EQ(timer_settime_(id, 0, &set, 0), 0, "armed at 50 ms of run time");
	__syscall2(SYS_timer_gettime, id, (long)&cur2);
	CHECK(cur2.value.nsec > 0 && cur2.value.nsec <= 50000000, "timer_gettime reports the run time left");
	spin_until(&cpu_timer_seen, 2000);
	CHECK_EQ(cpu_timer_seen, 1, "the CPU timer's signal");
	__syscall2(SYS_timer_gettime, id, (long)&cur2);
	CHECK(cur2.value.sec == 0 && cur2.value.nsec == 0, "a fired one-shot CPU timer is disarmed");
	CHECK_EQ(__syscall1(SYS_timer_delete, id), 0, "delete the CPU timer");
	struct timespec32 ts = {0, 1000};
	/* -2 is (~0 << 3) | 6: the per-thread bit 2 and kind 2, run time. That clock stands still
	   while its thread sleeps, so the sleep could never end. */
	CHECK_EQ(__syscall4(SYS_clock_nanosleep, -2, 0, (long)&ts, 0), -EINVAL, "a sleep on the caller's own thread clock");
}

/* The handler's only way to reach the pipe. The child stores the write end here before it installs
   xcpu_handler; the real-time watchdog test uses it the same way. */
static int xcpu_pipe;
static void xcpu_handler(int sig)
{
	(void)sig;
	char c = 'x';
	/* One byte per signal, so the length of the parent's read is the number of signals delivered. */
	sys_write(xcpu_pipe, &c, 1);
}

static void test_cpu_limit(void)
{
	/* After each SIGXCPU the soft limit moves up by one second. With 2 and 4 that gives signals at
	   2 s and 3 s and the kill at 4 s; with 1 and 2 the next step is already the hard limit. */
	static const struct {
		unsigned int soft, hard;
		long signals;
		const char *what;
	} cases[] = {
		{1, 2, 1, "one SIGXCPU at the soft limit of 1 s before the hard limit of 2 s"},
		{2, 4, 2, "soft 2 s, hard 4 s: SIGXCPU at 2 s and at 3 s"},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fds[2];
		sys_pipe2(fds, 0);
		long pid = __syscall0(SYS_fork);
		if (pid == 0) {
			sys_close(fds[0]);
			xcpu_pipe = fds[1];
			set_action(SIGXCPU, xcpu_handler, 0);
			unsigned int lim[2] = {cases[i].soft, cases[i].hard};
			/* Resource 0 is the CPU time limit, in seconds. It is set in the child only, so the
			   parent's own run time stays unlimited. */
			__syscall2(SYS_setrlimit, 0, (long)lim);
			for (;;)
				;
		}
		/* Without this the parent would itself hold the pipe open for writing, and a read after no
		   signals at all would block instead of returning 0. */
		sys_close(fds[1]);
		int status = 0;
		CHECK_EQ(wait_child(pid, &status), pid, "the spinning child ends");
		/* The low seven bits hold the signal that ended the child; 9 is SIGKILL, which no handler
		   can hold off. */
		CHECK_EQ(status & 0x7f, 9, "killed at the hard CPU limit");
		char buf[8];
		/* The child is gone by now and its bytes wait in the pipe, so one read collects them. The
		   buffer is larger than either expected count, so surplus signals would show. */
		long n = sys_read(fds[0], buf, sizeof(buf));
		CHECK_EQ(n, cases[i].signals, cases[i].what);
		sys_close(fds[0]);
	}
}

#define SYS_mount 4021

/* Returns the length read, or the negative error of the open, in which case buf is left as it was.
   Content beyond size - 1 bytes is cut off, and an error in a later read just ends the text there. */
static long read_whole(const char *path, char *buf, long size)
{
	long fd = __syscall3(SYS_open, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long total = 0, n;
	while (total < size - 1 && (n = sys_read(fd, buf + total, size - 1 - total)) > 0)
		total += n;
	buf[total] = 0;
	sys_close(fd);
	return total;
}


static void test_proc_files(void)
{
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	CHECK(read_whole("/proc/timer_list", text, sizeof(text)) > 0, "read /proc/timer_list");
	/* 59 characters is the length of the whole literal, ending just before the current time, which
	   differs on every run. */
	CHECK(!strncmp(text, "Timer List Version: v0.7\nHRTIMER_MAX_CLOCK_BASES: 4\nnow at ", 59),
	      "timer_list header");
	CHECK(strstr(text, " clock 3:\n") != 0, "the four clock bases");
	CHECK(strstr(text, "Clock Event Device: MIPS\n") != 0, "the tick device");
	CHECK(strstr(text, "  .resolution: 4000000 nsecs\n") != 0, "base resolution");

	CHECK(read_whole("/proc/iomem", text, sizeof(text)) > 0, "read /proc/iomem");
	/* A line starts like "00000000-00000fff : ": eight digits put the dash at index 8, and eight
	   more put the blank at index 17. */
	CHECK(text[8] == '-' && text[17] == ' ', "iomem: 8-digit addresses");
	if (text[8] != '-')
		printf("%s", text);
	CHECK(strstr(text, " : System RAM\n  ") != 0, "System RAM with nested entries");
	CHECK(strstr(text, " : Kernel code\n") != 0 && strstr(text, "\n  0") != 0, "Kernel code indented two spaces");
	CHECK(strstr(text, " : Kernel data\n") != 0, "Kernel data");
	/* Needs that reserve= word on the boot command line. The end address is inclusive: 0x20000000
	   + 0x1000 - 1 = 0x20000fff. */
	CHECK(strstr(text, "\n20000000-20000fff : reserved\n") != 0, "reserve=0x20000000,0x1000");
	/* Only a failed open counts as an error here; an empty file is accepted. */
	CHECK(read_whole("/proc/ioports", text, sizeof(text)) >= 0, "read /proc/ioports");

	CHECK(read_whole("/proc/misc", text, sizeof(text)) > 0, "read /proc/misc");
	static const char *const names[] = {"cpu_dma_latency", "network_latency", "network_throughput",
					    "memory_bandwidth"};
	for (int i = 0; i < 4; i++) {
		const char *at = strstr(text, names[i]);
		CHECK(at != 0 && at > text + 3, "a PM QoS device in /proc/misc");
		if (!at)
			continue;
		/* A line is a padded number, one blank and the name, so at - 2 is the number's last digit.
		   From there p walks back to the start of the line, then over the padding, and reads the
		   digits forwards. */
		const char *p = at - 2;
		while (p > text && p[-1] != '\n')
			p--;
		long minor = 0;
		while (*p == ' ')
			p++;
		while (*p >= '0' && *p <= '9')
			minor = minor * 10 + (*p++ - '0');
		char path[40] = "/";
		strcat(path, names[i]);
		/* 0x2000 makes it a character device; major 10 goes above the low eight bits, so minor 61
		   would give 2560 + 61 = 2621. test_pm_qos opens these nodes, so this test has to run
		   before it. */
		__syscall3(SYS_mknod, (long)path, 0x2000 | 0666, (10 << 8) | minor);
	}
}

/* The aggregate through a fresh opener: the devices do not seek, and a
 * new request at the class default changes no aggregate. */
static int qos_read_path(const char *path)
{
	/* A failed open or read leaves this 0, which none of the checks expects. */
	int v = 0;
	long fd = __syscall3(SYS_open, (long)path, O_RDONLY, 0);
	sys_read(fd, &v, 4);
	sys_close(fd);
	return v;
}
/* Looks at m1 and m2 in the calling function, so it works only where both are declared. Any other
   descriptor is taken to mean /cpu_dma_latency. */
#define qos_read(fd) qos_read_path(fd == m1 || fd == m2 ? "/memory_bandwidth" : "/cpu_dma_latency")

static void test_pm_qos(void)
{
	/* -100 matches no descriptor, so until the memory device is opened qos_read picks
	   /cpu_dma_latency. */
	long m1 = -100, m2 = -100;
	long a = __syscall3(SYS_open, (long)"/cpu_dma_latency", O_RDWR, 0);
	CHECK(a >= 0, "open /dev/cpu_dma_latency");
	if (a < 0)
		return;
	CHECK_EQ(qos_read(a), 2000000000, "without requests: 2000000000");
	long b = __syscall3(SYS_open, (long)"/cpu_dma_latency", O_RDWR, 0);
	int v = 50;
	/* Four raw bytes are taken as a binary integer in the CPU's own byte order. */
	CHECK_EQ(sys_write(a, &v, 4), 4, "write 50");
	v = 20;
	sys_write(b, &v, 4);
	CHECK_EQ(qos_read(a), 20, "50 and 20 give 20");
	/* Each open descriptor carries one request, and closing it withdraws that request: the minimum
	   goes back from 20 to 50. */
	sys_close(b);
	CHECK_EQ(qos_read(a), 50, "closing the second restores 50");
	CHECK_EQ(sys_write(a, "3e8\n", 4), 4, "text 3e8");
	CHECK_EQ(qos_read(a), 1000, "3e8 is 1000");
	CHECK_EQ(sys_write(a, "1000\n", 5), 5, "text 1000");
	/* No 0x prefix is needed: 1000 is read as 1 * 16 * 16 * 16 = 4096. */
	CHECK_EQ(qos_read(a), 4096, "1000 in base 16 is 4096");
	CHECK_EQ(sys_write(a, "1000", 4), 4, "exactly four bytes");
	/* The characters are the bytes 0x31, 0x30, 0x30, 0x30; in little-endian order the first one
	   becomes the lowest byte. */
	CHECK_EQ(qos_read(a), 0x30303031, "are taken raw");
	CHECK_EQ(sys_write(a, "zz\n", 3), -EINVAL, "not a number");
	sys_close(a);

	int first = 0;
	/* Holds only while nothing is opened in between, since the next open may get the same number
	   again. */
	CHECK_EQ(sys_read(a, &first, 4), -EBADF, "a closed opener");
	m1 = __syscall3(SYS_open, (long)"/memory_bandwidth", O_RDWR, 0);
	m2 = __syscall3(SYS_open, (long)"/memory_bandwidth", O_RDWR, 0);
	v = 100;
	sys_write(m1, &v, 4);
	v = 200;
	sys_write(m2, &v, 4);
	CHECK_EQ(qos_read(m1), 300, "memory_bandwidth sums 100 and 200");
	sys_close(m1);
	sys_close(m2);
}

#define SYS_syslog 4103
#define SYS_sched_setscheduler 4160

static struct timex32 leap_tx;

/* With modes 0 adjtimex changes nothing, so this can be called at any point of the leap sequence;
   the clock state is its return value. */
static int ntp_state_now(void)
{
	memset(&leap_tx, 0, sizeof(leap_tx));
	return (int)__syscall1(SYS_adjtimex, (long)&leap_tx);
}

static void test_leap_second(void)
{
	/* A leap second is inserted at the end of a UTC day, so the time has to be a multiple of 86400
	   s. This one is 1,728,000,000, which still fits the 32-bit seconds field. */
	const long midnight = 86400L * 20000;
	struct timespec32 set = {midnight - 2, 500000000};
	CHECK_EQ(__syscall2(SYS_clock_settime, 0, (long)&set), 0, "set the clock 1.5 s before midnight");
	struct timex32 t;
	memset(&t, 0, sizeof(t));
	/* Writing the status also drops the STA_UNSYNC bit set since boot, and the zeroed maxerror
	   replaces the 16,000,000 seen there. That is why the call returns 0 and not 5. */
	t.modes = 0x10 | 0x4; /* MOD_STATUS | MOD_MAXERROR */
	t.status = 0x10;      /* STA_INS */
	CHECK_EQ(__syscall1(SYS_adjtimex, (long)&t), 0, "STA_INS set: TIME_OK until the next second");
	/* Midnight comes after 1.5 s, when the clock steps back to 23:59:59. At 2 s it reads
	   23:59:59.5, inside the repeated second; at 3 s it reads 00:00:00.5. */
	sleep_ms(2000);
	CHECK_EQ(ntp_state_now(), 3, "after midnight: TIME_OOP");
	sleep_ms(1000);
	CHECK_EQ(ntp_state_now(), 4, "a second later: TIME_WAIT");
	struct timespec32 now;
	__syscall2(SYS_clock_gettime, 0, (long)&now);
	CHECK_EQ(now.sec, midnight, "3 s after 23:59:58.5 the clock reads 00:00:00: one second was repeated");
	memset(&t, 0, sizeof(t));
	t.modes = 0x10;
	CHECK_EQ(__syscall1(SYS_adjtimex, (long)&t), 4, "clear STA_INS");
	/* Clearing the flag does not change the state at once, as the 4 above shows; it moves on when
	   the next second begins, so one full second is waited. */
	sleep_ms(1000);
	CHECK_EQ(ntp_state_now(), 0, "back to TIME_OK");
	long n = __syscall3(SYS_syslog, 3, (long)text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	char *first = strstr(text, "Clock: inserting leap second 23:59:60 UTC");
	CHECK(first != 0, "the console shows the insertion");
	CHECK(first && !strstr(first + 1, "Clock: inserting leap second"), "once");
	memset(&t, 0, sizeof(t));
	t.modes = 0x10;
	/* Marks the clock unsynchronised again, as it was after boot. The date set above is not taken
	   back. */
	t.status = 0x40;
	__syscall1(SYS_adjtimex, (long)&t);
}

static void test_rt_watchdog(void)
{
	int fds[2];
	sys_pipe2(fds, 0);
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		sys_close(fds[0]);
		xcpu_pipe = fds[1];
		set_action(SIGXCPU, xcpu_handler, 0);
		/* This limit is in microseconds, so 20000 is five ticks. The huge hard limit keeps the
		   child from being killed during its 200 ms. */
		unsigned int lim[2] = {20000, 0x7fffffff}; /* 20 ms of real-time running */
		__syscall2(SYS_setrlimit, 15, (long)lim);
		int prio = 1;
		/* Policy 1 is SCHED_FIFO. If the switch is refused the child leaves with 2, which the exit
		   code check reports. */
		if (__syscall3(SYS_sched_setscheduler, 0, 1, (long)&prio) != 0)
			__syscall1(SYS_exit, 2);
		long start = now_ms();
		/* Polls the clock instead of sleeping: the limit counts running time without a blocking
		   call, so a sleep would start the count again. */
		while (now_ms() - start < 200)
			;
		__syscall1(SYS_exit, 0);
	}
	sys_close(fds[1]);
	int status = 0;
	wait_child(pid, &status);
	CHECK_EQ((status >> 8) & 0xff, 0, "the FIFO child ran its 200 ms");
	char buf[16];
	long n = sys_read(fds[0], buf, sizeof(buf));
	/* Only a lower bound: what matters is that the limit was noticed, not how many signals
	   followed. */
	CHECK(n >= 1, "SIGXCPU at the RLIMIT_RTTIME soft limit");
	sys_close(fds[0]);
	n = __syscall3(SYS_syslog, 3, (long)text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	char expected[32];
	char digits[12];
	int len = 0;
	/* Digits come out lowest first, so pid 123 is stored as 3, 2, 1; the loop below copies them
	   backwards between the brackets to give "[123]". */
	for (long v = pid; v; v /= 10)
		digits[len++] = (char)('0' + v % 10);
	char *p = expected;
	*p++ = '[';
	while (len)
		*p++ = digits[--len];
	*p++ = ']';
	*p = 0;
	char *line = strstr(text, "RT Watchdog Timeout: ");
	CHECK(line != 0, "the console shows the watchdog");
	CHECK(line && strstr(line, expected) != 0, "with the thread id");
}

static void test_dynamic_clock(void)
{
	/* 240:0 is the number test_clock.cpp registers, so the program needs a kernel with that driver
	   linked in. */
	CHECK_EQ(__syscall3(SYS_mknod, (long)"/testclock", 0x2000 | 0666, (240 << 8) | 0), 0, "mknod the test clock");
	long fd = __syscall3(SYS_open, (long)"/testclock", O_RDONLY, 0);
	CHECK(fd >= 0, "open the clock device");
	/* The same packing as for CPU clocks, with the descriptor in place of the pid and kind 3:
	   descriptor 3 gives (~3 << 3) | 3 = -29. */
	int id = (int)((~fd) << 3) | 3;
	struct timespec32 ts = {0, 0};
	CHECK_EQ(__syscall2(SYS_clock_gettime, id, (long)&ts), 0, "clock_gettime through the descriptor");
	CHECK(ts.sec == 1234 && ts.nsec == 5678, "the driver's time");
	CHECK_EQ(__syscall2(SYS_clock_getres, id, (long)&ts), 0, "clock_getres");
	CHECK(ts.sec == 0 && ts.nsec == 1000, "the driver's resolution");
	struct timespec32 set = {2000, 0};
	CHECK_EQ(__syscall2(SYS_clock_settime, id, (long)&set), -13, "settime on a read-only clock file: EACCES");
	struct timex32 t;
	memset(&t, 0, sizeof(t));
	CHECK_EQ(__syscall2(SYS_clock_adjtime, id, (long)&t), -13, "adjtime on a read-only clock file: EACCES");
	/* The right to set the clock comes from how the file was opened, so a second, writable
	   descriptor is needed; the first stays open for comparison. */
	long wfd = __syscall3(SYS_open, (long)"/testclock", O_RDWR, 0);
	int wid = (int)((~wfd) << 3) | 3;
	CHECK_EQ(__syscall2(SYS_clock_settime, wid, (long)&set), 0, "settime on a writable one");
	__syscall2(SYS_clock_gettime, id, (long)&ts);
	/* Read through the read-only descriptor, as both name one clock. The driver keeps an offset of
	   2000 - 1234 = 766 and adds it to its fixed 1234. */
	CHECK_EQ(ts.sec, 2000, "the clock was set");
	CHECK_EQ(__syscall2(SYS_clock_adjtime, wid, (long)&t), -EOPNOTSUPP, "no adjtime operation: EOPNOTSUPP");
	CHECK_EQ(__syscall4(SYS_clock_nanosleep, id, 0, (long)&ts, 0), -EOPNOTSUPP, "no sleeps on dynamic clocks");
	struct sigevent32 ev;
	memset(&ev, 0, sizeof(ev));
	ev.signo = SIGUSR1;
	int tid;
	CHECK_EQ(timer_create_(id, &ev, &tid), -EOPNOTSUPP, "no timer operations: EOPNOTSUPP");
	int fds[2];
	sys_pipe2(fds, 0);
	int pid_ = (int)((~(long)fds[0]) << 3) | 3;
	/* The descriptor is open and correctly packed, so the refusal comes from the kind of file
	   behind it. */
	CHECK_EQ(__syscall2(SYS_clock_gettime, pid_, (long)&ts), -EINVAL, "a pipe is no clock");
	sys_close(fds[0]);
	sys_close(fds[1]);
	sys_close(wfd);
	sys_close(fd);
	CHECK_EQ(__syscall2(SYS_clock_gettime, id, (long)&ts), -EINVAL, "a closed descriptor names no clock");
}

int main(void)
{
	/* The order carries meaning: this test needs the clock discipline as boot left it, and
	   test_posix_timers needs unused timer numbers. test_proc_files makes the nodes for
	   test_pm_qos, and test_leap_second runs last because it leaves the wall clock at another
	   date. */
	test_adjtimex();
	test_clock_calls();
	test_posix_timers();
	test_interval_timers();
	test_cpu_timers();
	test_cpu_limit();
	test_dynamic_clock();
	test_proc_files();
	test_pm_qos();
	test_rt_watchdog();
	test_leap_second();
	return quarn_test_finish();
}
