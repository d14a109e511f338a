/*
 * Objects that come in pairs and groups, released whichever goes last:
 * pipe ends, FIFO ends, pipes tied by tee, descriptors duplicated,
 * reopened through /proc or inherited by a child, epoll sets watching
 * each other and the event files, sealed memfds still mapped. Each
 * group is made and closed a few hundred times in each order; the open
 * files, inodes, dentries, vmalloc space and free memory come back.
 */
#include "user_calls.h"

#define SYS_open 4005
#define SYS_mknod 4014
#define SYS_mount 4021
#define SYS_ftruncate 4093
#define SYS_fcntl 4055
#define SYS_inotify_init1 4329
#define SYS_inotify_add_watch 4285

#define ELOOP_ 90
#define S_IFIFO 0010000
#define EPOLL_CTL_ADD 1
#define F_ADD_SEALS 1033

static long sys_open(const char *path, long flags) { return __syscall3(SYS_open, (long)path, flags, 0); }

struct epoll_event32 {
	unsigned int events, pad;
	unsigned long long data;
};

static long watch(long epfd, long fd)
{
	struct epoll_event32 e = {POLLIN | POLLOUT, 0, (unsigned long long)fd};
	return __syscall4(SYS_epoll_ctl, epfd, EPOLL_CTL_ADD, fd, (long)&e);
}

static void close_all(long *fds, int n, int reverse)
{
	for (int i = 0; i < n; i++)
		if (fds[reverse ? n - 1 - i : i] >= 0)
			sys_close((int)fds[reverse ? n - 1 - i : i]);
}

/* Each group fills fds (-1 where an open failed) and returns how many
 * slots it used; what went wrong is counted here. */
static int group_faults;
static int fault(const char *what)
{
	if (group_faults++ < 4)
		printf("pairs: %s\n", what);
	return 0;
}
static int pipe_pair(long *fds)
{
	int p[2];
	if (sys_pipe2(p, O_NONBLOCK))
		return fault("pipe2");
	sys_write(p[1], "x", 1);
	fds[0] = p[0];
	fds[1] = p[1];
	return 2;
}

static int tee_pipes(long *fds)
{
	int a[2], b[2];
	if (sys_pipe2(a, O_NONBLOCK))
		return fault("pipe2");
	if (sys_pipe2(b, O_NONBLOCK)) {
		sys_close(a[0]);
		sys_close(a[1]);
		return fault("pipe2");
	}
	sys_write(a[1], "tee", 3);
	if (__syscall4(SYS_tee, a[0], b[1], 3, 2 /* SPLICE_F_NONBLOCK */) != 3)
		fault("tee");
	fds[0] = a[0];
	fds[1] = b[1];
	fds[2] = a[1];
	fds[3] = b[0];
	return 4;
}

static int fifo_ends(long *fds)
{
	fds[0] = sys_open("/tmp/pairs/fifo", O_RDONLY | O_NONBLOCK);
	fds[1] = sys_open("/tmp/pairs/fifo", O_WRONLY | O_NONBLOCK);
	fds[2] = sys_open("/tmp/pairs/fifo", O_RDWR);
	if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0)
		fault("FIFO open");
	sys_write((int)fds[1], "fifo", 4);
	return 3;
}

/* A FIFO whose name goes while both ends are open. */
static int unlinked_fifo(long *fds)
{
	__syscall3(SYS_mknod, (long)"/tmp/pairs/gone", S_IFIFO | 0600, 0);
	fds[0] = sys_open("/tmp/pairs/gone", O_RDONLY | O_NONBLOCK);
	fds[1] = sys_open("/tmp/pairs/gone", O_WRONLY | O_NONBLOCK);
	__syscall1(SYS_unlink, (long)"/tmp/pairs/gone");
	if (fds[0] < 0 || fds[1] < 0)
		fault("FIFO open");
	sys_write((int)fds[1], "f", 1);
	return 2;
}

/* Copies: dup, dup2 onto a fresh number, a reopening through /proc, and a
 * child that holds them all and closes them in its own order. */
static int copies(long *fds)
{
	int p[2];
	if (sys_pipe2(p, O_NONBLOCK))
		return fault("pipe2");
	char path[32];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", p[0]);
	fds[0] = p[0];
	fds[1] = p[1];
	fds[2] = __syscall1(SYS_dup, p[1]);
	fds[3] = __syscall2(SYS_dup2, p[0], 60);
	fds[4] = sys_open(path, O_RDONLY | O_NONBLOCK);
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		sys_write(p[1], "c", 1);
		for (int i = 4; i >= 0; i--)
			sys_close((int)fds[i]);
		__syscall1(SYS_exit, 0);
	}
	int status;
	wait_child(pid, &status);
	for (int i = 2; i < 5; i++)
		if (fds[i] < 0)
			fault("a copy");
	return 5;
}

/* Two epoll sets, one watching the other, a pipe and the event files;
 * the loop the other way round is refused. */
static int epoll_group(long *fds)
{
	int p[2];
	if (sys_pipe2(p, O_NONBLOCK))
		return fault("pipe2");
	unsigned int mask[4] = {sigbit(SIGUSR1), 0, 0, 0};
	long timer_spec[4] = {0, 0, 0, 50000000};
	fds[0] = __syscall1(SYS_epoll_create1, 0);
	fds[1] = __syscall1(SYS_epoll_create1, 0);
	fds[2] = p[0];
	fds[3] = p[1];
	fds[4] = __syscall2(SYS_eventfd2, 1, 0);
	fds[5] = __syscall2(SYS_timerfd_create, 1, 0);
	fds[6] = __syscall4(SYS_signalfd4, -1, (long)mask, 16, 0);
	fds[7] = __syscall1(SYS_inotify_init1, 0);
	for (int i = 0; i < 8; i++)
		if (fds[i] < 0)
			fault(i == 4 ? "eventfd2" : i == 5 ? "timerfd_create" : i == 6 ? "signalfd4" : "inotify_init1");
	if (__syscall4(SYS_timerfd_settime, fds[5], 0, (long)timer_spec, 0))
		fault("timerfd_settime");
	if (__syscall3(SYS_inotify_add_watch, fds[7], (long)"/tmp/pairs", 0xfff) < 0)
		fault("inotify_add_watch");
	if (watch(fds[0], fds[1]))
		fault("one epoll set watching another");
	if (watch(fds[1], fds[0]) != -ELOOP_)
		fault("the loop of epoll sets refused");
	for (int i = 2; i < 8; i++)
		if (watch(fds[i & 1], fds[i]))
			fault("an epoll set watching a file");
	return 8;
}

/* A sealed memfd with a shared mapping. */
static long memfd_map;
static int sealed_memfd(long *fds)
{
	fds[0] = __syscall2(SYS_memfd_create, (long)"pairs", 2 /* MFD_ALLOW_SEALING */);
	if (fds[0] < 0)
		return fault("memfd_create");
	memfd_map = 0;
	if (__syscall2(SYS_ftruncate, fds[0], 8192))
		fault("ftruncate");
	long map = __syscall6(SYS_mmap, 0, 8192, 3, 1 /* MAP_SHARED */, fds[0], 0);
	if (map < 0 && map > -4096)
		return fault("mmap") + 1;
	memfd_map = map;
	*(volatile char *)memfd_map = 1;
	if (__syscall3(SYS_fcntl, fds[0], F_ADD_SEALS, 2 | 4 /* SHRINK, GROW */))
		fault("F_ADD_SEALS");
	return 1;
}

static const struct group {
	const char *name;
	int (*make)(long *fds);
} groups[] = {
	{"pipe ends", pipe_pair},
	{"pipes tied by tee", tee_pipes},
	{"FIFO ends", fifo_ends},
	{"an unlinked FIFO's ends", unlinked_fifo},
	{"duplicated, reopened and inherited descriptors", copies},
	{"epoll sets and event files", epoll_group},
	{"a sealed and mapped memfd", sealed_memfd},
};

static void test_groups(void)
{
	for (unsigned int g = 0; g < sizeof(groups) / sizeof(groups[0]); g++) {
		for (int reverse = 0; reverse < 2; reverse++) {
			long before[RELEASE_COUNTERS];
			for (int round = 0; round < 2; round++) {
				/* The first round fills the caches and looks up the counters. */
				int n = round ? 300 : 16;
				release_counters_read(before);
				group_faults = 0;
				for (int i = 0; i < n; i++) {
					long fds[8];
					int count = groups[g].make(fds);
					/* A memfd's mapping goes after its file, or before. */
					int mapped = groups[g].make == sealed_memfd && memfd_map;
					if (mapped && reverse)
						__syscall2(SYS_munmap, memfd_map, 8192);
					close_all(fds, count, reverse);
					if (mapped && !reverse)
						__syscall2(SYS_munmap, memfd_map, 8192);
				}
				sleep_ms(20);
				char what[128];
				snprintf(what, sizeof(what), "%d times %s, closed %s", n, groups[g].name,
					 reverse ? "last made first" : "first made first");
				if (round) {
					CHECK_EQ(group_faults, 0, what);
					release_counters_check(what, before);
				}
			}
		}
	}
}

int main(void)
{
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	__syscall2(SYS_mkdir, (long)"/tmp", 01777);
	__syscall2(SYS_mkdir, (long)"/tmp/pairs", 0755);
	CHECK_EQ(__syscall3(SYS_mknod, (long)"/tmp/pairs/fifo", S_IFIFO | 0600, 0), 0, "mkfifo");
	test_groups();
	return quarn_test_finish();
}
