// Where a program's mappings go: the layout chosen for an address space
// when a program starts, and the placement routines it installs.
#pragma once

#include "types.h"

namespace quarn {

struct filp;
struct mm_struct;

// "legacy_va_layout": always place mappings bottom-up from 0x2AAA8000.
extern int legacy_va_layout;

// Sets mm's map base and placement routine.
void mips_choose_mmap_layout(mm_struct *mm);
// Placement: an address for len bytes, or a negative error (-ENOMEM, or
// -EINVAL for a fixed request that cannot be honoured).
unsigned long mips_get_unmapped_area_bottom_up(filp *file, unsigned long addr, unsigned long len,
					       unsigned long pgoff, unsigned long flags);
unsigned long mips_get_unmapped_area_top_down(filp *file, unsigned long addr, unsigned long len,
					      unsigned long pgoff, unsigned long flags);
// The program break moved up by a random page-aligned amount below 8 MiB.
unsigned long mips_randomize_heap_start(mm_struct *mm);
// A page-aligned random offset below 16 MiB.
unsigned long mips_mmap_random_offset();

}  // namespace quarn
