// Cache maintenance for user pages: flush now or mark for later, and the
// flush when a marked page is first mapped.
#include "kernel_errno.h"

#include <cstring>

#include "cacheflush.h"
#include "cpu_data.h"
#include "fake_mips.h"
#include "mm_types.h"
#include "page.h"
#include "pgtable.h"

using namespace quarn;

namespace quarn {

// SetUp makes this 4, one for each entry in pages, so that frame 9 in the table below lies beyond
// RAM.
unsigned long max_mapnr;

// A minimal file mapping. Its one flag says whether user space has the file mapped, and the two
// functions below answer from it.
struct address_space {
	bool mapped;
};

address_space *page_cache_mapping_of(const page *pg) { return pg->mapping; }
bool mapping_has_user_mappings(const address_space *mapping) { return mapping->mapped; }

}  // namespace quarn

namespace {

struct CachePages : ::testing::Test {
	page pages[4] = {};
	address_space file = { false };
	vm_area_struct vma = {};

	// The fake registers have to be filled before the probe and the cache set-up read them. With
	// this direct map, page n sits at 0x80000000 + n * 0x1000, so page 1 is logged as "dpage
	// 0x80001000".
	void SetUp() override
	{
		std::memset(&cpu_data[0], 0, sizeof(cpu_data[0]));
		fake_mips::set_rc32434();
		mips_cpu_probe();
		mips_cache_init();
		mem_map = pages;
		direct_map_base = 0x80000000;
		max_mapnr = 4;
		for (page &p : pages)
			p.mapcount = -1;
		// The set-up issues cache operations of its own; dropping them lets a test compare the
		// whole log.
		fake_mips::cache_ops().clear();
	}
	// The pages die with the fixture, so the global must not go on pointing at them.
	void TearDown() override { mem_map = nullptr; }
	std::vector<std::string> &ops() { return fake_mips::cache_ops(); }
};

TEST_F(CachePages, UnmappedFilePageIsOnlyMarked)
{
	pages[1].mapping = &file;
	__flush_dcache_page(&pages[1]);
	EXPECT_TRUE(ops().empty());
	EXPECT_TRUE(page_flag_test(&pages[1], PG_arch_1));

	// Its first mapping into an executable area flushes it and clears the mark.
	vma.vm_flags = VMA_READ | VMA_EXEC;
	mips_update_cache_after_pte(&vma, 0x00401000, pfn_pte(1, _PAGE_PRESENT));
	std::vector<std::string> expected = { "dpage 0x80001000" };
	EXPECT_EQ(expected, ops());
	EXPECT_FALSE(page_flag_test(&pages[1], PG_arch_1));
}

TEST_F(CachePages, MappedOrAnonymousPagesFlushAtOnce)
{
	file.mapped = true;
	pages[2].mapping = &file;
	__flush_dcache_page(&pages[2]);
	__flush_dcache_page(&pages[3]);  // anonymous: no file mapping
	std::vector<std::string> expected = { "dpage 0x80002000", "dpage 0x80003000" };
	EXPECT_EQ(expected, ops());
	EXPECT_FALSE(page_flag_test(&pages[2], PG_arch_1));
}

TEST_F(CachePages, UpdateAfterPteLeavesOtherPagesAlone)
{
	// A flush needs a frame in RAM, a file page, the mark, and a reason such as an executable
	// area. Each of the first four rows withholds one of these.
	struct {
		const char *what;
		unsigned long pfn;
		bool file_page, marked, exec;
		size_t flushes;
	} cases[] = {
		{ "beyond RAM", 9, true, true, true, 0 },
		{ "not marked", 1, true, false, true, 0 },
		{ "anonymous", 1, false, true, true, 0 },
		{ "marked, not executable, same colour", 1, true, true, false, 0 },
		{ "marked and executable", 1, true, true, true, 1 },
	};
	for (const auto &c : cases) {
		ops().clear();
		pages[1].mapping = c.file_page ? &file : nullptr;
		// Set again for each row, because a flush clears the mark.
		pages[1].flags = c.marked ? 1u << PG_arch_1 : 0;
		vma.vm_flags = c.exec ? VMA_EXEC : VMA_READ;
		mips_update_cache_after_pte(&vma, 0x00401000, pfn_pte(c.pfn, _PAGE_PRESENT));
		EXPECT_EQ(c.flushes, ops().size()) << c.what;
	}
}

TEST_F(CachePages, AnonymousFlushOnlyForAnotherColour)
{
	__flush_anon_page(&pages[1], 0x00401000);  // same colour on a 4 KiB way: nothing
	EXPECT_TRUE(ops().empty());
	// The area has no flags set and the page has no file mapping, so this flush depends on neither
	// VMA_EXEC nor the mark.
	__flush_icache_page(&vma, &pages[2]);
	std::vector<std::string> expected = { "dpage 0x80002000" };
	EXPECT_EQ(expected, ops());
}

}  // namespace
