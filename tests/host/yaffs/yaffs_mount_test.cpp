// Mounts and unmounts of the core: checkpoints written and restored (and
// refused when they do not hold), block summaries, the clean-up after a
// load, read-only mounts that write nothing until a read-write remount,
// verification, and the collector's handling of unreadable chunks.
#include "yaffs_flash.h"

namespace yaffs_test {

namespace {

constexpr u32 DEFAULT_MASK = YAFFS_TRACE_BAD_BLOCKS | YAFFS_TRACE_ALWAYS;

struct mask_guard {
	explicit mask_guard(u32 mask) { yaffs_trace_mask = mask; }
	~mask_guard() { yaffs_trace_mask = DEFAULT_MASK; }
};

// The large chip with enough blocks for checkpoints (64 of 64 chunks).
yaffs_ram_config large(u32 blocks = 64)
{
	auto c = yaffs2_config(blocks, 64);
	c.refresh_period = 500;
	return c;
}

TEST(YaffsMount, AMountedDeviceIsNotMountedTwice)
{
	ram_device d(large());
	ASSERT_NE(d.rd, nullptr);
	fakes::clear_kernel_log();
	EXPECT_EQ(yaffs_guts_initialise(d.dev()), YAFFS_FAIL);
	EXPECT_TRUE(log_has("device already mounted"));
	EXPECT_TRUE(d.dev()->mounted);
}

TEST(YaffsCheckpoint, SecondMountRestoresTheTreeWithoutAScan)
{
	ram_device d(large());
	ASSERT_NE(d.rd, nullptr);
	yaffs_dev *dev = d.dev();
	populate(dev, 5);
	std::string before = tree(dev);
	EXPECT_EQ(yaffs_ram_dev_unmount(d.rd), 1);

	mask_guard m(DEFAULT_MASK | YAFFS_TRACE_CHECKPOINT | YAFFS_TRACE_VERIFY);
	fakes::clear_kernel_log();
	u32 reads = d.chip()->counts.page_reads;
	ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK);
	EXPECT_TRUE(dev->is_checkpointed);
	EXPECT_GT(blocks_in_state(dev, YAFFS_BLOCK_STATE_CHECKPOINT), 0);
	EXPECT_EQ(blocks_in_state(dev, YAFFS_BLOCK_STATE_CHECKPOINT), dev->blocks_in_checkpt);
	EXPECT_TRUE(log_has("yaffs: restored from checkpoint"));
	EXPECT_FALSE(log_has("verification failure"));
	EXPECT_LT(d.chip()->counts.page_reads - reads, 100u) << "the checkpoint's chunks and a few first chunks";
	EXPECT_EQ(tree(dev), before);
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);

	// Unchanged: a second save writes nothing and answers 1.
	u32 programs = d.chip()->counts.page_programs;
	EXPECT_EQ(yaffs_checkpt_save(dev), 1);
	EXPECT_EQ(d.chip()->counts.page_programs, programs);

	// The first change drops the checkpoint; the next mount scans.
	yaffs_object *f = yaffs_find_by_name(dev->root_dir, "file0");
	auto extra = pattern(100, 77);
	ASSERT_EQ(yaffs_file_write_data(f, extra.data(), 0, 100, 1), 100);
	EXPECT_FALSE(dev->is_checkpointed);
	EXPECT_EQ(blocks_in_state(dev, YAFFS_BLOCK_STATE_CHECKPOINT), 0);
	ASSERT_EQ(yaffs_file_flush_object(f, 0, 0, 0), YAFFS_OK);
	std::string changed = tree(dev);
	yaffs_ram_dev_power_cut(d.rd);
	fakes::clear_kernel_log();
	ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK);
	EXPECT_FALSE(dev->is_checkpointed);
	EXPECT_FALSE(log_has("restored from checkpoint"));
	EXPECT_EQ(tree(dev), changed);
}

TEST(YaffsCheckpoint, WhenNoneIsWrittenOrRead)
{
	struct {
		const char *what;
		u32 blocks;
		u8 no_read, no_write;
		int read_only;
		int written, restored;
	} cases[] = {
		{"plain", 64, 0, 0, 0, 1, 1},
		{"under 60 blocks", 59, 0, 0, 0, 0, 0},
		{"no-checkpoint-read", 64, 1, 0, 0, 1, 0},
		{"no-checkpoint-write", 64, 0, 1, 0, 0, 0},
	};
	for (auto &k : cases) {
		ram_device d(large(k.blocks));
		ASSERT_NE(d.rd, nullptr) << k.what;
		yaffs_dev *dev = d.dev();
		dev->no_checkpoint_read = k.no_read;
		dev->no_checkpoint_write = k.no_write;
		EXPECT_EQ(yaffs_checkpt_blocks_needed(dev) > 0, k.written == 1) << k.what;
		populate(dev);
		EXPECT_EQ(yaffs_ram_dev_unmount(d.rd), k.written) << k.what;
		ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK) << k.what;
		EXPECT_EQ(dev->is_checkpointed, k.restored) << k.what;
		// An unused checkpoint is erased by the mount that did not use it.
		if (k.written && !k.restored)
			EXPECT_EQ(blocks_in_state(dev, YAFFS_BLOCK_STATE_CHECKPOINT), 0) << k.what;
	}
}

// A checkpoint with a good checksum whose contents no running system
// leaves: the restore refuses it and the mount scans what flash holds.
TEST(YaffsCheckpoint, ImplausibleContentsAreRefused)
{
	enum corruption { TNODE_ENTRY, HEADER_CHUNK, BLOCK_STATE, ALLOC_BLOCK, FILE_SIZE };
	for (corruption c : {TNODE_ENTRY, HEADER_CHUNK, BLOCK_STATE, ALLOC_BLOCK, FILE_SIZE}) {
		ram_device d(large());
		ASSERT_NE(d.rd, nullptr);
		yaffs_dev *dev = d.dev();
		populate(dev);
		std::string before = tree(dev);
		yaffs_ram_dev_unmount(d.rd);
		ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK);
		ASSERT_TRUE(dev->is_checkpointed);
		// Damage the RAM state, then save it as a checkpoint.
		dev->is_checkpointed = 0;
		yaffs_object *f = yaffs_find_by_name(dev->root_dir, "file0");
		yaffs_tnode *tn = yaffs_tnode_find_level0(dev, &f->variant.file, 1);
		u32 saved_entry = yaffs_tnode_get_entry(dev, tn, 1);
		int saved_hdr = f->hdr_chunk;
		s64 saved_size = f->variant.file.file_size;
		yaffs_block_info *bi = yaffs_get_block_info(dev, 1);
		u32 saved_state = bi->block_state;
		int saved_alloc = dev->alloc_block;
		switch (c) {
		case TNODE_ENTRY:
			yaffs_tnode_set_entry(dev, tn, 1, (dev->int_last_block + 5) * 64);
			break;
		case HEADER_CHUNK:
			f->hdr_chunk = 3;
			break;
		case BLOCK_STATE:
			bi->block_state = YAFFS_BLOCK_STATE_UNKNOWN;
			break;
		case ALLOC_BLOCK:
			dev->alloc_block = 2;
			break;
		case FILE_SIZE:
			f->variant.file.file_size = -5;
			break;
		}
		ASSERT_EQ(yaffs_checkpt_save(dev), 1) << c;
		yaffs_tnode_set_entry(dev, tn, 1, saved_entry);
		f->hdr_chunk = saved_hdr;
		f->variant.file.file_size = saved_size;
		bi->block_state = saved_state;
		dev->alloc_block = saved_alloc;
		yaffs_ram_dev_power_cut(d.rd);

		fakes::clear_kernel_log();
		ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK) << c;
		EXPECT_FALSE(dev->is_checkpointed) << c;
		EXPECT_EQ(tree(dev), before) << c;
	}
}

TEST(YaffsCheckpoint, StaleFreeCountIsReportedWithVerification)
{
	ram_device d(large());
	ASSERT_NE(d.rd, nullptr);
	yaffs_dev *dev = d.dev();
	populate(dev);
	dev->n_free_chunks += 5;
	ASSERT_EQ(yaffs_checkpt_save(dev), 1);
	yaffs_ram_dev_power_cut(d.rd);
	mask_guard m(DEFAULT_MASK | YAFFS_TRACE_VERIFY);
	fakes::clear_kernel_log();
	int failures = yaffs_free_chunk_verify_failures;
	ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK);
	EXPECT_TRUE(log_has("Freechunks verification failure"));
	EXPECT_TRUE(log_has(" 5\n"));
	EXPECT_GT(yaffs_free_chunk_verify_failures, failures);
}

TEST(YaffsSummary, LayoutOfTheSummaryChunk)
{
	ram_device d(large());
	ASSERT_NE(d.rd, nullptr);
	yaffs_dev *dev = d.dev();
	EXPECT_EQ(dev->chunks_per_summary, 63);
	yaffs_object *f = yaffs_create_file(dev->root_dir, "f", S_IFREG | 0644, 0, 0);
	int block = f->hdr_chunk / 64;
	auto data = pattern(2048 * 62, 4);
	ASSERT_EQ(yaffs_file_write_data(f, data.data(), 0, static_cast<int>(data.size()), 1), static_cast<int>(data.size()));
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	EXPECT_TRUE(bi->has_summary);
	EXPECT_EQ(bi->block_state, YAFFS_BLOCK_STATE_FULL);
	yaffs_tags t;
	std::vector<u8> page(2048);
	yaffs_nand_read_chunk(dev, block * 64 + 63, page.data(), &t);
	EXPECT_EQ(t.obj_id, YAFFS_OBJECTID_SUMMARY);
	EXPECT_EQ(t.chunk_id, 1u);
	EXPECT_EQ(t.n_bytes, 772u);
	EXPECT_EQ(t.seq_number, bi->seq_number);
	u32 hdr[4];
	std::memcpy(hdr, page.data(), sizeof(hdr));
	EXPECT_EQ(hdr[0], 1u);
	EXPECT_EQ(hdr[1], static_cast<u32>(block));
	EXPECT_EQ(hdr[2], bi->seq_number);
}

// Scans read a summary per block instead of every chunk's tags; without
// one (switched off, damaged, or the block continued after a restore)
// they read the tags, and find the same tree.
TEST(YaffsSummary, ScansWithAndWithoutSummariesFindOneTree)
{
	ram_device d(large());
	ASSERT_NE(d.rd, nullptr);
	yaffs_dev *dev = d.dev();
	populate(dev, 40);
	// A block continued after a restore records no tags for the chunks
	// written before it.
	yaffs_ram_dev_unmount(d.rd);
	ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK);
	yaffs_object *g = yaffs_create_file(dev->root_dir, "after_restore", S_IFREG | 0644, 0, 0);
	auto data = pattern(2048 * 70, 5);
	ASSERT_EQ(yaffs_file_write_data(g, data.data(), 0, static_cast<int>(data.size()), 1), static_cast<int>(data.size()));
	ASSERT_EQ(yaffs_file_flush_object(g, 0, 0, 0), YAFFS_OK);
	std::string expected = tree(dev);
	yaffs_ram_dev_power_cut(d.rd);

	// The counters run on across mounts: each mount's share is a difference.
	auto scan = [&](u32 *tags_read, u32 *summaries) {
		u32 t = dev->n_tags_used, s = dev->n_summaries_used;
		ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK);
		*tags_read = dev->n_tags_used - t;
		*summaries = dev->n_summaries_used - s;
	};
	dev->no_checkpoint_read = 1;
	u32 tags_read, summaries;
	scan(&tags_read, &summaries);
	EXPECT_EQ(tree(dev), expected);
	EXPECT_GT(summaries, 0u);
	EXPECT_GT(tags_read, 0u) << "the zero entries were read from flash";
	u32 with_summaries = tags_read;
	yaffs_ram_dev_power_cut(d.rd);

	// Damage one summary: that block is scanned chunk by chunk.
	int damaged = 0;
	for (u32 page = 63; page < d.chip()->pages; page += 64) {
		u8 *cells = ram_mtd_page(d.chip(), page);
		if (cells[0] == 1 && cells[1] == 0) {
			cells[8] &= 0xFE;  // the sequence number
			damaged++;
			break;
		}
	}
	ASSERT_EQ(damaged, 1);
	scan(&tags_read, &summaries);
	EXPECT_EQ(tree(dev), expected);
	EXPECT_GE(tags_read, with_summaries + 63);
	yaffs_ram_dev_power_cut(d.rd);

	dev->summary_off = 1;
	scan(&tags_read, &summaries);
	EXPECT_EQ(summaries, 0u);
	EXPECT_EQ(tree(dev), expected);
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

TEST(YaffsSummary, DisabledSummariesAreNotWritten)
{
	ram_device d(without_summaries(large()));
	ASSERT_NE(d.rd, nullptr);
	yaffs_dev *dev = d.dev();
	EXPECT_EQ(dev->summary_buffer, nullptr);
	populate(dev, 30);
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++)
		EXPECT_FALSE(yaffs_get_block_info(dev, b)->has_summary) << b;
}

// What a power cut leaves: an open file unlinked, objects in no reachable
// directory; the mount cleans up.
TEST(YaffsMount, CleanUpAfterALoad)
{
	for (int version = 1; version <= 2; version++) {
		ram_device d(version == 1 ? yaffs1_config(32) : large());
		ASSERT_NE(d.rd, nullptr);
		yaffs_dev *dev = d.dev();
		yaffs_object *f = yaffs_create_file(dev->root_dir, "open", S_IFREG | 0644, 0, 0);
		auto data = pattern(3000, 1);
		ASSERT_EQ(yaffs_file_write_data(f, data.data(), 0, 3000, 1), 3000);
		u32 id = f->obj_id;
		f->inode = reinterpret_cast<inode_cache *>(1);  // held open
		ASSERT_EQ(yaffs_unlink_by_name(dev->root_dir, "open"), YAFFS_OK);
		EXPECT_EQ(f->parent, dev->unlinked_dir);
		// Two directories that hold each other, and nothing else.
		yaffs_object *a = yaffs_create_dir(dev->root_dir, "a", S_IFDIR | 0755, 0, 0);
		yaffs_object *b = yaffs_create_dir(a, "b", S_IFDIR | 0755, 0, 0);
		yaffs_dir_add_child(b, a);
		ASSERT_GT(yaffs_object_header_write(a, nullptr, 0, 0, 0, nullptr), 0);
		u32 a_id = a->obj_id;
		f->inode = nullptr;
		yaffs_ram_dev_power_cut(d.rd);

		dev->empty_lost_found = 0;
		fakes::clear_kernel_log();
		mask_guard m(DEFAULT_MASK | YAFFS_TRACE_SCAN);
		ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK) << version;
		yaffs_object *gone = yaffs_find_by_number(dev, id);
		EXPECT_TRUE(!gone || gone->deleted) << version;
		EXPECT_TRUE(log_has("Hanging object")) << version;
		EXPECT_EQ(yaffs_find_by_number(dev, a_id)->parent, dev->lost_found_dir) << version;
		yaffs_ram_dev_power_cut(d.rd);

		// By default lost+found is emptied.
		dev->empty_lost_found = 1;
		ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK) << version;
		EXPECT_FALSE(yaffs_dir_has_children(dev->lost_found_dir)) << version;
	}
}

// A read-only mount writes nothing: not the deletion of what was unlinked,
// not the erase of dead blocks, not YAFFS1's deletion marks, not a stale
// checkpoint's erase; a read-write remount then does it all.
TEST(YaffsMount, ReadOnlyMountsWriteNothingUntilRemounted)
{
	for (int version = 1; version <= 2; version++) {
		ram_device d(version == 1 ? yaffs1_config(32) : large());
		ASSERT_NE(d.rd, nullptr);
		yaffs_dev *dev = d.dev();
		populate(dev, 4);
		if (version == 2)
			ASSERT_EQ(yaffs_checkpt_save(dev), 1);
		// An unlinked open file.
		yaffs_object *f = yaffs_create_file(dev->root_dir, "open", S_IFREG | 0644, 0, 0);
		auto data = pattern(2048 * 40, 1);
		ASSERT_EQ(yaffs_file_write_data(f, data.data(), 0, static_cast<int>(data.size()), 1),
			  static_cast<int>(data.size()));
		f->inode = reinterpret_cast<inode_cache *>(1);
		ASSERT_EQ(yaffs_unlink_by_name(dev->root_dir, "open"), YAFFS_OK);
		f->inode = nullptr;
		u32 id = f->obj_id;
		std::string expected = tree(dev);
		int last = dev->int_last_block;
		yaffs_ram_dev_power_cut(d.rd);
		// A block whose chunks are all dead, which a scan erases.
		if (version == 1) {
			for (int c = 0; c < dev->chunks_per_block; c++) {
				yaffs_tags t = tags1(0x777, 1, 0, 512);
				put_chunk(dev, first_chunk(dev, last) + c, pattern(512, 1), t);
				t.is_deleted = 1;
				put_chunk(dev, first_chunk(dev, last) + c, {}, t);
			}
		} else {
			// Two headers of a directory on its way out: the older dies.
			put_chunk(dev, first_chunk(dev, last - 1), header(dev, YAFFS_OBJECT_TYPE_DIRECTORY, 4, "x"),
				  header_tags2(0x1001, 0x778, YAFFS_OBJECT_TYPE_DIRECTORY, YAFFS_OBJECTID_DELETED));
			put_chunk(dev, first_chunk(dev, last), header(dev, YAFFS_OBJECT_TYPE_DIRECTORY, 4, "x"),
				  header_tags2(0x9000, 0x778, YAFFS_OBJECT_TYPE_DIRECTORY, YAFFS_OBJECTID_DELETED));
		}

		auto cells = snapshot(d.chip());
		dev->read_only = 1;
		ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK) << version;
		EXPECT_EQ(tree(dev), expected) << version;
		EXPECT_TRUE(dev->deferred_cleanup);
		EXPECT_EQ(blocks_in_state(dev, YAFFS_BLOCK_STATE_DIRTY), 1) << version;
		EXPECT_EQ(yaffs_checkpt_save(dev), dev->is_checkpointed);
		EXPECT_EQ(yaffs_ram_dev_unmount(d.rd), 0);
		EXPECT_TRUE(snapshot(d.chip()) == cells) << version << ": the read-only mount wrote";

		dev->read_only = 1;
		ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK);
		dev->read_only = 0;
		yaffs_deferred_writes_run(dev);
		EXPECT_FALSE(snapshot(d.chip()) == cells) << version;
		yaffs_object *gone = yaffs_find_by_number(dev, id);
		EXPECT_TRUE(!gone || gone->deleted) << version;
		EXPECT_EQ(blocks_in_state(dev, YAFFS_BLOCK_STATE_DIRTY), 0);
		EXPECT_EQ(yaffs_get_block_info(dev, version == 1 ? last : last - 1)->block_state, YAFFS_BLOCK_STATE_EMPTY);
		EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
		std::string after = tree(dev);
		yaffs_ram_dev_unmount(d.rd);
		ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK);
		EXPECT_EQ(tree(dev), after) << version;
	}
}

TEST(YaffsVerify, ReportsWithoutChangingAnything)
{
	ram_device d(large());
	ASSERT_NE(d.rd, nullptr);
	yaffs_dev *dev = d.dev();
	populate(dev);
	mask_guard m(DEFAULT_MASK | YAFFS_TRACE_VERIFY | YAFFS_TRACE_VERIFY_NAND | YAFFS_TRACE_VERIFY_FULL);
	fakes::clear_kernel_log();
	yaffs_verify_objects(dev);
	yaffs_verify_blocks(dev);
	yaffs_verify_free_chunks(dev);
	EXPECT_FALSE(log_has("mismatch")) << fakes::kernel_log();
	EXPECT_TRUE(log_has("Block summary"));

	// Two blocks Collecting, a header name of 0xFF bytes.
	yaffs_get_block_info(dev, 20)->block_state = YAFFS_BLOCK_STATE_COLLECTING;
	yaffs_get_block_info(dev, 21)->block_state = YAFFS_BLOCK_STATE_COLLECTING;
	yaffs_verify_blocks(dev);
	EXPECT_TRUE(log_has("Too many collecting blocks 2 (max is 1)"));
	yaffs_get_block_info(dev, 20)->block_state = YAFFS_BLOCK_STATE_EMPTY;
	yaffs_get_block_info(dev, 21)->block_state = YAFFS_BLOCK_STATE_EMPTY;
	auto page = header(dev, YAFFS_OBJECT_TYPE_DIRECTORY, 0, "");
	reinterpret_cast<yaffs_obj_hdr *>(page.data())->name[0] = static_cast<char>(0xFF);
	yaffs_tags t = tags2(0, YAFFS_OBJECTID_ROOT, 0);
	yaffs_verify_header(dev->root_dir, reinterpret_cast<yaffs_obj_hdr *>(page.data()), &t, 0);
	EXPECT_FALSE(log_has("header name is 0xff")) << "the root is not checked";
	yaffs_object *etc = yaffs_find_by_name(dev->root_dir, "etc");
	t.obj_id = etc->obj_id;
	yaffs_verify_header(etc, reinterpret_cast<yaffs_obj_hdr *>(page.data()), &t, 0);
	EXPECT_TRUE(log_has("header name is 0xff"));

	// Nothing of this runs with the default mask.
	yaffs_trace_mask = DEFAULT_MASK;
	fakes::clear_kernel_log();
	yaffs_get_block_info(dev, 20)->block_state = YAFFS_BLOCK_STATE_COLLECTING;
	yaffs_get_block_info(dev, 21)->block_state = YAFFS_BLOCK_STATE_COLLECTING;
	yaffs_verify_blocks(dev);
	EXPECT_EQ(fakes::kernel_log(), "");
	yaffs_get_block_info(dev, 20)->block_state = YAFFS_BLOCK_STATE_EMPTY;
	yaffs_get_block_info(dev, 21)->block_state = YAFFS_BLOCK_STATE_EMPTY;
}

// A chunk the flash no longer delivers keeps its block: a copy would carry
// a fresh code over the lost bytes and read as good.
TEST(YaffsGc, UnreadableChunksAreNotCopied)
{
	ram_device d(without_summaries(large()));
	ASSERT_NE(d.rd, nullptr);
	yaffs_dev *dev = d.dev();
	yaffs_object *f = yaffs_create_file(dev->root_dir, "f", S_IFREG | 0644, 0, 0);
	auto data = pattern(2048 * 20, 3);
	ASSERT_EQ(yaffs_file_write_data(f, data.data(), 0, static_cast<int>(data.size()), 1), static_cast<int>(data.size()));
	int bad = yaffs_file_find_chunk(f, 5, nullptr);
	int block = bad / dev->chunks_per_block;
	// The rest of the block dies; the block is then the dirtiest.
	auto other = pattern(2048, 9);
	for (int i = 0; i < 20; i++)
		if (i != 4)
			ASSERT_EQ(yaffs_file_write_data(f, other.data(), i * 2048ll, 2048, 1), 2048);
	yaffs_alloc_block_abandon(dev);
	add_fault(d.chip(), RAM_MTD_OP_READ, flash_page(dev, bad), -EBADMSG, -1);

	for (int i = 0; i < 20; i++)
		yaffs_gc_check(dev, 1);
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	EXPECT_NE(bi->block_state, YAFFS_BLOCK_STATE_EMPTY);
	EXPECT_TRUE(yaffs_block_unreadable(dev, block));
	EXPECT_EQ(yaffs_file_find_chunk(f, 5, nullptr), bad) << "not moved";
	int r = 0;
	read_file(f, 4 * 2048, 2048, &r);
	EXPECT_EQ(r, -EIO) << "still reported lost";

	// Rewritten, the chunk dies and its block goes.
	ASSERT_EQ(yaffs_file_write_data(f, other.data(), 4 * 2048, 2048, 1), 2048);
	for (int i = 0; i < 20 && bi->block_state != YAFFS_BLOCK_STATE_EMPTY; i++)
		yaffs_gc_check(dev, 1);
	EXPECT_EQ(bi->block_state, YAFFS_BLOCK_STATE_EMPTY);
	EXPECT_FALSE(yaffs_block_unreadable(dev, block));
}

}  // namespace

}  // namespace yaffs_test
