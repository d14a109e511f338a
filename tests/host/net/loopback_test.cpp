// The loopback device as the device core's start-up registers it, and
// frames through it.
#include "net_packets.h"

#include "interrupt.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "net_namespace.h"
#include "timer.h"

using namespace quarn;
using namespace net_test;

namespace {

// Sends frames through the loopback device and checks what comes back on the receive side. The
// fixture takes the device from init_net instead of making its own, captures IPv4 packets with a
// handler, and closes the device after each test. A test calls up() before send(), which queues a
// frame and then runs the softirqs so that the looped frame is delivered before it returns.
struct Loopback : Fixture {
	net_device *lo = nullptr;
	handler_record ip;
	void SetUp() override
	{
		Fixture::SetUp();
		lo = init_net.loopback_dev;
		ip.pt = {ETH_P_IP, nullptr, keep_receive, nullptr, nullptr, {}};
		dev_add_pack(&ip.pt);
	}
	void TearDown() override
	{
		free_got(ip);
		dev_remove_pack(&ip.pt);
		rtnl_lock();
		dev_close(lo);
		rtnl_unlock();
		Fixture::TearDown();
	}
	void up()
	{
		rtnl_lock();
		EXPECT_EQ(0, dev_open(lo));
		rtnl_unlock();
	}
	int send(skbuff *skb)
	{
		skb->dev = lo;
		int rc = dev_queue_xmit(skb);
		net_env::run_softirqs();
		return rc;
	}
};

TEST_F(Loopback, StartUpRegistersLo)
{
	ASSERT_NE(nullptr, lo);
	EXPECT_STREQ("lo", lo->name);
	EXPECT_EQ(1, lo->ifindex);
	EXPECT_EQ(772, lo->type);
	EXPECT_EQ(65536u, lo->mtu);
	EXPECT_EQ(IFF_LOOPBACK, lo->flags);
	EXPECT_EQ(0u, lo->tx_queue_len);
	EXPECT_EQ(reg_state_registered, lo->reg_state);
	EXPECT_EQ(0x14401B3469ULL | NETIF_F_SOFT_FEATURES, lo->features);
	EXPECT_EQ(lo, __dev_get_by_index(&init_net, 1));
}

TEST_F(Loopback, UpItHasNoQueueAndNoWatchdog)
{
	up();
	EXPECT_EQ(&noqueue_qdisc, netdev_get_tx_queue(lo, 0)->qdisc);
	EXPECT_FALSE(timer_pending(&lo->watchdog_timer));
	EXPECT_TRUE(dev_get_flags(lo) & IFF_RUNNING);
}

TEST_F(Loopback, FramesComeBackClassifiedAndCounted)
{
	up();
	rtnl_link_stats64 before;
	// The tests share one device, so counters are compared with this starting point and not with
	// zero.
	dev_get_stats(lo, &before);
	const u8 zero[6] = {}, other[6] = {2, 0, 0, 0, 0, 7};
	EXPECT_EQ(NET_XMIT_SUCCESS, send(ipv4_frame({}, zero)));
	EXPECT_EQ(NET_XMIT_SUCCESS, send(ipv4_frame({}, other)));
	ASSERT_EQ(2u, ip.got.size());
	EXPECT_EQ(PACKET_HOST, ip.got[0]->packet_kind) << "to lo's own (all-zero) address";
	EXPECT_EQ(PACKET_OTHERHOST, ip.got[1]->packet_kind);
	EXPECT_EQ(lo, ip.got[0]->dev);
	// Counted without the link header, which the receive classification pulled.
	unsigned int len = ip.got[0]->len;
	rtnl_link_stats64 after;
	dev_get_stats(lo, &after);
	EXPECT_EQ(before.rx_packets + 2, after.rx_packets);
	EXPECT_EQ(after.rx_packets, after.tx_packets);
	EXPECT_EQ(after.rx_bytes, after.tx_bytes);
	EXPECT_EQ(before.tx_bytes + 2 * len, after.tx_bytes);

	// A full backlog refuses the second frame: it is not counted.
	int max = netdev_max_backlog;
	// A limit of 0 still lets one frame into an empty backlog; the next one finds it over the
	// limit.
	netdev_max_backlog = 0;
	// With bottom halves off the backlog cannot drain between the two frames, which would make
	// room for the second.
	local_bh_disable();
	lo->driver_ops->transmit_frame(ipv4_frame({}, zero), lo);
	lo->driver_ops->transmit_frame(ipv4_frame({}, zero), lo);
	local_bh_enable();
	// The limit is global, so it is put back before other tests can see it.
	netdev_max_backlog = max;
	net_env::run_softirqs();
	rtnl_link_stats64 full;
	dev_get_stats(lo, &full);
	EXPECT_EQ(after.tx_packets + 1, full.tx_packets);
	EXPECT_EQ(3u, ip.got.size());
}

TEST_F(Loopback, ALargeTcpBufferPassesWhole)
{
	up();
	const unsigned int payload = 60 * 1024;
	ipv4_spec spec;
	spec.payload = payload;
	const u8 zero[6] = {};
	skbuff *skb = ipv4_frame(spec, zero);
	skb->checksum_state = CHECKSUM_PARTIAL;
	// The TCP checksum is left to be finished later: it starts at the transport header, and its
	// field lies 16 bytes in.
	skb->csum_start = skb->transport_offset;
	skb->csum_offset = 16;
	skbuff_shared_info *sh = skb_shinfo(skb);
	sh->gso_size = 1448;
	sh->gso_type = SKB_GSO_TCPV4;
	// Rounds up: 61440 bytes at 1448 make 43 segments.
	sh->gso_segs = static_cast<u16>((payload + 1447) / 1448);
	EXPECT_EQ(NET_XMIT_SUCCESS, send(skb));
	ASSERT_EQ(1u, ip.got.size()) << "one buffer, not segments";
	EXPECT_EQ(20 + 20 + payload, ip.got[0]->len);
	EXPECT_EQ(1448, skb_shinfo(ip.got[0])->gso_size);
}

}  // namespace
