// Memory management as the start-up code sees it: the boot-memory
// allocator, the page-frame limits and counts, the release of reserved
// pages, and the allocators' boot steps in the order the start routine
// calls them.
#pragma once

#include "types.h"

namespace quarn {

// Lowest usable, highest low-memory and highest page frame (set by the
// architecture set-up).
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;
// Usable RAM pages.
extern unsigned long totalram_pages;
// ANDed with every allocation request; all flags are allowed once the init
// thread starts the initcalls.
extern gfp_t allowed_allocation_flags;

// A zeroed block of boot memory; never fails (stops the system with "Out
// of memory" when boot memory is exhausted).
void *bootmem_alloc_or_panic(unsigned long size, unsigned long align, unsigned long goal);

// The board's RAM into boot memory (architecture set-up). Physical
// addresses and sizes are 32 bits.
constexpr int BOOTMEM_DEFAULT = 0;
constexpr int BOOTMEM_EXCLUSIVE = 1;  // fail on a page that is already reserved
// Places node's bitmap at frame mapstart, covering frames [start, end), all
// reserved; the bitmap's size in bytes.
unsigned long bootmem_node_init(int node, unsigned long mapstart, unsigned long start,
				unsigned long end);
// Frees the whole pages inside the range.
void bootmem_release_range(u32 addr, unsigned long size);
// Reserves every page the range touches: 0 or -EBUSY.
int bootmem_reserve_range(u32 addr, unsigned long size, int flags);
int memblock_add_memory_on_node(u32 base, u32 size, int node);

// Fills each page of [start, end) with poison, frees it to the page
// allocator and counts it as managed, then logs "Freeing <name> memory";
// the number of pages freed.
unsigned long free_reserved_area(void *start, void *end, int poison, const char *name);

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

}  // namespace quarn
