/* The memory routines the kernel library provides; nothing else. */
#ifndef QUARN_LZMA_SHIM_STRING_H
#define QUARN_LZMA_SHIM_STRING_H

#include <stddef.h>

void *memcpy(void *restrict dest, const void *restrict src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

#endif
