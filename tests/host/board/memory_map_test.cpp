// The memory map: adding and merging regions, the "mem=" and RAM-disk
// options, the printed map, and the hand-over of the usable RAM to boot
// memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../board/board.h"
#include "bootinfo.h"
#include "fake_board.h"
#include "mm.h"
#include "mount_root.h"
#include "setup.h"

namespace {

using namespace quarn;

class MemoryMap : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_board::reset();
		// A zero count is enough to empty the map, as entries beyond nr_map are not in use. Equal
		// start and end addresses mean that there is no RAM disk.
		boot_mem_map.nr_map = 0;
		initrd_start_addr = initrd_end_addr = 0;
		initrd_below_start_ok = 0;
	}
	static int option(int (*handler)(char *), const char *value)
	{
		// The handlers take a writable char pointer, so the literal is copied first; the copy is
		// gone once the handler returns.
		std::string text = value;
		return handler(text.data());
	}
	static std::string entry(int i)
	{
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		char text[64];
		// Prints address+size/type, with zero as a plain 0. In the expected strings type 1 is RAM,
		// 3 is reserved and 4 is RAM that is usable after init.
		snprintf(text, sizeof(text), "%#x+%#x/%u", e.addr, e.size, e.type);
		return text;
	}
};

TEST_F(MemoryMap, MemOptionsReplaceTheBoardMapAndMerge)
{
	boot_mem_add_region(0x400, 0x01FFFA00, BOOT_MEM_RAM);
	EXPECT_EQ(option(early_parse_mem, "32M"), 0);
	ASSERT_EQ(boot_mem_map.nr_map, 1) << "the first mem= empties the map";
	EXPECT_EQ(entry(0), "0+0x2000000/1");
	EXPECT_TRUE(boot_mem_user_defined());

	// Emptied by hand because only the first mem= does so, and that one has already been used
	// above.
	boot_mem_map.nr_map = 0;
	option(early_parse_mem, "16M@0");
	// The first region ends at 0x1000000, exactly where this one starts, so they join into one of
	// 0x2000000 bytes.
	option(early_parse_mem, "16M@16M");
	ASSERT_EQ(boot_mem_map.nr_map, 1) << "touching regions merge";
	EXPECT_EQ(entry(0), "0+0x2000000/1");

	option(early_parse_mem, "4M@64M");
	ASSERT_EQ(boot_mem_map.nr_map, 2) << "a later mem= adds, it does not empty again";
	EXPECT_EQ(entry(1), "0x4000000+0x400000/1");

	EXPECT_EQ(early_parse_mem(nullptr), -22) << "mem without a value is malformed";
}

TEST_F(MemoryMap, RegionsMergeOnlyWithTheirOwnType)
{
	boot_mem_add_region(0x1000, 0x1000, BOOT_MEM_RAM);
	boot_mem_add_region(0x2000, 0x1000, BOOT_MEM_RESERVED);
	// This region ends at 0x1800, inside the first one, which ends at 0x2000. The union runs from
	// 0x800 to 0x2000, a size of 0x1800. The reserved region touches it at 0x2000 but has another
	// type and stays apart.
	boot_mem_add_region(0x0800, 0x1000, BOOT_MEM_RAM);
	ASSERT_EQ(boot_mem_map.nr_map, 2);
	EXPECT_EQ(entry(0), "0x800+0x1800/1") << "overlap widens to the union";
	EXPECT_EQ(entry(1), "0x2000+0x1000/3");
}

TEST_F(MemoryMap, BadRegionsAreSkippedWithTheirMessages)
{
	// The end wraps around in 32 bits: 0xFFFFF000 + 0x2000 is 0x1000, below the start.
	boot_mem_add_region(0xFFFFF000, 0x2000, BOOT_MEM_RAM);
	EXPECT_EQ(boot_mem_map.nr_map, 0);
	EXPECT_EQ(fake_board::log_text(), "Trying to add an invalid memory region, skipped\n");

	fake_board::reset();
	// The regions lie 0x10000 apart and are only 0x1000 long, so none merge and each needs its own
	// entry.
	for (u32 i = 0; i < 33; i++)
		boot_mem_add_region(i * 0x10000, 0x1000, BOOT_MEM_RAM);
	EXPECT_EQ(boot_mem_map.nr_map, 32);
	EXPECT_EQ(entry(31), "0x1f0000+0x1000/1") << "the 33rd region is dropped";
	EXPECT_EQ(fake_board::log_text(), "Ooops! Too many entries in the memory map!\n");
}

TEST_F(MemoryMap, PartsInsideAnExistingRegionAreNotAdded)
{
	boot_mem_add_region(0x400, 0x01FFFA00, BOOT_MEM_RAM);
	// boot_mem_add_part takes a start and an end, where boot_mem_add_region takes a start and a
	// size. The last part below, from 0x04000000 to 0x04001000, is therefore stored with size
	// 0x1000.
	boot_mem_add_part(0x101000, 0x200000, BOOT_MEM_RAM);
	boot_mem_add_part(0x300000, 0x300000, BOOT_MEM_INIT_RAM);
	EXPECT_EQ(boot_mem_map.nr_map, 1) << "inside the RAM, and empty";
	boot_mem_add_part(0x04000000, 0x04001000, BOOT_MEM_INIT_RAM);
	ASSERT_EQ(boot_mem_map.nr_map, 2);
	EXPECT_EQ(entry(1), "0x4000000+0x1000/4");
}

TEST_F(MemoryMap, PrintedMapNamesEachType)
{
	boot_mem_add_region(0x400, 0x01FFFA00, BOOT_MEM_RAM);
	boot_mem_add_region(0x10000000, 0x1000, BOOT_MEM_ROM_DATA);
	boot_mem_add_region(0x11000000, 0x1000, BOOT_MEM_RESERVED);
	boot_mem_add_region(0x12000000, 0x1000, BOOT_MEM_INIT_RAM);
	// No name exists for type 7, so the map prints the number instead.
	boot_mem_add_region(0x13000000, 0x1000, 7);
	boot_mem_print_map();
	EXPECT_EQ(fake_board::log_text(), " memory: 01fffa00 @ 00000400 (usable)\n"
					  " memory: 00001000 @ 10000000 (ROM data)\n"
					  " memory: 00001000 @ 11000000 (reserved)\n"
					  " memory: 00001000 @ 12000000 (usable after init)\n"
					  " memory: 00001000 @ 13000000 type 7\n");
}

TEST_F(MemoryMap, RamDiskOptionsInEitherOrder)
{
	// The size arrives before the start is known, yet the end must come out as 0x80800000 +
	// 0x100000 = 0x80900000.
	option(rd_size_early, "1M");
	option(rd_start_early, "0x80800000");
	EXPECT_EQ(initrd_start_addr, 0x80800000ul);
	EXPECT_EQ(initrd_end_addr, 0x80900000ul);
	root_device_number = 0;
	mips_init_initrd();
	EXPECT_EQ(initrd_start_addr, 0x80800000ul) << "a valid RAM disk is kept";
	EXPECT_EQ(root_device_number, MKDEV(1, 0)) << "and becomes the root device";
	EXPECT_EQ(fake_board::log_text(), "");
}

TEST_F(MemoryMap, BadRamDisksAreForgotten)
{
	struct {
		const char *protects;
		unsigned long start, end;
		const char *message;
	} cases[] = {
		{"not page-aligned", 0x80800010, 0x80900000, "initrd start must be page aligned\n"},
		{"outside kernel segment 0", 0x00800000, 0x00900000, "initrd start < PAGE_OFFSET\n"},
		{"empty", 0x80800000, 0x80800000, ""},
	};
	for (const auto &c : cases) {
		// Clears the log as well, so each case is compared with its own message only.
		SetUp();
		initrd_start_addr = c.start;
		initrd_end_addr = c.end;
		mips_init_initrd();
		EXPECT_EQ(initrd_start_addr, 0ul) << c.protects;
		EXPECT_EQ(initrd_end_addr, 0ul) << c.protects;
		EXPECT_EQ(fake_board::log_text(), c.message) << c.protects;
	}
}

TEST_F(MemoryMap, UsableRamOnBothSidesOfTheImageGoesToBootMemory)
{
	// The RB532's 32 MiB; the image starts at frame 0x101 and its zero
	// area ends below frame 0x200. The MiB below it is free too.
	boot_mem_add_region(0x400, 0x01FFFA00, BOOT_MEM_RAM);
	// The RAM runs from 0x400 to 0x01FFFE00. Only whole frames are usable, so the start rounds up
	// to frame 1 and the end down to frame 0x1FFF. Frames 0x101 to 0x1FF belong to the image and
	// are left out, which gives two released ranges, of 0x100 and 0x1DFF frames. The bitmap goes
	// to frame 0x200, right after the image, and its 0x400 bytes are reserved.
	bootmem_init_from_map(0x101, 0x200);
	EXPECT_EQ(min_low_pfn, 0ul);
	EXPECT_EQ(max_low_pfn, 0x1FFFul);
	EXPECT_EQ(max_pfn, 0x1FFFul);
	const std::vector<std::string> expected = {
		"node_init 0 0x200 0 0x1fff",
		"memblock 0x1000 0x1ffe000 0",
		"release 0x1000 0x100000",
		"release 0x200000 0x1dff000",
		"reserve 0x200000 0x400 0",
	};
	EXPECT_EQ(fake_board::bootmem_calls, expected);
	// The one unused page is frame 0, below the first whole frame of RAM.
	EXPECT_EQ(fake_board::log_text(), "Wasting 32 bytes for tracking 1 unused pages\n"
					  "Initrd not found or empty - disabling initrd\n");
}

TEST_F(MemoryMap, RamDiskIsReservedAndKeepsTheBitmapClear)
{
	boot_mem_add_region(0, 0x02000000, BOOT_MEM_RAM);
	initrd_start_addr = 0x80400000;
	initrd_end_addr = 0x80480000;
	// The RAM disk ends at physical 0x480000, so the bitmap moves up from frame 0x200 to frame
	// 0x480. The disk lies inside the second released range, so its reservation must come after
	// that release or its pages would be handed out.
	bootmem_init_from_map(0x101, 0x200);
	// A map from 0 (a "mem=" option): frame 0 holds the exception
	// vectors and stays out.
	const std::vector<std::string> expected = {
		"node_init 0 0x480 0 0x2000",
		"memblock 0 0x2000000 0",
		"release 0x1000 0x100000",
		"release 0x200000 0x1e00000",
		"reserve 0x480000 0x400 0",
		"reserve 0x400000 0x80000 0",
	};
	EXPECT_EQ(fake_board::bootmem_calls, expected);
	EXPECT_EQ(initrd_below_start_ok, 1);
	EXPECT_EQ(fake_board::log_text(), "Initial ramdisk at: 0x80400000 (524288 bytes)\n");
}

TEST_F(MemoryMap, RamDiskBeyondMemoryIsDropped)
{
	boot_mem_add_region(0, 0x01000000, BOOT_MEM_RAM);
	// Physical 0x1000000 is the first byte after the 16 MiB of RAM, so the whole disk lies
	// outside. Placing the bitmap behind it would put the bitmap outside too.
	initrd_start_addr = 0x81000000;
	initrd_end_addr = 0x81100000;
	bootmem_init_from_map(0x101, 0x200);
	EXPECT_EQ(fake_board::bootmem_calls.front(), "node_init 0 0x200 0 0x1000")
		<< "the bitmap stays in RAM";
	EXPECT_EQ(initrd_start_addr, 0ul);
	EXPECT_EQ(fake_board::log_text(),
		  "Initrd extends beyond end of memory - disabling initrd\n");
}

TEST_F(MemoryMap, LowMemoryEndsAt256MiB)
{
	boot_mem_add_region(0, 0x20000000, BOOT_MEM_RAM);
	// 512 MiB is 0x20000 frames of 4 KiB. max_pfn keeps the full count, while low memory is capped
	// at 0x10000 frames.
	bootmem_init_from_map(0x101, 0x200);
	EXPECT_EQ(max_pfn, 0x20000ul);
	EXPECT_EQ(max_low_pfn, 0x10000ul);
}

TEST_F(MemoryMap, MemblockReservationsCarryOverToBootMemory)
{
	// Each entry begins with its base and size; the middle one has size 0.
	memblock_region_entry regions[3] = {{0x1000, 0x2000, 0, 0}, {0x5000, 0, 0, 0},
					    {0x01F00000, 0x100000, 0, 0}};
	memblock.reserved.cnt = 3;
	memblock.reserved.regions = regions;
	mips_reserve_memblock_regions();
	const std::vector<std::string> expected = {"reserve 0x1000 0x2000 0",
						   "reserve 0x1f00000 0x100000 0"};
	EXPECT_EQ(fake_board::bootmem_calls, expected) << "the empty entry is skipped";
	// regions is a local array, so the global must stop pointing to it before the test returns.
	memblock.reserved = {};
}

TEST_F(MemoryMap, NoUsableRamStopsTheSystem)
{
	// Reserved memory does not count as usable, so a map holding nothing else is treated as having
	// no RAM.
	boot_mem_add_region(0, 0x01000000, BOOT_MEM_RESERVED);
	try {
		bootmem_init_from_map(0x101, 0x200);
		FAIL() << "expected the panic";
	} catch (const fake_board::panic_called &p) {
		EXPECT_EQ(p.message, "Incorrect memory mapping !!!");
	}
}

}  // namespace
