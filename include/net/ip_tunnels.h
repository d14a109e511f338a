// What an IPv4 tunnel device may rely on when it encapsulates, strips and
// counts: the outer header put on and sent, the tunnel header pulled off
// a received packet, the offload state of a packet about to be wrapped,
// and the device's counters.
#pragma once

#include "net/netdevice.h"
#include "skbuff.h"
#include "types.h"

namespace quarn {

struct ipv4_route;
struct sock;

// The counters a tunnel device keeps for each processor.
struct pcpu_sw_netstats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 tx_packets;
	u64 tx_bytes;
};

// The packet's length before the outer header, or 0 when output failed.
int iptunnel_xmit(sock *sk, ipv4_route *rt, skbuff *skb, be32 src, be32 dst, u8 proto, u8 tos, u8 ttl, be16 df,
		  bool xnet);
int iptunnel_pull_header(skbuff *skb, int hdr_len, be16 inner_proto);
skbuff *iptunnel_handle_offloads(skbuff *skb, bool csum_help, int gso_type_mask);
// tstats: the device's counters of each processor (one here).
rtnl_link_stats64 *ip_tunnel_get_stats64(net_device *dev, const pcpu_sw_netstats *tstats, rtnl_link_stats64 *tot);

}  // namespace quarn
