// The buffer cache on a device in memory: block sizes, the lookup cache of
// recent buffers, growing the device's page cache, reading blocks and
// writing them back.
#include "../fs/host_first.h"

#include "fake_bufcache_env.h"
#include "fakes.h"
#include "pagemap.h"

using namespace quarn;
using fake_bufcache::test_device;

namespace {

// Each test gets a fresh device of 64 sectors, 32 KiB, so with blocks of 1024 bytes the valid
// block numbers are 0 to 31.
struct BufferCache : ::testing::Test {
	test_device *d;
	void SetUp() override
	{
		fake_bufcache::reset();
		d = fake_bufcache::make_device(64);
	}
	void TearDown() override { fake_bufcache::destroy_device(d); }
	// The block, looked up and released at once.
	buffer_head *touch(u32 block)
	{
		// The returned pointer carries no count of the caller's. The lookup cache holds its own
		// count on the buffer, and the tests read b_use_count to see whether the block is still
		// there.
		buffer_head *bh = __getblk_gfp(&d->bdev, block, 1024, 0);
		EXPECT_NE(bh, nullptr) << block;
		brelse(bh);
		return bh;
	}
};

TEST_F(BufferCache, InvalidBlockSizesAreRefused)
{
	// 3000 is no power of two. Below, 256 is smaller than the logical block of 512 and 8192 is
	// larger than a page.
	EXPECT_EQ(__getblk_gfp(&d->bdev, 0, 3000, 0), nullptr);
	// The literal is split after "\x01" because a hexadecimal escape takes in every hex digit that
	// follows, and the '3' would become part of it.
	EXPECT_EQ(fakes::kernel_log(), "\x01" "3getblk(): invalid block size 3000 requested\n"
				       "\x01" "3logical block size: 512\n");
	for (unsigned int size : {256u, 8192u})
		EXPECT_EQ(__getblk_gfp(&d->bdev, 0, size, 0), nullptr) << size;
	EXPECT_EQ(fake_bufcache::lookup(d->bdev.bd_device_inode->mapping, 0), nullptr) << "no page was made";
}

TEST_F(BufferCache, ABlockGrowsItsPageWithAllTheBuffersOfTheSize)
{
	// Block 6 starts at byte 6144, which is 2048 bytes into the page that begins at 4096.
	buffer_head *bh = __getblk_gfp(&d->bdev, 6, 1024, 0);
	ASSERT_NE(bh, nullptr);
	EXPECT_EQ(bh->b_blocknr, 6u);
	page *pg = fake_bufcache::lookup(d->bdev.bd_device_inode->mapping, 1);
	ASSERT_EQ(bh->b_host_page, pg) << "block 6 of 1024 bytes lives in page 1";
	EXPECT_EQ(bh_offset(bh), 2048u);
	buffer_head *b = page_buffers(pg);
	// One page holds four buffers of 1024 bytes, blocks 4 to 7, though block 6 alone was asked
	// for. Following b_next_in_page from the last leads back to the first.
	for (u32 n = 4; n < 8; n++, b = b->b_next_in_page) {
		EXPECT_EQ(b->b_blocknr, n);
		EXPECT_TRUE(buffer_mapped(b));
	}
	EXPECT_EQ(b, page_buffers(pg)) << "a ring of four";
	brelse(bh);

	// After the device's block size changed, the page trades its buffers for new ones.
	d->bdev.bd_device_inode->blkbits = 9;
	// The lookup cache still counts a reference on the old buffer, and a page cannot give up
	// buffers that are in use.
	invalidate_bh_lrus();
	// Block 8 of 512 bytes starts at byte 4096, so it falls in the same page 1 as before.
	bh = __getblk_gfp(&d->bdev, 8, 512, 0);
	ASSERT_NE(bh, nullptr);
	EXPECT_EQ(bh->b_host_page, pg);
	EXPECT_EQ(page_buffers(pg)->b_size, 512u);
	brelse(bh);
}

TEST_F(BufferCache, BlocksBeyondTheDeviceHaveNoBuffer)
{
	// 3 KiB of 1024-byte blocks: block 2 is the last.
	d->bdev.bd_device_inode->size = 3 * 1024;
	buffer_head *bh = __getblk_gfp(&d->bdev, 2, 1024, 0);
	EXPECT_NE(bh, nullptr);
	brelse(bh);
	// Block 3 would start at byte 3072, exactly the device's size.
	EXPECT_EQ(__getblk_gfp(&d->bdev, 3, 1024, 0), nullptr);
}

TEST_F(BufferCache, TheLookupCacheKeepsTheSixteenMostRecent)
{
	buffer_head *bhs[17];
	for (u32 n = 0; n < 16; n++)
		bhs[n] = touch(n);
	for (u32 n = 0; n < 16; n++)
		EXPECT_EQ(atomic_read(&bhs[n]->b_use_count), 1) << "the cache's count on block " << n;

	// Block 10 sits at entry 5 (newest first); a hit moves it to entry 0.
	buffer_head *hit = __find_get_block(&d->bdev, 10, 1024);
	// Blocks 0 to 15 were touched in turn, so 15 is at entry 0 and 10 at entry 5. The lookup
	// returns a count of its own, which has to be dropped again.
	EXPECT_EQ(hit, bhs[10]);
	brelse(hit);

	// New blocks push the oldest out: 0 to 9, then 11 to 15; 10 last.
	for (u32 n = 16; n < 31; n++)
		touch(n);
	// Fifteen new blocks push out fifteen old ones. Block 10 had moved to the front, so it is the
	// one that remains.
	for (u32 n = 0; n < 16; n++)
		EXPECT_EQ(atomic_read(&bhs[n]->b_use_count), n == 10 ? 1 : 0) << "block " << n;
	touch(31);
	EXPECT_EQ(atomic_read(&bhs[10]->b_use_count), 0) << "the sixteenth new block evicts it";
}

TEST_F(BufferCache, ReadsAndWritesGoThroughTheDevice)
{
	// Block 5 begins at byte 5120, which is sector 10 of 512 bytes, the value checked in the
	// recorded bio.
	memset(d->data.data() + 5 * 1024, 0x5A, 1024);
	buffer_head *bh = __bread_gfp(&d->bdev, 5, 1024, 0);
	ASSERT_NE(bh, nullptr);
	EXPECT_TRUE(buffer_uptodate(bh));
	EXPECT_EQ(static_cast<u8>(bh->b_data_addr[1023]), 0x5A);
	ASSERT_EQ(d->bios.size(), 1u);
	EXPECT_EQ(d->bios[0].sector, 10u);
	EXPECT_EQ(d->bios[0].bytes, 1024u);

	// Read again: from the cache.
	buffer_head *again = __bread_gfp(&d->bdev, 5, 1024, 0);
	EXPECT_EQ(again, bh);
	EXPECT_EQ(d->bios.size(), 1u);
	brelse(again);

	memset(bh->b_data_addr, 0xA5, 1024);
	mark_buffer_dirty(bh);
	EXPECT_TRUE(page_dirty(bh->b_host_page));
	EXPECT_EQ(sync_dirty_buffer(bh), 0);
	EXPECT_FALSE(buffer_dirty(bh));
	EXPECT_EQ(d->data[5 * 1024], 0xA5);
	ASSERT_EQ(d->bios.size(), 2u);
	EXPECT_EQ(d->bios[1].op, 0x411u) << "a synchronous write";
	brelse(bh);
}

TEST_F(BufferCache, BusyBuffersKeepTheirPage)
{
	buffer_head *bh = __getblk_gfp(&d->bdev, 0, 1024, 0);
	page *pg = bh->b_host_page;
	EXPECT_EQ(try_to_free_buffers(pg), 0) << "in use";
	brelse(bh);
	invalidate_bh_lrus();
	// The buffer has no user left but still belongs to the page, so the pointer stays valid. Being
	// dirty is enough to keep it there.
	mark_buffer_dirty(bh);
	EXPECT_EQ(try_to_free_buffers(pg), 0) << "dirty";
	// Clears the mark directly, so the buffer becomes free to go without a write.
	buffer_clear(bh, BUF_DIRTY);
	EXPECT_EQ(try_to_free_buffers(pg), 1);
	EXPECT_FALSE(page_has_buffers(pg));
	EXPECT_FALSE(page_dirty(pg)) << "the page's dirty mark goes with its buffers";
}

TEST_F(BufferCache, AWriteErrorLastsUntilTheRewrite)
{
	buffer_head *bh = __bread_gfp(&d->bdev, 5, 1024, 0);
	ASSERT_NE(bh, nullptr);
	mark_buffer_dirty(bh);
	// Set after the read has succeeded, so just the write fails.
	d->error = -EIO;
	EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
	EXPECT_TRUE(buffer_test(bh, BUF_WRITE_IO_ERROR));
	EXPECT_FALSE(buffer_uptodate(bh));
	EXPECT_NE(fakes::kernel_log().find("Buffer I/O error on dev testdev, logical block 5, lost sync page write\n"),
		  std::string::npos)
		<< fakes::kernel_log();

	// The rewrite clears the error as it is submitted.
	d->error = 0;
	// The failed write took away the up-to-date mark. It is set again by hand, since the data in
	// memory is still what should be written.
	buffer_set(bh, BUF_UPTODATE);
	mark_buffer_dirty(bh);
	EXPECT_EQ(sync_dirty_buffer(bh), 0);
	EXPECT_FALSE(buffer_test(bh, BUF_WRITE_IO_ERROR));
	brelse(bh);
}

TEST_F(BufferCache, TenIoErrorsAreReportedInFiveSeconds)
{
	// jiffies and the limit on messages outlast a single test, so the clock moves past the five
	// seconds in which other tests may have logged errors.
	jiffies = jiffies + 10 * HZ;  // a window of its own
	fakes::clear_kernel_log();
	for (u32 block = 0; block < 11; block++) {
		buffer_head *bh = __getblk_gfp(&d->bdev, block, 1024, 0);
		ASSERT_NE(bh, nullptr);
		// The block comes from __getblk_gfp without a read, so the test itself declares the
		// contents valid before marking them dirty.
		buffer_set(bh, BUF_UPTODATE);
		mark_buffer_dirty(bh);
		d->error = -EIO;
		EXPECT_EQ(sync_dirty_buffer(bh), -EIO) << block;
		brelse(bh);
	}
	size_t lines = 0;
	// The search continues one character after each hit; without the at++ it would find the same
	// message for ever.
	for (size_t at = 0; (at = fakes::kernel_log().find("Buffer I/O error", at)) != std::string::npos; at++)
		lines++;
	EXPECT_EQ(lines, 10u);
	EXPECT_EQ(fakes::kernel_log().find("logical block 10,"), std::string::npos) << "the eleventh is not";
	// Leaves the used-up window behind, so that a later test can log its errors.
	jiffies = jiffies + 10 * HZ;
}

}  // namespace
