// Zone and node set-up, watermarks and the statistics of a fake board.
#include "../kernel_errno.h"

#include "internal.h"
#include "mm_env.h"
#include "mmzone.h"
#include "vmstat.h"

using namespace quarn;

namespace {

TEST(ZoneSetup, ThirtyTwoMegabyteBoardReport)
{
	mm_env::boot();
	const std::string &log = mm_env::log();
	EXPECT_NE(std::string::npos, log.find("\0016Zone ranges:\n\0016  Normal   [mem 0x0000000000000000-0x0000000001ffffff]\n")) << log;
	EXPECT_NE(std::string::npos, log.find("\0016Early memory node ranges\n\0016  node   0: [mem 0x0000000000000000-0x0000000001ffffff]\n"));
	EXPECT_NE(std::string::npos, log.find("  Normal zone: 64 pages used for memmap\n"));
	EXPECT_NE(std::string::npos, log.find("  Normal zone: 8192 pages, LIFO batch:0\n"));
	EXPECT_NE(std::string::npos, log.find("Built 1 zonelists in Zone order, mobility grouping on.  Total pages: 8128\n"));
	EXPECT_EQ(std::string::npos, log.find("Movable zone: ")) << "no Movable zone without kernelcore";
	zonelist *list = &contig_page_data.zonelists[0];
	EXPECT_EQ(&contig_page_data.zones[ZONE_NORMAL], list->refs[0].z);
	EXPECT_EQ(nullptr, list->refs[1].z);
	EXPECT_EQ(32u, contig_page_data.zones[ZONE_NORMAL].wait_table_size);
	EXPECT_EQ(8128ul, nr_kernel_pages);
}

TEST(ZoneSetup, MovableCoreRoundsUpToAPageBlockAndSplitsTheNode)
{
	char value[] = "1M";
	ASSERT_EQ(0, zone_movablecore_option(value));
	mm_env::boot({.ram_bytes = 16ul << 20, .reserved_bytes = 1ul << 20, .stop_before_handover = false});
	zone *normal = &contig_page_data.zones[ZONE_NORMAL];
	zone *movable = &contig_page_data.zones[ZONE_MOVABLE];
	EXPECT_EQ(4096u - 1024, normal->spanned);
	EXPECT_EQ(1024u, movable->spanned);
	EXPECT_EQ(3072u, movable->zone_start_pfn);
	EXPECT_TRUE(mm_env::logged("  Node 0: 0x0000000000c00000\n"));
	zonelist *list = &contig_page_data.zonelists[0];
	EXPECT_EQ(movable, list->refs[0].z);
	EXPECT_EQ(normal, list->refs[1].z);
	// The last free block of Normal never merges with Movable's first.
	page *last = page_of_pfn(3071);
	page *first = page_of_pfn(3072);
	EXPECT_NE(page_zone(last), page_zone(first));
	for (unsigned int o = 0; o < MAX_ORDER; o++)
		for (list_link &head : normal->free_area[o].free_list)
			for (list_link *l = head.next; l != &head; l = l->next) {
				unsigned long start = pfn_of_page(container_of(l, &page::lru));
				EXPECT_LE(start + (1ul << o), 3072u);
			}
	gfp_allowed_mask = GFP_VALID_MASK;
	page *pg = alloc_pages(GFP_USER_MOVABLE, 0);
	ASSERT_NE(nullptr, pg);
	EXPECT_EQ(movable, page_zone(pg)) << "a movable request prefers Movable";
	EXPECT_EQ(normal, page_zone(alloc_pages(GFP_STANDARD, 0)));
}

TEST(ZoneSetup, MobilityGroupingOffBelowSixteenMegabytes)
{
	mm_env::boot({.ram_bytes = 12ul << 20, .reserved_bytes = 1ul << 20, .stop_before_handover = false});
	EXPECT_TRUE(mm_env::logged("mobility grouping off."));
	gfp_allowed_mask = GFP_VALID_MASK;
	page *pg = alloc_pages(GFP_USER_MOVABLE, 0);
	ASSERT_NE(nullptr, pg);
	EXPECT_EQ(MOBILITY_UNMOVABLE, pg->index == 0 ? MOBILITY_UNMOVABLE : pg->index);
	EXPECT_EQ(MOBILITY_UNMOVABLE, pageblock_mobility_get(pg)) << "the stolen block is typed unmovable";
}

TEST(Watermarks, BootDerivationForAThirtyTwoMegabyteBoard)
{
	mm_env::boot();
	zone *z = &contig_page_data.zones[ZONE_NORMAL];
	z->managed = 7900;
	zone_watermarks_boot_init();
	EXPECT_EQ(711, min_free_kbytes);
	EXPECT_EQ(177u, z->watermark[WMARK_MIN]);
	EXPECT_EQ(221u, z->watermark[WMARK_LOW]);
	EXPECT_EQ(265u, z->watermark[WMARK_HIGH]);
	EXPECT_EQ(1, z->nr_reserve_blocks);
	EXPECT_EQ(44, zone_page_state(z, NR_ALLOC_BATCH));
	int reserve_blocks = 0;
	for (unsigned long pfn = 0; pfn < 8192; pfn += 1024)
		reserve_blocks += pageblock_mobility_get(page_of_pfn(pfn)) == MOBILITY_RESERVE;
	EXPECT_EQ(1, reserve_blocks);
	EXPECT_NE(MOBILITY_RESERVE, pageblock_mobility_get(page_of_pfn(0))) << "the block with the image is skipped";
	EXPECT_EQ(265ul, totalreserve_pages);
}

TEST(Watermarks, BootDerivationIsClamped)
{
	mm_env::boot();
	zone *z = &contig_page_data.zones[ZONE_NORMAL];
	struct {
		u32 managed;
		int expected;
	} cases[] = {{10, 128}, {1000000, 8000}};
	for (auto &c : cases) {
		z->managed = c.managed;
		z->watermark[WMARK_HIGH] = 0;
		zone_watermarks_boot_init();
		EXPECT_EQ(c.expected, min_free_kbytes) << c.managed << " managed pages";
	}
	EXPECT_EQ(0, min_free_kbytes_update(5));
	EXPECT_EQ(5, min_free_kbytes) << "a written value is used unchanged";
	EXPECT_EQ(-22, min_free_kbytes_update(-1));
}

TEST(Watermarks, CpuCacheLimits)
{
	mm_env::boot();
	zone z = {};
	struct {
		u32 managed;
		int fraction;
		int high, batch;
	} cases[] = {
		{8000, 0, 0, 1},      // a 32 MiB board: straight to the buddy lists
		{16000, 0, 18, 3},    // default batch 3
		{8000, 8, 1000, 96},  // fraction 8: batch capped at 96
	};
	for (auto &c : cases) {
		z.managed = c.managed;
		percpu_pagelist_fraction = c.fraction;
		cpu_page_cache cache;
		cpu_page_cache_init(&cache);
		cpu_page_cache_set_limits(&z, &cache);
		EXPECT_EQ(c.high, cache.high) << c.managed << "/" << c.fraction;
		EXPECT_EQ(c.batch, cache.batch) << c.managed << "/" << c.fraction;
	}
	percpu_pagelist_fraction = 0;
	EXPECT_EQ(-22, pagelist_fraction_update(5));
	EXPECT_EQ(0, percpu_pagelist_fraction);
	EXPECT_EQ(0, pagelist_fraction_update(8));
	EXPECT_EQ(0, pagelist_fraction_update(0));
}

TEST(Watermarks, LowmemReserveRatioBelowOneIsStoredAsOne)
{
	char value[] = "4M";
	ASSERT_EQ(0, zone_movablecore_option(value));
	mm_env::boot({.ram_bytes = 16ul << 20, .reserved_bytes = 1ul << 20, .stop_before_handover = false});
	sysctl_lowmem_reserve_ratio[0] = 0;
	lowmem_reserve_ratio_update();
	EXPECT_EQ(1, sysctl_lowmem_reserve_ratio[0]);
	zone *normal = &contig_page_data.zones[ZONE_NORMAL];
	zone *movable = &contig_page_data.zones[ZONE_MOVABLE];
	EXPECT_EQ(static_cast<s32>(movable->managed), normal->lowmem_reserve[ZONE_MOVABLE]);
	sysctl_lowmem_reserve_ratio[0] = 32;
	lowmem_reserve_ratio_update();
	EXPECT_EQ(static_cast<s32>(movable->managed / 32), normal->lowmem_reserve[ZONE_MOVABLE]);
}

TEST(HashTable, SizedFromKernelPages)
{
	mm_env::boot();
	mm_env::clear_log();
	unsigned int shift = 0, mask = 0;
	void *table = boot_hash_table_alloc("Test", 16, 0, 14, 0, &shift, &mask, 0, 0);
	ASSERT_NE(nullptr, table);
	EXPECT_EQ(11u, shift);
	EXPECT_EQ(2047u, mask);
	EXPECT_TRUE(mm_env::logged("Test hash table entries: 2048 (order: 3, 32768 bytes)\n")) << mm_env::log();
}

TEST(Vmstat, SnapshotAndLines)
{
	mm_env::boot();
	int error = 1;
	EXPECT_EQ(nullptr, vmstat_start(35, &error));
	EXPECT_EQ(0, error);
	unsigned long *values = vmstat_start(0, &error);
	ASSERT_NE(nullptr, values);
	std::string text;
	for (unsigned long pos = 0; pos < NR_VMSTAT_LINES; pos++) {
		char line[64];
		vmstat_line_format(values, pos, line, sizeof(line));
		text += line;
	}
	vmstat_stop(values);
	int lines = 0;
	for (char c : text)
		lines += c == '\n';
	EXPECT_EQ(35, lines);
	EXPECT_EQ(0u, text.find("nr_free_pages " + std::to_string(global_page_state(NR_FREE_PAGES)) + "\nnr_alloc_batch "));
	EXPECT_NE(std::string::npos, text.find("\nnr_free_cma 0\nnr_dirty_threshold 0\nnr_dirty_background_threshold 0\n"));
}

TEST(Vmstat, FreeAreaReportLetters)
{
	mm_env::boot();
	zone *z = &contig_page_data.zones[ZONE_NORMAL];
	gfp_allowed_mask = GFP_VALID_MASK;
	// Leave the order-0 lists of U and M with one page each.
	page *u = alloc_pages(GFP_STANDARD, 1);
	page *m = alloc_pages(GFP_USER_MOVABLE, 1);
	ASSERT_NE(nullptr, u);
	ASSERT_NE(nullptr, m);
	// Free the upper page of each: it cannot merge with its allocated half.
	u[1]._count = 1;
	m[1]._count = 1;
	split_page(u, 1);
	split_page(m, 1);
	__free_pages(&u[1], 0);
	__free_pages(&m[1], 0);
	mm_env::clear_log();
	mm_print_free_area_report(0);
	const std::string &log = mm_env::log();
	size_t at = log.find("Normal: ");
	ASSERT_NE(std::string::npos, at) << log;
	std::string line = log.substr(at, log.find('\n', at) - at);
	EXPECT_NE(std::string::npos, line.find("*4kB (UM) ")) << line;
	EXPECT_NE(std::string::npos, log.find(" total pagecache pages\n"));
	EXPECT_NE(std::string::npos, log.find("lowmem_reserve[]: 0 0\n"));
	(void)z;
}

TEST(Vmstat, BufferPagesSkipZonesAtOrBelowHigh)
{
	mm_env::boot();
	zone *z = &contig_page_data.zones[ZONE_NORMAL];
	z->watermark[WMARK_HIGH] = z->managed;
	EXPECT_EQ(0ul, nr_free_buffer_pages());
	z->watermark[WMARK_HIGH] = z->managed - 10;
	EXPECT_EQ(10ul, nr_free_buffer_pages());
	sysinfo_record info = {};
	si_meminfo(&info);
	EXPECT_EQ(4096u, info.mem_unit);
	EXPECT_EQ(0u, info.totalhigh);
	EXPECT_EQ(totalram_pages, info.totalram);
}

}  // namespace
