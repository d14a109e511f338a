// TCP data reception on a sock of its own: the out-of-order queue with the
// SACK blocks and D-SACK it reports, gap filling, windows, urgent data and
// pruning; CUBIC's rules and the default congestion control.
#include "net_test.h"

#include <memory>
#include <string>
#include <vector>

#include "jiffies.h"
#include "moduleparam.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "net/tcp_cubic.h"
#include "net/socket.h"
#include "iov_iter.h"

using namespace quarn;
using namespace net_test;

// The state machine's FIN handling is not linked here: counted.
namespace tcp_data_test {
// Kept in a named namespace so that the replacement in quarn and the tests can both reach it. It
// is never reset automatically: a test that reads it must zero it first.
int fin_calls;
}
namespace quarn {
// Loading a module always fails here, so an unknown congestion control name ends in -ENOENT
// instead of appearing later.
int __request_module(bool, const char *, ...) { return -ENOENT; }
void tcp_fin(sock *) { tcp_data_test::fin_calls++; }
const module_param_ops param_ops_int = {};
void __set_current_state(long) {}
}  // namespace quarn

namespace {

// A TCP sock with just what data reception touches: queues, window, SACK.
struct data_sock {
	// Zeroed raw memory, so each field the constructor does not set starts at 0. It must be
	// declared first: members are initialised in order, and tp and sk take their addresses from
	// it. The cast to sock relies on sock lying at the very start of tcp_socket.
	std::unique_ptr<u8[]> storage{new u8[sizeof(tcp_socket)]()};
	tcp_socket *tp = reinterpret_cast<tcp_socket *>(storage.get());
	sock *sk = reinterpret_cast<sock *>(tp);
	static inline proto no_accounting = {};
	// Static because the callback is a plain function pointer and its lambda can capture nothing.
	// Each new data_sock resets it, so it counts for the one built last.
	static inline int data_ready_calls;

	// Starts with everything read and the full window on offer from rcv_nxt. The 1 MiB receive
	// limit keeps pruning out of the way unless a test lowers it, and SACK is on so that blocks
	// are reported.
	explicit data_sock(u32 rcv_nxt = 1000, u32 rcv_wnd = 65535)
	{
		skb_queue_head_init(&sk->receive_queue);
		skb_queue_head_init(&tp->ooo_queue);
		sk->cur_proto = &no_accounting;
		sk->rcv_limit = 1 << 20;
		sk->on_data_ready = [](sock *) { data_ready_calls++; };
		data_ready_calls = 0;
		tp->rcv_nxt = tp->read_seq = tp->adv_window_seq = rcv_nxt;
		tp->rcv_wnd = rcv_wnd;
		tp->rx_opt.sack_mode = TCP_SACK_SEEN;
		inet_csk(sk)->ack.rcv_mss = 536;
	}
	// The body runs before the members are destroyed, so the queues are emptied while the storage
	// that holds them still exists.
	~data_sock()
	{
		skb_queue_purge(&sk->receive_queue);
		skb_queue_purge(&tp->ooo_queue);
	}
	// A segment of len pattern bytes (pattern index = sequence) at seq.
	static skbuff *segment(u32 seq, u32 len, u8 flags = TCPHDR_ACK, u32 tailroom = 0, bool paged = false)
	{
		skbuff *skb = alloc_skb(64 + 20 + len + tailroom, GFP_KERNEL);
		skb_reserve(skb, 64);
		skb_reset_transport_header(skb);
		tcp_header *th = reinterpret_cast<tcp_header *>(skb_put(skb, 20));
		memset(th, 0, 20);
		th->doff = 5;
		th->flags = flags;
		th->seq = host_to_net32(seq);
		if (paged && len) {
			add_frag(skb, len, seq, 0);
		} else {
			u8 *p = skb_put(skb, len);
			for (u32 i = 0; i < len; i++)
				p[i] = pattern(seq + i);
		}
		tcp_skb_control *cb = tcp_skb_cb(skb);
		cb->seq = seq;
		// A FIN occupies one sequence number: 100 bytes at 1000 with FIN end at 1101.
		cb->end_seq = seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
		cb->tcp_flags = flags;
		return skb;
	}
	// Hands the buffer over for good; it is not freed here, whether it gets queued, merged or
	// dropped.
	void queue(u32 seq, u32 len, u8 flags = TCPHDR_ACK, u32 tailroom = 0, bool paged = false)
	{
		tcp_data_segment_queue(sk, segment(seq, len, flags, tailroom, paged));
	}

	std::vector<std::pair<u32, u32>> sacks() const
	{
		std::vector<std::pair<u32, u32>> v;
		for (unsigned int i = 0; i < tp->rx_opt.sack_block_count; i++)
			v.push_back({tp->sack_blocks[i].start_seq, tp->sack_blocks[i].end_seq});
		return v;
	}
	// {0, 0} stands for no pending D-SACK; the tests use no real range that looks like it.
	std::pair<u32, u32> dsack() const
	{
		if (!tp->rx_opt.dsack_pending)
			return {0, 0};
		return {tp->dsack_block[0].start_seq, tp->dsack_block[0].end_seq};
	}
	// Received bytes in order, each checked against its sequence's pattern.
	u32 received_checked() const
	{
		u32 seq = 0, n = 0;
		skbuff *skb;
		skb_queue_walk(&sk->receive_queue, skb)
		{
			std::vector<u8> b = bytes_of(skb);
			u32 s = tcp_skb_cb(skb)->seq;
			// n is 0 until some data has been seen, so the first buffer may start at any sequence.
			if (n && s != seq)
				ADD_FAILURE() << "hole before " << s;
			for (u32 i = 0; i < b.size(); i++)
				if (b[i] != pattern(s + i)) {
					ADD_FAILURE() << "byte " << s + i << " corrupted";
					return n;
				}
			seq = s + static_cast<u32>(b.size());
			n += static_cast<u32>(b.size());
		}
		return n;
	}
	// All three must hold: an ACK is scheduled, quick ACKs remain, and ping-pong mode, which would
	// delay the ACK, is off.
	bool quick_ack_due() const
	{
		const inet_conn_sock *icsk = inet_csk(sk);
		return (icsk->ack.pending & ICSK_ACK_SCHED) && icsk->ack.quick && !icsk->ack.pingpong;
	}
};

using blocks = std::vector<std::pair<u32, u32>>;

struct TcpData : Fixture {};

// Nothing here starts at rcv_nxt, so it must stay at 1000. At most four blocks are reported, with
// the most recently changed in front.
TEST_F(TcpData, OutOfOrderSegmentsGiveSackBlocksNewestFirst)
{
	struct {
		const char *what;
		std::vector<std::pair<u32, u32>> segs;  // seq, len
		blocks expected;
		u32 ofo_hundreds;  // bytes queued out of order / 100
	} cases[] = {
		{"three disjoint segments: three blocks, newest first",
		 {{2000, 100}, {3000, 100}, {4000, 100}},
		 {{4000, 4100}, {3000, 3100}, {2000, 2100}},
		 3},
		{"a fifth disjoint range forgets the oldest",
		 {{2000, 100}, {3000, 100}, {4000, 100}, {5000, 100}, {6000, 100}},
		 {{6000, 6100}, {5000, 5100}, {4000, 4100}, {3000, 3100}},
		 5},
		{"a segment continuing the last one widens the first block",
		 {{2000, 100}, {2100, 100}},
		 {{2000, 2200}},
		 2},
		{"an older block touched moves to the front",
		 {{2000, 100}, {3000, 100}, {2100, 100}},
		 {{2000, 2200}, {3000, 3100}},
		 3},
		{"a range bridging two blocks merges them", {{2000, 100}, {2200, 100}, {2100, 100}}, {{2000, 2300}}, 3},
		{"descending arrivals each become the newest block",
		 {{4000, 100}, {3000, 100}},
		 {{3000, 3100}, {4000, 4100}},
		 2},
	};
	for (auto &c : cases) {
		data_sock s;
		for (auto &seg : c.segs)
			s.queue(seg.first, seg.second);
		EXPECT_EQ(c.expected, s.sacks()) << c.what;
		EXPECT_EQ(1000u, s.tp->rcv_nxt) << c.what;
		EXPECT_EQ(0u, s.tp->fast_path_word) << c.what;
		EXPECT_TRUE(inet_csk(s.sk)->ack.pending & ICSK_ACK_SCHED) << c.what;
		// Counts the queued bytes separately from the blocks: in the five-range row one block is
		// forgotten, yet all 500 bytes must still be held.
		u32 total = 0;
		skbuff *skb;
		skb_queue_walk(&s.tp->ooo_queue, skb) total += skb->len;
		EXPECT_EQ(c.ofo_hundreds * 100, total) << c.what;
	}
}

// 1000 to 1100 is the gap. Filling it joins 1100 to 1200 and 1200 to 1500, so rcv_nxt jumps to
// 1500, while 2000 to 2100 waits behind a second gap.
TEST_F(TcpData, FillingTheGapDeliversEverythingContiguousAtOnce)
{
	data_sock s;
	s.queue(1100, 100);
	s.queue(1200, 300);
	s.queue(2000, 100);
	// Set on purpose, to see that it has been cleared once the last gap is filled.
	inet_csk(s.sk)->ack.pingpong = 1;
	s.queue(1000, 100);
	EXPECT_EQ(1500u, s.tp->rcv_nxt) << "every contiguous byte moved over";
	EXPECT_EQ(500u, s.received_checked());
	EXPECT_EQ(500u, s.tp->rcvd_bytes_total);
	EXPECT_EQ((blocks{{2000, 2100}}), s.sacks()) << "the covered block goes, the one beyond stays";
	EXPECT_EQ(1u, skb_queue_len(&s.tp->ooo_queue));
	// The three segments that arrived out of order must not wake the reader; only the one that
	// filled the gap does.
	EXPECT_EQ(1, data_sock::data_ready_calls);

	// Closes the second gap exactly, 1500 to 2000, so the queued 100 bytes follow and the reader
	// has 500 + 500 + 100 bytes.
	s.queue(1500, 500);
	EXPECT_EQ(2100u, s.tp->rcv_nxt);
	EXPECT_TRUE(skb_queue_empty(&s.tp->ooo_queue));
	EXPECT_TRUE(s.sacks().empty()) << "an empty queue clears every block";
	EXPECT_EQ(0, inet_csk(s.sk)->ack.pingpong) << "ping-pong off: the ACK goes at once";
	EXPECT_TRUE(s.quick_ack_due());
	EXPECT_EQ(1100u, s.received_checked());
}

// A D-SACK names only the part that arrived twice. With 2000 to 2200 queued, a segment from 2100
// to 2300 reports 2100 to 2200. When rcv_nxt is 1500, a segment from 1400 to 1600 reports 1400 to
// 1500 and its new half still advances rcv_nxt to 1600.
TEST_F(TcpData, DuplicatesAreReportedAsDsack)
{
	struct {
		const char *what;
		std::vector<std::pair<u32, u32>> queued;
		std::pair<u32, u32> dup;
		std::pair<u32, u32> dsack;
		u32 ofo_segments, rcv_nxt;
	} cases[] = {
		{"a segment equal to a queued one", {{2000, 100}}, {2000, 100}, {2000, 2100}, 1, 1000},
		{"a segment inside a queued one", {{2000, 300}}, {2100, 100}, {2100, 2200}, 1, 1000},
		{"a segment covering two queued ones replaces both",
		 {{2000, 100}, {2100, 100}},
		 {2000, 400},
		 {2000, 2200},
		 1,
		 1000},
		{"a segment starting inside one reports the overlap", {{2000, 200}}, {2100, 200}, {2100, 2200}, 2, 1000},
		{"data already received", {{1000, 500}}, {1100, 100}, {1100, 1200}, 0, 1500},
		{"a partial overlap with rcv_nxt", {{1000, 500}}, {1400, 200}, {1400, 1500}, 0, 1600},
	};
	for (auto &c : cases) {
		data_sock s;
		for (auto &q : c.queued)
			s.queue(q.first, q.second);
		s.queue(c.dup.first, c.dup.second);
		EXPECT_EQ(c.dsack, s.dsack()) << c.what;
		EXPECT_EQ(c.ofo_segments, skb_queue_len(&s.tp->ooo_queue)) << c.what;
		EXPECT_EQ(c.rcv_nxt, s.tp->rcv_nxt) << c.what;
		EXPECT_TRUE(s.quick_ack_due()) << c.what;
	}

	data_sock nosack;
	nosack.tp->rx_opt.sack_mode = 0;
	nosack.queue(1000, 100);
	nosack.queue(1000, 100);
	EXPECT_EQ((std::pair<u32, u32>{0, 0}), nosack.dsack()) << "no D-SACK without SACK";
	// A global setting, so it is switched back on below before other tests run.
	sysctl_tcp_dsack = 0;
	data_sock off;
	off.queue(1000, 100);
	off.queue(1000, 100);
	EXPECT_EQ((std::pair<u32, u32>{0, 0}), off.dsack()) << "no D-SACK with tcp_dsack 0";
	sysctl_tcp_dsack = 1;
}

TEST_F(TcpData, RetransmittedFinAndOutOfWindowSegments)
{
	data_sock s;
	tcp_data_test::fin_calls = 0;
	s.queue(1000, 100, TCPHDR_ACK | TCPHDR_FIN);
	EXPECT_EQ(1101u, s.tp->rcv_nxt);
	EXPECT_EQ(1, tcp_data_test::fin_calls) << "the FIN reached in sequence";
	// Forgets the ACK state left by the first FIN, so that the quick ACK checked below can come
	// only from the retransmission.
	inet_csk(s.sk)->ack = {};
	s.queue(1000, 100, TCPHDR_ACK | TCPHDR_FIN);
	// The range ends at 1101 rather than 1100 because the FIN's sequence number was repeated too.
	EXPECT_EQ((std::pair<u32, u32>{1000, 1101}), s.dsack()) << "the FIN again: D-SACK";
	EXPECT_EQ(1, tcp_data_test::fin_calls) << "and no second FIN";
	EXPECT_TRUE(s.quick_ack_due());

	// With rcv_nxt 1000 and a window of 1000, sequence 2000 is the first one outside, so the
	// second row tests the exact edge.
	struct {
		const char *what;
		u32 rcv_wnd, seq, len;
	} cases[] = {
		{"a 1-byte probe into a zero window", 0, 1000, 1},
		{"a segment beyond the window", 1000, 2000, 100},
	};
	for (auto &c : cases) {
		data_sock w(1000, c.rcv_wnd);
		w.queue(c.seq, c.len);
		EXPECT_EQ(1000u, w.tp->rcv_nxt) << c.what;
		EXPECT_TRUE(skb_queue_empty(&w.sk->receive_queue) && skb_queue_empty(&w.tp->ooo_queue))
			<< c.what << ": dropped";
		EXPECT_TRUE(w.quick_ack_due()) << c.what << ": immediate ACK";
	}

	data_sock empty;
	// Without data or FIN, seq equals end_seq. Scheduling an ACK for such a segment would answer
	// an ACK with an ACK.
	skbuff *bare = data_sock::segment(1000, 0);
	tcp_data_segment_queue(empty.sk, bare);
	EXPECT_EQ(0u, inet_csk(empty.sk)->ack.pending) << "a bare ACK carries nothing to queue";
}

TEST_F(TcpData, InOrderSegmentsMergeIntoTheTail)
{
	data_sock s;
	// The first buffer has 1000 spare bytes, enough for the three segments of 100 that follow to
	// be copied behind it.
	s.queue(1000, 100, TCPHDR_ACK, 1000);
	for (u32 i = 1; i < 4; i++)
		s.queue(1000 + i * 100, 100);
	EXPECT_EQ(1400u, s.tp->rcv_nxt);
	EXPECT_EQ(400u, s.received_checked());
	EXPECT_EQ(1u, skb_queue_len(&s.sk->receive_queue)) << "merged into one buffer";
	EXPECT_EQ(1400u, tcp_skb_cb(skb_peek(&s.sk->receive_queue))->end_seq);
	// The reader is notified once per segment, although only one buffer remains.
	EXPECT_EQ(4, data_sock::data_ready_calls);
	// A merged segment's own buffer is gone, so a charge still counted for it would show up here
	// as a difference.
	EXPECT_EQ(static_cast<int>(skb_peek(&s.sk->receive_queue)->true_size), atomic_read(&s.sk->backlog.rcv_charged))
		<< "the merged buffer's memory is what is charged";
}

// The pointer is relative to the segment's sequence number. At 100 with pointer 5 the usual
// reading gives 100 + 5 - 1 = 104, the strict one 105. Both lie in the payload, 100 to 109, so the
// byte can be fetched at once.
TEST_F(TcpData, UrgentPointer)
{
	struct {
		const char *what;
		int stdurg;
		u16 ptr;
		u32 urgent_seq;
	} cases[] = {
		{"common use: pointer 5 names byte 104", 0, 5, 104},
		{"RFC 1122: pointer 5 names byte 105", 1, 5, 105},
	};
	for (auto &c : cases) {
		sysctl_tcp_stdurg = c.stdurg;
		data_sock s(100);
		skbuff *skb = data_sock::segment(100, 10, TCPHDR_ACK | TCPHDR_URG);
		tcp_hdr(skb)->urg_ptr = host_to_net16(c.ptr);
		tcp_urgent_process(s.sk, skb, tcp_hdr(skb));
		EXPECT_EQ(c.urgent_seq, s.tp->urgent_seq) << c.what;
		EXPECT_EQ(TCP_URG_VALID | pattern(c.urgent_seq), s.tp->urgent_data) << c.what << ": the byte read";
		EXPECT_EQ(0u, s.tp->fast_path_word) << c.what;
		// Urgent processing only looks at the segment; the test still owns it and frees it.
		kfree_skb(skb);
	}
	sysctl_tcp_stdurg = 0;

	// Sequence 80 with pointer 2 names byte 81, which is before read_seq 90, so the reader has
	// already passed it.
	data_sock s(100);
	s.tp->read_seq = 90;
	skbuff *skb = data_sock::segment(80, 10, TCPHDR_ACK | TCPHDR_URG);
	tcp_hdr(skb)->urg_ptr = host_to_net16(2);
	tcp_urgent_process(s.sk, skb, tcp_hdr(skb));
	EXPECT_EQ(0u, s.tp->urgent_data) << "a pointer before what was read is ignored";
	kfree_skb(skb);
}

// Memory is brought just over the limit with one full receive buffer and thirty small ones out of
// order. Only the small ones can give memory back, by being copied together into one run from 5000
// to 8000.
TEST_F(TcpData, PruningCollapsesSmallSegmentsAndAcceptsTheNext)
{
	data_sock s;
	s.queue(1000, 100, TCPHDR_ACK, 4000);
	for (u32 i = 1; i < 30; i++)
		s.queue(1000 + i * 100, 100);
	// Arriving backwards nothing merges: thirty small buffers.
	for (u32 i = 30; i-- > 0;)
		s.queue(5000 + i * 100, 100, TCPHDR_ACK | TCPHDR_PSH);
	ASSERT_EQ(1u, skb_queue_len(&s.sk->receive_queue));
	ASSERT_EQ(30u, skb_queue_len(&s.tp->ooo_queue));
	int charged = atomic_read(&s.sk->backlog.rcv_charged);
	// One below what is already charged, so the next segment cannot be accepted without pruning.
	// The lock flag below keeps the limit from being raised instead.
	s.sk->rcv_limit = charged - 1;
	s.sk->user_set |= SOCK_RCVBUF_LOCK;
	s.queue(9000, 100);
	EXPECT_EQ(3000u, s.received_checked()) << "the receive queue untouched";
	EXPECT_EQ(2u, skb_queue_len(&s.tp->ooo_queue)) << "one collapsed run and the new segment";
	skbuff *first = skb_peek(&s.tp->ooo_queue);
	EXPECT_EQ(5000u, tcp_skb_cb(first)->seq);
	EXPECT_EQ(8000u, tcp_skb_cb(first)->end_seq);
	std::vector<u8> b = bytes_of(first);
	bool intact = b.size() == 3000;
	for (u32 i = 0; intact && i < b.size(); i++)
		intact = b[i] == pattern(5000 + i);
	EXPECT_TRUE(intact) << "collapsed data intact";
	EXPECT_LE(atomic_read(&s.sk->backlog.rcv_charged), s.sk->rcv_limit);
	EXPECT_EQ((blocks{{9000, 9100}, {5000, 8000}}), s.sacks());
}

TEST_F(TcpData, OfoPurgeClearsTheBlocks)
{
	data_sock s;
	// The return value says whether there was anything to purge, so an empty queue gives false.
	EXPECT_FALSE(tcp_ofo_queue_purge(s.sk));
	s.queue(2000, 100);
	// The duplicate leaves a D-SACK pending, so the purge has both kinds of block to clear.
	s.queue(2000, 100);
	EXPECT_TRUE(tcp_ofo_queue_purge(s.sk));
	EXPECT_TRUE(skb_queue_empty(&s.tp->ooo_queue));
	EXPECT_EQ(0u, s.tp->rx_opt.sack_block_count);
	EXPECT_EQ(0u, s.tp->rx_opt.dsack_pending);
}

TEST_F(TcpData, RepairModeQueuesWholePagesAndTheRest)
{
	data_sock s;
	std::vector<u8> src(100000);
	// The pattern starts at 1000, the sock's rcv_nxt, so that received_checked can match bytes to
	// sequence numbers.
	for (size_t i = 0; i < src.size(); i++)
		src[i] = pattern(1000 + static_cast<unsigned int>(i));
	kernel_msghdr msg = {};
	kvec vec = {src.data(), src.size()};
	iov_iter_kvec(&msg.iter, WRITE | ITER_KVEC, &vec, 1, src.size());
	s.tp->snd_una = 5000;
	EXPECT_EQ(0, tcp_repair_rcv_queue_fill(s.sk, &msg, 0));
	// One call fills one buffer and returns how much it took, which may be less than asked: 17 x
	// 4096 = 69632 bytes in pages plus 1696 in the linear part make 71328 of the 100000.
	EXPECT_EQ(71328, tcp_repair_rcv_queue_fill(s.sk, &msg, src.size())) << "17 pages and 1696 bytes";
	skbuff *skb = skb_peek(&s.sk->receive_queue);
	ASSERT_NE(nullptr, skb);
	EXPECT_EQ(69632u, skb->nonlinear_len);
	EXPECT_EQ(1696u, skb_headlen(skb));
	EXPECT_EQ(1000u + 71328, s.tp->rcv_nxt);
	// The queued data is marked as acknowledging snd_una - 1, here 5000 - 1.
	EXPECT_EQ(4999u, tcp_skb_cb(skb)->ack_seq);
	EXPECT_EQ(71328u, s.received_checked());
}

// Segments overlapping, duplicated and reordered at random, then the whole
// stream once more in order: the reader gets every byte exactly once, the
// charged memory is what the queues hold, and the SACK blocks stay few,
// disjoint and beyond rcv_nxt.
TEST_F(TcpData, ReorderedAndDuplicatedSegmentsGiveTheStreamExactly)
{
	// A fixed seed makes each run send the same segments, so a failure can be repeated. The
	// generator's low bits are its least random, hence the shift by 8.
	u32 rnd = 777;
	auto next = [&rnd](u32 n) {
		rnd = rnd * 1103515245 + 12345;
		return (rnd >> 8) % n;
	};
	for (int round = 0; round < 20; round++) {
		data_sock s;
		const u32 end = 1000 + 20000;
		// An ASSERT in here leaves only the lambda, not the test, so the rounds go on after a
		// failure.
		auto check = [&](const char *when) {
			int held = 0;
			skbuff *skb;
			skb_queue_walk(&s.sk->receive_queue, skb) held += static_cast<int>(skb->true_size);
			u32 prev = 0;
			bool sorted = true;
			skb_queue_walk(&s.tp->ooo_queue, skb)
			{
				held += static_cast<int>(skb->true_size);
				// 0 means no earlier buffer; it cannot be mistaken for a real sequence, as the
				// stream starts at 1000. Equal starts are allowed.
				sorted &= prev == 0 || !before(tcp_skb_cb(skb)->seq, prev);
				prev = tcp_skb_cb(skb)->seq;
			}
			ASSERT_TRUE(sorted) << when;
			ASSERT_EQ(held, atomic_read(&s.sk->backlog.rcv_charged)) << when << ": charged = held";
			auto b = s.sacks();
			ASSERT_LE(b.size(), 4u) << when;
			for (size_t i = 0; i < b.size(); i++) {
				ASSERT_TRUE(after(b[i].first, s.tp->rcv_nxt))
					<< when << ": block " << i << " beyond rcv_nxt";
				for (size_t j = i + 1; j < b.size(); j++)
					ASSERT_TRUE(after(b[j].first, b[i].second) || after(b[i].first, b[j].second))
						<< when << ": blocks " << i << " and " << j << " apart";
			}
		};
		for (int n = 0; n < 150; n++) {
			// Starts up to 2000 bytes before rcv_nxt, so that data already received is sent again,
			// but never before the stream's first byte. As rcv_nxt cannot pass end, end - lo is at
			// least 2000 and the modulus is never zero.
			u32 lo = s.tp->rcv_nxt > 3000 ? s.tp->rcv_nxt - 2000 : 1000;
			u32 start = lo + next(end - lo);
			u32 len = 1 + next(1500);
			if (start + len > end)
				len = end - start;
			u32 kind = next(3);  // linear, linear with room to merge into, paged
			s.queue(start, len, TCPHDR_ACK, kind == 1 ? 2000 : 0, kind == 2);
			check("random");
		}
		// Sends each byte once more in order, so whatever holes the random part left are closed.
		for (u32 seq = 1000; seq < end; seq += 1000)
			s.queue(seq, 1000, TCPHDR_ACK, 0, true);
		check("filled");
		EXPECT_EQ(end, s.tp->rcv_nxt) << "round " << round;
		EXPECT_TRUE(skb_queue_empty(&s.tp->ooo_queue)) << "round " << round;
		EXPECT_TRUE(s.sacks().empty()) << "round " << round;
		// Read in order, each byte once: overlaps are skipped as a reader would.
		u32 seq = 1000;
		bool exact = true;
		skbuff *skb;
		skb_queue_walk(&s.sk->receive_queue, skb)
		{
			std::vector<u8> b = bytes_of(skb);
			u32 from = tcp_skb_cb(skb)->seq;
			exact &= !after(from, seq);
			// Skips what an earlier buffer already supplied: for a buffer from 1900 with seq at
			// 2000, k starts at 100. If the whole buffer is old, the loop does not run.
			for (u32 k = seq - from; from + k < tcp_skb_cb(skb)->seq + b.size(); k++, seq++)
				exact &= b[k] == pattern(from + k);
		}
		EXPECT_TRUE(exact && seq == end) << "round " << round << ": the stream byte-exact";
	}
}

// ---- CUBIC
// -------------------------------------------------------------------------------------------

struct TcpCubic : Fixture {
	// The list of algorithms is global, so registration happens once for the suite and is undone
	// after its last test.
	static void SetUpTestSuite()
	{
		ASSERT_EQ(0, tcp_register_congestion_control(&tcp_reno));
		ASSERT_EQ(0, cubic_register());
	}
	static void TearDownTestSuite()
	{
		tcp_unregister_congestion_control(&cubictcp);
		tcp_unregister_congestion_control(&tcp_reno);
	}
	data_sock s;
	tcp_cubic_state *ca() { return static_cast<tcp_cubic_state *>(inet_csk_ca(s.sk)); }
	void SetUp() override
	{
		Fixture::SetUp();
		// Takes the congestion window cap out of play, so the results come from CUBIC's own rules.
		// The infinite ssthresh puts the sock in slow start.
		s.tp->cwnd_cap = 0xffffffff;
		s.tp->ssthresh = TCP_INFINITE_SSTHRESH;
		cubic_init(s.sk);
	}
};

TEST_F(TcpCubic, SsthreshAndFastConvergence)
{
	// 80 x 717 / 1024 gives 56. A loss at 80, below the earlier maximum of 100, remembers less
	// than 80, namely 80 x (1024 + 717) / 2048 = 68, which leaves room for other flows. For cwnd 2
	// the product rounds down to 1 and the floor of 2 applies.
	struct {
		const char *what;
		u32 w_last_max, cwnd, ssthresh, w_after;
	} cases[] = {
		{"cwnd 100: 100 x 717 / 1024", 0, 100, 70, 100},
		{"cwnd 2: never below 2", 0, 2, 2, 2},
		{"fast convergence: loss at 80 after W_max 100", 100, 80, 56, 68},
		{"a loss above W_max takes the window", 50, 80, 56, 80},
	};
	for (auto &c : cases) {
		ca()->w_last_max = c.w_last_max;
		// Any nonzero value will do: it lets the check below see that the loss reset it.
		ca()->epoch_start = 5;
		s.tp->cwnd = c.cwnd;
		EXPECT_EQ(c.ssthresh, cubic_ssthresh(s.sk)) << c.what;
		EXPECT_EQ(c.w_after, ca()->w_last_max) << c.what;
		EXPECT_EQ(c.cwnd, ca()->cwnd_at_loss) << c.what;
		EXPECT_EQ(0u, ca()->epoch_start) << c.what << ": the epoch ends";
	}
	// Uses the state left by the last row, where the loss came at 80; the window has since dropped
	// to 30.
	s.tp->cwnd = 30;
	EXPECT_EQ(80u, cubic_undo_cwnd(s.sk)) << "undo restores the window at the loss";
}

TEST_F(TcpCubic, CubeRootAndGrowth)
{
	struct {
		u64 a;
		u32 root;
	} roots[] = {{0, 0}, {27, 3}, {1000, 10}, {1000000, 100}, {1ULL << 30, 1024}};
	for (auto &r : roots)
		EXPECT_EQ(r.root, cubic_cube_root(r.a)) << r.a;

	// Unknown capacity: at least 5 % growth per RTT.
	tcp_cubic_state *c = ca();
	net_env::advance_jiffies(1000);
	cubic_update(c, 100, 1);
	// The window grows by one segment per increase_every acknowledged, so 20 at a window of 100
	// means 5 segments per round trip.
	EXPECT_LE(c->increase_every, 20u);
	EXPECT_EQ(100u, c->origin_point);

	// Below W_max the curve is concave: the plateau lies K ahead.
	cubic_state_reset(c);
	// The window of 70 passed below lies under this maximum, so the curve's origin must be 100 and
	// not the current window.
	c->w_last_max = 100;
	net_env::advance_jiffies(10);
	cubic_update(c, 70, 1);
	EXPECT_EQ(100u, c->origin_point);
	// K = cbrt(30 / 0.41) s = 4.18 s = 4316 units of 1/1024 s.
	EXPECT_NEAR(4316, static_cast<int>(c->k_time), 8);
	EXPECT_GE(c->increase_every, 2u);
}

TEST_F(TcpCubic, RttSamplesRightAfterAReductionAreIgnored)
{
	s.tp->cwnd = 10;
	ca()->epoch_start = static_cast<u32>(jiffies);
	// Stops one tick short of a second after the epoch began. The single tick added later reaches
	// exactly HZ, where samples start to count.
	net_env::advance_jiffies(HZ - 1);
	cubic_ack_sample(s.sk, 1, 5000);
	EXPECT_EQ(0u, ca()->min_delay) << "within 1 s of the reduction";
	net_env::advance_jiffies(1);
	cubic_ack_sample(s.sk, 1, 5000);
	// Samples are in microseconds: 5000 is 5 ms, and 5 x 8 = 40.
	EXPECT_EQ(40u, ca()->min_delay) << "5 ms in 1/8 ms";
	// A negative value means there was no measurement; taken as a number it would become the
	// minimum.
	cubic_ack_sample(s.sk, 1, -1);
	cubic_ack_sample(s.sk, 1, 8000);
	EXPECT_EQ(40u, ca()->min_delay) << "the minimum is kept, no sample ignored";
}

TEST_F(TcpCubic, HystartDelayLeavesSlowStart)
{
	s.tp->cwnd = 16;
	ca()->min_delay = 80;  // 10 ms
	// The minimum stays at 10 ms, as samples of 15 ms are larger. Eight of them only establish the
	// round's delay, and the ninth is the first that can end slow start, by setting ssthresh to
	// the current window of 16.
	for (int i = 0; i < 8; i++)
		cubic_ack_sample(s.sk, 1, 15000);
	EXPECT_EQ(TCP_INFINITE_SSTHRESH, s.tp->ssthresh) << "the first eight samples only measure";
	cubic_ack_sample(s.sk, 1, 15000);
	EXPECT_EQ(16u, s.tp->ssthresh) << "a round 5 ms above the minimum ends slow start";
	EXPECT_TRUE(ca()->exit_found & HYSTART_DELAY);
}

TEST_F(TcpCubic, DefaultLateInStartUp)
{
	EXPECT_EQ(0, tcp_default_congestion_init());
	char name[TCP_CA_NAME_MAX], buf[64];
	tcp_ca_copy_default_name(name);
	EXPECT_STREQ("cubic", name);
	tcp_ca_list_available_names(buf, sizeof(buf));
	EXPECT_STREQ("cubic reno", buf);
	tcp_ca_list_allowed_names(buf, sizeof(buf));
	EXPECT_STREQ("cubic reno", buf);
	// The first name is valid and only the second fails, so the unchanged list below shows that
	// nothing is applied unless all names are found.
	char bogus[] = "reno bogus";
	EXPECT_EQ(-ENOENT, tcp_ca_set_allowed_from_list(bogus));
	tcp_ca_list_allowed_names(buf, sizeof(buf));
	EXPECT_STREQ("cubic reno", buf) << "unchanged";
	// The fixture called CUBIC's functions directly and left ca_ops null, so the pointer checked
	// next is set by this call.
	tcp_ca_assign(s.sk);
	EXPECT_EQ(&cubictcp, inet_csk(s.sk)->ca_ops) << "new socks take CUBIC";
}

}  // namespace
