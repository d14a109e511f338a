/*
 * The memory routines the kernel library provides; nothing else.
 *
 * liblzma reads and writes its multi-byte integers through memcpy of the
 * integer's size (the strict-aliasing-safe way, for buffers of any
 * alignment), the CRC's main loop two words of every eight bytes. Built
 * freestanding, the compiler may not assume that memcpy is the standard
 * routine, so each of those became a call into the copy engine, about 35
 * instructions for a 4-byte copy. These routines are the standard ones
 * (the kernel's own have their semantics), so they are named to the
 * compiler as its builtins: a copy or fill of a size known at compile time
 * becomes loads and stores in place, any other still calls the kernel's
 * routine.
 */
#ifndef QUARN_LZMA_SHIM_STRING_H
#define QUARN_LZMA_SHIM_STRING_H

#include <stddef.h>

void *memcpy(void *restrict dest, const void *restrict src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

/*
 * A copy of a length known only at run time: the LZ window's repeated
 * matches, most of them 2 to 8 bytes. Up to 8 bytes take a path in place
 * (the first and last word, overlapping in the middle, or for under 4
 * bytes the first, middle and last byte; every load before the first
 * store); longer ones call the kernel's routine. The call alone, with the
 * registers it frees around it in the decoder's loop, costs more than
 * such a copy.
 */
typedef unsigned int __attribute__((aligned(1), may_alias)) lzma_shim_unaligned_u32;

static inline __attribute__((always_inline)) void *lzma_shim_memcpy(void *restrict dest,
								    const void *restrict src, size_t n)
{
	unsigned char *d = (unsigned char *)dest;
	const unsigned char *s = (const unsigned char *)src;
	if (n - 4 <= 4) {
		unsigned int first = *(const lzma_shim_unaligned_u32 *)s;
		unsigned int last = *(const lzma_shim_unaligned_u32 *)(s + n - 4);
		*(lzma_shim_unaligned_u32 *)d = first;
		*(lzma_shim_unaligned_u32 *)(d + n - 4) = last;
	} else if (n < 4) {
		if (n) {
			unsigned char first = s[0], middle = s[n >> 1], last = s[n - 1];
			d[0] = first;
			d[n >> 1] = middle;
			d[n - 1] = last;
		}
	} else {
		memcpy(dest, src, n);
	}
	return dest;
}

#define memcpy(dest, src, n) \
	(__builtin_constant_p(n) ? __builtin_memcpy(dest, src, n) : lzma_shim_memcpy(dest, src, n))
#define memmove(dest, src, n) __builtin_memmove(dest, src, n)
#define memset(s, c, n) __builtin_memset(s, c, n)

#endif
