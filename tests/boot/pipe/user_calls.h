/*
 * The calls, records and helpers the pipe, poll and event-file test
 * programs share: raw o32 calls (results are -errno on failure).
 */
#ifndef PIPE_TEST_USER_CALLS_H
#define PIPE_TEST_USER_CALLS_H

#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The o32 table starts at 4000. Many constants below are also specific to MIPS and differ from
   most other Linux ports, for example ELOOP 90, O_NONBLOCK 0x80, SIGUSR1 16 and SIG_BLOCK 1, so
   they must not be copied from a generic header. */
#define SYS_gettimeofday 4078
#define SYS_readlink 4085
#define SYS_setuid 4023
#define SYS_select 4142
#define SYS_poll 4188
#define SYS_rt_sigaction 4194
#define SYS_rt_sigprocmask 4195
#define SYS_rt_sigpending 4196
#define SYS_sendfile 4207
#define SYS_sendfile64 4237
#define SYS_epoll_create 4248
#define SYS_epoll_ctl 4249
#define SYS_epoll_wait 4250
#define SYS_pselect6 4301
#define SYS_ppoll 4302
#define SYS_splice 4304
#define SYS_tee 4306
#define SYS_vmsplice 4307
#define SYS_epoll_pwait 4313
#define SYS_signalfd 4317
#define SYS_eventfd 4319
#define SYS_timerfd_create 4321
#define SYS_timerfd_gettime 4322
#define SYS_timerfd_settime 4323
#define SYS_signalfd4 4324
#define SYS_eventfd2 4325
#define SYS_epoll_create1 4326
#define SYS_pipe2 4328
#define SYS_memfd_create 4354

#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EBADF 9
#define EAGAIN 11
#define EFAULT 14
#define EEXIST 17
#define EINVAL 22
#define ESPIPE 29
#define EPIPE 32
#define ELOOP 90

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_APPEND 0x8
#define O_NONBLOCK 0x80
#define O_DIRECT 0x8000
#define O_CLOEXEC 0x80000

#define POLLIN 0x1
#define POLLPRI 0x2
#define POLLOUT 0x4
#define POLLERR 0x8
#define POLLHUP 0x10
#define POLLNVAL 0x20
#define POLLRDNORM 0x40

#define SIGPIPE 13
#define SIGUSR1 16
#define SIGUSR2 17
#define SIGCHLD 18
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

struct pollfd {
	int fd;
	short events;
	short revents;
};

struct timeval32 {
	long sec, usec;
};

struct timespec32 {
	long sec, nsec;
};

/* The MIPS order, with the flags before the handler. The mask has 128 bits, which is why the
   signal calls below pass a size of 16 bytes. */
struct sig_action {
	unsigned int flags;
	void *handler;
	unsigned int mask[4];
};

static inline long sys_pipe2(int fds[2], int flags) { return __syscall2(SYS_pipe2, (long)fds, flags); }

static inline long sys_read(int fd, void *buf, unsigned long n) { return __syscall3(SYS_read, fd, (long)buf, n); }

static inline long sys_write(int fd, const void *buf, unsigned long n)
{
	return __syscall3(SYS_write, fd, (long)buf, n);
}

static inline long sys_close(int fd) { return __syscall1(SYS_close, fd); }

static inline long sys_poll(struct pollfd *fds, unsigned long n, long timeout)
{
	return __syscall3(SYS_poll, (long)fds, n, timeout);
}

static inline long sys_kill(long pid, long sig) { return __syscall2(SYS_kill, pid, sig); }

static inline long set_action(int sig, void *handler, unsigned int flags)
{
	/* The handler can also be 0 for the default action or 1 to ignore the signal. The empty mask
	   blocks no further signals while a handler runs. */
	struct sig_action a = {flags, handler, {0, 0, 0, 0}};
	return __syscall4(SYS_rt_sigaction, sig, (long)&a, 0, 16);
}

static inline long mask_signals(int how, unsigned int w0)
{
	/* w0 covers signals 1 to 32 and the rest are given as 0, so SIG_SETMASK also unblocks all
	   signals above 32. */
	unsigned int set[4] = {w0, 0, 0, 0};
	return __syscall4(SYS_rt_sigprocmask, how, (long)set, 0, 16);
}

static inline unsigned int pending_signals(void)
{
	/* Starts at zero, so a failed call reads as nothing pending. Only signals 1 to 32 are
	   reported. */
	unsigned int set[4] = {0, 0, 0, 0};
	__syscall2(SYS_rt_sigpending, (long)set, 16);
	return set[0];
}

/* Signals count from 1 and bits from 0: SIGPIPE, 13, gives 0x1000. Valid for 1 to 32. */
static inline unsigned int sigbit(int sig) { return 1u << (sig - 1); }

static inline void sleep_ms(long ms)
{
	/* 1500 ms becomes 1 s and 500000000 ns. A signal can cut the sleep short, as the remaining
	   time is not asked for. */
	struct timespec32 t = {ms / 1000, (ms % 1000) * 1000000};
	__syscall2(SYS_nanosleep, (long)&t, 0);
}

static inline long now_ms(void)
{
	long tv[2];
	__syscall2(SYS_gettimeofday, (long)tv, 0);
	return tv[0] * 1000 + tv[1] / 1000;
}

/* The number after key in a /proc file (the first when key is ""), or -1. */
static inline long proc_number(const char *path, const char *key)
{
	static char text[2048];
	int fd = (int)__syscall3(SYS_open, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return -1;
	/* A single read, so the key must lie within the first 2047 bytes; the last byte is kept for
	   the terminator. */
	long n = sys_read(fd, text, sizeof(text) - 1);
	sys_close(fd);
	if (n <= 0)
		return -1;
	text[n] = 0;
	/* An empty key matches at the start of the text, which is how the first number is found. */
	char *p = strstr(text, key);
	if (!p)
		return -1;
	p += strlen(key);
	while (*p == ' ')
		p++;
	/* Stops at the first character that is no digit, so "MemFree:   5120 kB" gives 5120. A key
	   with no digits after it gives 0, not -1. */
	long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return v;
}

/* What released objects must give back: the pty numbers, inodes, dentries
 * and files exactly, the vmalloc space exactly, and free memory within
 * what the slab caches keep as they fill and empty (a few hundred kB for a
 * thousand objects, against the kilobytes each would keep if it leaked). */
#define RELEASE_COUNTERS 6
static inline const char *release_counter(unsigned int i, const char **key, long *slack)
{
	static const struct {
		const char *path, *key;
		/* The lowest allowed value of after minus before; 0 asks for an exact match. */
		long slack;
	} counters[RELEASE_COUNTERS] = {
		{"/proc/sys/kernel/pty/nr", "", 0},	  {"/proc/sys/fs/inode-nr", "", 0},
		{"/proc/sys/fs/dentry-state", "", 0},	  {"/proc/sys/fs/file-nr", "", 0},
		{"/proc/meminfo", "VmallocUsed:", 0}, {"/proc/meminfo", "MemFree:", -256},
	};
	*key = counters[i].key;
	*slack = counters[i].slack;
	/* The caller must pass an index below RELEASE_COUNTERS, as it is not checked here. */
	return counters[i].path;
}

static inline void release_counters_read(long *out)
{
	for (unsigned int i = 0; i < RELEASE_COUNTERS; i++) {
		const char *key;
		long slack;
		const char *path = release_counter(i, &key, &slack);
		/* out needs room for RELEASE_COUNTERS values. A counter that cannot be read is stored as
		   -1, which the later check turns into a failure. */
		out[i] = proc_number(path, key);
	}
}

/* Checks every counter against before, naming what was done. */
static inline void release_counters_check(const char *what, const long *before)
{
	for (unsigned int i = 0; i < RELEASE_COUNTERS; i++) {
		const char *key;
		long slack;
		const char *path = release_counter(i, &key, &slack);
		long after = proc_number(path, key);
		char name[160];
		/* Counters without a key are named by the last part of their path, such as "file-nr". */
		snprintf(name, sizeof(name), "%s: %s %ld, then %ld", what, key[0] ? key : strrchr(path, '/') + 1, before[i],
			 after);
		/* With a slack of -256, MemFree going from 50000 to 49800 kB passes and to 49700 fails; a
		   rise passes too. */
		if (slack)
			CHECK(before[i] >= 0 && after - before[i] >= slack, name);
		else
			CHECK(before[i] >= 0 && after == before[i], name);
	}
}

static inline long wait_child(long pid, int *status)
{
	/* Options of 0 make this block until the child has ended. */
	return __syscall4(SYS_wait4, pid, (long)status, 0, 0);
}

#endif
