/*
 * Block devices from user mode on a test kernel with the RAM disk
 * "ramtest" (2048 sectors, 16 minors at major 240): the ioctls, the
 * device files over the device page cache, partition tables read from
 * the disk (MBR with an extended chain, entries beyond its end),
 * partition commands, /proc/partitions and /proc/diskstats, cache
 * dropping and bdflush, the queue's files and the writeback settings.
 */
#include "../pipe/user_calls.h"

#include <stdlib.h>

#define SYS_mount 4021
#define SYS_fsync 4118
#define SYS_syslog 4103
#define SYS_bdflush 4134
#define EACCES 13
#define EBUSY 16
#define ENOTTY 25
#define ENOSPC 28
#define ENXIO 6
#define EOPNOTSUPP 122
#define O_EXCL 0x400
#define O_SYNC 0x4010

#define BLKROSET 0x2000125d
#define BLKROGET 0x2000125e
#define BLKRRPART 0x2000125f
#define BLKGETSIZE 0x20001260
#define BLKFLSBUF 0x20001261
#define BLKRASET 0x20001262
#define BLKRAGET 0x20001263
#define BLKSECTGET 0x20001267
#define BLKSSZGET 0x20001268
#define BLKPG 0x20001269
#define BLKBSZGET 0x40041270
#define BLKBSZSET 0x80041271
#define BLKGETSIZE64 0x40041272
#define BLKTRACESTART 0x20001274
#define BLKDISCARD 0x20001277
#define BLKIOMIN 0x20001278
#define BLKALIGNOFF 0x2000127a
#define BLKPBSZGET 0x2000127b
#define BLKDISCARDZEROES 0x2000127c
#define BLKROTATIONAL 0x2000127e
#define BLKZEROOUT 0x2000127f
#define HDIO_GETGEO 0x301

#define DISK_BYTES (2048 * 512)

struct part_request {
	int op, flags, datalen;
	void *data;
};
struct part_entry {
	long long start, length;
	int pno;
	char devname[64], volname[64];
	unsigned char reserved[4];
} __attribute__((packed));

/* The board's flash partitions come first: mtdblock0 and mtdblock1. */
#define BOARD_DISKS "  31        0       4096 mtdblock0\n  31        1      61440 mtdblock1\n"

static char buf[65536];
static char log_text[16384];

static int open_dev(const char *path, int flags) { return (int)__syscall3(SYS_open, (long)path, flags, 0); }
static long do_ioctl(int fd, unsigned long cmd, void *arg) { return __syscall3(SYS_ioctl, fd, (long)cmd, (long)arg); }
static long do_seek(int fd, long off, int whence) { return __syscall3(SYS_lseek, fd, off, whence); }

/* A whole text file (NUL-terminated), or the open's error. */
static long read_text(const char *path, char *out, long size)
{
	int fd = open_dev(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = 0, r;
	while (n < size - 1 && (r = sys_read(fd, out + n, size - 1 - n)) > 0)
		n += r;
	sys_close(fd);
	out[n] = 0;
	return n;
}

static long write_text(const char *path, const char *text)
{
	int fd = open_dev(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = sys_write(fd, text, strlen(text));
	sys_close(fd);
	return r;
}

static void check_file(const char *path, const char *expected)
{
	static char text[2048];
	if (read_text(path, text, sizeof(text)) < 0)
		strcpy(text, "(unreadable)");
	CHECK_STR(text, expected, path);
}

static long make_node(const char *path, int major, int minor)
{
	__syscall1(SYS_unlink, (long)path);
	return __syscall3(SYS_mknod, (long)path, 060600, (major << 8) | minor);
}

/* The kernel log since the last call. */
static const char *log_since_last(void)
{
	long n = __syscall3(SYS_syslog, 3, (long)log_text, sizeof(log_text) - 1);
	log_text[n > 0 ? n : 0] = 0;
	__syscall3(SYS_syslog, 5, 0, 0);
	return log_text;
}

static long ioctl_word(int fd, unsigned long cmd)
{
	unsigned int v = 0xdeadbeef;
	long r = do_ioctl(fd, cmd, &v);
	return r < 0 ? r : (long)v;
}

static void put32(unsigned char *p, unsigned int v)
{
	p[0] = v;
	p[1] = v >> 8;
	p[2] = v >> 16;
	p[3] = v >> 24;
}

static void mbr_entry(unsigned char *record, int slot, int type, unsigned int start, unsigned int count)
{
	unsigned char *e = record + 446 + (slot - 1) * 16;
	e[4] = type;
	put32(e + 8, start);
	put32(e + 12, count);
}

/* Writes a 512-byte record at a sector of the whole disk, through its file. */
static void write_sector(int fd, unsigned int sector, const unsigned char *record)
{
	CHECK_EQ(do_seek(fd, sector * 512, SEEK_SET), sector * 512, "seek to the record");
	CHECK_EQ(sys_write(fd, record, 512), 512, "write the record");
}

static long rescan(int fd) { return do_ioctl(fd, BLKRRPART, 0); }

/* Field n (0: read operations, 4: write operations) of the disk's line in /proc/diskstats. */
static long diskstat(const char *disk, int n)
{
	static char text[2048];
	char key[40];
	if (read_text("/proc/diskstats", text, sizeof(text)) < 0)
		return -1;
	snprintf(key, sizeof(key), " %s ", disk);
	char *p = strstr(text, key);
	if (!p)
		return -1;
	p += strlen(key);
	long v = strtol(p, &p, 10);
	while (n--)
		v = strtol(p, &p, 10);
	return v;
}

static void test_sizes_and_limits(void)
{
	check_file("/proc/partitions", "major minor  #blocks  name\n\n" BOARD_DISKS " 240        0       1024 ramtest\n");
	int fd = open_dev("/dev/ramtest", O_RDONLY);
	CHECK(fd >= 0, "the whole disk opens");
	CHECK_EQ(ioctl_word(fd, BLKGETSIZE), 2048, "BLKGETSIZE in sectors");
	unsigned long long bytes = 0;
	CHECK_EQ(do_ioctl(fd, BLKGETSIZE64, &bytes), 0, "BLKGETSIZE64");
	CHECK_EQ(bytes, DISK_BYTES, "the size in bytes");
	CHECK_EQ(ioctl_word(fd, BLKSSZGET), 512, "logical block size");
	CHECK_EQ(ioctl_word(fd, BLKPBSZGET), 512, "physical block size");
	CHECK_EQ(ioctl_word(fd, BLKBSZGET), 4096, "the soft block size of a 1 MiB disk");
	CHECK_EQ(ioctl_word(fd, BLKIOMIN), 512, "minimum I/O");
	CHECK_EQ(ioctl_word(fd, BLKALIGNOFF), 0, "alignment offset");
	CHECK_EQ(ioctl_word(fd, BLKDISCARDZEROES), 0, "no discard");
	CHECK_EQ(ioctl_word(fd, BLKROGET), 0, "writable");
	CHECK_EQ(ioctl_word(fd, BLKRAGET), 256, "read-ahead 128 KiB in sectors");
	unsigned short half = 0;
	CHECK_EQ(do_ioctl(fd, BLKSECTGET, &half), 0, "BLKSECTGET");
	CHECK_EQ(half, 255, "the queue's sectors per request");
	CHECK_EQ(do_ioctl(fd, BLKROTATIONAL, &half), 0, "BLKROTATIONAL");
	CHECK_EQ(half, 0, "memory does not rotate");
	CHECK_EQ(do_ioctl(fd, BLKTRACESTART, 0), -ENOTTY, "no block tracing");
	CHECK_EQ(do_ioctl(fd, 0x20001266, 0), -ENOTTY, "an unknown command goes to the driver, which has none");
	CHECK_EQ(do_ioctl(fd, HDIO_GETGEO, buf), -ENOTTY, "no geometry");
	CHECK_EQ(do_ioctl(fd, BLKGETSIZE64, (void *)0x90000000), -EFAULT, "a kernel address");

	CHECK_EQ(do_ioctl(fd, BLKRASET, (void *)256), 0, "read-ahead set to 256");
	CHECK_EQ(ioctl_word(fd, BLKRAGET), 256, "and read back");
	/* The byte count of 2^23 + 8 sectors does not fit 32 bits: no wrap to one page. */
	CHECK_EQ(do_ioctl(fd, BLKRASET, (void *)((1 << 23) + 8)), 0, "read-ahead of 2^23 + 8 sectors");
	CHECK_EQ(ioctl_word(fd, BLKRAGET), (1 << 23) + 8, "read back whole");
	CHECK_EQ(do_ioctl(fd, BLKRASET, (void *)256), 0, "back to 256");

	int bsz = 1024;
	CHECK_EQ(do_ioctl(fd, BLKBSZSET, &bsz), 0, "soft block size 1024");
	CHECK_EQ(ioctl_word(fd, BLKBSZGET), 1024, "read back");
	bsz = 3000;
	CHECK_EQ(do_ioctl(fd, BLKBSZSET, &bsz), -EINVAL, "3000 is no block size");
	bsz = 4096;
	do_ioctl(fd, BLKBSZSET, &bsz);
	CHECK_EQ(do_ioctl(fd, BLKFLSBUF, 0), 0, "flush buffers as root");
	sys_close(fd);
}

static void test_reads_and_writes(void)
{
	int fd = open_dev("/dev/ramtest", O_RDWR);
	CHECK(fd >= 0, "read-write open");
	for (int i = 0; i < 8192; i++)
		buf[i] = (char)(i * 7);
	CHECK_EQ(do_seek(fd, 4096 + 100, SEEK_SET), 4096 + 100, "seek inside");
	CHECK_EQ(sys_write(fd, buf, 8192), 8192, "a write across pages");
	CHECK_EQ(__syscall1(SYS_fsync, fd), 0, "fsync");
	CHECK_EQ(do_seek(fd, DISK_BYTES, SEEK_SET), DISK_BYTES, "seek to the size");
	CHECK_EQ(sys_read(fd, buf + 8192, 512), 0, "a read at the size returns 0");
	CHECK_EQ(sys_write(fd, buf, 512), -ENOSPC, "a write at the size");
	CHECK_EQ(do_seek(fd, DISK_BYTES - 100, SEEK_SET), DISK_BYTES - 100, "100 bytes before the end");
	CHECK_EQ(sys_write(fd, buf, 512), 100, "a write across the end is shortened");
	CHECK_EQ(do_seek(fd, 1, SEEK_END), -EINVAL, "no seek past the end");
	sys_close(fd);

	/* Written and synced data survive dropping every cache. */
	long reads_before = diskstat("ramtest", 0);
	CHECK_EQ(write_text("/proc/sys/vm/drop_caches", "3"), 1, "drop caches");
	fd = open_dev("/dev/ramtest", O_RDONLY);
	CHECK_EQ(do_seek(fd, 4096 + 100, SEEK_SET), 4096 + 100, "seek back");
	memset(buf + 16384, 0, 8192);
	CHECK_EQ(sys_read(fd, buf + 16384, 8192), 8192, "read back");
	CHECK(!memcmp(buf, buf + 16384, 8192), "the data came back from the disk");
	CHECK(diskstat("ramtest", 0) > reads_before, "reads counted in /proc/diskstats");
	{
		/* The line's shape: "%4d %7d %s" and eleven counters. */
		static char text[2048];
		CHECK(read_text("/proc/diskstats", text, sizeof(text)) > 0, "read /proc/diskstats");
		char *p = strstr(text, "\n 240       0 ramtest ");
		CHECK(p != 0 || !strncmp(text, " 240       0 ramtest ", 21), "the disk's line: its number and name");
		p = p ? p + 22 : text + 21;
		char *end;
		int fields = 0;
		while (*p != '\n' && fields < 20) {
			strtoul(p, &end, 10);
			if (end == p)
				break;
			fields++;
			p = end;
		}
		CHECK_EQ(fields, 11, "eleven counters");
		CHECK(*p == '\n', "then the line ends");
	}
	sys_close(fd);

	fd = open_dev("/dev/ramtest", O_RDONLY | O_DIRECT);
	CHECK(fd >= 0, "a direct open");
	CHECK_EQ(sys_read(fd, buf, 4096), -EOPNOTSUPP, "direct I/O is not supported");
	sys_close(fd);

	/* The data of a synchronous write are on the disk when it returns. */
	fd = open_dev("/dev/ramtest", O_RDWR | O_SYNC);
	CHECK_EQ(sys_write(fd, "sync", 4), 4, "a synchronous write");
	sys_close(fd);

	int a = open_dev("/dev/ramtest", O_RDONLY | O_EXCL);
	CHECK(a >= 0, "an exclusive open");
	CHECK_EQ(open_dev("/dev/ramtest", O_RDONLY | O_EXCL), -EBUSY, "a second exclusive open");
	int shared = open_dev("/dev/ramtest", O_RDONLY);
	CHECK(shared >= 0, "a shared open still opens");
	sys_close(shared);
	sys_close(a);
	a = open_dev("/dev/ramtest", O_RDONLY | O_EXCL);
	CHECK(a >= 0, "exclusive again once closed");
	sys_close(a);

	fd = open_dev("/dev/ramtest", O_RDWR);
	CHECK_EQ(do_ioctl(fd, BLKROSET, &(int){1}), 0, "set read-only");
	CHECK_EQ(ioctl_word(fd, BLKROGET), 1, "read-only");
	CHECK_EQ(sys_write(fd, buf, 512), -EPERM, "a write to a read-only disk");
	CHECK_EQ(do_ioctl(fd, BLKROSET, &(int){0}), 0, "writable again");
	sys_close(fd);
}

/* Written pages reach the disk by themselves, once they are 30 s old. */
static void test_periodic_writeback(void)
{
	int fd = open_dev("/dev/ramtest", O_RDWR);
	long writes = diskstat("ramtest", 4);
	CHECK_EQ(do_seek(fd, 65536, SEEK_SET), 65536, "seek");
	CHECK_EQ(sys_write(fd, buf, 4096), 4096, "a write left in the cache");
	sleep_ms(10000);
	CHECK_EQ(diskstat("ramtest", 4), writes, "not yet written after 10 s");
	sleep_ms(30000);
	CHECK(diskstat("ramtest", 4) > writes, "written by the periodic pass within 40 s");
	sys_close(fd);
}

static void test_discard(void)
{
	int fd = open_dev("/dev/ramtest", O_RDWR);
	unsigned long long range[2] = {100, 512};
	CHECK_EQ(do_ioctl(fd, BLKDISCARD, range), -EINVAL, "a discard at byte 100");
	range[0] = 0;
	range[1] = DISK_BYTES + 512;
	CHECK_EQ(do_ioctl(fd, BLKDISCARD, range), -EINVAL, "a discard past the end");
	range[1] = 4096;
	CHECK_EQ(do_ioctl(fd, BLKDISCARD, range), -EOPNOTSUPP, "the disk has no discard");
	range[0] = 8192;
	CHECK_EQ(do_ioctl(fd, BLKZEROOUT, range), 0, "zero out 4096 bytes");
	CHECK_EQ(do_seek(fd, 8192, SEEK_SET), 8192, "seek to them");
	memset(buf, 1, 4096);
	CHECK_EQ(sys_read(fd, buf, 4096), 4096, "read them");
	int zero = 1;
	for (int i = 0; i < 4096; i++)
		zero &= buf[i] == 0;
	CHECK(zero, "zeros on the disk");
	sys_close(fd);
	fd = open_dev("/dev/ramtest", O_RDONLY);
	CHECK_EQ(do_ioctl(fd, BLKDISCARD, range), -EBADF, "a discard on a read-only open");
	sys_close(fd);
	/* Access mode 3: opened for ioctls alone, neither reading nor writing. */
	fd = open_dev("/dev/ramtest", 3);
	CHECK(fd >= 0, "an open for ioctls only");
	CHECK_EQ(sys_read(fd, buf, 512), -EBADF, "which does not read");
	CHECK_EQ(sys_write(fd, buf, 512), -EBADF, "nor write");
	CHECK_EQ(ioctl_word(fd, BLKGETSIZE), 2048, "but answers ioctls");
	CHECK_EQ(do_ioctl(fd, BLKZEROOUT, range), -EBADF, "without the write mode a range is refused");
	sys_close(fd);
}

static void test_partition_table(void)
{
	static unsigned char mbr[512], ebr[512];
	int fd = open_dev("/dev/ramtest", O_RDWR);
	memset(mbr, 0, 512);
	put32(mbr + 440, 0x0000a1b2);
	mbr_entry(mbr, 1, 0x83, 63, 500);
	mbr_entry(mbr, 2, 0x05, 600, 1000);
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	memset(ebr, 0, 512);
	mbr_entry(ebr, 1, 0x83, 10, 200);
	ebr[510] = 0x55;
	ebr[511] = 0xaa;
	write_sector(fd, 0, mbr);
	write_sector(fd, 600, ebr);
	CHECK_EQ(__syscall1(SYS_fsync, fd), 0, "the table on the disk");
	log_since_last();
	CHECK_EQ(rescan(fd), 0, "re-read the table");
	CHECK(strstr(log_since_last(), " ramtest: ramtest1 ramtest2 < ramtest5 >\n") != 0, "the scan's line");
	check_file("/proc/partitions", "major minor  #blocks  name\n\n" BOARD_DISKS
				" 240        0       1024 ramtest\n"
				" 240        1        250 ramtest1\n"
				" 240        2          1 ramtest2\n"
				" 240        5        100 ramtest5\n");
	check_file("/sys/block/ramtest/ramtest5/start", "610\n");
	check_file("/sys/block/ramtest/ramtest5/size", "200\n");
	check_file("/sys/block/ramtest/ramtest1/partition", "1\n");
	check_file("/sys/class/block/ramtest2/size", "2\n");
	check_file("/sys/class/block/ramtest1/dev", "240:1\n");

	/* The partition's node reads the disk at its offset. */
	make_node("/dev/ramtest1", 240, 1);
	int part = open_dev("/dev/ramtest1", O_RDWR);
	CHECK(part >= 0, "partition 1 opens");
	CHECK_EQ(ioctl_word(part, BLKGETSIZE), 500, "its size");
	CHECK_EQ(sys_write(part, "part", 4), 4, "write at its start");
	CHECK_EQ(__syscall1(SYS_fsync, part), 0, "fsync it");
	CHECK_EQ(do_seek(fd, 63 * 512, SEEK_SET), 63 * 512, "the disk at sector 63");
	memset(buf, 0, 8);
	CHECK_EQ(sys_read(fd, buf, 4), 4, "read it through the disk");
	CHECK(!memcmp(buf, "part", 4), "the same bytes");
	CHECK_EQ(rescan(fd), -EBUSY, "no re-read while a partition is open");
	CHECK_EQ(rescan(part), -EINVAL, "a partition has no table to re-read");
	sys_close(part);
	CHECK_EQ(rescan(fd), 0, "re-read once closed");

	/* Entries beyond the end: one starting at the capacity, one ending 10 sectors past it. */
	memset(mbr, 0, 512);
	mbr_entry(mbr, 1, 0x83, 2048, 10);
	mbr_entry(mbr, 2, 0x83, 1000, 1058);
	/* A size whose end wraps 32 bits is beyond the end too, not small. */
	mbr_entry(mbr, 3, 0x83, 1500, 0xffffff00u);
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	write_sector(fd, 0, mbr);
	__syscall1(SYS_fsync, fd);
	log_since_last();
	CHECK_EQ(rescan(fd), 0, "re-read the table beyond the end");
	const char *log = log_since_last();
	CHECK(strstr(log, "ramtest: p1 start 2048 is beyond EOD, truncated\n") != 0, "the start beyond the end");
	CHECK(strstr(log, "ramtest: p2 size 1058 extends beyond EOD, truncated\n") != 0, "the size beyond the end");
	CHECK(strstr(log, "ramtest: p3 size 4294967040 extends beyond EOD, truncated\n") != 0, "a wrapping size");
	check_file("/proc/partitions", "major minor  #blocks  name\n\n" BOARD_DISKS
				" 240        0       1024 ramtest\n"
				" 240        2        524 ramtest2\n"
				" 240        3        274 ramtest3\n");
	sys_close(fd);
}

static void test_partition_commands(void)
{
	int fd = open_dev("/dev/ramtest", O_RDWR);
	struct part_entry p;
	struct part_request r = {1, 0, sizeof(p), &p};
	memset(&p, 0, sizeof(p));
	p.pno = 1;
	p.start = 1100 * 512LL;
	p.length = 100 * 512LL;
	CHECK_EQ(do_ioctl(fd, BLKPG, &r), -EBUSY, "adding partition 1 over partition 2");
	p.pno = 65536;
	p.start = 10 * 512LL;
	CHECK_EQ(do_ioctl(fd, BLKPG, &r), -EINVAL, "adding partition 65536");
	p.pno = 4;
	CHECK_EQ(do_ioctl(fd, BLKPG, &r), 0, "adding partition 4 at sector 10");
	check_file("/sys/class/block/ramtest4/start", "10\n");
	CHECK_EQ(do_ioctl(fd, BLKPG, &r), -EBUSY, "adding it again");

	make_node("/dev/ramtest4", 240, 4);
	int part = open_dev("/dev/ramtest4", O_RDONLY);
	CHECK(part >= 0, "partition 4 opens");
	CHECK_EQ(do_ioctl(part, BLKPG, &r), -EINVAL, "partition commands only on the whole disk");
	r.op = 2;
	CHECK_EQ(do_ioctl(fd, BLKPG, &r), -EBUSY, "deleting an open partition");
	sys_close(part);
	r.op = 3;
	p.length = 200 * 512LL;
	CHECK_EQ(do_ioctl(fd, BLKPG, &r), 0, "resizing partition 4");
	check_file("/sys/class/block/ramtest4/size", "200\n");
	p.start = 20 * 512LL;
	CHECK_EQ(do_ioctl(fd, BLKPG, &r), -EINVAL, "a resize may not move the start");
	r.op = 2;
	CHECK_EQ(do_ioctl(fd, BLKPG, &r), 0, "deleting partition 4");
	CHECK_EQ(do_ioctl(fd, BLKPG, &r), -ENXIO, "deleting it again");
	r.op = 9;
	CHECK_EQ(do_ioctl(fd, BLKPG, &r), -EINVAL, "an unknown operation");
	sys_close(fd);
}

/* Without CAP_SYS_ADMIN: in a child that gave up root. */
static void test_rights(void)
{
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		int fd = open_dev("/dev/ramtest", O_RDONLY);
		__syscall1(SYS_setuid, 1000);
		int bad = 0;
		if (fd < 0)
			bad = 1;
		else if (do_ioctl(fd, BLKRRPART, 0) != -EACCES)
			bad = 2;
		else if (do_ioctl(fd, BLKRASET, (void *)64) != -EACCES)
			bad = 3;
		else if (do_ioctl(fd, BLKFLSBUF, 0) != -EACCES)
			bad = 4;
		else if (do_ioctl(fd, BLKROSET, &(int){1}) != -EACCES)
			bad = 5;
		else if (__syscall2(SYS_bdflush, 0, 0) != -EPERM)
			bad = 6;
		else if (ioctl_word(fd, BLKGETSIZE) != 2048)
			bad = 7;
		__syscall1(SYS_exit, bad);
	}
	int status = -1;
	__syscall3(SYS_waitpid, pid, (long)&status, 0);
	CHECK_EQ(status, 0, "a user without CAP_SYS_ADMIN is refused the administrative commands");
}

static void test_caches_and_bdflush(void)
{
	CHECK_EQ(write_text("/proc/sys/vm/drop_caches", "0"), -EINVAL, "drop_caches 0");
	CHECK_EQ(write_text("/proc/sys/vm/drop_caches", "5"), -EINVAL, "drop_caches 5");
	log_since_last();
	CHECK_EQ(write_text("/proc/sys/vm/drop_caches", "1"), 1, "drop_caches 1");
	CHECK(strstr(log_since_last(), "drop_caches: 1\n") != 0, "reported");
	CHECK_EQ(write_text("/proc/sys/vm/drop_caches", "4"), 1, "drop_caches 4");
	CHECK(strstr(log_since_last(), "drop_caches: 4\n") != 0, "reported once more");
	CHECK_EQ(write_text("/proc/sys/vm/drop_caches", "2"), 1, "drop_caches 2");
	CHECK(strstr(log_since_last(), "drop_caches") == 0, "silent after 4");

	for (int i = 0; i < 6; i++)
		CHECK_EQ(__syscall2(SYS_bdflush, 0, 0), 0, "bdflush as root");
	const char *log = log_since_last();
	int warnings = 0;
	for (const char *p = log; (p = strstr(p, "used the obsolete bdflush system call")); p++)
		warnings++;
	CHECK_EQ(warnings, 5, "bdflush warns five times");
	CHECK(strstr(log, "Fix your initscripts?") != 0, "with its advice");
}

/*
 * The queue's files and the writeback settings as a user writes them: each
 * row writes a text (none: only reads) and reads the file back.
 */
static void test_queue_files(void)
{
	struct {
		const char *file, *write;
		long result;
		const char *reads;
	} rows[] = {
		{"/sys/block/ramtest/queue/nomerges", "2", 1, "2\n"},
		{"/sys/block/ramtest/queue/nomerges", "5", 1, "1\n"},
		{"/sys/block/ramtest/queue/nomerges", "0", 1, "0\n"},
		{"/sys/block/ramtest/queue/read_ahead_kb", "130", 3, "128\n"},
		{"/sys/block/ramtest/queue/max_sectors_kb", "128", -EINVAL, "127\n"},
		{"/sys/block/ramtest/queue/max_sectors_kb", "64", 2, "64\n"},
		{"/sys/block/ramtest/queue/max_sectors_kb", "127", 3, "127\n"},
		{"/sys/block/ramtest/queue/rq_affinity", "2", -EINVAL, "1\n"},
		{"/sys/block/ramtest/queue/iostats", "0", 1, "0\n"},
		{"/sys/block/ramtest/queue/iostats", "7", 1, "1\n"},
		{"/sys/block/ramtest/queue/add_random", 0, 0, "0\n"},
		{"/sys/block/ramtest/queue/discard_max_bytes", 0, 0, "0\n"},
		{"/sys/block/ramtest/queue/write_same_max_bytes", 0, 0, "0\n"},
		{"/proc/sys/vm/dirtytime_expire_seconds", 0, 0, "43200\n"},
		{"/proc/sys/vm/dirtytime_expire_seconds", "-1", -EINVAL, "43200\n"},
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		if (rows[i].write)
			CHECK_EQ(write_text(rows[i].file, rows[i].write), rows[i].result, rows[i].file);
		check_file(rows[i].file, rows[i].reads);
	}
}

/* A disk named with a final digit ("mmc0", booted with ramtest.name=mmc0). */
static void test_digit_name(void)
{
	static unsigned char mbr[512];
	int fd = open_dev("/dev/ramtest", O_RDWR);
	mbr_entry(mbr, 1, 0x83, 8, 100);
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	write_sector(fd, 0, mbr);
	__syscall1(SYS_fsync, fd);
	log_since_last();
	CHECK_EQ(rescan(fd), 0, "re-read the table");
	CHECK(strstr(log_since_last(), " mmc0: p1\n") != 0, "the partition is p1 in the scan's line");
	check_file("/proc/partitions", "major minor  #blocks  name\n\n" BOARD_DISKS
				" 240        0       1024 mmc0\n"
				" 240        1         50 mmc0p1\n");
	check_file("/sys/block/mmc0/mmc0p1/start", "8\n");
	sys_close(fd);
}

int main(int argc, char **argv)
{
	__syscall2(SYS_mkdir, (long)"/sys", 0755);
	__syscall2(SYS_mkdir, (long)"/proc", 0755);
	CHECK_EQ(__syscall6(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0, "mount sysfs");
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	if (argc > 1 && !strcmp(argv[1], "digit")) {
		test_digit_name();
		return quarn_test_finish();
	}
	test_sizes_and_limits();
	test_reads_and_writes();
	test_periodic_writeback();
	test_discard();
	test_partition_table();
	test_partition_commands();
	test_rights();
	test_caches_and_bdflush();
	test_queue_files();
	return quarn_test_finish();
}
