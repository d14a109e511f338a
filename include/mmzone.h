// The memory node and its zones: the buddy free lists, the per-CPU page
// caches, watermarks and the zone counters. One node (node 0) with the
// zones Normal (index 0) and Movable (index 1).
#pragma once

#include "atomic_rmw.h"
#include "list.h"
#include "page.h"
#include "types.h"

namespace quarn {

constexpr int MAX_NR_ZONES = 2;
constexpr int ZONE_NORMAL = 0;
constexpr int ZONE_MOVABLE = 1;

// A page block: 1024 frames (order 10), the unit of mobility grouping.
constexpr unsigned int PAGEBLOCK_ORDER = 10;
constexpr unsigned long PAGEBLOCK_NR_PAGES = 1UL << PAGEBLOCK_ORDER;

enum mobility_type : unsigned int {
	MOBILITY_UNMOVABLE = 0,
	MOBILITY_RECLAIMABLE = 1,
	MOBILITY_MOVABLE = 2,
	MOBILITY_RESERVE = 3,
	MOBILITY_TYPES = 4,
	MOBILITY_PCP_TYPES = 3,  // the per-CPU cache has lists for the first three
};

// The 33 zone counters; the same set is kept system-wide.
enum zone_stat_item : unsigned int {
	NR_FREE_PAGES,
	NR_ALLOC_BATCH,
	NR_INACTIVE_ANON,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_MLOCK,
	NR_ANON_PAGES,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_SLAB_RECLAIMABLE,
	NR_SLAB_UNRECLAIMABLE,
	NR_PAGETABLE,
	NR_KERNEL_STACK,
	NR_UNSTABLE_NFS,
	NR_BOUNCE,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_WRITEBACK_TEMP,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	NR_SHMEM,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_PAGES_SCANNED,
	WORKINGSET_REFAULT,
	WORKINGSET_ACTIVATE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_TRANSPARENT_HUGEPAGES,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS,
};

// Lines of /proc/vmstat: the counters, then the two dirty thresholds.
constexpr unsigned int NR_VMSTAT_LINES = NR_VM_ZONE_STAT_ITEMS + 2;

enum watermark_index : unsigned int { WMARK_MIN = 0, WMARK_LOW = 1, WMARK_HIGH = 2, NR_WMARK = 3 };

struct buddy_order_area {
	list_link free_list[MOBILITY_TYPES];
	u32 block_count;  // free blocks of this order in all four lists
};

// The single pages a CPU keeps per zone. Interrupts off while touched.
struct cpu_page_cache {
	s32 count;  // pages held
	s32 high;   // at this count, batch pages go back to the buddy lists
	s32 batch;  // pages moved at a time
	list_link lists[MOBILITY_PCP_TYPES];
};

// The five reclaim lists of a zone; their owners are the LRU and reclaim code.
constexpr int NR_LRU_LISTS = 5;
struct lru_vector {
	list_link lists[NR_LRU_LISTS];
};

struct waitqueue_head;
struct pgdat;

// Zone flags bits.
constexpr unsigned int ZF_OOM_LOCKED = 1;
// Reclaim's: many dirty pages met congested devices, many unqueued dirty
// pages, every page taken was under writeback.
constexpr unsigned int ZF_CONGESTED = 2;
constexpr unsigned int ZF_DIRTY = 3;
constexpr unsigned int ZF_WRITEBACK = 4;
constexpr unsigned int ZF_FAIR_DEPLETED = 5;

struct zone {
	u32 watermark[NR_WMARK];
	s32 lowmem_reserve[MAX_NR_ZONES];
	pgdat *node;
	cpu_page_cache *pageset;
	u32 dirty_balance_reserve;
	unsigned long *pageblock_flags;
	u32 zone_start_pfn;
	u32 managed;
	u32 spanned;
	u32 present;
	const char *name;
	s32 nr_reserve_blocks;
	waitqueue_head *wait_table;
	u32 wait_table_size;
	u32 wait_table_bits;
	buddy_order_area free_area[MAX_ORDER];
	u32 zone_flags;
	lru_vector lruvec;
	// The eviction clock of working-set detection: file-page evictions and
	// activations so far (atomic adds).
	u32 inactive_age;
	s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zone_ref {
	zone *z;
	int zone_idx;
};

// Zones of the node from the highest populated index down, ended by an
// entry with no zone (index 0).
struct zonelist {
	void *cache;  // always empty on one node
	zone_ref refs[MAX_NR_ZONES + 1];
};

struct bootmem_node;

struct pgdat {
	zone zones[MAX_NR_ZONES];
	zonelist zonelists[1];
	s32 nr_zones;
	page *node_mem_map;
	bootmem_node *bdata;
	u32 node_start_pfn;
	u32 node_present_pages;
	u32 node_spanned_pages;
	s32 node_id;
	// Reclaim owns the rest: the wait queues and the reclaim thread.
	void *kswapd_wait;
	void *pfmemalloc_wait;
	void *kswapd;
	s32 kswapd_max_order;
	s32 kswapd_classzone_idx;
};

extern pgdat contig_page_data;
extern s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];
extern const char *const vmstat_text[NR_VMSTAT_LINES];
// Mobility grouping: off when the system has fewer than 4096 pages.
extern bool page_group_by_mobility;
// The highest zone with pages below Movable (Normal here).
extern int movable_zone;

inline int zone_idx(const zone *z) { return static_cast<int>(z - z->node->zones); }
inline bool zone_populated(const zone *z) { return z->present != 0; }
inline zone *page_zone(const page *pg) { return &contig_page_data.zones[page_zone_index(pg)]; }
inline bool zone_flag_test(const zone *z, unsigned int bit) { return (z->zone_flags >> bit) & 1; }
inline void zone_flag_set(zone *z, unsigned int bit) { rmw_or_fetch(&z->zone_flags, 1u << bit, __ATOMIC_RELAXED); }
inline void zone_flag_clear(zone *z, unsigned int bit) { rmw_and_fetch(&z->zone_flags, ~(1u << bit), __ATOMIC_RELAXED); }
inline u32 min_wmark_pages(const zone *z) { return z->watermark[WMARK_MIN]; }
inline u32 low_wmark_pages(const zone *z) { return z->watermark[WMARK_LOW]; }
inline u32 high_wmark_pages(const zone *z) { return z->watermark[WMARK_HIGH]; }

// Zone counters: each change goes to the zone's and the global counter.
void mod_zone_page_state(zone *z, zone_stat_item item, long delta);
inline void inc_zone_page_state(page *pg, zone_stat_item item) { mod_zone_page_state(page_zone(pg), item, 1); }
inline void dec_zone_page_state(page *pg, zone_stat_item item) { mod_zone_page_state(page_zone(pg), item, -1); }
inline long zone_page_state(const zone *z, zone_stat_item item) { return z->vm_stat[item]; }
inline long global_page_state(zone_stat_item item) { return vm_stat[item]; }

// Node and zone iteration.
pgdat *node_data_first();
pgdat *node_data_next(pgdat *node);
zone *zone_iter_next(zone *z);
zone_ref *zonelist_skip_to_eligible_zone(zone_ref *cursor, int highest_idx, const unsigned long *nodemask);
inline zonelist *node_zonelist(int /*node*/, gfp_t /*gfp*/) { return &contig_page_data.zonelists[0]; }
// The highest zone index a request may use: Movable only with both the
// highmem and the movable bits.
inline int gfp_zone(gfp_t gfp) { return (0x400 >> (gfp & 0xf)) & 1; }

// Allocation modes of the allocator's internal paths.
constexpr unsigned int AM_WMARK_MIN = 0;
constexpr unsigned int AM_WMARK_LOW = 1;
constexpr unsigned int AM_WMARK_HIGH = 2;
constexpr unsigned int AM_WMARK_MASK = 3;
constexpr unsigned int AM_NO_WATERMARKS = 0x4;
constexpr unsigned int AM_HARDER = 0x10;
constexpr unsigned int AM_HIGH = 0x20;
constexpr unsigned int AM_CPUSET = 0x40;
constexpr unsigned int AM_FAIR = 0x100;

bool zone_watermark_check(zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			  unsigned int alloc_mode);
bool zone_watermark_check_safe(zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			       unsigned int alloc_mode);
bool gfp_allows_reserve_access(gfp_t gfp);
void cpu_caches_drain_local(zone *z);
void cpu_caches_drain_all(zone *z);
void warn_alloc_failed(gfp_t gfp, unsigned int order, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Page-block mobility types.
unsigned int pageblock_mobility_get(const page *pg);
void pageblock_mobility_set(page *pg, unsigned int type);
unsigned long pageblock_move_free_pages(zone *z, page *pg, unsigned int type);

// Zone and node set-up (boot).
void zones_init_from_pfn_limits(const unsigned long *max_zone_pfn);
void node_init_with_zone_sizes(int node, const unsigned long *zone_sizes, unsigned long node_start_pfn,
			       const unsigned long *zholes_size);
void zone_init_single_node(const unsigned long *zone_sizes);
void zonelists_rebuild_and_report(pgdat *node, zone *z);
void zonelists_rebuild_and_report();
void zone_pagesets_setup_percpu();
void page_alloc_boot_hook();
void reclaim_lists_init(lru_vector *lists);
void node_pfn_range(int node, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long node_lowest_pfn(int node);
int pfn_node_lookup(unsigned long pfn);
int pfn_node_lookup_cached(unsigned long pfn);
unsigned long pfn_range_absent_pages(unsigned long start_pfn, unsigned long end_pfn);
void bootmem_release_registered_ranges(int node, unsigned long max_low_pfn);
unsigned long node_pfn_alignment();
void dma_reserve_set(unsigned long pages);
void *pages_exact_alloc_on_node(int node, size_t size, gfp_t gfp);
int mm_sysfs_dir_create();
// /sys/kernel/mm.
struct kobject;
extern kobject *mm_kobj;
// Flags of boot_hash_table_alloc.
constexpr int HASH_EARLY = 0x1;
constexpr int HASH_SMALL = 0x2;
void *boot_hash_table_alloc(const char *name, unsigned long bucket_size, unsigned long entries, int scale,
			    int flags, unsigned int *shift_out, unsigned int *mask_out, unsigned long low_limit,
			    unsigned long high_limit);
// Kernel pages and all pages of the node as hash sizing counts them.
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern unsigned long max_pfn_mapped;

// Watermarks and tunables.
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
extern unsigned long totalreserve_pages;
extern unsigned long dirty_balance_reserve;
void zone_watermark_setup();
void reserve_totals_recalc();
void lowmem_reserve_setup();
int zone_watermarks_boot_init();
int zone_pcp_batch_size(const zone *z);
void cpu_page_cache_set_limits(const zone *z, cpu_page_cache *cache);
// The three /proc/sys/vm tunables: the value has been stored (or, for a
// refused write, restored) by the integer handler; these apply it.
int min_free_kbytes_update(int value);
void lowmem_reserve_ratio_update();
int pagelist_fraction_update(int value);

// Statistics and reports.
// The record the sysinfo system call returns; si_meminfo fills the memory
// fields.
struct sysinfo_record {
	s32 uptime;
	u32 loads[3];
	u32 totalram;
	u32 freeram;
	u32 sharedram;
	u32 bufferram;
	u32 totalswap;
	u32 freeswap;
	u16 procs;
	u16 pad;
	u32 totalhigh;
	u32 freehigh;
	u32 mem_unit;
	char reserved[8];
};
static_assert(sizeof(sysinfo_record) == 64);
unsigned long nr_free_buffer_pages();
unsigned long pagecache_pages_above_high();
void si_meminfo(sysinfo_record *info);
void mm_print_free_area_report(unsigned int filter);
bool free_area_node_filtered(unsigned int filter, int node);
void memory_info_print(unsigned int filter);

}  // namespace quarn
