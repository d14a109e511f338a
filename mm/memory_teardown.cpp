// Removing page-table entries and page tables, and copying them at fork.
// A teardown gathers the pages it unmaps in batches and releases them only
// after one TLB flush of the whole address space, so that no processor
// access can still reach a page that is being freed; when no more batch
// pages can be had it flushes at once, so teardown never fails for want
// of memory.
#include "atomic_rmw.h"
#include "cacheflush.h"
#include "pagemap.h"
#include "pagevec.h"
#include "rmap.h"
#include "sched.h"
#include "tlbflush.h"
#include "vma_internal.h"
#include "vmstat.h"

namespace quarn {

static_assert(sizeof(page_free_batch) == PAGE_SIZE);

namespace {

void tlb_range_reset(mmu_gather_record *tlb)
{
	if (tlb->fullmm) {
		tlb->start = tlb->end = ~0UL;
	} else {
		tlb->start = TASK_SIZE;
		tlb->end = 0;
	}
}

void tlb_range_adjust(mmu_gather_record *tlb, unsigned long address, unsigned long size)
{
	if (address < tlb->start)
		tlb->start = address;
	if (address + size > tlb->end)
		tlb->end = address + size;
}

// The record's own batch has the header of a batch page and fewer slots.
page_free_batch *local_batch(mmu_gather_record *tlb) { return reinterpret_cast<page_free_batch *>(&tlb->local); }
page **batch_slots(page_free_batch *batch) { return batch->pages; }

bool tlb_next_batch(mmu_gather_record *tlb)
{
	page_free_batch *batch = tlb->active;
	if (batch->next) {
		tlb->active = batch->next;
		return true;
	}
	if (tlb->batch_count == MMU_GATHER_MAX_BATCHES)
		return false;
	auto *fresh = reinterpret_cast<page_free_batch *>(__get_free_page(GFP_NO_WARN));
	if (!fresh)
		return false;
	tlb->batch_count++;
	fresh->next = nullptr;
	fresh->nr = 0;
	fresh->max = PAGE_FREE_BATCH_MAX;
	batch->next = fresh;
	tlb->active = fresh;
	return true;
}

void tlb_flush_tlb_only(mmu_gather_record *tlb)
{
	if (!tlb->end)
		return;
	tlb_flush_mm_by_new_asid(tlb->mm);
	tlb_range_reset(tlb);
}

void mmu_gather_free_pages(mmu_gather_record *tlb)
{
	for (page_free_batch *batch = local_batch(tlb); batch && batch->nr; batch = batch->next) {
		release_pages(batch_slots(batch), static_cast<int>(batch->nr), false);
		batch->nr = 0;
	}
	tlb->active = local_batch(tlb);
}

void zap_pte_range(mmu_gather_record *tlb, vm_area_struct *vma, pgd_t *pgd, unsigned long addr,
		   unsigned long end, zap_details *details)
{
	mm_struct *mm = tlb->mm;
	for (;;) {
		long rss_file = 0, rss_anon = 0, rss_swap = 0;
		bool force_flush = false;
		pte_t *ptep = pte_offset(pgd, addr);
		for (; addr != end; addr += PAGE_SIZE, ptep++) {
			pte_t pte = *ptep;
			if (pte_none(pte))
				continue;
			if (!pte_present(pte)) {
				// There is no swap: such an entry cannot exist.
				if (details)
					continue;
				rss_swap--;
				report_bad_page_map(vma, addr, pte, nullptr);
				pte_clear(ptep);
				continue;
			}
			page *pg = vma_page_of_pte(vma, addr, pte);
			// Only the mapping's own pages go: private copies stay.
			if (details && pg && details->check_mapping != page_cache_mapping_of(pg))
				continue;
			pte_clear(ptep);
			tlb_range_adjust(tlb, addr, PAGE_SIZE);
			if (!pg)
				continue;
			if (page_is_anon(pg)) {
				rss_anon--;
			} else {
				if (pte_dirty(pte)) {
					force_flush = true;
					set_page_dirty(pg);
				}
				if (pte_young(pte) && !(vma->vm_flags & VMA_SEQ_READ))
					mark_page_accessed(pg);
				rss_file--;
			}
			rmap_remove_page(pg);
			if (page_mapcount(pg) < 0)
				report_bad_page_map(vma, addr, pte, pg);
			if (!mmu_gather_add_page(tlb, pg)) {
				force_flush = true;
				addr += PAGE_SIZE;
				break;
			}
		}
		mm->rss_file += rss_file;
		mm->rss_anon += rss_anon;
		mm->rss_swapents += rss_swap;
		if (!force_flush)
			return;
		tlb_flush_tlb_only(tlb);
		mmu_gather_free_pages(tlb);
		if (addr == end)
			return;
	}
}

}  // namespace

void mmu_gather_begin(mmu_gather_record *tlb, mm_struct *mm, unsigned long start, unsigned long end)
{
	tlb->mm = mm;
	tlb->fullmm = start == 0 && end == ~0UL;
	tlb->need_flush_all = false;
	tlb->local.next = nullptr;
	tlb->local.nr = 0;
	tlb->local.max = MMU_GATHER_LOCAL_PAGES;
	tlb->active = local_batch(tlb);
	tlb->batch_count = 0;
	tlb_range_reset(tlb);
}

bool mmu_gather_add_page(mmu_gather_record *tlb, page *pg)
{
	page_free_batch *batch = tlb->active;
	batch_slots(batch)[batch->nr++] = pg;
	if (batch->nr == batch->max) {
		if (!tlb_next_batch(tlb))
			return false;
		batch = tlb->active;
	}
	return batch->max - batch->nr != 0;
}

void mmu_gather_flush(mmu_gather_record *tlb)
{
	tlb_flush_tlb_only(tlb);
	mmu_gather_free_pages(tlb);
}

void mmu_gather_finish(mmu_gather_record *tlb, unsigned long, unsigned long)
{
	mmu_gather_flush(tlb);
	page_free_batch *next;
	for (page_free_batch *batch = tlb->local.next; batch; batch = next) {
		next = batch->next;
		free_page(reinterpret_cast<unsigned long>(batch));
	}
	tlb->local.next = nullptr;
}

void vma_zap_range(mmu_gather_record *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
		   zap_details *details)
{
	if (start < vma->start)
		start = vma->start;
	if (end > vma->end)
		end = vma->end;
	if (start >= end)
		return;
	if (details && !details->check_mapping)
		details = nullptr;
	if (!tlb->fullmm)
		flush_cache_user_range_op(vma, vma->start, vma->end);

	unsigned long addr = start;
	pgd_t *pgd = pgd_offset(vma->mm->page_dir, addr);
	do {
		unsigned long next = pgd_piece_end(addr, end);
		if (!pgd_none(*pgd)) {
			if (pgd_bad(*pgd))
				page_dir_entry_clear_bad(pgd);
			else
				zap_pte_range(tlb, vma, pgd, addr, next, details);
		}
		if (need_resched())
			cond_resched();
		addr = next;
		pgd++;
	} while (addr != end);
}

void vmas_zap_range(mmu_gather_record *tlb, vm_area_struct *vma, unsigned long start, unsigned long end)
{
	for (; vma && vma->start < end; vma = vma->next)
		vma_zap_range(tlb, vma, start, end, nullptr);
}

void vma_zap_range_single(vm_area_struct *vma, unsigned long address, unsigned long size, zap_details *details)
{
	mm_struct *mm = vma->mm;
	unsigned long end = address + size;
	mmu_gather_record tlb;
	lru_pagevecs_drain_local();
	mmu_gather_begin(&tlb, mm, address, end);
	unsigned long rss = static_cast<unsigned long>(mm->rss_file + mm->rss_anon);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
	vma_zap_range(&tlb, vma, address, end, details);
	mmu_gather_finish(&tlb, address, end);
}

void unmap_mapping_range(address_space *mapping, s64 holebegin, s64 holelen, int even_cows)
{
	unsigned long first = static_cast<unsigned long>(holebegin >> PAGE_SHIFT);
	unsigned long count = static_cast<unsigned long>((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);
	s64 hole_end = (holebegin + holelen + static_cast<s64>(PAGE_SIZE) - 1) >> PAGE_SHIFT;
	// To the end of the index space when the hole reaches past it.
	if (hole_end & ~static_cast<s64>(0xffffffff))
		count = 0xffffffffUL - first + 1;
	zap_details details = {even_cows ? nullptr : mapping};
	unsigned long last = first + count - 1;
	if (last < first)
		last = ~0UL;

	mapping_tree_lock_write(mapping);
	rbtree_root *root = mapping_tree_root(mapping);
	for (vm_area_struct *vma = vma_file_tree_first(root, first, last); vma;
	     vma = vma_file_tree_next(vma, first, last)) {
		unsigned long vba = vma->page_offset, vea = vma_last_pgoff(vma);
		unsigned long zba = first > vba ? first : vba;
		unsigned long zea = last < vea ? last : vea;
		unsigned long start = ((zba - vba) << PAGE_SHIFT) + vma->start;
		unsigned long stop = ((zea - vba + 1) << PAGE_SHIFT) + vma->start;
		vma_zap_range_single(vma, start, stop - start, &details);
	}
	mapping_tree_unlock_write(mapping);
}

// ---- Page tables ----------------------------------------------------------------------------

void page_tables_free_range(mmu_gather_record *tlb, unsigned long addr, unsigned long end, unsigned long floor,
			    unsigned long ceiling)
{
	// Only tables that no area below floor or above ceiling still uses.
	addr &= PGDIR_MASK;
	if (addr < floor) {
		addr += PGDIR_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PGDIR_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PGDIR_SIZE;
	if (addr > end - 1)
		return;

	mm_struct *mm = tlb->mm;
	pgd_t *pgd = pgd_offset(mm->page_dir, addr);
	do {
		unsigned long next = pgd_piece_end(addr, end);
		if (!pgd_none(*pgd)) {
			if (pgd_bad(*pgd)) {
				page_dir_entry_clear_bad(pgd);
			} else {
				page *table = virt_to_page_inline(reinterpret_cast<void *>(*pgd));
				*pgd = reinterpret_cast<pgd_t>(invalid_pte_table);
				tlb_range_adjust(tlb, addr, PAGE_SIZE);
				dec_zone_page_state(table, NR_PAGETABLE);
				mm->nr_ptes--;
				if (!mmu_gather_add_page(tlb, table))
					mmu_gather_flush(tlb);
			}
		}
		addr = next;
		pgd++;
	} while (addr != end);
}

namespace {

void vma_unlink_for_free(vm_area_struct *vma)
{
	anon_rmap_unlink_vma(vma);
	address_space *mapping = vma_file_mapping(vma);
	if (mapping) {
		mapping_tree_lock_write(mapping);
		vma_file_unlink_locked(vma);
		mapping_tree_unlock_write(mapping);
	}
}

}  // namespace

void page_tables_free_for_vmas(mmu_gather_record *tlb, vm_area_struct *vma, unsigned long floor,
			       unsigned long ceiling)
{
	while (vma) {
		vm_area_struct *next = vma->next;
		unsigned long addr = vma->start;
		vma_unlink_for_free(vma);
		// Neighbours within one table's reach are freed in one pass.
		while (next && next->start <= vma->end + PGDIR_SIZE) {
			vma = next;
			next = vma->next;
			vma_unlink_for_free(vma);
		}
		page_tables_free_range(tlb, addr, vma->end, floor, next ? next->start : ceiling);
		vma = next;
	}
}

// ---- Fork -------------------------------------------------------------------------------

namespace {

void copy_one_pte(mm_struct *dst_mm, mm_struct *src_mm, pte_t *dst_pte, pte_t *src_pte, vm_area_struct *vma,
		  unsigned long addr, long *rss_file, long *rss_anon, long *rss_swap)
{
	pte_t pte = *src_pte;
	if (!pte_present(pte)) {
		if (list_empty(&dst_mm->mm_list_link))
			list_add(&dst_mm->mm_list_link, &src_mm->mm_list_link);
		(*rss_swap)++;
		set_pte(dst_pte, pte);
		return;
	}
	// Both sides now fault on their first write and copy (or reuse).
	if (vma_flags_cow(vma->vm_flags)) {
		set_pte(src_pte, pte_wrprotect(pte));
		pte = pte_wrprotect(pte);
	}
	if (vma->vm_flags & VMA_SHARED)
		pte = pte_mkclean(pte);
	pte = pte_mkold(pte);
	page *pg = vma_page_of_pte(vma, addr, pte);
	if (pg) {
		get_page(pg);
		rmw_add_fetch(&pg->mapcount, 1, __ATOMIC_RELAXED);
		if (page_is_anon(pg))
			(*rss_anon)++;
		else
			(*rss_file)++;
	}
	set_pte(dst_pte, pte);
}

void copy_pte_range(mm_struct *dst_mm, mm_struct *src_mm, pgd_t *dst_pgd, pgd_t *src_pgd, vm_area_struct *vma,
		    unsigned long addr, unsigned long end)
{
	while (addr != end) {
		long rss_file = 0, rss_anon = 0, rss_swap = 0;
		int progress = 0;
		pte_t *src_pte = pte_offset(src_pgd, addr);
		pte_t *dst_pte = pte_offset(dst_pgd, addr);
		for (; addr != end; addr += PAGE_SIZE, src_pte++, dst_pte++) {
			if (progress >= 32) {
				progress = 0;
				if (need_resched())
					break;
			}
			if (pte_none(*src_pte)) {
				progress++;
				continue;
			}
			copy_one_pte(dst_mm, src_mm, dst_pte, src_pte, vma, addr, &rss_file, &rss_anon, &rss_swap);
			progress += 8;
		}
		dst_mm->rss_file += rss_file;
		dst_mm->rss_anon += rss_anon;
		dst_mm->rss_swapents += rss_swap;
		cond_resched();
	}
}

}  // namespace

int page_tables_copy_for_fork(mm_struct *dst_mm, mm_struct *src_mm, vm_area_struct *vma)
{
	// Areas whose pages a fault can bring back are left to the child's faults.
	if (!(vma->vm_flags & (VMA_HUGETLB | VMA_PFNMAP | VMA_MIXEDMAP)) && !vma->anon_vma)
		return 0;
	unsigned long addr = vma->start, end = vma->end;
	pgd_t *src_pgd = pgd_offset(src_mm->page_dir, addr);
	pgd_t *dst_pgd = pgd_offset(dst_mm->page_dir, addr);
	do {
		unsigned long next = pgd_piece_end(addr, end);
		if (!pgd_none(*src_pgd)) {
			if (pgd_bad(*src_pgd)) {
				page_dir_entry_clear_bad(src_pgd);
			} else {
				if (pgd_none(*dst_pgd) && user_pte_table_alloc(dst_mm, vma, dst_pgd, addr))
					return -ENOMEM;
				copy_pte_range(dst_mm, src_mm, dst_pgd, src_pgd, vma, addr, next);
			}
		}
		addr = next;
		src_pgd++;
		dst_pgd++;
	} while (addr != end);
	return 0;
}

}  // namespace quarn
