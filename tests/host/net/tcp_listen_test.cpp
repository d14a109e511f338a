// A SYN at a listener: the LISTEN step's verdicts, the request table's 16
// slots for listen(fd, 5) with the flood message once, the quarter of the
// backlog kept free without cookies, the accept-queue rule, ECN, the
// SYN-ACK's window and scale chosen for the request, and what a cookie
// keeps of the SYN.
#include "net_test.h"

#include <algorithm>
#include <vector>

#include "net/dst.h"
#include "net/ipv4_sysctl.h"
#include "net/netns_ipv4.h"
#include "net/route.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "slab.h"

using namespace quarn;
using namespace net_test;

namespace {

be32 v4(u8 a, u8 b, u8 c, u8 d) { return host_to_net32(static_cast<u32>(a) << 24 | b << 16 | c << 8 | d); }

// What the fake SYN-ACK sender saw of each request.
struct SynAck {
	u32 rcv_wnd;
	u8 rcv_wscale;
	bool tstamp_ok, sack_ok, wscale_ok, ecn_ok;
	u32 snt_isn, rcv_nxt;
	u16 mss;
};
// Grows by one entry for each SYN-ACK. Tests clear it before a case, so its size is the number of
// answers that case drew.
std::vector<SynAck> synacks;

unsigned int advmss_1460(const dst_cache_entry *) { return 1460; }
dst_family_ops fake_route_ops = [] {
	dst_family_ops o{};
	o.advertised_mss = advmss_1460;
	return o;
}();
// All zero, so no route metric is set and the window and MSS come from the advertised MSS and the
// SYN alone.
u32 no_metrics[16];
dst_cache_entry fake_route = [] {
	dst_cache_entry d{};
	d.ops = &fake_route_ops;
	d.metrics = reinterpret_cast<unsigned long>(no_metrics);
	return d;
}();

void init_req(request_sock *req, const sock *, skbuff *skb)
{
	req->bound_addr = ip_hdr(skb)->daddr;
	req->dest_addr = ip_hdr(skb)->saddr;
}
dst_cache_entry *route_req(const sock *, ipv4_flow_key *, const request_sock *, bool *strict)
{
	if (strict)
		*strict = true;
	return &fake_route;
}
// A constant that differs from cookie_seq's result, so snt_isn in a recorded SYN-ACK shows which
// of the two sequence sources was used.
u32 init_seq(const skbuff *) { return 0xabcdef01; }
// Copies the fields instead of keeping the pointer, since a request answered with a cookie is not
// kept after this call. Returning 0 reports the SYN-ACK as sent.
int send_synack(const sock *, dst_cache_entry *, ipv4_flow_key *, request_sock *req, u16, tcp_fastopen_cookie_data *)
{
	inet_request_sock *ireq = inet_rsk(req);
	synacks.push_back({ireq->rcv_wnd, ireq->rcv_wscale, ireq->tstamp_ok != 0, ireq->sack_ok != 0, ireq->wscale_ok != 0,
			   ireq->ecn_ok != 0, tcp_rsk(req)->snt_isn, tcp_rsk(req)->rcv_nxt, ireq->mss});
	return 0;
}

// The cookie operation: the MSS it was asked to encode, kept as it is.
std::vector<u16> cookie_mss;
u32 cookie_seq(sock *, const skbuff *, u16 *mss)
{
	cookie_mss.push_back(*mss);
	return 0xc00c1e;
}

// Initialised by position, so the order has to follow the members of tcp_request_af_ops. 536 is
// the MSS a request gets when its SYN names none. Routing, sequence numbers and sending are faked,
// but inet_csk_reqsk_queue_hash_add is the real function: requests do land in the listener's
// table, and the queue lengths the tests read are real.
const tcp_request_af_ops fake_af_ops = {536, init_req, cookie_seq, route_req, init_seq, send_synack,
					inet_csk_reqsk_queue_hash_add};

int conn_request(sock *sk, skbuff *skb);
// conn_request is called through a plain function pointer and gets no fixture, so SetUp leaves the
// request operations here before the first SYN is offered.
request_sock_ops *fake_rsk_ops;
int conn_request(sock *sk, skbuff *skb) { return tcp_conn_request(fake_rsk_ops, &fake_af_ops, sk, skb); }
inet_csk_af_ops fake_csk_ops = [] {
	inet_csk_af_ops o{};
	o.conn_request = conn_request;
	return o;
}();

// A SYN (or other flags) from 10.0.0.2:sport to 10.0.0.1:80 with the
// option bytes given, its IP TOS byte, its control block filled as the
// receive path fills it.
skbuff *segment(u16 sport, u8 flags, std::vector<u8> opts = {}, u8 tos = 0, u32 seq = 1000)
{
	// The header length counts 32-bit words, so the options are filled with zero bytes, which end
	// the option list. The 10 bytes of the cookie test's second case become 12, giving tlen 32 and
	// doff 8.
	while (opts.size() % 4)
		opts.push_back(0);
	unsigned int tlen = 20 + static_cast<unsigned int>(opts.size());
	// 64 bytes stay free in front, then come 20 of IP header and tlen of TCP header, which leaves
	// 44 bytes at the end.
	skbuff *skb = alloc_skb(128 + tlen, GFP_KERNEL);
	skb_reserve(skb, 64);
	auto *iph = reinterpret_cast<ipv4_header *>(skb_put(skb, 20));
	memset(iph, 0, 20);
	iph->version_ihl = 0x45;
	iph->tos = tos;
	iph->ttl = 64;
	iph->protocol = 6;
	iph->saddr = v4(10, 0, 0, 2);
	iph->daddr = v4(10, 0, 0, 1);
	// The network header is recorded while data still points at it. The pull then moves data past
	// the IP header, so the TCP header put next starts exactly at data and can be recorded the
	// same way below.
	skb_reset_network_header(skb);
	skb_pull(skb, 20);
	auto *th = reinterpret_cast<tcp_header *>(skb_put(skb, tlen));
	memset(th, 0, tlen);
	th->source = host_to_net16(sport);
	th->dest = host_to_net16(80);
	th->seq = host_to_net32(seq);
	th->doff = static_cast<u8>(tlen / 4);
	th->flags = flags;
	th->window = host_to_net16(65535);
	std::copy(opts.begin(), opts.end(), reinterpret_cast<u8 *>(th) + 20);
	skb_reset_transport_header(skb);
	tcp_skb_control *cb = tcp_skb_cb(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = seq;
	// A SYN takes one sequence number: seq 1000 gives end_seq 1001, the value later expected as
	// the request's rcv_nxt.
	cb->end_seq = seq + ((flags & TCPHDR_SYN) ? 1 : 0);
	cb->tcp_flags = flags;
	return skb;
}

// The options of a host's usual SYN: MSS 1460, SACK-permitted, timestamps,
// NOP, window scale 7.
const std::vector<u8> full_options = {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0, 1, 3, 3, 7};

// Drives tcp_rcv_listen_state directly on a zeroed sock that was never bound. A test calls
// listen() first, because the request table exists only from then on, and then offers segments,
// checking the verdict, the recorded SYN-ACKs and the queue length.
struct TcpListen : Fixture {
	tcp_socket *tp = nullptr;
	sock *sk = nullptr;
	proto prot = {};
	request_sock_ops rsk_ops = {};
	int saved_cookies = 0, saved_backlog = 0, saved_max = 0;

	void SetUp() override
	{
		Fixture::SetUp();
		synacks.clear();
		// These settings are globals shared by the whole test program, so they are kept here and
		// put back in TearDown.
		saved_cookies = sysctl_tcp_syncookies;
		saved_backlog = sysctl_tcp_max_syn_backlog;
		saved_max = sysctl_max_syn_backlog;
		sysctl_tcp_syncookies = 0;
		// Both limits are 256 whatever the defaults are. The test of the free quarter counts on
		// that: a quarter of 256 is 64.
		sysctl_tcp_max_syn_backlog = 256;
		sysctl_max_syn_backlog = 256;
		rsk_ops.family = 2;
		rsk_ops.object_size = sizeof(tcp_request_sock);
		rsk_ops.slab = kmem_cache_create("request_sock_TCP", sizeof(tcp_request_sock), 0, 0, nullptr);
		static char name[] = "request_sock_TCP";
		// This name appears in the flood message, which the flood test compares word for word.
		rsk_ops.slab_name = name;
		fake_rsk_ops = &rsk_ops;
		tp = static_cast<tcp_socket *>(calloc(1, sizeof(tcp_socket)));
		sk = &tp->inet_conn.inet.sk;
		sk->cur_proto = &prot;
		sk->family = 2;
		sk->state = TCP_LISTEN;
		sk->rcv_limit = 87380;
		atomic_set(&sk->ref_count, 1);
		tp->inet_conn.af_ops = &fake_csk_ops;
	}
	// Has to run before the first offer(). The backlog serves twice: it sizes the request table
	// and it is the limit of the accept queue.
	void listen(int backlog)
	{
		ASSERT_EQ(0, reqsk_listen_table_alloc(&tp->inet_conn.accept_queue, static_cast<unsigned int>(backlog)));
		sk->accept_limit = static_cast<u32>(backlog);
	}
	// The LISTEN step's verdict on a segment (it frees the segment).
	int offer(u16 sport, u8 flags = TCPHDR_SYN, std::vector<u8> opts = {}, u8 tos = 0)
	{
		skbuff *skb = segment(sport, flags, opts, tos);
		int verdict = tcp_rcv_listen_state(sk, skb, tcp_hdr(skb));
		// On a non-zero verdict the caller still owns the segment and would send a reset, so it is
		// freed here. On zero the step has already disposed of it, and a second free would corrupt
		// the heap.
		if (verdict)
			kfree_skb(skb);
		return verdict;
	}
	void TearDown() override
	{
		// The listener is stopped first: its requests come from the slab destroyed below and its
		// queue lies inside tp.
		inet_csk_listen_stop(sk);
		free(tp);
		kmem_cache_destroy(rsk_ops.slab);
		sysctl_tcp_syncookies = saved_cookies;
		sysctl_tcp_max_syn_backlog = saved_backlog;
		sysctl_max_syn_backlog = saved_max;
		Fixture::TearDown();
	}
};

TEST_F(TcpListen, ListenStepVerdicts)
{
	listen(5);
	static const struct {
		const char *what;
		u8 flags;
		int verdict;
		size_t synacks;
	} cases[] = {
		{"an ACK is answered with a reset", TCPHDR_ACK, 1, 0},
		{"a SYN with ACK too", TCPHDR_SYN | TCPHDR_ACK, 1, 0},
		{"an RST is dropped", TCPHDR_RST, 0, 0},
		{"a SYN with FIN is dropped", TCPHDR_SYN | TCPHDR_FIN, 0, 0},
		{"a bare segment is dropped", 0, 0, 0},
		{"a SYN makes a request", TCPHDR_SYN, 0, 1},
	};
	// One source port serves all cases, since no case before the last leaves a request behind that
	// a later SYN could match.
	for (const auto &c : cases) {
		synacks.clear();
		EXPECT_EQ(c.verdict, offer(40000, c.flags)) << c.what;
		EXPECT_EQ(c.synacks, synacks.size()) << c.what;
	}
	EXPECT_EQ(1, inet_csk_reqsk_queue_len(sk));
}

TEST_F(TcpListen, SixteenSlotsThenTheFloodMessageOnce)
{
	listen(5);
	// Each SYN has its own source port, so each is a new connection attempt and not a repeat of a
	// queued one.
	for (u16 i = 0; i < 16; i++)
		offer(static_cast<u16>(41000 + i));
	EXPECT_EQ(16, inet_csk_reqsk_queue_len(sk)) << "listen(fd, 5) gives 16 slots";
	EXPECT_EQ(16u, synacks.size());
	EXPECT_EQ("", net_env::log());
	offer(42000);
	offer(42001);
	EXPECT_EQ(16, inet_csk_reqsk_queue_len(sk)) << "a full table drops SYNs";
	EXPECT_EQ(16u, synacks.size()) << "and does not answer them";
	EXPECT_TRUE(net_env::log_has(
		"TCP: request_sock_TCP: Possible SYN flooding on port 80. Dropping request.  Check SNMP counters.\n"))
		<< net_env::log();
	// With the log emptied, any text after the next dropped SYN would be a second message from the
	// same listener.
	net_env::clear_log();
	offer(42002);
	EXPECT_EQ("", net_env::log()) << "once per listener";
}

TEST_F(TcpListen, AQuarterOfTheBacklogStaysFreeWithoutCookies)
{
	listen(255);  // 256 slots
	u16 port = 43000;
	for (int i = 0; i < 190; i++)
		offer(port++);
	ASSERT_EQ(190, inet_csk_reqsk_queue_len(sk));
	offer(port++);
	EXPECT_EQ(191, inet_csk_reqsk_queue_len(sk)) << "190 queued, 66 free: accepted";
	// Of these 20 SYNs two get in. With 191 queued 65 slots are free, with 192 there are 64, and
	// both pass. With 193 only 63 are free, fewer than a quarter of 256, so the other 18 are
	// dropped.
	for (int i = 0; i < 20; i++)
		offer(port++);
	EXPECT_EQ(193, inet_csk_reqsk_queue_len(sk)) << "64 free still takes one; 63 free drops";
	EXPECT_EQ("", net_env::log()) << "silently";
}

TEST_F(TcpListen, FullAcceptQueueWithYoungRequestsDrops)
{
	listen(5);
	sk->accept_limit = 0;
	// One connection queued against a limit of 0 makes the accept queue full. That alone does not
	// drop a SYN: the first finds no young request and the second finds one, and both pass. The
	// third finds two and is dropped.
	sk->accept_queued = 1;  // above its maximum
	offer(44000);
	EXPECT_EQ(1, inet_csk_reqsk_queue_len(sk)) << "one young request: still accepted";
	offer(44001);
	EXPECT_EQ(2, inet_csk_reqsk_queue_len(sk));
	offer(44002);
	EXPECT_EQ(2, inet_csk_reqsk_queue_len(sk)) << "two young requests: dropped";
	// The count was raised by hand with no connection behind it, so it returns to zero before
	// TearDown stops the listener.
	sk->accept_queued = 0;
}

TEST_F(TcpListen, RequestFieldsAndTheSynAckWindow)
{
	listen(5);
	// The window is 20 segments of what this host can receive, not of the peer's MSS. Timestamps
	// take 12 bytes of each segment, so 20 x 1448 = 28960. Without them it is 20 x 1460 = 29200,
	// even for a peer whose MSS is 1000 (bytes 3, 0xe8).
	static const struct {
		const char *what;
		std::vector<u8> opts;
		u32 rcv_wnd;
		bool tstamp, sack, wscale;
		u16 mss;
	} cases[] = {
		{"timestamps: 20 segments of 1448", full_options, 28960, true, true, true, 1460},
		{"no options: 20 of 1460, the 536 default MSS", {}, 29200, false, false, false, 536},
		{"MSS 1000 alone", {2, 4, 3, 0xe8}, 29200, false, false, false, 1000},
		{"window scale alone", {1, 3, 3, 2}, 29200, false, false, true, 536},
	};
	u16 port = 45000;
	for (const auto &c : cases) {
		synacks.clear();
		offer(port++, TCPHDR_SYN, c.opts);
		ASSERT_EQ(1u, synacks.size()) << c.what;
		const SynAck &a = synacks[0];
		EXPECT_EQ(c.rcv_wnd, a.rcv_wnd) << c.what;
		EXPECT_EQ(c.tstamp, a.tstamp_ok) << c.what;
		EXPECT_EQ(c.sack, a.sack_ok) << c.what;
		EXPECT_EQ(c.wscale, a.wscale_ok) << c.what;
		EXPECT_EQ(c.mss, a.mss) << c.what;
		EXPECT_EQ(0xabcdef01u, a.snt_isn) << c.what;
		EXPECT_EQ(1001u, a.rcv_nxt) << c.what;
		if (!c.wscale)
			EXPECT_EQ(0, a.rcv_wscale) << c.what << ": no scale unless asked";
	}
}

TEST_F(TcpListen, ACookieKeepsTheMssAndWithoutTimestampsNothingElse)
{
	listen(5);
	// With 2 a cookie is sent for every SYN. With 1 this nearly empty table would have made an
	// ordinary request.
	sysctl_tcp_syncookies = 2;
	int saved = init_net.ipv4.sysctl_tcp_ecn;
	init_net.ipv4.sysctl_tcp_ecn = 1;
	static const struct {
		const char *what;
		std::vector<u8> opts;
		bool tstamp, sack, wscale;
	} cases[] = {
		{"timestamps: SACK and the scale too", full_options, true, true, true},
		{"no timestamps: the MSS alone", {2, 4, 5, 0xb4, 4, 2, 1, 3, 3, 7}, false, false, false},
	};
	u16 port = 47000;
	for (const auto &c : cases) {
		synacks.clear();
		cookie_mss.clear();
		// Both cases ask for ECN on the SYN, so the differing ecn_ok results come from the
		// timestamps alone.
		offer(port++, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, c.opts);
		ASSERT_EQ(1u, synacks.size()) << c.what;
		ASSERT_EQ(1u, cookie_mss.size()) << c.what;
		EXPECT_EQ(1460, cookie_mss[0]) << c.what << ": the SYN's MSS goes into the cookie";
		const SynAck &a = synacks[0];
		EXPECT_EQ(0xc00c1eu, a.snt_isn) << c.what;
		EXPECT_EQ(c.tstamp, a.tstamp_ok) << c.what;
		EXPECT_EQ(c.sack, a.sack_ok) << c.what;
		EXPECT_EQ(c.wscale, a.wscale_ok) << c.what;
		EXPECT_EQ(c.tstamp, a.ecn_ok) << c.what << ": ECN only with timestamps to carry it";
	}
	EXPECT_EQ(0, inet_csk_reqsk_queue_len(sk)) << "cookies keep no request";
	init_net.ipv4.sysctl_tcp_ecn = saved;
}

TEST_F(TcpListen, EcnOnlyForAnEceCwrSynWithoutEct)
{
	listen(5);
	int saved = init_net.ipv4.sysctl_tcp_ecn;
	// With 2 the host accepts ECN when a peer asks but does not ask itself.
	init_net.ipv4.sysctl_tcp_ecn = 2;
	// The flags ask for ECN and the two low TOS bits say whether the packet itself is marked
	// ECN-capable. A SYN should not be marked, so TOS 2, ECT(0), turns the request down although
	// ECE and CWR are both set.
	static const struct {
		const char *what;
		u8 flags;
		u8 tos;
		bool ecn;
	} cases[] = {
		{"ECE and CWR, not ECN-capable: ECN", TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, 0, true},
		{"ECE and CWR on an ECT(0) header: none", TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, 2, false},
		{"ECE alone: none", TCPHDR_SYN | TCPHDR_ECE, 0, false},
		{"neither: none", TCPHDR_SYN, 0, false},
	};
	u16 port = 46000;
	for (const auto &c : cases) {
		synacks.clear();
		offer(port++, c.flags, {}, c.tos);
		ASSERT_EQ(1u, synacks.size()) << c.what;
		EXPECT_EQ(c.ecn, synacks[0].ecn_ok) << c.what;
	}
	init_net.ipv4.sysctl_tcp_ecn = saved;
}

}  // namespace
