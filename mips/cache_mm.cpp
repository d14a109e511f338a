// Cache maintenance for user address spaces: what must be written back or
// invalidated when user mappings change, and when a user page is written
// through another address.
#include "atomic_rmw.h"
#include "cache_internal.h"

#include "cacheflush.h"
#include "cpu_data.h"
#include "highmem.h"
#include "page.h"
#include "mm_types.h"
#include "pgtable.h"
#include "preempt.h"

namespace quarn {

namespace {

bool dc_aliases() { return (cpu_data[0].dcache.flags & MIPS_CACHE_ALIASES) != 0; }
bool ic_fills_from_dc() { return (cpu_data[0].icache.flags & MIPS_CACHE_IC_F_DC) != 0; }

bool has_secondary_only_flush(u32 type)
{
	return type == CPU_R4000SC || type == CPU_R4000MC || type == CPU_R4400SC || type == CPU_R4400MC;
}

}  // namespace

void r4k_flush_cache_address_space(mm_struct *mm)
{
	if (!dc_aliases() || !mm->context.mm_asid)
		return;
	if (has_secondary_only_flush(cpu_data[0].cputype))
		r4k_blast_scache_op();
	else
		r4k_blast_dcache();
}

void r4k_flush_cache_user_range(vm_area_struct *vma, unsigned long, unsigned long)
{
	bool exec = (vma->vm_flags & VMA_EXEC) != 0;
	if (!(dc_aliases() || (exec && !ic_fills_from_dc())))
		return;
	if (!vma->mm->context.mm_asid)
		return;
	r4k_blast_dcache();
	if (exec)
		r4k_blast_icache();
}

void r4k_flush_cache_user_page(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	mm_struct *mm = vma->mm;
	bool exec = (vma->vm_flags & VMA_EXEC) != 0;
	if (!mm->context.mm_asid || (!dc_aliases() && !exec))
		return;

	addr &= ~(PAGE_BYTES - 1);
	pgd_t *pgd = pgd_offset(mm->page_dir, addr);
	pte_t pte = *pte_offset(pgd, addr);
	if (!pte_present(pte))
		return;

	// The user address serves directly when it is mapped in the running
	// space; otherwise a colour window of the user colour, or the direct
	// map with page faults disabled.
	page *pg = page_of_pfn(pfn);
	enum { direct, window, kernel } how = kernel;
	unsigned long vaddr;
	if (mm->page_dir == current_page_directory && (pte & _PAGE_VALID)) {
		how = direct;
		vaddr = addr;
	} else if (dc_aliases() && pg->mapcount >= 0 && !page_flag_test(pg, PG_arch_1)) {
		how = window;
		vaddr = reinterpret_cast<unsigned long>(mips_kmap_coherent(pg, addr));
	} else {
		pagefault_disable();
		vaddr = reinterpret_cast<unsigned long>(page_to_virt(pg));
	}

	if (dc_aliases()) {
		r4k_blast_dcache_page_op(vaddr);
		if (exec)
			r4k_blast_icache_page_op(vaddr);
	} else {
		if (!ic_fills_from_dc())
			r4k_blast_dcache_page_op(vaddr);
		r4k_blast_icache_page_op(vaddr);
	}

	if (how == window)
		mips_kunmap_coherent();
	else if (how == kernel)
		pagefault_enable();
}

void __flush_dcache_page(page *pg)
{
	// A page-cache page nobody maps yet is flushed when it is first mapped
	// (mips_update_cache_after_pte): only mark it now.
	address_space *mapping = page_cache_mapping_of(pg);
	if (mapping && !mapping_has_user_mappings(mapping)) {
		rmw_or_fetch(&pg->flags, 1u << PG_arch_1, __ATOMIC_SEQ_CST);
		return;
	}
	flush_data_cache_page(reinterpret_cast<unsigned long>(page_to_virt(pg)));
}

void __flush_anon_page(page *pg, unsigned long vmaddr)
{
	unsigned long addr = reinterpret_cast<unsigned long>(page_to_virt(pg));
	if (!((addr ^ vmaddr) & shm_align_mask))
		return;
	if (pg->mapcount >= 0 && !page_flag_test(pg, PG_arch_1)) {
		void *kaddr = mips_kmap_coherent(pg, vmaddr);
		flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
		mips_kunmap_coherent();
	} else {
		flush_data_cache_page(addr);
	}
}

void __flush_icache_page(vm_area_struct *, page *pg)
{
	flush_data_cache_page(reinterpret_cast<unsigned long>(page_to_virt(pg)));
}

void mips_update_cache_after_pte(vm_area_struct *vma, unsigned long address, unsigned long pte)
{
	unsigned long pfn = pte_pfn(static_cast<pte_t>(pte));
	if (pfn >= max_mapnr)
		return;
	page *pg = page_of_pfn(pfn);
	if (!page_cache_mapping_of(pg) || !page_flag_test(pg, PG_arch_1))
		return;
	unsigned long addr = reinterpret_cast<unsigned long>(page_to_virt(pg));
	bool exec = (vma->vm_flags & VMA_EXEC) != 0;
	if ((exec && !ic_fills_from_dc()) || ((addr ^ (address & ~(PAGE_BYTES - 1))) & shm_align_mask))
		flush_data_cache_page(addr);
	rmw_and_fetch(&pg->flags, ~(1u << PG_arch_1), __ATOMIC_SEQ_CST);
}

}  // namespace quarn
