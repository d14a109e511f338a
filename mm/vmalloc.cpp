// The mapped kernel area: address ranges kept in a tree and an address-
// ordered list, freed lazily and purged in batches with one TLB flush per
// batch; regions mapped page by page for vmalloc and vmap; and short
// mappings carved from 4 MiB blocks.
#include "cacheflush.h"
#include "errno.h"
#include "err.h"
#include "internal.h"
#include "irqflags.h"
#include "list.h"
#include "llist.h"
#include "mm.h"
#include "mm_types.h"
#include "preempt.h"
#include "printk.h"
#include "radix_tree.h"
#include "rbtree.h"
#include "rcupdate.h"
#include "sched.h"
#include "shrinker.h"
#include "slab.h"
#include "string.h"
#include "task_state.h"
#include "tlbflush.h"
#include "vmalloc.h"

namespace quarn {

namespace {

constexpr u32 RANGE_LAZY_FREE = 0x1;
constexpr u32 RANGE_LAZY_FREEING = 0x2;
constexpr u32 RANGE_HAS_AREA = 0x4;
// The bits of a caller's mask that apply to the records.
constexpr gfp_t GFP_RECLAIM_BITS = 0x13ef0;
constexpr unsigned long LAZY_MAX_PAGES = 8192;
constexpr unsigned long VMAP_BLOCK_PAGES = 1024;
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BLOCK_PAGES * PAGE_SIZE;
constexpr unsigned int VMAP_MAX_ALLOC = 32;

struct vmap_area {
	unsigned long range_start;
	unsigned long range_end;
	u32 range_flags;
	rbtree_node range_tree_node;
	list_link order_link;
	list_link purge_link;
	vm_area *area;
	rcu_head rcu_record;
};

struct vmap_block {
	vmap_area *block_range;
	unsigned long pages_left;
	unsigned long dirty_pages;
	unsigned long dirty_min, dirty_max;
	list_link free_link;
	rcu_head rcu_record;
	list_link purge_link;
};

rbtree_root vmap_area_tree = RB_ROOT;
LIST_HEAD(vmap_area_order_list);
rbtree_node *search_cache_node;
unsigned long cache_hole_size;
unsigned long cache_start;
unsigned long cache_align;
unsigned long vmap_lazy_pages;
// The ranges behind vmap_lazy_pages: their records wait for the purge.
unsigned long vmap_lazy_ranges;
radix_tree_head vmap_block_tree;
LIST_HEAD(vmap_block_free_list);
llist_anchor vfree_deferred_list;
bool vmalloc_initialized;
vm_area *early_list;
unsigned long early_offset;

vmap_area *range_of(rbtree_node *node) { return container_of(node, &vmap_area::range_tree_node); }
vmap_area *range_at(list_link *link) { return container_of(link, &vmap_area::order_link); }

void range_record_free(rcu_head *head) { kfree(container_of(head, &vmap_area::rcu_record)); }
void block_record_free(rcu_head *head) { kfree(container_of(head, &vmap_block::rcu_record)); }

vmap_area *range_find(unsigned long addr)
{
	rbtree_node *n = vmap_area_tree.rb_node;
	while (n) {
		vmap_area *va = range_of(n);
		if (addr < va->range_start)
			n = n->rb_left;
		else if (addr >= va->range_end)
			n = n->rb_right;
		else
			return va;
	}
	return nullptr;
}

void range_insert(vmap_area *va)
{
	rbtree_node **p = &vmap_area_tree.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		vmap_area *tmp = range_of(parent);
		if (va->range_start < tmp->range_end)
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&va->range_tree_node, parent, p);
	rb_insert_color(&va->range_tree_node, &vmap_area_tree);
	rbtree_node *prev = rb_prev(&va->range_tree_node);
	if (prev)
		list_add(&va->order_link, &range_of(prev)->order_link);
	else
		list_add(&va->order_link, &vmap_area_order_list);
}

void range_release(vmap_area *va)
{
	if (search_cache_node) {
		if (va->range_end < cache_start) {
			search_cache_node = nullptr;
		} else if (va->range_start <= range_of(search_cache_node)->range_start) {
			search_cache_node = rb_prev(&va->range_tree_node);
		}
	}
	rb_erase(&va->range_tree_node, &vmap_area_tree);
	RB_CLEAR_NODE(&va->range_tree_node);
	list_del(&va->order_link);
	call_rcu_sched(&va->rcu_record, range_record_free);
}

void block_release(vmap_block *vb);

// Retires the blocks whose remaining free space is only dirty pages that
// a purge could reclaim.
void purge_fragmented_blocks()
{
	for (list_link *l = vmap_block_free_list.next, *next; l != &vmap_block_free_list; l = next) {
		next = l->next;
		vmap_block *vb = container_of(l, &vmap_block::free_link);
		if (vb->pages_left + vb->dirty_pages != VMAP_BLOCK_PAGES || vb->dirty_pages == VMAP_BLOCK_PAGES)
			continue;
		vb->pages_left = 0;
		vb->dirty_pages = VMAP_BLOCK_PAGES;
		vb->dirty_min = 0;
		vb->dirty_max = VMAP_BLOCK_PAGES;
		list_del(&vb->free_link);
		block_release(vb);
	}
}

void vmap_lazy_purge(unsigned long *start, unsigned long *end, bool sync, bool force_flush)
{
	if (sync)
		purge_fragmented_blocks();
	LIST_HEAD(batch);
	unsigned long nr = 0;
	for (list_link *l = vmap_area_order_list.next; l != &vmap_area_order_list; l = l->next) {
		vmap_area *va = range_at(l);
		if (!(va->range_flags & RANGE_LAZY_FREE))
			continue;
		if (va->range_start < *start)
			*start = va->range_start;
		if (va->range_end > *end)
			*end = va->range_end;
		nr += (va->range_end - va->range_start) >> PAGE_SHIFT;
		vmap_lazy_ranges--;
		list_add_tail(&va->purge_link, &batch);
		va->range_flags = (va->range_flags | RANGE_LAZY_FREEING) & ~RANGE_LAZY_FREE;
	}
	vmap_lazy_pages -= nr;
	if (nr || force_flush)
		tlb_flush_kernel_range(*start, *end);
	for (list_link *l = batch.next, *next; l != &batch; l = next) {
		next = l->next;
		range_release(container_of(l, &vmap_area::purge_link));
	}
}

void purge_all_lazy()
{
	unsigned long start = ~0UL, end = 0;
	vmap_lazy_purge(&start, &end, true, false);
}

// Reserves [addr, addr + size) in [vstart, vend) at the given alignment:
// the search continues where the last one ended while that can fit.
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
			   gfp_t gfp)
{
	auto *va = static_cast<vmap_area *>(kmalloc(sizeof(vmap_area), gfp & GFP_RECLAIM_BITS));
	if (!va)
		return ERR_PTR<vmap_area>(-ENOMEM);
	bool purged = false;
	for (;;) {
		unsigned long addr;
		vmap_area *first = nullptr;
		if (!search_cache_node || size < cache_hole_size || vstart < cache_start || align < cache_align) {
			cache_hole_size = 0;
			search_cache_node = nullptr;
		}
		cache_start = vstart;
		cache_align = align;
		bool overflow = false;
		if (search_cache_node) {
			first = range_of(search_cache_node);
			addr = round_up_to(first->range_end, align);
			if (addr < vstart) {
				cache_hole_size = 0;
				search_cache_node = nullptr;
			}
		}
		if (!search_cache_node) {
			addr = round_up_to(vstart, align);
			first = nullptr;
			if (addr + size < addr) {
				overflow = true;
			} else {
				rbtree_node *n = vmap_area_tree.rb_node;
				while (n) {
					vmap_area *tmp = range_of(n);
					if (tmp->range_end >= addr) {
						first = tmp;
						if (tmp->range_start <= addr)
							break;
						n = n->rb_left;
					} else {
						n = n->rb_right;
					}
				}
			}
		} else if (addr + size < addr) {
			overflow = true;
		}
		while (!overflow && first && addr + size > first->range_start && addr + size <= vend) {
			if (addr + cache_hole_size < first->range_start)
				cache_hole_size = first->range_start - addr;
			addr = round_up_to(first->range_end, align);
			if (addr + size < addr) {
				overflow = true;
				break;
			}
			if (list_is_last(&first->order_link, &vmap_area_order_list))
				break;
			first = range_at(first->order_link.next);
		}
		if (!overflow && addr + size <= vend && addr + size > addr) {
			va->range_start = addr;
			va->range_end = addr + size;
			va->range_flags = 0;
			va->area = nullptr;
			range_insert(va);
			search_cache_node = &va->range_tree_node;
			return va;
		}
		if (!purged) {
			purge_all_lazy();
			purged = true;
			continue;
		}
		if (printk_ratelimit())
			pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n", size);
		kfree(va);
		return ERR_PTR<vmap_area>(-EBUSY);
	}
}

void range_free_lazy(vmap_area *va)
{
	va->range_flags |= RANGE_LAZY_FREE;
	vmap_lazy_ranges++;
	vmap_lazy_pages += (va->range_end - va->range_start) >> PAGE_SHIFT;
	if (vmap_lazy_pages > LAZY_MAX_PAGES) {
		unsigned long start = ~0UL, end = 0;
		vmap_lazy_purge(&start, &end, false, false);
	}
}

// The lazily freed ranges under memory pressure: up to 8192 pages of them
// wait for their batch, each with its record (kmalloc-128), which on a
// board of 32 MiB is up to half a megabyte of unreclaimable slab that
// reclaim could not reach; reclaim and "drop_caches" purge them early.
unsigned long vmap_lazy_count(shrinker *, shrink_request *) { return vmap_lazy_ranges; }

unsigned long vmap_lazy_scan(shrinker *, shrink_request *)
{
	unsigned long ranges = vmap_lazy_ranges;
	unsigned long start = ~0UL, end = 0;
	vmap_lazy_purge(&start, &end, false, false);
	return ranges;
}

shrinker vmap_lazy_shrinker = {vmap_lazy_count, vmap_lazy_scan, DEFAULT_SEEKS, 0, 0, {}, nullptr};

void pte_range_clear(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		pgd_t *dir = pgd_offset(kernel_reference_page_directory, addr);
		if (pgd_none(*dir)) {
			addr = (addr & PGDIR_MASK) + PGDIR_SIZE - PAGE_SIZE;
			if (addr + PAGE_SIZE < addr)
				break;
			continue;
		}
		pte_t *pte = pte_offset(dir, addr);
		// Keep the global bit: the pair partner may still be mapped.
		*pte = *pte & _PAGE_GLOBAL;
	}
}

// Maps pages[0..] at [start, end); the pages mapped, or -ENOMEM.
long vmap_range_map(unsigned long start, unsigned long end, pte_t prot, page **pages)
{
	long nr = 0;
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, nr++) {
		pgd_t *dir = pgd_offset(kernel_reference_page_directory, addr);
		if (pgd_none(*dir) && kernel_pte_table_alloc(dir, addr))
			return -ENOMEM;
		pte_t *pte = pte_offset(dir, addr);
		page *pg = pages[nr];
		if (!pte_none(*pte) || !pg)
			return -ENOMEM;
		set_pte(pte, pfn_pte(pfn_of_page(pg), prot));
	}
	return nr;
}

void cache_hook_vmap(unsigned long start, unsigned long end)
{
	if (flush_cache_vmap_op)
		flush_cache_vmap_op(start, end);
}

void cache_hook_vunmap(unsigned long start, unsigned long end)
{
	if (flush_cache_vunmap_op)
		flush_cache_vunmap_op(start, end);
}

vm_area *vm_area_reserve_node(unsigned long size, unsigned long align, u32 flags, unsigned long start,
			      unsigned long end, gfp_t gfp, const void *caller)
{
	if (flags & AREA_IOREMAP) {
		int bits = size ? 32 - __builtin_clzl(size) : 0;
		bits = bits < 12 ? 12 : bits > 19 ? 19 : bits;
		align = 1UL << bits;
	}
	size = round_up_to(size, PAGE_SIZE);
	if (!size)
		return nullptr;
	auto *area = static_cast<vm_area *>(kmalloc(sizeof(vm_area), (gfp & GFP_RECLAIM_BITS) | GFP_ZERO));
	if (!area)
		return nullptr;
	if (!(flags & AREA_NO_GUARD))
		size += PAGE_SIZE;
	vmap_area *va = alloc_vmap_area(size, align, start, end, gfp);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	area->flags = flags;
	area->address = reinterpret_cast<void *>(va->range_start);
	area->size = va->range_end - va->range_start;
	area->caller = caller;
	va->area = area;
	va->range_flags |= RANGE_HAS_AREA;
	return area;
}

void vmalloc_area_unmap(const void *addr, bool with_pages)
{
	if (!addr || (reinterpret_cast<uintptr_t>(addr) & (PAGE_SIZE - 1)))
		return;
	vm_area *area = vmalloc_area_detach(addr);
	if (!area)
		return;
	if (with_pages) {
		for (unsigned int i = 0; i < area->page_count; i++)
			if (area->page_array[i])
				__free_pages(area->page_array[i], 0);
		if (area->flags & AREA_PAGE_ARRAY_VMALLOCED)
			vfree(area->page_array);
		else
			kfree(area->page_array);
	}
	kfree(area);
}

void vfree_deferred_run()
{
	llist_entry *n = llist_del_all(&vfree_deferred_list);
	while (n) {
		llist_entry *next = n->next;
		vmalloc_area_unmap(n, true);
		n = next;
	}
}

void *vmalloc_in_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end, gfp_t gfp,
		       pte_t prot, u32 flags, const void *caller)
{
	unsigned long real_size = size;
	size = round_up_to(size, PAGE_SIZE);
	if (!size || (size >> PAGE_SHIFT) > totalram_pages) {
		warn_alloc_failed(gfp, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
		return nullptr;
	}
	vm_area *area = vm_area_reserve_node(size, align, AREA_ALLOC | AREA_UNINITIALIZED | flags, start, end, gfp, caller);
	if (!area) {
		warn_alloc_failed(gfp, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
		return nullptr;
	}
	unsigned int pages = static_cast<unsigned int>((area->size - ((flags & AREA_NO_GUARD) ? 0 : PAGE_SIZE)) >> PAGE_SHIFT);
	size_t array_bytes = pages * sizeof(page *);
	gfp_t nested = (gfp & GFP_RECLAIM_BITS) | GFP_ZERO;
	if (array_bytes > PAGE_SIZE) {
		area->page_array = static_cast<page **>(__vmalloc(array_bytes, nested | GFP_ZONE_HIGH, kernel_page_prot()));
		area->flags |= AREA_PAGE_ARRAY_VMALLOCED;
	} else {
		area->page_array = static_cast<page **>(__kmalloc(array_bytes, nested));
	}
	if (!area->page_array) {
		vmalloc_area_detach(area->address);
		kfree(area);
		return nullptr;
	}
	bool may_sleep = gfp & GFP_MAY_SLEEP;
	for (unsigned int i = 0; i < pages; i++) {
		page *pg = __alloc_pages_nodemask(gfp | GFP_NO_WARN, 0, node_zonelist(0, gfp), nullptr);
		if (!pg) {
			area->page_count = i;
			goto fail;
		}
		area->page_array[i] = pg;
		if (may_sleep)
			mm_cond_resched();
	}
	area->page_count = pages;
	if (map_vm_area(area, prot, area->page_array))
		goto fail;
	area->flags &= ~AREA_UNINITIALIZED;
	return area->address;
fail:
	warn_alloc_failed(gfp, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
			  static_cast<long>(area->page_count) * static_cast<long>(PAGE_SIZE), static_cast<long>(area->size));
	vfree(area->address);
	return nullptr;
}

vmap_block *block_create(unsigned int order, unsigned long *addr)
{
	auto *vb = static_cast<vmap_block *>(kmalloc(sizeof(vmap_block), GFP_STANDARD));
	if (!vb)
		return ERR_PTR<vmap_block>(-ENOMEM);
	vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, GFP_STANDARD);
	if (IS_ERR(va)) {
		kfree(vb);
		return ERR_PTR<vmap_block>(PTR_ERR(va));
	}
	int err = radix_tree_preload(GFP_STANDARD);
	if (err) {
		kfree(vb);
		range_release(va);
		return ERR_PTR<vmap_block>(err);
	}
	vb->block_range = va;
	vb->pages_left = VMAP_BLOCK_PAGES - (1UL << order);
	vb->dirty_pages = 0;
	vb->dirty_min = VMAP_BLOCK_PAGES;
	vb->dirty_max = 0;
	radix_tree_insert(&vmap_block_tree, (va->range_start - VMALLOC_START) / VMAP_BLOCK_SIZE, vb);
	radix_tree_preload_end();
	list_add_tail(&vb->free_link, &vmap_block_free_list);
	*addr = va->range_start;
	return vb;
}

void block_release(vmap_block *vb)
{
	unsigned long index = (vb->block_range->range_start - VMALLOC_START) / VMAP_BLOCK_SIZE;
	radix_tree_delete(&vmap_block_tree, index);
	range_free_lazy(vb->block_range);
	call_rcu_sched(&vb->rcu_record, block_record_free);
}

void *block_alloc(unsigned long size)
{
	unsigned int order = size_to_order(size);
	for (list_link *l = vmap_block_free_list.next; l != &vmap_block_free_list; l = l->next) {
		vmap_block *vb = container_of(l, &vmap_block::free_link);
		if (vb->pages_left < (1UL << order))
			continue;
		unsigned long addr = vb->block_range->range_start + (VMAP_BLOCK_PAGES - vb->pages_left) * PAGE_SIZE;
		vb->pages_left -= 1UL << order;
		if (!vb->pages_left)
			list_del(&vb->free_link);
		return reinterpret_cast<void *>(addr);
	}
	unsigned long addr;
	vmap_block *vb = block_create(order, &addr);
	if (IS_ERR(vb))
		return nullptr;
	return reinterpret_cast<void *>(addr);
}

void block_free(unsigned long addr, unsigned long size)
{
	unsigned int order = size_to_order(size);
	unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
	auto *vb = static_cast<vmap_block *>(radix_tree_lookup(&vmap_block_tree, (addr - VMALLOC_START) / VMAP_BLOCK_SIZE));
	if (!vb)
		return;
	pte_range_clear(addr, addr + size);
	if (offset < vb->dirty_min)
		vb->dirty_min = offset;
	if (offset + (1UL << order) > vb->dirty_max)
		vb->dirty_max = offset + (1UL << order);
	vb->dirty_pages += 1UL << order;
	if (vb->dirty_pages == VMAP_BLOCK_PAGES)
		block_release(vb);
}

int fill_pte_pointers(vm_area *area, pte_t **ptes)
{
	unsigned long start = reinterpret_cast<unsigned long>(area->address);
	unsigned long end = start + area->size;
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		pgd_t *dir = pgd_offset(kernel_reference_page_directory, addr);
		if (pgd_none(*dir) && kernel_pte_table_alloc(dir, addr))
			return -ENOMEM;
		if (ptes)
			*ptes++ = pte_offset(dir, addr);
	}
	return 0;
}

}  // namespace

pte_t kernel_page_prot()
{
	return _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_GLOBAL | _PAGE_VALID |
	       _PAGE_DIRTY | static_cast<pte_t>(_page_cachable_default);
}

int kernel_pte_table_alloc(pgd_t *entry, unsigned long)
{
	unsigned long table = get_zeroed_page(GFP_STANDARD);
	if (!table)
		return -ENOMEM;
	unsigned long flags = arch_local_irq_save();
	if (pgd_none(*entry)) {
		*entry = table;
		table = 0;
	}
	arch_local_irq_restore(flags);
	if (table)
		free_page(table);
	return 0;
}

void *__vmalloc(unsigned long size, gfp_t gfp, pte_t prot)
{
	return vmalloc_in_range(size, 1, VMALLOC_START, VMALLOC_END, gfp, prot, 0, __builtin_return_address(0));
}

void *vmalloc(unsigned long size)
{
	return vmalloc_in_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_STANDARD | GFP_ZONE_HIGH, kernel_page_prot(), 0,
				__builtin_return_address(0));
}

void *vzalloc(unsigned long size)
{
	return vmalloc_in_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_STANDARD | GFP_ZONE_HIGH | GFP_ZERO,
				kernel_page_prot(), 0, __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int) { return vmalloc(size); }
void *vzalloc_node(unsigned long size, int) { return vzalloc(size); }

void *vmalloc_32(unsigned long size)
{
	return vmalloc_in_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_STANDARD, kernel_page_prot(), 0,
				__builtin_return_address(0));
}

void *vmalloc_user(unsigned long size)
{
	return vmalloc_in_range(size, 0x40000, VMALLOC_START, VMALLOC_END, GFP_STANDARD | GFP_ZONE_HIGH | GFP_ZERO,
				kernel_page_prot(), AREA_USERMAP, __builtin_return_address(0));
}

void *vmalloc_32_user(unsigned long size)
{
	return vmalloc_in_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_STANDARD | GFP_ZERO, kernel_page_prot(),
				AREA_USERMAP, __builtin_return_address(0));
}

void vfree(const void *addr)
{
	if (!addr)
		return;
	if (mm_in_interrupt()) {
		// The region's first word links it into the deferred list.
		auto *entry = static_cast<llist_entry *>(const_cast<void *>(addr));
		if (llist_add(entry, &vfree_deferred_list))
			mm_schedule_vfree_work(vfree_deferred_run);
		return;
	}
	vmalloc_area_unmap(addr, true);
}

void *vmap(page **pages, unsigned int count, u32 flags, pte_t prot)
{
	if (count > totalram_pages)
		return nullptr;
	vm_area *area = vm_area_reserve_caller(static_cast<unsigned long>(count) << PAGE_SHIFT, flags,
					       __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (map_vm_area(area, prot, pages)) {
		vunmap(area->address);
		return nullptr;
	}
	return area->address;
}

void vunmap(const void *addr) { vmalloc_area_unmap(addr, false); }

void *vm_map_ram(page **pages, unsigned int count, int, pte_t prot)
{
	unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
	void *mem;
	if (count <= VMAP_MAX_ALLOC) {
		mem = block_alloc(size);
		if (!mem)
			return nullptr;
	} else {
		vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, GFP_STANDARD);
		if (IS_ERR(va))
			return nullptr;
		mem = reinterpret_cast<void *>(va->range_start);
	}
	unsigned long addr = reinterpret_cast<unsigned long>(mem);
	if (vmap_range_map(addr, addr + size, prot, pages) < 0) {
		vm_unmap_ram(mem, count);
		return nullptr;
	}
	cache_hook_vmap(addr, addr + size);
	return mem;
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long addr = reinterpret_cast<unsigned long>(mem);
	unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
	cache_hook_vunmap(addr, addr + size);
	if (count <= VMAP_MAX_ALLOC) {
		block_free(addr, size);
		return;
	}
	vmap_area *va = range_find(addr);
	if (!va)
		return;
	pte_range_clear(va->range_start, va->range_end);
	range_free_lazy(va);
}

void vm_unmap_aliases()
{
	if (!vmalloc_initialized)
		return;
	unsigned long start = ~0UL, end = 0;
	bool flush = false;
	for (list_link *l = vmap_block_free_list.next; l != &vmap_block_free_list; l = l->next) {
		vmap_block *vb = container_of(l, &vmap_block::free_link);
		if (!vb->dirty_pages)
			continue;
		unsigned long base = vb->block_range->range_start;
		if (base + vb->dirty_min * PAGE_SIZE < start)
			start = base + vb->dirty_min * PAGE_SIZE;
		if (base + vb->dirty_max * PAGE_SIZE > end)
			end = base + vb->dirty_max * PAGE_SIZE;
		flush = true;
	}
	vmap_lazy_purge(&start, &end, true, flush);
}

vm_area *__get_vm_area(unsigned long size, u32 flags, unsigned long start, unsigned long end)
{
	return vm_area_reserve_node(size, 1, flags, start, end, GFP_STANDARD, __builtin_return_address(0));
}

vm_area *vmalloc_area_reserve_for_caller(unsigned long size, u32 flags)
{
	return vm_area_reserve_node(size, 1, flags, VMALLOC_START, VMALLOC_END, GFP_STANDARD,
				    __builtin_return_address(0));
}

vm_area *vmalloc_area_reserve_for_caller(unsigned long size, u32 flags, const void *caller)
{
	return vm_area_reserve_caller(size, flags, caller);
}

vm_area *vm_area_reserve_caller(unsigned long size, u32 flags, const void *caller)
{
	return vm_area_reserve_node(size, 1, flags, VMALLOC_START, VMALLOC_END, GFP_STANDARD, caller);
}

vm_area *vm_area_find(const void *addr)
{
	vmap_area *va = range_find(reinterpret_cast<unsigned long>(addr));
	if (va && (va->range_flags & RANGE_HAS_AREA))
		return va->area;
	return nullptr;
}

vm_area *vmalloc_area_detach(const void *addr)
{
	vmap_area *va = range_find(reinterpret_cast<unsigned long>(addr));
	if (!va || !(va->range_flags & RANGE_HAS_AREA))
		return nullptr;
	vm_area *area = va->area;
	va->area = nullptr;
	va->range_flags &= ~RANGE_HAS_AREA;
	cache_hook_vunmap(va->range_start, va->range_end);
	pte_range_clear(va->range_start, va->range_end);
	range_free_lazy(va);
	area->size -= PAGE_SIZE;
	return area;
}

int map_vm_area(vm_area *area, pte_t prot, page **pages)
{
	unsigned long start = reinterpret_cast<unsigned long>(area->address);
	unsigned long end = start + area->size - ((area->flags & AREA_NO_GUARD) ? 0 : PAGE_SIZE);
	long err = vmap_range_map(start, end, prot, pages);
	cache_hook_vmap(start, end);
	return err < 0 ? static_cast<int>(err) : 0;
}

void free_vm_area(vm_area *area)
{
	vm_area *ret = vmalloc_area_detach(area->address);
	(void)ret;
	kfree(area);
}

vm_area *alloc_vm_area(unsigned long size, pte_t **ptes)
{
	vm_area *area = vm_area_reserve_caller(size, AREA_IOREMAP, __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (fill_pte_pointers(area, ptes)) {
		free_vm_area(area);
		return nullptr;
	}
	return area;
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size) { pte_range_clear(addr, addr + size); }

void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	cache_hook_vunmap(addr, addr + size);
	pte_range_clear(addr, addr + size);
	tlb_flush_kernel_range(addr, addr + size);
}

int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long size)
{
	size = round_up_to(size, PAGE_SIZE);
	unsigned long k = reinterpret_cast<unsigned long>(kaddr);
	if ((uaddr & (PAGE_SIZE - 1)) || (k & (PAGE_SIZE - 1)))
		return -EINVAL;
	vm_area *area = vm_area_find(kaddr);
	if (!area || !(area->flags & AREA_USERMAP))
		return -EINVAL;
	unsigned long area_start = reinterpret_cast<unsigned long>(area->address);
	if (k + size < k || k + size > area_start + area->size - PAGE_SIZE)
		return -EINVAL;
	for (unsigned long done = 0; done < size; done += PAGE_SIZE) {
		int ret = vm_insert_page(vma, uaddr + done, vmalloc_to_page(reinterpret_cast<void *>(k + done)));
		if (ret)
			return ret;
	}
	vma->vm_flags |= 0x4040000;
	return 0;
}

int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	return remap_vmalloc_range_partial(vma, vma->start, static_cast<char *>(addr) + (pgoff << PAGE_SHIFT),
					   vma->end - vma->start);
}

page *vmalloc_to_page(const void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	pgd_t *dir = pgd_offset(kernel_reference_page_directory, a);
	if (pgd_none(*dir))
		return nullptr;
	pte_t pte = *pte_offset(dir, a);
	if (!pte_present(pte))
		return nullptr;
	return page_of_pfn(pte_pfn(pte));
}

unsigned long vmalloc_to_pfn(const void *addr)
{
	page *pg = vmalloc_to_page(addr);
	return pg ? pfn_of_page(pg) : 0;
}

void vmalloc_usage_summary(unsigned long *used, unsigned long *largest_chunk)
{
	*used = 0;
	*largest_chunk = 0;
	unsigned long prev_end = VMALLOC_START;
	for (list_link *l = vmap_area_order_list.next; l != &vmap_area_order_list; l = l->next) {
		vmap_area *va = range_at(l);
		if (va->range_start < VMALLOC_START)
			continue;
		if (va->range_start >= VMALLOC_END)
			break;
		if (va->range_flags & (RANGE_LAZY_FREE | RANGE_LAZY_FREEING))
			continue;
		*used += va->range_end - va->range_start;
		if (va->range_start - prev_end > *largest_chunk)
			*largest_chunk = va->range_start - prev_end;
		prev_end = va->range_end;
	}
	if (VMALLOC_END - prev_end > *largest_chunk)
		*largest_chunk = VMALLOC_END - prev_end;
}

void vmalloc_mappings_sync_noop() {}

void vm_area_early_reserve(vm_area *area, unsigned long align)
{
	unsigned long addr = round_up_to(VMALLOC_START + early_offset, align);
	early_offset = round_up_to(addr + area->size, PAGE_SIZE) - VMALLOC_START;
	area->address = reinterpret_cast<void *>(addr);
	vm_area_early_insert(area);
}

void vm_area_early_insert(vm_area *area)
{
	vm_area **p = &early_list;
	while (*p && (*p)->address < area->address)
		p = &(*p)->next;
	area->next = *p;
	*p = area;
}

void vmalloc_boot_init()
{
	INIT_LIST_HEAD(&vmap_block_free_list);
	INIT_RADIX_TREE(&vmap_block_tree, GFP_NONBLOCKING);
	init_llist_head(&vfree_deferred_list);
	for (vm_area *area = early_list; area; area = area->next) {
		auto *va = static_cast<vmap_area *>(kmalloc(sizeof(vmap_area), GFP_ZERO));
		va->range_flags = RANGE_HAS_AREA;
		va->range_start = reinterpret_cast<unsigned long>(area->address);
		va->range_end = va->range_start + area->size;
		va->area = area;
		range_insert(va);
	}
	vmalloc_initialized = true;
	register_shrinker(&vmap_lazy_shrinker);
}

}  // namespace quarn
