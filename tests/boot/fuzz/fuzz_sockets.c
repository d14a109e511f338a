/*
 * The socket layer's pseudo-calls: sockets of the Unix, inet, netlink and
 * packet families with every type and protocols 0-300, options of every
 * level with odd lengths and kernel addresses, messages with ancillary
 * data, netlink messages of every size up to and past a page with nested
 * attributes of odd lengths, packet rings of every version and what a
 * program does with them, classic and extended BPF programs attached to
 * sockets and bpf maps, loopback TCP connections and Unix sockets passed
 * over their own connections. What they open joins the descriptor pool.
 * Everything is non-blocking or bounded by the worker's alarm.
 */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fuzz.h"

#define SYS_recvfrom 4176
#define SYS_poll 4188
#define SYS_accept4 4334
#define SYS_bpf 4355

#define AF_INET 2
#define AF_NETLINK 16
#define AF_PACKET 17
#define SOL_PACKET 263
#define LOOPBACK 0x0100007f /* 127.0.0.1 in network order */

const char *const sock_call_names[NSOCK_CALLS] = {
	"sock:socket", "sock:option", "sock:netlink", "sock:message", "sock:ring",
	"sock:bpf",    "sock:tcp",    "sock:unix",    "sock:datagram",
};

/* The data of the messages and options, and what comes back. */
static unsigned char out[70000];
static unsigned char in[16384];

static long sys_socket(long family, long type, long protocol)
{
	long s = __syscall3(SYS_socket, family, type | SOCK_NONBLOCK, protocol);
	pool_add(s);
	return s;
}

static long close_fd(long fd)
{
	for (int i = 0; i < pool_size; i++)
		if (pool[i] == fd) {
			pool_forget(i);
			break;
		}
	return __syscall1(SYS_close, fd);
}

static void random_bytes(unsigned char *p, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		p[i] = (unsigned char)next_random();
}

/* Lengths of the sizes the parsers test, and those around them. */
static unsigned int odd_length(void)
{
	static const unsigned int lengths[] = {0,  1,  2,  3,  4,  5,  6,   7,   8,    9,    12,   15,   16,
					       17, 20, 24, 28, 31, 32, 63,  64,  127,  128,  255,  256,  1024,
					       4095, 4096, 4097, 8192, 65536, 0x7fffffff, 0x80000000, 0xffffffff};
	return below(6) ? lengths[below(sizeof(lengths) / sizeof(lengths[0]))] : below(300);
}

/* A pointer for a value: mostly the data, sometimes kernel space, the
 * first page, a misaligned or a random one. */
static long value_pointer(void *data)
{
	static const unsigned long kernel[] = {0x80000000, 0x80100000, 0x80400000, 0xa0000000, 0xc0000000, 0xfffff000};
	switch (below(12)) {
	case 0: return (long)kernel[below(sizeof(kernel) / sizeof(kernel[0]))] + (long)(below(4096) & ~3u);
	case 1: return 0;
	case 2: return gen_pointer();
	case 3: return (long)data + 1;
	default: return (long)data;
	}
}

/* ---- Sockets ------------------------------------------------------------------------------- */

static long family_protocol(long family)
{
	static const long inet[] = {0, 0, 1, 2, 4, 6, 17, 41, 47, 50, 103, 132, 136, 255, 256};
	static const long netlink[] = {0, 0, 4, 9, 10, 15, 16, 2};
	/* Ethertypes in network order: all, IPv4, ARP, the tests' own. */
	static const long packet[] = {0x0300, 0x0008, 0x0608, 0xb588, 0, 0x0081};
	if (!below(5))
		return (long)below(301);
	switch (family) {
	case AF_INET: return inet[below(sizeof(inet) / sizeof(inet[0]))];
	case AF_NETLINK: return below(3) ? netlink[below(sizeof(netlink) / sizeof(netlink[0]))] : (long)below(32);
	case AF_PACKET: return packet[below(sizeof(packet) / sizeof(packet[0]))];
	default: return below(4) ? 0 : (long)below(3);
	}
}

static long sock_socket(void)
{
	static const long families[] = {AF_UNIX, AF_INET, AF_NETLINK, AF_PACKET};
	static const long types[] = {1, 2, 3, 4, 5, 6, 10};
	long family = below(12) ? families[below(4)] : gen_family();
	long type = below(10) ? types[below(sizeof(types) / sizeof(types[0]))] : (long)below(16);
	if (!below(8))
		type |= 0x80000;
	if (below(10))
		return sys_socket(family, type, family_protocol(family));
	/* A pair, where the family has them. */
	int fds[2] = {-1, -1};
	long r = __syscall4(SYS_socketpair, family, type | SOCK_NONBLOCK, family_protocol(family), (long)fds);
	if (!r) {
		pool_add(fds[0]);
		pool_add(fds[1]);
	}
	return r;
}

/* A socket of the pool, or a fresh one now and then. */
static long some_socket(void)
{
	if (pool_size && below(4))
		return pool[below((unsigned int)pool_size)];
	return sock_socket();
}

/* ---- Options ------------------------------------------------------------------------------- */

/* A value an option may well take: small numbers, structures of
 * addresses, a program, or random bytes. */
static void option_value(unsigned char *v)
{
	unsigned int *w = (unsigned int *)v;
	random_bytes(v, 64);
	switch (below(8)) {
	case 0: w[0] = below(4); break;
	case 1: w[0] = (unsigned int)gen_int(); break;
	case 2: /* a group and an interface: 224.0.0.1 on 127.0.0.1 */
		w[0] = 0x010000e0, w[1] = LOOPBACK, w[2] = below(3);
		break;
	case 3: { /* a classic program of a few instructions */
		static unsigned int prog[16];
		for (int i = 0; i < 16; i += 2) {
			prog[i] = below(3) ? 0x06 : next_random(); /* ret */
			prog[i + 1] = below(2) ? 0xffff : next_random();
		}
		w[0] = 1 + below(8), w[1] = (unsigned int)prog;
		break;
	}
	case 4: w[0] = 1, w[1] = below(3); break; /* a linger */
	default: break;
	}
}

static long sock_option(void)
{
	static const long levels[] = {SOL_SOCKET, SOL_SOCKET, 0, 0, 6, 17, 136, 255, SOL_PACKET, 270, 1, 41};
	long fd = some_socket();
	long level = below(10) ? levels[below(sizeof(levels) / sizeof(levels[0]))] : (long)next_random();
	long name = below(10) ? (long)below(72) : below(2) ? (long)next_random() : 0x1000 + (long)below(64);
	option_value(out);
	if (below(2))
		return __syscall6(SYS_setsockopt, fd, level, name, value_pointer(out), odd_length(), 0);
	int len = (int)odd_length();
	long len_at = below(8) ? (long)&len : value_pointer(&len);
	return __syscall6(SYS_getsockopt, fd, level, name, value_pointer(in), len_at, 0);
}

/* ---- Netlink ------------------------------------------------------------------------------- */

/* Attributes from at to end, nested up to depth: lengths that are odd,
 * short, past the end or zero now and then. The end reached. */
static unsigned char *attributes(unsigned char *at, unsigned char *end, int depth)
{
	while (at + 4 <= end && below(12)) {
		unsigned int room = (unsigned int)(end - at);
		unsigned int len = 4 + below(below(4) ? 24 : 300);
		unsigned short type = (unsigned short)(below(4) ? below(40) : next_random());
		if (len > room)
			len = room;
		unsigned char *value = at + 4;
		if (depth < 4 && len > 8 && !below(3)) {
			type |= below(2) ? 0x8000 : 0;
			attributes(value, at + len, depth + 1);
		} else {
			random_bytes(value, len - 4);
		}
		unsigned short told = (unsigned short)len;
		switch (below(16)) {
		case 0: told = (unsigned short)(len + 1 + below(8)); break; /* past its room */
		case 1: told = (unsigned short)below(4); break;	 /* shorter than a header */
		case 2: told = 0xffff; break;
		default: break;
		}
		memcpy(at, &told, 2);
		memcpy(at + 2, &type, 2);
		/* Aligned to 4 mostly, sometimes not at all. */
		at += below(4) ? (len + 3) & ~3u : len;
	}
	return at;
}

/* Modifying requests of routing netlink (new, delete, set: every type
 * but the fourth of each group of four from 16) a root worker sends
 * without the request flag, so that the walker parses them and nothing
 * changes the configuration every batch shares. */
static int modifies_configuration(int protocol, unsigned short type)
{
	return worker_uid == 0 && protocol == 0 && type >= 16 && (type & 3) != 2;
}

static unsigned int netlink_message(unsigned char *at, unsigned int size, int protocol)
{
	static const unsigned short types[] = {16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 28, 29, 30, 32, 33, 34,
					       36, 37, 38, 40, 41, 42, 44, 46, 68, 72, 74, 78, 80, 82, 88, 1, 2, 3};
	static const unsigned short flags[] = {0x1, 0x5, 0x301, 0x305, 0x501, 0x601, 0x201, 0x0, 0x1f};
	if (size < 16)
		size = 16;
	unsigned int len = size;
	unsigned short type = below(6) ? types[below(sizeof(types) / sizeof(types[0]))] : (unsigned short)next_random();
	unsigned short flag = below(6) ? flags[below(sizeof(flags) / sizeof(flags[0]))] : (unsigned short)next_random();
	if (modifies_configuration(protocol, type))
		flag &= (unsigned short)~1;
	unsigned int seq = next_random(), pid = below(4) ? 0 : next_random();
	/* A family header of its usual sizes, then attributes. */
	unsigned int header = below(4) ? 4 * below(7) : below(40);
	if (16 + header > size)
		header = size - 16;
	random_bytes(at + 16, header);
	if (header >= 1 && below(2))
		at[16] = (unsigned char)(below(3) ? 2 : below(32)); /* the family */
	attributes(at + 16 + header, at + size, 0);
	switch (below(12)) {
	case 0: len = size + 1 + below(64); break;
	case 1: len = below(16); break;
	case 2: len = 0xffffffff; break;
	case 3: len = size - (size > 20 ? below(4) : 0); break;
	default: break;
	}
	memcpy(at, &len, 4);
	memcpy(at + 4, &type, 2);
	memcpy(at + 6, &flag, 2);
	memcpy(at + 8, &seq, 4);
	memcpy(at + 12, &pid, 4);
	return size;
}

static unsigned int netlink_size(void)
{
	static const unsigned int sizes[] = {16,   17,   20,   24,   32,   36,   100,  1024, 3900, 3919,
					     3920, 3921, 4000, 4080, 4096, 4097, 5000, 8192, 16384, 32768, 65536};
	return below(3) ? sizes[below(sizeof(sizes) / sizeof(sizes[0]))] : 16 + below(9000);
}

static long drain(long fd)
{
	long r = 0;
	for (unsigned int n = below(5); n; n--) {
		static const unsigned int room[] = {0, 1, 16, 20, 100, 4096, 16384};
		unsigned int flags = MSG_DONTWAIT | (below(4) ? 0 : MSG_PEEK) | (below(4) ? 0 : MSG_TRUNC);
		r = __syscall6(SYS_recvfrom, fd, (long)in, room[below(sizeof(room) / sizeof(room[0]))], flags, 0, 0);
		if (r < 0)
			break;
	}
	return r;
}

static long sock_netlink(void)
{
	static const int protocols[] = {0, 0, 0, 0, 4, 9, 10, 10, 15, 16, 16};
	int protocol = below(5) ? protocols[below(sizeof(protocols) / sizeof(protocols[0]))] : (int)below(32);
	long fd = sys_socket(AF_NETLINK, below(4) ? 3 : 2, protocol);
	if (fd < 0)
		return fd;
	if (below(3)) {
		unsigned int addr[3] = {AF_NETLINK, below(2) ? 0 : next_random(), below(2) ? 0 : next_random()};
		__syscall3(SYS_bind, fd, (long)addr, below(8) ? 12 : odd_length());
	}
	if (!below(4))
		__syscall6(SYS_setsockopt, fd, 270, 1 + below(12), value_pointer(out), odd_length(), 0);
	unsigned int total = 0, size = netlink_size();
	/* One message or several in one datagram. */
	for (unsigned int n = below(4) ? 1 : 2 + below(3); n && total + 16 <= sizeof(out); n--) {
		unsigned int room = (unsigned int)sizeof(out) - total;
		unsigned int one = n == 1 ? size : 16 + below(200);
		total += netlink_message(out + total, one < room ? one : room, protocol);
		total = (total + 3) & ~3u;
	}
	unsigned int to[3] = {AF_NETLINK, below(6) ? 0 : next_random(), below(6) ? 0 : next_random()};
	long r = __syscall6(SYS_sendto, fd, below(20) ? (long)out : gen_pointer(), total, MSG_DONTWAIT, (long)to, 12);
	drain(fd);
	if (below(2))
		close_fd(fd);
	return r;
}

/* ---- Messages with ancillary data -------------------------------------------------------------- */

/* Control messages at `at`: descriptors, credentials, IP's own (TTL,
 * TOS, packet information, options) and random ones, with lengths that
 * lie now and then. Their length. */
static unsigned int control_messages(unsigned char *at)
{
	static const unsigned int kinds[][2] = {{SOL_SOCKET, 1}, {SOL_SOCKET, 2}, {0, 1}, {0, 2}, {0, 8},
						{0, 7},		 {0, 4},	 {SOL_SOCKET, 29}, {0, 22}};
	unsigned int total = 0;
	for (unsigned int n = 1 + below(3); n && total < 512; n--) {
		unsigned int *h = (unsigned int *)(at + total);
		unsigned int data = below(3) ? 4 * (1 + below(4)) : below(48);
		unsigned int k = below(10);
		h[1] = k < 9 ? kinds[k][0] : next_random();
		h[2] = k < 9 ? kinds[k][1] : next_random();
		random_bytes((unsigned char *)(h + 3), data);
		if (h[1] == SOL_SOCKET && h[2] == 1)
			for (unsigned int i = 0; i < data / 4; i++)
				h[3 + i] = (unsigned int)gen_fd();
		if (h[1] == SOL_SOCKET && h[2] == 2) {
			data = 12;
			h[3] = (unsigned int)getpid(), h[4] = getuid(), h[5] = getgid();
			if (!below(4))
				h[3 + below(3)] = (unsigned int)gen_int();
		}
		if (h[1] == 0 && h[2] == 8) { /* packet information: an interface and a source */
			data = 12;
			h[3] = below(3), h[4] = LOOPBACK, h[5] = below(2) ? LOOPBACK : next_random();
		}
		h[0] = 12 + data;
		if (!below(12))
			h[0] = odd_length();
		total += (12 + data + 3) & ~3u;
	}
	return total;
}

static long sock_message(void)
{
	long fd = some_socket();
	static unsigned char control[600];
	unsigned int port = below(2) ? 7 + below(3) : next_random();
	unsigned int to[4] = {AF_INET | (port & 0xffff) << 16, LOOPBACK, 0, 0};
	if (below(3) == 0)
		to[0] = AF_UNIX, to[1] = next_random();
	unsigned int iov[4] = {(unsigned int)out, below(4) ? below(2000) : odd_length(), (unsigned int)out + 4096,
			       below(3000)};
	unsigned int msg[7] = {below(3) ? (unsigned int)to : 0, below(8) ? 16 : odd_length(), (unsigned int)iov,
			       1 + below(2), (unsigned int)control, control_messages(control), 0};
	if (!below(10))
		msg[4] = (unsigned int)value_pointer(control);
	random_bytes(out, 64);
	long r = __syscall3(SYS_sendmsg, fd, (long)msg, MSG_DONTWAIT | (below(4) ? 0 : 0x8000 /* MORE */));
	/* And something back, with room for some control messages or not. */
	unsigned int riov[2] = {(unsigned int)in, below(4) ? sizeof(in) : below(64)};
	unsigned int rmsg[7] = {(unsigned int)out, 16, (unsigned int)riov, 1, (unsigned int)control, below(4) * 24, 0};
	__syscall3(SYS_recvmsg, fd, (long)rmsg, MSG_DONTWAIT | (below(4) ? 0 : 0x2000 /* ERRQUEUE */));
	return r;
}

/* ---- Packet rings -------------------------------------------------------------------------------- */

struct ring_request {
	unsigned int block_size, block_count, frame_size, frame_count;
	unsigned int retire_ms, priv_size, features;
};

/* A geometry: mostly one that holds (small, so that rings fit the board
 * many times over), sometimes numbers that do not fit together. */
static void ring_geometry(struct ring_request *r)
{
	static const unsigned int frames[] = {2048, 1024, 4096, 256, 512, 8192, 2032, 16, 48};
	r->block_size = 4096u << below(3);
	r->frame_size = frames[below(sizeof(frames) / sizeof(frames[0]))];
	/* Now and then frames past 64 KiB, for loopback's MTU: one per block
	 * of 72 or 128 KiB (more than 17 pages of data), or two of 64 KiB. */
	if (!below(16)) {
		static const unsigned int big[][2] = {{73728, 73728}, {131072, 69632}, {131072, 65536}, {131072, 73744}};
		unsigned int k = below(sizeof(big) / sizeof(big[0]));
		r->block_size = big[k][0];
		r->frame_size = big[k][1];
	}
	r->block_count = 1 + below(4);
	unsigned int per_block = r->frame_size ? r->block_size / r->frame_size : 0;
	r->frame_count = per_block * r->block_count;
	r->retire_ms = below(3) ? below(20) : next_random();
	r->priv_size = below(3) ? 0 : below(2) ? below(64) : next_random();
	r->features = below(2);
	switch (below(10)) {
	case 0: r->frame_count += 1; break;
	case 1: r->block_size = 4096 * below(3) + below(2) * 100; break;
	case 2: r->block_count = next_random(); break; /* refused: the counts do not agree */
	case 3: r->frame_size = next_random(); break;
	case 4: r->block_count = 0, r->frame_count = below(2); break;
	default: break;
	}
}

static long ring_size(const struct ring_request *r) { return (long)r->block_size * (long)r->block_count; }

static long sock_ring(void)
{
	if (!below(32))
		return ring_race();
	if (!below(32))
		return ring_bounds();
	long fd = sys_socket(AF_PACKET, below(2) ? 3 : 1, below(2) ? 0x0300 : 0);
	if (fd < 0)
		return fd;
	int version = below(5) ? (int)below(3) : (int)next_random();
	__syscall6(SYS_setsockopt, fd, SOL_PACKET, 10 /* VERSION */, (long)&version, 4, 0);
	if (!below(4)) {
		int v = below(2) ? (int)below(64) : (int)next_random();
		__syscall6(SYS_setsockopt, fd, SOL_PACKET, 12 + 2 * below(2) /* RESERVE, LOSS */, (long)&v, 4, 0);
	}
	int has_off = !below(4);
	if (has_off)
		__syscall6(SYS_setsockopt, fd, SOL_PACKET, 19 /* TX_HAS_OFF */, (long)&has_off, 4, 0);
	if (below(2)) {
		/* lo (1), eth0 (2) or no device. */
		unsigned int sll[5] = {AF_PACKET | (below(2) ? 0x0300u : 0u) << 16, below(3), 0, 0, 0};
		__syscall3(SYS_bind, fd, (long)sll, 20);
	}
	struct ring_request rx, tx;
	ring_geometry(&rx);
	ring_geometry(&tx);
	long rx_ok = below(3) ? __syscall6(SYS_setsockopt, fd, SOL_PACKET, 5, (long)&rx, version == 2 ? 28 : 16, 0) : -1;
	long tx_ok = below(2) ? __syscall6(SYS_setsockopt, fd, SOL_PACKET, 13, (long)&tx, version == 2 ? 28 : 16, 0) : -1;
	long size = (rx_ok == 0 ? ring_size(&rx) : 0) + (tx_ok == 0 ? ring_size(&tx) : 0);
	if (!below(8))
		size += 4096 * (below(2) ? 1 : -1);
	if (size <= 0 || size > (4L << 20))
		return rx_ok;
	long map = __syscall6(SYS_mmap, 0, size, 3, 1 /* MAP_SHARED */, fd, below(10) ? 0 : 4096);
	if (map < 0 && map > -4096)
		return map;
	if (tx_ok == 0) {
		/* Frames to send: lengths that fit, that do not, and lies. */
		unsigned char *ring = (unsigned char *)map + (rx_ok == 0 ? ring_size(&rx) : 0);
		unsigned int frames = tx.frame_count < 8 ? tx.frame_count : 8;
		for (unsigned int i = 0; i < frames; i++) {
			unsigned int *h = (unsigned int *)(ring + i * tx.frame_size);
			if ((unsigned char *)(h + 8) > ring + ring_size(&tx))
				break;
			random_bytes((unsigned char *)(h + 8), 64 < tx.frame_size - 32 ? 64 : tx.frame_size - 32);
			h[1] = below(3) ? 14 + below(100) : odd_length();
			if (tx.frame_size > 65536 && below(2))
				h[1] = 65530 + below(30); /* about the MTU of lo */
			/* The data's offset (with TX_HAS_OFF): near a page's end too. */
			((unsigned short *)h)[6] = ((unsigned short *)h)[7] =
				(unsigned short)(below(2) ? 32 + 16 * below(8) : 4000 + below(96));
			h[0] = below(4) ? 1 : next_random();
		}
		unsigned int sll[5] = {AF_PACKET | 0x0300u << 16, 1 + below(2), 0x06000001, 0, 0};
		__syscall6(SYS_sendto, fd, 0, 0, below(2) ? MSG_DONTWAIT : 0, below(2) ? (long)sll : 0, 20);
	}
	struct {
		int fd;
		short events, revents;
	} p = {(int)fd, 5, 0};
	__syscall3(SYS_poll, (long)&p, 1, 0);
	if (!below(4)) {
		unsigned int fanout = below(16) | below(6) << 16 | (below(3) ? 0 : 0x10u << 24);
		__syscall6(SYS_setsockopt, fd, SOL_PACKET, 18, (long)&fanout, 4, 0);
	}
	if (below(3))
		__syscall2(SYS_munmap, map, size);
	if (below(2))
		close_fd(fd);
	return 0;
}

/* ---- BPF ----------------------------------------------------------------------------------------- */

/* A classic program: real operations with random fields mostly, and a
 * return at the end now and then. */
static unsigned int classic_program(unsigned int *insns, unsigned int max)
{
	static const unsigned short codes[] = {0x00, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x61, 0x80, 0x01, 0x02,
					       0x03, 0x04, 0x0c, 0x14, 0x24, 0x34, 0x44, 0x54, 0x64, 0x74, 0x84, 0x94,
					       0x05, 0x15, 0x25, 0x35, 0x45, 0x1d, 0x06, 0x16, 0x07, 0x87, 0xb1};
	unsigned int n = 1 + below(max);
	for (unsigned int i = 0; i < n; i++) {
		unsigned short code = below(8) ? codes[below(sizeof(codes) / sizeof(codes[0]))] : (unsigned short)next_random();
		unsigned char jt = (unsigned char)below(below(4) ? 4 : 256), jf = (unsigned char)below(below(4) ? 4 : 256);
		unsigned int k = below(3) ? below(64) : below(2) ? 0xfffff000 + below(0x1000) : next_random();
		insns[2 * i] = code | (unsigned int)jt << 16 | (unsigned int)jf << 24;
		insns[2 * i + 1] = k;
	}
	if (below(4))
		insns[2 * (n - 1)] = 0x06, insns[2 * (n - 1) + 1] = below(2) ? 0xffff : 0;
	return n;
}

/* An extended program of socket-filter type: loads, ALU and jumps with
 * random registers and offsets, helper calls, and an exit. */
static unsigned int extended_program(unsigned int *insns, unsigned int max)
{
	static const unsigned char codes[] = {0xb7, 0xbf, 0x07, 0x0f, 0x17, 0x27, 0x57, 0x67, 0x77, 0xa7, 0x61, 0x69,
					      0x71, 0x79, 0x63, 0x7b, 0x62, 0x05, 0x15, 0x1d, 0x25, 0x55, 0x85, 0x95,
					      0x18, 0x30, 0x28, 0x20, 0x40, 0xdc, 0xd4, 0x84, 0x37, 0xc7};
	unsigned int n = 1 + below(max);
	for (unsigned int i = 0; i < n; i++) {
		unsigned char code = below(8) ? codes[below(sizeof(codes) / sizeof(codes[0]))] : (unsigned char)next_random();
		unsigned char regs = (unsigned char)(below(4) ? below(11) | below(11) << 4 : next_random());
		unsigned short off = (unsigned short)(below(3) ? below(16) - 8 : next_random());
		unsigned int imm = below(3) ? below(32) : next_random();
		insns[2 * i] = code | (unsigned int)regs << 8 | (unsigned int)off << 16;
		insns[2 * i + 1] = imm;
	}
	if (below(4)) {
		insns[0] = 0xb7, insns[1] = below(2) ? 0 : 0xffff; /* r0 = imm */
		insns[2 * (n - 1)] = 0x95, insns[2 * (n - 1) + 1] = 0; /* exit */
	}
	return n;
}

static long sock_bpf(void)
{
	static unsigned int insns[2 * 80];
	long fd = some_socket();
	switch (below(4)) {
	case 0: { /* a classic filter on a socket (or its removal) */
		unsigned int n = classic_program(insns, below(8) ? 16 : 70);
		unsigned int prog[2] = {below(10) ? n : odd_length(), (unsigned int)insns};
		if (!below(6))
			return __syscall6(SYS_setsockopt, fd, SOL_SOCKET, 27 /* DETACH_FILTER */, (long)prog, 8, 0);
		return __syscall6(SYS_setsockopt, fd, below(6) ? SOL_SOCKET : SOL_PACKET, below(6) ? 26 : 18,
				  value_pointer(prog), below(8) ? 8 : odd_length(), 0);
	}
	case 1: { /* an extended socket filter loaded, then attached */
		static char log[256];
		unsigned int n = extended_program(insns, below(8) ? 12 : 64);
		unsigned int attr[12] = {below(8) ? 1 : below(12), n, (unsigned int)insns, (unsigned int)"GPL",
					 below(4) ? 0 : 1 + below(2), below(4) ? 0 : sizeof(log), (unsigned int)log, 0};
		long prog = __syscall3(SYS_bpf, 5 /* PROG_LOAD */, (long)attr, below(8) ? 48 : odd_length());
		if (prog < 0)
			return prog;
		pool_add(prog);
		int pfd = (int)prog;
		return __syscall6(SYS_setsockopt, fd, SOL_SOCKET, 50 /* ATTACH_BPF */, (long)&pfd, 4, 0);
	}
	case 2: { /* a map of a size that may or may not be had */
		static const unsigned int values[] = {4, 8, 64, 256, 4096, 65536, 0x10000000, 0};
		unsigned int attr[12] = {1 + below(4), below(4) ? 4 : odd_length(), values[below(8)],
					 below(3) ? 1 + below(64) : odd_length(), below(4) ? 0 : next_random()};
		/* Nothing that fits the board and more than it can spare. */
		if ((unsigned long long)attr[2] * attr[3] > (1u << 20) && (unsigned long long)attr[2] * attr[3] < (1ull << 28))
			attr[3] = 1;
		long map = __syscall3(SYS_bpf, 0 /* MAP_CREATE */, (long)attr, below(8) ? 48 : odd_length());
		if (map < 0)
			return map;
		pool_add(map);
		unsigned int key = below(4), op[8] = {(unsigned int)map, 0, (unsigned int)&key, 0, (unsigned int)out,
						       below(3), 0, 0};
		random_bytes(out, 256);
		for (unsigned int n = below(6); n; n--) {
			op[4] = (unsigned int)value_pointer(out);
			key = below(4) ? below(70) : next_random();
			__syscall3(SYS_bpf, 1 + below(4) /* lookup, update, delete, next key */, (long)op, 32);
		}
		return map;
	}
	default: /* a filter on a message's way: send, then read */
		__syscall6(SYS_sendto, fd, (long)out, below(200), MSG_DONTWAIT, 0, 0);
		return drain(fd);
	}
}

/* ---- Loopback TCP -------------------------------------------------------------------------------- */

static long sock_tcp(void)
{
	long ls = sys_socket(AF_INET, 2, 0);
	if (ls < 0)
		return ls;
	unsigned int port = 20000 + below(64);
	unsigned int addr[4] = {AF_INET | (port >> 8 | (port & 0xff) << 8) << 16, LOOPBACK, 0, 0};
	int one = 1;
	__syscall6(SYS_setsockopt, ls, SOL_SOCKET, 4 /* REUSEADDR */, (long)&one, 4, 0);
	if (__syscall3(SYS_bind, ls, (long)addr, 16) || __syscall2(SYS_listen, ls, below(4))) {
		close_fd(ls);
		return -1;
	}
	long c = sys_socket(AF_INET, 2, 0);
	for (unsigned int n = below(3); n; n--) {
		int v = below(2) ? (int)below(4) : (int)gen_int();
		__syscall6(SYS_setsockopt, c, 6, 1 + below(30), (long)&v, below(6) ? 4 : odd_length(), 0);
	}
	__syscall3(SYS_connect, c, (long)addr, 16);
	long a = __syscall4(SYS_accept4, ls, 0, 0, SOCK_NONBLOCK);
	pool_add(a);
	for (unsigned int n = below(5); n; n--) {
		long from = below(2) ? c : a;
		unsigned int len = below(3) ? below(5000) : below(2) ? 65536 : below(300);
		__syscall6(SYS_sendto, from, (long)out, len, MSG_DONTWAIT | (below(4) ? 0 : 0x8000), 0, 0);
		if (below(2))
			__syscall6(SYS_recvfrom, from == c ? a : c, (long)in, sizeof(in), MSG_DONTWAIT | (below(8) ? 0 : 1), 0,
				   0);
	}
	if (!below(4)) {
		int linger[2] = {1, 0};
		__syscall6(SYS_setsockopt, below(2) ? c : a, SOL_SOCKET, 0x80 /* LINGER */, (long)linger, 8, 0);
	}
	if (!below(3))
		__syscall2(SYS_shutdown, below(2) ? c : a, below(3));
	/* Closed in some order, or left to the pool. */
	long order[3] = {ls, c, a};
	for (unsigned int i = 0; i < 3; i++) {
		unsigned int j = below(3);
		long t = order[i];
		order[i] = order[j];
		order[j] = t;
	}
	for (unsigned int i = below(4); i < 3; i++)
		if (order[i] >= 0)
			close_fd(order[i]);
	return a;
}

/* ---- Unix sockets passed over their own connections ---------------------------------------------- */

static long send_descriptor(long over, long fd)
{
	unsigned int control[4] = {16, SOL_SOCKET, 1, (unsigned int)fd};
	char byte = 'u';
	unsigned int iov[2] = {(unsigned int)&byte, 1};
	unsigned int msg[7] = {0, 0, (unsigned int)iov, 1, (unsigned int)control, 16, 0};
	return __syscall3(SYS_sendmsg, over, (long)msg, MSG_DONTWAIT);
}

static long sock_unix(void)
{
	static const long types[] = {1, 2, 5};
	long type = types[below(3)];
	if (below(2)) {
		/* A listener, a connection waiting in its queue, descriptors
		 * (the listener's own among them) sent over it. */
		unsigned short name[8] = {AF_UNIX, 0, 0, 0, 0, 0, 0, 0};
		unsigned int tag = below(16);
		memcpy((char *)name + 3, &tag, 4);
		long l = sys_socket(AF_UNIX, type == 1 ? 2 : type, 0);
		long c = sys_socket(AF_UNIX, type == 1 ? 2 : type, 0);
		__syscall3(SYS_bind, l, (long)name, 7);
		__syscall2(SYS_listen, l, below(3));
		__syscall3(SYS_connect, c, (long)name, 7);
		for (unsigned int n = 1 + below(3); n; n--)
			send_descriptor(c, below(2) ? l : below(2) ? c : gen_fd());
		if (below(2))
			pool_add(__syscall4(SYS_accept4, l, 0, 0, SOCK_NONBLOCK));
		if (below(4))
			close_fd(l);
		if (below(4))
			close_fd(c);
		return 0;
	}
	/* A pair that carries itself, each end the other, or more. */
	int p[2] = {-1, -1};
	long r = __syscall4(SYS_socketpair, AF_UNIX, type | SOCK_NONBLOCK, 0, (long)p);
	if (r)
		return r;
	for (unsigned int n = 1 + below(4); n; n--)
		send_descriptor(p[below(2)], below(3) ? p[below(2)] : gen_fd());
	if (below(3)) {
		__syscall1(SYS_close, p[0]);
		__syscall1(SYS_close, p[1]);
	} else {
		pool_add(p[0]);
		pool_add(p[1]);
	}
	return 0;
}

/* ---- Datagrams on loopback: UDP, raw and ping sockets ------------------------------------------- */

static long sock_datagram(void)
{
	static const long kinds[][2] = {{1, 17}, {1, 0}, {3, 1}, {3, 17}, {3, 255}, {2, 1}, {1, 136}, {3, 2}};
	unsigned int k = below(sizeof(kinds) / sizeof(kinds[0]));
	long fd = sys_socket(AF_INET, kinds[k][0], kinds[k][1]);
	if (fd < 0)
		return fd;
	unsigned int port = below(2) ? 7 : 20000 + below(64);
	unsigned int to[4] = {AF_INET | (port >> 8 | (port & 0xff) << 8) << 16, below(8) ? LOOPBACK : next_random(), 0, 0};
	if (below(2))
		__syscall3(SYS_bind, fd, (long)to, 16);
	if (!below(3)) {
		int v = below(2) ? (int)below(256) : (int)gen_int();
		__syscall6(SYS_setsockopt, fd, below(3) ? 0 : 17, below(50), (long)&v, below(6) ? 4 : odd_length(), 0);
	}
	random_bytes(out, 64);
	if (kinds[k][0] == 2 && kinds[k][1] == 1)
		out[0] = 8, out[1] = 0; /* an echo request */
	for (unsigned int n = 1 + below(3); n; n--) {
		unsigned int len = below(4) ? below(1600) : below(2) ? 65507 + below(40) : 2000 + below(30000);
		__syscall6(SYS_sendto, fd, (long)out, len, MSG_DONTWAIT | (below(5) ? 0 : 0x8000), (long)to, 16);
	}
	return drain(fd);
}

static long sock_call(unsigned int k)
{
	switch (k) {
	case 0: return sock_socket();
	case 1: return sock_option();
	case 2: return sock_netlink();
	case 3: return sock_message();
	case 4: return sock_ring();
	case 5: return sock_bpf();
	case 6: return sock_tcp();
	case 7: return sock_unix();
	default: return sock_datagram();
	}
}

long run_sock_call(unsigned int k)
{
	unsigned int main_state = stream_branch();
	long r = sock_call(k);
	stream_return(main_state);
	return r;
}
