/*
 * The MTD surface: the flash's character devices (the two partitions,
 * read-write and read-only) with every command of their table and some
 * beside it, their argument records in the arena with odd pairs of
 * pointers and lengths: none, a kernel address, one past 4 GiB in a
 * 64-bit field, one running into the arena's guard page or across the end
 * of user space, lengths at the page, OOB and 32-bit edges; offsets at the
 * partition's edges; and reads, writes and seeks at odd places. Erases
 * stay small. The nodes are the sandbox's (root's alone).
 */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fuzz.h"

#define SYS__llseek 4140

/* The emulator's chip: 512-byte pages with 16 OOB bytes, 16 KiB blocks;
 * mtd0 4 MiB, mtd1 60 MiB. */
#define PAGE 512
#define BLOCK 16384
#define MTD1_SIZE 0x3c00000u
#define HIGH 0x100000000ull

static const struct {
	const char *name;
	unsigned int dev;
} nodes[] = {{"/dev/mtd0", 0x5a00}, {"/dev/mtd0ro", 0x5a01}, {"/dev/mtd1", 0x5a02}, {"/dev/mtd1ro", 0x5a03}};

int mtd_sandbox(const char *root)
{
	char path[64];
	for (unsigned int i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++) {
		snprintf(path, sizeof(path), "%s%s", root, nodes[i].name);
		if (mknod(path, S_IFCHR | 0600, nodes[i].dev))
			return -1;
	}
	return 0;
}

/* The commands: the table's and some numbers beside it. */
static const unsigned int commands[] = {
	0x40204d01, 0x80084d02, 0x80104d14, 0xc00c4d03, 0xc00c4d04, 0xc0184d15, 0xc0184d16, 0xc0304d18,
	0xc0304d18, 0xc0304d18, 0x80084d05, 0x80084d06, 0x40084d17, 0x40044d07, 0xc0104d08, 0x40c84d0a,
	0x41484d11, 0x40104d12, 0x80084d0b, 0x80084d0c, 0x40044d0d, 0x80044d0e, 0x800c4d0f, 0x400c4d10,
	0x20004d13, 0x20001269, 0x2000125f, 0xc0304d19, 0xc0004d18, 0x40004d01, 0x80ff4d02, 0x00004d00,
};
#define MEMERASE 0x80084d02
#define MEMERASE64 0x80104d14
#define MEMSETBADBLOCK 0x80084d0c
#define MTDFILEMODE 0x20004d13
#define BLKPG 0x20001269

/* Bytes the records point at, and room after them. */
static unsigned char data[2 * BLOCK];

/* An address for a buffer of len bytes: the data mostly, else the edges. */
static unsigned long long buffer_at(unsigned long long len)
{
	switch (below(14)) {
	case 0: return 0;
	case 1: return 0x80000000u + (below(4096) & ~3u);
	case 2: return HIGH | (unsigned int)data;
	case 3: return 0x7fffffffu - below(64);
	case 4: return (unsigned long)gen_pointer(); /* the arena, its guard, the edges */
	case 5: return 0x1000; /* unmapped */
	case 6: return (unsigned int)data + sizeof(data) - (len < sizeof(data) ? len : sizeof(data)) + below(2);
	default: return (unsigned int)data + (below(4) ? 0 : below(PAGE));
	}
}

static unsigned long long length_of(void)
{
	static const unsigned long long lengths[] = {0, 1, 4, 8, 9, 15, 16, 17, 32, 64, 255, 256, 257, 511, 512,
						     513, 1024, 4096, 4097, 8192, 16384, 0x7fffffff, 0x80000000,
						     0xffffffff, HIGH, HIGH + 16, HIGH + 512};
	return below(5) ? lengths[below(sizeof(lengths) / sizeof(lengths[0]))] : below(2 * PAGE);
}

/* A flash offset: inside the partition mostly, at its edges, past it. */
static unsigned long long offset_of(int wide)
{
	switch (below(10)) {
	case 0: return MTD1_SIZE;
	case 1: return MTD1_SIZE - PAGE;
	case 2: return 0x400000 - PAGE; /* mtd0's last page */
	case 3: return wide ? HIGH + PAGE : 0xffffffff;
	case 4: return wide ? 0x8000000000000000ull : 0x80000000;
	case 5: return below(MTD1_SIZE); /* unaligned */
	default: return (unsigned long long)below(MTD1_SIZE / PAGE) * PAGE + (below(6) ? 0 : below(16));
	}
}

static void put32(unsigned char *at, unsigned int v) { memcpy(at, &v, 4); }
static void put64(unsigned char *at, unsigned long long v) { memcpy(at, &v, 8); }

/* The command's record in the arena-like area `rec`; the argument. */
static long build_argument(unsigned int cmd, unsigned char *rec)
{
	for (unsigned int i = 0; i < 400; i++)
		rec[i] = (unsigned char)next_random();
	switch (cmd) {
	case MEMERASE: /* a few blocks at most, so that a case stays short */
		put32(rec, (unsigned int)offset_of(0) & ~(BLOCK - 1));
		put32(rec + 4, below(4) ? BLOCK * below(4) : (unsigned int)length_of());
		break;
	case MEMERASE64:
		put64(rec, offset_of(1) & ~(unsigned long long)(BLOCK - 1));
		put64(rec + 8, below(4) ? BLOCK * below(4) : length_of());
		break;
	case 0xc00c4d03: /* MEMWRITEOOB, MEMREADOOB: start, length, pointer */
	case 0xc00c4d04: {
		unsigned long long len = length_of();
		put32(rec, (unsigned int)offset_of(0));
		put32(rec + 4, (unsigned int)len);
		put32(rec + 8, (unsigned int)buffer_at(len));
		break;
	}
	case 0xc0184d15: /* the 64-bit forms: start, pad, length, pointer */
	case 0xc0184d16: {
		unsigned long long len = length_of();
		put64(rec, offset_of(1));
		put32(rec + 8, below(4) ? 0 : next_random());
		put32(rec + 12, (unsigned int)len);
		put64(rec + 16, buffer_at(len));
		break;
	}
	case 0xc0304d18: { /* MEMWRITE: start, len, ooblen, data, oob, mode */
		unsigned long long len = below(3) ? PAGE * below(4) : length_of();
		unsigned long long ooblen = below(3) ? below(17) : length_of();
		put64(rec, offset_of(1));
		put64(rec + 8, len);
		put64(rec + 16, ooblen);
		put64(rec + 24, below(3) ? buffer_at(len) : 0);
		put64(rec + 32, below(3) ? buffer_at(ooblen) : 0);
		rec[40] = (unsigned char)(below(6) ? below(3) : next_random());
		if (below(4))
			memset(rec + 41, 0, 7);
		break;
	}
	case 0xc0104d08: /* MEMGETREGIONINFO: the index at 12 */
		put32(rec + 12, below(3) ? below(3) : next_random());
		break;
	case 0x80084d0b: /* MEMGETBADBLOCK, MEMSETBADBLOCK: a 64-bit offset */
	case MEMSETBADBLOCK:
		put64(rec, offset_of(1));
		break;
	case 0x40044d0d: /* OTPSELECT */
		put32(rec, below(4) ? below(4) : next_random());
		break;
	case 0x80084d05: /* lock, unlock, is-locked: start, length */
	case 0x80084d06:
	case 0x40084d17:
	case 0x400c4d10: /* OTPLOCK: start, length, locked */
		put32(rec, (unsigned int)offset_of(0));
		put32(rec + 4, (unsigned int)length_of());
		break;
	case BLKPG: { /* the request and its entry: add or delete */
		unsigned char *entry = rec + 64;
		put32(rec, below(4) ? 1 + below(2) : next_random());
		put32(rec + 12, below(6) ? (unsigned int)entry : (unsigned int)gen_pointer());
		put64(entry, offset_of(1));
		put64(entry + 8, length_of());
		put32(entry + 16, below(3) ? below(4) : next_random());
		break;
	}
	}
	if (cmd == MTDFILEMODE)
		return below(5) ? below(4) : next_random();
	/* The record's own address: mostly good, else the edges. */
	switch (below(16)) {
	case 0: return 0;
	case 1: return (long)(0x80000000u + (below(4096) & ~3u));
	case 2: return (long)(rec + 1);
	case 3: return gen_pointer();
	default: return (long)rec;
	}
}

/* The writable partition (mtd1) read-write mostly; the others, and the
 * read-only nodes, as they may be opened mostly. */
static long open_node(void)
{
	static const int flags[] = {2, 2, 0, 1, 2 | 0x800};
	unsigned int r = below(10);
	if (r < 6)
		return __syscall3(SYS_open, (long)nodes[2].name, 2, 0);
	if (r < 9)
		return __syscall3(SYS_open, (long)nodes[below(4)].name, 0, 0);
	return __syscall3(SYS_open, (long)nodes[below(4)].name, flags[below(5)], 0);
}

long mtd_case(void)
{
	static unsigned char records[4096];
	long fd = open_node();
	if (fd < 0)
		return fd;
	long r = 0;
	for (unsigned int n = 1 + below(6); n; n--) {
		switch (below(8)) {
		case 0: { /* a read or a write at an odd place */
			unsigned long long len = length_of();
			__syscall6(SYS__llseek, fd, 0, (long)(offset_of(0) & 0xffffffff), (long)records, 0, 0);
			if (below(2))
				r = __syscall3(SYS_read, fd, (long)buffer_at(len), (long)len);
			else
				r = __syscall3(SYS_write, fd, (long)buffer_at(len),
					       (long)(len < 2 * BLOCK ? len : PAGE));
			break;
		}
		case 1: /* a seek */
			r = __syscall6(SYS__llseek, fd, below(2) ? 0 : (long)next_random(), (long)offset_of(0),
				       (long)records, below(4), 0);
			break;
		default: {
			unsigned int cmd = below(12) ? commands[below(sizeof(commands) / sizeof(commands[0]))]
						     : 0x4d00 | (next_random() & 0xffff00ff);
			/* Marking blocks bad is for keeps: now and then only. */
			if (cmd == MEMSETBADBLOCK && below(20))
				cmd = 0x80084d0b;
			r = __syscall3(SYS_ioctl, fd, cmd, build_argument(cmd, records));
		}
		}
	}
	__syscall1(SYS_close, fd);
	return r;
}
