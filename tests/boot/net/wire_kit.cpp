// The wire kit's pcap files, frame builders and decoder (wire_kit.h).
#include "wire_kit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace wire_kit {

namespace {

// The cast of the shifted pair back to 16 bits is exact; neither this nor be32 needs p to be
// aligned. The caller must have checked that the 2 or 4 bytes exist.
std::uint16_t be16(const byte *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const byte *p) { return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
// Keeps the bytes in memory order, so an address read here can go straight to ipv4_text or be
// compared with one from parse_ipv4. be32 would reverse it on a little-endian host.
std::uint32_t raw32(const byte *p)
{
	std::uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}
void put16(Bytes &b, std::uint16_t v)
{
	b.push_back(static_cast<byte>(v >> 8));
	b.push_back(static_cast<byte>(v));
}
// The counterpart of raw32, for addresses that are already in network order; put16 takes
// host-order numbers instead.
void put_raw32(Bytes &b, std::uint32_t v)
{
	byte p[4];
	std::memcpy(p, &v, 4);
	b.insert(b.end(), p, p + 4);
}

// width is the least number of digits, so hex(5, 2) gives 0x05. Callers that want bare digits for
// a byte string drop the prefix with substr(2).
std::string hex(unsigned v, int width)
{
	char buf[16];
	std::snprintf(buf, sizeof(buf), "0x%0*x", width, v);
	return buf;
}

// Adds big-endian 16-bit words without folding, so sums of separate pieces can be chained through
// sum. Every piece but the last must have an even length, or the later bytes would pair up
// wrongly. An odd last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 =
// 0x0402.
std::uint32_t sum_words(const byte *data, std::size_t len, std::uint32_t sum)
{
	for (std::size_t i = 0; i + 1 < len; i += 2)
		sum += be16(data + i);
	if (len & 1)
		sum += static_cast<std::uint32_t>(data[len - 1]) << 8;
	return sum;
}

// One pass may carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the result is
// 0xFFFE. Summing data that includes its own correct checksum gives 0xFFFF before the complement,
// which is why the decoders compare the result with 0.
std::uint16_t fold(std::uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<std::uint16_t>(~sum);
}

// Passed by value, yet all copies append to the same vector through the pointer, so the fields
// keep the order in which the decoders emit them. The vector must outlive the copies.
struct Out {
	std::vector<std::string> *f;
	void operator()(const std::string &key, const std::string &value) const { f->push_back(key + "=" + value); }
	void operator()(const std::string &key, unsigned value) const { f->push_back(key + "=" + std::to_string(value)); }
};

void decode_icmp(const byte *p, std::size_t len, Out out)
{
	if (len < 8) {
		out("icmp", "short");
		return;
	}
	out("icmp.type", p[0]);
	out("icmp.code", p[1]);
	out("icmp.csum", fold(sum_words(p, len, 0)) == 0 ? "ok" : "bad");
	out("icmp.len", static_cast<unsigned>(len));
	// The four bytes after the checksum mean different things by type, so they are only given a
	// name for the types listed here.
	switch (p[0]) {
	case 0:
	case 8:
	case 13:
	case 14:
		out("icmp.id", be16(p + 4));
		out("icmp.seq", be16(p + 6));
		break;
	case 3:
		if (p[1] == 4)
			out("icmp.mtu", be16(p + 6));
		break;
	case 5:
		out("icmp.gateway", ipv4_text(raw32(p + 4)));
		break;
	case 12:
		out("icmp.pointer", p[4]);
		break;
	default:
		break;
	}
	if ((p[0] == 13 || p[0] == 14) && len >= 20) {
		out("icmp.originate", be32(p + 8));
		out("icmp.receive", be32(p + 12));
		out("icmp.transmit", be32(p + 16));
		// The suffixes make both arms unsigned, to match the numeric overload of Out.
		out("icmp.times_equal", be32(p + 12) == be32(p + 16) ? 1u : 0u);
	}
	bool error = p[0] == 3 || p[0] == 4 || p[0] == 5 || p[0] == 11 || p[0] == 12;
	// 28 is the 8-byte ICMP header plus a 20-byte IPv4 header, the least that lets the reads up to
	// q + 19 stay inside. A shorter error message is reported through icmp.data instead.
	if (error && len >= 28) {
		// The quoted datagram: its header's fields.
		const byte *q = p + 8;
		out("icmp.quote.len", static_cast<unsigned>(len - 8));
		out("icmp.quote.proto", q[9]);
		out("icmp.quote.src", ipv4_text(raw32(q + 12)));
		out("icmp.quote.dst", ipv4_text(raw32(q + 16)));
		out("icmp.quote.tos", hex(q[1], 2));
		out("icmp.quote.ttl", q[8]);
	} else {
		out("icmp.data", static_cast<unsigned>(len - 8));
	}
}

// The sum starts with the pseudo-header: the two addresses at iph + 12, the protocol and the
// transport length. check_field matters only for UDP, where a zero on the wire means that the
// sender computed no checksum; the TCP caller passes a constant that is never looked at.
void decode_transport_sum(const byte *iph, const byte *p, std::size_t len, std::uint8_t proto, std::uint16_t check_field,
			  Out out, const char *key)
{
	std::uint32_t sum = sum_words(iph + 12, 8, 0) + proto + static_cast<std::uint32_t>(len);
	if (proto == 17 && check_field == 0) {
		out(key, "none");
		return;
	}
	out(key, fold(sum_words(p, len, sum)) == 0 ? "ok" : "bad");
}

void decode_ipv4(const byte *p, std::size_t len, Out out)
{
	if (len < 20) {
		out("ip", "short");
		return;
	}
	unsigned ihl = p[0] & 15;
	out("ip.ver", p[0] >> 4);
	out("ip.ihl", ihl);
	out("ip.tos", hex(p[1], 2));
	unsigned total = be16(p + 2);
	out("ip.len", total);
	out("ip.id", hex(be16(p + 4), 4));
	unsigned frag = be16(p + 6);
	out("ip.df", (frag >> 14) & 1);
	out("ip.mf", (frag >> 13) & 1);
	// The offset is stored in units of 8 bytes: a field of 0x2001 gives ip.mf=1 and ip.off=8.
	out("ip.off", (frag & 0x1FFF) * 8);
	out("ip.ttl", p[8]);
	out("ip.proto", p[9]);
	// Guards the checksum's read of ihl * 4 bytes. A header that claims more than was captured, or
	// less than 20 bytes, is reported as bad without being summed.
	bool header_fits = ihl >= 5 && ihl * 4 <= len;
	out("ip.csum", header_fits && fold(sum_words(p, ihl * 4, 0)) == 0 ? "ok" : "bad");
	out("ip.src", ipv4_text(raw32(p + 12)));
	out("ip.dst", ipv4_text(raw32(p + 16)));
	// The fixed header fields are already out at this point, so a cut or inconsistent datagram
	// still shows them. Everything below relies on this test to stay within the buffer, and on
	// total - ihl * 4 not wrapping.
	if (!header_fits || total > len || total < ihl * 4)
		return;
	if (ihl > 5) {
		// Their length, and their bytes in hexadecimal.
		out("ip.options", (ihl - 5) * 4);
		std::string bytes;
		for (unsigned i = 20; i < ihl * 4; i++)
			bytes += hex(p[i], 2).substr(2);
		out("ip.opts", bytes);
	}
	if (frag & 0x1FFF)
		return;  // a later fragment carries no transport header
	const byte *t = p + ihl * 4;
	// Taken from the datagram's own length and not from len, which may include Ethernet padding. A
	// 40-byte datagram in a 60-byte frame has len 46 but tlen 20, so its tcp.data is 0.
	std::size_t tlen = total - ihl * 4;
	switch (p[9]) {
	case 1:
		decode_icmp(t, tlen, out);
		break;
	case 17:
		if (tlen >= 8) {
			out("udp.sport", be16(t));
			out("udp.dport", be16(t + 2));
			out("udp.len", be16(t + 4));
			decode_transport_sum(p, t, tlen, 17, be16(t + 6), out, "udp.csum");
			out("udp.data", static_cast<unsigned>(tlen - 8));
		}
		break;
	case 6:
		if (tlen >= 20) {
			out("tcp.sport", be16(t));
			out("tcp.dport", be16(t + 2));
			out("tcp.seq", be32(t + 4));
			out("tcp.ack", be32(t + 8));
			unsigned doff = t[12] >> 4;
			out("tcp.doff", doff);
			std::string flags;
			// The letter at index i names bit i, so the flags are always listed from the lowest
			// bit: 0x12 reads SA, not AS. Patterns must use this order.
			const char *names = "FSRPAUEC";
			for (int i = 0; i < 8; i++)
				if (t[13] & (1 << i))
					flags += names[i];
			out("tcp.flags", flags.empty() ? "-" : flags);
			out("tcp.win", be16(t + 14));
			out("tcp.urp", be16(t + 18));
			decode_transport_sum(p, t, tlen, 6, 1, out, "tcp.csum");
			// The option bytes as hex, "-" for none.
			std::string opts;
			// Bounded by tlen as well, because the data offset comes from the frame and may point
			// past the segment's end.
			for (std::size_t i = 20; i < doff * 4u && i < tlen; i++)
				opts += hex(t[i], 2).substr(2);
			out("tcp.opts", opts.empty() ? "-" : opts);
			// The same with the timestamp values masked ("x"), and the
			// values apart, so that a table can judge the layout exactly.
			std::string layout = opts;
			tcp_options(t, doff * 4u < tlen ? doff * 4u : tlen, [&](byte kind, std::size_t i, byte olen) {
				if (kind == 8 && olen == 10) {
					// Each option byte is two digits of layout, and the first 4 digits are the
					// kind and length, which stay readable. With two NOPs in front, i is 22, so 16
					// digits are masked from position 8: 0101080a, then the x's. The replacement
					// has the same size, so later positions stay valid.
					layout.replace((i - 20) * 2 + 4, 16, std::string(16, 'x'));
					out("tcp.tsval", be32(t + i + 2));
					out("tcp.tsecr", be32(t + i + 6));
				}
			});
			out("tcp.optlayout", layout.empty() ? "-" : layout);
			out("tcp.data", doff * 4 <= tlen ? static_cast<unsigned>(tlen - doff * 4) : 0);
		}
		break;
	default:
		break;
	}
}

void decode_arp(const byte *p, std::size_t len, Out out)
{
	if (len < 8) {
		out("arp", "short");
		return;
	}
	// The packet's own length; the rest of the frame is Ethernet padding.
	std::size_t own = 8 + 2 * (p[4] + p[5]);
	// For Ethernet and IPv4, own is 8 + 2 * (6 + 4) = 28, while a minimum frame hands over 46
	// bytes. It is capped at what was captured.
	out("arp.len", static_cast<unsigned>(own <= len ? own : len));
	out("arp.hw", be16(p));
	out("arp.proto", hex(be16(p + 2), 4));
	out("arp.hln", p[4]);
	out("arp.pln", p[5]);
	out("arp.op", be16(p + 6));
	// The addresses sit at fixed offsets only with these two lengths, so for other lengths they
	// are left out.
	if (p[4] != 6 || p[5] != 4 || len < 28)
		return;
	out("arp.sha", mac_text(p + 8));
	out("arp.sip", ipv4_text(raw32(p + 14)));
	out("arp.tha", mac_text(p + 18));
	out("arp.tip", ipv4_text(raw32(p + 24)));
}

}  // namespace

// Reads into locals first, so that *mac is left untouched when fewer than six numbers are found.
bool parse_mac(const std::string &text, Mac *mac)
{
	unsigned v[6];
	if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
		return false;
	for (int i = 0; i < 6; i++)
		mac->b[i] = static_cast<byte>(v[i]);
	return true;
}

std::string mac_text(const byte *m)
{
	char buf[18];
	std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return buf;
}

bool parse_ipv4(const std::string &text, std::uint32_t *addr)
{
	unsigned a, b, c, d;
	char tail;
	if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
	    d > 255)
		return false;
	byte p[4] = {static_cast<byte>(a), static_cast<byte>(b), static_cast<byte>(c), static_cast<byte>(d)};
	std::memcpy(addr, p, 4);
	return true;
}

std::string ipv4_text(std::uint32_t addr)
{
	byte p[4];
	std::memcpy(p, &addr, 4);
	return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

// Appends to *records without clearing it; after a truncated record, those read before it remain
// there.
bool read_pcap(const std::string &path, std::vector<Record> *records, std::string *error)
{
	FILE *f = std::fopen(path.c_str(), "rb");
	if (!f) {
		*error = path + ": cannot open";
		return false;
	}
	std::uint32_t header[6];
	// The words are read in host order, so a file written with the opposite byte order fails on
	// the magic number. The low 16 bits of the last word hold the link type.
	if (std::fread(header, sizeof(header), 1, f) != 1 || header[0] != 0xa1b2c3d4 || (header[5] & 0xFFFF) != 1) {
		std::fclose(f);
		*error = path + ": not an Ethernet pcap file";
		return false;
	}
	std::uint32_t rec[4];
	while (std::fread(rec, sizeof(rec), 1, f) == 1) {
		Record r;
		r.time_us = static_cast<std::uint64_t>(rec[0]) * 1000000 + rec[1];
		r.frame.resize(rec[2]);
		// An empty record must skip the read, since fread with a size of 0 returns 0 and would
		// look like a truncation.
		if (rec[2] && std::fread(r.frame.data(), rec[2], 1, f) != 1) {
			std::fclose(f);
			*error = path + ": truncated record";
			return false;
		}
		records->push_back(std::move(r));
	}
	std::fclose(f);
	return true;
}

bool write_pcap(const std::string &path, const std::vector<Record> &records, std::string *error)
{
	FILE *f = std::fopen(path.c_str(), "wb");
	if (!f) {
		*error = path + ": cannot create";
		return false;
	}
	// On a little-endian host the second word lays out as the 16-bit numbers 2 and 4, the format
	// version 2.4.
	const std::uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
	std::fwrite(header, sizeof(header), 1, f);
	for (const Record &r : records) {
		std::uint32_t rec[4] = {static_cast<std::uint32_t>(r.time_us / 1000000),
					static_cast<std::uint32_t>(r.time_us % 1000000),
					static_cast<std::uint32_t>(r.frame.size()), static_cast<std::uint32_t>(r.frame.size())};
		std::fwrite(rec, sizeof(rec), 1, f);
		std::fwrite(r.frame.data(), 1, r.frame.size(), f);
	}
	return std::fclose(f) == 0;
}

std::uint16_t inet_checksum(const byte *data, std::size_t len, std::uint32_t sum) { return fold(sum_words(data, len, sum)); }

Bytes ethernet(const Mac &dst, const Mac &src, std::uint16_t type, const Bytes &payload)
{
	Bytes f(dst.b, dst.b + 6);
	f.insert(f.end(), src.b, src.b + 6);
	put16(f, type);
	f.insert(f.end(), payload.begin(), payload.end());
	while (f.size() < 60)
		f.push_back(0);  // the minimum frame, as a NIC pads it
	return f;
}

// Hardware type 1 and protocol 0x0800 with lengths 6 and 4 make a packet of 28 bytes; ethernet()
// then pads the frame.
Bytes arp_packet(std::uint16_t op, const Mac &sha, std::uint32_t sip, const Mac &tha, std::uint32_t tip)
{
	Bytes a;
	put16(a, 1);
	put16(a, 0x0800);
	a.push_back(6);
	a.push_back(4);
	put16(a, op);
	a.insert(a.end(), sha.b, sha.b + 6);
	put_raw32(a, sip);
	a.insert(a.end(), tha.b, tha.b + 6);
	put_raw32(a, tip);
	return a;
}

// The length nibble counts 32-bit words, so options may take at most 40 bytes. With 4 bytes of
// options hlen is 24 and the first byte 0x46.
Bytes ipv4_datagram(const Ipv4Fields &f, const Bytes &payload)
{
	Bytes opts = f.options;
	while (opts.size() % 4)
		opts.push_back(0);
	std::size_t hlen = 20 + opts.size();
	Bytes d;
	d.push_back(static_cast<byte>(0x40 | hlen / 4));
	d.push_back(f.tos);
	put16(d, static_cast<std::uint16_t>(hlen + payload.size()));
	put16(d, f.id);
	put16(d, f.frag);
	d.push_back(f.ttl);
	d.push_back(f.protocol);
	// The checksum must be computed with its own field at zero; bytes 10 and 11 are filled in
	// afterwards. It covers the header only, so the payload is appended after it.
	put16(d, 0);
	put_raw32(d, f.src);
	put_raw32(d, f.dst);
	d.insert(d.end(), opts.begin(), opts.end());
	std::uint16_t c = inet_checksum(d.data(), hlen);
	d[10] = static_cast<byte>(c >> 8);
	d[11] = static_cast<byte>(c);
	d.insert(d.end(), payload.begin(), payload.end());
	return d;
}

// rest fills bytes 4 to 7, high byte first: an echo with identifier 0x1234 and sequence 1 takes
// 0x12340001. The checksum covers the whole message, with no pseudo-header.
Bytes icmp_message(std::uint8_t type, std::uint8_t code, std::uint32_t rest, const Bytes &payload)
{
	Bytes m = {type, code, 0, 0, static_cast<byte>(rest >> 24), static_cast<byte>(rest >> 16),
		   static_cast<byte>(rest >> 8), static_cast<byte>(rest)};
	m.insert(m.end(), payload.begin(), payload.end());
	std::uint16_t c = inet_checksum(m.data(), m.size());
	m[2] = static_cast<byte>(c >> 8);
	m[3] = static_cast<byte>(c);
	return m;
}

Bytes tcp_segment(std::uint32_t src, std::uint32_t dst, const TcpFields &f, const Bytes &payload)
{
	Bytes t;
	put16(t, f.sport);
	put16(t, f.dport);
	put16(t, static_cast<std::uint16_t>(f.seq >> 16));
	put16(t, static_cast<std::uint16_t>(f.seq));
	put16(t, static_cast<std::uint16_t>(f.ack >> 16));
	put16(t, static_cast<std::uint16_t>(f.ack));
	Bytes opts = f.options;
	while (opts.size() % 4)
		opts.push_back(0);
	// A caller's doff is used as given, even if it disagrees with the options, so that malformed
	// headers can be built. Otherwise 12 bytes of options give 5 + 3 = 8.
	unsigned doff = f.doff >= 0 ? static_cast<unsigned>(f.doff) : static_cast<unsigned>(5 + opts.size() / 4);
	t.push_back(static_cast<byte>(doff << 4));
	t.push_back(f.flags);
	put16(t, f.window);
	put16(t, 0);
	put16(t, f.urg);
	t.insert(t.end(), opts.begin(), opts.end());
	t.insert(t.end(), payload.begin(), payload.end());
	// The pseudo-header goes into the sum but not into the segment. src and dst are copied as they
	// are because they are already in network order.
	byte pseudo[12];
	std::memcpy(pseudo, &src, 4);
	std::memcpy(pseudo + 4, &dst, 4);
	pseudo[8] = 0;
	pseudo[9] = 6;
	pseudo[10] = static_cast<byte>(t.size() >> 8);
	pseudo[11] = static_cast<byte>(t.size());
	std::uint16_t c = fold(sum_words(t.data(), t.size(), sum_words(pseudo, 12, 0)));
	// Flipping these bits always yields a value that differs from the right one, so decode reports
	// tcp.csum=bad.
	if (f.bad_checksum)
		c ^= 0x5555;
	t[16] = static_cast<byte>(c >> 8);
	t[17] = static_cast<byte>(c);
	return t;
}

Bytes udp_datagram(std::uint32_t src, std::uint32_t dst, std::uint16_t sport, std::uint16_t dport, const Bytes &payload)
{
	Bytes u;
	put16(u, sport);
	put16(u, dport);
	put16(u, static_cast<std::uint16_t>(8 + payload.size()));
	put16(u, 0);
	u.insert(u.end(), payload.begin(), payload.end());
	byte pseudo[12];
	std::memcpy(pseudo, &src, 4);
	std::memcpy(pseudo + 4, &dst, 4);
	pseudo[8] = 0;
	pseudo[9] = 17;
	pseudo[10] = static_cast<byte>(u.size() >> 8);
	pseudo[11] = static_cast<byte>(u.size());
	std::uint16_t c = fold(sum_words(u.data(), u.size(), sum_words(pseudo, 12, 0)));
	// Zero would tell the receiver that there is no checksum. 0xFFFF is the same number in ones'
	// complement arithmetic, so the datagram still verifies.
	if (!c)
		c = 0xFFFF;
	u[6] = static_cast<byte>(c >> 8);
	u[7] = static_cast<byte>(c);
	return u;
}

Bytes pattern_bytes(std::size_t n, unsigned seed)
{
	Bytes b(n);
	// The i >> 8 term keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is 31
	// and byte 256 is 32. Data shifted by such a block therefore does not compare equal.
	for (std::size_t i = 0; i < n; i++)
		b[i] = static_cast<byte>(i * 7 + seed * 31 + (i >> 8));
	return b;
}

// *g is written only once the lengths have been checked. Its data pointer refers into frame, so it
// holds only while that vector lives and is not resized. A VLAN-tagged frame is refused, unlike in
// decode.
bool parse_tcp(const Bytes &frame, TcpSeen *g)
{
	if (frame.size() < 14 + 20 || be16(&frame[12]) != 0x0800)
		return false;
	const byte *ip = &frame[14];
	unsigned ihl = (ip[0] & 15) * 4u, total = be16(ip + 2);
	// Bounds the segment by the datagram's total length and guarantees 20 bytes of TCP header
	// before t is read.
	if (ip[9] != 6 || ihl < 20 || total > frame.size() - 14 || total < ihl + 20)
		return false;
	const byte *t = ip + ihl;
	unsigned doff = (t[12] >> 4) * 4u;
	if (doff < 20 || ihl + doff > total)
		return false;
	*g = TcpSeen();
	std::memcpy(&g->src, ip + 12, 4);
	std::memcpy(&g->dst, ip + 16, 4);
	g->sport = be16(t);
	g->dport = be16(t + 2);
	g->seq = be32(t + 4);
	g->ack = be32(t + 8);
	g->flags = t[13];
	g->window = be16(t + 14);
	g->data = t + doff;
	g->len = total - ihl - doff;
	// The callback tests exact lengths before reading values; tcp_options has already made sure
	// that the option ends within the header. An offered shift of 0 still sets has_wscale, which
	// tells it apart from no offer.
	tcp_options(t, doff, [&](byte kind, std::size_t i, byte len) {
		if (kind == 2 && len == 4)
			g->mss = be16(t + i + 2);
		if (kind == 3 && len == 3) {
			g->wscale = t[i + 2];
			g->has_wscale = true;
		}
		if (kind == 4 && len == 2)
			g->sack_ok = true;
		if (kind == 8 && len == 10) {
			g->has_ts = true;
			g->tsval = be32(t + i + 2);
			g->tsecr = be32(t + i + 6);
		}
	});
	return true;
}

std::vector<std::string> decode(const Bytes &frame)
{
	std::vector<std::string> fields;
	Out out{&fields};
	out("frame.len", static_cast<unsigned>(frame.size()));
	if (frame.size() < 14) {
		out("eth", "short");
		return fields;
	}
	out("eth.dst", mac_text(frame.data()));
	out("eth.src", mac_text(frame.data() + 6));
	// Offset of the type field. One VLAN tag moves it on by 4, and everything after is taken
	// relative to it.
	std::size_t at = 12;
	std::uint16_t type = be16(frame.data() + at);
	if (type == 0x8100 && frame.size() >= 18) {
		out("eth.vlan", be16(frame.data() + 14) & 0xFFF);
		at += 4;
		type = be16(frame.data() + at);
	}
	out("eth.type", hex(type, 4));
	const byte *p = frame.data() + at + 2;
	std::size_t len = frame.size() - at - 2;
	if (type == 0x0806)
		decode_arp(p, len, out);
	else if (type == 0x0800)
		decode_ipv4(p, len, out);
	return fields;
}

namespace {

// A number as the decoder writes it (decimal, possibly negative, or hex
// after 0x); false for any other text.
bool number_of(const std::string &text, long long *v)
{
	// strtoll would consume nothing here and the end test below would still pass, turning an empty
	// value into 0.
	if (text.empty())
		return false;
	char *end = nullptr;
	*v = std::strtoll(text.c_str(), &end, 0);
	return end && !*end;
}

// One word of a pattern against one field: key=value is the field exactly;
// key!=value a field of that key with another value; key<N and key>N a
// numeric field below or above N; key&M=V a numeric field whose bits M
// are V (tcp.tsval&63=0x17).
bool word_matches(const std::string &have, const std::string &want)
{
	std::size_t op = want.find_first_of("<>&!");
	// When the first = comes before any operator character, the word is a plain key=value, and the
	// characters <>&! may then appear in its value.
	if (op == std::string::npos || want.find('=') < op)
		return have == want;
	std::string key = want.substr(0, op);
	// Comparing with the = included keeps a key from matching a longer one that begins with it.
	if (have.compare(0, key.size() + 1, key + "="))
		return false;
	// The key has to be present with a different value; a field that is absent does not satisfy
	// !=.
	if (want[op] == '!')
		return want.compare(op, 2, "!=") == 0 && have.compare(key.size() + 1, std::string::npos, want, op + 2) != 0;
	long long v, n, m;
	if (!number_of(have.substr(key.size() + 1), &v))
		return false;
	if (want[op] == '&') {
		std::size_t eq = want.find('=', op);
		// For tcp.tsval&63=0x17, a field of 87 matches, as 87 & 63 is 23, which is 0x17.
		return eq != std::string::npos && number_of(want.substr(op + 1, eq - op - 1), &m) &&
		       number_of(want.substr(eq + 1), &n) && (v & m) == n;
	}
	if (!number_of(want.substr(op + 1), &n))
		return false;
	return want[op] == '<' ? v < n : v > n;
}

}  // namespace


void tcp_options(const byte *t, std::size_t doff, const std::function<void(byte kind, std::size_t at, byte len)> &fn)
{
	for (std::size_t i = 20; i < doff;) {
		byte kind = t[i];
		if (kind == 0)
			break;
		if (kind == 1) {
			i++;
			continue;
		}
		// The order matters: the length byte is read only when it lies before doff. The length
		// counts the kind and length bytes too, so less than 2 is malformed, and 0 would keep the
		// loop in place for ever.
		if (i + 1 >= doff || t[i + 1] < 2 || i + t[i + 1] > doff)
			break;
		fn(kind, i, t[i + 1]);
		i += t[i + 1];
	}
}

// Each word is looked up on its own, so order does not matter, one field may satisfy several
// words, and an empty pattern matches any frame.
bool matches(const std::vector<std::string> &fields, const std::vector<std::string> &pattern)
{
	for (const std::string &want : pattern) {
		bool found = false;
		for (const std::string &have : fields)
			if (word_matches(have, want)) {
				found = true;
				break;
			}
		if (!found)
			return false;
	}
	return true;
}

std::vector<std::string> split_words(const std::string &line)
{
	std::vector<std::string> words;
	std::istringstream in(line);
	std::string w;
	while (in >> w) {
		// A # starts a comment only at the beginning of a word; inside one it is kept. w[0] exists
		// because >> never yields an empty word.
		if (w[0] == '#')
			break;
		words.push_back(w);
	}
	return words;
}

}  // namespace wire_kit
