// A few MIPS32 instruction encoders, enough to build guest programs for the
// core's unit tests and throughput check without an assembler.
#pragma once

#include <cstdint>
#include <vector>

namespace simtest {

using u32 = uint32_t;

// The order is the hardware numbering, so a name can be passed straight to an encoder: t0 is 8, s0
// is 16. t8 and t9 come after s7, as 24 and 25, not after t7.
enum Reg : u32 {
	zero, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
	s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, k0, k1, gp, sp, fp, ra
};

// Fields are not masked, so a register or shift amount above 31 would spill into its neighbour.
// addu(s2, s2, t0) gives rs 18, rt 8, rd 18 and fn 0x21: 0x02489021.
constexpr u32 r_type(u32 rs, u32 rt, u32 rd, u32 sa, u32 fn)
{
	return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
// The mask keeps a negative immediate, which arrives sign-extended to 32 bits, out of the register
// fields: addiu(t1, zero, -1) is 0x2409FFFF. A value that does not fit in 16 bits is cut without
// notice.
constexpr u32 i_type(u32 op, u32 rs, u32 rt, u32 imm)
{
	return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}

// The zero word decodes as a shift of register zero by 0, which changes nothing.
constexpr u32 nop() { return 0; }
// In the shifts the source is rt, not rs, hence the 0 in the rs field.
constexpr u32 sll(u32 rd, u32 rt, u32 sa) { return r_type(0, rt, rd, sa, 0); }
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x21); }
constexpr u32 add(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x20); }
constexpr u32 subu(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x23); }
constexpr u32 or_(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x25); }
constexpr u32 xor_(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x26); }
constexpr u32 and_(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x24); }
constexpr u32 jr(u32 rs) { return r_type(rs, 0, 0, 0, 0x08); }
constexpr u32 syscall() { return 0x0C; }
constexpr u32 break_() { return 0x0D; }
constexpr u32 teq(u32 rs, u32 rt) { return r_type(rs, rt, 0, 0, 0x34); }
// The core sign-extends this immediate, so the usable range is -32768 to 32767.
constexpr u32 addiu(u32 rt, u32 rs, int imm) { return i_type(0x09, rs, rt, (u32)imm); }
constexpr u32 addi(u32 rt, u32 rs, int imm) { return i_type(0x08, rs, rt, (u32)imm); }
// The logical immediates are zero-extended, so 0xFFFF stays 0xFFFF here, where addiu would take it
// as -1.
constexpr u32 ori(u32 rt, u32 rs, u32 imm) { return i_type(0x0D, rs, rt, imm); }
constexpr u32 lui(u32 rt, u32 imm) { return i_type(0x0F, 0, rt, imm); }
// Loads and stores take their operands in assembler order, with the base last, and swap them for
// i_type, which wants the base first.
constexpr u32 lw(u32 rt, int off, u32 base) { return i_type(0x23, base, rt, (u32)off); }
constexpr u32 sw(u32 rt, int off, u32 base) { return i_type(0x2B, base, rt, (u32)off); }
constexpr u32 lb(u32 rt, int off, u32 base) { return i_type(0x20, base, rt, (u32)off); }
constexpr u32 sb(u32 rt, int off, u32 base) { return i_type(0x28, base, rt, (u32)off); }
// On the little-endian core an unaligned word at address A is read with lwr at A and lwl at A + 3;
// the stores below pair up in the same way.
constexpr u32 lwl(u32 rt, int off, u32 base) { return i_type(0x22, base, rt, (u32)off); }
constexpr u32 lwr(u32 rt, int off, u32 base) { return i_type(0x26, base, rt, (u32)off); }
constexpr u32 swl(u32 rt, int off, u32 base) { return i_type(0x2A, base, rt, (u32)off); }
constexpr u32 swr(u32 rt, int off, u32 base) { return i_type(0x2E, base, rt, (u32)off); }
// Branch offsets are in instructions, relative to the delay slot.
constexpr u32 beq(u32 rs, u32 rt, int off) { return i_type(0x04, rs, rt, (u32)off); }
constexpr u32 bne(u32 rs, u32 rt, int off) { return i_type(0x05, rs, rt, (u32)off); }
// The likely forms skip their delay slot when the branch is not taken.
constexpr u32 beql(u32 rs, u32 rt, int off) { return i_type(0x14, rs, rt, (u32)off); }
constexpr u32 bnel(u32 rs, u32 rt, int off) { return i_type(0x15, rs, rt, (u32)off); }
// Compares register zero with itself, so it is always taken. b(-1) goes back one from the slot, to
// itself, and is the tests' way to stop.
constexpr u32 b(int off) { return beq(0, 0, off); }
// Just 28 bits of the target fit; the core takes the top four from the address of the delay slot,
// so the target must be in the same 256 MiB region. j(0x80001000) is 0x08000400.
constexpr u32 j(u32 target) { return (0x02u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr u32 jal(u32 target) { return (0x03u << 26) | ((target >> 2) & 0x03FFFFFF); }
// The rest of the integer instruction set, for the differential tests.
constexpr u32 srl(u32 rd, u32 rt, u32 sa) { return r_type(0, rt, rd, sa, 0x02); }
constexpr u32 sra(u32 rd, u32 rt, u32 sa) { return r_type(0, rt, rd, sa, 0x03); }
// In the variable shifts the amount comes from the low five bits of rs, passed last, as in
// assembler.
constexpr u32 sllv(u32 rd, u32 rt, u32 rs) { return r_type(rs, rt, rd, 0, 0x04); }
constexpr u32 srlv(u32 rd, u32 rt, u32 rs) { return r_type(rs, rt, rd, 0, 0x06); }
constexpr u32 srav(u32 rd, u32 rt, u32 rs) { return r_type(rs, rt, rd, 0, 0x07); }
constexpr u32 jalr(u32 rd, u32 rs) { return r_type(rs, 0, rd, 0, 0x09); }
constexpr u32 movz(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x0A); }
constexpr u32 movn(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x0B); }
constexpr u32 mfhi(u32 rd) { return r_type(0, 0, rd, 0, 0x10); }
constexpr u32 mthi(u32 rs) { return r_type(rs, 0, 0, 0, 0x11); }
constexpr u32 mflo(u32 rd) { return r_type(0, 0, rd, 0, 0x12); }
constexpr u32 mtlo(u32 rs) { return r_type(rs, 0, 0, 0, 0x13); }
// The product goes to HI and LO, so there is no rd; mfhi and mflo fetch it. The divisions likewise
// leave the remainder in HI and the quotient in LO.
constexpr u32 mult(u32 rs, u32 rt) { return r_type(rs, rt, 0, 0, 0x18); }
constexpr u32 multu(u32 rs, u32 rt) { return r_type(rs, rt, 0, 0, 0x19); }
constexpr u32 div(u32 rs, u32 rt) { return r_type(rs, rt, 0, 0, 0x1A); }
constexpr u32 divu(u32 rs, u32 rt) { return r_type(rs, rt, 0, 0, 0x1B); }
constexpr u32 sub(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x22); }
constexpr u32 nor(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x27); }
constexpr u32 slt(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x2A); }
constexpr u32 sltu(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0, 0x2B); }
// Conditional traps: fn 0x30 tge, 0x31 tgeu, 0x32 tlt, 0x33 tltu, 0x34 teq,
// 0x36 tne; immediate forms through regimm (0x08 + the same order).
constexpr u32 trap(u32 fn, u32 rs, u32 rt) { return r_type(rs, rt, 0, 0, fn); }
constexpr u32 trapi(u32 rt_code, u32 rs, int imm) { return i_type(0x01, rs, rt_code, (u32)imm); }
// r_type leaves the opcode field 0, so the SPECIAL2 opcode can simply be ORed in.
constexpr u32 special2(u32 fn, u32 rd, u32 rs, u32 rt) { return (0x1Cu << 26) | r_type(rs, rt, rd, 0, fn); }
constexpr u32 madd(u32 rs, u32 rt) { return special2(0x00, 0, rs, rt); }
constexpr u32 maddu(u32 rs, u32 rt) { return special2(0x01, 0, rs, rt); }
constexpr u32 mul(u32 rd, u32 rs, u32 rt) { return special2(0x02, rd, rs, rt); }
constexpr u32 msub(u32 rs, u32 rt) { return special2(0x04, 0, rs, rt); }
constexpr u32 msubu(u32 rs, u32 rt) { return special2(0x05, 0, rs, rt); }
// MIPS32 wants the destination in both the rt and rd fields, so rd is passed twice: clz(t1, t0) is
// 0x71094820.
constexpr u32 clz(u32 rd, u32 rs) { return special2(0x20, rd, rs, rd); }
constexpr u32 clo(u32 rd, u32 rs) { return special2(0x21, rd, rs, rd); }
constexpr u32 slti(u32 rt, u32 rs, int imm) { return i_type(0x0A, rs, rt, (u32)imm); }
// The immediate is sign-extended first and then compared as unsigned, so -1 stands for 0xFFFFFFFF.
constexpr u32 sltiu(u32 rt, u32 rs, int imm) { return i_type(0x0B, rs, rt, (u32)imm); }
constexpr u32 andi(u32 rt, u32 rs, u32 imm) { return i_type(0x0C, rs, rt, imm); }
constexpr u32 xori(u32 rt, u32 rs, u32 imm) { return i_type(0x0E, rs, rt, imm); }
constexpr u32 lh(u32 rt, int off, u32 base) { return i_type(0x21, base, rt, (u32)off); }
constexpr u32 lbu(u32 rt, int off, u32 base) { return i_type(0x24, base, rt, (u32)off); }
constexpr u32 lhu(u32 rt, int off, u32 base) { return i_type(0x25, base, rt, (u32)off); }
constexpr u32 sh(u32 rt, int off, u32 base) { return i_type(0x29, base, rt, (u32)off); }
// The rt field holds the operation code here, not a register.
constexpr u32 cache(u32 op, int off, u32 base) { return i_type(0x2F, base, op, (u32)off); }
constexpr u32 ll(u32 rt, int off, u32 base) { return i_type(0x30, base, rt, (u32)off); }
// Overwrites rt with 1 or 0 for success or failure, so the stored value is gone from the register
// afterwards.
constexpr u32 sc(u32 rt, int off, u32 base) { return i_type(0x38, base, rt, (u32)off); }
// The rt field must be 0 in the four comparisons with zero, as it is part of the encoding.
constexpr u32 blez(u32 rs, int off) { return i_type(0x06, rs, 0, (u32)off); }
constexpr u32 bgtz(u32 rs, int off) { return i_type(0x07, rs, 0, (u32)off); }
constexpr u32 blezl(u32 rs, int off) { return i_type(0x16, rs, 0, (u32)off); }
constexpr u32 bgtzl(u32 rs, int off) { return i_type(0x17, rs, 0, (u32)off); }
// regimm branches: rt 0 bltz, 1 bgez, 2 bltzl, 3 bgezl, 0x10 bltzal,
// 0x11 bgezal, 0x12 bltzall, 0x13 bgezall.
constexpr u32 regimm(u32 rt_code, u32 rs, int off) { return i_type(0x01, rs, rt_code, (u32)off); }
constexpr u32 bltz(u32 rs, int off) { return regimm(0x00, rs, off); }
constexpr u32 bgez(u32 rs, int off) { return regimm(0x01, rs, off); }

// sel picks a register within the same number: mfc0(t2, C0_CONFIG, 1) reads Config1. It is not
// masked and must be 0 to 7.
constexpr u32 mfc0(u32 rt, u32 rd, u32 sel = 0) { return (0x10u << 26) | (0u << 21) | (rt << 16) | (rd << 11) | sel; }
// Differs from mfc0 by the 4 in the rs field. rt is the source here, so mtc0(zero, C0_COUNT)
// clears Count and encodes as 0x40804800.
constexpr u32 mtc0(u32 rt, u32 rd, u32 sel = 0) { return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11) | sel; }
// The TLB operations have no operand fields: they work on Index or Random, EntryHi and the EntryLo
// pair, which must be set up by mtc0 first.
constexpr u32 tlbwi() { return 0x42000002; }
constexpr u32 tlbwr() { return 0x42000006; }
constexpr u32 tlbp() { return 0x42000008; }
constexpr u32 tlbr() { return 0x42000001; }
// Has no delay slot, unlike the jumps, so the word after it is not executed.
constexpr u32 eret() { return 0x42000018; }
constexpr u32 wait() { return 0x42000020; }

// CP0 register numbers.
enum Cp0 : u32 {
	// These go in the rd argument of mfc0 and mtc0. Both parameters are plain u32, so swapping
	// them with a general register compiles without complaint.
	C0_INDEX = 0, C0_RANDOM = 1, C0_ENTRYLO0 = 2, C0_ENTRYLO1 = 3,
	C0_CONTEXT = 4, C0_PAGEMASK = 5, C0_WIRED = 6, C0_BADVADDR = 8,
	C0_COUNT = 9, C0_ENTRYHI = 10, C0_COMPARE = 11, C0_STATUS = 12,
	C0_CAUSE = 13, C0_EPC = 14, C0_PRID = 15, C0_CONFIG = 16,
	C0_WATCHLO = 18, C0_WATCHHI = 19, C0_ERROREPC = 30,
};

// Loads a 32-bit constant in two instructions.
inline void li(std::vector<u32> &p, u32 rt, u32 value)
{
	// Emits two words even when one would do, so the word offsets counted by hand in the tests do
	// not depend on the value.
	p.push_back(lui(rt, value >> 16));
	// ori zero-extends, so the upper half needs no correction when bit 15 of value is set; addiu
	// would subtract 0x10000 there.
	p.push_back(ori(rt, rt, value & 0xFFFF));
}

}  // namespace simtest
