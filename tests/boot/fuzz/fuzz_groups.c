/*
 * Groups of related objects that a worker opens, ties together and closes
 * in every order, as pseudo-calls among the random ones: pseudo-terminal
 * pairs, pipe ends, FIFOs, duplicated descriptors and descriptors reopened
 * through /proc or inherited by a child that closes them its own way,
 * epoll sets watching each other and everything else, eventfd, timerfd,
 * signalfd and inotify files, sealed memfds and System V objects. What a
 * group opens joins the descriptor pool, where the random calls (close
 * and dup2 among them) and later groups find it.
 */
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuzz.h"

#define SYS_mknod 4014
#define SYS_ioctl 4054
#define SYS_fcntl 4055
#define SYS_ftruncate 4093
#define SYS_ipc 4117
#define SYS_poll 4188
#define SYS_epoll_ctl 4249
#define SYS_epoll_wait 4250
#define SYS_inotify_add_watch 4285
#define SYS_splice 4304
#define SYS_tee 4306
#define SYS_timerfd_create 4321
#define SYS_timerfd_settime 4323
#define SYS_signalfd4 4324
#define SYS_eventfd2 4325
#define SYS_epoll_create1 4326
#define SYS_dup3 4327
#define SYS_init_module 4128
#define SYS_recvmsg 4177
#define SYS_sendmsg 4179
#define SYS_shutdown 4182
#define SYS_socket 4183
#define SYS_pipe2 4328
#define SYS_inotify_init1 4329
#define SYS_memfd_create 4354

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_NONBLOCK 0x80
#define O_NOCTTY 0x800
#define O_DIRECT 0x8000
#define O_CLOEXEC 0x80000
#define F_DUPFD 0
#define F_DUPFD_CLOEXEC 1030
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define S_IFIFO 0010000

const char *const group_names[NGROUPS] = {
	"group:pty", "group:pipe", "group:fifo", "group:dup", "group:inherit", "group:epoll",
	"group:events", "group:memfd", "group:sysv", "group:close", "group:splice", "group:socket",
};

static long sys_open(const char *path, long flags) { return __syscall3(SYS_open, (long)path, flags, 0); }

static long random_fd(void) { return pool_size ? pool[below((unsigned int)pool_size)] : -1; }

/* Some bytes written to a descriptor without waiting. */
static void nudge(long fd)
{
	static const char bytes[] = "fuzz\n\x03\x04\x1a\r";
	if (fd >= 0)
		__syscall3(SYS_write, fd, (long)bytes, below(sizeof(bytes)));
}

/* A master, unlocked or not, its slave opened once, twice or not at all,
 * bytes in flight both ways. */
static long group_pty(void)
{
	long master = sys_open("/dev/ptmx", O_RDWR | (below(2) ? O_NOCTTY : 0) | (below(2) ? O_NONBLOCK : 0));
	if (master < 0)
		return master;
	int at = pool_add(master);
	unsigned int index = 0, unlock = below(5) ? 0 : 1;
	__syscall3(SYS_ioctl, master, 0x80045431 /* TIOCSPTLCK */, (long)&unlock);
	if (__syscall3(SYS_ioctl, master, 0x40045430 /* TIOCGPTN */, (long)&index))
		return 0;
	char slave[32];
	snprintf(slave, sizeof(slave), "/dev/pts/%u", index);
	for (unsigned int n = below(3); n; n--) {
		long fd = sys_open(slave, O_RDWR | O_NOCTTY | (below(2) ? O_NONBLOCK : 0));
		pool_add(fd);
		nudge(fd);
	}
	nudge(master);
	/* The master closed first now and then, the slaves left open. */
	if (below(4) == 0 && at >= 0 && pool[at] == master) {
		__syscall1(SYS_close, master);
		pool_forget(at);
	}
	return 0;
}

static long group_pipe(void)
{
	static const long flags[] = {0, O_NONBLOCK, O_CLOEXEC, O_DIRECT, O_NONBLOCK | O_DIRECT};
	int fds[2];
	long r = __syscall2(SYS_pipe2, (long)fds, flags[below(5)]);
	if (r)
		return r;
	int at[2] = {pool_add(fds[0]), pool_add(fds[1])};
	if (below(2))
		__syscall3(SYS_write, fds[1], (long)"pipe", 4);
	/* One end closed at once, the other left to the pool. */
	unsigned int end = below(2);
	if (below(3) == 0 && at[end] >= 0 && pool[at[end]] == fds[end]) {
		__syscall1(SYS_close, fds[end]);
		pool_forget(at[end]);
	}
	return 0;
}

/* A FIFO in the tree, opened for reading, writing or both, in some order;
 * its name removed while it is open now and then. */
static long group_fifo(void)
{
	char name[64];
	snprintf(name, sizeof(name), SCRATCH "/fifo%u", below(8));
	__syscall3(SYS_mknod, (long)name, S_IFIFO | 0666, 0);
	static const long modes[] = {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK, O_RDWR, O_RDWR | O_NONBLOCK};
	long last = -1;
	for (unsigned int n = 1 + below(3); n; n--) {
		last = sys_open(name, modes[below(4)]);
		pool_add(last);
	}
	nudge(last);
	if (below(3) == 0)
		__syscall1(SYS_unlink, (long)name);
	return last < 0 ? last : 0;
}

/* Copies of descriptors: dup, dup2 and dup3 onto other pool entries,
 * F_DUPFD, and reopening through /proc/self/fd. */
static long group_dup(void)
{
	long fd = random_fd();
	long r;
	switch (below(5)) {
	case 0: r = __syscall1(SYS_dup, fd); break;
	case 1: r = __syscall2(SYS_dup2, fd, random_fd()); break;
	case 2: r = __syscall3(SYS_dup3, fd, below(64), below(2) ? O_CLOEXEC : 0); break;
	case 3: r = __syscall3(SYS_fcntl, fd, below(2) ? F_DUPFD : F_DUPFD_CLOEXEC, below(64)); break;
	default: {
		char path[32];
		snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
		r = sys_open(path, below(2) ? O_RDONLY | O_NONBLOCK : O_RDWR | O_NONBLOCK);
	}
	}
	pool_add(r);
	return r < 0 ? r : 0;
}

/* A child inherits the pool, closes part of it in its own order and
 * exits, while the worker keeps its copies. */
static long group_inherit(void)
{
	unsigned int order[POOL_MAX];
	unsigned int n = (unsigned int)pool_size;
	for (unsigned int i = 0; i < n; i++)
		order[i] = i;
	for (unsigned int i = n; i > 1; i--) {
		unsigned int j = below(i), t = order[i - 1];
		order[i - 1] = order[j];
		order[j] = t;
	}
	unsigned int closes = below(n + 1);
	long pid = fork();
	if (pid < 0)
		return pid;
	if (pid == 0) {
		for (unsigned int i = 0; i < closes; i++)
			__syscall1(SYS_close, pool[order[i]]);
		_exit(0);
	}
	int status;
	__syscall4(SYS_wait4, pid, (long)&status, 0, 0);
	return 0;
}

/* One to three epoll sets, each watching random descriptors, the other
 * sets and itself (the kernel refuses loops), then one look at them. */
static long group_epoll(void)
{
	long sets[3];
	unsigned int n = 1 + below(3);
	for (unsigned int i = 0; i < n; i++) {
		sets[i] = __syscall1(SYS_epoll_create1, below(2) ? O_CLOEXEC : 0);
		pool_add(sets[i]);
	}
	for (unsigned int k = below(8); k; k--) {
		unsigned int events[4] = {next_random() & 0xe000001f, 0, next_random(), next_random()};
		long target = below(3) ? random_fd() : sets[below(n)];
		__syscall4(SYS_epoll_ctl, sets[below(n)], 1 + below(3), target, (long)events);
	}
	static unsigned int out[4 * 8];
	return __syscall4(SYS_epoll_wait, sets[0], (long)out, 8, 0);
}

/* eventfd, timerfd, signalfd and inotify files, armed and watched. */
static long group_events(void)
{
	long fd = __syscall2(SYS_eventfd2, below(4), below(2) ? O_NONBLOCK : 1 /* EFD_SEMAPHORE */);
	pool_add(fd);
	if (fd >= 0 && below(2)) {
		unsigned long long v = below(3);
		__syscall3(SYS_write, fd, (long)&v, 8);
	}
	fd = __syscall2(SYS_timerfd_create, below(2), below(2) ? O_NONBLOCK : 0);
	pool_add(fd);
	if (fd >= 0) {
		long spec[4] = {0, (long)below(2) * 10000000, 0, 1000000 + (long)below(5) * 1000000};
		__syscall4(SYS_timerfd_settime, fd, below(2), (long)spec, 0);
	}
	unsigned int mask[4] = {next_random() & 0x3fffffff, 0, 0, 0};
	fd = __syscall4(SYS_signalfd4, below(3) ? -1 : random_fd(), (long)mask, below(8) ? 16 : 8,
			below(2) ? O_NONBLOCK : 0);
	pool_add(fd);
	fd = __syscall1(SYS_inotify_init1, below(2) ? O_NONBLOCK : 0);
	pool_add(fd);
	if (fd >= 0) {
		for (unsigned int k = below(4); k; k--)
			__syscall3(SYS_inotify_add_watch, fd, gen_path(), next_random() & 0x7fff0fff);
	}
	return 0;
}

/* A memfd with some seals: sized, written, mapped, sealed, tried again. */
static long group_memfd(void)
{
	long fd = __syscall2(SYS_memfd_create, (long)"fuzz", 2 /* MFD_ALLOW_SEALING */ | below(2));
	if (fd < 0)
		return fd;
	pool_add(fd);
	long size = (long)below(4) * 4096 + (long)below(4096);
	__syscall2(SYS_ftruncate, fd, size);
	__syscall3(SYS_write, fd, (long)"memfd", 5);
	long map = -1;
	if (below(2)) {
		map = __syscall6(SYS_mmap, 0, 8192, 3, below(2) ? 1 : 2, fd, 0);
		if (map < 0 || (unsigned long)map >= 0x80000000ul)
			map = -1;
	}
	__syscall3(SYS_fcntl, fd, F_ADD_SEALS, next_random() & 0xf);
	__syscall2(SYS_ftruncate, fd, (long)below(3) * 4096);
	__syscall3(SYS_write, fd, (long)"again", 5);
	__syscall3(SYS_fcntl, fd, F_GET_SEALS, 0);
	if (map >= 0 && below(2))
		__syscall2(SYS_munmap, map, 8192);
	return 0;
}

/* Semaphore sets, message queues and shared segments, private or under
 * a few keys, used, attached and removed in some order. */
static long group_sysv(void)
{
	static long semarg[4];
	long key = below(2) ? 0 /* IPC_PRIVATE */ : 0x46555a00 + (long)below(4);
	long flags = 0x200 /* IPC_CREAT */ | (below(2) ? 0666 : 0600) | (below(4) ? 0 : 0x400 /* IPC_EXCL */);
	switch (below(3)) {
	case 0: {
		long id = __syscall6(SYS_ipc, 2 /* SEMGET */, key, 1 + below(8), flags, 0, 0);
		if (id < 0)
			return id;
		short op[3] = {(short)below(4), (short)(below(3) - 1), 0x800 /* IPC_NOWAIT */};
		__syscall6(SYS_ipc, 1 /* SEMOP */, id, 1, 0, (long)op, 0);
		if (below(2))
			__syscall6(SYS_ipc, 3 /* SEMCTL */, id, 0, 0 /* IPC_RMID */, (long)&semarg, 0);
		return 0;
	}
	case 1: {
		long id = __syscall6(SYS_ipc, 13 /* MSGGET */, key, flags, 0, 0, 0);
		if (id < 0)
			return id;
		long msg[4] = {1 + (long)below(3), 0x66757a7a, 0, 0};
		__syscall6(SYS_ipc, 11 /* MSGSND */, id, 4 + below(12), 0x800, (long)msg, 0);
		if (below(2)) {
			long kludge[2] = {(long)msg, 0};
			__syscall6(SYS_ipc, 12 /* MSGRCV */, id, 12, 0x800, (long)kludge, 0);
		}
		if (below(2))
			__syscall6(SYS_ipc, 14 /* MSGCTL */, id, 0, 0, 0, 0);
		return 0;
	}
	default: {
		long id = __syscall6(SYS_ipc, 23 /* SHMGET */, key, (long)(1 + below(3)) * 4096, flags, 0, 0);
		if (id < 0)
			return id;
		unsigned long at = 0;
		long r = __syscall6(SYS_ipc, 21 /* SHMAT */, id, below(2) ? 0x1000 /* SHM_RDONLY */ : 0, (long)&at, 0, 0);
		if (below(2))
			__syscall6(SYS_ipc, 24 /* SHMCTL */, id, 0 /* IPC_RMID */, 0, 0, 0);
		if (r == 0 && at && below(2))
			__syscall6(SYS_ipc, 22 /* SHMDT */, 0, 0, 0, (long)at, 0);
		return 0;
	}
	}
}

/* Part of the pool closed, in a random order. */
static long group_close(void)
{
	for (unsigned int n = below((unsigned int)pool_size + 1); n && pool_size; n--) {
		int i = (int)below((unsigned int)pool_size);
		__syscall1(SYS_close, pool[i]);
		pool_forget(i);
	}
	return 0;
}

/* Data moved between pool descriptors by splice and tee, without waiting. */
static long group_splice(void)
{
	long in = random_fd(), out = random_fd();
	if (below(2))
		return __syscall6(SYS_splice, in, 0, out, 0, below(8192), 0x2 /* SPLICE_F_NONBLOCK */ | below(2) * 4);
	return __syscall4(SYS_tee, in, out, below(8192), 0x2);
}

/* A socket of a live family, datagrams sent through it (passing pool
 * descriptors now and then) and read back or left queued; it joins the
 * pool, so a socket in flight may carry itself. */
static long group_socket(void)
{
	static const long types[] = {1, 5, 1 | 0x80, 5 | 0x80080};
	long s = __syscall3(SYS_socket, gen_family(), types[below(4)], below(2));
	if (s < 0)
		return s;
	pool_add(s);
	for (unsigned int n = below(4); n; n--) {
		unsigned int control[8] = {16, 0xffff, 1, (unsigned int)random_fd(), 0, 0, 0, 0};
		char byte = 'f';
		unsigned int iov[2] = {(unsigned int)&byte, 1};
		unsigned int msg[7] = {0, 0, (unsigned int)iov, 1, (unsigned int)control, below(2) ? 16u : 0u, 0};
		__syscall3(SYS_sendmsg, s, (long)msg, 0x40 /* MSG_DONTWAIT */);
	}
	if (below(2)) {
		char buf[64];
		unsigned int room[16];
		unsigned int iov[2] = {(unsigned int)buf, sizeof(buf)};
		unsigned int msg[7] = {0, 0, (unsigned int)iov, 1, (unsigned int)room, below(4) * 16, 0};
		__syscall3(SYS_recvmsg, s, (long)msg, 0x40 | (below(4) ? 0 : 0x40000000 /* MSG_CMSG_CLOEXEC */));
	}
	if (below(3) == 0)
		__syscall2(SYS_shutdown, s, below(3));
	return 0;
}

void load_socket_families(void)
{
	static char image[64 * 1024];
	long fd = sys_open("/lib/modules/loop_family.ko", O_RDONLY);
	long len = 0, got;
	while (fd >= 0 && len < (long)sizeof(image) && (got = __syscall3(SYS_read, fd, (long)(image + len),
									  sizeof(image) - len)) > 0)
		len += got;
	if (fd >= 0)
		__syscall1(SYS_close, fd);
	if (len > 0 && __syscall3(SYS_init_module, (long)image, len, (long)""))
		printf("fuzz: loop_family.ko did not load\n");
}

static long group(unsigned int k)
{
	switch (k) {
	case 0: return group_pty();
	case 1: return group_pipe();
	case 2: return group_fifo();
	case 3: return group_dup();
	case 4: return group_inherit();
	case 5: return group_epoll();
	case 6: return group_events();
	case 7: return group_memfd();
	case 8: return group_sysv();
	case 9: return group_close();
	case 10: return group_splice();
	default: return group_socket();
	}
}

/* A group draws from a side stream: what it does next depends on what its
 * calls returned. */
long run_group(unsigned int k)
{
	unsigned int main_state = stream_branch();
	long r = group(k);
	stream_return(main_state);
	return r;
}
