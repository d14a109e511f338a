// Host code for blocks on x86-64 hosts. A block becomes one straight run of
// host instructions: guest registers are kept in host registers within the
// block (written back at every exit and before every call out), loads and
// stores look the software TLB up inline, and everything rare calls the
// interpreter's own code: the slow memory paths, exceptions, and the
// handler of any instruction not generated inline.
//
// Time: the block's entry subtracts all n of its instructions from c.left
// (or leaves at once when fewer are left), so the body counts nothing. A
// call out first gives back what the instructions after it were charged,
// so that the callee sees the interpreter's c.left (and Count, and event
// times); when it sets exit_req the block leaves with exactly that.
//
// Register use: rbx holds the Cpu; rax, rcx, rdx are scratch; rbp, r12-r15,
// rsi, rdi, r8-r11 hold guest registers. The trampoline saves the callee-
// saved ones and aligns the stack, so generated code calls C directly.
#include "translate.h"

#if defined(__x86_64__)

#include <sys/mman.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "x86_asm.h"

namespace sim {

using namespace x86;

namespace {

// Host code space: 64 MiB, or QUARN_SIM_CODE_SPACE bytes (at least 256
// KiB; tests make it small to have it fill up and start afresh often).
constexpr size_t kCodeSpace = 64u << 20;
constexpr size_t kMinCodeSpace = 256u << 10;
constexpr size_t kBlockRoom = 48u << 10;  // more than any block's code
constexpr u32 kSinkReg = 32;

// Offsets into Cpu of what the generated code touches.
struct Off {
	s32 r, hi, lo, pc, left, exit_req, in_delay, rtlb, wtlb, itlb, chain_site, cond, target;
	// CP0 state that mfc0 reads inline.
	s32 slice_end, count_base, count_off, status, cause, hw_ip, timer_pending, epc, badvaddr,
		entryhi, compare, context, config;
};

template <typename T>
s32 off_of(const Cpu &c, const T &field)
{
	return (s32)((const char *)&field - (const char *)&c);
}

// Helpers the generated code calls.
u64 jit_load(Cpu *c, u32 va, u32 size)
{
	u32 v;
	if (!cpu_load_slow(*c, va, size, v))
		return 1ull << 32;
	return v;
}

bool jit_store(Cpu *c, u32 va, u32 val, u32 size)
{
	return cpu_store_slow(*c, va, size, val);
}

void jit_raise(Cpu *c, u32 code)
{
	cpu_raise(*c, code);
}

// Division by zero leaves lo = all ones and hi = the dividend.
void jit_div(Cpu *c, u32 a, u32 b)
{
	s32 x = (s32)a, y = (s32)b;
	if (y == 0) {
		c->lo = 0xFFFFFFFFu;
		c->hi = a;
	} else if (x == INT32_MIN && y == -1) {
		c->lo = a;
		c->hi = 0;
	} else {
		c->lo = (u32)(x / y);
		c->hi = (u32)(x % y);
	}
}

void jit_divu(Cpu *c, u32 a, u32 b)
{
	if (b == 0) {
		c->lo = 0xFFFFFFFFu;
		c->hi = a;
	} else {
		c->lo = a / b;
		c->hi = a % b;
	}
}

constexpr int kPool[] = {RBP, R12, R13, R14, R15, RSI, RDI, R8, R9, R10, R11};

bool volatile_reg(int h)
{
	return h == RSI || h == RDI || (h >= R8 && h <= R11);
}

// Which guest registers are in which host registers, and which of them
// hold a value not yet written back.
struct Regs {
	s8 host[33];
	bool dirty[33];
	s8 guest[16];
	u32 stamp[16];
	u32 pinned;  // host registers the current instruction uses
	u32 clock;

	void clear()
	{
		memset(host, -1, sizeof host);
		memset(dirty, 0, sizeof dirty);
		memset(guest, -1, sizeof guest);
		memset(stamp, 0, sizeof stamp);
		pinned = 0;
		clock = 0;
	}
};

// A piece of code out of the straight run, emitted after it.
struct Stub {
	enum Kind { Raise, Load, Store, NotTaken } kind;
	size_t from;    // rel32 of the jump into the stub
	size_t resume;  // where a stub that returns goes back to
	Regs regs;      // the register cache at the jump
	u32 pc;         // address of the instruction
	u32 k;          // instructions charged after it
	bool slot;      // it is a delay slot
	u32 code;       // Raise: the exception code
	u32 size;       // Load, Store
	bool sign;      // Load
	u32 rt;         // Load: destination, Store: source
	u32 target;     // NotTaken: where to go on
};

// Guest registers written by an instruction (bit 32: the sink); all of
// them for anything run by its handler.
u64 writes(const DInsn &d, Op op)
{
	switch (op) {
	case Op::Nop: case Op::Mthi: case Op::Mtlo: case Op::Mult: case Op::Multu:
	case Op::Div: case Op::Divu: case Op::Madd: case Op::Maddu: case Op::Msub:
	case Op::Msubu: case Op::Sb: case Op::Sh: case Op::Sw:
	case Op::Tge: case Op::Tgeu: case Op::Tlt: case Op::Tltu: case Op::Teq: case Op::Tne:
	case Op::Tgei: case Op::Tgeiu: case Op::Tlti: case Op::Tltiu: case Op::Teqi: case Op::Tnei:
		return 0;
	case Op::Addiu: case Op::Li: case Op::Addi: case Op::Slti: case Op::Sltiu:
	case Op::Andi: case Op::Ori: case Op::Xori:
	case Op::Lb: case Op::Lbu: case Op::Lh: case Op::Lhu: case Op::Lw:
	case Op::Mfc0:  // inline or by the handler: rt only
		return 1ull << d.rt;
	case Op::Sll: case Op::Srl: case Op::Sra: case Op::Sllv: case Op::Srlv: case Op::Srav:
	case Op::Addu: case Op::Subu: case Op::And: case Op::Or: case Op::Xor: case Op::Nor:
	case Op::Slt: case Op::Sltu: case Op::Move: case Op::Movz: case Op::Movn:
	case Op::Add: case Op::Sub: case Op::Mfhi: case Op::Mflo: case Op::Mul:
	case Op::Clz: case Op::Clo:
		return 1ull << d.rd;
	default:
		return ~0ull;
	}
}

// The instruction may return from a call out with exit_req set.
bool calls_out(Op op)
{
	return (op >= Op::Lb && op <= Op::Sw) || writes(DInsn{}, op) == ~0ull;
}

Cond branch_cond(Op op)
{
	switch (op) {
	case Op::Beq: case Op::Beql: return CC_E;
	case Op::Bne: case Op::Bnel: return CC_NE;
	case Op::Blez: case Op::Blezl: return CC_LE;
	case Op::Bgtz: case Op::Bgtzl: return CC_G;
	case Op::Bltz: case Op::Bltzl: case Op::Bltzal: case Op::Bltzall: return CC_L;
	default: return CC_GE;  // bgez and its forms
	}
}

bool kseg01(u32 va) { return va - 0x80000000u < 0x40000000u; }

// Blocks by virtual address, for indirect jumps from host code. A hit
// counts only while the instruction TLB of the current mode maps the
// target's page to the block's physical page, as the dispatcher's fetch
// would find it. An empty entry (or one whose block died) leads to the
// epilogue, so a jump whose target happens to equal its tag just leaves.
constexpr unsigned kJumpCacheBits = 12;
struct JumpEntry {
	u32 vpc;
	u32 ppage;
	const u8 *code;
};
static_assert(sizeof(ItlbEntry) == 16 && offsetof(ItlbEntry, ppage) == 4,
	      "the generated look-up knows the instruction TLB's layout");
static_assert(sizeof(JumpEntry) == 16, "entries are 16 bytes");

unsigned jump_slot(u32 vpc) { return (vpc >> 2) & ((1u << kJumpCacheBits) - 1); }

}  // namespace

struct Jit {
	u8 *mem = nullptr;
	size_t size = 0;
	size_t used = 0;
	size_t base = 0;  // start of block code, after the trampoline
	void (*enter)(Cpu *, const u8 *) = nullptr;
	u8 *epilogue = nullptr;
	Off o{};
	JumpEntry jumps[1u << kJumpCacheBits];
};

namespace {

// One block's translation.
class Gen {
public:
	Gen(Jit &j, Block &b)
		: j_(j), b_(b), o_(j.o), a_(j.mem + j.used, kBlockRoom)
	{
		r_.clear();
	}

	u8 *generate();

private:
	s32 gr(u32 g) const { return o_.r + 4 * (s32)g; }
	u32 pc_of(u32 i) const { return b_.vpc + 4 * i; }
	u32 charged_after(u32 i) const { return b_.n - 1 - i; }

	// --- Register cache ---------------------------------------------
	void evict(int h)
	{
		int g = r_.guest[h];
		if (r_.dirty[g])
			a_.store(RBX, gr(g), h);
		r_.host[g] = -1;
		r_.dirty[g] = false;
		r_.guest[h] = -1;
	}
	int alloc()
	{
		int best = -1;
		for (int h : kPool) {
			if (r_.pinned & (1u << h))
				continue;
			if (r_.guest[h] < 0)
				return h;
			if (best < 0 || r_.stamp[h] < r_.stamp[best])
				best = h;
		}
		evict(best);
		return best;
	}
	void use(int h)
	{
		r_.stamp[h] = ++r_.clock;
		r_.pinned |= 1u << h;
	}
	// The host register holding guest g (1..31).
	int get(u32 g)
	{
		int h = r_.host[g];
		if (h < 0) {
			h = alloc();
			a_.load(h, RBX, gr(g));
			r_.host[g] = (s8)h;
			r_.guest[h] = (s8)g;
		}
		use(h);
		return h;
	}
	// A source operand: guest g's register, or scratch set to 0 for $zero.
	int src(u32 g, int scratch)
	{
		if (g == 0) {
			a_.mov_imm(scratch, 0);
			return scratch;
		}
		return get(g);
	}
	// The register guest g (1..31) is written to.
	int put(u32 g)
	{
		int h = r_.host[g];
		if (h < 0) {
			h = alloc();
			r_.host[g] = (s8)h;
			r_.guest[h] = (s8)g;
		}
		r_.dirty[g] = true;
		use(h);
		return h;
	}
	void writeback(const Regs &s)
	{
		for (u32 g = 1; g < 32; g++)
			if (s.dirty[g])
				a_.store(RBX, gr(g), s.host[g]);
	}
	void flush()
	{
		writeback(r_);
		memset(r_.dirty, 0, sizeof r_.dirty);
	}
	void forget_all()
	{
		memset(r_.host, -1, sizeof r_.host);
		memset(r_.guest, -1, sizeof r_.guest);
	}
	void reload_volatile(const Regs &s)
	{
		for (int h : kPool)
			if (volatile_reg(h) && s.guest[h] >= 0)
				a_.load(h, RBX, gr((u32)s.guest[h]));
	}

	// --- Calls out ----------------------------------------------------
	// Before a call that may raise or look at the time: the instruction's
	// address, the exact c.left, and whether it is a delay slot.
	void sync(u32 pc, u32 k, bool slot)
	{
		a_.store_imm(RBX, o_.pc, pc);
		if (k)
			a_.alu_mem_imm(ALU_ADD, RBX, o_.left, (s32)k, true);
		if (slot)
			a_.store8_imm(RBX, o_.in_delay, 1);
	}
	void unsync(u32 k, bool slot)
	{
		if (k)
			a_.alu_mem_imm(ALU_SUB, RBX, o_.left, (s32)k, true);
		if (slot)
			a_.store8_imm(RBX, o_.in_delay, 0);
	}
	void to_epilogue() { a_.jmp_abs(j_.epilogue); }

	void stub(Stub::Kind kind, size_t from, u32 i, bool slot)
	{
		Stub s{};
		s.kind = kind;
		s.from = from;
		s.resume = a_.pos();
		s.regs = r_;
		s.pc = pc_of(i);
		s.k = charged_after(i);
		s.slot = slot;
		stubs_.push_back(s);
	}
	void emit_stub(const Stub &s);
	bool resume_after_call(const Stub &s);

	// The instruction by its handler, exactly as the interpreter runs it.
	void generic(u32 i, bool slot)
	{
		u32 k = charged_after(i);
		flush();
		sync(pc_of(i), k, slot);
		a_.mov64(RDI, RBX);
		a_.mov_imm64(RSI, (u64)(uintptr_t)&b_.insns[i]);
		a_.call_abs((const void *)b_.insns[i].fn);
		forget_all();
		if (slot) {
			// An exception in a delay slot clears in_delay; anything
			// else lets the branch finish, and its exit looks at
			// exit_req.
			a_.cmp_mem8_imm(RBX, o_.in_delay, 0);
			a_.jcc_abs(CC_E, j_.epilogue);
			a_.store8_imm(RBX, o_.in_delay, 0);
		} else {
			a_.cmp_mem8_imm(RBX, o_.exit_req, 0);
			a_.jcc_abs(CC_NE, j_.epilogue);
			unsync(k, false);
		}
	}
	// A call that only computes (no exceptions, no time): the volatile
	// registers it clobbers are written back and forgotten.
	void pure_call(const void *fn, int arg1, int arg2)
	{
		a_.mov(RAX, arg1);
		a_.mov(RCX, arg2);
		for (int h : kPool) {
			if (!volatile_reg(h) || r_.guest[h] < 0)
				continue;
			int g = r_.guest[h];
			if (r_.dirty[g])
				a_.store(RBX, gr(g), h);
			r_.dirty[g] = false;
			r_.host[g] = -1;
			r_.guest[h] = -1;
		}
		a_.mov64(RDI, RBX);
		a_.mov(RSI, RAX);
		a_.mov(RDX, RCX);
		a_.call_abs(fn);
	}

	// --- Instructions -----------------------------------------------
	void emit(u32 i, bool slot);
	void binop(Alu op, u32 rd, u32 rs, u32 rt, bool commutative);
	void load(u32 i, const DInsn &d, Op op, bool slot);
	bool mfc0(u32 i, const DInsn &d);
	void store(u32 i, const DInsn &d, Op op, bool slot);
	void tlb_lookup(bool write, u32 size);
	void branch(u32 i);
	void exit_static(u32 target, bool check);
	void exit_dynamic();  // target in eax

	Jit &j_;
	Block &b_;
	const Off &o_;
	Asm a_;
	Regs r_;
	std::vector<Stub> stubs_;
};

void Gen::binop(Alu op, u32 rd, u32 rs, u32 rt, bool commutative)
{
	int hs = src(rs, RCX), ht = src(rt, RDX);
	int hd = put(rd);
	if (hd == hs) {
		a_.alu(op, hd, ht);
	} else if (hd == ht) {
		if (commutative) {
			a_.alu(op, hd, hs);
		} else {
			a_.mov(RAX, hs);
			a_.alu(op, RAX, ht);
			a_.mov(hd, RAX);
		}
	} else {
		a_.mov(hd, hs);
		a_.alu(op, hd, ht);
	}
}

// eax = the virtual address; leaves rdx = the entry's host addend and
// jumps (the returned rel32) to the slow path when the entry misses.
void Gen::tlb_lookup(bool write, u32 size)
{
	a_.mov(RDX, RAX);
	a_.shift_imm(SH_SHR, RDX, kPageShift - 4);
	a_.alu_imm(ALU_AND, RDX, (kStlbSize - 1) << 4);
	static_assert(sizeof(StlbEntry) == 16, "entries are 16 bytes");
	a_.alu_load(ALU_ADD, RDX, RBX, write ? o_.wtlb : o_.rtlb, true);
	a_.mov(RCX, RAX);
	a_.alu_imm(ALU_AND, RCX, (s32)(kPageMask | (size - 1)));
	a_.alu_load(ALU_CMP, RCX, RDX, 0);
}

void Gen::load(u32 i, const DInsn &d, Op op, bool slot)
{
	u32 size = (op == Op::Lb || op == Op::Lbu) ? 1 : (op == Op::Lw) ? 4 : 2;
	bool sign = op == Op::Lb || op == Op::Lh;
	if (d.rs)
		a_.lea(RAX, get(d.rs), (s32)d.imm);
	else
		a_.mov_imm(RAX, d.imm);
	tlb_lookup(false, size);
	size_t miss = a_.jcc(CC_NE);
	a_.load64(RDX, RDX, 8);
	if (size == 1)
		a_.load8_idx(RAX, RDX, RAX);
	else if (size == 2)
		a_.load16_idx(RAX, RDX, RAX);
	else
		a_.load32_idx(RAX, RDX, RAX);
	stub(Stub::Load, miss, i, slot);
	Stub &s = stubs_.back();
	s.size = size;
	s.sign = sign;
	s.rt = d.rt;
	if (sign) {
		if (size == 1)
			a_.movsx8(RAX, RAX);
		else
			a_.movsx16(RAX, RAX);
	}
	if (d.rt != kSinkReg)
		a_.mov(put(d.rt), RAX);
}

// The CP0 registers kernel code reads often, as cpu_cp0.cpp's mfc0 reads them;
// false for the rest (and in blocks that may run in user mode, where the
// read needs Status.CU0), which run by the handler.
bool Gen::mfc0(u32 i, const DInsn &d)
{
	if (!kseg01(b_.vpc) || d.sa != 0)
		return false;
	s32 field;
	switch (d.rd) {
	case 4: field = o_.context; break;
	case 8: field = o_.badvaddr; break;
	case 10: field = o_.entryhi; break;
	case 11: field = o_.compare; break;
	case 12: field = o_.status; break;
	case 14: field = o_.epc; break;
	case 16: field = o_.config; break;
	case 9: case 13: case 15: field = 0; break;
	default: return false;
	}
	if (d.rt == kSinkReg)
		return true;
	switch (d.rd) {
	case 9:
		// Count = (now - count_base) / 2 + count_off, now being
		// slice_end - left with what the rest of the block was
		// charged given back.
		a_.load64(RAX, RBX, o_.slice_end);
		a_.alu_load(ALU_SUB, RAX, RBX, o_.left, true);
		if (charged_after(i))
			a_.alu_imm(ALU_SUB, RAX, (s32)charged_after(i), true);
		a_.alu_load(ALU_SUB, RAX, RBX, o_.count_base, true);
		a_.shift_imm(SH_SHR, RAX, 1, true);
		a_.alu_load(ALU_ADD, RAX, RBX, o_.count_off);
		break;
	case 13:
		// Cause with the lines the devices and the timer drive.
		a_.load(RAX, RBX, o_.cause);
		a_.alu_imm(ALU_AND, RAX, (s32)~0xFC00u);
		a_.alu_load(ALU_OR, RAX, RBX, o_.hw_ip);
		a_.load8(RCX, RBX, o_.timer_pending);
		a_.shift_imm(SH_SHL, RCX, 15);
		a_.alu(ALU_OR, RAX, RCX);
		break;
	case 15:
		a_.mov_imm(RAX, kPrid);
		break;
	default:
		a_.load(RAX, RBX, field);
		break;
	}
	a_.mov(put(d.rt), RAX);
	return true;
}

void Gen::store(u32 i, const DInsn &d, Op op, bool slot)
{
	u32 size = op == Op::Sb ? 1 : op == Op::Sh ? 2 : 4;
	int ht = d.rt ? get(d.rt) : -1;
	if (d.rs)
		a_.lea(RAX, get(d.rs), (s32)d.imm);
	else
		a_.mov_imm(RAX, d.imm);
	tlb_lookup(true, size);
	size_t miss = a_.jcc(CC_NE);
	a_.load64(RDX, RDX, 8);
	if (ht < 0) {
		a_.mov_imm(RCX, 0);
		ht = RCX;
	}
	if (size == 1)
		a_.store8_idx(RDX, RAX, ht);
	else if (size == 2)
		a_.store16_idx(RDX, RAX, ht);
	else
		a_.store32_idx(RDX, RAX, ht);
	stub(Stub::Store, miss, i, slot);
	Stub &s = stubs_.back();
	s.size = size;
	s.rt = d.rt;
}

void Gen::emit(u32 i, bool slot)
{
	const DInsn &d = b_.insns[i];
	Op op = b_.ops[i];
	if (slot && (op_is_branch(op) || op == Op::Self))
		op = Op::Generic;  // a branch in a delay slot: the handler knows
	r_.pinned = 0;
	const u32 rd = d.rd, rs = d.rs, rt = d.rt;
	const s32 imm = (s32)d.imm;
	// Pure arithmetic into the sink has no effect.
	bool sink = (writes(d, op) == (1ull << kSinkReg));

	switch (op) {
	case Op::Nop:
		break;
	case Op::Addu: if (!sink) binop(ALU_ADD, rd, rs, rt, true); break;
	case Op::Subu: if (!sink) binop(ALU_SUB, rd, rs, rt, false); break;
	case Op::And: if (!sink) binop(ALU_AND, rd, rs, rt, true); break;
	case Op::Or: if (!sink) binop(ALU_OR, rd, rs, rt, true); break;
	case Op::Xor: if (!sink) binop(ALU_XOR, rd, rs, rt, true); break;
	case Op::Nor:
		if (!sink) {
			binop(ALU_OR, rd, rs, rt, true);
			a_.not_(r_.host[rd]);
		}
		break;
	case Op::Slt: case Op::Sltu:
	case Op::Slti: case Op::Sltiu: {
		bool reg_form = op == Op::Slt || op == Op::Sltu;
		u32 dst = reg_form ? rd : rt;
		if (dst == kSinkReg)
			break;
		int hs = src(rs, RCX);
		int ht = reg_form ? src(rt, RDX) : -1;
		int hd = put(dst);
		a_.mov_imm(RAX, 0);
		if (reg_form)
			a_.alu(ALU_CMP, hs, ht);
		else
			a_.alu_imm(ALU_CMP, hs, imm);
		a_.setcc((op == Op::Slt || op == Op::Slti) ? CC_L : CC_B, RAX);
		a_.mov(hd, RAX);
		break;
	}
	case Op::Move:
		if (!sink) {
			int hs = src(rs, RCX);
			a_.mov(put(rd), hs);
		}
		break;
	case Op::Movz: case Op::Movn: {
		if (sink)
			break;
		int hs = src(rs, RCX), ht = src(rt, RDX);
		int hd = get(rd);
		r_.dirty[rd] = true;
		a_.test(ht, ht);
		a_.cmov(op == Op::Movz ? CC_E : CC_NE, hd, hs);
		break;
	}
	case Op::Sll: case Op::Srl: case Op::Sra: {
		if (sink)
			break;
		int ht = src(rt, RCX);
		int hd = put(rd);
		a_.mov(hd, ht);
		if (d.sa)
			a_.shift_imm(op == Op::Sll ? SH_SHL : op == Op::Srl ? SH_SHR : SH_SAR, hd, d.sa);
		break;
	}
	case Op::Sllv: case Op::Srlv: case Op::Srav: {
		if (sink)
			break;
		int hs = src(rs, RCX);
		a_.mov(RCX, hs);
		int ht = src(rt, RAX);
		a_.mov(RAX, ht);
		int hd = put(rd);
		a_.shift_cl(op == Op::Sllv ? SH_SHL : op == Op::Srlv ? SH_SHR : SH_SAR, RAX);
		a_.mov(hd, RAX);
		break;
	}
	case Op::Add: case Op::Sub: case Op::Addi: {
		int hs = src(rs, RCX);
		a_.mov(RAX, hs);
		if (op == Op::Addi) {
			a_.alu_imm(ALU_ADD, RAX, imm);
		} else {
			int ht = src(rt, RDX);
			a_.alu(op == Op::Add ? ALU_ADD : ALU_SUB, RAX, ht);
		}
		size_t ov = a_.jcc(CC_O);
		stub(Stub::Raise, ov, i, slot);
		stubs_.back().code = EXC_OV;
		u32 dst = op == Op::Addi ? rt : rd;
		if (dst != kSinkReg)
			a_.mov(put(dst), RAX);
		break;
	}
	case Op::Addiu:
		if (!sink) {
			int hs = src(rs, RCX);
			a_.lea(put(rt), hs, imm);
		}
		break;
	case Op::Li:
		if (!sink)
			a_.mov_imm(put(rt), d.imm);
		break;
	case Op::Andi: case Op::Ori: case Op::Xori: {
		if (sink)
			break;
		int hs = src(rs, RCX);
		int hd = put(rt);
		a_.mov(hd, hs);
		a_.alu_imm(op == Op::Andi ? ALU_AND : op == Op::Ori ? ALU_OR : ALU_XOR, hd, imm);
		break;
	}
	case Op::Mfhi: case Op::Mflo:
		if (!sink)
			a_.load(put(rd), RBX, op == Op::Mfhi ? o_.hi : o_.lo);
		break;
	case Op::Mthi: case Op::Mtlo:
		a_.store(RBX, op == Op::Mthi ? o_.hi : o_.lo, src(rs, RCX));
		break;
	case Op::Mult: case Op::Multu:
	case Op::Madd: case Op::Maddu: case Op::Msub: case Op::Msubu: {
		bool sgn = op == Op::Mult || op == Op::Madd || op == Op::Msub;
		int hs = src(rs, RCX), ht = src(rt, RDX);
		if (sgn) {
			a_.movsxd(RAX, hs);
			a_.movsxd(RCX, ht);
		} else {
			a_.mov(RAX, hs);
			a_.mov(RCX, ht);
		}
		a_.imul(RAX, RCX, true);
		if (op != Op::Mult && op != Op::Multu) {
			a_.load(RDX, RBX, o_.hi);
			a_.shift_imm(SH_SHL, RDX, 32, true);
			a_.load(RCX, RBX, o_.lo);
			a_.alu64(ALU_OR, RDX, RCX);
			if (op == Op::Madd || op == Op::Maddu) {
				a_.alu64(ALU_ADD, RAX, RDX);
			} else {
				a_.alu64(ALU_SUB, RDX, RAX);
				a_.mov64(RAX, RDX);
			}
		}
		a_.store(RBX, o_.lo, RAX);
		a_.shift_imm(SH_SHR, RAX, 32, true);
		a_.store(RBX, o_.hi, RAX);
		break;
	}
	case Op::Mul:
		if (!sink) {
			int hs = src(rs, RCX), ht = src(rt, RDX);
			int hd = put(rd);
			a_.mov(RAX, hs);
			a_.imul(RAX, ht);
			a_.mov(hd, RAX);
		}
		break;
	case Op::Div: case Op::Divu: {
		int hs = src(rs, RCX), ht = src(rt, RDX);
		pure_call(op == Op::Div ? (const void *)jit_div : (const void *)jit_divu, hs, ht);
		break;
	}
	case Op::Clz: case Op::Clo: {
		if (sink)
			break;
		int hs = src(rs, RCX);
		int hd = put(rd);
		a_.mov(RAX, hs);
		if (op == Op::Clo)
			a_.not_(RAX);
		a_.mov_imm(RCX, 63);
		a_.bsr(RAX, RAX);
		a_.cmov(CC_E, RAX, RCX);
		a_.alu_imm(ALU_XOR, RAX, 31);
		a_.mov(hd, RAX);
		break;
	}
	case Op::Tge: case Op::Tgeu: case Op::Tlt: case Op::Tltu: case Op::Teq: case Op::Tne:
	case Op::Tgei: case Op::Tgeiu: case Op::Tlti: case Op::Tltiu: case Op::Teqi: case Op::Tnei: {
		bool reg_form = op <= Op::Tne;
		int hs = src(rs, RCX);
		if (reg_form)
			a_.alu(ALU_CMP, hs, src(rt, RDX));
		else
			a_.alu_imm(ALU_CMP, hs, imm);
		static const Cond conds[] = {CC_GE, CC_AE, CC_L, CC_B, CC_E, CC_NE};
		Cond cc = conds[((int)op - (int)(reg_form ? Op::Tge : Op::Tgei))];
		size_t tr = a_.jcc(cc);
		stub(Stub::Raise, tr, i, slot);
		stubs_.back().code = EXC_TR;
		break;
	}
	case Op::Lb: case Op::Lbu: case Op::Lh: case Op::Lhu: case Op::Lw:
		load(i, d, op, slot);
		break;
	case Op::Sb: case Op::Sh: case Op::Sw:
		store(i, d, op, slot);
		break;
	case Op::Mfc0:
		if (!mfc0(i, d))
			generic(i, slot);
		break;
	default:
		generic(i, slot);
		break;
	}
}

// Leaves for a target known now: through a jump that chaining may point
// straight at the target's block, or else to the dispatcher. With check,
// exit_req (set in the delay slot) sends it to the dispatcher regardless.
void Gen::exit_static(u32 target, bool check)
{
	size_t req = 0;
	if (check) {
		a_.cmp_mem8_imm(RBX, o_.exit_req, 0);
		req = a_.jcc(CC_NE);
	}
	size_t site = a_.jmp();
	a_.bind_here(site);
	if (check)
		a_.bind_here(req);
	a_.store_imm(RBX, o_.pc, target);
	// Chains never cross into another page of mapped space, where the
	// next look-up could find another mapping.
	if (tx_may_chain(b_.vpc, target)) {
		a_.mov_imm64(RAX, (u64)(uintptr_t)(a_.here() - a_.pos() + site));
		a_.store64(RBX, o_.chain_site, RAX);
	}
	to_epilogue();
}

// Leaves for the target in eax (every guest register written back, so the
// pool registers are free): straight into the target's block when the
// jump cache knows it, else to the dispatcher.
void Gen::exit_dynamic()
{
	a_.store(RBX, o_.pc, RAX);
	a_.mov(RCX, RAX);
	a_.shift_imm(SH_SHL, RCX, 2);
	a_.alu_imm(ALU_AND, RCX, ((1 << kJumpCacheBits) - 1) << 4);
	a_.mov_imm64(RDX, (u64)(uintptr_t)j_.jumps);
	a_.alu64(ALU_ADD, RCX, RDX);
	a_.alu_load(ALU_CMP, RAX, RCX, 0);
	a_.jcc_abs(CC_NE, j_.epilogue);
	// The instruction TLB entry of the target's page.
	a_.mov(RDX, RAX);
	a_.shift_imm(SH_SHR, RDX, kPageShift - 4);
	a_.alu_imm(ALU_AND, RDX, (kItlbSize - 1) << 4);
	a_.alu_load(ALU_ADD, RDX, RBX, o_.itlb, true);
	a_.mov(R8, RAX);
	a_.alu_imm(ALU_AND, R8, (s32)kPageMask);
	a_.alu_load(ALU_CMP, R8, RDX, 0);
	a_.jcc_abs(CC_NE, j_.epilogue);
	a_.load(R8, RDX, 4);
	a_.alu_load(ALU_CMP, R8, RCX, 4);
	a_.jcc_abs(CC_NE, j_.epilogue);
	a_.load64(RCX, RCX, 8);
	a_.jmp_reg(RCX);
}

void Gen::branch(u32 i)
{
	const DInsn &d = b_.insns[i];
	Op op = b_.ops[i];
	u32 pc = pc_of(i);
	Op sop = b_.ops[i + 1];
	if (op_is_branch(sop) || sop == Op::Self)
		sop = Op::Generic;
	u64 slot_writes = writes(b_.insns[i + 1], sop);
	bool check = calls_out(sop);
	r_.pinned = 0;

	if (op == Op::J || op == Op::Jal) {
		u32 target = ((pc + 4) & 0xF0000000u) | d.imm;
		if (op == Op::Jal)
			a_.mov_imm(put(31), pc + 8);
		emit(i + 1, true);
		flush();
		exit_static(target, check);
		return;
	}
	if (op == Op::Jr || op == Op::Jalr) {
		bool link = op == Op::Jalr && d.rd != kSinkReg;
		bool early = ((slot_writes >> d.rs) & 1) || (link && d.rd == d.rs);
		if (early) {
			a_.mov(RAX, src(d.rs, RAX));
			a_.store(RBX, o_.target, RAX);
		}
		if (link)
			a_.mov_imm(put(d.rd), pc + 8);
		emit(i + 1, true);
		r_.pinned = 0;
		if (early)
			a_.load(RAX, RBX, o_.target);
		else
			a_.mov(RAX, src(d.rs, RAX));
		flush();
		if (check) {
			// exit_req from the delay slot: to the dispatcher.
			a_.store(RBX, o_.pc, RAX);
			a_.cmp_mem8_imm(RBX, o_.exit_req, 0);
			a_.jcc_abs(CC_NE, j_.epilogue);
		}
		exit_dynamic();
		return;
	}

	u32 target = pc + 4 + d.imm;
	if (op == Op::B) {
		emit(i + 1, true);
		flush();
		exit_static(target, check);
		return;
	}
	bool two = op == Op::Beq || op == Op::Bne || op == Op::Beql || op == Op::Bnel;
	bool link = op == Op::Bltzal || op == Op::Bgezal || op == Op::Bltzall || op == Op::Bgezall;
	Cond cc = branch_cond(op);
	auto compare = [&] {
		int ha = src(d.rs, RCX);
		if (two)
			a_.alu(ALU_CMP, ha, src(d.rt, RDX));
		else
			a_.test(ha, ha);
	};

	if (op_is_likely(op)) {
		compare();
		if (link) {
			a_.setcc(cc, RCX);
			a_.mov_imm_keep_flags(put(31), pc + 8);
			a_.test8(RCX, RCX);
			cc = CC_NE;
		}
		size_t not_taken = a_.jcc(invert(cc));
		Stub s{};
		s.kind = Stub::NotTaken;
		s.from = not_taken;
		s.regs = r_;
		s.target = pc + 8;
		stubs_.push_back(s);
		emit(i + 1, true);
		flush();
		exit_static(target, check);
		return;
	}

	bool early = ((slot_writes >> d.rs) & 1) || (two && ((slot_writes >> d.rt) & 1)) ||
		     (link && (d.rs == 31 || (two && d.rt == 31)));
	if (early) {
		compare();
		a_.setcc(cc, RAX);
		a_.op_rm(0x88, RAX, RBX, o_.cond);  // mov [cond], al
		cc = CC_NE;
	}
	if (link)
		a_.mov_imm(put(31), pc + 8);
	emit(i + 1, true);
	r_.pinned = 0;
	if (early)
		a_.cmp_mem8_imm(RBX, o_.cond, 0);
	else
		compare();
	flush();  // stores only: the flags survive
	size_t taken = a_.jcc(cc);
	exit_static(pc + 8, check);
	a_.bind_here(taken);
	exit_static(target, check);
}

// After a memory helper that returned without an exception: back into
// the block with the registers as they were; true when instead exit_req
// (outside a delay slot) says to finish the instruction and leave, which
// the caller then emits.
bool Gen::resume_after_call(const Stub &s)
{
	size_t done = 0;
	if (s.slot) {
		a_.store8_imm(RBX, o_.in_delay, 0);
	} else {
		a_.cmp_mem8_imm(RBX, o_.exit_req, 0);
		done = a_.jcc(CC_NE);
	}
	unsync(s.k, false);
	reload_volatile(s.regs);
	a_.bind(a_.jmp(), s.resume);
	if (s.slot)
		return false;
	a_.bind_here(done);
	return true;
}

void Gen::emit_stub(const Stub &s)
{
	a_.bind_here(s.from);
	switch (s.kind) {
	case Stub::Raise:
		writeback(s.regs);
		sync(s.pc, s.k, s.slot);
		a_.mov64(RDI, RBX);
		a_.mov_imm(RSI, s.code);
		a_.call_abs((const void *)jit_raise);
		to_epilogue();
		break;
	case Stub::Load: {
		writeback(s.regs);
		sync(s.pc, s.k, s.slot);
		a_.mov64(RDI, RBX);
		a_.mov(RSI, RAX);
		a_.mov_imm(RDX, s.size);
		a_.call_abs((const void *)jit_load);
		a_.mov64(RCX, RAX);
		a_.shift_imm(SH_SHR, RCX, 32, true);
		a_.jcc_abs(CC_NE, j_.epilogue);  // it raised
		if (resume_after_call(s)) {
			// The load is done but the block must stop after it.
			if (s.sign) {
				if (s.size == 1)
					a_.movsx8(RAX, RAX);
				else
					a_.movsx16(RAX, RAX);
			}
			if (s.rt != kSinkReg)
				a_.store(RBX, gr(s.rt), RAX);
			a_.store_imm(RBX, o_.pc, s.pc + 4);
			to_epilogue();
		}
		break;
	}
	case Stub::Store: {
		writeback(s.regs);
		sync(s.pc, s.k, s.slot);
		a_.mov64(RDI, RBX);
		a_.mov(RSI, RAX);
		if (s.rt)
			a_.load(RDX, RBX, gr(s.rt));
		else
			a_.mov_imm(RDX, 0);
		a_.mov_imm(RCX, s.size);
		a_.call_abs((const void *)jit_store);
		a_.test8(RAX, RAX);
		a_.jcc_abs(CC_E, j_.epilogue);  // it raised
		if (resume_after_call(s)) {
			a_.store_imm(RBX, o_.pc, s.pc + 4);
			to_epilogue();
		}
		break;
	}
	case Stub::NotTaken:
		// A likely branch not taken skips its delay slot, which the
		// block's entry charged.
		a_.alu_mem_imm(ALU_ADD, RBX, o_.left, 1, true);
		writeback(s.regs);
		exit_static(s.target, false);
		break;
	}
}

u8 *Gen::generate()
{
	// Entry: the block runs only if the slice holds all of it.
	a_.load64(RAX, RBX, o_.left);
	a_.alu_imm(ALU_SUB, RAX, b_.n, true);
	size_t bail = a_.jcc(CC_L);
	a_.store64(RBX, o_.left, RAX);

	bool branch_end = b_.words > b_.ninsn;
	u32 body = branch_end ? b_.ninsn - 1u : b_.ninsn;
	for (u32 i = 0; i < body; i++)
		emit(i, false);
	if (branch_end) {
		branch(body);
	} else {
		flush();
		exit_static(b_.vpc + 4u * b_.words, false);
	}
	for (size_t k = 0; k < stubs_.size(); k++)
		emit_stub(stubs_[k]);  // may add nothing: stubs make no stubs
	a_.bind_here(bail);
	a_.store_imm(RBX, o_.pc, b_.vpc);
	to_epilogue();
	if (a_.full())
		return nullptr;
	u8 *code = j_.mem + j_.used;
	j_.used = (j_.used + a_.pos() + 15) & ~(size_t)15;
	return code;
}

}  // namespace

Jit *jit_create(Cpu &c)
{
	const char *v = getenv("QUARN_SIM_THREADED");
	if (v && *v && strcmp(v, "0") != 0)
		return nullptr;
	size_t size = kCodeSpace;
	if (const char *cs = getenv("QUARN_SIM_CODE_SPACE")) {
		size = strtoull(cs, nullptr, 0);
		if (size < kMinCodeSpace)
			size = kMinCodeSpace;
	}
	void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC,
			 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return nullptr;  // no executable memory here: threaded blocks
	Jit *j = new Jit;
	j->mem = (u8 *)mem;
	j->size = size;
	Off &o = j->o;
	o.r = off_of(c, c.r);
	o.hi = off_of(c, c.hi);
	o.lo = off_of(c, c.lo);
	o.pc = off_of(c, c.pc);
	o.left = off_of(c, c.left);
	o.exit_req = off_of(c, c.exit_req);
	o.in_delay = off_of(c, c.in_delay);
	o.rtlb = off_of(c, c.rtlb);
	o.wtlb = off_of(c, c.wtlb);
	o.itlb = off_of(c, c.itlb);
	o.chain_site = off_of(c, c.chain_site);
	o.cond = off_of(c, c.jit_cond);
	o.target = off_of(c, c.jit_target);
	o.slice_end = off_of(c, c.slice_end);
	o.count_base = off_of(c, c.count_base);
	o.count_off = off_of(c, c.count_off);
	o.status = off_of(c, c.status);
	o.cause = off_of(c, c.cause);
	o.hw_ip = off_of(c, c.hw_ip);
	o.timer_pending = off_of(c, c.timer_pending);
	o.epc = off_of(c, c.epc);
	o.badvaddr = off_of(c, c.badvaddr);
	o.entryhi = off_of(c, c.entryhi);
	o.compare = off_of(c, c.compare);
	o.context = off_of(c, c.context);
	o.config = off_of(c, c.config);

	// The trampoline: enter(cpu, code) saves the callee-saved registers,
	// aligns the stack for calls and jumps to code; the epilogue undoes
	// it and returns to enter's caller.
	Asm a(j->mem, 4096);
	for (int r : {RBX, RBP, R12, R13, R14, R15})
		a.push(r);
	a.alu_imm(ALU_SUB, RSP, 8, true);
	a.mov64(RBX, RDI);
	a.jmp_reg(RSI);
	j->epilogue = a.here();
	a.alu_imm(ALU_ADD, RSP, 8, true);
	for (int r : {R15, R14, R13, R12, RBP, RBX})
		a.pop(r);
	a.ret();
	j->enter = (void (*)(Cpu *, const u8 *))(void *)j->mem;
	j->base = (a.pos() + 63) & ~(size_t)63;
	jit_reset(j);
	return j;
}

void jit_destroy(Jit *j)
{
	if (!j)
		return;
	munmap(j->mem, j->size);
	delete j;
}

void jit_reset(Jit *j)
{
	j->used = j->base;
	for (JumpEntry &e : j->jumps) {
		e.vpc = kStlbInvalid;
		e.code = j->epilogue;
	}
}

bool jit_translate(Jit *j, Cpu &c, Block &b)
{
	if (j->used + kBlockRoom > j->size)
		return false;
	(void)c;
	Gen g(*j, b);
	b.code = g.generate();
	if (b.code && getenv("QUARN_SIM_JIT_DUMP")) {
		FILE *f = fopen(getenv("QUARN_SIM_JIT_DUMP"), "ab");
		if (f) {
			u32 hdr[2] = {b.vpc, (u32)(j->mem + j->used - b.code)};
			fwrite(hdr, 4, 2, f);
			fwrite(b.code, 1, hdr[1], f);
			fclose(f);
		}
	}
	return b.code != nullptr;
}

void jit_run(Jit *j, Cpu &c, const Block &b)
{
	j->enter(&c, b.code);
}

void jit_link(Arena &m, u8 *site, Block &b)
{
	s32 old;
	memcpy(&old, site, 4);
	ChainLink *l = (ChainLink *)m.alloc(sizeof(ChainLink));
	l->site = site;
	l->unchained = site + 4 + old;
	l->next = b.incoming;
	b.incoming = l;
	s32 rel = (s32)(b.code - (site + 4));
	memcpy(site, &rel, 4);
}

void jit_remember(Jit *j, const Block &b)
{
	JumpEntry &e = j->jumps[jump_slot(b.vpc)];
	e.vpc = b.vpc;
	e.ppage = b.pa & kPageMask;
	e.code = b.code;
}

void jit_unlink(Jit *j, Block &b)
{
	for (ChainLink *l = b.incoming; l; l = l->next) {
		s32 rel = (s32)(l->unchained - (l->site + 4));
		memcpy(l->site, &rel, 4);
	}
	b.incoming = nullptr;
	JumpEntry &e = j->jumps[jump_slot(b.vpc)];
	if (e.code == b.code) {
		e.vpc = kStlbInvalid;
		e.code = j->epilogue;
	}
}

}  // namespace sim

#else  // no code generator for this host: blocks run threaded

namespace sim {

Jit *jit_create(Cpu &) { return nullptr; }
void jit_destroy(Jit *) {}
void jit_reset(Jit *) {}
bool jit_translate(Jit *, Cpu &, Block &) { return false; }
void jit_run(Jit *, Cpu &, const Block &) {}
void jit_link(Arena &, u8 *, Block &) {}
void jit_remember(Jit *, const Block &) {}
void jit_unlink(Jit *, Block &) {}

}  // namespace sim

#endif
