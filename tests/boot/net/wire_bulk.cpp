// The scripted peer's bulk TCP (wire_bulk.h). Nothing is lost on the
// lockstep wire, so the peer keeps no retransmission timer: a segment the
// board did not take shows as a transfer that never ends, which the
// step's time limit reports.
#include "wire_bulk.h"

#include <cstring>

using namespace wire_kit;

namespace wire_bulk {

namespace {

enum : byte { FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16 };
constexpr std::uint32_t kIsn = 0x10000000;
constexpr std::uint16_t kPeerPort = 40001;
constexpr unsigned kWindowScale = 7;
constexpr std::uint16_t kWindow = 2048;  // 256 KiB scaled
constexpr unsigned kTimestampBytes = 12;

enum class Phase { idle, syn_sent, listen, syn_received, established, done };

using Segment = TcpSeen;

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
	return s->dport == c.my_port && (!c.board_port || s->sport == c.board_port);
}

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
		f.options = {2, 4, 0x05, 0xb4, 4, 2, 8, 10};
		put32(f.options, tsval);
		put32(f.options, c.board_ts);
		f.options.insert(f.options.end(), {1, 3, 3, kWindowScale});
		f.window = 65535;
	} else {
		f.options = {1, 1, 8, 10};
		put32(f.options, tsval);
		put32(f.options, c.board_ts);
	}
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
	// Until the file's end (the FIN, once sent, is past it).
	while (c.snd_nxt - kIsn - 1 < c.file.size() && c.snd_nxt - c.snd_una + c.payload <= c.board_window) {
		std::uint32_t off = c.snd_nxt - kIsn - 1;
		std::size_t len = c.file.size() - off < c.payload ? c.file.size() - off : c.payload;
		byte flags = ACK | (off + len == c.file.size() ? PSH : 0);
		transmit(c.snd_nxt, flags, &c.file[off], len, stamp);
		c.snd_nxt += static_cast<std::uint32_t>(len);
	}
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
		c.board_window = s.window;
		if (s.mss)
			c.payload = (s.mss < 1460 ? s.mss : 1460) - kTimestampBytes;
		c.phase = Phase::established;
		transmit(c.snd_nxt, ACK, nullptr, 0, stamp);
		fill_window(stamp);
		return;
	}
	if (s.flags & ACK) {
		if (static_cast<std::int32_t>(s.ack - c.snd_una) > 0)
			c.snd_una = s.ack;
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

void receiver_step(const Segment &s, std::uint64_t stamp)
{
	if (c.phase == Phase::listen) {
		if (!(s.flags & SYN))
			return;
		c.board_port = s.sport;
		c.rcv_nxt = s.seq + 1;
		c.snd_nxt = kIsn + 1;
		c.phase = Phase::syn_received;
		transmit(kIsn, SYN | ACK, nullptr, 0, stamp);
		return;
	}
	if (c.phase == Phase::syn_received && (s.flags & ACK) && s.ack == kIsn + 1)
		c.phase = Phase::established;
	if (s.len) {
		if (s.seq != c.rcv_nxt) {
			transmit(c.snd_nxt, ACK, nullptr, 0, stamp);
			return;
		}
		if (c.received + s.len > c.file.size() || std::memcmp(s.data, &c.file[c.received], s.len))
			c.error = "the board's bytes differ from the file at offset " + std::to_string(c.received);
		c.received += s.len;
		c.rcv_nxt += static_cast<std::uint32_t>(s.len);
		if (++c.unacked_segments >= 2 || (s.flags & PSH)) {
			transmit(c.snd_nxt, ACK, nullptr, 0, stamp);
			c.unacked_segments = 0;
		}
	}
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
	if (c.fin_sent && (s.flags & ACK) && s.ack == c.snd_nxt)
		c.phase = Phase::done;
}

}  // namespace

bool start(const std::vector<std::string> &words, const Endpoint &me, const Endpoint &board, std::uint64_t stamp,
	   std::uint64_t units_per_ms, SendFn send)
{
	if (words.size() != 4 || (words[1] != "send" && words[1] != "receive"))
		return false;
	c = Connection();
	c.sending = words[1] == "send";
	c.me = me;
	c.board = board;
	c.units_per_ms = units_per_ms ? units_per_ms : 1;
	c.send = std::move(send);
	c.file = pattern_bytes(std::stoul(words[3], nullptr, 0), 1);
	std::uint16_t port = static_cast<std::uint16_t>(std::stoul(words[2], nullptr, 0));
	if (c.sending) {
		c.my_port = kPeerPort;
		c.board_port = port;
		c.snd_nxt = kIsn + 1;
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

bool done() { return c.phase == Phase::done; }
std::string error() { return c.error; }

}  // namespace wire_bulk
