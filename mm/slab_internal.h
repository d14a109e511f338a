// The slab allocator's records, shared by the allocator (slub.cpp), the
// cache management and kmalloc (slab_common.cpp) and the cache files
// (slab_sysfs.cpp).
#pragma once

#include "kobject.h"

#include "list.h"
#include "page.h"
#include "slab.h"
#include "types.h"

namespace quarn {

// This CPU's allocation state: the current slab and its private chain.
struct slub_cpu_slot {
	void *cpu_freelist;
	// Bumped whenever cpu_freelist or cpu_page changes, so that a fast
	// path interrupted between its read and its commit retries.
	u32 transaction_id;
	page *cpu_page;
	page *cpu_partial_page;  // always null: no per-CPU partial lists
};

// The node's partial slabs; touched only with interrupts off.
struct kmem_cache_node {
	u32 partial_count;
	list_link partial_list;
	// Every live slab, full ones included: full slabs are on no list, and
	// a cache must not be destroyed while one still holds objects.
	u32 nr_slabs;
};

struct kmem_cache {
	slub_cpu_slot *cpu_slot;
	u32 flags;
	u32 min_partial;
	s32 size;	  // object stride
	s32 object_size;  // what users asked for; zeroing covers this much
	s32 offset;	  // of the free pointer in a free object
	s32 cpu_partial;
	u32 slab_shape;	  // order << 16 | objects
	u32 min_shape;
	gfp_t page_gfp;
	s32 user_count;	  // -1: a boot cache, never merged or destroyed
	void (*ctor)(void *object);
	s32 used_size;	  // object_size rounded up to 4
	s32 align;
	s32 reserved;
	const char *name;
	list_link cache_link;
	kmem_cache_node *node_record;
	// Its directory under /sys/kernel/slab; the last reference frees the
	// record (slab_sysfs_dir.cpp).
	kobject kobj;
};

// Start-up stages.
constexpr int STAGE_DOWN = 0;
constexpr int STAGE_PARTIAL = 1;
constexpr int STAGE_UP = 3;
constexpr int STAGE_FULL = 4;
extern int slab_stage;

extern list_link slab_cache_list;
extern bool slab_merge_disabled;
extern kmem_cache *kmem_cache_cache;
extern kmem_cache *kmem_cache_node_cache;
extern kmem_cache *kmalloc_class_table[14];
extern s8 kmalloc_size_index[24];
extern int slub_min_order;
extern int slub_max_order;
extern int slub_min_objects;

inline unsigned int shape_order(u32 shape) { return shape >> 16; }
inline unsigned int shape_objects(u32 shape) { return shape & 0xffff; }

// The counters word of a slab's first page.
inline unsigned int slab_inuse(u32 counters) { return counters & 0xffff; }
inline unsigned int slab_objects(u32 counters) { return (counters >> 16) & 0x7fff; }
inline bool slab_frozen(u32 counters) { return counters >> 31; }
inline u32 slab_counters_make(unsigned int inuse, unsigned int objects, bool frozen)
{
	return (inuse & 0xffff) | ((objects & 0x7fff) << 16) | (static_cast<u32>(frozen) << 31);
}
inline kmem_cache *slab_owner(const page *pg) { return reinterpret_cast<kmem_cache *>(pg->private_data); }
inline page *virt_to_head_page(const void *addr) { return compound_head(virt_to_page_inline(addr)); }

// The allocator proper (slub.cpp).
int slub_cache_setup(kmem_cache *s, unsigned long flags);
int slub_calculate_sizes(kmem_cache *s, int forced_order);
int slub_cache_close(kmem_cache *s);
void slab_flush_all(kmem_cache *s);
void slab_deactivate(kmem_cache *s, page *pg, void *freelist);
unsigned long slab_count_partial(kmem_cache_node *n, bool objects);
void *slab_alloc(kmem_cache *s, gfp_t gfp);
void slab_free(kmem_cache *s, page *pg, void *object);
unsigned int slab_calculate_alignment(unsigned long flags, unsigned int align, unsigned int size);
bool slab_unmergeable(const kmem_cache *s);

// The /sys/kernel/slab side (slab_sysfs.cpp).
int slab_sysfs_add(kmem_cache *s);
int slab_sysfs_alias(kmem_cache *s, const char *name);
void slab_sysfs_remove(kmem_cache *s);

// Serialises cache creation, destruction and the sysfs start-up.
void slab_list_lock();
void slab_list_unlock();

// True for a string in the image's read-only data.
bool kernel_rodata_contains(const void *addr);

}  // namespace quarn
