// Id allocators: idr_map growth, shrinking, cyclic allocation and the
// ida chunk boundary.
#include "kernel_errno.h"

#include "err.h"
#include "errno.h"
#include "idr.h"

using namespace quarn;

namespace {

// The fake pointers are told apart only by address: tag(5) is 0x1014. Each is non-null and a
// multiple of four, and no test here dereferences one.
void *tag(int n) { return reinterpret_cast<void *>(static_cast<uintptr_t>(0x1000 + n * 4)); }

}  // namespace

TEST(Idr, AllocatesLowestFreeId)
{
	idr_map map;
	idr_init(&map);
	EXPECT_EQ(0, idr_alloc(&map, tag(0), 0, 0, GFP_KERNEL));
	EXPECT_EQ(1, idr_alloc(&map, tag(1), 0, 0, GFP_KERNEL));
	// Id 1 stays in use, so getting 0 next shows that the search takes the lowest hole and does
	// not go on from the highest id.
	idr_remove(&map, 0);
	EXPECT_EQ(nullptr, idr_lookup(&map, 0));
	EXPECT_EQ(0, idr_alloc(&map, tag(2), 0, 0, GFP_KERNEL)) << "a removed id is reused";
	EXPECT_EQ(tag(2), idr_lookup(&map, 0));
	EXPECT_EQ(tag(1), idr_lookup(&map, 1));
	idr_destroy(&map);
}

TEST(Idr, ErrorsAndRanges)
{
	idr_map map;
	idr_init(&map);
	// The rows share one map and run in order. The last one really takes id 7, and that id stays
	// taken for the fill loop below.
	struct {
		const char *name;
		int start, end, expected;
	} cases[] = {
		{"negative start", -1, 0, -EINVAL},
		{"empty range", 5, 5, -ENOSPC},
		{"start within range", 7, 10, 7},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expected, idr_alloc(&map, tag(0), c.start, c.end, GFP_KERNEL)) << c.name;
	// With 7 already taken, nine of these ten calls succeed and the last finds the range full. Ids
	// 0 to 6 get the tag of their own number, which the replace of id 3 relies on.
	for (int i = 0; i < 10; i++)
		idr_alloc(&map, tag(i), 0, 10, GFP_KERNEL);
	EXPECT_EQ(-ENOSPC, idr_alloc(&map, tag(0), 0, 10, GFP_KERNEL)) << "ids 0 to 9 taken";
	void *r = idr_replace(&map, tag(5), 40);
	EXPECT_TRUE(IS_ERR(r));
	EXPECT_EQ(-ENOENT, PTR_ERR(r)) << "replace of a free id";
	EXPECT_EQ(-EINVAL, PTR_ERR(idr_replace(&map, tag(5), -1)));
	// A successful replace hands back the old pointer, here tag(3) from the fill loop.
	EXPECT_EQ(tag(3), idr_replace(&map, tag(50), 3));
	EXPECT_EQ(tag(50), idr_lookup(&map, 3));
	idr_destroy(&map);
}

TEST(Idr, Start256GrowsByLiftingTheEmptyTop)
{
	idr_map map;
	idr_init(&map);
	// One layer covers ids 0 to 255, so 256 is the first id that needs a second.
	EXPECT_EQ(256, idr_alloc(&map, tag(1), 256, 0, GFP_KERNEL));
	EXPECT_EQ(2, map.layer_count);
	EXPECT_EQ(1, map.top->level);
	EXPECT_EQ(256, map.hint->prefix);
	EXPECT_EQ(tag(1), idr_find_slowpath(&map, 256));
	// Two layers reach 256 * 256 - 1 = 65535, so this id lies outside the tree.
	EXPECT_EQ(nullptr, idr_find_slowpath(&map, 65536));
	idr_destroy(&map);
}

TEST(Idr, RemovingTheLastHighIdShrinks)
{
	idr_map map;
	idr_init(&map);
	EXPECT_EQ(0, idr_alloc(&map, tag(0), 0, 0, GFP_KERNEL));
	// 300 = 256 + 44 falls under the second slot of a new top layer. Once it is removed, only the
	// first slot is in use and the top can go.
	EXPECT_EQ(300, idr_alloc(&map, tag(1), 300, 0, GFP_KERNEL));
	EXPECT_EQ(2, map.layer_count);
	idr_remove(&map, 300);
	EXPECT_EQ(1, map.layer_count);
	EXPECT_EQ(0, map.top->level);
	EXPECT_EQ(tag(0), idr_lookup(&map, 0));
	idr_remove(&map, 0);
	EXPECT_TRUE(idr_is_empty(&map));
	idr_destroy(&map);
}

TEST(Idr, FullTreeGrowsDuringTheSearch)
{
	idr_map map;
	idr_init(&map);
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(i, idr_alloc(&map, tag(i), 0, 0, GFP_KERNEL));
	EXPECT_EQ(1, map.layer_count);
	EXPECT_EQ(-ENOSPC, idr_alloc(&map, tag(0), 0, 256, GFP_KERNEL)) << "the lowest free id is beyond end - 1";
	EXPECT_EQ(256, idr_alloc(&map, tag(256), 0, 0, GFP_KERNEL)) << "a full top gets a layer above it";
	EXPECT_EQ(2, map.layer_count);
	EXPECT_EQ(tag(255), idr_lookup(&map, 255));
	EXPECT_EQ(tag(256), idr_lookup(&map, 256));
	// 65536 is the first id beyond two layers, so a third is added while the older ids stay
	// reachable.
	EXPECT_EQ(65536, idr_alloc(&map, tag(7), 65535 + 1, 0, GFP_KERNEL));
	EXPECT_EQ(3, map.layer_count);
	EXPECT_EQ(tag(0), idr_find_slowpath(&map, 0));
	idr_destroy(&map);
	EXPECT_EQ(0, map.layer_count);
	EXPECT_EQ(nullptr, map.top);
}

TEST(Idr, CyclicWraps)
{
	idr_map map;
	idr_init(&map);
	const int expected[] = {1, 2, 3};
	for (int e : expected)
		EXPECT_EQ(e, idr_alloc_cyclic(&map, tag(e), 1, 4, GFP_KERNEL));
	// Ids 1 to 3 fill the range, as the end 4 is exclusive. Without this removal the wrapped
	// search would find nothing.
	idr_remove(&map, 1);
	EXPECT_EQ(1, idr_alloc_cyclic(&map, tag(9), 1, 4, GFP_KERNEL)) << "wraps to start";
	idr_destroy(&map);
}

TEST(Idr, WalksInIdOrder)
{
	idr_map map;
	idr_init(&map);
	const int ids[] = {5, 70000, 300};
	// The range from id to id + 1 holds a single value, which forces the exact id.
	for (int id : ids)
		idr_alloc(&map, tag(id), id, id + 1, GFP_KERNEL);
	std::vector<int> seen;
	idr_for_each(&map, [](int id, void *, void *data) {
		static_cast<std::vector<int> *>(data)->push_back(id);
		return 0;
	}, &seen);
	EXPECT_EQ((std::vector<int>{5, 300, 70000}), seen);
	int id = 6;
	EXPECT_EQ(tag(300), idr_get_next(&map, &id));
	EXPECT_EQ(300, id);
	// A failed search must leave the caller's id as it was.
	id = 70001;
	EXPECT_EQ(nullptr, idr_get_next(&map, &id));
	EXPECT_EQ(70001, id);
	idr_destroy(&map);
}

TEST(Ida, ChunkBoundary)
{
	ida_allocator ida;
	ida_init(&ida);
	// A chunk holds 992 ids, so 0 to 991 fill the first and 992 opens the second.
	for (int i = 0; i < 993; i++)
		ASSERT_EQ(i, ida_simple_get(&ida, 0, 0, GFP_KERNEL));
	EXPECT_EQ(2, ida.idr.top->used) << "991 and 992 live in two chunks";
	ida_remove(&ida, 5000);  // never allocated: nothing changes
	ida_simple_remove(&ida, 992);
	EXPECT_EQ(1, ida.idr.top->used) << "the emptied chunk leaves the map";
	EXPECT_EQ(992, ida_simple_get(&ida, 0, 0, GFP_KERNEL));
	ida_simple_remove(&ida, 10);
	EXPECT_EQ(10, ida_simple_get(&ida, 0, 0, GFP_KERNEL));
	EXPECT_EQ(-ENOSPC, ida_simple_get(&ida, 0, 993, GFP_KERNEL)) << "end bounds the id";
	EXPECT_EQ(2000, ida_simple_get(&ida, 2000, 0, GFP_KERNEL));
	ida_destroy(&ida);
}
