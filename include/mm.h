// Memory management as the start-up code sees it: the boot-memory
// allocator, the page-frame limits and counts, the release of reserved
// pages, and the allocators' boot steps in the order the start routine
// calls them.
#pragma once

#include "gfp.h"
#include "memblock.h"
#include "page.h"
#include "types.h"

namespace quarn {

// Boot-time memory (memblock.h): the page-frame limits, the boot-memory
// allocator the board fills, free_reserved_area; usable RAM pages
// (totalram_pages, page.h). ANDed with every allocation request:
// gfp_allowed_mask (gfp.h); all flags are allowed once the init thread
// starts the initcalls.

// Boot steps, in the start routine's order.
void percpu_areas_boot_setup();
void zonelists_rebuild_and_report();
void page_alloc_boot_hook();
void slub_boot_init();
void percpu_maps_move_to_heap();
void vmalloc_boot_init();
void slab_late_boot_hook();
void zone_pagesets_setup_percpu();
void anon_rmap_caches_init();
void dirty_writeback_boot_init();
// Init thread: start tmpfs (before the initcalls).
void tmpfs_boot_init();
// Empty the CPU mask of the kernel's own address-space record.
void initial_mm_cpumask_clear();

struct mm_struct;
// References on an address-space record (not on its mappings): a kernel
// thread that borrows the previous task's space holds one while it runs.
void mmgrab(mm_struct *mm);
void mmdrop(mm_struct *mm);

}  // namespace quarn
