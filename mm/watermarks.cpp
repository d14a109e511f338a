// Watermarks, lowmem reserves, reserve page blocks and the per-CPU cache
// limits, derived at boot from the amount of memory and again whenever
// one of the vm tunables is written.
#include "errno.h"
#include "init.h"
#include "internal.h"
#include "irqflags.h"
#include "math.h"
#include "mmzone.h"

namespace quarn {

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {32};
int percpu_pagelist_fraction;
unsigned long totalreserve_pages;
unsigned long dirty_balance_reserve;

namespace {

bool block_has_reserved_page(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++)
		if (page_flag_test(page_of_pfn(pfn), PG_reserved))
			return true;
	return false;
}

// Keeps up to two page blocks of the zone as the emergency reserve.
void zone_reserve_blocks_setup(zone *z)
{
	unsigned long start_pfn = round_up_to<unsigned long>(z->zone_start_pfn, PAGEBLOCK_NR_PAGES);
	unsigned long end_pfn = z->zone_start_pfn + z->spanned;
	long wanted = static_cast<long>(round_up_to<unsigned long>(min_wmark_pages(z), PAGEBLOCK_NR_PAGES) >> PAGEBLOCK_ORDER);
	if (wanted > 2)
		wanted = 2;
	long old = z->nr_reserve_blocks;
	if (wanted == old)
		return;
	z->nr_reserve_blocks = static_cast<s32>(wanted);
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGEBLOCK_NR_PAGES) {
		if (pfn > highest_described_pfn)
			continue;
		page *pg = page_of_pfn(pfn);
		unsigned int type = pageblock_mobility_get(pg);
		if (wanted > 0) {
			unsigned long block_end = pfn + PAGEBLOCK_NR_PAGES < end_pfn ? pfn + PAGEBLOCK_NR_PAGES : end_pfn;
			if (block_has_reserved_page(pfn, block_end))
				continue;
			if (type == MOBILITY_RESERVE) {
				wanted--;
				continue;
			}
			if (type == MOBILITY_MOVABLE) {
				pageblock_mobility_set(pg, MOBILITY_RESERVE);
				pageblock_move_free_pages(z, pg, MOBILITY_RESERVE);
				wanted--;
			}
			continue;
		}
		if (!old)
			break;
		// Fewer reserve blocks than before: give the rest back.
		if (type == MOBILITY_RESERVE) {
			pageblock_mobility_set(pg, MOBILITY_MOVABLE);
			pageblock_move_free_pages(z, pg, MOBILITY_MOVABLE);
		}
	}
}

void pcp_update(cpu_page_cache *pcp, int high, int batch)
{
	// The batch never exceeds high while the two change.
	__atomic_store_n(&pcp->batch, 1, __ATOMIC_RELEASE);
	__atomic_store_n(&pcp->high, high, __ATOMIC_RELEASE);
	__atomic_store_n(&pcp->batch, batch, __ATOMIC_RELEASE);
}

}  // namespace

void reserve_totals_recalc()
{
	unsigned long reserve_pages = 0;
	for (zone &z : contig_page_data.zones) {
		long max = 0;
		for (int j = zone_idx(&z); j < MAX_NR_ZONES; j++)
			if (z.lowmem_reserve[j] > max)
				max = z.lowmem_reserve[j];
		max += high_wmark_pages(&z);
		if (max > static_cast<long>(z.managed))
			max = z.managed;
		z.dirty_balance_reserve = static_cast<u32>(max);
		reserve_pages += static_cast<unsigned long>(max);
	}
	dirty_balance_reserve = reserve_pages;
	totalreserve_pages = reserve_pages;
}

void zone_watermark_setup()
{
	unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	for (zone &z : contig_page_data.zones)
		lowmem_pages += z.managed;
	for (zone &z : contig_page_data.zones) {
		unsigned long flags = arch_local_irq_save();
		unsigned long tmp = lowmem_pages ? static_cast<unsigned long>(static_cast<u64>(pages_min) * z.managed / lowmem_pages) : 0;
		z.watermark[WMARK_MIN] = static_cast<u32>(tmp);
		z.watermark[WMARK_LOW] = static_cast<u32>(tmp + tmp / 4);
		z.watermark[WMARK_HIGH] = static_cast<u32>(tmp + tmp / 2);
		long target = static_cast<long>(high_wmark_pages(&z)) - static_cast<long>(low_wmark_pages(&z));
		mod_zone_page_state(&z, NR_ALLOC_BATCH, target - zone_page_state(&z, NR_ALLOC_BATCH));
		if (z.spanned)
			zone_reserve_blocks_setup(&z);
		arch_local_irq_restore(flags);
	}
	reserve_totals_recalc();
}

void lowmem_reserve_setup()
{
	pgdat *node = &contig_page_data;
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		zone *z = &node->zones[j];
		unsigned long managed = z->managed;
		z->lowmem_reserve[j] = 0;
		for (int idx = j - 1; idx >= 0; idx--) {
			if (sysctl_lowmem_reserve_ratio[idx] < 1)
				sysctl_lowmem_reserve_ratio[idx] = 1;
			zone *lower = &node->zones[idx];
			lower->lowmem_reserve[j] = static_cast<s32>(managed / static_cast<unsigned long>(sysctl_lowmem_reserve_ratio[idx]));
			managed += lower->managed;
		}
	}
	reserve_totals_recalc();
}

int zone_watermarks_boot_init()
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	if (user_min_free_kbytes < 0) {
		long value = static_cast<long>(int_sqrt(lowmem_kbytes * 16));
		if (value < 128)
			value = 128;
		if (value > 65536)
			value = 65536;
		min_free_kbytes = static_cast<int>(value);
	}
	zone_watermark_setup();
	lowmem_reserve_setup();
	return 0;
}
device_initcall(zone_watermarks_boot_init);

int zone_pcp_batch_size(const zone *z)
{
	unsigned long batch = z->managed / 1024;
	if (batch * PAGE_SIZE > 512 * 1024)
		batch = (512 * 1024) / PAGE_SIZE;
	batch /= 4;
	if (batch < 1)
		batch = 1;
	unsigned long n = batch + batch / 2;
	unsigned long pow = 1;
	while (pow * 2 <= n)
		pow *= 2;
	return static_cast<int>(pow - 1);
}

void cpu_page_cache_set_limits(const zone *z, cpu_page_cache *cache)
{
	if (percpu_pagelist_fraction) {
		int high = static_cast<int>(z->managed / static_cast<unsigned long>(percpu_pagelist_fraction));
		int batch = high / 4;
		if (batch < 1)
			batch = 1;
		if (batch > static_cast<int>(PAGE_SHIFT * 8))
			batch = PAGE_SHIFT * 8;
		pcp_update(cache, high, batch);
	} else {
		int batch = zone_pcp_batch_size(z);
		pcp_update(cache, 6 * batch, batch > 1 ? batch : 1);
	}
}

int min_free_kbytes_update(int value)
{
	if (value < 0)
		return -EINVAL;
	min_free_kbytes = value;
	user_min_free_kbytes = value;
	zone_watermark_setup();
	return 0;
}

void lowmem_reserve_ratio_update() { lowmem_reserve_setup(); }

int pagelist_fraction_update(int value)
{
	if (value > 0 && value < 8)
		return -EINVAL;
	if (value == percpu_pagelist_fraction)
		return 0;
	percpu_pagelist_fraction = value;
	for (zone &z : contig_page_data.zones)
		if (zone_populated(&z) && z.pageset != &boot_pageset)
			cpu_page_cache_set_limits(&z, z.pageset);
	return 0;
}

}  // namespace quarn
