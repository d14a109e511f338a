/*
 * I/O priorities from user mode: ioprio_set and ioprio_get for the caller,
 * a fresh child, a process group and users, with the checks of classes
 * and levels and the rights they need.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define SYS_setpgid 4057
#define SYS_ioprio_set 4314
#define SYS_ioprio_get 4315
#define EPERM 1
#define ESRCH 3
#define EINVAL 22
#define WHO_PROCESS 1
#define WHO_PGRP 2
#define WHO_USER 3
#define NOBODY 65534

static long ioprio_set(long which, long who, long prio) { return __syscall3(SYS_ioprio_set, which, who, prio); }
static long ioprio_get(long which, long who) { return __syscall2(SYS_ioprio_get, which, who); }

/* A child that runs fn and exits with its result (0-255). */
static int in_child(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int status = 0;
	waitpid(pid, &status, 0);
	return (status >> 8) & 0xFF;
}

static int fresh_priority(void) { return (int)ioprio_get(WHO_PROCESS, 0); }

static int unprivileged_realtime(void)
{
	if (__syscall1(SYS_setuid, NOBODY))
		return 100;
	return (int)-ioprio_set(WHO_PROCESS, 0, 0x2000);
}

static int unprivileged_best_effort(void)
{
	if (__syscall1(SYS_setuid, NOBODY))
		return 100;
	if (ioprio_set(WHO_PROCESS, 0, 0x4007))
		return 101;
	return ioprio_get(WHO_PROCESS, 0) == 0x4007 ? 0 : 102;
}

/* Two processes in one group with the given priorities: the group's. */
static long group_priority(long a, long b)
{
	int ready[2], hold[2];
	pipe(ready);
	pipe(hold);
	pid_t leader = fork();
	if (leader == 0) {
		__syscall2(SYS_setpgid, 0, 0);
		ioprio_set(WHO_PROCESS, 0, a);
		pid_t member = fork();
		if (member == 0) {
			ioprio_set(WHO_PROCESS, 0, b);
			write(ready[1], "m", 1);
			char c;
			read(hold[0], &c, 1);
			_exit(0);
		}
		char c;
		read(ready[0], &c, 1);
		long prio = ioprio_get(WHO_PGRP, 0);
		long by_id = ioprio_get(WHO_PGRP, getpid());
		__syscall2(SYS_kill, member, 9);
		waitpid(member, 0, 0);
		_exit(prio == by_id ? (int)(prio & 0xFF) | ((prio >> 13) << 5) : 255);
	}
	int status = 0;
	waitpid(leader, &status, 0);
	int code = (status >> 8) & 0xFF;
	/* The code packs the class (3 bits) above the level (5 bits). */
	return ((long)(code >> 5) << 13) | (code & 0x1F);
}

int main(void)
{
	CHECK_EQ(in_child(fresh_priority), 4, "ioprio: a fresh child reads class none, level 4");

	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, 0x4008), -EINVAL, "ioprio: best effort level 8");
	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, 0x0001), -EINVAL, "ioprio: class none with data");
	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, 0x8000), -EINVAL, "ioprio: class 4");
	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, -1), -EINVAL, "ioprio: a negative value");
	CHECK_EQ(ioprio_set(4, 0, 0x4000), -EINVAL, "ioprio: selector 4");
	CHECK_EQ(ioprio_get(0, 0), -EINVAL, "ioprio_get: selector 0");
	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, 0x6064), 0, "ioprio: idle with data 100");
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), 0x6064, "ioprio: reads back 0x6064");
	CHECK_EQ(ioprio_get(WHO_PROCESS, getpid()), 0x6064, "ioprio: by process id");
	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, 0x4005), 0, "ioprio: best effort 5");
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), 0x4005, "ioprio: reads back 0x4005");
	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, 0x2003), 0, "ioprio: real time as root");
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), 0x2003, "ioprio: reads back 0x2003");

	CHECK_EQ(ioprio_get(WHO_USER, 0xFFFFFFFFL), -ESRCH, "ioprio_get: user 0xFFFFFFFF");
	CHECK_EQ(ioprio_set(WHO_USER, 0xFFFFFFFFL, 0x4000), -ESRCH, "ioprio_set: user 0xFFFFFFFF");
	CHECK_EQ(ioprio_get(WHO_PROCESS, 99999), -ESRCH, "ioprio_get: no such process");
	CHECK_EQ(ioprio_get(WHO_PGRP, 99999), -ESRCH, "ioprio_get: no such group");
	CHECK_EQ(ioprio_set(WHO_PGRP, 99999, 0x4000), -ESRCH, "ioprio_set: no such group");
	CHECK(ioprio_get(WHO_USER, 0) >= 0, "ioprio_get: the caller's user");

	CHECK_EQ(in_child(unprivileged_realtime), 1, "ioprio: real time without CAP_SYS_ADMIN is EPERM");
	CHECK_EQ(in_child(unprivileged_best_effort), 0, "ioprio: best effort for one's own process");

	CHECK_EQ(group_priority(0x4002, 0x6000), 0x4002, "ioprio: group of 0x4002 and 0x6000");
	CHECK_EQ(group_priority(0x2007, 0x4000), 0x2007, "ioprio: group of 0x2007 and 0x4000");
	return quarn_test_finish();
}
