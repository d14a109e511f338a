// The scripted peer of the network tests: a host program on the board's
// udp wire in lockstep (quarn-sim --korina udp:LPORT:HOST:RPORT:lockstep)
// that plays a table of exchanges, so that one table and one seed give one
// capture. It answers like a small host: ARP requests for its address,
// and echo requests to it; and it plays the table's steps in order:
//
//   me IP MAC               the peer's address and link address
//   board IP MAC            the board's (the default destination)
//   wait MS                 let MS milliseconds of board time pass
//   send arp request|reply [sha= sip= tha= tip= dst=]
//   send icmp TYPE [code= rest= size= data=seed] [ip options]
//   send ip PROTO [size=] [ip options]
//   send udp DPORT [sport= size=] [ip options]
//                           ip options: src= dst= tos= ttl= id= frag=
//                           (frag as in the header: 0x4000 DF); count=N
//                           sends it N times; eth=MAC the frame's
//                           destination
//   expect WORDS... [within=MS]
//                           wait for a frame of the board with all these
//                           fields (wire_kit.h), at most MS ms (3000)
//
//   wire_peer LPORT HOST RPORT TABLE
//
// It prints what it did, a line for every expectation, and exits 0 when
// the board said goodbye after the whole table was played and met.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "wire_kit.h"

using namespace wire_kit;

namespace {

// The lockstep datagram (sim/devices/wire.h): magic "QWIR", type, flags,
// 2 zero bytes, sequence, board time, then the frame.
constexpr std::uint32_t kMagic = 0x52495751;
enum : byte { kFrame = 1, kClock = 2, kBye = 3, kHello = 4 };
constexpr byte kFlagAsk = 1;
constexpr std::size_t kHeader = 20;

int sock_fd = -1;
std::uint32_t sent_seq = 0;
bool sent_other_than_hello = false;
std::uint64_t board_time = 0;

void message(byte type, byte flags, const Bytes &frame = {})
{
	byte buf[kHeader + 2048];
	std::uint32_t magic = kMagic, seq = sent_seq++;
	std::memcpy(buf, &magic, 4);
	buf[4] = type;
	buf[5] = flags;
	buf[6] = buf[7] = 0;
	std::memcpy(buf + 8, &seq, 4);
	std::memcpy(buf + 12, &board_time, 8);
	std::memcpy(buf + kHeader, frame.data(), frame.size());
	if (type != kHello)
		sent_other_than_hello = true;
	ssize_t n;
	do
		n = ::send(sock_fd, buf, kHeader + frame.size(), 0);
	while (n < 0 && (errno == EINTR || errno == ECONNREFUSED));
}

struct Host {
	std::uint32_t ip = 0;
	Mac mac;
};
Host me, board;

std::map<std::string, std::string> options_of(const std::vector<std::string> &w, std::size_t from)
{
	std::map<std::string, std::string> o;
	for (std::size_t i = from; i < w.size(); i++) {
		auto eq = w[i].find('=');
		if (eq != std::string::npos)
			o[w[i].substr(0, eq)] = w[i].substr(eq + 1);
	}
	return o;
}

unsigned long number(const std::map<std::string, std::string> &o, const char *key, unsigned long dflt)
{
	auto it = o.find(key);
	return it == o.end() ? dflt : std::stoul(it->second, nullptr, 0);
}
std::uint32_t address(const std::map<std::string, std::string> &o, const char *key, std::uint32_t dflt)
{
	auto it = o.find(key);
	std::uint32_t a = dflt;
	if (it != o.end() && !parse_ipv4(it->second, &a))
		std::printf("wire_peer: bad address %s\n", it->second.c_str());
	return a;
}
Mac link(const std::map<std::string, std::string> &o, const char *key, const Mac &dflt)
{
	auto it = o.find(key);
	Mac m = dflt;
	if (it != o.end() && !parse_mac(it->second, &m))
		std::printf("wire_peer: bad link address %s\n", it->second.c_str());
	return m;
}

void send_frame(const Bytes &frame)
{
	message(kFrame, 0, frame);
}

// The frame of a "send" step, or none for a bad one.
bool build(const std::vector<std::string> &w, Bytes *frame)
{
	if (w.size() < 3)
		return false;
	auto o = options_of(w, 3);
	Mac eth_dst = link(o, "eth", board.mac);
	if (w[1] == "arp") {
		bool request = w[2] == "request";
		Mac zero;
		Mac sha = link(o, "sha", me.mac), tha = link(o, "tha", request ? zero : board.mac);
		std::uint32_t sip = address(o, "sip", me.ip), tip = address(o, "tip", board.ip);
		Mac bcast;
		std::memset(bcast.b, 0xFF, 6);
		Mac dst = link(o, "dst", request ? bcast : board.mac);
		*frame = ethernet(dst, me.mac, 0x0806, arp_packet(request ? 1 : 2, sha, sip, tha, tip));
		return true;
	}
	Ipv4Fields ip;
	ip.src = address(o, "src", me.ip);
	ip.dst = address(o, "dst", board.ip);
	ip.tos = static_cast<byte>(number(o, "tos", 0));
	ip.ttl = static_cast<byte>(number(o, "ttl", 64));
	ip.id = static_cast<std::uint16_t>(number(o, "id", 0x1000 + sent_seq));
	ip.frag = static_cast<std::uint16_t>(number(o, "frag", 0));
	Bytes payload = pattern_bytes(number(o, "size", 32), static_cast<unsigned>(number(o, "data", 1)));
	unsigned long kind = std::stoul(w[2], nullptr, 0);
	if (w[1] == "icmp") {
		ip.protocol = 1;
		payload = icmp_message(static_cast<byte>(kind), static_cast<byte>(number(o, "code", 0)),
				       static_cast<std::uint32_t>(number(o, "rest", 0)), payload);
	} else if (w[1] == "udp") {
		ip.protocol = 17;
		payload = udp_datagram(ip.src, ip.dst, static_cast<std::uint16_t>(number(o, "sport", 40000)),
				       static_cast<std::uint16_t>(kind), payload);
	} else if (w[1] == "ip") {
		ip.protocol = static_cast<byte>(kind);
	} else {
		return false;
	}
	*frame = ethernet(eth_dst, me.mac, 0x0800, ipv4_datagram(ip, payload));
	return true;
}

// The small host's own answers.
void answer(const Bytes &frame, const std::vector<std::string> &f)
{
	if (matches(f, {"eth.type=0x0806", "arp.op=1", "arp.tip=" + ipv4_text(me.ip)})) {
		Mac sha;
		std::uint32_t sip;
		std::memcpy(sha.b, frame.data() + 22, 6);
		std::memcpy(&sip, frame.data() + 28, 4);
		send_frame(ethernet(sha, me.mac, 0x0806, arp_packet(2, me.mac, me.ip, sha, sip)));
		return;
	}
	if (matches(f, {"eth.type=0x0800", "ip.proto=1", "icmp.type=8", "ip.off=0", "ip.dst=" + ipv4_text(me.ip)})) {
		const byte *iph = frame.data() + 14;
		unsigned ihl = (iph[0] & 15) * 4, total = static_cast<unsigned>(iph[2] << 8 | iph[3]);
		if (total > frame.size() - 14 || total < ihl + 8)
			return;
		Bytes body(iph + ihl + 8, iph + total);
		std::uint32_t rest = static_cast<std::uint32_t>(iph[ihl + 4]) << 24 | iph[ihl + 5] << 16 | iph[ihl + 6] << 8 |
				     iph[ihl + 7];
		Ipv4Fields ip;
		std::memcpy(&ip.src, iph + 16, 4);
		std::memcpy(&ip.dst, iph + 12, 4);
		ip.protocol = 1;
		ip.tos = iph[1];
		Mac dst;
		std::memcpy(dst.b, frame.data() + 6, 6);
		send_frame(ethernet(dst, me.mac, 0x0800, ipv4_datagram(ip, icmp_message(0, 0, rest, body))));
	}
}

struct Step {
	std::vector<std::string> words;
	int line;
};

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 5) {
		std::fprintf(stderr, "usage: wire_peer LPORT HOST RPORT TABLE\n");
		return 2;
	}
	std::vector<Step> steps;
	{
		std::ifstream in(argv[4]);
		if (!in) {
			std::printf("wire_peer: %s: cannot open\n", argv[4]);
			return 1;
		}
		std::string line;
		int n = 0;
		while (std::getline(in, line)) {
			n++;
			std::vector<std::string> w = split_words(line);
			if (w.empty())
				continue;
			if ((w[0] == "me" || w[0] == "board") && w.size() == 3) {
				Host &h = w[0] == "me" ? me : board;
				if (!parse_ipv4(w[1], &h.ip) || !parse_mac(w[2], &h.mac)) {
					std::printf("wire_peer: line %d: bad host\n", n);
					return 1;
				}
				continue;
			}
			steps.push_back({w, n});
		}
	}
	sock_fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in local{}, peer{};
	local.sin_family = peer.sin_family = AF_INET;
	local.sin_port = htons(static_cast<std::uint16_t>(std::stoul(argv[1])));
	local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	peer.sin_port = htons(static_cast<std::uint16_t>(std::stoul(argv[3])));
	inet_pton(AF_INET, argv[2], &peer.sin_addr);
	if (bind(sock_fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) < 0 ||
	    connect(sock_fd, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)) < 0) {
		std::perror("wire_peer: udp");
		return 1;
	}

	bool connected = false, done = false;
	std::size_t at = 0;
	long wait_left = 0;		// clocks of a "wait" step still to pass
	long expect_left = -1;		// clocks an "expect" step may still wait
	int count_left = 0;		// sends of a "send ... count=N" still to go
	int met = 0, failed = 0;
	auto said_hello = std::chrono::steady_clock::now() - std::chrono::seconds(1);
	auto heard = std::chrono::steady_clock::now();

	// Plays steps until one has to wait for the board.
	auto play = [&] {
		while (at < steps.size()) {
			const std::vector<std::string> &w = steps[at].words;
			if (w[0] == "wait") {
				if (wait_left == 0) {
					wait_left = static_cast<long>(std::stoul(w.size() > 1 ? w[1] : "1"));
					return;
				}
				if (wait_left > 0)
					return;
				wait_left = 0;
				at++;
			} else if (w[0] == "send") {
				Bytes frame;
				if (!build(w, &frame)) {
					std::printf("wire_peer: line %d: bad send\n", steps[at].line);
					failed++;
					at++;
					continue;
				}
				if (!count_left)
					count_left = static_cast<int>(number(options_of(w, 3), "count", 1));
				while (count_left > 0) {
					send_frame(frame);
					count_left--;
				}
				at++;
			} else if (w[0] == "expect") {
				if (expect_left < 0) {
					expect_left = static_cast<long>(number(options_of(w, 1), "within", 3000));
					return;
				}
				return;
			} else {
				std::printf("wire_peer: line %d: unknown step %s\n", steps[at].line, w[0].c_str());
				failed++;
				at++;
			}
		}
	};
	auto expectation = [&]() -> std::vector<std::string> {
		std::vector<std::string> pattern;
		for (std::size_t i = 1; i < steps[at].words.size(); i++)
			if (steps[at].words[i].compare(0, 7, "within=") != 0)
				pattern.push_back(steps[at].words[i]);
		return pattern;
	};
	auto finish_expect = [&](bool ok) {
		std::string text;
		for (const auto &s : steps[at].words)
			text += " " + s;
		std::printf("wire_peer: %s:%s\n", ok ? "met" : "NOT MET", text.c_str());
		(ok ? met : failed)++;
		expect_left = -1;
		at++;
	};

	while (!done) {
		auto now = std::chrono::steady_clock::now();
		if (!connected && now - said_hello >= std::chrono::milliseconds(100)) {
			message(kHello, kFlagAsk);
			said_hello = now;
		}
		if (now - heard > std::chrono::seconds(120)) {
			std::printf("wire_peer: the board is silent for 120 s\n");
			break;
		}
		pollfd p{sock_fd, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0)
			continue;
		byte buf[kHeader + 4096];
		ssize_t n = recv(sock_fd, buf, sizeof(buf), 0);
		if (n < static_cast<ssize_t>(kHeader))
			continue;
		std::uint32_t magic;
		std::memcpy(&magic, buf, 4);
		if (magic != kMagic)
			continue;
		heard = now;
		std::uint64_t t;
		std::memcpy(&t, buf + 12, 8);
		byte type = buf[4];
		if (type == kHello) {
			if (!connected) {
				connected = true;
				play();
			}
			if ((buf[5] & kFlagAsk) && !sent_other_than_hello)
				message(kHello, 0);
			continue;
		}
		if (t > board_time)
			board_time = t;
		if (type == kBye) {
			done = true;
		} else if (type == kFrame) {
			Bytes frame(buf + kHeader, buf + n);
			std::vector<std::string> f = decode(frame);
			answer(frame, f);
			if (at < steps.size() && steps[at].words[0] == "expect" && matches(f, expectation())) {
				finish_expect(true);
				play();
			}
		} else if (type == kClock) {
			if (wait_left > 0 && --wait_left == 0) {
				wait_left = -1;
				play();
			}
			if (expect_left > 0 && --expect_left == 0) {
				finish_expect(false);
				play();
			}
			message(kClock, 0);
		}
	}
	if (at < steps.size()) {
		std::printf("wire_peer: the run ended at line %d of the table\n", steps[at].line);
		failed++;
	}
	std::printf("wire_peer: %d expectations met, %d failed\n", met, failed);
	return failed ? 1 : 0;
}
