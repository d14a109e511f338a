// Ones'-complement arithmetic of the Internet checksum over 32-bit partial
// sums (csum_partial's results): adding and removing blocks, folding to
// 16 bits, and the TCP/UDP pseudo-header sums of IPv4 and IPv6.
#pragma once

#include "checksum.h"
#include "types.h"
#include "unaligned.h"

namespace quarn {

inline u32 csum_add(u32 a, u32 b)
{
	u32 s = a + b;
	return s + (s < b);
}
inline u32 csum_sub(u32 a, u32 b) { return csum_add(a, ~b); }
// A block's sum placed at an odd offset has its bytes swapped.
inline u32 csum_shift(u32 sum, int offset)
{
	return (offset & 1) ? ((sum & 0x00ff00ff) << 8) + ((sum >> 8) & 0x00ff00ff) : sum;
}
inline u32 csum_block_add(u32 sum, u32 sum2, int offset) { return csum_add(sum, csum_shift(sum2, offset)); }
inline u32 csum_block_sub(u32 sum, u32 sum2, int offset) { return csum_block_add(sum, ~sum2, offset); }
// The 16-bit complement of the folded sum: what goes into a header.
// The halves are added in the high half (the sum plus itself rotated by
// 16), where the carry out of the low half's same addition is the end-
// around carry: one addition instead of two folds.
inline u16 csum_fold(u32 sum)
{
	sum += (sum >> 16) | (sum << 16);
	return static_cast<u16>(~(sum >> 16));
}
inline u32 csum_unfold(u16 n) { return n; }

inline u32 net_to_host32(u32 v) { return __builtin_bswap32(v); }
inline u16 net_to_host16(u16 v) { return __builtin_bswap16(v); }
inline u32 host_to_net32(u32 v) { return __builtin_bswap32(v); }
inline u16 host_to_net16(u16 v) { return __builtin_bswap16(v); }

// The pseudo-header sum (addresses in network order, length and protocol
// in host order), not folded.
inline u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum)
{
	sum = csum_add(sum, saddr);
	sum = csum_add(sum, daddr);
	// As the bytes stand in memory on a little-endian machine.
	sum = csum_add(sum, (len + proto) << 8);
	return sum;
}
inline u16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}
u16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u8 proto, u32 sum);
// The checksum of an IPv4 header of ihl words: 0 when it is right. Summed
// in place, a word at a time (the header may sit at any address): on
// every packet in and out, and five words cost less than the call to
// csum_partial and its set-up. The sum of the five words every header
// has, as values: a builder that has them in registers sums them there
// rather than loading them back.
inline u32 ip_header_sum_words(u32 w0, u32 w1, u32 w2, u32 w3, u32 w4)
{
	u32 sum = csum_add(w0, w1);
	sum = csum_add(sum, w2);
	sum = csum_add(sum, w3);
	return csum_add(sum, w4);
}
inline u32 ip_header_sum5(const u8 *p)
{
	return ip_header_sum_words(load_unaligned<u32>(p), load_unaligned<u32>(p + 4), load_unaligned<u32>(p + 8),
				   load_unaligned<u32>(p + 12), load_unaligned<u32>(p + 16));
}
// A header of ihl >= 5 words on a word boundary: plain word loads.
inline u16 ip_fast_csum_aligned(const void *iph, unsigned int ihl)
{
	const u8 *p = static_cast<const u8 *>(__builtin_assume_aligned(iph, 4));
	u32 sum = ip_header_sum5(p);
	for (unsigned int i = 5; i < ihl; i++)
		sum = csum_add(sum, load_unaligned<u32>(p + 4 * i));
	return csum_fold(sum);
}
inline u16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	const u8 *p = static_cast<const u8 *>(iph);
	// The five words every header has, without the loop's own count and
	// branch on each; the options' words after them. A header on a word
	// boundary (behind the 2-byte pad of a received frame, or built in
	// place) takes them as plain word loads instead of unaligned pairs.
	if (ihl >= 5 && (reinterpret_cast<uintptr_t>(p) & 3) == 0)
		return ip_fast_csum_aligned(p, ihl);
	u32 sum = 0;
	unsigned int i = 0;
	if (ihl >= 5) {
		sum = ip_header_sum5(p);
		i = 5;
	}
	for (; i < ihl; i++)
		sum = csum_add(sum, load_unaligned<u32>(p + 4 * i));
	return csum_fold(sum);
}

}  // namespace quarn
