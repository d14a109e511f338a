/*
 * What an unprivileged caller and a root caller see of the kernel log,
 * reboot, sysctl files, proc mount visibility, the controlling terminal and
 * a hung-up terminal, on the shipped kernel. Checks that run as uid 1000
 * run in a child, which reports each result through a pipe.
 */
#include "../pipe/user_calls.h"

/* These are the MIPS o32 call numbers, which start at 4000, so mount is 4000 + 21. */
#define SYS_mount 4021
#define SYS_syslog 4103
#define SYS_chmod 4015
#define SYS_reboot 4088
#define SYS_setsid 4066
#define SYS_setpgid 4057
#define SYS_getpgrp 4065
#define SYS_stat64 4213
#define SYS_getdents64 4219
#define SYS_setresuid 4185
#define SYS_setresgid 4190

#define SIGHUP 1
#define ESRCH 3
#define EIO 5
#define ENXIO 6
#define EACCES 13

#define O_NOCTTY 0x800

/* On MIPS the top bits give the direction, the next the argument size, then come a letter and a
   number: 0x40045430 reads 4 bytes, letter 'T' (0x54), number 0x30. */
#define TIOCGPTN 0x40045430
#define TIOCSPTLCK 0x80045431
#define TIOCSPGRP 0x80047476

static long sys_open(const char *path, int flags) { return __syscall3(SYS_open, (long)path, flags, 0); }
static long sys_ioctl(int fd, unsigned long cmd, long arg) { return __syscall3(SYS_ioctl, fd, cmd, arg); }
static long sys_syslog(int action, char *buf, long len) { return __syscall3(SYS_syslog, action, (long)buf, len); }
static long sys_reboot(unsigned long magic, unsigned long magic2, unsigned long cmd)
{
	return __syscall4(SYS_reboot, (long)magic, (long)magic2, (long)cmd, 0);
}
static long sys_stat(const char *path)
{
	/* 160 bytes, room for the whole stat64 record. Its contents are dropped, as callers need only
	   0 or the negative error. */
	unsigned int buf[40];
	return __syscall2(SYS_stat64, (long)path, (long)buf);
}
#define MS_REMOUNT 0x20
static long mount_proc(const char *options, long flags)
{
	return __syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", flags, (long)options, 0);
}

/* Runs fn as uid and gid 1000 without capabilities; up to 16 results. */
static int as_user(void (*fn)(long *results), long *results, int count)
{
	/* The results come back through a pipe because the child's writes to its memory after fork
	   never reach the parent. */
	int fds[2];
	if (sys_pipe2(fds, 0))
		return -1;
	long pid = fork();
	if (pid == 0) {
		/* Slots that fn leaves alone are sent as 0. fn may fill at most 16, and count must not
		   exceed that either. */
		long r[16] = {0};
		sys_close(fds[0]);
		/* The group goes first: once the uid is 1000 the process has lost the right to change its
		   gid to an arbitrary value. */
		if (__syscall3(SYS_setresgid, 1000, 1000, 1000) || __syscall3(SYS_setresuid, 1000, 1000, 1000))
			_exit(1);
		fn(r);
		sys_write(fds[1], r, sizeof(r));
		_exit(0);
	}
	/* The parent drops its own write end before reading. Otherwise a child that exits without
	   reporting would leave the read waiting forever instead of returning 0. */
	sys_close(fds[1]);
	long all[16];
	long n = sys_read(fds[0], all, sizeof(all));
	sys_close(fds[0]);
	int status;
	wait_child(pid, &status);
	/* The child sends the full array whatever count is, so any other length means that it failed
	   before or during its report. */
	if (n != (long)sizeof(all))
		return -1;
	memcpy(results, all, count * sizeof(long));
	return 0;
}

static char log_text[256];

static void user_syslog(long *r)
{
	r[0] = sys_syslog(3, log_text, sizeof(log_text));
	r[1] = sys_syslog(10, 0, 0);
	/* Their results fill r[2] to r[9] in this order and the reboot result follows in r[10], so the
	   caller asks for 11. */
	static const int refused[] = {0, 1, 4, 5, 6, 7, 8, 9};
	for (int i = 0; i < 8; i++)
		r[2 + i] = sys_syslog(refused[i], log_text, sizeof(log_text));
	/* Both magics are right, so only the missing capability can refuse the call. Command 0 just
	   turns Ctrl-Alt-Del off, so the machine keeps running even if the kernel lets it through. */
	r[10] = sys_reboot(0xfee1dead, 672274793, 0);
}

static void user_restricted(long *r)
{
	r[0] = sys_syslog(3, log_text, sizeof(log_text));
	r[1] = sys_syslog(10, 0, 0);
	r[2] = sys_open("/dev/kmsg", O_RDONLY);
	r[3] = sys_open("/dev/kmsg", O_WRONLY);
}

/* Returns the bytes written or a negative error. Callers compare with the text's length, so "1\n"
   must give 2. */
static long write_file(const char *path, const char *text)
{
	int fd = (int)sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = sys_write(fd, text, strlen(text));
	sys_close(fd);
	return n;
}

/* kernel/dmesg_restrict 1 leaves an unprivileged caller only /dev/kmsg's
 * write side; run after /proc and /dev/kmsg exist. */
static void test_dmesg_restrict(void)
{
	long r[4];
	/* This first run is the baseline: the same open for reading must work with the switch at 0, so
	   that the later refusal can be put down to the switch. */
	CHECK_EQ(as_user(user_restricted, r, 4), 0, "the unprivileged child reports");
	CHECK(r[2] >= 0, "dmesg_restrict 0: /dev/kmsg opens for reading");
	CHECK_EQ(write_file("/proc/sys/kernel/dmesg_restrict", "1\n"), 2, "dmesg_restrict 1");
	CHECK_EQ(as_user(user_restricted, r, 4), 0, "the unprivileged child reports");
	CHECK_EQ(r[0], -EPERM, "dmesg_restrict 1: read all");
	CHECK_EQ(r[1], -EPERM, "dmesg_restrict 1: buffer size");
	CHECK_EQ(r[2], -EPERM, "dmesg_restrict 1: /dev/kmsg for reading");
	/* A successful open gives some descriptor number, folded to 0 here. A failure keeps its error
	   code, which the check can then show. */
	CHECK_EQ(r[3] < 0 ? r[3] : 0, 0, "dmesg_restrict 1: /dev/kmsg for writing");
	CHECK_EQ(write_file("/proc/sys/kernel/dmesg_restrict", "0\n"), 2, "dmesg_restrict 0");
}

static void test_syslog_and_reboot(void)
{
	CHECK_EQ(sys_syslog(10, 0, 0), 131072, "syslog(10): the size of the log");
	/* Levels 1 to 8 are valid, so 0 and 9 are the nearest values outside on either side. */
	CHECK_EQ(sys_syslog(8, 0, 0), -EINVAL, "syslog(8) with level 0");
	CHECK_EQ(sys_syslog(8, 0, 9), -EINVAL, "syslog(8) with level 9");
	/* The console level stays at 7 after this, so records of level 7 are not printed. The flood in
	   test_kmsg relies on that. */
	CHECK_EQ(sys_syslog(8, 0, 7), 0, "syslog(8) with level 7");
	long r[11];
	CHECK_EQ(as_user(user_syslog, r, 11), 0, "the unprivileged child reports");
	CHECK(r[0] > 0, "an unprivileged caller reads the whole log (action 3)");
	CHECK_EQ(r[1], 131072, "an unprivileged caller asks for the size (action 10)");
	for (int i = 0; i < 8; i++)
		CHECK_EQ(r[2 + i], -EPERM, "other actions are refused to an unprivileged caller");
	CHECK_EQ(r[10], -EPERM, "reboot without the boot capability");
	/* Each of these two calls spoils one magic and keeps the other right, so each magic is seen to
	   be checked by itself. */
	CHECK_EQ(sys_reboot(0xfee1dead, 12345, 0), -EINVAL, "reboot: a wrong second magic");
	CHECK_EQ(sys_reboot(0xfee1deae, 672274793, 0), -EINVAL, "reboot: a wrong first magic");
	static const unsigned long magics[] = {672274793, 85072278, 369367448, 537993216};
	for (int i = 0; i < 4; i++)
		CHECK_EQ(sys_reboot(0xfee1dead, magics[i], 0), 0, "reboot: each second magic (Ctrl-Alt-Del off)");
}

static void test_kmsg(void)
{
	__syscall2(SYS_mkdir, (long)"/dev", 0755);
	/* 0x2000 marks a character device, and the device number is major 1, minor 11. The results of
	   these set-up calls are not checked; the open below shows whether the node is usable. */
	__syscall3(SYS_mknod, (long)"/dev/kmsg", 0x2000 | 0666, (1 << 8) | 11);
	__syscall2(SYS_chmod, (long)"/dev/kmsg", 0666); /* past the umask */
	int fd = (int)sys_open("/dev/kmsg", O_RDWR | O_NONBLOCK);
	CHECK(fd >= 0, "open /dev/kmsg");
	/* Skip what the log holds; a record can be longer than the reads
	 * below (the command line's is as long as the boot words), so the
	 * skip reads with room for the longest the kernel formats. */
	static char old[8192];
	long skipped;
	/* Each read returns one record. With O_NONBLOCK the end of the log gives an error instead of a
	   wait, and that ends the loop. */
	while ((skipped = sys_read(fd, old, sizeof(old))) > 0)
		;
	CHECK_EQ(skipped, -EAGAIN, "the old records read to the end of the log");
	char buf[512];
	/* The number in the prefix is facility * 8 + level, here 1 * 8 + 6 = 14. The 19 bytes are 4 of
	   prefix, 14 of text and the newline. */
	CHECK_EQ(sys_write(fd, "<14>kmsg from user\n", 19), 19, "write <14>text");
	long n = sys_read(fd, buf, sizeof(buf) - 1);
	CHECK(n > 0, "the record reads back");
	/* After a failed read buf becomes an empty string, so the checks below fail cleanly instead of
	   looking at an old record. */
	buf[n > 0 ? n : 0] = 0;
	char *semi = strchr(buf, ';');
	CHECK(!strncmp(buf, "14,", 3), "facility 1, level 6: prefix 14");
	CHECK(semi && !strcmp(semi, ";kmsg from user\n"), "the text after the header");

	/* A reader left behind by more than the log holds (128 KiB of
	 * records at level 7, which the console does not show). */
	int behind = (int)sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	char line[112];
	memset(line, 'x', sizeof(line));
	memcpy(line, "<15>", 4);
	line[sizeof(line) - 1] = '\n';
	int written = 0;
	/* Each line carries 107 bytes of text between prefix and newline, so 1400 of them hold 149800
	   bytes, more than the 131072 of the log even without record headers. */
	for (int i = 0; i < 1400; i++)
		written += sys_write(fd, line, sizeof(line)) == (long)sizeof(line);
	CHECK_EQ(written, 1400, "1400 records written");
	/* The error is reported once and moves the reader to the oldest record still held, so the next
	   read succeeds. */
	CHECK_EQ(sys_read(behind, buf, sizeof(buf)), -EPIPE, "the overrun reader: EPIPE");
	CHECK(sys_read(behind, buf, sizeof(buf)) > 0, "then the oldest record left");
	sys_close(behind);
	sys_close(fd);
}

static void user_sysctl(long *r)
{
	r[0] = sys_open("/proc/sys/kernel/printk", O_WRONLY);
	r[1] = sys_open("/proc/sys/kernel/printk", O_RDONLY);
	if (r[1] >= 0)
		sys_close((int)r[1]);
}

/* Whether a listing of /proc holds the name. */
static int proc_lists(const char *name)
{
	/* A failed open gives -1, which keeps "could not look" apart from 0, "not listed". */
	int fd = (int)sys_open("/proc", O_RDONLY);
	if (fd < 0)
		return -1;
	char buf[2048];
	int found = 0;
	long n;
	while ((n = __syscall3(SYS_getdents64, fd, (long)buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			/* In a linux_dirent64 the record length is at byte 16, after two 8-byte fields, the
			   type at 18 and the name at 19. The length includes padding, so it alone leads to the
			   next entry. */
			unsigned short reclen = *(unsigned short *)(buf + off + 16);
			if (!strcmp(buf + off + 19, name))
				found = 1;
			off += reclen;
		}
	}
	sys_close(fd);
	return found;
}

static void user_hidden(long *r)
{
	r[0] = proc_lists("1");
	r[1] = sys_stat("/proc/1");
	r[2] = sys_open("/proc/1/status", O_RDONLY);
	r[3] = sys_stat("/proc/self");
	r[4] = proc_lists("self");
}

static void test_proc_visibility(void)
{
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	CHECK_EQ(mount_proc(0, 0), 0, "mount proc");
	long r[5];
	CHECK_EQ(as_user(user_sysctl, r, 2), 0, "the unprivileged child reports");
	CHECK_EQ(r[0], -EACCES, "a 0644 sysctl opened for writing by another user");
	CHECK(r[1] >= 0, "and opened for reading");

	CHECK_EQ(mount_proc("hidepid=3", MS_REMOUNT), -EINVAL, "hidepid=3");
	CHECK_EQ(mount_proc("hidepid=2", MS_REMOUNT), 0, "hidepid=2");
	CHECK_EQ(as_user(user_hidden, r, 5), 0, "the unprivileged child reports");
	CHECK_EQ(r[0], 0, "hidepid=2: init is not listed");
	CHECK_EQ(r[1], -ENOENT, "hidepid=2: stat of /proc/1");
	CHECK_EQ(r[2], -ENOENT, "hidepid=2: opening /proc/1/status");
	CHECK_EQ(r[3], 0, "hidepid=2: the caller's own directory");
	CHECK_EQ(r[4], 1, "hidepid=2: self is listed");

	/* Level 1 keeps other users' directories visible but closes their files, hence EPERM here
	   where level 2 gave ENOENT. */
	CHECK_EQ(mount_proc("hidepid=1", MS_REMOUNT), 0, "hidepid=1");
	CHECK_EQ(as_user(user_hidden, r, 5), 0, "the unprivileged child reports");
	CHECK_EQ(r[0], 1, "hidepid=1: init is listed");
	CHECK_EQ(r[1], 0, "hidepid=1: stat of /proc/1");
	CHECK_EQ(r[2], -EPERM, "hidepid=1: opening /proc/1/status");
	CHECK_EQ(mount_proc("hidepid=0", MS_REMOUNT), 0, "hidepid=0");
}

/* A pseudo-terminal pair whose slave is the caller's controlling terminal. */
static int open_controlling_pair(int *slave)
{
	int m = (int)sys_open("/dev/ptmx", O_RDWR);
	if (m < 0)
		return m;
	/* The index names the slave's node, and writing 0 to the lock must come before the slave is
	   opened, since a locked slave refuses. Opening it without O_NOCTTY makes it the controlling
	   terminal only for a session leader that has none. */
	unsigned int n = 0;
	int zero = 0;
	sys_ioctl(m, TIOCGPTN, (long)&n);
	sys_ioctl(m, TIOCSPTLCK, (long)&zero);
	char path[24];
	snprintf(path, sizeof(path), "/dev/pts/%u", n);
	*slave = (int)sys_open(path, O_RDWR);
	return m;
}

/* mode, uid and gid of a path, and the low word of its inode number. */
static long stat_of(const char *path, unsigned int *mode, unsigned int *uid, unsigned int *gid, unsigned int *ino)
{
	unsigned int buf[40];
	long r = __syscall2(SYS_stat64, (long)path, (long)buf);
	*ino = buf[4];
	*mode = buf[6];
	*uid = buf[8];
	*gid = buf[9];
	return r;
}

static void test_devpts_options(void)
{
	CHECK_EQ(__syscall6(SYS_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", MS_REMOUNT,
			    (long)"gid=5,mode=620", 0),
		 0, "devpts -o remount,gid=5,mode=620");
	int m = (int)sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	/* The start values differ from those expected below, so a call that fills in nothing cannot
	   pass. */
	unsigned int n = 99, mode = 0, uid = 1, gid = 0, ino = 0;
	sys_ioctl(m, TIOCGPTN, (long)&n);
	CHECK_EQ(n, 0, "the first pty: index 0");
	CHECK_EQ(stat_of("/dev/pts/0", &mode, &uid, &gid, &ino), 0, "its node \"0\"");
	CHECK_EQ(ino, 3, "inode number index + 3");
	/* 020000 is the character device type and 0620 the permissions from the mount option. */
	CHECK_EQ(mode, 020620, "gid=5,mode=620: mode 0620");
	CHECK_EQ(gid, 5, "gid=5,mode=620: group 5");
	/* Closing the master frees index 0. The options apply when a node is made, so the second half
	   needs a new pty. */
	sys_close(m);
	CHECK_EQ(__syscall6(SYS_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", MS_REMOUNT, 0, 0), 0,
		 "devpts -o remount without options");
	m = (int)sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	CHECK_EQ(stat_of("/dev/pts/0", &mode, &uid, &gid, &ino), 0, "the next pty gets index 0 again");
	CHECK_EQ(mode, 020600, "without options: mode 0600");
	CHECK_EQ(gid, 0, "without options: the caller's group");
	sys_close(m);
}

static void test_controlling_terminal(void)
{
	__syscall2(SYS_mkdir, (long)"/dev/pts", 0755);
	__syscall3(SYS_mknod, (long)"/dev/tty", 0x2000 | 0666, (5 << 8) | 0);
	__syscall3(SYS_mknod, (long)"/dev/ptmx", 0x2000 | 0666, (5 << 8) | 2);
	CHECK_EQ(__syscall6(SYS_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0, 0), 0, "mount devpts");

	int fds[2];
	sys_pipe2(fds, 0);
	__syscall2(SYS_setpgid, 0, 0); /* a group of this session for the child to name */
	long parent_group = __syscall0(SYS_getpgrp);
	long pid = fork();
	if (pid == 0) {
		long r[8];
		int s = -1;
		/* Handler 1 is SIG_IGN. By default the SIGHUP sent when the master closes would kill this
		   session leader before it could report. */
		set_action(SIGHUP, (void *)1, 0); /* the hangup signals the session */
		/* The new session starts without a controlling terminal, so the /dev/tty open that must
		   fail has to come before the pair is opened. */
		r[0] = __syscall0(SYS_setsid) > 0;
		r[1] = sys_open("/dev/tty", O_RDWR);
		int m = open_controlling_pair(&s);
		r[2] = s >= 0 ? sys_open("/dev/tty", O_RDWR) >= 0 : s;
		int group = -1;
		/* Three groups are tried: an invalid number, one that nobody uses, and the parent's, which
		   exists but belongs to the session the child has left. */
		r[3] = sys_ioctl(s, TIOCSPGRP, (long)&group);
		group = 30000;
		r[4] = sys_ioctl(s, TIOCSPGRP, (long)&group);
		group = (int)parent_group;
		r[5] = sys_ioctl(s, TIOCSPGRP, (long)&group);
		/* The master's close hangs the slave up. */
		sys_close(m);
		char c;
		r[6] = sys_read(s, &c, 1);
		struct pollfd p = {s, POLLIN | POLLOUT | POLLPRI | POLLRDNORM | 0x100, 0};
		sys_poll(&p, 1, 0);
		/* Two results share one slot: the write's in the high bits, the poll events in the low 16.
		   With -5 and 0x5D this is 0xFFFB005D, and shifting right by 16 gives -5 back. */
		r[7] = ((long)sys_write(s, "x", 1) << 16) | p.revents;
		sys_write(fds[1], r, sizeof(r));
		_exit(0);
	}
	long r[8] = {0};
	sys_close(fds[1]);
	CHECK_EQ(sys_read(fds[0], r, sizeof(r)), sizeof(r), "the session leader reports");
	int status;
	wait_child(pid, &status);
	CHECK_EQ(r[0], 1, "setsid");
	CHECK_EQ(r[1], -ENXIO, "/dev/tty without a controlling terminal");
	CHECK_EQ(r[2], 1, "/dev/tty once the slave is the controlling terminal");
	CHECK_EQ(r[3], -EINVAL, "TIOCSPGRP -1");
	CHECK_EQ(r[4], -ESRCH, "TIOCSPGRP of an unused group");
	CHECK_EQ(r[5], -EPERM, "TIOCSPGRP of another session's group");
	CHECK_EQ(r[6], 0, "read after hangup: end of file");
	CHECK_EQ(r[7] >> 16, -EIO, "write after hangup");
	/* 0x5D is POLLIN 1, POLLOUT 4, POLLERR 8, POLLHUP 0x10 and POLLRDNORM 0x40. Error and hangup
	   are reported without being asked for. */
	CHECK_EQ(r[7] & 0xffff, 0x5D, "poll after hangup");
}

int main(void)
{
	/* The order matters: test_kmsg makes /dev and its kmsg node, test_proc_visibility mounts
	   /proc, and test_dmesg_restrict needs both. test_controlling_terminal mounts the devpts that
	   the last test remounts. */
	test_syslog_and_reboot();
	test_kmsg();
	test_proc_visibility();
	test_dmesg_restrict();
	test_controlling_terminal();
	test_devpts_options();
	return quarn_test_finish();
}
