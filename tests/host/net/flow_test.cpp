// The flow dissector, the flow hash and the transmit-queue choice.
#include "net_packets.h"

#include "net/flow_dissector.h"
#include "net/etherdevice.h"

using namespace quarn;
using namespace net_test;

namespace {

class Flow : public Fixture {};

u32 hash_of(const ipv4_spec &spec)
{
	skbuff *skb = ipv4_packet(spec);
	u32 hash = skb_get_hash(skb);
	EXPECT_TRUE(skb->hash_is_sw);
	kfree_skb(skb);
	return hash;
}

TEST_F(Flow, BothDirectionsOfAFlowHashAlike)
{
	ipv4_spec there;  // 10.0.0.1:1000 -> 10.0.0.2:80
	ipv4_spec back;
	back.saddr = there.daddr;
	back.daddr = there.saddr;
	back.sport = 80;
	back.dport = 1000;
	EXPECT_EQ(hash_of(there), hash_of(back));
	ipv4_spec other = there;
	other.sport = 1001;
	EXPECT_NE(hash_of(there), hash_of(other));

	// Equal addresses: the ports are put in order.
	ipv4_spec self;
	self.daddr = self.saddr;
	ipv4_spec self_back = self;
	self_back.sport = 80;
	self_back.dport = 1000;
	EXPECT_EQ(hash_of(self), hash_of(self_back));
}

TEST_F(Flow, KeysOfFragmentsTunnelsAndLabels)
{
	// A non-first fragment has no transport header: protocol 0, no ports.
	ipv4_spec frag;
	frag.frag = 185;
	skbuff *skb = ipv4_packet(frag);
	flow_dissect_keys keys;
	EXPECT_TRUE(skb_flow_dissect(skb, &keys));
	EXPECT_EQ(0, keys.ip_proto);
	EXPECT_EQ(0u, keys.ports);
	skb_get_hash(skb);
	EXPECT_FALSE(skb->hash_is_l4);
	kfree_skb(skb);

	ipv4_spec tcp;
	skb = ipv4_packet(tcp);
	EXPECT_TRUE(skb_flow_dissect(skb, &keys));
	EXPECT_EQ(6, keys.ip_proto);
	EXPECT_EQ(20, keys.thoff);
	EXPECT_EQ(host_to_net32(1000u << 16 | 80), keys.ports);
	EXPECT_EQ(host_to_net32(0x0A000001), keys.src);
	EXPECT_EQ(ETH_P_IP, keys.n_proto);
	EXPECT_EQ(40u, skb_get_payload_offset(skb));
	skb_get_hash(skb);
	EXPECT_TRUE(skb->hash_is_l4);
	kfree_skb(skb);

	// GRE with the routing bit stops at the GRE header.
	ipv4_spec gre;
	gre.proto = 47;
	gre.payload = 4;
	skb = ipv4_packet(gre);
	skb->data[20] = 0x40;
	EXPECT_TRUE(skb_flow_dissect(skb, &keys));
	EXPECT_EQ(47, keys.ip_proto);
	EXPECT_EQ(0u, keys.ports);
	kfree_skb(skb);

	// An IPv6 flow label stands for the ports.
	skb = alloc_skb(128, GFP_KERNEL);
	u8 *ip6 = skb_put(skb, 60);
	std::memset(ip6, 0, 60);
	ip6[0] = 0x60;
	ip6[2] = 0x12;
	ip6[3] = 0x34;
	ip6[6] = 17;
	skb->protocol = ETH_P_IPV6;
	skb_reset_network_header(skb);
	EXPECT_TRUE(skb_flow_dissect(skb, &keys));
	EXPECT_EQ(host_to_net32(0x1234), keys.ports);
	EXPECT_EQ(40, keys.thoff);
	EXPECT_EQ(17, keys.ip_proto);
	kfree_skb(skb);
}

TEST_F(Flow, HeaderLengthsFromAFlatFrame)
{
	skbuff *skb = ipv4_frame({});
	EXPECT_EQ(54u, eth_get_headlen(skb->data, skb->len)) << "Ethernet, IPv4 and TCP";
	EXPECT_EQ(10u, eth_get_headlen(skb->data, 10)) << "shorter than a link header";
	skb->data[14] = 0x44;  // an IHL below 5
	EXPECT_EQ(14u, eth_get_headlen(skb->data, skb->len));
	kfree_skb(skb);
}

u16 pick_eight(net_device *, skbuff *, void *, u16 (*)(net_device *, skbuff *)) { return 8; }

TEST_F(Flow, TransmitQueueChoice)
{
	net_env::fake_device *fd = net_env::alloc_device("eth0", 4);
	net_device *dev = fd->dev;
	// A recorded receive queue 5 (queue_index 6) on 4 queues: queue 1.
	skbuff *skb = ipv4_frame({});
	skb->dev = dev;
	skb->queue_index = 6;
	EXPECT_EQ(netdev_get_tx_queue(dev, 1), netdev_choose_tx_queue(dev, skb, nullptr));
	EXPECT_EQ(1, skb->queue_index);
	kfree_skb(skb);

	// Otherwise the flow hash picks, the same queue for the same flow.
	skb = ipv4_frame({});
	skb->dev = dev;
	u16 q = __skb_tx_hash(dev, skb, 4);
	EXPECT_LT(q, 4);
	EXPECT_EQ(static_cast<u16>((static_cast<u64>(skb->hash) * 4) >> 32), q);
	kfree_skb(skb);

	// A driver's choice beyond the real queues is replaced by 0.
	net_env::fake_device *fd8 = net_env::alloc_device("eth1", 8);
	fd8->ops.pick_tx_queue = pick_eight;
	skb = ipv4_frame({});
	net_env::clear_log();
	EXPECT_EQ(netdev_get_tx_queue(fd8->dev, 0), netdev_choose_tx_queue(fd8->dev, skb, nullptr));
	EXPECT_TRUE(net_env::log_has("eth1 selects TX queue 8, but real number of TX queues is 8"));
	kfree_skb(skb);
	net_env::destroy_device(fd);
	net_env::destroy_device(fd8);
}

}  // namespace
