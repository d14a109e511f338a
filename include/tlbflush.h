// Keeping the TLB in step with the page tables. The TLB maps even/odd
// pairs of 4 KiB pages tagged with the address space's ASID; kernel
// mappings are global.
#pragma once

#include "pgtable.h"
#include "types.h"

namespace quarn {

struct mm_struct;
struct vm_area_struct;

// Every non-wired entry.
void local_flush_tlb_all();
// All entries of mm: it gets a new ASID (now if it is running, else at
// its next switch-in).
void tlb_flush_mm_by_new_asid(mm_struct *mm);
void tlb_flush_user_range(vm_area_struct *vma, unsigned long start, unsigned long end);
void tlb_flush_user_page(vm_area_struct *vma, unsigned long addr);
void tlb_flush_kernel_range(unsigned long start, unsigned long end);
// Called after the memory core installed pte for address: loads the pair
// into the TLB when vma's space is the running one.
void tlb_load_entry_after_fault(vm_area_struct *vma, unsigned long address, pte_t pte);

// The EntryHi that can never match, written into invalidated slot i.
u32 tlb_unique_entryhi(unsigned int slot);

// A boot-time mapping in a slot counted down from the top; 0 or -ENOSPC.
int add_temporary_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask);

// Boot: PageMask and Wired, the "ntlb=" restriction, an empty TLB, then
// the generated handlers.
void mips_tlb_init();

// "ntlb=": entries to keep in use (0: all).
extern int ntlb_setting;
extern int temporary_entry_slot;

}  // namespace quarn
