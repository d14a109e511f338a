// The slab allocator and kmalloc, as their callers see them. Memory
// management provides the bodies; host tests link fakes.
#pragma once

#include "gfp.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct kmem_cache;

constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x2000;
constexpr unsigned long SLAB_RECLAIM_ACCOUNT = 0x20000;
constexpr unsigned long SLAB_PANIC = 0x40000;
constexpr unsigned long SLAB_DESTROY_BY_RCU = 0x80000;

// Cache flags; kmem_cache_create drops every other bit.
constexpr unsigned long CACHE_HWCACHE_ALIGN = 0x2000;	  // align objects to the 16-byte line
constexpr unsigned long CACHE_DMA = 0x4000;		  // slab pages with GFP_ZONE_DMA
constexpr unsigned long CACHE_RECLAIM_ACCOUNT = 0x20000;  // counted as reclaimable slab
constexpr unsigned long CACHE_PANIC = 0x40000;		  // a failed set-up stops the system
constexpr unsigned long CACHE_DESTROY_BY_RCU = 0x80000;	  // slab pages freed after a grace period
constexpr unsigned long CACHE_NO_LEAK_TRACE = 0x800000;	  // never merged

// What a 0-byte kmalloc returns: not null, but any access faults. Every
// address from 0 to 16 counts as nothing when freed.
#define KMALLOC_ZERO_SIZE (reinterpret_cast<void *>(16))
inline bool kmalloc_zero_or_null(const void *p) { return reinterpret_cast<uintptr_t>(p) <= 16; }

kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
			      void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *cache);
void *kmem_cache_alloc(kmem_cache *cache, gfp_t flags);
void kmem_cache_free(kmem_cache *cache, void *object);
// kmem_cache_alloc inlined into its caller, for a cache that exists: the
// fast-clone pair of a socket buffer, taken once for every packet sent.
void *kmem_cache_alloc_inline(kmem_cache *cache, gfp_t flags);
// kmem_cache_free inlined into its caller, for a cache that exists: the
// fast-clone pair of a socket buffer, released once for every packet sent.
void kmem_cache_free_inline(kmem_cache *cache, void *object);
// Flushes the CPU slab and frees empty partial slabs; 0.
int kmem_cache_shrink(kmem_cache *cache);
// The object size users asked for.
unsigned int kmem_cache_size(kmem_cache *cache);

void *__kmalloc(size_t size, gfp_t flags);
// __kmalloc that charges the block to its caller's caller (for helpers
// such as kasprintf that allocate on someone else's behalf).
void *kmalloc_for_caller(size_t size, gfp_t flags);
void kfree(const void *block);
// kfree inlined into its caller: for the one release that every buffer of
// the network takes (a socket buffer's data area), where the call was one
// more frame on the way to the slab.
void kfree_inline(const void *block);
void kvfree(const void *block);
size_t ksize(const void *block);
// __kmalloc that also gives the block's usable size (ksize of it), known
// from the size class chosen, without a look-up of the block's page.
// Inlined into its callers, the data area of a socket buffer (every packet
// sent) and its reserve retry.
void *kmalloc_sized(size_t size, gfp_t flags, size_t *usable);
void *krealloc(const void *block, size_t new_size, gfp_t flags);
// As krealloc, but the old block is never freed.
void *__krealloc(const void *block, size_t new_size, gfp_t flags);
// Clears the block before freeing it.
void kzfree(const void *block);
// Pages of the given order as a compound block: the large-kmalloc path.
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
// The kmalloc cache for sizes up to 8192: a cache, null, or KMALLOC_ZERO_SIZE.
kmem_cache *kmalloc_slab_for_size(size_t size);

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
// A string in the kernel's read-only data is returned as it is; anything
// else is copied. kfree_const frees only such copies.
const char *kstrdup_const(const char *text, gfp_t flags);
void kfree_const(const char *text);

// A kmalloc copy of user memory, or an error: -ENOMEM, -EFAULT.
void *memdup_user(user_ptr<const void> src, size_t len);
// A copy of a user string of at most n bytes with its NUL, or an error:
// -EFAULT (a bad address), -EINVAL (longer than n), -ENOMEM.
char *strndup_user(user_ptr<const char> src, long n);

// Boot steps of the slab allocator.
void slub_boot_init();
void slab_late_boot_hook();

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);

}  // namespace quarn
