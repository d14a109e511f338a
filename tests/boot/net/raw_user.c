/*
 * Raw, ping and UDP-Lite sockets from user mode on the shipped kernel,
 * over lo: raw creation rights and IP_HDRINCL, the header a raw sender
 * writes (completed at IHL 5, refused when longer than the packet, sent
 * as written below 5), the device MTU with its local error, the ICMP
 * filter, protocol unreachable stopped by a raw socket, a disconnected
 * raw socket still receiving, /proc/net/raw; ping sockets' group range,
 * send checks, identifiers and replies, /proc/net/icmp; UDP-Lite's
 * coverage on receive and send, its own table and /proc/net/udplite.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* Call numbers from 4000 up are those of 32-bit MIPS, as are the option and error numbers below,
   so the values hold for that ABI only. */
#define NR_syslog 4103
#define AF_INET 2
#define AF_UNSPEC 0
#define AF_PACKET 17
#define SOCK_RAW_ 3
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_UDPLITE 136
#define IPPROTO_RAW 255
#define SO_RCVTIMEO_ 0x1006
#define MSG_ERRQUEUE 0x2000
#define MSG_DONTWAIT_ 0x40
#define IP_HDRINCL 3
#define IP_RECVERR 11
#define ICMP_FILTER 1
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFMTU 0x8921
#define SIOCSIFMTU 0x8922

/* MIPS numbers these errors differently from most other architectures, where EMSGSIZE is 90 and
   EOPNOTSUPP 95. The checks compare against the raw negative result of the system call, so the
   exact number matters. */
#define EMSGSIZE_ 97
#define EOPNOTSUPP_ 122
#define EAGAIN_ 11

struct sockaddr_in {
	unsigned short family;
	unsigned short port;
	unsigned int addr;
	unsigned char zero[8];
};

struct sockaddr_ll {
	unsigned short family;
	unsigned short protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype;
	unsigned char halen;
	unsigned char addr[8];
};

/* Exactly 20 bytes without options, so it can be laid over the start of pkt or buf. Multi-byte
   fields are in network byte order. */
struct iphdr {
	unsigned char ver_ihl, tos;
	unsigned short len, id, frag;
	unsigned char ttl, proto;
	unsigned short check;
	unsigned int saddr, daddr;
};

struct sock_extended_err {
	unsigned int ee_errno;
	unsigned char ee_origin, ee_type, ee_code, ee_pad;
	unsigned int ee_info, ee_data;
};

/* Swaps unconditionally, so the code assumes a little-endian CPU. The same function converts in
   both directions. */
static unsigned short be16(unsigned short v) { return (unsigned short)(v << 8 | v >> 8); }
static unsigned int be32(unsigned int v) { return __builtin_bswap32(v); }
#define LOOPBACK 0x7f000001

static struct sockaddr_in sin_of(unsigned int addr, unsigned short port)
{
	struct sockaddr_in s;
	memset(&s, 0, sizeof(s));
	s.family = AF_INET;
	s.port = be16(port);
	s.addr = be32(addr);
	return s;
}

static long sock_of(int type, int protocol) { return __syscall3(SYS_socket, AF_INET, type, protocol); }
static long setopt(long fd, int level, int name, int value)
{
	return __syscall6(SYS_setsockopt, fd, level, name, (long)&value, sizeof(value), 0);
}
/* Folds error and value into one result: a failed call gives its negative error, otherwise the
   option value is returned. It suits only options whose values are not negative. */
static long getopt_int(long fd, int level, int name)
{
	int v = -1;
	unsigned int len = sizeof(v);
	long r = __syscall6(SYS_getsockopt, fd, level, name, (long)&v, (long)&len, 0);
	return r ? r : v;
}
static long send_to(long fd, const void *buf, unsigned long len, unsigned int addr, unsigned short port)
{
	struct sockaddr_in s = sin_of(addr, port);
	return __syscall6(SYS_sendto, fd, (long)buf, (long)len, 0, (long)&s, sizeof(s));
}
static long recv_(long fd, void *buf, unsigned long len, unsigned int flags)
{
	return __syscall6(4176 /* recvfrom */, fd, (long)buf, (long)len, flags, 0, 0);
}
static long bind_to(long fd, unsigned int addr, unsigned short port)
{
	struct sockaddr_in s = sin_of(addr, port);
	return __syscall3(SYS_bind, fd, (long)&s, sizeof(s));
}
/* Two seconds. A datagram that never arrives then ends in a negative receive result and a failed
   check, not in a hung run. */
static void timeout_of(long fd)
{
	long tv[2] = {2, 0};
	__syscall6(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO_, (long)tv, sizeof(tv), 0);
}
/* In host order. For a ping socket the port is the ICMP identifier, which is how the ping tests
   read it. */
static unsigned short port_of(long fd)
{
	struct sockaddr_in s;
	unsigned int len = sizeof(s);
	__syscall3(SYS_getsockname, fd, (long)&s, (long)&len);
	return be16(s.port);
}

/* Adds big-endian 16-bit words without folding the carries, so pseudo-header words can be added
   before fold(). An odd last byte counts as the high half of a word padded with zero. */
static unsigned int sum16(const void *p, unsigned int len, unsigned int sum)
{
	const unsigned char *b = p;
	for (unsigned int i = 0; i + 1 < len; i += 2)
		sum += (unsigned int)(b[i] << 8 | b[i + 1]);
	if (len & 1)
		sum += (unsigned int)(b[len - 1] << 8);
	return sum;
}
/* Folds the carries back in and complements: 0x1fffe becomes 0xffff and then 0. Data summed
   together with its own correct checksum therefore gives 0, which is what the receive checks
   compare with. */
static unsigned short fold(unsigned int sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (unsigned short)~sum;
}

/* Returns the open error and leaves buf untouched when the file can't be opened. Otherwise buf is
   terminated, and a file larger than size - 1 bytes is cut there. */
static long read_file(const char *path, char *buf, unsigned long size)
{
	int fd = (int)__syscall3(SYS_open, (long)path, 0, 0);
	if (fd < 0)
		return fd;
	long n = 0, r;
	/* One read of a proc file may return only part of it, so reading goes on until end of file or
	   until just the terminator's byte is left. */
	while (n < (long)size - 1 && (r = read(fd, buf + n, size - 1 - (unsigned long)n)) > 0)
		n += r;
	buf[n] = 0;
	close(fd);
	return n;
}
static long write_file(const char *path, const char *text)
{
	int fd = (int)__syscall3(SYS_open, (long)path, 1, 0);
	if (fd < 0)
		return fd;
	long n = write(fd, text, strlen(text));
	close(fd);
	return n;
}

/* A nonzero mtu sets lo's MTU, while 0 brings the interface up. The request is a 16-byte interface
   name followed by the value at offset 16. */
static void lo_mtu(int mtu)
{
	long fd = sock_of(SOCK_DGRAM, 0);
	char ifr[32] = "lo";
	if (mtu) {
		*(int *)(ifr + 16) = mtu;
		__syscall3(4054, fd, SIOCSIFMTU, (long)ifr);
	} else {
		/* The flags are read first so that setting the up bit keeps the others as they are. */
		__syscall3(4054, fd, SIOCGIFFLAGS, (long)ifr);
		*(short *)(ifr + 16) |= 1;
		__syscall3(4054, fd, SIOCSIFFLAGS, (long)ifr);
	}
	close((int)fd);
}

/* Shared by the tests. Each receive overwrites buf, so its contents must be checked before the
   next one; pkt keeps the last built packet and can be sent repeatedly. */
static unsigned char pkt[2048], buf[2048];

/* A header as a raw sender writes it: protocol 253 to lo, 4 marker bytes. */
static unsigned int hdrinc_packet(unsigned char ihl, unsigned int len)
{
	/* Clearing everything leaves source, total length, identification and checksum at zero, which
	   lets the tests tell whether the kernel filled them in. */
	memset(pkt, 0, sizeof(pkt));
	struct iphdr *ip = (struct iphdr *)pkt;
	ip->ver_ihl = (unsigned char)(0x40 | ihl);
	ip->ttl = 64;
	ip->proto = 253;
	ip->daddr = be32(LOOPBACK);
	/* The byte at offset i is 0xa0 + i, so the first one after a 20-byte header is 0xb4, the
	   marker passed to recv_match(). With len 20 there is no payload at all. */
	for (unsigned int i = 20; i < len; i++)
		pkt[i] = (unsigned char)(0xa0 + i);
	return len;
}

/* The next datagram of fd whose IP protocol is proto and whose byte at
 * 20 is marker, from a queue other traffic may share. */
static long recv_match(long fd, unsigned char proto, unsigned char marker)
{
	/* Gives up after eight datagrams that don't match, and at once on a receive error such as the
	   timeout. Those skipped are lost to the caller. The length test keeps bytes left in buf by an
	   earlier receive from being taken for a marker. */
	for (int tries = 0; tries < 8; tries++) {
		long n = recv_(fd, buf, sizeof(buf), 0);
		if (n < 0)
			return n;
		if (n > 20 && buf[9] == proto && buf[20] == marker)
			return n;
	}
	return -1;
}

static void raw_rights_and_headers(void)
{
	long icmp = sock_of(SOCK_RAW_, IPPROTO_ICMP);
	long hdr = sock_of(SOCK_RAW_, IPPROTO_RAW);
	CHECK(icmp >= 0 && hdr >= 0, "raw sockets for root");
	CHECK_EQ(getopt_int(hdr, 0, IP_HDRINCL), 1, "protocol 255 implies IP_HDRINCL");
	CHECK_EQ(getopt_int(icmp, 0, IP_HDRINCL), 0, "protocol 1 builds its own header");
	/* The privileges are dropped in a child so that the parent stays root for the remaining tests. */
	int pid = fork();
	if (!pid) {
		/* The group goes first, because after setuid() the process may no longer change it. */
		setgid(1000);
		setuid(1000);
		_exit(sock_of(SOCK_RAW_, IPPROTO_ICMP) == -EPERM ? 0 : 1);
	}
	/* Starts as a failure value, so a waitpid() that reports nothing can't pass for a child that
	   exited with 0. */
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK_EQ(status, 0, "a raw socket without CAP_NET_RAW EPERM");

	/* Opened before the send, since a raw socket gets only packets that arrive while it exists. */
	long rx = sock_of(SOCK_RAW_, 253);
	timeout_of(rx);
	unsigned int n = hdrinc_packet(5, 60);
	CHECK_EQ(send_to(hdr, pkt, n, LOOPBACK, 0), n, "IHL 5 header sent");
	long got = recv_match(rx, 253, 0xa0 + 20);
	struct iphdr *ip = (struct iphdr *)buf;
	CHECK_EQ(got, 60, "the protocol-253 socket gets it, header and all");
	CHECK_EQ(be32(ip->saddr), LOOPBACK, "a zero source filled from the route");
	CHECK_EQ(be16(ip->len), 60, "the total length set");
	CHECK(ip->id != 0, "an identification chosen");
	/* The sum includes the checksum field itself, so a correct header folds to 0. */
	CHECK_EQ(fold(sum16(buf, 20, 0)), 0, "the header checksum recomputed");

	/* Longer than the packet, and shorter than any header. */
	n = hdrinc_packet(6, 20);
	/* IHL 6 announces a 24-byte header, four bytes more than the packet has. */
	CHECK_EQ(send_to(hdr, pkt, n, LOOPBACK, 0), -EINVAL, "IHL 6 in 20 bytes EINVAL");
	/* The IP receive path discards a header with IHL below 5, so a raw IP socket would not see
	   this packet. A packet socket takes it at the device, and with SOCK_DGRAM the data starts at
	   the IP header, where recv_match() expects it. */
	long ll = __syscall3(SYS_socket, AF_PACKET, SOCK_DGRAM, be16(0x0800));
	struct sockaddr_ll lo = {AF_PACKET, be16(0x0800), 1, 0, 0, 0, {0}};
	__syscall3(SYS_bind, ll, (long)&lo, sizeof(lo));
	timeout_of(ll);
	n = hdrinc_packet(4, 40);
	unsigned char sent[40];
	memcpy(sent, pkt, n);
	CHECK_EQ(send_to(hdr, pkt, n, LOOPBACK, 0), n, "IHL 4 header sent");
	got = recv_match(ll, 253, 0xa0 + 20);
	CHECK(got == 40 && !memcmp(buf, sent, 40), "IHL 4 left as written: no source, length or checksum");
	close((int)ll);

	/* A header-included packet must fit the device. */
	lo_mtu(1500);
	/* Must be set before the failing send, as errors are queued only while the option is on. */
	setopt(hdr, 0, IP_RECVERR, 1);
	n = hdrinc_packet(5, 1600);
	CHECK_EQ(send_to(hdr, pkt, n, LOOPBACK, 0), -EMSGSIZE_, "1600 bytes on a 1500 MTU EMSGSIZE");
	char control[128];
	struct iovec iov = {buf, sizeof(buf)};
	struct msghdr msg = {0, 0, &iov, 1, control, sizeof(control), 0};
	long e = __syscall3(SYS_recvmsg, hdr, (long)&msg, MSG_ERRQUEUE);
	/* The error record follows the control message header directly. The check first makes sure
	   that controllen covers both before it reads the fields. */
	const struct sock_extended_err *ee = (const void *)(control + sizeof(struct cmsghdr));
	CHECK(e >= 0 && msg.controllen >= sizeof(struct cmsghdr) + sizeof(*ee) && ee->ee_errno == EMSGSIZE_ &&
		      ee->ee_origin == 1 && ee->ee_info == 1500,
	      "with IP_RECVERR a local EMSGSIZE error queued with MTU 1500");
	/* The later tests run over lo too, so the large MTU is put back before leaving. */
	lo_mtu(65536);
	close((int)rx);
	close((int)hdr);
	close((int)icmp);
}

/* An echo request from raw socket fd to lo with identifier id. */
static void raw_echo(long fd, unsigned char type, unsigned short id)
{
	/* An 8-byte ICMP header and 8 bytes of data, so a raw socket reads 36 bytes with the IP
	   header. Type 0 builds a reply instead of a request. The checksum field is zero while the sum
	   is taken and is filled in afterwards. */
	unsigned char m[16] = {type, 0, 0, 0, (unsigned char)(id >> 8), (unsigned char)id, 0, 1, 'q', 'u', 'a', 'r', 'n'};
	unsigned short c = fold(sum16(m, sizeof(m), 0));
	m[2] = (unsigned char)(c >> 8);
	m[3] = (unsigned char)c;
	send_to(fd, m, sizeof(m), LOOPBACK, 0);
}

/* The steps depend on what is left in each queue: every expected ICMP message on the unfiltered
   socket is read before the next step, so the following read sees only new traffic. No
   protocol-253 socket may be open on entry. */
static void raw_delivery(void)
{
	long all = sock_of(SOCK_RAW_, IPPROTO_ICMP), filtered = sock_of(SOCK_RAW_, IPPROTO_ICMP);
	timeout_of(all);
	timeout_of(filtered);
	/* A set bit n blocks ICMP type n, so bit 8 stops echo requests and lets replies through. */
	unsigned int mask = 1u << 8;
	CHECK_EQ(__syscall6(SYS_setsockopt, filtered, IPPROTO_RAW, ICMP_FILTER, (long)&mask, 4, 0), 0,
		 "ICMP_FILTER with bit 8");
	/* Offers 8 bytes so that the length written back shows the kernel's own size of 4. */
	unsigned int back = 0, blen = 8;
	__syscall6(SYS_getsockopt, filtered, IPPROTO_RAW, ICMP_FILTER, (long)&back, (long)&blen, 0);
	CHECK(back == mask && blen == 4, "ICMP_FILTER reads back 4 bytes");
	long tcp = sock_of(SOCK_RAW_, IPPROTO_TCP);
	CHECK_EQ(__syscall6(SYS_setsockopt, tcp, IPPROTO_RAW, ICMP_FILTER, (long)&mask, 4, 0), -EOPNOTSUPP_,
		 "ICMP_FILTER on protocol 6 EOPNOTSUPP");
	raw_echo(all, 8, 0x4242);
	long n = recv_(all, buf, sizeof(buf), 0);
	CHECK(n == 36 && buf[20] == 8, "the unfiltered socket sees the request");
	n = recv_(all, buf, sizeof(buf), 0);
	/* ICMP starts at offset 20 and its identifier at 24, so buf[24] is the high byte of 0x4242. */
	CHECK(n == 36 && buf[20] == 0 && buf[24] == 0x42, "and the kernel's reply");
	n = recv_(filtered, buf, sizeof(buf), 0);
	CHECK(n == 36 && buf[20] == 0, "the filtered socket sees only the reply: the request was answered");

	/* Protocol unreachable, unless a raw socket of the protocol is open. */
	long hdr = sock_of(SOCK_RAW_, IPPROTO_RAW);
	/* The same packet serves all three sends below; only the state of the protocol-253 socket
	   changes between them. */
	unsigned int len = hdrinc_packet(5, 40);
	send_to(hdr, pkt, len, LOOPBACK, 0);
	n = recv_(all, buf, sizeof(buf), 0);
	CHECK(n > 20 && buf[20] == 3 && buf[21] == 2, "protocol 253 without a socket draws 3/2");
	long rx = sock_of(SOCK_RAW_, 253);
	timeout_of(rx);
	send_to(hdr, pkt, len, LOOPBACK, 0);
	CHECK_EQ(recv_match(rx, 253, 0xa0 + 20), 40, "an open protocol-253 socket gets the packet");
	/* Serves as a sentinel: an unreachable message caused by the previous send would be queued
	   ahead of this request and be read in its place. */
	raw_echo(all, 8, 0x4343);
	recv_(all, buf, sizeof(buf), 0);
	CHECK(buf[20] == 8 && buf[24] == 0x43, "and no 3/2 came before the next echo");

	/* A disconnected raw socket keeps its protocol and keeps receiving. */
	struct sockaddr_in peer = sin_of(LOOPBACK, 0);
	CHECK_EQ(__syscall3(SYS_connect, rx, (long)&peer, sizeof(peer)), 0, "raw connect");
	/* Disconnecting also matters to the /proc/net/raw check further down, which expects zero local
	   and peer addresses with the protocol still shown as the port. */
	struct sockaddr_in unspec = {AF_UNSPEC, 0, 0, {0}};
	CHECK_EQ(__syscall3(SYS_connect, rx, (long)&unspec, sizeof(unspec)), 0, "connect with AF_UNSPEC");
	send_to(hdr, pkt, len, LOOPBACK, 0);
	CHECK_EQ(recv_match(rx, 253, 0xa0 + 20), 40, "the disconnected socket still receives");

	/* TCP answers a segment that a protocol-6 socket copied. */
	timeout_of(tcp);
	long stream = sock_of(SOCK_STREAM, 0);
	if (stream >= 0) {  /* once TCP is built in */
		struct sockaddr_in closed = sin_of(LOOPBACK, 9);
		__syscall3(SYS_connect, stream, (long)&closed, sizeof(closed));
		int syn = 0, rst = 0;
		/* Looks at up to four segments, stopping once both are seen. A read below 40 bytes, less
		   than an IP and a TCP header, or a timeout ends the search. */
		for (int i = 0; i < 4 && !(syn && rst); i++) {
			if (recv_(tcp, buf, sizeof(buf), 0) < 40)
				break;
			/* The TCP header starts at 20, so the flags are at 33, the source port at 20 and the
			   destination port at 22. The SYN goes to port 9 and the reset comes from it. */
			syn |= (buf[33] & 0x02) && be16(*(unsigned short *)(buf + 22)) == 9;
			rst |= (buf[33] & 0x04) && be16(*(unsigned short *)(buf + 20)) == 9;
		}
		CHECK(syn && rst, "the protocol-6 socket copies the SYN and TCP still answers it with a reset");
		close((int)stream);
	}

	/* /proc/net/raw: the protocol as port, lines as long as they are. */
	static char text[8192];
	/* The sockets must still be open here, since the file lists only existing ones. */
	read_file("/proc/net/raw", text, sizeof(text));
	CHECK(!strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			     "inode ref pointer drops\n", 110),
	      "/proc/net/raw heading");
	char *line = strstr(text, " 253: 00000000:00FD 00000000:0000 07 ");
	char *end = line ? strchr(line, '\n') : 0;
	CHECK(line && end && end[-1] != ' ' && end - line < 120, "protocol 253 as port 00FD, unpadded");
	CHECK(strstr(text, "   1: 00000000:0001 00000000:0000 07 ") != 0, "protocol 1 in chain 1");
	close((int)rx);
	close((int)hdr);
	close((int)tcp);
	close((int)filtered);
	close((int)all);
}

/* Expects that no ping socket has taken an identifier since boot, because the checks rely on the
   first one being 1. The group range is set back to the empty "1 0" at the end. */
static void ping_sockets(void)
{
	CHECK_EQ(sock_of(SOCK_DGRAM, IPPROTO_ICMP), -EACCES, "ping_group_range 1 0: EACCES even for root");
	write_file("/proc/sys/net/ipv4/ping_group_range", "0 0");
	long p = sock_of(SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(p >= 0, "after 0 0 a ping socket for group 0");
	timeout_of(p);
	/* Identifier and checksum stay zero in the message; the checks on the reply show that the
	   kernel supplies both. The sequence number 7 must come back unchanged. */
	unsigned char m[24] = {8, 0, 0, 0, 0, 0, 0, 7, 'p', 'i', 'n', 'g'};
	struct { unsigned char type, code; const char *name; } bad[] = {
		{0, 0, "an echo reply EINVAL"},
		{8, 1, "code 1 EINVAL"},
	};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		m[0] = bad[i].type;
		m[1] = bad[i].code;
		CHECK_EQ(send_to(p, m, sizeof(m), LOOPBACK, 0), -EINVAL, bad[i].name);
	}
	m[0] = 8;
	m[1] = 0;
	CHECK_EQ(send_to(p, m, 7, LOOPBACK, 0), -EFAULT, "7 bytes EFAULT");
	/* All sends so far were refused, yet the identifier is already assigned: the socket is bound
	   before the message is examined. */
	CHECK_EQ(port_of(p), 1, "the first send took identifier rover + 1");
	CHECK_EQ(send_to(p, m, sizeof(m), LOOPBACK, 0), sizeof(m), "echo request sent");
	struct sockaddr_in from;
	unsigned int flen = sizeof(from);
	long n = __syscall6(4176, p, (long)buf, sizeof(buf), 0, (long)&from, (long)&flen);
	/* A ping socket delivers no IP header, so the ICMP type is at offset 0 and the length equals
	   the 24 bytes sent. */
	CHECK(n == 24 && buf[0] == 0 && buf[4] == 0 && buf[5] == 1 && buf[7] == 7 && !memcmp(buf + 8, "ping", 4),
	      "the reply queued: ICMP header on, identifier 1, sequence and data kept");
	CHECK(from.addr == be32(LOOPBACK) && from.port == 0 && flen == 16, "from 127.0.0.1, port 0");
	CHECK_EQ(fold(sum16(buf, (unsigned int)n, 0)), 0, "its checksum holds");

	/* Replies by identifier: another's stays off this socket. */
	long raw = sock_of(SOCK_RAW_, IPPROTO_ICMP);
	/* The foreign identifier is sent first. Had it matched this socket, the read below would
	   return 2 instead of 1. */
	raw_echo(raw, 0, 2);
	raw_echo(raw, 0, 1);
	n = recv_(p, buf, sizeof(buf), 0);
	CHECK(n == 16 && buf[5] == 1, "a reply with identifier 2 passed by, the one with 1 queued");
	long q = sock_of(SOCK_DGRAM, IPPROTO_ICMP), r = sock_of(SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(!bind_to(q, 0, 1000) && !bind_to(r, 0, 1000), "two ping sockets share identifier 1000");
	CHECK_EQ(bind_to(q, 0, 1001), -EINVAL, "a bound ping socket binds no more");

	static char text[4096];
	read_file("/proc/net/icmp", text, sizeof(text));
	char *line = strstr(text, "00000000:0001 00000000:0000 07 ");
	char *end = line ? strchr(line, '\n') : 0;
	/* The match begins in the middle of the line, after the slot column, so this steps back to the
	   line's start to measure its whole length. */
	while (line && line > text && line[-1] != '\n')
		line--;
	if (!end)
		line = 0;
	CHECK(!strncmp(text, "  sl  local_address rem_address   st", 36) && line && end && end - line == 127,
	      "/proc/net/icmp: the UDP format, the identifier as port, 127 characters");
	CHECK(strstr(text, ":03E8 00000000:0000 07 ") != 0, "identifier 1000 listed");

	/* Echoes dropped for a full queue: the raw socket's next datagram
	 * carries the drop count (SO_RXQ_OVFL), the ping socket's reply none. */
	long s = sock_of(SOCK_DGRAM, IPPROTO_ICMP), all = sock_of(SOCK_RAW_, IPPROTO_ICMP);
	for (int i = 0; i < 2; i++) {
		long fd = i ? all : s;
		setopt(fd, SOL_SOCKET, 40 /* SO_RXQ_OVFL */, 1);
		/* The kernel raises 0 to its minimum buffer size, which is small enough for the 20 echoes
		   below to overflow both queues. */
		setopt(fd, SOL_SOCKET, 0x1002 /* SO_RCVBUF */, 0);
		timeout_of(fd);
	}
	m[7] = 9;
	for (int i = 0; i < 20; i++)
		send_to(s, m, sizeof(m), LOOPBACK, 0);
	/* Empties both queues without blocking, so that the next echo finds room. Only a datagram
	   queued after the drops can carry their count. */
	while (recv_(s, buf, sizeof(buf), 0x40) > 0 || recv_(all, buf, sizeof(buf), 0x40) > 0)
		;
	send_to(s, m, sizeof(m), LOOPBACK, 0);
	for (int i = 0; i < 2; i++) {
		char control[64];
		struct iovec v = {buf, sizeof(buf)};
		struct msghdr mh = {0, 0, &v, 1, control, sizeof(control), 0};
		/* The ping socket is read first, then the raw one, which also receives the echo request
		   itself. */
		long got = __syscall3(SYS_recvmsg, i ? all : s, (long)&mh, 0);
		const struct cmsghdr *c = (const void *)control;
		if (i)
			CHECK(got > 0 && mh.controllen >= sizeof(*c) + 4 && c->level == SOL_SOCKET && c->type == 40 &&
				      *(const unsigned int *)(c + 1) > 0,
			      "after drops for a full queue a raw socket's datagram carries the drop count");
		else
			CHECK(got == 24 && mh.controllen == 0, "a ping socket's reply carries none");
	}
	close((int)s);
	close((int)all);
	write_file("/proc/sys/net/ipv4/ping_group_range", "1 0");
	close((int)q);
	close((int)r);
	close((int)raw);
	close((int)p);
}

/* A UDP-Lite datagram of len bytes to port, with coverage cov and the
 * checksum over cov bytes (all for 0) unless check is given. */
static void lite_send(long raw, unsigned short sport, unsigned short port, unsigned int len, unsigned short cov,
		      int check, unsigned char first)
{
	/* Holds at most 256 bytes, header included, so len must not exceed that. The checksum bytes
	   stay zero until the sum is done. */
	unsigned char d[256] = {0};
	d[0] = (unsigned char)(sport >> 8), d[1] = (unsigned char)sport;
	d[2] = (unsigned char)(port >> 8), d[3] = (unsigned char)port;
	d[4] = (unsigned char)(cov >> 8), d[5] = (unsigned char)cov;
	/* Payload starts at offset 8, so its first byte is first + 8: 0x10 arrives as 0x18 and 0x50 as
	   0x58. */
	for (unsigned int i = 8; i < len; i++)
		d[i] = (unsigned char)(first + i);
	/* The sum is limited to the bytes present: coverage 200 on a 100-byte datagram sums 100, while
	   the header still claims 200. */
	unsigned int sum = sum16(d, cov ? (cov < len ? cov : len) : len, 0);
	sum += 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + IPPROTO_UDPLITE + len;
	unsigned short c = check >= 0 ? (unsigned short)check : fold(sum);
	/* Zero would mean no checksum, which UDP-Lite does not allow, so a computed zero is sent as
	   0xffff. A value passed in check goes out as given, which is how the zero case is made. */
	if (check < 0 && !c)
		c = 0xffff;
	d[6] = (unsigned char)(c >> 8), d[7] = (unsigned char)c;
	send_to(raw, d, len, LOOPBACK, 0);
}

static void udplite(void)
{
	long raw = sock_of(SOCK_RAW_, IPPROTO_UDPLITE);
	long s = sock_of(SOCK_DGRAM, IPPROTO_UDPLITE);
	CHECK(raw >= 0 && s >= 0, "UDP-Lite and raw protocol-136 sockets");
	bind_to(s, LOOPBACK, 5000);
	timeout_of(s);
	timeout_of(raw);
	/* Each case, then a good datagram marked 0x50: the first read tells. */
	struct {
		unsigned short cov;
		int check;
		int recv_cscov;  /* -1: not set */
		int accepted;
		const char *name;
	} cases[] = {
		{8, -1, -1, 1, "coverage 8 over 100 bytes accepted, only the header checked"},
		{8, -1, 20, 0, "dropped on a socket demanding coverage 20"},
		{8, -1, 0, 0, "dropped on a socket demanding full coverage"},
		{7, -1, -1, 0, "coverage 7 dropped"},
		{200, -1, -1, 0, "coverage beyond the length dropped"},
		{0, 0, -1, 0, "checksum 0 dropped"},
		{0, -1, -1, 1, "coverage 0 covers all and is accepted"},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* A new socket for each case, so neither a coverage setting nor an unread datagram carries
		   over to the next. */
		long t = sock_of(SOCK_DGRAM, IPPROTO_UDPLITE);
		bind_to(t, LOOPBACK, 5001);
		timeout_of(t);
		/* An explicit 0 demands full coverage and is not the same as leaving the option unset,
		   hence -1 for the latter. */
		if (cases[i].recv_cscov >= 0)
			setopt(t, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, cases[i].recv_cscov);
		lite_send(raw, 7, 5001, 100, cases[i].cov, cases[i].check, 0x10);
		/* Fully covered and correctly summed, so it passes whichever coverage the socket demands.
		   If the case's datagram was dropped, this one is read first, as 0x58. */
		lite_send(raw, 7, 5001, 20, 0, -1, 0x50);
		long n = recv_(t, buf, sizeof(buf), 0);
		CHECK(n > 0 && buf[0] == (cases[i].accepted ? 0x18 : 0x58), cases[i].name);
		close((int)t);
	}
	lite_send(raw, 7, 5000, 100, 8, -1, 0x10);
	long n = recv_(s, buf, sizeof(buf), 0);
	CHECK_EQ(n, 92, "92 bytes read of a datagram covered for 8");

	/* Separate tables: a UDP socket on the port draws port unreachable. */
	long u = sock_of(SOCK_DGRAM, IPPROTO_UDP), icmp = sock_of(SOCK_RAW_, IPPROTO_ICMP);
	bind_to(u, LOOPBACK, 5002);
	timeout_of(icmp);
	lite_send(raw, 7, 5002, 40, 0, -1, 0x10);
	n = recv_(icmp, buf, sizeof(buf), 0);
	/* The ICMP header takes bytes 20 to 27 and the quoted IP header starts at 28, so its protocol
	   field is at 37. */
	CHECK(n > 28 && buf[20] == 3 && buf[21] == 3 && buf[37] == IPPROTO_UDPLITE,
	      "UDP-Lite to a port with only a UDP socket draws 3/3");

	/* Send coverage: the length field, and what the sum covers. */
	struct { int cscov; unsigned short field; const char *name; } sends[] = {
		{20, 20, "UDPLITE_SEND_CSCOV 20: length field 20"},
		{0, 0, "UDPLITE_SEND_CSCOV 0: length field 0, all covered"},
	};
	/* The raw watcher is opened only now, so its queue holds none of the datagrams sent earlier
	   and its first read is the first one from c. */
	long c = sock_of(SOCK_DGRAM, IPPROTO_UDPLITE), watch = sock_of(SOCK_RAW_, IPPROTO_UDPLITE);
	timeout_of(watch);
	static unsigned char data[92];
	for (unsigned int i = 0; i < sizeof(sends) / sizeof(sends[0]); i++) {
		setopt(c, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, sends[i].cscov);
		data[0] = (unsigned char)(0x70 + i);
		send_to(c, data, sizeof(data), LOOPBACK, 5000);
		long got = recv_(watch, buf, sizeof(buf), 0);
		unsigned int field = (unsigned int)(buf[24] << 8 | buf[25]);
		/* A field of 0 stands for the whole datagram of 100 bytes, 8 of header and 92 of data.
		   With 20, only the header and the first 12 data bytes are summed, but the pseudo-header
		   still counts 100. */
		unsigned int cover = field ? field : 100;
		unsigned int sum = sum16(buf + 20, cover, 0) + 0x7f00 + 1 + 0x7f00 + 1 + IPPROTO_UDPLITE + 100;
		CHECK(got == 120 && field == sends[i].field && fold(sum) == 0, sends[i].name);
		/* Besides checking delivery, this takes the datagram off the queue so that the next round
		   reads its own. */
		CHECK_EQ(recv_(s, buf, sizeof(buf), 0), 92, "and the receiver reads the datagram");
	}
	/* Coverage must include the 8-byte header and fit a 16-bit field, so 3 becomes 8 and 70000
	   becomes 65535. Zero is exempt, as the send cases above show. */
	struct { int set, stored; } clamp[] = {{3, 8}, {70000, 65535}};
	for (unsigned int i = 0; i < 2; i++) {
		setopt(c, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, clamp[i].set);
		CHECK_EQ(getopt_int(c, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV), clamp[i].stored, "send coverage clamped");
		setopt(c, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, clamp[i].set);
		CHECK_EQ(getopt_int(c, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV), clamp[i].stored, "receive coverage clamped");
	}
	static char text[8192];
	read_file("/proc/net/udplite", text, sizeof(text));
	/* 5000 is 0x1388, and the address appears byte-reversed because the network-order word is
	   printed as a little-endian number. */
	CHECK(!strncmp(text, "  sl  local_address rem_address", 31) && strstr(text, "0100007F:1388 00000000:0000 07"),
	      "/proc/net/udplite lists 127.0.0.1:5000");
	read_file("/proc/net/udp", text, sizeof(text));
	/* If the file could not be opened, text would still hold the UDP-Lite listing with :1388 in
	   it, and the check would fail rather than pass unnoticed. */
	CHECK(!strstr(text, ":1388 "), "and /proc/net/udp does not");
	static char log[65536];
	long ln = __syscall3(NR_syslog, 3, (long)log, sizeof(log) - 1);
	/* A failed call leaves an empty string, so the search below fails cleanly; the size passed
	   above keeps a byte free for the terminator. */
	log[ln > 0 ? ln : 0] = 0;
	CHECK(strstr(log, "UDP-Lite hash table entries: ") != 0, "UDP-Lite's table announced at boot");
	close((int)watch);
	close((int)c);
	close((int)u);
	close((int)icmp);
	close((int)s);
	close((int)raw);
}

/* eth0 as 10.0.0.1/24, up. */
static void eth0_up(void)
{
	long fd = sock_of(SOCK_DGRAM, 0);
	/* The same layout as the request in lo_mtu(): the name in 16 bytes, then the value. The
	   address member doubles as the place for the flags. */
	struct { char name[16]; struct sockaddr_in a; } ifr = {"eth0", sin_of(0x0a000001, 0)};
	__syscall3(4054, fd, 0x8916 /* SIOCSIFADDR */, (long)&ifr);
	ifr.a = sin_of(0xffffff00, 0);
	__syscall3(4054, fd, 0x891c /* SIOCSIFNETMASK */, (long)&ifr);
	__syscall3(4054, fd, SIOCGIFFLAGS, (long)&ifr);
	*(short *)&ifr.a |= 1;
	__syscall3(4054, fd, SIOCSIFFLAGS, (long)&ifr);
	close((int)fd);
}

/* A ping socket's echo to the host on the wire (10.0.0.2). */
static void ping_wire(void)
{
	eth0_up();
	write_file("/proc/sys/net/ipv4/ping_group_range", "0 0");
	long p = sock_of(SOCK_DGRAM, IPPROTO_ICMP);
	timeout_of(p);
	unsigned char m[64] = {8, 0, 0, 0, 0, 0, 0, 1, 'w', 'i', 'r', 'e'};
	long n = -1;
	/* The first may wait for the host's address. */
	for (int i = 0; i < 5 && n < 0; i++) {
		/* Each attempt has its own sequence number, but the check below does not look at it, since
		   a reply to any attempt will do. With the two-second timeout, five attempts wait ten
		   seconds at most. */
		m[7] = (unsigned char)(i + 1);
		CHECK_EQ(send_to(p, m, sizeof(m), 0x0a000002, 0), sizeof(m), "echo request to the host");
		n = recv_(p, buf, sizeof(buf), 0);
	}
	CHECK(n == 64 && buf[0] == 0 && buf[4] == 0 && buf[5] == 1 && !memcmp(buf + 8, "wire", 4),
	      "the host's reply queued under identifier rover + 1 with its data");
	/* Still 1 after several attempts, because a socket keeps its identifier for all its sends. */
	CHECK_EQ(port_of(p), 1, "identifier 1");
	close((int)p);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "wire")) {
		__syscall2(4039 /* mkdir */, (long)"/proc", 0555);
		__syscall6(4021 /* mount */, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
		ping_wire();
		return quarn_test_finish();
	}
	__syscall2(4039 /* mkdir */, (long)"/proc", 0555);
	__syscall6(4021 /* mount */, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	/* lo has to be up before any test, as all the traffic below goes over it. */
	lo_mtu(0);
	raw_rights_and_headers();
	/* Runs after raw_rights_and_headers() has closed its protocol-253 socket, which would
	   otherwise suppress the protocol unreachable expected here. */
	raw_delivery();
	ping_sockets();
	udplite();
	return quarn_test_finish();
}
