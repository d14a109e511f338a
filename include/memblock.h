// Boot-time memory: memblock (sorted arrays of registered and reserved
// physical ranges, with a top-down range allocator) and the boot-memory
// bitmap allocator from which every early allocation is made. Both run
// only during single-threaded start-up, until the hand-over to the page
// allocator; afterwards their allocation entry points divert to kmalloc.
#pragma once

#include "list.h"
#include "page.h"
#include "types.h"

namespace quarn {

// Node id of a range that belongs to no particular node.
constexpr int MEMBLOCK_NO_NODE = 1;
constexpr u32 MEMBLOCK_HOTPLUG = 0x1;
constexpr u32 MEMBLOCK_STATIC_ENTRIES = 128;
// The limit that means "anywhere".
constexpr phys_addr_t MEMBLOCK_ALLOC_ANYWHERE = 0xffffffff;
constexpr phys_addr_t MEMBLOCK_ALLOC_ACCESSIBLE = 0;

struct memblock_region_entry {
	phys_addr_t base;
	phys_addr_t size;
	u32 flags;
	s32 nid;
};

// Never empty: with nothing registered it holds one zero-size entry.
struct memblock_region_array {
	u32 cnt;
	u32 max;
	phys_addr_t total_size;
	memblock_region_entry *regions;
	const char *name;
};

struct memblock_state {
	bool bottom_up;  // always false: searches run from the top
	phys_addr_t current_limit;
	memblock_region_array memory;
	memblock_region_array reserved;
};

extern memblock_state memblock;

int memblock_add_memory_on_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_memory_remove(phys_addr_t base, phys_addr_t size);
int memblock_hotplug_mark(phys_addr_t base, phys_addr_t size);
int memblock_hotplug_clear(phys_addr_t base, phys_addr_t size);
int memblock_node_set(phys_addr_t base, phys_addr_t size, memblock_region_array *array, int nid);
// Next memory entry (cursor starts at -1, is -1 again at the end) whose
// frame range, rounded inward, is not empty; nid 1 matches any node.
void memblock_pfn_range_next(int *cursor, int nid, unsigned long *start_pfn, unsigned long *end_pfn,
			     int *out_nid);
phys_addr_t memblock_find_free_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_find_free_range_on_node(phys_addr_t start, phys_addr_t end, phys_addr_t size,
					     phys_addr_t align, int nid);
phys_addr_t memblock_alloc_range_on_node(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr, int nid);
phys_addr_t memblock_alloc_below(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
				  int nid);
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
					  phys_addr_t max_addr, int nid);
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
phys_addr_t memblock_total_size();
phys_addr_t memblock_size_below_pfn(unsigned long limit_pfn);
void memblock_memory_limit_enforce(phys_addr_t limit);
bool memblock_address_reserved(phys_addr_t addr);
bool memblock_covers_address(phys_addr_t addr);
bool memblock_covers_region(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_reserved(phys_addr_t base, phys_addr_t size);
int memblock_pfn_node_search(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
void memblock_memory_trim(phys_addr_t align);
phys_addr_t memblock_dram_start();
phys_addr_t memblock_dram_end();
void memblock_limit_set(phys_addr_t limit);
phys_addr_t memblock_limit_get();
void memblock_resize_allow();
phys_addr_t memblock_reserved_array_info(phys_addr_t *addr);
phys_addr_t memblock_memory_array_info(phys_addr_t *addr);
void memblock_dump_all_regions();
extern bool memblock_debug;

// The boot-memory bitmap allocator: one bit per frame of the node's low
// memory, 1 = reserved.
struct bootmem_node {
	unsigned long node_min_pfn;
	unsigned long node_low_pfn;  // one past the last frame covered
	unsigned long *node_bootmem_map;
	unsigned long last_end_off;
	unsigned long hint_idx;
	list_link list;
};

constexpr int BOOTMEM_DEFAULT = 0;
constexpr int BOOTMEM_EXCLUSIVE = 1;
extern bool bootmem_debug;

unsigned long bootmem_node_init(int node, unsigned long mapstart_pfn, unsigned long start_pfn,
				unsigned long end_pfn);
unsigned long bootmem_init_single(unsigned long mapstart_pfn, unsigned long end_pfn);
void bootmem_release_range(phys_addr_t addr, unsigned long size);
int bootmem_reserve_range(phys_addr_t addr, unsigned long size, int flags);
void bootmem_release_node_range(int node, phys_addr_t addr, unsigned long size);
int bootmem_reserve_node_range(int node, phys_addr_t addr, unsigned long size, int flags);
void *bootmem_alloc_try(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_or_panic(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_node_try(int node, unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_node_or_panic(int node, unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_node_high(int node, unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_low_try(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_low_or_panic(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_low_node(int node, unsigned long size, unsigned long align, unsigned long goal);
unsigned long bootmem_release_all_free_pages();
void bootmem_release_late(phys_addr_t addr, unsigned long size);
// Gives a reserved kernel range back page by page, filling each page with
// fill when it is 0-255; returns the pages freed.
unsigned long free_reserved_area(void *start, void *end, int fill, const char *name);
// The "Memory:" line; extra may be null.
void memory_report_print(const char *extra);

// Lowest and highest usable frames, set by the board's memory set-up.
extern unsigned long min_low_pfn;
extern unsigned long max_low_pfn;
extern unsigned long max_pfn;

}  // namespace quarn
