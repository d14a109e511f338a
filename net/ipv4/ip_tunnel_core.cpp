// The helpers shared by IPv4 tunnel devices: the outer IPv4 header put on
// and sent, the tunnel header pulled off a received packet before it goes
// round the receive path again, the offload state of a packet about to
// be wrapped, and the device's counters.
#include "net/ip_tunnels.h"

#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "net/etherdevice.h"
#include "net/ip.h"
#include "net/route.h"
#include "string.h"

namespace quarn {

int iptunnel_xmit(sock *sk, ipv4_route *rt, skbuff *skb, be32 src, be32 dst, u8 proto, u8 tos, u8 ttl, be16 df,
		  bool xnet)
{
	int pkt_len = static_cast<int>(skb->len);
	skb_scrub_packet(skb, xnet);
	skb->hash = 0;
	skb->hash_is_l4 = 0;
	skb->hash_is_sw = 0;
	skb_dst_set(skb, &rt->head);
	memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));

	// The outer header goes in front of whatever the tunnel carries: in
	// front of an Ethernet header (a bridged tunnel) it lies 2 bytes off a
	// word. It is made here and copied into place whole; the length
	// and the checksum are the output path's.
	ipv4_header outer = {};
	outer.version_ihl = 0x45;
	outer.frag_off = df;
	outer.protocol = proto;
	outer.tos = tos;
	outer.daddr = dst;
	outer.saddr = src;
	outer.ttl = ttl;
	unsigned int segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
	__ip_select_ident(&outer, static_cast<int>(segs ? segs : 1));
	memcpy(__skb_push(skb, sizeof(ipv4_header)), &outer, sizeof(outer));
	skb_reset_network_header(skb);

	int err = ip_local_out_sk(sk, skb);
	if (unlikely(err != NET_XMIT_SUCCESS && err != NET_XMIT_CN))
		pkt_len = 0;
	return pkt_len;
}

int iptunnel_pull_header(skbuff *skb, int hdr_len, be16 inner_proto)
{
	if (unlikely(!pskb_may_pull(skb, static_cast<unsigned int>(hdr_len))))
		return -ENOMEM;
	skb_postpull_rcsum(skb, skb->data, static_cast<unsigned int>(hdr_len));
	__skb_pull(skb, static_cast<unsigned int>(hdr_len));
	if (inner_proto == ETH_P_TEB) {
		if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
			return -ENOMEM;
		be16 type;
		memcpy(&type, skb->data + 12, 2);
		skb->protocol = net_to_host16(type) >= 1536 ? type : ETH_P_802_2;
	} else {
		skb->protocol = inner_proto;
	}
	if (!skb->hash_is_l4) {
		skb->hash = 0;
		skb->hash_is_sw = 0;
	}
	skb_dst_drop(skb);
	skb->vlan_tci = 0;
	skb->queue_index = 0;
	skb->packet_kind = PACKET_HOST;
	return 0;
}

skbuff *iptunnel_handle_offloads(skbuff *skb, bool csum_help, int gso_type_mask)
{
	if (likely(!skb->encapsulated)) {
		skb->inner_link_offset = skb->link_offset;
		skb->inner_network_offset = skb->network_offset;
		skb->inner_transport_offset = skb->transport_offset;
		skb->encapsulated = 1;
	}
	if (skb_is_gso(skb)) {
		if (unlikely(skb_header_cloned(skb))) {
			int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
			if (unlikely(err)) {
				kfree_skb(skb);
				return ERR_PTR<skbuff>(err);
			}
		}
		skb_shinfo(skb)->gso_type = static_cast<u16>(skb_shinfo(skb)->gso_type | gso_type_mask);
		return skb;
	}
	if (csum_help)
		skb->encapsulated = 0;
	if (skb->checksum_state == CHECKSUM_PARTIAL && csum_help) {
		int err = skb_checksum_help(skb);
		if (unlikely(err)) {
			kfree_skb(skb);
			return ERR_PTR<skbuff>(err);
		}
	} else if (skb->checksum_state != CHECKSUM_PARTIAL) {
		skb->checksum_state = CHECKSUM_NONE;
	}
	return skb;
}

rtnl_link_stats64 *ip_tunnel_get_stats64(net_device *dev, const pcpu_sw_netstats *tstats, rtnl_link_stats64 *tot)
{
	// One processor: its counters read with interrupts off.
	unsigned long flags;
	local_irq_save(flags);
	pcpu_sw_netstats s = *tstats;
	local_irq_restore(flags);
	tot->rx_packets += s.rx_packets;
	tot->tx_packets += s.tx_packets;
	tot->rx_bytes += s.rx_bytes;
	tot->tx_bytes += s.tx_bytes;
	const net_device_stats &d = dev->stats;
	tot->multicast = d.multicast;
	tot->rx_crc_errors = d.rx_crc_errors;
	tot->rx_fifo_errors = d.rx_fifo_errors;
	tot->rx_length_errors = d.rx_length_errors;
	tot->rx_frame_errors = d.rx_frame_errors;
	tot->rx_errors = d.rx_errors;
	tot->tx_fifo_errors = d.tx_fifo_errors;
	tot->tx_carrier_errors = d.tx_carrier_errors;
	tot->tx_dropped = d.tx_dropped;
	tot->tx_aborted_errors = d.tx_aborted_errors;
	tot->tx_errors = d.tx_errors;
	tot->collisions = d.collisions;
	return tot;
}

}  // namespace quarn
