/*
 * Helpers of the user-mode scheduler tests, with proc as the root: make it
 * the root, read and write a small text file, and field n (1-based) of a
 * /<pid>/stat line.
 */
#ifndef QUARN_SCHED_PROC_TEXT_H
#define QUARN_SCHED_PROC_TEXT_H

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/*
 * Mount proc on /proc and make it the root and working directory of this
 * process and of every process it forks, so that the sysctl files are
 * "/sys/kernel/..." and a process's files "/<pid>/...".
 */
static inline void proc_as_root(void)
{
	mkdir("/proc", 0555);
	__syscall6(4021 /* mount */, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	chdir("/proc");
	chroot(".");
}

static long read_text(const char *path, char *buf, int len)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = read(fd, buf, len - 1);
	close(fd);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

static long write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = __syscall3(SYS_write, fd, (long)text, strlen(text));
	close(fd);
	return n;
}

/* Field n of a stat line, counted after the command in brackets. */
static long stat_field(int pid, int n)
{
	char path[32], buf[512];
	snprintf(path, sizeof(path), "/%d/stat", pid);
	if (read_text(path, buf, sizeof(buf)) <= 0)
		return -99999;
	char *p = strrchr(buf, ')');
	if (!p)
		return -99999;
	p += 2; /* field 3 */
	for (int field = 3; field < n; field++) {
		while (*p && *p != ' ')
			p++;
		if (*p)
			p++;
	}
	long sign = 1, v = 0;
	if (*p == '-') {
		sign = -1;
		p++;
	}
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return sign * v;
}

#endif
