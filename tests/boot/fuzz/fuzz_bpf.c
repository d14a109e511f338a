/*
 * The bpf surface: maps of every type with sizes at and around those whose
 * sums overflow 32 bits (key, value and entry counts; the bucket array of
 * a hash map, an array map's rounded values), attribute records of odd
 * sizes and tails, then element commands with keys at the map's edges,
 * odd key and value pointers and flags, and a socket filter that looks
 * the map up, changes and deletes its elements as datagrams pass. Maps of
 * a size the board can spare join the descriptor pool; larger ones that
 * were had are closed at the end of the case.
 */
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fuzz.h"

#define SYS_bpf 4355
#define SYS_recvfrom 4176
#define SO_ATTACH_BPF 50
#define HASH 1
#define ARRAY 2

/* Keys and values of any size the kernel takes, and what comes back. */
static unsigned char key[4096], value[70000];
static unsigned int attr[1100];

static const unsigned int key_sizes[] = {0, 1, 2, 3, 4, 4, 4, 5, 7, 8, 16, 63, 64, 255, 511, 512, 513, 4096,
					 0x7fffffff, 0x80000000, 0xfffffff8, 0xffffffff};
static const unsigned int value_sizes[] = {
	0, 1, 4, 4, 7, 8, 9, 64, 4095, 4096, 65536, 1u << 20, (1u << 20) + 1, 0x7ffffff8, 0x7fffffff,
	0x80000000, 0x10000000, 0x20000000, 0xfffffff0, 0xfffffff7, 0xfffffff8, 0xfffffff9, 0xffffffff,
};
static const unsigned int entry_counts[] = {
	0, 1, 2, 5, 8, 64, 4096, 0x10000, 0x1fffffff, 0x1ffffff9, 0x1ffffffa, 0x20000000, 0x20000001,
	0x2aaaa000, 0x3fffffff, 0x40000000, 0x40000001, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff,
};
#define PICK(table) (table)[below(sizeof(table) / sizeof((table)[0]))]

static unsigned int round8(unsigned int v) { return (v + 7) & ~7u; }

/* The bytes a map of these sizes asks for, as near as it matters. */
static unsigned long long footprint(unsigned int type, unsigned int key_size, unsigned int value_size,
				    unsigned int max)
{
	if (type == HASH) {
		unsigned long long buckets = 1;
		while (buckets < max)
			buckets <<= 1;
		return buckets * 4 + (unsigned long long)(24 + round8(key_size) + value_size) * (max < 8 ? max : 8);
	}
	return 48 + (unsigned long long)round8(value_size) * max;
}

/* Beyond 1 MiB and within what the board could still give: refused by
 * the fuzzer, whose other work needs the memory. */
static int too_big_to_spare(unsigned long long bytes) { return bytes > (1u << 20) && bytes < (64ull << 20); }

static long bpf(unsigned int cmd, unsigned int size)
{
	return __syscall3(SYS_bpf, cmd, (long)attr, size);
}

/* An attribute size: mostly the record's 48 bytes, else one of the edges
 * (a tail beyond 48 is zero or not). */
static unsigned int attr_size(void)
{
	static const unsigned int sizes[] = {0, 1, 4, 16, 24, 47, 49, 52, 64, 4096, 4097};
	if (below(8))
		return 48;
	unsigned int size = PICK(sizes);
	memset((char *)attr + 48, 0, 4096 - 48);
	if (size > 48 && size <= 4096 && below(2))
		((unsigned char *)attr)[size - 1] = (unsigned char)(1 + below(255));
	return size;
}

/* A key: an index at the edges of the map, or random bytes. */
static void fill_key(unsigned int key_size, unsigned int max)
{
	unsigned int n = key_size < sizeof(key) ? key_size : sizeof(key);
	for (unsigned int i = 0; i < n; i++)
		key[i] = (unsigned char)next_random();
	if (n < 4)
		return;
	static unsigned int edge[6];
	edge[0] = 0, edge[1] = 1, edge[2] = max - 1, edge[3] = max, edge[4] = 0xffffffff, edge[5] = below(70);
	unsigned int k = below(6) ? edge[below(6)] : next_random();
	memcpy(key, &k, 4);
	if (below(2))
		memset(key + 4, 0, n - 4);
}

/* A pointer for a key or a value: the buffer mostly, else the edges. A
 * value larger than the buffer goes to the arena, which ends in a guard
 * page, or nowhere. */
static unsigned int buffer_pointer(void *buf, unsigned int size, unsigned int room)
{
	if (size >= room)
		return below(2) ? (unsigned int)gen_pointer() : 0x80000000;
	static const unsigned int kernel[] = {0x80000000, 0x80100000, 0xa0000000, 0xc0000000, 0xfffff000};
	switch (below(12)) {
	case 0: return PICK(kernel);
	case 1: return 0;
	case 2: return (unsigned int)gen_pointer();
	case 3: return (unsigned int)buf + 1;
	case 4: return 0x7fffffff - below(64);
	default: return (unsigned int)buf;
	}
}

/* Element commands on a map: lookup, update, delete and next key. */
static void element_commands(long fd, unsigned int key_size, unsigned int value_size, unsigned int max)
{
	for (unsigned int n = 1 + below(12); n; n--) {
		unsigned int cmd = 1 + below(4);
		memset(attr, 0, 48);
		fill_key(key_size, max);
		if (!below(4))
			for (unsigned int i = 0; i < 64; i++)
				value[i] = (unsigned char)next_random();
		attr[0] = below(16) ? (unsigned int)fd : (unsigned int)gen_fd();
		attr[2] = buffer_pointer(key, key_size, 2048);
		attr[3] = below(10) ? 0 : next_random(); /* the high half of the pointer */
		attr[4] = cmd == 4 ? buffer_pointer(key + 2048, key_size, 2048)
				   : buffer_pointer(value, value_size, sizeof(value));
		attr[6] = below(4) ? below(3) : below(2) ? 3 + below(4) : next_random(); /* flags */
		attr[7] = below(10) ? 0 : next_random();
		/* The unused tail made non-zero now and then. */
		if (!below(12))
			attr[8 + below(4)] = next_random();
		bpf(cmd, attr_size());
	}
}

/* A socket filter that looks the map up with a key on its stack, and may
 * change or delete the element: its instructions, and their count. */
static unsigned int filter_program(unsigned int *insns, long fd, unsigned int key_size, unsigned int value_size)
{
	unsigned int n = 0;
	unsigned int stack = (key_size + 3) & ~3u;
#define INSN(code, dst, src, off, imm)                                                                         \
	(insns[2 * n] = (code) | (unsigned int)(dst) << 8 | (unsigned int)(src) << 12 | (unsigned int)(off) << 16, \
	 insns[2 * n + 1] = (unsigned int)(imm), n++)
	unsigned int below_key = stack + ((value_size + 7) & ~7u);
	/* The key on the stack at fp - stack and a value below it, a word at
	 * a time. */
	for (unsigned int off = 0; off < below_key && off < 128; off += 4)
		INSN(0x62, 10, 0, (unsigned short)(-(int)below_key + (int)off), below(3) ? below(8) : next_random());
	INSN(0x18, 1, 1, 0, fd); /* r1 = the map */
	INSN(0, 0, 0, 0, 0);
	INSN(0xbf, 2, 10, 0, 0); /* r2 = fp */
	INSN(0x07, 2, 0, 0, -(int)stack);
	switch (below(3)) {
	case 0: /* lookup, then read the value's first word */
		INSN(0x85, 0, 0, 0, 1);
		INSN(0x15, 0, 0, 1, 0);
		INSN(0x61, 0, 0, below(4) ? 0 : (unsigned short)(value_size - 4), 0);
		break;
	case 1: /* update with a value from the stack below the key */
		INSN(0xbf, 3, 10, 0, 0);
		INSN(0x07, 3, 0, 0, -(int)below_key);
		INSN(0xb7, 4, 0, 0, below(4));
		INSN(0x85, 0, 0, 0, 2);
		break;
	default: /* delete */
		INSN(0x85, 0, 0, 0, 3);
	}
	INSN(0xb7, 0, 0, 0, 0xffff);
	INSN(0x95, 0, 0, 0, 0);
#undef INSN
	return n;
}

/* The map's lookups from a socket filter as a datagram passes. */
static void filter_traffic(long fd, unsigned int key_size, unsigned int value_size)
{
	static unsigned int insns[2 * 64];
	static char log[512];
	int pair[2];
	unsigned int n = filter_program(insns, fd, key_size, value_size);
	memset(attr, 0, 48);
	attr[0] = 1; /* socket filter */
	attr[1] = n;
	attr[2] = (unsigned int)insns;
	attr[6] = below(4) ? 0 : 1;
	attr[7] = sizeof(log);
	attr[8] = (unsigned int)log;
	long prog = bpf(5, 48);
	if (prog < 0)
		return;
	if (!__syscall4(SYS_socketpair, AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, (long)pair)) {
		int pfd = (int)prog;
		__syscall6(SYS_setsockopt, pair[1], SOL_SOCKET, SO_ATTACH_BPF, (long)&pfd, 4, 0);
		for (unsigned int i = 1 + below(4); i; i--) {
			__syscall6(SYS_sendto, pair[0], (long)value, 1 + below(64), MSG_DONTWAIT, 0, 0);
			__syscall6(SYS_recvfrom, pair[1], (long)value, 128, MSG_DONTWAIT, 0, 0);
		}
		__syscall1(SYS_close, pair[0]);
		__syscall1(SYS_close, pair[1]);
	}
	__syscall1(SYS_close, prog);
}

long bpf_case(void)
{
	unsigned int type = below(8) ? 1 + below(2) : below(4) ? below(32) : next_random();
	unsigned int key_size = below(3) ? 4 : PICK(key_sizes);
	unsigned int value_size = below(4) ? PICK(value_sizes) : 1 + below(256);
	unsigned int max = below(3) ? PICK(entry_counts) : 1 + below(100);
	if (below(10) == 0)
		key_size = next_random(), value_size = next_random(), max = next_random();
	int spare = !too_big_to_spare(footprint(type, key_size, value_size, max));
	if (!spare)
		max = 1 + below(8);
	unsigned long long bytes = footprint(type, key_size, value_size, max);
	if (too_big_to_spare(bytes))
		return 0;
	memset(attr, 0, 48);
	attr[0] = type, attr[1] = key_size, attr[2] = value_size, attr[3] = max;
	if (!below(10))
		attr[4 + below(8)] = next_random();
	long fd = bpf(0, attr_size());
	if (fd < 0)
		return fd;
	element_commands(fd, key_size, value_size, max);
	if (!below(3) && key_size <= 64 && value_size <= 64)
		filter_traffic(fd, key_size, value_size);
	/* What the board can easily keep stays for the calls; the rest goes. */
	if (bytes <= 65536 && pool_add(fd) >= 0)
		return fd;
	__syscall1(SYS_close, fd);
	return 0;
}
