/*
 * The cost of user timers, from user mode, in emulated instructions: a spinning loop of
 * known cost runs for a fixed time; what the loop did not get went to the
 * kernel. Without a timer that is the tick alone; the difference with a
 * 4 ms periodic POSIX timer and a handler is the cost of each expiry,
 * delivery and sigreturn included. What RLIMIT_CPU adds to a tick is timed
 * tick by tick: the loop's longest passes are the ticks, and the median
 * tick with the limit set, less the median tick before it was ever set, is
 * the cost of the CPU-time checks and the group accumulation. The group
 * accumulator keeps running once a limit was set (it stops only when a
 * check finds nothing left to watch), so the plain ticks come first.
 */
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define SYS_setrlimit 4075
#define SYS_rt_sigaction 4194
#define SYS_timer_create 4257
#define SYS_timer_settime 4258
#define SYS_timer_delete 4261
#define SIGUSR1 16
#define SYS_clock_gettime 4263
#define WINDOW 160000000 /* instructions: about 150 ticks */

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

/* Spins for n instructions; the loop passes made. */
static unsigned long spin(unsigned long n)
{
	unsigned long start = quarn_icount(), passes = 0;
	while (quarn_icount() - start < n)
		passes++;
	return passes;
}

/* Sixteenths of an instruction per loop pass, from short windows between
 * ticks (the least of several). */
static unsigned long pass_cost16(void)
{
	unsigned long best = ~0ul;
	for (int i = 0; i < 50; i++) {
		unsigned long start = quarn_icount();
		unsigned long passes = spin(4000);
		unsigned long used = quarn_icount() - start;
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

#define TICKS 64 /* ticks timed of each kind */

/* Instructions each of the next TICKS ticks took from the loop, sorted: a pass
 * longer than the shortest by more than a few instructions was interrupted,
 * and the excess is what the interrupt cost. */
static void tick_costs(unsigned long *out)
{
	unsigned long prev = quarn_icount(), shortest = ~0ul;
	for (int i = 0; i < 1000; i++) {
		unsigned long now = quarn_icount();
		if (now - prev < shortest)
			shortest = now - prev;
		prev = now;
	}
	prev = quarn_icount();
	for (int n = 0; n < TICKS;) {
		unsigned long now = quarn_icount(), d = now - prev;
		prev = now;
		if (d > shortest + 100)
			out[n++] = d - shortest;
	}
	for (int i = 1; i < TICKS; i++)
		for (int j = i; j > 0 && out[j - 1] > out[j]; j--) {
			unsigned long t = out[j];
			out[j] = out[j - 1];
			out[j - 1] = t;
		}
}

/* Instructions the loop lost over one window. */
static long lost(unsigned long cost16)
{
	long t0 = monotonic_ms();
	unsigned long start = quarn_icount();
	unsigned long passes = spin(WINDOW);
	unsigned long used = quarn_icount() - start;
	window_ticks = (monotonic_ms() - t0) / 4;
	return (long)used - (long)(passes * cost16 / 16);
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	unsigned long cost = pass_cost16();
	spin(WINDOW / 10);
	/* The least loss of several windows: other kernel work that happens
	 * to fall into one window does not count. */
	long base = 0x7fffffff;
	for (int round = 0; round < 4; round++) {
		long l = lost(cost);
		if (l < base)
			base = l;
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

	static unsigned long plain[TICKS], capped[TICKS];
	unsigned int lim[2] = {100000, 100000}, inf[2] = {0x7fffffff, 0x7fffffff};
	tick_costs(plain);
	CHECK_EQ(__syscall2(SYS_setrlimit, 0, (long)lim), 0, "setrlimit RLIMIT_CPU");
	tick_costs(capped);
	__syscall2(SYS_setrlimit, 0, (long)inf);

	printf("4 ms periodic POSIX timer with a handler, per expiry: %ld instructions\n",
	       n > 0 ? (timed - base) / n : 0);
	long per_tick = (long)capped[TICKS / 2] - (long)plain[TICKS / 2];
	printf("RLIMIT_CPU set, no CPU timer due, per tick: %ld instructions\n", per_tick < 0 ? 0 : per_tick);
	return quarn_test_finish();
}
