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

#define memcpy(dest, src, n) __builtin_memcpy(dest, src, n)
#define memmove(dest, src, n) __builtin_memmove(dest, src, n)
#define memset(s, c, n) __builtin_memset(s, c, n)

#endif
