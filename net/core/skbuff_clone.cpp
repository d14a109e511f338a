// Second heads on one data area and private copies: cloning (with the
// fast-clone companion), linear copies and copies that share the page
// fragments, head reallocation with more room (behind every copy-on-write
// step), kernel copies of user zerocopy fragments, morphing a head into
// a clone of another, and scrubbing per-packet state on forwarding.
//
// The reference counts touched here change atomically: other heads on the
// same area may be released from interrupt or softirq context meanwhile.
#include "errno.h"
#include "net/dst.h"
#include "net/sock.h"
#include "panic.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// The header block: from the packet byte (the one after queue_index and
// the flags byte) up to tail.
constexpr size_t SKB_HEADER_BLOCK = __builtin_offsetof(skbuff, queue_index) + sizeof(u16) + 1;
constexpr size_t SKB_HEADER_BLOCK_END = __builtin_offsetof(skbuff, tail);
static_assert(SKB_HEADER_BLOCK == 95, "the header block starts at the packet byte");

inline skbuff_fclone_pair *fclone_pair_of_orig(skbuff *skb) { return reinterpret_cast<skbuff_fclone_pair *>(skb); }

void skb_clone_fraglist(skbuff *skb)
{
	for (skbuff *list = skb_shinfo(skb)->frag_list; list; list = list->next)
		skb_get(list);
}

// A clone is the source's head as it stands, from timestamp to true_size,
// less what is its own: links, owner state, reference count, flag bits.
// The owner's two words (the sock and the destructor) are not copied at
// all: they are cleared.
constexpr size_t SKB_CLONE_FROM = __builtin_offsetof(skbuff, timestamp);
constexpr size_t SKB_CLONE_TO = __builtin_offsetof(skbuff, ref_count);
constexpr size_t SKB_CLONE_OWNER = __builtin_offsetof(skbuff, owner_sock);
constexpr size_t SKB_CLONE_DESTRUCTOR = __builtin_offsetof(skbuff, destructor);
static_assert(SKB_CLONE_FROM == 8 && SKB_CLONE_TO == 168);
static_assert(SKB_CLONE_OWNER == 16 && SKB_CLONE_DESTRUCTOR == 76);

template <size_t From, size_t To> inline void skb_clone_words(skbuff *n, const skbuff *skb)
{
	skb_copy_words<To - From>(reinterpret_cast<u8 *>(n) + From, reinterpret_cast<const u8 *>(skb) + From);
}

// The flags byte (after queue_index) as a whole: cloned (bit 0),
// payload_only (1), fclone_state (2-3), peeked (4), head_in_page (5),
// more_to_send (6). A clone's byte is the source's head_in_page and
// unused top bit, its own fast-clone state and cloned set, in one store;
// set field by field, the state went through a shift out and back.
constexpr size_t SKB_CLONE_FLAGS_BYTE = __builtin_offsetof(skbuff, queue_index) + sizeof(u16);
constexpr u8 SKB_CLONE_CLONED_BIT = 1 << 0, SKB_CLONE_STATE_BITS = 3 << 2, SKB_CLONE_KEPT_BITS = 1 << 5 | 1 << 7;
inline u8 *skb_flags_byte(skbuff *skb) { return reinterpret_cast<u8 *>(skb) + SKB_CLONE_FLAGS_BYTE; }

// The clone's own fields after the copies, the source's count and mark.
[[gnu::always_inline]] inline skbuff *skb_clone_finish(skbuff *__restrict n, skbuff *__restrict skb, u8 state_bits)
{
	if (skb->payload_only)
		n->clone_header_len = static_cast<u16>(skb_headroom(skb));
	u8 source_flags = *skb_flags_byte(skb);
	*skb_flags_byte(n) = (source_flags & SKB_CLONE_KEPT_BITS) | state_bits | SKB_CLONE_CLONED_BIT;
	atomic_set(&n->ref_count, 1);
	atomic_inc(&skb_shinfo(skb)->data_refs);
	*skb_flags_byte(skb) = source_flags | SKB_CLONE_CLONED_BIT;
	return n;
}

// The new head and the source are never one buffer: with both pointers
// marked unaliased, what the copy loads from the source serves the steps
// after it, and the new head's stores force no loads of the source again.
// The counted route's reference, a call, has those steps written out
// after it apart, so that the common way (a route borrowed or none) does
// not load again what the call might have changed.
skbuff *skb_clone_into(skbuff *__restrict n, skbuff *__restrict skb)
{
	u8 state_bits = *skb_flags_byte(n) & SKB_CLONE_STATE_BITS;
	skb_clone_words<SKB_CLONE_FROM, SKB_CLONE_OWNER>(n, skb);
	skb_clone_words<SKB_CLONE_OWNER + sizeof(sock *), SKB_CLONE_DESTRUCTOR>(n, skb);
	skb_clone_words<SKB_CLONE_DESTRUCTOR + sizeof(void *), SKB_CLONE_TO>(n, skb);
	n->next = n->prev = nullptr;
	n->owner_sock = nullptr;
	n->destructor = nullptr;
	if (unlikely(skb->route_ref && !(skb->route_ref & 1))) {
		dst_clone(skb_dst(skb));
		return skb_clone_finish(n, skb, state_bits);
	}
	return skb_clone_finish(n, skb, state_bits);
}

void skb_copy_header_and_gso(skbuff *n, const skbuff *old)
{
	skb_copy_header_fields(n, old);
	skbuff_shared_info *to = skb_shinfo(n);
	const skbuff_shared_info *from = skb_shinfo(old);
	to->gso_size = from->gso_size;
	to->gso_segs = from->gso_segs;
	to->gso_type = from->gso_type;
}

}  // namespace

// queue_index, the flags byte and the header block lie in the words from
// queue_index to tail: copied together, with the target's flags byte kept.
constexpr size_t SKB_QUEUE_INDEX = __builtin_offsetof(skbuff, queue_index);
constexpr size_t SKB_FLAGS_BYTE = SKB_QUEUE_INDEX + sizeof(u16);
static_assert(SKB_QUEUE_INDEX % 4 == 0 && SKB_FLAGS_BYTE + 1 == SKB_HEADER_BLOCK);

void skb_copy_header_fields(skbuff *to, const skbuff *from)
{
	to->timestamp = from->timestamp;
	to->dev = from->dev;
	skb_copy_words<sizeof(to->control_block)>(to->control_block, from->control_block);
	to->route_ref = from->route_ref;
	if (from->route_ref && !(from->route_ref & 1))
		dst_clone(skb_dst(from));
	u8 *t = reinterpret_cast<u8 *>(to);
	u8 flags = t[SKB_FLAGS_BYTE];
	skb_copy_words<SKB_HEADER_BLOCK_END - SKB_QUEUE_INDEX>(t + SKB_QUEUE_INDEX,
							       reinterpret_cast<const u8 *>(from) + SKB_QUEUE_INDEX);
	t[SKB_FLAGS_BYTE] = flags;
}

void skb_shift_header_offsets(skbuff *skb, int delta)
{
	if (skb->checksum_state == CHECKSUM_PARTIAL)
		skb->csum_start = static_cast<u16>(skb->csum_start + delta);
	if (skb_transport_header_was_set(skb))
		skb->transport_offset = static_cast<u16>(skb->transport_offset + delta);
	skb->network_offset = static_cast<u16>(skb->network_offset + delta);
	if (skb_mac_header_was_set(skb))
		skb->link_offset = static_cast<u16>(skb->link_offset + delta);
	skb->inner_transport_offset = static_cast<u16>(skb->inner_transport_offset + delta);
	skb->inner_network_offset = static_cast<u16>(skb->inner_network_offset + delta);
	skb->inner_link_offset = static_cast<u16>(skb->inner_link_offset + delta);
}

skbuff *skb_clone(skbuff *skb, gfp_t gfp)
{
	if (skb_orphan_frags(skb, gfp))
		return nullptr;
	skbuff *n;
	skbuff_fclone_pair *fc = fclone_pair_of_orig(skb);
	if (skb->fclone_state == SKB_FCLONE_ORIG && atomic_read(&fc->live_heads) == 1) {
		// The companion is free: the clone costs no allocation.
		n = &fc->clone;
		atomic_inc(&fc->live_heads);
	} else {
		if (skb->from_reserve)
			gfp |= GFP_USE_RESERVES;
		n = skb_head_alloc(gfp);
		if (!n)
			return nullptr;
		n->fclone_state = SKB_FCLONE_UNAVAILABLE;
	}
	return skb_clone_into(n, skb);
}

skbuff *skb_clone_sk(skbuff *skb)
{
	sock *sk = skb->owner_sock;
	if (!sk)
		return nullptr;
	// A reference only while the sock is still alive.
	if (!atomic_inc_not_zero(&sk->ref_count))
		return nullptr;
	skbuff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone) {
		sock_put(sk);
		return nullptr;
	}
	clone->owner_sock = sk;
	clone->destructor = sock_efree;
	return clone;
}

skbuff *skb_morph(skbuff *dst, skbuff *src)
{
	skb_release_head_state(dst);
	if (dst->head)
		skb_release_data(dst);
	return skb_clone_into(dst, src);
}

skbuff *skb_copy(const skbuff *skb, gfp_t gfp)
{
	int headerlen = skb_headroom(skb);
	unsigned int size = skb_end_offset(skb) + skb->nonlinear_len;
	skbuff *n = __alloc_skb(size, gfp, skb->from_reserve ? ALLOC_RECEIVE : 0, -1);
	if (!n)
		return nullptr;
	skb_reserve(n, headerlen);
	skb_put(n, skb->len);
	if (skb_copy_bits(skb, -headerlen, n->head, headerlen + static_cast<int>(skb->len)))
		panic("skb_copy: the packet's lengths disagree");
	skb_copy_header_and_gso(n, skb);
	return n;
}

skbuff *__pskb_copy_fclone(skbuff *skb, int headroom, gfp_t gfp, bool fclone)
{
	unsigned int size = skb_headlen(skb) + static_cast<unsigned int>(headroom);
	int flags = (skb->from_reserve ? ALLOC_RECEIVE : 0) | (fclone ? ALLOC_FAST_CLONE : 0);
	skbuff *n = __alloc_skb(size, gfp, flags, -1);
	if (!n)
		return nullptr;
	skb_reserve(n, headroom);
	skb_put(n, skb_headlen(skb));
	memcpy(n->data, skb->data, n->len);
	n->true_size += skb->nonlinear_len;
	n->nonlinear_len = skb->nonlinear_len;
	n->len = skb->len;
	skbuff_shared_info *sh = skb_shinfo(skb);
	if (sh->frag_count) {
		if (skb_orphan_frags(skb, gfp)) {
			kfree_skb(n);
			return nullptr;
		}
		skbuff_shared_info *nsh = skb_shinfo(n);
		for (unsigned int i = 0; i < sh->frag_count; i++) {
			nsh->frags[i] = sh->frags[i];
			skb_frag_ref(&sh->frags[i]);
		}
		nsh->frag_count = sh->frag_count;
	}
	if (sh->frag_list) {
		skb_shinfo(n)->frag_list = sh->frag_list;
		skb_clone_fraglist(n);
	}
	skb_copy_header_and_gso(n, skb);
	// The header offsets count from head: a different headroom moves them.
	skb_shift_header_offsets(n, headroom - skb_headroom(skb));
	return n;
}

skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp)
{
	skbuff *n = __alloc_skb(static_cast<unsigned int>(newheadroom) + skb->len + static_cast<unsigned int>(newtailroom),
				gfp, skb->from_reserve ? ALLOC_RECEIVE : 0, -1);
	if (!n)
		return nullptr;
	int oldheadroom = skb_headroom(skb);
	int head_copy_len = oldheadroom < newheadroom ? oldheadroom : newheadroom;
	int head_copy_off = newheadroom - head_copy_len;
	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);
	if (skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, static_cast<int>(skb->len) + head_copy_len))
		panic("skb_copy_expand: the packet's lengths disagree");
	skb_copy_header_and_gso(n, skb);
	skb_shift_header_offsets(n, newheadroom - oldheadroom);
	return n;
}

int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t gfp)
{
	if (skb_shared(skb))
		panic("pskb_expand_head: the buffer has %d holders", atomic_read(&skb->ref_count));
	unsigned int size = skb_round16(static_cast<unsigned int>(nhead) + skb_end_offset(skb) + static_cast<unsigned int>(ntail));
	if (skb->from_reserve)
		gfp |= GFP_USE_RESERVES;
	bool reserve;
	size_t usable;
	auto *data = static_cast<u8 *>(skb_kmalloc_reserve(size + SKB_SHINFO_SIZE, gfp, &reserve, &usable));
	if (!data)
		return -ENOMEM;
	size = static_cast<unsigned int>(usable) - SKB_SHINFO_SIZE;
	bool cloned = skb_cloned(skb);
	// User pages become kernel copies before the trailer is copied, so
	// that the new area refers to the copies.
	if (cloned && skb_orphan_frags(skb, gfp)) {
		kfree(data);
		return -ENOMEM;
	}
	memcpy(data + nhead, skb->head, static_cast<size_t>(skb->tail - skb->head));
	skbuff_shared_info *old = skb_shinfo(skb);
	memcpy(data + size, old, __builtin_offsetof(skbuff_shared_info, frags) + old->frag_count * sizeof(skbuff_frag));
	if (cloned) {
		for (unsigned int i = 0; i < old->frag_count; i++)
			skb_frag_ref(&old->frags[i]);
		if (old->frag_list)
			skb_clone_fraglist(skb);
		skb_release_data(skb);
	} else if (skb->head_in_page) {
		skb_free_page_piece(skb->head);
	} else {
		kfree(skb->head);
	}
	long off = (data + nhead) - skb->head;
	skb->head = data;
	skb->head_in_page = 0;
	skb->data += off;
	skb->end = skb->head + size;
	skb->tail += off;
	skb_shift_header_offsets(skb, nhead);
	skb->cloned = 0;
	skb->payload_only = 0;
	skb->clone_header_len = 0;
	atomic_set(&skb_shinfo(skb)->data_refs, 1);
	return 0;
}

skbuff *skb_realloc_headroom(skbuff *skb, unsigned int headroom)
{
	int delta = static_cast<int>(headroom) - skb_headroom(skb);
	if (delta <= 0)
		return __pskb_copy_fclone(skb, skb_headroom(skb), GFP_ATOMIC, false);
	skbuff *n = skb_clone(skb, GFP_ATOMIC);
	if (n && pskb_expand_head(n, static_cast<int>(skb_round16(static_cast<unsigned int>(delta))), 0, GFP_ATOMIC)) {
		kfree_skb(n);
		n = nullptr;
	}
	return n;
}

int skb_copy_ubufs(skbuff *skb, gfp_t gfp)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	unsigned int num_frags = sh->frag_count;
	page *copies[MAX_SKB_FRAGS];
	for (unsigned int i = 0; i < num_frags; i++) {
		copies[i] = alloc_page(gfp);
		if (!copies[i]) {
			while (i--)
				put_page(copies[i]);
			return -ENOMEM;
		}
		memcpy(page_address(copies[i]), skb_frag_address(&sh->frags[i]), sh->frags[i].size);
	}
	for (unsigned int i = 0; i < num_frags; i++)
		skb_frag_unref(&sh->frags[i]);
	auto *rec = static_cast<skb_zerocopy_record *>(sh->zerocopy_info);
	rec->callback(rec, false);
	for (unsigned int i = 0; i < num_frags; i++)
		__skb_fill_page_desc(skb, i, copies[i], 0, sh->frags[i].size);
	sh->tx_flags &= ~SKBTX_DEV_ZEROCOPY;
	return 0;
}

void skb_scrub_packet(skbuff *skb, bool xnet)
{
	skb->timestamp = 0;
	skb->packet_kind = PACKET_HOST;
	skb->input_ifindex = 0;
	skb->ignore_dont_fragment = 0;
	skb_dst_drop(skb);
	if (!xnet)
		return;
	skb_orphan(skb);
	skb->mark = 0;
}

void skb_header_release(skbuff *skb)
{
	skb->payload_only = 1;
	atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->data_refs);
}

skbuff *skb_share_clone(skbuff *skb, gfp_t gfp)
{
	skbuff *nskb = skb_clone(skb, gfp);
	consume_skb(skb);
	return nskb;
}

skbuff *skb_unshare(skbuff *skb, gfp_t gfp)
{
	if (skb_cloned(skb)) {
		skbuff *nskb = skb_copy(skb, gfp);
		consume_skb(skb);
		return nskb;
	}
	return skb;
}

}  // namespace quarn
