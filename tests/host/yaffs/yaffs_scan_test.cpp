// The mount scans over states written chunk by chunk: YAFFS1's serial
// rule, block ends and dead chunks, parents and lost+found, shadow
// fixers; YAFFS2's sequence order, shrink headers (beyond 4 GiB too), the
// allocation block, blocks outside the sequence range, hard links; and
// flash garbage that must not break a mount.
#include "yaffs_flash.h"

namespace yaffs_test {

namespace {

// A device set up on an erased chip, mounted only once the test has
// written its chunks.
yaffs_ram_config unmounted(yaffs_ram_config c)
{
	c.no_mount = true;
	return c;
}

struct crafted_test : ::testing::Test {
	ram_device d;
	yaffs_dev *dev = nullptr;
	explicit crafted_test(const yaffs_ram_config &c) : d(unmounted(c)) {}
	void SetUp() override
	{
		ASSERT_NE(d.rd, nullptr);
		dev = d.dev();
		prepare_for_writing(dev);
		// Objects the scans put into lost+found stay there to be looked at.
		dev->empty_lost_found = 0;
		fakes::clear_kernel_log();
		yaffs_trace_mask = YAFFS_TRACE_ALWAYS | YAFFS_TRACE_SCAN;
	}
	void TearDown() override { yaffs_trace_mask = YAFFS_TRACE_BAD_BLOCKS | YAFFS_TRACE_ALWAYS; }
	void put(int block, int c, const std::vector<u8> &data, yaffs_tags t)
	{
		put_chunk(dev, first_chunk(dev, block) + c, data, t);
	}
	void mount() { ASSERT_EQ(yaffs_guts_initialise(dev), YAFFS_OK); }
};

struct scan1_test : crafted_test {
	scan1_test() : crafted_test(yaffs1_config(32)) {}
	void put_header(int block, int c, u32 obj, u32 serial, u32 type, u32 parent, const char *name, s64 size = 0,
			s32 shadows = 0)
	{
		put(block, c, header(dev, type, parent, name, size, shadows), tags1(obj, 0, serial));
	}
	yaffs_tags read_tags(int block, int c)
	{
		yaffs_tags t;
		yaffs_nand_read_chunk(dev, first_chunk(dev, block) + c, nullptr, &t);
		return t;
	}
};

// Of two headers the one whose serial follows the other's (mod 4) wins,
// whichever block comes first; the loser is marked deleted on flash.
TEST_F(scan1_test, TheSerialTellsTheNewerHeader)
{
	struct {
		u32 first, second;
		const char *winner;
	} cases[] = {{2, 3, "second"}, {3, 2, "first"}, {3, 0, "second"}, {0, 3, "first"}};
	for (int i = 0; i < 4; i++) {
		put_header(1, i, 0x300 + static_cast<u32>(i), cases[i].first, YAFFS_OBJECT_TYPE_FILE, 1, "first");
		put_header(2, i, 0x300 + static_cast<u32>(i), cases[i].second, YAFFS_OBJECT_TYPE_FILE, 1, "second");
	}
	mount();
	for (int i = 0; i < 4; i++) {
		auto &k = cases[i];
		yaffs_object *o = yaffs_find_by_number(dev, 0x300 + static_cast<u32>(i));
		ASSERT_NE(o, nullptr);
		EXPECT_EQ(name_of(o), k.winner) << "serials " << k.first << "/" << k.second;
		int loser_block = std::string(k.winner) == "second" ? 1 : 2;
		EXPECT_TRUE(read_tags(loser_block, i).is_deleted);
	}
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

TEST_F(scan1_test, BlockEndsDeadChunksAndFileSizes)
{
	// Block 1: a header and data chunks 0-4, chunk 5 erased: Full, 27 free.
	put_header(1, 0, 0x301, 0, YAFFS_OBJECT_TYPE_FILE, 1, "f", 99999);
	auto data = pattern(512, 1);
	for (int c = 1; c < 5; c++)
		put(1, c, data, tags1(0x301, static_cast<u32>(c), 0, c == 4 ? 100 : 512));
	// Block 2: a deleted data chunk, an unreadable one, then a live one.
	yaffs_tags t = tags1(0x301, 5, 0, 512);
	put(2, 0, data, t);
	t.is_deleted = 1;
	put(2, 0, {}, t);
	put(2, 1, data, tags1(0x301, 6, 0, 512));
	put(2, 2, data, tags1(0x302, 1, 0, 300));
	// A header older than the data after it: the data's end counts.
	put_header(2, 3, 0x303, 0, YAFFS_OBJECT_TYPE_FILE, 1, "appended", 100);
	put(2, 4, data, tags1(0x303, 1, 0, 512));
	ram_mtd_fault f = {};
	f.op = RAM_MTD_OP_READ;
	f.unit = flash_page(dev, first_chunk(dev, 2) + 1);
	f.times = -1;
	f.error = -EBADMSG;
	ASSERT_EQ(ram_mtd_add_fault(d.chip(), &f), 0);
	mount();

	// Of the two partly written blocks the last is written on from its
	// first erased chunk; the other is closed.
	EXPECT_EQ(yaffs_get_block_info(dev, 1)->block_state, YAFFS_BLOCK_STATE_FULL);
	EXPECT_EQ(yaffs_get_block_info(dev, 1)->pages_in_use, 5);
	EXPECT_EQ(yaffs_get_block_info(dev, 2)->block_state, YAFFS_BLOCK_STATE_ALLOCATING);
	EXPECT_EQ(dev->alloc_block, 2);
	EXPECT_EQ(dev->alloc_chunk, 5u);
	yaffs_object *file = yaffs_find_by_number(dev, 0x301);
	ASSERT_NE(file, nullptr);
	// The longer of the header's size and the data's end: the header's,
	// for a file grown by truncation beyond its data.
	EXPECT_EQ(yaffs_object_length(file), 99999);
	EXPECT_EQ(yaffs_object_length(yaffs_find_by_number(dev, 0x303)), 512) << "the data's, beyond an older header";
	EXPECT_EQ(yaffs_file_find_chunk(file, 5, nullptr), -1) << "deleted";
	EXPECT_EQ(yaffs_file_find_chunk(file, 6, nullptr), -1) << "unreadable";
	// A data chunk without a header makes a file of its own in lost+found.
	yaffs_object *orphan = yaffs_find_by_number(dev, 0x302);
	ASSERT_NE(orphan, nullptr);
	EXPECT_EQ(yaffs_object_length(orphan), 300);
	EXPECT_EQ(dev->n_erased_blocks, 32 - 2);
	EXPECT_EQ(dev->n_free_chunks, 30 * 32 + 27 + 29);
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

TEST_F(scan1_test, KindsParentsAndLostAndFound)
{
	auto data = pattern(512, 2);
	// Data of 0x310 first; its header then says directory: the data goes.
	put(1, 0, data, tags1(0x310, 1, 0, 512));
	put_header(1, 1, 0x310, 0, YAFFS_OBJECT_TYPE_DIRECTORY, 1, "d");
	// A child of a file goes to lost+found; so do impossible parents.
	put_header(1, 2, 0x311, 0, YAFFS_OBJECT_TYPE_FILE, 1, "plain");
	put_header(1, 3, 0x312, 0, YAFFS_OBJECT_TYPE_FILE, 0x311, "under_a_file");
	put_header(1, 4, 0x313, 0, YAFFS_OBJECT_TYPE_DIRECTORY, 0x313, "own_parent");
	put_header(1, 5, 0x314, 0, YAFFS_OBJECT_TYPE_FILE, 0, "no_parent");
	put_header(1, 6, 0x315, 0, YAFFS_OBJECT_TYPE_FILE, 0x310, "in_d");
	// Headers no writer makes: an impossible kind, a file as the root.
	put_header(1, 7, 0x316, 0, 9, 1, "bad_kind");
	put_header(1, 8, YAFFS_OBJECTID_ROOT, 0, YAFFS_OBJECT_TYPE_FILE, 0, "root_file");
	put_header(1, 9, YAFFS_OBJECTID_UNLINKED, 0, YAFFS_OBJECT_TYPE_DIRECTORY, 1, "unlinked");
	mount();

	yaffs_object *d_obj = yaffs_find_by_number(dev, 0x310);
	ASSERT_NE(d_obj, nullptr);
	EXPECT_TRUE(yaffs_is_dir(d_obj));
	EXPECT_TRUE(read_tags(1, 0).is_deleted) << "the contradicted data chunk is gone";
	EXPECT_EQ(yaffs_find_by_number(dev, 0x315)->parent, d_obj);
	for (u32 id : {0x312u, 0x313u, 0x314u})
		EXPECT_EQ(yaffs_find_by_number(dev, id)->parent, dev->lost_found_dir) << id;
	EXPECT_TRUE(log_has("attempting to use non-directory as a directory in scan"));
	EXPECT_EQ(yaffs_find_by_number(dev, 0x316), nullptr);
	EXPECT_TRUE(yaffs_is_dir(dev->root_dir));
	EXPECT_EQ(dev->unlinked_dir->parent, nullptr);
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

// A data chunk whose tags took two flipped bits the code sees but cannot
// mend (bits 0 and 63): of what they may have been, one is a place inside
// a file's size where the file has no chunk; the chunk takes it, and a
// read of it fails instead of giving zeros. One whose forms name no such
// place is dropped and counted free.
TEST_F(scan1_test, UnreadableTagsTakeTheOnePlaceTheyCanFill)
{
	auto data = pattern(512, 3);
	put_header(1, 0, 0x301, 0, YAFFS_OBJECT_TYPE_FILE, 1, "f", 1024);
	put(1, 1, data, tags1(0x301, 1, 0, 512));
	put(1, 2, data, tags1(0x301, 2, 0, 512));
	put(1, 3, data, tags1(0x7777, 1, 0, 512));  // of no file
	// The board's layout: tag byte 0 is spare byte 0, tag byte 7 spare byte 12.
	for (int c : {2, 3}) {
		u8 *oob = ram_mtd_page_oob(d.chip(), flash_page(dev, first_chunk(dev, 1) + c));
		oob[0] ^= 0x01;
		oob[12] ^= 0x80;
	}
	mount();
	yaffs_object *f = yaffs_find_by_number(dev, 0x301);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(yaffs_object_length(f), 1024);
	EXPECT_EQ(yaffs_file_find_chunk(f, 2, nullptr), first_chunk(dev, 1) + 2);
	int result = 0;
	read_file(f, 512, 512, &result);
	EXPECT_EQ(result, -EIO) << "not zeros";
	EXPECT_EQ(read_file(f, 0, 512), data) << "the rest reads";
	EXPECT_TRUE(log_has("has unreadable tags")) << fakes::kernel_log();
	EXPECT_TRUE(log_has("its tags unreadable, is chunk 2 of object 769: reads of it fail"));
	EXPECT_TRUE(log_has("its tags unreadable, is of no file known: dropped"));
	EXPECT_EQ(yaffs_find_by_number(dev, 0x7777), nullptr);
	EXPECT_EQ(yaffs_get_block_info(dev, 1)->pages_in_use, 3);
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

// A rename over an existing object, cut before the replaced one went: the
// scan finishes it.
TEST_F(scan1_test, ShadowFixersFinishRenames)
{
	put_header(1, 0, 7, 0, YAFFS_OBJECT_TYPE_FILE, 1, "target");
	put_header(1, 1, 0x320, 0, YAFFS_OBJECT_TYPE_FILE, 1, "target", 0, 7);
	mount();
	EXPECT_EQ(yaffs_find_by_number(dev, 7), nullptr);
	// Both old headers died with the fresh one, written on in their block.
	EXPECT_TRUE(read_tags(1, 0).is_deleted);
	EXPECT_TRUE(read_tags(1, 1).is_deleted);
	yaffs_object *renamed = yaffs_find_by_number(dev, 0x320);
	ASSERT_NE(renamed, nullptr);
	EXPECT_EQ(renamed->hdr_chunk, first_chunk(dev, 1) + 2) << "a fresh header";
	std::vector<u8> page(dev->chunk_data_bytes);
	ASSERT_EQ(yaffs_nand_read_chunk(dev, renamed->hdr_chunk, page.data(), nullptr), YAFFS_OK);
	EXPECT_LE(reinterpret_cast<yaffs_obj_hdr *>(page.data())->shadows_id, 0);
	EXPECT_EQ(yaffs_find_by_name(dev->root_dir, "target"), renamed);
}

struct scan2_test : crafted_test {
	scan2_test() : crafted_test(yaffs2_config(32, 64)) {}
	void put_header(int block, int c, u32 seq, u32 obj, u32 type, u32 parent, const char *name, s64 size = 0,
			u32 shrink = 0)
	{
		put(block, c, header(dev, type, parent, name, size, 0, shrink), header_tags2(seq, obj, type, parent, size, shrink));
	}
	void put_data(int block, int c, u32 seq, u32 obj, u32 chunk_id, u32 n = 2048)
	{
		put(block, c, pattern(2048, static_cast<u8>(chunk_id)), tags2(seq, obj, chunk_id, n));
	}
};

TEST_F(scan2_test, TheHigherSequenceWinsAndOlderShrinksStillCut)
{
	// Block 3 (0x2000): the file at 10000 bytes, data chunks 1-5, and a
	// shrink header at 3000. Block 1 (0x2001): the current header, 8000.
	put_header(3, 0, 0x2000, 0x400, YAFFS_OBJECT_TYPE_FILE, 1, "old", 10000);
	for (u32 i = 1; i <= 5; i++)
		put_data(3, static_cast<int>(i), 0x2000, 0x400, i);
	put_header(3, 6, 0x2000, 0x400, YAFFS_OBJECT_TYPE_FILE, 1, "old", 3000, 1);
	put_header(1, 0, 0x2001, 0x400, YAFFS_OBJECT_TYPE_FILE, 1, "new", 8000);
	mount();
	yaffs_object *f = yaffs_find_by_number(dev, 0x400);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(name_of(f), "new");
	EXPECT_EQ(f->hdr_chunk, first_chunk(dev, 1));
	EXPECT_EQ(yaffs_object_length(f), 8000);
	// Chunks 1 and 2 start below 3000 and stay; 3 to 5 lay beyond the cut.
	EXPECT_GT(yaffs_file_find_chunk(f, 2, nullptr), 0);
	for (u32 i = 3; i <= 5; i++)
		EXPECT_EQ(yaffs_file_find_chunk(f, i, nullptr), -1) << i;
	EXPECT_TRUE(yaffs_get_block_info(dev, 3)->has_shrink_hdr);
	EXPECT_EQ(dev->seq_number, 0x2001u);
}

// Offsets beyond 4 GiB: a 32-bit product would wrap below the cut.
TEST_F(scan2_test, ShrinkPointsBeyondFourGigabytes)
{
	const s64 cut = (s64{1} << 32) + 10;
	const u32 beyond = (1u << 21) + 2;  // starts at 4 GiB + 2048
	put_data(2, 0, 0x2000, 0x401, beyond - 1);
	put_data(2, 1, 0x2000, 0x401, beyond);
	put_header(2, 2, 0x2000, 0x401, YAFFS_OBJECT_TYPE_FILE, 1, "big", cut, 1);
	mount();
	yaffs_object *f = yaffs_find_by_number(dev, 0x401);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(yaffs_object_length(f), cut);
	EXPECT_GT(yaffs_file_find_chunk(f, beyond - 1, nullptr), 0) << "starts at 4 GiB";
	EXPECT_EQ(yaffs_file_find_chunk(f, beyond, nullptr), -1) << "starts beyond the cut";
}

TEST_F(scan2_test, AllocationBlockPartialBlocksAndForeignSequences)
{
	// The newest block stops after chunk 9: it was being written.
	for (int c = 0; c < 10; c++)
		put_data(5, c, 0x3000, 0x402, static_cast<u32>(c + 1));
	// An older block that stops early, and one outside the range.
	for (int c = 0; c < 3; c++)
		put_data(4, c, 0x2FFF, 0x403, static_cast<u32>(c + 1));
	put_data(6, 0, 0x0FFF, 0x404, 1);
	mount();
	EXPECT_TRUE(log_has(" Allocating from 5 10"));
	EXPECT_TRUE(log_has("Partially written block 4 detected. gc will fix this."));
	EXPECT_TRUE(log_has("Block scanning block 6 has bad sequence number 4095"));
	EXPECT_EQ(yaffs_get_block_info(dev, 5)->block_state, YAFFS_BLOCK_STATE_FULL);
	EXPECT_EQ(dev->alloc_block, -1);
	EXPECT_EQ(yaffs_get_block_info(dev, 6)->block_state, YAFFS_BLOCK_STATE_SCANNING) << "neither scanned nor erased";
	EXPECT_EQ(yaffs_find_by_number(dev, 0x404), nullptr);
	EXPECT_EQ(yaffs_object_length(yaffs_find_by_number(dev, 0x402)), 10 * 2048);
	// Writes go on in a fresh block with a higher sequence number.
	yaffs_object *f = yaffs_create_file(dev->root_dir, "after", S_IFREG | 0644, 0, 0);
	ASSERT_NE(f, nullptr);
	yaffs_block_info *bi = yaffs_get_block_info(dev, f->hdr_chunk / dev->chunks_per_block);
	EXPECT_EQ(bi->seq_number, 0x3001u);
}

TEST_F(scan2_test, HardLinksTypesAndBadTags)
{
	put_header(1, 0, 0x2000, 0x410, YAFFS_OBJECT_TYPE_FILE, 1, "target", 0);
	yaffs_tags link = header_tags2(0x2000, 0x411, YAFFS_OBJECT_TYPE_HARDLINK, 1);
	link.extra_equiv_id = 0x410;
	put(1, 1, header(dev, YAFFS_OBJECT_TYPE_HARDLINK, 1, "link", 0, 0, 0, 0x410), link);
	yaffs_tags gone = header_tags2(0x2000, 0x412, YAFFS_OBJECT_TYPE_HARDLINK, YAFFS_OBJECTID_UNLINKED);
	gone.extra_equiv_id = 0x410;
	put(1, 2, header(dev, YAFFS_OBJECT_TYPE_HARDLINK, YAFFS_OBJECTID_UNLINKED, "gone", 0, 0, 0, 0x410), gone);
	// Data of 0x413 (newer), then its header saying directory: a tragedy.
	put_data(2, 0, 0x2001, 0x413, 1);
	put_header(1, 3, 0x2000, 0x413, YAFFS_OBJECT_TYPE_DIRECTORY, 1, "d");
	// Tags no writer makes.
	put(1, 4, pattern(2048, 1), tags2(0x2000, YAFFS_OBJECTID_SUMMARY, 1, 2048));
	put(1, 5, pattern(2048, 1), tags2(0x2000, 0x414, 1, 4096));
	put(1, 6, pattern(2048, 1), tags2(0x1234, 0x415, 1, 2048));
	put(1, 7, header(dev, 7, 1, "x"), header_tags2(0x2000, 0x416, 7, 1));
	mount();
	yaffs_object *target = yaffs_find_by_number(dev, 0x410);
	ASSERT_NE(target, nullptr);
	EXPECT_EQ(yaffs_object_link_count(target), 2);
	yaffs_object *gone_obj = yaffs_find_by_number(dev, 0x412);
	EXPECT_TRUE(gone_obj == nullptr || gone_obj->variant.hardlink.equiv_obj == nullptr);
	EXPECT_TRUE(log_has("yaffs tragedy: Bad type, 3 != 1, for object 1043 at chunk"));
	EXPECT_TRUE(yaffs_is_dir(yaffs_find_by_number(dev, 0x413)));
	EXPECT_TRUE(log_has("Chunk (1:4) with bad tags:obj = 16"));
	EXPECT_TRUE(log_has("Chunk (1:5) with bad tags"));
	EXPECT_TRUE(log_has("Chunk (1:6) with bad tags"));
	for (u32 id : {0x414u, 0x415u, 0x416u})
		EXPECT_EQ(yaffs_find_by_number(dev, id), nullptr) << id;
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

// Random bytes in every chunk: the scan ends, the mount stands, and the
// tables agree with themselves.
TEST(YaffsScanGarbage, RandomFlashMountsOnBothChips)
{
	for (int version = 1; version <= 2; version++) {
		for (u32 seed = 1; seed <= 6; seed++) {
			ram_device d(unmounted(version == 1 ? yaffs1_config(24) : yaffs2_config(24, 16)));
			ASSERT_NE(d.rd, nullptr);
			ram_mtd *chip = d.chip();
			u32 x = seed * 2654435761u;
			for (u64 i = 0; i < chip->config.size; i++) {
				x = x * 1103515245u + 12345u;
				chip->data[i] = static_cast<u8>(x >> 16);
			}
			size_t oob = static_cast<size_t>(chip->pages) * chip->config.oobsize;
			for (size_t i = 0; i < oob; i++) {
				x = x * 1103515245u + 12345u;
				// Mostly plausible tags: a quarter of the spare bytes erased.
				chip->oob[i] = (x >> 30) ? static_cast<u8>(x >> 8) : 0xFF;
			}
			yaffs_dev *dev = d.dev();
			ASSERT_EQ(yaffs_guts_initialise(dev), YAFFS_OK) << version << "/" << seed;
			EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks) << version << "/" << seed;
			yaffs_object *f = yaffs_create_file(dev->root_dir, "new", S_IFREG | 0644, 0, 0);
			if (f) {
				auto data = pattern(5000, 9);
				EXPECT_EQ(yaffs_file_write_data(f, data.data(), 0, 5000, 1), 5000);
			}
		}
	}
}

}  // namespace

}  // namespace yaffs_test
