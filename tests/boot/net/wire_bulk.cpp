// The scripted peer's bulk TCP (wire_bulk.h). Nothing is lost on the
// lockstep wire, so the peer keeps no retransmission timer: a segment the
// board did not take shows as a transfer that never ends, which the
// step's time limit reports.
#include "wire_bulk.h"

#include <cstring>
#include <map>

using namespace wire_kit;

namespace wire_bulk {

namespace {

enum : byte { FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16, ECE = 64, CWR = 128 };
// With this fixed start the file's byte at offset n has sequence number kIsn + 1 + n, because the
// SYN takes kIsn itself.
constexpr std::uint32_t kIsn = 0x10000000;
constexpr std::uint16_t kPeerPort = 40001;
constexpr unsigned kWindowScale = 7;
constexpr std::uint16_t kWindow = 2048;  // 256 KiB scaled
constexpr unsigned kTimestampBytes = 12;

// The sender goes from syn_sent to established to done, the receiver from listen through
// syn_received and established to done. A failed handshake or a reset goes straight to done.
enum class Phase { idle, syn_sent, listen, syn_received, established, done };

using Segment = TcpSeen;

// The one transfer's whole state, shared by the functions below and replaced as a whole by
// start(). snd_una is the oldest byte not yet acknowledged, snd_nxt the next to send and rcv_nxt
// the next expected from the board.
struct Connection {
	Phase phase = Phase::idle;
	bool sending = false;
	Endpoint me, board;
	std::uint16_t my_port = 0, board_port = 0;
	std::uint64_t units_per_ms = 1;
	SendFn send;
	Bytes file;
	std::uint32_t snd_una = 0, snd_nxt = 0, rcv_nxt = 0;
	std::uint32_t board_window = 0;
	unsigned board_wscale = 0, payload = 1448;
	std::uint32_t board_ts = 0;
	bool fin_sent = false, board_fin = false;
	std::size_t received = 0;
	unsigned unacked_segments = 0;
	// The receiver's out-of-order data by sequence number, and the ranges
	// it reports, the newest first.
	std::map<std::uint32_t, Bytes> out_of_order;
	std::vector<std::pair<std::uint32_t, std::uint32_t>> sack_blocks;
	unsigned data_segments = 0, drop = 0;
	bool ecn = false, ecn_on = false, board_sack = false, fill = false;
	std::string error;
} c;

void put32(Bytes &b, std::uint32_t v)
{
	for (int s = 24; s >= 0; s -= 8)
		b.push_back(static_cast<byte>(v >> s));
}

// The board's TCP segment to us, or false for any other frame.
bool parse(const Bytes &frame, Segment *s)
{
	if (!parse_tcp(frame, s) || s->src != c.board.ip || s->dst != c.me.ip)
		return false;
	// While listening, board_port is 0 and any source port passes; the SYN then fixes it.
	return s->dport == c.my_port && (!c.board_port || s->sport == c.board_port);
}

// Does not advance snd_nxt: the caller adds the length, or one for a FIN.
void transmit(std::uint32_t seq, byte flags, const byte *data, std::size_t len, std::uint64_t stamp)
{
	TcpFields f;
	f.sport = c.my_port;
	f.dport = c.board_port;
	f.seq = seq;
	f.ack = (flags & ACK) ? c.rcv_nxt : 0;
	f.flags = flags;
	f.window = kWindow;
	std::uint32_t tsval = static_cast<std::uint32_t>(stamp / c.units_per_ms);
	if (flags & SYN) {
		// MSS 1460 (0x05b4), SACK permitted and timestamps, then a NOP and the window scale: 20
		// bytes, the multiple of 4 a TCP header needs.
		f.options = {2, 4, 0x05, 0xb4, 4, 2, 8, 10};
		put32(f.options, tsval);
		put32(f.options, c.board_ts);
		f.options.insert(f.options.end(), {1, 3, 3, kWindowScale});
		// The window in a SYN is never scaled, so it goes out as a plain 16-bit value.
		f.window = 65535;
	} else {
		f.options = {1, 1, 8, 10};
		put32(f.options, tsval);
		put32(f.options, c.board_ts);
		if (!c.sack_blocks.empty() && (flags & ACK)) {
			// Two NOPs keep the alignment. With 3 blocks the options come to 12 + 4 + 24 = 40
			// bytes, the most a TCP header holds.
			f.options.insert(f.options.end(), {1, 1, 5, static_cast<byte>(2 + 8 * c.sack_blocks.size())});
			for (const auto &b : c.sack_blocks) {
				put32(f.options, b.first);
				put32(f.options, b.second);
			}
		}
	}
	// A SYN asks for ECN with ECE and CWR together; a SYN-ACK grants it with ECE alone.
	if (c.ecn_on && (flags & SYN))
		f.flags |= (flags & ACK) ? ECE : ECE | CWR;
	Ipv4Fields ip;
	ip.src = c.me.ip;
	ip.dst = c.board.ip;
	ip.protocol = 6;
	ip.frag = 0x4000;
	c.send(ethernet(c.board.mac, c.me.mac, 0x0800, ipv4_datagram(ip, tcp_segment(ip.src, ip.dst, f, Bytes(data, data + len)))),
	       stamp);
}

std::uint32_t data_end() { return kIsn + 1 + static_cast<std::uint32_t>(c.file.size()); }

// As much of the file as the board's window takes, then the FIN.
void fill_window(std::uint64_t stamp)
{
	// Until the file's end (the FIN, once sent, is past it); with fill, to
	// the window's last byte.
	while (c.snd_nxt - kIsn - 1 < c.file.size() &&
	       (c.snd_nxt - c.snd_una + c.payload <= c.board_window || (c.fill && c.snd_nxt - c.snd_una < c.board_window))) {
		// With a window of 4000 and a payload of 1448, two segments put 2896 bytes in flight and a
		// third would not fit. With fill, a segment of the remaining 1104 follows.
		std::uint32_t off = c.snd_nxt - kIsn - 1;
		std::size_t len = c.file.size() - off < c.payload ? c.file.size() - off : c.payload;
		if (len > c.board_window - (c.snd_nxt - c.snd_una))
			len = c.board_window - (c.snd_nxt - c.snd_una);
		byte flags = ACK | (off + len == c.file.size() ? PSH : 0);
		transmit(c.snd_nxt, flags, &c.file[off], len, stamp);
		c.snd_nxt += static_cast<std::uint32_t>(len);
	}
	// The FIN waits until the board has acknowledged all the data. For SIZE 0 that holds as soon
	// as the handshake is over.
	if (c.snd_nxt == data_end() && c.snd_una == data_end() && !c.fin_sent) {
		transmit(c.snd_nxt, FIN | ACK, nullptr, 0, stamp);
		c.snd_nxt++;
		c.fin_sent = true;
	}
}

void sender_step(const Segment &s, std::uint64_t stamp)
{
	if (c.phase == Phase::syn_sent) {
		if ((s.flags & (SYN | ACK)) != (SYN | ACK) || s.ack != kIsn + 1) {
			c.error = "the board did not answer the SYN with a SYN-ACK";
			c.phase = Phase::done;
			return;
		}
		c.rcv_nxt = s.seq + 1;
		c.snd_una = kIsn + 1;
		c.board_wscale = s.has_wscale ? s.wscale : 0;
		// The SYN-ACK's window is taken unscaled; the shift applies from the next ACK on.
		c.board_window = s.window;
		if (s.mss)
			c.payload = (s.mss < 1460 ? s.mss : 1460) - kTimestampBytes;
		c.phase = Phase::established;
		transmit(c.snd_nxt, ACK, nullptr, 0, stamp);
		fill_window(stamp);
		return;
	}
	if (s.flags & ACK) {
		// The signed difference survives sequence wrap-around and keeps an older ACK from moving
		// snd_una back.
		if (static_cast<std::int32_t>(s.ack - c.snd_una) > 0)
			c.snd_una = s.ack;
		// Taken even when the ACK number stands still, so that a pure window update lets
		// fill_window go on.
		c.board_window = s.window << c.board_wscale;
	}
	if (s.flags & FIN) {
		c.rcv_nxt = s.seq + static_cast<std::uint32_t>(s.len) + 1;
		c.board_fin = true;
		transmit(c.snd_nxt, ACK, nullptr, 0, stamp);
	}
	fill_window(stamp);
	if (c.board_fin && c.fin_sent && c.snd_una == data_end() + 1)
		c.phase = Phase::done;
}

// In-order bytes of the board's, checked against the file.
void take(const byte *data, std::size_t len)
{
	// The length is tested first, so that memcmp never reads past the file's end.
	if (c.received + len > c.file.size() || std::memcmp(data, &c.file[c.received], len))
		c.error = "the board's bytes differ from the file at offset " + std::to_string(c.received);
	c.received += len;
	c.rcv_nxt += static_cast<std::uint32_t>(len);
}

// A segment beyond rcv_nxt: kept, and its range reported first, merged
// with the blocks it touches (at most 3 fit beside the timestamps).
void hold_out_of_order(const Segment &s)
{
	std::uint32_t start = s.seq, end = s.seq + static_cast<std::uint32_t>(s.len);
	// A segment that starts where a kept one does replaces it only when longer.
	auto &kept = c.out_of_order[s.seq];
	if (kept.size() < s.len)
		kept.assign(s.data, s.data + s.len);
	if (!c.board_sack)
		return;
	auto before = [](std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; };
	// Ranges that merely touch merge too: a block 3000..4448 and a segment 4448..5896 become
	// 3000..5896, which goes to the front.
	for (auto it = c.sack_blocks.begin(); it != c.sack_blocks.end();)
		if (!before(it->second, start) && !before(end, it->first)) {
			start = before(it->first, start) ? it->first : start;
			end = before(end, it->second) ? it->second : end;
			it = c.sack_blocks.erase(it);
		} else
			++it;
	c.sack_blocks.insert(c.sack_blocks.begin(), {start, end});
	// Only the report of the oldest range is dropped; its data stays in out_of_order.
	if (c.sack_blocks.size() > 3)
		c.sack_blocks.resize(3);
}

void forget_acked_blocks()
{
	for (auto it = c.sack_blocks.begin(); it != c.sack_blocks.end();)
		if (static_cast<std::int32_t>(it->first - c.rcv_nxt) <= 0)
			it = c.sack_blocks.erase(it);
		else
			++it;
}

void receiver_step(const Segment &s, std::uint64_t stamp)
{
	if (c.phase == Phase::listen) {
		if (!(s.flags & SYN))
			return;
		c.board_port = s.sport;
		c.rcv_nxt = s.seq + 1;
		c.snd_nxt = kIsn + 1;
		c.board_sack = s.sack_ok;
		c.ecn_on = c.ecn && (s.flags & (ECE | CWR)) == (ECE | CWR);
		c.phase = Phase::syn_received;
		transmit(kIsn, SYN | ACK, nullptr, 0, stamp);
		return;
	}
	// No return here: the ACK that completes the handshake may already carry data.
	if (c.phase == Phase::syn_received && (s.flags & ACK) && s.ack == kIsn + 1)
		c.phase = Phase::established;
	// Counts from 1, so drop=0 loses nothing. The segment goes unanswered, and when the board
	// sends it again it has a later number and is taken.
	if (s.len && ++c.data_segments == c.drop)
		return;  // lost on the wire
	if (s.len) {
		std::int32_t ahead = static_cast<std::int32_t>(s.seq - c.rcv_nxt);
		if (ahead > 0) {
			hold_out_of_order(s);
			// This ACK repeats the unchanged rcv_nxt at once, which tells the board about the gap.
			transmit(c.snd_nxt, ACK, nullptr, 0, stamp);
			return;
		}
		if (ahead < 0) {
			transmit(c.snd_nxt, ACK, nullptr, 0, stamp);
			return;
		}
		take(s.data, s.len);
		bool filled = false;
		// Each take() moves rcv_nxt, which may make the next kept segment in order: with 2448 and
		// 3896 held, the arrival of 1000..2448 delivers all up to 5344.
		for (auto it = c.out_of_order.begin(); it != c.out_of_order.end() && it->first == c.rcv_nxt;) {
			take(it->second.data(), it->second.size());
			it = c.out_of_order.erase(it);
			filled = true;
		}
		if (filled)
			forget_acked_blocks();
		if (++c.unacked_segments >= 2 || (s.flags & PSH) || filled || !c.out_of_order.empty()) {
			transmit(c.snd_nxt, ACK, nullptr, 0, stamp);
			c.unacked_segments = 0;
		}
	}
	// Only a FIN that directly follows the bytes taken so far counts; one beyond a gap is passed
	// over.
	if ((s.flags & FIN) && s.seq + s.len == c.rcv_nxt && !c.board_fin) {
		c.rcv_nxt++;
		c.board_fin = true;
		if (c.received != c.file.size())
			c.error = "the board closed after " + std::to_string(c.received) + " bytes";
		transmit(c.snd_nxt, FIN | ACK, nullptr, 0, stamp);
		c.snd_nxt++;
		c.fin_sent = true;
		return;
	}
	// snd_nxt is past our FIN by now, so this ACK covers it.
	if (c.fin_sent && (s.flags & ACK) && s.ack == c.snd_nxt)
		c.phase = Phase::done;
}

}  // namespace

bool start(const std::vector<std::string> &words, const Endpoint &me, const Endpoint &board, std::uint64_t stamp,
	   std::uint64_t units_per_ms, SendFn send)
{
	if (words.size() < 4 || (words[1] != "send" && words[1] != "receive"))
		return false;
	// Clears whatever an earlier transfer left. If an option is then refused, the phase stays idle
	// and on_frame takes no frames.
	c = Connection();
	for (std::size_t i = 4; i < words.size(); i++) {
		std::size_t eq = words[i].find('=');
		std::string key = words[i].substr(0, eq), value = eq == std::string::npos ? "" : words[i].substr(eq + 1);
		if (key == "drop")
			c.drop = static_cast<unsigned>(std::stoul(value));
		else if (key == "ecn")
			c.ecn = value == "1";
		else if (key == "fill")
			c.fill = value == "1";
		else if (key != "within")
			return false;
	}
	c.sending = words[1] == "send";
	c.me = me;
	c.board = board;
	c.units_per_ms = units_per_ms ? units_per_ms : 1;
	// Must be set before the SYN below, which goes out through it.
	c.send = std::move(send);
	c.file = pattern_bytes(std::stoul(words[3], nullptr, 0), 1);
	std::uint16_t port = static_cast<std::uint16_t>(std::stoul(words[2], nullptr, 0));
	if (c.sending) {
		c.my_port = kPeerPort;
		c.board_port = port;
		c.snd_nxt = kIsn + 1;
		c.ecn_on = c.ecn;
		c.phase = Phase::syn_sent;
		transmit(kIsn, SYN, nullptr, 0, stamp);
	} else {
		c.my_port = port;
		c.phase = Phase::listen;
	}
	return true;
}

bool on_frame(const Bytes &frame, std::uint64_t stamp)
{
	Segment s;
	if (c.phase == Phase::idle || c.phase == Phase::done || !parse(frame, &s))
		return false;
	// Stored before the step runs, so that the answer echoes this frame's timestamp.
	if (s.has_ts)
		c.board_ts = s.tsval;
	if (s.flags & RST) {
		c.error = "the board reset the connection";
		c.phase = Phase::done;
		return true;
	}
	if (c.sending)
		sender_step(s, stamp);
	else
		receiver_step(s, stamp);
	return true;
}

// Also true after a failed handshake or a reset, so success needs an empty error() as well.
bool done() { return c.phase == Phase::done; }
std::string error() { return c.error; }

}  // namespace wire_bulk
