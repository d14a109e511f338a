/*
 * The board's NAND flash from user mode on the shipped kernel: the
 * partitions' attributes, the character devices on the real chip, the ECC
 * layout and statistics, the bit flips the emulator injects, a block
 * marked bad, and what the next start finds on the same flash image.
 *
 *   nand_user write   a first start on a fresh image, with flips in
 *                     pages 8256 (one) and 8257 (two in a step)
 *   nand_user check   the next start on that image
 *   nand_user busy    a chip whose first program never ends, and block 37
 *                     marked bad by the factory
 *   nand_user large   the large-page chip (--nand-chip large)
 *   nand_user requests  requests whose pointers and lengths do not agree:
 *                     each refused before the flash layer sees it, and
 *                     the controller free after every one
 */
#include "../pipe/user_calls.h"

#define SYS_mount 4021
#define SYS_syslog 4103
#define EACCES 13
#define ENOSPC 28
#define EIO 5
#define EFAULT 14
#define EINVAL 22

#define MEMERASE 0x80084d02
#define MEMREADOOB 0xc00c4d04
#define MEMGETBADBLOCK 0x80084d0b
#define MEMSETBADBLOCK 0x80084d0c
#define MEMWRITEOOB 0xc00c4d03
#define MEMWRITEOOB64 0xc0184d15
#define MEMREADOOB64 0xc0184d16
#define ECCGETLAYOUT 0x41484d11
#define ECCGETSTATS 0x40104d12
#define MTDFILEMODE 0x20004d13
#define MEMWRITE 0xc0304d18
#define OTPLOCK 0x400c4d10
#define ENOTSUPP 524

struct oob_buf {
	unsigned int start, length;
	void *ptr;
};
struct oob_buf64 {
	unsigned long long start;
	unsigned int pad, length;
	unsigned long long ptr;
};
struct ecc_layout {
	unsigned int eccbytes, eccpos[64], oobavail, oobfree[8][2];
};
struct write_req {
	unsigned long long start, len, ooblen, data, oob;
	unsigned char mode, pad[7];
};
struct ecc_stats {
	unsigned int corrected, failed, badblocks, bbtblocks;
};

/* mtd1 ("rootfs_onboard") starts at page 8192 of the chip. */
#define PAGE 512
#define BLOCK 16384
#define ONE_FLIP (64 * PAGE)	  /* chip page 8256: bit 5 of byte 0x53 */
#define TWO_FLIPS (65 * PAGE)	  /* chip page 8257: bytes 3 and 200 */
#define CODE_PAGE (66 * PAGE)
#define KEPT (10 * BLOCK)	  /* data the next start reads back */
#define MARKED BLOCK		  /* block 257 of the chip */

static char page[PAGE], log_text[65536];

static int open_dev(const char *path, int flags) { return (int)__syscall3(SYS_open, (long)path, flags, 0); }
static long do_ioctl(int fd, unsigned long cmd, void *arg) { return __syscall3(SYS_ioctl, fd, (long)cmd, (long)arg); }
static long do_seek(int fd, long off) { return __syscall3(SYS_lseek, fd, off, SEEK_SET); }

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

static void check_file(const char *path, const char *expected)
{
	char buf[512];
	if (read_text(path, buf, sizeof(buf)) < 0)
		strcpy(buf, "(unreadable)");
	CHECK_STR(buf, expected, path);
}

static int log_has(const char *text)
{
	long n = __syscall3(SYS_syslog, 3, (long)log_text, sizeof(log_text) - 1);
	if (n < 0)
		return 0;
	log_text[n] = 0;
	return strstr(log_text, text) != NULL;
}

static void fill(char *buf, long n, int seed)
{
	for (long i = 0; i < n; i++)
		buf[i] = (char)(seed + i * 7 + (i >> 9));
}

static int all(const char *buf, long n, int value)
{
	for (long i = 0; i < n; i++)
		if ((unsigned char)buf[i] != value)
			return 0;
	return 1;
}

static long write_at(int fd, long at, const char *buf, long n)
{
	do_seek(fd, at);
	return sys_write(fd, buf, n);
}

static long read_at(int fd, long at, char *buf, long n)
{
	do_seek(fd, at);
	return sys_read(fd, buf, n);
}

static void erase_block(int fd, unsigned int at, const char *name)
{
	unsigned int range[2] = {at, BLOCK};
	CHECK_EQ(do_ioctl(fd, MEMERASE, range), 0, name);
}

static void test_partitions(void)
{
	check_file("/proc/mtd", "dev:    size   erasesize  name\n"
				"mtd0: 00400000 00004000 \"Routerboard NAND boot\"\n"
				"mtd1: 03c00000 00004000 \"rootfs_onboard\"\n");
	static const char *const attrs[][2] = {
		{"type", "nand\n"},	      {"flags", "0x400\n"},	     {"size", "62914560\n"},
		{"erasesize", "16384\n"},     {"writesize", "512\n"},	     {"subpagesize", "256\n"},
		{"oobsize", "16\n"},	      {"name", "rootfs_onboard\n"}, {"ecc_strength", "1\n"},
		{"ecc_step_size", "256\n"},   {"bitflip_threshold", "1\n"}, {"offset", "4194304\n"},
		{"dev", "90:2\n"},
	};
	char path[128];
	for (unsigned int i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++) {
		snprintf(path, sizeof(path), "/sys/class/mtd/mtd1/%s", attrs[i][0]);
		check_file(path, attrs[i][1]);
	}
	check_file("/sys/class/mtd/mtd0/size", "4194304\n");
	CHECK_EQ(open_dev("/dev/mtd1ro", O_RDWR), -EACCES, "mtd1ro refuses writing");

	int fd = open_dev("/dev/mtd1", O_RDWR);
	struct ecc_layout l;
	memset(&l, 0x55, sizeof(l));
	CHECK_EQ(do_ioctl(fd, ECCGETLAYOUT, &l), 0, "the ECC layout");
	CHECK_EQ(l.eccbytes, 6, "6 code bytes");
	static const unsigned int pos[] = {8, 9, 10, 13, 14, 15};
	for (int i = 0; i < 6; i++)
		CHECK_EQ(l.eccpos[i], pos[i], "code byte place");
	CHECK_EQ(l.oobavail, 9, "9 free bytes");
	static const unsigned int free[][2] = {{0, 4}, {6, 2}, {11, 2}, {4, 1}, {0, 0}};
	for (int i = 0; i < 5; i++) {
		CHECK_EQ(l.oobfree[i][0], free[i][0], "free region offset");
		CHECK_EQ(l.oobfree[i][1], free[i][1], "free region length");
	}
	CHECK_EQ(write_at(fd, 100, page, PAGE), -EINVAL, "512 bytes at offset 100");
	sys_close(fd);
}

static void test_char_device(int fd)
{
	long size = 62914560;
	erase_block(fd, (unsigned int)(size - BLOCK), "erase the last block");
	CHECK_EQ(read_at(fd, size - 4096, log_text, sizeof(log_text)), 4096, "a long read at size - 4096 returns 4096");
	CHECK(all(log_text, 4096, 0xFF), "erased: 0xFF");
	CHECK_EQ(sys_read(fd, page, PAGE), 0, "a read at the size returns 0");
	CHECK_EQ(sys_write(fd, page, PAGE), -ENOSPC, "a write at the size");
	fill(log_text, 8192, 1);
	CHECK_EQ(write_at(fd, size - 4096, log_text, 8192), 4096, "8192 bytes at size - 4096 write 4096");
	CHECK_EQ(read_at(fd, size - 4096, log_text + 8192, 4096), 4096, "and read back");
	CHECK(!memcmp(log_text, log_text + 8192, 4096), "as written");
}

/* A zero page with byte 0 = 0x01 carries AA AA AB at OOB bytes 8-10. */
static void check_code_page(int fd)
{
	unsigned char oob[16];
	memset(oob, 0, sizeof(oob));
	struct oob_buf req = {CODE_PAGE, 16, oob};
	CHECK_EQ(do_ioctl(fd, MEMREADOOB, &req), 0, "read the page's OOB bytes");
	CHECK_EQ(req.start, 16, "16 bytes");
	static const unsigned char want[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
					       0xAA, 0xAA, 0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
	CHECK(!memcmp(oob, want, 16), "codes AA AA AB and FF FF FF, free bytes erased");
}

static void test_flips_and_marks(int fd)
{
	struct ecc_stats before, after;
	erase_block(fd, 2 * BLOCK, "erase block 2 of the partition");
	memset(page, 0, PAGE);
	CHECK_EQ(write_at(fd, ONE_FLIP, page, PAGE), PAGE, "a zero page");
	CHECK_EQ(write_at(fd, TWO_FLIPS, page, PAGE), PAGE, "another");
	page[0] = 0x01;
	CHECK_EQ(write_at(fd, CODE_PAGE, page, PAGE), PAGE, "a zero page with byte 0 = 0x01");
	check_code_page(fd);

	CHECK_EQ(do_ioctl(fd, ECCGETSTATS, &before), 0, "ECC statistics");
	memset(page, 0x55, PAGE);
	CHECK_EQ(read_at(fd, ONE_FLIP, page, PAGE), PAGE, "a page read with a flipped bit");
	CHECK(all(page, PAGE, 0), "reads back corrected");
	CHECK_EQ(do_ioctl(fd, ECCGETSTATS, &after), 0, "ECC statistics");
	CHECK_EQ(after.corrected, before.corrected + 1, "+1 corrected");
	CHECK_EQ(after.failed, before.failed, "none failed");
	/* A partial read leaves the page in the core's page buffer; a raw read
	 * of the page still comes from the chip, flip and all. */
	CHECK_EQ(read_at(fd, ONE_FLIP + 0x53, page, 1), 1, "one byte of the flipped page");
	CHECK_EQ((unsigned char)page[0], 0, "corrected");
	CHECK_EQ(do_ioctl(fd, MTDFILEMODE, (void *)3), 0, "raw mode");
	CHECK_EQ(read_at(fd, ONE_FLIP, page, PAGE), PAGE, "the page read raw");
	CHECK_EQ((unsigned char)page[0x53], 0x20, "a raw read shows the flipped bit");
	CHECK_EQ(do_ioctl(fd, MTDFILEMODE, (void *)0), 0, "normal mode again");
	CHECK_EQ(read_at(fd, TWO_FLIPS, page, PAGE), PAGE, "two flips in a step: delivered as read");
	CHECK_EQ((unsigned char)page[3], 0x01, "bit 0 of byte 3 left flipped");
	CHECK_EQ(do_ioctl(fd, ECCGETSTATS, &before), 0, "ECC statistics");
	CHECK_EQ(before.failed, after.failed + 1, "+1 failed");
	CHECK(log_has("__nand_correct_data: uncorrectable ECC error"), "the uncorrectable step is logged");

	long long ofs = MARKED;
	CHECK_EQ(do_ioctl(fd, MEMGETBADBLOCK, &ofs), 0, "block 257 is good");
	CHECK_EQ(do_ioctl(fd, MEMSETBADBLOCK, &ofs), 0, "mark it bad");
	CHECK_EQ(do_ioctl(fd, MEMGETBADBLOCK, &ofs), 1, "now bad");
	unsigned int range[2] = {MARKED, BLOCK};
	CHECK_EQ(do_ioctl(fd, MEMERASE, range), -EIO, "erase of a bad block");
	CHECK(log_has("nand: nand_erase_nand: attempt to erase a bad block at page 0x00002020"), "the refusal is logged");
	CHECK_EQ(do_ioctl(fd, ECCGETSTATS, &after), 0, "ECC statistics");
	CHECK_EQ(after.badblocks, before.badblocks + 1, "+1 bad block");
}

/* Data and OOB bytes in one request: nine free bytes placed by the board's
 * layout, and the codes of the data in the others. */
static void test_write_request(int fd)
{
	erase_block(fd, 3 * BLOCK, "erase block 3 of the partition");
	memset(page, 0, PAGE);
	page[0] = 0x01;
	static const char tags[] = "ABCDEFGHI";
	struct write_req req = {3 * BLOCK, PAGE, 9, (unsigned long)page, (unsigned long)tags, 1, {0}};
	CHECK_EQ(do_ioctl(fd, MEMWRITE, &req), 0, "a page and 9 free bytes");
	memset(page, 0x55, PAGE);
	CHECK_EQ(read_at(fd, 3 * BLOCK, page, PAGE), PAGE, "read the page");
	CHECK(page[0] == 0x01 && all(page + 1, PAGE - 1, 0), "as written");
	unsigned char oob[16];
	struct oob_buf r = {3 * BLOCK, 16, oob};
	CHECK_EQ(do_ioctl(fd, MEMREADOOB, &r), 0, "its OOB bytes");
	static const unsigned char want[16] = {'A', 'B', 'C', 'D', 'I', 0xFF, 'E', 'F',
					       0xAA, 0xAA, 0xAB, 'G', 'H', 0xFF, 0xFF, 0xFF};
	CHECK(!memcmp(oob, want, 16), "free bytes in the layout's order, the marker byte erased, the codes");
	req.start += PAGE;
	req.mode = 3;
	CHECK_EQ(do_ioctl(fd, MEMWRITE, &req), -ENOTSUPP, "mode 3 is no mode");
}

static void write_kept(int fd)
{
	static char data[4 * PAGE];
	fill(data, sizeof(data), 77);
	erase_block(fd, KEPT, "erase the block kept for the next start");
	CHECK_EQ(write_at(fd, KEPT, data, sizeof(data)), sizeof(data), "write four pages for the next start");
}

static void check_kept(int fd)
{
	static char data[4 * PAGE], back[4 * PAGE];
	fill(data, sizeof(data), 77);
	CHECK_EQ(read_at(fd, KEPT, back, sizeof(back)), sizeof(back), "read what the last start wrote");
	CHECK(!memcmp(data, back, sizeof(data)), "the flash kept it");
	check_code_page(fd);
	CHECK(log_has("Bad eraseblock 257 at 0x000000404000"), "the marked block is found at the start");
	long long ofs = MARKED;
	CHECK_EQ(do_ioctl(fd, MEMGETBADBLOCK, &ofs), 1, "and is bad");
	check_file("/sys/class/mtd/mtd1/bad_blocks", "1\n");
}

/* The chip never finishes its first program: the write fails. */
static void test_busy(int fd)
{
	CHECK(log_has("Bad eraseblock 37 at 0x000000094000"), "the factory's mark is found at the start");
	memset(page, 0x3C, PAGE);
	CHECK_EQ(write_at(fd, 0, page, PAGE), -EIO, "a program that never ends fails the write");
	CHECK(log_has("nand: nand_wait_status: the chip did not become ready in 20 ms"), "the timeout is logged");
}

/* ---- Requests whose pointers and lengths do not agree ------------------------------------ */

#define REQ_BLOCK (4 * BLOCK)
#define HIGH (1ull << 32)

static char tags[16] = "ABCDEFGHIJKLMNOP";

static const struct {
	unsigned long long len, ooblen, data, oob;
	unsigned char mode;
	long expected;
	const char *name;
} write_reqs[] = {
	{0, 16, 0, 0, 0, -EINVAL, "16 OOB bytes and no OOB pointer, no data, mode 0"},
	{0, 16, 0, 0, 2, -EINVAL, "the same in mode 2 (raw)"},
	{0, 16, 0, 0, 1, -EINVAL, "the same in mode 1 (automatic)"},
	{PAGE, 0, 0, 0, 0, -EINVAL, "a data length and no data pointer, no OOB"},
	{PAGE, 0, 1, 0, 0, -EFAULT, "a page from address 1"},
	{PAGE, 0, HIGH, 0, 0, -EFAULT, "a data pointer past 4 GiB"},
	{PAGE | HIGH, 0, 2, 0, 0, -EFAULT, "a data length past 4 GiB"},
	{0, 16, 0, 0x7ffffff8, 0, -EFAULT, "OOB bytes across the end of user space"},
	{0, 16, 0, 0x80000000, 0, -EFAULT, "OOB bytes in kernel space"},
	{0, 0xffffffff, 0, 3, 0, -EFAULT, "an OOB length that wraps"},
	{0, 16 | HIGH, 0, 3, 0, -EFAULT, "an OOB length past 4 GiB"},
	{0, 16, 0, 3 | HIGH, 0, -EFAULT, "an OOB pointer past 4 GiB"},
	{0, 16, 0, 0x1000, 0, -EFAULT, "OOB bytes from an unmapped page"},
};

/* The write request's data and OOB addresses: 2 and 3 stand for the page
 * and the tags (with their high bits kept). */
static unsigned long long address_of(unsigned long long v)
{
	unsigned long long low = v & 0xffffffffull;
	if (low == 2)
		return (v & ~0xffffffffull) | (unsigned long)page;
	if (low == 3)
		return (v & ~0xffffffffull) | (unsigned long)tags;
	return v;
}

/* Every request refused, and what was written where it should be. */
static void bad_requests(int fd)
{
	erase_block(fd, REQ_BLOCK, "erase the block of the requests");
	for (unsigned int i = 0; i < sizeof(write_reqs) / sizeof(write_reqs[0]); i++) {
		struct write_req req = {REQ_BLOCK + i * PAGE, write_reqs[i].len, write_reqs[i].ooblen,
					address_of(write_reqs[i].data), address_of(write_reqs[i].oob), write_reqs[i].mode, {0}};
		CHECK_EQ(do_ioctl(fd, MEMWRITE, &req), write_reqs[i].expected, write_reqs[i].name);
	}
	/* With a data buffer the OOB length without its pointer carries
	 * nothing: the page is written, its free bytes stay erased. */
	memset(page, 0, PAGE);
	page[0] = 0x01;
	struct write_req req = {REQ_BLOCK + 20 * PAGE, PAGE, 16, (unsigned long)page, 0, 0, {0}};
	CHECK_EQ(do_ioctl(fd, MEMWRITE, &req), 0, "a page and 16 OOB bytes without an OOB pointer");
	unsigned char oob[16];
	struct oob_buf r = {REQ_BLOCK + 20 * PAGE, 16, oob};
	CHECK_EQ(do_ioctl(fd, MEMREADOOB, &r), 0, "its OOB bytes");
	static const unsigned char want[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
					       0xAA, 0xAA, 0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
	CHECK(!memcmp(oob, want, 16), "the codes of the data, the rest erased");
	/* OOB bytes alone, with a data length and no data pointer: the length
	 * carries nothing. */
	struct write_req only = {REQ_BLOCK + 21 * PAGE, PAGE, 9, 0, (unsigned long)tags, 1, {0}};
	CHECK_EQ(do_ioctl(fd, MEMWRITE, &only), 0, "9 free bytes alone, a data length without its pointer");
	r.start = REQ_BLOCK + 21 * PAGE;
	CHECK_EQ(do_ioctl(fd, MEMREADOOB, &r), 0, "their OOB bytes");
	static const unsigned char placed[16] = {'A', 'B', 'C', 'D', 'I', 0xFF, 'E', 'F',
						 0xFF, 0xFF, 0xFF, 'G', 'H', 0xFF, 0xFF, 0xFF};
	CHECK(!memcmp(oob, placed, 16), "in the layout's free bytes, no codes");

	/* The OOB commands: the buffer against its length. */
	struct oob_buf ob = {REQ_BLOCK + 22 * PAGE, 16, 0};
	CHECK_EQ(do_ioctl(fd, MEMWRITEOOB, &ob), -EFAULT, "MEMWRITEOOB of 16 bytes from no buffer");
	CHECK_EQ(do_ioctl(fd, MEMREADOOB, &ob), -EFAULT, "MEMREADOOB of 16 bytes into no buffer");
	ob.ptr = (void *)0x7ffffff8;
	CHECK_EQ(do_ioctl(fd, MEMWRITEOOB, &ob), -EFAULT, "MEMWRITEOOB across the end of user space");
	CHECK_EQ(do_ioctl(fd, MEMREADOOB, &ob), -EFAULT, "MEMREADOOB across the end of user space");
	struct oob_buf64 ob64 = {REQ_BLOCK + 22 * PAGE, 0, 16, HIGH | (unsigned long)oob};
	CHECK_EQ(do_ioctl(fd, MEMREADOOB64, &ob64), -EFAULT, "MEMREADOOB64 into a buffer past 4 GiB");
	CHECK_EQ(do_ioctl(fd, MEMWRITEOOB64, &ob64), -EFAULT, "MEMWRITEOOB64 from a buffer past 4 GiB");
	ob64.ptr = (unsigned long)oob;
	memset(oob, 0, sizeof(oob));
	CHECK_EQ(do_ioctl(fd, MEMREADOOB64, &ob64), 0, "MEMREADOOB64 into the buffer");
	CHECK(ob64.length == 16 && oob[0] == 0xFF && oob[15] == 0xFF, "16 erased bytes");
	/* Locking OTP registers outside the user OTP mode is refused before
	 * its region is read. */
	CHECK_EQ(do_ioctl(fd, OTPLOCK, 0), -EINVAL, "OTPLOCK in the normal mode, no region");
	unsigned int region[3] = {0, 16, 0};
	CHECK_EQ(do_ioctl(fd, OTPLOCK, region), -EINVAL, "OTPLOCK in the normal mode");
}

/* A child's page read: 1 when it came back within 5 s (the controller
 * was free). */
static int controller_free(void)
{
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		int fd = open_dev("/dev/mtd1", O_RDWR);
		long n = read_at(fd, REQ_BLOCK + 20 * PAGE, page, PAGE);
		__syscall1(SYS_exit, n == PAGE && page[0] == 0x01 ? 0 : 1);
	}
	int status = -1;
	for (int i = 0; i < 500; i++) {
		if (__syscall4(SYS_wait4, pid, (long)&status, 1 /* WNOHANG */, 0) == pid)
			return status == 0;
		__syscall2(SYS_nanosleep, (long)(long[2]){0, 10000000}, 0);
	}
	return 0;
}

static void test_requests(void)
{
	__syscall3(SYS_syslog, 5 /* clear */, 0, 0);
	/* The requests in a child: a fault there ends it, not the test. */
	long pid = __syscall0(SYS_fork);
	if (pid == 0) {
		int fd = open_dev("/dev/mtd1", O_RDWR);
		bad_requests(fd);
		sys_close(fd);
		__syscall1(SYS_exit, quarn_test_finish());
	}
	int status = -1;
	__syscall4(SYS_wait4, pid, (long)&status, 0, 0);
	CHECK((status & 0x7f) == 0, "the requests' process was not killed");
	CHECK(controller_free(), "the controller is free: a later read comes back");
	CHECK(!log_has("Unable to handle") && !log_has("Oops") && !log_has("end trace"), "no oops in the kernel log");
}

static void mount_pseudo_files(void)
{
	__syscall3(SYS_mkdir, (long)"/sys", 0555, 0);
	__syscall3(SYS_mkdir, (long)"/proc", 0555, 0);
	CHECK_EQ(__syscall6(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0, "mount sysfs");
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
}

/* 2048 + 64-byte pages, 128 KiB blocks: the partition, a page through ECC. */
static void test_large(int fd)
{
	CHECK(log_has("nand: 128 MiB, SLC, erase size: 128 KiB, page size: 2048, OOB size: 64"), "the chip is found");
	check_file("/sys/class/mtd/mtd1/size", "130023424\n");
	check_file("/sys/class/mtd/mtd1/writesize", "2048\n");
	check_file("/sys/class/mtd/mtd1/oobsize", "64\n");
	check_file("/sys/class/mtd/mtd1/subpagesize", "512\n");
	check_file("/sys/class/mtd/mtd1/erasesize", "131072\n");
	static char data[2048], back[2048];
	fill(data, sizeof(data), 5);
	unsigned int range[2] = {0, 131072};
	CHECK_EQ(do_ioctl(fd, MEMERASE, range), 0, "erase a large block");
	CHECK_EQ(write_at(fd, 2048, data, sizeof(data)), sizeof(data), "write a large page");
	CHECK_EQ(read_at(fd, 2048 + 600, back, 100), 100, "read 100 bytes inside it");
	CHECK(!memcmp(back, data + 600, 100), "as written");
	CHECK_EQ(write_at(fd, 256, data, 512), -EINVAL, "half a sub-page in");
}

int main(int argc, char **argv)
{
	const char *phase = argc > 1 ? argv[1] : "";
	int fd = open_dev("/dev/mtd1", O_RDWR);
	CHECK(fd >= 0, "mtd1 opens read-write");
	if (!strcmp(phase, "write")) {
		mount_pseudo_files();
		test_partitions();
		test_char_device(fd);
		test_flips_and_marks(fd);
		test_write_request(fd);
		write_kept(fd);
	} else if (!strcmp(phase, "check")) {
		mount_pseudo_files();
		check_kept(fd);
	} else if (!strcmp(phase, "busy")) {
		test_busy(fd);
	} else if (!strcmp(phase, "requests")) {
		test_requests();
	} else if (!strcmp(phase, "large")) {
		mount_pseudo_files();
		test_large(fd);
	} else {
		CHECK(0, "a phase: write, check, busy, large or requests");
	}
	sys_close(fd);
	return quarn_test_finish();
}
