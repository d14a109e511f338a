// The IPv6 helpers of datagram output kept without an IPv6 stack, for the
// offloads and for modules: UDP's checksum over IPv6 on receive and send,
// the first fragmentable offset, the local-output step, fragment
// identifiers, and the last release of an IPv6 device record.
#include "err.h"
#include "errno.h"
#include "jhash.h"
#include "net/csum.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/udp.h"
#include "net/utils.h"
#include "printk.h"
#include "rcupdate.h"
#include "slab.h"
#include "string.h"

namespace quarn {

const ipv6_stub_ops *ipv6_stub;

namespace {

inline ipv6_header *ipv6_hdr(const skbuff *skb) { return reinterpret_cast<ipv6_header *>(skb_network_header(skb)); }

u32 ipv6_pseudo_sum(const skbuff *skb, u8 proto)
{
	const ipv6_header *ip6h = ipv6_hdr(skb);
	return ~static_cast<u32>(csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, proto, 0)) & 0xffff;
}

}  // namespace

int udp6_csum_init(skbuff *skb, udp_header *uh, int proto)
{
	UDP_SKB_CB(skb)->partial_cov = 0;
	UDP_SKB_CB(skb)->cscov = static_cast<u16>(skb->len);
	if (proto == IPPROTO_UDPLITE) {
		unsigned int cscov = net_to_host16(uh->len);
		if (!uh->check || (cscov && (cscov < sizeof(udp_header) || cscov > skb->len)))
			return 1;
		if (cscov && cscov < skb->len) {
			UDP_SKB_CB(skb)->partial_cov = 1;
			UDP_SKB_CB(skb)->cscov = static_cast<u16>(cscov);
			if (skb->checksum_state == CHECKSUM_COMPLETE)
				skb->checksum_state = CHECKSUM_NONE;
			skb->csum_valid = 0;
			skb->csum = ipv6_pseudo_sum(skb, static_cast<u8>(proto));
			return 0;
		}
	}
	// A zero checksum is left for the socket to judge (RFC 6936).
	if (!uh->check || skb->checksum_state == CHECKSUM_UNNECESSARY || skb->checksum_state == CHECKSUM_PARTIAL) {
		skb->csum_valid = 1;
		return 0;
	}
	u32 psum = ipv6_pseudo_sum(skb, static_cast<u8>(proto));
	if (skb->checksum_state == CHECKSUM_COMPLETE && !csum_fold(csum_add(psum, skb->csum))) {
		skb->csum_valid = 1;
		return 0;
	}
	skb->csum = psum;
	skb->csum_valid = 0;
	if (skb->len <= 76)
		return __skb_checksum_complete(skb) ? 1 : 0;
	return 0;
}

void udp6_set_csum(bool nocheck, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int len)
{
	udp_header *uh = udp_hdr(skb);
	if (nocheck) {
		uh->check = 0;
		return;
	}
	u16 pseudo = csum_ipv6_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, 0);
	if (skb_is_gso(skb)) {
		uh->check = static_cast<u16>(~pseudo);
	} else if (skb_dst(skb) && skb_dst(skb)->dev && (skb_dst(skb)->dev->features & NETIF_F_IPV6_CSUM)) {
		skb->checksum_state = CHECKSUM_PARTIAL;
		skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
		skb->csum_offset = 6;
		uh->check = static_cast<u16>(~pseudo);
	} else {
		uh->check = 0;
		u32 csum = skb_checksum(skb, skb_transport_offset(skb), len, 0);
		uh->check = csum_ipv6_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, csum);
		if (!uh->check)
			uh->check = 0xffff;
		skb->checksum_state = CHECKSUM_UNNECESSARY;
	}
}

int ip6_find_1stfragopt(skbuff *skb, u8 **nexthdr)
{
	unsigned int offset = sizeof(ipv6_header);
	unsigned int packet_len = static_cast<unsigned int>(skb->tail - skb_network_header(skb));
	bool found_rhdr = false;
	*nexthdr = &ipv6_hdr(skb)->nexthdr;
	while (offset + 1 <= packet_len) {
		switch (**nexthdr) {
		case NEXTHDR_HOP:
			break;
		case NEXTHDR_ROUTING:
			found_rhdr = true;
			break;
		case NEXTHDR_DEST:
			if (found_rhdr)
				return static_cast<int>(offset);
			break;
		default:
			return static_cast<int>(offset);
		}
		auto *exthdr = reinterpret_cast<ipv6_opt_header *>(skb_network_header(skb) + offset);
		offset += (exthdr->hdrlen + 1u) * 8;
		*nexthdr = &exthdr->nexthdr;
	}
	return static_cast<int>(offset);
}

int __ip6_local_out(skbuff *skb)
{
	unsigned int len = skb->len - sizeof(ipv6_header);
	ipv6_hdr(skb)->payload_len = host_to_net16(static_cast<u16>(len > 0xffff ? 0 : len));
	IP6CB(skb)->nhoff = 6;  // the next-header field
	return 1;
}

int ip6_local_out_sk(sock *sk, skbuff *skb)
{
	int err = __ip6_local_out(skb);
	if (err == 1)
		err = skb_dst(skb)->output(sk, skb);
	return err;
}

int ip6_local_out(skbuff *skb) { return ip6_local_out_sk(skb->owner_sock, skb); }

namespace {

u32 ipv6_select_ident_seed, ipv6_proxy_select_ident_seed;

inline u32 word(const in6_addr *a, int i)
{
	u32 w;
	memcpy(&w, a->s6_addr + 4 * i, 4);
	return w;
}

u32 ipv6_ident_from_addrs(u32 seed, const in6_addr *dst, const in6_addr *src)
{
	u32 hash = jhash_3words(word(dst, 0) ^ word(dst, 1), word(dst, 2), word(dst, 3), seed);
	hash = jhash_3words(word(src, 0) ^ word(src, 1), word(src, 2), word(src, 3), hash);
	u32 id = ip_idents_reserve(hash, 1);
	return id ? id : 0x80000000u;
}

}  // namespace

void ipv6_select_ident(net *, frag_header_unaligned *fhdr, const in6_addr *daddr, const in6_addr *saddr)
{
	net_get_random_once(&ipv6_select_ident_seed, sizeof(ipv6_select_ident_seed));
	fhdr->identification = host_to_net32(ipv6_ident_from_addrs(ipv6_select_ident_seed, daddr, saddr));
}

void ipv6_proxy_select_ident(net *, skbuff *skb)
{
	in6_addr buf[2];
	auto *addrs = static_cast<const in6_addr *>(
		skb_header_pointer(skb, skb_network_offset(skb) + 8, sizeof(buf), buf));
	if (!addrs)
		return;
	net_get_random_once(&ipv6_proxy_select_ident_seed, sizeof(ipv6_proxy_select_ident_seed));
	u32 id = ipv6_ident_from_addrs(ipv6_proxy_select_ident_seed, &addrs[1], &addrs[0]);
	skb_shinfo(skb)->ipv6_frag_id = host_to_net32(id);
}

namespace {

void in6_dev_free_rcu(rcu_head *head)
{
	inet6_dev *idev = container_of(head, &inet6_dev::rcu);
	kfree(idev->icmpv6_stats);
	kfree(idev->icmpv6msg_stats);
	kfree(idev->ipv6_stats);
	kfree(idev);
}

}  // namespace

void in6_dev_finish_destroy(inet6_dev *idev)
{
	dev_put(idev->dev);
	if (!idev->dead) {
		pr_warn("Freeing alive inet6 device %p\n", static_cast<void *>(idev));
		return;
	}
	call_rcu(&idev->rcu, in6_dev_free_rcu);
}

}  // namespace quarn
