// The host side of the Korina self-tests (korina_frames.h):
//
//   korina_frames script receive|echo|late|bench|packet|ping|forward|layouts-eth0|layouts-eth1 FILE
//                                                 writes a script (pcap whose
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
//   korina_frames count-between CAPTURE SRC DST   prints how many IPv4 frames
//                                                 of the capture went from
//                                                 SRC to DST
//
// A check prints "N passed, M failed" and fails when M > 0.
#include <algorithm>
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

// The Internet checksum of n bytes (an odd last byte as the high byte of
// a word), over a partial sum s of what comes before (the pseudo-header).
uint16_t internet_sum(const byte *p, unsigned int n, uint32_t s = 0)
{
	for (unsigned int i = 0; i + 1 < n; i += 2)
		s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
	if (n & 1)
		s += static_cast<uint32_t>(p[n - 1]) << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return static_cast<uint16_t>(~s);
}

void put16(byte *p, unsigned int v) { p[0] = static_cast<byte>(v >> 8), p[1] = static_cast<byte>(v); }
void put32(byte *p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v & 0xFFFF); }

// The pseudo-header's partial sum.
uint32_t pseudo_sum(const byte *src, const byte *dst, byte proto, unsigned int len)
{
	return static_cast<uint32_t>(src[0] << 8 | src[1]) + (src[2] << 8 | src[3]) + (dst[0] << 8 | dst[1]) +
	       (dst[2] << 8 | dst[3]) + proto + len;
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
		put16(ip + 4, k);
		put16(ip + 6, 0x2000 | offset / 8);  // more fragments
		put16(ip + 10, 0);
		put16(ip + 10, internet_sum(ip, 20));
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
	put16(icmp + 4, kFloodPingId);
	icmp[7] = 1;
	put16(icmp + 2, internet_sum(icmp, 8 + 56));
	r.push_back({at + 100, ping});
	// A SYN from port 40000 with sequence number 1000 and no options.
	Bytes syn = ipv4_from_peer(6, 20);
	byte *tcp = syn.data() + 34;
	const byte head[14] = {0x9c, 0x40, static_cast<byte>(kFloodTcpPort >> 8), static_cast<byte>(kFloodTcpPort),
			       0, 0, 0x03, 0xe8, 0, 0, 0, 0, 0x50, 0x02};
	memcpy(tcp, head, sizeof(head));
	tcp[14] = 0x72, tcp[15] = 0x10;  // window 29200
	put16(tcp + 16, internet_sum(tcp, 20, pseudo_sum(syn.data() + 26, syn.data() + 30, 6, 20)));
	if (syn.size() < 60)
		syn.resize(60, 0);
	r.push_back({at + 200, syn});
	return r;
}

// ---- The alignment test's scripts (tests/boot/net/alignment_test.sh) ------------------------

// One port of the router: the board's address on it, the host beside it
// and the host beyond the board's other port, to which the board forwards.
struct Side {
	byte board_mac[6], peer_mac[6];
	byte board[4], peer[4], far[4];
};
// eth0 (the Korina port, kmac=00:0c:42:00:00:01) and eth1 (the first Rhine
// port, station 00:0c:42:00:00:02, MTU 1400).
constexpr Side kSides[2] = {
	{{0x00, 0x0C, 0x42, 0x00, 0x00, 0x01}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, {10, 0, 0, 1}, {10, 0, 0, 2}, {10, 1, 0, 2}},
	{{0x00, 0x0C, 0x42, 0x00, 0x00, 0x02}, {0x02, 0x00, 0x00, 0x00, 0x01, 0x02}, {10, 1, 0, 1}, {10, 1, 0, 2}, {10, 0, 0, 2}},
};
constexpr unsigned int kForwardMtu[2] = {1400, 1500};  // of the port a side's datagrams leave by

enum class Carried { udp, tcp_syn, tcp_ack, echo, unreachable, ipip, gre_ethernet };
enum class Fault { none, checksum, version, short_ihl };

struct Layout {
	unsigned int type;  // 0x0800, 0x0806 or 0x86DD; 0: 802.3 with LLC
	int tags = 0;       // 802.1Q tags before the type: 1, or 2 (802.1ad outside)
	unsigned int vid = 0;
	bool far = false;   // to the host beyond the board: forwarded
	Carried carried = Carried::udp;
	int options = 0;    // option bytes: 4 NOPs, or 40 of record route (7) or timestamp (0x44)
	byte option = 0;
	unsigned int frag = 0;  // the fragment word
	byte ttl = 64;
	Fault fault = Fault::none;
};

// Every layout a router meets on a port, each of which the script plays at
// every frame length.
const Layout kLayouts[] = {
	{0x0800},
	{0x0800, 0, 0, true},
	{0x0800, 0, 0, true, Carried::udp, 0, 0, 0x4000},
	{0x0800, 0, 0, true, Carried::udp, 0, 0, 0, 1},
	{0x0800, 0, 0, true, Carried::udp, 4, 1},
	{0x0800, 0, 0, true, Carried::udp, 40, 7},
	{0x0800, 0, 0, false, Carried::udp, 40, 0x44},
	{0x0800, 0, 0, false, Carried::tcp_syn},
	{0x0800, 0, 0, true, Carried::tcp_ack},
	{0x0800, 0, 0, false, Carried::echo},
	{0x0800, 0, 0, true, Carried::echo},
	{0x0800, 0, 0, false, Carried::unreachable},
	{0x0800, 0, 0, false, Carried::udp, 0, 0, 0x2000},
	{0x0800, 0, 0, false, Carried::udp, 0, 0, 185},
	{0x0800, 0, 0, true, Carried::udp, 0, 0, 0x2000},
	{0x0800, 0, 0, false, Carried::ipip},
	{0x0800, 0, 0, false, Carried::gre_ethernet},
	{0x0800, 1, 0},
	{0x0800, 1, 0, true},
	{0x0800, 1, 7},
	{0x0800, 2, 0},
	{0x0800, 0, 0, false, Carried::udp, 0, 0, 0, 64, Fault::checksum},
	{0x0800, 0, 0, false, Carried::udp, 0, 0, 0, 64, Fault::version},
	{0x0800, 0, 0, false, Carried::udp, 0, 0, 0, 64, Fault::short_ihl},
	{0x0806},
	{0x86DD},
	{0},
};

// An IPv4 header of 20 bytes at p: from src to dst, over len bytes.
void ipv4_header_at(byte *p, const byte *src, const byte *dst, unsigned int len, byte proto)
{
	p[0] = 0x45;
	put16(p + 2, len);
	p[8] = 64;
	p[9] = proto;
	memcpy(p + 12, src, 4);
	memcpy(p + 16, dst, 4);
	put16(p + 10, internet_sum(p, 20));
}

// The IPv4 datagram of a layout in n bytes (its headers cut where n is
// shorter): what the frame of that layout carries.
Bytes ipv4_datagram(const Side &side, const Layout &l, unsigned int n, unsigned int serial)
{
	unsigned int ihl = 20 + static_cast<unsigned int>(l.options);
	Bytes d(std::max(n, ihl + 60u));
	for (size_t i = 0; i < d.size(); i++)
		d[i] = static_cast<byte>(i * 13 + serial);
	byte *ip = d.data();
	memset(ip, 0, ihl);
	ip[0] = static_cast<byte>(0x40 | ihl / 4);
	put16(ip + 2, n);
	put16(ip + 4, serial);
	put16(ip + 6, l.frag);
	ip[8] = l.ttl;
	memcpy(ip + 12, side.peer, 4);
	memcpy(ip + 16, l.far ? side.far : side.board, 4);
	if (l.option == 1) {
		memset(ip + 20, 1, 4);
	} else if (l.option == 7) {
		ip[20] = 7;
		ip[21] = 39;  // room for nine addresses, then the end of the list
		ip[22] = 4;
	} else if (l.option) {
		ip[20] = l.option;
		ip[21] = 36;  // four addresses with their stamps, then the end of the list
		ip[22] = 5;
		ip[23] = 1;
	}
	byte *t = ip + ihl;
	unsigned int tlen = n > ihl ? n - ihl : 0;
	byte proto = 17;
	switch (l.carried) {
	case Carried::udp:
		put16(t, 4000);
		put16(t + 2, 9);
		put16(t + 4, tlen);
		put16(t + 6, 0);
		break;
	case Carried::tcp_syn:
	case Carried::tcp_ack: {
		proto = 6;
		bool syn = l.carried == Carried::tcp_syn;
		put16(t, 4000);
		put16(t + 2, syn ? 80 : 5000);
		put32(t + 4, 1000 + serial);
		put32(t + 8, syn ? 0 : 7000);
		t[12] = syn ? 0x50 : 0x80;
		t[13] = syn ? 0x02 : 0x10;
		put16(t + 14, 65535);
		put16(t + 16, 0);
		put16(t + 18, 0);
		if (!syn) {
			const byte stamp[12] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
			memcpy(t + 20, stamp, 12);
		}
		break;
	}
	case Carried::echo:
	case Carried::unreachable:
		proto = 1;
		memset(t, 0, 8);
		if (l.carried == Carried::echo) {
			t[0] = 8;
			put16(t + 4, 1);
			put16(t + 6, serial);
		} else {
			t[0] = 3, t[1] = 3;
			// It quotes a datagram the board sent the peer.
			ipv4_header_at(t + 8, side.board, side.peer, 60, 17);
			put16(t + 28, 9);
			put16(t + 30, 4000);
			put16(t + 32, 40);
		}
		break;
	case Carried::ipip:
		proto = 4;
		ipv4_header_at(t, side.peer, side.board, tlen, 17);
		break;
	case Carried::gre_ethernet:
		proto = 47;
		put16(t, 0);
		put16(t + 2, 0x6558);
		memcpy(t + 4, side.board_mac, 6);
		memcpy(t + 10, side.peer_mac, 6);
		put16(t + 16, 0x0800);
		ipv4_header_at(t + 18, side.peer, side.board, tlen > 18 ? tlen - 18 : 0, 17);
		break;
	}
	ip[9] = proto;
	if (proto == 6 || proto == 17 || proto == 1) {
		uint32_t start = proto == 1 ? 0 : pseudo_sum(ip + 12, ip + 16, proto, tlen);
		unsigned int at = proto == 6 ? 16 : proto == 17 ? 6 : 2;
		uint16_t c = internet_sum(t, tlen, start);
		if (proto == 17 && c == 0)
			c = 0xFFFF;
		if (tlen >= at + 2)
			put16(t + at, c);
	}
	put16(ip + 10, internet_sum(ip, ihl));
	if (l.fault == Fault::checksum)
		ip[10] ^= 0x55;
	else if (l.fault == Fault::version)
		ip[0] = static_cast<byte>(0x60 | ihl / 4);
	else if (l.fault == Fault::short_ihl)
		ip[0] = 0x44;
	d.resize(n);
	return d;
}

// The frame of a layout, len bytes long (its check sequence apart).
Bytes layout_frame(const Side &side, const Layout &l, unsigned int len, unsigned int serial)
{
	unsigned int l3 = 14 + 4 * static_cast<unsigned int>(l.tags);
	Bytes f(std::max(len, l3), 0);
	memcpy(f.data(), l.type == 0x0806 ? kBroadcast : side.board_mac, 6);
	memcpy(f.data() + 6, side.peer_mac, 6);
	byte *at = f.data() + 12;
	for (int i = 0; i < l.tags; i++, at += 4) {
		put16(at, l.tags == 2 && i == 0 ? 0x88A8 : 0x8100);
		put16(at + 2, l.vid);
	}
	unsigned int n = len > l3 ? len - l3 : 0;
	put16(at, l.type ? l.type : n);
	Bytes payload;
	if (l.type == 0x0800) {
		payload = ipv4_datagram(side, l, n, serial);
	} else {
		payload.resize(n);
		for (unsigned int i = 0; i < n; i++)
			payload[i] = static_cast<byte>(i * 7 + serial);
		byte head[40] = {};
		unsigned int hlen = 0;
		if (l.type == 0x0806) {
			const byte arp[8] = {0, 1, 8, 0, 6, 4, 0, 1};
			memcpy(head, arp, 8);
			memcpy(head + 8, side.peer_mac, 6);
			memcpy(head + 14, side.peer, 4);
			memcpy(head + 24, side.board, 4);
			hlen = 28;
		} else if (l.type == 0x86DD) {
			head[0] = 0x60;
			put16(head + 4, n > 40 ? n - 40 : 0);
			head[6] = 17;
			head[7] = 64;
			head[8] = 0xFE, head[9] = 0x80, head[23] = 2;
			head[24] = 0xFE, head[25] = 0x80, head[39] = 1;
			hlen = 40;
		} else {
			head[0] = 0x42, head[1] = 0x42, head[2] = 3;
			hlen = 3;
		}
		memcpy(payload.data(), head, std::min(hlen, n));
	}
	memcpy(f.data() + l3, payload.data(), n);
	f.resize(len);
	return f;
}

// Whether the board forwards the datagram of that layout and length whole
// or in fragments (every one of them then leaves by the other port).
bool layout_forwarded(int side, const Layout &l, unsigned int len)
{
	unsigned int l3 = 14 + 4 * static_cast<unsigned int>(l.tags);
	unsigned int n = len > l3 ? len - l3 : 0;
	return l.type == 0x0800 && l.far && l.vid == 0 && l.ttl > 1 && l.fault == Fault::none &&
	       n >= 20 + static_cast<unsigned int>(l.options) && !(n > kForwardMtu[side] && (l.frag & 0x4000));
}

constexpr unsigned int kLayoutShortest = 14, kLayoutLongest = 1514;
constexpr double kLayoutAt = 1000, kLayoutGap = 0.15;

// Side side's script: a frame for another station at the open (the times
// count from the first record; the board's filter drops it), then from
// kLayoutAt ms on, kLayoutGap ms apart, every layout at every length from
// the bare Ethernet header to the longest frame (its tags on top). Says
// how many frames it holds and how many datagrams of them the board
// forwards.
std::vector<Record> layout_script(int side)
{
	const byte other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
	std::vector<Record> r{{0, frame(60, other, kSides[side].peer_mac, kSingle, 0)}};
	unsigned int forwarded = 0, serial = 0;
	for (const Layout &l : kLayouts)
		for (unsigned int len = kLayoutShortest; len <= kLayoutLongest + 4 * static_cast<unsigned int>(l.tags); len++) {
			r.push_back({kLayoutAt + kLayoutGap * serial, layout_frame(kSides[side], l, len, serial & 0xFFFF)});
			serial++;
			forwarded += layout_forwarded(side, l, len);
		}
	printf("frames=%u forwarded=%u\n", serial + 1, forwarded);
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

// How many IPv4 frames of a capture went from src to dst.
int count_between(const std::string &path, const std::string &src, const std::string &dst)
{
	bool ok;
	std::vector<Bytes> frames = read_capture(path, &ok);
	if (!ok)
		return -1;
	unsigned int a[4], b[4];
	if (sscanf(src.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) != 4 ||
	    sscanf(dst.c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) != 4)
		return -1;
	int n = 0;
	for (const Bytes &f : frames) {
		if (f.size() < 34 || f[12] != 0x08 || f[13] != 0x00)
			continue;
		bool match = true;
		for (int i = 0; i < 4; i++)
			match = match && f[26 + i] == a[i] && f[30 + i] == b[i];
		n += match;
	}
	printf("%d\n", n);
	return 0;
}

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
		else if (kind == "layouts-eth0" || kind == "layouts-eth1")
			r = layout_script(kind == "layouts-eth1");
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
	if (what == "count-between" && argc == 5)
		return count_between(argv[2], argv[3], argv[4]);
	fprintf(stderr, "usage: korina_frames script receive|echo|late|bench|packet|ping|forward|layouts-eth0|layouts-eth1 FILE | "
			"script flood FILE COUNT | check-series CAPTURE | check-frame CAPTURE HEX | check-magic CAPTURE MAC | "
			"check-flood CAPTURE | count-between CAPTURE SRC DST\n");
	return 2;
}
