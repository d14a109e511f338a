// IPv4 receive, input routing and forwarding on the emulated board, with
// the boot word "forward_selftest": two test ports (fwd0 10.0.0.1/24 with
// the host 10.0.0.2 beside it, fwd1 10.1.0.1/24 with 10.1.0.2), permanent
// neighbours, frames handed to the IPv4 receive entry as the device core
// would. Forwarded frames leave fwd1 with the TTL one lower and a valid
// checksum; TTL 1 draws time exceeded, DF beyond the MTU fragmentation
// needed (counted); forwarding off and martian sources pass nothing;
// the route cached on the next hop is reused until a flush; a flow's
// memoised route follows the settings and a learned redirect. Runs as a late
// initcall, prints the summary and restarts.
#include "../../../bench/common/icount.h"
#include "../common/selftest_check.h"
#include "console.h"
#include "err.h"
#include "init.h"
#include "interrupt.h"
#include "net/arp.h"
#include "net/csum.h"
#include "net/etherdevice.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "printk.h"
#include "rcupdate.h"
#include "setup.h"
#include "string.h"

namespace quarn {
void ipv4_init();
}

namespace {

using namespace quarn;
using selftest::check;
using selftest::check_eq;

constexpr be32 ip4(u32 a, u32 b, u32 c, u32 d) { return a | b << 8 | c << 16 | d << 24; }

const be32 host_a = ip4(10, 0, 0, 2), host_b = ip4(10, 1, 0, 2);
const u8 peer_mac[6] = {2, 0, 0, 0, 0, 0x77};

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
	const u8 mac[6] = {2, 0, 0, 0, 0, static_cast<u8>(1 + n)};
	memcpy(p.dev->address, mac, 6);
	strlcpy(p.dev->name, n ? "fwd1" : "fwd0", IFNAMSIZ);
	check_eq(0, register_netdev(p.dev), "a test port registers");
	rtnl_lock();
	check_eq(0, dev_open(p.dev), "and opens");
	in_device *idev = __in_dev_get_rtnl(p.dev);
	check(idev != nullptr, "with IPv4 state", 1, 0);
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
	ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_FORWARDING, 1);
	rtnl_unlock();
}

void permanent_neighbour(net_device *dev, be32 addr)
{
	neighbour *n = neigh_create(&arp_tbl, &addr, dev);
	check(!IS_ERR_OR_NULL(n), "a neighbour entry is made", 0, 0);
	if (IS_ERR_OR_NULL(n))
		return;
	neigh_update(n, peer_mac, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN);
	neigh_drop_ref(n);
}

// A frame from the peer beside fwd0 as the device core hands it up (its
// network header on a word boundary, where a driver's buffer puts it).
skbuff *frame(be32 src, be32 dst, u8 ttl, unsigned int len, bool df, u8 protocol = 17)
{
	net_device *dev = ports[0].dev;
	skbuff *skb = netdev_alloc_skb_ip_align(dev, 14 + len);
	u8 *p = skb_put(skb, 14 + len);
	memset(p, 0, 14 + len);
	memcpy(p, dev->address, 6);
	memcpy(p + 6, peer_mac, 6);
	p[12] = 0x08;
	auto *iph = reinterpret_cast<ipv4_header *>(p + 14);
	iph->version_ihl = 0x45;
	iph->total_len = host_to_net16(static_cast<u16>(len));
	iph->id = host_to_net16(0x1234);
	iph->frag_off = df ? host_to_net16(ip_frag_dont) : 0;
	iph->ttl = ttl;
	iph->protocol = protocol;
	iph->saddr = src;
	iph->daddr = dst;
	iph->check = ip_fast_csum(iph, 5);
	skb->protocol = eth_type_trans(skb, dev);
	return skb;
}

int receive(skbuff *skb)
{
	local_bh_disable();
	rcu_read_lock();
	int ret = ipv4_receive(skb, skb->dev, nullptr, skb->dev);
	rcu_read_unlock();
	local_bh_enable();
	return ret;
}

// The next frame a port sent (its IPv4 header at offset 14), or none.
skbuff *sent_on(int port) { return __skb_dequeue(&ports[port].sent); }
const ipv4_header *ip_of(const skbuff *skb) { return reinterpret_cast<const ipv4_header *>(skb->data + 14); }
void drain()
{
	for (auto &p : ports)
		while (skbuff *skb = __skb_dequeue(&p.sent))
			kfree_skb(skb);
}

void test_forwarded_ttl()
{
	const struct {
		const char *what;
		u8 ttl;
	} cases[] = {{"TTL 64 leaves as 63", 64}, {"TTL 2 leaves as 1", 2}};
	for (auto &c : cases) {
		receive(frame(host_a, host_b, c.ttl, 64, false));
		skbuff *out = sent_on(1);
		check(out != nullptr, c.what, 1, 0);
		if (!out)
			continue;
		const ipv4_header *iph = ip_of(out);
		check_eq(c.ttl - 1, iph->ttl, c.what);
		check_eq(0, ip_fast_csum(iph, 5), "with a checksum that verifies");
		check_eq(0, memcmp(out->data, peer_mac, 6), "to the neighbour's link address");
		check_eq(0, memcmp(out->data + 6, ports[1].dev->address, 6), "from fwd1's");
		kfree_skb(out);
	}
	drain();
}

u64 ip_count(unsigned int index) { return ip_mib_of(&init_net)->value[index]; }

// The ICMP errors these draw leave through ICMP's control socket, which
// the inet family makes; here the refusals are judged by their counters.
void test_ttl_expired()
{
	u64 hdr_errors = ip_count(ip_mib_in_hdr_errors);
	receive(frame(host_a, host_b, 1, 64, false));
	check(sent_on(1) == nullptr, "TTL 1 is not forwarded", 0, 1);
	check_eq(hdr_errors + 1, ip_count(ip_mib_in_hdr_errors), "TTL 1 counts InHdrErrors");
	drain();
}

void test_fragmentation_needed()
{
	u64 frag_fails = ip_count(ip_mib_frag_fails);
	ports[1].dev->mtu = 1400;
	receive(frame(host_a, host_b, 64, 1500, true));
	check(sent_on(1) == nullptr, "1500 bytes with DF toward MTU 1400 are not forwarded", 0, 1);
	check_eq(frag_fails + 1, ip_count(ip_mib_frag_fails), "and count FragFails");
	ports[1].dev->mtu = 1500;
	drain();
}

void test_forwarding_off()
{
	in_device *idev = __in_dev_get_rtnl(ports[0].dev);
	ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_FORWARDING, 0);
	ipv4_route_cache_flush(&init_net);
	receive(frame(host_a, host_b, 64, 64, false));
	check(sent_on(1) == nullptr, "with forwarding off nothing passes", 0, 1);
	check(sent_on(0) == nullptr, "and nothing answers", 0, 1);
	ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_FORWARDING, 1);
	ipv4_route_cache_flush(&init_net);
	drain();
}

// What the kernel log says while a test listens.
char heard[2048];
unsigned int heard_len;
void hear(console *, const char *text, unsigned int len)
{
	for (unsigned int i = 0; i < len && heard_len + 1 < sizeof(heard); i++)
		heard[heard_len++] = text[i];
	heard[heard_len] = 0;
}
console listener = {"fwdlog", hear, nullptr, nullptr, nullptr, nullptr, nullptr, CON_ENABLED, -1, 0, nullptr, nullptr};

void test_martian_source()
{
	register_console(&listener);
	receive(frame(ip4(127, 0, 0, 1), host_b, 64, 64, false));
	check(sent_on(1) == nullptr && sent_on(0) == nullptr, "a datagram from 127.0.0.1 on fwd0 is dropped", 0, 1);
	check(!strstr(heard, "martian source"), "silently while log_martians is off", 0, 1);
	ipv4_devconf *all = ipv4_devconf_all(&init_net);
	ipv4_devconf_set(all, IPV4_DEVCONF_LOG_MARTIANS, 1);
	receive(frame(ip4(127, 0, 0, 1), host_b, 64, 64, false));
	check(strstr(heard, "IPv4: martian source 10.1.0.2 from 127.0.0.1, on dev fwd0") != nullptr,
	      "logged with log_martians", 1, 0);
	ipv4_devconf_set(all, IPV4_DEVCONF_LOG_MARTIANS, 0);
	unregister_console(&listener);
	drain();
}

// The route of host_b's next hop, as the FIB stores it.
void *cached_input_route()
{
	ipv4_flow_key key{};
	key.dst = host_b;
	key.in_ifindex = ports[0].dev->ifindex;
	fib_lookup_result res{};
	if (fib_route_lookup(&init_net, &key, &res) || !res.info)
		return nullptr;
	return fib_result_next_hop(res).input_route_slot;
}

void test_route_reuse()
{
	receive(frame(host_a, host_b, 64, 64, false));
	void *first = cached_input_route();
	check(first != nullptr, "the forwarding route is cached on the next hop", 1, 0);
	receive(frame(host_a, host_b, 64, 64, false));
	check(cached_input_route() == first, "the second packet reuses it", 1, 0);
	ipv4_route_cache_flush(&init_net);
	receive(frame(host_a, host_b, 64, 64, false));
	check(cached_input_route() != first, "after a flush a new one is built", 1, 0);
	drain();
}

// Input routing's memo of a flow follows what its decision read: after two
// frames of one flow (the second from the memo), forwarding turned off on
// fwd0 without a flush stops the next at once, and a redirect learned for
// host_b (an exception on its next hop naming 10.1.0.3) sends the next one
// to that gateway's link address.
const u8 gateway_mac[6] = {2, 0, 0, 0, 0, 0x44};

// Whether a frame handed up left fwd1, and to which link address.
bool forwarded(skbuff *skb, const u8 *to = peer_mac)
{
	receive(skb);
	skbuff *out = sent_on(1);
	bool ok = out && memcmp(out->data, to, 6) == 0;
	kfree_skb(out);
	drain();
	return ok;
}

void test_memo_follows_changes()
{
	check(forwarded(frame(host_a, host_b, 64, 64, false)), "a flow's first frame is forwarded", 1, 0);
	check(forwarded(frame(host_a, host_b, 64, 64, false)), "and its second", 1, 0);
	in_device *idev = __in_dev_get_rtnl(ports[0].dev);
	ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_FORWARDING, 0);
	check(!forwarded(frame(host_a, host_b, 64, 64, false)), "forwarding off stops the flow without a flush", 0, 1);
	ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_FORWARDING, 1);
	check(forwarded(frame(host_a, host_b, 64, 64, false)), "and on again passes it", 1, 0);

	const be32 gateway = ip4(10, 1, 0, 3);
	neighbour *n = neigh_create(&arp_tbl, &gateway, ports[1].dev);
	check(!IS_ERR_OR_NULL(n), "the gateway's neighbour entry is made", 0, 0);
	if (IS_ERR_OR_NULL(n))
		return;
	neigh_update(n, gateway_mac, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN);
	neigh_drop_ref(n);
	ipv4_flow_key key{};
	key.dst = host_b;
	key.in_ifindex = ports[0].dev->ifindex;
	fib_lookup_result res{};
	check_eq(0, fib_route_lookup(&init_net, &key, &res), "host_b has a route");
	if (!res.info)
		return;
	nh_exception_update_or_create(&fib_result_next_hop(res), host_b, gateway, 0, 0);
	check(forwarded(frame(host_a, host_b, 64, 64, false), gateway_mac),
	      "after a redirect the flow's next frame goes to the new gateway", 1, 0);
	check(forwarded(frame(host_a, host_b, 64, 64, false), gateway_mac), "and the one after it", 1, 0);
}

// A route's FIB record, once deleted and past its grace period, lets go of
// the routes cached on its next hop: the out device's references come
// back (the record's own and the cached route's).
void test_deleted_route_lets_go()
{
	net_device *out = ports[1].dev;
	fib_route_config cfg{};
	cfg.protocol = 4;  // static
	cfg.type = route_type_unicast;
	cfg.scope = route_scope_universe;
	cfg.dst = ip4(10, 2, 0, 0);
	cfg.prefix_len = 24;
	cfg.gateway = host_b;
	cfg.out_ifindex = out->ifindex;
	cfg.nl_flags = fib_nl_create;
	cfg.ns = &init_net;
	cfg.table = route_table_main;
	rtnl_lock();
	fib_table *tb = fib_table_get_or_create(&init_net, route_table_main);
	int err = tb ? fib_table_add_route(tb, &cfg) : -ENOBUFS;
	rtnl_unlock();
	check_eq(0, err, "a route to 10.2.0.0/24 via host_b is added");
	rcu_barrier();  // what earlier tests let go of is gone
	int before = netdev_refcnt_read(out);
	check(forwarded(frame(host_a, ip4(10, 2, 0, 5), 64, 64, false)), "a frame to 10.2.0.5 is forwarded", 1, 0);
	check_eq(before + 1, netdev_refcnt_read(out), "the route cached on its next hop holds the out device");
	rtnl_lock();
	err = fib_table_remove_route(tb, &cfg);
	rtnl_unlock();
	check_eq(0, err, "the route is deleted");
	rcu_barrier();
	check_eq(before - 1, netdev_refcnt_read(out), "and once freed its record and cached route let go of the device");
}

// With the boot word "forward_cost" (and the emulator's counter on): a
// warm 64-byte frame from the receive
// entry to the test port's driver (the device core's receive and Korina's
// own costs are not in it), best of 16.
void forwarding_cost()
{
	if (!strstr(boot_cmdline_text, "forward_cost"))
		return;
	unsigned long best = ~0UL;
	for (int i = 0; i < 16; i++) {
		skbuff *skb = frame(host_a, host_b, 64, 46, false);
		unsigned long start = quarn_icount();
		receive(skb);
		unsigned long n = quarn_icount() - start;
		if (n < best)
			best = n;
		drain();
	}
	printk("ipv4 forwarding of a 64-byte frame between test ports: %lu instructions\n", best);
}

int forward_selftest()
{
	if (!strstr(boot_cmdline_text, "forward_selftest"))
		return 0;
	// Until the inet family starts them.
	if (!neigh_table_slots[NEIGH_ARP_TABLE])
		arp_boot_init();

	ipv4_init();
	port_setup(ports[0], 0, ip4(10, 0, 0, 1));
	port_setup(ports[1], 1, ip4(10, 1, 0, 1));
	permanent_neighbour(ports[0].dev, host_a);
	permanent_neighbour(ports[1].dev, host_b);
	test_forwarded_ttl();
	test_ttl_expired();
	test_fragmentation_needed();
	test_forwarding_off();
	test_martian_source();
	test_route_reuse();
	test_deleted_route_lets_go();
	test_memo_follows_changes();
	forwarding_cost();
	selftest::finish();
}
late_initcall(forward_selftest);

}  // namespace
