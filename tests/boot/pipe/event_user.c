/*
 * The event files from user mode, as the first program: eventfd counters
 * and semaphore mode, timerfd clocks, one-shot and periodic timers and
 * cancellation on a clock change, signalfd records and limits, and epoll
 * (the control rules, level-triggered, edge-triggered and one-shot items,
 * nesting, closing watched files, faults).
 */
#include "user_calls.h"

#define EFD_SEMAPHORE 1
#define TFD_TIMER_ABSTIME 1
#define TFD_TIMER_CANCEL_ON_SET 2
/* This errno and the call number below (4000 + 79) are the MIPS o32 values; other architectures
   use different ones. */
#define ECANCELED 158
#define SYS_settimeofday 4079
#define SIGRT1 33

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3
#define EPOLLONESHOT 0x40000000u
#define EPOLLET 0x80000000u

typedef unsigned long long u64;

/* The explicit pad puts data at offset 8, so a record takes 4 + 4 + 8 = 16 bytes. */
struct epoll_event {
	unsigned int events;
	unsigned int pad;
	u64 data;
};

/* A zero value disarms the timer, and a zero interval makes it one-shot. */
struct itimerspec32 {
	struct timespec32 interval, value;
};

/* Returns 8 or a negative errno, which the checks compare directly. The timerfd tests use it too,
   since an expiration count has the same 8-byte form. */
static long efd_read(int fd, u64 *v) { return sys_read(fd, v, sizeof(*v)); }
static long efd_write(int fd, u64 v) { return sys_write(fd, &v, sizeof(v)); }

static void test_eventfd(void)
{
	/* This older call takes no flags, so the descriptor blocks. That is why poll, and not a second
	   read, shows below that the counter is empty: the read would hang. */
	int fd = __syscall1(SYS_eventfd, 5);
	CHECK(fd >= 3, "eventfd(5)");
	u64 v = 0;
	CHECK_EQ(efd_read(fd, &v), 8, "a read transfers 8 bytes");
	CHECK_EQ(v, 5, "eventfd(5) then read gives 5");
	/* The last field is revents. Starting it at -1 makes the later comparison fail unless poll
	   really stored a result. */
	struct pollfd p = {fd, POLLIN | POLLOUT, -1};
	CHECK_EQ(sys_poll(&p, 1, 0), 1, "a drained eventfd polls ready");
	CHECK_EQ(p.revents, POLLOUT, "and leaves 0: writable only");
	char small[7];
	CHECK_EQ(sys_read(fd, small, sizeof(small)), -EINVAL, "a read buffer under 8 bytes");
	CHECK_EQ(sys_write(fd, small, sizeof(small)), -EINVAL, "a write buffer under 8 bytes");
	/* The all-ones value is not a valid count; the counter's maximum is one less,
	   0xfffffffffffffffe. */
	CHECK_EQ(efd_write(fd, 0xffffffffffffffffULL), -EINVAL, "writing 0xffffffffffffffff");
	char big[16];
	u64 three = 3;
	memcpy(big, &three, 8);
	/* Only the first 8 bytes of big were set. The call must ignore the rest and add 3. */
	CHECK_EQ(sys_write(fd, big, sizeof(big)), 8, "a longer buffer writes exactly 8 bytes");
	CHECK_EQ(sys_read(fd, big, sizeof(big)), 8, "and reads exactly 8");
	sys_close(fd);

	fd = __syscall2(SYS_eventfd2, 0, O_NONBLOCK);
	p.fd = fd;
	CHECK_EQ(sys_poll(&p, 1, 0), 1, "a fresh eventfd");
	CHECK_EQ(p.revents, POLLOUT, "polls writable only");
	CHECK_EQ(efd_read(fd, &v), -EAGAIN, "an empty non-blocking eventfd: EAGAIN");
	CHECK_EQ(efd_write(fd, 0), 8, "writing 0 succeeds");
	CHECK_EQ(efd_read(fd, &v), -EAGAIN, "and leaves the counter 0");
	/* At the maximum there is no room for even 1, so poll drops POLLOUT and a non-blocking write
	   of 1 fails, while adding 0 still fits. */
	CHECK_EQ(efd_write(fd, 0xfffffffffffffffeULL), 8, "writing the largest count");
	CHECK_EQ(sys_poll(&p, 1, 0), 1, "a full counter");
	CHECK_EQ(p.revents, POLLIN, "polls readable only");
	CHECK_EQ(efd_write(fd, 1), -EAGAIN, "then a further write: EAGAIN");
	CHECK_EQ(efd_write(fd, 0), 8, "but 0 still fits");
	sys_close(fd);

	/* In semaphore mode a read returns 1 and lowers the counter by 1, so five reads take it from 5
	   to 0. A sixth would block, which the next step relies on. */
	fd = __syscall2(SYS_eventfd2, 5, EFD_SEMAPHORE);
	int ones = 0;
	for (int i = 0; i < 5; i++)
		if (efd_read(fd, &v) == 8 && v == 1)
			ones++;
	CHECK_EQ(ones, 5, "semaphore mode: 1 five times");
	/* The child shares the eventfd through fork. Its write of 2 wakes the parent, which takes 1
	   and leaves 1. */
	long pid = fork();
	if (pid == 0) {
		sleep_ms(30);
		efd_write(fd, 2);
		_exit(0);
	}
	long t0 = now_ms();
	CHECK_EQ(efd_read(fd, &v), 8, "then a read blocks until a write");
	/* The bound lies below the child's 30 ms sleep because the child may start sleeping before t0
	   is taken. */
	CHECK(now_ms() - t0 >= 20, "it waited for the writer");
	CHECK_EQ(v, 1, "and takes 1");
	wait_child(pid, 0);
	sys_close(fd);

	CHECK_EQ(__syscall2(SYS_eventfd2, 0, 2), -EINVAL, "eventfd2 with an unknown flag");
}

/* Takes the first expiry before the interval, the reverse of the structure's order, hence the
   swapped initializer. For example, (fd, 0, 0, 10000000, 0, 10000000, 0) expires after 10 ms and
   then every 10 ms. A zero old means that the previous setting is not wanted. */
static long tfd_settime(int fd, int flags, long vs, long vns, long is, long ins, struct itimerspec32 *old)
{
	struct itimerspec32 t = {{is, ins}, {vs, vns}};
	return __syscall4(SYS_timerfd_settime, fd, flags, (long)&t, (long)old);
}

static void test_timerfd(void)
{
	CHECK_EQ(__syscall2(SYS_timerfd_create, 2, 0), -EINVAL, "timerfd with clock 2 (process CPU time)");
	CHECK_EQ(__syscall2(SYS_timerfd_create, 1, 1), -EINVAL, "timerfd with an unknown flag");
	int fd = __syscall2(SYS_timerfd_create, 1, 0);
	CHECK(fd >= 3, "timerfd on the monotonic clock");
	CHECK_EQ(tfd_settime(fd, 0, 0, 1000000000, 0, 0, 0), -EINVAL, "nanoseconds above 999999999");
	CHECK_EQ(tfd_settime(fd, 4, 0, 1000, 0, 0, 0), -EINVAL, "a settime flag outside 1 and 2");
	CHECK_EQ(tfd_settime(fd, 0, 0, 20000000, 0, 0, 0), 0, "arm a one-shot timer for 20 ms");
	u64 ticks = 0;
	CHECK_EQ(efd_read(fd, &ticks), 8, "a read waits for the expiry");
	CHECK_EQ(ticks, 1, "a one-shot read after expiry gives 1");
	struct pollfd p = {fd, POLLIN, -1};
	/* Waiting 30 ms, longer than the 20 ms first expiry, would reveal a timer that wrongly
	   repeats. */
	CHECK_EQ(sys_poll(&p, 1, 30), 0, "the read took the expiration: nothing more");
	struct itimerspec32 cur;
	__syscall2(SYS_timerfd_gettime, fd, (long)&cur);
	CHECK(cur.value.sec == 0 && cur.value.nsec == 0, "a spent one-shot timer reports 0 remaining");

	CHECK_EQ(tfd_settime(fd, 0, 0, 10000000, 0, 10000000, 0), 0, "arm a 10 ms period");
	/* Expiries fall at 10, 20, 30, 40 and 50 ms, so one read returns about 5. The range of 4 to 6
	   leaves room for timing jitter. */
	sleep_ms(55);
	CHECK_EQ(sys_poll(&p, 1, 0), 1, "an expired timer polls readable");
	CHECK_EQ(efd_read(fd, &ticks), 8, "read the elapsed periods");
	CHECK(ticks >= 4 && ticks <= 6, "about 5 periods have passed");
	struct itimerspec32 old;
	/* The periodic timer is still running here, so old receives its 10 ms interval and at most 10
	   ms of remaining time. */
	CHECK_EQ(tfd_settime(fd, 0, 5, 0, 0, 0, &old), 0, "re-arm for 5 s");
	CHECK(old.interval.sec == 0 && old.interval.nsec == 10000000, "settime returns the old interval");
	CHECK(old.value.sec == 0 && old.value.nsec > 0 && old.value.nsec <= 10000000,
	      "and the time to the next period");
	CHECK_EQ(tfd_settime(fd, 0, 0, 0, 0, 0, &old), 0, "disarm");
	/* Some time has passed since arming, so slightly less than 5 s remains and the whole seconds
	   read 4. */
	CHECK(old.value.sec == 4, "the old value counts down from 5 s");
	__syscall2(SYS_timerfd_gettime, fd, (long)&cur);
	CHECK(cur.value.sec == 0 && cur.value.nsec == 0 && cur.interval.nsec == 0, "a disarmed timer reports zeros");
	sys_close(fd);

	fd = __syscall2(SYS_timerfd_create, 1, O_NONBLOCK);
	CHECK_EQ(efd_read(fd, &ticks), -EAGAIN, "a non-blocking read before any expiry");
	/* The timer was never armed, yet the result is EINVAL and not EAGAIN: the buffer size is
	   checked before the expiration count. */
	CHECK_EQ(sys_read(fd, &ticks, 4), -EINVAL, "a read buffer under 8 bytes");
	sys_close(fd);

	/* An absolute wall-clock timer that asks to be cancelled. */
	fd = __syscall2(SYS_timerfd_create, 0, O_NONBLOCK);
	struct timeval32 now;
	__syscall2(SYS_gettimeofday, (long)&now, 0);
	/* The deadline is an hour away, so within this test only a change of the clock can make the
	   descriptor readable. */
	CHECK_EQ(tfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, now.sec + 3600, 0, 0, 0, 0), 0,
		 "arm a cancel-on-set wall-clock timer");
	/* Ten seconds forward stays far short of the 3600 s deadline, so the wake-up must come from
	   the cancellation and not from an expiry. */
	now.sec += 10;
	CHECK_EQ(__syscall2(SYS_settimeofday, (long)&now, 0), 0, "set the wall clock");
	p.fd = fd;
	CHECK_EQ(sys_poll(&p, 1, 0), 1, "the clock change makes it readable");
	CHECK_EQ(efd_read(fd, &ticks), -ECANCELED, "and the read reports ECANCELED");
	/* Reading ECANCELED consumes the cancellation, and with no expiration counted the next read
	   finds nothing. */
	CHECK_EQ(efd_read(fd, &ticks), -EAGAIN, "once");
	CHECK_EQ(tfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, now.sec + 3600, 0, 0, 0, 0), 0,
		 "re-arming succeeds while the clock stays");
	sys_close(fd);
}

/* The record signalfd returns, which must be exactly 128 bytes: twelve 4-byte fields (48), four
   8-byte fields (32), addr_lsb (2) and 46 bytes of padding. */
struct ssi {
	unsigned int signo;
	int err, code;
	unsigned int pid, uid;
	int fd;
	unsigned int tid, band, overrun, trapno;
	int status, sint;
	u64 ptr, utime, stime, addr;
	unsigned short addr_lsb;
	unsigned char pad[46];
};

static void test_signalfd(void)
{
	/* A signal set is 128 bits in four words, with signal n at bit (n - 1) % 32 of word (n - 1) /
	   32. Signal 33 is therefore bit 0 of the second word. */
	unsigned int set[4] = {sigbit(SIGUSR1) | sigbit(SIGUSR2), 1u << (SIGRT1 - 33), 0, 0};
	mask_signals(SIG_BLOCK, set[0]);
	/* The call above covers only the first word, so the whole set is blocked here to include
	   signal 33. An unblocked signal would be delivered with its default action, ending the
	   program, instead of staying pending for the descriptor. */
	__syscall4(SYS_rt_sigprocmask, SIG_BLOCK, (long)set, 0, 16);
	CHECK_EQ(__syscall3(SYS_signalfd, -1, (long)set, 8), -EINVAL, "a signal-set size of 8");
	CHECK_EQ(__syscall4(SYS_signalfd4, -1, (long)set, 16, 1), -EINVAL, "signalfd4 with an unknown flag");
	int fd = __syscall4(SYS_signalfd4, -1, (long)set, 16, O_NONBLOCK);
	CHECK(fd >= 3, "signalfd4 for SIGUSR1, SIGUSR2 and SIGRTMIN+1");
	static struct ssi recs[3];
	CHECK_EQ(sys_read(fd, recs, 300), -EAGAIN, "nothing pending: EAGAIN");
	CHECK_EQ(sys_read(fd, recs, 100), -EINVAL, "a buffer under 128 bytes");
	struct pollfd p = {fd, POLLIN, -1};
	CHECK_EQ(sys_poll(&p, 1, 0), 0, "nothing pending: not readable");
	long self = getpid();
	sys_kill(self, SIGUSR1);
	sys_kill(self, SIGUSR2);
	sys_kill(self, SIGRT1);
	CHECK_EQ(sys_poll(&p, 1, 0), 1, "pending signals make it readable");
	/* Only whole records are returned: 300 / 128 gives 2, so 256 bytes. The third signal stays
	   pending for the next read. */
	CHECK_EQ(sys_read(fd, recs, 300), 256, "a read into 300 bytes returns at most 256");
	CHECK_EQ(recs[0].signo, SIGUSR1, "the first record is SIGUSR1");
	CHECK_EQ(recs[0].code, 0, "sent by kill: SI_USER");
	CHECK_EQ(recs[0].pid, self, "with the sender's pid");
	CHECK_EQ(recs[1].signo, SIGUSR2, "then SIGUSR2");
	CHECK_EQ(sys_read(fd, recs, 300), 128, "the third comes with the next read");
	CHECK_EQ(recs[0].signo, SIGRT1, "SIGRTMIN+1");
	CHECK_EQ(pending_signals() & (sigbit(SIGUSR1) | sigbit(SIGUSR2)), 0, "the signals were taken");

	unsigned int chld[4] = {sigbit(SIGCHLD), 0, 0, 0};
	/* Blocked before the fork, so that the child's exit leaves SIGCHLD pending however early it
	   happens. */
	__syscall4(SYS_rt_sigprocmask, SIG_BLOCK, (long)chld, 0, 16);
	CHECK_EQ(__syscall4(SYS_signalfd4, fd, (long)chld, 16, 0), fd, "replacing the set keeps the descriptor");
	long pid = fork();
	if (pid == 0)
		_exit(3);
	sys_close(fd);
	/* The earlier descriptor was non-blocking, so a blocking one replaces it. A signalfd reads the
	   process's pending signals, so a SIGCHLD that arrived before this call is still found. */
	fd = __syscall4(SYS_signalfd4, -1, (long)chld, 16, 0);
	CHECK_EQ(sys_read(fd, recs, 128), 128, "a blocking read returns with the child's signal");
	CHECK_EQ(recs[0].signo, SIGCHLD, "SIGCHLD");
	CHECK_EQ(recs[0].code, 1, "CLD_EXITED");
	CHECK_EQ(recs[0].pid, pid, "the child's pid");
	CHECK_EQ(recs[0].status, 3, "its exit status");
	/* Taking the SIGCHLD record does not reap the child; it still has to be waited for. */
	wait_child(pid, 0);
	sys_close(fd);

	/* SIGKILL and SIGSTOP are never in the set: with only them it is empty. */
	unsigned int kill_stop[4] = {(1u << 8) | (1u << 22), 0, 0, 0};
	fd = __syscall4(SYS_signalfd4, -1, (long)kill_stop, 16, O_NONBLOCK);
	/* With SIGUSR1 pending, the EAGAIN below shows that the set is empty and not merely that no
	   signal is waiting. */
	sys_kill(self, SIGUSR1);
	CHECK_EQ(sys_read(fd, recs, 128), -EAGAIN, "a set of only SIGKILL and SIGSTOP takes nothing");
	unsigned int usr1[4] = {sigbit(SIGUSR1), 0, 0, 0};
	struct timespec32 zero = {0, 0};
	__syscall4(4197, (long)usr1, 0, (long)&zero, 16);
	sys_close(fd);

	int pfd[2];
	pipe(pfd);
	CHECK_EQ(__syscall4(SYS_signalfd4, pfd[0], (long)chld, 16, 0), -EINVAL, "a descriptor that is no signalfd");
	CHECK_EQ(__syscall4(SYS_signalfd4, 99, (long)chld, 16, 0), -EBADF, "a closed descriptor");
	sys_close(pfd[0]);
	sys_close(pfd[1]);
	/* Unblocking comes last, because a SIGUSR1 or SIGUSR2 still pending at this point would be
	   delivered and end the program. */
	mask_signals(SIG_UNBLOCK, sigbit(SIGUSR1) | sigbit(SIGUSR2) | sigbit(SIGCHLD));
}

/* The data value is opaque to the kernel and comes back in each report of the item, so the tests
   use it to tell which registration fired. DEL ignores the record. */
static long ep_ctl(int ep, int op, int fd, unsigned int events, u64 data)
{
	struct epoll_event e = {events, 0, data};
	return __syscall4(SYS_epoll_ctl, ep, op, fd, (long)&e);
}

/* Returns the number of records stored in ev, 0 on a timeout, or a negative errno. */
static long ep_wait(int ep, struct epoll_event *ev, int max, int timeout)
{
	return __syscall4(SYS_epoll_wait, ep, (long)ev, max, timeout);
}

static void test_epoll_rules(void)
{
	CHECK_EQ(__syscall1(SYS_epoll_create, 0), -EINVAL, "epoll_create(0)");
	CHECK_EQ(__syscall1(SYS_epoll_create1, 1), -EINVAL, "epoll_create1 with a flag other than EPOLL_CLOEXEC");
	int a = __syscall1(SYS_epoll_create, 1);
	int b = __syscall1(SYS_epoll_create1, O_CLOEXEC);
	CHECK(a >= 3 && b >= 3, "two epoll instances");
	CHECK_EQ(ep_ctl(a, EPOLL_CTL_ADD, a, POLLIN, 0), -EINVAL, "adding the epoll descriptor to itself");
	CHECK_EQ(ep_ctl(b, EPOLL_CTL_ADD, a, POLLIN, 0), 0, "B watches A");
	/* B already watches A, so this would close a cycle in which each file's readiness depends on
	   the other's. */
	CHECK_EQ(ep_ctl(a, EPOLL_CTL_ADD, b, POLLIN, 0), -ELOOP, "A in B while B watches A");
	int p[2];
	pipe(p);
	CHECK_EQ(ep_ctl(a, EPOLL_CTL_ADD, p[0], POLLIN, 1), 0, "add a pipe");
	CHECK_EQ(ep_ctl(a, EPOLL_CTL_ADD, p[0], POLLIN, 1), -EEXIST, "ADD twice");
	/* The write end p[1] is open but was never added, which gives ENOENT; a closed descriptor such
	   as 99 gives EBADF. */
	CHECK_EQ(ep_ctl(a, EPOLL_CTL_DEL, p[1], 0, 0), -ENOENT, "DEL of a missing item");
	CHECK_EQ(ep_ctl(a, EPOLL_CTL_MOD, p[1], POLLOUT, 0), -ENOENT, "MOD of a missing item");
	CHECK_EQ(ep_ctl(a, 7, p[0], POLLIN, 0), -EINVAL, "an unknown operation");
	CHECK_EQ(ep_ctl(p[0], EPOLL_CTL_ADD, p[1], POLLOUT, 0), -EINVAL, "epfd that is no epoll file");
	CHECK_EQ(ep_ctl(a, EPOLL_CTL_ADD, 99, POLLIN, 0), -EBADF, "a closed target");
	/* Calls the kernel directly because ep_ctl can only pass a valid record. */
	CHECK_EQ(__syscall4(SYS_epoll_ctl, a, EPOLL_CTL_ADD, p[1], 0x10), -EFAULT, "an unreadable event record");
	int mem = __syscall2(SYS_memfd_create, (long)"plain", 0);
	CHECK_EQ(ep_ctl(a, EPOLL_CTL_ADD, mem, POLLIN, 0), -EPERM, "a target without poll");
	sys_close(mem);

	struct epoll_event ev[4];
	CHECK_EQ(ep_wait(a, ev, 0, 0), -EINVAL, "maxevents 0");
	/* The limit keeps the array's byte size within a signed 32-bit integer: 0x7ffffff records of
	   16 bytes fit, while 0x8000000 * 16 = 0x80000000 does not. */
	CHECK_EQ(ep_wait(a, ev, 0x8000000, 0), -EINVAL, "maxevents above 0x7ffffff");
	CHECK_EQ(ep_wait(p[0], ev, 1, 0), -EINVAL, "epoll_wait on no epoll file");
	CHECK_EQ(ep_wait(99, ev, 1, 0), -EBADF, "epoll_wait on a closed descriptor");
	unsigned int sigset[4] = {0, 0, 0, 0};
	CHECK_EQ(__syscall6(SYS_epoll_pwait, a, (long)ev, 1, 0, (long)sigset, 8), -EINVAL,
		 "epoll_pwait with a signal-set size of 8");
	CHECK_EQ(__syscall6(SYS_epoll_pwait, a, (long)ev, 1, 0, (long)sigset, 16), 0, "epoll_pwait with 16");
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(a);
	sys_close(b);
}

/* One epoll instance and one pipe go through the trigger modes by way of MOD. Each stage drains
   the pipe before the next begins, since leftover bytes would make the new mode report at once. */
static void test_epoll_modes(void)
{
	int ep = __syscall1(SYS_epoll_create1, 0);
	int p[2];
	pipe(p);
	struct epoll_event ev[4];
	/* Both halves of the data differ, so a truncated or word-swapped value would show. */
	ep_ctl(ep, EPOLL_CTL_ADD, p[0], POLLIN, 0x1122334455667788ULL);
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 0, "an empty pipe: nothing ready");
	sys_write(p[1], "ab", 2);
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 1, "level-triggered: reported");
	CHECK_EQ(ev[0].events, POLLIN, "with POLLIN");
	CHECK(ev[0].data == 0x1122334455667788ULL, "and the data unchanged");
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 1, "level-triggered: reported on every wait");
	char c[2];
	sys_read(p[0], c, 2);
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 0, "drained: no longer reported");

	ep_ctl(ep, EPOLL_CTL_MOD, p[0], POLLIN | EPOLLET, 2);
	sys_write(p[1], "a", 1);
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 1, "EPOLLET: reported after the write");
	/* The byte is still unread, but no new write has occurred since the last report, so an
	   edge-triggered item stays quiet. */
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 0, "EPOLLET: once per wake-up");
	sys_write(p[1], "b", 1);
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 1, "EPOLLET: again after the next write");
	/* Takes both bytes written in this stage, leaving the pipe empty for the one-shot test. */
	sys_read(p[0], c, 2);

	ep_ctl(ep, EPOLL_CTL_MOD, p[0], POLLIN | EPOLLONESHOT, 3);
	sys_write(p[1], "a", 1);
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 1, "EPOLLONESHOT: reported");
	sys_write(p[1], "b", 1);
	/* The first report disabled the item, so neither the unread bytes nor the new write brings it
	   back. */
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 0, "EPOLLONESHOT: not again until MOD");
	ep_ctl(ep, EPOLL_CTL_MOD, p[0], POLLIN | EPOLLONESHOT, 4);
	/* MOD checks readiness right away, so the unread bytes are reported without another write. */
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 1, "EPOLLONESHOT: MOD re-arms it");
	CHECK(ev[0].data == 4, "with the new data");
	sys_read(p[0], c, 2);

	/* POLLERR and POLLHUP come unrequested. */
	ep_ctl(ep, EPOLL_CTL_MOD, p[0], POLLIN, 5);
	sys_close(p[1]);
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 1, "a pipe without writers");
	/* The pipe was drained before its writer closed, so POLLIN is not set beside POLLHUP. */
	CHECK_EQ(ev[0].events, POLLHUP, "reports POLLHUP unrequested");
	sys_close(p[0]);
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 0, "closing the last descriptor removes the item");

	/* A blocking wait is woken by a writer. */
	pipe(p);
	ep_ctl(ep, EPOLL_CTL_ADD, p[0], POLLIN, 6);
	long pid = fork();
	if (pid == 0) {
		sleep_ms(20);
		sys_write(p[1], "w", 1);
		_exit(0);
	}
	long t0 = now_ms();
	CHECK_EQ(ep_wait(ep, ev, 4, 1000), 1, "a waiting epoll_wait is woken by the write");
	/* The write comes after about 20 ms and the timeout is 1000 ms, so finishing under 500 ms
	   shows that the write ended the wait. */
	CHECK(now_ms() - t0 < 500, "promptly");
	wait_child(pid, 0);
	t0 = now_ms();
	/* Takes the child's byte; otherwise the level-triggered item would end the next wait at once. */
	sys_read(p[0], c, 1);
	CHECK_EQ(ep_wait(ep, ev, 4, 40), 0, "epoll_wait times out");
	CHECK(now_ms() - t0 >= 40, "after at least the timeout");

	/* The item is keyed by the descriptor it was added with: closing one
	 * of two descriptors of the file leaves it. */
	int dupfd = __syscall1(SYS_dup, p[0]);
	sys_close(p[0]);
	sys_write(p[1], "x", 1);
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 1, "the item outlives a closed duplicate");
	CHECK(ev[0].data == 6, "as the item added first");
	/* Items are keyed by open file and descriptor number together. The file is the same but the
	   number is new, so this is not EEXIST, and one unread byte makes both items ready. */
	CHECK_EQ(ep_ctl(ep, EPOLL_CTL_ADD, dupfd, POLLIN, 7), 0, "the other descriptor is a new item");
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 2, "both report");

	/* A fault on the first event: EFAULT, and the item stays ready. */
	CHECK_EQ(ep_wait(ep, (struct epoll_event *)0x10, 4, 0), -EFAULT, "an unwritable events array");
	CHECK_EQ(ep_wait(ep, ev, 4, 0), 2, "the items are still ready");
	/* Four records of 16 bytes starting here cross 0x80000000, where MIPS user space ends. */
	CHECK_EQ(ep_wait(ep, (struct epoll_event *)0x7fffffff, 4, 0), -EFAULT, "an array beyond user space");
	/* This is the last descriptor of the pipe's read end, so closing it removes both items and
	   leaves ep empty for the nesting test. */
	sys_close(dupfd);
	sys_close(p[1]);

	/* Nesting: an epoll file watching another is ready when it is. */
	int outer = __syscall1(SYS_epoll_create1, 0);
	pipe(p);
	ep_ctl(ep, EPOLL_CTL_ADD, p[0], POLLIN, 8);
	CHECK_EQ(ep_ctl(outer, EPOLL_CTL_ADD, ep, POLLIN, 9), 0, "an epoll file watches another");
	CHECK_EQ(ep_wait(outer, ev, 4, 0), 0, "the inner one has nothing ready");
	sys_write(p[1], "n", 1);
	/* The write reaches outer indirectly: the pipe makes its item in ep ready, which makes ep
	   itself readable. */
	CHECK_EQ(ep_wait(outer, ev, 4, 0), 1, "data in the inner one's pipe");
	CHECK(ev[0].data == 9 && ev[0].events == POLLIN, "makes the outer one report the inner file");
	struct pollfd pf = {ep, POLLIN, -1};
	CHECK_EQ(sys_poll(&pf, 1, 0), 1, "poll of an epoll file with a ready item");
	sys_close(outer);
	sys_close(ep);
	sys_close(p[0]);
	sys_close(p[1]);
}

/* Each test closes the descriptors it opened, so numbers stay low and 99 remains unused for the
   EBADF checks. */
int main(void)
{
	test_eventfd();
	test_timerfd();
	test_signalfd();
	test_epoll_rules();
	test_epoll_modes();
	return quarn_test_finish();
}
