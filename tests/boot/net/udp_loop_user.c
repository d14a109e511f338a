/*
 * UDP over lo from user mode on the shipped kernel: echoes of 1, 1472 and
 * 8000 bytes, datagrams joined by MSG_MORE, truncated reads, a broadcast
 * reaching 70 bound sockets, a connected socket preferred to one on
 * 0.0.0.0, a closed port's ICMP error as ECONNREFUSED and through the
 * error queue with IP_RECVERR, and the IP_MTU of a connected socket;
 * with lo's MTU at 1500, datagrams above it (sent, corked, spliced) leave
 * as one offload buffer for lo, not as fragments.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

/* These values follow the MIPS Linux ABI, where several differ from most other architectures:
   SO_REUSEADDR is 4 rather than 2, and ECONNREFUSED is 146 rather than 111. */
#define AF_INET 2
#define IPPROTO_IP 0
#define SO_REUSEADDR 0x0004
#define SO_BROADCAST 0x0020
#define SO_RCVTIMEO 0x1006
#define MSG_ERRQUEUE 0x2000
#define MSG_MORE 0x8000
#define IP_RECVERR 11
#define IP_MTU 14
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCSIFMTU 0x8922
#define EACCES_ 13
#define ECONNREFUSED 146

/* Port and address are held in network byte order; sin_of converts on the way in, and readers
   apply be16 or be32 again. */
struct sockaddr_in {
	unsigned short family;
	unsigned short port;
	unsigned int addr;
	unsigned char zero[8];
};

/* An unconditional swap, so it is right only on a little-endian CPU. It is its own inverse: port 7
   becomes 0x0700, and a second call gives 7 again. */
static unsigned short be16(unsigned short v) { return (unsigned short)(v << 8 | v >> 8); }
static unsigned int be32(unsigned int v) { return __builtin_bswap32(v); }

static struct sockaddr_in sin_of(unsigned int addr, unsigned short port)
{
	struct sockaddr_in s;
	memset(&s, 0, sizeof(s));
	s.family = AF_INET;
	s.port = be16(port);
	s.addr = be32(addr);
	return s;
}

/* Raw system calls return the negative error number itself, so the checks compare with values such
   as -EAGAIN instead of reading errno. */
static long udp(void) { return __syscall3(SYS_socket, AF_INET, SOCK_DGRAM, 0); }
static long bind_to(long fd, unsigned int addr, unsigned short port)
{
	struct sockaddr_in s = sin_of(addr, port);
	return __syscall3(SYS_bind, fd, (long)&s, sizeof(s));
}
static long connect_to(long fd, unsigned int addr, unsigned short port)
{
	struct sockaddr_in s = sin_of(addr, port);
	return __syscall3(SYS_connect, fd, (long)&s, sizeof(s));
}
static long send_to(long fd, const void *buf, unsigned long len, unsigned int flags, unsigned int addr,
		    unsigned short port)
{
	struct sockaddr_in s = sin_of(addr, port);
	return __syscall6(SYS_sendto, fd, (long)buf, (long)len, flags, (long)&s, sizeof(s));
}
/* flen tells the kernel how much room from has. captured passes a null from because it needs no
   sender address. */
static long recv_from(long fd, void *buf, unsigned long len, unsigned int flags, struct sockaddr_in *from)
{
	unsigned int flen = sizeof(*from);
	return __syscall6(4176 /* recvfrom */, fd, (long)buf, (long)len, flags, (long)from, (long)&flen);
}
static long setopt(long fd, int level, int name, int value)
{
	return __syscall6(SYS_setsockopt, fd, level, name, (long)&value, sizeof(value), 0);
}
/* Bounds a blocking read to two seconds, so a lost datagram fails its check with an error result
   instead of hanging the run. */
static void timeout_of(long fd)
{
	long tv[2] = {2, 0};
	__syscall6(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv), 0);
}
/* Returns the port in host order. For a socket that was not bound explicitly, it is meaningful
   only after a send or connect, when the kernel has picked a port. */
static unsigned short port_of(long fd)
{
	struct sockaddr_in s;
	unsigned int len = sizeof(s);
	__syscall3(SYS_getsockname, fd, (long)&s, (long)&len);
	return be16(s.port);
}

/* In the request buffer the interface name fills the first 16 bytes and the value starts at offset
   16. The flags are read first so that setting bit 0, the up flag, keeps the others. */
static void lo_up(void)
{
	long fd = udp();
	char ifr[32] = "lo";
	__syscall3(4054, fd, SIOCGIFFLAGS, (long)ifr);
	*(short *)(ifr + 16) |= 1;
	__syscall3(4054, fd, SIOCSIFFLAGS, (long)ifr);
	close((int)fd);
}

/* Shared by all the tests. The input buffer is larger than the longest datagram sent, so surplus
   bytes would show up in the returned length rather than be cut off. */
static char out[8000], in[8100];

static void echo(void)
{
	long server = udp(), client = udp();
	bind_to(server, 0x7f000001, 7);
	timeout_of(server);
	timeout_of(client);
	/* 1472 is the largest payload for a 1500-byte MTU: 1500 less 20 bytes of IP header and 8 of
	   UDP header. 8000 fills the output buffer exactly. */
	static const unsigned int sizes[] = {1, 1472, 8000};
	for (unsigned int i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		unsigned int n = sizes[i];
		for (unsigned int j = 0; j < n; j++)
			out[j] = (char)(j * 7 + i);
		char name[64];
		snprintf(name, sizeof(name), "%u bytes sent", n);
		CHECK_EQ(send_to(client, out, n, 0, 0x7f000001, 7), n, name);
		struct sockaddr_in from;
		long got = recv_from(server, in, sizeof(in), 0, &from);
		snprintf(name, sizeof(name), "%u bytes reach port 7 intact", n);
		CHECK(got == (long)n && !memcmp(in, out, n), name);
		CHECK(from.addr == be32(0x7f000001) && be16(from.port) == port_of(client), "from the client");
		/* The reply is built from what the server received, sent to the address recvfrom reported,
		   so the client's comparison covers both directions. */
		__syscall6(SYS_sendto, server, (long)in, got, 0, (long)&from, sizeof(from));
		/* Without this, the client's comparison could pass on bytes left by the server's read. */
		memset(in, 0, sizeof(in));
		got = recv_from(client, in, sizeof(in), 0, &from);
		snprintf(name, sizeof(name), "%u bytes echoed intact", n);
		CHECK(got == (long)n && !memcmp(in, out, n), name);
	}
	close((int)server);
	close((int)client);
}

/* This changes the interface for every socket, so a caller that lowers the MTU has to put it back. */
static void lo_mtu(int mtu)
{
	long fd = udp();
	char ifr[32] = "lo";
	*(int *)(ifr + 16) = mtu;
	__syscall3(4054, fd, SIOCSIFMTU, (long)ifr);
	close((int)fd);
}

struct sockaddr_ll {
	unsigned short family, protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype, halen, addr[8];
};

/* The UDP datagrams lo received since the last call, as the capture of
 * ll saw them: how many were fragments, and the largest length. */
static unsigned char frame[8192];
/* Reads without waiting until the queue is empty, so each call covers only the traffic since the
   previous one. Lengths include the IP header. */
static void captured(long ll, int *fragments, long *largest)
{
	*fragments = 0, *largest = 0;
	long n;
	while ((n = recv_from(ll, frame, sizeof(frame), 0x40, 0)) > 0) {
		/* Byte 9 of the IP header is the protocol, and 17 is UDP. */
		if (n < 20 || frame[9] != 17)
			continue;
		/* Mask 0x3f drops the don't-fragment bit (0x40) but keeps more-fragments (0x20) and the
		   high offset bits. A first fragment, 0x20 0x00, counts; a whole datagram with 0x40 0x00
		   does not. */
		if ((frame[6] & 0x3f) || frame[7])
			(*fragments)++;
		if (n > *largest)
			*largest = n;
	}
}

/* The identifier of the next transmit time stamp in fd's error queue (a
 * struct sock_extended_err in an IP_RECVERR message), or -1 for none. */
static long stamp_key(long fd)
{
	unsigned char control[256];
	char byte;
	struct iovec iov = {&byte, 1};
	struct msghdr msg = {0, 0, &iov, 1, control, sizeof(control), 0};
	if (__syscall3(SYS_recvmsg, fd, (long)&msg, 0x2000 /* MSG_ERRQUEUE */ | 0x40 /* MSG_DONTWAIT */) < 0)
		return -1;
	for (unsigned int off = 0; off + 12 <= msg.controllen;) {
		struct cmsghdr h;
		memcpy(&h, control + off, sizeof(h));
		/* A length shorter than the 12-byte header would stall the walk, since a zero length never
		   advances the offset. */
		if (h.len < 12)
			break;
		if (h.level == 0 && h.type == 11 && h.len >= 12 + 16) {
			unsigned int key;
			/* Offset 24 is the 12-byte control header plus 12 bytes into the error record, where
			   its data field holds the identifier. */
			memcpy(&key, control + off + 24, 4);
			return key;
		}
		/* Control messages start on 4-byte boundaries: a length of 13 advances by 16. */
		off += (h.len + 3) & ~3u;
	}
	return -1;
}

static void offload_on_a_smaller_lo(void)
{
	lo_mtu(1500);
	long rx = udp(), tx = udp();
	bind_to(rx, 0x7f000001, 5005);
	timeout_of(rx);
	/* A datagram packet socket delivers frames without the link header, so captured finds the IP
	   header at byte 0. It is bound before the first send so that no datagram is missed. */
	long ll = __syscall3(SYS_socket, 17 /* AF_PACKET */, SOCK_DGRAM, be16(0x0800));
	struct sockaddr_ll lo = {17, be16(0x0800), 1, 0, 0, 0, {0}};
	CHECK_EQ(__syscall3(SYS_bind, ll, (long)&lo, sizeof(lo)), 0, "a capture on lo");
	int fragments;
	long largest;
	for (unsigned int j = 0; j < 4000; j++)
		out[j] = (char)(j * 13 + 1);
	struct sockaddr_in from;
	CHECK_EQ(send_to(tx, out, 4000, 0, 0x7f000001, 5005), 4000, "lo at MTU 1500: 4000 bytes sent");
	CHECK(recv_from(rx, in, sizeof(in), 0, &from) == 4000 && !memcmp(in, out, 4000), "and read intact");
	captured(ll, &fragments, &largest);
	/* 4028 is 4000 bytes of payload, 8 of UDP header and 20 of IP header. Fragments at this MTU
	   could be no longer than 1500. */
	CHECK(fragments == 0 && largest == 4028, "lo took it whole: one datagram of 4028 bytes, no fragments");
	/* 2000 bytes already exceed one 1500-byte packet, so the corked datagram is over the MTU
	   before the second write completes it. */
	CHECK_EQ(send_to(tx, out, 2000, MSG_MORE, 0x7f000001, 5005), 2000, "2000 bytes with MSG_MORE");
	CHECK_EQ(send_to(tx, out + 2000, 1000, 0, 0x7f000001, 5005), 1000, "1000 more without");
	CHECK(recv_from(rx, in, sizeof(in), 0, &from) == 3000 && !memcmp(in, out, 3000), "one datagram of 3000 intact");
	captured(ll, &fragments, &largest);
	CHECK(fragments == 0 && largest == 3028, "corked, whole too: 3028 bytes");
	int p[2];
	CHECK_EQ(pipe(p), 0, "a pipe");
	CHECK_EQ(write(p[1], out, 4000), 4000, "4000 bytes into it");
	/* splice takes no destination address, so the socket must be connected first. */
	connect_to(tx, 0x7f000001, 5005);
	CHECK_EQ(__syscall6(4304 /* splice */, p[0], 0, tx, 0, 4000, 0), 4000, "spliced to the connected socket");
	CHECK(recv_from(rx, in, sizeof(in), 0, &from) == 4000 && !memcmp(in, out, 4000), "one datagram of 4000 intact");
	captured(ll, &fragments, &largest);
	CHECK(fragments == 0 && largest == 4028, "spliced, whole too: 4028 bytes");
	/* Transmit time stamps with identifiers (SO_TIMESTAMPING: identifiers,
	 * software reports, scheduler stamps): the offload buffer carries the
	 * datagram's request as a buffer of its own does. */
	CHECK_EQ(setopt(tx, SOL_SOCKET, 37 /* SO_TIMESTAMPING */, 0x80 | 0x10 | 0x100), 0, "SO_TIMESTAMPING");
	CHECK_EQ(send_to(tx, out, 4000, 0, 0x7f000001, 5005), 4000, "4000 bytes stamped");
	CHECK_EQ(recv_from(rx, in, sizeof(in), 0, &from), 4000, "read");
	CHECK_EQ(send_to(tx, out, 100, 0, 0x7f000001, 5005), 100, "and 100");
	CHECK_EQ(recv_from(rx, in, sizeof(in), 0, &from), 100, "read");
	long first = stamp_key(tx);
	/* Each stamp_key call consumes one queue entry, so the two calls must run in this order.
	   Identifiers count from when the option was set, which is why the earlier datagrams do not
	   shift them. */
	CHECK(first == 0 && stamp_key(tx) == 1, "the offloaded datagram's stamp is identifier 0, the next one's 1");
	close((int)ll);
	close(p[0]);
	close(p[1]);
	close((int)rx);
	close((int)tx);
	/* connected_wins later expects an IP_MTU derived from 65536. */
	lo_mtu(65536);
}

static void corking_and_truncation(void)
{
	long rx = udp(), tx = udp();
	bind_to(rx, 0x7f000001, 5001);
	timeout_of(rx);
	memset(out, 'm', 300);
	CHECK_EQ(send_to(tx, out, 100, MSG_MORE, 0x7f000001, 5001), 100, "a first write with MSG_MORE");
	CHECK_EQ(send_to(tx, out, 100, MSG_MORE, 0x7f000001, 5001), 100, "a second");
	CHECK_EQ(send_to(tx, out, 50, 0, 0x7f000001, 5001), 50, "a third without");
	struct sockaddr_in from;
	CHECK_EQ(recv_from(rx, in, sizeof(in), 0, &from), 250, "one datagram whose length covers all three");
	CHECK_EQ(recv_from(rx, in, sizeof(in), 0x40 /* MSG_DONTWAIT */, &from), -EAGAIN, "and no other");
	send_to(tx, out, 100, 0, 0x7f000001, 5001);
	char small[10];
	struct iovec iov = {small, sizeof(small)};
	struct msghdr msg = {0, 0, &iov, 1, 0, 0, 0};
	/* The 90 bytes that do not fit are discarded with the datagram, so the next check needs a
	   fresh send. */
	CHECK_EQ(__syscall3(SYS_recvmsg, rx, (long)&msg, 0), 10, "a 10-byte buffer on 100 bytes reads 10");
	CHECK(msg.flags & MSG_TRUNC, "with MSG_TRUNC in the flags");
	send_to(tx, out, 100, 0, 0x7f000001, 5001);
	/* As an input flag, MSG_TRUNC makes the call return the datagram's real length, though only 10
	   bytes fit in the buffer. */
	CHECK_EQ(__syscall4(SYS_recv, rx, (long)small, sizeof(small), MSG_TRUNC), 100, "MSG_TRUNC asked: 100");
	close((int)rx);
	close((int)tx);
}

static void broadcast(void)
{
	long socks[70];
	for (int i = 0; i < 70; i++) {
		socks[i] = udp();
		/* Must precede the bind: all 70 sockets share one port on 0.0.0.0. */
		setopt(socks[i], SOL_SOCKET, SO_REUSEADDR, 1);
		bind_to(socks[i], 0, 5002);
	}
	long tx = udp();
	CHECK_EQ(send_to(tx, "b", 1, 0, 0x7fffffff, 5002), -EACCES_, "a broadcast without SO_BROADCAST EACCES");
	CHECK_EQ(connect_to(tx, 0x7fffffff, 5002), -EACCES_, "connect to a broadcast without SO_BROADCAST");
	setopt(tx, SOL_SOCKET, SO_BROADCAST, 1);
	CHECK_EQ(send_to(tx, "b", 1, 0, 0x7fffffff, 5002), 1, "with SO_BROADCAST");
	int reached = 0;
	for (int i = 0; i < 70; i++) {
		struct sockaddr_in from;
		/* Reading without waiting makes a missed copy lower the count instead of blocking the
		   loop. */
		if (recv_from(socks[i], in, sizeof(in), 0x40, &from) == 1)
			reached++;
		close((int)socks[i]);
	}
	CHECK_EQ(reached, 70, "the broadcast reaches all 70 bound sockets");
	close((int)tx);
}

static void connected_wins(void)
{
	long any = udp(), conn = udp(), tx = udp();
	setopt(any, SOL_SOCKET, SO_REUSEADDR, 1);
	setopt(conn, SOL_SOCKET, SO_REUSEADDR, 1);
	bind_to(any, 0, 5003);
	bind_to(conn, 0, 5003);
	/* The sender needs a fixed port so that the other socket can be connected to it before
	   anything is sent. */
	bind_to(tx, 0x7f000001, 5004);
	connect_to(conn, 0x7f000001, 5004);
	send_to(tx, "c", 1, 0, 0x7f000001, 5003);
	struct sockaddr_in from;
	CHECK_EQ(recv_from(conn, in, sizeof(in), 0x40, &from), 1, "a socket connected to the sender gets it");
	CHECK_EQ(recv_from(any, in, sizeof(in), 0x40, &from), -EAGAIN, "not the one on 0.0.0.0");
	int mtu = 0;
	unsigned int len = sizeof(mtu);
	__syscall6(SYS_getsockopt, conn, IPPROTO_IP, IP_MTU, (long)&mtu, (long)&len, 0);
	/* The IP total length field has 16 bits, so no datagram can exceed 65535 bytes. */
	CHECK_EQ(mtu, 65535, "IP_MTU of a connected socket: lo's 65536 held to the largest datagram");
	close((int)any);
	close((int)conn);
	close((int)tx);
}

static void refused(void)
{
	long fd = udp();
	timeout_of(fd);
	connect_to(fd, 0x7f000001, 5999);
	CHECK_EQ(__syscall4(SYS_send, fd, (long)"ping", 4, 0), 4, "a send to a closed port");
	CHECK_EQ(__syscall4(SYS_recv, fd, (long)in, sizeof(in), 0), -ECONNREFUSED, "the connected sender reads ECONNREFUSED");
	close((int)fd);

	fd = udp();
	connect_to(fd, 0x7f000001, 5999);
	/* Set before the send, so that the ICMP error is queued with its details and the payload that
	   caused it. */
	setopt(fd, IPPROTO_IP, IP_RECVERR, 1);
	__syscall4(SYS_send, fd, (long)"quoted", 6, 0);
	char control[128];
	struct sockaddr_in name;
	struct iovec iov = {in, sizeof(in)};
	struct msghdr msg = {&name, sizeof(name), &iov, 1, control, sizeof(control), 0};
	long n = __syscall3(SYS_recvmsg, fd, (long)&msg, MSG_ERRQUEUE);
	CHECK(n == 6 && !memcmp(in, "quoted", 6), "the error queue returns the quoted payload");
	CHECK(name.addr == be32(0x7f000001) && be16(name.port) == 5999, "its name: the quoted destination and port");
	struct cmsghdr *c = (struct cmsghdr *)control;
	/* The 32 bytes are a 16-byte error record followed by the 16-byte address of the offender. */
	CHECK(msg.controllen >= sizeof(*c) + 32 && c->level == IPPROTO_IP && c->type == IP_RECVERR,
	      "an IP_RECVERR message");
	unsigned int *ee = (unsigned int *)(control + sizeof(*c));
	unsigned char *b = (unsigned char *)(ee + 1);
	/* Origin 2 means the error came from ICMP; type 3 with code 3 is destination unreachable, port
	   unreachable. */
	CHECK(ee[0] == ECONNREFUSED && b[0] == 2 && b[1] == 3 && b[2] == 3, "ECONNREFUSED from ICMP 3/3");
	struct sockaddr_in *offender = (struct sockaddr_in *)(control + sizeof(*c) + 16);
	CHECK(offender->family == AF_INET && offender->addr == be32(0x7f000001), "the offender is the ICMP sender");
	__syscall4(SYS_send, fd, (long)"again", 5, 0);
	__syscall4(SYS_send, fd, (long)"again", 5, 0);
	setopt(fd, IPPROTO_IP, IP_RECVERR, 0);
	/* The previous recvmsg overwrote this field with the length it used, so the full buffer size
	   is restored. */
	msg.controllen = sizeof(control);
	CHECK_EQ(__syscall3(SYS_recvmsg, fd, (long)&msg, MSG_ERRQUEUE), -EAGAIN, "IP_RECVERR off discards the queue");
	close((int)fd);
}

int main(void)
{
	/* Has to come first, because every test sends over lo. */
	lo_up();
	echo();
	offload_on_a_smaller_lo();
	corking_and_truncation();
	broadcast();
	connected_wins();
	refused();
	return quarn_test_finish();
}
