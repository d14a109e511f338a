/*
 * tmpfs, memfd and the file write limits from a program of the shipped
 * kernel: mount options and their messages, the inode limit, the root's
 * mode, statfs, directory and link limits, sparse writes and SEEK_DATA,
 * fallocate modes, memfd names and seals, RLIMIT_FSIZE, and the dirty
 * sysctls under /proc/sys/vm.
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Checks tmpfs, memfds, the file size limit and the dirty sysctls from user space. The wrappers at
   the top return the raw system call result, so a failure is compared as a negative error number.
   main mounts /proc first, because mounts_have and the sysctl checks read it, and then runs the
   groups in a fixed order: check_options leaves a plain tmpfs on /t that the read, write, data and
   size-limit checks use. The bus error and the lowered size limit happen in forked children,
   judged by their wait status. */
#define SYS_mount 4021
#define SYS_umount2 4052
#define SYS_fcntl 4055
#define SYS_setrlimit 4075
#define SYS_ftruncate 4093
#define SYS_statfs 4099
#define SYS_syslog 4103
#define SYS_rt_sigaction 4194
#define SYS_pwrite64 4201
#define SYS_mmap2 4210
#define SYS_stat64 4213
#define SYS_statfs64 4255
#define SYS_fallocate 4320
#define SYS_memfd_create 4354
#define SYS_link 4009
#define SYS_readahead 4223
#define SYS_setxattr 4224
#define SYS_renameat2 4351
#define MS_REMOUNT 32
#define EBADF 9
#define SIGBUS 10
#define __syscall5(n, a, b, c, d, e) __syscall6(n, a, b, c, d, e, 0)

#define EPERM 1
#define ENXIO 6
#define EBUSY 16
#define EFBIG 27
#define ENOSPC 28
#define EINVAL 22
/* Error and signal numbers follow MIPS, where several differ from other platforms, such as
   ENOTEMPTY 93 and EOPNOTSUPP 122; do not take them from another architecture's header. */
#define ENAMETOOLONG 78
#define ENOTEMPTY 93
#define EOPNOTSUPP 122

#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_SEAL_SEAL 1
#define F_SEAL_SHRINK 2
#define F_SEAL_GROW 4
#define F_SEAL_WRITE 8
#define MFD_CLOEXEC 1
#define MFD_ALLOW_SEALING 2
#define SEEK_DATA 3
#define SEEK_HOLE 4

#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_SHARED 1

#define RLIMIT_FSIZE 1
#define SIGXFSZ 31

/* Must match the kernel's o32 layout byte for byte. The pads keep the 64-bit members in place:
   st_dev and pad0 fill 16 bytes before st_ino, and st_size lands at offset 56. */
struct stat64 {
	unsigned int st_dev, pad0[3];
	unsigned long long st_ino;
	unsigned int st_mode, st_nlink, st_uid, st_gid, st_rdev, pad1[3];
	long long st_size;
	unsigned int times[6];
	unsigned int st_blksize, pad2;
	unsigned long long st_blocks;
};

/* The o32 records: statfs keeps 32-bit counts, statfs64 64-bit ones. */
struct statfs32 {
	long f_type, f_bsize, f_frsize, f_blocks, f_bfree, f_files, f_ffree, f_bavail;
	long f_fsid[2], f_namelen, f_flags, f_spare[5];
};
/* The record is 96 bytes, and check_mounts passes that size with the call; pad0 puts f_blocks at
   offset 16. */
struct statfs64 {
	unsigned int f_type, f_bsize, f_frsize, pad0;
	unsigned long long f_blocks, f_bfree, f_files, f_ffree, f_bavail;
	unsigned int f_fsid[2], f_namelen, f_flags, f_spare[5], pad1;
};

static long sys_open(const char *path, long flags, long mode) { return __syscall3(SYS_open, (long)path, flags, mode); }
static long sys_write(long fd, const void *buf, unsigned long n) { return __syscall3(SYS_write, fd, (long)buf, n); }
static long sys_read(long fd, void *buf, unsigned long n) { return __syscall3(SYS_read, fd, (long)buf, n); }
static long mount(const char *src, const char *dir, const char *type, const char *data)
{
	return __syscall6(SYS_mount, (long)src, (long)dir, (long)type, 0, (long)data, 0);
}
static long umount(const char *dir) { return __syscall2(SYS_umount2, (long)dir, 0); }
static long pwrite(long fd, const void *buf, unsigned long n, unsigned long off)
{
	/* In o32 a 64-bit argument starts at an even slot, counting from zero, so a 0 pads slot 3;
	   then come the low and high halves of the offset. The high half is fixed at 0, which limits
	   off to 32 bits. */
	return __syscall6(SYS_pwrite64, fd, (long)buf, n, 0, off, 0);
}
static long fallocate(long fd, long mode, unsigned long off, unsigned long len)
{
	/* No padding is needed here: the offset already starts at slot 2, and offset and length each
	   take a low and a high half. */
	return __syscall6(SYS_fallocate, fd, mode, off, 0, len, 0);
}
static long fcntl(long fd, long cmd, long arg) { return __syscall3(SYS_fcntl, fd, cmd, arg); }
static long create(const char *path) { return sys_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644); }

static int log_has(const char *text)
{
	static char log[65536];
	/* The read does not consume the log, so a message can still be found by later searches,
	   including the count in check_sysctls. One byte is kept for the terminator. */
	long n = __syscall3(SYS_syslog, 3, (long)log, sizeof(log) - 1);
	if (n < 0)
		return 0;
	log[n] = 0;
	return strstr(log, text) != 0;
}

static void check_mounts(void)
{
	mkdir("/t", 0755);
	CHECK_EQ(mount("none", "/t", "tmpfs", "size=1q"), -EINVAL, "tmpfs size=1q: EINVAL");
	CHECK(log_has("tmpfs: Bad value '1q' for mount option 'size'\n"),
	      "with \"tmpfs: Bad value '1q' for mount option 'size'\"");

	CHECK_EQ(mount("none", "/t", "tmpfs", "nr_inodes=3,mode=1777"), 0, "nr_inodes=3,mode=1777");
	struct stat64 st;
	CHECK_EQ(__syscall2(SYS_stat64, (long)"/t", (long)&st), 0, "stat of the root");
	CHECK_EQ(st.st_mode, 041777, "mode=1777 gives a directory of mode 01777");
	long a = create("/t/a"), b = create("/t/b");
	CHECK(a >= 0 && b >= 0, "nr_inodes=3: the root and two more");
	CHECK_EQ(create("/t/c"), -ENOSPC, "a third: ENOSPC");
	/* Both files are closed before the umount, which an open file would make fail as busy. */
	close(a);
	close(b);
	CHECK_EQ(umount("/t"), 0, "umount");

	/* This mount stays; check_options puts its own mounts on top of it. */
	CHECK_EQ(mount("none", "/t", "tmpfs", 0), 0, "a plain tmpfs");
	struct statfs32 sf;
	memset(&sf, 0, sizeof(sf));
	CHECK_EQ(__syscall2(SYS_statfs, (long)"/t", (long)&sf), 0, "statfs");
	CHECK(sf.f_type == 0x01021994 && sf.f_bsize == 4096 && sf.f_namelen == 255,
	      "statfs: f_type 0x01021994, f_bsize 4096, f_namelen 255");
	struct statfs64 sf64;
	memset(&sf64, 0, sizeof(sf64));
	CHECK_EQ(__syscall3(SYS_statfs64, (long)"/t", sizeof(sf64), (long)&sf64), 0, "statfs64");
	CHECK(sf64.f_type == 0x01021994 && sf64.f_bsize == 4096 && sf64.f_namelen == 255,
	      "statfs64: f_type 0x01021994, f_bsize 4096, f_namelen 255");

	CHECK_EQ(mkdir("/t/d", 0755), 0, "mkdir");
	close(create("/t/d/x"));
	/* The library call returns -1, so the raw call is repeated to see the error number. The
	   directory is still there because the first attempt failed. */
	CHECK_EQ(rmdir("/t/d"), -1, "rmdir of a non-empty directory fails");
	CHECK_EQ(__syscall1(SYS_rmdir, (long)"/t/d"), -ENOTEMPTY, "with ENOTEMPTY");

	static char target[4097];
	memset(target, 'l', 4096);
	target[4096] = 0;
	CHECK_EQ(__syscall2(SYS_symlink, (long)target, (long)"/t/long"), -ENAMETOOLONG,
		 "a 4096-byte symlink target: ENAMETOOLONG");
	/* 4095 characters and the terminator make 4096 bytes, exactly a page; one more is refused. */
	target[4095] = 0;
	CHECK_EQ(__syscall2(SYS_symlink, (long)target, (long)"/t/long"), 0, "4095 bytes fit");
	char back[8];
	CHECK_EQ(__syscall3(SYS_readlink, (long)"/t/long", (long)back, sizeof(back)), 8, "and read back, cut to the buffer");
}

static int log_count(const char *text)
{
	static char log[65536];
	long n = __syscall3(SYS_syslog, 3, (long)log, sizeof(log) - 1);
	/* -1 keeps a failed log read apart from a count of zero. */
	if (n < 0)
		return -1;
	log[n] = 0;
	int count = 0;
	for (char *at = log; (at = strstr(at, text)) != 0; at++)
		count++;
	return count;
}

static int mounts_have(const char *line)
{
	static char text[8192];
	long fd = sys_open("/proc/mounts", O_RDONLY, 0);
	long have = 0, n;
	/* The table may arrive in pieces, so reading goes on until 0 or an error. If the open failed,
	   the first read fails as well, the text is empty and the line is not found. */
	while ((n = sys_read(fd, text + have, sizeof(text) - 1 - have)) > 0)
		have += n;
	close(fd);
	text[have] = 0;
	return strstr(text, line) != 0;
}

/* The rarer mount options, the display in the mount table, remount
 * limits, the inode limit with hard links, attribute name spaces. */
static void check_options(void)
{
	struct stat64 st;
	CHECK_EQ(mount("none", "/t", "tmpfs", "mode=12345,uid=0x10"), 0, "mode=12345,uid=0x10");
	__syscall2(SYS_stat64, (long)"/t", (long)&st);
	/* 12345 is read as octal; masked with 07777 it gives 02345, and 040000 marks the directory. */
	CHECK_EQ(st.st_mode, 042345, "mode 12345 keeps only 02345");
	CHECK_EQ(st.st_uid, 16, "uid 0x10 is owner 16");
	CHECK(mounts_have("none /t tmpfs rw,relatime,mode=2345,uid=16 0 0\n") ||
	      mounts_have("none /t tmpfs rw,mode=2345,uid=16 0 0\n"), "the mount table shows mode and uid, no size");
	CHECK_EQ(umount("/t"), 0, "umount");
	CHECK_EQ(mount("none", "/t", "tmpfs", "uid=-1"), -EINVAL, "uid=-1: EINVAL");
	CHECK(log_has("tmpfs: Bad value '-1' for mount option 'uid'\n"), "with the bad-value message");

	CHECK_EQ(mount("none", "/t", "tmpfs", "size=1m,,nr_inodes=3"), 0, "an empty option between commas is skipped");
	struct statfs32 sf;
	__syscall2(SYS_statfs, (long)"/t", (long)&sf);
	CHECK(sf.f_blocks == 256 && sf.f_files == 3, "size=1m gives 256 blocks; nr_inodes=3 three inodes");
	CHECK(mounts_have(",size=1024k,nr_inodes=3"), "the mount table shows size=1024k and nr_inodes=3");
	long a = create("/t/a");
	close(a);
	/* The root, a and the link fill the three slots although only two inodes exist. */
	CHECK_EQ(__syscall2(SYS_link, (long)"/t/a", (long)"/t/b"), 0, "a hard link");
	CHECK_EQ(create("/t/c"), -ENOSPC, "counts as one more inode: the next file gives ENOSPC");
	CHECK_EQ(unlink("/t/b"), 0, "unlinking the extra link");
	long c = create("/t/c");
	CHECK(c >= 0, "returns it");
	/* The 4 bytes take a whole block, so the remount below, which would lift the limit, meets a
	   mount in use. */
	CHECK_EQ(sys_write(c, "data", 4), 4, "a block in use");
	CHECK_EQ(__syscall6(SYS_mount, (long)"none", (long)"/t", (long)"tmpfs", MS_REMOUNT, (long)"size=0", 0), -EINVAL,
		 "remounting a limited mount with size 0 while blocks are in use: EINVAL");
	CHECK(mounts_have(",size=1024k,nr_inodes=3"), "the limit stays");
	/* Frees that block, so the later f_bfree check can expect the full 256. */
	CHECK_EQ(__syscall2(SYS_ftruncate, c, 0), 0, "the block given back");
	CHECK_EQ(__syscall6(SYS_fallocate, c, 0, 0, 0, 2 << 20, 0), -ENOSPC,
		 "fallocate beyond the block limit: ENOSPC at once");
	CHECK_EQ(lseek(c, 0, SEEK_END), 0, "leaving the size");
	CHECK_EQ(__syscall2(SYS_statfs, (long)"/t", (long)&sf), 0, "statfs");
	/* A failed preallocation that left pages behind would show here as fewer than 256 free blocks. */
	CHECK_EQ(sf.f_bfree, 256, "and no preallocated pages behind");
	close(c);
	CHECK_EQ(__syscall5(SYS_setxattr, (long)"/t/a", (long)"user.x", (long)"v", 1, 0), -EOPNOTSUPP,
		 "user. attributes: EOPNOTSUPP");
	CHECK_EQ(__syscall5(SYS_setxattr, (long)"/t/a", (long)"trusted.x", (long)"v", 1, 0), 0, "a trusted. attribute");
	CHECK_EQ(__syscall5(SYS_renameat2, -100, (long)"/t/a", -100, (long)"/t/z", 0x8), -EINVAL,
		 "renameat2 with flags 0x8: EINVAL");
	CHECK_EQ(umount("/t"), 0, "umount");

	CHECK_EQ(mount("none", "/t", "tmpfs", 0), 0, "a mount with the default limits");
	CHECK(mounts_have("none /t tmpfs rw,relatime 0 0\n") || mounts_have("none /t tmpfs rw 0 0\n"),
	      "is shown without a size entry");
	CHECK_EQ(umount("/t"), 0, "umount");
	CHECK_EQ(mount("none", "/t", "tmpfs", "size=0"), 0, "an unlimited mount (size=0)");
	CHECK_EQ(__syscall6(SYS_mount, (long)"none", (long)"/t", (long)"tmpfs", MS_REMOUNT, (long)"size=1m", 0), -EINVAL,
		 "remounting it to a limit: EINVAL");
	CHECK(mounts_have(",size=0k"), "it stays unlimited");
	CHECK_EQ(umount("/t"), 0, "umount");
	/* The following groups create their files here, so this mount must stay in place. */
	CHECK_EQ(mount("none", "/t", "tmpfs", 0), 0, "mounted again for the data checks");
}

/* Reads at the end, empty and appending writes, a bus error past the end
 * of a mapped file, readahead on a write-only descriptor. */
static void check_read_write_edges(void)
{
	long fd = create("/t/edges");
	char buf[16];
	CHECK_EQ(sys_read(fd, buf, sizeof(buf)), 0, "a read of an empty file: 0");
	CHECK_EQ(sys_write(fd, "abc", 3), 3, "three bytes");
	CHECK_EQ(sys_write(fd, "", 0), 0, "a write of 0 bytes: 0");
	CHECK_EQ(sys_read(fd, buf, sizeof(buf)), 0, "a read at the end: 0");
	close(fd);
	fd = sys_open("/t/edges", O_RDWR | O_APPEND, 0);
	/* The position is moved to 0 on purpose: the write must still land at 3, giving 3 + 2 = 5. */
	lseek(fd, 0, SEEK_SET);
	CHECK_EQ(sys_write(fd, "de", 2), 2, "an appending write");
	CHECK_EQ(lseek(fd, 0, SEEK_CUR), 5, "starts at the size, not the position");
	lseek(fd, 1, SEEK_SET);
	CHECK_EQ(sys_read(fd, buf, sizeof(buf)), 4, "a read ending inside the last page stops at the size");
	CHECK(memcmp(buf, "bcde", 4) == 0, "with the data");
	close(fd);

	/* A user buffer that ends in an unmapped page. */
	static char page[8192];
	memset(page, 'q', sizeof(page));
	long big = create("/t/big");
	CHECK_EQ(sys_write(big, page, sizeof(page)), 8192, "two pages of data");
	long area = __syscall6(SYS_mmap2, 0, 8192, PROT_READ | PROT_WRITE, 0x802, -1, 0);
	/* Leaves one mapped page followed by a hole, so copies fault at exactly area + 4096. */
	__syscall2(SYS_munmap, area + 4096, 4096);
	lseek(big, 0, SEEK_SET);
	/* 4096 - 4000 = 96 bytes fit before the hole. A partial copy counts as success and moves the
	   position. */
	CHECK_EQ(sys_read(big, (char *)area + 4000, 8192), 96, "a read into a buffer that runs into a hole returns the bytes copied");
	CHECK_EQ(lseek(big, 0, SEEK_CUR), 96, "and moves the position by them");
	CHECK_EQ(sys_read(big, (char *)area + 4096, 100), -14, "a buffer in the hole from its start: EFAULT");
	/* Data is taken in file-page pieces. The first runs from area to area + 4096 and succeeds, the
	   second starts in the hole, so 4096 is returned. */
	CHECK_EQ(pwrite(big, (char *)area, 8192, 0), 4096, "a write from such a buffer writes the pages it could fault in");
	/* Here the first piece spans area + 4000 to area + 8096 and touches the hole, so nothing is
	   written, not even the 96 mapped bytes. */
	CHECK_EQ(pwrite(big, (char *)area + 4000, 8192, 0), -14, "one whose first page-sized piece runs into the hole: EFAULT");
	__syscall2(SYS_munmap, area, 4096);
	close(big);

	long wr = sys_open("/t/edges", O_WRONLY, 0);
	CHECK_EQ(__syscall5(SYS_readahead, wr, 0, 0, 0, 4096), -EBADF, "readahead on a write-only descriptor: EBADF");
	close(wr);

	long pid = fork();
	if (pid == 0) {
		long f = sys_open("/t/edges", O_RDONLY, 0);
		long m = __syscall6(SYS_mmap2, 0, 8192, PROT_READ, MAP_SHARED, f, 0);
		/* volatile forces both loads; the value of the second is discarded, so it could otherwise
		   be dropped. */
		int bad = *(volatile char *)m != 'a';
		(void)*(volatile char *)(m + 4096); /* past the end of the file */
		/* Reached only if no signal came. The status would then be 512 or 768, the exit code times
		   256, and so differ from SIGBUS. */
		_exit(bad ? 2 : 3);
	}
	int status = -1;
	__syscall4(SYS_wait4, pid, (long)&status, 0, 0);
	CHECK_EQ(status, SIGBUS, "a fault past the end of a mapped file is a bus error");
}

static void check_data(void)
{
	long fd = create("/t/sparse");
	CHECK_EQ(pwrite(fd, "0123456789", 10, 100), 10, "10 bytes at offset 100 of an empty file");
	struct stat64 st;
	CHECK_EQ(__syscall2(SYS_stat64, (long)"/t/sparse", (long)&st), 0, "stat");
	CHECK_EQ(st.st_size, 110, "a 110-byte file");
	char buf[128];
	/* The filler makes sure that the zeros counted below come from the read. */
	memset(buf, 'x', sizeof(buf));
	lseek(fd, 0, SEEK_SET);
	CHECK_EQ(sys_read(fd, buf, sizeof(buf)), 110, "reads 110 bytes");
	int zeros = 0;
	for (int i = 0; i < 100; i++)
		zeros += buf[i] == 0;
	CHECK_EQ(zeros, 100, "whose first 100 read as zeros");
	CHECK(memcmp(buf + 100, "0123456789", 10) == 0, "then the data");
	close(fd);

	/* Data in page 2 only, size four pages. */
	fd = create("/t/holes");
	CHECK_EQ(pwrite(fd, "d", 1, 2 * 4096 + 10), 1, "one byte in the third page");
	CHECK_EQ(__syscall2(SYS_ftruncate, fd, 4 * 4096), 0, "ftruncate to four pages");
	CHECK_EQ(lseek(fd, 0, SEEK_DATA), 2 * 4096, "SEEK_DATA in a hole returns the next data page");
	CHECK_EQ(lseek(fd, 2 * 4096 + 100, SEEK_DATA), 2 * 4096 + 100, "SEEK_DATA inside data stays");
	CHECK_EQ(lseek(fd, 2 * 4096, SEEK_HOLE), 3 * 4096, "SEEK_HOLE finds the page after it");
	CHECK_EQ(__syscall3(SYS_lseek, fd, 3 * 4096, SEEK_DATA), -ENXIO, "SEEK_DATA with no data after: ENXIO");
	CHECK_EQ(__syscall3(SYS_lseek, fd, 4 * 4096, SEEK_HOLE), -ENXIO, "SEEK_HOLE at the end: ENXIO");

	static const struct {
		long mode;
		long expected;
		const char *name;
	} modes[] = {
		{0x1, 0, "fallocate keep-size"},
		{0x3, 0, "fallocate punch-hole with keep-size"},
		{0x2, -EOPNOTSUPP, "punch-hole without keep-size: EOPNOTSUPP"},
		{0x8, -EOPNOTSUPP, "collapse-range: EOPNOTSUPP"},
		{0x10, -EOPNOTSUPP, "zero-range: EOPNOTSUPP"},
		{0x20, -EOPNOTSUPP, "insert-range: EOPNOTSUPP"},
	};
	/* The order of the table matters: keep-size finds page 2 present, and the punch then removes
	   it, the only data in the file. The refused modes change nothing, so SEEK_DATA from 0 must
	   fail afterwards. */
	for (unsigned i = 0; i < sizeof(modes) / sizeof(modes[0]); i++)
		CHECK_EQ(fallocate(fd, modes[i].mode, 2 * 4096, 4096), modes[i].expected, modes[i].name);
	CHECK_EQ(lseek(fd, 0, SEEK_END), 4 * 4096, "keep-size kept the size");
	CHECK_EQ(__syscall3(SYS_lseek, fd, 0, SEEK_DATA), -ENXIO, "the punched page is a hole again");
	close(fd);
}

static void check_memfd(void)
{
	char name[251];
	memset(name, 'm', 250);
	name[250] = 0;
	CHECK_EQ(__syscall2(SYS_memfd_create, (long)name, 0), -EINVAL, "memfd_create with a 250-character name: EINVAL");
	/* With the "memfd:" prefix 249 characters reach 255, while the 250 tried before would make
	   256. */
	name[249] = 0;
	long fd = __syscall2(SYS_memfd_create, (long)name, 0);
	CHECK(fd >= 0, "a 249-character name works");
	CHECK_EQ(__syscall2(SYS_memfd_create, (long)"x", 4), -EINVAL, "unknown flags: EINVAL");
	CHECK_EQ(fcntl(fd, F_GET_SEALS, 0), F_SEAL_SEAL, "without MFD_ALLOW_SEALING the file is sealed against seals");
	static const long seals[] = {F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_WRITE, F_SEAL_SEAL};
	int refused = 0;
	for (unsigned i = 0; i < 4; i++)
		refused += fcntl(fd, F_ADD_SEALS, seals[i]) == -EPERM;
	CHECK_EQ(refused, 4, "without MFD_ALLOW_SEALING every F_ADD_SEALS gives EPERM");
	close(fd);

	fd = __syscall2(SYS_memfd_create, (long)"sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	CHECK(fd >= 0, "memfd_create with MFD_ALLOW_SEALING");
	CHECK_EQ(fcntl(fd, F_GET_SEALS, 0), 0, "no seals yet");
	CHECK_EQ(__syscall2(SYS_ftruncate, fd, 4096), 0, "one page");
	long map = __syscall6(SYS_mmap2, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	/* User addresses lie below 0x80000000 on this platform, so a valid mapping is positive as a
	   long and an error is negative. */
	CHECK(map > 0, "mapped shared and writable");
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -EBUSY, "F_SEAL_WRITE while mapped shared writable: EBUSY");
	__syscall2(SYS_munmap, map, 4096);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0, "once unmapped it is accepted");
	CHECK_EQ(sys_write(fd, "w", 1), -EPERM, "a write after F_SEAL_WRITE: EPERM");
	close(fd);

	fd = __syscall2(SYS_memfd_create, (long)"grow", MFD_ALLOW_SEALING);
	CHECK_EQ(sys_write(fd, "abcd", 4), 4, "four bytes");
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW), 0, "F_SEAL_GROW");
	CHECK_EQ(pwrite(fd, "AB", 2, 0), 2, "a write inside the size works");
	/* 3 + 3 = 6 passes the size of 4. The write is refused whole instead of being cut to the one
	   byte that fits. */
	CHECK_EQ(pwrite(fd, "xyz", 3, 3), -EPERM, "an extending write after F_SEAL_GROW: EPERM");
	CHECK_EQ(__syscall2(SYS_ftruncate, fd, 8192), -EPERM, "so does growing by ftruncate");
	CHECK_EQ(fcntl(fd, F_GET_SEALS, 0), F_SEAL_GROW, "F_GET_SEALS");
	close(fd);
}

/* volatile because the signal handler changes it between the reads in check_fsize. */
static volatile int xfsz;
static void count_xfsz(int sig) { xfsz += sig == SIGXFSZ; }

/* The MIPS record starts with the flags, and the 16-byte mask matches the size passed to
   rt_sigaction. */
struct action {
	unsigned int flags;
	void *handler;
	unsigned int mask[4];
};

static void check_fsize(void)
{
	long pid = fork();
	if (pid == 0) {
		struct action a = {0, (void *)count_xfsz, {0, 0, 0, 0}};
		/* The default action of SIGXFSZ ends the process; the handler lets the child go on and
		   count. */
		__syscall4(SYS_rt_sigaction, SIGXFSZ, (long)&a, 0, 16);
		/* The soft limit is 1000 bytes, the hard limit far above. It is set in the child, so the
		   parent's later writes are not limited. */
		unsigned long r[2] = {1000, 0x7fffffff};
		__syscall2(SYS_setrlimit, RLIMIT_FSIZE, (long)r);
		long fd = create("/t/limited");
		/* Each failed check sets its own bit, and the bits become the exit code: if only the third
		   fails, bad is 4 and the status 1024. Zero means that all five held. */
		int bad = 0;
		bad |= (pwrite(fd, "x", 1, 1000) != -EFBIG) << 0;
		bad |= (xfsz != 1) << 1;
		/* Offset 990 leaves 10 bytes below the limit, so 10 of the 20 are written. A write that
		   starts at the limit, like the one above at 1000, is what raises the signal. */
		bad |= (pwrite(fd, "0123456789abcdefghij", 20, 990) != 10) << 2;
		bad |= (xfsz != 1) << 3; /* a shortened write sends nothing */
		bad |= (lseek(fd, 0, SEEK_END) != 1000) << 4;
		_exit(bad);
	}
	int status = -1;
	__syscall4(SYS_wait4, pid, (long)&status, 0, 0);
	CHECK_EQ(status, 0, "at RLIMIT_FSIZE a writer gets SIGXFSZ and EFBIG; a write across it is shortened");
}

static long read_number(const char *path)
{
	char buf[32] = {0};
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	sys_read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return strtol(buf, 0, 10);
}

static long write_text(const char *path, const char *text)
{
	long fd = sys_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	/* The result is the number of bytes taken, so success shows as the text length: 4 for "8192". */
	long n = sys_write(fd, text, strlen(text));
	close(fd);
	return n;
}

static void check_sysctls(void)
{
	static const struct {
		const char *path;
		long value;
	} defaults[] = {
		{"/proc/sys/vm/dirty_background_ratio", 10},
		{"/proc/sys/vm/dirty_ratio", 20},
		{"/proc/sys/vm/dirty_writeback_centisecs", 500},
		{"/proc/sys/vm/dirty_expire_centisecs", 3000},
		{"/proc/sys/vm/dirty_bytes", 0},
		{"/proc/sys/vm/dirty_background_bytes", 0},
	};
	for (unsigned i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++)
		CHECK_EQ(read_number(defaults[i].path), defaults[i].value, defaults[i].path);

	char text[8];
	/* Reading twice is what lets the log count below prove that the notice is not repeated. */
	for (int i = 0; i < 2; i++) {
		memset(text, 0, sizeof(text));
		long fd = sys_open("/proc/sys/vm/nr_pdflush_threads", O_RDONLY, 0);
		CHECK_EQ(sys_read(fd, text, sizeof(text)), 2, "nr_pdflush_threads reads two bytes");
		CHECK_STR(text, "0\n", "0 and a newline");
		close(fd);
	}
	CHECK_EQ(log_count("nr_pdflush_threads exported in /proc is scheduled for removal\n"), 1,
		 "the removal notice is logged on the first read only");
	long fd = sys_open("/proc/sys/vm/nr_pdflush_threads", O_RDONLY, 0);
	CHECK_EQ(sys_read(fd, text, 2), 0, "a read into 2 bytes gives nothing");
	close(fd);
	CHECK_EQ(write_text("/proc/sys/vm/dirty_background_bytes", "0"), -EINVAL, "dirty_background_bytes 0 is refused by the range check");
	/* The minimum is 8192, two pages; 8191 misses it by one byte. */
	CHECK_EQ(write_text("/proc/sys/vm/dirty_bytes", "8191"), -EINVAL, "dirty_bytes below 8192 is refused");
	CHECK_EQ(read_number("/proc/sys/vm/dirty_ratio"), 20, "and leaves dirty_ratio");
	/* The bytes and ratio forms exclude each other: setting one zeroes the other. Writing 20 back
	   below restores the pair to its defaults. */
	CHECK_EQ(write_text("/proc/sys/vm/dirty_bytes", "8192"), 4, "dirty_bytes 8192");
	CHECK_EQ(read_number("/proc/sys/vm/dirty_ratio"), 0, "clears dirty_ratio");
	CHECK_EQ(write_text("/proc/sys/vm/dirty_ratio", "20"), 2, "dirty_ratio back to 20");
	CHECK_EQ(read_number("/proc/sys/vm/dirty_bytes"), 0, "clears dirty_bytes");
}

int main(void)
{
	mkdir("/proc", 0555);
	CHECK_EQ(mount("proc", "/proc", "proc", 0), 0, "mount proc");
	check_mounts();
	check_options();
	check_read_write_edges();
	check_data();
	check_memfd();
	check_fsize();
	check_sysctls();
	return quarn_test_finish();
}
