// IPv4 fragmentation on output: a datagram larger than its route's MTU
// leaves as fragments, each handed to the output callback. A datagram
// that datagram assembly already cut into fragment-sized buffers is
// turned into fragments in place; any other is copied piece by piece.
//
// Runs in the context of the sender (process or softirq for forwarding).
#include "errno.h"
#include "net/csum.h"
#include "net/icmp.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/sock.h"
#include "skbuff.h"
#include "string.h"

namespace quarn {

namespace {

net *net_of(const skbuff *skb) { return dev_net(skb_dst(skb)->dev); }

void header_check(ipv4_header *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, ipv4_ihl(iph));
}

int frag_fail(net *ns, skbuff *skb, int err)
{
	ip_mib_add(ns, ip_mib_frag_fails, 1);
	kfree_skb(skb);
	return err;
}

// Every member of the list fits a fragment as it is: the head's piece and
// each member (but the last) a multiple of 8 within the MTU, each with
// room for the header in front and not shared. The members are charged to
// the head's socket meanwhile; a refusal gives that back.
bool fragment_list_fits(skbuff *skb, unsigned int hlen, unsigned int space, unsigned int first)
{
	if (first - hlen > space || ((first - hlen) & 7) || ipv4_is_fragment(ip_hdr(skb)) || skb_cloned(skb))
		return false;
	skbuff *frag = skb_shinfo(skb)->frag_list;
	for (; frag; frag = frag->next) {
		if (frag->len > space || ((frag->len & 7) && frag->next) ||
		    skb_headroom(frag) < static_cast<int>(hlen) || skb_shared(frag))
			break;
		if (skb->owner_sock) {
			frag->owner_sock = skb->owner_sock;
			frag->destructor = sock_wfree;
		}
		skb->true_size -= frag->true_size;
	}
	if (!frag)
		return true;
	for (skbuff *done = skb_shinfo(skb)->frag_list; done != frag; done = done->next) {
		done->owner_sock = nullptr;
		done->destructor = nullptr;
		skb->true_size += done->true_size;
	}
	return false;
}

// Sends the head and its list members as fragments without copying.
int fragment_list(net *ns, sock *sk, skbuff *skb, unsigned int hlen, unsigned int first,
                  int (*output)(sock *, skbuff *))
{
	skbuff *frag = skb_shinfo(skb)->frag_list;
	skb_shinfo(skb)->frag_list = nullptr;
	skb->nonlinear_len = first - skb_headlen(skb);
	skb->len = first;
	ipv4_header *iph = ip_hdr(skb);
	iph->total_len = host_to_net16(static_cast<u16>(first));
	iph->frag_off = host_to_net16(ip_frag_more);
	header_check(iph);
	unsigned int offset = 0;
	int err;
	for (;;) {
		// The next member gets its header (copied from the one before, so
		// that after the first only the copied options remain) before the
		// previous one leaves.
		if (frag) {
			frag->checksum_state = CHECKSUM_NONE;
			skb_reset_transport_header(frag);
			__skb_push(frag, hlen);
			skb_reset_network_header(frag);
			memcpy(skb_network_header(frag), iph, hlen);
			iph = ip_hdr(frag);
			iph->total_len = host_to_net16(static_cast<u16>(frag->len));
			ipv4_frag_copy_metadata(frag, skb);
			if (offset == 0) {
				ipv4_cb(frag)->options = ipv4_cb(skb)->options;
				ip_options_strip_uncopied(frag);
			}
			offset += skb->len - hlen;
			u16 word = static_cast<u16>(offset >> 3);
			if (frag->next)
				word |= ip_frag_more;
			iph->frag_off = host_to_net16(word);
			header_check(iph);
		}
		err = output(sk, skb);
		if (!err)
			ip_mib_add(ns, ip_mib_frag_creates, 1);
		if (err || !frag)
			break;
		skb = frag;
		frag = skb->next;
		skb->next = nullptr;
	}
	if (!err) {
		ip_mib_add(ns, ip_mib_frag_oks, 1);
		return 0;
	}
	while (frag) {
		skbuff *next = frag->next;
		kfree_skb(frag);
		frag = next;
	}
	ip_mib_add(ns, ip_mib_frag_fails, 1);
	return err;
}

}  // namespace

void ipv4_frag_copy_metadata(skbuff *to, const skbuff *from)
{
	to->packet_kind = from->packet_kind;
	to->priority = from->priority;
	to->protocol = from->protocol;
	skb_dst_drop(to);
	if (dst_cache_entry *dst = skb_dst(from))
		skb_dst_set(to, dst_clone(dst));
	to->dev = from->dev;
	to->mark = from->mark;
	ipv4_cb(to)->flags = ipv4_cb(from)->flags;
	to->sched_index = from->sched_index;
}

int ip_fragment(sock *sk, skbuff *skb, int (*output)(sock *sk, skbuff *skb))
{
	net *ns = net_of(skb);
	ipv4_header *iph = ip_hdr(skb);
	unsigned int mtu = ip_skb_dst_mtu(skb);
	u16 largest_df = ipv4_cb(skb)->largest_df_fragment;
	if (((net_to_host16(iph->frag_off) & ip_frag_dont) && !skb->ignore_dont_fragment) ||
	    (largest_df && largest_df > mtu)) {
		ip_mib_add(ns, ip_mib_frag_fails, 1);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, host_to_net32(mtu));
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	unsigned int hlen = ipv4_ihl(iph) * 4;
	ipv4_cb(skb)->flags |= ipskb_frag_complete;
	if (mtu <= hlen)
		return frag_fail(ns, skb, -EINVAL);
	unsigned int space = mtu - hlen;

	if (skb_has_frag_list(skb)) {
		unsigned int first = skb_headlen(skb);
		for (unsigned int i = 0; i < skb_shinfo(skb)->frag_count; i++)
			first += skb_shinfo(skb)->frags[i].size;
		if (fragment_list_fits(skb, hlen, space, first))
			return fragment_list(ns, sk, skb, hlen, first, output);
	}

	// Copying: a fresh buffer per fragment.
	if (skb->checksum_state == CHECKSUM_PARTIAL) {
		if (int err = skb_checksum_help(skb))
			return frag_fail(ns, skb, err);
	}
	unsigned int left = skb->len - hlen;
	unsigned int pos = hlen;
	u16 word = net_to_host16(iph->frag_off);
	unsigned int offset = (word & ip_frag_offset_mask) << 3;  // a fragment can be fragmented again
	bool not_last = word & ip_frag_more;
	net_device *dev = skb_dst(skb)->dev;
	unsigned int reserve = ((dev->link_header_len + dev->extra_headroom) & ~15u) + 16;
	while (left > 0) {
		unsigned int len = left <= space ? left : space & ~7u;
		skbuff *frag = alloc_skb(len + hlen + reserve, GFP_ATOMIC);
		if (!frag)
			return frag_fail(ns, skb, -ENOMEM);
		ipv4_frag_copy_metadata(frag, skb);
		skb_reserve(frag, static_cast<int>(reserve));
		skb_put(frag, len + hlen);
		skb_reset_network_header(frag);
		frag->transport_offset = static_cast<u16>(frag->network_offset + hlen);
		if (skb->owner_sock)
			skb_set_owner_w(frag, skb->owner_sock);
		memcpy(skb_network_header(frag), skb_network_header(skb), hlen);
		// The lengths come from the datagram itself: the copy cannot fail.
		skb_copy_bits(skb, skb_network_offset(skb) + static_cast<int>(pos), skb_transport_header(frag),
		              static_cast<int>(len));
		left -= len;
		ipv4_header *fiph = ip_hdr(frag);
		u16 fword = static_cast<u16>(offset >> 3);
		// Later fragments copy the header with the options reduced.
		if (offset == 0)
			ip_options_strip_uncopied(skb);
		if (left > 0 || not_last)
			fword |= ip_frag_more;
		fiph->frag_off = host_to_net16(fword);
		fiph->total_len = host_to_net16(static_cast<u16>(len + hlen));
		header_check(fiph);
		int err = output(sk, frag);
		if (err)
			return frag_fail(ns, skb, err);
		ip_mib_add(ns, ip_mib_frag_creates, 1);
		pos += len;
		offset += len;
	}
	consume_skb(skb);
	ip_mib_add(ns, ip_mib_frag_oks, 1);
	return 0;
}

}  // namespace quarn
