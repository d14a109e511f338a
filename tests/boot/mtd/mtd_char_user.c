/*
 * The MTD layer from user mode on a test kernel whose flash is RAM
 * (ram_mtd_boot.cpp; booted with mtdparts=ramparts:256k(boot)ro,-(data)):
 * /proc/mtd, the "mtd" class attributes, and the character devices'
 * opens, reads, writes, erases, OOB access, ioctls and refusals.
 */
#include "../pipe/user_calls.h"

/* Numbers of the MIPS o32 ABI, whose system calls start at 4000. EOPNOTSUPP is 122 here, not the
   95 of most other architectures. */
#define SYS_mount 4021
#define SYS_mmap 4090
#define EACCES 13
#define ENODEV 19
#define ENOTTY 25
#define ENOSPC 28
#define EIO 5
#define EOPNOTSUPP 122

/* Bits 16 and up of a command hold its argument's size, so each struct below must keep its exact
   layout. MEMGETINFO has 0x20, the 32 bytes of struct info; ECCGETLAYOUT has 0x148, the 328 bytes
   of struct ecc_layout. The top bits give the direction as MIPS codes it: 0x40000000 to the
   caller, 0x80000000 from it. */
#define MEMGETINFO 0x40204d01
#define MEMERASE 0x80084d02
#define MEMLOCK 0x80084d05
#define MEMUNLOCK 0x80084d06
#define MEMWRITE 0xc0304d18
#define MEMWRITEOOB 0xc00c4d03
#define MEMREADOOB 0xc00c4d04
#define MEMGETREGIONCOUNT 0x40044d07
#define MEMGETOOBSEL 0x40c84d0a
#define MEMGETBADBLOCK 0x80084d0b
#define MEMSETBADBLOCK 0x80084d0c
#define ECCGETLAYOUT 0x41484d11
#define ECCGETSTATS 0x40104d12
#define MTDFILEMODE 0x20004d13
#define MEMREADOOB64 0xc0184d16
#define BLKPG 0x20001269

struct info {
	unsigned char type, pad[3];
	unsigned int flags, size, erasesize, writesize, oobsize, reserved[2];
};
/* 12 bytes with 32-bit pointers, the 0x0c in MEMWRITEOOB and MEMREADOOB. */
struct oob_buf {
	unsigned int start, length;
	void *ptr;
};
/* 24 bytes whatever the pointer size, since ptr is a 64-bit integer and pad is spelled out. */
struct oob_buf64 {
	unsigned long long start;
	unsigned int pad, length;
	unsigned long long ptr;
};
struct ecc_layout {
	unsigned int eccbytes, eccpos[64], oobavail, oobfree[8][2];
};
struct part_request {
	int op, flags, datalen;
	void *data;
};
/* 8 + 8 + 4 + 64 + 64 + 4 = 152 bytes, the size passed in part_request's datalen. */
struct part_entry {
	long long start, length;
	int pno;
	char devname[64], volname[64];
	unsigned char reserved[4];
} __attribute__((packed));

/* As large as the whole of mtd0, so one read can ask for far more than is left. Static, because 1
   MiB does not belong on the stack; the tests share it, so each fills it anew before relying on
   its contents. */
static char big[1 << 20];

/* These wrappers hand back the raw result, a negative errno on failure, which the checks compare
   directly. */
static int open_dev(const char *path, int flags) { return (int)__syscall3(SYS_open, (long)path, flags, 0); }
static long do_ioctl(int fd, unsigned long cmd, void *arg) { return __syscall3(SYS_ioctl, fd, (long)cmd, (long)arg); }
static long do_seek(int fd, long off, int whence) { return __syscall3(SYS_lseek, fd, off, whence); }

/* Reads until end of file or until size - 1 bytes are in, keeping one byte for the terminator. If
   the open fails, buf is left untouched and the negative errno is returned. */
static long read_text(const char *path, char *buf, long size)
{
	int fd = open_dev(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = 0, r;
	while (n < size - 1 && (r = sys_read(fd, buf + n, size - 1 - n)) > 0)
		n += r;
	sys_close(fd);
	buf[n] = 0;
	return n;
}

/* Sends the text in a single write and returns that write's result, so a refusal by the file's
   parser reaches the caller: "0x10" gives 4, "x" gives -EINVAL. */
static long write_text(const char *path, const char *text)
{
	int fd = open_dev(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = sys_write(fd, text, strlen(text));
	sys_close(fd);
	return r;
}

/* Compares the whole text, newline included. A file that cannot be opened shows up as
   "(unreadable)" in the comparison, since read_text leaves buf unset then. */
static void check_file(const char *path, const char *expected)
{
	char buf[1024];
	if (read_text(path, buf, sizeof(buf)) < 0)
		strcpy(buf, "(unreadable)");
	CHECK_STR(buf, expected, path);
}

/* Has to run before the other tests: they mark a block bad, cause a corrected flip and add a
   partition, which would change the counters and the device list expected here. */
static void test_proc_and_sysfs(void)
{
	/* The sizes follow from the boot arguments: 256k is 0x40000, and "data" takes the rest,
	   0x100000 - 0x40000 = 0xc0000. */
	check_file("/proc/mtd", "dev:    size   erasesize  name\n"
				"mtd0: 00100000 00004000 \"ram0\"\n"
				"mtd1: 00040000 00004000 \"boot\"\n"
				"mtd2: 000c0000 00004000 \"data\"\n"
				"mtd3: 00040000 00010000 \"ramnor\"\n");
	static const char *const attrs[][2] = {
		{"type", "nand\n"},	     {"flags", "0x400\n"},	     {"size", "1048576\n"},
		{"erasesize", "16384\n"},    {"writesize", "512\n"},	     {"subpagesize", "512\n"},
		{"oobsize", "16\n"},	     {"numeraseregions", "0\n"},    {"name", "ram0\n"},
		{"ecc_strength", "1\n"},     {"ecc_step_size", "256\n"},    {"corrected_bits", "0\n"},
		{"ecc_failures", "0\n"},     {"bad_blocks", "0\n"},	     {"bbt_blocks", "0\n"},
		{"bitflip_threshold", "1\n"}, {"dev", "90:0\n"},
	};
	char path[128];
	for (unsigned int i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++) {
		snprintf(path, sizeof(path), "/sys/class/mtd/mtd0/%s", attrs[i][0]);
		check_file(path, attrs[i][1]);
	}
	check_file("/sys/class/mtd/mtd1/flags", "0x0\n");
	/* "data" starts where "boot" ends: 256 * 1024 = 262144. */
	check_file("/sys/class/mtd/mtd2/offset", "262144\n");
	check_file("/sys/class/mtd/mtd1/offset", "0\n");
	check_file("/sys/class/mtd/mtd3/type", "nor\n");
	check_file("/sys/class/mtd/mtd0ro/dev", "90:1\n");
	CHECK_EQ(__syscall2(SYS_access, (long)"/sys/class/mtd/mtd0/offset", 0), -ENOENT, "a whole device has no offset");
	CHECK_EQ(__syscall2(SYS_access, (long)"/sys/class/mtd/mtd0ro/size", 0), -ENOENT,
		 "the read-only node's device has no attributes");

	/* Hexadecimal is accepted on writing, but the value reads back in decimal, 16. A refused write
	   must leave the old value in place. */
	CHECK_EQ(write_text("/sys/class/mtd/mtd0/bitflip_threshold", "0x10"), 4, "threshold 0x10 taken");
	check_file("/sys/class/mtd/mtd0/bitflip_threshold", "16\n");
	CHECK_EQ(write_text("/sys/class/mtd/mtd0/bitflip_threshold", "x"), -EINVAL, "threshold x refused");
	check_file("/sys/class/mtd/mtd0/bitflip_threshold", "16\n");
	/* Restored so that the single flip in test_read_failing_midway meets the original threshold of
	   1. */
	CHECK_EQ(write_text("/sys/class/mtd/mtd0/bitflip_threshold", "1"), 1, "threshold back to 1");
}

static void test_opens_and_info(void)
{
	CHECK_EQ(open_dev("/dev/mtd0ro", O_RDWR), -EACCES, "mtd0ro refuses writing");
	CHECK_EQ(open_dev("/dev/mtd1", O_WRONLY), -EACCES, "a read-only partition refuses writing");
	CHECK_EQ(open_dev("/dev/mtd9", O_RDONLY), -ENODEV, "no device 9");
	int ro = open_dev("/dev/mtd0ro", O_RDONLY);
	CHECK(ro >= 0, "mtd0ro opens for reading");
	struct info info;
	/* Filled with a nonzero pattern, so zeros in the pad and reserved fields prove the ioctl wrote
	   them. */
	memset(&info, 0x55, sizeof(info));
	CHECK_EQ(do_ioctl(ro, MEMGETINFO, &info), 0, "get-info");
	CHECK_EQ(info.type, 4, "type NAND");
	CHECK_EQ(info.flags, 0x400, "flags writable");
	CHECK_EQ(info.size, 0x100000, "size");
	CHECK_EQ(info.erasesize, 0x4000, "erasesize");
	CHECK_EQ(info.writesize, 512, "writesize");
	CHECK_EQ(info.oobsize, 16, "oobsize");
	CHECK_EQ(info.reserved[0] | info.reserved[1] | info.pad[0], 0, "the rest zeroed");

	unsigned int range[2] = {0, 0x4000};
	CHECK_EQ(do_ioctl(ro, MEMERASE, range), -EPERM, "erase on a read-only descriptor");
	long long ofs = 0;
	CHECK_EQ(do_ioctl(ro, MEMSETBADBLOCK, &ofs), -EPERM, "mark bad on a read-only descriptor");
	static const unsigned long modifying[] = {MEMLOCK, MEMUNLOCK, MEMWRITE, MEMWRITEOOB};
	/* 48 bytes, the size coded in MEMWRITE and the largest of the four, so one buffer serves every
	   command in the list. */
	static unsigned char arg[48];
	for (unsigned int i = 0; i < sizeof(modifying) / sizeof(modifying[0]); i++)
		CHECK_EQ(do_ioctl(ro, modifying[i], arg), -EPERM, "a modifying command on a read-only descriptor");
	CHECK_EQ(do_ioctl(ro, 0x40044dff, &ofs), -ENOTTY, "an unknown command");
	/* On MIPS32 this address lies in kseg0, above the 2 GiB open to user programs, so copying the
	   result out must fail. */
	CHECK_EQ(do_ioctl(ro, MEMGETINFO, (void *)0x90000000), -EFAULT, "a kernel address");
	CHECK_EQ(__syscall6(SYS_mmap, 0, 4096, 1, 1, ro, 0), -ENODEV, "no mapping of flash");
	/* Starts at 7 so that a 0 afterwards must have come from the ioctl. */
	unsigned int count = 7;
	CHECK_EQ(do_ioctl(ro, MEMGETREGIONCOUNT, &count), 0, "region count");
	CHECK_EQ(count, 0, "no erase regions");
	sys_close(ro);
}

/* Writes are preceded by an erase, because programming NAND can clear bits but not set them. The
   first block is left erased, which test_oob_and_layout needs for its untouched OOB bytes. */
static void test_read_write_erase(void)
{
	int fd = open_dev("/dev/mtd0", O_RDWR);
	CHECK(fd >= 0, "mtd0 opens read-write");
	unsigned int range[2] = {0, 0x4000};
	CHECK_EQ(do_ioctl(fd, MEMERASE, range), 0, "erase the first block");
	for (int i = 0; i < 4096; i++)
		big[i] = (char)i;
	CHECK_EQ(sys_write(fd, big, 4096), 4096, "write 4096 bytes at 0");
	CHECK_EQ(do_seek(fd, 0, SEEK_SET), 0, "back to 0");
	memset(big, 0, 4096);
	CHECK_EQ(sys_read(fd, big, 4096), 4096, "read them back");
	/* Byte 4095 was written as 4095 & 0xFF = 0xFF; the buffer was zeroed in between, so the value
	   comes from the flash. */
	CHECK_EQ((unsigned char)big[4095], 0xFF, "as written");
	CHECK_EQ(do_ioctl(fd, MEMERASE, range), 0, "erase again");
	CHECK_EQ(do_seek(fd, 0, SEEK_SET), 0, "back to 0");
	CHECK_EQ(sys_read(fd, big, 0x4000), 0x4000, "read the block");
	int all_ff = 1;
	for (int i = 0; i < 0x4000; i++)
		all_ff &= (unsigned char)big[i] == 0xFF;
	CHECK(all_ff, "an erased block reads 0xFF");

	CHECK_EQ(do_seek(fd, 0x100000 - 4096, SEEK_SET), 0x100000 - 4096, "seek to size - 4096");
	CHECK_EQ(sys_read(fd, big, sizeof(big)), 4096, "a 1 MiB read at size - 4096 returns 4096");
	CHECK_EQ(sys_read(fd, big, sizeof(big)), 0, "a read at the size returns 0");
	/* At the very end a read reports end of file with 0, while a write is an error. */
	CHECK_EQ(sys_write(fd, big, 512), -ENOSPC, "a write at the size");
	CHECK_EQ(do_seek(fd, 0x100000 - 4096, SEEK_SET), 0x100000 - 4096, "seek back");
	/* The last block starts at 0xFC000 and holds the position 0xFF000 set just before. The erase
	   takes its own range and leaves the file position alone, so the write that follows lands in
	   erased flash with 4096 bytes of room. */
	unsigned int last[2] = {0x100000 - 0x4000, 0x4000};
	CHECK_EQ(do_ioctl(fd, MEMERASE, last), 0, "erase the last block");
	memset(big, 0, 8192);
	CHECK_EQ(sys_write(fd, big, 8192), 4096, "8192 bytes at size - 4096 write 4096");
	CHECK_EQ(do_seek(fd, 1, SEEK_END), -EINVAL, "no seek past the end");
	/* The start equals the device size, the first address outside it. */
	unsigned int beyond[2] = {0x100000, 0x4000};
	CHECK_EQ(do_ioctl(fd, MEMERASE, beyond), -EINVAL, "erase past the end");
	sys_close(fd);
}

static void test_oob_and_layout(void)
{
	int fd = open_dev("/dev/mtd0", O_RDWR);
	unsigned char tag[4] = {0xA1, 0xB2, 0xC3, 0xD4}, oob[4200];
	/* The start address carries both the page and the place in its OOB: 0x208 is page 1 (0x200)
	   plus byte 8. The four bytes fill 8 to 11, within the free area (8, 8) checked below. */
	struct oob_buf w = {0x208, 4, tag};
	CHECK_EQ(do_ioctl(fd, MEMWRITEOOB, &w), 0, "write 4 OOB bytes at page 1, byte 8");
	CHECK_EQ(w.length, 4, "count in the length field");
	struct oob_buf r = {0x200, 16, oob};
	CHECK_EQ(do_ioctl(fd, MEMREADOOB, &r), 0, "read the page's OOB");
	/* Unlike the write, which puts its count in length, this command overwrites the caller's
	   address; start must be set again before the struct is reused. */
	CHECK_EQ(r.start, 16, "the count comes back in the start field");
	CHECK_EQ(oob[8], 0xA1, "OOB byte 8");
	CHECK_EQ(oob[11], 0xD4, "OOB byte 11");
	CHECK_EQ(oob[12], 0xFF, "OOB byte 12 untouched");
	/* One byte over the limit. The buffer has 4200 bytes, so its size is not what gets the request
	   refused. */
	struct oob_buf too_long = {0x200, 4097, oob};
	CHECK_EQ(do_ioctl(fd, MEMREADOOB, &too_long), -EINVAL, "more than 4096 OOB bytes");
	/* 0x20A is byte 10 of page 1's OOB, and 10 + 8 = 18 runs past its 16 bytes. */
	struct oob_buf past = {0x20A, 8, oob};
	CHECK_EQ(do_ioctl(fd, MEMREADOOB, &past), -EINVAL, "past the page's OOB from byte 10");
	struct oob_buf64 r64 = {0x200, 0, 16, (unsigned long)oob};
	CHECK_EQ(do_ioctl(fd, MEMREADOOB64, &r64), 0, "the 64-bit OOB read");
	CHECK_EQ(r64.length, 16, "its count in the length field");

	struct ecc_layout layout;
	CHECK_EQ(do_ioctl(fd, ECCGETLAYOUT, &layout), 0, "ECC layout");
	CHECK_EQ(layout.eccbytes, 6, "6 ECC bytes");
	CHECK_EQ(layout.eccpos[4], 6, "the fifth at 6");
	CHECK_EQ(layout.oobavail, 8, "8 free");
	/* Offset and length folded into one number: 8 * 100 + 8 = 808. The legacy check below does the
	   same with 2 and 6, giving 206. */
	CHECK_EQ(layout.oobfree[0][0] * 100 + layout.oobfree[0][1], 808, "free (8, 8)");
	unsigned int oobsel[50];
	CHECK_EQ(do_ioctl(fd, MEMGETOOBSEL, oobsel), 0, "legacy layout");
	CHECK_EQ(oobsel[0] * 100 + oobsel[1], 206, "use-ECC 2, 6 bytes");

	/* 0x8000 / 0x4000 = block 2. It stays bad for the rest of the run, so later tests must keep
	   their erases and writes out of 0x8000 to 0xBFFF. */
	long long block = 0x8000;
	CHECK_EQ(do_ioctl(fd, MEMGETBADBLOCK, &block), 0, "block 2 is good");
	CHECK_EQ(do_ioctl(fd, MEMSETBADBLOCK, &block), 0, "mark it bad");
	/* The answer is the ioctl's return value; the offset argument is just input. */
	CHECK_EQ(do_ioctl(fd, MEMGETBADBLOCK, &block), 1, "now bad");
	unsigned int range[2] = {0x8000, 0x4000};
	CHECK_EQ(do_ioctl(fd, MEMERASE, range), -EIO, "a bad block does not erase");
	unsigned int stats[4];
	CHECK_EQ(do_ioctl(fd, ECCGETSTATS, stats), 0, "ECC stats");
	CHECK_EQ(stats[2], 1, "one bad block");

	/* The mode travels in the argument itself, not behind a pointer. */
	CHECK_EQ(do_ioctl(fd, MTDFILEMODE, (void *)1), -EOPNOTSUPP, "no factory OTP");
	/* Moves off 0 first, so that the reset by the next command can be seen. The reset happens even
	   though mode 7 is refused. */
	CHECK_EQ(do_seek(fd, 512, SEEK_SET), 512, "seek");
	CHECK_EQ(do_ioctl(fd, MTDFILEMODE, (void *)7), -EINVAL, "mode 7");
	CHECK_EQ(do_seek(fd, 0, SEEK_CUR), 0, "the position went to 0");
	CHECK_EQ(do_ioctl(fd, MTDFILEMODE, (void *)3), 0, "raw mode");
	CHECK_EQ(sys_read(fd, big, 512), 512, "a raw read");
	sys_close(fd);

	int nor = open_dev("/dev/mtd3", O_RDWR);
	CHECK_EQ(do_ioctl(nor, MTDFILEMODE, (void *)3), -EOPNOTSUPP, "no raw mode without OOB methods");
	CHECK_EQ(do_ioctl(nor, ECCGETLAYOUT, &layout), -EOPNOTSUPP, "no layout");
	sys_close(nor);
}

/* A read or a write that fails in its third chunk returns the two chunks
 * before it; the error comes with the next call, at the failing place. */
static void test_read_failing_midway(void)
{
	/* With 512-byte pages a chunk is 8 pages, so a 16 KiB read from 0 takes four chunks and page
	   17 falls in the third, pages 16 to 23. */
	CHECK_EQ(write_text("/proc/ram_mtd", "chunk 4096"), 10, "4 KiB chunks");
	CHECK_EQ(write_text("/proc/ram_mtd", "fault ram0 read 17 0 1 -5 0 0"), 29, "fail page 17 once");
	int fd = open_dev("/dev/mtd0", O_RDONLY);
	CHECK_EQ(sys_read(fd, big, 16384), 8192, "the two chunks before the failure");
	CHECK_EQ(do_seek(fd, 0, SEEK_CUR), 8192, "the position after them");
	/* The position is now 8192, which is page 16. A failure there leaves no complete chunk to
	   report, so the call returns the error itself and the position stays for the retry. */
	CHECK_EQ(write_text("/proc/ram_mtd", "fault ram0 read 16 0 1 -5 0 0"), 29, "fail page 16 once");
	CHECK_EQ(sys_read(fd, big, 16384), -EIO, "the failure comes with the next read");
	CHECK_EQ(sys_read(fd, big, 8192), 8192, "then the rest");

	/* A corrected flip is not an error to the reader: the full count comes back, and the flip
	   appears in the statistics alone. */
	CHECK_EQ(write_text("/proc/ram_mtd", "fault ram0 read 3 0 1 0 1 0"), 27, "a corrected flip in page 3");
	CHECK_EQ(do_seek(fd, 0, SEEK_SET), 0, "back to 0");
	CHECK_EQ(sys_read(fd, big, 4096), 4096, "a corrected read returns its count");
	unsigned int stats[4];
	CHECK_EQ(do_ioctl(fd, ECCGETSTATS, stats), 0, "ECC stats");
	CHECK_EQ(stats[0], 1, "one corrected bit");
	sys_close(fd);

	/* Block 1 (pages 32-63) takes 16 KiB in 4 KiB chunks; page 49, in the
	 * third chunk, fails its first program. */
	fd = open_dev("/dev/mtd0", O_RDWR);
	unsigned int block1[2] = {0x4000, 0x4000};
	CHECK_EQ(do_ioctl(fd, MEMERASE, block1), 0, "erase block 1");
	for (int i = 0; i < 16384; i++)
		big[i] = (char)(i * 13 + 5);
	CHECK_EQ(write_text("/proc/ram_mtd", "fault ram0 program 49 0 1 -5 0 0"), 32, "fail page 49 once");
	CHECK_EQ(do_seek(fd, 0x4000, SEEK_SET), 0x4000, "to block 1");
	CHECK_EQ(sys_write(fd, big, 16384), 8192, "a write returns the two chunks before the failure");
	CHECK_EQ(do_seek(fd, 0, SEEK_CUR), 0x4000 + 8192, "the position after them");
	/* The write resumes at 0x4000 + 8192 = 0x6000, page 48, so this fault hits the first chunk of
	   the next call. */
	CHECK_EQ(write_text("/proc/ram_mtd", "fault ram0 program 48 0 1 -5 0 0"), 32, "fail page 48 once");
	CHECK_EQ(sys_write(fd, big + 8192, 8192), -EIO, "the failure comes with the next write");
	/* Sends the same bytes to the same place as the failed calls. The source offset 8192 matches
	   the file position, and the comparison below would reveal a position moved by the failure. */
	CHECK_EQ(sys_write(fd, big + 8192, 8192), 8192, "then the rest goes");
	static char back[16384];
	CHECK_EQ(do_seek(fd, 0x4000, SEEK_SET), 0x4000, "back to block 1");
	CHECK_EQ(sys_read(fd, back, 16384), 16384, "read block 1");
	CHECK(!memcmp(back, big, 16384), "block 1 holds the 16 KiB in their places");
	sys_close(fd);
	/* Lifts the chunk limit set at the top of this test. */
	CHECK_EQ(write_text("/proc/ram_mtd", "chunk 0"), 7, "no cap");
}

static void test_partition_command(void)
{
	int fd = open_dev("/dev/mtd0", O_RDWR);
	struct part_entry entry;
	memset(&entry, 0, sizeof(entry));
	/* 0x80000 is 524288, the offset read back from sysfs below. The range lies inside "data", so
	   partitions may overlap. */
	entry.start = 0x80000;
	entry.length = 0x40000;
	strcpy(entry.devname, "added");
	/* Operation 1 adds and 2 deletes. The request points at entry, so changes to entry between the
	   calls take effect without rebuilding req. */
	struct part_request req = {1, 0, sizeof(entry), &entry};
	CHECK_EQ(do_ioctl(fd, BLKPG, &req), 0, "add a partition");
	check_file("/sys/class/mtd/mtd4/name", "added\n");
	check_file("/sys/class/mtd/mtd4/offset", "524288\n");
	entry.pno = -1;
	req.op = 2;
	CHECK_EQ(do_ioctl(fd, BLKPG, &req), -EINVAL, "delete number -1");
	/* The new partition took number 4, the next after mtd0 to mtd3; a delete goes by this number. */
	entry.pno = 4;
	CHECK_EQ(do_ioctl(fd, BLKPG, &req), 0, "delete it");
	CHECK_EQ(__syscall2(SYS_access, (long)"/sys/class/mtd/mtd4", 0), -ENOENT, "gone");
	sys_close(fd);

	int part = open_dev("/dev/mtd2", O_RDWR);
	/* The entry is still the one mtd0 accepted, so the refusal comes from mtd2 being a partition
	   itself. */
	req.op = 1;
	CHECK_EQ(do_ioctl(part, BLKPG, &req), -EINVAL, "no partitions of a partition");
	sys_close(part);
}

/* Both file systems must be mounted before the tests, which read sysfs attributes and send
   commands through /proc/ram_mtd. The mkdir results are ignored, as the directories may already
   exist; a missing one makes the checked mount fail. */
int main(void)
{
	__syscall3(SYS_mkdir, (long)"/sys", 0555, 0);
	__syscall3(SYS_mkdir, (long)"/proc", 0555, 0);
	CHECK_EQ(__syscall6(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0, "mount sysfs");
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	test_proc_and_sysfs();
	test_opens_and_info();
	test_read_write_erase();
	test_oob_and_layout();
	test_read_failing_midway();
	test_partition_command();
	return quarn_test_finish();
}
