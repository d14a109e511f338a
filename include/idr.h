// Small integer id allocators. idr_map maps ids to pointers and serves
// lookups without locks (layers are freed only after an RCU grace period);
// ida_allocator hands out ids alone, 992 to a 128-byte chunk hung in an
// idr_map. Writers must be serialised by the user.
#pragma once

#include "bitops.h"
#include "gfp.h"
#include "rcupdate.h"
#include "types.h"

namespace quarn {

constexpr int IDR_BITS = 8;
constexpr int IDR_SIZE = 1 << IDR_BITS;
constexpr int IDR_MASK = IDR_SIZE - 1;
constexpr int MAX_IDR_SHIFT = 31;
constexpr int MAX_IDR_LEVEL = (MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS;
// Twice the deepest tree: enough layers for any one allocation.
constexpr int MAX_IDR_FREE = MAX_IDR_LEVEL * 2;

struct idr_layer {
	int prefix;  // id bits above those this layer resolves
	int level;   // 0 for a leaf
	idr_layer *slots[IDR_SIZE];
	int used;
	union {
		// Leaf: id allocated; above: no free id under that slot.
		unsigned long full_bits[IDR_SIZE / 32];
		rcu_head rcu;
	};
};

struct idr_map {
	idr_layer *hint;
	idr_layer *top;
	int layer_count;
	int cursor;
	int spare_count;
	idr_layer *spares;
};

#define IDR_INIT(name) ::quarn::idr_map{}
#define DEFINE_IDR(name) ::quarn::idr_map name = {}

// 2^min(8n, 31) - 1: the largest id a tree of n layers holds.
constexpr int idr_max_id_for_layers(int layers)
{
	int bits = layers * IDR_BITS < MAX_IDR_SHIFT ? layers * IDR_BITS : MAX_IDR_SHIFT;
	return static_cast<int>((1u << bits) - 1);
}

void idr_layer_cache_create();

void idr_init(idr_map *map);
void idr_preload(gfp_t gfp);
inline void idr_preload_end() {}
int idr_alloc(idr_map *map, void *ptr, int start, int end, gfp_t gfp);
int idr_alloc_cyclic(idr_map *map, void *ptr, int start, int end, gfp_t gfp);
void *idr_find_slowpath(const idr_map *map, int id);
void *idr_replace(idr_map *map, void *ptr, int id);
void idr_remove(idr_map *map, int id);
int idr_for_each(const idr_map *map, int (*fn)(int id, void *ptr, void *data), void *data);
void *idr_get_next(const idr_map *map, int *nextid);
bool idr_is_empty(const idr_map *map);
void idr_destroy(idr_map *map);

// The hint holds the leaf of the latest allocation: a hit costs one
// comparison and one load.
inline void *idr_lookup(const idr_map *map, int id)
{
	idr_layer *hint = map->hint;
	if (hint && (id & ~IDR_MASK) == hint->prefix)
		return hint->slots[id & IDR_MASK];
	return idr_find_slowpath(map, id);
}
inline void *idr_find(const idr_map *map, int id) { return idr_lookup(map, id); }

constexpr int IDA_CHUNK_SIZE = 128;
constexpr int IDA_BITMAP_LONGS = IDA_CHUNK_SIZE / sizeof(long) - 1;
constexpr int IDA_BITMAP_BITS = IDA_BITMAP_LONGS * sizeof(long) * 8;

struct ida_chunk {
	long busy;
	unsigned long bits[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_chunk) == IDA_CHUNK_SIZE);
static_assert(IDA_BITMAP_BITS == 992);

struct ida_allocator {
	idr_map idr;
	ida_chunk *spare_chunk;
};

#define DEFINE_IDA(name) ::quarn::ida_allocator name = {}

void ida_init(ida_allocator *ida);
int ida_pre_get(ida_allocator *ida, gfp_t gfp);
int ida_get_new_above(ida_allocator *ida, int start, int *id);
inline int ida_get_new(ida_allocator *ida, int *id) { return ida_get_new_above(ida, 0, id); }
void ida_remove(ida_allocator *ida, int id);
void ida_destroy(ida_allocator *ida);
int ida_simple_get(ida_allocator *ida, unsigned int start, unsigned int end, gfp_t gfp);
void ida_simple_remove(ida_allocator *ida, unsigned int id);

struct kmem_cache;

// The layers of every tree come from this cache.
extern kmem_cache *idr_layer_cache;

// Filled by idr_preload in process context for an allocation that must
// then run in atomic context.
struct idr_preload_stock {
	idr_layer *head;  // linked through slot 0
	int count;
};
extern idr_preload_stock idr_preload_list;

// The building blocks of allocation and removal, shared by the id maps and
// the ida allocators.
idr_layer *idr_take_spare_layer(idr_map *map);
idr_layer *idr_layer_get(gfp_t gfp, idr_map *own_map);
void idr_layer_free_rcu(rcu_head *head);
void idr_mark_full_path(idr_layer **path, int id);
int idr_find_free_slot(idr_map *map, int *start, idr_layer **path, gfp_t gfp, idr_map *own_map);
int idr_slot_present(int id, void *ptr, void *data);
void ida_keep_spare_chunk(ida_allocator *ida, ida_chunk *chunk);

}  // namespace quarn
