// The host's DHCP server for the board's DHCP client, run inside the test's
// network namespace on the tap device: it offers one address to the first
// DISCOVER, acknowledges the REQUEST for it and exits 0 once the
// acknowledgement is sent (1 after 120 s without one).
//
//   dhcp_peer DEVICE SERVER OFFERED ROUTER DNS
//
// Lease: OFFERED/24, router ROUTER, name server DNS, domain "quarn.test",
// 3600 s; SERVER is the server identifier (the device's address).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr uint32_t DHCP_MAGIC = 0x63825363;
enum : uint8_t { DISCOVER = 1, OFFER = 2, REQUEST = 3, ACK = 5 };
enum : uint8_t {
	OPT_PAD = 0,
	OPT_SUBNET = 1,
	OPT_ROUTER = 3,
	OPT_DNS = 6,
	OPT_DOMAIN = 15,
	OPT_BROADCAST = 28,
	OPT_REQUESTED = 50,
	OPT_LEASE = 51,
	OPT_TYPE = 53,
	OPT_SERVER = 54,
	OPT_END = 255,
};

// The fields fall on their natural alignment without padding (magic at offset 236, options at 240,
// 552 bytes in all), so a datagram is received into and sent from this struct directly. Multi-byte
// fields stay in network byte order.
struct bootp {
	uint8_t op, htype, hlen, hops;
	uint32_t xid;
	uint16_t secs, flags;
	uint32_t ciaddr, yiaddr, siaddr, giaddr;
	uint8_t chaddr[16];
	uint8_t sname[64];
	uint8_t file[128];
	uint32_t magic;
	uint8_t options[312];
};

// The value of an option of a request, or none.
const uint8_t *find_option(const bootp &m, size_t len, uint8_t code, uint8_t *olen)
{
	// The caller must have checked that len reaches the options, at offset 240; a shorter len
	// would wrap this unsigned subtraction.
	size_t end = len - offsetof(bootp, options);
	for (size_t i = 0; i < end;) {
		uint8_t c = m.options[i];
		// A pad is a lone byte with no length after it, so it can't take the step of 2 + l below.
		if (c == OPT_PAD) {
			i++;
			continue;
		}
		if (c == OPT_END || i + 1 >= end)
			break;
		uint8_t l = m.options[i + 1];
		// A value that would run past the received bytes ends the search; one that ends exactly at
		// end is still accepted.
		if (i + 2 + l > end)
			break;
		if (c == code) {
			*olen = l;
			return &m.options[i + 2];
		}
		i += 2 + l;
	}
	return nullptr;
}

// Appends code, length and value at p, which always points to the next free byte. It checks no
// bound: the caller keeps the total within the 312 bytes of options.
struct option_writer {
	uint8_t *p;
	void add(uint8_t code, const void *data, uint8_t len)
	{
		*p++ = code;
		*p++ = len;
		memcpy(p, data, len);
		p += len;
	}
	// The value must already be in network byte order, since its bytes are copied as they lie in
	// memory.
	void add32(uint8_t code, uint32_t v) { add(code, &v, 4); }
};

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 6) {
		fprintf(stderr, "usage: dhcp_peer DEVICE SERVER OFFERED ROUTER DNS\n");
		return 2;
	}
	in_addr server, offered, router, dns;
	if (!inet_aton(argv[2], &server) || !inet_aton(argv[3], &offered) || !inet_aton(argv[4], &router) ||
	    !inet_aton(argv[5], &dns)) {
		fprintf(stderr, "dhcp_peer: bad address\n");
		return 2;
	}
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
	if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, argv[1], strlen(argv[1]) + 1)) {
		perror("dhcp_peer: SO_BINDTODEVICE");
		return 1;
	}
	sockaddr_in local{};
	local.sin_family = AF_INET;
	local.sin_port = htons(67);
	if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local))) {
		perror("dhcp_peer: bind");
		return 1;
	}
	time_t deadline = time(nullptr) + 120;
	// The poll wakes at least once a second, so the deadline is noticed on a silent wire too.
	while (time(nullptr) < deadline) {
		pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, 1000) <= 0)
			continue;
		bootp req{};
		ssize_t n = recv(fd, &req, sizeof(req), 0);
		// The cast keeps the comparison signed, so that a failed recv's -1 counts as too short.
		if (n < static_cast<ssize_t>(offsetof(bootp, options)) || req.op != 1 || ntohl(req.magic) != DHCP_MAGIC)
			continue;
		uint8_t tlen = 0;
		const uint8_t *type = find_option(req, static_cast<size_t>(n), OPT_TYPE, &tlen);
		if (!type || tlen != 1 || (*type != DISCOVER && *type != REQUEST))
			continue;
		uint8_t answer = *type == DISCOVER ? OFFER : ACK;
		if (answer == ACK) {
			uint8_t rlen = 0;
			const uint8_t *want = find_option(req, static_cast<size_t>(n), OPT_REQUESTED, &rlen);
			// A client that already holds its address names it in ciaddr and leaves the
			// requested-address option out; where the option is present, it wins.
			uint32_t asked = req.ciaddr;
			if (want && rlen == 4)
				memcpy(&asked, want, 4);
			if (asked != offered.s_addr) {
				fprintf(stderr, "dhcp_peer: REQUEST for another address\n");
				continue;
			}
		}
		bootp rep{};
		rep.op = 2;
		rep.htype = 1;
		rep.hlen = 6;
		rep.xid = req.xid;
		rep.flags = req.flags;
		rep.yiaddr = offered.s_addr;
		rep.siaddr = server.s_addr;
		memcpy(rep.chaddr, req.chaddr, sizeof(rep.chaddr));
		rep.magic = htonl(DHCP_MAGIC);
		option_writer w{rep.options};
		w.add(OPT_TYPE, &answer, 1);
		w.add32(OPT_SERVER, server.s_addr);
		w.add32(OPT_LEASE, htonl(3600));
		w.add32(OPT_SUBNET, htonl(0xffffff00));
		w.add32(OPT_ROUTER, router.s_addr);
		w.add32(OPT_DNS, dns.s_addr);
		w.add32(OPT_BROADCAST, (offered.s_addr & htonl(0xffffff00)) | htonl(0xff));
		w.add(OPT_DOMAIN, "quarn.test", 10);
		*w.p++ = OPT_END;
		// The client has no address yet: the answer is broadcast.
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons(68);
		to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
		// The options written take 52 bytes, so len is 240 + 52 = 292 and is raised to 300,
		// BOOTP's traditional minimum; the 8 extra bytes are zero from rep's initialisation.
		size_t len = static_cast<size_t>(w.p - reinterpret_cast<uint8_t *>(&rep));
		if (len < 300)
			len = 300;
		if (sendto(fd, &rep, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0) {
			perror("dhcp_peer: sendto");
			return 1;
		}
		printf("dhcp_peer: %s sent\n", answer == OFFER ? "OFFER" : "ACK");
		fflush(stdout);
		// After an OFFER the loop goes on, so a repeated DISCOVER is offered the same address
		// again.
		if (answer == ACK)
			return 0;
	}
	fprintf(stderr, "dhcp_peer: no REQUEST acknowledged in 120 s\n");
	return 1;
}
