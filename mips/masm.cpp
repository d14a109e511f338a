// The micro-assembler's instruction table, encoders, labels and branch
// relocations. Nothing here touches the processor: the host tests compile
// this file as it is.
#include "masm.h"

#include "panic.h"
#include "string.h"

namespace quarn {

#define RS MASM_RS
#define RT MASM_RT
#define RD MASM_RD
#define RE MASM_RE
#define SIMM MASM_SIMM
#define UIMM MASM_UIMM
#define BIMM MASM_BIMM
#define JIMM MASM_JIMM
#define SCIMM MASM_SCIMM

// The templates hold the standard MIPS32/MIPS64 opcode and function bits.
// bbit0/bbit1 reuse the coprocessor-2 load and store opcodes, as one
// processor family does for its bit-test branches. The jump appears twice;
// the first row found wins.
const masm_insn_entry masm_insn_table[] = {
	{ masm_insn_addiu, 0x24000000, RS | RT | SIMM },
	{ masm_insn_addu, 0x00000021, RS | RT | RD },
	{ masm_insn_and, 0x00000024, RS | RT | RD },
	{ masm_insn_andi, 0x30000000, RS | RT | UIMM },
	{ masm_insn_bbit0, 0xC8000000, RS | RT | BIMM },
	{ masm_insn_bbit1, 0xE8000000, RS | RT | BIMM },
	{ masm_insn_beq, 0x10000000, RS | RT | BIMM },
	{ masm_insn_beql, 0x50000000, RS | RT | BIMM },
	{ masm_insn_bgez, 0x04010000, RS | BIMM },
	{ masm_insn_bgezl, 0x04030000, RS | BIMM },
	{ masm_insn_bltz, 0x04000000, RS | BIMM },
	{ masm_insn_bltzl, 0x04020000, RS | BIMM },
	{ masm_insn_bne, 0x14000000, RS | RT | BIMM },
	{ masm_insn_cache, 0xBC000000, RS | RT | SIMM },
	{ masm_insn_daddiu, 0x64000000, RS | RT | SIMM },
	{ masm_insn_daddu, 0x0000002D, RS | RT | RD },
	{ masm_insn_dins, 0x7C000007, RS | RT | RD | RE },
	{ masm_insn_dinsm, 0x7C000005, RS | RT | RD | RE },
	{ masm_insn_divu, 0x0000001B, RS | RT },
	{ masm_insn_dmfc0, 0x40200000, RT | RD | MASM_SET },
	{ masm_insn_dmtc0, 0x40A00000, RT | RD | MASM_SET },
	{ masm_insn_drotr, 0x0020003A, RT | RD | RE },
	{ masm_insn_drotr32, 0x0020003E, RT | RD | RE },
	{ masm_insn_dsll, 0x00000038, RT | RD | RE },
	{ masm_insn_dsll32, 0x0000003C, RT | RD | RE },
	{ masm_insn_dsra, 0x0000003B, RT | RD | RE },
	{ masm_insn_dsrl, 0x0000003A, RT | RD | RE },
	{ masm_insn_dsrl32, 0x0000003E, RT | RD | RE },
	{ masm_insn_dsubu, 0x0000002F, RS | RT | RD },
	{ masm_insn_eret, 0x42000018, 0 },
	{ masm_insn_ext, 0x7C000000, RS | RT | RD | RE },
	{ masm_insn_ins, 0x7C000004, RS | RT | RD | RE },
	{ masm_insn_j, 0x08000000, JIMM },
	{ masm_insn_jal, 0x0C000000, JIMM },
	{ masm_insn_j, 0x08000000, JIMM },
	{ masm_insn_jalr, 0x00000009, RS | RD },
	{ masm_insn_jr, 0x00000008, RS },
	{ masm_insn_lb, 0x80000000, RS | RT | SIMM },
	{ masm_insn_ld, 0xDC000000, RS | RT | SIMM },
	{ masm_insn_ldx, 0x7C00020A, RS | RT | RD },
	{ masm_insn_lh, 0x84000000, RS | RT | SIMM },
	{ masm_insn_ll, 0xC0000000, RS | RT | SIMM },
	{ masm_insn_lld, 0xD0000000, RS | RT | SIMM },
	{ masm_insn_lui, 0x3C000000, RT | SIMM },
	{ masm_insn_lw, 0x8C000000, RS | RT | SIMM },
	{ masm_insn_lwx, 0x7C00000A, RS | RT | RD },
	{ masm_insn_mfc0, 0x40000000, RT | RD | MASM_SET },
	{ masm_insn_mfhc0, 0x40400000, RT | RD | MASM_SET },
	{ masm_insn_mfhi, 0x00000010, RD },
	{ masm_insn_mflo, 0x00000012, RD },
	{ masm_insn_mtc0, 0x40800000, RT | RD | MASM_SET },
	{ masm_insn_mthc0, 0x40C00000, RT | RD | MASM_SET },
	{ masm_insn_mul, 0x70000002, RS | RT | RD },
	{ masm_insn_or, 0x00000025, RS | RT | RD },
	{ masm_insn_ori, 0x34000000, RS | RT | UIMM },
	{ masm_insn_pref, 0xCC000000, RS | RT | SIMM },
	{ masm_insn_rfe, 0x42000010, 0 },
	{ masm_insn_rotr, 0x00200002, RT | RD | RE },
	{ masm_insn_sc, 0xE0000000, RS | RT | SIMM },
	{ masm_insn_scd, 0xF0000000, RS | RT | SIMM },
	{ masm_insn_sd, 0xFC000000, RS | RT | SIMM },
	{ masm_insn_sll, 0x00000000, RT | RD | RE },
	{ masm_insn_sllv, 0x00000004, RS | RT | RD },
	{ masm_insn_slt, 0x0000002A, RS | RT | RD },
	{ masm_insn_sltiu, 0x2C000000, RS | RT | SIMM },
	{ masm_insn_sltu, 0x0000002B, RS | RT | RD },
	{ masm_insn_sra, 0x00000003, RT | RD | RE },
	{ masm_insn_srl, 0x00000002, RT | RD | RE },
	{ masm_insn_srlv, 0x00000006, RS | RT | RD },
	{ masm_insn_subu, 0x00000023, RS | RT | RD },
	{ masm_insn_sw, 0xAC000000, RS | RT | SIMM },
	{ masm_insn_sync, 0x0000000F, RE },
	{ masm_insn_syscall, 0x0000000C, SCIMM },
	{ masm_insn_tlbp, 0x42000008, 0 },
	{ masm_insn_tlbr, 0x42000001, 0 },
	{ masm_insn_tlbwi, 0x42000002, 0 },
	{ masm_insn_tlbwr, 0x42000006, 0 },
	{ masm_insn_wait, 0x42000020, SCIMM },
	{ masm_insn_wsbh, 0x7C0000A0, RT | RD },
	{ masm_insn_xor, 0x00000026, RS | RT | RD },
	{ masm_insn_xori, 0x38000000, RS | RT | UIMM },
	{ masm_insn_yield, 0x7C000009, RS | RD },
	{ masm_insn_invalid, 0, 0 },
};

#undef RS
#undef RT
#undef RD
#undef RE
#undef SIMM
#undef UIMM
#undef BIMM
#undef JIMM
#undef SCIMM

namespace {

u32 branch_field(long value)
{
	u32 field = (static_cast<u32>(value) >> 2) & 0x7FFF;
	if (value < 0)
		field |= 0x8000;
	return field;
}

}  // namespace

void masm_build_insn(u32 **buf, int id, ...)
{
	const masm_insn_entry *ip = masm_insn_table;
	while (ip->id != masm_insn_invalid && ip->id != id)
		ip++;
	if (ip->id == masm_insn_invalid)
		panic("Unsupported Micro-assembler instruction %d", id);

	u32 op = ip->match;
	va_list ap;
	va_start(ap, id);
	if (ip->fields & MASM_RS)
		op |= (va_arg(ap, u32) & 0x1F) << 21;
	if (ip->fields & MASM_RT)
		op |= (va_arg(ap, u32) & 0x1F) << 16;
	if (ip->fields & MASM_RD)
		op |= (va_arg(ap, u32) & 0x1F) << 11;
	if (ip->fields & MASM_RE)
		op |= (va_arg(ap, u32) & 0x1F) << 6;
	if (ip->fields & MASM_SIMM)
		op |= va_arg(ap, u32) & 0xFFFF;
	if (ip->fields & MASM_UIMM)
		op |= va_arg(ap, u32) & 0xFFFF;
	if (ip->fields & MASM_BIMM)
		op |= branch_field(va_arg(ap, s32));
	if (ip->fields & MASM_JIMM)
		op |= (va_arg(ap, u32) >> 2) & 0x03FFFFFF;
	if (ip->fields & MASM_FUNC)
		op |= va_arg(ap, u32) & 0x3F;
	if (ip->fields & MASM_SET)
		op |= va_arg(ap, u32) & 0x7;
	if (ip->fields & MASM_SCIMM)
		op |= (va_arg(ap, u32) & 0xFFFFF) << 6;
	if (ip->fields & MASM_SIMM9)
		op |= (va_arg(ap, u32) & 0x1FF) << 7;
	va_end(ap);

	**buf = op;
	(*buf)++;
}

// Each encoder hands its operands over in field order (RS, RT, RD, RE,
// immediates, select), whatever the assembly order.
void masm_emit_addiu(u32 **p, unsigned int rt, unsigned int rs, int imm)
{
	masm_build_insn(p, masm_insn_addiu, rs, rt, imm);
}
void masm_emit_addu(u32 **p, unsigned int rd, unsigned int rs, unsigned int rt)
{
	masm_build_insn(p, masm_insn_addu, rs, rt, rd);
}
void masm_emit_andi(u32 **p, unsigned int rt, unsigned int rs, unsigned int imm)
{
	masm_build_insn(p, masm_insn_andi, rs, rt, imm);
}
void masm_emit_ori(u32 **p, unsigned int rt, unsigned int rs, unsigned int imm)
{
	masm_build_insn(p, masm_insn_ori, rs, rt, imm);
}
void masm_emit_xori(u32 **p, unsigned int rt, unsigned int rs, unsigned int imm)
{
	masm_build_insn(p, masm_insn_xori, rs, rt, imm);
}
void masm_emit_beq(u32 **p, unsigned int rs, unsigned int rt, int off)
{
	masm_build_insn(p, masm_insn_beq, rs, rt, off);
}
void masm_emit_bne(u32 **p, unsigned int rs, unsigned int rt, int off)
{
	masm_build_insn(p, masm_insn_bne, rs, rt, off);
}
void masm_emit_bltz(u32 **p, unsigned int rs, int off)
{
	masm_build_insn(p, masm_insn_bltz, rs, off);
}
void masm_emit_bbit0(u32 **p, unsigned int rs, unsigned int bit, int off)
{
	masm_build_insn(p, masm_insn_bbit0, rs, bit, off);
}
void masm_emit_bbit1(u32 **p, unsigned int rs, unsigned int bit, int off)
{
	masm_build_insn(p, masm_insn_bbit1, rs, bit, off);
}
void masm_emit_cache(u32 **p, unsigned int op, int off, unsigned int base)
{
	masm_build_insn(p, masm_insn_cache, base, op, off);
}
void masm_emit_j(u32 **p, u32 target)
{
	masm_build_insn(p, masm_insn_j, target);
}
void masm_emit_jr(u32 **p, unsigned int rs)
{
	masm_build_insn(p, masm_insn_jr, rs);
}
void masm_emit_lui(u32 **p, unsigned int rt, int imm)
{
	masm_build_insn(p, masm_insn_lui, rt, imm);
}
void masm_emit_lw(u32 **p, unsigned int rt, int off, unsigned int base)
{
	masm_build_insn(p, masm_insn_lw, base, rt, off);
}
void masm_emit_sw(u32 **p, unsigned int rt, int off, unsigned int base)
{
	masm_build_insn(p, masm_insn_sw, base, rt, off);
}
void masm_emit_pref(u32 **p, unsigned int hint, int off, unsigned int base)
{
	masm_build_insn(p, masm_insn_pref, base, hint, off);
}
void masm_emit_mfc0(u32 **p, unsigned int rt, unsigned int reg, unsigned int sel)
{
	masm_build_insn(p, masm_insn_mfc0, rt, reg, sel);
}
void masm_emit_mtc0(u32 **p, unsigned int rt, unsigned int reg, unsigned int sel)
{
	masm_build_insn(p, masm_insn_mtc0, rt, reg, sel);
}
void masm_emit_sll(u32 **p, unsigned int rd, unsigned int rt, unsigned int sa)
{
	masm_build_insn(p, masm_insn_sll, rt, rd, sa);
}
void masm_emit_srl(u32 **p, unsigned int rd, unsigned int rt, unsigned int sa)
{
	masm_build_insn(p, masm_insn_srl, rt, rd, sa);
}
void masm_emit_rotr(u32 **p, unsigned int rd, unsigned int rt, unsigned int sa)
{
	masm_build_insn(p, masm_insn_rotr, rt, rd, sa);
}
void masm_emit_syscall(u32 **p, unsigned int code)
{
	masm_build_insn(p, masm_insn_syscall, code);
}
void masm_emit_eret(u32 **p) { masm_build_insn(p, masm_insn_eret); }
void masm_emit_tlbp(u32 **p) { masm_build_insn(p, masm_insn_tlbp); }
void masm_emit_tlbr(u32 **p) { masm_build_insn(p, masm_insn_tlbr); }
void masm_emit_tlbwi(u32 **p) { masm_build_insn(p, masm_insn_tlbwi); }
void masm_emit_tlbwr(u32 **p) { masm_build_insn(p, masm_insn_tlbwr); }
void masm_emit_nop(u32 **p) { masm_emit_sll(p, 0, 0, 0); }
void masm_emit_ehb(u32 **p) { masm_emit_sll(p, 0, 0, 3); }

void masm_build_label(masm_label **lab, u32 *addr, int lid)
{
	(*lab)->addr = addr;
	(*lab)->lab = lid;
	(*lab)++;
}

void masm_add_pc16_reloc(masm_reloc **rel, u32 *addr, int lid)
{
	(*rel)->addr = addr;
	(*rel)->type = MASM_R_MIPS_PC16;
	(*rel)->lab = lid;
	(*rel)++;
}

void masm_branch_to_label_bltz(u32 **p, masm_reloc **r, unsigned int reg, int lid)
{
	masm_add_pc16_reloc(r, *p, lid);
	masm_emit_bltz(p, reg, 0);
}
void masm_branch_to_label_beqz(u32 **p, masm_reloc **r, unsigned int reg, int lid)
{
	masm_add_pc16_reloc(r, *p, lid);
	masm_emit_beq(p, reg, MASM_ZERO, 0);
}
void masm_branch_to_label_bne(u32 **p, masm_reloc **r, unsigned int reg1, unsigned int reg2,
			      int lid)
{
	masm_add_pc16_reloc(r, *p, lid);
	masm_emit_bne(p, reg1, reg2, 0);
}
void masm_branch_to_label_bnez(u32 **p, masm_reloc **r, unsigned int reg, int lid)
{
	masm_add_pc16_reloc(r, *p, lid);
	masm_emit_bne(p, reg, MASM_ZERO, 0);
}
void masm_branch_to_label_bbit0(u32 **p, masm_reloc **r, unsigned int reg, unsigned int bit,
				int lid)
{
	masm_add_pc16_reloc(r, *p, lid);
	masm_emit_bbit0(p, reg, bit, 0);
}
void masm_branch_to_label_bbit1(u32 **p, masm_reloc **r, unsigned int reg, unsigned int bit,
				int lid)
{
	masm_add_pc16_reloc(r, *p, lid);
	masm_emit_bbit1(p, reg, bit, 0);
}

int masm_rel_hi(u32 value)
{
	return static_cast<s16>(((value + 0x8000) >> 16) & 0xFFFF);
}

int masm_rel_lo(u32 value)
{
	return static_cast<s16>(value & 0xFFFF);
}

void masm_load_address_hi(u32 **p, unsigned int reg, u32 addr)
{
	masm_emit_lui(p, reg, masm_rel_hi(addr));
}

void masm_load_address(u32 **p, unsigned int reg, u32 addr)
{
	masm_load_address_hi(p, reg, addr);
	if (masm_rel_lo(addr))
		masm_emit_addiu(p, reg, reg, masm_rel_lo(addr));
}

// No range check: every piece of generated code lives in a buffer far
// smaller than the +-128 KiB reach of a branch.
void masm_resolve_relocs(masm_reloc *rel, masm_label *lab)
{
	for (; rel->lab != 0; rel++) {
		for (masm_label *l = lab; l->lab != 0; l++) {
			if (l->lab != rel->lab)
				continue;
			if (rel->type != MASM_R_MIPS_PC16)
				panic("Unsupported Micro-assembler relocation %d", static_cast<int>(rel->type));
			long offset = (reinterpret_cast<intptr_t>(l->addr) -
				       reinterpret_cast<intptr_t>(rel->addr + 1));
			*rel->addr |= branch_field(offset);
		}
	}
}

void masm_move_relocs(masm_reloc *rel, u32 *first, u32 *end, long off)
{
	for (; rel->lab != 0; rel++)
		if (rel->addr >= first && rel->addr < end)
			rel->addr += off;
}

void masm_move_labels(masm_label *lab, u32 *first, u32 *end, long off)
{
	for (; lab->lab != 0; lab++)
		if (lab->addr >= first && lab->addr < end)
			lab->addr += off;
}

void masm_copy_handler(masm_reloc *rel, masm_label *lab, u32 *first, u32 *end, u32 *target)
{
	long off = target - first;
	memcpy(target, first, static_cast<size_t>(end - first) * sizeof(u32));
	masm_move_relocs(rel, first, end, off);
	masm_move_labels(lab, first, end, off);
}

}  // namespace quarn
