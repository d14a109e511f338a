// Id allocators built on one tree of 256-way layers. Lock-free readers
// may hold any layer they reached: a layer leaves the tree before it is
// freed, and is freed only after a grace period.
#include "idr.h"

#include "bitmap.h"
#include "compiler.h"
#include "errno.h"
#include "err.h"
#include "irqflags.h"
#include "preempt.h"
#include "slab.h"

namespace quarn {

kmem_cache *idr_layer_cache;
idr_preload_stock idr_preload_list;

namespace {

kmem_cache *layer_cache()
{
	if (!idr_layer_cache)
		idr_layer_cache_create();
	return idr_layer_cache;
}

idr_layer *layer_zalloc(gfp_t gfp) { return static_cast<idr_layer *>(kmem_cache_alloc(layer_cache(), gfp | __GFP_ZERO)); }

int layer_prefix_mask(int level) { return ~idr_max_id_for_layers(level + 1); }

}  // namespace

// Spare list changes run with interrupts off: an interrupt handler may
// allocate from the same map.
idr_layer *idr_take_spare_layer(idr_map *map)
{
	unsigned long flags;
	local_irq_save(flags);
	idr_layer *p = map->spares;
	if (p) {
		map->spares = p->slots[0];
		map->spare_count--;
		p->slots[0] = nullptr;
	}
	local_irq_restore(flags);
	return p;
}

namespace {

void put_spare_layer_locked(idr_map *map, idr_layer *p)
{
	p->slots[0] = map->spares;
	map->spares = p;
	map->spare_count++;
}

void idr_put_spare_layer(idr_map *map, idr_layer *p)
{
	unsigned long flags;
	local_irq_save(flags);
	put_spare_layer_locked(map, p);
	local_irq_restore(flags);
}

}  // namespace

// With own_map (the ida path) only that map's spares may be used: the
// caller holds a lock and must not allocate.
idr_layer *idr_layer_get(gfp_t gfp, idr_map *own_map)
{
	if (own_map)
		return idr_take_spare_layer(own_map);

	idr_layer *p = layer_zalloc(gfp | __GFP_NOWARN);
	if (p)
		return p;
	if (!in_interrupt()) {
		p = idr_preload_list.head;
		if (p) {
			idr_preload_list.head = p->slots[0];
			idr_preload_list.count--;
			p->slots[0] = nullptr;
			return p;
		}
	}
	return layer_zalloc(gfp);
}

void idr_layer_free_rcu(rcu_head *head)
{
	idr_layer *p = container_of(head, &idr_layer::rcu);
	kmem_cache_free(idr_layer_cache, p);
}

namespace {

void free_layer(idr_map *map, idr_layer *p)
{
	if (map->hint == p)
		map->hint = nullptr;
	// The bits share storage with the callback record.
	for (unsigned long &w : p->full_bits)
		w = 0;
	call_rcu(&p->rcu, idr_layer_free_rcu);
}

bool layer_full(const idr_layer *p) { return bitmap_full(p->full_bits, IDR_SIZE); }

}  // namespace

void idr_mark_full_path(idr_layer **path, int id)
{
	idr_layer *p = path[0];
	int level = 0;

	__set_bit(id & IDR_MASK, p->full_bits);
	// A full layer makes the slot leading to it full in its parent.
	while (layer_full(p)) {
		p = path[++level];
		if (!p)
			break;
		id >>= IDR_BITS;
		__set_bit(id & IDR_MASK, p->full_bits);
	}
}

// The lowest free id at or above *start, with path[level] the layers
// leading to its leaf. The tree first grows until it can hold *start;
// a descent that runs out of room above the tree grows it again.
int idr_find_free_slot(idr_map *map, int *start, idr_layer **path, gfp_t gfp, idr_map *own_map)
{
	int id = *start;
	idr_layer *p;
	int layers, level;

build_up:
	p = map->top;
	layers = map->layer_count;
	if (!p) {
		p = idr_layer_get(gfp, own_map);
		if (!p)
			return -ENOMEM;
		p->level = 0;
		layers = 1;
	}
	while (id > idr_max_id_for_layers(layers)) {
		layers++;
		if (!p->used) {
			// An empty top is simply lifted: it covers more ids.
			p->level++;
			continue;
		}
		idr_layer *up = idr_layer_get(gfp, own_map);
		if (!up) {
			// Hand every layer built above the old top back as spare.
			unsigned long flags;
			local_irq_save(flags);
			for (idr_layer *q = p; p && p != map->top; q = p) {
				p = p->slots[0];
				q->slots[0] = nullptr;
				q->used = 0;
				bitmap_zero(q->full_bits, IDR_SIZE);
				put_spare_layer_locked(map, q);
			}
			local_irq_restore(flags);
			return -ENOMEM;
		}
		up->slots[0] = p;
		up->used = 1;
		up->level = layers - 1;
		up->prefix = id & layer_prefix_mask(up->level);
		if (layer_full(p))
			__set_bit(0, up->full_bits);
		p = up;
	}
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	map->top = p;
	map->layer_count = layers;

restart:
	p = map->top;
	level = map->layer_count;
	path[level--] = nullptr;
	for (;;) {
		int n = (id >> (IDR_BITS * level)) & IDR_MASK;
		int m = static_cast<int>(find_next_zero_bit(p->full_bits, IDR_SIZE, static_cast<unsigned long>(n)));
		if (m == IDR_SIZE) {
			// Nothing free under this layer: go up and round id up to
			// the next sub-tree of the parent.
			level++;
			int old_id = id;
			s64 next = (static_cast<s64>(id) | ((1LL << (IDR_BITS * level)) - 1)) + 1;
			if (next > 0x7FFFFFFF)
				return -ENOSPC;
			id = static_cast<int>(next);
			if (id > idr_max_id_for_layers(map->layer_count))
				goto build_up;
			p = path[level];
			int shift = IDR_BITS * (level + 1);
			if ((old_id >> shift) == (id >> shift))
				continue;
			goto restart;
		}
		if (m != n) {
			int shift = IDR_BITS * level;
			id = ((id >> shift) ^ n ^ m) << shift;
		}
		if (id < 0)
			return -ENOSPC;
		if (level == 0)
			break;
		if (!p->slots[m]) {
			idr_layer *child = idr_layer_get(gfp, own_map);
			if (!child)
				return -ENOMEM;
			child->level = level - 1;
			child->prefix = id & layer_prefix_mask(child->level);
			__atomic_signal_fence(__ATOMIC_SEQ_CST);
			p->slots[m] = child;
			p->used++;
		}
		path[level--] = p;
		p = p->slots[m];
	}
	path[level] = p;
	*start = id;
	return id;
}

namespace {

void fill_slot(idr_map *map, void *ptr, int id, idr_layer **path)
{
	map->hint = path[0];
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	path[0]->slots[id & IDR_MASK] = static_cast<idr_layer *>(ptr);
	path[0]->used++;
	idr_mark_full_path(path, id);
}

void remove_from_tree(idr_map *map, int shift, int id)
{
	idr_layer *p = map->top;
	idr_layer **links[MAX_IDR_LEVEL + 2];
	idr_layer ***link = &links[0];

	*link = nullptr;
	*++link = &map->top;
	while (shift > 0 && p) {
		int n = (id >> shift) & IDR_MASK;
		__clear_bit(static_cast<unsigned int>(n), p->full_bits);
		*++link = &p->slots[n];
		p = p->slots[n];
		shift -= IDR_BITS;
	}

	int n = id & IDR_MASK;
	if (!p || !test_bit(static_cast<unsigned int>(n), p->full_bits))
		return;

	__clear_bit(static_cast<unsigned int>(n), p->full_bits);
	p->slots[n] = nullptr;
	// Unlink every layer that became empty, freeing each one only after
	// the next one up is dealt with.
	idr_layer *to_free = nullptr;
	while (*link && !--((**link)->used)) {
		if (to_free)
			free_layer(map, to_free);
		to_free = **link;
		**link-- = nullptr;
	}
	if (!*link)
		map->layer_count = 0;
	if (to_free)
		free_layer(map, to_free);
}

int walk_layer(idr_layer *p, int level, unsigned int base, int (*fn)(int, void *, void *), void *data)
{
	unsigned int shift = static_cast<unsigned int>(IDR_BITS * level);
	for (unsigned int i = 0; i < IDR_SIZE; i++) {
		idr_layer *child = p->slots[i];
		if (!child)
			continue;
		unsigned int id = base + (i << shift);
		int err = level == 0 ? fn(static_cast<int>(id), child, data) : walk_layer(child, level - 1, id, fn, data);
		if (err)
			return err;
	}
	return 0;
}

void *next_from(idr_layer *p, int level, unsigned int base, unsigned int start, unsigned int *found)
{
	unsigned int shift = static_cast<unsigned int>(IDR_BITS * level);
	unsigned int first = start > base ? (start - base) >> shift : 0;
	for (unsigned int i = first; i < IDR_SIZE; i++) {
		idr_layer *child = p->slots[i];
		if (!child)
			continue;
		unsigned int id = base + (i << shift);
		if (level == 0) {
			*found = id;
			return child;
		}
		void *r = next_from(child, level - 1, id, id > start ? id : start, found);
		if (r)
			return r;
	}
	return nullptr;
}

void free_tree(idr_map *map, idr_layer *p, int level)
{
	if (level > 0)
		for (idr_layer *child : p->slots)
			if (child)
				free_tree(map, child, level - 1);
	free_layer(map, p);
}

}  // namespace

int idr_slot_present(int, void *, void *) { return 1; }

void idr_layer_cache_create()
{
	idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(idr_layer), 0, SLAB_PANIC, nullptr);
}

void idr_init(idr_map *map) { *map = idr_map{}; }

void idr_preload(gfp_t gfp)
{
	while (idr_preload_list.count < MAX_IDR_FREE) {
		idr_layer *p = layer_zalloc(gfp);
		if (!p)
			break;
		p->slots[0] = idr_preload_list.head;
		idr_preload_list.head = p;
		idr_preload_list.count++;
	}
}

int idr_alloc(idr_map *map, void *ptr, int start, int end, gfp_t gfp)
{
	int max = end > 0 ? end - 1 : 0x7FFFFFFF;
	idr_layer *path[MAX_IDR_LEVEL + 1];

	if (start < 0)
		return -EINVAL;
	if (max < start)
		return -ENOSPC;
	int id = idr_find_free_slot(map, &start, path, gfp, nullptr);
	if (id < 0)
		return id;
	if (id > max)
		return -ENOSPC;
	fill_slot(map, ptr, id, path);
	return id;
}

int idr_alloc_cyclic(idr_map *map, void *ptr, int start, int end, gfp_t gfp)
{
	int id = idr_alloc(map, ptr, start > map->cursor ? start : map->cursor, end, gfp);
	if (id == -ENOSPC)
		id = idr_alloc(map, ptr, start, end, gfp);
	if (id >= 0)
		map->cursor = id + 1;
	return id;
}

void *idr_find_slowpath(const idr_map *map, int id)
{
	if (id < 0)
		return nullptr;
	idr_layer *p = map->top;
	if (!p)
		return nullptr;
	if (id > idr_max_id_for_layers(p->level + 1))
		return nullptr;
	int n = (p->level + 1) * IDR_BITS;
	while (n > 0 && p) {
		n -= IDR_BITS;
		p = p->slots[(id >> n) & IDR_MASK];
	}
	return p;
}

void *idr_replace(idr_map *map, void *ptr, int id)
{
	if (id < 0)
		return ERR_PTR(-EINVAL);
	idr_layer *p = map->top;
	if (!p)
		return ERR_PTR(-ENOENT);
	if (id > idr_max_id_for_layers(p->level + 1))
		return ERR_PTR(-ENOENT);
	int n = p->level * IDR_BITS;
	while (n > 0 && p) {
		p = p->slots[(id >> n) & IDR_MASK];
		n -= IDR_BITS;
	}
	n = id & IDR_MASK;
	if (!p || !test_bit(static_cast<unsigned int>(n), p->full_bits))
		return ERR_PTR(-ENOENT);
	void *old = p->slots[n];
	p->slots[n] = static_cast<idr_layer *>(ptr);
	return old;
}

void idr_remove(idr_map *map, int id)
{
	if (id < 0 || id > idr_max_id_for_layers(map->layer_count) || !map->top)
		return;
	remove_from_tree(map, (map->layer_count - 1) * IDR_BITS, id);

	idr_layer *top = map->top;
	if (top && top->used == 1 && map->layer_count > 1 && top->slots[0]) {
		// Only slot 0 is left: its child can be the top.
		map->top = top->slots[0];
		--map->layer_count;
		top->slots[0] = nullptr;
		top->used = 0;
		free_layer(map, top);
	}
}

int idr_for_each(const idr_map *map, int (*fn)(int id, void *ptr, void *data), void *data)
{
	if (!map->top || map->layer_count == 0)
		return 0;
	return walk_layer(map->top, map->layer_count - 1, 0, fn, data);
}

void *idr_get_next(const idr_map *map, int *nextid)
{
	if (!map->top || map->layer_count == 0 || *nextid < 0)
		return nullptr;
	unsigned int found;
	void *p = next_from(map->top, map->layer_count - 1, 0, static_cast<unsigned int>(*nextid), &found);
	if (p)
		*nextid = static_cast<int>(found);
	return p;
}

bool idr_is_empty(const idr_map *map) { return !idr_for_each(map, idr_slot_present, nullptr); }

void idr_destroy(idr_map *map)
{
	idr_layer *top = map->top;
	int layers = map->layer_count;
	map->top = nullptr;
	if (top)
		free_tree(map, top, layers > 0 ? layers - 1 : 0);
	map->layer_count = 0;
	while (map->spare_count) {
		idr_layer *p = idr_take_spare_layer(map);
		if (!p)
			break;
		kmem_cache_free(layer_cache(), p);
	}
}

void ida_keep_spare_chunk(ida_allocator *ida, ida_chunk *chunk)
{
	unsigned long flags;
	local_irq_save(flags);
	if (!ida->spare_chunk) {
		ida->spare_chunk = chunk;
		chunk = nullptr;
	}
	local_irq_restore(flags);
	kfree(chunk);
}

namespace {

// Ids are handed out under the one lock of the simple functions; with a
// single processor that lock is interrupt masking alone.
unsigned long simple_ida_lock(void)
{
	unsigned long flags;
	local_irq_save(flags);
	return flags;
}

}  // namespace

void ida_init(ida_allocator *ida) { *ida = ida_allocator{}; }

int ida_pre_get(ida_allocator *ida, gfp_t gfp)
{
	while (ida->idr.spare_count < MAX_IDR_FREE) {
		idr_layer *p = layer_zalloc(gfp);
		if (!p)
			return 0;
		idr_put_spare_layer(&ida->idr, p);
	}
	if (!ida->spare_chunk) {
		ida_chunk *chunk = static_cast<ida_chunk *>(kmalloc(sizeof(ida_chunk), gfp));
		if (!chunk)
			return 0;
		ida_keep_spare_chunk(ida, chunk);
	}
	return 1;
}

int ida_get_new_above(ida_allocator *ida, int start, int *id)
{
	idr_layer *path[MAX_IDR_LEVEL + 1];
	int chunk_id = start / IDA_BITMAP_BITS;
	int offset = start % IDA_BITMAP_BITS;

	for (;;) {
		int wanted = chunk_id;
		int t = idr_find_free_slot(&ida->idr, &wanted, path, 0, &ida->idr);
		if (t < 0)
			return t == -ENOMEM ? -EAGAIN : t;
		if (static_cast<s64>(t) * IDA_BITMAP_BITS > 0x7FFFFFFF)
			return -ENOSPC;
		if (t != chunk_id)
			offset = 0;
		chunk_id = t;

		ida_chunk *chunk = reinterpret_cast<ida_chunk *>(path[0]->slots[t & IDR_MASK]);
		if (!chunk) {
			unsigned long flags;
			local_irq_save(flags);
			chunk = ida->spare_chunk;
			ida->spare_chunk = nullptr;
			local_irq_restore(flags);
			if (!chunk)
				return -EAGAIN;
			*chunk = ida_chunk{};
			__atomic_signal_fence(__ATOMIC_SEQ_CST);
			path[0]->slots[t & IDR_MASK] = reinterpret_cast<idr_layer *>(chunk);
			path[0]->used++;
		}

		int bit = static_cast<int>(find_next_zero_bit(chunk->bits, IDA_BITMAP_BITS, static_cast<unsigned long>(offset)));
		if (bit == IDA_BITMAP_BITS) {
			chunk_id++;
			offset = 0;
			continue;
		}

		s64 full = static_cast<s64>(chunk_id) * IDA_BITMAP_BITS + bit;
		if (full > 0x7FFFFFFF)
			return -ENOSPC;
		__set_bit(static_cast<unsigned int>(bit), chunk->bits);
		if (++chunk->busy == IDA_BITMAP_BITS)
			idr_mark_full_path(path, chunk_id);
		*id = static_cast<int>(full);

		// Trim the prepared memory by one layer after each success.
		if (ida->idr.spare_count || ida->spare_chunk) {
			idr_layer *p = idr_take_spare_layer(&ida->idr);
			if (p)
				kmem_cache_free(layer_cache(), p);
		}
		return 0;
	}
}

void ida_remove(ida_allocator *ida, int id)
{
	if (id < 0)
		return;
	idr_layer *p = ida->idr.top;
	int shift = (ida->idr.layer_count - 1) * IDR_BITS;
	int chunk_id = id / IDA_BITMAP_BITS;
	unsigned int offset = static_cast<unsigned int>(id % IDA_BITMAP_BITS);

	if (chunk_id > idr_max_id_for_layers(ida->idr.layer_count))
		return;
	while (shift > 0 && p) {
		int n = (chunk_id >> shift) & IDR_MASK;
		__clear_bit(static_cast<unsigned int>(n), p->full_bits);
		p = p->slots[n];
		shift -= IDR_BITS;
	}
	if (!p)
		return;

	unsigned int n = static_cast<unsigned int>(chunk_id & IDR_MASK);
	__clear_bit(n, p->full_bits);
	ida_chunk *chunk = reinterpret_cast<ida_chunk *>(p->slots[n]);
	if (!chunk || !test_bit(offset, chunk->bits))
		return;

	__clear_bit(offset, chunk->bits);
	if (--chunk->busy == 0) {
		// idr_remove takes out only slots whose bit is set.
		__set_bit(n, p->full_bits);
		idr_remove(&ida->idr, chunk_id);
		ida_keep_spare_chunk(ida, chunk);
	}
}

void ida_destroy(ida_allocator *ida)
{
	idr_destroy(&ida->idr);
	kfree(ida->spare_chunk);
	ida->spare_chunk = nullptr;
}

int ida_simple_get(ida_allocator *ida, unsigned int start, unsigned int end, gfp_t gfp)
{
	// end 0: every non-negative id is allowed.
	unsigned int max = end == 0 ? 0x80000000u : end - 1;
	int ret, id = 0;

	do {
		if (!ida_pre_get(ida, gfp))
			return -ENOMEM;
		unsigned long flags = simple_ida_lock();
		ret = ida_get_new_above(ida, static_cast<int>(start), &id);
		if (!ret) {
			if (static_cast<unsigned int>(id) > max) {
				ida_remove(ida, id);
				ret = -ENOSPC;
			} else {
				ret = id;
			}
		}
		local_irq_restore(flags);
	} while (ret == -EAGAIN);
	return ret;
}

void ida_simple_remove(ida_allocator *ida, unsigned int id)
{
	unsigned long flags = simple_ida_lock();
	ida_remove(ida, static_cast<int>(id));
	local_irq_restore(flags);
}

}  // namespace quarn
