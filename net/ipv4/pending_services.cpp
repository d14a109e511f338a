// Stand-ins for the IPv4 services that have not landed yet (input
// routing, reassembly, raw and ping sockets, path MTU and redirects, IGMP,
// policy rules, the route records), so that the receive path, ICMP and the
// address and routing configuration link and run: each does what its
// service does while it holds nothing.
//
// Every definition here is weak: the owner's definition replaces it at
// link time, and the owner deletes the stand-in when it lands.
#include "err.h"
#include "errno.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/dst.h"
#include "net/inetdevice.h"
#include "devinet.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "skbuff.h"
#include "string.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- Input routing (absent until it lands): no route, the datagram is dropped -----------------
PENDING_SERVICE int ipv4_route_input_and_deliver(skbuff *skb)
{
	kfree_skb(skb);
	return 1;
}

// ---- Input route resolution (absent until it lands): nothing is routed ------------------------
PENDING_SERVICE int ip_route_input_noref(skbuff *, be32, be32, u8, net_device *) { return -ENETUNREACH; }

// ---- Route addresses for options and replies (absent until routing lands): the header's own -----
PENDING_SERVICE be32 fib_reply_source_address(skbuff *skb)
{
	return reinterpret_cast<const ipv4_header *>(skb_network_header(skb))->daddr;
}
PENDING_SERVICE void ipv4_route_source_for_options(u8 *addr, skbuff *skb, ipv4_route *)
{
	memcpy(addr, &reinterpret_cast<const ipv4_header *>(skb_network_header(skb))->saddr, 4);
}

// ---- The output path (absent until it lands): the route's own MTU ------------------------------
PENDING_SERVICE unsigned int ip_skb_dst_mtu(const skbuff *skb)
{
	const dst_cache_entry *dst = skb_dst(skb);
	return dst->ops && dst->ops->path_mtu ? dst->ops->path_mtu(dst) : dst->dev->mtu;
}

// ---- Output routes and datagram assembly (absent until they land): nothing is sent -----------
PENDING_SERVICE ipv4_route *__ip_route_output_key(net *, ipv4_flow_key *) { return ERR_PTR<ipv4_route>(-ENETUNREACH); }
PENDING_SERVICE ipv4_route *ip_route_output_flow(net *, ipv4_flow_key *, sock *) { return ERR_PTR<ipv4_route>(-ENETUNREACH); }
PENDING_SERVICE unsigned int ipv4_route_path_mtu(const dst_cache_entry *dst) { return dst->dev->mtu; }
PENDING_SERVICE int ipv4_append_data(sock *, ipv4_flow_key *, ip_getfrag_fn, void *, int, int, ipv4_send_params *,
                                     ipv4_route **, unsigned int)
{
	return -ENETUNREACH;
}
PENDING_SERVICE int ipv4_push_pending(sock *, ipv4_flow_key *) { return 0; }
PENDING_SERVICE void ipv4_flush_pending(sock *) {}

// ---- Interface addresses (absent until they land): none to choose -----------------------------
PENDING_SERVICE be32 inet_select_addr(const net_device *, be32, int) { return 0; }

// ---- The namespace's IPv4 counters (absent until the inet family lands) ------------------------
PENDING_SERVICE ipv4_mib *ipv4_mib_of(net *)
{
	static ipv4_mib counters;
	return &counters;
}

// ---- Raw sockets (absent until they land): none exists ----------------------------------------
PENDING_SERVICE bool raw_v4_deliver(skbuff *, int) { return false; }

PENDING_SERVICE void raw_icmp_error_deliver(skbuff *, int, u32) {}

// ---- Ping sockets (absent until they land): no socket takes a reply or an error -------------
PENDING_SERVICE bool ping_rcv(skbuff *) { return false; }
PENDING_SERVICE void ping_err(skbuff *, int, u32) {}

// ---- Path MTU and redirects (absent until they land): nothing is learned ----------------------
PENDING_SERVICE void ipv4_update_pmtu(skbuff *, net *, u32, int, u32, u8, int) {}
PENDING_SERVICE void ipv4_redirect(skbuff *, net *, int, u32, u8, int) {}

// ---- IGMP (absent until it lands): no groups on any device -------------------------------------
PENDING_SERVICE void ip_mc_device_init(in_device *) {}
PENDING_SERVICE void ip_mc_device_up(in_device *) {}
PENDING_SERVICE void ip_mc_device_down(in_device *) {}
PENDING_SERVICE void ip_mc_device_destroy(in_device *) {}
PENDING_SERVICE void ip_mc_device_unmap(in_device *) {}
PENDING_SERVICE void ip_mc_device_remap(in_device *) {}
PENDING_SERVICE int ip_mc_autojoin_config(net *, bool, const ipv4_ifaddr *) { return 0; }

// ---- IPv4 policy rules (absent until they land): the tables are looked up directly -------------
PENDING_SERVICE int ipv4_rules_net_setup(net *) { return 0; }
PENDING_SERVICE void fib4_rules_unregister_net(net *) {}

// ---- Route records (absent until they land): no uncached routes to move -------------------------
PENDING_SERVICE void ipv4_route_move_off_device(net_device *) {}

}  // namespace quarn
