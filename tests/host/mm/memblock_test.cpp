// Boot-time memory: memblock's sorted arrays and the boot bitmap.
#include "../kernel_errno.h"

#include "errno.h"
#include "internal.h"
#include "memblock.h"
#include "mm_env.h"

using namespace quarn;

namespace {

// Only the memblock arrays: no fake RAM behind them.
TEST(Memblock, AddOverOverlapsInsertsOnlyTheGapsAndMerges)
{
	// The ranges end at 0x11000 and 0x21000. The third add runs from 0x10800 to 0x20800, so only
	// the gap from 0x11000 to 0x20000 is new: 0x1000 + 0x1000 + 0xf000 = 0x11000 bytes in one
	// region.
	ASSERT_EQ(0, memblock_add(0x10000, 0x1000));
	ASSERT_EQ(0, memblock_add(0x20000, 0x1000));
	ASSERT_EQ(2u, memblock.memory.cnt);
	// Covers both and the gap between them.
	ASSERT_EQ(0, memblock_add(0x10800, 0x10000));
	EXPECT_EQ(1u, memblock.memory.cnt);
	EXPECT_EQ(0x10000u, memblock.memory.regions[0].base);
	EXPECT_EQ(0x11000u, memblock.memory.regions[0].size);
	EXPECT_EQ(0x11000u, memblock.memory.total_size);
}

TEST(Memblock, The129thSeparateRangeFailsUntilGrowthIsAllowed)
{
	ASSERT_EQ(0, memblock_add(0, 64ul << 20));  // room for the doubled array
	// A step of 0x2000 for ranges of 0x1000 leaves a hole after each one, so none of them merge
	// and each takes its own entry.
	for (u32 i = 0; i < 127; i++)
		ASSERT_EQ(0, memblock_reserve(0x100000 + i * 0x2000, 0x1000)) << i;
	ASSERT_EQ(0, memblock_reserve(0x100000 + 127 * 0x2000, 0x1000));
	EXPECT_EQ(128u, memblock.reserved.cnt);
	// The array is full at 128 entries and may not grow yet, so the call fails and leaves the
	// count as it was.
	EXPECT_EQ(-ENOMEM, memblock_reserve(0x100000 + 128 * 0x2000, 0x1000));
	EXPECT_EQ(128u, memblock.reserved.cnt);
}

TEST(Memblock, ArraysDoubleOnceGrowthIsAllowed)
{
	// The larger array lives in memory that memblock itself finds, so this test needs the fake RAM
	// behind the addresses.
	mm_env::boot({.ram_bytes = 8ul << 20, .reserved_bytes = 1ul << 20, .stop_before_handover = true});
	memblock_resize_allow();
	u32 before = memblock.reserved.cnt;
	for (u32 i = 0; i < 130; i++)
		ASSERT_EQ(0, memblock_reserve(0x400000 + i * 0x2000, 0x1000)) << i;
	EXPECT_EQ(256u, memblock.reserved.max);
	// The new array reserves itself.
	EXPECT_GE(memblock.reserved.cnt, before + 130);
}

TEST(Memblock, TopDownSearchNeverReturnsThePageAtZero)
{
	ASSERT_EQ(0, memblock_add(0, 0x3000));
	ASSERT_EQ(0, memblock_reserve(0x1000, 0x2000));
	// Only the page at 0 is free here. The search returns 0 for "nothing found", so that page
	// could not be told from a failure and is never offered.
	EXPECT_EQ(0u, memblock_find_free_range(0, 0, 0x1000, 0x1000));
	ASSERT_EQ(0, memblock_free(0x2000, 0x1000));
	EXPECT_EQ(0x2000u, memblock_find_free_range(0, 0, 0x1000, 0x1000));
}

TEST(Memblock, FreeSplitsAReservedRange)
{
	ASSERT_EQ(0, memblock_reserve(0x1000, 0x4000));
	// Cutting 0x2000-0x2fff out of 0x1000-0x4fff leaves one page before the hole and two after it,
	// so the count grows by one.
	ASSERT_EQ(0, memblock_free(0x2000, 0x1000));
	ASSERT_EQ(2u, memblock.reserved.cnt);
	EXPECT_EQ(0x1000u, memblock.reserved.regions[0].size);
	EXPECT_EQ(0x3000u, memblock.reserved.regions[1].base);
	EXPECT_EQ(0x2000u, memblock.reserved.regions[1].size);
	EXPECT_TRUE(memblock_address_reserved(0x3fff));
	EXPECT_FALSE(memblock_address_reserved(0x2000));
}

class Bootmem : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Stopping before the hand-over keeps the bitmap in use; the hand-over would free the page
		// it lies in.
		mm_env::boot({.ram_bytes = 8ul << 20, .reserved_bytes = 1ul << 20, .stop_before_handover = true});
		map = contig_page_data.bdata->node_bootmem_map;
	}
	// One bit per frame in words of 32 bits, set when reserved: frame 18 is bit 18 of word 0.
	bool reserved(unsigned long pfn) const { return (map[pfn / 32] >> (pfn % 32)) & 1; }
	unsigned long *map = nullptr;
};

TEST_F(Bootmem, ReserveRoundsOutwardReleaseRoundsInward)
{
	// Frames 1 and 2 lie below the freed area: make them free first.
	bootmem_release_range(0x1000, 0x2000);
	ASSERT_FALSE(reserved(1));
	// The bytes 0x1800-0x2fff touch half of frame 1 and all of frame 2. Reserving takes both
	// frames, while releasing the same bytes frees only frame 2, since the other half of frame 1
	// may still be in use.
	ASSERT_EQ(0, bootmem_reserve_range(0x1800, 0x1800, BOOTMEM_DEFAULT));
	EXPECT_TRUE(reserved(1));
	EXPECT_TRUE(reserved(2));
	bootmem_release_range(0x1800, 0x1800);
	EXPECT_TRUE(reserved(1));
	EXPECT_FALSE(reserved(2));
}

TEST_F(Bootmem, ExclusiveReserveOverAReservedFrameFailsAndChangesNothing)
{
	bootmem_release_range(0x10000, 0x4000);  // frames 16-19
	ASSERT_EQ(0, bootmem_reserve_range(0x12000, 0x1000, BOOTMEM_DEFAULT));
	// Frame 18 is already taken, so the call fails after passing 16 and 17. Those two must be free
	// again afterwards, and 18 must keep its earlier reservation.
	EXPECT_EQ(-EBUSY, bootmem_reserve_range(0x10000, 0x4000, BOOTMEM_EXCLUSIVE));
	EXPECT_FALSE(reserved(16));
	EXPECT_FALSE(reserved(17));
	EXPECT_TRUE(reserved(18));
	EXPECT_FALSE(reserved(19));
}

TEST_F(Bootmem, SmallAllocationsShareAPage)
{
	auto *a = static_cast<char *>(bootmem_alloc_or_panic(100, 16, 0));
	auto *b = static_cast<char *>(bootmem_alloc_or_panic(40, 64, 0));
	phys_addr_t end_a = virt_to_phys(a) + 100;
	// If the first block began at offset 0 it would end at 100, and the second would start at 128.
	EXPECT_EQ((end_a + 63) & ~63u, virt_to_phys(b)) << "the second starts at the first's end rounded up to 64";
	EXPECT_EQ(virt_to_phys(a) / PAGE_SIZE, virt_to_phys(b) / PAGE_SIZE);
	// Boot fills the RAM with 0x5a, so a zero here shows that the allocator cleared the block.
	EXPECT_EQ(0, b[0]);
}

TEST_F(Bootmem, GoalAboveTheRamFallsBackAndExhaustionPanics)
{
	// The goal of 16 MiB lies beyond the 8 MiB of RAM, so it is a preference and not a limit.
	void *p = bootmem_alloc_or_panic(PAGE_SIZE, PAGE_SIZE, 0x1000000);
	EXPECT_NE(nullptr, p);
	EXPECT_EQ(nullptr, bootmem_alloc_try(16ul << 20, PAGE_SIZE, 0));
	try {
		// The host panic throws, which is how control gets back from a function that must not
		// return.
		bootmem_alloc_or_panic(16ul << 20, PAGE_SIZE, 0);
		FAIL() << "no panic";
	} catch (const mm_env::panic_error &e) {
		EXPECT_EQ("Out of memory", e.text);
		EXPECT_TRUE(mm_env::logged("\0011bootmem alloc of 16777216 bytes failed!\n"));
	}
}

TEST_F(Bootmem, HandOverGivesAlignedFreeRunsAsOrderFiveBlocks)
{
	// This carries on the boot where SetUp stopped it. The expected count is 2048 - 256 - 16 - 1 -
	// 8 - 1 = 1766 pages.
	unsigned long released = bootmem_release_all_free_pages();
	zone *z = &contig_page_data.zones[ZONE_NORMAL];
	// 8 MiB less the first MiB, the memory map (64 KiB, 16 pages), the
	// page that holds the page-block bitmap and the wait table, the per-CPU
	// unit (8 pages) and the page of its records: the bitmap's own page
	// comes back too.
	EXPECT_EQ(released, z->managed);
	EXPECT_EQ(released, totalram_pages);
	EXPECT_EQ(static_cast<long>(released), global_page_state(NR_FREE_PAGES));
	EXPECT_EQ(2048u - 256 - 16 - 1 - 8 - 1, released);
	// Blocks of 32 pages or more show that long free runs are handed over whole and not page by
	// page.
	unsigned long blocks = 0;
	for (unsigned int o = 5; o < MAX_ORDER; o++)
		blocks += z->free_area[o].block_count;
	EXPECT_GT(blocks, 0u);
}

}  // namespace
