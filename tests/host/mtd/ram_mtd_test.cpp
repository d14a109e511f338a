// The RAM test chip itself: cells that programs only clear, erase by
// block, OOB placement in the three modes, bad blocks, and faults that
// repeat exactly from a seed.
#include "mtd_fixture.h"

namespace mtdtest {
namespace {

using RamChip = MtdTest;

TEST_F(RamChip, ProgramsClearBitsAndEraseSetsThemAgain)
{
	// Four blocks of 0x4000 bytes, each of 32 pages of 512 bytes, with 16 OOB bytes a page.
	ram_mtd *r = ram("chip", 0x10000, 0x4000, 512, 16);
	u8 page[512], back[512];
	size_t done;
	memset(page, 0xF0, sizeof(page));
	ASSERT_EQ(mtd_write(&r->mtd, 512, 512, &done, page), 0);
	memset(page, 0x3C, sizeof(page));
	ASSERT_EQ(mtd_write(&r->mtd, 512, 512, &done, page), 0);
	ASSERT_EQ(mtd_read(&r->mtd, 512, 512, &done, back), 0);
	// Programming can turn ones into zeros but not back, so the cell holds the AND of both writes:
	// 0xF0 & 0x3C = 0x30.
	EXPECT_EQ(back[0], 0x30) << "the second program only cleared more bits";
	EXPECT_EQ(mtd_write(&r->mtd, 100, 512, &done, page), -EINVAL) << "pages only";
	// The refused write must not reach the cells either, which is why the program count stays at
	// 2.
	EXPECT_EQ(r->counts.page_programs, 2u);

	mtd_erase_request req = {};
	req.device = &r->mtd;
	req.length = 0x4000;
	ASSERT_EQ(mtd_erase(&r->mtd, &req), 0);
	EXPECT_EQ(req.state, MTD_ERASE_DONE);
	ASSERT_EQ(mtd_read(&r->mtd, 512, 512, &done, back), 0);
	EXPECT_EQ(back[0], 0xFF);
	// The length is still one whole block, so the refusal comes from the unaligned address alone.
	req.address = 0x100;
	EXPECT_EQ(mtd_erase(&r->mtd, &req), -EINVAL) << "blocks only";
	EXPECT_EQ(req.state, MTD_ERASE_FAILED);
}

TEST_F(RamChip, OobModesPlaceAutoAndRaw)
{
	ram_mtd *r = ram("chip", 0x10000, 0x4000, 512, 16);
	EXPECT_EQ(r->mtd.oob_available, 8u) << "the 16-byte default layout frees bytes 8-15";
	u8 tags[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	mtd_oob_request ops = {};
	ops.mode = MTD_OPS_AUTO_OOB;
	ops.oob_buffer = tags;
	ops.oob_length = 10;
	ASSERT_EQ(mtd_oob_write(&r->mtd, 0, &ops), 0);
	EXPECT_EQ(ops.oob_done_length, 10u);
	// Ten tags meet eight free bytes a page: tags 1 to 8 fill bytes 8 to 15 of page 0, and tags 9
	// and 10 go to bytes 8 and 9 of page 1.
	EXPECT_EQ(ram_mtd_page_oob(r, 0)[8], 1);
	EXPECT_EQ(ram_mtd_page_oob(r, 0)[15], 8);
	EXPECT_EQ(ram_mtd_page_oob(r, 1)[9], 10) << "the rest in the next page's free bytes";

	u8 raw[16];
	mtd_oob_request rd = {};
	rd.mode = MTD_OPS_PLACE_OOB;
	rd.oob_buffer = raw;
	rd.oob_length = 8;
	rd.oob_offset = 8;
	ASSERT_EQ(mtd_read_oob(&r->mtd, 0, &rd), 0);
	EXPECT_EQ(raw[0], 1);
	EXPECT_EQ(raw[7], 8);
	// Offset 16 equals the OOB size, so no byte is left to read.
	rd.oob_offset = 16;
	EXPECT_EQ(mtd_read_oob(&r->mtd, 0, &rd), -EINVAL);
	rd.mode = 7;
	rd.oob_offset = 0;
	EXPECT_EQ(mtd_read_oob(&r->mtd, 0, &rd), -EINVAL);
}

TEST_F(RamChip, ReadFaultsAndBitFlips)
{
	ram_mtd *r = ram("chip", 0x10000, 0x4000, 512, 16);
	u8 buf[1024];
	size_t done;
	ram_mtd_fault flips = {RAM_MTD_OP_READ, 1, 0, 1, 0, 1, false};
	ram_mtd_add_fault(r, &flips);
	// One flipped bit is within what ECC corrects: the read succeeds but reports -EUCLEAN, and
	// corrected_bits rises by one.
	EXPECT_EQ(mtd_read(&r->mtd, 0, 1024, &done, buf), -EUCLEAN);
	EXPECT_EQ(r->mtd.ecc_counters.corrected_bits, 1u);
	EXPECT_EQ(mtd_read(&r->mtd, 0, 1024, &done, buf), 0) << "once only";

	ram_mtd_fault later = {RAM_MTD_OP_READ, RAM_MTD_ANY_UNIT, 2, 1, -EIO, 0, false};
	ram_mtd_add_fault(r, &later);
	// Faults count page reads, not calls. This 1024-byte read uses up the two pages that pass, so
	// the next call fails on its first page and reports 0 bytes done.
	EXPECT_EQ(mtd_read(&r->mtd, 0, 1024, &done, buf), 0) << "the first two reads pass";
	EXPECT_EQ(mtd_read(&r->mtd, 0, 1024, &done, buf), -EIO);
	EXPECT_EQ(done, 0u);

	ram_mtd_fault bad = {RAM_MTD_OP_READ, 0, 0, -1, -EBADMSG, 0, false};
	ram_mtd_add_fault(r, &bad);
	EXPECT_EQ(mtd_read(&r->mtd, 0, 512, &done, buf), -EBADMSG);
	EXPECT_EQ(done, 512u) << "delivered as read";
	int flipped = 0;
	// Nothing was programmed, so a correct byte is 0xFF, and the XOR leaves one set bit for each
	// wrong one.
	for (int i = 0; i < 512; i++)
		flipped += __builtin_popcount(buf[i] ^ 0xFF);
	EXPECT_EQ(flipped, 1);
	EXPECT_EQ(r->mtd.ecc_counters.ecc_failures, 1u);
}

TEST_F(RamChip, TornProgramsAndRandomFlipsRepeatFromTheSeed)
{
	// The chip is made and destroyed inside the run, so no state but the seed can carry over from
	// one run to the next.
	auto run = [](u32 seed) {
		ram_mtd *r = make_ram("chip", 0x10000, 0x4000, 512, 16, 1, seed);
		ram_mtd_set_rates(r, 3, 0);
		ram_mtd_fault torn = {RAM_MTD_OP_PROGRAM, 2, 0, 1, -EIO, 0, true};
		ram_mtd_add_fault(r, &torn);
		u8 zeros[2048] = {}, buf[512];
		size_t done;
		std::string trace;
		// Four pages are written and the fault hits page 2. Pages 0 and 1 are complete, hence the
		// 1024 bytes done.
		trace += std::to_string(mtd_write(&r->mtd, 0, sizeof(zeros), &done, zeros));
		trace += " done " + std::to_string(done);
		// How far the torn page got depends on the seed. The value is not asserted by itself; it
		// goes into the trace and must repeat there.
		int programmed = 0;
		for (int i = 0; i < 512; i++)
			programmed += ram_mtd_page(r, 2)[i] == 0;
		trace += " torn " + std::to_string(programmed);
		for (int i = 0; i < 8; i++)
			trace += " " + std::to_string(mtd_read(&r->mtd, 0, 512, &done, buf));
		ram_mtd_destroy(r);
		return trace;
	};
	std::string a = run(7), b = run(7);
	EXPECT_EQ(a, b);
	EXPECT_EQ(a.rfind("-5 done 1024 torn ", 0), 0u) << a;
	EXPECT_NE(a.find("-135"), std::string::npos) << a;
	EXPECT_NE(run(8), a) << "another seed, another run";
}

TEST_F(RamChip, BadBlocksRefuseErasureAndCount)
{
	ram_mtd *r = ram("chip", 0x10000, 0x4000, 512, 16);
	ram_mtd_set_bad(r, 2);
	EXPECT_EQ(mtd_block_isbad(&r->mtd, 0x8000), 1);
	EXPECT_EQ(mtd_block_isbad(&r->mtd, 0x4000), 0);
	EXPECT_EQ(mtd_block_markbad(&r->mtd, 0x4000), 0);
	EXPECT_EQ(mtd_block_isbad(&r->mtd, 0x4000), 1);
	// Marking through the MTD call and through the chip's own helper both count, one block each.
	EXPECT_EQ(r->mtd.ecc_counters.bad_blocks, 2u);
	mtd_erase_request req = {};
	req.device = &r->mtd;
	req.length = 0x10000;
	EXPECT_EQ(mtd_erase(&r->mtd, &req), -EIO);
	// Erasure starts at block 0, which succeeds, and stops at bad block 1, at 0x4000. That leaves
	// one erase counted, and blocks 2 and 3 are not tried.
	EXPECT_EQ(req.fail_address, 0x4000u);
	EXPECT_EQ(r->counts.block_erases, 1u);
	ram_mtd_set_reserved(r, 3);
	EXPECT_EQ(mtd_block_isreserved(&r->mtd, 0xC000), 1);
}

}  // namespace
}  // namespace mtdtest
