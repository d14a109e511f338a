// The fuzz source's frames: a well-formed base frame of one of the kinds a
// router meets (Ethernet with any type, 802.3 with LLC, 802.1Q and
// stacked tags, ARP, IPv4 with and without options, UDP, TCP, ICMP),
// then a few mutations chosen to reach the parsers' corners: flipped bits,
// boundary values, length fields that lie, cut and grown frames, bad
// checksums, tags added and removed; and now and then a series of IPv4
// fragments to the board (fragment_series). Everything is drawn from the
// seed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire.h"

namespace sim {

namespace {

constexpr u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A header field is written inside the frame or not at all: a field past
// the end is the fuzzer's own fault, and stops the emulator.
void put16(std::vector<u8> *f, size_t at, u16 v)
{
	if (at + 2 > f->size()) {
		fprintf(stderr, "quarn-sim: fuzz frame field at %zu past its %zu bytes\n", at, f->size());
		abort();
	}
	(*f)[at] = static_cast<u8>(v >> 8);
	(*f)[at + 1] = static_cast<u8>(v);
}

u16 checksum(const u8 *p, size_t len, u32 sum = 0)
{
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += static_cast<u32>(p[i]) << 8 | p[i + 1];
	if (len & 1)
		sum += static_cast<u32>(p[len - 1]) << 8;
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<u16>(~sum);
}

enum Kind { kEthernet, kLlc, kVlan, kArp, kIpv4, kUdp, kTcp, kIcmp, kKinds };

}  // namespace

FrameFuzzer::FrameFuzzer(u64 seed) : state_(seed * 0xD1342543DE82EF95ull + 0x9E3779B97F4A7C15ull)
{
	if (!state_)
		state_ = 1;
}

u32 FrameFuzzer::random()
{
	state_ ^= state_ >> 12;
	state_ ^= state_ << 25;
	state_ ^= state_ >> 27;
	return static_cast<u32>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
}

std::vector<u8> FrameFuzzer::base(const u8 *station)
{
	std::vector<u8> f(14);
	u32 to = below(10);
	if (to < 6 && station)
		memcpy(f.data(), station, 6);
	else if (to < 8)
		memcpy(f.data(), kBroadcast, 6);
	else if (to < 9) {
		const u8 group[6] = {0x01, 0x00, 0x5E, static_cast<u8>(below(128)), static_cast<u8>(random()),
				     static_cast<u8>(random())};
		memcpy(f.data(), group, 6);
	} else
		for (int i = 0; i < 6; i++)
			f[i] = static_cast<u8>(random());
	for (int i = 6; i < 12; i++)
		f[i] = static_cast<u8>(random());
	f[6] &= 0xFE;  // a source is never a group

	int kind = static_cast<int>(below(kKinds));
	size_t l3 = 14;
	if (kind == kVlan) {
		// One tag, or an 802.1ad tag over an 802.1Q one, before IPv4 or ARP.
		bool stacked = below(4) == 0;
		put16(&f, 12, stacked ? 0x88A8 : 0x8100);
		f.resize(f.size() + 4);
		put16(&f, 14, static_cast<u16>(random()));
		l3 = 18;
		if (stacked) {
			f.resize(f.size() + 4);
			put16(&f, 16, 0x8100);
			put16(&f, 18, static_cast<u16>(random()));
			l3 = 22;
		}
		f.resize(l3);
		kind = below(2) ? kArp : kUdp + static_cast<int>(below(3));
	}
	auto payload = [&](size_t n) {
		for (size_t i = 0; i < n; i++)
			f.push_back(static_cast<u8>(random()));
	};
	if (kind == kEthernet) {
		put16(&f, l3 - 2, static_cast<u16>(0x0600 + below(0xFA00)));
		payload(below(1500));
		return f;
	}
	if (kind == kLlc) {
		size_t n = 3 + below(1497);
		put16(&f, l3 - 2, static_cast<u16>(n));
		payload(n);
		return f;
	}
	if (kind == kArp) {
		put16(&f, l3 - 2, 0x0806);
		f.resize(l3 + 28);
		put16(&f, l3, 1);
		put16(&f, l3 + 2, 0x0800);
		f[l3 + 4] = 6;
		f[l3 + 5] = 4;
		put16(&f, l3 + 6, static_cast<u16>(1 + below(2)));
		for (size_t i = 8; i < 28; i++)
			f[l3 + i] = static_cast<u8>(random());
		return f;
	}
	// IPv4 and what it carries.
	put16(&f, l3 - 2, 0x0800);
	size_t ihl = below(4) == 0 ? 5 + below(11) : 5;
	f.resize(l3 + 4 * ihl);
	u8 *ip = f.data() + l3;
	ip[0] = static_cast<u8>(0x40 | ihl);
	ip[1] = static_cast<u8>(random());
	put16(&f, l3 + 4, static_cast<u16>(random()));
	// Mostly whole datagrams; some fragments, first and later ones.
	u16 frag = below(5) == 0 ? static_cast<u16>(random() & 0x3FFF) : 0x4000;
	put16(&f, l3 + 6, frag);
	f[l3 + 8] = static_cast<u8>(1 + below(255));
	for (size_t i = 12; i < 20; i++)
		f[l3 + i] = static_cast<u8>(random());
	for (size_t i = 20; i < 4 * ihl; i++)
		f[l3 + i] = static_cast<u8>(below(3) == 0 ? below(8) : random());  // options, some short ones
	size_t l4 = f.size();
	u8 proto;
	if (kind == kUdp) {
		proto = 17;
		f.resize(l4 + 8);
		put16(&f, l4, static_cast<u16>(random()));
		put16(&f, l4 + 2, static_cast<u16>(below(2) ? below(1024) : random()));
		payload(below(1400));
		put16(&f, l4 + 4, static_cast<u16>(f.size() - l4));
	} else if (kind == kTcp) {
		proto = 6;
		size_t doff = below(3) == 0 ? 5 + below(11) : 5;
		f.resize(l4 + 4 * doff);
		for (size_t i = 0; i < 12; i++)
			f[l4 + i] = static_cast<u8>(random());
		f[l4 + 12] = static_cast<u8>(doff << 4);
		f[l4 + 13] = static_cast<u8>(random());
		put16(&f, l4 + 14, static_cast<u16>(random()));
		for (size_t i = 20; i < 4 * doff; i++)
			f[l4 + i] = static_cast<u8>(below(2) ? below(9) : random());
		payload(below(1400));
	} else if (kind == kIcmp) {
		proto = 1;
		static const u8 types[] = {0, 3, 4, 5, 8, 11, 12, 13, 14, 17, 18};
		f.resize(l4 + 8);
		f[l4] = types[below(sizeof(types))];
		f[l4 + 1] = static_cast<u8>(below(16));
		for (size_t i = 4; i < 8; i++)
			f[l4 + i] = static_cast<u8>(random());
		if (f[l4] == 3 || f[l4] == 11 || f[l4] == 12) {
			// An error quotes a header: copy ours, with a transport part.
			std::vector<u8> inner(f.begin() + static_cast<long>(l3), f.begin() + static_cast<long>(l3 + 20));
			inner[0] = 0x45;
			f.insert(f.end(), inner.begin(), inner.end());
			payload(8);
		} else {
			payload(below(1000));
		}
		put16(&f, l4 + 2, checksum(f.data() + l4, f.size() - l4));
	} else {
		proto = static_cast<u8>(random());
		payload(below(1400));
	}
	if (f.size() > 1514)
		f.resize(1514);
	f[l3 + 9] = proto;
	put16(&f, l3 + 2, static_cast<u16>(f.size() - l3));
	put16(&f, l3 + 10, checksum(f.data() + l3, 4 * ihl));
	if (kind == kUdp || kind == kTcp) {
		// The pseudo-header sum, then the transport checksum (not for a
		// random protocol number that happens to be UDP's or TCP's: no
		// such header was built).
		size_t len = f.size() - l4;
		if (proto == 17)
			put16(&f, l4 + 4, static_cast<u16>(len));
		u32 sum = 0;
		for (int i = 12; i < 20; i += 2)
			sum += static_cast<u32>(f[l3 + i]) << 8 | f[l3 + i + 1];
		sum += proto + static_cast<u32>(len);
		size_t at = proto == 17 ? l4 + 6 : l4 + 16;
		put16(&f, at, 0);
		put16(&f, at, checksum(f.data() + l4, len, sum));
	}
	return f;
}

void FrameFuzzer::mutate(std::vector<u8> *frame)
{
	std::vector<u8> &f = *frame;
	unsigned n = below(4);  // a quarter of the frames stay as they are
	static const u8 edges[] = {0x00, 0x01, 0x04, 0x05, 0x06, 0x0F, 0x40, 0x45, 0x7F, 0x80, 0xFE, 0xFF};
	for (unsigned i = 0; i < n && !f.empty(); i++) {
		switch (below(9)) {
		case 0:  // flipped bits
			for (unsigned k = 1 + below(4); k; k--)
				f[below(static_cast<u32>(f.size()))] ^= static_cast<u8>(1u << below(8));
			break;
		case 1:  // a boundary value in the headers
			f[below(static_cast<u32>(std::min<size_t>(f.size(), 64)))] = edges[below(sizeof(edges))];
			break;
		case 2: {  // a 16-bit field of the headers that lies
			size_t at = 12 + below(static_cast<u32>(std::min<size_t>(f.size(), 60) - 12));
			if (at + 1 < f.size()) {
				static const u16 lies[] = {0, 1, 7, 8, 19, 20, 21, 40, 576, 1500, 1501, 0x7FFF, 0xFFFF};
				put16(&f, at, lies[below(sizeof(lies) / sizeof(lies[0]))]);
			}
			break;
		}
		case 3:  // cut short
			f.resize(14 + below(static_cast<u32>(f.size() > 14 ? f.size() - 14 : 1)));
			break;
		case 4:  // grown
			for (unsigned k = below(200); k; k--)
				f.push_back(static_cast<u8>(random()));
			break;
		case 5: {  // another type, or a tag pushed in
			static const u16 types[] = {0x0800, 0x0806, 0x8100, 0x88A8, 0x86DD, 0x8863, 0x0000, 0x05FF};
			if (below(2) && f.size() >= 14) {
				const u8 tag[4] = {0x81, 0x00, static_cast<u8>(random()), static_cast<u8>(random())};
				f.insert(f.begin() + 12, tag, tag + 4);
			} else if (f.size() >= 14) {
				put16(&f, 12, types[below(sizeof(types) / sizeof(types[0]))]);
			}
			break;
		}
		case 6:  // a tag taken out
			if (f.size() >= 18)
				f.erase(f.begin() + 12, f.begin() + 16);
			break;
		case 7:  // the IPv4 header's first byte (version and length)
			if (f.size() > 14)
				f[14] = static_cast<u8>(random());
			break;
		default:  // random bytes over a stretch
			if (f.size() > 14) {
				size_t at = 14 + below(static_cast<u32>(f.size() - 14));
				for (unsigned k = 1 + below(16); k && at < f.size(); k--, at++)
					f[at] = static_cast<u8>(random());
			}
			break;
		}
	}
}

std::vector<u8> FrameFuzzer::fragment(const u8 *station, u32 src, u16 id, u8 proto, u32 offset, u32 len, bool more)
{
	std::vector<u8> f(14 + 20);
	memcpy(f.data(), station ? station : kBroadcast, 6);
	const u8 source[6] = {0x02, 0x00, 0x00, 0x00, 0xF0, 0x21};
	memcpy(f.data() + 6, source, 6);
	put16(&f, 12, 0x0800);
	u8 *ip = f.data() + 14;
	ip[0] = 0x45;
	ip[1] = static_cast<u8>(below(8) ? 0 : random());
	put16(&f, 18, id);
	put16(&f, 20, static_cast<u16>((more ? 0x2000 : 0) | ((offset / 8) & 0x1FFF)));
	ip[8] = 64;
	ip[9] = proto;
	for (int shift = 24, i = 12; shift >= 0; shift -= 8, i++)
		ip[i] = static_cast<u8>(src >> shift);
	const u8 board[4] = {10, 0, 0, 2};
	memcpy(ip + 16, board, 4);
	for (u32 i = 0; i < len && f.size() < 1514; i++)
		f.push_back(static_cast<u8>(id + offset + i));
	put16(&f, 16, static_cast<u16>(f.size() - 14));
	put16(&f, 24, checksum(f.data() + 14, 20));
	return f;
}

void FrameFuzzer::fragment_series(const u8 *station)
{
	// Mostly from the board's neighbour 10.0.0.1, some from anywhere.
	u32 src = below(4) ? 0x0A000001u : random();
	u8 proto = below(3) ? 17 : below(2) ? 1 : static_cast<u8>(random());
	u16 id = static_cast<u16>(random());
	std::vector<std::vector<u8>> s;
	switch (below(4)) {
	case 0:  // a flood: first fragments of distinct datagrams
		for (u32 n = 20 + below(400), len = 1 + below(64); n; n--)
			s.push_back(fragment(station, src, id++, proto, 0, len, true));
		break;
	case 1: {  // the pieces of one datagram, overlapping, in any order
		u32 total = 64 + below(3000);
		for (u32 n = 2 + below(7); n; n--) {
			u32 off = below(total) & ~7u;
			u32 len = below(4) ? 8 + (below(1480) & ~7u) : 1 + below(1480);
			bool more = off + len < total || below(3);
			s.push_back(fragment(station, src, id, proto, off, len, more));
		}
		if (below(2))  // the last one, sometimes
			s.push_back(fragment(station, src, id, proto, total & ~7u, 8, false));
		break;
	}
	case 2:  // tiny ones, ends not on eight bytes
		for (u32 n = 2 + below(30); n; n--)
			s.push_back(fragment(station, src, below(2) ? id : static_cast<u16>(id + n), proto, 8 * below(64),
					     1 + below(7), below(4) != 0));
		break;
	default:  // far ones: at the end of the offset range, past 65535 bytes
		for (u32 n = 1 + below(20); n; n--) {
			u32 off = 65528 - 8 * below(16);
			s.push_back(fragment(station, src, static_cast<u16>(id + n), proto, below(3) ? off : 0,
					     below(2) ? 8 : 1480, below(2) != 0));
		}
		break;
	}
	// Some of them mutated as any frame; played first to last.
	for (auto &f : s)
		if (!below(8))
			mutate(&f);
	series_.assign(s.rbegin(), s.rend());
}

std::vector<u8> FrameFuzzer::next(const u8 *station, bool *fcs_ok)
{
	if (series_.empty() && !below(512))
		fragment_series(station);
	if (!series_.empty()) {
		std::vector<u8> f = std::move(series_.back());
		series_.pop_back();
		if (f.size() < 60)
			f.resize(60, 0);
		if (f.size() > 1600)
			f.resize(1600);
		*fcs_ok = true;
		return f;
	}
	std::vector<u8> f = base(station);
	mutate(&f);
	// Most frames are as long as a sending MAC makes them; a few are runts
	// or longer than the MAC takes.
	u32 size = below(40);
	if (size != 0 && f.size() < 60)
		f.resize(60, 0);
	if (size == 1 && f.size() < 1600)
		f.resize(1519 + below(100), 0);
	if (f.size() > 1600)
		f.resize(1600);
	*fcs_ok = below(20) != 0;
	return f;
}

std::vector<u8> FrameFuzzer::end_frame(const u8 *station, u32 count)
{
	static const char text[] = "quarn fuzz end";
	std::vector<u8> f(14 + 20 + 8);
	memcpy(f.data(), station ? station : kBroadcast, 6);
	const u8 source[6] = {0x02, 0x00, 0x00, 0x00, 0xF0, 0x22};
	memcpy(f.data() + 6, source, 6);
	put16(&f, 12, 0x0800);
	f.insert(f.end(), text, text + sizeof(text) - 1);
	for (int shift = 24; shift >= 0; shift -= 8)
		f.push_back(static_cast<u8>(count >> shift));
	u8 *ip = f.data() + 14;
	ip[0] = 0x45;
	put16(&f, 16, static_cast<u16>(f.size() - 14));
	put16(&f, 20, 0x4000);
	ip[8] = 64;
	ip[9] = 17;
	const u8 addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
	memcpy(ip + 12, addrs, 8);
	put16(&f, 24, checksum(ip, 20));
	put16(&f, 34, 9);
	put16(&f, 36, 9);
	put16(&f, 38, static_cast<u16>(f.size() - 34));
	if (f.size() < 60)
		f.resize(60, 0);
	return f;
}

}  // namespace sim
