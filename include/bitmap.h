// Bitmaps of a given bit count: whole-map operations, aligned regions,
// free runs, remapping and the hexadecimal and list text forms. Bits at or
// above nbits in the last word are of no account: comparisons and counts
// mask them off, whole-word writers may leave anything there.
#pragma once

#include "bitops.h"
#include "uaccess.h"

namespace quarn {

#define DECLARE_BITMAP(name, bits) unsigned long name[::quarn::BITS_TO_LONGS(bits)]

// The valid bits of the word holding bit `start`, and of the last word.
constexpr unsigned long BITMAP_FIRST_WORD_MASK(unsigned int start) { return ~0UL << (start % BITS_PER_LONG); }
constexpr unsigned long BITMAP_LAST_WORD_MASK(unsigned int nbits)
{
	return (nbits % BITS_PER_LONG) ? (1UL << (nbits % BITS_PER_LONG)) - 1 : ~0UL;
}

int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_weight(const unsigned long *map, unsigned int nbits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void bitmap_set(unsigned long *map, unsigned int start, int len);
void bitmap_clear(unsigned long *map, unsigned int start, int len);
size_t memweight(const void *ptr, size_t bytes);

inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
	for (unsigned int i = 0; i < BITS_TO_LONGS(nbits); i++)
		dst[i] = 0;
}
inline void bitmap_fill(unsigned long *dst, unsigned int nbits)
{
	unsigned int words = BITS_TO_LONGS(nbits);
	for (unsigned int i = 0; i < words; i++)
		dst[i] = ~0UL;
	if (words)
		dst[words - 1] = BITMAP_LAST_WORD_MASK(nbits);
}
inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	for (unsigned int i = 0; i < BITS_TO_LONGS(nbits); i++)
		dst[i] = src[i];
}
inline int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_and(dst, a, b, nbits);
}
inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	__bitmap_or(dst, a, b, nbits);
}
inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	__bitmap_xor(dst, a, b, nbits);
}
inline int bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_andnot(dst, a, b, nbits);
}
inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	__bitmap_complement(dst, src, nbits);
}
inline int bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_equal(a, b, nbits);
}
inline int bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_intersects(a, b, nbits);
}
inline int bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_subset(a, b, nbits);
}
inline int bitmap_weight(const unsigned long *map, unsigned int nbits) { return __bitmap_weight(map, nbits); }
inline bool bitmap_empty(const unsigned long *map, unsigned int nbits) { return find_first_bit(map, nbits) >= nbits; }
inline bool bitmap_full(const unsigned long *map, unsigned int nbits) { return find_first_zero_bit(map, nbits) >= nbits; }
inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	__bitmap_shift_right(dst, src, shift, nbits);
}
inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	__bitmap_shift_left(dst, src, shift, nbits);
}

// Aligned regions of 2^order bits.
enum bitmap_region_operation { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };
int bitmap_region_op(unsigned long *map, unsigned int pos, int order, int op);
int bitmap_find_free_region(unsigned long *map, unsigned int nbits, int order);
int bitmap_allocate_region(unsigned long *map, unsigned int pos, int order);
void bitmap_release_region(unsigned long *map, unsigned int pos, int order);

// Free runs: the start of nr clear bits, aligned; a result above size - nr
// means no run was found.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask,
					     unsigned long align_offset);
inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size, unsigned long start,
						unsigned int nr, unsigned long align_mask)
{
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

// Remapping; none works in place.
int bitmap_bit_ordinal(const unsigned long *map, unsigned int pos, unsigned int nbits);
int bitmap_nth_set_bit(const unsigned long *map, unsigned int n, unsigned int nbits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old_map,
		  const unsigned long *new_map, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old_map, const unsigned long *new_map, int nbits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap, unsigned int nbits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits);

// Text forms. The hexadecimal form is 32-bit chunks, most significant
// first, separated by ','; the list form is decimal bits and ranges a-b.
// The kernel-side parsers read buflen bytes of buf (or up to a NUL); the
// user-side ones read len bytes at ubuf and give -EFAULT on a bad address.
int __bitmap_parse(const char *buf, unsigned int buflen, int from_user, unsigned long *map, int nbits);
int bitmap_parse_user(user_ptr<const char> ubuf, unsigned int ulen, unsigned long *map, int nbits);
inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *map, int nbits)
{
	return __bitmap_parse(buf, buflen, 0, map, nbits);
}
int bitmap_parse_list_text(const char *buf, unsigned int buflen, int from_user, unsigned long *map, int nbits);
int bitmap_parselist(const char *text, unsigned long *map, int nbits);
int bitmap_parselist_user(user_ptr<const char> ubuf, unsigned int ulen, unsigned long *map, int nbits);
// Formats into the rest of buf's page with "%*pbl" or "%*pb", then "\n".
int bitmap_print_to_pagebuf(bool as_list, char *buf, const unsigned long *map, int nbits);

}  // namespace quarn
