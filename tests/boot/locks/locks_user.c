/*
 * File locks and leases from user mode, on a tmpfs file: POSIX record
 * locks (merging, splitting, conversion, negative lengths, F_GETLK,
 * deadlock detection, release at close, open-file-description locks),
 * flock, the fdinfo lock lines, the close race of F_SETLKW, and leases
 * with their breaks, time-out and settings. Other owners are child
 * processes.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Drives the kernel's file-locking calls through raw system calls on one tmpfs file and compares
   return values, fdinfo text and F_GETLK answers with exact expectations. The main process is
   usually the lock holder, and forked children act as competing owners, reporting back through an
   exit status or a pipe. test_posix has to run first, because it creates the file and records the
   inode and device numbers that the expected fdinfo lines are built from. The lease tests add a
   signal handler, which records what it sees and answers the lease break in a way chosen
   beforehand through a shared variable. */
#define SYS_mount 4021
#define SYS_setuid 4023
#define SYS_fcntl 4055
#define SYS_flock 4143
#define SYS_rt_sigaction 4194
#define SYS_clone 4120
#define SYS_fcntl64 4220
#define SA_RESTART 0x10000000

/* These are the MIPS values, several of which differ from other platforms: EDEADLK is 45, F_GETLK
   14, SIGIO 22 and SIGCHLD 18. The calls below are made raw, so the numbers must match the
   kernel's own. */
#define EDEADLK 45
#define F_GETLK 14
#define F_SETLK 6
#define F_SETLKW 7
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_SETLEASE 1024
#define F_GETLEASE 1025
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define O_PATH 0x200000
#define SIGIO 22
#define CLONE_FILES 0x400
#define SIGCHLD 18

#define __syscall5(n, a, b, c, d, e) __syscall6(n, a, b, c, d, e, 0)

/* The record that the kernel reads and writes for SYS_fcntl, so the field order and the padding
   are fixed. With 32-bit longs it takes 36 bytes, which probe_records relies on when it sends an
   array of them through a pipe. */
struct flock32 {
	short type, whence;
	long start, len, sysid, pid, pad[4];
};

/* The variant with 64-bit offsets, used here for open-file-description locks. pad0 fills the four
   bytes that put start on an 8-byte boundary. */
struct flock64 {
	short type, whence;
	long pad0;
	long long start, len;
	long pid, pad1;
};

/* The signal action as the raw system call takes it, with the flags before the handler. The mask
   is four words, which is why test_leases passes 16 as the mask size. */
struct action {
	unsigned int flags;
	void *handler;
	unsigned int mask[4];
};

static const char *path = "/t/lockfile";
/* Carries answers from children to the main process. Whoever expects a message must read it
   completely, since leftover bytes would be taken for the answer to the next probe. */
static int pipe_fds[2];

/* Sets or tests a record lock and returns the raw result, 0 or a negative errno. whence is 0, so
   start counts from the beginning of the file, and len 0 means to the end: start 20 with len 10
   covers [20, 29]. */
static long lk(int fd, int cmd, int type, long start, long len)
{
	struct flock32 f = {(short)type, 0, start, len, 0, 0, {0, 0, 0, 0}};
	return __syscall3(SYS_fcntl, fd, cmd, (long)&f);
}

static long sys_open(const char *p, int flags) { return __syscall3(SYS_open, (long)p, flags, 0644); }

static void sleep_ms(long ms)
{
	/* Splits the time into seconds and nanoseconds, because the nanosecond part must stay below
	   one second: 1500 ms becomes {1, 500000000}. */
	long t[2] = {ms / 1000, (ms % 1000) * 1000000};
	__syscall2(SYS_nanosleep, (long)t, 0);
}

static int wait_child(long pid)
{
	int status = -1;
	/* A signal such as the SIGIO of the lease tests can interrupt the wait, so it is repeated on
	   EINTR. The raw status is returned: an exit code sits in bits 8 to 15, and if the wait fails
	   otherwise the initial -1 remains, which no check takes for success. */
	while (__syscall4(SYS_wait4, pid, (long)&status, 0, 0) == -EINTR)
		;
	return status;
}

static char fdinfo[1024];

/* Returns the fdinfo text from its first "lock:" on, or an empty string if there is none or the
   file can't be read. The result points into the static buffer, so the next call overwrites it. */
static const char *lock_lines(int fd)
{
	char p[64];
	snprintf(p, sizeof p, "/proc/self/fdinfo/%d", fd);
	long f = sys_open(p, O_RDONLY);
	long n = f >= 0 ? __syscall3(SYS_read, f, (long)fdinfo, sizeof fdinfo - 1) : 0;
	if (f >= 0)
		__syscall1(SYS_close, f);
	fdinfo[n > 0 ? n : 0] = 0;
	char *l = strstr(fdinfo, "lock:");
	return l ? l : "";
}

/* The expected text of lock lines for this process and the file. */
static char expect[512];
static unsigned long file_ino;
static unsigned int dev_major, dev_minor;

/* Builds one expected fdinfo line in a static buffer, so the caller must copy it before calling
   again. The caller's own pid goes into the line, so it has to be the lock's owner. A negative end
   stands for a lock to the end of the file and prints as EOF. */
static const char *line(int n, const char *kind, long long start, long long end)
{
	static char one[128];
	if (end < 0)
		snprintf(one, sizeof one, "lock:\t%d: POSIX  ADVISORY  %s %ld %02x:%02x:%ld %lld EOF\n", n, kind,
			 (long)__syscall0(SYS_getpid), dev_major, dev_minor, (long)file_ino, start);
	else
		snprintf(one, sizeof one, "lock:\t%d: POSIX  ADVISORY  %s %ld %02x:%02x:%ld %lld %lld\n", n, kind,
			 (long)__syscall0(SYS_getpid), dev_major, dev_minor, (long)file_ino, start, end);
	return one;
}

static void learn_file_identity(int fd)
{
	unsigned int st[36];
	__syscall2(4108 /* fstat */, fd, (long)st);
	unsigned int dev = st[0];
	file_ino = st[4];
	/* Splits the device number in one of two ways, depending on whether any bit from 18 up is set:
	   0x805 gives major 8, minor 5, and 0x100005 gives major 1, minor 5. The results must match
	   the hexadecimal pair that fdinfo prints. */
	dev_major = dev >> 18 ? dev >> 20 : dev >> 8;
	dev_minor = dev >> 18 ? dev & 0xfffff : dev & 0xff;
}

/* A child that checks what another owner sees with F_GETLK. */
static int probe_type(int type, long start, long len, long *pid_out)
{
	/* Record locks are not inherited over fork, so the child counts as a different owner and sees
	   its parent's locks as conflicts. Asking from the main process would find nothing, since
	   one's own locks never conflict. */
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		int fd = sys_open(path, O_RDWR);
		struct flock32 f = {(short)type, 0, start, len, 0, 0, {0, 0, 0, 0}};
		__syscall3(SYS_fcntl, fd, F_GETLK, (long)&f);
		__syscall3(SYS_write, pipe_fds[1], (long)&f.pid, sizeof f.pid);
		/* The type found becomes the exit code, so the caller compares the return value directly
		   with F_RDLCK, F_WRLCK or F_UNLCK. */
		__syscall1(SYS_exit, f.type);
	}
	int status = wait_child(pid);
	long p = 0;
	/* The child has already exited here; its few bytes wait in the pipe. They are read even if the
	   caller does not want the pid, to leave the pipe empty for the next user. */
	__syscall3(SYS_read, pipe_fds[0], (long)&p, sizeof p);
	if (pid_out)
		*pid_out = p;
	return (status >> 8) & 0xff;
}

/*
 * One owner's locks after each step of a sequence, exactly: the fdinfo
 * lines in list order (each owner's locks are kept together and in address
 * order), and what another owner's F_GETLK finds over each lock and each
 * gap between them.
 */
struct range {
	int type;
	long start, end; /* -1: to the end of the file */
};

/* One fcntl request and the complete set of locks that must exist after it, in address order. held
   has room for five ranges and the END entry, which the longest step uses up. */
struct lock_step {
	const char *what;
	int type;
	long start, len;
	struct range held[6]; /* ends at END */
};
#define END {-1, 0, 0}

/* A child asks F_GETLK for each query (a write lock over [start, len]) and
 * sends back the records. */
static void probe_records(struct flock32 *q, int n)
{
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		int fd = sys_open(path, O_RDWR);
		/* F_GETLK overwrites the records, but in the child's copy of the memory, so they must
		   travel back through the pipe. Twelve records are 432 bytes, little enough for the child
		   to write them and exit before the parent starts to read. */
		for (int i = 0; i < n; i++)
			__syscall3(SYS_fcntl, fd, F_GETLK, (long)&q[i]);
		__syscall3(SYS_write, pipe_fds[1], (long)q, n * sizeof *q);
		__syscall1(SYS_exit, 0);
	}
	wait_child(pid);
	__syscall3(SYS_read, pipe_fds[0], (long)q, n * sizeof *q);
}

/* Compares the locks held on fd with the list in two independent ways: the fdinfo text, and the
   answers another process gets. It must be called by the owner of the locks, as its pid is
   expected in both. */
static void check_held(int fd, const char *what, const struct range *held)
{
	char name[160];
	int n = 0;
	expect[0] = 0;
	for (; held[n].type >= 0; n++)
		strcat(expect, line(n + 1, held[n].type == F_WRLCK ? "WRITE" : "READ ", held[n].start, held[n].end));
	snprintf(name, sizeof name, "%s: the lock lines", what);
	CHECK_STR(lock_lines(fd), expect, name);

	/* Each lock, and each gap before a lock and after the last one. */
	struct flock32 q[12];
	int lock_of[12]; /* the lock a query covers, or -1 for a gap */
	int queries = 0;
	/* gap is the first offset not yet accounted for, or -1 once a lock reaches the end of the
	   file. For held locks [20, 29] and [30, 99] the loop asks about [0, 19], [20, 29], [30, 99]
	   and [100, 999]; between the two locks gap is 30 and end is 29, so no query is made. */
	long gap = 0, me = __syscall0(SYS_getpid);
	for (int i = 0; i <= n; i++) {
		long end = i < n ? held[i].start - 1 : 999;
		if (gap >= 0 && gap <= end) {
			/* The queries ask for a write lock, because that conflicts with read and write locks
			   alike; a read query would miss the read locks. */
			struct flock32 g = {F_WRLCK, 0, gap, end - gap + 1, 0, 0, {0, 0, 0, 0}};
			lock_of[queries] = -1;
			q[queries++] = g;
		}
		if (i < n) {
			struct flock32 l = {F_WRLCK, 0, held[i].start, held[i].end < 0 ? 0 : held[i].end - held[i].start + 1,
					    0, 0, {0, 0, 0, 0}};
			lock_of[queries] = i;
			q[queries++] = l;
			gap = held[i].end < 0 ? -1 : held[i].end + 1;
		}
	}
	struct flock32 asked[12];
	/* F_GETLK replaces a query with the lock it finds, so the ranges asked for are kept aside for
	   the check names. */
	memcpy(asked, q, sizeof q);
	probe_records(q, queries);
	for (int i = 0; i < queries; i++) {
		const struct flock32 *r = &q[i];
		if (lock_of[i] < 0) {
			snprintf(name, sizeof name, "%s: F_GETLK finds nothing in [%ld, %ld]", what, asked[i].start,
				 asked[i].start + asked[i].len - 1);
			CHECK_EQ(r->type, F_UNLCK, name);
			continue;
		}
		/* The query covers exactly one expected lock, so the answer must be that lock with its
		   full range. A lock to the end of the file comes back with length 0. */
		const struct range *h = &held[lock_of[i]];
		snprintf(name, sizeof name, "%s: F_GETLK finds lock %d", what, lock_of[i] + 1);
		CHECK(r->type == h->type && r->start == h->start &&
			      r->len == (h->end < 0 ? 0 : h->end - h->start + 1) && r->pid == me,
		      name);
	}
}

/* The steps form one sequence: each starts from the locks the previous one left, so none can be
   moved or dropped alone. For example, the read lock [10, 60] replaces the write lock [20, 29] and
   joins the read locks [30, 39] and [50, 99] into [10, 99]. The table expects no locks at the
   start and leaves none at the end. */
static const struct lock_step steps[] = {
	/* The record-lock fault: a write lock inside an own read lock. */
	{"read lock [0, 99]", F_RDLCK, 0, 100, {{F_RDLCK, 0, 99}, END}},
	{"write lock [20, 29] inside it", F_WRLCK, 20, 10, {{F_RDLCK, 0, 19}, {F_WRLCK, 20, 29}, {F_RDLCK, 30, 99}, END}},
	{"read lock [0, 5] merges into [0, 19]", F_RDLCK, 0, 6,
	 {{F_RDLCK, 0, 19}, {F_WRLCK, 20, 29}, {F_RDLCK, 30, 99}, END}},
	{"unlock [0, 19]", F_UNLCK, 0, 20, {{F_WRLCK, 20, 29}, {F_RDLCK, 30, 99}, END}},
	{"unlock [40, 49] splits the read lock", F_UNLCK, 40, 10,
	 {{F_WRLCK, 20, 29}, {F_RDLCK, 30, 39}, {F_RDLCK, 50, 99}, END}},
	{"read lock [10, 60] merges over the write lock", F_RDLCK, 10, 51, {{F_RDLCK, 10, 99}, END}},
	/* Conversions at both ends, then merges. */
	{"write lock [10, 19]: the left end", F_WRLCK, 10, 10, {{F_WRLCK, 10, 19}, {F_RDLCK, 20, 99}, END}},
	{"write lock [90, 99]: the right end", F_WRLCK, 90, 10,
	 {{F_WRLCK, 10, 19}, {F_RDLCK, 20, 89}, {F_WRLCK, 90, 99}, END}},
	{"write lock [0, 9] adjoins on the left", F_WRLCK, 0, 10,
	 {{F_WRLCK, 0, 19}, {F_RDLCK, 20, 89}, {F_WRLCK, 90, 99}, END}},
	{"write lock [50, 59] in the middle", F_WRLCK, 50, 10,
	 {{F_WRLCK, 0, 19}, {F_RDLCK, 20, 49}, {F_WRLCK, 50, 59}, {F_RDLCK, 60, 89}, {F_WRLCK, 90, 99}, END}},
	{"write lock [20, 89] merges all", F_WRLCK, 20, 70, {{F_WRLCK, 0, 99}, END}},
	{"read lock [95, to the end] past the right end", F_RDLCK, 95, 0, {{F_WRLCK, 0, 94}, {F_RDLCK, 95, -1}, END}},
	{"write lock [200, 299] inside the read lock to the end", F_WRLCK, 200, 100,
	 {{F_WRLCK, 0, 94}, {F_RDLCK, 95, 199}, {F_WRLCK, 200, 299}, {F_RDLCK, 300, -1}, END}},
	{"unlock [0, to the end]", F_UNLCK, 0, 0, {END}},
};

static void test_splits_and_merges(int fd)
{
	for (unsigned int i = 0; i < sizeof steps / sizeof steps[0]; i++) {
		const struct lock_step *s = &steps[i];
		CHECK_EQ(lk(fd, F_SETLK, s->type, s->start, s->len), 0, s->what);
		check_held(fd, s->what, s->held);
	}
}

static void test_posix(void)
{
	int fd = sys_open(path, O_RDWR | O_CREAT);
	learn_file_identity(fd);
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, 100), 0, "write lock [0, 99]");
	snprintf(expect, sizeof expect, "%s", line(1, "WRITE", 0, 99));
	CHECK(strcmp(lock_lines(fd), expect) == 0, "fdinfo shows the POSIX write lock on [0, 99]");
	/* [100, 199] only touches [0, 99] without overlapping it; adjacent locks of the same type and
	   owner still become one. */
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 100, 100), 0, "write lock [100, 199]");
	snprintf(expect, sizeof expect, "%s", line(1, "WRITE", 0, 199));
	CHECK(strcmp(lock_lines(fd), expect) == 0, "the two merge into [0, 199]");
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 50, 100), 0, "unlock [50, 149]");
	snprintf(expect, sizeof expect, "%s", line(1, "WRITE", 0, 49));
	strcat(expect, line(2, "WRITE", 150, 199));
	CHECK(strcmp(lock_lines(fd), expect) == 0, "[0, 49] and [150, 199] remain");
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, 0), 0, "unlock all");
	CHECK(strcmp(lock_lines(fd), "") == 0, "no lock lines");

	test_splits_and_merges(fd);
	/* A negative length counts backwards from start and leaves start itself out: 100 with -10
	   covers 90 to 99. */
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 100, -10), 0, "start 100 length -10");
	snprintf(expect, sizeof expect, "%s", line(1, "WRITE", 90, 99));
	CHECK(strcmp(lock_lines(fd), expect) == 0, "covers [90, 99]");
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 500, 0), 0, "a lock to the end");
	CHECK(strstr(lock_lines(fd), " 500 EOF\n") != 0, "fdinfo shows \"500 EOF\"");
	lk(fd, F_SETLK, F_UNLCK, 0, 0);
	/* 10 with -20 would begin at offset -10, which must be refused rather than cut off at 0. */
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 10, -20), -EINVAL, "a range before the start of the file");
	CHECK_EQ(lk(fd, F_SETLK, 7, 0, 1), -EINVAL, "a bad type");

	/* F_GETLK without a conflict changes only the type. */
	lk(fd, F_SETLK, F_WRLCK, 0, 10);
	/* The odd length 7 and the pid 4321 are markers: if the kernel wrote back more than the type,
	   one of them would change. */
	struct flock32 f = {F_WRLCK, 0, 5, 7, 0, 4321, {0, 0, 0, 0}};
	CHECK_EQ(__syscall3(SYS_fcntl, fd, F_GETLK, (long)&f), 0, "F_GETLK on one's own lock");
	CHECK(f.type == F_UNLCK && f.start == 5 && f.len == 7 && f.pid == 4321, "F_UNLCK, the rest unchanged");
	long seen_pid = 0;
	CHECK_EQ(probe_type(F_RDLCK, 0, 100, &seen_pid), F_WRLCK, "another owner sees the write lock");
	CHECK_EQ(seen_pid, __syscall0(SYS_getpid), "with this process's id");

	/* Closing any descriptor of the file drops the process's locks. */
	int fd2 = sys_open(path, O_RDONLY);
	/* The lock was set through fd, which stays open. Record locks belong to the process and the
	   file, so closing this unrelated descriptor is enough to lose them. */
	__syscall1(SYS_close, fd2);
	CHECK_EQ(probe_type(F_WRLCK, 0, 100, 0), F_UNLCK, "closing another descriptor released the lock");

	/* Open-file-description locks live until the open file's last reference. */
	/* o32 programs set them through fcntl64 with the flock64 record. */
	struct flock64 o = {F_WRLCK, 0, 0, 0, 10, 77, 0};
	CHECK_EQ(__syscall3(SYS_fcntl64, fd, F_OFD_SETLK, (long)&o), -EINVAL, "an OFD lock with l_pid other than 0");
	/* The pid field must be 0 for these commands; with the 77 removed the same record is accepted. */
	o.pid = 0;
	CHECK_EQ(__syscall3(SYS_fcntl64, fd, F_OFD_SETLK, (long)&o), 0, "an OFD write lock [0, 9]");
	/* Two closes that would have dropped a record lock: one of a duplicate of fd, one of a
	   separate open of the file. The lock stays because fd still refers to the open file it
	   belongs to. */
	int dupfd = __syscall1(SYS_dup, fd);
	fd2 = sys_open(path, O_RDONLY);
	__syscall1(SYS_close, fd2);
	__syscall1(SYS_close, dupfd);
	CHECK_EQ(probe_type(F_WRLCK, 0, 10, &seen_pid), F_WRLCK, "the OFD lock outlives closing other descriptors");
	CHECK_EQ(seen_pid, -1, "reported with pid -1");
	/* The children of probe_type inherited fd, but each was waited for, so no reference of theirs
	   is left. This close is therefore the last one. */
	__syscall1(SYS_close, fd);
	CHECK_EQ(probe_type(F_WRLCK, 0, 10, 0), F_UNLCK, "and goes with the last reference");
}

/* Builds a cycle of two owners: A (this process) holds [0, 9] and sleeps on [10, 19], while B (the
   child) holds [10, 19] and asks for [0, 9]. B's request closes the cycle and must fail with
   EDEADLK; B's exit then frees [10, 19], which lets A's wait succeed. */
static void test_deadlock(void)
{
	int fd = sys_open(path, O_RDWR);
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, 10), 0, "A holds [0, 9]");
	int go[2];
	__syscall2(4328, (long)go, 0);
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		int cfd = sys_open(path, O_RDWR);
		lk(cfd, F_SETLK, F_WRLCK, 10, 10);
		__syscall3(SYS_write, go[1], (long)"x", 1);
		/* The order decides who gets the error. If B asked before A was asleep, B would block and
		   A's request would be the one to close the cycle. */
		sleep_ms(50); /* A is asleep on [10, 19] by now */
		long r = lk(cfd, F_SETLKW, F_WRLCK, 0, 10);
		__syscall1(SYS_exit, r == -EDEADLK ? 0 : 1);
	}
	char c;
	__syscall3(SYS_read, go[0], (long)&c, 1);
	CHECK_EQ(lk(fd, F_SETLKW, F_WRLCK, 10, 10), 0, "A waits for B's [10, 19] and gets it when B exits");
	CHECK_EQ(wait_child(pid), 0, "B asking for [0, 9] got EDEADLK");
	__syscall1(SYS_close, fd);
	__syscall1(SYS_close, go[0]);
	__syscall1(SYS_close, go[1]);
}

/* Three processes take part. The holder keeps [0, 9] locked until a byte arrives on rel, the
   closer shares this process's descriptor table, and this process waits for the lock on fd. The
   descriptor thus disappears while its lock request is still asleep. */
static void test_close_race(void)
{
	int fd = sys_open(path, O_RDWR);
	int rel[2];
	__syscall2(4328, (long)rel, 0);
	long holder = __syscall0(SYS_fork);
	if (holder == 0) {
		int cfd = sys_open(path, O_RDWR);
		lk(cfd, F_SETLK, F_WRLCK, 0, 10);
		__syscall3(SYS_write, pipe_fds[1], (long)"x", 1);
		char c;
		__syscall3(SYS_read, rel[0], (long)&c, 1);
		__syscall1(SYS_exit, 0);
	}
	char c;
	__syscall3(SYS_read, pipe_fds[0], (long)&c, 1);
	/* A task sharing the descriptor table closes fd while we wait. */
	long closer = __syscall6(SYS_clone, CLONE_FILES | SIGCHLD, 0, 0, 0, 0, 0);
	if (closer == 0) {
		sleep_ms(50);
		/* The close must come before the byte that releases the holder. In this order the lock can
		   be granted only after fd is gone, which is the case under test. */
		__syscall1(SYS_close, fd);
		__syscall3(SYS_write, rel[1], (long)"x", 1);
		__syscall1(SYS_exit, 0);
	}
	CHECK_EQ(lk(fd, F_SETLKW, F_WRLCK, 0, 10), -EBADF, "F_SETLKW racing with a close gives EBADF");
	wait_child(closer);
	wait_child(holder);
	CHECK_EQ(probe_type(F_WRLCK, 0, 10, 0), F_UNLCK, "and the lock that was set is gone again");
	__syscall1(SYS_close, rel[0]);
	__syscall1(SYS_close, rel[1]);
}

static void test_flock(void)
{
	int p = sys_open(path, O_PATH);
	CHECK_EQ(__syscall2(SYS_flock, p, LOCK_SH), -EBADF, "flock on an O_PATH descriptor");
	__syscall1(SYS_close, p);
	/* A flock lock belongs to the open file, not to the process, so two opens in one process are
	   enough to make a conflict. */
	int a = sys_open(path, O_RDONLY), b = sys_open(path, O_RDONLY);
	CHECK_EQ(__syscall2(SYS_flock, a, LOCK_EX), 0, "LOCK_EX on one open file");
	CHECK_EQ(__syscall2(SYS_flock, b, LOCK_SH | LOCK_NB), -EAGAIN, "LOCK_SH|LOCK_NB on another EAGAIN");
	/* 3 is LOCK_SH and LOCK_EX together; exactly one mode may be given. The exclusive lock on a
	   must survive the refused call, as the next check shows. */
	CHECK_EQ(__syscall2(SYS_flock, a, 3), -EINVAL, "a bad operation");
	CHECK(strstr(lock_lines(a), "FLOCK  ADVISORY  WRITE ") != 0, "fdinfo shows the flock lock");
	CHECK_EQ(__syscall2(SYS_flock, a, LOCK_UN), 0, "unlock");
	CHECK_EQ(__syscall2(SYS_flock, b, LOCK_SH | LOCK_NB), 0, "then LOCK_SH succeeds");
	__syscall1(SYS_close, a);
	__syscall1(SYS_close, b);
}

static volatile int sigio_count;
static volatile int lease_seen;
static int lease_fd;
/* Tells on_sigio how to answer a lease break: 0 leaves the lease alone, 1 gives it up, 2 reduces
   it to a read lease. Set it, and lease_fd, before starting an opener. */
static int lease_release_in_handler;

static void on_sigio(int sig)
{
	(void)sig;
	sigio_count++;
	/* The lease is read before it is changed, since during a break F_GETLEASE reports the type the
	   holder is asked to go down to. After the F_SETLEASE below that answer would be gone. */
	lease_seen = __syscall2(SYS_fcntl, lease_fd, F_GETLEASE);
	if (lease_release_in_handler)
		__syscall3(SYS_fcntl, lease_fd, F_SETLEASE, lease_release_in_handler == 1 ? F_UNLCK : F_RDLCK);
}

/* A child opens the file with flags: its open result. */
static long opener(int flags)
{
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		long fd = sys_open(path, flags);
		/* The errno becomes the exit code, 0 meaning that the open succeeded. */
		__syscall1(SYS_exit, fd >= 0 ? 0 : (int)-fd);
	}
	/* Returns without waiting, since the child's open may block until this process has handled
	   SIGIO. The caller collects the result with wait_child. */
	return pid;
}

static void test_leases(void)
{
	struct action a = {SA_RESTART, (void *)on_sigio, {0, 0, 0, 0}};
	__syscall4(SYS_rt_sigaction, SIGIO, (long)&a, 0, 16);
	char t[16];
	long f = sys_open("/proc/sys/fs/lease-break-time", O_RDONLY);
	long n = __syscall3(SYS_read, f, (long)t, sizeof t - 1);
	__syscall1(SYS_close, f);
	t[n > 0 ? n : 0] = 0;
	CHECK(strcmp(t, "45\n") == 0, "lease-break-time is 45");

	int r1 = sys_open(path, O_RDONLY), r2 = sys_open(path, O_RDONLY);
	/* A write lease needs the file to be open nowhere else, and r2 is such another open. */
	CHECK_EQ(__syscall3(SYS_fcntl, r1, F_SETLEASE, F_WRLCK), -EAGAIN, "a write lease with another open");
	__syscall1(SYS_close, r2);
	int w = sys_open(path, O_RDWR);
	CHECK_EQ(__syscall3(SYS_fcntl, r1, F_SETLEASE, F_RDLCK), -EAGAIN, "a read lease while open for writing");
	__syscall1(SYS_close, w);
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		/* Done in a child, because giving up root can't be undone and the later steps need it to
		   write under /proc/sys. */
		__syscall1(SYS_setuid, 1000);
		int fd = sys_open(path, O_RDONLY);
		__syscall1(SYS_exit, __syscall3(SYS_fcntl, fd, F_SETLEASE, F_RDLCK) == -EACCES ? 0 : 1);
	}
	CHECK_EQ(wait_child(pid), 0, "a non-owner without CAP_LEASE EACCES");

	/* A write open breaks a read lease: SIGIO, F_GETLEASE F_UNLCK, wait. */
	lease_fd = r1;
	CHECK_EQ(__syscall3(SYS_fcntl, r1, F_SETLEASE, F_RDLCK), 0, "a read lease");
	CHECK_EQ(__syscall2(SYS_fcntl, r1, F_GETLEASE), F_RDLCK, "F_GETLEASE reports it");
	lease_release_in_handler = 1;
	sigio_count = 0;
	/* The child blocks in open while this process sits in wait_child. SIGIO runs the handler
	   there, the handler unlocks the lease, and the open goes on. */
	pid = opener(O_WRONLY);
	CHECK_EQ(wait_child(pid), 0, "the writer's open completes once the lease is released");
	CHECK_EQ(sigio_count, 1, "the holder got SIGIO");
	CHECK_EQ(lease_seen, F_UNLCK, "F_GETLEASE during a write break is F_UNLCK");
	CHECK_EQ(__syscall2(SYS_fcntl, r1, F_GETLEASE), F_UNLCK, "no lease now");

	/* A read open breaks a write lease to a read lease. */
	CHECK_EQ(__syscall3(SYS_fcntl, r1, F_SETLEASE, F_WRLCK), 0, "a write lease");
	lease_release_in_handler = 2;
	sigio_count = 0;
	pid = opener(O_RDONLY);
	CHECK_EQ(wait_child(pid), 0, "the reader's open completes after the downgrade");
	CHECK_EQ(lease_seen, F_RDLCK, "F_GETLEASE during a read break is F_RDLCK");
	CHECK_EQ(__syscall2(SYS_fcntl, r1, F_GETLEASE), F_RDLCK, "downgraded to a read lease");

	/* Non-blocking: EAGAIN, the holder still told; then the time-out. */
	lease_release_in_handler = 0;
	sigio_count = 0;
	pid = opener(O_WRONLY | O_NONBLOCK);
	CHECK_EQ((wait_child(pid) >> 8) & 0xff, EAGAIN, "a non-blocking writer gets EAGAIN");
	CHECK_EQ(sigio_count, 1, "the holder was told");
	f = sys_open("/proc/sys/fs/lease-break-time", O_WRONLY);
	__syscall3(SYS_write, f, (long)"1\n", 2);
	__syscall1(SYS_close, f);
	/* The break begun by the non-blocking open is still pending. Dropping the lease and taking a
	   new one lets the next open start its own break under the one-second limit. */
	__syscall3(SYS_fcntl, r1, F_SETLEASE, F_UNLCK);
	__syscall3(SYS_fcntl, r1, F_SETLEASE, F_RDLCK);
	pid = opener(O_WRONLY);
	CHECK_EQ(wait_child(pid), 0, "a writer proceeds once the break time passed");
	CHECK_EQ(__syscall2(SYS_fcntl, r1, F_GETLEASE), F_UNLCK, "the lease was removed");
	/* The break time is system-wide, so the 45 seconds checked at the start are put back. */
	f = sys_open("/proc/sys/fs/lease-break-time", O_WRONLY);
	__syscall3(SYS_write, f, (long)"45\n", 3);
	__syscall1(SYS_close, f);

	f = sys_open("/proc/sys/fs/leases-enable", O_WRONLY);
	__syscall3(SYS_write, f, (long)"0\n", 2);
	__syscall1(SYS_close, f);
	CHECK_EQ(__syscall3(SYS_fcntl, r1, F_SETLEASE, F_RDLCK), -EINVAL, "leases-enable 0 refuses new leases");
	f = sys_open("/proc/sys/fs/leases-enable", O_WRONLY);
	__syscall3(SYS_write, f, (long)"1\n", 2);
	__syscall1(SYS_close, f);
	__syscall1(SYS_close, r1);
}

int main(void)
{
	__syscall2(SYS_mkdir, (long)"/t", 0755);
	CHECK_EQ(__syscall5(SYS_mount, (long)"none", (long)"/t", (long)"tmpfs", 0, 0), 0, "mount a tmpfs on /t");
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	__syscall5(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
	/* The pipe must exist before the first fork, so that the children inherit both ends. Likewise
	   /proc has to be mounted before test_posix reads any fdinfo. */
	__syscall2(4328, (long)pipe_fds, 0);
	test_posix();
	test_deadlock();
	test_close_race();
	test_flock();
	test_leases();
	return quarn_test_finish();
}
