// The kernel's page directory and the empty page table every unused
// directory entry names, and the paging set-up at boot.
#include "pgtable.h"

#include "page.h"

namespace quarn {

alignas(4096) pte_t invalid_pte_table[PTRS_PER_PTE];
alignas(4096) pgd_t kernel_reference_page_directory[PTRS_PER_PGD];
pgd_t *current_page_directory = kernel_reference_page_directory;

void set_pte(pte_t *ptep, pte_t pte)
{
	*ptep = pte;
	if (pte & _PAGE_GLOBAL) {
		// The pair partner: the other PTE of the same 8 KiB.
		pte_t *buddy = reinterpret_cast<pte_t *>(reinterpret_cast<uintptr_t>(ptep) ^ sizeof(pte_t));
		if (pte_none(*buddy))
			*buddy |= _PAGE_GLOBAL;
	}
}

void page_directory_init_user_half(pgd_t *half)
{
	for (unsigned int i = 0; i < USER_PTRS_PER_PGD; i++)
		half[i] = reinterpret_cast<pgd_t>(invalid_pte_table);
}

void mips_pagetable_init()
{
	page_directory_init_user_half(kernel_reference_page_directory);
	page_directory_init_user_half(kernel_reference_page_directory + USER_PTRS_PER_PGD);
}

}  // namespace quarn
