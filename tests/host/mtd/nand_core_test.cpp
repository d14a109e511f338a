// The NAND core on the emulator's chips: the set-up of the board's
// small-page chip and of the large-page one, pages through Hamming ECC,
// the cached page and sub-page reads, OOB requests, erase, bad blocks in
// memory, and what a chip that fails or never finishes makes of a call.
#include "nand_fixture.h"

#include <cstring>

#include "err.h"
#include "slab.h"

namespace {

using namespace quarn;
using nandtest::nand_rig;

// Runs the NAND core against emulated chips and compares its results with the raw cells, the
// emulator's counters and the log. Apart from the timing lookup, a test builds its own rig and
// scans it first, since the scan sets up the geometry, ECC and bad-block table that later calls
// rely on. The log is shared, so it is cleared shortly before the call whose messages are
// compared. On the small chip a block is 32 pages of 512 bytes, so block b starts at page b * 32,
// and a page's OOB area follows its data in the cells.
constexpr u32 BLOCK = 16384;

// Since 13 is odd, any 256 bytes in a row within one 256-byte group differ from each other, and
// the i >> 8 term shifts each following group by one: byte 0 is seed, byte 256 is seed + 1. Data
// taken from the wrong ECC step therefore shows up in a comparison.
std::vector<u8> pattern(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<u8>(seed + i * 13 + (i >> 8));
	return v;
}

sim::NandConfig large_chip()
{
	sim::NandConfig c;
	c.large = true;
	return c;
}

int erase(mtd_device *mtd, u64 at, u64 len, mtd_erase_request *req_out = nullptr)
{
	mtd_erase_request req = {};
	req.device = mtd;
	req.address = at;
	req.length = len;
	int ret = mtd_erase(mtd, &req);
	// The request is copied out on failure too, so a caller can read the state and fail address
	// the erase left in it.
	if (req_out)
		*req_out = req;
	return ret;
}

TEST(NandScan, TheBoardsChip)
{
	nandtest::clear_log();
	nand_rig rig;
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	EXPECT_EQ(nandtest::log_text(),
		  "nand: device found, Manufacturer ID: 0xec, Chip ID: 0x76\n"
		  "nand: Samsung NAND 64MiB 3,3V 8-bit\n"
		  "nand: 64 MiB, SLC, erase size: 16 KiB, page size: 512, OOB size: 16\n"
		  "Scanning device for bad blocks\n");
	mtd_device &m = rig.mtd;
	nand_chip_info &c = rig.chip;
	EXPECT_EQ(m.size, 64ull << 20);
	EXPECT_EQ(m.erasesize, BLOCK);
	EXPECT_EQ(m.writesize, 512u);
	EXPECT_EQ(m.oobsize, 16u);
	EXPECT_EQ(m.type, MTD_NANDFLASH);
	EXPECT_EQ(m.flags, MTD_WRITABLE);
	EXPECT_STREQ(m.name, "gen_nand") << "the board named it";
	EXPECT_EQ(c.marker_offset, 5) << "small pages mark at byte 5";
	EXPECT_TRUE(c.table_options & BBT_OPT_SCAN_SECOND_PAGE) << "Samsung SLC";
	EXPECT_EQ(c.chip_count, 1);
	// 64 MiB / 512 gives 131072 pages, and the mask is one less. The chip size is likewise 2 to
	// the 26th.
	EXPECT_EQ(c.page_mask, 131071);
	EXPECT_EQ(c.log2_chip_size, 26);
	EXPECT_EQ(c.ecc.steps, 2);
	EXPECT_EQ(c.ecc.size, 256);
	// Two steps of 256 bytes with three code bytes each.
	EXPECT_EQ(c.ecc.total, 6);
	EXPECT_EQ(m.ecc_strength, 1u);
	EXPECT_EQ(m.ecc_step_size, 256u);
	EXPECT_EQ(m.bitflip_threshold, 1u) << "(3 x 1 + 3) / 4";
	// The sub-page is the page shifted right by this: 512 >> 1 = 256, one ECC step.
	EXPECT_EQ(m.subpage_shift, 1);
	EXPECT_EQ(c.subpage_size, 256);
	EXPECT_FALSE(c.chip_options & NAND_OPT_SUBPAGE_READ) << "512-byte pages: no sub-page reads";
	EXPECT_TRUE(c.chip_options & NAND_OPT_NEED_READ_READY);
	EXPECT_EQ(m.oob_available, 9u);
	EXPECT_EQ(m.oob_layout, nandtest::rb532_layout());
	EXPECT_EQ(c.chip_state, NAND_STATE_READY);
	// -1 stands for no cached page; 0 would be a valid page number.
	EXPECT_EQ(c.cached_page, -1);
	EXPECT_EQ(rig.flash->stats().reads, 8192u) << "two marker pages of each of 4096 blocks";
}

TEST(NandScan, TheLargePageChip)
{
	nandtest::clear_log();
	nand_rig rig(large_chip());
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	EXPECT_NE(nandtest::log_text().find("nand: 128 MiB, SLC, erase size: 128 KiB, page size: 2048, OOB size: 64\n"),
		  std::string::npos)
		<< nandtest::log_text();
	nand_chip_info &c = rig.chip;
	EXPECT_EQ(rig.mtd.oobsize, 64u);
	EXPECT_EQ(c.marker_offset, 0);
	EXPECT_EQ(rig.mtd.oob_layout, &nand_layout_oob64) << "only 512-byte pages take the board's layout";
	EXPECT_EQ(rig.mtd.oob_available, 38u);
	// 2048 / 256 = 8 steps, and 8 x 3 = 24 code bytes. A sub-page of 512 bytes thus spans two ECC
	// steps here, where the small chip's spans one.
	EXPECT_EQ(c.ecc.steps, 8);
	EXPECT_EQ(c.ecc.total, 24);
	EXPECT_EQ(c.subpage_size, 512);
	EXPECT_TRUE(c.chip_options & NAND_OPT_SUBPAGE_READ);
	EXPECT_FALSE(c.chip_options & NAND_OPT_NEED_READ_READY);
}

// A page written through ECC carries its codes at the layout's places.
TEST(NandPages, WrittenPagesCarryTheirCodes)
{
	nand_rig rig;
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	std::vector<u8> page(512, 0);
	// A single set bit falls into one half of each parity pair, so 11 of the 22 parity bits clear
	// and FF FF FF becomes AA AA AB; the two lowest bits of the last byte carry no parity and stay
	// set. A step of zeros has even parity throughout and keeps FF FF FF, the same as erased
	// cells.
	page[0] = 0x01;
	size_t done;
	ASSERT_EQ(mtd_write(&rig.mtd, 512 * 9, 512, &done, page.data()), 0);
	EXPECT_EQ(done, 512u);
	const u8 *cells = rig.cells(9);
	EXPECT_EQ(memcmp(cells, page.data(), 512), 0);
	const u8 oob[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xAA, 0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
	EXPECT_EQ(memcmp(cells + 512, oob, 16), 0) << "step 0's code AA AA AB at 8-10, step 1's (zeros) FF FF FF";

	// Filled with a value the page does not hold, so a read that delivers nothing cannot pass.
	std::vector<u8> back(512, 0x55);
	EXPECT_EQ(mtd_read(&rig.mtd, 512 * 9, 512, &done, back.data()), 0);
	EXPECT_EQ(back, page);
}

TEST(NandPages, ReadsCrossPagesAndMisalignedWritesAreRefused)
{
	nand_rig rig;
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	std::vector<u8> data = pattern(3 * 512, 7);
	size_t done;
	ASSERT_EQ(mtd_write(&rig.mtd, BLOCK - 512, data.size(), &done, data.data()), 0) << "into the next block";
	std::vector<u8> back(1000);
	// The data begins at BLOCK - 512, so this read begins 212 bytes into it. It takes 300 bytes of
	// page 31, all 512 of page 32 and 188 of page 33.
	EXPECT_EQ(mtd_read(&rig.mtd, BLOCK - 300, 1000, &done, back.data()), 0);
	EXPECT_EQ(done, 1000u);
	EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 212));

	nandtest::clear_log();
	EXPECT_EQ(mtd_write(&rig.mtd, 100, 512, &done, data.data()), -EINVAL);
	EXPECT_EQ(nandtest::log_text(), "nand: nand_do_write_ops: attempt to write non page aligned data\n");
	EXPECT_EQ(done, 0u);
	// A half page (the sub-page unit) is fine; the other half stays erased.
	EXPECT_EQ(mtd_write(&rig.mtd, 4 * BLOCK + 256, 256, &done, data.data()), 0);
	EXPECT_EQ(rig.cells(4 * 32)[0], 0xFF);
	EXPECT_EQ(rig.cells(4 * 32)[256], data[0]);
	std::vector<u8> whole(512);
	// The erased half needs no code written: 256 bytes of 0xFF have even parity, so their code is
	// FF FF FF, just what the erased OOB bytes hold.
	EXPECT_EQ(mtd_read(&rig.mtd, 4 * BLOCK, 512, &done, whole.data()), 0) << "both steps' codes hold";
}

TEST(NandPages, PartialReadsOfOnePageTouchTheFlashOnce)
{
	nand_rig rig;
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	std::vector<u8> data = pattern(512, 1);
	size_t done;
	ASSERT_EQ(mtd_write(&rig.mtd, 0, 512, &done, data.data()), 0);
	// Counted after the write, so that the difference below covers the two one-byte reads alone.
	u64 before = rig.flash->stats().reads;
	u8 a, b;
	EXPECT_EQ(mtd_read(&rig.mtd, 10, 1, &done, &a), 0);
	EXPECT_EQ(mtd_read(&rig.mtd, 11, 1, &done, &b), 0);
	EXPECT_EQ(a, data[10]);
	EXPECT_EQ(b, data[11]);
	EXPECT_EQ(rig.flash->stats().reads, before + 1) << "the second comes from the cached page";
	EXPECT_EQ(rig.chip.cached_page, 0);
	ASSERT_EQ(erase(&rig.mtd, 0, BLOCK), 0);
	EXPECT_EQ(rig.chip.cached_page, -1) << "an erase of its block drops it";
	// A page cached from before the erase would give data[10] here instead of 0xFF.
	EXPECT_EQ(mtd_read(&rig.mtd, 10, 1, &done, &a), 0);
	EXPECT_EQ(a, 0xFF);
}

TEST(NandPages, LargePagesReadOnlyTheStepsAsked)
{
	nand_rig rig(large_chip());
	ASSERT_EQ(rig.scan(), 0);
	std::vector<u8> data = pattern(2048, 3);
	size_t done;
	ASSERT_EQ(mtd_write(&rig.mtd, 2048 * 5, 2048, &done, data.data()), 0);
	long before = rig.bus_reads;
	std::vector<u8> back(100);
	EXPECT_EQ(mtd_read(&rig.mtd, 2048 * 5 + 600, 100, &done, back.data()), 0);
	EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 600));
	// Bytes 600 to 699 lie wholly within step 2, so 259 bytes cross the bus instead of the full
	// page with its OOB area.
	EXPECT_EQ(rig.bus_reads - before, 256 + 3) << "step 2 (bytes 512-767) and its three code bytes";
	EXPECT_EQ(rig.chip.cached_page, -1) << "sub-page reads are not cached";

	// Writes go in 512-byte sub-pages.
	nandtest::clear_log();
	// 256 is an ECC step boundary but not a sub-page boundary on this chip, so the write is
	// refused. The next one starts at 512 and is accepted.
	EXPECT_EQ(mtd_write(&rig.mtd, 2048 * 6 + 256, 512, &done, data.data()), -EINVAL);
	EXPECT_EQ(mtd_write(&rig.mtd, 2048 * 6 + 512, 512, &done, data.data()), 0);
	EXPECT_EQ(rig.cells(6)[0], 0xFF);
	EXPECT_EQ(rig.cells(6)[512], data[0]);
	EXPECT_EQ(rig.cells(6)[1024], 0xFF);
}

TEST(NandPages, FlippedBitsAreCorrectedAndCounted)
{
	sim::NandConfig config;
	// Each entry is a page, a byte and a bit. Hamming corrects one bit per 256-byte step: page 64
	// has a single flip, while page 65 has both of its flips in bytes 0 to 255, one step.
	config.flips = {{64, 0x53, 5}, {65, 3, 0}, {65, 200, 6}};
	nand_rig rig(config);
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	std::vector<u8> data(512, 0x00);
	size_t done;
	ASSERT_EQ(mtd_write(&rig.mtd, 64 * 512, 512, &done, data.data()), 0);
	ASSERT_EQ(mtd_write(&rig.mtd, 65 * 512, 512, &done, data.data()), 0);
	std::vector<u8> back(512);
	// The data is good in spite of the error code: one corrected bit reaches the threshold of 1,
	// and -EUCLEAN reports that.
	EXPECT_EQ(mtd_read(&rig.mtd, 64 * 512, 512, &done, back.data()), -EUCLEAN) << "threshold 1: the block wears";
	EXPECT_EQ(back, data) << "corrected";
	EXPECT_EQ(rig.mtd.ecc_counters.corrected_bits, 1u);
	EXPECT_EQ(rig.mtd.ecc_counters.ecc_failures, 0u);

	nandtest::clear_log();
	EXPECT_EQ(mtd_read(&rig.mtd, 65 * 512, 512, &done, back.data()), -EBADMSG) << "two flips in step 0";
	EXPECT_EQ(done, 512u) << "data delivered as read";
	// Byte 3 was written as 0x00 and comes back with bit 0 still flipped.
	EXPECT_EQ(back[3], 0x01);
	EXPECT_EQ(rig.mtd.ecc_counters.ecc_failures, 1u);
	EXPECT_EQ(nandtest::log_text(), "__nand_correct_data: uncorrectable ECC error\n");
}

TEST(NandOob, AutomaticAndPlaceModes)
{
	nand_rig rig;
	ASSERT_EQ(rig.scan(), 0);  // the default 16-byte layout: one free region (8, 8)
	const u8 bytes[4] = {1, 2, 3, 4};
	mtd_oob_request ops = {};
	ops.mode = MTD_OPS_AUTO_OOB;
	// In the automatic mode offsets count free bytes only. The region starts at byte 8, so offset
	// 3 is OOB byte 11 and the four bytes end at 14.
	ops.oob_offset = 3;
	ops.oob_length = 4;
	ops.oob_buffer = const_cast<u8 *>(bytes);
	ASSERT_EQ(mtd_oob_write(&rig.mtd, 512 * 20, &ops), 0);
	EXPECT_EQ(ops.oob_done_length, 4u);
	const u8 *spare = rig.cells(20) + 512;
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(spare[i], i >= 11 && i <= 14 ? bytes[i - 11] : 0xFF) << i;
	ops.oob_offset = 8;
	EXPECT_EQ(mtd_oob_write(&rig.mtd, 512 * 20, &ops), -EINVAL) << "not below the 8 free bytes";

	// Two pages' free bytes in one read; the place mode takes the area as is.
	u8 got[32];
	mtd_oob_request rd = {};
	rd.mode = MTD_OPS_AUTO_OOB;
	// Eight free bytes per page make 16 bytes span pages 20 and 21, so got[8] is the first free
	// byte of page 21.
	rd.oob_length = 16;
	rd.oob_buffer = got;
	EXPECT_EQ(mtd_read_oob(&rig.mtd, 512 * 20, &rd), 0);
	EXPECT_EQ(rd.oob_done_length, 16u);
	EXPECT_EQ(got[3], 1);
	EXPECT_EQ(got[8], 0xFF) << "page 21";
	rd.mode = MTD_OPS_PLACE_OOB;
	// The place mode counts from the start of the area, so 11 names the byte that was offset 3 in
	// the automatic mode, and five bytes reach exactly to its end.
	rd.oob_offset = 11;
	rd.oob_length = 5;
	EXPECT_EQ(mtd_read_oob(&rig.mtd, 512 * 20, &rd), 0);
	EXPECT_EQ(memcmp(got, bytes, 4), 0);
	// An offset with more than its page holds: 13 bytes of each page from
	// byte 3 on, never past the area's end.
	rd.oob_offset = 3;
	// Split as 13 + 13 + 4 over pages 20, 21 and 22, each page starting again at byte 3.
	rd.oob_length = 30;
	// Cleared so that bytes left by the earlier reads cannot satisfy the checks.
	memset(got, 0, sizeof(got));
	EXPECT_EQ(mtd_read_oob(&rig.mtd, 512 * 20, &rd), 0);
	EXPECT_EQ(rd.oob_done_length, 30u);
	EXPECT_EQ(got[8], 1) << "page 20's byte 11";
	EXPECT_EQ(got[12], 0xFF) << "its byte 15";
	EXPECT_EQ(got[13], 0xFF) << "page 21's byte 3";

	rd.mode = 3;
	EXPECT_EQ(mtd_read_oob(&rig.mtd, 0, &rd), -ENOTSUPP);
	EXPECT_EQ(mtd_oob_write(&rig.mtd, 0, &rd), -ENOTSUPP);
	EXPECT_EQ(rig.chip.chip_state, NAND_STATE_READY) << "the controller was given back";
	EXPECT_EQ(rig.chip.controller->active, nullptr);
}

TEST(NandOob, DataWithOobInOneRequest)
{
	nand_rig rig;
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	std::vector<u8> data = pattern(1024, 9);
	// Nine free bytes in each of two pages.
	u8 tags[18];
	for (int i = 0; i < 18; i++)
		tags[i] = static_cast<u8>(0x40 + i);
	mtd_oob_request ops = {};
	ops.mode = MTD_OPS_AUTO_OOB;
	ops.length = 1024;
	ops.data_buffer = data.data();
	ops.oob_length = 18;
	ops.oob_buffer = tags;
	ASSERT_EQ(mtd_oob_write(&rig.mtd, 512 * 40, &ops), 0);
	EXPECT_EQ(ops.done_length, 1024u);
	EXPECT_EQ(ops.oob_done_length, 18u);
	// The layout's free regions are filled in list order, not by address: the first tag of a page
	// goes to byte 0 and the ninth, the last, to byte 4.
	EXPECT_EQ(rig.cells(40)[512 + 4], 0x48) << "the ninth free byte is OOB byte 4";
	EXPECT_EQ(rig.cells(41)[512 + 0], 0x49);

	std::vector<u8> back(1024);
	u8 got[18] = {};
	mtd_oob_request rd = {};
	rd.mode = MTD_OPS_AUTO_OOB;
	rd.length = 1024;
	rd.data_buffer = back.data();
	rd.oob_length = 18;
	rd.oob_buffer = got;
	EXPECT_EQ(mtd_read_oob(&rig.mtd, 512 * 40, &rd), 0);
	EXPECT_EQ(back, data);
	EXPECT_EQ(memcmp(got, tags, 18), 0);

	// A negative offset whose sum with the length wraps to the device's
	// start: no place on the device, and the last page stays as it was.
	u32 last = static_cast<u32>(rig.mtd.size / 512) - 1;
	// A copy, since a pointer into the cells would follow any change and compare equal. The last
	// page is the one that page number -1 becomes under the page mask 131071.
	std::vector<u8> last_before(rig.cells(last), rig.cells(last) + 512 + 16);
	ops.length = 512;
	ops.oob_buffer = nullptr;
	ops.oob_length = 0;
	EXPECT_EQ(mtd_oob_write(&rig.mtd, -512, &ops), -EINVAL) << "a write at -512";
	EXPECT_EQ(ops.done_length, 0u);
	EXPECT_EQ(std::vector<u8>(rig.cells(last), rig.cells(last) + 512 + 16), last_before) << "the last page";
	rd.length = 512;
	rd.oob_buffer = nullptr;
	rd.oob_length = 0;
	EXPECT_EQ(mtd_read_oob(&rig.mtd, -512, &rd), -EINVAL) << "a read at -512";
	EXPECT_EQ(rd.done_length, 0u);
	EXPECT_EQ(rig.chip.chip_state, NAND_STATE_READY) << "the controller was given back";
}

TEST(NandErase, ErasesStopAtBadBlocks)
{
	nand_rig rig;
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	std::vector<u8> zeros(512, 0);
	size_t done;
	ASSERT_EQ(mtd_write(&rig.mtd, 8 * BLOCK, 512, &done, zeros.data()), 0);
	ASSERT_EQ(mtd_write(&rig.mtd, 9 * BLOCK, 512, &done, zeros.data()), 0);

	// Marking: the block is erased and its two marker pages get 0x00 at
	// byte 5.
	EXPECT_EQ(mtd_block_markbad(&rig.mtd, 9 * BLOCK + 512), 0);
	// The address given was 512 bytes into the block; marking works on the whole block that
	// contains it.
	EXPECT_EQ(rig.cells(9 * 32)[0], 0xFF) << "erased first";
	EXPECT_EQ(rig.cells(9 * 32)[512 + 5], 0x00);
	EXPECT_EQ(rig.cells(9 * 32 + 1)[512 + 5], 0x00);
	EXPECT_EQ(rig.cells(9 * 32 + 2)[512 + 5], 0xFF);
	EXPECT_EQ(rig.mtd.ecc_counters.bad_blocks, 1u);
	EXPECT_EQ(mtd_block_isbad(&rig.mtd, 9 * BLOCK), 1);
	EXPECT_EQ(mtd_block_markbad(&rig.mtd, 9 * BLOCK), 0);
	EXPECT_EQ(rig.mtd.ecc_counters.bad_blocks, 1u) << "already bad: not counted again";

	nandtest::clear_log();
	mtd_erase_request req;
	// Blocks are erased in order and the bad one ends the run: block 8 is already gone when block
	// 9 fails. The page in the message is 9 x 32 = 288, or 0x120.
	EXPECT_EQ(erase(&rig.mtd, 8 * BLOCK, 2 * BLOCK, &req), -EIO);
	EXPECT_EQ(req.state, MTD_ERASE_FAILED);
	EXPECT_EQ(nandtest::log_text(), "nand: nand_erase_nand: attempt to erase a bad block at page 0x00000120\n");
	EXPECT_EQ(rig.cells(8 * 32)[0], 0xFF) << "the block before it is erased";

	// The next boot finds the marks.
	kfree(rig.chip.bad_block_table);
	// The table is dropped and rebuilt from the flash, so the scan can know block 9 only by the
	// markers written to its pages.
	rig.chip.bad_block_table = nullptr;
	nandtest::clear_log();
	EXPECT_EQ(nand_default_table_scan(&rig.mtd), 0);
	EXPECT_EQ(nandtest::log_text(), "Scanning device for bad blocks\nBad eraseblock 9 at 0x000000024000\n");

	EXPECT_EQ(erase(&rig.mtd, BLOCK + 1, BLOCK), -EINVAL) << "not on a block";
}

TEST(NandErase, FactoryMarksAndWornBlocks)
{
	sim::NandConfig config;
	config.bad = {37};
	config.worn = {12};
	nand_rig rig(config);
	nandtest::clear_log();
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	EXPECT_NE(nandtest::log_text().find("Scanning device for bad blocks\nBad eraseblock 37 at 0x000000094000\n"),
		  std::string::npos)
		<< nandtest::log_text();
	// The worn block is not counted: it carries no marker, and shows itself only when an erase or
	// a program fails.
	EXPECT_EQ(rig.mtd.ecc_counters.bad_blocks, 1u);
	EXPECT_EQ(mtd_block_isbad(&rig.mtd, 37 * BLOCK), 1);
	EXPECT_EQ(mtd_block_isbad(&rig.mtd, 36 * BLOCK), 0);

	mtd_erase_request req;
	// Covers blocks 11 and 12, and fail_address names the block that failed, not the start of the
	// request.
	EXPECT_EQ(erase(&rig.mtd, 11 * BLOCK, 2 * BLOCK, &req), -EIO);
	EXPECT_EQ(req.fail_address, 12ull * BLOCK);
	std::vector<u8> data = pattern(1024, 4);
	size_t done;
	// The first page is the last of block 11, the second the first of block 12. The count includes
	// only pages that were completed.
	EXPECT_EQ(mtd_write(&rig.mtd, 12 * BLOCK - 512, 1024, &done, data.data()), -EIO);
	EXPECT_EQ(done, 512u) << "the page before the worn block was written";
}

// A chip that never finishes a program or an erase: the wait times out
// with the ready bit clear, and the operation fails.
TEST(NandErase, AChipThatNeverFinishesFailsTheOperation)
{
	sim::NandConfig config;
	config.busy_at = 1;
	nand_rig rig(config);
	// The scan still succeeds with this setting; it is the program and the erase below that time
	// out.
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	std::vector<u8> data(512, 0x11);
	size_t done;
	nandtest::clear_log();
	EXPECT_EQ(mtd_write(&rig.mtd, 0, 512, &done, data.data()), -EIO);
	EXPECT_EQ(nandtest::log_text(), "nand: nand_wait_status: the chip did not become ready in 20 ms\n");
	EXPECT_EQ(done, 0u);
	EXPECT_EQ(erase(&rig.mtd, BLOCK, BLOCK), -EIO) << "and so does an erase";
}

TEST(NandPower, SuspendResumeAndShutdown)
{
	nand_rig rig;
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	EXPECT_EQ(rig.mtd.suspend(&rig.mtd), 0);
	EXPECT_EQ(rig.chip.chip_state, NAND_STATE_SUSPENDED);
	// A suspended chip stays the controller's owner, so other users of the bus wait until resume
	// releases it.
	EXPECT_EQ(rig.chip.controller->active, &rig.chip) << "the bus stays taken";
	rig.mtd.resume(&rig.mtd);
	EXPECT_EQ(rig.chip.chip_state, NAND_STATE_READY);
	nandtest::clear_log();
	// The chip is ready by now, so this resume changes nothing and only logs a message.
	rig.mtd.resume(&rig.mtd);
	EXPECT_EQ(nandtest::log_text(), "nand: nand_resume called for a chip which is not in suspended state\n");
	rig.mtd.sync(&rig.mtd);
	EXPECT_EQ(rig.chip.chip_state, NAND_STATE_READY);
	EXPECT_EQ(nand_set_read_retry_mode(&rig.mtd, 0), -EINVAL) << "no retry modes";
	// With a count of 2, mode 1 passes the range check that mode 0 failed with a count of 0, and
	// the call gets as far as reporting that it has no way to set the mode.
	rig.chip.read_retry_count = 2;
	EXPECT_EQ(nand_set_read_retry_mode(&rig.mtd, 1), -EOPNOTSUPP);
	u8 params[4];
	EXPECT_EQ(rig.chip.op_get_features(&rig.mtd, &rig.chip, 1, params), -EINVAL) << "no ONFI chip";
	// Comes last, as it leaves the chip in the shutdown state.
	rig.mtd.reboot(&rig.mtd);
	EXPECT_EQ(rig.chip.chip_state, NAND_STATE_SHUTDOWN);
}

// A second user of the bus sleeps until the first gives it back; a crash
// dump takes it without waiting and keeps it.
TEST(NandController, OneOwnerAtATime)
{
	nand_rig rig;
	ASSERT_EQ(rig.scan(nandtest::rb532_layout()), 0);
	nand_chip_info other = {};
	other.chip_state = NAND_STATE_READING;
	// Makes the bus look taken by another chip; no second task or device runs.
	rig.chip.controller->active = &other;
	int sleeps = 0;
	// Runs when the reader goes to sleep. Releasing the bus here is what lets the read go on once
	// it wakes.
	nandtest::other_task = [&] {
		sleeps++;
		rig.chip.controller->active = nullptr;  // the other task's release
	};
	u8 byte;
	size_t done;
	EXPECT_EQ(mtd_read(&rig.mtd, 0, 1, &done, &byte), 0);
	EXPECT_EQ(sleeps, 1);
	EXPECT_EQ(rig.chip.controller->active, nullptr) << "given back";

	rig.chip.controller->active = &other;
	std::vector<u8> data(512, 0x21);
	// The hook is still set, so a sleep would show up in the count.
	EXPECT_EQ(mtd_panic_write(&rig.mtd, 7 * 512, 512, &done, data.data()), 0);
	EXPECT_EQ(sleeps, 1) << "no wait";
	EXPECT_EQ(rig.cells(7)[0], 0x21);
	EXPECT_EQ(rig.chip.controller->active, &rig.chip) << "kept: the system goes down";
	// The hook is global and its lambda refers to locals of this test, so it must be cleared
	// before they go out of scope. The checks since it was set are EXPECTs, which do not return
	// early and skip this line.
	nandtest::other_task = nullptr;
}

TEST(NandTimings, ModesAndRefusals)
{
	const onfi_sdr_timing_set *m0 = onfi_async_timing_mode_to_sdr_timings(0);
	// An ASSERT, because m0 is dereferenced next and an error pointer must not be.
	ASSERT_FALSE(IS_ERR(m0));
	// Too large for 32 bits, so this field and the constant need 64.
	EXPECT_EQ(m0->tRST_max, 250000000000ull);
	EXPECT_EQ(m0->tWW_min, 100000u);
	EXPECT_EQ(onfi_async_timing_mode_to_sdr_timings(5)->tREA_max, 16000u);
	// Modes 0 to 5 exist. A number on either side of them gives an errno encoded in the pointer,
	// not null, so callers test with IS_ERR.
	EXPECT_EQ(PTR_ERR(onfi_async_timing_mode_to_sdr_timings(6)), -EINVAL);
	EXPECT_EQ(PTR_ERR(onfi_async_timing_mode_to_sdr_timings(-1)), -EINVAL);
}

}  // namespace
