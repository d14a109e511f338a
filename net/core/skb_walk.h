// The one walk over a range of a socket buffer's bytes, for the buffer
// code and the datagram copies: the part in the linear area, then each
// fragment, then each fragment-list member in turn (recursively), calling
// piece(address, page or none for linear bytes, offset in the page,
// position in the range, length) for each contiguous piece. A piece that
// returns false stops the walk there (a copy that faulted). Returns the
// bytes of the range not walked (0 when it was all there).
#pragma once

#include "skbuff.h"

namespace quarn {

inline u8 *frag_bytes(const skbuff_frag *f) { return static_cast<u8 *>(page_address(f->pg)) + f->page_offset; }

namespace skb_walk_detail {

template <typename Piece>
inline bool call_piece(Piece &piece, u8 *addr, page *pg, unsigned int off, int pos, int n)
{
	if constexpr (__is_same(decltype(piece(addr, pg, off, pos, n)), bool))
		return piece(addr, pg, off, pos, n);
	else {
		piece(addr, pg, off, pos, n);
		return true;
	}
}

}  // namespace skb_walk_detail

template <typename Piece>
int skb_walk(const skbuff *skb, int offset, int len, int pos, Piece &&piece)
{
	using skb_walk_detail::call_piece;
	int start = static_cast<int>(skb_headlen(skb));
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		if (!call_piece(piece, skb->data + offset, static_cast<page *>(nullptr), 0u, pos, copy))
			return len;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		pos += copy;
	}
	const skbuff_shared_info *sh = skb_shinfo(skb);
	for (unsigned int i = 0; i < sh->frag_count; i++) {
		const skbuff_frag *f = &sh->frags[i];
		int end = start + f->size;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (!call_piece(piece, frag_bytes(f) + (offset - start), f->pg,
					static_cast<unsigned int>(f->page_offset + offset - start), pos, copy))
				return len;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	for (const skbuff *iter = sh->frag_list; iter; iter = iter->next) {
		int end = start + static_cast<int>(iter->len);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (skb_walk(iter, offset - start, copy, pos, piece))
				return len;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return len;
}

// A range is copied only when it lies in the data (and not before head).
inline bool skb_range_ok(const skbuff *skb, int offset, int len)
{
	return len >= 0 && offset <= static_cast<int>(skb->len) - len && offset >= -skb_headroom(skb);
}

}  // namespace quarn
