// Memory that is not ordinary anonymous or page-cache memory in user
// areas: raw frames (device memory) and single kernel pages, inserted by
// drivers from their mmap operation with mmap_lock held for writing. The
// helpers never replace an entry: an occupied slot gives -EBUSY.
#include "cacheflush.h"
#include "pagevec.h"
#include "rmap.h"
#include "vmalloc.h"
#include "vma_internal.h"

namespace quarn {

namespace {

int vma_insert_page_entry(vm_area_struct *vma, unsigned long addr, page *pg, pte_t prot)
{
	mm_struct *mm = vma->mm;
	if (page_is_anon(pg))
		return -EINVAL;
	__flush_dcache_page(pg);
	pte_t *ptep = pte_lookup_or_alloc(mm, addr, nullptr);
	if (!ptep)
		return -ENOMEM;
	if (!pte_none(*ptep))
		return -EBUSY;
	get_page(pg);
	mm->rss_file++;
	file_rmap_add_page(pg);
	set_pte(ptep, pfn_pte(pfn_of_page(pg), prot));
	return 0;
}

int vma_insert_pfn_entry(vm_area_struct *vma, unsigned long addr, unsigned long pfn, pte_t prot)
{
	pte_t *ptep = pte_lookup_or_alloc(vma->mm, addr, nullptr);
	if (!ptep)
		return -ENOMEM;
	if (!pte_none(*ptep))
		return -EBUSY;
	set_pte(ptep, pfn_pte(pfn, prot));
	update_mmu_cache(vma, addr, ptep);
	return 0;
}

}  // namespace

pte_t *pte_lookup_or_alloc(mm_struct *mm, unsigned long addr, void **)
{
	pgd_t *pgd = pgd_offset(mm->page_dir, addr);
	if (pgd_none(*pgd) && user_pte_table_alloc(mm, nullptr, pgd, addr))
		return nullptr;
	return pte_offset(pgd, addr);
}

int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    unsigned long prot)
{
	mm_struct *mm = vma->mm;
	unsigned long end = addr + page_align(size);
	// A private writable area takes raw frames only as a whole: its
	// offset then tells vma_page_of_pte which frames are the remapped ones.
	if (vma_flags_cow(vma->vm_flags)) {
		if (addr != vma->start || end != vma->end)
			return -EINVAL;
		vma->page_offset = pfn;
	}
	vma->vm_flags |= VMA_IO | VMA_PFNMAP | VMA_DONTEXPAND | VMA_DONTDUMP;

	flush_cache_user_range_op(vma, addr, end);
	do {
		unsigned long next = pgd_piece_end(addr, end);
		pte_t *ptep = pte_lookup_or_alloc(mm, addr, nullptr);
		if (!ptep)
			return -ENOMEM;
		for (; addr != next; addr += PAGE_SIZE, ptep++, pfn++)
			set_pte(ptep, pfn_pte(pfn, static_cast<pte_t>(prot)));
	} while (addr != end);
	return 0;
}

int vm_iomap_memory(vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
	if (start + len < start)
		return -EINVAL;
	len += start & ~PAGE_MASK;
	unsigned long pfn = start >> PAGE_SHIFT;
	unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
	if (pfn + pages < pfn)
		return -EINVAL;
	// The area's offset skips pages of the memory.
	if (vma->page_offset > pages)
		return -EINVAL;
	pfn += vma->page_offset;
	pages -= vma->page_offset;
	unsigned long vm_len = vma->end - vma->start;
	if (vm_len >> PAGE_SHIFT > pages)
		return -EINVAL;
	return remap_pfn_range(vma, vma->start, pfn, vm_len, vma->page_prot);
}

int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg)
{
	if (addr < vma->start || addr >= vma->end)
		return -EFAULT;
	if (!pg->_count)
		return -EINVAL;
	if (!(vma->vm_flags & VMA_MIXEDMAP))
		vma->vm_flags |= VMA_MIXEDMAP;
	return vma_insert_page_entry(vma, addr, pg, static_cast<pte_t>(vma->page_prot));
}

int vm_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	if (addr < vma->start || addr >= vma->end)
		return -EFAULT;
	return vma_insert_pfn_entry(vma, addr, pfn, static_cast<pte_t>(vma->page_prot));
}

int vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	if (addr < vma->start || addr >= vma->end)
		return -EFAULT;
	if (pfn < max_mapnr)
		return vma_insert_page_entry(vma, addr, page_of_pfn(pfn), static_cast<pte_t>(vma->page_prot));
	return vma_insert_pfn_entry(vma, addr, pfn, static_cast<pte_t>(vma->page_prot));
}

int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
	unsigned long end = addr + size;
	if (addr >= end)
		return 0;
	pgd_t *pgd = pgd_offset(mm->page_dir, addr);
	do {
		unsigned long next = pgd_piece_end(addr, end);
		if (pgd_none(*pgd)) {
			int err = mm == &initial_mm ? kernel_pte_table_alloc(pgd, addr)
						    : user_pte_table_alloc(mm, nullptr, pgd, addr);
			if (err)
				return -ENOMEM;
		}
		pte_t *ptep = pte_offset(pgd, addr);
		unsigned long table = *pgd;
		for (; addr != next; addr += PAGE_SIZE, ptep++) {
			int err = fn(ptep, table, addr, data);
			if (err)
				return err;
		}
		pgd++;
	} while (addr != end);
	return 0;
}

int follow_pfn(vm_area_struct *vma, unsigned long addr, unsigned long *pfn)
{
	if (!(vma->vm_flags & (VMA_IO | VMA_PFNMAP)))
		return -EINVAL;
	pgd_t *pgd = pgd_offset(vma->mm->page_dir, addr);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return -EINVAL;
	pte_t pte = *pte_offset(pgd, addr);
	if (!pte_present(pte))
		return -EINVAL;
	*pfn = pte_pfn(pte);
	return 0;
}

int zap_vma_ptes(vm_area_struct *vma, unsigned long addr, unsigned long size)
{
	if (addr < vma->start || addr + size > vma->end || !(vma->vm_flags & VMA_PFNMAP))
		return -1;
	vma_zap_range_single(vma, addr, size, nullptr);
	return 0;
}

}  // namespace quarn
