/*
 * File and directory calls from user mode, on the real root (ramfs), a
 * tmpfs mount and pipes: the stat family and its records, directory
 * reading, fcntl with the SIGIO owner, ioctl, file times, statfs,
 * truncation and space allocation, access, chdir and chroot, the
 * ownership and mode calls, and the sync calls. The checks that need an
 * unprivileged caller run in a child that has dropped to uid 1000.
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

/* Drives the file calls mostly by raw number and compares each result, a negative errno on
   failure, with the expected one, then often reads a record back to see the effect. The tests
   share files under /tmp and must keep their order: the first makes the link and the 100-byte file
   that later ones resize, retime and pass to calls with bad pointers. The structs give the byte
   layouts the kernel fills in, so their field order and padding are part of what is tested.
   Children carry the checks that drop privileges or end in a fatal signal, and report through
   their wait status. */
#define SYS_chmod 4015
#define SYS_mount 4021
#define SYS_utime 4030
#define SYS_sync 4036
#define SYS_umount2 4052
#define SYS_fcntl 4055
#define SYS_ustat 4062
#define SYS_setrlimit 4075
#define SYS_setgroups 4081
#define SYS_readdir 4089
#define SYS_truncate 4092
#define SYS_ftruncate 4093
#define SYS_fchmod 4094
#define SYS_fchown 4095
#define SYS_statfs 4099
#define SYS_fstatfs 4100
#define SYS_stat 4106
#define SYS_lstat 4107
#define SYS_fstat 4108
#define SYS_fsync 4118
#define SYS_setpgid 4057
#define SYS_getpgrp 4065
#define SYS__llseek 4140
#define SYS_getdents 4141
#define SYS_fdatasync 4152
#define SYS_rt_sigaction 4194
#define SYS_rt_sigprocmask 4195
#define SYS_rt_sigpending 4196
#define SYS_rt_sigtimedwait 4197
#define SYS_gettid 4222
#define SYS_chown 4202
#define SYS_truncate64 4211
#define SYS_ftruncate64 4212
#define SYS_stat64 4213
#define SYS_lstat64 4214
#define SYS_fstat64 4215
#define SYS_getdents64 4219
#define SYS_fcntl64 4220
#define SYS_statfs64 4255
#define SYS_fstatfs64 4256
#define SYS_utimes 4267
#define SYS_fchownat 4291
#define SYS_futimesat 4292
#define SYS_fstatat64 4293
#define SYS_fchmodat 4299
#define SYS_faccessat 4300
#define SYS_sync_file_range 4305
#define SYS_utimensat 4316
#define SYS_fallocate 4320
#define SYS_syncfs 4342

#define EFBIG 27
#define ESPIPE 29
#define EOPNOTSUPP 122
#define EOVERFLOW 79
#define ENOTTY 25

/* Passes a zero sixth argument so that five-argument calls can go through __syscall6. */
#define __syscall5(n, a, b, c, d, e) __syscall6(n, a, b, c, d, e, 0)

#define O_ACCMODE 0x3
#define O_ASYNC 0x1000
#define O_LARGEFILE 0x2000
#define O_DIRECT 0x8000
#define O_PATH 0x200000
#define AT_FDCWD (-100)
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_SETSIG 10
#define F_GETSIG 11
#define F_SETOWN_EX 15
#define F_GETOWN_EX 16
#define F_GETOWN 23
#define F_SETOWN 24
#define F_DUPFD_CLOEXEC 1030
#define F_OWNER_PGRP 2
#define FIONREAD 0x467f
#define FIONBIO 0x667e
#define FIFREEZE 0xc0045877
#define FITHAW 0xc0045878
#define UTIME_OMIT 0x3ffffffe
#define MS_RDONLY 0x1
#define MS_NOEXEC 0x8
#define MS_STRICTATIME 0x1000000
#define RLIMIT_FSIZE 1
#define SIGIO 22
#define SIGXFSZ 31

/* The o32 records (see the stat, statfs and dirent layouts). */
struct old_stat {
	/* 36 words, 144 bytes. The size is a single 32-bit word, which is why a file of 3 GiB cannot
	   be described and stat has to fail. */
	unsigned int st_dev, pad1[3], st_ino, st_mode, st_nlink, st_uid, st_gid, st_rdev, pad2[2];
	unsigned int st_size, pad3, times[6], st_blksize, st_blocks, pad4[14];
};
/* 104 bytes, with the mode at offset 24, the size at 56 and the block count at 96. The padding
   keeps the 64-bit fields on 8-byte boundaries; removing any of it would shift every later field. */
struct stat64 {
	unsigned int st_dev, pad0[3];
	unsigned long long st_ino;
	unsigned int st_mode, st_nlink, st_uid, st_gid, st_rdev, pad1[3];
	long long st_size;
	unsigned int st_atime_sec, st_atime_nsec, st_mtime_sec, st_mtime_nsec, st_ctime_sec, st_ctime_nsec;
	unsigned int st_blksize, pad2;
	unsigned long long st_blocks;
};
/* 96 bytes including the final pad word, which rounds the struct up to a multiple of 8. statfs64
   is given this size as an argument and refuses any other, as the check with 84 shows. */
struct statfs64 {
	unsigned int f_type, f_bsize, f_frsize, pad0;
	unsigned long long f_blocks, f_bfree, f_files, f_ffree, f_bavail;
	unsigned int f_fsid[2], f_namelen, f_flags, f_spare[5], pad1;
};
struct timespec32 {
	long tv_sec, tv_nsec;
};
struct timeval32 {
	long tv_sec, tv_usec;
};
struct f_owner_ex {
	int type, pid;
};

/* Shared by the tests as scratch space and overwritten by each call that fills it. The alignment
   suits the 64-bit fields in directory records. */
static unsigned char buf[8192] __attribute__((aligned(8)));

/* Makes a seven-argument call. The o32 convention takes four arguments in registers and the rest
   from the stack at offsets 16, 20 and 24, above the 16-byte home area, so 28 bytes are needed and
   32 keep the stack aligned. The last three values sit in fixed registers, so moving $sp cannot
   disturb how they are addressed. */
static long sys7(long n, long a, long b, long c, long d, long e, long f, long g)
{
	register long v0 __asm__("$2") = n;
	register long a0 __asm__("$4") = a;
	register long a1 __asm__("$5") = b;
	register long a2 __asm__("$6") = c;
	register long a3 __asm__("$7") = d;
	register long e_reg __asm__("$8") = e;
	register long f_reg __asm__("$9") = f;
	register long g_reg __asm__("$10") = g;
	__asm__ volatile(".set push\n\t"
			 ".set noreorder\n\t"
			 "addiu $sp, $sp, -32\n\t"
			 "sw %5, 16($sp)\n\t"
			 "sw %6, 20($sp)\n\t"
			 "sw %7, 24($sp)\n\t"
			 "syscall\n\t"
			 "addiu $sp, $sp, 32\n\t"
			 ".set pop"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 : "r"(e_reg), "r"(f_reg), "r"(g_reg)
			 : "$1", "$3", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo", "memory");
	/* The kernel reports failure through register a3 and leaves a positive errno in v0, so the
	   sign is turned here to match the other wrappers. */
	return a3 ? -v0 : v0;
}

/* Returns an open read-write descriptor, positioned at the end of the new data, that the caller
   has to close. An existing file is emptied first, so the size is exact on reuse; size 0 just
   creates the file. */
static int make_file(const char *path, long size)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	for (long i = 0; i < size; i++)
		write(fd, "x", 1);
	return fd;
}

/* Runs fn in a child that has become uid and gid 1000; its exit status. */
static int as_user(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		/* Groups go first, then the gid, then the uid, because after setuid the process no longer
		   has the right to change the other two. Exit code 99 marks a failure here, apart from the
		   small codes the functions return. */
		__syscall2(SYS_setgroups, 0, 0);
		if (setgid(1000) || setuid(1000))
			_exit(99);
		_exit(fn());
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	/* Exit codes end at 255, so 1000 plus the signal number cannot be mistaken for one. */
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (status & 0x7f);
}

static void test_stat(void)
{
	int fd = open("/tmp/sparse", O_RDWR | O_CREAT | O_LARGEFILE, 0644);
	/* The second argument is padding, and the length follows as low word 0xc0000000 and high word
	   0, which is 3 GiB. Nothing is written, so the file is sparse and the block count below must
	   be 0. */
	CHECK_EQ(__syscall4(SYS_ftruncate64, fd, 0, 0xc0000000, 0), 0, "ftruncate64 to 3 GiB");
	struct old_stat os;
	struct stat64 st;
	CHECK_EQ(__syscall2(SYS_stat, (long)"/tmp/sparse", (long)&os), -EOVERFLOW, "stat of a 3 GiB file: EOVERFLOW");
	CHECK_EQ(__syscall2(SYS_stat64, (long)"/tmp/sparse", (long)&st), 0, "stat64 of it");
	CHECK_EQ(st.st_size, 3LL << 30, "stat64 size");
	CHECK_EQ(st.st_blocks, 0, "no blocks allocated");
	close(fd);
	unlink("/tmp/sparse");

	/* Character devices: 256:1 and 4:300 do not fit the old record. */
	mknod("/tmp/c256", S_IFCHR | 0600, 256 << 8 | 1);
	/* 300 is 0x12c: its low byte 0x2c stays at the bottom, major 4 becomes 0x400, and the
	   remaining 0x100 moves up 12 bits to 0x100000. Together they make the 0x10042c expected from
	   stat64. */
	mknod("/tmp/c4_300", S_IFCHR | 0600, (300 & 0xff) | (4 << 8) | ((300 & ~0xff) << 12));
	mknod("/tmp/c4_5", S_IFCHR | 0600, 4 << 8 | 5);
	CHECK_EQ(__syscall2(SYS_stat, (long)"/tmp/c256", (long)&os), -EOVERFLOW, "old stat of major 256: EOVERFLOW");
	CHECK_EQ(__syscall2(SYS_stat, (long)"/tmp/c4_300", (long)&os), -EOVERFLOW, "old stat of minor 300: EOVERFLOW");
	CHECK_EQ(__syscall2(SYS_stat, (long)"/tmp/c4_5", (long)&os), 0, "old stat of 4:5");
	CHECK_EQ(os.st_rdev, 0x405, "old record device");
	CHECK_EQ(__syscall2(SYS_stat64, (long)"/tmp/c4_300", (long)&st), 0, "stat64 of 4:300");
	CHECK_EQ(st.st_rdev, 0x10042c, "stat64 device encoding (minor & 0xff) | major << 8 | (minor & ~0xff) << 12");
	CHECK_EQ(st.st_mode, S_IFCHR | 0600, "stat64 mode");

	CHECK_EQ(__syscall4(SYS_fstatat64, AT_FDCWD, (long)"/tmp/c4_5", (long)&st, 0x200), -EINVAL,
		 "fstatat64 flags 0x200: EINVAL");
	CHECK_EQ(__syscall4(SYS_fstatat64, AT_FDCWD, (long)"/tmp/c4_5", (long)&st, 0), 0, "fstatat64");
	/* O_PATH opens the node without calling a driver, so it does not matter whether a device 4:5
	   exists. */
	int cfd = open("/tmp/c4_5", O_PATH);
	/* Cleared so that the 0x405 left by the previous call cannot satisfy the check. */
	st.st_rdev = 0;
	CHECK_EQ(__syscall4(SYS_fstatat64, cfd, (long)"", (long)&st, 0x1000), 0, "fstatat64 of an empty path");
	CHECK_EQ(st.st_rdev, 0x405, "the descriptor's own file");
	CHECK_EQ(__syscall4(SYS_fstatat64, cfd, (long)"", (long)&st, 0), -ENOENT, "an empty path without 0x1000");
	close(cfd);

	symlink("/tmp/c4_5", "/tmp/link");
	char text[64];
	CHECK_EQ(__syscall3(SYS_readlink, (long)"/tmp/link", (long)text, 0), -EINVAL, "readlink size 0: EINVAL");
	CHECK_EQ(__syscall3(SYS_readlink, (long)"/tmp/c4_5", (long)text, sizeof(text)), -EINVAL,
		 "readlink of a non-link: EINVAL");
	/* The result is the number of bytes copied, with no terminating null and no error for the cut.
	   The full text "/tmp/c4_5" is 9 characters. */
	CHECK_EQ(__syscall3(SYS_readlink, (long)"/tmp/link", (long)text, 4), 4, "readlink truncates");
	CHECK_EQ(__syscall3(SYS_readlink, (long)"/tmp/link", (long)text, sizeof(text)), 9, "readlink length");
	CHECK_EQ(__syscall2(SYS_lstat64, (long)"/tmp/link", (long)&st), 0, "lstat64 of the link");
	CHECK_EQ(st.st_mode & S_IFMT, S_IFLNK, "lstat64 sees the link");
	CHECK_EQ(st.st_size, 9, "a link's size is its text's");

	/* The file stays for the following tests, which address it by this name. */
	fd = make_file("/tmp/f100", 100);
	close(fd);
	int pfd = open("/tmp/f100", O_PATH);
	CHECK(pfd >= 0, "open with O_PATH");
	CHECK_EQ(__syscall2(SYS_fstat64, pfd, (long)&st), 0, "fstat64 on an O_PATH descriptor");
	CHECK_EQ(st.st_size, 100, "its size");
	CHECK_EQ(__syscall2(SYS_fstat, pfd, (long)&os), 0, "fstat on an O_PATH descriptor");
	CHECK_EQ(os.st_size, 100, "the old record's size");
	close(pfd);
}

/* Walks the records by their length field, at offset 16 in the 64-bit form and 8 in the old one,
   where the inode number and offset are half as wide. A zero length would make the loop run
   forever, so it returns -1. An empty or failed read, n <= 0, counts as 0. */
static int dirent_count(const unsigned char *p, long n, int wide)
{
	int count = 0;
	for (long at = 0; at < n; count++) {
		unsigned short reclen;
		memcpy(&reclen, p + at + (wide ? 16 : 8), 2);
		if (!reclen)
			return -1;
		at += reclen;
	}
	return count;
}

static void test_getdents(void)
{
	mkdir("/tmp/d", 0755);
	close(make_file("/tmp/d/a", 0));
	int fd = open("/tmp/d", O_RDONLY | O_DIRECTORY);
	/* The old record for "." takes 10 header bytes, 2 for the name and its null, and 1 for the
	   type: 13, rounded up to 16. A buffer of 15 is one byte short, and the next call fits
	   exactly. */
	CHECK_EQ(__syscall3(SYS_getdents, fd, (long)buf, 15), -EINVAL, "getdents buffer too small: EINVAL");
	CHECK_EQ(__syscall3(SYS_getdents, fd, (long)buf, 16), 16, "getdents of \".\": a 16-byte record");
	long n = __syscall3(SYS_getdents64, fd, (long)buf, sizeof(buf));
	/* The 64-bit header is 19 bytes, so ".." needs 22 and "a" needs 21, and both round up to 24.
	   "." is absent because the previous call consumed it. */
	CHECK_EQ(n, 24 + 24, "getdents64 of \"..\" and \"a\": two 24-byte records");
	CHECK_STR((char *)buf + 24 + 19, "a", "the second name");
	CHECK_EQ(buf[24 + 18], 8, "its type: regular");
	CHECK_EQ(__syscall3(SYS_getdents64, fd, (long)buf, sizeof(buf)), 0, "the end: 0");
	lseek(fd, 0, SEEK_SET);
	n = __syscall3(SYS_getdents, fd, (long)buf, sizeof(buf));
	CHECK_EQ(n, 3 * 16, "getdents of all three");
	/* In the old record the type is stored in the last byte, after any padding, so for the third
	   record it is byte 2 * 16 + 15. */
	CHECK_EQ(buf[2 * 16 + 15], 8, "the getdents type byte ends the record");

	/* readdir: one entry per call, then 0. */
	lseek(fd, 0, SEEK_SET);
	int ones = 0;
	while (__syscall3(SYS_readdir, fd, (long)buf, 1) == 1)
		ones++;
	CHECK_EQ(ones, 3, "readdir returns 1 for each entry");
	CHECK_EQ(__syscall3(SYS_readdir, fd, (long)buf, 1), 0, "readdir at the end: 0");

	/* 100 entries read in small pieces: every one once. */
	mkdir("/tmp/many", 0755);
	for (int i = 0; i < 100; i++) {
		char name[64];
		snprintf(name, sizeof(name), "/tmp/many/entry-with-a-longer-name-%03d", i);
		close(make_file(name, 0));
	}
	int many = open("/tmp/many", O_RDONLY | O_DIRECTORY);
	int total = 0;
	/* A long name gives 19 + 28 + 1 = 48 bytes, so at most four such records fit in 200 and the
	   listing needs many calls. A lost or repeated entry at a call boundary would change the total
	   of 102. */
	while ((n = __syscall3(SYS_getdents64, many, (long)buf, 200)) > 0)
		total += dirent_count(buf, n, 1);
	CHECK_EQ(total, 102, "100 entries and the dots, 200 bytes at a time");
	lseek(many, 0, SEEK_SET);
	n = __syscall3(SYS_getdents64, many, (long)buf, sizeof(buf));
	CHECK_EQ(dirent_count(buf, n, 1), 102, "all in one call");
	/* Each record's offset is where a read resumes after it. */
	int resumed = 0;
	for (long at = 0, k = 0; at < n; k++) {
		unsigned short reclen;
		long long next;
		memcpy(&reclen, buf + at + 16, 2);
		memcpy(&next, buf + at + 8, 8);
		at += reclen;
		/* Picks records 3, 28, 53 and 78, hence the expected 4. Starting at 3 skips the shorter
		   dot records, and the last record is left out because nothing follows it. */
		if (k % 25 != 3 || at >= n)
			continue;
		static unsigned char again[64] __attribute__((aligned(8)));
		/* The saved offset goes in as a high and a low word, and the result may overwrite next
		   because the loop reloads it each time. */
		__syscall5(SYS__llseek, many, (long)(next >> 32), (long)next, (long)&next, SEEK_SET);
		/* The 64-byte buffer holds one 48-byte record and not two, so the call returns exactly
		   one. at has already moved on, so the name is compared with the record after the one
		   whose offset was used. */
		if (__syscall3(SYS_getdents64, many, (long)again, sizeof(again)) == reclen &&
		    !strcmp((char *)again + 19, (char *)buf + at + 19))
			resumed++;
	}
	CHECK_EQ(resumed, 4, "a read from a record's offset starts with the next record");
	close(many);

	int file = open("/tmp/d/a", O_RDONLY);
	CHECK_EQ(__syscall3(SYS_getdents, file, (long)buf, sizeof(buf)), -ENOTDIR, "getdents of a file: ENOTDIR");
	close(file);
	/* fd still refers to the directory, so it outlives its removal as an object without a name.
	   The rewind makes sure that ENOENT is not just the end of the listing. */
	unlink("/tmp/d/a");
	rmdir("/tmp/d");
	lseek(fd, 0, SEEK_SET);
	CHECK_EQ(__syscall3(SYS_getdents64, fd, (long)buf, sizeof(buf)), -ENOENT, "a removed directory: ENOENT");
	close(fd);
}

/* The freeze is tried only without privileges, so the file system that holds /tmp is not actually
   frozen for the other tests. */
static int freeze_as_user(void)
{
	int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
	return __syscall3(SYS_ioctl, fd, (long)FIFREEZE, 0) == -EPERM ? 0 : 1;
}

static void test_fcntl_ioctl(void)
{
	int fd = make_file("/tmp/f100", 100);
	CHECK_EQ(__syscall3(SYS_fcntl64, fd, F_SETFL, O_NONBLOCK | O_CREAT), 0, "F_SETFL O_NONBLOCK|O_CREAT");
	/* F_SETFL changes only some status flags and silently skips the rest, so O_CREAT must not show
	   up and the access mode must still be read-write. */
	CHECK_EQ(__syscall3(SYS_fcntl64, fd, F_GETFL, 0) & (O_NONBLOCK | O_CREAT | O_ACCMODE), O_NONBLOCK | O_RDWR,
		 "only O_NONBLOCK was set");
	CHECK_EQ(__syscall3(SYS_fcntl, fd, F_SETFL, O_DIRECT), -EINVAL, "O_DIRECT without direct I/O: EINVAL");
	CHECK_EQ(__syscall3(SYS_fcntl, fd, F_SETSIG, 129), -EINVAL, "F_SETSIG 129: EINVAL");
	CHECK_EQ(__syscall3(SYS_fcntl, fd, F_SETSIG, 128), 0, "F_SETSIG 128");
	CHECK_EQ(__syscall3(SYS_fcntl, fd, F_GETSIG, 0), 128, "F_GETSIG");
	/* A group of its own: a group id of 1 would read back as -1. */
	__syscall2(SYS_setpgid, 0, 0);
	long pgid = __syscall0(SYS_getpgrp);
	CHECK_EQ(pgid, getpid(), "a process group of its own");
	/* A negative owner means a process group, so with group 57 the value is -57. F_GETOWN_EX below
	   splits the same owner into a type and a positive id. */
	CHECK_EQ(__syscall3(SYS_fcntl, fd, F_SETOWN, -pgid), 0, "F_SETOWN to the process group");
	CHECK_EQ(__syscall3(SYS_fcntl, fd, F_GETOWN, 0), -pgid, "F_GETOWN reads back -pgid");
	struct f_owner_ex ex = {0, 0};
	CHECK_EQ(__syscall3(SYS_fcntl, fd, F_GETOWN_EX, (long)&ex), 0, "F_GETOWN_EX");
	CHECK_EQ(ex.type, F_OWNER_PGRP, "owner type: process group");
	CHECK_EQ(ex.pid, pgid, "owner id");
	CHECK_EQ(__syscall3(SYS_fcntl, fd, 36, 0), -EINVAL, "fcntl command 36: EINVAL");
	CHECK_EQ(__syscall3(SYS_fcntl, fd, 9999, 0), -EINVAL, "an unknown command: EINVAL");

	lseek(fd, 10, SEEK_SET);
	int avail = -1;
	CHECK_EQ(__syscall3(SYS_ioctl, fd, FIONREAD, (long)&avail), 0, "FIONREAD");
	CHECK_EQ(avail, 90, "FIONREAD at 10 of 100 bytes");
	CHECK_EQ(__syscall3(SYS_ioctl, fd, 0x12345678, 0), -ENOTTY, "an unknown ioctl: ENOTTY");
	/* FIONBIO takes a pointer to the on/off value, not the value itself. O_NONBLOCK is still set
	   from F_SETFL above, so switching it off first gives a visible change. */
	int zero = 0, one = 1;
	CHECK_EQ(__syscall3(SYS_ioctl, fd, FIONBIO, (long)&zero), 0, "FIONBIO off");
	CHECK_EQ(__syscall3(SYS_fcntl, fd, F_GETFL, 0) & O_NONBLOCK, 0, "O_NONBLOCK cleared");
	CHECK_EQ(__syscall3(SYS_ioctl, fd, FIONBIO, (long)&one), 0, "FIONBIO on");
	CHECK_EQ(__syscall3(SYS_fcntl, fd, F_GETFL, 0) & O_NONBLOCK, O_NONBLOCK, "O_NONBLOCK set");
	CHECK_EQ(__syscall3(SYS_ioctl, fd, FIONBIO, 16), -EFAULT, "FIONBIO with a bad pointer: EFAULT");
	CHECK_EQ(__syscall3(SYS_ioctl, fd, FITHAW, 0), -EINVAL, "FITHAW of a file system not frozen: EINVAL");
	CHECK_EQ(as_user(freeze_as_user), 0, "FIFREEZE by a user: EPERM");
	close(fd);

	int pfd = open("/tmp/f100", O_PATH);
	CHECK_EQ(__syscall3(SYS_fcntl, pfd, F_GETFD, 0), 0, "O_PATH: F_GETFD");
	CHECK_EQ(__syscall3(SYS_fcntl, pfd, F_SETFD, 1), 0, "O_PATH: F_SETFD");
	CHECK(__syscall3(SYS_fcntl, pfd, F_GETFL, 0) & O_PATH, "O_PATH: F_GETFL shows O_PATH");
	/* F_DUPFD takes the lowest free number from 10 upward; the first copy stays open, so the
	   second has to be higher. */
	long d1 = __syscall3(SYS_fcntl, pfd, F_DUPFD, 10);
	long d2 = __syscall3(SYS_fcntl, pfd, F_DUPFD_CLOEXEC, 10);
	CHECK(d1 >= 10 && d2 > d1, "O_PATH: F_DUPFD and F_DUPFD_CLOEXEC");
	/* An O_PATH descriptor supports the commands that act on the descriptor itself, but not those
	   that change or use the open file. */
	CHECK_EQ(__syscall3(SYS_fcntl, pfd, F_SETFL, O_NONBLOCK), -EBADF, "O_PATH: F_SETFL EBADF");
	CHECK_EQ(__syscall3(SYS_fcntl, pfd, F_GETOWN, 0), -EBADF, "O_PATH: F_GETOWN EBADF");
	CHECK_EQ(__syscall3(SYS_ioctl, pfd, FIONREAD, (long)&avail), -EBADF, "O_PATH: ioctl EBADF");
	close(d1);
	close(d2);
	close(pfd);

	/* SIGIO: an asynchronous pipe owned by this process signals on data. */
	int p[2];
	pipe(p);
	/* Signal n is bit n - 1, so SIGIO, 22, is bit 21 of the first word. Four words cover the 128
	   signals of MIPS and make up the size 16 passed to the signal calls. */
	unsigned int mask[4] = {1u << (SIGIO - 1)}, pending[4] = {0};
	/* The default action of SIGIO ends the process, so it must be blocked before the pipe is made
	   asynchronous. */
	CHECK_EQ(__syscall4(SYS_rt_sigprocmask, 1 /* SIG_BLOCK */, (long)mask, 0, 16), 0, "block SIGIO");
	__syscall3(SYS_fcntl, p[0], F_SETOWN, getpid());
	CHECK_EQ(__syscall3(SYS_fcntl, p[0], F_SETFL, O_ASYNC), 0, "F_SETFL O_ASYNC on a pipe");
	CHECK(__syscall3(SYS_fcntl, p[0], F_GETFL, 0) & O_ASYNC, "O_ASYNC reads back");
	write(p[1], "x", 1);
	__syscall2(SYS_rt_sigpending, (long)pending, 16);
	CHECK(pending[0] & mask[0], "a write makes SIGIO pending for the owner");
	CHECK_EQ(__syscall1(SYS_fsync, p[0]), -EINVAL, "fsync on a pipe: EINVAL");
	close(p[0]);
	close(p[1]);

	/* A real-time signal chosen with F_SETSIG is queued to the owning
	 * thread with the band and the descriptor. */
	pipe(p);
	/* The second word starts at signal 33, so signal 40 is bit 7 there. */
	unsigned int rt[4] = {0, 1u << (40 - 33)};
	__syscall4(SYS_rt_sigprocmask, 1, (long)rt, 0, 16);
	struct f_owner_ex me = {0 /* F_OWNER_TID */, (int)__syscall0(SYS_gettid)};
	CHECK_EQ(__syscall3(SYS_fcntl, p[0], F_SETOWN_EX, (long)&me), 0, "F_SETOWN_EX to this thread");
	/* Without a chosen signal the kernel sends plain SIGIO. Owner, signal and O_ASYNC all have to
	   be in place before the write, because the write is what triggers the notification. */
	__syscall3(SYS_fcntl, p[0], F_SETSIG, 40);
	__syscall3(SYS_fcntl, p[0], F_SETFL, O_ASYNC);
	write(p[1], "x", 1);
	int info[32];
	struct timespec32 now = {0, 0};
	/* The zero timeout makes this a poll: the signal must already be queued when the write
	   returns. */
	CHECK_EQ(__syscall4(SYS_rt_sigtimedwait, (long)rt, (long)info, (long)&now, 16), 40, "signal 40 queued");
	/* On MIPS the code comes before the errno in the signal record, so it is word 1. The band in
	   word 3 is POLLIN, 0x1, plus POLLRDNORM, 0x40. */
	CHECK_EQ(info[1], 1, "its code: POLL_IN");
	CHECK_EQ(info[3], 0x41, "its band");
	CHECK_EQ(info[4], p[0], "its descriptor");
	__syscall4(SYS_rt_sigprocmask, 2, (long)rt, 0, 16);
	close(p[0]);
	close(p[1]);
	/* Ignoring it discards the pending one. */
	unsigned int ignore[6] = {0, 1 /* SIG_IGN */};
	__syscall4(SYS_rt_sigaction, SIGIO, (long)ignore, 0, 16);
	/* Must come after the signal is ignored: the SIGIO from the first pipe is still pending and
	   would otherwise end the process as soon as it is unblocked. */
	__syscall4(SYS_rt_sigprocmask, 2 /* SIG_UNBLOCK */, (long)mask, 0, 16);
}

static void test_times_statfs(void)
{
	/* With nothing to change, the call returns before it looks at the path, so even a missing file
	   gives 0. */
	struct timespec32 omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
	CHECK_EQ(__syscall4(SYS_utimensat, AT_FDCWD, (long)"/tmp/missing", (long)omit, 0), 0,
		 "utimensat with both UTIME_OMIT on a missing path: 0");
	/* The largest valid nanosecond value is 999999999, so this is one too many. The second entry
	   is valid, which leaves the first as the only cause. */
	struct timespec32 bad[2] = {{1, 1000000000}, {1, 0}};
	CHECK_EQ(__syscall4(SYS_utimensat, AT_FDCWD, (long)"/tmp/f100", (long)bad, 0), -EINVAL,
		 "nanoseconds of 1000000000: EINVAL");
	struct timespec32 set[2] = {{1000, 5}, {2000, 7}};
	CHECK_EQ(__syscall4(SYS_utimensat, AT_FDCWD, (long)"/tmp/f100", (long)set, 0), 0, "utimensat");
	struct stat64 st;
	__syscall2(SYS_stat64, (long)"/tmp/f100", (long)&st);
	CHECK_EQ(st.st_atime_sec, 1000, "access time set");
	CHECK_EQ(st.st_mtime_nsec, 7, "modification nanoseconds set");
	/* futimens: a null path changes the descriptor's file. */
	int tfd = open("/tmp/f100", O_RDONLY);
	/* A null path means the descriptor's own file, so there is no link to follow and the flag is
	   refused. */
	CHECK_EQ(__syscall4(SYS_utimensat, tfd, 0, (long)set, 0x100), -EINVAL,
		 "utimensat of a descriptor with AT_SYMLINK_NOFOLLOW: EINVAL");
	struct timespec32 later[2] = {{5000, 0}, {6000, 0}};
	CHECK_EQ(__syscall4(SYS_utimensat, tfd, 0, (long)later, 0), 0, "utimensat of a descriptor");
	__syscall2(SYS_fstat64, tfd, (long)&st);
	CHECK_EQ(st.st_mtime_sec, 6000, "the descriptor's file changed");
	CHECK_EQ(__syscall4(SYS_utimensat, tfd, 0, 0, 0), 0, "utimensat to the current time");
	__syscall2(SYS_fstat64, tfd, (long)&st);
	/* The clock's value is not known here, so the check only asks that the 6000 set just before
	   has gone. */
	CHECK(st.st_mtime_sec != 6000, "the current time");
	close(tfd);
	struct timeval32 tv[2] = {{1, 1000000}, {1, 0}};
	CHECK_EQ(__syscall2(SYS_utimes, (long)"/tmp/f100", (long)tv), -EINVAL, "utimes microseconds 1000000: EINVAL");
	struct timeval32 tv_ok[2] = {{3000, 1}, {4000, 2}};
	CHECK_EQ(__syscall2(SYS_utimes, (long)"/tmp/f100", (long)tv_ok), 0, "utimes");
	__syscall2(SYS_stat64, (long)"/tmp/f100", (long)&st);
	CHECK_EQ(st.st_mtime_sec, 4000, "utimes modification time");
	/* The 2 microseconds passed to utimes are stored as 2 * 1000 nanoseconds. */
	CHECK_EQ(st.st_mtime_nsec, 2000, "microseconds become nanoseconds");

	struct statfs64 sf;
	CHECK_EQ(__syscall3(SYS_statfs64, (long)"/tmp", 84, (long)&sf), -EINVAL, "statfs64 with size 84: EINVAL");
	CHECK_EQ(__syscall3(SYS_statfs64, (long)"/tmp", 96, (long)&sf), 0, "statfs64 of the root");
	mkdir("/mnt", 0755);
	CHECK_EQ(__syscall5(SYS_mount, (long)"none", (long)"/mnt", (long)"tmpfs",
			    MS_RDONLY | MS_NOEXEC | MS_STRICTATIME, 0),
		 0, "mount a read-only noexec tmpfs");
	CHECK_EQ(__syscall3(SYS_statfs64, (long)"/mnt", 96, (long)&sf), 0, "statfs64 of it");
	/* 0x1 is read-only and 0x8 is noexec, as in the mount flags; 0x20 is the bit Linux sets to say
	   that the flags field is valid. MS_STRICTATIME in the mount call keeps the default relatime
	   bit from appearing as well. */
	CHECK_EQ(sf.f_flags, 0x29, "read-only noexec flags");
	CHECK_EQ(sf.f_type, 0x01021994, "tmpfs magic");
	int dfd = open("/mnt", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(__syscall1(SYS_syncfs, dfd), 0, "syncfs on a read-only mount: 0");
	CHECK_EQ(__syscall3(SYS_fstatfs64, dfd, 96, (long)&sf), 0, "fstatfs64");
	CHECK_EQ(sf.f_flags, 0x29, "fstatfs64 flags");
	/* An open directory would keep the mount busy and make the unmount below fail. */
	close(dfd);
	CHECK_EQ(__syscall2(SYS_umount2, (long)"/mnt", 0), 0, "unmount");
	CHECK_EQ(__syscall2(SYS_ustat, 0x7ff00, (long)buf), -EINVAL, "ustat of an unmounted device: EINVAL");
}

static void test_truncate_fallocate(void)
{
	mkdir("/tmp/dir", 0755);
	mknod("/tmp/fifo", S_IFIFO | 0644, 0);
	CHECK_EQ(__syscall2(SYS_truncate, (long)"/tmp/dir", 0), -EISDIR, "truncate of a directory: EISDIR");
	CHECK_EQ(__syscall2(SYS_truncate, (long)"/tmp/fifo", 0), -EINVAL, "truncate of a FIFO: EINVAL");
	/* The path is missing too, so getting EINVAL and not ENOENT shows that the length is checked
	   before the lookup. */
	CHECK_EQ(__syscall2(SYS_truncate, (long)"/tmp/missing", -1), -EINVAL, "truncate to -1: EINVAL first");
	CHECK_EQ(__syscall2(SYS_truncate, (long)"/tmp/f100", 50), 0, "truncate to 50");
	struct stat64 st;
	__syscall2(SYS_stat64, (long)"/tmp/f100", (long)&st);
	CHECK_EQ(st.st_size, 50, "the new size");

	/* Opened by raw call so that no O_LARGEFILE is added on the way. ftruncate must then stop at
	   2^31 - 1, while ftruncate64 accepts the same 2 GiB on the same descriptor. */
	int fd = (int)__syscall3(SYS_open, (long)"/tmp/f100", O_RDWR, 0);
	CHECK_EQ(__syscall2(SYS_ftruncate, fd, 0x80000000), -EINVAL, "ftruncate to 2 GiB without O_LARGEFILE: EINVAL");
	CHECK_EQ(__syscall4(SYS_ftruncate64, fd, 0, 0x80000000, 0), 0, "ftruncate64 to 2 GiB");
	CHECK_EQ(__syscall2(SYS_ftruncate, fd, 10), 0, "ftruncate to 10");
	/* Arguments are the mode, then offset and length as low and high words. A hole may only be
	   punched together with keep-size, 0x1; the tmpfs part below passes both as 0x3. */
	CHECK_EQ(__syscall6(SYS_fallocate, fd, 0x2, 0, 0, 10, 0), -EOPNOTSUPP, "fallocate punch hole alone: EOPNOTSUPP");
	CHECK_EQ(__syscall6(SYS_fallocate, fd, 0x9, 0, 0, 10, 0), -EINVAL, "fallocate collapse with keep size: EINVAL");
	CHECK_EQ(__syscall6(SYS_fallocate, fd, 0, 0, 0, 0, 0), -EINVAL, "fallocate length 0: EINVAL");
	close(fd);
	/* Old times let the later checks tell which ones the truncating open changed: modification and
	   change times move to the present and the access time stays 1000. */
	struct timeval32 old_times[2] = {{1000, 0}, {1000, 0}};
	__syscall2(SYS_utimes, (long)"/tmp/f100", (long)old_times);
	fd = open("/tmp/f100", O_WRONLY | O_TRUNC);
	__syscall2(SYS_fstat64, fd, (long)&st);
	CHECK_EQ(st.st_size, 0, "open with O_TRUNC empties the file");
	CHECK(st.st_mtime_sec != 1000 && st.st_ctime_sec == st.st_mtime_sec, "and sets its modification and change times");
	CHECK_EQ(st.st_atime_sec, 1000, "but not its access time");
	write(fd, "0123456789", 10);
	close(fd);
	fd = open("/tmp/f100", O_RDONLY);
	/* The two calls refuse the same read-only descriptor with different errors: EINVAL here and
	   EBADF from fallocate. */
	CHECK_EQ(__syscall2(SYS_ftruncate, fd, 0), -EINVAL, "ftruncate on a read-only descriptor: EINVAL");
	CHECK_EQ(__syscall6(SYS_fallocate, fd, 0, 0, 0, 10, 0), -EBADF, "fallocate on a read-only descriptor: EBADF");
	close(fd);

	/* sync_file_range */
	fd = open("/tmp/f100", O_RDWR);
	CHECK_EQ(sys7(SYS_sync_file_range, fd, 0, 0, 0, 0, 0, 0x8), -EINVAL, "sync_file_range flags 0x8: EINVAL");
	/* The high offset word 1 << 12 stands for 2^44, which is page number 2^32 with 4096-byte
	   pages. That is beyond any 32-bit page index, so there is nothing to write back and the call
	   succeeds. */
	CHECK_EQ(sys7(SYS_sync_file_range, fd, 0, 0, 1 << 12, 4096, 0, 0x2), 0, "sync_file_range at 2^44: 0");
	CHECK_EQ(__syscall1(SYS_fdatasync, fd), 0, "fdatasync");
	close(fd);
	int cfd = open("/dev/null", O_RDWR);
	CHECK_EQ(sys7(SYS_sync_file_range, cfd, 0, 0, 0, 0, 0, 0x2), -ESPIPE,
		 "sync_file_range on a character device: ESPIPE");
	CHECK_EQ(__syscall2(SYS_ftruncate, cfd, 0), -EINVAL, "ftruncate of a character device: EINVAL");
	close(cfd);
	CHECK_EQ(__syscall0(SYS_sync), 0, "sync");

	/* Space reservation on a tmpfs mount. */
	mkdir("/tmp/t", 0755);
	CHECK_EQ(__syscall5(SYS_mount, (long)"none", (long)"/tmp/t", (long)"tmpfs", 0, 0), 0, "mount a tmpfs");
	fd = open("/tmp/t/f", O_RDWR | O_CREAT, 0644);
	CHECK_EQ(__syscall6(SYS_fallocate, fd, 0x1, 0, 0, 8192, 0), 0, "fallocate with keep size");
	struct stat64 ts;
	__syscall2(SYS_fstat64, fd, (long)&ts);
	CHECK_EQ(ts.st_size, 0, "the size is kept");
	/* Blocks are counted in units of 512 bytes, so 8192 bytes are 16. Keep-size reserves the pages
	   without moving the end of the file. */
	CHECK_EQ(ts.st_blocks, 16, "two pages reserved");
	CHECK_EQ(__syscall6(SYS_fallocate, fd, 0, 0, 0, 100, 0), 0, "fallocate");
	__syscall2(SYS_fstat64, fd, (long)&ts);
	CHECK_EQ(ts.st_size, 100, "the size grows");
	/* Removes the first of the two reserved pages; the second remains and accounts for the 8
	   blocks. */
	CHECK_EQ(__syscall6(SYS_fallocate, fd, 0x3, 0, 0, 4096, 0), 0, "punch a hole with keep size");
	__syscall2(SYS_fstat64, fd, (long)&ts);
	CHECK_EQ(ts.st_blocks, 8, "one page left");
	close(fd);
	CHECK_EQ(__syscall2(SYS_umount2, (long)"/tmp/t", 0), 0, "unmount the tmpfs");
}

/* The path is looked up before the privilege is checked, so a missing directory gives ENOENT even
   to a caller who may not use chroot at all. */
static int chroot_as_user(void)
{
	if (__syscall1(SYS_chroot, (long)"/tmp/nowhere") != -ENOENT)
		return 1;
	return __syscall1(SYS_chroot, (long)"/tmp") == -EPERM ? 0 : 2;
}

/* /tmp/shared belongs to root with mode 0666. Write permission is enough to set both times to now,
   which a null pointer requests, but explicit times need ownership, even when only one of the two
   is explicit. */
static int times_as_user(void)
{
	if (__syscall2(SYS_utimes, (long)"/tmp/shared", 0))
		return 1;
	struct timeval32 tv[2] = {{5, 0}, {6, 0}};
	if (__syscall2(SYS_utimes, (long)"/tmp/shared", (long)tv) != -EPERM)
		return 2;
	struct timespec32 one_now[2] = {{0, 0x3fffffff /* UTIME_NOW */}, {7, 0}};
	if (__syscall4(SYS_utimensat, AT_FDCWD, (long)"/tmp/shared", (long)one_now, 0) != -EPERM)
		return 3;
	return 0;
}

/* Relies on the owners and modes set up by test_access_dirs_owners. The chmod succeeds but quietly
   drops the set-group-id bit: the file's group is 2000, while the caller has gid 1000 and no other
   groups. */
static int chown_as_user(void)
{
	if (__syscall3(SYS_chown, (long)"/tmp/f100", 1000, 1000) != -EPERM)
		return 1;
	/* The owner, not in the file's group: set-group-id goes. */
	if (__syscall2(SYS_chmod, (long)"/tmp/sgid", 02755))
		return 2;
	struct stat64 st;
	__syscall2(SYS_stat64, (long)"/tmp/sgid", (long)&st);
	if ((st.st_mode & 07777) != 0755)
		return 3;
	if (__syscall2(SYS_access, (long)"/tmp/private", R_OK) != -EACCES)
		return 4;
	return 0;
}

/* Growing the file to 5000 bytes breaks the 1000-byte limit, and the signal ends the child inside
   ftruncate. The return value 0 is reached only if no signal came, and the parent then sees status
   0 instead of SIGXFSZ. */
static int fsize_as_child(void)
{
	unsigned int lim[2] = {1000, 1000};
	__syscall2(SYS_setrlimit, RLIMIT_FSIZE, (long)lim);
	int fd = open("/tmp/fsize", O_RDWR | O_CREAT, 0644);
	__syscall2(SYS_ftruncate, fd, 5000);
	return 0;
}

static void test_access_dirs_owners(void)
{
	CHECK_EQ(__syscall2(SYS_access, (long)"/tmp/f100", 8), -EINVAL, "access mode 8: EINVAL");
	CHECK_EQ(__syscall2(SYS_access, (long)"/tmp/f100", R_OK | W_OK), 0, "access for reading and writing");
	CHECK_EQ(__syscall3(SYS_faccessat, AT_FDCWD, (long)"/tmp/missing", F_OK), -ENOENT, "faccessat of a missing file");
	int fd = open("/tmp/f100", O_RDONLY);
	CHECK_EQ(__syscall1(SYS_fchdir, fd), -ENOTDIR, "fchdir to a file: ENOTDIR");
	close(fd);
	fd = open("/tmp", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(__syscall1(SYS_fchdir, fd), 0, "fchdir to /tmp");
	char cwd[64];
	CHECK_STR(getcwd(cwd, sizeof(cwd)), "/tmp", "the working directory");
	chdir("/");
	close(fd);

	close(make_file("/tmp/sgid", 0));
	/* Gives the file an owner that as_user becomes and a group that it does not have, which is the
	   combination chown_as_user needs. */
	__syscall3(SYS_chown, (long)"/tmp/sgid", 1000, 2000);
	close(make_file("/tmp/private", 0));
	__syscall2(SYS_chmod, (long)"/tmp/private", 0600);
	close(make_file("/tmp/shared", 0));
	__syscall2(SYS_chmod, (long)"/tmp/shared", 0666);
	CHECK_EQ(as_user(times_as_user), 0, "a non-owner with write permission: the current time only");
	CHECK_EQ(as_user(chroot_as_user), 0, "chroot by a user: ENOENT for a missing directory, then EPERM");
	CHECK_EQ(as_user(chown_as_user), 0, "chown by a non-owner EPERM, chmod clears set-group-id, access EACCES");

	/* chown keeps ids given as -1, and clears set-user-id. */
	__syscall2(SYS_chmod, (long)"/tmp/sgid", 04755);
	/* Both ids stay, but a successful chown still drops the set-user-id bit of the regular file,
	   so 04755 becomes 0755. */
	CHECK_EQ(__syscall3(SYS_chown, (long)"/tmp/sgid", -1, -1), 0, "chown with both ids -1");
	struct stat64 st;
	__syscall2(SYS_stat64, (long)"/tmp/sgid", (long)&st);
	CHECK_EQ(st.st_mode & 07777, 0755, "set-user-id cleared");
	CHECK_EQ(st.st_uid, 1000, "owner kept");
	CHECK_EQ(st.st_gid, 2000, "group kept");
	CHECK_EQ(__syscall5(SYS_fchownat, AT_FDCWD, (long)"/tmp/sgid", 0, 0, 0x200), -EINVAL, "fchownat flags 0x200");
	/* 0x100 means that the link is not followed. lstat64 then has to be used to read the owner,
	   since stat64 would report the target's. */
	CHECK_EQ(__syscall5(SYS_fchownat, AT_FDCWD, (long)"/tmp/link", 7, 8, 0x100), 0, "fchownat of the link itself");
	__syscall2(SYS_lstat64, (long)"/tmp/link", (long)&st);
	CHECK_EQ(st.st_uid, 7, "the link's owner");
	CHECK_EQ(__syscall3(SYS_fchmodat, AT_FDCWD, (long)"/tmp/sgid", 0600), 0, "fchmodat");
	__syscall2(SYS_stat64, (long)"/tmp/sgid", (long)&st);
	CHECK_EQ(st.st_mode, S_IFREG | 0600, "the new mode");

	pid_t pid = fork();
	if (pid == 0)
		_exit(fsize_as_child());
	int status = 0;
	waitpid(pid, &status, 0);
	/* The low seven bits of the wait status hold the signal that ended the child and are 0 after a
	   normal exit. */
	CHECK_EQ(status & 0x7f, SIGXFSZ, "a size past RLIMIT_FSIZE raises SIGXFSZ");
}

/* Bad user addresses: each call reports EFAULT and nothing breaks. */
static void test_bad_addresses(void)
{
	/* 16 lies in the unmapped first page of the process, and 0x80001000 lies in the MIPS kernel
	   segment. The second address is backed by memory, so only a check of the range can refuse it. */
	const long bad = 16, kernel = (long)0x80001000u;
	int fd = open("/tmp/f100", O_RDWR);
	int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
	/* Each row breaks one pointer and keeps the other arguments usable, so EFAULT can be traced to
	   that pointer. A new row needs the call number, four arguments padded with zeros, and the
	   message. */
	struct {
		long n, a, b, c, d;
		const char *what;
	} cases[] = {
		{SYS_stat64, bad, (long)buf, 0, 0, "stat64 of a bad name"},
		{SYS_stat64, (long)"/tmp/f100", bad, 0, 0, "stat64 into a bad record"},
		{SYS_stat64, (long)"/tmp/f100", kernel, 0, 0, "stat64 into kernel memory"},
		{SYS_stat, (long)"/tmp/f100", bad, 0, 0, "stat into a bad record"},
		{SYS_fstat64, fd, kernel, 0, 0, "fstat64 into kernel memory"},
		{SYS_fstatat64, AT_FDCWD, kernel, (long)buf, 0, "fstatat64 of a kernel name"},
		{SYS_readlink, (long)"/tmp/link", kernel, 64, 0, "readlink into kernel memory"},
		{SYS_getdents64, dir, kernel, 4096, 0, "getdents64 into kernel memory"},
		{SYS_getdents, dir, bad, 4096, 0, "getdents into a bad buffer"},
		{SYS_readdir, dir, kernel, 1, 0, "readdir into kernel memory"},
		{SYS_fcntl, fd, F_GETOWN_EX, kernel, 0, "F_GETOWN_EX into kernel memory"},
		{SYS_fcntl, fd, F_SETOWN_EX, bad, 0, "F_SETOWN_EX from a bad record"},
		{SYS_ioctl, fd, FIONREAD, kernel, 0, "FIONREAD into kernel memory"},
		{SYS_ioctl, fd, FIONBIO, kernel, 0, "FIONBIO from kernel memory"},
		{SYS_utimensat, AT_FDCWD, (long)"/tmp/f100", kernel, 0, "utimensat with kernel times"},
		{SYS_utimes, (long)"/tmp/f100", bad, 0, 0, "utimes with bad times"},
		{SYS_utime, (long)"/tmp/f100", kernel, 0, 0, "utime with kernel times"},
		{SYS_statfs, (long)"/tmp", kernel, 0, 0, "statfs into kernel memory"},
		{SYS_statfs64, (long)"/tmp", 96, kernel, 0, "statfs64 into kernel memory"},
		{SYS_fstatfs64, fd, 96, bad, 0, "fstatfs64 into a bad record"},
		{SYS_ustat, 0, kernel, 0, 0, "ustat into kernel memory"},
		{SYS_truncate, kernel, 0, 0, 0, "truncate of a kernel name"},
		{SYS_chmod, bad, 0644, 0, 0, "chmod of a bad name"},
		{SYS_chown, kernel, 0, 0, 0, "chown of a kernel name"},
		{SYS_access, kernel, R_OK, 0, 0, "access of a kernel name"},
		{SYS_chdir, bad, 0, 0, 0, "chdir to a bad name"},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = __syscall4(cases[i].n, cases[i].a, cases[i].b, cases[i].c, cases[i].d);
		/* ustat of device 0 may find no file system first. */
		if (cases[i].n == SYS_ustat && r == -EINVAL)
			r = -EFAULT;
		CHECK_EQ(r, -EFAULT, cases[i].what);
	}
	/* The directory was opened afresh and only the failing calls have used it, so "." must still
	   come first. The name starts at offset 10, after the inode number, the offset and the record
	   length. */
	CHECK_EQ(__syscall3(SYS_readdir, dir, (long)buf, 1), 1, "the bad buffers consumed no entry");
	CHECK_STR((char *)buf + 10, ".", "the first entry is still next");
	close(fd);
	close(dir);
}

/* Keep this order: test_stat creates /tmp/link and /tmp/f100, the middle tests change the latter,
   and the last test needs both names to exist so that its good arguments really are good. */
int main(void)
{
	test_stat();
	test_getdents();
	test_fcntl_ioctl();
	test_times_statfs();
	test_truncate_fallocate();
	test_access_dirs_owners();
	test_bad_addresses();
	return quarn_test_finish();
}
