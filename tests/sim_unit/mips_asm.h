// A few MIPS32 instruction encoders, enough to build guest programs for the
// core's unit tests and throughput check without an assembler.
#pragma once

#include <cstdint>
#include <vector>

namespace simtest {

using u32 = uint32_t;

enum Reg : u32 {
	zero, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
	s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, k0, k1, gp, sp, fp, ra
};

constexpr u32 r_type(u32 rs, u32 rt, u32 rd, u32 sa, u32 fn)
{
	return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
constexpr u32 i_type(u32 op, u32 rs, u32 rt, u32 imm)
{
	return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}

constexpr u32 nop() { return 0; }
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
constexpr u32 addiu(u32 rt, u32 rs, int imm) { return i_type(0x09, rs, rt, (u32)imm); }
constexpr u32 addi(u32 rt, u32 rs, int imm) { return i_type(0x08, rs, rt, (u32)imm); }
constexpr u32 ori(u32 rt, u32 rs, u32 imm) { return i_type(0x0D, rs, rt, imm); }
constexpr u32 lui(u32 rt, u32 imm) { return i_type(0x0F, 0, rt, imm); }
constexpr u32 lw(u32 rt, int off, u32 base) { return i_type(0x23, base, rt, (u32)off); }
constexpr u32 sw(u32 rt, int off, u32 base) { return i_type(0x2B, base, rt, (u32)off); }
constexpr u32 lb(u32 rt, int off, u32 base) { return i_type(0x20, base, rt, (u32)off); }
constexpr u32 sb(u32 rt, int off, u32 base) { return i_type(0x28, base, rt, (u32)off); }
constexpr u32 lwl(u32 rt, int off, u32 base) { return i_type(0x22, base, rt, (u32)off); }
constexpr u32 lwr(u32 rt, int off, u32 base) { return i_type(0x26, base, rt, (u32)off); }
constexpr u32 swl(u32 rt, int off, u32 base) { return i_type(0x2A, base, rt, (u32)off); }
constexpr u32 swr(u32 rt, int off, u32 base) { return i_type(0x2E, base, rt, (u32)off); }
// Branch offsets are in instructions, relative to the delay slot.
constexpr u32 beq(u32 rs, u32 rt, int off) { return i_type(0x04, rs, rt, (u32)off); }
constexpr u32 bne(u32 rs, u32 rt, int off) { return i_type(0x05, rs, rt, (u32)off); }
constexpr u32 beql(u32 rs, u32 rt, int off) { return i_type(0x14, rs, rt, (u32)off); }
constexpr u32 bnel(u32 rs, u32 rt, int off) { return i_type(0x15, rs, rt, (u32)off); }
constexpr u32 b(int off) { return beq(0, 0, off); }
constexpr u32 j(u32 target) { return (0x02u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr u32 jal(u32 target) { return (0x03u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr u32 mfc0(u32 rt, u32 rd, u32 sel = 0) { return (0x10u << 26) | (0u << 21) | (rt << 16) | (rd << 11) | sel; }
constexpr u32 mtc0(u32 rt, u32 rd, u32 sel = 0) { return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11) | sel; }
constexpr u32 tlbwi() { return 0x42000002; }
constexpr u32 tlbwr() { return 0x42000006; }
constexpr u32 tlbp() { return 0x42000008; }
constexpr u32 tlbr() { return 0x42000001; }
constexpr u32 eret() { return 0x42000018; }
constexpr u32 wait() { return 0x42000020; }

// CP0 register numbers.
enum Cp0 : u32 {
	C0_INDEX = 0, C0_RANDOM = 1, C0_ENTRYLO0 = 2, C0_ENTRYLO1 = 3,
	C0_CONTEXT = 4, C0_PAGEMASK = 5, C0_WIRED = 6, C0_BADVADDR = 8,
	C0_COUNT = 9, C0_ENTRYHI = 10, C0_COMPARE = 11, C0_STATUS = 12,
	C0_CAUSE = 13, C0_EPC = 14, C0_PRID = 15, C0_CONFIG = 16,
	C0_WATCHLO = 18, C0_WATCHHI = 19, C0_ERROREPC = 30,
};

// Loads a 32-bit constant in two instructions.
inline void li(std::vector<u32> &p, u32 rt, u32 value)
{
	p.push_back(lui(rt, value >> 16));
	p.push_back(ori(rt, rt, value & 0xFFFF));
}

}  // namespace simtest
