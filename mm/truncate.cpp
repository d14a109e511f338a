// Truncation and invalidation: when a file shrinks, has a hole punched,
// is evicted or has its cached contents declared stale, the page cache
// loses the affected pages, their user mappings go, and the partial pages
// at the edges are zeroed. Shadow entries left by reclaim go along the way.
//
// Truncation runs with the inode lock held by its caller and takes each
// page's lock; lookups are lock-free, so every step re-checks the page's
// mapping under the lock. Walks take at most 14 entries at a time and
// offer to reschedule between batches.
#include "backing_dev.h"
#include "blkdev.h"
#include "cacheflush.h"
#include "errno.h"
#include "iov_iter.h"
#include "irqflags.h"
#include "mm.h"
#include "pagemap.h"
#include "pagevec.h"
#include "rmap.h"
#include "sched.h"
#include "shmem_fs.h"
#include "workingset.h"
#include "writeback.h"

namespace quarn {

namespace {

unsigned int batch_size(unsigned long from, unsigned long to_exclusive)
{
	unsigned long want = to_exclusive - from;
	return static_cast<unsigned int>(want < PAGEVEC_SIZE ? want : PAGEVEC_SIZE);
}

// Up to 14 entries, with at most min(end - index, 13) + 1 of them.
unsigned int batch_size_inclusive(unsigned long from, unsigned long last)
{
	unsigned long want = last - from;
	return static_cast<unsigned int>(want < PAGEVEC_SIZE - 1 ? want : PAGEVEC_SIZE - 1) + 1;
}

unsigned int gather(pagevec *pvec, address_space *mapping, unsigned long start, unsigned int nr,
		    unsigned long *indices)
{
	return pagevec_gather_entries(pvec, mapping, start, nr, indices);
}

// Shadow entries hold no reference: only the pages are released.
void release_batch(pagevec *pvec)
{
	pagevec_strip_shadows(pvec);
	pagevec_release(pvec);
}

void zero_page_range_and_invalidate(page *pg, unsigned int from, unsigned int to)
{
	wait_on_page_writeback(pg);
	page_zero(pg, from, to - from);
	__flush_dcache_page(pg);
	if (page_has_private(pg))
		page_invalidate_via_aops(pg, from, to - from);
}

}  // namespace

void page_invalidate_via_aops(page *pg, unsigned int offset, unsigned int length)
{
	const mapping_operations *ops = pg->mapping ? pg->mapping->a_ops : nullptr;
	if (ops && ops->invalidatepage)
		ops->invalidatepage(pg, offset, length);
	else
		block_invalidatepage(pg, offset, length);
}

int truncate_one_page(address_space *mapping, page *pg)
{
	if (page_mapped(pg))
		unmap_mapping_range(mapping, static_cast<s64>(pg->index) << PAGE_SHIFT, PAGE_SIZE, 0);
	if (pg->mapping != mapping)
		return -EIO;
	if (page_has_private(pg))
		page_invalidate_via_aops(pg, 0, PAGE_SIZE);
	// After the invalidation: a file system may dirty the page inside it.
	if (page_test_and_clear_flag(pg, PG_dirty))
		account_page_cleaned(pg, mapping);
	page_clear_flag_atomic(pg, PG_mappedtodisk);
	delete_from_page_cache(pg);
	return 0;
}

int generic_error_remove_page(address_space *mapping, page *pg)
{
	if (!mapping)
		return -EINVAL;
	if (!S_ISREG(mapping->host->mode))
		return -EIO;
	return truncate_one_page(mapping, pg);
}

void page_cache_drop_shadow_entry(address_space *mapping, unsigned long index, void *entry)
{
	// tmpfs keeps its own entries.
	if (shmem_mapping_test(mapping))
		return;
	unsigned long flags = arch_local_irq_save();
	radix_tree_node *node = nullptr;
	void **slot = nullptr;
	radix_tree_head *tree = &mapping->page_tree;
	if (radix_tree_descend_lookup(tree, index, &node, &slot) == entry && slot) {
		*slot = nullptr;
		mapping->nrshadows--;
		if (node) {
			node->count -= 1u << RADIX_TREE_COUNT_SHIFT;
			if (!(node->count >> RADIX_TREE_COUNT_SHIFT) && !list_empty(&node->owner_link))
				list_lru_del(&workingset_shadow_nodes, &node->owner_link);
			radix_tree_prune_and_shrink(tree, node);
		}
	}
	arch_local_irq_restore(flags);
}

void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend)
{
	if (mapping->nrpages == 0 && mapping->nrshadows == 0)
		return;

	unsigned int partial_start = static_cast<unsigned int>(lstart & (PAGE_SIZE - 1));
	unsigned int partial_end = static_cast<unsigned int>((lend + 1) & (PAGE_SIZE - 1));
	unsigned long start = static_cast<unsigned long>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long end = lend == -1 ? ~0UL : static_cast<unsigned long>((lend + 1) >> PAGE_SHIFT);

	pagevec pvec;
	unsigned long indices[PAGEVEC_SIZE];
	pagevec_init(&pvec, 0);

	// First pass: never sleeps on a page; busy pages wait for the second.
	unsigned long index = start;
	while (index < end && gather(&pvec, mapping, index, batch_size(index, end), indices)) {
		for (unsigned int i = 0; i < pvec.nr; i++) {
			page *pg = pvec.pages[i];
			index = indices[i];
			if (index >= end)
				break;
			if (radix_tree_exceptional_entry(pg)) {
				page_cache_drop_shadow_entry(mapping, index, pg);
				continue;
			}
			if (!trylock_page(pg))
				continue;
			if (page_writeback(pg)) {
				unlock_page(pg);
				continue;
			}
			truncate_one_page(mapping, pg);
			unlock_page(pg);
		}
		release_batch(&pvec);
		cond_resched();
		index++;
		if (index == 0)
			break;
	}

	if (partial_start) {
		page *pg = find_lock_page(mapping, start - 1);
		if (pg) {
			unsigned int top = PAGE_SIZE;
			if (start > end) {
				// The whole range lies within this one page.
				top = partial_end;
				partial_end = 0;
			}
			zero_page_range_and_invalidate(pg, partial_start, top);
			unlock_page(pg);
			put_page(pg);
		}
	}
	if (partial_end) {
		page *pg = find_lock_page(mapping, end);
		if (pg) {
			zero_page_range_and_invalidate(pg, 0, partial_end);
			unlock_page(pg);
			put_page(pg);
		}
	}
	// Truncation inside one page: nothing to remove.
	if (start >= end)
		return;

	// Second pass: waits for every page until the range is empty.
	index = start;
	for (;;) {
		cond_resched();
		if (!gather(&pvec, mapping, index, batch_size(index, end), indices)) {
			if (index == start)
				break;
			index = start;
			continue;
		}
		if (index == start && indices[0] >= end) {
			release_batch(&pvec);
			break;
		}
		for (unsigned int i = 0; i < pvec.nr; i++) {
			page *pg = pvec.pages[i];
			index = indices[i];
			if (index >= end) {
				// Pages appeared behind us: start over.
				index = start - 1;
				break;
			}
			if (radix_tree_exceptional_entry(pg)) {
				page_cache_drop_shadow_entry(mapping, index, pg);
				continue;
			}
			lock_page(pg);
			wait_on_page_writeback(pg);
			truncate_one_page(mapping, pg);
			unlock_page(pg);
		}
		release_batch(&pvec);
		index++;
	}
}

void truncate_inode_pages(address_space *mapping, loff_t lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

void truncate_inode_pages_final(address_space *mapping)
{
	// From now on reclaim leaves no shadow entries in this mapping.
	mapping_flag_set(mapping, AS_EXITING);
	unsigned long nrpages = __atomic_load_n(&mapping->nrpages, __ATOMIC_ACQUIRE);
	unsigned long nrshadows = __atomic_load_n(&mapping->nrshadows, __ATOMIC_ACQUIRE);
	if (nrpages || nrshadows) {
		// A tree change that missed the exiting bit has finished once
		// interrupts were off once.
		unsigned long flags = arch_local_irq_save();
		arch_local_irq_restore(flags);
		truncate_inode_pages(mapping, 0);
	}
}

void truncate_pagecache(inode_cache *inode, loff_t newsize)
{
	address_space *mapping = inode->mapping;
	loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
	// Faults may copy pages during the truncation: unmap before and after.
	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, newsize);
	unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(inode_cache *inode, loff_t newsize)
{
	loff_t oldsize = inode->size;
	inode->size = newsize;
	if (newsize > oldsize)
		pagecache_isize_extended(inode, oldsize, newsize);
	truncate_pagecache(inode, newsize);
}

void truncate_pagecache_range(inode_cache *inode, loff_t lstart, loff_t lend)
{
	address_space *mapping = inode->mapping;
	u64 unmap_start = static_cast<u64>((lstart + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1));
	u64 unmap_end = static_cast<u64>(((lend + 1) & ~static_cast<loff_t>(PAGE_SIZE - 1)) - 1);
	if (unmap_end > unmap_start)
		unmap_mapping_range(mapping, static_cast<s64>(unmap_start),
				    static_cast<s64>(1 + unmap_end - unmap_start), 0);
	truncate_inode_pages_range(mapping, lstart, lend);
}

void pagecache_isize_extended(inode_cache *inode, loff_t from, loff_t to)
{
	unsigned long bsize = 1ul << inode->blkbits;
	if (from >= to || bsize == PAGE_SIZE)
		return;
	loff_t rounded = (from + static_cast<loff_t>(bsize) - 1) & ~static_cast<loff_t>(bsize - 1);
	// No hole block arises inside the page.
	if (to <= rounded || !(rounded & static_cast<loff_t>(PAGE_SIZE - 1)))
		return;
	page *pg = find_lock_page(inode->mapping, static_cast<unsigned long>(from >> PAGE_SHIFT));
	if (!pg)
		return;
	// The next write through a mapping faults and lets the file system
	// allocate the block.
	if (page_mkclean(pg))
		set_page_dirty(pg);
	unlock_page(pg);
	put_page(pg);
}

namespace {

// A clean, unlocked, unmapped page leaves the cache the way reclaim takes
// pages: 1 when it was removed.
int invalidate_clean_page(address_space *mapping, page *pg)
{
	if (!mapping)
		return 0;
	if (page_dirty(pg) || page_writeback(pg) || page_mapped(pg))
		return 0;
	if (pg->mapping != mapping)
		return 0;
	if (page_has_private(pg) && !try_to_release_page(pg, 0))
		return 0;
	return page_detach_from_mapping(mapping, pg);
}

// Strict removal for invalidate_inode_pages2_range: 1 when removed.
int invalidate_page_strict(address_space *mapping, page *pg)
{
	if (pg->mapping != mapping)
		return 0;
	if (page_has_private(pg) && !try_to_release_page(pg, GFP_KERNEL))
		return 0;
	unsigned long flags = arch_local_irq_save();
	if (page_dirty(pg)) {
		arch_local_irq_restore(flags);
		return 0;
	}
	page_cache_remove_locked(pg, nullptr);
	arch_local_irq_restore(flags);
	if (mapping->a_ops && mapping->a_ops->freepage)
		mapping->a_ops->freepage(pg);
	put_page(pg);
	return 1;
}

}  // namespace

namespace {

// Every page of [start, end] in batches of 14, shadow entries dropped on
// the way, a reschedule offered between batches.
template <typename PageStep>
void walk_range_pages(address_space *mapping, unsigned long start, unsigned long end, PageStep step)
{
	unsigned long indices[PAGEVEC_SIZE];
	pagevec pvec;
	pagevec_init(&pvec, 0);
	unsigned long index = start;
	while (index <= end && gather(&pvec, mapping, index, batch_size_inclusive(index, end), indices)) {
		for (unsigned int i = 0; i < pvec.nr; i++) {
			page *pg = pvec.pages[i];
			index = indices[i];
			if (index > end)
				break;
			if (radix_tree_exceptional_entry(pg)) {
				page_cache_drop_shadow_entry(mapping, index, pg);
				continue;
			}
			step(pg, index);
		}
		release_batch(&pvec);
		cond_resched();
		index++;
		if (index == 0)
			break;
	}
}

}  // namespace

unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end)
{
	unsigned long count = 0;
	walk_range_pages(mapping, start, end, [&](page *pg, unsigned long) {
		if (!trylock_page(pg))
			return;
		int ret = invalidate_clean_page(mapping, pg);
		unlock_page(pg);
		// A page that stays is moved towards early reclaim.
		if (!ret)
			lru_queue_deactivate_file(pg);
		count += static_cast<unsigned long>(ret);
	});
	return count;
}

int invalidate_inode_pages2_range(address_space *mapping, unsigned long start, unsigned long end)
{
	int ret = 0;
	bool did_range_unmap = false;
	walk_range_pages(mapping, start, end, [&](page *pg, unsigned long index) {
		lock_page(pg);
		if (pg->mapping != mapping) {
			unlock_page(pg);
			return;
		}
		wait_on_page_writeback(pg);
		if (page_mapped(pg)) {
			if (!did_range_unmap) {
				// The rest of the range in one go.
				unmap_mapping_range(mapping, static_cast<s64>(index) << PAGE_SHIFT,
						    static_cast<s64>(end - index + 1) << PAGE_SHIFT, 0);
				did_range_unmap = true;
			} else {
				unmap_mapping_range(mapping, static_cast<s64>(index) << PAGE_SHIFT, PAGE_SIZE, 0);
			}
		}
		int r = 0;
		if (page_dirty(pg) && pg->mapping == mapping && mapping->a_ops && mapping->a_ops->launder_page)
			r = mapping->a_ops->launder_page(pg);
		if (r == 0 && !invalidate_page_strict(mapping, pg))
			r = -EBUSY;
		if (r < 0)
			ret = r;
		unlock_page(pg);
	});
	return ret;
}

int invalidate_inode_pages2(address_space *mapping) { return invalidate_inode_pages2_range(mapping, 0, ~0UL); }

}  // namespace quarn
