/*
 * mtdblock disks over the RAM flash of a test kernel (tests/boot/mtd):
 * "ram0" (mtd0, 16 KiB blocks), "ramparts" cut by "mtdparts=" into a
 * read-only "boot" (mtd1) and "data" (mtd2), and the byte-writable
 * "ramnor" (mtd3, 64 KiB blocks). The chips' counts in /proc/ram_mtd show
 * what the write cache costs; removing a chip under an open disk shows
 * what the disk answers afterwards.
 */
#include "disk_calls.h"

#include <stdlib.h>

#define EIO 5
#define ENXIO 6
#define ENODEV 19

#define BLKGETSIZE 0x20001260
#define BLKFLSBUF 0x20001261
#define HDIO_GETGEO 0x301

#define SECTOR 512
#define BLOCK 16384

static unsigned char buf[BLOCK];


static long write_text(const char *path, const char *text)
{
	int fd = open_dev(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = sys_write(fd, text, strlen(text));
	sys_close(fd);
	return r;
}

/* A chip's counts from /proc/ram_mtd. */
struct counts {
	long reads, programs, erases;
};
static struct counts chip_counts(const char *name)
{
	static char text[512];
	struct counts c = {-1, -1, -1};
	read_text("/proc/ram_mtd", text, sizeof(text));
	char *line = strstr(text, name);
	if (line) {
		char *p = strstr(line, " reads ");
		c.reads = strtol(p + 7, &p, 10);
		c.programs = strtol(p + 10, &p, 10); /* " programs " */
		c.erases = strtol(p + 8, &p, 10);    /* " erases " */
	}
	return c;
}

static void test_disk_names(void)
{
	/* The disk of mtd0 is mtdblock0, whatever the chip is called. */
	check_file("/sys/block/mtdblock0/size", "2048\n");
	check_file("/sys/block/mtdblock1/ro", "1\n");
	check_file("/sys/block/mtdblock2/ro", "0\n");
	check_file("/sys/block/mtdblock3/size", "512\n");
	int fd = open_dev("/dev/mtdblock1", O_RDWR);
	memset(buf, 0, SECTOR);
	CHECK_EQ(sys_write(fd, buf, SECTOR), -EPERM, "the read-only partition's disk refuses writes");
	sys_close(fd);
}

/* Two writes into one block and a close: the block read once, erased and
 * programmed once (32 pages of 512 bytes); a write into another block in
 * between writes the first back before the second is read. */
static void test_cache_costs(void)
{
	struct counts before = chip_counts("ram0");
	int fd = open_dev("/dev/mtdblock0", O_RDWR);
	memset(buf, 0x11, SECTOR);
	CHECK_EQ(at(fd, 2 * BLOCK, buf, SECTOR, 1), SECTOR, "512 bytes into block 2");
	CHECK_EQ(at(fd, 2 * BLOCK + 4096, buf, SECTOR, 1), SECTOR, "512 more into block 2");
	CHECK_EQ(sys_close(fd), 0, "close");
	struct counts after = chip_counts("ram0");
	CHECK_EQ(after.erases - before.erases, 1, "one erase");
	CHECK_EQ(after.programs - before.programs, 32, "32 page programs");

	before = after;
	fd = open_dev("/dev/mtdblock0", O_RDWR);
	memset(buf, 0x22, SECTOR);
	CHECK_EQ(at(fd, 5 * BLOCK, buf, SECTOR, 1), SECTOR, "512 bytes into block 5");
	memset(buf, 0x33, SECTOR);
	CHECK_EQ(at(fd, 6 * BLOCK, buf, SECTOR, 1), SECTOR, "512 bytes into block 6");
	CHECK_EQ(__syscall1(SYS_fsync, fd), 0, "fsync: both pages, then the flush");
	after = chip_counts("ram0");
	CHECK_EQ(after.erases - before.erases, 2, "two erases: block 5 when block 6 came, block 6 at the flush");
	CHECK_EQ(after.programs - before.programs, 64, "64 page programs");
	sys_close(fd);

	/* Both blocks on the flash, seen by the character device. */
	fd = open_dev("/dev/mtd0", O_RDONLY);
	CHECK_EQ(at(fd, 5 * BLOCK, buf, BLOCK, 0), BLOCK, "block 5 through /dev/mtd0");
	CHECK(buf[0] == 0x22 && buf[SECTOR - 1] == 0x22 && buf[SECTOR] == 0xff, "block 5's new sector");
	CHECK_EQ(at(fd, 6 * BLOCK, buf, BLOCK, 0), BLOCK, "block 6 through /dev/mtd0");
	CHECK(buf[0] == 0x33 && buf[SECTOR] == 0xff, "block 6's new sector");
	sys_close(fd);
}

/* The write-back at a flush fails: fsync and the flush ioctl report it,
 * the block stays in the cache and the next flush puts it on the chip. */
static void test_failed_flush(void)
{
	int fd = open_dev("/dev/mtdblock0", O_RDWR);
	memset(buf, 0x55, SECTOR);
	CHECK_EQ(at(fd, 8 * BLOCK, buf, SECTOR, 1), SECTOR, "512 bytes into block 8");
	CHECK_EQ(write_text("/proc/ram_mtd", "fault ram0 erase 8 0 2 -5 0 0"), 29, "block 8 fails two erases");
	CHECK_EQ(__syscall1(SYS_fsync, fd), -EIO, "fsync reports the failed write-back");
	CHECK_EQ(do_ioctl(fd, BLKFLSBUF, 0), -EIO, "so does the flush ioctl");
	CHECK_EQ(__syscall1(SYS_fsync, fd), 0, "the third erase works");
	sys_close(fd);
	fd = open_dev("/dev/mtd0", O_RDONLY);
	CHECK_EQ(at(fd, 8 * BLOCK, buf, BLOCK, 0), BLOCK, "block 8 through /dev/mtd0");
	CHECK(buf[0] == 0x55 && buf[SECTOR - 1] == 0x55 && buf[SECTOR] == 0xff, "the sector reached the chip");
	sys_close(fd);
}

/* A byte-writable NOR chip with 64 KiB blocks: the cache is one such block. */
static void test_nor(void)
{
	struct counts before = chip_counts("ramnor");
	int fd = open_dev("/dev/mtdblock3", O_RDWR);
	memset(buf, 0x44, SECTOR);
	CHECK_EQ(at(fd, 65536 + 1024, buf, SECTOR, 1), SECTOR, "512 bytes into the NOR chip's second block");
	CHECK_EQ(sys_close(fd), 0, "close");
	struct counts after = chip_counts("ramnor");
	CHECK_EQ(after.erases - before.erases, 1, "one 64 KiB erase");
	fd = open_dev("/dev/mtd3", O_RDONLY);
	CHECK_EQ(at(fd, 65536 + 1024, buf, SECTOR, 0), SECTOR, "read back through /dev/mtd3");
	CHECK(buf[0] == 0x44 && buf[SECTOR - 1] == 0x44, "the sector is on the chip");
	sys_close(fd);
}

/* The chip goes while its disk is open: requests end with -ENODEV (a read
 * fails), the driver's ioctls answer ENXIO, the close still works. */
static void test_removal(void)
{
	int fd = open_dev("/dev/mtdblock2", O_RDWR);
	CHECK(fd >= 0, "the data partition's disk opens");
	CHECK_EQ(write_text("/proc/ram_mtd", "remove ramparts"), 15, "remove the chip under it");
	CHECK_EQ(at(fd, 8 * BLOCK, buf, SECTOR, 0), -EIO, "a read after the removal fails");
	CHECK_EQ(do_ioctl(fd, BLKFLSBUF, 0), -ENXIO, "the flush ioctl: ENXIO");
	unsigned char geo[8];
	CHECK_EQ(do_ioctl(fd, HDIO_GETGEO, geo), -ENXIO, "the geometry: ENXIO");
	CHECK_EQ(sys_close(fd), 0, "the close after the removal");
	CHECK(open_dev("/dev/mtdblock2", O_RDONLY) < 0, "the disk is gone");
	check_file("/proc/partitions", "major minor  #blocks  name\n\n"
				       "  31        0       1024 mtdblock0\n"
				       "  31        3        256 mtdblock3\n");
}

int main(void)
{
	mount_sys_and_proc();
	test_disk_names();
	test_cache_costs();
	test_failed_flush();
	test_nor();
	test_removal();
	return quarn_test_finish();
}
