// The per-CPU allocator over the fake board.
#include "../kernel_errno.h"

#include "internal.h"
#include "mm_env.h"
#include "percpu.h"

using namespace quarn;

namespace {

// Checks rounding, zeroing, limits, merging and growth of the per-CPU allocator on a board booted
// before each case. Several cases compare returned pointers, and these hold because freed space is
// used again by the next request that fits. The log is cleared after the boot so that refusals can
// be shown to be silent.
class Percpu : public ::testing::Test {
protected:
	void SetUp() override
	{
		mm_env::boot();
		gfp_allowed_mask = GFP_VALID_MASK;
		mm_env::clear_log();
	}
};

TEST_F(Percpu, SmallAreasAreEvenAndZeroed)
{
	auto *a = static_cast<unsigned char *>(__alloc_percpu(1, 1));
	auto *b = static_cast<unsigned char *>(__alloc_percpu(1, 1));
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 2);
	EXPECT_EQ(a + 2, b) << "1 byte takes 2";
	// Dirties the area before the free, so that the zero read through c must come from clearing at
	// allocation.
	a[0] = 0x55;
	free_percpu(a);
	auto *c = static_cast<unsigned char *>(__alloc_percpu(2, 2));
	EXPECT_EQ(a, c);
	EXPECT_EQ(0, c[0]);
	free_percpu(nullptr);
}

TEST_F(Percpu, TooLargeOrTooAlignedFailsSilently)
{
	// 32769 is one byte more than the 8 pages of a chunk, and an alignment of 8192 is larger than
	// a page.
	EXPECT_EQ(nullptr, __alloc_percpu(32769, 4));
	EXPECT_EQ(nullptr, __alloc_percpu(16, 8192));
	EXPECT_EQ(nullptr, __alloc_percpu(0, 4));
	EXPECT_EQ("", mm_env::log());
}

TEST_F(Percpu, NeighboursMergeBackIntoOneArea)
{
	void *held = __alloc_percpu(64, 64);
	// Neither area can hold 2000 bytes alone, so the later request can start at a only if the
	// frees joined the space.
	void *a = __alloc_percpu(1000, 8);
	void *b = __alloc_percpu(1000, 8);
	ASSERT_NE(nullptr, a);
	ASSERT_NE(nullptr, b);
	free_percpu(a);
	free_percpu(b);
	// The merged space serves one area of both sizes together again.
	void *c = __alloc_percpu(2000, 8);
	EXPECT_EQ(a, c);
	free_percpu(c);
	free_percpu(held);
}

TEST_F(Percpu, FullChunkMakesAnotherOrFailsAtomically)
{
	// The slab allocator's CPU records live in the first chunk already.
	std::vector<void *> areas;
	// A request that cannot block makes no new chunk, so the loop ends when the existing ones have
	// no aligned page left.
	while (void *p = __alloc_percpu_gfp(4096, 4096, GFP_NONBLOCKING))
		areas.push_back(p);
	EXPECT_GE(mm_env::percpu_balance_requests, 1) << "an atomic failure asks for the balance work";
	long before = global_page_state(NR_FREE_PAGES);
	void *p = __alloc_percpu(4096, 4096);
	ASSERT_NE(nullptr, p);
	EXPECT_EQ(before - 8, global_page_state(NR_FREE_PAGES)) << "a new chunk of 8 pages";
	free_percpu(p);
	for (void *q : areas)
		free_percpu(q);
}

TEST_F(Percpu, ManyAreasGrowTheMap)
{
	// 300 areas of 4 bytes need just 1200 bytes, so it is the number of map entries that grows and
	// not the space.
	std::vector<void *> areas;
	for (int i = 0; i < 300; i++) {
		void *p = __alloc_percpu(4, 4);
		ASSERT_NE(nullptr, p) << i;
		areas.push_back(p);
	}
	// Freeing every second area leaves holes between live neighbours, which cannot merge and are
	// then filled again.
	for (size_t i = 0; i < areas.size(); i += 2)
		free_percpu(areas[i]);
	for (size_t i = 0; i < areas.size(); i += 2)
		areas[i] = __alloc_percpu(4, 4);
	for (void *p : areas)
		free_percpu(p);
	EXPECT_EQ("", mm_env::log());
}

}  // namespace
