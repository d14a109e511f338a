/*
 * Cuts a large TCP packet into segments, each with its own patched copy of the headers, while the
 * payload stays in place. tso_start must come first; then each segment takes one tso_build_hdr and
 * a tso_build_data for each contiguous run of its payload. The cursor carries the IP ID, sequence
 * number and current piece between calls.
 */
#include "net/tso.h"

#include "page.h"
#include "string.h"

namespace quarn {

namespace {
constexpr int kIpIdOffset = 4, kIpTotalLenOffset = 2;	    // in the IPv4 header
constexpr int kTcpSeqOffset = 4, kTcpFlagsOffset = 13;	    // in the TCP header
constexpr u8 kTcpFin = 0x01, kTcpRst = 0x04, kTcpPsh = 0x08;

void put_be16(u8 *p, u16 v)
{
	p[0] = static_cast<u8>(v >> 8);
	p[1] = static_cast<u8>(v);
}

// Moves the cursor to the next page fragment, when there is one.
void next_piece(const skbuff *skb, tso_cursor *tso)
{
	const skbuff_shared_info *si = skb_shinfo(skb);
	if (tso->size || tso->next_frag >= si->frag_count)
		return;
	const skbuff_frag &f = si->frags[tso->next_frag];
	tso->size = f.size;
	tso->data = static_cast<u8 *>(page_address(f.pg)) + f.page_offset;
	tso->next_frag++;
}
}  // namespace

// An upper bound: a header and a data descriptor per segment, plus one per fragment for payloads
// split at a boundary. 3 segments over 2 fragments give 8.
int tso_count_descs(const skbuff *skb) { return 2 * skb_shinfo(skb)->gso_segs + skb_shinfo(skb)->frag_count; }

int tso_header_len(const skbuff *skb)
{
	const u8 *tcp = skb_transport_header(skb);
	return skb_transport_offset(skb) + (tcp[12] >> 4) * 4;
}

void tso_start(skbuff *skb, tso_cursor *tso)
{
	int hdr_len = tso_header_len(skb);
	const u8 *ip = skb_network_header(skb), *tcp = skb_transport_header(skb);
	tso->ip_id = static_cast<u16>(ip[kIpIdOffset] << 8 | ip[kIpIdOffset + 1]);
	tso->tcp_seq = static_cast<u32>(tcp[kTcpSeqOffset]) << 24 | static_cast<u32>(tcp[kTcpSeqOffset + 1]) << 16 |
		       static_cast<u32>(tcp[kTcpSeqOffset + 2]) << 8 | tcp[kTcpSeqOffset + 3];
	tso->next_frag = 0;
	// Zero if the linear part ends with the headers; next_piece then loads the first fragment.
	tso->size = skb_headlen(skb) - static_cast<u32>(hdr_len);
	tso->data = skb->data + hdr_len;
	next_piece(skb, tso);
}

void tso_build_hdr(const skbuff *skb, u8 *hdr, tso_cursor *tso, int size, bool is_last)
{
	int hdr_len = tso_header_len(skb);
	int net = skb_network_offset(skb), tcp = skb_transport_offset(skb);
	memcpy(hdr, skb->data, static_cast<size_t>(hdr_len));
	put_be16(hdr + net + kIpIdOffset, tso->ip_id);
	// Counted from the IP header: 1448 payload bytes behind 54 header bytes, 14 of them link
	// layer, give 1488.
	put_be16(hdr + net + kIpTotalLenOffset, static_cast<u16>(size + hdr_len - net));
	for (int i = 0; i < 4; i++)
		hdr[tcp + kTcpSeqOffset + i] = static_cast<u8>(tso->tcp_seq >> (24 - 8 * i));
	tso->ip_id++;
	if (!is_last)
		hdr[tcp + kTcpFlagsOffset] &= static_cast<u8>(~(kTcpFin | kTcpRst | kTcpPsh));
}

// size must not exceed tso->size, which is unsigned and would wrap.
void tso_build_data(const skbuff *skb, tso_cursor *tso, int size)
{
	tso->tcp_seq += static_cast<u32>(size);
	tso->size -= static_cast<u32>(size);
	tso->data += size;
	next_piece(skb, tso);
}

}  // namespace quarn
