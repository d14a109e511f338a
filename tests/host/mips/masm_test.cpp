// The micro-assembler: encodings, labels and branch patching.
#include "kernel_errno.h"

#include "fake_mips.h"
#include "masm.h"

using namespace quarn;

namespace {

// Runs one emitter on a single word. Emitters take the address of the write cursor and advance it,
// so the cursor must end just past the word.
template <typename F>
u32 encode(F emit)
{
	u32 word = 0, *p = &word;
	emit(&p);
	EXPECT_EQ(p, &word + 1) << "an encoder writes exactly one word";
	return word;
}

TEST(Masm, EncodesTheInstructionsTheGeneratorsUse)
{
	// The first row by hand: opcode 9 gives 0x24000000, source 9 adds 0x01200000, target 8 adds
	// 0x00080000, and -4 fills the low half with 0xFFFC. Branch offsets are given in bytes and
	// stored in words, so -8 becomes 0xFFFE. A jump keeps bits 2 to 27 of its address: 0x80123450
	// gives the field 0x48D14.
	struct {
		const char *what;
		u32 expected;
		u32 actual;
	} cases[] = {
		{ "addiu $8, $9, -4", 0x2528FFFC, encode([](u32 **p) { masm_emit_addiu(p, 8, 9, -4); }) },
		{ "lw $2, 8($29)", 0x8FA20008, encode([](u32 **p) { masm_emit_lw(p, 2, 8, 29); }) },
		{ "mtc0 $4, $31, 2", 0x4084F802, encode([](u32 **p) { masm_emit_mtc0(p, 4, 31, 2); }) },
		{ "mfc0 $26, $8", 0x401A4000, encode([](u32 **p) { masm_emit_mfc0(p, 26, 8, 0); }) },
		{ "sw $1, 4($26)", 0xAF410004, encode([](u32 **p) { masm_emit_sw(p, 1, 4, 26); }) },
		{ "srl $26, $26, 22", 0x001AD582, encode([](u32 **p) { masm_emit_srl(p, 26, 26, 22); }) },
		{ "sll $0, $0, 3 (ehb)", 0x000000C0, encode([](u32 **p) { masm_emit_ehb(p); }) },
		{ "rotr $26, $26, 5", 0x003AD142, encode([](u32 **p) { masm_emit_rotr(p, 26, 26, 5); }) },
		{ "andi $26, $26, 0xff8", 0x335A0FF8, encode([](u32 **p) { masm_emit_andi(p, 26, 26, 0xFF8); }) },
		{ "ori $1, $1, 0xffff", 0x3421FFFF, encode([](u32 **p) { masm_emit_ori(p, 1, 1, 0xFFFF); }) },
		{ "lui $27, 0x8040", 0x3C1B8040, encode([](u32 **p) { masm_emit_lui(p, 27, 0x8040); }) },
		{ "addu $27, $27, $26", 0x037AD821, encode([](u32 **p) { masm_emit_addu(p, 27, 27, 26); }) },
		{ "jr $31", 0x03E00008, encode([](u32 **p) { masm_emit_jr(p, 31); }) },
		{ "j 0x80123450", 0x08048D14, encode([](u32 **p) { masm_emit_j(p, 0x80123450); }) },
		{ "pref 30, 128($4)", 0xCC9E0080, encode([](u32 **p) { masm_emit_pref(p, 30, 128, 4); }) },
		{ "syscall 0", 0x0000000C, encode([](u32 **p) { masm_emit_syscall(p, 0); }) },
		{ "bltz $3, -8", 0x0460FFFE, encode([](u32 **p) { masm_emit_bltz(p, 3, -8); }) },
		{ "bbit0 $2, 6, 8", 0xC8460002, encode([](u32 **p) { masm_emit_bbit0(p, 2, 6, 8); }) },
		{ "eret", 0x42000018, encode([](u32 **p) { masm_emit_eret(p); }) },
		{ "tlbwr", 0x42000006, encode([](u32 **p) { masm_emit_tlbwr(p); }) },
		{ "tlbp", 0x42000008, encode([](u32 **p) { masm_emit_tlbp(p); }) },
		{ "cache 0x15, 0($4)", 0xBC950000, encode([](u32 **p) { masm_emit_cache(p, 0x15, 0, 4); }) },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expected, c.actual) << c.what;
}

TEST(Masm, TableHasEightyTwoRowsWithTheJumpTwice)
{
	int rows = 0, jumps = 0;
	// The table has no length of its own here; the walk ends at the row marked masm_insn_invalid.
	for (const masm_insn_entry *e = masm_insn_table; e->id != masm_insn_invalid; e++) {
		rows++;
		if (e->id == masm_insn_j)
			jumps++;
	}
	EXPECT_EQ(82, rows);
	EXPECT_EQ(2, jumps);
	// One less than the rows, because the jump's two rows are a single instruction.
	EXPECT_EQ(81, masm_insn_count);
}

TEST(Masm, UnknownInstructionPanicsWithItsNumber)
{
	u32 word, *p = &word;
	try {
		masm_build_insn(&p, 99);
		FAIL() << "no panic";
	} catch (const fake_mips::panic_error &e) {
		EXPECT_STREQ("Unsupported Micro-assembler instruction 99", e.what());
	}
}

TEST(Masm, BranchesResolveToTheirLabels)
{
	// The lists are passed without a count, so the zeroed entries left at their ends are what
	// stops the resolver.
	u32 code[8] = {};
	masm_label labels[4] = {};
	masm_reloc relocs[4] = {};
	masm_label *l = labels;
	masm_reloc *r = relocs;
	u32 *p = code + 1;

	// A branch at A to A + 8 (forward) and one at A + 4 to A - 4 (back).
	masm_build_label(&l, code + 1, 2);
	masm_branch_to_label_bnez(&p, &r, 2, 1);
	masm_branch_to_label_beqz(&p, &r, 3, 2);
	masm_build_label(&l, code + 3, 1);
	masm_resolve_relocs(relocs, labels);

	// Offsets count words from the instruction after the branch: from code[1] to code[3] is 3 - 2
	// = 1, and from code[2] back to code[1] is 1 - 3 = -2, or 0xFFFE.
	EXPECT_EQ(0x14400001u, code[1]) << "bnez to A + 8: offset field 1";
	EXPECT_EQ(0x1060FFFEu, code[2]) << "beqz to A - 4: offset field 0xfffe";
}

TEST(Masm, UnknownRelocationTypePanics)
{
	u32 code[2] = {};
	masm_label labels[2] = { { code, 1 }, {} };
	// Label 1 does exist in the list, so it is the type 7 that has to cause the panic.
	masm_reloc relocs[2] = { { code + 1, 7, 1 }, {} };
	EXPECT_THROW(masm_resolve_relocs(relocs, labels), fake_mips::panic_error);
}

TEST(Masm, RelHiAndRelLoRebuildTheValue)
{
	// The low half is added as a signed number, so the high half is one larger when bit 15 is set:
	// 0x12349000 splits into 0x1235 and -0x7000, and 0x12350000 - 0x7000 gives the value back.
	struct {
		u32 value;
		int hi, lo;
	} cases[] = {
		{ 0x12342368, 0x1234, 0x2368 },
		{ 0x12349000, 0x1235, -0x7000 },
		{ 0x80008000, static_cast<s16>(0x8001), -0x8000 },
		{ 0x7FFFFFFF, static_cast<s16>(0x8000), -1 },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.hi, masm_rel_hi(c.value)) << std::hex << c.value;
		EXPECT_EQ(c.lo, masm_rel_lo(c.value)) << std::hex << c.value;
		// The sum is done in unsigned arithmetic, where wrapping past 32 bits is well defined.
		EXPECT_EQ(c.value, (static_cast<u32>(masm_rel_hi(c.value)) << 16) + static_cast<u32>(masm_rel_lo(c.value)));
	}
}

TEST(Masm, LoadAddressLeavesOutAZeroLowHalf)
{
	u32 code[3] = {}, *p = code;
	// With a zero low half the lui alone is enough, so the cursor moves by one word. The second
	// address needs an addiu of 0x9000, which is negative, and therefore a lui of 0x8041.
	masm_load_address(&p, 26, 0x80400000);
	EXPECT_EQ(code + 1, p);
	EXPECT_EQ(0x3C1A8040u, code[0]);
	p = code;
	masm_load_address(&p, 26, 0x80409000);
	ASSERT_EQ(code + 2, p);
	EXPECT_EQ(0x3C1A8041u, code[0]);
	EXPECT_EQ(0x275A9000u, code[1]);
}

TEST(Masm, CopiedHandlerCarriesItsBranches)
{
	u32 work[4] = {}, final_code[4] = {};
	masm_label labels[2] = {};
	masm_reloc relocs[2] = {};
	masm_label *l = labels;
	masm_reloc *r = relocs;
	u32 *p = work;
	masm_branch_to_label_bnez(&p, &r, 2, 1);
	// Fills the branch's delay slot, so the label lands on the third word and the offset is 2 - 1
	// = 1.
	masm_emit_nop(&p);
	masm_build_label(&l, p, 1);
	masm_emit_eret(&p);

	// Copying also moves the labels and relocations over to final_code. Resolving must come
	// afterwards, or the patch would go into the work buffer.
	masm_copy_handler(relocs, labels, work, p, final_code);
	masm_resolve_relocs(relocs, labels);
	EXPECT_EQ(0x14400001u, final_code[0]);
	EXPECT_EQ(0x14400000u, work[0]) << "the work copy stays unpatched";
	EXPECT_EQ(0x42000018u, final_code[2]);
}

}  // namespace
