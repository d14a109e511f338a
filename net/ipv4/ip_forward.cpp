// IPv4 forwarding: the input operation of routes that lead through this
// host. Router-alert sockets may take the datagram; then TTL, strict source
// routing and the path MTU are enforced, the header is made private with
// room for the output device's link header, the TTL decremented with an
// incremental checksum update, a redirect sent when input routing asked
// for one, and the datagram handed to the route's output.
//
// Runs in the receive softirq with the route held by the buffer.
#include "errno.h"
#include "net/icmp.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "printk.h"
#include "skbuff.h"

namespace quarn {

int ip_router_alert_deliver(skbuff *skb);
void ipv4_route_send_redirect(skbuff *skb);

namespace {

// TTL - 1 in place: the checksum word gains 0x0100 in ones-complement
// arithmetic (RFC 1141).
inline void ip_decrease_ttl(ipv4_header *iph)
{
	u32 check = net_to_host16(iph->check);
	check += 0x0100;
	check = (check + (check >> 16)) & 0xFFFF;
	if (check == 0xFFFF)
		check = 0;
	iph->check = host_to_net16(static_cast<u16>(check));
	iph->ttl--;
}

bool exceeds_mtu(const skbuff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	if (skb_is_gso(skb))
		return skb_shinfo(skb)->gso_size + (skb->transport_offset - skb->network_offset) > mtu;
	return true;
}

}  // namespace

[[gnu::always_inline]] int ipv4_forward(skbuff *skb)
{
	ipv4_route *rt = skb_route(skb);
	net_device *dev = rt->head.dev;
	net *ns = dev_net(dev);
	ipv4_skb_cb *cb = ipv4_cb(skb);
	ipv4_header *iph;
	unsigned int mtu, needed;

	if (skb->packet_kind != PACKET_HOST || skb->owner_sock)
		goto drop;
	if (skb->nonlinear_len && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		if (net_ratelimit())
			printk(KERN_WARNING "skbuff: %s: received packets cannot be forwarded while LRO is enabled\n",
			       skb->dev ? skb->dev->name : "");
		goto drop;
	}
	if (cb->options.ra_offset && ip_router_alert_deliver(skb))
		return 0;
	if (skb->checksum_state == CHECKSUM_COMPLETE)
		skb->checksum_state = CHECKSUM_NONE;
	iph = ip_hdr(skb);
	if (iph->ttl <= 1) {
		ip_mib_add(ns, ip_mib_in_hdr_errors, 1);
		icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
		goto drop;
	}
	if (cb->options.strict_route && rt->uses_gateway) {
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
		goto drop;
	}
	cb->flags |= ipskb_forwarded;
	if (ns->ipv4.sysctl_ip_fwd_use_pmtu || ipv4_route_mtu_locked(&rt->head))
		mtu = rt->head.ops->path_mtu(&rt->head);
	else
		mtu = dev->mtu < 0xFFFF ? dev->mtu : 0xFFFF;
	if ((iph->frag_off & host_to_net16(ip_frag_dont)) && !skb->ignore_dont_fragment && exceeds_mtu(skb, mtu)) {
		ip_mib_add(ns, ip_mib_frag_fails, 1);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, host_to_net32(mtu));
		goto drop;
	}
	needed = ((dev->link_header_len + dev->extra_headroom) & ~15u) + 16 + rt->head.extra_headroom;
	if (skb_cloned(skb) || static_cast<unsigned int>(skb_headroom(skb)) < needed) {
		unsigned int missing = static_cast<unsigned int>(skb_headroom(skb)) < needed
					       ? needed - static_cast<unsigned int>(skb_headroom(skb))
					       : 0;
		if (pskb_expand_head(skb, static_cast<int>((missing + 63) & ~63u), 0, GFP_ATOMIC))
			goto drop;
	}
	iph = ip_hdr(skb);
	ip_decrease_ttl(iph);
	if ((cb->flags & ipskb_do_redirect) && !cb->options.srr_offset)
		ipv4_route_send_redirect(skb);
	skb->priority = rt_tos2priority(iph->tos);
	ip_mib_add(ns, ip_mib_out_forw_datagrams, 1);
	ip_mib_add(ns, ip_mib_out_octets, skb->len);
	if (cb->options.opt_length)
		ip_forward_options(skb);
	if (rt->head.output == ipv4_output)
		return ipv4_output(nullptr, skb);
	return rt->head.output(nullptr, skb);

drop:
	kfree_skb(skb);
	return 1;
}

}  // namespace quarn
