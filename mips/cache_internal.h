// What the cache code's files share: the block operations chosen at boot
// and the routines behind the user-space slots.
#pragma once

#include "types.h"

namespace quarn {

struct mm_struct;
struct vm_area_struct;

constexpr unsigned long PAGE_BYTES = 4096;

extern void (*r4k_blast_dcache)();
extern void (*r4k_blast_icache)();
extern void (*r4k_blast_dcache_page_op)(unsigned long addr);
extern void (*r4k_blast_icache_page_op)(unsigned long addr);
extern void (*r4k_blast_scache_op)();

void r4k_flush_cache_address_space(mm_struct *mm);
void r4k_flush_cache_user_range(vm_area_struct *vma, unsigned long start, unsigned long end);
void r4k_flush_cache_user_page(vm_area_struct *vma, unsigned long addr, unsigned long pfn);

}  // namespace quarn
