// TCP's receive side of an established connection: ACK processing (window
// updates, freeing acknowledged buffers, RTT samples and the RTO), segment
// validation with its challenge and duplicate ACKs and their limits,
// header prediction, and the receiver's ACK scheduling and buffer tuning.
// The neighbours (transmit engine, recovery, data queueing) are recorders.
#include "net_test.h"

#include <cstdlib>
#include <set>
#include <vector>

#include "jiffies.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"

using namespace quarn;
using namespace net_test;
using net_env::set_jiffies;

namespace {

// What the neighbours were asked to do.
struct calls {
	// Counters the fakes below raise, one per request. SetUp() and many of the case loops assign a
	// fresh calls(), so an expectation counts only what its own case caused.
	int acks = 0, delayed_acks = 0, resets = 0, pushes = 0, queued = 0, loss_probes = 0;
	// The -1 cannot be mistaken for a recovery step that was run with 0 segments acknowledged.
	int recovery = 0, recovery_acked = -1;
	bool recovery_dupack = false;
	int recovery_flag = 0;
	// This field and sack_rtt_us run the other way: a test sets them and the fake
	// tcp_sack_scoreboard_update() hands them to the code under test.
	int sack_flags = 0;	      // what the scoreboard reports
	long sack_rtt_us = -1;
	std::vector<sock *> ack_socks;
} rec;

}  // namespace

namespace quarn {
// Wall time stands still, so a ts_recent_time taken from it has an age of 0 and a stored timestamp
// never grows stale.
unsigned long get_seconds() { return 1000000; }
int __request_module(bool, const char *, ...) { return -ENOENT; }
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_invalid_ratelimit = 125;
int sysctl_tcp_challenge_ack_limit = 100;
// One tick is 4 ms throughout: 4,000,000 ns here and 4000 us in the next two conversions. All of
// them follow jiffies, so set_jiffies() moves every clock the tests depend on together.
u64 local_clock() { return static_cast<u64>(jiffies) * 4000000; }
unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * 4000); }
// Rounds up to whole ticks: 210,000 us is 52.5 ticks and becomes 53, the RTO the 10 ms case of the
// first RTT test expects.
unsigned long usecs_to_jiffies(unsigned int u) { return (u + 3999) / 4000; }
void __set_current_state(long) {}
ipv4_mib *ipv4_mib_of(net *)
{
	// Only the first set has storage. The others are null, and snmp_inc_stats() writes without a
	// check, so code that counts in another set needs a table added here.
	static u32 tcp_counters[tcp_mib_count];
	static ipv4_mib mib = {tcp_counters, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	return &mib;
}
void snmp_inc_stats(u32 *set, unsigned int index) { set[index]++; }

void tcp_send_ack(sock *sk, u32)
{
	rec.acks++;
	rec.ack_socks.push_back(sk);
}
void tcp_delayed_ack_schedule(sock *) { rec.delayed_acks++; }
void tcp_reset_received(sock *) { rec.resets++; }
void tcp_push_pending(sock *, unsigned int, int) { rec.pushes++; }
// Takes ownership of the segment as the real queueing would, but leaves rcv_nxt alone. The header
// prediction test tells the slow path from the fast one by that.
void tcp_data_segment_queue(sock *, skbuff *skb)
{
	rec.queued++;
	kfree_skb(skb);
}
bool tcp_loss_probe_arm(sock *)
{
	// Returning false reports that no probe was armed, so the retransmission timer set by the ACK
	// is still there for the tests to inspect.
	rec.loss_probes++;
	return false;
}
void tcp_recovery_step(sock *, int acked, u32, bool is_dupack, int flag)
{
	rec.recovery++;
	rec.recovery_acked = acked;
	rec.recovery_dupack = is_dupack;
	rec.recovery_flag = flag;
}
int tcp_sack_scoreboard_update(sock *, const skbuff *, u32, long *sack_rtt_us)
{
	*sack_rtt_us = rec.sack_rtt_us;
	return rec.sack_flags;
}
int tcp_rcv_queue_append(sock *sk, skbuff *skb, int hdrlen, bool *fragstolen)
{
	// Does just enough for the fast path: strips the header, advances rcv_nxt and queues the
	// buffer. With *fragstolen false the buffer stays whole on receive_queue, where free_tcp()
	// later releases it.
	tcp_socket *tp = tcp_sk(sk);
	*fragstolen = false;
	__skb_pull(skb, static_cast<unsigned int>(hdrlen));
	tp->rcv_nxt = tcp_skb_cb(skb)->end_seq;
	__skb_queue_tail(&sk->receive_queue, skb);
	return 0;
}
void tcp_dsack_block_set(sock *sk, u32 seq, u32 end_seq) { tcp_sk(sk)->dsack_block[0] = {seq, end_seq}; }
void tcp_urgent_process(sock *, skbuff *, const tcp_header *) {}
// This and the next two functions keep the MSS at whatever the test stored in cached_mss, so no
// path MTU logic can shift the expected numbers.
unsigned int tcp_current_send_mss(sock *sk) { return tcp_sk(sk)->cached_mss; }
unsigned int tcp_sync_mss(sock *sk, u32) { return tcp_sk(sk)->cached_mss; }
int tcp_mtu_for_mss(sock *, int mss) { return mss + 40; }
void tcp_xmit_timer_arm(sock *sk, u8 kind, u32 when)
{
	// Nothing is started: the timer kind and expiry are only written down, so a test can compare
	// timeout with jiffies exactly. The delay is capped at TCP_RTO_MAX.
	inet_csk(sk)->pending = kind;
	inet_csk(sk)->timeout = jiffies + (when < TCP_RTO_MAX ? when : TCP_RTO_MAX);
}
void tcp_xmit_timer_clear(sock *sk) { inet_csk(sk)->pending = ICSK_TIME_NONE; }
// Trims whole segments of equal size off the head.
int tcp_trim_buffer_head(sock *, skbuff *skb, u32 len)
{
	tcp_skb_control *cb = tcp_skb_cb(skb);
	// The segment size is derived from the control block, as these buffers carry no payload. For
	// 4000 bytes in 4 segments it is 1000; trimming 2000 leaves 2000 bytes, hence 2 segments.
	// tso_segs must not be 0, and a remainder counts as one more segment.
	u32 unit = (cb->end_seq - cb->seq) / cb->tso_segs;
	cb->seq += len;
	cb->tso_segs = (cb->end_seq - cb->seq + unit - 1) / unit;
	return 0;
}
}  // namespace quarn

namespace {

// ISS starts the sequence space we send in and IRS the one we receive in. They are far enough
// apart that a mix-up of the two shows in the expectations.
constexpr u32 ISS = 1000, IRS = 5000;
constexpr unsigned int MSS = 1000;

// Holds one established connection per test. tp and sk point into the same allocation and must
// change together: a test that swaps in another socket has to reset sk as well, since the helpers
// below use both.
struct TcpInput : Fixture {
	proto prot = {};
	tcp_socket *tp = nullptr;
	sock *sk = nullptr;
	int saved_rmem2 = 0;

	tcp_socket *new_tcp()
	{
		// Zeroed memory matters: fields not set below, such as the RTT estimate and the hints, are
		// expected to start at 0 or null.
		auto *t = static_cast<tcp_socket *>(calloc(1, sizeof(tcp_socket)));
		sock *s = &t->inet_conn.inet.sk;
		s->cur_proto = &prot;
		atomic_set(&s->ref_count, 1);
		skb_queue_head_init(&s->write_queue);
		skb_queue_head_init(&s->receive_queue);
		// Must come before the assignments below, which replace the initial values with those of a
		// connection past its handshake.
		tcp_init_sock(s);
		s->state = TCP_ESTABLISHED;
		// snd_wl1 is compared with the peer's sequence numbers. ISS (1000) lies before IRS (5000),
		// so the first ACK at IRS counts as newer and may set the window.
		t->snd_una = t->snd_nxt = t->snd_wl1 = ISS;
		// With adv_window_seq equal to rcv_nxt, nothing has arrived since the last window
		// advertisement.
		t->rcv_nxt = t->adv_window_seq = t->read_seq = IRS;
		t->snd_wnd = t->max_peer_window = 20000;
		t->rcv_wnd = 20000;
		t->window_clamp = 65535;
		t->rcv_window_threshold = 20000;
		t->cached_mss = t->adv_mss = MSS;
		t->header_len = sizeof(tcp_header);
		inet_csk(s)->ack.rcv_mss = MSS;
		s->quanta_reserve = 1 << 20;  // receive memory charged ahead: the fast path may queue
		return t;
	}
	void free_tcp(tcp_socket *t)
	{
		sock *s = &t->inet_conn.inet.sk;
		// The timers live inside the socket, so they are stopped before its memory goes.
		inet_csk_clear_xmit_timers(s);
		// Only the write and receive queues are emptied here. A test that puts a buffer on
		// ooo_queue has to remove it itself.
		while (skbuff *skb = skb_peek(&s->write_queue)) {
			__skb_unlink(skb, &s->write_queue);
			kfree_skb(skb);
		}
		while (skbuff *skb = skb_peek(&s->receive_queue)) {
			__skb_unlink(skb, &s->receive_queue);
			// The destructor is dropped so that freeing a received buffer does not run the owner's
			// accounting on a socket being torn down.
			skb->destructor = nullptr;
			kfree_skb(skb);
		}
		free(t);
	}

	void SetUp() override
	{
		Fixture::SetUp();
		rec = calls();
		set_jiffies(100000);
		// The receive buffer tests overwrite this global limit. TearDown() puts it back so that
		// the order of tests does not matter.
		saved_rmem2 = sysctl_tcp_rmem[2];
		tp = new_tcp();
		sk = &tp->inet_conn.inet.sk;
	}
	void TearDown() override
	{
		free_tcp(tp);
		sysctl_tcp_rmem[2] = saved_rmem2;
		sysctl_tcp_challenge_ack_limit = 100;
		Fixture::TearDown();
	}

	// A buffer sent (stamped now) covering [seq, seq + len) in pcount segments.
	skbuff *queue_sent(u32 len, u32 pcount = 1, u8 sacked = 0, u8 flags = TCPHDR_ACK)
	{
		skbuff *skb = alloc_skb(64, GFP_KERNEL);
		tcp_skb_control *cb = tcp_skb_cb(skb);
		// Each buffer starts at snd_nxt and then advances it, so successive calls lay out
		// contiguous data: three calls with MSS cover 1000 to 4000.
		cb->seq = tp->snd_nxt;
		cb->end_seq = tp->snd_nxt + len;
		cb->tso_segs = pcount;
		cb->sack_state = sacked;
		cb->tcp_flags = flags;
		// Packs two clocks into one stamp: ticks in the upper 32 bits, microseconds in the lower
		// 32. A buffer acknowledged 25 ticks later therefore yields an RTT of 100,000 us.
		skb->timestamp = static_cast<s64>(static_cast<u64>(jiffies) << 32 | static_cast<u32>(jiffies * 4000));
		__skb_queue_tail(&sk->write_queue, skb);
		// Charged with the same true_size that freeing gives back, which is why write_queued can
		// be expected to return to exactly 0.
		sk->write_queued += static_cast<int>(skb->true_size);
		tp->snd_nxt += len;
		tp->unacked_segs += pcount;
		if (sacked & TCPCB_SACKED_RETRANS)
			tp->retrans_segs += pcount;
		return skb;
	}

	// A received segment: header (with options) and payload bytes.
	skbuff *segment(u8 flags, u32 seq, u32 ack, u16 window, u32 payload = 0, std::vector<u8> opts = {})
	{
		// doff counts 32-bit words, so the options are rounded up to a multiple of four: 10 bytes
		// take 12. The memset below leaves the padding at zero.
		size_t olen = (opts.size() + 3) & ~size_t(3);
		unsigned int hlen = static_cast<unsigned int>(sizeof(tcp_header) + olen);
		skbuff *skb = alloc_skb(128 + hlen + payload, GFP_KERNEL);
		skb_reserve(skb, 64);
		// Has to run while data points at the TCP header, because tcp_hdr() finds the header
		// through this offset even after the data pointer has moved on.
		skb_reset_transport_header(skb);
		u8 *p = skb_put(skb, hlen + payload);
		memset(p, 0, hlen + payload);
		auto *th = reinterpret_cast<tcp_header *>(p);
		th->seq = host_to_net32(seq);
		th->ack_seq = host_to_net32(ack);
		th->doff = static_cast<u8>(hlen / 4);
		th->flags = flags;
		th->window = host_to_net16(window);
		for (size_t i = 0; i < opts.size(); i++)
			p[sizeof(tcp_header) + i] = opts[i];
		// The control block repeats the header fields in host byte order. The code under test
		// reads both, so the two must agree.
		tcp_skb_control *cb = tcp_skb_cb(skb);
		cb->seq = seq;
		// SYN and FIN each occupy one sequence number: a bare SYN at 5000 ends at 5001.
		cb->end_seq = seq + payload + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
		cb->ack_seq = ack;
		cb->tcp_flags = flags;
		// The header's checksum field is left at zero, so the segment is marked as already
		// verified. Otherwise the slow path would drop it.
		skb->checksum_state = CHECKSUM_UNNECESSARY;
		return skb;
	}
	// A data segment of len bytes noted by the receiver, header stripped.
	void note_data(u32 len, u8 flags = TCPHDR_ACK)
	{
		skbuff *skb = segment(flags, IRS, ISS, 20000, len);
		// Makes skb->len the payload length alone, which the MSS estimate measures. The transport
		// header offset still points at the header.
		__skb_pull(skb, sizeof(tcp_header));
		tcp_data_arrival_note(sk, skb);
		kfree_skb(skb);
	}
	int ack(u32 ack_no, int flag = TCP_ACK_SLOWPATH, u16 window = 20000, u32 seq = IRS)
	{
		skbuff *skb = segment(TCPHDR_ACK, seq, ack_no, window);
		int r = tcp_ack_process(sk, skb, flag);
		// tcp_ack_process() leaves the segment with its caller, unlike tcp_rcv_established(),
		// which takes it over.
		kfree_skb(skb);
		return r;
	}
};

std::vector<u8> timestamp(u32 tsval, u32 tsecr)
{
	// Two no-operation bytes, then kind 8 and length 10, then both values in network byte order.
	// The twelve bytes put the values on 4-byte boundaries, the layout header prediction looks
	// for.
	return {1, 1, 8, 10, u8(tsval >> 24), u8(tsval >> 16), u8(tsval >> 8), u8(tsval),
		u8(tsecr >> 24), u8(tsecr >> 16), u8(tsecr >> 8), u8(tsecr)};
}

// ---- RTT and RTO -----------------------------------------------------------------------------

TEST_F(TcpInput, FirstRttSampleSetsTheEstimatorAndRto)
{
	// The first sample sets the average to the sample and the deviation to half of it, stored
	// times 8 and times 4: 100,000 us gives 800,000 and 200,000. The RTO is the average plus
	// rtt_var_us: 100 + 200 = 300 ms, or 75 ticks. For 200 s the sum is 600 s, which is cut to
	// TCP_RTO_MAX.
	struct {
		const char *what;
		long sample_us;
		u32 srtt_x8, mdev_x4, var, rto;
	} cases[] = {
		{"100 ms: RTO 300 ms", 100000, 800000, 200000, 200000, 75},
		{"10 ms: the variance is raised to the 200 ms minimum, 210 ms in whole ticks", 10000, 80000, 20000,
		 200000, 53},
		{"200 s: the RTO stops at 120 s", 200000000, 1600000000, 400000000, 400000000, TCP_RTO_MAX},
	};
	for (auto &c : cases) {
		// A zero average means no sample yet, so every case is treated as a first sample.
		tp->srtt_x8_us = 0;
		tcp_srtt_update(sk, c.sample_us);
		tcp_set_rto(sk);
		EXPECT_EQ(c.srtt_x8, tp->srtt_x8_us) << c.what;
		EXPECT_EQ(c.mdev_x4, tp->rtt_mdev_x4_us) << c.what;
		EXPECT_EQ(c.var, tp->rtt_var_us) << c.what;
		EXPECT_EQ(c.rto, inet_csk(sk)->rto) << c.what;
	}
}

// Both cases start from an average of 100 ms and a scaled deviation of 200,000. The error of
// 80,000 us is added to or taken from the average times 8, giving 880,000 or 720,000. The
// deviation gains the 30,000 in full above the average, but only 3750 below it, so a falling RTT
// does not inflate the RTO.
TEST_F(TcpInput, LaterSamplesMoveTheAverageByAnEighth)
{
	struct {
		const char *what;
		long second_us;
		u32 srtt_x8, mdev_x4;
	} cases[] = {
		// err = -80 ms: e = 80000 - 50000 = 30000, an eighth of it
		{"a sample below the average moves the deviation by an eighth", 20000, 720000, 203750},
		{"a sample above by as much moves it fully", 180000, 880000, 230000},
	};
	for (auto &c : cases) {
		tp->srtt_x8_us = 0;
		tcp_srtt_update(sk, 100000);
		tcp_srtt_update(sk, c.second_us);
		EXPECT_EQ(c.srtt_x8, tp->srtt_x8_us) << c.what;
		EXPECT_EQ(c.mdev_x4, tp->rtt_mdev_x4_us) << c.what;
	}
}

// ---- tcp_ack_process -----------------------------------------------------------------------------

TEST_F(TcpInput, AcksOfUnsentOrAncientDataAreRefused)
{
	// One segment is in flight, 1000 to 2000, and stays there through all cases. ISS - 20001 wraps
	// below zero, which is fine as sequence numbers are compared modulo 2^32.
	queue_sent(MSS);
	u32 wl1 = tp->snd_wl1;
	struct {
		const char *what;
		u32 ack_no;
		int result, challenge_acks;
	} cases[] = {
		{"beyond snd_nxt", ISS + MSS + 1, -1, 0},
		{"a window and more behind snd_una: a challenge ACK and nothing else", ISS - 20001, -1, 1},
		{"behind snd_una within a window: old, ignored", ISS - 100, 0, 0},
	};
	for (auto &c : cases) {
		rec.acks = 0;
		// 1000 ticks are 4 s, well beyond the 500 ms spacing of challenge ACKs, so no case is
		// silenced by the one before.
		set_jiffies(jiffies + 1000);
		EXPECT_EQ(c.result, ack(c.ack_no)) << c.what;
		EXPECT_EQ(c.challenge_acks, rec.acks) << c.what;
		EXPECT_EQ(ISS, tp->snd_una) << c.what;
		EXPECT_EQ(wl1, tp->snd_wl1) << c.what;
		EXPECT_EQ(1u, tp->unacked_segs) << c.what;
	}
}

TEST_F(TcpInput, CumulativeAckFreesBuffersSamplesRttAndRearms)
{
	queue_sent(MSS);
	queue_sent(MSS);
	queue_sent(MSS);
	// The sample is taken from the buffers' send stamps: 25 ticks of 4 ms.
	set_jiffies(jiffies + 25);  // 100 ms later
	EXPECT_EQ(1, ack(ISS + 2 * MSS, 0));
	EXPECT_EQ(ISS + 2 * MSS, tp->snd_una);
	EXPECT_EQ(u64{2 * MSS}, tp->acked_bytes_total);
	EXPECT_EQ(1u, tp->unacked_segs);
	EXPECT_EQ(1u, skb_queue_len(&sk->write_queue));
	// Tells the socket layer that write memory was released, so that waiting writers can be woken.
	EXPECT_TRUE(sock_flag(sk, SOCK_WRITE_QUEUE_SHRUNK));
	EXPECT_EQ(800000u, tp->srtt_x8_us);
	EXPECT_EQ(75u, inet_csk(sk)->rto);
	EXPECT_EQ(ICSK_TIME_RETRANS, inet_csk(sk)->pending);
	// The timer restarts from the time of the ACK, with the RTO just computed from this ACK's
	// sample, because the third segment is still in flight.
	EXPECT_EQ(jiffies + 75, inet_csk(sk)->timeout);
	EXPECT_EQ(1, rec.loss_probes) << "the transmit engine is asked to schedule a loss probe";

	EXPECT_EQ(1, ack(ISS + 3 * MSS, 0));
	EXPECT_EQ(0u, tp->unacked_segs);
	EXPECT_EQ(ICSK_TIME_NONE, inet_csk(sk)->pending) << "nothing in flight: the timer is cleared";
}

TEST_F(TcpInput, AcknowledgedBuffersLeaveTheQueueWithTheirHints)
{
	skbuff *first = queue_sent(MSS);
	queue_sent(MSS);
	skbuff *third = queue_sent(MSS);
	skbuff *fourth = queue_sent(MSS);
	// The queue head acts as a node of the circular list, so the first buffer's prev and the last
	// buffer's next point at the head itself. The cast lets the tests compare against it.
	const skbuff *queue = reinterpret_cast<const skbuff *>(&sk->write_queue);
	tp->retransmit_hint = first;
	tp->lost_hint = fourth;
	EXPECT_EQ(1, ack(ISS + 2 * MSS, 0));
	EXPECT_EQ(nullptr, tp->retransmit_hint) << "a hint on a freed buffer is cleared";
	EXPECT_EQ(fourth, tp->lost_hint) << "a hint on a buffer kept stays";
	EXPECT_EQ(2u, skb_queue_len(&sk->write_queue));
	EXPECT_EQ(third, sk->write_queue.next);
	EXPECT_EQ(queue, third->prev);
	EXPECT_EQ(fourth, sk->write_queue.prev);

	EXPECT_EQ(1, ack(ISS + 3 * MSS, 0));
	EXPECT_EQ(fourth, tp->lost_hint);
	EXPECT_EQ(fourth, sk->write_queue.next);
	EXPECT_EQ(queue, fourth->prev);

	// The last buffer is about to be freed. Clearing the hint first leaves this step to check the
	// queue links alone.
	tp->lost_hint = nullptr;
	EXPECT_EQ(1, ack(ISS + 4 * MSS, 0));
	EXPECT_EQ(0u, skb_queue_len(&sk->write_queue));
	EXPECT_EQ(queue, sk->write_queue.next) << "the last buffer's ACK leaves the queue empty";
	EXPECT_EQ(queue, sk->write_queue.prev);
	EXPECT_EQ(0u, tp->unacked_segs);
	EXPECT_EQ(0, sk->write_queued);
}

// Two of three segments are acknowledged in each case: 3 - 2 = 1, and 1 loses only the 1 it holds.
// The negative case is the trap: subtracting min(-1, 2) from -1 would give 0, yet the hint has to
// remain -1.
TEST_F(TcpInput, SackAcksGiveBackTheLostCountHintAndTheForwardCount)
{
	struct {
		const char *what;
		s32 hint_before, hint_after;
		u32 fack_before, fack_after;
	} cases[] = {
		{"a hint above the segments acknowledged loses them", 3, 1, 3, 1},
		{"one below loses what it holds", 1, 0, 1, 0},
		{"none, or one below zero, keeps its value", -1, -1, 0, 0},
	};
	for (auto &c : cases) {
		tcp_socket *t = new_tcp();
		// The new socket takes the fixture's place so that queue_sent() and ack() act on it, while
		// t keeps the original. The second swap restores it before the new one is freed.
		std::swap(t, tp);
		sk = &tp->inet_conn.inet.sk;
		// With forward acknowledgement enabled, the hint is reduced by the segments acknowledged,
		// whatever their SACK state.
		tp->rx_opt.sack_mode = TCP_SACK_SEEN | TCP_FACK_ENABLED;
		queue_sent(MSS);
		queue_sent(MSS);
		queue_sent(MSS);
		tp->lost_count_hint = c.hint_before;
		tp->fack_segs = c.fack_before;
		EXPECT_EQ(1, ack(ISS + 2 * MSS, 0)) << c.what;
		EXPECT_EQ(c.hint_after, tp->lost_count_hint) << c.what;
		EXPECT_EQ(c.fack_after, tp->fack_segs) << c.what;
		std::swap(t, tp);
		sk = &tp->inet_conn.inet.sk;
		free_tcp(t);
	}
}

TEST_F(TcpInput, WindowUpdateRules)
{
	// ACK equal to snd_una from a segment whose sequence equals snd_wl1.
	struct {
		const char *what;
		u16 window;
		u32 expected;
		bool fast_path_on;
	} cases[] = {
		{"a larger window updates", 30000, 30000, true},
		{"a smaller one with the same sequence does not", 10000, 20000, false},
	};
	for (auto &c : cases) {
		tp->snd_wnd = 20000;
		// Equal to the sequence ack() uses by default. Neither the ACK number nor the sequence is
		// newer, so only a larger window can cause an update.
		tp->snd_wl1 = IRS;
		// Cleared first, so that a nonzero word afterwards proves the window update switched
		// prediction on.
		tcp_fast_path_off(tp);
		EXPECT_EQ(1, ack(ISS, TCP_ACK_SLOWPATH, c.window));
		EXPECT_EQ(c.expected, tp->snd_wnd) << c.what;
		// The window change turns the fast path off and, nothing blocking it, on again at once.
		EXPECT_EQ(c.fast_path_on, tp->fast_path_word != 0) << c.what;
	}
	// The largest window ever seen is kept: the first case raised it from 20000 to 30000, and the
	// smaller window after it did not lower it.
	EXPECT_EQ(30000u, tp->max_peer_window);
}

// Only whole segments can be trimmed. Acknowledging 2000 of 4000 bytes moves the head buffer to
// 3000 with 2 segments left. Acknowledging 500 of a 1000-byte segment moves snd_una to 1500 while
// the buffer still starts at 1000, so the head's seq may lie before snd_una.
TEST_F(TcpInput, PartialAcksOfBuffers)
{
	struct {
		const char *what;
		u32 pcount;
		u32 acked_bytes;
		u32 left_segs, left_seq;
	} cases[] = {
		{"half of a four-segment buffer is trimmed and counted", 4, 2 * MSS, 2, ISS + 2 * MSS},
		{"a single-segment buffer partly acknowledged stays whole", 1, MSS / 2, 1, ISS},
	};
	for (auto &c : cases) {
		tcp_socket *t = new_tcp();
		std::swap(t, tp);
		sk = &tp->inet_conn.inet.sk;
		queue_sent(c.pcount == 1 ? MSS : 4 * MSS, c.pcount);
		EXPECT_EQ(1, ack(ISS + c.acked_bytes, 0)) << c.what;
		EXPECT_EQ(c.left_segs, tp->unacked_segs) << c.what;
		EXPECT_EQ(c.left_seq, tcp_skb_cb(tcp_write_queue_head(sk))->seq) << c.what;
		EXPECT_EQ(ISS + c.acked_bytes, tp->snd_una) << c.what;
		std::swap(t, tp);
		sk = &tp->inet_conn.inet.sk;
		free_tcp(t);
	}
}

// An ACK of retransmitted data does not say which copy it answers, so the send stamp must not be
// used. It would give 100 ms; the echoed timestamp gives 48 ms, so the expected 8 x 48,000 also
// shows which source was used.
TEST_F(TcpInput, KarnRuleAndTheTimestampEcho)
{
	struct {
		const char *what;
		bool timestamps;
		u32 srtt_x8;
	} cases[] = {
		{"retransmitted data acknowledged: no sample", false, 0},
		{"the echo of a timestamp 48 ms old gives one", true, 8 * 48000},
	};
	for (auto &c : cases) {
		tp->srtt_x8_us = 0;
		queue_sent(MSS, 1, TCPCB_RETRANS);
		set_jiffies(jiffies + 25);
		tp->rx_opt.ts_seen = c.timestamps;
		tp->rx_opt.peer_tsecr = static_cast<u32>(jiffies) - 12;	 // 48 ms, in ticks of 4 ms
		EXPECT_EQ(1, ack(tp->snd_nxt, 0)) << c.what;
		EXPECT_EQ(c.srtt_x8, tp->srtt_x8_us) << c.what;
		EXPECT_EQ(0u, tp->retrans_segs) << c.what;
	}
}

// The cases build on each other. The first moves snd_una to 2000, which makes the same number in
// the second a duplicate. One segment remains in flight throughout, so there is still something to
// recover.
TEST_F(TcpInput, DoubtfulAcksGoToRecovery)
{
	queue_sent(MSS);
	queue_sent(MSS);
	struct {
		const char *what;
		u32 ack_no;
		u32 payload;
		int sack_flags;
		int calls;
		bool dupack;
	} cases[] = {
		{"new data acknowledged in Open: not doubtful", ISS + MSS, 0, 0, 0, false},
		{"a duplicate ACK", ISS + MSS, 0, 0, 1, true},
		{"data that SACKs new data: a congestion alert, not a duplicate", ISS + MSS, 10, TCP_ACK_DATA_SACKED,
		 1, false},
	};
	for (auto &c : cases) {
		rec.recovery = 0;
		// The recorder reports these flags only if the ACK path consults the scoreboard, which the
		// nonzero sack_state below brings about.
		rec.sack_flags = c.sack_flags;
		skbuff *skb = segment(TCPHDR_ACK, IRS, c.ack_no, 20000, c.payload);
		tcp_skb_cb(skb)->sack_state = c.sack_flags ? 32 : 0;
		EXPECT_EQ(1, tcp_ack_process(sk, skb, TCP_ACK_SLOWPATH)) << c.what;
		kfree_skb(skb);
		EXPECT_EQ(c.calls, rec.recovery) << c.what;
		if (c.calls)
			EXPECT_EQ(c.dupack, rec.recovery_dupack) << c.what;
	}
}

// The unsent buffer covers 1000 to 2000. A window of 2000 reaches 3000 and holds it, so the
// backoff is cleared. A window of 500 ends at 1500, so the probe is armed for 100 << 3 = 800
// ticks.
TEST_F(TcpInput, NothingInFlightUnsentDataAndTheZeroWindowProbe)
{
	struct {
		const char *what;
		u16 window;
		u8 pending;
		u8 backoff;
	} cases[] = {
		{"the window holds the unsent buffer: probing stops", 2000, ICSK_TIME_NONE, 0},
		{"it does not: the probe timer runs, RTO << backoff", 500, ICSK_TIME_PROBE0, 3},
	};
	for (auto &c : cases) {
		skbuff *unsent = queue_sent(MSS);
		// queue_sent() treats the buffer as sent. Winding back snd_nxt and the segment count and
		// setting unsent_head turn it into data still waiting.
		tp->snd_nxt = ISS;  // queued, never sent
		tp->unacked_segs = 0;
		sk->unsent_head = unsent;
		inet_csk(sk)->backoff = 3;
		inet_csk(sk)->rto = 100;
		inet_csk(sk)->pending = ICSK_TIME_PROBE0;
		// One before the segment's sequence, so the ACK is newer and even the shrunken window of
		// 500 is accepted.
		tp->snd_wl1 = IRS - 1;
		EXPECT_EQ(1, ack(ISS, TCP_ACK_SLOWPATH, c.window)) << c.what;
		EXPECT_EQ(c.pending, inet_csk(sk)->pending) << c.what;
		EXPECT_EQ(c.backoff, inet_csk(sk)->backoff) << c.what;
		if (c.pending)
			EXPECT_EQ(jiffies + 800, inet_csk(sk)->timeout) << c.what;
		sk->unsent_head = nullptr;
		__skb_unlink(unsent, &sk->write_queue);
		kfree_skb(unsent);
	}
}

// The probe ended at 2000. Only an ACK beyond that, with no D-SACK, means the probe filled a real
// hole, and the congestion window then pays for the loss, from 10 to 7. The other endings forget
// the probe without a penalty.
TEST_F(TcpInput, LossProbeAcknowledgements)
{
	struct {
		const char *what;
		u32 ack_no;
		int flag;
		u32 probe_high_after;
		bool cwr;
	} cases[] = {
		{"before the probe: nothing", ISS + 500, 0, ISS + 1000, false},
		{"a D-SACK: original and probe both arrived", ISS + 1000, TCP_ACK_DSACK, 0, false},
		{"beyond the probe: a loss was repaired", ISS + 1500, TCP_ACK_SND_UNA_ADVANCED, ISS + 1000, true},
		{"a pure duplicate of the probe", ISS + 1000, 0, 0, false},
	};
	for (auto &c : cases) {
		tp->probe_high_seq = ISS + 1000;
		// The state and window are reset per case, because the third case leaves the connection in
		// CWR with a smaller window.
		inet_csk(sk)->ca_state = TCP_CA_Open;
		tp->cwnd = 10;
		tp->ssthresh = 7;
		tcp_loss_probe_ack(sk, c.ack_no, c.flag);
		EXPECT_EQ(c.probe_high_after, tp->probe_high_seq) << c.what;
		EXPECT_EQ(c.cwr ? TCP_CA_CWR : TCP_CA_Open, inet_csk(sk)->ca_state) << c.what;
		EXPECT_EQ(c.cwr ? 7u : 10u, tp->cwnd) << c.what;
	}
}

// The buffer is sized from the peer's MSS limit of 1460, not from the cached 1448: 1460 + 480 =
// 1940 rounds up to 2048, and the limit grows from 16384 to 44480.
TEST_F(TcpInput, SendBufferGrowthAndPacing)
{
	tp->rx_opt.peer_mss_limit = 1460;
	tp->cached_mss = 1448;
	tp->cwnd = 10;
	sk->snd_limit = 16384;
	tcp_send_buffer_grow(sk);
	// (next power of two of 1460 + 480 = 2048) + 176, two windows of 10 segments
	EXPECT_EQ(2 * 10 * (2048 + 176), sk->snd_limit);

	tp->srtt_x8_us = 8 * 100000;  // 100 ms
	// The highest possible cap, so the rate seen is the computed one: 2 x 1448 x 10 bytes per 100
	// ms is 289,600 bytes per second.
	sk->pace_rate_max = ~0u;
	tcp_pacing_rate_refresh(sk);
	EXPECT_EQ(2u * 1448 * 10 * 10, sk->pace_rate) << "twice cwnd x mss per RTT";

	// Exact on both sides of the limits of the two-division quotient (an
	// RTT of 2^22 / 8 us, an MSS x cwnd of 274,877).
	struct {
		u32 mss, cwnd, srtt_x8_us;
	} cases[] = {{1448, 10, 7}, {1448, 10, 4194303}, {1448, 10, 4194304}, {1, 274877, 999999}, {1, 274878, 999999},
		     {536, 3, 12345}};
	for (const auto &c : cases) {
		tp->cached_mss = c.mss;
		tp->cwnd = c.cwnd;
		tp->srtt_x8_us = c.srtt_x8_us;
		tcp_pacing_rate_refresh(sk);
		// The factor 16,000,000 is 2 for twice the window, 8 for the scaled RTT and 1,000,000 for
		// microseconds. The reference value needs 64 bits: the first case gives about 33 billion,
		// which must saturate at the 32-bit maximum rather than wrap.
		u64 want = u64{c.mss} * 16000000u * c.cwnd / c.srtt_x8_us;
		EXPECT_EQ(static_cast<u32>(want < ~0u ? want : ~0u), sk->pace_rate) << c.mss << " " << c.cwnd << " " << c.srtt_x8_us;
	}
}

// ---- Validation ----------------------------------------------------------------------------------

TEST_F(TcpInput, ResetsAndSynsAreValidated)
{
	// The receive window runs from 5000 to 25000, so IRS + 100 is inside and IRS + 50000 outside.
	// Only an RST at exactly rcv_nxt may end the connection; elsewhere in the window the peer has
	// to confirm by answering the challenge ACK.
	struct {
		const char *what;
		u8 flags;
		u32 seq;
		bool pass;
		int resets, acks;
	} cases[] = {
		{"RST at rcv_nxt resets", TCPHDR_RST, IRS, false, 1, 0},
		{"RST in window elsewhere: a challenge ACK, the connection lives", TCPHDR_RST, IRS + 100, false, 0, 1},
		{"RST out of window: dropped silently", TCPHDR_RST, IRS + 50000, false, 0, 0},
		{"SYN in window: a challenge ACK, nothing changes", TCPHDR_SYN | TCPHDR_ACK, IRS, false, 0, 1},
		{"SYN out of window: a challenge ACK too", TCPHDR_SYN, IRS + 50000, false, 0, 1},
		{"an in-window ACK passes", TCPHDR_ACK, IRS, true, 0, 0},
	};
	for (auto &c : cases) {
		rec = calls();
		// Clearing the per-socket stamp and stepping one second forward renew both reply limits,
		// so each case may answer.
		tp->oow_ack_time = 0;
		set_jiffies(jiffies + HZ);
		u8 state = sk->state;
		skbuff *skb = segment(c.flags, c.seq, ISS, 20000);
		bool pass = tcp_segment_validate(sk, skb, tcp_hdr(skb));
		// tcp_segment_validate() frees the segment when it returns false. The caller owns it only
		// after a pass, so freeing it in both cases would be a double free.
		if (pass)
			kfree_skb(skb);
		EXPECT_EQ(c.pass, pass) << c.what;
		EXPECT_EQ(c.resets, rec.resets) << c.what;
		EXPECT_EQ(c.acks, rec.acks) << c.what;
		EXPECT_EQ(state, sk->state) << c.what;
		EXPECT_EQ(IRS, tp->rcv_nxt) << c.what;
	}
}

// ts_recent is 50000. A tsval of 49990 is only 10 ticks behind, so a bare ACK that changes nothing
// is taken as reordered and passes. Carrying data, lying 1000 ticks behind or announcing another
// window makes it a PAWS failure, answered with a duplicate ACK.
TEST_F(TcpInput, PawsAndTheDisorderedAck)
{
	tp->rx_opt.ts_enabled = 1;
	tp->header_len = sizeof(tcp_header) + 12;
	tp->rx_opt.ts_recent = 50000;
	tp->rx_opt.ts_recent_time = static_cast<s32>(get_seconds());
	struct {
		const char *what;
		u8 flags;
		u32 payload;
		u32 tsval;
		u16 window;
		bool pass;
		int resets, acks;
	} cases[] = {
		{"a newer timestamp passes", TCPHDR_ACK, 10, 50001, 20000, true, 0, 0},
		{"older data fails PAWS: a duplicate ACK", TCPHDR_ACK, 10, 49000, 20000, false, 0, 1},
		{"an older duplicate ACK within one RTO is a disordered ACK", TCPHDR_ACK, 0, 49990, 20000, true, 0, 0},
		{"but not when it would move the window", TCPHDR_ACK, 0, 49990, 30000, false, 0, 1},
		{"the exact RST resets even failing PAWS", TCPHDR_RST | TCPHDR_ACK, 0, 10, 20000, false, 1, 0},
	};
	for (auto &c : cases) {
		rec = calls();
		tp->oow_ack_time = 0;
		// Equal to the segment's sequence, so the window of 30000 in the fourth case counts as an
		// update and the one of 20000 does not.
		tp->snd_wl1 = IRS;
		skbuff *skb = segment(c.flags, IRS, ISS, c.window, c.payload, timestamp(c.tsval, 1));
		bool pass = tcp_segment_validate(sk, skb, tcp_hdr(skb));
		if (pass)
			kfree_skb(skb);
		EXPECT_EQ(c.pass, pass) << c.what;
		EXPECT_EQ(c.resets, rec.resets) << c.what;
		EXPECT_EQ(c.acks, rec.acks) << c.what;
	}
}

// Limiting replies to bare ACKs keeps two confused ends from answering each other without end.
// Data is exempt, as its sender needs the ACK to stop retransmitting. 125 ticks are exactly 500
// ms, the first distance at which a second reply is allowed.
TEST_F(TcpInput, OutOfWindowRepliesAreLimitedPerSocket)
{
	struct {
		const char *what;
		u32 payload;
		unsigned long gap;
		int acks;
	} cases[] = {
		{"two bare ACKs within 500 ms: one reply", 0, 124, 1},
		{"two bare ACKs 500 ms apart: two", 0, 125, 2},
		{"data is always answered", 100, 1, 2},
	};
	for (auto &c : cases) {
		rec = calls();
		tp->oow_ack_time = 0;
		for (int i = 0; i < 2; i++) {
			skbuff *skb = segment(TCPHDR_ACK, IRS - 30000, ISS, 20000, c.payload);
			EXPECT_FALSE(tcp_segment_validate(sk, skb, tcp_hdr(skb))) << c.what;
			set_jiffies(jiffies + c.gap);
		}
		EXPECT_EQ(c.acks, rec.acks) << c.what;
	}
}

// The RST at 124 ticks (496 ms) goes unanswered and must not restart the interval; otherwise the
// one at 125 would be silent too.
TEST_F(TcpInput, ChallengeAcksAtMostOnePer500MsPerSocket)
{
	unsigned long t0 = jiffies;
	for (unsigned long at : {0ul, 124ul, 125ul}) {
		set_jiffies(t0 + at);
		skbuff *skb = segment(TCPHDR_RST, IRS + 100, ISS, 20000);
		EXPECT_FALSE(tcp_segment_validate(sk, skb, tcp_hdr(skb)));
	}
	EXPECT_EQ(2, rec.acks) << "at 0 and 124 ticks: one; at 125: the second";
	EXPECT_EQ(0, rec.resets);
}

// The global budget is drawn each second between half and one and a half
// times the limit: it differs between seconds and never passes 150.
TEST_F(TcpInput, ChallengeAckBudgetVariesAndStaysBounded)
{
	// Each socket sends at most one challenge ACK per round, so there must be more sockets than
	// the largest budget of 150. With fewer, the per-socket limit would hide the global one.
	constexpr int SOCKS = 200, SECONDS = 30;
	std::vector<tcp_socket *> socks;
	for (int i = 0; i < SOCKS; i++)
		socks.push_back(new_tcp());
	// Starts on a whole second, so that one round falls within one budget period and the step of
	// HZ at its end begins the next.
	set_jiffies((jiffies / HZ + 1) * HZ);
	std::set<int> budgets;
	for (int s = 0; s < SECONDS; s++) {
		rec.acks = 0;
		for (tcp_socket *t : socks) {
			sock *ts = &t->inet_conn.inet.sk;
			skbuff *skb = segment(TCPHDR_SYN, IRS, 0, 20000);
			EXPECT_FALSE(tcp_segment_validate(ts, skb, tcp_hdr(skb)));
		}
		EXPECT_GE(rec.acks, 50) << "second " << s;
		EXPECT_LE(rec.acks, 150) << "second " << s;
		budgets.insert(rec.acks);
		set_jiffies(jiffies + HZ);
	}
	// A fixed budget would leave a single value in the set. Thirty draws between 50 and 150 are
	// expected to give well over five.
	EXPECT_GT(budgets.size(), 5u) << "the budget must not be predictable";
	for (tcp_socket *t : socks)
		free_tcp(t);
}

// ---- Header prediction ---------------------------------------------------------------------------

TEST_F(TcpInput, PredictedSegmentsTakeTheFastPath)
{
	// The prediction word covers the header length, flags and window. PSH is ignored in the
	// comparison; any other difference, even a window larger by 1, sends the segment down the slow
	// path.
	struct {
		const char *what;
		u8 flags;
		u16 window;
		bool fast;
	} cases[] = {
		{"ACK with PSH", TCPHDR_ACK | TCPHDR_PSH, 20000, true},
		{"URG", TCPHDR_ACK | TCPHDR_URG, 20000, false},
		{"a changed window", TCPHDR_ACK, 20001, false},
		{"ECE", TCPHDR_ACK | TCPHDR_ECE, 20000, false},
	};
	for (auto &c : cases) {
		rec = calls();
		tcp_fast_path_on(tp);
		// Read anew in each case, because the fast case advances rcv_nxt by 100 and the next
		// segment has to be in order again.
		u32 rcv_nxt = tp->rcv_nxt;
		skbuff *skb = segment(c.flags, rcv_nxt, tp->snd_una, c.window, 100);
		tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
		// The fast path queues the data itself; the slow path hands it on.
		EXPECT_EQ(c.fast ? 0 : 1, rec.queued) << c.what;
		EXPECT_EQ(c.fast ? rcv_nxt + 100 : rcv_nxt, tp->rcv_nxt) << c.what;
	}
	EXPECT_EQ(1u, skb_queue_len(&sk->receive_queue));
}

// Receive verifies a short segment's checksum in software at once and
// keeps the full sum: the slow path must not take it for one still to do.
TEST_F(TcpInput, ASoftwareVerifiedChecksumIsNotCheckedAgain)
{
	// URG forces the slow path, as in the test above, since that is where the checksum state is
	// examined.
	skbuff *skb = segment(TCPHDR_ACK | TCPHDR_URG, tp->rcv_nxt, tp->snd_una, 20000, 100);
	skb->checksum_state = CHECKSUM_COMPLETE;
	skb->csum = 0x1234;  // the sum of the data alone, not the pseudo-header's
	skb->csum_valid = 1;
	tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
	EXPECT_EQ(1, rec.queued) << "dropped as a bad checksum";
}

TEST_F(TcpInput, PredictedPureAckFreesBuffersAndSavesTimestampAtTheWindowEdge)
{
	// A header of 32 bytes with no payload is what prediction takes for a pure ACK. Its timestamp
	// may be stored only if nothing arrived since the last advertisement: with rcv_nxt ten bytes
	// past adv_window_seq, ts_recent stays at 100.
	tp->rx_opt.ts_enabled = 1;
	tp->header_len = sizeof(tcp_header) + 12;
	tp->rx_opt.ts_recent = 100;
	struct {
		const char *what;
		u32 adv_window_seq;
		u32 ts_recent;
	} cases[] = {
		{"rcv_nxt at the advertised edge: ts_recent saved", IRS, 200},
		{"data since the last advertisement: kept", IRS - 10, 100},
	};
	for (auto &c : cases) {
		tp->rx_opt.ts_recent = 100;
		tp->adv_window_seq = c.adv_window_seq;
		// Every case needs new data in flight, as the ACK of the previous one emptied the write
		// queue.
		queue_sent(MSS);
		tcp_fast_path_on(tp);
		skbuff *skb = segment(TCPHDR_ACK, IRS, tp->snd_nxt, 20000, 0, {1, 1, 8, 10, 0, 0, 0, 200, 0, 0, 0, 0});
		tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
		EXPECT_EQ(c.ts_recent, tp->rx_opt.ts_recent) << c.what;
		EXPECT_EQ(0u, tp->unacked_segs) << c.what;
		EXPECT_TRUE(skb_queue_empty(&sk->write_queue)) << c.what;
	}
}

// Header prediction reads only the aligned timestamp: twelve option bytes
// in another layout hold no timestamp, and the slow path finds none.
TEST_F(TcpInput, OnlyTheAlignedTimestampIsPredicted)
{
	tp->rx_opt.ts_enabled = 1;
	tp->header_len = sizeof(tcp_header) + 12;
	tp->rx_opt.ts_recent = 100;
	tp->adv_window_seq = IRS;
	queue_sent(MSS);
	tcp_fast_path_on(tp);
	// The header length matches the prediction, so only the option bytes give it away. Four
	// no-operations are followed by 0, the end of the option list, so the parser stops before the
	// 200 that stands where a tsval would be.
	skbuff *skb = segment(TCPHDR_ACK, IRS, tp->snd_nxt, 20000, 0, {1, 1, 1, 1, 0, 0, 0, 200, 0, 0, 0, 0});
	tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
	EXPECT_EQ(100u, tp->rx_opt.ts_recent) << "bytes that are no timestamp taken for one";
	EXPECT_EQ(0u, tp->unacked_segs) << "the ACK still acknowledges";
}

// ---- The receiver: MSS estimate, quick ACKs, ATO, buffers ---------------------------------------

TEST_F(TcpInput, FirstDataSetsAtoAndTheQuickAckCredit)
{
	// With rcv_mss at 1000 the divisor is 2000: 5000 gives 2, 64000 gives 32 and is cut to 16, and
	// 900 gives 0 and is raised to 2.
	struct {
		const char *what;
		u32 rcv_wnd;
		u8 quick;
	} cases[] = {
		{"rcv_wnd / (2 x rcv_mss)", 5000, 2},
		{"at most 16", 64000, 16},
		{"2 when the quotient is 0", 900, 2},
	};
	tp->rcv_window_threshold = tp->window_clamp;  // no window growth, which would add to the credit
	for (auto &c : cases) {
		// An ATO of 0 marks a connection that has received no data yet, so each case runs the
		// first-segment path again.
		inet_csk(sk)->ack.ato = 0;
		inet_csk(sk)->ack.quick = 0;
		tp->rcv_wnd = c.rcv_wnd;
		note_data(1000);
		EXPECT_EQ(TCP_ATO_MIN, inet_csk(sk)->ack.ato) << c.what;
		EXPECT_EQ(c.quick, inet_csk(sk)->ack.quick) << c.what;
		EXPECT_TRUE(inet_csk(sk)->ack.pending & ICSK_ACK_SCHED) << c.what;
	}
}

// The ATO adapts in ticks with integer halving: 40/2 + 5 = 25, 25/2 + 5 = 17, then 17/2 + 10 = 18.
// A gap of 300 ticks exceeds the RTO of 250, so the sender has probably restarted slowly and gets
// quick ACKs again: 20000 / 2000 = 10.
TEST_F(TcpInput, AtoFollowsTheArrivalGaps)
{
	inet_csk(sk)->rto = 250;
	tp->rcv_window_threshold = tp->window_clamp;
	auto arrive = [&](unsigned long gap) {
		set_jiffies(jiffies + gap);
		note_data(MSS);
	};
	arrive(0);
	// Replaces the minimum that the first arrival has just set, to give the halving a value worth
	// following.
	inet_csk(sk)->ack.ato = 40;
	arrive(2);
	EXPECT_EQ(25u, inet_csk(sk)->ack.ato) << "every 2 ticks: ATO/2 + 5";
	arrive(2);
	EXPECT_EQ(17u, inet_csk(sk)->ack.ato);
	arrive(10);
	EXPECT_EQ(18u, inet_csk(sk)->ack.ato) << "a gap below ATO: ATO/2 + gap";
	inet_csk(sk)->ack.quick = 0;
	arrive(300);
	EXPECT_EQ(10u, inet_csk(sk)->ack.quick) << "a gap beyond the RTO restores the credit";
}

// A single segment shorter than the estimate proves nothing, as it may be the tail of a write. A
// second one of the same length, if large enough, lowers the estimate to 1000 and is then
// full-sized, so PUSHED2 is not added. At 400 bytes the estimate holds and the second push is
// recorded.
TEST_F(TcpInput, PeerSegmentSizeEstimate)
{
	struct {
		const char *what;
		u32 len;
		u8 flags;
		u8 pushed[2];
		u16 rcv_mss[2];
	} cases[] = {
		{"short pushed segments: PUSHED, then PUSHED2", 400, TCPHDR_ACK | TCPHDR_PSH,
		 {ICSK_ACK_PUSHED, ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2}, {1460, 1460}},
		{"two equal segments above 536 bytes are the peer's MSS", 1000, TCPHDR_ACK | TCPHDR_PSH,
		 {ICSK_ACK_PUSHED, ICSK_ACK_PUSHED}, {1460, 1000}},
		{"a longer segment raises the estimate at once", 1600, TCPHDR_ACK, {0, 0}, {1600, 1600}},
	};
	for (auto &c : cases) {
		inet_csk(sk)->ack.rcv_mss = 1460;
		// Zero, so the first segment of a case cannot match the last one of the case before.
		inet_csk(sk)->ack.last_seg_size = 0;
		inet_csk(sk)->ack.pending = 0;
		for (int i = 0; i < 2; i++) {
			note_data(c.len, c.flags);
			EXPECT_EQ(c.pushed[i], inet_csk(sk)->ack.pending & (ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2)) << c.what;
			EXPECT_EQ(c.rcv_mss[i], inet_csk(sk)->ack.rcv_mss) << c.what;
		}
	}
}

// The estimate is kept times 8. A windowed sample of 20 is 160 against 80 and is ignored, since
// such samples can only be too long; 5 gives 40 and wins. A timestamp sample is averaged: 80 + 20
// - 80/8 = 90.
TEST_F(TcpInput, ReceiverRttSamples)
{
	struct {
		const char *what;
		u32 start, sample;
		int windowed;
		u32 rtt;
	} cases[] = {
		{"the first sample, x 8", 0, 10, 1, 80},
		{"0 counts as 1", 0, 0, 0, 8},
		{"windowed: the minimum", 80, 20, 1, 80},
		{"windowed: the minimum, lower", 80, 5, 1, 40},
		{"by timestamps: an eighth of the way", 80, 20, 0, 90},
	};
	for (auto &c : cases) {
		tp->rcv_rtt_estimate.rtt = c.start;
		tcp_rcv_rtt_sample(sk, c.sample, c.windowed);
		EXPECT_EQ(c.rtt, tp->rcv_rtt_estimate.rtt) << c.what;
	}
}

// Half of the buffer counts as window and half as overhead. For 338,560 bytes the clamp is 169,280
// - 1460 = 167,820.
TEST_F(TcpInput, ReceiveBufferAtEstablishment)
{
	struct {
		const char *what;
		int rmem2;
		u32 user_lock;
		int rcvbuf;
	} cases[] = {
		{"2 x 2116 x 20 x 4", 4194304, 0, 338560},
		{"at most the third tcp_rmem entry", 200000, 0, 200000},
		{"a buffer the user set stays", 4194304, SOCK_RCVBUF_LOCK, 87380},
	};
	for (auto &c : cases) {
		sysctl_tcp_rmem[2] = c.rmem2;
		sk->rcv_limit = 87380;
		sk->user_set = c.user_lock;
		tp->adv_mss = 1460;
		// Far above what any buffer here allows, so the clamp found afterwards comes from the
		// buffer.
		tp->window_clamp = 0xffff << 14;
		tcp_buffer_space_init(sk);
		EXPECT_EQ(c.rcvbuf, sk->rcv_limit) << c.what;
		EXPECT_EQ(static_cast<u32>(c.rcvbuf / 2 - 1460), tp->window_clamp) << c.what << ": one segment kept back";
		EXPECT_LE(tp->rcv_window_threshold, tp->window_clamp) << c.what;
	}
}

// The wanted window is 409,600 + 46,720 = 456,320 bytes, or 312 whole segments, and 312 x 3012 =
// 939,744 bytes of buffer. 3012 is the first step whose half, 1506, covers 1460; the step before,
// 2884, gives only 1442.
TEST_F(TcpInput, ReceiveBufferAutotuning)
{
	struct {
		const char *what;
		u32 user_lock;
		int rcvbuf;
		u32 clamp;
	} cases[] = {
		// The per-segment memory 1460 + 656 = 2116 grows in steps of 128 to
		// 3012, whose window covers 1460.
		{"100 KB read against 60 KB: a window of 4 x 100 KB + 32 x adv_mss", 0,
		 (4 * 102400 + 32 * 1460) / 1460 * 3012, 4 * 102400 + 32 * 1460},
		{"a locked buffer never changes", SOCK_RCVBUF_LOCK, 87380, 65535},
	};
	for (auto &c : cases) {
		sysctl_tcp_rmem[2] = 4194304;
		sk->rcv_limit = 87380;
		sk->user_set = c.user_lock;
		tp->adv_mss = 1460;
		tp->window_clamp = 65535;
		tp->rcv_rtt_estimate.rtt = 8 * 25;
		tp->rcv_space = {61440, tp->read_seq, static_cast<u32>(jiffies)};
		// The estimate is 25 ticks times 8. Moving on by exactly one RTT completes the measuring
		// period; earlier, the call would have nothing to compare.
		set_jiffies(jiffies + 25);
		tp->read_seq += 102400;
		tcp_rcv_buffer_autotune(sk);
		EXPECT_EQ(c.rcvbuf, sk->rcv_limit) << c.what;
		EXPECT_EQ(c.clamp, tp->window_clamp) << c.what;
		// The bytes read in the period become the new reference even when a locked buffer stays as
		// it is.
		EXPECT_EQ(102400, tp->rcv_space.space) << c.what;
	}
}

TEST_F(TcpInput, AckNowOrLater)
{
	struct {
		const char *what;
		u8 quick;
		bool ooo;
		int ofo_possible;
		int now, later;
	} cases[] = {
		{"nothing urgent: delayed", 0, false, 1, 0, 1},
		{"quick-ACK mode: now", 3, false, 1, 1, 0},
		{"out-of-order data: now", 0, true, 1, 1, 0},
		{"out-of-order data, but the caller knows none is possible", 0, true, 0, 0, 1},
	};
	for (auto &c : cases) {
		rec = calls();
		inet_csk(sk)->ack.quick = c.quick;
		// In an interactive (pingpong) exchange ACKs wait to ride on replies, which would cancel
		// the quick-ACK credit.
		inet_csk(sk)->ack.pingpong = 0;
		skbuff *hole = nullptr;
		if (c.ooo) {
			// An empty buffer is enough, since the decision depends only on whether the
			// out-of-order queue holds anything.
			hole = alloc_skb(0, GFP_KERNEL);
			__skb_queue_tail(&tp->ooo_queue, hole);
		}
		tcp_ack_send_decide(sk, c.ofo_possible);
		if (hole) {
			__skb_unlink(hole, &tp->ooo_queue);
			kfree_skb(hole);
		}
		EXPECT_EQ(c.now, rec.acks) << c.what;
		EXPECT_EQ(c.later, rec.delayed_acks) << c.what;
	}
}

// The eight bytes are four words of 0x1111 and add up to 0x4444, so verification fails whenever it
// is really carried out. A zero result in the first three cases therefore shows that the sum was
// skipped.
TEST_F(TcpInput, ChecksumsCheckedAlreadyOrLoopedAreNotCheckedAgain)
{
	// Eight bytes whose sum, folded, is not zero: a check would fail.
	struct {
		const char *what;
		u8 state;
		bool valid, looped;
		bool bad;
	} cases[] = {
		{"the device checked it", CHECKSUM_UNNECESSARY, false, false, false},
		{"software checked it", CHECKSUM_NONE, true, false, false},
		{"looped, for the device to finish", CHECKSUM_PARTIAL, false, true, false},
		{"unchecked", CHECKSUM_NONE, false, false, true},
	};
	for (auto &c : cases) {
		skbuff *skb = alloc_skb(64, GFP_KERNEL);
		memset(skb_put(skb, 8), 0x11, 8);
		skb->checksum_state = c.state;
		skb->csum_valid = c.valid;
		skb->csum = 0;
		if (c.looped)
			skb->csum_start = static_cast<u16>(skb->data - skb->head);
		// Nonzero means a bad checksum. The buffer remains the caller's either way.
		EXPECT_EQ(c.bad, tcp_checksum_verify_user(sk, skb) != 0) << c.what;
		kfree_skb(skb);
	}
}

}  // namespace
