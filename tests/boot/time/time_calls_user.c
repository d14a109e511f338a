/*
 * The time calls from user mode on the shipped kernel: the resolution of
 * the tick-driven clocks, the wall clock after boot, nanosleep's argument
 * check, its length and its answer to a handled signal, and the timer
 * line of /proc/interrupts counting the 250 Hz tick.
 */
#include "../pipe/user_calls.h"
#include <stdlib.h>

#define SYS_time 4013
#define SYS_mount 4021
#define SYS_stime 4025
#define SYS_settimeofday 4079
#define SYS_setitimer 4104
#define SYS_sysinfo 4116
#define SYS_clock_gettime 4263
#define SYS_clock_getres 4264

#define SIGALRM 14

/* Clock 1 is CLOCK_MONOTONIC. The LL constant makes the sum 64 bits wide: in a 32-bit long the
   product would already overflow at 3 s. The result of the call is not looked at, so a failed call
   reads as 0 ns. */
static long long mono_ns(void)
{
	struct timespec32 t = {0, 0};
	__syscall2(SYS_clock_gettime, 1, (long)&t);
	return (long long)t.sec * 1000000000LL + t.nsec;
}

static void test_resolution_and_wall_clock(void)
{
	/* REALTIME, MONOTONIC, BOOTTIME and TAI all advance with the tick. */
	static const struct {
		int id;
		const char *name;
	} clocks[] = {{0, "CLOCK_REALTIME"}, {1, "CLOCK_MONOTONIC"}, {7, "CLOCK_BOOTTIME"}, {11, "CLOCK_TAI"}};
	for (unsigned int i = 0; i < sizeof(clocks) / sizeof(clocks[0]); i++) {
		/* Seeded with -1 so that a call that returns 0 without storing anything still fails the
		   value check below. */
		struct timespec32 t = {-1, -1};
		char name[64];
		snprintf(name, sizeof(name), "clock_getres(%s)", clocks[i].name);
		CHECK_EQ(__syscall2(SYS_clock_getres, clocks[i].id, (long)&t), 0, name);
		snprintf(name, sizeof(name), "%s resolution is 4 ms", clocks[i].name);
		/* One tick at 250 Hz is 1,000,000,000 / 250 = 4,000,000 ns. */
		CHECK(t.sec == 0 && t.nsec == 4000000, name);
		if (t.sec != 0 || t.nsec != 4000000)
			printf("  got %ld s %ld ns\n", t.sec, t.nsec);
	}

	struct timespec32 wall = {-1, -1};
	CHECK_EQ(__syscall2(SYS_clock_gettime, 0, (long)&wall), 0, "clock_gettime(CLOCK_REALTIME)");
	/* Exactly 0 s 0 ns is refused as well, since a clock that never started would read that. The
	   60 s ceiling holds only while nothing has set or warped the clock. */
	CHECK(wall.sec >= 0 && wall.sec < 60 && (wall.sec > 0 || wall.nsec > 0),
	      "the wall clock after boot is a few seconds past the epoch");
	if (wall.sec < 0 || wall.sec >= 60)
		printf("  got %ld s %ld ns\n", wall.sec, wall.nsec);
}

/* The classic calls: time, stime, the time zone of gettimeofday and
 * settimeofday (its first setting warps the wall clock). */
static void test_classic_calls(void)
{
	long stored = -1;
	long t = __syscall1(SYS_time, (long)&stored);
	CHECK(t >= 0 && t < 60, "time() right after boot");
	CHECK_EQ(stored, t, "time() stores what it returns");
	/* Address 8 is not null, so the call has to try the store and fail. A null pointer means "do
	   not store", as the plain reads below use it. */
	CHECK_EQ(__syscall1(SYS_time, 8), -EFAULT, "time() with a bad pointer: EFAULT");

	long tv[2], tz[2] = {-1, -1};
	CHECK_EQ(__syscall2(SYS_gettimeofday, 0, (long)tz), 0, "gettimeofday with only a zone");
	CHECK(tz[0] == 0 && tz[1] == 0, "the zone starts at 0 minutes west, no DST");

	long before = __syscall1(SYS_time, 0);
	/* The two words are minutes west and the DST field. The warp is 60 * 60 = 3600 s; the check
	   allows one more second because a second boundary may fall between the two reads. */
	long west[2] = {60, 0};
	CHECK_EQ(__syscall2(SYS_settimeofday, 0, (long)west), 0, "settimeofday with only a zone of 60 minutes west");
	long after = __syscall1(SYS_time, 0);
	CHECK(after - before >= 3600 && after - before <= 3601, "the first zone setting moves the wall clock forward 3600 s");
	/* The warp happens once per boot, so the same call again must leave the clock alone. For the
	   same reason this test cannot pass twice without a restart. */
	CHECK_EQ(__syscall2(SYS_settimeofday, 0, (long)west), 0, "a second zone setting");
	long again = __syscall1(SYS_time, 0);
	CHECK(again - after >= 0 && again - after <= 1, "only stores the zone");
	CHECK_EQ(__syscall2(SYS_gettimeofday, (long)tv, (long)tz), 0, "gettimeofday with both");
	CHECK(tz[0] == 60 && tz[1] == 0, "reads the zone back");

	/* stime takes a pointer to the seconds, not the seconds themselves, so the negative value and
	   the bad pointer fail in different ways. */
	long negative = -1;
	CHECK_EQ(__syscall1(SYS_stime, (long)&negative), -EINVAL, "stime with a negative value: the clock's EINVAL");
	long now = __syscall1(SYS_time, 0);
	CHECK(now - again >= 0 && now - again <= 1, "and the clock is unchanged");
	CHECK_EQ(__syscall1(SYS_stime, 8), -EFAULT, "stime with a bad pointer: EFAULT");
	/* The largest valid microsecond field is 999,999, so this is the first value out of range. */
	long bad_tv[2] = {0, 1000000};
	CHECK_EQ(__syscall2(SYS_settimeofday, (long)bad_tv, 0), -EINVAL, "settimeofday with 1,000,000 us: EINVAL");
}

static int alarm_seen;
static void alarm_handler(int sig)
{
	(void)sig;
	alarm_seen++;
}

static void test_nanosleep(void)
{
	struct timespec32 bad = {0, 1000000000}, rem = {0, 0};
	CHECK_EQ(__syscall2(SYS_nanosleep, (long)&bad, 0), -EINVAL, "nanosleep with 1,000,000,000 ns: EINVAL");
	struct timespec32 negative = {-1, 0};
	CHECK_EQ(__syscall2(SYS_nanosleep, (long)&negative, 0), -EINVAL, "nanosleep with -1 s: EINVAL");

	struct timespec32 tenth = {0, 100000000};
	long long t0 = mono_ns();
	CHECK_EQ(__syscall2(SYS_nanosleep, (long)&tenth, (long)&rem), 0, "nanosleep(100 ms)");
	long long slept = mono_ns() - t0;
	CHECK(slept >= 100000000LL, "nanosleep(100 ms) sleeps at least 100 ms");
	/* The 20 ms of slack are five ticks, for rounding up to a tick and for getting back to user
	   mode. */
	CHECK(slept < 120000000LL, "and not much longer");

	/* A handled SIGALRM 50 ms into a 1 s sleep: EINTR and the time left. */
	set_action(SIGALRM, alarm_handler, 0);
	/* Interval seconds and microseconds, then value seconds and microseconds. The zero interval
	   makes it fire once, so alarm_seen must end at 1. */
	long itv[4] = {0, 0, 0, 50000};
	CHECK_EQ(__syscall3(SYS_setitimer, 0, (long)itv, 0), 0, "setitimer(ITIMER_REAL, 50 ms)");
	struct timespec32 second = {1, 0};
	/* Both fields are overwritten so that the zeros left by the completed sleep cannot pass for a
	   stored remainder. */
	rem.sec = rem.nsec = -1;
	t0 = mono_ns();
	CHECK_EQ(__syscall2(SYS_nanosleep, (long)&second, (long)&rem), -EINTR, "a handled signal ends nanosleep: EINTR");
	slept = mono_ns() - t0;
	CHECK_EQ(alarm_seen, 1, "the handler ran once");
	long long left = (long long)rem.sec * 1000000000LL + rem.nsec;
	/* The remainder may exceed 1 s minus the time slept by one 4 ms tick at most. With 52 ms slept
	   the ceiling is 1000 - 52 + 4 = 952 ms. */
	CHECK(rem.sec == 0 && left > 900000000LL && left <= 1000000000LL - slept + 4000000LL,
	      "the remaining time is stored");
	if (!(rem.sec == 0 && left > 900000000LL))
		printf("  slept %lld ns, remaining %ld s %ld ns\n", slept, rem.sec, rem.nsec);
	/* A handler of 0 is the default action, so alarm_handler no longer runs after this test. */
	set_action(SIGALRM, 0, 0);
}

/* A signal with no handler (stop, then continue) restarts the sleep with
 * its first end: the child's 200 ms nanosleep returns 0 after 200 ms. */
static void test_nanosleep_restarts_after_a_stop(void)
{
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		struct timespec32 t = {0, 200000000};
		long long t0 = mono_ns();
		long r = __syscall2(SYS_nanosleep, (long)&t, 0);
		long long slept = mono_ns() - t0;
		/* The child reports three verdicts as bits: returned 0, slept at least 200 ms, slept under
		   260 ms. All true gives 7, which the parent sees as status 7 << 8. A sleep begun afresh
		   at the SIGCONT, near 100 ms, would end near 300 ms and clear the third bit. */
		__syscall1(SYS_exit, (r == 0) | (slept >= 200000000LL) << 1 | (slept < 260000000LL) << 2);
	}
	sleep_ms(50);
	/* Stop at about 50 ms and continue at about 100 ms both fall inside the 200 ms sleep, so its
	   first end is still ahead when the child runs again. */
	sys_kill(pid, 23); /* SIGSTOP */
	sleep_ms(50);
	sys_kill(pid, 25); /* SIGCONT */
	int status = -1;
	CHECK_EQ(wait_child(pid, &status), pid, "wait for the sleeping child");
	CHECK_EQ(status, 7 << 8, "a stopped and continued nanosleep restarts and ends at its first expiry");
}

/* The count of the "timer" line of /proc/interrupts, -1 when absent. */
static long timer_count(int *err_last)
{
	char text[2048];
	int fd = (int)__syscall3(SYS_open, (long)"/proc/interrupts", O_RDONLY, 0);
	if (fd < 0)
		return -1;
	long n = 0, r;
	/* A proc file may arrive in several pieces, so reading goes on until end of file or a full
	   buffer; one byte stays free for the terminator. */
	while (n < (long)sizeof(text) - 1 && (r = sys_read(fd, text + n, sizeof(text) - 1 - n)) > 0)
		n += r;
	sys_close(fd);
	text[n < 0 ? 0 : n] = 0;
	long count = -1;
	/* Each pass cuts off one line in place and overwrites err_last, so the verdict of the last
	   complete line survives. The byte after that line's newline must be the terminator. */
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		if (!end)
			break;
		*end = 0;
		if (strstr(line, "  timer")) {
			/* The count is the first number after the colon; strtol skips the padding before it
			   and stops at the blank behind it. */
			char *colon = strchr(line, ':');
			if (colon)
				count = strtol(colon + 1, 0, 10);
		}
		*err_last = !strncmp(line, "ERR:", 4) && end[1] == 0;
		line = end + 1;
	}
	return count;
}

static void test_interrupt_counts(void)
{
	__syscall3(SYS_mkdir, (long)"/proc", 0555, 0);
	/* The result is not checked: without a mounted proc, timer_count returns -1 and the first
	   check fails. */
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	int err_last = 0;
	long before = timer_count(&err_last);
	CHECK(before > 0, "/proc/interrupts has the timer line");
	CHECK(err_last, "and ends with the ERR line");
	sleep_ms(1000);
	long after = timer_count(&err_last);
	/* The window allows for tick rounding and for the time spent in the sleep and in reading the
	   file. */
	CHECK(after - before >= 249 && after - before <= 252, "the timer line grows by 250 per second");
	if (!(after - before >= 249 && after - before <= 252))
		printf("  before %ld after %ld\n", before, after);
}

/* Seconds of /proc/uptime, -1 when unreadable. */
static long uptime_seconds(void) { return proc_number("/proc/uptime", ""); }

static long sysinfo_uptime(void)
{
	/* The uptime is the first word of the structure; the sixteen longs give the call 64 bytes to
	   write into. */
	long info[16];
	memset(info, 0, sizeof(info));
	return __syscall1(SYS_sysinfo, (long)info) == 0 ? info[0] : -1;
}

/* The jiffies counter starts 300 s before its wrap: uptime goes on. */
static void test_uptime_across_the_jiffies_wrap(void)
{
	long before = uptime_seconds(), info_before = sysinfo_uptime();
	/* Starting below 290 s shows that the wrap has not happened yet. From any such start, even 0,
	   the 303 s sleep ends past 300 s. */
	CHECK(before >= 0 && before < 290, "uptime right after boot");
	sleep_ms(303000);
	long after = uptime_seconds(), info_after = sysinfo_uptime();
	CHECK(after - before >= 302 && after - before <= 304, "/proc/uptime keeps rising across the 300 s wrap");
	CHECK(info_after - info_before >= 302 && info_after - info_before <= 304, "so does sysinfo's uptime");
	if (after - before < 302 || after - before > 304 || info_after - info_before < 302)
		printf("  /proc/uptime %ld -> %ld, sysinfo %ld -> %ld\n", before, after, info_before, info_after);
}

int main(void)
{
	/* The order matters: the first test needs the wall clock near the epoch, and the second moves
	   it by an hour. The uptime test comes last with its long sleep, and the tests before it must
	   together stay under its 290 s bound. */
	test_resolution_and_wall_clock();
	test_classic_calls();
	test_nanosleep();
	test_nanosleep_restarts_after_a_stop();
	test_interrupt_counts();
	test_uptime_across_the_jiffies_wrap();
	return quarn_test_finish();
}
