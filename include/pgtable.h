// Page tables and the kernel's virtual address map.
//
// Two levels: a page directory of 1024 entries, each covering 4 MiB
// (index = address >> 22), holding the kernel address of a page table of
// 1024 PTEs (index = (address >> 12) & 1023), or the address of
// invalid_pte_table when nothing is mapped there. The refill handler loads
// the even/odd PTE pair of a miss straight into EntryLo0/EntryLo1, shifted
// right by 5: keep the bit layout below in step with it.
//
// Virtual address map:
//   0x00000000-0x7FFF7FFF  user space (the limit is 0x7FFF8000)
//   0x80000000-0x9FFFFFFF  cached direct map of physical memory
//   0xA0000000-0xBFFFFFFF  its uncached alias
//   0xC0000000-0xFFFCD000  mapped kernel area (vmalloc, I/O remapping,
//                          modules), described by the reference directory
//   0xFFFD0000-0xFFFDFFFF  sixteen colour windows on wired TLB entries
#pragma once

#include "types.h"

namespace quarn {

using pte_t = u32;
// A directory entry: the kernel address of a page table.
using pgd_t = unsigned long;

constexpr unsigned int PGDIR_SHIFT = 22;
constexpr unsigned long PGDIR_SIZE = 1UL << PGDIR_SHIFT;
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);
constexpr unsigned int PTRS_PER_PGD = 1024;
constexpr unsigned int PTRS_PER_PTE = 1024;
constexpr unsigned int USER_PTRS_PER_PGD = 512;

// PTE bits.
constexpr pte_t _PAGE_PRESENT = 1u << 0;
constexpr pte_t _PAGE_READ = 1u << 1;      // software: no read inhibit here
constexpr pte_t _PAGE_WRITE = 1u << 2;
constexpr pte_t _PAGE_ACCESSED = 1u << 3;
constexpr pte_t _PAGE_MODIFIED = 1u << 4;
constexpr pte_t _PAGE_GLOBAL = 1u << 5;    // EntryLo G
constexpr pte_t _PAGE_VALID = 1u << 6;     // EntryLo V: accessed and readable
constexpr pte_t _PAGE_DIRTY = 1u << 7;     // EntryLo D: modified and writable
constexpr unsigned int _CACHE_SHIFT = 8;
constexpr pte_t _CACHE_MASK = 7u << _CACHE_SHIFT;
constexpr pte_t _CACHE_UNCACHED = 2u << _CACHE_SHIFT;
constexpr unsigned int _PFN_SHIFT = 11;
// The TLB's EntryLo value of a PTE.
constexpr unsigned int PTE_ENTRYLO_SHIFT = 5;

constexpr pte_t pfn_pte(unsigned long pfn, pte_t prot) { return static_cast<pte_t>(pfn << _PFN_SHIFT) | prot; }
constexpr unsigned long pte_pfn(pte_t pte) { return pte >> _PFN_SHIFT; }
constexpr bool pte_present(pte_t pte) { return pte & _PAGE_PRESENT; }
// Nothing but (perhaps) the global bit set.
constexpr bool pte_none(pte_t pte) { return (pte & ~_PAGE_GLOBAL) == 0; }
constexpr u32 pte_to_entrylo(pte_t pte) { return pte >> PTE_ENTRYLO_SHIFT; }

// Address map.
constexpr unsigned long USER_SPACE_LIMIT = 0x7FFF8000UL;
constexpr unsigned long KSEG0_BASE = 0x80000000UL;
constexpr unsigned long KSEG1_BASE = 0xA0000000UL;
constexpr unsigned long KSEG2_BASE = 0xC0000000UL;
constexpr unsigned long VMALLOC_START = KSEG2_BASE;
constexpr unsigned long VMALLOC_END = 0xFFFCD000UL;  // the last mapped-area address
constexpr unsigned long COLOUR_WINDOW_BASE = 0xFFFD0000UL;
constexpr unsigned long COLOUR_WINDOW_END = 0xFFFE0000UL;
constexpr unsigned int COLOUR_WINDOWS = 16;

// Zeroed once and never written: the page table that every empty directory
// entry names, so that a refill of an unmapped address loads two zero PTEs.
extern pte_t invalid_pte_table[PTRS_PER_PTE];
// The directory of the kernel's own address space: the only complete
// description of the mapped kernel area.
extern pgd_t kernel_reference_page_directory[PTRS_PER_PGD];
// The directory the refill handler walks: the running address space's.
// Written only through tlbmiss_handler_setup_pgd.
extern "C" pgd_t *current_page_directory;

inline unsigned int pgd_index(unsigned long addr) { return addr >> PGDIR_SHIFT; }
inline unsigned int pte_index(unsigned long addr) { return (addr >> 12) & (PTRS_PER_PTE - 1); }
inline pgd_t *pgd_offset(pgd_t *pgd, unsigned long addr) { return pgd + pgd_index(addr); }
inline bool pgd_none(pgd_t entry)
{
	return entry == reinterpret_cast<unsigned long>(invalid_pte_table);
}
inline pte_t *pte_table_of(pgd_t entry) { return reinterpret_cast<pte_t *>(entry); }
inline pte_t *pte_offset(pgd_t *entry, unsigned long addr)
{
	return pte_table_of(*entry) + pte_index(addr);
}

// Writes a PTE; a global PTE gives its none pair partner the global bit
// too, so both halves of the TLB pair agree.
void set_pte(pte_t *ptep, pte_t pte);

// Points the 512 user-half entries of a directory at invalid_pte_table.
void page_directory_init_user_half(pgd_t *half);
void mips_pagetable_init();
// End of the architecture set-up: the reference directory, then the zones
// up to the highest low-memory frame.
void mips_paging_init();
// Releases boot memory to the page allocator, sets up the zero page and
// prints the memory summary.
void mips_mem_init();
void mips_setup_zero_page();

// Low-memory frames, and the first kernel address above low memory.
extern unsigned long max_mapnr;
extern unsigned long high_memory;
// The shared page of zeros (kernel address), never freed.
extern unsigned long empty_zero_page;
extern unsigned long zero_page_mask;

// 1 when the frame lies in a RAM region of the boot memory map.
int page_is_ram(unsigned long pfn);
bool __virt_addr_valid(const void *kaddr);
// Gives the initial RAM disk's pages back, poisoned.
void mips_free_initrd_memory(unsigned long start, unsigned long end);
// Memory-attribute register pairs the board configures (none).
int mips_platform_maar_pairs(int pairs);

union thread_stack_block;
// +1 when a task's kernel stack is allocated, -1 when it is freed: the
// kernel-stack counters of the stack's zone and of the system.
void kernel_stack_account_pages(thread_stack_block *stack, int delta);

}  // namespace quarn
