// Chunk allocation, the reserve, blank checks and write retries, chunk
// errors and retirement, deletion and erasure, garbage collection, and
// the free-space figures.
#include <cstring>

#include "errno.h"
#include "fs.h"
#include "yaffs_fixture.h"

namespace yaffs_test {
namespace {

yaffs_tags loose_tags(u32 obj, u32 chunk)
{
	yaffs_tags t = {};
	t.obj_id = obj;
	t.chunk_id = chunk;
	t.n_bytes = 16;
	return t;
}

int block_of(const yaffs_dev *dev, int chunk) { return chunk / dev->chunks_per_block; }

// A file "f" whose header and 31 chunks of n bytes (written through) fill
// its block, and then chunks [from, to) of it written again elsewhere: the
// block and what the file holds.
int file_over_one_block(ram_device &d, u32 n, int from, int to, yaffs_object **file, std::vector<u8> *contents)
{
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	*file = f;
	if (!f)
		return -1;
	contents->assign(31 * n, 0);
	for (int i = 0; i < 31; i++) {
		std::vector<u8> p = pattern(n, static_cast<u8>(i));
		memcpy(&(*contents)[i * n], p.data(), n);
		EXPECT_EQ(yaffs_file_write_data(f, p.data(), static_cast<s64>(i) * n, static_cast<int>(n), 1),
			  static_cast<int>(n));
	}
	int block = block_of(d.dev(), f->hdr_chunk);
	EXPECT_EQ(yaffs_get_block_info(d.dev(), block)->block_state, YAFFS_BLOCK_STATE_FULL);
	for (int i = from; i < to; i++)
		EXPECT_EQ(yaffs_file_write_data(f, &(*contents)[i * n], static_cast<s64>(i) * n, static_cast<int>(n), 1),
			  static_cast<int>(n));
	return block;
}

// On the board's chip: the block of "f" holding its first nine chunks and
// the root's header (its own header and the rest written again elsewhere),
// prioritised for collection.
int yaffs1_block_to_collect(ram_device &d, yaffs_object **file, std::vector<u8> *contents)
{
	int block = file_over_one_block(d, 512, 9, 31, file, contents);
	if (block < 0)
		return block;
	EXPECT_EQ(yaffs_file_flush_object(*file, 0, 0, 0), YAFFS_OK);
	yaffs_block_info *bi = yaffs_get_block_info(d.dev(), block);
	EXPECT_EQ(bi->pages_in_use, 10);
	yaffs_block_note_chunk_error(d.dev(), bi);
	return block;
}

struct alloc_test : ::testing::Test {
	ram_device d{without_summaries(yaffs2_config(16, 16))};
	std::vector<u8> data = pattern(2048, 3);
	void SetUp() override { ASSERT_NE(d.rd, nullptr); }
	int write(int use_reserve = 0, u32 obj = 0x500)
	{
		yaffs_tags t = loose_tags(obj, 1);
		return yaffs_chunk_write_new(d.dev(), data.data(), &t, use_reserve);
	}
};

TEST_F(alloc_test, ChunksComeFromOneBlockAtATime)
{
	yaffs_dev *dev = d.dev();
	int first = write();
	ASSERT_GT(first, 0);
	yaffs_block_info *bi = yaffs_get_block_info(dev, block_of(dev, first));
	EXPECT_EQ(bi->block_state, YAFFS_BLOCK_STATE_ALLOCATING);
	EXPECT_EQ(bi->seq_number, YAFFS_LOWEST_SEQUENCE_NUMBER + 1);
	EXPECT_EQ(dev->n_erased_blocks, 15);
	for (int i = 1; i < 16; i++)
		EXPECT_EQ(write(), first + i);
	EXPECT_EQ(bi->block_state, YAFFS_BLOCK_STATE_FULL);
	EXPECT_EQ(bi->pages_in_use, 16);
	EXPECT_EQ(yaffs_block_count_chunks(dev, block_of(dev, first)), 16);
	EXPECT_EQ(dev->alloc_block, -1);
	int next = write();
	EXPECT_EQ(block_of(dev, next), block_of(dev, first) + 1);
	EXPECT_EQ(yaffs_get_block_info(dev, block_of(dev, next))->seq_number, YAFFS_LOWEST_SEQUENCE_NUMBER + 2);
	EXPECT_EQ(dev->n_free_chunks, 256 - 17);
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

TEST_F(alloc_test, TheReserveIsForHeaderRewrites)
{
	yaffs_dev *dev = d.dev();
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	ASSERT_NE(f, nullptr);
	int written = 0;
	while (yaffs_file_write_data(f, data.data(), static_cast<s64>(written) * 2048, 2048, 1) == 2048)
		written++;
	EXPECT_EQ(dev->n_erased_blocks, 5) << "five erased blocks are left";
	EXPECT_FALSE(yaffs_room_for_chunks(dev, 1));
	EXPECT_EQ(yaffs_file_write_data(f, data.data(), static_cast<s64>(written) * 2048, 100, 1), 0)
		<< "new data fails";
	EXPECT_GT(yaffs_object_header_write(f, nullptr, 0, 0, 0, nullptr), 0) << "a header rewrite uses the reserve";
	EXPECT_GT(yaffs_object_header_write(f, nullptr, 0, 0, 0, nullptr), 0);
	EXPECT_EQ(yaffs_create_file(d.root(), "g", S_IFREG, 0, 0), nullptr) << "a first header has no reserve";
	EXPECT_EQ(yaffs_free_chunks_available(dev), 0);
}

TEST_F(alloc_test, AFailedBlankCheckAbandonsTheBlock)
{
	yaffs_dev *dev = d.dev();
	// Block 1 is the first to be allocated; its first page was left programmed.
	ram_mtd_page(d.chip(), flash_page(dev, dev->chunks_per_block))[10] = 0x00;
	fakes::clear_kernel_log();
	int chunk = write();
	ASSERT_GT(chunk, 0);
	EXPECT_EQ(block_of(dev, chunk), 2) << "written in the next block";
	yaffs_block_info *bad = yaffs_get_block_info(dev, 1);
	EXPECT_EQ(bad->block_state, YAFFS_BLOCK_STATE_FULL);
	EXPECT_EQ(bad->pages_in_use, 0);
	EXPECT_FALSE(bad->needs_retiring) << "the write never ran there";
	EXPECT_TRUE(log_has("was not erased")) << fakes::kernel_log();
	EXPECT_EQ(dev->n_retried_writes, 1u);
	EXPECT_EQ(yaffs_get_block_info(dev, 2)->skip_erased_check, 1u) << "the good write marks its block";
}

TEST_F(alloc_test, AFailedWriteIsRetriedAndItsBlockRetired)
{
	yaffs_dev *dev = d.dev();
	add_fault(d.chip(), RAM_MTD_OP_PROGRAM, flash_page(dev, dev->chunks_per_block), -EIO, 1, 0, 0, true);
	fakes::clear_kernel_log();
	int chunk = write();
	ASSERT_GT(chunk, 0);
	EXPECT_EQ(block_of(dev, chunk), 2);
	EXPECT_TRUE(log_has("**>> write required 2 attempts")) << fakes::kernel_log();
	yaffs_block_info *bad = yaffs_get_block_info(dev, 1);
	EXPECT_TRUE(bad->needs_retiring) << "a blank chunk that failed its write";
	EXPECT_EQ(bad->chunk_error_strikes, 1u);
	EXPECT_EQ(bad->block_state, YAFFS_BLOCK_STATE_FULL);
	std::vector<u8> back(2048);
	yaffs_tags t;
	ASSERT_EQ(yaffs_nand_read_chunk(dev, chunk, back.data(), &t), YAFFS_OK);
	EXPECT_EQ(back, data);

	// Its collection finds nothing alive and retires it.
	int free_before = dev->n_free_chunks;
	yaffs_block_note_chunk_error(dev, bad);
	dev->gc_prioritised_pending = 1;
	EXPECT_EQ(yaffs_gc_check(dev, 1), YAFFS_OK);
	EXPECT_EQ(bad->block_state, YAFFS_BLOCK_STATE_DEAD);
	EXPECT_EQ(dev->n_free_chunks, free_before - 16);
	EXPECT_EQ(mtd_block_isbad(dev->mtd, 0), 1) << "marked bad on flash";
	EXPECT_EQ(dev->n_retired_blocks, 1u);
}

TEST_F(alloc_test, WritesThatNeverTakeEndWhenTheBlocksRunOut)
{
	yaffs_dev *dev = d.dev();
	unsigned int attempts = yaffs_wr_attempts;
	yaffs_wr_attempts = 0;
	add_fault(d.chip(), RAM_MTD_OP_PROGRAM, RAM_MTD_ANY_UNIT, -EIO, -1);
	EXPECT_EQ(write(1), -1);
	yaffs_wr_attempts = attempts;
	EXPECT_EQ(dev->n_erased_blocks, 0) << "every block was tried";
	EXPECT_EQ(dev->n_retried_writes, 15u);
	ram_mtd_clear_faults(d.chip());
}

TEST_F(alloc_test, OneStrikeBetweenErasesAndTheFourthRetires)
{
	yaffs_dev *dev = d.dev();
	int chunk = write();
	int block = block_of(dev, chunk);
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	for (int i = 0; i < 2; i++) {
		add_fault(d.chip(), RAM_MTD_OP_READ, flash_page(dev, chunk), 0, 1, 0, 1);
		yaffs_nand_read_chunk(dev, chunk, nullptr, nullptr);
	}
	EXPECT_EQ(bi->chunk_error_strikes, 1u) << "one strike until the next erase";
	EXPECT_FALSE(bi->needs_retiring);

	// Three strikes behind it: the next one strikes it out.
	bi->chunk_error_strikes = 3;
	bi->gc_prioritise = 0;
	fakes::clear_kernel_log();
	add_fault(d.chip(), RAM_MTD_OP_READ, flash_page(dev, chunk), 0, 1, 0, 1);
	yaffs_nand_read_chunk(dev, chunk, nullptr, nullptr);
	EXPECT_EQ(bi->chunk_error_strikes, 4u);
	EXPECT_TRUE(bi->needs_retiring);
	EXPECT_TRUE(log_has("yaffs: Block struck out"));

	yaffs_alloc_block_abandon(dev);
	int free_before = dev->n_free_chunks;
	yaffs_chunk_delete(dev, chunk, 1, 0);
	EXPECT_EQ(bi->block_state, YAFFS_BLOCK_STATE_DEAD) << "retired instead of erased";
	EXPECT_EQ(dev->n_free_chunks, free_before + 1 - 16) << "a block less free";
	EXPECT_EQ(dev->n_erased_blocks, 15);
	EXPECT_TRUE(log_has("**>> Block 1 retired")) << fakes::kernel_log();
}

TEST_F(alloc_test, StrikesSurviveTheErase)
{
	yaffs_dev *dev = d.dev();
	int chunk = write();
	yaffs_block_info *bi = yaffs_get_block_info(dev, block_of(dev, chunk));
	yaffs_block_note_chunk_error(dev, bi);
	yaffs_alloc_block_abandon(dev);
	yaffs_chunk_delete(dev, chunk, 1, 0);
	EXPECT_EQ(bi->block_state, YAFFS_BLOCK_STATE_EMPTY) << "the last chunk of a Full block went";
	EXPECT_EQ(bi->chunk_error_strikes, 1u);
	EXPECT_FALSE(bi->gc_prioritise);
	EXPECT_EQ(bi->seq_number, 0u);
	EXPECT_EQ(dev->n_erased_blocks, 16);
	EXPECT_EQ(dev->n_free_chunks, 256);
}

TEST_F(alloc_test, AShrinkHeaderKeepsItsBlockUntilCollected)
{
	yaffs_dev *dev = d.dev();
	int chunk = write();
	yaffs_block_info *bi = yaffs_get_block_info(dev, block_of(dev, chunk));
	bi->has_shrink_hdr = 1;
	yaffs_alloc_block_abandon(dev);
	yaffs_chunk_delete(dev, chunk, 1, 0);
	EXPECT_EQ(bi->block_state, YAFFS_BLOCK_STATE_FULL) << "it waits for the collector";
	EXPECT_EQ(bi->pages_in_use, 0);
}

TEST_F(alloc_test, NoSecondCollectionInsideACollection)
{
	yaffs_dev *dev = d.dev();
	dev->gc_busy = 1;
	dev->gc_prioritised_pending = 1;
	EXPECT_EQ(yaffs_gc_check(dev, 1), YAFFS_OK);
	EXPECT_EQ(dev->n_gc_checks, 0u);
	EXPECT_EQ(dev->gc_idle_rounds, 0u) << "no block was even looked for";
	dev->gc_busy = 0;
	dev->gc_control = [](yaffs_dev *) -> unsigned int { return 0; };
	EXPECT_EQ(yaffs_gc_check(dev, 1), YAFFS_OK);
	EXPECT_EQ(dev->gc_idle_rounds, 0u) << "collection switched off";
	dev->gc_control = nullptr;
}

TEST(YaffsGc, PassiveCollectionOfTwentyLiveChunksTakesFourCalls)
{
	ram_device d(without_summaries(yaffs2_config(16, 32)));
	yaffs_dev *dev = d.dev();
	yaffs_object *f;
	std::vector<u8> contents;
	// Twelve chunks rewritten elsewhere: 20 live chunks are left.
	int block = file_over_one_block(d, 2048, 0, 12, &f, &contents);
	ASSERT_GT(block, 0);
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	ASSERT_EQ(bi->pages_in_use, 20);
	yaffs_block_note_chunk_error(dev, bi);

	int calls = 0;
	while (bi->block_state != YAFFS_BLOCK_STATE_EMPTY && calls < 10) {
		EXPECT_EQ(yaffs_gc_check(dev, 1), YAFFS_OK);
		calls++;
		if (calls == 2) {
			EXPECT_EQ(bi->block_state, YAFFS_BLOCK_STATE_FULL) << "Full again between calls";
			EXPECT_EQ(dev->gc_block, static_cast<u32>(block));
			EXPECT_EQ(bi->pages_in_use, 10);
		}
	}
	EXPECT_EQ(calls, 4);
	EXPECT_EQ(dev->n_gc_copies, 20u);
	EXPECT_EQ(dev->gc_block, 0u);
	EXPECT_EQ(bi->chunk_error_strikes, 1u);
	int result;
	EXPECT_EQ(read_file(f, 0, 31 * 2048, &result), contents);
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

// A copy that fails (every attempt of its write did) leaves its chunk in
// the block; the collection of that block goes on over the rest, and the
// next pass over the block takes the chunk again, so that the block is
// erased once writes work.
TEST(YaffsGc, AFailedCopyIsTakenAgainByTheNextPass)
{
	ram_device d(without_summaries(yaffs2_config(16, 32)));
	yaffs_dev *dev = d.dev();
	yaffs_object *f;
	std::vector<u8> contents;
	// Chunks 0 to 27 rewritten elsewhere: the header and three data chunks live on.
	int block = file_over_one_block(d, 2048, 0, 28, &f, &contents);
	ASSERT_GT(block, 0);
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	ASSERT_EQ(bi->pages_in_use, 4);

	unsigned int attempts = yaffs_wr_attempts;
	yaffs_wr_attempts = 1;
	add_fault(d.chip(), RAM_MTD_OP_PROGRAM, RAM_MTD_ANY_UNIT, -EIO, 2);
	yaffs_gc_check(dev, 1);
	yaffs_wr_attempts = attempts;
	ram_mtd_clear_faults(d.chip());
	ASSERT_EQ(dev->gc_block, static_cast<u32>(block)) << "the first copy failed";
	ASSERT_EQ(bi->pages_in_use, 4);

	for (int calls = 0; calls < 6 && bi->block_state != YAFFS_BLOCK_STATE_EMPTY; calls++)
		yaffs_gc_check(dev, 1);
	EXPECT_EQ(bi->block_state, YAFFS_BLOCK_STATE_EMPTY) << "every live chunk went: erased";
	EXPECT_EQ(dev->gc_block, 0u);
	EXPECT_EQ(read_file(f, 0, 31 * 2048), contents);
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

// YAFFS1 tells two live copies of a chunk apart by their serials, one step
// apart. A collection that stops after five copies leaves its block Full
// until the next call; the old chunks it copied must not stay live on the
// flash meanwhile: a rewrite of one of them (two steps ahead of the old
// chunk) and a power cut would leave the scan two copies it cannot order,
// and the one it met first (the old one, in a lower block) would win.
TEST(YaffsGc, Yaffs1CopiesOfAStoppedCollectionLeaveNoOldChunkLive)
{
	ram_device d(yaffs1_config(16));
	yaffs_dev *dev = d.dev();
	yaffs_object *f;
	std::vector<u8> contents;
	int block = yaffs1_block_to_collect(d, &f, &contents);
	ASSERT_GT(block, 0);
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	yaffs_gc_check(dev, 1);
	ASSERT_EQ(dev->gc_block, static_cast<u32>(block)) << "five copies made, four chunks to go";
	ASSERT_EQ(bi->block_state, YAFFS_BLOCK_STATE_FULL);
	// The first chunk again, its copy replaced, and the power goes.
	std::vector<u8> fresh = pattern(512, 0xC5);
	ASSERT_EQ(yaffs_file_write_data(f, fresh.data(), 0, 512, 1), 512);
	memcpy(contents.data(), fresh.data(), 512);
	ASSERT_EQ(yaffs_file_flush_object(f, 0, 0, 0), YAFFS_OK);
	yaffs_ram_dev_power_cut(d.rd);

	ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK);
	f = yaffs_find_by_name(d.root(), "f");
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(yaffs_object_length(f), 31 * 512);
	EXPECT_EQ(read_file(f, 0, 512), fresh) << "the rewritten chunk, not the one the collector copied";
	EXPECT_EQ(read_file(f, 0, 31 * 512), contents);
}

// A device remounted read-only (the remount sets read_only, the background
// thread goes on) collects nothing and allocates no chunk: its copies could
// not be written, and each refused write marked a good block for
// retirement.
TEST(YaffsGc, NothingIsCollectedOnADeviceRemountedReadOnly)
{
	ram_device d(yaffs1_config(16));
	yaffs_dev *dev = d.dev();
	yaffs_object *f;
	std::vector<u8> contents;
	int block = yaffs1_block_to_collect(d, &f, &contents);
	ASSERT_GT(block, 0);
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);

	dev->read_only = 1;
	ram_mtd_counts before = d.chip()->counts;
	for (int i = 0; i < 5; i++)
		yaffs_gc_background(dev, 2);
	EXPECT_EQ(d.chip()->counts.page_programs, before.page_programs);
	EXPECT_EQ(d.chip()->counts.block_erases, before.block_erases);
	EXPECT_EQ(dev->n_gc_copies, 0u);
	EXPECT_EQ(bi->block_state, YAFFS_BLOCK_STATE_FULL);
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++)
		EXPECT_FALSE(yaffs_get_block_info(dev, b)->needs_retiring) << "block " << b;

	dev->read_only = 0;
	yaffs_deferred_writes_run(dev);
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++)
		EXPECT_NE(yaffs_get_block_info(dev, b)->block_state, YAFFS_BLOCK_STATE_DEAD) << "block " << b;
	EXPECT_EQ(dev->n_retired_blocks, 0u);
	EXPECT_EQ(read_file(f, 0, 31 * 512), contents);
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

TEST(YaffsGc, CollectionKeepsWritesGoingOverScatteredDeadChunks)
{
	ram_device d(yaffs2_config(12, 16));
	yaffs_dev *dev = d.dev();
	yaffs_object *a = yaffs_create_file(d.root(), "a", S_IFREG, 0, 0);
	yaffs_object *b = yaffs_create_file(d.root(), "b", S_IFREG, 0, 0);
	ASSERT_TRUE(a && b);
	// Interleaved, so that deleting b leaves every block half dead.
	for (int i = 0; i < 40; i++) {
		ASSERT_EQ(yaffs_file_write_data(a, pattern(2048, static_cast<u8>(i)).data(), i * 2048ll, 2048, 1), 2048);
		ASSERT_EQ(yaffs_file_write_data(b, pattern(2048, 0x80).data(), i * 2048ll, 2048, 1), 2048);
	}
	ASSERT_EQ(yaffs_object_unlink(b), YAFFS_OK);
	yaffs_object *c = yaffs_create_file(d.root(), "c", S_IFREG, 0, 0);
	ASSERT_NE(c, nullptr);
	for (int i = 0; i < 60; i++)
		ASSERT_EQ(yaffs_file_write_data(c, pattern(2048, static_cast<u8>(i + 100)).data(), i * 2048ll, 2048, 1),
			  2048)
			<< "chunk " << i << ": the collector makes room";
	EXPECT_GT(dev->n_gc_blocks, 0u);
	EXPECT_GT(dev->n_gc_copies, 0u);
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(read_file(a, i * 2048ll, 2048), pattern(2048, static_cast<u8>(i))) << "a, chunk " << i;
	for (int i = 0; i < 60; i++)
		ASSERT_EQ(read_file(c, i * 2048ll, 2048), pattern(2048, static_cast<u8>(i + 100))) << "c, chunk " << i;
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

// The YAFFS2 rules the backward scan relies on: the oldest block holding
// dead chunks, blocks with shrink headers outliving it, and the refresh.
TEST_F(alloc_test, OldestDirtyBlockShrinkHeadersAndRefresh)
{
	yaffs_dev *dev = d.dev();
	// Blocks 1, 2 and 3 in sequence order, all live.
	for (int i = 0; i < 48; i++)
		ASSERT_EQ(write(), 16 + i);
	const int chunks[3] = {16, 32, 48};
	yaffs2_oldest_dirty_find(dev);
	EXPECT_EQ(dev->oldest_dirty_block, 0u) << "nothing dead yet";
	yaffs_chunk_delete(dev, chunks[1] + 3, 1, 0);
	yaffs2_oldest_dirty_find(dev);
	EXPECT_EQ(dev->oldest_dirty_block, 2u);
	EXPECT_EQ(dev->oldest_dirty_seq, YAFFS_LOWEST_SEQUENCE_NUMBER + 2);
	yaffs_chunk_delete(dev, chunks[0] + 3, 1, 0);
	EXPECT_EQ(dev->oldest_dirty_block, 1u) << "an older block with a dead chunk takes over";

	yaffs_block_info *third = yaffs_get_block_info(dev, 3), *first = yaffs_get_block_info(dev, 1);
	third->has_shrink_hdr = 1;
	first->has_shrink_hdr = 1;
	EXPECT_FALSE(yaffs2_block_ok_for_gc(dev, third)) << "an older block may still hold the file's chunks";
	EXPECT_TRUE(yaffs2_block_ok_for_gc(dev, first));
	yaffs2_oldest_dirty_clear(dev, first);
	EXPECT_EQ(dev->oldest_dirty_seq, 0u);
	yaffs2_oldest_dirty_clear(dev, nullptr);

	dev->refresh_period = 10;
	EXPECT_EQ(yaffs2_refresh_block_find(dev), 1) << "the first passive collection refreshes the oldest block";
	EXPECT_EQ(dev->refresh_countdown, 10);
	EXPECT_EQ(dev->n_refreshes, 1u);
	EXPECT_EQ(yaffs2_refresh_block_find(dev), 0);
	dev->refresh_period = 9;
	dev->refresh_countdown = 0;
	EXPECT_EQ(yaffs2_refresh_block_find(dev), 0) << "periods below 10 refresh nothing";
}

TEST(YaffsGc, Yaffs1HasNoSequenceRules)
{
	ram_device d(yaffs1_config(16));
	yaffs_dev *dev = d.dev();
	yaffs_block_info *bi = yaffs_get_block_info(dev, 1);
	bi->has_shrink_hdr = 1;
	EXPECT_TRUE(yaffs2_block_ok_for_gc(dev, bi));
	dev->refresh_period = 500;
	EXPECT_EQ(yaffs2_refresh_block_find(dev), 0);
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	u8 one = 1;
	ASSERT_EQ(yaffs_file_write_data(f, &one, 100000, 1, 0), 1);
	EXPECT_EQ(f->variant.file.file_size, 100001) << "a hole needs no shrink header on YAFFS1";
	EXPECT_EQ(read_file(f, 50000, 16), std::vector<u8>(16, 0));
}

TEST_F(alloc_test, FreeChunksUsersMayStillWrite)
{
	yaffs_dev *dev = d.dev();
	// 256 free, the reserve plus one block held back.
	EXPECT_EQ(yaffs_free_chunks_available(dev), 256 - 6 * 16);
	dev->n_deleted_files = 3;
	EXPECT_EQ(yaffs_free_chunks_available(dev), 256 - 6 * 16 + 3);
	dev->n_deleted_files = 0;
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	yaffs_file_write_data(f, data.data(), 0, 100, 0);
	EXPECT_EQ(yaffs_free_chunks_available(dev), 256 - 6 * 16 - 2 - 1)
		<< "the file's and the root's headers, and a dirty cache entry";
	dev->n_free_chunks = 10;
	EXPECT_EQ(yaffs_free_chunks_available(dev), 0) << "never negative";
}

}  // namespace
}  // namespace yaffs_test
