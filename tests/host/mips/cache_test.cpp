// The cache set-up: geometry and its report, aliasing, the colour mask,
// the cache attribute, the protection map and the range thresholds.
#include "kernel_errno.h"

#include <cstring>

#include "cache_lines.h"
#include "cacheflush.h"
#include "cpu_data.h"
#include "fake_mips.h"
#include "fakes.h"

using namespace quarn;

namespace {

// SetUp stops after the probe. Each test calls init itself, which leaves it room to alter CP0
// registers or cca_setting first.
struct CacheInit : ::testing::Test {
	void SetUp() override
	{
		std::memset(&cpu_data[0], 0, sizeof(cpu_data[0]));
		fake_mips::set_rc32434();
		mips_cpu_probe();
		// Reset for each test, because CacheAttribute leaves 3 in this global; -1 means that no
		// attribute was asked for.
		cca_setting = -1;
	}
	// Clears both logs first, so that they hold just what this one set-up reported and issued.
	void init()
	{
		fakes::clear_kernel_log();
		fake_mips::cache_ops().clear();
		mips_cache_init();
	}
	std::vector<std::string> &ops() { return fake_mips::cache_ops(); }
};

TEST_F(CacheInit, Rc32434CachesAreReported)
{
	init();
	// The octal escape ends after three digits, so each line starts with the byte 1 and the
	// character '6', the kernel's prefix for an info message.
	EXPECT_EQ("\0016Primary instruction cache 8kB, VIPT, 4-way, linesize 16 bytes.\n"
		  "\0016Primary data cache 2kB, 2-way, VIPT, no aliases, linesize 16 bytes\n",
		  fakes::kernel_log());
	const cpu_description &c = cpu_data[0];
	// Size is ways * sets * line size: 4 * 128 * 16 = 8192 and 2 * 64 * 16 = 2048. One way is then
	// 2048 = 2^11 or 1024 = 2^10 bytes, which gives the waybit values.
	EXPECT_EQ(8192u, icache_size_bytes);
	EXPECT_EQ(2048u, dcache_size_bytes);
	EXPECT_EQ(2048u, c.icache.waysize);
	EXPECT_EQ(11, c.icache.waybit);
	EXPECT_EQ(128, c.icache.sets);
	EXPECT_EQ(1024u, c.dcache.waysize);
	EXPECT_EQ(10, c.dcache.waybit);
	EXPECT_EQ(64, c.dcache.sets);
	// No way is larger than a page, so the mask stays at the page size less one.
	EXPECT_EQ(0xFFFu, shm_align_mask);
	EXPECT_FALSE(c.options & MIPS_CPU_PREFETCH) << "a 4Kc's pref does nothing";
	// Both caches are emptied once everything is in place.
	ASSERT_GE(ops().size(), 2u);
	EXPECT_EQ("blast_dcache16", ops()[0]);
	EXPECT_EQ("blast_icache16", ops()[1]);
}

TEST_F(CacheInit, PrefetchIsThereBeyondThe4KFamily)
{
	struct {
		u32 prid;
		bool prefetch;
	} cases[] = {
		{ 0x0001800A, false },  // 4Kc
		{ 0x00019000, false },  // 4KEc
		{ 0x00018600, false },  // 4KSc
		{ 0x00019300, true },   // 24Kc
		{ 0x00019700, true },   // 74Kc
	};
	for (auto &t : cases) {
		// Cleared so that a prefetch bit or CPU type from the row before cannot carry over; the
		// probe then has to run again to see the new processor id.
		std::memset(&cpu_data[0], 0, sizeof(cpu_data[0]));
		fake_mips::cp0()[{15, 0}] = t.prid;
		mips_cpu_probe();
		init();
		EXPECT_EQ(t.prefetch, (cpu_data[0].options & MIPS_CPU_PREFETCH) != 0) << std::hex << t.prid;
	}
}

TEST_F(CacheInit, LineSizeSevenPanics)
{
	// The shift is the position of the cache's line size field in Config1. The field holds 3 here,
	// for 2 << 3 = 16 bytes, and or-ing in 7 turns it into 7.
	struct {
		unsigned shift;
		const char *message;
	} cases[] = { { 19, "Invalid icache line size" }, { 10, "Invalid dcache line size" } };
	for (const auto &c : cases) {
		// Without this reset the first row's bad instruction line size would still be in Config1
		// during the second row and could panic in place of the data cache's.
		fake_mips::set_rc32434();
		fake_mips::cp0()[{16, 1}] |= 7u << c.shift;
		try {
			init();
			FAIL() << c.message;
		} catch (const fake_mips::panic_error &e) {
			EXPECT_STREQ(c.message, e.what());
		}
	}
}

TEST_F(CacheInit, ProbeNeedsConfig1)
{
	// Bit 31 of Config tells that Config1 exists. The usual value 0x80000083 has it set and this
	// one does not, so there is no geometry to read.
	fake_mips::cp0()[{16, 0}] = 0x00000083;
	try {
		init();
		FAIL() << "no panic";
	} catch (const fake_mips::panic_error &e) {
		EXPECT_STREQ("Don't know how to probe P-caches on this cpu.", e.what());
	}
}

TEST_F(CacheInit, WaysLargerThanAPageAlias)
{
	// Data cache: 2 ways of 512 sets of 16 bytes: 8 KiB ways.
	u32 &config1 = fake_mips::cp0()[{16, 1}];
	// Bits 13 to 15 encode the sets as 64 << n, so 3 selects 512. An 8 KiB way spans two pages,
	// which widens the mask from 12 bits to 13.
	config1 = (config1 & ~(7u << 13)) | (3u << 13);
	init();
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("Primary data cache 16kB, 2-way, VIPT, cache aliases, linesize 16 bytes"))
		<< fakes::kernel_log();
	EXPECT_EQ(0x1FFFu, shm_align_mask);
	EXPECT_TRUE(cpu_data[0].dcache.flags & MIPS_CACHE_ALIASES);
}

TEST_F(CacheInit, CacheAttribute)
{
	struct {
		int cca;
		u32 expected_k0;
		unsigned long expected_default;
	} cases[] = {
		{ -1, 2, 0x200 },  // no option: the firmware's attribute
		{ 9, 2, 0x200 },   // out of range: the same
		{ 3, 3, 0x300 },
	};
	for (const auto &c : cases) {
		// The low three bits are put back to 2 for each row, so the 3 expected in the last row can
		// come only from cca_setting. The default page bits are the same attribute shifted left by
		// 8.
		fake_mips::cp0()[{16, 0}] = 0x80000082;
		cca_setting = c.cca;
		init();
		EXPECT_EQ(c.expected_k0, fake_mips::cp0()[std::make_pair(16u, 0u)] & 7) << c.cca;
		EXPECT_EQ(c.expected_default, _page_cachable_default) << c.cca;
	}
}

TEST_F(CacheInit, ProtectionMap)
{
	fake_mips::cp0()[{16, 0}] = 0x80000083;
	init();
	// The index adds read 1, write 2, execute 4 and shared 8. The 0x300 is cache attribute 3. Bit
	// 0x4 shows up where both write and shared are set, at 10, 11, 14 and 15; a private writable
	// area such as index 2 gets 0x303, so that its first write faults and the page can be copied.
	const unsigned long expected[16] = {
		0x301, 0x303, 0x303, 0x303, 0x303, 0x303, 0x303, 0x303,
		0x301, 0x303, 0x307, 0x307, 0x303, 0x303, 0x307, 0x307,
	};
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(expected[i], page_protection_map[i]) << "index " << i;
}

TEST_F(CacheInit, InstructionRangeThresholds)
{
	init();
	// The data cache is swept whole from its full size, 2048 bytes, but the instruction cache only
	// above its size: 8192 bytes still go line by line and 8193 do not. The data cache comes
	// first, so that the instruction cache refills from memory that already holds the new code.
	struct {
		unsigned long len;
		std::vector<std::string> expected;
	} cases[] = {
		{ 16, { "dlines 0x80001000-0x8000100f", "ilines 0x80001000-0x8000100f" } },
		{ 2048, { "blast_dcache16", "ilines 0x80001000-0x800017ff" } },
		{ 8192, { "blast_dcache16", "ilines 0x80001000-0x80002fff" } },
		{ 8193, { "blast_dcache16", "blast_icache16" } },
	};
	for (const auto &c : cases) {
		ops().clear();
		// The end passed in is exclusive, while the log shows the last byte: 16 bytes end at
		// 0x8000100f.
		flush_icache_range(0x80001000, 0x80001000 + c.len);
		EXPECT_EQ(c.expected, ops()) << c.len << " bytes";
	}
}

TEST_F(CacheInit, DmaRanges)
{
	init();
	// These operations take a size and log the last byte: 0x80001004 + 40 - 1 = 0x8000102b. At
	// 2048 bytes, the data cache's size, one sweep replaces the line operations.
	struct {
		void (*op)(unsigned long, unsigned long);
		unsigned long addr, size;
		std::vector<std::string> expected;
	} cases[] = {
		{ _dma_cache_wback_inv, 0x80001004, 1, { "wbinv 0x80001004-0x80001004", "sync" } },
		{ dma_cache_invalidate_op, 0x80001004, 40, { "inv 0x80001004-0x8000102b", "sync" } },
		{ dma_cache_writeback_op, 0x80001000, 2047, { "wbinv 0x80001000-0x800017fe", "sync" } },
		// A whole-cache sweep writes back, even for an invalidation.
		{ dma_cache_invalidate_op, 0x80001000, 2048, { "blast_dcache16", "sync" } },
	};
	for (const auto &c : cases) {
		ops().clear();
		c.op(c.addr, c.size);
		EXPECT_EQ(c.expected, ops()) << std::hex << c.addr << " " << c.size;
	}
}

// A descriptor's line: its one operation and the sync.
TEST_F(CacheInit, DmaLines)
{
	init();
	ops().clear();
	dma_cache_writeback_line_op(0x80001010);
	dma_cache_invalidate_line_op(0x80001020);
	std::vector<std::string> expected = { "wbinv 0x80001010-0x80001010", "sync", "inv 0x80001020-0x80001020",
					      "sync" };
	EXPECT_EQ(expected, ops());
}

// The line walk behind the DMA ranges issues one operation on each line
// from the first to the last, in order: none skipped at either end, none
// twice, none outside, whatever the range's length modulo the step.
TEST(CacheLines, EveryLineOfTheRangeOnce)
{
	struct {
		unsigned long start, len;
		const char *what;
	} cases[] = {
		{ 0x80001000, 16, "one aligned line (a descriptor)" },
		{ 0x80001004, 8, "inside one line" },
		{ 0x8000100c, 8, "across two lines" },
		{ 0x80001000, 17, "one byte into a second line" },
		{ 0x80001000, 112, "seven lines" },
		{ 0x80001000, 128, "eight lines" },
		{ 0x8000100f, 113, "eight lines, unaligned ends" },
		{ 0x80001000, 240, "fifteen lines" },
		{ 0x80001000, 256, "sixteen lines" },
		{ 0x80001000, 496, "31 lines" },
		{ 0x80001000, 512, "one whole step" },
		{ 0x8000100f, 497, "32 lines, unaligned ends" },
		{ 0x80001000, 528, "33 lines" },
		{ 0x80001000, 1024, "two whole steps" },
		{ 0x80001002, 1514, "a full frame" },
		{ 0x80001010, 1500, "a frame of 94 lines" },
		{ 0x8000000f, 2033, "2 KiB less one line" },
	};
	for (const auto &c : cases) {
		std::vector<unsigned long> expected, touched;
		for (unsigned long a = c.start & ~15UL; a <= ((c.start + c.len - 1) & ~15UL); a += 16)
			expected.push_back(a);
		// The offset arrives as an object with the number in its value member, hence the auto
		// parameter.
		for_each_line_by_32(c.start, c.start + c.len - 1,
				       [&](unsigned long base, auto off) { touched.push_back(base + off.value); });
		EXPECT_EQ(expected, touched) << c.what;
	}
}

TEST_F(CacheInit, CacheErrorVectorAndDataPage)
{
	init();
	ops().clear();
	board_cache_error_setup_op();
	flush_data_cache_page(0x80003000);
	std::vector<std::string> expected = { "uncached 0x100 128", "dpage 0x80003000" };
	EXPECT_EQ(expected, ops());
}

}  // namespace
