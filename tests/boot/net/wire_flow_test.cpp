// The capture checker's judgement of SACK blocks (wire_flow.h,
// tcp.sack_newest) on short made-up captures: the peer 10.0.0.2:5000
// sends numbered 1000-byte segments A to E (B and D lost, so C and E
// arrive out of order) to the board 10.0.0.1:80, which acknowledges them.
#include "wire_flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wire_kit;

namespace {

constexpr std::uint32_t peer_isn = 1000, board_isn = 5000;

struct Range {
	std::uint32_t start, end;
};
// The peer's data segments, by letter.
Range segment(char letter)
{
	std::uint32_t start = peer_isn + 1 + static_cast<std::uint32_t>(letter - 'A') * 1000;
	return {start, start + 1000};
}

std::uint32_t address(int host) { return 0x0000000a | static_cast<std::uint32_t>(host) << 24; }

Bytes frame(bool from_board, const TcpFields &t, std::size_t len)
{
	Mac board{{0x00, 0x0c, 0x42, 0, 0, 1}}, peer{{0x02, 0, 0, 0, 0, 2}};
	std::uint32_t src = address(from_board ? 1 : 2), dst = address(from_board ? 2 : 1);
	Ipv4Fields ip;
	ip.src = src;
	ip.dst = dst;
	ip.protocol = 6;
	return ethernet(from_board ? peer : board, from_board ? board : peer, 0x0800,
			ipv4_datagram(ip, tcp_segment(src, dst, t, Bytes(len, 0x5a))));
}

// A capture: the handshake (both sides permit SACK), then the steps.
struct Capture {
	std::vector<Record> records;
	std::uint64_t now = 0;

	Capture()
	{
		TcpFields syn;
		syn.sport = 5000;
		syn.dport = 80;
		syn.seq = peer_isn;
		syn.flags = 2;
		syn.options = {2, 4, 0x05, 0xb4, 4, 2};
		add(frame(false, syn, 0));
		TcpFields synack;
		synack.sport = 80;
		synack.dport = 5000;
		synack.seq = board_isn;
		synack.ack = peer_isn + 1;
		synack.flags = 2 | 16;
		synack.options = {2, 4, 0x05, 0xb4, 4, 2};
		add(frame(true, synack, 0));
	}
	void add(Bytes f) { records.push_back({now += 10, std::move(f)}); }
	// The peer's segment LETTER (again, for a duplicate).
	void data(char letter)
	{
		TcpFields t;
		t.sport = 5000;
		t.dport = 80;
		t.seq = segment(letter).start;
		t.ack = board_isn + 1;
		t.flags = 16;
		add(frame(false, t, 1000));
	}
	// The board's ACK up to the end of segment UPTO with SACK blocks for
	// the segments named, in that order; its record's index.
	std::size_t ack(char upto, const std::string &blocks)
	{
		TcpFields t;
		t.sport = 80;
		t.dport = 5000;
		t.seq = board_isn + 1;
		t.ack = segment(upto).end;
		t.flags = 16;
		if (!blocks.empty()) {
			t.options = {1, 1, 5, static_cast<byte>(2 + 8 * blocks.size())};
			for (char b : blocks)
				for (std::uint32_t v : {segment(b).start, segment(b).end})
					for (int shift = 24; shift >= 0; shift -= 8)
						t.options.push_back(static_cast<byte>(v >> shift));
		}
		add(frame(true, t, 0));
		return records.size() - 1;
	}
};

// The record's tcp.sack_newest, or "-" when it carries none.
std::string judged(const Capture &c, std::size_t n)
{
	const auto fields = wire_flow::annotate(c.records);
	for (const std::string &f : fields[n])
		if (f.rfind("tcp.sack_newest=", 0) == 0)
			return f.substr(16);
	return "-";
}

}  // namespace

// The board takes a connection's frames in the order they reached its port,
// but may build its ACK for one before the next has arrived: that ACK is
// not judged by the later segment, the next one (which shows it) is.
TEST(WireFlowSackNewest, AnAckBuiltBeforeTheNextSegmentArrivedIsJudgedByWhatItHad)
{
	Capture c;
	c.data('A');
	c.data('C');
	std::size_t before = c.ack('A', "");
	std::size_t after = c.ack('A', "C");
	EXPECT_EQ(judged(c, before), "-");
	EXPECT_EQ(judged(c, after), "ok");
}

struct Case {
	const char *what;
	const char *steps;  // letters: the peer's segments; "ack:UPTO:BLOCKS" the board's ACK
	const char *expected;  // the last ACK's judgement
};

class WireFlowSackNewestCase : public testing::TestWithParam<Case> {};

TEST_P(WireFlowSackNewestCase, TheLastAck)
{
	const Case &k = GetParam();
	Capture c;
	std::size_t last = 0;
	std::string steps = k.steps;
	for (std::size_t i = 0; i < steps.size();) {
		std::size_t end = steps.find(' ', i);
		if (end == std::string::npos)
			end = steps.size();
		std::string step = steps.substr(i, end - i);
		if (step.rfind("ack:", 0) == 0)
			last = c.ack(step[4], step.size() > 6 ? step.substr(6) : "");
		else
			c.data(step[0]);
		i = end + 1;
	}
	EXPECT_EQ(judged(c, last), k.expected) << k.what;
}

INSTANTIATE_TEST_SUITE_P(
	Cases, WireFlowSackNewestCase,
	testing::Values(
		Case{"the newest out-of-order segment in the first block", "A ack:A C ack:A:C E ack:A:EC", "ok"},
		Case{"the newest out-of-order segment behind an older block", "A ack:A C ack:A:C E ack:A:CE", "bad"},
		Case{"several taken at once: the newest leads", "A C E ack:A:EC", "ok"},
		Case{"a lone duplicate reported first (D-SACK)", "A ack:A A ack:A:A", "ok"},
		Case{"a lone duplicate reported behind another block", "A ack:A C ack:A:C A ack:A:CA", "bad"},
		Case{"a duplicate that came before the ACK of its first copy left is shown by the next ACK's D-SACK",
		     "A ack:A C C ack:A:C ack:A:CC", "ok"},
		Case{"a duplicate below the ACK reported behind another block", "A ack:A C A ack:A:C ack:A:CA", "bad"},
		Case{"an ACK that shows nothing new is not judged", "A ack:A C ack:A", "-"},
		Case{"one that waited is judged with a later one", "A ack:A C ack:A E ack:A:EC", "ok"}));
