// Multicast forwarding between two test ports with the boot word
// "ipmr_selftest": mr0 10.0.0.1/24 (vif 0) and mr1 10.1.0.1/24 (vif 1),
// a kernel raw IGMP socket as the routing daemon's. Multicast frames from
// 10.0.0.2 handed to the IPv4 receive entry as the device core would: a
// (source, group) without an entry sends the daemon one no-cache message
// and its packets wait (four; the fifth is dropped) until the entry comes,
// then leave mr1; the eleventh unresolved flow is refused; a vif's TTL
// threshold holds back a packet of that TTL and passes one above it; a
// packet on the wrong vif with assert on draws one wrong-vif message and
// none again within 3 s; outputs on vifs 0, 2 and 5 get clones on 5 and
// 2 and the packet itself on 0. With "ipmr_cost" the cost of a resolved 64-byte
// packet from the receive entry to mr1's driver is printed.
#include "../../../bench/common/icount.h"
#include "../common/selftest_check.h"
#include "err.h"
#include "init.h"
#include "interrupt.h"
#include "net/etherdevice.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/ipmr.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "net_namespace.h"
#include "printk.h"
#include "rcupdate.h"
#include "setup.h"
#include "string.h"

namespace {

using namespace quarn;
using selftest::check;
using selftest::check_eq;

constexpr be32 ip4(u32 a, u32 b, u32 c, u32 d) { return a | b << 8 | c << 16 | d << 24; }
const be32 source_a = ip4(10, 0, 0, 2);

struct test_port {
	net_device *dev;
	skbuff_queue_head sent;
};
test_port ports[2];

int port_transmit(skbuff *skb, net_device *dev)
{
	__skb_queue_tail(&ports[dev == ports[0].dev ? 0 : 1].sent, skb);
	return NETDEV_TX_OK;
}
const netdev_driver_ops port_ops = {.transmit_frame = port_transmit};

void port_setup(test_port &p, int n, be32 addr)
{
	skb_queue_head_init(&p.sent);
	p.dev = alloc_etherdev(0);
	p.dev->driver_ops = &port_ops;
	const u8 mac[6] = {2, 0, 0, 0, 0x10, static_cast<u8>(1 + n)};
	memcpy(p.dev->address, mac, 6);
	strlcpy(p.dev->name, n ? "mr1" : "mr0", IFNAMSIZ);
	check_eq(0, register_netdev(p.dev), "a test port registers");
	rtnl_lock();
	check_eq(0, dev_open(p.dev), "and opens");
	in_device *idev = __in_dev_get_rtnl(p.dev);
	ipv4_ifaddr *ifa = ipv4_ifaddr_alloc();
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	ifa->ifa_dev = idev;
	in_dev_hold(idev);
	ifa->ifa_local = ifa->ifa_address = addr;
	ifa->ifa_broadcast = addr | 0xFF000000u;
	memcpy(ifa->ifa_label, p.dev->name, IFNAMSIZ);
	ipv4_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	check_eq(0, ipv4_addr_insert(ifa), "its address is added");
	rtnl_unlock();
}

// A multicast frame from 10.0.0.2 on mr0.
skbuff *frame(be32 group, u8 ttl, unsigned int len = 64)
{
	net_device *dev = ports[0].dev;
	skbuff *skb = netdev_alloc_skb(dev, 2 + 14 + len);
	skb_reserve(skb, 2);
	u8 *p = skb_put(skb, 14 + len);
	memset(p, 0, 14 + len);
	const u8 mc[6] = {1, 0, 0x5e, static_cast<u8>((group >> 8) & 0x7f), static_cast<u8>(group >> 16),
			  static_cast<u8>(group >> 24)};
	memcpy(p, mc, 6);
	p[6] = 2, p[11] = 0x77;
	p[12] = 0x08;
	auto *iph = reinterpret_cast<ipv4_header *>(p + 14);
	iph->version_ihl = 0x45;
	iph->total_len = host_to_net16(static_cast<u16>(len));
	iph->ttl = ttl;
	iph->protocol = 17;
	iph->saddr = source_a;
	iph->daddr = group;
	iph->check = ip_fast_csum(iph, 5);
	skb->protocol = eth_type_trans(skb, dev);
	return skb;
}

void receive(skbuff *skb)
{
	local_bh_disable();
	rcu_read_lock();
	ipv4_receive(skb, skb->dev, nullptr, skb->dev);
	rcu_read_unlock();
	local_bh_enable();
}

int sent_count(int port)
{
	int n = 0;
	while (skbuff *skb = __skb_dequeue(&ports[port].sent)) {
		n++;
		kfree_skb(skb);
	}
	return n;
}

sock *daemon_sk;
ipmr_table *mrt;

// The daemon's queued messages: their count, the last one's type and vif.
int messages(int *type = nullptr, int *vif = nullptr)
{
	int n = 0;
	while (skbuff *skb = skb_dequeue(&daemon_sk->receive_queue)) {
		n++;
		if (type)
			*type = skb->data[8];
		if (vif)
			*vif = skb->data[10];
		kfree_skb(skb);
	}
	return n;
}

int add_entry(be32 origin, be32 group, u16 parent, int out_vif, u8 ttl)
{
	ipmr_mfc_ctl mfc = {};
	mfc.mfcc_origin = origin;
	mfc.mfcc_mcastgrp = group;
	mfc.mfcc_parent = parent;
	mfc.mfcc_ttls[out_vif] = ttl;
	rtnl_lock();
	int err = ipmr_mfc_add_entry(&init_net, mrt, &mfc, true, -1);
	rtnl_unlock();
	return err;
}

void setup_daemon()
{
	socket *so = nullptr;
	check_eq(0, sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_IGMP, &so), "the daemon's raw IGMP socket");
	daemon_sk = so->sk;
	mrt = ipmr_table_lookup(&init_net, RT_TABLE_DEFAULT);
	check(mrt != nullptr, "the default table", 1, 0);
	mrt->mroute_sk = daemon_sk;
	ipv4_devconf *all = ipv4_devconf_all(&init_net);
	ipv4_devconf_set(all, IPV4_DEVCONF_MC_FORWARDING, 1);
	rtnl_lock();
	for (int i = 0; i < 2; i++) {
		ipmr_vif_ctl v = {};
		v.vifc_vifi = static_cast<u16>(i);
		v.vifc_flags = VIFF_USE_IFINDEX;
		v.vifc_lcl_ifindex = ports[i].dev->ifindex;
		check_eq(0, ipmr_vif_add(&init_net, mrt, &v, true), "a vif on each port");
	}
	rtnl_unlock();
	ipv4_route_cache_flush(&init_net);
}

void test_unresolved()
{
	const be32 group = ip4(239, 1, 1, 1);
	for (int i = 0; i < 5; i++)
		receive(frame(group, 64));
	int type = 0, vif = -1;
	check_eq(1, messages(&type, &vif), "one daemon message for five packets");
	check_eq(IGMPMSG_NOCACHE, type, "of type 1");
	check_eq(0, vif, "naming the vif the packets came on");
	check_eq(0, sent_count(1), "nothing forwarded while unresolved");
	check_eq(0, add_entry(source_a, group, 0, 1, 1), "the daemon adds the entry");
	check_eq(4, sent_count(1), "four waiting packets leave mr1, the fifth was dropped");
	receive(frame(group, 64));
	check_eq(1, sent_count(1), "and the next goes straight out");

	for (u32 i = 1; i <= 11; i++)
		receive(frame(ip4(239, 2, 0, i), 64));
	check_eq(10, messages(), "ten unresolved flows told to the daemon, the eleventh refused");
	check_eq(10, atomic_read(&mrt->cache_resolve_queue_len), "ten wait");
	rtnl_lock();
	ipmr_flush_vifs_and_cache(mrt, false);
	rtnl_unlock();
}

void test_threshold_and_wrong_vif()
{
	setup_daemon();
	const be32 group = ip4(239, 3, 0, 1);
	check_eq(0, add_entry(source_a, group, 0, 1, 10), "an entry with threshold 10 on vif 1");
	receive(frame(group, 10));
	check_eq(0, sent_count(1), "TTL 10 is not sent on a vif of threshold 10");
	receive(frame(group, 11));
	check_eq(1, sent_count(1), "TTL 11 is");

	const be32 other = ip4(239, 3, 0, 2);
	check_eq(0, add_entry(source_a, other, 1, 0, 1), "an entry expecting vif 1, vif 0 an output");
	mrt->mroute_do_assert = true;
	receive(frame(other, 64));
	int type = 0, vif = -1;
	check_eq(1, messages(&type, &vif), "a packet on the wrong vif: one message");
	check(type == IGMPMSG_WRONGVIF && vif == 0, "of type 2 naming vif 0", IGMPMSG_WRONGVIF, type);
	receive(frame(other, 64));
	check_eq(0, messages(), "none again within 3 s");
	check_eq(0, sent_count(1) + sent_count(0), "and nothing forwarded");
}

// Vifs 0, 2 and 5 on mr1 as outputs of a packet arriving on vif 1 (mr0):
// clones leave on 5 and then 2, the packet itself on 0.
void test_clone_order()
{
	rtnl_lock();
	ipmr_flush_vifs_and_cache(mrt, true);
	const struct {
		u16 vifi;
		int port;
	} vifs[] = {{0, 1}, {1, 0}, {2, 1}, {5, 1}};
	for (auto &v : vifs) {
		ipmr_vif_ctl c = {};
		c.vifc_vifi = v.vifi;
		c.vifc_flags = VIFF_USE_IFINDEX;
		c.vifc_lcl_ifindex = ports[v.port].dev->ifindex;
		check_eq(0, ipmr_vif_add(&init_net, mrt, &c, true), "vifs 0, 2, 5 on mr1 and 1 on mr0");
	}
	rtnl_unlock();
	ipmr_mfc_ctl mfc = {};
	mfc.mfcc_origin = source_a;
	mfc.mfcc_mcastgrp = ip4(239, 5, 0, 1);
	mfc.mfcc_parent = 1;
	mfc.mfcc_ttls[0] = mfc.mfcc_ttls[2] = mfc.mfcc_ttls[5] = 1;
	rtnl_lock();
	check_eq(0, ipmr_mfc_add_entry(&init_net, mrt, &mfc, true, -1), "an entry with outputs 0, 2 and 5");
	rtnl_unlock();
	skbuff *skb = frame(mfc.mfcc_mcastgrp, 64);
	receive(skb);
	skbuff *out[3] = {};
	for (auto &o : out)
		o = __skb_dequeue(&ports[1].sent);
	check(out[2] == skb, "the received packet itself leaves last, on vif 0", 1, out[2] == skb);
	check(out[0] && out[1] && out[0] != skb && out[1] != skb, "clones before it, on 5 and 2", 1, 0);
	for (auto &o : out)
		if (o)
			kfree_skb(o);
	check_eq(0, sent_count(1), "three copies in all");
}

void forwarding_cost()
{
	if (!strstr(boot_cmdline_text, "ipmr_cost"))
		return;
	// The vifs as test_clone_order left them: 1 on mr0, 0 on mr1.
	const be32 group = ip4(239, 4, 0, 1);
	add_entry(source_a, group, 1, 0, 1);
	unsigned long best = ~0ul;
	for (int i = 0; i < 16; i++) {
		skbuff *skb = frame(group, 64);
		unsigned long start = quarn_icount();
		receive(skb);
		unsigned long n = quarn_icount() - start;
		if (n < best)
			best = n;
		sent_count(1);
	}
	printk("multicast forwarding of a 64-byte packet to one vif between test ports: %lu instructions\n", best);
}

int ipmr_selftest()
{
	if (!strstr(boot_cmdline_text, "ipmr_selftest"))
		return 0;
	port_setup(ports[0], 0, ip4(10, 0, 0, 1));
	port_setup(ports[1], 1, ip4(10, 1, 0, 1));
	setup_daemon();
	test_unresolved();
	test_threshold_and_wrong_vif();
	test_clone_order();
	forwarding_cost();
	selftest::finish();
}
late_initcall(ipmr_selftest);

}  // namespace
