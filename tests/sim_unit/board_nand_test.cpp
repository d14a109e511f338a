// The NAND flash model through its bus as the kernel drives it: commands
// and addresses under the latch lines, the page register, programs and
// erases on the cells, the image file, the ready line and the faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "board_fake_context.h"

namespace sim {
namespace {

// The bus of one chip, with its ready line recorded.
struct Bus {
	FakeContext ctx;
	std::vector<bool> ready_changes;
	// Declared last because members are built in order: the chip takes ctx, and its callback
	// appends to ready_changes, so both must exist first.
	NandFlash chip;

	// The callback captures this, so a Bus has to stay where it was built; a copied or moved one
	// would report into the old object.
	explicit Bus(const NandConfig &config = {})
		: chip(ctx, config, [this](bool level) { ready_changes.push_back(level); })
	{
	}

	void cmd(u8 c)
	{
		// The latch lines decide how the chip takes a byte: with CLE up it is a command, with ALE
		// up an address cycle, with both down data. Lines go back to 0 afterwards so that the next
		// plain access moves data.
		chip.set_lines(NandFlash::kLatchCle);
		chip.write(0, c, 1);
		chip.set_lines(0);
	}
	void addr(std::vector<u8> bytes)
	{
		chip.set_lines(NandFlash::kLatchAle);
		for (u8 b : bytes)
			chip.write(0, b, 1);
		chip.set_lines(0);
	}
	void data(const std::vector<u8> &bytes)
	{
		for (u8 b : bytes)
			chip.write(0, b, 1);
	}
	std::vector<u8> read(size_t n)
	{
		std::vector<u8> out;
		for (size_t i = 0; i < n; i++)
			out.push_back(static_cast<u8>(chip.read(0, 1)));
		return out;
	}
	u8 status()
	{
		// The command switches the chip's output to the status byte, so a test that wants page
		// data afterwards starts a new read. In the result, 0x80 means not write-protected, 0x40
		// ready and 0x01 failed: 0xC0 is success, 0xC1 a failed operation.
		cmd(0x70);
		return read(1)[0];
	}
	// Small pages: one column cycle, three page cycles.
	void small_read(u8 pointer, u8 column, u32 page)
	{
		// A column cycle has 8 bits and cannot span 528 bytes, so the pointer command picks the
		// area: 0x00 starts at byte 0, 0x01 at 256 and 0x50 at the spare area, 512.
		cmd(pointer);
		addr({column, static_cast<u8>(page), static_cast<u8>(page >> 8), static_cast<u8>(page >> 16)});
	}
	void small_program(u8 pointer, u8 column, u32 page, const std::vector<u8> &bytes)
	{
		// The pointer must come before 0x80, since it sets where the column counts from. The data
		// then fills the page register, and the cells change at 0x10.
		cmd(pointer);
		cmd(0x80);
		addr({column, static_cast<u8>(page), static_cast<u8>(page >> 8), static_cast<u8>(page >> 16)});
		data(bytes);
		cmd(0x10);
	}
	void erase(u32 page, u32 cycles = 3)
	{
		// The argument is a page number, not a block number, sent low byte first. Large chips take
		// two cycles: page 448 goes out as 0xC0, 0x01.
		cmd(0x60);
		std::vector<u8> a;
		for (u32 i = 0; i < cycles; i++)
			a.push_back(static_cast<u8>(page >> (8 * i)));
		addr(a);
		cmd(0xD0);
	}
};

std::string temp_path(const char *tag)
{
	return ::testing::TempDir() + "nand_" + tag + "_" + std::to_string(getpid()) + ".img";
}

TEST(NandChip, ReadIdOfEitherChip)
{
	Bus small;
	small.cmd(0x90);
	small.addr({0x00});
	// Six reads of a four-byte ID show that the output wraps to its start.
	EXPECT_EQ(small.read(6), (std::vector<u8>{0xEC, 0x76, 0x5A, 0x3F, 0xEC, 0x76})) << "repeats its ID";
	NandConfig large;
	large.large = true;
	Bus big(large);
	big.cmd(0x90);
	big.addr({0x00});
	EXPECT_EQ(big.read(4), (std::vector<u8>{0xEC, 0xF1, 0x00, 0x15}));
	EXPECT_EQ(small.chip.geometry().image_bytes(), 69206016u) << "131072 pages of 528 bytes";
	EXPECT_EQ(big.chip.geometry().image_bytes(), 65536u * 2112u);
}

TEST(NandChip, ProgramsAndIntoTheCellsAndEraseSetsTheBlock)
{
	Bus b;
	EXPECT_EQ(b.status(), 0xC0) << "ready, not write-protected";
	b.small_program(0x00, 0, 40, {0xF0, 0x3C});
	// The second program sends 0x3F over 0xF0, and the cells keep the AND of both, 0x30. 0xFF
	// leaves the neighbouring 0x3C alone.
	b.small_program(0x00, 0, 40, {0x0F | 0x30, 0xFF});
	b.small_read(0x00, 0, 40);
	EXPECT_EQ(b.read(3), (std::vector<u8>{0x30, 0x3C, 0xFF})) << "a program only clears bits";
	// The second half and the spare area through their pointers.
	b.small_program(0x01, 4, 40, {0x11});
	// Column 15 is the last spare byte, cell 527, so the second read below already lies past the
	// page.
	b.small_program(0x50, 15, 40, {0x22});
	b.small_read(0x01, 4, 40);
	EXPECT_EQ(b.read(1)[0], 0x11);
	b.small_read(0x50, 15, 40);
	EXPECT_EQ(b.read(2), (std::vector<u8>{0x22, 0xFF})) << "past the spare: no more cells";
	EXPECT_EQ(b.chip.page_cells(40)[256 + 4], 0x11);
	EXPECT_EQ(b.chip.page_cells(40)[512 + 15], 0x22);

	// With 32 pages to a block, page 32 opens block 1, which runs to page 63 and so includes page
	// 40.
	b.erase(32);
	EXPECT_EQ(b.status(), 0xC0);
	for (u32 i = 0; i < 528; i++)
		ASSERT_EQ(b.chip.page_cells(40)[i], 0xFF) << i;
	// The three reads are the small_read calls; fetching the status is not counted.
	EXPECT_EQ(b.chip.stats_line(), "nand reads=3 programs=4 erases=1");
	EXPECT_TRUE(b.ready_changes == std::vector<bool>{true}) << "no timing: never busy";
}

TEST(NandChip, LargePagesChangeColumnsInsideThePage)
{
	NandConfig config;
	config.large = true;
	Bus b(config);
	// Program 2 bytes at column 100, then 1 more at 2048 (the spare).
	b.cmd(0x80);
	// Large pages take two column cycles and two page cycles, low byte first: column 100, page 7.
	b.addr({100, 0, 7, 0});
	b.data({0xAB, 0xCD});
	// 0x85 moves the column within the page being loaded and keeps the bytes already sent. 0x00,
	// 0x08 is column 0x0800, or 2048, and the single 0x10 then programs both pieces.
	b.cmd(0x85);
	b.addr({0x00, 0x08});
	b.data({0x5A});
	b.cmd(0x10);
	b.cmd(0x00);
	b.addr({100, 0, 7, 0});
	b.cmd(0x30);
	EXPECT_EQ(b.read(2), (std::vector<u8>{0xAB, 0xCD}));
	// 0x05 and 0xE0 do the same for output: they move the column in the page already read, with no
	// second page read.
	b.cmd(0x05);
	b.addr({0x00, 0x08});
	b.cmd(0xE0);
	EXPECT_EQ(b.read(1)[0], 0x5A);
	// Page 448 is the first of block 7 at 64 pages to a block. Had the chip taken the address for
	// a block number or used 32-page blocks, this check and the next would not both hold.
	b.erase(7 * 64, 2);
	EXPECT_EQ(b.chip.page_cells(7)[100], 0xAB) << "page 7 lies in block 0, not 7";
	b.erase(7, 2);
	EXPECT_EQ(b.chip.page_cells(7)[100], 0xFF);
}

TEST(NandChip, TheImageIsCreatedErasedAndWrittenThrough)
{
	std::string path = temp_path("image");
	// A file left from an earlier run would be opened instead of created, and the bad-block marks
	// would be missing.
	unlink(path.c_str());
	{
		NandConfig config;
		config.image = path;
		config.bad = {37};
		Bus b(config);
		std::string error;
		ASSERT_TRUE(b.chip.start(&error)) << error;
		b.small_program(0x00, 0, 3, {0x42});
	}
	std::ifstream in(path, std::ios::binary | std::ios::ate);
	ASSERT_EQ(static_cast<u64>(in.tellg()), 69206016u);
	std::vector<char> bytes(69206016);
	in.seekg(0);
	in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	EXPECT_EQ(static_cast<u8>(bytes[3 * 528]), 0x42) << "page 3's first byte";
	EXPECT_EQ(static_cast<u8>(bytes[3 * 528 + 1]), 0xFF);
	// Block 37 starts at page 1184; column 517 is the sixth spare byte, where the mark sits. The
	// ull suffix keeps the product in 64 bits.
	u64 marker = 37ull * 32 * 528 + 512 + 5;
	EXPECT_EQ(static_cast<u8>(bytes[marker]), 0x00) << "factory mark, page 0 of block 37";
	EXPECT_EQ(static_cast<u8>(bytes[marker + 528]), 0x00) << "and page 1";
	EXPECT_EQ(static_cast<u8>(bytes[marker + 2 * 528]), 0xFF);

	// The next run sees the cells; a marked image stays as it is.
	{
		NandConfig config;
		config.image = path;
		// A different block than in the first run shows that the option has no effect on an
		// existing image, apart from one log line.
		config.bad = {38};
		Bus b(config);
		std::string error;
		ASSERT_TRUE(b.chip.start(&error)) << error;
		EXPECT_EQ(b.chip.page_cells(3)[0], 0x42);
		EXPECT_EQ(b.chip.page_cells(38 * 32)[517], 0xFF) << "--nand-bad marks new images only";
		ASSERT_EQ(b.ctx.logs.size(), 1u);
	}
	// The other chip refuses the image.
	{
		NandConfig config;
		config.image = path;
		// The large chip needs 65536 pages of 2112 bytes, so the size on disk does not match, and
		// the error names the size found.
		config.large = true;
		Bus b(config);
		std::string error;
		EXPECT_FALSE(b.chip.start(&error));
		EXPECT_NE(error.find("69206016 bytes"), std::string::npos) << error;
	}
	unlink(path.c_str());
}

TEST(NandChip, WornBlocksAndCountedFailuresFailTheirOperations)
{
	NandConfig config;
	config.worn = {2};
	// Operations count from 1, programs and erases separately. The program refused by worn block
	// 2, pages 64 to 95, still counts as the first, so the one that fails by number is the first
	// write to page 1.
	config.fail_programs = {2};
	config.fail_erases = {1};
	Bus b(config);
	b.small_program(0x00, 0, 64, {0x00});
	EXPECT_EQ(b.status(), 0xC1) << "block 2 is worn";
	EXPECT_EQ(b.chip.page_cells(64)[0], 0xFF);
	b.small_program(0x00, 0, 1, {0x00});
	EXPECT_EQ(b.status(), 0xC1) << "the second program of the run";
	b.small_program(0x00, 0, 1, {0x00});
	EXPECT_EQ(b.status(), 0xC0);
	EXPECT_EQ(b.chip.page_cells(1)[0], 0x00);
	// Page 1 holds 0x00 from the successful program, so a failed erase can be seen to leave its
	// cells alone.
	b.erase(0);
	EXPECT_EQ(b.status(), 0xC1) << "the first erase";
	EXPECT_EQ(b.chip.page_cells(1)[0], 0x00);
	b.erase(0);
	EXPECT_EQ(b.status(), 0xC0);
	b.cmd(0xFF);
	EXPECT_EQ(b.status(), 0xC0);
}

TEST(NandChip, FlipsAreInEveryReadOrSeeded)
{
	NandConfig config;
	// Page 5, byte 0x53, bit 5: an erased 0xFF with 0x20 flipped reads as 0xDF.
	config.flips = {{5, 0x53, 5}};
	Bus b(config);
	for (int i = 0; i < 2; i++) {
		b.small_read(0x00, 0x53, 5);
		EXPECT_EQ(b.read(1)[0], 0xDF) << "bit 5 of byte 0x53, read " << i;
	}
	EXPECT_EQ(b.chip.page_cells(5)[0x53], 0xFF) << "the cells keep their bits";

	// The same seed flips the same reads.
	auto flipped_reads = [](u64 seed) {
		NandConfig c;
		c.flip_rate = 4;
		c.seed = seed;
		Bus r(c);
		std::string pattern;
		for (int i = 0; i < 32; i++) {
			r.small_read(0x00, 0, 9);
			std::vector<u8> page = r.read(512);
			int changed = 0;
			// Page 9 was never programmed, so a byte other than 0xFF must be a flip. The pattern
			// gets one digit per read, 1 if the read had flips.
			for (u8 v : page)
				changed += v != 0xFF;
			pattern += changed ? '1' : '0';
		}
		return pattern;
	};
	std::string a = flipped_reads(7);
	EXPECT_EQ(a, flipped_reads(7));
	// This and the next two checks depend on the random sequence: seeds 7 and 8 must differ within
	// 32 reads, and seed 7 must give both hit and clean reads.
	EXPECT_NE(a, flipped_reads(8));
	EXPECT_NE(a.find('1'), std::string::npos);
	EXPECT_NE(a.find('0'), std::string::npos);
}

TEST(NandChip, ABusyChipNeverBecomesReady)
{
	NandConfig config;
	// Programs and erases share this count: the program is operation 1 and completes, the erase is
	// operation 2 and hangs.
	config.busy_at = 2;
	Bus b(config);
	b.small_program(0x00, 0, 0, {0x01});
	b.erase(32);
	EXPECT_FALSE(b.chip.ready());
	EXPECT_EQ(b.ready_changes.back(), false);
	EXPECT_EQ(b.status(), 0x80) << "no ready bit";
	b.cmd(0xFF);
	b.ctx.advance(1ull << 30);
	EXPECT_EQ(b.status(), 0x80) << "not even after a reset";
}

TEST(NandChip, TimingHoldsTheReadyLineLow)
{
	NandConfig config;
	config.timing = true;
	config.units_per_us = 100;
	Bus b(config);
	b.small_program(0x00, 0, 0, {0x01});
	EXPECT_EQ(b.status(), 0x80) << "programming";
	// A program takes 200 microseconds, or 20000 units here. Stopping at 199 and then adding one
	// pins the moment the line rises.
	b.ctx.advance(199 * 100);
	EXPECT_FALSE(b.chip.ready());
	b.ctx.advance(100);
	EXPECT_TRUE(b.chip.ready());
	EXPECT_EQ(b.status(), 0xC0);
	// The inner parentheses keep the commas of the braced list from splitting the macro's
	// argument.
	EXPECT_TRUE((b.ready_changes == std::vector<bool>{true, false, true}));
}

TEST(NandChip, APowerCutStopsTheRunDuringItsOperation)
{
	struct Case {
		const char *protects;
		NandCutMode mode;
		bool program;
		const char *log;
	} cases[] = {
		{"before: nothing programmed", NandCutMode::Before, true, "power cut at nand op 2 (program page 9)"},
		{"prefix of a program", NandCutMode::Prefix, true, "power cut at nand op 2 (program page 9)"},
		{"torn program", NandCutMode::Torn, true, "power cut at nand op 2 (program page 9)"},
		{"torn erase", NandCutMode::Torn, false, "power cut at nand op 2 (erase block 0)"},
		{"prefix of an erase", NandCutMode::Prefix, false, "power cut at nand op 2 (erase block 0)"},
	};
	for (const Case &c : cases) {
		NandConfig config;
		config.cut_at = 2;
		config.cut_mode = c.mode;
		config.seed = 3;
		Bus b(config);
		std::vector<u8> zeros(528, 0x00);
		// Operation 1 must finish before the cut. It also fills page 1 of block 0 with zeros,
		// which gives the erase cases something to remove.
		b.small_program(0x00, 0, 1, zeros);
		if (c.program)
			b.small_program(0x00, 0, 9, zeros);
		else
			b.erase(0);
		EXPECT_TRUE(b.ctx.stopped) << c.protects;
		EXPECT_EQ(b.ctx.stop_reason, ExitReason::PowerCut) << c.protects;
		EXPECT_EQ(exit_status(ExitReason::PowerCut), 7);
		ASSERT_EQ(b.ctx.logs.size(), 1u) << c.protects;
		EXPECT_EQ(b.ctx.logs[0], c.log) << c.protects;
		// A cut program is judged on page 9, a cut erase on page 1. A partial program must leave
		// some bytes zero and some not; a partial erase may clear page 1 entirely, so just the
		// upper bound is checked.
		const u8 *cells = b.chip.page_cells(c.program ? 9 : 1);
		int zero = 0;
		for (u32 i = 0; i < 528; i++)
			zero += cells[i] == 0x00;
		if (c.mode == NandCutMode::Before)
			EXPECT_EQ(zero, 0) << c.protects;
		else if (c.program)
			EXPECT_TRUE(zero > 0 && zero < 528) << c.protects << ": " << zero;
		else
			EXPECT_TRUE(zero < 528) << c.protects << ": " << zero;
	}
}

TEST(NandChip, OptionsAreParsedAndChecked)
{
	NandConfig c;
	std::string error;
	EXPECT_TRUE(parse_nand_option("--nand-bad", "1,37,4095", &c, &error));
	EXPECT_EQ(c.bad, (std::vector<u32>{1, 37, 4095}));
	EXPECT_TRUE(parse_nand_option("--nand-cut", "5:prefix", &c, &error));
	EXPECT_EQ(c.cut_at, 5u);
	EXPECT_EQ(c.cut_mode, NandCutMode::Prefix);
	EXPECT_TRUE(parse_nand_option("--nand-fail", "erase:3", &c, &error));
	EXPECT_EQ(c.fail_erases, (std::vector<u64>{3}));
	EXPECT_TRUE(parse_nand_option("--nand-flip", "9:515:7", &c, &error));
	EXPECT_EQ(c.flips.at(0).byte, 515u);
	for (auto bad : {std::pair<const char *, const char *>{"--nand-chip", "huge"},
			 {"--nand-bad", "1,,2"},
			 {"--nand-flip", "1:2"},
			 {"--nand-flip", "1:2:8"},
			 {"--nand-fail", "read:1"},
			 {"--nand-fail", "program:0"},
			 {"--nand-cut", "3:half"},
			 {"--nand-flip-rate", "0"}}) {
		EXPECT_FALSE(parse_nand_option(bad.first, bad.second, &c, &error)) << bad.first << " " << bad.second;
		EXPECT_FALSE(error.empty()) << bad.first;
	}
	// The string still holds the last message from the loop, so the parser has to clear it. False
	// with an empty error means the option belongs to someone else, false with a text means a bad
	// value.
	EXPECT_FALSE(parse_nand_option("--nandx", "1", &c, &error));
	EXPECT_TRUE(error.empty()) << "not a NAND option";

	NandConfig beyond;
	// The small chip has 131072 / 32 = 4096 blocks, numbered to 4095. Set directly, the value
	// bypasses the parser and is caught by start.
	beyond.worn = {4096};
	Bus b(beyond);
	EXPECT_FALSE(b.chip.start(&error));
	EXPECT_NE(error.find("--nand-worn 4096"), std::string::npos) << error;
}

TEST(NandChip, TheBoardWiresTheLatchAndTheReadyLine)
{
	FakeContext ctx;
	BoardConfig config;
	config.nand.timing = true;
	Board board(ctx, config);
	Device *soc = ctx.maps[0].dev;
	auto w8 = [&](u32 phys, u8 v) { soc->write(phys - SocBus::kBase, v, 1); };
	auto r8 = [&](u32 phys) { return static_cast<u8>(soc->read(phys - SocBus::kBase, 1)); };
	EXPECT_TRUE(board.gpio().pin_level(board_map::kNandReadyPin)) << "ready from the start";
	// The latch shares its byte with other lines, so the value 0x29 is kept in each write while
	// CLE and ALE change.
	w8(board_map::kLatch, 0x29 | NandFlash::kLatchCle);
	w8(board_map::kNandWindow, 0x90);
	w8(board_map::kLatch, 0x29 | NandFlash::kLatchAle);
	w8(board_map::kNandWindow, 0x00);
	w8(board_map::kLatch, 0x29);
	EXPECT_EQ(r8(board_map::kNandWindow), 0xEC);
	EXPECT_EQ(r8(board_map::kNandWindow), 0x76);
	w8(board_map::kLatch, 0x29 | NandFlash::kLatchCle);
	w8(board_map::kNandWindow, 0xFF);
	w8(board_map::kLatch, 0x29);
	EXPECT_FALSE(board.gpio().pin_level(board_map::kNandReadyPin)) << "resetting";
	// One second of simulated time is ample for the reset to end and the pin to rise again.
	ctx.advance(config.units_per_second());
	EXPECT_TRUE(board.gpio().pin_level(board_map::kNandReadyPin));
}

}  // namespace
}  // namespace sim
