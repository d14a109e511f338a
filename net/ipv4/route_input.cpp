// Input route resolution: every received datagram (and every ARP request
// that may be proxied) gets a route for local delivery, forwarding,
// broadcast or multicast reception, or an error route that answers with
// ICMP; martian addresses are refused and the source is checked against
// the tables (reverse-path filter).
//
// Runs in the receive softirq (or process context for route queries)
// under RCU, without locks beyond those of the caches it fills.
#include "err.h"
#include "errno.h"
#include "hexdump.h"
#include "net/icmp.h"
#include "net/inetdevice.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "preempt.h"
#include "printk.h"
#include "skbuff.h"

namespace quarn {

// Services beside: multicast membership and routing, next-hop exceptions.
bool ip_mc_group_accepts(in_device *idev, be32 group, be32 source, u8 protocol);
int ipmr_receive(skbuff *skb);
nh_exception *nh_exception_find(fib_next_hop *nh, be32 daddr);
bool nh_exception_bind(ipv4_route *rt, nh_exception *exc, be32 daddr);
ipv4_route *nh_exception_input_route(nh_exception *exc);

namespace {

constexpr be32 limited_broadcast = 0xFFFFFFFFu;

// Address classes, all in network order (the first byte is the lowest).
inline bool ipv4_is_multicast(be32 a) { return (a & 0xF0) == 0xE0; }
inline bool ipv4_is_local_multicast(be32 a) { return (a & 0xFFFFFF) == 0xE0; }
inline bool ipv4_is_zeronet(be32 a) { return (a & 0xFF) == 0; }
inline bool ipv4_is_loopback(be32 a) { return (a & 0xFF) == 127; }

inline bool skb_is_ipv4(const skbuff *skb) { return skb->protocol == host_to_net16(0x0800); }

// ---- The flow memo ----------------------------------------------------------------------------
//
// A datagram of a flow (addresses, TOS, mark, input device) that was last
// given a next hop's cached route, for local delivery or forwarding out of
// another device, gets that route again without the FIB lookups of the
// route and of the source check, as long as nothing the decision read has
// changed: the tables, rules and addresses (the route generation, which
// the route's own validity checks), the route (still valid, and still in
// its slot: ipv4_route_slot_epoch unchanged, so the pointer is live), and
// the input device's settings the checks read (conf_bits). Only results
// with one next hop and no exception are kept, never a redirect, an error
// route or a broadcast. Used only with the softirq count raised (the
// receive softirq, or bottom halves off) outside hard interrupts: nothing
// else on this one processor touches it then.
struct input_route_memo {
	be32 daddr, saddr;
	u32 mark;
	const in_device *idev;
	ipv4_route *rt;
	u32 slot_epoch;
	u16 conf;
	u8 tos;
};

constexpr unsigned int INPUT_MEMO_SIZE = 16;
input_route_memo input_memo[INPUT_MEMO_SIZE];

inline input_route_memo *memo_slot(be32 daddr, be32 saddr, const in_device *idev)
{
	u32 h = daddr ^ saddr ^ static_cast<u32>(reinterpret_cast<uintptr_t>(idev) >> 4);
	h ^= h >> 16;
	return &input_memo[(h ^ (h >> 8)) & (INPUT_MEMO_SIZE - 1)];
}

// The settings of the input device that the martian, forwarding and
// source checks read.
[[gnu::always_inline]] inline u16 conf_bits(const in_device *idev)
{
	return static_cast<u16>(in_dev_conf_max(idev, IPV4_DEVCONF_RP_FILTER) & 3) |
	       in_dev_conf_any(idev, IPV4_DEVCONF_ACCEPT_LOCAL) << 2 |
	       in_dev_conf_any(idev, IPV4_DEVCONF_ROUTE_LOCALNET) << 3 |
	       in_dev_conf_any(idev, IPV4_DEVCONF_SRC_VMARK) << 4 | (in_dev_forward(idev) ? 1 : 0) << 5 |
	       (idev->ifa_list ? 1 : 0) << 6;
}

inline bool memo_usable()
{
	s32 pc = preempt_count();
	return (pc & SOFTIRQ_MASK) && !(pc & (HARDIRQ_MASK | NMI_MASK));
}

void log_martian_destination(net_device *dev, in_device *idev, be32 daddr, be32 saddr)
{
	if (in_dev_conf_any(idev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
		printk(KERN_WARNING "IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
}

// The input route of a local, broadcast or no-route result: the result
// type and flags decide delivery or the error input.
int make_local_input(skbuff *skb, net_device *dev, in_device *idev, const fib_lookup_result *res, u32 flags,
		     int err, ipv4_route **memo = nullptr)
{
	fib_info *fi = res->info;
	bool cacheable = fi != nullptr;
	fib_next_hop *nh = cacheable ? &fib_result_next_hop(*res) : nullptr;
	if (cacheable) {
		auto *cached = static_cast<ipv4_route *>(__atomic_load_n(&nh->input_route_slot, __ATOMIC_CONSUME));
		if (ipv4_route_cache_valid(cached)) {
			skb_dst_set_noref(skb, &cached->head);
			if (memo && res->info->nh_count == 1 && !flags)
				*memo = cached;
			return 0;
		}
	}
	net *ns = dev_net(dev);
	ipv4_route *rt = ipv4_route_alloc(ns->loopback_dev, in_dev_conf(idev, IPV4_DEVCONF_NOPOLICY), false, cacheable);
	if (!rt)
		return -ENOBUFS;
	rt->head.input = ipv4_deliver_local;
	rt->head.output = ipv4_route_input_only_output;
	rt->flags = flags | route_flag_local;
	rt->type = res->type;
	rt->is_input = 1;
	if (res->type == route_type_unreachable) {
		rt->head.input = ipv4_route_error_input;
		rt->head.error = static_cast<s16>(-err);
		rt->flags &= ~route_flag_local;
	}
	if (cacheable && !nh_cache_route(nh, rt)) {
		rt->head.flags |= DST_NOCACHE;
		ipv4_route_add_uncached(rt);
	} else if (!cacheable) {
		ipv4_route_add_uncached(rt);
	}
	skb_dst_set(skb, &rt->head);
	return 0;
}

int make_forwarding_route(skbuff *skb, fib_lookup_result *res, in_device *in_idev, be32 daddr, be32 saddr, u8 tos,
			  ipv4_route **memo)
{
	bool one_hop = !res->info || res->info->nh_count == 1;
	if (!one_hop)
		fib_choose_multipath(res);
	fib_next_hop *nh = &fib_result_next_hop(*res);
	net_device *out_dev = nh->device;
	in_device *out_idev = __in_dev_get_rcu(out_dev);
	if (!out_idev) {
		if (net_ratelimit())
			printk(KERN_CRIT "IPv4: Bug in ip_route_input_slow(). Please report.\n");
		return -EINVAL;
	}
	net_device *dev = in_idev->dev;
	u32 tag;
	int err = fib_check_source_address(skb, saddr, daddr, tos, out_dev->ifindex, dev, in_idev, &tag);
	if (err < 0) {
		ipv4_route_report_martian_source(dev, in_idev, skb, daddr, saddr);
		return err;
	}
	bool cacheable = res->info != nullptr;
	if (out_dev == dev && err && in_dev_conf_any(out_idev, IPV4_DEVCONF_SEND_REDIRECTS) && skb_is_ipv4(skb) &&
	    (in_dev_conf_any(out_idev, IPV4_DEVCONF_SHARED_MEDIA) || ipv4_addr_onlink(out_idev, saddr, nh->gateway)))
		ipv4_cb(skb)->flags |= ipskb_do_redirect;
	if (!skb_is_ipv4(skb) && out_dev == dev && !in_dev_conf(in_idev, IPV4_DEVCONF_PROXY_ARP_PVLAN))
		return -EINVAL;
	nh_exception *exc = nh_exception_find(nh, daddr);
	if (cacheable) {
		ipv4_route *cached = exc ? nh_exception_input_route(exc)
					 : static_cast<ipv4_route *>(__atomic_load_n(&nh->input_route_slot, __ATOMIC_CONSUME));
		if (ipv4_route_cache_valid(cached)) {
			skb_dst_set_noref(skb, &cached->head);
			if (one_hop && !exc && out_dev != dev && skb_is_ipv4(skb))
				*memo = cached;
			return 0;
		}
	}
	ipv4_route *rt = ipv4_route_alloc(out_dev, in_dev_conf(in_idev, IPV4_DEVCONF_NOPOLICY),
					  in_dev_conf(out_idev, IPV4_DEVCONF_NOXFRM), cacheable);
	if (!rt)
		return -ENOBUFS;
	rt->type = res->type;
	rt->is_input = 1;
	rt->head.input = ipv4_forward;
	rt->head.output = ipv4_output;
	ipv4_route_bind_next_hop(rt, daddr, res, exc, res->info);
	skb_dst_set(skb, &rt->head);
	return 0;
}

int make_multicast_input(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev, bool ours)
{
	in_device *idev = __in_dev_get_rcu(dev);
	if (!idev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || saddr == limited_broadcast || !skb_is_ipv4(skb))
		return -EINVAL;
	if (ipv4_is_loopback(saddr) && !in_dev_conf_any(idev, IPV4_DEVCONF_ROUTE_LOCALNET))
		return -EINVAL;
	if (ipv4_is_zeronet(saddr)) {
		if (!ipv4_is_local_multicast(daddr))
			return -EINVAL;
	} else {
		u32 tag;
		int err = fib_check_source_address(skb, saddr, 0, tos, 0, dev, idev, &tag);
		if (err < 0)
			return err;
	}
	net *ns = dev_net(dev);
	ipv4_route *rt = ipv4_route_alloc(ns->loopback_dev, in_dev_conf(idev, IPV4_DEVCONF_NOPOLICY), false, false);
	if (!rt)
		return -ENOBUFS;
	rt->head.output = ipv4_route_input_only_output;
	rt->flags = route_flag_multicast;
	rt->type = route_type_multicast;
	rt->is_input = 1;
	if (ours) {
		rt->head.input = ipv4_deliver_local;
		rt->flags |= route_flag_local;
	}
	if (!ipv4_is_local_multicast(daddr) && ipv4_devconf_get(ipv4_devconf_all(ns), IPV4_DEVCONF_MC_FORWARDING) &&
	    in_dev_conf(idev, IPV4_DEVCONF_MC_FORWARDING))
		rt->head.input = ipmr_receive;
	ipv4_route_add_uncached(rt);
	skb_dst_set(skb, &rt->head);
	return 0;
}

int ip_route_input_slow(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev, ipv4_route **memo)
{
	in_device *idev = __in_dev_get_rcu(dev);
	if (!idev)
		return -EINVAL;
	net *ns = dev_net(dev);
	fib_lookup_result res{};
	u32 flags = 0;
	u32 tag;
	int err;

	if (ipv4_is_multicast(saddr) || saddr == limited_broadcast)
		goto martian_source;
	if (daddr == limited_broadcast || (saddr == 0 && daddr == 0))
		goto broadcast_input;
	if (ipv4_is_zeronet(saddr))
		goto martian_source;
	if (ipv4_is_zeronet(daddr))
		goto martian_destination;
	if (ipv4_is_loopback(daddr)) {
		if (!in_dev_conf_any(idev, IPV4_DEVCONF_ROUTE_LOCALNET))
			goto martian_destination;
	} else if (ipv4_is_loopback(saddr)) {
		if (!in_dev_conf_any(idev, IPV4_DEVCONF_ROUTE_LOCALNET))
			goto martian_source;
	}
	{
		ipv4_flow_key key{};
		key.in_ifindex = dev->ifindex;
		key.mark = skb->mark;
		key.tos = tos;
		key.scope = route_scope_universe;
		key.dst = daddr;
		key.src = saddr;
		err = fib_route_lookup(ns, &key, &res);
	}
	if (err) {
		if (!in_dev_forward(idev))
			err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res.type == route_type_broadcast)
		goto broadcast_input;
	if (res.type == route_type_local) {
		err = fib_check_source_address(skb, saddr, daddr, tos, 0, dev, idev, &tag);
		if (err < 0)
			goto martian_source_err;
		return make_local_input(skb, dev, idev, &res, flags, 0, skb_is_ipv4(skb) ? memo : nullptr);
	}
	if (!in_dev_forward(idev)) {
		err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res.type != route_type_unicast)
		goto martian_destination;
	return make_forwarding_route(skb, &res, idev, daddr, saddr, tos, memo);

broadcast_input:
	if (!skb_is_ipv4(skb))
		return -EINVAL;
	if (!ipv4_is_zeronet(saddr)) {
		err = fib_check_source_address(skb, saddr, 0, tos, 0, dev, idev, &tag);
		if (err < 0)
			goto martian_source_err;
	}
	flags |= route_flag_broadcast;
	res.type = route_type_broadcast;
	res.info = nullptr;
	return make_local_input(skb, dev, idev, &res, flags, 0);

no_route:
	res.type = route_type_unreachable;
	res.info = nullptr;
	return make_local_input(skb, dev, idev, &res, flags, err);

martian_destination:
	log_martian_destination(dev, idev, daddr, saddr);
	return -EINVAL;

martian_source:
	err = -EINVAL;
martian_source_err:
	ipv4_route_report_martian_source(dev, idev, skb, daddr, saddr);
	return err;
}

}  // namespace

namespace {

[[gnu::noinline]] int route_input_multicast(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev)
{
	in_device *idev = __in_dev_get_rcu(dev);
	if (!idev)
		return -EINVAL;
	bool ours = ip_mc_group_accepts(idev, daddr, saddr, ip_hdr(skb)->protocol);
	if (!ours && (ipv4_is_local_multicast(daddr) ||
		      !ipv4_devconf_get(ipv4_devconf_all(dev_net(dev)), IPV4_DEVCONF_MC_FORWARDING) ||
		      !in_dev_conf(idev, IPV4_DEVCONF_MC_FORWARDING)))
		return -EINVAL;
	return make_multicast_input(skb, daddr, saddr, tos, dev, ours);
}

// A flow the memo does not hold: the lookups, and the memo kept for the
// flow's next datagram.
[[gnu::noinline]] int route_input_unmemoized(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev)
{
	in_device *idev = __in_dev_get_rcu(dev);
	if (!idev || !memo_usable())
		return ip_route_input_slow(skb, daddr, saddr, tos, dev, nullptr);
	input_route_memo *m = memo_slot(daddr, saddr, idev);
	bool same_flow = m->daddr == daddr && m->saddr == saddr && m->idev == idev && m->tos == tos &&
			 m->mark == skb->mark && skb_is_ipv4(skb);
	ipv4_route *found = nullptr;
	int err = ip_route_input_slow(skb, daddr, saddr, tos, dev, &found);
	if (!err && found)
		*m = {daddr, saddr, skb->mark, idev, found, __atomic_load_n(&ipv4_route_slot_epoch, __ATOMIC_RELAXED),
		      conf_bits(idev), tos};
	else if (same_flow)
		m->idev = nullptr;  // the flow's next datagram goes straight to the slow path
	return err;
}

}  // namespace

// The memo's hit is all this function does itself: everything else is
// a call of its own, so that a hit saves and restores no registers; it
// is inlined where it is called, so that a hit costs no call either.
[[gnu::always_inline]] int ip_route_input_noref(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev)
{
	tos &= ip_tos_mask;
	if (unlikely(ipv4_is_multicast(daddr)))
		return route_input_multicast(skb, daddr, saddr, tos, dev);
	in_device *idev = __in_dev_get_rcu(dev);
	if (likely(idev && memo_usable())) {
		const input_route_memo *m = memo_slot(daddr, saddr, idev);
		// The flow and the slots' epoch compared at once: one branch.
		u32 differs = (m->daddr ^ daddr) | (m->saddr ^ saddr) | (m->mark ^ skb->mark) | (m->tos ^ tos) |
			      (m->slot_epoch ^ __atomic_load_n(&ipv4_route_slot_epoch, __ATOMIC_RELAXED)) |
			      static_cast<u32>(reinterpret_cast<uintptr_t>(m->idev) ^ reinterpret_cast<uintptr_t>(idev));
		if (!differs && skb_is_ipv4(skb) && m->conf == conf_bits(idev) && ipv4_route_cache_valid(m->rt)) {
			skb_dst_set_noref(skb, &m->rt->head);
			return 0;
		}
	}
	return route_input_unmemoized(skb, daddr, saddr, tos, dev);
}

void ipv4_route_bind_next_hop(ipv4_route *rt, be32 daddr, const fib_lookup_result *res, nh_exception *exc,
			      fib_info *fi)
{
	bool cached = false;
	if (fi) {
		fib_next_hop *nh = &fib_result_next_hop(*res);
		if (nh->gateway && nh->scope == route_scope_link) {
			rt->gateway = nh->gateway;
			rt->uses_gateway = 1;
		}
		rt->head.metrics = reinterpret_cast<unsigned long>(fi->metrics) | DST_METRICS_READ_ONLY;
		if (exc)
			cached = nh_exception_bind(rt, exc, daddr);
		else if (!(rt->head.flags & DST_NOCACHE))
			cached = nh_cache_route(nh, rt);
	}
	if (!cached) {
		rt->head.flags |= DST_NOCACHE;
		if (!rt->gateway)
			rt->gateway = daddr;
		ipv4_route_add_uncached(rt);
	}
}

int fib_check_source_address(skbuff *skb, be32 src, be32 dst, u8 tos, int oif, net_device *dev, in_device *idev,
			     u32 *class_tag)
{
	*class_tag = 0;
	net *ns = dev_net(dev);
	s32 rpf = in_dev_conf_max(idev, IPV4_DEVCONF_RP_FILTER);
	bool accept_local = in_dev_conf_any(idev, IPV4_DEVCONF_ACCEPT_LOCAL);
	bool no_addr = !idev->ifa_list;
	bool loose_only = oif != dev->ifindex || !in_dev_conf_any(idev, IPV4_DEVCONF_SEND_REDIRECTS);
	if (!rpf && accept_local && loose_only)
		return 0;
	ipv4_flow_key key{};
	key.in_ifindex = oif ? oif : 1;
	key.mark = in_dev_conf_any(idev, IPV4_DEVCONF_SRC_VMARK) ? skb->mark : 0;
	key.tos = tos;
	key.scope = route_scope_universe;
	key.dst = src;
	key.src = dst;
	fib_lookup_result res{};
	if (fib_route_lookup(ns, &key, &res))
		goto last_resort;
	if (res.type != route_type_unicast && (res.type != route_type_local || !accept_local))
		return -EINVAL;
	if (!rpf && loose_only)
		goto last_resort;
	if (res.info) {
		for (int i = 0; i < res.info->nh_count; i++)
			if (res.info->nh[i].device == dev)
				return fib_result_next_hop(res).scope >= route_scope_host;
	}
	if (no_addr)
		goto last_resort;
	if (rpf == 1)
		return -EXDEV;
	key.out_ifindex = dev->ifindex;
	if (!fib_route_lookup(ns, &key, &res) && res.type == route_type_unicast)
		return fib_result_next_hop(res).scope >= route_scope_host;
	return 0;
last_resort:
	return rpf ? -EXDEV : 0;
}

void ipv4_route_report_martian_source(net_device *dev, in_device *idev, skbuff *skb, be32 daddr, be32 saddr)
{
	if (!in_dev_conf_any(idev, IPV4_DEVCONF_LOG_MARTIANS) || !net_ratelimit())
		return;
	printk(KERN_WARNING "IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
	if (dev->link_header_len && skb_mac_header_was_set(skb))
		print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, skb_mac_header(skb),
			       dev->link_header_len, true);
}

int ipv4_route_error_input(skbuff *skb)
{
	ipv4_route *rt = skb_route(skb);
	in_device *idev = skb->dev ? __in_dev_get_rcu(skb->dev) : nullptr;
	int code;
	if (!idev)
		goto out;
	{
		net *ns = dev_net(skb->dev);
		int err = -rt->head.error;
		if (!in_dev_forward(idev)) {
			if (err == -EHOSTUNREACH)
				ip_mib_add(ns, ip_mib_in_addr_errors, 1);
			else if (err == -ENETUNREACH)
				ip_mib_add(ns, ip_mib_in_no_routes, 1);
			goto out;
		}
		switch (err) {
		case -ENETUNREACH:
			code = ICMP_NET_UNREACH;
			ip_mib_add(ns, ip_mib_in_no_routes, 1);
			break;
		case -EHOSTUNREACH:
			code = ICMP_HOST_UNREACH;
			break;
		case -EACCES:
			code = ICMP_PKT_FILTERED;
			break;
		default:
			goto out;
		}
		bool send = true;
		if (inet_peer *peer = inet_getpeer_v4(inet_peer_tree_of(ns), ip_hdr(skb)->saddr, 1)) {
			u32 now = static_cast<u32>(jiffies);
			peer->error_tokens += now - peer->error_stamp;
			if (peer->error_tokens > static_cast<u32>(ipv4_route_settings.error_burst))
				peer->error_tokens = static_cast<u32>(ipv4_route_settings.error_burst);
			peer->error_stamp = now;
			if (peer->error_tokens >= static_cast<u32>(ipv4_route_settings.error_cost))
				peer->error_tokens -= static_cast<u32>(ipv4_route_settings.error_cost);
			else
				send = false;
			inet_putpeer(peer);
		}
		if (send)
			icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
	}
out:
	kfree_skb(skb);
	return 0;
}

}  // namespace quarn
