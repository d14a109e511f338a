// Radix tree: direct root entry, growth, shrinking, tags and chunks.
#include "kernel_errno.h"

#include "errno.h"
#include "radix_tree.h"

using namespace quarn;

namespace {

// Exercises the radix tree on small trees that each test builds on its stack and empties again
// before it returns. item(n) makes a distinct pointer that is compared but never followed. Items
// lie 8 bytes apart, so bit 0 stays clear; the tree uses that bit in root_node to tell an inner
// node from an item stored directly.
void *item(unsigned long n) { return reinterpret_cast<void *>(0x10000 + n * 8); }

}  // namespace

TEST(RadixTree, RootEntryThenOneNode)
{
	RADIX_TREE(tree, GFP_KERNEL);
	EXPECT_EQ(0, radix_tree_insert(&tree, 0, item(0)));
	EXPECT_EQ(0u, tree.height);
	EXPECT_EQ(item(0), tree.root_node) << "stored directly";
	EXPECT_EQ(0, radix_tree_insert(&tree, 1, item(1)));
	EXPECT_EQ(1u, tree.height);
	EXPECT_EQ(item(0), radix_tree_lookup(&tree, 0));
	EXPECT_EQ(item(1), radix_tree_lookup(&tree, 1));
	// The refused insert leaves the old item in place, as the lookup that follows shows.
	EXPECT_EQ(-EEXIST, radix_tree_insert(&tree, 1, item(7)));
	EXPECT_EQ(item(1), radix_tree_lookup(&tree, 1));
	EXPECT_EQ(item(1), radix_tree_delete(&tree, 1));
	EXPECT_EQ(0u, tree.height) << "shrinks back to a direct entry";
	EXPECT_EQ(item(0), tree.root_node);
	radix_tree_delete(&tree, 0);
	EXPECT_EQ(nullptr, tree.root_node);
}

TEST(RadixTree, GrowthCarriesRootTags)
{
	RADIX_TREE(tree, GFP_KERNEL);
	radix_tree_insert(&tree, 1, item(1));
	radix_tree_tag_set(&tree, 1, 2);
	// A node has 64 slots, so one level covers indices 0 to 63 and index 64 forces a second one.
	// The existing node becomes slot 0 of the new top.
	EXPECT_EQ(0, radix_tree_insert(&tree, 64, item(64)));
	EXPECT_EQ(2u, tree.height);
	const auto *top = reinterpret_cast<const radix_tree_node *>(reinterpret_cast<uintptr_t>(tree.root_node) & ~1u);
	EXPECT_EQ(1UL, top->tags[2][0]) << "the root tag is carried into bit 0 of the new top";
	EXPECT_EQ(0UL, top->tags[0][0]) << "a tag the root did not have";
	EXPECT_EQ(1, radix_tree_tag_get(&tree, 1, 2));
	EXPECT_EQ(0, radix_tree_tag_get(&tree, 64, 2));
	radix_tree_tag_clear(&tree, 1, 2);
	EXPECT_EQ(0, radix_tree_tagged(&tree, 2));
	radix_tree_delete(&tree, 1);
	radix_tree_delete(&tree, 64);
	EXPECT_EQ(0u, tree.height);
	EXPECT_EQ(nullptr, tree.root_node);
	// The root's tags share this word with the allocation flags, so equality shows that both
	// deletions left no tag bit behind.
	EXPECT_EQ(GFP_KERNEL, tree.gfp_and_tags) << "no root tag bits left";
}

TEST(RadixTree, DeletingAllButZeroShrinksToHeightZero)
{
	RADIX_TREE(tree, GFP_KERNEL);
	// 4000 is below 64 * 64 = 4096, so two levels are enough.
	const unsigned long indices[] = {0, 5, 100, 4000};
	for (unsigned long i : indices)
		ASSERT_EQ(0, radix_tree_insert(&tree, i, item(i)));
	EXPECT_EQ(2u, tree.height);
	for (unsigned long i : {5UL, 100UL, 4000UL})
		EXPECT_EQ(item(i), radix_tree_delete(&tree, i));
	EXPECT_EQ(0u, tree.height);
	EXPECT_EQ(item(0), tree.root_node);
	// The item given does not match the one stored, so nothing is removed and the delete that
	// follows still finds it.
	EXPECT_EQ(nullptr, radix_tree_delete_item(&tree, 0, item(3))) << "item must match";
	EXPECT_EQ(item(0), radix_tree_delete(&tree, 0));
}

TEST(RadixTree, TagsOnDirectEntry)
{
	RADIX_TREE(tree, GFP_KERNEL);
	radix_tree_insert(&tree, 0, item(0));
	radix_tree_tag_set(&tree, 0, 1);
	EXPECT_EQ(1, radix_tree_tag_get(&tree, 0, 1));
	// Index 1 lies outside a tree of height 0 and reads as untagged.
	EXPECT_EQ(0, radix_tree_tag_get(&tree, 1, 1));
	radix_tree_delete(&tree, 0);
}

TEST(RadixTree, RangeTagStopsAtLimit)
{
	RADIX_TREE(tree, GFP_KERNEL);
	for (unsigned long i : {3UL, 10UL, 20UL}) {
		radix_tree_insert(&tree, i, item(i));
		radix_tree_tag_set(&tree, i, 0);
	}
	unsigned long first = 0;
	// Looks from first up to index 100 for items with tag 0 and gives at most 2 of them tag 1.
	// Items 3 and 10 use up the limit, so 20 stays unmarked and first becomes 11, ready for the
	// next call.
	EXPECT_EQ(2UL, radix_tree_range_tag_if_tagged(&tree, &first, 100, 2, 0, 1));
	EXPECT_EQ(11UL, first) << "the index after the second tagged item";
	EXPECT_EQ(1, radix_tree_tag_get(&tree, 10, 1));
	EXPECT_EQ(0, radix_tree_tag_get(&tree, 20, 1));
	for (unsigned long i : {3UL, 10UL, 20UL})
		radix_tree_delete(&tree, i);
}

TEST(RadixTree, GangLookupAndChunks)
{
	RADIX_TREE(tree, GFP_KERNEL);
	for (unsigned long i : {5UL, 40UL, 70UL, 200UL}) {
		radix_tree_insert(&tree, i, item(i));
		radix_tree_tag_set(&tree, i, 0);
	}
	void *results[8];
	// The search starts at 6, which leaves out 5 and finds 40, 70 and 200.
	ASSERT_EQ(3u, radix_tree_gang_lookup(&tree, results, 6, 8));
	EXPECT_EQ(item(40), results[0]);
	EXPECT_EQ(item(200), results[2]);
	EXPECT_EQ(2u, radix_tree_gang_lookup_tag(&tree, results, 0, 2, 0));

	radix_tree_cursor cursor;
	radix_tree_iter_init(&cursor, 40);
	ASSERT_NE(nullptr, radix_tree_next_chunk(&tree, &cursor, RADIX_TREE_ITER_TAGGED | 0));
	EXPECT_EQ(40UL, cursor.index);
	EXPECT_EQ(64UL, cursor.next_index) << "slot 40 chunk ends at the node's end";
	radix_tree_iter_init(&cursor, 0);
	ASSERT_NE(nullptr, radix_tree_next_chunk(&tree, &cursor, RADIX_TREE_ITER_TAGGED | 0));
	EXPECT_EQ(5UL, cursor.index);
	// A tagged chunk spans at most 32 indices, so from 5 it stops at 37 and does not reach 40.
	// From 40 the node's end at 64 comes before 72.
	EXPECT_EQ(37UL, cursor.next_index) << "slot 5 chunk ends 32 indices later";
	for (unsigned long i : {5UL, 40UL, 70UL, 200UL})
		radix_tree_delete(&tree, i);
	EXPECT_EQ(nullptr, tree.root_node);
}
