/*
 * block2mtd and mounting by MTD name, from user mode on a test kernel with
 * the board's NAND (mtd0, mtd1), the RAM disk "ramtest" (2 MiB, cut here
 * into two partitions) and the test file system "mtdtestfs", whose root
 * inode number counts the superblocks it filled.
 *
 *   flash_layers_user block2mtd   values written to the block2mtd parameter
 *   flash_layers_user mount       mounts of the board's flash by name, number
 *                                 and node, and of a disk that is no MTD device
 */
#include "disk_calls.h"

#define SYS_umount2 4052
#define SYS_stat64 4213
#define SYS_syslog 4103
#define ENODEV 19
#define MS_SILENT 0x8000

/* Both codes use the MIPS ioctl encoding. The size field of MEMERASE is 8, matching the two 32-bit
   words, start and length, that the erase calls pass. */
#define BLKPG 0x20001269
#define MEMERASE 0x80084d02

struct part_request {
	int op, flags, datalen;
	void *data;
};
/* The fields add up to 16 + 4 + 128 + 4 = 152 bytes. The reserved tail stands in for the padding
   that an unpacked struct with 8-byte alignment would have, so datalen matches what the kernel
   expects. */
struct part_entry {
	long long start, length;
	int pno;
	char devname[64], volname[64];
	unsigned char reserved[4];
} __attribute__((packed));

/* The text returned by log_since_last() lives here and is overwritten by the next call, so a
   caller has to search it before asking again. */
static char log_text[16384];
static unsigned char buf[8192];

/* The kernel log since the last call. */
static const char *log_since_last(void)
{
	/* Action 3 reads the messages logged since the last clear and action 5 below moves that mark,
	   which is what makes successive calls disjoint. One byte is held back for the NUL, and a
	   failed read gives an empty string. */
	long n = __syscall3(SYS_syslog, 3, (long)log_text, sizeof(log_text) - 1);
	log_text[n > 0 ? n : 0] = 0;
	__syscall3(SYS_syslog, 5, 0, 0);
	return log_text;
}

/* Returns the byte count of the write, or the negative error of the open or the write. The value
   goes down in a single write, since each write to a parameter file is taken as a complete value. */
static long set_param(const char *value)
{
	int fd = open_dev("/sys/module/block2mtd/parameters/block2mtd", O_WRONLY);
	if (fd < 0)
		return fd;
	long r = sys_write(fd, value, strlen(value));
	sys_close(fd);
	return r;
}

/* The value is taken, and the log says what became of it. */
static void param_logs(const char *value, const char *text, const char *what)
{
	/* Drops older messages, so that text logged before this write cannot satisfy the search. */
	log_since_last();
	/* Refused values are also expected to return their full length, so the log is the only place
	   where a refusal shows. */
	CHECK_EQ(set_param(value), (long)strlen(value), what);
	const char *log = log_since_last();
	int found = strstr(log, text) != 0;
	if (!found)
		printf("log: %s\n", log);
	CHECK(found, text);
}

/* start and length are in bytes, not sectors. Returns 0 or a negative error. */
static long add_partition(int fd, int pno, long long start, long long length)
{
	struct part_entry p;
	memset(&p, 0, sizeof(p));
	p.start = start;
	p.length = length;
	p.pno = pno;
	/* Operation 1 adds a partition. */
	struct part_request r = {1, 0, sizeof(p), &p};
	return do_ioctl(fd, BLKPG, &r);
}

static void test_block2mtd(void)
{
	int disk = open_dev("/dev/ramtest", O_RDONLY);
	CHECK_EQ(add_partition(disk, 1, 4096, 1 << 20), 0, "ramtest1: 1 MiB");
	/* ramtest2 starts right where ramtest1 ends, at 4096 + 1048576 = 1052672, and ends at 1576960,
	   inside the 2 MiB disk. */
	CHECK_EQ(add_partition(disk, 2, 4096 + (1 << 20), 512 << 10), 0, "ramtest2: 512 KiB");
	sys_close(disk);

	/* The refused values come before the good ones: the check for a missing /dev/mtd2 relies on
	   that, and so do the numbers mtd2 and mtd3 expected later. */
	param_logs("/dev/mtdblock1", "block2mtd: attempting to use an MTD device as a block device\n",
		   "an mtdblock disk");
	param_logs("a,b,c,d,e", "block2mtd: too many arguments\n", "five fields");
	param_logs("x,128K", "block2mtd: illegal erase size\n", "a bare multiplier");
	param_logs("/dev/ramtest1,0", "block2mtd: illegal erase size\n", "an erase size of 0");
	/* 1048576 = 349 * 3000 + 1576, so the last block would be cut short. */
	param_logs("/dev/ramtest1,3000", "block2mtd: erasesize must be a divisor of device size\n", "3000 bytes");
	param_logs("/dev/nosuchdisk,4096,x,0", "block2mtd: error: cannot open device /dev/nosuchdisk\n",
		   "a disk that never comes (no retries)");
	CHECK(open_dev("/dev/mtd2", O_RDONLY) < 0, "no MTD device was made so far");

	/* The trailing newline, as echo would send it, counts in the written length but must not end
	   up in the device name. */
	param_logs("/dev/ramtest1,16KiB,ram0\n", "block2mtd: mtd2: [ram0] erase_size = 16KiB [16384]\n",
		   "a partition of the RAM disk as ram0");
	check_file("/sys/class/mtd/mtd2/type", "ram\n");
	check_file("/sys/class/mtd/mtd2/name", "ram0\n");
	check_file("/sys/class/mtd/mtd2/erasesize", "16384\n");
	check_file("/sys/class/mtd/mtd2/size", "1048576\n");
	/* 0x1c00 is writeable (0x400), bit-writeable (0x800) and no erase needed (0x1000), the usual
	   flags of a RAM device. */
	check_file("/sys/class/mtd/mtd2/flags", "0x1c00\n");
	check_file("/sys/class/mtd/mtd2/writesize", "1\n");

	/* Written through the MTD device, seen on the disk; an erase fills 0xFF. */
	int mtd = open_dev("/dev/mtd2", O_RDWR);
	memset(buf, 0x5A, 8192);
	CHECK_EQ(at(mtd, 16384, buf, 8192, 1), 8192, "8 KiB into ram0's second block");
	int part = open_dev("/dev/ramtest1", O_RDONLY);
	/* Clears the 0x5A bytes just written, so that the comparison sees only what the partition
	   returned. */
	memset(buf, 0, 8192);
	CHECK_EQ(at(part, 16384, buf, 8192, 0), 8192, "read through /dev/ramtest1");
	CHECK(buf[0] == 0x5A && buf[8191] == 0x5A, "the partition's page cache holds the bytes");
	sys_close(part);
	unsigned int erase[2] = {16384, 16384};
	CHECK_EQ(do_ioctl(mtd, MEMERASE, erase), 0, "erase the block");
	CHECK_EQ(at(mtd, 16384, buf, 8192, 0), 8192, "read it back");
	int all_ff = 1;
	for (int i = 0; i < 8192; i++)
		all_ff &= buf[i] == 0xFF;
	CHECK(all_ff, "the erased range reads 0xFF");
	sys_close(mtd);

	/* An erase size that is no multiple of the 4 KiB page: the exact range. */
	param_logs("/dev/ramtest2,1024,small", "block2mtd: mtd3: [small] erase_size = 1KiB [1024]\n",
		   "a 1 KiB erase size");
	mtd = open_dev("/dev/mtd3", O_RDWR);
	memset(buf, 0x11, 4096);
	CHECK_EQ(at(mtd, 0, buf, 4096, 1), 4096, "a page of 0x11");
	/* The pair is {start, length}: bytes 1024 to 2047, with kept data on both sides in the same 4
	   KiB page. */
	erase[0] = 1024;
	erase[1] = 1024;
	CHECK_EQ(do_ioctl(mtd, MEMERASE, erase), 0, "erase the second 1 KiB block");
	CHECK_EQ(at(mtd, 0, buf, 4096, 0), 4096, "read the page");
	int exact = 1;
	for (int i = 0; i < 4096; i++)
		exact &= buf[i] == (i >= 1024 && i < 2048 ? 0xFF : 0x11);
	CHECK(exact, "bytes 1024-2047 erased, the rest of the page kept");
	sys_close(mtd);

	/* The MTD devices are disks too, written directly (no erase needed). */
	int blk = open_dev("/dev/mtdblock3", O_RDWR);
	memset(buf, 0x77, 512);
	CHECK_EQ(at(blk, 2048, buf, 512, 1), 512, "512 bytes through /dev/mtdblock3");
	/* The sector first sits in the page cache of mtdblock3 itself; fsync pushes it down to the MTD
	   device before /dev/mtd3 is read. */
	CHECK_EQ(__syscall1(SYS_fsync, blk), 0, "fsync");
	sys_close(blk);
	mtd = open_dev("/dev/mtd3", O_RDONLY);
	CHECK_EQ(at(mtd, 2048, buf, 512, 0), 512, "read through /dev/mtd3");
	CHECK(buf[0] == 0x77 && buf[511] == 0x77, "the sector is there");
	sys_close(mtd);
}

/* Laid out like the 32-bit MIPS stat64, with ino at byte 16. Only dev and ino are used; rest
   leaves room for the remaining fields the kernel fills in. */
struct stat64_words {
	unsigned int dev, pad0[3];
	unsigned long long ino;
	unsigned int mode, nlink, uid, gid, rdev, pad1[3];
	long long size;
	unsigned int rest[16];
};

static long do_mount(const char *source, const char *target, unsigned long flags)
{
	return __syscall6(SYS_mount, (long)source, (long)target, (long)"mtdtestfs", flags, 0, 0);
}

static void root_of(const char *path, unsigned int *dev, unsigned long long *ino)
{
	struct stat64_words st;
	/* The result of the call is not looked at: if it fails, dev and ino stay 0, which matches none
	   of the expected values. */
	memset(&st, 0, sizeof(st));
	__syscall2(SYS_stat64, (long)path, (long)&st);
	*dev = st.dev;
	*ino = st.ino;
}

static void test_mount(void)
{
	/* Three spellings of the same device, so the second and third mounts must share the superblock
	   filled by the first. */
	static const char *const names[] = {"mtd:rootfs_onboard", "mtd1", "/dev/mtdblock1"};
	static const char *const points[] = {"/mnt/a", "/mnt/b", "/mnt/c"};
	__syscall2(SYS_mkdir, (long)"/mnt", 0755);
	unsigned long long first_ino = 0;
	for (int i = 0; i < 3; i++) {
		__syscall2(SYS_mkdir, (long)points[i], 0755);
		CHECK_EQ(do_mount(names[i], points[i], 0), 0, names[i]);
		unsigned int dev;
		unsigned long long ino;
		root_of(points[i], &dev, &ino);
		/* Major 31 in the high byte and minor 1 in the low one: 31 * 256 + 1 = 0x1f01. */
		CHECK_EQ(dev, 0x1f01, "bound to MTD device 1 (31:1)");
		if (i == 0)
			first_ino = ino;
		CHECK_EQ(ino, first_ino, "the same root each time");
	}
	/* The numbers 1001 to 1003 are absolute, so this test needs a boot in which mtdtestfs has not
	   filled a superblock yet. */
	CHECK_EQ(first_ino, 1001ull, "one superblock filled");

	__syscall2(SYS_mkdir, (long)"/mnt/d", 0755);
	CHECK_EQ(do_mount("mtd0", "/mnt/d", 0), 0, "mtd0");
	unsigned int dev;
	unsigned long long ino;
	root_of("/mnt/d", &dev, &ino);
	CHECK_EQ(dev, 0x1f00, "MTD device 0");
	CHECK_EQ(ino, 1002ull, "a superblock of its own");

	log_since_last();
	/* The refused mounts from here on add nothing on top of mtd0 at /mnt/d, so one unmount is
	   enough for it at the end. */
	CHECK_EQ(do_mount("/dev/ramtest", "/mnt/d", 0), -EINVAL, "a disk that is no MTD device");
	CHECK(strstr(log_since_last(), "MTD: Attempt to mount non-MTD device \"/dev/ramtest\"\n") != 0,
	      "the notice names it");
	/* The previous search also cleared the log, so a "non-MTD" notice found next could not be left
	   over from the louder attempt. */
	CHECK_EQ(do_mount("/dev/ramtest", "/mnt/d", MS_SILENT), -EINVAL, "silently");
	CHECK(strstr(log_since_last(), "non-MTD") == 0, "no notice for a silent mount");
	CHECK_EQ(do_mount("mtd:nosuchname", "/mnt/d", 0), -ENOENT, "an unknown name, then no such path");
	CHECK(strstr(log_since_last(), "MTD: MTD device with name \"nosuchname\" not found.\n") != 0,
	      "the unknown name's notice");
	CHECK_EQ(do_mount("mtd7", "/mnt/d", 0), -ENODEV, "no MTD device 7");

	/* All three mounts must go before the shared superblock is released; with one left, the later
	   mount of mtd1 would find inode 1001 again instead of 1003. */
	for (int i = 2; i >= 0; i--)
		CHECK_EQ(__syscall2(SYS_umount2, (long)points[i], 0), 0, points[i]);
	CHECK_EQ(__syscall2(SYS_umount2, (long)"/mnt/d", 0), 0, "/mnt/d");
	CHECK_EQ(do_mount("mtd1", "/mnt/a", 0), 0, "mtd1 again after the last unmount");
	root_of("/mnt/a", &dev, &ino);
	CHECK_EQ(ino, 1003ull, "a new superblock");
	CHECK_EQ(__syscall2(SYS_umount2, (long)"/mnt/a", 0), 0, "unmount");
}

int main(int argc, char **argv)
{
	mount_sys_and_proc();
	/* Any other argument, or none, runs the block2mtd test. */
	if (argc > 1 && !strcmp(argv[1], "mount"))
		test_mount();
	else
		test_block2mtd();
	return quarn_test_finish();
}
