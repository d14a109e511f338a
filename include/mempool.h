// Memory pools: a reserve of preallocated elements that guarantees forward
// progress for allocations that must not fail under pressure. Element
// allocation and freeing go through the pool's callbacks.
#pragma once

#include "gfp.h"
#include "types.h"
#include "wait.h"

namespace quarn {

struct kmem_cache;

using mempool_alloc_t = void *(gfp_t gfp, void *pool_data);
using mempool_free_t = void(void *element, void *pool_data);

// The pool's lock has no storage: it is the disabling of interrupts.
struct mempool {
	int min_nr;
	int curr_nr;
	void **elements;  // a stack, top at curr_nr - 1
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	waitqueue_head wait;
};

mempool *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
mempool *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
			     gfp_t gfp, int node);
void mempool_destroy(mempool *pool);
void *mempool_alloc(mempool *pool, gfp_t gfp);
void mempool_free(void *element, mempool *pool);
int mempool_resize(mempool *pool, int new_min_nr);

// Ready-made callbacks: a slab cache, a kmalloc size, a page order.
void *mempool_alloc_slab(gfp_t gfp, void *cache);
void mempool_free_slab(void *element, void *cache);
void *mempool_kmalloc(gfp_t gfp, void *size);
void mempool_kfree(void *element, void *size);
void *mempool_alloc_pages(gfp_t gfp, void *order);
void mempool_free_pages(void *element, void *order);

inline mempool *mempool_create_slab_pool(int min_nr, kmem_cache *cache)
{
	return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
}
inline mempool *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
	return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, reinterpret_cast<void *>(size));
}
inline mempool *mempool_create_page_pool(int min_nr, int order)
{
	return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages,
			      reinterpret_cast<void *>(static_cast<intptr_t>(order)));
}

// Copies to or from a kernel address that may be invalid: 0, or -EFAULT
// instead of an oops.
long probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);

}  // namespace quarn
