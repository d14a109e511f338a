// The GPIO bank's operations on its registers, and the latch's copy.
#include <gtest/gtest.h>

#include "../../../board/board.h"
#include "fake_board.h"
#include "rb532.h"

namespace {

using namespace quarn;

// Indexes of 32-bit words in regs, so DATA sits at byte offset 8 from the register base.
constexpr int FUNC = 0, CFG = 1, DATA = 2, ILEVEL = 3, ISTAT = 4;

class GpioBank : public ::testing::Test {
protected:
	u32 regs[8] = {};
	uintptr_t saved;
	gpiochip *chip = &rb532_gpio_bank.chip;

	void SetUp() override
	{
		// The bank is a global shared with other tests, so its real base is saved here and put
		// back in TearDown; otherwise it would point into a destroyed fixture.
		saved = rb532_gpio_bank.regbase;
		rb532_gpio_bank.regbase = reinterpret_cast<uintptr_t>(regs);
	}
	void TearDown() override { rb532_gpio_bank.regbase = saved; }
};

TEST_F(GpioBank, ChipDescribesTheBank)
{
	EXPECT_STREQ(chip->label, "gpio0");
	EXPECT_EQ(chip->base, 0);
	EXPECT_EQ(chip->ngpio, 32);
	EXPECT_EQ(chip->get, rb532_gpio_read_level);
	EXPECT_EQ(chip->set, rb532_gpio_write_level);
	EXPECT_EQ(chip->direction_input, rb532_gpio_make_input);
	EXPECT_EQ(chip->direction_output, rb532_gpio_make_output);
}

TEST_F(GpioBank, ReadLevelIsThePinsBit)
{
	regs[DATA] = 1u << 13;
	// The result is the masked bit in place, not 0 or 1: pin 13 reads as 1 << 13, which is 0x2000.
	EXPECT_EQ(chip->get(chip, 13), 0x2000);
	EXPECT_EQ(chip->get(chip, 12), 0);
}

TEST_F(GpioBank, WriteLevelChangesOnlyItsPin)
{
	regs[DATA] = 0x0F;
	chip->set(chip, 1, 0);
	chip->set(chip, 8, 5);
	// Clearing bit 1 turns 0x0F into 0x0D, and setting bit 8 gives 0x10D. The value 5 shows that
	// any nonzero level counts as high.
	EXPECT_EQ(regs[DATA], 0x10Du);
}

TEST_F(GpioBank, DirectionsReturnThePinToGpioUse)
{
	regs[FUNC] = 0xFFFF;
	regs[CFG] = 1u << 4;
	EXPECT_EQ(chip->direction_input(chip, 4), 0);
	EXPECT_EQ(regs[FUNC], 0xFFEFu);
	EXPECT_EQ(regs[CFG], 0u);

	EXPECT_EQ(chip->direction_output(chip, 7, 1), 0);
	EXPECT_EQ(regs[FUNC], 0xFF6Fu) << "the SoC function is given up";
	EXPECT_EQ(regs[DATA], 1u << 7) << "the level is driven";
	EXPECT_EQ(regs[CFG], 1u << 7) << "and the pin is an output";
}

TEST_F(GpioBank, ExportedBitHelpers)
{
	// These helpers take the bit value first and the pin second, the reverse of chip->set.
	rb532_gpio_set_ilevel(1, 13);
	rb532_gpio_set_istat(1, 3);
	rb532_gpio_set_func(9);
	EXPECT_EQ(regs[ILEVEL], 1u << 13);
	EXPECT_EQ(regs[ISTAT], 1u << 3);
	EXPECT_EQ(regs[FUNC], 1u << 9);
	rb532_gpio_set_istat(0, 3);
	rb532_gpio_set_ilevel(0, 13);
	EXPECT_EQ(regs[ISTAT], 0u);
	EXPECT_EQ(regs[ILEVEL], 0u);
}

TEST(Latch, UpdatesTheCopyAndWritesIt)
{
	u8 latch = 0;
	device_controller_3_base = &latch;
	latch_u5_state = 0x2B;
	// The set mask gives 0x2B | 0x04 = 0x2F, and clearing 0x02 leaves 0x2D in both the copy and
	// the device byte.
	set_latch_u5(0x04, 0x02);
	EXPECT_EQ(latch, 0x2D);
	EXPECT_EQ(get_latch_u5(), 0x2D);

	struct {
		const char *protects;
		u8 or_mask, clear_mask, result;
	} rb532_boot[] = {
		{"RB532: bit 0 set, bits 3 and 5 set", 0x29, 0x86, 0x29},
		{"RB532A: bit 0 stays clear", 0x28, 0x87, 0x28},
	};
	for (const auto &c : rb532_boot) {
		// From zero, the result equals the set mask, since neither pair of masks overlaps.
		latch_u5_state = 0;  // as at boot
		set_latch_u5(c.or_mask, c.clear_mask);
		EXPECT_EQ(latch, c.result) << c.protects;
	}
	// latch is a local variable, so the global pointer must not outlive this test.
	device_controller_3_base = nullptr;
}

}  // namespace
