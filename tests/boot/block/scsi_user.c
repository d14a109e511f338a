/*
 * SCSI pass-through from user mode on the RAM disk in its SCSI mode, by a
 * caller without CAP_SYS_RAWIO: the command filter on read-only and
 * writable opens, through the structured request (SG_IO) and the older
 * packed interface, the header checks, and the queries; bounce pages that
 * never show old memory and pinned pages that all go back.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define EPERM 1
#define EIO 5
#define EFAULT 14
#define EINVAL 22
#define O_RDONLY 0
#define O_RDWR 2
#define NOBODY 65534
#define SYS_setresuid 4185

#define SCSI_IOCTL_SEND_COMMAND 1
#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_EMULATED_HOST 0x2203
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_GET_VERSION_NUM 0x2282
#define SG_IO 0x2285
#define SCSI_IOCTL_GET_IDLUN 0x5382

struct sg_io_hdr {
	int interface_id;
	int dxfer_direction;
	unsigned char cmd_len, mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len;
	void *dxferp;
	unsigned char *cmdp;
	void *sbp;
	unsigned int timeout, flags;
	int pack_id;
	void *usr_ptr;
	unsigned char status, masked_status, msg_status, sb_len_wr;
	unsigned short host_status, driver_status;
	int resid;
	unsigned int duration, info;
};

static long sys_ioctl(int fd, unsigned long cmd, void *arg) { return __syscall3(SYS_ioctl, fd, cmd, (long)arg); }

static unsigned char data[4096];
static unsigned char sense[32];

/* One command through SG_IO: the ioctl's result; the header in *out. */
static long sg_io(int fd, const unsigned char *cdb, int cdb_len, int dir, unsigned int len, unsigned int timeout,
		  struct sg_io_hdr *out)
{
	struct sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.dxfer_direction = dir;
	h.cmd_len = (unsigned char)cdb_len;
	h.mx_sb_len = sizeof(sense);
	h.dxfer_len = len;
	h.dxferp = data;
	h.cmdp = (unsigned char *)cdb;
	h.sbp = sense;
	h.timeout = timeout;
	long r = sys_ioctl(fd, SG_IO, &h);
	if (out)
		*out = h;
	return r;
}

static const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0};
static const unsigned char write10[10] = {0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0};
static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
static const unsigned char mode_select10[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
static const unsigned char unknown[6] = {0x0D, 0, 0, 0, 0, 0};

static void test_filter(int ro, int rw)
{
	struct sg_io_hdr h;
	CHECK_EQ(sg_io(ro, read10, 10, -3, 512, 0, &h), 0, "sg_io: READ(10) on a read-only open");
	CHECK_EQ(h.status, 0, "sg_io: READ(10) status");
	CHECK_EQ(h.resid, 0, "sg_io: READ(10) residual");
	CHECK_EQ(sg_io(ro, write10, 10, -2, 512, 0, 0), -EFAULT, "sg_io: WRITE(10) refused on a read-only open");
	memset(data, 0x77, 512);
	CHECK_EQ(sg_io(rw, write10, 10, -2, 512, 0, 0), 0, "sg_io: WRITE(10) on a writable open");
	memset(data, 0, 512);
	sg_io(ro, read10, 10, -3, 512, 0, 0);
	CHECK(data[0] == 0x77 && data[511] == 0x77, "sg_io: the written sector reads back");
	CHECK_EQ(sg_io(ro, mode_select10, 10, -1, 0, 0, 0), -EFAULT, "sg_io: MODE SELECT(10) needs a writable open");
	CHECK_EQ(sg_io(rw, mode_select10, 10, -1, 0, 0, 0), 0, "sg_io: MODE SELECT(10) on a writable open");
	CHECK_EQ(sg_io(ro, inquiry, 6, -3, 36, 0, &h), 0, "sg_io: INQUIRY on a read-only open");
	CHECK(!memcmp(data + 8, "QUARN   ", 8), "sg_io: INQUIRY's vendor");
	/* A command the filter lists nowhere. */
	CHECK_EQ(sg_io(rw, unknown, 6, -1, 0, 0, 0), -EFAULT, "sg_io: an unlisted command is refused");
	/* A listed command the device does not know: CHECK CONDITION with sense. */
	static const unsigned char log_sense[10] = {0x4D, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	CHECK_EQ(sg_io(ro, log_sense, 10, -1, 0, 0, &h), 0, "sg_io: LOG SENSE passes");
	CHECK_EQ(h.status, 2, "sg_io: CHECK CONDITION");
	CHECK_EQ(h.masked_status, 1, "sg_io: masked status");
	CHECK_EQ(h.info, 1, "sg_io: info");
	CHECK_EQ(h.sb_len_wr, 18, "sg_io: sense bytes");
	CHECK_EQ(sense[2], 5, "sg_io: ILLEGAL REQUEST");
}

/* Free memory in bytes (sysinfo: freeram times mem_unit). */
#define SYS_sysinfo 4116
static unsigned long long free_bytes(void)
{
	unsigned long info[16];
	memset(info, 0, sizeof(info));
	__syscall1(SYS_sysinfo, (long)info);
	unsigned int unit = *(unsigned int *)((char *)info + 52);
	return (unsigned long long)info[5] * (unit ? unit : 1);
}

/*
 * Two user vectors next to each other in one page map into one vector of
 * the request, but each pinned the page: both pins go when the command is
 * done. Each round maps a fresh page and unmaps it after the command, so
 * a pin left behind keeps a page out of the free memory.
 */
static void test_adjacent_vectors_release_their_pins(int ro)
{
	struct sg_iovec {
		void *base;
		unsigned long len;
	} iov[2];
	struct sg_io_hdr h;
	static const unsigned char read2[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 2, 0};
	enum { ROUNDS = 256, PAGE = 4096 };
	unsigned long long before = free_bytes();
	int ok = 1;
	for (int i = 0; i < ROUNDS && ok; i++) {
		char *p = (char *)__syscall6(SYS_mmap, 0, PAGE, 3 /* read, write */, 0x802 /* private, anonymous */,
					     -1, 0);
		if ((unsigned long)p >= 0xFFFFF000ul) {
			ok = 0;
			break;
		}
		iov[0].base = p;
		iov[0].len = 512;
		iov[1].base = p + 512;
		iov[1].len = 512;
		memset(&h, 0, sizeof(h));
		h.interface_id = 'S';
		h.dxfer_direction = -3;
		h.cmd_len = 10;
		h.mx_sb_len = sizeof(sense);
		h.iovec_count = 2;
		h.dxfer_len = 1024;
		h.dxferp = iov;
		h.cmdp = (unsigned char *)read2;
		h.sbp = sense;
		ok = sys_ioctl(ro, SG_IO, &h) == 0 && h.status == 0 && h.resid == 0;
		__syscall2(SYS_munmap, (long)p, PAGE);
	}
	CHECK(ok, "sg_io: READ(10) into two vectors of one page");
	unsigned long long after = free_bytes();
	/* Leaking one page a round would take 1 MiB. */
	CHECK(after + ROUNDS * PAGE / 4 > before, "sg_io: the pages of adjacent vectors are all released");
}

/*
 * A read through bounce pages (an unaligned buffer) that the device fills
 * only in part: the rest of the buffer must not show what a bounce page
 * held before. The write first leaves a page of 0x5A behind.
 */
static void test_bounce_pages_start_clean(int ro, int rw)
{
	static unsigned char buf[8192];
	unsigned char *odd = buf + 1;
	struct sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.cmd_len = 10;
	h.mx_sb_len = sizeof(sense);
	h.sbp = sense;

	memset(odd, 0x5A, 4096);
	h.dxfer_direction = -2;
	h.dxfer_len = 4096;
	h.dxferp = odd;
	h.cmdp = (unsigned char *)write10;
	CHECK_EQ(sys_ioctl(rw, SG_IO, &h), 0, "sg_io: WRITE(10) from an unaligned buffer");

	static const unsigned char read1[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0};
	memset(odd, 0x11, 4096);
	h.dxfer_direction = -3;
	h.cmdp = (unsigned char *)read1;
	CHECK_EQ(sys_ioctl(ro, SG_IO, &h), 0, "sg_io: READ(10) of one sector into 4096 unaligned bytes");
	CHECK_EQ(h.resid, 3584, "sg_io: the short read's residual");
	CHECK(odd[0] == 0x5A && odd[511] == 0x5A, "sg_io: the sector read");
	int clean = 1;
	for (int i = 512; i < 4096; i++)
		clean &= odd[i] == 0;
	CHECK(clean, "sg_io: the untransferred bytes are zero, not an old bounce page");
}

static void test_header_checks(int ro)
{
	struct sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	h.interface_id = 0x51;
	h.cmd_len = 6;
	h.cmdp = (unsigned char *)inquiry;
	CHECK_EQ(sys_ioctl(ro, SG_IO, &h), -EINVAL, "sg_io: interface id 0x51");
	CHECK_EQ(sg_io(ro, inquiry, 6, -1, 1, 0, 0), -EINVAL, "sg_io: 1 byte with no direction");
	CHECK_EQ(sg_io(ro, inquiry, 6, -7, 0, 0, 0), 0, "sg_io: no data, any direction");
	CHECK_EQ(sys_ioctl(ro, SG_IO, (void *)16), -EFAULT, "sg_io: a bad header address");
}

/* The packed interface: lengths, then the command, then the data. */
static long legacy(int fd, const unsigned char *cdb, int cdb_len, unsigned int in_len, unsigned int out_len,
		   unsigned char *buf)
{
	unsigned int *words = (unsigned int *)buf;
	words[0] = in_len;
	words[1] = out_len;
	memcpy(buf + 8, cdb, cdb_len);
	return sys_ioctl(fd, SCSI_IOCTL_SEND_COMMAND, buf);
}

static void test_legacy(int ro, int rw)
{
	static unsigned char buf[8 + 16 + 4096];
	CHECK_EQ(legacy(ro, write10, 10, 512, 0, buf), -EPERM, "legacy: WRITE(10) on a read-only open is EPERM");
	memset(buf + 18, 0x33, 512);
	CHECK_EQ(legacy(rw, write10, 10, 512, 0, buf), 0, "legacy: WRITE(10) on a writable open");
	CHECK_EQ(legacy(ro, inquiry, 6, 0, 36, buf), 0, "legacy: INQUIRY");
	CHECK(!memcmp(buf + 16, "QUARN   ", 8), "legacy: INQUIRY's data at offset 8");
	static const unsigned char log_sense[10] = {0x4D, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	CHECK_EQ(legacy(ro, log_sense, 10, 0, 0, buf), 2, "legacy: the status byte itself");
	CHECK_EQ(buf[8 + 2], 5, "legacy: the sense at offset 8");
	/* A copied read the device fills in part: the rest is zero, not what
	 * the bounce page held (the write leaves one full of 0x33). */
	memset(buf + 18, 0x33, 4000);
	CHECK_EQ(legacy(rw, write10, 10, 4000, 0, buf), 0, "legacy: a WRITE(10) of 4000 bytes");
	CHECK_EQ(legacy(ro, inquiry, 6, 0, 4000, buf), 0, "legacy: INQUIRY into 4000 bytes");
	int clean = 1;
	for (int i = 36; i < 4000; i++)
		clean &= buf[8 + i] == 0;
	CHECK(clean, "legacy: the bytes INQUIRY did not fill are zero");
	CHECK_EQ(legacy(ro, inquiry, 6, 4097, 0, buf), -EINVAL, "legacy: more than 4096 bytes");
	CHECK_EQ(sys_ioctl(ro, SCSI_IOCTL_SEND_COMMAND, 0), -EINVAL, "legacy: no buffer");
}

static void test_queries(int ro)
{
	int v = 0;
	CHECK_EQ(sys_ioctl(ro, SG_GET_VERSION_NUM, &v), 0, "sg: version");
	CHECK_EQ(v, 30527, "sg: version 30527");
	CHECK_EQ(sys_ioctl(ro, SG_EMULATED_HOST, &v), 0, "sg: emulated host");
	CHECK_EQ(v, 1, "sg: emulated host 1");
	v = 5;
	CHECK_EQ(sys_ioctl(ro, SCSI_IOCTL_GET_IDLUN, &v), 0, "sg: idlun");
	CHECK_EQ(v, 0, "sg: idlun 0");
	v = 300;
	CHECK_EQ(sys_ioctl(ro, SG_SET_TIMEOUT, &v), 0, "sg: set time-out");
	CHECK_EQ(sys_ioctl(ro, SG_GET_TIMEOUT, 0), 300, "sg: get time-out");
	v = 65536;
	CHECK_EQ(sys_ioctl(ro, SG_SET_RESERVED_SIZE, &v), 0, "sg: set reserved size");
	CHECK_EQ(sys_ioctl(ro, SG_GET_RESERVED_SIZE, &v), 0, "sg: get reserved size");
	CHECK_EQ(v, 65536, "sg: reserved size 65536");
	v = 1 << 30;
	sys_ioctl(ro, SG_SET_RESERVED_SIZE, &v);
	sys_ioctl(ro, SG_GET_RESERVED_SIZE, &v);
	CHECK_EQ(v, 255 * 512, "sg: the reserved size is capped by the request size");
	v = -1;
	CHECK_EQ(sys_ioctl(ro, SG_SET_RESERVED_SIZE, &v), -EINVAL, "sg: a negative reserved size");
	CHECK_EQ(sys_ioctl(ro, 0x5390, &v), -25, "sg: an unknown command is ENOTTY");
}

int main(void)
{
	int ro = (int)__syscall3(SYS_open, (long)"/dev/ramtest", O_RDONLY, 0);
	int rw = (int)__syscall3(SYS_open, (long)"/dev/ramtest", O_RDWR, 0);
	CHECK(ro >= 0 && rw >= 0, "open /dev/ramtest");
	/* Effective user nobody: no capabilities until root comes back. */
	CHECK_EQ(__syscall3(SYS_setresuid, -1, NOBODY, -1), 0, "effective user nobody");
	test_filter(ro, rw);
	test_bounce_pages_start_clean(ro, rw);
	test_adjacent_vectors_release_their_pins(ro);
	test_header_checks(ro);
	test_legacy(ro, rw);
	test_queries(ro);
	CHECK_EQ(__syscall3(SYS_setresuid, -1, 0, -1), 0, "root again");
	return quarn_test_finish();
}
