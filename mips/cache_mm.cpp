// Cache maintenance for user address spaces: what must be written back or
// invalidated when user mappings change, and when a user page is written
// through another address.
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
	bool exec = (vma->vm_flags & VM_EXEC) != 0;
	if (!(dc_aliases() || (exec && !ic_fills_from_dc())))
		return;
	if (!vma->vm_mm->context.mm_asid)
		return;
	r4k_blast_dcache();
	if (exec)
		r4k_blast_icache();
}

void r4k_flush_cache_user_page(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	mm_struct *mm = vma->vm_mm;
	bool exec = (vma->vm_flags & VM_EXEC) != 0;
	if (!mm->context.mm_asid || (!dc_aliases() && !exec))
		return;

	addr &= ~(PAGE_BYTES - 1);
	pgd_t *pgd = pgd_offset(mm->pgd, addr);
	pte_t pte = *pte_offset(pgd, addr);
	if (!pte_present(pte))
		return;

	// The user address serves directly when it is mapped in the running
	// space; otherwise a colour window of the user colour, or the direct
	// map with page faults disabled.
	page *pg = page_of_pfn(pfn);
	enum { direct, window, kernel } how = kernel;
	unsigned long vaddr;
	if (mm->pgd == current_page_directory && (pte & _PAGE_VALID)) {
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

}  // namespace quarn
