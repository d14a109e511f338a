// Output route resolution: the device, next hop and source address of a
// locally generated packet, from its flow key, reusing the routes cached
// on FIB next hops and exceptions; and the source-address helpers of
// replies and IP options.
//
// Called in process and softirq context under RCU; routes are answered
// with a reference, so they outlive the read-side section.
#include "err.h"
#include "errno.h"
#include "net/arp.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net_namespace.h"
#include "skbuff.h"
#include "string.h"

namespace quarn {

// Turns a flow key into a referenced route or an error pointer. __ip_route_output_key settles
// device, source and destination, writes them back into the caller's key, and consults the FIB
// only when the key does not already decide the route. Its successful paths meet in
// make_output_route, which reuses a cached route or builds one with its input and output handlers.
// Preferred sources come from result_prefsrc, shared with the two helpers that run their own
// lookup for IP options and replies. What outlives a call sits in the next hops' source and route
// slots and in a table's default_index.
bool ip_mc_group_accepts(in_device *idev, be32 group, be32 source, u8 protocol);
int ipmr_receive(skbuff *skb);
nh_exception *nh_exception_find(fib_next_hop *nh, be32 daddr);
ipv4_route *nh_exception_output_route(nh_exception *exc);

namespace {

constexpr be32 limited_broadcast = 0xFFFFFFFFu;
constexpr be32 loopback_address = 0x0100007Fu;  // 127.0.0.1 in network order

inline bool ipv4_is_multicast(be32 a) { return (a & 0xF0) == 0xE0; }
inline bool ipv4_is_local_multicast(be32 a) { return (a & 0xFFFFFF) == 0xE0; }
inline bool ipv4_is_zeronet(be32 a) { return (a & 0xFF) == 0; }
inline bool ipv4_is_loopback(be32 a) { return (a & 0xFF) == 127; }

// The preferred source of a lookup answer: the info's, else the next
// hop's, remembered until the addresses change.
be32 result_prefsrc(net *ns, const fib_lookup_result &res)
{
	if (res.info->prefsrc)
		return res.info->prefsrc;
	fib_next_hop &nh = fib_result_next_hop(res);
	// Read before the address is selected: if the addresses change meanwhile, the result is stored
	// under the old generation and the next call selects again.
	s32 generation = __atomic_load_n(&fib_net_of(ns)->address_generation, __ATOMIC_RELAXED);
	// A remembered source of 0 is no hit, so selection is retried.
	if (nh.src_generation == generation && nh.src_cache)
		return nh.src_cache;
	be32 src = inet_select_addr(nh.device, nh.gateway, res.scope);
	nh.src_cache = src;
	nh.src_generation = generation;
	return src;
}

// Whether the gateway of default route fi (at place order among the
// candidates) looks dead: its ARP entry neither reachable nor valid, a
// valid one counting as dead only for the gateway chosen last time (the
// table's default_index). A dead gateway may stand as the last resort.
bool default_gateway_dead(const fib_info *fi, int order, const fib_info **last_resort, int *last_idx,
			  int chosen)
{
	const fib_next_hop &nh = fi->nh[0];
	u8 state = 0;
	// Without an ARP entry state stays 0, which is neither reachable nor valid.
	if (neighbour *n = neigh_lookup(&arp_tbl, &nh.gateway, nh.device)) {
		state = n->state;
		neigh_drop_ref(n);
	}
	if (state == NUD_REACHABLE)
		return false;
	// With two valid but not reachable gateways and chosen 0, order 0 is passed over and order 1
	// taken; the next call has chosen 1 and takes order 0, so the two alternate.
	if ((state & NUD_VALID) && order != chosen)
		return false;
	// A valid entry replaces any earlier last resort; an invalid one is noted only if none is held
	// yet and it comes after the gateway chosen last time.
	if ((state & NUD_VALID) || (*last_idx < 0 && order > chosen)) {
		*last_resort = fi;
		*last_idx = order;
	}
	return true;
}

void choose_default(fib_lookup_result *res, const fib_info *fi)
{
	res->info = const_cast<fib_info *>(fi);
	res->nh_index = 0;
}

ipv4_route *make_output_route(net *ns, const fib_lookup_result *res, const ipv4_flow_key *key, int orig_oif,
			      net_device *dev, u32 flags)
{
	in_device *idev = __in_dev_get_rcu(dev);
	if (!idev)
		return ERR_PTR<ipv4_route>(-EINVAL);
	if (ipv4_is_loopback(key->src) && !(dev->flags & IFF_LOOPBACK) &&
	    !in_dev_conf_any(idev, IPV4_DEVCONF_ROUTE_LOCALNET))
		return ERR_PTR<ipv4_route>(-EINVAL);
	// A res cleared by the caller may carry no type; those paths have a broadcast or multicast
	// destination, so the type is set here.
	u8 type = res->type;
	if (key->dst == limited_broadcast)
		type = route_type_broadcast;
	else if (ipv4_is_multicast(key->dst))
		type = route_type_multicast;
	else if (ipv4_is_zeronet(key->dst))
		return ERR_PTR<ipv4_route>(-EINVAL);
	if (dev->flags & IFF_LOOPBACK)
		flags |= route_flag_local;
	bool cacheable = true;
	fib_info *fi = res->info;
	if (type == route_type_broadcast) {
		flags |= route_flag_broadcast | route_flag_local;
		// Without fi the route is neither looked up in a next hop's cache nor bound to one.
		fi = nullptr;
	} else if (type == route_type_multicast) {
		flags |= route_flag_multicast | route_flag_local;
		// A joined group needs local delivery, which depends on this device, source and protocol,
		// so such a route is not shared through the next hop.
		if (!ip_mc_group_accepts(idev, key->dst, key->src, key->protocol))
			flags &= ~route_flag_local;
		else
			cacheable = false;
		// A prefix shorter than 4 bits, such as the default route, also covers unicast
		// destinations, so its next hop is not applied to a multicast one.
		if (fi && res->prefix_len < 4)
			fi = nullptr;
	}
	cacheable = cacheable && fi;
	nh_exception *exc = nullptr;
	if (cacheable) {
		fib_next_hop *nh = &fib_result_next_hop(*res);
		exc = nh_exception_find(nh, key->dst);
		ipv4_route *cached = nullptr;
		if (exc) {
			// An exception for this destination takes precedence over the next hop's common slot.
			cached = nh_exception_output_route(exc);
		} else if ((key->flags & flow_flag_known_next_hop) &&
			   !(nh->gateway && nh->scope == route_scope_link)) {
			cacheable = false;
		} else {
			cached = static_cast<ipv4_route *>(__atomic_load_n(&nh->output_route_slot, __ATOMIC_CONSUME));
		}
		// A hit returns the shared route as it was built; the flags and orig_oif of this call are
		// not applied to it. The added reference belongs to the caller.
		if (cacheable && ipv4_route_cache_valid(cached)) {
			dst_clone(&cached->head);
			return cached;
		}
	}
	ipv4_route *rt = ipv4_route_alloc(dev, in_dev_conf(idev, IPV4_DEVCONF_NOPOLICY),
					  in_dev_conf(idev, IPV4_DEVCONF_NOXFRM), cacheable);
	if (!rt)
		return ERR_PTR<ipv4_route>(-ENOBUFS);
	rt->head.output = ipv4_output;
	rt->flags = flags;
	rt->type = type;
	// The interface the caller asked for, 0 if none, not the one resolved since.
	rt->input_ifindex = orig_oif;
	if (flags & route_flag_local)
		rt->head.input = ipv4_deliver_local;
	if (flags & (route_flag_broadcast | route_flag_multicast)) {
		// On a loopback device the plain output is enough, since what it sends comes back through
		// the receive path.
		if ((flags & route_flag_local) && !(dev->flags & IFF_LOOPBACK))
			rt->head.output = ipv4_output_multicast;
		// Forwarding must be on both globally and for this device, and 224.0.0.x stays on its
		// link. This replaces the local-delivery handler set above.
		if (type == route_type_multicast &&
		    ipv4_devconf_get(ipv4_devconf_all(ns), IPV4_DEVCONF_MC_FORWARDING) &&
		    in_dev_conf(idev, IPV4_DEVCONF_MC_FORWARDING) && !ipv4_is_local_multicast(key->dst)) {
			rt->head.input = ipmr_receive;
			rt->head.output = ipv4_output_multicast;
		}
	}
	// fi is passed apart from res because it may have been cleared above while res->info is still
	// set.
	ipv4_route_bind_next_hop(rt, key->dst, res, exc, fi);
	return rt;
}

}  // namespace

// Among the default routes of equal priority, the first whose gateway
// does not look dead; the table remembers the one chosen.
void fib_choose_default_route(fib_lookup_result *res)
{
	fib_table *tb = res->table;
	const fib_info *fi = nullptr, *last_resort = nullptr;
	int order = -1, last_idx = -1;
	u8 slen = static_cast<u8>(32 - res->prefix_len);
	for (hash_list_node *p = res->alias_list->first; p; p = p->next) {
		fib_route_alias *fa = hlist_entry(p, fib_route_alias, link);
		const fib_info *next = fa->info;
		// The leaf also holds the other prefixes of its key and, while the
		// tables are merged, the local table's routes.
		if (fa->slen != slen || fa->table_id != tb->id || (next->flags & next_hop_flag_dead))
			continue;
		if (next->scope != res->scope || fa->type != route_type_unicast)
			continue;
		// Relies on the list being in rising priority value, so nothing after this entry can
		// match.
		if (next->priority > res->info->priority)
			break;
		if (!next->nh[0].gateway || next->nh[0].scope != route_scope_link)
			continue;
		fa->state |= fib_alias_accessed;
		// Each candidate is judged one step late, when its successor is found, so order is the
		// place of fi, not of next. If the first candidate is not the lookup's own answer, the
		// walk ends and that answer stands.
		if (!fi) {
			if (next != res->info)
				break;
		} else if (!default_gateway_dead(fi, order, &last_resort, &last_idx, tb->default_index)) {
			choose_default(res, fi);
			tb->default_index = order;
			return;
		}
		fi = next;
		order++;
	}
	// With no candidate or just one there is nothing to choose between, so res is left alone and
	// the memory reset.
	if (order <= 0 || !fi) {
		tb->default_index = -1;
		return;
	}
	if (!default_gateway_dead(fi, order, &last_resort, &last_idx, tb->default_index)) {
		choose_default(res, fi);
		tb->default_index = order;
		return;
	}
	// All looked dead: the last resort is used if one was noted, else the lookup's answer stays
	// and -1 is remembered.
	if (last_idx >= 0)
		choose_default(res, last_resort);
	tb->default_index = last_idx;
}

// The key is rewritten in place: on success src, dst and out_ifindex hold the resolved values,
// which callers read back. Failure is an error pointer, not null, and may leave the key partly
// changed.
ipv4_route *__ip_route_output_key(net *ns, ipv4_flow_key *key)
{
	int orig_oif = key->out_ifindex;
	u8 orig_tos = key->tos;
	key->in_ifindex = 1;
	key->tos = orig_tos & (ip_tos_mask & ~2);
	// Taken from orig_tos because key->tos has just been masked. Link scope restricts the lookup
	// to directly attached destinations.
	key->scope = (orig_tos & route_tos_onlink) ? route_scope_link : route_scope_universe;
	// Written whole by a lookup that succeeds; cleared on every other way
	// to the route.
	fib_lookup_result res;
	net_device *dev = nullptr;
	u32 flags = 0;
	int err;

	if (key->src) {
		if (ipv4_is_multicast(key->src) || key->src == limited_broadcast || ipv4_is_zeronet(key->src))
			return ERR_PTR<ipv4_route>(-EINVAL);
		// The device that owns the source address becomes the output. flow_flag_any_source does
		// not help here, as without an owner there is no device to use.
		if (!key->out_ifindex && (ipv4_is_multicast(key->dst) || key->dst == limited_broadcast)) {
			dev = __ip_dev_find(ns, key->src, false);
			if (!dev)
				return ERR_PTR<ipv4_route>(-EINVAL);
			key->out_ifindex = dev->ifindex;
			res = {};
			goto make_route;
		}
		if (!(key->flags & flow_flag_any_source) && !__ip_dev_find(ns, key->src, false))
			return ERR_PTR<ipv4_route>(-EINVAL);
	}
	if (key->out_ifindex) {
		dev = dev_get_by_index_rcu(ns, key->out_ifindex);
		if (!dev)
			return ERR_PTR<ipv4_route>(-ENODEV);
		if (!(dev->flags & IFF_UP) || !__in_dev_get_rcu(dev))
			return ERR_PTR<ipv4_route>(-ENETUNREACH);
		// These destinations do not leave the link, so the device alone decides the route and no
		// lookup is made.
		if (ipv4_is_local_multicast(key->dst) || key->dst == limited_broadcast) {
			if (!key->src)
				key->src = inet_select_addr(dev, 0, route_scope_link);
			res = {};
			goto make_route;
		}
		// For other destinations the source waits until the lookup has chosen a next hop.
		if (!key->src) {
			if (ipv4_is_multicast(key->dst))
				key->src = inet_select_addr(dev, 0, key->scope);
			else if (!key->dst)
				key->src = inet_select_addr(dev, 0, route_scope_host);
		}
	}
	// No destination means this host: dst becomes the source, or both become 127.0.0.1. Loopback
	// replaces even a requested device.
	if (!key->dst) {
		key->dst = key->src;
		if (!key->dst)
			key->dst = key->src = loopback_address;
		dev = ns->loopback_dev;
		key->out_ifindex = dev->ifindex;
		res = {};
		res.type = route_type_local;
		flags |= route_flag_local;
		goto make_route;
	}
	err = fib_route_lookup(ns, key, &res);
	if (err) {
		res = {};
		// With a requested device the destination is assumed to be on its link: a unicast route
		// without FIB info. dev is set, since out_ifindex was resolved above.
		if (key->out_ifindex) {
			if (!key->src)
				key->src = inet_select_addr(dev, 0, route_scope_link);
			res.type = route_type_unicast;
			goto make_route;
		}
		return ERR_PTR<ipv4_route>(err == -EAGAIN ? -ENETUNREACH : err);
	}
	if (res.type == route_type_local) {
		// Traffic to an own address without a preferred source uses that address at both ends.
		if (!key->src)
			key->src = res.info->prefsrc ? res.info->prefsrc : key->dst;
		dev = ns->loopback_dev;
		key->out_ifindex = dev->ifindex;
		flags |= route_flag_local;
		goto make_route;
	}
	// The next hop must be settled before the source, which may depend on its device and gateway.
	// A requested device rules out both choices.
	if (res.info->nh_count > 1 && !key->out_ifindex)
		fib_choose_multipath(&res);
	else if (!res.prefix_len && res.table->default_count > 1 && res.type == route_type_unicast && !key->out_ifindex)
		fib_choose_default_route(&res);
	if (!key->src)
		key->src = result_prefsrc(ns, res);
	dev = fib_result_next_hop(res).device;
	key->out_ifindex = dev->ifindex;

make_route:
	return make_output_route(ns, &res, key, orig_oif, dev, flags);
}

ipv4_route *ip_route_output_flow(net *ns, ipv4_flow_key *key, sock *) { return __ip_route_output_key(ns, key); }

void ipv4_route_source_for_options(u8 *addr, skbuff *skb, ipv4_route *rt)
{
	const ipv4_header *iph = ip_hdr(skb);
	be32 src;
	if (!rt->is_input) {
		src = iph->saddr;
	} else {
		net *ns = dev_net(rt->head.dev);
		ipv4_flow_key key{};
		key.dst = iph->daddr;
		key.src = iph->saddr;
		key.tos = iph->tos & ip_tos_mask;
		key.out_ifindex = rt->head.dev->ifindex;
		key.in_ifindex = skb->dev ? skb->dev->ifindex : 0;
		key.mark = skb->mark;
		fib_lookup_result res{};
		// res points into FIB data, so the read-side section must last until the source has been
		// derived from it.
		rcu_read_lock();
		if (!fib_route_lookup(ns, &key, &res) && res.info)
			src = result_prefsrc(ns, res);
		else
			src = inet_select_addr(rt->head.dev, route_next_hop(rt, iph->daddr), route_scope_universe);
		rcu_read_unlock();
	}
	// Copied bytewise, since an address inside IP options need not be aligned.
	memcpy(addr, &src, 4);
}

be32 fib_reply_source_address(skbuff *skb)
{
	ipv4_route *rt = skb_route(skb);
	const ipv4_header *iph = ip_hdr(skb);
	// Broadcast and multicast routes can carry the local flag too, so only local alone means that
	// daddr is a unicast address fit to reply from.
	if ((rt->flags & (route_flag_local | route_flag_broadcast | route_flag_multicast)) == route_flag_local)
		return iph->daddr;
	net_device *dev = skb->dev;
	if (ipv4_is_zeronet(iph->saddr))
		return inet_select_addr(dev, iph->saddr, route_scope_link);
	net *ns = dev_net(dev);
	in_device *idev = __in_dev_get_rcu(dev);
	ipv4_flow_key key{};
	key.in_ifindex = 1;
	// The lookup runs in the reply's direction, so the packet's source is the destination.
	key.dst = iph->saddr;
	key.tos = iph->tos & ip_tos_mask;
	key.scope = route_scope_universe;
	key.mark = idev && in_dev_conf_any(idev, IPV4_DEVCONF_SRC_VMARK) ? skb->mark : 0;
	fib_lookup_result res{};
	be32 src;
	rcu_read_lock();
	if (!fib_route_lookup(ns, &key, &res) && res.info)
		src = result_prefsrc(ns, res);
	else
		src = inet_select_addr(dev, iph->saddr, route_scope_universe);
	rcu_read_unlock();
	return src;
}

}  // namespace quarn
