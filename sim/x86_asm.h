// A small x86-64 assembler for the code generator (jit_x86.cpp): the
// instructions it emits, written straight into executable memory. 32-bit
// operations unless the name says 64. Memory operands are [base + disp]
// or [base + index + disp].
#pragma once

#include <cstdint>
#include <cstring>

namespace sim::x86 {

using u8 = uint8_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s32 = int32_t;

enum Reg : int {
	RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI,
	R8, R9, R10, R11, R12, R13, R14, R15,
};

// Condition codes (the low nibble of Jcc, SETcc, CMOVcc).
enum Cond : int {
	CC_O = 0x0, CC_NO = 0x1, CC_B = 0x2, CC_AE = 0x3, CC_E = 0x4, CC_NE = 0x5,
	CC_BE = 0x6, CC_A = 0x7, CC_S = 0x8, CC_NS = 0x9, CC_L = 0xC, CC_GE = 0xD,
	CC_LE = 0xE, CC_G = 0xF,
};
inline Cond invert(Cond c) { return (Cond)(c ^ 1); }

// Group-1 arithmetic: the /digit of 0x81 and 0x83, and (digit << 3) + 1
// the opcode of "op r/m32, r32".
enum Alu : int { ALU_ADD = 0, ALU_OR = 1, ALU_AND = 4, ALU_SUB = 5, ALU_XOR = 6, ALU_CMP = 7 };
enum Shift : int { SH_SHL = 4, SH_SHR = 5, SH_SAR = 7 };

class Asm {
public:
	Asm(u8 *buf, size_t cap) : buf_(buf), cap_(cap) {}

	u8 *here() const { return buf_ + pos_; }
	size_t pos() const { return pos_; }
	// Emission stops (and full() says so) when the buffer runs out.
	bool full() const { return pos_ + 16 > cap_; }

	void byte(u8 v)
	{
		if (pos_ < cap_)
			buf_[pos_] = v;
		pos_++;
	}
	void word32(u32 v)
	{
		for (int i = 0; i < 4; i++)
			byte((u8)(v >> (8 * i)));
	}
	void word64(u64 v)
	{
		word32((u32)v);
		word32((u32)(v >> 32));
	}

	// --- Encoding helpers -------------------------------------------
	// byte_regs: the instruction names a byte register among reg/rm, for
	// which 4-7 mean spl..dil only with a REX prefix.
	void rex(bool w, int reg, int index, int base, bool byte_regs = false)
	{
		u8 r = 0x40 | (w ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((index & 8) ? 2 : 0) |
		       ((base & 8) ? 1 : 0);
		if (r != 0x40 || (byte_regs && ((reg & 7) >= 4 || (base & 7) >= 4)))
			byte(r);
	}
	void modrm_rr(int reg, int rm) { byte((u8)(0xC0 | ((reg & 7) << 3) | (rm & 7))); }
	void modrm_mem(int reg, int base, s32 disp)
	{
		int mod = (disp == 0 && (base & 7) != RBP) ? 0 : (disp >= -128 && disp < 128) ? 1 : 2;
		byte((u8)((mod << 6) | ((reg & 7) << 3) | (((base & 7) == RSP) ? 4 : (base & 7))));
		if ((base & 7) == RSP)
			byte(0x24);
		if (mod == 1)
			byte((u8)disp);
		else if (mod == 2)
			word32((u32)disp);
	}
	// [base + index], index never rsp; base never rbp/r13 (no disp byte).
	void modrm_sib(int reg, int base, int index)
	{
		byte((u8)(((reg & 7) << 3) | 4));
		byte((u8)(((index & 7) << 3) | (base & 7)));
	}

	// op r/m, reg with one opcode byte.
	void op_rr(u8 opc, int rm, int reg, bool w = false)
	{
		rex(w, reg, 0, rm);
		byte(opc);
		modrm_rr(reg, rm);
	}
	void op_rm(u8 opc, int reg, int base, s32 disp, bool w = false, bool byte_regs = false)
	{
		rex(w, reg, 0, base, byte_regs);
		byte(opc);
		modrm_mem(reg, base, disp);
	}
	void op2_rr(u8 opc2, int reg, int rm, bool w = false)  // 0F opc2 /r
	{
		rex(w, reg, 0, rm);
		byte(0x0F);
		byte(opc2);
		modrm_rr(reg, rm);
	}

	// --- Moves ------------------------------------------------------
	void mov(int dst, int src)
	{
		if (dst != src)
			op_rr(0x89, dst, src);
	}
	void mov64(int dst, int src) { op_rr(0x89, dst, src, true); }
	void mov_imm(int dst, u32 imm)
	{
		if (imm == 0) {
			op_rr(0x31, dst, dst);  // xor: changes the flags
			return;
		}
		rex(false, 0, 0, dst);
		byte((u8)(0xB8 + (dst & 7)));
		word32(imm);
	}
	void mov_imm_keep_flags(int dst, u32 imm)
	{
		rex(false, 0, 0, dst);
		byte((u8)(0xB8 + (dst & 7)));
		word32(imm);
	}
	void mov_imm64(int dst, u64 imm)
	{
		rex(true, 0, 0, dst);
		byte((u8)(0xB8 + (dst & 7)));
		word64(imm);
	}
	void load(int dst, int base, s32 disp) { op_rm(0x8B, dst, base, disp); }
	void store(int base, s32 disp, int src) { op_rm(0x89, src, base, disp); }
	void load64(int dst, int base, s32 disp) { op_rm(0x8B, dst, base, disp, true); }
	void store64(int base, s32 disp, int src) { op_rm(0x89, src, base, disp, true); }
	void store_imm(int base, s32 disp, u32 imm)
	{
		op_rm(0xC7, 0, base, disp);
		word32(imm);
	}
	void store8_imm(int base, s32 disp, u8 imm)
	{
		op_rm(0xC6, 0, base, disp);
		byte(imm);
	}
	// Guest memory through a host pointer in base: loads zero-extend.
	void load8_idx(int dst, int base, int index)
	{
		rex(false, dst, index, base);
		byte(0x0F);
		byte(0xB6);
		modrm_sib(dst, base, index);
	}
	void load16_idx(int dst, int base, int index)
	{
		rex(false, dst, index, base);
		byte(0x0F);
		byte(0xB7);
		modrm_sib(dst, base, index);
	}
	void load32_idx(int dst, int base, int index)
	{
		rex(false, dst, index, base);
		byte(0x8B);
		modrm_sib(dst, base, index);
	}
	void store8_idx(int base, int index, int src)
	{
		u8 r = 0x40 | ((src & 8) ? 4 : 0) | ((index & 8) ? 2 : 0) | ((base & 8) ? 1 : 0);
		byte(r);  // always: sil, dil, bpl need it
		byte(0x88);
		modrm_sib(src, base, index);
	}
	void store16_idx(int base, int index, int src)
	{
		byte(0x66);
		rex(false, src, index, base);
		byte(0x89);
		modrm_sib(src, base, index);
	}
	void store32_idx(int base, int index, int src)
	{
		rex(false, src, index, base);
		byte(0x89);
		modrm_sib(src, base, index);
	}
	void load8(int dst, int base, s32 disp)  // movzx r32, byte [mem]
	{
		rex(false, dst, 0, base);
		byte(0x0F);
		byte(0xB6);
		modrm_mem(dst, base, disp);
	}
	void movsx8(int dst, int src)  // movsx r32, r8
	{
		u8 r = 0x40 | ((dst & 8) ? 4 : 0) | ((src & 8) ? 1 : 0);
		byte(r);
		byte(0x0F);
		byte(0xBE);
		modrm_rr(dst, src);
	}
	void movsx16(int dst, int src) { op2_rr(0xBF, dst, src); }
	void movsxd(int dst, int src) { op_rr(0x63, src, dst, true); }
	void lea(int dst, int base, s32 disp) { op_rm(0x8D, dst, base, disp); }

	// --- Arithmetic ---------------------------------------------------
	void alu(Alu op, int dst, int src) { op_rr((u8)((op << 3) + 1), dst, src); }
	void alu64(Alu op, int dst, int src) { op_rr((u8)((op << 3) + 1), dst, src, true); }
	void alu_imm(Alu op, int dst, s32 imm, bool w = false)
	{
		rex(w, 0, 0, dst);
		if (imm >= -128 && imm < 128) {
			byte(0x83);
			modrm_rr(op, dst);
			byte((u8)imm);
		} else {
			byte(0x81);
			modrm_rr(op, dst);
			word32((u32)imm);
		}
	}
	void alu_load(Alu op, int dst, int base, s32 disp, bool w = false)  // op reg, [mem]
	{
		op_rm((u8)((op << 3) + 3), dst, base, disp, w);
	}
	void alu_mem_imm(Alu op, int base, s32 disp, s32 imm, bool w = false)  // op [mem], imm
	{
		if (imm >= -128 && imm < 128) {
			op_rm(0x83, op, base, disp, w);
			byte((u8)imm);
		} else {
			op_rm(0x81, op, base, disp, w);
			word32((u32)imm);
		}
	}
	void cmp_mem8_imm(int base, s32 disp, u8 imm)
	{
		op_rm(0x80, 7, base, disp);
		byte(imm);
	}
	void test(int a, int b) { op_rr(0x85, a, b); }
	void test8(int a, int b)  // both below 4 (al, cl, dl)
	{
		byte(0x84);
		modrm_rr(b, a);
	}
	void not_(int r) { op_rr(0xF7, r, 2); }
	void shift_imm(Shift op, int r, u8 n, bool w = false)
	{
		rex(w, 0, 0, r);
		byte(0xC1);
		modrm_rr(op, r);
		byte(n);
	}
	void shift_cl(Shift op, int r) { op_rr(0xD3, r, op); }
	void imul(int dst, int src, bool w = false) { op2_rr(0xAF, dst, src, w); }
	void bsr(int dst, int src) { op2_rr(0xBD, dst, src); }
	void cmov(Cond cc, int dst, int src) { op2_rr((u8)(0x40 + cc), dst, src); }
	void setcc(Cond cc, int dst)  // dst below 4
	{
		byte(0x0F);
		byte((u8)(0x90 + cc));
		modrm_rr(0, dst);
	}

	// --- Control ----------------------------------------------------
	// Jumps return the position of their rel32 for bind().
	size_t jmp()
	{
		byte(0xE9);
		word32(0);
		return pos_ - 4;
	}
	size_t jcc(Cond cc)
	{
		byte(0x0F);
		byte((u8)(0x80 + cc));
		word32(0);
		return pos_ - 4;
	}
	void bind(size_t rel_at, size_t target)
	{
		if (rel_at + 4 <= cap_) {
			s32 rel = (s32)(target - (rel_at + 4));
			memcpy(buf_ + rel_at, &rel, 4);
		}
	}
	void bind_here(size_t rel_at) { bind(rel_at, pos_); }
	void jmp_abs(const void *target)
	{
		byte(0xE9);
		word32((u32)(s32)((const u8 *)target - (buf_ + pos_ + 4)));
	}
	void jcc_abs(Cond cc, const void *target)
	{
		byte(0x0F);
		byte((u8)(0x80 + cc));
		word32((u32)(s32)((const u8 *)target - (buf_ + pos_ + 4)));
	}
	void call_abs(const void *fn)
	{
		mov_imm64(RAX, (u64)(uintptr_t)fn);
		byte(0xFF);
		modrm_rr(2, RAX);
	}
	void jmp_reg(int r)
	{
		rex(false, 0, 0, r);
		byte(0xFF);
		modrm_rr(4, r);
	}
	void push(int r)
	{
		rex(false, 0, 0, r);
		byte((u8)(0x50 + (r & 7)));
	}
	void pop(int r)
	{
		rex(false, 0, 0, r);
		byte((u8)(0x58 + (r & 7)));
	}
	void ret() { byte(0xC3); }

private:
	u8 *buf_;
	size_t cap_;
	size_t pos_ = 0;
};

}  // namespace sim::x86
