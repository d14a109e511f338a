/*
 * The board's flash as disks, from user mode on the shipped kernel with
 * the emulator's NAND chip: mtdblock0 and mtdblock1 in /proc and /sys,
 * their work queues, the ioctls of /dev/mtdblock1, the one-block write
 * cache as the raw device /dev/mtd1 sees it, the ends of the disk, and a
 * corrected bit flip that leaves a block readable through the disk.
 *
 *   mtdblock_user board   everything above; the emulator flips bit 3 of
 *                         byte 100 in chip page 8512 (block 10 of mtd1)
 *   mtdblock_user count   two 512-byte writes into block 4 of mtd1 and a
 *                         close, nothing else (the run's NAND counts are
 *                         judged by the caller: one erase, 32 programs)
 */
#include "disk_calls.h"

#include <stdlib.h>

#define EIO 5
#define ENXIO 6
#define ENOTTY 25
#define ENOSPC 28
#define EOPNOTSUPP 122

#define BLKRRPART 0x2000125f
#define BLKGETSIZE 0x20001260
#define BLKFLSBUF 0x20001261
#define BLKSSZGET 0x20001268
#define BLKBSZGET 0x40041270
#define BLKGETSIZE64 0x40041272
#define BLKDISCARD 0x20001277
#define HDIO_GETGEO 0x301
#define MEMERASE 0x80084d02

#define SECTOR 512
#define BLOCK 16384
#define DISK_BYTES (61440 * 1024)
#define FLIPPED_BLOCK 10 /* chip page 8512 = mtd1 page 320 */

static unsigned char sector[SECTOR] __attribute__((aligned(SECTOR)));
static unsigned char block[BLOCK] __attribute__((aligned(SECTOR)));
static unsigned char pattern[BLOCK];


/* sync_file_range(fd, off, n, WAIT_BEFORE | WRITE | WAIT_AFTER): the
 * pages go to the disk, and no cache flush follows them. */
static long write_out(int fd, long off, long n)
{
	register long v0 __asm__("$2") = 4305;
	register long a0 __asm__("$4") = fd;
	register long a1 __asm__("$5") = 0;
	register long a2 __asm__("$6") = off;
	register long a3 __asm__("$7") = 0;
	register long len __asm__("$8") = n;
	register long flags __asm__("$9") = 7;
	__asm__ volatile(".set push\n\t"
			 ".set noreorder\n\t"
			 "addiu $sp, $sp, -32\n\t"
			 "sw %5, 16($sp)\n\t"
			 "sw $0, 20($sp)\n\t"
			 "sw %6, 24($sp)\n\t"
			 "syscall\n\t"
			 "addiu $sp, $sp, 32\n\t"
			 ".set pop"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 : "r"(len), "r"(flags)
			 : "$1", "$3", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo", "memory");
	return a3 ? -v0 : v0;
}

static void fill(unsigned char *p, long n, unsigned int seed)
{
	for (long i = 0; i < n; i++) {
		seed = seed * 1103515245u + 12345u;
		p[i] = (unsigned char)(seed >> 16);
	}
}

/* Erases one block of /dev/mtd1 and writes data into it. */
static void raw_block(long index, const unsigned char *data)
{
	int fd = open_dev("/dev/mtd1", O_RDWR);
	unsigned int erase[2] = {index * BLOCK, BLOCK};
	CHECK_EQ(do_ioctl(fd, MEMERASE, erase), 0, "erase a block of /dev/mtd1");
	CHECK_EQ(at(fd, index * BLOCK, (void *)data, BLOCK, 1), BLOCK, "write it through /dev/mtd1");
	sys_close(fd);
}

static int raw_matches(long index, long offset, const unsigned char *data, long n)
{
	int fd = open_dev("/dev/mtd1", O_RDONLY);
	long r = at(fd, index * BLOCK, block, BLOCK, 0);
	sys_close(fd);
	return r == BLOCK && memcmp(block + offset, data, n) == 0;
}

static void test_disks(void)
{
	check_file("/proc/partitions", "major minor  #blocks  name\n\n"
				       "  31        0       4096 mtdblock0\n"
				       "  31        1      61440 mtdblock1\n");
	static char text[4096];
	read_text("/proc/devices", text, sizeof(text));
	CHECK(strstr(text, "\nBlock devices:\n") && strstr(text, "\n 31 mtdblock\n"), "/proc/devices: 31 mtdblock");
	check_file("/sys/block/mtdblock1/size", "122880\n");
	check_file("/sys/block/mtdblock0/size", "8192\n");
	check_file("/sys/block/mtdblock1/capability", "10\n");
	check_file("/sys/block/mtdblock1/ro", "0\n");
	check_file("/sys/block/mtdblock1/queue/scheduler", "noop [deadline] \n");
	check_file("/sys/block/mtdblock1/queue/rotational", "0\n");
	check_file("/sys/block/mtdblock1/queue/logical_block_size", "512\n");
	check_file("/sys/block/mtdblock1/dev", "31:1\n");

	/* Each disk's work queue has a thread of its own, named like it. */
	int found0 = 0, found1 = 0;
	for (int pid = 1; pid < 200; pid++) {
		char path[32];
		snprintf(path, sizeof(path), "/proc/%d/comm", pid);
		if (read_text(path, text, sizeof(text)) <= 0)
			continue;
		found0 |= !strcmp(text, "mtdblock0\n");
		found1 |= !strcmp(text, "mtdblock1\n");
	}
	CHECK(found0 && found1, "work queues mtdblock0 and mtdblock1");
}

static void test_ioctls(void)
{
	int fd = open_dev("/dev/mtdblock1", O_RDWR);
	CHECK(fd >= 0, "/dev/mtdblock1 opens for writing");
	unsigned int word = 0;
	CHECK_EQ(do_ioctl(fd, BLKGETSIZE, &word), 0, "BLKGETSIZE");
	CHECK_EQ(word, 122880, "122880 sectors");
	unsigned long long bytes = 0;
	CHECK_EQ(do_ioctl(fd, BLKGETSIZE64, &bytes), 0, "BLKGETSIZE64");
	CHECK_EQ(bytes, 62914560ull, "62914560 bytes");
	int size = 0;
	CHECK_EQ(do_ioctl(fd, BLKSSZGET, &size), 0, "BLKSSZGET");
	CHECK_EQ(size, 512, "512-byte sectors");
	CHECK_EQ(do_ioctl(fd, BLKBSZGET, &size), 0, "BLKBSZGET");
	CHECK_EQ(size, 4096, "4096-byte blocks");
	CHECK_EQ(do_ioctl(fd, BLKRRPART, 0), -EINVAL, "re-read: no partitions on an mtdblock disk");
	unsigned long long range[2] = {0, 512};
	CHECK_EQ(do_ioctl(fd, BLKDISCARD, range), -EOPNOTSUPP, "discard {0, 512}: not supported");
	range[0] = 100;
	CHECK_EQ(do_ioctl(fd, BLKDISCARD, range), -EINVAL, "discard {100, 512}: misaligned");
	CHECK_EQ(do_ioctl(fd, 0x20004d99, 0), -ENOTTY, "another driver ioctl: ENOTTY");
	unsigned char geo[8];
	CHECK_EQ(do_ioctl(fd, HDIO_GETGEO, geo), 0, "HDIO_GETGEO: no geometry of its own, 0");

	/* The ends: a read at the size gives 0, a write there ENOSPC. */
	CHECK_EQ(at(fd, DISK_BYTES, sector, SECTOR, 0), 0, "a read at the size: 0");
	CHECK_EQ(at(fd, DISK_BYTES, sector, SECTOR, 1), -ENOSPC, "a write at the size: ENOSPC");
	sys_close(fd);

	fd = open_dev("/dev/mtdblock1", O_RDONLY);
	range[0] = 0;
	CHECK_EQ(do_ioctl(fd, BLKDISCARD, range), -EBADF, "discard on a read-only open: EBADF");
	sys_close(fd);
}

/*
 * A partial write goes to the disk's cache: the flash keeps the old block
 * until a write into another block writes the cached one back; the flush
 * ioctl writes back the block cached then. (The pages are sent to the
 * disk with sync_file_range, which flushes nothing.)
 */
static void test_write_cache(void)
{
	fill(pattern, BLOCK, 7);
	raw_block(20, pattern);
	raw_block(21, pattern);

	int fd = open_dev("/dev/mtdblock1", O_RDWR);
	CHECK(fd >= 0, "/dev/mtdblock1 opens");
	fill(sector, SECTOR, 11);
	CHECK_EQ(at(fd, 20 * BLOCK + 1024, sector, SECTOR, 1), SECTOR, "512 bytes into block 20");
	CHECK_EQ(write_out(fd, 20 * BLOCK, 4096), 0, "its page to the disk");
	CHECK(raw_matches(20, 0, pattern, BLOCK), "block 20 on the flash: unchanged while cached");
	fill(sector, SECTOR, 12);
	CHECK_EQ(at(fd, 21 * BLOCK, sector, SECTOR, 1), SECTOR, "512 bytes into block 21");
	CHECK_EQ(write_out(fd, 21 * BLOCK, 4096), 0, "its page to the disk");
	fill(sector, SECTOR, 11);
	CHECK(raw_matches(20, 1024, sector, SECTOR) && raw_matches(20, 0, pattern, 1024) &&
		      raw_matches(20, 1536, pattern + 1536, BLOCK - 1536),
	      "block 20 written back when block 21 was cached");
	CHECK(raw_matches(21, 0, pattern, BLOCK), "block 21 on the flash: unchanged while cached");
	CHECK_EQ(do_ioctl(fd, BLKFLSBUF, 0), 0, "the flush-buffers ioctl");
	fill(sector, SECTOR, 12);
	CHECK(raw_matches(21, 0, sector, SECTOR) && raw_matches(21, SECTOR, pattern + SECTOR, BLOCK - SECTOR),
	      "block 21 on the flash after the flush");
	sys_close(fd);
}

/* dd-style: a file's worth through the page cache, fsync, raw read back. */
static void test_buffered(void)
{
	static unsigned char data[65536];
	fill(data, sizeof(data), 99);
	int fd = open_dev("/dev/mtdblock1", O_RDWR);
	CHECK_EQ(at(fd, 40 * BLOCK + 4096, data, sizeof(data), 1), (long)sizeof(data), "64 KiB through the page cache");
	CHECK_EQ(__syscall1(SYS_fsync, fd), 0, "fsync");
	sys_close(fd);
	int ok = 1;
	for (int i = 0; i < 5; i++) {
		long from = i == 0 ? 4096 : 0;
		long first = i == 0 ? 0 : (long)i * BLOCK - 4096;
		long n = i == 0 ? BLOCK - 4096 : i == 4 ? 4096 : BLOCK;
		ok &= raw_matches(40 + i, from, data + first, n);
	}
	CHECK(ok, "the data on the flash, block by block");
}

/*
 * One corrected bit flip in a page: with the software ECC's threshold of
 * 1 every read of that block reports -EUCLEAN, yet its data are right,
 * and the disk reads it and writes into it.
 */
static void test_corrected_flip(void)
{
	fill(pattern, BLOCK, 21);
	raw_block(FLIPPED_BLOCK, pattern);
	check_file("/sys/class/mtd/mtd1/bitflip_threshold", "1\n");

	static char text[32];
	read_text("/sys/class/mtd/mtd1/corrected_bits", text, sizeof(text));
	long corrected = strtol(text, 0, 10);
	int fd = open_dev("/dev/mtdblock1", O_RDWR);
	CHECK_EQ(at(fd, FLIPPED_BLOCK * BLOCK, block, BLOCK, 0), BLOCK, "the block with a corrected flip reads");
	CHECK(memcmp(block, pattern, BLOCK) == 0, "and its data are right");
	read_text("/sys/class/mtd/mtd1/corrected_bits", text, sizeof(text));
	CHECK(strtol(text, 0, 10) > corrected, "the flip was corrected on the way (-EUCLEAN)");
	fill(sector, SECTOR, 22);
	CHECK_EQ(at(fd, FLIPPED_BLOCK * BLOCK + 3 * SECTOR, sector, SECTOR, 1), SECTOR, "512 bytes into it");
	CHECK_EQ(write_out(fd, FLIPPED_BLOCK * BLOCK, 4096), 0, "to the disk, which reads the block first");
	sys_close(fd);
	CHECK(raw_matches(FLIPPED_BLOCK, 3 * SECTOR, sector, SECTOR) && raw_matches(FLIPPED_BLOCK, 0, pattern, 3 * SECTOR) &&
		      raw_matches(FLIPPED_BLOCK, 4 * SECTOR, pattern + 4 * SECTOR, BLOCK - 4 * SECTOR),
	      "the block on the flash after the close");
}

static void count_run(void)
{
	int fd = open_dev("/dev/mtdblock1", O_RDWR);
	CHECK(fd >= 0, "/dev/mtdblock1 opens");
	fill(sector, SECTOR, 5);
	CHECK_EQ(at(fd, 4 * BLOCK, sector, SECTOR, 1), SECTOR, "512 bytes at the start of block 4");
	CHECK_EQ(at(fd, 4 * BLOCK + 8 * SECTOR, sector, SECTOR, 1), SECTOR, "512 more in the same block");
	CHECK_EQ(sys_close(fd), 0, "the close writes the block back");
}

int main(int argc, char **argv)
{
	mount_sys_and_proc();
	if (argc > 1 && !strcmp(argv[1], "count")) {
		count_run();
		return quarn_test_finish();
	}
	test_disks();
	test_ioctls();
	test_write_cache();
	test_buffered();
	test_corrected_flip();
	return quarn_test_finish();
}
