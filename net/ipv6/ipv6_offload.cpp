// Segmentation and receive offload of IPv6 packets that pass through the
// device core without an IPv6 stack (a bridge's or a tunnel's): the
// Ethertype 0x86DD handlers, TCP and UDP over IPv6, the extension headers
// the handlers step over, and IPv6-in-IPv4's segmentation. They share the
// records and the GRO control data of the IPv4 offloads.
#include "err.h"
#include "errno.h"
#include "init.h"
#include "net/inet_sock.h"
#include "net/ip_offload.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/udp.h"
#include "printk.h"
#include "rcupdate.h"
#include "string.h"

namespace quarn {

namespace {

inline ipv6_header *ipv6_hdr(const skbuff *skb) { return reinterpret_cast<ipv6_header *>(skb_network_header(skb)); }
inline u64 encapsulation_features(const skbuff *skb) { return skb->dev ? skb->dev->encap_features : 0; }

constexpr unsigned int IPV6_HLEN = sizeof(ipv6_header);
// Every GSO type bit but FCoE and MPLS and those above them.
constexpr unsigned int IPV6_GSO_TYPES = 0x1FDF;
// The types a device may segment a UDP datagram as.
constexpr unsigned int UDP6_GSO_DEVICE_TYPES = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_GRE | SKB_GSO_GRE_CSUM |
					       SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_UDP_TUNNEL |
					       SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_TUNNEL_REMCSUM;

// The outer headers in front of a tunnelled packet's link header.
unsigned int skb_tnl_header_len(skbuff *skb)
{
	return static_cast<unsigned int>(skb->link_offset - SKB_GSO_CB(skb)->mac_offset);
}

// More headroom for a packet being segmented, its segmentation start kept.
int gso_pskb_expand_head(skbuff *skb, int extra)
{
	int before = skb_headroom(skb);
	int err = pskb_expand_head(skb, extra, 0, GFP_ATOMIC);
	if (err)
		return err;
	SKB_GSO_CB(skb)->mac_offset += skb_headroom(skb) - before;
	return 0;
}

u32 ipv6_pseudo(const ipv6_header *ip6h, u32 len, u8 proto)
{
	return ~static_cast<u32>(csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, len, proto, 0)) & 0xffff;
}

}  // namespace

int ipv6_offload_skip_exthdrs(skbuff *skb, int proto)
{
	for (;;) {
		if (proto != NEXTHDR_HOP) {
			const ip_proto_offload *ops = inet6_offloads[proto];
			if (unlikely(!ops) || !(ops->flags & INET6_PROTO_GSO_EXTHDR))
				break;
		}
		if (unlikely(!pskb_may_pull(skb, 8)))
			break;
		const auto *opth = reinterpret_cast<const ipv6_opt_header *>(skb->data);
		unsigned int len = (opth->hdrlen + 1u) * 8;
		if (unlikely(!pskb_may_pull(skb, len)))
			break;
		opth = reinterpret_cast<const ipv6_opt_header *>(skb->data);
		proto = opth->nexthdr;
		__skb_pull(skb, len);
	}
	return proto;
}

// ---- IPv6 ----------------------------------------------------------------------------------------

skbuff *ipv6_offload_segment(skbuff *skb, u64 features)
{
	skbuff *segs = ERR_PTR<skbuff>(-EINVAL);
	unsigned int gso_type = skb_shinfo(skb)->gso_type;
	if (unlikely(gso_type & ~IPV6_GSO_TYPES))
		return segs;
	skb_reset_network_header(skb);
	int nhoff = static_cast<int>(skb_network_header(skb) - skb_mac_header(skb));
	if (unlikely(!pskb_may_pull(skb, IPV6_HLEN)))
		return segs;
	bool encap = SKB_GSO_CB(skb)->encap_level > 0;
	if (encap)
		features &= encapsulation_features(skb);
	SKB_GSO_CB(skb)->encap_level += static_cast<int>(IPV6_HLEN);
	__skb_pull(skb, IPV6_HLEN);
	segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
	int proto = ipv6_offload_skip_exthdrs(skb, ipv6_hdr(skb)->nexthdr);

	bool udpfrag;
	if (skb->encapsulated && (gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
		udpfrag = proto == NEXTHDR_UDP && encap;
	else
		udpfrag = proto == NEXTHDR_UDP && !skb->encapsulated;

	rcu_read_lock();
	const ip_proto_offload *ops = inet6_offloads[proto];
	if (likely(ops && ops->segment)) {
		skb_reset_transport_header(skb);
		segs = ops->segment(skb, features);
	}
	rcu_read_unlock();
	if (IS_ERR_OR_NULL(segs))
		return segs;

	unsigned int offset = 0;
	for (skbuff *s = segs; s; s = s->next) {
		auto *ip6h = reinterpret_cast<ipv6_header *>(skb_mac_header(s) + nhoff);
		ip6h->payload_len = host_to_net16(static_cast<u16>(s->len - static_cast<unsigned int>(nhoff) - IPV6_HLEN));
		s->network_offset = static_cast<u16>(reinterpret_cast<u8 *>(ip6h) - s->head);
		if (udpfrag) {
			u8 *prevhdr;
			int unfrag = ip6_find_1stfragopt(s, &prevhdr);
			auto *fptr = reinterpret_cast<frag_header_unaligned *>(skb_network_header(s) + unfrag);
			u16 frag = static_cast<u16>(offset);
			if (s->next)
				frag |= 1;  // more fragments
			fptr->frag_off = host_to_net16(frag);
			offset += net_to_host16(ip6h->payload_len) - sizeof(frag_header);
		}
		if (s->encapsulated) {
			s->inner_network_offset = s->network_offset;
			s->inner_transport_offset = s->transport_offset;
		}
	}
	return segs;
}

skbuff **ipv6_offload_receive(skbuff **head, skbuff *skb)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	skbuff **pp = nullptr;
	u32 flush = 1;
	unsigned int off = skb_gro_offset(skb);
	unsigned int hlen = off + IPV6_HLEN;
	auto *iph = static_cast<ipv6_header *>(skb_gro_header(skb, hlen, off));
	if (unlikely(!iph)) {
		cb->flush |= 1;
		return nullptr;
	}
	skb_set_network_header(skb, static_cast<int>(off));
	skb_gro_pull(skb, IPV6_HLEN);
	skb_set_transport_header(skb, static_cast<int>(skb_gro_offset(skb)));
	flush += net_to_host16(iph->payload_len) != skb_gro_len(skb);

	rcu_read_lock();
	int proto = iph->nexthdr;
	const ip_proto_offload *ops = inet6_offloads[proto];
	if (!ops || !ops->gro_receive) {
		if (!pskb_may_pull(skb, skb_gro_offset(skb))) {
			rcu_read_unlock();
			cb->flush |= static_cast<u16>(flush);
			return nullptr;
		}
		__skb_pull(skb, skb_gro_offset(skb));
		proto = ipv6_offload_skip_exthdrs(skb, proto);
		skb_gro_pull(skb, static_cast<unsigned int>(-skb_transport_offset(skb)));
		skb_reset_transport_header(skb);
		__skb_push(skb, skb_gro_offset(skb));
		ops = inet6_offloads[proto];
		if (!ops || !ops->gro_receive) {
			rcu_read_unlock();
			cb->flush |= static_cast<u16>(flush);
			return nullptr;
		}
		iph = ipv6_hdr(skb);
	}
	cb->proto = static_cast<u8>(proto);
	flush--;
	unsigned int nlen = static_cast<unsigned int>(skb_network_header_len(skb));
	for (skbuff *p = *head; p; p = p->next) {
		gro_control_block *pcb = NAPI_GRO_CB(p);
		if (!pcb->same_flow)
			continue;
		const auto *iph2 = reinterpret_cast<const ipv6_header *>(p->data + off);
		u32 first_word, first_word2;
		memcpy(&first_word, iph, 4);
		memcpy(&first_word2, iph2, 4);
		// The version and flow label must agree, the traffic class may not.
		first_word ^= first_word2;
		if ((first_word & host_to_net32(0xF00FFFFF)) ||
		    memcmp(&iph->nexthdr, &iph2->nexthdr, nlen - offsetof(ipv6_header, nexthdr))) {
			pcb->same_flow = 0;
			continue;
		}
		pcb->flush |= static_cast<u16>(!!first_word || flush);
		pcb->flush_id = 0;
	}
	cb->flush |= static_cast<u16>(flush);
	skb_gro_postpull_rcsum(skb, iph, nlen);
	pp = ops->gro_receive(head, skb);
	rcu_read_unlock();
	cb->flush |= static_cast<u16>(flush);
	return pp;
}

int ipv6_offload_complete(skbuff *skb, int nhoff)
{
	auto *iph = reinterpret_cast<ipv6_header *>(skb->data + nhoff);
	if (skb->encapsulated)
		skb->inner_network_offset = static_cast<u16>(reinterpret_cast<u8 *>(iph) - skb->head);
	iph->payload_len = host_to_net16(static_cast<u16>(skb->len - static_cast<unsigned int>(nhoff) - IPV6_HLEN));
	int err = -ENOSYS;
	rcu_read_lock();
	// Step over the extension headers the receive side stepped over.
	int proto = iph->nexthdr;
	unsigned int ext = 0;
	const u8 *p = reinterpret_cast<const u8 *>(iph + 1);
	for (;;) {
		const ip_proto_offload *o = inet6_offloads[proto];
		if (proto != NEXTHDR_HOP && !(o && (o->flags & INET6_PROTO_GSO_EXTHDR)))
			break;
		const auto *opth = reinterpret_cast<const ipv6_opt_header *>(p + ext);
		proto = opth->nexthdr;
		ext += (opth->hdrlen + 1u) * 8;
	}
	const ip_proto_offload *ops = inet6_offloads[proto];
	if (ops && ops->gro_complete)
		err = ops->gro_complete(skb, nhoff + static_cast<int>(IPV6_HLEN + ext));
	rcu_read_unlock();
	return err;
}

ethertype_offload ipv6_packet_offload = {ETH_P_IPV6, 0, ipv6_offload_segment, ipv6_offload_receive,
					 ipv6_offload_complete, {}};

// ---- TCP over IPv6 -------------------------------------------------------------------------------

skbuff **tcpv6_offload_receive(skbuff **head, skbuff *skb)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	if (!cb->flush) {
		unsigned int off = skb_gro_offset(skb);
		const auto *th = static_cast<const u8 *>(skb_gro_header(skb, off + 20, off));
		u16 check = 0;
		if (th)
			memcpy(&check, th + 16, 2);
		if (!th || !skb_gro_checksum_validate(skb, ipv6_pseudo(ipv6_hdr(skb), skb_gro_len(skb), NEXTHDR_TCP),
						       check, false)) {
			cb->flush = 1;
			return nullptr;
		}
	}
	return tcp_gro_merge_segment(head, skb);
}

int tcpv6_offload_complete(skbuff *skb, int thoff)
{
	const ipv6_header *iph = ipv6_hdr(skb);
	u8 *th = skb_transport_header(skb);
	u16 check = static_cast<u16>(
		~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len - static_cast<unsigned int>(thoff), NEXTHDR_TCP, 0));
	memcpy(th + 16, &check, 2);
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
	return tcp_gro_complete(skb);
}

skbuff *tcpv6_offload_segment(skbuff *skb, u64 features)
{
	if (!pskb_may_pull(skb, 20))
		return ERR_PTR<skbuff>(-EINVAL);
	if (unlikely(skb->checksum_state != CHECKSUM_PARTIAL)) {
		const ipv6_header *iph = ipv6_hdr(skb);
		u8 *th = skb_transport_header(skb);
		u16 check = static_cast<u16>(~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len, NEXTHDR_TCP, 0));
		memcpy(th + 16, &check, 2);
		skb->checksum_state = CHECKSUM_PARTIAL;
		skb->csum_start = static_cast<u16>(th - skb->head);
		skb->csum_offset = 16;
	}
	return tcp_gso_split_segments(skb, features);
}

// ---- UDP over IPv6 -------------------------------------------------------------------------------

namespace {

u32 udpv6_pseudo(skbuff *skb, u32 len) { return ipv6_pseudo(ipv6_hdr(skb), len, NEXTHDR_UDP); }

}  // namespace

skbuff **udpv6_offload_receive(skbuff **head, skbuff *skb)
{
	return udp_offload_receive_checked(head, skb, udpv6_pseudo, true);
}

int udpv6_offload_complete(skbuff *skb, int nhoff)
{
	const ipv6_header *iph = ipv6_hdr(skb);
	return udp_offload_complete_checked(
		skb, nhoff,
		csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len - static_cast<unsigned int>(nhoff), NEXTHDR_UDP, 0));
}

skbuff *udpv6_offload_fragment(skbuff *skb, u64 features)
{
	skbuff *segs = ERR_PTR<skbuff>(-EINVAL);
	skbuff_shared_info *sh = skb_shinfo(skb);
	unsigned int mss = sh->gso_size;
	if (unlikely(skb->len <= mss))
		return segs;
	if (net_gso_ok(features | NETIF_F_GSO_ROBUST, sh->gso_type) &&
	    (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST))) {
		if (unlikely((sh->gso_type & ~UDP6_GSO_DEVICE_TYPES) || !(sh->gso_type & SKB_GSO_UDP)))
			return segs;
		sh->gso_segs = static_cast<u16>((skb->len + mss - 1) / mss);
		if (!sh->ipv6_frag_id)
			ipv6_proxy_select_ident(dev_net(skb->dev), skb);
		return nullptr;
	}
	if (skb->encapsulated && (sh->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return udp_tunnel_segment(skb, features, true);

	// In software: the whole datagram's checksum, then a fragment header
	// in front of the fragmentable part, repeated in every segment.
	if (!pskb_may_pull(skb, sizeof(udp_header)))
		return segs;
	udp_header *uh = udp_hdr(skb);
	const ipv6_header *ipv6h = ipv6_hdr(skb);
	uh->check = 0;
	u32 csum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
	uh->check = csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, NEXTHDR_UDP, csum);
	if (!uh->check)
		uh->check = 0xffff;
	skb->checksum_state = CHECKSUM_NONE;

	unsigned int tnl_hlen = skb_tnl_header_len(skb);
	if (skb->link_offset < tnl_hlen + sizeof(frag_header)) {
		if (gso_pskb_expand_head(skb, static_cast<int>(tnl_hlen + sizeof(frag_header))))
			return segs;
	}
	// The network header counts from the data start here (the UDP header).
	u8 *prevhdr;
	int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
	u8 nexthdr = *prevhdr;
	*prevhdr = NEXTHDR_FRAGMENT;
	unsigned int unfrag_len = static_cast<unsigned int>(skb_network_header(skb) - skb_mac_header(skb)) +
				  static_cast<unsigned int>(unfrag_ip6hlen) + tnl_hlen;
	u8 *packet_start = skb->head + skb->link_offset;
	memmove(packet_start - sizeof(frag_header), packet_start, unfrag_len);
	SKB_GSO_CB(skb)->mac_offset -= static_cast<int>(sizeof(frag_header));
	skb->link_offset = static_cast<u16>(skb->link_offset - sizeof(frag_header));
	skb->network_offset = static_cast<u16>(skb->network_offset - sizeof(frag_header));
	auto *fptr = reinterpret_cast<frag_header_unaligned *>(skb_network_header(skb) + unfrag_ip6hlen);
	fptr->nexthdr = nexthdr;
	fptr->reserved = 0;
	fptr->frag_off = 0;
	if (!sh->ipv6_frag_id)
		ipv6_proxy_select_ident(dev_net(skb->dev), skb);
	fptr->identification = sh->ipv6_frag_id;
	return skb_segment(skb, features);
}

// ---- Registration --------------------------------------------------------------------------------

namespace {

ip_proto_offload tcpv6_offload = {tcpv6_offload_segment, tcpv6_offload_receive, tcpv6_offload_complete, 0};
ip_proto_offload udpv6_offload = {udpv6_offload_fragment, udpv6_offload_receive, udpv6_offload_complete, 0};
ip_proto_offload rthdr_offload = {nullptr, nullptr, nullptr, INET6_PROTO_GSO_EXTHDR};
ip_proto_offload dstopt_offload = {nullptr, nullptr, nullptr, INET6_PROTO_GSO_EXTHDR};
ip_proto_offload sit_offload = {ipv6_offload_segment, nullptr, nullptr, 0};

int ipv6_exthdrs_offload_register()
{
	int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);
	if (ret)
		return ret;
	ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST);
	if (ret)
		inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
	return ret;
}

}  // namespace

int tcpv6_offload_register() { return inet6_add_offload(&tcpv6_offload, NEXTHDR_TCP); }
int udpv6_offload_register() { return inet6_add_offload(&udpv6_offload, NEXTHDR_UDP); }

int ipv6_offload_init()
{
	if (tcpv6_offload_register())
		pr_crit("%s: Cannot add TCP protocol offload\n", "ipv6_offload_init");
	if (udpv6_offload_register())
		pr_crit("%s: Cannot add UDP protocol offload\n", "ipv6_offload_init");
	if (ipv6_exthdrs_offload_register())
		pr_crit("%s: Cannot add EXTHDRS protocol offload\n", "ipv6_offload_init");
	dev_add_offload(&ipv6_packet_offload);
	inet_add_offload(&sit_offload, NEXTHDR_IPV6);
	return 0;
}
fs_initcall(ipv6_offload_init);

}  // namespace quarn
