/*
 * Builds small boot images in memory, loads them into vectors that stand for the board's RAM, and
 * checks the bytes and addresses that result; a second group of tests drives the board's registers
 * through a fake context. make_elf supplies the ELF input, and word and string_at read the loaded
 * RAM back. Loader results are kseg0 addresses such as 0x80101000, while a RAM vector is indexed
 * by physical address, here 0x101000, so the checks convert between the two. The board tests reach
 * registers through the device of the first mapped window, whose offsets count from 0x18000000.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "board_fake_context.h"
#include "board.h"
#include "loader.h"

namespace sim {
namespace {

u32 word(const std::vector<u8> &ram, u32 phys)
{
	u32 v;
	memcpy(&v, &ram[phys], 4);
	return v;
}

std::string string_at(const std::vector<u8> &ram, u32 kaddr)
{
	// The mask turns 0x80101000 into index 0x101000. The string runs to the first zero byte in
	// RAM, so the loader must have written a terminator.
	return std::string(reinterpret_cast<const char *>(&ram[kaddr & 0x1FFFFFFF]));
}

// A minimal ELF32 little-endian MIPS file: one PT_LOAD and a symbol table.
std::vector<u8> make_elf(u32 vaddr, const std::vector<u8> &code, u32 memsz)
{
	// The layout is fixed: headers from 0, strings at 0x80, symbols at 0xC0, section headers at
	// 0x100, code at 0x180. With 0x200 bytes in all, code may hold at most 0x80 bytes, or the last
	// memcpy runs past the vector.
	std::vector<u8> f(0x200, 0);
	auto put16 = [&](u32 at, u16 v) { memcpy(&f[at], &v, 2); };
	auto put32 = [&](u32 at, u32 v) { memcpy(&f[at], &v, 4); };
	memcpy(&f[0], "\x7f" "ELF", 4);
	f[4] = 1;  // 32-bit
	f[5] = 1;  // little-endian
	f[6] = 1;
	put16(0x10, 2);        // executable
	put16(0x12, 8);        // MIPS
	put32(0x18, vaddr);    // entry
	put32(0x1C, 0x34);     // phoff
	put32(0x20, 0x100);    // shoff
	put16(0x28, 52);
	put16(0x2A, 32);
	put16(0x2C, 1);
	put16(0x2E, 40);
	put16(0x30, 3);        // null, symtab, strtab
	// Program header.
	put32(0x34, 1);
	put32(0x38, 0x180);    // offset of the code
	put32(0x3C, vaddr);
	put32(0x40, vaddr);
	// File size and memory size differ when a test wants a zero area: 8 bytes of code with memsz
	// 0x100 leave 0xF8 bytes that the file does not supply.
	put32(0x44, static_cast<u32>(code.size()));
	put32(0x48, memsz);
	// Strings at 0x80: "\0boot_entry\0data\0".
	const char strings[] = "\0boot_entry\0data_word";
	memcpy(&f[0x80], strings, sizeof(strings));
	// Symbols at 0xC0: null, boot_entry (func), data_word (object).
	put32(0xD0, 1);
	put32(0xD4, vaddr);
	put32(0xD8, 0x20);
	f[0xDC] = 0x12;  // global func
	put16(0xDE, 1);
	// Name offset 12 skips the leading zero, the ten characters of boot_entry and its terminator.
	put32(0xE0, 12);
	put32(0xE4, vaddr + 0x40);
	put32(0xE8, 4);
	f[0xEC] = 0x11;  // global object
	put16(0xEE, 1);
	// Section headers at 0x100: [1] symtab, [2] strtab.
	put32(0x128 + 4, 2);
	put32(0x128 + 16, 0xC0);
	put32(0x128 + 20, 0x30);
	// The link names section [2] as the table that holds the symbol names.
	put32(0x128 + 24, 2);
	put32(0x128 + 36, 16);
	put32(0x150 + 4, 3);
	put32(0x150 + 16, 0x80);
	put32(0x150 + 20, sizeof(strings));
	memcpy(&f[0x180], code.data(), code.size());
	return f;
}

TEST(Loader, ElfLoadsFileBytesOnlyAndKeepsSymbols)
{
	// The 0xEE pattern tells an untouched tail from one the loader cleared, which zero-filled RAM
	// could not.
	std::vector<u8> ram(4u << 20, 0xEE);
	std::vector<u8> code = {1, 2, 3, 4, 5, 6, 7, 8};
	Image img = load_image(ram.data(), u32(ram.size()), make_elf(0x80101000, code, 0x100), false, 0);
	EXPECT_EQ(img.lowest, 0x80101000u);
	EXPECT_EQ(img.end, 0x80101100u);
	EXPECT_EQ(0, memcmp(&ram[0x101000], code.data(), code.size()));
	EXPECT_EQ(ram[0x101008], 0xEE) << "the zero area is left as RAM was";
	EXPECT_EQ(img.symbols.lookup("data_word").value_or(0), 0x80101040u);
	// Offset 0x1c lies inside the symbol's size of 0x20, so the address is described relative to
	// boot_entry.
	EXPECT_EQ(img.symbols.describe(0x8010101c), "boot_entry+0x1c");
	EXPECT_EQ(img.symbols.describe(0x80101040), "data_word");
	// The physical end 0x101100 is rounded up to the next 4 KiB boundary.
	EXPECT_EQ(initrd_address(img), 0x00102000u);
}

TEST(Loader, RejectsWrongElfKinds)
{
	std::vector<u8> ram(4u << 20);
	struct {
		const char *protects;
		u32 at;
		u8 value;
	} cases[] = {
		{"64-bit", 4, 2},
		{"big-endian", 5, 2},
		{"not MIPS", 0x12, 3},
	};
	for (auto &c : cases) {
		std::vector<u8> f = make_elf(0x80101000, {0, 0, 0, 0}, 4);
		// One changed byte per case, in a file that is otherwise well formed, ties the exception
		// to that byte.
		f[c.at] = c.value;
		EXPECT_THROW(load_image(ram.data(), u32(ram.size()), f, false, 0), LoadError) << c.protects;
	}
	// The segment starts at physical 0x501000, beyond the 0x400000 bytes of RAM.
	std::vector<u8> big = make_elf(0x80101000 + (4u << 20), {0, 0, 0, 0}, 4);
	EXPECT_THROW(load_image(ram.data(), u32(ram.size()), big, false, 0), LoadError)
		<< "a segment beyond RAM";
}

TEST(Loader, RawBinaryAtAddress)
{
	std::vector<u8> ram(4u << 20);
	std::vector<u8> file = {0xAA, 0xBB, 0xCC};
	Image img = load_image(ram.data(), u32(ram.size()), file, true, 0x80200000);
	EXPECT_EQ(img.lowest, 0x80200000u);
	// A raw file carries no sizes, so the end is the load address plus its three bytes, unrounded.
	EXPECT_EQ(img.end, 0x80200003u);
	EXPECT_EQ(ram[0x200001], 0xBB);
}

TEST(Loader, ArgumentVectorLayout)
{
	// With RAM full of 0x55, the string terminators and the closing null pointer have to be
	// written by place_arguments; they cannot be leftover zeros.
	std::vector<u8> ram(4u << 20, 0x55);
	std::vector<std::string> words = {"HZ=132000000", "console=ttyS0,115200", "x"};
	u32 argv = place_arguments(ram.data(), u32(ram.size()), words, 0x101000);
	EXPECT_GE(argv, 0x80000400u);
	EXPECT_LT(argv, 0x80101000u);
	EXPECT_EQ(argv % 16, 0u);
	for (size_t i = 0; i < words.size(); i++) {
		u32 p = word(ram, (argv & 0x1FFFFFFF) + 4 * u32(i));
		EXPECT_GE(p, 0x80000400u) << "argv[" << i << "] is a kseg0 address";
		EXPECT_LT(p, 0x80101000u);
		EXPECT_EQ(string_at(ram, p), words[i]) << "argv[" << i << "]";
	}
	EXPECT_EQ(word(ram, (argv & 0x1FFFFFFF) + 12), 0u) << "NULL-terminated";
}

TEST(Loader, ArgumentsThatDoNotFitFail)
{
	std::vector<u8> ram(4u << 20);
	// The string alone is as long as the whole space below the limit 0x101000, so it cannot fit
	// even though RAM itself is larger.
	std::vector<std::string> words(1, std::string(0x101000, 'a'));
	EXPECT_THROW(place_arguments(ram.data(), u32(ram.size()), words, 0x101000), LoadError);
}

TEST(Loader, DefaultWordsByBoard)
{
	EXPECT_EQ(default_words(false),
		  (std::vector<std::string>{"HZ=132000000", "console=ttyS0,115200"}));
	EXPECT_EQ(default_words(true), (std::vector<std::string>{"HZ=200000000", "board=500r5",
								   "console=ttyS0,115200"}));
}

TEST(Loader, BootLoadWithInitrdAndFill)
{
	std::string dir = ::testing::TempDir();
	std::string tag = "/board_loader_" + std::to_string(getpid());
	std::string kernel = dir + tag + "_kernel.elf", rd = dir + tag + "_rd.bin";
	std::vector<u8> elf = make_elf(0x80101000, {0, 0, 0, 0}, 0x1801);
	std::vector<u8> rdbytes(5000, 0x42);
	FILE *f = fopen(kernel.c_str(), "wb");
	fwrite(elf.data(), 1, elf.size(), f);
	fclose(f);
	f = fopen(rd.c_str(), "wb");
	fwrite(rdbytes.data(), 1, rdbytes.size(), f);
	fclose(f);

	// RAM starts as zero, so an 0xA5 found later comes from lo.fill.
	std::vector<u8> ram(4u << 20, 0);
	LoadOptions lo;
	lo.image_path = kernel;
	lo.fill = 0xA5;
	lo.words = {"HZ=132000000", "console=ttyS0,115200", "init=/bin/sh"};
	// Index 2 puts the two RAM disk words before init=/bin/sh, which makes five words out of
	// three.
	lo.initrd_words_at = 2;
	lo.initrd_path = rd;
	Image img;
	BootInfo boot = boot_load(ram.data(), u32(ram.size()), lo, &img);
	// The files go before the first ASSERT, which could leave the test early.
	std::remove(kernel.c_str());
	std::remove(rd.c_str());
	EXPECT_EQ(boot.pc, 0x80101000u);
	EXPECT_EQ(ram[0x102801], 0xA5) << "zero area keeps the fill";
	// The image ends at 0x80102801: the RAM disk goes to the next 4 KiB.
	EXPECT_EQ(ram[0x103000], 0x42);
	EXPECT_EQ(ram[0x103000 + 4999], 0x42);
	ASSERT_EQ(boot.a0, 5u);
	std::vector<std::string> expect = {"HZ=132000000", "console=ttyS0,115200",
					   "rd_start=0x80103000", "rd_size=5000", "init=/bin/sh"};
	for (u32 i = 0; i < 5; i++)
		EXPECT_EQ(string_at(ram, word(ram, (boot.a1 & 0x1FFFFFFF) + 4 * i)), expect[i]);
}

TEST(Board, DeviceControllerAndDdrRegisters)
{
	FakeContext ctx(32u << 20);
	BoardConfig bc;
	Board board(ctx, bc);
	ASSERT_EQ(ctx.maps.size(), 2u) << "the SoC's registers and the PCI memory window";
	EXPECT_EQ(ctx.maps[0].base, 0x18000000u);
	EXPECT_EQ(ctx.maps[1].base, 0x50000000u);
	Device *soc = ctx.maps[0].dev;
	auto r32 = [&](u32 phys) { return soc->read(phys - 0x18000000, 4); };
	EXPECT_EQ(r32(0x18010014), 0u) << "chip select 1 mask 0: no CompactFlash";
	EXPECT_EQ(r32(0x18010020), board_map::kNandWindow);
	EXPECT_EQ(r32(0x18010030), board_map::kLatch);
	EXPECT_EQ(r32(0x18018000), 0u) << "DDR base";
	// 32 MiB is 0x02000000, and the mask is the complement of 0x01FFFFFF.
	EXPECT_EQ(r32(0x18018004), 0xFE000000u) << "DDR mask for 32 MiB";

	// The latch and the board bytes read back what was written.
	soc->write(board_map::kLatch - 0x18000000, 0x2D, 1);
	EXPECT_EQ(soc->read(board_map::kLatch - 0x18000000, 1), 0x2Du);
	soc->write(0x1900000D - 0x18000000, 0x12, 1);
	soc->write(0x1900000E - 0x18000000, 0x34, 1);
	EXPECT_EQ(soc->read(0x1900000D - 0x18000000, 1), 0x12u);
	EXPECT_EQ(soc->read(0x1900000E - 0x18000000, 1), 0x34u);

	// The UART answers at its address with the loader's 8N1.
	EXPECT_EQ(soc->read(0x18058000 + 3 * 4 - 0x18000000, 1), 0x03u);
}

TEST(Board, UnmodelledRegistersLoggedOnce)
{
	FakeContext ctx;
	Board board(ctx, BoardConfig{});
	Device *soc = ctx.maps[0].dev;
	EXPECT_EQ(soc->read(0x18070000 - 0x18000000, 4), 0u);
	EXPECT_EQ(soc->read(0x18070000 - 0x18000000, 4), 0u);
	soc->write(0x18070004 - 0x18000000, 1, 4);
	// Three accesses give two lines: the repeated read adds none, and the write is logged
	// separately from the read.
	ASSERT_EQ(ctx.logs.size(), 2u);
	EXPECT_EQ(ctx.logs[0].rfind("unmodelled register read 0x18070000", 0), 0u) << ctx.logs[0];
	EXPECT_EQ(ctx.logs[1].rfind("unmodelled register write 0x18070004", 0), 0u) << ctx.logs[1];
}

TEST(Board, ResetRegisterEndsRun)
{
	FakeContext ctx;
	Board board(ctx, BoardConfig{});
	Device *soc = ctx.maps[0].dev;
	soc->write(0x18008000 - 0x18000000, 0x1, 4);
	EXPECT_FALSE(ctx.stopped);
	// Bit 31 is the one difference from the write before, which must not stop the run.
	soc->write(0x18008000 - 0x18000000, 0x80000001, 4);
	EXPECT_TRUE(ctx.stopped);
	EXPECT_EQ(ctx.stop_reason, ExitReason::Reset);
}

TEST(Board, AttachedModelReplacesPlaceholder)
{
	FakeContext ctx;
	Board board(ctx, BoardConfig{});
	Device *soc = ctx.maps[0].dev;
	auto model = std::make_unique<PlainRegs>("pci-bridge", 0x100);
	model->set32(0, 0xCAFE);
	// soc was fetched before the attach and must still lead to the new model, so the replacement
	// happens behind the same mapped window.
	board.attach(board_map::kPci, 0x100, std::move(model));
	EXPECT_EQ(soc->read(board_map::kPci - 0x18000000, 4), 0xCAFEu);
	EXPECT_EQ(soc->read(0x18058000 + 3 * 4 - 0x18000000, 1), 0x03u) << "others stay";
}

}  // namespace
}  // namespace sim
