// The boot loader's words into the command line, the clock and the board
// variant; the embedded command-line area; the RAM the DDR controller
// decodes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../../board/board.h"
#include "bootinfo.h"
#include "fake_board.h"
#include "rb532.h"
#include "sections.h"
#include "setup.h"

namespace quarn {
// The board code reads the DDR controller through this address, which the last test points at an
// array of its own.
extern uintptr_t rb532_ddr_regs;
}

namespace {

using namespace quarn;

// Hands the words to the board code as the loader does: a0 = count,
// a1 = vector of pointers.
struct loader_words {
	// argv points into these strings and fw_arg1 at argv's storage, so the object must stay alive
	// until the board code has read the words.
	std::vector<std::string> words;
	std::vector<char *> argv;

	explicit loader_words(std::vector<std::string> w) : words(std::move(w))
	{
		for (auto &word : words)
			argv.push_back(word.data());
		fw_arg0 = argv.size();
		fw_arg1 = reinterpret_cast<unsigned long>(argv.data());
	}
};

class BootArguments : public ::testing::Test {
protected:
	// Also called by hand before each table case, so that a clock or variant set by one case
	// cannot satisfy the next.
	void SetUp() override
	{
		fake_board::reset();
		idt_cpu_freq = 132000000;
		mips_machtype = MACH_MIKROTIK_RB532;
		arcs_command_text[0] = 0;
		std::memset(embedded_cmdline_text, 0, EMBEDDED_CMDLINE_SIZE);
		boot_mem_map.nr_map = 0;
	}
};

struct ArgumentCase {
	// Names the rule a case checks; printed when it fails.
	const char *protects;
	std::vector<std::string> words;
	const char *embedded;
	const char *cmdline;
	u32 freq;
	unsigned long machtype;
};

TEST_F(BootArguments, WordsBecomeTheCommandLine)
{
	const ArgumentCase cases[] = {
		{"HZ= sets the clock and is dropped; a leading HZ= leaves a blank first",
		 {"HZ=400000000", "board=500r5", "console=ttyS0,115200"}, "",
		 " board=500r5 console=ttyS0,115200 ", 400000000, MACH_MIKROTIK_RB532A},
		{"board= other than 500r5 is the RB532", {"board=532"}, "", "board=532 ", 132000000,
		 MACH_MIKROTIK_RB532},
		{"a value only beginning with 500r5 still selects the RB532A", {"board=500r5x"}, "",
		 "board=500r5x ", 132000000, MACH_MIKROTIK_RB532A},
		{"an empty board= is the RB532", {"board="}, "", "board= ", 132000000,
		 MACH_MIKROTIK_RB532},
		{"the embedded text follows one blank",
		 {"HZ=132000000", "console=ttyS0,115200"}, "root=/dev/mtdblock1",
		 " console=ttyS0,115200 root=/dev/mtdblock1", 132000000, MACH_MIKROTIK_RB532},
		{"no words and no embedded text leave one blank", {}, "", " ", 132000000,
		 MACH_MIKROTIK_RB532},
		{"HZ= in the middle adds no separator", {"a", "HZ=200000000", "b"}, "", "a b ",
		 200000000, MACH_MIKROTIK_RB532},
	};
	for (const ArgumentCase &c : cases) {
		SetUp();
		loader_words args(c.words);
		std::strcpy(embedded_cmdline_text, c.embedded);
		rb532_prom_setup_cmdline();
		EXPECT_STREQ(arcs_command_text, c.cmdline) << c.protects;
		EXPECT_EQ(idt_cpu_freq, c.freq) << c.protects;
		EXPECT_EQ(mips_machtype, c.machtype) << c.protects;
	}
}

TEST_F(BootArguments, ArchitectureTextIsAppendedLast)
{
	loader_words args({"console=ttyS0"});
	std::strcpy(arcs_command_text, "built-in");
	rb532_prom_setup_cmdline();
	// Text already in the buffer moves behind the loader's words. The embedded text between them
	// is empty, so two separators meet as two blanks.
	EXPECT_STREQ(arcs_command_text, "console=ttyS0  built-in");
}

TEST_F(BootArguments, OverlongCommandLineIsCutAt4095)
{
	// 100 words of 99 characters, each with its blank, make 10000 bytes, well past the 4095 that
	// fit beside the terminator; the front must survive and the rest be dropped.
	std::vector<std::string> words(100, std::string(99, 'x'));
	loader_words args(words);
	std::memset(embedded_cmdline_text, 'e', EMBEDDED_CMDLINE_SIZE);
	rb532_prom_setup_cmdline();
	EXPECT_EQ(std::strlen(arcs_command_text), 4095u);
	EXPECT_EQ(std::string(arcs_command_text, 100), std::string(99, 'x') + " ");
}

TEST_F(BootArguments, UnterminatedEmbeddedAreaStopsAtItsEnd)
{
	loader_words args({});
	// Fills the area without a terminator, so the copy must stop by size; running on would add
	// whatever follows it in memory.
	std::memset(embedded_cmdline_text, 'e', EMBEDDED_CMDLINE_SIZE);
	rb532_prom_setup_cmdline();
	EXPECT_EQ(std::string(arcs_command_text), " " + std::string(EMBEDDED_CMDLINE_SIZE, 'e'));
}

TEST_F(BootArguments, NoVectorMeansNoWords)
{
	// A count without a vector: the count alone must not lead to a read through address 0.
	fw_arg0 = 3;
	fw_arg1 = 0;
	rb532_prom_setup_cmdline();
	EXPECT_STREQ(arcs_command_text, " ");
}

TEST_F(BootArguments, SystemTypeFollowsTheVariant)
{
	EXPECT_STREQ(rb532_get_system_type(), "Mikrotik RB532");
	mips_machtype = MACH_MIKROTIK_RB532A;
	EXPECT_STREQ(rb532_get_system_type(), "Mikrotik RB532A");
}

struct DdrCase {
	const char *protects;
	u32 base, mask;
	int regions;
	u32 start, size;
};

TEST_F(BootArguments, RamComesFromTheDdrController)
{
	// The size is the lowest address bit the mask decodes: 0xFE000000 gives 0x02000000, and taking
	// off 0x400 at the start and 0x200 at the end, together 0x600, leaves 0x01FFFA00.
	const DdrCase cases[] = {
		{"32 MiB at 0 less the first 0x400 and the last 0x200 bytes", 0, 0xFE000000, 1, 0x400,
		 0x01FFFA00},
		{"64 MiB", 0, 0xFC000000, 1, 0x400, 0x03FFFA00},
		{"the base register moves the region", 0x01000000, 0xFF000000, 1, 0x01000400,
		 0x00FFFA00},
		{"a mask that decodes nothing gives no RAM", 0, 0, 0, 0, 0},
	};
	for (const DdrCase &c : cases) {
		// Empties boot_mem_map; otherwise regions of earlier cases would be counted too.
		SetUp();
		u32 ddr[2] = {c.base, c.mask};
		// Word 0 is the base and word 1 the mask; the array must outlive rb532_prom_init, which
		// reads them through the address.
		rb532_ddr_regs = reinterpret_cast<uintptr_t>(ddr);
		loader_words args({});
		rb532_prom_init();
		ASSERT_EQ(boot_mem_map.nr_map, c.regions) << c.protects;
		if (c.regions) {
			EXPECT_EQ(boot_mem_map.map[0].addr, c.start) << c.protects;
			EXPECT_EQ(boot_mem_map.map[0].size, c.size) << c.protects;
			EXPECT_EQ(boot_mem_map.map[0].type, BOOT_MEM_RAM) << c.protects;
		}
	}
}

}  // namespace
