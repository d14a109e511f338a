/*
 * Pseudo-terminals from user mode: /dev/ptmx and
 * devpts, locking and numbering, default settings, canonical editing with
 * echo, EOF and partial reads, VMIN/VTIME, output processing, signals from
 * input (with and without NOFLSH, VLNEXT), job control (SIGTTIN, SIGTTOU
 * with TOSTOP), SIGWINCH once per change, the close of either end, and
 * a thousand pairs closed either way round giving all their memory back.
 * Children report through pipes; every wait has a time limit.
 */
#include "../pipe/user_calls.h"

/* Plays both ends of pseudo-terminals: what a terminal would send is written to the master, and
   what a program would see is read from the slave. setup has to come first, as it makes the device
   node and mounts devpts. test_basics and test_pair_release work within one process, while
   test_session forks a session leader, steers it with one-byte commands over a pipe and reads back
   answers that end in '|'. open_pair rewrites the shared slave_path, so a slave has to be opened
   before the next pair is made. */
#define SYS_mount 4021
#define SYS_setpgid 4057
#define SYS_setsid 4066

/* These constants have the values of the MIPS Linux ABI, which differ from those of other
   machines: SIGWINCH is 20 here and 28 on x86, VMIN is index 4 here and 6 there. */
#define O_NOCTTY 0x800
#define EIO 5

#define TCGETS 0x540D
#define TCSETS 0x540E
#define TIOCGPTN 0x40045430
#define TIOCSPTLCK 0x80045431
#define TIOCSIG 0x80045436
#define TIOCGDEV 0x40045432
/* The request number carries the argument's size: 0x0008 in the upper half means 8 bytes, the four
   unsigned shorts that test_session passes. */
#define TIOCSWINSZ 0x80087467
#define TIOCSPGRP 0x80047476
#define TIOCGPGRP 0x40047477

#define SIGHUP 1
#define SIGINT 2
#define SIGWINCH 20
#define SIGTTIN 26
#define SIGTTOU 27

#define ICANON 0x2
#define ISIG 0x1
#define ECHO 0x8
#define NOFLSH 0x80
#define TOSTOP 0x8000
#define OPOST 0x1
#define OLCUC 0x2
#define ONLCR 0x4
#define OCRNL 0x8
#define ONOCR 0x10
#define XTABS 0x1800
#define VTIME 5
#define VMIN 4

/* The kernel fills and reads this structure directly, so its layout is fixed: 16 bytes of flags,
   the line byte and 23 control characters, 40 bytes without padding. */
struct termios32 {
	unsigned int iflag, oflag, cflag, lflag;
	unsigned char line, cc[23];
};

/* A failure comes back as a negative error number, which is why results are compared with values
   such as -EIO and no errno is consulted. */
static long sys_ioctl(int fd, unsigned long cmd, long arg) { return __syscall3(SYS_ioctl, fd, cmd, arg); }
static long sys_open(const char *path, int flags) { return __syscall3(SYS_open, (long)path, flags, 0); }

static int master_fd;
/* fork copies this, so the session child opens the slave of the pair its parent made. */
static char slave_path[32];

static void setup(void)
{
	__syscall2(SYS_mkdir, (long)"/dev", 0755);
	__syscall2(SYS_mkdir, (long)"/dev/pts", 0755);
	/* 0x2000 is the character device type, and (5 << 8) | 2 encodes major 5, minor 2. */
	CHECK_EQ(__syscall3(SYS_mknod, (long)"/dev/ptmx", 0x2000 | 0666, (5 << 8) | 2), 0, "mknod /dev/ptmx");
	CHECK_EQ(__syscall6(SYS_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0, 0), 0, "mount devpts");
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
}

/* A new pair; the slave's path in slave_path. */
static int open_pair(int unlock)
{
	int fd = (int)sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	if (fd < 0)
		return fd;
	unsigned int n = 0;
	sys_ioctl(fd, TIOCGPTN, (long)&n);
	char digits[12];
	int len = 0;
	/* Digits come out lowest first and are copied back in reverse: 12 is stored as '2', '1' and
	   written as "12". Testing at the end gives pair 0 its single digit. */
	do {
		digits[len++] = (char)('0' + n % 10);
		n /= 10;
	} while (n);
	strcpy(slave_path, "/dev/pts/");
	char *p = slave_path + 9;
	while (len)
		*p++ = digits[--len];
	*p = 0;
	/* The lock request takes a pointer to an int, and zero there unlocks. Until then, opening the
	   slave fails with EIO. */
	if (unlock) {
		int zero = 0;
		sys_ioctl(fd, TIOCSPTLCK, (long)&zero);
	}
	return fd;
}

/* Reads what arrives within ms, zero-terminated. */
static long read_for(int fd, char *buf, long size, long ms)
{
	long total = 0;
	long start = now_ms();
	/* Polling in 20 ms slices keeps the time limit even when nothing arrives. The loop runs for
	   the full ms unless the buffer fills or a read ends it. End of file and errors just stop it,
	   so a result of 0 does not tell them from silence. */
	while (total < size - 1 && now_ms() - start < ms) {
		struct pollfd p = {fd, POLLIN, 0};
		if (sys_poll(&p, 1, 20) <= 0)
			continue;
		long n = sys_read(fd, buf + total, size - 1 - total);
		if (n <= 0)
			break;
		total += n;
	}
	buf[total] = 0;
	return total;
}

static void test_basics(void)
{
	int m = open_pair(0);
	CHECK(m >= 0, "open /dev/ptmx");
	CHECK_EQ(sys_open(slave_path, O_RDWR | O_NOCTTY), -EIO, "the slave before unlocking: EIO");
	int zero = 0;
	CHECK_EQ(sys_ioctl(m, TIOCSPTLCK, (long)&zero), 0, "unlock");
	int s = (int)sys_open(slave_path, O_RDWR | O_NOCTTY);
	CHECK(s >= 0, "the slave after unlocking");
	unsigned int n = 0, dev = 0;
	sys_ioctl(m, TIOCGPTN, (long)&n);
	CHECK_EQ(sys_ioctl(s, TIOCGDEV, (long)&dev), 0, "TIOCGDEV");
	/* The low 8 bits of the minor stay at the bottom and the rest move above the major: pair 5
	   gives 0x8805, pair 300 gives 0x10882c. */
	CHECK_EQ(dev, (136u << 8) | (n & 0xff) | ((n & ~0xffu) << 12), "/dev/pts/N is 136:N");
	CHECK_EQ(sys_ioctl(m, TIOCSIG, 9), -EINVAL, "TIOCSIG 9");

	struct termios32 t;
	CHECK_EQ(sys_ioctl(s, TCGETS, (long)&t), 0, "TCGETS on the slave");
	CHECK_EQ(t.iflag, 0x500, "slave c_iflag");
	CHECK_EQ(t.oflag, 0x5, "slave c_oflag");
	CHECK_EQ(t.cflag, 0xBF, "slave c_cflag");
	/* By the definitions above, 0x5 is OPOST and ONLCR, and 0xB3B includes ISIG, ICANON and ECHO
	   but neither NOFLSH nor TOSTOP. The session test starts from these defaults. */
	CHECK_EQ(t.lflag, 0xB3B, "slave c_lflag");
	static const unsigned char cc[17] = {3, 0x1c, 0x7f, 0x15, 1, 0, 0, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 4};
	CHECK(!memcmp(t.cc, cc, sizeof(cc)), "the standard control characters");

	/* Canonical editing with echo, EOF and partial reads. */
	char buf[256];
	/* The erase character removes the 'o', so the line becomes "hello\n". Asking for 2 bytes takes
	   "he" and must leave "llo\n" for the next read. */
	sys_write(m, "helo\x7flo\n", 8);
	long got = read_for(s, buf, 3, 300);
	CHECK_EQ(got, 2, "a partial read of a line");
	CHECK_STR(buf, "he", "its first bytes");
	got = read_for(s, buf, sizeof(buf), 300);
	CHECK_STR(buf, "llo\n", "the rest of the edited line");
	got = read_for(m, buf, sizeof(buf), 300);
	CHECK_STR(buf, "helo\b \blo\r\n", "echo with erase and ONLCR");

	sys_write(m, "\x04", 1);
	struct pollfd p = {s, POLLIN, 0};
	sys_poll(&p, 1, 300);
	/* Read directly, because read_for would return 0 for silence as well. */
	long eof = sys_read(s, buf, sizeof(buf));
	CHECK_EQ(eof, 0, "^D on an empty line: end of file");
	CHECK_EQ(read_for(m, buf, sizeof(buf), 100), 0, "^D is not echoed");

	/* Non-canonical: VMIN 0 VTIME 2 times out, VMIN 3 waits for three. */
	sys_ioctl(s, TCGETS, (long)&t);
	/* VMIN and VTIME apply only with ICANON off. With ECHO off, the "abcd" sent below doesn't come
	   back to the master and mix with the output checks. */
	t.lflag &= ~(ICANON | ECHO);
	t.cc[VMIN] = 0;
	t.cc[VTIME] = 2;
	sys_ioctl(s, TCSETS, (long)&t);
	long t0 = now_ms();
	CHECK_EQ(sys_read(s, buf, sizeof(buf)), 0, "VMIN 0 VTIME 2 without input: 0");
	long waited = now_ms() - t0;
	/* VTIME counts tenths of a second, so 2 means 200 ms; the window leaves room for timer
	   rounding and scheduling. */
	CHECK(waited >= 180 && waited < 400, "after about 200 ms");
	t.cc[VMIN] = 3;
	t.cc[VTIME] = 0;
	sys_ioctl(s, TCSETS, (long)&t);
	sys_write(m, "abcd", 4);
	/* Gives all four bytes time to arrive, since a read that finds just three would already be
	   satisfied. */
	sleep_ms(50);
	CHECK_EQ(sys_read(s, buf, sizeof(buf)), 4, "VMIN 3: everything available");

	/* Output processing. */
	t.oflag = OPOST | ONLCR | XTABS;
	sys_ioctl(s, TCSETS, (long)&t);
	/* 'a' leaves the column at 1, so the tab becomes 7 spaces up to column 8. */
	sys_write(s, "a\tb\n", 4);
	read_for(m, buf, sizeof(buf), 200);
	CHECK_STR(buf, "a       b\r\n", "XTABS and ONLCR");
	t.oflag = OPOST | OLCUC | OCRNL;
	sys_ioctl(s, TCSETS, (long)&t);
	sys_write(s, "ab\r", 3);
	read_for(m, buf, sizeof(buf), 200);
	CHECK_STR(buf, "AB\n", "OLCUC and OCRNL");
	t.oflag = OPOST | ONOCR | ONLCR;
	sys_ioctl(s, TCSETS, (long)&t);
	/* The leading newline puts the column at 0, whatever the previous case left. The first CR
	   after 'x' then passes from column 1 and the second, now in column 0, is dropped. */
	sys_write(s, "\nx\r\r", 4);
	read_for(m, buf, sizeof(buf), 200);
	CHECK_STR(buf, "\r\nx\r", "ONOCR drops a CR in column 0");

	/* Closing the slave: the master reads EIO; reopening works. */
	sys_close(s);
	sleep_ms(20);
	CHECK_EQ(sys_read(m, buf, sizeof(buf)), -EIO, "the master after the slave closed: EIO");
	sys_close(m);
	CHECK_EQ(sys_open(slave_path, O_RDWR | O_NOCTTY), -ENOENT, "the slave node goes with the master");
}

/* ---- Releasing pairs ---------------------------------------------------------------------- */

/* n pairs, each with a byte in flight both ways, closed master first or
 * slave first; the number of pairs that could not be made. */
static int pairs(int n, int master_first)
{
	int missing = 0;
	for (int i = 0; i < n; i++) {
		int m = open_pair(1);
		int s = m < 0 ? -1 : (int)sys_open(slave_path, O_RDWR | O_NOCTTY);
		if (s < 0) {
			missing++;
			if (m >= 0)
				sys_close(m);
			continue;
		}
		/* Nobody reads these bytes, so closing has to dispose of pending data in both directions. */
		sys_write(m, "x\n", 2);
		sys_write(s, "y\n", 2);
		sys_close(master_first ? m : s);
		sys_close(master_first ? s : m);
	}
	/* Leaves time for release work that finishes after close, before the caller compares counters. */
	sleep_ms(20);
	return missing;
}

static void test_pair_release(void)
{
	static const char *const order[] = {"slave first", "master first"};
	/* Warm-up rounds in both orders, so that memory allocated once on first use is not taken for a
	   leak. */
	pairs(16, 0);
	pairs(16, 1);
	/* Their own proc entries are counted once they have been looked up. */
	long before[RELEASE_COUNTERS];
	release_counters_read(before);
	for (int master_first = 0; master_first < 2; master_first++) {
		release_counters_read(before);
		char what[64];
		snprintf(what, sizeof(what), "1000 pairs closed %s", order[master_first]);
		CHECK_EQ(pairs(1000, master_first), 0, what);
		release_counters_check(what, before);
	}
}

/* ---- The session child --------------------------------------------------------------------- */

static int report_fd;
/* Changed by handlers and read by the main flow, hence volatile. The forked children each count in
   their own copy, starting from zero. */
static volatile int got_int, got_winch, got_hup, got_ttin, got_ttou;
static void on_int(int sig) { (void)sig; got_int++; }
static void on_winch(int sig) { (void)sig; got_winch++; }
static void on_hup(int sig) { (void)sig; got_hup++; }
static void on_ttin(int sig) { (void)sig; got_ttin++; }
static void on_ttou(int sig) { (void)sig; got_ttou++; }

static void report(const char *text) { sys_write(report_fd, text, strlen(text)); }

static void report_line(int s)
{
	char buf[64];
	long n = sys_read(s, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	if (n < 0)
		report(n == -EINTR ? "<EINTR>" : "<ERR>");
	else
		report(buf);
	report("|");
}

/* Commands arrive on cmd_fd, one byte each. */
static void session_child(int cmd_fd)
{
	/* Opening a terminal without O_NOCTTY makes it the controlling terminal only for a session
	   leader that has none, so setsid must come before the open. */
	__syscall0(SYS_setsid);
	int s = (int)sys_open(slave_path, O_RDWR);
	if (s < 0)
		__syscall1(SYS_exit, 3);
	set_action(SIGINT, on_int, 0);
	set_action(SIGWINCH, on_winch, 0);
	set_action(SIGHUP, on_hup, 0);
	int pg = 0;
	sys_ioctl(s, TIOCGPGRP, (long)&pg);
	report(pg == __syscall0(SYS_getpid) ? "F|" : "f|");
	for (;;) {
		char c;
		long got = sys_read(cmd_fd, &c, 1);
		/* A signal such as SIGWINCH can arrive while the child waits here; without the retry it
		   would end the loop. End of file on the pipe does end it. */
		if (got == -EINTR)
			continue;
		if (got != 1)
			break;
		if (c == 'r') {
			report_line(s);
		} else if (c == 'i') {
			char buf[8];
			got_int = 0;
			long n = sys_read(s, buf, sizeof(buf));
			/* Both must hold: the read was interrupted and the handler ran exactly once. */
			report(n == -EINTR && got_int == 1 ? "I|" : "?|");
		} else if (c == 'n' || c == 'N') {
			struct termios32 t;
			sys_ioctl(s, TCGETS, (long)&t);
			if (c == 'n')
				t.lflag |= NOFLSH;
			else
				t.lflag &= ~NOFLSH;
			sys_ioctl(s, TCSETS, (long)&t);
			report("ok|");
		} else if (c == 'w') {
			char msg[8] = "W0|";
			/* The count is never reset, so successive answers add up: W1, then W2. */
			msg[1] = (char)('0' + got_winch);
			report(msg);
		} else if (c == 'j') {
			/* A background group reads and writes. */
			struct termios32 t;
			sys_ioctl(s, TCGETS, (long)&t);
			t.lflag |= TOSTOP;
			sys_ioctl(s, TCSETS, (long)&t);
			long pid = __syscall0(SYS_fork);
			if (pid == 0) {
				/* A group of its own puts this child in the background. Its parent stays in
				   another group of the same session, so the new group is not orphaned; an orphaned
				   one would get EIO instead of the signals. */
				__syscall2(SYS_setpgid, 0, 0);
				/* With handlers the calls return -EINTR; the default action would stop the child
				   and it would never exit. */
				set_action(SIGTTIN, on_ttin, 0);
				set_action(SIGTTOU, on_ttou, 0);
				char buf[8];
				long rn = sys_read(s, buf, sizeof(buf));
				long wn = sys_write(s, "bg", 2);
				__syscall1(SYS_exit, (rn == -EINTR && got_ttin == 1 ? 1 : 0) | (wn == -EINTR && got_ttou == 1 ? 2 : 0));
			}
			int status = 0;
			wait_child(pid, &status);
			char msg[8] = "J0|";
			/* The exit code sits in bits 8 to 15 of the status. Bit 1 stands for the read and bit
			   2 for the write, so success in both gives 3 and "J3". */
			msg[1] = (char)('0' + ((status >> 8) & 0xff));
			report(msg);
		} else if (c == 'h') {
			char buf[8];
			long n = sys_read(s, buf, sizeof(buf));
			/* The hangup's SIGHUP may end the read first. */
			if (n == -EINTR)
				n = sys_read(s, buf, sizeof(buf));

			long w = sys_write(s, "x", 1);
			if (got_hup == 1 && n == 0 && w == -EIO) {
				report("H|");
			} else {
				/* Spells out what went wrong: "?hup0zp" means no SIGHUP, end of file on the read
				   and a write that was accepted. */
				char msg[32] = "?hup";
				msg[4] = (char)('0' + got_hup);
				msg[5] = n == 0 ? 'z' : n < 0 ? 'n' : 'p';
				msg[6] = w == -EIO ? 'e' : w < 0 ? 'n' : 'p';
				msg[7] = '|';
				msg[8] = 0;
				report(msg);
			}
		}
	}
	/* Exits here because a return would carry on with the parent's half of test_session. */
	__syscall1(SYS_exit, 0);
}

static int cmd_w, rep_r;

static void command(char c) { sys_write(cmd_w, &c, 1); }

/* The child's next report up to its '|'. */
static void next_report(char *buf, long size)
{
	long len = 0;
	long start = now_ms();
	/* Reading one byte at a time leaves a following report in the pipe. After two seconds the text
	   so far is returned, so a silent child fails a comparison instead of hanging the test. */
	while (len < size - 1 && now_ms() - start < 2000) {
		struct pollfd p = {rep_r, POLLIN, 0};
		if (sys_poll(&p, 1, 50) <= 0)
			continue;
		if (sys_read(rep_r, buf + len, 1) != 1)
			break;
		if (buf[len] == '|')
			break;
		len++;
	}
	buf[len] = 0;
}

static void test_session(void)
{
	master_fd = open_pair(1);
	int cmd[2], rep[2];
	sys_pipe2(cmd, 0);
	sys_pipe2(rep, 0);
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		sys_close(cmd[1]);
		sys_close(rep[0]);
		/* The child's copy of the master must go, or the parent's later close would not be the
		   last one and no hangup would follow. */
		sys_close(master_fd);
		report_fd = rep[1];
		session_child(cmd[0]);
	}
	sys_close(cmd[0]);
	/* Without the parent's copy of the write end, a child that exits early shows as end of file in
	   next_report. */
	sys_close(rep[1]);
	cmd_w = cmd[1];
	rep_r = rep[0];
	char r[80], echo[128];

	next_report(r, sizeof(r));
	CHECK_STR(r, "F", "the session leader's group is the foreground");

	/* ^C: SIGINT to the foreground group, the line flushed. */
	command('i');
	/* The child has to be inside its read before ^C arrives; a signal delivered earlier would
	   leave that read waiting. */
	sleep_ms(20);
	sys_write(master_fd, "abc\x03", 4);
	next_report(r, sizeof(r));
	CHECK_STR(r, "I", "^C sends SIGINT to the foreground group");
	sys_write(master_fd, "x\n", 2);
	command('r');
	next_report(r, sizeof(r));
	CHECK_STR(r, "x\n", "without NOFLSH the pending input is flushed");
	read_for(master_fd, echo, sizeof(echo), 100);

	command('n');
	/* Waiting for "ok" makes sure NOFLSH is set before any input is sent. */
	next_report(r, sizeof(r));
	command('i');
	sleep_ms(20);
	sys_write(master_fd, "abc\x03", 4);
	next_report(r, sizeof(r));
	CHECK_STR(r, "I", "^C with NOFLSH");
	sys_write(master_fd, "d\n", 2);
	command('r');
	next_report(r, sizeof(r));
	CHECK_STR(r, "abcd\n", "with NOFLSH the input stays");
	command('N');
	next_report(r, sizeof(r));

	sys_write(master_fd, "\x16\x03\n", 3);
	command('r');
	next_report(r, sizeof(r));
	CHECK_STR(r, "\x03\n", "VLNEXT makes ^C an ordinary character");
	read_for(master_fd, echo, sizeof(echo), 100);

	/* SIGWINCH once per change. */
	unsigned short ws[4] = {24, 80, 0, 0};
	sys_ioctl(master_fd, TIOCSWINSZ, (long)ws);
	sys_ioctl(master_fd, TIOCSWINSZ, (long)ws);
	/* Lets pending signals reach the child before it is asked for its count. */
	sleep_ms(20);
	command('w');
	next_report(r, sizeof(r));
	CHECK_STR(r, "W1", "SIGWINCH once for two settings of the same size");
	ws[0] = 25;
	sys_ioctl(master_fd, TIOCSWINSZ, (long)ws);
	sleep_ms(20);
	command('w');
	next_report(r, sizeof(r));
	CHECK_STR(r, "W2", "and once more for a new size");

	/* Job control. */
	command('j');
	next_report(r, sizeof(r));
	CHECK_STR(r, "J3", "a background read gets SIGTTIN and a write with TOSTOP SIGTTOU");

	/* Closing the master hangs the slave up. */
	command('h');
	/* Gives the child time to block in its read, so that the close is what wakes it. */
	sleep_ms(50);
	sys_close(master_fd);
	long t0 = now_ms();
	next_report(r, sizeof(r));
	if (strcmp(r, "H"))
		printf("hangup report after %ld ms: %s\n", now_ms() - t0, r);
	CHECK_STR(r, "H", "closing the master: SIGHUP, end of file, writes EIO");
	/* Closing the command pipe ends the child's loop, which lets wait_child return. */
	sys_close(cmd_w);
	int status = 0;
	wait_child(pid, &status);
	sys_close(rep_r);
}

int main(void)
{
	setup();
	test_basics();
	test_pair_release();
	test_session();
	return quarn_test_finish();
}
