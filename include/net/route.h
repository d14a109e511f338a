// IPv4 routes: the record the routing decision attaches to every packet
// and that sockets keep as their cached route, its destination operations,
// the generation counters that invalidate cached routes, the identifier
// generator, and the input and output route resolution services.
//
// There is no route cache of its own: a resolved route lives in the FIB
// next hop (or next-hop exception) that produced it, or on the one list of
// uncached routes. Lookups run under RCU; a route stored in a next hop is
// replaced by compare-exchange and the old one freed after a grace period.
#pragma once

#include "list.h"
#include "net/dst.h"
#include "net/ip_fib.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct in_device;
struct ipv4_header;
struct neighbour;
struct net;
struct net_device;
struct nh_exception;
struct netlink_msg_header;
struct skbuff;
struct sock;
struct sysctl_table_entry;

// Route flags (ipv4_route::flags); the high half travels in route messages.
enum : u32 {
	route_flag_notify = 0x00010000,  // a route query asked to be notified
	route_flag_redirected = 0x00040000,  // gateway taken from a redirect
	route_flag_do_redirect = 0x01000000,  // route queries only: would redirect
	route_flag_broadcast = 0x10000000,
	route_flag_multicast = 0x20000000,
	route_flag_local = 0x80000000,  // delivered to this host
};

// Flow-key flags (ipv4_flow_key::flags).
enum : u8 {
	flow_flag_any_source = 1,  // the source need not be a local address
	flow_flag_known_next_hop = 2,  // the caller cares about the gateway
};

// The TOS bit that asks for on-link routes only (scope link), and the TOS
// bits a route lookup looks at.
constexpr u8 route_tos_onlink = 1;
constexpr u8 ip_tos_mask = 0x1E;

struct ipv4_route {
	dst_cache_entry head;
	s32 generation;  // route_generation when built
	u32 flags;
	u16 type;  // route_type_*
	u8 is_input;  // built by input resolution
	u8 uses_gateway;  // gateway is a real link-scope gateway
	s32 input_ifindex;  // output routes: the interface asked for, 0 if none
	be32 gateway;  // 0: the destination itself
	u32 pmtu;  // learned path MTU, 0 none; valid until head.expires
	list_link uncached_link;  // points to itself when not on the list
	list_link *uncached_list;
};

inline ipv4_route *route_of(dst_cache_entry *dst) { return reinterpret_cast<ipv4_route *>(dst); }
inline const ipv4_route *route_of(const dst_cache_entry *dst) { return reinterpret_cast<const ipv4_route *>(dst); }
inline ipv4_route *skb_route(const skbuff *skb);

// The next hop towards which a route sends: its gateway, else the
// destination itself.
inline be32 route_next_hop(const ipv4_route *rt, be32 daddr) { return rt->gateway ? rt->gateway : daddr; }

// The namespace's generation counters (only the initial namespace exists):
// the route and address generations are the FIB's (fib_net); a next-hop
// exception resets itself when its generation differs from this one.
struct ipv4_route_net {
	s32 exception_generation;
};
ipv4_route_net *ipv4_route_net_of(net *ns);
inline s32 ipv4_route_generation(net *ns) { return __atomic_load_n(&fib_net_of(ns)->route_generation, __ATOMIC_RELAXED); }
// Invalidates every cached route (declared with the FIB: table changes call it).
void ipv4_route_cache_flush(net *ns);
void ipv4_route_multicast_event(in_device *idev);

// Route records and destination operations.
ipv4_route *ipv4_route_alloc(net_device *dev, bool no_policy, bool no_transform, bool will_cache);
bool ipv4_route_cache_valid(const ipv4_route *rt);
bool nh_cache_route(fib_next_hop *nh, ipv4_route *rt);
void ipv4_route_release_deferred(dst_cache_entry *dst);
void ipv4_route_add_uncached(ipv4_route *rt);
void ipv4_route_del_uncached(dst_cache_entry *dst);
void ipv4_route_move_off_device(net_device *dev);
neighbour *ipv4_route_find_neighbour(const dst_cache_entry *dst, skbuff *skb, const void *daddr);
unsigned int ipv4_route_path_mtu(const dst_cache_entry *dst);
unsigned int ipv4_route_advertised_mss(const dst_cache_entry *dst);
bool ipv4_route_mtu_locked(const dst_cache_entry *dst);
int ipv4_route_input_only_output(sock *sk, skbuff *skb);

// Identifiers of datagrams that do not take theirs from a socket.
u32 ip_idents_reserve(u32 hash, int segments);
void __ip_select_ident(ipv4_header *iph, int segments);

// Packet priority by (TOS & 0x1E) >> 1.
extern const u8 ip_tos2prio[16];
inline u8 rt_tos2priority(u8 tos) { return ip_tos2prio[(tos & ip_tos_mask) >> 1]; }

// The route sysctls under net/ipv4/route (jiffies where a time).
struct ipv4_route_sysctls {
	int gc_thresh;
	int max_size;
	int gc_min_interval;
	int gc_timeout;
	int gc_interval;
	int redirect_load;
	int redirect_number;
	int redirect_silence;
	int error_cost;
	int error_burst;
	int gc_elasticity;
	int mtu_expires;
	int min_pmtu;
	int min_adv_mss;
};
extern ipv4_route_sysctls ipv4_route_settings;

// Boot: identifiers, the route slab, the devinet layer and the FIB, the
// route query handler, the per-namespace parts.
int ipv4_route_boot_init();
int ipv4_route_static_sysctl_init();

// Input route resolution: attach an input route to a received datagram.
// A route from a next-hop slot is attached without a reference. The
// caller holds RCU.
int ip_route_input_noref(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev);
int fib_check_source_address(skbuff *skb, be32 src, be32 dst, u8 tos, int oif, net_device *dev, in_device *idev,
			     u32 *class_tag);
void ipv4_route_report_martian_source(net_device *dev, in_device *idev, skbuff *skb, be32 daddr, be32 saddr);
int ipv4_route_error_input(skbuff *skb);
void ipv4_route_bind_next_hop(ipv4_route *rt, be32 daddr, const fib_lookup_result *res, nh_exception *exc,
			      fib_info *fi);

// Output route resolution: a route with a reference, or an error pointer.
// On return the key holds the chosen source, destination and interface.
ipv4_route *__ip_route_output_key(net *ns, ipv4_flow_key *key);
ipv4_route *ip_route_output_flow(net *ns, ipv4_flow_key *key, sock *sk);
inline ipv4_route *ip_route_output_key(net *ns, ipv4_flow_key *key) { return ip_route_output_flow(ns, key, nullptr); }
void ipv4_route_source_for_options(u8 *addr, skbuff *skb, ipv4_route *rt);
be32 fib_reply_source_address(skbuff *skb);

// Route queries (route message 26 that is not a dump).
int ipv4_route_get_handler(skbuff *in_skb, netlink_msg_header *nlh);
int ipv4_route_fill_message(skbuff *skb, be32 dst, be32 src, const ipv4_flow_key *key, u32 portid, u32 seq,
			    bool notify);

// The handler of route/flush: a write flushes, a read is refused.
int ipv4_route_flush_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			    loff_t *ppos);

}  // namespace quarn

#include "net/netdevice.h"
#include "skbuff.h"

namespace quarn {
inline ipv4_route *skb_route(const skbuff *skb) { return route_of(skb_dst(skb)); }

// A route still current: forced to be checked, of its namespace's
// present generation. What the IPv4 table's revalidate operation asks.
inline bool ipv4_route_current(const ipv4_route *rt)
{
	return rt->head.obsolete_state == DST_OBSOLETE_FORCE_CHK &&
	       rt->generation == ipv4_route_generation(dev_net(rt->head.dev));
}
dst_cache_entry *ipv4_route_revalidate(dst_cache_entry *dst, u32 cookie);
// The IPv4 table's operations, whose revalidate is ipv4_route_revalidate.
extern dst_family_ops ipv4_dst_ops;

// A route's revalidate operation with cookie 0: the IPv4 table's own,
// which nearly every route an IPv4 socket holds has, inline for a route of
// that table (known by its operations, so the operation itself is not
// loaded); any other family's (a blackhole's) through its pointer; none
// without one. Always in place: out of line, the call costs more than the
// check.
[[gnu::always_inline]] inline dst_cache_entry *ipv4_dst_revalidate(dst_cache_entry *dst)
{
	const dst_family_ops *ops = dst->ops;
	if (likely(ops == &ipv4_dst_ops))
		return ipv4_route_current(route_of(dst)) ? dst : nullptr;
	auto revalidate = ops->revalidate;
	return revalidate ? revalidate(dst, 0) : nullptr;
}

// dst_check with cookie 0 for a route an IPv4 sender holds.
inline dst_cache_entry *ipv4_dst_check(dst_cache_entry *dst)
{
	return dst->obsolete_state ? ipv4_dst_revalidate(dst) : dst;
}
}  // namespace quarn
