// The bad-block table: the factory markers a scan sees, and the tables on
// flash (main and mirror with versions): created on a fresh chip, found
// and read at the next start, rewritten when a block goes bad, replaced
// when unreadable or older, and refused room.
#include "nand_fixture.h"

#include <cstring>
#include <string>

#include "slab.h"

namespace {

using namespace quarn;
using nandtest::nand_rig;

constexpr u32 BLOCK = 16384;
constexpr int MAIN_PAGE = 4095 * 32, MIRROR_PAGE = 4094 * 32;

// The next start: the memory table is built again from the flash.
int rescan(nand_rig &rig)
{
	kfree(rig.chip.bad_block_table);
	rig.chip.bad_block_table = nullptr;
	nandtest::clear_log();
	return nand_default_table_scan(&rig.mtd);
}

int scan_with_table(nand_rig &rig, u32 table_options = BBT_OPT_USE_FLASH)
{
	rig.chip.table_options = table_options;
	nandtest::clear_log();
	return rig.scan();
}

TEST(NandBbt, MarkersInTheSecondPageCountWhereTheChipPutsThem)
{
	nand_rig rig;
	ASSERT_EQ(rig.scan(), 0);
	const u8 zero = 0;
	mtd_oob_request ops = {};
	ops.mode = MTD_OPS_PLACE_OOB;
	ops.oob_offset = 5;
	ops.oob_length = 1;
	ops.oob_buffer = const_cast<u8 *>(&zero);
	ASSERT_EQ(mtd_oob_write(&rig.mtd, 50 * BLOCK + 512, &ops), 0);
	EXPECT_EQ(rescan(rig), 0);
	EXPECT_EQ(nandtest::log_text(), "Scanning device for bad blocks\nBad eraseblock 50 at 0x0000000c8000\n");
	rig.chip.marker_pattern_descr->options &= ~BBT_OPT_SCAN_SECOND_PAGE;
	EXPECT_EQ(rescan(rig), 0);
	EXPECT_EQ(nandtest::log_text(), "Scanning device for bad blocks\n") << "the first page alone";
	EXPECT_EQ(mtd_block_isbad(&rig.mtd, 50 * BLOCK), 0);
}

// The pages a scan checks: the first, the first two, the last or the
// last two of every block, each with its own OOB area.
TEST(NandBbt, MarkersAreSeenInTheCheckedPagesAlone)
{
	nand_rig rig;
	ASSERT_EQ(rig.scan(), 0);
	const int marked_pages[] = {0, 1, 2, 30, 31};  // one in each of blocks 40 to 44
	const u8 zero = 0;
	for (u32 i = 0; i < 5; i++) {
		mtd_oob_request ops = {};
		ops.mode = MTD_OPS_PLACE_OOB;
		ops.oob_offset = 5;
		ops.oob_length = 1;
		ops.oob_buffer = const_cast<u8 *>(&zero);
		ASSERT_EQ(mtd_oob_write(&rig.mtd, (40 + i) * BLOCK + marked_pages[i] * 512u, &ops), 0);
	}
	struct {
		bool second, last;
		const char *bad;  // of the blocks 40 to 44
	} cases[] = {
		{false, false, "10000"},
		{true, false, "11000"},
		{false, true, "00001"},
		{true, true, "00011"},
	};
	for (const auto &c : cases) {
		u32 &descr = rig.chip.marker_pattern_descr->options;
		descr = c.second ? descr | BBT_OPT_SCAN_SECOND_PAGE : descr & ~BBT_OPT_SCAN_SECOND_PAGE;
		rig.chip.table_options = c.last ? rig.chip.table_options | BBT_OPT_SCAN_LAST_PAGE
						: rig.chip.table_options & ~BBT_OPT_SCAN_LAST_PAGE;
		ASSERT_EQ(rescan(rig), 0);
		std::string bad;
		for (u32 i = 0; i < 5; i++)
			bad += mtd_block_isbad(&rig.mtd, (40 + i) * BLOCK) ? '1' : '0';
		EXPECT_EQ(bad, c.bad) << "second page " << c.second << ", last page " << c.last;
	}
}

TEST(NandBbt, AFreshChipGetsBothTables)
{
	nand_rig rig;
	ASSERT_EQ(scan_with_table(rig), 0);
	EXPECT_NE(nandtest::log_text().find("Bad block table not found for chip 0\n"
					   "Bad block table not found for chip 0\n"
					   "Scanning device for bad blocks\n"
					   "Bad block table written to 0x000003ffc000, version 0x01\n"
					   "Bad block table written to 0x000003ff8000, version 0x01\n"),
		  std::string::npos)
		<< nandtest::log_text();
	const u8 *main_oob = rig.cells(MAIN_PAGE) + 512;
	EXPECT_EQ(memcmp(main_oob + 8, "Bbt0", 4), 0);
	EXPECT_EQ(main_oob[12], 0x01);
	EXPECT_EQ(memcmp(rig.cells(MIRROR_PAGE) + 512 + 8, "1tbB", 4), 0);
	EXPECT_EQ(rig.cells(MAIN_PAGE)[0], 0xFF) << "all blocks good";
	for (u32 b = 4092; b < 4096; b++)
		EXPECT_EQ(mtd_block_isreserved(&rig.mtd, b * BLOCK), 1) << b;
	EXPECT_EQ(mtd_block_isreserved(&rig.mtd, 4091 * BLOCK), 0);

	// The tables' blocks resist the erase method, not the table code.
	mtd_erase_request req = {};
	req.device = &rig.mtd;
	req.address = 4095ull * BLOCK;
	req.length = BLOCK;
	EXPECT_EQ(mtd_erase(&rig.mtd, &req), -EIO);
	EXPECT_EQ(nand_erase_nand(&rig.mtd, &req, 1), 0);
}

TEST(NandBbt, TablesAreFoundReadAndRewrittenWhenABlockGoesBad)
{
	nand_rig rig;
	ASSERT_EQ(scan_with_table(rig), 0);
	EXPECT_EQ(rescan(rig), 0);
	EXPECT_EQ(nandtest::log_text(), "Bad block table found at page 131040, version 0x01\n"
					"Bad block table found at page 131008, version 0x01\n")
		<< "equal versions: the main table is read, nothing written";

	nandtest::clear_log();
	EXPECT_EQ(mtd_block_markbad(&rig.mtd, 100 * BLOCK), 0);
	EXPECT_EQ(nandtest::log_text(), "Bad block table written to 0x000003ffc000, version 0x02\n"
					"Bad block table written to 0x000003ff8000, version 0x02\n");
	EXPECT_EQ(rig.cells(MAIN_PAGE)[100 / 4], 0xFE) << "block 100's field (bits 0-1) is 10, worn out";

	EXPECT_EQ(rescan(rig), 0);
	EXPECT_NE(nandtest::log_text().find("nand_read_bbt: bad block at 0x000000190000\n"), std::string::npos)
		<< nandtest::log_text();
	EXPECT_EQ(mtd_block_isbad(&rig.mtd, 100 * BLOCK), 1);
}

TEST(NandBbt, TheNewerTableWinsAcrossTheWrap)
{
	struct {
		const char *protects;
		u8 main_before, mirror_before;  // versions before a marking raises both
		const char *written;
	} cases[] = {
		{"main 5, mirror 4", 4, 3, "Bad block table written to 0x000003ff8000, version 0x05\n"},
		{"main 0x01 is newer than mirror 0xFF", 0x00, 0xFE,
		 "Bad block table written to 0x000003ff8000, version 0x01\n"},
		{"mirror 7, main 6", 5, 6, "Bad block table written to 0x000003ffc000, version 0x07\n"},
	};
	for (const auto &c : cases) {
		nand_rig rig;
		ASSERT_EQ(scan_with_table(rig), 0) << c.protects;
		// The two written with the versions asked: a marking adds one to each.
		rig.chip.main_table_descr->versions[0] = c.main_before;
		rig.chip.mirror_table_descr->versions[0] = c.mirror_before;
		ASSERT_EQ(nand_mark_bad_in_table(&rig.mtd, 7 * BLOCK), 0) << c.protects;
		EXPECT_EQ(rescan(rig), 0) << c.protects;
		EXPECT_NE(nandtest::log_text().find(c.written), std::string::npos) << c.protects << "\n"
										   << nandtest::log_text();
	}
}

TEST(NandBbt, AnUnreadableMainTableIsReplacedFromTheMirror)
{
	sim::NandConfig config;
	config.flips = {{MAIN_PAGE, 0, 0}, {MAIN_PAGE, 1, 1}};  // two flips in step 0 of the table's page
	nand_rig rig(config);
	ASSERT_EQ(scan_with_table(rig), 0);
	EXPECT_EQ(rescan(rig), 0);
	std::string log = nandtest::log_text();
	EXPECT_NE(log.find("nand_bbt: ECC error in BBT at 0x000003ffc000\n"), std::string::npos) << log;
	EXPECT_NE(log.find("Bad block table written to 0x000003ffc000, version 0x01\n"), std::string::npos) << log;
}

TEST(NandBbt, NoRoomForATable)
{
	sim::NandConfig config;
	config.bad = {4092, 4093, 4094, 4095};
	nand_rig rig(config);
	EXPECT_EQ(scan_with_table(rig), -ENOSPC);
	EXPECT_NE(nandtest::log_text().find("No space left to write bad block table\n"), std::string::npos)
		<< nandtest::log_text();
}

// The descriptors keep eight tables: a ninth chip refuses the tables
// before anything is read or written.
TEST(NandBbt, NineChipsAreTooManyForTablesPerChip)
{
	nand_rig rig;
	ASSERT_EQ(rig.scan(), 0);
	rig.chip.chip_count = 9;
	rig.chip.table_options = BBT_OPT_USE_FLASH;
	EXPECT_EQ(rescan(rig), -EINVAL);
	EXPECT_EQ(nandtest::log_text(), "nand_bbt: a table per chip serves at most 8 chips, not 9\n");
	const bbt_descriptor *main = rig.chip.main_table_descr;
	EXPECT_EQ(main->pattern_offset, 8) << "nothing written past the per-chip arrays";
	EXPECT_EQ(main->pattern_length, 4);
	EXPECT_EQ(rig.chip.bad_block_table, nullptr);
	rig.chip.chip_count = 1;
}

TEST(NandBbt, TablesInTheData)
{
	nand_rig rig;
	ASSERT_EQ(scan_with_table(rig, BBT_OPT_USE_FLASH | BBT_OPT_NO_OOB), 0);
	EXPECT_EQ(memcmp(rig.cells(MAIN_PAGE), "Bbt0\x01", 5), 0) << "pattern and version first";
	EXPECT_EQ(rig.cells(MAIN_PAGE)[5], 0xFF) << "then the body";
	EXPECT_EQ(mtd_block_markbad(&rig.mtd, 9 * BLOCK), 0);
	EXPECT_EQ(rig.cells(MAIN_PAGE)[5 + 2], 0xFB) << "block 9 (bits 2-3) worn out";
	EXPECT_EQ(rescan(rig), 0);
	EXPECT_NE(nandtest::log_text().find("Bad block table found at page 131040, version 0x02\n"), std::string::npos)
		<< nandtest::log_text();
	EXPECT_EQ(mtd_block_isbad(&rig.mtd, 9 * BLOCK), 1);
}

}  // namespace
