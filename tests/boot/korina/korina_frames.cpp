// The host side of the Korina self-tests (korina_frames.h):
//
//   korina_frames script receive|echo|late|bench|packet|ping|forward FILE  writes a script (pcap whose
//                                                 records carry their FCS)
//   korina_frames check-series CAPTURE            the board's transmit series
//                                                 in a capture: in order,
//                                                 byte-exact, padded to 60
//   korina_frames check-frame CAPTURE HEX         the frame of these bytes
//                                                 went out byte-exact
//   korina_frames script flood FILE COUNT           a fragment flood of COUNT
//                                                 fragments, then a question
//                                                 of each kind
//   korina_frames check-flood CAPTURE             the board answered them
//   korina_frames check-magic CAPTURE MAC         a wake-up frame for MAC went
//                                                 out: 6 bytes 0xff, then the
//                                                 address 16 times
//
// A check prints "N passed, M failed" and fails when M > 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "korina_frames.h"

namespace {

using namespace korina_frames;
using Bytes = std::vector<byte>;

uint32_t fcs_of(const Bytes &f)
{
	uint32_t crc = 0xFFFFFFFFu;
	for (byte b : f) {
		crc ^= b;
		for (int k = 0; k < 8; k++)
			crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
	}
	return ~crc;
}

Bytes frame(unsigned int len, const byte *dest, const byte *src, byte kind, byte index)
{
	Bytes f(len);
	fill(f.data(), len, dest, src, kind, index);
	return f;
}

struct Record {
	double ms;
	Bytes frame;   // without its check sequence
	bool good = true;
	int link = -1;  // a link event instead: 0 down, 1 up
};

bool write_script(const std::string &path, const std::vector<Record> &records)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return false;
	// pcap, microseconds, Ethernet with a 4-byte FCS on every record.
	const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 0x50000001};
	fwrite(header, sizeof(header), 1, f);
	for (const Record &r : records) {
		uint64_t us = static_cast<uint64_t>(r.ms * 1000 + 0.5);
		Bytes bytes;
		uint32_t orig = 0;
		if (r.link >= 0) {
			orig = static_cast<uint32_t>(r.link);
		} else {
			bytes = r.frame;
			uint32_t fcs = fcs_of(r.frame) ^ (r.good ? 0 : 0xFFFF);
			for (int i = 0; i < 4; i++)
				bytes.push_back(static_cast<byte>(fcs >> (8 * i)));
			orig = static_cast<uint32_t>(bytes.size());
		}
		const uint32_t rec[4] = {static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000),
					 static_cast<uint32_t>(bytes.size()), orig};
		fwrite(rec, sizeof(rec), 1, f);
		fwrite(bytes.data(), 1, bytes.size(), f);
	}
	return fclose(f) == 0;
}

std::vector<Record> receive_script()
{
	std::vector<Record> r;
	r.push_back({kAtSingle, frame(60, kBoard, kPeer, kSingle, 0)});
	r.push_back({kAtOversize, frame(kOversizeLen, kBoard, kPeer, kSingle, 1)});
	r.push_back({kAtBadFcs, frame(60, kBoard, kPeer, kSingle, 2), false});
	r.push_back({kAtBroadcast, frame(100, kBroadcast, kPeer, kSingle, 3)});
	for (unsigned int i = 0; i < kBurstFrames; i++)
		r.push_back({kAtBurst, frame(60, kBoard, kPeer, kBurst, static_cast<byte>(i))});
	byte group[6];
	memcpy(group, kGroupBase, 5);
	const byte targets[4] = {0x03, 0x77, 0x01, kUnjoined};
	for (unsigned int i = 0; i < 4; i++) {
		group[5] = targets[i];
		r.push_back({i < 2 ? double(kAtGroups) : double(kAtTwoGroups), frame(80, group, kPeer, kGroup, static_cast<byte>(i))});
	}
	r.push_back({kAtLinkDown, {}, true, 0});
	r.push_back({kAtLinkUp, {}, true, 1});
	r.push_back({kAtAfterLink, frame(60, kBoard, kPeer, kAfterLink, 0)});
	return r;
}

// For packet sockets on eth0: one 60-byte frame to each kind of
// destination (the board, everyone, a group, another host), after a
// leading frame of index 9 to the board.
std::vector<Record> packet_script()
{
	byte group[6];
	memcpy(group, kGroupBase, 5);
	group[5] = kUnjoined;
	const byte *dests[4] = {kBoard, kBroadcast, group, kOtherBoard};
	std::vector<Record> r;
	r.push_back({100.0, frame(60, kBoard, kPeer, kSingle, 9)});
	for (unsigned int i = 0; i < 4; i++)
		r.push_back({200.0 + 10 * i, frame(60, dests[i], kPeer, kSingle, static_cast<byte>(i))});
	return r;
}

std::vector<Record> echo_script()
{
	std::vector<Record> r;
	for (unsigned int i = 0; i < kEchoFrames; i++)
		r.push_back({double(i), frame(echo_len(i), kBoard, kPeer, kEcho, static_cast<byte>(i))});
	return r;
}

// Frames after a restart of the controller.
std::vector<Record> late_script()
{
	std::vector<Record> r;
	for (unsigned int i = 0; i < 5; i++)
		r.push_back({double(kAtLate + 200 * i), frame(60, kBoard, kPeer, kLate, static_cast<byte>(i))});
	return r;
}

// The benchmark's frames (korina_frames.h).
std::vector<Record> bench_script()
{
	std::vector<Record> r{{0, frame(60, kPeer, kPeer, kSingle, 0)}};
	for (unsigned int i = 0; i < kBenchRounds; i++)
		r.push_back({double(bench_at(i)), frame(bench_len(i), kBoard, kPeer, kSingle, static_cast<byte>(i))});
	return r;
}

// The Internet checksum of n bytes (n even).
uint16_t internet_sum(const byte *p, unsigned int n)
{
	uint32_t s = 0;
	for (unsigned int i = 0; i + 1 < n; i += 2)
		s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return static_cast<uint16_t>(~s);
}

// The payload of the UDP echo benchmark's datagrams (ping_wire_bench.c).
constexpr unsigned int kUdpEchoLen = 64;

// An IPv4 frame from 10.0.0.2 to the board (10.0.0.1) of protocol proto
// with n bytes of payload, its header checksum set.
Bytes ipv4_from_peer(byte proto, unsigned int n)
{
	Bytes f(14 + 20 + n, 0);
	memcpy(f.data(), kBoard, 6);
	memcpy(f.data() + 6, kPeer, 6);
	f[12] = 0x08;
	byte *ip = f.data() + 14;
	ip[0] = 0x45;
	ip[2] = static_cast<byte>((20 + n) >> 8);
	ip[3] = static_cast<byte>(20 + n);
	ip[8] = 64;
	ip[9] = proto;
	const byte src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
	memcpy(ip + 12, src, 4);
	memcpy(ip + 16, dst, 4);
	uint16_t c = internet_sum(ip, 20);
	ip[10] = static_cast<byte>(c >> 8), ip[11] = static_cast<byte>(c);
	return f;
}

// Echo replies from 10.0.0.2 to the board (10.0.0.1), identifier 1,
// sequence k (mod 256), one a millisecond for 3 s from 2 s on: the peer
// of a ping socket's round trip, which the board times from its request
// to the next reply. Then, one a millisecond for 1 s from 6 s on, 64-byte
// UDP datagrams from port 5000 to the board's echo port 7, their checksums
// set: the client of the board's UDP echo server.
std::vector<Record> ping_script()
{
	std::vector<Record> r;
	for (unsigned int k = 0; k < 3000; k++) {
		Bytes f = ipv4_from_peer(1, 8 + 56);
		byte *icmp = f.data() + 34;
		icmp[5] = 1;  // identifier 1
		icmp[7] = static_cast<byte>(k);
		uint16_t c = internet_sum(icmp, 8 + 56);
		icmp[2] = static_cast<byte>(c >> 8), icmp[3] = static_cast<byte>(c);
		r.push_back({2000.0 + 1.0 * k, f});
	}
	for (unsigned int k = 0; k < 1000; k++) {
		Bytes f = ipv4_from_peer(17, 8 + kUdpEchoLen);
		byte *udp = f.data() + 34;
		const byte head[8] = {0x13, 0x88, 0, 7, 0, 8 + kUdpEchoLen, 0, 0};
		memcpy(udp, head, 8);
		for (unsigned int i = 0; i < kUdpEchoLen; i++)
			udp[8 + i] = static_cast<byte>(i * 5 + k);
		// The checksum over the pseudo-header (both addresses, protocol,
		// length), then the datagram; a sum of 0 goes out as 0xffff.
		Bytes sum(12 + 8 + kUdpEchoLen);
		memcpy(sum.data(), f.data() + 26, 8);
		sum[9] = 17;
		sum[11] = 8 + kUdpEchoLen;
		memcpy(sum.data() + 12, udp, 8 + kUdpEchoLen);
		uint16_t c = internet_sum(sum.data(), static_cast<unsigned int>(sum.size()));
		if (c == 0)
			c = 0xffff;
		udp[6] = static_cast<byte>(c >> 8), udp[7] = static_cast<byte>(c);
		r.push_back({6000.0 + 1.0 * k, f});
	}
	return r;
}

// The forwarding benchmark's datagrams (korina_frames.h).
std::vector<Record> forward_script()
{
	std::vector<Record> r{{0, frame(60, kPeer, kPeer, kSingle, 0)}};
	for (unsigned int n = 0; n < kForwardRounds * kForwardBatch; n++) {
		Bytes f(60);
		memcpy(f.data(), kBoard, 6);
		memcpy(f.data() + 6, kPeer, 6);
		f[12] = 0x08;
		byte *ip = f.data() + 14;
		const byte head[12] = {0x45, 0, 0, 46, byte(n >> 8), byte(n), 0, 0, 64, 17, 0, 0};
		memcpy(ip, head, 12);
		memcpy(ip + 12, kForwardFrom, 4);
		memcpy(ip + 16, kForwardTo, 4);
		uint16_t c = internet_sum(ip, 20);
		ip[10] = byte(c >> 8);
		ip[11] = byte(c);
		const byte udp[8] = {0, 9, 0, 9, 0, 26, 0, 0};
		memcpy(ip + 20, udp, 8);
		for (unsigned int i = 42; i < 60; i++)
			f[i] = byte(i * 7 + n);
		r.push_back({double(kAtForward + kForwardGap * (n / kForwardBatch)), f});
	}
	return r;
}

// A fragment flood from 10.0.0.2 (korina_frames.h: kFlood*): count
// fragments one a millisecond from 1 s on, each of its own datagram
// (identification = its number), in turns of three kinds: a first
// fragment of 8 bytes, a middle one of 1480 bytes and a far one of 8
// bytes at offset 65000; then the board is asked an ARP request, an echo
// request and a TCP SYN to the port it listens on.
std::vector<Record> flood_script(unsigned int count)
{
	std::vector<Record> r;
	for (unsigned int k = 0; k < count; k++) {
		unsigned int kind = k % 3, n = kind == 1 ? 1480 : 8;
		unsigned int offset = kind == 0 ? 0 : kind == 1 ? 1480 : 65000;
		Bytes f = ipv4_from_peer(17, n);
		byte *ip = f.data() + 14;
		ip[4] = static_cast<byte>(k >> 8), ip[5] = static_cast<byte>(k);
		unsigned int word = 0x2000 | offset / 8;  // more fragments
		ip[6] = static_cast<byte>(word >> 8), ip[7] = static_cast<byte>(word);
		ip[10] = ip[11] = 0;
		uint16_t c = internet_sum(ip, 20);
		ip[10] = static_cast<byte>(c >> 8), ip[11] = static_cast<byte>(c);
		for (unsigned int i = 0; i < n; i++)
			ip[20 + i] = static_cast<byte>(k + i);
		if (f.size() < 60)
			f.resize(60, 0);
		r.push_back({double(kFloodStart + k), f});
	}
	double at = kFloodStart + count + kFloodQuiet;
	// Who has 10.0.0.1? Tell 10.0.0.2.
	Bytes arp(60, 0);
	memcpy(arp.data(), kBroadcast, 6);
	memcpy(arp.data() + 6, kPeer, 6);
	const byte arp_head[10] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
	memcpy(arp.data() + 12, arp_head, sizeof(arp_head));
	memcpy(arp.data() + 22, kPeer, 6);
	memcpy(arp.data() + 28, kFloodPeerIp, 4);
	memcpy(arp.data() + 38, kFloodBoardIp, 4);
	r.push_back({at, arp});
	Bytes ping = ipv4_from_peer(1, 8 + 56);
	byte *icmp = ping.data() + 34;
	icmp[0] = 8;
	icmp[4] = static_cast<byte>(kFloodPingId >> 8), icmp[5] = static_cast<byte>(kFloodPingId);
	icmp[7] = 1;
	uint16_t c = internet_sum(icmp, 8 + 56);
	icmp[2] = static_cast<byte>(c >> 8), icmp[3] = static_cast<byte>(c);
	r.push_back({at + 100, ping});
	// A SYN from port 40000 with sequence number 1000 and no options.
	Bytes syn = ipv4_from_peer(6, 20);
	byte *tcp = syn.data() + 34;
	const byte head[14] = {0x9c, 0x40, static_cast<byte>(kFloodTcpPort >> 8), static_cast<byte>(kFloodTcpPort),
			       0, 0, 0x03, 0xe8, 0, 0, 0, 0, 0x50, 0x02};
	memcpy(tcp, head, sizeof(head));
	tcp[14] = 0x72, tcp[15] = 0x10;  // window 29200
	Bytes sum(12 + 20, 0);
	memcpy(sum.data(), syn.data() + 26, 8);
	sum[9] = 6;
	sum[11] = 20;
	memcpy(sum.data() + 12, tcp, 20);
	c = internet_sum(sum.data(), static_cast<unsigned int>(sum.size()));
	tcp[16] = static_cast<byte>(c >> 8), tcp[17] = static_cast<byte>(c);
	if (syn.size() < 60)
		syn.resize(60, 0);
	r.push_back({at + 200, syn});
	return r;
}

std::vector<Bytes> read_capture(const std::string &path, bool *ok)
{
	std::ifstream in(path, std::ios::binary);
	Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::vector<Bytes> out;
	*ok = file.size() >= 24;
	for (size_t at = 24; *ok && at + 16 <= file.size();) {
		uint32_t rec[4];
		memcpy(rec, file.data() + at, 16);
		at += 16;
		if (rec[2] > file.size() - at) {
			*ok = false;
			break;
		}
		out.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + rec[2]));
		at += rec[2];
	}
	return out;
}

int passed, failed;
void check(bool ok, const std::string &what)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printf("FAIL %s\n", what.c_str());
}
int summary()
{
	printf("%d passed, %d failed\n", passed, failed);
	return failed ? 1 : 0;
}

std::vector<Bytes> from(const std::vector<Bytes> &frames, const byte *src)
{
	std::vector<Bytes> out;
	for (const Bytes &f : frames)
		if (f.size() >= 16 && same(f.data() + 6, src, 6) && f[12] == (kType >> 8) && f[13] == (kType & 0xFF))
			out.push_back(f);
	return out;
}

int check_series(const std::string &path)
{
	bool ok;
	std::vector<Bytes> frames = read_capture(path, &ok);
	check(ok, "the capture is a pcap file");
	std::vector<Bytes> expected;
	unsigned int index = 0;
	for (unsigned int len : kSeriesSizes)
		expected.push_back(frame(len, kPeer, kBoard, kSeries, static_cast<byte>(index++)));
	for (unsigned int i = 0; i < kSeriesRepeat; i++)
		expected.push_back(frame(kSeriesRepeatSize, kPeer, kBoard, kSeries, static_cast<byte>(index++)));
	for (unsigned int i = 0; i + 1 < kInFlightOffered; i++)
		expected.push_back(frame(kInFlightSize, kPeer, kBoard, kInFlight, static_cast<byte>(i)));
	for (Bytes &e : expected)
		if (e.size() < 60)
			e.resize(60, 0);  // the MAC pads
	std::vector<Bytes> sent = from(frames, kBoard);
	check(sent.size() == expected.size(),
	      "the board sent " + std::to_string(sent.size()) + " frames, expected " + std::to_string(expected.size()));
	for (size_t i = 0; i < sent.size() && i < expected.size(); i++)
		check(sent[i] == expected[i], "frame " + std::to_string(i) + " (" + std::to_string(sent[i].size()) +
						      " bytes) is the one expected, in its place");
	return summary();
}

// Bytes from hex digits, with ':' allowed between them; false on others.
bool parse_hex(const std::string &text, Bytes *out)
{
	std::string digits;
	for (char c : text)
		if (c != ':')
			digits += c;
	if (digits.size() % 2)
		return false;
	for (size_t i = 0; i < digits.size(); i += 2) {
		char *end;
		std::string pair = digits.substr(i, 2);
		unsigned long v = strtoul(pair.c_str(), &end, 16);
		if (*end)
			return false;
		out->push_back(static_cast<byte>(v));
	}
	return true;
}

// The frames of a capture, both ways.
std::vector<Bytes> capture_frames(const std::string &path)
{
	bool ok;
	std::vector<Bytes> frames = read_capture(path, &ok);
	check(ok, "the capture is a pcap file");
	return frames;
}

int check_frame(const std::string &path, const std::string &hex)
{
	Bytes want;
	check(parse_hex(hex, &want) && !want.empty(), "the expected frame is hex");
	if (want.size() < 60)
		want.resize(60, 0);  // the MAC pads
	unsigned int found = 0;
	for (const Bytes &f : capture_frames(path))
		found += f == want;
	check(found == 1, "the " + std::to_string(want.size()) + "-byte frame is in the capture once, byte-exact (found " +
				  std::to_string(found) + ")");
	return summary();
}

int check_magic(const std::string &path, const std::string &mac)
{
	Bytes addr;
	check(parse_hex(mac, &addr) && addr.size() == 6, "the address has 6 bytes");
	Bytes magic(6, 0xff);
	for (int i = 0; i < 16; i++)
		magic.insert(magic.end(), addr.begin(), addr.end());
	unsigned int found = 0;
	for (const Bytes &f : capture_frames(path)) {
		if (f.size() < 14 + magic.size())
			continue;
		for (size_t at = 14; at + magic.size() <= f.size(); at++)
			if (same(f.data() + at, magic.data(), static_cast<unsigned int>(magic.size()))) {
				found++;
				break;
			}
	}
	check(found >= 1, "a magic packet for " + mac + " is in the capture");
	return summary();
}

// After a flood (flood_script), the board answered all three: an ARP
// reply for 10.0.0.1, the echo reply and a SYN-ACK to port 40000 that
// acknowledges the SYN. Prints "frag flood answers: N answers".
int check_flood(const std::string &path)
{
	bool arp = false, ping = false, synack = false;
	for (const Bytes &f : capture_frames(path)) {
		if (f.size() < 42 || !same(f.data() + 6, kBoard, 6))
			continue;
		if (f[12] == 0x08 && f[13] == 0x06 && f[21] == 2 && same(f.data() + 28, kFloodBoardIp, 4) &&
		    same(f.data() + 32, kPeer, 6) && same(f.data() + 38, kFloodPeerIp, 4))
			arp = true;
		if (f[12] != 0x08 || f[13] != 0x00 || f.size() < 54 || !same(f.data() + 30, kFloodPeerIp, 4))
			continue;
		const byte *l4 = f.data() + 14 + 4 * (f[14] & 15);
		if (f[23] == 1 && l4[0] == 0 && (l4[4] << 8 | l4[5]) == kFloodPingId)
			ping = true;
		if (f[23] == 6 && (l4[0] << 8 | l4[1]) == kFloodTcpPort && l4[2] == 0x9c && l4[3] == 0x40 &&
		    (l4[13] & 0x12) == 0x12 && l4[8] == 0 && l4[9] == 0 && l4[10] == 0x03 && l4[11] == 0xe9)
			synack = true;
	}
	check(arp, "after the flood the board answers an ARP request");
	check(ping, "and an echo request");
	check(synack, "and a TCP SYN with a SYN-ACK");
	printf("frag flood answers: %d answers\n", int(arp) + int(ping) + int(synack));
	return summary();
}

}  // namespace

int main(int argc, char **argv)
{
	std::string what = argc > 1 ? argv[1] : "";
	if (what == "script" && argc == 5 && std::string(argv[2]) == "flood")
		return write_script(argv[3], flood_script(static_cast<unsigned int>(strtoul(argv[4], nullptr, 10)))) ? 0
															: 1;
	if (what == "script" && argc == 4) {
		std::string kind = argv[2];
		std::vector<Record> r;
		if (kind == "receive")
			r = receive_script();
		else if (kind == "echo")
			r = echo_script();
		else if (kind == "late")
			r = late_script();
		else if (kind == "bench")
			r = bench_script();
		else if (kind == "packet")
			r = packet_script();
		else if (kind == "forward")
			r = forward_script();
		else if (kind == "ping")
			r = ping_script();
		else
			return 2;
		return write_script(argv[3], r) ? 0 : 1;
	}
	if (what == "check-series" && argc == 3)
		return check_series(argv[2]);
	if (what == "check-frame" && argc == 4)
		return check_frame(argv[2], argv[3]);
	if (what == "check-magic" && argc == 4)
		return check_magic(argv[2], argv[3]);
	if (what == "check-flood" && argc == 3)
		return check_flood(argv[2]);
	fprintf(stderr, "usage: korina_frames script receive|echo|late|bench|packet|ping|forward FILE | "
			"script flood FILE COUNT | check-series CAPTURE | check-frame CAPTURE HEX | check-magic CAPTURE MAC | "
			"check-flood CAPTURE\n");
	return 2;
}
