/*
 * Frames a user lays out, from user mode on the shipped kernel: raw frames
 * of a packet socket on lo, whose IPv4 datagrams (of every length, with and
 * without options) come back in and reach a UDP socket byte for byte; and a
 * TCP packet sent raw on eth0 with a virtio header asking for segmentation,
 * cut by the device path into the segments that arrive on eth1 (cabled to
 * eth0). Meanwhile the kernel must take no address-error exception (the
 * suite's NO_ADDRESS_ERRORS): the network header of a raw frame is put on
 * a word boundary, as a driver's receive buffer has it.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#define AF_INET 2
#define AF_PACKET 17
#define SOCK_RAW 3
#define SOL_PACKET 263
#define PACKET_VNET_HDR 15
#define SO_RCVTIMEO 0x1006
#define MSG_DONTWAIT 0x40
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFINDEX 0x8933
#define SYS_recvfrom 4176
#define ETH_P_ALL 0x0300 /* network order */
#define ETH_P_IP 0x0008	 /* network order */

struct sockaddr_in {
	unsigned short family;
	unsigned short port;
	unsigned int addr;
	unsigned char zero[8];
};

struct sll {
	unsigned short family, protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype, halen, addr[8];
};

static unsigned short be16(unsigned short v) { return (unsigned short)(v << 8 | v >> 8); }

static long ioctl_on(const char *name, unsigned long request, void *ifr)
{
	long fd = __syscall3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
	memcpy(ifr, name, strlen(name) + 1);
	long r = __syscall3(4054, fd, (long)request, (long)ifr);
	close((int)fd);
	return r;
}

static int up(const char *name)
{
	char ifr[32] = {0};
	ioctl_on(name, SIOCGIFFLAGS, ifr);
	*(short *)(ifr + 16) |= 1;
	ioctl_on(name, SIOCSIFFLAGS, ifr);
	memset(ifr, 0, sizeof(ifr));
	ioctl_on(name, SIOCGIFINDEX, ifr);
	return *(int *)(ifr + 16);
}

static void timeout_of(long fd)
{
	long tv[2] = {2, 0};
	__syscall6(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv), 0);
}

static long pk_send(long fd, const void *buf, unsigned long len, int ifindex)
{
	struct sll a = {AF_PACKET, ETH_P_IP, ifindex, 0, 0, 6, {0}};
	return __syscall6(SYS_sendto, fd, (long)buf, (long)len, 0, (long)&a, sizeof(a));
}

static void put16(unsigned char *p, unsigned int v) { p[0] = (unsigned char)(v >> 8), p[1] = (unsigned char)v; }

static unsigned int sum_of(const unsigned char *p, unsigned int n, unsigned int s)
{
	for (unsigned int i = 0; i + 1 < n; i += 2)
		s += (unsigned int)(p[i] << 8 | p[i + 1]);
	if (n & 1)
		s += (unsigned int)p[n - 1] << 8;
	return s;
}

static unsigned short fold(unsigned int s)
{
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (unsigned short)~s;
}

/*
 * An Ethernet frame at f carrying an IPv4 datagram from src to dst of ihl
 * words (the options NOPs, or a record route), proto and tlen bytes behind
 * the header; returns the frame's length.
 */
static unsigned int ipv4_frame(unsigned char *f, unsigned int ihl, int record_route, unsigned int proto,
			       unsigned int src, unsigned int dst, unsigned int tlen)
{
	memset(f, 0, 14 + 4 * ihl);  /* to lo's own address, all zeros */
	f[6] = 2, f[11] = 2;
	f[12] = 0x08;
	unsigned char *ip = f + 14;
	ip[0] = (unsigned char)(0x40 | ihl);
	put16(ip + 2, 4 * ihl + tlen);
	put16(ip + 4, tlen);
	ip[8] = 64;
	ip[9] = (unsigned char)proto;
	for (int i = 0; i < 4; i++) {
		ip[12 + i] = (unsigned char)(src >> (24 - 8 * i));
		ip[16 + i] = (unsigned char)(dst >> (24 - 8 * i));
	}
	if (ihl > 5 && record_route) {
		ip[20] = 7;
		ip[21] = (unsigned char)(4 * (ihl - 5) - 1);
		ip[22] = 4;
	} else if (ihl > 5) {
		memset(ip + 20, 1, 4 * (ihl - 5));
	}
	put16(ip + 10, fold(sum_of(ip, 4 * ihl, 0)));
	return 14 + 4 * ihl + tlen;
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

static unsigned char frame[4200], got[4200];

/* Raw frames on lo of UDP datagrams to a bound socket, every payload length to 1500 and some longer. */
static void raw_on_lo(void)
{
	int lo = up("lo");
	/*
	 * A raw frame on lo comes in as from another host, without the route
	 * of a datagram lo sent: from and to 127.0.0.1 it is routed in only
	 * with route_localnet and accept_local.
	 */
	CHECK_EQ(write_file("/proc/sys/net/ipv4/conf/lo/route_localnet", "1\n"), 2, "route_localnet on lo");
	CHECK_EQ(write_file("/proc/sys/net/ipv4/conf/lo/accept_local", "1\n"), 2, "accept_local on lo");
	long raw = __syscall3(SYS_socket, AF_PACKET, SOCK_RAW, ETH_P_IP);
	CHECK(raw >= 0, "packet socket");
	long u = __syscall3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in at = {AF_INET, be16(4000), 0x0100007f, {0}};
	CHECK_EQ(__syscall3(SYS_bind, u, (long)&at, sizeof(at)), 0, "udp bound");
	timeout_of(u);
	static const struct {
		unsigned int ihl;
		int record_route;
		const char *what;
	} layouts[] = {{5, 0, "no options"}, {6, 0, "a word of NOPs"}, {15, 1, "a record route"}};
	for (unsigned int k = 0; k < sizeof(layouts) / sizeof(layouts[0]); k++) {
		int wrong = 0;
		for (unsigned int n = 0; n <= 4000; n += n < 1500 ? 1 : 250) {
			unsigned int len = ipv4_frame(frame, layouts[k].ihl, layouts[k].record_route, 17, 0x7f000001,
						      0x7f000001, 8 + n);
			unsigned char *uh = frame + len - 8 - n;
			put16(uh, 5000);
			put16(uh + 2, 4000);
			put16(uh + 4, 8 + n);
			put16(uh + 6, 0);
			for (unsigned int i = 0; i < n; i++)
				uh[8 + i] = (unsigned char)(i * 7 + n);
			long sent = pk_send(raw, frame, len, lo);
			long r = sent == (long)len ? __syscall6(SYS_recvfrom, u, (long)got, sizeof(got), 0, 0, 0) : -1;
			if (r != (long)n || memcmp(got, uh + 8, n)) {
				printf("%s: %u bytes sent (%ld), %ld received\n", layouts[k].what, n, sent, r);
				wrong++;
				break;
			}
		}
		CHECK_EQ(wrong, 0, layouts[k].what);
	}
	close((int)u);
	close((int)raw);
}

/* The 10-byte virtio header ahead of a frame. */
struct vnet_header {
	unsigned char flags, gso_type;
	unsigned short hdr_len, gso_size, csum_start, csum_offset;
};

/*
 * A TCP packet of 3000 bytes in segments of 500 asked of eth0: the device
 * has no segmentation of its own, so the device path cuts it; eth1 sees
 * the six segments, their sequence numbers 500 apart.
 */
static void segmented_on_eth0(void)
{
	int eth0 = up("eth0");
	int eth1 = up("eth1");
	long tx = __syscall3(SYS_socket, AF_PACKET, SOCK_RAW, 0);
	int on = 1;
	CHECK_EQ(__syscall6(SYS_setsockopt, tx, SOL_PACKET, PACKET_VNET_HDR, (long)&on, sizeof(on), 0), 0,
		 "the virtio header on");
	long rx = __syscall3(SYS_socket, AF_PACKET, SOCK_RAW, ETH_P_ALL);
	struct sll a = {AF_PACKET, ETH_P_ALL, eth1, 0, 0, 0, {0}};
	CHECK_EQ(__syscall3(SYS_bind, rx, (long)&a, sizeof(a)), 0, "bound to eth1");
	timeout_of(rx);
	/* Let the cable's link come up on both ends. */
	usleep(500000);

	static unsigned char packet[10 + 14 + 20 + 20 + 3000];
	struct vnet_header vh = {1, 1, 14 + 20 + 20, 500, 14 + 20, 16};
	memcpy(packet, &vh, sizeof(vh));
	unsigned char *f = packet + sizeof(vh);
	unsigned int len = ipv4_frame(f, 5, 0, 6, 0x0a000002, 0x0a000009, 20 + 3000);
	f[0] = 0xff, f[1] = 0xff, f[2] = 0xff, f[3] = 0xff, f[4] = 0xff, f[5] = 0xff;
	unsigned char *th = f + 34;
	put16(th, 5000);
	put16(th + 2, 80);
	th[7] = 100;  /* sequence 100 */
	th[12] = 0x50;
	th[13] = 0x18; /* PSH, ACK */
	put16(th + 14, 65535);
	for (unsigned int i = 0; i < 3000; i++)
		th[20 + i] = (unsigned char)i;
	/* The pseudo-header's sum, as a stack that leaves the rest to the device puts it. */
	put16(th + 16, (unsigned short)~fold(sum_of(f + 26, 8, 6 + 20 + 3000)));
	CHECK_EQ(pk_send(tx, packet, sizeof(vh) + len, eth0), (long)(sizeof(vh) + len), "the packet sent");

	int segments = 0, in_order = 1;
	for (;;) {
		long n = __syscall6(SYS_recvfrom, rx, (long)got, sizeof(got), 0, 0, 0);
		if (n < 0)
			break;
		if (n < 54 || got[23] != 6)
			continue;
		unsigned int seq = (unsigned int)got[38] << 24 | got[39] << 16 | got[40] << 8 | got[41];
		if (seq != 100u + 500u * (unsigned int)segments || n != 54 + 500)
			in_order = 0;
		segments++;
	}
	CHECK_EQ(segments, 6, "segments on eth1");
	CHECK(in_order, "each of 500 bytes, 500 apart");
	close((int)rx);
	close((int)tx);
}

int main(void)
{
	__syscall2(4039 /* mkdir */, (long)"/proc", 0555);
	__syscall6(4021 /* mount */, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	raw_on_lo();
	segmented_on_eth0();
	return quarn_test_finish();
}
