/*
 * The calls and helpers of the YAFFS test programs (yaffs_user.c,
 * yaffs_keep.c): mounts, whole files written and read, and the kernel's
 * log. Results of the raw calls are -errno on failure.
 */
#ifndef YAFFS_TEST_FILES_H
#define YAFFS_TEST_FILES_H

#include "../pipe/user_calls.h"

#define O_CREAT 0x0100
#define O_TRUNC 0x0200
#define O_DIRECTORY 0x10000

#define SYS_mount 4021
#define SYS_umount2 4052
#define SYS_syslog 4103
#define SYS_fsync 4118

static inline long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *data)
{
	return __syscall6(SYS_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data, 0);
}
static inline long sys_umount(const char *dir) { return __syscall2(SYS_umount2, (long)dir, 0); }
static inline int open_file(const char *path, int flags) { return (int)__syscall3(SYS_open, (long)path, flags, 0644); }

static inline void log_clear(void) { __syscall3(SYS_syslog, 5, 0, 0); }
static inline int log_has(const char *text)
{
	static char log_text[1 << 17];
	long n = __syscall3(SYS_syslog, 3, (long)log_text, sizeof(log_text) - 1);
	if (n < 0)
		return 0;
	log_text[n] = 0;
	return strstr(log_text, text) != NULL;
}

static inline void fill(char *p, long n, int seed)
{
	for (long i = 0; i < n; i++)
		p[i] = (char)(seed + i * 13 + (i >> 8));
}

/* The whole of data as the file's bytes, fsync'd when sync is set: the
 * bytes written, or the error. */
static inline long write_file(const char *path, const char *data, long n, int sync)
{
	int fd = open_file(path, O_RDWR | O_CREAT | O_TRUNC);
	if (fd < 0)
		return fd;
	long done = 0;
	while (done < n) {
		long w = sys_write(fd, data + done, n - done > 4096 ? 4096 : n - done);
		if (w <= 0) {
			sys_close(fd);
			return w < 0 ? w : -1;
		}
		done += w;
	}
	long r = sync ? __syscall1(SYS_fsync, fd) : 0;
	sys_close(fd);
	return r < 0 ? r : done;
}

static inline long read_file(const char *path, char *out, long max)
{
	int fd = open_file(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = 0, r;
	while (n < max && (r = sys_read(fd, out + n, max - n)) > 0)
		n += r;
	sys_close(fd);
	return n;
}

#endif
