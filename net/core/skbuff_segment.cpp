// Moving data between socket buffers: splitting one in two, shifting page
// fragments between buffers, coalescing into a predecessor, attaching
// pages, merging received segments into a held packet, cutting a large
// packet into wire-sized segments, splicing into a pipe, and the transmit
// reports queued on a sock's error queue.
//
// The callers own the buffers. The operations that may refuse decide
// before they change anything.
#include "errno.h"
#include "err.h"
#include "interrupt.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "net/utils.h"
#include "printk.h"
#include "skbuff.h"
#include "splice.h"
#include "string.h"
#include "timekeeping.h"

namespace quarn {

namespace {

// Moves payload between buffers by handing over or sharing page fragments, and copies bytes where
// the linear part cannot be referenced. Three quantities must stay in step throughout: the page
// references, the frag_count that says which slots are live, and the len, nonlinear_len and
// true_size totals. A whole fragment that moves takes its reference along, while one that ends up
// in two buffers gains a reference. Segmentation walks a packet by byte position and builds a list
// of new buffers; receive merging does the reverse, hanging payload on a held packet. Splicing
// gathers referenced pieces into a set before the pipe sees them, and the report functions hand a
// buffer to a sock's error queue or free it.
inline page *head_page_of(const void *addr) { return compound_head(virt_to_page_inline(addr)); }

// Clones share one fragment array, so it must be made private before it is edited. True means that
// the private copy could not be made and the caller has to give up.
inline bool skb_prepare_for_shift(skbuff *skb) { return skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC); }

}  // namespace

// ---- Splitting, shifting, coalescing ----------------------------------------------------------

void skb_split(skbuff *skb, skbuff *skb1, u32 len)
{
	// Here pos is the byte position where the next piece starts, first the end of the linear part.
	// skb1 must come in empty, with tailroom for any linear bytes past len. Neither buffer's
	// true_size is adjusted here.
	u32 pos = skb_headlen(skb);
	skbuff_shared_info *sh = skb_shinfo(skb), *sh1 = skb_shinfo(skb1);
	sh1->tx_flags = sh->tx_flags & SKBTX_SHARED_FRAG;
	// The cut falls in the linear part: with 100 linear bytes and len 60, 40 bytes are copied to
	// skb1 and all fragments change owner. No page reference changes, because skb's frag_count
	// drops to zero.
	if (len < pos) {
		memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
		for (unsigned int i = 0; i < sh->frag_count; i++)
			sh1->frags[i] = sh->frags[i];
		sh1->frag_count = sh->frag_count;
		sh->frag_count = 0;
		skb1->nonlinear_len = skb->nonlinear_len;
		// skb_put has already counted the copied linear bytes in len, so only the fragment bytes
		// are added.
		skb1->len += skb1->nonlinear_len;
		skb->nonlinear_len = 0;
		skb->len = len;
		skb->tail = skb->data + len;
		return;
	}
	unsigned int nfrags = sh->frag_count, k = 0;
	sh->frag_count = 0;
	skb1->len = skb1->nonlinear_len = skb->len - len;
	skb->len = len;
	skb->nonlinear_len = len - pos;
	for (unsigned int i = 0; i < nfrags; i++) {
		u32 size = sh->frags[i].size;
		// With 100 linear bytes, two fragments of 100 and len 250, the first fragment stays; the
		// second begins at 200 and is cut, 50 bytes to each side. A fragment ending exactly at len
		// stays whole.
		if (pos + size > len) {
			sh1->frags[k] = sh->frags[i];
			if (pos < len) {
				// The fragment that straddles len is shared.
				skb_frag_ref(&sh->frags[i]);
				// The straddling fragment is the first to reach skb1, so it is in slot 0.
				sh1->frags[0].page_offset = static_cast<u16>(sh1->frags[0].page_offset + (len - pos));
				sh1->frags[0].size = static_cast<u16>(sh1->frags[0].size - (len - pos));
				sh->frags[i].size = static_cast<u16>(len - pos);
				sh->frag_count++;
			}
			k++;
		} else {
			sh->frag_count++;
		}
		pos += size;
	}
	sh1->frag_count = static_cast<u8>(k);
}

// Moves shiftlen bytes from the front of skb's fragments to the end of tgt's and returns shiftlen,
// or 0 when nothing was moved. The bytes must lie in fragments, since linear data is not looked
// at.
int skb_shift_frags(skbuff *tgt, skbuff *skb, int shiftlen)
{
	int todo = shiftlen;
	unsigned int from = 0, to = skb_shinfo(tgt)->frag_count;
	int merge;
	skbuff_frag *fragfrom = &skb_shinfo(skb)->frags[from], *fragto;
	// The merge is delayed until everything is known to fit.
	if (!to || !skb_can_coalesce(tgt, to, fragfrom->pg, fragfrom->page_offset)) {
		merge = -1;
	} else {
		merge = static_cast<int>(to) - 1;
		todo -= fragfrom->size;
		// The shift ends inside the first fragment, so two sizes and one offset are all that
		// change. With a fragment of 1000 and shiftlen 400, tgt's last fragment grows by 400 and
		// the source keeps 600, starting 400 further on.
		if (todo < 0) {
			if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
				return 0;
			// Making a buffer private may move its shared info, so pointers into the fragment
			// arrays are fetched again.
			fragfrom = &skb_shinfo(skb)->frags[from];
			fragto = &skb_shinfo(tgt)->frags[merge];
			fragto->size = static_cast<u16>(fragto->size + shiftlen);
			fragfrom->size = static_cast<u16>(fragfrom->size - shiftlen);
			fragfrom->page_offset = static_cast<u16>(fragfrom->page_offset + shiftlen);
			goto onlymerged;
		}
		from++;
	}
	// A whole source that cannot fit is not worth the work.
	if (shiftlen == static_cast<int>(skb->len) && skb_shinfo(skb)->frag_count - from > MAX_SKB_FRAGS - to)
		return 0;
	if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
		return 0;
	while (todo > 0 && from < skb_shinfo(skb)->frag_count) {
		// Returning here is still harmless: the slots written so far lie beyond tgt's frag_count,
		// and no reference or source fragment has been changed.
		if (to == MAX_SKB_FRAGS)
			return 0;
		fragfrom = &skb_shinfo(skb)->frags[from];
		fragto = &skb_shinfo(tgt)->frags[to];
		if (todo >= fragfrom->size) {
			*fragto = *fragfrom;
			todo -= fragfrom->size;
			from++;
			to++;
		} else {
			// The last fragment is only partly taken, so both buffers now point into its page and
			// each needs a reference.
			skb_frag_ref(fragfrom);
			fragto->pg = fragfrom->pg;
			fragto->page_offset = fragfrom->page_offset;
			fragto->size = static_cast<u16>(todo);
			fragfrom->page_offset = static_cast<u16>(fragfrom->page_offset + todo);
			fragfrom->size = static_cast<u16>(fragfrom->size - todo);
			todo = 0;
			to++;
			break;
		}
	}
	skb_shinfo(tgt)->frag_count = static_cast<u8>(to);
	// The delayed merge: tgt's last fragment already holds a reference on this page, so the
	// source's is dropped. Slot 0 of the source is still intact because the loop started at slot
	// 1.
	if (merge >= 0) {
		fragfrom = &skb_shinfo(skb)->frags[0];
		fragto = &skb_shinfo(tgt)->frags[merge];
		fragto->size = static_cast<u16>(fragto->size + fragfrom->size);
		skb_frag_unref(fragfrom);
	}
	// The fragments left in the source slide down to slot 0; when all were taken, the count
	// becomes zero.
	to = 0;
	while (from < skb_shinfo(skb)->frag_count)
		skb_shinfo(skb)->frags[to++] = skb_shinfo(skb)->frags[from++];
	skb_shinfo(skb)->frag_count = static_cast<u8>(to);
onlymerged:
	// A checksum stored for the old byte ranges fits neither buffer any more.
	tgt->checksum_state = CHECKSUM_PARTIAL;
	skb->checksum_state = CHECKSUM_PARTIAL;
	skb->len -= static_cast<u32>(shiftlen);
	skb->nonlinear_len -= static_cast<u32>(shiftlen);
	skb->true_size -= static_cast<u32>(shiftlen);
	tgt->len += static_cast<u32>(shiftlen);
	tgt->nonlinear_len += static_cast<u32>(shiftlen);
	tgt->true_size += static_cast<u32>(shiftlen);
	return shiftlen;
}

// On success to holds all of from's data and the caller disposes of from. If fragstolen is set,
// from's head page now belongs to to and must not be released with from. delta_truesize reports
// the memory that changed hands, 0 when the bytes were copied.
bool skb_try_coalesce(skbuff *to, skbuff *from, bool *fragstolen, int *delta_truesize)
{
	unsigned int len = from->len;
	*fragstolen = false;
	// A clone shares its data area and fragment array, so neither may be appended to.
	if (skb_cloned(to))
		return false;
	if (len <= static_cast<unsigned int>(skb_tailroom(to))) {
		if (len && skb_copy_bits(from, 0, skb_put(to, len), static_cast<int>(len)))
			return false;
		*delta_truesize = 0;
		return true;
	}
	if (skb_has_frag_list(to) || skb_has_frag_list(from))
		return false;
	skbuff_shared_info *tsh = skb_shinfo(to), *fsh = skb_shinfo(from);
	int delta;
	if (skb_headlen(from)) {
		// The linear part needs a slot of its own, so a sum equal to MAX_SKB_FRAGS is refused here
		// but accepted in the branch without linear data.
		if (tsh->frag_count + fsh->frag_count >= MAX_SKB_FRAGS)
			return false;
		// The head can be given away only if it lives in a page and no clone still uses it.
		if (!from->head_in_page || skb_cloned(from))
			return false;
		// The buffer's own descriptor stays behind with from, so its size is left out of the
		// memory that moves.
		delta = static_cast<int>(from->true_size - SKB_HEAD_SIZE);
		page *pg = head_page_of(from->head);
		unsigned int offset = static_cast<unsigned int>(from->data - static_cast<u8 *>(page_address(pg)));
		skb_fill_page_desc(to, tsh->frag_count, pg, offset, skb_headlen(from));
		*fragstolen = true;
	} else {
		if (tsh->frag_count + fsh->frag_count > MAX_SKB_FRAGS)
			return false;
		delta = static_cast<int>(from->true_size - skb_truesize(skb_end_offset(from)));
	}
	memcpy(tsh->frags + tsh->frag_count, fsh->frags, fsh->frag_count * sizeof(skbuff_frag));
	tsh->frag_count = static_cast<u8>(tsh->frag_count + fsh->frag_count);
	// An uncloned source gives its page references away; a cloned one
	// keeps them, and the target takes its own.
	if (!skb_cloned(from))
		fsh->frag_count = 0;
	// The count was just zeroed for an uncloned source, so this loop takes references only for a
	// cloned one.
	for (unsigned int i = 0; i < fsh->frag_count; i++)
		skb_frag_ref(&fsh->frags[i]);
	to->true_size += static_cast<u32>(delta);
	to->len += len;
	to->nonlinear_len += len;
	*delta_truesize = delta;
	return true;
}

// Takes no page reference: the caller's passes to the buffer. size counts the data bytes, truesize
// the memory they occupy, which may be more.
void skb_add_rx_frag(skbuff *skb, int i, page *pg, int off, int size, unsigned int truesize)
{
	skb_fill_page_desc(skb, static_cast<unsigned int>(i), pg, static_cast<unsigned int>(off), static_cast<unsigned int>(size));
	skb->len += static_cast<u32>(size);
	skb->nonlinear_len += static_cast<u32>(size);
	skb->true_size += truesize;
}

// The new bytes must directly follow fragment i in its page, as only its size grows. No slot and
// no reference is used.
void skb_coalesce_rx_frag(skbuff *skb, int i, int size, unsigned int truesize)
{
	skbuff_frag *frag = &skb_shinfo(skb)->frags[i];
	frag->size = static_cast<u16>(frag->size + size);
	skb->len += static_cast<u32>(size);
	skb->nonlinear_len += static_cast<u32>(size);
	skb->true_size += truesize;
}

// Each round fills what is left of the page fragment and adds one slot: 5000 bytes with 3000 free
// take 3000 first and the rest in later rounds. On an error the pieces already added stay on the
// buffer.
int skb_append_datato_frags(sock *sk, skbuff *skb,
			    int (*getfrag)(void *from, char *to, int offset, int len, int odd, skbuff *skb), void *from,
			    int length)
{
	page_frag *pfrag = sk_page_frag(sk);
	int offset = 0;
	do {
		unsigned int frg_cnt = skb_shinfo(skb)->frag_count;
		if (frg_cnt >= MAX_SKB_FRAGS)
			return -EMSGSIZE;
		if (!sk_page_frag_refill(sk, pfrag))
			return -ENOMEM;
		int copy = pfrag->size - pfrag->offset;
		if (copy > length)
			copy = length;
		int ret = getfrag(from, static_cast<char *>(page_address(pfrag->pg)) + pfrag->offset, offset, copy, 0, skb);
		if (ret < 0)
			return -EFAULT;
		skb_fill_page_desc(skb, frg_cnt, pfrag->pg, pfrag->offset, static_cast<unsigned int>(copy));
		pfrag->offset = static_cast<u16>(pfrag->offset + copy);
		// The buffer gets its own reference, while the page fragment keeps the one it has for
		// further use.
		get_page(pfrag->pg);
		// true_size and snd_charged grow by the same amount because sock_wfree later subtracts
		// true_size from the charge.
		skb->true_size += static_cast<u32>(copy);
		atomic_add(copy, &sk->snd_charged);
		skb->len += static_cast<u32>(copy);
		skb->nonlinear_len += static_cast<u32>(copy);
		offset += copy;
		length -= copy;
	} while (length > 0);
	return 0;
}

// Tells how many bytes skb_zerocopy should copy as hlen. Zero means the linear part can be
// referenced in its page; it is copied when it is not in a page, is under 16 bytes or would find
// no free slot. A fragment list makes it the full length, since skb_zerocopy walks only the
// fragment array.
unsigned int skb_zerocopy_headlen(const skbuff *from)
{
	unsigned int hlen = 0;
	if (!from->head_in_page || skb_headlen(from) < 16 || skb_shinfo(from)->frag_count >= MAX_SKB_FRAGS)
		hlen = skb_headlen(from);
	if (skb_has_frag_list(from))
		hlen = from->len;
	return hlen;
}

int skb_zerocopy(skbuff *to, skbuff *from, int len, int hlen)
{
	// When everything fits in the tailroom, a plain copy needs no page references at all.
	if (len <= skb_tailroom(to))
		return skb_copy_bits(from, 0, skb_put(to, static_cast<unsigned int>(len)), len);
	unsigned int j = 0;
	int plen = 0;
	if (hlen) {
		int ret = skb_copy_bits(from, 0, skb_put(to, static_cast<unsigned int>(hlen)), hlen);
		if (unlikely(ret))
			return ret;
		len -= hlen;
	} else {
		plen = static_cast<int>(skb_headlen(from));
		if (plen > len)
			plen = len;
		if (plen) {
			page *pg = head_page_of(from->head);
			unsigned int offset = static_cast<unsigned int>(from->data - static_cast<u8 *>(page_address(pg)));
			__skb_fill_page_desc(to, 0, pg, offset, static_cast<unsigned int>(plen));
			get_page(pg);
			j = 1;
			len -= plen;
		}
	}
	// Counts only the referenced bytes, as skb_put counted the copied ones. With len 1000 and 200
	// linear bytes, referencing the head gives 800 + 200; copying it gives 800 + 0.
	to->true_size += static_cast<u32>(len + plen);
	to->len += static_cast<u32>(len + plen);
	to->nonlinear_len += static_cast<u32>(len + plen);
	if (unlikely(skb_orphan_frags(from, GFP_ATOMIC))) {
		skb_tx_error(from);
		return -ENOMEM;
	}
	skbuff_shared_info *tsh = skb_shinfo(to), *fsh = skb_shinfo(from);
	for (unsigned int i = 0; i < fsh->frag_count && len; i++) {
		tsh->frags[j] = fsh->frags[i];
		// The last fragment may reach past the requested length and is cut to what remains.
		if (tsh->frags[j].size > len)
			tsh->frags[j].size = static_cast<u16>(len);
		len -= tsh->frags[j].size;
		skb_frag_ref(&tsh->frags[j]);
		j++;
	}
	tsh->frag_count = static_cast<u8>(j);
	return 0;
}

// ---- Segmentation ------------------------------------------------------------------------------

skbuff *skb_segment(skbuff *head_skb, u64 features)
{
	skbuff *segs = nullptr, *tail = nullptr;
	skbuff_shared_info *hsh = skb_shinfo(head_skb);
	skbuff *list_skb = hsh->frag_list;
	skbuff_frag *frag = hsh->frags;
	unsigned int mss = hsh->gso_size;
	// The header bytes between the MAC header and the data. After the push below, data starts at
	// the MAC header, so offset begins at doffset, the first payload byte.
	unsigned int doffset = static_cast<unsigned int>(head_skb->data - skb_mac_header(head_skb));
	skbuff *frag_skb = head_skb;
	unsigned int offset = doffset;
	unsigned int tnl_hlen = static_cast<unsigned int>(head_skb->link_offset - SKB_GSO_CB(head_skb)->mac_offset);
	bool sg = features & NETIF_F_SG;
	unsigned int nfrags = hsh->frag_count;
	unsigned int i = 0;
	int dummy;

	__skb_push(head_skb, doffset);
	be16 proto = skb_find_l3_protocol_past_vlans(head_skb, &dummy);
	if (unlikely(!proto))
		return ERR_PTR<skbuff>(-EINVAL);
	bool csum = !head_skb->encap_header_csum && can_checksum_protocol(features, proto);
	int headroom = skb_headroom(head_skb);
	// pos is the packet position where the current fragment starts. It may lag behind offset, when
	// that fragment began in an earlier segment.
	unsigned int pos = skb_headlen(head_skb);
	unsigned int len;

	do {
		skbuff *nskb;
		// With 3000 payload bytes, mss 1460 and doffset 54, the segments start at 54, 1514 and
		// 2974 and carry 1460, 1460 and 80 bytes.
		len = head_skb->len - offset;
		if (len > mss)
			len = mss;
		int hsize = static_cast<int>(skb_headlen(head_skb)) - static_cast<int>(offset);
		if (hsize < 0)
			hsize = 0;
		// hsize is the part of the segment that goes into the linear area; without scatter-gather
		// that is the whole segment.
		if (hsize > static_cast<int>(len) || !sg)
			hsize = static_cast<int>(len);

		if (!hsize && i >= nfrags && list_skb && skb_headlen(list_skb) &&
		    (skb_headlen(list_skb) == len || sg)) {
			// A fragment-list member that makes the segment: cloned.
			i = 0;
			nfrags = skb_shinfo(list_skb)->frag_count;
			frag = skb_shinfo(list_skb)->frags;
			frag_skb = list_skb;
			pos += skb_headlen(list_skb);
			// Steps over the fragments that fit entirely in this segment, so that the next segment
			// resumes at the right one.
			while (pos < offset + len && i < nfrags) {
				unsigned int size = frag->size;
				if (pos + size > offset + len)
					break;
				i++;
				pos += size;
				frag++;
			}
			nskb = skb_clone(list_skb, GFP_ATOMIC);
			list_skb = list_skb->next;
			if (unlikely(!nskb))
				goto err;
			if (unlikely(pskb_trim(nskb, len))) {
				kfree_skb(nskb);
				goto err;
			}
			unsigned int old_end = skb_end_offset(nskb);
			// The clone shares its head with the list member, so it needs a private one with room
			// before the headers are written.
			if (skb_cow_head(nskb, doffset + static_cast<unsigned int>(headroom))) {
				kfree_skb(nskb);
				goto err;
			}
			nskb->true_size += skb_end_offset(nskb) - old_end;
			skb_release_head_state(nskb);
			nskb->destructor = nullptr;
			nskb->owner_sock = nullptr;
			__skb_push(nskb, doffset);
		} else {
			nskb = __alloc_skb(static_cast<unsigned int>(hsize) + doffset + static_cast<unsigned int>(headroom),
					   GFP_ATOMIC, head_skb->from_reserve ? ALLOC_RECEIVE : 0, -1);
			if (unlikely(!nskb))
				goto err;
			skb_reserve(nskb, headroom);
			__skb_put(nskb, doffset);
		}

		// Linked before it is filled, so that the error path frees it with the list. The failures
		// above come earlier and free the clone themselves.
		if (segs)
			tail->next = nskb;
		else
			segs = nskb;
		tail = nskb;

		skb_copy_header_fields(nskb, head_skb);
		// The copied header offsets count from the start of head_skb's buffer and are corrected by
		// the difference in headroom.
		skb_shift_header_offsets(nskb, skb_headroom(nskb) - headroom);
		skb_reset_mac_len(nskb);
		memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + tnl_hlen);

		// A trimmed clone already carries its payload; a freshly allocated segment holds only
		// headers at this point.
		if (nskb->len == len + doffset)
			goto perform_csum_check;

		if (!sg && !nskb->remote_csum_offload) {
			nskb->checksum_state = CHECKSUM_NONE;
			// Without scatter-gather the payload is copied anyway, so it is summed in the same
			// pass.
			nskb->csum = skb_copy_and_csum_bits(head_skb, static_cast<int>(offset), skb_put(nskb, len),
							    static_cast<int>(len), 0);
			SKB_GSO_CB(nskb)->csum_start = static_cast<u16>(skb_headroom(nskb) + doffset);
			// In a do-while loop this jumps to the condition, so offset still advances.
			continue;
		}

		{
			skbuff_frag *nskb_frag = skb_shinfo(nskb)->frags;
			memcpy(skb_put(nskb, static_cast<unsigned int>(hsize)), head_skb->data + offset, static_cast<size_t>(hsize));
			skb_shinfo(nskb)->tx_flags = hsh->tx_flags & SKBTX_SHARED_FRAG;
			while (pos < offset + len) {
				if (i >= nfrags) {
					// The next fragment-list member, pages only.
					if (!list_skb || skb_headlen(list_skb) || !skb_shinfo(list_skb)->frag_count)
						goto err;
					i = 0;
					nfrags = skb_shinfo(list_skb)->frag_count;
					frag = skb_shinfo(list_skb)->frags;
					frag_skb = list_skb;
					list_skb = list_skb->next;
				}
				if (unlikely(skb_shinfo(nskb)->frag_count >= MAX_SKB_FRAGS)) {
					net_warn_ratelimited("skbuff: skb_segment: too many frags: %u %u\n", pos, mss);
					goto err;
				}
				if (unlikely(skb_orphan_frags(frag_skb, GFP_ATOMIC)))
					goto err;
				*nskb_frag = *frag;
				skb_frag_ref(nskb_frag);
				// Read before the front is trimmed, because the end of the fragment is worked out
				// from pos and its full size.
				unsigned int size = nskb_frag->size;
				// The fragment began in an earlier segment, so the bytes already sent are skipped.
				// A 4000-byte fragment at 54, with offset 1514, loses 1460 at the front and then
				// 1080 at the back, leaving 1460.
				if (pos < offset) {
					nskb_frag->page_offset = static_cast<u16>(nskb_frag->page_offset + (offset - pos));
					nskb_frag->size = static_cast<u16>(nskb_frag->size - (offset - pos));
				}
				skb_shinfo(nskb)->frag_count++;
				if (pos + size <= offset + len) {
					i++;
					frag++;
					pos += size;
				} else {
					// The fragment continues into the next segment, so i, frag and pos stay where
					// they are.
					nskb_frag->size = static_cast<u16>(nskb_frag->size - (pos + size - (offset + len)));
					break;
				}
				nskb_frag++;
			}
			nskb->nonlinear_len = len - static_cast<unsigned int>(hsize);
			nskb->len += nskb->nonlinear_len;
			nskb->true_size += nskb->nonlinear_len;
		}

	perform_csum_check:
		// The device cannot sum this segment, so its bytes after doffset are summed here, and
		// csum_start records where that sum begins.
		if (!csum && !nskb->remote_csum_offload) {
			nskb->csum = skb_checksum(nskb, static_cast<int>(doffset), static_cast<int>(nskb->len - doffset), 0);
			nskb->checksum_state = CHECKSUM_NONE;
			SKB_GSO_CB(nskb)->csum_start = static_cast<u16>(skb_headroom(nskb) + doffset);
		}
	} while ((offset += len) < head_skb->len);

	segs->prev = tail;
	// The send-buffer charge goes with the last segment, so that the
	// sender's room comes back only when the whole packet is gone.
	if (head_skb->destructor == sock_wfree) {
		// true_size is swapped along with destructor and owner, because sock_wfree subtracts
		// exactly the true_size of the buffer it is given.
		u32 ts = tail->true_size;
		tail->true_size = head_skb->true_size;
		head_skb->true_size = ts;
		auto d = tail->destructor;
		tail->destructor = head_skb->destructor;
		head_skb->destructor = d;
		sock *sk = tail->owner_sock;
		tail->owner_sock = head_skb->owner_sock;
		head_skb->owner_sock = sk;
	}
	return segs;
err:
	kfree_skb_list(segs);
	return ERR_PTR<skbuff>(-ENOMEM);
}

// ---- Receive merging ---------------------------------------------------------------------------

namespace {

// A merge moves one fragment or a few: element by element, not through
// the block copy (a call and its set-up for eight bytes; gro merge).
inline void skb_frags_copy(skbuff_frag *to, const skbuff_frag *from, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		to[i] = from[i];
}

}  // namespace

// Tries three ways in turn: move the fragments, turn the linear payload into a fragment, or chain
// the whole buffer. The first two fill the slots of the last buffer in the chain, and a lack of
// slots falls through to chaining.
int skb_gro_merge(skbuff **head, skbuff *skb)
{
	skbuff *p = *head;
	skbuff_shared_info *skbinfo = skb_shinfo(skb);
	unsigned int offset = skb_gro_offset(skb);
	unsigned int headlen = skb_headlen(skb);
	unsigned int len = skb_gro_len(skb);
	u32 delta_truesize;
	// The merged length must stay below 65536; the check comes before any change, so a refused
	// buffer is untouched.
	if (unlikely(p->len + len >= 65536))
		return -E2BIG;
	skbuff *lp = NAPI_GRO_CB(p)->last;
	skbuff_shared_info *pinfo = skb_shinfo(lp);
	if (headlen <= offset) {
		unsigned int n = skbinfo->frag_count;
		if (pinfo->frag_count + n > MAX_SKB_FRAGS)
			goto merge;
		// The payload is all in fragments: they move to the held packet.
		offset -= headlen;
		skb_frags_copy(pinfo->frags + pinfo->frag_count, skbinfo->frags, n);
		// offset is now the header bytes lying in the first fragment: with no linear data and 54
		// header bytes, a fragment of 1514 becomes 1460, starting 54 later.
		if (n) {
			skbuff_frag *first = &pinfo->frags[pinfo->frag_count];
			first->page_offset = static_cast<u16>(first->page_offset + offset);
			first->size = static_cast<u16>(first->size - offset);
		}
		pinfo->frag_count = static_cast<u8>(pinfo->frag_count + n);
		// The references moved with the fragments, so skb must no longer list them.
		skbinfo->frag_count = 0;
		delta_truesize = skb->true_size - skb_truesize(skb_end_offset(skb));
		skb->true_size -= skb->nonlinear_len;
		skb->len -= skb->nonlinear_len;
		skb->nonlinear_len = 0;
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
		goto done;
	}
	if (skb->head_in_page) {
		unsigned int nr = pinfo->frag_count;
		if (nr + 1 + skbinfo->frag_count > MAX_SKB_FRAGS)
			goto merge;
		// The linear payload, in its page, becomes a fragment.
		page *pg = head_page_of(skb->head);
		skbuff_frag *frag = pinfo->frags + nr;
		frag->pg = pg;
		frag->page_offset = static_cast<u16>(skb->data - static_cast<u8 *>(page_address(pg)) + offset);
		frag->size = static_cast<u16>(headlen - offset);
		skb_frags_copy(frag + 1, skbinfo->frags, skbinfo->frag_count);
		pinfo->frag_count = static_cast<u8>(nr + 1 + skbinfo->frag_count);
		delta_truesize = skb->true_size - SKB_HEAD_SIZE;
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
		goto done;
	}
merge:
	delta_truesize = skb->true_size;
	// The headers run past the linear part, so the excess is cut from the first fragment and the
	// pull below takes only linear bytes.
	if (offset > headlen) {
		unsigned int eat = offset - headlen;
		skbinfo->frags[0].page_offset = static_cast<u16>(skbinfo->frags[0].page_offset + eat);
		skbinfo->frags[0].size = static_cast<u16>(skbinfo->frags[0].size - eat);
		skb->nonlinear_len -= eat;
		skb->len -= eat;
		offset = headlen;
	}
	__skb_pull(skb, offset);
	// While p is its own last buffer, its fragment list is still empty and skb starts it.
	if (NAPI_GRO_CB(p)->last == p)
		skb_shinfo(p)->frag_list = skb;
	else
		NAPI_GRO_CB(p)->last->next = skb;
	NAPI_GRO_CB(p)->last = skb;
	skb_header_release(skb);
	lp = p;
done:
	NAPI_GRO_CB(p)->count++;
	p->nonlinear_len += len;
	p->true_size += delta_truesize;
	p->len += len;
	// When the data went into a chained buffer, that buffer's totals grow as well as the held
	// packet's. Chaining sets lp to p, so skb's own length is not added twice.
	if (lp != p) {
		lp->nonlinear_len += len;
		lp->true_size += delta_truesize;
		lp->len += len;
	}
	NAPI_GRO_CB(skb)->same_flow = 1;
	return 0;
}

// ---- Splicing ----------------------------------------------------------------------------------

namespace {

void skb_splice_page_release(splice_page_set *spd, unsigned int i) { put_page(spd->pages[i]); }

// A linear part that is not safely shareable, copied into the sock's page
// fragment: the page and offset of the copy, or none.
page *linear_to_page(page *pg, unsigned int *len, unsigned int *offset, sock *sk)
{
	page_frag *pfrag = sk_page_frag(sk);
	if (!sk_page_frag_refill(sk, pfrag))
		return nullptr;
	unsigned int room = pfrag->size - pfrag->offset;
	// Shortens the piece to the room left; the loop in splice_segment comes back for the rest.
	if (*len > room)
		*len = room;
	memcpy(static_cast<u8 *>(page_address(pfrag->pg)) + pfrag->offset,
	       static_cast<u8 *>(page_address(pg)) + *offset, *len);
	*offset = pfrag->offset;
	pfrag->offset = static_cast<u16>(pfrag->offset + *len);
	return pfrag->pg;
}

bool spd_can_coalesce(const splice_page_set *spd, const page *pg, unsigned int offset)
{
	return spd->nr_pages && pg == spd->pages[spd->nr_pages - 1] &&
	       offset == spd->partial[spd->nr_pages - 1].offset + spd->partial[spd->nr_pages - 1].len;
}

// Adds one piece; true when the set is full.
bool spd_fill_page(splice_page_set *spd, page *pg, unsigned int *len, unsigned int offset, bool linear, sock *sk)
{
	if (unlikely(spd->nr_pages == MAX_SKB_FRAGS))
		return true;
	if (linear) {
		pg = linear_to_page(pg, len, &offset, sk);
		if (!pg)
			return true;
	}
	// A piece that continues the last entry only lengthens it, and that entry already holds a page
	// reference.
	if (spd_can_coalesce(spd, pg, offset)) {
		spd->partial[spd->nr_pages - 1].len += *len;
		return false;
	}
	get_page(pg);
	spd->pages[spd->nr_pages] = pg;
	spd->partial[spd->nr_pages].len = *len;
	spd->partial[spd->nr_pages].offset = offset;
	spd->partial[spd->nr_pages].private_data = 0;
	spd->nr_pages++;
	return false;
}

// off is what remains to be skipped, len what remains to be gathered. With off 150 and segments of
// 100 and 200, the first is skipped and leaves 50, so the second gives its last 150 bytes at most.
bool splice_segment(page *pg, unsigned int poff, unsigned int plen, unsigned int *off, unsigned int *len,
		    splice_page_set *spd, bool linear, sock *sk)
{
	if (!*len)
		return true;
	if (*off >= plen) {
		*off -= plen;
		return false;
	}
	poff += *off;
	plen -= *off;
	*off = 0;
	do {
		unsigned int flen = plen < *len ? plen : *len;
		// flen may come back smaller than asked when the bytes had to be copied, so the loop
		// advances by what was really taken.
		if (spd_fill_page(spd, pg, &flen, poff, linear, sk))
			return true;
		poff += flen;
		plen -= flen;
		*len -= flen;
	} while (*len && plen);
	return false;
}

// The linear part, then the fragments; true when the walk must stop.
bool __skb_splice_bits(skbuff *skb, unsigned int *offset, unsigned int *len, splice_page_set *spd, sock *sk)
{
	page *pg = virt_to_page_inline(skb->data);
	unsigned int poff = static_cast<unsigned int>(offset_in_page(skb->data));
	// A linear part in its own page run is referenced in place.
	bool linear = !skb->head_in_page || skb_cloned(skb);
	// The head may lie beyond the first page of a compound run, so page and offset are restated
	// from the run's start.
	if (!linear) {
		pg = compound_head(pg);
		poff = static_cast<unsigned int>(skb->data - static_cast<u8 *>(page_address(pg)));
	}
	if (splice_segment(pg, poff, skb_headlen(skb), offset, len, spd, linear, sk))
		return true;
	skbuff_shared_info *sh = skb_shinfo(skb);
	for (unsigned int i = 0; i < sh->frag_count; i++) {
		const skbuff_frag *f = &sh->frags[i];
		if (splice_segment(f->pg, f->page_offset, f->size, offset, len, spd, false, sk))
			return true;
	}
	return false;
}

}  // namespace

int skb_splice_to_pipe(skbuff *skb, unsigned int offset, pipe_info *pipe, unsigned int tlen, unsigned int flags)
{
	page *pages[MAX_SKB_FRAGS];
	splice_partial partial[MAX_SKB_FRAGS];
	splice_page_set spd = {pages, partial, 0, MAX_SKB_FRAGS, flags, &nosteal_pipe_buf_ops, skb_splice_page_release};
	sock *sk = skb->owner_sock;
	int ret = 0;
	if (!__skb_splice_bits(skb, &offset, &tlen, &spd, sk)) {
		for (skbuff *iter = skb_shinfo(skb)->frag_list; iter && tlen; iter = iter->next)
			if (__skb_splice_bits(iter, &offset, &tlen, &spd, sk))
				break;
	}
	// Each entry holds a page reference, so the gathered data outlives the sock's lock being
	// dropped. The caller must hold that lock and gets it back; with nothing gathered, the result
	// is 0.
	if (spd.nr_pages) {
		// The pipe call may sleep on the pipe's lock.
		release_sock(sk);
		ret = static_cast<int>(splice_fill_pipe(pipe, &spd));
		lock_sock(sk);
	}
	return ret;
}

// ---- Transmit reports --------------------------------------------------------------------------

namespace {

// A report without payload is open to any sock; one that returns packet data needs the setting or
// CAP_NET_RAW in the opener of the socket's file. Bottom halves are masked as in sock_orphan,
// which clears the owner_socket read here.
bool skb_may_tx_timestamp(sock *sk, bool tsonly)
{
	if (likely(sysctl_tstamp_allow_data || tsonly))
		return true;
	local_bh_disable();
	bool ret = sock_file_opener_capable(sk, CAP_NET_RAW);
	local_bh_enable();
	return ret;
}

// Takes over skb: it ends up on the error queue or is freed.
void skb_queue_tx_timestamp_report(skbuff *skb, sock *sk, int tstype)
{
	sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
	serr->ee.ee_info = static_cast<u32>(tstype);
	if (sk->ts_flags & SOF_TIMESTAMPING_OPT_ID) {
		serr->ee.ee_data = skb_shinfo(skb)->ts_key;
		// For protocol 6 the key is reported relative to ts_next_key: 5000 against 4000 gives
		// 1000. The subtraction is unsigned, so it also holds across a wrap.
		if (sk->protocol == 6)
			serr->ee.ee_data -= sk->ts_next_key;
	}
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

}  // namespace

// Leaves orig_skb with the caller and reports through a buffer of its own. When the sock is null,
// permission is denied or memory runs out, the report is silently dropped.
void __skb_tstamp_tx(skbuff *orig_skb, const s64 *hwtstamp, sock *sk, int tstype)
{
	if (!sk)
		return;
	bool tsonly = sk->ts_flags & SOF_TIMESTAMPING_OPT_TSONLY;
	if (!skb_may_tx_timestamp(sk, tsonly))
		return;
	skbuff *skb;
	if (tsonly) {
		// An empty buffer has no payload to show, so the flags and key that identify the packet
		// are copied by hand.
		skb = alloc_skb(0, GFP_ATOMIC);
		if (!skb)
			return;
		skb_shinfo(skb)->tx_flags = skb_shinfo(orig_skb)->tx_flags;
		skb_shinfo(skb)->ts_key = skb_shinfo(orig_skb)->ts_key;
	} else {
		skb = skb_clone(orig_skb, GFP_ATOMIC);
		if (!skb)
			return;
	}
	if (hwtstamp)
		skb_shinfo(skb)->hw_timestamp = *hwtstamp;
	else
		skb->timestamp = ktime_get_real();
	skb_queue_tx_timestamp_report(skb, sk, tstype);
}

void skb_tstamp_tx(skbuff *orig_skb, const s64 *hwtstamp)
{
	__skb_tstamp_tx(orig_skb, hwtstamp, orig_skb->owner_sock, SCM_TSTAMP_SND);
}

// Consumes skb on each path. hwtstamp is read without a test, so it must not be null, unlike in
// __skb_tstamp_tx.
void skb_complete_tx_timestamp(skbuff *skb, const s64 *hwtstamp)
{
	sock *sk = skb->owner_sock;
	// A report that may not be given is freed, not left to leak.
	if (!skb_may_tx_timestamp(sk, false)) {
		kfree_skb(skb);
		return;
	}
	// The queueing releases the clone's own hold on the sock.
	sock_hold(sk);
	skb_shinfo(skb)->hw_timestamp = *hwtstamp;
	skb_queue_tx_timestamp_report(skb, sk, SCM_TSTAMP_SND);
	sock_put(sk);
}

// Consumes skb as well, and holds the sock across the queueing for the same reason as
// skb_complete_tx_timestamp.
void skb_complete_wifi_ack(skbuff *skb, bool acked)
{
	sock *sk = skb->owner_sock;
	skb->wifi_ack_valid = 1;
	skb->wifi_acked = acked;
	sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TXSTATUS;
	sock_hold(sk);
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
	sock_put(sk);
}

}  // namespace quarn
