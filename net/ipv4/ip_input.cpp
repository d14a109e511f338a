// IPv4 receive: the header checks every datagram passes with their
// counters, and local delivery to raw sockets and the protocol handlers.
//
// Runs in the network-receive softirq (or with bottom halves disabled for
// loopback); every drop frees the buffer.
#include "errno.h"
#include "net/csum.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "net/raw.h"
#include "net/route.h"
#include "net/utils.h"
#include "printk.h"
#include "rcupdate.h"
#include "net_namespace.h"
#include "skbuff.h"
#include "string.h"

namespace quarn {

namespace {

ip_mib_counters init_ip_mib;

}  // namespace

ip_mib_counters *ip_mib_of(net *) { return &init_ip_mib; }

// Services of the layers above and beside: input routing, reassembly, raw
// sockets and ICMP.
int ipv4_route_input_and_deliver(skbuff *skb, inet_protocol_handler *handler);
int ip_defrag(net *ns, skbuff *skb, u32 user);
void icmp_send(skbuff *skb, int type, int code, be32 info);
int sysctl_ip_early_demux = 1;

namespace {

// A datagram whose version and header length are right counts by its ECN
// field.
[[gnu::always_inline]] inline void count_ecn(const skbuff *skb, const ipv4_header *iph, net *ns)
{
	u16 segs = skb_shinfo(skb)->gso_segs;
	ip_mib_add(ns, ip_mib_in_no_ect_pkts + (iph->tos & 3), segs ? segs : 1);
}

}  // namespace

skbuff *ipv4_receive_check(skbuff *skb, net *ns)
{
	ip_mib_add(ns, ip_mib_in_receives, 1);
	ip_mib_add(ns, ip_mib_in_octets, skb->len);
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb) {
		ip_mib_add(ns, ip_mib_in_discards, 1);
		return nullptr;
	}
	const ipv4_header *iph;
	unsigned int ihl, len;
	u16 check;
	if (!pskb_may_pull(skb, sizeof(ipv4_header)))
		goto header_error;
	iph = reinterpret_cast<const ipv4_header *>(skb->data);
	// Version 4 without options (nearly every datagram) is one value of
	// the first byte: one test for both checks, and none for options.
	// The fixed header is linear already: only options can need a pull,
	// and only they add words to the sum.
	if (likely(iph->version_ihl == 0x45)) {
		count_ecn(skb, iph, ns);
		ihl = sizeof(ipv4_header);
		check = ipv4_header_csum(iph, sizeof(ipv4_header) / 4);
	} else {
		if (ipv4_ihl(iph) < 5 || ipv4_version(iph) != 4)
			goto header_error;
		count_ecn(skb, iph, ns);
		ihl = ipv4_ihl(iph) * 4;
		if (!pskb_may_pull(skb, ihl))
			goto header_error;
		iph = reinterpret_cast<const ipv4_header *>(skb->data);
		check = ipv4_header_csum(iph, ihl / 4);
	}
	if (check) {
		ip_mib_add(ns, ip_mib_in_csum_errors, 1);
		goto header_error;
	}
	len = net_to_host16(iph->total_len);
	if (skb->len < len) {
		ip_mib_add(ns, ip_mib_in_truncated_pkts, 1);
		goto drop;
	}
	if (len < ihl)
		goto header_error;
	// Link-layer padding goes; a complete checksum no longer covers it.
	if (skb->len > len) {
		if (skb->checksum_state == CHECKSUM_COMPLETE)
			skb->checksum_state = CHECKSUM_NONE;
		if (pskb_trim(skb, len)) {
			ip_mib_add(ns, ip_mib_in_discards, 1);
			goto drop;
		}
	}
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, static_cast<int>(ihl));
	// The IPv4 block alone: every layer that overlays more of the control
	// area on a received datagram (TCP's block, the fragment offset, UDP's
	// coverage, a socket's drop count, an error report) writes its part
	// before reading it. Word stores: a memset of this constant length is
	// a call here.
	static_assert(sizeof(ipv4_skb_cb) % 4 == 0);
	for (unsigned int k = 0; k < sizeof(ipv4_skb_cb) / 4; k++)
		reinterpret_cast<u32 *>(skb->control_block)[k] = 0;
	skb_orphan(skb);
	return skb;
header_error:
	ip_mib_add(ns, ip_mib_in_hdr_errors, 1);
drop:
	kfree_skb(skb);
	return nullptr;
}

int ipv4_receive(skbuff *skb, net_device *dev, packet_type_handler *, net_device *)
{
	// Frames for another host's link address: not ours to count.
	if (skb->packet_kind == PACKET_OTHERHOST) {
		kfree_skb(skb);
		return 1;
	}
	skb = ipv4_receive_check(skb, dev_net(dev));
	if (!skb)
		return 1;
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb_network_header(skb));
	skb->no_established = 0;
	// The handler read for the early lookup is the one local delivery
	// calls: both reads fall in this softirq's one read-side section.
	inet_protocol_handler *h = nullptr;
	if (sysctl_ip_early_demux && !skb_dst(skb) && !skb->owner_sock) {
		h = rcu_dereference(inet_protocol_table[iph->protocol]);
		if (h && h->early_lookup)
			h->early_lookup(skb);
	}
	return ipv4_route_input_and_deliver(skb, h);
}

namespace {

// The extended counter of datagrams the reverse-path filter refused.
constexpr unsigned int ext_mib_in_rp_filter_drops = 78;

// The options of a received header: compiled in a private copy of the
// header; a source route is honoured only where the device accepts one.
bool ipv4_receive_options(skbuff *skb, net *ns)
{
	if (skb_cow(skb, static_cast<unsigned int>(skb_headroom(skb)))) {
		ip_mib_add(ns, ip_mib_in_discards, 1);
		return false;
	}
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb_network_header(skb));
	ip_options *opt = &ipv4_cb(skb)->options;
	opt->opt_length = static_cast<u8>(ipv4_ihl(iph) * 4 - sizeof(ipv4_header));
	if (ip_options_compile(ns, opt, skb)) {
		ip_mib_add(ns, ip_mib_in_hdr_errors, 1);
		return false;
	}
	if (!opt->srr_offset)
		return true;
	if (in_device *idev = skb->dev ? __in_dev_get_rcu(skb->dev) : nullptr) {
		if (!ipv4_devconf_get(ipv4_devconf_all(ns), IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE) ||
		    !in_dev_conf(idev, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE)) {
			if (in_dev_conf_any(idev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
				printk(KERN_INFO "IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
			return false;
		}
	}
	return !ip_options_rcv_srr(skb);
}

}  // namespace

namespace {

[[gnu::always_inline]] inline int ipv4_deliver_local_step(skbuff *skb, inet_protocol_handler *handler,
							   const ipv4_header *iph);

// Forwarding, in a frame of its own: for a datagram whose input route
// came with the early demultiplexing (a connected socket's: nearly always
// local delivery). Written out there, its registers were saved and
// restored by receive on every such datagram; called last, it costs one
// so routed a jump. A datagram whose route is looked up here (every
// forwarded one) has forwarding written out in the lookup's frame.
[[gnu::noinline]] int ipv4_input_forward(skbuff *skb) { return ipv4_forward(skb); }

// With the input route: the options, the broadcast and multicast
// counters, then the route's input, with forward for ipv4_forward.
// handler: the protocol's handler when read already, else none.
template <int (*forward)(skbuff *)>
[[gnu::always_inline]] inline int ipv4_input_routed(skbuff *skb, inet_protocol_handler *handler)
{
	net *ns = dev_net(skb->dev);
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb_network_header(skb));
	// The receive check passed version 4 and at least five words: any
	// first byte but 0x45 has options.
	if (iph->version_ihl != 0x45) {
		if (!ipv4_receive_options(skb, ns)) {
			kfree_skb(skb);
			return 1;
		}
		// The options may have made a private copy of the header.
		iph = reinterpret_cast<const ipv4_header *>(skb_network_header(skb));
	}
	{
		const ipv4_route *rt = skb_route(skb);
		if (rt->type == route_type_multicast) {
			ip_mib_add(ns, ip_mib_in_mcast_pkts, 1);
			ip_mib_add(ns, ip_mib_in_mcast_octets, skb->len);
		} else if (rt->type == route_type_broadcast) {
			ip_mib_add(ns, ip_mib_in_bcast_pkts, 1);
			ip_mib_add(ns, ip_mib_in_bcast_octets, skb->len);
		}
	}
	// The local and the forwarding inputs are called by name: no hop
	// through the route's pointer for what most routes here lead to, and
	// local delivery's few steps run here, without a frame of their own.
	dst_cache_entry *dst = skb_dst(skb);
	if (dst->input == ipv4_deliver_local)
		return ipv4_deliver_local_step(skb, handler, iph);
	if (dst->input == ipv4_forward)
		return forward(skb);
	return dst->input(skb);
}

// The input route looked up, out of line: a datagram of a connected
// socket has its route from the early demultiplexing.
[[gnu::noinline]] int ipv4_input_route_lookup(skbuff *skb, inet_protocol_handler *handler)
{
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb_network_header(skb));
	int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
	if (unlikely(err)) {
		if (err == -EXDEV)
			if (ipv4_mib *mib = ipv4_mib_of(dev_net(skb->dev)); mib && mib->ext)
				snmp_inc_stats_bh(mib->ext, ext_mib_in_rp_filter_drops);
		kfree_skb(skb);
		return 1;
	}
	return ipv4_input_routed<ipv4_forward>(skb, handler);
}

}  // namespace

// Receive after the early demultiplexing: the input route, then the rest.
int ipv4_route_input_and_deliver(skbuff *skb, inet_protocol_handler *handler)
{
	if (!skb_dst(skb))
		return ipv4_input_route_lookup(skb, handler);
	return ipv4_input_routed<ipv4_input_forward>(skb, handler);
}

namespace {

// Delivery of a whole datagram at its transport header from the raw
// sockets of protocol p on, with its resubmissions.
[[gnu::noinline]] int ipv4_deliver_protocol(skbuff *skb, int protocol, net *ns)
{
	for (;;) {
		bool raw = raw_local_deliver_ipv4(skb, protocol);
		inet_protocol_handler *h = rcu_dereference(inet_protocol_table[protocol & 255]);
		if (h) {
			int r = h->receive(skb);
			if (r < 0) {
				protocol = -r;
				continue;
			}
			ip_mib_add(ns, ip_mib_in_delivers, 1);
			return 0;
		}
		if (raw) {
			ip_mib_add(ns, ip_mib_in_delivers, 1);
			consume_skb(skb);
		} else {
			ip_mib_add(ns, ip_mib_in_unknown_protos, 1);
			icmp_send(skb, 3, 2, 0);
			kfree_skb(skb);
		}
		return 0;
	}
}

// A fragment waits for the rest of its datagram first.
[[gnu::noinline]] int ipv4_deliver_fragment(skbuff *skb, net *ns)
{
	if (ip_defrag(ns, skb, 0))
		return 0;
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb_network_header(skb));
	__skb_pull(skb, skb_transport_offset(skb));
	return ipv4_deliver_protocol(skb, iph->protocol, ns);
}

// The input operation of local routes. A datagram whose protocol has no
// raw socket (whose raw delivery would find none) goes straight to its
// handler; the other steps are out of line. handler: the protocol's
// handler when the caller has read it, else none (it is read here); iph:
// the buffer's network header.
[[gnu::always_inline]] inline int ipv4_deliver_local_step(skbuff *skb, inet_protocol_handler *handler,
							   const ipv4_header *iph)
{
	net *ns = skb->dev ? dev_net(skb->dev) : &init_net;
	if (unlikely(net_to_host16(iph->frag_off) & 0x3FFF))
		return ipv4_deliver_fragment(skb, ns);
	__skb_pull(skb, skb_transport_offset(skb));
	int protocol = iph->protocol;
	inet_protocol_handler *h = handler ? handler : rcu_dereference(inet_protocol_table[protocol]);
	if (unlikely(!h || !hlist_empty(raw_ipv4_bucket(protocol))))
		return ipv4_deliver_protocol(skb, protocol, ns);
	int r = h->receive(skb);
	if (unlikely(r < 0))
		return ipv4_deliver_protocol(skb, -r, ns);
	ip_mib_add(ns, ip_mib_in_delivers, 1);
	return 0;
}

}  // namespace

int ipv4_deliver_local(skbuff *skb)
{
	return ipv4_deliver_local_step(skb, nullptr, reinterpret_cast<const ipv4_header *>(skb_network_header(skb)));
}

}  // namespace quarn
