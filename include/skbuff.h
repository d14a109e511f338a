// Socket buffers: a head record describing a linear data area, with more
// data possibly held in page fragments. Only what the library builds on
// is here so far; the socket-buffer code grows the record in its order.
#pragma once

#include "types.h"

namespace quarn {

struct skbuff {
	unsigned int len;		// linear part plus fragments
	unsigned int nonlinear_len;	// bytes outside the linear part
	u8 *tail;			// one past the last byte of linear data
	u8 *end;			// end of the usable linear area
	u8 *head;			// start of the data area
	u8 *data;			// first byte of packet data
	u8 *network_header;		// BPF packet loads at negative offsets reach these
	u8 *mac_header;
};

inline bool skb_is_nonlinear(const skbuff *skb) { return skb->nonlinear_len != 0; }

// The len bytes at offset: a pointer into the linear part, or null when
// they are not all there. No buffer holds fragments yet (there is no
// network stack to build one), so buffer, where the bytes of fragments
// would be copied, stays unused.
inline void *skb_header_pointer(const skbuff *skb, int offset, int len, void *)
{
	unsigned int linear = skb->len - skb->nonlinear_len;
	if (offset < 0 || len < 0 || static_cast<unsigned int>(offset) + static_cast<unsigned int>(len) > linear)
		return nullptr;
	return skb->data + offset;
}

// Room after the linear data; none once data lives in fragments, since
// appending to the linear part would then reorder the packet.
inline int skb_tailroom(const skbuff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}

// Extends the linear data by len bytes and returns where they start; the
// caller has checked the tail room.
inline u8 *__skb_put(skbuff *skb, unsigned int len)
{
	u8 *old_tail = skb->tail;
	skb->tail += len;
	skb->len += len;
	return old_tail;
}

inline u8 *skb_put(skbuff *skb, unsigned int len) { return __skb_put(skb, len); }

}  // namespace quarn
