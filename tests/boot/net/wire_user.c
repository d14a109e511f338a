/*
 * The board's side of the wire kit's own test, on a packet socket on eth0
 * (no IPv4 needed): it asks for 10.0.0.2 with an ARP request and checks
 * the peer's reply, and with "answer" it then answers the peer's request
 * for 10.0.0.1 itself. The peer is the host's own stack on a tap, or the
 * scripted peer on the lockstep wire; the capture checker judges both.
 *
 *   wire_user arp [answer]
 */
#include <quarn_test.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "nl_test.h"

#include <linux/rtnetlink.h>

#define AF_PACKET 17
#define ETH_P_ARP_NET 0x0608 /* 0x0806 in network order */
#define MSG_DONTWAIT 0x40
#define IFF_UP 1

struct sll {
	unsigned short family, protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype, halen, addr[8];
};

static const unsigned char board_mac[6] = {0x00, 0x0c, 0x42, 0x00, 0x00, 0x01};
static const unsigned char board_ip[4] = {10, 0, 0, 1};
static const unsigned char peer_ip[4] = {10, 0, 0, 2};
static const unsigned char broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

/* An ARP packet in a 60-byte frame. */
static void arp_frame(unsigned char *f, const unsigned char *eth_dst, int op, const unsigned char *sha,
		      const unsigned char *sip, const unsigned char *tha, const unsigned char *tip)
{
	memset(f, 0, 60);
	memcpy(f, eth_dst, 6);
	memcpy(f + 6, board_mac, 6);
	f[12] = 0x08;
	f[13] = 0x06;
	unsigned char *a = f + 14;
	a[1] = 1;    /* Ethernet */
	a[2] = 0x08; /* IPv4 */
	a[4] = 6;
	a[5] = 4;
	a[7] = (unsigned char)op;
	memcpy(a + 8, sha, 6);
	memcpy(a + 14, sip, 4);
	memcpy(a + 18, tha, 6);
	memcpy(a + 24, tip, 4);
}

/* The next ARP packet of the operation, or 0 after about ten seconds. */
static int wait_arp(long fd, int op, unsigned char *buf)
{
	for (int i = 0; i < 1000; i++) {
		long n = __syscall4(SYS_recv, fd, (long)buf, 1600, MSG_DONTWAIT);
		if (n >= 42 && buf[12] == 0x08 && buf[13] == 0x06 && buf[21] == op)
			return 1;
		if (n < 0) {
			struct {
				long sec, nsec;
			} t = {0, 10000000};
			__syscall2(SYS_nanosleep, (long)&t, 0);
		}
	}
	return 0;
}

int main(int argc, char **argv)
{
	int answer = argc > 2 && !strcmp(argv[2], "answer");
	CHECK_EQ(nl_set_link_up("eth0", IFF_UP), 0, "eth0 up");
	long fd = __syscall3(SYS_socket, AF_PACKET, SOCK_RAW, ETH_P_ARP_NET);
	CHECK(fd >= 0, "packet socket");
	int eth0 = 2;
	struct sll a = {AF_PACKET, ETH_P_ARP_NET, eth0, 0, 0, 6, {0}};
	CHECK_EQ(__syscall3(SYS_bind, fd, (long)&a, sizeof(a)), 0, "bound to eth0 for ARP");

	unsigned char f[60], buf[1600];
	static const unsigned char zero[6];
	arp_frame(f, broadcast, 1, board_mac, board_ip, zero, peer_ip);
	CHECK_EQ(__syscall6(SYS_sendto, fd, (long)f, 60, 0, (long)&a, sizeof(a)), 60, "request for 10.0.0.2 sent");
	int got = wait_arp(fd, 2, buf);
	CHECK(got, "a reply came");
	if (got) {
		CHECK(!memcmp(buf + 28, peer_ip, 4), "from 10.0.0.2");
		CHECK(!memcmp(buf + 32, board_mac, 6) && !memcmp(buf + 38, board_ip, 4), "to the board");
		CHECK(!memcmp(buf, board_mac, 6), "sent straight to the board");
	}
	if (answer) {
		int asked = 0;
		for (int i = 0; i < 5 && !asked; i++)
			asked = wait_arp(fd, 1, buf) && !memcmp(buf + 38, board_ip, 4);
		CHECK(asked, "the peer asks for 10.0.0.1");
		if (asked) {
			unsigned char sha[6], sip[4];
			memcpy(sha, buf + 22, 6);
			memcpy(sip, buf + 28, 4);
			arp_frame(f, sha, 2, board_mac, board_ip, sha, sip);
			CHECK_EQ(__syscall6(SYS_sendto, fd, (long)f, 60, 0, (long)&a, sizeof(a)), 60, "answered");
		}
	}
	return quarn_test_finish();
}
