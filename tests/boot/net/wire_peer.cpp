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
//   send icmp TYPE [code= rest= size= data=seed quote=DST] [ip options]
//                           (quote=DST: the payload is the header and 8
//                           bytes of a UDP datagram from the board to DST)
//   send tcp DPORT [sport= seq= ack= flags= win= urg= doff= topts=HEX
//            csum=bad size=] [ip options]
//                           flags as letters (FSRPAUEC) or a number;
//                           ack=board+N or seq=board+N: the tcp.seq of
//                           the board's frame the last expect met, plus N
//   fuzz tcp N [seed= gap=MS ports=P,P,... peers=P,P,...]
//                           N hostile TCP segments, one every gap ms (1),
//                           to the board's ports (80) from the peer ports
//                           (40000 upwards or the list), drawn from the
//                           seed (1): every data offset, truncated
//                           headers, bad checksums, options of every kind
//                           and length 0-40 (past the header end too),
//                           every flag set, sequence numbers at random
//   send ip PROTO [size=] [ip options]
//   send udp DPORT [sport= size=] [ip options]
//                           ip options: src= dst= tos= ttl= id= frag=
//                           (frag as in the header: 0x4000 DF); count=N
//                           sends it N times (spread=1: from N source
//                           ports, sport= upwards); eth=MAC the frame's
//                           destination; opts=HEX the header's option
//                           bytes; piece=OFF:LEN sends only those bytes
//                           of the IP payload as a fragment (offset
//                           OFF/8, MF unless it reaches the end, more=0|1
//                           to choose), so that pieces of one id= go in
//                           any order or overlap
//   expect WORDS... [within=MS]
//                           wait for a frame of the board with all these
//                           fields (wire_kit.h), at most MS ms (3000)
//   bulk send|receive PORT SIZE [within=MS]
//                           move SIZE bytes over TCP to or from the
//                           board's PORT (wire_bulk.h), at most MS ms
//                           (600000)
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

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "wire_bulk.h"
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
// Frames sent: the default IP identification counts these, not the
// datagrams, whose number follows how often the two sides happened to
// exchange clocks.
std::uint32_t sent_frames = 0;
bool sent_other_than_hello = false;

// Every datagram carries a board time: the peer's frames are stamped with
// the time of the event that caused them (the board's frame they answer,
// or the deadline of the step they follow), never with the time the peer
// happened to have heard last, so that one table gives one capture.
void message(byte type, byte flags, std::uint64_t stamp, const Bytes &frame = {})
{
	byte buf[kHeader + 2048];
	std::uint32_t magic = kMagic, seq = sent_seq++;
	std::memcpy(buf, &magic, 4);
	buf[4] = type;
	buf[5] = flags;
	buf[6] = buf[7] = 0;
	std::memcpy(buf + 8, &seq, 4);
	std::memcpy(buf + 12, &stamp, 8);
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
// The fields of the board's frame the last expectation met.
std::map<std::string, std::string> last_met;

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

void send_frame(const Bytes &frame, std::uint64_t stamp)
{
	sent_frames++;
	message(kFrame, 0, stamp, frame);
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
	ip.id = static_cast<std::uint16_t>(number(o, "id", 0x1000 + sent_frames));
	ip.frag = static_cast<std::uint16_t>(number(o, "frag", 0));
	Bytes payload = pattern_bytes(number(o, "size", 32), static_cast<unsigned>(number(o, "data", 1)));
	unsigned long kind = std::stoul(w[2], nullptr, 0);
	if (w[1] == "icmp") {
		ip.protocol = 1;
		if (o.count("quote")) {
			Ipv4Fields quoted;
			quoted.src = board.ip;
			quoted.dst = address(o, "quote", 0);
			quoted.protocol = 17;
			payload = ipv4_datagram(quoted, udp_datagram(quoted.src, quoted.dst, 40000, 9, {}));
		}
		payload = icmp_message(static_cast<byte>(kind), static_cast<byte>(number(o, "code", 0)),
				       static_cast<std::uint32_t>(number(o, "rest", 0)), payload);
	} else if (w[1] == "udp") {
		ip.protocol = 17;
		payload = udp_datagram(ip.src, ip.dst, static_cast<std::uint16_t>(number(o, "sport", 40000)),
				       static_cast<std::uint16_t>(kind), payload);
	} else if (w[1] == "tcp") {
		ip.protocol = 6;
		TcpFields t;
		t.dport = static_cast<std::uint16_t>(kind);
		t.sport = static_cast<std::uint16_t>(number(o, "sport", 40000));
		auto seq_of = [&](const char *key) -> std::uint32_t {
			auto it = o.find(key);
			if (it == o.end())
				return 0;
			if (it->second.compare(0, 5, "board") == 0) {
				std::uint32_t base = static_cast<std::uint32_t>(std::stoul(last_met["tcp.seq"].empty() ? "0" : last_met["tcp.seq"]));
				std::string rest = it->second.substr(5);
				return base + static_cast<std::uint32_t>(rest.empty() ? 0 : std::stol(rest));
			}
			return static_cast<std::uint32_t>(std::stoul(it->second, nullptr, 0));
		};
		t.seq = seq_of("seq");
		t.ack = seq_of("ack");
		if (o.count("flags")) {
			const std::string &f = o["flags"];
			if (!f.empty() && std::isdigit(static_cast<unsigned char>(f[0]))) {
				t.flags = static_cast<byte>(std::stoul(f, nullptr, 0));
			} else {
				const char *names = "FSRPAUEC";
				for (char c : f)
					if (const char *at = std::strchr(names, c))
						t.flags = static_cast<byte>(t.flags | (1 << (at - names)));
			}
		}
		t.window = static_cast<std::uint16_t>(number(o, "win", 65535));
		t.urg = static_cast<std::uint16_t>(number(o, "urg", 0));
		t.doff = o.count("doff") ? static_cast<int>(number(o, "doff", 5)) : -1;
		t.bad_checksum = o.count("csum") && o["csum"] == "bad";
		if (o.count("topts")) {
			const std::string &hex = o["topts"];
			for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
				t.options.push_back(static_cast<byte>(std::stoul(hex.substr(i, 2), nullptr, 16)));
		}
		payload = o.count("size") ? payload : Bytes{};
		payload = tcp_segment(ip.src, ip.dst, t, payload);
	} else if (w[1] == "ip") {
		ip.protocol = static_cast<byte>(kind);
	} else {
		return false;
	}
	if (o.count("opts")) {
		const std::string &hex = o["opts"];
		for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
			ip.options.push_back(static_cast<byte>(std::stoul(hex.substr(i, 2), nullptr, 16)));
	}
	if (o.count("piece")) {
		// A fragment of the datagram: bytes OFF to OFF+LEN of its payload.
		const std::string &spec = o["piece"];
		std::size_t colon = spec.find(':');
		std::size_t off = std::stoul(spec.substr(0, colon), nullptr, 0);
		std::size_t len = colon == std::string::npos ? payload.size() - off : std::stoul(spec.substr(colon + 1), nullptr, 0);
		if (off > payload.size())
			off = payload.size();
		if (off + len > payload.size())
			len = payload.size() - off;
		bool more = o.count("more") ? number(o, "more", 0) != 0 : off + len < payload.size();
		ip.frag = static_cast<std::uint16_t>((ip.frag & 0x4000) | (more ? 0x2000 : 0) | (off / 8));
		payload = Bytes(payload.begin() + static_cast<long>(off), payload.begin() + static_cast<long>(off + len));
	}
	*frame = ethernet(eth_dst, me.mac, 0x0800, ipv4_datagram(ip, payload));
	return true;
}

// The small host's own answers, stamped with the time of the frame.
void answer(const Bytes &frame, const std::vector<std::string> &f, std::uint64_t stamp)
{
	if (matches(f, {"eth.type=0x0806", "arp.op=1", "arp.tip=" + ipv4_text(me.ip)})) {
		Mac sha;
		std::uint32_t sip;
		std::memcpy(sha.b, frame.data() + 22, 6);
		std::memcpy(&sip, frame.data() + 28, 4);
		send_frame(ethernet(sha, me.mac, 0x0806, arp_packet(2, me.mac, me.ip, sha, sip)), stamp);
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
		send_frame(ethernet(dst, me.mac, 0x0800, ipv4_datagram(ip, icmp_message(0, 0, rest, body))), stamp);
	}
}

// The TCP fuzzer's segments: a small generator so that one seed gives
// one run on every host.
struct Fuzz {
	std::uint64_t state;
	explicit Fuzz(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
	std::uint32_t next()
	{
		state = state * 6364136223846793005ull + 1442695040888963407ull;
		return static_cast<std::uint32_t>(state >> 33);
	}
	std::uint32_t below(std::uint32_t n) { return n ? next() % n : 0; }
};

std::vector<unsigned long> number_list(const std::string &text)
{
	std::vector<unsigned long> out;
	std::size_t at = 0;
	while (at < text.size()) {
		std::size_t comma = text.find(',', at);
		out.push_back(std::stoul(text.substr(at, comma - at), nullptr, 0));
		at = comma == std::string::npos ? text.size() : comma + 1;
	}
	return out;
}

Bytes fuzz_segment(Fuzz &r, const std::vector<unsigned long> &ports, const std::vector<unsigned long> &peers)
{
	static const byte kinds[] = {0, 1, 2, 3, 4, 5, 8, 34, 254, 6, 7, 19, 28, 30, 255};
	TcpFields t;
	t.dport = static_cast<std::uint16_t>(ports[r.below(static_cast<std::uint32_t>(ports.size()))]);
	t.sport = static_cast<std::uint16_t>(peers.empty() ? 40000 + r.below(64)
							 : peers[r.below(static_cast<std::uint32_t>(peers.size()))]);
	t.seq = r.next();
	t.ack = r.next();
	// Mostly the usual kinds, then any flag byte at all.
	static const byte usual[] = {0x02, 0x10, 0x04, 0x18, 0x11, 0x12, 0x14, 0x01, 0x00, 0xC2, 0x03, 0x06, 0x20};
	t.flags = r.below(4) ? usual[r.below(sizeof(usual))] : static_cast<byte>(r.next());
	t.window = static_cast<std::uint16_t>(r.next());
	t.urg = r.below(4) ? 0 : static_cast<std::uint16_t>(r.next());
	unsigned optlen = r.below(3) ? r.below(41) : 0;
	while (t.options.size() < optlen) {
		byte kind = r.below(8) ? kinds[r.below(sizeof(kinds))] : static_cast<byte>(r.next());
		t.options.push_back(kind);
		if (kind > 1 && t.options.size() < optlen) {
			byte len = static_cast<byte>(r.below(4) ? r.below(12) : r.below(41));
			t.options.push_back(len);
			for (unsigned i = 2; i < len && t.options.size() < optlen; i++)
				t.options.push_back(static_cast<byte>(r.next()));
		}
	}
	t.options.resize(optlen);
	// Any data offset some of the time, the options' own otherwise.
	t.doff = r.below(4) ? -1 : static_cast<int>(r.below(16));
	t.bad_checksum = r.below(8) == 0;
	Bytes payload = pattern_bytes(r.below(3) ? 0 : r.below(64), r.next());
	Bytes seg = tcp_segment(me.ip, board.ip, t, payload);
	// Truncated: the datagram ends inside the header or its options.
	if (r.below(8) == 0)
		seg.resize(r.below(static_cast<std::uint32_t>(seg.size())));
	return seg;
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
			if (w[0] == "fuzz" && w.size() >= 3 && w[1] == "tcp") {
				auto o = options_of(w, 3);
				Fuzz r(number(o, "seed", 1));
				std::vector<unsigned long> ports = number_list(o.count("ports") ? o["ports"] : "80");
				std::vector<unsigned long> peers = number_list(o.count("peers") ? o["peers"] : "");
				std::string gap = std::to_string(number(o, "gap", 1));
				unsigned long count = std::stoul(w[2]);
				for (unsigned long i = 0; i < count; i++) {
					Ipv4Fields ip;
					ip.src = me.ip;
					ip.dst = board.ip;
					ip.protocol = 6;
					ip.id = static_cast<std::uint16_t>(i);
					Bytes frame = ethernet(board.mac, me.mac, 0x0800, ipv4_datagram(ip, fuzz_segment(r, ports, peers)));
					std::string hex;
					char b[3];
					for (byte c : frame) {
						std::snprintf(b, sizeof(b), "%02x", c);
						hex += b;
					}
					steps.push_back({{"sendraw", hex}, n});
					steps.push_back({{"wait", gap}, n});
				}
				std::printf("wire_peer: tcp fuzz: %lu segments, seed %lu\n", count, number(o, "seed", 1));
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
	// The board time of the last event that moved the table on, and the
	// deadline of a step waiting for time to pass (a wait, an expect).
	std::uint64_t step_time = 0, deadline = 0;
	bool armed = false;
	// Board time units per millisecond: the board's first clock datagram
	// comes one latency (1 ms) after time 0.
	std::uint64_t unit = 0;
	int met = 0, failed = 0;
	auto said_hello = std::chrono::steady_clock::now() - std::chrono::seconds(1);
	auto heard = std::chrono::steady_clock::now();

	auto pattern_of = [&](const std::vector<std::string> &w) {
		std::vector<std::string> pattern;
		for (std::size_t i = 1; i < w.size(); i++)
			if (w[i].compare(0, 7, "within=") != 0)
				pattern.push_back(w[i]);
		return pattern;
	};
	auto report = [&](bool ok) {
		std::string text;
		for (const auto &word : steps[at].words)
			text += " " + word;
		std::printf("wire_peer: %s:%s\n", ok ? "met" : "NOT MET", text.c_str());
		(ok ? met : failed)++;
	};
	// Plays steps until one has to wait for the board or for time.
	auto play = [&] {
		while (at < steps.size()) {
			const std::vector<std::string> &w = steps[at].words;
			if (w[0] == "wait" || w[0] == "expect" || w[0] == "bulk") {
				if (armed || !unit)
					return;
				unsigned long ms = w[0] == "wait"   ? std::stoul(w.size() > 1 ? w[1] : "1")
						   : w[0] == "bulk" ? number(options_of(w, 4), "within", 600000)
								    : number(options_of(w, 1), "within", 3000);
				deadline = step_time + ms * unit;
				armed = true;
				std::vector<std::string> words(w.begin(), w.begin() + (w.size() < 4 ? w.size() : 4));
				if (w[0] == "bulk" && !wire_bulk::start(words, {me.ip, me.mac}, {board.ip, board.mac}, step_time,
									unit, send_frame)) {
					std::printf("wire_peer: line %d: bad bulk step\n", steps[at].line);
					failed++;
					armed = false;
					at++;
					continue;
				}
				return;
			}
			if (w[0] == "sendraw") {
				Bytes frame;
				for (std::size_t i = 0; i + 1 < w[1].size(); i += 2)
					frame.push_back(static_cast<byte>(std::stoul(w[1].substr(i, 2), nullptr, 16)));
				send_frame(frame, step_time);
			} else if (w[0] == "send") {
				Bytes frame;
				if (!build(w, &frame)) {
					std::printf("wire_peer: line %d: bad send\n", steps[at].line);
					failed++;
				} else {
					auto o = options_of(w, 3);
					unsigned long count = number(o, "count", 1);
					for (unsigned long n = 0; n < count; n++) {
						if (n && o.count("spread")) {
							// spread=1: each copy from the next source port.
							std::vector<std::string> copy = w;
							unsigned long base = number(o, "sport", 40000);
							for (auto &word : copy)
								if (word.compare(0, 6, "sport=") == 0)
									word = "sport=" + std::to_string(base + n);
							build(copy, &frame);
						}
						send_frame(frame, step_time);
					}
				}
			} else {
				std::printf("wire_peer: line %d: unknown step %s\n", steps[at].line, w[0].c_str());
				failed++;
			}
			at++;
		}
	};

	while (!done) {
		auto now = std::chrono::steady_clock::now();
		if (!connected && now - said_hello >= std::chrono::milliseconds(100)) {
			message(kHello, kFlagAsk, 0);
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
			connected = true;
			if ((buf[5] & kFlagAsk) && !sent_other_than_hello)
				message(kHello, 0, 0);
			continue;
		}
		if (type == kBye) {
			done = true;
		} else if (type == kFrame) {
			Bytes frame(buf + kHeader, buf + n);
			if (wire_bulk::on_frame(frame, t)) {
				if (armed && steps[at].words[0] == "bulk" && wire_bulk::done()) {
					std::string error = wire_bulk::error();
					if (!error.empty())
						std::printf("wire_peer: bulk: %s\n", error.c_str());
					report(error.empty());
					armed = false;
					step_time = t;
					at++;
					play();
				}
				continue;
			}
			std::vector<std::string> f = decode(frame);
			answer(frame, f, t);
			if (at < steps.size() && steps[at].words[0] == "expect" && armed && matches(f, pattern_of(steps[at].words))) {
				report(true);
				last_met.clear();
				for (const auto &field : f) {
					auto eq = field.find('=');
					if (eq != std::string::npos)
						last_met[field.substr(0, eq)] = field.substr(eq + 1);
				}
				armed = false;
				step_time = t;
				at++;
				play();
			}
		} else if (type == kClock) {
			if (!unit) {
				unit = t ? t : 1;
				play();
			}
			while (armed && t >= deadline) {
				if (steps[at].words[0] == "expect" || steps[at].words[0] == "bulk")
					report(false);
				armed = false;
				step_time = deadline;
				at++;
				play();
			}
			// Promise no more than the next deadline: a frame due then
			// must still be in time.
			message(kClock, 0, armed && deadline < t ? deadline : t);
		}
	}
	if (at < steps.size()) {
		std::printf("wire_peer: the run ended at line %d of the table\n", steps[at].line);
		failed++;
	}
	std::printf("wire_peer: %d expectations met, %d failed\n", met, failed);
	return failed ? 1 : 0;
}
