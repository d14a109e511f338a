// The user address-space layout and placement, over a fake gap search.
#include "kernel_errno.h"

#include <cstring>

#include "cacheflush.h"
#include "errno.h"
#include "mm.h"
#include "mm_types.h"
#include "mmap_layout.h"
#include "task.h"

using namespace quarn;

namespace {

// The fakes below hand out these objects, so a test sets up a call by writing to them beforehand.
task_struct task;
signal_cache signals;
mm_struct mm;
u32 next_random;
vm_area_struct *next_vma;
// Holds a copy of each request in call order, so entry 0 is the first search tried and entry 1 the
// fallback.
std::vector<vm_unmapped_area_request> searches;
// SetUp leaves these two alone, so a test must set the answer itself before a call that reaches a
// search.
unsigned long top_down_answer, bottom_up_answer;

}  // namespace

namespace quarn {

task_struct *get_current() { return &task; }
u32 get_random_int() { return next_random; }
// Both arguments are ignored: null says that nothing is mapped at or above the hint, otherwise the
// test's own area is returned.
vm_area_struct *find_vma(mm_struct *, unsigned long) { return next_vma; }
unsigned long vm_gap_search_top_down(const vm_unmapped_area_request *r)
{
	searches.push_back(*r);
	return top_down_answer;
}
unsigned long vm_gap_search_bottom_up(const vm_unmapped_area_request *r)
{
	searches.push_back(*r);
	return bottom_up_answer;
}

}  // namespace quarn

namespace {

struct Layout : ::testing::Test {
	void SetUp() override
	{
		std::memset(&task, 0, sizeof(task));
		std::memset(&mm, 0, sizeof(mm));
		task.signal = &signals;
		task.mm = &mm;
		signals.rlim[RLIMIT_STACK].rlim_cur = 8 << 20;
		legacy_va_layout = 0;
		// The mask covers just the offset within a page, so by default there are no colours to
		// match.
		shm_align_mask = 0xFFF;
		next_random = 0;
		next_vma = nullptr;
		searches.clear();
	}
	// The mask is a global, so a test that sets an aliasing cache must not leave it behind for
	// later tests.
	void TearDown() override { shm_align_mask = 0xFFF; }
};

TEST_F(Layout, ChoosesTopDownBelowTheStackGap)
{
	// The expected bases follow from the user limit 0x7FFF8000. The minimum gap gives 0x7FFF8000 -
	// 0x08000000 = 0x77FF8000, the maximum gap leaves a sixth of the limit, 0x15554000, and the
	// legacy base is a third, 0x2AAA8000. The random value 0x12345 counts as 0x345 pages, taken
	// off a top-down base and added to a legacy one.
	struct {
		const char *what;
		u32 stack, personality, random, flags;
		int legacy_sysctl;
		unsigned long base;
		bool top_down;
	} cases[] = {
		{ "8 MiB stack: the 128 MiB minimum gap", 8 << 20, 0, 0, 0, 0, 0x77FF8000, true },
		{ "1 GiB stack", 1u << 30, 0, 0, 0, 0, 0x3FFF8000, true },
		{ "2 GiB stack: the maximum gap", 0x7FFFFFFE, 0, 0, 0, 0, 0x15554000, true },
		{ "randomised", 8 << 20, 0, 0x12345, 0x00400000, 0, 0x77FF8000 - 0x345000, true },
		{ "random offset only with the flag", 8 << 20, 0, 0x12345, 0, 0, 0x77FF8000, true },
		{ "unlimited stack: legacy", RLIM_INFINITY, 0, 0x12345, 0x00400000, 0, 0x2AAA8000 + 0x345000, false },
		{ "compatible-layout personality", 8 << 20, 0x0200000, 0, 0, 0, 0x2AAA8000, false },
		{ "legacy_va_layout", 8 << 20, 0, 0, 0, 1, 0x2AAA8000, false },
	};
	// Each row writes all five inputs, so nothing carries over from the row before.
	for (const auto &c : cases) {
		signals.rlim[RLIMIT_STACK].rlim_cur = c.stack;
		task.personality = c.personality;
		task.flags = c.flags;
		next_random = c.random;
		legacy_va_layout = c.legacy_sysctl;
		mips_choose_mmap_layout(&mm);
		EXPECT_EQ(c.base, mm.map_base) << c.what;
		EXPECT_EQ(c.top_down ? mips_get_unmapped_area_top_down : mips_get_unmapped_area_bottom_up,
			  mm.place_area)
			<< c.what;
	}
}

TEST_F(Layout, FixedAndOversizedRequests)
{
	mm.map_base = 0x77FF8000;
	constexpr unsigned long MAP_SHARED = 1, MAP_FIXED = 0x10;
	// The length is one page more than the whole user range of 0x7FFF8000 bytes.
	EXPECT_EQ(static_cast<unsigned long>(-ENOMEM),
		  mips_get_unmapped_area_top_down(nullptr, 0, 0x7FFF9000, 0, 0));
	EXPECT_EQ(0x10000000u, mips_get_unmapped_area_top_down(nullptr, 0x10000000, 0x1000, 0, MAP_FIXED));
	EXPECT_EQ(static_cast<unsigned long>(-EINVAL),
		  mips_get_unmapped_area_top_down(nullptr, 0x7FFF8000, 0x1000, 0, MAP_FIXED))
		<< "beyond the user limit";
	shm_align_mask = 0x1FFF;  // an aliasing cache: 8 KiB colours
	EXPECT_EQ(static_cast<unsigned long>(-EINVAL),
		  mips_get_unmapped_area_top_down(nullptr, 0x10001000, 0x1000, 0, MAP_FIXED | MAP_SHARED))
		<< "a shared mapping whose address and offset differ in colour";
	// The offset counts pages: page 1 is byte 0x1000, which has the same colour bit as 0x10001000.
	// Page 0 above did not.
	EXPECT_EQ(0x10001000u, mips_get_unmapped_area_top_down(nullptr, 0x10001000, 0x1000, 1, MAP_FIXED | MAP_SHARED));
	// Each request above is settled without a gap search, whether accepted or refused.
	EXPECT_TRUE(searches.empty());
}

TEST_F(Layout, HintsAndGapSearches)
{
	mm.map_base = 0x77FF8000;
	// The pointer leads nowhere and works only as a non-null mark that the mapping has a file.
	filp *file = reinterpret_cast<filp *>(0x1234);
	shm_align_mask = 0x1FFF;

	// A free hint is taken, aligned to the offset's colour for a file.
	EXPECT_EQ(0x10003000u, mips_get_unmapped_area_top_down(file, 0x10000800, 0x1000, 1, 0));
	// Without a file the offset is ignored and 0x10000800 just rounds up to the next page. With
	// one, it rounds up to 0x10002000 and then gains the offset's colour, 0x1000.
	EXPECT_EQ(0x10001000u, mips_get_unmapped_area_top_down(nullptr, 0x10000800, 0x1000, 1, 0));

	// A taken hint goes to the gap search: top-down below the base first.
	vm_area_struct taken = {};
	// The area starts right at the hint, so the 0x3000 bytes asked for would overlap it.
	taken.start = 0x10000000;
	next_vma = &taken;
	top_down_answer = 0x77000000;
	EXPECT_EQ(0x77000000u, mips_get_unmapped_area_top_down(file, 0x10000000, 0x3000, 2, 0));
	ASSERT_EQ(1u, searches.size());
	EXPECT_EQ(VM_UNMAPPED_AREA_TOPDOWN, searches[0].flags);
	EXPECT_EQ(0x3000u, searches[0].length);
	EXPECT_EQ(0x1000u, searches[0].low_limit);
	EXPECT_EQ(0x77FF8000u, searches[0].high_limit);
	EXPECT_EQ(0x1000u, searches[0].align_mask) << "the colour bits above a page";
	EXPECT_EQ(0x2000u, searches[0].align_offset);

	// A failed top-down search continues bottom-up from the base.
	searches.clear();
	top_down_answer = static_cast<unsigned long>(-ENOMEM);
	bottom_up_answer = 0x78000000;
	EXPECT_EQ(0x78000000u, mips_get_unmapped_area_top_down(nullptr, 0, 0x1000, 0, 0));
	ASSERT_EQ(2u, searches.size());
	EXPECT_EQ(0u, searches[1].flags);
	// The second range starts where the first one ended and runs to the user limit.
	EXPECT_EQ(0x77FF8000u, searches[1].low_limit);
	EXPECT_EQ(0x7FFF8000u, searches[1].high_limit);
	EXPECT_EQ(0u, searches[1].align_mask) << "anonymous private mappings need no colour";
}

TEST_F(Layout, HeapStartMovesUpBelow8MiB)
{
	mm.heap_end = 0x00412345;
	next_random = 0;
	// With no random offset the break is still rounded up to a page, from 0x00412345 to
	// 0x00413000.
	EXPECT_EQ(0x00413000u, mips_randomize_heap_start(&mm));
	// 0x7FF pages is the largest whole-page offset below 8 MiB.
	next_random = 0x7FF;
	EXPECT_EQ(0x00413000u + 0x7FF000u, mips_randomize_heap_start(&mm));
	mm.heap_end = 0xFFFFF800;  // would wrap: the break stays
	EXPECT_EQ(0xFFFFF800u, mips_randomize_heap_start(&mm));
}

}  // namespace
