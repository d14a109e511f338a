// Generic receive offload: consecutive received packets of one flow are
// merged into one held buffer before the receive core sees them. Each
// polling context holds up to 8 packets; the offload of the packet's
// Ethertype (and through it the protocols above) finds the held packet of
// the same flow and merges. A frame the Ethernet classifier marked as for
// neither the device nor a device stacked on it is never merged.
//
// All of it belongs to one polling context and runs from its poll
// function or the softirq that polls it: no locks.
#include "jiffies.h"
#include "errno.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"
#include "unaligned.h"

namespace quarn {

namespace {

constexpr unsigned int GRO_FRAGS_HEAD = 304;  // linear room of a frags buffer

void skb_gro_reset_offset(skbuff *skb)
{
	gro_control_block *cb = NAPI_GRO_CB(skb);
	const skbuff_shared_info *sh = skb_shinfo(skb);
	cb->data_offset = 0;
	cb->frag0 = nullptr;
	cb->frag0_len = 0;
	// The headers can be read in place when nothing follows the link
	// header in the linear part.
	if (skb_mac_header(skb) == skb->tail && sh->frag_count) {
		cb->frag0 = skb_frag_address(&sh->frags[0]);
		cb->frag0_len = sh->frags[0].size;
	}
}

// Moves grow parsed header bytes from the first fragment to the linear part.
void gro_pull_from_frag0(skbuff *skb, int grow)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	if (skb->end - skb->tail < grow) {
		__pskb_pull_tail(skb, grow);
		return;
	}
	memcpy(skb->tail, NAPI_GRO_CB(skb)->frag0, static_cast<size_t>(grow));
	skb->nonlinear_len -= static_cast<u32>(grow);
	skb->tail += grow;
	sh->frags[0].page_offset = static_cast<u16>(sh->frags[0].page_offset + grow);
	sh->frags[0].size = static_cast<u16>(sh->frags[0].size - grow);
	if (unlikely(!sh->frags[0].size)) {
		skb_frag_unref(&sh->frags[0]);
		sh->frag_count--;
		memmove(sh->frags, sh->frags + 1, sh->frag_count * sizeof(skbuff_frag));
	}
}

// Whether two 14-byte link headers differ, as three words and a half.
inline bool compare_ether_header(const u8 *a, const u8 *b)
{
	return (load_unaligned<u32>(a) ^ load_unaligned<u32>(b)) | (load_unaligned<u32>(a + 4) ^ load_unaligned<u32>(b + 4)) |
	       (load_unaligned<u32>(a + 8) ^ load_unaligned<u32>(b + 8)) |
	       static_cast<u32>(load_unaligned<u16>(a + 12) ^ load_unaligned<u16>(b + 12));
}

void gro_list_prepare(napi_context *napi, skbuff *skb)
{
	unsigned int maclen = skb->dev->link_header_len;
	for (skbuff *p = napi->gro_held; p; p = p->next) {
		NAPI_GRO_CB(p)->flush = 0;
		if (p->hash != skb->hash) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		bool diffs = p->dev != skb->dev || p->vlan_tci != skb->vlan_tci;
		if (!diffs) {
			if (maclen == ETH_HLEN)
				diffs = compare_ether_header(skb_mac_header(p), skb_mac_header(skb));
			else
				diffs = memcmp(skb_mac_header(p), skb_mac_header(skb), maclen) != 0;
		}
		NAPI_GRO_CB(p)->same_flow = !diffs;
	}
}

int gro_complete_packet(skbuff *skb)
{
	if (NAPI_GRO_CB(skb)->count == 1) {
		skb_shinfo(skb)->gso_size = 0;
		return netif_receive_internal(skb);
	}
	int err = -ENOENT;
	ethertype_offload *ptype = gro_find_complete_by_type(skb->protocol);
	if (ptype)
		err = ptype->gro_complete(skb, 0);
	if (err) {
		kfree_skb(skb);
		return NET_RX_SUCCESS;
	}
	return netif_receive_internal(skb);
}

gro_result gro_receive_step(napi_context *napi, skbuff *skb)
{
	gro_result ret;
	if (skb->gro_skip || !(skb->dev->features & NETIF_F_GRO) || skb_is_gso(skb) || skb_has_frag_list(skb) ||
	    skb->csum_bad)
		goto normal;
	{
		gro_list_prepare(napi, skb);
		ethertype_offload *ptype = gro_find_receive_by_type(skb->protocol);
		if (!ptype)
			goto normal;
		gro_control_block *cb = NAPI_GRO_CB(skb);
		skb_set_network_header(skb, cb->data_offset);
		skb_reset_mac_len(skb);
		cb->same_flow = 0;
		cb->flush = 0;
		cb->free = 0;
		cb->udp_mark = 0;
		cb->remcsum_start = 0;
		switch (skb->checksum_state) {
		case CHECKSUM_COMPLETE:
			cb->csum = skb->csum;
			cb->csum_valid = 1;
			cb->csum_count = 0;
			break;
		case CHECKSUM_UNNECESSARY:
			cb->csum_count = static_cast<u8>(skb->csum_level + 1);
			cb->csum_valid = 0;
			break;
		default:
			cb->csum_count = 0;
			cb->csum_valid = 0;
		}
		skbuff **pp = ptype->gro_receive(&napi->gro_held, skb);
		if (pp) {
			skbuff *nskb = *pp;
			*pp = nskb->next;
			nskb->next = nullptr;
			gro_complete_packet(nskb);
			napi->gro_count--;
		}
		if (cb->same_flow)
			return cb->free ? gro_merged_free : gro_merged;
		if (cb->flush)
			goto normal;
		if (unlikely(napi->gro_count >= MAX_GRO_SKBS)) {
			// Full: the oldest, at the end of the list, goes on.
			skbuff **link = &napi->gro_held;
			while ((*link)->next)
				link = &(*link)->next;
			skbuff *oldest = *link;
			*link = nullptr;
			gro_complete_packet(oldest);
		} else {
			napi->gro_count++;
		}
		cb->count = 1;
		cb->age = static_cast<u32>(jiffies);
		cb->last = skb;
		skb_shinfo(skb)->gso_size = static_cast<u16>(skb->len - static_cast<u32>(cb->data_offset));
		skb->next = napi->gro_held;
		napi->gro_held = skb;
		ret = gro_held;
	}
pull:
	{
		int grow = NAPI_GRO_CB(skb)->data_offset - static_cast<int>(skb_headlen(skb));
		if (grow > 0 && NAPI_GRO_CB(skb)->frag0)
			gro_pull_from_frag0(skb, grow);
	}
	return ret;
normal:
	ret = gro_normal;
	goto pull;
}

void napi_reuse_frags_buffer(napi_context *napi, skbuff *skb)
{
	if (unlikely(skb->from_reserve)) {
		consume_skb(skb);
		return;
	}
	// Empty again, fragments and all, with the receive headroom.
	skbuff_shared_info *sh = skb_shinfo(skb);
	for (unsigned int i = 0; i < sh->frag_count; i++)
		skb_frag_unref(&sh->frags[i]);
	sh->frag_count = 0;
	kfree_skb_list(sh->frag_list);
	sh->frag_list = nullptr;
	skb->len = skb->nonlinear_len = 0;
	skb->data = skb->tail = skb->head + NET_SKB_PAD + NET_IP_ALIGN;
	skb->vlan_tci = 0;
	skb->dev = napi->dev;
	skb->input_ifindex = 0;
	skb->encapsulated = 0;
	sh->gso_type = 0;
	skb->true_size = skb_truesize(skb_end_offset(skb));
	napi->frags_buffer = skb;
}

}  // namespace

ethertype_offload *gro_find_receive_by_type(be16 type)
{
	list_link *pos;
	list_for_each(pos, &offload_base) {
		ethertype_offload *ptype = container_of(pos, &ethertype_offload::list_link);
		if (ptype->type == type && ptype->gro_receive)
			return ptype;
	}
	return nullptr;
}

ethertype_offload *gro_find_complete_by_type(be16 type)
{
	list_link *pos;
	list_for_each(pos, &offload_base) {
		ethertype_offload *ptype = container_of(pos, &ethertype_offload::list_link);
		if (ptype->type == type && ptype->gro_complete)
			return ptype;
	}
	return nullptr;
}

void napi_gro_flush(napi_context *napi, bool flush_old)
{
	// Oldest first: the held list is newest first.
	skbuff *prev = nullptr;
	for (skbuff *skb = napi->gro_held; skb; skb = skb->next) {
		skb->prev = prev;
		prev = skb;
	}
	for (skbuff *skb = prev; skb; skb = prev) {
		skb->next = nullptr;
		if (flush_old && NAPI_GRO_CB(skb)->age == static_cast<u32>(jiffies))
			return;
		prev = skb->prev;
		gro_complete_packet(skb);
		napi->gro_count--;
	}
	napi->gro_held = nullptr;
}

gro_result napi_gro_receive(napi_context *napi, skbuff *skb)
{
	skb_gro_reset_offset(skb);
	gro_result ret = gro_receive_step(napi, skb);
	switch (ret) {
	case gro_normal:
		if (netif_receive_internal(skb))
			ret = gro_drop;
		break;
	case gro_drop:
		kfree_skb(skb);
		break;
	case gro_merged_free:
		if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
			kfree_skb_partial(skb, true);
		else
			__kfree_skb(skb);
		break;
	case gro_held:
	case gro_merged:
		break;
	}
	return ret;
}

skbuff *napi_get_frags(napi_context *napi)
{
	skbuff *skb = napi->frags_buffer;
	if (!skb) {
		skb = __napi_alloc_skb(napi, GRO_FRAGS_HEAD, GFP_ATOMIC);
		napi->frags_buffer = skb;
	}
	return skb;
}

gro_result napi_gro_frags(napi_context *napi)
{
	skbuff *skb = napi->frags_buffer;
	if (!skb)
		return gro_drop;
	napi->frags_buffer = nullptr;
	skb_reset_mac_header(skb);
	skb_gro_reset_offset(skb);
	gro_control_block *cb = NAPI_GRO_CB(skb);
	be16 proto;
	if (cb->frag0_len >= ETH_HLEN) {
		proto = load_unaligned<be16>(static_cast<u8 *>(cb->frag0) + 12);
		gro_pull_from_frag0(skb, ETH_HLEN);
		cb->frag0 = static_cast<u8 *>(cb->frag0) + ETH_HLEN;
		cb->frag0_len -= ETH_HLEN;
	} else {
		if (!pskb_may_pull(skb, ETH_HLEN)) {
			napi_reuse_frags_buffer(napi, skb);
			return gro_drop;
		}
		cb->frag0 = nullptr;
		cb->frag0_len = 0;
		proto = load_unaligned<be16>(skb->data + 12);
	}
	__skb_pull(skb, ETH_HLEN);
	skb->protocol = proto;
	gro_result ret = gro_receive_step(napi, skb);
	switch (ret) {
	case gro_normal:
	case gro_held:
		__skb_push(skb, ETH_HLEN);
		skb->protocol = eth_type_trans(skb, skb->dev);
		if (ret == gro_normal && netif_receive_internal(skb))
			ret = gro_drop;
		break;
	case gro_merged_free:
		// A head that became a fragment of the held packet is not ours.
		if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD) {
			kfree_skb_partial(skb, true);
			break;
		}
		napi_reuse_frags_buffer(napi, skb);
		break;
	case gro_drop:
		napi_reuse_frags_buffer(napi, skb);
		break;
	case gro_merged:
		break;
	}
	return ret;
}

void *skb_gro_header_slow(skbuff *skb, unsigned int hlen, unsigned int offset)
{
	if (!pskb_may_pull(skb, hlen))
		return nullptr;
	NAPI_GRO_CB(skb)->frag0 = nullptr;
	NAPI_GRO_CB(skb)->frag0_len = 0;
	return skb->data + offset;
}

u16 __skb_gro_checksum_complete(skbuff *skb)
{
	u32 wsum = skb_checksum(skb, static_cast<int>(skb_gro_offset(skb)), static_cast<int>(skb_gro_len(skb)), 0);
	u16 sum = csum_fold(csum_add(NAPI_GRO_CB(skb)->csum, wsum));
	NAPI_GRO_CB(skb)->csum = wsum;
	NAPI_GRO_CB(skb)->csum_valid = 1;
	return sum;
}

}  // namespace quarn
