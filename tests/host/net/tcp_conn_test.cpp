// TCP's connection rules: the state machine's handshake and closing steps,
// an in-order FIN and a valid reset in every state, time-wait socks (the
// limit, the hash dance, the verdicts on arriving segments), pending
// requests judged by the mini-sock check, and the timers' retry limits,
// back-off and keepalive probes, driven tick by tick.
#include "net_test.h"

#include <cstdlib>
#include <vector>

#include "jiffies.h"
#include "net/icmp.h"
#include "net/inet_timewait_sock.h"
#include "net/ip.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "slab.h"
#include "timekeeping.h"

using namespace quarn;
using namespace net_test;

namespace {

// What the connection sent: each segment's TCP flags and sequence.
std::vector<u8> sent_flags;
// Entry i here and entry i of sent_flags describe the same segment; keep_flags fills both together
// and SetUp empties both.
std::vector<u32> sent_seqs;

// Stands where the IP output would be. It reads the TCP header first and then frees the buffer,
// since a transmit hook owns what it is given, and returns 0 so that the sender sees a successful
// transmission.
int keep_flags(sock *, skbuff *skb, ipv4_flow_key *)
{
	sent_flags.push_back(tcp_hdr(skb)->flags);
	sent_seqs.push_back(net_to_host32(tcp_hdr(skb)->seq));
	kfree_skb(skb);
	return 0;
}
// Leaves the checksum field alone: keep_flags drops each segment, so nothing ever verifies it.
void no_check(sock *, skbuff *) {}
// Fills in the hooks that sending needs; the header length of 20 is an IPv4 header without
// options. The other hooks stay null, so a test that reaches one has to supply it, as TcpRequest
// does for syn_recv_sock.
inet_csk_af_ops fake_family()
{
	inet_csk_af_ops ops = {};
	ops.queue_xmit = keep_flags;
	ops.send_check = no_check;
	ops.net_header_len = 20;
	return ops;
}
const inet_csk_af_ops fake_af = fake_family();

// A hand-built sock on small private hash tables, which take the place of the global ones while a
// test runs. Tables of cases call SetUp and TearDown once per case, so both must cope with being
// run many times within one test body.
struct TcpConn : Fixture {
	proto prot = {};
	timewait_sock_ops tw_ops = {};
	inet_chain_head ehash[16];
	inet_bind_hashbucket bhash[16];
	inet_hashinfo saved;
	tcp_socket *tp = nullptr;
	sock *sk = nullptr;
	int errors_reported = 0;

	void SetUp() override
	{
		Fixture::SetUp();
		errors_reported = 0;
		// The global descriptor is overwritten in place, because the code under test refers to it
		// by name; this copy is what TearDown writes back.
		saved = tcp_hashinfo;
		inet_hashinfo_init(&tcp_hashinfo);
		for (u32 i = 0; i < 16; i++) {
			// An empty established chain holds an end marker made from its own index, not null as
			// the bind chains do. A walk over a zeroed slot would not recognise its end.
			ehash[i].first = reinterpret_cast<hash_list_node *>(inet_chain_end(i));
			bhash[i].chain = nullptr;
		}
		tcp_hashinfo.ehash = ehash;
		// A mask, so one less than the 16 slots, while the bind table below is described by its
		// size.
		tcp_hashinfo.ehash_mask = 15;
		tcp_hashinfo.bhash = bhash;
		tcp_hashinfo.bhash_size = 16;
		tcp_hashinfo.bind_bucket_cachep =
			kmem_cache_create("tcp_bind_bucket", sizeof(tcp_bind_bucket), 0, 0, nullptr);
		tw_ops.slab = kmem_cache_create("tw_sock_TCP", sizeof(tw_sock), 0, 0, nullptr);
		tw_ops.object_size = sizeof(tw_sock);
		prot.hash_tables = &tcp_hashinfo;
		prot.get_port = inet_csk_get_port;
		prot.hash = inet_hash;
		prot.unhash = inet_unhash;
		prot.timewait_ops = &tw_ops;
		// Zeroed memory, so a field not set below starts at 0 or null. The sock is embedded in
		// this block and is freed through tp, never on its own.
		tp = static_cast<tcp_socket *>(calloc(1, sizeof(tcp_socket)));
		sk = &tp->inet_conn.inet.sk;
		sk->cur_proto = &prot;
		sk->family = 2;
		sk->tx_queue_hint = -1;
		// The queues are circular lists whose head is part of the ring: empty means that the head
		// points at itself. The nulls left by calloc would be followed as buffers.
		sk->write_queue.next = sk->write_queue.prev = reinterpret_cast<skbuff *>(&sk->write_queue);
		sk->receive_queue.next = sk->receive_queue.prev = reinterpret_cast<skbuff *>(&sk->receive_queue);
		sk->error_queue.next = sk->error_queue.prev = reinterpret_cast<skbuff *>(&sk->error_queue);
		// One reference for the test, one that a destruction may drop.
		atomic_set(&sk->ref_count, 2);
		tcp_init_sock_fields(tp);
		tcp_init_xmit_timers(sk);
		tp->inet_conn.ca_ops = &tcp_reno;
		tp->inet_conn.af_ops = &fake_af;
		atomic_set(&sk->snd_charged, 1);
		sk->rcv_limit = 87380;
		sk->snd_limit = 16384;
		sent_flags.clear();
		sent_seqs.clear();
		// The report hook is a plain function pointer and its lambda can capture nothing, so the
		// fixture travels in user_data.
		sk->user_data = this;
		sk->on_error_report = [](sock *s) { static_cast<TcpConn *>(s->user_data)->errors_reported++; };
		*tcp_death_row.max_tw_buckets = 8;
		// This counter is global and tests compare it with exact values such as 0 and 1, so each
		// starts from zero.
		atomic_set(&tcp_death_row.tw_count, 0);
	}
	void TearDown() override
	{
		// The order matters. Timers stop first because they point into the sock freed below. The
		// sock then leaves the tables and gives up its port before the bind chains are checked and
		// the slabs destroyed, and the global descriptor goes back last because unhashing still
		// works on it.
		inet_csk_clear_xmit_timers(sk);
		skb_queue_purge(&sk->write_queue);
		skb_queue_purge(&tp->ooo_queue);
		inet_unhash(sk);
		// Null when the sock never took a port, or when a move to time-wait has already released
		// it.
		if (tp->inet_conn.bind_hash)
			inet_put_port(sk);
		for (u32 i = 0; i < 16; i++)
			EXPECT_EQ(nullptr, bhash[i].chain) << "a port outlived its owners";
		kmem_cache_destroy(tcp_hashinfo.bind_bucket_cachep);
		kmem_cache_destroy(tw_ops.slab);
		free(tp);
		tcp_hashinfo = saved;
		Fixture::TearDown();
	}

	// The segment in flight: a SYN or a FIN at 1000, sent now.
	void queue_one(u8 flags)
	{
		// The whole buffer is reserved as headroom: the segment carries no data, and the headers
		// are pushed in front when it is sent.
		skbuff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
		skb_reserve(skb, MAX_TCP_HEADER);
		tcp_control_segment_init(skb, 1000, flags);
		tcp_skb_stamp(skb);
		// Linking the buffer by hand charges nothing, so its size is added to the queued total
		// here to match what is taken off when it leaves the queue.
		sk->write_queued += static_cast<int>(skb->true_size);
		// The flag uses up one sequence number, 1000, so snd_nxt is 1001 and one segment is
		// outstanding. Call this after connection(), which sets these three fields back to 1000.
		tp->snd_una = 1000;
		tp->snd_nxt = tp->queue_end_seq = 1001;
		__skb_queue_tail(&sk->write_queue, skb);
		tp->unacked_segs = 1;
	}
	// A connection 10.0.0.1:5000 -> 10.0.0.2:80 in state, bound and in the
	// established table; our next sequence 1000, the peer's 5000.
	void connection(int state)
	{
		sk->bound_addr = host_to_net32(0x0a000001);
		sk->dest_addr = host_to_net32(0x0a000002);
		sk->dest_port = host_to_net16(80);
		// A failed ASSERT in a helper leaves the helper only; the test body goes on with a
		// half-built connection, so look at the first failure reported.
		ASSERT_EQ(0, inet_csk_get_port(sk, 5000));
		tp->inet_conn.inet.source_port = host_to_net16(5000);
		sk->state = static_cast<u8>(state);
		// Hashing comes after the addresses, ports and state are set, because the place in the
		// tables depends on them. Later lookups pass the same addresses and ports to find the sock
		// or its time-wait successor.
		inet_hash(sk);
		tp->snd_una = tp->snd_nxt = tp->queue_end_seq = 1000;
		// With the window below, the peer may send up to 5000 + 29200 = 34200. The out-of-window
		// cases use sequences well beyond that.
		tp->rcv_nxt = tp->adv_window_seq = tp->read_seq = 5000;
		tp->rcv_wnd = 29200;
	}
};

// A segment as the receive path hands it over: the header (with options)
// in the linear part, the control block filled.
skbuff *segment(u32 seq, u32 ack, u8 flags, u16 window = 29200, std::vector<u8> opts = {}, unsigned payload = 0)
{
	// The header length is counted in 32-bit words, so the options are rounded up to a multiple of
	// 4: 5 bytes would take 8. The padding is zero, which ends an option list.
	size_t olen = (opts.size() + 3) & ~size_t(3);
	skbuff *skb = alloc_skb(static_cast<unsigned int>(64 + 20 + olen + payload), GFP_KERNEL);
	// The 64 bytes in front leave room for a test to push an IPv4 header before the TCP header.
	skb_reserve(skb, 64);
	skb_reset_transport_header(skb);
	u8 *p = skb_put(skb, static_cast<unsigned int>(20 + olen + payload));
	memset(p, 0, 20 + olen + payload);
	auto *th = reinterpret_cast<tcp_header *>(p);
	// In 32-bit words: 20 bytes plus 12 of timestamps give 32 / 4 = 8.
	th->doff = static_cast<u8>((20 + olen) / 4);
	th->flags = flags;
	th->seq = host_to_net32(seq);
	th->ack_seq = host_to_net32(ack);
	th->window = host_to_net16(window);
	for (size_t i = 0; i < opts.size(); i++)
		p[20 + i] = opts[i];
	tcp_skb_control *cb = tcp_skb_cb(skb);
	cb->seq = seq;
	// SYN and FIN each take one sequence number besides the data. Ten bytes with a FIN at 5000 end
	// at 5011; a bare ACK ends where it starts.
	cb->end_seq = seq + payload + ((flags & TCPHDR_SYN) ? 1 : 0) + ((flags & TCPHDR_FIN) ? 1 : 0);
	cb->ack_seq = ack;
	cb->tcp_flags = flags;
	return skb;
}

// Twelve bytes of option: two no-operation bytes, then kind 8 with length 10 and both values in
// network byte order. The two leading bytes put the values on a 4-byte boundary.
std::vector<u8> timestamps(u32 val, u32 ecr)
{
	return {1,
		1,
		8,
		10,
		static_cast<u8>(val >> 24),
		static_cast<u8>(val >> 16),
		static_cast<u8>(val >> 8),
		static_cast<u8>(val),
		static_cast<u8>(ecr >> 24),
		static_cast<u8>(ecr >> 16),
		static_cast<u8>(ecr >> 8),
		static_cast<u8>(ecr)};
}

// Result 1 means that the caller should answer with a reset and still owns the buffer, so it is
// freed here. For other results the state machine has already disposed of it, and freeing it again
// would be a double free.
int process(sock *sk, skbuff *skb)
{
	int r = tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len);
	if (r == 1)
		kfree_skb(skb);
	return r;
}

// ---- Opening ------------------------------------------------------------------------------------

TEST_F(TcpConn, SynSentAnswers)
{
	// One no-operation byte, then window scaling: kind 3, length 3, shift 7.
	const std::vector<u8> ws7 = {1, 3, 3, 7};
	struct {
		const char *what;
		// The SYN took sequence 1000, so 1001 is the one acceptable value: 1000 acknowledges
		// nothing and 1002 something never sent.
		u32 ack;
		u8 flags;
		std::vector<u8> opts;
		// What process() must return; -1 means that the result is not compared.
		int result;
		int state;
		int error;
	} cases[] = {
		{"a SYN-ACK acknowledging nothing new", 1000, TCPHDR_SYN | TCPHDR_ACK, ws7, 1, TCP_SYN_SENT, 0},
		{"a SYN-ACK acknowledging what was never sent", 1002, TCPHDR_SYN | TCPHDR_ACK, ws7, 1, TCP_SYN_SENT, 0},
		{"an echo older than the first SYN", 1001, TCPHDR_SYN | TCPHDR_ACK, timestamps(77, 400), 1, TCP_SYN_SENT,
		 0},
		{"an RST with an acceptable ACK", 1001, TCPHDR_RST | TCPHDR_ACK, {}, 0, TCP_CLOSE, ECONNREFUSED},
		{"an RST without ACK", 0, TCPHDR_RST, {}, 0, TCP_SYN_SENT, 0},
		{"an acceptable ACK without SYN", 1001, TCPHDR_ACK, ws7, 0, TCP_SYN_SENT, 0},
		{"a SYN-ACK without window scaling", 1001, TCPHDR_SYN | TCPHDR_ACK, {}, -1, TCP_ESTABLISHED, 0},
	};
	for (auto &c : cases) {
		SetUp();
		connection(TCP_SYN_SENT);
		tp->snd_nxt = 1001;
		tp->window_clamp = 4u << 20;
		// An echoed timestamp must lie between the first SYN's time, 500, and the present, 1000.
		// The case that echoes 400 falls before it.
		tp->first_retrans_time = 500;
		net_env::set_jiffies(1000);
		int r = process(sk, segment(5000, c.ack, c.flags, 29200, c.opts));
		if (c.result >= 0)
			EXPECT_EQ(c.result, r) << c.what;
		EXPECT_EQ(c.state, sk->state) << c.what;
		EXPECT_EQ(c.error, sk->pending_error) << c.what;
		if (c.state != TCP_ESTABLISHED)
			EXPECT_TRUE(sent_flags.empty()) << c.what << ": the caller sends any reset";
		// A refused or ignored segment must leave no trace of the options it carried, or the next
		// SYN-ACK would be judged with settings the peer never agreed to on this connection.
		if (c.state == TCP_SYN_SENT) {
			EXPECT_EQ(0u, tp->rx_opt.wscale_enabled) << c.what << ": the options are undone";
			EXPECT_EQ(0u, tp->rx_opt.ts_enabled) << c.what;
		}
		if (c.state == TCP_ESTABLISHED) {
			EXPECT_EQ(5001u, tp->rcv_nxt) << c.what;
			EXPECT_EQ(1001u, tp->snd_una) << c.what;
			EXPECT_EQ(29200u, tp->snd_wnd) << c.what;
			EXPECT_EQ(65535u, tp->window_clamp) << c.what << ": no scaling, no window above 64 KiB";
			// Twenty bytes: with no timestamps agreed, no option space is set aside in each
			// segment.
			EXPECT_EQ(20u, tp->header_len) << c.what;
		}
		TearDown();
	}
	// The framework still runs TearDown after the body, and the loop has just torn the last case
	// down, so a fresh fixture must exist. The other tables of cases end the same way.
	SetUp();
}

TEST_F(TcpConn, SynAckWithTimestampsAndScaling)
{
	connection(TCP_SYN_SENT);
	tp->snd_nxt = 1001;
	tp->adv_mss = 1460;
	// The echo of 995 used below lies between this time and the clock's 1000, so the timestamp is
	// accepted.
	tp->first_retrans_time = 990;
	net_env::set_jiffies(1000);
	std::vector<u8> opts = timestamps(77, 995);
	opts.insert(opts.end(), {1, 3, 3, 7});
	// The options are 12 + 4 = 16 bytes. If the window of 1000 were wrongly shifted by the 7 just
	// negotiated, it would read 128000.
	process(sk, segment(5000, 1001, TCPHDR_SYN | TCPHDR_ACK, 1000, opts));
	EXPECT_EQ(TCP_ESTABLISHED, sk->state);
	EXPECT_EQ(1u, tp->rx_opt.ts_enabled);
	EXPECT_EQ(32u, tp->header_len);
	// Twelve bytes of timestamps now go into each segment: 1460 - 12 = 1448, and the header grows
	// from 20 to 32.
	EXPECT_EQ(1448u, tp->adv_mss);
	EXPECT_EQ(77u, tp->rx_opt.ts_recent);
	EXPECT_EQ(7u, tp->rx_opt.snd_wscale);
	EXPECT_EQ(1000u, tp->snd_wnd) << "a SYN's window is never scaled";
	EXPECT_EQ(std::vector<u8>{TCPHDR_ACK}, sent_flags) << "the handshake's ACK";
}

TEST_F(TcpConn, CrossedSynsMoveToSynReceived)
{
	connection(TCP_SYN_SENT);
	queue_one(TCPHDR_SYN);
	// The SYN at 7000 carries 100 bytes, so the segment ends at 7101, yet rcv_nxt may move past
	// the SYN alone. There is no ACK flag, so the acknowledgment number 0 is not judged.
	EXPECT_EQ(0, process(sk, segment(7000, 0, TCPHDR_SYN, 2000, {}, 100)));
	EXPECT_EQ(TCP_SYN_RECV, sk->state);
	EXPECT_EQ(7001u, tp->rcv_nxt) << "the SYN's data is not taken";
	EXPECT_EQ(7001u, tp->read_seq);
	EXPECT_EQ(2000u, tp->snd_wnd);
	EXPECT_EQ(2000u, tp->max_peer_window);
	EXPECT_EQ(7000u, tp->snd_wl1);
	EXPECT_EQ(std::vector<u8>{TCPHDR_SYN | TCPHDR_ACK}, sent_flags) << "answered with a SYN-ACK";
}

TEST_F(TcpConn, SynReceivedNeedsAnAcceptableAck)
{
	connection(TCP_SYN_RECV);
	tp->snd_nxt = 1001;
	tp->last_send_time = 900;
	net_env::set_jiffies(925);
	// 1005 lies beyond snd_nxt, 1001. The refusal must not disturb the sock, because the same sock
	// completes the handshake with the correct ACK below.
	EXPECT_EQ(1, process(sk, segment(5000, 1005, TCPHDR_ACK))) << "acknowledges unsent data: reset";
	EXPECT_EQ(TCP_SYN_RECV, sk->state);
	EXPECT_EQ(0, process(sk, segment(5000, 1001, TCPHDR_ACK, 100)));
	EXPECT_EQ(TCP_ESTABLISHED, sk->state);
	EXPECT_EQ(1001u, tp->snd_una);
	EXPECT_EQ(100u, tp->snd_wnd);
}

// ---- Closing ------------------------------------------------------------------------------------

TEST_F(TcpConn, FinInEveryState)
{
	struct {
		int from;
		int to;
		// States in which no FIN can arrive: an error is logged and the state stays, though the
		// shutdown flags are set and the queue is purged all the same.
		bool impossible;
	} cases[] = {
		{TCP_ESTABLISHED, TCP_CLOSE_WAIT, false}, {TCP_SYN_RECV, TCP_CLOSE_WAIT, false},
		{TCP_FIN_WAIT1, TCP_CLOSING, false},	  {TCP_CLOSE_WAIT, TCP_CLOSE_WAIT, false},
		{TCP_CLOSING, TCP_CLOSING, false},	  {TCP_LAST_ACK, TCP_LAST_ACK, false},
		{TCP_LISTEN, TCP_LISTEN, true},		  {TCP_SYN_SENT, TCP_SYN_SENT, true},
		{TCP_CLOSE, TCP_CLOSE, true},
	};
	for (auto &c : cases) {
		SetUp();
		// tcp_fin is called directly, so the state alone is set; the sock has no port and is in no
		// table.
		sk->state = static_cast<u8>(c.from);
		// Something must be waiting out of order for the purge to be visible.
		__skb_queue_tail(&tp->ooo_queue, alloc_skb(64, GFP_KERNEL));
		tcp_fin(sk);
		EXPECT_EQ(c.to, sk->state) << "from " << c.from;
		EXPECT_TRUE(sk->shutdown & RCV_SHUTDOWN) << "from " << c.from;
		EXPECT_TRUE(sock_flag(sk, SOCK_DONE)) << "from " << c.from;
		EXPECT_TRUE(skb_queue_empty(&tp->ooo_queue)) << "from " << c.from << ": the queue is purged";
		std::string message = "TCP: tcp_fin: Impossible, sk->sk_state=" + std::to_string(c.from);
		// Comparing for equality also checks that the ordinary states log nothing. The state
		// number is part of the message, so one case cannot match another's.
		EXPECT_EQ(c.impossible, net_env::log_has(message)) << "from " << c.from;
		if (c.to == TCP_CLOSE_WAIT && c.from != TCP_CLOSE_WAIT)
			EXPECT_EQ(1u, tp->inet_conn.ack.pingpong) << "from " << c.from;
		TearDown();
	}
	SetUp();
}

TEST_F(TcpConn, ResetErrorsByState)
{
	struct {
		int state;
		int error;
		// How often the error hook must run. A sock already closed returns early, with neither an
		// error nor a report.
		int reports;
	} cases[] = {
		{TCP_SYN_SENT, ECONNREFUSED, 1}, {TCP_CLOSE_WAIT, EPIPE, 1}, {TCP_ESTABLISHED, ECONNRESET, 1},
		{TCP_FIN_WAIT2, ECONNRESET, 1},	 {TCP_CLOSE, 0, 0},
	};
	for (auto &c : cases) {
		SetUp();
		sk->state = static_cast<u8>(c.state);
		tcp_reset_received(sk);
		EXPECT_EQ(c.error, sk->pending_error) << "state " << c.state;
		EXPECT_EQ(c.reports, errors_reported) << "state " << c.state;
		EXPECT_EQ(TCP_CLOSE, sk->state) << "state " << c.state;
		TearDown();
	}
	SetUp();
}

TEST_F(TcpConn, LastAckEndsWithTheAckOfOurFin)
{
	connection(TCP_LAST_ACK);
	// Counts our FIN at 1000 as sent, without a buffer in the queue. An ACK of 1000 does not cover
	// it; 1001 does.
	tp->snd_nxt = tp->queue_end_seq = 1001;
	EXPECT_EQ(0, process(sk, segment(5001, 1000, TCPHDR_ACK)));
	EXPECT_EQ(TCP_LAST_ACK, sk->state) << "the FIN is not acknowledged yet";
	EXPECT_EQ(0, process(sk, segment(5001, 1001, TCPHDR_ACK)));
	EXPECT_EQ(TCP_CLOSE, sk->state);
}

TEST_F(TcpConn, OrphanFinWait1AckedWithNewDataIsReset)
{
	connection(TCP_FIN_WAIT1);
	tp->snd_nxt = tp->queue_end_seq = 1001;
	// An orphan: no process holds the socket any more, so new data can reach nobody.
	sock_set_flag(sk, SOCK_DEAD);
	sk->shutdown = SHUTDOWN_MASK;
	// Ten bytes from 5000 end at 5010, past rcv_nxt, which makes them new data. Result 1 asks the
	// caller for a reset.
	EXPECT_EQ(1, process(sk, segment(5000, 1001, TCPHDR_ACK, 29200, {}, 10)));
	EXPECT_EQ(TCP_CLOSE, sk->state);
}

TEST_F(TcpConn, OrphanFinWait2TimeOut)
{
	struct {
		const char *what;
		// In ticks, at 250 a second: 22500 is 90 s. Zero leaves the system default of 60 s in
		// force.
		s32 linger2;
		// The part of the wait beyond 60 s, spent on the full sock: 22500 - 15000 = 7500 ticks,
		// and 16250 - 15000 = 1250.
		unsigned long keepalive;  // 0: a time-wait sock at once
	} cases[] = {
		{"tcp_fin_timeout 60 s", 0, 0},
		{"linger2 90 s", 22500, 7500},
		{"linger2 65 s", 16250, 1250},
	};
	for (auto &c : cases) {
		SetUp();
		connection(TCP_FIN_WAIT1);
		tp->snd_nxt = tp->queue_end_seq = 1001;
		tp->linger2 = c.linger2;
		sock_set_flag(sk, SOCK_DEAD);
		EXPECT_EQ(0, process(sk, segment(5000, 1001, TCPHDR_ACK)));
		if (c.keepalive) {
			EXPECT_EQ(TCP_FIN_WAIT2, sk->state) << c.what;
			EXPECT_TRUE(timer_pending(&sk->timer)) << c.what;
			EXPECT_EQ(jiffies + c.keepalive, sk->timer.expires) << c.what;
			EXPECT_EQ(0, atomic_read(&tcp_death_row.tw_count)) << c.what;
			// The excess over 60 s gone, a time-wait sock takes the rest.
			net_env::advance_jiffies(c.keepalive);
		}
		EXPECT_EQ(TCP_CLOSE, sk->state) << c.what;
		EXPECT_EQ(1, atomic_read(&tcp_death_row.tw_count)) << c.what;
		sock *found =
			__inet_lookup_established(nullptr, &tcp_hashinfo, sk->dest_addr, sk->dest_port, sk->bound_addr, 5000, 0);
		ASSERT_NE(nullptr, found) << c.what;
		// The lookup returns a time-wait sock through the plain sock type. The full sock is closed
		// by now, and the FIN-WAIT-2 state lives on here.
		EXPECT_EQ(TCP_FIN_WAIT2, inet_twsk(found)->substate) << c.what;
		EXPECT_EQ(jiffies + 15000, inet_twsk(found)->timer.expires)
			<< c.what << ": the orphan lasts the whole time-out, the last 60 s in time-wait";
		// Gives back the lookup's reference; descheduling then ends the pair and drops the
		// references of its timer and tables. Left alone, it would keep the port bound and its
		// slab in use when TearDown checks and destroys them.
		sock_gen_put(found);
		inet_twsk_deschedule(inet_twsk(found));
		TearDown();
	}
	SetUp();
}

// ---- Time-wait ----------------------------------------------------------------------------------

struct TcpTimeWait : TcpConn {
	// Kept with the reference that the lookup in enter() took, so its fields can still be read
	// after the pair has been killed.
	tw_sock *tw = nullptr;

	// An active close that ended in TIME-WAIT; the test holds a reference.
	void enter(int substate = TCP_TIME_WAIT, u32 ts_recent = 0)
	{
		connection(TCP_FIN_WAIT2);
		tp->snd_nxt = 1001;
		// In TIME-WAIT the peer's FIN at 5000 was taken.
		tp->rcv_nxt = substate == TCP_TIME_WAIT ? 5001 : 5000;
		tp->rx_opt.ts_recent = ts_recent;
		// The stamp is the second at which the peer's timestamp was taken. It stays 0 when there
		// is none, since a stamp without a value means nothing.
		tp->rx_opt.ts_recent_time = ts_recent ? static_cast<s32>(get_seconds()) : 0;
		tcp_enter_time_wait(sk, substate, 0);
		sock *found =
			__inet_lookup_established(nullptr, &tcp_hashinfo, sk->dest_addr, sk->dest_port, sk->bound_addr, 5000, 0);
		ASSERT_NE(nullptr, found);
		tw = inet_twsk(found);
	}
	// Runs before the base class, which expects the port to be free and destroys the slab: the
	// pair holds on to both until it is descheduled and the last reference is put.
	void TearDown() override
	{
		if (tw && atomic_read(&tw->ref_count) > 0) {
			inet_twsk_deschedule(tw);
			inet_twsk_put(tw);
		}
		tw = nullptr;
		TcpConn::TearDown();
	}
	// Plays the receive path: takes the reference a lookup would have taken, then settles it by
	// verdict. From TCP_TW_ACK upwards the reference is still the caller's to drop; for lower
	// verdicts the callee has dropped it. Either way, the test's own reference stays.
	tcp_tw_status deliver(skbuff *skb)
	{
		sock_hold(tw_to_sk(tw));
		tcp_tw_status v = tcp_timewait_state_process(tw, skb, tcp_hdr(skb));
		if (v >= TCP_TW_ACK)
			inet_twsk_put(tw);
		kfree_skb(skb);
		return v;
	}
	// A running timer stands for a living pair, since killing one stops its timer.
	bool alive() { return timer_pending(&tw->timer); }
};

TEST_F(TcpTimeWait, TakesTheSocksPlaceAndKeepsThePort)
{
	enter();
	EXPECT_EQ(TCP_CLOSE, sk->state);
	EXPECT_EQ(TCP_TIME_WAIT, tw->substate);
	EXPECT_EQ(5001u, tw->tw_rcv_nxt) << "next receive, as the sock had it";
	EXPECT_EQ(1001u, tw->tw_snd_nxt);
	// The window was advertised from 5000 up to 34200, and the FIN used up 5000: 34200 - 5001 =
	// 29199.
	EXPECT_EQ(29199u, tw->tw_rcv_wnd) << "what is left of the window last advertised";
	EXPECT_EQ(jiffies + 15000, tw->timer.expires);
	EXPECT_EQ(4, atomic_read(&tw->ref_count)) << "tables, port owners, timer and the lookup";
	EXPECT_EQ(nullptr, tp->inet_conn.bind_hash) << "the sock let go of its port";
	ASSERT_NE(nullptr, tw->bind_bucket);
	EXPECT_EQ(5000, tw->bind_bucket->port) << "the port stays bound";

	// Exactly the full wait, so the timer fires on the last of these ticks.
	net_env::advance_jiffies(15000);
	EXPECT_FALSE(alive());
	EXPECT_EQ(1, atomic_read(&tw->ref_count)) << "only the test's reference is left";
	EXPECT_EQ(0, atomic_read(&tcp_death_row.tw_count));
	for (u32 i = 0; i < 16; i++)
		EXPECT_EQ(nullptr, bhash[i].chain) << "the port was freed with the time-wait sock";
	inet_twsk_put(tw);
	// The line above dropped the last reference, so the pointer must go too, or TearDown would
	// read freed memory.
	tw = nullptr;
}

// A time-wait pair gives way to a new connection of the same addresses and
// ports only when it kept the peer's timestamp, and to connect's port
// search only with tcp_tw_reuse once that stamp is more than a second old.
// The new connection starts 65537 past the old send sequence (never at 0)
// with the peer's timestamp, and holds the time-wait sock for its caller.
TEST_F(TcpTimeWait, TakeoverNeedsTheTimestampAndForAPortSearchReuse)
{
	struct {
		const char *what;
		u32 ts_recent;
		// Seconds since the peer's timestamp was taken. One second is still too fresh for a port
		// search and two are enough.
		s32 stamp_age;
		bool port_search;
		int tw_reuse;
		u32 snd_nxt;
		int taken;
		// 0xFFFEFFFF + 65537 wraps to exactly 0, which is replaced by 1; 1001 + 65537 is 66538.
		// Zero in this column means that the field is left untouched.
		u32 write_seq;
	} cases[] = {
		{"no timestamp kept", 0, 0, false, 1, 1001, 0, 0},
		{"no timestamp kept, port search", 0, 0, true, 1, 1001, 0, 0},
		{"timestamp kept", 77, 0, false, 0, 1001, 1, 1001 + 65537},
		{"timestamp kept, sequence wraps to 0", 77, 0, false, 0, 0xFFFEFFFF, 1, 1},
		{"port search without tcp_tw_reuse", 77, 5, true, 0, 1001, 0, 0},
		{"port search, stamp a second old", 77, 1, true, 1, 1001, 0, 0},
		{"port search, stamp two seconds old", 77, 2, true, 1, 1001, 1, 1001 + 65537},
	};
	for (auto &c : cases) {
		SetUp();
		enter(TCP_TIME_WAIT, c.ts_recent);
		// Ages the stamp by moving it back, not by advancing the clock, which would run the pair's
		// timer down as well.
		if (c.ts_recent)
			tw->tw_ts_recent_stamp -= c.stamp_age;
		tw->tw_snd_nxt = c.snd_nxt;
		sysctl_tcp_tw_reuse = c.tw_reuse;
		// enter() left values of the old connection here. With these fields cleared, anything
		// other than zero after the call came from the takeover.
		tp->queue_end_seq = 0;
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_time = 0;
		int refs = atomic_read(&tw->ref_count);
		sock *out = nullptr;
		// A non-null third argument marks connect's port search and brings in the stricter rule;
		// null means a port already chosen.
		EXPECT_EQ(c.taken, tcp_twsk_unique(sk, tw_to_sk(tw), c.port_search ? &out : nullptr)) << c.what;
		EXPECT_EQ(refs + c.taken, atomic_read(&tw->ref_count)) << c.what << ": a reference for the caller";
		EXPECT_EQ(c.write_seq, tp->queue_end_seq) << c.what;
		EXPECT_EQ(c.taken ? c.ts_recent : 0u, tp->rx_opt.ts_recent) << c.what;
		EXPECT_EQ(c.taken ? tw->tw_ts_recent_stamp : 0, tp->rx_opt.ts_recent_time) << c.what;
		if (c.taken)
			inet_twsk_put(tw);
		TearDown();
	}
	// The setting is global and would carry over into later tests.
	sysctl_tcp_tw_reuse = 0;
	SetUp();
}

TEST_F(TcpTimeWait, NoneBeyondTheLimit)
{
	*tcp_death_row.max_tw_buckets = 0;
	connection(TCP_FIN_WAIT2);
	// With the limit at zero, no time-wait sock can be made; the sock must still close and leave
	// the table empty.
	tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
	EXPECT_EQ(TCP_CLOSE, sk->state);
	EXPECT_EQ(0, atomic_read(&tcp_death_row.tw_count));
	EXPECT_EQ(nullptr, __inet_lookup_established(nullptr, &tcp_hashinfo, sk->dest_addr, sk->dest_port,
						     sk->bound_addr, 5000, 0));
}

TEST_F(TcpTimeWait, SegmentsInTimeWait)
{
	struct {
		const char *what;
		// The pair expects 5001. A SYN at 9000 lies above that and may open a new connection; one
		// at 4000 lies below and is answered with an ACK.
		u32 seq;
		u8 flags;
		int rfc1337;
		tcp_tw_status verdict;
		bool lives;
	} cases[] = {
		{"an in-window RST", 5001, TCPHDR_RST, 0, TCP_TW_SUCCESS, false},
		{"an in-window RST with RFC 1337 protection", 5001, TCPHDR_RST, 1, TCP_TW_SUCCESS, true},
		{"a retransmitted FIN", 5000, TCPHDR_FIN | TCPHDR_ACK, 0, TCP_TW_ACK, true},
		{"a SYN above the old sequence", 9000, TCPHDR_SYN, 0, TCP_TW_SYN, true},
		{"an old SYN", 4000, TCPHDR_SYN, 0, TCP_TW_ACK, true},
		{"a bare ACK in sequence", 5001, TCPHDR_ACK, 0, TCP_TW_SUCCESS, true},
	};
	for (auto &c : cases) {
		SetUp();
		enter();
		sysctl_tcp_rfc1337 = c.rfc1337;
		skbuff *skb = segment(c.seq, 1001, c.flags);
		// The steps of deliver() are spelled out here because the control block has to be read
		// between the verdict and the freeing of the buffer.
		sock_hold(tw_to_sk(tw));
		tcp_tw_status v = tcp_timewait_state_process(tw, skb, tcp_hdr(skb));
		EXPECT_EQ(c.verdict, v) << c.what;
		// The first send sequence for the new connection comes back in the segment's control
		// block: 1001 + 65537 = 66538, well past what the old connection used.
		if (v == TCP_TW_SYN)
			EXPECT_EQ(1001u + 65537u, tcp_skb_cb(skb)->tso_segs) << c.what << ": the new ISN";
		if (v >= TCP_TW_ACK)
			inet_twsk_put(tw);
		kfree_skb(skb);
		EXPECT_EQ(c.lives, alive()) << c.what;
		sysctl_tcp_rfc1337 = 0;
		TearDown();
	}
	SetUp();
}

TEST_F(TcpTimeWait, SegmentsInFinWait2)
{
	struct {
		const char *what;
		u32 seq;
		u8 flags;
		// The pair expects 5000. A bare FIN ends at 5001 and is accepted, while ten bytes with a
		// FIN end at 5011: data that nobody can read any more, hence the reset.
		unsigned payload;
		tcp_tw_status verdict;
		bool lives;
		int substate;
	} cases[] = {
		{"the peer's FIN", 5000, TCPHDR_FIN | TCPHDR_ACK, 0, TCP_TW_ACK, true, TCP_TIME_WAIT},
		{"new data after our close", 5000, TCPHDR_ACK, 10, TCP_TW_RST, false, TCP_FIN_WAIT2},
		{"data with the FIN", 5000, TCPHDR_ACK | TCPHDR_FIN, 10, TCP_TW_RST, false, TCP_FIN_WAIT2},
		{"an RST", 5000, TCPHDR_RST, 0, TCP_TW_SUCCESS, false, TCP_FIN_WAIT2},
		{"a SYN in window", 5000, TCPHDR_SYN, 0, TCP_TW_RST, false, TCP_FIN_WAIT2},
		{"a segment out of window", 100000, TCPHDR_ACK, 10, TCP_TW_ACK, true, TCP_FIN_WAIT2},
		{"an empty ACK", 5000, TCPHDR_ACK, 0, TCP_TW_SUCCESS, true, TCP_FIN_WAIT2},
	};
	for (auto &c : cases) {
		SetUp();
		enter(TCP_FIN_WAIT2);
		EXPECT_EQ(c.verdict, deliver(segment(c.seq, 1001, c.flags, 29200, {}, c.payload))) << c.what;
		EXPECT_EQ(c.lives, alive()) << c.what;
		EXPECT_EQ(c.substate, tw->substate) << c.what;
		// The peer's FIN is the one case that changes the substate: it moves the expected sequence
		// on by one and starts the full 60 s again.
		if (c.substate == TCP_TIME_WAIT) {
			EXPECT_EQ(5001u, tw->tw_rcv_nxt) << c.what;
			EXPECT_EQ(jiffies + 15000, tw->timer.expires) << c.what;
		}
		TearDown();
	}
	SetUp();
}

// The receive handler's own way into a time-wait pair: the lookup's
// reference is released once whatever the verdict, so that the test's
// reference (the pair's last once it is killed) is all that is left.
TEST_F(TcpTimeWait, ReceiveReleasesTheLookupOnceForEveryVerdict)
{
	struct {
		const char *what;
		int substate;
		u32 seq;
		u8 flags;
		unsigned payload;
		bool lives;
	} cases[] = {
		{"FIN-WAIT-2, new data after our close (reset)", TCP_FIN_WAIT2, 5000, TCPHDR_ACK, 10, false},
		{"FIN-WAIT-2, a SYN in window (reset)", TCP_FIN_WAIT2, 5000, TCPHDR_SYN, 0, false},
		{"FIN-WAIT-2, an RST (killed)", TCP_FIN_WAIT2, 5000, TCPHDR_RST, 0, false},
		{"FIN-WAIT-2, the peer's FIN (ACK)", TCP_FIN_WAIT2, 5000, TCPHDR_FIN | TCPHDR_ACK, 0, true},
		{"TIME-WAIT, an in-window RST (killed)", TCP_TIME_WAIT, 5001, TCPHDR_RST, 0, false},
		{"TIME-WAIT, a retransmitted FIN (ACK)", TCP_TIME_WAIT, 5000, TCPHDR_FIN | TCPHDR_ACK, 0, true},
		{"TIME-WAIT, a bare ACK (taken)", TCP_TIME_WAIT, 5001, TCPHDR_ACK, 0, true},
	};
	for (auto &c : cases) {
		SetUp();
		enter(c.substate);
		skbuff *skb = segment(c.seq, 1001, c.flags, 29200, {}, c.payload);
		tcp_header *th = tcp_hdr(skb);
		// The segment travels from the peer to us, so its source is the sock's destination and the
		// other way round; otherwise the lookup would not find the pair.
		th->source = sk->dest_port;
		th->dest = host_to_net16(5000);
		// The IPv4 header before it, as the receive path leaves it.
		auto *iph = reinterpret_cast<ipv4_header *>(skb_push(skb, sizeof(ipv4_header)));
		// Records where the IP header starts before the pull below moves the data pointer back to
		// the TCP header.
		skb_reset_network_header(skb);
		memset(iph, 0, sizeof(*iph));
		iph->version_ihl = 0x45;
		iph->ttl = 64;
		iph->protocol = IPPROTO_TCP;
		iph->saddr = sk->dest_addr;
		iph->daddr = sk->bound_addr;
		skb_pull(skb, sizeof(ipv4_header));
		skb->packet_kind = PACKET_HOST;
		// The checksum field is zero, so the segment is marked as already verified; a real check
		// would drop it before the lookup.
		skb->checksum_state = CHECKSUM_UNNECESSARY;
		// Counted before the receive path takes its own reference, so a pair that lives must come
		// back to exactly this number and a killed one to the test's single reference.
		int refs = atomic_read(&tw->ref_count);
		EXPECT_EQ(0, tcp_v4_segment_receive(skb)) << c.what;
		EXPECT_EQ(c.lives, alive()) << c.what;
		// A killed pair gave back its tables' and its timer's references.
		EXPECT_EQ(c.lives ? refs : 1, atomic_read(&tw->ref_count)) << c.what << ": only the lookup's went";
		TearDown();
	}
	SetUp();
}

TEST_F(TcpTimeWait, PawsRejectsOldTimestamps)
{
	// The kept timestamp is 1000, so 900 is older and 2000 newer. The SYN is not above the
	// expected 5001, so its timestamp alone lets it start anew.
	enter(TCP_TIME_WAIT, 1000);
	EXPECT_EQ(TCP_TW_ACK, deliver(segment(5001, 1001, TCPHDR_ACK, 29200, timestamps(900, 0))))
		<< "an older clock in sequence is answered, not taken";
	EXPECT_EQ(TCP_TW_SYN, deliver(segment(5001, 0, TCPHDR_SYN, 29200, timestamps(2000, 0))))
		<< "a SYN at the same sequence with a newer clock starts anew";
}

// The rule on its own, with the clock passed in, so that both sides of each time limit can be
// tried without waiting.
TEST_F(TcpConn, MiniPawsRule)
{
	const s32 now = 100000;
	struct {
		const char *what;
		// Zero means that nothing was kept. The value 0xffffff00 tried against it is 256 below 0
		// in wrapping arithmetic and would look old if the two were compared.
		u32 recent;
		// In seconds. 2073600 is 24 days, near the point at which a 32-bit millisecond clock has
		// moved half its range and older can no longer be told from newer.
		s32 stamp;
		u32 tsval;
		// Resets are held to the rule for less time: at 59 s an old timestamp still rejects one,
		// at 60 s it no longer does.
		bool rst;
		bool reject;
	} cases[] = {
		{"an older value", 1000, now - 10, 999, false, true},
		{"the same value", 1000, now - 10, 1000, false, false},
		{"a newer value", 1000, now - 10, 1001, false, false},
		{"no recent value", 0, now - 10, 0xffffff00u, false, false},
		{"a stamp 24 days old", 1000, now - 2073600, 999, false, false},
		{"an RST within 60 s", 1000, now - 59, 999, true, true},
		{"an RST after 60 s", 1000, now - 60, 999, true, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.reject, tcp_mini_paws_reject(c.recent, c.stamp, c.tsval, c.rst, now)) << c.what;
}

// ---- Pending requests ---------------------------------------------------------------------------

struct TcpRequest : TcpConn {
	request_sock_ops ops = {};
	inet_csk_af_ops af = {};
	tcp_request_sock *treq = nullptr;
	int synacks = 0, acks = 0, resets = 0;
	// The hooks are plain functions without captures, so they reach the running fixture through
	// this pointer, which SetUp renews.
	static inline TcpRequest *self;
	// What the hook that makes the child returns. It stays null in the tests here, which the
	// request check takes as a full accept queue.
	static inline sock *child_to_give;

	void SetUp() override
	{
		TcpConn::SetUp();
		self = this;
		child_to_give = nullptr;
		ops.family = 2;
		ops.slab = kmem_cache_create("request_sock_TCP", sizeof(tcp_request_sock), 0, 0, nullptr);
		ops.rtx_syn_ack = [](const sock *, request_sock *) {
			self->synacks++;
			return 0;
		};
		ops.send_ack = [](const sock *, skbuff *, request_sock *) { self->acks++; };
		ops.send_reset = [](const sock *, skbuff *) { self->resets++; };
		// A copy, because fake_af is const and shared; the hook set below belongs to this fixture
		// alone.
		af = fake_af;
		af.syn_recv_sock = [](sock *, skbuff *, request_sock *, dst_cache_entry *) { return child_to_give; };
		tp->inet_conn.af_ops = &af;
		ASSERT_EQ(0, inet_csk_get_port(sk, 80));
		ASSERT_EQ(0, inet_csk_listen_start(sk, 5));
		// Taken from the slab named in ops because the request returns there when it is freed;
		// heap or stack memory would not do.
		treq = static_cast<tcp_request_sock *>(kmem_cache_alloc(ops.slab, GFP_ATOMIC));
		memset(treq, 0, sizeof(*treq));
		treq->ireq.req.req_ops = &ops;
		treq->ireq.req.listener = sk;
		// The request points to its listener and owns a reference to it, which is given back when
		// the request is freed.
		sock_hold(sk);
		treq->rcv_isn = 5000;
		treq->rcv_nxt = 5001;
		// Our SYN-ACK used 1000, so the ACK that completes the handshake must carry 1001; the
		// peer's SYN used 5000, so its next segment starts at 5001.
		treq->snt_isn = 1000;
		treq->ireq.rcv_wnd = 29200;
		// Makes the request findable and starts its SYN-ACK timer, 250 ticks or one second.
		inet_csk_reqsk_queue_hash_add(sk, &treq->ireq.req, 250);
	}
	void TearDown() override
	{
		// Stopping the listener frees the requests still pending, so it has to come before their
		// slab is destroyed; the sock itself is taken down last.
		inet_csk_listen_stop(sk);
		kmem_cache_destroy(ops.slab);
		TcpConn::TearDown();
	}
	sock *check(skbuff *skb)
	{
		// Returns null when the segment needs nothing more from the caller, or the listener when
		// the caller is to reset. The buffer stays ours either way. The request may be gone
		// afterwards, so look at treq only while the queue length shows that it survived.
		sock *r = tcp_check_req(sk, skb, &treq->ireq.req, false);
		kfree_skb(skb);
		return r;
	}
};

TEST_F(TcpRequest, RetransmittedSynGetsTheSynAckAgain)
{
	EXPECT_EQ(nullptr, check(segment(5000, 0, TCPHDR_SYN)));
	EXPECT_EQ(1, synacks);
	EXPECT_EQ(0, resets);
	EXPECT_EQ(1, inet_csk_reqsk_queue_len(sk)) << "the request stays";
}

TEST_F(TcpRequest, WrongAckDrawsTheListenersReset)
{
	// 1005 is not the expected 1001. The request is kept, so a correct ACK can still complete it.
	EXPECT_EQ(sk, check(segment(5001, 1005, TCPHDR_ACK))) << "the caller resets with the listener";
	EXPECT_EQ(1, inet_csk_reqsk_queue_len(sk));
}

TEST_F(TcpRequest, FullAcceptQueue)
{
	for (int abort_on_overflow : {0, 1}) {
		SetUp();
		sysctl_tcp_abort_on_overflow = abort_on_overflow;
		EXPECT_EQ(nullptr, check(segment(5001, 1001, TCPHDR_ACK))) << abort_on_overflow;
		EXPECT_EQ(abort_on_overflow, resets) << abort_on_overflow;
		EXPECT_EQ(abort_on_overflow ? 0 : 1, inet_csk_reqsk_queue_len(sk)) << abort_on_overflow;
		// Read only when the request was kept; in the other case it has been dropped and treq no
		// longer points to a live one.
		if (!abort_on_overflow)
			EXPECT_EQ(1u, treq->ireq.acked) << "the SYN-ACK timer tries again";
		sysctl_tcp_abort_on_overflow = 0;
		TearDown();
	}
	SetUp();
}

TEST_F(TcpRequest, OutOfWindowIsAnsweredWithAnAck)
{
	// The window runs from 5001 to 5001 + 29200 = 34201, so 90000 is far outside.
	EXPECT_EQ(nullptr, check(segment(90000, 1001, TCPHDR_ACK)));
	EXPECT_EQ(1, acks);
	EXPECT_EQ(nullptr, check(segment(90000, 1001, TCPHDR_ACK | TCPHDR_RST)));
	EXPECT_EQ(1, acks) << "never an ACK to an RST";
	EXPECT_EQ(1, inet_csk_reqsk_queue_len(sk));
}

TEST_F(TcpRequest, InWindowRstDropsTheRequest)
{
	EXPECT_EQ(nullptr, check(segment(5001, 0, TCPHDR_RST)));
	EXPECT_EQ(0, resets) << "an RST is never answered";
	EXPECT_EQ(0, inet_csk_reqsk_queue_len(sk));
}

// ---- Timers -------------------------------------------------------------------------------------

TEST(TcpTimerLimits, RetryLimitLengths)
{
	struct {
		// The sum of boundary + 1 waits, each twice the last but at most 30000 ticks. From 250
		// with boundary 6: 250 * 127 = 31750. From 50, the tenth wait is 25600 and the next would
		// be 51200, so boundary 15 adds six waits of 30000 to 50 * 1023 = 51150.
		unsigned int boundary, base, ticks;
	} cases[] = {
		{6, 250, 31750},		      // tcp_syn_retries: 127 s
		{3, 50, 750},			      // tcp_retries1: 3 s
		{15, 50, 51150 + 6 * 30000},	      // tcp_retries2: 924.6 s
		{9, 50, 51150},			      // the last doubling
		{0, 50, 50},
		{8, 50, 25550},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.ticks, tcp_retransmits_timeout_for(c.boundary, c.base)) << c.boundary << " from " << c.base;
}

struct TcpTimers : TcpConn {
	// Runs tick by tick until the sock closes or limit ticks pass; the
	// ticks (since start) at which a retransmission was counted.
	std::vector<unsigned long> run(unsigned long limit)
	{
		std::vector<unsigned long> at;
		unsigned long start = jiffies;
		// Starts from the present count, so a second run() on the same connection reports only
		// what changes from then on.
		u8 last = tp->inet_conn.retransmits;
		while (sk->state != TCP_CLOSE && jiffies - start < limit) {
			// One tick at a time, so each change of the count is seen on the tick at which it
			// happens.
			net_env::advance_jiffies(1);
			if (tp->inet_conn.retransmits != last) {
				last = tp->inet_conn.retransmits;
				at.push_back(jiffies - start);
				EXPECT_LE(tp->inet_conn.rto, 30000u) << "the RTO never passes 120 s";
			}
		}
		return at;
	}
};

TEST(SynAckTimeout, OneSecondDoublingUpToTheMaximumForAnyCount)
{
	// The wait is 250 shifted left by the count: 6 gives 16000, while 7 would give 32000 and is
	// held at 30000. Counts of 32 and more exceed the width of a 32-bit shift, so the limit has to
	// be applied before shifting.
	const struct {
		unsigned int count;
		u32 ticks;
	} cases[] = {{0, 250}, {1, 500}, {6, 16000}, {7, 30000}, {31, 30000}, {32, 30000}, {127, 30000}};
	for (auto &c : cases)
		EXPECT_EQ(c.ticks, tcp_synack_timeout(c.count)) << "after " << c.count << " time-outs";
}

TEST_F(TcpTimers, SynToASilentHost)
{
	connection(TCP_SYN_SENT);
	queue_one(TCPHDR_SYN);
	tp->first_retrans_time = static_cast<u32>(jiffies);  // as connect does
	tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, tp->inet_conn.rto);
	std::vector<unsigned long> at = run(200 * HZ);
	// Running sums of waits of 1, 2, 4, 8, 16 and 32 s. The next wait of 64 s ends at 127 s, where
	// the sock gives up without another resend, well inside the 200 s allowed.
	std::vector<unsigned long> expected = {1 * HZ, 3 * HZ, 7 * HZ, 15 * HZ, 31 * HZ, 63 * HZ};
	EXPECT_EQ(expected, at) << "six retries after the first SYN, the gaps doubling";
	// The first SYN was queued by hand and never passed through keep_flags, so the record holds
	// the resends alone.
	EXPECT_EQ(std::vector<u8>(6, TCPHDR_SYN), sent_flags) << "each retry resends the SYN";
	EXPECT_EQ(TCP_CLOSE, sk->state);
	EXPECT_EQ(ETIMEDOUT, sk->pending_error);
	EXPECT_EQ(1, errors_reported);
}

TEST_F(TcpTimers, FinToAVanishedPeer)
{
	connection(TCP_FIN_WAIT1);
	tp->inet_conn.rto = 51;	 // 204 ms, as on a LAN
	tp->snd_wnd = 29200;
	queue_one(TCPHDR_FIN | TCPHDR_ACK);
	tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, tp->inet_conn.rto);
	const u32 t0 = static_cast<u32>(jiffies);
	std::vector<unsigned long> at = run(2000 * HZ);
	ASSERT_EQ(15u, at.size()) << "tcp_retries2 resends";
	EXPECT_EQ(std::vector<u8>(15, TCPHDR_FIN | TCPHDR_ACK), sent_flags) << "each resends the FIN";
	EXPECT_EQ(30000u, tp->inet_conn.rto) << "the RTO stops doubling at 120 s";
	unsigned long since_first = jiffies - static_cast<unsigned long>(tp->first_retrans_time);
	EXPECT_EQ(51u, at[0]) << "the first resend";
	EXPECT_EQ(t0 + 51, tp->first_retrans_time) << "the count starts at the first resend";
	// The limit is worked out from a base of 50 ticks, not from this connection's 51: 51150 + 6 *
	// 30000 = 231150. The fifteenth resend comes 202122 ticks after the first, still below it; the
	// next expiry, at 232122, is past it and closes the sock.
	EXPECT_GE(since_first, 231150u) << "not before 924.6 s after the first resend";
	EXPECT_LT(since_first, 231150u + 30000u) << "at the first expiry after it";
	EXPECT_EQ(ETIMEDOUT, sk->pending_error);
}

// A host unreachable for the oldest segment of a connection in back-off
// takes one doubling back: the resend comes one RTO (not two) after the
// segment last went, counted from its send stamp.
TEST_F(TcpTimers, HostUnreachableTakesOneBackoffBack)
{
	connection(TCP_FIN_WAIT1);
	// The smoothed round trip is kept in microseconds times 8. The error handler works the RTO out
	// again from this estimate, so it has to agree with the 51 ticks set by hand below.
	tp->srtt_x8_us = 8 * 204000;  // RTO 204 ms = 51 ticks
	tp->rtt_var_us = 0;
	tp->inet_conn.rto = 51;
	tp->snd_wnd = 29200;
	queue_one(TCPHDR_FIN | TCPHDR_ACK);
	tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, tp->inet_conn.rto);
	// Stops 7 ticks after the second resend at 153, while the timer still waits for 153 + 204 =
	// 357.
	std::vector<unsigned long> at = run(160);
	ASSERT_EQ((std::vector<unsigned long>{51, 153}), at) << "two resends, the second RTO doubled";
	ASSERT_EQ(2, tp->inet_conn.backoff);

	// The router's error quotes the resent FIN: our header and its first 8
	// bytes; the ICMP header sits right before them.
	skbuff *icmp = alloc_skb(128, GFP_KERNEL);
	skb_reserve(icmp, 32);
	auto *icmph = reinterpret_cast<icmp_header *>(skb_put(icmp, sizeof(icmp_header)));
	memset(icmph, 0, sizeof(*icmph));
	icmph->type = ICMP_DEST_UNREACH;
	icmph->code = ICMP_HOST_UNREACH;
	// The transport header is marked while the data still starts at the ICMP header; the pull
	// after it leaves the data at the quoted packet.
	skb_reset_transport_header(icmp);
	skb_pull(icmp, sizeof(icmp_header));
	auto *iph = reinterpret_cast<ipv4_header *>(skb_put(icmp, 28));
	memset(iph, 0, 28);
	iph->version_ihl = 0x45;
	iph->ttl = 64;
	iph->protocol = 6;
	// The quoted packet is one of ours, so our address and port are its source, the reverse of a
	// segment that arrives.
	iph->saddr = sk->bound_addr;
	iph->daddr = sk->dest_addr;
	auto *th = reinterpret_cast<tcp_header *>(iph + 1);
	th->source = host_to_net16(5000);
	th->dest = sk->dest_port;
	// Must be the oldest unacknowledged sequence; an error about any other segment takes no
	// doubling back.
	th->seq = host_to_net32(1000);
	tcp_v4_icmp_error(icmp, 0);
	kfree_skb(icmp);

	EXPECT_EQ(1, tp->inet_conn.backoff) << "one doubling taken back";
	// The base RTO with one doubling left: 51 * 2 = 102.
	EXPECT_EQ(102u, tp->inet_conn.rto);
	EXPECT_EQ(ICSK_TIME_RETRANS, tp->inet_conn.pending);
	at = run(200);
	ASSERT_FALSE(at.empty());
	// The FIN last went at 153, so the resend is due at 153 + 102 = 255. This run() began counting
	// at 160, which leaves 95.
	EXPECT_EQ(255u - 160u, at[0]) << "the next resend one RTO after the FIN last went (at 153)";
}

TEST_F(TcpTimers, OrphanRetries)
{
	struct {
		int orphan_retries;
		// With 3, the limit is 750 ticks: resends come 0, 102, 306 and 714 ticks after the first,
		// and the expiry at 1530 is too late. With 0, the limit of 8 gives 25550 ticks: the eighth
		// resend comes at 12954, and the expiry at 26010 ends it.
		size_t resends;
	} cases[] = {
		{0, 8},	 // alive while the RTO is below 120 s: 8
		{3, 4},	 // 3 s from the first resend: the fourth still goes at 2.9 s
	};
	for (auto &c : cases) {
		SetUp();
		sysctl_tcp_orphan_retries = c.orphan_retries;
		connection(TCP_FIN_WAIT1);
		tp->inet_conn.rto = 51;
		tp->snd_wnd = 29200;
		// Marks the sock as an orphan, so that tcp_orphan_retries sets the limit and not
		// tcp_retries2.
		sock_set_flag(sk, SOCK_DEAD);
		queue_one(TCPHDR_FIN | TCPHDR_ACK);
		tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, tp->inet_conn.rto);
		EXPECT_EQ(c.resends, run(2000 * HZ).size()) << c.orphan_retries;
		EXPECT_EQ(TCP_CLOSE, sk->state) << c.orphan_retries;
		sysctl_tcp_orphan_retries = 0;
		TearDown();
	}
	SetUp();
}

TEST_F(TcpTimers, KeepaliveProbesThenReset)
{
	connection(TCP_ESTABLISHED);
	sock_set_flag(sk, SOCK_KEEPALIVE);
	tp->keepalive_time = 10 * HZ;
	tp->keepalive_intvl = 2 * HZ;
	// Idle time is measured from the last ACK and the last data received, so both start now; old
	// stamps would make the first probe come early.
	tp->last_ack_time = static_cast<u32>(jiffies);
	tp->inet_conn.ack.lrcvtime = static_cast<u32>(jiffies);
	inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
	unsigned long start = jiffies;
	std::vector<unsigned long> probes;
	u8 last = 0;
	while (sk->state != TCP_CLOSE && jiffies - start < 100 * HZ) {
		net_env::advance_jiffies(1);
		if (tp->inet_conn.probes_out != last) {
			last = tp->inet_conn.probes_out;
			// Whole seconds, so a delay of a few ticks does not matter to the comparison.
			probes.push_back((jiffies - start) / HZ);
		}
	}
	std::vector<unsigned long> expected = {10, 12, 14, 16, 18, 20, 22, 24, 26};
	EXPECT_EQ(expected, probes) << "after keepalive_time idle, then every keepalive_intvl";
	ASSERT_EQ(10u, sent_flags.size()) << "nine probes and the reset";
	for (int i = 0; i < 9; i++) {
		EXPECT_EQ(TCPHDR_ACK, sent_flags[i]) << "probe " << i;
		// A sequence the peer has already acknowledged: it carries nothing new, yet a living peer
		// has to answer it with an ACK.
		EXPECT_EQ(999u, sent_seqs[i]) << "probe " << i << ": snd_una - 1";
	}
	EXPECT_TRUE(sent_flags[9] & TCPHDR_RST);
	EXPECT_EQ(28u, (jiffies - start) / HZ) << "the ninth unanswered probe ends it";
	EXPECT_EQ(ETIMEDOUT, sk->pending_error);
}

TEST_F(TcpTimers, DelayedAckDeadline)
{
	connection(TCP_ESTABLISHED);
	tp->inet_conn.ack.ato = 10;
	// The timer's handler sends only if an ACK is marked as owed; without this flag it would find
	// nothing to do.
	tp->inet_conn.ack.pending |= ICSK_ACK_SCHED;
	tcp_delayed_ack_schedule(sk);
	ASSERT_TRUE(tp->inet_conn.ack.pending & ICSK_ACK_TIMER);
	// Jumps to the very deadline the scheduler chose, so the test does not depend on how that was
	// worked out.
	net_env::advance_jiffies(tp->inet_conn.ack.timeout - jiffies);
	EXPECT_FALSE(tp->inet_conn.ack.pending & ICSK_ACK_TIMER);
	EXPECT_EQ(20u, tp->inet_conn.ack.ato) << "a delayed ACK doubles the estimate";
}

}  // namespace

namespace {

TEST_F(TcpRequest, ChildTakesItsStateFromTheRequest)
{
	// The child is a new object of this size copied from the listener, so the size must cover the
	// whole TCP sock and not just the generic part.
	prot.object_size = sizeof(tcp_socket);
	sk->alloc_proto = &prot;
	sock_set_flag(sk, SOCK_KEEPALIVE);
	tp->keepalive_time = 500;
	treq->snt_synack = 990;
	treq->ireq.num_retrans = 2;
	treq->ireq.mss = 1460;
	treq->ireq.window_clamp = 1u << 20;
	treq->ireq.tstamp_ok = 1;
	treq->ireq.ts_recent = 4242;
	treq->ireq.sack_ok = 1;
	// One ACK serves both children: making a child reads the segment without consuming it, so it
	// is freed once at the end.
	skbuff *ack = segment(5001, 1001, TCPHDR_ACK, 3000);
	// The counter is shared and may already be above zero, so the check at the end is for a rise
	// of two, one per child.
	u32 passive = ipv4_mib_of(sock_net(sk))->tcp[TCP_MIB_PASSIVEOPENS];

	for (bool scaling : {false, true}) {
		treq->ireq.wscale_ok = scaling;
		// Both shifts are set even when scaling is off, to show that they are then ignored.
		treq->ireq.snd_wscale = 3;
		treq->ireq.rcv_wscale = 5;
		sock *child = tcp_create_openreq_child(sk, &treq->ireq.req, ack);
		ASSERT_NE(nullptr, child);
		tcp_socket *c = tcp_sk(child);
		EXPECT_EQ(TCP_SYN_RECV, child->state);
		EXPECT_EQ(5001u, c->rcv_nxt);
		EXPECT_EQ(5001u, c->read_seq);
		EXPECT_EQ(1001u, c->snd_una);
		EXPECT_EQ(1001u, c->snd_nxt);
		EXPECT_EQ(1001u, c->queue_end_seq);
		// The peer's initial sequence, one below the ACK's 5001, so the window in the first
		// segment counts as newer.
		EXPECT_EQ(5000u, c->snd_wl1);
		EXPECT_EQ(250u, c->inet_conn.rto);
		EXPECT_EQ(10u, c->cwnd);
		EXPECT_EQ(0x7fffffffu, c->ssthresh);
		EXPECT_EQ(990u, c->last_send_time);
		EXPECT_EQ(2u, c->retrans_total);
		EXPECT_EQ(1460u, c->rx_opt.peer_mss_limit);
		EXPECT_EQ(32u, c->header_len);
		EXPECT_EQ(4242u, c->rx_opt.ts_recent);
		// A window on an ACK is scaled, unlike one on a SYN: 3000 << 3 is 24000.
		EXPECT_EQ(scaling ? 3000u << 3 : 3000u, c->snd_wnd) << scaling;
		EXPECT_EQ(scaling ? 1u << 20 : 65535u, c->window_clamp) << scaling;
		EXPECT_EQ(scaling ? 5u : 0u, c->rx_opt.rcv_wscale) << scaling;
		EXPECT_TRUE(c->rx_opt.sack_mode & TCP_SACK_SEEN);
		EXPECT_TRUE(timer_pending(&child->timer)) << "keepalive, as the listener had it";
		EXPECT_EQ(jiffies + 500, child->timer.expires);
		EXPECT_EQ(reinterpret_cast<unsigned long>(child), child->timer.data) << "the child's own timers";
		// The child's keepalive timer is running and points at the child, so it must stop before
		// the memory goes.
		inet_csk_clear_xmit_timers(child);
		// Sets the count to a single reference whatever the creation left, so that the put below
		// frees the child.
		atomic_set(&child->ref_count, 1);
		sock_put(child);
	}
	EXPECT_EQ(passive + 2, ipv4_mib_of(sock_net(sk))->tcp[TCP_MIB_PASSIVEOPENS]);
	kfree_skb(ack);
}

TEST_F(TcpConn, ClosingWalk)
{
	struct {
		const char *what;
		int from;
		u32 ack;
		u8 flags;
		int to;
	} cases[] = {
		{"our FIN acknowledged", TCP_FIN_WAIT1, 1001, TCPHDR_ACK, TCP_FIN_WAIT2},
		{"our FIN not yet acknowledged", TCP_FIN_WAIT1, 1000, TCPHDR_ACK, TCP_FIN_WAIT1},
		{"the ACK of our FIN in CLOSING", TCP_CLOSING, 1001, TCPHDR_ACK, TCP_CLOSE},
		{"nothing new in CLOSING", TCP_CLOSING, 1000, TCPHDR_ACK, TCP_CLOSING},
		{"the peer's FIN in ESTABLISHED", TCP_ESTABLISHED, 1000, TCPHDR_ACK | TCPHDR_FIN, TCP_CLOSE_WAIT},
		{"a FIN in LAST-ACK changes nothing", TCP_LAST_ACK, 1000, TCPHDR_ACK | TCPHDR_FIN, TCP_LAST_ACK},
		{"a segment without ACK, RST or SYN", TCP_FIN_WAIT1, 1001, TCPHDR_FIN, TCP_FIN_WAIT1},
	};
	for (auto &c : cases) {
		SetUp();
		connection(c.from);
		tp->snd_nxt = tp->queue_end_seq = 1001;
		// In LAST-ACK the peer's FIN at 5000 was taken long ago, so the FIN sent again below is a
		// duplicate and must not move the state.
		if (c.from == TCP_LAST_ACK)
			tp->rcv_nxt = 5001;
		EXPECT_EQ(0, process(sk, segment(5000, c.ack, c.flags))) << c.what;
		EXPECT_EQ(c.to, sk->state) << c.what;
		// Once our FIN is acknowledged, the sending side is closed for good.
		if (c.to == TCP_FIN_WAIT2)
			EXPECT_TRUE(sk->shutdown & SEND_SHUTDOWN) << c.what;
		if (c.to == TCP_CLOSE && c.from == TCP_CLOSING) {
			sock *tw = __inet_lookup_established(nullptr, &tcp_hashinfo, sk->dest_addr, sk->dest_port,
							     sk->bound_addr, 5000, 0);
			ASSERT_NE(nullptr, tw) << c.what << ": a time-wait sock follows";
			EXPECT_EQ(TCP_TIME_WAIT, inet_twsk(tw)->substate) << c.what;
			// Ends the pair while the lookup's reference still keeps its memory valid, then drops
			// that reference as the last one.
			inet_twsk_deschedule(inet_twsk(tw));
			sock_gen_put(tw);
		}
		TearDown();
	}
	SetUp();
}

}  // namespace
