// The interpreter: decoding and execution. Instructions are decoded once
// per physical code page into DInsn slots (lazily, slot by slot) and
// executed through handler pointers. A branch handler runs its delay slot
// itself, so ordinary instructions only ever advance pc by 4; a branch that
// is the last instruction of a slice leaves its delay slot pending for the
// next slice. CP0, exceptions and reset are in cpu_cp0.cpp; the TLB,
// address translation and the slow memory paths in cpu_tlb.cpp.
#include "cpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cpu_internal.h"
#include "machine_impl.h"

// The double negation matters because __builtin_expect compares with exactly 1 or 0, while the
// conditions may be any non-zero value.
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

namespace sim {

namespace {

// One past the 32 architectural registers. The decoder points writes to $zero here, so handlers
// store without a test and c.r[0] keeps reading as zero; c.r needs room for 33 entries.
constexpr u32 kSink = 32;

inline u32 sext16(u32 v) { return (u32)(s32)(s16)(u16)v; }

// Returns false when the slow path could not deliver the word; the caller must then return without
// moving pc or writing a register.
inline bool load32(Cpu &c, u32 va, u32 &v)
{
	// The table is direct-mapped by virtual page number, so kStlbSize has to be a power of two for
	// the mask to work.
	const StlbEntry &e = c.rtlb[(va >> kPageShift) & (kStlbSize - 1)];
	// The low two address bits stay in the comparison while tags are page-aligned, so a misaligned
	// address misses and goes to the slow path.
	if (likely(e.tag == (va & (kPageMask | 3)))) {
		memcpy(&v, (const void *)(e.addend + va), 4);
		return true;
	}
	return cpu_load_slow(c, va, 4, v);
}

// Works like load32 through a table of its own. Keeping reads and writes apart lets a page be
// readable on the fast path while its stores still take the slow one, as store_merge needs for
// pages with decoded code.
inline bool store32(Cpu &c, u32 va, u32 v)
{
	const StlbEntry &e = c.wtlb[(va >> kPageShift) & (kStlbSize - 1)];
	if (likely(e.tag == (va & (kPageMask | 3)))) {
		memcpy((void *)(e.addend + va), &v, 4);
		return true;
	}
	return cpu_store_slow(c, va, 4, v);
}

void decode(u32 w, DInsn &d);

// The instruction profile: one counter per word of the first 16 MiB of
// kseg0 and one for everything else, kept only under QUARN_SIM_PROFILE
// (which also keeps the core in the interpreter, where every fetch passes
// here) and written out as "<address> <count>" lines when the core is freed.
constexpr u32 kProfileBase = 0x80000000u;
// 16 MiB of code at four bytes an instruction makes 4194304 counters.
constexpr u32 kProfileWords = (16u << 20) / 4;
// Null means that profiling is off; fetch() tests nothing else. It belongs to the process, not to
// one Cpu: the first cpu_init allocates it and the next cpu_free writes it out and frees it.
u32 *g_profile;
u64 g_profile_other;
// QUARN_SIM_PROFILE_WINDOW: only the instructions between a counter read
// in kernel mode and the next one are counted, so that a benchmark
// module's own pair of reads (start, end) frames what its figure measures.
// QUARN_SIM_PROFILE_WINDOW=user:N frames a benchmark program's figure
// instead: the window is open from the program's Nth counter read in user
// mode (counting from 1) to its next one.
bool g_profile_windowed;
bool g_profile_open;
unsigned g_profile_user_read;  // the user read that opens the window, 0: kernel reads frame it
unsigned g_profile_user_reads;

void profile_hit(u32 pc)
{
	if (g_profile_windowed && !g_profile_open)
		return;
	// The subtraction is unsigned, so an address below the base wraps to a huge index and one
	// comparison catches both sides: 0x80000010 gives 4, while 0x00400000 gives 0x20100000 and
	// counts as other.
	u32 i = (pc - kProfileBase) >> 2;
	if (i < kProfileWords)
		g_profile[i]++;
	else
		g_profile_other++;
}

void profile_write()
{
	// The path is read from the environment again here, so the variable that cpu_init saw must
	// still be set when the core is freed.
	const char *path = getenv("QUARN_SIM_PROFILE");
	FILE *f = fopen(path, "w");
	if (!f) {
		fprintf(stderr, "quarn-sim: cannot write the profile %s\n", path);
		return;
	}
	// Words that never ran are left out, and the lines come out in rising address order.
	for (u32 i = 0; i < kProfileWords; i++)
		if (g_profile[i])
			fprintf(f, "%08x %u\n", kProfileBase + i * 4, g_profile[i]);
	fprintf(f, "other %llu\n", (unsigned long long)g_profile_other);
	fclose(f);
}

inline const DInsn *fetch(Cpu &c)
{
	// The hit is counted before the fetch is tried, so a fetch that yields no instruction is
	// counted as well.
	if (unlikely(g_profile != nullptr))
		profile_hit(c.pc);
	return cpu_fetch(c);
}

}  // namespace

// Decodes a slot at its first execution: it overwrites the slot, its own handler pointer included,
// and runs the result at once. Later passes go straight to the real handler.
void op_decode(Cpu &c, const DInsn &d)
{
	u32 w;
	// This needs c.pc to be the address of this very instruction and fetch_ppage its page. That
	// holds because callers set pc before fetching and run the handler right after.
	memcpy(&w, c.ram + c.fetch_ppage + (c.pc & 0xFFF), 4);
	DInsn &slot = const_cast<DInsn &>(d);
	decode(w, slot);
	slot.fn(c, slot);
}

namespace {

// ---------------------------------------------------------------------
// Branches. The delay slot runs inside the branch handler; an exception
// in it clears in_delay, and then the branch must not redirect pc.

inline void run_delay_slot(Cpu &c, u32 slot_pc)
{
	// pc moves first because both fetch() and the handler, op_decode among them, work from c.pc.
	c.pc = slot_pc;
	const DInsn *d = fetch(c);
	// Nothing is run here; branch_to then looks at in_delay to see whether it may still redirect
	// pc.
	if (unlikely(!d))
		return;
	d->fn(c, *d);
}

// Runs the delay slot and then goes to target. With a branch at 0x80001000 and a target of
// 0x80002000, the slot runs at 0x80001004 and leaves pc at 0x80001008, which the target then
// replaces. The caller passes pc + 8 as the target when an ordinary branch is not taken.
inline void branch_to(Cpu &c, u32 pc, u32 target)
{
	if (unlikely(c.in_delay)) {
		// A branch in a delay slot: the outer branch wins.
		return;
	}
	// The slice loop has already charged for the branch, so left is 0 when the branch was the last
	// unit. The target is parked and pc points at the delay slot, for cpu_resume_pending to
	// finish.
	if (unlikely(c.left <= 0)) {
		c.pending = true;
		c.pending_target = target;
		c.pc = pc + 4;
		return;
	}
	// The delay slot costs a unit of its own, since it does not pass through the slice loop.
	c.left--;
	c.in_delay = true;
	run_delay_slot(c, pc + 4);
	if (likely(c.in_delay)) {
		c.in_delay = false;
		c.pc = target;
	}
}

// A likely branch that is not taken skips (nullifies) its delay slot.
inline void branch_likely_not_taken(Cpu &c, u32 pc)
{
	if (unlikely(c.in_delay))
		return;
	// The skipped slot is not charged to the slice: left stays as it was.
	c.pc = pc + 8;
}

// ---------------------------------------------------------------------
// Handlers.

#define H(name) void name(Cpu &c, const DInsn &d)
#define RS c.r[d.rs]
#define RT c.r[d.rt]
#define RD c.r[d.rd]
// A handler that raises an exception returns before this step, so pc stays as cpu_raise left it.
// In a delay slot the result is overwritten by the branch target.
#define NEXT c.pc += 4

H(op_nop) { (void)d; NEXT; }
H(op_ri) { (void)d; cpu_raise(c, EXC_RI); }
H(op_cpu1) { (void)d; cpu_raise_cpu(c, 1); }
H(op_cpu2) { (void)d; cpu_raise_cpu(c, 2); }
H(op_cpu3) { (void)d; cpu_raise_cpu(c, 3); }

H(op_sll) { RD = RT << d.sa; NEXT; }
H(op_srl) { RD = RT >> d.sa; NEXT; }
H(op_sra) { RD = (u32)((s32)RT >> d.sa); NEXT; }
// Only the low five bits of the register count, so an amount of 33 shifts by 1; without the mask
// such a shift would be undefined in C++.
H(op_sllv) { RD = RT << (RS & 31); NEXT; }
H(op_srlv) { RD = RT >> (RS & 31); NEXT; }
H(op_srav) { RD = (u32)((s32)RT >> (RS & 31)); NEXT; }
H(op_addu) { RD = RS + RT; NEXT; }
H(op_subu) { RD = RS - RT; NEXT; }
H(op_and) { RD = RS & RT; NEXT; }
H(op_or) { RD = RS | RT; NEXT; }
H(op_xor) { RD = RS ^ RT; NEXT; }
H(op_nor) { RD = ~(RS | RT); NEXT; }
H(op_slt) { RD = (s32)RS < (s32)RT; NEXT; }
H(op_sltu) { RD = RS < RT; NEXT; }
// No MIPS opcode of its own: decode_special picks it for addu and or when one operand is $zero.
H(op_move) { RD = RS; NEXT; }
H(op_movz) { if (RT == 0) RD = RS; NEXT; }
H(op_movn) { if (RT != 0) RD = RS; NEXT; }
H(op_mfhi) { RD = c.hi; NEXT; }
H(op_mflo) { RD = c.lo; NEXT; }
H(op_mthi) { c.hi = RS; NEXT; }
H(op_mtlo) { c.lo = RS; NEXT; }
H(op_add)
{
	s32 res;
	// On overflow the destination must keep its old value, so the sum goes to a local first:
	// 0x7FFFFFFF + 1 raises and leaves RD alone.
	if (__builtin_add_overflow((s32)RS, (s32)RT, &res)) {
		cpu_raise(c, EXC_OV);
		return;
	}
	RD = (u32)res;
	NEXT;
}
H(op_sub)
{
	s32 res;
	if (__builtin_sub_overflow((s32)RS, (s32)RT, &res)) {
		cpu_raise(c, EXC_OV);
		return;
	}
	RD = (u32)res;
	NEXT;
}
inline u64 hilo(const Cpu &c) { return ((u64)c.hi << 32) | c.lo; }
inline void set_hilo(Cpu &c, u64 v)
{
	c.lo = (u32)v;
	c.hi = (u32)(v >> 32);
}
H(op_mult)
{
	// Going through s32 to s64 extends the sign before multiplying: -1 times 2 leaves hi =
	// 0xFFFFFFFF and lo = 0xFFFFFFFE.
	set_hilo(c, (u64)((s64)(s32)RS * (s64)(s32)RT));
	NEXT;
}
H(op_multu)
{
	set_hilo(c, (u64)RS * (u64)RT);
	NEXT;
}
// Division by zero leaves lo = all ones and hi = the dividend.
H(op_div)
{
	s32 a = (s32)RS, b = (s32)RT;
	if (b == 0) {
		c.lo = 0xFFFFFFFFu;
		c.hi = (u32)a;
	} else if (a == INT32_MIN && b == -1) {
		// The quotient of INT32_MIN and -1 does not fit in an s32 and the division would be
		// undefined in C++, so the wrapped quotient 0x80000000 and remainder 0 are set by hand.
		c.lo = (u32)a;
		c.hi = 0;
	} else {
		// C++ truncates towards zero and gives the remainder the sign of the dividend: -7 / 2
		// leaves lo = -3 and hi = -1.
		c.lo = (u32)(a / b);
		c.hi = (u32)(a % b);
	}
	NEXT;
}
H(op_divu)
{
	u32 a = RS, b = RT;
	if (b == 0) {
		c.lo = 0xFFFFFFFFu;
		c.hi = a;
	} else {
		c.lo = a / b;
		c.hi = a % b;
	}
	NEXT;
}
// The sum is made in unsigned 64-bit arithmetic, so it wraps modulo 2^64 instead of being a signed
// overflow.
H(op_madd) { set_hilo(c, hilo(c) + (u64)((s64)(s32)RS * (s64)(s32)RT)); NEXT; }
H(op_maddu) { set_hilo(c, hilo(c) + (u64)RS * (u64)RT); NEXT; }
H(op_msub) { set_hilo(c, hilo(c) - (u64)((s64)(s32)RS * (s64)(s32)RT)); NEXT; }
H(op_msubu) { set_hilo(c, hilo(c) - (u64)RS * (u64)RT); NEXT; }
// Only the low 32 bits of the product are kept, and hi and lo are not touched.
H(op_mul) { RD = (u32)((s32)RS * (s64)(s32)RT); NEXT; }
// __builtin_clz is undefined for 0, hence the separate answer of 32.
H(op_clz) { u32 v = RS; RD = v ? (u32)__builtin_clz(v) : 32; NEXT; }
// Leading ones are the leading zeros of the complement: 0xF0000000 becomes 0x0FFFFFFF and gives 4.
H(op_clo) { u32 v = ~RS; RD = v ? (u32)__builtin_clz(v) : 32; NEXT; }

H(op_addiu) { RT = RS + d.imm; NEXT; }
H(op_li) { RT = d.imm; NEXT; }  // addiu/ori/lui from $zero
H(op_addi)
{
	s32 res;
	if (__builtin_add_overflow((s32)RS, (s32)d.imm, &res)) {
		cpu_raise(c, EXC_OV);
		return;
	}
	RT = (u32)res;
	NEXT;
}
H(op_slti) { RT = (s32)RS < (s32)d.imm; NEXT; }
// The immediate was sign-extended by the decoder and is then compared unsigned, so an encoded -1
// stands for 0xFFFFFFFF.
H(op_sltiu) { RT = RS < d.imm; NEXT; }
H(op_andi) { RT = RS & d.imm; NEXT; }
H(op_ori) { RT = RS | d.imm; NEXT; }
H(op_xori) { RT = RS ^ d.imm; NEXT; }

// Traps.
#define TRAP_IF(cond) \
	do { \
		if (cond) { \
			cpu_raise(c, EXC_TR); \
			return; \
		} \
		NEXT; \
	} while (0)
H(op_tge) { TRAP_IF((s32)RS >= (s32)RT); }
H(op_tgeu) { TRAP_IF(RS >= RT); }
H(op_tlt) { TRAP_IF((s32)RS < (s32)RT); }
H(op_tltu) { TRAP_IF(RS < RT); }
H(op_teq) { TRAP_IF(RS == RT); }
H(op_tne) { TRAP_IF(RS != RT); }
H(op_tgei) { TRAP_IF((s32)RS >= (s32)d.imm); }
H(op_tgeiu) { TRAP_IF(RS >= d.imm); }
H(op_tlti) { TRAP_IF((s32)RS < (s32)d.imm); }
H(op_tltiu) { TRAP_IF(RS < d.imm); }
H(op_teqi) { TRAP_IF(RS == d.imm); }
H(op_tnei) { TRAP_IF(RS != d.imm); }

// pc is not advanced, so the exception is raised with pc still on the syscall itself.
H(op_syscall) { (void)d; cpu_raise(c, EXC_SYS); }
H(op_break) { (void)d; cpu_raise(c, EXC_BP); }

// Branches: imm holds the byte offset (sign-extended, shifted).
#define BR(cond) \
	do { \
		u32 pc = c.pc; \
		branch_to(c, pc, (cond) ? pc + 4 + d.imm : pc + 8); \
	} while (0)
// Differs from BR only when the condition fails: BR still runs the delay slot on its way to pc +
// 8, this one skips it.
#define BRL(cond) \
	do { \
		u32 pc = c.pc; \
		if (cond) \
			branch_to(c, pc, pc + 4 + d.imm); \
		else \
			branch_likely_not_taken(c, pc); \
	} while (0)

// The condition is settled before branch_to runs the delay slot, so a slot that changes rs or rt
// does not affect the decision.
H(op_beq) { BR(RS == RT); }
H(op_bne) { BR(RS != RT); }
H(op_blez) { BR((s32)RS <= 0); }
H(op_bgtz) { BR((s32)RS > 0); }
H(op_bltz) { BR((s32)RS < 0); }
H(op_bgez) { BR((s32)RS >= 0); }
H(op_b) { u32 pc = c.pc; branch_to(c, pc, pc + 4 + d.imm); }
H(op_beql) { BRL(RS == RT); }
H(op_bnel) { BRL(RS != RT); }
H(op_blezl) { BRL((s32)RS <= 0); }
H(op_bgtzl) { BRL((s32)RS > 0); }
H(op_bltzl) { BRL((s32)RS < 0); }
H(op_bgezl) { BRL((s32)RS >= 0); }
// The condition is read before the link is written, because rs may be register 31. The link is
// written whether or not the branch is taken.
H(op_bltzal) { u32 pc = c.pc; bool t = (s32)RS < 0; c.r[31] = pc + 8; branch_to(c, pc, t ? pc + 4 + d.imm : pc + 8); }
H(op_bgezal) { u32 pc = c.pc; bool t = (s32)RS >= 0; c.r[31] = pc + 8; branch_to(c, pc, t ? pc + 4 + d.imm : pc + 8); }
H(op_bltzall)
{
	u32 pc = c.pc;
	bool t = (s32)RS < 0;
	// A likely branch that is not taken skips its delay slot, yet it still writes the link.
	c.r[31] = pc + 8;
	if (t)
		branch_to(c, pc, pc + 4 + d.imm);
	else
		branch_likely_not_taken(c, pc);
}
H(op_bgezall)
{
	u32 pc = c.pc;
	bool t = (s32)RS >= 0;
	c.r[31] = pc + 8;
	if (t)
		branch_to(c, pc, pc + 4 + d.imm);
	else
		branch_likely_not_taken(c, pc);
}
// The top four bits come from the address of the delay slot, not of the jump: a jal at 0x8FFFFFFC
// lands in the segment starting at 0x90000000.
H(op_jal) { u32 pc = c.pc; c.r[31] = pc + 8; branch_to(c, pc, ((pc + 4) & 0xF0000000u) | d.imm); }
H(op_jr) { u32 pc = c.pc; branch_to(c, pc, RS); }
H(op_jalr)
{
	u32 pc = c.pc;
	// The target is saved before the link is written, since rd and rs may be the same register.
	u32 t = RS;
	RD = pc + 8;
	branch_to(c, pc, t);
}

// An unconditional branch to itself: a halt when nothing can interrupt
// it, or in the board's final loop (a panic in the kernel's panic loop);
// otherwise whole spin iterations are
// skipped while the delay slot is a no-op, as if they had been executed
// one by one.
H(op_self)
{
	(void)d;
	u32 pc = c.pc;
	// An interrupt can be taken only with IE set and both EXL and ERL clear.
	bool ints_on = (c.status & (ST_IE | ST_EXL | ST_ERL)) == ST_IE;
	if (!c.in_delay && (!ints_on || !c.m->can_wake() || c.m->in_final_loop(pc))) {
		c.m->halt(pc);
		return;
	}
	// The slot can be inspected only on the page that fetch_base describes. A slot not decoded yet
	// does not hold op_nop, so the first pass goes through branch_to, which decodes it.
	if (!c.in_delay && c.left >= 1 && ((pc + 4) & kPageMask) == c.fetch_vpage &&
	    c.fetch_base[((pc + 4) >> 2) & (kSlotsPerPage - 1)].fn == op_nop) {
		// One spin costs two units, branch and slot, and this branch's own unit has already been
		// taken, so left + 1 are at hand. With left = 9 that is 5 spins and 0 left over; with left
		// = 10 it is 5 spins and 1 unit, in which the branch runs once more and leaves its slot
		// pending.
		s64 k = (c.left + 1) / 2;
		c.left = c.left + 1 - 2 * k;
		return;  // pc stays on the branch
	}
	branch_to(c, pc, pc);
}
// "j ." decodes to this: the target depends on the segment of pc.
H(op_j_maybe_self)
{
	u32 pc = c.pc;
	u32 target = ((pc + 4) & 0xF0000000u) | d.imm;
	if (target == pc) {
		// op_self works from c.pc and ignores the slot's fields, so the jump's different imm does
		// no harm.
		op_self(c, d);
		return;
	}
	branch_to(c, pc, target);
}

// Loads and stores. A load of a signed T (s8, s16) sign-extends.
template <typename T>
void op_load(Cpu &c, const DInsn &d)
{
	u32 va = RS + d.imm;
	const StlbEntry &e = c.rtlb[(va >> kPageShift) & (kStlbSize - 1)];
	T t;
	// The mask keeps as many low bits as the size demands: a word at offset 2 keeps the 2 and
	// misses the page-aligned tag, while a byte access keeps none and can hit at every offset.
	if (likely(e.tag == (va & (kPageMask | (sizeof(T) - 1))))) {
		memcpy(&t, (const void *)(e.addend + va), sizeof(T));
	} else {
		u32 v;
		// After a failed access neither RT nor pc may change, so that the load can be run again.
		if (!cpu_load_slow(c, va, sizeof(T), v))
			return;
		t = static_cast<T>(v);
	}
	// The type T decides the extension: byte 0x80 becomes 0xFFFFFF80 as s8 and 0x00000080 as u8.
	RT = static_cast<u32>(static_cast<s32>(t));
	NEXT;
}

template <typename T>
void op_store(Cpu &c, const DInsn &d)
{
	u32 va = RS + d.imm;
	const StlbEntry &e = c.wtlb[(va >> kPageShift) & (kStlbSize - 1)];
	T v = (T)RT;
	if (likely(e.tag == (va & (kPageMask | (sizeof(T) - 1))))) {
		memcpy((void *)(e.addend + va), &v, sizeof(T));
	} else if (!cpu_store_slow(c, va, sizeof(T), v)) {
		// The store did not complete; pc is left as the slow path set it.
		return;
	}
	NEXT;
}

// Unaligned word loads (little-endian): the aligned word is read through
// the ordinary path, translated by the original address.
bool load_word_of(Cpu &c, u32 va, u32 &w)
{
	u32 al = va & ~3u;
	const StlbEntry &e = c.rtlb[(al >> kPageShift) & (kStlbSize - 1)];
	if (likely(e.tag == (al & kPageMask))) {
		memcpy(&w, (const void *)(e.addend + al), 4);
		return true;
	}
	u32 pa;
	// Translating va first lets a fault carry the address the instruction gave instead of the
	// rounded one. The resulting pa is not used; cpu_load_slow does the read.
	if (!cpu_translate_data(c, va, Access::Load, pa))
		return false;
	return cpu_load_slow(c, al, 4, w);
}

H(op_lwl)
{
	u32 va = RS + d.imm;
	u32 w;
	if (!load_word_of(c, va, w))
		return;
	// For va & 3 = 1 the shift is 16: the word's low two bytes become the register's upper half,
	// and the mask 0x0000FFFF keeps the old lower half.
	unsigned sh = 8 * (3 - (va & 3));
	u32 keep = sh ? ((1u << sh) - 1) : 0;
	c.r[d.rd] = (w << sh) | (RT & keep);  // rd holds rt or the sink
	NEXT;
}
H(op_lwr)
{
	u32 va = RS + d.imm;
	u32 w;
	if (!load_word_of(c, va, w))
		return;
	// The counterpart of lwl: for va & 3 = 1 the shift is 8, the word's upper three bytes land in
	// the register's low ones, and 0xFF000000 keeps the old top byte.
	unsigned sh = 8 * (va & 3);
	u32 keep = sh ? ~(0xFFFFFFFFu >> sh) : 0;
	c.r[d.rd] = (w >> sh) | (RT & keep);
	NEXT;
}

// Merge `bytes` (already placed) under `mask` into the aligned word.
bool store_merge(Cpu &c, u32 va, u32 bytes, u32 mask)
{
	// Returns false if an exception was raised, and the caller then leaves pc alone. The three
	// ways through are a write-table hit, RAM by physical address, and a device.
	u32 al = va & ~3u;
	const StlbEntry &e = c.wtlb[(al >> kPageShift) & (kStlbSize - 1)];
	if (likely(e.tag == (al & kPageMask))) {
		u8 *h = (u8 *)(e.addend + al);
		u32 w;
		memcpy(&w, h, 4);
		w = (w & ~mask) | (bytes & mask);
		memcpy(h, &w, 4);
		return true;
	}
	u32 pa;
	if (!cpu_translate_data(c, va, Access::Store, pa))
		return false;
	pa &= ~3u;
	if (pa < c.ram_size) {
		u32 w;
		memcpy(&w, c.ram + pa, 4);
		w = (w & ~mask) | (bytes & mask);
		memcpy(c.ram + pa, &w, 4);
		// A page with live decoded code is reported after its bytes have changed and is kept out
		// of the write table, so that the next store to it through this path is noticed too.
		if (c.dpage_live[pa >> kPageShift])
			cpu_code_store(c, pa, 4);
		else if (!c.slow_mem)
			cpu_fill(c.wtlb, al, pa, c.ram);
		return true;
	}
	u32 off;
	Device *dev = c.m->find_device(pa, off);
	// An address that is neither RAM nor a mapped device raises a data bus error.
	if (!dev) {
		cpu_raise(c, EXC_DBE);
		return false;
	}
	// A device gets one byte write for each byte under the mask, with no read to merge with, as a
	// register read could have side effects. A mask of 0x0000FFFF writes off and off + 1 only.
	for (unsigned i = 0; i < 4; i++)
		if (mask & (0xFFu << (8 * i)))
			dev->write(off + i, (bytes >> (8 * i)) & 0xFF, 1);
	return true;
}

H(op_swl)
{
	u32 va = RS + d.imm;
	unsigned sh = 8 * (3 - (va & 3));
	// For va & 3 = 1 the shift is 16: the register's upper half goes to bytes 0 and 1 of the word,
	// under the mask 0x0000FFFF.
	if (store_merge(c, va, RT >> sh, 0xFFFFFFFFu >> sh))
		NEXT;
}
H(op_swr)
{
	u32 va = RS + d.imm;
	unsigned sh = 8 * (va & 3);
	// For va & 3 = 1 the shift is 8: the register's low three bytes go to bytes 1 to 3 of the
	// word, under the mask 0xFFFFFF00.
	if (store_merge(c, va, RT << sh, 0xFFFFFFFFu << sh))
		NEXT;
}

H(op_ll)
{
	u32 va = RS + d.imm;
	u32 v;
	if (!load32(c, va, v))
		return;
	RT = v;
	// The link is set only once the load has succeeded; a faulting ll leaves it as it was.
	c.llbit = true;
	NEXT;
}
H(op_sc)
{
	u32 va = RS + d.imm;
	// Alignment is checked before the link: a misaligned sc faults even
	// when it would fail.
	if (unlikely(va & 3)) {
		cpu_raise_addr(c, EXC_ADES, va);
		return;
	}
	if (c.llbit) {
		// The value comes from rt and the result goes to rd, which the decoder set to rt or the
		// sink. If the store faults, the result is not written.
		if (!store32(c, va, c.r[d.rt]))
			return;
		c.r[d.rd] = 1;
	} else {
		c.r[d.rd] = 0;
	}
	NEXT;
}

#undef H

// ---------------------------------------------------------------------
// Decoder.

inline void set(DInsn &d, Handler fn, u32 w, u32 imm)
{
	// All the fields are filled whatever the instruction format, so in immediate forms rd and sa
	// hold bits of the immediate until a decoder replaces them.
	d.fn = fn;
	d.imm = imm;
	d.rs = (w >> 21) & 31;
	d.rt = (w >> 16) & 31;
	d.rd = (w >> 11) & 31;
	d.sa = (w >> 6) & 31;
}

// The destination in field `which` (rt or rd) is redirected to the sink.
inline void sink_rd(DInsn &d)
{
	// Must come after set(), which would otherwise put the register number 0 back. Use it only for
	// fields that are written: a source of $zero has to stay 0 to read as zero.
	if (d.rd == 0)
		d.rd = kSink;
}
inline void sink_rt(DInsn &d)
{
	if (d.rt == 0)
		d.rt = kSink;
}

void decode_special(u32 w, DInsn &d)
{
	unsigned fn = w & 63;
	unsigned rs = (w >> 21) & 31;
	unsigned sa = (w >> 6) & 31;
	Handler h = nullptr;
	// Cleared for instructions without a destination in rd, so that the rd == 0 shortcut below
	// does not turn them into no-ops.
	bool writes_rd = true;
	switch (fn) {
	case 0x00: h = op_sll; break;
	case 0x01: h = op_cpu1; writes_rd = false; break;  // movf/movt
	case 0x02: h = rs == 0 ? op_srl : op_ri; break;     // rotr is release 2
	case 0x03: h = op_sra; break;
	case 0x04: h = op_sllv; break;
	case 0x06: h = sa == 0 ? op_srlv : op_ri; break;    // rotrv
	case 0x07: h = op_srav; break;
	case 0x08: h = op_jr; writes_rd = false; break;
	case 0x09: h = op_jalr; break;
	case 0x0A: h = op_movz; break;
	case 0x0B: h = op_movn; break;
	case 0x0C: h = op_syscall; writes_rd = false; break;
	case 0x0D: h = op_break; writes_rd = false; break;
	case 0x0F: h = op_nop; writes_rd = false; break;  // sync
	case 0x10: h = op_mfhi; break;
	case 0x11: h = op_mthi; writes_rd = false; break;
	case 0x12: h = op_mflo; break;
	case 0x13: h = op_mtlo; writes_rd = false; break;
	case 0x18: h = op_mult; writes_rd = false; break;
	case 0x19: h = op_multu; writes_rd = false; break;
	case 0x1A: h = op_div; writes_rd = false; break;
	case 0x1B: h = op_divu; writes_rd = false; break;
	case 0x20: h = op_add; break;
	case 0x21: h = op_addu; break;
	case 0x22: h = op_sub; break;
	case 0x23: h = op_subu; break;
	case 0x24: h = op_and; break;
	case 0x25: h = op_or; break;
	case 0x26: h = op_xor; break;
	case 0x27: h = op_nor; break;
	case 0x2A: h = op_slt; break;
	case 0x2B: h = op_sltu; break;
	case 0x30: h = op_tge; writes_rd = false; break;
	case 0x31: h = op_tgeu; writes_rd = false; break;
	case 0x32: h = op_tlt; writes_rd = false; break;
	case 0x33: h = op_tltu; writes_rd = false; break;
	case 0x34: h = op_teq; writes_rd = false; break;
	case 0x36: h = op_tne; writes_rd = false; break;
	default: h = op_ri; writes_rd = false; break;
	}
	set(d, h, w, 0);
	// The rotate encodings choose op_ri with writes_rd still true, so op_ri is excluded by name;
	// otherwise one with rd = 0 would become a no-op instead of raising.
	if (writes_rd && h != op_ri) {
		// add and sub can still raise an overflow and jalr still jumps, so with rd = 0 these three
		// keep their handlers and write to the sink.
		if (d.rd == 0 && h != op_add && h != op_sub && h != op_jalr) {
			d.fn = op_nop;  // no effect but the (absent) write
			return;
		}
		sink_rd(d);
	}
	// With $zero as one operand, addu and or only copy the other. op_move reads rs, so when rs is
	// the zero operand it takes over rt's number.
	if (h == op_addu && d.rt == 0)
		d.fn = op_move;
	else if (h == op_or && d.rt == 0)
		d.fn = op_move;
	else if (h == op_addu && d.rs == 0) {
		d.fn = op_move;
		d.rs = d.rt;
	} else if (h == op_or && d.rs == 0) {
		d.fn = op_move;
		d.rs = d.rt;
	}
}

void decode_regimm(u32 w, DInsn &d)
{
	unsigned rt = (w >> 16) & 31;
	// Instruction counts become bytes: an encoded 0xFFFF gives 0xFFFFFFFC, that is -4.
	u32 off = sext16(w) << 2;
	// The trap forms compare with the plain immediate, so they take it unshifted.
	u32 simm = sext16(w);
	switch (rt) {
	case 0x00: set(d, op_bltz, w, off); break;
	case 0x01:
		set(d, op_bgez, w, off);
		// $zero is always >= 0, so this is an unconditional branch. The offset counts from pc + 4,
		// so -4 leads back to the branch itself.
		if (d.rs == 0)
			d.fn = off == 0xFFFFFFFCu ? op_self : op_b;
		break;
	case 0x02: set(d, op_bltzl, w, off); break;
	case 0x03: set(d, op_bgezl, w, off); break;
	case 0x08: set(d, op_tgei, w, simm); break;
	case 0x09: set(d, op_tgeiu, w, simm); break;
	case 0x0A: set(d, op_tlti, w, simm); break;
	case 0x0B: set(d, op_tltiu, w, simm); break;
	case 0x0C: set(d, op_teqi, w, simm); break;
	case 0x0E: set(d, op_tnei, w, simm); break;
	case 0x10: set(d, op_bltzal, w, off); break;
	case 0x11: set(d, op_bgezal, w, off); break;
	case 0x12: set(d, op_bltzall, w, off); break;
	case 0x13: set(d, op_bgezall, w, off); break;
	default: set(d, op_ri, w, 0); break;
	}
}

void decode_cop0(u32 w, DInsn &d)
{
	unsigned rs = (w >> 21) & 31;
	set(d, op_ri, w, 0);
	// With this bit set the low six bits select the operation; otherwise rs tells a move from or
	// to CP0. What matches nothing keeps the op_ri set above.
	if (rs & 0x10) {
		switch (w & 63) {
		case 0x01: d.fn = op_tlbr; break;
		case 0x02: d.fn = op_tlbwi; break;
		case 0x06: d.fn = op_tlbwr; break;
		case 0x08: d.fn = op_tlbp; break;
		case 0x18: d.fn = op_eret; break;
		case 0x20: d.fn = op_wait; break;
		default: break;
		}
		return;
	}
	if (rs == 0x00) {
		d.fn = op_mfc0;
		// The move handlers take the register select from the low three bits, so sa is reused for
		// it.
		d.sa = w & 7;
		sink_rt(d);
	} else if (rs == 0x04) {
		// rt is a source here and is not redirected: mtc0 from $zero must write 0.
		d.fn = op_mtc0;
		d.sa = w & 7;
	}
}

void decode_special2(u32 w, DInsn &d)
{
	set(d, op_ri, w, 0);
	switch (w & 63) {
	case 0x00: d.fn = op_madd; break;
	case 0x01: d.fn = op_maddu; break;
	case 0x02: d.fn = op_mul; sink_rd(d); break;
	case 0x04: d.fn = op_msub; break;
	case 0x05: d.fn = op_msubu; break;
	case 0x20: d.fn = op_clz; sink_rd(d); break;
	case 0x21: d.fn = op_clo; sink_rd(d); break;
	default: break;
	}
}

void decode(u32 w, DInsn &d)
{
	unsigned op = w >> 26;
	u32 simm = sext16(w);
	u32 zimm = w & 0xFFFF;
	u32 off = simm << 2;
	switch (op) {
	case 0x00:
		// The usual nop, a shift of $zero. decode_special would also end at op_nop through its rd
		// test; this is the short way.
		if (w == 0) {
			set(d, op_nop, w, 0);
			return;
		}
		decode_special(w, d);
		return;
	case 0x01: decode_regimm(w, d); return;
	// The decoder sees only the word, not the virtual address it runs at, so the segment bits and
	// the test for a jump to itself are left to the handler.
	case 0x02:
		set(d, op_j_maybe_self, w, (w & 0x03FFFFFFu) << 2);
		return;
	case 0x03: set(d, op_jal, w, (w & 0x03FFFFFFu) << 2); return;
	case 0x04:
		set(d, op_beq, w, off);
		// A register always equals itself, so this is the assembler's plain "b", with the same
		// self-branch test as for bgez on $zero.
		if (d.rs == d.rt)
			d.fn = off == 0xFFFFFFFCu ? op_self : op_b;
		return;
	case 0x05: set(d, op_bne, w, off); return;
	case 0x06: set(d, op_blez, w, off); return;
	case 0x07: set(d, op_bgtz, w, off); return;
	// Unlike addiu, addi to $zero cannot become a no-op, because it may still raise an overflow.
	case 0x08: set(d, op_addi, w, simm); sink_rt(d); return;
	case 0x09:
		set(d, op_addiu, w, simm);
		if (d.rt == 0)
			d.fn = op_nop;
		else if (d.rs == 0)
			d.fn = op_li;
		return;
	case 0x0A: set(d, op_slti, w, simm); sink_rt(d); return;
	case 0x0B: set(d, op_sltiu, w, simm); sink_rt(d); return;
	case 0x0C: set(d, op_andi, w, zimm); sink_rt(d); return;
	case 0x0D:
		set(d, op_ori, w, zimm);
		if (d.rt == 0)
			d.fn = op_nop;
		else if (d.rs == 0)
			d.fn = op_li;
		return;
	case 0x0E: set(d, op_xori, w, zimm); sink_rt(d); return;
	case 0x0F:
		set(d, op_li, w, zimm << 16);
		// The shifted immediate makes lui a plain op_li: 0x8000 loads 0x80000000.
		if (d.rt == 0)
			d.fn = op_nop;
		return;
	case 0x10: decode_cop0(w, d); return;
	case 0x11: set(d, op_cpu1, w, 0); return;
	case 0x12: set(d, op_cpu2, w, 0); return;
	case 0x13: set(d, op_cpu3, w, 0); return;  // cop3
	case 0x14: set(d, op_beql, w, off); return;
	case 0x15: set(d, op_bnel, w, off); return;
	case 0x16: set(d, op_blezl, w, off); return;
	case 0x17: set(d, op_bgtzl, w, off); return;
	case 0x1C: decode_special2(w, d); return;
	case 0x1F:  // SPECIAL3: only RDHWR $30, the emulator's counter
		// The mask leaves out only the rt field, so every destination register matches.
		if ((w & 0xFFE0FFFFu) == 0x7C00F03Bu) {
			set(d, op_rdhwr_icount, w, 0);
			sink_rt(d);
		} else {
			set(d, op_ri, w, 0);
		}
		return;
	// A load to $zero keeps its handler and writes to the sink, since the access itself can fault
	// or reach a device.
	case 0x20: set(d, op_load<s8>, w, simm); sink_rt(d); return;
	case 0x21: set(d, op_load<s16>, w, simm); sink_rt(d); return;
	// lwl and lwr merge with the old rt, so rt keeps its true number for reading and rd carries
	// the destination.
	case 0x22: set(d, op_lwl, w, simm); d.rd = d.rt ? d.rt : kSink; return;
	case 0x23: set(d, op_load<u32>, w, simm); sink_rt(d); return;
	case 0x24: set(d, op_load<u8>, w, simm); sink_rt(d); return;
	case 0x25: set(d, op_load<u16>, w, simm); sink_rt(d); return;
	case 0x26: set(d, op_lwr, w, simm); d.rd = d.rt ? d.rt : kSink; return;
	// rt is the value to store, so it is not redirected: a store of $zero writes 0.
	case 0x28: set(d, op_store<u8>, w, simm); return;
	case 0x29: set(d, op_store<u16>, w, simm); return;
	case 0x2A: set(d, op_swl, w, simm); return;
	case 0x2B: set(d, op_store<u32>, w, simm); return;
	case 0x2E: set(d, op_swr, w, simm); return;
	case 0x2F: set(d, op_cache, w, simm); return;
	case 0x30: set(d, op_ll, w, simm); sink_rt(d); return;
	case 0x31: set(d, op_cpu1, w, 0); return;  // lwc1
	case 0x32: set(d, op_cpu2, w, 0); return;  // lwc2
	// A prefetch is dropped whole; its address is not even translated, so it cannot fault.
	case 0x33: set(d, op_nop, w, 0); return;   // pref
	case 0x35: set(d, op_cpu1, w, 0); return;  // ldc1
	case 0x36: set(d, op_cpu2, w, 0); return;  // ldc2
	case 0x38: set(d, op_sc, w, simm); d.rd = d.rt ? d.rt : kSink; return;
	case 0x39: set(d, op_cpu1, w, 0); return;  // swc1
	case 0x3A: set(d, op_cpu2, w, 0); return;  // swc2
	case 0x3D: set(d, op_cpu1, w, 0); return;  // sdc1
	case 0x3E: set(d, op_cpu2, w, 0); return;  // sdc2
	default: set(d, op_ri, w, 0); return;
	}
}

}  // namespace

// -------------------------------------------------------------------------
// Public entry points.

void cpu_init(Cpu &c, MachineImpl *m, u8 *ram, u32 ram_size, bool translate)
{
	c.m = m;
	c.tx = nullptr;
	c.breakpoints = nullptr;
	c.bp_stops = false;
	c.exit_req = 0;
	c.chain_site = 0;
	c.ram = ram;
	// A partial last page is cut off, so that the arrays indexed by physical page below cover all
	// the RAM the core uses.
	c.ram_size = ram_size & kPageMask;
	c.ram_pages = c.ram_size >> kPageShift;
	c.dpages.assign(c.ram_pages, nullptr);
	c.dpage_stores.assign(c.ram_pages, 0);
	c.dpage_live.assign(c.ram_pages, 0);
	c.skipped = 0;
	c.icount = false;
	c.address_errors[0] = c.address_errors[1] = 0;
	c.slice_end = 0;
	c.left = 0;
	c.count_base = 0;
	c.count_off = 0;
	c.random_base = 0;
	if (cpu_profiling() && !g_profile) {
		g_profile = new u32[kProfileWords]();
		const char *w = getenv("QUARN_SIM_PROFILE_WINDOW");
		g_profile_windowed = w && *w;
		g_profile_open = false;
		// "user:3" gives 3; a value without the prefix gives 0, which selects the kernel's reads.
		g_profile_user_read = w && !strncmp(w, "user:", 5) ? (unsigned)atoi(w + 5) : 0;
		g_profile_user_reads = 0;
	}
	// While profiling, tx stays null and cpu_run_slice falls back to the interpreter.
	if (translate && !g_profile)
		c.tx = tx_create(c);
	cpu_reset(c);
}

void cpu_free(Cpu &c)
{
	if (c.tx)
		tx_destroy(c.tx);
	c.tx = nullptr;
	// Pages without decoded slots are still null here, which delete[] accepts.
	for (DInsn *p : c.dpages)
		delete[] p;
	c.dpages.clear();
	if (g_profile) {
		profile_write();
		delete[] g_profile;
		// Turns counting off in fetch(), keeps a second cpu_free from writing again, and lets a
		// later cpu_init start a new profile.
		g_profile = nullptr;
	}
}

void cpu_profile_counter_read(bool user)
{
	// Only reads in the mode that frames the window count; a read in the other mode neither opens
	// nor closes it.
	if (!g_profile_windowed || user != (g_profile_user_read != 0))
		return;
	if (!user) {
		g_profile_open = !g_profile_open;
		return;
	}
	g_profile_user_reads++;
	// With N = 3 the third read opens the window and the fourth, no longer equal, closes it.
	g_profile_open = g_profile_user_reads == g_profile_user_read;
}

bool cpu_profiling()
{
	const char *v = getenv("QUARN_SIM_PROFILE");
	// A variable that is set but empty counts as off.
	return v && *v;
}

void cpu_interp_slice(Cpu &c)
{
	while (c.left > 0) {
		const DInsn *d = fetch(c);
		// Charged before the handler runs: branch_to and op_self rely on left being what remains
		// after the current instruction.
		c.left--;
		// A failed fetch has cost its unit too, so a fetch that keeps failing still ends the
		// slice.
		if (unlikely(!d))
			continue;
		d->fn(c, *d);
	}
}

void cpu_run_slice(Cpu &c)
{
	if (c.tx)
		tx_run_slice(c);
	else
		cpu_interp_slice(c);
}

void cpu_decode(u32 w, DInsn &d)
{
	decode(w, d);
}




// Finds the Op by comparing handler addresses in order, so each handler needs an address of its
// own; a linker that folds identical functions could confuse them. Handlers not in the table, such
// as op_lwl, op_sc and op_cache, come out as Generic.
Op cpu_op(Handler fn)
{
	struct Entry {
		Handler fn;
		Op op;
	};
	static const Entry table[] = {
		{op_nop, Op::Nop},
		{op_sll, Op::Sll}, {op_srl, Op::Srl}, {op_sra, Op::Sra},
		{op_sllv, Op::Sllv}, {op_srlv, Op::Srlv}, {op_srav, Op::Srav},
		{op_addu, Op::Addu}, {op_subu, Op::Subu}, {op_and, Op::And}, {op_or, Op::Or},
		{op_xor, Op::Xor}, {op_nor, Op::Nor}, {op_slt, Op::Slt}, {op_sltu, Op::Sltu},
		{op_move, Op::Move}, {op_movz, Op::Movz}, {op_movn, Op::Movn},
		{op_add, Op::Add}, {op_sub, Op::Sub},
		{op_mfhi, Op::Mfhi}, {op_mflo, Op::Mflo}, {op_mthi, Op::Mthi}, {op_mtlo, Op::Mtlo},
		{op_mult, Op::Mult}, {op_multu, Op::Multu}, {op_div, Op::Div}, {op_divu, Op::Divu},
		{op_madd, Op::Madd}, {op_maddu, Op::Maddu}, {op_msub, Op::Msub},
		{op_msubu, Op::Msubu}, {op_mul, Op::Mul}, {op_clz, Op::Clz}, {op_clo, Op::Clo},
		{op_addiu, Op::Addiu}, {op_li, Op::Li}, {op_addi, Op::Addi}, {op_slti, Op::Slti},
		{op_sltiu, Op::Sltiu}, {op_andi, Op::Andi}, {op_ori, Op::Ori}, {op_xori, Op::Xori},
		{op_tge, Op::Tge}, {op_tgeu, Op::Tgeu}, {op_tlt, Op::Tlt}, {op_tltu, Op::Tltu},
		{op_teq, Op::Teq}, {op_tne, Op::Tne}, {op_tgei, Op::Tgei}, {op_tgeiu, Op::Tgeiu},
		{op_tlti, Op::Tlti}, {op_tltiu, Op::Tltiu}, {op_teqi, Op::Teqi}, {op_tnei, Op::Tnei},
		{op_load<s8>, Op::Lb}, {op_load<u8>, Op::Lbu},
		{op_load<s16>, Op::Lh}, {op_load<u16>, Op::Lhu},
		{op_load<u32>, Op::Lw},
		{op_store<u8>, Op::Sb}, {op_store<u16>, Op::Sh}, {op_store<u32>, Op::Sw},
		{op_beq, Op::Beq}, {op_bne, Op::Bne}, {op_blez, Op::Blez}, {op_bgtz, Op::Bgtz},
		{op_bltz, Op::Bltz}, {op_bgez, Op::Bgez}, {op_b, Op::B},
		{op_beql, Op::Beql}, {op_bnel, Op::Bnel}, {op_blezl, Op::Blezl},
		{op_bgtzl, Op::Bgtzl}, {op_bltzl, Op::Bltzl}, {op_bgezl, Op::Bgezl},
		{op_bltzal, Op::Bltzal}, {op_bgezal, Op::Bgezal},
		{op_bltzall, Op::Bltzall}, {op_bgezall, Op::Bgezall},
		{op_j_maybe_self, Op::J}, {op_jal, Op::Jal}, {op_jr, Op::Jr}, {op_jalr, Op::Jalr},
		{op_self, Op::Self},
		{op_eret, Op::Eret}, {op_syscall, Op::Syscall}, {op_break, Op::Break},
		{op_ri, Op::Ri}, {op_cpu1, Op::Cpu}, {op_cpu2, Op::Cpu}, {op_cpu3, Op::Cpu},
		{op_mfc0, Op::Mfc0},
	};
	for (const Entry &e : table)
		if (e.fn == fn)
			return e.op;
	return Op::Generic;
}


// Finishes a branch that branch_to parked at the end of a slice. c.pc already points at the delay
// slot, and c.left must hold the units of the new slice.
void cpu_resume_pending(Cpu &c)
{
	c.pending = false;
	// Pays for the delay slot, which the old slice had no unit left for.
	c.left--;
	c.in_delay = true;
	run_delay_slot(c, c.pc);
	// As in branch_to, an exception in the slot has cleared in_delay, and then the parked target
	// is dropped.
	if (c.in_delay) {
		c.in_delay = false;
		c.pc = c.pending_target;
	}
}




}  // namespace sim
