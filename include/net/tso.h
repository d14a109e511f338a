// Segmentation helpers for a driver that offers TCP segmentation offload
// on hardware that cannot segment: for each segment of a large IPv4/TCP
// buffer the driver builds a copy of the headers fixed up for it and
// points descriptors at the segment's payload, which the cursor walks
// through the linear part and the page fragments.
#pragma once

#include "skbuff.h"
#include "types.h"

namespace quarn {

struct tso_cursor {
	s32 next_frag;	// the next page fragment to move to
	u8 *data;	// where the unconsumed payload of the current piece starts
	u32 size;	// bytes left in the current piece
	u16 ip_id;	// IPv4 identification of the next segment's header
	u32 tcp_seq;	// TCP sequence number of the next segment
};

// The descriptors a driver must reserve: a header and a data descriptor
// per segment, and one more per page fragment.
int tso_count_descs(const skbuff *skb);
// The bytes of headers: link, IPv4 and TCP (data offset × 4).
int tso_header_len(const skbuff *skb);
void tso_start(skbuff *skb, tso_cursor *tso);
// One segment's headers into hdr (tso_header_len bytes) for a segment of
// size payload bytes; all but the last lose FIN, RST and PSH.
void tso_build_hdr(const skbuff *skb, u8 *hdr, tso_cursor *tso, int size, bool is_last);
// size bytes of payload consumed (at most what is left of the piece).
void tso_build_data(const skbuff *skb, tso_cursor *tso, int size);

}  // namespace quarn
