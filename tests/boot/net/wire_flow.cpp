// The capture checker's TCP connection fields (wire_flow.h).
#include "wire_flow.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

using namespace wire_kit;

namespace wire_flow {

namespace {

std::uint32_t be32(const byte *p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
unsigned be16(const byte *p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }
bool before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

struct Block {
	std::uint32_t start, end;
};

struct Segment {
	std::uint32_t src, dst;
	unsigned sport, dport;
	std::uint32_t seq, ack;
	byte flags;
	unsigned window, len, optlen, ecn;
	int wscale = -1;  // -1: no window-scale option
	unsigned mss = 0;
	bool sack_permitted = false;
	std::vector<Block> sacks;
	std::string shape;  // the option bytes, values masked
};

enum : byte { FIN = 1, SYN = 2, RST = 4, ACK = 16 };

bool parse(const Bytes &frame, Segment *s)
{
	if (frame.size() < 14 + 20 || be16(&frame[12]) != 0x0800)
		return false;
	const byte *ip = &frame[14];
	std::size_t ihl = (ip[0] & 15) * 4u, total = be16(ip + 2);
	if (ip[0] >> 4 != 4 || ip[9] != 6 || ihl < 20 || total > frame.size() - 14 || total < ihl + 20 ||
	    (be16(ip + 6) & 0x1FFF))
		return false;
	std::memcpy(&s->src, ip + 12, 4);
	std::memcpy(&s->dst, ip + 16, 4);
	s->ecn = ip[1] & 3;
	const byte *t = ip + ihl;
	std::size_t doff = (t[12] >> 4) * 4u;
	if (doff < 20 || ihl + doff > total)
		return false;
	s->sport = be16(t);
	s->dport = be16(t + 2);
	s->seq = be32(t + 4);
	s->ack = be32(t + 8);
	s->flags = t[13];
	s->window = be16(t + 14);
	s->len = static_cast<unsigned>(total - ihl - doff);
	s->optlen = static_cast<unsigned>(doff - 20);
	static const char digits[] = "0123456789abcdef";
	for (std::size_t i = 20; i < doff; i++) {
		s->shape += digits[t[i] >> 4];
		s->shape += digits[t[i] & 15];
	}
	tcp_options(t, doff, [&](byte kind, std::size_t i, byte olen) {
		if (kind == 2 && olen == 4)
			s->mss = be16(t + i + 2);
		else if (kind == 3 && olen == 3)
			s->wscale = t[i + 2];
		else if (kind == 4 && olen == 2)
			s->sack_permitted = true;
		else if (kind == 5 && (olen - 2) % 8 == 0)
			for (std::size_t b = i + 2; b + 8 <= i + olen; b += 8)
				s->sacks.push_back({be32(t + b), be32(t + b + 4)});
		if (kind == 8 || kind == 5)
			s->shape.replace((i - 20) * 2 + 4, (olen - 2) * 2u, std::string((olen - 2) * 2u, 'x'));
	});
	return true;
}

struct Sent {
	std::uint32_t seq, end;
	std::uint64_t time_us;
};

// One direction of a connection: what its sender did.
struct Side {
	bool syn_seen = false;
	int wscale = -1;
	unsigned mss = 0;
	bool sack_permitted = false;
	std::uint32_t isn = 0;
	bool acked_before = false;
	std::uint32_t last_ack = 0, last_edge = 0;
	bool sent_data = false;
	std::uint32_t high_end = 0;
	std::vector<Sent> sent;  // first transmissions, in sequence order
	unsigned max_payload = 0;
	// The other side's data segments since this side's last ACK, with
	// whether every byte of each had arrived before.
	struct Pending {
		std::uint32_t seq, end;
		bool duplicate, overlaps;
	};
	std::vector<Pending> pending;
	// The same segments in arrival order, kept until one of this side's
	// ACKs shows it had taken them (below). The board takes the frames of
	// a connection in the order they reached its port, but an ACK it
	// built for one may leave after the next has arrived: an ACK is
	// judged only by the segments it shows it had, never by the wire's
	// order alone.
	std::vector<Pending> untaken;
	// The bytes of the other side's data that arrived, as offsets from
	// its first sequence number: start -> end.
	std::map<std::uint32_t, std::uint32_t> received;
};

using Key = std::tuple<std::uint32_t, unsigned, std::uint32_t, unsigned>;

struct Connection {
	Side side[2];
};

// Marks [from, to) received; returns whether all of it was before and
// whether any of it was.
void receive(std::map<std::uint32_t, std::uint32_t> &set, std::uint32_t from, std::uint32_t to, bool *all, bool *any)
{
	std::uint32_t covered = 0;
	auto it = set.upper_bound(from);
	if (it != set.begin())
		--it;
	for (; it != set.end() && it->first < to; ++it)
		if (it->second > from)
			covered += std::min(it->second, to) - std::max(it->first, from);
	*all = covered == to - from;
	*any = covered > 0;
	// Merge [from, to) with every range it touches.
	std::uint32_t lo = from, hi = to;
	it = set.upper_bound(from);
	if (it != set.begin() && std::prev(it)->second >= from)
		--it;
	while (it != set.end() && it->first <= hi) {
		lo = std::min(lo, it->first);
		hi = std::max(hi, it->second);
		it = set.erase(it);
	}
	set[lo] = hi;
}

bool inside(const Block &b, std::uint32_t seq, std::uint32_t end) { return !before(seq, b.start) && !before(b.end, end); }

}  // namespace

std::vector<std::vector<std::string>> annotate(const std::vector<Record> &records)
{
	std::vector<std::vector<std::string>> out(records.size());
	std::map<Key, Connection> connections;
	for (std::size_t n = 0; n < records.size(); n++) {
		Segment s;
		if (!parse(records[n].frame, &s))
			continue;
		std::vector<std::string> &f = out[n];
		auto put = [&f](const std::string &key, long long value) { f.push_back(key + "=" + std::to_string(value)); };
		put("ip.ecn", s.ecn);
		// One record per connection, its sides told apart by which
		// endpoint sorts first.
		bool first = std::make_pair(s.src, s.sport) < std::make_pair(s.dst, s.dport);
		Key key = first ? Key{s.src, s.sport, s.dst, s.dport} : Key{s.dst, s.dport, s.src, s.sport};
		Connection &c = connections[key];
		Side &me = c.side[first ? 0 : 1], &peer = c.side[first ? 1 : 0];
		if (s.flags & SYN) {
			me = Side();
			me.syn_seen = true;
			me.wscale = s.wscale;
			me.mss = s.mss;
			me.sack_permitted = s.sack_permitted;
			me.isn = s.seq;
		}
		bool both = me.syn_seen && peer.syn_seen;
		bool scaled = both && me.wscale >= 0 && peer.wscale >= 0;
		bool sack = both && me.sack_permitted && peer.sack_permitted;
		unsigned shift = scaled ? static_cast<unsigned>(std::min(me.wscale, 14)) : 0;
		f.push_back("tcp.optshape=" + (s.shape.empty() ? std::string("-") : s.shape));
		put("tcp.sacks", static_cast<long long>(s.sacks.size()));
		if (!both)
			continue;
		put("tcp.shift", shift);
		std::uint32_t window = (s.flags & SYN) ? s.window : s.window << shift;
		put("tcp.wscaled", window);
		if ((s.flags & ACK) && !(s.flags & RST)) {
			std::uint32_t edge = s.ack + window;
			if (me.acked_before) {
				f.push_back(std::string("tcp.edge=") + (before(edge, me.last_edge) ? "back" : "ok"));
				put("tcp.edge_moved", static_cast<std::int32_t>(edge - me.last_edge));
				put("tcp.acked", static_cast<std::int32_t>(s.ack - me.last_ack));
			}
			put("tcp.rx", static_cast<long long>(me.pending.size()));
			// The first block reports a duplicate (D-SACK): it lies
			// below the ACK or inside the second.
			bool dsack = !s.sacks.empty() &&
				     (before(s.sacks[0].start, s.ack) ||
				      (s.sacks.size() > 1 && inside(s.sacks[1], s.sacks[0].start, s.sacks[0].end)));
			if (!s.sacks.empty())
				put("tcp.dsack", dsack);
			if (sack && !(s.flags & SYN)) {
				// A segment this ACK shows it had: one inside a block,
				// or one whose end it newly acknowledges. Segments are
				// taken in arrival order, so the ACK had every one up
				// to the last it shows; the rest wait for a later ACK.
				// A duplicate's bytes were had before it came, so a
				// block above the ACK or an advance of the ACK that
				// covers it is explained by its first copy: only a
				// block that reports it (the D-SACK, or one below the
				// ACK) shows the duplicate itself was taken.
				auto shown = [&](const Side::Pending &p) {
					if (p.duplicate) {
						for (std::size_t i = 0; i < s.sacks.size(); i++)
							if (inside(s.sacks[i], p.seq, p.end) &&
							    ((i == 0 && dsack) || before(s.sacks[i].start, s.ack)))
								return true;
						return false;
					}
					for (const Block &b : s.sacks)
						if (inside(b, p.seq, p.end))
							return true;
					return (!me.acked_before || before(me.last_ack, p.end)) && !before(s.ack, p.end);
				};
				std::size_t taken = 0;
				for (std::size_t i = 0; i < me.untaken.size(); i++)
					if (shown(me.untaken[i]))
						taken = i + 1;
				const std::vector<Side::Pending> had(me.untaken.begin(), me.untaken.begin() + taken);
				me.untaken.erase(me.untaken.begin(), me.untaken.begin() + taken);
				// Judged by what it had.
				bool judged = false, ok = true;
				std::size_t newest = dsack ? 1 : 0;
				bool beyond = false, beyond_first = false, overlap = false;
				for (const auto &p : had) {
					if (!p.duplicate && before(s.ack, p.seq)) {
						beyond = true;
						if (newest < s.sacks.size() && inside(s.sacks[newest], p.seq, p.end))
							beyond_first = true;
					}
					overlap |= p.overlaps;
				}
				if (beyond) {
					judged = true;
					ok &= beyond_first;
				}
				if (had.size() == 1 && had[0].duplicate) {
					judged = true;
					ok &= dsack && inside(s.sacks[0], had[0].seq, had[0].end);
				}
				if (dsack) {
					judged = true;
					ok &= overlap;
				}
				if (judged)
					f.push_back(std::string("tcp.sack_newest=") + (ok ? "ok" : "bad"));
			}
			me.acked_before = true;
			me.last_ack = s.ack;
			me.last_edge = edge;
			me.pending.clear();
		}
		if (!s.len)
			continue;
		std::uint32_t seq = s.seq + ((s.flags & SYN) ? 1 : 0), end = seq + s.len;
		unsigned mss = me.mss && peer.mss ? std::min(me.mss, peer.mss) : 0;
		me.max_payload = std::max(me.max_payload, s.len);
		unsigned full = mss > s.optlen ? mss - s.optlen : me.max_payload;
		put("tcp.full", s.len >= full);
		if (me.sent_data && before(seq, me.high_end)) {
			put("tcp.resent", 1);
			auto it = std::upper_bound(me.sent.begin(), me.sent.end(), seq,
						   [](std::uint32_t v, const Sent &x) { return before(v, x.end); });
			if (it != me.sent.end() && !before(seq, it->seq))
				put("tcp.resent_us", static_cast<long long>(records[n].time_us - it->time_us));
		} else {
			put("tcp.resent", 0);
			me.sent.push_back({seq, end, records[n].time_us});
		}
		if (!me.sent_data || before(me.high_end, end))
			me.high_end = end;
		me.sent_data = true;
		bool all, any;
		receive(peer.received, seq - me.isn, end - me.isn, &all, &any);
		peer.pending.push_back({seq, end, all, any});
		peer.untaken.push_back({seq, end, all, any});
	}
	return out;
}

}  // namespace wire_flow
