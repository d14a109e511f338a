// fq_codel: its defaults as a dump reports them, the packet limit and
// the fattest flow, flow selection by priority, option changes, and the
// CoDel controller on one standing queue (dropping, ECN marking, the lone
// packet).
#include "net_packets.h"

#include "interrupt.h"
#include "net/gen_stats.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "netlink_attr.h"

#include <map>

using namespace quarn;
using namespace net_test;

namespace {

struct FqCodel : Fixture {
	net_env::fake_device *fd = nullptr;
	qdisc *q = nullptr;
	void SetUp() override
	{
		Fixture::SetUp();
		fd = net_env::register_device("eth0");
		rtnl_lock();
		dev_open(fd->dev);
		rtnl_unlock();
		q = netdev_get_tx_queue(fd->dev, 0)->qdisc;
		ASSERT_STREQ("fq_codel", q->ops->id);
		local_bh_disable();
	}
	void TearDown() override
	{
		qdisc_reset(q);
		local_bh_enable();
		net_env::destroy_device(fd);
		Fixture::TearDown();
	}
	int enqueue(const ipv4_spec &spec, u32 mark = 0, u32 priority = 0)
	{
		skbuff *skb = ipv4_frame(spec);
		skb->dev = fd->dev;
		skb->mark = mark;
		skb->priority = priority;
		qdisc_skb_cb_of(skb)->pkt_len = skb->len;
		return q->enqueue(skb, q);
	}
	// Dequeues one packet; its mark, or -1 for none. keep: the packet.
	long dequeue(skbuff **keep = nullptr)
	{
		skbuff *skb = q->dequeue(q);
		if (!skb)
			return -1;
		long mark = skb->mark;
		if (keep)
			*keep = skb;
		else
			kfree_skb(skb);
		return mark;
	}
	// The options as a dump puts them: (type, value) in order.
	std::vector<std::pair<u16, u32>> dump()
	{
		skbuff *skb = alloc_skb(512, GFP_KERNEL);
		int len = q->ops->dump(q, skb);
		EXPECT_EQ(static_cast<int>(skb->len), len);
		std::vector<std::pair<u16, u32>> out;
		auto *opts = reinterpret_cast<netlink_attr_header *>(skb->data);
		EXPECT_EQ(TCA_OPTIONS, nla_type(opts));
		int rem = nla_len(opts);
		for (auto *a = static_cast<netlink_attr_header *>(nla_data(opts)); nla_ok(a, rem); a = nla_next(a, &rem)) {
			u32 v;
			std::memcpy(&v, nla_data(a), 4);
			out.push_back({static_cast<u16>(nla_type(a)), v});
		}
		kfree_skb(skb);
		return out;
	}
	int change(const std::vector<std::pair<u16, u32>> &attrs)
	{
		std::vector<u8> buf(4 + attrs.size() * 8);
		u16 outer[2] = {static_cast<u16>(buf.size()), TCA_OPTIONS};
		std::memcpy(buf.data(), outer, 4);
		for (size_t i = 0; i < attrs.size(); i++) {
			u16 hdr[2] = {8, attrs[i].first};
			std::memcpy(&buf[4 + i * 8], hdr, 4);
			std::memcpy(&buf[8 + i * 8], &attrs[i].second, 4);
		}
		rtnl_lock();
		int err = q->ops->change(q, reinterpret_cast<netlink_attr_header *>(buf.data()));
		rtnl_unlock();
		return err;
	}
};

using attrs = std::vector<std::pair<u16, u32>>;

TEST_F(FqCodel, DefaultsAsADumpReportsThem)
{
	// target, limit, interval, ecn, quantum, flows: times in µs.
	EXPECT_EQ((attrs{{1, 4999}, {2, 1024}, {3, 99999}, {4, 1}, {6, 1514}, {5, 1024}}), dump());
	EXPECT_EQ(-EINVAL, change({{5, 512}})) << "flows only before the flow array exists";
	EXPECT_EQ(0, change({{6, 100}}));
	EXPECT_EQ((attrs{{1, 4999}, {2, 1024}, {3, 99999}, {4, 1}, {6, 256}, {5, 1024}}), dump())
		<< "quantum raised to 256";
	EXPECT_EQ(0, change({{1, 2000}, {4, 0}}));
	EXPECT_EQ(1999u, dump()[0].second) << "2000 µs in 1024-ns units and back";
	EXPECT_EQ(0u, dump()[3].second);
}

TEST_F(FqCodel, OverTheLimitTheFlowWithTheMostBytesLosesItsHead)
{
	ipv4_spec one;
	for (u32 i = 1; i <= 1024; i++)
		ASSERT_EQ(NET_XMIT_SUCCESS, enqueue(one, i));
	EXPECT_EQ(NET_XMIT_CN, enqueue(one, 1025)) << "the packet's own flow lost its oldest";
	EXPECT_EQ(1024u, qdisc_qlen(q));
	EXPECT_EQ(1u, q->queue_counters.drops);
	EXPECT_EQ(2, dequeue());
	qdisc_reset(q);

	// A fatter other flow loses its head instead, and the caller hears
	// success. Flows chosen by priority: minor n is flow n - 1.
	ipv4_spec big, small;
	big.payload = 1400;
	small.payload = 0;
	for (u32 i = 1; i <= 40; i++)
		ASSERT_EQ(NET_XMIT_SUCCESS, enqueue(big, 10000 + i, TC_H_MAKE(0, 2)));
	for (u32 i = 1; i <= 984; i++)
		ASSERT_EQ(NET_XMIT_SUCCESS, enqueue(small, i, TC_H_MAKE(0, 1)));
	EXPECT_EQ(NET_XMIT_SUCCESS, enqueue(small, 985, TC_H_MAKE(0, 1)));
	EXPECT_EQ(1024u, qdisc_qlen(q));
	int bigs = 0, smalls = 0;
	long first_big = 0;
	for (long m; (m = dequeue()) >= 0;) {
		if (m > 10000) {
			if (!bigs++)
				first_big = m;
		} else {
			smalls++;
		}
	}
	EXPECT_EQ(39, bigs);
	EXPECT_EQ(10002, first_big) << "the head went";
	EXPECT_EQ(985, smalls);
}

int record_class(qdisc *, unsigned long cl, qdisc_class_walker *w)
{
	w->count += static_cast<int>(cl) << 16;
	return 0;
}

TEST_F(FqCodel, APriorityWithTheQdiscsMajorPicksTheFlow)
{
	qdisc_class_walker w = {0, 0, 0, record_class};
	EXPECT_EQ(NET_XMIT_SUCCESS, enqueue({}, 0, TC_H_MAKE(0, 5)));
	q->ops->class_ops->walk_classes(q, &w);
	EXPECT_EQ((5 << 16) + 1024, w.count) << "class 5 (flow 4) active, 1024 flows walked";
	qdisc_reset(q);
	// Minor 0 or above the flow count: the hash chooses.
	for (u32 prio : {TC_H_MAKE(0, 0), TC_H_MAKE(0, 1025), TC_H_MAKE(0x10000, 5)}) {
		qdisc_class_walker all = {0, 0, 0, record_class};
		enqueue({}, 0, prio);
		q->ops->class_ops->walk_classes(q, &all);
		qdisc_class_walker hashed = {0, 0, 0, record_class};
		qdisc_reset(q);
		enqueue({}, 0, 0);
		q->ops->class_ops->walk_classes(q, &hashed);
		EXPECT_EQ(hashed.count, all.count) << std::hex << prio;
		qdisc_reset(q);
	}
}

// The statistics of class cl as a class dump writes them: the nest's
// records by type, then the flat record (3) and the application copy (4).
std::map<int, std::vector<u8>> class_stats(qdisc *q, unsigned long cl)
{
	std::map<int, std::vector<u8>> out;
	skbuff *skb = alloc_skb(512, GFP_KERNEL);
	stats_dump d;
	EXPECT_EQ(0, gnet_stats_start_copy_compat(skb, 7, 3, 4, nullptr, &d));
	EXPECT_EQ(0, q->ops->class_ops->dump_class_stats(q, cl, &d));
	EXPECT_EQ(0, gnet_stats_finish_copy(&d));
	int rem = static_cast<int>(skb->len);
	for (auto *a = reinterpret_cast<netlink_attr_header *>(skb->data); nla_ok(a, rem); a = nla_next(a, &rem)) {
		auto *p = static_cast<u8 *>(nla_data(a));
		if (nla_type(a) != 7) {
			out[100 + nla_type(a)] = std::vector<u8>(p, p + nla_len(a));
			continue;
		}
		int nrem = nla_len(a);
		for (auto *n = static_cast<netlink_attr_header *>(nla_data(a)); nla_ok(n, nrem); n = nla_next(n, &nrem)) {
			auto *np = static_cast<u8 *>(nla_data(n));
			out[nla_type(n)] = std::vector<u8>(np, np + nla_len(n));
		}
	}
	kfree_skb(skb);
	return out;
}

u32 word_at(const std::vector<u8> &v, size_t at)
{
	u32 x = 0;
	if (v.size() >= at + 4)
		std::memcpy(&x, v.data() + at, 4);
	return x;
}

TEST_F(FqCodel, AFlowsClassStatisticsCountItsPackets)
{
	// Three packets in flow 4 (class 5), one in flow 0 (class 1).
	for (u32 i = 0; i < 3; i++)
		ASSERT_EQ(NET_XMIT_SUCCESS, enqueue({}, i, TC_H_MAKE(0, 5)));
	ASSERT_EQ(NET_XMIT_SUCCESS, enqueue({}, 9, TC_H_MAKE(0, 1)));
	skbuff *probe = ipv4_frame({});
	const u32 len = probe->len;
	kfree_skb(probe);
	auto st = class_stats(q, 5);
	ASSERT_EQ(20u, st[GNET_STATS_QUEUE].size());
	EXPECT_EQ(3u, word_at(st[GNET_STATS_QUEUE], 0)) << "queue length: the flow's packets";
	EXPECT_EQ(3 * len, word_at(st[GNET_STATS_QUEUE], 4)) << "backlog: the flow's bytes";
	EXPECT_EQ(0u, word_at(st[GNET_STATS_QUEUE], 8)) << "drops: none charged to it";
	EXPECT_EQ(3u, word_at(st[103], 28)) << "the flat record's queue length";
	ASSERT_EQ(28u, st[GNET_STATS_APP].size());
	EXPECT_EQ(1u, word_at(st[GNET_STATS_APP], 0)) << "kind 1: a flow's";
	EXPECT_EQ(1514u, word_at(st[GNET_STATS_APP], 4)) << "deficit: a whole quantum";
	EXPECT_EQ(st[GNET_STATS_APP], st[104]) << "the application copy";
	EXPECT_EQ(1u, word_at(class_stats(q, 1)[GNET_STATS_QUEUE], 0));

	// Outside 1..flows: zero queue statistics and no flow record.
	for (unsigned long cl : {0ul, 1025ul}) {
		auto none = class_stats(q, cl);
		EXPECT_EQ(std::vector<u8>(20, 0), none[GNET_STATS_QUEUE]) << cl;
		EXPECT_EQ(0u, none.count(GNET_STATS_APP)) << cl;
	}
}

TEST_F(FqCodel, ALowerLimitDropsTheExcessAtOnce)
{
	for (u32 i = 0; i < 10; i++)
		enqueue({}, i);
	EXPECT_EQ(0, change({{2, 5}}));
	EXPECT_EQ(5u, qdisc_qlen(q));
	EXPECT_EQ(5, dequeue()) << "from the head";
}

// One flow with a standing queue: a packet every millisecond, each
// waiting `standing` ms. Returns the ms at which CoDel first dropped or
// marked (-1: never within `until` ms); marked collects the TOS bits of
// the packets that came out.
long standing_queue(FqCodel *t, ipv4_spec spec, int standing, int until, std::vector<u8> *tos = nullptr)
{
	constexpr ktime MS = 1000000;
	spec.payload = 1000;
	for (int i = 0; i < standing; i++) {
		t->enqueue(spec);
		net_env::advance_clock_ns(MS);
	}
	long first = -1;
	for (int ms = standing; ms < until; ms++) {
		t->enqueue(spec);
		u32 drops = t->q->queue_counters.drops;
		skbuff *skb = nullptr;
		t->dequeue(&skb);
		if (skb) {
			u8 *ip = ip_header(skb);
			if (tos)
				tos->push_back(ip[1] & 3);
			EXPECT_EQ(0, ip_fast_csum(ip, 5)) << "the header checksum stays valid";
			if (first < 0 && (ip[1] & 3) == 3)
				first = ms;
			kfree_skb(skb);
		}
		if (first < 0 && t->q->queue_counters.drops != drops)
			first = ms;
		net_env::advance_clock_ns(MS);
	}
	return first;
}

TEST_F(FqCodel, SixMillisecondsForAHundredStartsDropping)
{
	long first = standing_queue(this, {}, 6, 200);
	EXPECT_GT(first, 105) << "not before the interval has passed";
	EXPECT_LT(first, 112);
}

TEST_F(FqCodel, EcnCapablePacketsAreMarkedInstead)
{
	ipv4_spec ect0;
	ect0.tos = 0x02;
	std::vector<u8> tos;
	long first = standing_queue(this, ect0, 6, 200, &tos);
	EXPECT_GT(first, 105);
	EXPECT_LT(first, 112);
	EXPECT_EQ(0u, q->queue_counters.drops) << "marked, not dropped";
	EXPECT_EQ(2, tos.front()) << "ECT(0) before";
}

TEST_F(FqCodel, ALonePacketIsNeverDropped)
{
	for (int i = 0; i < 20; i++) {
		enqueue({});
		net_env::advance_clock_ns(1000000000);
		EXPECT_EQ(0, dequeue()) << "after a second, round " << i;
	}
	EXPECT_EQ(0u, q->queue_counters.drops);
	EXPECT_EQ(-1, dequeue());
}

}  // namespace
