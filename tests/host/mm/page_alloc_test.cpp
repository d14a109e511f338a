// The page allocator over a fake 32 MiB board.
#include "../kernel_errno.h"

#include <cstring>
#include <vector>

#include "internal.h"
#include "mm_env.h"
#include "mmzone.h"
#include "page.h"

using namespace quarn;

namespace {

// Exercises the page allocator on a fake board that is booted again before each case, and compares
// free page counts, page fields and logged text with worked-out values. Cases reach the
// allocator's state through the normal zone: set_marks() fixes the watermarks, free_pages() reads
// the zone's counter and frame_is_free() walks the free lists themselves. The order in SetUp()
// matters, because clearing the log last lets a case take an empty log as proof that its own calls
// reported nothing.
class PageAlloc : public ::testing::Test {
protected:
	void SetUp() override
	{
		mm_env::boot();
		gfp_allowed_mask = GFP_VALID_MASK;
		mm_env::clear_log();
	}
	zone *normal() { return &contig_page_data.zones[ZONE_NORMAL]; }
	// Integer division gives low and high: a min of 100 makes low 125 and high 150. The reserve is
	// set for the normal zone's own entry alone.
	void set_marks(u32 min, s32 reserve)
	{
		zone *z = normal();
		z->watermark[WMARK_MIN] = min;
		z->watermark[WMARK_LOW] = min + min / 4;
		z->watermark[WMARK_HIGH] = min + min / 2;
		z->lowmem_reserve[ZONE_NORMAL] = reserve;
	}
	long free_pages() { return zone_page_state(normal(), NR_FREE_PAGES); }
	// True when the frame lies in a free buddy block or on a CPU list.
	bool frame_is_free(unsigned long pfn)
	{
		zone *z = normal();
		for (unsigned int o = 0; o < MAX_ORDER; o++)
			for (list_link &head : z->free_area[o].free_list)
				for (list_link *l = head.next; l != &head; l = l->next) {
					// A list entry is the first page of its block, so the frame may lie further
					// inside: an order-3 block at frame 16 covers frames 16 to 23.
					unsigned long start = pfn_of_page(container_of(l, &page::lru));
					if (pfn >= start && pfn < start + (1ul << o))
						return true;
				}
		// The CPU lists hold single pages, so here the frame must match exactly.
		for (list_link &head : z->pageset->lists)
			for (list_link *l = head.next; l != &head; l = l->next)
				if (pfn_of_page(container_of(l, &page::lru)) == pfn)
					return true;
		return false;
	}
};

TEST_F(PageAlloc, AtomicRequestsDipIntoMinHalvedThenLessAQuarter)
{
	set_marks(100, 0);
	long served = 0;
	while (alloc_pages(GFP_NONBLOCKING | GFP_NO_WARN, 0))
		served++;
	// 100 - 50 = 50, 50 - 50/4 = 38: the last page came when 39 were free.
	EXPECT_EQ(38, free_pages());
	// 32 MiB in 4 KiB pages is 8192 frames, so more than 7000 served pages show that the loop
	// really drained the zone; the rest is room for what the boot took.
	EXPECT_GT(served, 7000);
	// A request that may not dip below min stops at min.
	EXPECT_EQ(nullptr, alloc_pages(GFP_NO_WARN, 0));
	// The emergency reserve still serves a request allowed to ignore marks.
	page *pg = alloc_pages(GFP_NONBLOCKING | GFP_USE_RESERVES | GFP_NO_WARN, 0);
	ASSERT_NE(nullptr, pg);
	// The index field marks a page that came out of the emergency reserve.
	EXPECT_EQ(PAGE_INDEX_RESERVE, pg->index);
}

TEST_F(PageAlloc, LowmemReserveRaisesTheMark)
{
	// The reserve is added after the min mark has been reduced: 100 - 50 - 12 = 38, and 38 + 10 =
	// 48. Reducing the sum of 110 instead would give 42.
	set_marks(100, 10);
	while (alloc_pages(GFP_NONBLOCKING | GFP_NO_WARN, 0)) {
	}
	EXPECT_EQ(48, free_pages());
}

TEST_F(PageAlloc, OrderElevenFailsWithoutAReportOrderTenSucceeds)
{
	// GFP_NO_WARN is not set, so the empty log comes from the order being too large and not from
	// the flags.
	EXPECT_EQ(nullptr, alloc_pages(GFP_STANDARD, 11));
	EXPECT_EQ("", mm_env::log());
	page *pg = alloc_pages(GFP_STANDARD, 10);
	ASSERT_NE(nullptr, pg);
	// A block starts at a multiple of its own length, and order 10 is 1024 pages.
	EXPECT_EQ(0u, pfn_of_page(pg) % 1024);
}

TEST_F(PageAlloc, FailureReportNamesOrderAndModeUnlessNoWarn)
{
	// Uses up the order-10 blocks so that the next request must fail. The call that ends the loop
	// fails too, but quietly because of GFP_NO_WARN.
	while (alloc_pages(GFP_STANDARD | GFP_NO_WARN, 10)) {
	}
	EXPECT_EQ("", mm_env::log());
	EXPECT_EQ(nullptr, alloc_pages(GFP_STANDARD, 10));
	// An octal escape takes at most three digits, so the text starts with byte 1 and the character
	// 4, the kernel's prefix for the warning level.
	EXPECT_TRUE(mm_env::logged("\0014mm_tests: page allocation failure: order:10, mode:0xd0\n")) << mm_env::log();
	EXPECT_TRUE(mm_env::logged("Mem-Info:\n"));
	// Ten reports per five seconds: the eleventh stays silent.
	for (int i = 0; i < 9; i++)
		alloc_pages(GFP_STANDARD, 10);
	// The checked failure and the nine in the loop make ten, so whatever is logged from here on
	// would belong to the eleventh.
	mm_env::clear_log();
	alloc_pages(GFP_STANDARD, 10);
	EXPECT_EQ("", mm_env::log());
}

TEST_F(PageAlloc, ZeroedBlockClearsEveryPage)
{
	page *pg = alloc_pages(GFP_STANDARD, 2);
	ASSERT_NE(nullptr, pg);
	// Fills all four pages with a nonzero byte, so that if the same block comes back its zeros can
	// only be the work of GFP_ZERO.
	std::memset(page_to_virt(pg), 0x77, 4 * PAGE_SIZE);
	__free_pages(pg, 2);
	page *again = alloc_pages(GFP_STANDARD | GFP_ZERO, 2);
	ASSERT_NE(nullptr, again);
	auto *bytes = static_cast<unsigned char *>(page_to_virt(again));
	for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++)
		ASSERT_EQ(0, bytes[i]) << "byte " << i;
}

TEST_F(PageAlloc, PageWithCheckAtFreeFlagIsReportedAndNeverComesBack)
{
	page *pg = alloc_page(GFP_STANDARD);
	ASSERT_NE(nullptr, pg);
	unsigned long pfn = pfn_of_page(pg);
	// Read while the page is still allocated: an accepted free would raise the count by one, so an
	// equal count afterwards means that the page was withheld.
	long before = free_pages();
	page_flag_set(pg, PG_lru);
	__free_pages(pg, 0);
	EXPECT_TRUE(mm_env::logged("BUG: Bad page state in process mm_tests  pfn:")) << mm_env::log();
	EXPECT_TRUE(mm_env::logged("page dumped because: PAGE_FLAGS_CHECK_AT_FREE flag(s) set\n"));
	EXPECT_TRUE(mm_env::logged("bad because of flags:\n"));
	EXPECT_TRUE(mm_env::logged("(lru)\n"));
	EXPECT_EQ(before, free_pages());
	EXPECT_FALSE(frame_is_free(pfn));
	// These flags let the loop go below the marks, down to pages that an ordinary request would
	// leave alone, so the bad frame would turn up here if it were on a list.
	while (page *other = alloc_pages(GFP_NONBLOCKING | GFP_USE_RESERVES | GFP_NO_WARN, 0))
		ASSERT_NE(pfn, pfn_of_page(other));
}

TEST_F(PageAlloc, BadPageReasonTheLastCheckWins)
{
	// The first case breaks two rules at once and expects the use count as the reason, so the
	// count is checked after the mapping and replaces its message.
	struct {
		const char *what;
		int count;
		const char *reason;
	} cases[] = {
		{"mapping and a use count", 1, "page dumped because: nonzero _count\n"},
		{"mapping alone", 0, "page dumped because: non-NULL mapping\n"},
	};
	for (auto &c : cases) {
		mm_env::clear_log();
		// The second page of a plain block is checked with the first.
		page *pg = alloc_pages(GFP_STANDARD, 1);
		ASSERT_NE(nullptr, pg);
		// The low bit of 0x1000 is clear, which makes it an ordinary mapping. With that bit set,
		// as in 0x1001 in the next case, it counts as anonymous and is cleared without a report.
		pg[1].mapping = reinterpret_cast<address_space *>(0x1000);
		pg[1]._count = c.count;
		__free_pages(pg, 1);
		EXPECT_TRUE(mm_env::logged(c.reason)) << c.what << ":\n" << mm_env::log();
		EXPECT_EQ(-1, pg[1].mapcount);
	}
}

TEST_F(PageAlloc, AnonymousMappingIsClearedNotReported)
{
	page *pg = alloc_page(GFP_STANDARD);
	ASSERT_NE(nullptr, pg);
	pg->mapping = reinterpret_cast<address_space *>(0x1001);
	long before = free_pages();
	__free_pages(pg, 0);
	EXPECT_EQ("", mm_env::log());
	// With the boot page set in place a single freed page reaches the zone's counter at once.
	EXPECT_EQ(before + 1, free_pages());
	EXPECT_EQ(nullptr, pg->mapping);
}

TEST_F(PageAlloc, BuddiesMergeIntoTheNextOrder)
{
	page *pg = alloc_pages(GFP_STANDARD, 4);
	ASSERT_NE(nullptr, pg);
	unsigned long pfn = pfn_of_page(pg);
	// This page was an inner page of the order-4 block. A use count of 1 lets __free_pages() take
	// it as the head of an order-3 block of its own.
	pg[8]._count = 1;
	__free_pages(pg, 3);
	// A free block is described by its first page: the mapcount holds the buddy mark and
	// private_data the order.
	EXPECT_EQ(PAGE_BUDDY_MAPCOUNT, pg->mapcount);
	EXPECT_EQ(3u, pg->private_data);
	__free_pages(&pg[8], 3);
	// Only the head of a free block carries the mark. The merge may run on past order 4, so the
	// checks below ask whether the frames are free and not which order they ended up in.
	EXPECT_NE(PAGE_BUDDY_MAPCOUNT, pg[8].mapcount) << "the upper half was merged away";
	EXPECT_TRUE(frame_is_free(pfn));
	EXPECT_TRUE(frame_is_free(pfn + 15));
}

TEST_F(PageAlloc, CpuCacheRefillsABatchAndGivesBackOldestFirst)
{
	zone *z = normal();
	cpu_page_cache cache;
	cpu_page_cache_init(&cache);
	cache.high = 6;
	cache.batch = 3;
	// The small local cache replaces the zone's page set, so that the effects of high 6 and batch
	// 3 can be counted.
	z->pageset = &cache;
	long before = free_pages();
	page *hot = alloc_page(GFP_STANDARD);
	ASSERT_NE(nullptr, hot);
	// One refill takes three pages from the buddy lists and hands out one. Pages on a CPU list no
	// longer count as free, so the counter falls by three and not by one.
	EXPECT_EQ(2, cache.count);
	EXPECT_EQ(before - 3, free_pages());
	page *next = alloc_page(GFP_STANDARD);
	EXPECT_EQ(hot + 1, next) << "pages go out in the order they left the buddy lists";
	// A cold request refills from the tail end and still hands out the
	// first page taken.
	alloc_page(GFP_STANDARD);
	// The cache has to be empty here, or the cold request would be served from pages left by the
	// hot refill.
	EXPECT_EQ(0, cache.count);
	page *cold = alloc_page(GFP_STANDARD | GFP_COLD);
	page *cold_next = alloc_page(GFP_STANDARD | GFP_COLD);
	EXPECT_EQ(cold + 1, cold_next);
	// Six frees: the sixth reaches high and gives back three, oldest first.
	std::vector<page *> pages;
	for (int i = 0; i < 6; i++)
		pages.push_back(alloc_page(GFP_STANDARD));
	// Empties the cache so that the five frees below leave exactly five pages in it. The extra
	// pages go behind the first six and are not freed.
	while (cache.count) {
		page *p = alloc_page(GFP_STANDARD);
		pages.push_back(p);
	}
	for (int i = 0; i < 5; i++)
		__free_pages(pages[i], 0);
	EXPECT_EQ(5, cache.count);
	long free_before = free_pages();
	// The count goes to 6, which equals high, and a batch of 3 leaves for the buddy lists: 3 stay
	// and the free counter rises by 3.
	__free_pages(pages[5], 0);
	EXPECT_EQ(3, cache.count);
	EXPECT_EQ(free_before + 3, free_pages());
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(frame_is_free(pfn_of_page(pages[i])));
	// The local cache ends with this function, so the zone must not go on pointing to it.
	z->pageset = &boot_pageset;
}

TEST_F(PageAlloc, ExactAllocationFreesTheTail)
{
	long before = free_pages();
	// 3 pages and 1 byte round up to 4 pages, which is exactly an order-2 block.
	void *p = alloc_pages_exact(3 * PAGE_SIZE + 1, GFP_STANDARD);
	ASSERT_NE(nullptr, p);
	EXPECT_EQ(before - 4, free_pages());
	free_pages_exact(p, 3 * PAGE_SIZE + 1);
	EXPECT_EQ(before, free_pages());
}

TEST_F(PageAlloc, CompoundBlockRecordsItsOrder)
{
	page *pg = alloc_pages(GFP_STANDARD | GFP_COMPOUND, 3);
	ASSERT_NE(nullptr, pg);
	EXPECT_TRUE(page_flag_test(pg, PG_head));
	EXPECT_EQ(3u, compound_order(pg));
	// A page inside the block leads back to the first page, where the order is kept.
	EXPECT_EQ(pg, compound_head(&pg[5]));
	long before = free_pages();
	// compound_page_free() gets no order and reads it from the block, giving back 8 pages for
	// order 3. The use count is dropped by hand first, as a last release would do.
	pg->_count = 0;
	compound_page_free(pg);
	EXPECT_EQ(before + 8, free_pages());
	EXPECT_EQ("", mm_env::log());
}

}  // namespace
