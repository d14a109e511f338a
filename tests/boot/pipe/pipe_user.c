/*
 * Pipes, poll and select from user mode, as the first program: the pipe
 * calls and their flags, data across a fork, end of file, SIGPIPE, packet
 * pipes, and the readiness calls' rules (invalid and negative descriptors,
 * unrequested error and hang-up bits, counting, timeouts written back or
 * not, interruption, signal-set sizes).
 */
#include "user_calls.h"

static void test_pipe_calls(void)
{
	int fds[2];
	CHECK_EQ(pipe(fds), 0, "pipe");
	/* Descriptors are given out lowest first, so the two numbers are neighbours as long as the
	   table has no gap. */
	CHECK_EQ(fds[1], fds[0] + 1, "pipe: the write end comes after the read end");
	CHECK_EQ(sys_write(fds[1], "hello", 5), 5, "write 5 bytes");
	char buf[16];
	/* Sixteen bytes are asked for and five are there. A pipe read returns what it has instead of
	   waiting for the rest. */
	CHECK_EQ(sys_read(fds[0], buf, sizeof(buf)), 5, "read gets the 5 bytes");
	CHECK(!memcmp(buf, "hello", 5), "the bytes are those written");
	CHECK_EQ(sys_write(fds[0], "x", 1), -EBADF, "the read end is not open for writing");
	CHECK_EQ(sys_read(fds[1], buf, 1), -EBADF, "the write end is not open for reading");
	CHECK_EQ(__syscall3(SYS_lseek, fds[0], 0, 0), -ESPIPE, "a pipe cannot seek");
	/* Only the write end is closed, which leaves the read end to report end of file as 0. */
	sys_close(fds[1]);
	CHECK_EQ(sys_read(fds[0], buf, sizeof(buf)), 0, "end of file once the writer closed");
	sys_close(fds[0]);

	/* Each value has a single bit, and none of them is one of the three allowed bits. */
	static const int bad_flags[] = {0x1, 0x8, 0x100, 0x40000, 0x200000};
	for (unsigned int i = 0; i < sizeof(bad_flags) / sizeof(bad_flags[0]); i++)
		CHECK_EQ(sys_pipe2(fds, bad_flags[i]), -EINVAL, "pipe2 with a flag outside 0x80000|0x80|0x8000");
	CHECK_EQ(sys_pipe2(fds, O_CLOEXEC | O_NONBLOCK | O_DIRECT), 0, "pipe2 with every allowed flag");
	sys_close(fds[0]);
	sys_close(fds[1]);
	CHECK_EQ(sys_pipe2((int *)0x10, 0), -EFAULT, "pipe2 to an unmapped array");
	int probe[2];
	CHECK_EQ(sys_pipe2(probe, 0), 0, "after the fault both descriptors are free again");
	/* fds still holds the numbers of the pair closed above, as the faulting call was given another
	   address. If that call had kept its two descriptors, the lowest free number would now be
	   higher. */
	CHECK_EQ(probe[0], fds[0], "the same descriptors come back");
	sys_close(probe[0]);
	sys_close(probe[1]);

	CHECK_EQ(sys_pipe2(fds, O_NONBLOCK), 0, "pipe2 O_NONBLOCK");
	CHECK_EQ(sys_read(fds[0], buf, 1), -EAGAIN, "an empty non-blocking pipe: EAGAIN");
	/* Larger than the ring of 16 * 4096 = 65536 bytes, so the write can only be done in part and
	   returns the part that fitted. */
	static char big[70000];
	CHECK_EQ(sys_write(fds[1], big, sizeof(big)), 65536, "a non-blocking write fills the 64 KiB ring");
	CHECK_EQ(sys_write(fds[1], big, 1), -EAGAIN, "a full non-blocking pipe: EAGAIN");
	sys_close(fds[0]);
	sys_close(fds[1]);
}

static void test_packets(void)
{
	int fds[2];
	sys_pipe2(fds, O_DIRECT);
	sys_write(fds[1], "abc", 3);
	sys_write(fds[1], "defgh", 5);
	char buf[16];
	CHECK_EQ(sys_read(fds[0], buf, sizeof(buf)), 3, "a packet pipe: one write per read");
	/* Takes "de" from "defgh". The remaining "fgh" must not turn up in the next read, which is why
	   a new packet is written before that read. */
	CHECK_EQ(sys_read(fds[0], buf, 2), 2, "a short read of a packet");
	sys_write(fds[1], "ij", 2);
	CHECK_EQ(sys_read(fds[0], buf, sizeof(buf)), 2, "the rest of the short-read packet is dropped");
	CHECK(!memcmp(buf, "ij", 2), "the next packet follows");
	sys_close(fds[0]);
	sys_close(fds[1]);
}

/* read and write with one buffer and the vectored calls take different
 * ways through a pipe: faults on either way, and bytes that cross them. */
#define SYS_readv 4145
#define SYS_writev 4146
/* The record the kernel reads for each segment: two 32-bit words, the address and the length. */
struct iovec_o32 {
	void *base;
	unsigned long len;
};

/* The steps share one pipe, so each check also shows that the failed call before it neither added
   nor took bytes. */
static void test_faults_and_vectors(void)
{
	int fds[2];
	pipe(fds);
	CHECK_EQ(sys_write(fds[1], (const char *)0x10, 1), -EFAULT, "a one-byte write from an unmapped address");
	CHECK_EQ(sys_write(fds[1], (const char *)0x10, 100), -EFAULT, "a longer write from an unmapped address");
	/* The next successful read must give 'a'. A leftover from the faulting writes would come out
	   first. */
	CHECK_EQ(sys_write(fds[1], "ab", 2), 2, "a write after the faults");
	CHECK_EQ(sys_read(fds[0], (char *)0x10, 1), -EFAULT, "a one-byte read into an unmapped address");
	char c = 0;
	CHECK_EQ(sys_read(fds[0], &c, 1), 1, "the byte a faulting read did not take is still there");
	CHECK_EQ(c, 'a', "and it is the first one");
	struct iovec_o32 out[2] = {{"cd", 2}, {"efg", 3}};
	CHECK_EQ(__syscall3(SYS_writev, fds[1], (long)out, 2), 5, "writev of two segments joins the last page");
	char a[3], b[4];
	struct iovec_o32 in[2] = {{a, sizeof a}, {b, sizeof b}};
	/* The pipe holds "b" from the first write and "cdefg" from writev. The two segments have room
	   for 3 + 4 = 7 bytes, so the six bytes split into "bcd" and "efg", and b[3] stays unset. */
	CHECK_EQ(__syscall3(SYS_readv, fds[0], (long)in, 2), 6, "readv takes the byte left by read and the vector");
	CHECK(!memcmp(a, "bcd", 3) && !memcmp(b, "efg", 3), "in order across the segments");
	/* The first segment is good and the second is not. The call must report the fault and not a
	   count of 1, and it must leave both bytes for the next read. */
	struct iovec_o32 bad[2] = {{a, 1}, {(void *)0x10, 1}};
	CHECK_EQ(sys_write(fds[1], "hi", 2), 2, "two more bytes");
	CHECK_EQ(__syscall3(SYS_readv, fds[0], (long)bad, 2), -EFAULT,
		 "readv of one buffer's bytes across an unmapped segment: EFAULT");
	CHECK_EQ(sys_read(fds[0], b, sizeof b), 2, "both bytes stay in the pipe");
	CHECK(!memcmp(b, "hi", 2), "unchanged");
	sys_close(fds[0]);
	sys_close(fds[1]);
}

/* File times come from the clock as it stands: a write and a read just
 * after the clock was set stamp the new time. */
#define SYS_clock_settime 4262
#define SYS_clock_gettime 4263
#define SYS_fstat64 4215
/* The layout fstat64 fills in. The pads put ino at byte 16 and size at byte 56, and the whole
   record is 104 bytes long; dropping one would shift every later field. */
struct stat64_o32 {
	unsigned int dev, pad0[3];
	unsigned long long ino;
	unsigned int mode, nlink, uid, gid, rdev, pad1[3];
	long long size;
	unsigned int atime_sec, atime_nsec, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
	unsigned int blksize, pad2;
	unsigned long long blocks;
};

static void test_times_follow_the_clock(void)
{
	int fds[2];
	pipe(fds);
	struct timespec32 now, later;
	__syscall2(SYS_clock_gettime, 0, (long)&now);
	/* 100000 seconds is a little under 28 hours, so a time stamp taken from a stale copy of the
	   clock would fall far short. The checks use >= because the clock keeps running after it is
	   set. */
	later.sec = now.sec + 100000;
	later.nsec = 0;
	CHECK_EQ(__syscall2(SYS_clock_settime, 0, (long)&later), 0, "set the clock a day ahead");
	struct stat64_o32 st;
	CHECK_EQ(sys_write(fds[1], "t", 1), 1, "a write just after");
	__syscall2(SYS_fstat64, fds[1], (long)&st);
	CHECK(st.mtime_sec >= (unsigned int)later.sec && st.ctime_sec >= (unsigned int)later.sec,
	      "the write stamps the new time");
	char c;
	CHECK_EQ(sys_read(fds[0], &c, 1), 1, "a read just after");
	__syscall2(SYS_fstat64, fds[0], (long)&st);
	CHECK(st.atime_sec >= (unsigned int)later.sec, "the read stamps the new time");
	/* Puts back the reading saved at the start, so that the clock does not stay a day ahead for
	   the tests that follow. */
	__syscall2(SYS_clock_settime, 0, (long)&now);
	sys_close(fds[0]);
	sys_close(fds[1]);
}

static void test_sigpipe(void)
{
	int fds[2];
	pipe(fds);
	/* Must come before the write. Unblocked, SIGPIPE would end the program by its default action;
	   blocked, it stays pending and can be checked. */
	mask_signals(SIG_BLOCK, sigbit(SIGPIPE));
	sys_close(fds[0]);
	CHECK_EQ(sys_write(fds[1], "x", 1), -EPIPE, "a write without readers: EPIPE");
	CHECK(pending_signals() & sigbit(SIGPIPE), "and SIGPIPE is raised");
	struct timespec32 zero = {0, 0};
	unsigned int set[4] = {sigbit(SIGPIPE), 0, 0, 0};
	/* The pending signal has to be taken before the unblock below, which would otherwise deliver
	   it. The zero timeout means the call does not wait, and 16 is the size of the four-word set. */
	__syscall4(4197, (long)set, 0, (long)&zero, 16); /* rt_sigtimedwait: take it */
	mask_signals(SIG_UNBLOCK, sigbit(SIGPIPE));
	sys_close(fds[1]);
}

/* A child writes 200000 bytes of a pattern in odd-sized pieces; the
 * parent reads them in other pieces and sees them in order, then EOF. */
static void test_fork_stream(void)
{
	int fds[2];
	pipe(fds);
	long pid = fork();
	if (pid == 0) {
		sys_close(fds[0]);
		static unsigned char out[3001];
		unsigned long sent = 0;
		while (sent < 200000) {
			/* Sends 66 full pieces of 3001 bytes, 198066 in all, and then the last 1934. Neither
			   3001 nor the reader's 4999 divides a page, so the pieces keep crossing buffer
			   borders at different places. */
			unsigned long n = 200000 - sent < sizeof(out) ? 200000 - sent : sizeof(out);
			/* Each byte depends on its offset in the whole stream, so the reader can work out the
			   same value without knowing how the stream was cut up. */
			for (unsigned long i = 0; i < n; i++)
				out[i] = (unsigned char)((sent + i) * 7);
			if (sys_write(fds[1], out, n) != (long)n)
				_exit(2);
			sent += n;
		}
		_exit(0);
	}
	/* Without this close the parent itself would remain a writer, and its loop would never see end
	   of file. */
	sys_close(fds[1]);
	static unsigned char in[4999];
	unsigned long got = 0;
	int bad = 0;
	for (;;) {
		long n = sys_read(fds[0], in, sizeof(in));
		/* An error ends the loop as well as end of file does; the check of the total then tells
		   the two apart. */
		if (n <= 0)
			break;
		for (long i = 0; i < n; i++)
			if (in[i] != (unsigned char)((got + i) * 7))
				bad++;
		got += n;
	}
	CHECK_EQ(got, 200000, "all bytes across the fork");
	CHECK_EQ(bad, 0, "in order and unchanged");
	int status = -1;
	CHECK_EQ(wait_child(pid, &status), pid, "the writer is reaped");
	/* A short write would show up here as exit code 2. */
	CHECK_EQ(status, 0, "the writer wrote everything");
	sys_close(fds[0]);
}

/* A reader blocked on an empty pipe is woken by the last writer's exit. */
static void test_writer_exit_wakes_reader(void)
{
	int fds[2];
	pipe(fds);
	/* The child never closes its write end itself, so only its exit can do that. The sleep gives
	   the parent time to block in the read. */
	long pid = fork();
	if (pid == 0) {
		sleep_ms(20);
		_exit(0);
	}
	/* The child must be the last writer, or its exit would not end the read. */
	sys_close(fds[1]);
	char c;
	CHECK_EQ(sys_read(fds[0], &c, 1), 0, "the writer's exit ends the blocked read with EOF");
	wait_child(pid, 0);
	sys_close(fds[0]);
}

/* A writer asleep on a full pipe: the last reader's exit wakes it, the
 * write returns what it moved, and the next write gets SIGPIPE and EPIPE.
 * A reader whose writer sleeps in a write waits for it even with bytes
 * already read in the call. */
static void test_sleeping_partners(void)
{
	static char big[70000];
	int fds[2];
	pipe(fds);
	/* The child is the only reader. It sleeps so that the parent fills the pipe and blocks before
	   the reader goes. */
	long pid = fork();
	if (pid == 0) {
		sys_close(fds[1]);
		sleep_ms(20);
		char c;
		/* One byte does not empty the first page, so no slot comes free for the sleeping writer.
		   That is why its count stays at exactly 65536. */
		sys_read(fds[0], &c, 1);
		_exit(0);
	}
	sys_close(fds[0]);
	/* Done before the first write, so that a SIGPIPE raised by either write cannot end the
	   program. */
	mask_signals(SIG_BLOCK, sigbit(SIGPIPE));
	CHECK_EQ(sys_write(fds[1], big, sizeof(big)), 65536, "the reader's exit ends a blocked write with its count");
	CHECK_EQ(sys_write(fds[1], big, 1), -EPIPE, "the next write: EPIPE");
	CHECK(pending_signals() & sigbit(SIGPIPE), "with SIGPIPE");
	struct timespec32 zero = {0, 0};
	unsigned int set[4] = {sigbit(SIGPIPE), 0, 0, 0};
	__syscall4(4197, (long)set, 0, (long)&zero, 16);
	mask_signals(SIG_UNBLOCK, sigbit(SIGPIPE));
	wait_child(pid, 0);
	sys_close(fds[1]);

	/* Now the child writes. 65536 of its 70000 bytes fit, and it sleeps with 4464 left, so the
	   parent's single read has to drain the ring and then wait for the remainder. */
	pipe(fds);
	pid = fork();
	if (pid == 0) {
		sys_close(fds[0]);
		_exit(sys_write(fds[1], big, sizeof(big)) == sizeof(big) ? 0 : 1);
	}
	sys_close(fds[1]);
	sleep_ms(20);
	CHECK_EQ(sys_read(fds[0], big, sizeof(big)), sizeof(big), "one read waits for the sleeping writer's rest");
	int status = -1;
	wait_child(pid, &status);
	CHECK_EQ(status, 0, "the writer's single write moved everything");
	sys_close(fds[0]);
}

static void test_poll_rules(void)
{
	int p[2], q[2];
	pipe(p);
	pipe(q);
	sys_write(p[1], "z", 1);
	/* q[1] was the last descriptor handed out, so the number after it is taken to be closed. */
	int closed = q[1] + 1;
	/* revents starts at -1, so that a record the call failed to write would not pass for 0. */
	struct pollfd set[5] = {
		{p[0], POLLIN, -1}, {p[1], POLLOUT, -1}, {closed, POLLIN, -1}, {-5, POLLIN, -1}, {q[0], POLLIN, -1},
	};
	CHECK_EQ(sys_poll(set, 5, 0), 3, "poll counts the readable, the writable and the invalid descriptor");
	CHECK_EQ(set[0].revents, POLLIN, "a pipe with data: POLLIN (limited to the request)");
	CHECK_EQ(set[1].revents, POLLOUT, "the write end: POLLOUT (limited to the request)");
	CHECK_EQ(set[2].revents, POLLNVAL, "a closed descriptor: POLLNVAL");
	CHECK_EQ(set[3].revents, 0, "a negative descriptor is skipped");
	CHECK_EQ(set[4].revents, 0, "an empty pipe is not readable");

	sys_close(q[1]);
	/* Only POLLOUT is requested on a read end, so nothing but the hang-up can make it ready. The
	   err record below does the same on a write end whose reader has gone. */
	struct pollfd hup = {q[0], POLLOUT, -1};
	CHECK_EQ(sys_poll(&hup, 1, 0), 1, "a pipe without writers is ready");
	CHECK_EQ(hup.revents, POLLHUP, "POLLHUP is reported without being requested");
	sys_close(p[0]);
	struct pollfd err = {p[1], POLLIN, -1};
	CHECK_EQ(sys_poll(&err, 1, 0), 1, "a pipe without readers is ready");
	CHECK_EQ(err.revents, POLLERR, "POLLERR is reported without being requested");
	sys_close(p[1]);
	sys_close(q[0]);

	pipe(p);
	struct pollfd wait_in = {p[0], POLLIN, -1};
	long t0 = now_ms();
	CHECK_EQ(sys_poll(&wait_in, 1, 40), 0, "poll of an empty pipe times out");
	CHECK(now_ms() - t0 >= 40, "after at least the timeout");
	/* The child writes only after 20 ms, by which time the parent should be waiting in the poll
	   without a timeout. */
	long pid = fork();
	if (pid == 0) {
		sleep_ms(20);
		sys_write(p[1], "w", 1);
		_exit(0);
	}
	t0 = now_ms();
	CHECK_EQ(sys_poll(&wait_in, 1, -1), 1, "poll without a timeout is woken by the write");
	CHECK_EQ(wait_in.revents, POLLIN, "and reports the data");
	CHECK(now_ms() - t0 < 1000, "promptly");
	wait_child(pid, 0);
	sys_close(p[0]);
	sys_close(p[1]);

	/* The array has only five records, so the count must be refused before the records are read;
	   otherwise the call would run past the array. */
	CHECK_EQ(sys_poll(set, 0x7fffffff, 0), -EINVAL, "more records than the open-files limit");
	CHECK_EQ(sys_poll((struct pollfd *)0x10, 1, 0), -EFAULT, "unreadable records");
}

/* The raw call, so errors come back as negative numbers. Null is passed for a set or timeout that
   is left out. The sets are changed in place, and callers have to fill them again before each
   call. */
static long sys_select(int n, unsigned int *r, unsigned int *w, unsigned int *e, struct timeval32 *tv)
{
	return __syscall6(SYS_select, n, (long)r, (long)w, (long)e, (long)tv, 0);
}

/* Changed in the signal handler, hence volatile, and cleared by the test before it is used again. */
static volatile int usr1_seen;
static void usr1_handler(int sig) { (void)sig; usr1_seen++; }

static void test_select_rules(void)
{
	int p[2], q[2];
	pipe(p);
	pipe(q);
	sys_write(p[1], "z", 1);
	/* Each set is a single 32-bit word with one bit per descriptor, so the test needs descriptor
	   numbers below 32 and passes n as 32. */
	unsigned int r = 1u << p[0], w = 1u << q[1], e = 1u << p[0];
	struct timeval32 tv = {0, 0};
	/* p[0] has data and q[1] has room, which makes two. The exception bit for p[0] is not ready
	   and does not count. */
	CHECK_EQ(sys_select(32, &r, &w, &e, &tv), 2, "select counts one per ready (descriptor, set)");
	CHECK_EQ(r, 1u << p[0], "the read set keeps the readable descriptor");
	CHECK_EQ(w, 1u << q[1], "the write set keeps the writable descriptor");
	CHECK_EQ(e, 0, "the exception set is cleared");

	int closed = q[1] + 1;
	r = 1u << closed;
	CHECK_EQ(sys_select(32, &r, 0, 0, &tv), -EBADF, "a set bit for a closed descriptor: EBADF");
	r = 1u << closed;
	/* With n equal to closed, only descriptors 0 to closed - 1 are examined, so the bit that gave
	   EBADF above is now ignored. */
	CHECK_EQ(sys_select(closed, &r, 0, 0, &tv), 0, "bits at and above n are not looked at");
	CHECK_EQ(sys_select(-1, 0, 0, 0, &tv), -EINVAL, "n < 0: EINVAL");
	struct timeval32 badtv = {0, -1};
	CHECK_EQ(sys_select(0, 0, 0, 0, &badtv), -EINVAL, "negative microseconds: EINVAL");
	badtv.sec = -1;
	badtv.usec = 0;
	CHECK_EQ(sys_select(0, 0, 0, 0, &badtv), -EINVAL, "negative seconds: EINVAL");
	/* A microsecond field of a full second or more is carried into the seconds and not refused,
	   unlike the negative values above. */
	struct timeval32 carry = {0, 1000000};
	long t_carry = now_ms();
	CHECK_EQ(sys_select(0, 0, 0, 0, &carry), 0, "a million microseconds is one second");
	CHECK(now_ms() - t_carry >= 1000, "and is waited for");

	struct timeval32 t50 = {0, 50000};
	long t0 = now_ms();
	r = 1u << q[0];
	CHECK_EQ(sys_select(32, &r, 0, 0, &t50), 0, "select of an empty pipe times out");
	CHECK(now_ms() - t0 >= 50, "after at least the timeout");
	CHECK(t50.sec == 0 && t50.usec == 0, "the remaining time written back is 0");
	CHECK_EQ(r, 0, "no bit is left set");

	/* Interrupted: the remaining time is written back. */
	set_action(SIGUSR1, usr1_handler, 0);
	/* Read before the fork, so that the child knows where to send the signal. */
	long parent = getpid();
	long pid = fork();
	if (pid == 0) {
		sleep_ms(30);
		sys_kill(parent, SIGUSR1);
		_exit(0);
	}
	/* The signal comes after about 30 ms, which leaves a little over 1.9 seconds. That is why the
	   seconds must read 1 with some microseconds beside them. */
	struct timeval32 t1 = {2, 0};
	r = 1u << q[0];
	CHECK_EQ(sys_select(32, &r, 0, 0, &t1), -EINTR, "a handled signal interrupts select");
	CHECK_EQ(usr1_seen, 1, "the handler ran");
	CHECK(t1.sec == 1 && t1.usec > 0, "select wrote back the remaining time");
	wait_child(pid, 0);

	/* poll does not touch its timeout: it is passed by value, and a
	 * restarted poll keeps its first end time. */
	usr1_seen = 0;
	pid = fork();
	if (pid == 0) {
		sleep_ms(30);
		sys_kill(parent, SIGUSR1);
		_exit(0);
	}
	struct pollfd in = {q[0], POLLIN, -1};
	/* The 200 ms timeout lies well beyond the signal at 30 ms. If the signal did not interrupt the
	   call, it would return 0. */
	CHECK_EQ(sys_poll(&in, 1, 200), -EINTR, "a handled signal interrupts poll (no SA_RESTART)");
	wait_child(pid, 0);

	/* pselect6 and ppoll take a 16-byte signal set. */
	unsigned int sigset[4] = {0, 0, 0, 0};
	/* The last argument of pselect6 points to two words, the address of the signal set and its
	   size. The size starts out wrong and is corrected for the second call. */
	long pair[2] = {(long)sigset, 8};
	struct timespec32 ts = {0, 0};
	CHECK_EQ(__syscall6(SYS_pselect6, 0, 0, 0, 0, (long)&ts, (long)pair), -EINVAL,
		 "pselect6 with a signal-set size of 8");
	pair[1] = 16;
	CHECK_EQ(__syscall6(SYS_pselect6, 0, 0, 0, 0, (long)&ts, (long)pair), 0, "pselect6 with size 16");
	CHECK_EQ(__syscall6(SYS_ppoll, (long)&in, 1, (long)&ts, (long)sigset, 8, 0), -EINVAL,
		 "ppoll with a signal-set size of 8");
	CHECK_EQ(__syscall6(SYS_ppoll, (long)&in, 1, (long)&ts, (long)sigset, 16, 0), 0, "ppoll with size 16");

	/* ppoll's mask holds during the wait: SIGUSR1 blocked inside, then
	 * delivered after the call returns. */
	usr1_seen = 0;
	/* For ppoll this is the mask in force during the wait, so a set bit blocks the signal. */
	sigset[0] = sigbit(SIGUSR1);
	pid = fork();
	if (pid == 0) {
		sleep_ms(20);
		sys_kill(parent, SIGUSR1);
		_exit(0);
	}
	/* The signal arrives after 20 ms, well within the 100 ms wait. A mask that was not applied
	   would make the call return -EINTR instead of 0. */
	struct timespec32 t100 = {0, 100000000};
	CHECK_EQ(__syscall6(SYS_ppoll, (long)&in, 1, (long)&t100, (long)sigset, 16, 0), 0,
		 "ppoll with SIGUSR1 in its mask runs to its timeout");
	CHECK_EQ(usr1_seen, 1, "the signal is delivered once the old mask is back");
	CHECK(t100.sec == 0 && t100.nsec == 0, "ppoll writes back the remaining time");
	wait_child(pid, 0);

	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(q[0]);
	sys_close(q[1]);
}

/* Each test closes the descriptors it opened. Later tests depend on this: they take the number
   after the newest descriptor as closed, and select needs numbers below 32. */
int main(void)
{
	test_pipe_calls();
	test_packets();
	test_faults_and_vectors();
	test_times_follow_the_clock();
	test_sigpipe();
	test_fork_stream();
	test_writer_exit_wakes_reader();
	test_sleeping_partners();
	test_poll_rules();
	test_select_rules();
	return quarn_test_finish();
}
