// The NAND access layer, the two tag handlers and the MTD driver on the RAM
// chip: where the tags land in the spare area, ECC results and chunk
// errors, the requests MTD sees, block queries, deletion in place, and the
// geometry check of a mount.
#include <cstring>

#include "errno.h"
#include "yaffs_fixture.h"
#include "yaffs_tags.h"

namespace yaffs_test {
namespace {

// The last requests the chip's spare-area methods were given.
struct oob_spy {
	// Static because the chip's method pointers carry no context of their own, so the spy can
	// stand in front of one device at a time.
	static inline int (*read_method)(mtd_device *, loff_t, mtd_oob_request *);
	static inline int (*write_method)(mtd_device *, loff_t, mtd_oob_request *);
	// Whole copies of the request structure. The buffers they point to belong to the caller and
	// may be gone after the call, so tests compare the pointers and never follow them.
	static inline mtd_oob_request last_read, last_write;
	static int read(mtd_device *mtd, loff_t at, mtd_oob_request *req)
	{
		// Copied before the call goes on, so the record shows what was asked and not what the
		// chip's method wrote back.
		last_read = *req;
		return read_method(mtd, at, req);
	}
	static int write(mtd_device *mtd, loff_t at, mtd_oob_request *req)
	{
		last_write = *req;
		return write_method(mtd, at, req);
	}
	// Call it once for a device. A second call would save the spy's own functions as the real
	// ones, and the next request would recurse without end.
	static void install(mtd_device *mtd)
	{
		read_method = mtd->read_oob;
		write_method = mtd->write_oob;
		mtd->read_oob = read;
		mtd->write_oob = write;
	}
};

// The fields not named here start at zero, so a chunk is live, has serial 0 and carries no
// sequence number until the write stamps one.
yaffs_tags tags_for(u32 obj, u32 chunk, u32 bytes)
{
	yaffs_tags t = {};
	t.obj_id = obj;
	t.chunk_id = chunk;
	t.n_bytes = bytes;
	return t;
}

// The first chunk of the first internal block.
int first_chunk(const yaffs_dev *dev) { return dev->int_first_block * dev->chunks_per_block; }

// A write through the chunk layer is compared byte for byte with the chip's memory, then read
// back, so a matching mistake in writer and reader can't hide a wrong place in the spare area.
TEST(YaffsNand, Yaffs2TagsSitInTheFreeSpareBytes)
{
	ram_device d(yaffs2_config(16, 16));
	yaffs_dev *dev = d.dev();
	int chunk = first_chunk(dev) + 3;
	std::vector<u8> data = pattern(2048, 1);
	yaffs_tags t = tags_for(300, 5, 2048);
	ASSERT_EQ(yaffs_nand_write_chunk(dev, chunk, data.data(), &t), YAFFS_OK);
	EXPECT_EQ(t.seq_number, dev->seq_number) << "stamped";
	EXPECT_EQ(dev->n_page_writes, 1u);

	u8 *oob = ram_mtd_page_oob(d.chip(), flash_page(dev, chunk));
	yaffs_packed_tags2 expect;
	// Packed after the write, because only then does t hold the sequence number that went to
	// flash; packed earlier, the bytes and their code would differ.
	yaffs2_pack_tags_ecc(&expect, &t, 1);
	EXPECT_EQ(memcmp(oob + 2, &expect, 28), 0) << "the 64-byte layout's free area starts at byte 2";
	EXPECT_EQ(oob[0], 0xFF) << "the bad-block marker bytes stay";
	// The 28 tag bytes fill spare bytes 2 to 29, so byte 30 is the first one behind them and must
	// still be erased.
	EXPECT_EQ(oob[30], 0xFF);
	EXPECT_EQ(memcmp(ram_mtd_page(d.chip(), flash_page(dev, chunk)), data.data(), 2048), 0);

	std::vector<u8> back(2048);
	yaffs_tags r;
	ASSERT_EQ(yaffs_nand_read_chunk(dev, chunk, back.data(), &r), YAFFS_OK);
	EXPECT_EQ(back, data);
	EXPECT_EQ(r.obj_id, 300u);
	EXPECT_EQ(r.chunk_id, 5u);
	EXPECT_EQ(r.ecc_result, YAFFS_ECC_RESULT_NO_ERROR);
}

// Follows one chunk from a live write to its deletion in place. The nine tag bytes are spread over
// four free regions, so the test gathers them by hand from the raw spare area.
TEST(YaffsNand, Yaffs1TagsTakeTheBoardsNineFreeBytes)
{
	ram_device d(yaffs1_config(16));
	yaffs_dev *dev = d.dev();
	int chunk = first_chunk(dev) + 1;
	std::vector<u8> data = pattern(512, 9);
	yaffs_tags t = tags_for(0x123, 7, 300);
	t.serial = 3;
	ASSERT_EQ(yaffs_nand_write_chunk(dev, chunk, data.data(), &t), YAFFS_OK);
	u8 *oob = ram_mtd_page_oob(d.chip(), flash_page(dev, chunk));
	yaffs_packed_tags1 pt;
	yaffs1_pack_tags(&pt, &t);
	// The code is part of the eight bytes compared below, so it has to be worked out before the
	// packed form is looked at.
	yaffs1_calc_tags_ecc(&pt);
	const u8 *b = reinterpret_cast<const u8 *>(&pt);
	// Listed in the order the regions are filled: tag bytes 0-3 come from spare 0-3, 4-5 from 6-7,
	// 6-7 from 11-12, and the ninth, the status byte, from spare byte 4.
	const u8 placed[9] = {oob[0], oob[1], oob[2], oob[3], oob[6], oob[7], oob[11], oob[12], oob[4]};
	EXPECT_EQ(memcmp(placed, b, 8), 0) << "regions (0,4) (6,2) (11,2) then (4,1)";
	EXPECT_EQ(placed[8], 0xFF) << "the status byte of a live chunk";
	EXPECT_EQ(oob[5], 0xFF) << "the factory marker byte";

	yaffs_tags r;
	// Without a data buffer only the tags are asked for.
	ASSERT_EQ(yaffs_nand_read_chunk(dev, chunk, nullptr, &r), YAFFS_OK);
	EXPECT_EQ(r.obj_id, 0x123u);
	EXPECT_EQ(r.chunk_id, 7u);
	EXPECT_EQ(r.n_bytes, 300u);
	EXPECT_EQ(r.serial, 3u);
	EXPECT_EQ(r.seq_number, 0u) << "not carried by YAFFS1";

	// Deletion in place programs the status byte to zero; the tags still check.
	yaffs_tags del = {};
	// The mark carries object 0, yet the read after it must still give 0x123: deleting doesn't
	// replace the tags already there.
	del.is_deleted = 1;
	ASSERT_EQ(yaffs_nand_write_chunk(dev, chunk, nullptr, &del), YAFFS_OK);
	ASSERT_EQ(yaffs_nand_read_chunk(dev, chunk, nullptr, &r), YAFFS_OK);
	EXPECT_EQ(r.is_deleted, 1u);
	EXPECT_EQ(r.obj_id, 0x123u);
	EXPECT_EQ(r.ecc_result, YAFFS_ECC_RESULT_NO_ERROR);
}

// The status byte is read by majority: the rule "fewer than 7 bits set"
// and the promise that two cleared bits still read as live contradict
// each other; fewer than 4 set bits say deleted.
TEST(YaffsNand, Yaffs1StatusByteByMajority)
{
	ram_device d(yaffs1_config(16));
	yaffs_dev *dev = d.dev();
	int chunk = first_chunk(dev);
	yaffs_tags t = tags_for(0x99, 1, 10);
	ASSERT_EQ(yaffs_nand_write_chunk(dev, chunk, pattern(512, 0).data(), &t), YAFFS_OK);
	// Points straight into the chip's memory. The rows also turn bits back on, from 0xF0 to 0x0F
	// for instance, which programming a flash page can't do.
	u8 *status = &ram_mtd_page_oob(d.chip(), flash_page(dev, chunk))[4];
	struct row {
		u8 status;
		u32 deleted;
	} rows[] = {{0xFF, 0}, {0xFE, 0}, {0xFC, 0}, {0xF0, 0}, {0x0F, 0}, {0x07, 1}, {0x01, 1}, {0x00, 1}};
	for (const row &r : rows) {
		*status = r.status;
		yaffs_tags back;
		ASSERT_EQ(yaffs_nand_read_chunk(dev, chunk, nullptr, &back), YAFFS_OK);
		EXPECT_EQ(back.is_deleted, r.deleted) << "status byte 0x" << std::hex << int(r.status);
	}
}

// Power lost while a deletion mark is programmed: the status byte comes
// last, so a torn mark leaves the chunk live and its tags whole.
TEST(YaffsNand, ATornDeletionMarkLeavesTheChunkLive)
{
	ram_device d(yaffs1_config(16));
	yaffs_dev *dev = d.dev();
	int chunk = first_chunk(dev) + 5;
	yaffs_tags t = tags_for(0x42, 3, 200);
	ASSERT_EQ(yaffs_nand_write_chunk(dev, chunk, pattern(512, 2).data(), &t), YAFFS_OK);
	// The same chunk is marked eight times with no erase between, so anything a torn mark left in
	// the tags or the status byte would stay and show in a later round.
	for (u32 seed = 1; seed <= 8; seed++) {
		ram_mtd_reseed(d.chip(), seed);
		// The last argument makes the failing program a torn one; the write reports failure while
		// part of it may have reached the page.
		add_fault(d.chip(), RAM_MTD_OP_PROGRAM, flash_page(dev, chunk), -EIO, 1, 0, 0, true);
		yaffs_tags del = {};
		del.is_deleted = 1;
		EXPECT_EQ(yaffs_nand_write_chunk(dev, chunk, nullptr, &del), YAFFS_FAIL);
		yaffs_tags r;
		ASSERT_EQ(yaffs_nand_read_chunk(dev, chunk, nullptr, &r), YAFFS_OK) << "seed " << seed;
		EXPECT_EQ(r.is_deleted, 0u) << "seed " << seed;
		EXPECT_EQ(r.obj_id, 0x42u);
		// Each round sets its own fault, so the old one is taken away before the chip is seeded
		// again.
		ram_mtd_clear_faults(d.chip());
	}
}

// With eight free bytes there is no room for a status byte, so a deletion has to be recorded
// inside the tags themselves, in a bit that the tags' code also covers.
TEST(YaffsNand, Yaffs1EightByteFormDeletesByTheLiveFlag)
{
	yaffs_ram_config c = yaffs1_config(16);
	c.layout = nullptr;  // the 16-byte default: 8 free bytes
	ram_device d(c);
	yaffs_dev *dev = d.dev();
	// Set before the first write, so that the write, the deletion and the read below use the same
	// form of the tags.
	dev->tags_9bytes = 0;
	int chunk = first_chunk(dev) + 2;
	// All ones in both fields, 18 bits of object id and 20 bits of chunk id, so a field cut short
	// or spilling into its neighbour would change what is read back.
	yaffs_tags t = tags_for(0x3FFFF, 0xFFFFF, 512);
	ASSERT_EQ(yaffs_nand_write_chunk(dev, chunk, pattern(512, 3).data(), &t), YAFFS_OK);
	yaffs_tags del = {};
	del.is_deleted = 1;
	ASSERT_EQ(yaffs_nand_write_chunk(dev, chunk, nullptr, &del), YAFFS_OK);
	yaffs_tags r;
	ASSERT_EQ(yaffs_nand_read_chunk(dev, chunk, nullptr, &r), YAFFS_OK);
	EXPECT_EQ(r.is_deleted, 1u);
	EXPECT_EQ(r.obj_id, 0x3FFFFu);
	EXPECT_EQ(r.chunk_id, 0xFFFFFu);
	EXPECT_EQ(r.ecc_result, YAFFS_ECC_RESULT_NO_ERROR) << "the code checks against the live form";
}

// A corrected read succeeds and an uncorrectable one fails, but both are reported in the tags and
// in the device's counters. The block is struck once for the two of them.
TEST(YaffsNand, CorrectedAndUncorrectableReads)
{
	ram_device d(yaffs2_config(16, 16));
	yaffs_dev *dev = d.dev();
	int chunk = first_chunk(dev) + 16;  // in the second block
	yaffs_tags t = tags_for(321, 2, 2048);
	ASSERT_EQ(yaffs_nand_write_chunk(dev, chunk, pattern(2048, 4).data(), &t), YAFFS_OK);
	// Chunk numbers here are internal ones, so dividing by the chunks per block gives the internal
	// block whose record collects the strikes.
	yaffs_block_info *bi = yaffs_get_block_info(dev, chunk / dev->chunks_per_block);
	std::vector<u8> buf(2048);

	// Error 0 with a corrected count of 1: the chip delivers the data, but reports that it had to
	// mend it.
	add_fault(d.chip(), RAM_MTD_OP_READ, flash_page(dev, chunk), 0, 1, 0, 1);
	yaffs_tags r;
	EXPECT_EQ(yaffs_nand_read_chunk(dev, chunk, buf.data(), &r), YAFFS_OK) << "corrected data is good";
	EXPECT_EQ(r.ecc_result, YAFFS_ECC_RESULT_FIXED);
	EXPECT_EQ(bi->chunk_error_strikes, 1u);
	EXPECT_TRUE(bi->gc_prioritise);
	EXPECT_TRUE(dev->gc_prioritised_pending);
	EXPECT_GE(dev->n_ecc_fixed, 1u);

	// -EBADMSG is MTD's answer for data its code could not mend, as distinct from a read that
	// failed outright.
	add_fault(d.chip(), RAM_MTD_OP_READ, flash_page(dev, chunk), -EBADMSG);
	EXPECT_EQ(yaffs_nand_read_chunk(dev, chunk, buf.data(), &r), YAFFS_FAIL);
	EXPECT_EQ(r.ecc_result, YAFFS_ECC_RESULT_UNFIXED);
	EXPECT_EQ(r.obj_id, 321u) << "the decoded tags come with the failure";
	EXPECT_EQ(bi->chunk_error_strikes, 1u) << "one strike between two erases";
	EXPECT_GE(dev->n_ecc_unfixed, 1u);
}

// Looks at the requests as the chip receives them, since a wrong length or a stray buffer could
// still give the right result on the RAM chip.
TEST(YaffsNand, RequestsCarryOnlyWhatIsGiven)
{
	ram_device d(yaffs2_config(16, 16));
	yaffs_dev *dev = d.dev();
	// Must come before the first write, or last_write would hold nothing from this test.
	oob_spy::install(dev->mtd);
	int chunk = first_chunk(dev);
	yaffs_tags t = tags_for(5, 1, 10), r;
	ASSERT_EQ(yaffs_nand_write_chunk(dev, chunk, pattern(2048, 5).data(), &t), YAFFS_OK);
	// In this mode MTD spreads the spare bytes over the layout's free regions itself, so the
	// request needs no positions, just the 28 bytes: 16 of tags and 12 of code.
	EXPECT_EQ(oob_spy::last_write.mode, MTD_OPS_AUTO_OOB);
	EXPECT_EQ(oob_spy::last_write.length, 2048u);
	EXPECT_EQ(oob_spy::last_write.oob_length, 28u);

	ASSERT_EQ(yaffs_nand_read_chunk(dev, chunk, nullptr, &r), YAFFS_OK);
	EXPECT_EQ(oob_spy::last_read.length, 0u) << "tags without data: a zero data length";
	EXPECT_EQ(oob_spy::last_read.data_buffer, nullptr);
	EXPECT_EQ(oob_spy::last_read.oob_length, 28u);

	u8 spare[4] = {};
	// Calls the driver directly, below the layer that builds tags, to give it a spare buffer
	// together with a length of zero. The length decides, not the pointer.
	ASSERT_EQ(yaffs_mtd_write(dev, 3, pattern(2048, 6).data(), 2048, spare, 0), YAFFS_OK);
	EXPECT_EQ(oob_spy::last_write.oob_buffer, nullptr) << "a zero spare length sends no spare bytes";
	EXPECT_EQ(oob_spy::last_write.oob_length, 0u);

	// Switched off only for this read. The chunk was written with its code, but the tags come
	// first, so the shorter request still finds them: 28 - 12 = 16.
	dev->tags_ecc_off = 1;
	ASSERT_EQ(yaffs_nand_read_chunk(dev, chunk, nullptr, &r), YAFFS_OK);
	EXPECT_EQ(oob_spy::last_read.oob_length, 16u) << "16 bytes without the code";
}

// Each kind of refusal, from the chip or from MTD itself, has to reach the caller as YAFFS_FAIL;
// the error numbers don't pass this layer.
TEST(YaffsNand, DriverErrorsAndReadOnlyDevices)
{
	ram_device d(yaffs2_config(16, 16));
	yaffs_dev *dev = d.dev();
	int chunk = first_chunk(dev);
	yaffs_tags t = tags_for(5, 1, 10);
	add_fault(d.chip(), RAM_MTD_OP_PROGRAM, flash_page(dev, chunk), -EIO);
	EXPECT_EQ(yaffs_nand_write_chunk(dev, chunk, pattern(2048, 5).data(), &t), YAFFS_FAIL);
	// Erase faults count in flash blocks. The internal block below is 2, and less the block offset
	// of 1 that is flash block 1.
	add_fault(d.chip(), RAM_MTD_OP_ERASE, 1, -EIO);
	EXPECT_EQ(yaffs_nand_erase_block(dev, dev->int_first_block + 1), YAFFS_FAIL);
	// The attempt is counted although the erase failed.
	EXPECT_EQ(dev->n_erasures, 1u);
	dev->mtd->flags &= ~MTD_WRITABLE;
	// Uses the next chunk, so the program fault set on the first one can't be what makes this
	// write fail.
	EXPECT_EQ(yaffs_nand_write_chunk(dev, chunk + 1, pattern(2048, 5).data(), &t), YAFFS_FAIL) << "-EROFS";
	auto write_oob = dev->mtd->write_oob;
	// The device is made writable again first; otherwise -EROFS would come before the missing
	// method is noticed.
	dev->mtd->flags |= MTD_WRITABLE;
	dev->mtd->write_oob = nullptr;
	EXPECT_EQ(yaffs_nand_write_chunk(dev, chunk + 1, pattern(2048, 5).data(), &t), YAFFS_FAIL) << "-EOPNOTSUPP";
	// Put back before the device is taken down at the end of the test.
	dev->mtd->write_oob = write_oob;
}

TEST(YaffsNand, BlockQueries)
{
	ram_device d(yaffs2_config(16, 16));
	yaffs_dev *dev = d.dev();
	int b = dev->int_first_block + 2;
	yaffs_tags t = tags_for(5, 1, 10);
	// Goes into the block's first chunk, the one a query reads to tell a written block from an
	// empty one.
	ASSERT_EQ(yaffs_nand_write_chunk(dev, b * dev->chunks_per_block, pattern(2048, 5).data(), &t), YAFFS_OK);
	// The chip counts flash blocks, so the internal number b + 1 = 4 becomes 3 - 1 + 1 = 3.
	ram_mtd_set_bad(d.chip(), static_cast<u32>(b - dev->block_offset + 1));
	struct row {
		int block;
		yaffs_block_state state;
		u32 seq;
	} rows[] = {
		{b, YAFFS_BLOCK_STATE_SCANNING, dev->seq_number},
		{b + 1, YAFFS_BLOCK_STATE_DEAD, 0},
		{b + 2, YAFFS_BLOCK_STATE_EMPTY, 0},
	};
	for (const row &r : rows) {
		yaffs_block_state state;
		// Starts at a value no row expects, so a 0 afterwards shows that the query itself wrote
		// it.
		u32 seq = 99;
		EXPECT_EQ(yaffs_nand_query_block(dev, r.block, &state, &seq), YAFFS_OK);
		EXPECT_EQ(state, r.state) << "block " << r.block;
		EXPECT_EQ(seq, r.seq) << "block " << r.block;
	}

	// YAFFS1: a first chunk with an unreadable spare area is scanned, not dead.
	ram_device d1(yaffs1_config(16));
	yaffs_dev *dev1 = d1.dev();
	int b1 = dev1->int_first_block + 3;
	add_fault(d1.chip(), RAM_MTD_OP_READ, flash_page(dev1, b1 * dev1->chunks_per_block), -EBADMSG);
	yaffs_block_state state;
	u32 seq = 99;
	EXPECT_EQ(yaffs_nand_query_block(dev1, b1, &state, &seq), YAFFS_OK);
	EXPECT_EQ(state, YAFFS_BLOCK_STATE_SCANNING);
	EXPECT_EQ(seq, 0u);
	ram_mtd_set_bad(d1.chip(), static_cast<u32>(b1 + 1 - dev1->block_offset));
	// YAFFS1 answers a bad block with YAFFS_FAIL where YAFFS2 gave YAFFS_OK above. Both set the
	// state to dead, so a caller should go by the state.
	EXPECT_EQ(yaffs_nand_query_block(dev1, b1 + 1, &state, &seq), YAFFS_FAIL);
	EXPECT_EQ(state, YAFFS_BLOCK_STATE_DEAD);
}

TEST(YaffsNand, MarkingBad)
{
	ram_device d(yaffs2_config(16, 16));
	yaffs_dev *dev = d.dev();
	int b = dev->int_first_block + 4;
	u32 flash_block = static_cast<u32>(b - dev->block_offset);
	// The switched-off case has to come first: once the block is marked on the chip, it could no
	// longer show that the flash was left unchanged.
	dev->bad_block_marking_off = 1;
	EXPECT_EQ(yaffs_nand_mark_bad(dev, b), YAFFS_OK);
	EXPECT_EQ(dev->n_bad_markings, 1u) << "counted";
	// MTD wants a byte offset. The cast comes before the product, so the multiplication is done in
	// 64 bits.
	EXPECT_EQ(mtd_block_isbad(dev->mtd, static_cast<loff_t>(flash_block) * dev->mtd->erasesize), 0)
		<< "the flash is unchanged";
	dev->bad_block_marking_off = 0;
	EXPECT_EQ(yaffs_nand_mark_bad(dev, b), YAFFS_OK);
	EXPECT_EQ(mtd_block_isbad(dev->mtd, static_cast<loff_t>(flash_block) * dev->mtd->erasesize), 1);
}

TEST(YaffsNand, InBandTags)
{
	yaffs_ram_config c = yaffs2_config(16, 16);
	// Too small for the 28 bytes of tags and code, so this page size works only with the tags kept
	// in the data area.
	c.oob_size = 16;
	c.inband_tags = 1;
	ram_device d(c);
	ASSERT_NE(d.rd, nullptr);
	yaffs_dev *dev = d.dev();
	// The page gives up its last 16 bytes to the tags: 2048 - 16 = 2032.
	EXPECT_EQ(dev->chunk_data_bytes, 2032u);
	int chunk = first_chunk(dev) + 1;
	std::vector<u8> data = pattern(2048, 8);
	// The pattern fills the whole page, including the 16 bytes where the tags will go. Tags packed
	// straight into the caller's buffer would show up against this copy.
	std::vector<u8> sent = data;
	yaffs_tags t = tags_for(77, 4, 2032);
	ASSERT_EQ(yaffs_nand_write_chunk(dev, chunk, data.data(), &t), YAFFS_OK);
	EXPECT_EQ(data, sent) << "the caller's buffer is left alone";
	u8 *page = ram_mtd_page(d.chip(), flash_page(dev, chunk));
	yaffs_packed_tags2_tags_only pt;
	memcpy(&pt, page + 2032, 16);
	EXPECT_EQ(pt.obj_word, 77u);
	EXPECT_EQ(pt.chunk_word, 4u);
	u8 *oob = ram_mtd_page_oob(d.chip(), flash_page(dev, chunk));
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(oob[i], 0xFF) << "nothing in the spare area, byte " << i;
	yaffs_tags r;
	// Even with no buffer given, the tags have to be fetched from the page's data area. The count
	// of temporary buffers checked at the end must be back at zero.
	ASSERT_EQ(yaffs_nand_read_chunk(dev, chunk, nullptr, &r), YAFFS_OK);
	EXPECT_EQ(r.obj_id, 77u);
	EXPECT_EQ(r.chunk_id, 4u);
	EXPECT_EQ(r.ecc_result, YAFFS_ECC_RESULT_UNKNOWN) << "no code over in-band tags";
	EXPECT_EQ(dev->temp_in_use, 0);
}

// Asks the check alone, on a bare chip without a mount. A 16-byte spare area passes for YAFFS2
// only with in-band tags, and for YAFFS1 only with a layout that has nine free bytes.
TEST(YaffsNand, GeometryCheckOfAMount)
{
	struct row {
		u32 page, oob;
		int version, inband;
		nand_oob_layout *layout;
		int result;
		const char *message;
	} rows[] = {
		{2048, 64, 2, 0, nullptr, 0, nullptr},
		{2048, 16, 2, 0, nullptr, -1, "MTD device does not have the right page sizes"},
		{2048, 16, 2, 1, nullptr, 0, nullptr},
		{512, 16, 1, 0, const_cast<nand_oob_layout *>(&yaffs_board_oob_layout), 0, nullptr},
		{512, 16, 1, 0, nullptr, -1, "MTD device does not support 9-byte tags"},
		{512, 64, 1, 0, nullptr, -1, "MTD device does not support have the right page sizes"},
		{256, 16, 1, 0, nullptr, -1, "MTD device does not support have the right page sizes"},
	};
	for (const row &r : rows) {
		ram_mtd_config mc = {};
		mc.name = "check";
		// Four blocks of 32 pages: 2048-byte pages give blocks of 64 KiB and a chip of 256 KiB.
		mc.size = static_cast<u64>(r.page) * 32 * 4;
		mc.erasesize = r.page * 32;
		mc.writesize = r.page;
		mc.oobsize = r.oob;
		mc.layout = r.layout;
		ram_mtd *chip = ram_mtd_create(&mc);
		ASSERT_NE(chip, nullptr);
		// Cleared for each row, so that a message found below can't be left from an earlier one.
		fakes::clear_kernel_log();
		// The last argument asks for 9-byte tags, which is why the 512-byte chip with the default
		// layout is refused.
		EXPECT_EQ(yaffs_mtd_geometry_check(&chip->mtd, r.version, r.inband, 1), r.result)
			<< r.page << "+" << r.oob << " yaffs" << r.version;
		if (r.message)
			EXPECT_TRUE(log_has(r.message)) << fakes::kernel_log();
		ram_mtd_destroy(chip);
	}
}

}  // namespace
}  // namespace yaffs_test
