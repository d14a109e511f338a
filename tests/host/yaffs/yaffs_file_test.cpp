// File data: reads and writes through the tree and the cache, holes,
// truncation, flushes, the cache's own rules, the scans' rules for two
// chunks in one place, and what happens when flash fails underneath.
#include <cstring>

#include "errno.h"
#include "fs.h"
#include "yaffs_fixture.h"

namespace yaffs_test {
namespace {

// Checks file reads, writes, flushes and resizes against a simulated chip, looking both at what
// the file calls return and at which chunks and tags reach flash. The fixture mounts a fresh
// device with 2048-byte chunks and 16 chunks a block, and creates one file on it. Data enters
// through yaffs_file_write_data, may wait in the cache, and reaches flash on a flush or a
// write-through, so several tests compare n_page_writes before and after. The tests outside the
// fixture build their own device, for no cache, in-band tags or YAFFS1. Chunk ids of data start at
// 1: chunk n begins at byte (n - 1) * 2048.
struct file_test : ::testing::Test {
	ram_device d{yaffs2_config(32, 16)};
	yaffs_object *f = nullptr;
	void SetUp() override
	{
		ASSERT_NE(d.rd, nullptr);
		f = yaffs_create_file(d.root(), "f", S_IFREG | 0644, 0, 0);
		ASSERT_NE(f, nullptr);
	}
	// The tags and data of the NAND chunk holding chunk_id.
	int chunk_of(u32 chunk_id, yaffs_tags *tags = nullptr, std::vector<u8> *data = nullptr)
	{
		// The lookup goes through the file's tree, so data still waiting in the cache is not seen
		// here: flush before asking. A missing chunk gives -1, and the guard below keeps that from
		// being read as a chunk number.
		int nand = yaffs_file_find_chunk(f, chunk_id, nullptr);
		if (nand > 0 && (tags || data)) {
			std::vector<u8> buf(d.dev()->chunk_total_bytes);
			yaffs_tags t;
			yaffs_nand_read_chunk(d.dev(), nand, buf.data(), &t);
			if (tags)
				*tags = t;
			if (data)
				*data = buf;
		}
		return nand;
	}
	// The returned pointer looks into buf, so it is good only until buf is refilled or goes away.
	const yaffs_obj_hdr *header(std::vector<u8> &buf, yaffs_tags *tags)
	{
		buf.assign(d.dev()->chunk_total_bytes, 0);
		yaffs_nand_read_chunk(d.dev(), f->hdr_chunk, buf.data(), tags);
		return reinterpret_cast<const yaffs_obj_hdr *>(buf.data());
	}
};

TEST_F(file_test, ASmallHoleIsFilledWithZeros)
{
	std::vector<u8> p = pattern(100, 5);
	// Byte 3000 is byte 952 of chunk 2 (3000 - 2048), so the hole covers all of chunk 1 and the
	// first 952 bytes of chunk 2.
	EXPECT_EQ(yaffs_file_write_data(f, p.data(), 3000, 100, 0), 100);
	EXPECT_EQ(f->variant.file.file_size, 3100);
	ASSERT_EQ(yaffs_file_flush_object(f, 0, 0, 0), YAFFS_OK);
	std::vector<u8> back = read_file(f, 0, 3100);
	EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 3000), std::vector<u8>(3000, 0));
	EXPECT_EQ(std::vector<u8>(back.begin() + 3000, back.end()), p);
	yaffs_tags t;
	std::vector<u8> data;
	ASSERT_GT(chunk_of(2, &t, &data), 0);
	EXPECT_EQ(t.n_bytes, 1052u) << "chunk 2 holds bytes 2048..3099";
	EXPECT_EQ(std::vector<u8>(data.begin() + 952, data.begin() + 1052), p) << "at 952 of chunk 2";
	EXPECT_GT(chunk_of(1), 0) << "the zeros are on flash";
	std::vector<u8> hb;
	// Zeros really were written here, so the header needs no mark that old data ends before the
	// hole.
	EXPECT_EQ(header(hb, &t)->is_shrink, 0u);
}

TEST_F(file_test, ALargeHoleWritesAShrinkHeader)
{
	u8 one = 0x5A;
	u32 writes = d.dev()->n_page_writes;
	// 1 << 20 is 512 whole chunks, so the byte is the first of chunk 513. It stays in the cache,
	// which is why the count below rises by the header alone.
	EXPECT_EQ(yaffs_file_write_data(f, &one, 1 << 20, 1, 0), 1);
	EXPECT_EQ(f->variant.file.file_size, (1 << 20) + 1);
	EXPECT_EQ(d.dev()->n_page_writes, writes + 1) << "only the shrink header so far";
	std::vector<u8> hb;
	yaffs_tags t;
	const yaffs_obj_hdr *oh = header(hb, &t);
	EXPECT_EQ(oh->is_shrink, 1u);
	EXPECT_EQ(oh->inband_is_shrink, 1u);
	EXPECT_EQ(yaffs_header_file_size(oh), 0) << "the size before the hole";
	EXPECT_EQ(t.extra_is_shrink, 1u);
	// The block is marked as well as the header. hdr_chunk is an internal chunk number, and
	// dividing it by the chunks per block gives its block.
	EXPECT_TRUE(yaffs_get_block_info(d.dev(), f->hdr_chunk / d.dev()->chunks_per_block)->has_shrink_hdr);
	EXPECT_EQ(chunk_of(1), -1) << "no zeros written";
	int result;
	// read_file fills its buffer with 0xAA first, so zeros here were put there by the read and are
	// not left over from the buffer.
	EXPECT_EQ(read_file(f, 4096, 8192, &result), std::vector<u8>(8192, 0));
	EXPECT_EQ(result, 8192);
	EXPECT_EQ(read_file(f, 1 << 20, 1), std::vector<u8>(1, 0x5A));
}

TEST_F(file_test, TruncatingDeletesTheTailAndRewritesTheLastChunk)
{
	std::vector<u8> p = pattern(5000, 9);
	// 5000 bytes make chunks of 2048, 2048 and 904 bytes. The flush after it drops the cache too,
	// so the resize has to fetch the old bytes of chunk 2 from flash.
	ASSERT_EQ(yaffs_file_write_data(f, p.data(), 0, 5000, 0), 5000);
	ASSERT_EQ(yaffs_file_flush_object(f, 0, 0, 1), YAFFS_OK);
	int third = chunk_of(3), second = chunk_of(2);
	ASSERT_GT(third, 0);
	ASSERT_EQ(yaffs_file_resize(f, 3000), YAFFS_OK);
	EXPECT_EQ(chunk_of(3), -1) << "chunk 3 deleted";
	// The tree forgetting the chunk is not enough: its in-use bit must go too, or its space would
	// still count as taken. 16 is the chunks per block of this device.
	EXPECT_FALSE(yaffs_chunk_bit_test(d.dev(), third / 16, third % 16));
	yaffs_tags t;
	std::vector<u8> data;
	// 3000 - 2048 leaves 952 bytes in chunk 2. Flash pages cannot be changed in place, so the
	// shorter chunk goes to a new page.
	int now = chunk_of(2, &t, &data);
	EXPECT_NE(now, second) << "chunk 2 rewritten";
	EXPECT_EQ(t.n_bytes, 952u);
	EXPECT_EQ(std::vector<u8>(data.begin(), data.begin() + 952), std::vector<u8>(p.begin() + 2048, p.begin() + 3000));
	EXPECT_EQ(std::vector<u8>(data.begin() + 952, data.begin() + 2048), std::vector<u8>(1096, 0)) << "zeroed";
	EXPECT_EQ(f->n_data_chunks, 2);
	std::vector<u8> hb;
	EXPECT_EQ(yaffs_header_file_size(header(hb, &t)), 3000);
	// Growing again reads zeros where the tail was.
	ASSERT_EQ(yaffs_file_resize(f, 5000), YAFFS_OK);
	// The zeroed 1096 bytes behind byte 952 matter here: growing the file exposes them again, and
	// old contents left there would come back.
	EXPECT_EQ(read_file(f, 3000, 2000), std::vector<u8>(2000, 0));
}

TEST_F(file_test, ReadsBeyondTheEndGiveZeros)
{
	std::vector<u8> p = pattern(100, 1);
	ASSERT_EQ(yaffs_file_write_data(f, p.data(), 0, 100, 0), 100);
	// A result equal to the length asked for says nothing about where the file ends; a caller that
	// needs the end has to compare with the file size itself.
	int result;
	std::vector<u8> back = read_file(f, 0, 4096, &result);
	EXPECT_EQ(result, 4096) << "no end-of-file clamp";
	EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 100), p);
	EXPECT_EQ(std::vector<u8>(back.begin() + 100, back.end()), std::vector<u8>(3996, 0));
}

TEST_F(file_test, SmallAppendsCostOneChunkWritePerChunk)
{
	u32 writes = d.dev()->n_page_writes;
	std::vector<u8> p = pattern(2048 * 2, 3);
	// 256 appends of 16 bytes are 4096 bytes, exactly two chunks. Writing each append straight
	// through would have cost 256 data chunks instead.
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(yaffs_file_write_data(f, &p[i * 16u], i * 16, 16, 0), 16);
	EXPECT_EQ(d.dev()->n_page_writes, writes) << "gathered in the cache";
	ASSERT_EQ(yaffs_file_flush_object(f, 1, 0, 0), YAFFS_OK);
	EXPECT_EQ(d.dev()->n_page_writes, writes + 3) << "two data chunks and a header";
	EXPECT_EQ(read_file(f, 0, 4096), std::vector<u8>(p.begin(), p.begin() + 4096));
}

TEST_F(file_test, WholeChunksBypassTheCacheOnlyWhenAsked)
{
	std::vector<u8> p = pattern(2048, 4);
	u32 writes = d.dev()->n_page_writes;
	ASSERT_EQ(yaffs_file_write_data(f, p.data(), 0, 2048, 0), 2048);
	EXPECT_EQ(d.dev()->n_page_writes, writes) << "cached";
	// With the flag clear, even an aligned whole chunk is cached. With it set, the second chunk is
	// programmed at once and leaves no cache entry.
	d.dev()->bypass_cache_aligned = 1;
	ASSERT_EQ(yaffs_file_write_data(f, p.data(), 2048, 2048, 0), 2048);
	EXPECT_EQ(d.dev()->n_page_writes, writes + 1) << "straight to flash";
	EXPECT_EQ(yaffs_cache_find(f, 2), nullptr);
}

TEST_F(file_test, ACacheWithoutRoomRefusesNewPartialChunks)
{
	yaffs_ram_config c = yaffs2_config(40, 16);
	c.cache_count = 20;
	ram_device dd(c);
	yaffs_dev *dev = dd.dev();
	EXPECT_EQ(dev->cache_count, 20);
	yaffs_object *g = yaffs_create_file(dd.root(), "g", S_IFREG, 0, 0);
	std::vector<u8> p = pattern(100, 2);
	// Each write starts a different chunk, so 20 writes make all 20 entries dirty. From here a new
	// chunk can get an entry only if a dirty one is written back first.
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(yaffs_file_write_data(g, p.data(), i * 2048ll, 100, 0), 100);
	EXPECT_EQ(yaffs_cache_dirty_count(dev), 20);
	// Fill the rest with chunks of no file until the room is gone.
	yaffs_tags t = {};
	t.obj_id = 0x3000;
	t.chunk_id = 1;
	t.n_bytes = 1;
	std::vector<u8> junk = pattern(2048, 0x33);
	// The loop stops on the same question a writer has to ask, so it ends exactly when ordinary
	// writes have no room; the reserve is left for the flush below.
	while (yaffs_room_for_chunks(dev, 1))
		ASSERT_GT(yaffs_chunk_write_new(dev, junk.data(), &t, 0), 0);
	// Byte 40 * 2048 starts chunk 41, which has no entry. Taking one would need a write-back, so
	// the write reports 0 bytes taken.
	EXPECT_EQ(yaffs_file_write_data(g, p.data(), 40 * 2048, 100, 0), 0) << "no entry and no room";
	// Chunk 4 is already cached with bytes 0 to 99, and this adds bytes 100 to 149 without needing
	// flash.
	EXPECT_EQ(yaffs_file_write_data(g, p.data(), 3 * 2048 + 100, 50, 0), 50) << "a dirty entry still takes data";
	EXPECT_EQ(yaffs_cache_flush_all(dev, 0), YAFFS_OK) << "the write-backs use the reserve";
	EXPECT_EQ(read_file(g, 3 * 2048 + 100, 50), std::vector<u8>(p.begin(), p.begin() + 50));
}

TEST_F(file_test, TheCacheClockRestartsBeforeItWraps)
{
	yaffs_dev *dev = d.dev();
	std::vector<u8> p = pattern(10, 1);
	for (int i = 0; i < 3; i++)
		yaffs_file_write_data(f, p.data(), i * 2048ll, 10, 0);
	ASSERT_GT(dev->cache[0].last_use, 0);
	int first = dev->cache[0].last_use;
	// 100000001 is past the clock's limit. The touch then clears the stamps from entry 1 on and
	// counts from 0 again: the clock becomes 1, entry 2 takes 1 and entry 1 is left at 0.
	dev->cache_clock = 100000001;
	yaffs_cache_touch(dev, &dev->cache[2], 0);
	EXPECT_EQ(dev->cache_clock, 1);
	EXPECT_EQ(dev->cache[2].last_use, 1);
	EXPECT_EQ(dev->cache[1].last_use, 0);
	EXPECT_EQ(dev->cache[0].last_use, first) << "entry 0 keeps its stamp";
	dev->cache_clock = -5;
	yaffs_cache_touch(dev, &dev->cache[1], 1);
	EXPECT_EQ(dev->cache_clock, 1) << "a negative clock counts as past the limit";
	EXPECT_TRUE(dev->cache[1].dirty);
}

// Data the flash could not deliver is never handed out or merged into a
// new chunk as if it were good.
TEST_F(file_test, UncorrectableDataChunksReadAsEio)
{
	std::vector<u8> p = pattern(4096, 6);
	ASSERT_EQ(yaffs_file_write_data(f, p.data(), 0, 4096, 0), 4096);
	ASSERT_EQ(yaffs_file_flush_object(f, 0, 0, 1), YAFFS_OK);
	int first = chunk_of(1);
	// The fault is set on the chip's own page number, so the internal chunk number is converted
	// first. A count of -1 makes it last until it is cleared.
	add_fault(d.chip(), RAM_MTD_OP_READ, flash_page(d.dev(), first), -EBADMSG, -1);
	std::vector<u8> buf(2048);
	// The two reads take different paths: a whole aligned chunk can go straight to the caller's
	// buffer, while 100 bytes from offset 10 have to pass through a cache entry. Both must pass
	// the error on.
	EXPECT_EQ(yaffs_file_read(f, buf.data(), 0, 2048), -EIO) << "a whole chunk";
	EXPECT_EQ(yaffs_file_read(f, buf.data(), 10, 100), -EIO) << "through the cache";
	EXPECT_EQ(yaffs_cache_find(f, 1), nullptr) << "no cache entry keeps the bad data";
	EXPECT_EQ(yaffs_file_read(f, buf.data(), 2048, 2048), 2048) << "the next chunk is fine";
	EXPECT_EQ(yaffs_file_write_data(f, p.data(), 100, 10, 0), -EIO) << "a partial write needs the old bytes";
	EXPECT_EQ(chunk_of(1), first) << "nothing rewritten";
	EXPECT_EQ(yaffs_file_resize(f, 1000), YAFFS_FAIL) << "a truncation inside it needs them too";
	// The size must stay at 4096 when the resize fails, or bytes 1000 to 4095 would be lost to
	// readers although the truncation was reported as failed.
	EXPECT_EQ(f->variant.file.file_size, 4096);
	EXPECT_EQ(yaffs_file_write_data(f, p.data(), 0, 2048, 0), 2048) << "overwriting it whole needs nothing old";
	ram_mtd_clear_faults(d.chip());
	ASSERT_EQ(yaffs_file_flush_object(f, 0, 0, 1), YAFFS_OK);
	// The overwrite put back the same first 2048 bytes, so comparing with p also shows that the
	// failed resize to 1000 left chunk 2 in place.
	EXPECT_EQ(read_file(f, 0, 4096), p);
}

// A write-back that fails leaves the entry dirty and says so: a flush (and
// fsync above it) never succeeds over data that is not on flash.
TEST_F(file_test, FailedWriteBacksStayDirty)
{
	std::vector<u8> p = pattern(100, 7);
	ASSERT_EQ(yaffs_file_write_data(f, p.data(), 0, 100, 0), 100);
	unsigned int attempts = yaffs_wr_attempts;
	// This is a global shared by all tests. Keep to EXPECT until it is restored: a failed ASSERT
	// returns from the test and would leave later tests with 2 attempts.
	yaffs_wr_attempts = 2;
	add_fault(d.chip(), RAM_MTD_OP_PROGRAM, RAM_MTD_ANY_UNIT, -EIO, -1);
	EXPECT_EQ(yaffs_file_flush_object(f, 1, 0, 0), YAFFS_FAIL);
	EXPECT_TRUE(yaffs_cache_object_dirty(f));
	EXPECT_TRUE(f->dirty);
	// The second argument asks for the cache to be discarded as well. A failed write-back must
	// override that, since the entry is the only copy of the data.
	EXPECT_EQ(yaffs_cache_flush_all(d.dev(), 1), YAFFS_FAIL);
	EXPECT_NE(yaffs_cache_find(f, 1), nullptr) << "not discarded";
	EXPECT_EQ(yaffs_file_write_data(f, p.data(), 100, 100, 1), 0) << "write-through fails and says so";
	EXPECT_TRUE(yaffs_cache_object_dirty(f));
	ram_mtd_clear_faults(d.chip());
	yaffs_wr_attempts = attempts;
	EXPECT_EQ(yaffs_file_flush_object(f, 1, 0, 1), YAFFS_OK);
	EXPECT_FALSE(yaffs_cache_object_dirty(f));
	EXPECT_EQ(read_file(f, 0, 100), p) << "from flash, the cache discarded";
}

TEST(YaffsFile, WithoutACache)
{
	yaffs_ram_config c = yaffs2_config(16, 16);
	// -1 asks for no cache; the 0 that yaffs2_config leaves gives the device one, as the other
	// tests show.
	c.cache_count = -1;
	ram_device d(c);
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	std::vector<u8> p = pattern(3000, 8);
	u32 writes = d.dev()->n_page_writes;
	ASSERT_EQ(yaffs_file_write_data(f, p.data(), 0, 3000, 0), 3000);
	// 3000 bytes are one full chunk and one of 952 bytes. With nowhere to hold the partial one, it
	// is programmed before the call returns.
	EXPECT_EQ(d.dev()->n_page_writes, writes + 2) << "every chunk at once";
	EXPECT_EQ(read_file(f, 0, 3000), p);
	EXPECT_EQ(read_file(f, 1000, 100), std::vector<u8>(p.begin() + 1000, p.begin() + 1100));
}

TEST(YaffsFile, InBandTagsChunksOf2032Bytes)
{
	yaffs_ram_config c = yaffs2_config(16, 16);
	c.oob_size = 16;
	// The tags sit in the data area instead of the spare bytes and take 16 of the 2048, so chunk
	// boundaries are no longer at multiples of a power of two.
	c.inband_tags = 1;
	ram_device d(c);
	ASSERT_NE(d.rd, nullptr);
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	std::vector<u8> p = pattern(5000, 2);
	ASSERT_EQ(yaffs_file_write_data(f, p.data(), 0, 5000, 0), 5000);
	ASSERT_EQ(yaffs_file_flush_object(f, 0, 0, 1), YAFFS_OK);
	EXPECT_EQ(f->n_data_chunks, 3) << "2032 + 2032 + 936";
	EXPECT_EQ(read_file(f, 0, 5000), p);
	// 2100 - 2032 leaves 68 bytes in chunk 2, so this truncation also has to rewrite a partial
	// chunk.
	ASSERT_EQ(yaffs_file_resize(f, 2100), YAFFS_OK);
	EXPECT_EQ(read_file(f, 0, 2100), std::vector<u8>(p.begin(), p.begin() + 2100));
	// Reads and writes with in-band tags borrow temporary buffers; a count above 0 here would mean
	// that one was not given back.
	EXPECT_EQ(d.dev()->temp_in_use, 0);
}

// A YAFFS1 truncation that the power cuts at any of its programs leaves a
// file that is a prefix of the old one, at least as long as the new size:
// the header with the new size goes before the chunks beyond it, so that
// the scan, which takes the longer of the header's size and the data's
// end, never finds the old size over chunks already deleted.
TEST(YaffsFile, Yaffs1TruncationCutAtAnyProgramLeavesAPrefix)
{
	std::vector<u8> p = pattern(3000, 4);
	unsigned int attempts = yaffs_wr_attempts;
	yaffs_wr_attempts = 1;
	// Each round starts from a fresh device, lets k programs through and fails the rest. With k =
	// 0 nothing of the truncation reaches flash; k grows until a round hits no fault, and that
	// round ends the loop.
	for (u32 k = 0;; k++) {
		ram_device d(yaffs1_config(16));
		yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
		// In 512-byte chunks 3000 bytes take six. Cutting to 700 leaves chunk 2 with 188 bytes and
		// drops chunks 3 to 6.
		ASSERT_EQ(yaffs_file_write_data(f, p.data(), 0, 3000, 1), 3000);
		ASSERT_EQ(yaffs_file_flush_object(f, 0, 0, 1), YAFFS_OK);
		// The number is kept because the object pointer does not survive the power cut; after the
		// mount the file is looked up again by it.
		u32 obj_id = f->obj_id;
		u32 programs = d.chip()->counts.page_programs;
		add_fault(d.chip(), RAM_MTD_OP_PROGRAM, RAM_MTD_ANY_UNIT, -EIO, -1, k);
		yaffs_file_resize(f, 700);
		bool cut = d.chip()->counts.faults_hit > 0;
		ram_mtd_clear_faults(d.chip());
		yaffs_ram_dev_power_cut(d.rd);
		ASSERT_EQ(yaffs_ram_dev_mount(d.rd), YAFFS_OK);
		f = yaffs_find_by_number(d.dev(), obj_id);
		ASSERT_NE(f, nullptr);
		s64 size = yaffs_object_length(f);
		EXPECT_GE(size, 700) << "cut after " << k << " programs";
		EXPECT_LE(size, 3000) << "cut after " << k << " programs";
		// The bounds are checked again because EXPECT does not stop the test, and a size beyond
		// 3000 would index past the end of p.
		if (size >= 700 && size <= 3000) {
			auto got = read_file(f, 0, static_cast<int>(size));
			size_t at = 0;
			while (at < got.size() && got[at] == p[at])
				at++;
			EXPECT_EQ(at, static_cast<size_t>(size)) << "cut after " << k << " programs: the bytes differ from " << at << " of " << size << "\n" << fakes::kernel_log();
		}
		if (!cut) {
			EXPECT_EQ(size, 700) << "the whole truncation";
			// Shows that the truncation does program flash. Otherwise the first round would
			// already end the loop and no cut would have been tried.
			EXPECT_GT(d.chip()->counts.page_programs, programs);
			break;
		}
	}
	yaffs_wr_attempts = attempts;
}

// Two chunks for one place after a power loss: the YAFFS1 forward scan
// keeps the one whose serial is one more (mod 4), the YAFFS2 backward scan
// the one it met first.
TEST(YaffsFile, ScansDecideBetweenTwoChunksForOnePlace)
{
	ram_device d(yaffs1_config(16));
	yaffs_dev *dev = d.dev();
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	std::vector<u8> p = pattern(512, 1);
	// Writes a chunk without linking it into the file, so the test chooses the serial and decides
	// itself, through yaffs_file_put_chunk, when the file meets it.
	auto chunk_with_serial = [&](u32 chunk_id, u32 serial) {
		yaffs_tags t = {};
		t.obj_id = f->obj_id;
		t.chunk_id = chunk_id;
		t.n_bytes = 512;
		t.serial = serial;
		return yaffs_chunk_write_new(dev, p.data(), &t, 0);
	};
	// For a forward scan (1) the arriving chunk wins if (existing + 1) & 3 equals its serial: 3
	// then 0 wins since 4 & 3 is 0, while 0 then 2 loses since 1 is not 2. The last row repeats
	// serials 1 and 2 with a backward scan (-1), where the serials do not count.
	struct row {
		u32 existing, arriving;
		int scan;
		bool arriving_wins;
	} rows[] = {
		{1, 2, 1, true}, {3, 0, 1, true}, {2, 1, 1, false}, {0, 2, 1, false}, {1, 2, -1, false},
	};
	u32 chunk_id = 0;
	for (const row &r : rows) {
		chunk_id++;
		int a = chunk_with_serial(chunk_id, r.existing), b = chunk_with_serial(chunk_id, r.arriving);
		ASSERT_EQ(yaffs_file_put_chunk(f, chunk_id, a, r.scan), YAFFS_OK);
		ASSERT_EQ(yaffs_file_put_chunk(f, chunk_id, b, r.scan), YAFFS_OK);
		int kept = yaffs_file_find_chunk(f, chunk_id, nullptr);
		int gone = r.arriving_wins ? a : b;
		EXPECT_EQ(kept, r.arriving_wins ? b : a) << r.existing << " then " << r.arriving << " scan " << r.scan;
		EXPECT_FALSE(yaffs_chunk_bit_test(dev, gone / 32, gone % 32)) << "the other is deleted";
		yaffs_tags t;
		yaffs_nand_read_chunk(dev, gone, nullptr, &t);
		EXPECT_TRUE(t.is_deleted) << "and marked so on flash";
	}
	// Five rows used five chunk ids, so the losers must not have been counted.
	EXPECT_EQ(f->n_data_chunks, 5);
}

TEST(YaffsFile, Yaffs1DataChunksCountTheirSerials)
{
	ram_device d(yaffs1_config(16));
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	std::vector<u8> p = pattern(512, 1);
	// Five versions take the two-bit serial through its wrap: 1, 2, 3, 0, 1. This is the order the
	// forward scan relies on to tell the newer of two copies.
	for (u32 i = 1; i <= 5; i++) {
		ASSERT_GT(yaffs_data_chunk_write(f, 1, p.data(), 512, 0), 0);
		yaffs_tags t;
		yaffs_nand_read_chunk(d.dev(), yaffs_file_find_chunk(f, 1, nullptr), nullptr, &t);
		EXPECT_EQ(t.serial, i & 3) << "version " << i;
	}
}

}  // namespace
}  // namespace yaffs_test
