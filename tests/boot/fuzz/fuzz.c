/*
 * The system-call fuzzer: a supervisor (root) and its workers (uid 1000
 * without capabilities, or root with -u 0; no controlling terminal, stdio
 * on /dev/null), in batches.
 *
 *   fuzz [-p VALUE] [-R] [-u UID] [-x NR,NR...] [-w WORKERS] [-n CALLS] [-i PER_INCARNATION]
 *        [-t TREE_ITEMS] [-g PERCENT] [-s PERCENT] [-S SURFACE=PERCENT,...] [-m KB] SEED[,SEED...]...
 *       runs CALLS calls for each seed; a worker incarnation makes up to
 *       PER_INCARNATION calls and a worker that dies is counted and
 *       restarted with the next incarnation (each start is printed); -x
 *       leaves the listed call numbers out; -g and -s give the shares of
 *       the group and socket-layer pseudo-calls (fuzz_sockets.c), -S those
 *       of the kernel surfaces' cases (fuzz_surfaces.c: bpf, module, mtd);
 *       -m bounds what free memory the whole run may lose, from the first
 *       batch to the last (a loss past it counts as a leak).
 *       Prints the figures and checks that no oops, no hang and no leak
 *       happened.
 *   fuzz [-p VALUE] [-u UID] replay SEED INCARNATION [TREE]
 *       runs that one incarnation again in the foreground, in the tree of
 *       its batch, and prints its last calls if it oopses or hangs.
 *
 * A batch gives every worker one incarnation in a sandbox of its own
 * making: a fresh tmpfs as the workers' root with the device nodes, proc,
 * sysfs and devpts they need, and inside it a file tree built at random
 * (fuzz_tree.c) that the path-taking calls walk. Each worker has a mount
 * namespace of its own, so what a root worker mounts goes with it. When
 * the batch's workers, their children and their objects are gone (System
 * V objects removed, the sandbox unmounted, the caches dropped, a
 * collection of local sockets run), free memory, vmalloc space, slab
 * memory, open files, inodes, dentries, processes and sockets must be
 * back within a small bound of where the first batch left them: a leak
 * fails the run like an oops (the sockets left are printed).
 *
 * A worker's calls follow from its seed, its incarnation and its batch's
 * tree alone. Besides the calls of the table they include groups of
 * related objects opened and closed in every order (fuzz_groups.c).
 * Before each call the worker stores it in a ring shared with the
 * supervisor, which prints the last calls of a worker that oopsed ("BUG:",
 * "Oops" or the head of another fault's report in the kernel log, read
 * from /dev/kmsg) or hung (not reaped 10 s after SIGKILL; its
 * /proc/<pid>/syscall and stack are printed). -p adds VALUE, the planted
 * argument of the harness's own test kernels, to the integer pool; -R
 * replays the incarnation of the first oops at the end of a run.
 *
 * A root worker keeps its powers over its own sandbox but not over the
 * run: it lacks CAP_SYS_BOOT, CAP_SYS_RAWIO and CAP_MKNOD, the pids it
 * names are its own, it cannot redirect the console or hand its files'
 * signals to other processes, and the indirect syscall(2) is left out.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuzz.h"
#include "fuzz_calls.h"

#define SYS_syscall 4000
#define SYS_mount 4021
#define SYS_umount2 4052
#define SYS_fcntl 4055
#define SYS_umask 4060
#define SYS_setsid 4066
#define SYS_setrlimit 4075
#define SYS_setgroups 4081
#define SYS_syslog 4103
#define SYS_setitimer 4104
#define SYS_ipc 4117
#define SYS_prctl 4192
#define SYS_rt_sigaction 4194
#define SYS_rt_sigprocmask 4195
#define SYS_capget 4204
#define SYS_capset 4205
#define SYS_getdents64 4219
#define SYS_fcntl64 4220
#define SYS_times 4043
#define SYS_unshare 4303
#define SYS_memfd_create 4354

#define PROT_RW 3
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_ANONYMOUS 0x800
#define MNT_DETACH 2
#define CLONE_NEWNS 0x00020000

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
#define MAX_SURFACES 8
struct worker_slot {
	unsigned int magic, seed, incarnation, tree, count, ok;
	unsigned int ok_bits[(NR_SPAN + 31) / 32];
	/* The cases of each surface, and those that succeeded. */
	unsigned int surface_cases[MAX_SURFACES], surface_ok[MAX_SURFACES];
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
/* The share of group pseudo-calls among the calls (-g), and of the
 * socket layer's (-s). */
static unsigned int group_percent = 8;
static unsigned int sock_percent;
/* -v: each batch's figures printed. */
static int verbose_figures;
/* -m: the free memory (kB) the run may lose from its first batch to its
 * last; 0 for no such bound. */
static long run_memfree_bound;
unsigned int worker_uid = 1000;
#define ROOT_WORKERS (worker_uid == 0)

/* ---- Random numbers: xorshift32, one stream per seed and incarnation ---- */

static unsigned int rng;
unsigned int next_random(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 17;
	rng ^= rng << 5;
	return rng;
}
unsigned int below(unsigned int n) { return n ? next_random() % n : 0; }

unsigned int stream_branch(void)
{
	unsigned int branch = next_random() ^ 0x5bd1e995u;
	unsigned int main_state = rng;
	rng = branch ? branch : 1;
	return main_state;
}

void stream_return(unsigned int main_state) { rng = main_state; }

void seed_stream(unsigned int seed, unsigned int incarnation)
{
	rng = seed * 2654435761u ^ (incarnation + 1) * 40503u ^ 0x9e3779b9u;
	if (!rng)
		rng = 1;
	for (int i = 0; i < 8; i++)
		next_random();
}

/* ---- The worker's world ------------------------------------------------- */

/* The valid buffer, followed by an unmapped guard page; its last PATH_AREA
 * bytes hold the generated path names. */
#define ARENA_SIZE (64 * 1024)
#define PATH_SLOT 4608
#define PATH_SLOTS 4
#define PATH_AREA (PATH_SLOT * PATH_SLOTS)
static unsigned char *arena;
int pool[POOL_MAX];
int pool_size;
static unsigned int path_slot;

void pool_forget(int index)
{
	if (index < 0 || index >= pool_size)
		return;
	pool[index] = pool[--pool_size];
}

int pool_add(long fd)
{
	if (fd < 0)
		return -1;
	if (pool_size == POOL_MAX) {
		int victim = (int)below(POOL_MAX);
		__syscall1(SYS_close, pool[victim]);
		pool_forget(victim);
	}
	pool[pool_size] = (int)fd;
	return pool_size++;
}

/* The fixed names; a root worker's /proc/1/mem is its own. */
static const char *paths[] = {
	SCRATCH "/f0", SCRATCH "/f1", SCRATCH "/d0", SCRATCH "/d0/f", SCRATCH "/l0", SCRATCH "/fifo",
	SCRATCH "/new", ".", "..", "/", "/dev/null", "/dev/zero", "/dev/ptmx", "/dev/tty", "/dev/pts",
	"/proc/self/status", "/proc/self/maps", "/proc/sys/kernel/hostname", "/sys/kernel", "/nonexistent/x", "",
	"f0", "d0/../f1", SCRATCH "/f0/not-a-dir", "/proc/1/mem", "/tmp", "/proc/self/fd/3", "/proc/self/cwd",
	"/proc/self/root", "/proc/self/exe", "/dev/pts/0", "tmpfs", "ramfs", "proc", "sysfs", "devpts", SCRATCH,
};
#define NPATHS (sizeof(paths) / sizeof(paths[0]))

static const unsigned int boundaries[] = {
	0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 63, 64, 100, 127, 128, 255, 256, 1023, 1024, 4095, 4096,
	4097, 8192, 65535, 65536, 65537, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffe, 0x7fff8000,
	0x80000001, 0xffff, 0x10000000,
};
#define NBOUND (sizeof(boundaries) / sizeof(boundaries[0]))

long gen_int(void)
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

long gen_flags(void)
{
	switch (below(5)) {
	case 0: return 0;
	case 1: return (long)0xffffffff;
	case 2: return 1L << below(32);
	case 3: return (long)(next_random() & next_random());
	default: return (long)next_random();
	}
}

long gen_pointer(void)
{
	unsigned int r = below(20);
	if (r < 10) {
		/* Valid, with fresh random bytes where it points. */
		unsigned int off = below(ARENA_SIZE - PATH_AREA - 256) & ~3u;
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

/* A name from the batch's tree, absolute or relative, sometimes with a
 * tail or a second name after it, or repeated "./" up to the length
 * limit of 4095 bytes (or one beyond). */
static void tree_path(char *at)
{
	static const char *const heads[] = {SCRATCH "/", "", "", "./", "../" SCRATCH "/", "//" SCRATCH "//"};
	static const char *const tails[] = {"/", "/.", "/..", "/x", "//", "/../", "/./", "/"};
	char *end = at + PATH_SLOT - 1;
	char *p = at;
	unsigned int r = below(100);
	if (r == 0) {
		/* Padded with "./" to 4095 or 4096 bytes in all. */
		const char *name = tree_name(below(tree->count));
		unsigned int len = (unsigned int)strlen(name), want = 4095 + below(2);
		while (p - at + 2 + len <= want) {
			*p++ = '.';
			*p++ = '/';
		}
		if ((unsigned int)(p - at) + len < want)
			*p++ = '/';
		snprintf(p, (unsigned int)(end - p), "%s", name);
		return;
	}
	p += snprintf(p, (unsigned int)(end - p), "%s", heads[below(6)]);
	if (p < end)
		p += snprintf(p, (unsigned int)(end - p), "%s", tree_name(below(tree->count)));
	if (r < 60 || p >= end)
		return;
	if (r < 85) {
		snprintf(p, (unsigned int)(end - p), "%s", tails[below(8)]);
		return;
	}
	p += snprintf(p, (unsigned int)(end - p), "/");
	if (p < end)
		snprintf(p, (unsigned int)(end - p), "%s%s", below(2) ? "../" : "", tree_name(below(tree->count)));
}

long gen_path(void)
{
	char *at = (char *)arena + ARENA_SIZE - PATH_AREA + path_slot * PATH_SLOT;
	path_slot = (path_slot + 1) % PATH_SLOTS;
	unsigned int r = below(100);
	if (r < 50 && tree && tree->count) {
		tree_path(at);
		return (long)at;
	}
	if (r < 80) {
		snprintf(at, PATH_SLOT, "%s", paths[below(NPATHS)]);
		return (long)at;
	}
	if (r < 88) {
		/* A name longer than any limit, unterminated to the guard page. */
		char *tail = (char *)arena + ARENA_SIZE - 2048;
		memset(tail, 'a', 2048);
		return (long)tail;
	}
	return gen_pointer();
}

long gen_fd(void)
{
	unsigned int r = below(20), pick = next_random();
	if (r < 14 && pool_size)
		return pool[pick % (unsigned int)pool_size];
	if (r == 14)
		return -1;
	if (r == 15)
		return -100; /* AT_FDCWD */
	if (r < 18)
		return (long)below(3);
	return (long)below(1100);
}

long gen_pid(void)
{
	if (ROOT_WORKERS) {
		switch (below(6)) {
		case 0: return 0;
		case 1: return getpid();
		case 2: return -getpid();
		case 3: return 40000 + (long)below(1000); /* beyond pid_max */
		case 4: return -40000 - (long)below(1000);
		default: return 0x7fffffff;
		}
	}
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

/* ---- Socket arguments: families, types, option levels and names, address
 * records and message headers ---------------------------------------------- */

long gen_family(void)
{
	/* The live ones most (the loop family of the archive's module,
	   Unix, netlink, packet, inet as they come), then the edges. */
	static const long families[] = {40, 40, 40, 1, 16, 17, 2, 0, 39, 41, -1, 0x10028};
	return below(8) ? families[below(sizeof(families) / sizeof(families[0]))] : (long)next_random();
}

static long gen_socket_type(void)
{
	static const long types[] = {1, 5, 1, 2, 3, 10, 0, 11, 15};
	static const long flags[] = {0, 0, 0x80, 0x80000, 0x80080, 0x100};
	if (!below(10))
		return (long)next_random();
	return types[below(sizeof(types) / sizeof(types[0]))] | flags[below(sizeof(flags) / sizeof(flags[0]))];
}

static long gen_protocol(void)
{
	static const long protocols[] = {0, 0, 0, 1, 2, 17, -1};
	return below(8) ? protocols[below(sizeof(protocols) / sizeof(protocols[0]))] : gen_int();
}

static long gen_level(void)
{
	static const long levels[] = {0xffff, 0xffff, 40, 0, 6, 17, 263, 270};
	return below(8) ? levels[below(sizeof(levels) / sizeof(levels[0]))] : (long)next_random();
}

static long gen_optname(void) { return below(8) ? (long)below(64) : (long)next_random(); }

/* A socket address in the arena: a family of the pool and random bytes,
 * sometimes the loop family's discard address; else any pointer. */
static long gen_address(void)
{
	if (!below(8))
		return gen_pointer();
	unsigned char *at = arena + (below(ARENA_SIZE - PATH_AREA - 256) & ~3u);
	unsigned short family = (unsigned short)gen_family();
	memcpy(at, &family, sizeof(family));
	for (int i = 2; i < 128; i++)
		at[i] = (unsigned char)next_random();
	if (!below(3))
		at[2] = 0xFF;
	return (long)at;
}

/* A control area at `at`: passed descriptors of the pool, credentials
 * (true or not), or random bytes; its length. */
static unsigned int gen_control_at(unsigned char *at)
{
	unsigned int words[16];
	unsigned int len;
	switch (below(4)) {
	case 0: {
		unsigned int n = 1 + below(4);
		words[0] = 12 + 4 * n, words[1] = 0xffff, words[2] = 1;
		for (unsigned int i = 0; i < n; i++)
			words[3 + i] = (unsigned int)gen_fd();
		len = 12 + 4 * n;
		break;
	}
	case 1:
		words[0] = below(4) ? 24 : (unsigned int)gen_size(), words[1] = 0xffff, words[2] = 2;
		words[3] = below(2) ? (unsigned int)getpid() : (unsigned int)gen_pid();
		words[4] = below(2) ? getuid() : (unsigned int)gen_int();
		words[5] = below(2) ? getgid() : (unsigned int)gen_int();
		len = 24;
		break;
	default:
		for (unsigned int i = 0; i < 16; i++)
			words[i] = next_random();
		words[0] &= 0x7f;
		len = below(65);
	}
	memcpy(at, words, sizeof(words));
	return len;
}

/* A message header (28 bytes) at `at`, its vectors and control area
 * after it. */
static void gen_msghdr_at(unsigned char *at)
{
	unsigned int h[7];
	unsigned int *iov = (unsigned int *)(at + 32);
	unsigned char *control = at + 64;
	unsigned int nvec = below(4);
	for (unsigned int i = 0; i < nvec; i++) {
		iov[2 * i] = (unsigned int)(arena + (below(ARENA_SIZE - PATH_AREA - 512) & ~3u));
		iov[2 * i + 1] = below(4) ? below(300) : (unsigned int)gen_size();
	}
	h[0] = below(3) ? (unsigned int)gen_address() : 0;
	h[1] = below(3) ? 16 : (unsigned int)gen_size();
	h[2] = below(8) ? (unsigned int)iov : (unsigned int)gen_pointer();
	h[3] = below(8) ? nvec : (unsigned int)gen_size();
	unsigned int controllen = below(2) ? gen_control_at(control) : 0;
	h[4] = controllen || below(2) ? (unsigned int)control : (unsigned int)gen_pointer();
	h[5] = below(8) ? controllen : (unsigned int)gen_size();
	h[6] = (unsigned int)gen_flags();
	memcpy(at, h, sizeof(h));
}

static long gen_msghdr(void)
{
	if (!below(10))
		return gen_pointer();
	unsigned char *at = arena + (below(ARENA_SIZE - PATH_AREA - 256) & ~3u);
	gen_msghdr_at(at);
	return (long)at;
}

/* Up to four multi-message entries (32 bytes each), their parts in a
 * region of their own. */
static long gen_mmsghdrs(void)
{
	if (!below(10))
		return gen_pointer();
	unsigned char *at = arena + (below(ARENA_SIZE - PATH_AREA - 1024) & ~3u);
	unsigned char *parts = at + 128;
	for (unsigned int i = 0; i < 4; i++) {
		gen_msghdr_at(parts + i * 160);
		memcpy(at + i * 32, parts + i * 160, 28);
		unsigned int count = next_random();
		memcpy(at + i * 32 + 28, &count, 4);
	}
	return (long)at;
}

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
	case 'a': return gen_family();
	case 'y': return gen_socket_type();
	case 'P': return gen_protocol();
	case 'v': return gen_level();
	case 'o': return gen_optname();
	case 'A': return gen_address();
	case 'M': return gen_msghdr();
	case 'H': return gen_mmsghdrs();
	default: return gen_any();
	}
}

/* The argument types of the calls that have them spelled out: i integer,
 * n size, l flags, p pointer, s path, f descriptor, t pid, g signal; for
 * sockets a family, y type, P protocol, v option level, o option name, A address
 * record, M message header, H multi-message entries; the rest get
 * anything. */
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
	{"execve", "spp"}, {"socket", "ayP"}, {"socketpair", "ayPp"}, {"bind", "fAn"}, {"connect", "fAn"},
	{"listen", "fi"}, {"accept", "fpp"}, {"accept4", "fppl"}, {"getsockname", "fpp"},
	{"getpeername", "fpp"}, {"send", "fpnl"}, {"recv", "fpnl"}, {"sendto", "fpnlAn"},
	{"recvfrom", "fpnlpp"}, {"shutdown", "fi"}, {"setsockopt", "fvopn"}, {"getsockopt", "fvopp"},
	{"sendmsg", "fMl"}, {"recvmsg", "fMl"}, {"sendmmsg", "fHil"}, {"recvmmsg", "fHilp"},
	{"socketcall", "ip"},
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

/* The surface whose share holds draw r, after the first `from`
 * percent; fuzz_surface_count when none does. */
static unsigned int surface_of_draw(unsigned int r, unsigned int from)
{
	for (unsigned int k = 0; k < fuzz_surface_count; k++) {
		if (r >= from && r < from + fuzz_surfaces[k].percent)
			return k;
		from += fuzz_surfaces[k].percent;
	}
	return fuzz_surface_count;
}

static unsigned int pick_call(void)
{
	for (;;) {
		unsigned int r = below(100);
		unsigned int nr;
		unsigned int surface = surface_of_draw(r, group_percent + sock_percent);
		if (r < group_percent) {
			nr = GROUP_FIRST + below(NGROUPS);
		} else if (r < group_percent + sock_percent) {
			nr = SOCK_CALL_FIRST + below(NSOCK_CALLS);
		} else if (surface < fuzz_surface_count) {
			nr = SURFACE_FIRST + surface;
		} else if (r < 92) {
			const struct fuzz_call_entry *e = &fuzz_calls[below(FUZZ_NCALLS)];
			if (!e->implemented && below(4))
				continue;
			nr = e->nr;
		} else {
			nr = NR_FIRST + below(NR_SPAN);
		}
		if (rare(nr) && below(50))
			continue;
		/* syscall(2) would reach any call with any pid. */
		if (ROOT_WORKERS && nr == SYS_syscall)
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
	if (nr >= GROUP_FIRST && nr < GROUP_FIRST + NGROUPS)
		return group_names[nr - GROUP_FIRST];
	if (nr >= SOCK_CALL_FIRST && nr < SOCK_CALL_FIRST + NSOCK_CALLS)
		return sock_call_names[nr - SOCK_CALL_FIRST];
	if (nr >= SURFACE_FIRST && nr < SURFACE_FIRST + fuzz_surface_count)
		return fuzz_surfaces[nr - SURFACE_FIRST].name;
	for (unsigned int i = 0; i < FUZZ_NCALLS; i++)
		if (fuzz_calls[i].nr == nr)
			return fuzz_calls[i].name;
	return "?";
}

/* What a root worker may not do to the rest of the run: hand a file's
 * signals to another process (F_SETOWN, F_SETOWN_EX) or take the console
 * (TIOCCONS). The call is made, with its target turned back on itself. */
static void confine(struct call_record *r)
{
	if (!ROOT_WORKERS)
		return;
	if ((r->nr == SYS_fcntl || r->nr == SYS_fcntl64) && r->args[1] == 24 /* F_SETOWN */)
		r->args[2] = below(2) ? getpid() : -getpid();
	else if ((r->nr == SYS_fcntl || r->nr == SYS_fcntl64) && r->args[1] == 15 /* F_SETOWN_EX */)
		r->args[1] = 16; /* F_GETOWN_EX */
	else if (r->nr == SYS_ioctl && (unsigned long)r->args[1] == 0x80047478 /* TIOCCONS */)
		r->args[1] = 0x80047479;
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

	/* The descriptor pool: some files of the tree and of the system, and
	 * one of each group of objects. */
	pool_size = 0;
	static const char *const files[] = {SCRATCH "/f0", SCRATCH "/f1", "/dev/null", SCRATCH "/d0", "/", "/dev/zero",
					    "/proc/self/status"};
	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		int fd = open(files[i], i == 3 || i == 4 ? O_RDONLY : O_RDWR | O_CREAT, 0644);
		if (fd < 0)
			fd = open(files[i], O_RDONLY);
		pool_add(fd);
	}
	for (unsigned int i = 0; i < 3; i++)
		pool_add(open(tree_name(below(tree->count)), below(2) ? O_RDONLY | O_NONBLOCK : O_RDWR | O_NONBLOCK));
	static const unsigned int first_groups[] = {0, 1, 6, 5, 7};
	for (unsigned int i = 0; i < sizeof(first_groups) / sizeof(first_groups[0]); i++)
		run_group(first_groups[i]);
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
	slot->tree = tree->seed;
	slot->count = 0;
	slot->ok = 0;
	seed_stream(seed, incarnation);
	set_up_worker_world();
	for (unsigned int i = 0; i < calls; i++) {
		/* Now and then the alarm is made to work again. */
		if (i % 32 == 31)
			restore_alarm();
		unsigned int nr = pick_call();
		struct call_record r;
		r.index = i;
		r.nr = nr;
		if (nr >= GROUP_FIRST) {
			for (int k = 0; k < 6; k++)
				r.args[k] = 0;
		} else {
			const char *types = types_of(name_of(nr));
			for (int k = 0; k < 6; k++)
				r.args[k] = gen_arg(types[k] ? types[k] : 'x');
			confine(&r);
		}
		slot->ring[i % RING] = r;
		slot->count = i + 1;
		if (verbose) {
			char line[160];
			format_call(line, sizeof(line), &r);
			dprintf(REPLAY_FD, "call %s\n", line);
		}
		long ret;
		if (nr >= SURFACE_FIRST)
			ret = run_surface(nr - SURFACE_FIRST);
		else if (nr >= SOCK_CALL_FIRST)
			ret = run_sock_call(nr - SOCK_CALL_FIRST);
		else if (nr >= GROUP_FIRST)
			ret = run_group(nr - GROUP_FIRST);
		else
			ret = fuzz_call(nr, r.args[0], r.args[1], r.args[2], r.args[3], r.args[4], r.args[5]);
		if (nr >= SURFACE_FIRST && nr - SURFACE_FIRST < MAX_SURFACES) {
			slot->surface_cases[nr - SURFACE_FIRST]++;
			slot->surface_ok[nr - SURFACE_FIRST] += ret >= 0;
		}
		if (ret >= 0 || ret < -4095) {
			slot->ok++;
			if (nr >= NR_FIRST && nr <= NR_LAST)
				slot->ok_bits[(nr - NR_FIRST) / 32] |= 1u << ((nr - NR_FIRST) % 32);
		}
	}
}

static void write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd >= 0) {
		write(fd, text, strlen(text));
		close(fd);
	}
}

/* The capabilities a root worker goes without. */
#define CAP_SYS_RAWIO 17
#define CAP_SYS_BOOT 22
#define CAP_MKNOD 27

/* The worker as the supervisor starts it: its own session and mount
 * namespace, the sandbox as its root and the tree as its working
 * directory, the first to go when memory runs out; then uid 1000 without
 * capabilities, or root without those that reach past the sandbox. */
static void become_worker(void)
{
	__syscall0(SYS_setsid);
	write_file("/proc/self/oom_score_adj", "1000\n");
	if (__syscall1(SYS_unshare, CLONE_NEWNS) || chroot(SANDBOX) || chdir(SCRATCH))
		_exit(102);
	int null = open("/dev/null", O_RDWR);
	if (null >= 0) {
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		if (null > 2)
			close(null);
	}
	if (ROOT_WORKERS) {
		unsigned int header[2] = {0x20080522, 0};
		unsigned int data[6];
		unsigned int lose = 1u << CAP_SYS_RAWIO | 1u << CAP_SYS_BOOT | 1u << CAP_MKNOD;
		if (__syscall2(SYS_capget, (long)header, (long)data))
			_exit(103);
		data[0] &= ~lose; /* effective */
		data[1] &= ~lose; /* permitted */
		data[2] &= ~lose; /* inheritable */
		if (__syscall2(SYS_capset, (long)header, (long)data))
			_exit(103);
		return;
	}
	__syscall2(SYS_setgroups, 0, 0);
	if (setgid(worker_uid) || setuid(worker_uid))
		_exit(101);
}

/* ---- The supervisor ---------------------------------------------------- */

struct worker {
	int pid, seed_index;
	unsigned int seed, incarnation, assigned;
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
/* The process an oops report names ("Process NAME (pid: N, ..."), if any. */
static int oops_pid;

/* The head of a report of a fault in the kernel: its message and its
 * number, "Oops[#1]:", "Unhandled kernel unaligned access[#2]:", ... */
static int has_fault_head(const char *text)
{
	for (const char *p = strstr(text, "[#"); p; p = strstr(p + 2, "[#")) {
		const char *q = p + 2;
		while (*q >= '0' && *q <= '9')
			q++;
		if (q > p + 2 && q[0] == ']' && q[1] == ':')
			return 1;
	}
	return 0;
}

/* New kernel messages with an oops, a BUG line or the head of any other
 * report of a fault in the kernel: 1. */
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
		    strstr(kbuf, "Unable to handle") || has_fault_head(kbuf)) {
			printf("fuzz: kernel: %s", kbuf);
			found = 1;
		}
		char *p = strstr(kbuf, "(pid: ");
		if (p)
			oops_pid = atoi(p + 6);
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
	printf("fuzz:   in tree %u (fuzz replay %u %u %u)\n", slot->tree, slot->seed, slot->incarnation, slot->tree);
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

/* The text of a file, NUL-terminated, cut to size - 1 bytes; its length,
 * or -1. */
static long read_text(const char *path, char *buf, unsigned long size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, size - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	return n;
}

static void print_proc_file(int pid, const char *name)
{
	char path[48], buf[256];
	snprintf(path, sizeof(path), "/proc/%d/%s", pid, name);
	if (read_text(path, buf, sizeof(buf)) > 0)
		printf("fuzz:   %s: %s\n", path, buf);
}

/* The number after key in a file (the first number when key is ""). */
static long number_in(const char *path, const char *key)
{
	static char buf[4096];
	if (read_text(path, buf, sizeof(buf)) < 0)
		return -1;
	char *p = strstr(buf, key);
	return p ? strtol(p + strlen(key), 0, 10) : -1;
}

struct dirent64 {
	unsigned long long ino;
	long long off;
	unsigned short reclen;
	unsigned char type;
	char name[];
};

/* Calls fn with each name in a directory but those starting with '.'. */
static void for_each_name(const char *dir, void (*fn)(const char *))
{
	static char buf[4096];
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return;
	long n;
	while ((n = __syscall3(SYS_getdents64, fd, (long)buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			struct dirent64 *d = (struct dirent64 *)(buf + off);
			off += d->reclen;
			if (d->name[0] != '.')
				fn(d->name);
		}
	}
	close(fd);
}

/* Calls fn with each process id under /proc; the number of processes. */
static void (*process_fn)(int pid);
static int process_count;
static void process_name(const char *name)
{
	if (name[0] < '0' || name[0] > '9')
		return;
	process_count++;
	if (process_fn)
		process_fn(atoi(name));
}
static int for_each_process(void (*fn)(int pid))
{
	process_fn = fn;
	process_count = 0;
	for_each_name("/proc", process_name);
	return process_count;
}

static int count_processes(void) { return for_each_process(0); }

/* The sockets left: the lines of the families' /proc/net files (the
 * kernel's own netlink sockets among them, which stay), TCP's but for
 * connections in TIME-WAIT, which time out by themselves; each one printed
 * when print is set. */
static int list_sockets(int print)
{
	static char text[32768];
	static const char *const files[] = {"/proc/net/unix", "/proc/net/netlink", "/proc/net/packet",
					    "/proc/net/udp",  "/proc/net/raw",	   "/proc/net/tcp"};
	int count = 0;
	for (unsigned int f = 0; f < sizeof(files) / sizeof(files[0]); f++) {
		int fd = open(files[f], O_RDONLY);
		if (fd < 0)
			continue;
		long n = 0, got;
		while (n < (long)sizeof(text) - 1 && (got = read(fd, text + n, sizeof(text) - 1 - (unsigned long)n)) > 0)
			n += got;
		close(fd);
		text[n] = 0;
		int tcp = f == sizeof(files) / sizeof(files[0]) - 1;
		/* After the heading, one line per socket; TCP's state is the
		 * fourth field ("06": TIME-WAIT). */
		char *line = strchr(text, '\n');
		while (line && line[1]) {
			char *next = strchr(line + 1, '\n');
			if (next)
				*next = 0;
			if (!tcp || !strstr(line + 1, " 06 ")) {
				count++;
				if (print)
					printf("fuzz:   %s:%s\n", files[f], line + 1);
			}
			if (next)
				*next = '\n';
			line = next;
		}
	}
	return count;
}

static int count_sockets(void) { return list_sockets(0); }

/* The parent of a process, from /proc/<pid>/stat (after the name's ')'). */
static int parent_of(int pid)
{
	char path[40], buf[256];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	if (read_text(path, buf, sizeof(buf)) < 0)
		return -1;
	char *p = strrchr(buf, ')');
	return p && p[1] && p[2] && p[3] ? atoi(p + 4) : -1;
}

static int children_left;
static void kill_if_child(int pid)
{
	if (parent_of(pid) == getpid()) {
		__syscall2(SYS_kill, pid, 9);
		children_left++;
	}
}

/* Ends every process left below the supervisor: what the workers forked,
 * and what those forked, which come to it (a subreaper) as their parents
 * die. 0, or -1 when some would not go within 10 s. */
static int end_descendants(void)
{
	unsigned long start = now_ms();
	for (;;) {
		int status;
		while (waitpid(-1, &status, 0x1 /* WNOHANG */) > 0)
			;
		if (waitpid(-1, &status, 0x1) < 0 && errno == ECHILD)
			return 0;
		children_left = 0;
		for_each_process(kill_if_child);
		if (now_ms() - start > 10000u)
			return -1;
		usleep(5000);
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

/* ---- The sandbox and the leak check ------------------------------------ */

static long mount_fs(const char *source, const char *target, const char *type, const char *options)
{
	return __syscall6(SYS_mount, (long)source, (long)target, (long)type, 0, (long)options, 0);
}

/* The table the tree's builder fills (shared with it), and the
 * supervisor's copy, which its workers inherit. */
static struct tree_table *shared_tree;
static struct tree_table private_tree;

/* A fresh sandbox for a batch, with the tree of tree_seed in it. */
static int make_sandbox(unsigned int tree_seed, int items)
{
	mkdir(SANDBOX, 0755);
	if (mount_fs("fuzz", SANDBOX, "tmpfs", "size=1m,mode=755"))
		return -1;
	static const struct {
		const char *name;
		unsigned int mode, dev;
	} nodes[] = {
		{SANDBOX "/dev", S_IFDIR | 0755, 0},	      {SANDBOX "/dev/pts", S_IFDIR | 0755, 0},
		{SANDBOX "/proc", S_IFDIR | 0555, 0},	      {SANDBOX "/sys", S_IFDIR | 0555, 0},
		{SANDBOX "/tmp", S_IFDIR | 01777, 0},	      {SANDBOX SCRATCH, S_IFDIR | 0755, 0},
		{SANDBOX "/dev/null", S_IFCHR | 0666, 0x103}, {SANDBOX "/dev/zero", S_IFCHR | 0666, 0x105},
		{SANDBOX "/dev/ptmx", S_IFCHR | 0666, 0x502}, {SANDBOX "/dev/tty", S_IFCHR | 0666, 0x500},
	};
	for (unsigned int i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++) {
		long r = (nodes[i].mode & S_IFMT) == S_IFDIR ? mkdir(nodes[i].name, nodes[i].mode & 07777)
							     : mknod(nodes[i].name, nodes[i].mode, nodes[i].dev);
		if (r)
			return -1;
	}
	for (unsigned int k = 0; k < fuzz_surface_count; k++)
		if (fuzz_surfaces[k].percent && fuzz_surfaces[k].sandbox && fuzz_surfaces[k].sandbox(SANDBOX))
			return -1;
	if (mount_fs("devpts", SANDBOX "/dev/pts", "devpts", 0) || mount_fs("proc", SANDBOX "/proc", "proc", 0) ||
	    mount_fs("sysfs", SANDBOX "/sys", "sysfs", 0) ||
	    mount_fs("scratch", SANDBOX SCRATCH, "tmpfs", "size=2m,mode=1777"))
		return -1;
	long pid = fork();
	if (pid == 0) {
		if (chroot(SANDBOX) || chdir(SCRATCH))
			_exit(1);
		tree = shared_tree;
		build_tree(tree_seed, items);
		_exit(0);
	}
	int status = -1;
	waitpid((int)pid, &status, 0);
	/* The workers get copies of their own: what one of them scribbles on
	 * shared memory stays out of the others' names. */
	memcpy(&private_tree, shared_tree, sizeof(private_tree));
	tree = &private_tree;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static void remove_sandbox(void) { __syscall2(SYS_umount2, (long)SANDBOX, MNT_DETACH); }

/* What must come back after a batch, with how far it may stay off (in kB
 * for memory): the slab caches and the page allocator keep some of what
 * they were given, fragmentation moves the rest. */
static const struct figure {
	const char *name, *path, *key;
	long bound;
	int (*count)(void); /* instead of a file */
} figures[] = {
	{"MemFree", "/proc/meminfo", "MemFree:", -1024, 0},
	{"VmallocUsed", "/proc/meminfo", "VmallocUsed:", 64, 0},
	{"Slab", "/proc/meminfo", "Slab:", 512, 0},
	{"KernelStack", "/proc/meminfo", "KernelStack:", 32, 0},
	{"PageTables", "/proc/meminfo", "PageTables:", 32, 0},
	{"open files", "/proc/sys/fs/file-nr", "", 4, 0},
	{"inodes", "/proc/sys/fs/inode-nr", "", 64, 0},
	{"dentries", "/proc/sys/fs/dentry-state", "", 64, 0},
	{"processes", 0, 0, 2, count_processes},
	{"sockets", 0, 0, 8, count_sockets},
};
#define NFIGURES (sizeof(figures) / sizeof(figures[0]))

static char slab_path[128];
static void shrink_cache(const char *name)
{
	snprintf(slab_path, sizeof(slab_path), "/sys/kernel/slab/%s/shrink", name);
	write_file(slab_path, "1");
}

/* Local sockets that only messages in flight hold are collected at the
 * next release of one: a cycle whose last descriptor a worker closed
 * after its last such release waits for it. */
static void collect_in_flight(void)
{
	int pair[2];
	if (!__syscall4(SYS_socketpair, AF_UNIX, SOCK_DGRAM, 0, (long)pair)) {
		close(pair[0]);
		close(pair[1]);
	}
}

static void measure(long *out)
{
	collect_in_flight();
	/* Freed tasks, RCU frees and deferred work are done after a moment;
	 * then the caches give back what they can. */
	usleep(100000);
	write_file("/proc/sys/vm/drop_caches", "3");
	usleep(100000);
	for_each_name("/sys/kernel/slab", shrink_cache);
	/* The empty slabs that shrinking takes from a cache whose objects are
	 * freed by RCU (signal handlers, in slabs of 32 kB; UDP sockets;
	 * anon_vma) go back to the page allocator after a grace period, and
	 * this task passes none until it sleeps: read at once, they counted as
	 * slab, not free, 40 to 124 kB of them in a root socket run. */
	usleep(100000);
	for (unsigned int i = 0; i < NFIGURES; i++)
		out[i] = figures[i].count ? figures[i].count() : number_in(figures[i].path, figures[i].key);
}

/* 1 when a figure is beyond its bound from base (each printed). */
static int leaked(const long *base, const long *now, unsigned int batch)
{
	int leak = 0;
	for (unsigned int i = 0; i < NFIGURES; i++) {
		long d = now[i] - base[i];
		long bound = figures[i].bound;
		if (bound > 0 ? d > bound : d < bound) {
			printf("fuzz: leak: batch %u: %s %ld, then %ld (bound %ld)\n", batch, figures[i].name, base[i], now[i],
			       bound);
			leak = 1;
		}
	}
	return leak;
}

/* ---- The runs ---------------------------------------------------------- */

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
	if (pid < 0) {
		w->pid = 0;
		return 0;
	}
	w->pid = (int)pid;
	w->started = now_ms();
	w->killed_at = 0;
	w->killed = 0;
	w->exited = 0;
	return pid > 0;
}

struct totals {
	unsigned long calls, ok, deaths, oopses, hangs, incarnations, batches, leaks, ipc_objects;
	unsigned long surface_cases[MAX_SURFACES], surface_ok[MAX_SURFACES];
	unsigned int oops_seed, oops_incarnation, oops_tree, oops_call;
	unsigned int ok_bits[(NR_SPAN + 31) / 32];
	long first[NFIGURES], last[NFIGURES];
};

/* Adds up a worker's record; its calls, which can be no more than it was
 * given (another worker may have scribbled on the record). */
static unsigned int collect_slot(struct totals *t, const struct worker_slot *slot, unsigned int assigned)
{
	if (slot->magic != SLOT_MAGIC)
		return 0;
	unsigned int made = slot->count < assigned ? slot->count : assigned;
	t->calls += made;
	t->ok += slot->ok < made ? slot->ok : made;
	for (unsigned int i = 0; i < (NR_SPAN + 31) / 32; i++)
		t->ok_bits[i] |= slot->ok_bits[i];
	for (unsigned int k = 0; k < MAX_SURFACES; k++) {
		t->surface_cases[k] += slot->surface_cases[k];
		t->surface_ok[k] += slot->surface_ok[k];
	}
	return made;
}

static unsigned int tree_seed_of(unsigned int first_seed, unsigned int batch)
{
	return first_seed * 7919u + batch * 104729u + 1u;
}

/* The schedule of a run: the calls each seed has left, and the batch's. */
struct schedule {
	unsigned int *seeds;
	int nseeds, next_seed;
	unsigned long left[64];
	unsigned int incarnations[64], stillborn[64];
	unsigned long batch_left;
	unsigned int per_incarnation;
	/* The incarnations of the batch, for its leak report. */
	unsigned int ran_seed[64], ran_incarnation[64], nran;
};

/* Gives an idle worker its next incarnation from the batch's calls: 0
 * when none are left. */
static int assign(struct schedule *sc, struct worker *w)
{
	if (!sc->batch_left)
		return 0;
	for (int k = 0; k < sc->nseeds; k++) {
		int s = (sc->next_seed + k) % sc->nseeds;
		if (!sc->left[s])
			continue;
		sc->next_seed = (s + 1) % sc->nseeds;
		unsigned long n = sc->left[s];
		if (n > sc->per_incarnation)
			n = sc->per_incarnation;
		if (n > sc->batch_left)
			n = sc->batch_left;
		memset(w, 0, sizeof(*w));
		w->seed = sc->seeds[s];
		w->seed_index = s;
		w->incarnation = sc->incarnations[s]++;
		w->assigned = (unsigned int)n;
		if (sc->nran < 64) {
			sc->ran_seed[sc->nran] = w->seed;
			sc->ran_incarnation[sc->nran++] = w->incarnation;
		}
		sc->left[s] -= n;
		sc->batch_left -= n;
		return 1;
	}
	return 0;
}

/* Runs a batch: workers get incarnations until the batch's calls are
 * made; a worker that dies early leaves its calls to the next one. */
static void run_batch(struct schedule *sc, struct worker *w, int nworkers, struct totals *t)
{
	int running = 0, pending_oops = 0, named = -1;
	memset(w, 0, sizeof(*w) * (unsigned int)nworkers);
	for (;;) {
		for (int i = 0; i < nworkers; i++) {
			if (w[i].pid || !assign(sc, &w[i]))
				continue;
			t->incarnations++;
			if (verbose_supervisor)
				printf("fuzz: seed %u incarnation %u\n", w[i].seed, w[i].incarnation);
			if (start_worker(&w[i], i, w[i].assigned)) {
				running++;
				continue;
			}
			/* No process for it (a fork can fail for memory that workers
			 * hold for a moment): the calls go back to the seed, for a
			 * later worker; 50 failures in a row stop the seed. */
			printf("fuzz: the worker of seed %u incarnation %u could not be forked (errno %d)\n", w[i].seed,
			       w[i].incarnation, errno);
			t->incarnations--;
			sc->left[w[i].seed_index] += w[i].assigned;
			sc->batch_left += w[i].assigned;
			if (++sc->stillborn[w[i].seed_index] > 50) {
				printf("fuzz: the workers of seed %u cannot be forked\n", w[i].seed);
				sc->batch_left -= sc->left[w[i].seed_index] < sc->batch_left ? sc->left[w[i].seed_index]
											      : sc->batch_left;
				sc->left[w[i].seed_index] = 0;
			}
		}
		if (!running) {
			if (pending_oops) {
				printf("fuzz: oops of a process the workers left\n");
				t->oopses++;
			}
			return;
		}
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
		/* An oops belongs to the worker it names, else to the next one
		 * that ends (it may have been a worker's child). */
		if (kernel_complained()) {
			pending_oops = 1;
			named = -1;
			for (int i = 0; i < nworkers; i++)
				if (w[i].pid && w[i].pid == oops_pid)
					named = i;
		}
		for (int i = 0; i < nworkers; i++) {
			if (!w[i].pid)
				continue;
			if (w[i].exited) {
				status = w[i].status;
				/* What the incarnation left behind goes with it. */
				__syscall2(SYS_kill, -w[i].pid, 9);
				int died = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
				unsigned int made = collect_slot(t, &slots[i], w[i].assigned);
				if (made < w[i].assigned) {
					sc->left[w[i].seed_index] += w[i].assigned - made;
					sc->batch_left += w[i].assigned - made;
				}
				/* Workers that never get to their first call, 50 times in a
				 * row, stop their seed (another worker's kill(-1) may end one
				 * now and then). */
				if (made)
					sc->stillborn[w[i].seed_index] = 0;
				else if (++sc->stillborn[w[i].seed_index] > 50) {
					printf("fuzz: the workers of seed %u die before their first call (status 0x%x)\n", w[i].seed,
					       status);
					sc->batch_left -= sc->left[w[i].seed_index] < sc->batch_left ? sc->left[w[i].seed_index]
												      : sc->batch_left;
					sc->left[w[i].seed_index] = 0;
				}
				if (pending_oops && (named < 0 || named == i)) {
					pending_oops = 0;
					if (!t->oopses++ && slots[i].magic == SLOT_MAGIC) {
						t->oops_seed = slots[i].seed;
						t->oops_incarnation = slots[i].incarnation;
						t->oops_tree = slots[i].tree;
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
				/* Its slot stays taken: the hung process still has it. */
				w[i].pid = 0;
				running--;
				sc->batch_left = 0;
			}
		}
	}
}

/* Runs every seed's calls in batches of nworkers incarnations' worth of
 * calls, each batch in a sandbox of its own, checked for leaks once it is
 * gone. */
static void supervise(unsigned int *seeds, int nseeds, unsigned long calls_per_seed, unsigned int per_incarnation,
		      int nworkers, int tree_items, struct totals *t)
{
	static struct schedule sc;
	struct worker w[MAX_WORKERS];
	long base[NFIGURES];
	int hung = 0;
	memset(&sc, 0, sizeof(sc));
	sc.seeds = seeds;
	sc.nseeds = nseeds;
	sc.per_incarnation = per_incarnation;
	unsigned long total = 0;
	for (int i = 0; i < nseeds; i++) {
		sc.left[i] = calls_per_seed;
		total += calls_per_seed;
	}
	for (unsigned int batch = 0; total; batch++) {
		unsigned long left = 0;
		for (int i = 0; i < nseeds; i++)
			left += sc.left[i];
		if (!left)
			break;
		sc.batch_left = (unsigned long)nworkers * per_incarnation;
		sc.nran = 0;
		unsigned int tree_seed = tree_seed_of(seeds[0], batch);
		if (make_sandbox(tree_seed, tree_items)) {
			printf("fuzz: batch %u: the sandbox could not be made\n", batch);
			t->leaks++;
			remove_sandbox();
			break;
		}
		t->batches++;
		unsigned long hangs = t->hangs;
		run_batch(&sc, w, nworkers, t);
		if (t->hangs != hangs)
			hung = 1;
		if (end_descendants()) {
			printf("fuzz: batch %u: processes that would not end\n", batch);
			t->hangs++;
			hung = 1;
		}
		t->ipc_objects += remove_ipc_objects();
		remove_sandbox();
		if (ROOT_WORKERS)
			__syscall3(SYS_syslog, 7 /* console on */, 0, 0);
		if (kernel_complained())
			t->oopses++;
		/* After a hang what the hung process holds stays: no more checks. */
		if (hung)
			continue;
		long now[NFIGURES];
		measure(now);
		memcpy(t->last, now, sizeof(now));
		if (verbose_figures) {
			printf("fuzz: batch %u:", batch);
			for (unsigned int i = 0; i < NFIGURES; i++)
				printf(" %ld", now[i]);
			printf("\n");
		}
		if (batch == 0) {
			memcpy(base, now, sizeof(now));
			memcpy(t->first, now, sizeof(now));
		} else if (leaked(base, now, batch)) {
			printf("fuzz: leak: batch %u ran in tree %u:", batch, tree_seed);
			for (unsigned int i = 0; i < sc.nran; i++)
				printf(" seed %u incarnation %u%s", sc.ran_seed[i], sc.ran_incarnation[i],
				       i + 1 < sc.nran ? "," : "\n");
			/* What sockets are left, by their files' lines. */
			list_sockets(1);
			/* A leak counts once: the next batches are measured from here. */
			t->leaks++;
			memcpy(base, now, sizeof(now));
		}
	}
}

/* Runs one incarnation again in the foreground, in its batch's tree; 1
 * when it oopsed or hung. */
static int replay_incarnation(unsigned int seed, unsigned int incarnation, unsigned int tree_seed,
			      unsigned int calls, int tree_items)
{
	printf("fuzz: replay seed %u incarnation %u tree %u\n", seed, incarnation, tree_seed);
	if (make_sandbox(tree_seed, tree_items)) {
		printf("fuzz: replay: the sandbox could not be made\n");
		remove_sandbox();
		return 1;
	}
	int failed = 0;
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
			failed = 1;
			break;
		}
	}
	if (kernel_complained()) {
		print_last_calls(&slots[0], "oops");
		failed = 1;
	}
	if (end_descendants())
		failed = 1;
	remove_ipc_objects();
	remove_sandbox();
	printf("fuzz: replay ended (status 0x%x)\n", status);
	/* The sockets it left, by their files' lines (after a collection of
	 * those only messages in flight hold). */
	collect_in_flight();
	list_sockets(1);
	return failed;
}

/* The supervisor's own view: proc and sysfs for its figures. */
static void prepare(void)
{
	mkdir("/proc", 0555);
	mount_fs("proc", "/proc", "proc", 0);
	mkdir("/sys", 0555);
	mount_fs("sysfs", "/sys", "sysfs", 0);
	write_file("/proc/self/oom_score_adj", "-1000\n");
}

/* The workers' records, shared with the workers, and the tree's names,
 * shared with the tree's builder. */
static int map_shared(void)
{
	int fd = (int)__syscall2(SYS_memfd_create, (long)"fuzz-slots", 0);
	if (fd < 0)
		return -1;
	unsigned long size = sizeof(struct worker_slot) * MAX_WORKERS + sizeof(struct tree_table);
	__syscall2(4093 /* ftruncate */, fd, (long)size);
	char *map = (char *)__syscall6(SYS_mmap, 0, (long)size, PROT_RW, MAP_SHARED, fd, 0);
	close(fd);
	if ((long)map < 0 && (long)map > -4096)
		return -1;
	slots = (struct worker_slot *)map;
	shared_tree = (struct tree_table *)(map + sizeof(struct worker_slot) * MAX_WORKERS);
	return 0;
}

int main(int argc, char **argv)
{
	unsigned int seeds[64];
	int nseeds = 0, nworkers = 2, tree_items = 150;
	unsigned long calls = 10000;
	unsigned int per_incarnation = 2000;
	int replay = 0;

	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "-p") && i + 1 < argc)
			planted = (int)strtoul(argv[++i], 0, 0);
		else if (!strcmp(argv[i], "-R"))
			replay_failure = 1;
		else if (!strcmp(argv[i], "-u") && i + 1 < argc)
			worker_uid = (unsigned int)strtoul(argv[++i], 0, 10);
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
		else if (!strcmp(argv[i], "-m") && i + 1 < argc)
			run_memfree_bound = strtol(argv[++i], 0, 10);
		else if (!strcmp(argv[i], "-v"))
			verbose_figures = 1;
		else if (!strcmp(argv[i], "-g") && i + 1 < argc)
			group_percent = (unsigned int)atoi(argv[++i]);
		else if (!strcmp(argv[i], "-s") && i + 1 < argc)
			sock_percent = (unsigned int)atoi(argv[++i]);
		else if (!strcmp(argv[i], "-S") && i + 1 < argc) {
			if (set_surface_shares(argv[++i])) {
				printf("fuzz: -S %s: surfaces are NAME=PERCENT of:", argv[i]);
				for (unsigned int k = 0; k < fuzz_surface_count; k++)
					printf(" %s", fuzz_surfaces[k].name);
				printf("\n");
				return 1;
			}
		}
		else if (!strcmp(argv[i], "-t") && i + 1 < argc)
			tree_items = atoi(argv[++i]);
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
	/* The sandbox's nodes and modes are as given. */
	__syscall1(SYS_umask, 0);
	prepare();
	if (map_shared()) {
		printf("fuzz: no shared memory\n");
		CHECK(0, "the supervisor's set-up");
		return quarn_test_finish();
	}
	load_socket_families();
	for (unsigned int k = 0; k < fuzz_surface_count; k++)
		if (fuzz_surfaces[k].percent && fuzz_surfaces[k].prepare)
			fuzz_surfaces[k].prepare();
	kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	if (kmsg >= 0)
		lseek(kmsg, 0, 2 /* SEEK_END */);
	else
		printf("fuzz: no /dev/kmsg: oopses are seen on the console only\n");
	__syscall2(SYS_prctl, 36 /* PR_SET_CHILD_SUBREAPER */, 1);

	if (replay) {
		if (nseeds < 2) {
			printf("fuzz: replay SEED INCARNATION [TREE]\n");
			return 1;
		}
		unsigned int tree_seed = nseeds > 2 ? seeds[2] : tree_seed_of(seeds[0], 0);
		CHECK(!replay_incarnation(seeds[0], seeds[1], tree_seed, per_incarnation, tree_items),
		      "the replayed incarnation ran without an oops or a hang");
		return quarn_test_finish();
	}

	if (!nseeds) {
		printf("fuzz: no seeds\n");
		return 1;
	}
	struct totals t;
	memset(&t, 0, sizeof(t));
	unsigned long began = now_ms();
	supervise(seeds, nseeds, calls, per_incarnation, nworkers, tree_items, &t);
	unsigned long elapsed = now_ms() - began;
	/* Free memory the run lost for good: small steps, each within the
	 * batch's bound, add up over millions of calls. figures[0] is MemFree. */
	if (run_memfree_bound && t.batches > 1 && t.first[0] - t.last[0] > run_memfree_bound) {
		printf("fuzz: leak: MemFree %ld kB after the first batch, %ld kB after the last (bound %ld kB)\n",
		       t.first[0], t.last[0], run_memfree_bound);
		t.leaks++;
	}
	unsigned int distinct = 0;
	for (unsigned int i = 0; i < NR_SPAN; i++)
		distinct += (t.ok_bits[i / 32] >> (i % 32)) & 1;
	unsigned long pct10 = t.calls ? t.ok * 1000 / t.calls : 0;
	printf("fuzz calls: %lu calls\n", t.calls);
	printf("fuzz oopses: %lu oopses\n", t.oopses);
	printf("fuzz hangs: %lu hangs\n", t.hangs);
	printf("fuzz leaks: %lu batches\n", t.leaks);
	printf("fuzz batches: %lu batches\n", t.batches);
	printf("fuzz worker deaths: %lu workers\n", t.deaths);
	printf("fuzz incarnations: %lu workers\n", t.incarnations);
	printf("fuzz calls that succeeded: %lu.%lu percent\n", pct10 / 10, pct10 % 10);
	printf("fuzz distinct calls that succeeded: %u calls\n", distinct);
	printf("fuzz emulated time: %lu ms\n", elapsed);
	printf("fuzz System V objects left by the workers: %lu objects\n", t.ipc_objects);
	for (unsigned int k = 0; k < fuzz_surface_count && k < MAX_SURFACES; k++) {
		if (!fuzz_surfaces[k].percent)
			continue;
		printf("fuzz %s cases: %lu cases\n", fuzz_surfaces[k].name, t.surface_cases[k]);
		printf("fuzz %s cases that succeeded: %lu cases\n", fuzz_surfaces[k].name, t.surface_ok[k]);
	}
	for (unsigned int i = 0; i < NFIGURES; i++)
		printf("fuzz %s after the first batch and the last: %ld %ld\n", figures[i].name, t.first[i], t.last[i]);
	printf("fuzz rate: %lu calls per emulated second\n", elapsed >= 1000 ? t.calls / (elapsed / 1000) : t.calls);
	/* The numbers of the calls that succeeded, for a run that spans boots. */
	printf("fuzz succeeded:");
	for (unsigned int i = 0; i < NR_SPAN; i++)
		if ((t.ok_bits[i / 32] >> (i % 32)) & 1)
			printf(" %u", NR_FIRST + i);
	printf("\n");
	if (t.oopses && replay_failure)
		replay_incarnation(t.oops_seed, t.oops_incarnation, t.oops_tree, per_incarnation, tree_items);
	CHECK_EQ(t.oopses, 0, "no oops");
	CHECK_EQ(t.hangs, 0, "no hang");
	CHECK_EQ(t.leaks, 0, "no leak");
	CHECK(t.calls >= calls * (unsigned long)nseeds * 9 / 10, "the calls were made");
	return quarn_test_finish();
}
