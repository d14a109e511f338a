/*
 * What a user sees of pipes, FIFOs and event files through /proc and the
 * plain calls: the names behind /proc/self/fd, the whole fdinfo text of
 * an eventfd and an epoll instance, FIFO opens without a partner and the
 * hang-up rule of a non-blocking reader.
 */
#include "../pipe/user_calls.h"

/* Pads a five-argument call with a zero sixth argument; the two mounts in main go through it. */
#define __syscall5(n, a, b, c, d, e) __syscall6(n, a, b, c, d, e, 0)
#define SYS_open 4005
#define SYS_mkdir 4039
#define SYS_mount 4021
#define SYS_mknod 4014
#define SYS_fcntl 4055
#define SYS_ioctl 4054
#define F_GETPIPE_SZ 1032
#define F_SETPIPE_SZ 1031
#define FIONREAD 0x467f
#define ENXIO 6
#ifndef ENOENT
#define ENOENT 2
#endif
#define EBUSY 16

/* The kernel rewrites the sets in place, so a caller has to fill them again before the next call.
   A null pointer leaves that set out. The result is the raw count or a negative errno. */
static long sys_select(int n, unsigned int *r, unsigned int *w, unsigned int *x, struct timeval32 *tv)
{
	return __syscall6(SYS_select, n, (long)r, (long)w, (long)x, (long)tv, 0);
}

static long sys_open(const char *path, int flags) { return __syscall3(SYS_open, (long)path, flags, 0); }

/* Makes a single read of at most size - 1 bytes and terminates the text. A failed open or read
   leaves an empty string instead of reporting an error, so the caller's strstr finds nothing and
   its check compares the whole text, which then shows up as the mismatch. */
static void read_text(const char *path, char *buf, int size)
{
	long f = sys_open(path, O_RDONLY);
	long n = f < 0 ? f : sys_read(f, buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
	if (f >= 0)
		sys_close(f);
}

/* readlink writes no terminator, so one byte is held back for it and the return value says where
   it goes. A failed call has a negative result and gives an empty string. */
static void link_text(int fd, char *buf, int size)
{
	char path[40];
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	long n = __syscall3(SYS_readlink, (long)path, (long)buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
}

static void test_names(void)
{
	int p[2];
	char got[64], want[64], stat_buf[128];
	CHECK_EQ(sys_pipe2(p, 0), 0, "pipe2");
	link_text(p[0], got, sizeof got);
	/* The inode number: the 8th word of the o32 stat record (st_ino at offset 16). */
	CHECK_EQ(__syscall2(4108 /* fstat */, p[0], (long)stat_buf), 0, "fstat of the pipe");
	snprintf(want, sizeof want, "pipe:[%lu]", *(unsigned long *)(stat_buf + 16));
	CHECK_STR(got, want, "readlink of a pipe descriptor gives pipe:[<inode>]");
	/* The second name goes into want, because got still holds the first end's name and serves as
	   the expected text here. */
	link_text(p[1], want, sizeof want);
	CHECK_STR(want, got, "both ends name the same pipe");
	CHECK_EQ(__syscall2(SYS_fcntl, p[0], F_GETPIPE_SZ), 65536, "F_GETPIPE_SZ of a new pipe");
	CHECK_EQ(__syscall3(SYS_fcntl, p[0], F_SETPIPE_SZ, 0), 4096, "F_SETPIPE_SZ 0 gives 4096");
	CHECK_EQ(__syscall3(SYS_fcntl, p[0], F_SETPIPE_SZ, 1), 4096, "F_SETPIPE_SZ 1 gives 4096");
	/* Sizes are rounded up to a power-of-two number of pages: 4097 needs two pages and gives 8192.
	   This leaves the pipe with two 4096-byte slots, which the next steps depend on. The 5000
	   bytes fill one slot with 4096 and put 904 in the other, so shrinking to one slot has to
	   fail. */
	CHECK_EQ(__syscall3(SYS_fcntl, p[0], F_SETPIPE_SZ, 4097), 8192, "F_SETPIPE_SZ 4097 gives 8192");
	static char big[5000];
	CHECK_EQ(sys_write(p[1], big, 5000), 5000, "5000 bytes into two slots");
	int queued = -1;
	CHECK_EQ(__syscall3(SYS_ioctl, p[0], FIONREAD, (long)&queued), 0, "FIONREAD");
	CHECK_EQ(queued, 5000, "FIONREAD stores 5000");
	CHECK_EQ(__syscall3(SYS_fcntl, p[0], F_SETPIPE_SZ, 4096), -EBUSY, "one slot for two buffers: EBUSY");
	long pid = __syscall0(SYS_fork);
	/* The child gives up root so that the parent keeps it for the 2 MiB request further down. Both
	   processes hold the same pipe, so the 1 MiB granted here stays in force after the child
	   exits. Its two results are folded into one exit code. */
	if (pid == 0) {
		__syscall1(SYS_setuid, 1000);
		long big_ask = __syscall3(SYS_fcntl, p[0], F_SETPIPE_SZ, 2 << 20);
		long limit_ask = __syscall3(SYS_fcntl, p[0], F_SETPIPE_SZ, 1 << 20);
		_exit(big_ask == -EPERM && limit_ask == (1 << 20) ? 0 : 1);
	}
	/* Starting from -1 means a status that was not filled in fails the check. A raw wait status of
	   0 stands for exit code 0 with no signal. */
	int status = -1;
	wait_child(pid, &status);
	CHECK_EQ(status, 0, "unprivileged: 2 MiB EPERM, 1 MiB (the limit) granted");
	CHECK_EQ(__syscall3(SYS_fcntl, p[0], F_SETPIPE_SZ, 2 << 20), 2 << 20, "root may go above pipe-max-size");
	sys_close(p[0]);
	sys_close(p[1]);

	int e = __syscall2(SYS_eventfd2, 5, 0);
	CHECK(e >= 0, "eventfd2");
	link_text(e, got, sizeof got);
	CHECK_STR(got, "anon_inode:[eventfd]", "/proc/self/fd of an eventfd");
	char path[40], text[256];
	snprintf(path, sizeof path, "/proc/self/fdinfo/%d", e);
	read_text(path, text, sizeof text);
	/* The comparison starts at the match and runs to the end of the text, so it also covers
	   whatever follows the count. The number is right-aligned in 16 columns, hence the run of
	   spaces before the 5. */
	char *count = strstr(text, "eventfd-count:");
	CHECK_STR(count ? count : text, "eventfd-count:                5\n", "an eventfd's fdinfo ends with its count");
	CHECK(!strncmp(text, "pos:\t0\nflags:\t02\n", 17), "the fdinfo begins with the position and flags");

	int ep = __syscall1(SYS_epoll_create1, 0);
	CHECK(ep >= 0, "epoll_create1");
	link_text(ep, got, sizeof got);
	CHECK_STR(got, "anon_inode:[eventpoll]", "/proc/self/fd of an epoll instance");
	/* The o32 epoll_event has the events word, a padding word and then the 64-bit data aligned to
	   8 bytes. With the low word first, 0x89abcdef and 0x1234 make 0x123489abcdef. The requested
	   0x1 comes back as 0x19, since the kernel adds POLLERR (0x8) and POLLHUP (0x10). */
	unsigned int ev[4] = {0x1, 0, 0x89abcdef, 0x1234};
	CHECK_EQ(__syscall4(SYS_epoll_ctl, ep, 1, e, (long)ev), 0, "EPOLL_CTL_ADD of the eventfd");
	snprintf(path, sizeof path, "/proc/self/fdinfo/%d", ep);
	read_text(path, text, sizeof text);
	snprintf(want, sizeof want, "tfd: %8d events: %8x data: %16llx\n", e, 0x19, 0x123489abcdefULL);
	char *line = strstr(text, "tfd:");
	CHECK_STR(line ? line : text, want, "the epoll fdinfo line (POLLERR and POLLHUP added)");
	sys_close(ep);
	sys_close(e);

	int t = __syscall2(SYS_timerfd_create, 1, 0);
	link_text(t, got, sizeof got);
	CHECK_STR(got, "anon_inode:[timerfd]", "/proc/self/fd of a timerfd");
	snprintf(path, sizeof path, "/proc/self/fdinfo/%d", t);
	read_text(path, text, sizeof text);
	char *clock = strstr(text, "clockid:");
	CHECK_STR(clock ? clock : text,
		  "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (0, 0)\n",
		  "a disarmed timerfd's fdinfo");
	sys_close(t);
	/* Signal n sits at bit n - 1, so bit 9 is signal 10 and prints as 0x200. The MIPS signal set
	   has 128 bits, which is why the mask is 16 bytes long and its text has 32 hex digits. */
	unsigned int mask[4] = {1u << 9, 0, 0, 0};
	int s = __syscall3(SYS_signalfd, -1, (long)mask, 16);
	link_text(s, got, sizeof got);
	CHECK_STR(got, "anon_inode:[signalfd]", "/proc/self/fd of a signalfd");
	snprintf(path, sizeof path, "/proc/self/fdinfo/%d", s);
	read_text(path, text, sizeof text);
	char *sigs = strstr(text, "sigmask:");
	CHECK_STR(sigs ? sigs : text, "sigmask:\t00000000000000000000000000000200\n", "a signalfd's fdinfo (signal 10)");
	sys_close(s);

	int in = __syscall1(4329 /* inotify_init1 */, 0);
	CHECK_EQ(__syscall3(4285 /* inotify_add_watch */, in, (long)"/t", 0x100), 1, "a watch on /t");
	CHECK_EQ(__syscall2(4106 /* stat */, (long)"/t", (long)stat_buf), 0, "stat of /t");
	/* The watch asked for 0x100 (IN_CREATE), yet the line shows 0x800a100. The kernel keeps three
	   bits of its own in the mask: 0x2000 for unmount, 0x8000 for IN_IGNORED and 0x08000000 for
	   events on children. The device and inode numbers come from the stat of /t just above. */
	snprintf(want, sizeof want, "inotify wd:1 ino:%lx sdev:%lx mask:800a100 ignored_mask:0 \n",
		 *(unsigned long *)(stat_buf + 16), *(unsigned long *)stat_buf);
	snprintf(path, sizeof path, "/proc/self/fdinfo/%d", in);
	read_text(path, text, sizeof text);
	char *mark = strstr(text, "inotify");
	CHECK_STR(mark ? mark : text, want, "an inotify instance's fdinfo line");
	sys_close(in);
}

/* The body is empty because being caught is the whole point: the default action of SIGUSR1 would
   end the test, while a handled signal interrupts the waiting open. */
static void on_usr1(int sig) { (void)sig; }

static void test_fifo(void)
{
	CHECK_EQ(__syscall3(SYS_mknod, (long)"/t/fifo", 010600, 0), 0, "mknod of a FIFO");
	CHECK_EQ(sys_open("/t/fifo", O_WRONLY | O_NONBLOCK), -ENXIO, "O_WRONLY|O_NONBLOCK without a reader: ENXIO");
	long r = sys_open("/t/fifo", O_RDONLY | O_NONBLOCK);
	CHECK(r >= 0, "O_RDONLY|O_NONBLOCK without a writer opens");
	struct pollfd pr = {(int)r, POLLIN, 0};
	/* A reader sees a hang-up once a writer has come and gone since the reader opened. The same
	   descriptor r is therefore kept through three polls: before a writer (0), with one open (0),
	   and after it closed (POLLHUP). Reopening r in between would restart that history. */
	CHECK_EQ(sys_poll(&pr, 1, 0), 0, "no hang-up before any writer came");
	char c;
	CHECK_EQ(sys_read(r, &c, 1), 0, "a read without a writer: end of file");
	long w = sys_open("/t/fifo", O_WRONLY | O_NONBLOCK);
	CHECK(w >= 0, "a writer opens now that a reader is there");
	pr.revents = 0;
	CHECK_EQ(sys_poll(&pr, 1, 0), 0, "a writer is open: nothing to report");
	sys_close(w);
	pr.revents = 0;
	CHECK_EQ(sys_poll(&pr, 1, 0), 1, "the writer opened and closed: hang-up");
	CHECK_EQ(pr.revents, POLLHUP, "POLLHUP");
	sys_close(r);
	/* Blocking opens wait for the partner; a handled signal ends the wait. */
	long pid = __syscall0(SYS_fork);
	/* The parent closed its last FIFO descriptor before the fork, so its blocking open finds no
	   writer for about 30 ms and has to wait. The child's own open completes as soon as the two
	   meet. */
	if (pid == 0) {
		sleep_ms(30);
		long fd = sys_open("/t/fifo", O_WRONLY);
		sys_write(fd, "q", 1);
		_exit(fd >= 0 ? 0 : 1);
	}
	r = sys_open("/t/fifo", O_RDONLY);
	CHECK(r >= 0, "a blocking reader's open waits for the writer");
	CHECK_EQ(sys_read(r, &c, 1), 1, "and reads its byte");
	int status = -1;
	wait_child(pid, &status);
	CHECK_EQ(status, 0, "the writer's open completed too");
	sys_close(r);
	/* The flags are 0, without SA_RESTART, so the interrupted open returns EINTR instead of
	   starting over. */
	set_action(SIGUSR1, (void *)on_usr1, 0);
	long parent = __syscall0(4020);
	pid = __syscall0(SYS_fork);
	if (pid == 0) {
		/* The pause gives the parent time to be inside its open. A signal handled before that
		   point would not end the wait, and no reader is coming. */
		sleep_ms(30);
		sys_kill(parent, SIGUSR1);
		_exit(0);
	}
	CHECK_EQ(sys_open("/t/fifo", O_WRONLY), -EINTR, "a handled signal ends a writer's wait for a reader: EINTR");
	wait_child(pid, 0);
	r = sys_open("/t/fifo", O_RDONLY | O_NONBLOCK);
	/* Had the interrupted open left its writer count behind, the pipe would seem to have a writer
	   and this non-blocking read would give EAGAIN. */
	CHECK_EQ(sys_read(r, &c, 1), 0, "the interrupted writer is not counted: end of file, not EAGAIN");
	sys_close(r);
	long rw = sys_open("/t/fifo", O_RDWR | O_NONBLOCK);
	CHECK(rw >= 0, "O_RDWR never waits");
	sys_close(rw);
}

/* The readiness and counter rules that programs lean on. */
static void test_edges(void)
{
	/* The file stays on the tmpfs after this function: test_lock_edges opens /t/plain without
	   O_CREAT and relies on it being there. */
	long f = __syscall3(SYS_open, (long)"/t/plain", O_RDWR | 0x100 /* O_CREAT */, 0644);
	struct pollfd pf = {(int)f, 0x45, 0};
	CHECK_EQ(sys_poll(&pf, 1, 0), 1, "a file without a poll operation is ready");
	CHECK_EQ(pf.revents, 0x45, "for reading and writing (0x45)");

	int e = __syscall2(SYS_eventfd2, 1, 0);
	/* The counter is 1, so the eventfd is readable because it is not zero and writable because
	   there is room to add. select counts set bits rather than descriptors, which makes 2 the
	   right answer for one descriptor. */
	unsigned int r = 1u << e, w = 1u << e;
	struct timeval32 tv = {0, 0};
	CHECK_EQ(sys_select(e + 1, &r, &w, 0, &tv), 2, "ready in both sets: counted twice");
	/* Bit 30 with n = 31 names a descriptor that is not open. If n were trimmed to the highest
	   open descriptor first, the set would look empty and the call would return 0 instead of
	   EBADF. */
	r = 1u << 30;
	CHECK_EQ(sys_select(31, &r, 0, 0, &tv), -EBADF, "only a descriptor above the highest open one: EBADF");
	int ep = __syscall1(SYS_epoll_create1, 0);
	char st_e[144], st_p[144];
	__syscall2(4108, e, (long)st_e);
	__syscall2(4108, ep, (long)st_p);
	CHECK(!memcmp(st_e, st_p, 28), "an eventfd and an epoll file share the inode (device, number, mode)");
	sys_close(ep);

	unsigned long long v;
	char big[16];
	/* Besides showing the length rule, this read takes the counter from 1 back to 0. Without it
	   the next write would go past the maximum of 0xfffffffffffffffe, and on this blocking
	   descriptor it would sleep. */
	CHECK_EQ(sys_read(e, big, 16), 8, "a longer buffer moves exactly 8 bytes");
	v = 0xfffffffffffffffeULL;
	CHECK_EQ(sys_write(e, &v, 8), 8, "0xfffffffffffffffe into a zero counter");
	sys_close(e);
	e = __syscall2(SYS_eventfd2, 0, O_NONBLOCK);
	CHECK_EQ(sys_write(e, &v, 8), 8, "0xfffffffffffffffe again");
	v = 1;
	CHECK_EQ(sys_write(e, &v, 8), -EAGAIN, "then any non-zero write: EAGAIN");
	v = 0;
	CHECK_EQ(sys_write(e, &v, 8), 8, "writing 0 succeeds");
	CHECK_EQ(sys_write(e, &v, 4), -EINVAL, "a 4-byte write: EINVAL");
	sys_close(e);

	int t = __syscall2(SYS_timerfd_create, 1, O_NONBLOCK);
	/* The first entry is the interval and the second the first expiry. A zero interval makes the
	   timer fire once, so the 5 ms sleep still yields a count of 1, and the read that fetches it
	   leaves nothing for the next one. */
	struct timespec32 its[2] = {{0, 0}, {0, 1000000}};
	CHECK_EQ(__syscall4(SYS_timerfd_settime, t, 0, (long)its, 0), 0, "a one-shot of 1 ms");
	sleep_ms(5);
	CHECK_EQ(sys_read(t, &v, 8), 8, "read after expiry");
	CHECK_EQ(v, 1, "one expiry");
	CHECK_EQ(sys_read(t, &v, 8), -EAGAIN, "a second read: EAGAIN");
	CHECK_EQ(__syscall4(SYS_timerfd_settime, t, 4, (long)its, 0), -EINVAL, "settime flags with other bits");
	CHECK_EQ(__syscall2(SYS_timerfd_create, 1, 1), -EINVAL, "create flags with other bits");
	sys_close(t);
	sys_close(f);
}

/* Locks, leases and watches: the less common paths. */
static void test_lock_edges(void)
{
	/* A failed flock upgrade has already dropped the shared lock. */
	long a = sys_open("/t/plain", O_RDWR), b = sys_open("/t/plain", O_RDWR);
	CHECK_EQ(__syscall2(4143, a, 1), 0, "LOCK_SH on the first open file");
	CHECK_EQ(__syscall2(4143, b, 1), 0, "LOCK_SH on the second");
	/* flock locks belong to the open file, so a and b compete although one process holds both.
	   Converting a drops its shared lock, then meets b's and fails without getting the old lock
	   back. That leaves b alone on the file, and its own upgrade succeeds. */
	CHECK_EQ(__syscall2(4143, a, 2 | 4), -EAGAIN, "the first's upgrade to LOCK_EX|LOCK_NB: EAGAIN");
	CHECK_EQ(__syscall2(4143, b, 2 | 4), 0, "its shared lock went first: the second's upgrade succeeds");
	char st[144], path[40], text[512], want[128];
	__syscall2(4108, b, (long)st);
	unsigned long dev = *(unsigned long *)st, ino = *(unsigned long *)(st + 16);
	long me = __syscall0(4020 /* getpid */);
	snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", b);
	read_text(path, text, sizeof text);
	snprintf(want, sizeof want, "lock:\t1: FLOCK  ADVISORY  WRITE %ld %02lx:%02lx:%lu 0 EOF\n", me, dev >> 8, dev & 0xff,
		 ino);
	char *l = strstr(text, "lock:");
	CHECK_STR(l ? l : text, want, "a flock lock's fdinfo line");
	/* Both writable descriptors have to be gone before the read lease below, which is refused
	   while the file is open for writing. */
	sys_close(a);
	sys_close(b);

	/* A read open leaves a read lease alone. */
	long r = sys_open("/t/plain", O_RDONLY);
	CHECK_EQ(__syscall3(SYS_fcntl, r, 1024 /* F_SETLEASE */, 0), 0, "a read lease");
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		/* O_NONBLOCK turns a conflict with the lease into an error, so a wrong answer shows as a
		   failed open and not as a wait. */
		long fd = sys_open("/t/plain", O_RDONLY | O_NONBLOCK);
		_exit(fd >= 0 ? 0 : 1);
	}
	int status = -1;
	wait_child(pid, &status);
	CHECK_EQ(status, 0, "another reader opens at once");
	CHECK_EQ(__syscall2(SYS_fcntl, r, 1025 /* F_GETLEASE */), 0, "and the read lease stays");
	snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", r);
	read_text(path, text, sizeof text);
	snprintf(want, sizeof want, "lock:\t1: LEASE  ACTIVE    READ  %ld %02lx:%02lx:%lu 0 EOF\n", me, dev >> 8, dev & 0xff,
		 ino);
	l = strstr(text, "lock:");
	CHECK_STR(l ? l : text, want, "a read lease's fdinfo line");
	__syscall3(SYS_fcntl, r, 1024, 2);
	sys_close(r);

	/* Two instances watching one file both get its event; IN_EXCL_UNLINK
	   keeps an unlinked child's events away from its directory. */
	int i1 = __syscall1(4329, O_NONBLOCK), i2 = __syscall1(4329, O_NONBLOCK);
	CHECK_EQ(__syscall3(4285, i1, (long)"/t/plain", 0x2), 1, "the first instance watches the file");
	CHECK_EQ(__syscall3(4285, i2, (long)"/t/plain", 0x2), 1, "the second too");
	long w = sys_open("/t/plain", O_WRONLY);
	sys_write(w, "x", 1);
	sys_close(w);
	char buf[64];
	CHECK_EQ(sys_read(i1, buf, sizeof buf), 16, "the first gets IN_MODIFY");
	CHECK_EQ(sys_read(i2, buf, sizeof buf), 16, "the second gets IN_MODIFY");
	sys_close(i1);
	sys_close(i2);
	int i3 = __syscall1(4329, O_NONBLOCK);
	/* 0x04000000 is IN_EXCL_UNLINK. The file is opened before it is unlinked, so w still reaches
	   it afterwards and can write to a child that has no name left in /t. */
	CHECK_EQ(__syscall3(4285, i3, (long)"/t", 0x2 | 0x04000000), 1, "a directory watch with IN_EXCL_UNLINK");
	w = sys_open("/t/plain", O_WRONLY);
	CHECK_EQ(__syscall1(4010 /* unlink */, (long)"/t/plain"), 0, "unlink the open file");
	/* Empties the queue, so that the read after the write can find nothing but that write's event.
	   Its own result does not matter. */
	sys_read(i3, buf, sizeof buf);
	sys_write(w, "y", 1);
	CHECK_EQ(sys_read(i3, buf, sizeof buf), -EAGAIN, "a write to the unlinked child is not reported");
	sys_close(w);
	sys_close(i3);

	/* One-shot, self deletion and directories. */
	unsigned int rec[32];
	int i4 = __syscall1(4329, O_NONBLOCK);
	w = __syscall3(SYS_open, (long)"/t/once", O_WRONLY | 0x100, 0644);
	/* The first write fires the watch and removes it, which queues IN_IGNORED. The second write
	   finds no watch, so the read returns two 16-byte records, 32 bytes, and not 48. A record is
	   four words: watch, mask, cookie and name length. */
	CHECK_EQ(__syscall3(4285, i4, (long)"/t/once", 0x2 | 0x80000000), 1, "an IN_ONESHOT watch");
	sys_write(w, "a", 1);
	sys_write(w, "b", 1);
	CHECK_EQ(sys_read(i4, rec, sizeof rec), 32, "one event and IN_IGNORED");
	CHECK(rec[0] == 1 && rec[1] == 0x2 && rec[4] == 1 && rec[5] == 0x8000, "IN_MODIFY, then IN_IGNORED");
	/* The file must be closed before the unlink below: IN_DELETE_SELF comes when the inode goes
	   away, which needs both the last name and the last open file gone. */
	sys_close(w);
	CHECK_EQ(__syscall3(4285, i4, (long)"/t/once", 0x400), 2, "an IN_DELETE_SELF watch");
	CHECK_EQ(__syscall1(4010, (long)"/t/once"), 0, "unlink the last name");
	CHECK_EQ(sys_read(i4, rec, sizeof rec), 32, "two records");
	CHECK(rec[0] == 2 && rec[1] == 0x400 && rec[4] == 2 && rec[5] == 0x8000, "IN_DELETE_SELF, then IN_IGNORED");
	CHECK_EQ(__syscall3(4285, i4, (long)"/t", 0x100), 3, "a directory watch");
	CHECK_EQ(__syscall2(SYS_mkdir, (long)"/t/sub", 0755), 0, "mkdir in it");
	CHECK_EQ(sys_read(i4, rec, sizeof rec), 32, "one record with the name");
	/* The name "sub" is padded to 16 bytes, so one record fills 32 bytes: 16 of header, with the
	   length in rec[3], and 16 of name from rec[4] on. */
	CHECK(rec[0] == 3 && rec[1] == 0x40000100 && rec[3] == 16 && !strcmp((char *)&rec[4], "sub"),
	      "IN_CREATE|IN_ISDIR with the child's name");
	CHECK_EQ(__syscall2(4083 /* symlink */, (long)"/t/none", (long)"/t/link"), 0, "a dangling link");
	sys_read(i4, rec, sizeof rec);
	CHECK_EQ(__syscall3(4285, i4, (long)"/t/link", 0x4), -ENOENT, "following it: ENOENT");
	/* The number is 4 because the refused call before it used none up, and numbers of removed
	   watches are not handed out again. */
	CHECK_EQ(__syscall3(4285, i4, (long)"/t/link", 0x4 | 0x02000000), 4, "IN_DONT_FOLLOW watches the link");
	CHECK_EQ(__syscall3(4285, i4, (long)"/t", 0x08000000), -EINVAL, "a mask with only FS_EVENT_ON_CHILD");
	sys_close(i4);

	/* The order of the attribute calls' checks: flags, then the name, then the size. */
	static char huge[65537];
	__syscall3(SYS_open, (long)"/t/attr", O_WRONLY | 0x100, 0644);
	CHECK_EQ(__syscall6(4224 /* setxattr */, (long)"/t/attr", (long)"", (long)"v", 1, 4, 0), -EINVAL,
		 "bad flags come before an empty name");
	/* The value is one byte over the 65536-byte limit, which alone would give E2BIG. Getting
	   ERANGE shows that the name was looked at first. */
	CHECK_EQ(__syscall6(4224, (long)"/t/attr", (long)"", (long)huge, sizeof huge, 0, 0), -34 /* ERANGE */,
		 "an empty name comes before a value too large");
	CHECK_EQ(__syscall6(4224, (long)"/t/attr", (long)"trusted.x", 0x10, 4, 0, 0), -EFAULT,
		 "an unreadable value: EFAULT");
	CHECK_EQ(__syscall6(4224, (long)"/t/attr", (long)"trusted.x", 0, 0, 0, 0), 0, "size 0 reads no value");
	CHECK_EQ(__syscall4(4227 /* getxattr */, (long)"/t/attr", (long)"trusted.x", (long)huge, sizeof huge), 0,
		 "the empty value back through a large buffer");
	CHECK_EQ(__syscall6(4224, (long)"/t/nothere", (long)"trusted.x", 0, 0, 0, 0), -ENOENT, "a missing path");
}

int main(void)
{
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	__syscall5(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
	__syscall2(SYS_mkdir, (long)"/t", 0777);
	CHECK_EQ(__syscall5(SYS_mount, (long)"none", (long)"/t", (long)"tmpfs", 0, 0), 0, "mount a tmpfs on /t");
	/* The order matters: test_edges creates /t/plain and test_lock_edges uses it and finally
	   unlinks it. The tests also need /proc for the fdinfo texts and an empty /t for their fixed
	   names. */
	test_names();
	test_fifo();
	test_edges();
	test_lock_edges();
	return quarn_test_finish();
}
