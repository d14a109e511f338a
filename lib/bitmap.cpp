// Whole-bitmap operations, aligned regions, free runs, remapping and the
// text forms of bitmaps.
#include "bitmap.h"

#include "errno.h"
#include "uaccess.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// Operates on bitmaps stored as arrays of unsigned long, with bit 0 lowest in word 0. Tests and
// counts take the full words first and then mask the partial last word, so stray bits past nbits
// do not affect them; complement, or, xor and left shift write whole words and may leave such bits
// set. The region, search and remapping functions build on these and on single-bit helpers. Both
// text parsers read through one byte source that hides whether the text is in kernel or user
// memory.
constexpr unsigned int PAGE_BYTES = 4096;

}  // namespace

int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if (a[k] != b[k])
			return 0;
	// k now equals lim, the index of the partial word. When nbits is a multiple of the word size
	// there is no such word, and this test prevents a read past the array.
	if (nbits % BITS_PER_LONG)
		if ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return 0;
	return 1;
}

// Padding bits are inverted too: with nbits 5 and a zero source, the whole word becomes ones, so
// readers of dst must mask.
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = ~src[k];
}

// Returns 1 if the result has a bit set. The last word is stored already masked, which leaves the
// padding in dst zero.
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = a[k] & b[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = a[k] ^ b[k];
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = a[k] & ~b[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if (a[k] & b[k])
			return 1;
	if (nbits % BITS_PER_LONG)
		if ((a[k] & b[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return 1;
	return 0;
}

// Looks for a bit in a that b lacks; an empty a is therefore a subset of whatever b holds.
int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if (a[k] & ~b[k])
			return 0;
	if (nbits % BITS_PER_LONG)
		if ((a[k] & ~b[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return 0;
	return 1;
}

int __bitmap_weight(const unsigned long *map, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	int weight = 0;
	for (k = 0; k < lim; k++)
		weight += __sw_hweight32(map[k]);
	if (nbits % BITS_PER_LONG)
		weight += __sw_hweight32(map[k] & BITMAP_LAST_WORD_MASK(nbits));
	return weight;
}

// Moves bits towards bit 0. With 32-bit words and shift 40, off is 1 and rem is 8, so dst[0] takes
// src[1] >> 8 and src[2] << 24. Working upwards reads each source word before it is overwritten,
// so dst may be src.
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
	unsigned int k;

	for (k = 0; off + k < lim; k++) {
		unsigned long upper, lower;
		// The word above supplies the bits that move into the top of
		// this one; the source's last word counts only its valid bits.
		if (!rem || off + k + 1 >= lim) {
			// With rem 0 the shift below would be by the full word width, which is undefined;
			// above the last word there is nothing to bring in.
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= BITS_PER_LONG - rem;
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	// Fills the vacated top words. If off reaches lim, the loop above did not run and the whole
	// map is cleared.
	for (k = (off < lim ? lim - off : 0); k < lim; k++)
		dst[k] = 0;
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	// Signed, because the loop counts down past zero and starts negative when the shift exceeds
	// the map; then only the zero fill runs.
	int lim = static_cast<int>(BITS_TO_LONGS(nbits));
	int off = static_cast<int>(shift / BITS_PER_LONG);
	unsigned int rem = shift % BITS_PER_LONG;

	// Top word first, so that dst may be src.
	for (int k = lim - off - 1; k >= 0; --k) {
		unsigned long lower = (rem && k > 0) ? src[k - 1] >> (BITS_PER_LONG - rem) : 0;
		unsigned long upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	for (int k = 0; k < off && k < lim; k++)
		dst[k] = 0;
}

namespace {

// Sets or clears [start, start + len): a partial first word, whole words,
// then a partial last word.
void bitmap_change_range(unsigned long *map, unsigned int start, int len, bool set)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	// With 32-bit words, start 30 and len 5, the first pass changes bits 30 and 31, leaving len 3
	// for bits 0 to 2 of the next word.
	int bits_to_change = static_cast<int>(BITS_PER_LONG - (start % BITS_PER_LONG));
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_change >= 0) {
		*p = set ? *p | mask : *p & ~mask;
		len -= bits_to_change;
		bits_to_change = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	if (len) {
		// If the range starts and ends in one word, mask still holds the first-word mask, so this
		// step trims both ends. A len of 0 never gets here.
		mask &= BITMAP_LAST_WORD_MASK(size);
		*p = set ? *p | mask : *p & ~mask;
	}
}

}  // namespace

void bitmap_set(unsigned long *map, unsigned int start, int len) { bitmap_change_range(map, start, len, true); }

void bitmap_clear(unsigned long *map, unsigned int start, int len) { bitmap_change_range(map, start, len, false); }

size_t memweight(const void *ptr, size_t bytes)
{
	const unsigned char *bitmap = static_cast<const unsigned char *>(ptr);
	size_t ret = 0;

	// Counts single bytes until the address is aligned for the word reads below.
	for (; bytes > 0 && (reinterpret_cast<uintptr_t>(bitmap) % sizeof(unsigned long)); bytes--, bitmap++)
		ret += __sw_hweight8(*bitmap);

	size_t longs = bytes / sizeof(unsigned long);
	if (longs) {
		// Counted in chunks whose bit count fits the unsigned int the
		// word counter takes.
		const unsigned long *words = reinterpret_cast<const unsigned long *>(bitmap);
		while (longs) {
			size_t chunk = longs < (1u << 20) ? longs : (1u << 20);
			ret += __bitmap_weight(words, static_cast<unsigned int>(chunk * BITS_PER_LONG));
			words += chunk;
			longs -= chunk;
		}
		// The chunk loop advanced words but not bytes, so the remainder is the tail still to be
		// counted.
		bytes %= sizeof(unsigned long);
		bitmap = reinterpret_cast<const unsigned char *>(words);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += __sw_hweight8(*bitmap);
	return ret;
}

// Regions of 2^order bits at a multiple of 2^order: up to order 5 the
// region lies within one word, above it covers whole words.
int bitmap_region_op(unsigned long *map, unsigned int pos, int order, int op)
{
	// pos must be a multiple of the region size; that is why offset is 0 for regions of several
	// words and one mask serves them all.
	unsigned int nbits_reg = 1u << order;
	unsigned int index = pos / BITS_PER_LONG;
	unsigned int offset = pos % BITS_PER_LONG;
	unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
	unsigned int nbitsinlong = nbits_reg < BITS_PER_LONG ? nbits_reg : BITS_PER_LONG;

	// 2^nbitsinlong - 1 without shifting by the word width.
	unsigned long mask = 1UL << (nbitsinlong - 1);
	// For 4 bits this is 8 + 7 = 15; for a full 32-bit word it is 0x80000000 + 0x7FFFFFFF, all
	// ones.
	mask += mask - 1;
	mask <<= offset;

	switch (op) {
	case REG_OP_ISFREE:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			if (map[index + i] & mask)
				return 0;
		return 1;
	case REG_OP_ALLOC:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			map[index + i] |= mask;
		break;
	case REG_OP_RELEASE:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			map[index + i] &= ~mask;
		break;
	}
	return 0;
}

// First fit, in steps of the region size: order 2 tries 0, 4, 8 and so on, which keeps positions
// aligned. A tail shorter than a region is not tried. Testing and claiming are separate steps, so
// callers must serialise access to the map.
int bitmap_find_free_region(unsigned long *map, unsigned int nbits, int order)
{
	unsigned int end;
	for (unsigned int pos = 0; (end = pos + (1u << order)) <= nbits; pos = end) {
		if (!bitmap_region_op(map, pos, order, REG_OP_ISFREE))
			continue;
		bitmap_region_op(map, pos, order, REG_OP_ALLOC);
		return static_cast<int>(pos);
	}
	return -ENOMEM;
}

// Claims nothing unless the entire region is free, so -EBUSY leaves the map as it was.
int bitmap_allocate_region(unsigned long *map, unsigned int pos, int order)
{
	if (!bitmap_region_op(map, pos, order, REG_OP_ISFREE))
		return -EBUSY;
	bitmap_region_op(map, pos, order, REG_OP_ALLOC);
	return 0;
}

void bitmap_release_region(unsigned long *map, unsigned int pos, int order)
{
	bitmap_region_op(map, pos, order, REG_OP_RELEASE);
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask,
					     unsigned long align_offset)
{
	for (;;) {
		unsigned long index = find_next_zero_bit(map, size, start);
		// Rounds up so that index + align_offset is a multiple of align_mask + 1, which must be a
		// power of two. With mask 7, index 5 becomes 8 at offset 0 but stays 5 at offset 3.
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		unsigned long end = index + nr;
		// No fit is reported as a value above size, so callers must compare the result with size
		// before using it.
		if (end > size)
			return end;
		unsigned long i = find_next_bit(map, end, index);
		// A set bit lies inside the candidate run, so the search resumes just behind it.
		if (i < end) {
			start = i + 1;
			continue;
		}
		return index;
	}
}

// Gives the number of set bits below pos: with bits 4, 5 and 7 set, pos 7 yields 2. A clear or
// out-of-range pos yields -1.
int bitmap_bit_ordinal(const unsigned long *map, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, map))
		return -1;
	return __bitmap_weight(map, pos);
}

// Counts n from 0 and returns nbits when the map has too few set bits.
int bitmap_nth_set_bit(const unsigned long *map, unsigned int n, unsigned int nbits)
{
	unsigned long bit;
	for_each_set_bit(bit, map, nbits)
		if (n-- == 0)
			return static_cast<int>(bit);
	return static_cast<int>(nbits);
}

// A source bit that is the n-th set bit of old_map moves to the n-th set bit of new_map, wrapping
// if that has fewer. With old_map 4 to 7 and new_map 12 and 13, bit 6 has ordinal 2 and lands on
// 12. Bits outside old_map keep their place. dst must differ from both maps, as it is cleared
// before they are read.
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old_map,
		  const unsigned long *new_map, unsigned int nbits)
{
	// Clearing dst would wipe the source, so an in-place call does nothing.
	if (dst == src)
		return;
	int w = __bitmap_weight(new_map, nbits);
	bitmap_zero(dst, nbits);
	unsigned long oldbit;
	for_each_set_bit(oldbit, src, nbits) {
		int n = bitmap_bit_ordinal(old_map, static_cast<unsigned int>(oldbit), nbits);
		if (n < 0 || w == 0)
			__set_bit(static_cast<unsigned int>(oldbit), dst);
		else
			__set_bit(static_cast<unsigned int>(bitmap_nth_set_bit(new_map, n % w, nbits)), dst);
	}
}

int bitmap_bitremap(int oldbit, const unsigned long *old_map, const unsigned long *new_map, int nbits)
{
	int w = __bitmap_weight(new_map, static_cast<unsigned int>(nbits));
	int n = bitmap_bit_ordinal(old_map, static_cast<unsigned int>(oldbit), static_cast<unsigned int>(nbits));
	// Testing w here also keeps the modulo below from dividing by zero.
	if (n < 0 || w == 0)
		return oldbit;
	return bitmap_nth_set_bit(new_map, n % w, static_cast<unsigned int>(nbits));
}

// Bit m of orig lands on the m-th set bit of relmap: with relmap 3, 5 and 9, orig bits 0 and 2
// become 3 and 9. Bits of orig at or above the number of set bits in relmap are dropped.
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap, unsigned int nbits)
{
	if (dst == orig)
		return;
	bitmap_zero(dst, nbits);
	unsigned int m = 0;
	unsigned long n;
	for_each_set_bit(n, relmap, nbits) {
		if (test_bit(m, orig))
			__set_bit(static_cast<unsigned int>(n), dst);
		m++;
	}
}

// Bits wrap modulo sz, which must not be 0: with sz 4, bits 1, 5 and 6 fold to 1 and 2.
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits)
{
	if (dst == orig)
		return;
	bitmap_zero(dst, nbits);
	unsigned long oldbit;
	for_each_set_bit(oldbit, orig, nbits)
		__set_bit(static_cast<unsigned int>(oldbit % sz), dst);
}

namespace {

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// The parsers' text: kernel memory, or user memory read a byte at a time
// so that a fault anywhere in it is reported rather than taken.
struct text_source {
	const char *kernel;
	user_ptr<const char> user;
	bool from_user;

	int get(unsigned int index, char *c) const
	{
		if (!from_user) {
			*c = kernel[index];
			return 0;
		}
		// copy_from_user returns the number of bytes it could not copy, so non-zero means a fault.
		if (copy_from_user(c, user + index, 1))
			return -EFAULT;
		return 0;
	}
};

text_source make_source(const char *buf, int from_user)
{
	text_source src{buf, user_ptr<const char>(reinterpret_cast<uintptr_t>(buf)), from_user != 0};
	return src;
}

// Groups are separated by commas, highest first, and each new group pushes the earlier ones up by
// 32 bits: "1,00000002" sets bits 32 and 1. The map is cleared at the start and filled along the
// way, so its contents are not meaningful after an error.
int parse_hex(const text_source &src, unsigned int buflen, unsigned long *map, int nbits)
{
	constexpr unsigned int chunk_bits = 32;
	unsigned int nchunks = 0, nbits_used = 0, totaldigits = 0, pos = 0;
	bool after_space = false;
	char c = 0;

	bitmap_zero(map, static_cast<unsigned int>(nbits));
	do {
		u32 chunk = 0;
		unsigned int ndigits = 0;
		while (buflen) {
			if (src.get(pos++, &c))
				return -EFAULT;
			buflen--;
			if (is_space(c)) {
				after_space = true;
				continue;
			}
			// Leading and trailing blanks are allowed, blanks between
			// digits are not.
			if (totaldigits && c && after_space)
				return -EINVAL;
			after_space = false;
			if (c == '\0' || c == ',')
				break;
			int digit = hex_value(c);
			if (digit < 0)
				return -EINVAL;
			// The top four bits must be empty before another digit is shifted in. Extra leading
			// zeros pass, as chunk is still 0.
			if (chunk & ~((1u << (chunk_bits - 4)) - 1))
				return -EOVERFLOW;
			chunk = (chunk << 4) | static_cast<u32>(digit);
			ndigits++;
			totaldigits++;
		}
		// Rejects empty text and an empty group between commas, as in "1,,2".
		if (ndigits == 0)
			return -EINVAL;
		// Zero chunks ahead of the first non-zero one carry no bits.
		if (nchunks == 0 && chunk == 0)
			continue;

		__bitmap_shift_left(map, map, chunk_bits, static_cast<unsigned int>(nbits));
		map[0] |= chunk;
		nchunks++;
		// The first group counts only up to its highest set bit. With nbits 35, "7,00000000" uses
		// 3 + 32 bits and fits, while "8,00000000" needs 36 and gives -EOVERFLOW.
		nbits_used += (nchunks == 1) ? static_cast<unsigned int>(fls(chunk)) : chunk_bits;
		if (nbits_used > static_cast<unsigned int>(nbits))
			return -EOVERFLOW;
	} while (buflen && c == ',');
	return 0;
}

// Reads decimal bit numbers and ranges, so "0-3,8" sets bits 0 to 3 and 8. Items are applied as
// they are parsed, so an error can leave earlier ones set.
int parse_list(const text_source &src, unsigned int buflen, unsigned long *map, int nbits)
{
	unsigned int totaldigits = 0, pos = 0;
	bool after_space = false;
	char c = 0;

	bitmap_zero(map, static_cast<unsigned int>(nbits));
	do {
		unsigned int first = 0, last = 0;
		bool in_range = false, no_digit_yet = true;
		while (buflen) {
			if (src.get(pos++, &c))
				return -EFAULT;
			buflen--;
			if (is_space(c)) {
				after_space = true;
				continue;
			}
			// totaldigits runs across items, so a blank after a comma is refused as well: "1, 2"
			// fails but " 1,2 " parses.
			if (totaldigits && c && after_space)
				return -EINVAL;
			after_space = false;
			if (c == '\0' || c == ',')
				break;
			if (c == '-') {
				if (no_digit_yet || in_range)
					return -EINVAL;
				in_range = true;
				last = 0;
				continue;
			}
			if (c < '0' || c > '9')
				return -EINVAL;
			unsigned int digit = static_cast<unsigned int>(c - '0');
			// A number too large for a bit index names no bit of
			// any map: refuse it rather than let it wrap.
			if (last > (0xFFFFFFFFu - digit) / 10)
				return -ERANGE;
			last = last * 10 + digit;
			// Until a dash is seen first follows last, which makes a single number a range of one
			// bit.
			if (!in_range)
				first = last;
			no_digit_yet = false;
			totaldigits++;
		}
		if (last < first)
			return -EINVAL;
		// first is no greater than last here, so this one test bounds both ends before bitmap_set
		// writes to the map.
		if (last >= static_cast<unsigned int>(nbits))
			return -ERANGE;
		// An empty item leaves both ends at 0; without this check it would set bit 0. Empty text
		// thus gives an empty map.
		if (!no_digit_yet)
			bitmap_set(map, first, static_cast<int>(last - first + 1));
	} while (buflen && c == ',');
	return 0;
}

}  // namespace

int __bitmap_parse(const char *buf, unsigned int buflen, int from_user, unsigned long *map, int nbits)
{
	return parse_hex(make_source(buf, from_user), buflen, map, nbits);
}

// The user-copy routine refuses a range outside the caller's address
// limit, which reaches the parser as -EFAULT on the first byte.
int bitmap_parse_user(user_ptr<const char> ubuf, unsigned int ulen, unsigned long *map, int nbits)
{
	text_source src{nullptr, ubuf, true};
	return parse_hex(src, ulen, map, nbits);
}

int bitmap_parse_list_text(const char *buf, unsigned int buflen, int from_user, unsigned long *map, int nbits)
{
	return parse_list(make_source(buf, from_user), buflen, map, nbits);
}

// Parsing stops at the first newline or NUL, and what follows a newline is ignored.
int bitmap_parselist(const char *text, unsigned long *map, int nbits)
{
	unsigned int len = 0;
	while (text[len] && text[len] != '\n')
		len++;
	return bitmap_parse_list_text(text, len, 0, map, nbits);
}

int bitmap_parselist_user(user_ptr<const char> ubuf, unsigned int ulen, unsigned long *map, int nbits)
{
	text_source src{nullptr, ubuf, true};
	return parse_list(src, ulen, map, nbits);
}

int bitmap_print_to_pagebuf(bool as_list, char *buf, const unsigned long *map, int nbits)
{
	// Two bytes stay free for the newline and the terminating NUL.
	ptrdiff_t room = static_cast<ptrdiff_t>(PAGE_BYTES - (reinterpret_cast<uintptr_t>(buf) % PAGE_BYTES)) - 2;
	int n = 0;

	// room is measured to the end of the page that holds buf: at page offset 4000 it is 94. With
	// less than 2 left, nothing is written and 0 is returned.
	if (room >= 2) {
		n = as_list ? scnprintf(buf, static_cast<size_t>(room), "%*pbl", nbits, map)
			    : scnprintf(buf, static_cast<size_t>(room), "%*pb", nbits, map);
		// scnprintf returns the characters really stored, at most room - 1, so the newline and NUL
		// stay inside the page even when the text was cut short.
		buf[n++] = '\n';
		buf[n] = '\0';
	}
	return n;
}

}  // namespace quarn
