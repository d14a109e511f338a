// Block-based and multi-page page I/O of a file whose blocks the test's
// map places on the device.
#include "../fs/host_first.h"

#include <vector>

#include "fake_bufcache_env.h"
#include "fakes.h"
#include "pagemap.h"
#include "writeback.h"

using namespace quarn;
using fake_bufcache::test_device;

namespace {

test_device *the_disk;
std::vector<u32> map_calls;
// File block b lives at device block FILE_START + b; blocks at or beyond
// hole_from are holes.
constexpr u32 FILE_START = 100;
u32 hole_from = ~0u;

int test_map(inode_cache *inode, u32 block, buffer_head *bh, int)
{
	map_calls.push_back(block);
	if (block >= hole_from)
		return 0;
	// The run reaches to the end of the file or the first hole (one
	// block at least: a write maps blocks beyond the end).
	u32 last = static_cast<u32>((inode->size + (1 << inode->blkbits) - 1) >> inode->blkbits);
	if (hole_from < last)
		last = hole_from;
	u32 run = last > block ? (last - block) << inode->blkbits : 1u << inode->blkbits;
	if (bh->b_size > run)
		bh->b_size = run;
	map_bh(bh, &the_disk->bdev, FILE_START + block);
	return 0;
}

struct PageIo : ::testing::Test {
	void SetUp() override
	{
		fake_bufcache::reset();
		the_disk = fake_bufcache::make_device(2048);
		map_calls.clear();
		hole_from = ~0u;
	}
	void TearDown() override { fake_bufcache::destroy_device(the_disk); }
};

TEST_F(PageIo, AFullPageReadMapsOnlyTheBlocksInsideTheFile)
{
	inode_cache *inode = fake_bufcache::make_file(5000, 10);
	memset(the_disk->data.data() + FILE_START * 1024, 0x11, 5 * 1024);
	page *pg = fake_bufcache::cached_page(inode->mapping, 0);
	memset(page_address(pg), 0xEE, PAGE_SIZE);
	EXPECT_EQ(block_read_full_page(pg, test_map), 0);
	EXPECT_EQ(map_calls, (std::vector<u32>{0, 1, 2, 3})) << "page 0 holds blocks 0-3";
	EXPECT_TRUE(page_uptodate(pg));
	EXPECT_FALSE(page_locked(pg));
	EXPECT_EQ(the_disk->bios.size(), 4u) << "one bio per buffer";

	map_calls.clear();
	page *second = fake_bufcache::cached_page(inode->mapping, 1);
	memset(page_address(second), 0xEE, PAGE_SIZE);
	EXPECT_EQ(block_read_full_page(second, test_map), 0);
	EXPECT_EQ(map_calls, (std::vector<u32>{4})) << "blocks 5-7 lie beyond the 5000 bytes";
	const u8 *data = static_cast<const u8 *>(page_address(second));
	EXPECT_EQ(data[0], 0x11);
	EXPECT_EQ(data[1024], 0) << "beyond the file: zeroed without a read";
	EXPECT_EQ(data[4095], 0);
	EXPECT_TRUE(page_uptodate(second));
	for (buffer_head *bh = page_buffers(second)->b_next_in_page; bh != page_buffers(second); bh = bh->b_next_in_page)
		EXPECT_TRUE(buffer_uptodate(bh));
	fake_bufcache::destroy_file(inode);
}

TEST_F(PageIo, APageOfHolesIsReadWithoutIo)
{
	inode_cache *inode = fake_bufcache::make_file(8192, 10);
	hole_from = 0;
	page *pg = fake_bufcache::cached_page(inode->mapping, 0);
	EXPECT_EQ(block_read_full_page(pg, test_map), 0);
	EXPECT_TRUE(page_uptodate(pg));
	EXPECT_FALSE(page_locked(pg));
	EXPECT_TRUE(the_disk->bios.empty());
	fake_bufcache::destroy_file(inode);
}

TEST_F(PageIo, EightContiguousPagesAreReadInOneBio)
{
	inode_cache *inode = fake_bufcache::make_file(8 * PAGE_SIZE, 12);
	LIST_HEAD(pages);
	for (unsigned long i = 0; i < 8; i++)
		list_add(&fake_bufcache::new_page(i)->lru, &pages);
	EXPECT_EQ(mpage_readpages(inode->mapping, &pages, 8, test_map), 0);
	ASSERT_EQ(the_disk->bios.size(), 1u);
	EXPECT_EQ(the_disk->bios[0].sector, FILE_START * 8);
	EXPECT_EQ(the_disk->bios[0].bytes, 8 * PAGE_SIZE);
	EXPECT_EQ(the_disk->bios[0].vecs, 8u);
	EXPECT_EQ(map_calls, (std::vector<u32>{0})) << "one mapping of the whole run serves all pages";
	for (unsigned long i = 0; i < 8; i++)
		EXPECT_TRUE(page_uptodate(fake_bufcache::lookup(inode->mapping, i))) << i;
	fake_bufcache::destroy_file(inode);
}

TEST_F(PageIo, AHoleInsideAPageMakesItConfused)
{
	// Blocks of 1024 bytes; block 1 is a hole, block 2 is not.
	inode_cache *inode = fake_bufcache::make_file(PAGE_SIZE, 10);
	page *pg = fake_bufcache::cached_page(inode->mapping, 0);
	struct {
		static int map(inode_cache *i, u32 block, buffer_head *bh, int create)
		{
			if (block == 1) {
				map_calls.push_back(block);
				return 0;
			}
			bh->b_size = 1 << i->blkbits;
			return test_map(i, block, bh, create);
		}
	} holey;
	EXPECT_EQ(mpage_readpage(pg, holey.map), 0);
	EXPECT_TRUE(page_has_buffers(pg)) << "read through its buffers";
	EXPECT_TRUE(page_uptodate(pg));
	EXPECT_EQ(the_disk->bios.size(), 3u) << "blocks 0, 2 and 3, one bio each";
	fake_bufcache::destroy_file(inode);
}

TEST_F(PageIo, DirtyPagesApartOnTheDiskGoInTwoBios)
{
	inode_cache *inode = fake_bufcache::make_file(4 * PAGE_SIZE, 12);
	for (unsigned long i : {0ul, 2ul}) {
		page *pg = fake_bufcache::cached_page(inode->mapping, i);
		memset(page_address(pg), static_cast<int>(0x30 + i), PAGE_SIZE);
		page_mark_uptodate(pg);
		page_set_flag_atomic(pg, PG_dirty);
		unlock_page(pg);
	}
	writeback_request wbc = {};
	wbc.nr_to_write = 16;
	EXPECT_EQ(mpage_writepages(inode->mapping, &wbc, test_map), 0);
	ASSERT_EQ(the_disk->bios.size(), 2u);
	EXPECT_EQ(the_disk->bios[0].sector, FILE_START * 8);
	EXPECT_EQ(the_disk->bios[1].sector, (FILE_START + 2) * 8);
	EXPECT_EQ(the_disk->bios[0].op, 0x1u) << "multi-page writes are plain writes";
	EXPECT_EQ(the_disk->data[(FILE_START + 2) * PAGE_SIZE], 0x32);
	for (unsigned long i : {0ul, 2ul})
		EXPECT_FALSE(page_writeback(fake_bufcache::lookup(inode->mapping, i)));
	fake_bufcache::destroy_file(inode);
}

TEST_F(PageIo, AConfusedPageIsLeftToTheCallerByMpageWritepage)
{
	inode_cache *inode = fake_bufcache::make_file(PAGE_SIZE, 10);
	page *pg = fake_bufcache::cached_page(inode->mapping, 0);
	page_mark_uptodate(pg);
	create_empty_buffers(pg, 1024, 0);
	// A dirty buffer that is not mapped: written through the mapping.
	buffer_set(page_buffers(pg), BUF_DIRTY);
	writeback_request wbc = {};
	EXPECT_EQ(mpage_writepage(pg, test_map, &wbc), -EAGAIN);
	EXPECT_TRUE(the_disk->bios.empty());
	fake_bufcache::destroy_file(inode);
}

TEST_F(PageIo, AShortCopyIntoAStalePageCommitsNothing)
{
	inode_cache *inode = fake_bufcache::make_file(0, 10);
	page *pg;
	ASSERT_EQ(block_write_begin(inode->mapping, 10, 100, 0, &pg, test_map), 0);
	EXPECT_EQ(map_calls, (std::vector<u32>{0})) << "only the written block is mapped";
	EXPECT_EQ(block_write_end(nullptr, inode->mapping, 10, 100, 40, pg, nullptr), 0);

	EXPECT_FALSE(page_uptodate(pg));
	EXPECT_EQ(block_write_end(nullptr, inode->mapping, 10, 100, 100, pg, nullptr), 100);
	EXPECT_FALSE(page_uptodate(pg)) << "the other three buffers are stale";
	EXPECT_TRUE(buffer_dirty(page_buffers(pg)));
	fake_bufcache::destroy_file(inode);
}

TEST_F(PageIo, APageBeyondTheEndIsNotWritten)
{
	inode_cache *inode = fake_bufcache::make_file(PAGE_SIZE, 10);
	page *pg = fake_bufcache::cached_page(inode->mapping, 1);
	page_mark_uptodate(pg);
	writeback_request wbc = {};
	EXPECT_EQ(block_write_full_page(pg, test_map, &wbc), 0);
	EXPECT_FALSE(page_locked(pg));
	EXPECT_TRUE(the_disk->bios.empty());
	EXPECT_TRUE(map_calls.empty());
	fake_bufcache::destroy_file(inode);
}

TEST_F(PageIo, TruncatingZeroesTheRestOfTheLastBlock)
{
	inode_cache *inode = fake_bufcache::make_file(8192, 10);
	memset(the_disk->data.data() + (FILE_START + 4) * 1024, 0x11, 1024);
	EXPECT_EQ(block_truncate_page(inode->mapping, 4096, test_map), 0) << "a block boundary";
	EXPECT_TRUE(map_calls.empty());
	EXPECT_EQ(fake_bufcache::lookup(inode->mapping, 1), nullptr) << "no page was read for it";

	EXPECT_EQ(block_truncate_page(inode->mapping, 5000, test_map), 0);
	EXPECT_EQ(map_calls, (std::vector<u32>{4}));
	page *pg = fake_bufcache::lookup(inode->mapping, 1);
	ASSERT_NE(pg, nullptr);
	const u8 *data = static_cast<const u8 *>(page_address(pg));
	EXPECT_EQ(data[903], 0x11) << "read before it was cut";
	EXPECT_EQ(data[904], 0);
	EXPECT_EQ(data[1023], 0);
	EXPECT_TRUE(buffer_dirty(page_buffers(pg)));
	fake_bufcache::destroy_file(inode);
}

TEST_F(PageIo, PartlyUptodatePagesAnswerForRangesInsideABlock)
{
	inode_cache *inode = fake_bufcache::make_file(PAGE_SIZE, 10);
	page *pg = fake_bufcache::cached_page(inode->mapping, 0);
	EXPECT_EQ(block_is_partially_uptodate(pg, 0, 10), 0) << "no buffers";
	create_empty_buffers(pg, 1024, 0);
	buffer_set(page_buffers(pg)->b_next_in_page, BUF_UPTODATE);
	EXPECT_EQ(block_is_partially_uptodate(pg, 1024 + 10, 100), 1);
	EXPECT_EQ(block_is_partially_uptodate(pg, 1024, 1024), 1);
	EXPECT_EQ(block_is_partially_uptodate(pg, 1000, 100), 0) << "reaches into a stale block";
	EXPECT_EQ(block_is_partially_uptodate(pg, 0, PAGE_SIZE), 0) << "the whole page";
	unlock_page(pg);

	EXPECT_EQ(generic_block_bmap(inode->mapping, 3, test_map), FILE_START + 3);
	hole_from = 2;
	EXPECT_EQ(generic_block_bmap(inode->mapping, 3, test_map), 0u) << "a hole";
	fake_bufcache::destroy_file(inode);
}

// Where the boundary test's file starts on the device.
u32 boundary_start;

TEST_F(PageIo, ABoundaryBlockEndsItsBioAndWritesTheNextCachedBlock)
{
	// File block 0 is the last before a block of the file system's own at
	// the next device block; block 1 follows that one. Device block 0 may
	// be a boundary block too.
	struct {
		static int map(inode_cache *, u32 block, buffer_head *bh, int)
		{
			map_calls.push_back(block);
			bh->b_size = PAGE_SIZE;
			map_bh(bh, &the_disk->bdev, boundary_start + (block ? 1 + block : 0));
			if (!block)
				buffer_set(bh, BUF_BOUNDARY);
			return 0;
		}
	} boundary;
	the_disk->bdev.bd_device_inode->blkbits = 12;  // the file system's block size
	for (u32 start : {FILE_START, 0u}) {
		SCOPED_TRACE(start);
		boundary_start = start;
		the_disk->bios.clear();
		inode_cache *inode = fake_bufcache::make_file(2 * PAGE_SIZE, 12);
		buffer_head *meta = __getblk_gfp(&the_disk->bdev, start + 1, PAGE_SIZE, 0);
		ASSERT_NE(meta, nullptr);
		buffer_set(meta, BUF_UPTODATE);
		mark_buffer_dirty(meta);
		for (unsigned long i : {0ul, 1ul}) {
			page *pg = fake_bufcache::cached_page(inode->mapping, i);
			page_mark_uptodate(pg);
			page_set_flag_atomic(pg, PG_dirty);
			unlock_page(pg);
		}
		writeback_request wbc = {};
		wbc.nr_to_write = 16;
		EXPECT_EQ(mpage_writepages(inode->mapping, &wbc, boundary.map), 0);
		ASSERT_EQ(the_disk->bios.size(), 3u);
		EXPECT_EQ(the_disk->bios[0].sector, start * 8) << "the boundary block's bio, sent at once";
		EXPECT_EQ(the_disk->bios[1].sector, (start + 1) * 8) << "then the cached block after it";
		EXPECT_EQ(the_disk->bios[2].sector, (start + 2) * 8);
		EXPECT_FALSE(buffer_dirty(meta));
		brelse(meta);
		fake_bufcache::destroy_file(inode);
	}
}

}  // namespace
