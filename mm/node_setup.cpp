// Zone and node set-up: zone boundaries (with an optional Movable zone
// from "kernelcore"/"movablecore"), the memory map, page-block bitmaps and
// wait tables, the zonelist, and the large boot-time hash tables.
#include "cmdline.h"
#include "errno.h"
#include "init.h"
#include "internal.h"
#include "irqflags.h"
#include "list.h"
#include "memblock.h"
#include "mmzone.h"
#include "percpu.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vmalloc.h"
#include "wait.h"

namespace quarn {

pgdat contig_page_data;
int movable_zone;
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
cpu_page_cache boot_pageset;

namespace {

const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn[1];
unsigned long required_kernelcore;
unsigned long required_movablecore;
unsigned long dma_reserve;

// The last memory entry a frame was found in.
unsigned long last_start_pfn, last_end_pfn;
int last_nid = -1;

unsigned long min_ul(unsigned long a, unsigned long b) { return a < b ? a : b; }
unsigned long max_ul(unsigned long a, unsigned long b) { return a > b ? a : b; }

void adjust_zone_range_for_movable(int nid, int zone_type, unsigned long /*node_start*/, unsigned long node_end,
				   unsigned long *zone_start, unsigned long *zone_end)
{
	if (!zone_movable_pfn[nid])
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start = zone_movable_pfn[nid];
		*zone_end = min_ul(node_end, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (*zone_end > zone_movable_pfn[nid]) {
		*zone_end = zone_movable_pfn[nid];
	} else if (*zone_start >= zone_movable_pfn[nid]) {
		*zone_start = *zone_end;
	}
}

unsigned long zone_spanned_in_node(int nid, int zone_type, unsigned long node_start, unsigned long node_end)
{
	unsigned long zone_start = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_end = arch_zone_highest_possible_pfn[zone_type];
	adjust_zone_range_for_movable(nid, zone_type, node_start, node_end, &zone_start, &zone_end);
	if (zone_end < node_start || zone_start > node_end)
		return 0;
	zone_end = min_ul(zone_end, node_end);
	zone_start = max_ul(zone_start, node_start);
	return zone_end > zone_start ? zone_end - zone_start : 0;
}

unsigned long absent_pages_in_range(int nid, unsigned long start, unsigned long end)
{
	unsigned long nr_absent = end - start;
	int cursor = -1;
	unsigned long s, e;
	for (memblock_pfn_range_next(&cursor, nid, &s, &e, nullptr); cursor != -1;
	     memblock_pfn_range_next(&cursor, nid, &s, &e, nullptr)) {
		s = s < start ? start : s > end ? end : s;
		e = e < start ? start : e > end ? end : e;
		nr_absent -= e - s;
	}
	return nr_absent;
}

unsigned long zone_absent_in_node(int nid, int zone_type, unsigned long node_start, unsigned long node_end)
{
	unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
	unsigned long zone_start = node_start < zone_low ? zone_low : node_start > zone_high ? zone_high : node_start;
	unsigned long zone_end = node_end < zone_low ? zone_low : node_end > zone_high ? zone_high : node_end;
	adjust_zone_range_for_movable(nid, zone_type, node_start, node_end, &zone_start, &zone_end);
	if (zone_end <= zone_start)
		return 0;
	return absent_pages_in_range(nid, zone_start, zone_end);
}

// Where Movable starts when "kernelcore" or "movablecore" asked for it.
void find_zone_movable_pfns()
{
	if (required_movablecore) {
		unsigned long totalpages = 0;
		int cursor = -1;
		unsigned long s, e;
		for (memblock_pfn_range_next(&cursor, MEMBLOCK_NO_NODE, &s, &e, nullptr); cursor != -1;
		     memblock_pfn_range_next(&cursor, MEMBLOCK_NO_NODE, &s, &e, nullptr))
			totalpages += e - s;
		required_movablecore = round_up_to(required_movablecore, PAGEBLOCK_NR_PAGES);
		unsigned long corepages = totalpages > required_movablecore ? totalpages - required_movablecore : 0;
		required_kernelcore = max_ul(required_kernelcore, corepages);
	}
	if (!required_kernelcore)
		return;
	unsigned long remaining = required_kernelcore;
	int cursor = -1;
	unsigned long s, e;
	for (memblock_pfn_range_next(&cursor, 0, &s, &e, nullptr); cursor != -1 && remaining;
	     memblock_pfn_range_next(&cursor, 0, &s, &e, nullptr)) {
		s = max_ul(s, zone_movable_pfn[0]);
		if (s >= e)
			continue;
		unsigned long size = min_ul(e - s, remaining);
		zone_movable_pfn[0] = s + size;
		remaining -= size;
	}
	zone_movable_pfn[0] = round_up_to(zone_movable_pfn[0], PAGEBLOCK_NR_PAGES);
}

unsigned long wait_table_entries(unsigned long pages)
{
	unsigned long size = 1;
	pages /= 256;
	while (size < pages)
		size <<= 1;
	if (size > 4096)
		size = 4096;
	if (size < 4)
		size = 4;
	return size;
}

int zone_wait_table_init(zone *z, int nid, unsigned long zone_size)
{
	z->wait_table_size = static_cast<u32>(wait_table_entries(zone_size));
	z->wait_table_bits = static_cast<u32>(__builtin_ctzl(z->wait_table_size));
	size_t bytes = z->wait_table_size * sizeof(waitqueue_head);
	void *table = slab_allocator_ready() ? vmalloc(bytes) : bootmem_alloc_node_try(nid, bytes, 16, 0x1000000);
	if (!table)
		return -ENOMEM;
	z->wait_table = static_cast<waitqueue_head *>(table);
	for (u32 i = 0; i < z->wait_table_size; i++)
		__init_waitqueue_head(&z->wait_table[i], "zone->wait_table + i", nullptr);
	return 0;
}

void pageblock_bitmap_setup(zone *z, int nid, unsigned long zone_start_pfn, unsigned long zone_size)
{
	unsigned long size = zone_size + (zone_start_pfn & (PAGEBLOCK_NR_PAGES - 1));
	unsigned long bits = (round_up_to(size, PAGEBLOCK_NR_PAGES) >> PAGEBLOCK_ORDER) * 4;
	unsigned long bytes = round_up_to<unsigned long>(bits, 32) / 8;
	z->pageblock_flags = nullptr;
	if (bytes)
		z->pageblock_flags = static_cast<unsigned long *>(bootmem_alloc_node_or_panic(nid, bytes, 16, 0x1000000));
}

void memmap_init(unsigned long size, int zone_idx, unsigned long start_pfn)
{
	unsigned long end_pfn = start_pfn + size;
	if (end_pfn && end_pfn - 1 > highest_described_pfn)
		highest_described_pfn = end_pfn - 1;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		page *pg = page_of_pfn(pfn);
		pg->flags = static_cast<u32>(zone_idx) << PAGE_ZONE_SHIFT;
		pg->_count = 1;
		pg->mapcount = -1;
		page_flag_set(pg, PG_reserved);
		INIT_LIST_HEAD(&pg->lru);
		if (!(pfn & (PAGEBLOCK_NR_PAGES - 1)))
			pageblock_mobility_set(pg, MOBILITY_MOVABLE);
	}
}

void alloc_node_mem_map(pgdat *node)
{
	if (!node->node_spanned_pages || node->node_mem_map)
		return;
	unsigned long start = round_down_to<unsigned long>(node->node_start_pfn, PAGEBLOCK_NR_PAGES);
	unsigned long end = round_up_to<unsigned long>(node->node_start_pfn + node->node_spanned_pages, PAGEBLOCK_NR_PAGES);
	unsigned long bytes = (end - start) * sizeof(page);
	page *map = static_cast<page *>(bootmem_alloc_node_or_panic(node->node_id, bytes, 16, 0x1000000));
	node->node_mem_map = map + (node->node_start_pfn - start);
	mem_map = node->node_mem_map - node->node_start_pfn;
}

void free_area_init_core(pgdat *node, unsigned long node_start, unsigned long node_end)
{
	int nid = node->node_id;
	unsigned long zone_start_pfn = node->node_start_pfn;
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		zone *z = &node->zones[j];
		unsigned long size = zone_spanned_in_node(nid, j, node_start, node_end);
		unsigned long realsize = size - zone_absent_in_node(nid, j, node_start, node_end);
		unsigned long freesize = realsize;
		unsigned long memmap_pages = (size * sizeof(page) + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (freesize >= memmap_pages) {
			freesize -= memmap_pages;
			if (memmap_pages)
				printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
		} else {
			printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages,
			       freesize);
		}
		if (j == 0 && freesize > dma_reserve) {
			freesize -= dma_reserve;
			printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
		}
		nr_kernel_pages += freesize;
		nr_all_pages += freesize;
		z->spanned = static_cast<u32>(size);
		z->present = static_cast<u32>(realsize);
		z->managed = static_cast<u32>(freesize);
		z->name = zone_names[j];
		z->node = node;
		z->pageset = &boot_pageset;
		if (realsize)
			printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone_names[j], realsize,
			       static_cast<unsigned int>(zone_pcp_batch_size(z)));
		mod_zone_page_state(z, NR_ALLOC_BATCH, z->managed);
		reclaim_lists_init(&z->lruvec);
		if (!size)
			continue;
		pageblock_bitmap_setup(z, nid, zone_start_pfn, size);
		if (zone_wait_table_init(z, nid, size))
			panic("Failed to allocate the %s zone wait table", zone_names[j]);
		node->nr_zones = j + 1;
		z->zone_start_pfn = static_cast<u32>(zone_start_pfn);
		free_area_init_lists(z);
		memmap_init(size, j, zone_start_pfn);
		zone_start_pfn += size;
	}
}

void build_zonelists(pgdat *node)
{
	zonelist *list = &node->zonelists[0];
	int j = 0;
	for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
		zone *z = &node->zones[zone_type];
		if (zone_populated(z))
			list->refs[j++] = {z, zone_type};
	}
	list->refs[j] = {nullptr, 0};
	list->cache = nullptr;
}

int core_option(char *value, unsigned long *pages)
{
	if (!value || !*value)
		return -EINVAL;
	*pages = static_cast<unsigned long>(memparse(value, &value) >> PAGE_SHIFT);
	return 0;
}

unsigned long roundup_pow_of_two(unsigned long n)
{
	unsigned long p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

int ilog2(unsigned long n) { return n ? 31 - __builtin_clzl(n) : -1; }

}  // namespace

int zone_kernelcore_option(char *value) { return core_option(value, &required_kernelcore); }
int zone_movablecore_option(char *value) { return core_option(value, &required_movablecore); }
early_param("kernelcore", zone_kernelcore_option);
early_param("movablecore", zone_movablecore_option);

void reclaim_lists_init(lru_vector *lists)
{
	memset(lists, 0, sizeof(*lists));
	for (list_link &l : lists->lists)
		INIT_LIST_HEAD(&l);
}

void node_pfn_range(int node, unsigned long *start_pfn, unsigned long *end_pfn)
{
	*start_pfn = ~0UL;
	*end_pfn = 0;
	int cursor = -1;
	unsigned long s, e;
	for (memblock_pfn_range_next(&cursor, node, &s, &e, nullptr); cursor != -1;
	     memblock_pfn_range_next(&cursor, node, &s, &e, nullptr)) {
		*start_pfn = min_ul(*start_pfn, s);
		*end_pfn = max_ul(*end_pfn, e);
	}
	if (*start_pfn == ~0UL)
		*start_pfn = 0;
}

unsigned long node_lowest_pfn(int node)
{
	unsigned long min_pfn = ~0UL;
	int cursor = -1;
	unsigned long s, e;
	for (memblock_pfn_range_next(&cursor, node, &s, &e, nullptr); cursor != -1;
	     memblock_pfn_range_next(&cursor, node, &s, &e, nullptr))
		min_pfn = min_ul(min_pfn, s);
	if (min_pfn == ~0UL) {
		printk(KERN_WARNING "Could not find start_pfn for node %d\n", node);
		return 0;
	}
	return min_pfn;
}

int pfn_node_lookup(unsigned long pfn)
{
	if (last_start_pfn <= pfn && pfn < last_end_pfn)
		return last_nid;
	unsigned long s, e;
	int nid = memblock_pfn_node_search(pfn, &s, &e);
	if (nid != -1) {
		last_start_pfn = s;
		last_end_pfn = e;
		last_nid = nid;
	}
	return nid;
}

int pfn_node_lookup_cached(unsigned long pfn)
{
	int nid = pfn_node_lookup(pfn);
	return nid < 0 ? 0 : nid;
}

unsigned long pfn_range_absent_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	return absent_pages_in_range(MEMBLOCK_NO_NODE, start_pfn, end_pfn);
}

void bootmem_release_registered_ranges(int node, unsigned long max_low)
{
	int cursor = -1;
	unsigned long s, e;
	for (memblock_pfn_range_next(&cursor, node, &s, &e, nullptr); cursor != -1;
	     memblock_pfn_range_next(&cursor, node, &s, &e, nullptr)) {
		e = min_ul(e, max_low);
		if (s < e)
			bootmem_release_node_range(node, pfn_phys(s), pfn_phys(e - s));
	}
}

unsigned long node_pfn_alignment() { return 0; }
void dma_reserve_set(unsigned long pages) { dma_reserve = pages; }
void *pages_exact_alloc_on_node(int, size_t size, gfp_t gfp) { return alloc_pages_exact(size, gfp); }
void page_alloc_boot_hook() {}

void node_init_with_zone_sizes(int nid, const unsigned long *, unsigned long node_start_pfn, const unsigned long *)
{
	pgdat *node = &contig_page_data;
	node->node_id = nid;
	node->node_start_pfn = static_cast<u32>(node_start_pfn);
	unsigned long start, end;
	node_pfn_range(nid, &start, &end);
	printk(KERN_INFO "Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid,
	       static_cast<unsigned long long>(start) << PAGE_SHIFT,
	       end ? (static_cast<unsigned long long>(end) << PAGE_SHIFT) - 1 : 0ull);
	unsigned long spanned = 0, present = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		unsigned long size = zone_spanned_in_node(nid, i, start, end);
		spanned += size;
		present += size - zone_absent_in_node(nid, i, start, end);
	}
	node->node_spanned_pages = static_cast<u32>(spanned);
	node->node_present_pages = static_cast<u32>(present);
	printk(KERN_DEBUG "On node %d totalpages: %lu\n", nid, present);
	alloc_node_mem_map(node);
	printk(KERN_DEBUG "free_area_init_node: node %d, pgdat %08lx, node_mem_map %08lx\n", nid,
	       reinterpret_cast<unsigned long>(node), reinterpret_cast<unsigned long>(node->node_mem_map));
	free_area_init_core(node, start, end);
}

void zone_init_single_node(const unsigned long *zone_sizes)
{
	node_init_with_zone_sizes(0, zone_sizes, 0, nullptr);
}

void zones_init_from_pfn_limits(const unsigned long *max_zone_pfn)
{
	arch_zone_lowest_possible_pfn[ZONE_NORMAL] = node_lowest_pfn(MEMBLOCK_NO_NODE);
	arch_zone_highest_possible_pfn[ZONE_NORMAL] = max_zone_pfn[ZONE_NORMAL];
	arch_zone_lowest_possible_pfn[ZONE_MOVABLE] = 0;
	arch_zone_highest_possible_pfn[ZONE_MOVABLE] = 0;
	if (arch_zone_lowest_possible_pfn[ZONE_NORMAL] < arch_zone_highest_possible_pfn[ZONE_NORMAL])
		movable_zone = ZONE_NORMAL;
	zone_movable_pfn[0] = 0;
	find_zone_movable_pfns();

	printk(KERN_INFO "Zone ranges:\n");
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		printk(KERN_INFO "  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			printk(KERN_CONT "empty\n");
		else
			printk(KERN_CONT "[mem %#018Lx-%#018Lx]\n",
			       static_cast<unsigned long long>(arch_zone_lowest_possible_pfn[i]) << PAGE_SHIFT,
			       (static_cast<unsigned long long>(arch_zone_highest_possible_pfn[i]) << PAGE_SHIFT) - 1);
	}
	printk(KERN_INFO "Movable zone start for each node\n");
	if (zone_movable_pfn[0])
		printk(KERN_INFO "  Node %d: %#018Lx\n", 0, static_cast<unsigned long long>(zone_movable_pfn[0]) << PAGE_SHIFT);
	printk(KERN_INFO "Early memory node ranges\n");
	int cursor = -1, nid;
	unsigned long s, e;
	for (memblock_pfn_range_next(&cursor, MEMBLOCK_NO_NODE, &s, &e, &nid); cursor != -1;
	     memblock_pfn_range_next(&cursor, MEMBLOCK_NO_NODE, &s, &e, &nid))
		printk(KERN_INFO "  node %3d: [mem %#018Lx-%#018Lx]\n", nid, static_cast<unsigned long long>(s) << PAGE_SHIFT,
		       (static_cast<unsigned long long>(e) << PAGE_SHIFT) - 1);
	node_init_with_zone_sizes(0, nullptr, node_lowest_pfn(0), nullptr);
}

void zonelists_rebuild_and_report(pgdat *, zone *)
{
	unsigned long flags = arch_local_irq_save();
	build_zonelists(&contig_page_data);
	cpu_page_cache_init(&boot_pageset);
	arch_local_irq_restore(flags);
	unsigned long total = pagecache_pages_above_high();
	page_group_by_mobility = total >= PAGEBLOCK_NR_PAGES * MOBILITY_TYPES;
	printk(KERN_INFO "Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1, "Zone",
	       page_group_by_mobility ? "on" : "off", static_cast<long>(total));
}

void zonelists_rebuild_and_report() { zonelists_rebuild_and_report(nullptr, nullptr); }

void zone_pagesets_setup_percpu()
{
	for (zone &z : contig_page_data.zones) {
		if (!zone_populated(&z))
			continue;
		auto *cache = static_cast<cpu_page_cache *>(__alloc_percpu(sizeof(cpu_page_cache), 4));
		if (!cache)
			panic("Failed to allocate the %s zone's page cache", z.name);
		cpu_page_cache_init(cache);
		cpu_page_cache_set_limits(&z, cache);
		unsigned long flags = arch_local_irq_save();
		z.pageset = cache;
		arch_local_irq_restore(flags);
	}
}

void *boot_hash_table_alloc(const char *name, unsigned long bucket_size, unsigned long entries, int scale,
			    int flags, unsigned int *shift_out, unsigned int *mask_out, unsigned long low_limit,
			    unsigned long high_limit)
{
	unsigned long long numentries = entries;
	if (!numentries) {
		numentries = round_up_to<unsigned long>(nr_kernel_pages, 256);
		if (scale > static_cast<int>(PAGE_SHIFT))
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);
		if (flags & HASH_SMALL) {
			if (shift_out && numentries < (1ull << *shift_out))
				numentries = 1ull << *shift_out;
		} else if (numentries * bucket_size < PAGE_SIZE) {
			numentries = PAGE_SIZE / bucket_size;
		}
	}
	numentries = roundup_pow_of_two(static_cast<unsigned long>(numentries));
	unsigned long long max = high_limit;
	if (!max)
		max = ((static_cast<unsigned long long>(nr_all_pages) << PAGE_SHIFT) >> 4) / bucket_size;
	if (max > 0x80000000ull)
		max = 0x80000000ull;
	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = max;
	int log2qty = ilog2(static_cast<unsigned long>(numentries));
	void *table = nullptr;
	unsigned long size;
	do {
		size = bucket_size << log2qty;
		if (flags & HASH_EARLY)
			table = bootmem_alloc_node_try(0, size, 16, 0x1000000);
		else if (size_to_order(size) < MAX_ORDER)
			table = alloc_pages_exact(size, GFP_NONBLOCKING);
	} while (!table && size > PAGE_SIZE && --log2qty);
	if (!table)
		panic("Failed to allocate %s hash table\n", name);
	printk(KERN_INFO "%s hash table entries: %ld (order: %d, %lu bytes)\n", name, 1L << log2qty,
	       ilog2(size) - static_cast<int>(PAGE_SHIFT), size);
	if (shift_out)
		*shift_out = static_cast<unsigned int>(log2qty);
	if (mask_out)
		*mask_out = (1u << log2qty) - 1;
	return table;
}

}  // namespace quarn
