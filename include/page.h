// Page descriptors and whole-page allocation. Every page frame of RAM has
// one 32-byte descriptor in mem_map; with no high memory, every page also
// has a kernel address in the direct map (0x80000000 + physical address).
#pragma once

#include "gfp.h"
#include "list.h"
#include "types.h"

namespace quarn {

constexpr unsigned long PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1UL << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);

// Blocks of 2^order pages, orders 0 to 10 (4 KiB to 4 MiB).
constexpr unsigned int MAX_ORDER = 11;
constexpr unsigned long MAX_ORDER_NR_PAGES = 1UL << (MAX_ORDER - 1);

using phys_addr_t = u32;

struct address_space;

// Bits 0-21 of page::flags; the names are those the bad-page report prints.
enum page_flag_bit : unsigned int {
	PG_locked = 0,
	PG_error = 1,
	PG_referenced = 2,
	PG_uptodate = 3,
	PG_dirty = 4,
	PG_lru = 5,
	PG_active = 6,
	PG_slab = 7,
	PG_owner_priv_1 = 8,
	PG_arch_1 = 9,
	PG_reserved = 10,
	PG_private = 11,
	PG_private_2 = 12,
	PG_writeback = 13,
	PG_head = 14,
	PG_tail = 15,
	PG_swapcache = 16,
	PG_mappedtodisk = 17,
	PG_reclaim = 18,
	PG_swapbacked = 19,
	PG_unevictable = 20,
	PG_mlocked = 21,
	NR_PAGE_FLAGS = 22,
};

// None of these may be set on a page being freed.
constexpr u32 PAGE_FLAGS_CHECK_AT_FREE = 0x313ce1;
// None may be set on a page leaving the free lists.
constexpr u32 PAGE_FLAGS_CHECK_AT_PREP = 0x3fffff;
// Bit 31 of flags: the zone of the page (0 Normal, 1 Movable).
constexpr unsigned int PAGE_ZONE_SHIFT = 31;

// mapcount of the first page of a free buddy block.
constexpr s32 PAGE_BUDDY_MAPCOUNT = -128;
// index of a page that came out of the emergency reserve.
constexpr u32 PAGE_INDEX_RESERVE = 0xffffffff;

struct page {
	u32 flags;
	// The file mapping; bit 0 set marks an anonymous mapping.
	address_space *mapping;
	union {
		// Page offset in the file; while free, the mobility type of its list.
		u32 index;
		// First free object no CPU holds, while the page heads a slab.
		void *slab_freelist;
	};
	union {
		// -1 when unmapped; PAGE_BUDDY_MAPCOUNT on the head of a free block.
		s32 mapcount;
		// A slab: inuse_count bits 0-15, object_count 16-30, frozen bit 31.
		u32 slab_counters;
	};
	s32 _count;  // use count; 0 while free
	list_link lru;
	// Order of a free buddy block; the head page in the tail pages of a
	// compound block; the owning cache while the page heads a slab.
	unsigned long private_data;
};

static_assert(sizeof(page) == 32, "the memory map budget counts 32 bytes per frame");

inline bool page_flag_test(const page *pg, page_flag_bit bit) { return (pg->flags >> bit) & 1; }
inline void page_flag_set(page *pg, page_flag_bit bit) { pg->flags |= 1u << bit; }
inline void page_flag_clear(page *pg, page_flag_bit bit) { pg->flags &= ~(1u << bit); }
inline unsigned int page_zone_index(const page *pg) { return pg->flags >> PAGE_ZONE_SHIFT; }
inline unsigned long page_private(const page *pg) { return pg->private_data; }
inline void set_page_private(page *pg, unsigned long value) { pg->private_data = value; }

inline bool page_is_tail(const page *pg) { return page_flag_test(pg, PG_tail); }
// The first page of the compound block that holds pg (pg itself otherwise).
inline page *compound_head(page *pg)
{
	return page_is_tail(pg) ? reinterpret_cast<page *>(pg->private_data) : pg;
}
// The order stored in a compound block (0 for a plain page).
inline unsigned int compound_order(const page *pg)
{
	return page_flag_test(pg, PG_head) ? static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pg[1].lru.prev)) : 0;
}

// The memory map: the descriptor of frame f is mem_map[f].
extern page *mem_map;
// Pages handed to the page allocator, boot-only memory included once freed.
extern unsigned long totalram_pages;

// Base of the direct map: 0x80000000 in the kernel; a fake RAM array on
// the host, where frame 0 is the array's first page.
#ifdef QUARN_HOST_TEST
extern uintptr_t direct_map_base;
#else
constexpr uintptr_t direct_map_base = 0x80000000;
#endif

inline unsigned long pfn_of_page(const page *pg) { return static_cast<unsigned long>(pg - mem_map); }
inline page *page_of_pfn(unsigned long pfn) { return mem_map + pfn; }
inline void *pfn_to_virt(unsigned long pfn) { return reinterpret_cast<void *>(direct_map_base + (pfn << PAGE_SHIFT)); }
inline unsigned long virt_to_pfn(const void *addr)
{
	return (reinterpret_cast<uintptr_t>(addr) - direct_map_base) >> PAGE_SHIFT;
}
inline void *page_to_virt(const page *pg) { return pfn_to_virt(pfn_of_page(pg)); }
inline page *virt_to_page_inline(const void *addr) { return page_of_pfn(virt_to_pfn(addr)); }

// The same conversions out of line, as the library calls them. The
// kernel's page_address is the inline conversion (copies of page data
// call it once a page); host tests of the library supply their own.
#ifdef QUARN_HOST_TEST
void *page_address(const page *pg);
#else
inline void *page_address(const page *pg) { return page_to_virt(pg); }
#endif
page *virt_to_page(const void *addr);
unsigned long page_to_pfn(const page *pg);
page *pfn_to_page(unsigned long pfn);
// The descriptor n places after pg in the descriptor array.
page *nth_page(page *pg, unsigned long n);

struct zonelist;

// The page allocator. Results are null (or 0) on failure, never errors.
page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, zonelist *list, const unsigned long *nodemask);
page *alloc_pages(gfp_t gfp, unsigned int order);
inline page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
inline unsigned long __get_free_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
unsigned long get_zeroed_page(gfp_t gfp);
void *alloc_pages_exact(size_t size, gfp_t gfp);
void free_pages_exact(void *addr, size_t size);
void __free_pages(page *pg, unsigned int order);
inline void __free_page(page *pg) { __free_pages(pg, 0); }
void free_pages(unsigned long addr, unsigned int order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }
void split_page(page *pg, unsigned int order);
page *kmem_pages_alloc(gfp_t gfp, unsigned int order);
page *kmem_pages_alloc_on_node(int node, gfp_t gfp, unsigned int order);
void kmem_pages_free(page *pg, unsigned int order);
void kmem_free_pages_at_address(unsigned long addr, unsigned int order);
void adjust_managed_page_count(page *pg, long delta);
// The page's file address space, or none for slab and anonymous pages.
address_space *page_cache_mapping_of(const page *pg);
// True while some user address space maps pages of the file.
bool mapping_has_user_mappings(const address_space *mapping);
// Takes a reference on a tail page of a compound page through its head:
// true when it did, false when the caller must take an ordinary one.
bool __get_page_tail(page *pg);
// The destructor of a compound block: frees it with the order it stores.
void compound_page_free(page *pg);
// Prints the descriptor; reason may be null.
void dump_page(page *pg, const char *reason);

inline unsigned long offset_in_page(const void *p) { return reinterpret_cast<uintptr_t>(p) & ~PAGE_MASK; }

}  // namespace quarn
