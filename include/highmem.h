// Reaching a user page from the kernel without creating a cache alias: on
// a data cache that aliases, the page is mapped at a colour window whose
// address has the user address's colour.
#pragma once

#include "pgtable.h"
#include "types.h"

namespace quarn {

struct page;
struct vm_area_struct;

// The window address of pg under the colour of addr; page faults stay
// disabled until the matching unmap. Windows nest as a stack.
void *mips_kmap_colour_window(page *pg, unsigned long addr, pte_t prot);
void *mips_kmap_coherent(page *pg, unsigned long addr);
// Undoes the most recent window.
void mips_kunmap_coherent();

// Copy-on-write: from's contents into to, for the user address vaddr.
void mips_copy_user_page_coherent(page *to, page *from, unsigned long vaddr, vm_area_struct *vma);
// Another process's page (ptrace): dst/src are the kernel-side buffers.
void copy_from_user_page(vm_area_struct *vma, page *pg, unsigned long vaddr, void *dst,
			 const void *src, unsigned long len);
void mips_copy_to_user_page(vm_area_struct *vma, page *pg, unsigned long vaddr, void *dst,
			    const void *src, unsigned long len);

}  // namespace quarn
