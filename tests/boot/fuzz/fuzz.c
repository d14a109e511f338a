/*
 * The system-call fuzzer: a supervisor (root) and its workers (uid 1000,
 * no capabilities, no controlling terminal, stdio on /dev/null).
 *
 *   fuzz [-p VALUE] [-R] [-x NR,NR...] [-w WORKERS] [-n CALLS] [-i PER_INCARNATION] SEED[,SEED...]...
 *       runs CALLS calls for each seed; a worker incarnation makes up to
 *       PER_INCARNATION calls and a worker that dies is counted and
 *       restarted with the next incarnation (each start is printed); -x
 *       leaves the listed call numbers out.
 *       Prints the figures and checks that no oops and no hang happened.
 *   fuzz [-p VALUE] replay SEED INCARNATION
 *       runs that one incarnation again in the foreground and prints its
 *       last calls if it oopses or hangs.
 *
 * A worker's calls follow from its seed and incarnation alone. Before each
 * call it stores the call in a ring shared with the supervisor, which
 * prints the last calls of a worker that oopsed ("BUG:" or "Oops" in the
 * kernel log, read from /dev/kmsg) or hung (not reaped 10 s after SIGKILL;
 * its /proc/<pid>/syscall and stack are printed). -p adds VALUE, the
 * planted argument of the harness's own test kernels, to the integer pool;
 * -R replays the incarnation of the first oops at the end of a run.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuzz_calls.h"

long fuzz_call(long nr, long a, long b, long c, long d, long e, long f);

#define SYS_umask 4060
#define SYS_setrlimit 4075
#define SYS_setgroups 4081
#define SYS_setitimer 4104
#define SYS_setsid 4066
#define SYS_prctl 4192
#define SYS_rt_sigaction 4194
#define SYS_rt_sigprocmask 4195
#define SYS_times 4043
#define SYS_eventfd2 4325
#define SYS_pipe2 4328
#define SYS_epoll_create1 4326
#define SYS_timerfd_create 4321
#define SYS_memfd_create 4354
#define SYS_mount 4021
#define SYS_umount2 4052
#define SYS_ipc 4117

#define PROT_NONE 0
#define PROT_RW 3
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x800

#define RING 32
/* Where a replayed worker prints its calls (stdio is /dev/null). */
#define REPLAY_FD 200
#define SLOT_MAGIC 0x46555a5a
#define MAX_WORKERS 4
#define NR_FIRST 3990
#define NR_LAST 4373
#define NR_SPAN (NR_LAST - NR_FIRST + 1)

/* What a worker leaves for its supervisor: one page each. */
struct call_record {
	unsigned int index, nr;
	long args[6];
};
struct worker_slot {
	unsigned int magic, seed, incarnation, count, ok;
	unsigned int ok_bits[(NR_SPAN + 31) / 32];
	struct call_record ring[RING];
};

static struct worker_slot *slots;
static int planted;
/* -R: after a run with an oops, replay the incarnation that had it. */
static int replay_failure;
/* How long an incarnation may run before it is killed (emulated ms). */
static unsigned long deadline_ms = 1000;
/* Calls left out of a run (-x): known faults waiting for their owners. */
static unsigned int excluded[16];
static int nexcluded;
static int verbose_supervisor = 1;

/* ---- Random numbers: xorshift32, one stream per seed and incarnation ---- */

static unsigned int rng;
static unsigned int next_random(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 17;
	rng ^= rng << 5;
	return rng;
}
static unsigned int below(unsigned int n) { return n ? next_random() % n : 0; }

static void seed_stream(unsigned int seed, unsigned int incarnation)
{
	rng = seed * 2654435761u ^ (incarnation + 1) * 40503u ^ 0x9e3779b9u;
	if (!rng)
		rng = 1;
	for (int i = 0; i < 8; i++)
		next_random();
}

/* ---- The worker's world ------------------------------------------------- */

/* The valid buffer, followed by an unmapped guard page. */
#define ARENA_SIZE (64 * 1024)
static unsigned char *arena;
static int pool[24];
static int pool_size;

static const char *const paths[] = {
	"/scratch/f0", "/scratch/f1", "/scratch/d0", "/scratch/d0/f", "/scratch/l0", "/scratch/fifo",
	"/scratch/new", ".", "..", "/", "/dev/null", "/dev/zero", "/dev/ptmx", "/dev/tty", "/proc/self/status",
	"/proc/self/maps", "/proc/sys/kernel/hostname", "/sys/kernel", "/nonexistent/x", "", "f0", "d0/../f1",
	"/scratch/f0/not-a-dir", "/proc/1/mem", "/tmp",
};
#define NPATHS (sizeof(paths) / sizeof(paths[0]))

static const unsigned int boundaries[] = {
	0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 63, 64, 100, 127, 128, 255, 256, 1023, 1024, 4095, 4096,
	4097, 8192, 65535, 65536, 65537, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffe, 0x7fff8000,
	0x80000001, 0xffff, 0x10000000,
};
#define NBOUND (sizeof(boundaries) / sizeof(boundaries[0]))

static long gen_int(void)
{
	unsigned int r = below(10);
	if (planted && r == 0)
		return planted;
	if (r < 4)
		return (long)boundaries[below(NBOUND)];
	if (r < 7)
		return (long)below(65);
	return (long)next_random();
}

static long gen_size(void)
{
	unsigned int r = below(4);
	if (r < 2)
		return (long)boundaries[below(NBOUND)];
	if (r == 2)
		return (long)below(512);
	return (long)next_random();
}

static long gen_flags(void)
{
	switch (below(5)) {
	case 0: return 0;
	case 1: return (long)0xffffffff;
	case 2: return 1L << below(32);
	case 3: return (long)(next_random() & next_random());
	default: return (long)next_random();
	}
}

static long gen_pointer(void)
{
	unsigned int r = below(20);
	if (r < 10) {
		/* Valid, with fresh random bytes where it points. */
		unsigned int off = below(ARENA_SIZE - 256) & ~3u;
		for (int i = 0; i < 16; i++)
			((unsigned int *)(arena + off))[i] = next_random();
		return (long)(arena + off);
	}
	switch (r) {
	case 10: return 0;
	case 11: return (long)(0x00001000 + (below(16) << 12));	/* below the program */
	case 12: return (long)(arena + below(ARENA_SIZE - 16)) | 1;	/* misaligned */
	case 13: return (long)(0x7fff8000 - 16 + below(64));	/* around the user limit */
	case 14: return (long)(0x80000000u + (next_random() & 0x3fffffff)); /* kernel space */
	case 15: return (long)(arena + ARENA_SIZE - below(32));	/* straddles into the guard */
	case 16: return (long)(0xfffff000u + below(4096));
	case 17: return (long)next_random();
	default: return (long)(arena + below(ARENA_SIZE));
	}
}

static long gen_path(void)
{
	if (below(10) < 7) {
		const char *p = paths[below(NPATHS)];
		char *at = (char *)arena + ARENA_SIZE - 4096 + below(16) * 128;
		strncpy(at, p, 127);
		at[127] = 0;
		return (long)at;
	}
	if (below(4) == 0) {
		/* A name longer than any limit, unterminated to the guard page. */
		char *at = (char *)arena + ARENA_SIZE - 4096 + 2048;
		memset(at, 'a', 2048);
		return (long)at;
	}
	return gen_pointer();
}

static long gen_fd(void)
{
	unsigned int r = below(10);
	if (r < 7 && pool_size)
		return pool[below((unsigned int)pool_size)];
	if (r == 7)
		return -1;
	if (r == 8)
		return (long)below(3);
	return (long)below(1100);
}

static long gen_pid(void)
{
	switch (below(6)) {
	case 0: return 0;
	case 1: return -1;
	case 2: return getpid();
	case 3: return 1;
	case 4: return (long)below(200);
	default: return (long)next_random();
	}
}

static long gen_signal(void) { return below(8) ? (long)below(66) : (long)next_random(); }

static long gen_any(void)
{
	switch (below(7)) {
	case 0: return gen_int();
	case 1: return gen_pointer();
	case 2: return gen_fd();
	case 3: return gen_flags();
	case 4: return gen_size();
	case 5: return gen_path();
	default: return gen_pid();
	}
}

static long gen_arg(char type)
{
	switch (type) {
	case 'i': return gen_int();
	case 'n': return gen_size();
	case 'l': return gen_flags();
	case 'p': return gen_pointer();
	case 's': return gen_path();
	case 'f': return gen_fd();
	case 't': return gen_pid();
	case 'g': return gen_signal();
	default: return gen_any();
	}
}

/* The argument types of the calls that have them spelled out: i integer,
 * n size, l flags, p pointer, s path, f descriptor, t pid, g signal; the
 * rest get anything. */
static const struct {
	const char *name, *types;
} call_types[] = {
	{"read", "fpn"}, {"write", "fpn"}, {"open", "sli"}, {"close", "f"}, {"waitpid", "tpl"},
	{"creat", "si"}, {"link", "ss"}, {"unlink", "s"}, {"chdir", "s"}, {"time", "p"}, {"mknod", "sii"},
	{"chmod", "si"}, {"lchown", "sii"}, {"lseek", "fii"}, {"mount", "sssl"}, {"umount", "s"},
	{"setuid", "i"}, {"stime", "p"}, {"ptrace", "itpp"}, {"alarm", "i"}, {"utime", "sp"},
	{"access", "si"}, {"nice", "i"}, {"kill", "tg"}, {"rename", "ss"}, {"mkdir", "si"}, {"rmdir", "s"},
	{"dup", "f"}, {"pipe", "p"}, {"times", "p"}, {"brk", "p"}, {"setgid", "i"}, {"signal", "gp"},
	{"umount2", "sl"}, {"ioctl", "fip"}, {"fcntl", "fix"}, {"setpgid", "tt"}, {"umask", "i"},
	{"chroot", "s"}, {"ustat", "ip"}, {"dup2", "ff"}, {"sigaction", "gpp"}, {"setreuid", "ii"},
	{"setregid", "ii"}, {"sigpending", "p"}, {"sethostname", "pn"}, {"setrlimit", "ip"},
	{"getrlimit", "ip"}, {"getrusage", "ip"}, {"gettimeofday", "pp"}, {"settimeofday", "pp"},
	{"getgroups", "ip"}, {"setgroups", "ip"}, {"symlink", "ss"}, {"readlink", "spn"},
	{"reboot", "iiip"}, {"readdir", "fpi"}, {"mmap", "pnllfi"}, {"munmap", "pn"}, {"truncate", "si"},
	{"ftruncate", "fi"}, {"fchmod", "fi"}, {"fchown", "fii"}, {"getpriority", "it"},
	{"setpriority", "iti"}, {"statfs", "sp"}, {"fstatfs", "fp"}, {"syslog", "ipn"},
	{"setitimer", "ipp"}, {"getitimer", "ip"}, {"stat", "sp"}, {"lstat", "sp"}, {"fstat", "fp"},
	{"wait4", "tplp"}, {"sysinfo", "p"}, {"fsync", "f"}, {"clone", "lpppp"}, {"setdomainname", "pn"},
	{"uname", "p"}, {"adjtimex", "p"}, {"mprotect", "pnl"}, {"sigprocmask", "ipp"}, {"getpgid", "t"},
	{"fchdir", "f"}, {"personality", "l"}, {"_llseek", "fiipi"}, {"getdents", "fpn"},
	{"_newselect", "ipppp"}, {"flock", "fl"}, {"msync", "pnl"}, {"readv", "fpi"}, {"writev", "fpi"},
	{"cacheflush", "pni"}, {"getsid", "t"}, {"fdatasync", "f"}, {"mlock", "pn"}, {"munlock", "pn"},
	{"mlockall", "l"}, {"sched_setparam", "tp"}, {"sched_getparam", "tp"},
	{"sched_setscheduler", "tip"}, {"sched_getscheduler", "t"}, {"sched_rr_get_interval", "tp"},
	{"nanosleep", "pp"}, {"mremap", "pnnlp"}, {"setresuid", "iii"}, {"getresuid", "ppp"},
	{"poll", "pii"}, {"setresgid", "iii"}, {"getresgid", "ppp"}, {"prctl", "ixxxx"},
	{"rt_sigaction", "gppn"}, {"rt_sigprocmask", "ippn"}, {"rt_sigpending", "pn"},
	{"rt_sigtimedwait", "pppn"}, {"rt_sigqueueinfo", "tgp"}, {"rt_sigsuspend", "pn"},
	{"pread64", "fpniii"}, {"pwrite64", "fpniii"}, {"chown", "sii"}, {"getcwd", "pn"},
	{"capget", "pp"}, {"capset", "pp"}, {"sigaltstack", "pp"}, {"sendfile", "ffpn"},
	{"mmap2", "pnllfi"}, {"truncate64", "siii"}, {"ftruncate64", "fiii"}, {"stat64", "sp"},
	{"lstat64", "sp"}, {"fstat64", "fp"}, {"pivot_root", "ss"}, {"mincore", "pnp"},
	{"getdents64", "fpn"}, {"fcntl64", "fix"}, {"readahead", "fiin"}, {"setxattr", "sspnl"},
	{"lsetxattr", "sspnl"}, {"fsetxattr", "fspnl"}, {"getxattr", "sspn"}, {"lgetxattr", "sspn"},
	{"fgetxattr", "fspn"}, {"listxattr", "spn"}, {"llistxattr", "spn"}, {"flistxattr", "fpn"},
	{"removexattr", "ss"}, {"lremovexattr", "ss"}, {"fremovexattr", "fs"}, {"tkill", "tg"},
	{"sendfile64", "ffpn"}, {"futex", "pilppi"}, {"sched_setaffinity", "tnp"},
	{"sched_getaffinity", "tnp"}, {"epoll_create", "i"}, {"epoll_ctl", "fifp"},
	{"epoll_wait", "fpii"}, {"set_tid_address", "p"}, {"statfs64", "snp"}, {"fstatfs64", "fnp"},
	{"timer_create", "ipp"}, {"timer_settime", "ilpp"}, {"timer_gettime", "ip"},
	{"clock_settime", "ip"}, {"clock_gettime", "ip"}, {"clock_getres", "ip"},
	{"clock_nanosleep", "ilpp"}, {"tgkill", "ttg"}, {"utimes", "sp"}, {"waitid", "itplp"},
	{"inotify_add_watch", "fsl"}, {"inotify_rm_watch", "fi"}, {"openat", "fsli"},
	{"mkdirat", "fsi"}, {"mknodat", "fsii"}, {"fchownat", "fsiil"}, {"futimesat", "fsp"},
	{"fstatat64", "fspl"}, {"unlinkat", "fsl"}, {"renameat", "fsfs"}, {"linkat", "fsfsl"},
	{"symlinkat", "sfs"}, {"readlinkat", "fspn"}, {"fchmodat", "fsi"}, {"faccessat", "fsi"},
	{"pselect6", "ippppp"}, {"ppoll", "pippn"}, {"unshare", "l"}, {"splice", "fpfpnl"},
	{"sync_file_range", "fiiiil"}, {"tee", "ffnl"}, {"vmsplice", "fpil"}, {"set_robust_list", "pn"},
	{"get_robust_list", "tpp"}, {"getcpu", "ppp"}, {"epoll_pwait", "fpiipn"}, {"utimensat", "fspl"},
	{"signalfd", "fpn"}, {"eventfd", "i"}, {"fallocate", "fliiii"}, {"timerfd_create", "il"},
	{"timerfd_gettime", "fp"}, {"timerfd_settime", "flpp"}, {"signalfd4", "fpnl"},
	{"eventfd2", "il"}, {"epoll_create1", "l"}, {"dup3", "ffl"}, {"pipe2", "pl"},
	{"inotify_init1", "l"}, {"preadv", "fpiii"}, {"pwritev", "fpiii"}, {"rt_tgsigqueueinfo", "ttgp"},
	{"prlimit64", "tipp"}, {"clock_adjtime", "ip"}, {"syncfs", "f"}, {"setns", "fl"},
	{"finit_module", "fsl"}, {"sched_setattr", "tpl"}, {"sched_getattr", "tpnl"},
	{"renameat2", "fsfsl"}, {"getrandom", "pnl"}, {"memfd_create", "sl"}, {"execveat", "fsppl"},
	{"execve", "spp"},
};
#define NTYPES (sizeof(call_types) / sizeof(call_types[0]))

static const char *types_of(const char *name)
{
	for (unsigned int i = 0; i < NTYPES; i++)
		if (!strcmp(call_types[i].name, name))
			return call_types[i].types;
	return "xxxxxx";
}

/* Calls that end or replace the worker gain nothing from being frequent. */
static int rare(unsigned int nr)
{
	return nr == 4001 || nr == 4246 || nr == 4011 || nr == 4356 || nr == 4119 || nr == 4193 || nr == 4029;
}

static unsigned int pick_call(void)
{
	for (;;) {
		unsigned int r = below(100);
		unsigned int nr;
		if (r < 90) {
			const struct fuzz_call_entry *e = &fuzz_calls[below(FUZZ_NCALLS)];
			if (!e->implemented && below(4))
				continue;
			nr = e->nr;
		} else {
			nr = NR_FIRST + below(NR_SPAN);
		}
		if (rare(nr) && below(50))
			continue;
		int skip = 0;
		for (int i = 0; i < nexcluded; i++)
			skip |= excluded[i] == nr;
		if (skip)
			continue;
		return nr;
	}
}

static const char *name_of(unsigned int nr)
{
	for (unsigned int i = 0; i < FUZZ_NCALLS; i++)
		if (fuzz_calls[i].nr == nr)
			return fuzz_calls[i].name;
	return "?";
}

static void quiet_handler(int sig) { (void)sig; }

struct kaction {
	unsigned int flags;
	void (*handler)(int);
	unsigned int mask[4];
};

static void restore_alarm(void)
{
	unsigned int empty[4] = {0, 0, 0, 0};
	struct kaction a = {0, quiet_handler, {0, 0, 0, 0}};
	__syscall4(SYS_rt_sigprocmask, 2 /* SIG_SETMASK */, (long)empty, 0, 16);
	__syscall4(SYS_rt_sigaction, 14, (long)&a, 0, 16);
}

static void set_up_worker_world(void)
{
	/* The arena and its guard page. */
	arena = (unsigned char *)__syscall6(SYS_mmap, 0, ARENA_SIZE + 4096, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS,
					     -1, 0);
	if ((long)arena < 0 || (unsigned long)arena >= 0x80000000ul)
		_exit(100);
	__syscall2(SYS_munmap, (long)(arena + ARENA_SIZE), 4096);
	for (unsigned int i = 0; i < ARENA_SIZE / 4; i++)
		((unsigned int *)arena)[i] = next_random();

	/* Handlers, and an interval timer so blocking calls come back. */
	struct kaction a = {0, quiet_handler, {0, 0, 0, 0}};
	static const int caught[] = {1, 2, 3, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24, 26, 27, 28, 29, 30, 31};
	for (unsigned int i = 0; i < sizeof(caught) / sizeof(caught[0]); i++)
		__syscall4(SYS_rt_sigaction, caught[i], (long)&a, 0, 16);
	long itv[4] = {0, 20000, 0, 20000};
	__syscall3(SYS_setitimer, 0, (long)itv, 0);

	/* The descriptor pool. */
	pool_size = 0;
	int fds[2];
	static const char *const files[] = {"/scratch/f0", "/scratch/f1", "/dev/null", "/scratch/d0", "/", "/dev/zero",
					    "/proc/self/status"};
	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		int fd = open(files[i], i == 3 || i == 4 ? O_RDONLY : O_RDWR | O_CREAT, 0644);
		if (fd < 0)
			fd = open(files[i], O_RDONLY);
		if (fd >= 0)
			pool[pool_size++] = fd;
	}
	/* A pseudo-terminal: the master, unlocked, and its slave. */
	int master = open("/dev/ptmx", O_RDWR);
	if (master >= 0) {
		unsigned int index = 0, unlock = 0;
		pool[pool_size++] = master;
		__syscall3(SYS_ioctl, master, 0x80045431 /* TIOCSPTLCK */, (long)&unlock);
		if (__syscall3(SYS_ioctl, master, 0x40045430 /* TIOCGPTN */, (long)&index) == 0) {
			char slave[32];
			snprintf(slave, sizeof(slave), "/dev/pts/%u", index);
			int fd = open(slave, O_RDWR);
			if (fd >= 0)
				pool[pool_size++] = fd;
		}
	}
	if (__syscall2(SYS_pipe2, (long)fds, 0) == 0) {
		pool[pool_size++] = fds[0];
		pool[pool_size++] = fds[1];
	}
	long fd = __syscall2(SYS_eventfd2, 3, 0);
	if (fd >= 0)
		pool[pool_size++] = (int)fd;
	fd = __syscall1(SYS_epoll_create1, 0);
	if (fd >= 0)
		pool[pool_size++] = (int)fd;
	fd = __syscall2(SYS_timerfd_create, 1, 0);
	if (fd >= 0)
		pool[pool_size++] = (int)fd;
	fd = __syscall2(SYS_memfd_create, (long)"fuzz", 0);
	if (fd >= 0)
		pool[pool_size++] = (int)fd;
}

static void format_call(char *buf, int len, const struct call_record *r)
{
	snprintf(buf, len, "%u: %s(%u) %lx %lx %lx %lx %lx %lx", r->index, name_of(r->nr), r->nr, r->args[0],
		 r->args[1], r->args[2], r->args[3], r->args[4], r->args[5]);
}

/* One incarnation: up to calls calls, recorded in slot before each. */
static void worker_loop(struct worker_slot *slot, unsigned int seed, unsigned int incarnation, unsigned int calls,
			int verbose)
{
	slot->magic = SLOT_MAGIC;
	slot->seed = seed;
	slot->incarnation = incarnation;
	slot->count = 0;
	slot->ok = 0;
	seed_stream(seed, incarnation);
	set_up_worker_world();
	for (unsigned int i = 0; i < calls; i++) {
		/* Now and then the alarm is made to work again. */
		if (i % 32 == 31)
			restore_alarm();
		unsigned int nr = pick_call();
		const char *types = types_of(name_of(nr));
		struct call_record r;
		r.index = i;
		r.nr = nr;
		for (int k = 0; k < 6; k++)
			r.args[k] = gen_arg(types[k] ? types[k] : 'x');
		slot->ring[i % RING] = r;
		slot->count = i + 1;
		if (verbose) {
			char line[160];
			format_call(line, sizeof(line), &r);
			dprintf(REPLAY_FD, "call %s\n", line);
		}
		long ret = fuzz_call(nr, r.args[0], r.args[1], r.args[2], r.args[3], r.args[4], r.args[5]);
		if (ret >= 0 || ret < -4095) {
			slot->ok++;
			if (nr >= NR_FIRST && nr <= NR_LAST)
				slot->ok_bits[(nr - NR_FIRST) / 32] |= 1u << ((nr - NR_FIRST) % 32);
		}
	}
}

/* The worker as the supervisor starts it. */
static void become_worker(void)
{
	__syscall0(SYS_setsid);
	int null = open("/dev/null", O_RDWR);
	if (null >= 0) {
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		if (null > 2)
			close(null);
	}
	chdir("/scratch");
	__syscall2(SYS_setgroups, 0, 0);
	if (setgid(1000) || setuid(1000))
		_exit(101);
}

/* ---- The supervisor ---------------------------------------------------- */

struct worker {
	int pid, seed_index;
	unsigned int seed, incarnation, done, assigned;
	unsigned long started;
	unsigned long killed_at;
	int killed, exited, status;
};

/* Emulated time since boot, from times() (clock ticks of 10 ms). */
static unsigned long now_ms(void)
{
	long tms[4];
	return (unsigned long)__syscall1(SYS_times, (long)tms) * 10u;
}

static int kmsg = -1;
static char kbuf[1024];

/* New kernel messages with an oops or a BUG line: 1. */
static int kernel_complained(void)
{
	int found = 0;
	if (kmsg < 0)
		return 0;
	for (;;) {
		long n = read(kmsg, kbuf, sizeof(kbuf) - 1);
		if (n <= 0)
			break;
		kbuf[n] = 0;
		if (strstr(kbuf, "Oops") || strstr(kbuf, "BUG:") || strstr(kbuf, "Kernel panic") ||
		    strstr(kbuf, "Unable to handle")) {
			printf("fuzz: kernel: %s", kbuf);
			found = 1;
		}
	}
	return found;
}

static void print_last_calls(const struct worker_slot *slot, const char *why)
{
	if (slot->magic != SLOT_MAGIC) {
		printf("fuzz: %s; the worker's record is gone\n", why);
		return;
	}
	unsigned int count = slot->count;
	printf("fuzz: %s: seed %u incarnation %u call %u\n", why, slot->seed, slot->incarnation,
	       count ? count - 1 : 0);
	unsigned int first = count > 8 ? count - 8 : 0;
	for (unsigned int i = first; i < count; i++) {
		const struct call_record *r = &slot->ring[i % RING];
		if (r->index != i)
			continue;
		char line[160];
		format_call(line, sizeof(line), r);
		printf("fuzz:   %s\n", line);
	}
}

static void print_proc_file(int pid, const char *name)
{
	char path[48], buf[256];
	snprintf(path, sizeof(path), "/proc/%d/%s", pid, name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n > 0) {
		buf[n] = 0;
		printf("fuzz:   %s: %s\n", path, buf);
	}
}

/* A field of /proc/meminfo, in kB. */
static long meminfo_kb(const char *field)
{
	static char buf[2048];
	int fd = open("/proc/meminfo", O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	char *p = strstr(buf, field);
	return p ? strtol(p + strlen(field), 0, 10) : -1;
}

static const char *const memory_fields[] = {"MemFree:", "Cached:", "Shmem:", "Slab:", "SUnreclaim:", "PageTables:"};
#define NMEMORY (sizeof(memory_fields) / sizeof(memory_fields[0]))

static void write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd >= 0) {
		write(fd, text, strlen(text));
		close(fd);
	}
}

/* Removes the System V objects the workers left (they outlive the
 * processes that made them) and returns how many there were. Through
 * ipc(2): the *_INFO command gives the highest index in use, *_STAT of an
 * index its identifier. */
static unsigned int remove_ipc_objects(void)
{
	static const struct {
		int ctl, info, stat;
	} kinds[] = {{3 /* SEMCTL */, 19, 18}, {14 /* MSGCTL */, 12, 11}, {24 /* SHMCTL */, 14, 13}};
	static long buf[64];
	unsigned int removed = 0;
	for (unsigned int k = 0; k < 3; k++) {
		int sem = kinds[k].ctl == 3;
		long arg = (long)buf; /* semctl's fourth argument, by address */
		long max = sem ? __syscall6(SYS_ipc, 3, 0, 0, kinds[k].info | 0x100, (long)&arg, 0)
			       : __syscall6(SYS_ipc, kinds[k].ctl, 0, kinds[k].info | 0x100, 0, (long)buf, 0);
		for (long index = 0; index <= max; index++) {
			long id = sem ? __syscall6(SYS_ipc, 3, index, 0, kinds[k].stat | 0x100, (long)&arg, 0)
				      : __syscall6(SYS_ipc, kinds[k].ctl, index, kinds[k].stat | 0x100, 0, (long)buf, 0);
			if (id < 0)
				continue;
			long r = sem ? __syscall6(SYS_ipc, 3, id, 0, 0 /* IPC_RMID */, (long)&arg, 0)
				     : __syscall6(SYS_ipc, kinds[k].ctl, id, 0 /* IPC_RMID */, 0, 0, 0);
			removed += r == 0;
		}
	}
	return removed;
}

struct rlim {
	unsigned long cur, max;
};

static void set_limits(void)
{
	/* The MIPS numbering: CPU 0, FSIZE 1, NOFILE 5, AS 6, NPROC 8. */
	struct rlim nproc = {48, 48}, nofile = {64, 64}, as = {24ul << 20, 24ul << 20}, fsize = {1ul << 20, 1ul << 20},
		    cpu = {20, 20};
	__syscall2(SYS_setrlimit, 8, (long)&nproc);
	__syscall2(SYS_setrlimit, 5, (long)&nofile);
	__syscall2(SYS_setrlimit, 6, (long)&as);
	__syscall2(SYS_setrlimit, 1, (long)&fsize);
	__syscall2(SYS_setrlimit, 0, (long)&cpu);
}

static int start_worker(struct worker *w, int index, unsigned int calls)
{
	memset(&slots[index], 0, sizeof(slots[index]));
	long pid = fork();
	if (pid == 0) {
		set_limits();
		become_worker();
		worker_loop(&slots[index], w->seed, w->incarnation, calls, 0);
		_exit(0);
	}
	w->pid = (int)pid;
	w->started = now_ms();
	w->killed_at = 0;
	w->killed = 0;
	w->exited = 0;
	return pid > 0;
}

struct totals {
	unsigned long calls, ok, deaths, oopses, hangs, incarnations;
	unsigned int oops_seed, oops_incarnation, oops_call;
	unsigned int ok_bits[(NR_SPAN + 31) / 32];
};

static void collect_slot(struct totals *t, const struct worker_slot *slot)
{
	if (slot->magic != SLOT_MAGIC)
		return;
	t->calls += slot->count;
	t->ok += slot->ok;
	for (unsigned int i = 0; i < (NR_SPAN + 31) / 32; i++)
		t->ok_bits[i] |= slot->ok_bits[i];
}

/* Runs every seed's calls with up to nworkers workers at a time. */
static void supervise(unsigned int *seeds, int nseeds, unsigned long calls_per_seed, unsigned int per_incarnation,
		      int nworkers, struct totals *t)
{
	struct worker w[MAX_WORKERS];
	int next_seed = 0, running = 0;
	unsigned long left[64];
	unsigned int incarnations[64], stillborn[64];
	for (int i = 0; i < nseeds; i++) {
		left[i] = calls_per_seed;
		incarnations[i] = 0;
		stillborn[i] = 0;
	}
	memset(w, 0, sizeof(w));
	for (int i = 0; i < nworkers; i++)
		w[i].pid = 0;

	for (;;) {
		/* Fill idle workers with the next seed's calls. */
		for (int i = 0; i < nworkers; i++) {
			if (w[i].pid || w[i].done)
				continue;
			int s = -1;
			for (int k = 0; k < nseeds; k++) {
				int cand = (next_seed + k) % nseeds;
				if (left[cand]) {
					s = cand;
					break;
				}
			}
			if (s < 0) {
				w[i].done = 1;
				continue;
			}
			next_seed = (s + 1) % nseeds;
			w[i].seed = seeds[s];
			w[i].seed_index = s;
			w[i].incarnation = incarnations[s]++;
			unsigned int n = left[s] < per_incarnation ? (unsigned int)left[s] : per_incarnation;
			left[s] -= n;
			w[i].assigned = n;
			t->incarnations++;
			if (verbose_supervisor)
				printf("fuzz: seed %u incarnation %u\n", w[i].seed, w[i].incarnation);
			if (start_worker(&w[i], i, n))
				running++;
		}
		if (!running)
			break;
		usleep(5000);
		unsigned long now = now_ms();
		/* The alarm that ends blocking calls (a worker catches it, once it is
		 * making calls). */
		for (int i = 0; i < nworkers; i++)
			if (w[i].pid && !w[i].killed && slots[i].count)
				__syscall2(SYS_kill, w[i].pid, 14);
		/* Orphans of dead workers are ours (a subreaper): reap them, or
		 * their zombies use up the user's process limit. */
		int status = 0;
		long r;
		while ((r = waitpid(-1, &status, 0x1 /* WNOHANG */)) > 0) {
			for (int i = 0; i < nworkers; i++) {
				if (w[i].pid == r) {
					w[i].exited = 1;
					w[i].status = status;
				}
			}
		}
		for (int i = 0; i < nworkers; i++) {
			if (!w[i].pid)
				continue;
			if (w[i].exited) {
				status = w[i].status;
				/* What the incarnation left behind goes with it. */
				__syscall2(SYS_kill, -w[i].pid, 9);
				int died = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
				collect_slot(t, &slots[i]);
				/* A worker that died early leaves its calls to the next one. */
				unsigned int made = slots[i].magic == SLOT_MAGIC ? slots[i].count : 0;
				if (made < w[i].assigned)
					left[w[i].seed_index] += w[i].assigned - made;
				/* A worker that never gets to its first call stops its seed. */
				if (!made && ++stillborn[w[i].seed_index] > 50) {
					printf("fuzz: seed %u: workers die before their first call (status 0x%x)\n", w[i].seed, status);
					left[w[i].seed_index] = 0;
				}
				if (kernel_complained()) {
					if (!t->oopses++ && slots[i].magic == SLOT_MAGIC) {
						t->oops_seed = slots[i].seed;
						t->oops_incarnation = slots[i].incarnation;
						t->oops_call = slots[i].count - 1;
					}
					print_last_calls(&slots[i], "oops");
				} else if (died) {
					t->deaths++;
				}
				w[i].pid = 0;
				running--;
				continue;
			}
			if (!w[i].killed && now - w[i].started > deadline_ms) {
				__syscall2(SYS_kill, -w[i].pid, 9);
				__syscall2(SYS_kill, w[i].pid, 9);
				w[i].killed_at = now;
				w[i].killed = 1;
			} else if (w[i].killed && now - w[i].killed_at > 10000u) {
				t->hangs++;
				print_last_calls(&slots[i], "hang");
				print_proc_file(w[i].pid, "syscall");
				print_proc_file(w[i].pid, "stack");
				print_proc_file(w[i].pid, "wchan");
				w[i].pid = 0;
				w[i].done = 1;
				running--;
			}
		}
	}
	if (kernel_complained())
		t->oopses++;
}

static void fuzz_chmod(const char *path, unsigned int mode) { __syscall2(4015, (long)path, mode); }

static void prepare_scratch(void)
{
	mkdir("/scratch", 0755);
	mkdir("/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	mkdir("/sys", 0555);
	__syscall6(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	mkdir("/dev/pts", 0755);
	__syscall6(SYS_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, (long)"mode=620,ptmxmode=0666", 0);
	if (__syscall6(SYS_mount, (long)"scratch", (long)"/scratch", (long)"tmpfs", 0, (long)"size=2m,mode=1777", 0))
		fuzz_chmod("/scratch", 01777);
	mkdir("/scratch/d0", 0777);
	int fd = open("/scratch/f0", O_RDWR | O_CREAT, 0666);
	if (fd >= 0) {
		write(fd, "fuzz", 4);
		close(fd);
	}
	fd = open("/scratch/f1", O_RDWR | O_CREAT, 0666);
	if (fd >= 0)
		close(fd);
	fuzz_chmod("/scratch/f0", 0666);
	fuzz_chmod("/scratch/f1", 0666);
	fuzz_chmod("/scratch/d0", 0777);
	write_file("/proc/self/oom_score_adj", "-1000\n");
}

static int map_slots(void)
{
	int fd = (int)__syscall2(SYS_memfd_create, (long)"fuzz-slots", 0);
	if (fd < 0)
		return -1;
	__syscall2(4093 /* ftruncate */, fd, (long)(sizeof(struct worker_slot) * MAX_WORKERS));
	slots = (struct worker_slot *)__syscall6(SYS_mmap, 0, (long)(sizeof(struct worker_slot) * MAX_WORKERS),
						 PROT_RW, MAP_SHARED, fd, 0);
	close(fd);
	return (long)slots < 0 ? -1 : 0;
}

/* Runs one incarnation again in the foreground. */
static void replay_incarnation(unsigned int seed, unsigned int incarnation, unsigned int calls)
{
	printf("fuzz: replay seed %u incarnation %u\n", seed, incarnation);
	long pid = fork();
	if (pid == 0) {
		dup2(1, REPLAY_FD);
		set_limits();
		become_worker();
		worker_loop(&slots[0], seed, incarnation, calls, 0);
		_exit(0);
	}
	int status = 0;
	unsigned long start = now_ms(), killed_at = 0;
	int killed = 0;
	while (waitpid((int)pid, &status, 0x1 /* WNOHANG */) != pid) {
		usleep(10000);
		if (!killed && now_ms() - start > 20000u) {
			printf("fuzz: replay: the worker is killed after 20 s\n");
			__syscall2(SYS_kill, pid, 9);
			killed_at = now_ms();
			killed = 1;
		} else if (killed && now_ms() - killed_at > 10000u) {
			print_last_calls(&slots[0], "hang");
			print_proc_file((int)pid, "syscall");
			print_proc_file((int)pid, "stack");
			break;
		}
	}
	if (kernel_complained())
		print_last_calls(&slots[0], "oops");
	printf("fuzz: replay ended (status 0x%x)\n", status);
}

int main(int argc, char **argv)
{
	unsigned int seeds[64];
	int nseeds = 0, nworkers = 2;
	unsigned long calls = 10000;
	unsigned int per_incarnation = 2000;
	int replay = 0;

	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "-p") && i + 1 < argc)
			planted = (int)strtoul(argv[++i], 0, 0);
		else if (!strcmp(argv[i], "-R"))
			replay_failure = 1;
		else if (!strcmp(argv[i], "-x") && i + 1 < argc) {
			for (char *p = argv[++i]; *p && nexcluded < 16;) {
				char *end;
				excluded[nexcluded++] = (unsigned int)strtoul(p, &end, 0);
				p = *end == ',' ? end + 1 : end + strlen(end);
			}
		}
		else if (!strcmp(argv[i], "-w") && i + 1 < argc)
			nworkers = atoi(argv[++i]);
		else if (!strcmp(argv[i], "-n") && i + 1 < argc)
			calls = strtoul(argv[++i], 0, 10);
		else if (!strcmp(argv[i], "-i") && i + 1 < argc)
			per_incarnation = (unsigned int)strtoul(argv[++i], 0, 10);
		else if (!strcmp(argv[i], "replay"))
			replay = 1;
		else {
			/* Seeds, also as a comma-separated list. */
			for (char *p = argv[i]; *p && nseeds < 64;) {
				char *end;
				seeds[nseeds++] = (unsigned int)strtoul(p, &end, 0);
				p = *end == ',' ? end + 1 : end + strlen(end);
			}
		}
	}
	if (nworkers < 1 || nworkers > MAX_WORKERS)
		nworkers = 2;
	if (!per_incarnation)
		per_incarnation = 2000;
	prepare_scratch();
	if (map_slots()) {
		printf("fuzz: no shared slots\n");
		CHECK(0, "the supervisor's set-up");
		return quarn_test_finish();
	}
	kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	if (kmsg >= 0)
		lseek(kmsg, 0, 2 /* SEEK_END */);
	else
		printf("fuzz: no /dev/kmsg: oopses are seen on the console only\n");

	if (replay) {
		if (nseeds < 2) {
			printf("fuzz: replay SEED INCARNATION\n");
			return 1;
		}
		replay_incarnation(seeds[0], seeds[1], per_incarnation);
		CHECK(1, "the replay ran");
		return quarn_test_finish();
	}

	if (!nseeds) {
		printf("fuzz: no seeds\n");
		return 1;
	}
	struct totals t;
	memset(&t, 0, sizeof(t));
	__syscall2(SYS_prctl, 36 /* PR_SET_CHILD_SUBREAPER */, 1);
	long memory_before[NMEMORY];
	for (unsigned int i = 0; i < NMEMORY; i++)
		memory_before[i] = meminfo_kb(memory_fields[i]);
	unsigned long began = now_ms();
	supervise(seeds, nseeds, calls, per_incarnation, nworkers, &t);
	unsigned long elapsed = now_ms() - began;
	unsigned int distinct = 0;
	for (unsigned int i = 0; i < NR_SPAN; i++)
		distinct += (t.ok_bits[i / 32] >> (i % 32)) & 1;
	unsigned long pct10 = t.calls ? t.ok * 1000 / t.calls : 0;
	printf("fuzz calls: %lu calls\n", t.calls);
	printf("fuzz oopses: %lu oopses\n", t.oopses);
	printf("fuzz hangs: %lu hangs\n", t.hangs);
	printf("fuzz worker deaths: %lu workers\n", t.deaths);
	printf("fuzz incarnations: %lu workers\n", t.incarnations);
	printf("fuzz calls that succeeded: %lu.%lu percent\n", pct10 / 10, pct10 % 10);
	printf("fuzz distinct calls that succeeded: %u calls\n", distinct);
	printf("fuzz emulated time: %lu ms\n", elapsed);
	for (unsigned int i = 0; i < NMEMORY; i++)
		printf("fuzz memory %.*s before and after: %ld %ld kB\n", (int)strlen(memory_fields[i]) - 1,
		       memory_fields[i], memory_before[i], meminfo_kb(memory_fields[i]));
	printf("fuzz rate: %lu calls per emulated second\n", elapsed >= 1000 ? t.calls / (elapsed / 1000) : t.calls);
	/* The numbers of the calls that succeeded, for a run that spans boots. */
	printf("fuzz succeeded:");
	for (unsigned int i = 0; i < NR_SPAN; i++)
		if ((t.ok_bits[i / 32] >> (i % 32)) & 1)
			printf(" %u", NR_FIRST + i);
	printf("\n");
	if (t.oopses && replay_failure)
		replay_incarnation(t.oops_seed, t.oops_incarnation, per_incarnation);
	/* What the run left beyond the scratch files, the System V objects
	 * and the caches that can be dropped: after a second, freed tasks and
	 * RCU frees are done too. */
	printf("fuzz System V objects left by the workers: %u objects\n", remove_ipc_objects());
	if (__syscall2(SYS_umount2, (long)"/scratch", 0))
		__syscall2(SYS_umount2, (long)"/scratch", 2 /* MNT_DETACH */);
	/* The figure lines drain through the serial line first, so that the
	 * kernel's drop_caches report cannot land inside one of them. */
	sleep(1);
	write_file("/proc/sys/vm/drop_caches", "3");
	sleep(1);
	for (unsigned int i = 0; i < NMEMORY; i++)
		printf("fuzz memory %.*s before and without the scratch: %ld %ld kB\n", (int)strlen(memory_fields[i]) - 1,
		       memory_fields[i], memory_before[i], meminfo_kb(memory_fields[i]));
	CHECK_EQ(t.oopses, 0, "no oops");
	CHECK_EQ(t.hangs, 0, "no hang");
	CHECK(t.calls >= calls * (unsigned long)nseeds * 9 / 10, "the calls were made");
	return quarn_test_finish();
}
