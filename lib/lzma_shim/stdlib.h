/*
 * The kernel has no general allocator for liblzma to fall back on: every
 * decoder is created with the kernel's own lzma_allocator. Without one,
 * allocation simply fails (the decoder reports a memory error) and free has
 * nothing to release.
 */
#ifndef QUARN_LZMA_SHIM_STDLIB_H
#define QUARN_LZMA_SHIM_STDLIB_H

#include <stddef.h>

static inline void *malloc(size_t size)
{
	(void)size;
	return NULL;
}

static inline void *calloc(size_t count, size_t size)
{
	(void)count;
	(void)size;
	return NULL;
}

static inline void free(void *ptr)
{
	(void)ptr;
}

#endif
