/*
 * Process attribute calls from user mode, as the first program (pid 1):
 * uname and the host names, resource limits (prlimit64's 64-bit values),
 * priorities, prctl, process groups and sessions, usage and times, the
 * file-creation mask, getcpu and sysinfo.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Calls the kernel's process-attribute services directly and compares the results with fixed
   expectations, one test function per topic, before main reports the totals. Cases that need an
   ordinary user, a new session or fresh usage counters run in a forked child, so that the parent
   stays root and keeps its own session. Such a child reports through its exit code, either as 1
   for success and 2 for failure or as one bit per passed step. Host names and limits changed in
   the parent stay changed, so the order of the tests matters. */
#define SYS_setuid 4023
#define SYS_times 4043
#define SYS_setpgid 4057
#define SYS_olduname 4059
#define SYS_umask 4060
#define SYS_getpgrp 4065
#define SYS_setsid 4066
#define SYS_sethostname 4074
#define SYS_setrlimit 4075
#define SYS_getrlimit 4076
#define SYS_getrusage 4077
#define SYS_getpriority 4096
#define SYS_setpriority 4097
#define SYS_sysinfo 4116
#define SYS_setdomainname 4121
#define SYS_getpgid 4132
#define SYS_personality 4136
#define SYS_getsid 4151
#define SYS_prctl 4192
#define SYS_getcpu 4312
#define SYS_prlimit64 4338

#define EPERM 1
#define ESRCH 3
#define EACCES 13
#define EINVAL 22

#define RLIMIT_CPU 0
#define RLIMIT_STACK 3
#define RLIMIT_NOFILE 5
#define RLIMIT_NICE 13

#define __syscall5(n, a, b, c, d, e) __syscall6(n, a, b, c, d, e, 0)

/* The status word holds the exit code in bits 8 to 15, so a child that ends with _exit(3) gives 3
   << 8 = 0x300. */
static long wait_child(long pid, int *status) { return __syscall4(SYS_wait4, pid, (long)status, 0, 0); }

/* Six fields of 64 characters and a NUL each, 390 bytes in all, in the order the kernel writes
   them. */
struct utsname {
	char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};

static void test_uname(void)
{
	struct utsname u;
	/* Filling with a non-zero byte first makes a field that the kernel skips or leaves
	   unterminated fail its comparison. */
	memset(&u, 'x', sizeof(u));
	CHECK_EQ(__syscall1(SYS_uname, (long)&u), 0, "uname");
	CHECK_STR(u.sysname, "Quarn", "system name");
	CHECK_STR(u.nodename, "(none)", "node name");
	CHECK_STR(u.release, "1.0.0", "release");
	CHECK_STR(u.machine, "mips", "machine");
	CHECK_STR(u.domainname, "(none)", "domain name");

	char old[45];
	memset(old, 'x', sizeof(old));
	CHECK_EQ(__syscall1(SYS_olduname, (long)old), 0, "olduname");
	/* Field n starts at 9 * n, so the fifth begins at 36 and ends with the 45-byte buffer. For the
	   version field at 27, the check looks just at its NUL at 35, since its text is not fixed
	   here. */
	CHECK(strcmp(old, "Quarn") == 0 && strcmp(old + 9, "(none)") == 0 && strcmp(old + 18, "1.0.0") == 0 &&
	      old[27 + 8] == 0 && strcmp(old + 36, "mips") == 0, "olduname: five fields of 8 characters and a NUL");
	CHECK_EQ(__syscall1(SYS_olduname, 0), -14, "olduname(NULL): EFAULT");

	/* The old-version personality reads a 2.6 release. */
	long persona = __syscall1(SYS_personality, 0xffffffff);
	/* The call above with 0xffffffff reads the personality without changing it, which gives the
	   value to put back below. */
	__syscall1(SYS_personality, 0x20000);
	__syscall1(SYS_uname, (long)&u);
	/* Release 1.0.0 has 0 as its second number, and 0 + 60 gives 2.6.60. */
	CHECK_STR(u.release, "2.6.60", "with personality 0x20000: 2.6. and the second number plus 60");
	__syscall1(SYS_personality, persona);

	char name[80];
	memset(name, 'h', sizeof(name));
	/* The length excludes a NUL, so 64 is the most a 65-byte field can take. The 80-byte source
	   keeps both calls inside the buffer. */
	CHECK_EQ(__syscall2(SYS_sethostname, (long)name, 65), -EINVAL, "sethostname of 65 bytes: EINVAL");
	CHECK_EQ(__syscall2(SYS_sethostname, (long)name, 64), 0, "of 64 bytes");
	__syscall1(SYS_uname, (long)&u);
	CHECK(strlen(u.nodename) == 64 && u.nodename[0] == 'h', "the node name holds all 64 bytes, NUL-terminated");
	CHECK_EQ(__syscall2(SYS_sethostname, (long)"router", 6), 0, "a short one");
	__syscall1(SYS_uname, (long)&u);
	CHECK_STR(u.nodename, "router", "replaces the long one, the rest zeroed");
	CHECK_EQ(__syscall2(SYS_setdomainname, (long)"lan", 3), 0, "setdomainname");
	__syscall1(SYS_uname, (long)&u);
	CHECK_STR(u.domainname, "lan", "the domain name");

	long pid = fork();
	if (pid == 0) {
		/* Giving up root cannot be undone, so it happens in a child; the parent needs its
		   privileges for the later tests. */
		__syscall1(SYS_setuid, 1000);
		_exit(__syscall2(SYS_sethostname, (long)"x", 1) == -EPERM ? 1 : 2);
	}
	int status;
	wait_child(pid, &status);
	CHECK_EQ(status, 1 << 8, "sethostname without CAP_SYS_ADMIN: EPERM");
}

/* A long has 32 bits in this ABI, and 0x7fffffff stands for infinity in these fields. */
struct rlim32 {
	unsigned long cur, max;
};
struct rlim64 {
	unsigned long long cur, max;
};

static void test_limits(void)
{
	struct rlim32 r;
	CHECK_EQ(__syscall2(SYS_getrlimit, RLIMIT_NOFILE, (long)&r), 0, "getrlimit NOFILE");
	CHECK(r.cur == 1024 && r.max == 4096, "NOFILE {1024, 4096}");
	CHECK_EQ(__syscall2(SYS_getrlimit, RLIMIT_STACK, (long)&r), 0, "getrlimit STACK");
	CHECK(r.cur == 0x800000 && r.max == 0x7fffffff, "STACK {0x800000, 0x7fffffff}");
	CHECK_EQ(__syscall2(SYS_getrlimit, 16, (long)&r), -EINVAL, "resource 16: EINVAL");

	struct rlim32 bad = {10, 5};
	CHECK_EQ(__syscall2(SYS_setrlimit, RLIMIT_NICE, (long)&bad), -EINVAL, "soft above hard: EINVAL");
	/* The hard limit stays at infinity, so that the soft limit can be raised again below. */
	struct rlim32 cpu = {0, 0x7fffffff};
	CHECK_EQ(__syscall2(SYS_setrlimit, RLIMIT_CPU, (long)&cpu), 0, "RLIMIT_CPU soft 0");
	__syscall2(SYS_getrlimit, RLIMIT_CPU, (long)&r);
	CHECK_EQ(r.cur, 1, "is stored as 1");
	/* With a soft limit of 1 left in place, the test itself would get SIGXCPU after one second of
	   CPU time. */
	cpu.cur = 0x7fffffff;
	__syscall2(SYS_setrlimit, RLIMIT_CPU, (long)&cpu);

	/* prlimit64: every value from the 32-bit infinity up means infinity. */
	struct rlim64 set = {0x80000000ULL, 0xfffffffeULL}, old;
	CHECK_EQ(__syscall4(SYS_prlimit64, 0, RLIMIT_NICE, (long)&set, 0), 0, "prlimit64 with 0x80000000 and 0xfffffffe");
	__syscall2(SYS_getrlimit, RLIMIT_NICE, (long)&r);
	CHECK(r.cur == 0x7fffffff && r.max == 0x7fffffff, "both became infinity");
	CHECK_EQ(__syscall4(SYS_prlimit64, 0, RLIMIT_NICE, 0, (long)&old), 0, "prlimit64 reads");
	CHECK(old.cur == ~0ULL && old.max == ~0ULL, "infinity reads back as all ones");
	/* The low 32 bits of this value are 0, so a kernel that cut it to 32 bits before comparing
	   would store 0 instead of infinity. */
	set.cur = 0x100000000ULL;
	set.max = 0x100000000ULL;
	__syscall4(SYS_prlimit64, 0, RLIMIT_NICE, (long)&set, 0);
	__syscall2(SYS_getrlimit, RLIMIT_NICE, (long)&r);
	CHECK(r.cur == 0x7fffffff && r.max == 0x7fffffff, "0x100000000 is infinity too");
	/* One below the 32-bit infinity is the largest value that still counts as finite. */
	set.cur = 0x7ffffffeULL;
	set.max = 0x7ffffffeULL;
	__syscall4(SYS_prlimit64, 0, RLIMIT_NICE, (long)&set, (long)&old);
	__syscall2(SYS_getrlimit, RLIMIT_NICE, (long)&r);
	CHECK(r.cur == 0x7ffffffe && old.cur == ~0ULL, "a finite value stays; the old one came back as infinity");
	/* The zero limit also matters to test_priorities: its unprivileged child may lower its nice
	   value only as far as RLIMIT_NICE allows, and an infinite limit would turn the expected
	   EACCES into success. */
	set.cur = set.max = 0;
	__syscall4(SYS_prlimit64, 0, RLIMIT_NICE, (long)&set, 0);
	CHECK_EQ(__syscall4(SYS_prlimit64, 30000, RLIMIT_NICE, 0, (long)&old), -ESRCH, "prlimit64 of no process: ESRCH");

	long pid = fork();
	if (pid == 0) {
		int code = 0;
		__syscall1(SYS_setuid, 1000);
		/* The soft value equals the current one and the hard value goes from 4096 to 8192, so the
		   refusal can come only from raising the hard limit. */
		struct rlim32 up = {1024, 8192};
		if (__syscall2(SYS_setrlimit, RLIMIT_NOFILE, (long)&up) == -EPERM)
			code |= 1;
		struct rlim64 q;
		if (__syscall4(SYS_prlimit64, 1, RLIMIT_NOFILE, 0, (long)&q) == -EPERM)
			code |= 2;
		_exit(code);
	}
	int status;
	wait_child(pid, &status);
	CHECK_EQ(status, 3 << 8, "an ordinary user may not raise a hard limit, nor read root's limits");
}

static void test_priorities(void)
{
	/* The request for 100 is clamped to nice 19. The raw form exposes a3, the MIPS error flag,
	   next to v0, so a small positive result is seen to be a value and not an error number. */
	struct quarn_raw r = quarn_raw_syscall(SYS_setpriority, 0, 0, 100);
	CHECK(r.v0 == 0 && r.a3 == 0, "setpriority(0, 0, 100)");
	r = quarn_raw_syscall(SYS_getpriority, 0, 0, 0);
	/* The call returns 20 - nice, which maps 19 to 1 and -20 to 40 and so keeps results positive. */
	CHECK(r.v0 == 1 && r.a3 == 0, "getpriority(0, 0) returns 1 raw: nice 19");
	CHECK_EQ(__syscall3(SYS_setpriority, 0, 0, -5), 0, "root may lower nice");
	CHECK_EQ(__syscall2(SYS_getpriority, 0, 0), 25, "20 - (-5)");
	CHECK_EQ(__syscall3(SYS_setpriority, 3, 0, 0), -EINVAL, "which 3: EINVAL");
	CHECK_EQ(__syscall2(SYS_getpriority, 0, 30000), -ESRCH, "no such process: ESRCH");
	CHECK_EQ(__syscall2(SYS_getpriority, 2, 4242), -ESRCH, "no such user: ESRCH");
	/* The caller is at nice -5 and would give 25; the 40 has to come from another task of root,
	   since the highest value among the user's tasks is returned. */
	CHECK_EQ(__syscall2(SYS_getpriority, 2, 0), 40, "by the caller's user: root's highest, a nice -20 worker");

	long pid = fork();
	if (pid == 0) {
		int code = 0;
		__syscall1(SYS_setuid, 1000);
		/* The child inherits nice -5, so 10 is a raise and needs no privilege. Going on to 5 is a
		   decrease, which would need a limit of at least 20 - 5 = 15. */
		if (__syscall3(SYS_setpriority, 0, 0, 10) == 0)
			code |= 1;
		if (__syscall3(SYS_setpriority, 0, 0, 5) == -EACCES)
			code |= 2;
		/* For process 1 the value 10 would be a raise too, so ownership alone is the ground for
		   refusal. */
		if (__syscall3(SYS_setpriority, 0, 1, 10) == -EPERM)
			code |= 4;
		_exit(code);
	}
	int status;
	wait_child(pid, &status);
	CHECK_EQ(status, 7 << 8, "a user may raise its nice but not lower it (EACCES), nor touch root's (EPERM)");
	__syscall3(SYS_setpriority, 0, 0, 0);
}

static void test_prctl(void)
{
	char name[32];
	CHECK_EQ(__syscall5(SYS_prctl, 15, (long)"abcdefghijklmnopqrst", 0, 0, 0), 0, "prctl(PR_SET_NAME)");
	memset(name, 'x', sizeof(name));
	CHECK_EQ(__syscall5(SYS_prctl, 16, (long)name, 0, 0, 0), 0, "prctl(PR_GET_NAME)");
	/* The kernel's name field has 16 bytes including the NUL, so "a" to "o" remain of "a" to "t". */
	CHECK_STR(name, "abcdefghijklmno", "keeps 15 characters of a 20-character name");
	CHECK_EQ(__syscall5(SYS_prctl, 5, 0, 0, 0, 0), -EINVAL, "prctl(5): EINVAL");
	CHECK_EQ(__syscall5(SYS_prctl, 35, 12, (long)name, 200, 0), -EINVAL, "PR_SET_MM auxv of 200 bytes: EINVAL");
	/* MIPS has signals 1 to 128, which makes 129 the first invalid number. */
	CHECK_EQ(__syscall5(SYS_prctl, 1, 129, 0, 0, 0), -EINVAL, "parent-death signal 129: EINVAL");
	CHECK_EQ(__syscall5(SYS_prctl, 1, 9, 0, 0, 0), 0, "parent-death signal 9");
	int sig = 0;
	/* This option stores its answer through the pointer, whereas options 34 and 30 below return
	   theirs as the result of the call. */
	__syscall5(SYS_prctl, 2, (long)&sig, 0, 0, 0);
	CHECK_EQ(sig, 9, "reads back");
	__syscall5(SYS_prctl, 1, 0, 0, 0, 0);
	CHECK_EQ(__syscall5(SYS_prctl, 34, 0, 0, 0, 0), 2, "memory-error kill: default");
	CHECK_EQ(__syscall5(SYS_prctl, 33, 1, 1, 0, 0), 0, "set early");
	CHECK_EQ(__syscall5(SYS_prctl, 34, 0, 0, 0, 0), 1, "early");
	CHECK_EQ(__syscall5(SYS_prctl, 33, 1, 2, 0, 0), 0, "back to the default");
	CHECK_EQ(__syscall5(SYS_prctl, 34, 0, 0, 0, 0), 2, "default again");
	CHECK_EQ(__syscall5(SYS_prctl, 38, 1, 1, 0, 0), -EINVAL, "no-new-privileges with argument 3 set: EINVAL");
	CHECK_EQ(__syscall5(SYS_prctl, 39, 0, 0, 0, 0), 0, "no-new-privileges clear");
	CHECK_EQ(__syscall5(SYS_prctl, 13, 0, 0, 0, 0), 0, "statistical timing");
	CHECK_EQ(__syscall5(SYS_prctl, 14, 1, 0, 0, 0), -EINVAL, "timestamp timing: EINVAL");
	CHECK_EQ(__syscall5(SYS_prctl, 29, 1000, 0, 0, 0), 0, "timer slack 1000 ns");
	CHECK_EQ(__syscall5(SYS_prctl, 30, 0, 0, 0, 0), 1000, "reads back");
	CHECK_EQ(__syscall5(SYS_prctl, 8, 0, 0, 0, 0), 0, "a capability option (keep-caps) answers");
}

static void test_groups_and_sessions(void)
{
	long pid = fork();
	if (pid == 0) {
		int code = 0;
		long me = getpid();
		/* A freshly forked child belongs to its parent's group and leads none, which setsid
		   requires. Afterwards its session, group and process numbers are all equal. */
		if (__syscall0(SYS_setsid) == me)
			code |= 1;
		if (__syscall1(SYS_getsid, 0) == me && __syscall0(SYS_getpgrp) == me)
			code |= 2;
		if (__syscall0(SYS_setsid) == -EPERM)
			code |= 4;
		if (__syscall2(SYS_setpgid, 0, 0) == -EPERM)
			code |= 8; /* a session leader cannot move */
		_exit(code);
	}
	int status;
	wait_child(pid, &status);
	CHECK_EQ(status, 0xf << 8, "setsid: a new session and group; again, or setpgid of the leader: EPERM");

	pid = fork();
	if (pid == 0) {
		/* Becoming a group leader first is the whole point: setsid has to refuse this child,
		   though it leads no session. */
		__syscall2(SYS_setpgid, 0, 0);
		_exit(__syscall0(SYS_setsid) == -EPERM ? 1 : 2);
	}
	wait_child(pid, &status);
	CHECK_EQ(status, 1 << 8, "setsid by a process-group leader: EPERM");

	pid = fork();
	if (pid == 0) {
		/* The child has to stay alive while the parent moves it between groups; the SIGKILL below
		   ends the loop. */
		for (;;)
			__syscall0(4029);
	}
	CHECK_EQ(__syscall2(SYS_setpgid, pid, 0), 0, "setpgid of a child into its own group");
	CHECK_EQ(__syscall1(SYS_getpgid, pid), pid, "getpgid");
	CHECK_EQ(__syscall2(SYS_setpgid, pid, -1), -EINVAL, "a negative group: EINVAL");
	CHECK_EQ(__syscall2(SYS_setpgid, pid, 29999), -EPERM, "a group that does not exist: EPERM");
	CHECK_EQ(__syscall2(SYS_setpgid, 30000, 0), -ESRCH, "no such process: ESRCH");
	CHECK_EQ(__syscall1(SYS_getsid, 30000), -ESRCH, "getsid of no process: ESRCH");
	__syscall2(SYS_kill, pid, 9);
	wait_child(pid, &status);
}

/* 18 words of 4 bytes make 72 bytes. rest[0] is the maximum resident size and rest[4] the minor
   fault count. */
struct rusage72 {
	long utime[2], stime[2];
	long rest[14];
};

static void test_usage_and_misc(void)
{
	struct rusage72 ru;
	CHECK_EQ(__syscall2(SYS_getrusage, 2, (long)&ru), -EINVAL, "getrusage(2): EINVAL");
	/* The parent has already reaped children from the earlier tests, so only a new process can
	   count on zero totals for its own children. */
	long pid = fork();
	if (pid == 0) {
		struct rusage72 c;
		memset(&c, 0x55, sizeof(c));
		__syscall2(SYS_getrusage, -1, (long)&c);
		int zero = 1;
		for (unsigned int i = 0; i < sizeof(c) / 4; i++)
			zero &= ((long *)&c)[i] == 0;
		_exit(zero ? 1 : 2);
	}
	int status;
	wait_child(pid, &status);
	CHECK_EQ(status, 1 << 8, "getrusage(-1) without reaped children: all zeros");
	CHECK_EQ(__syscall2(SYS_getrusage, 0, (long)&ru), 0, "getrusage(0)");
	CHECK(ru.rest[0] > 0, "maxrss of a process with memory");
	CHECK(ru.rest[4] > 0, "minor faults counted");

	long tms[4];
	long ticks = __syscall1(SYS_times, (long)tms);
	CHECK(ticks > 0, "times returns the clock ticks since boot");
	CHECK(tms[0] >= 0 && tms[1] >= 0, "user and system time");

	long previous = __syscall1(SYS_umask, 077);
	CHECK_EQ(previous, 022, "umask returns the previous mask (022 at start)");
	/* The call returns the mask set by the step before, so the effect of 01777 shows in the next
	   result: 01777 & 0777 = 0777. That last call also puts 022 back. */
	CHECK_EQ(__syscall1(SYS_umask, 01777), 077, "and the new one");
	CHECK_EQ(__syscall1(SYS_umask, 022), 0777, "only the permission bits are kept");

	/* Starting from 9 shows that the call really wrote both zeros. */
	unsigned int cpu = 9, node = 9;
	CHECK_EQ(__syscall3(SYS_getcpu, (long)&cpu, (long)&node, 0), 0, "getcpu");
	CHECK(cpu == 0 && node == 0, "cpu 0, node 0");

	unsigned long info[16];
	memset(info, 0xff, sizeof(info));
	CHECK_EQ(__syscall1(SYS_sysinfo, (long)info), 0, "sysinfo");
	CHECK(info[0] >= 1, "uptime at least a second (rounded up)");
	CHECK(info[4] > 16 * 1024 * 1024 && info[5] > 0 && info[5] < info[4], "total and free RAM in bytes");
	CHECK_EQ(info[13], 1, "mem_unit 1");
	/* procs is a 16-bit field that shares word 10 with padding, so the mask drops the other half. */
	CHECK((info[10] & 0xffff) >= 2, "procs counts the tasks");
}

int main(void)
{
	/* test_uname must find the host names still unset, and test_limits must leave RLIMIT_NICE at 0
	   for test_priorities. */
	test_uname();
	test_limits();
	test_priorities();
	test_prctl();
	test_groups_and_sessions();
	test_usage_and_misc();
	return quarn_test_finish();
}
