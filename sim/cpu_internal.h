// What the translator (translate.cpp, jit_x86.cpp) uses of the interpreter
// (cpu.cpp, cpu_cp0.cpp, cpu_tlb.cpp), what the interpreter's files use of
// each other, and the hooks by which the interpreter keeps translated code
// in step with memory. Private to the core.
#pragma once

#include "cpu.h"

namespace sim {

// What a decoded instruction does, as far as the translator cares: the
// handler a DInsn holds names it (cpu_op). Generic ones are run by calling
// their handler.
enum class Op : u8 {
	Generic,
	Nop,
	// Register-register arithmetic and logic.
	Sll, Srl, Sra, Sllv, Srlv, Srav,
	Addu, Subu, And, Or, Xor, Nor, Slt, Sltu, Move, Movz, Movn,
	Add, Sub,  // overflow traps
	Mfhi, Mflo, Mthi, Mtlo,
	Mult, Multu, Div, Divu, Madd, Maddu, Msub, Msubu, Mul, Clz, Clo,
	// Immediate forms (lui and the $zero-based forms are Li).
	Addiu, Li, Addi, Slti, Sltiu, Andi, Ori, Xori,
	// Conditional traps.
	Tge, Tgeu, Tlt, Tltu, Teq, Tne, Tgei, Tgeiu, Tlti, Tltiu, Teqi, Tnei,
	// Loads and stores of naturally aligned data.
	Lb, Lbu, Lh, Lhu, Lw, Sb, Sh, Sw,
	// Branches and jumps: a delay slot follows.
	Beq, Bne, Blez, Bgtz, Bltz, Bgez, B,
	Beql, Bnel, Blezl, Bgtzl, Bltzl, Bgezl,
	Bltzal, Bgezal, Bltzall, Bgezall,
	J, Jal, Jr, Jalr,
	// A branch to itself (its spin is skipped by the interpreter).
	Self,
	// Instructions after which the next pc is not pc + 4.
	Eret, Syscall, Break, Ri, Cpu,
	// A CP0 register read (rd the register, sa the select).
	Mfc0,
};

Op cpu_op(Handler fn);

inline bool op_is_branch(Op op) { return op >= Op::Beq && op <= Op::Jalr; }
inline bool op_is_likely(Op op)
{
	return (op >= Op::Beql && op <= Op::Bgezl) || op == Op::Bltzall || op == Op::Bgezall;
}
// The instruction ends a straight-line run (after its delay slot, if any).
inline bool op_ends_run(Op op) { return op_is_branch(op) || (op >= Op::Eret && op <= Op::Cpu); }

// Decodes one instruction word.
void cpu_decode(u32 w, DInsn &d);

// The decoded slot for c.pc, through the fetch caches (translating pc and
// making its page's decoded code), or null after raising the exception.
const DInsn *cpu_fetch_slow(Cpu &c);
inline const DInsn *cpu_fetch(Cpu &c)
{
	u32 pc = c.pc;
	// A misaligned pc (a jump to one) misses too: the slow path raises.
	if (__builtin_expect((pc & (kPageMask | 3)) == c.fetch_vpage, 1))
		return c.fetch_base + ((pc >> 2) & (kSlotsPerPage - 1));
	return cpu_fetch_slow(c);
}

// Whether translated code may go from a block at from_vpc straight to the
// block at to_vpc without a new look-up: within one page (one mapping),
// or anywhere in the unmapped kernel segments.
inline bool tx_may_chain(u32 from_vpc, u32 to_vpc)
{
	auto kseg01 = [](u32 va) { return va - 0x80000000u < 0x40000000u; };
	return (from_vpc & kPageMask) == (to_vpc & kPageMask) || (kseg01(from_vpc) && kseg01(to_vpc));
}

// The interpreter alone, until c.left reaches 0.
void cpu_interp_slice(Cpu &c);

// Raises an exception at c.pc (c.in_delay: the delay slot of the branch
// before it), as the instruction there would, to the vector at offset
// (0: the TLB refill vector). The others set what their exceptions report
// first: the coprocessor unit, the bad address, the TLB's context.
void cpu_raise(Cpu &c, u32 code, u32 offset = 0x180);
void cpu_raise_cpu(Cpu &c, u32 unit);
void cpu_raise_addr(Cpu &c, u32 code, u32 va);
void cpu_raise_tlb(Cpu &c, u32 code, u32 va, bool refill);

// The slow paths of naturally aligned loads and stores: address checks,
// TLB, watches, devices, stores over code. False once an exception is
// raised (c.pc must be the instruction's address).
bool cpu_load_slow(Cpu &c, u32 va, unsigned size, u32 &out);
bool cpu_store_slow(Cpu &c, u32 va, unsigned size, u32 val);

// --- Between the interpreter's files ----------------------------------

// The handler of a slot not decoded yet: decodes its word, then runs it.
void op_decode(Cpu &c, const DInsn &d);

// The CP0 instructions (cpu_cp0.cpp), for the decoder.
void op_mfc0(Cpu &c, const DInsn &d);
void op_mtc0(Cpu &c, const DInsn &d);
void op_tlbr(Cpu &c, const DInsn &d);
void op_tlbwi(Cpu &c, const DInsn &d);
void op_tlbwr(Cpu &c, const DInsn &d);
void op_tlbp(Cpu &c, const DInsn &d);
void op_eret(Cpu &c, const DInsn &d);
void op_wait(Cpu &c, const DInsn &d);
void op_rdhwr_icount(Cpu &c, const DInsn &d);
void op_cache(Cpu &c, const DInsn &d);

// Translates va for acc, raising the exception of a failed translation
// (false then). `dirty` reports whether stores may go through the same
// translation. The data form also matches the watch registers.
bool cpu_translate(Cpu &c, u32 va, Access acc, u32 &pa, bool &dirty);
bool cpu_translate_data(Cpu &c, u32 va, Access acc, u32 &pa);
// Caches the translation of va's page to pa in a software TLB table.
void cpu_fill(StlbEntry *t, u32 va, u32 pa, u8 *ram);
// A store wrote [pa, pa + len) of a page that holds decoded code.
void cpu_code_store(Cpu &c, u32 pa, u32 len);
// Writes TLB entry i from EntryHi, EntryLo0/1 and PageMask.
void cpu_tlb_write(Cpu &c, unsigned i);
// Drops the kernel's cached translations (Status.ERL changed).
void cpu_flush_kernel(Cpu &c);

// Hooks of the translator (translate.cpp), called by the interpreter.
struct Translator;
Translator *tx_create(Cpu &c);
void tx_destroy(Translator *t);
// Runs translated code (and the interpreter where there is none) until
// c.left reaches 0.
void tx_run_slice(Cpu &c);
// Forget every translation (the loader rewrites RAM after a reset).
void tx_flush(Cpu &c);
// A store (or DMA, or the debugger) wrote [pa, pa + len) of a page that
// holds decoded code; len does not cross the page.
void tx_code_written(Cpu &c, u32 pa, u32 len);
// The page at ppn stops being code: its translations go.
void tx_drop_page(Cpu &c, u32 ppn);
// An instruction-cache line at pa (len bytes) is invalidated by a cache
// instruction: translations made from it are checked against memory.
void tx_recheck(Cpu &c, u32 pa, u32 len);

}  // namespace sim
