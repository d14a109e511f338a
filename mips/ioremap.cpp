// Mapping device memory into the kernel's address space. Registers below
// 512 MiB that want no caching are reached straight through the uncached
// segment; anything else gets a virtual area of its own in the mapped
// kernel area, described in the reference directory.
#include "cacheflush.h"
#include "errno.h"
#include "io.h"
#include "page.h"
#include "pgtable.h"
#include "printk.h"
#include "setup.h"
#include "slab.h"
#include "tlbflush.h"
#include "vmalloc.h"

namespace quarn {

namespace {

constexpr pte_t IOREMAP_PTE_BITS = 0xFF;  // present, read, write, accessed, modified, global, valid, dirty

bool below_512m(phys_addr_t addr) { return (addr & 0xE0000000) == 0; }

// Fills the PTEs of [vaddr, end) with consecutive frames from pfn.
int remap_area(unsigned long vaddr, unsigned long end, unsigned long pfn, unsigned long flags)
{
	while (vaddr < end) {
		pgd_t *pgdp = pgd_offset(kernel_reference_page_directory, vaddr);
		if (pgd_none(*pgdp) && kernel_pte_table_alloc(pgdp, vaddr))
			return -ENOMEM;
		unsigned long next = (vaddr + PGDIR_SIZE) & PGDIR_MASK;
		if (next == 0 || next > end)
			next = end;
		for (pte_t *ptep = pte_offset(pgdp, vaddr); vaddr < next; vaddr += PAGE_SIZE, ptep++, pfn++) {
			if (!pte_none(*ptep)) {
				printk("remap_area_pte: page already exists\n");
				arch_halt();
			}
			set_pte(ptep, pfn_pte(pfn, static_cast<pte_t>(flags) | IOREMAP_PTE_BITS));
		}
	}
	return 0;
}

}  // namespace

void *__ioremap(phys_addr_t phys, unsigned long size, unsigned long flags)
{
	phys_addr_t last = phys + size - 1;
	if (!size || last < phys)
		return nullptr;

	if (below_512m(phys) && below_512m(last) && flags == _CACHE_UNCACHED)
		return reinterpret_cast<void *>(static_cast<unsigned long>(phys) | KSEG1_BASE);

	// RAM in use cannot be remapped; only reserved pages may be.
	if (phys < high_memory - KSEG0_BASE) {
		for (unsigned long pfn = phys >> PAGE_SHIFT; pfn <= (last >> PAGE_SHIFT) && pfn < max_mapnr; pfn++)
			if (!page_flag_test(page_of_pfn(pfn), PG_reserved))
				return nullptr;
	}

	unsigned long offset = phys & ~PAGE_MASK;
	phys_addr_t first = phys & PAGE_MASK;
	unsigned long bytes = ((static_cast<unsigned long>(last) + PAGE_SIZE) & PAGE_MASK) - first;
	vm_area *area = vmalloc_area_reserve_for_caller(bytes, AREA_IOREMAP, __builtin_return_address(0));
	if (!area)
		return nullptr;
	area->phys_address = first;
	unsigned long vaddr = reinterpret_cast<unsigned long>(area->address);

	flush_cache_all_op();
	int err = remap_area(vaddr, vaddr + bytes, first >> PAGE_SHIFT, flags);
	local_flush_tlb_all();
	if (err) {
		vunmap(area->address);
		return nullptr;
	}
	return reinterpret_cast<void *>(vaddr + offset);
}

void __iounmap(const volatile void *addr)
{
	auto a = reinterpret_cast<unsigned long>(addr);
	if ((a >> 29) == 5)
		return;  // the uncached segment: nothing was mapped
	vm_area *area = vmalloc_area_detach(reinterpret_cast<const void *>(a & PAGE_MASK));
	if (!area)
		printk(KERN_ERR "iounmap: bad address %p\n", const_cast<void *>(addr));
	kfree(area);
}

}  // namespace quarn
