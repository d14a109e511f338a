/*
 * The in-memory root from user mode: a ramfs mount with its options, and
 * the "drop_caches" setting (accepted values, the report each write logs
 * until a 4 silences it).
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* System call numbers of the 32-bit MIPS ABI, which start at 4000. */
#define SYS_MOUNT 4021
#define SYS_UMOUNT2 4052
#define SYS_SYSLOG 4103
#define SYS_STAT64 4213
#define SYSLOG_READ_ALL 3
#define SYSLOG_CLEAR 5

/* Returns 0 when the call fails, a value that cannot equal a real mode, so the caller's comparison
   fails as well. */
static unsigned int mode_of(const char *path)
{
	unsigned int buf[40];
	if (__syscall2(SYS_STAT64, (long)path, (long)buf) < 0)
		return 0;
	return buf[6]; /* st_mode: after st_dev, three pad words and the 64-bit inode */
}

static void test_ramfs_mount(void)
{
	mkdir("/mnt", 0755);
	CHECK_EQ(__syscall6(SYS_MOUNT, (long)"none", (long)"/mnt", (long)"ramfs", 0, (long)"mode=1777,size=10", 0), 0,
		 "mount -t ramfs -o mode=1777,size=10 none /mnt");
	/* 041777 is the directory type 040000 together with the mode 01777 from the options. */
	CHECK_EQ(mode_of("/mnt"), 041777, "the root of the mount: mode 01777, size ignored");
	CHECK_EQ(__syscall2(SYS_UMOUNT2, (long)"/mnt", 0), 0, "umount /mnt");
	CHECK_EQ(__syscall6(SYS_MOUNT, (long)"none", (long)"/mnt", (long)"ramfs", 0, (long)"mode=abc", 0), -EINVAL,
		 "mode=abc: EINVAL");
}

/* Returns the number of bytes written, so an accepted one-digit value gives 1, or -errno if the
   open or the write fails. */
static long write_setting(const char *value)
{
	int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, value, strlen(value));
	/* errno is saved before close, which may overwrite it. */
	long err = n < 0 ? -errno : n;
	close(fd);
	return err;
}

static char log_text[65536];

/* How many times the log holds the report of value, after clearing it. */
static int reports(int value)
{
	/* One byte less than the buffer is asked for, so the terminator below fits even when the log
	   fills it. */
	long n = __syscall3(SYS_SYSLOG, SYSLOG_READ_ALL, (long)log_text, sizeof(log_text) - 1);
	if (n < 0)
		return -1;
	log_text[n] = 0;
	char line[64];
	/* The process id is part of the line, so reports caused by other processes are not counted.
	   The match is on a prefix, which is enough for the one-digit values used here. */
	snprintf(line, sizeof(line), "fs_user (%d): drop_caches: %d", getpid(), value);
	int count = 0;
	for (char *p = log_text; (p = strstr(p, line)); p += strlen(line))
		count++;
	return count;
}

static void test_drop_caches(void)
{
	mkdir("/proc", 0555);
	CHECK_EQ(__syscall6(SYS_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	CHECK_EQ(write_setting("3"), 1, "3: page cache and slab caches dropped");
	CHECK_EQ(reports(3), 1, "3 is reported once");
	CHECK_EQ(write_setting("0"), -EINVAL, "0 is refused");
	CHECK_EQ(write_setting("5"), -EINVAL, "5 is refused");
	CHECK_EQ(reports(0) + reports(5), 0, "a refused value is not reported");
	/* Must come after the check of 3: once 4 has been written, reports stop, and the write of 1
	   below succeeds without adding a line. */
	CHECK_EQ(write_setting("4"), 1, "4: nothing dropped");
	CHECK_EQ(reports(4), 1, "4 is reported once");
	CHECK_EQ(write_setting("1"), 1, "1 after 4");
	CHECK_EQ(reports(1), 0, "after a 4 nothing more is reported");
}

#define SYS_RENAMEAT2 4351
#define AT_FDCWD -100
#define RENAME_NOREPLACE 1

/* For library calls, which return -1 and set errno. The raw system calls in these tests already
   return the negative error and are compared directly. */
static long errno_of(int r)
{
	return r == 0 ? 0 : -errno;
}

static void test_directory_calls(void)
{
	mkdir("/dc", 0755);
	mkdir("/dc/a", 0755);
	mkdir("/dc/a/b", 0755);
	int fd = open("/dc/file", O_WRONLY | O_CREAT, 0644);
	close(fd);
	fd = open("/dc/other", O_WRONLY | O_CREAT, 0644);
	close(fd);
	/* "." and ".." are resolved from here: ".." is /dc, which still holds entries, hence
	   ENOTEMPTY. */
	chdir("/dc/a");
	CHECK_EQ(errno_of(rmdir(".")), -EINVAL, "rmdir \".\": EINVAL");
	CHECK_EQ(errno_of(rmdir("..")), -ENOTEMPTY, "rmdir \"..\": ENOTEMPTY");
	CHECK_EQ(errno_of(rmdir("/")), -EBUSY, "rmdir \"/\": EBUSY");
	chdir("/");
	CHECK_EQ(errno_of(unlink("/dc/file/")), -ENOTDIR, "unlink \"file/\": ENOTDIR");
	CHECK_EQ(__syscall2(SYS_rename, (long)"/dc/a", (long)"/dc/a/b/c"), -EINVAL,
		 "a directory renamed into its own subdirectory: EINVAL");
	CHECK_EQ(__syscall6(SYS_RENAMEAT2, AT_FDCWD, (long)"/dc/file", AT_FDCWD, (long)"/dc/new", 0x3, 0), -EINVAL,
		 "renameat2 flags 0x3: EINVAL");
	CHECK_EQ(__syscall6(SYS_RENAMEAT2, AT_FDCWD, (long)"/dc/file", AT_FDCWD, (long)"/dc/other", RENAME_NOREPLACE, 0),
		 -EEXIST, "RENAME_NOREPLACE onto an existing name: EEXIST");
	/* The target name is free this time, so the existing-name check passes and the flag itself is
	   refused. The call before, with a taken name, ends earlier with EEXIST. */
	CHECK_EQ(__syscall6(SYS_RENAMEAT2, AT_FDCWD, (long)"/dc/file", AT_FDCWD, (long)"/dc/new", RENAME_NOREPLACE, 0),
		 -EINVAL, "ramfs renames take no flags: EINVAL");
	CHECK_EQ(__syscall3(SYS_mknod, (long)"/dc/dir", S_IFDIR | 0755, 0), -EPERM, "mknod of a directory type: EPERM");
	CHECK_EQ(__syscall3(SYS_mknod, (long)"/dc/odd", 0110000 | 0644, 0), -EINVAL, "mknod of an unknown type: EINVAL");
	CHECK_EQ(errno_of(mkdir("/dc/a", 0755)), -EEXIST, "mkdir of an existing name: EEXIST");
	CHECK_EQ(errno_of(mkdir("/dc/slash/", 0755)), 0, "mkdir of a new name with a trailing slash");
	CHECK_EQ(__syscall3(SYS_mknod, (long)"/dc/node/", S_IFIFO | 0644, 0), -ENOENT,
		 "mknod of a new name with a trailing slash: ENOENT");
	CHECK_EQ(errno_of(unlink("/dc/a/")), -EISDIR, "unlink \"dir/\": EISDIR");
	fd = open("/dc/a/b/f", O_WRONLY | O_CREAT, 0644);
	close(fd);
	/* /dc/a contains the file being moved, so it can never be an empty target. */
	CHECK_EQ(__syscall2(SYS_rename, (long)"/dc/a/b/f", (long)"/dc/a"), -ENOTEMPTY,
		 "a file renamed onto its own ancestor: ENOTEMPTY");
	mkdir("/dc/pub", 0777);
	/* User 1000 needs write access to the directory; otherwise the EPERM below could not be put
	   down to the device type. */
	__syscall2(4015, (long)"/dc/pub", 0777); /* chmod past the umask */
	/* setuid happens in a child, so the parent keeps the rights it needs for the mounts in the
	   later tests. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(setuid(1000) == 0 && __syscall3(SYS_mknod, (long)"/dc/pub/chr", S_IFCHR | 0644, 0x0103) == -EPERM ? 0 : 1);
	/* Stays -1 if waitpid fails, so the check cannot pass by accident. */
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK_EQ(status, 0, "mknod of a character device without the right: EPERM");
}

int main(void)
{
	test_directory_calls();
	test_ramfs_mount();
	test_drop_caches();
	return quarn_test_finish();
}
