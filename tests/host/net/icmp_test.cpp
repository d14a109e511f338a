// ICMP with a fake IPv4 layer around it (routes, datagram assembly that
// records what would be sent, the protocol table): echo and timestamp
// replies, the receive checks and their counters, errors and what they
// quote, the rules that forbid an error, the global and per-peer buckets,
// and errors handed to the quoted protocol, bogus ones about broadcasts
// included.
#include "net_test.h"

#include <map>
#include <string>

#include "err.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/route.h"
#include "net_namespace.h"

using namespace quarn;
using namespace net_test;

namespace {

// Result is in network byte order. The first octet is widened to u32 before the shift because as a
// promoted int an octet of 128 or more would not fit when moved up 24 bits. v4(10, 0, 0, 1) is
// 0x0A000001 before the swap.
be32 v4(u8 a, u8 b, u8 c, u8 d) { return host_to_net32(static_cast<u32>(a) << 24 | b << 16 | c << 8 | d); }

const be32 board_ip = v4(10, 0, 0, 1);
const be32 host_ip = v4(10, 0, 0, 2);

// What the fake assembly was asked to send.
struct sent_icmp {
	be32 dst, src;
	u8 tos;
	icmp_header hdr;
	std::vector<u8> payload;  // after the 8-byte header
	bool checksum_ok;
};
// Grows by one entry per ipv4_push_pending, in sending order. SetUp empties it, and a test that
// counts afresh clears it itself.
std::vector<sent_icmp> sent;

// Indexed straight by snmp_inc_stats with no bounds check, so the arrays must be longer than the
// highest counter index used. Received messages count in icmpmsg_set at their own type number.
u32 icmp_set[28];
u32 icmpmsg_set[512];
// Positional: the two ICMP arrays must stay in the sixth and seventh places. The other sets are
// null, so code that counts in one of them would write through a null pointer.
ipv4_mib fake_mib = {nullptr, nullptr, nullptr, nullptr, nullptr, icmp_set, icmpmsg_set};
std::map<be32, u8> address_types;
struct error_seen {
	u32 info;
	be32 quoted_dst;
};
std::vector<error_seen> delivered;
// Reads the quoted destination at skb->data, so it relies on ICMP moving data from its own header
// to the quoted IPv4 header before it calls the handler.
void record_error(skbuff *skb, u32 info)
{
	delivered.push_back({info, reinterpret_cast<const ipv4_header *>(skb->data)->daddr});
}
inet_protocol_handler test_protocol = {nullptr, nullptr, record_error, 0, 1, 0};

dst_family_ops route_ops = {};
// Owns the fake routes: TearDown deletes them whatever their reference counts say, so a route
// pointer must not outlive the test.
std::vector<ipv4_route *> routes_made;
unsigned int route_mtu = 1500;
net_device *route_dev;
// Zeroed static storage used as a socket without construction. It has the size of a whole
// inet_sock, not just a sock, because ipv4_push_pending reads the TOS through inet_sk.
alignas(inet_sock) u8 control_sock_memory[sizeof(inet_sock)];

ipv4_route *make_route(u32 flags)
{
	auto *rt = new ipv4_route{};
	rt->head.dev = route_dev;
	rt->head.ops = &route_ops;
	rt->flags = flags;
	atomic_set(&rt->head.refcount, 1);
	routes_made.push_back(rt);
	return rt;
}

}  // namespace

namespace quarn {
ipv4_mib *ipv4_mib_of(net *) { return &fake_mib; }
void snmp_inc_stats(u32 *set, unsigned int index) { set[index]++; }
// The count comes first so that a lookup does not insert an entry. An address the test has not
// listed is unicast.
u8 inet_addr_type(net *, be32 addr) { return address_types.count(addr) ? address_types[addr] : route_type_unicast; }
be32 inet_select_addr(const net_device *, be32, int) { return board_ip; }
// Answers with the destination of the received datagram, which is why an echo reply carries the
// pinged address as its source.
be32 fib_reply_source_address(skbuff *skb) { return reinterpret_cast<ipv4_header *>(skb_network_header(skb))->daddr; }
// A key without a destination fails as unreachable. An empty source is filled in within the
// caller's key, and that is the value ipv4_push_pending later records.
ipv4_route *__ip_route_output_key(net *, ipv4_flow_key *key)
{
	if (!key->dst)
		return ERR_PTR<ipv4_route>(-ENETUNREACH);
	if (!key->src)
		key->src = board_ip;
	return make_route(0);
}
ipv4_route *ip_route_output_flow(net *ns, ipv4_flow_key *key, sock *) { return __ip_route_output_key(ns, key); }
unsigned int ipv4_route_path_mtu(const dst_cache_entry *) { return route_mtu; }
// Clears the options, so a reply has a plain 20-byte IP header. The 28 bytes taken off in the size
// checks, 20 for IP and 8 for ICMP, depend on it.
int ip_options_build_echo_reply(ip_options *dopt, const skbuff *, const ip_options *)
{
	memset(dopt, 0, sizeof(*dopt));
	return 0;
}
// Hands out the same memory at each call. The queue head is set up anew without freeing buffers,
// so nothing may be pending in the queue when this runs again.
int inet_ctl_sock_create(sock **result, unsigned short, unsigned short, unsigned char, net *)
{
	auto *sk = reinterpret_cast<sock *>(control_sock_memory);
	skb_queue_head_init(&sk->write_queue);
	*result = sk;
	return 0;
}
// length covers the transport header too: an echo of 1000 bytes arrives as 1008 with transhdrlen
// 8, and getfrag is asked for 1000 bytes at offset 0. The first transhdrlen bytes are left
// unwritten here and must be filled in before ipv4_push_pending reads them.
int ipv4_append_data(sock *sk, ipv4_flow_key *key, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
		     ipv4_send_params *, ipv4_route **, unsigned int)
{
	skbuff *skb = alloc_skb(static_cast<unsigned int>(length) + 64, GFP_ATOMIC);
	if (!skb)
		return -ENOBUFS;
	skb_reserve(skb, 64);
	skb_reset_transport_header(skb);
	u8 *p = skb_put(skb, static_cast<unsigned int>(length));
	skb->csum = 0;
	// On a failed copy the buffer is freed before it is queued, so a later push cannot pick up
	// half a message.
	if (getfrag(from, reinterpret_cast<char *>(p + transhdrlen), 0, length - transhdrlen, 0, skb) < 0) {
		kfree_skb(skb);
		return -EFAULT;
	}
	skb_queue_tail(&sk->write_queue, skb);
	return 0;
}
// Stands in for transmission: takes one buffer from the queue, records it and frees it. It needs a
// preceding successful ipv4_append_data, since the dequeued buffer is used without a null check.
int ipv4_push_pending(sock *sk, ipv4_flow_key *key)
{
	skbuff *skb = skb_dequeue(&sk->write_queue);
	sent_icmp s = {};
	s.dst = key->dst;
	s.src = key->src;
	// Taken from the socket and not from the flow key, so the TOS checks see what ICMP stored in
	// the socket before sending.
	s.tos = inet_sk(sk)->tos;
	memcpy(&s.hdr, skb->data, 8);
	s.payload.assign(skb->data + 8, skb->data + skb->len);
	// Summing a message together with its stored checksum gives all ones when it is right, which
	// csum_fold complements to 0.
	s.checksum_ok = csum_fold(csum_partial(skb->data, static_cast<int>(skb->len), 0)) == 0;
	sent.push_back(s);
	kfree_skb(skb);
	return 0;
}
void ipv4_flush_pending(sock *sk) { skb_queue_purge(&sk->write_queue); }
bool ping_rcv(skbuff *) { return false; }
void ping_err(skbuff *, int, u32) {}
void raw_icmp_error_deliver(skbuff *, int, u32) {}
void ipv4_update_pmtu(skbuff *, net *, u32, int, u32, u8, int) {}
void ipv4_redirect(skbuff *, net *, int, u32, u8, int) {}
}  // namespace quarn

namespace {

struct Icmp : Fixture {
	net_env::fake_device *eth = nullptr;
	inet_peer_tree *peers = nullptr;
	void SetUp() override
	{
		// A function-level static, so the environment reset and the peer store's initialisation
		// run once per process, before the first test, while the rest of SetUp runs for each.
		static bool ready;
		if (!ready) {
			net_env::reset();
			inet_peer_store_init();
			ready = true;
		}
		Fixture::SetUp();
		sent.clear();
		delivered.clear();
		address_types.clear();
		memset(icmp_set, 0, sizeof(icmp_set));
		memset(icmpmsg_set, 0, sizeof(icmpmsg_set));
		route_mtu = 1500;
		eth = net_env::make_device("eth0");
		route_dev = eth->dev;
		ASSERT_EQ(0, icmp_net_init(&init_net));
		peers = inet_peer_tree_of(&init_net);
		inet_peer_base_init(peers);
		sysctl_icmp_msgs_per_sec = 1000;
		sysctl_icmp_msgs_burst = 50;
		// Puts record_error behind protocol 253, the default quoted protocol in quoting().
		inet_protocol_table[253] = &test_protocol;
		// A full global bucket.
		net_env::advance_jiffies(HZ);
		// The bucket's state survives from test to test. Draining it gives a known level of zero,
		// and the following second would bring 1000 tokens, which the burst setting caps at 50.
		while (icmp_global_allow())
			;
		net_env::advance_jiffies(HZ);
	}
	// Order matters: peers are invalidated first, then RCU callbacks run on both sides of a wait
	// of just over a minute, so that delayed work can finish. The device and the routes go
	// afterwards, when those callbacks can no longer need them.
	void TearDown() override
	{
		inet_protocol_table[253] = nullptr;
		inetpeer_invalidate_tree(peers);
		net_env::run_rcu();
		net_env::advance_jiffies(60 * HZ + 1);
		net_env::run_rcu();
		net_env::destroy_device(eth);
		for (ipv4_route *rt : routes_made)
			delete rt;
		routes_made.clear();
		Fixture::TearDown();
	}
	// Tests change these in place and do not put them back, while later tests count on the
	// defaults.
	netns_ipv4 &settings() { return init_net.ipv4; }

	// A received datagram as IP input leaves it: data at the transport
	// header, network header set, an input route attached.
	skbuff *datagram(u8 protocol, const std::vector<u8> &transport, u32 route_flags = 0, u8 tos = 0,
			 be32 dst = board_ip, u16 frag_off = 0)
	{
		unsigned int len = 20 + static_cast<unsigned int>(transport.size());
		skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		u8 *p = skb_put(skb, len);
		auto *iph = reinterpret_cast<ipv4_header *>(p);
		*iph = {};
		// Version 4 with a header of five 32-bit words, 20 bytes, which matches the 5 given to
		// ip_fast_csum and the later pull of 20.
		iph->version_ihl = 0x45;
		iph->tos = tos;
		iph->total_len = host_to_net16(static_cast<u16>(len));
		// Takes the whole field, flags included: 0x2000 is "more fragments" at offset 0, and
		// 0x2005 adds an offset of 5 units of 8 bytes, so 40.
		iph->frag_off = host_to_net16(frag_off);
		iph->ttl = 64;
		iph->protocol = protocol;
		iph->saddr = host_ip;
		iph->daddr = dst;
		iph->check = 0;
		iph->check = ip_fast_csum(iph, 5);
		memcpy(p + 20, transport.data(), transport.size());
		// The network header is marked before the pull and the transport header after it, because
		// both are taken from the current data position.
		skb_reset_network_header(skb);
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		skb->dev = eth->dev;
		skb->packet_kind = PACKET_HOST;
		ipv4_route *rt = make_route(route_flags | route_flag_local);
		rt->is_input = 1;
		// A second reference, for the buffer. Dropping the buffer's route then brings the count to
		// 1 and not to 0, and the route stays until TearDown deletes it.
		atomic_inc(&rt->head.refcount);
		skb_dst_set(skb, &rt->head);
		return skb;
	}
	// rest fills bytes 4 to 7: for an echo the upper half is the identifier and the lower half the
	// sequence, so the default means 0x1234 and 7.
	static std::vector<u8> icmp_message(u8 type, u8 code, const std::vector<u8> &body, u32 rest = 0x12340007)
	{
		std::vector<u8> m(8 + body.size());
		m[0] = type;
		m[1] = code;
		be32 r = host_to_net32(rest);
		memcpy(&m[4], &r, 4);
		memcpy(m.data() + 8, body.data(), body.size());
		// Computed while bytes 2 and 3 are still zero, then stored without a byte swap, since the
		// sum was taken over the bytes as they lie in memory.
		u16 c = csum_fold(csum_partial(m.data(), static_cast<int>(m.size()), 0));
		memcpy(&m[2], &c, 2);
		return m;
	}
	// The same length and seed give the same bytes, so a test can call this again to get the
	// expected data.
	static std::vector<u8> bytes(size_t n, u8 seed = 0)
	{
		std::vector<u8> v(n);
		for (size_t i = 0; i < n; i++)
			v[i] = pattern(static_cast<unsigned int>(i), seed);
		return v;
	}
	// Returns 0 for refused datagrams as well, so tests tell the outcomes apart by the counters
	// and by sent. The buffer passes to icmp_receive and is not freed here, unlike in send_error,
	// where icmp_send leaves it to the caller.
	void receive(skbuff *skb) { EXPECT_EQ(0, icmp_receive(skb)); }
	// An ICMP error about a datagram (the quoted header and 8 bytes).
	std::vector<u8> quoting(u8 type, u8 code, be32 quoted_dst, u8 quoted_protocol = 253, u32 rest = 0)
	{
		// A 20-byte header plus 8 zero bytes of transport. total_len claims 100, as in a real
		// error that quotes just the start of a longer datagram, and the source is the board,
		// which supposedly sent it.
		std::vector<u8> q(28);
		auto *iph = reinterpret_cast<ipv4_header *>(q.data());
		iph->version_ihl = 0x45;
		iph->total_len = host_to_net16(100);
		iph->ttl = 64;
		iph->protocol = quoted_protocol;
		iph->saddr = board_ip;
		iph->daddr = quoted_dst;
		return icmp_message(type, code, q, rest);
	}
	// icmp_send about a datagram of the given protocol and payload.
	void send_error(int type, int code, u8 protocol, const std::vector<u8> &payload, u32 route_flags = 0,
			u8 tos = 0, u16 frag_off = 0, be32 info = 0)
	{
		skbuff *skb = datagram(protocol, payload, route_flags, tos, board_ip, frag_off);
		// datagram() sets the local flag on its route, so it is taken off here to make the
		// datagram look like one not addressed to the board. The route is this buffer's own, so
		// other datagrams keep theirs.
		skb_route(skb)->flags &= ~route_flag_local;
		icmp_send(skb, type, code, info);
		kfree_skb(skb);
	}
};

TEST_F(Icmp, EchoIsAnsweredWithTheSameBytesIdentifierAndSequence)
{
	std::vector<u8> data = bytes(1000);
	receive(datagram(1, icmp_message(ICMP_ECHO, 0, data, 0xBEEF0003), 0, 0x10));
	ASSERT_EQ(1u, sent.size());
	const sent_icmp &r = sent[0];
	EXPECT_EQ(ICMP_ECHOREPLY, r.hdr.type);
	EXPECT_EQ(0, r.hdr.code);
	EXPECT_EQ(host_to_net16(0xBEEF), r.hdr.rest.echo.id);
	EXPECT_EQ(host_to_net16(3), r.hdr.rest.echo.sequence);
	EXPECT_EQ(data, r.payload);
	EXPECT_TRUE(r.checksum_ok);
	EXPECT_EQ(host_ip, r.dst);
	EXPECT_EQ(board_ip, r.src) << "from the address pinged";
	EXPECT_EQ(0x10, r.tos) << "the request's TOS";
	EXPECT_EQ(1u, icmp_set[ICMP_MIB_INMSGS]);
	EXPECT_EQ(1u, icmpmsg_set[ICMP_ECHO]);
	// Ignored altogether when asked.
	settings().sysctl_icmp_echo_ignore_all = 1;
	receive(datagram(1, icmp_message(ICMP_ECHO, 0, data)));
	EXPECT_EQ(1u, sent.size());
}

TEST_F(Icmp, BroadcastsGetNoEchoNorTimestampByDefault)
{
	receive(datagram(1, icmp_message(ICMP_ECHO, 0, bytes(8)), route_flag_broadcast));
	receive(datagram(1, icmp_message(ICMP_TIMESTAMP, 0, bytes(12)), route_flag_broadcast));
	// An error type arriving by multicast is refused as well, which makes the third input error.
	receive(datagram(1, icmp_message(ICMP_DEST_UNREACH, 0, bytes(28)), route_flag_multicast));
	EXPECT_EQ(0u, sent.size());
	EXPECT_EQ(3u, icmp_set[ICMP_MIB_INERRORS]);
	settings().sysctl_icmp_echo_ignore_broadcasts = 0;
	receive(datagram(1, icmp_message(ICMP_ECHO, 0, bytes(8)), route_flag_broadcast));
	EXPECT_EQ(1u, sent.size()) << "with icmp_echo_ignore_broadcasts 0";
}

TEST_F(Icmp, TimestampReplyCopiesOriginateAndStampsMillisecondsSinceMidnight)
{
	// The clock at 1e12 ns + jiffies x 4 ms: set 12:34:56.789 UT.
	net_env::real_time_extra_ns = 0;
	// Must mirror the fake clock's own formula, with a tick of 4 ms (250 per second), or the
	// offset computed below misses the intended time of day.
	s64 now = 1000000000000LL + static_cast<s64>(jiffies) * 4000000;
	s64 want = (12 * 3600 + 34 * 60 + 56) * 1000000000LL + 789000000LL;
	// The 20000 whole days vanish in a time since midnight. What remains is 12:34:56.789, or 45296
	// s and 789 ms, hence the expected 45296789.
	net_env::real_time_extra_ns = (86400000000000LL * 20000) + want - now;
	// Three bytes pass the check for an 8-byte ICMP header but cannot hold the 4-byte originate
	// time.
	receive(datagram(1, icmp_message(ICMP_TIMESTAMP, 0, {1, 2, 3}, 0x00050001)));
	EXPECT_EQ(0u, sent.size()) << "under 4 bytes: nothing";
	EXPECT_EQ(1u, icmp_set[ICMP_MIB_INERRORS]);
	std::vector<u8> body = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 0};
	receive(datagram(1, icmp_message(ICMP_TIMESTAMP, 0, body, 0x00050002)));
	ASSERT_EQ(1u, sent.size()) << "the valid one after it is answered";
	const sent_icmp &r = sent[0];
	EXPECT_EQ(ICMP_TIMESTAMPREPLY, r.hdr.type);
	EXPECT_EQ(host_to_net16(5), r.hdr.rest.echo.id);
	ASSERT_EQ(12u, r.payload.size()) << "three times, no more";
	EXPECT_EQ(0, memcmp(r.payload.data(), body.data(), 4)) << "originate copied";
	be32 receive_time, transmit_time;
	memcpy(&receive_time, &r.payload[4], 4);
	memcpy(&transmit_time, &r.payload[8], 4);
	EXPECT_EQ(45296789u, net_to_host32(receive_time));
	EXPECT_EQ(receive_time, transmit_time);
	EXPECT_TRUE(r.checksum_ok);
}

TEST_F(Icmp, ReceiveChecksDropAndCount)
{
	std::vector<u8> bad = icmp_message(ICMP_ECHO, 0, bytes(8));
	// Flips one payload bit after the checksum was computed, so the checksum alone is wrong.
	bad[10] ^= 1;
	receive(datagram(1, bad));
	EXPECT_EQ(1u, icmp_set[ICMP_MIB_CSUMERRORS]);
	EXPECT_EQ(1u, icmp_set[ICMP_MIB_INERRORS]);
	receive(datagram(1, icmp_message(19, 0, bytes(8))));
	EXPECT_EQ(2u, icmp_set[ICMP_MIB_INERRORS]) << "type 19 is an input error";
	EXPECT_EQ(1u, icmpmsg_set[19]);
	// The four bytes carry a correct checksum (0x0800 + 0xf7ff = 0xffff), so the refusal can only
	// come from the length.
	receive(datagram(1, {8, 0, 0xf7, 0xff}));
	EXPECT_EQ(3u, icmp_set[ICMP_MIB_INERRORS]) << "fewer than 8 bytes";
	EXPECT_EQ(0u, sent.size());
	// Refused messages count as received too.
	EXPECT_EQ(3u, icmp_set[ICMP_MIB_INMSGS]);
}

TEST_F(Icmp, ErrorQuotesTheOffendingDatagramWithinFiveHundredSeventySixBytes)
{
	// The datagram is 1020 bytes long, so the quote is cut to 576 - 20 - 8 = 548. Of TOS 0x1F the
	// bits in 0x1E are kept and 0xC0 is set, giving 0xDE.
	send_error(ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 253, bytes(1000), 0, 0x1F);
	ASSERT_EQ(1u, sent.size());
	const sent_icmp &e = sent[0];
	EXPECT_EQ(3, e.hdr.type);
	EXPECT_EQ(2, e.hdr.code);
	EXPECT_EQ(576u - 28u, e.payload.size()) << "576 bytes of IP datagram at most";
	EXPECT_EQ(0x45, e.payload[0]) << "quoted from its IP header";
	EXPECT_EQ(253, e.payload[9]);
	EXPECT_EQ(bytes(1000)[0], e.payload[20]);
	EXPECT_EQ((0x1F & 0x1E) | 0xC0, e.tos);
	EXPECT_TRUE(e.checksum_ok);
	EXPECT_EQ(host_ip, e.dst);
	// A short datagram is quoted whole; a small path MTU bounds it too.
	sent.clear();
	net_env::advance_jiffies(HZ);
	send_error(ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 253, bytes(30));
	ASSERT_EQ(1u, sent.size());
	// The 20-byte header and 30 bytes of payload, well below the limit.
	EXPECT_EQ(50u, sent[0].payload.size());
	sent.clear();
	route_mtu = 300;
	net_env::advance_jiffies(HZ);
	send_error(ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 253, bytes(1000));
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(300u - 28u, sent[0].payload.size());
}

TEST_F(Icmp, NoErrorAboutFragmentsErrorsBroadcastsOrOtherHostsFrames)
{
	struct {
		const char *what;
		u8 protocol;
		std::vector<u8> payload;
		u32 route_flags;
		u16 frag_off;
		u8 kind;
		bool sent;
	} cases[] = {
		{"a first fragment", 253, bytes(40), 0, 0x2000, PACKET_HOST, true},
		{"a later fragment", 253, bytes(40), 0, 0x2005, PACKET_HOST, false},
		{"a broadcast destination", 253, bytes(40), route_flag_broadcast, 0, PACKET_HOST, false},
		{"a multicast destination", 253, bytes(40), route_flag_multicast, 0, PACKET_HOST, false},
		{"a link broadcast", 253, bytes(40), 0, 0, PACKET_BROADCAST, false},
		{"an ICMP error", 1, icmp_message(ICMP_DEST_UNREACH, 1, bytes(28)), 0, 0, PACKET_HOST, false},
		{"an ICMP type 30", 1, icmp_message(30, 0, bytes(8)), 0, 0, PACKET_HOST, false},
		{"an ICMP echo request", 1, icmp_message(ICMP_ECHO, 0, bytes(8)), 0, 0, PACKET_HOST, true},
	};
	for (auto &c : cases) {
		sent.clear();
		// A second's worth of new tokens for each case, so a missing error is due to the rule
		// under test and not to the rate limit.
		net_env::advance_jiffies(HZ);
		skbuff *skb = datagram(c.protocol, c.payload, c.route_flags, 0, board_ip, c.frag_off);
		skb_route(skb)->flags &= ~route_flag_local;
		skb->packet_kind = c.kind;
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
		kfree_skb(skb);
		EXPECT_EQ(c.sent ? 1u : 0u, sent.size()) << c.what;
	}
	// A datagram without a route draws nothing either.
	skbuff *skb = datagram(253, bytes(40));
	skb_dst_drop(skb);
	sent.clear();
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	kfree_skb(skb);
	EXPECT_EQ(0u, sent.size());
}

TEST_F(Icmp, ErrorsToOnePeerBurstSixThenOnePerSecond)
{
	for (int i = 0; i < 100; i++)
		send_error(ICMP_DEST_UNREACH, ICMP_NET_UNREACH, 253, bytes(40));
	// Below the global burst of 50, so it is the peer's bucket that stops the rest; all of these
	// errors go to host_ip.
	EXPECT_EQ(6u, sent.size()) << "the peer's burst";
	net_env::advance_jiffies(HZ);
	for (int i = 0; i < 10; i++)
		send_error(ICMP_DEST_UNREACH, ICMP_NET_UNREACH, 253, bytes(40));
	EXPECT_EQ(7u, sent.size()) << "one more a second later";
	// Fragmentation needed is never limited, nor are types outside the mask.
	sent.clear();
	for (int i = 0; i < 100; i++)
		send_error(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 253, bytes(40), 0, 0, 0, host_to_net32(1400));
	// A hundred exceeds both the peer's 6 and the global 50, so this code passes by both buckets.
	EXPECT_EQ(100u, sent.size()) << "3/4";
	EXPECT_EQ(1400u, net_to_host32(sent[0].hdr.rest.word));
	sent.clear();
	for (int i = 0; i < 100; i++)
		receive(datagram(1, icmp_message(ICMP_ECHO, 0, bytes(8))));
	EXPECT_EQ(100u, sent.size()) << "echo replies";
	// A mask of 0 lets every type through.
	sent.clear();
	settings().sysctl_icmp_ratemask = 0;
	for (int i = 0; i < 20; i++)
		send_error(ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 253, bytes(40));
	EXPECT_EQ(20u, sent.size());
}

TEST_F(Icmp, GlobalBucketHoldsTheBurstAndRefillsByTheSecond)
{
	int allowed = 0;
	// The cap of 1000 ends the loop if the bucket should never run dry.
	while (icmp_global_allow() && allowed < 1000)
		allowed++;
	EXPECT_EQ(50, allowed) << "icmp_msgs_burst";
	net_env::advance_jiffies(4);
	// Four ticks are 16 ms, short of the 20 ms needed. The refusal must not restart the measured
	// time: one more tick has to count as 5, giving 1000 * 5 / 250 = 20 tokens.
	EXPECT_FALSE(icmp_global_allow()) << "less than 1/50 s: refused";
	net_env::advance_jiffies(1);
	allowed = 0;
	while (icmp_global_allow() && allowed < 1000)
		allowed++;
	EXPECT_EQ(20, allowed) << "1000 a second for 5 ticks";
	// Many destinations share the global bucket: 50 at once.
	net_env::advance_jiffies(HZ);
	sent.clear();
	for (u8 i = 0; i < 100; i++) {
		skbuff *skb = datagram(253, bytes(40));
		// A different source for each datagram means a different peer with a full bucket of its
		// own, which leaves the global bucket as the limit.
		reinterpret_cast<ipv4_header *>(skb_network_header(skb))->saddr = v4(10, 1, 0, i);
		skb_route(skb)->flags &= ~route_flag_local;
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_NET_UNREACH, 0);
		kfree_skb(skb);
	}
	EXPECT_EQ(50u, sent.size());
}

// The information depends on the type: for code 4 it is the MTU in the low half of the rest word,
// for a parameter problem the pointer in its top byte, so 0x14000000 gives 0x14. Code 16 lies past
// the last known code and is dropped without counting as an input error.
TEST_F(Icmp, ErrorsReachTheQuotedProtocolWithTheirInformation)
{
	struct {
		const char *what;
		u8 type, code;
		u32 rest;
		bool delivered;
		u32 info;
	} cases[] = {
		{"port unreachable", 3, 3, 0, true, 0},
		{"fragmentation needed", 3, 4, 1400, true, 1400},
		{"source route failed", 3, 5, 0, true, 0},
		{"code 16", 3, 16, 0, false, 0},
		{"time exceeded", 11, 0, 0, true, 0},
		{"parameter problem", 12, 0, 0x14000000, true, 0x14},
		{"source quench", 4, 0, 0, true, 0},
	};
	for (auto &c : cases) {
		delivered.clear();
		receive(datagram(1, quoting(c.type, c.code, host_ip, 253, c.rest)));
		ASSERT_EQ(c.delivered ? 1u : 0u, delivered.size()) << c.what;
		if (c.delivered)
			EXPECT_EQ(c.info, delivered[0].info) << c.what;
	}
	EXPECT_EQ(0u, icmp_set[ICMP_MIB_INERRORS]);
	// A quoted header that is not there is an input error.
	receive(datagram(1, icmp_message(3, 1, bytes(10))));
	// Ten bytes after the ICMP header cannot hold a 20-byte IPv4 header.
	EXPECT_EQ(1u, icmp_set[ICMP_MIB_INERRORS]);
}

// An error about a datagram sent to a broadcast is bogus: while
// icmp_ignore_bogus_error_responses is set (its default) it is delivered
// as any other and nothing is logged; while it is clear it is logged and
// dropped. A unicast destination is delivered at both values.
TEST_F(Icmp, ErrorQuotingABroadcastIsDroppedUnlessBogusResponsesAreIgnored)
{
	const be32 subnet_broadcast = v4(10, 0, 0, 255);
	// Makes the fake inet_addr_type report the address as a broadcast; without this entry it would
	// count as unicast.
	address_types[subnet_broadcast] = route_type_broadcast;
	ASSERT_EQ(1, settings().sysctl_icmp_ignore_bogus_error_responses) << "the default";
	const char *line = "icmp: 10.0.0.2 sent an invalid ICMP type 3, code 1 error to a broadcast: 10.0.0.255 on eth0";
	struct {
		int setting;
		be32 quoted;
		bool delivered, logged;
	} cases[] = {
		{1, subnet_broadcast, true, false},
		{1, host_ip, true, false},
		{0, subnet_broadcast, false, true},
		{0, host_ip, true, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "setting " << c.setting << ", quoted " << std::hex << c.quoted);
		settings().sysctl_icmp_ignore_bogus_error_responses = c.setting;
		delivered.clear();
		// The log is searched for the whole line, so a line left by an earlier case would pass for
		// this one's.
		net_env::clear_log();
		receive(datagram(1, quoting(3, 1, c.quoted)));
		ASSERT_EQ(c.delivered ? 1u : 0u, delivered.size());
		if (c.delivered)
			EXPECT_EQ(c.quoted, delivered[0].quoted_dst);
		EXPECT_EQ(c.logged, net_env::log_has(line)) << net_env::log();
	}
	EXPECT_EQ(0u, icmp_set[ICMP_MIB_INERRORS]) << "handled, not an error";
}

}  // namespace
