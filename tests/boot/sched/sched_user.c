/*
 * The scheduling system calls from user mode, as the first program (pid 1,
 * root): policies and their priority ranges, the parameter rules, reset
 * on fork, deadline reservations and their admission, the attribute
 * records, affinity, nice, the permission rules for an unprivileged user,
 * the scheduler's sysctl files, the priority /proc shows, and the real-time
 * and deadline classes against the others (preemption, throttling, a
 * deadline task's share).
 *
 * proc is the root here (proc_as_root in proc_text.h): the sysctl files
 * are "/sys/kernel/...", a process's files "/<pid>/...".
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "proc_text.h"

/* These numbers lie in the MIPS o32 range, which begins at 4000. They go to the raw __syscallN
   helpers, whose results are compared directly with negative error numbers such as -EINVAL. */
#define SYS_setuid 4023
#define SYS_pause 4029
#define SYS_nice 4034
#define SYS_setpriority 4097
#define SYS_sched_setparam 4158
#define SYS_sched_getparam 4159
#define SYS_sched_setscheduler 4160
#define SYS_sched_getscheduler 4161
#define SYS_sched_yield 4162
#define SYS_sched_get_priority_max 4163
#define SYS_sched_get_priority_min 4164
#define SYS_sched_rr_get_interval 4165
#define SYS_sched_setaffinity 4239
#define SYS_sched_getaffinity 4240
#define SYS_sched_setattr 4349
#define SYS_sched_getattr 4350
#define SYS_clock_gettime 4263
#define SYS_mmap 4090
#define SYS_munmap 4091
#define SYS_futex 4238

#define EPERM 1
#define ESRCH 3
#define E2BIG 7
#define EAGAIN 11
#define EFAULT 14
#define EBUSY 16
#define EINVAL 22

#define SIGKILL 9

#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6
/* In sched_setscheduler and sched_getscheduler this bit travels inside the policy value. In a
   sched_attr record the same request is flag 1 in flags, with the policy kept apart. */
#define SCHED_RESET_ON_FORK 0x40000000

/* Deadline parameters are in nanoseconds. The ULL suffix keeps products such as 10 * MS in 64
   bits, where long has only 32. */
#define MS 1000000ULL

/* The fields add up to 48 bytes without padding (4 + 4 + 8 + 4 + 4 + 3 * 8), the size the kernel
   reports and writes back in test_attribute_records. A changed type or order would break the match
   with the kernel's layout. */
struct sched_attr {
	unsigned int size;
	unsigned int policy;
	unsigned long long flags;
	int nice;
	unsigned int priority;
	unsigned long long runtime;
	unsigned long long deadline;
	unsigned long long period;
};

struct timespec32 {
	long sec, nsec;
};


/* A user address with nothing mapped there: a page mapped and unmapped
 * again (a fixed address could fall inside the randomly placed stack). */
static long unmapped_address(void)
{
	long page = __syscall6(SYS_mmap, 0, 4096, 3, 0x802, -1, 0);
	/* User addresses on 32-bit MIPS lie below 2 GB, so a successful mapping is a positive long and
	   an error a negative one. The address stays unmapped only until something is mapped there
	   again, so callers pass it straight to the call under test. */
	if (page > 0)
		__syscall2(SYS_munmap, page, 4096);
	return page;
}

static long setscheduler(int pid, int policy, int priority)
{
	/* The parameter record holds a single int, the priority, so a plain int stands in for it. */
	int param = priority;
	return __syscall3(SYS_sched_setscheduler, pid, policy, (long)&param);
}

static long getscheduler(int pid) { return __syscall1(SYS_sched_getscheduler, pid); }

static long setattr(int pid, struct sched_attr *attr) { return __syscall3(SYS_sched_setattr, pid, (long)attr, 0); }

static long getattr(int pid, struct sched_attr *attr, unsigned int size)
{
	return __syscall4(SYS_sched_getattr, pid, (long)attr, size, 0);
}

/* The flags are 0, so this also clears reset-on-fork. The tests use it to bring the caller back to
   the state the next test starts from. */
static long set_normal(int pid, int nice)
{
	struct sched_attr a = {sizeof(a), SCHED_NORMAL, 0, nice, 0, 0, 0, 0};
	return setattr(pid, &a);
}

/* All times are in nanoseconds. The kernel takes a period of 0 as equal to the deadline, which
   test_deadline_self checks. */
static long set_deadline(int pid, unsigned long long runtime, unsigned long long deadline,
			 unsigned long long period)
{
	struct sched_attr a = {sizeof(a), SCHED_DEADLINE, 0, 0, 0, runtime, deadline, period};
	return setattr(pid, &a);
}

static int nice_of(int pid)
{
	struct sched_attr a;
	/* The record is cleared first and the call's result is not looked at, so a failed getattr
	   reads as nice 0. */
	memset(&a, 0, sizeof(a));
	getattr(pid, &a, sizeof(a));
	return a.nice;
}

/* Returns the raw wait status, or wait4's own result if the child was not collected. The exit code
   sits in bits 8 to 15: _exit(5) gives 0x500, which is why callers shift by 8 and mask with 0xff. */
static long wait_child(int pid)
{
	int status = -1;
	long r = __syscall4(SYS_wait4, pid, (long)&status, 0, 0);
	return r == pid ? status : r;
}

/* A child that waits in pause() until it is killed. */
static int sleeper(void)
{
	long pid = fork();
	if (pid == 0) {
		/* pause() returns once a signal has been handled, so the loop sends the child back to
		   waiting. It also keeps the child from returning into the parent's test code. */
		for (;;)
			__syscall0(SYS_pause);
	}
	return (int)pid;
}

/* Waiting after the kill means the child is gone when this returns; test_admission counts on that
   before it uses the freed bandwidth. */
static void reap(int pid)
{
	__syscall2(SYS_kill, pid, SIGKILL);
	wait_child(pid);
}

/* ---- Policies and their priorities ---------------------------------------------- */

static void test_priority_ranges(void)
{
	/* Only the two real-time policies have a range, 1 to 99. The other valid policies answer 0 for
	   both ends, and the numbers 4, 7 and -1 name no policy. */
	static const struct {
		int policy;
		long max, min;
	} cases[] = {
		{SCHED_NORMAL, 0, 0}, {SCHED_FIFO, 99, 1}, {SCHED_RR, 99, 1}, {SCHED_BATCH, 0, 0},
		{4, -EINVAL, -EINVAL}, {SCHED_IDLE, 0, 0}, {SCHED_DEADLINE, 0, 0}, {7, -EINVAL, -EINVAL},
		{-1, -EINVAL, -EINVAL},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char name[64];
		snprintf(name, sizeof(name), "priority max of policy %d", cases[i].policy);
		CHECK_EQ(__syscall1(SYS_sched_get_priority_max, cases[i].policy), cases[i].max, name);
		snprintf(name, sizeof(name), "priority min of policy %d", cases[i].policy);
		CHECK_EQ(__syscall1(SYS_sched_get_priority_min, cases[i].policy), cases[i].min, name);
	}
}

static void test_parameter_rules(void)
{
	/* The setscheduler calls in this test are all refused, so the caller remains a normal task and
	   the getparam check below can expect priority 0. */
	CHECK_EQ(setscheduler(0, SCHED_FIFO, 0), -EINVAL, "FIFO with priority 0");
	CHECK_EQ(setscheduler(0, SCHED_NORMAL, 5), -EINVAL, "NORMAL with priority 5");
	CHECK_EQ(setscheduler(0, 4, 0), -EINVAL, "policy 4 is not a policy");
	CHECK_EQ(setscheduler(0, SCHED_FIFO, 100), -EINVAL, "FIFO priority 100");
	CHECK_EQ(setscheduler(0, -1, 0), -EINVAL, "a negative policy");
	CHECK_EQ(setscheduler(-1, SCHED_NORMAL, 0), -EINVAL, "a negative pid");
	CHECK_EQ(__syscall3(SYS_sched_setscheduler, 0, SCHED_NORMAL, 0), -EINVAL, "no parameter record");
	CHECK_EQ(__syscall3(SYS_sched_setscheduler, 0, SCHED_NORMAL, unmapped_address()), -EFAULT,
		 "an unmapped parameter record");
	/* 30000 is taken throughout as a pid that no process has. An unused pid gives -ESRCH, while a
	   negative one is rejected earlier as -EINVAL. */
	CHECK_EQ(setscheduler(30000, SCHED_NORMAL, 0), -ESRCH, "no such process");
	CHECK_EQ(getscheduler(-1), -EINVAL, "getscheduler of a negative pid");
	CHECK_EQ(getscheduler(30000), -ESRCH, "getscheduler of no process");
	/* Starts at 7 so that the 0 expected below must have been written by the call. */
	int param = 7;
	CHECK_EQ(__syscall2(SYS_sched_getparam, 0, (long)&param), 0, "getparam of a normal task");
	CHECK_EQ(param, 0, "a normal task's priority is 0");
	CHECK_EQ(__syscall2(SYS_sched_getparam, 0, 0), -EINVAL, "getparam without a record");
}

static void test_real_time_self(void)
{
	/* Starts at -1 in both fields, so an interval of 0 shows that the call really stored it. */
	struct timespec32 ts = {-1, -1};
	CHECK_EQ(setscheduler(0, SCHED_FIFO, 10), 0, "FIFO 10");
	CHECK_EQ(getscheduler(0), SCHED_FIFO, "getscheduler reports FIFO");
	int param = 0;
	__syscall2(SYS_sched_getparam, 0, (long)&param);
	CHECK_EQ(param, 10, "getparam reports 10");
	CHECK_EQ(__syscall2(SYS_sched_rr_get_interval, 0, (long)&ts), 0, "rr interval of a FIFO task");
	/* The LL constant moves the sum to 64 bits; seconds times 1000000000 would not fit a 32-bit
	   long beyond 2 seconds. */
	CHECK_EQ(ts.sec * 1000000000LL + ts.nsec, 0, "a FIFO task has no slice");
	param = 20;
	CHECK_EQ(__syscall2(SYS_sched_setparam, 0, (long)&param), 0, "setparam keeps the policy");
	CHECK_EQ(getscheduler(0), SCHED_FIFO, "still FIFO");
	CHECK_EQ(setscheduler(0, SCHED_RR, 10), 0, "RR 10");
	CHECK_EQ(__syscall2(SYS_sched_rr_get_interval, 0, (long)&ts), 0, "rr interval of an RR task");
	CHECK_EQ(ts.sec, 0, "RR slice seconds");
	/* 100 ms is the default slice. The sysctl file shows the same value as 25, because it counts
	   ticks of 4 ms. */
	CHECK_EQ(ts.nsec, 100000000, "RR slice is 100 ms");
	struct sched_attr a;
	/* Filled with 0xff so that a field the kernel leaves alone shows up as garbage; the runtime of
	   0 checked below must therefore have been written. */
	memset(&a, 0xff, sizeof(a));
	CHECK_EQ(getattr(0, &a, sizeof(a)), 0, "getattr of an RR task");
	CHECK_EQ(a.size, 48, "getattr size");
	CHECK_EQ(a.policy, SCHED_RR, "getattr policy");
	CHECK_EQ(a.priority, 10, "getattr priority");
	CHECK_EQ(a.runtime, 0, "getattr runtime of an RR task");
	CHECK_EQ(setscheduler(0, SCHED_NORMAL, 0), 0, "back to normal");
	CHECK_EQ(getscheduler(0), SCHED_NORMAL, "normal again");
	CHECK_EQ(__syscall2(SYS_sched_rr_get_interval, -1, (long)&ts), -EINVAL, "rr interval of a negative pid");
	CHECK_EQ(__syscall0(SYS_sched_yield), 0, "sched_yield");
}

/* The child reports what it was given through its exit code (8 bits):
 * the policy in bits 6-7, nice + 20 below; the caller gets policy |
 * (nice + 20) << 8. */
static int child_report(void)
{
	/* The mask drops the reset-on-fork bit and leaves room for policies 0 to 3 only: 5 would
	   arrive as 1. The nice is shifted to 0..39, which fits the six bits below. A FIFO task at
	   nice 0 reports 1 << 6 | 20 = 84. */
	long policy = getscheduler(0);
	int nice = nice_of(0);
	return (int)((policy & 3) << 6 | (nice + 20));
}

static long fork_and_report(void)
{
	long pid = fork();
	if (pid == 0)
		_exit(child_report());
	long code = wait_child((int)pid) >> 8 & 0xff;
	/* Unpacks the exit code into the form the tables use. 84 gives policy 84 >> 6 = 1 and 84 &
	   0x3f = 20, so the result is 1 | 20 << 8. */
	return (code >> 6) | (code & 0x3f) << 8;
}

static void test_reset_on_fork(void)
{
	/* The expected child value has the policy in the low byte and nice + 20 above it, so 20 << 8
	   is nice 0 and 25 << 8 is nice 5. The rows show that reset-on-fork takes away only
	   privileges: a real-time policy and a negative nice are dropped, a positive nice is
	   inherited. */
	static const struct {
		const char *what;
		int policy, priority, nice;
		long child;
	} cases[] = {
		{"a reset-on-fork FIFO parent forks a nice-0 normal child", SCHED_FIFO, 30, 0, 0 | 20 << 8},
		{"a reset-on-fork nice -5 parent forks a nice-0 child", SCHED_NORMAL, 0, -5, 0 | 20 << 8},
		{"a reset-on-fork nice 5 parent forks a nice-5 child", SCHED_NORMAL, 0, 5, 0 | 25 << 8},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* The third value, 1, is the reset-on-fork flag. */
		struct sched_attr a = {sizeof(a), cases[i].policy, 1, cases[i].nice, cases[i].priority, 0, 0, 0};
		CHECK_EQ(setattr(0, &a), 0, cases[i].what);
		CHECK_EQ(fork_and_report(), cases[i].child, cases[i].what);
	}
	/* Relies on the last table row, which left the caller normal with the flag still set. */
	CHECK_EQ(getscheduler(0), SCHED_NORMAL | SCHED_RESET_ON_FORK, "getscheduler shows reset-on-fork");
	CHECK_EQ(setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, 30), 0, "the legacy form of the bit");
	CHECK_EQ(getscheduler(0), SCHED_FIFO | SCHED_RESET_ON_FORK, "FIFO with reset-on-fork");
	CHECK_EQ(fork_and_report(), 0 | 20 << 8, "its child is normal");
	/* A call without the bit clears it, so the next child inherits FIFO. */
	CHECK_EQ(setscheduler(0, SCHED_FIFO, 30), 0, "FIFO without the bit");
	CHECK_EQ(fork_and_report(), SCHED_FIFO | 20 << 8, "a FIFO parent's child is FIFO");
	CHECK_EQ(set_normal(0, 0), 0, "normal, nice 0, no reset-on-fork");
}

static void test_deadline_self(void)
{
	/* A reservation must satisfy runtime <= deadline <= period, with a runtime above 1023 ns. For
	   example, 2 ms / 10 ms / 5 ms fails because the period is shorter than the deadline. These
	   refusals leave the caller normal. */
	CHECK_EQ(set_deadline(0, 1023, 10 * MS, 0), -EINVAL, "deadline runtime 1023");
	CHECK_EQ(set_deadline(0, 2 * MS, 1 * MS, 0), -EINVAL, "a runtime above the deadline");
	CHECK_EQ(set_deadline(0, 2 * MS, 10 * MS, 5 * MS), -EINVAL, "a period below the deadline");
	CHECK_EQ(set_deadline(0, 2 * MS, 0, 0), -EINVAL, "a deadline of 0");
	CHECK_EQ(set_deadline(0, 2 * MS, 10 * MS, 0), 0, "2 ms / 10 ms / period 0 is admitted");
	CHECK_EQ(getscheduler(0), SCHED_DEADLINE, "a deadline task");
	struct sched_attr a;
	memset(&a, 0, sizeof(a));
	CHECK_EQ(getattr(0, &a, sizeof(a)), 0, "getattr of a deadline task");
	CHECK_EQ(a.runtime, 2 * MS, "its runtime");
	CHECK_EQ(a.deadline, 10 * MS, "its deadline");
	CHECK_EQ(a.period, 10 * MS, "a period of 0 stands for the deadline");
	/* The raw call is used because it returns the error number itself. A reservation cannot be
	   duplicated by fork, and without reset-on-fork the kernel refuses with EAGAIN. */
	CHECK_EQ(__syscall0(SYS_fork), -EAGAIN, "fork from a deadline task");
	CHECK_EQ(set_normal(0, 0), 0, "back to normal");
	long pid = fork();
	if (pid == 0)
		_exit(0);
	CHECK(pid > 0, "a normal task forks again");
	wait_child((int)pid);
}

/* Bandwidth is counted in units of 1/2^20 of the processor. The limit of 950000 us per 1000000 us
   is 996147, and 2 ms / 10 ms is 209715. Four of those make 838860 and fit; a fifth would make
   1048575 and is refused. The children only sleep, so the test is about reserved and not used
   time. */
static void test_admission(void)
{
	int kids[5];
	for (int i = 0; i < 5; i++)
		kids[i] = sleeper();
	for (int i = 0; i < 4; i++)
		CHECK_EQ(set_deadline(kids[i], 2 * MS, 10 * MS, 0), 0, "admitted while the sum stays within 996147");
	CHECK_EQ(set_deadline(kids[4], 2 * MS, 10 * MS, 0), -EBUSY, "the fifth 2/10 passes 996147");
	CHECK_EQ(getscheduler(kids[4]), SCHED_NORMAL, "a refused task keeps its policy");
	/* The sum drops to 3 * 209715 + 104857 = 734002, so another 104857 for kids[4] brings it to
	   838859, still below 996147. */
	CHECK_EQ(set_deadline(kids[3], 1 * MS, 10 * MS, 0), 0, "a reservation may shrink");
	CHECK_EQ(set_deadline(kids[4], 1 * MS, 10 * MS, 0), 0, "which makes room for another");
	/* 500000 us per second would be a limit of 524288, less than the 838859 already promised, so
	   the write is refused and the limit stays as it was. */
	CHECK_EQ(write_text("/sys/kernel/sched_rt_runtime_us", "500000"), -EBUSY,
		 "a real-time limit below the admitted bandwidth");
	/* This and the kill that follows each return 209715, leaving 419429. The two admissions below
	   need both returns: with only one, the second admission would reach 1048574 and fail. */
	CHECK_EQ(set_normal(kids[0], 0), 0, "leaving the deadline policy");
	reap(kids[1]);
	/* The dead and the one that left gave their bandwidth back. */
	CHECK_EQ(set_deadline(kids[0], 2 * MS, 10 * MS, 0), 0, "room again after an exit and a leave");
	int extra = sleeper();
	CHECK_EQ(set_deadline(extra, 2 * MS, 10 * MS, 0), 0, "and for one more");
	reap(extra);
	/* kids[1] is skipped because it was already reaped, and its pid could by now belong to another
	   process. */
	for (int i = 0; i < 5; i++)
		if (i != 1)
			reap(kids[i]);
}

static void test_attribute_records(void)
{
	/* extra follows the 48-byte record directly, so a size above 48 reaches into memory the test
	   owns and controls. */
	struct {
		struct sched_attr a;
		unsigned char extra[4096];
	} big;
	memset(&big, 0, sizeof(big));
	big.a.size = 4097;
	CHECK_EQ(setattr(0, &big.a), -E2BIG, "a record above 4096 bytes");
	CHECK_EQ(big.a.size, 48, "48 is written back");
	big.a.size = 47;
	CHECK_EQ(setattr(0, &big.a), -E2BIG, "a record below 48 bytes");
	CHECK_EQ(big.a.size, 48, "48 is written back for a short record");
	/* A record of 52 bytes covers extra[0] to extra[3], so the byte set next is the last one
	   inside it. A non-zero tail means the caller uses fields this kernel does not know. */
	big.a.size = 52;
	big.extra[3] = 1;
	CHECK_EQ(setattr(0, &big.a), -E2BIG, "a larger record with a non-zero tail");
	big.extra[3] = 0;
	/* The refused call wrote 48 into size, so the larger size has to be set again. */
	big.a.size = 52;
	CHECK_EQ(setattr(0, &big.a), 0, "a larger record with a zero tail");
	big.a.size = 0;
	CHECK_EQ(setattr(0, &big.a), 0, "size 0 means 48");
	big.a.flags = 2;
	CHECK_EQ(setattr(0, &big.a), -EINVAL, "an unknown flag");
	big.a.flags = 0;
	/* This is the third argument of the call, separate from the flags field in the record; it must
	   be 0. */
	CHECK_EQ(__syscall3(SYS_sched_setattr, 0, (long)&big.a, 1), -EINVAL, "setattr with flags");
	CHECK_EQ(__syscall3(SYS_sched_setattr, 0, 0, 0), -EINVAL, "setattr without a record");
	CHECK_EQ(__syscall3(SYS_sched_setattr, 0, unmapped_address(), 0), -EFAULT, "an unmapped record");
	CHECK_EQ(getattr(0, &big.a, 47), -EINVAL, "getattr size 47");
	CHECK_EQ(getattr(0, &big.a, 4097), -EINVAL, "getattr size 4097");
	CHECK_EQ(__syscall4(SYS_sched_getattr, 0, (long)&big.a, 48, 1), -EINVAL, "getattr with flags");
	CHECK_EQ(getattr(30000, &big.a, 48), -ESRCH, "getattr of no process");
	/* The policy in the record is still 0, so this sets a normal task's nice; out-of-range values
	   are limited and not refused. */
	big.a.nice = 99;
	big.a.size = 48;
	CHECK_EQ(setattr(0, &big.a), 0, "a nice above 19 is clamped");
	CHECK_EQ(nice_of(0), 19, "to 19");
	CHECK_EQ(set_normal(0, 0), 0, "nice 0 again");
}

static void test_affinity(void)
{
	/* The second word is a marker: it must still read 0xbeef after a call that was offered 8 bytes
	   but fills only 4. */
	unsigned int mask[2] = {0xdead, 0xbeef};
	/* The length must be a multiple of 4, the size of a kernel long here, so both 2 and 6 are
	   refused. */
	CHECK_EQ(__syscall3(SYS_sched_getaffinity, 0, 2, (long)mask), -EINVAL, "getaffinity length 2");
	CHECK_EQ(__syscall3(SYS_sched_getaffinity, 0, 6, (long)mask), -EINVAL, "getaffinity length 6");
	CHECK_EQ(__syscall3(SYS_sched_getaffinity, 0, 8, (long)mask), 4, "getaffinity length 8 returns 4");
	CHECK_EQ(mask[0], 1, "the mask is CPU 0");
	CHECK_EQ(mask[1], 0xbeef, "nothing beyond 4 bytes is written");
	CHECK_EQ(__syscall3(SYS_sched_getaffinity, 30000, 8, (long)mask), -ESRCH, "getaffinity of no process");
	mask[0] = 0;
	CHECK_EQ(__syscall3(SYS_sched_setaffinity, 0, 4, (long)mask), -EINVAL, "a mask without CPU 0");
	/* Bit 1 names a CPU the machine does not have. It is ignored as long as a usable CPU remains
	   in the mask. */
	mask[0] = 3;
	CHECK_EQ(__syscall3(SYS_sched_setaffinity, 0, 4, (long)mask), 0, "a mask with CPU 0");
	/* With a length of 1 the kernel sees only the first byte in memory, which is 1 on a
	   little-endian machine; this check counts on that byte order. */
	mask[0] = 1;
	CHECK_EQ(__syscall3(SYS_sched_setaffinity, 0, 1, (long)mask), 0, "a one-byte mask");
	CHECK_EQ(__syscall3(SYS_sched_setaffinity, 0, 4, unmapped_address()), -EFAULT, "an unmapped mask");
}

static void test_nice(void)
{
	/* nice() adds to the current value and the sum is limited to -20..19: 0 + 3 is 3, then 3 + 100
	   ends at 19, then 19 - 100 ends at -20. */
	CHECK_EQ(__syscall1(SYS_nice, 3), 0, "nice(3)");
	CHECK_EQ(nice_of(0), 3, "nice 3");
	CHECK_EQ(__syscall1(SYS_nice, 100), 0, "nice(100) is clamped");
	CHECK_EQ(nice_of(0), 19, "nice 19");
	CHECK_EQ(__syscall1(SYS_nice, -100), 0, "root lowers it");
	CHECK_EQ(nice_of(0), -20, "nice -20");
	CHECK_EQ(set_normal(0, 0), 0, "nice 0 again");

	/* A FIFO task keeps a nice for when it is normal again. */
	long pid = sleeper();
	CHECK_EQ(setscheduler((int)pid, SCHED_FIFO, 5), 0, "a FIFO child");
	/* Field 18 of the stat file is the priority and field 19 the nice. */
	long prio_before = stat_field((int)pid, 18);
	CHECK_EQ(__syscall3(SYS_setpriority, 0, pid, 19), 0, "nice 19 on a FIFO task");
	CHECK_EQ(stat_field((int)pid, 18), prio_before, "its priority does not move");
	CHECK_EQ(stat_field((int)pid, 19), 19, "the nice is stored");
	/* setscheduler carries no nice, so the stored 19 comes into force and the priority becomes 20
	   + 19 = 39. set_normal would not do here, since it would overwrite the stored value with its
	   own. */
	CHECK_EQ(setscheduler((int)pid, SCHED_NORMAL, 0), 0, "back to normal");
	CHECK_EQ(stat_field((int)pid, 18), 39, "it takes effect there");
	reap((int)pid);
}

static void test_unprivileged(void)
{
	long pid = fork();
	/* The privilege is dropped in a child because the later tests still need root. Each answer
	   becomes one bit of the exit code, which the eight checks fill completely. */
	if (pid == 0) {
		int bits = 0;
		if (__syscall1(SYS_setuid, 1000) != 0)
			_exit(0xff);
		bits |= (setscheduler(0, SCHED_FIFO, 1) == -EPERM) << 0;
		bits |= (__syscall1(SYS_nice, -1) == -EPERM) << 1;
		/* Must come before the check for bit 6: the nice is now 2, so asking for 1 there counts as
		   lowering it. */
		bits |= (__syscall1(SYS_nice, 2) == 0) << 2;
		bits |= (set_deadline(0, 2 * MS, 10 * MS, 0) == -EPERM) << 3;
		/* Pid 1 is the parent, which is still root, so it serves as another user's process. */
		bits |= (setscheduler(1, SCHED_BATCH, 0) == -EPERM) << 4;
		bits |= (setscheduler(0, SCHED_BATCH, 0) == 0) << 5;
		bits |= (set_normal(0, 1) == -EPERM) << 6;
		unsigned int mask = 1;
		bits |= (__syscall3(SYS_sched_setaffinity, 1, 4, (long)&mask) == -EPERM) << 7;
		_exit(bits);
	}
	long status = wait_child((int)pid);
	long bits = status >> 8 & 0xff;
	CHECK_EQ(bits & 1, 1, "RLIMIT_RTPRIO 0: an unprivileged task cannot enter FIFO");
	CHECK_EQ(bits & 2, 2, "nor lower its nice");
	CHECK_EQ(bits & 4, 4, "it may raise its nice");
	CHECK_EQ(bits & 8, 8, "it cannot become a deadline task");
	CHECK_EQ(bits & 16, 16, "nor change another user's process");
	CHECK_EQ(bits & 32, 32, "it may choose batch for itself");
	CHECK_EQ(bits & 64, 64, "not back below nice 2 through setattr");
	CHECK_EQ(bits & 128, 128, "nor set another user's affinity");
}

static void test_sysctl_files(void)
{
	char buf[64];
	/* These are boot values, so the test needs every earlier write to have been refused, as the
	   one in test_admission is. */
	static const struct {
		const char *file, *text;
	} defaults[] = {
		{"/sys/kernel/sched_rt_period_us", "1000000\n"},
		{"/sys/kernel/sched_rt_runtime_us", "950000\n"},
		{"/sys/kernel/sched_child_runs_first", "0\n"},
		{"/sys/kernel/sched_rr_timeslice_ms", "25\n"},
		{"/sys/kernel/max_lock_depth", "1024\n"},
	};
	for (unsigned int i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
		read_text(defaults[i].file, buf, sizeof(buf));
		CHECK_STR(buf, defaults[i].text, defaults[i].file);
	}

	CHECK_EQ(write_text("/sys/kernel/sched_rt_runtime_us", "2000000"), -EINVAL, "a runtime above the period");
	read_text("/sys/kernel/sched_rt_runtime_us", buf, sizeof(buf));
	CHECK_STR(buf, "950000\n", "the runtime is unchanged");
	read_text("/sys/kernel/sched_rt_period_us", buf, sizeof(buf));
	CHECK_STR(buf, "1000000\n", "the period is unchanged");
	CHECK_EQ(write_text("/sys/kernel/sched_rt_period_us", "0"), -EINVAL, "a period of 0");
	CHECK_EQ(write_text("/sys/kernel/sched_rt_runtime_us", "-2"), -EINVAL, "a negative runtime other than -1");
	/* A successful write returns the number of bytes taken: 2 for "-1", 6 for "950000". */
	CHECK_EQ(write_text("/sys/kernel/sched_rt_runtime_us", "-1"), 2, "an unlimited runtime");
	read_text("/sys/kernel/sched_rt_runtime_us", buf, sizeof(buf));
	CHECK_STR(buf, "-1\n", "reads -1");
	CHECK_EQ(write_text("/sys/kernel/sched_rt_runtime_us", "950000"), 6, "the default again");

	static const struct {
		/* Milliseconds are written and ticks of 4 ms are read back, rounded up: 100 gives 25, 10
		   gives 3 and 1 gives 1. Zero and negative values select the default of 25 ticks. */
		const char *written, *read;
	} slices[] = {{"100", "25\n"}, {"1", "1\n"}, {"0", "25\n"}, {"-5", "25\n"}, {"10", "3\n"}};
	for (unsigned int i = 0; i < sizeof(slices) / sizeof(slices[0]); i++) {
		write_text("/sys/kernel/sched_rr_timeslice_ms", slices[i].written);
		read_text("/sys/kernel/sched_rr_timeslice_ms", buf, sizeof(buf));
		CHECK_STR(buf, slices[i].read, "the RR slice is kept in ticks");
	}
	/* Restores 25 ticks, because the last table entry left 3; test_equal_priority_spinners counts
	   on turns of 100 ms. */
	write_text("/sys/kernel/sched_rr_timeslice_ms", "100");
}

/* The shown priority is -1 minus the real-time priority for FIFO (50 gives -51), -101 for a
   deadline task, and 20 plus the nice for a normal one (-3 gives 17). */
static void test_proc_priority(void)
{
	long pid = sleeper();
	CHECK_EQ(setscheduler((int)pid, SCHED_FIFO, 50), 0, "a FIFO-50 child");
	CHECK_EQ(stat_field((int)pid, 18), -51, "/proc/<pid>/stat priority of FIFO 50");
	CHECK_EQ(set_deadline((int)pid, 1 * MS, 10 * MS, 0), 0, "a deadline child");
	CHECK_EQ(stat_field((int)pid, 18), -101, "/proc/<pid>/stat priority of a deadline task");
	CHECK_EQ(set_normal((int)pid, -3), 0, "a nice -3 child");
	CHECK_EQ(stat_field((int)pid, 18), 17, "/proc/<pid>/stat priority of nice -3");
	reap((int)pid);
}

/* ---- The real-time class against the others, as user programs see it ------------ */

#define SYS_gettimeofday 4078
#define SYS_syslog 4103
#define SYS_pipe2 4328
#define O_NONBLOCK_MIPS 0x80

static long now_ms(void)
{
	long tv[2];
	__syscall2(SYS_gettimeofday, (long)tv, 0);
	return tv[0] * 1000 + tv[1] / 1000;
}

/* Measures elapsed time, not CPU time, so a caller that is throttled meanwhile still stops on
   schedule, having run for less than ms itself. */
static void spin_ms(long ms)
{
	long start = now_ms();
	while (now_ms() - start < ms)
		;
}

/* A killed child's CPU time in ms, from wait4's usage record. */
static long wait_cpu_ms(int pid)
{
	/* The 32-bit usage record is 18 longs: user seconds and microseconds, system seconds and
	   microseconds, then 14 counters. Only the first four are used. */
	long usage[18];
	int status;
	memset(usage, 0, sizeof(usage));
	if (__syscall4(SYS_wait4, pid, (long)&status, 0, (long)usage) != pid)
		return -1;
	return (usage[0] + usage[2]) * 1000 + (usage[1] + usage[3]) / 1000;
}

/* A child that spins until killed, and its CPU time in ms. */
static long reap_cpu_ms(int pid)
{
	__syscall2(SYS_kill, pid, SIGKILL);
	return wait_cpu_ms(pid);
}

/* The child inherits the caller's policy and priority, so the caller's class at the time of the
   fork decides what kind of spinner it gets. */
static int spinner(void)
{
	long pid = fork();
	if (pid == 0) {
		for (;;)
			;
	}
	return (int)pid;
}

static int count_in_log(const char *text)
{
	static char log[65536];
	/* Reads the log without consuming it, so counts are cumulative and a later call still finds
	   earlier messages. One byte is held back for the terminator, and a failed read counts as an
	   empty log. */
	long n = __syscall3(SYS_syslog, 3, (long)log, sizeof(log) - 1);
	log[n > 0 ? n : 0] = 0;
	int count = 0;
	for (const char *p = log; (p = strstr(p, text)) != 0; p++)
		count++;
	return count;
}

static void test_real_time_classes(void)
{
	/* Equal priority does not preempt; a higher one does at once. */
	int fds[2] = {-1, -1};
	char c;
	CHECK_EQ(__syscall2(SYS_pipe2, (long)fds, O_NONBLOCK_MIPS), 0, "a non-blocking pipe");
	/* Set before the fork so that the child starts at the same FIFO priority and has to wait for
	   the parent to give up the processor. */
	CHECK_EQ(setscheduler(0, SCHED_FIFO, 50), 0, "the parent is FIFO 50");
	long pid = fork();
	if (pid == 0) {
		write(fds[1], "c", 1);
		_exit(0);
	}
	/* The pipe has to be non-blocking: a blocking read would put the parent to sleep, let the
	   child run and prove nothing about preemption. */
	CHECK_EQ(__syscall3(SYS_read, fds[0], (long)&c, 1), -EAGAIN, "a FIFO-50 child does not preempt its FIFO-50 parent");
	/* Raising the child above the parent switches to it inside this call. It writes its byte and
	   exits, and only then does the parent go on. */
	CHECK_EQ(setscheduler((int)pid, SCHED_FIFO, 51), 0, "the child becomes FIFO 51");
	CHECK_EQ(__syscall3(SYS_read, fds[0], (long)&c, 1), 1, "and has run before the call returned");
	wait_child((int)pid);
	close(fds[0]);
	close(fds[1]);

	/* A FIFO busy loop is throttled to 950 ms of each second: a normal
	 * task gets the other 50 ms. Two seconds hold one whole period. */
	CHECK_EQ(set_normal(0, 0), 0, "the parent is normal again");
	/* Forked while the parent is still normal; after the next call it would inherit FIFO and
	   compete as a real-time task. */
	pid = spinner();
	CHECK_EQ(setscheduler(0, SCHED_FIFO, 10), 0, "a FIFO-10 busy loop");
	spin_ms(2000);
	set_normal(0, 0);
	long ms = reap_cpu_ms((int)pid);
	/* The range is wide because the 2000 ms window may start anywhere within a throttling period
	   and the accounting goes by ticks. */
	CHECK(ms >= 40 && ms <= 160, "the normal task runs about 50 ms of each second");
	/* Repeats the check only on failure, so that the measured number is reported too. The other
	   timing tests do the same. */
	if (!(ms >= 40 && ms <= 160))
		CHECK_EQ(ms, 50, "its CPU time in ms");
	CHECK_EQ(count_in_log("sched: RT throttling activated\n"), 1, "throttling is logged once per boot");

	CHECK_EQ(write_text("/sys/kernel/sched_rt_runtime_us", "-1"), 2, "unlimited real-time runtime");
	pid = spinner();
	CHECK_EQ(setscheduler(0, SCHED_FIFO, 10), 0, "a FIFO-10 busy loop again");
	/* Longer than the 950 ms budget and than a whole period, so throttling would have shown up if
	   it were still active. */
	spin_ms(1100);
	set_normal(0, 0);
	ms = reap_cpu_ms((int)pid);
	/* Up to 4 ms, one tick, is tolerated for the moments around the policy changes. The lower
	   bound rejects the -1 that wait_cpu_ms returns on failure. */
	CHECK(ms >= 0 && ms <= 4, "nothing is throttled: the normal task does not run");
	if (!(ms >= 0 && ms <= 4))
		CHECK_EQ(ms, 0, "its CPU time in ms");
	/* Puts the limit back for the tests that follow. */
	CHECK_EQ(write_text("/sys/kernel/sched_rt_runtime_us", "950000"), 6, "the default runtime again");
	CHECK_EQ(count_in_log("sched: RT throttling activated\n"), 1, "still logged once");
}

/* Two CPU-bound normal processes both progress while the parent sleeps. */
static void test_fair_progress(void)
{
	int a = spinner(), b = spinner();
	struct timespec32 t = {0, 200000000};
	CHECK_EQ(__syscall2(SYS_nanosleep, (long)&t, 0), 0, "the parent sleeps 200 ms");
	long ma = reap_cpu_ms(a), mb = reap_cpu_ms(b);
	/* The ideal is 100 ms each. The sum may exceed 200 ms a little, since b goes on spinning while
	   a is being reaped. */
	CHECK(ma >= 60 && mb >= 60 && ma + mb <= 220, "two spinning processes share the processor");
	if (!(ma >= 60 && mb >= 60 && ma + mb <= 220)) {
		CHECK_EQ(ma, 100, "the first one's CPU time in ms");
		CHECK_EQ(mb, 100, "the second one's CPU time in ms");
	}
}

/* A spinning 2 ms / 10 ms deadline task next to a normal spinner: it runs
 * about 2 ms of each 10 ms (the tick may stretch an instance), the normal
 * task the rest. The child reads its own run time (clock 3). */
static void test_deadline_spin(void)
{
	int fds[2] = {-1, -1};
	CHECK_EQ(__syscall2(SYS_pipe2, (long)fds, 0), 0, "a pipe for the deadline task's report");
	long pid = fork();
	if (pid == 0) {
		/* The child becomes a deadline task by itself and passes the result on, because the checks
		   are made in the parent. */
		long out[2] = {set_deadline(0, 2 * MS, 10 * MS, 0), 0};
		long start = now_ms();
		while (now_ms() - start < 200)
			;
		struct timespec32 ts = {0, 0};
		__syscall2(SYS_clock_gettime, 3, (long)&ts);
		out[1] = ts.sec * 1000 + ts.nsec / 1000000;
		write(fds[1], out, sizeof(out));
		_exit(0);
	}
	/* Forked by the normal parent, which then blocks in read, so only the deadline task and this
	   spinner compete. */
	int sp = spinner();
	long in[2] = {-1, -1};
	CHECK_EQ(__syscall3(SYS_read, fds[0], (long)in, sizeof(in)), (long)sizeof(in), "the deadline task reports");
	wait_child((int)pid);
	long normal = reap_cpu_ms(sp);
	close(fds[0]);
	close(fds[1]);
	CHECK_EQ(in[0], 0, "a spinning 2 ms / 10 ms deadline task");
	/* 200 ms hold 20 periods of 10 ms, so the ideal is 20 * 2 = 40 ms, which leaves the normal
	   spinner about 160 ms. */
	CHECK(in[1] >= 38 && in[1] <= 56, "runs about 2 ms of each 10 ms for 200 ms");
	if (!(in[1] >= 38 && in[1] <= 56))
		CHECK_EQ(in[1], 40, "its run time in ms");
	CHECK(normal >= 130, "the normal spinner gets the rest");
	if (normal < 130)
		CHECK_EQ(normal, 160, "the normal spinner's CPU time in ms");
}

/* Two spinners at real-time priority 10 under a sleeping FIFO-20 parent:
 * round-robin ones share the processor in 100 ms turns, FIFO ones do not.
 * Both are forked at 20 and lowered to 10, a then b: a lowered task goes
 * to the head of its new list, so b is first. */
static void test_equal_priority_spinners(void)
{
	static const struct {
		int policy;
		const char *what;
	} cases[] = {{SCHED_RR, "two RR spinners alternate"}, {SCHED_FIFO, "the FIFO spinner lowered last, queued at the head, keeps the processor"}};
	CHECK_EQ(setscheduler(0, SCHED_FIFO, 20), 0, "the parent is FIFO 20");
	for (int i = 0; i < 2; i++) {
		/* Both inherit FIFO 20, equal to the parent, so neither runs before the parent has lowered
		   them both and gone to sleep. */
		int a = spinner(), b = spinner();
		setscheduler(a, cases[i].policy, 10);
		setscheduler(b, cases[i].policy, 10);
		/* Two rounds of 400 ms make 800 ms of real-time running, below the 950 ms budget, so
		   throttling does not disturb the figures even if both fall into one period. */
		struct timespec32 t = {0, 400000000};
		__syscall2(SYS_nanosleep, (long)&t, 0);
		/* Both killed first: a FIFO spinner never lets the other one die. */
		__syscall2(SYS_kill, a, SIGKILL);
		__syscall2(SYS_kill, b, SIGKILL);
		long ma = wait_cpu_ms(a), mb = wait_cpu_ms(b);
		/* In 400 ms round-robin gives four turns of 100 ms, 200 ms each, and 150 is the lower
		   limit. Under FIFO b should get nearly all of it, while a may have at most 8 ms, or two
		   ticks. */
		int ok = cases[i].policy == SCHED_RR ? ma >= 150 && mb >= 150 : mb >= 380 && ma <= 8;
		CHECK(ok, cases[i].what);
		if (!ok) {
			CHECK_EQ(ma, 200, "the first spinner's CPU time in ms");
			CHECK_EQ(mb, 200, "the second spinner's CPU time in ms");
		}
	}
	set_normal(0, 0);
}

/* The earlier deadline runs first: two deadline children waiting on one
 * futex word are woken by one call; the one with the 5 ms deadline runs
 * before the one with 50 ms, though it was queued second. */
static void test_earliest_deadline_first(void)
{
	/* The page must be shared and mapped before the forks; with a private one the children would
	   not see the parent's store to the word. */
	volatile unsigned int *word = (volatile unsigned int *)__syscall6(SYS_mmap, 0, 4096, 3, 0x801, -1, 0);
	int fds[2] = {-1, -1};
	CHECK((long)word > 0 && __syscall2(SYS_pipe2, (long)fds, 0) == 0, "a shared word and a pipe");
	if ((long)word <= 0)
		return;
	*word = 0;
	/* The longer deadline comes first, so the order of waiting is the reverse of the order
	   expected at wake-up. */
	static const unsigned long long deadlines[2] = {50 * MS, 5 * MS};
	long pids[2];
	for (int i = 0; i < 2; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			if (set_deadline(0, 1 * MS, deadlines[i], 0) != 0)
				_exit(1);
			/* The wait takes effect only while the word still holds 0, so a store just before the
			   call is not missed. The loop checks the word again after each return. */
			while (*word == 0)
				__syscall6(SYS_futex, (long)word, 0, 0, 0, 0, 0);
			char id = (char)('0' + i);
			write(fds[1], &id, 1);
			_exit(0);
		}
		/* Gives each child 20 ms to become a deadline task and start waiting. That fixes the queue
		   order and has both asleep before the wake-up. */
		struct timespec32 t = {0, 20000000};
		__syscall2(SYS_nanosleep, (long)&t, 0);
	}
	*word = 1;
	/* The word is set before the wake-up, or the children would find 0 and wait again. One call
	   wakes up to 2 waiters, so both are runnable together and the deadline alone decides between
	   them. */
	CHECK_EQ(__syscall6(SYS_futex, (long)word, 1, 2, 0, 0, 0), 2, "one wake-up for both deadline tasks");
	char order[3] = {0, 0, 0};
	/* Each child writes one byte, so two blocking reads collect them in order; a single longer
	   read could return with just the first. */
	__syscall3(SYS_read, fds[0], (long)order, 1);
	__syscall3(SYS_read, fds[0], (long)order + 1, 1);
	CHECK_STR(order, "10", "the 5 ms deadline runs before the 50 ms one");
	wait_child((int)pids[0]);
	wait_child((int)pids[1]);
	close(fds[0]);
	close(fds[1]);
}

int main(void)
{
	/* Comes before the tests because they name the sysctl and stat files relative to proc. */
	proc_as_root();
	CHECK_EQ(getpid(), 1, "the test runs as pid 1");
	/* The tests share this one process, and each leaves it normal at nice 0 with the sysctl values
	   restored, so the next can rely on that. */
	test_priority_ranges();
	test_parameter_rules();
	test_real_time_self();
	test_reset_on_fork();
	test_deadline_self();
	test_admission();
	test_attribute_records();
	test_affinity();
	test_nice();
	test_sysctl_files();
	test_proc_priority();
	test_unprivileged();
	test_real_time_classes();
	test_fair_progress();
	test_deadline_spin();
	test_equal_priority_spinners();
	test_earliest_deadline_first();
	return quarn_test_finish();
}
