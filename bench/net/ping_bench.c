/*
 * A ping socket's echo round trip over lo (ping_bench.c): sendto of a
 * 56-byte echo request to the recvfrom of its reply, the kernel's own
 * answer included (there is no wire and so no peer to leave out).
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
#ifndef ROUNDS
#define ROUNDS 64
#endif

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
	char ifr[32] = "lo";
	__syscall3(SYS_ioctl, u, SIOCGIFFLAGS, (long)ifr);
	*(short *)(ifr + 16) |= 1;
	__syscall3(SYS_ioctl, u, SIOCSIFFLAGS, (long)ifr);
	close((int)u);

	long s = __syscall3(SYS_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(s >= 0, "a ping socket");
	struct sockaddr_in to = {AF_INET, 0, __builtin_bswap32(0x7f000001), {0}};
	static unsigned char req[64] = {8, 0}, rep[128];
	CHECK_EQ(__syscall6(SYS_sendto, s, (long)req, sizeof(req), 0, (long)&to, sizeof(to)), sizeof(req), "sent");
	CHECK(__syscall6(4176, s, (long)rep, sizeof(rep), 0, 0, 0) == sizeof(req) && rep[0] == 0, "the reply");
	unsigned long round = BENCH_BEST(8, ROUNDS, {
		__syscall6(SYS_sendto, s, (long)req, sizeof(req), 0, (long)&to, sizeof(to));
		__syscall6(4176, s, (long)rep, sizeof(rep), 0, 0, 0);
	});
	printf("ping socket echo round trip: %lu instructions\n", round);
	close((int)s);
	return quarn_test_finish();
}
