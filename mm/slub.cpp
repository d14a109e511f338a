// The unqueued slab allocator. A free object holds the address of the
// next free one of its slab; the CPU owns one slab at a time and allocates
// from that slab's chain without touching a list; slabs neither owned nor
// full sit on the node's partial list; full slabs are on no list.
#include "atomic_rmw.h"
#include "errno.h"
#include "internal.h"
#include "irqflags.h"
#include "mmzone.h"
#include "percpu.h"
#include "printk.h"
#include "rcupdate.h"
#include "setup.h"
#include "slab.h"
#include "slab_internal.h"
#include "task_state.h"
#include "string.h"

namespace quarn {

namespace {

inline void *get_freepointer(const kmem_cache *s, void *object)
{
	return *reinterpret_cast<void **>(static_cast<char *>(object) + s->offset);
}

inline void set_freepointer(const kmem_cache *s, void *object, void *next)
{
	*reinterpret_cast<void **>(static_cast<char *>(object) + s->offset) = next;
}

// Compares both words and stores both: fails when the slab changed since
// the caller read it. Every caller runs with interrupts off already (the
// slow paths, deactivation and the node's lists all do), so the update
// masks nothing of its own.
bool slab_pair_update(page *pg, void *old_freelist, u32 old_counters, void *new_freelist, u32 new_counters)
{
	bool ok = pg->slab_freelist == old_freelist && pg->slab_counters == old_counters;
	if (ok) {
		pg->slab_freelist = new_freelist;
		pg->slab_counters = new_counters;
	}
	return ok;
}

inline zone_stat_item slab_counter(const kmem_cache *s)
{
	return (s->flags & CACHE_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE;
}

inline u32 shape_make(unsigned int order, int size, int reserved)
{
	return (order << 16) + (((PAGE_SIZE << order) - static_cast<unsigned long>(reserved)) / static_cast<unsigned long>(size));
}

inline unsigned long order_objects(int order, unsigned long size, unsigned long reserved)
{
	return ((PAGE_SIZE << order) - reserved) / size;
}

int fls_long(unsigned long x) { return x ? 32 - __builtin_clzl(x) : 0; }

int slab_order(unsigned long size, unsigned long min_objects, int max_order, unsigned long fract_leftover,
	       unsigned long reserved)
{
	if (order_objects(slub_min_order, size, reserved) > 32767)
		return static_cast<int>(size_to_order(size * 32767)) - 1;
	int order = fls_long(min_objects * size - 1) - static_cast<int>(PAGE_SHIFT);
	if (order < slub_min_order)
		order = slub_min_order;
	for (; order <= max_order; order++) {
		unsigned long slab_size = PAGE_SIZE << order;
		if (slab_size < min_objects * size + reserved)
			continue;
		unsigned long rem = (slab_size - reserved) % size;
		if (rem <= slab_size / fract_leftover)
			break;
	}
	return order;
}

int calculate_order(unsigned long size, unsigned long reserved)
{
	unsigned long min_objects = slub_min_objects ? static_cast<unsigned long>(slub_min_objects) : 8;
	unsigned long max_objects = order_objects(slub_max_order, size, reserved);
	if (min_objects > max_objects)
		min_objects = max_objects;
	while (min_objects > 1) {
		for (unsigned long fraction = 16; fraction >= 4; fraction /= 2) {
			int order = slab_order(size, min_objects, slub_max_order, fraction, reserved);
			if (order <= slub_max_order)
				return order;
		}
		min_objects--;
	}
	int order = slab_order(size, 1, slub_max_order, 1, reserved);
	if (order <= slub_max_order)
		return order;
	order = slab_order(size, 1, MAX_ORDER, 1, reserved);
	if (order < static_cast<int>(MAX_ORDER))
		return order;
	return -ENOSYS;
}

void add_partial(kmem_cache_node *n, page *pg, bool tail)
{
	n->partial_count++;
	if (tail)
		list_add_tail(&pg->lru, &n->partial_list);
	else
		list_add(&pg->lru, &n->partial_list);
}

void remove_partial(kmem_cache_node *n, page *pg)
{
	list_del(&pg->lru);
	n->partial_count--;
}

void slab_release_now(kmem_cache *s, page *pg)
{
	unsigned int order = compound_order(pg);
	mod_zone_page_state(page_zone(pg), slab_counter(s), -(1L << order));
	page_flag_clear(pg, PG_slab);
	page_flag_clear(pg, PG_active);
	pg->mapcount = -1;
	pg->slab_freelist = nullptr;
	slab_reclaim_tally_add(1UL << order);
	__free_pages(pg, order);
}

void slab_release_rcu(rcu_head *head)
{
	page *pg = container_of(reinterpret_cast<list_link *>(head), &page::lru);
	slab_release_now(slab_owner(pg), pg);
}

static_assert(sizeof(rcu_head) == sizeof(list_link), "the RCU record of a slab lives in its lru words");

void slab_discard(kmem_cache *s, page *pg)
{
	s->node_record->nr_slabs--;
	if (s->flags & CACHE_DESTROY_BY_RCU)
		call_rcu_sched(reinterpret_cast<rcu_head *>(&pg->lru), slab_release_rcu);
	else
		slab_release_now(s, pg);
}

// A new slab, frozen, with its whole chain on slab_freelist. Interrupts
// are off; they come on around the page allocation when the caller may
// sleep.
page *slab_new(kmem_cache *s, gfp_t gfp)
{
	constexpr gfp_t bad_bits = 0xfe000006;
	if (gfp & bad_bits) {
		printk(KERN_EMERG "gfp: %u\n", static_cast<unsigned int>(gfp & bad_bits));
		arch_halt();
	}
	gfp_t flags = gfp & 0x73ef0 & gfp_allowed_mask;
	bool may_sleep = flags & GFP_MAY_SLEEP;
	if (may_sleep)
		local_irq_enable();
	flags |= s->page_gfp;
	u32 shape = s->slab_shape;
	page *pg = alloc_pages(((flags | GFP_NO_WARN | GFP_NO_RETRY | GFP_NO_TRACK) & ~GFP_NEVER_FAIL), shape_order(shape));
	if (!pg) {
		shape = s->min_shape;
		pg = alloc_pages(flags | GFP_NO_TRACK, shape_order(shape));
	}
	if (may_sleep)
		local_irq_disable();
	if (!pg)
		return nullptr;
	unsigned int order = shape_order(shape);
	unsigned int objects = shape_objects(shape);
	mod_zone_page_state(page_zone(pg), slab_counter(s), 1L << order);
	bool emergency = pg->index == PAGE_INDEX_RESERVE;
	pg->private_data = reinterpret_cast<unsigned long>(s);
	page_flag_set(pg, PG_slab);
	if (emergency)
		rmw_fetch_or(&pg->flags, 1u << PG_active, __ATOMIC_RELAXED);
	char *start = static_cast<char *>(page_to_virt(pg));
	for (unsigned int i = 0; i < objects; i++) {
		char *object = start + i * static_cast<unsigned long>(s->size);
		if (s->ctor)
			s->ctor(object);
		set_freepointer(s, object, i + 1 < objects ? object + s->size : nullptr);
	}
	pg->slab_freelist = start;
	pg->slab_counters = slab_counters_make(objects, objects, true);
	if (s->node_record)
		s->node_record->nr_slabs++;
	return pg;
}

// Takes the slab's own chain for the CPU; the slab stays frozen when the
// chain was not empty.
void *slab_take_freelist(page *pg)
{
	void *freelist;
	u32 counters, fresh;
	do {
		freelist = pg->slab_freelist;
		counters = pg->slab_counters;
		fresh = slab_counters_make(slab_objects(counters), slab_objects(counters), freelist != nullptr);
	} while (!slab_pair_update(pg, freelist, counters, nullptr, fresh));
	return freelist;
}

// The partial slab pg becomes the CPU's, frozen, its chain the result.
inline void *slab_take_partial_page(kmem_cache_node *n, page *pg, slub_cpu_slot *c)
{
	void *freelist;
	u32 counters;
	do {
		freelist = pg->slab_freelist;
		counters = pg->slab_counters;
	} while (!slab_pair_update(pg, freelist, counters, nullptr,
				   slab_counters_make(slab_objects(counters), slab_objects(counters), true)));
	remove_partial(n, pg);
	c->cpu_page = pg;
	return freelist;
}

void *slab_take_partial(kmem_cache *s, gfp_t gfp, slub_cpu_slot *c)
{
	kmem_cache_node *n = s->node_record;
	if (!n || !n->partial_count)
		return nullptr;
	bool reserves = false, asked = false;
	for (list_link *l = n->partial_list.next; l != &n->partial_list; l = l->next) {
		page *pg = container_of(l, &page::lru);
		if (page_flag_test(pg, PG_active)) {
			if (!asked) {
				reserves = gfp_allows_reserve_access(gfp);
				asked = true;
			}
			if (!reserves)
				continue;
		}
		return slab_take_partial_page(n, pg, c);
	}
	return nullptr;
}

void flush_cpu_slab(kmem_cache *s, slub_cpu_slot *c)
{
	slab_deactivate(s, c->cpu_page, c->cpu_freelist);
	c->transaction_id++;
	c->cpu_page = nullptr;
	c->cpu_freelist = nullptr;
}

void *new_slab_objects(kmem_cache *s, gfp_t gfp)
{
	page *pg = slab_new(s, gfp);
	if (!pg)
		return nullptr;
	// An interrupt may have installed a slab while interrupts were on.
	slub_cpu_slot *c = s->cpu_slot;
	if (c->cpu_page)
		flush_cpu_slab(s, c);
	void *freelist = pg->slab_freelist;
	pg->slab_freelist = nullptr;
	c->cpu_page = pg;
	return freelist;
}

// The slow path's last step: the chain's first object is handed out, the
// rest becomes the CPU's chain; interrupts come back on.
inline void *slab_alloc_load(kmem_cache *s, slub_cpu_slot *c, void *freelist, unsigned long flags)
{
	c->cpu_freelist = get_freepointer(s, freelist);
	c->transaction_id++;
	arch_local_irq_restore(flags);
	return freelist;
}

// The current slab's chains: the CPU's, refilled meanwhile, else the
// slab's own. With neither the CPU gives the slab up (counted in
// transaction_id where the slow path ends).
inline void *slab_cpu_slab_chain(slub_cpu_slot *c, page *pg)
{
	void *freelist = c->cpu_freelist;
	if (freelist)
		return freelist;
	freelist = slab_take_freelist(pg);
	if (!freelist)
		c->cpu_page = nullptr;
	return freelist;
}

// The slow path from the node on, interrupts off since its start (flags as
// saved there): a partial slab, else a new one.
[[gnu::noinline]] void *slab_alloc_from_node(kmem_cache *s, gfp_t gfp, slub_cpu_slot *c, unsigned long flags)
{
	void *freelist = slab_take_partial(s, gfp, c);
	if (!freelist) {
		freelist = new_slab_objects(s, gfp);
		if (!freelist) {
			c->transaction_id++;
			arch_local_irq_restore(flags);
			return nullptr;
		}
		c = s->cpu_slot;
		page *pg = c->cpu_page;
		if (page_flag_test(pg, PG_active) && !gfp_allows_reserve_access(gfp)) {
			// An emergency slab serves a request without reserve rights
			// with one object only.
			slab_deactivate(s, pg, get_freepointer(s, freelist));
			c->cpu_page = nullptr;
			c->cpu_freelist = nullptr;
			c->transaction_id++;
			arch_local_irq_restore(flags);
			return freelist;
		}
	}
	return slab_alloc_load(s, c, freelist, flags);
}

// The slow path whose current slab came from the emergency reserves: kept
// only for a request with the right to them.
[[gnu::noinline]] void *slab_alloc_reserve_slab(kmem_cache *s, gfp_t gfp, slub_cpu_slot *c, unsigned long flags)
{
	if (!gfp_allows_reserve_access(gfp))
		flush_cpu_slab(s, c);
	else if (void *freelist = slab_cpu_slab_chain(c, c->cpu_page))
		return slab_alloc_load(s, c, freelist, flags);
	return slab_alloc_from_node(s, gfp, c, flags);
}

// Out of line: inlined into slab_alloc, its register saves ran on every
// allocation that the CPU's freelist serves (slab_alloc itself is then
// small enough to inline into its callers). Its common run, the current
// slab's chains or the partial list's first slab, makes no call; every
// call it makes is its last step, so that it saves no register but the
// return address: a slab with the reserve mark, whose use depends on the
// caller's rights, and the rest of the partial list and a new slab are
// the out-of-line steps above, which go on with interrupts still off. A
// sender whose buffers outlive a slab's worth of allocations comes here on
// about one allocation in eight.
[[gnu::noinline]] void *slab_alloc_slow_path(kmem_cache *s, gfp_t gfp)
{
	unsigned long flags = arch_local_irq_save();
	slub_cpu_slot *c = s->cpu_slot;
	page *pg = c->cpu_page;
	if (pg) {
		if (page_flag_test(pg, PG_active))
			return slab_alloc_reserve_slab(s, gfp, c, flags);
		if (void *freelist = slab_cpu_slab_chain(c, pg))
			return slab_alloc_load(s, c, freelist, flags);
	}
	// The partial list's first slab is the one slab_take_partial would
	// take, unless it carries the reserve mark.
	kmem_cache_node *n = s->node_record;
	if (n && n->partial_count) {
		page *first = container_of(n->partial_list.next, &page::lru);
		if (!page_flag_test(first, PG_active))
			return slab_alloc_load(s, c, slab_take_partial_page(n, first, c), flags);
	}
	return slab_alloc_from_node(s, gfp, c, flags);
}

// The list work of a free that emptied a partial slab or gave a full one
// its first free object; interrupts are off and come back on here.
// Written out in the free: its callers keep a frame anyway (the slab's
// release is a call), and a sender whose buffers outlive a slab's worth of
// allocations needs the list work on about one free in five.
// The pair is in place: its counters are those the free stored.
[[gnu::always_inline]] inline void slab_free_list_work(kmem_cache *s, page *pg, void *prior, unsigned long flags)
{
	kmem_cache_node *n = s->node_record;
	if (!slab_inuse(pg->slab_counters) && n->partial_count >= s->min_partial) {
		if (prior)
			remove_partial(n, pg);
		arch_local_irq_restore(flags);
		slab_discard(s, pg);
		return;
	}
	if (!prior)
		add_partial(n, pg, true);
	arch_local_irq_restore(flags);
}

// With interrupts off from the first read to the end, as every slow path
// runs: the read and the pair update see the same slab, and the list work
// that the free may need takes no masking of its own. The object's free
// pointer is written once the pair is in: nothing can look at the object
// in between.
[[gnu::always_inline]] inline void slub_free_slow_path(kmem_cache *s, page *pg, void *object)
{
	unsigned long flags = arch_local_irq_save();
	void *prior;
	u32 counters, fresh;
	do {
		prior = pg->slab_freelist;
		counters = pg->slab_counters;
		fresh = slab_counters_make(slab_inuse(counters) - 1, slab_objects(counters), slab_frozen(counters));
	} while (!slab_pair_update(pg, prior, counters, object, fresh));
	set_freepointer(s, object, prior);
	// No list work: the slab is frozen, or stays partial with objects in
	// use. The two tests of the partial slab are one branch.
	if (likely(slab_frozen(counters) || ((slab_inuse(fresh) != 0) & (prior != nullptr)))) {
		arch_local_irq_restore(flags);
		return;
	}
	slab_free_list_work(s, pg, prior, flags);
}

}  // namespace

void slab_deactivate(kmem_cache *s, page *pg, void *freelist)
{
	enum { M_NONE, M_PARTIAL, M_FULL, M_FREE } l = M_NONE, m = M_NONE;
	kmem_cache_node *n = s->node_record;
	bool tail = pg->slab_freelist != nullptr;
	// Stage one: give back all but the last object of the CPU's chain.
	void *nextfree;
	while (freelist && (nextfree = get_freepointer(s, freelist))) {
		void *prior;
		u32 counters;
		do {
			prior = pg->slab_freelist;
			counters = pg->slab_counters;
			set_freepointer(s, freelist, prior);
		} while (!slab_pair_update(pg, prior, counters, freelist,
					   slab_counters_make(slab_inuse(counters) - 1, slab_objects(counters), true)));
		freelist = nextfree;
	}
	// Stage two: the last object, the unfreezing and the list, in one update.
	for (;;) {
		void *old_freelist = pg->slab_freelist;
		u32 old_counters = pg->slab_counters;
		unsigned int inuse = slab_inuse(old_counters);
		void *new_freelist = old_freelist;
		if (freelist) {
			inuse--;
			set_freepointer(s, freelist, old_freelist);
			new_freelist = freelist;
		}
		u32 new_counters = slab_counters_make(inuse, slab_objects(old_counters), false);
		if (!inuse && n->partial_count >= s->min_partial)
			m = M_FREE;
		else if (new_freelist)
			m = M_PARTIAL;
		else
			m = M_FULL;
		if (l != m) {
			if (l == M_PARTIAL)
				remove_partial(n, pg);
			if (m == M_PARTIAL)
				add_partial(n, pg, tail);
			l = m;
		}
		if (slab_pair_update(pg, old_freelist, old_counters, new_freelist, new_counters))
			break;
	}
	if (m == M_FREE)
		slab_discard(s, pg);
}

unsigned int slab_calculate_alignment(unsigned long flags, unsigned int align, unsigned int size)
{
	if (flags & CACHE_HWCACHE_ALIGN) {
		unsigned int ralign = 16;
		while (size <= ralign / 2)
			ralign /= 2;
		if (ralign > align)
			align = ralign;
	}
	if (align < 8)
		align = 8;
	return round_up_to(align, 4u);
}

int slub_calculate_sizes(kmem_cache *s, int forced_order)
{
	unsigned int size = round_up_to(static_cast<unsigned int>(s->object_size), 4u);
	s->used_size = static_cast<s32>(size);
	s->offset = 0;
	if (s->ctor || (s->flags & CACHE_DESTROY_BY_RCU)) {
		s->offset = static_cast<s32>(size);
		size += 4;
	}
	size = round_up_to(size, static_cast<unsigned int>(s->align));
	s->size = static_cast<s32>(size);
	int order = forced_order >= 0 ? forced_order : calculate_order(size, static_cast<unsigned long>(s->reserved));
	if (order < 0)
		return 0;
	s->page_gfp = 0;
	if (order)
		s->page_gfp |= GFP_COMPOUND;
	if (s->flags & CACHE_DMA)
		s->page_gfp |= GFP_ZONE_DMA;
	if (s->flags & CACHE_RECLAIM_ACCOUNT)
		s->page_gfp |= GFP_RECLAIMABLE;
	s->slab_shape = shape_make(static_cast<unsigned int>(order), s->size, s->reserved);
	s->min_shape = shape_make(size_to_order(size), s->size, s->reserved);
	return shape_objects(s->slab_shape) != 0;
}

int slub_cache_setup(kmem_cache *s, unsigned long flags)
{
	s->flags = static_cast<u32>(flags);
	s->reserved = 0;
	if (!slub_calculate_sizes(s, -1))
		goto error;
	{
		unsigned int min_partial = static_cast<unsigned int>(fls_long(static_cast<unsigned long>(s->size)) - 1) / 2;
		s->min_partial = min_partial < 5 ? 5 : min_partial > 10 ? 10 : min_partial;
	}
	s->cpu_partial = 0;
	if (slab_stage == STAGE_DOWN) {
		// The very first cache holds the node records themselves: its own
		// record is the first object of its first slab.
		page *pg = slab_new(s, 0);
		if (!pg)
			goto error;
		auto *n = static_cast<kmem_cache_node *>(pg->slab_freelist);
		pg->slab_freelist = get_freepointer(s, n);
		pg->slab_counters = slab_counters_make(1, slab_objects(pg->slab_counters), false);
		n->partial_count = 0;
		INIT_LIST_HEAD(&n->partial_list);
		n->nr_slabs = 1;
		add_partial(n, pg, false);
		s->node_record = n;
	} else {
		auto *n = static_cast<kmem_cache_node *>(kmem_cache_alloc(kmem_cache_node_cache, GFP_STANDARD));
		if (!n)
			goto error;
		n->partial_count = 0;
		INIT_LIST_HEAD(&n->partial_list);
		n->nr_slabs = 0;
		s->node_record = n;
	}
	s->cpu_slot = static_cast<slub_cpu_slot *>(__alloc_percpu(sizeof(slub_cpu_slot), 2 * sizeof(void *)));
	if (!s->cpu_slot) {
		kmem_cache_free(kmem_cache_node_cache, s->node_record);
		s->node_record = nullptr;
		goto error;
	}
	if (slab_stage >= STAGE_FULL) {
		int err = slab_sysfs_add(s);
		if (err) {
			slub_cache_close(s);
			return err;
		}
	}
	return 0;
error:
	if (flags & CACHE_PANIC)
		panic("Cannot create slab %s size=%lu realsize=%u order=%u offset=%u flags=%lx\n", s->name,
		      static_cast<unsigned long>(s->size), static_cast<unsigned int>(s->size), shape_order(s->slab_shape),
		      static_cast<unsigned int>(s->offset), flags);
	return -EINVAL;
}

int slub_cache_close(kmem_cache *s)
{
	slab_flush_all(s);
	kmem_cache_node *n = s->node_record;
	unsigned long flags = arch_local_irq_save();
	for (list_link *l = n->partial_list.next, *next; l != &n->partial_list; l = next) {
		next = l->next;
		page *pg = container_of(l, &page::lru);
		if (!slab_inuse(pg->slab_counters)) {
			remove_partial(n, pg);
			slab_discard(s, pg);
		}
	}
	arch_local_irq_restore(flags);
	// Full slabs are on no list: their count keeps the cache alive too.
	if (n->partial_count || n->nr_slabs)
		return 1;
	free_percpu(s->cpu_slot);
	s->cpu_slot = nullptr;
	kmem_cache_free(kmem_cache_node_cache, n);
	s->node_record = nullptr;
	return 0;
}

void slab_flush_all(kmem_cache *s)
{
	unsigned long flags = arch_local_irq_save();
	slub_cpu_slot *c = s->cpu_slot;
	if (c->cpu_page || c->cpu_partial_page)
		flush_cpu_slab(s, c);
	arch_local_irq_restore(flags);
}

unsigned long slab_count_partial(kmem_cache_node *n, bool objects)
{
	unsigned long sum = 0;
	unsigned long flags = arch_local_irq_save();
	for (list_link *l = n->partial_list.next; l != &n->partial_list; l = l->next) {
		page *pg = container_of(l, &page::lru);
		sum += objects ? slab_objects(pg->slab_counters) : slab_inuse(pg->slab_counters);
	}
	arch_local_irq_restore(flags);
	return sum;
}

namespace {

// An allocation whose commit found the CPU's record changed by an
// interrupt since its read: interrupts back as they were, and it starts
// again. Out of line, so that the commit that succeeds, nearly every one,
// restores and goes on without a flag kept for the retry and tested after
// a shared restore.
[[gnu::noinline]] void *slab_alloc_interrupted(kmem_cache *s, gfp_t gfp, unsigned long flags)
{
	arch_local_irq_restore(flags);
	return slab_alloc(s, gfp);
}

}  // namespace

[[gnu::always_inline]] void *slab_alloc(kmem_cache *s, gfp_t gfp)
{
	slub_cpu_slot *c = s->cpu_slot;
	u32 tid = c->transaction_id;
	void *object = c->cpu_freelist;
	if (!object) {
		object = slab_alloc_slow_path(s, gfp);
	} else {
		void *next = get_freepointer(s, object);
		unsigned long flags = arch_local_irq_save();
		if (unlikely(c->cpu_freelist != object || c->transaction_id != tid))
			return slab_alloc_interrupted(s, gfp, flags);
		c->cpu_freelist = next;
		c->transaction_id = tid + 1;
		arch_local_irq_restore(flags);
	}
	if (object && (gfp & GFP_ZERO))
		memset(object, 0, static_cast<size_t>(s->object_size));
	return object;
}

namespace {

// The commit that succeeds restores and leaves in its own branch: it runs
// straight through, without a flag tested again after a shared restore.
// An unchanged transaction_id means an unchanged cpu_page too: every
// change of the current slab counts in it.
// Written out in kfree_inline as well as in slab_free: the release of a
// socket buffer's data area, the one free every packet takes, skips the
// call, its frame and its return.
[[gnu::always_inline]] inline void slab_free_inline(kmem_cache *s, page *pg, void *object)
{
	for (;;) {
		slub_cpu_slot *c = s->cpu_slot;
		u32 tid = c->transaction_id;
		if (pg != c->cpu_page) {
			slub_free_slow_path(s, pg, object);
			return;
		}
		void *head = c->cpu_freelist;
		set_freepointer(s, object, head);
		unsigned long flags = arch_local_irq_save();
		if (likely(c->cpu_freelist == head && c->transaction_id == tid)) {
			c->cpu_freelist = object;
			c->transaction_id = tid + 1;
			arch_local_irq_restore(flags);
			return;
		}
		arch_local_irq_restore(flags);
	}
}

}  // namespace

void slab_free(kmem_cache *s, page *pg, void *object) { slab_free_inline(s, pg, object); }

void *kmem_cache_alloc(kmem_cache *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	return slab_alloc(s, gfp);
}

[[gnu::always_inline]] void *kmem_cache_alloc_inline(kmem_cache *s, gfp_t gfp) { return slab_alloc(s, gfp); }

[[gnu::always_inline]] void kmem_cache_free_inline(kmem_cache *s, void *object)
{
	slab_free_inline(s, virt_to_head_page(object), object);
}

void kmem_cache_free(kmem_cache *s, void *object)
{
	if (!s)
		return;
	slab_free(s, virt_to_head_page(object), object);
}

[[gnu::always_inline]] void kfree_inline(const void *block)
{
	if (kmalloc_zero_or_null(block))
		return;
	void *object = const_cast<void *>(block);
	page *pg = virt_to_head_page(object);
	if (!page_flag_test(pg, PG_slab)) {
		kmem_pages_free(pg, compound_order(pg));
		return;
	}
	slab_free_inline(slab_owner(pg), pg, object);
}

void kfree(const void *block) { kfree_inline(block); }

int kmem_cache_shrink(kmem_cache *s)
{
	slab_flush_all(s);
	kmem_cache_node *n = s->node_record;
	list_link discard, buckets[32];
	INIT_LIST_HEAD(&discard);
	for (list_link &b : buckets)
		INIT_LIST_HEAD(&b);
	unsigned long flags = arch_local_irq_save();
	for (list_link *l = n->partial_list.next, *next; l != &n->partial_list; l = next) {
		next = l->next;
		page *pg = container_of(l, &page::lru);
		unsigned int inuse = slab_inuse(pg->slab_counters);
		unsigned int free = slab_objects(pg->slab_counters) - inuse;
		if (!inuse) {
			list_move(&pg->lru, &discard);
			n->partial_count--;
		} else if (free >= 1 && free <= 32) {
			list_move(&pg->lru, &buckets[free - 1]);
		}
	}
	// The slabs with fewest free objects come first: they fill up soonest.
	for (int i = 31; i >= 0; i--)
		list_splice(&buckets[i], &n->partial_list);
	arch_local_irq_restore(flags);
	for (list_link *l = discard.next, *next; l != &discard; l = next) {
		next = l->next;
		slab_discard(s, container_of(l, &page::lru));
	}
	return 0;
}

unsigned int kmem_cache_size(kmem_cache *s) { return static_cast<unsigned int>(s->object_size); }

}  // namespace quarn
