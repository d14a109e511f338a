/* What the flash-disk test programs share: device calls, whole text
 * files, and transfers at an offset. */
#ifndef MTDBLOCK_DISK_CALLS_H
#define MTDBLOCK_DISK_CALLS_H

#include "../pipe/user_calls.h"

#define SYS_mount 4021
#define SYS_fsync 4118

static inline int open_dev(const char *path, int flags) { return (int)__syscall3(SYS_open, (long)path, flags, 0); }
static inline long do_ioctl(int fd, unsigned long cmd, void *arg)
{
	return __syscall3(SYS_ioctl, fd, (long)cmd, (long)arg);
}
static inline long do_seek(int fd, long off) { return __syscall3(SYS_lseek, fd, off, SEEK_SET); }

/* A whole text file (NUL-terminated), or the open's error. */
static inline long read_text(const char *path, char *out, long size)
{
	int fd = open_dev(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = 0, r;
	while (n < size - 1 && (r = sys_read(fd, out + n, size - 1 - n)) > 0)
		n += r;
	sys_close(fd);
	out[n] = 0;
	return n;
}

static inline void check_file(const char *path, const char *expected)
{
	static char text[2048];
	if (read_text(path, text, sizeof(text)) < 0)
		strcpy(text, "(unreadable)");
	CHECK_STR(text, expected, path);
}

/* n bytes read or written at off. */
static inline long at(int fd, long off, void *buf, long n, int write)
{
	long r = do_seek(fd, off);
	if (r != off)
		return r < 0 ? r : -1;
	return write ? sys_write(fd, buf, n) : sys_read(fd, buf, n);
}

/* sysfs and proc, unless an earlier program of the run mounted them. */
static inline void mount_sys_and_proc(void)
{
	__syscall2(SYS_mkdir, (long)"/sys", 0755);
	__syscall2(SYS_mkdir, (long)"/proc", 0755);
	long r = __syscall6(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	CHECK(r == 0 || r == -16, "mount sysfs");
	r = __syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	CHECK(r == 0 || r == -16, "mount proc");
}

#endif
