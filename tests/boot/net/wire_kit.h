// The network tests' wire kit, host side: pcap files, the frames a peer
// sends (Ethernet, ARP, IPv4, ICMP, UDP, TCP), and the decoder that turns any
// captured frame into its fields ("key=value" words: eth., arp., ip.,
// icmp., udp., tcp.), which both the scripted peer (to recognise the
// board's frames) and the capture checker (to judge them) match against.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wire_kit {

using byte = std::uint8_t;
using Bytes = std::vector<byte>;

struct Mac {
	byte b[6] = {};
};
bool parse_mac(const std::string &text, Mac *mac);
std::string mac_text(const byte *m);
// An IPv4 address in network order as four bytes kept in a u32 as read
// from memory.
bool parse_ipv4(const std::string &text, std::uint32_t *addr);
std::string ipv4_text(std::uint32_t addr);

struct Record {
	std::uint64_t time_us;
	Bytes frame;
};
// Link type 1 (Ethernet), microsecond stamps.
bool read_pcap(const std::string &path, std::vector<Record> *records, std::string *error);
bool write_pcap(const std::string &path, const std::vector<Record> &records, std::string *error);

// The Internet checksum (RFC 1071) of the bytes, folded and complemented.
std::uint16_t inet_checksum(const byte *data, std::size_t len, std::uint32_t sum = 0);

// Frame builders; addresses in network order (as parse_ipv4 gives them).
Bytes ethernet(const Mac &dst, const Mac &src, std::uint16_t type, const Bytes &payload);
Bytes arp_packet(std::uint16_t op, const Mac &sha, std::uint32_t sip, const Mac &tha, std::uint32_t tip);
struct Ipv4Fields {
	std::uint32_t src = 0, dst = 0;
	std::uint8_t protocol = 0, tos = 0, ttl = 64;
	std::uint16_t id = 0, frag = 0;  // flags and offset as in the header (0x4000 DF)
	Bytes options;  // padded with END to a multiple of 4
};
Bytes ipv4_datagram(const Ipv4Fields &f, const Bytes &payload);
// type, code, the 4 bytes after the checksum (host order), payload.
Bytes icmp_message(std::uint8_t type, std::uint8_t code, std::uint32_t rest, const Bytes &payload);
Bytes udp_datagram(std::uint32_t src, std::uint32_t dst, std::uint16_t sport, std::uint16_t dport, const Bytes &payload);
struct TcpFields {
	std::uint16_t sport = 40000, dport = 0;
	std::uint32_t seq = 0, ack = 0;
	std::uint8_t flags = 0;  // FIN 1, SYN 2, RST 4, PSH 8, ACK 16, URG 32, ECE 64, CWR 128
	std::uint16_t window = 65535, urg = 0;
	int doff = -1;  // -1: 5 plus the options' words
	Bytes options;  // padded with EOL to a multiple of 4
	bool bad_checksum = false;
};
Bytes tcp_segment(std::uint32_t src, std::uint32_t dst, const TcpFields &f, const Bytes &payload);
// Each option of a TCP header whose options end at byte doff (the data
// offset, or less when the frame is cut short): fn(kind, at, length) with
// the option at t[at], NOPs skipped, up to the end-of-list or a malformed
// option.
void tcp_options(const byte *t, std::size_t doff, const std::function<void(byte kind, std::size_t at, byte len)> &fn);
// n bytes of a pattern that differs with the seed.
Bytes pattern_bytes(std::size_t n, unsigned seed);

// A TCP segment in an Ethernet frame as a peer reads it: its addresses
// (network order), ports, numbers, payload and the options that shape a
// connection.
struct TcpSeen {
	std::uint32_t src = 0, dst = 0;
	std::uint16_t sport = 0, dport = 0;
	std::uint32_t seq = 0, ack = 0;
	std::uint8_t flags = 0;
	std::uint16_t window = 0;
	const std::uint8_t *data = nullptr;
	std::size_t len = 0;
	unsigned mss = 0, wscale = 0;
	bool has_wscale = false, sack_ok = false, has_ts = false;
	std::uint32_t tsval = 0, tsecr = 0;
};
// False for anything but a whole IPv4 TCP segment.
bool parse_tcp(const Bytes &frame, TcpSeen *seg);

// The peers' small generator, so that one seed gives one run on every host.
struct Draw {
	std::uint64_t state;
	explicit Draw(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
	std::uint32_t next()
	{
		state = state * 6364136223846793005ull + 1442695040888963407ull;
		return static_cast<std::uint32_t>(state >> 33);
	}
	std::uint32_t below(std::uint32_t n) { return n ? next() % n : 0; }
	bool one_in(std::uint32_t n) { return below(n) == 0; }
};

// The fields of a frame, in order, each "key=value".
std::vector<std::string> decode(const Bytes &frame);
// Every word of the pattern is among the frame's fields: "key=value"
// exactly, "key<N" or "key>N" a number below or above N, "key&M=V" a
// number whose bits M are V.
bool matches(const std::vector<std::string> &fields, const std::vector<std::string> &pattern);
std::vector<std::string> split_words(const std::string &line);

}  // namespace wire_kit
