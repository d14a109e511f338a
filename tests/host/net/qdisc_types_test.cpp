// The simple disciplines (the fifos, blackhole, mq) on fake devices, and
// the statistics writer with the rate estimators they report through.
#include "net_packets.h"

#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "net/gen_stats.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "netlink_attr.h"
#include "preempt.h"

#include <map>

using namespace quarn;
using namespace net_test;

namespace {

// Keeps what a test makes so that TearDown can take it apart in order: the disciplines first, as
// each was allocated on a transmit queue of one of the devices, then the devices, then the base
// fixture.
struct QdiscTypes : Fixture {
	std::vector<net_env::fake_device *> devices;
	std::vector<qdisc *> made;
	void TearDown() override
	{
		for (qdisc *q : made) {
			local_bh_disable();
			qdisc_destroy(q);
			local_bh_enable();
		}
		for (auto *fd : devices)
			net_env::destroy_device(fd);
		Fixture::TearDown();
	}
	net_device *device(unsigned int txqs = 1, u32 queue_len = 1000)
	{
		// The first device is eth0 and a later one eth1, so a test gets at most two distinct names
		// from here.
		auto *fd = net_env::register_device(devices.empty() ? "eth0" : "eth1", txqs);
		// Has to be set before a fifo is made on the device: without options its init derives the
		// limit from this length.
		fd->dev->tx_queue_len = queue_len;
		devices.push_back(fd);
		return fd->dev;
	}
	// Allocates on transmit queue 0 and runs init by hand. The discipline goes into `made` even
	// when init fails, so TearDown destroys it either way; a failure shows only to a caller that
	// passes `err`.
	qdisc *make(net_device *dev, qdisc_ops *ops, netlink_attr_header *opt = nullptr, int *err = nullptr)
	{
		qdisc *q = qdisc_allocate(netdev_get_tx_queue(dev, 0), ops);
		// Comes before init because mq's init looks at the parent and refuses any place but the
		// root.
		q->parent = TC_H_ROOT;
		int e = ops->init ? ops->init(q, opt) : 0;
		if (err)
			*err = e;
		made.push_back(q);
		return q;
	}
	skbuff *packet(net_device *dev, u32 mark, u32 len = 0)
	{
		skbuff *skb = ipv4_frame({});
		skb->dev = dev;
		skb->mark = mark;
		// The tests call enqueue directly, so the length that the disciplines account by is filled
		// in here. A nonzero `len` lets a test pose as any size without building such a frame; 0
		// takes the frame's real length.
		qdisc_skb_cb_of(skb)->pkt_len = len ? len : skb->len;
		return skb;
	}
	std::vector<u32> marks(qdisc *q)
	{
		std::vector<u32> out;
		// The queue is a ring closed by its own head, so the walk ends when `next` is the head
		// seen as an skbuff. An empty queue gives null from skb_peek and so an empty vector.
		for (skbuff *skb = skb_peek(&q->queue); skb; skb = skb->next == reinterpret_cast<skbuff *>(&q->queue) ? nullptr : skb->next)
			out.push_back(skb->mark);
		return out;
	}
};

// A whole option is 8 bytes, 4 of header and 4 of limit. Tests shorten `nla_len` to present a
// truncated one.
struct limit_attr {
	netlink_attr_header h;
	u32 limit;
};

TEST_F(QdiscTypes, FifoLimitsWithoutOptions)
{
	net_device *dev = device(1, 0);
	qdisc *p = make(dev, &pfifo_qdisc_ops);
	EXPECT_EQ(1u, p->limit) << "queue length 0: one packet";
	EXPECT_TRUE(p->flags & QDISC_CAN_BYPASS);

	net_device *dev2 = device(1, 1000);
	qdisc *b = make(dev2, &bfifo_qdisc_ops);
	EXPECT_EQ(1514000u, b->limit) << "1000 x (1500 + 14)";
	EXPECT_TRUE(b->flags & QDISC_CAN_BYPASS);

	limit_attr small = {{6, TCA_OPTIONS}, 0};
	int err = 0;
	make(dev2, &pfifo_qdisc_ops, &small.h, &err);
	EXPECT_EQ(-EINVAL, err) << "two bytes of payload";
	// The limit counts bytes here, and 1000 is less than the 1514 of one full frame, so the bypass
	// flag has to stay off although the option itself is valid.
	limit_attr tiny = {{8, TCA_OPTIONS}, 1000};
	qdisc *b2 = make(dev2, &bfifo_qdisc_ops, &tiny.h, &err);
	EXPECT_EQ(0, err);
	EXPECT_EQ(1000u, b2->limit);
	EXPECT_FALSE(b2->flags & QDISC_CAN_BYPASS) << "below one full frame";
}

TEST_F(QdiscTypes, BfifoTakesAPacketThatFillsItExactly)
{
	net_device *dev = device();
	// The limit is in bytes: 200 + 100 = 300 still fits, while one byte more makes 301 and is
	// refused.
	limit_attr opt = {{8, TCA_OPTIONS}, 300};
	qdisc *q = make(dev, &bfifo_qdisc_ops, &opt.h);
	local_bh_disable();
	EXPECT_EQ(NET_XMIT_SUCCESS, q->enqueue(packet(dev, 1, 200), q));
	EXPECT_EQ(NET_XMIT_SUCCESS, q->enqueue(packet(dev, 2, 100), q)) << "backlog reaches the limit exactly";
	EXPECT_EQ(NET_XMIT_DROP, q->enqueue(packet(dev, 3, 1), q));
	EXPECT_EQ(300u, q->queue_counters.backlog);
	EXPECT_EQ(1u, q->queue_counters.drops);
	// Bytes and packets are counted when a packet leaves, not when it enters: after this the
	// counters show 200 bytes and 1 packet, and the backlog falls from 300 to 100.
	skbuff *skb = q->dequeue(q);
	EXPECT_EQ(1u, skb->mark);
	kfree_skb(skb);
	EXPECT_EQ(100u, q->queue_counters.backlog);
	EXPECT_EQ(200u, q->basic_counters.bytes);
	EXPECT_EQ(1u, q->basic_counters.packets);
	EXPECT_EQ(100u, q->ops->drop(q)) << "the tail's length";
	EXPECT_EQ(0u, q->ops->drop(q)) << "empty";
	EXPECT_EQ(1u, q->queue_counters.drops) << "drop does not count";
	local_bh_enable();
}

// With a limit of 2 the third packet pushes out packet 1 and is queued itself. The caller hears of
// the loss through NET_XMIT_CN rather than NET_XMIT_DROP, since its own packet was kept.
TEST_F(QdiscTypes, HeadDropKeepsTheNewest)
{
	net_device *dev = device();
	limit_attr opt = {{8, TCA_OPTIONS}, 2};
	qdisc *q = make(dev, &pfifo_head_drop_qdisc_ops, &opt.h);
	local_bh_disable();
	EXPECT_EQ(NET_XMIT_SUCCESS, q->enqueue(packet(dev, 1), q));
	EXPECT_EQ(NET_XMIT_SUCCESS, q->enqueue(packet(dev, 2), q));
	EXPECT_EQ(NET_XMIT_CN, q->enqueue(packet(dev, 3), q));
	EXPECT_EQ((std::vector<u32>{2, 3}), marks(q));
	EXPECT_EQ(1u, q->queue_counters.drops);
	EXPECT_EQ(2 * qdisc_pkt_len(skb_peek(&q->queue)), q->queue_counters.backlog);

	// pfifo at its limit refuses the newcomer instead.
	qdisc *p = make(dev, &pfifo_qdisc_ops, &opt.h);
	p->enqueue(packet(dev, 1), p);
	p->enqueue(packet(dev, 2), p);
	EXPECT_EQ(NET_XMIT_DROP, p->enqueue(packet(dev, 3), p));
	EXPECT_EQ((std::vector<u32>{1, 2}), marks(p));
	local_bh_enable();
}

TEST_F(QdiscTypes, FifoSetLimitChangesOnlyFifos)
{
	net_device *dev = device();
	qdisc *p = make(dev, &pfifo_qdisc_ops);
	EXPECT_EQ(0, fifo_set_limit(p, 7));
	EXPECT_EQ(7u, p->limit);
	qdisc *f = make(dev, &fq_codel_qdisc_ops);
	// Read back rather than written as a number, so the test doesn't depend on fq_codel's default.
	// The call returns 0 here too, so its result doesn't tell whether a limit was changed.
	u32 before = f->limit;
	EXPECT_EQ(0, fifo_set_limit(f, 7));
	EXPECT_EQ(before, f->limit);
}

TEST_F(QdiscTypes, BlackholeDiscardsAndCounts)
{
	net_device *dev = device();
	qdisc *q = make(dev, &blackhole_qdisc_ops);
	// Taken after the discipline exists, so the packet is the only object that comes and goes
	// before the second count. Equal counts mean that enqueue freed it, although it reported
	// success.
	long before = net_env::objects_in_use();
	local_bh_disable();
	EXPECT_EQ(NET_XMIT_SUCCESS, q->enqueue(packet(dev, 1), q));
	local_bh_enable();
	EXPECT_EQ(before, net_env::objects_in_use());
	EXPECT_EQ(1u, q->queue_counters.drops);
	EXPECT_EQ(nullptr, q->ops->dequeue(q));
}

TEST_F(QdiscTypes, MqOnFourQueuesHasFourClassesAndSumsItsChildren)
{
	net_device *dev = device(4);
	rtnl_lock();
	// Opening the device attaches its default disciplines, so the root is read only afterwards.
	EXPECT_EQ(0, dev_open(dev));
	rtnl_unlock();
	qdisc *mq = dev->root_qdisc;
	ASSERT_STREQ("mq", mq->ops->id);
	EXPECT_TRUE(mq->flags & QDISC_MQ_ROOT);
	const qdisc_class_ops *cops = mq->ops->class_ops;
	// Classes are numbered from 1, and find_class answers 0 for "no such class"; that is why both
	// 0 and 5 give 0 below. The child's counters get different values per class so that a child
	// left out or added twice changes the sums.
	for (u32 n = 1; n <= 4; n++) {
		EXPECT_EQ(n, cops->find_class(mq, n));
		qdisc *child = cops->child_qdisc(mq, n);
		EXPECT_STREQ("fq_codel", child->ops->id);
		EXPECT_EQ(TC_H_MAKE(mq->handle, n), child->parent);
		child->basic_counters.bytes = 100 * n;
		child->basic_counters.packets = n;
		child->queue_counters.drops = 1;
	}
	EXPECT_EQ(0u, cops->find_class(mq, 5));
	EXPECT_EQ(0u, cops->find_class(mq, 0));

	std::vector<unsigned long> seen;
	// `w` has to stay the first member: the callback gets a pointer to it and casts that back to
	// the whole walker. The skipped class isn't reported but still counts, hence three classes
	// seen and a count of 4.
	struct walker {
		qdisc_class_walker w;
		std::vector<unsigned long> *seen;
	} w = {{0, 1, 0, [](qdisc *, unsigned long cl, qdisc_class_walker *a) {
			reinterpret_cast<walker *>(a)->seen->push_back(cl);
			return 0;
		}},
	       &seen};
	cops->walk_classes(mq, &w.w);
	EXPECT_EQ((std::vector<unsigned long>{2, 3, 4}), seen) << "skip 1";
	EXPECT_EQ(4, w.w.count);

	// The dump is what adds the children into mq's own counters, so it has to run before they are
	// read: 100 + 200 + 300 + 400 = 1000 bytes, 1 + 2 + 3 + 4 = 10 packets, 4 drops.
	EXPECT_EQ(0, mq->ops->dump(mq, nullptr));
	EXPECT_EQ(1000u, mq->basic_counters.bytes);
	EXPECT_EQ(10u, mq->basic_counters.packets);
	EXPECT_EQ(4u, mq->queue_counters.drops);

	// Not at the root, or on one queue: refused.
	int err = 0;
	// Built without make(), which would set the root as parent. It is still added to `made` so
	// that TearDown destroys it.
	qdisc *below = qdisc_allocate(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops);
	below->parent = TC_H_MAKE(0x10000, 1);
	err = mq_qdisc_ops.init(below, nullptr);
	made.push_back(below);
	EXPECT_EQ(-EOPNOTSUPP, err);
	net_device *single = device(1);
	make(single, &mq_qdisc_ops, nullptr, &err);
	EXPECT_EQ(-EOPNOTSUPP, err);
}

// ---- Statistics ---------------------------------------------------------------------------------

struct Stats : Fixture {
	// The attributes of the nest at the buffer's start: type -> payload.
	std::map<int, std::vector<u8>> nest(skbuff *skb)
	{
		std::map<int, std::vector<u8>> out;
		auto *n = reinterpret_cast<netlink_attr_header *>(skb->data);
		// The payload length bounds the walk, and nla_next takes each attribute off it. Attributes
		// behind the nest are therefore not seen, and a type that occurs twice keeps its last
		// payload.
		int rem = nla_len(n);
		for (auto *a = static_cast<netlink_attr_header *>(nla_data(n)); nla_ok(a, rem); a = nla_next(a, &rem)) {
			auto *p = static_cast<u8 *>(nla_data(a));
			out[nla_type(a)] = std::vector<u8>(p, p + nla_len(a));
		}
		return out;
	}
};

// Copies because a byte vector promises no alignment for a u32. The four bytes from `at` have to
// lie inside `v`.
u32 word(const std::vector<u8> &v, size_t at)
{
	u32 x;
	std::memcpy(&x, v.data() + at, 4);
	return x;
}

TEST_F(Stats, A5GBpsRateAddsThe64BitRecord)
{
	qdisc_basic_counters b = {1234, 5};
	// One rate on each side of the 32-bit maximum, 4294967295. The larger is held at that maximum
	// in the old record and given in full in the 64-bit one; the smaller fits and needs no second
	// record.
	for (u64 bps : {5000000000ULL, 4000000000ULL}) {
		skbuff *skb = alloc_skb(512, GFP_KERNEL);
		gnet_rate_est64 rate = {bps, 77};
		stats_dump d;
		ASSERT_EQ(0, gnet_stats_start_copy(skb, 7, nullptr, &d));
		EXPECT_EQ(0, gnet_stats_copy_basic(&d, nullptr, &b));
		EXPECT_EQ(0, gnet_stats_copy_rate_est(&d, nullptr, &rate));
		EXPECT_EQ(0, gnet_stats_finish_copy(&d));
		auto attrs = nest(skb);
		ASSERT_EQ(16u, attrs[GNET_STATS_BASIC].size());
		EXPECT_EQ(1234u, word(attrs[GNET_STATS_BASIC], 0));
		EXPECT_EQ(5u, word(attrs[GNET_STATS_BASIC], 8));
		// The last word is padding behind the 64-bit byte count and the packet count, and has to
		// be written as zero.
		EXPECT_EQ(0u, word(attrs[GNET_STATS_BASIC], 12));
		ASSERT_EQ(8u, attrs[GNET_STATS_RATE_EST].size());
		EXPECT_EQ(77u, word(attrs[GNET_STATS_RATE_EST], 4));
		if (bps > 0xFFFFFFFFULL) {
			EXPECT_EQ(0xFFFFFFFFu, word(attrs[GNET_STATS_RATE_EST], 0));
			ASSERT_EQ(16u, attrs[GNET_STATS_RATE_EST64].size());
			u64 v;
			std::memcpy(&v, attrs[GNET_STATS_RATE_EST64].data(), 8);
			EXPECT_EQ(bps, v);
		} else {
			EXPECT_EQ(bps, word(attrs[GNET_STATS_RATE_EST], 0));
			// Uses count() because operator[] would insert the missing type.
			EXPECT_EQ(0u, attrs.count(GNET_STATS_RATE_EST64));
		}
		EXPECT_EQ(0, preempt_count()) << "the lock is released";
		kfree_skb(skb);
	}
}

TEST_F(Stats, FlatRecordAndApplicationCopy)
{
	skbuff *skb = alloc_skb(512, GFP_KERNEL);
	qdisc_basic_counters b = {10, 2};
	// The length 9 stored here differs on purpose from the 6 passed to gnet_stats_copy_queue: both
	// records must show the argument.
	qdisc_queue_counters q = {9, 100, 3, 4, 5};
	u32 app = 0xabcd;
	stats_dump d;
	ASSERT_EQ(0, gnet_stats_start_copy_compat(skb, 7, 3, 4, nullptr, &d));
	EXPECT_EQ(0, gnet_stats_copy_basic(&d, nullptr, &b));
	EXPECT_EQ(0, gnet_stats_copy_queue(&d, nullptr, &q, 6));
	EXPECT_EQ(0, gnet_stats_copy_app(&d, &app, 4));
	EXPECT_EQ(0, gnet_stats_finish_copy(&d));
	auto attrs = nest(skb);
	EXPECT_EQ(6u, word(attrs[GNET_STATS_QUEUE], 0)) << "the given queue length";
	EXPECT_EQ(100u, word(attrs[GNET_STATS_QUEUE], 4));
	// Behind the nest: the flat record (3) and the copy (4).
	auto *n = reinterpret_cast<netlink_attr_header *>(skb->data);
	auto *flat = reinterpret_cast<netlink_attr_header *>(skb->data + NLA_ALIGN(n->nla_len));
	EXPECT_EQ(3, nla_type(flat));
	ASSERT_EQ(40, nla_len(flat));
	gnet_stats_compat c;
	std::memcpy(&c, nla_data(flat), 40);
	EXPECT_EQ(10u, c.bytes);
	EXPECT_EQ(2u, c.packets);
	EXPECT_EQ(3u, c.drops);
	EXPECT_EQ(6u, c.qlen);
	EXPECT_EQ(100u, c.backlog);
	EXPECT_EQ(5u, c.overlimits);
	auto *copy = reinterpret_cast<netlink_attr_header *>(reinterpret_cast<u8 *>(flat) + NLA_ALIGN(flat->nla_len));
	EXPECT_EQ(4, nla_type(copy));
	EXPECT_EQ(app, nla_get_u32(copy));
	kfree_skb(skb);
}

TEST_F(Stats, NoRoomForTheQueueReleasesEverything)
{
	long before = net_env::objects_in_use();
	skbuff *skb = alloc_skb(64, GFP_KERNEL);
	// Leaves 24 bytes of room. The nest's header takes 4 and the application attribute 8, so 12
	// remain, too few for the queue record.
	skb_reserve(skb, static_cast<int>(skb_tailroom(skb)) - 24);
	qdisc_queue_counters q = {};
	u32 app = 1;
	stats_dump d;
	ASSERT_EQ(0, gnet_stats_start_copy_compat(skb, 7, 0, 4, nullptr, &d));
	EXPECT_EQ(0, gnet_stats_copy_app(&d, &app, 4));
	EXPECT_EQ(-1, gnet_stats_copy_queue(&d, nullptr, &q, 0));
	EXPECT_EQ(0, preempt_count());
	// The application data is held back for the attribute behind the nest. The failed copy has to
	// give it up at once, as no finish call follows.
	EXPECT_EQ(nullptr, d.app_copy);
	kfree_skb(skb);
	EXPECT_EQ(before, net_env::objects_in_use());
}

TEST_F(Stats, EstimatorParametersAndTheFirstSample)
{
	qdisc_basic_counters b = {};
	gnet_rate_est64 rate = {};
	struct {
		netlink_attr_header h;
		gnet_estimator_params p;
		u8 pad[2];
	} opt = {{6, 5}, {4, 0}, {}};
	EXPECT_EQ(-EINVAL, gen_new_estimator(&b, nullptr, &rate, nullptr, &opt.h)) << "period index 4";
	opt.h.nla_len = 5;
	// A valid index, so that only the short payload can cause the next refusal.
	opt.p.period_index = -2;
	EXPECT_EQ(-EINVAL, gen_new_estimator(&b, nullptr, &rate, nullptr, &opt.h)) << "a 1-byte payload";
	opt.h.nla_len = 6;
	rtnl_lock();
	EXPECT_FALSE(gen_estimator_active(&b, &rate));
	// Without an estimator the rate is not written.
	skbuff *skb = alloc_skb(256, GFP_KERNEL);
	stats_dump d;
	gnet_stats_start_copy(skb, 7, nullptr, &d);
	// Passing the counters makes the writer ask whether an estimator runs on them; with null, as
	// in the 5 GB/s test, the rate is written unasked.
	gnet_stats_copy_rate_est(&d, &b, &rate);
	gnet_stats_finish_copy(&d);
	EXPECT_EQ(4u, skb->len) << "an empty nest";
	kfree_skb(skb);

	ASSERT_EQ(0, gen_new_estimator(&b, nullptr, &rate, nullptr, &opt.h));
	EXPECT_TRUE(gen_estimator_active(&b, &rate));
	rtnl_unlock();
	b.bytes += 1000;
	b.packets += 10;
	// One period at index -2 is a quarter of a second: 1000 bytes and 10 packets in it make 4000
	// bytes and 40 packets a second.
	net_env::advance_jiffies(62);
	EXPECT_EQ(4000u, rate.bps) << "(128000 + 15) / 32";
	EXPECT_EQ(40u, rate.pps);
	// The estimator writes into `rate` on this stack frame, so it has to be gone before the test
	// returns.
	gen_kill_estimator(&b, &rate);
	rtnl_lock();
	EXPECT_FALSE(gen_estimator_active(&b, &rate));
	rtnl_unlock();
	b.bytes += 1000;
	net_env::advance_jiffies(62);
	EXPECT_EQ(4000u, rate.bps) << "a killed estimator writes nothing";
	// Lets frees deferred through RCU happen before the base fixture's teardown.
	net_env::run_rcu();
}

}  // namespace
