// The packet scheduler core and its services: default disciplines at
// activation, the carrier, the requeue slot of a busy driver, the dead
// loop, the transmit watchdog, size and rate tables, class hashes and the
// tree helpers.
#include "net_packets.h"

#include "err.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "netlink_attr.h"
#include "timer.h"

using namespace quarn;
using namespace net_test;

namespace {

class Sched : public Fixture {};

void open(net_device *dev)
{
	rtnl_lock();
	EXPECT_EQ(0, dev_open(dev));
	rtnl_unlock();
}

skbuff *frame_for(net_device *dev, u32 mark = 0)
{
	skbuff *skb = ipv4_frame({});
	skb->dev = dev;
	skb->mark = mark;
	return skb;
}

TEST_F(Sched, ASingleQueueDeviceGetsOneFqCodelAsItsRoot)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	net_device *dev = fd->dev;
	netdev_tx_queue *txq = netdev_get_tx_queue(dev, 0);
	EXPECT_EQ(&noop_qdisc, dev->root_qdisc) << "registered: noop everywhere";
	EXPECT_EQ(&noop_qdisc, txq->qdisc);
	open(dev);
	qdisc *q = txq->qdisc;
	EXPECT_STREQ("fq_codel", q->ops->id);
	EXPECT_EQ(q, txq->standby_qdisc);
	EXPECT_EQ(q, dev->root_qdisc);
	EXPECT_EQ(QDISC_ONE_TXQUEUE | QDISC_NO_PARENT | QDISC_CAN_BYPASS, q->flags);
	EXPECT_EQ(TC_H_ROOT, q->parent);
	EXPECT_EQ(0u, q->handle);
	EXPECT_EQ(2, atomic_read(&q->refcount)) << "the queue's and the root's";
	EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(q) % 64);
	EXPECT_EQ(0u, (reinterpret_cast<uintptr_t>(qdisc_priv(q)) - reinterpret_cast<uintptr_t>(q)) % 64);

	// Down and up again: the configured qdisc survives.
	rtnl_lock();
	dev_close(dev);
	EXPECT_EQ(&noop_qdisc, txq->qdisc);
	EXPECT_EQ(q, txq->standby_qdisc);
	EXPECT_TRUE(test_bit(QDISC_STATE_DEACTIVATED, &q->state));
	EXPECT_EQ(0, dev_open(dev));
	rtnl_unlock();
	EXPECT_EQ(q, txq->qdisc);
	EXPECT_FALSE(test_bit(QDISC_STATE_DEACTIVATED, &q->state));
	net_env::destroy_device(fd);
}

TEST_F(Sched, QueueLengthZeroMeansNoQueueAndNoWatchdog)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	fd->ops.tx_watchdog_expired = [](net_device *) {};
	fd->dev->tx_queue_len = 0;
	open(fd->dev);
	EXPECT_EQ(&noqueue_qdisc, netdev_get_tx_queue(fd->dev, 0)->qdisc);
	EXPECT_FALSE(timer_pending(&fd->dev->watchdog_timer));

	net_env::fake_device *fd2 = net_env::register_device("eth1");
	fd2->ops.tx_watchdog_expired = [](net_device *) {};
	open(fd2->dev);
	EXPECT_TRUE(timer_pending(&fd2->dev->watchdog_timer)) << "a queueing device is watched";
	net_env::destroy_device(fd);
	net_env::destroy_device(fd2);
}

TEST_F(Sched, WithoutCarrierActivationWaitsForTheLinkWatch)
{
	net_env::fake_device *fd = net_env::alloc_device("eth0");
	net_device *dev = fd->dev;
	netif_carrier_off(dev);
	EXPECT_EQ(0, register_netdev(dev));
	fd->registered = true;
	open(dev);
	netdev_tx_queue *txq = netdev_get_tx_queue(dev, 0);
	EXPECT_EQ(&noop_qdisc, txq->qdisc);
	EXPECT_STREQ("fq_codel", txq->standby_qdisc->ops->id) << "attached, not active";
	skbuff *skb = frame_for(dev);
	EXPECT_EQ(NET_XMIT_CN, dev_queue_xmit(skb)) << "noop drops";
	netif_carrier_on(dev);
	EXPECT_EQ(&noop_qdisc, txq->qdisc) << "the link watch completes it";
	net_env::run_timers();
	EXPECT_EQ(txq->standby_qdisc, txq->qdisc) << "at once: the first carrier-on is urgent";
	EXPECT_EQ(IF_OPER_UP, dev->operstate);
	net_env::destroy_device(fd);
}

TEST_F(Sched, ABusyDriverLeavesTheWholeChainInTheRequeueSlot)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	net_device *dev = fd->dev;
	open(dev);
	netdev_tx_queue *txq = netdev_get_tx_queue(dev, 0);
	qdisc *q = txq->qdisc;
	// Room in the byte limit for a bulk dequeue of all three.
	txq->dql.adjusted_limit = 100000;
	local_bh_disable();
	for (u32 i = 1; i <= 3; i++)
		EXPECT_EQ(NET_XMIT_SUCCESS, q->enqueue(frame_for(dev, i), q));
	local_bh_enable();
	EXPECT_EQ(3u, qdisc_qlen(q));
	// As drivers do: full, the queue is stopped before busy is answered.
	fd->tx_result = NETDEV_TX_BUSY;
	fd->on_transmit = [](net_env::fake_device *f, skbuff *) { netif_stop_queue(f->dev); };
	local_bh_disable();
	ASSERT_TRUE(qdisc_run_begin(q));
	qdisc_run_loop(q);
	EXPECT_EQ(1, fd->transmits) << "the first was refused";
	ASSERT_NE(nullptr, q->requeue);
	int chained = 0;
	for (skbuff *skb = q->requeue; skb; skb = skb->next)
		chained++;
	EXPECT_EQ(3, chained);
	EXPECT_EQ(1u, qdisc_qlen(q)) << "the slot counts once";
	EXPECT_EQ(1u, q->queue_counters.requeues);
	EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &q->state)) << "rescheduled";
	local_bh_enable();

	// Stopped: the slot waits. Open again: the chain goes first.
	fd->tx_result = NETDEV_TX_OK;
	fd->on_transmit = nullptr;
	net_env::run_softirqs();
	EXPECT_EQ(1, fd->transmits);
	netif_tx_wake_queue(txq);
	net_env::run_softirqs();
	ASSERT_EQ(3u, fd->sent.size());
	for (u32 i = 0; i < 3; i++)
		EXPECT_EQ(i + 1, fd->sent[i]->mark);
	EXPECT_EQ(0u, qdisc_qlen(q));
	EXPECT_EQ(nullptr, q->requeue);
	net_env::destroy_device(fd);
}

TEST_F(Sched, LockedByItsOwnProcessorIsADeadLoop)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	net_device *dev = fd->dev;
	dev->features |= NETIF_F_LLTX;
	open(dev);
	netdev_tx_queue *txq = netdev_get_tx_queue(dev, 0);
	qdisc *q = txq->qdisc;
	fd->tx_result = NETDEV_TX_LOCKED;
	net_env::clear_log();
	txq->tx_lock_owner = 0;
	local_bh_disable();
	EXPECT_EQ(0, qdisc_xmit_direct(frame_for(dev), q, dev, txq, false)) << "the queue length";
	txq->tx_lock_owner = -1;
	EXPECT_EQ(0u, softnet.tx_collision_count);
	// Held by no one: a collision, and the packet waits.
	EXPECT_EQ(0, qdisc_xmit_direct(frame_for(dev), q, dev, txq, false));
	EXPECT_TRUE(net_env::log_has("Dead loop on netdevice eth0, fix it urgently!"));
	EXPECT_EQ(1u, softnet.tx_collision_count);
	EXPECT_NE(nullptr, q->requeue);
	softnet.tx_collision_count = 0;
	qdisc_reset(q);
	local_bh_enable();
	net_env::destroy_device(fd);
}

TEST_F(Sched, APacketValidationConsumesIsNotRequeued)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	net_device *dev = fd->dev;
	open(dev);
	netdev_tx_queue *txq = netdev_get_tx_queue(dev, 0);
	qdisc *q = txq->qdisc;
	// A checksum the device cannot fill in, whose field lies beyond the
	// linear part: the software checksum fails and the packet is dropped.
	skbuff *skb = frame_for(dev);
	skb->checksum_state = CHECKSUM_PARTIAL;
	skb->csum_start = static_cast<u16>(skb_headroom(skb) + skb->len);
	skb->csum_offset = 16;
	local_bh_disable();
	EXPECT_EQ(0, qdisc_xmit_direct(skb, q, dev, txq, true));
	local_bh_enable();
	EXPECT_EQ(nullptr, q->requeue);
	EXPECT_EQ(0u, qdisc_qlen(q));
	EXPECT_EQ(0u, q->queue_counters.requeues);
	EXPECT_EQ(0, fd->transmits);
	net_env::destroy_device(fd);
}

TEST_F(Sched, TheWatchdogCallsTheDriverOncePerExpiry)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	net_device *dev = fd->dev;
	fd->ops.tx_watchdog_expired = [](net_device *d) { net_env::fake_of(d)->calls++; };
	EXPECT_EQ(0, dev->watchdog_timeout);
	open(dev);
	EXPECT_EQ(1250, dev->watchdog_timeout) << "5 s at 250 Hz";
	EXPECT_TRUE(timer_pending(&dev->watchdog_timer));
	EXPECT_EQ(0u, dev->watchdog_timer.expires % HZ) << "on a whole second";
	netdev_tx_queue *txq = netdev_get_tx_queue(dev, 0);
	netif_tx_stop_queue(txq);
	txq->tx_start_jiffies = static_cast<u32>(jiffies - 1);
	// Stalled from now on: the first expiry, 1250 jiffies on, finds the
	// queue stopped for longer than the period; then each expiry once.
	int refs = netdev_refcnt_read(dev);
	net_env::advance_jiffies(1250 + HZ);
	EXPECT_EQ(1, fd->calls);
	net_env::advance_jiffies(1250);
	EXPECT_EQ(2, fd->calls);
	EXPECT_EQ(2u, txq->tx_timeout);
	EXPECT_EQ(refs, netdev_refcnt_read(dev)) << "one reference for the armed timer";
	netif_tx_start_queue(txq);
	net_env::advance_jiffies(1300);
	EXPECT_EQ(2, fd->calls) << "running queues are not reported";
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
	EXPECT_EQ(refs - 1, netdev_refcnt_read(dev)) << "the timer's reference went with it";
	net_env::destroy_device(fd);
}

// A size-table attribute: the specification, then tsize entries.
std::vector<u8> stab_attr(const tc_sizespec &spec, const std::vector<u16> &table)
{
	std::vector<u8> buf(4 + 4 + 24 + 4 + table.size() * 2 + 4, 0);
	auto put = [&](size_t at, u16 type, const void *data, size_t len) {
		u16 hdr[2] = {static_cast<u16>(4 + len), type};
		std::memcpy(&buf[at], hdr, 4);
		std::memcpy(&buf[at + 4], data, len);
		return at + 4 + ((len + 3) & ~size_t(3));
	};
	size_t end = put(4, TCA_STAB_BASE, &spec, sizeof(spec));
	if (!table.empty())
		end = put(end, TCA_STAB_DATA, table.data(), table.size() * 2);
	u16 outer[2] = {static_cast<u16>(end), 1};
	std::memcpy(buf.data(), outer, 4);
	buf.resize(end);
	return buf;
}

u32 scheduled_len(const qdisc_size_table *stab, unsigned int len)
{
	skbuff *skb = alloc_skb(len, GFP_KERNEL);
	skb_put(skb, len);
	qdisc_calculate_pkt_len(skb, stab);
	u32 result = qdisc_pkt_len(skb);
	kfree_skb(skb);
	return result;
}

TEST_F(Sched, SizeTablesRewriteTheAccountedLength)
{
	tc_sizespec spec = {};
	spec.cell_log = 6;
	spec.tsize = 4;
	std::vector<u8> attr = stab_attr(spec, {100, 200, 300, 400});
	auto *nla = reinterpret_cast<netlink_attr_header *>(attr.data());
	qdisc_size_table *stab = qdisc_size_table_get(nla);
	ASSERT_FALSE(IS_ERR(stab));
	EXPECT_EQ(100u, scheduled_len(stab, 10));
	EXPECT_EQ(500u, scheduled_len(stab, 300)) << "slot 4 of 4: 400 x 1 + 100";
	EXPECT_EQ(stab, qdisc_size_table_get(nla)) << "the same table is shared";
	EXPECT_EQ(2, stab->refcnt);
	qdisc_put_stab(stab);
	qdisc_put_stab(stab);

	tc_sizespec bare = {};
	bare.overhead = -20;
	std::vector<u8> attr2 = stab_attr(bare, {});
	qdisc_size_table *min = qdisc_size_table_get(reinterpret_cast<netlink_attr_header *>(attr2.data()));
	ASSERT_FALSE(IS_ERR(min));
	EXPECT_EQ(1u, scheduled_len(min, 10)) << "at least 1";
	qdisc_put_stab(min);

	// Entries that do not match tsize are refused.
	spec.tsize = 5;
	std::vector<u8> wrong = stab_attr(spec, {100, 200, 300, 400});
	EXPECT_EQ(-EINVAL, PTR_ERR(qdisc_size_table_get(reinterpret_cast<netlink_attr_header *>(wrong.data()))));
	net_env::run_rcu();
}

TEST_F(Sched, RatesAndRateTables)
{
	psched_ratecfg r;
	tc_ratespec spec = {};
	psched_ratecfg_precompute(&r, &spec, 0);
	EXPECT_EQ(1u, r.mult);
	EXPECT_EQ(0u, r.shift);
	spec.rate = 125000000;	// 1 Gbit/s: 8 ns a byte
	spec.linklayer = 0x11;
	psched_ratecfg_precompute(&r, &spec, 0);
	EXPECT_EQ(1u, r.linklayer);
	EXPECT_TRUE(r.mult & (1u << 31));
	EXPECT_EQ(12000u, static_cast<u32>((1500ULL * r.mult) >> r.shift));
	psched_ratecfg_precompute(&r, &spec, 250000000);
	EXPECT_EQ(250000000u, r.rate_bytes_ps) << "the larger of the two";

	std::vector<u8> buf(4 + 1024, 0);
	u16 hdr[2] = {4 + 1020, 1};
	std::memcpy(buf.data(), hdr, 4);
	tc_ratespec rs = {};
	rs.rate = 1000;
	rs.cell_log = 3;
	EXPECT_EQ(nullptr, qdisc_get_rtab(&rs, reinterpret_cast<netlink_attr_header *>(buf.data())))
		<< "1020 bytes";
	hdr[0] = 4 + 1024;
	std::memcpy(buf.data(), hdr, 4);
	u32 one = 7;
	std::memcpy(&buf[4], &one, 4);
	qdisc_rate_table *rtab = qdisc_get_rtab(&rs, reinterpret_cast<netlink_attr_header *>(buf.data()));
	ASSERT_NE(nullptr, rtab);
	EXPECT_EQ(TC_LINKLAYER_ETHERNET, rs.linklayer) << "detected for an unaware table";
	qdisc_put_rtab(rtab);
}

struct test_class {
	qdisc_class_common common;
};

TEST_F(Sched, ClassHashesGrowAndTreesStopAtTheirRoot)
{
	qdisc_class_hash h;
	ASSERT_EQ(0, qdisc_class_hash_init(&h));
	test_class cls[4];
	for (u32 i = 0; i < 4; i++) {
		cls[i].common.classid = 0x10000 + i;
		qdisc_class_hash_insert(&h, &cls[i].common);
		if (i == 2) {
			rtnl_lock();
			qdisc_class_hash_grow(nullptr, &h);
			rtnl_unlock();
			EXPECT_EQ(4u, h.hashsize) << "3 of 4: not yet";
		}
	}
	rtnl_lock();
	qdisc_class_hash_grow(nullptr, &h);
	rtnl_unlock();
	EXPECT_EQ(8u, h.hashsize);
	EXPECT_EQ(7u, h.hashmask);
	unsigned int found = 0;
	for (u32 b = 0; b < h.hashsize; b++)
		for (hash_list_node *n = h.hash[b].first; n; n = n->next)
			found++;
	EXPECT_EQ(4u, found);
	for (test_class &c : cls)
		qdisc_class_hash_remove(&h, &c.common);
	EXPECT_EQ(0u, h.hashelems);
	qdisc_class_hash_destroy(&h);

	net_env::fake_device *fd = net_env::register_device("eth0");
	open(fd->dev);
	qdisc *q = fd->dev->root_qdisc;
	q->queue.qlen = 0;
	qdisc_tree_decrease_qlen(q, 1);
	EXPECT_EQ(0u, q->queue_counters.drops) << "no parent: nothing changes";
	net_env::clear_log();
	qdisc_warn_nonwc("test", q);
	qdisc_warn_nonwc("test", q);
	EXPECT_EQ("\0014test: fq_codel qdisc 0: is non-work-conserving?\n", net_env::log());
	EXPECT_EQ(0, qdisc_check_loop(q, &noop_qdisc, 0)) << "fq_codel has no child qdiscs";

	// Built-in objects are never destroyed; a shared qdisc only loses a
	// reference.
	qdisc_destroy(&noop_qdisc);
	qdisc_destroy(&noqueue_qdisc);
	EXPECT_EQ(1, atomic_read(&noop_qdisc.refcount));
	qdisc_destroy(q);
	EXPECT_EQ(1, atomic_read(&q->refcount));
	atomic_inc(&q->refcount);
	net_env::destroy_device(fd);
}

}  // namespace
