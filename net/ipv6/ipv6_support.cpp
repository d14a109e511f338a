// The IPv6 support functions kept without an IPv6 stack: address
// classification, extension-header walking, the IPv6 protocol offload
// table and the address notifier chain (empty in this image).
#include "atomic_rmw.h"
#include "net/ipv6.h"

#include "errno.h"
#include "net/netdevice.h"
#include "notifier.h"
#include "printk.h"
#include "string.h"

namespace quarn {

namespace {

ATOMIC_NOTIFIER_HEAD(inet6addr_chain);

inline u32 word_of(const in6_addr *a, int i)
{
	u32 w;
	memcpy(&w, a->s6_addr + 4 * i, 4);
	return net_to_host32(w);
}

constexpr int scope(int s) { return s << 16; }
constexpr int SCOPE_NODELOCAL = 1, SCOPE_LINKLOCAL = 2, SCOPE_SITELOCAL = 5, SCOPE_GLOBAL = 14;

}  // namespace

int __ipv6_addr_type(const in6_addr *addr)
{
	u32 st = word_of(addr, 0);
	if ((st & 0xE0000000) != 0x00000000 && (st & 0xE0000000) != 0xE0000000)
		return IPV6_ADDR_UNICAST | scope(SCOPE_GLOBAL);
	if ((st & 0xFF000000) == 0xFF000000) {
		int s = (st >> 16) & 0x0F;
		switch (s) {
		case SCOPE_NODELOCAL:
			return IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK | scope(s);
		case SCOPE_LINKLOCAL:
			return IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | scope(s);
		case SCOPE_SITELOCAL:
			return IPV6_ADDR_MULTICAST | IPV6_ADDR_SITELOCAL | scope(s);
		default:
			return IPV6_ADDR_MULTICAST | scope(s);
		}
	}
	if ((st & 0xFFC00000) == 0xFE800000)
		return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | scope(SCOPE_LINKLOCAL);
	if ((st & 0xFFC00000) == 0xFEC00000)
		return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | scope(SCOPE_SITELOCAL);
	if ((st & 0xFE000000) == 0xFC000000)
		return IPV6_ADDR_UNICAST | scope(SCOPE_GLOBAL);
	if (word_of(addr, 0) | word_of(addr, 1))
		return IPV6_ADDR_UNICAST | scope(SCOPE_GLOBAL);
	if (word_of(addr, 2) == 0) {
		if (word_of(addr, 3) == 0)
			return IPV6_ADDR_ANY;
		if (word_of(addr, 3) == 1)
			return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST | scope(SCOPE_LINKLOCAL);
		return IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | scope(SCOPE_GLOBAL);
	}
	if (word_of(addr, 2) == 0x0000FFFF)
		return IPV6_ADDR_MAPPED | scope(SCOPE_GLOBAL);
	return IPV6_ADDR_UNICAST | scope(SCOPE_GLOBAL);
}

bool ipv6_ext_hdr(u8 nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
	       nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

int ipv6_find_tlv(const skbuff *skb, int offset, int type)
{
	const u8 *nh = skb_network_header(skb);
	int packet_len = static_cast<int>(skb->tail - nh);
	if (offset + 2 > packet_len)
		return -1;
	int len = (nh[offset + 1] + 1) << 3;
	if (offset + len > packet_len)
		return -1;
	offset += 2;
	len -= 2;
	while (len > 0) {
		int opttype = nh[offset];
		if (opttype == type)
			return offset;
		int optlen;
		if (opttype == 0) {
			optlen = 1;
		} else {
			optlen = nh[offset + 1] + 2;
			if (optlen > len)
				return -1;
		}
		offset += optlen;
		len -= optlen;
	}
	return -1;
}

int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp, be16 *frag_offp)
{
	u8 nexthdr = *nexthdrp;
	*frag_offp = 0;
	while (ipv6_ext_hdr(nexthdr)) {
		ipv6_opt_header buf;
		if (nexthdr == NEXTHDR_NONE)
			return -1;
		auto *hp = static_cast<const ipv6_opt_header *>(skb_header_pointer(skb, start, sizeof(buf), &buf));
		if (!hp)
			return -1;
		int hdrlen;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			be16 fbuf;
			auto *fp = static_cast<const be16 *>(
				skb_header_pointer(skb, start + static_cast<int>(offsetof(frag_header, frag_off)), 2, &fbuf));
			if (!fp)
				return -1;
			*frag_offp = *fp;
			if (net_to_host16(*frag_offp) & ~0x7)
				break;
			hdrlen = 8;
		} else if (nexthdr == NEXTHDR_AUTH) {
			hdrlen = (hp->hdrlen + 2) << 2;
		} else {
			hdrlen = (hp->hdrlen + 1) << 3;
		}
		nexthdr = hp->nexthdr;
		start += hdrlen;
	}
	*nexthdrp = nexthdr;
	return start;
}

int ipv6_find_hdr(const skbuff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags)
{
	unsigned int start = static_cast<unsigned int>(skb_network_offset(skb)) + sizeof(ipv6_header);
	u8 nexthdr = reinterpret_cast<const ipv6_header *>(skb_network_header(skb))->nexthdr;
	if (*offset) {
		ipv6_header h;
		auto *ip6 = static_cast<const ipv6_header *>(skb_header_pointer(skb, static_cast<int>(*offset), sizeof(h), &h));
		if (!ip6 || (ip6->priority_version >> 4) != 6) {
			pr_err("IPv6 header not found\n");
			return -EBADMSG;
		}
		start = *offset + sizeof(ipv6_header);
		nexthdr = ip6->nexthdr;
	}
	bool found;
	do {
		ipv6_opt_header buf;
		found = nexthdr == target;
		if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE) {
			if (target < 0 || found)
				break;
			return -ENOENT;
		}
		auto *hp = static_cast<const ipv6_opt_header *>(skb_header_pointer(skb, static_cast<int>(start), sizeof(buf), &buf));
		if (!hp)
			return -EBADMSG;
		if (nexthdr == NEXTHDR_ROUTING) {
			u8 sbuf;
			auto *segs_left = static_cast<const u8 *>(skb_header_pointer(skb, static_cast<int>(start) + 3, 1, &sbuf));
			if (!segs_left)
				return -EBADMSG;
			if (*segs_left == 0 && flags && (*flags & IP6_FH_F_SKIP_RH))
				found = false;
		}
		unsigned int hdrlen;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			if (flags)
				*flags |= IP6_FH_F_FRAG;
			be16 fbuf;
			auto *fp = static_cast<const be16 *>(skb_header_pointer(
				skb, static_cast<int>(start + offsetof(frag_header, frag_off)), 2, &fbuf));
			if (!fp)
				return -EBADMSG;
			unsigned short off = static_cast<unsigned short>(net_to_host16(*fp) & ~0x7);
			if (off) {
				if (target < 0 && (!ipv6_ext_hdr(hp->nexthdr) || hp->nexthdr == NEXTHDR_NONE)) {
					if (fragoff)
						*fragoff = off;
					return hp->nexthdr;
				}
				return -ENOENT;
			}
			hdrlen = 8;
		} else if (nexthdr == NEXTHDR_AUTH) {
			if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
				break;
			hdrlen = (hp->hdrlen + 2u) << 2;
		} else {
			hdrlen = (hp->hdrlen + 1u) << 3;
		}
		if (!found) {
			nexthdr = hp->nexthdr;
			start += hdrlen;
		}
	} while (!found);
	*offset = start;
	return nexthdr;
}

ip_proto_offload *inet6_offloads[MAX_INET_PROTOS];

int inet6_add_offload(ip_proto_offload *prot, unsigned char protocol)
{
	ip_proto_offload *expected = nullptr;
	return rmw_compare_exchange(&inet6_offloads[protocol], &expected, prot, false, __ATOMIC_ACQ_REL,
					   __ATOMIC_ACQUIRE)
		       ? 0
		       : -1;
}

int inet6_del_offload(ip_proto_offload *prot, unsigned char protocol)
{
	ip_proto_offload *expected = prot;
	int ret = rmw_compare_exchange(&inet6_offloads[protocol], &expected, nullptr, false, __ATOMIC_ACQ_REL,
					      __ATOMIC_ACQUIRE)
			  ? 0
			  : -1;
	synchronize_net();
	return ret;
}

int register_inet6addr_notifier(notifier_entry *nb) { return atomic_notifier_chain_register(&inet6addr_chain, nb); }
int unregister_inet6addr_notifier(notifier_entry *nb)
{
	return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}
int inet6addr_notifier_call_chain(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}

}  // namespace quarn
