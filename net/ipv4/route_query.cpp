// Route queries: a route message 26 that is not a dump asks which route
// the system would use; the answer is computed by the real input or output
// resolution and returned as one route message describing that route.
//
// Runs in process context under the routing-netlink mutex.
#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/inetdevice.h"
#include "net/ipmr.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "net_namespace.h"
#include "netlink_attr.h"
#include "rcupdate.h"
#include "skbuff.h"
#include "string.h"

namespace quarn {

namespace {

// The route message header after the netlink header.
struct route_query_header {
	u8 family;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	u8 table;
	u8 protocol;
	u8 scope;
	u8 type;
	u32 flags;
};
static_assert(sizeof(route_query_header) == 12);

enum : int {
	attr_dst = 1,
	attr_src = 2,
	attr_iif = 3,
	attr_oif = 4,
	attr_gateway = 5,
	attr_prefsrc = 7,
	attr_metrics = 8,
	attr_cacheinfo = 12,
	attr_table = 15,
	attr_mark = 16,
	attr_max = 20,
};
constexpr u32 msg_flag_notify = 0x100;
constexpr u32 msg_flag_cloned = 0x200;
constexpr int msg_newroute = 24;

struct query_policy_table {
	netlink_attr_policy slot[attr_max + 1];
};
constexpr query_policy_table make_query_policy()
{
	query_policy_table t{};
	const int u32_attrs[] = {attr_dst, attr_src, attr_iif, attr_oif, attr_mark};
	for (int a : u32_attrs)
		t.slot[a] = {attr_policy_u32, 0};
	return t;
}
constexpr query_policy_table query_policy = make_query_policy();

// The answer's room: one route message with its metrics and cache record.
constexpr unsigned int answer_size = 3920;

}  // namespace

int ipv4_route_fill_message(skbuff *skb, be32 dst, be32 src, const ipv4_flow_key *key, u32 portid, u32 seq,
			    bool notify)
{
	ipv4_route *rt = skb_route(skb);
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, msg_newroute, sizeof(route_query_header), 0);
	if (!nlh)
		return -EMSGSIZE;
	auto *r = static_cast<route_query_header *>(nlmsg_data(nlh));
	r->family = 2;
	r->dst_len = 32;
	r->src_len = 0;
	r->tos = key->tos;
	r->table = route_table_main;
	r->type = static_cast<u8>(rt->type);
	r->scope = route_scope_universe;
	r->protocol = 0;
	// The notify request belongs to this answer: the route itself may be
	// shared by every packet and later query of its next hop.
	u32 flags = rt->flags | (notify ? route_flag_notify : 0);
	r->flags = (flags & 0xFFFF0000u) | msg_flag_cloned;
	if (flags & route_flag_notify)
		r->flags |= msg_flag_notify;
	if (ipv4_cb(skb)->flags & ipskb_do_redirect)
		r->flags |= route_flag_do_redirect;
	if (nla_put_u32(skb, attr_table, route_table_main) < 0 || nla_put_u32(skb, attr_dst, dst) < 0)
		goto cancel;
	if (src) {
		r->src_len = 32;
		if (nla_put_u32(skb, attr_src, src) < 0)
			goto cancel;
	}
	if (rt->head.dev && nla_put_u32(skb, attr_oif, static_cast<u32>(rt->head.dev->ifindex)) < 0)
		goto cancel;
	if (!rt->is_input && key->src != src && nla_put_u32(skb, attr_prefsrc, key->src) < 0)
		goto cancel;
	if (rt->uses_gateway && nla_put_u32(skb, attr_gateway, rt->gateway) < 0)
		goto cancel;
	{
		long expires = 0;
		if (rt->head.expires) {
			long left = static_cast<long>(rt->head.expires - jiffies);
			expires = left > 0 ? left : 0;
		}
		u32 metrics[DST_METRICS_MAX];
		memcpy(metrics, dst_metrics_ptr(&rt->head), sizeof(metrics));
		if (rt->pmtu && expires)
			metrics[fib_metric_mtu - 1] = rt->pmtu;
		if (rtnetlink_put_metrics(skb, metrics) < 0)
			goto cancel;
		if (key->mark && nla_put_u32(skb, attr_mark, key->mark) < 0)
			goto cancel;
		if (rt->is_input) {
			// A forwarded multicast destination is answered by multicast
			// routing, later when its (source, group) is still unresolved.
			net *ns = dev_net(skb->dev);
			if ((dst & 0xF0) == 0xE0 && (dst & 0xFFFFFF) != 0xE0 &&
			    ipv4_devconf_get(ipv4_devconf_all(ns), IPV4_DEVCONF_MC_FORWARDING)) {
				int err = ipmr_route_query(ns, skb, src, dst, reinterpret_cast<route_msg_header *>(r), false, portid);
				if (!err) {
					nlmsg_cancel(skb, nlh);
					return 1;
				}
				if (err < 0)
					goto cancel;
			} else if (nla_put_u32(skb, attr_iif, static_cast<u32>(skb->input_ifindex)) < 0) {
				goto cancel;
			}
		}
		if (rtnl_put_cacheinfo(skb, &rt->head, 0, expires, static_cast<u32>(rt->head.error)) < 0)
			goto cancel;
	}
	nlmsg_end(skb, nlh);
	return 0;
cancel:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int ipv4_route_get_handler(skbuff *in_skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(in_skb->owner_sock);
	netlink_attr_header *tb[attr_max + 1];
	int err = nlmsg_parse(nlh, sizeof(route_query_header), tb, attr_max, query_policy.slot);
	if (err < 0)
		return err;
	const auto *req = static_cast<const route_query_header *>(nlmsg_data(nlh));
	skbuff *skb = alloc_skb(answer_size, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	skb_reset_mac_header(skb);
	skb_reset_network_header(skb);
	// Input routing reads a header: make it an ICMP one.
	ip_hdr(skb)->protocol = 1;
	skb_reserve(skb, 196);

	be32 src = tb[attr_src] ? nla_get_u32(tb[attr_src]) : 0;
	be32 dst = tb[attr_dst] ? nla_get_u32(tb[attr_dst]) : 0;
	int iif = tb[attr_iif] ? static_cast<int>(nla_get_u32(tb[attr_iif])) : 0;
	u32 mark = tb[attr_mark] ? nla_get_u32(tb[attr_mark]) : 0;
	ipv4_flow_key key{};
	key.dst = dst;
	key.src = src;
	key.tos = req->tos;
	key.out_ifindex = tb[attr_oif] ? static_cast<int>(nla_get_u32(tb[attr_oif])) : 0;
	key.mark = mark;
	ipv4_route *rt;

	if (iif) {
		net_device *dev = __dev_get_by_index(ns, iif);
		if (!dev) {
			err = -ENODEV;
			goto free;
		}
		skb->protocol = host_to_net16(0x0800);
		skb->dev = dev;
		skb->input_ifindex = dev->ifindex;
		skb->mark = mark;
		local_bh_disable();
		rcu_read_lock();
		err = ip_route_input_noref(skb, dst, src, req->tos, dev);
		if (!err)
			skb_dst_force(skb);
		rcu_read_unlock();
		local_bh_enable();
		if (err)
			goto free;
		rt = skb_route(skb);
		if (rt->head.error) {
			err = -rt->head.error;
			goto free;
		}
	} else {
		rt = ip_route_output_key(ns, &key);
		if (IS_ERR(rt)) {
			err = static_cast<int>(PTR_ERR(rt));
			goto free;
		}
		skb_dst_set(skb, &rt->head);
	}
	err = ipv4_route_fill_message(skb, dst, src, &key, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
				      req->flags & msg_flag_notify);
	if (err > 0) {
		// Queued by multicast routing, which answers when it can.
		kfree_skb(skb);
		return 0;
	}
	if (err)
		goto free;
	return rtnl_unicast(skb, ns, NETLINK_CB(in_skb).portid);
free:
	kfree_skb(skb);
	return err;
}

}  // namespace quarn
