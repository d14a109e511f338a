// The IPv4 fragmentation, reassembly and policy-rule figures, from a module
// in the shipped kernel: a 4000-byte datagram cut for a 1500-byte MTU
// (each fragment handed to an output that frees it), the three fragments
// of a 3000-byte datagram from the first one's entry into ip_defrag to the
// datagram's delivery, and what the three default rules add to a FIB
// lookup that the main table answers.
#include "../common/bench_module.h"

#include "interrupt.h"
#include "net/csum.h"
#include "net/dst.h"
#include "net/fib_rules.h"
#include "net/igmp.h"
#include "net/inetdevice.h"
#include "net/inet_frag.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "skbuff.h"
#include "string.h"

using namespace quarn;

namespace {

constexpr unsigned int ROUNDS = 32;

template <typename Body>
unsigned long best_round(Body body)
{
	unsigned long best = ~0UL;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		unsigned long n = body();
		if (n < best)
			best = n;
	}
	return best;
}

unsigned int route_mtu(const dst_cache_entry *) { return 1500; }
dst_family_ops bench_dst_ops = {};
ipv4_route bench_route = {};
u32 bench_metrics[fib_metric_count];  // none set, none locked
int fragments_out;

int free_output(sock *, skbuff *skb)
{
	fragments_out++;
	consume_skb(skb);
	return 0;
}

// A datagram of total bytes: header, then pattern bytes.
skbuff *datagram(unsigned int total, u16 id, u16 frag_word)
{
	skbuff *skb = alloc_skb(64 + total, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, total);
	for (unsigned int i = 20; i < total; i++)
		p[i] = static_cast<u8>(i);
	auto *iph = reinterpret_cast<ipv4_header *>(p);
	memset(iph, 0, 20);
	iph->version_ihl = 0x45;
	iph->total_len = host_to_net16(static_cast<u16>(total));
	iph->id = host_to_net16(id);
	iph->frag_off = host_to_net16(frag_word);
	iph->ttl = 64;
	iph->protocol = 17;
	iph->saddr = host_to_net32(0x0A000001);
	iph->daddr = host_to_net32(0x0A000002);
	iph->check = ip_fast_csum(iph, 5);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 20);
	memset(skb->control_block, 0, sizeof(skb->control_block));
	return skb;
}

void fragmentation_figure()
{
	bench_dst_ops.path_mtu = route_mtu;
	bench_route.head.ops = &bench_dst_ops;
	bench_route.head.dev = init_net.loopback_dev;
	bench_route.head.metrics = reinterpret_cast<unsigned long>(bench_metrics);
	atomic_set(&bench_route.head.refcount, 1 << 20);
	fragments_out = 0;
	bool ok = true;
	unsigned long n = best_round([&ok] {
		skbuff *skb = datagram(4000, 1, 0);
		skb_dst_set(skb, dst_clone(&bench_route.head));
		unsigned long flags = arch_local_irq_save();
		unsigned long start = quarn_icount();
		int err = ip_fragment(nullptr, skb, free_output);
		unsigned long count = quarn_icount() - start;
		arch_local_irq_restore(flags);
		ok = ok && err == 0;
		return count;
	});
	bench_check(ok, "every datagram is fragmented", 1, 0);
	bench_check(fragments_out == 3 * static_cast<int>(ROUNDS), "three fragments each", 3 * ROUNDS, fragments_out);
	printk("ipv4 fragmentation of a 4000-byte datagram at MTU 1500: %lu instructions\n", n);
}

void reassembly_figure()
{
	// The fragment table comes with the inet family's start-up once that
	// is there; until then the module sets it up.
	if (!ipv4_frag_table.cache) {
		inet_peer_store_init();
		bench_check(inet_frags_init(&ipv4_frag_table) == 0, "the fragment table", 0, 1);
	}
	bool ok = true;
	u16 id = 100;
	unsigned long n = best_round([&ok, &id] {
		id++;
		skbuff *f[3] = {datagram(1500, id, ip_frag_more), datagram(1500, id, ip_frag_more | 185),
		                datagram(60, id, 370)};
		int err = 0;
		local_bh_disable();
		unsigned long start = quarn_icount();
		for (skbuff *skb : f)
			err = ip_defrag(&init_net, skb, ip_defrag_local_deliver);
		unsigned long count = quarn_icount() - start;
		local_bh_enable();
		ok = ok && err == 0 && f[2]->len == 3020;
		if (!err)
			kfree_skb(f[2]);
		return count;
	});
	bench_check(ok, "every datagram is reassembled", 1, 0);
	printk("ipv4 reassembly of a 3-fragment datagram: %lu instructions\n", n);
}

void rules_figure()
{
	net *ns = &init_net;
	rtnl_lock();
	// The FIB and its rules come with IPv4's start-up once that is there.
	if (!fib_net_of(ns)->main_table) {
		bench_check(fib_net_init(ns) == 0, "the FIB", 0, 1);
		bench_check(fib_table_get_or_create(ns, route_table_main) != nullptr, "the main table", 1, 0);
	}
	if (!ipv4_rules_ops_of(ns))
		bench_check(ipv4_rules_net_setup(ns) == 0, "the default rules", 0, 1);
	net_device *lo = init_net.loopback_dev;
	bool was_up = lo->flags & IFF_UP;
	dev_open(lo);
	fib_route_config c{};
	c.dst = host_to_net32(0x0A000000);
	c.prefix_len = 8;
	c.table = route_table_main;
	c.type = route_type_unicast;
	c.scope = route_scope_link;
	c.protocol = 4;
	c.out_ifindex = init_net.loopback_dev->ifindex;
	c.nl_flags = fib_nl_create;
	c.ns = ns;
	fib_table *main = fib_table_find(ns, route_table_main);
	int err = main ? fib_table_add_route(main, &c) : -ENOENT;
	bool added = err == 0;
	if (!added && !was_up)
		dev_close(lo);
	rtnl_unlock();
	bench_check(added, "a route in main", 0, err);
	if (!added || !ipv4_rules_ops_of(ns))
		return;
	ipv4_flow_key key{};
	key.dst = host_to_net32(0x0A010203);
	key.in_ifindex = 1;
	bool ok = true;
	unsigned long direct = best_round([&] {
		fib_lookup_result res{};
		unsigned long flags = arch_local_irq_save();
		unsigned long start = quarn_icount();
		int err = fib_route_lookup(ns, &key, &res);
		unsigned long count = quarn_icount() - start;
		arch_local_irq_restore(flags);
		ok = ok && err == 0;
		return count;
	});
	unsigned long ruled = best_round([&] {
		fib_lookup_result res{};
		unsigned long flags = arch_local_irq_save();
		unsigned long start = quarn_icount();
		int err = __fib_lookup(ns, &key, &res);
		unsigned long count = quarn_icount() - start;
		arch_local_irq_restore(flags);
		ok = ok && err == 0;
		return count;
	});
	bench_check(ok, "both lookups find the route", 1, 0);
	rtnl_lock();
	fib_table_remove_route(main, &c);
	if (!was_up)
		dev_close(lo);
	rtnl_unlock();
	printk("route lookup through the three default rules: %lu instructions more\n",
	       ruled > direct ? ruled - direct : 0);
}

// What receive asks of a device holding 20 groups (through their hash):
// whether a datagram from a source to the last group joined is wanted
// (interrupts off stand for the read side here).
void group_match_figure()
{
	net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	in_device *idev = __in_dev_get_rtnl(lo);
	if (idev)
		for (u32 i = 1; i <= 20; i++)
			ip_mc_inc_group(idev, host_to_net32(0xEF010200u + i));
	rtnl_unlock();
	bench_check(idev != nullptr, "lo has IPv4 state", 1, 0);
	if (!idev)
		return;
	const be32 group = host_to_net32(0xEF010214u), source = host_to_net32(0x0A000005u);
	bool ok = true;
	unsigned long n = best_round([&] {
		unsigned long flags = arch_local_irq_save();
		unsigned long start = quarn_icount();
		bool wanted = ip_mc_group_accepts(idev, group, source, 17);
		unsigned long count = quarn_icount() - start;
		arch_local_irq_restore(flags);
		ok = ok && wanted;
		return count;
	});
	bench_check(ok, "the group is wanted", 1, 0);
	rtnl_lock();
	for (u32 i = 1; i <= 20; i++)
		ip_mc_dec_group(idev, host_to_net32(0xEF010200u + i));
	rtnl_unlock();
	printk("multicast group match on receive with 20 groups joined: %lu instructions\n", n);
}

void run()
{
	fragmentation_figure();
	reassembly_figure();
	rules_figure();
	group_match_figure();
}

}  // namespace

BENCH_MODULE("ip_bench", run);
