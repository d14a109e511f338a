// Concatenated devices: the combined geometry, requests split at the
// banks' boundaries, erase regions when the banks' blocks differ, the
// worse of two ECC results, and banks that do not combine.
#include "mtd_fixture.h"

#include "mtd_concat.h"

namespace mtdtest {
namespace {

// Joins RAM-backed devices into one and checks the result against the banks' own memory. nor()
// makes a bank, combine() joins banks in the order given and keeps the new device for teardown,
// and the tests then issue mtd_* calls on it while looking into each bank's data directly.
// Positions count through the banks in order, so a bank starts at the summed size of those before
// it.
class Concat : public MtdTest {
protected:
	ram_mtd *nor(const char *name, u64 size, u32 erasesize)
	{
		ram_mtd_config config = {};
		config.name = name;
		config.size = size;
		config.erasesize = erasesize;
		config.writesize = 1;
		config.type = MTD_NORFLASH;
		config.plain_overwrite = true;
		ram_mtd *r = ram_mtd_create(&config);
		rams.push_back(r);
		return r;
	}

	mtd_device *combine(std::vector<mtd_device *> subs, const char *name = "combined")
	{
		mtd_device *c = mtd_concat_create(subs.data(), static_cast<int>(subs.size()), name);
		// A refused combination gives null, which goes back to the test unrecorded, so teardown
		// destroys real devices alone.
		if (c)
			made.push_back(c);
		return c;
	}

	void TearDown() override
	{
		// Combined devices go before the base class's teardown, while the banks they were built
		// from still exist.
		for (mtd_device *c : made)
			mtd_concat_destroy(c);
		MtdTest::TearDown();
	}

	std::vector<mtd_device *> made;
};

TEST_F(Concat, TwoUniformBanksReadAcrossTheBoundary)
{
	ram_mtd *a = nor("bank0", 8 << 20, 0x10000);
	ram_mtd *b = nor("bank1", 8 << 20, 0x10000);
	memset(a->data + (8 << 20) - 0x10000, 0xA5, 0x10000);
	memset(b->data, 0x5A, 0x10000);
	mtd_device *c = combine({&a->mtd, &b->mtd});
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->size, 16ull << 20);
	EXPECT_EQ(c->erasesize, 0x10000u);
	EXPECT_EQ(c->numeraseregions, 0);
	EXPECT_EQ(c->type, MTD_NORFLASH);
	// The literals are split after \x01 because a hex escape takes every hex digit that follows;
	// joined, the 5 would become part of the escape.
	EXPECT_TRUE(log_has("\x01" "5Concatenating MTD devices:\n\x01" "5(0): \"bank0\"\n\x01" "5(1): \"bank1\"\n"
			    "\x01" "5into device \"combined\"\n"));

	std::vector<u8> buf(0x20000);
	size_t done;
	ASSERT_EQ(mtd_read(c, (8 << 20) - 0x10000, buf.size(), &done, buf.data()), 0);
	EXPECT_EQ(done, 0x20000u);
	EXPECT_EQ(buf[0], 0xA5) << "the first 64 KiB from bank0";
	EXPECT_EQ(buf[0xFFFF], 0xA5);
	EXPECT_EQ(buf[0x10000], 0x5A) << "the next 64 KiB from bank1";
	EXPECT_EQ(buf[0x1FFFF], 0x5A);

	// A write across the boundary and an erase of the block after it.
	memset(buf.data(), 0x3C, 0x200);
	// 0x7FFF00 plus 0x200 ends at 0x800100, so each bank gets 0x100 bytes, the last of them at
	// bank1's 0xFF.
	ASSERT_EQ(mtd_write(c, (8 << 20) - 0x100, 0x200, &done, buf.data()), 0);
	EXPECT_EQ(done, 0x200u);
	EXPECT_EQ(a->data[(8 << 20) - 1], 0x3C);
	EXPECT_EQ(b->data[0xFF], 0x3C);
	mtd_erase_request req = {};
	req.device = c;
	req.address = 8 << 20;
	req.length = 0x10000;
	ASSERT_EQ(mtd_erase(c, &req), 0);
	EXPECT_EQ(req.state, MTD_ERASE_DONE);
	EXPECT_EQ(b->data[0], 0xFF);
	EXPECT_EQ(a->data[(8 << 20) - 1], 0x3C) << "bank0 untouched";
}

TEST_F(Concat, DifferentBlockSizesMakeEraseRegions)
{
	ram_mtd *a = nor("small", 4 << 20, 0x10000);
	ram_mtd *b = nor("large", 4 << 20, 0x20000);
	mtd_device *c = combine({&a->mtd, &b->mtd});
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->erasesize, 0x20000u) << "the largest";
	ASSERT_EQ(c->numeraseregions, 2);
	EXPECT_EQ(c->erase_regions[0].offset, 0u);
	EXPECT_EQ(c->erase_regions[0].erasesize, 0x10000u);
	EXPECT_EQ(c->erase_regions[0].numblocks, 64u);
	EXPECT_EQ(c->erase_regions[1].offset, 0x400000u);
	EXPECT_EQ(c->erase_regions[1].erasesize, 0x20000u);
	EXPECT_EQ(c->erase_regions[1].numblocks, 32u);

	mtd_erase_request req = {};
	req.device = c;
	// 0x410000 lies 0x10000 into the second bank: a whole block by the first region's size, half a
	// block by the second's. The check has to use the region the address falls in.
	req.address = 0x410000;
	req.length = 0x20000;
	EXPECT_EQ(mtd_erase(c, &req), -EINVAL) << "not on a 128 KiB boundary of the second region";
	// Runs from 0x3F0000 to 0x420000, one 64 KiB block and then one 128 KiB block. The start is no
	// multiple of c->erasesize (0x20000), yet it is valid in its own region.
	req.address = 0x3F0000;
	req.length = 0x30000;
	memset(a->data + 0x3F0000, 0, 0x10000);
	memset(b->data, 0, 0x20000);
	ASSERT_EQ(mtd_erase(c, &req), 0) << "the last small block and the first large one";
	EXPECT_EQ(a->data[0x3F0000], 0xFF);
	EXPECT_EQ(b->data[0x1FFFF], 0xFF);
}

TEST_F(Concat, UncorrectableWinsOverCorrected)
{
	ram_mtd *a = ram("nand0", 0x20000, 0x4000, 512, 16);
	ram_mtd *b = ram("nand1", 0x20000, 0x4000, 512, 16);
	mtd_device *c = combine({&a->mtd, &b->mtd});
	ASSERT_NE(c, nullptr);
	c->ecc_strength = 1;
	c->bitflip_threshold = 1;
	ram_mtd_fault flip = {RAM_MTD_OP_READ, 255, 0, 1, 0, 1, false};  // the first bank's last page
	ram_mtd_fault bad = {RAM_MTD_OP_READ, 0, 0, 1, -EBADMSG, 0, false};
	ASSERT_EQ(ram_mtd_add_fault(a, &flip), 0);
	ASSERT_EQ(ram_mtd_add_fault(b, &bad), 0);
	u8 buf[1024];
	size_t done;
	// Takes page 255 of nand0 and page 0 of nand1. With a threshold of 1 the corrected flip alone
	// would give -EUCLEAN; the failure in the second bank must replace it, and both counters still
	// move.
	EXPECT_EQ(mtd_read(c, 0x20000 - 512, sizeof(buf), &done, buf), -EBADMSG);
	EXPECT_EQ(done, sizeof(buf)) << "all the data delivered";
	EXPECT_EQ(c->ecc_counters.corrected_bits, 1u);
	EXPECT_EQ(c->ecc_counters.ecc_failures, 1u);
}

TEST_F(Concat, OobReadFillsTheBufferAcrossThreeBanks)
{
	ram_mtd *banks[3];
	for (int i = 0; i < 3; i++) {
		banks[i] = ram(i == 0 ? "o0" : i == 1 ? "o1" : "o2", 0x4000, 0x4000, 512, 16, 0);
		// The high digit of an OOB byte tells the bank and the low one the page modulo 16: bank
		// 0's page 31 holds 0x1F, bank 1's page 0 holds 0x20.
		for (u32 p = 0; p < 32; p++)
			memset(ram_mtd_page_oob(banks[i], p), 0x10 * (i + 1) + static_cast<int>(p % 16), 16);
	}
	mtd_device *c = combine({&banks[0]->mtd, &banks[1]->mtd, &banks[2]->mtd});
	ASSERT_NE(c, nullptr);
	// 34 pages with 544 OOB bytes: one page from the first bank, all 32 of the second, one from
	// the third.
	std::vector<u8> data(0x4000 + 1024), oob(data.size() / 512 * 16);
	mtd_oob_request req = {};
	req.mode = MTD_OPS_RAW;
	req.data_buffer = data.data();
	req.length = data.size();
	req.oob_buffer = oob.data();
	req.oob_length = oob.size();
	ASSERT_EQ(mtd_read_oob(c, 0x4000 - 512, &req), 0);
	EXPECT_EQ(req.done_length, data.size());
	EXPECT_EQ(req.oob_done_length, oob.size());
	EXPECT_EQ(oob[0], 0x10 + 31 % 16) << "the first bank's last page";
	EXPECT_EQ(oob[16], 0x20) << "then the second bank's pages, right after";
	EXPECT_EQ(oob[oob.size() - 16], 0x30) << "and the third bank's first page last";
}

TEST_F(Concat, DevicesThatDoNotCombine)
{
	ram_mtd *nand = ram("nand", 0x10000, 0x4000, 512, 16);
	ram_mtd *flash = nor("nor", 0x10000, 0x4000);
	EXPECT_EQ(combine({&nand->mtd, &flash->mtd}), nullptr);
	EXPECT_TRUE(log_has("Incompatible device type on \"nor\"\n"));

	ram_mtd *ro = ram("ro", 0x10000, 0x4000, 512, 16);
	ro->mtd.flags &= ~MTD_WRITABLE;
	ram_mtd *rw = ram("rw", 0x10000, 0x4000, 512, 16);
	mtd_device *c = combine({&ro->mtd, &rw->mtd});
	ASSERT_NE(c, nullptr) << "differing only in the writable flag";
	// The first bank lacks the flag, so the combined flags cannot be a plain copy of the first
	// bank's.
	EXPECT_TRUE(c->flags & MTD_WRITABLE);

	ram_mtd *wide = ram("wide", 0x10000, 0x4000, 2048, 64);
	EXPECT_EQ(combine({&rw->mtd, &wide->mtd}), nullptr);
	EXPECT_TRUE(log_has("Incompatible OOB or ECC data on \"wide\"\n"));
}

}  // namespace
}  // namespace mtdtest
