// The host's end of the Korina tap test: on interface IFNAME (the host side
// of the board's tap, in the test's own network namespace) it answers every
// ping the board sends with a pong to the board, and ends once five were
// answered and the board has been quiet for a while. Exit status 0 when
// five pings came, whole.
//
//   korina_tap_peer IFNAME
#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "korina_frames.h"

using namespace korina_frames;

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: korina_tap_peer IFNAME\n");
		return 2;
	}
	constexpr unsigned short kAll = 0x0003;  // every protocol
	int sock = socket(AF_PACKET, SOCK_RAW, htons(kAll));
	if (sock < 0) {
		perror("korina_tap_peer: socket");
		return 1;
	}
	sockaddr_ll ll{};
	ll.sll_family = AF_PACKET;
	ll.sll_protocol = htons(kAll);
	ll.sll_ifindex = static_cast<int>(if_nametoindex(argv[1]));
	if (!ll.sll_ifindex || bind(sock, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) < 0) {
		perror("korina_tap_peer: bind");
		return 1;
	}
	using clock = std::chrono::steady_clock;
	auto start = clock::now(), last = start;
	int pings = 0, whole = 0;
	byte buf[2048], reply[2048];
	while (clock::now() - start < std::chrono::seconds(60)) {
		if (pings >= 5 && clock::now() - last > std::chrono::seconds(2))
			break;
		pollfd p{sock, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0)
			continue;
		ssize_t n = recv(sock, buf, sizeof(buf), 0);
		if (n < 16 || !same(buf + 6, kBoard, 6) || buf[12] != (kType >> 8) || buf[13] != (kType & 0xFF) ||
		    buf[14] != kPing)
			continue;
		unsigned int len = static_cast<unsigned int>(n);
		byte expected[2048];
		fill(expected, len, buf, kBoard, kPing, buf[15]);
		whole += same(expected + 6, buf + 6, len - 6);
		pings++;
		last = clock::now();
		fill(reply, len, kBoard, kPeer, kPong, buf[15]);
		if (send(sock, reply, len, 0) != n)
			perror("korina_tap_peer: send");
	}
	printf("korina_tap_peer: %d pings from the board, %d whole\n", pings, whole);
	return pings >= 5 && whole == pings ? 0 : 1;
}
