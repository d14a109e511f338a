/*
 * Packet sockets from user mode on the shipped kernel, over the loopback
 * device: creation rights, binding, frames read with their packet type by
 * destination and the outgoing copies, raw sends byte-exact and their
 * length limits, statistics, the options, a device going down and up,
 * /proc/net/packet, memory-mapped rings and fanout groups.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nl_test.h"

#include <linux/rtnetlink.h>

#define AF_PACKET 17
#define SOL_PACKET 263
#define PACKET_STATISTICS 6
#define PACKET_AUXDATA 8
#define PACKET_VERSION 10
#define PACKET_HDRLEN 11
#define PACKET_ACCEPT_MASK 21
#define PACKET_RESERVE 12
#define ETH_P_ALL 0x0300 /* network order */
/* The error numbers in this file are those of MIPS Linux (121, 127 and 97, where the generic table
   has 94, 100 and 90). The checks compare exact values, so they hold on that ABI alone. */
#define ESOCKTNOSUPPORT 121
#define ENETDOWN 127
#define ENXIO 6
#define EMSGSIZE 97
#define MSG_DONTWAIT 0x40
#define MSG_TRUNC 0x20
#define IFF_UP 1
typedef unsigned int socklen_t;

/* The kernel's link-layer address, 2+2+4+2+1+1+8 = 20 bytes without padding. protocol is in
   network order: EtherType 0x88b5 reads as 0xb588 on this little-endian machine. pkttype is 0 for
   the host, 1 broadcast, 2 multicast, 3 another host and 4 outgoing. */
struct sll {
	unsigned short family, protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype, halen, addr[8];
};

struct iov {
	void *base;
	unsigned long len;
};

/* Must match the kernel's 32-bit message header field by field. The kernel writes back namelen,
   controllen and flags on a receive; tx_stamp_reported() walks its buffer by the controllen it
   gets back. */
struct mhdr {
	void *name;
	int namelen;
	struct iov *iov;
	unsigned int iovlen;
	void *control;
	unsigned int controllen;
	int flags;
};

static long pk_socket(int type, int proto) { return __syscall3(SYS_socket, AF_PACKET, type, proto); }

/* A proto of 0 keeps the protocol the socket was created with, so a socket made with ETH_P_ALL and
   bound with 0 still sees every protocol. */
static long pk_bind(long fd, int ifindex, unsigned short proto)
{
	struct sll a = {AF_PACKET, proto, ifindex, 0, 0, 0, {0}};
	return __syscall3(SYS_bind, fd, (long)&a, sizeof(a));
}

/* The address selects the device. On a raw socket the destination is taken from the first six
   bytes of the frame itself, so the zero hardware address here does not matter. */
static long pk_send(long fd, const void *buf, unsigned long len, int ifindex)
{
	struct sll a = {AF_PACKET, 0, ifindex, 0, 0, 6, {0}};
	return __syscall6(SYS_sendto, fd, (long)buf, (long)len, 0, (long)&a, sizeof(a));
}

/* The next frame, its address in *from; the length or an error. */
static long pk_recv(long fd, void *buf, unsigned long len, int flags, struct sll *from)
{
	struct iov v = {buf, len};
	struct mhdr m = {from, sizeof(*from), &v, 1, 0, 0, 0};
	/* MSG_DONTWAIT is added to each call, so a frame that never came shows up as -EAGAIN and a
	   failed check, not as a test that hangs. The reads on lo follow their send directly and count
	   on the frame being queued already. */
	long n = __syscall3(SYS_recvmsg, fd, (long)&m, flags | MSG_DONTWAIT);
	return n;
}

/* Blocks without a time limit, for eth0, where frames arrive when the device delivers them and not
   before the send returns. A frame that never comes leaves the caller waiting. */
static long pk_recv_wait(long fd, void *buf, unsigned long len, struct sll *from)
{
	struct iov v = {buf, len};
	struct mhdr m = {from, sizeof(*from), &v, 1, 0, 0, 0};
	return __syscall3(SYS_recvmsg, fd, (long)&m, 0);
}

/* *len goes in as the room at val and comes back as the length written, so callers set it again
   before they reuse it. PACKET_HDRLEN also reads *val on the way in, as the version asked about. */
static long getopt_int(long fd, int name, void *val, socklen_t *len)
{
	return __syscall6(SYS_getsockopt, fd, SOL_PACKET, name, (long)val, (long)len, 0);
}

static long setopt_int(long fd, int name, int val)
{
	return __syscall6(SYS_setsockopt, fd, SOL_PACKET, name, (long)&val, sizeof(val), 0);
}

static int lo_index(void)
{
	/* lo is registered first. */
	return 1;
}

/* A device's interface index from the link dump, or -1. */
static int link_index(const char *name)
{
	static struct nl_msgbuf msgs[8];
	int fd = (int)nl_socket(NETLINK_ROUTE);
	nl_bind(fd, 0, 0);
	struct nl_req req;
	nl_req_init(&req, RTM_GETLINK, NLM_F_DUMP, 2, sizeof(struct ifinfomsg));
	int count = nl_dump(fd, &req, msgs, 8, 0, 0);
	nl_close(fd);
	/* Both bounds are needed: count is tested separately from the array's size of 8, and a
	   negative count makes no pass at all and falls through to -1. */
	for (int i = 0; i < count && i < 8; i++) {
		struct nlmsghdr *h = (struct nlmsghdr *)msgs[i].data;
		struct nlattr *a = nl_attr_find(h, sizeof(struct ifinfomsg), IFLA_IFNAME);
		if (a && !strcmp(nl_attr_data(a), name))
			return ((struct ifinfomsg *)NLMSG_DATA(h))->ifi_index;
	}
	return -1;
}

/* A 60-byte frame to dst, EtherType 0x88b5, its bytes counting from seed. */
static void frame(unsigned char *f, const unsigned char *dst, int seed)
{
	/* 60 bytes is the least Ethernet frame without its check sequence: 14 of header and 46 of
	   payload. Two different seeds below 256 give payloads that differ in each byte (seed 40
	   starts with 54, seed 41 with 55), so comparing bytes also tells which frame arrived. */
	memset(f, 0, 60);
	memcpy(f, dst, 6);
	f[6] = 0x02;
	f[11] = 0x01;
	f[12] = 0x88;
	f[13] = 0xb5;
	for (int i = 14; i < 60; i++)
		f[i] = (unsigned char)(seed + i);
}

static void creation(void)
{
	CHECK_EQ(pk_socket(SOCK_STREAM, ETH_P_ALL), -ESOCKTNOSUPPORT, "packet stream socket -ESOCKTNOSUPPORT");
	long pid = __syscall0(SYS_fork);
	/* The user id is dropped in a child because the parent needs its rights for the tests that
	   follow. */
	if (pid == 0) {
		__syscall1(SYS_setuid, 1000);
		_exit(pk_socket(SOCK_RAW, ETH_P_ALL) == -EPERM ? 0 : 1);
	}
	/* The raw wait status is compared with 0: an exit code of 1 would read as 0x100, a death by
	   signal as the signal's number, and a wait that failed leaves -1. Each of them fails the
	   check. */
	int status = -1;
	__syscall4(SYS_wait4, pid, (long)&status, 0, 0);
	CHECK_EQ(status, 0, "unprivileged packet socket -EPERM");
}

static void types_and_transfer(void)
{
	/* lo's own hardware address is all zeros, so this destination counts as the host (type 0),
	   while the unicast address in `other` is not lo's and gives type 3. */
	static const unsigned char host[6] = {0, 0, 0, 0, 0, 0};
	static const unsigned char bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	static const unsigned char mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	static const unsigned char other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	const unsigned char *dst[4] = {host, bcast, mcast, other};
	/* lo has no broadcast address: all-ones is one more group address. */
	const int expect[4] = {0, 2, 2, 3};
	/* A socket for ETH_P_ALL is handed outgoing frames too, so each send on lo queues two frames
	   here: type 4 first, then the one lo received. The reads below come in pairs for that reason. */
	long rx = pk_socket(SOCK_RAW, ETH_P_ALL);
	long tx = pk_socket(SOCK_RAW, 0);
	CHECK(rx >= 0 && tx >= 0, "raw packet sockets made");
	CHECK_EQ(pk_bind(rx, lo_index(), 0), 0, "bound to lo for every protocol");
	CHECK_EQ(pk_bind(tx, lo_index(), 0), 0, "sender bound to lo");

	unsigned char f[60], buf[128];
	int ok_types = 1, ok_bytes = 1, ok_out = 1;
	for (int kind = 0; kind < 4; kind++) {
		frame(f, dst[kind], kind);
		CHECK_EQ(pk_send(tx, f, 60, lo_index()), 60, "60-byte raw send on lo");
		/* First the outgoing copy, then the frame as lo received it. */
		struct sll from;
		long n = pk_recv(rx, buf, sizeof(buf), 0, &from);
		if (n != 60 || from.pkttype != 4 || memcmp(buf, f, 60))
			ok_out = 0;
		n = pk_recv(rx, buf, sizeof(buf), 0, &from);
		if (n != 60 || memcmp(buf, f, 60))
			ok_bytes = 0;
		/* Checked on the second frame of the pair only, as `from` was overwritten by the second
		   read. 0xb588 is EtherType 0x88b5 in network order. */
		if (from.pkttype != expect[kind] || from.family != AF_PACKET || from.protocol != 0xb588 ||
		    from.ifindex != lo_index() || from.halen != 6)
			ok_types = 0;
	}
	CHECK(ok_out, "outgoing copies have packet type 4 and the sent bytes");
	CHECK(ok_bytes, "received frames are byte-exact");
	CHECK(ok_types, "packet types 0, 2, 2, 3 by destination on lo, with the address");

	/* Short reads: truncation, and the full length with MSG_TRUNC. */
	frame(f, host, 9);
	pk_send(tx, f, 60, lo_index());
	struct sll from;
	/* One send, two queued frames: the short read takes the outgoing copy and throws its other 50
	   bytes away, and the MSG_TRUNC read takes the received one. The queue is empty afterwards. */
	CHECK_EQ(pk_recv(rx, buf, 10, 0, &from), 10, "10-byte read returns 10");
	CHECK_EQ(pk_recv(rx, buf, 10, MSG_TRUNC, &from), 60, "with MSG_TRUNC the full 60");

	/* Statistics: packets + drops, drops; then zeros. */
	unsigned int st[2] = {99, 99};
	socklen_t len = sizeof(st);
	CHECK_EQ(getopt_int(rx, PACKET_STATISTICS, st, &len), 0, "statistics read");
	/* Five sends so far, four in the loop and one for the short reads, with two frames each: 5 * 2
	   = 10. Adding a send above changes this number. */
	CHECK_EQ(st[0], 10, "10 packets counted");
	CHECK_EQ(st[1], 0, "no drops");
	CHECK_EQ(len, 8, "statistics length 8");
	/* Reading the statistics resets them, which the zeros of this second read show; the 99s put in
	   at first prove that the kernel wrote both words. */
	getopt_int(rx, PACKET_STATISTICS, st, &len);
	CHECK(st[0] == 0 && st[1] == 0, "second read zeros");

	/* Length limits of raw sends. */
	CHECK_EQ(pk_send(tx, f, 13, lo_index()), -EINVAL, "13-byte raw send -EINVAL");
	/* A raw frame needs its 14-byte link header at least, so 13 bytes fail on length; here the
	   length is fine and the interface index 9999 names no device. */
	CHECK_EQ(pk_send(tx, f, 60, 9999), -ENXIO, "send to no device -ENXIO");
	__syscall1(SYS_close, rx);
	__syscall1(SYS_close, tx);
}

static void options(void)
{
	long fd = pk_socket(SOCK_DGRAM, 0);
	/* PACKET_HDRLEN takes the version as input in the same variable that receives the answer.
	   Versions count from 0, so 2 asks about version 3 and is then overwritten with 48. */
	int val = 2;
	socklen_t len = sizeof(val);
	CHECK_EQ(getopt_int(fd, PACKET_HDRLEN, &val, &len), 0, "header length of version 3");
	CHECK_EQ(val, 48, "is 48");
	val = 3;
	CHECK_EQ(getopt_int(fd, PACKET_HDRLEN, &val, &len), -EINVAL, "header length of version 4 -EINVAL");
	CHECK_EQ(setopt_int(fd, PACKET_VERSION, 3), -EINVAL, "version 3 refused");
	/* The value 1 stands for version 2, the format of hdr_v2. A version that was refused before
	   must not have changed the setting, and this one must read back as 1. */
	CHECK_EQ(setopt_int(fd, PACKET_VERSION, 1), 0, "version 2 set");
	len = sizeof(val);
	getopt_int(fd, PACKET_VERSION, &val, &len);
	CHECK_EQ(val, 1, "reads back");
	/* -1 asks for each packet type. The kernel clears bit 5 (0x20), the loopback type, so
	   0xffffffff reads back as 0xffffffdf. */
	setopt_int(fd, PACKET_ACCEPT_MASK, -1);
	len = sizeof(val);
	getopt_int(fd, PACKET_ACCEPT_MASK, &val, &len);
	CHECK_EQ((unsigned int)val, 0xffffffdfu, "mask keeps loopback out");
	/* 99 is not a packet option; the -99 expected is a coincidence of numbers, ENOPROTOOPT on
	   MIPS. */
	CHECK_EQ(setopt_int(fd, 99, 1), -99, "unknown option -ENOPROTOOPT");
	__syscall1(SYS_close, fd);
}

static void device_down(void)
{
	static const unsigned char host[6] = {0};
	unsigned char f[60], buf[64];
	long rx = pk_socket(SOCK_DGRAM, ETH_P_ALL);
	long tx = pk_socket(SOCK_RAW, 0);
	pk_bind(tx, lo_index(), 0);
	CHECK_EQ(nl_set_link_up("lo", 0), 0, "lo down");
	CHECK_EQ(pk_bind(rx, lo_index(), ETH_P_ALL), 0, "binding to a down device succeeds");
	int err = -1;
	socklen_t len = sizeof(err);
	/* Reading SO_ERROR (0x1007) returns the pending error and clears it. Left in place, it would
	   be returned by the receive further down in place of the frame. */
	__syscall6(SYS_getsockopt, rx, SOL_SOCKET, 0x1007, (long)&err, (long)&len, 0);
	CHECK_EQ(err, ENETDOWN, "with the pending error ENETDOWN");
	frame(f, host, 3);
	CHECK_EQ(pk_send(tx, f, 60, lo_index()), -ENETDOWN, "send on a down device -ENETDOWN");
	/* Must come before the function ends as well as before the next send: the tests after this one
	   use lo and do not bring it up themselves. */
	CHECK_EQ(nl_set_link_up("lo", IFF_UP), 0, "lo up");
	CHECK_EQ(pk_send(tx, f, 60, lo_index()), 60, "send once up");
	struct sll from;
	/* A datagram socket reads from the network header: 46 bytes. */
	CHECK_EQ(pk_recv(rx, buf, sizeof(buf), 0, &from), 46, "datagram socket receives the outgoing copy once up");
	CHECK_EQ(from.pkttype, 4, "outgoing");
	CHECK(!memcmp(buf, f + 14, 46), "from its network header");
	__syscall1(SYS_close, rx);
	__syscall1(SYS_close, tx);
}

/* The scheduler's transmit time stamp of the last send, read from the
 * error queue: 1 when a report of level 263, type 16 holds ENOMSG, origin
 * 4 (time stamping) and SCM_TSTAMP_SCHED. */
static int tx_stamp_reported(long fd)
{
	/* One byte of room for the looped-back frame is enough, since the report is in the control
	   data and the rest of the frame is cut off. */
	unsigned char control[256], byte;
	struct iov v = {&byte, 1};
	struct mhdr m = {0, 0, &v, 1, control, sizeof(control), 0};
	if (__syscall3(SYS_recvmsg, fd, (long)&m, 0x2000 /* MSG_ERRQUEUE */ | MSG_DONTWAIT) < 0)
		return 0;
	/* A control message is a 12-byte header (length, level, type) and its data. The error record
	   needs 16 bytes behind it: errno at 12, the origin byte at 16, the information word at 20.
	   The bound keeps these reads inside what the kernel filled in. */
	for (unsigned int off = 0; off + 12 + 16 <= m.controllen;) {
		unsigned int clen, ee_errno, ee_info;
		int level, type;
		memcpy(&clen, control + off, 4);
		memcpy(&level, control + off + 4, 4);
		memcpy(&type, control + off + 8, 4);
		memcpy(&ee_errno, control + off + 12, 4);
		memcpy(&ee_info, control + off + 20, 4);
		if (level == SOL_PACKET && type == 16)
			return ee_errno == 35 /* ENOMSG */ && control[off + 16] == 4 && ee_info == 1;
		/* A length below the header's own 12 bytes is malformed, and a length of 0 would keep off
		   in place for ever. */
		if (clen < 12)
			break;
		/* Messages start on 4-byte boundaries, so a length of 30 moves on by 32. */
		off += (clen + 3) & ~3u;
	}
	return 0;
}

/* The legacy type (10) names the device it sends on: a frame to "lo" goes
 * out as a raw one does, with the raw socket's checks and reports: a time
 * stamp when asked for, and no frame without its check sequence (option
 * SO_NOFCS, 43) on a device that must add one. */
static void legacy_send(void)
{
	static const unsigned char host[6] = {0};
	unsigned char f[60], buf[128];
	struct sll from;
	long rx = pk_socket(SOCK_RAW, ETH_P_ALL);
	pk_bind(rx, lo_index(), 0);
	long raw = pk_socket(SOCK_RAW, 0);
	pk_bind(raw, lo_index(), 0);
	long leg = pk_socket(10, 0);
	/* The address of the legacy type: it names the device by text instead of an index. 2+14+2 = 18
	   bytes, the length the sends below pass. */
	struct {
		unsigned short family;
		char device[14];
		unsigned short protocol;
	} to = {AF_PACKET, "lo", 0};
	frame(f, host, 40);
	CHECK_EQ(__syscall6(SYS_sendto, leg, (long)f, 60, 0, (long)&to, 18), 60, "legacy send of 60 bytes to lo");
	CHECK(pk_recv(rx, buf, sizeof(buf), 0, &from) == 60 && !memcmp(buf, f, 60) && from.pkttype == 4,
	      "its outgoing copy on lo is the frame sent");
	pk_recv(rx, buf, sizeof(buf), 0, &from);

	int stamps = 0x100 | 0x10; /* scheduler stamps, software reports */
	/* The same steps run on a raw socket first and then on the legacy one, so a failure of both
	   points at the time stamping and a failure of the second at the legacy path. */
	long senders[2] = {raw, leg};
	for (int i = 0; i < 2; i++) {
		__syscall6(SYS_setsockopt, senders[i], SOL_SOCKET, 37, (long)&stamps, 4, 0);
		long r = i ? __syscall6(SYS_sendto, leg, (long)f, 60, 0, (long)&to, 18) : pk_send(raw, f, 60, lo_index());
		CHECK(r == 60 && tx_stamp_reported(senders[i]),
		      i ? "legacy: the scheduler's time stamp on the error queue" : "raw: the scheduler's time stamp");
	}
	int one = 1;
	/* Option 43 stays set on both sockets, so this part has to be last: any later send on lo
	   through them would be refused as well. */
	__syscall6(SYS_setsockopt, raw, SOL_SOCKET, 43, (long)&one, 4, 0);
	__syscall6(SYS_setsockopt, leg, SOL_SOCKET, 43, (long)&one, 4, 0);
	CHECK_EQ(pk_send(raw, f, 60, lo_index()), -120, "raw: SO_NOFCS on lo EPROTONOSUPPORT");
	CHECK_EQ(__syscall6(SYS_sendto, leg, (long)f, 60, 0, (long)&to, 18), -120,
		 "legacy: SO_NOFCS on lo EPROTONOSUPPORT");
	__syscall1(SYS_close, rx);
	__syscall1(SYS_close, raw);
	__syscall1(SYS_close, leg);
}

static void proc_file(void)
{
	/* The socket has to stay open while the file is read, since it is the one whose line is looked
	   for. */
	long fd = pk_socket(SOCK_RAW, ETH_P_ALL);
	char text[512] = {0};
	long pf = __syscall3(SYS_open, (long)"/proc/net/packet", 0, 0);
	/* One byte less than the buffer is read, so the zeros it was filled with still end the text
	   for strncmp and strstr. If the file did not open, n is -1 and the header check fails. */
	long n = pf >= 0 ? __syscall3(SYS_read, pf, (long)text, sizeof(text) - 1) : -1;
	__syscall1(SYS_close, pf);
	static const char header[] = "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n";
	CHECK(n > 0 && !strncmp(text, header, sizeof(header) - 1),
	      "/proc/net/packet header");
	CHECK(strstr(text, " 3    0003   0     1 ") != 0, "the raw socket's line: type 3, protocol 0003, all devices, running");
	__syscall1(SYS_close, fd);
}

/* ---- Rings ---------------------------------------------------------------------------------- */

#define PACKET_RX_RING 5
#define PACKET_TX_RING 13
#define PACKET_COPY_THRESH 7
#define PACKET_LOSS 14
#define PACKET_FANOUT 18
#define ENOSPC 28
#define EALREADY 149

#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_SHARED 1
#define POLLIN 1
#define POLLOUT 4
/* MIPS o32 system call numbers start at 4000, so this is call 188 of that table. The bare numbers
   4166 (nanosleep), 4039 (mkdir) and 4021 (mount) below are of the same kind. */
#define SYS_poll_ 4188

struct pollfd {
	int fd;
	short events, revents;
};

static int poll(struct pollfd *p, int n, int ms) { return (int)__syscall3(SYS_poll_, (long)p, n, ms); }

/* A shared mapping of the socket's rings: the address, or the error. */
static long map(long fd, unsigned long len, unsigned long offset)
{
	return __syscall6(SYS_mmap, 0, (long)len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (long)offset);
}

static void unmap(void *m, unsigned long len) { __syscall2(SYS_munmap, (long)m, (long)len); }

/* ms has to stay below 1000: the whole time goes into the nanosecond field, where nanosleep
   refuses 1000000000 or more. The callers pass 10 and 100. */
static void sleep_ms(long ms)
{
	long ts[2] = {0, ms * 1000000};
	__syscall2(4166, (long)ts, 0);
}

/* The kernel returns errors as -1 to -4095. The lower bound keeps an address with its top bit set,
   which is also negative as a long, from being taken for one. */
static int map_failed(long r) { return r < 0 && r > -4096; }

/* Versions 1 and 2 read the first four words, 16 bytes; version 3 needs the whole 28, with the
   block timeout, the private area's size and the features. */
struct ring_req {
	unsigned int block_size, block_count, frame_size, frame_count;
	unsigned int retire_ms, priv_size, features;
};

/* The 32 bytes in front of each frame of a version-2 ring, shared with the kernel. status says
   whose the frame is: on receive, bit 0x1 makes it the program's and writing 0 gives it back; on
   transmit, the program writes 1 to ask for a send and the kernel returns it to 0, or to 4 for a
   bad frame. */
struct hdr_v2 {
	unsigned int status, len, snaplen;
	unsigned short mac, net;
	unsigned int sec, nsec;
	unsigned short vlan_tci, vlan_tpid;
	unsigned char pad[4];
};

/* The head of each block of a version-3 ring, 24 + 8 + 16 = 48 bytes, which is why the first
   packet lies at 48 when there is no private area. Ownership passes by whole blocks through
   block_status, not by packet. */
struct block_hdr {
	unsigned int version, offset_to_priv, block_status, num_pkts, offset_to_first_pkt, blk_len;
	unsigned long long seq;
	unsigned int first_sec, first_nsec, last_sec, last_nsec;
};

/* Asks with the 16-byte form, so a version-3 receive ring cannot be made through it; ring_blocks()
   calls setsockopt itself with 28. Four zeros remove a ring. */
static long set_ring(long fd, int name, unsigned int bsize, unsigned int bcount, unsigned int fsize,
		     unsigned int fcount)
{
	struct ring_req r = {bsize, bcount, fsize, fcount, 0, 0, 0};
	return __syscall6(SYS_setsockopt, fd, SOL_PACKET, name, (long)&r, 16, 0);
}

/* A version-2 socket of the type for every protocol on lo. */
static long v2_socket(int type, unsigned short proto)
{
	/* The version has to be set before a ring is made, as it cannot change while there is one. */
	long fd = pk_socket(type, proto);
	setopt_int(fd, PACKET_VERSION, 1);
	pk_bind(fd, lo_index(), proto);
	return fd;
}

static void ring_geometry(void)
{
	/* The frame count must be the blocks times the frames in each: 4 * (4096 / 2048) = 8. The two
	   huge cases keep to that rule (0x40000000 * 2 = 0x80000000, 0x20000001 * 2 = 0x40000002), so
	   it is their size that gets them refused, not their geometry. */
	static const struct {
		unsigned int bsize, bcount, fsize, fcount;
		long expect;
		const char *what;
	} cases[] = {
		{4096, 4, 2048, 8, 0, "4096-byte blocks, 2048-byte frames, 4 blocks, 8 frames accepted"},
		{4096, 4, 2048, 7, -EINVAL, "7 frames for 4 blocks of 2 refused"},
		{4096, 4, 2040, 8, -EINVAL, "frame size 2040 (not a multiple of 16) refused"},
		{6000, 4, 2048, 8, -EINVAL, "block size 6000 (not whole pages) refused"},
		{4096, 4, 48, 340, -EINVAL, "frames smaller than the header refused"},
		{4096, 0, 2048, 8, -EINVAL, "no blocks with frames refused"},
		{4096, 0x40000000, 2048, 0x80000000, -ENOMEM, "more than 0x3fffffff blocks -ENOMEM"},
		/* 0x20000001 blocks of 8 bytes' record: a vector of 8 bytes once wrapped. */
		{4096, 0x20000001, 2048, 0x40000002, -ENOMEM, "a block vector too large to count -ENOMEM"},
	};
	/* A new socket for each case: the accepted one leaves a ring behind, and on that socket the
	   next cases would get -EBUSY instead of the answer under test. */
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long fd = v2_socket(SOCK_DGRAM, 0);
		CHECK_EQ(set_ring(fd, PACKET_RX_RING, cases[i].bsize, cases[i].bcount, cases[i].fsize,
				  cases[i].fcount),
			 cases[i].expect, cases[i].what);
		__syscall1(SYS_close, fd);
	}
	long fd = v2_socket(SOCK_DGRAM, 0);
	CHECK_EQ(set_ring(fd, PACKET_RX_RING, 4096, 4, 2048, 8), 0, "receive ring made");
	CHECK_EQ(set_ring(fd, PACKET_RX_RING, 4096, 4, 2048, 8), -EBUSY, "a second receive ring -EBUSY");
	CHECK_EQ(setopt_int(fd, PACKET_VERSION, 0), -EBUSY, "version change with a ring -EBUSY");
	CHECK_EQ(setopt_int(fd, PACKET_RESERVE, 4), -EBUSY, "reserve change with a ring -EBUSY");
	/* A mapping has to cover the ring exactly and from its start; 3 pages of 4 are refused even
	   though they lie inside it. */
	CHECK_EQ(map(fd, 3 * 4096, 0), -EINVAL, "a mapping one page short -EINVAL");
	CHECK_EQ(map(fd, 4 * 4096, 4096), -EINVAL, "a mapping at an offset -EINVAL");
	long m = map(fd, 4 * 4096, 0);
	CHECK(!map_failed(m), "the ring maps");
	/* A request of all zeros is the removal. The mapping still refers to the ring's pages, so it
	   must be gone before they can be. */
	CHECK_EQ(set_ring(fd, PACKET_RX_RING, 0, 0, 0, 0), -EBUSY, "removal while mapped -EBUSY");
	unmap((void *)m, 4 * 4096);
	CHECK_EQ(set_ring(fd, PACKET_RX_RING, 0, 0, 0, 0), 0, "removal once unmapped");
	CHECK_EQ(setopt_int(fd, PACKET_VERSION, 2), 0, "version 3 once the ring is gone");
	CHECK_EQ(set_ring(fd, PACKET_TX_RING, 4096, 4, 2048, 8), -EINVAL, "a version-3 transmit ring -EINVAL");
	__syscall1(SYS_close, fd);
}

/* Works only for 2048-byte frames in 4096-byte blocks, where two frames fill a block with nothing
   left over and the frames of the whole ring lie end to end: frame 3 is at 6144. */
static struct hdr_v2 *frame_at(unsigned char *ring, int i) { return (struct hdr_v2 *)(ring + 2048 * i); }

static void ring_receive(void)
{
	static const unsigned char host[6] = {0};
	unsigned char f[2014];
	/* Made for one protocol and not for ETH_P_ALL, this socket gets no outgoing copies. Each send
	   below therefore takes one frame of the ring, which the counts further down rely on. */
	long rx = v2_socket(SOCK_DGRAM, 0xb588);
	long tx = pk_socket(SOCK_RAW, 0);
	pk_bind(tx, lo_index(), 0);
	/* With a threshold set, a packet too long for its ring frame is also queued whole on the
	   socket, where an ordinary receive finds it. */
	setopt_int(rx, PACKET_COPY_THRESH, 1);
	CHECK_EQ(set_ring(rx, PACKET_RX_RING, 4096, 4, 2048, 8), 0, "version-2 receive ring");
	long mr = map(rx, 4 * 4096, 0);
	CHECK(!map_failed(mr), "mapped");
	if (map_failed(mr))
		return;
	unsigned char *ring = (unsigned char *)mr;
	struct pollfd p = {(int)rx, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 0), 0, "an empty ring does not poll readable");

	frame(f, host, 1);
	CHECK_EQ(pk_send(tx, f, 60, lo_index()), 60, "60-byte frame sent on lo");
	CHECK_EQ(poll(&p, 1, 0), 1, "the ring polls readable");
	struct hdr_v2 *h = frame_at(ring, 0);
	CHECK((h->status & 1) != 0, "frame 0 belongs to the program");
	/* The 32-byte header and the 20-byte address make 52, rounded up to 64, and 16 more give 80. A
	   datagram socket has no link header to store, so mac and net are the same. */
	CHECK(h->mac == 80 && h->net == 80, "datagram data at 80 (52 rounded up to 16, plus 16)");
	CHECK(h->len == 46 && h->snaplen == 46, "46 bytes behind the Ethernet header");
	CHECK(!memcmp((unsigned char *)h + 80, f + 14, 46), "byte-exact");
	struct sll *a = (struct sll *)((unsigned char *)h + 32);
	CHECK(a->family == AF_PACKET && a->protocol == 0xb588 && a->ifindex == lo_index() && a->pkttype == 0,
	      "the address follows the header at 32");

	/* 2000 bytes behind the link header into 2048-byte frames at 80. */
	memset(f + 14, 0x77, sizeof(f) - 14);
	CHECK_EQ(pk_send(tx, f, 2014, lo_index()), 2014, "2014-byte frame sent");
	h = frame_at(ring, 1);
	/* A 2048-byte frame with its data at 80 has room for 2048 - 80 = 1968 bytes; len still tells
	   the packet's true length. */
	CHECK_EQ(h->snaplen, 1968, "a 2000-byte packet captured as 1968 bytes");
	CHECK_EQ(h->len, 2000, "with its length 2000");
	CHECK((h->status & 0x2) != 0, "with a copy threshold the frame has status bit 0x2");
	unsigned char buf[2100];
	struct sll from;
	CHECK_EQ(pk_recv(rx, buf, sizeof(buf), 0, &from), 2000, "and the whole packet is queued");

	/* Every frame held: drops, then 0x4 on the next stored frame. */
	for (int i = 2; i < 10; i++)
		pk_send(tx, f, 60, lo_index());
	unsigned int st[2] = {0, 0};
	socklen_t len = sizeof(st);
	/* Frames 0 and 1 were never given back, so of the eight sends just made six fill frames 2 to 7
	   and the last two find no room and are dropped. */
	int all_user = 1;
	for (int i = 0; i < 8; i++)
		all_user &= (frame_at(ring, i)->status & 1) != 0;
	CHECK(all_user, "all 8 frames belong to the program");
	/* Writing 0 gives the frame back. The kernel has gone round the ring and waits at frame 0, so
	   this is the one that lets it store again; freeing another would not. */
	frame_at(ring, 0)->status = 0;
	pk_send(tx, f, 60, lo_index());
	CHECK((frame_at(ring, 0)->status & 0x4) != 0, "the next stored frame carries 0x4 after drops");
	/* Two first sends, eight in the loop and one after it make 11, the two drops included. This
	   read also resets the drop count, so the frame stored next carries no 0x4. */
	getopt_int(rx, PACKET_STATISTICS, st, &len);
	CHECK_EQ(st[1], 2, "two packets dropped");
	CHECK_EQ(st[0], 11, "11 packets and drops");
	frame_at(ring, 1)->status = 0;
	pk_send(tx, f, 60, lo_index());
	CHECK_EQ(frame_at(ring, 1)->status & 0x4, 0, "after the statistics are read no 0x4");
	unmap(ring, 4 * 4096);
	__syscall1(SYS_close, rx);
	__syscall1(SYS_close, tx);
}

/* A raw socket keeps the whole frame, from its link header, beside its
 * ring when the frame does not fit a frame of the ring. */
static void ring_copy_raw(void)
{
	static const unsigned char host[6] = {0};
	static unsigned char f[2014], buf[2100];
	long raw = v2_socket(SOCK_RAW, 0xb588);
	long tx = pk_socket(SOCK_RAW, 0);
	pk_bind(tx, lo_index(), 0);
	setopt_int(raw, PACKET_COPY_THRESH, 1);
	CHECK_EQ(set_ring(raw, PACKET_RX_RING, 4096, 4, 2048, 8), 0, "a raw socket's version-2 receive ring");
	frame(f, host, 5);
	memset(f + 14, 0x5a, sizeof(f) - 14);
	/* Header and address alone take 52 bytes of a ring frame, which leaves at most 1996, so 2014
	   bytes cannot fit and the copy on the socket's queue is what the test reads. */
	CHECK_EQ(pk_send(tx, f, 2014, lo_index()), 2014, "2014-byte frame sent");
	struct sll from;
	long n = pk_recv(raw, buf, sizeof(buf), 0, &from);
	CHECK(n == 2014 && !memcmp(buf, f, 2014), "raw: the queued copy of the received frame is the 2014 bytes sent");
	__syscall1(SYS_close, raw);
	__syscall1(SYS_close, tx);
}

static void ring_transmit(void)
{
	static const unsigned char host[6] = {0};
	long tx = v2_socket(SOCK_RAW, 0);
	long rx = pk_socket(SOCK_RAW, 0xb588);
	pk_bind(rx, lo_index(), 0xb588);
	CHECK_EQ(set_ring(tx, PACKET_TX_RING, 4096, 2, 2048, 4), 0, "version-2 transmit ring");
	long mr = map(tx, 2 * 4096, 0);
	CHECK(!map_failed(mr), "mapped");
	if (map_failed(mr))
		return;
	unsigned char *ring = (unsigned char *)mr;
	struct pollfd p = {(int)tx, POLLOUT, 0};
	CHECK_EQ(poll(&p, 1, 0), 1, "an available frame polls writable");
	for (int i = 0; i < 2; i++) {
		struct hdr_v2 *h = frame_at(ring, i);
		/* In a version-2 transmit frame the data starts at 32, directly behind the header. The
		   data and the length are written before the status, because status 1 hands the frame to
		   the kernel. */
		frame((unsigned char *)h + 32, host, 20 + i);
		h->len = 60;
		h->status = 1;
	}
	/* A send without a buffer works through the ring from the kernel's current frame and returns
	   the bytes of the frames it sent: 2 * 60 = 120. */
	CHECK_EQ(__syscall6(SYS_sendto, tx, 0, 0, 0, 0, 0), 120, "two frames sent from the ring");
	CHECK(frame_at(ring, 0)->status == 0 && frame_at(ring, 1)->status == 0, "both frames available again");
	unsigned char buf[128], f[60];
	struct sll from;
	frame(f, host, 21);
	/* Takes the first frame, made with seed 20, off the queue, so that the comparison is with the
	   second, made with seed 21. */
	pk_recv(rx, buf, sizeof(buf), 0, &from);
	CHECK(pk_recv(rx, buf, sizeof(buf), 0, &from) == 60 && !memcmp(buf, f, 60), "received byte-exact");
	struct hdr_v2 *h = frame_at(ring, 2);
	/* With 32 bytes of header a 2048-byte frame has room for 2016, so 2048 is too long although it
	   equals the frame size. */
	h->len = 2048;
	h->status = 1;
	CHECK_EQ(__syscall6(SYS_sendto, tx, 0, 0, MSG_DONTWAIT, 0, 0), -EMSGSIZE, "a frame longer than its room -EMSGSIZE");
	CHECK_EQ(h->status, 4, "and status 4");
	h->len = 0xfffffff0;
	/* A refused frame is not stepped over, so the next send looks at the same frame 2. 0xfffffff0
	   is -16 as a signed number and would slip under an upper limit compared that way. */
	h->status = 1;
	CHECK_EQ(__syscall6(SYS_sendto, tx, 0, 0, MSG_DONTWAIT, 0, 0), -EMSGSIZE, "a length with the top bit set -EMSGSIZE");
	CHECK_EQ(h->status, 4, "and status 4 too");
	/* With the loss flag a bad frame is skipped and the next one sent. */
	h->status = 0;
	__syscall1(SYS_close, tx);
	tx = v2_socket(SOCK_RAW, 0);
	CHECK_EQ(setopt_int(tx, PACKET_LOSS, 1), 0, "loss flag");
	CHECK_EQ(set_ring(tx, PACKET_TX_RING, 4096, 2, 2048, 4), 0, "a second transmit ring");
	/* The first ring's mapping outlives the close of its descriptor, as mappings do; it is dropped
	   here, before `ring` is pointed at the new one. */
	unmap(ring, 2 * 4096);
	mr = map(tx, 2 * 4096, 0);
	CHECK(!map_failed(mr), "mapped");
	if (map_failed(mr))
		return;
	ring = (unsigned char *)mr;
	frame_at(ring, 0)->len = 4000;
	frame_at(ring, 0)->status = 1;
	frame((unsigned char *)frame_at(ring, 1) + 32, host, 30);
	frame_at(ring, 1)->len = 60;
	frame_at(ring, 1)->status = 1;
	/* 4000 bytes do not fit a 2048-byte frame. With the loss flag that frame is set back to 0 and
	   left out of the total, so the result is the 60 bytes of the second one alone. */
	CHECK_EQ(__syscall6(SYS_sendto, tx, 0, 0, 0, 0, 0), 60, "the bad frame skipped, the good one sent");
	CHECK(frame_at(ring, 0)->status == 0 && frame_at(ring, 1)->status == 0, "both available again");
	frame(f, host, 30);
	CHECK(pk_recv(rx, buf, sizeof(buf), 0, &from) == 60 && !memcmp(buf, f, 60), "the good one received");
	unmap(ring, 2 * 4096);
	__syscall1(SYS_close, rx);
	__syscall1(SYS_close, tx);
}

static void ring_blocks(void)
{
	static const unsigned char host[6] = {0};
	unsigned char f[60];
	long rx = pk_socket(SOCK_DGRAM, 0xb588);
	setopt_int(rx, PACKET_VERSION, 2);
	pk_bind(rx, lo_index(), 0xb588);
	long tx = pk_socket(SOCK_RAW, 0);
	pk_bind(tx, lo_index(), 0);
	struct ring_req r = {4096, 2, 2048, 4, 20, 0, 0};
	CHECK_EQ(__syscall6(SYS_setsockopt, rx, SOL_PACKET, PACKET_RX_RING, (long)&r, 16, 0), -EINVAL,
		 "a version-3 request of 16 bytes -EINVAL");
	/* Blocks whose private area leaves no room for a packet's header. */
	static const struct {
		/* With a 48-byte block header, 4040 private bytes leave 8, and 3984 leave 64, less than
		   the 48 + 20 = 68 of a packet's header and address. 0xfffffff9 rounded up to a multiple
		   of 8 becomes 0 in 32 bits, so it has to be caught before the rounding. */
		unsigned int priv;
		const char *what;
	} privs[] = {
		{4096 - 48 - 8, "a private area leaving 8 bytes -EINVAL"},
		{4096 - 48 - 64, "one leaving less than a packet's header and address -EINVAL"},
		{0xfffffff9, "one whose rounded size wraps -EINVAL"},
		{0x10000, "one larger than 16 bits -EINVAL"},
	};
	for (unsigned int i = 0; i < sizeof(privs) / sizeof(privs[0]); i++) {
		struct ring_req bad = {4096, 2, 2048, 4, 20, privs[i].priv, 0};
		CHECK_EQ(__syscall6(SYS_setsockopt, rx, SOL_PACKET, PACKET_RX_RING, (long)&bad, 28, 0), -EINVAL,
			 privs[i].what);
	}
	CHECK_EQ(__syscall6(SYS_setsockopt, rx, SOL_PACKET, PACKET_RX_RING, (long)&r, 28, 0), 0,
		 "version-3 ring with a 20 ms timeout");
	long mr = map(rx, 2 * 4096, 0);
	CHECK(!map_failed(mr), "mapped");
	if (map_failed(mr))
		return;
	unsigned char *ring = (unsigned char *)mr;
	struct block_hdr *b = (struct block_hdr *)ring;
	struct pollfd p = {(int)rx, POLLIN, 0};
	/* Waits 60 ms, three times the block timeout: the timer does not hand over a block without
	   packets. */
	CHECK_EQ(poll(&p, 1, 60), 0, "an empty block stays open past its timeout");
	frame(f, host, 5);
	pk_send(tx, f, 60, lo_index());
	pk_send(tx, f, 60, lo_index());
	/* Has to run within 20 ms of the first packet, before the timer closes the block. */
	CHECK_EQ(b->block_status, 0, "the block fills in the kernel");
	CHECK_EQ(poll(&p, 1, 1000), 1, "the timer hands it over");
	/* 0x21 is 0x1, the block is the program's, with 0x20, it was closed by the timeout and not
	   because it was full. */
	CHECK_EQ(b->block_status, 0x21, "closed by timeout: status 0x21");
	CHECK_EQ(b->num_pkts, 2, "with 2 packets");
	CHECK_EQ(b->offset_to_first_pkt, 48, "the first at 48");
	CHECK(b->seq == 1 && b->version == 2, "sequence 1, version 3");
	/* The words of a version-3 packet header used here: 0 is the distance to the next packet,
	   counted from this header, 3 the captured length and 4 the full length. */
	unsigned int *pkt = (unsigned int *)(ring + 48);
	/* 48 + 68 rounded: data at (48 rounded to 16) + 20 rounded up + 16 = 96. */
	CHECK(pkt[0] != 0 && pkt[3] == 46 && pkt[4] == 46, "first packet: next offset, 46 bytes captured");
	unsigned char *next = (unsigned char *)pkt + pkt[0];
	CHECK_EQ(((unsigned int *)next)[0], 0, "the last packet's next offset is 0");

	/* Block 0 held: block 1 fills and closes, and the core freezes. */
	struct block_hdr *b1 = (struct block_hdr *)(ring + 4096);
	/* Block 0 is still the program's, so this packet goes to block 1. When the timer closes that
	   one, the next block in turn is block 0, which is held, and the ring freezes. */
	pk_send(tx, f, 60, lo_index());
	sleep_ms(100);
	CHECK(b1->block_status == 0x21 && b1->num_pkts == 1 && b1->seq == 2, "block 1: timed out, 1 packet, sequence 2");
	/* Both blocks belong to the program now, so this packet is the one that is dropped. */
	pk_send(tx, f, 60, lo_index());
	/* Giving block 0 back thaws the ring at the next packet, which is stored there; its status
	   stays 0 until the timeout. */
	b->block_status = 0;
	pk_send(tx, f, 60, lo_index());
	CHECK_EQ(b->block_status, 0, "the block given back is filled again");
	/* Returned before the wait: when the timer closes block 0, the next block must be free, or the
	   ring would freeze a second time and the count below would be 2. */
	b1->block_status = 0;
	sleep_ms(100);
	/* 0x25 is the 0x21 of a timeout with 0x4 added, for packets lost since the last statistics
	   read. */
	CHECK_EQ(b->block_status, 0x25, "closed with 0x4 after the drop");
	CHECK(b->num_pkts == 1 && b->seq == 3, "one packet, sequence 3");
	unsigned int st[3] = {0, 0, 0};
	socklen_t len = sizeof(st);
	CHECK_EQ(getopt_int(rx, PACKET_STATISTICS, st, &len), 0, "version-3 statistics");
	CHECK_EQ(len, 12, "12 bytes with the freeze count");
	/* Packets sent: two into block 0, one into block 1, one dropped, one into block 0 again, so 5
	   with the drop counted in. */
	CHECK(st[0] == 5 && st[1] == 1 && st[2] == 1, "5 packets and drops, 1 drop, frozen once");
	unmap(ring, 2 * 4096);
	__syscall1(SYS_close, rx);
	__syscall1(SYS_close, tx);
}

static void fanout(void)
{
	static const unsigned char host[6] = {0};
	long m[3];
	for (int i = 0; i < 3; i++) {
		m[i] = pk_socket(SOCK_RAW, 0xb588);
		pk_bind(m[i], lo_index(), 0xb588);
		/* The option's value holds the group's number in bits 0 to 15, the mode in 16 to 23 and
		   the flags in 24 to 31: mode 1 of group 7 is 0x10007. The mode and flags of a later
		   member must match the group's. */
		CHECK_EQ(setopt_int(m[i], PACKET_FANOUT, 7 | 1 << 16), 0, "round-robin member joins group 7");
	}
	CHECK_EQ(setopt_int(m[0], PACKET_FANOUT, 7 | 1 << 16), -EALREADY, "joining twice -EALREADY");
	long other = pk_socket(SOCK_RAW, 0xb588);
	pk_bind(other, lo_index(), 0xb588);
	CHECK_EQ(setopt_int(other, PACKET_FANOUT, 7 | 1 << 16 | 0x10 << 24), -EINVAL, "other flags -EINVAL");
	CHECK_EQ(setopt_int(other, PACKET_FANOUT, 7 | 6 << 16), -EINVAL, "mode 6 -EINVAL");
	CHECK_EQ(setopt_int(other, PACKET_FANOUT, 8 | 3 << 16 | 0x10 << 24), -EINVAL, "rollover mode with the rollover flag -EINVAL");
	/* Made with protocol 0 and never bound, this socket receives nothing, and only a socket that
	   is attached can join. */
	long unbound = pk_socket(SOCK_RAW, 0);
	CHECK_EQ(setopt_int(unbound, PACKET_FANOUT, 9), -EINVAL, "a socket not attached -EINVAL");
	int val = 0;
	socklen_t len = sizeof(val);
	getopt_int(m[1], PACKET_FANOUT, &val, &len);
	CHECK_EQ(val, 7 | 1 << 16, "the group reads back");
	CHECK_EQ(pk_bind(m[1], lo_index(), 0xb588), -EINVAL, "a member cannot rebind");

	long tx = pk_socket(SOCK_RAW, 0);
	pk_bind(tx, lo_index(), 0);
	unsigned char f[60], buf[64];
	int order[4] = {-1, -1, -1, -1};
	for (int k = 0; k < 4; k++) {
		frame(f, host, k);
		pk_send(tx, f, 60, lo_index());
		for (int i = 0; i < 3; i++) {
			struct sll from;
			/* order[k] is the member that got packet k: -1 means nobody did, and 9 that more than
			   one member did. The round robin steps before it picks, so packet k goes to member (k
			   + 1) % 3. */
			if (pk_recv(m[i], buf, sizeof(buf), 0, &from) == 60)
				order[k] = order[k] == -1 ? i : 9;
		}
	}
	CHECK(order[0] == 1 && order[1] == 2 && order[2] == 0 && order[3] == 1,
	      "mode 1 with three members delivers to 1, 2, 0, 1");
	for (int i = 0; i < 3; i++)
		__syscall1(SYS_close, m[i]);
	__syscall1(SYS_close, other);
	__syscall1(SYS_close, unbound);

	/* Every other mode (and the defragment flag): each packet to exactly one member. */
	static const struct {
		int mode_flags;
		const char *what;
	} modes[] = {
		{0 << 16, "hash: each packet to one member"},
		{2 << 16, "processor: each packet to one member"},
		{4 << 16, "random: each packet to one member"},
		{5 << 16, "queue mapping: each packet to one member"},
		{1 << 16 | 0x80 << 24, "round robin with defragmentation: each packet to one member"},
	};
	for (unsigned int c = 0; c < sizeof(modes) / sizeof(modes[0]); c++) {
		long g[2];
		int joined = 1;
		for (int i = 0; i < 2; i++) {
			g[i] = pk_socket(SOCK_RAW, 0xb588);
			pk_bind(g[i], lo_index(), 0xb588);
			/* Each mode gets a group number of its own, 20 + c, so the joins do not depend on the
			   settings of the group before. */
			joined &= setopt_int(g[i], PACKET_FANOUT, (int)(20 + c) | modes[c].mode_flags) == 0;
		}
		int total = 0, twice = 0;
		for (int k = 0; k < 6; k++) {
			frame(f, host, k);
			pk_send(tx, f, 60, lo_index());
			int got_k = 0;
			for (int i = 0; i < 2; i++) {
				struct sll from;
				got_k += pk_recv(g[i], buf, sizeof(buf), 0, &from) == 60;
			}
			total += got_k;
			twice |= got_k > 1;
		}
		/* Six packets, none received twice and six receipts in total can only mean that each went
		   to exactly one member. Which member is left open, as hash, processor and random modes do
		   not promise it here. */
		CHECK(joined && total == 6 && !twice, modes[c].what);
		for (int i = 0; i < 2; i++)
			__syscall1(SYS_close, g[i]);
	}

	/* Rollover: a member whose queue is full passes the packet on. */
	long r[2];
	for (int i = 0; i < 2; i++) {
		r[i] = pk_socket(SOCK_RAW, 0xb588);
		pk_bind(r[i], lo_index(), 0xb588);
		CHECK_EQ(setopt_int(r[i], PACKET_FANOUT, 11 | 3 << 16), 0, "rollover member joins");
	}
	/* Sets the receive buffer (SO_RCVBUF, 0x1002) of the first member to the least the kernel
	   allows. It still takes a packet, but not all six, so the mode has to pass the others on. */
	int small = 1;
	__syscall6(SYS_setsockopt, r[0], 0xffff, 0x1002, (long)&small, sizeof(small), 0);
	int got[2] = {0, 0};
	for (int k = 0; k < 6; k++) {
		frame(f, host, k);
		pk_send(tx, f, 60, lo_index());
	}
	for (int i = 0; i < 2; i++) {
		struct sll from;
		while (pk_recv(r[i], buf, sizeof(buf), 0, &from) == 60)
			got[i]++;
	}
	CHECK(got[0] >= 1 && got[1] >= 1 && got[0] + got[1] == 6, "rollover spreads past the full member");
	for (int i = 0; i < 2; i++)
		__syscall1(SYS_close, r[i]);
	__syscall1(SYS_close, tx);
}

/* ---- Sending past the queueing discipline, and virtio headers -------------------------------- */

#define PACKET_VNET_HDR 15
#define PACKET_QDISC_BYPASS 20

/* Ten bytes without padding. They come in front of the frame in both directions and count in the
   lengths: a 60-byte frame is a send of 70. */
struct vnet_hdr {
	unsigned char flags, gso_type;
	unsigned short hdr_len, gso_size, csum_start, csum_offset;
};

/* A send of the header and the frame in one call, with protocol proto. */
static long vnet_send(long fd, const struct vnet_hdr *vh, const void *buf, unsigned long len, unsigned short proto)
{
	struct sll a = {AF_PACKET, proto, lo_index(), 0, 0, 6, {0}};
	/* Two pieces that the kernel reads as one run of bytes, so the frame need not be copied behind
	   its header. */
	struct iov v[2] = {{(void *)vh, sizeof(*vh)}, {(void *)buf, len}};
	struct mhdr m = {&a, sizeof(a), v, 2, 0, 0, 0};
	return __syscall3(SYS_sendmsg, fd, (long)&m, 0);
}

static void bypass(void)
{
	static const unsigned char host[6] = {0};
	long rx = pk_socket(SOCK_RAW, ETH_P_ALL);
	pk_bind(rx, lo_index(), ETH_P_ALL);
	long tx = pk_socket(SOCK_RAW, 0);
	pk_bind(tx, lo_index(), 0);
	CHECK_EQ(setopt_int(tx, PACKET_QDISC_BYPASS, 1), 0, "bypass on");
	int val = 0;
	socklen_t len = sizeof(val);
	getopt_int(tx, PACKET_QDISC_BYPASS, &val, &len);
	CHECK_EQ(val, 1, "reads back");
	unsigned char f[60], buf[128];
	frame(f, host, 40);
	CHECK_EQ(pk_send(tx, f, 60, lo_index()), 60, "sent straight to the driver");
	struct sll from;
	CHECK_EQ(pk_recv(rx, buf, sizeof(buf), 0, &from), 60, "received");
	/* The first frame read is already of type 0. With the queueing discipline in use, the outgoing
	   copy of type 4 would have come first, as it does again at the end. */
	CHECK(from.pkttype == 0 && !memcmp(buf, f, 60), "byte-exact, as lo received it");
	CHECK_EQ(pk_recv(rx, buf, sizeof(buf), 0, &from), -EAGAIN, "no outgoing copy: the taps are passed by too");
	setopt_int(tx, PACKET_QDISC_BYPASS, 0);
	pk_send(tx, f, 60, lo_index());
	CHECK(pk_recv(rx, buf, sizeof(buf), 0, &from) == 60 && from.pkttype == 4, "bypass off: the outgoing copy again");
	__syscall1(SYS_close, rx);
	__syscall1(SYS_close, tx);
}

/* An Ethernet, IPv4 and TCP frame of len bytes to the host. */
static void tcp_frame(unsigned char *f, unsigned int len)
{
	memset(f, 0, len);
	f[6] = 0x02;
	f[12] = 0x08;
	f[14] = 0x45;
	/* IPv4's total length, high byte first and without the 14-byte link header: 1514 bytes give
	   1500, or 0x05 and 0xdc. The TCP header starts at 14 + 20 = 34 and the payload at 54. Both
	   checksums stay zero. */
	f[16] = (unsigned char)((len - 14) >> 8);
	f[17] = (unsigned char)(len - 14);
	f[22] = 64;
	f[23] = 6;
	f[26] = 10, f[29] = 1, f[30] = 10, f[33] = 2;
	f[46] = 0x50; /* data offset 5 words */
	for (unsigned int i = 54; i < len; i++)
		f[i] = (unsigned char)i;
}

static void vnet_headers(void)
{
	static const unsigned char host[6] = {0};
	long dg = pk_socket(SOCK_DGRAM, 0);
	CHECK_EQ(setopt_int(dg, PACKET_VNET_HDR, 1), -EINVAL, "virtio headers only on raw sockets");
	__syscall1(SYS_close, dg);
	long tx = pk_socket(SOCK_RAW, 0);
	pk_bind(tx, lo_index(), 0);
	/* 0x0008 is IPv4's 0x0800 in network order. The plain frame sent first has EtherType 0x88b5
	   and the malformed sends are refused, so the first frame this socket reads is the TCP one. */
	long rx = pk_socket(SOCK_RAW, 0x0008);
	pk_bind(rx, lo_index(), 0x0008);
	CHECK_EQ(setopt_int(tx, PACKET_VNET_HDR, 1), 0, "virtio header on the sender");
	CHECK_EQ(setopt_int(rx, PACKET_VNET_HDR, 1), 0, "and on the receiver");
	CHECK_EQ(set_ring(tx, PACKET_TX_RING, 4096, 1, 2048, 2), -EINVAL, "no ring with a virtio header");
	static unsigned char f[1600], buf[1700];
	struct vnet_hdr vh = {0, 0, 0, 0, 0, 0};
	frame(f, host, 50);
	CHECK_EQ(vnet_send(tx, &vh, f, 60, 0), 70, "a plain frame behind a zero header: 70");
	struct vnet_hdr bad[] = {
		{0, 1, 54, 0, 0, 0},   /* TCPv4 without a segment size */
		{0, 2, 54, 500, 0, 0}, /* type 2 is no segmentation */
		{0, 0, 200, 0, 0, 0},  /* header longer than the frame */
	};
	const char *why[] = {"segmentation without a size -EINVAL", "an unknown segmentation -EINVAL",
			     "a header length past the frame -EINVAL"};
	for (unsigned int i = 0; i < 3; i++)
		CHECK_EQ(vnet_send(tx, &bad[i], f, 60, 0x0008), -EINVAL, why[i]);
	CHECK_EQ(__syscall6(SYS_sendto, tx, (long)f, 6, 0, 0, 0), -EINVAL, "shorter than the header -EINVAL");

	/* A TCP frame whose checksum is left to the device: lo passes it on so. */
	tcp_frame(f, 1514);
	/* Flag 1 says the checksum is still to do: summed from byte 34, the TCP header, and stored 16
	   bytes into it, at byte 50. */
	struct vnet_hdr partial = {1, 0, 0, 0, 34, 16};
	CHECK_EQ(vnet_send(tx, &partial, f, 1514, 0x0008), 1524, "a send counts its header");
	struct iov v = {buf, sizeof(buf)};
	struct mhdr m = {0, 0, &v, 1, 0, 0, 0};
	long n = __syscall3(SYS_recvmsg, rx, (long)&m, MSG_DONTWAIT);
	struct vnet_hdr got;
	memcpy(&got, buf, sizeof(got));
	CHECK_EQ(n, 1524, "received with its header");
	CHECK(got.flags == 1 && got.csum_start == 34 && got.csum_offset == 16 && got.gso_type == 0,
	      "described with its checksum still to do");
	CHECK(!memcmp(buf + 10, f, 1514), "byte-exact");
	/* Cut into 500-byte segments by the device path (in software once
	 * IPv4's segmentation is there; lo takes only trusted ones whole). */
	struct vnet_hdr gso = {1, 1, 54, 500, 34, 16};
	CHECK_EQ(vnet_send(tx, &gso, f, 1514, 0x0008), 1524, "a segmented send is taken");
	struct vnet_hdr ecn = {1, 0x81, 54, 500, 34, 16};
	CHECK_EQ(vnet_send(tx, &ecn, f, 1514, 0x0008), 1524, "with ECN too");
	__syscall1(SYS_close, rx);
	__syscall1(SYS_close, tx);
}

/*
 * On eth0 against the scripted wire: bound while the port is down, then
 * promiscuous, it reads the script's four 64-byte frames as 60 bytes with
 * packet types 0, 1, 2 and 3; raw sends obey the MTU unless tagged.
 */
/* Field N (0: receive bytes, 1: packets, 3: drops) of DEV's line in
 * /proc/net/dev, or -1. */
static long proc_net_dev_field(const char *dev, int n)
{
	char buf[2048];
	long fd = __syscall2(SYS_open, (long)"/proc/net/dev", 0);
	long len = fd < 0 ? -1 : __syscall3(SYS_read, fd, (long)buf, sizeof(buf) - 1);
	if (fd >= 0)
		__syscall1(SYS_close, fd);
	if (len <= 0)
		return -1;
	buf[len] = 0;
	size_t dl = strlen(dev);
	/* Goes from line to line; the last one has no newline behind it, or an empty rest, and ends
	   the loop. The header lines match no device name. */
	for (char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
		char *p = line;
		while (*p == ' ')
			p++;
		/* The colon has to follow at once, so that "eth0" does not match a longer name that starts
		   with it. */
		if (strncmp(p, dev, dl) || p[dl] != ':')
			continue;
		p += dl + 1;
		long v = -1;
		/* strtol moves p behind each number it reads, so field 3 takes four passes and returns the
		   fourth number. */
		for (int i = 0; i <= n; i++)
			v = strtol(p, &p, 10);
		return v;
	}
	return -1;
}

/* A frame sent from a transmit ring on eth0: through the device's
 * queueing discipline to the wire when the link is up, dropped when it
 * is down; either way the frame is the program's again once the device
 * lets go of the buffer. */
static void ring_on_eth0(int eth0, int link_up)
{
	static const unsigned char board[6] = {0x00, 0x0c, 0x42, 0x00, 0x00, 0x01};
	long tx = pk_socket(SOCK_RAW, 0);
	setopt_int(tx, PACKET_VERSION, 1);
	CHECK_EQ(pk_bind(tx, eth0, 0), 0, "a version-2 raw socket on eth0");
	CHECK_EQ(set_ring(tx, PACKET_TX_RING, 4096, 2, 2048, 4), 0, "its transmit ring");
	long mr = map(tx, 2 * 4096, 0);
	CHECK(!map_failed(mr), "mapped");
	if (map_failed(mr))
		return;
	unsigned char *ring = (unsigned char *)mr;
	for (int i = 0; i < 3; i++) {
		struct hdr_v2 *h = frame_at(ring, i);
		frame((unsigned char *)h + 32, board, 40 + i);
		h->len = 60;
		h->status = 1;
	}
	long sent = __syscall6(SYS_sendto, tx, 0, 0, 0, 0, 0);
	/* With a link the sum is exact, 3 * 60. Without one the queueing discipline may take the
	   frames or refuse them, and either answer passes; what must hold in both cases is that the
	   frames come back. */
	if (link_up)
		CHECK_EQ(sent, 180, "three 60-byte frames sent from the ring on eth0");
	else
		CHECK(sent == 180 || sent == -ENOBUFS, "three frames from the ring on eth0 without a link: sent or ENOBUFS");
	int back = 0;
	/* A frame is the program's again only when the device has released its buffer, which can be
	   after the send returns. It is polled for up to 100 * 10 ms, one second. */
	for (int t = 0; t < 100 && !back; t++) {
		back = frame_at(ring, 0)->status == 0 && frame_at(ring, 1)->status == 0 && frame_at(ring, 2)->status == 0;
		if (!back)
			sleep_ms(10);
	}
	CHECK(back, "the frames are available again once the device let go of them");
	unmap(ring, 2 * 4096);
	CHECK_EQ(__syscall1(SYS_close, tx), 0, "the ring's socket closes");
}

/* eth0 up without a link (no wire): a transmit ring's frames. */
static void wire_down(void)
{
	int eth0 = link_index("eth0");
	CHECK_EQ(nl_set_link_up("eth0", IFF_UP), 0, "eth0 up without a link");
	ring_on_eth0(eth0, 0);
	CHECK_EQ(nl_set_link_up("eth0", 0), 0, "eth0 down again");
}

static void wire(void)
{
	int eth0 = link_index("eth0");
	CHECK(eth0 > 1, "eth0 has an index");

	long rx = pk_socket(SOCK_RAW, ETH_P_ALL);
	/* Binding before the device is up gives the pending error read next. That read also clears it;
	   otherwise the first blocking receive would return it instead of a frame. */
	CHECK_EQ(pk_bind(rx, eth0, 0), 0, "bound to eth0 while it is down");
	int err = -1;
	socklen_t len = sizeof(err);
	__syscall6(SYS_getsockopt, rx, SOL_SOCKET, 0x1007, (long)&err, (long)&len, 0);
	CHECK_EQ(err, ENETDOWN, "pending ENETDOWN");
	/* The membership request, 4 + 2 + 2 + 8 = 16 bytes. Type 1 is promiscuous mode, which takes no
	   address; without it the frame for another host would not be received. */
	struct {
		int ifindex;
		unsigned short type, alen;
		unsigned char addr[8];
	} mreq = {eth0, 1, 0, {0}};
	CHECK_EQ(__syscall6(SYS_setsockopt, rx, SOL_PACKET, 1, (long)&mreq, sizeof(mreq), 0), 0,
		 "promiscuous membership");
	/* Last of the set-up, because the script's frames start when the receiver is enabled. */
	CHECK_EQ(nl_set_link_up("eth0", IFF_UP), 0, "eth0 up");


	static const unsigned char board[6] = {0x00, 0x0c, 0x42, 0x00, 0x00, 0x01};
	unsigned char buf[1600];
	int ok = 1;
	for (int i = 0; i < 4; i++) {
		struct sll from;
		long n = pk_recv_wait(rx, buf, sizeof(buf), &from);
		/* The 64 bytes on the wire include a 4-byte check sequence that is not delivered, which
		   leaves 60. Byte 15 carries the frame's number, so order is checked along with type. */
		if (n != 60 || from.pkttype != i || buf[15] != i || from.ifindex != eth0 || from.hatype != 1 || buf[12] != 0x88 ||
		    buf[13] != 0xb5)
			ok = 0;
	}
	CHECK(ok, "four 64-byte wire frames read as 60 bytes, packet types 0, 1, 2, 3");
	/* The script's lead frame (index 9) arrives the moment the receiver
	 * is enabled, while the port is still opening: the socket's hook
	 * joins at the up event after it, so nobody takes that frame and
	 * the device counts it as dropped rather than losing it silently. */
	CHECK_EQ(proc_net_dev_field("eth0", 1), 5, "five frames received");
	CHECK_EQ(proc_net_dev_field("eth0", 3), 1, "the lead frame counted as dropped");

	long tx = pk_socket(SOCK_RAW, 0);
	pk_bind(tx, eth0, 0);
	unsigned char f[1518];
	frame(f, board, 7);
	CHECK_EQ(pk_send(tx, f, 60, eth0), 60, "60-byte raw send on eth0");
	struct sll from;
	CHECK_EQ(pk_recv_wait(rx, buf, sizeof(buf), &from), 60, "its outgoing copy");
	CHECK(from.pkttype == 4 && !memcmp(buf, f, 60), "type 4, byte-exact");
	memset(f + 14, 0x5a, sizeof(f) - 14);
	/* Untagged, the limit is the 1500-byte MTU and the 14-byte header, 1514. Type 0x8100 in bytes
	   12 and 13 allows 4 bytes more for the tag, and so the same 1518 bytes pass. */
	CHECK_EQ(pk_send(tx, f, 1518, eth0), -EMSGSIZE, "1518 bytes untagged -EMSGSIZE");
	f[12] = 0x81;
	f[13] = 0x00;
	CHECK_EQ(pk_send(tx, f, 1518, eth0), 1518, "1518 bytes with an 802.1Q tag");
	CHECK_EQ(pk_send(tx, f, 1519, eth0), -EMSGSIZE, "1519 bytes even tagged -EMSGSIZE");
	ring_on_eth0(eth0, 1);
	__syscall1(SYS_close, rx);
	__syscall1(SYS_close, tx);
}

int main(int argc, char **argv)
{
	/* Makes and mounts /proc, which proc_file() and proc_net_dev_field() read. The results are not
	   looked at, so a /proc that is already there does not stop the run. */
	__syscall2(4039, (long)"/proc", 0555);
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	/* The two eth0 runs are chosen by argument because they need a different wire: the scripted
	   one, or none. Each ends the program without the loopback tests. */
	if (argc > 1 && !strcmp(argv[1], "eth0")) {
		wire();
		return quarn_test_finish();
	}
	if (argc > 1 && !strcmp(argv[1], "eth0-down")) {
		wire_down();
		return quarn_test_finish();
	}
	/* The loopback tests send on lo and expect it up. device_down() takes it down in between and
	   puts it up again, so the ones after it depend on that step. */
	nl_set_link_up("lo", IFF_UP);
	creation();
	types_and_transfer();
	options();
	device_down();
	legacy_send();
	proc_file();
	ring_geometry();
	ring_receive();
	ring_copy_raw();
	ring_transmit();
	ring_blocks();
	fanout();
	bypass();
	vnet_headers();
	return quarn_test_finish();
}
