// SYN cookies: the MSS table, the counter steps a cookie lives through,
// the options carried in the timestamp, and the ACK that rebuilds the
// request on a listener.
#include "net_test.h"

#include <cstdlib>
#include <vector>

#include "err.h"
#include "jiffies.h"
#include "net/csum.h"
#include "net/ipv4_sysctl.h"
#include "net/route.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "slab.h"

using namespace quarn;
using namespace net_test;

// What the cookie code calls outside TCP, as this test wires it: the
// 64-bit tick count is the fixture's jiffies under jiffies_high, every route lookup
// finds one route without metrics, echoed IP options are empty, and a
// request comes from its operations' slab.
namespace {
// Upper half of the simulated 64-bit clock. It is a file global, so SynCookies clears it before
// and after each test; a value left behind would put the next test in another cookie step.
u32 jiffies_high;
}  // namespace

namespace quarn {
// Weak, so a strong definition in the same link takes precedence. The cast comes before the shift
// because shifting a 32-bit value by 32 is undefined. jiffies must stay below 2^32, or its upper
// bits would be ORed into the high word.
__attribute__((weak)) u64 get_jiffies_64() { return static_cast<u64>(jiffies_high) << 32 | jiffies; }
}  // namespace quarn

namespace {

u32 zero_metrics[16];
ipv4_route the_route;
// A copy of the last lookup key, since the key itself belongs to the caller and may be gone by the
// time a test looks at it.
ipv4_flow_key last_flow;
// CookieAcks zeroes this for each test, so a count of 0 shows that a refused ACK never got as far
// as a route lookup.
int routes_taken;
}  // namespace

namespace quarn {
__attribute__((weak)) ipv4_route *ip_route_output_flow(net *, ipv4_flow_key *key, sock *)
{
	last_flow = *key;
	routes_taken++;
	// The flag shares one word with the array's address, so it has to fit in the low bits that
	// alignment leaves zero.
	the_route.head.metrics = reinterpret_cast<unsigned long>(zero_metrics) | DST_METRICS_READ_ONLY;
	return &the_route;
}
__attribute__((weak)) int ip_options_build_echo_reply(ip_options *dopt, const skbuff *, const ip_options *)
{
	memset(dopt, 0, sizeof(*dopt));
	return 0;
}
__attribute__((weak)) request_sock *inet_reqsk_alloc(const request_sock_ops *ops, sock *sk_listener)
{
	auto *req = static_cast<request_sock *>(kmem_cache_alloc(ops->slab, GFP_ATOMIC));
	if (!req)
		return nullptr;
	// Clears object_size bytes, which is why CookieAcks sets that field to the full size of a
	// tcp_request_sock. The request's own reference count is therefore zero here; whoever queues
	// the request has to set it.
	memset(req, 0, ops->object_size);
	req->req_ops = ops;
	req->listener = sk_listener;
	// Each request holds one reference on its listener. CookieAcks::TearDown relies on this when
	// it expects the count to be back at 1 after the last request is put.
	sock_hold(sk_listener);
	req->state = TCP_NEW_SYN_RECV;
	req->family = sk_listener->family;
	return req;
}
}  // namespace quarn

namespace {

be32 v4(u8 a, u8 b, u8 c, u8 d) { return host_to_net32(static_cast<u32>(a) << 24 | b << 16 | c << 8 | d); }

// The IPv4 and TCP headers of a segment from 10.0.0.9:40000 to
// 10.0.0.1:80, with timestamps when tsecr is given.
struct segment {
	ipv4_header iph = {};
	tcp_header th = {};
	u8 opts[12] = {};
	bool with_ts = false;
	// Takes seq and ack in host order and stores them in network order. A doff of 5 means a
	// 20-byte header without options, until timestamps() changes it.
	segment(u32 seq, u32 ack, u8 flags)
	{
		iph.version_ihl = 0x45;
		iph.protocol = 6;
		iph.saddr = v4(10, 0, 0, 9);
		iph.daddr = v4(10, 0, 0, 1);
		th.source = host_to_net16(40000);
		th.dest = host_to_net16(80);
		th.seq = host_to_net32(seq);
		th.ack_seq = host_to_net32(ack);
		th.doff = 5;
		th.flags = flags;
	}
	void timestamps(u32 tsval, u32 tsecr)
	{
		// Two one-byte NOPs pad the timestamp option (kind 8, length 10) to 12 bytes. That is
		// three 32-bit words, hence doff 5 + 3 = 8 below.
		u8 o[12] = {1, 1, 8, 10};
		u32 v = host_to_net32(tsval), e = host_to_net32(tsecr);
		memcpy(o + 4, &v, 4);
		memcpy(o + 8, &e, 4);
		memcpy(opts, o, 12);
		th.doff = 8;
		with_ts = true;
	}
	// Builds a fresh buffer on each call, as the receive path would see it: data points at the TCP
	// header and the IP header lies just before it. The caller owns the result and must free it.
	skbuff *skb() const
	{
		skbuff *skb = alloc_skb(160, GFP_KERNEL);
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, sizeof(iph)), &iph, sizeof(iph));
		// Must come before the pull, while data still points at the IP header. The transport
		// header is reset after the pull for the same reason: by then data points at the TCP
		// header.
		skb_set_network_header(skb, 0);
		skb_pull(skb, sizeof(iph));
		memcpy(skb_put(skb, sizeof(th)), &th, sizeof(th));
		if (with_ts)
			memcpy(skb_put(skb, sizeof(opts)), opts, sizeof(opts));
		skb_reset_transport_header(skb);
		// Zeroed so that code keeping per-packet state here does not start from leftover bytes.
		memset(skb->control_block, 0, sizeof(skb->control_block));
		return skb;
	}
};

constexpr u32 PEER_ISN = 0x11223344;

struct SynCookies : Fixture {
	void SetUp() override
	{
		Fixture::SetUp();
		jiffies_high = 0;
		// The step is 15000 ticks, so this is tick 100 of step 1000. Tests can advance by a few
		// hundred ticks without crossing into step 1001.
		net_env::set_jiffies(15000 * 1000 + 100);  // early in a 60-second step
	}
	void TearDown() override
	{
		jiffies_high = 0;
		Fixture::TearDown();
	}
	// mss works both ways: it holds the peer's value on entry and the granted table value on
	// return.
	u32 cookie_for(u16 *mss, u32 isn = PEER_ISN)
	{
		segment syn(isn, 0, TCPHDR_SYN);
		return __cookie_v4_init_sequence(&syn.iph, &syn.th, mss);
	}
	// Returns the MSS recovered from the cookie, or 0 when it is refused. The ACK is numbered as a
	// real peer would number it, one past its own ISN and one past the cookie, while the bare
	// cookie goes in as the third argument.
	int check(u32 cookie, u32 isn = PEER_ISN, u16 sport = 40000)
	{
		segment ack(isn + 1, cookie + 1, TCPHDR_ACK);
		ack.th.source = host_to_net16(sport);
		return __cookie_v4_check(&ack.iph, &ack.th, cookie);
	}
};

// Between them the rows reach the table values 536, 1300, 1440 and 1460. A peer below the smallest
// entry still gets 536, as the row for 100 shows. No state is kept between SYN and ACK, so the
// second check proves that the value travels in the cookie alone.
TEST_F(SynCookies, TheMssIsTheLargestTableValueNotAboveThePeers)
{
	struct {
		u16 peer, granted;
	} cases[] = {
		{1400, 1300}, {1460, 1460}, {9000, 1460}, {1459, 1440}, {1440, 1440},
		{1300, 1300}, {1299, 536},  {536, 536},	  {100, 536},
	};
	for (auto &c : cases) {
		// Work on a copy, because cookie_for overwrites it and the row's peer value is still
		// needed for the messages.
		u16 mss = c.peer;
		u32 cookie = cookie_for(&mss);
		EXPECT_EQ(c.granted, mss) << "peer MSS " << c.peer;
		EXPECT_EQ(c.granted, check(cookie)) << "the ACK gives back the MSS granted to " << c.peer;
	}
}

// The cookie is built from the keyed hashes of the connection's
// addresses and ports (syncookie_hash), the peer's ISN, the 60-second
// step and the MSS index, at clocks on both sides of the tick counter's
// high word reaching the step length.
TEST_F(SynCookies, TheCookieIsBuiltFromTheHashesOfTheConnection)
{
	// The third clock is 15000 x 2^32 - 1, whose step is 0xffffffff. The fourth lies just past
	// 15000 x 2^32, where the quotient no longer fits 32 bits and the truncated step restarts at
	// 0. A division that handled only 32-bit quotients would go wrong from there on.
	const u64 clocks[] = {15000ull * 1000 + 100, (3ull << 32) + 7, (14999ull << 32) | 0xffffffff,
			      (15000ull << 32) + 5, (40000ull << 32) + 123456};
	for (u64 clock : clocks) {
		jiffies_high = static_cast<u32>(clock >> 32);
		net_env::set_jiffies(static_cast<u32>(clock));
		u16 mss = 1460;
		u32 cookie = cookie_for(&mss);
		u32 count = static_cast<u32>(clock / 15000);
		be32 saddr = v4(10, 0, 0, 9), daddr = v4(10, 0, 0, 1);
		be16 sport = host_to_net16(40000), dport = host_to_net16(80);
		// Only the low byte of the step survives the shift by 24: step 1000 is 0x3e8, so 0xe8 is
		// added to the top byte. MSS 1460 is index 3, placed in bits 22 and 23. The mask is
		// applied after that addition, so a carry out of the lower 24 bits cannot disturb the step
		// byte.
		u32 expected = syncookie_hash(saddr, daddr, sport, dport, 0, 0) + PEER_ISN + (count << 24) +
			       ((syncookie_hash(saddr, daddr, sport, dport, count, 1) + (3u << 22)) & 0xffffff);
		EXPECT_EQ(expected, cookie) << "at tick " << clock;
	}
}

// The cookie is made in step 1000 and accepted in steps 1000 and 1001. In step 1256 the low byte
// is 0xe8 again, so the byte alone would match; the second hash takes the whole step number and
// tells them apart. The row one tick before the start checks that step 999 is not taken for a
// recent one.
TEST_F(SynCookies, ACookieLivesInItsOwnStepAndTheNext)
{
	u16 mss = 1460;
	u32 cookie = cookie_for(&mss);
	unsigned long step_start = 15000 * 1000;
	struct {
		unsigned long at;
		int mss;
		const char *what;
	} cases[] = {
		{step_start + 100, 1460, "at once"},
		{step_start + 14999, 1460, "the last tick of its step"},
		{step_start + 15000, 1460, "the next step"},
		{step_start + 29999, 1460, "the last tick of the next step"},
		{step_start + 30000, 0, "two steps later"},
		{step_start + 15000 * 256, 0, "256 steps later (the counter's byte wraps)"},
		{step_start - 1, 0, "a step before it was made"},
	};
	for (auto &c : cases) {
		net_env::set_jiffies(c.at);
		EXPECT_EQ(c.mss, check(cookie)) << c.what;
	}
}

TEST_F(SynCookies, OnlyTheExactCookieForTheSameConnectionIsValid)
{
	u16 mss = 1300;
	u32 cookie = cookie_for(&mss);
	// Shows that the unmodified cookie passes, so each refusal below comes from the one value that
	// its row changes.
	ASSERT_EQ(1300, check(cookie));
	// The cookie is a sum that includes the peer's ISN, so being off by one in either shifts the
	// recovered value by one. The source port enters both hashes instead.
	struct {
		u32 cookie, isn;
		u16 sport;
		const char *what;
	} cases[] = {
		{cookie + 1, PEER_ISN, 40000, "acknowledgement one too far"},
		{cookie - 1, PEER_ISN, 40000, "acknowledgement one short"},
		{cookie ^ 0x01000000, PEER_ISN, 40000, "another counter value"},
		{cookie, PEER_ISN + 1, 40000, "another peer ISN"},
		{cookie, PEER_ISN, 40001, "another source port"},
	};
	for (auto &c : cases)
		EXPECT_EQ(0, check(c.cookie, c.isn, c.sport)) << c.what;
}

// The low six bits carry the options: bits 0 to 3 the window shift, with 15 for none, bit 4 SACK
// and bit 5 ECN. Shift 14 with SACK and ECN gives 14 + 16 + 32 = 0x3e.
TEST_F(SynCookies, TheTimestampCarriesTheSynsOptions)
{
	struct {
		bool wscale_ok;
		u8 snd_wscale;
		bool sack, ecn;
		u32 low_bits;
		const char *what;
	} cases[] = {
		{true, 7, true, false, 0x17, "SACK and shift 7"},
		{false, 0, false, false, 0x0f, "no window scaling: 15"},
		{false, 0, true, false, 0x1f, "SACK without window scaling"},
		{true, 0, false, true, 0x20, "shift 0 with ECN"},
		{true, 14, true, true, 0x3e, "everything"},
	};
	static tcp_request_sock treq;
	// 15000 x 1000 is a multiple of 64, so the clocks end in 36, 0 and 63 modulo 64. At 15000064
	// the bits 0x17 would give 15000087, ahead of the clock, so the encoder has to drop to
	// 15000023, which is 41 ticks back. At 63 no option value needs that step.
	for (unsigned long now : {15000ul * 1000 + 100, 15000ul * 1000 + 64, 15000ul * 1000 + 127}) {
		net_env::set_jiffies(now);
		for (auto &c : cases) {
			memset(&treq, 0, sizeof(treq));
			treq.ireq.wscale_ok = c.wscale_ok;
			treq.ireq.snd_wscale = c.snd_wscale;
			treq.ireq.sack_ok = c.sack;
			treq.ireq.ecn_ok = c.ecn;
			u32 ts = cookie_timestamp_encode(&treq.ireq.req);
			EXPECT_EQ(c.low_bits, ts & 63) << c.what;
			EXPECT_FALSE(after(ts, static_cast<u32>(now))) << c.what << ": never ahead of the clock";
			EXPECT_LT(static_cast<u32>(now) - ts, 64u) << c.what;
		}
	}
}

TEST_F(SynCookies, TheEchoedOptionsMustStillBeAllowed)
{
	struct {
		bool ts_seen;
		u32 tsecr_low;
		int timestamps, sack, window_scaling;
		bool accepted;
		u8 sack_mode, wscale_enabled, snd_wscale;
		const char *what;
	} cases[] = {
		{false, 0x17, 1, 1, 1, true, 0, 0, 0, "no timestamp: a plain connection"},
		{true, 0x17, 1, 1, 1, true, TCP_SACK_SEEN, 1, 7, "SACK and shift 7 restored"},
		{true, 0x0f, 1, 1, 1, true, 0, 0, 0, "15: no window scaling"},
		{true, 0x17, 0, 1, 1, false, 0, 0, 0, "timestamps switched off since"},
		{true, 0x1f, 1, 0, 1, false, 0, 0, 0, "SACK switched off since"},
		{true, 0x07, 1, 1, 0, false, 0, 0, 0, "window scaling switched off since"},
		{true, 0x0f, 1, 1, 0, true, 0, 0, 0, "no scaling asked, none allowed"},
	};
	// These settings are globals shared with other tests. The loop uses EXPECT rather than ASSERT,
	// so a failing row cannot skip the restore at the end.
	int saved[3] = {sysctl_tcp_timestamps, sysctl_tcp_sack, sysctl_tcp_window_scaling};
	for (auto &c : cases) {
		sysctl_tcp_timestamps = c.timestamps;
		sysctl_tcp_sack = c.sack;
		sysctl_tcp_window_scaling = c.window_scaling;
		tcp_received_options opt = {};
		opt.ts_seen = c.ts_seen;
		// The upper part is arbitrary and has its low six bits clear, so the options come from
		// tsecr_low alone.
		opt.peer_tsecr = 0x12345600 | c.tsecr_low;
		opt.sack_mode = 1;  // a plain connection must lose what parsing left
		opt.wscale_enabled = 1;
		opt.snd_wscale = 3;
		EXPECT_EQ(c.accepted, cookie_timestamp_decode(&opt)) << c.what;
		// After a refusal the contents of opt are not compared, so the expected option columns of
		// those rows carry no meaning.
		if (!c.accepted)
			continue;
		EXPECT_EQ(c.sack_mode, opt.sack_mode) << c.what;
		// Rows whose echoed timestamp ends in 0x0f compare acceptance and sack_mode only; their
		// window scaling columns are not read.
		if (!c.ts_seen || c.tsecr_low != 0x0f) {
			EXPECT_EQ(c.wscale_enabled, opt.wscale_enabled) << c.what;
			EXPECT_EQ(c.snd_wscale, opt.snd_wscale) << c.what;
		}
	}
	sysctl_tcp_timestamps = saved[0];
	sysctl_tcp_sack = saved[1];
	sysctl_tcp_window_scaling = saved[2];
}

// ECN needs the echoed bit 0x20 and also permission, from either the sysctl or the route. The
// value 0x1f sets every option bit except that one, to show that the others do not count.
TEST_F(SynCookies, EcnOnlyWhenEchoedAndAllowed)
{
	static u32 features[16];
	static ipv4_route rt;
	rt.head.metrics = reinterpret_cast<unsigned long>(features) | DST_METRICS_READ_ONLY;
	struct {
		bool ts_seen;
		u32 tsecr;
		int tcp_ecn;
		u32 route_features;
		bool ok;
		const char *what;
	} cases[] = {
		{true, 0x20, 1, 0, true, "echoed and tcp_ecn on"},
		{true, 0x20, 0, 1, true, "echoed and the route's feature"},
		{true, 0x20, 0, 0, false, "echoed, nothing allows it"},
		{true, 0x1f, 1, 1, false, "not echoed"},
		{false, 0x20, 1, 1, false, "no timestamp"},
	};
	int saved = init_net.ipv4.sysctl_tcp_ecn;
	for (auto &c : cases) {
		init_net.ipv4.sysctl_tcp_ecn = c.tcp_ecn;
		// Only this metric varies between rows; the others stay zero because the array is static.
		features[11] = c.route_features;
		tcp_received_options opt = {};
		opt.ts_seen = c.ts_seen;
		opt.peer_tsecr = c.tsecr;
		EXPECT_EQ(c.ok, cookie_ecn_ok(&opt, &init_net, &rt.head)) << c.what;
	}
	init_net.ipv4.sysctl_tcp_ecn = saved;
}

// ---- The ACK on a listener -------------------------------------------------------------------------

std::vector<request_sock *> children_for;
tcp_socket child_sock;

// Stands in for building a real child. Tests compare the returned address to tell a created
// connection from a segment handed back to the listener.
sock *fake_syn_recv_sock(sock *, skbuff *, request_sock *req, dst_cache_entry *)
{
	children_for.push_back(req);
	return &child_sock.inet_conn.inet.sk;
}

struct CookieAcks : SynCookies {
	tcp_socket *listener = nullptr;
	inet_csk_af_ops af_ops = {};
	request_sock_ops saved_ops = {};

	void SetUp() override
	{
		SynCookies::SetUp();
		listener = static_cast<tcp_socket *>(calloc(1, sizeof(tcp_socket)));
		sock *sk = &listener->inet_conn.inet.sk;
		sk->family = 2;
		sk->state = TCP_LISTEN;
		sk->rcv_limit = 87380;
		atomic_set(&sk->ref_count, 1);
		af_ops.syn_recv_sock = fake_syn_recv_sock;
		listener->inet_conn.af_ops = &af_ops;
		// The operations are a global that the tests modify in place, so the whole structure is
		// saved by value and put back in TearDown.
		saved_ops = tcp_request_ops_ipv4;
		tcp_request_ops_ipv4.family = 2;
		tcp_request_ops_ipv4.object_size = sizeof(tcp_request_sock);
		tcp_request_ops_ipv4.destructor = nullptr;
		tcp_request_ops_ipv4.slab =
			kmem_cache_create("request_sock_TCP", sizeof(tcp_request_sock), 0, 0, nullptr);
		children_for.clear();
		routes_taken = 0;
		memset(&child_sock, 0, sizeof(child_sock));
	}
	// The order matters: requests are released first, since they live in the slab and hold the
	// listener, then the count is checked, and only then are slab and listener freed.
	void TearDown() override
	{
		request_sock_queue *q = &listener->inet_conn.accept_queue;
		while (request_sock *req = q->accept_first) {
			// Unlink before the put, because the put may free the request and its next pointer
			// with it.
			q->accept_first = req->next;
			reqsk_put(req);
		}
		EXPECT_EQ(1, atomic_read(&listener->inet_conn.inet.sk.ref_count)) << "requests hold no listener";
		kmem_cache_destroy(tcp_request_ops_ipv4.slab);
		tcp_request_ops_ipv4 = saved_ops;
		free(listener);
		SynCookies::TearDown();
	}
	sock *sk() { return &listener->inet_conn.inet.sk; }
	// A cookie SYN-ACK's ISN for a SYN of MSS 1460, the overflow noted.
	u32 issue(u16 mss = 1460)
	{
		segment syn(PEER_ISN, 0, TCPHDR_SYN);
		skbuff *skb = syn.skb();
		u32 cookie = cookie_v4_issue_sequence(sk(), skb, &mss);
		kfree_skb(skb);
		return cookie;
	}
	// Returns the listener itself when the segment is not a valid cookie ACK, otherwise the child.
	// The buffer is freed here in both cases, so the accept function must not consume it.
	sock *ack(const segment &seg)
	{
		skbuff *skb = seg.skb();
		sock *result = cookie_v4_accept_ack(sk(), skb);
		kfree_skb(skb);
		return result;
	}
};

TEST_F(CookieAcks, AValidCookieAckCreatesTheChildWithTheEncodedOptions)
{
	u32 cookie = issue(1400);
	EXPECT_EQ(static_cast<s32>(jiffies), listener->rx_opt.ts_recent_time) << "the overflow time is noted";
	// 100 ticks is well inside both the 3-second overflow window and the cookie's own step.
	net_env::advance_jiffies(100);
	segment seg(PEER_ISN + 1, cookie + 1, TCPHDR_ACK);
	// 0x4400 has its low six bits clear, so the echoed value decodes as SACK with shift 7 and no
	// ECN. The complete 0x4417 is expected back as snt_synack.
	seg.timestamps(777, 0x4400 | 0x17);
	EXPECT_EQ(&child_sock.inet_conn.inet.sk, ack(seg));
	ASSERT_EQ(1u, children_for.size());
	tcp_request_sock *treq = tcp_rsk(children_for[0]);
	EXPECT_EQ(1300, treq->ireq.mss);
	EXPECT_EQ(cookie, treq->snt_isn);
	EXPECT_EQ(PEER_ISN, treq->rcv_isn);
	EXPECT_EQ(1u, treq->ireq.sack_ok);
	EXPECT_EQ(1u, treq->ireq.wscale_ok);
	EXPECT_EQ(7u, treq->ireq.snd_wscale);
	EXPECT_EQ(1u, treq->ireq.tstamp_ok);
	EXPECT_EQ(777u, treq->ireq.ts_recent);
	EXPECT_EQ(0x4417u, treq->snt_synack);
	// The local port is kept in host order, the peer's port below in network order.
	EXPECT_EQ(80, children_for[0]->local_port);
	EXPECT_EQ(host_to_net16(40000), children_for[0]->dest_port);
	EXPECT_EQ(v4(10, 0, 0, 9), children_for[0]->dest_addr);
	// The lookup is for the reply, so the peer's address is the destination and the listener's the
	// source.
	EXPECT_EQ(v4(10, 0, 0, 9), last_flow.dst);
	EXPECT_EQ(v4(10, 0, 0, 1), last_flow.src);
	EXPECT_EQ(6, last_flow.protocol);
	// The single reference is the accept queue's, which TearDown drops.
	EXPECT_EQ(1, atomic_read(&children_for[0]->ref_count));
	EXPECT_EQ(children_for[0], listener->inet_conn.accept_queue.accept_first) << "queued for accept";
	EXPECT_EQ(1u, sk()->accept_queued);
}

TEST_F(CookieAcks, WhatIsNotACookieAckGoesBackToTheListener)
{
	u32 cookie = issue();
	struct {
		const char *what;
		u32 ack;
		u8 flags;
		unsigned long later;
		int syncookies;
		int timestamps;
		bool with_ts;
	} cases[] = {
		{"acknowledgement off by one", cookie + 2, TCPHDR_ACK, 10, 1, 1, false},
		{"acknowledgement one short", cookie, TCPHDR_ACK, 10, 1, 1, false},
		{"RST with the right cookie", cookie + 1, TCPHDR_ACK | TCPHDR_RST, 10, 1, 1, false},
		{"no ACK flag", cookie + 1, 0, 10, 1, 1, false},
		{"tcp_syncookies 0", cookie + 1, TCPHDR_ACK, 10, 0, 1, false},
		{"more than 3 s after the last overflow", cookie + 1, TCPHDR_ACK, 751, 1, 1, false},
		{"timestamps switched off since the SYN-ACK", cookie + 1, TCPHDR_ACK, 10, 1, 0, true},
	};
	int saved[2] = {sysctl_tcp_syncookies, sysctl_tcp_timestamps};
	unsigned long issued = jiffies;
	// A zero time makes the last overflow look 15000100 ticks old, far beyond the window. The real
	// time is put back below, so that the rows fail for their own reasons.
	listener->rx_opt.ts_recent_time = 0;
	segment never(PEER_ISN + 1, cookie + 1, TCPHDR_ACK);
	EXPECT_EQ(sk(), ack(never)) << "a listener that never overflowed takes no cookie";
	listener->rx_opt.ts_recent_time = static_cast<s32>(issued);
	for (auto &c : cases) {
		net_env::set_jiffies(issued + c.later);
		sysctl_tcp_syncookies = c.syncookies;
		sysctl_tcp_timestamps = c.timestamps;
		segment seg(PEER_ISN + 1, c.ack, c.flags);
		if (c.with_ts)
			seg.timestamps(1, 0x0f);
		EXPECT_EQ(sk(), ack(seg)) << c.what;
	}
	sysctl_tcp_syncookies = saved[0];
	sysctl_tcp_timestamps = saved[1];
	EXPECT_TRUE(children_for.empty());
	EXPECT_EQ(0, routes_taken) << "nothing was built for them";
	EXPECT_EQ(nullptr, listener->inet_conn.accept_queue.accept_first);

	// Runs after the sysctls are restored and with the same cookie, so the refusals above were not
	// caused by a bad cookie. 750 ticks are 3 seconds and still accepted, while 751 was refused.
	// Tick 850 is still in the cookie's own step.
	net_env::set_jiffies(issued + 750);
	segment seg(PEER_ISN + 1, cookie + 1, TCPHDR_ACK);
	EXPECT_EQ(&child_sock.inet_conn.inet.sk, ack(seg)) << "exactly 3 s after the overflow";
	EXPECT_EQ(0u, tcp_rsk(children_for[0])->ireq.sack_ok) << "no timestamp: a plain connection";
	EXPECT_EQ(0u, tcp_rsk(children_for[0])->ireq.wscale_ok);
}

}  // namespace
