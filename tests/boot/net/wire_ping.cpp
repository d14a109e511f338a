// The host's pinger for the network tests (where the host has no ping of
// its own): echo requests from a raw ICMP socket of the test's network
// namespace, each reply checked for the request's identifier, sequence
// and payload.
//
//   wire_ping [-c COUNT] [-s SIZE] [-Q TOS] [-w SECONDS] [-t TYPE] ADDRESS
//
// -w waits up to SECONDS for the first reply (the board may still be
// booting), resending the first request every 500 ms; -t 13 sends
// timestamp requests instead. Prints one line per reply and exits 0 when
// every request was answered correctly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire_kit.h"

using namespace wire_kit;

int main(int argc, char **argv)
{
	int count = 1, size = 56, tos = 0, wait_s = 1, type = 8, opt;
	while ((opt = getopt(argc, argv, "c:s:Q:w:t:")) != -1) {
		switch (opt) {
		case 'c': count = std::atoi(optarg); break;
		case 's': size = std::atoi(optarg); break;
		case 'Q': tos = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
		case 'w': wait_s = std::atoi(optarg); break;
		case 't': type = std::atoi(optarg); break;
		default: return 2;
		}
	}
	if (optind >= argc) {
		std::fprintf(stderr, "usage: wire_ping [-c COUNT] [-s SIZE] [-Q TOS] [-w SECONDS] [-t TYPE] ADDRESS\n");
		return 2;
	}
	sockaddr_in to{};
	to.sin_family = AF_INET;
	if (inet_pton(AF_INET, argv[optind], &to.sin_addr) != 1)
		return 2;
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	if (fd < 0) {
		std::perror("wire_ping: raw socket");
		return 1;
	}
	setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
	const std::uint16_t id = static_cast<std::uint16_t>(getpid());
	int answered = 0;
	for (int seq = 1; seq <= count; seq++) {
		Bytes body = type == 13 ? Bytes(12, 0) : pattern_bytes(static_cast<std::size_t>(size), static_cast<unsigned>(seq));
		if (type == 13)
			body[0] = 0x12, body[1] = 0x34, body[2] = 0x56, body[3] = static_cast<byte>(seq);
		Bytes req = icmp_message(static_cast<byte>(type), 0, static_cast<std::uint32_t>(id) << 16 | seq, body);
		auto start = std::chrono::steady_clock::now();
		auto deadline = start + std::chrono::seconds(seq == 1 ? wait_s : 1);
		auto resend = start;
		bool got = false;
		while (!got && std::chrono::steady_clock::now() < deadline) {
			if (std::chrono::steady_clock::now() >= resend) {
				sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
				resend += std::chrono::milliseconds(seq == 1 ? 500 : 2000);
			}
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 100) <= 0)
				continue;
			byte buf[70000];
			ssize_t n = recv(fd, buf, sizeof(buf), 0);
			if (n < 28)
				continue;
			unsigned ihl = (buf[0] & 15) * 4;
			const byte *icmp = buf + ihl;
			std::size_t len = static_cast<std::size_t>(n) - ihl;
			std::uint32_t src;
			std::memcpy(&src, buf + 12, 4);
			if (src != to.sin_addr.s_addr || len < 8 || icmp[0] != (type == 13 ? 14 : 0))
				continue;
			if ((icmp[4] << 8 | icmp[5]) != id || (icmp[6] << 8 | icmp[7]) != seq)
				continue;
			got = true;
			bool same = type == 13 ? len == 20 && !std::memcmp(icmp + 8, body.data(), 4)
					       : len - 8 == body.size() && !std::memcmp(icmp + 8, body.data(), body.size());
			bool sum_ok = inet_checksum(icmp, len) == 0;
			std::printf("%zu bytes from %s: icmp_seq=%d ttl=%u tos=0x%02x%s%s\n", len, argv[optind], seq, buf[8], buf[1],
				    same ? "" : " (payload differs)", sum_ok ? "" : " (bad checksum)");
			if (same && sum_ok)
				answered++;
		}
		if (!got)
			std::printf("no reply to icmp_seq=%d\n", seq);
	}
	std::printf("%d packets transmitted, %d answered\n", count, answered);
	return answered == count ? 0 : 1;
}
