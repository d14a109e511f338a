// What the memory-management files share among themselves and with their
// host tests: rounding helpers, the allocator's internal entry points and
// the boot state the set-up steps pass along.
#pragma once

#include "gfp.h"
#include "memblock.h"
#include "mmzone.h"
#include "page.h"
#include "panic.h"
#include "types.h"

namespace quarn {

template <typename T>
constexpr T round_up_to(T x, T align) { return (x + align - 1) & ~(align - 1); }
template <typename T>
constexpr T round_down_to(T x, T align) { return x & ~(align - 1); }
constexpr bool is_aligned_to(unsigned long x, unsigned long align) { return (x & (align - 1)) == 0; }

constexpr unsigned long pfn_up(u64 addr) { return static_cast<unsigned long>((addr + PAGE_SIZE - 1) >> PAGE_SHIFT); }
constexpr unsigned long pfn_down(u64 addr) { return static_cast<unsigned long>(addr >> PAGE_SHIFT); }
constexpr phys_addr_t pfn_phys(unsigned long pfn) { return static_cast<phys_addr_t>(pfn << PAGE_SHIFT); }
inline void *phys_to_virt(phys_addr_t addr) { return reinterpret_cast<void *>(direct_map_base + addr); }
inline phys_addr_t virt_to_phys(const void *addr)
{
	return static_cast<phys_addr_t>(reinterpret_cast<uintptr_t>(addr) - direct_map_base);
}

// The smallest order whose block holds size bytes (0 up to one page).
inline unsigned int size_to_order(unsigned long size)
{
	if (size <= PAGE_SIZE)
		return 0;
	return static_cast<unsigned int>(32 - __builtin_clzl((size - 1) >> PAGE_SHIFT));
}

// The one highest frame that has a descriptor.
extern unsigned long highest_described_pfn;

// Boot hand-over of one block: clears "reserved", counts the pages as
// managed and frees the block.
void boot_page_release(page *pg, unsigned int order);
// Frees one reserved page into the allocator and counts it as managed.
void free_reserved_page(page *pg);

// Sizes of the image's regions for the "Memory:" line; the kernel reads
// them from the linker's symbols.
struct kernel_image_sizes {
	unsigned long code, rwdata, rodata, init, bss;
};
kernel_image_sizes kernel_image_sizes_get();

// The "kernelcore" and "movablecore" boot options.
int zone_kernelcore_option(char *value);
int zone_movablecore_option(char *value);

// The boot CPU cache every zone points at until the per-CPU caches exist.
extern cpu_page_cache boot_pageset;

// One page to the per-CPU cache (the cold end for cold); a list of pages
// linked through their lru fields, each the same way.
void page_free_to_cpu_cache(page *pg, bool cold);
void page_list_free_to_cpu_cache(list_link *pages, bool cold);

// Page-allocator internals used by the set-up and the tunables.
void free_area_init_lists(zone *z);
void zone_fair_batches_reset(zone *preferred);
void pcp_lists_free_bulk_to_buddy(zone *z, int count, cpu_page_cache *pcp);
void cpu_page_cache_init(cpu_page_cache *cache);

// Hooks of the services that come later (reclaim, the OOM killer, the
// dirty limits): what the allocator does until they exist.
bool zone_dirty_within_limit(zone *z);

// Page-cache pages of all block devices; the block layer's.
unsigned long bdev_count_cached_pages();

}  // namespace quarn
