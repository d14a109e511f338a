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
//            csum=bad size= text=] [ip options]
//                           flags as letters (FSRPAUEC) or a number;
//                           text=: the payload's bytes, %XX one in hex
//                           (%20 a space, %25 a percent sign);
//                           ack=board+N or seq=board+N: the tcp.seq of
//                           the board's frame the last expect met, plus N;
//                           ack=synack+N: the tcp.seq of the board's last
//                           SYN-ACK to this segment's sport, plus N (so
//                           that count=N spread=1 completes N handshakes);
//                           tsecr=tsval+N (or a number) puts the tcp.tsval
//                           of that frame plus N (N may be negative) into
//                           the timestamp option of topts as its echo
//   fuzz tcp N [seed= gap=MS ports=P,P,... peers=P,P,...]
//                           N hostile TCP segments, one every gap ms (1),
//                           to the board's ports (80) from the peer ports
//                           (40000 upwards or the list), drawn from the
//                           seed (1): every data offset, truncated
//                           headers, bad checksums, options of every kind
//                           and length 0-40 (past the header end too),
//                           every flag set, sequence numbers at random;
//                           cookies=1 adds SYN floods from spoofed sources
//                           (the peer answers ARP for .128-.191 of its
//                           /24; .192-.250 and off-link ones stay silent),
//                           Fast Open options of both kinds and every
//                           length 0-40 with learnt, stale or random
//                           cookies, and ACKs forged from the board's
//                           SYN-ACKs: the exact cookie and its replays, off
//                           by one, by less than 2^22, by counter steps,
//                           other tuples, echoed timestamps whose option
//                           bits the settings may no longer allow;
//                           pairs=P,P,... makes three steps in four drive
//                           connection pairs (wire_pairs.h): the peer
//                           connects to these board ports and takes the
//                           board's connections to its ports accept=P,P,...
//   pairs finish|reset      the pairs' end: FINs where the board's data
//                           ends, ACKs for all it sends; then RSTs at the
//                           board's rcv_nxt for those not seen closed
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
//   bulk send|receive PORT SIZE [drop=N ecn=1 fill=1 within=MS]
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
#include "wire_pairs.h"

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
	if (!frame.empty())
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
// The sequence of the board's last SYN-ACK to each of the peer's ports.
std::map<std::uint16_t, std::uint32_t> synack_seq;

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

// The bytes of a text= option: %XX is the byte XX in hex.
Bytes text_bytes(const std::string &text)
{
	Bytes b;
	for (std::size_t i = 0; i < text.size(); i++) {
		if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
		    std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
			b.push_back(static_cast<byte>(std::stoul(text.substr(i + 1, 2), nullptr, 16)));
			i += 2;
		} else {
			b.push_back(static_cast<byte>(text[i]));
		}
	}
	return b;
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
			if (it->second.compare(0, 6, "synack") == 0) {
				std::string rest = it->second.substr(6);
				return synack_seq[t.sport] + static_cast<std::uint32_t>(rest.empty() ? 0 : std::stol(rest));
			}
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
		if (o.count("tsecr")) {
			const std::string &v = o["tsecr"];
			std::uint32_t echo = v.compare(0, 5, "tsval") == 0
						     ? static_cast<std::uint32_t>(std::stoul(last_met["tcp.tsval"].empty() ? "0" : last_met["tcp.tsval"]) +
										  (v.size() > 5 ? std::stol(v.substr(5)) : 0))
						     : static_cast<std::uint32_t>(std::stoul(v, nullptr, 0));
			for (std::size_t i = 0; i + 10 <= t.options.size();) {
				byte kind = t.options[i];
				if (kind == 0)
					break;
				if (kind == 1) {
					i++;
					continue;
				}
				if (kind == 8 && t.options[i + 1] == 10) {
					for (int b = 0; b < 4; b++)
						t.options[i + 6 + b] = static_cast<byte>(echo >> (24 - 8 * b));
					break;
				}
				if (t.options[i + 1] < 2)
					break;
				i += t.options[i + 1];
			}
		}
		if (o.count("text"))
			payload = text_bytes(o["text"]);
		else if (!o.count("size"))
			payload = {};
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
// The fuzzer's spoofed sources that answer ARP (as hosts that exist but
// never finish a handshake): the last octets .128-.191 of the peer's /24.
bool answers_spoofed = false;

bool spoofed_answering(std::uint32_t ip)
{
	byte a[4], m[4];
	std::memcpy(a, &ip, 4);
	std::memcpy(m, &me.ip, 4);
	return answers_spoofed && !std::memcmp(a, m, 3) && a[3] >= 128 && a[3] < 192;
}

void answer(const Bytes &frame, const std::vector<std::string> &f, std::uint64_t stamp)
{
	if (matches(f, {"eth.type=0x0806", "arp.op=1"}) && frame.size() >= 42) {
		std::uint32_t tip;
		std::memcpy(&tip, frame.data() + 38, 4);
		if (tip == me.ip || spoofed_answering(tip)) {
			Mac sha;
			std::uint32_t sip;
			std::memcpy(sha.b, frame.data() + 22, 6);
			std::memcpy(&sip, frame.data() + 28, 4);
			send_frame(ethernet(sha, me.mac, 0x0806, arp_packet(2, me.mac, tip, sha, sip)), stamp);
		}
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

// The TCP fuzzer's segments, drawn from wire_kit's generator.
using Fuzz = Draw;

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


// The SYN-cookie and Fast Open cases (cookies=1). The board's SYN-ACKs are
// noted with their board time as they come, so that the ACKs forged from
// them and the Fast Open cookies sent back are built when their step is
// played, from the step's own seed and only from what the board sent
// before the step's time (the peer may have heard a little further):
// one table still gives one capture.
struct BoardSynAck {
	std::uint64_t when = 0;
	std::uint32_t client = 0;
	std::uint16_t cport = 0, bport = 0;
	std::uint32_t seq = 0, ack = 0, tsval = 0;
	bool ts = false;
};
std::vector<BoardSynAck> synacks;  // the last 512
struct LearntCookie {
	std::uint64_t when;
	std::uint32_t client;
	Bytes cookie;
};
std::vector<LearntCookie> fastopen_cookies;
unsigned long synacks_seen = 0;

// The cookie the board last gave the client before the time now.
const Bytes *learnt_cookie(std::uint32_t client, std::uint64_t now)
{
	for (auto it = fastopen_cookies.rbegin(); it != fastopen_cookies.rend(); ++it)
		if (it->when < now && it->client == client)
			return &it->cookie;
	return nullptr;
}

std::uint32_t be32_at(const byte *p) { return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void note_board_segment(const Bytes &frame, std::uint64_t when)
{
	if (frame.size() < 14 + 40 || frame[12] != 8 || frame[13] != 0)
		return;
	const byte *iph = frame.data() + 14;
	unsigned ihl = (iph[0] & 15) * 4u;
	if (iph[9] != 6 || ihl < 20 || frame.size() < 14 + ihl + 20)
		return;
	const byte *th = iph + ihl;
	unsigned doff = (th[12] >> 4) * 4u;
	if ((th[13] & 0x12) != 0x12 || doff < 20 || frame.size() < 14 + ihl + doff)
		return;
	BoardSynAck s;
	s.when = when;
	std::memcpy(&s.client, iph + 16, 4);
	s.bport = static_cast<std::uint16_t>(th[0] << 8 | th[1]);
	s.cport = static_cast<std::uint16_t>(th[2] << 8 | th[3]);
	s.seq = be32_at(th + 4);
	s.ack = be32_at(th + 8);
	for (unsigned i = 20; i < doff;) {
		byte kind = th[i];
		if (kind == 0)
			break;
		if (kind == 1 || i + 1 >= doff) {
			i++;
			continue;
		}
		byte len = th[i + 1];
		if (len < 2 || i + len > doff)
			break;
		if (kind == 8 && len == 10) {
			s.ts = true;
			s.tsval = be32_at(th + i + 2);
		}
		if (kind == 34 && len > 2)
			fastopen_cookies.push_back({when, s.client, Bytes(th + i + 2, th + i + len)});
		if (kind == 254 && len > 4 && th[i + 2] == 0xF9 && th[i + 3] == 0x89)
			fastopen_cookies.push_back({when, s.client, Bytes(th + i + 4, th + i + len)});
		i += len;
	}
	if (synacks.size() == 512)
		synacks.erase(synacks.begin());
	synacks.push_back(s);
	synacks_seen++;
}

void put32(Bytes &b, std::uint32_t v)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		b.push_back(static_cast<byte>(v >> shift));
}

// A flood's source: mostly hosts of the peer's /24 that answer ARP but
// never the SYN-ACK, then silent ones, off-link ones (no route back),
// and the addresses no SYN may come from (the board's own among them).
std::uint32_t spoofed_source(Fuzz &r)
{
	byte a[4];
	std::memcpy(a, &me.ip, 4);
	std::uint32_t pick = r.below(16);
	if (pick == 0) {
		const byte off[4] = {198, 51, 100, static_cast<byte>(1 + r.below(254))};
		std::memcpy(a, off, 4);
	} else if (pick == 1) {
		static const byte odd[][4] = {{0, 0, 0, 0}, {127, 0, 0, 1}, {224, 0, 0, 1}, {255, 255, 255, 255}};
		std::uint32_t k = r.below(7);
		if (k < 4)
			std::memcpy(a, odd[k], 4);
		else if (k == 4)
			a[3] = 255;
		else if (k == 5)
			a[3] = 0;
		else
			std::memcpy(a, &board.ip, 4);
	} else if (pick < 6) {
		a[3] = static_cast<byte>(192 + r.below(59));
	} else {
		a[3] = static_cast<byte>(128 + r.below(64));
	}
	std::uint32_t ip;
	std::memcpy(&ip, a, 4);
	return ip;
}

Bytes tcp_datagram(std::uint32_t src, const TcpFields &t, const Bytes &payload, std::uint16_t id)
{
	Ipv4Fields ip;
	ip.src = src;
	ip.dst = board.ip;
	ip.protocol = 6;
	ip.id = id;
	return ethernet(board.mac, me.mac, 0x0800, ipv4_datagram(ip, tcp_segment(src, board.ip, t, payload)));
}

// A flood SYN from a spoofed source, with the options a client may send
// (MSS of any size, SACK, timestamps, any window shift), ECN setup or
// data now and then.
Bytes flood_syn(Fuzz &r, const std::vector<unsigned long> &ports, std::uint16_t id)
{
	static const std::uint16_t mss[] = {0, 1, 88, 535, 536, 1299, 1300, 1400, 1439, 1440, 1460, 1500, 9000, 65535};
	std::uint32_t src = spoofed_source(r);
	TcpFields t;
	t.dport = static_cast<std::uint16_t>(ports[r.below(static_cast<std::uint32_t>(ports.size()))]);
	t.sport = static_cast<std::uint16_t>(1024 + r.below(64512));
	t.seq = r.next();
	t.flags = r.below(4) ? 0x02 : 0xC2;
	t.window = static_cast<std::uint16_t>(r.next());
	if (r.below(8)) {
		std::uint16_t m = r.below(4) ? mss[r.below(sizeof(mss) / sizeof(mss[0]))] : static_cast<std::uint16_t>(r.next());
		t.options.insert(t.options.end(), {2, 4, static_cast<byte>(m >> 8), static_cast<byte>(m)});
	}
	if (r.below(2))
		t.options.insert(t.options.end(), {1, 1, 4, 2});
	if (r.below(2)) {
		t.options.insert(t.options.end(), {1, 1, 8, 10});
		put32(t.options, r.next());
		put32(t.options, r.below(4) ? 0 : r.next());
	}
	if (r.below(2))
		t.options.insert(t.options.end(), {1, 3, 3, static_cast<byte>(r.below(4) ? r.below(16) : r.next())});
	Bytes payload = r.below(6) ? Bytes{} : pattern_bytes(1 + r.below(40), r.next());
	return tcp_datagram(src, t, payload, id);
}

// A Fast Open SYN: kind 34 and the experimental kind 254 in turn, the
// option's length byte stepping through 0-40 (past the header's end for
// the long ones); the cookie learnt for the source, a stale or cut one,
// or random bytes; data or none.
Bytes fastopen_syn(Fuzz &r, unsigned long counter, std::uint16_t dport, std::uint16_t id, std::uint64_t now)
{
	bool experimental = counter & 1;
	byte len = static_cast<byte>((counter / 2) % 41);
	std::uint32_t src = me.ip;
	if (r.below(3) == 0) {
		byte a[4];
		std::memcpy(a, &me.ip, 4);
		a[3] = static_cast<byte>(128 + r.below(64));
		std::memcpy(&src, a, 4);
	}
	TcpFields t;
	t.dport = dport;
	t.sport = static_cast<std::uint16_t>(30000 + r.below(2000));
	t.seq = r.next();
	t.flags = 0x02;
	t.window = static_cast<std::uint16_t>(r.next());
	if (len + 4u <= 40 && r.below(2))
		t.options.insert(t.options.end(), {2, 4, 5, 0xb4});
	if (len + t.options.size() + 12u <= 40 && r.below(2)) {
		t.options.insert(t.options.end(), {1, 1, 8, 10});
		put32(t.options, r.next());
		put32(t.options, 0);
	}
	t.options.push_back(experimental ? 254 : 34);
	t.options.push_back(len);
	Bytes body;
	if (experimental) {
		bool magic = r.below(8) != 0;
		body.push_back(magic ? 0xF9 : static_cast<byte>(r.next()));
		body.push_back(magic ? 0x89 : static_cast<byte>(r.next()));
	}
	const Bytes *learnt = learnt_cookie(src, now);
	bool use_learnt = learnt && r.below(3) != 0;
	for (unsigned i = 0; len >= 2 && body.size() + 2 < len; i++) {
		if (use_learnt && i < learnt->size())
			body.push_back((*learnt)[i]);
		else
			body.push_back(static_cast<byte>(r.next()));
	}
	// A stale cookie: one bit of the learnt one changed.
	if (use_learnt && r.below(4) == 0 && body.size() > (experimental ? 2u : 0u))
		body.back() ^= static_cast<byte>(1u << r.below(8));
	t.options.insert(t.options.end(), body.begin(), body.end());
	if (t.options.size() > 40)
		t.options.resize(40);
	Bytes payload = r.below(3) ? pattern_bytes(1 + r.below(64), r.next()) : Bytes{};
	return tcp_datagram(src, t, payload, id);
}

// An ACK forged from one of the board's SYN-ACKs (the latest or any of
// the 64 before it, so that used cookies are replayed): the exact cookie, off
// by one or by less than 2^22, by counter steps, its hash bits changed,
// from another tuple, with the peer's own sequence off, with the echoed
// timestamp's option bits (window shift, SACK, ECN) changed or left out,
// or with other flags and data.
Bytes cookie_ack(Fuzz &r, const std::vector<unsigned long> &ports, std::uint16_t id, std::uint64_t now)
{
	std::size_t known = synacks.size();
	while (known && synacks[known - 1].when >= now)
		known--;
	if (!known)
		return flood_syn(r, ports, id);
	std::size_t from = known > 64 ? known - 64 : 0;
	const BoardSynAck &s = synacks[r.below(2) ? known - 1 : from + r.below(static_cast<std::uint32_t>(known - from))];
	std::uint32_t src = s.client;
	TcpFields t;
	t.sport = s.cport;
	t.dport = s.bport;
	t.seq = s.ack;
	t.ack = s.seq + 1;
	t.flags = 0x10;
	t.window = static_cast<std::uint16_t>(r.below(2) ? 29200 : r.next());
	bool ts = s.ts;
	std::uint32_t tsecr = s.tsval;
	Bytes payload;
	switch (r.below(12)) {
	case 0:
	case 1:
		break;  // the exact cookie (a replay when it was used before)
	case 2:
		t.ack += r.below(2) ? 1 : static_cast<std::uint32_t>(-1);
		break;
	case 3:
		t.ack += 1 + r.below((1u << 22) - 1);
		break;
	case 4:
		// A cookie from 1-3 counter steps earlier or later.
		t.ack += static_cast<std::uint32_t>((r.below(2) ? 1 : -1) * static_cast<int>(1 + r.below(3))) << 24;
		break;
	case 5:
		t.ack ^= 1u << (22 + r.below(10));
		break;
	case 6:
		if (r.below(2))
			t.sport = static_cast<std::uint16_t>(t.sport + 1);
		else
			src = me.ip == s.client ? spoofed_source(r) : me.ip;
		break;
	case 7:
		t.seq += r.below(2) ? 1 : static_cast<std::uint32_t>(-1);
		break;
	case 8:
		tsecr = (tsecr & ~63u) | r.below(64);
		break;
	case 9:
		ts = !ts;
		tsecr = r.below(2) ? s.tsval : r.next();
		break;
	default: {
		static const byte flags[] = {0x11, 0x18, 0x14, 0x12, 0x30, 0x50, 0x90, 0x19};
		t.flags = flags[r.below(sizeof(flags))];
		if (t.flags & 0x08 || r.below(2))
			payload = pattern_bytes(1 + r.below(100), r.next());
		break;
	}
	}
	if (ts) {
		t.options.insert(t.options.end(), {1, 1, 8, 10});
		put32(t.options, s.tsval + 1000 + r.below(100));
		put32(t.options, tsecr);
	}
	return tcp_datagram(src, t, payload, id);
}

std::string hex_of(const Bytes &frame)
{
	std::string hex;
	char b[3];
	for (byte c : frame) {
		std::snprintf(b, sizeof(b), "%02x", c);
		hex += b;
	}
	return hex;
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
				bool cookies = number(o, "cookies", 0) != 0;
				answers_spoofed = answers_spoofed || cookies;
				unsigned long fastopen_port = number(o, "fastopen", ports[0]), fastopen_count = 0;
				bool pairs = o.count("pairs") != 0;
				if (pairs) {
					wire_pairs::Settings settings;
					for (unsigned long port : number_list(o["pairs"]))
						settings.listeners.push_back(static_cast<std::uint16_t>(port));
					for (unsigned long port : number_list(o.count("accept") ? o["accept"] : ""))
						settings.accepting.push_back(static_cast<std::uint16_t>(port));
					settings.seed = number(o, "seed", 1);
					wire_pairs::setup({me.ip, me.mac}, {board.ip, board.mac}, settings, send_frame);
				}
				for (unsigned long i = 0; i < count; i++) {
					if (pairs && r.below(4)) {
						steps.push_back({{"fuzzpair", std::to_string(r.next())}, n});
						steps.push_back({{"wait", gap}, n});
						continue;
					}
					std::uint32_t pick = cookies ? r.below(20) : 0;
					std::string id = std::to_string(i & 0xffff), word = std::to_string(r.next());
					if (pick >= 15) {
						steps.push_back({{"fuzzack", word, id}, n});
						steps.push_back({{"wait", gap}, n});
						continue;
					}
					if (pick >= 12) {
						steps.push_back({{"fuzzfo", word, id, std::to_string(fastopen_count++),
								  std::to_string(fastopen_port)},
								 n});
						steps.push_back({{"wait", gap}, n});
						continue;
					}
					if (pick >= 6) {
						Fuzz f(std::stoul(word));
						steps.push_back({{"sendraw", hex_of(flood_syn(f, ports, static_cast<std::uint16_t>(i)))}, n});
						steps.push_back({{"wait", gap}, n});
						continue;
					}
					Ipv4Fields ip;
					ip.src = me.ip;
					ip.dst = board.ip;
					ip.protocol = 6;
					ip.id = static_cast<std::uint16_t>(i);
					Bytes frame = ethernet(board.mac, me.mac, 0x0800, ipv4_datagram(ip, fuzz_segment(r, ports, peers)));
					steps.push_back({{"sendraw", hex_of(frame)}, n});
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
				if (w[0] == "bulk" && !wire_bulk::start(w, {me.ip, me.mac}, {board.ip, board.mac}, step_time,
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
			} else if (w[0] == "fuzzpair") {
				wire_pairs::step(std::stoull(w[1]), step_time);
			} else if (w[0] == "pairs" && w.size() == 2 && (w[1] == "finish" || w[1] == "reset")) {
				if (w[1] == "finish")
					wire_pairs::finish(step_time);
				else
					wire_pairs::reset(step_time);
			} else if (w[0] == "fuzzack" || w[0] == "fuzzfo") {
				Fuzz f(std::stoull(w[1]));
				auto id = static_cast<std::uint16_t>(std::stoul(w[2]));
				send_frame(w[0] == "fuzzack" ? cookie_ack(f, {80}, id, step_time)
							     : fastopen_syn(f, std::stoul(w[3]), static_cast<std::uint16_t>(std::stoul(w[4])), id,
									    step_time),
					   step_time);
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
			// An answer is stamped with this frame's time, which lets the
			// board run past it: the waits due by then are played first,
			// or their frames would reach the board late.
			if (wire_pairs::active() || matches(f, {"eth.type=0x0806", "arp.op=1"}) ||
			    matches(f, {"ip.proto=1", "icmp.type=8"})) {
				while (armed && steps[at].words[0] == "wait" && t >= deadline) {
					armed = false;
					step_time = deadline;
					at++;
					play();
				}
			}
			if (wire_pairs::on_frame(frame, t))
				continue;
			answer(frame, f, t);
			if (matches(f, {"tcp.flags=SA"})) {
				std::map<std::string, std::string> tcp = {{"tcp.dport", ""}, {"tcp.seq", ""}};
				for (const auto &field : f) {
					auto eq = field.find('=');
					if (eq != std::string::npos && tcp.count(field.substr(0, eq)))
						tcp[field.substr(0, eq)] = field.substr(eq + 1);
				}
				synack_seq[static_cast<std::uint16_t>(std::stoul(tcp["tcp.dport"]))] =
					static_cast<std::uint32_t>(std::stoul(tcp["tcp.seq"]));
			}
			if (answers_spoofed)
				note_board_segment(frame, t);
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
				wire_pairs::set_clock(unit);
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
	if (answers_spoofed)
		std::printf("wire_peer: tcp fuzz: %lu board syn-acks noted, %zu fast open cookies learnt\n", synacks_seen,
			    fastopen_cookies.size());
	if (wire_pairs::active())
		std::printf("wire_peer: tcp fuzz pairs: %s\n", wire_pairs::summary().c_str());
	std::printf("wire_peer: %d expectations met, %d failed\n", met, failed);
	return failed ? 1 : 0;
}
