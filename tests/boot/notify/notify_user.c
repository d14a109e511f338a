/*
 * File-change notification and extended attributes from user mode, on a
 * tmpfs mount: inotify records, coalescing, watches and their
 * descriptors, unmount, the limits and the overflow record; attribute
 * names, sizes, flags and name-space rules (also on a FIFO and on sysfs).
 * The unprivileged checks run in a child at uid 1000.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Numbers count from 4000, the base of the MIPS o32 system call table, so they hold only for that
   ABI. */
#define SYS_mknod 4014
#define SYS_chmod 4015
#define SYS_setuid 4023
#define SYS_mount 4021
#define SYS_umount2 4052
#define SYS_rename 4038
#define SYS_setxattr 4224
#define SYS_getxattr 4227
#define SYS_listxattr 4230
#define SYS_removexattr 4233
#define SYS_inotify_init 4284
#define SYS_inotify_add_watch 4285
#define SYS_inotify_rm_watch 4286
#define SYS_inotify_init1 4329

#define ENODATA 61
#define ERANGE 34
#define E2BIG 7
/* This and FIONREAD are the MIPS values. Most other Linux ports use 95 and 0x541b, so neither can
   be copied from a generic header. */
#define EOPNOTSUPP 122
#define ENOSPC 28
#define EMFILE 24
#define FIONREAD 0x467f
#define XATTR_CREATE 1
#define XATTR_REPLACE 2

#define IN_ACCESS 0x1
#define IN_MODIFY 0x2
#define IN_ATTRIB 0x4
#define IN_OPEN 0x20
#define IN_MOVED_FROM 0x40
#define IN_MOVED_TO 0x80
#define IN_CREATE 0x100
#define IN_DELETE 0x200
#define IN_UNMOUNT 0x2000
#define IN_Q_OVERFLOW 0x4000
#define IN_IGNORED 0x8000
#define IN_ONLYDIR 0x01000000
#define IN_MASK_ADD 0x20000000

#define __syscall5(n, a, b, c, d, e) __syscall6(n, a, b, c, d, e, 0)

/* Mirrors the kernel's inotify_event: a fixed 16-byte header, then len bytes of name. len counts
   the NUL and the padding, and is 0 when the event is on the watched object itself. */
struct record {
	int wd;
	unsigned int mask, cookie, len;
	char name[];
};

/* Shared by all the tests. The pointers read_records hands out point into it, so they hold only
   until the next read into its start. */
static char buf[8192];

static long sys_open(const char *p, int flags, int mode) { return __syscall3(SYS_open, (long)p, flags, mode); }
/* Without O_EXCL an existing file is merely opened, so IN_CREATE follows only when the name is
   new. The descriptor returned is already closed and serves only as a sign of success. */
static long touch(const char *p)
{
	long fd = sys_open(p, O_CREAT | O_WRONLY, 0644);
	if (fd >= 0)
		__syscall1(SYS_close, fd);
	return fd;
}
static long add_watch(int fd, const char *p, unsigned int mask)
{
	return __syscall3(SYS_inotify_add_watch, fd, (long)p, mask);
}

/* Reads what is queued (non-blocking) and returns the record count. */
static int read_records(int fd, struct record **recs, int max)
{
	/* The descriptor must be non-blocking, or an empty queue would hang the test here. An error
	   such as -EAGAIN skips the loop and counts as 0 records. */
	long n = __syscall3(SYS_read, fd, (long)buf, sizeof buf);
	int count = 0;
	/* The read has already taken the records off the queue, so those beyond max are lost, not kept
	   for the next call. */
	for (long off = 0; n > 0 && off < n && count < max; count++) {
		recs[count] = (struct record *)(buf + off);
		/* Steps over the header and the padded name: a record with len 32 puts the next one 48
		   bytes on, one without a name 16 bytes on. */
		off += 16 + recs[count]->len;
	}
	return count;
}

static long write_file(const char *p, const char *text)
{
	long fd = sys_open(p, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	long r = __syscall3(SYS_write, fd, (long)text, strlen(text));
	__syscall1(SYS_close, fd);
	return r;
}

static long read_text(const char *p, char *out, long n)
{
	long fd = sys_open(p, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	/* One read of at most n - 1 bytes, which leaves room for the terminator; longer text is cut. */
	long r = __syscall3(SYS_read, fd, (long)out, n - 1);
	__syscall1(SYS_close, fd);
	if (r >= 0)
		out[r] = 0;
	return r;
}

static void test_records(void)
{
	CHECK_EQ(__syscall1(SYS_inotify_init1, 0x4), -EINVAL, "inotify_init1 with an unknown flag");
	int fd = __syscall1(SYS_inotify_init1, O_NONBLOCK | O_CLOEXEC);
	CHECK(fd >= 0, "inotify_init1 with O_NONBLOCK | O_CLOEXEC");
	CHECK_EQ(add_watch(fd, "/t", 0), -EINVAL, "a mask without an event bit");
	/* Descriptor 0 is open but of another kind, hence EINVAL; a closed descriptor would give EBADF
	   instead. */
	CHECK_EQ(add_watch(0, "/t", IN_CREATE), -EINVAL, "not an inotify descriptor");
	CHECK_EQ(add_watch(fd, "/t/none", IN_CREATE), -ENOENT, "a missing path");
	/* Created before /t is watched, so it leaves no record in the queue that is checked below. */
	touch("/t/plain");
	CHECK_EQ(add_watch(fd, "/t/plain", IN_CREATE | IN_ONLYDIR), -ENOTDIR, "IN_ONLYDIR on a file");
	int wd = add_watch(fd, "/t", IN_CREATE | IN_DELETE | IN_MODIFY | IN_ACCESS);
	/* The refused calls above must not use up a descriptor number, or this would not be 1. */
	CHECK_EQ(wd, 1, "the first watch is descriptor 1");
	CHECK_EQ(add_watch(fd, "/t", IN_CREATE | IN_DELETE | IN_MODIFY | IN_ACCESS), wd,
		 "a second watch on the inode gives the same descriptor");
	/* A direct read, because read_records returns 0 for an empty queue and for any other error
	   alike. */
	CHECK_EQ(__syscall3(SYS_read, fd, (long)buf, sizeof buf), -EAGAIN, "nothing queued yet");

	touch("/t/a-longer-name-of-20");  /* 20 characters */
	touch("/t/abcdefghijklmno");   /* 15 */
	touch("/t/abcdefghijklmnop");  /* 16 */
	int n = 0;
	CHECK_EQ(__syscall3(SYS_ioctl, fd, FIONREAD, (long)&n), 0, "FIONREAD");
	/* Each name with its NUL is rounded up to a multiple of 16: 15 + 1 stays 16, while 16 + 1
	   becomes 32. With the three 16-byte headers that makes 48 + 32 + 48 = 128. */
	CHECK_EQ(n, (16 + 32) + (16 + 16) + (16 + 32), "FIONREAD gives the bytes queued");
	/* The first record needs 48 bytes. The refused read must leave the queue as it was, since all
	   three records are expected next. */
	CHECK_EQ(__syscall3(SYS_read, fd, (long)buf, 20), -EINVAL, "a buffer smaller than the first record");
	struct record *r[16];
	CHECK_EQ(read_records(fd, r, 16), 3, "three create records");
	CHECK(r[0]->wd == wd && r[0]->mask == IN_CREATE && strcmp(r[0]->name, "a-longer-name-of-20") == 0,
	      "the record names the child");
	CHECK_EQ(r[1]->len, 16, "a 15-character name gives len 16");
	CHECK_EQ(r[2]->len, 32, "a 16-character name gives len 32");

	/* Identical consecutive events once; a different one between keeps both. */
	long f = sys_open("/t/plain", O_RDWR, 0);
	/* The file itself has no watch; its events arrive through the watch on its directory /t. Both
	   writes give the same descriptor, mask and name, which is what lets them merge. */
	__syscall3(SYS_write, f, (long)"a", 1);
	__syscall3(SYS_write, f, (long)"b", 1);
	CHECK_EQ(read_records(fd, r, 16), 1, "two identical modify events are reported once");
	__syscall3(SYS_write, f, (long)"a", 1);
	/* The file offset is now 3, the end of the file. Without going back to 0 the read would return
	   no bytes and give no IN_ACCESS, and the two writes around it would merge into one record. */
	__syscall3(SYS_lseek, f, 0, 0);
	__syscall3(SYS_read, f, (long)buf + 4096, 1);
	__syscall3(SYS_write, f, (long)"b", 1);
	CHECK_EQ(read_records(fd, r, 16), 3, "modify, access, modify: all three");
	CHECK(r[0]->mask == IN_MODIFY && r[1]->mask == IN_ACCESS && r[2]->mask == IN_MODIFY, "in order");
	/* Whence 2 is SEEK_END. */
	__syscall3(SYS_lseek, f, 0, 2);
	CHECK_EQ(__syscall3(SYS_read, f, (long)buf + 4096, 1), 0, "a read at the end of the file");
	CHECK_EQ(read_records(fd, r, 16), 0, "a read of no bytes is no access");
	__syscall1(SYS_close, f);

	/* The mask is replaced without IN_MASK_ADD, combined with it. */
	add_watch(fd, "/t", IN_DELETE);
	touch("/t/ignored-create");
	CHECK_EQ(read_records(fd, r, 16), 0, "the replaced mask has no IN_CREATE");
	/* The mask becomes IN_DELETE | IN_CREATE, so the unlink and the touch below give one record
	   each. */
	add_watch(fd, "/t", IN_CREATE | IN_MASK_ADD);
	__syscall1(SYS_unlink, (long)"/t/ignored-create");
	touch("/t/again");
	CHECK_EQ(read_records(fd, r, 16), 2, "IN_MASK_ADD keeps IN_DELETE and adds IN_CREATE");
	CHECK(r[0]->mask == IN_DELETE && r[1]->mask == IN_CREATE, "delete then create");

	/* Removal queues IN_IGNORED; descriptors are not reused at once. */
	CHECK_EQ(__syscall2(SYS_inotify_rm_watch, fd, wd), 0, "rm_watch");
	CHECK_EQ(read_records(fd, r, 16), 1, "one record after rm_watch");
	CHECK(r[0]->wd == wd && r[0]->mask == IN_IGNORED, "IN_IGNORED for the descriptor");
	CHECK_EQ(__syscall2(SYS_inotify_rm_watch, fd, wd), -EINVAL, "rm_watch of a removed descriptor");
	/* The freed number 1 is not handed out again, so a late record for the old watch cannot be
	   mistaken for one of the new. */
	CHECK_EQ(add_watch(fd, "/t", IN_CREATE), 2, "the next watch gets descriptor 2");

	/* Renames pair their two records by cookie. */
	add_watch(fd, "/t", IN_MOVED_FROM | IN_MOVED_TO);
	__syscall2(SYS_rename, (long)"/t/again", (long)"/t/moved");
	CHECK_EQ(read_records(fd, r, 16), 2, "a rename gives two records");
	/* The cookie must also be nonzero: two zero cookies would compare equal without linking the
	   records. */
	CHECK(r[0]->mask == IN_MOVED_FROM && strcmp(r[0]->name, "again") == 0 && r[1]->mask == IN_MOVED_TO &&
		      strcmp(r[1]->name, "moved") == 0 && r[0]->cookie == r[1]->cookie && r[0]->cookie,
	      "moved from the old name to the new one with one cookie");
	__syscall1(SYS_close, fd);
}

static void test_unmount(void)
{
	CHECK_EQ(__syscall2(SYS_mkdir, (long)"/u", 0755), 0, "mkdir /u");
	CHECK_EQ(__syscall5(SYS_mount, (long)"none", (long)"/u", (long)"tmpfs", 0, 0), 0, "mount a second tmpfs");
	touch("/u/a");
	int fd = __syscall1(SYS_inotify_init1, O_NONBLOCK);
	int w1 = add_watch(fd, "/u", IN_CREATE);
	int w2 = add_watch(fd, "/u/a", IN_OPEN);
	/* No flags are given, so a busy mount would be refused. touch has closed its file, and the two
	   watches alone must not keep the mount busy. */
	CHECK_EQ(__syscall2(SYS_umount2, (long)"/u", 0), 0, "unmount the watched tmpfs");
	struct record *r[8];
	int n = read_records(fd, r, 8);
	int unmounts = 0, ignored = 0;
	/* Counted rather than indexed, so the order in which the two watches are torn down does not
	   matter. Four records are expected, two for each watch. */
	for (int i = 0; i < n; i++) {
		if (r[i]->mask == IN_UNMOUNT && (r[i]->wd == w1 || r[i]->wd == w2))
			unmounts++;
		if (r[i]->mask == IN_IGNORED && (r[i]->wd == w1 || r[i]->wd == w2))
			ignored++;
	}
	CHECK_EQ(unmounts, 2, "IN_UNMOUNT for each watch");
	CHECK_EQ(ignored, 2, "IN_IGNORED for each watch");
	__syscall1(SYS_close, fd);
}

static void test_limits(void)
{
	char t[32];
	read_text("/proc/sys/fs/inotify/max_user_instances", t, sizeof t);
	CHECK(strcmp(t, "128\n") == 0, "max_user_instances is 128");
	read_text("/proc/sys/fs/inotify/max_user_watches", t, sizeof t);
	CHECK(strcmp(t, "8192\n") == 0, "max_user_watches is 8192");
	read_text("/proc/sys/fs/inotify/max_queued_events", t, sizeof t);
	CHECK(strcmp(t, "16384\n") == 0, "max_queued_events is 16384");

	static int fds[130];
	int opened = 0, last = 0;
	/* One attempt more than the limit, with last keeping the error that ended the loop. The count
	   comes out at 128 only if this user holds no other instance, so the earlier tests must have
	   closed theirs. */
	for (int i = 0; i < 129; i++) {
		last = __syscall1(SYS_inotify_init, 0);
		if (last < 0)
			break;
		fds[opened++] = last;
	}
	CHECK_EQ(opened, 128, "128 instances");
	CHECK_EQ(last, -EMFILE, "the 129th instance EMFILE");
	/* Frees the whole allowance; otherwise the inotify_init1 calls below would fail with EMFILE. */
	for (int i = 0; i < opened; i++)
		__syscall1(SYS_close, fds[i]);

	write_file("/proc/sys/fs/inotify/max_user_watches", "2\n");
	int fd = __syscall1(SYS_inotify_init1, O_NONBLOCK);
	/* Three separate files, because a second watch on the same inode returns the existing
	   descriptor and would not count against the limit. */
	touch("/t/w1");
	touch("/t/w2");
	touch("/t/w3");
	CHECK(add_watch(fd, "/t/w1", IN_OPEN) > 0 && add_watch(fd, "/t/w2", IN_OPEN) > 0, "two watches");
	CHECK_EQ(add_watch(fd, "/t/w3", IN_OPEN), -ENOSPC, "a watch beyond the limit ENOSPC");
	__syscall1(SYS_close, fd);
	write_file("/proc/sys/fs/inotify/max_user_watches", "8192\n");

	write_file("/proc/sys/fs/inotify/max_queued_events", "4\n");
	fd = __syscall1(SYS_inotify_init1, O_NONBLOCK);
	/* The limit is restored before any event is queued, yet four is still expected below: an
	   instance takes its queue limit when it is created, so the order of these three lines
	   matters. */
	write_file("/proc/sys/fs/inotify/max_queued_events", "16384\n");
	add_watch(fd, "/t", IN_CREATE);
	char name[16];
	/* Different names keep the records from merging. q0 to q3 fill the queue, q4 brings the single
	   overflow record, and q5 to q7 leave no trace, which gives 4 + 1 = 5. */
	for (int i = 0; i < 8; i++) {
		snprintf(name, sizeof name, "/t/q%d", i);
		touch(name);
	}
	struct record *r[16];
	CHECK_EQ(read_records(fd, r, 16), 5, "four records and the overflow record");
	/* The overflow concerns the whole queue and not one watch, hence -1. */
	CHECK(r[4]->wd == -1 && r[4]->mask == IN_Q_OVERFLOW, "IN_Q_OVERFLOW with descriptor -1");
	touch("/t/q-after");
	CHECK_EQ(read_records(fd, r, 16), 1, "after the read events queue again");
	__syscall1(SYS_close, fd);
}

static long setx(const char *p, const char *n, const void *v, unsigned long size, int flags)
{
	return __syscall5(SYS_setxattr, (long)p, (long)n, (long)v, size, flags);
}
static long getx(const char *p, const char *n, void *v, unsigned long size)
{
	return __syscall4(SYS_getxattr, (long)p, (long)n, (long)v, size);
}

static void test_xattr(void)
{
	touch("/t/x");
	/* One byte more than the largest value allowed, 65536. */
	static char big[65537];
	static char name[300];
	/* Filled without a terminator, so the NUL written at index 256, and then at 255, sets the
	   length of the name, prefix included. */
	memset(name, 'a', sizeof name);
	memcpy(name, "trusted.", 8);
	name[256] = 0;
	CHECK_EQ(getx("/t/x", name, buf, 100), -ERANGE, "a 256-byte name ERANGE");
	name[255] = 0;
	/* ENODATA, not ERANGE, shows that the name passed the length check and was looked up. */
	CHECK_EQ(getx("/t/x", name, buf, 100), -ENODATA, "a 255-byte name reaches the file system");
	CHECK_EQ(getx("/t/x", "", buf, 100), -ERANGE, "an empty name ERANGE");
	CHECK_EQ(setx("/t/x", "trusted.a", big, sizeof big, 0), -E2BIG, "a 65537-byte value E2BIG");
	CHECK_EQ(setx("/t/x", "trusted.a", "v", 1, 4), -EINVAL, "an unknown flag bit");
	CHECK_EQ(setx("/t/x", "trusted.a", "hello", 5, XATTR_CREATE), 0, "create trusted.a");
	CHECK_EQ(setx("/t/x", "trusted.a", "hello", 5, XATTR_CREATE), -EEXIST, "XATTR_CREATE on an existing name");
	CHECK_EQ(setx("/t/x", "trusted.b", "hello", 5, XATTR_REPLACE), -ENODATA, "XATTR_REPLACE on a missing name");
	CHECK_EQ(getx("/t/x", "trusted.a", 0, 0), 5, "size 0 gives the length");
	CHECK_EQ(getx("/t/x", "trusted.a", buf, 2), -ERANGE, "a buffer too small ERANGE");
	/* The size given is above the 65536-byte value limit, which is an error for set but not for
	   get; only the 5 stored bytes are copied. */
	CHECK_EQ(getx("/t/x", "trusted.a", buf, 70000), 5, "a large buffer gets the 5 bytes");
	CHECK(memcmp(buf, "hello", 5) == 0, "the value");
	CHECK_EQ(setx("/t/x", "trusted.e", "", 0, 0), 0, "an empty value is stored");
	/* An empty value differs from a missing one: the result is 0, where a missing name gives
	   ENODATA. */
	CHECK_EQ(getx("/t/x", "trusted.e", buf, 10), 0, "and reads back empty");
	long n = __syscall3(SYS_listxattr, (long)"/t/x", (long)buf, sizeof buf);
	/* Each name is listed with its NUL, so trusted.a and trusted.e take 10 bytes each. trusted.b
	   was refused and must not appear. */
	CHECK_EQ(n, 20, "two names in the list");
	CHECK_EQ(__syscall2(SYS_removexattr, (long)"/t/x", (long)"trusted.e"), 0, "remove trusted.e");
	CHECK_EQ(__syscall2(SYS_removexattr, (long)"/t/x", (long)"trusted.e"), -ENODATA, "remove it again");
	CHECK_EQ(setx("/t/x", "user.a", "v", 1, 0), -EOPNOTSUPP, "tmpfs keeps no user attributes");

	/* The mode is S_IFIFO (0010000) with permissions 0644. */
	CHECK_EQ(__syscall3(SYS_mknod, (long)"/t/fifo", 0010644, 0), 0, "a FIFO");
	CHECK_EQ(getx("/t/fifo", "user.a", buf, 10), -ENODATA, "user. on a FIFO: get ENODATA");
	/* EPERM, where the regular file on the same tmpfs gave EOPNOTSUPP: the file type is checked
	   before the file system is asked. */
	CHECK_EQ(setx("/t/fifo", "user.a", "v", 1, 0), -EPERM, "user. on a FIFO: set EPERM");

	__syscall2(SYS_mkdir, (long)"/s", 0755);
	CHECK_EQ(__syscall5(SYS_mount, (long)"sysfs", (long)"/s", (long)"sysfs", 0, 0), 0, "mount sysfs");
	CHECK_EQ(setx("/s/kernel", "user.a", "v", 1, 0), -EINVAL, "user. on sysfs EINVAL");
	CHECK_EQ(setx("/s/kernel", "security.a", "v", 1, 0), -EOPNOTSUPP, "security. on sysfs EOPNOTSUPP");

	/* Without capability 21 trusted names are hidden and refused. */
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		/* Giving up uid 0 drops the capabilities for good, so it is done in a child and the parent
		   stays privileged for the last check. */
		__syscall1(SYS_setuid, 1000);
		int bad = 0;
		/* trusted.a still exists here, so an empty list and ENODATA mean that it is hidden, not
		   absent. */
		bad |= __syscall3(SYS_listxattr, (long)"/t/x", (long)buf, sizeof buf) != 0;
		bad |= getx("/t/x", "trusted.a", buf, 10) != -ENODATA;
		bad |= setx("/t/x", "trusted.a", "v", 1, 0) != -EPERM;
		/* The child reports through its exit code and leaves the CHECK to the parent. One failed
		   condition makes the code 1, which the parent sees as status 256. */
		__syscall1(SYS_exit, bad);
	}
	/* Starts at a value that fails the check, so a wait that stores nothing cannot pass for
	   success. */
	int status = -1;
	__syscall4(SYS_wait4, pid, (long)&status, 0, 0);
	CHECK_EQ(status, 0, "trusted. hidden from listxattr and refused without capability 21");

	/* An attribute change is an IN_ATTRIB event. */
	int fd = __syscall1(SYS_inotify_init1, O_NONBLOCK);
	add_watch(fd, "/t/x", IN_ATTRIB);
	setx("/t/x", "trusted.a", "again", 5, 0);
	struct record *r[4];
	CHECK(read_records(fd, r, 4) == 1 && r[0]->mask == IN_ATTRIB, "setxattr sends IN_ATTRIB");
	__syscall1(SYS_close, fd);
}

int main(void)
{
	__syscall2(SYS_mkdir, (long)"/t", 0755);
	CHECK_EQ(__syscall5(SYS_mount, (long)"none", (long)"/t", (long)"tmpfs", 0, 0), 0, "mount a tmpfs on /t");
	/* test_limits reads and sets its limits through /proc, so this mount must come before it. */
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	__syscall5(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
	/* The tests share /t and run in this order; each closes its inotify descriptors, which the
	   instance count in test_limits depends on. */
	test_records();
	test_unmount();
	test_limits();
	test_xattr();
	return quarn_test_finish();
}
