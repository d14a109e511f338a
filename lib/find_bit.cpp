// Searches for set and clear bits, and the population counts.
#include "bitops.h"
#include "bitmap.h"

namespace quarn {

// The word holding start is read through `invert` (all ones for the zero
// search) so one loop serves both searches.
unsigned long find_bit_from(const unsigned long *addr, unsigned long size, unsigned long start,
			    unsigned long invert)
{
	if (!size || start >= size)
		return size;

	unsigned long word = (addr[start / BITS_PER_LONG] ^ invert) & BITMAP_FIRST_WORD_MASK(start);
	start -= start % BITS_PER_LONG;
	while (!word) {
		start += BITS_PER_LONG;
		if (start >= size)
			return size;
		word = addr[start / BITS_PER_LONG] ^ invert;
	}
	unsigned long found = start + __ffs(word);
	return found < size ? found : size;
}

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_bit_from(addr, size, offset, 0);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_bit_from(addr, size, offset, ~0UL);
}

unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_bit_from(addr, size, 0, 0);
}

unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_bit_from(addr, size, 0, ~0UL);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (!size)
		return size;
	unsigned long mask = BITMAP_LAST_WORD_MASK(size);
	unsigned long idx = (size - 1) / BITS_PER_LONG;
	do {
		unsigned long word = addr[idx] & mask;
		if (word)
			return idx * BITS_PER_LONG + __fls(word);
		mask = ~0UL;
	} while (idx--);
	return size;
}

unsigned int __sw_hweight32(unsigned int w)
{
	w -= (w >> 1) & 0x55555555;
	w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
	w = (w + (w >> 4)) & 0x0F0F0F0F;
	w += w >> 8;
	return (w + (w >> 16)) & 0xFF;
}

unsigned int __sw_hweight16(unsigned int w)
{
	w &= 0xFFFF;
	w -= (w >> 1) & 0x5555;
	w = (w & 0x3333) + ((w >> 2) & 0x3333);
	w = (w + (w >> 4)) & 0x0F0F;
	return (w + (w >> 8)) & 0xFF;
}

unsigned int __sw_hweight8(unsigned int w)
{
	w &= 0xFF;
	w -= (w >> 1) & 0x55;
	w = (w & 0x33) + ((w >> 2) & 0x33);
	return (w + (w >> 4)) & 0x0F;
}

unsigned long __sw_hweight64(u64 w)
{
	return __sw_hweight32(static_cast<unsigned int>(w >> 32)) + __sw_hweight32(static_cast<unsigned int>(w));
}

}  // namespace quarn
