// The SACK scoreboard on a write queue of known segments, and the recovery
// state machine: duplicate-ACK and FACK thresholds, early retransmit, PRR,
// D-SACK undo and the Loss state of a time-out.
#include "net_test.h"

#include <memory>
#include <vector>

#include "net/netdevice.h"
#include "net/tcp.h"

using namespace quarn;
using namespace net_test;

// The transmit side as far as these tests need it: a split that keeps the
// first len bytes (counted), a retransmission counter, nothing new to send,
// the connection timer as the engine arms it.
namespace quarn {
namespace recovery_test {
int splits, split_len, retransmit_calls;
}  // namespace recovery_test

int tcp_split_buffer(sock *sk, skbuff *skb, u32 len, unsigned int mss, gfp_t)
{
	// The tail is copied into its own buffer before skb_trim() cuts those bytes off the first one.
	// Splitting 2000..6000 at len 2000 with an MSS of 1000 leaves 2000..4000 in skb and puts
	// 4000..6000 in rest, two segments each.
	recovery_test::splits++;
	recovery_test::split_len = static_cast<int>(len);
	skbuff *rest = alloc_skb(skb->len - len, GFP_ATOMIC);
	skb_copy_bits(skb, static_cast<int>(len), skb_put(rest, skb->len - len), static_cast<int>(skb->len - len));
	skb_trim(skb, len);
	// The whole control block is copied while cb still has the old end_seq, so rest inherits the
	// right end and the same tags. Changing cb first would give rest an end equal to its start.
	tcp_skb_control *cb = tcp_skb_cb(skb), *rcb = tcp_skb_cb(rest);
	*rcb = *cb;
	rcb->seq = cb->seq + len;
	cb->end_seq = rcb->seq;
	// Segment counts round up, so a short last segment counts as one: 2500 bytes at an MSS of 1000
	// are 3. The sum of both halves equals the old count as long as len is a multiple of mss.
	cb->tso_segs = (len + mss - 1) / mss;
	rcb->tso_segs = (rcb->end_seq - rcb->seq + mss - 1) / mss;
	// A buffer of one segment has gso_size 0, the same convention add() follows.
	skb_shinfo(skb)->gso_size = cb->tso_segs > 1 ? static_cast<u16>(mss) : 0;
	skb_shinfo(rest)->gso_size = rcb->tso_segs > 1 ? static_cast<u16>(mss) : 0;
	// rest goes directly behind skb, which keeps the queue in sequence order without a gap. The
	// sock's counters are not touched here.
	__skb_queue_after(&sk->write_queue, skb, rest);
	return 0;
}
void tcp_retransmit_queue(sock *) { recovery_test::retransmit_calls++; }
bool tcp_can_send_now(sock *) { return false; }
void tcp_push_pending(sock *, unsigned int, int) {}
// The sender's memory starts zeroed, so a test that does not set cached_mss gets 536.
unsigned int tcp_current_send_mss(sock *sk) { return tcp_sk(sk)->cached_mss ? tcp_sk(sk)->cached_mss : 536; }
// Records what was armed as well as arming it, so that a test can read the kind from pending and
// the expiry from timeout. Delays above TCP_RTO_MAX are cut to it.
void tcp_xmit_timer_arm(sock *sk, u8 kind, u32 when)
{
	inet_conn_sock *icsk = inet_csk(sk);
	icsk->pending = kind;
	icsk->timeout = jiffies + (when < TCP_RTO_MAX ? when : TCP_RTO_MAX);
	sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
}
// A tick is 4000 us here, and part of a tick counts as a whole one: 25000 us gives (25000 + 3999)
// / 4000 = 7 ticks, not 6.
unsigned long usecs_to_jiffies(unsigned int us) { return (us + 3999) / 4000; }
unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * 4000); }
}  // namespace quarn

namespace {

using namespace recovery_test;

// A sender with segments on its write queue, all sent.
struct sender {
	// Zeroed raw memory stands for the socket, and no constructor runs on it. The three members
	// must stay in this order, since tp is initialised from storage and sk from tp.
	std::unique_ptr<u8[]> storage{new u8[sizeof(tcp_socket)]()};
	tcp_socket *tp = reinterpret_cast<tcp_socket *>(storage.get());
	sock *sk = reinterpret_cast<sock *>(tp);

	// Builds an idle connection whose next byte is 1000, with Reno, a window of 10 and a
	// reordering threshold of 3. With sack false the mode is 0 and duplicate ACKs have to be
	// counted instead of blocks.
	explicit sender(bool sack = true, bool fack = false)
	{
		skb_queue_head_init(&sk->write_queue);
		static proto none = {};
		sk->cur_proto = &none;
		atomic_set(&sk->ref_count, 1);
		inet_csk(sk)->ca_ops = &tcp_reno;
		tp->rx_opt.sack_mode = (sack ? TCP_SACK_SEEN : 0) | (fack ? TCP_FACK_ENABLED : 0);
		tp->reordering = 3;
		tp->cwnd = 10;
		// Zeroed memory would leave a window cap of 0, so the cap is set to the largest value.
		tp->cwnd_cap = 0xffffffff;
		tp->ssthresh = TCP_INFINITE_SSTHRESH;
		tp->snd_una = tp->snd_nxt = tp->recover_seq = 1000;
		tp->max_peer_window = 65535;
		// With -1 a new sender differs from one whose count has been brought down to 0, which is
		// the value the D-SACK tests look for.
		tp->undo_retrans_count = -1;
		// The counters are global, so a second sender in one test starts counting from zero again.
		// Totals over several senders have to be added up before the next one is built.
		splits = retransmit_calls = 0;
	}
	~sender() { skb_queue_purge(&sk->write_queue); }

	// Appends a sent buffer of segs segments of mss bytes (paged: data in
	// page fragments).
	skbuff *add(u32 segs = 1, u32 mss = 1000, bool paged = false)
	{
		// len is the payload in bytes and segs the number of segments it counts for. Both the
		// buffer and the sock's counters have to agree on them, or the scoreboard's sums go wrong.
		u32 len = segs * mss;
		skbuff *skb;
		if (paged) {
			skb = alloc_skb(0, GFP_KERNEL);
			// The content is seeded with the sequence number, so the byte at sequence q can later
			// be checked against pattern(q) wherever a merge has moved it.
			add_frag(skb, len, tp->snd_nxt, 0);
		} else {
			skb = linear_skb(0, len, tp->snd_nxt);
		}
		tcp_skb_control *cb = tcp_skb_cb(skb);
		cb->seq = tp->snd_nxt;
		cb->end_seq = tp->snd_nxt + len;
		cb->tso_segs = segs;
		skb_shinfo(skb)->gso_size = segs > 1 ? static_cast<u16>(mss) : 0;
		__skb_queue_tail(&sk->write_queue, skb);
		// snd_nxt moves after seq and end_seq were taken from it, so the next buffer starts where
		// this one ends. unacked_segs grows by segments, not by buffers: add(4) adds 4.
		tp->snd_nxt += len;
		tp->unacked_segs += segs;
		return skb;
	}
	skbuff *nth(unsigned int i) const
	{
		// Counts buffers from the head, starting at 0. i must be below the queue length, and a
		// split or a merge shifts the index of the buffers behind it.
		skbuff *skb = skb_peek(&sk->write_queue);
		while (i--)
			skb = skb->next;
		return skb;
	}
	// Runs the scoreboard for an ACK of ack carrying the blocks.
	// prior_snd_una: snd_una before this ACK (ACK processing has already
	// moved snd_una when the scoreboard runs); 0 for the current one.
	int sack(u32 ack, std::vector<std::pair<u32, u32>> blocks, u32 prior_snd_una = 0)
	{
		// 80 bytes are enough for the four blocks the tests use at most: 20 + 4 + 8 x 4 = 56.
		skbuff *a = alloc_skb(80, GFP_KERNEL);
		skb_reset_transport_header(a);
		// A bare 20-byte TCP header, two NOPs that align the option, its kind and length bytes,
		// then 8 bytes for each block. The length byte counts itself and the kind, hence 2 + 8 x
		// blocks.
		u8 *p = skb_put(a, 20 + 4 + 8 * blocks.size());
		memset(p, 0, 20);
		p[20] = TCPOPT_NOP;
		p[21] = TCPOPT_NOP;
		p[22] = TCPOPT_SACK;
		p[23] = static_cast<u8>(2 + 8 * blocks.size());
		for (size_t i = 0; i < blocks.size(); i++) {
			u32 v[2] = {host_to_net32(blocks[i].first), host_to_net32(blocks[i].second)};
			memcpy(p + 24 + 8 * i, v, 8);
		}
		// For a received segment this field holds the offset of the SACK option from the start of
		// the TCP header: 22 is where the kind byte was just written.
		tcp_skb_cb(a)->sack_state = 22;
		tcp_skb_cb(a)->ack_seq = ack;
		long rtt = 0;
		// Since 0 selects the current snd_una, a test cannot ask for a previous snd_una of 0.
		int flags = tcp_sack_scoreboard_update(sk, a, prior_snd_una ? prior_snd_una : tp->snd_una, &rtt);
		kfree_skb(a);
		return flags;
	}
	// One entry for each buffer, not for each segment, in queue order. Bits outside TCPCB_TAGBITS
	// are masked off, so tests look at sack_state itself for those.
	std::vector<u8> tags() const
	{
		std::vector<u8> v;
		skbuff *skb;
		skb_queue_walk(&sk->write_queue, skb) v.push_back(tcp_skb_cb(skb)->sack_state & TCPCB_TAGBITS);
		return v;
	}
	u8 state() const { return inet_csk(sk)->ca_state; }
};

constexpr u8 S = TCPCB_SACKED_ACKED, L = TCPCB_LOST;
using tagv = std::vector<u8>;

struct TcpSack : Fixture {};

TEST_F(TcpSack, BlocksAreCheckedAndSorted)
{
	struct {
		const char *what;
		std::vector<std::pair<u32, u32>> blocks;
		tagv tags;
		bool dsack;
	} cases[] = {
		{"one block tags its segment", {{2000, 3000}}, {0, S, 0, 0, 0}, false},
		{"a block ending beyond snd_nxt is ignored", {{5000, 7000}}, {0, 0, 0, 0, 0}, false},
		{"an empty block is ignored", {{3000, 3000}}, {0, 0, 0, 0, 0}, false},
		{"descending blocks are both walked", {{4000, 5000}, {2000, 3000}}, {0, S, 0, S, 0}, false},
		{"a first block below the ACK is a D-SACK", {{500, 1000}}, {0, 0, 0, 0, 0}, true},
		{"a first block inside the second is a D-SACK", {{2000, 3000}, {2000, 4000}}, {0, S, S, 0, 0}, true},
		{"only whole segments are tagged", {{2000, 3500}}, {0, S, 0, 0, 0}, false},
	};
	// Every case gets a new sender with five segments covering 1000..6000, so snd_nxt is 6000 and
	// no tags or cached blocks carry over from the case before.
	for (auto &c : cases) {
		sender s;
		for (int i = 0; i < 5; i++)
			s.add();
		int flags = s.sack(1000, c.blocks);
		EXPECT_EQ(c.tags, s.tags()) << c.what;
		// Buffers hold one segment each here, so the number of S tags is also the expected segment
		// count.
		u32 sacked = 0;
		for (u8 t : c.tags)
			sacked += t == S;
		EXPECT_EQ(sacked, s.tp->sacked_segs) << c.what;
		// The result flag has to agree with the tags: it is set when this ACK tagged something new
		// and clear when all blocks were ignored.
		EXPECT_EQ(sacked ? TCP_ACK_DATA_SACKED : 0, flags & TCP_ACK_DATA_SACKED) << c.what;
		EXPECT_EQ(c.dsack, (flags & TCP_ACK_DSACK) != 0) << c.what;
		EXPECT_EQ(c.dsack, (s.tp->rx_opt.sack_mode & TCP_DSACK_SEEN) != 0) << c.what;
	}

	sender s;
	for (int i = 0; i < 5; i++)
		s.add();
	s.sack(1000, {{4000, 5000}, {2000, 3000}});
	const tcp_sack_block *c = s.tp->sack_cache;
	// The cache has four slots filled from the back. Two used blocks land in slots 2 and 3, and
	// the unused slots in front are zeroed.
	EXPECT_TRUE(c[0].start_seq == 0 && c[0].end_seq == 0 && c[1].start_seq == 0 && c[1].end_seq == 0);
	EXPECT_TRUE(c[2].start_seq == 2000 && c[2].end_seq == 3000 && c[3].start_seq == 4000 && c[3].end_seq == 5000)
		<< "the cache holds the used blocks sorted, at its end";
	// The forward count reaches up to the highest SACKed segment: 4000..5000 is the fourth from
	// 1000, so it is 4 although two segments are SACKed.
	EXPECT_EQ(4u, s.tp->fack_segs);
	// Despite its name the pointer refers to the buffer after the highest SACKed one: nth(3) is
	// 4000..5000 and nth(4) is its successor.
	EXPECT_EQ(s.nth(4), s.tp->highest_sacked);
}

TEST_F(TcpSack, PartOfAMultiSegmentBufferIsSplitAtWholeSegments)
{
	sender s;
	s.add();
	s.add(4);  // 2000..6000
	// The block covers 2500 bytes of the 4000-byte buffer. The covered front part is rounded down
	// to whole segments, so the half-covered third one stays untagged.
	s.sack(1000, {{2000, 4500}});
	EXPECT_EQ(1, splits);
	EXPECT_EQ(2000, split_len) << "2.5 MSS of 4 covered: split after 2";
	EXPECT_EQ((tagv{0, S, 0}), s.tags());
	EXPECT_EQ(2u, s.tp->sacked_segs);
	EXPECT_EQ(4000u, tcp_skb_cb(s.nth(1))->end_seq);

	sender t;
	t.add();
	t.add(4);
	// Here the block begins 1500 bytes into the buffer. The cut is rounded up to 2000, since a
	// segment may not be tagged when its first 500 bytes are not covered.
	t.sack(1000, {{3500, 6000}});
	EXPECT_EQ(2000, split_len) << "a block starting inside: cut at the next whole MSS";
	EXPECT_EQ((tagv{0, 0, S}), t.tags()) << "the part inside the block is tagged";
	EXPECT_EQ(2u, t.tp->sacked_segs);
}

TEST_F(TcpSack, NewlySackedDataJoinsItsSackedPredecessor)
{
	struct {
		const char *what;
		u32 third_len;
		unsigned int queue_len;
	} cases[] = {
		{"same MSS unit: merged and freed", 1000, 3},
		{"a different MSS unit: only tagged", 500, 4},
	};
	for (auto &c : cases) {
		sender s;
		// The sock is given TSO and scatter-gather for TCP over IPv4, and the buffers to be joined
		// are paged, so that two one-segment buffers can become one of two segments.
		s.sk->route_features = NETIF_F_TSO | NETIF_F_SG;
		s.sk->seg_kind = SKB_GSO_TCPV4;
		s.add();
		s.add(1, 1000, true);
		s.add(1, c.third_len, true);
		s.add(1, 1000, true);
		u32 third_end = 3000 + c.third_len;
		// Two ACKs are needed: the first makes 2000..3000 a SACKed predecessor, the second extends
		// the block over the third buffer, which can then join it.
		s.sack(1000, {{2000, 3000}});
		s.sack(1000, {{2000, third_end}});
		EXPECT_EQ(c.queue_len, skb_queue_len(&s.sk->write_queue)) << c.what;
		// Merging must not change the count: two segments are SACKed whether they sit in one
		// buffer or in two.
		EXPECT_EQ(2u, s.tp->sacked_segs) << c.what;
		EXPECT_EQ(c.queue_len == 3 ? third_end : 3000u, tcp_skb_cb(s.nth(1))->end_seq) << c.what;
		// The buffer at index 1 starts at sequence 2000 in both cases, so its byte i must be
		// pattern(2000 + i). After a merge this covers the bytes moved over as well.
		std::vector<u8> b = bytes_of(s.nth(1));
		bool intact = true;
		for (u32 i = 0; i < b.size(); i++)
			intact &= b[i] == pattern(2000 + i);
		EXPECT_TRUE(intact) << c.what;
	}
}

TEST_F(TcpSack, DsackOfARetransmissionCountsTowardsUndo)
{
	sender s;
	for (int i = 0; i < 4; i++)
		s.add();
	// No transmit engine runs here, so the retransmission is written in by hand. The tag,
	// retrans_segs and undo_retrans_count describe the same event and have to be set together.
	tcp_skb_cb(s.nth(1))->sack_state = TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
	s.tp->retrans_segs = 1;
	s.tp->undo_start_seq = 1000;
	s.tp->undo_retrans_count = 1;
	// The first block lies inside the second, which makes it a D-SACK for 2000..3000. It takes the
	// undo count from 1 to 0, meaning no retransmission is left unexplained.
	s.sack(1000, {{2000, 3000}, {2000, 4000}});
	EXPECT_EQ(0, s.tp->undo_retrans_count);
	EXPECT_EQ(0u, s.tp->retrans_segs) << "the retransmission is known to have arrived";
	EXPECT_FALSE(tcp_skb_cb(s.nth(1))->sack_state & TCPCB_SACKED_RETRANS);
	EXPECT_EQ((tagv{0, S, S, 0}), s.tags());
}

// A D-SACK of data acknowledged before this ACK is counted and then
// dropped as old; the block after it is an ordinary SACK, so a lost
// segment whose retransmission it reports does not count towards undo.
TEST_F(TcpSack, AnOldDsackLeavesTheNextBlockAnOrdinarySack)
{
	sender s;
	// The stream starts at 2000, so 1000..2000 is data from before this ACK, and nth(1) is
	// 3000..4000.
	s.tp->snd_una = s.tp->snd_nxt = s.tp->recover_seq = 2000;
	for (int i = 0; i < 4; i++)
		s.add();
	tcp_skb_cb(s.nth(1))->sack_state = L | TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
	s.tp->lost_segs = 1;
	s.tp->retrans_segs = 1;
	s.tp->undo_start_seq = 1000;
	// Two retransmissions are outstanding so that one wrongly counted block would show: it would
	// bring the count to 0 instead of 1.
	s.tp->undo_retrans_count = 2;
	int flags = s.sack(2000, {{1000, 2000}, {3000, 4000}});
	EXPECT_TRUE(flags & TCP_ACK_DSACK);
	EXPECT_EQ(1, s.tp->undo_retrans_count) << "only the D-SACK itself counts";
	EXPECT_EQ((tagv{0, S, 0, 0}), s.tags());
	// SACKing a segment takes its lost and retransmitted tags away, and both counters have to go
	// down with them.
	EXPECT_EQ(0u, s.tp->lost_segs);
	EXPECT_EQ(0u, s.tp->retrans_segs);
	EXPECT_EQ(1u, s.tp->sacked_segs);
}

TEST_F(TcpSack, AnOriginalFillingAHoleRaisesReordering)
{
	sender s(true, true);
	for (int i = 0; i < 6; i++)
		s.add();
	s.sack(1000, {{6000, 7000}});
	EXPECT_EQ(6u, s.tp->fack_segs);
	EXPECT_EQ(3u, s.tp->reordering);
	// 2000..3000 was never retransmitted, so its late arrival can only be the original overtaken
	// on the way. The forward count of 6 less the 1 segment in front of it gives a reordering of
	// 5.
	s.sack(1000, {{2000, 3000}, {6000, 7000}});
	EXPECT_EQ(5u, s.tp->reordering) << "6 forward, the hole at distance 1";
	EXPECT_FALSE(s.tp->rx_opt.sack_mode & TCP_FACK_ENABLED) << "FACK off for good";
}

// ---- Recovery
// -------------------------------------------------------------------------------------

struct TcpRecovery : Fixture {};

TEST_F(TcpRecovery, ProportionalRateReduction)
{
	struct {
		const char *what;
		u32 ssthresh, at_reduction, unacked, prr_delivered, prr_out;
		int prior_unsacked, fast;
		u32 cwnd;
	} cases[] = {
		{"4 delivered with 15 in flight: ceil(10 x 4 / 20) = 2", 10, 20, 15, 0, 0, 19, 0, 17},
		{"what was sent already counts against it", 10, 20, 15, 0, 1, 19, 0, 16},
		{"nothing delivered: nothing sent", 10, 20, 15, 0, 0, 15, 0, 15},
		{"a fast retransmit always sends one", 10, 20, 15, 0, 0, 15, 1, 16},
		{"below ssthresh: delivered + 1, up to ssthresh", 10, 20, 8, 0, 0, 10, 0, 10},
		{"below ssthresh and far from it", 10, 20, 4, 0, 0, 5, 0, 6},
	};
	// With nothing SACKed or lost, in flight equals unacked, and delivered is prior_unsacked less
	// unacked. In the fifth case 8 are in flight and 10 - 8 = 2 were delivered: 2 + 1 = 3 could
	// go, but ssthresh leaves room for 2, so the window is 10. In the last, 1 was delivered, 2 may
	// go, and 4 + 2 = 6.
	for (auto &c : cases) {
		sender s;
		s.tp->ssthresh = c.ssthresh;
		s.tp->cwnd_at_reduction = c.at_reduction;
		s.tp->unacked_segs = c.unacked;
		s.tp->prr_delivered = c.prr_delivered;
		s.tp->prr_out = c.prr_out;
		tcp_prr_cwnd_update(s.sk, c.prior_unsacked, c.fast);
		EXPECT_EQ(c.cwnd, s.tp->cwnd) << c.what;
		// The count was invented for a queue without buffers, so it is put back to 0 to match.
		s.tp->unacked_segs = 0;
	}
}

TEST_F(TcpRecovery, WithoutSackTheThirdDuplicateStartsRecovery)
{
	sender s(false);
	for (int i = 0; i < 10; i++)
		s.add();
	// Without SACK each duplicate ACK stands for one segment that left the network, so sacked_segs
	// is raised by one although no buffer is tagged.
	for (int dup = 1; dup <= 2; dup++) {
		int prior_unsacked = static_cast<int>(s.tp->unacked_segs - s.tp->sacked_segs);
		tcp_recovery_step(s.sk, 0, prior_unsacked, true, 0);
		EXPECT_EQ(TCP_CA_Disorder, s.state()) << "duplicate " << dup;
		EXPECT_EQ(0, retransmit_calls) << "duplicate " << dup;
		EXPECT_EQ(static_cast<u32>(dup), s.tp->sacked_segs);
	}
	// prior_unsacked has to be read before the step, which changes sacked_segs itself: at the
	// third duplicate it is 10 - 2 = 8.
	int prior_unsacked = static_cast<int>(s.tp->unacked_segs - s.tp->sacked_segs);
	tcp_recovery_step(s.sk, 0, prior_unsacked, true, 0);
	EXPECT_EQ(TCP_CA_Recovery, s.state()) << "the third: 3 + 1 > reordering 3";
	EXPECT_EQ(1, retransmit_calls);
	EXPECT_EQ(5u, s.tp->ssthresh) << "Reno halves the window";
	EXPECT_EQ(1u, s.tp->lost_segs);
	EXPECT_EQ((tagv{L, 0, 0, 0, 0, 0, 0, 0, 0, 0}), s.tags()) << "the head is marked lost";
	// The recovery point is snd_nxt at entry, 1000 + 10 x 1000, and undo starts from snd_una.
	EXPECT_EQ(11000u, s.tp->recover_seq);
	EXPECT_EQ(1000u, s.tp->undo_start_seq);
}

TEST_F(TcpRecovery, FackCountsForwardAndMarksTheHeadLost)
{
	sender s(true, true);
	for (int i = 0; i < 6; i++)
		s.add();
	int flags = s.sack(1000, {{4000, 5000}});
	// Nothing was SACKed before this ACK, so all six segments count as outstanding.
	int prior_unsacked = 6;
	tcp_recovery_step(s.sk, 0, prior_unsacked, false, flags);
	EXPECT_EQ(TCP_CA_Recovery, s.state()) << "fack_segs 4 > 3 at once";
	EXPECT_EQ((tagv{L, 0, 0, S, 0, 0}), s.tags()) << "fack_segs - 3 = 1 marked lost";
	EXPECT_EQ(1u, s.tp->lost_segs);
}

TEST_F(TcpRecovery, EarlyRetransmitWaitsAQuarterRtt)
{
	// With three segments out, at most two can be SACKed behind a lost head. That is too few for a
	// threshold of 3, which is why early retransmit exists.
	sender s;
	for (int i = 0; i < 3; i++)
		s.add();
	s.tp->early_retrans = 1;
	// The smoothed RTT is stored in eighths of a microsecond. A quarter of 100 ms is 25000 us,
	// which rounds up to 7 ticks.
	s.tp->srtt_x8_us = 8 * 100000;  // 100 ms
	// The time-out already due is 100 ticks away, later than the short delay that is to take its
	// place.
	inet_csk(s.sk)->timeout = jiffies + 100;
	int flags = s.sack(1000, {{3000, 4000}});
	tcp_recovery_step(s.sk, 0, 3, false, flags);
	EXPECT_EQ(TCP_CA_Disorder, s.state()) << "recovery waits";
	EXPECT_EQ(ICSK_TIME_EARLY_RETRANS, inet_csk(s.sk)->pending);
	EXPECT_EQ(jiffies + 7, inet_csk(s.sk)->timeout) << "25 ms in ticks";
	// The timer's action is called directly instead of moving the clock, so an armed timer may
	// remain.
	tcp_early_retransmit_resume(s.sk);
	EXPECT_EQ(TCP_CA_Recovery, s.state());
	EXPECT_EQ((tagv{L, 0, S}), s.tags());
	EXPECT_EQ(1, retransmit_calls);
	// The timer lives in the sender's own memory and must be off before that is released.
	sk_stop_timer(s.sk, &inet_csk(s.sk)->retransmit_timer);
}

TEST_F(TcpRecovery, DsackForEveryRetransmissionUndoesTheReduction)
{
	sender s;
	for (int i = 0; i < 10; i++)
		s.add();
	s.tp->cwnd = 20;
	// Four SACKed segments are over the threshold of 3, so recovery starts at once and halves the
	// window from 20 to 10. The old ssthresh is saved for the undo.
	int flags = s.sack(1000, {{2000, 6000}});
	tcp_recovery_step(s.sk, 0, 10, false, flags);
	ASSERT_EQ(TCP_CA_Recovery, s.state());
	EXPECT_EQ(10u, s.tp->ssthresh);
	EXPECT_EQ(TCP_INFINITE_SSTHRESH, s.tp->saved_ssthresh);
	// The head goes out again (as the transmit engine would count it).
	tcp_skb_control *head = tcp_skb_cb(s.nth(0));
	head->sack_state |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
	s.tp->retrans_segs = 1;
	s.tp->undo_retrans_count = 1;
	s.tp->first_retrans_time = static_cast<u32>(jiffies);
	// Both copies of the head arrive: the ACK covers it (ACK processing moves
	// snd_una before the scoreboard runs), a D-SACK reports the second.
	s.tp->snd_una = 2000;
	// The previous snd_una of 1000 is passed because snd_una has already moved. With 2000 the
	// D-SACK for 1000..2000 would lie wholly below it and be treated as old.
	flags = s.sack(2000, {{1000, 2000}, {2000, 6000}}, 1000);
	EXPECT_TRUE(flags & TCP_ACK_DSACK);
	EXPECT_EQ(0, s.tp->undo_retrans_count);
	// The head leaves the queue as the cumulative ACK's cleaning would.
	skbuff *acked = __skb_dequeue(&s.sk->write_queue);
	kfree_skb(acked);
	// These are the counts after the head has gone: 10 - 1 unacknowledged, and a forward count of
	// 5 - 1.
	s.tp->unacked_segs = 9;
	s.tp->lost_segs = 0;
	s.tp->retrans_segs = 0;
	s.tp->fack_segs = 4;
	// The hints may point at the buffer just freed, so they are cleared before the state machine
	// can follow them.
	s.tp->lost_hint = s.tp->retransmit_hint = nullptr;
	// One segment was acknowledged, and 10 - 4 = 6 were neither acknowledged nor SACKed before
	// this ACK.
	tcp_recovery_step(s.sk, 1, 6, false, flags | TCP_ACK_SND_UNA_ADVANCED | TCP_ACK_DATA_ACKED);
	EXPECT_NE(TCP_CA_Recovery, s.state()) << "undone";
	EXPECT_GE(s.tp->cwnd, 20u) << "back to at least 2 x ssthresh";
	EXPECT_EQ(TCP_INFINITE_SSTHRESH, s.tp->ssthresh) << "ssthresh back to what it was";
	EXPECT_EQ(0u, s.tp->undo_start_seq);
}

TEST_F(TcpRecovery, ATimeoutEntersLoss)
{
	struct {
		const char *what;
		unsigned int sacked_index;
		tagv tags;
		u32 lost, sacked;
	} cases[] = {
		{"SACKed segments stay, the rest are lost", 2, {L, L, S, L, L}, 4, 1},
		{"a SACKed head means the peer reneged: all lost", 0, {L, L, L, L, L}, 5, 0},
	};
	for (auto &c : cases) {
		sender s;
		for (int i = 0; i < 5; i++)
			s.add();
		s.tp->cwnd = 20;
		// The tag and sacked_segs are set by hand as a pair. A SACKed head is a contradiction,
		// since a peer that still held it would have moved its cumulative ACK past it.
		tcp_skb_cb(s.nth(c.sacked_index))->sack_state = TCPCB_SACKED_ACKED;
		s.tp->sacked_segs = 1;
		tcp_loss_enter(s.sk);
		EXPECT_EQ(TCP_CA_Loss, s.state()) << c.what;
		EXPECT_EQ(1u, s.tp->cwnd) << c.what;
		EXPECT_EQ(10u, s.tp->ssthresh) << c.what;
		EXPECT_EQ(c.tags, s.tags()) << c.what;
		EXPECT_EQ(c.lost, s.tp->lost_segs) << c.what;
		EXPECT_EQ(c.sacked, s.tp->sacked_segs) << c.what;
		// The recovery point covers all five segments, 1000..6000, whatever their tags.
		EXPECT_EQ(6000u, s.tp->recover_seq) << c.what;
		EXPECT_EQ(1u, s.tp->frto) << c.what << ": F-RTO armed (tcp_frto 2)";
		EXPECT_EQ(1000u, s.tp->undo_start_seq) << c.what;
	}
}

TEST_F(TcpRecovery, FrtoAfterATimeout)
{
	sender s;
	for (int i = 0; i < 5; i++)
		s.add();
	// A window other than the default of 10 shows that the undo really restores the old value.
	s.tp->cwnd = 20;
	tcp_loss_enter(s.sk);
	// The head went out again; its copy is not known to have arrived.
	s.tp->first_retrans_time = static_cast<u32>(jiffies);
	s.tp->undo_retrans_count = 1;
	// The flag says that data sent just once was acknowledged. Such data was on its way before the
	// time-out, so the state goes back to Open.
	tcp_recovery_step(s.sk, 1, 5, false, TCP_ACK_ORIG_SACK_ACKED | TCP_ACK_SND_UNA_ADVANCED | TCP_ACK_DATA_ACKED);
	EXPECT_EQ(TCP_CA_Open, s.state()) << "never-retransmitted data acknowledged: the time-out was spurious";
	EXPECT_EQ(20u, s.tp->cwnd) << "the window restored";
	EXPECT_EQ(0u, s.tp->lost_segs);

	sender t;
	for (int i = 0; i < 5; i++)
		t.add();
	tcp_loss_enter(t.sk);
	t.tp->first_retrans_time = static_cast<u32>(jiffies);
	t.tp->undo_retrans_count = 1;
	// The sixth segment moves snd_nxt to 7000, past the recovery point of 6000 set at the
	// time-out. That makes the following duplicate ACK evidence of a real loss.
	t.add();  // new data went out after the time-out
	tcp_recovery_step(t.sk, 0, 6, true, 0);
	EXPECT_EQ(0u, t.tp->frto) << "a duplicate ACK after new data: the loss was real";
	EXPECT_EQ(TCP_CA_Loss, t.state());
	EXPECT_EQ(1, retransmit_calls);
}

TEST_F(TcpRecovery, AFailedMtuProbeIsRetransmittedWithoutRecovery)
{
	sender s;
	for (int i = 0; i < 5; i++)
		s.add();
	inet_conn_sock *icsk = inet_csk(s.sk);
	// The probe is the head: its range starts at snd_una. A cached MSS of 900 makes the 1000-byte
	// segments oversized, which selects the head for resending while the SACKed ones stay as they
	// are.
	icsk->mtup.probe_size = 1500;
	icsk->mtup.search_high = 2000;
	s.tp->mtu_probe_range.start = 1000;
	s.tp->cached_mss = 900;
	int flags = s.sack(1000, {{2000, 6000}});
	tcp_recovery_step(s.sk, 0, 5, false, flags);
	EXPECT_NE(TCP_CA_Recovery, s.state());
	// A probe of 1500 failed, so the search may go up to 1499 at most.
	EXPECT_EQ(1499, icsk->mtup.search_high) << "the search ceiling comes down";
	EXPECT_EQ(0, icsk->mtup.probe_size);
	EXPECT_EQ(11u, s.tp->cwnd) << "the probe's window given back";
	EXPECT_EQ(TCP_INFINITE_SSTHRESH, s.tp->ssthresh) << "no reduction";
	EXPECT_EQ((tagv{L, S, S, S, S}), s.tags()) << "the oversized unSACKed segment goes again";
	EXPECT_EQ(1, retransmit_calls);
}

}  // namespace

namespace {

// SACK options of every shape (reversed, empty, beyond snd_nxt, below
// snd_una, overlapping, inside one segment) against a queue of buffers of
// one to three segments: the counts always match the tags, nothing is
// lost from the queue and nothing crashes.
TEST_F(TcpSack, BlocksOfEveryShapeKeepTheCountsTrue)
{
	// The seed is fixed, so a failure comes back in the same round on every run.
	u32 rnd = 12345;
	auto next = [&rnd](u32 n) {
		// The low 8 bits are dropped because the low bits of a generator modulo 2^32 repeat after
		// short periods. n must not be 0.
		rnd = rnd * 1103515245 + 12345;
		return (rnd >> 8) % n;
	};
	int split_total = 0, sacked_seen = 0, dsack_seen = 0;
	for (int round = 0; round < 40; round++) {
		sender s(true, next(2) == 0);
		u32 segs = 0;
		for (int i = 0; i < 12; i++) {
			u32 n = 1 + next(3);
			s.add(n);
			segs += n;
		}
		// All 25 ACKs work on the same queue, so later blocks meet buffers that were already
		// tagged, split or merged.
		for (int ack = 0; ack < 25; ack++) {
			std::vector<std::pair<u32, u32>> blocks;
			u32 nblocks = 1 + next(4);
			for (u32 b = 0; b < nblocks; b++) {
				// Starts run from 500, below snd_una, to 1999 past snd_nxt. One block in four ends
				// at or up to 999 before its start, and either kind may come out empty.
				u32 start = 500 + next(s.tp->snd_nxt - 500 + 2000);
				u32 end = next(4) == 0 ? start - next(1000) : start + next(6000);
				blocks.push_back({start, end});
			}
			dsack_seen += (s.sack(s.tp->snd_una, blocks) & TCP_ACK_DSACK) != 0;
			u32 sacked = 0, lost = 0, total = 0, expect_seq = 1000;
			// Buffers may be split or merged at each ACK, so nothing is compared by index. The
			// walk sums segments and checks that each buffer starts where the one before ended.
			skbuff *skb;
			skb_queue_walk(&s.sk->write_queue, skb)
			{
				const tcp_skb_control *cb = tcp_skb_cb(skb);
				ASSERT_EQ(expect_seq, cb->seq) << "round " << round << ": the queue stays contiguous";
				ASSERT_EQ(skb->len, cb->end_seq - cb->seq);
				expect_seq = cb->end_seq;
				total += cb->tso_segs;
				sacked += (cb->sack_state & TCPCB_SACKED_ACKED) ? cb->tso_segs : 0;
				lost += (cb->sack_state & TCPCB_LOST) ? cb->tso_segs : 0;
			}
			ASSERT_EQ(s.tp->snd_nxt, expect_seq);
			ASSERT_EQ(segs, total) << "round " << round << ": splits keep the segment count";
			ASSERT_EQ(sacked, s.tp->sacked_segs) << "round " << round;
			ASSERT_EQ(lost, s.tp->lost_segs) << "round " << round;
			ASSERT_LE(s.tp->fack_segs, s.tp->unacked_segs) << "round " << round;
			sacked_seen += sacked > 0;
		}
		// The next sender resets splits, so its value is collected at the end of each round.
		split_total += splits;
	}
	// The shapes reached the interesting paths.
	EXPECT_GT(split_total, 20);
	// Of the 40 x 25 = 1000 ACKs, more than 200 must leave something SACKed. Without such floors
	// the loop could pass while its blocks were all being ignored.
	EXPECT_GT(sacked_seen, 200);
	EXPECT_GT(dsack_seen, 20);
}

}  // namespace
