// Branch and delay-slot emulation: where a program continues after an
// emulated instruction in the delay slot of each branch form.
#include <gtest/gtest.h>

#include "fake_traps.h"
#include "fakes.h"
#include "thread_info.h"
#include "traps.h"

using namespace quarn;

namespace {

constexpr u32 E = 0x00400100;  // the branch's address

// The cast to u16 cuts a negative offset down to its field: -2 becomes 0xfffe, where a plain s16
// would sign-extend over op, rs and rt.
u32 i_type(u32 op, u32 rs, u32 rt, s16 offset) { return op << 26 | rs << 21 | rt << 16 | static_cast<u16>(offset); }
// Opcode 1 picks its condition with the rt field, so the selector is the first argument and the
// tested register the second, the reverse of i_type.
u32 regimm(u32 rt, u32 rs, s16 offset) { return i_type(1, rs, rt, offset); }
u32 special(u32 function, u32 rs, u32 rd) { return rs << 21 | rd << 11 | function; }

constexpr u32 T1 = 9, T2 = 10, RA = 31;
constexpr s16 OFF = 0x10;  // taken target E + 4 + 0x40
constexpr u32 TAKEN = E + 4 + OFF * 4, NOT_TAKEN = E + 8;

class Branch : public ::testing::Test {
protected:
	exception_register_frame regs = {};
	void SetUp() override
	{
		fake_traps::reset();
		fakes::clear_kernel_log();
		regs.cp0_epc = E;
	}
};

struct branch_case {
	const char *what;
	u32 insn;
	s32 t1, t2;    // register values
	u32 epc;       // where the program continues
	int result;
	u32 ra;        // 0: ra untouched
};

// Conditional branches count their offset from the delay slot at E + 4, so OFF leads to 0x00400144
// and -2 to 0x004000fc. Result 1 marks a taken likely branch, except BGEZALL on register 0, which
// is expected to give 0. The and-link branches write E + 8 whether or not they are taken. J shifts
// its index by two: 0x100040 * 4 = 0x00400100, which happens to be E. The last three rows expect
// epc to stay at E with result 0.
const branch_case cases[] = {
	{"BEQ taken", i_type(4, T1, T2, OFF), 5, 5, TAKEN, 0, 0},
	{"BEQ not taken", i_type(4, T1, T2, OFF), 5, 6, NOT_TAKEN, 0, 0},
	{"BNE taken", i_type(5, T1, T2, OFF), 5, 6, TAKEN, 0, 0},
	{"BNE not taken", i_type(5, T1, T2, OFF), 6, 6, NOT_TAKEN, 0, 0},
	{"BNE backwards", i_type(5, T1, T2, -2), 1, 2, E + 4 - 8, 0, 0},
	{"BLEZ zero", i_type(6, T1, 0, OFF), 0, 0, TAKEN, 0, 0},
	{"BLEZ positive", i_type(6, T1, 0, OFF), 1, 0, NOT_TAKEN, 0, 0},
	{"BGTZ signed", i_type(7, T1, 0, OFF), -1, 0, NOT_TAKEN, 0, 0},
	{"BGTZ positive", i_type(7, T1, 0, OFF), 1, 0, TAKEN, 0, 0},
	{"BLTZ", regimm(0, T1, OFF), -7, 0, TAKEN, 0, 0},
	{"BGEZ zero", regimm(1, T1, OFF), 0, 0, TAKEN, 0, 0},
	{"BGEZ negative", regimm(1, T1, OFF), -1, 0, NOT_TAKEN, 0, 0},
	{"BLTZL taken is 1", regimm(2, T1, OFF), -1, 0, TAKEN, 1, 0},
	{"BLTZL not taken is 0", regimm(2, T1, OFF), 1, 0, NOT_TAKEN, 0, 0},
	{"BGEZL taken is 1", regimm(3, T1, OFF), 3, 0, TAKEN, 1, 0},
	{"BEQL taken is 1", i_type(0x14, T1, T2, OFF), 2, 2, TAKEN, 1, 0},
	{"BNEL not taken", i_type(0x15, T1, T2, OFF), 2, 2, NOT_TAKEN, 0, 0},
	{"BLEZL taken is 1", i_type(0x16, T1, 0, OFF), -3, 0, TAKEN, 1, 0},
	{"BGTZL taken is 1", i_type(0x17, T1, 0, OFF), 3, 0, TAKEN, 1, 0},
	{"BLTZAL links", regimm(16, T1, OFF), -1, 0, TAKEN, 0, E + 8},
	{"BLTZAL with rs 0 links and falls through", regimm(16, 0, OFF), 0, 0, NOT_TAKEN, 0, E + 8},
	{"BGEZAL not taken still links", regimm(17, T1, OFF), -1, 0, NOT_TAKEN, 0, E + 8},
	{"BAL (BGEZAL rs 0) always branches", regimm(17, 0, OFF), 0, 0, TAKEN, 0, E + 8},
	{"BLTZALL taken is 1", regimm(18, T1, OFF), -1, 0, TAKEN, 1, E + 8},
	{"BGEZALL taken is 1", regimm(19, T1, OFF), 1, 0, TAKEN, 1, E + 8},
	{"BGEZALL with rs 0 branches as 0", regimm(19, 0, OFF), 0, 0, TAKEN, 0, E + 8},
	{"JR", special(8, T1, 0), 0x00401234, 0, 0x00401234, 0, 0},
	{"JALR links rd", special(9, T1, RA), 0x00405000, 0, 0x00405000, 0, E + 8},
	{"J", 2u << 26 | 0x100040, 0, 0, 0x00400100, 0, 0},
	{"JAL links ra", 3u << 26 | 0x100080, 0, 0, 0x00400200, 0, E + 8},
	{"not a branch: ADD", special(0x20, T1, T2), 1, 2, E, 0, 0},
	{"not a branch: TGEI", regimm(8, T1, 5), 1, 0, E, 0, 0},
	{"not a branch: LW", i_type(0x23, T1, T2, 4), 0, 0, E, 0, 0},
};

TEST_F(Branch, EveryFormContinuesWhereTheBranchGoes)
{
	for (const branch_case &c : cases) {
		// A fresh frame for each case keeps a link or an epc left by one case from hiding a
		// mistake in the next.
		exception_register_frame r = {};
		r.cp0_epc = E;
		r.regs[T1] = static_cast<u32>(c.t1);
		r.regs[T2] = static_cast<u32>(c.t2);
		// A marker no case can produce as a link: where the table has ra 0, this value must still
		// be there afterwards.
		r.regs[RA] = 0xdeadbeef;
		EXPECT_EQ(c.result, __compute_return_epc_for_insn(&r, c.insn)) << c.what;
		EXPECT_EQ(c.epc, r.cp0_epc) << c.what;
		EXPECT_EQ(c.ra ? c.ra : 0xdeadbeefu, r.regs[RA]) << c.what;
	}
	EXPECT_TRUE(fake_traps::forced_signals().empty());
}

TEST_F(Branch, JalrWithRsEqualToRdLinksFirst)
{
	regs.regs[T1] = 0x00409000;
	// The link is written before the target is read, so 0x00409000 is lost and both the register
	// and epc end at E + 8 = 0x00400108.
	EXPECT_EQ(0, __compute_return_epc_for_insn(&regs, special(9, T1, T1)));
	EXPECT_EQ(E + 8, regs.regs[T1]);
	EXPECT_EQ(E + 8, regs.cp0_epc);
}

TEST_F(Branch, JumpInTheLastWordOfARegionGoesToTheNextRegion)
{
	// The region bits come from the delay slot's address, E + 4.
	regs.cp0_epc = 0x0ffffffc;
	// The index gives 0x40 * 4 = 0x100, and the delay slot at 0x10000000 supplies the top four
	// bits. Taking them from the branch's own address would give 0x00000100.
	EXPECT_EQ(0, __compute_return_epc_for_insn(&regs, 2u << 26 | 0x40));
	EXPECT_EQ(0x10000100u, regs.cp0_epc);
}

TEST_F(Branch, Release6CompactBranchesAreNoBranchesHere)
{
	for (u32 op : {8u, 24u, 50u, 54u, 58u, 62u}) {
		regs.cp0_epc = E;
		// The refusal shows only in the result: -4 comes back, epc does not move and no signal is
		// forced.
		EXPECT_EQ(-4, __compute_return_epc_for_insn(&regs, i_type(op, T1, T2, OFF))) << op;
		EXPECT_EQ(E, regs.cp0_epc) << op;
	}
	EXPECT_TRUE(fake_traps::forced_signals().empty());
}

TEST_F(Branch, FpConditionBranchesReadTheSavedFcsr)
{
	struct {
		const char *what;
		// The condition codes are not contiguous in the FCSR: cc0 is bit 23, but cc1 is bit 25. An
		// rt of 1 << 2 | 1 therefore tests bit 25 and branches when it is set.
		u32 rt;	    // cc << 2 | likely << 1 | true
		u32 fcsr;
		u32 epc;
		int result;
	} fp_cases[] = {
		{"BC1F with cc0 clear", 0, 0, TAKEN, 0},
		{"BC1T with cc0 clear", 1, 0, NOT_TAKEN, 0},
		{"BC1T with cc0 set (bit 23)", 1, 1u << 23, TAKEN, 0},
		{"BC1TL taken is 1", 3, 1u << 23, TAKEN, 1},
		{"BC1FL not taken", 2, 1u << 23, NOT_TAKEN, 0},
		{"BC1T cc1 is bit 25", 1 << 2 | 1, 1u << 25, TAKEN, 0},
		{"BC1T cc1 ignores bit 23", 1 << 2 | 1, 1u << 23, NOT_TAKEN, 0},
	};
	for (const auto &c : fp_cases) {
		fake_traps::set_fcsr(c.fcsr);
		// The frame is shared by the cases and a successful call moves epc, so it goes back to E
		// before each one.
		regs.cp0_epc = E;
		EXPECT_EQ(c.result, __compute_return_epc_for_insn(&regs, i_type(0x11, 8, c.rt, OFF))) << c.what;
		EXPECT_EQ(c.epc, regs.cp0_epc) << c.what;
	}
}

TEST_F(Branch, DspBranchWithoutDspSendsSigbus)
{
	// The failure leaves epc on the branch and forces signal 10, SIGBUS in the MIPS numbering. The
	// log must match exactly, which relies on SetUp having cleared it; "prog" is the task name set
	// by the fake's reset.
	EXPECT_EQ(-14, __compute_return_epc_for_insn(&regs, regimm(28, 0, OFF)));
	EXPECT_EQ(E, regs.cp0_epc);
	EXPECT_EQ(std::vector<int>{10}, fake_traps::forced_signals());
	EXPECT_EQ("prog: DSP branch but not DSP ASE - sending SIGBUS.\n", fakes::kernel_log());
}

TEST_F(Branch, ReturnEpcReadsTheBranchAtEpc)
{
	static u32 code[2];
	code[0] = i_type(5, T1, T2, OFF);  // BNE
	// epc is compared as a 32-bit value and the fake user read uses it as a host address, so the
	// address of code must fit in 32 bits.
	u32 at = static_cast<u32>(reinterpret_cast<uintptr_t>(&code[0]));
	regs.cp0_epc = at;
	// T2 is still 0 from the fixture, so 1 against 0 makes the BNE taken.
	regs.regs[T1] = 1;
	EXPECT_EQ(0, mips_compute_return_epc(&regs));
	EXPECT_EQ(at + 4 + OFF * 4, regs.cp0_epc);
}

TEST_F(Branch, ReturnEpcRefusesAMisalignedOrUnreadableBranch)
{
	// E + 2 is refused for its alignment, with signal 10. The second half uses an aligned address
	// whose read fails, which gives signal 11; the list at the end holds both in that order.
	regs.cp0_epc = E + 2;
	EXPECT_EQ(-14, mips_compute_return_epc(&regs));
	EXPECT_EQ(E + 2, regs.cp0_epc);
	EXPECT_EQ("prog: unaligned epc - sending SIGBUS.\n", fakes::kernel_log());

	fake_traps::set_unreadable(E);
	regs.cp0_epc = E;
	EXPECT_EQ(-14, mips_compute_return_epc(&regs));
	EXPECT_EQ(E, regs.cp0_epc);
	EXPECT_EQ((std::vector<int>{10, 11}), fake_traps::forced_signals());
}

}  // namespace
