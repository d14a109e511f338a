/*
 * The capability table: one row per privileged operation, each run in two
 * fresh children. As uid 1000 with no capabilities the operation must fail
 * with the row's error and change nothing; as uid 1000 holding only the
 * row's capability it must not fail with that error, which proves the row
 * tests that capability. Where it can, the operation succeeds with the
 * capability, so the row shows the capability is all it lacked.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* These are the 32-bit MIPS numbers, which count from 4000, so stime, call 25, is 4025. They hold
   for that ABI alone, as do the map flags in op_mmap_low. */
#define SYS_stime 4025
#define SYS_ptrace 4026
#define SYS_umount2 4052
#define SYS_fcntl 4055
#define SYS_chroot 4061
#define SYS_setrlimit 4075
#define SYS_getrlimit 4076
#define SYS_gettimeofday 4078
#define SYS_settimeofday 4079
#define SYS_setgroups 4081
#define SYS_getpriority 4096
#define SYS_setpriority 4097
#define SYS_syslog 4103
#define SYS_vhangup 4111
#define SYS_clone 4120
#define SYS_setdomainname 4121
#define SYS_adjtimex 4124
#define SYS_init_module 4128
#define SYS_delete_module 4129
#define SYS_mlock 4154
#define SYS_sched_setscheduler 4160
#define SYS_setresuid 4185
#define SYS_prctl 4192
#define SYS_chown 4202
#define SYS_capget 4204
#define SYS_capset 4205
#define SYS_pivot_root 4216
#define SYS_setxattr 4224
#define SYS_clock_settime 4262
#define SYS_unshare 4303
#define SYS_setns 4344
#define SYS_finit_module 4348
#define SYS_bpf 4355
#define SYS_sethostname 4074
#define SYS_mount 4021

#define EPERM 1
#define EACCES 13

/* Each value is a bit position in the kernel's capability sets. CAP_SYSLOG is above 31, so it
   falls in the second 32-bit word that set_caps fills. */
enum {
	CAP_CHOWN = 0, CAP_DAC_OVERRIDE = 1, CAP_KILL = 5, CAP_SETGID = 6, CAP_SETUID = 7, CAP_SETPCAP = 8,
	CAP_IPC_LOCK = 14, CAP_SYS_MODULE = 16, CAP_SYS_RAWIO = 17, CAP_SYS_CHROOT = 18, CAP_SYS_PTRACE = 19,
	CAP_SYS_ADMIN = 21, CAP_SYS_BOOT = 22, CAP_SYS_NICE = 23, CAP_SYS_RESOURCE = 24, CAP_SYS_TIME = 25,
	CAP_SYS_TTY_CONFIG = 26, CAP_MKNOD = 27, CAP_LEASE = 28, CAP_SYSLOG = 34,
};

/* A root-owned process the rows aim at (ptrace, kill). */
static int root_sleeper;

/* The kernel reads this and cap_data by address, so the order and width of the fields are fixed by
   the system call. */
struct cap_header {
	unsigned int version;
	int pid;
};
struct cap_data {
	unsigned int effective, permitted, inheritable;
};

/* Effective and permitted sets of exactly the given capabilities (-1: none). */
static int set_caps(int cap, int extra)
{
	struct cap_header h = {0x20080522, 0};
	struct cap_data d[2];
	memset(d, 0, sizeof(d));
	int caps[2] = {cap, extra};
	for (int i = 0; i < 2; i++) {
		if (caps[i] < 0)
			continue;
		/* The first record holds capabilities 0 to 31 and the second 32 to 63: CAP_SYS_ADMIN, 21,
		   is bit 21 of d[0], and CAP_SYSLOG, 34, is bit 2 of d[1]. If both arguments are -1 the
		   sets stay empty. */
		d[caps[i] / 32].effective |= 1u << (caps[i] % 32);
		d[caps[i] / 32].permitted |= 1u << (caps[i] % 32);
	}
	return (int)__syscall2(SYS_capset, (long)&h, (long)d);
}

/* ---- The operations: each returns 0 or -errno ---------------------------- */

static long op_reboot(void) { return __syscall4(SYS_reboot, (long)0xfee1dead, 672274793, 0 /* CAD off */, 0); }

static char current_name[65];
/* Sets the name that set_up read at the start, so a successful call leaves the host name as it
   was. */
static long op_sethostname(void) { return __syscall2(SYS_sethostname, (long)current_name, (long)strlen(current_name)); }
static char current_domain[65];
static long op_setdomainname(void)
{
	return __syscall2(SYS_setdomainname, (long)current_domain, (long)strlen(current_domain));
}
static long op_settimeofday(void)
{
	long tv[2];
	__syscall2(SYS_gettimeofday, (long)tv, 0);
	return __syscall2(SYS_settimeofday, (long)tv, 0);
}
static long op_stime(void)
{
	long tv[2];
	__syscall2(SYS_gettimeofday, (long)tv, 0);
	/* The call takes whole seconds only, so success drops the fraction and sets the clock back by
	   less than a second. */
	return __syscall1(SYS_stime, (long)&tv[0]);
}
static long op_clock_settime(void)
{
	long tv[2], ts[2];
	__syscall2(SYS_gettimeofday, (long)tv, 0);
	ts[0] = tv[0];
	/* Microseconds become nanoseconds: 250000 turns into 250000000. The largest value, 999999000,
	   still fits a 32-bit long. */
	ts[1] = tv[1] * 1000;
	return __syscall2(SYS_clock_settime, 0, (long)ts);
}
static long op_adjtimex(void)
{
	/* ADJ_TICK with the usual tick (10000 us at USER_HZ 100, word 11 of
	 * the record): a change in form only. */
	unsigned int tx[32];
	memset(tx, 0, sizeof(tx));
	tx[0] = 0x4000;
	tx[11] = 10000;
	return __syscall1(SYS_adjtimex, (long)tx);
}
static long op_syslog(void) { return __syscall3(SYS_syslog, 9 /* unread size */, 0, 0); }
static long op_mount(void)
{
	/* A successful mount outlives the child, because fork leaves it in the parent's mount
	   namespace. No other row uses /cap/mnt. */
	return __syscall6(SYS_mount, (long)"none", (long)"/cap/mnt", (long)"tmpfs", 0, 0, 0);
}
/* Nothing is mounted on /cap/dir, so the call cannot succeed even with the capability. The row
   then relies on getting an error other than EPERM. */
static long op_umount(void) { return __syscall2(SYS_umount2, (long)"/cap/dir", 0); }
static long op_pivot_root(void) { return __syscall2(SYS_pivot_root, (long)"/cap/dir", (long)"/cap/dir"); }
static long op_clone_newns(void)
{
	/* With no stack given the new process carries on from here on its own copy of this one, as
	   after fork. It exits at once, and SIGCHLD lets waitpid collect it. */
	long pid = __syscall6(SYS_clone, 0x00020000 | 18 /* CLONE_NEWNS | SIGCHLD */, 0, 0, 0, 0, 0);
	if (pid == 0)
		_exit(0);
	if (pid > 0) {
		int st;
		waitpid((int)pid, &st, 0);
		return 0;
	}
	return pid;
}
/* The new mount namespace belongs to the row's child alone and goes away when that child exits. */
static long op_unshare(void) { return __syscall1(SYS_unshare, 0x00020000); }
static long op_setns(void)
{
	int fd = open("/proc/self/ns/mnt", O_RDONLY);
	/* -1000 is no errno, so in the run without capabilities a failed open cannot pass for the
	   expected refusal. */
	if (fd < 0)
		return -1000;
	long r = __syscall2(SYS_setns, fd, 0);
	close(fd);
	return r;
}
static long op_init_module(void)
{
	static char image[64];
	/* The image is 64 zero bytes and not an ELF file, so holding the capability leads to a
	   different error and no module is loaded. */
	return __syscall3(SYS_init_module, (long)image, sizeof(image), (long)"");
}
static long op_finit_module(void) { return __syscall3(SYS_finit_module, 0, (long)"", 0); }
static long op_delete_module(void) { return __syscall2(SYS_delete_module, (long)"nothing", 0); }
static long op_bpf(void)
{
	/* Creates an array map (type 2) of one 4-byte value under a 4-byte key. */
	static unsigned int attr[16];
	memset(attr, 0, sizeof(attr));
	attr[0] = 2;
	attr[1] = 4;
	attr[2] = 4;
	attr[3] = 1;
	long fd = __syscall3(SYS_bpf, 0 /* map create */, (long)attr, sizeof(attr));
	if (fd >= 0)
		close((int)fd);
	/* Success gives a descriptor, which is folded to 0 to keep the convention of 0 or -errno. */
	return fd < 0 ? fd : 0;
}
static long op_mknod(void)
{
	/* Mode 020600 is a character device with permissions 0600, and the number is major 1, minor 3.
	   /scratch is writable by everyone, so directory permissions do not stop uid 1000 here. */
	long r = __syscall3(SYS_mknod, (long)"/scratch/cap-node", 020600, (1 << 8) | 3);
	if (r == 0)
		unlink("/scratch/cap-node");
	return r;
}
static long op_chroot(void) { return __syscall1(SYS_chroot, (long)"/"); }
/* run_as_user has set the real, effective and saved uid to 1000 for this row, so 0 is none of them
   and changing to it takes the capability. */
static long op_setuid(void) { return __syscall1(SYS_setuid, 0); }
static long op_setgroups(void)
{
	unsigned int groups[1] = {0};
	return __syscall2(SYS_setgroups, 1, (long)groups);
}
static long op_capset_inheritable(void)
{
	/* Adding to the inheritable set what the permitted set lacks. */
	struct cap_header h = {0x20080522, 0};
	struct cap_data d[2];
	memset(d, 0, sizeof(d));
	__syscall2(SYS_capget, (long)&h, (long)d);
	/* The sets just read are kept and one bit is added. With only CAP_SETPCAP permitted, bit 21 is
	   in neither the permitted nor the inheritable set, which is the case that needs that
	   capability. */
	d[0].inheritable |= 1u << CAP_SYS_ADMIN;
	h.version = 0x20080522;
	h.pid = 0;
	return __syscall2(SYS_capset, (long)&h, (long)d);
}
static long op_raise_hard_limit(void)
{
	unsigned long lim[2];
	__syscall2(SYS_getrlimit, 5 /* NOFILE */, (long)lim);
	/* Only the hard limit grows: a pair of 1024 and 4096 is sent back as 1024 and 4097. The new
	   limit ends with the child. */
	lim[1] += 1;
	return __syscall2(SYS_setrlimit, 5, (long)lim);
}
static long op_fifo(void)
{
	unsigned long zero[2] = {0, 0};
	/* A nonzero limit would let an unprivileged process use real-time priorities up to it.
	   Lowering a limit needs no privilege, so this works in both runs and leaves the capability as
	   the only way to policy 1, FIFO. */
	__syscall2(SYS_setrlimit, 14 /* RTPRIO */, (long)zero);
	int param = 1;
	return __syscall3(SYS_sched_setscheduler, 0, 1, (long)&param);
}
static char lock_buf[4096] __attribute__((aligned(4096)));
static long op_mlock(void)
{
	unsigned long zero[2] = {0, 0};
	/* An unprivileged process may lock memory up to this limit. At zero even the single page of
	   lock_buf is too much without the capability. */
	__syscall2(SYS_setrlimit, 9 /* MEMLOCK */, (long)zero);
	lock_buf[0] = 1;
	return __syscall2(SYS_mlock, (long)lock_buf, sizeof(lock_buf));
}
static long op_mmap_low(void)
{
	/* With a fixed address of 0, success returns 0 itself, so the result already has the form the
	   rows use. */
	long r = __syscall6(SYS_mmap, 0, 4096, 3, 0x812 /* ANONYMOUS | FIXED | PRIVATE */, -1, 0);
	return r == 0 ? 0 : r;
}
static long op_ptrace(void)
{
	long r = __syscall4(SYS_ptrace, 16 /* ATTACH */, root_sleeper, 0, 0);
	if (r == 0)
		__syscall4(SYS_ptrace, 17 /* DETACH */, root_sleeper, 0, 0);
	return r;
}
/* Signal 0 makes the permission check but delivers nothing, so the sleeper lives on until main
   kills it. */
static long op_kill(void) { return __syscall2(SYS_kill, root_sleeper, 0); }
static long op_setlease(void)
{
	int fd = open("/scratch/root-file", O_RDONLY);
	if (fd < 0)
		return -1000;
	/* The file's mode is 0644, so uid 1000 can open it, but root owns it and a lease is for the
	   owner or a holder of CAP_LEASE. A read lease also needs the read-only open above. */
	long r = __syscall3(SYS_fcntl, fd, 1024 /* F_SETLEASE */, 0 /* F_RDLCK */);
	close(fd);
	return r;
}
static long op_pipe_size(void)
{
	int fds[2];
	if (pipe(fds))
		return -1000;
	/* Asks for 4194304 bytes, above the usual limit of 1048576. Success returns the size granted,
	   which the last line turns into 0. */
	long r = __syscall3(SYS_fcntl, fds[0], 1031 /* F_SETPIPE_SZ */, 4 << 20);
	close(fds[0]);
	close(fds[1]);
	return r < 0 ? r : 0;
}
static long op_dev_port(void)
{
	int fd = open("/dev/port", O_RDONLY);
	if (fd < 0)
		return fd == -1 ? -errno : fd;
	close(fd);
	return 0;
}
static long op_trusted_xattr(void)
{
	/* The file belongs to uid 1000, so ownership is not what is missing: the "trusted." prefix is
	   what calls for the capability. */
	return __syscall6(SYS_setxattr, (long)"/scratch/user-file", (long)"trusted.cap", (long)"v", 1, 0, 0);
}
/* Opens the file without writing to it, so its contents stay the same even when access is granted. */
static long open_for_write(const char *path)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	close(fd);
	return 0;
}
static long op_proc_sys(void) { return open_for_write("/proc/sys/kernel/hostname"); }
static long op_sysfs(void) { return open_for_write("/sys/kernel/uevent_helper"); }
static long op_vhangup(void) { return __syscall0(SYS_vhangup); }
static long op_nice_down(void) { return __syscall3(SYS_setpriority, 0, 0, -1); }
/* The group argument -1 leaves the group alone. After a successful run the file belongs to root,
   so a row added below this one cannot count on it being uid 1000's. */
static long op_chown(void) { return __syscall3(SYS_chown, (long)"/scratch/user-file", 0, -1); }

/* A row: the operation, the capability it needs (ROOT_UID: the effective
 * uid 0 instead, as for sysctl files), the refusal, and a second
 * capability it needs together with the first (or -1). */
#define ROOT_UID 100
static const struct row {
	const char *name;
	long (*op)(void);
	int capability;
	/* Stored as a positive errno; main compares the result with its negative. */
	int error;
	int extra;
} rows[] = {
	{"reboot", op_reboot, CAP_SYS_BOOT, EPERM, -1},
	{"sethostname", op_sethostname, CAP_SYS_ADMIN, EPERM, -1},
	{"setdomainname", op_setdomainname, CAP_SYS_ADMIN, EPERM, -1},
	{"settimeofday", op_settimeofday, CAP_SYS_TIME, EPERM, -1},
	{"stime", op_stime, CAP_SYS_TIME, EPERM, -1},
	{"clock_settime", op_clock_settime, CAP_SYS_TIME, EPERM, -1},
	{"adjtimex with modes", op_adjtimex, CAP_SYS_TIME, EPERM, -1},
	{"syslog action 9", op_syslog, CAP_SYSLOG, EPERM, -1},
	{"mount", op_mount, CAP_SYS_ADMIN, EPERM, -1},
	{"umount", op_umount, CAP_SYS_ADMIN, EPERM, -1},
	{"pivot_root", op_pivot_root, CAP_SYS_ADMIN, EPERM, -1},
	{"clone with CLONE_NEWNS", op_clone_newns, CAP_SYS_ADMIN, EPERM, -1},
	{"unshare CLONE_NEWNS", op_unshare, CAP_SYS_ADMIN, EPERM, -1},
	{"setns", op_setns, CAP_SYS_ADMIN, EPERM, CAP_SYS_CHROOT},
	{"init_module", op_init_module, CAP_SYS_MODULE, EPERM, -1},
	{"finit_module", op_finit_module, CAP_SYS_MODULE, EPERM, -1},
	{"delete_module", op_delete_module, CAP_SYS_MODULE, EPERM, -1},
	{"bpf", op_bpf, CAP_SYS_ADMIN, EPERM, -1},
	{"mknod of a device node", op_mknod, CAP_MKNOD, EPERM, -1},
	{"chroot", op_chroot, CAP_SYS_CHROOT, EPERM, -1},
	{"setuid", op_setuid, CAP_SETUID, EPERM, -1},
	{"setgroups", op_setgroups, CAP_SETGID, EPERM, -1},
	{"capset beyond the permitted set", op_capset_inheritable, CAP_SETPCAP, EPERM, -1},
	{"raising a hard limit", op_raise_hard_limit, CAP_SYS_RESOURCE, EPERM, -1},
	{"FIFO with RLIMIT_RTPRIO 0", op_fifo, CAP_SYS_NICE, EPERM, -1},
	{"mlock with RLIMIT_MEMLOCK 0", op_mlock, CAP_IPC_LOCK, EPERM, -1},
	{"mmap below mmap_min_addr", op_mmap_low, CAP_SYS_RAWIO, EPERM, -1},
	{"ptrace of another user's process", op_ptrace, CAP_SYS_PTRACE, EPERM, -1},
	{"kill of another user's process", op_kill, CAP_KILL, EPERM, -1},
	{"F_SETLEASE on another's file", op_setlease, CAP_LEASE, EACCES, -1},
	{"a pipe above pipe-max-size", op_pipe_size, CAP_SYS_RESOURCE, EPERM, -1},
	{"opening /dev/port", op_dev_port, CAP_SYS_RAWIO, EPERM, -1},
	{"a trusted. attribute", op_trusted_xattr, CAP_SYS_ADMIN, EPERM, -1},
	{"writing a root-only /proc/sys file", op_proc_sys, ROOT_UID, EACCES, -1},
	{"writing a root-only sysfs file", op_sysfs, CAP_DAC_OVERRIDE, EACCES, -1},
	{"vhangup", op_vhangup, CAP_SYS_TTY_CONFIG, EPERM, -1},
	{"a lower nice", op_nice_down, CAP_SYS_NICE, EACCES, -1},
	{"chown to another user", op_chown, CAP_CHOWN, EPERM, -1},
};
#define NROWS (sizeof(rows) / sizeof(rows[0]))

/* Runs the row's operation in a child as uid 1000, with no capabilities
 * or with only the given one; the exit code carries -result. */
static long run_as_user(const struct row *r, int with_capability)
{
	long pid = fork();
	if (pid == 0) {
		/* Leaving uid 0 normally clears the permitted set. This keeps it across setresuid, so that
		   set_caps can then pick the row's capability from it. Without the flag, the other run
		   loses every capability at the uid change. */
		if (with_capability)
			__syscall2(SYS_prctl, 8 /* PR_SET_KEEPCAPS */, 1);
		/* The groups and the gid have to change before the uid, while the process still has the
		   privilege to change them. */
		__syscall2(SYS_setgroups, 0, 0);
		int root_uid = with_capability && r->capability == ROOT_UID;
		/* A ROOT_UID row ends with real and saved uid 1000 but effective uid 0. set_caps then
		   empties its capability sets, so only the uid can open the way. */
		if (setgid(1000) || __syscall3(SYS_setresuid, 1000, root_uid ? 0 : 1000, 1000))
			_exit(250);
		if (with_capability && set_caps(root_uid ? -1 : r->capability, r->extra))
			_exit(251);
		long result = r->op();
		/* An exit status has eight bits, so results below -249 are reported as 249. 250 and 251
		   stay reserved for a failed identity or capability change. For example, -13 exits with 13
		   and comes back as -13. */
		_exit(result >= 0 ? 0 : result < -249 ? 249 : (int)-result);
	}
	int status = 0;
	if (pid < 0 || waitpid((int)pid, &status, 0) != pid)
		return -1000;
	if (!WIFEXITED(status))
		return -2000 - (status & 0x7f);
	return -(long)WEXITSTATUS(status);
}

static void set_up(void)
{
	mkdir("/scratch", 01777);
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	mkdir("/cap", 0755);
	mkdir("/cap/dir", 0755);
	mkdir("/cap/mnt", 0777);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	__syscall6(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	/* mkdir applies the umask, so the open sticky mode is given to the tmpfs itself. It is mounted
	   before the two files are made, or it would hide them. */
	__syscall6(SYS_mount, (long)"scratch", (long)"/scratch", (long)"tmpfs", 0, (long)"mode=1777", 0);
	int fd = open("/scratch/root-file", O_RDWR | O_CREAT, 0644);
	if (fd >= 0)
		close(fd);
	fd = open("/scratch/user-file", O_RDWR | O_CREAT, 0644);
	if (fd >= 0)
		close(fd);
	__syscall3(SYS_chown, (long)"/scratch/user-file", 1000, 1000);
	char uts[6 * 65];
	if (__syscall1(SYS_uname, (long)uts) == 0) {
		/* The record is six fields of 65 bytes, with the host name second and the domain name
		   last, at 325. At most 64 bytes are copied into zeroed arrays, so the last byte always
		   ends the string. */
		strncpy(current_name, uts + 65, 64);
		strncpy(current_domain, uts + 5 * 65, 64);
	}
	long pid = fork();
	if (pid == 0) {
		/* The loop keeps the sleeper from ever returning into set_up and running the table itself. */
		for (;;)
			__syscall0(4029 /* pause */);
	}
	/* Stored before the first row runs, so each child inherits the pid through fork. */
	root_sleeper = (int)pid;
}

int main(void)
{
	set_up();
	for (unsigned int i = 0; i < NROWS; i++) {
		const struct row *r = &rows[i];
		long without = run_as_user(r, 0);
		char what[96];
		snprintf(what, sizeof(what), "%s without capability %d", r->name, r->capability);
		CHECK_EQ(without, -r->error, what);
		long with = run_as_user(r, 1);
		snprintf(what, sizeof(what), "%s with capability %d alone is not refused", r->name, r->capability);
		/* The operation may still fail for another reason, such as a missing module. Results of
		   -250 and below mean the child could not be prepared, run or waited for, or died by a
		   signal. */
		CHECK(with != -r->error && with > -250, what);
		if (with == -r->error || with <= -250)
			printf("captable: %s with capability %d: %ld\n", r->name, r->capability, with);
	}
	/* Nothing changed: the names are as they were. */
	char uts[6 * 65];
	__syscall1(SYS_uname, (long)uts);
	CHECK_STR(uts + 65, current_name, "the host name is unchanged");
	printf("captable: %u rows\n", (unsigned int)NROWS);
	/* The sleeper never ends by itself, so it is killed here once no row needs it. */
	__syscall2(SYS_kill, root_sleeper, 9);
	return quarn_test_finish();
}
