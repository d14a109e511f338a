// The bytes of a socket buffer wherever they lie (linear part, page
// fragments, fragment list): copying and checksumming ranges, the
// sequential reader, scatter lists; trimming, pulling into the linear
// part, copy-on-write before writing; checksum set-up; VLAN tags.
//
// The caller owns the buffer (or holds its queue's lock); nothing here
// locks. Fragment pages are in the direct map and are read in place.
#include "errno.h"
#include "err.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "net/utils.h"
#include "panic.h"
#include "printk.h"
#include "scatterlist.h"
#include "skb_walk.h"
#include "skbuff.h"
#include "string.h"
#include "textsearch.h"

namespace quarn {

// ---- Copying ranges ----------------------------------------------------------------------------

int skb_copy_bits(const skbuff *skb, int offset, void *to, int len)
{
	// The range is checked before any byte moves, so a bad offset or length leaves the destination
	// untouched. A nonzero remainder after the walk means the pieces ran out early, and by then
	// the destination is partly filled.
	if (!skb_range_ok(skb, offset, len))
		return -EFAULT;
	auto *dst = static_cast<u8 *>(to);
	int left = skb_walk(skb, offset, len, 0, [dst](const u8 *addr, page *, unsigned int, int pos, int n) {
		memcpy(dst + pos, addr, static_cast<size_t>(n));
	});
	return left ? -EFAULT : 0;
}

int skb_store_bits(skbuff *skb, int offset, const void *from, int len)
{
	if (!skb_range_ok(skb, offset, len))
		return -EFAULT;
	auto *src = static_cast<const u8 *>(from);
	int left = skb_walk(skb, offset, len, 0, [src](u8 *addr, page *, unsigned int, int pos, int n) {
		memcpy(addr, src + pos, static_cast<size_t>(n));
	});
	return left ? -EFAULT : 0;
}

// ---- Checksums -----------------------------------------------------------------------------------

u32 skb_csum_update(const void *mem, int len, u32 sum) { return csum_partial(mem, len, sum); }
// The length goes unused because only the parity of the offset matters: pieces of 3 and 5 bytes
// put the second at position 3, where its bytes fall in the opposite halves of the 16-bit words.
u32 skb_csum_combine(u32 sum, u32 sum2, int offset, int) { return csum_block_add(sum, sum2, offset); }

namespace {

const skb_csum_operations default_csum_ops = {skb_csum_update, skb_csum_combine};

}  // namespace

// The first piece continues the given sum; every later one is summed
// alone and folded in at its position (byte-swapped at an odd one). Out of
// line: inlined, the walk's register saves ran on skb_checksum's head case.
[[gnu::noinline]] u32 __skb_checksum(const skbuff *skb, int offset, int len, u32 csum, const skb_csum_operations *ops)
{
	skb_walk(skb, offset, len, 0, [&csum, ops](const u8 *addr, page *, unsigned int, int pos, int n) {
		if (!pos)
			csum = ops->update(addr, n, csum);
		else
			csum = ops->combine(csum, ops->update(addr, n, 0), pos, n);
	});
	return csum;
}

// A span within the head is one piece at position 0: the walk would sum it
// alone, so the head is summed in place (every small segment that arrives
// without a device checksum).
u32 skb_checksum(const skbuff *skb, int offset, int len, u32 csum)
{
	// The two sign tests come first because the sum is compared as unsigned. A zero length goes to
	// the walk.
	if (offset >= 0 && len > 0 && static_cast<unsigned int>(offset + len) <= skb_headlen(skb))
		return csum_partial(skb->data + offset, len, csum);
	return __skb_checksum(skb, offset, len, csum, &default_csum_ops);
}

// Copies and sums in one pass, by the same first-piece rule as __skb_checksum. Only the sum is
// returned, so the caller must pass a range that lies within the packet.
u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len, u32 csum)
{
	skb_walk(skb, offset, len, 0, [&csum, to](const u8 *addr, page *, unsigned int, int pos, int n) {
		if (!pos)
			csum = csum_partial_copy_nocheck(addr, to, n, csum);
		else
			csum = csum_block_add(csum, csum_partial_copy_nocheck(addr, to + pos, n, 0), pos);
	});
	return csum;
}

// Flattens the whole packet into to, which needs room for skb->len bytes, and finishes a pending
// partial checksum on the way. Bytes before the checksum start are copied without summing, and
// they must be linear because they come straight from data. Without a pending checksum the split
// falls at the end of the head and the sum is dropped.
void skb_copy_and_csum_dev(const skbuff *skb, u8 *to)
{
	unsigned int csstart = skb->checksum_state == CHECKSUM_PARTIAL ? skb_checksum_start_offset(skb) : skb_headlen(skb);
	memcpy(to, skb->data, csstart);
	u32 csum = 0;
	if (csstart != skb->len)
		csum = skb_copy_and_csum_bits(skb, static_cast<int>(csstart), to + csstart,
					      static_cast<int>(skb->len - csstart), 0);
	// The result is stored after the copy because the field's old content, the pseudo-header seed,
	// has to be part of the sum. With csstart 34 and csum_offset 16 it lands at byte 50 of the
	// copy.
	if (skb->checksum_state == CHECKSUM_PARTIAL) {
		u16 folded = csum_fold(csum);
		memcpy(to + csstart + skb->csum_offset, &folded, 2);
	}
}

// Declares that the checksum from start to the packet's end is still to be filled in at start +
// off. Both count from data, but csum_start is stored relative to head, hence the added headroom.
// The transport header is moved to start as well. When false is returned the buffer is unchanged.
bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off)
{
	unsigned int hlen = skb_headlen(skb);
	// The two-byte field must end within the head: with start 34 and off 16, a head of 52 bytes
	// passes and one of 51 does not. The signed comparison keeps a head shorter than two bytes
	// from wrapping to a huge limit.
	if (unlikely(start > hlen) || unlikely(static_cast<int>(start) + off > static_cast<int>(hlen) - 2)) {
		net_warn_ratelimited("skbuff: bad partial csum: csum=%u/%u len=%u\n", start, off, hlen);
		return false;
	}
	skb->checksum_state = CHECKSUM_PARTIAL;
	skb->csum_start = static_cast<u16>(skb_headroom(skb) + start);
	skb->csum_offset = off;
	skb->transport_offset = skb->csum_start;
	return true;
}

namespace {

// Makes len bytes linear, pulling up to max at once: 0, -ENOMEM, or
// -EPROTO when the packet is shorter than len.
int skb_maybe_pull_tail(skbuff *skb, unsigned int len, unsigned int max)
{
	if (skb_headlen(skb) >= len)
		return 0;
	// Clamping keeps the pull within the packet, so a short packet shows up as -EPROTO below and
	// not as a failed pull. A linear packet of 60 bytes asked for 74 pulls 0 bytes and then fails
	// the length test. A pull may reallocate the head, so callers must reload pointers into it.
	if (max > skb->len)
		max = skb->len;
	if (!__pskb_pull_tail(skb, static_cast<int>(max - skb_headlen(skb))))
		return -ENOMEM;
	if (skb_headlen(skb) < len)
		return -EPROTO;
	return 0;
}

constexpr u8 IPPROTO_TCP = 6;
constexpr u8 IPPROTO_UDP = 17;

// The transport checksum field after a partial checksum was declared for
// the TCP or UDP header at off, or an error.
u16 *skb_checksum_setup_ip(skbuff *skb, u8 proto, unsigned int off)
{
	int err;
	switch (proto) {
	case IPPROTO_TCP:
		// Only the fixed 20 bytes are required, while up to 60, the longest TCP header, are pulled
		// if the packet has them. The checksum field sits 16 bytes into a TCP header and 6 into a
		// UDP one.
		err = skb_maybe_pull_tail(skb, off + 20, off + 60);
		if (!err && !skb_partial_csum_set(skb, static_cast<u16>(off), 16))
			err = -EPROTO;
		break;
	case IPPROTO_UDP:
		err = skb_maybe_pull_tail(skb, off + 8, off + 8);
		if (!err && !skb_partial_csum_set(skb, static_cast<u16>(off), 6))
			err = -EPROTO;
		break;
	default:
		return ERR_PTR<u16>(-EPROTO);
	}
	if (err)
		return ERR_PTR<u16>(err);
	return reinterpret_cast<u16 *>(skb->head + skb->csum_start + skb->csum_offset);
}

int skb_checksum_setup_ipv4(skbuff *skb, bool recalculate)
{
	int err = skb_maybe_pull_tail(skb, 20, 128);
	if (err < 0)
		return err;
	const u8 *iph = skb->data;
	// The mask covers the more-fragments flag and the 13-bit offset but not don't-fragment: 0x4000
	// passes, 0x2000 is refused. A fragment does not hold the whole transport payload, so its
	// checksum cannot be completed here.
	u16 frag_off = static_cast<u16>((iph[6] << 8) | iph[7]);
	if (frag_off & 0x3FFF)
		return -EPROTO;
	// The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20.
	unsigned int off = (iph[0] & 0xF) * 4u;
	u8 proto = iph[9];
	u16 *csum = skb_checksum_setup_ip(skb, proto, off);
	if (IS_ERR(csum))
		return static_cast<int>(PTR_ERR(csum));
	if (recalculate) {
		// The header pointer is loaded again because the pull in skb_checksum_setup_ip may have
		// moved the head. The magic function returns a complemented sum, and the outer complement
		// undoes that: a partial checksum field must hold the plain pseudo-header sum for the rest
		// to be added to.
		iph = skb->data;
		u32 saddr, daddr;
		memcpy(&saddr, iph + 12, 4);
		memcpy(&daddr, iph + 16, 4);
		*csum = static_cast<u16>(~csum_tcpudp_magic(saddr, daddr, skb->len - off, proto, 0));
	}
	return 0;
}

int skb_checksum_setup_ipv6(skbuff *skb, bool recalculate)
{
	constexpr unsigned int MAX_IPV6_HDR_LEN = 256;
	int err = skb_maybe_pull_tail(skb, 40, MAX_IPV6_HDR_LEN);
	if (err < 0)
		return err;
	u8 nexthdr = skb->data[6];
	unsigned int len = 40 + ((skb->data[4] << 8) | skb->data[5]);
	unsigned int off = 40;
	bool done = false, fragment = false;
	// Steps over extension headers until a type that is not one of them appears. If the chain
	// passes the end given by the payload length first, done stays false and the packet is
	// refused. Each pull may move the head, so fields are read through skb->data every time.
	while (off <= len && !done) {
		switch (nexthdr) {
		case 0:	   // hop-by-hop options
		case 43:   // routing
		case 60:   // destination options
			err = skb_maybe_pull_tail(skb, off + 2, MAX_IPV6_HDR_LEN);
			if (err < 0)
				return err;
			// The next type is read before off moves on, since both bytes belong to the current
			// header. The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1
			// means 16.
			nexthdr = skb->data[off];
			off += (skb->data[off + 1] + 1u) * 8;
			break;
		case 51:  // authentication
			err = skb_maybe_pull_tail(skb, off + 12, MAX_IPV6_HDR_LEN);
			if (err < 0)
				return err;
			nexthdr = skb->data[off];
			// This header counts its length in 4-byte units less two, so a length byte of 4 means
			// 24 bytes.
			off += (skb->data[off + 1] + 2u) * 4;
			break;
		case 44:  // fragment
			err = skb_maybe_pull_tail(skb, off + 8, MAX_IPV6_HDR_LEN);
			if (err < 0)
				return err;
			// The mask keeps the 13-bit offset and the more-fragments bit and ignores the two
			// reserved bits. A fragment header with offset 0 and no more fragments describes a
			// whole packet and is let through.
			if (((skb->data[off + 2] << 8) | skb->data[off + 3]) & 0xFFF9)
				fragment = true;
			nexthdr = skb->data[off];
			off += 8;
			break;
		default:
			done = true;
			break;
		}
	}
	if (!done || fragment)
		return -EPROTO;
	u16 *csum = skb_checksum_setup_ip(skb, nexthdr, off);
	if (IS_ERR(csum))
		return static_cast<int>(PTR_ERR(csum));
	if (recalculate)
		*csum = static_cast<u16>(~csum_ipv6_magic(skb->data + 8, skb->data + 24, skb->len - off, nexthdr, 0));
	return 0;
}

}  // namespace

int skb_checksum_setup(skbuff *skb, bool recalculate)
{
	switch (skb->protocol) {
	case ETH_P_IP:
		return skb_checksum_setup_ipv4(skb, recalculate);
	case ETH_P_IPV6:
		return skb_checksum_setup_ipv6(skb, recalculate);
	default:
		return -EPROTO;
	}
}

// Length and protocol are added as 32-bit big-endian words, the layout of the IPv6 pseudo-header.
// The result is folded and complemented, so a caller seeding a partial checksum has to invert it
// again.
u16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u8 proto, u32 sum)
{
	sum = csum_add(sum, csum_partial(saddr, 16, 0));
	sum = csum_add(sum, csum_partial(daddr, 16, 0));
	sum = csum_add(sum, host_to_net32(len));
	sum = csum_add(sum, host_to_net32(proto));
	return csum_fold(sum);
}

// Bytes of one segment counted from the transport header. With encapsulation this spans from the
// outer transport header to the inner one, plus the inner TCP header. The high nibble of TCP byte
// 12 counts 32-bit words: 0x80 gives 32, and with a gso_size of 1448 the result is 1480.
unsigned int skb_gso_transport_seglen(const skbuff *skb)
{
	const skbuff_shared_info *sh = skb_shinfo(skb);
	unsigned int thlen = 0;
	bool tcp = sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
	if (skb->encapsulated) {
		thlen = static_cast<unsigned int>(skb->inner_transport_offset - skb->transport_offset);
		if (tcp)
			thlen += (skb->head[skb->inner_transport_offset + 12] >> 4) * 4u;
	} else if (tcp) {
		thlen = (skb->head[skb->transport_offset + 12] >> 4) * 4u;
	}
	return thlen + sh->gso_size;
}

// ---- Sequential reading, text search, scatter lists ----------------------------------------------

void skb_prepare_seq_read(skbuff *skb, unsigned int from, unsigned int to, skb_seq_reader *st)
{
	st->lower_offset = from;
	st->upper_offset = to;
	st->root_skb = st->cur_skb = skb;
	st->frag_idx = st->stepped_offset = 0;
	st->frag_data = nullptr;
}

// Returns the block holding the byte at consumed, which counts from lower_offset, or 0 at the end.
// The state only steps forward, so consumed must not decrease between calls. A block runs to its
// own end and may reach past upper_offset, so the caller has to bound what it uses.
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, skb_seq_reader *st)
{
	unsigned int abs_offset = consumed + st->lower_offset;
	if (unlikely(abs_offset >= st->upper_offset)) {
		st->frag_data = nullptr;
		return 0;
	}
	for (;;) {
		unsigned int block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
		// A set frag_data means the reader is already past this head. With a head of 100 bytes
		// already stepped over, block_limit is 200, and offset 150 would wrongly match the head
		// without that test. The same test keeps the head's length from being added to
		// stepped_offset twice.
		if (abs_offset < block_limit && !st->frag_data) {
			*data = st->cur_skb->data + (abs_offset - st->stepped_offset);
			return block_limit - abs_offset;
		}
		if (st->frag_idx == 0 && !st->frag_data)
			st->stepped_offset += skb_headlen(st->cur_skb);
		skbuff_shared_info *sh = skb_shinfo(st->cur_skb);
		while (st->frag_idx < sh->frag_count) {
			skbuff_frag *f = &sh->frags[st->frag_idx];
			block_limit = f->size + st->stepped_offset;
			if (abs_offset < block_limit) {
				if (!st->frag_data)
					st->frag_data = static_cast<u8 *>(page_address(f->pg));
				*data = st->frag_data + f->page_offset + (abs_offset - st->stepped_offset);
				return block_limit - abs_offset;
			}
			st->frag_data = nullptr;
			st->frag_idx++;
			st->stepped_offset += f->size;
		}
		st->frag_data = nullptr;
		// After the root's own fragments come the buffers of its fragment list, linked by next.
		// stepped_offset keeps growing across them, so offsets stay relative to the root.
		if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
			st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
		} else if (st->cur_skb->next) {
			st->cur_skb = st->cur_skb->next;
		} else {
			return 0;
		}
		st->frag_idx = 0;
	}
}

void skb_abort_seq_read(skb_seq_reader *st) { st->frag_data = nullptr; }

namespace {

// The reader is kept inside the search state's cb area, so it must fit there, and skb_find_text
// aligns the state for the cast.
static_assert(sizeof(skb_seq_reader) <= sizeof(textsearch_state::cb));
inline skb_seq_reader *ts_reader(textsearch_state *state) { return reinterpret_cast<skb_seq_reader *>(state->cb); }

unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, text_search_config *,
				   textsearch_state *state)
{
	return skb_seq_read(offset, text, ts_reader(state));
}

void skb_ts_finish(text_search_config *, textsearch_state *state) { skb_abort_seq_read(ts_reader(state)); }

}  // namespace

unsigned int skb_find_text(skbuff *skb, unsigned int from, unsigned int to, text_search_config *config)
{
	alignas(8) textsearch_state state;
	config->get_next_block = skb_ts_get_next_block;
	config->finish = skb_ts_finish;
	skb_prepare_seq_read(skb, from, to, ts_reader(&state));
	unsigned int ret = textsearch_find(config, &state);
	// Blocks are not cut at to, so the search can find a match beyond the range. Such a position
	// is turned into no match; valid ones count from from.
	return ret <= to - from ? ret : UINT_MAX_MATCH;
}

namespace {

// Fills one entry per contiguous piece and returns the count; sg must have room for all of them.
// Fragment pieces are described by page and offset, pieces without a page by address.
int __skb_to_sgvec(skbuff *skb, scatterlist_entry *sg, int offset, int len)
{
	int elt = 0;
	skb_walk(skb, offset, len, 0, [sg, &elt](u8 *addr, page *pg, unsigned int page_off, int, int n) {
		if (pg)
			sg_set_page(&sg[elt], pg, static_cast<unsigned int>(n), page_off);
		else
			sg_set_buf(&sg[elt], addr, static_cast<unsigned int>(n));
		elt++;
	});
	return elt;
}

}  // namespace

// Leaves the last entry unmarked, so the caller can add further entries behind the packet's and
// must mark the end itself.
int skb_to_sgvec_nomark(skbuff *skb, scatterlist_entry *sg, int offset, int len)
{
	return __skb_to_sgvec(skb, sg, offset, len);
}

int skb_to_sgvec(skbuff *skb, scatterlist_entry *sg, int offset, int len)
{
	int nsg = __skb_to_sgvec(skb, sg, offset, len);
	if (nsg > 0)
		sg_mark_end(&sg[nsg - 1]);
	return nsg;
}

// ---- Trimming and pulling ------------------------------------------------------------------------

namespace {

void skb_drop_list(skbuff **listp)
{
	kfree_skb_list(*listp);
	*listp = nullptr;
}

}  // namespace

// Cuts the packet to len bytes, which must be below its current length. With a head of 100 and
// fragments of 200 and 300, a trim to 250 shortens the first fragment to 150 and releases the
// second.
int ___pskb_trim(skbuff *skb, unsigned int len)
{
	unsigned int offset = skb_headlen(skb);
	// Clones share the fragment table, so it needs a private copy before sizes change. The table
	// is looked up after this because the copy moves it.
	if (skb_cloned(skb)) {
		int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
		if (unlikely(err))
			return err;
	}
	skbuff_shared_info *sh = skb_shinfo(skb);
	unsigned int nfrags = sh->frag_count;
	unsigned int i = 0;
	bool in_frags = offset < len;
	// The fragment during which len is reached keeps what lies before it.
	if (in_frags) {
		for (; i < nfrags; i++) {
			unsigned int end = offset + sh->frags[i].size;
			if (end < len) {
				offset = end;
				continue;
			}
			sh->frags[i++].size = static_cast<u16>(len - offset);
			in_frags = false;
			break;
		}
	}
	if (!in_frags) {
		// Every later fragment and the whole fragment list go.
		sh->frag_count = static_cast<u8>(i);
		for (; i < nfrags; i++)
			skb_frag_unref(&sh->frags[i]);
		if (skb_has_frag_list(skb))
			skb_drop_list(&sh->frag_list);
		goto done;
	}
	for (skbuff **fragp = &sh->frag_list, *frag; (frag = *fragp); fragp = &frag->next) {
		unsigned int end = offset + frag->len;
		// Another holder must not see this buffer shortened or its successors dropped, so a clone
		// takes its place in the list first.
		if (skb_shared(frag)) {
			skbuff *nfrag = skb_clone(frag, GFP_ATOMIC);
			if (unlikely(!nfrag))
				return -ENOMEM;
			nfrag->next = frag->next;
			consume_skb(frag);
			frag = nfrag;
			*fragp = frag;
		}
		if (end < len) {
			offset = end;
			continue;
		}
		if (end > len && unlikely(pskb_trim(frag, len - offset)))
			return -ENOMEM;
		if (frag->next)
			skb_drop_list(&frag->next);
		break;
	}
done:
	if (len > skb_headlen(skb)) {
		// The nonlinear length is reduced while skb->len still holds the old value: from 600 to
		// 250 bytes with a head of 100, it goes from 500 to 150.
		skb->nonlinear_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->nonlinear_len = 0;
		skb->tail = skb->data + len;
	}
	return 0;
}

// Drops eat bytes from the front of the page fragments and closes the gaps. Eating 250 from
// fragments of 200 and 300 releases the first and moves the second to slot 0, 50 bytes further
// into its page and 250 long. Any excess over the fragments is ignored, and the caller adjusts the
// packet's lengths.
void skb_frags_pull(skbuff *skb, int eat)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	unsigned int k = 0;
	for (unsigned int i = 0; i < sh->frag_count; i++) {
		int size = sh->frags[i].size;
		if (size <= eat) {
			skb_frag_unref(&sh->frags[i]);
			eat -= size;
		} else {
			sh->frags[k] = sh->frags[i];
			if (eat) {
				sh->frags[k].page_offset = static_cast<u16>(sh->frags[k].page_offset + eat);
				sh->frags[k].size = static_cast<u16>(size - eat);
				eat = 0;
			}
			k++;
		}
	}
	sh->frag_count = static_cast<u8>(k);
}

// Moves delta bytes from the nonlinear part to the end of the head; skb->len stays the same.
// Returns the new tail, or nullptr when memory runs out. The head may be reallocated, so older
// pointers into it go stale.
u8 *__pskb_pull_tail(skbuff *skb, int delta)
{
	// A positive eat is the missing tailroom. A cloned buffer is copied even when there is room,
	// because both the bytes behind tail and the fragment table are about to change.
	int eat = static_cast<int>((skb->tail + delta) - skb->end);
	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return nullptr;
	}
	if (skb_copy_bits(skb, static_cast<int>(skb_headlen(skb)), skb->tail, delta))
		panic("__pskb_pull_tail: the packet's lengths disagree");
	skbuff_shared_info *sh = skb_shinfo(skb);
	if (skb_has_frag_list(skb)) {
		// What remains of delta after the page fragments must come off the fragment list. The loop
		// finds insp, the first buffer to keep. With 50 bytes left and buffers of 30 and 100, the
		// first is used up and the second loses 20. Nothing is unlinked until this has succeeded,
		// so a failure leaves the packet as it was.
		eat = delta;
		for (unsigned int i = 0; i < sh->frag_count && eat > 0; i++)
			eat -= sh->frags[i].size;
		if (eat > 0) {
			skbuff *list = sh->frag_list, *clone = nullptr, *insp = nullptr;
			do {
				if (static_cast<int>(list->len) <= eat) {
					eat -= static_cast<int>(list->len);
					list = list->next;
					insp = list;
				} else {
					if (skb_shared(list)) {
						clone = skb_clone(list, GFP_ATOMIC);
						if (!clone)
							return nullptr;
						// The shared original is dropped along with the used-up buffers, so insp
						// points behind it and the clone is linked in ahead of insp afterwards.
						insp = list->next;
						list = clone;
					} else {
						insp = list;
					}
					if (!pskb_pull(list, static_cast<unsigned int>(eat))) {
						kfree_skb(clone);
						return nullptr;
					}
					break;
				}
			} while (eat);
			while ((list = sh->frag_list) != insp) {
				sh->frag_list = list->next;
				kfree_skb(list);
			}
			if (clone) {
				clone->next = list;
				sh->frag_list = clone;
			}
		}
	}
	skb_frags_pull(skb, delta);
	skb->tail += delta;
	skb->nonlinear_len -= static_cast<u32>(delta);
	return skb->tail;
}

int skb_linearize(skbuff *skb)
{
	if (!skb_is_nonlinear(skb))
		return 0;
	return __pskb_pull_tail(skb, static_cast<int>(skb->nonlinear_len)) ? 0 : -ENOMEM;
}

namespace {

// Reallocates if headroom is short or the buffer is shared, rounding the shortage up to a multiple
// of NET_SKB_PAD, a power of two. With a pad of 64, a shortage of 10 adds 64. Passing the present
// headroom, as skb_vlan_untag does, gives a shortage of 0, so only a cloned buffer is copied.
int __skb_cow(skbuff *skb, unsigned int headroom, bool cloned)
{
	int delta = 0;
	if (headroom > static_cast<unsigned int>(skb_headroom(skb)))
		delta = static_cast<int>(headroom) - skb_headroom(skb);
	if (delta || cloned)
		return pskb_expand_head(skb, (delta + static_cast<int>(NET_SKB_PAD) - 1) & ~static_cast<int>(NET_SKB_PAD - 1),
					0, GFP_ATOMIC);
	return 0;
}

}  // namespace

int skb_cow(skbuff *skb, unsigned int headroom) { return __skb_cow(skb, headroom, skb_cloned(skb)); }
// Asks only whether the header part is shared, so the payload may still belong to clones; use
// skb_cow before writing beyond the headers.
int skb_cow_head(skbuff *skb, unsigned int headroom) { return __skb_cow(skb, headroom, skb_header_cloned(skb)); }

// Makes the first write_len bytes linear and private. Either step may move the head, so pointers
// into it must be reloaded afterwards.
int skb_ensure_writable(skbuff *skb, int write_len)
{
	if (!pskb_may_pull(skb, static_cast<unsigned int>(write_len)))
		return -ENOMEM;
	if (!skb_cloned(skb) || skb_clone_writable(skb, static_cast<unsigned int>(write_len)))
		return 0;
	return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

// Makes the data writable with tailbits bytes of room at the end. Returns how many buffers hold
// the data, counting the head, and sets *trailer to the last one. The fragment list is kept as a
// list, but page fragments are folded into their buffers.
int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	if (skb_cloned(skb) || sh->frag_count) {
		int frag_bytes = 0;
		for (unsigned int i = 0; i < sh->frag_count; i++)
			frag_bytes += sh->frags[i].size;
		// With no fragments this pulls 0 bytes, which still gives a cloned buffer a private head.
		if (!__pskb_pull_tail(skb, frag_bytes))
			return -ENOMEM;
	}
	sh = skb_shinfo(skb);
	if (!skb_has_frag_list(skb)) {
		if (skb_tailroom(skb) < tailbits &&
		    pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
			return -ENOMEM;
		*trailer = skb;
		return 1;
	}
	int elt = 1;
	bool copyflag = false;
	skbuff **skb_p = &sh->frag_list;
	skbuff *skb1;
	while ((skb1 = *skb_p) != nullptr) {
		int ntail = 0;
		// The flag stays set: the other holder of a shared buffer also reaches everything behind
		// it through next, so all later buffers are copied too.
		if (skb_shared(skb1))
			copyflag = true;
		if (skb1->next == nullptr && tailbits) {
			if (skb_shinfo(skb1)->frag_count || skb_has_frag_list(skb1) || skb_tailroom(skb1) < tailbits)
				ntail = tailbits + 128;
		}
		if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->frag_count || skb_has_frag_list(skb1)) {
			skbuff *skb2 = ntail ? skb_copy_expand(skb1, skb_headroom(skb1), ntail, GFP_ATOMIC)
					     : skb_copy(skb1, GFP_ATOMIC);
			if (unlikely(!skb2))
				return -ENOMEM;
			if (skb1->owner_sock)
				skb_set_owner_w(skb2, skb1->owner_sock);
			// The copy is linked in before the old buffer is released, so a later allocation
			// failure leaves a complete list.
			skb2->next = skb1->next;
			*skb_p = skb2;
			kfree_skb(skb1);
			skb1 = skb2;
		}
		elt++;
		*trailer = skb1;
		skb_p = &skb1->next;
	}
	return elt;
}

// Writes pad zero bytes behind the packet without changing skb->len. On failure the buffer is
// freed, so the caller must not touch it again.
int skb_pad(skbuff *skb, int pad)
{
	if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
		memset(skb->data + skb->len, 0, static_cast<size_t>(pad));
		return 0;
	}
	int err;
	// Room is needed for the nonlinear bytes and the padding together: 20 nonlinear, 18 of padding
	// and 30 free give 8 more. One reallocation then covers both the linearizing and the zeroing.
	int ntail = static_cast<int>(skb->nonlinear_len) + pad - static_cast<int>(skb->end - skb->tail);
	if (likely(skb_cloned(skb) || ntail > 0)) {
		err = pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
		if (unlikely(err))
			goto free_skb;
	}
	err = skb_linearize(skb);
	if (unlikely(err))
		goto free_skb;
	memset(skb->data + skb->len, 0, static_cast<size_t>(pad));
	return 0;
free_skb:
	kfree_skb(skb);
	return err;
}

// ---- VLAN tags -----------------------------------------------------------------------------------

namespace {

// The protocol behind a tag whose encapsulated type is at p (with the two
// bytes after it): an Ethertype, or the 802.3 raw or 802.2 pseudo types.
be16 vlan_encap_proto(const skbuff *skb, int offset)
{
	u8 buf[4];
	// Four bytes are tried first and two as a fallback at the packet's end. The length test
	// further down keeps p[2] and p[3] from being read in the second case.
	const u8 *p = static_cast<const u8 *>(skb_header_pointer(skb, offset, 4, buf));
	if (!p)
		p = static_cast<const u8 *>(skb_header_pointer(skb, offset, 2, buf));
	if (!p)
		return ETH_P_802_2;
	u16 proto = static_cast<u16>((p[0] << 8) | p[1]);
	if (proto >= ETH_P_802_3_MIN)
		return eth_type(proto);
	if (static_cast<int>(skb->len) - offset >= 4 && p[2] == 0xFF && p[3] == 0xFF)
		return ETH_P_802_3;
	return ETH_P_802_2;
}

inline bool eth_type_vlan(be16 proto) { return proto == ETH_P_8021Q || proto == ETH_P_8021AD; }

// Removes the in-band tag behind the link header; data at the link header.
int __skb_vlan_pop(skbuff *skb, u16 *vlan_tci)
{
	unsigned int offset = static_cast<unsigned int>(skb->data - skb_mac_header(skb));
	__skb_push(skb, offset);
	int err = skb_ensure_writable(skb, ETH_HLEN + VLAN_HLEN);
	if (!err) {
		// The tag leaves the receive checksum while its bytes are still in place; the move of the
		// addresses below overwrites them.
		skb_postpull_rcsum(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
		u8 *vhdr = skb->data + ETH_HLEN;
		*vlan_tci = static_cast<u16>((vhdr[0] << 8) | vhdr[1]);
		memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
		__skb_pull(skb, VLAN_HLEN);
		skb->protocol = vlan_encap_proto(skb, static_cast<int>(ETH_HLEN - 2));
		skb->link_offset = static_cast<u16>(skb->link_offset + VLAN_HLEN);
		if (skb_network_offset(skb) < static_cast<int>(ETH_HLEN))
			skb_set_network_header(skb, ETH_HLEN);
		skb_reset_mac_len(skb);
	}
	// Restores the caller's distance from the link header, which now starts 4 bytes later. This
	// also runs on failure, undoing the push.
	__skb_pull(skb, offset);
	return err;
}

}  // namespace

// Inserts the tag behind the two addresses of the link header at data.
int vlan_insert_tag(skbuff *skb, be16 vlan_proto, u16 vlan_tci)
{
	// On failure the buffer is neither changed nor freed. skb->protocol is left alone on success,
	// so the caller sets it.
	if (skb_cow_head(skb, VLAN_HLEN) < 0)
		return -ENOMEM;
	u8 *veth = skb_push(skb, VLAN_HLEN);
	memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
	skb->link_offset = static_cast<u16>(skb->link_offset - VLAN_HLEN);
	memcpy(veth + 12, &vlan_proto, 2);
	be16 tci = host_to_net16(vlan_tci);
	memcpy(veth + 14, &tci, 2);
	return 0;
}

// Expects data right behind the link header, at the tag's control field, with skb->protocol
// holding the tag's type. Takes over the caller's reference: on failure the buffer is freed and
// nullptr comes back, and on success the returned pointer may differ from the one passed.
skbuff *skb_vlan_untag(skbuff *skb)
{
	if (unlikely(skb_vlan_tag_present(skb)))
		return skb;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (unlikely(!skb))
		goto err_free;
	if (unlikely(!pskb_may_pull(skb, VLAN_HLEN)))
		goto err_free;
	__vlan_hwaccel_put_tag(skb, skb->protocol, static_cast<u16>((skb->data[0] << 8) | skb->data[1]));
	skb_pull_rcsum(skb, VLAN_HLEN);
	// After the pull, data lies behind the encapsulated type, which is therefore at -2.
	skb->protocol = vlan_encap_proto(skb, -2);
	// Private before the addresses move over the tag.
	if (skb_cow(skb, static_cast<unsigned int>(skb_headroom(skb))) < 0)
		goto err_free;
	memmove(skb->data - ETH_HLEN, skb->data - ETH_HLEN - VLAN_HLEN, 2 * ETH_ALEN);
	skb->link_offset = static_cast<u16>(skb->link_offset + VLAN_HLEN);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	return skb;
err_free:
	kfree_skb(skb);
	return nullptr;
}

int skb_vlan_pop(skbuff *skb)
{
	u16 vlan_tci;
	if (likely(skb_vlan_tag_present(skb))) {
		skb->vlan_tci = 0;
	} else {
		if (unlikely(!eth_type_vlan(skb->protocol) || skb->len < ETH_HLEN + VLAN_HLEN))
			return 0;
		int err = __skb_vlan_pop(skb, &vlan_tci);
		if (err)
			return err;
	}
	// A further in-band tag becomes the out-of-band one.
	if (likely(!eth_type_vlan(skb->protocol) || skb->len < ETH_HLEN + VLAN_HLEN))
		return 0;
	// Saved first, because __skb_vlan_pop replaces skb->protocol with the type behind the tag.
	be16 vlan_proto = skb->protocol;
	int err = __skb_vlan_pop(skb, &vlan_tci);
	if (unlikely(err))
		return err;
	__vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}

// Only one tag fits out of band, so a present one is written into the packet and the new one takes
// its slot. Data keeps its distance from the link header and so ends 4 bytes earlier, at the
// written tag's control field, which matches skb->protocol now naming that tag.
int skb_vlan_push(skbuff *skb, be16 vlan_proto, u16 vlan_tci)
{
	if (skb_vlan_tag_present(skb)) {
		unsigned int offset = static_cast<unsigned int>(skb->data - skb_mac_header(skb));
		__skb_push(skb, offset);
		int err = vlan_insert_tag(skb, skb->vlan_protocol, skb_vlan_tag_get(skb));
		if (err) {
			__skb_pull(skb, offset);
			return err;
		}
		skb->protocol = skb->vlan_protocol;
		skb->link_header_len = static_cast<u16>(skb->link_header_len + VLAN_HLEN);
		if (skb->checksum_state == CHECKSUM_COMPLETE)
			skb->csum = csum_add(skb->csum, csum_partial(skb->data + 2 * ETH_ALEN, VLAN_HLEN, 0));
		__skb_pull(skb, offset);
	}
	__vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}

void __skb_warn_lro_forwarding(const skbuff *skb)
{
	net_warn_ratelimited("skbuff: %s: received packets cannot be forwarded while LRO is enabled\n",
			     skb->dev ? skb->dev->name : "");
}

}  // namespace quarn
