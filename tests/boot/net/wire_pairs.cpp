// The TCP fuzzer's connection pairs (wire_pairs.h). The peer's view of a
// pair is a host's: what the board sent (rcv_nxt), what the board says it
// took (its latest ack, board_ack) and the board's window; the fuzz steps
// aim their numbers at these. Nothing is lost on the lockstep wire, so the
// peer keeps no timers of its own: the board's resends are answered.
#include "wire_pairs.h"

#include <cstring>

using namespace wire_kit;

namespace wire_pairs {

namespace {

enum : byte { FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16, URG = 32, ECE = 64, CWR = 128 };

using Rng = Draw;

bool before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
bool after(std::uint32_t a, std::uint32_t b) { return before(b, a); }

enum class Phase { syn_sent, syn_received, open, closed, gone };

struct Pair {
	unsigned id = 0;
	std::uint16_t bport = 0, pport = 0;
	bool board_active = false;
	Phase phase = Phase::syn_sent;
	std::uint64_t since = 0;  // board time the phase began
	// Ours: the ISN, the next new byte (the FIN counted once sent).
	std::uint32_t iss = 0, snd_nxt = 0, fin_seq = 0;
	bool fin_sent = false, fin_first = false;  // fin_first: ours before the board's
	unsigned fin_resends = 0, request_games = 0;
	// The board's: its ISN, the end of what it sent, what we acknowledged
	// last, its latest ack number and window (scaled).
	std::uint32_t irs = 0, rcv_nxt = 0, acked = 0, board_ack = 0, board_wnd = 0;
	bool board_fin = false;
	bool ts = false, sack = false;
	unsigned my_wscale = 0, board_wscale = 0, mss = 536, board_segment = 0;
	std::uint32_t ts_base = 0, ts_last = 0, board_tsval = 0;
};

using Segment = TcpSeen;

enum class Mode { fuzzing, finishing, resetting };

struct State {
	Endpoint me, board;
	Settings settings;
	SendFn send;
	std::uint64_t units = 1;
	Rng answers{1};
	std::vector<Pair> pairs;
	Mode mode = Mode::fuzzing;
	bool active = false;
	unsigned next_port = 0;
	std::uint16_t ip_id = 0;
	// What happened, for the summary.
	unsigned opened = 0, board_opened = 0, established = 0, closed = 0, reset_by_board = 0, segments = 0,
		 loss_sacks = 0;
} s;

void put32(Bytes &b, std::uint32_t v)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		b.push_back(static_cast<byte>(v >> shift));
}

bool ours(std::uint16_t port)
{
	if (port >= 42000 && port < 50000)
		return true;
	for (std::uint16_t p : s.settings.accepting)
		if (p == port)
			return true;
	return false;
}

// The board's TCP segment to one of the pairs' ports, or false.
bool parse(const Bytes &frame, Segment *g)
{
	return parse_tcp(frame, g) && g->src == s.board.ip && g->dst == s.me.ip && ours(g->dport);
}

Pair *find(std::uint16_t bport, std::uint16_t pport)
{
	for (auto it = s.pairs.rbegin(); it != s.pairs.rend(); ++it)
		if (it->bport == bport && it->pport == pport)
			return it->phase == Phase::gone ? nullptr : &*it;
	return nullptr;
}

std::uint32_t fresh_ts(Pair &p, std::uint64_t stamp)
{
	std::uint32_t v = p.ts_base + static_cast<std::uint32_t>(stamp / s.units);
	if (before(v, p.ts_last))
		v = p.ts_last;
	p.ts_last = v;
	return v;
}

Bytes stream(const Pair &p, std::uint32_t seq, std::size_t len)
{
	Bytes b(len);
	for (std::size_t i = 0; i < len; i++)
		b[i] = stream_byte(seq - p.iss - 1 + static_cast<std::uint32_t>(i));
	return b;
}

// A segment of the pair with our usual fields: sequence snd_nxt, the ACK we
// sent last (so that the board's data stays in flight for the SACK steps
// until an ACK step takes it), our full window, a fresh timestamp when the
// pair has them. The steps change what they aim at.
TcpFields usual(Pair &p, std::uint64_t stamp)
{
	TcpFields t;
	t.sport = p.pport;
	t.dport = p.bport;
	t.seq = p.snd_nxt;
	t.ack = p.acked;
	t.flags = ACK;
	t.window = 65535;
	if (p.ts) {
		t.options = {1, 1, 8, 10};
		put32(t.options, fresh_ts(p, stamp));
		put32(t.options, p.board_tsval);
	}
	return t;
}

void emit(Pair &p, const TcpFields &t, const Bytes &payload, std::uint64_t stamp)
{
	Ipv4Fields ip;
	ip.src = s.me.ip;
	ip.dst = s.board.ip;
	ip.protocol = 6;
	ip.frag = 0x4000;
	ip.id = s.ip_id++;
	if ((t.flags & (ACK | RST)) == ACK && after(t.ack, p.acked) && !after(t.ack, p.rcv_nxt))
		p.acked = t.ack;
	s.segments++;
	s.send(ethernet(s.board.mac, s.me.mac, 0x0800, ipv4_datagram(ip, tcp_segment(ip.src, ip.dst, t, payload))), stamp);
}

void ack_now(Pair &p, std::uint64_t stamp)
{
	TcpFields t = usual(p, stamp);
	t.ack = p.rcv_nxt;
	emit(p, t, {}, stamp);
}

// Our FIN at SEQ, acknowledging all the board sent or only what we did
// before (a FIN crossing the board's own makes CLOSING).
void send_fin(Pair &p, std::uint32_t seq, std::uint64_t stamp, bool ack_all = true)
{
	p.fin_seq = seq;
	p.snd_nxt = seq + 1;
	p.fin_first = p.fin_first || (!p.fin_sent && !p.board_fin);
	p.fin_sent = true;
	TcpFields t = usual(p, stamp);
	t.seq = seq;
	if (ack_all)
		t.ack = p.rcv_nxt;
	t.flags = FIN | ACK;
	emit(p, t, {}, stamp);
}

void set_phase(Pair &p, Phase phase, std::uint64_t stamp)
{
	if (phase == Phase::open && p.phase != Phase::open)
		s.established++;
	if (phase == Phase::closed && p.phase != Phase::closed)
		s.closed++;
	p.phase = phase;
	p.since = stamp;
}

// Our SYN (or SYN-ACK) options: MSS, SACK, timestamps, window scale as
// the pair chose them.
void syn_options(Pair &p, TcpFields &t, std::uint64_t stamp, bool sack, bool ts, bool wscale)
{
	t.options = {2, 4, static_cast<byte>(p.mss >> 8), static_cast<byte>(p.mss)};
	if (sack && ts) {
		t.options.insert(t.options.end(), {4, 2, 8, 10});
	} else if (sack) {
		t.options.insert(t.options.end(), {1, 1, 4, 2});
	} else if (ts) {
		t.options.insert(t.options.end(), {1, 1, 8, 10});
	}
	if (ts) {
		put32(t.options, fresh_ts(p, stamp));
		put32(t.options, p.board_tsval);
	}
	if (wscale)
		t.options.insert(t.options.end(), {1, 3, 3, static_cast<byte>(p.my_wscale)});
}

Pair &new_pair(std::uint16_t bport, std::uint16_t pport, std::uint32_t iss, Rng &r, std::uint64_t stamp)
{
	for (Pair &old : s.pairs)
		if (old.bport == bport && old.pport == pport)
			old.phase = Phase::gone;
	Pair p;
	p.id = static_cast<unsigned>(s.pairs.size());
	p.bport = bport;
	p.pport = pport;
	p.iss = iss;
	p.snd_nxt = iss + 1;
	p.since = stamp;
	static const unsigned mss[] = {1460, 1460, 1460, 536, 1000, 1448};
	p.mss = r.one_in(6) ? 88 + r.below(1373) : mss[r.below(6)];
	p.my_wscale = r.one_in(8) ? 14 : r.below(15);
	p.ts_base = r.next();
	p.ts_last = p.ts_base;
	s.pairs.push_back(p);
	return s.pairs.back();
}

// The peer opens a pair to one of the board's listeners: an ISN at random
// or just below the wrap, the options a client may ask for.
void open_pair(Rng &r, std::uint64_t stamp, std::uint16_t bport, std::uint16_t pport, std::uint32_t iss)
{
	Pair &p = new_pair(bport, pport, iss, r, stamp);
	bool sack = !r.one_in(4), ts = !r.one_in(4), wscale = !r.one_in(3);
	p.ts = ts;
	p.sack = sack;
	TcpFields t;
	t.sport = pport;
	t.dport = bport;
	t.seq = iss;
	t.flags = r.one_in(6) ? SYN | ECE | CWR : SYN;
	t.window = r.one_in(8) ? static_cast<std::uint16_t>(r.next()) : 65535;
	syn_options(p, t, stamp, sack, ts, wscale);
	if (!wscale)
		p.my_wscale = 0;
	s.opened++;
	emit(p, t, {}, stamp);
}

// What the board's SYN or SYN-ACK settles: its ISN, its window, the
// options both sides took, the segment size.
void take_board_syn(Pair &p, const Segment &g, bool ts, bool sack)
{
	p.irs = g.seq;
	p.rcv_nxt = p.acked = g.seq + 1;
	p.ts = ts;
	if (g.has_ts)
		p.board_tsval = g.tsval;
	p.sack = sack;
	p.board_wscale = g.has_wscale ? (g.wscale > 14 ? 14 : g.wscale) : 0;
	if (!g.has_wscale)
		p.my_wscale = 0;
	p.board_wnd = g.window;
	if (g.mss && g.mss < p.mss)
		p.mss = g.mss;
	if (p.mss > 1448 && p.ts)
		p.mss = 1448;
	if (p.mss < 8)
		p.mss = 8;
}

// The board's first segment of a pair after our SYN (or crossed SYN).
void syn_sent_step(Pair &p, const Segment &g, std::uint64_t stamp)
{
	if ((g.flags & (SYN | ACK | RST)) != (SYN | ACK))
		return;
	if (g.ack != p.iss + 1) {
		// A host's answer to a SYN-ACK for something it never sent.
		TcpFields t;
		t.sport = p.pport;
		t.dport = p.bport;
		t.seq = g.ack;
		t.flags = RST;
		t.window = 0;
		emit(p, t, {}, stamp);
		set_phase(p, Phase::gone, stamp);
		return;
	}
	// Now and then the board's request (SYN-RECEIVED) first: an RST in
	// its window, our SYN again, a SYN further on, an ACK of the wrong
	// thing; or the handshake's ACK with data.
	std::uint32_t pick = p.request_games < 3 ? s.answers.below(24) : 23;
	TcpFields t;
	t.sport = p.pport;
	t.dport = p.bport;
	t.seq = p.iss + 1;
	t.ack = g.seq + 1;
	t.window = 65535;
	if (pick < 4) {
		p.request_games++;
		static const byte flags[] = {RST, SYN, SYN, ACK};
		t.flags = flags[pick];
		if (pick == 1)
			t.seq = p.iss;
		if (pick == 2)
			t.seq = p.iss + 1 + s.answers.below(20000);
		if (pick == 3)
			t.ack = g.seq + (s.answers.one_in(2) ? 0 : 2 + s.answers.below(1000));
		if (t.flags & SYN)
			t.options = {2, 4, 5, 0xb4};
		emit(p, t, {}, stamp);
		if (pick == 0 || pick == 3)
			set_phase(p, Phase::gone, stamp);
		return;
	}
	p.board_ack = g.ack;
	take_board_syn(p, g, p.ts && g.has_ts, p.sack && g.sack_ok);
	set_phase(p, Phase::open, stamp);
	if (pick == 4) {
		TcpFields d = usual(p, stamp);
		d.ack = p.rcv_nxt;
		d.flags = ACK | PSH;
		std::uint32_t len = 1 + s.answers.below(p.mss);
		emit(p, d, stream(p, d.seq, len), stamp);
		p.snd_nxt += len;
		return;
	}
	ack_now(p, stamp);
}

// The board connects to one of our ports: mostly a plain SYN-ACK, now and
// then crossed SYNs, a refusal, silence (the board resends) or a SYN-ACK
// acknowledging the wrong thing.
void board_syn(const Segment &g, std::uint64_t stamp)
{
	Rng &r = s.answers;
	std::uint32_t pick = r.below(16);
	if (pick == 15)
		return;  // silent: the SYN is resent
	std::uint32_t iss = r.one_in(4) ? 0u - 1 - r.below(20000) : r.next();
	Pair &p = new_pair(g.sport, g.dport, iss, r, stamp);
	p.board_active = true;
	take_board_syn(p, g, g.has_ts, g.sack_ok);
	s.board_opened++;
	TcpFields t;
	t.sport = p.pport;
	t.dport = p.bport;
	t.seq = iss;
	t.ack = p.rcv_nxt;
	t.flags = SYN | ACK;
	t.window = 65535;
	if (pick == 14) {
		// Refused.
		t.seq = 0;
		t.flags = RST | ACK;
		t.window = 0;
		emit(p, t, {}, stamp);
		set_phase(p, Phase::gone, stamp);
		return;
	}
	if (pick == 13) {
		// A SYN-ACK acknowledging the wrong thing: the board resets it and
		// resends its SYN.
		t.ack = p.rcv_nxt + 1 + r.below(1000);
		syn_options(p, t, stamp, p.sack, p.ts, g.has_wscale);
		emit(p, t, {}, stamp);
		set_phase(p, Phase::gone, stamp);
		return;
	}
	if (pick == 12) {
		// Crossed SYNs: our own SYN; the board answers with a SYN-ACK.
		t.flags = SYN;
		t.ack = 0;
		syn_options(p, t, stamp, p.sack, p.ts, g.has_wscale);
		set_phase(p, Phase::syn_sent, stamp);
		emit(p, t, {}, stamp);
		return;
	}
	syn_options(p, t, stamp, p.sack, p.ts, g.has_wscale);
	set_phase(p, Phase::syn_received, stamp);
	emit(p, t, {}, stamp);
}

void resend_synack(Pair &p, std::uint64_t stamp)
{
	TcpFields t;
	t.sport = p.pport;
	t.dport = p.bport;
	t.seq = p.iss;
	t.ack = p.rcv_nxt;
	t.flags = SYN | ACK;
	t.window = 65535;
	syn_options(p, t, stamp, p.sack, p.ts, p.my_wscale != 0);
	emit(p, t, {}, stamp);
}

void reset_reply(const Segment &g, std::uint64_t stamp)
{
	if (g.flags & RST)
		return;
	Pair scratch;
	scratch.bport = g.sport;
	scratch.pport = g.dport;
	TcpFields t;
	t.sport = g.dport;
	t.dport = g.sport;
	t.window = 0;
	if (g.flags & ACK) {
		t.seq = g.ack;
		t.flags = RST;
	} else {
		t.ack = g.seq + static_cast<std::uint32_t>(g.len) + ((g.flags & SYN) ? 1 : 0) + ((g.flags & FIN) ? 1 : 0);
		t.flags = RST | ACK;
	}
	emit(scratch, t, {}, stamp);
}

// ---- The fuzz steps on an open pair ----

// Room in the board's window from snd_nxt, at least one byte.
std::uint32_t room(const Pair &p)
{
	std::int32_t left = static_cast<std::int32_t>(p.board_ack + p.board_wnd - p.snd_nxt);
	return left > 0 ? static_cast<std::uint32_t>(left) : 1;
}

std::uint32_t sent_bytes(const Pair &p) { return p.snd_nxt - p.iss - 1; }

void good_data(Pair &p, Rng &r, std::uint64_t stamp, byte extra_flags = 0, bool urgent = false)
{
	if (p.fin_sent) {
		ack_now(p, stamp);
		return;
	}
	TcpFields t = usual(p, stamp);
	// Half the time from where the board's ACKs say its data ends: the
	// holes the other steps leave are filled, overlapping what it holds.
	if (r.one_in(2) && before(p.board_ack, p.snd_nxt) && !before(p.board_ack, p.iss + 1))
		t.seq = p.board_ack;
	std::uint32_t limit = p.mss < room(p) ? p.mss : room(p);
	std::uint32_t len = r.one_in(3) ? p.mss : 1 + r.below(limit);
	// All the board sent acknowledged, or part of it (a partial ACK).
	if (r.one_in(2))
		t.ack = r.one_in(2) ? p.rcv_nxt : p.acked + r.below(p.rcv_nxt - p.acked + 1);
	t.flags = static_cast<byte>(ACK | (r.one_in(2) ? PSH : 0) | extra_flags);
	if (urgent) {
		static const std::uint32_t past[] = {0, 1, 2, 100, 1000, 40000};
		std::uint32_t k = r.below(8);
		t.urg = static_cast<std::uint16_t>(k < 6 ? len + past[k] : k == 6 ? 65535 : r.below(len + 1));
	}
	emit(p, t, stream(p, t.seq, len), stamp);
	if (after(t.seq + len, p.snd_nxt))
		p.snd_nxt = t.seq + len;
}

void ack_variants(Pair &p, Rng &r, std::uint64_t stamp)
{
	TcpFields t = usual(p, stamp);
	switch (r.below(8)) {
	case 0:
		break;
	case 1:
		t.ack = p.acked;  // a duplicate
		break;
	case 2:
		t.ack = p.acked - 1 - r.below(3000);  // below snd_una
		break;
	case 3:
		t.ack = p.acked - (1u << 30) - r.below(1000);  // very old: a challenge ACK
		break;
	case 4:
		t.ack = p.rcv_nxt + 1 + r.below(r.one_in(2) ? 10 : 200000);  // past snd_nxt
		break;
	case 5:
		t.ack = p.rcv_nxt + (1u << 31) + r.below(3);  // half the space away
		break;
	case 6:
		t.ack = p.irs + r.below(3);  // around the board's ISN
		break;
	default:
		t.ack = r.next();
		break;
	}
	if (r.one_in(3))
		t.window = static_cast<std::uint16_t>(r.next());
	emit(p, t, {}, stamp);
}

// SACK blocks of every shape after a duplicate ACK: blocks inside the
// board's flight (so that its scoreboard takes them), empty, reversed,
// past snd_nxt, below snd_una, D-SACK below the ACK or inside the next
// block, overlapping, more than fit (a length past the header's end), across
// the wrap, at random.
// Three duplicate ACKs SACKing all the board's flight but its first
// segment, as a receiver that lost it would send: the board's recovery.
void sack_loss(Pair &p, std::uint64_t stamp)
{
	TcpFields t = usual(p, stamp);
	std::uint32_t segment = p.board_segment ? p.board_segment : p.mss;
	t.options.insert(t.options.end(), {1, 1, 5, 10});
	put32(t.options, p.acked + segment);
	put32(t.options, p.rcv_nxt);
	for (int i = 0; i < 3; i++)
		emit(p, t, {}, stamp);
	s.loss_sacks++;
}

void sack_step(Pair &p, Rng &r, std::uint64_t stamp)
{
	TcpFields t = usual(p, stamp);
	std::uint32_t una = p.acked;
	t.ack = r.one_in(6) ? p.rcv_nxt : una;
	std::uint32_t flight = p.rcv_nxt - una;
	unsigned most = p.ts ? 3 : 4;
	unsigned n = 1 + r.below(most);
	std::vector<std::uint32_t> edges;
	auto inside = [&] {
		std::uint32_t a = flight ? r.below(flight) : 0;
		if (r.one_in(2) && p.mss)
			a -= a % p.mss;
		std::uint32_t b = a + 1 + (flight > a ? r.below(flight - a) : 0);
		if (r.one_in(2) && p.mss && b % p.mss)
			b += p.mss - b % p.mss;
		edges.push_back(una + a);
		edges.push_back(una + (b > flight ? flight : b));
	};
	std::uint32_t shape = r.below(11);
	int claimed = -1;
	if (flight > 2 * p.mss && (shape == 0 || r.one_in(3))) {
		sack_loss(p, stamp);
		return;
	}
	for (unsigned i = 0; i < n; i++) {
		switch (shape) {
		case 0:
		case 1:
			inside();
			break;
		case 2: {  // empty
			std::uint32_t a = una + (flight ? r.below(flight) : 0);
			edges.push_back(a);
			edges.push_back(a);
			break;
		}
		case 3:  // reversed
			inside();
			std::swap(edges[edges.size() - 1], edges[edges.size() - 2]);
			break;
		case 4: {  // past snd_nxt
			std::uint32_t a = p.rcv_nxt + (r.one_in(2) ? 0 : 1 + r.below(100000));
			edges.push_back(a);
			edges.push_back(a + 1 + r.below(3000));
			break;
		}
		case 5: {  // below snd_una (the first a D-SACK)
			std::uint32_t a = una - 1 - r.below(5000);
			edges.push_back(a);
			edges.push_back(a + 1 + r.below(una - a));
			break;
		}
		case 6:  // D-SACK inside the next block
			if (i == 0 && n > 1) {
				inside();
				std::uint32_t a = edges[0], b = edges[1];
				edges.clear();
				edges.push_back(a + (b - a) / 4);
				edges.push_back(a + (b - a) / 2 + 1);
				edges.push_back(a);
				edges.push_back(b);
				i++;
			} else {
				inside();
			}
			break;
		case 7:  // overlapping
			inside();
			if (i > 0) {
				edges[edges.size() - 2] = edges[edges.size() - 3] - (edges[edges.size() - 3] - edges[edges.size() - 4]) / 2;
			}
			break;
		case 8:  // more than fit
			inside();
			claimed = 2 + 8 * static_cast<int>(n + 1 + r.below(3));
			break;
		case 9: {  // across the wrap / half the space away
			std::uint32_t a = una + (1u << 31) - r.below(3000);
			edges.push_back(a);
			edges.push_back(a + 1 + r.below(6000));
			break;
		}
		default:
			edges.push_back(r.next());
			edges.push_back(r.next());
			break;
		}
	}
	std::size_t blocks = edges.size() / 2;
	if (blocks > most)
		blocks = most;
	if (claimed < 0 && r.one_in(12))
		claimed = static_cast<int>(2 + 8 * blocks + 1 + r.below(7));  // a length not 2 + 8n
	t.options.insert(t.options.end(), {1, 1, 5, static_cast<byte>(claimed >= 0 ? claimed : 2 + 8 * blocks)});
	for (std::size_t i = 0; i < blocks * 2; i++)
		put32(t.options, edges[i]);
	if (t.options.size() > 40)
		t.options.resize(40);
	unsigned copies = r.one_in(3) ? 3 : 1;  // three duplicates start recovery
	for (unsigned i = 0; i < copies; i++)
		emit(p, t, {}, stamp);
}

// Data again: a duplicate, an overlap that brings new bytes, a segment
// past a hole, or three segments sent last-first.
void reordered_data(Pair &p, Rng &r, std::uint64_t stamp)
{
	if (p.fin_sent) {
		good_data(p, r, stamp);
		return;
	}
	std::uint32_t sent = sent_bytes(p);
	TcpFields t = usual(p, stamp);
	switch (r.below(4)) {
	case 0: {  // all old: a duplicate
		if (!sent)
			break;
		std::uint32_t k = 1 + r.below(sent < 8000 ? sent : 8000);
		t.seq = p.snd_nxt - k;
		std::uint32_t len = 1 + r.below(k < p.mss ? k : p.mss);
		emit(p, t, stream(p, t.seq, len), stamp);
		return;
	}
	case 1: {  // old and new bytes
		std::uint32_t most = sent < p.mss - 1 ? sent : p.mss - 1;
		std::uint32_t k = most ? 1 + r.below(most) : 0;
		t.seq = p.snd_nxt - k;
		std::uint32_t len = k + 1 + r.below(p.mss - k);
		emit(p, t, stream(p, t.seq, len), stamp);
		p.snd_nxt = t.seq + len;
		return;
	}
	case 2: {  // past a hole
		t.seq = p.snd_nxt + 1 + r.below(3 * p.mss);
		emit(p, t, stream(p, t.seq, 1 + r.below(p.mss)), stamp);
		return;
	}
	default: {  // last-first
		std::uint32_t len = 1 + r.below(p.mss);
		for (int i = 2; i >= 0; i--) {
			t.seq = p.snd_nxt + static_cast<std::uint32_t>(i) * len;
			if (p.ts) {
				t.options.clear();
				t.options = {1, 1, 8, 10};
				put32(t.options, fresh_ts(p, stamp));
				put32(t.options, p.board_tsval);
			}
			emit(p, t, stream(p, t.seq, len), stamp);
		}
		p.snd_nxt += 3 * len;
		return;
	}
	}
	good_data(p, r, stamp);
}

void out_of_window_data(Pair &p, Rng &r, std::uint32_t pick, std::uint64_t stamp)
{
	TcpFields t = usual(p, stamp);
	switch (pick % 6) {
	case 0:
		t.seq = p.board_ack + p.board_wnd + r.below(2000);  // just past the window
		break;
	case 1:
		t.seq = p.snd_nxt + (1u << 31) + r.below(3);
		break;
	case 2:
		t.seq = p.snd_nxt - (1u << 31) + r.below(3);
		break;
	case 3:
		t.seq = p.board_ack - 70000 - r.below(1u << 20);  // long before
		break;
	case 4:
		t.seq = p.iss;  // the SYN's own sequence
		break;
	default:
		t.seq = r.next();
		break;
	}
	emit(p, t, stream(p, t.seq, 1 + r.below(p.mss)), stamp);
}

void reset_step(Pair &p, Rng &r, std::uint64_t stamp)
{
	TcpFields t = usual(p, stamp);
	t.flags = r.one_in(2) ? RST : RST | ACK;
	std::uint32_t wnd = p.board_wnd ? p.board_wnd : 1;
	Bytes payload;
	switch (r.below(8)) {
	case 0:
		t.seq = p.board_ack;  // exactly rcv_nxt: the pair goes
		if (p.ts && r.one_in(2)) {
			t.options = {1, 1, 8, 10};
			put32(t.options, p.ts_last - 1000 - r.below(100000));  // failing PAWS, still a reset
			put32(t.options, p.board_tsval);
		}
		break;
	case 1:
	case 2:
		t.seq = p.board_ack + 1 + r.below(wnd);  // in the window: a challenge ACK
		break;
	case 3:
		t.seq = p.board_ack + wnd + r.below(100000);  // past it
		break;
	case 4:
		t.seq = p.board_ack - 1 - r.below(100000);  // before it
		break;
	case 5:
		t.seq = p.board_ack + 1 + r.below(wnd);
		t.ack = r.next();
		payload = stream(p, t.seq, 1 + r.below(100));
		break;
	case 6:
		t.seq = p.board_ack + 1 + r.below(wnd);
		t.flags = RST | SYN | ACK;
		break;
	default:
		t.seq = r.next();
		break;
	}
	emit(p, t, payload, stamp);
}

void syn_step(Pair &p, Rng &r, std::uint64_t stamp)
{
	TcpFields t = usual(p, stamp);
	static const byte flags[] = {SYN, SYN, SYN | ACK, SYN | FIN, SYN | PSH | ACK, SYN | ECE | CWR};
	t.flags = flags[r.below(6)];
	switch (r.below(5)) {
	case 0:
		break;
	case 1:
		t.seq = p.board_ack + 1 + r.below(p.board_wnd ? p.board_wnd : 1);
		break;
	case 2:
		t.seq = p.iss;
		break;
	case 3:
		t.seq = p.snd_nxt + (1u << 31);
		break;
	default:
		t.seq = r.next();
		break;
	}
	Bytes ts(t.options);
	t.options = {2, 4, 5, 0xb4};
	t.options.insert(t.options.end(), ts.begin(), ts.end());
	emit(p, t, r.one_in(3) ? stream(p, t.seq, 1 + r.below(200)) : Bytes{}, stamp);
}

void fin_step(Pair &p, Rng &r, std::uint64_t stamp)
{
	std::uint32_t pick = r.below(6);
	if (pick < 2 && !p.fin_sent) {
		// We close: the FIN, now and then behind data.
		if (pick == 1) {
			TcpFields t = usual(p, stamp);
			std::uint32_t len = 1 + r.below(p.mss < room(p) ? p.mss : room(p));
			t.flags = FIN | PSH | ACK;
			p.fin_sent = true;
			p.fin_seq = p.snd_nxt + len;
			emit(p, t, stream(p, t.seq, len), stamp);
			p.snd_nxt = p.fin_seq + 1;
		} else {
			send_fin(p, p.snd_nxt, stamp, r.one_in(2));
		}
		return;
	}
	TcpFields t = usual(p, stamp);
	t.flags = FIN | ACK;
	switch (pick) {
	case 2:
		if (p.fin_sent)
			t.seq = p.fin_seq;  // resent
		else
			t.seq = p.snd_nxt + 1 + r.below(3 * p.mss);  // past a hole
		break;
	case 3:
		t.seq = p.board_ack + p.board_wnd + r.below(5000);  // out of the window
		break;
	case 4:
		t.flags = FIN;  // no ACK
		break;
	default:
		t.flags = FIN | URG | PSH | ACK;
		t.urg = static_cast<std::uint16_t>(r.next());
		t.seq = p.fin_sent ? p.fin_seq : p.snd_nxt + r.below(100);
		break;
	}
	emit(p, t, {}, stamp);
}

// Timestamps: stale ones (PAWS), ones half the space away, future ones the
// board takes (and we keep from then on), none on a pair that has them,
// some on one that has none, echoes at random.
void timestamp_step(Pair &p, Rng &r, std::uint64_t stamp)
{
	TcpFields t = usual(p, stamp);
	std::uint32_t now = p.ts_last, tsval = now;
	bool with_data = r.one_in(2) && !p.fin_sent;
	switch (r.below(6)) {
	case 0:
		tsval = now - 1 - r.below(1000);
		break;
	case 1:
		tsval = now + (1u << 31) + r.below(3);
		break;
	case 2:
		tsval = now + 1 + r.below(1u << 20);
		p.ts_last = tsval;
		break;
	case 3:
		t.options.clear();
		break;
	case 4:
		break;
	default:
		tsval = now - (1u << 30);
		break;
	}
	if (!t.options.empty() || !p.ts) {
		t.options = {1, 1, 8, 10};
		put32(t.options, tsval);
		put32(t.options, r.one_in(3) ? r.next() : p.board_tsval);
	}
	Bytes payload = with_data ? stream(p, t.seq, 1 + r.below(p.mss)) : Bytes{};
	emit(p, t, payload, stamp);
}

// Windows: zero (the board probes), one byte, the largest our shift gives,
// shrinking ones.
void window_step(Pair &p, Rng &r, std::uint64_t stamp)
{
	TcpFields t = usual(p, stamp);
	static const std::uint16_t windows[] = {0, 0, 1, 65535, 2, 100};
	std::uint32_t k = r.below(7);
	t.window = k < 6 ? windows[k] : static_cast<std::uint16_t>(r.next());
	emit(p, t, {}, stamp);
}

void odd_flags(Pair &p, Rng &r, std::uint64_t stamp)
{
	TcpFields t = usual(p, stamp);
	static const byte flags[] = {0, PSH, PSH | URG | FIN, ECE | ACK | PSH, CWR | ACK | PSH, 0xFF & ~(SYN | RST), URG};
	t.flags = flags[r.below(7)];
	t.urg = static_cast<std::uint16_t>(r.next());
	emit(p, t, stream(p, t.seq, r.below(p.mss)), stamp);
}

void open_step(Pair &p, Rng &r, std::uint64_t stamp)
{
	std::uint32_t pick = r.below(100);
	if (pick < 22)
		good_data(p, r, stamp);
	else if (pick < 31)
		ack_variants(p, r, stamp);
	else if (pick < 43)
		p.sack ? sack_step(p, r, stamp) : ack_variants(p, r, stamp);
	else if (pick < 51)
		reordered_data(p, r, stamp);
	else if (pick < 56)
		out_of_window_data(p, r, pick, stamp);
	else if (pick < 60)
		good_data(p, r, stamp, URG, true);
	else if (pick < 64)
		reset_step(p, r, stamp);
	else if (pick < 67)
		syn_step(p, r, stamp);
	else if (pick < 74)
		fin_step(p, r, stamp);
	else if (pick < 80)
		p.ts || r.one_in(3) ? timestamp_step(p, r, stamp) : good_data(p, r, stamp);
	else if (pick < 85)
		window_step(p, r, stamp);
	else if (pick < 88)
		odd_flags(p, r, stamp);
	else
		ack_now(p, stamp);
}

// Into a pair seen closing or closed (TIME-WAIT on one side or the other):
// a SYN with a higher sequence (it may reopen: a new pair), a lower one,
// an RST in and out of the window, the FIN again, data, a stale timestamp.
void closed_step(Pair &p, Rng &r, std::uint64_t stamp)
{
	std::uint32_t pick = r.below(7);
	if (pick == 0 && !p.board_active) {
		std::uint32_t iss = p.snd_nxt + 1 + r.below(1u << 20);
		std::uint16_t bport = p.bport, pport = p.pport;
		open_pair(r, stamp, bport, pport, iss);
		return;
	}
	TcpFields t = usual(p, stamp);
	switch (pick) {
	case 0:
	case 1:
		t.flags = SYN;
		t.seq = pick ? p.iss + r.below(1000) : p.snd_nxt + 1 + r.below(100000);
		break;
	case 2:
		t.flags = RST;
		t.seq = r.one_in(2) ? p.board_ack : p.board_ack + 1 + r.below(1000);
		break;
	case 3:
		t.flags = FIN | ACK;
		t.seq = p.fin_sent ? p.fin_seq : p.snd_nxt;
		break;
	case 4:
		emit(p, t, stream(p, t.seq, 1 + r.below(p.mss)), stamp);
		return;
	case 5:
		if (p.ts) {
			t.options = {1, 1, 8, 10};
			put32(t.options, p.ts_last - 1 - r.below(5000));
			put32(t.options, p.board_tsval);
		}
		break;
	default:
		t.ack = p.rcv_nxt + 1 + r.below(1000);
		break;
	}
	emit(p, t, {}, stamp);
}

void maybe_closed(Pair &p, std::uint64_t stamp)
{
	if (p.phase == Phase::open && p.fin_sent && p.board_fin && p.board_ack == p.fin_seq + 1 && p.acked == p.rcv_nxt)
		set_phase(p, Phase::closed, stamp);
}

}  // namespace

void setup(const Endpoint &me, const Endpoint &board, const Settings &settings, SendFn send)
{
	s = State();
	s.me = me;
	s.board = board;
	s.settings = settings;
	s.send = std::move(send);
	s.answers = Rng(settings.seed);
	s.active = true;
}

void set_clock(std::uint64_t units_per_ms) { s.units = units_per_ms ? units_per_ms : 1; }

bool active() { return s.active; }

bool on_frame(const Bytes &frame, std::uint64_t stamp)
{
	Segment g;
	if (!s.active || !parse(frame, &g))
		return false;
	Pair *p = find(g.sport, g.dport);
	if (s.mode == Mode::resetting) {
		// Whatever the board still sends: a host that forgot the pair.
		reset_reply(g, stamp);
		if (p)
			set_phase(*p, Phase::gone, stamp);
		return true;
	}
	if (!p) {
		if ((g.flags & (SYN | ACK | RST)) == SYN && s.mode == Mode::fuzzing) {
			for (std::uint16_t port : s.settings.accepting)
				if (port == g.dport) {
					board_syn(g, stamp);
					break;
				}
		}
		return true;
	}
	if (g.flags & RST) {
		s.reset_by_board++;
		set_phase(*p, Phase::gone, stamp);
		return true;
	}
	if (p->phase == Phase::syn_sent) {
		syn_sent_step(*p, g, stamp);
		return true;
	}
	if (p->phase == Phase::syn_received) {
		if ((g.flags & (SYN | ACK)) == SYN) {
			resend_synack(*p, stamp);
			return true;
		}
		if (!(g.flags & ACK) || g.ack != p->iss + 1)
			return true;
		set_phase(*p, Phase::open, stamp);
	}
	if ((g.flags & SYN) && (g.flags & ACK)) {
		// Our ACK of its SYN-ACK was taken for something else: again.
		ack_now(*p, stamp);
		return true;
	}
	if (g.flags & ACK) {
		p->board_ack = g.ack;
		p->board_wnd = static_cast<std::uint32_t>(g.window) << p->board_wscale;
	}
	if (g.has_ts && p->ts)
		p->board_tsval = g.tsval;
	std::uint32_t end = g.seq + static_cast<std::uint32_t>(g.len) + ((g.flags & FIN) ? 1 : 0);
	bool resent = before(g.seq, p->rcv_nxt) && (g.len || (g.flags & FIN));
	bool fresh_fin = false;
	if (!after(g.seq, p->rcv_nxt) && after(end, p->rcv_nxt)) {
		p->rcv_nxt = end;
		if (g.flags & FIN) {
			p->board_fin = true;
			fresh_fin = true;
		}
	}
	bool probe = !g.len && !(g.flags & FIN) && g.seq == p->rcv_nxt - 1;  // keepalive or window probe
	if (g.len && !resent && g.len > p->board_segment)
		p->board_segment = static_cast<unsigned>(g.len);
	if (s.mode == Mode::finishing) {
		if (p->fin_sent && p->board_ack != p->fin_seq + 1 && (g.flags & ACK) && p->fin_resends < 8 &&
		    p->phase == Phase::open) {
			// Our FIN was not where the board's data ends: there now.
			p->fin_resends++;
			send_fin(*p, g.ack, stamp);
		} else if (g.len || (g.flags & FIN) || probe) {
			if (p->board_fin && !p->fin_sent)
				send_fin(*p, p->board_ack, stamp);
			else
				ack_now(*p, stamp);
		}
		maybe_closed(*p, stamp);
		return true;
	}
	if (fresh_fin && !p->fin_sent && s.answers.one_in(3)) {
		// Our FIN crossing the board's, its FIN not yet acknowledged:
		// CLOSING on the board.
		send_fin(*p, p->board_ack, stamp, false);
		return true;
	}
	if (p->sack && g.len && !resent && p->board_segment &&
	    p->rcv_nxt - p->acked > 4 * p->board_segment && s.answers.one_in(3)) {
		sack_loss(*p, stamp);
	} else if (resent && !(g.flags & FIN) && !s.answers.one_in(4)) {
		// A resend acknowledged up to its end only: the board stays in
		// recovery (or loss) until a later ACK takes the rest.
		TcpFields t = usual(*p, stamp);
		std::uint32_t upto = g.seq + static_cast<std::uint32_t>(g.len);
		if (after(upto, t.ack) && !after(upto, p->rcv_nxt))
			t.ack = upto;
		emit(*p, t, {}, stamp);
	} else if (resent || probe || (fresh_fin && !s.answers.one_in(p->fin_sent ? 2 : 4)) ||
		   (g.len && s.answers.one_in(8))) {
		ack_now(*p, stamp);
	}
	maybe_closed(*p, stamp);
	return true;
}

void step(std::uint64_t seed, std::uint64_t stamp)
{
	Rng r(seed);
	std::vector<Pair *> live, closing;
	for (Pair &p : s.pairs) {
		if ((p.phase == Phase::syn_sent || p.phase == Phase::syn_received) && stamp - p.since > 3000 * s.units)
			p.phase = Phase::gone;
		if (p.phase == Phase::open || p.phase == Phase::syn_sent || p.phase == Phase::syn_received)
			live.push_back(&p);
		else if (stamp - p.since < 70000 * s.units && (p.phase == Phase::closed || p.fin_sent || p.board_fin))
			closing.push_back(&p);
	}
	if (s.settings.listeners.empty())
		return;
	if (live.size() < s.settings.max_pairs && (live.empty() || r.one_in(12))) {
		std::uint16_t bport = s.settings.listeners[r.below(static_cast<std::uint32_t>(s.settings.listeners.size()))];
		std::uint16_t pport = static_cast<std::uint16_t>(42000 + s.next_port++ % 8000);
		open_pair(r, stamp, bport, pport, r.one_in(4) ? 0u - 1 - r.below(30000) : r.next());
		return;
	}
	if (!closing.empty() && r.one_in(8)) {
		closed_step(*closing[r.below(static_cast<std::uint32_t>(closing.size()))], r, stamp);
		return;
	}
	std::vector<Pair *> open;
	for (Pair *p : live)
		if (p->phase == Phase::open)
			open.push_back(p);
	if (open.empty())
		return;
	Pair &p = *open[r.below(static_cast<std::uint32_t>(open.size()))];
	open_step(p, r, stamp);
	maybe_closed(p, stamp);
}

void finish(std::uint64_t stamp)
{
	s.mode = Mode::finishing;
	for (Pair &p : s.pairs) {
		if (p.phase != Phase::open)
			continue;
		if (!p.fin_sent)
			send_fin(p, p.board_ack, stamp);
		else
			ack_now(p, stamp);
	}
}

void reset(std::uint64_t stamp)
{
	s.mode = Mode::resetting;
	for (Pair &p : s.pairs) {
		// Closed ones are left to the board's TIME-WAIT, but where our
		// FIN came first the board's last ACK may still wait for ours
		// (LAST-ACK with a resend far off): those get the RST too.
		if (p.phase == Phase::gone || (p.phase == Phase::closed && !p.fin_first))
			continue;
		TcpFields t;
		t.sport = p.pport;
		t.dport = p.bport;
		t.window = 0;
		if (p.phase == Phase::open) {
			t.seq = p.board_ack;
			t.flags = RST;
		} else {
			t.seq = p.iss + 1;
			t.ack = p.rcv_nxt;
			t.flags = RST | ACK;
		}
		emit(p, t, {}, stamp);
		p.phase = Phase::gone;
	}
}

std::string summary()
{
	return std::to_string(s.opened) + " pairs opened by the peer, " + std::to_string(s.board_opened) +
	       " by the board, " + std::to_string(s.established) + " established, " + std::to_string(s.closed) +
	       " seen closed, " + std::to_string(s.reset_by_board) + " reset by the board, " +
	       std::to_string(s.loss_sacks) + " losses SACKed, " + std::to_string(s.segments) + " segments";
}

}  // namespace wire_pairs
