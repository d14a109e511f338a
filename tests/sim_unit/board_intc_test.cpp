#include <gtest/gtest.h>

#include "board_fake_context.h"
#include "devices/gpio.h"
#include "devices/intc.h"

namespace sim {
namespace {

constexpr u32 reg(int group, u32 r) { return 12u * group + r; }

struct IntcCase {
	const char *protects;
	int group, bit;
	bool unmask;       // clear the source's mask bit
	bool expect_line;  // CPU line group + 2 raised
};

class IntcTable : public ::testing::TestWithParam<IntcCase> {};

TEST_P(IntcTable, SourceReachesCpuLineOnlyWhenUnmasked)
{
	const IntcCase &c = GetParam();
	FakeContext ctx;
	InterruptController intc(ctx);
	if (c.unmask)
		intc.write(reg(c.group, InterruptController::kMask),
			   intc.read(reg(c.group, InterruptController::kMask), 4) & ~(1u << c.bit), 4);
	intc.set_source(c.group, c.bit, true);
	EXPECT_EQ(intc.read(reg(c.group, InterruptController::kPending), 4) >> c.bit & 1, 1u)
		<< c.protects;
	for (int line = 2; line <= 6; line++)
		EXPECT_EQ(ctx.cpu_irq[line], c.expect_line && line == c.group + 2)
			<< c.protects << " (line " << line << ")";
	intc.set_source(c.group, c.bit, false);
	EXPECT_FALSE(ctx.cpu_irq[c.group + 2]) << c.protects << ": the line follows the level";
}

INSTANTIATE_TEST_SUITE_P(
	Groups, IntcTable,
	::testing::Values(
		IntcCase{"masked at reset: nothing reaches the CPU", 3, 0, false, false},
		IntcCase{"group 0 drives IP2", 0, 5, true, true},
		IntcCase{"group 1 bit 0 (Korina rx, line 40) drives IP3", 1, 0, true, true},
		IntcCase{"group 2 drives IP4", 2, 2, true, true},
		IntcCase{"UART (line 104 = group 3 bit 0) drives IP5", 3, 0, true, true},
		IntcCase{"GPIO pin 13 (line 149 = group 4 bit 13) drives IP6", 4, 13, true, true}));

TEST(Intc, MaskRegisterHoldsOnlyValidSources)
{
	FakeContext ctx;
	InterruptController intc(ctx);
	const u32 valid[5] = {0x0000EFFF, 0x00001FFF, 0x00000007, 0x0003FFFF, 0xFFFFFFFF};
	for (int g = 0; g < 5; g++) {
		EXPECT_EQ(intc.read(reg(g, InterruptController::kMask), 4), valid[g]) << "group " << g;
		intc.write(reg(g, InterruptController::kMask), 0xFFFFFFFF, 4);
		EXPECT_EQ(intc.read(reg(g, InterruptController::kMask), 4), valid[g]) << "group " << g;
	}
}

TEST(Intc, MaskingLastSourceDropsLineAndPendingStays)
{
	FakeContext ctx;
	InterruptController intc(ctx);
	intc.write(reg(3, InterruptController::kMask), 0x3FFFE, 4);
	intc.set_source(3, 0, true);
	EXPECT_TRUE(ctx.cpu_irq[5]);
	intc.write(reg(3, InterruptController::kMask), 0x3FFFF, 4);
	EXPECT_FALSE(ctx.cpu_irq[5]);
	EXPECT_EQ(intc.read(reg(3, InterruptController::kPending), 4), 1u);
	// Writing pending does not clear a level source.
	intc.write(reg(3, InterruptController::kPending), 0, 4);
	EXPECT_EQ(intc.read(reg(3, InterruptController::kPending), 4), 1u);
}

TEST(Intc, TestRegisterForcesPending)
{
	FakeContext ctx;
	InterruptController intc(ctx);
	intc.write(reg(1, InterruptController::kMask), 0, 4);
	intc.write(reg(1, InterruptController::kTest), 0x2, 4);
	EXPECT_EQ(intc.read(reg(1, InterruptController::kPending), 4), 0x2u);
	EXPECT_TRUE(ctx.cpu_irq[3]);
}

TEST(Gpio, InputsReadBoardLevelsOutputsReadData)
{
	FakeContext ctx;
	InterruptController intc(ctx);
	Gpio gpio(intc, 1u << 8);
	EXPECT_EQ(gpio.read(Gpio::kData, 4), 1u << 8) << "NAND ready pin reads high";
	gpio.write(Gpio::kData, 1u << 3, 4);
	EXPECT_EQ(gpio.read(Gpio::kData, 4) & (1u << 3), 0u) << "an input ignores the data latch";
	gpio.write(Gpio::kConfig, 1u << 3, 4);
	EXPECT_EQ(gpio.read(Gpio::kData, 4) & (1u << 3), 1u << 3) << "an output reads its level";
}

TEST(Gpio, InterruptsAreLevelSensitiveAndLatchPulses)
{
	FakeContext ctx;
	InterruptController intc(ctx);
	Gpio gpio(intc, 0);
	intc.write(reg(4, InterruptController::kMask), ~(1u << 13), 4);
	gpio.write(Gpio::kIntLevel, 0xffffffffu, 4);  // every pin interrupts when high
	EXPECT_EQ(gpio.read(Gpio::kIntStatus, 4), 0u);
	gpio.set_input(13, true);
	EXPECT_EQ(gpio.read(Gpio::kIntStatus, 4), 1u << 13);
	EXPECT_TRUE(ctx.cpu_irq[6]);
	gpio.write(Gpio::kIntStatus, 0, 4);
	EXPECT_TRUE(ctx.cpu_irq[6]) << "a pin still at its level stays pending after the acknowledgement";
	gpio.set_input(13, false);
	EXPECT_FALSE(ctx.cpu_irq[6]) << "and stops when the level goes";
	EXPECT_EQ(gpio.read(Gpio::kIntStatus, 4), 0u);

	// A pulse shorter than the response is latched until acknowledged.
	gpio.set_input(13, true);
	gpio.set_input(13, false);
	EXPECT_EQ(gpio.read(Gpio::kIntStatus, 4), 1u << 13);
	EXPECT_TRUE(ctx.cpu_irq[6]);
	gpio.write(Gpio::kIntStatus, 0, 4);
	EXPECT_FALSE(ctx.cpu_irq[6]) << "writing 0 acknowledges the pin";

	// An output or a pin serving its SoC function does not interrupt.
	gpio.write(Gpio::kConfig, 1u << 13, 4);
	gpio.set_input(13, true);
	EXPECT_EQ(gpio.read(Gpio::kIntStatus, 4), 0u);
}

}  // namespace
}  // namespace sim
