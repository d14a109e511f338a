// The micro-assembler: encoders for the MIPS instructions that code written
// at boot uses (the TLB handlers, clear_page and copy_page, vector jumps,
// signal trampolines), labels, and 16-bit branches patched once the code is
// complete. Everything here is plain computation on words in memory; the
// callers flush the instruction cache over what they place.
#pragma once

#include "types.h"

namespace quarn {

// Instruction ids, in table order from 1; 0 ends the table.
enum masm_insn_id : int {
	masm_insn_invalid = 0,
	masm_insn_addiu, masm_insn_addu, masm_insn_and, masm_insn_andi,
	masm_insn_bbit0, masm_insn_bbit1, masm_insn_beq, masm_insn_beql,
	masm_insn_bgez, masm_insn_bgezl, masm_insn_bltz, masm_insn_bltzl,
	masm_insn_bne, masm_insn_cache, masm_insn_daddiu, masm_insn_daddu,
	masm_insn_dins, masm_insn_dinsm, masm_insn_divu, masm_insn_dmfc0,
	masm_insn_dmtc0, masm_insn_drotr, masm_insn_drotr32, masm_insn_dsll,
	masm_insn_dsll32, masm_insn_dsra, masm_insn_dsrl, masm_insn_dsrl32,
	masm_insn_dsubu, masm_insn_eret, masm_insn_ext, masm_insn_ins,
	masm_insn_j, masm_insn_jal, masm_insn_jalr, masm_insn_jr,
	masm_insn_lb, masm_insn_ld, masm_insn_ldx, masm_insn_lh,
	masm_insn_ll, masm_insn_lld, masm_insn_lui, masm_insn_lw,
	masm_insn_lwx, masm_insn_mfc0, masm_insn_mfhc0, masm_insn_mfhi,
	masm_insn_mflo, masm_insn_mtc0, masm_insn_mthc0, masm_insn_mul,
	masm_insn_or, masm_insn_ori, masm_insn_pref, masm_insn_rfe,
	masm_insn_rotr, masm_insn_sc, masm_insn_scd, masm_insn_sd,
	masm_insn_sll, masm_insn_sllv, masm_insn_slt, masm_insn_sltiu,
	masm_insn_sltu, masm_insn_sra, masm_insn_srl, masm_insn_srlv,
	masm_insn_subu, masm_insn_sw, masm_insn_sync, masm_insn_syscall,
	masm_insn_tlbp, masm_insn_tlbr, masm_insn_tlbwi, masm_insn_tlbwr,
	masm_insn_wait, masm_insn_wsbh, masm_insn_xor, masm_insn_xori,
	masm_insn_yield,
	masm_insn_count = masm_insn_yield,
};

// Operand fields of an instruction template, filled in this order.
enum : u32 {
	MASM_RS = 0x001,
	MASM_RT = 0x002,
	MASM_RD = 0x004,
	MASM_RE = 0x008,
	MASM_SIMM = 0x010,
	MASM_UIMM = 0x020,
	MASM_BIMM = 0x040,
	MASM_JIMM = 0x080,
	MASM_FUNC = 0x100,
	MASM_SET = 0x200,
	MASM_SCIMM = 0x400,
	MASM_SIMM9 = 0x800,
};

struct masm_insn_entry {
	int id;
	u32 match;   // opcode and function bits
	u32 fields;  // MASM_* operand fields
};

// Rows in id order, ended by an id-0 row.
extern const masm_insn_entry masm_insn_table[];

// A marked instruction and a branch waiting for its label. Users keep
// zeroed arrays of these; id 0 ends each list, so label ids start at 1.
struct masm_label {
	u32 *addr;
	int lab;
};

struct masm_reloc {
	u32 *addr;
	unsigned int type;
	int lab;
};

constexpr unsigned int MASM_R_MIPS_PC16 = 10;

// Register numbers the generators name.
enum : unsigned int {
	MASM_ZERO = 0, MASM_AT = 1, MASM_V0 = 2, MASM_V1 = 3,
	MASM_A0 = 4, MASM_A1 = 5, MASM_A2 = 6, MASM_A3 = 7,
	MASM_T0 = 8, MASM_T1 = 9, MASM_T2 = 10, MASM_T3 = 11,
	MASM_T9 = 25, MASM_K0 = 26, MASM_K1 = 27, MASM_RA = 31,
};

// Encode instruction id with its operands given in field order, store it at
// *buf and advance *buf by one word. An id outside the table panics.
void masm_build_insn(u32 **buf, int id, ...);

// Encoders, operands in assembly order.
void masm_emit_addiu(u32 **p, unsigned int rt, unsigned int rs, int imm);
void masm_emit_addu(u32 **p, unsigned int rd, unsigned int rs, unsigned int rt);
void masm_emit_andi(u32 **p, unsigned int rt, unsigned int rs, unsigned int imm);
void masm_emit_ori(u32 **p, unsigned int rt, unsigned int rs, unsigned int imm);
void masm_emit_xori(u32 **p, unsigned int rt, unsigned int rs, unsigned int imm);
void masm_emit_beq(u32 **p, unsigned int rs, unsigned int rt, int off);
void masm_emit_bne(u32 **p, unsigned int rs, unsigned int rt, int off);
void masm_emit_bltz(u32 **p, unsigned int rs, int off);
void masm_emit_bbit0(u32 **p, unsigned int rs, unsigned int bit, int off);
void masm_emit_bbit1(u32 **p, unsigned int rs, unsigned int bit, int off);
void masm_emit_cache(u32 **p, unsigned int op, int off, unsigned int base);
void masm_emit_j(u32 **p, u32 target);
void masm_emit_jr(u32 **p, unsigned int rs);
void masm_emit_lui(u32 **p, unsigned int rt, int imm);
void masm_emit_lw(u32 **p, unsigned int rt, int off, unsigned int base);
void masm_emit_sw(u32 **p, unsigned int rt, int off, unsigned int base);
void masm_emit_pref(u32 **p, unsigned int hint, int off, unsigned int base);
void masm_emit_mfc0(u32 **p, unsigned int rt, unsigned int reg, unsigned int sel);
void masm_emit_mtc0(u32 **p, unsigned int rt, unsigned int reg, unsigned int sel);
void masm_emit_sll(u32 **p, unsigned int rd, unsigned int rt, unsigned int sa);
void masm_emit_srl(u32 **p, unsigned int rd, unsigned int rt, unsigned int sa);
void masm_emit_rotr(u32 **p, unsigned int rd, unsigned int rt, unsigned int sa);
void masm_emit_syscall(u32 **p, unsigned int code);
void masm_emit_eret(u32 **p);
void masm_emit_tlbp(u32 **p);
void masm_emit_tlbr(u32 **p);
void masm_emit_tlbwi(u32 **p);
void masm_emit_tlbwr(u32 **p);
// sll $0, $0, 0 and sll $0, $0, 3.
void masm_emit_nop(u32 **p);
void masm_emit_ehb(u32 **p);

void masm_build_label(masm_label **lab, u32 *addr, int lid);
void masm_add_pc16_reloc(masm_reloc **rel, u32 *addr, int lid);

// Branches to a label: a relocation for the branch's address, then the
// branch with offset 0, patched by masm_resolve_relocs.
void masm_branch_to_label_bltz(u32 **p, masm_reloc **r, unsigned int reg, int lid);
void masm_branch_to_label_beqz(u32 **p, masm_reloc **r, unsigned int reg, int lid);
void masm_branch_to_label_bne(u32 **p, masm_reloc **r, unsigned int reg1, unsigned int reg2,
			      int lid);
void masm_branch_to_label_bnez(u32 **p, masm_reloc **r, unsigned int reg, int lid);
void masm_branch_to_label_bbit0(u32 **p, masm_reloc **r, unsigned int reg, unsigned int bit,
				int lid);
void masm_branch_to_label_bbit1(u32 **p, masm_reloc **r, unsigned int reg, unsigned int bit,
				int lid);

// lui(masm_rel_hi(v)) then addiu(masm_rel_lo(v)) rebuilds v.
int masm_rel_hi(u32 value);
int masm_rel_lo(u32 value);
void masm_load_address_hi(u32 **p, unsigned int reg, u32 addr);
// The addiu is left out when the low half is 0.
void masm_load_address(u32 **p, unsigned int reg, u32 addr);

void masm_resolve_relocs(masm_reloc *rel, masm_label *lab);
void masm_move_relocs(masm_reloc *rel, u32 *first, u32 *end, long off);
void masm_move_labels(masm_label *lab, u32 *first, u32 *end, long off);
// Copy the words [first, end) to target and move the labels and
// relocations that lie there along, so resolving patches the copy.
void masm_copy_handler(masm_reloc *rel, masm_label *lab, u32 *first, u32 *end, u32 *target);

// The address of a word as the instruction stream sees it.
inline u32 masm_addr(const void *p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace quarn
