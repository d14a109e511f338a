/*
 * The cost of user timers, from user mode, in emulated instructions (the
 * counter register ticks once per two instructions): a spinning loop of
 * known cost runs for a fixed time; what the loop did not get went to the
 * kernel. Without a timer that is the tick alone; the difference with a
 * 4 ms periodic POSIX timer and a handler is the cost of each expiry,
 * delivery and sigreturn included; the difference with RLIMIT_CPU set and
 * no CPU timer due is what the CPU-time checks add to each tick.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define SYS_setrlimit 4075
#define SYS_rt_sigaction 4194
#define SYS_timer_create 4257
#define SYS_timer_settime 4258
#define SYS_timer_delete 4261
#define SIGUSR1 16
#define SYS_clock_gettime 4263
#define WINDOW 80000000 /* counts: 160 M instructions, about 100 ticks */

struct action {
	unsigned int flags;
	void *handler;
	unsigned int mask[4];
};

struct sigevent32 {
	long value;
	int signo, notify, tid;
	int pad[12];
};

static volatile int expiries;
static void handler(int sig) { (void)sig; expiries++; }

static unsigned long counter(void)
{
	unsigned long v;
	__asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
	return v;
}

/* Spins for n counts; the loop passes made. */
static unsigned long spin(unsigned long n)
{
	unsigned long start = counter(), passes = 0;
	while (counter() - start < n)
		passes++;
	return passes;
}

/* Sixteenths of a count per loop pass, from short windows between ticks
 * (the least of several). */
static unsigned long pass_cost16(void)
{
	unsigned long best = ~0ul;
	for (int i = 0; i < 50; i++) {
		unsigned long start = counter();
		unsigned long passes = spin(2000);
		unsigned long used = counter() - start;
		unsigned long c = used * 16 / passes;
		if (c < best)
			best = c;
	}
	return best;
}

static long monotonic_ms(void)
{
	long ts[2];
	__syscall2(SYS_clock_gettime, 1, (long)ts);
	return ts[0] * 1000 + ts[1] / 1000000;
}

static long window_ticks;

/* Instructions the loop lost over one window. */
static long lost(unsigned long cost16)
{
	long t0 = monotonic_ms();
	unsigned long start = counter();
	unsigned long passes = spin(WINDOW);
	unsigned long used = counter() - start;
	window_ticks = (monotonic_ms() - t0) / 4;
	return ((long)used - (long)(passes * cost16 / 16)) * 2;
}

int main(void)
{
	unsigned long cost = pass_cost16();
	spin(WINDOW / 10);
	/* Alternating windows, the least loss of each kind: other kernel work
	 * that happens to fall into one window does not count. */
	long base = 0x7fffffff, limited = 0x7fffffff;
	unsigned int lim[2] = {100000, 100000}, inf[2] = {0x7fffffff, 0x7fffffff};
	for (int round = 0; round < 4; round++) {
		long l = lost(cost);
		if (l < base)
			base = l;
		__syscall2(SYS_setrlimit, 0, (long)lim);
		l = lost(cost);
		if (l < limited)
			limited = l;
		__syscall2(SYS_setrlimit, 0, (long)inf);
	}

	struct action a = {0, handler, {0, 0, 0, 0}};
	__syscall4(SYS_rt_sigaction, SIGUSR1, (long)&a, 0, 16);
	struct sigevent32 ev;
	memset(&ev, 0, sizeof(ev));
	ev.signo = SIGUSR1;
	int id = -1;
	CHECK_EQ(__syscall3(SYS_timer_create, 1, (long)&ev, (long)&id), 0, "timer_create");
	long spec[4] = {0, 4000000, 0, 4000000};
	__syscall4(SYS_timer_settime, id, 0, (long)spec, 0);
	spin(WINDOW / 10);
	expiries = 0;
	long timed = lost(cost);
	int n = expiries;
	__syscall1(SYS_timer_delete, id);
	CHECK(n > 10, "the timer expired during the window");

	long ticks = window_ticks > 0 ? window_ticks : 1;
	printf("4 ms periodic POSIX timer with a handler, per expiry: %ld instructions\n",
	       n > 0 ? (timed - base) / n : 0);
	long per_tick = (limited - base) / ticks;
	printf("RLIMIT_CPU set, no CPU timer due, per tick: %ld instructions\n", per_tick < 0 ? 0 : per_tick);
	return quarn_test_finish();
}
