// Pid numbers come from one bitmap page: counting up, wrapping to 300,
// exhausting with EAGAIN; supplementary groups are kept sorted in their
// blocks and searched in unsigned order.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cred.h"
#include "page.h"
#include "pid.h"

#include "../kernel_errno.h"

using namespace quarn;

namespace {

// A namespace of its own, with the boot step's first page and number 0.
class PidNumbers : public ::testing::Test {
protected:
	pid_namespace ns = {};

	void SetUp() override
	{
		ns.pidmap[0].page = reinterpret_cast<unsigned long *>(get_zeroed_page(GFP_KERNEL));
		ns.pidmap[0].page[0] = 1;
		atomic_set(&ns.pidmap[0].nr_free, BITS_PER_PAGE - 1);
		ns.nr_hashed = PIDNS_HASH_ADDING;
		pid_max = PID_MAX_DEFAULT;
	}
	void TearDown() override
	{
		pid_max = PID_MAX_DEFAULT;
		free_page(reinterpret_cast<unsigned long>(ns.pidmap[0].page));
	}

	void release(int nr)
	{
		upid number = {nr, &ns, {nullptr, nullptr}};
		pid_bitmap_free_number(&number);
	}
};

TEST_F(PidNumbers, CountUpFromOneAndWrapTo300)
{
	// The fixture took 0 (the idle task's).
	EXPECT_EQ(1, pid_bitmap_alloc_number(&ns));
	EXPECT_EQ(2, pid_bitmap_alloc_number(&ns));
	EXPECT_EQ(2, ns.last_pid);

	// Past pid_max - 1 the search starts again at 300, skipping used ones.
	ns.last_pid = pid_max - 1;
	EXPECT_EQ(300, pid_bitmap_alloc_number(&ns));
	EXPECT_EQ(301, pid_bitmap_alloc_number(&ns));
	release(300);
	ns.last_pid = pid_max - 1;
	EXPECT_EQ(300, pid_bitmap_alloc_number(&ns)) << "a freed number is reused after the wrap";
	EXPECT_EQ(302, pid_bitmap_alloc_number(&ns)) << "used numbers are skipped";
}

TEST_F(PidNumbers, ALowerLimitWrapsEarlier)
{
	pid_max = 400;
	ns.last_pid = 398;
	EXPECT_EQ(399, pid_bitmap_alloc_number(&ns));
	EXPECT_EQ(300, pid_bitmap_alloc_number(&ns)) << "399 is the last number below pid_max";
}

TEST_F(PidNumbers, ExhaustionGivesEagainAndAFreedNumberComesBackOnlyAfterTheWrap)
{
	for (int nr = 1; nr < PID_MAX_DEFAULT; nr++)
		ASSERT_EQ(nr, pid_bitmap_alloc_number(&ns));
	EXPECT_EQ(-EAGAIN, pid_bitmap_alloc_number(&ns)) << "after 32767 numbers";
	EXPECT_EQ(0, atomic_read(&ns.pidmap[0].nr_free));

	release(500);
	ns.last_pid = 499;
	// The search starts at 500: free, it is found at once.
	EXPECT_EQ(500, pid_bitmap_alloc_number(&ns));
	release(500);
	ns.last_pid = 700;
	// From 701 up everything is taken; the wrap finds 500.
	EXPECT_EQ(500, pid_bitmap_alloc_number(&ns));
}

TEST_F(PidNumbers, NextUsedNumber)
{
	for (int nr = 1; nr <= 5; nr++)
		pid_bitmap_alloc_number(&ns);
	release(3);
	EXPECT_EQ(4, pid_bitmap_next_used(&ns, 2)) << "3 is free";
	EXPECT_EQ(-1, pid_bitmap_next_used(&ns, 5)) << "nothing above 5";
	EXPECT_EQ(-1, pid_bitmap_next_used(&ns, PID_MAX_LIMIT - 1)) << "beyond the range";
}

// ---- Groups -----------------------------------------------------------------

std::vector<u32> read_groups(const group_info *gi)
{
	std::vector<u32> v;
	for (int i = 0; i < gi->ngroups; i++)
		v.push_back(group_at(gi, i));
	return v;
}

TEST(Groups, SortedInUnsignedOrderAndFound)
{
	group_info *gi = groups_alloc(4);
	ASSERT_NE(nullptr, gi);
	u32 gids[] = {5, 3, 0x80000000u, 1};
	for (int i = 0; i < 4; i++)
		group_at(gi, i) = gids[i];
	groups_sort(gi);
	EXPECT_EQ((std::vector<u32>{1, 3, 5, 0x80000000u}), read_groups(gi));
	for (u32 g : gids)
		EXPECT_EQ(1, groups_search_sorted(gi, g)) << g;
	EXPECT_EQ(0, groups_search_sorted(gi, 4));
	EXPECT_EQ(0, groups_search_sorted(gi, 0xffffffffu));
	groups_free(gi);
}

TEST(Groups, BlocksBySize)
{
	// Each case names the block layout it protects.
	struct {
		int count;
		int nblocks;
		bool inline_block;
	} cases[] = {
		{0, 1, true},	  // an empty list still has its inline block
		{32, 1, true},	  // the inline block holds 32
		{33, 1, false},	  // one more needs a page
		{1024, 1, false}, // a page holds 1024
		{1025, 2, false}, // and one more a second page
	};
	for (const auto &c : cases) {
		group_info *gi = groups_alloc(c.count);
		ASSERT_NE(nullptr, gi) << c.count;
		EXPECT_EQ(c.nblocks, gi->nblocks) << c.count;
		EXPECT_EQ(c.inline_block, gi->blocks[0] == gi->small_block) << c.count;
		groups_free(gi);
	}
}

TEST(Groups, ALargeListSortsAcrossBlocks)
{
	group_info *gi = groups_alloc(3000);
	ASSERT_NE(nullptr, gi);
	for (int i = 0; i < 3000; i++)
		group_at(gi, i) = static_cast<u32>(3000 - i) * 2654435761u;
	groups_sort(gi);
	std::vector<u32> v = read_groups(gi);
	EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
	EXPECT_EQ(1, groups_search_sorted(gi, 1500u * 2654435761u));
	groups_free(gi);
}

}  // namespace
