// The device data path: transmit (validation, software segmentation, VLAN
// insertion, the no-queue path's loop and busy checks, taps, the
// completion list), receive (backlog, handlers, taps, hooks, VLAN
// metadata, the NET_RX budget, NAPI) and receive offload.
#include "net_packets.h"

#include "err.h"
#include "net/etherdevice.h"
#include "interrupt.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "net/sock.h"

using namespace quarn;
using namespace net_test;

namespace {

class Path : public Fixture {};

// ---- A TCP over IPv4 segmenter of the test's own (the IPv4 layer's
// offload stands behind the real one): segments with fixed headers and a
// TCP checksum, computed in software when the device cannot.
constexpr unsigned int MSS = 1448;

u16 ip_checksum(const u8 *ip) { return ip_fast_csum(ip, 5); }

skbuff *test_ipv4_segment(skbuff *skb, u64 features)
{
	__skb_pull(skb, 20);
	skb_reset_transport_header(skb);
	__skb_pull(skb, 20);
	skbuff *segs = skb_segment(skb, features);
	if (IS_ERR(segs))
		return segs;
	u32 offset = 0;
	for (skbuff *s = segs; s; s = s->next) {
		u8 *ip = s->data + 14, *tcp = ip + 20;
		u16 tot = host_to_net16(static_cast<u16>(s->len - 14));
		std::memcpy(ip + 2, &tot, 2);
		ip[10] = ip[11] = 0;
		u16 sum = ip_checksum(ip);
		std::memcpy(ip + 10, &sum, 2);
		u32 seq;
		std::memcpy(&seq, tcp + 4, 4);
		seq = host_to_net32(net_to_host32(seq) + offset);
		std::memcpy(tcp + 4, &seq, 4);
		offset += s->len - 54;
		u32 saddr, daddr;
		std::memcpy(&saddr, ip + 12, 4);
		std::memcpy(&daddr, ip + 16, 4);
		s->checksum_state = CHECKSUM_PARTIAL;
		s->csum_start = static_cast<u16>(skb_headroom(s) + 34);
		s->csum_offset = 16;
		u16 pseudo = static_cast<u16>(~csum_tcpudp_magic(saddr, daddr, s->len - 34, 6, 0));
		std::memcpy(tcp + 16, &pseudo, 2);
		if (!(features & NETIF_F_CSUM_MASK))
			skb_checksum_help(s);
	}
	return segs;
}

ethertype_offload ipv4_offload = {ETH_P_IP, 0, test_ipv4_segment, nullptr, nullptr, {}};

// A GSO TCP packet with its link header at data, as IPv4 output hands it
// to the device.
skbuff *tcp_gso_packet(net_device *dev, unsigned int payload)
{
	skbuff *skb = alloc_skb(64 + 54 + payload, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, 54 + payload);
	std::memset(p, 0, 54);
	p[12] = 0x08;
	u8 *ip = p + 14;
	ip[0] = 0x45;
	ip[8] = 64;
	ip[9] = 6;
	const u8 addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
	std::memcpy(ip + 12, addrs, 8);
	u8 *tcp = ip + 20;
	tcp[12] = 5 << 4;
	for (unsigned int i = 0; i < payload; i++)
		p[54 + i] = pattern(i);
	skb->dev = dev;
	skb->protocol = ETH_P_IP;
	skb_reset_mac_header(skb);
	skb->network_offset = static_cast<u16>(skb->link_offset + 14);
	skb->transport_offset = static_cast<u16>(skb->link_offset + 34);
	skb->checksum_state = CHECKSUM_PARTIAL;
	skb->csum_start = skb->transport_offset;
	skb->csum_offset = 16;
	skbuff_shared_info *sh = skb_shinfo(skb);
	sh->gso_size = MSS;
	sh->gso_type = SKB_GSO_TCPV4;
	sh->gso_segs = static_cast<u16>((payload + MSS - 1) / MSS);
	return skb;
}

bool tcp_checksum_ok(const skbuff *s)
{
	std::vector<u8> f = bytes_of(s);
	u32 saddr, daddr;
	std::memcpy(&saddr, f.data() + 26, 4);
	std::memcpy(&daddr, f.data() + 30, 4);
	u32 sum = csum_partial(f.data() + 34, static_cast<int>(f.size() - 34), 0);
	return csum_tcpudp_magic(saddr, daddr, static_cast<u32>(f.size() - 34), 6, sum) == 0;
}

TEST_F(Path, LargeTcpPacketsAreSegmentedUnlessTheDeviceCan)
{
	dev_add_offload(&ipv4_offload);
	net_env::fake_device *tso = net_env::make_device("tso", NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM);
	EXPECT_EQ(0, dev_queue_xmit(tcp_gso_packet(tso->dev, 3000)));
	ASSERT_EQ(1u, tso->sent.size()) << "whole";
	EXPECT_EQ(3054u, tso->sent[0]->len);

	net_env::fake_device *plain = net_env::make_device("plain", 0, 2);
	EXPECT_EQ(0, dev_queue_xmit(tcp_gso_packet(plain->dev, 3000)));
	ASSERT_EQ(3u, plain->sent.size());
	const unsigned int sizes[] = {1448, 1448, 104};
	for (int i = 0; i < 3; i++) {
		skbuff *s = plain->sent[static_cast<size_t>(i)];
		EXPECT_EQ(54 + sizes[i], s->len);
		EXPECT_FALSE(skb_is_nonlinear(s)) << "no scatter-gather: linear segments";
		EXPECT_EQ(CHECKSUM_NONE, s->checksum_state);
		EXPECT_TRUE(tcp_checksum_ok(s)) << "segment " << i;
		EXPECT_EQ(0, ip_checksum(s->data + 14));
		EXPECT_TRUE(s->more_to_send == (i < 2)) << "the driver knows more follow";
	}
	// A plain packet with a partial checksum is completed for a device
	// without checksum features.
	skbuff *one = tcp_gso_packet(plain->dev, 100);
	skb_shinfo(one)->gso_size = 0;
	u16 pseudo = static_cast<u16>(~csum_tcpudp_magic(host_to_net32(0x0a000001), host_to_net32(0x0a000002), 120, 6, 0));
	std::memcpy(one->data + 34 + 16, &pseudo, 2);
	EXPECT_EQ(0, dev_queue_xmit(one));
	EXPECT_TRUE(tcp_checksum_ok(plain->sent.back()));
	dev_remove_offload(&ipv4_offload);
}

TEST_F(Path, AMetadataVlanTagGoesInBandUnlessTheDeviceInserts)
{
	for (u64 features : {u64(0), NETIF_F_HW_VLAN_CTAG_TX}) {
		net_env::fake_device *fd = net_env::make_device("v", features);
		skbuff *skb = linear_skb(64, 60);
		skb->data[12] = 0x08, skb->data[13] = 0x00;
		skb->dev = fd->dev;
		skb->protocol = ETH_P_IP;
		skb->vlan_protocol = ETH_P_8021Q;
		skb->vlan_tci = 0x1005;
		EXPECT_EQ(0, dev_queue_xmit(skb));
		ASSERT_EQ(1u, fd->sent.size());
		skbuff *out = fd->sent[0];
		if (!features) {
			EXPECT_EQ(64u, out->len);
			const u8 tag[6] = {0x81, 0x00, 0x00, 0x05, 0x08, 0x00};
			EXPECT_EQ(0, std::memcmp(out->data + 12, tag, 6)) << "the tag at offset 12";
			EXPECT_EQ(0, out->vlan_tci);
			EXPECT_EQ(ETH_P_8021Q, out->protocol);
			EXPECT_EQ(pattern(0), out->data[0]) << "the addresses moved to the front";
		} else {
			EXPECT_EQ(60u, out->len);
			EXPECT_EQ(0x1005, out->vlan_tci) << "left to the device";
		}
		net_env::destroy_device(fd);
	}
}

TEST_F(Path, NestedDirectTransmissionsStopAtTen)
{
	net_env::fake_device *fd = net_env::make_device("lo0");
	for (int nested : {10, 11}) {
		xmit_recursion = nested;
		net_env::clear_log();
		skbuff *skb = linear_skb(64, 60);
		skb->dev = fd->dev;
		int rc = dev_queue_xmit(skb);
		if (nested == 10) {
			EXPECT_EQ(0, rc) << "a nesting of 10 still goes through";
		} else {
			EXPECT_EQ(-ENETDOWN, rc);
			EXPECT_EQ("\0012Dead loop on virtual device lo0, fix it urgently!\n", net_env::log());
			EXPECT_EQ(1, atomic_read(&fd->dev->core_tx_dropped));
		}
	}
	xmit_recursion = 0;
	// The driver sending on its own queue from inside its transmit.
	static int inner_rc;
	fd->on_transmit = [](net_env::fake_device *d, skbuff *) {
		if (d->transmits > 1)
			return;
		skbuff *again = linear_skb(64, 60);
		again->dev = d->dev;
		inner_rc = dev_queue_xmit(again);
	};
	skbuff *skb = linear_skb(64, 60);
	skb->dev = fd->dev;
	fd->transmits = 0;
	EXPECT_EQ(0, dev_queue_xmit(skb));
	EXPECT_EQ(-ENETDOWN, inner_rc) << "the queue's transmit lock is held by this processor";
	fd->on_transmit = nullptr;

	fd->tx_result = NETDEV_TX_BUSY;
	net_env::clear_log();
	skb = linear_skb(64, 60);
	skb->dev = fd->dev;
	EXPECT_EQ(-ENETDOWN, dev_queue_xmit(skb));
	EXPECT_TRUE(net_env::log_has("Virtual device lo0 asks to queue packet!"));
	fd->tx_result = 0;
	fd->dev->flags &= ~IFF_UP;
	skb = linear_skb(64, 60);
	skb->dev = fd->dev;
	EXPECT_EQ(-ENETDOWN, dev_queue_xmit(skb)) << "a device that is down";
	net_env::destroy_device(fd);
}

struct tap_record {
	packet_type_handler pt;
	std::vector<u8> kinds;
	int calls = 0;
};

int tap_receive(skbuff *skb, net_device *, packet_type_handler *pt, net_device *)
{
	auto *rec = container_of(pt, &tap_record::pt);
	rec->calls++;
	rec->kinds.push_back(skb->packet_kind);
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

TEST_F(Path, TapsGetAnOutgoingCopyButNotTheirOwnPackets)
{
	net_env::fake_device *fd = net_env::make_device("eth0");
	sock own = {};
	tap_record all, mine, bound;
	all.pt = {ETH_P_ALL, nullptr, tap_receive, nullptr, nullptr, {}};
	mine.pt = {ETH_P_ALL, nullptr, tap_receive, nullptr, &own, {}};
	bound.pt = {ETH_P_ALL, fd->dev, tap_receive, nullptr, nullptr, {}};
	dev_add_pack(&all.pt);
	dev_add_pack(&mine.pt);
	dev_add_pack(&bound.pt);
	skbuff *skb = linear_skb(64, 60);
	skb->dev = fd->dev;
	skb->owner_sock = &own;
	EXPECT_EQ(0, dev_queue_xmit(skb));
	EXPECT_EQ(std::vector<u8>{PACKET_OUTGOING}, all.kinds);
	EXPECT_EQ(std::vector<u8>{PACKET_OUTGOING}, bound.kinds);
	EXPECT_EQ(0, mine.calls) << "a packet sock's own packet is not looped back";
	EXPECT_EQ(PACKET_HOST, fd->sent[0]->packet_kind) << "the original is not changed";
	fd->sent[0]->owner_sock = nullptr;
	dev_remove_pack(&all.pt);
	dev_remove_pack(&mine.pt);
	dev_remove_pack(&bound.pt);
	net_env::clear_log();
	__dev_remove_pack(&all.pt);
	EXPECT_TRUE(net_env::log_has("dev_remove_pack: "));
	net_env::destroy_device(fd);
}

TEST_F(Path, BuffersFreedInInterruptsWaitForTheTransmitSoftirq)
{
	skbuff *a = linear_skb(0, 10), *b = linear_skb(0, 10);
	skb_get(b);
	net_env::enter_hardirq();
	dev_kfree_skb_any(a);
	dev_consume_skb_any(b);
	net_env::leave_hardirq();
	EXPECT_EQ(softnet.completion_list, a);
	EXPECT_TRUE(net_env::pending_softirqs() & (1u << NET_TX_SOFTIRQ));
	net_env::run_softirqs();
	EXPECT_EQ(nullptr, softnet.completion_list);
	EXPECT_EQ(1, atomic_read(&b->ref_count)) << "a buffer with another holder only lost one";
	kfree_skb(b);
}

TEST_F(Path, QueueCountsAndDetach)
{
	net_device *dev = alloc_etherdev_mqs(0, 4, 4);
	EXPECT_EQ(-EINVAL, netif_set_real_num_tx_queues(dev, 0));
	EXPECT_EQ(-EINVAL, netif_set_real_num_tx_queues(dev, 5));
	EXPECT_EQ(0, netif_set_real_num_tx_queues(dev, 2));
	EXPECT_EQ(2u, dev->tx_queues_in_use);
	EXPECT_EQ(-EINVAL, netif_set_real_num_rx_queues(dev, 0));
	EXPECT_EQ(0, netif_set_real_num_rx_queues(dev, 3));
	set_bit(dev_state_running, &dev->link_state);
	set_bit(dev_state_present, &dev->link_state);
	netif_device_detach(dev);
	EXPECT_FALSE(netif_device_present(dev));
	EXPECT_TRUE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 3)));
	netif_device_attach(dev);
	EXPECT_FALSE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 3)));
	free_netdev(dev);
}

// ---- Receive ----------------------------------------------------------------------------------

skbuff *rx_frame(net_device *dev, be16 proto)
{
	skbuff *skb = linear_skb(64, 46);
	skb->dev = dev;
	skb->protocol = proto;
	skb->link_offset = static_cast<u16>(skb_headroom(skb) - 14);
	return skb;
}

void run_all_softirqs()
{
	for (int i = 0; i < 100 && net_env::pending_softirqs(); i++)
		net_env::run_softirqs();
}

TEST_F(Path, TheBacklogTakesOneMoreThanItsLimit)
{
	net_env::fake_device *fd = net_env::make_device("eth0");
	handler_record ip;
	ip.pt = {ETH_P_IP, nullptr, keep_receive, nullptr, nullptr, {}};
	dev_add_pack(&ip.pt);
	u32 drops = softnet.backlog_drops;
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(NET_RX_SUCCESS, netif_rx(rx_frame(fd->dev, ETH_P_IP)));
	EXPECT_EQ(NET_RX_SUCCESS, netif_rx(rx_frame(fd->dev, ETH_P_IP))) << "the 1001st";
	EXPECT_EQ(NET_RX_DROP, netif_rx(rx_frame(fd->dev, ETH_P_IP))) << "the 1002nd";
	EXPECT_EQ(drops + 1, softnet.backlog_drops);
	EXPECT_EQ(1, atomic_read(&fd->dev->core_rx_dropped));
	EXPECT_TRUE(net_env::pending_softirqs() & (1u << NET_RX_SOFTIRQ));
	run_all_softirqs();
	EXPECT_EQ(1001, ip.calls);
	free_got(ip);
	clear_bit(dev_state_running, &fd->dev->link_state);
	EXPECT_EQ(NET_RX_DROP, netif_rx(rx_frame(fd->dev, ETH_P_IP))) << "a device not running";
	dev_remove_pack(&ip.pt);
	net_env::destroy_device(fd);
}

TEST_F(Path, HandlersTapsAndHooksInTheirOrder)
{
	net_env::fake_device *fd = net_env::make_device("eth0");
	net_device *dev = fd->dev;
	EXPECT_EQ(NET_RX_DROP, netif_receive_skb(rx_frame(dev, ETH_P_IP)));
	EXPECT_EQ(1, atomic_read(&dev->core_rx_dropped)) << "no handler: counted and freed";

	handler_record tap, ip, bound;
	tap.pt = {ETH_P_ALL, nullptr, keep_receive, nullptr, nullptr, {}};
	ip.pt = {ETH_P_IP, nullptr, keep_receive, nullptr, nullptr, {}};
	bound.pt = {ETH_P_IP, dev, keep_receive, nullptr, nullptr, {}};
	dev_add_pack(&tap.pt);
	dev_add_pack(&ip.pt);
	dev_add_pack(&bound.pt);
	EXPECT_EQ(NET_RX_SUCCESS, netif_receive_skb(rx_frame(dev, ETH_P_IP)));
	EXPECT_EQ(1, tap.calls);
	EXPECT_EQ(1, ip.calls);
	EXPECT_EQ(1, bound.calls);
	EXPECT_EQ(tap.got[0], ip.got[0]) << "one buffer, a reference each";
	EXPECT_EQ(dev->ifindex, ip.got[0]->input_ifindex);

	static rx_handler_result verdict;
	rx_handler_func hook = [](skbuff **pskb) {
		if (verdict == rx_handler_consumed)
			kfree_skb(*pskb);
		return verdict;
	};
	rtnl_lock();
	EXPECT_EQ(0, netdev_rx_handler_register(dev, hook, nullptr));
	EXPECT_EQ(-EBUSY, netdev_rx_handler_register(dev, hook, nullptr));
	rtnl_unlock();
	verdict = rx_handler_consumed;
	EXPECT_EQ(NET_RX_SUCCESS, netif_receive_skb(rx_frame(dev, ETH_P_IP)));
	EXPECT_EQ(2, tap.calls) << "taps still see it";
	EXPECT_EQ(1, ip.calls) << "protocol handlers do not";
	verdict = rx_handler_exact;
	netif_receive_skb(rx_frame(dev, ETH_P_IP));
	EXPECT_EQ(1, ip.calls) << "exact: only device-bound handlers";
	EXPECT_EQ(2, bound.calls);
	rtnl_lock();
	netdev_rx_handler_unregister(dev);
	rtnl_unlock();

	// A metadata tag no VLAN device took: delivered untagged, for
	// another host; a priority tag (VLAN id 0) keeps the kind.
	for (u16 tci : {0x1005, 0x1000}) {
		skbuff *skb = rx_frame(dev, ETH_P_IP);
		skb->vlan_protocol = ETH_P_8021Q;
		skb->vlan_tci = tci;
		netif_receive_skb(skb);
		skbuff *got = ip.got.back();
		EXPECT_EQ(0, got->vlan_tci);
		EXPECT_EQ(tci == 0x1005 ? PACKET_OTHERHOST : PACKET_HOST, got->packet_kind) << "tci " << tci;
	}

	// No tap, hook or tag: the type's handlers, in the bucket and bound to
	// the device, get the one buffer, a reference each; no other type's.
	dev_remove_pack(&tap.pt);
	handler_record arp;
	arp.pt = {ETH_P_ARP, nullptr, keep_receive, nullptr, nullptr, {}};
	dev_add_pack(&arp.pt);
	int ip_calls = ip.calls, bound_calls = bound.calls, tap_calls = tap.calls;
	atomic_set(&dev->core_rx_dropped, 0);
	skbuff *plain = rx_frame(dev, ETH_P_IP);
	EXPECT_EQ(NET_RX_SUCCESS, netif_receive_skb(plain));
	EXPECT_EQ(ip_calls + 1, ip.calls);
	EXPECT_EQ(bound_calls + 1, bound.calls);
	EXPECT_EQ(tap_calls, tap.calls);
	EXPECT_EQ(0, arp.calls);
	EXPECT_EQ(plain, ip.got.back());
	EXPECT_EQ(plain, bound.got.back());
	EXPECT_EQ(2, atomic_read(&plain->ref_count));
	EXPECT_EQ(dev->ifindex, plain->input_ifindex);
	EXPECT_EQ(skb_headroom(plain), plain->network_offset) << "the network header at the data";
	EXPECT_EQ(14, plain->link_header_len);
	EXPECT_EQ(NET_RX_DROP, netif_receive_skb(rx_frame(dev, ETH_P_IPV6)));
	EXPECT_EQ(1, atomic_read(&dev->core_rx_dropped)) << "a type without handlers: counted and freed";
	dev_remove_pack(&arp.pt);
	dev_add_pack(&tap.pt);
	free_got(tap);
	free_got(ip);
	free_got(bound);
	dev_remove_pack(&tap.pt);
	dev_remove_pack(&ip.pt);
	dev_remove_pack(&bound.pt);
	net_env::destroy_device(fd);
}

TEST_F(Path, ForwardingIntoAnotherDevice)
{
	net_env::fake_device *fd = net_env::make_device("veth0");
	handler_record ip;
	ip.pt = {ETH_P_IP, nullptr, keep_receive, nullptr, nullptr, {}};
	dev_add_pack(&ip.pt);
	const u8 frame_hdr[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9, 0x08, 0x00};
	skbuff *skb = linear_skb(64, 60);
	std::memcpy(skb->data, frame_hdr, 14);
	skb->mark = 3;
	EXPECT_EQ(NET_RX_SUCCESS, dev_forward_skb(fd->dev, skb));
	run_all_softirqs();
	ASSERT_EQ(1, ip.calls);
	EXPECT_EQ(0u, ip.got[0]->mark) << "scrubbed as crossing namespaces";
	EXPECT_EQ(PACKET_HOST, ip.got[0]->packet_kind);
	skbuff *big = linear_skb(64, 1600);
	EXPECT_FALSE(is_skb_forwardable(fd->dev, big));
	EXPECT_EQ(NET_RX_DROP, dev_forward_skb(fd->dev, big));
	EXPECT_EQ(1, atomic_read(&fd->dev->core_rx_dropped));
	free_got(ip);
	dev_remove_pack(&ip.pt);
	net_env::destroy_device(fd);
}

// ---- NAPI --------------------------------------------------------------------------------------

struct test_napi {
	napi_context napi;
	int polls = 0;
};

int poll_full(napi_context *napi, int budget)
{
	container_of(napi, &test_napi::napi)->polls++;
	return budget;  // work for the whole weight, every time
}

TEST_F(Path, ARunStopsAtItsBudgetAndCountsASqueeze)
{
	net_env::fake_device *fd = net_env::make_device("eth0");
	test_napi ctx[6] = {};
	for (test_napi &t : ctx) {
		netif_napi_add(fd->dev, &t.napi, poll_full, 60);
		napi_enable(&t.napi);
		napi_schedule(&t.napi);
	}
	u32 squeezed = softnet.budget_squeeze_count;
	net_env::clear_log();
	net_rx_softirq();
	EXPECT_EQ(squeezed + 1, softnet.budget_squeeze_count);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(1, ctx[i].polls) << "context " << i;
	EXPECT_EQ(0, ctx[5].polls) << "300 packets: the sixth waits";
	EXPECT_TRUE(net_env::pending_softirqs() & (1u << NET_RX_SOFTIRQ)) << "the run is rescheduled";
	// The next run starts with the one that waited.
	net_rx_softirq();
	EXPECT_EQ(1, ctx[5].polls);
	for (test_napi &t : ctx) {
		__napi_complete(&t.napi);
		netif_napi_del(&t.napi);
	}
	net_env::destroy_device(fd);
}

TEST_F(Path, AWeightAboveSixtyFourWarnsOnce)
{
	net_env::fake_device *fd = net_env::make_device("eth0");
	test_napi a = {}, b = {};
	net_env::clear_log();
	netif_napi_add(fd->dev, &a.napi, poll_full, 128);
	netif_napi_add(fd->dev, &b.napi, poll_full, 128);
	EXPECT_EQ("\0013netif_napi_add() called with weight 128 on device eth0\n", net_env::log());
	EXPECT_EQ(128, a.napi.weight) << "and is still used";
	EXPECT_TRUE(test_bit(napi_state_scheduled, &a.napi.napi_state)) << "disabled until enabled";
	napi_hash_add(&a.napi);
	napi_hash_add(&b.napi);
	EXPECT_NE(a.napi.napi_id, b.napi.napi_id);
	EXPECT_EQ(&b.napi, napi_by_id(b.napi.napi_id));
	napi_hash_del(&b.napi);
	EXPECT_EQ(nullptr, napi_by_id(b.napi.napi_id));
	napi_hash_del(&a.napi);
	net_env::destroy_device(fd);  // deletes the contexts
	EXPECT_TRUE(list_empty(&a.napi.device_link));
}

// ---- Receive offload ----------------------------------------------------------------------------

// A protocol of the test's own behind Ethertype 0x88B5: a 4-byte flow id,
// then payload. Packets of one flow merge.
constexpr be16 ETH_P_TEST = eth_type(0x88B5);

skbuff **test_gro_receive(skbuff **head, skbuff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	const u8 *id = static_cast<const u8 *>(skb_gro_header_hard(skb, off + 4) ? skb_gro_header_slow(skb, off + 4, off)
									      : skb_gro_header_fast(skb, off));
	if (!id) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	skb_gro_pull(skb, 4);
	for (skbuff **pp = head; *pp; pp = &(*pp)->next) {
		skbuff *p = *pp;
		if (!NAPI_GRO_CB(p)->same_flow || std::memcmp(p->data + off, id, 4)) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		if (skb_gro_merge(pp, skb))
			return pp;  // full: complete the held one
		return nullptr;
	}
	return nullptr;
}

int test_gro_complete(skbuff *, int) { return 0; }

ethertype_offload test_offload = {ETH_P_TEST, 0, nullptr, test_gro_receive, test_gro_complete, {}};

struct gro_setup {
	net_env::fake_device *fd;
	napi_context napi;
	handler_record proto;
	gro_setup(u64 features = NETIF_F_GRO)
	{
		fd = net_env::make_device("eth0", features);
		netif_napi_add(fd->dev, &napi, poll_full, 64);
		proto.pt = {ETH_P_TEST, nullptr, keep_receive, nullptr, nullptr, {}};
		dev_add_pack(&proto.pt);
		dev_add_offload(&test_offload);
	}
	~gro_setup()
	{
		free_got(proto);
		dev_remove_offload(&test_offload);
		dev_remove_pack(&proto.pt);
		net_env::destroy_device(fd);
	}
	// A received frame to the device, in a page piece as drivers build.
	skbuff *frame(u8 flow, unsigned int payload = 100, u8 dest_last = 1)
	{
		skbuff *skb = __netdev_alloc_skb(fd->dev, 14 + 4 + payload, GFP_ATOMIC);
		u8 *p = skb_put(skb, 14 + 4 + payload);
		const u8 hdr[14] = {2, 0, 0, 0, 0, dest_last, 2, 0, 0, 0, 0, 9, 0x88, 0xB5};
		std::memcpy(p, hdr, 14);
		const u8 id[4] = {0, 0, 0, flow};
		std::memcpy(p + 14, id, 4);
		for (unsigned int i = 0; i < payload; i++)
			p[18 + i] = pattern(i, flow);
		skb->protocol = eth_type_trans(skb, fd->dev);
		return skb;
	}
};

TEST_F(Path, NineFlowsEvictTheOldestUnmerged)
{
	gro_setup g;
	for (u8 flow = 1; flow <= 8; flow++)
		EXPECT_EQ(gro_held, napi_gro_receive(&g.napi, g.frame(flow)));
	EXPECT_EQ(8u, g.napi.gro_count);
	EXPECT_EQ(0, g.proto.calls);
	EXPECT_EQ(gro_held, napi_gro_receive(&g.napi, g.frame(9)));
	ASSERT_EQ(1, g.proto.calls) << "the ninth pushed out the first";
	EXPECT_EQ(1, g.proto.got[0]->data[3]) << "flow 1";
	EXPECT_EQ(0, skb_shinfo(g.proto.got[0])->gso_size) << "unmerged: not a large packet";
	EXPECT_EQ(8u, g.napi.gro_count);
	napi_gro_flush(&g.napi, false);
	EXPECT_EQ(9, g.proto.calls);
	EXPECT_EQ(0u, g.napi.gro_count);
	EXPECT_EQ(nullptr, g.napi.gro_held);
}

TEST_F(Path, OneFlowMergesIntoOneBuffer)
{
	gro_setup g;
	EXPECT_EQ(gro_held, napi_gro_receive(&g.napi, g.frame(7)));
	EXPECT_EQ(gro_merged_free, napi_gro_receive(&g.napi, g.frame(7)));
	EXPECT_EQ(gro_merged_free, napi_gro_receive(&g.napi, g.frame(7)));
	// Another VLAN: same flow id, but not merged.
	skbuff *tagged = g.frame(7);
	tagged->vlan_tci = 0x1002;
	EXPECT_EQ(gro_held, napi_gro_receive(&g.napi, tagged));
	napi_complete_done(&g.napi, 0);
	ASSERT_EQ(2, g.proto.calls);
	skbuff *merged = g.proto.got[0];
	EXPECT_EQ(4u + 300, merged->len);
	EXPECT_EQ(100, skb_shinfo(merged)->gso_size);
	std::vector<u8> all = bytes_of(merged);
	std::vector<u8> one = pattern_bytes(0, 100);
	for (unsigned int i = 0; i < 100; i++)
		one[i] = pattern(i, 7);
	for (int k = 0; k < 3; k++)
		EXPECT_EQ(one, std::vector<u8>(all.begin() + 4 + 100 * k, all.begin() + 4 + 100 * (k + 1))) << "segment " << k;
}

TEST_F(Path, FramesForOtherHostsAndDevicesWithoutGroPassStraight)
{
	{
		gro_setup g;
		EXPECT_EQ(gro_normal, napi_gro_receive(&g.napi, g.frame(1, 100, 0x55)));
		EXPECT_EQ(1, g.proto.calls) << "for another host: never held";
		EXPECT_EQ(0u, g.napi.gro_count);
	}
	{
		gro_setup g(0);
		EXPECT_EQ(gro_normal, napi_gro_receive(&g.napi, g.frame(1)));
		EXPECT_EQ(1, g.proto.calls);
	}
}

TEST_F(Path, FragsBuffersAreReusedAfterAShortFrame)
{
	gro_setup g;
	skbuff *skb = napi_get_frags(&g.napi);
	ASSERT_NE(nullptr, skb);
	EXPECT_EQ(skb, napi_get_frags(&g.napi)) << "kept until used";
	add_frag(skb, 10, 0);
	EXPECT_EQ(gro_drop, napi_gro_frags(&g.napi));
	EXPECT_EQ(skb, g.napi.frags_buffer) << "kept for reuse";
	EXPECT_EQ(0u, skb->len);
	EXPECT_EQ(0, skb_shinfo(skb)->frag_count);
	EXPECT_EQ(66, skb_headroom(skb));
	// A page-only frame: its header is read from the first fragment.
	page *pg = alloc_page(GFP_KERNEL);
	u8 *p = static_cast<u8 *>(page_address(pg));
	const u8 hdr[18] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9, 0x88, 0xB5, 0, 0, 0, 4};
	std::memcpy(p, hdr, 18);
	skb_add_rx_frag(skb, 0, pg, 0, 118, PAGE_SIZE);
	EXPECT_EQ(gro_held, napi_gro_frags(&g.napi));
	EXPECT_EQ(nullptr, g.napi.frags_buffer);
	napi_gro_flush(&g.napi, false);
	ASSERT_EQ(1, g.proto.calls);
	EXPECT_EQ(104u, g.proto.got[0]->len);
	EXPECT_EQ(PACKET_HOST, g.proto.got[0]->packet_kind);
}

TEST_F(Path, ADeferredFlushWaitsForItsTimer)
{
	gro_setup g;
	g.fd->dev->gro_flush_timeout = 20000;
	napi_enable(&g.napi);
	napi_schedule(&g.napi);
	EXPECT_EQ(gro_held, napi_gro_receive(&g.napi, g.frame(3)));
	__napi_complete(&g.napi);
	set_bit(napi_state_scheduled, &g.napi.napi_state);
	napi_complete_done(&g.napi, 1);
	EXPECT_EQ(0, g.proto.calls) << "work was done: the flush is deferred";
	EXPECT_EQ(&g.napi.flush_timer, net_env::last_hrtimer());
	net_env::fire_hrtimer(&g.napi.flush_timer);
	EXPECT_TRUE(test_bit(napi_state_scheduled, &g.napi.napi_state)) << "the timer schedules the context";
	EXPECT_FALSE(list_empty(&g.napi.poll_link));
	__napi_complete(&g.napi);
	napi_gro_flush(&g.napi, false);
	EXPECT_EQ(1, g.proto.calls);
}

}  // namespace

namespace {

struct test_qdisc {
	qdisc q;
	std::vector<skbuff *> queued;
};

int test_enqueue(skbuff *skb, qdisc *q)
{
	container_of(q, &test_qdisc::q)->queued.push_back(skb);
	q->queue.qlen++;
	return NET_XMIT_CN | 0x10;  // the low 4 bits count
}

TEST_F(Path, AQueueingDeviceHandsPacketsToItsQdisc)
{
	net_env::fake_device *fd = net_env::make_device("eth0");
	test_qdisc tq = {};
	tq.q.enqueue = test_enqueue;
	tq.q.dequeue = qdisc_noop_dequeue;
	skb_queue_head_init(&tq.q.queue);
	netdev_tx_queue *txq = netdev_get_tx_queue(fd->dev, 0);
	tq.q.tx_queue = txq;
	txq->qdisc = &tq.q;
	auto send = [&] {
		skbuff *skb = linear_skb(64, 60);
		skb->dev = fd->dev;
		return dev_queue_xmit(skb);
	};
	EXPECT_EQ(NET_XMIT_CN, send());
	ASSERT_EQ(1u, tq.queued.size());
	EXPECT_EQ(60u, qdisc_skb_cb_of(tq.queued[0])->pkt_len);
	EXPECT_FALSE(qdisc_is_running(&tq.q)) << "the run loop ran and gave the mark back";
	// An empty qdisc that allows it is skipped: the packet goes straight on.
	tq.q.queue.qlen = 0;
	tq.q.flags = QDISC_CAN_BYPASS;
	EXPECT_EQ(NET_XMIT_SUCCESS, send());
	EXPECT_EQ(1u, tq.queued.size());
	EXPECT_EQ(1u, fd->sent.size()) << "the driver got it";
	EXPECT_EQ(1u, tq.q.basic_counters.packets);
	EXPECT_EQ(60u, tq.q.basic_counters.bytes);
	// A bypassing buffer the driver refuses, or one for a stopped queue,
	// waits in the requeue slot, and the next run hands it over.
	for (bool stopped : {false, true}) {
		if (stopped)
			netif_tx_stop_queue(txq);
		else
			fd->tx_result = NETDEV_TX_BUSY;
		EXPECT_EQ(NET_XMIT_SUCCESS, send());
		skbuff *waiting = tq.q.requeue;
		ASSERT_NE(nullptr, waiting) << (stopped ? "stopped queue" : "busy driver");
		EXPECT_EQ(1u, qdisc_qlen(&tq.q));
		EXPECT_EQ(1u, fd->sent.size()) << "the driver took nothing";
		EXPECT_FALSE(qdisc_is_running(&tq.q));
		fd->tx_result = 0;
		netif_tx_wake_queue(txq);
		net_env::run_softirqs();
		EXPECT_EQ(nullptr, tq.q.requeue);
		EXPECT_EQ(0u, qdisc_qlen(&tq.q));
		ASSERT_EQ(2u, fd->sent.size());
		EXPECT_EQ(waiting, fd->sent.back()) << "the waiting buffer went next";
		kfree_skb(fd->sent.back());
		fd->sent.pop_back();
	}
	set_bit(QDISC_STATE_DEACTIVATED, &tq.q.state);
	EXPECT_EQ(NET_XMIT_DROP, send()) << "a deactivated qdisc drops";
	clear_bit(QDISC_STATE_DEACTIVATED, &tq.q.state);

	// A stopped queue that is woken asks NET_TX to run its qdisc.
	netif_tx_stop_queue(txq);
	netif_tx_wake_queue(txq);
	EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &tq.q.state));
	EXPECT_EQ(&tq.q, softnet.qdisc_run_list);
	net_env::run_softirqs();
	EXPECT_FALSE(test_bit(QDISC_STATE_SCHED, &tq.q.state));
	EXPECT_EQ(nullptr, softnet.qdisc_run_list);
	for (skbuff *skb : tq.queued)
		kfree_skb(skb);
	txq->qdisc = nullptr;
	net_env::destroy_device(fd);
}

TEST_F(Path, LoopedBackMulticastComesBackAsLoopback)
{
	net_env::fake_device *fd = net_env::make_device("eth0");
	handler_record ip;
	ip.pt = {ETH_P_IP, nullptr, keep_receive, nullptr, nullptr, {}};
	dev_add_pack(&ip.pt);
	skbuff *skb = linear_skb(64, 60);
	skb->dev = fd->dev;
	skb->protocol = ETH_P_IP;
	skb_reset_mac_header(skb);
	skb->network_offset = static_cast<u16>(skb->link_offset + 14);
	EXPECT_EQ(0, dev_loopback_xmit(nullptr, skb));
	ASSERT_EQ(1, ip.calls) << "through the backlog and its softirq";
	EXPECT_EQ(PACKET_LOOPBACK, ip.got[0]->packet_kind);
	EXPECT_EQ(CHECKSUM_UNNECESSARY, ip.got[0]->checksum_state);
	EXPECT_EQ(46u, ip.got[0]->len) << "from the network header on";
	free_got(ip);
	dev_remove_pack(&ip.pt);
	net_env::destroy_device(fd);
}

TEST_F(Path, EthernetInATunnelMergesThroughTheInnerType)
{
	static bool registered;
	if (!registered)
		registered = eth_offload_init() == 0;
	gro_setup g;
	handler_record teb;
	teb.pt = {ETH_P_TEB, nullptr, keep_receive, nullptr, nullptr, {}};
	dev_add_pack(&teb.pt);
	auto tunnelled = [&](u8 flow) {
		skbuff *skb = __netdev_alloc_skb(g.fd->dev, 14 + 14 + 4 + 50, GFP_ATOMIC);
		u8 *p = skb_put(skb, 14 + 14 + 4 + 50);
		const u8 outer[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9, 0x65, 0x58};
		const u8 inner[14] = {2, 0, 0, 0, 0, 7, 2, 0, 0, 0, 0, 8, 0x88, 0xB5};
		std::memcpy(p, outer, 14);
		std::memcpy(p + 14, inner, 14);
		const u8 id[4] = {0, 0, 0, flow};
		std::memcpy(p + 28, id, 4);
		std::memset(p + 32, flow, 50);
		skb->protocol = eth_type_trans(skb, g.fd->dev);
		return skb;
	};
	EXPECT_EQ(gro_held, napi_gro_receive(&g.napi, tunnelled(1)));
	EXPECT_EQ(gro_merged_free, napi_gro_receive(&g.napi, tunnelled(1)));
	EXPECT_EQ(gro_held, napi_gro_receive(&g.napi, tunnelled(2))) << "another inner flow";
	napi_gro_flush(&g.napi, false);
	ASSERT_EQ(2, teb.calls);
	EXPECT_EQ(14u + 4 + 100, teb.got[0]->len) << "two payloads behind one set of headers";
	free_got(teb);
	dev_remove_pack(&teb.pt);
}

TEST_F(Path, GroChecksumCompletion)
{
	skbuff *skb = linear_skb(0, 64);
	NAPI_GRO_CB(skb)->data_offset = 20;
	NAPI_GRO_CB(skb)->csum = 0;
	u32 sum = csum_partial(skb->data + 20, 44, 0);
	EXPECT_EQ(csum_fold(sum), __skb_gro_checksum_complete(skb));
	EXPECT_TRUE(NAPI_GRO_CB(skb)->csum_valid);
	EXPECT_EQ(sum, NAPI_GRO_CB(skb)->csum);
	net_env::fake_device *fd = net_env::make_device("lro0");
	skb->dev = fd->dev;
	net_env::clear_log();
	__skb_warn_lro_forwarding(skb);
	EXPECT_EQ("\0014skbuff: lro0: received packets cannot be forwarded while LRO is enabled\n", net_env::log());
	kfree_skb(skb);
	net_env::destroy_device(fd);
}

}  // namespace
