// TCP's transmit engine on a sock with a fake address family that keeps
// every segment handed to it: the SYN of an active open and the SYN-ACK of
// a request byte for byte, the header and options of data and ACK
// segments, the sending loop's congestion, window and Nagle decisions, the
// window after idle, the segment size with SACK blocks, and buffer splits.
#include "net_test.h"

#include <cstdlib>
#include <vector>

#include "interrupt.h"
#include "iov_iter.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "sched.h"

using namespace quarn;
using namespace net_test;

// What the transmit engine reaches of the kernel beyond the network core.
namespace quarn {
// Only non-null: there is no task at this address, so nothing may dereference it.
task_struct *ksoftirqd_task = reinterpret_cast<task_struct *>(0x1000);
int tasklets_scheduled;
void tasklet_init(tasklet *, void (*)(unsigned long), unsigned long) {}
// Counts the request and runs nothing. The test of small queues calls the tasklet's function
// itself.
void tasklet_schedule_irqs_off(tasklet *) { tasklets_scheduled++; }
unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * 4000); }
// Rounds up, so a wait is never shorter than asked: 4000 microseconds are 1 tick and 4001 are 2. A
// tick is 4 ms throughout this file, 250 to the second.
unsigned long usecs_to_jiffies(unsigned int us) { return (us + 3999) / 4000; }
}  // namespace quarn

namespace {

std::vector<std::vector<u8>> sent;  // each segment from its TCP header on
// What keep_segment returns to the transmit engine. The segment is recorded first, so a refused
// one still shows up in sent.
int xmit_result;
std::vector<skbuff *> held_below;  // copies still "in the device queue"
bool hold_copies;

// Owns the buffer it is given. The bytes are copied out first, then the buffer is freed, or kept
// in held_below, where it still counts against the sock's send charge as a packet waiting in a
// device would.
int keep_segment(sock *, skbuff *skb, ipv4_flow_key *)
{
	sent.push_back(bytes_of(skb));
	if (hold_copies)
		held_below.push_back(skb);
	else
		kfree_skb(skb);
	return xmit_result;
}
// Freeing a copy runs its destructor, which takes the charge off the sock, so this has to happen
// while the sock still exists.
void release_held()
{
	for (skbuff *skb : held_below)
		kfree_skb(skb);
	held_below.clear();
}
// Leaves the checksum field alone, which keeps segments comparable byte by byte.
void no_check(sock *, skbuff *) {}

inet_csk_af_ops fake_family()
{
	inet_csk_af_ops ops = {};
	ops.queue_xmit = keep_segment;
	ops.send_check = no_check;
	// Takes part in turning an MTU into an MSS: 1500 less 20 for IP and 20 for TCP is 1460.
	ops.net_header_len = 20;
	return ops;
}
const inet_csk_af_ops fake_af = fake_family();

// A route with a 1500-byte MTU (MSS 1460) and no metrics set.
u32 route_metrics[DST_METRICS_MAX];
unsigned int route_advmss(const dst_cache_entry *) { return 1460; }
unsigned int route_mtu(const dst_cache_entry *) { return 1500; }
dst_family_ops route_ops()
{
	dst_family_ops ops = {};
	ops.advertised_mss = route_advmss;
	ops.path_mtu = route_mtu;
	return ops;
}
dst_family_ops fake_route_ops = route_ops();

u32 be32_at(const std::vector<u8> &b, size_t off)
{
	return static_cast<u32>(b[off]) << 24 | b[off + 1] << 16 | b[off + 2] << 8 | b[off + 3];
}
u16 be16_at(const std::vector<u8> &b, size_t off) { return static_cast<u16>(b[off] << 8 | b[off + 1]); }
// The upper four bits of byte 12 give the header length in words: 0x80 is 8 words, 32 bytes, so
// bytes 20 to 31 are options.
std::vector<u8> options_of(const std::vector<u8> &seg)
{
	size_t doff = (seg[12] >> 4) * 4u;
	return std::vector<u8>(seg.begin() + 20, seg.begin() + static_cast<long>(doff));
}
std::vector<u8> be(u32 v) { return {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; }
std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Table tests call SetUp and TearDown themselves around each case, so both have to work repeatedly
// on one fixture object. A test builds its sock state with establish() and queue_data(), or goes
// through tcp_connect, and reads the outcome from sent and from tp.
struct TcpOutput : Fixture {
	proto prot = {};
	tcp_socket *tp = nullptr;
	sock *sk = nullptr;
	dst_cache_entry route = {};
	// Read when the fixture object is made, not in SetUp. The repeated SetUp calls of the table
	// tests would otherwise save values that a case had already changed.
	int saved_ts = sysctl_tcp_timestamps, saved_rmem2 = sysctl_tcp_rmem[2], saved_core = sysctl_rmem_max;

	void SetUp() override
	{
		Fixture::SetUp();
		sent.clear();
		xmit_result = 0;
		hold_copies = false;
		tasklets_scheduled = 0;
		// Decides the window scale of the opening segments. 4 MiB shifted right by 6 is 65536, one
		// more than 16 bits hold, so the scale is 7, the last byte of the expected option lists.
		sysctl_tcp_rmem[2] = 4 << 20;
		sysctl_rmem_max = 163840;
		init_net.ipv4.sysctl_tcp_ecn = 2;
		tp = static_cast<tcp_socket *>(calloc(1, sizeof(tcp_socket)));
		sk = &tp->inet_conn.inet.sk;
		sk->cur_proto = &prot;
		sk->family = 2;
		atomic_set(&sk->ref_count, 1);
		// The count starts at 1 for the sock itself, and sent copies add their size to it.
		// TearDown expects exactly 1 again.
		atomic_set(&sk->snd_charged, 1);
		skb_queue_head_init(&sk->write_queue);
		tcp_init_sock_fields(tp);
		// The timer handlers do nothing. Tests read pending and timeout to see what was armed, so
		// no timer can change the state behind them.
		inet_csk_init_xmit_timers(sk, [](unsigned long) {}, [](unsigned long) {}, [](unsigned long) {});
		sk->rcv_limit = 87380;
		sk->snd_limit = 16384;
		tp->inet_conn.af_ops = &fake_af;
		tp->inet_conn.ca_ops = &tcp_reno;
		tp->rx_opt.peer_mss_limit = 1460;
		tp->inet_conn.inet.source_port = host_to_net16(40000);
		sk->dest_port = host_to_net16(80);
		memset(route_metrics, 0, sizeof(route_metrics));
		route.ops = &fake_route_ops;
		// A count of 1 belongs to the fixture, so references taken with dst_clone and dropped with
		// a buffer never bring it to zero.
		atomic_set(&route.refcount, 1);
		route.metrics = reinterpret_cast<unsigned long>(route_metrics) | DST_METRICS_READ_ONLY;
		sk->route_cache = &route;
	}
	void TearDown() override
	{
		// The order matters: held copies are freed and the timers stopped while the sock is alive,
		// then the queue is emptied, and only after that can the charge be checked and the memory
		// freed.
		release_held();
		inet_csk_clear_xmit_timers(sk);
		skb_queue_purge(&sk->write_queue);
		EXPECT_EQ(1, atomic_read(&sk->snd_charged)) << "every sent copy released its charge";
		free(tp);
		sysctl_tcp_timestamps = saved_ts;
		sysctl_tcp_rmem[2] = saved_rmem2;
		sysctl_rmem_max = saved_core;
		init_net.ipv4.sysctl_tcp_ecn = 2;
		Fixture::TearDown();
	}

	// An established connection with an MSS of mss and segs buffers of
	// len bytes queued unsent.
	void establish(unsigned int mss, bool timestamps)
	{
		sk->state = TCP_ESTABLISHED;
		tp->rx_opt.ts_enabled = timestamps;
		// 20 bytes, plus 12 for the timestamp option and its two NOPs. The caller passes an MSS
		// with those 12 already taken off, such as 1448.
		tp->header_len = static_cast<u16>(timestamps ? 32 : 20);
		tp->cached_mss = mss;
		// Equal to what route_mtu reports, so the engine sees no change of path MTU and keeps
		// cached_mss. That is what lets a test run with an MSS of 1000.
		tp->inet_conn.pmtu_cookie = 1500;
		// Nothing is in flight and the next byte is 5000. The sequence numbers expected in the
		// tests count from here.
		tp->snd_una = tp->snd_nxt = tp->queue_end_seq = tp->small_end_seq = tp->snd_up = 5000;
		tp->rcv_nxt = 7000;
		tp->snd_wnd = 65535;
		tp->rcv_wnd = 29200;
		tp->rcv_window_threshold = 29200;
		tp->window_clamp = 65535;
		tp->inet_conn.ack.rcv_mss = 536;
		// The connection sent just now, so its window is not cut for having been idle.
		tp->last_send_time = static_cast<u32>(jiffies);
	}
	skbuff *queue_data(unsigned int len, u8 flags = TCPHDR_ACK, unsigned int tailroom = 0)
	{
		skbuff *skb = alloc_skb_fclone(MAX_TCP_HEADER + len + tailroom, GFP_KERNEL);
		// Leaves room in front of the data for the headers, which are pushed there at
		// transmission. The optional tailroom is what lets a later buffer's bytes be copied in
		// behind.
		skb_reserve(skb, MAX_TCP_HEADER);
		u8 *p = skb_put(skb, len);
		// The pattern restarts at 0 in each buffer, so a test can tell from the bytes where one
		// buffer ends and the next begins.
		for (unsigned int i = 0; i < len; i++)
			p[i] = pattern(i);
		tcp_control_segment_init(skb, tp->queue_end_seq, flags);
		// Added rather than assigned, because the init call has already counted a FIN: a FIN with
		// no data still moves end_seq by one.
		tcp_skb_cb(skb)->end_seq += len;
		// Zero marks the segment count as not yet worked out. The sending loop computes it, while
		// tests that skip the loop call tcp_segment_count_set.
		tcp_skb_cb(skb)->tso_segs = 0;
		tp->queue_end_seq = tcp_skb_cb(skb)->end_seq;
		sk->write_queued += static_cast<int>(skb->true_size);
		__skb_queue_tail(&sk->write_queue, skb);
		// Only the first unsent buffer becomes the send head. Tests set it to null to have the
		// queued buffers treated as sent.
		if (!sk->unsent_head)
			sk->unsent_head = skb;
		return skb;
	}
};

// ---- The opening segments -----------------------------------------------------------------------------

TEST_F(TcpOutput, TheBoardsSyn)
{
	// With timestamps the options take 20 bytes: MSS 4, SACK-permitted 2, timestamps 10, and a NOP
	// with window scale 4. Without them two NOPs go in front of SACK-permitted to keep the 4-byte
	// alignment, which gives 12.
	struct {
		const char *what;
		int timestamps;
		int ecn;
		u8 flags;
		std::vector<u8> options;
	} cases[] = {
		{"timestamps on", 1, 2, TCPHDR_SYN,
		 cat({{2, 4, 5, 0xb4, 4, 2, 8, 10}, be(static_cast<u32>(jiffies)), be(0), {1, 3, 3, 7}})},
		{"tcp_timestamps 0", 0, 2, TCPHDR_SYN, {2, 4, 5, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7}},
		{"tcp_ecn 1 asks for ECN", 1, 1, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR,
		 cat({{2, 4, 5, 0xb4, 4, 2, 8, 10}, be(static_cast<u32>(jiffies)), be(0), {1, 3, 3, 7}})},
	};
	for (auto &c : cases) {
		SetUp();
		sysctl_tcp_timestamps = c.timestamps;
		init_net.ipv4.sysctl_tcp_ecn = c.ecn;
		// tcp_connect takes the SYN's sequence number from here, and the SYN uses up one, hence
		// 0x11223345 as the next.
		tp->queue_end_seq = 0x11223344;
		ASSERT_EQ(0, tcp_connect(sk)) << c.what;
		ASSERT_EQ(1u, sent.size()) << c.what;
		const std::vector<u8> &syn = sent[0];
		EXPECT_EQ(40000, be16_at(syn, 0)) << c.what;
		EXPECT_EQ(80, be16_at(syn, 2)) << c.what;
		EXPECT_EQ(0x11223344u, be32_at(syn, 4)) << c.what;
		EXPECT_EQ(0u, be32_at(syn, 8)) << c.what << ": nothing acknowledged";
		EXPECT_EQ(c.flags, syn[13]) << c.what;
		// 20 segments of 1460 bytes. The window of a SYN is never scaled, so the field holds the
		// plain number.
		EXPECT_EQ(29200, be16_at(syn, 14)) << c.what << ": window";
		EXPECT_EQ(c.options, options_of(syn)) << c.what;
		EXPECT_EQ(20 + c.options.size(), syn.size()) << c.what << ": no payload";
		EXPECT_EQ(0x11223345u, tp->snd_nxt) << c.what;
		EXPECT_EQ(1u, tp->unacked_segs) << c.what << ": the SYN is in flight";
		EXPECT_EQ(1u, skb_queue_len(&sk->write_queue)) << c.what << ": and stays queued";
		EXPECT_EQ(ICSK_TIME_RETRANS, tp->inet_conn.pending) << c.what;
		EXPECT_EQ(jiffies + 250, tp->inet_conn.timeout) << c.what << ": RTO 1 s";
		EXPECT_EQ(c.ecn == 1 ? TCP_ECN_OK : 0, tp->ecn_state) << c.what;
		EXPECT_EQ(c.timestamps ? 1448u : 1460u, tp->cached_mss) << c.what;
		TearDown();
	}
	// The framework calls TearDown once more after the test body, so it has to find a live
	// fixture. The other table tests end in the same way.
	SetUp();
}

TEST_F(TcpOutput, ARetransmittedSynIsTheSame)
{
	tp->queue_end_seq = 100;
	ASSERT_EQ(0, tcp_connect(sk));
	net_env::advance_jiffies(3);
	// The timestamp option is taken from the buffer's stamp, so the buffer is stamped anew after
	// the clock moved, as a retransmission does.
	tcp_skb_stamp(tcp_write_queue_head(sk));
	ASSERT_EQ(0, tcp_transmit_segment(sk, tcp_write_queue_head(sk), 1, GFP_ATOMIC));
	ASSERT_EQ(2u, sent.size());
	std::vector<u8> a = sent[0], b = sent[1];
	EXPECT_EQ(be32_at(a, 28) + 3, be32_at(b, 28)) << "a fresh TSval";
	// The TSval starts at byte 28: 20 of header, 4 of MSS, 2 of SACK-permitted and 2 for the
	// option's own kind and length. With these four bytes cut out, both segments have to be
	// identical.
	a.erase(a.begin() + 28, a.begin() + 32);
	b.erase(b.begin() + 28, b.begin() + 32);
	EXPECT_EQ(a, b) << "everything else as before";
}

TEST_F(TcpOutput, ConnectInRepairModeSendsNothing)
{
	tp->repair = 1;
	// In repair mode the state is restored and not negotiated, so the connect goes straight to
	// established and no SYN leaves.
	EXPECT_EQ(0, tcp_connect(sk));
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(TCP_ESTABLISHED, sk->state);
}

struct request_case {
	const char *what;
	bool ts, sack, ws, ecn;
	// The window recorded in the request and the listener's MSS setting, where 0 means none was
	// set.
	u32 window;
	u16 user_mss;
	u8 flags;
	std::vector<u8> options;
};

TEST_F(TcpOutput, SynAckForARequest)
{
	const u32 now = static_cast<u32>(jiffies);
	const std::vector<u8> ts = cat({be(now), be(0xabcdef01)});
	request_case cases[] = {
		{"timestamps with SACK-permitted in front, scale asked", true, true, true, false, 28960, 0,
		 TCPHDR_SYN | TCPHDR_ACK, cat({{2, 4, 5, 0xb4, 4, 2, 8, 10}, ts, {1, 3, 3, 7}})},
		{"SACK without timestamps", false, true, false, false, 29200, 0, TCPHDR_SYN | TCPHDR_ACK,
		 {2, 4, 5, 0xb4, 1, 1, 4, 2}},
		{"timestamps alone", true, false, false, false, 28960, 0, TCPHDR_SYN | TCPHDR_ACK,
		 cat({{2, 4, 5, 0xb4, 1, 1, 8, 10}, ts})},
		{"nothing negotiated", false, false, false, false, 29200, 0, TCPHDR_SYN | TCPHDR_ACK, {2, 4, 5, 0xb4}},
		{"ECN negotiated", false, false, false, true, 29200, 0, TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE,
		 {2, 4, 5, 0xb4}},
		{"a large window is never scaled", false, false, true, false, 1 << 20, 0, TCPHDR_SYN | TCPHDR_ACK,
		 {2, 4, 5, 0xb4, 1, 3, 3, 7}},
		{"the listener's user MSS", false, false, false, false, 29200, 1000, TCPHDR_SYN | TCPHDR_ACK,
		 {2, 4, 3, 0xe8}},
	};
	for (auto &c : cases) {
		// Filled by hand as an accepted SYN would have left it. No listener is needed, since
		// tcp_make_synack reads only the request, the sock and the route.
		tcp_request_sock treq = {};
		inet_request_sock *ireq = &treq.ireq;
		request_sock *req = &ireq->req;
		// The local port is kept in host order and the peer's port in network order, unlike the
		// pair in the sock.
		req->local_port = 80;
		req->dest_port = host_to_net16(33000);
		ireq->tstamp_ok = c.ts;
		ireq->sack_ok = c.sack;
		ireq->wscale_ok = c.ws;
		// Set in each case, also where scaling was not asked for: the option may appear only when
		// wscale_ok is set.
		ireq->rcv_wscale = 7;
		ireq->ecn_ok = c.ecn;
		ireq->rcv_wnd = c.window;
		ireq->ts_recent = 0xabcdef01;
		treq.snt_isn = 0x01020304;
		treq.rcv_nxt = 0x0a0b0c0e;
		tp->rx_opt.user_mss = c.user_mss;
		// Builds the segment and hands it back unsent, so its bytes are read from the buffer and
		// sent stays empty. dst_clone takes a reference on the route for the buffer to carry.
		skbuff *skb = tcp_make_synack(sk, dst_clone(&route), req, nullptr, tcp_route_adv_mss(sk, &route));
		ASSERT_NE(nullptr, skb) << c.what;
		std::vector<u8> seg = bytes_of(skb);
		EXPECT_EQ(80, be16_at(seg, 0)) << c.what;
		EXPECT_EQ(33000, be16_at(seg, 2)) << c.what;
		EXPECT_EQ(0x01020304u, be32_at(seg, 4)) << c.what;
		EXPECT_EQ(0x0a0b0c0eu, be32_at(seg, 8)) << c.what;
		EXPECT_EQ(c.flags, seg[13]) << c.what;
		// The field has 16 bits and a SYN-ACK's window is not scaled, so a window of 1 << 20 is
		// sent as 65535.
		EXPECT_EQ(std::min<u32>(c.window, 65535), be16_at(seg, 14)) << c.what;
		EXPECT_EQ(c.options, options_of(seg)) << c.what;
		EXPECT_EQ(20 + c.options.size(), seg.size()) << c.what;
		EXPECT_EQ(0x01020305u, tcp_skb_cb(skb)->end_seq) << c.what << ": the SYN's sequence number";
		kfree_skb(skb);
	}
}

// ---- Established segments -----------------------------------------------------------------------------

TEST_F(TcpOutput, DataSegmentHeaderAndOptions)
{
	establish(1448, true);
	tp->rx_opt.ts_recent = 0x55667788;
	// Added to the clock in the TSval, so the expected option holds jiffies + 1000 while the
	// echoed value stays as it was received.
	tp->timestamp_offset = 1000;
	queue_data(100, TCPHDR_ACK | TCPHDR_PSH);
	tcp_push_pending(sk, tcp_current_send_mss(sk), TCP_NAGLE_OFF);
	ASSERT_EQ(1u, sent.size());
	const std::vector<u8> &seg = sent[0];
	EXPECT_EQ(5000u, be32_at(seg, 4));
	EXPECT_EQ(7000u, be32_at(seg, 8)) << "acknowledges rcv_nxt";
	EXPECT_EQ(0x80, seg[12]) << "32-byte header";
	EXPECT_EQ(TCPHDR_ACK | TCPHDR_PSH, seg[13]);
	EXPECT_EQ(cat({{1, 1, 8, 10}, be(static_cast<u32>(jiffies) + 1000), be(0x55667788)}), options_of(seg));
	// A 32-byte header and 100 bytes of data.
	EXPECT_EQ(132u, seg.size());
	EXPECT_EQ(5100u, tp->snd_nxt);
	EXPECT_EQ(1u, tp->unacked_segs);
	EXPECT_EQ(nullptr, tcp_send_head(sk));
	EXPECT_EQ(ICSK_TIME_RETRANS, tp->inet_conn.pending) << "the first segment in flight arms the timer";
}

TEST_F(TcpOutput, SackBlocksFitTheOptionSpace)
{
	struct {
		const char *what;
		bool timestamps;
		u8 blocks;
		bool dsack;
		u8 sent_blocks;
		unsigned int mss;
	} cases[] = {
		{"one block with timestamps", true, 1, false, 1, 1448 - 12},
		{"two blocks", true, 2, false, 2, 1448 - 20},
		{"four blocks with timestamps: three go", true, 4, false, 3, 1448 - 28},
		{"a D-SACK and three blocks with timestamps", true, 3, true, 3, 1448 - 28},
		{"four blocks without timestamps", false, 4, false, 4, 1460 - 36},
		{"none", true, 0, false, 0, 1448},
	};
	for (auto &c : cases) {
		establish(c.timestamps ? 1448 : 1460, c.timestamps);
		tp->rx_opt.sack_block_count = c.blocks;
		tp->rx_opt.dsack_pending = c.dsack;
		// Filled even in the cases where no D-SACK is pending. If it were sent wrongly, the first
		// block would start at 1 instead of 10.
		tp->dsack_block[0] = {1, 2};
		for (u32 i = 0; i < 4; i++)
			tp->sack_blocks[i] = {100 * i + 10, 100 * i + 20};
		EXPECT_EQ(c.mss, tcp_current_send_mss(sk)) << c.what;
		sent.clear();
		tcp_send_ack(sk);
		ASSERT_EQ(1u, sent.size()) << c.what;
		std::vector<u8> opts = options_of(sent[0]);
		// The SACK option comes behind the timestamps. Two NOPs lead it, so its kind is at +2, its
		// length at +3 and the first block at +4.
		size_t at = c.timestamps ? 12 : 0;
		if (!c.sent_blocks) {
			EXPECT_EQ(at, opts.size()) << c.what;
			continue;
		}
		ASSERT_EQ(at + 4 + 8u * c.sent_blocks, opts.size()) << c.what;
		EXPECT_EQ(2 + 8 * c.sent_blocks, opts[at + 3]) << c.what;
		EXPECT_EQ(c.dsack ? 1u : 10u, be32_at(opts, at + 4)) << c.what << ": a pending D-SACK first";
	}
}

TEST_F(TcpOutput, PureAckCarriesTheAcceptableSequence)
{
	establish(1460, false);
	tp->snd_nxt = 9000;
	tp->snd_una = 5000;
	// The peer accepts up to 5000 + 1000 = 6000. An ACK sent with snd_nxt, 9000, would lie outside
	// its window and could be discarded, so the segment carries the edge itself.
	tp->snd_wnd = 1000;  // snd_nxt lies beyond the window's right edge
	tcp_send_ack(sk);
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(6000u, be32_at(sent[0], 4));
	EXPECT_EQ(TCPHDR_ACK, sent[0][13]);
	EXPECT_EQ(20u, sent[0].size());
	EXPECT_EQ(0, tp->inet_conn.ack.pending) << "the delayed ACK is no longer due";

	// The reset picks its sequence number by the same rule, since a peer ignores a reset outside
	// its window.
	tcp_active_reset_send(sk, GFP_ATOMIC);
	ASSERT_EQ(2u, sent.size());
	EXPECT_EQ(6000u, be32_at(sent[1], 4));
	EXPECT_EQ(TCPHDR_ACK | TCPHDR_RST, sent[1][13]);
	EXPECT_EQ(20u, sent[1].size());
	EXPECT_EQ(0u, skb_queue_len(&sk->write_queue)) << "a reset is never queued";
}

// ---- Control segments and retransmission ------------------------------------------------------------------

TEST_F(TcpOutput, DelayedAckSchedules)
{
	establish(1460, false);
	inet_conn_sock *icsk = &tp->inet_conn;
	const unsigned long start = jiffies;
	// The delays are in ticks of 4 ms.
	icsk->ack.ato = 20;
	tcp_delayed_ack_schedule(sk);
	EXPECT_EQ(start + 20, icsk->ack.timeout);
	EXPECT_EQ(ICSK_ACK_SCHED | ICSK_ACK_TIMER, icsk->ack.pending);
	net_env::advance_jiffies(2);
	// Two ticks later a delay of 40 would end at start + 42. The deadline already set, start + 20,
	// is earlier and wins.
	icsk->ack.ato = 40;
	tcp_delayed_ack_schedule(sk);
	EXPECT_EQ(start + 20, icsk->ack.timeout) << "the earlier deadline stays";
	EXPECT_TRUE(sent.empty());
	// Now at start + 10. The deadline is 10 ticks off and ato / 4 is 10, so waiting gains little
	// and the ACK goes out at once, which also clears the pending state.
	net_env::advance_jiffies(8);
	tcp_delayed_ack_schedule(sk);  // due by now + ato / 4: at once
	EXPECT_EQ(1u, sent.size());
	EXPECT_EQ(0, icsk->ack.pending);

	icsk->ack.ato = 100;
	tcp_delayed_ack_schedule(sk);
	EXPECT_EQ(jiffies + 100, icsk->ack.timeout) << "below the 125-tick bound";
	icsk->ack.blocked = 1;
	tcp_delayed_ack_schedule(sk);
	EXPECT_EQ(2u, sent.size()) << "blocked by the owner: sent now";
	// With pingpong set the delay is capped at 50 ticks, so the 100 asked for is cut to half.
	icsk->ack.pingpong = 1;
	icsk->ack.ato = 100;
	tcp_delayed_ack_schedule(sk);
	EXPECT_EQ(jiffies + 50, icsk->ack.timeout) << "interactive: at most 200 ms";
}

TEST_F(TcpOutput, RetransmissionWaitsForTheCopyBelow)
{
	establish(1460, false);
	skbuff *skb = queue_data(500);
	// The copy stays alive after transmission, as if it had not left the device yet. Sending the
	// same data again would only add a second copy to the same queue, so the engine refuses until
	// the first is gone.
	hold_copies = true;
	tcp_push_pending(sk, 1460, TCP_NAGLE_PUSH);
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(-EBUSY, tcp_retransmit_buffer(sk, skb)) << "the first copy is still in the device queue";
	EXPECT_EQ(0u, tp->retrans_segs);
	// The attempt is counted for undo even though it was refused, while retrans_segs counts only
	// what went out.
	EXPECT_EQ(1, tp->undo_retrans_count);
	release_held();
	hold_copies = false;
	EXPECT_EQ(0, tcp_retransmit_buffer(sk, skb));
	ASSERT_EQ(2u, sent.size());
	// No timestamps were set up, so the two segments are equal down to the last byte.
	EXPECT_EQ(sent[0], sent[1]);
	EXPECT_EQ(1u, tp->retrans_segs);
	EXPECT_EQ(TCPCB_RETRANS, tcp_skb_cb(skb)->sack_state & TCPCB_RETRANS);
	EXPECT_EQ(5500u, tcp_skb_cb(skb)->ack_seq) << "snd_nxt at the retransmission";
	// TearDown empties the queue without acknowledging anything, so the flight counts are zeroed
	// by hand. The tests below do the same.
	tp->unacked_segs = tp->retrans_segs = 0;
}

TEST_F(TcpOutput, RetransmissionOfAPartlyAcknowledgedBuffer)
{
	establish(1460, false);
	skbuff *skb = queue_data(1000);
	tcp_push_pending(sk, 1460, TCP_NAGLE_PUSH);
	// Acknowledges the first 400 of the bytes 5000 to 5999. The rest starts at 5400 and has 600
	// bytes, and its first byte is pattern(400).
	tp->snd_una = 5400;
	EXPECT_EQ(0, tcp_retransmit_one(sk, skb));
	ASSERT_EQ(2u, sent.size());
	EXPECT_EQ(5400u, be32_at(sent[1], 4)) << "the acknowledged head is trimmed";
	EXPECT_EQ(20u + 600u, sent[1].size());
	EXPECT_EQ(pattern(400), sent[1][20]);
	tp->unacked_segs = 0;
}

TEST_F(TcpOutput, FinRidesOnUnsentDataOrGoesAlone)
{
	// The FIN takes one sequence number after the 100 bytes, so the end is 5000 + 100 + 1 = 5101
	// in all three cases. Under memory pressure no buffer is allocated: the FIN is marked on the
	// last buffer although that was already sent, and it leaves only when the buffer is
	// retransmitted.
	struct {
		const char *what;
		bool data_sent;
		int pressure;
		size_t queued, sent_now;
		u8 flags;
		size_t seg_size;
	} cases[] = {
		{"unsent data carry the FIN", false, 0, 1, 1, TCPHDR_ACK | TCPHDR_FIN, 120},
		{"all sent: a FIN of its own", true, 0, 2, 1, TCPHDR_ACK | TCPHDR_FIN, 20},
		{"all sent under memory pressure: on the last buffer", true, 1, 1, 0, 0, 0},
	};
	for (auto &c : cases) {
		SetUp();
		establish(1460, false);
		queue_data(100);
		if (c.data_sent) {
			tcp_push_pending(sk, 1460, TCP_NAGLE_PUSH);
			// Forgets the data segment, so what is counted below is what the FIN itself caused.
			sent.clear();
		}
		tcp_memory_pressure = c.pressure;
		tcp_send_fin_segment(sk);
		// Reset before the checks, because the flag is global and a failing assertion leaves the
		// test early.
		tcp_memory_pressure = 0;
		EXPECT_EQ(c.queued, skb_queue_len(&sk->write_queue)) << c.what;
		EXPECT_EQ(5101u, tp->queue_end_seq) << c.what;
		EXPECT_EQ(5101u, tp->snd_nxt) << c.what << ": the FIN counts as sent";
		ASSERT_EQ(c.sent_now, sent.size()) << c.what;
		if (c.sent_now) {
			EXPECT_EQ(c.flags, sent[0][13]) << c.what;
			EXPECT_EQ(c.seg_size, sent[0].size()) << c.what;
		}
		tp->unacked_segs = 0;
		TearDown();
	}
	SetUp();
}

TEST_F(TcpOutput, ZeroWindowProbes)
{
	// The delay is the RTO of 250 ticks shifted by the back-off: 250 << 3 is 2000 ticks, 8 s. The
	// maximum is 30000 ticks, 120 s, which a back-off of 15 exceeds by far. A back-off of 70 is
	// wider than the integer, so it has to be bounded before the shift. A refused probe was never
	// on the wire, so it does not back off and is tried again within 125 ticks.
	struct {
		const char *what;
		int result;
		u8 backoff_before, backoff_after, probes_after;
		u32 rearm;
	} cases[] = {
		{"a sent probe backs off", 0, 2, 3, 1, 250u << 3},
		{"the back-off stops at tcp_retries2", 0, 15, 15, 1, 30000},
		{"a back-off past a shift's width still gives the maximum", 0, 70, 70, 1, 30000},
		{"refused below: 500 ms at most, no back-off", 1, 0, 0, 1, 125},
	};
	for (auto &c : cases) {
		SetUp();
		establish(1460, false);
		tp->snd_wnd = 0;
		queue_data(100);
		tp->inet_conn.rto = 250;
		tp->inet_conn.backoff = c.backoff_before;
		// Set after SetUp, which resets it to 0.
		xmit_result = c.result;
		tcp_zero_window_probe(sk);
		ASSERT_EQ(1u, sent.size()) << c.what;
		// This number has already been acknowledged, so the peer must answer, and the answer
		// carries its current window. The probe has no data.
		EXPECT_EQ(4999u, be32_at(sent[0], 4)) << c.what << ": snd_una - 1 draws an ACK";
		EXPECT_EQ(20u, sent[0].size()) << c.what;
		EXPECT_EQ(c.backoff_after, tp->inet_conn.backoff) << c.what;
		EXPECT_EQ(c.probes_after, tp->inet_conn.probes_out) << c.what;
		EXPECT_EQ(ICSK_TIME_PROBE0, tp->inet_conn.pending) << c.what;
		EXPECT_EQ(jiffies + c.rearm, tp->inet_conn.timeout) << c.what;
		TearDown();
	}
	SetUp();
}

TEST_F(TcpOutput, WindowProbeSendsWhatTheWindowTakes)
{
	establish(1460, false);
	// The window ends at 5040, inside the buffer. The buffer is split there, which is why the
	// queue holds two afterwards: 40 bytes sent and 60 waiting.
	tp->snd_wnd = 40;
	queue_data(100);
	EXPECT_EQ(0, tcp_write_wakeup_send(sk));
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(20u + 40u, sent[0].size()) << "cut at the window's edge";
	EXPECT_EQ(TCPHDR_ACK | TCPHDR_PSH, sent[0][13]);
	EXPECT_EQ(5040u, tp->snd_nxt);
	EXPECT_EQ(2u, skb_queue_len(&sk->write_queue));
	tp->unacked_segs = 0;
}

TEST_F(TcpOutput, TailLossProbeResendsTheLastSegment)
{
	establish(1000, false);
	skbuff *skb = queue_data(3000);
	// One buffer that stands for three segments: 5000, 6000 and 7000. The probe needs only the
	// last, so the buffer is split at 7000 and the queue grows to two.
	tcp_segment_count_set(sk, skb, 1000);
	sk->unsent_head = nullptr;  // sent as one buffer of three segments
	tp->snd_nxt = 8000;
	tp->unacked_segs = 3;
	tcp_loss_probe_send(sk);
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(7000u, be32_at(sent[0], 4));
	EXPECT_EQ(20u + 1000u, sent[0].size());
	// Remembers snd_nxt at the probe and doubles as the mark of a probe under way. While it is
	// set, the second call sends nothing.
	EXPECT_EQ(8000u, tp->probe_high_seq);
	EXPECT_EQ(2u, skb_queue_len(&sk->write_queue));
	EXPECT_EQ(ICSK_TIME_RETRANS, tp->inet_conn.pending);
	tcp_loss_probe_send(sk);
	EXPECT_EQ(1u, sent.size()) << "one probe per episode";
	tp->unacked_segs = 0;
}

TEST_F(TcpOutput, EcnMarksOnlyNewData)
{
	establish(1460, false);
	// QUEUE_CWR asks for a single CWR on the next new data and is cleared by it. DEMAND_CWR keeps
	// ECE on each segment, the later pure ACK included, for as long as it is set.
	tp->ecn_state = TCP_ECN_OK | TCP_ECN_QUEUE_CWR | TCP_ECN_DEMAND_CWR;
	queue_data(100);
	tcp_push_pending(sk, 1460, TCP_NAGLE_OFF);
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(TCPHDR_ACK | TCPHDR_CWR | TCPHDR_ECE, sent[0][13]) << "CWR once, ECE while demanded";
	EXPECT_EQ(2, tp->inet_conn.inet.tos & 3) << "ECT(0) for new data";
	EXPECT_EQ(TCP_ECN_OK | TCP_ECN_DEMAND_CWR, tp->ecn_state);
	tcp_send_ack(sk);
	EXPECT_EQ(TCPHDR_ACK | TCPHDR_ECE, sent[1][13]);
	EXPECT_EQ(0, tp->inet_conn.inet.tos & 3) << "a pure ACK is not ECN-capable";
}

TEST_F(TcpOutput, CongestionBelowIsNoError)
{
	establish(1460, false);
	queue_data(100);
	// The value a queueing layer returns when it took the packet but is congested. The connection
	// enters the CWR state to slow down, and the segment still counts as in flight because it may
	// well arrive.
	xmit_result = 2;
	tcp_push_pending(sk, 1460, TCP_NAGLE_OFF);
	EXPECT_EQ(1u, sent.size());
	EXPECT_EQ(TCP_CA_CWR, tp->inet_conn.ca_state);
	EXPECT_EQ(nullptr, tcp_send_head(sk)) << "the segment counts as sent";
}

// ---- The sending loop -----------------------------------------------------------------------------------

TEST_F(TcpOutput, NagleCorkWindowAndFin)
{
	// Columns: the Nagle flags of the push, whether a small segment is unacknowledged, window and
	// flight in segments, the peer's window in bytes, then the new buffer and whether it is sent.
	// A buffer has to pass the congestion window, the peer's window and Nagle. A FIN is exempt
	// from Nagle, and a lone one from the congestion window too.
	struct {
		const char *what;
		int nagle;
		u32 unacked_small;  // a sub-MSS segment in flight
		u32 cwnd, in_flight;
		u32 snd_wnd;
		unsigned int len;
		u8 flags;
		bool goes;
	} cases[] = {
		{"a partial segment with nothing in flight", 0, 0, 10, 0, 65535, 100, TCPHDR_ACK, true},
		{"a partial segment waits for a small one in flight", 0, 1, 10, 1, 65535, 100, TCPHDR_ACK, false},
		{"TCP_NODELAY pushes it", TCP_NAGLE_PUSH, 1, 10, 1, 65535, 100, TCPHDR_ACK, true},
		{"a full segment goes", 0, 1, 10, 1, 65535, 1460, TCPHDR_ACK, true},
		{"cork holds a partial one with nothing in flight", TCP_NAGLE_CORK, 0, 10, 0, 65535, 100, TCPHDR_ACK,
		 false},
		{"a FIN is not held by Nagle", 0, 1, 10, 1, 65535, 100, TCPHDR_ACK | TCPHDR_FIN, true},
		{"a full window holds data", TCP_NAGLE_PUSH, 0, 4, 4, 65535, 100, TCPHDR_ACK, false},
		{"a lone FIN goes with the window full", TCP_NAGLE_PUSH, 0, 4, 4, 65535, 0, TCPHDR_ACK | TCPHDR_FIN,
		 true},
		{"the peer's window ends before the segment", TCP_NAGLE_PUSH, 0, 10, 0, 50, 100, TCPHDR_ACK, false},
	};
	for (auto &c : cases) {
		SetUp();
		establish(1460, false);
		tp->cwnd = c.cwnd;
		tp->snd_wnd = c.snd_wnd;
		if (c.in_flight) {
			tp->unacked_segs = c.in_flight;
			// The flight is 4000 to 4999 and the new data still start at 5000.
			tp->snd_una = tp->snd_up = 4000;  // 1000 bytes in flight
		}
		// Nagle looks at where the last small segment ended. 4500 is above snd_una, so that
		// segment is still unacknowledged; a value equal to snd_una means none is.
		if (c.unacked_small)
			tp->small_end_seq = 4500;
		else
			tp->small_end_seq = tp->snd_una;
		queue_data(c.len, c.flags);
		tcp_push_pending(sk, 1460, c.nagle);
		EXPECT_EQ(c.goes ? 1u : 0u, sent.size()) << c.what;
		tp->unacked_segs = 0;
		TearDown();
	}
	SetUp();
}

TEST_F(TcpOutput, OnlyTheLastBufferIsHeldByNagle)
{
	establish(1460, false);
	tp->unacked_segs = 1;
	tp->snd_una = tp->snd_up = 4000;
	// A small segment is still unacknowledged, so Nagle applies. It can gain only from data still
	// to be written, and that can join only the last buffer, so the first one does not wait.
	tp->small_end_seq = 4500;
	queue_data(100);
	queue_data(100);
	tcp_push_pending(sk, 1460, 0);
	EXPECT_EQ(1u, sent.size()) << "the first goes as if pushed, the last waits";
	tp->unacked_segs = 0;
}

TEST_F(TcpOutput, SmallQueuesPauseUntilAFreedBuffer)
{
	establish(1460, false);
	// Copies still below TCP: the loop pauses once two buffers' worth is there.
	skbuff *queued = queue_data(1000);
	// One byte above two buffers' worth, just enough to reach the limit. The amount is charged to
	// the sock directly, without sending anything.
	int below_tcp = static_cast<int>(2 * queued->true_size + 1);
	atomic_add(below_tcp, &sk->snd_charged);
	tcp_push_pending(sk, 1460, TCP_NAGLE_PUSH);
	EXPECT_TRUE(sent.empty());
	EXPECT_TRUE(tp->small_queue_flags & (1ul << TSQ_THROTTLED));
	// A freed buffer queues the sock for the tasklet.
	skbuff *below = alloc_skb(100, GFP_KERNEL);
	// This buffer carries the charge added above. Freeing it runs tcp_transmit_done, which takes
	// the same amount off again, finds the sock throttled and queues it for the tasklet. The two
	// amounts have to match, or the charge would not return to 1 in TearDown.
	below->owner_sock = sk;
	below->true_size = static_cast<u32>(below_tcp);
	below->destructor = tcp_transmit_done;
	kfree_skb(below);
	EXPECT_EQ(1, tasklets_scheduled);
	EXPECT_TRUE(tp->small_queue_flags & (1ul << TSQ_QUEUED));
	// Called by hand in place of the softirq, because the fake scheduling function only counts.
	tcp_small_queue_tasklet(0);
	EXPECT_EQ(1u, sent.size()) << "the tasklet resumed sending";
	EXPECT_FALSE(tp->small_queue_flags & (1ul << TSQ_QUEUED));
}

TEST_F(TcpOutput, WindowAfterIdle)
{
	// The window is halved for each full RTO the idle time exceeds, but not below the smaller of
	// the old window and the initial 10. With an RTO of 100 ticks, 2.5 RTO are 250 ticks: 40 goes
	// to 20, then 10. From 30 it would be 15, then 7, so the floor gives 10. A window of 6 is
	// below the floor already and stays.
	struct {
		const char *what;
		u32 cwnd;
		s32 idle_rtos_x2;  // idle time in half RTOs
		u32 want;
	} cases[] = {
		{"2.5 RTO halves twice", 40, 5, 10},
		{"2.5 RTO never below the initial window", 30, 5, 10},
		{"1.5 RTO halves once", 40, 3, 20},
		{"an old window below the initial one stays", 6, 5, 6},
	};
	for (auto &c : cases) {
		establish(1460, false);
		tp->inet_conn.rto = 100;
		tp->cwnd = c.cwnd;
		tcp_cwnd_restart(sk, c.idle_rtos_x2 * 50);
		EXPECT_EQ(c.want, tp->cwnd) << c.what;
	}
}

// ---- Splits -------------------------------------------------------------------------------------------------

TEST_F(TcpOutput, Splits)
{
	establish(1000, false);
	// Covers 5000 to 7999. The split at 1500 bytes therefore falls at sequence 6500, in the middle
	// of the second segment.
	skbuff *skb = queue_data(3000);
	tcp_segment_count_set(sk, skb, 1000);
	EXPECT_EQ(3u, tcp_skb_pcount(skb));
	EXPECT_EQ(-EINVAL, tcp_split_buffer(sk, skb, 3001, 1000, GFP_KERNEL)) << "beyond the length";
	EXPECT_EQ(1u, skb_queue_len(&sk->write_queue));

	// Sent already: the flight counts follow the new segment counts.
	tcp_skb_cb(skb)->tcp_flags |= TCPHDR_PSH;
	tcp_skb_cb(skb)->sack_state = TCPCB_SACKED_RETRANS;
	// snd_nxt past the buffer's end marks it as sent, so the split has to correct the flight
	// counts. Three segments become 2 + 2, because each half of 1500 bytes needs one full and one
	// short segment, and the counts go from 3 to 4.
	tp->snd_nxt = 8000;
	tp->unacked_segs = 3;
	tp->retrans_segs = 3;
	sk->unsent_head = nullptr;
	ASSERT_EQ(0, tcp_split_buffer(sk, skb, 1500, 1000, GFP_KERNEL));
	skbuff *second = skb->next;
	EXPECT_EQ(5000u, tcp_skb_cb(skb)->seq);
	EXPECT_EQ(6500u, tcp_skb_cb(skb)->end_seq);
	EXPECT_EQ(6500u, tcp_skb_cb(second)->seq);
	EXPECT_EQ(8000u, tcp_skb_cb(second)->end_seq);
	EXPECT_EQ(TCPHDR_ACK, tcp_skb_cb(skb)->tcp_flags) << "PSH moves to the second part";
	EXPECT_EQ(TCPHDR_ACK | TCPHDR_PSH, tcp_skb_cb(second)->tcp_flags);
	EXPECT_EQ(TCPCB_SACKED_RETRANS, tcp_skb_cb(second)->sack_state);
	EXPECT_EQ(2u + 2u, tcp_skb_pcount(skb) + tcp_skb_pcount(second));
	EXPECT_EQ(4u, tp->unacked_segs) << "1500 + 1500 bytes are 2 + 2 segments";
	EXPECT_EQ(4u, tp->retrans_segs);
	std::vector<u8> a = bytes_of(skb), b = bytes_of(second);
	// The two parts put together have to give the original 3000 bytes: a split moves data but
	// loses and repeats none.
	a.insert(a.end(), b.begin(), b.end());
	std::vector<u8> want(3000);
	for (unsigned int i = 0; i < 3000; i++)
		want[i] = pattern(i);
	EXPECT_EQ(want, a) << "the bytes stay in order";
	EXPECT_EQ(0, tcp_split_buffer(sk, second, 1500, 1000, GFP_KERNEL)) << "at exactly the length";
	tp->unacked_segs = tp->retrans_segs = 0;
}

TEST_F(TcpOutput, LargestPeerWindowLimitsTheMss)
{
	establish(1460, false);
	// No segment may take more than half the largest window the peer has offered, so that at least
	// two fit: 1000 gives 500. For a window as small as 400 half would be wasteful, and the whole
	// is used.
	tp->max_peer_window = 1000;
	EXPECT_EQ(500u, tcp_sync_mss(sk, 1500));
	tp->max_peer_window = 400;
	EXPECT_EQ(400u, tcp_sync_mss(sk, 1500)) << "below 512 the whole window";
}

}  // namespace

namespace {

// ---- Path-MTU probing ---------------------------------------------------------------------------------------

TEST_F(TcpOutput, MtuProbeJoinsQueuedBuffers)
{
	establish(1460, false);
	inet_conn_sock *icsk = &tp->inet_conn;
	icsk->mtup.enabled = 1;
	icsk->mtup.search_low = 1100;
	icsk->mtup.search_high = 1500;
	tp->cwnd = 11;
	// 8000 bytes, more than the probe needs by itself, so normal segments remain to follow it and
	// show whether it was lost.
	for (int i = 0; i < 8; i++)
		queue_data(1000);
	// (1500 + 1100) / 2 = 1300 bytes on the wire: 1260 of data.
	EXPECT_EQ(1, tcp_mtu_probe_send(sk));
	ASSERT_EQ(1u, sent.size());
	ASSERT_EQ(20u + 1260u, sent[0].size());
	EXPECT_EQ(pattern(999), sent[0][20 + 999]);
	EXPECT_EQ(pattern(0), sent[0][20 + 1000]) << "the second buffer's bytes follow";
	EXPECT_EQ(1300, icsk->mtup.probe_size);
	// The probe takes one off the window of 11, so probing does not raise the load.
	EXPECT_EQ(10u, tp->cwnd);
	EXPECT_EQ(6260u, tp->snd_nxt);
	EXPECT_EQ(5000u, tp->mtu_probe_range.start);
	EXPECT_EQ(6260u, tp->mtu_probe_range.end);
	skbuff *next = tcp_send_head(sk);
	EXPECT_EQ(6260u, tcp_skb_cb(next)->seq);
	// The probe took all 1000 bytes of the first buffer and 260 of the second. The queue loses the
	// first buffer and gains the probe, so it still holds eight.
	EXPECT_EQ(740u, next->len) << "the rest of the second buffer";
	EXPECT_EQ(8u, skb_queue_len(&sk->write_queue)) << "the first buffer went into the probe";
	EXPECT_EQ(-1, tcp_mtu_probe_send(sk)) << "one probe at a time";
	tp->unacked_segs = 0;
}

TEST_F(TcpOutput, MtuProbeSearchRestartsAfterTheInterval)
{
	establish(1460, false);
	inet_conn_sock *icsk = &tp->inet_conn;
	init_net.ipv4.sysctl_tcp_probe_threshold = 8;
	init_net.ipv4.sysctl_tcp_probe_interval = 600;
	icsk->mtup.enabled = 1;
	icsk->mtup.search_low = 1495;
	icsk->mtup.search_high = 1500;
	// The interval is 600 s, 150000 ticks. This stamp is 149999 ticks old, one short, so the first
	// call leaves the search range alone.
	icsk->mtup.probe_timestamp = static_cast<u32>(jiffies) - 600 * 250 + 1;
	tp->cwnd = 20;
	for (int i = 0; i < 8; i++)
		queue_data(1000);
	EXPECT_EQ(-1, tcp_mtu_probe_send(sk)) << "the range is narrower than the threshold";
	EXPECT_EQ(1495, icsk->mtup.search_low);
	EXPECT_TRUE(sent.empty());
	icsk->mtup.probe_timestamp -= 1;  // the interval has passed
	// Still no probe: the call resets both ends of the range, and with both at 1500 there is no
	// larger size to try.
	EXPECT_EQ(-1, tcp_mtu_probe_send(sk));
	EXPECT_EQ(1500, icsk->mtup.search_high) << "from the clamp again";
	EXPECT_EQ(1500, icsk->mtup.search_low) << "the current MSS's MTU";
	EXPECT_EQ(static_cast<u32>(jiffies), icsk->mtup.probe_timestamp);
}

TEST_F(TcpOutput, BlackHoleStepHalvesTheSearch)
{
	establish(1460, false);
	inet_conn_sock *icsk = &tp->inet_conn;
	init_net.ipv4.sysctl_tcp_base_mss = 1024;
	tcp_mtu_black_hole_step(sk);
	EXPECT_EQ(1, icsk->mtup.enabled) << "first: probing is switched on";
	icsk->mtup.search_low = 1500;
	// 1500 bytes of MTU carry an MSS of 1460, and half of that is 730. It lies below the base MSS
	// of 1024, so the halving decides the new lower end, and the connection sends 730-byte
	// segments from now on.
	tcp_mtu_black_hole_step(sk);
	EXPECT_EQ(tcp_mtu_for_mss(sk, 730), icsk->mtup.search_low) << "half the MSS of the lowest working MTU";
	EXPECT_EQ(730u, tp->cached_mss) << "the MSS follows the search";
}

}  // namespace

namespace {

// ---- A client's Fast Open -----------------------------------------------------------------------------------

TEST_F(TcpOutput, FastOpenSyn)
{
	// Bit 1 allows Fast Open for clients and bit 4 allows data on a SYN without a cookie. In the
	// second case option 34 with length 2 is an empty cookie, which asks the server for one, and
	// two NOPs pad it to 4 bytes. The data then wait for the handshake and only the SYN is queued.
	struct {
		const char *what;
		int fastopen;
		size_t syn_payload;
		std::vector<u8> fastopen_option;
		size_t queued;
	} cases[] = {
		{"data without a cookie (tcp_fastopen bit 4)", 1 | 4, 100, {}, 2},
		{"no cookie known: the SYN asks for one", 1, 0, {34, 2, 1, 1}, 1},
	};
	for (auto &c : cases) {
		SetUp();
		int saved = sysctl_tcp_fastopen;
		sysctl_tcp_fastopen = c.fastopen;
		// Without timestamps the ordinary options are a fixed 12 bytes, so the lists need no clock
		// value. TearDown puts the setting back.
		sysctl_tcp_timestamps = 0;
		u8 data[100];
		for (unsigned int i = 0; i < sizeof(data); i++)
			data[i] = pattern(i);
		kvec vec = {data, sizeof(data)};
		kernel_msghdr msg = {};
		iov_iter_kvec(&msg.iter, WRITE | ITER_KVEC, &vec, 1, sizeof(data));
		// The request, the message and the data are on the stack of this loop pass and tp only
		// points at them, so the pointer is cleared before the pass ends.
		tcp_fastopen_request fo = {};
		fo.data = &msg;
		fo.size = sizeof(data);
		tp->fastopen_request = &fo;
		tp->queue_end_seq = 1000;
		ASSERT_EQ(0, tcp_connect(sk)) << c.what;
		ASSERT_EQ(1u, sent.size()) << c.what;
		std::vector<u8> base = {2, 4, 5, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7};
		base.insert(base.end(), c.fastopen_option.begin(), c.fastopen_option.end());
		EXPECT_EQ(base, options_of(sent[0])) << c.what;
		EXPECT_EQ(TCPHDR_SYN, sent[0][13]) << c.what;
		// 20 + 12 + 100 = 132 bytes with data, and 20 + 16 = 36 for the cookie request.
		EXPECT_EQ(20 + base.size() + c.syn_payload, sent[0].size()) << c.what;
		if (c.syn_payload)
			EXPECT_EQ(pattern(99), sent[0].back()) << c.what;
		// Data sent on the SYN are queued behind it as a buffer of their own. If the peer
		// acknowledges only the SYN, they can be sent again as ordinary data.
		EXPECT_EQ(c.queued, skb_queue_len(&sk->write_queue)) << c.what;
		EXPECT_EQ(1001u + c.syn_payload, tp->snd_nxt) << c.what;
		EXPECT_EQ(-1, fo.cookie.len) << c.what << ": resent SYNs carry no Fast Open option";
		EXPECT_EQ(c.syn_payload > 0, tp->syn_had_data) << c.what;
		if (c.queued == 2) {
			skbuff *rest = tcp_write_queue_tail(sk);
			EXPECT_EQ(1001u, tcp_skb_cb(rest)->seq) << c.what << ": the data stay queued after the SYN";
			EXPECT_EQ(TCPHDR_ACK | TCPHDR_PSH, tcp_skb_cb(rest)->tcp_flags) << c.what;
		}
		// The retransmission is the bare SYN.
		ASSERT_EQ(0, tcp_transmit_segment(sk, tcp_write_queue_head(sk), 1, GFP_ATOMIC)) << c.what;
		EXPECT_EQ((std::vector<u8>{2, 4, 5, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7}), options_of(sent[1])) << c.what;
		// 20 + 12 bytes: neither the data nor the Fast Open option is repeated, so a network that
		// drops such SYNs does not stop the connection.
		EXPECT_EQ(32u, sent[1].size()) << c.what;
		tp->fastopen_request = nullptr;
		sysctl_tcp_fastopen = saved;
		TearDown();
	}
	SetUp();
}

}  // namespace

namespace {

TEST_F(TcpOutput, SimultaneousOpenAnswersWithSynAck)
{
	// The function works on the SYN at the head of the write queue and fails while there is none.
	EXPECT_EQ(-EFAULT, tcp_synack_resend(sk)) << "no SYN queued";
	init_net.ipv4.sysctl_tcp_ecn = 1;
	tp->queue_end_seq = 500;
	ASSERT_EQ(0, tcp_connect(sk));
	ASSERT_EQ(TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, sent[0][13]);
	tp->ecn_state = 0;  // the peer's SYN did not ask for ECN
	tp->rcv_nxt = 9001;
	// Changes the queued SYN into a SYN-ACK and sends it again. The sequence number stays 500
	// because the peer may already have seen it, and the queue still holds one buffer.
	EXPECT_EQ(0, tcp_synack_resend(sk));
	ASSERT_EQ(2u, sent.size());
	EXPECT_EQ(TCPHDR_SYN | TCPHDR_ACK, sent[1][13]) << "ACK set, CWR and ECE gone";
	EXPECT_EQ(500u, be32_at(sent[1], 4));
	EXPECT_EQ(9001u, be32_at(sent[1], 8));
	EXPECT_EQ(1u, skb_queue_len(&sk->write_queue));
}

}  // namespace

namespace {

TEST_F(TcpOutput, QueueRetransmission)
{
	// Each case marks three buffers at 5000, 6000 and 7000. The pipe is unacknowledged less SACKed
	// less lost: 3 - 2 = 1 in the second case, which already fills a window of 1. In recovery the
	// unmarked buffer at 6000 goes as well, because one behind it was SACKed.
	struct {
		const char *what;
		u8 ca_state;
		u8 marks[3];
		u32 cwnd;
		std::vector<u32> resent;  // sequence numbers
	} cases[] = {
		{"lost buffers go, the others wait", TCP_CA_Loss, {TCPCB_LOST, 0, TCPCB_LOST}, 10, {5000, 7000}},
		{"a full window sends nothing", TCP_CA_Loss, {TCPCB_LOST, 0, TCPCB_LOST}, 1, {}},
		{"SACKed buffers are skipped", TCP_CA_Loss, {TCPCB_LOST | TCPCB_SACKED_ACKED, TCPCB_LOST, 0}, 10, {6000}},
		{"recovery goes on forward up to the highest SACKed", TCP_CA_Recovery,
		 {TCPCB_LOST, 0, TCPCB_SACKED_ACKED}, 10, {5000, 6000}},
		{"outside recovery nothing goes forward", TCP_CA_Loss, {TCPCB_LOST, 0, TCPCB_SACKED_ACKED}, 10, {5000}},
	};
	for (auto &c : cases) {
		SetUp();
		establish(1000, false);
		tp->rx_opt.sack_mode = TCP_SACK_SEEN;
		tp->inet_conn.ca_state = c.ca_state;
		tp->cwnd = c.cwnd;
		// The loop derives the counters from the marks, as the receive path would keep them.
		// Counters that disagree with the marks would give the engine a wrong pipe.
		u32 lost = 0, sacked = 0, lost_end = 5000;
		for (int i = 0; i < 3; i++) {
			skbuff *skb = queue_data(1000);
			tcp_segment_count_set(sk, skb, 1000);
			tcp_skb_cb(skb)->sack_state = c.marks[i];
			if (c.marks[i] & TCPCB_LOST) {
				lost++;
				lost_end = tcp_skb_cb(skb)->end_seq;
			}
			if (c.marks[i] & TCPCB_SACKED_ACKED) {
				sacked++;
				tp->highest_sacked = skb;
			}
		}
		// Nothing is left to send for the first time, so whatever appears in sent is a
		// retransmission.
		sk->unsent_head = nullptr;
		tp->snd_nxt = 8000;
		tp->unacked_segs = 3;
		tp->lost_segs = lost;
		tp->sacked_segs = sacked;
		tp->retrans_high_seq = lost_end;  // the loss marks end here
		tcp_retransmit_queue(sk);
		std::vector<u32> seqs;
		for (auto &seg : sent)
			seqs.push_back(be32_at(seg, 4));
		EXPECT_EQ(c.resent, seqs) << c.what;
		EXPECT_EQ(c.resent.size(), tp->retrans_segs) << c.what;
		tp->unacked_segs = tp->lost_segs = tp->sacked_segs = tp->retrans_segs = 0;
		TearDown();
	}
	SetUp();
}

}  // namespace

namespace {

TEST_F(TcpOutput, RetransmissionCollapsesSmallBuffers)
{
	establish(1460, false);
	// The 1000 spare bytes at its end are what lets the next buffer's data be copied in.
	skbuff *first = queue_data(100, TCPHDR_ACK, 1000);
	queue_data(100, TCPHDR_ACK | TCPHDR_PSH);
	queue_data(1400);
	tcp_push_pending(sk, 1460, TCP_NAGLE_PUSH);
	ASSERT_EQ(3u, sent.size());
	ASSERT_EQ(3u, tp->unacked_segs);
	// The first takes in the second: 200 bytes, still under the MSS. The third would make it 1600,
	// above 1460, and stays as it is. Two segments became one, so the flight count falls from 3 to
	// 2.
	EXPECT_EQ(0, tcp_retransmit_buffer(sk, first));
	ASSERT_EQ(4u, sent.size());
	EXPECT_EQ(20u + 200u, sent[3].size()) << "the second joined the first; the third did not fit";
	EXPECT_EQ(TCPHDR_ACK | TCPHDR_PSH, sent[3][13]) << "with its flags";
	EXPECT_EQ(pattern(99), sent[3][20 + 199]);
	EXPECT_EQ(5200u, tcp_skb_cb(first)->end_seq);
	EXPECT_EQ(2u, skb_queue_len(&sk->write_queue));
	EXPECT_EQ(2u, tp->unacked_segs);
	tp->unacked_segs = tp->retrans_segs = 0;
}

}  // namespace

namespace {

TEST_F(TcpOutput, TsoDeferralWaitsForMoreWindow)
{
	// Of 5000 bytes the window lets 2000 go now. Waiting pays only if the next ACK is near. With
	// an RTT of 100 ms, a segment sent 400 ms ago should be answered any moment, so the buffer is
	// held; one sent just now is more than half an RTT from its ACK, so the two segments go.
	struct {
		const char *what;
		u32 srtt_x8_us;
		bool stamp_now;  // the oldest segment in flight went just now
		size_t sent_segments;
	} cases[] = {
		{"the next ACK comes in time: wait for it", 100000 * 8, false, 0},
		{"sent less than half an RTT ago: send what the window takes", 100000 * 8, true, 1},
	};
	for (auto &c : cases) {
		SetUp();
		establish(1000, false);
		// Large limits on size and count, so that neither decides how much is sent and only the
		// congestion window does.
		sk->seg_max_size = 65536;
		sk->seg_max_count = 64;
		sk->pace_rate = ~0u;  // no pacing
		tp->cwnd = 10;
		tp->srtt_x8_us = c.srtt_x8_us;
		skbuff *old = queue_data(1000);
		sk->unsent_head = nullptr;  // in flight
		tcp_skb_stamp(old);
		// The upper half of the stamp counts ticks, so the shift by 32 takes off 100 ticks of 4
		// ms.
		if (!c.stamp_now)
			old->timestamp -= static_cast<s64>(100) << 32;  // 400 ms ago
		tp->snd_nxt = 6000;
		// Ten less eight leaves room for two segments. Only one buffer is really queued as sent;
		// the rest of the flight exists in the count alone.
		tp->unacked_segs = 8;  // room for two more segments
		skbuff *skb = queue_data(5000);
		sk->unsent_head = skb;
		tcp_push_pending(sk, 1000, 0);
		EXPECT_EQ(c.sent_segments, sent.size()) << c.what;
		if (c.sent_segments)
			EXPECT_EQ(20u + 2000u, sent[0].size()) << c.what << ": two segments' worth at once";
		else
			EXPECT_EQ(skb, tcp_send_head(sk)) << c.what;
		tp->unacked_segs = 0;
		TearDown();
	}
	SetUp();
}


// The microsecond clock's conversion is the low word of ns / 1000 at the
// edges of its 16-bit digits and high word and over a scan.
TEST(TcpClock, MicrosecondsAreTheLowWordOfTheQuotient)
{
	// The values sit on both sides of each carry: around 1000, around 16 and 32 bits, with a high
	// word of 999, 1000 and 1001, and at the largest multiple of 1000 that 64 bits hold. The
	// expected result is the full quotient cut to 32 bits.
	const u64 edges[] = {0, 999, 1000, 1001, 0xFFFF, 0x10000, 65535999, 65536000, 0xFFFFFFFFull,
			     0x100000000ull, 999ull << 32 | 0xFFFFFFFFull, 1000ull << 32, 1001ull << 32 | 0x3E7,
			     ~0ull, ~0ull - 1000, ~0ull / 1000 * 1000, ~0ull / 1000 * 1000 - 1};
	for (u64 n : edges)
		EXPECT_EQ(tcp_ns_to_us(n), static_cast<u32>(n / 1000)) << n;
	// A fixed start makes the sequence the same in every run, so a failure can be repeated. The
	// multiplication wraps at 64 bits, and the changing shift spreads the inputs from full width
	// down to a single bit.
	u64 x = 1;
	for (int i = 0; i < 200000; i++) {
		x = x * 6364136223846793005ull + 1442695040888963407ull;
		ASSERT_EQ(tcp_ns_to_us(x >> (i % 64)), static_cast<u32>((x >> (i % 64)) / 1000)) << x;
	}
}

}  // namespace
