// The TCP metrics cache: what a closing connection stores and the next
// one on the path starts from, locked route metrics, chains that reuse
// their oldest entry, the client's Fast Open state, and the "tcp_metrics"
// family's get, dump and delete with their errors.
#include "net_test.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "net/csum.h"
#include "net/genetlink.h"
#include "net/ipv4_sysctl.h"
#include "net/route.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "netlink_attr.h"

using namespace quarn;
using namespace net_test;

// Generic netlink as the handlers see it here: messages are built in the
// buffer given, a reply is kept for the test to read.
namespace {
// Owned by the tests: genlmsg_reply takes over the handler's buffer, and it is freed when the next
// reply replaces it, at the next get() or in TearDown.
skbuff *last_reply;
}  // namespace

namespace quarn {
// Weak, so a strong definition linked into the same program takes precedence without a duplicate
// symbol. The same holds for the functions below.
__attribute__((weak)) netlink_msg_header *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int payload,
						       int flags)
{
	// The buffer grows by the aligned size while nlmsg_len records the unaligned one. Clearing the
	// whole range also zeroes the padding between the two.
	int size = NLMSG_ALIGN(NLMSG_HDRLEN + payload);
	auto *nlh = reinterpret_cast<netlink_msg_header *>(skb_put(skb, static_cast<unsigned int>(size)));
	memset(nlh, 0, static_cast<size_t>(size));
	nlh->nlmsg_type = static_cast<u16>(type);
	nlh->nlmsg_len = static_cast<u32>(NLMSG_HDRLEN + payload);
	nlh->nlmsg_flags = static_cast<u16>(flags);
	nlh->nlmsg_pid = portid;
	nlh->nlmsg_seq = seq;
	return nlh;
}
__attribute__((weak)) void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd)
{
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, static_cast<int>(family->id), GENL_HDRLEN, flags);
	// nlmsg_put gives null when the message does not fit. Passing that on lets a dump stop at a
	// full buffer and go on in the next one.
	if (!nlh)
		return nullptr;
	auto *hdr = static_cast<genl_msg_header *>(nlmsg_data(nlh));
	hdr->cmd = cmd;
	hdr->version = static_cast<u8>(family->version);
	// Points just behind the generic netlink header, where the attributes begin. parse_message
	// starts reading at the same offset.
	return reinterpret_cast<u8 *>(hdr) + GENL_HDRLEN;
}
__attribute__((weak)) int genlmsg_reply(skbuff *skb, genl_request_info *)
{
	kfree_skb(last_reply);
	last_reply = skb;
	return 0;
}
// Reports success without any netlink core, so the metrics code can register its family at
// start-up.
__attribute__((weak)) int __genl_register_family(genl_family *) { return 0; }
__attribute__((weak)) int genl_unregister_family(genl_family *) { return 0; }
}  // namespace quarn

namespace {

be32 v4(u8 a, u8 b, u8 c, u8 d) { return host_to_net32(static_cast<u32>(a) << 24 | b << 16 | c << 8 | d); }


// A request's attributes as the family's parser leaves them.
struct request {
	// The attributes lie here one after another, and attrs holds pointers into this array indexed
	// by type. A copied request would still point into the original, so requests are passed by
	// reference.
	u8 bytes[128] = {};
	int used = 0;
	netlink_attr_header *attrs[13] = {};
	genl_msg_header genlhdr = {1, 1, 0};
	genl_request_info info = {};
	request()
	{
		info.attrs = attrs;
		info.genlhdr = &genlhdr;
	}
	// nla_len holds the header and data without padding, while used moves on by the aligned size:
	// a 15-byte value has length 19 and takes 20 bytes. The type has to be below 13, the size of
	// attrs, and all attributes together have to fit in 128 bytes. Returning the request lets
	// calls be chained.
	request &put(int type, const void *data, int len)
	{
		auto *nla = reinterpret_cast<netlink_attr_header *>(bytes + used);
		nla->nla_type = static_cast<u16>(type);
		nla->nla_len = static_cast<u16>(NLA_HDRLEN + len);
		memcpy(nla + 1, data, static_cast<size_t>(len));
		attrs[type] = nla;
		used += NLA_ALIGN(NLA_HDRLEN + len);
		return *this;
	}
	request &addr(int type, be32 a) { return put(type, &a, 4); }
};

// The attributes of one message: top level and the values nest.
struct entry_view {
	// Keyed by attribute type. As the tests read them, 1 is the destination, 11 the source, 3 the
	// entry's age, 7 the Fast Open MSS, 8 the count of lost SYNs, 9 the age of the last loss and
	// 10 the cookie.
	std::map<int, std::vector<u8>> top;
	// The u32 values inside attribute 6: 1 is the RTT divided by 1000, 6 the RTT in microseconds x
	// 8, 3 the slow-start threshold and 4 the congestion window. Indexing a missing type yields 0,
	// so tests for absence use count().
	std::map<int, u32> vals;
	// Throws when the attribute is missing, which fails the test instead of reading a made-up
	// value.
	u32 u32_of(int type) const
	{
		u32 v = 0;
		memcpy(&v, top.at(type).data(), 4);
		return v;
	}
};

entry_view parse_message(const netlink_msg_header *nlh)
{
	entry_view view;
	const u8 *p = reinterpret_cast<const u8 *>(nlh) + NLMSG_HDRLEN + GENL_HDRLEN;
	const u8 *end = reinterpret_cast<const u8 *>(nlh) + nlh->nlmsg_len;
	while (p < end) {
		auto *nla = reinterpret_cast<const netlink_attr_header *>(p);
		const u8 *data = p + NLA_HDRLEN;
		view.top[nla->nla_type] = std::vector<u8>(data, data + nla_len(nla));
		// Attribute 6 is a nest: its data are attributes again, each carrying one u32. Both loops
		// step by the aligned length, since nla_len leaves out the padding.
		if (nla->nla_type == 6) {
			for (const u8 *q = data; q < data + nla_len(nla);) {
				auto *inner = reinterpret_cast<const netlink_attr_header *>(q);
				u32 v;
				memcpy(&v, q + NLA_HDRLEN, 4);
				view.vals[inner->nla_type] = v;
				q += NLA_ALIGN(inner->nla_len);
			}
		}
		p += NLA_ALIGN(nla->nla_len);
	}
	return view;
}

const be32 board = v4(192, 168, 7, 1);

struct TcpMetricsCache : Fixture {
	// Tests change this array to set or lock a metric. The index is the metric's number minus one,
	// but the lock word uses the bit of the number itself.
	u32 metrics[16] = {};
	ipv4_route route = {};
	// Owns each sock made by connection(). They stay allocated until TearDown, so a test may use
	// several at once.
	std::vector<tcp_socket *> socks;
	unsigned int saved_entries = 0;

	void SetUp() override
	{
		Fixture::SetUp();
		// The flag travels in the low bit of the address, which the array's alignment leaves free.
		// It tells the TCP code not to write through the pointer; the tests still write to the
		// array directly.
		route.head.metrics = reinterpret_cast<unsigned long>(metrics) | DST_METRICS_READ_ONLY;
		saved_entries = tcpmhash_entries;
		start_table(16);
		last_reply = nullptr;
	}
	void TearDown() override
	{
		// The cache goes first, then the deferred callbacks run, and only then is the table size
		// put back and the memory behind the socks freed.
		tcp_metrics_subsystem_exit();
		net_env::run_rcu();
		tcpmhash_entries = saved_entries;
		kfree_skb(last_reply);
		for (auto *tp : socks)
			free(tp);
		Fixture::TearDown();
	}
	// The size has to be set before the init call, which builds the table from it. A test that
	// wants another size calls tcp_metrics_subsystem_exit first.
	void start_table(unsigned int entries)
	{
		tcpmhash_entries = entries;
		tcp_metrics_subsystem_init();
	}
	sock *connection(be32 peer, be32 local = board)
	{
		auto *tp = static_cast<tcp_socket *>(calloc(1, sizeof(tcp_socket)));
		socks.push_back(tp);
		sock *sk = &tp->inet_conn.inet.sk;
		sk->family = 2;
		sk->dest_addr = peer;
		sk->bound_addr = local;
		tp->inet_conn.inet.send_source_addr = local;
		sk->route_cache = &route.head;
		// The highest value means no cap, so a cwnd_cap of 7 seen later can only come from a
		// locked route metric.
		tp->cwnd_cap = 0xffffffff;
		// With an infinite threshold the connection counts as being in slow start, which decides
		// how its window is stored at close.
		tp->ssthresh = TCP_INFINITE_SSTHRESH;
		tp->reordering = 3;
		tp->cwnd = 10;
		return sk;
	}
	// A connection to peer that measured rtt_ms (0: nothing) closes.
	void close_after(be32 peer, u32 rtt_ms, be32 local = board)
	{
		sock *sk = connection(peer, local);
		// The fields are scaled: 50 ms becomes 400000, microseconds x 8, and a deviation of 50000,
		// microseconds x 4. With 0 both stay zero, which the save takes as nothing measured.
		tcp_sk(sk)->srtt_x8_us = rtt_ms * 8000;
		tcp_sk(sk)->rtt_mdev_x4_us = rtt_ms * 1000;
		tcp_metrics_save(sk);
	}
	// Drops the previous reply first, so a failed get leaves no old message behind. reply() may be
	// called only after this returned 0.
	int get(request &r)
	{
		kfree_skb(last_reply);
		last_reply = nullptr;
		return tcp_metrics_netlink_get(nullptr, &r.info);
	}
	entry_view reply() const { return parse_message(reinterpret_cast<const netlink_msg_header *>(last_reply->data)); }
	int get_peer(be32 peer)
	{
		request r;
		r.addr(1, peer);
		return get(r);
	}
	int del(request &r) { return tcp_metrics_netlink_del(nullptr, &r.info); }
};

TEST_F(TcpMetricsCache, AMeasuredRttIsStoredAndSeedsTheNextRto)
{
	const be32 peer = v4(192, 168, 7, 2);
	close_after(peer, 50);
	ASSERT_EQ(0, get_peer(peer));
	entry_view e = reply();
	EXPECT_EQ(400000u, e.vals[6]) << "RTT as stored: microseconds x 8";
	EXPECT_EQ(400u, e.vals[1]) << "stored / 1000";
	EXPECT_EQ(peer, e.u32_of(1));
	EXPECT_EQ(board, e.u32_of(11));
	EXPECT_EQ(1u, e.top.count(3)) << "age";
	EXPECT_EQ(0u, e.top.count(4)) << "no peer timestamp stored";

	// The minimum RTO counts only when its lock bit is set as well. 200 ms are 50 ticks of 4 ms.
	metrics[fib_metric_lock - 1] = 1u << fib_metric_rto_min;
	metrics[fib_metric_rto_min - 1] = 200;
	sock *next = connection(peer);
	tcp_metrics_apply(next);
	// The stored 400000 is 50 ms, or 12 whole ticks. The variance term is the larger of twice
	// that, 24, and the minimum of 50 ticks, so the RTO is 12 + 50 = 62.
	EXPECT_EQ(62u, inet_csk(next)->rto) << "12 + max(24, 50)";
	EXPECT_EQ(0u, tcp_sk(next)->srtt_x8_us) << "the smoothed RTT waits for a sample";
	EXPECT_EQ(10u, tcp_sk(next)->cwnd);
	EXPECT_EQ(TCP_INFINITE_SSTHRESH, tcp_sk(next)->ssthresh);

	close_after(peer, 0);
	ASSERT_EQ(0, get_peer(peer));
	EXPECT_EQ(0u, reply().vals.count(6)) << "nothing measured: the stored RTT is reset";
	sock *third = connection(peer);
	tcp_metrics_apply(third);
	// 3 s are 750 ticks at 250 a second. The entry still exists, but without an RTT it gives no
	// better start.
	EXPECT_EQ(750u, inet_csk(third)->rto) << "3 s without a sample";
	EXPECT_EQ(3000000u, tcp_sk(third)->rtt_var_us);
	EXPECT_EQ(3000000u, tcp_sk(third)->rtt_mdev_max_us);
}

TEST_F(TcpMetricsCache, LaterSamplesAndCongestionState)
{
	const be32 peer = v4(192, 168, 7, 2);
	// The steps build on each other and keep their order. The third has 160000 against a stored
	// 800000: an eighth of the difference, 80000, is taken off, which leaves 720000.
	struct {
		u32 rtt_ms;
		u32 stored_rtt;
		const char *what;
	} steps[] = {
		{50, 400000, "fresh: taken whole"},
		{100, 800000, "larger: wins at once"},
		{20, 800000 - (800000 - 160000) / 8, "smaller: averaged in by an eighth"},
	};
	for (auto &s : steps) {
		close_after(peer, s.rtt_ms);
		ASSERT_EQ(0, get_peer(peer)) << s.what;
		EXPECT_EQ(s.stored_rtt, reply().vals[6]) << s.what;
	}

	sock *sk = connection(peer);
	tcp_sk(sk)->srtt_x8_us = 160000;
	// A window of 40 above a threshold of 20 puts the connection in congestion avoidance, so the
	// save takes the branch that averages the window instead of the slow-start one.
	tcp_sk(sk)->cwnd = 40;
	tcp_sk(sk)->ssthresh = 20;
	tcp_metrics_save(sk);
	ASSERT_EQ(0, get_peer(peer));
	EXPECT_EQ(20u, reply().vals[3]) << "congestion avoidance: max(cwnd / 2, ssthresh)";
	EXPECT_EQ(25u, reply().vals[4]) << "(stored 10 from the slow-start closes + 40) / 2";

	inet_csk(sk)->backoff = 1;
	tcp_metrics_save(sk);
	ASSERT_EQ(0, get_peer(peer));
	EXPECT_EQ(0u, reply().vals.count(6)) << "an RTO backoff resets the RTT";
	EXPECT_EQ(20u, reply().vals[3]) << "and leaves the rest";

	sock *next = connection(peer);
	// More than one retransmission during the handshake is taken as a sign of loss, so the
	// connection starts with a window of 1 whatever the cache holds.
	tcp_sk(next)->retrans_total = 2;
	tcp_metrics_apply(next);
	EXPECT_EQ(20u, tcp_sk(next)->ssthresh);
	EXPECT_EQ(1u, tcp_sk(next)->cwnd) << "the handshake was retransmitted twice";
}

TEST_F(TcpMetricsCache, ALockedMetricComesFromTheRouteAndStays)
{
	const be32 peer = v4(192, 168, 7, 2);
	// The locks and values are in place before the close, because the new entry is filled from the
	// route then. The route's 80 becomes 80000 in the cache's microsecond unit, which is 10 ms,
	// and the 50 ms just measured do not replace it.
	metrics[fib_metric_lock - 1] = (1u << fib_metric_rtt) | (1u << fib_metric_cwnd);
	metrics[fib_metric_rtt - 1] = 80;  // milliseconds x 8
	metrics[fib_metric_cwnd - 1] = 7;
	close_after(peer, 50);
	ASSERT_EQ(0, get_peer(peer));
	EXPECT_EQ(80000u, reply().vals[6]) << "the route's RTT, not the connection's";
	EXPECT_EQ(7u, reply().vals[4]);
	sock *next = connection(peer);
	tcp_metrics_apply(next);
	EXPECT_EQ(7u, tcp_sk(next)->cwnd_cap) << "a locked cwnd caps the connection";
	EXPECT_EQ(7u, tcp_sk(next)->cwnd) << "initial cwnd 10, capped";
}

TEST_F(TcpMetricsCache, NothingIsSavedWithTcpNoMetricsSave)
{
	const be32 peer = v4(192, 168, 7, 2);
	// Three closes: one with saving off makes no entry, one with saving on stores 50 ms, and one
	// with it off again must leave those 50 ms untouched. The switch is global and ends at 0 for
	// the following tests.
	sysctl_tcp_no_metrics_save = 1;
	close_after(peer, 50);
	EXPECT_EQ(-ESRCH, get_peer(peer)) << "no entry made at close";
	sysctl_tcp_no_metrics_save = 0;
	close_after(peer, 50);
	sysctl_tcp_no_metrics_save = 1;
	close_after(peer, 100);
	sysctl_tcp_no_metrics_save = 0;
	ASSERT_EQ(0, get_peer(peer));
	EXPECT_EQ(400000u, reply().vals[6]) << "an entry stays as it was";
}

TEST_F(TcpMetricsCache, ASeventhPeerInAChainOfSixReusesItsOldestEntry)
{
	tcp_metrics_subsystem_exit();
	start_table(1);  // one bucket: every peer shares the chain
	for (u8 i = 1; i <= 6; i++) {
		close_after(v4(10, 0, 0, i), 10 * i);
		// The clock moves between closes so that each entry has its own stamp and the oldest is
		// unambiguous.
		net_env::advance_jiffies(10);
	}
	for (u8 i = 1; i <= 6; i++)
		EXPECT_EQ(0, get_peer(v4(10, 0, 0, i))) << "peer " << int(i);
	close_after(v4(10, 0, 0, 2), 25);  // peer 2 is stamped again: peer 1 is now the oldest
	net_env::advance_jiffies(10);
	close_after(v4(10, 0, 0, 7), 70);
	EXPECT_EQ(-ESRCH, get_peer(v4(10, 0, 0, 1))) << "the oldest entry was taken";
	ASSERT_EQ(0, get_peer(v4(10, 0, 0, 7)));
	// 70 ms x 8000. An average with the 10 ms of the entry's former owner would give another
	// number.
	EXPECT_EQ(560000u, reply().vals[6]) << "loaded fresh for the new peer";
	for (u8 i = 2; i <= 6; i++)
		EXPECT_EQ(0, get_peer(v4(10, 0, 0, i))) << "peer " << int(i) << " kept";

	request all;
	EXPECT_EQ(0, del(all));
}

TEST_F(TcpMetricsCache, AnEntryUntouchedForAnHourIsReloadedButKeepsItsFastOpenPart)
{
	const be32 peer = v4(192, 168, 7, 2);
	close_after(peer, 50);
	sock *client = connection(peer);
	// A length of 8, the cookie bytes, and false for the experimental option form.
	tcp_fastopen_cookie_data cookie = {8, {1, 2, 3, 4, 5, 6, 7, 8}, false};
	tcp_metrics_fastopen_set(client, 1400, &cookie, false, 0);
	// An hour is 60 x 60 x 250 ticks. One tick more puts the entry just past the limit.
	net_env::set_jiffies(jiffies + 60 * 60 * 250 + 1);
	ASSERT_EQ(0, get_peer(peer));
	EXPECT_EQ(400000u, reply().vals[6]) << "the get itself does not reload";
	sock *next = connection(peer);
	// This use of the entry, not the get above, notices its age and reloads it. The route holds no
	// RTT, so the RTO falls back to 750 ticks, while the MSS and cookie set earlier survive.
	tcp_metrics_apply(next);
	ASSERT_EQ(0, get_peer(peer));
	EXPECT_EQ(0u, reply().vals.count(6)) << "reloaded from the route";
	EXPECT_EQ(inet_csk(next)->rto, 750u);
	entry_view e = reply();
	ASSERT_EQ(1u, e.top.count(10));
	EXPECT_EQ((std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8}), e.top[10]);
	ASSERT_EQ(1u, e.top.count(7));
	u16 mss;
	memcpy(&mss, e.top[7].data(), 2);
	EXPECT_EQ(1400, mss);
}

TEST_F(TcpMetricsCache, TheClientsFastOpenStateAndItsSynLosses)
{
	const be32 peer = v4(192, 168, 7, 2);
	sock *sk = connection(peer);
	u16 mss = 536;
	// The -1 values and last = 1 are marks: whatever still holds them after a get was not written.
	tcp_fastopen_cookie_data cookie = {-1, {}, false};
	int losses = -1;
	unsigned long last = 1;
	tcp_metrics_fastopen_get(sk, &mss, &cookie, &losses, &last);
	EXPECT_EQ(-1, losses) << "no entry: nothing is read";

	// An MSS of 0 and a null cookie leave those parts as they are, true reports a lost SYN, and
	// the final 1 selects the experimental option form.
	tcp_metrics_fastopen_set(sk, 0, nullptr, true, 1);
	net_env::advance_jiffies(100);
	tcp_metrics_fastopen_set(sk, 0, nullptr, true, 1);
	tcp_metrics_fastopen_get(sk, &mss, &cookie, &losses, &last);
	EXPECT_EQ(2, losses) << "two lost data SYNs";
	// The clock has not moved since the second loss, so its stamp equals the current tick.
	EXPECT_EQ(jiffies, last);
	EXPECT_EQ(536, mss) << "no MSS stored: the caller's stays";
	EXPECT_EQ(0, cookie.len);
	EXPECT_TRUE(cookie.exp) << "no cookie yet, the experimental form was chosen";
	ASSERT_EQ(0, get_peer(peer));
	entry_view e = reply();
	ASSERT_EQ(1u, e.top.count(8));
	EXPECT_EQ(2, e.top[8][0]);
	EXPECT_EQ(1u, e.top.count(9)) << "the last loss's age";

	tcp_metrics_fastopen_set(sk, 1460, nullptr, false, 0);
	tcp_metrics_fastopen_get(sk, &mss, &cookie, &losses, &last);
	EXPECT_EQ(0, losses) << "a SYN that got through clears the count";
	EXPECT_EQ(0ul, last);
	EXPECT_EQ(1460, mss);

	// The successful SYN above set the count to 0, so 1024 losses go through 1023 and come back to
	// 0: the counter has ten bits.
	for (int i = 0; i < 1024; i++)
		tcp_metrics_fastopen_set(sk, 0, nullptr, true, 0);
	tcp_metrics_fastopen_get(sk, &mss, &cookie, &losses, &last);
	EXPECT_EQ(0, losses) << "the count wraps from 1023 to 0";
}

TEST_F(TcpMetricsCache, GetAnswersItsErrors)
{
	close_after(v4(192, 168, 7, 2), 50);
	// Static, so the lambda below can use it without a capture. A lambda that captures would not
	// convert to the plain function pointer in the table.
	static const u8 fifteen[15] = {};
	struct {
		const char *what;
		void (*build)(request &r);
		int error;
	} cases[] = {
		{"only a source (attribute 11)", [](request &r) { r.addr(11, board); }, -EAFNOSUPPORT},
		{"no attribute at all", [](request &) {}, -EAFNOSUPPORT},
		{"a 15-byte IPv6 destination", [](request &r) { r.put(2, fifteen, 15); }, -EINVAL},
		{"a destination not in the cache", [](request &r) { r.addr(1, v4(192, 168, 7, 99)); }, -ESRCH},
		{"the destination from another source",
		 [](request &r) { r.addr(1, v4(192, 168, 7, 2)).addr(11, v4(10, 1, 1, 1)); }, -ESRCH},
		{"destination and its source", [](request &r) { r.addr(1, v4(192, 168, 7, 2)).addr(11, board); }, 0},
	};
	for (auto &c : cases) {
		// A fresh request for each case, since attributes left from the one before would change
		// which error comes back.
		request r;
		c.build(r);
		EXPECT_EQ(c.error, get(r)) << c.what;
	}
}

TEST_F(TcpMetricsCache, DeleteByDestinationOrEverything)
{
	const be32 a = v4(192, 168, 7, 2), b = v4(192, 168, 7, 3);
	// Two entries for the same destination that differ only in their source address. The deletes
	// below tell them apart by attribute 11.
	close_after(a, 50, board);
	close_after(a, 50, v4(10, 1, 1, 1));
	close_after(b, 50);

	request one_source;
	one_source.addr(1, a).addr(11, v4(10, 1, 1, 1));
	EXPECT_EQ(0, del(one_source));
	request from_board;
	from_board.addr(1, a).addr(11, v4(10, 1, 1, 1));
	EXPECT_EQ(-ESRCH, get(from_board)) << "that source's entry went";
	EXPECT_EQ(0, get_peer(a)) << "the other source's stays";

	close_after(a, 50, v4(10, 1, 1, 1));
	request both;
	both.addr(1, a);
	EXPECT_EQ(0, del(both)) << "two entries, no source given: both go";
	EXPECT_EQ(-ESRCH, get_peer(a));
	EXPECT_EQ(-ESRCH, del(both)) << "nothing left to delete";
	EXPECT_EQ(0, get_peer(b));

	request all;
	EXPECT_EQ(0, del(all)) << "no attributes: the whole cache";
	EXPECT_EQ(-ESRCH, get_peer(b));
	net_env::run_rcu();
}

TEST_F(TcpMetricsCache, ADumpContinuesWhereTheLastBufferEnded)
{
	for (u8 i = 1; i <= 5; i++)
		close_after(v4(10, 0, 0, i), 10);
	// Keeps the position in the table between calls. The same object is passed each round, while
	// the output buffer is new.
	netlink_dump_state cb = {};
	skbuff *request_skb = alloc_skb(64, GFP_KERNEL);
	netlink_msg_header nlh = {};
	nlh.nlmsg_seq = 7;
	cb.skb = request_skb;
	cb.nlh = &nlh;
	std::vector<u32> peers;
	// At most ten rounds, so a dump that never reports its end fails the comparison below instead
	// of hanging.
	for (int round = 0; round < 10; round++) {
		skbuff *skb = alloc_skb(200, GFP_KERNEL);  // room for two messages
		int len = tcp_metrics_netlink_dump(skb, &cb);
		for (const u8 *p = skb->data; p < skb->data + skb->len;) {
			auto *msg = reinterpret_cast<const netlink_msg_header *>(p);
			EXPECT_EQ(NLM_F_MULTI, msg->nlmsg_flags);
			EXPECT_EQ(1, reinterpret_cast<const genl_msg_header *>(p + NLMSG_HDRLEN)->cmd);
			peers.push_back(parse_message(msg).u32_of(1));
			p += NLMSG_ALIGN(msg->nlmsg_len);
		}
		kfree_skb(skb);
		if (len == 0)
			break;
	}
	kfree_skb(request_skb);
	// The entries come in hash order, so both lists are sorted before comparing. Duplicates stay
	// in the list, so an entry sent twice fails as surely as a missing one.
	std::sort(peers.begin(), peers.end());
	std::vector<u32> expected;
	for (u8 i = 1; i <= 5; i++)
		expected.push_back(v4(10, 0, 0, i));
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(expected, peers) << "each entry once";
}

}  // namespace
