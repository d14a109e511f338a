/*
 * A ping socket's echo round trip on eth0 (ping_wire_bench.c), against
 * korina_frames' ping script, whose echo replies arrive a millisecond
 * apart: each round, with nothing queued, sends a request and is timed
 * from that sendto to the recvfrom of the next reply. The peer is outside
 * the board, so only the board's send and receive are counted (the wait
 * in between is the board's idle time, which the counter leaves out; the
 * best round is one without a timer tick).
 *
 * Then a UDP echo server on port 7 against the script's 64-byte datagrams,
 * also a millisecond apart: each round, from one recvfrom's return to the
 * next, echoes a datagram with sendto and takes the next one, so it covers
 * the transmit, the sleep in recvfrom and the switch away, the frame's
 * receive up the stack, the wake-up and the switch back.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define AF_INET 2
#define IPPROTO_ICMP 1
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCSIFADDR 0x8916
#define SIOCSIFNETMASK 0x891c
#define SIOCSARP 0x8955

struct sockaddr_in {
	unsigned short family;
	unsigned short port;
	unsigned int addr;
	unsigned char zero[8];
};

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	__syscall2(4039 /* mkdir */, (long)"/proc", 0555);
	__syscall6(4021 /* mount */, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	int fd = (int)__syscall3(SYS_open, (long)"/proc/sys/net/ipv4/ping_group_range", 1, 0);
	CHECK(write(fd, "0 0", 3) == 3, "ping_group_range 0 0");
	close(fd);
	long u = __syscall3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
	struct { char name[16]; struct sockaddr_in a; } ifr = {"eth0", {AF_INET, 0, __builtin_bswap32(0x0a000001), {0}}};
	__syscall3(SYS_ioctl, u, SIOCSIFADDR, (long)&ifr);
	ifr.a.addr = __builtin_bswap32(0xffffff00);
	__syscall3(SYS_ioctl, u, SIOCSIFNETMASK, (long)&ifr);
	__syscall3(SYS_ioctl, u, SIOCGIFFLAGS, (long)&ifr);
	*(short *)&ifr.a |= 1;
	__syscall3(SYS_ioctl, u, SIOCSIFFLAGS, (long)&ifr);
	/* The peer's address, permanent: no ARP on the scripted wire. */
	struct {
		struct sockaddr_in pa;
		unsigned short ha_family;
		unsigned char ha[14];
		int flags;
		struct sockaddr_in mask;
		char dev[16];
	} arp = {{AF_INET, 0, __builtin_bswap32(0x0a000002), {0}}, 1, {2, 0, 0, 0, 0, 2}, 0x06, {0}, "eth0"};
	CHECK_EQ(__syscall3(SYS_ioctl, u, SIOCSARP, (long)&arp), 0, "the peer's permanent ARP entry");
	close((int)u);

	long s = __syscall3(SYS_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	struct sockaddr_in me = {AF_INET, __builtin_bswap16(1), 0, {0}};
	CHECK_EQ(__syscall3(SYS_bind, s, (long)&me, sizeof(me)), 0, "a ping socket of identifier 1");
	struct sockaddr_in to = {AF_INET, 0, __builtin_bswap32(0x0a000002), {0}};
	static unsigned char req[64] = {8, 0}, rep[128];
	CHECK(__syscall6(4176, s, (long)rep, sizeof(rep), 0, 0, 0) == 64 && rep[0] == 0, "the first reply");
	unsigned long best = ~0ul;
	int good = 0;
	for (int k = 1; k < 200; k++) {
		while (__syscall6(4176, s, (long)rep, sizeof(rep), 0x40 /* MSG_DONTWAIT */, 0, 0) > 0)
			;
		req[7] = (unsigned char)k;
		unsigned long start = quarn_icount();
		__syscall6(SYS_sendto, s, (long)req, sizeof(req), 0, (long)&to, sizeof(to));
		long n = __syscall6(4176, s, (long)rep, sizeof(rep), 0, 0, 0);
		unsigned long spent = quarn_icount() - start;
		good += n == 64 && rep[0] == 0;
		if (spent < best)
			best = spent;
	}
	CHECK_EQ(good, 199, "every round got its reply");
	printf("ping socket echo round trip: %lu instructions\n", best);
	close((int)s);

	long e = __syscall3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in echo = {AF_INET, __builtin_bswap16(7), 0, {0}}, from;
	CHECK_EQ(__syscall3(SYS_bind, e, (long)&echo, sizeof(echo)), 0, "a UDP socket on port 7");
	unsigned int len = sizeof(from);
	long n = __syscall6(4176, e, (long)rep, sizeof(rep), 0, (long)&from, (long)&len);
	CHECK(n == 64 && from.port == __builtin_bswap16(5000), "the first datagram, from port 5000");
	best = ~0ul;
	good = 0;
	unsigned long last = quarn_icount();
	for (int k = 1; k < 200; k++) {
		long sent = __syscall6(SYS_sendto, e, (long)rep, n, 0, (long)&from, len);
		n = __syscall6(4176, e, (long)rep, sizeof(rep), 0, (long)&from, (long)&len);
		unsigned long now = quarn_icount(), spent = now - last;
		last = now;
		good += sent == 64 && n == 64;
		if (spent < best)
			best = spent;
	}
	CHECK_EQ(good, 199, "every datagram echoed and the next one read");
	printf("udp echo of a 64-byte datagram through Korina: %lu instructions\n", best);
	close((int)e);
	return quarn_test_finish();
}
