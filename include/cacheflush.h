// Cache maintenance. The primary caches are virtually indexed, physically
// tagged and written back, and nothing on the SoC snoops them: code that
// writes instructions flushes the instruction cache over them afterwards,
// and DMA buffers are written back or invalidated around each transfer.
// Every operation is reached through a slot filled once at boot by
// mips_cache_init; none may be called before it.
#pragma once

#include "types.h"

namespace quarn {

struct mm_struct;
struct vm_area_struct;
struct page;

extern void (*flush_cache_all_op)();
extern void (*__flush_cache_all)();
extern void (*flush_cache_address_space_op)(mm_struct *mm);
extern void (*flush_cache_user_range_op)(vm_area_struct *vma, unsigned long start, unsigned long end);
extern void (*flush_cache_user_page_op)(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
extern void (*flush_cache_vmap_op)(unsigned long start, unsigned long end);
extern void (*flush_cache_vunmap_op)(unsigned long start, unsigned long end);
extern void (*__flush_kernel_vmap_range)(unsigned long addr, int size);
extern void (*flush_signal_trampoline_op)(unsigned long addr);
extern void (*flush_icache_all)();
extern void (*local_flush_data_cache_page)(void *addr);
extern void (*flush_data_cache_page)(unsigned long addr);
// [start, end) of freshly written instructions; faulting user lines are
// skipped.
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
// DMA: write back and invalidate, write back, invalidate (size >= 1).
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*dma_cache_writeback_op)(unsigned long start, unsigned long size);
extern void (*dma_cache_invalidate_op)(unsigned long start, unsigned long size);
// DMA on the one line at start, a line boundary (a descriptor): the same
// as dma_cache_writeback_op and dma_cache_invalidate_op over that line.
extern void (*dma_cache_writeback_line_op)(unsigned long start);
extern void (*dma_cache_invalidate_line_op)(unsigned long start);
extern void (*board_cache_error_setup_op)();

// Whole-cache sizes in bytes.
extern unsigned long icache_size_bytes, dcache_size_bytes, scache_size_bytes;
// Colour mask of shared mappings: page size minus one unless the data
// cache aliases.
extern unsigned long shm_align_mask;
// The cache attribute (bits 8-10) of every cached PTE.
extern unsigned long _page_cachable_default;
// "cca=": the cache attribute to use instead of the firmware's; -1 none.
extern int cca_setting;

// PTE protection bits by the mapping's read 0x1, write 0x2, execute 0x4
// and shared 0x8 bits.
extern unsigned long page_protection_map[16];

// Probes the caches, fills the slots and generates clear_page/copy_page.
// The last step of the architecture set-up.
void mips_cache_init();
void r4k_cache_init();

void __flush_dcache_page(page *pg);
void __flush_anon_page(page *pg, unsigned long vmaddr);
void __flush_icache_page(vm_area_struct *vma, page *pg);
void mips_update_cache_after_pte(vm_area_struct *vma, unsigned long address, unsigned long pte);

// o32 calls 4147 and 4148.
long mips_cacheflush_syscall(unsigned long addr, unsigned long bytes, unsigned int cache);
long mips_cachectl_syscall(unsigned long addr, unsigned long bytes, unsigned int op);

}  // namespace quarn
