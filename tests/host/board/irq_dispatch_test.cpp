// Interrupt dispatch and the chip "RB532": which line wins, how masking a
// group's last source closes its processor line, trigger types, and the
// boot set-up of the 168 wired lines.
#include "../kernel_errno.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../board/board.h"
#include "cp0.h"
#include "fake_board.h"
#include "irq.h"
#include "rb532.h"

namespace {

using namespace quarn;
using fake_board::cp0_cause;
using fake_board::cp0_status;

// Word indexes within one group's registers. A set bit in MASK means the source is masked.
constexpr u32 PEND = 0, TEST = 1, MASK = 2;
// The implemented sources of each group, one bit each; a MASK register equal to its entry here has
// every source masked. Group 3, for example, has the 18 sources 0 to 17.
constexpr u32 VALID[5] = {0x0000EFFF, 0x00001FFF, 0x00000007, 0x0003FFFF, 0xFFFFFFFF};

// Status and Cause hold the eight processor lines in bits 8 to 15, so one helper serves both
// registers: ip(5) is bit 13, or 0x2000.
constexpr u32 ip(int line) { return 1u << (8 + line); }

// The five groups' registers and the GPIO block as host memory.
class Dispatch : public ::testing::Test {
public:
	u32 groups[5][3];
	u32 gpio[8] = {};
	uintptr_t saved_bases[5];
	uintptr_t saved_gpio;

	void SetUp() override
	{
		fake_board::reset();
		for (int g = 0; g < 5; g++) {
			saved_bases[g] = rb532_irq_groups[g].base;
			rb532_irq_groups[g].base = reinterpret_cast<uintptr_t>(groups[g]);
			groups[g][PEND] = groups[g][TEST] = 0;
			// Each group starts with all its sources masked, so a test sees only the sources it
			// raises.
			groups[g][MASK] = VALID[g];
		}
		saved_gpio = rb532_gpio_bank.regbase;
		rb532_gpio_bank.regbase = reinterpret_cast<uintptr_t>(gpio);
	}
	void TearDown() override
	{
		for (int g = 0; g < 5; g++)
			rb532_irq_groups[g].base = saved_bases[g];
		rb532_gpio_bank.regbase = saved_gpio;
	}
	// A source asserted and unmasked, with its CPU line enabled in Status
	// and raised in Cause.
	void raise(int group, int bit)
	{
		groups[group][PEND] |= 1u << bit;
		groups[group][MASK] &= ~(1u << bit);
		// Group g arrives on processor line g + 2, so group 3 uses ip(5) and group 4 uses ip(6).
		cp0_status |= ip(group + 2);
		cp0_cause |= ip(group + 2);
	}
	static irq_data line_data(unsigned int line)
	{
		irq_data d{};
		d.line = line;
		return d;
	}
	std::vector<unsigned int> dispatch()
	{
		// Emptied first, so the result holds only the lines handled by this one call.
		fake_board::handled_lines.clear();
		rb532_irq_dispatch();
		return fake_board::handled_lines;
	}
};

using lines = std::vector<unsigned int>;

TEST_F(Dispatch, TimerIsServedBeforeAnyGroup)
{
	raise(1, 0);
	cp0_status |= ip(7);
	cp0_cause |= ip(7);
	EXPECT_EQ(dispatch(), lines{7});
	// Nothing in the fake drops a request by itself, so the test clears the timer's Cause bit
	// before dispatching again.
	cp0_cause &= ~ip(7);
	EXPECT_EQ(dispatch(), lines{40}) << "the group waits for the next exception";
}

TEST_F(Dispatch, HighestSourceOfAGroupFirst)
{
	raise(1, 0);
	raise(1, 1);
	EXPECT_EQ(dispatch(), lines{41});
	groups[1][PEND] &= ~2u;
	EXPECT_EQ(dispatch(), lines{40});
}

TEST_F(Dispatch, HighestGroupFirst)
{
	raise(0, 5);
	raise(3, 0);
	raise(4, 13);
	EXPECT_EQ(dispatch(), lines{149});
}

// A source gets through only if its group leaves it unmasked and its processor line is set in both
// Status and Cause; the cases break these conditions in turn. The software lines, 0 and 1, are not
// dispatched even when enabled and pending.
TEST_F(Dispatch, NothingWithoutAnEnabledUnmaskedSource)
{
	struct {
		const char *protects;
		void (*prepare)(Dispatch *);
	} cases[] = {
		{"the group's sources are all masked",
		 [](Dispatch *t) {
			 t->raise(3, 0);
			 t->groups[3][MASK] = VALID[3];
		 }},
		{"Status does not enable the line",
		 [](Dispatch *t) {
			 t->raise(3, 0);
			 cp0_status &= ~ip(5);
		 }},
		{"the timer is pending but disabled", [](Dispatch *) { cp0_cause |= ip(7); }},
		{"only software lines pending", [](Dispatch *) { cp0_cause = cp0_status = ip(0) | ip(1); }},
	};
	for (const auto &c : cases) {
		SetUp();
		c.prepare(this);
		EXPECT_EQ(dispatch(), lines{}) << c.protects;
	}
}

TEST_F(Dispatch, EachLineRunsBetweenEntryAndExit)
{
	mips_do_irq(104);
	// The fake records a line only while entries exceed exits by one, so its presence here proves
	// that the handler ran inside the bracket.
	EXPECT_EQ(fake_board::handled_lines, lines{104});
	EXPECT_EQ(fake_board::irq_enters, 1);
	EXPECT_EQ(fake_board::irq_exits, 1);
}

TEST_F(Dispatch, MaskingTheLastSourceClosesTheGroupsLine)
{
	irq_data uart = line_data(RB532_UART_IRQ);
	irq_data other = line_data(rb532_group_irq(3, 5));
	rb532_group_irq_chip.unmask(&uart);
	rb532_group_irq_chip.unmask(&other);
	EXPECT_EQ(cp0_status & ip(5), ip(5));
	// The UART is bit 0 of group 3 and the other line is bit 5, so together they clear 0x21 from
	// the mask.
	EXPECT_EQ(groups[3][MASK], VALID[3] & ~0x21u);

	rb532_group_irq_chip.mask(&uart);
	EXPECT_EQ(cp0_status & ip(5), ip(5)) << "line 109 is still unmasked";
	rb532_group_irq_chip.mask(&other);
	EXPECT_EQ(cp0_status & ip(5), 0u) << "IP5 off with every source masked";
	EXPECT_EQ(groups[3][MASK], VALID[3]);

	rb532_group_irq_chip.unmask(&uart);
	EXPECT_EQ(cp0_status & ip(5), ip(5)) << "any unmask opens it again";
}

// Lines below 8 belong to no group, so masking one changes its Status bit alone; for the timer
// that is bit 15.
TEST_F(Dispatch, ProcessorLinesUseTheStatusMask)
{
	irq_data timer = line_data(7);
	rb532_group_irq_chip.unmask(&timer);
	EXPECT_EQ(cp0_status, ip(7));
	rb532_group_irq_chip.mask(&timer);
	EXPECT_EQ(cp0_status, 0u);
	for (int g = 0; g < 5; g++)
		EXPECT_EQ(groups[g][MASK], VALID[g]) << "no group touched";
}

TEST_F(Dispatch, MaskAckClearsTheCauseBitAndGpioStatus)
{
	raise(4, 13);
	gpio[4] = 1u << 13;  // interrupt status
	irq_data cf = line_data(RB532_CF_IRQ);
	rb532_group_irq_chip.mask_ack(&cf);
	EXPECT_EQ(gpio[4], 0u) << "the pin's interrupt status is cleared";
	EXPECT_EQ(cp0_cause & ip(6), 0u);
	EXPECT_EQ(groups[4][MASK] & (1u << 13), 1u << 13);
	EXPECT_EQ(rb532_group_irq_chip.ack, rb532_group_irq_chip.mask) << "ack is mask";
}

TEST_F(Dispatch, OnlyGpioLinesChooseTheirLevel)
{
	struct {
		const char *protects;
		unsigned int line, type;
		int result;
		u32 ilevel_after;  // starts at 0xFFFFFFFF
	} cases[] = {
		{"level low on pin 13", 149, 8, 0, ~(1u << 13)},
		{"level high on pin 0", 136, 4, 0, 0xFFFFFFFF},
		{"edges are refused on a pin", 140, 1, -22, 0xFFFFFFFF},
		{"a group line is level-high only", 40, 4, 0, 0xFFFFFFFF},
		{"level low on a group line", 40, 8, -22, 0xFFFFFFFF},
		{"line 150 is not a pin", 150, 8, -22, 0xFFFFFFFF},
	};
	for (const auto &c : cases) {
		gpio[3] = 0xFFFFFFFF;  // interrupt level
		irq_data d = line_data(c.line);
		EXPECT_EQ(rb532_group_irq_chip.set_type(&d, c.type), c.result) << c.protects;
		EXPECT_EQ(gpio[3], c.ilevel_after) << c.protects;
	}
}

// The interrupt core's set-up calls, as the boot step makes them.
std::vector<unsigned int> noprobe_lines;
std::vector<unsigned int> chip_lines;
// Starts true and turns false for good at the first line given another handler.
bool all_level_flow = true;

}  // namespace

namespace quarn {
// Only calls that set IRQ_NOPROBE alone and clear nothing are recorded, so any other combination
// shows up as a wrong count.
void irq_modify_status(unsigned int line, u32 clear, u32 set)
{
	if (clear == 0 && set == IRQ_NOPROBE)
		noprobe_lines.push_back(line);
}
// Never has to run; its address is what the set-up check compares.
void handle_level_irq(unsigned int, irq_descriptor *) {}
void irq_set_chip_and_handler_name(unsigned int line, irq_chip *chip, irq_flow_handler_t handler,
				   const char *name)
{
	// A line counts only if it gets the board's chip and no flow name.
	if (chip == &rb532_group_irq_chip && !name)
		chip_lines.push_back(line);
	if (handler != handle_level_irq)
		all_level_flow = false;
}
}  // namespace quarn

namespace {

TEST(IrqSetup, WiredLinesGetTheBoardChip)
{
	fake_board::reset();
	mips_init_irq();
	// All 256 lines are marked, but only 168 get the chip: 8 processor lines plus 5 groups of 32.
	EXPECT_EQ(noprobe_lines.size(), 256u);
	ASSERT_EQ(chip_lines.size(), 168u);
	EXPECT_EQ(chip_lines.front(), 0u);
	EXPECT_EQ(chip_lines.back(), 167u);
	EXPECT_TRUE(all_level_flow);
	EXPECT_STREQ(rb532_group_irq_chip.name, "RB532");
	EXPECT_EQ(fake_board::log_text(), "Initializing IRQ's: 168 out of 256\n");
}

TEST(IrqSetup, ReportsForTheCore)
{
	fake_board::reset();
	mips_report_unexpected_irq(5);
	EXPECT_EQ(fake_board::log_text(), "unexpected IRQ # 5\n");

	std::string text;
	// The string stands in for the seq_file, since the fake seq_printf casts the pointer back and
	// appends to it.
	EXPECT_EQ(mips_show_error_irq_count(reinterpret_cast<seq_file *>(&text), 3), 0);
	EXPECT_EQ(text, "ERR:          0\n");
}

}  // namespace
