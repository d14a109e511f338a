// The host's TFTP server for the board's TFTP client, run inside the test's
// network namespace: it answers one read request for NAME with SIZE bytes
// of a fixed pattern (byte i is (131 i + 7 (i >> 9) + 1) mod 256, which the
// board's check rebuilds) in 512-byte blocks, or the block size the
// request asks for, each sent until acknowledged, and exits 0 when the
// last block is acknowledged (1 after 120 s without a request).
//
//   tftp_peer ADDRESS NAME SIZE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

enum : uint16_t { RRQ = 1, DATA = 3, ACK = 4, ERROR = 5, OACK = 6 };

// The file's bytes: a pattern no block repeats.
uint8_t pattern_byte(size_t i) { return static_cast<uint8_t>((i * 131 + (i >> 9) * 7 + 1) & 0xff); }

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: tftp_peer ADDRESS NAME SIZE\n");
		return 2;
	}
	in_addr addr;
	if (!inet_aton(argv[1], &addr))
		return 2;
	std::string name = argv[2];
	size_t size = strtoul(argv[3], nullptr, 0);
	std::vector<uint8_t> file(size);
	for (size_t i = 0; i < size; i++)
		file[i] = pattern_byte(i);

	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in local{};
	local.sin_family = AF_INET;
	local.sin_port = htons(69);
	local.sin_addr = addr;
	if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local))) {
		perror("tftp_peer: bind");
		return 1;
	}
	time_t deadline = time(nullptr) + 120;
	uint8_t buf[70000];
	sockaddr_in client{};
	socklen_t clen = sizeof(client);
	size_t blksize = 512;
	bool oack = false;
	for (;;) {
		if (time(nullptr) >= deadline) {
			fprintf(stderr, "tftp_peer: no read request\n");
			return 1;
		}
		pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, 1000) <= 0)
			continue;
		ssize_t n = recvfrom(fd, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr *>(&client), &clen);
		if (n < 4 || ((buf[0] << 8) | buf[1]) != RRQ)
			continue;
		buf[n] = 0;
		const char *fname = reinterpret_cast<char *>(buf + 2);
		if (name != fname) {
			fprintf(stderr, "tftp_peer: request for %s\n", fname);
			continue;
		}
		// Options after the mode: name, value pairs.
		const char *p = fname + strlen(fname) + 1;
		p += strlen(p) + 1;
		while (p < reinterpret_cast<char *>(buf + n)) {
			const char *val = p + strlen(p) + 1;
			if (!strcasecmp(p, "blksize")) {
				blksize = strtoul(val, nullptr, 10);
				if (blksize < 8 || blksize > 65464)
					blksize = 512;
				oack = true;
			}
			p = val + strlen(val) + 1;
		}
		break;
	}
	// The transfer runs from a port of its own, as TFTP does.
	int xfd = socket(AF_INET, SOCK_DGRAM, 0);
	local.sin_port = 0;
	bind(xfd, reinterpret_cast<sockaddr *>(&local), sizeof(local));
	connect(xfd, reinterpret_cast<sockaddr *>(&client), sizeof(client));
	auto send_until_acked = [&](const uint8_t *pkt, size_t len, uint16_t want) {
		for (int tries = 0; tries < 20; tries++) {
			send(xfd, pkt, len, 0);
			pollfd pfd = {xfd, POLLIN, 0};
			time_t until = time(nullptr) + 3;
			while (time(nullptr) < until) {
				if (poll(&pfd, 1, 500) <= 0)
					continue;
				uint8_t a[516];
				ssize_t m = recv(xfd, a, sizeof(a), 0);
				if (m >= 4 && ((a[0] << 8) | a[1]) == ACK && ((a[2] << 8) | a[3]) == want)
					return true;
				if (m >= 4 && ((a[0] << 8) | a[1]) == ERROR)
					return false;
			}
		}
		return false;
	};
	std::vector<uint8_t> pkt(4 + blksize);
	if (oack) {
		std::string text = "blksize";
		text += '\0';
		text += std::to_string(blksize);
		text += '\0';
		pkt[0] = 0;
		pkt[1] = OACK;
		memcpy(&pkt[2], text.data(), text.size());
		if (!send_until_acked(pkt.data(), 2 + text.size(), 0)) {
			fprintf(stderr, "tftp_peer: option acknowledgement not acknowledged\n");
			return 1;
		}
	}
	uint32_t sum = 0;
	for (size_t i = 0; i < size; i++)
		sum = sum * 33 + file[i];
	for (size_t block = 1, off = 0;; block++) {
		size_t len = size - off < blksize ? size - off : blksize;
		pkt[0] = 0;
		pkt[1] = DATA;
		pkt[2] = static_cast<uint8_t>(block >> 8);
		pkt[3] = static_cast<uint8_t>(block);
		memcpy(&pkt[4], file.data() + off, len);
		if (!send_until_acked(pkt.data(), 4 + len, static_cast<uint16_t>(block))) {
			fprintf(stderr, "tftp_peer: block %zu not acknowledged\n", block);
			return 1;
		}
		off += len;
		if (len < blksize)
			break;
	}
	printf("tftp_peer: sent %zu bytes, sum %08x\n", size, sum);
	return 0;
}
