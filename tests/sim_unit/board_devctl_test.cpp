// The device controller's chip-select registers as the board presets them,
// and the write-only latch on chip select 3.
#include <gtest/gtest.h>

#include <vector>

#include "board.h"
#include "board_fake_context.h"

namespace sim {
namespace {

struct ChipSelectCase {
	const char *protects;
	int cs;
	u32 base, mask;
};

TEST(DeviceController, BoardPresetsTheChipSelects)
{
	FakeContext ctx;
	Board board(ctx, BoardConfig{});
	// The test counts on the board having registered the SoC bus as its first mapping.
	Device *soc = ctx.maps[0].dev;
	// The device takes offsets from its own base, so the physical addresses in the table are
	// converted here.
	auto r32 = [&](u32 phys) { return soc->read(phys - SocBus::kBase, 4); };
	const ChipSelectCase cases[] = {
		{"board window", 0, board_map::kBoardDev, 0xFFFFFF00},
		{"no CompactFlash slot: mask 0", 1, board_map::kCfWindow, 0},
		{"NAND flash", 2, board_map::kNandWindow, 0xFFFFF000},
		{"the latch", 3, board_map::kLatch, 0xFFFFFF00},
	};
	for (const ChipSelectCase &c : cases) {
		u32 regs = DeviceController::kBase + DeviceController::kStride * c.cs;
		EXPECT_EQ(r32(regs + DeviceController::kCsBase), c.base) << c.protects;
		EXPECT_EQ(r32(regs + DeviceController::kCsMask), c.mask) << c.protects;
	}
	// Under a plain masked comparison a mask of 0 would match any address, so it has to be treated
	// as a select that is switched off.
	EXPECT_FALSE(board.devctl().decodes(1, board_map::kCfWindow)) << "nothing fitted";
	// The mask 0xFFFFFF00 leaves eight address bits free, a window of 256 bytes: offset 0xFF is
	// its last byte and 0x100 is outside.
	EXPECT_TRUE(board.devctl().decodes(3, board_map::kLatch + 0xFF));
	EXPECT_FALSE(board.devctl().decodes(3, board_map::kLatch + 0x100));
}

TEST(DeviceController, RegistersTakePartialWrites)
{
	DeviceController devctl;
	devctl.write(0x14, 0xFFFFF000, 4);
	// Offset 0x15 is the second byte of the register, so just bits 8-15 change, from 0xF0 to 0x12.
	devctl.write(0x15, 0x12, 1);
	EXPECT_EQ(devctl.read(0x14, 4), 0xFFFF1200u);
	// The register at 0x14 is the mask of chip select 1, and a partial write takes effect in it at
	// once.
	EXPECT_EQ(devctl.mask(1), 0xFFFF1200u);
	EXPECT_EQ(devctl.read(0x16, 2), 0xFFFFu);
}

TEST(Latch, StoresLatchTheLowByteAndReportTheChange)
{
	Latch latch;
	std::vector<u8> seen;
	latch.on_change([&](u8 v) { seen.push_back(v); });
	latch.write(0, 0x29, 1);
	// The offset is ignored, and of 0xABCD2D just the low byte 0x2D is kept and passed to the
	// callback.
	latch.write(0x10, 0xABCD2D, 4);
	EXPECT_EQ(latch.value(), 0x2D) << "any offset, data lines 0-7";
	EXPECT_EQ(latch.writes(), 2u);
	EXPECT_EQ(seen, (std::vector<u8>{0x29, 0x2D}));
	EXPECT_EQ(latch.read(0, 1), 0x2Du);
}

}  // namespace
}  // namespace sim
