// The slab allocator and kmalloc, as their callers see them. Memory
// management provides the bodies; host tests link fakes.
#pragma once

#include "gfp.h"
#include "types.h"

namespace quarn {

struct kmem_cache;

constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x2000;
constexpr unsigned long SLAB_RECLAIM_ACCOUNT = 0x20000;
constexpr unsigned long SLAB_PANIC = 0x40000;
constexpr unsigned long SLAB_DESTROY_BY_RCU = 0x80000;

kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
			      void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *cache);
void *kmem_cache_alloc(kmem_cache *cache, gfp_t flags);
void kmem_cache_free(kmem_cache *cache, void *object);

void *__kmalloc(size_t size, gfp_t flags);
// __kmalloc that charges the block to its caller's caller (for helpers
// such as kasprintf that allocate on someone else's behalf).
void *kmalloc_for_caller(size_t size, gfp_t flags);
void kfree(const void *block);
void kvfree(const void *block);
size_t ksize(const void *block);
void *krealloc(const void *block, size_t new_size, gfp_t flags);

inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	if (size != 0 && n > static_cast<size_t>(-1) / size)
		return nullptr;
	return __kmalloc(n * size, flags);
}
inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }

// True once kmalloc works (from slab start-up on).
bool slab_allocator_ready();

char *kstrdup(const char *text, gfp_t flags);
char *kstrndup(const char *text, size_t max, gfp_t flags);
void *kmemdup(const void *src, size_t len, gfp_t flags);

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);

}  // namespace quarn
