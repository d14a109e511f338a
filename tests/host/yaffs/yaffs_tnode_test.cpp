// The derived geometry, the tnode tree's shape, its packed entries, chunk
// groups and pruning, and the pools.
#include "yaffs_fixture.h"

namespace yaffs_test {
namespace {

// A device record with only what the geometry and the tree need.
struct bare_device {
	// Starting from zero leaves the allocator pointer null and yaffs2_mode off until a test sets
	// them.
	yaffs_dev dev = {};
	// With blocks counted from 0, the chunk numbers run up to chunks_per_block * (last_block + 1):
	// 64 and 2047 give 131072 numbers.
	bare_device(u32 data_bytes, int chunks_per_block, int last_block, bool narrow = false)
	{
		dev.chunk_data_bytes = data_bytes;
		dev.chunk_total_bytes = data_bytes;
		dev.chunks_per_block = chunks_per_block;
		dev.int_first_block = 1;
		dev.int_last_block = last_block;
		dev.narrow_tnodes = narrow;
	}
	// The geometry tests never set up an allocator, so the teardown also runs on devices that have
	// none.
	~bare_device() { yaffs_allocator_teardown(&dev); }
};

TEST(YaffsGeometry, EntryWidthsGroupsAndTnodeSizes)
{
	// The width is the bits needed for the highest chunk number, rounded up to an even count and
	// at least 16. A tnode has 16 entries, so its bytes are twice the width: 131072 chunks need 17
	// bits, hence 18 bits and 36 bytes. The narrow group of 4 agrees with that rounded width, 1 <<
	// (18 - 16), and not with the 17 bits.
	struct row {
		int chunks_per_block, last_block;
		bool narrow;
		u32 width, bytes;
		u16 group_size;
		const char *what;
	} rows[] = {
		{32, 2047, false, 16, 32, 1, "65536 chunks fit 16 bits: 32-byte tnodes"},
		{64, 2047, false, 18, 36, 1, "chunk numbers of 17 bits: 18-bit entries, 36-byte tnodes"},
		{64, 2047, true, 16, 32, 4, "narrow tnodes: 16-bit entries, groups of 4"},
		{64, 1023, false, 16, 32, 1, "exactly 65536 chunks"},
		{64, 4095, false, 18, 36, 1, "18 bits"},
		{64, 8191, false, 20, 40, 1, "19 bits round up to 20"},
		{4, 16, false, 16, 32, 1, "a tiny device still has 16-bit entries"},
	};
	for (const row &r : rows) {
		bare_device b(2048, r.chunks_per_block, r.last_block, r.narrow);
		ASSERT_EQ(yaffs_geometry_derive(&b.dev), YAFFS_OK) << r.what;
		EXPECT_EQ(b.dev.tnode_width, r.width) << r.what;
		EXPECT_EQ(b.dev.tnode_bytes, r.bytes) << r.what;
		EXPECT_EQ(b.dev.group_size, r.group_size) << r.what;
		EXPECT_EQ(b.dev.tnode_mask, (1u << r.width) - 1) << r.what;
	}
}

TEST(YaffsGeometry, ChunkGroupLargerThanABlockIsRefused)
{
	// This device also has 131072 chunks and so needs groups of 4, but its blocks hold 2 chunks,
	// and a group may not exceed a block.
	bare_device b(2048, 2, 65535, true);
	// Clearing first means that a message found below came from this call.
	fakes::clear_kernel_log();
	EXPECT_EQ(yaffs_geometry_derive(&b.dev), YAFFS_FAIL);
	EXPECT_TRUE(log_has("yaffs: chunk group too large\n")) << fakes::kernel_log();
}

TEST(YaffsGeometry, OffsetsToChunks)
{
	bare_device pow2(2048, 64, 100);
	ASSERT_EQ(yaffs_geometry_derive(&pow2.dev), YAFFS_OK);
	// With 2032 data bytes the chunk size is no power of two, so a shift and a mask alone cannot
	// split an offset.
	bare_device inband(2032, 64, 100);
	ASSERT_EQ(yaffs_geometry_derive(&inband.dev), YAFFS_OK);
	// The power of two is taken out of the chunk size and the odd rest is kept as the divisor.
	EXPECT_EQ(inband.dev.chunk_divisor, 127u) << "2032 = 16 * 127";
	// The rows take both sides of a chunk edge (2031 and 2032) and an offset beyond 32 bits. For
	// 5000 the result is chunk 2, as 5000 - 2 * 2032 = 936.
	struct row {
		bare_device *b;
		s64 offset;
		int index;
		u32 in_chunk;
	} rows[] = {
		{&pow2, 0, 0, 0}, {&pow2, 3000, 1, 952}, {&pow2, 0x100000000ll + 5, 0x200000, 5},
		{&inband, 2031, 0, 2031}, {&inband, 2032, 1, 0}, {&inband, 5000, 2, 936},
	};
	for (const row &r : rows) {
		int index;
		u32 in_chunk;
		yaffs_offset_to_chunk(&r.b->dev, r.offset, &index, &in_chunk);
		EXPECT_EQ(index, r.index) << r.offset;
		EXPECT_EQ(in_chunk, r.in_chunk) << r.offset;
	}
	// The largest file: as many chunks as the tags can number, 0x0FFFFFFF
	// for YAFFS2 and 0xFFFFF (20 bits) for YAFFS1.
	pow2.dev.yaffs2_mode = 1;
	// The product is one chunk short of 512 GiB, so it has to be formed in 64 bits.
	EXPECT_EQ(yaffs_max_file_size(&pow2.dev), 2048ll * 0x0FFFFFFF);
	bare_device small(512, 32, 100);
	ASSERT_EQ(yaffs_geometry_derive(&small.dev), YAFFS_OK);
	// yaffs2_mode is still 0 on this device, which selects the 20-bit limit.
	EXPECT_EQ(yaffs_max_chunk_id(&small.dev), 0xFFFFFu);
	EXPECT_EQ(yaffs_max_file_size(&small.dev), 512ll * 0xFFFFF);
}

// The tree starts as a single leaf at height 0, so n_tnodes is 1 when a test body begins. Entries
// are 18 bits wide. Tests leave their tnodes to the allocator teardown in the destructor of b.
struct tree_test : ::testing::Test {
	bare_device b{2048, 64, 2047};
	yaffs_file_var file = {};
	void SetUp() override
	{
		ASSERT_EQ(yaffs_geometry_derive(&b.dev), YAFFS_OK);
		ASSERT_EQ(yaffs_allocator_setup(&b.dev), YAFFS_OK);
		file.top = yaffs_tnode_get(&b.dev);
		ASSERT_NE(file.top, nullptr);
	}
};

TEST_F(tree_test, HeightFollowsTheChunkId)
{
	// A leaf covers 16 ids and each level above multiplies that by 8: 16, 128, 1024 and so on. The
	// highest id has 28 bits, 4 for the leaf and 24 for eight levels of 3. The rows must ascend,
	// since adding a low id does not shrink the tree.
	struct row {
		u32 chunk_id;
		int height;
	} rows[] = {{0, 0}, {15, 0}, {16, 1}, {127, 1}, {128, 2}, {1023, 2}, {1024, 3}, {0x0FFFFFFF, 8}};
	for (const row &r : rows) {
		if (r.height > file.top_level)
			EXPECT_EQ(yaffs_tnode_find_level0(&b.dev, &file, r.chunk_id), nullptr) << "the tree is too low";
		ASSERT_NE(yaffs_tnode_add_level0(&b.dev, &file, r.chunk_id, nullptr), nullptr) << r.chunk_id;
		EXPECT_EQ(file.top_level, r.height) << "chunk id " << r.chunk_id;
		EXPECT_NE(yaffs_tnode_find_level0(&b.dev, &file, r.chunk_id), nullptr) << r.chunk_id;
	}
	// An id that is refused must not grow the tree, which the height check below confirms.
	EXPECT_EQ(yaffs_tnode_add_level0(&b.dev, &file, 0x10000000, nullptr), nullptr) << "beyond the highest chunk id";
	EXPECT_EQ(yaffs_tnode_find_level0(&b.dev, &file, 0x10000000), nullptr);
	EXPECT_EQ(file.top_level, 8);
}

TEST_F(tree_test, GrowingKeepsWhatTheTreeHeld)
{
	yaffs_tnode *tn = yaffs_tnode_add_level0(&b.dev, &file, 5, nullptr);
	yaffs_tnode_set_entry(&b.dev, tn, 5, 1234);
	ASSERT_NE(yaffs_tnode_add_level0(&b.dev, &file, 100000, nullptr), nullptr);
	// Height 4 covers 16 * 8^4 = 65536 ids, too few for 100000, and height 5 covers 524288.
	EXPECT_EQ(file.top_level, 5);
	yaffs_tnode *again = yaffs_tnode_find_level0(&b.dev, &file, 5);
	// New levels go on top of the old one, so leaf pointers held by a caller stay valid while the
	// tree grows.
	ASSERT_EQ(again, tn) << "the old top is the leftmost leaf";
	EXPECT_EQ(yaffs_tnode_get_entry(&b.dev, again, 5), 1234u);
	// Id 100016 is within reach of the tree's height but belongs to the next leaf, so the null
	// comes from a missing leaf and not from a low tree.
	EXPECT_EQ(yaffs_tnode_find_level0(&b.dev, &file, 100000 + 16), nullptr) << "not created";
}

TEST_F(tree_test, EntriesCrossWordEnds)
{
	yaffs_tnode *tn = yaffs_tnode_add_level0(&b.dev, &file, 0, nullptr);
	// 18-bit entries: entry 1 spans words 0 and 1, entry 7 words 3 and 4.
	for (u32 i = 0; i < 16; i++)
		yaffs_tnode_set_entry(&b.dev, tn, i, 0x3FFFF - i * 4099);
	// Reading starts after the last write, so a store that spilled into a neighbour's bits would
	// show up here.
	for (u32 i = 0; i < 16; i++)
		EXPECT_EQ(yaffs_tnode_get_entry(&b.dev, tn, i), 0x3FFFF - i * 4099) << "entry " << i;
	// Entry 7 takes bits 126-143, sharing word 3 with entry 6 and word 4 with entry 8, so clearing
	// it must mask both words.
	yaffs_tnode_set_entry(&b.dev, tn, 7, 0);
	EXPECT_EQ(yaffs_tnode_get_entry(&b.dev, tn, 7), 0u);
	EXPECT_EQ(yaffs_tnode_get_entry(&b.dev, tn, 6), 0x3FFFFu - 6 * 4099) << "neighbours untouched";
	EXPECT_EQ(yaffs_tnode_get_entry(&b.dev, tn, 8), 0x3FFFFu - 8 * 4099);
	EXPECT_EQ(yaffs_tnode_get_entry(&b.dev, tn, 23), 0u) << "id 23 is entry 7 of its tnode";
}

TEST(YaffsTree, NarrowEntriesHoldGroupBases)
{
	bare_device b(2048, 64, 2047, true);
	ASSERT_EQ(yaffs_geometry_derive(&b.dev), YAFFS_OK);
	ASSERT_EQ(yaffs_allocator_setup(&b.dev), YAFFS_OK);
	yaffs_file_var file = {};
	file.top = yaffs_tnode_get(&b.dev);
	yaffs_tnode *tn = yaffs_tnode_add_level0(&b.dev, &file, 3, nullptr);
	// The entry stores 130001 / 4 = 32500, which fits 16 bits where the chunk number would not.
	// The remainder 1 is lost, so what is read back is just the first chunk of the group.
	yaffs_tnode_set_entry(&b.dev, tn, 3, 130001);
	EXPECT_EQ(yaffs_tnode_get_entry(&b.dev, tn, 3), 130000u) << "the base of the group of 4";
}

TEST_F(tree_test, PruningDropsEmptyTnodesAndLowersTheTree)
{
	// Id 1000 raises the tree to height 2 and makes the original top the leftmost leaf, which id 3
	// then finds again as low.
	yaffs_tnode *tn = yaffs_tnode_add_level0(&b.dev, &file, 1000, nullptr);
	yaffs_tnode_set_entry(&b.dev, tn, 1000, 77);
	yaffs_tnode *low = yaffs_tnode_add_level0(&b.dev, &file, 3, nullptr);
	yaffs_tnode_set_entry(&b.dev, low, 3, 88);
	EXPECT_EQ(file.top_level, 2);
	int before = b.dev.n_tnodes;
	yaffs_tnode_prune(&b.dev, &file);
	EXPECT_EQ(b.dev.n_tnodes, before) << "nothing empty yet";

	// A zero entry means no chunk. This was the leaf's one entry, so the leaf and then its parent
	// become empty and can go.
	yaffs_tnode_set_entry(&b.dev, tn, 1000, 0);
	yaffs_tnode_prune(&b.dev, &file);
	EXPECT_EQ(file.top_level, 0) << "only the leftmost leaf is left";
	EXPECT_EQ(b.dev.n_tnodes, 1);
	// The surviving leaf itself becomes the top, with nothing copied, so low still points into the
	// tree.
	EXPECT_EQ(file.top, low);
	EXPECT_EQ(yaffs_tnode_get_entry(&b.dev, file.top, 3), 88u);
}

TEST_F(tree_test, GivenLevel0TnodesReplaceTheirPlace)
{
	// Entry 4 is the place for id 36, as 36 = 2 * 16 + 4. Once passed in, the tnode belongs to the
	// tree.
	yaffs_tnode *given = yaffs_tnode_get(&b.dev);
	yaffs_tnode_set_entry(&b.dev, given, 4, 555);
	yaffs_tnode *tn = yaffs_tnode_add_level0(&b.dev, &file, 36, given);
	EXPECT_EQ(tn, given);
	EXPECT_EQ(yaffs_tnode_get_entry(&b.dev, yaffs_tnode_find_level0(&b.dev, &file, 36), 36), 555u);
	// At height 0 the entries are copied over the top.
	yaffs_file_var flat = {};
	flat.top = yaffs_tnode_get(&b.dev);
	yaffs_tnode *copy = yaffs_tnode_get(&b.dev);
	yaffs_tnode_set_entry(&b.dev, copy, 2, 999);
	int before = b.dev.n_tnodes;
	// Here the given tnode cannot be hooked in, since the top is itself the leaf. The pointer copy
	// must not be used after this call.
	EXPECT_EQ(yaffs_tnode_add_level0(&b.dev, &flat, 2, copy), flat.top);
	EXPECT_EQ(yaffs_tnode_get_entry(&b.dev, flat.top, 2), 999u);
	EXPECT_EQ(b.dev.n_tnodes, before - 1) << "the given tnode went back to the pool";
}

TEST_F(tree_test, PoolsRefillAHundredAtATime)
{
	yaffs_allocator *a = b.dev.allocator;
	// The fixture's top already came out of the first hundred, so 99 are free at this point.
	EXPECT_EQ(a->n_tnodes_created, 100);
	std::vector<yaffs_tnode *> taken;
	for (int i = 0; i < 150; i++)
		taken.push_back(yaffs_tnode_get(&b.dev));
	EXPECT_EQ(a->n_tnodes_created, 200);
	EXPECT_EQ(b.dev.n_tnodes, 151);
	for (yaffs_tnode *tn : taken)
		yaffs_tnode_release(&b.dev, tn);
	EXPECT_EQ(b.dev.n_tnodes, 1);
	// 200 were created and the top is still in use.
	EXPECT_EQ(a->n_free_tnodes, 199);
	b.dev.checkpoint_blocks_needed = 3;
	yaffs_tnode_release(&b.dev, yaffs_tnode_get(&b.dev));
	EXPECT_EQ(b.dev.checkpoint_blocks_needed, 0) << "the estimate is recomputed";

	fakes::clear_kernel_log();
	fakes::fail_allocations_after(0);
	// These pointers went back to the pool above, so clearing the list merely forgets them.
	taken.clear();
	for (int i = 0; i < 199; i++)
		taken.push_back(yaffs_tnode_get(&b.dev));
	// The 199 free tnodes are handed out without asking for memory. This next request needs a
	// refill, which fails and gives null.
	EXPECT_EQ(yaffs_tnode_get(&b.dev), nullptr) << "no memory for a refill";
	fakes::fail_allocations_after(-1);
	EXPECT_TRUE(log_has("yaffs: Could not allocate Tnodes\n")) << fakes::kernel_log();
}

}  // namespace
}  // namespace yaffs_test
