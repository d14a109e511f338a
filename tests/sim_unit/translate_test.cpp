// Translated code against the interpreter: the same program on two
// machines, one with translated blocks and one with the interpreter alone
// (--interp), must leave the same registers, HI/LO, CP0 state, TLB, RAM,
// instruction count and time, checked at many points of the run. The
// programs are random instruction sequences (every integer instruction,
// loads and stores of every width and alignment, branches and likely
// branches with delay slots, traps, self-modifying stores, timer
// interrupts), the guest programs of tests/sim (paths on the command line)
// and directed cases of exceptions in the middle of a block.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "board.h"
#include "loader.h"
#include "machine_impl.h"
#include "mips_asm.h"
#include "translate.h"

using namespace simtest;
using sim::ExitReason;
using sim::u64;
using sim::u8;

namespace {

std::vector<std::string> g_programs;  // tests/sim images from the command line

// Where the first difference between the two machines lies, or "".
std::string difference(sim::MachineImpl &a, sim::MachineImpl &b)
{
	char buf[160];
	if (a.instructions() != b.instructions() || a.now() != b.now()) {
		snprintf(buf, sizeof buf, "instructions %llu / %llu, time %llu / %llu",
			 (unsigned long long)a.instructions(), (unsigned long long)b.instructions(),
			 (unsigned long long)a.now(), (unsigned long long)b.now());
		return buf;
	}
	std::string sa = a.dump_state(), sb = b.dump_state();
	if (sa != sb) {
		// The first line that differs, from both.
		size_t i = 0, line = 0;
		while (i < sa.size() && i < sb.size() && sa[i] == sb[i]) {
			if (sa[i] == '\n')
				line = i + 1;
			i++;
		}
		return "interpreter " + sa.substr(line, sa.find('\n', line) - line) +
		       ", translated " + sb.substr(line, sb.find('\n', line) - line);
	}
	const u8 *ra = a.ram(), *rb = b.ram();
	if (memcmp(ra, rb, a.ram_size()) != 0) {
		u32 at = 0;
		while (ra[at] == rb[at])
			at++;
		snprintf(buf, sizeof buf, "RAM at 0x%x: 0x%02x / 0x%02x", at, ra[at], rb[at]);
		return buf;
	}
	return "";
}

// The same machine twice: first the interpreter alone, then translated.
struct Twin {
	explicit Twin(u32 ram_bytes)
		: interp(sim::MachineConfig{ram_bytes, true}), jit(sim::MachineConfig{ram_bytes, false})
	{
		for (sim::MachineImpl *m : {&interp, &jit})
			m->set_log_sink([this](const std::string &s) { logs.push_back(s); });
	}
	void put(u32 pa, const std::vector<u32> &words)
	{
		for (sim::MachineImpl *m : {&interp, &jit})
			m->write_phys(pa, words.data(), (u32)(words.size() * 4));
	}
	void set_state(const sim::CpuState &s)
	{
		interp.set_state(s);
		jit.set_state(s);
	}
	// Runs both for the same budget; the first difference, or "".
	std::string run(u64 budget)
	{
		ExitReason ra = interp.run(budget, 0), rb = jit.run(budget, 0);
		if (ra != rb)
			return std::string("end ") + sim::exit_reason_name(ra) + " / " +
			       sim::exit_reason_name(rb);
		last = ra;
		return difference(interp, jit);
	}

	sim::MachineImpl interp, jit;
	ExitReason last = ExitReason::Budget;
	std::vector<std::string> logs;
};

// ---------------------------------------------------------------------
// Random programs.

constexpr u32 kCodeVa = 0x80010F00;  // crosses a page boundary at 0x11000
constexpr u32 kDataVa = 0x80020800;
constexpr u32 kUserCodeVa = 0x00400F00;
constexpr u32 kUserDataVa = 0x00500800;
constexpr u32 kLog = 0x3000;  // exception count, timer stride; log at 0x4000

// Every vector records the exception (Cause, EPC, BadVAddr, Count) in a
// 256-entry log, then resumes after the faulting instruction (after the
// branch when it was a delay slot); a timer interrupt re-arms Compare by
// the stride at kLog + 0x10 and returns to EPC. Only k0 and k1 are used.
std::vector<u32> handler()
{
	return {
		lui(k1, 0x8000), lw(k0, kLog + 0xC, k1), addiu(k0, k0, 1), sw(k0, kLog + 0xC, k1),
		andi(k0, k0, 0xFF), sll(k0, k0, 4), addu(k1, k1, k0),
		mfc0(k0, C0_CAUSE), sw(k0, 0x4000, k1), mfc0(k0, C0_EPC), sw(k0, 0x4004, k1),
		mfc0(k0, C0_BADVADDR), sw(k0, 0x4008, k1), mfc0(k0, C0_COUNT), sw(k0, 0x400C, k1),
		mfc0(k0, C0_CAUSE), andi(k1, k0, 0x7C),
		beq(k1, zero, 8), mfc0(k1, C0_EPC),
		bltz(k0, 3), addiu(k1, k1, 4),
		mtc0(k1, C0_EPC), eret(),
		addiu(k1, k1, 4), mtc0(k1, C0_EPC), eret(),
		lui(k1, 0x8000), lw(k1, kLog + 0x10, k1), mfc0(k0, C0_COUNT), addu(k0, k0, k1),
		mtc0(k0, C0_COMPARE), eret(),
	};
}

class Gen {
public:
	Gen(unsigned seed, bool user) : rng_(seed), user_(user) {}
	// Branches only forward and no jumps: the program runs to its end.
	void forward_only() { forward_ = true; }

	u32 pick(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(rng_); }
	bool chance(u32 percent) { return pick(100) < percent; }
	u32 any() { return (u32)rng_(); }

	// A register the program may write: not k0/k1 (the handler's), gp
	// (the data pointer) or fp (the code pointer).
	u32 reg()
	{
		static const u32 regs[] = {zero, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4,
					   t5, t6, t7, s0, s1, s2, s3, s4, s5, s6, s7, t8, t9,
					   sp, ra};
		return regs[pick(sizeof regs / sizeof regs[0])];
	}
	u32 src() { return chance(85) ? reg() : (chance(50) ? gp : fp); }

	// A value that makes corners likely: small, extreme, or random.
	u32 value()
	{
		static const u32 special[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
					      0xFFFF8000, 0x8000, 0x7FFF, 31, 32};
		switch (pick(3)) {
		case 0: return special[pick(sizeof special / sizeof special[0])];
		case 1: return pick(64) - 32;
		default: return any();
		}
	}

	// One instruction that is not a branch or jump.
	u32 simple()
	{
		u32 d = reg(), s = src(), t = src();
		int imm = (int)(int16_t)(uint16_t)any();
		switch (pick(53)) {
		case 0: return addu(d, s, t);
		case 1: return subu(d, s, t);
		case 2: return and_(d, s, t);
		case 3: return or_(d, s, t);
		case 4: return xor_(d, s, t);
		case 5: return nor(d, s, t);
		case 6: return slt(d, s, t);
		case 7: return sltu(d, s, t);
		case 8: return sllv(d, t, s);
		case 9: return srlv(d, t, s);
		case 10: return srav(d, t, s);
		case 11: return movz(d, s, t);
		case 12: return movn(d, s, t);
		case 13: return add(d, s, t);
		case 14: return sub(d, s, t);
		case 15: return sll(d, t, pick(32));
		case 16: return srl(d, t, pick(32));
		case 17: return sra(d, t, pick(32));
		case 18: return addiu(d, s, imm);
		case 19: return addi(d, s, imm);
		case 20: return slti(d, s, imm);
		case 21: return sltiu(d, s, imm);
		case 22: return andi(d, s, any() & 0xFFFF);
		case 23: return ori(d, s, any() & 0xFFFF);
		case 24: return xori(d, s, any() & 0xFFFF);
		case 25: return lui(d, any() & 0xFFFF);
		case 26: {
			// mult multu div divu, or madd maddu msub msubu
			static const u32 fns[] = {0x18, 0x19, 0x1A, 0x1B}, fns2[] = {0x00, 0x01, 0x04, 0x05};
			return pick(2) ? r_type(s, t, 0, 0, fns[pick(4)]) : special2(fns2[pick(4)], 0, s, t);
		}
		case 27: return mul(d, s, t);
		case 28: return pick(2) ? mfhi(d) : mflo(d);
		case 29: return pick(2) ? mthi(s) : mtlo(s);
		case 30: return pick(2) ? clz(d, s) : clo(d, s);
		case 31: {
			static const u32 fns[] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x36};
			return trap(fns[pick(6)], s, t);
		}
		case 32: {
			static const u32 codes[] = {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0E};
			return trapi(codes[pick(6)], s, (int)value() % 64);
		}
		case 33: case 34: case 35: case 36: case 37: case 38: case 39: case 40:
		case 41: case 42: case 43: case 44:
			return memory(d);
		case 45: return pick(2) ? nop() : sll(zero, zero, 0);
		case 46: return chance(20) ? (pick(2) ? syscall() : break_()) : nop();
		case 47: {
			static const u32 regs[] = {C0_COUNT, C0_COUNT, C0_COUNT, C0_RANDOM, C0_CAUSE,
						   C0_STATUS, C0_EPC, C0_BADVADDR, C0_CONTEXT,
						   C0_COMPARE, C0_PRID, C0_CONFIG, C0_ENTRYHI};
			return mfc0(d, regs[pick(sizeof regs / sizeof regs[0])]);  // user: CpU
		}
		case 48: return ll(d, offset(4), gp);
		case 49: return sc(d, offset(4), gp);
		case 50: return add(zero, s, t);  // overflow check only
		case 51: return user_ ? nop() : tlb_op(s);
		default: return addu(d, d, s);
		}
	}

	// Kernel programs only: TLB maintenance and CP0 writes that change
	// mappings, the ASID, Random and the timer mid-block.
	u32 tlb_op(u32 s)
	{
		switch (pick(12)) {
		case 0: return mtc0(s, C0_ENTRYHI);
		case 1: return mtc0(s, C0_ENTRYLO0);
		case 2: return mtc0(s, C0_ENTRYLO1);
		case 3: return mtc0(s, C0_INDEX);
		case 4: return pick(4) ? mtc0(zero, C0_PAGEMASK) : mtc0(s, C0_PAGEMASK);
		case 5: return mtc0(s, C0_WIRED);
		case 6: return tlbwi();
		case 7: return tlbwr();
		case 8: return tlbp();
		case 9: return tlbr();
		case 10: return mtc0(s, C0_COUNT);
		default: return mfc0(reg(), C0_ENTRYHI);
		}
	}

	// A memory offset from gp: mostly aligned to size, sometimes not.
	int offset(u32 size)
	{
		int off = (int)pick(0x1800) - 0x400;
		if (chance(90))
			off &= ~(int)(size - 1);
		return off;
	}

	u32 memory(u32 d)
	{
		u32 base = chance(92) ? gp : reg();
		u32 kind = pick(13);
		static const u32 sizes[] = {1, 1, 2, 2, 4, 1, 2, 4, 4, 4, 4, 4, 4};
		int off = base == gp ? offset(sizes[kind]) : (int)(int16_t)(uint16_t)any();
		switch (kind) {
		case 0: return lb(d, off, base);
		case 1: return lbu(d, off, base);
		case 2: return lh(d, off, base);
		case 3: return lhu(d, off, base);
		case 4: return lw(d, off, base);
		case 5: return sb(src(), off, base);
		case 6: return sh(src(), off, base);
		case 7: return sw(src(), off, base);
		case 8: return lwl(d, off, base);
		case 9: return lwr(d, off, base);
		case 10: return swl(src(), off, base);
		case 11: return swr(src(), off, base);
		default: return lw(d, off, base);
		}
	}

	// The program: n instructions at code_va, ending in "b ." and a nop.
	std::vector<u32> program(u32 n, u32 code_va)
	{
		std::vector<u32> p;
		while (p.size() < n) {
			u32 i = (u32)p.size();
			u32 choice = pick(100);
			if (choice < 16) {
				branch(p, i, n);
			} else if (choice < 18 && !forward_) {
				jump(p, code_va, n);
			} else if (choice < 20) {
				// Rewrite a later (or earlier) instruction of the
				// program, then maybe flush it from the I-cache.
				u32 word = simple();
				u32 at_index = pick(n);
				p.push_back(lui(at, word >> 16));
				p.push_back(ori(at, at, word & 0xFFFF));
				p.push_back(sw(at, (int)(4 * at_index), fp));
				if (chance(50))
					p.push_back(cache(0x10, (int)(4 * at_index), fp));
			} else {
				p.push_back(simple());
			}
		}
		p.resize(n);
		p.push_back(b(-1));
		p.push_back(nop());
		return p;
	}

	void branch(std::vector<u32> &p, u32 i, u32 n)
	{
		// Mostly forward (into the program), sometimes a short loop back.
		int off = (forward_ || chance(80)) ? (int)pick(12) + 1 : -(int)pick(std::min(i, 12u) + 1);
		if ((int)i + 1 + off >= (int)n)
			off = 1;
		u32 s = src(), t = src();
		u32 w;
		switch (pick(17)) {
		case 0: w = beq(s, t, off); break;
		case 1: w = bne(s, t, off); break;
		case 2: w = blez(s, off); break;
		case 3: w = bgtz(s, off); break;
		case 4: w = bltz(s, off); break;
		case 5: w = bgez(s, off); break;
		case 6: w = beql(s, t, off); break;
		case 7: w = bnel(s, t, off); break;
		case 8: w = blezl(s, off); break;
		case 9: w = bgtzl(s, off); break;
		case 10: w = regimm(0x02, s, off); break;  // bltzl
		case 11: w = regimm(0x03, s, off); break;  // bgezl
		case 12: w = regimm(0x10, s, off); break;  // bltzal
		case 13: w = regimm(0x11, s, off); break;  // bgezal
		case 14: w = regimm(0x12, s, off); break;  // bltzall
		case 15: w = regimm(0x13, s, off); break;  // bgezall
		default: w = b(off); break;
		}
		p.push_back(w);
		// The delay slot: any simple instruction, rarely another branch.
		p.push_back(chance(5) ? b(1) : simple());
	}

	void jump(std::vector<u32> &p, u32 code_va, u32 n)
	{
		u32 target = code_va + 4 * pick(n);
		switch (pick(4)) {
		case 0: p.push_back(j(target)); break;
		case 1: p.push_back(jal(target)); break;
		default: {
			u32 r = chance(50) ? t9 : ra;
			p.push_back(lui(r, target >> 16));
			p.push_back(ori(r, r, target & 0xFFFF));
			p.push_back(pick(2) ? jr(r) : jalr(chance(50) ? ra : reg(), r));
		}
		}
		p.push_back(simple());
	}

private:
	std::mt19937 rng_;
	bool user_;
	bool forward_ = false;
};

// Runs one random program on both machines; "" or the first difference.
std::string run_random(Twin &tw, unsigned seed, bool user)
{
	Gen g(seed, user);
	tw.interp.reset();
	tw.jit.reset();
	std::vector<u32> h = handler();
	for (u32 v : {0x000u, 0x180u, 0x200u})
		tw.put(v, h);
	u32 code_va = user ? kUserCodeVa : kCodeVa;
	std::vector<u32> prog = g.program(120 + g.pick(300), code_va);
	tw.put(kCodeVa & 0x1FFFFFFF, prog);
	std::vector<u32> data(0x2000 / 4);
	for (u32 &w : data)
		w = g.any();
	tw.put(0x20000, data);
	bool timer = g.chance(60);
	std::vector<u32> vars = {0, 0, 0, 0, 11 + g.pick(80)};  // count at +0xC, stride at +0x10
	tw.put(kLog, vars);

	sim::CpuState s = tw.interp.state();
	for (int r = 1; r < 32; r++)
		s.gpr[r] = g.value();
	s.gpr[gp] = user ? kUserDataVa : kDataVa;
	s.gpr[fp] = user ? kUserCodeVa : (g.chance(50) ? kCodeVa : kCodeVa + 0x20000000);
	s.hi = g.value();
	s.lo = g.value();
	s.status = (timer ? 0x8000 | 1 : 0) | (user ? 0x10 : 0);
	s.count = 0;
	s.compare = 3 + g.pick(200);
	s.entryhi = 1;  // ASID 1
	s.pc = code_va;
	tw.set_state(s);
	if (user) {
		// Code pages writable, data: the even page writable, the odd
		// one read-only (stores there raise TLB Modified).
		for (sim::MachineImpl *m : {&tw.interp, &tw.jit}) {
			sim::Cpu &c = m->cpu();
			sim::cpu_set_tlb(c, 0, 0x00400000 | 1, (0x10 << 6) | 0x1E, (0x11 << 6) | 0x1E, 0);
			sim::cpu_set_tlb(c, 1, 0x00500000 | 1, (0x20 << 6) | 0x1E, (0x21 << 6) | 0x1A, 0);
			sim::cpu_flush_all(c);
		}
	}
	// Every fourth program with debugger breakpoints (on any word, delay
	// slots too): the interpreter steps, translated code stops itself.
	std::vector<u32> bps;
	if (g.chance(25))
		for (u32 i = 0, n = 1 + g.pick(3); i < n; i++)
			bps.push_back(code_va + 4 * g.pick((u32)prog.size()));
	for (u32 bp : bps)
		for (sim::MachineImpl *m : {&tw.interp, &tw.jit})
			m->add_breakpoint(bp);
	// Budgets that end slices inside blocks, then a long stretch.
	std::string d;
	for (u64 budget : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 5000, 20000}) {
		d = tw.run(budget);
		for (int stops = 0; d.empty() && tw.last == ExitReason::Breakpoint && stops < 200; stops++)
			d = tw.run(budget);
		if (!d.empty()) {
			d = "after budget " + std::to_string(budget) + ": " + d;
			break;
		}
		if (tw.last != ExitReason::Budget)
			break;
	}
	for (u32 bp : bps)
		for (sim::MachineImpl *m : {&tw.interp, &tw.jit})
			m->remove_breakpoint(bp);
	return d;
}

// How many random programs of each kind: QUARN_SIM_FUZZ_PROGRAMS, or 500.
unsigned programs()
{
	const char *v = getenv("QUARN_SIM_FUZZ_PROGRAMS");
	return v && atoi(v) > 0 ? (unsigned)atoi(v) : 500;
}

TEST(Translate, RandomKernelProgramsRunAsInterpreted)
{
	Twin tw(256u << 10);
	for (unsigned seed = 1; seed <= programs(); seed++) {
		std::string d = run_random(tw, seed, false);
		ASSERT_EQ(d, "") << "kernel program, seed " << seed;
	}
}

TEST(Translate, RandomUserProgramsRunAsInterpreted)
{
	Twin tw(256u << 10);
	for (unsigned seed = 1000001; seed <= 1000000 + programs(); seed++) {
		std::string d = run_random(tw, seed, true);
		ASSERT_EQ(d, "") << "user program, seed " << seed;
	}
}

// A long random program, run round and round in a small host code space:
// the space fills up, everything is dropped mid-run (chains, the jump
// cache) and made again, and the run stays the interpreter's.
TEST(Translate, CodeSpaceFillingUpStartsAfresh)
{
	setenv("QUARN_SIM_CODE_SPACE", "262144", 1);
	Twin tw(256u << 10);
	unsetenv("QUARN_SIM_CODE_SPACE");
	Gen g(77, false);
	g.forward_only();
	std::vector<u32> h = handler();
	for (u32 v : {0x000u, 0x180u, 0x200u})
		tw.put(v, h);
	std::vector<u32> prog = g.program(6000, kCodeVa);
	prog[6000] = j(kCodeVa);  // round and round
	tw.put(kCodeVa & 0x1FFFFFFF, prog);
	tw.put(kLog, {0, 0, 0, 0, 40});
	sim::CpuState s = tw.interp.state();
	for (int r = 1; r < 32; r++)
		s.gpr[r] = g.value();
	s.gpr[gp] = kDataVa;
	s.gpr[fp] = kCodeVa;
	s.status = 0x8001;
	s.count = 0;
	s.compare = 100;
	s.pc = kCodeVa;
	tw.set_state(s);
	for (int piece = 0; piece < 12; piece++)
		ASSERT_EQ(tw.run(20000 + 17 * piece), "") << "piece " << piece;
	const sim::Translator *tx = tw.jit.cpu().tx;
	if (tx && tx->jit)  // not with the interpreter or threaded blocks forced
		EXPECT_GT(tx->flushes, 4u) << "the code space never filled up";
}

// ---------------------------------------------------------------------
// Exceptions in the middle of a block: the state the interpreter leaves,
// to the instruction, and the exception where it belongs.

struct LogEntry {
	u32 cause, epc, badvaddr, count;
};

LogEntry first_exception(sim::MachineImpl &m)
{
	LogEntry e;
	m.read_phys(0x4010, &e, sizeof e);  // the handler counts from 1
	return e;
}

TEST(Translate, ExceptionsInsideABlockLeaveTheInterpretersState)
{
	// A straight run of 24 addiu, with one instruction (at index 12, or
	// the delay slot of a branch there) that faults.
	struct Case {
		const char *what;
		std::vector<u32> fault;  // at index 12
		u32 code;
		u32 epc_index;  // where EPC must point
		bool bd;
		u32 badvaddr;  // 0: not checked
		u32 compare;   // timer: Compare (0: no timer)
	} cases[] = {
		{"address error in a delay slot", {b(2), lw(t0, 1, gp)}, 4, 12, true, kDataVa + 1, 0},
		{"store address error in a likely delay slot", {beql(zero, zero, 2), sh(t0, 3, gp)}, 5,
		 12, true, kDataVa + 3, 0},
		{"TLB refill of a load", {lw(t0, 0x10, s0)}, 2, 12, false, 0x00400010, 0},
		{"TLB refill of a store in a delay slot", {bne(zero, t1, 2), sw(t0, 0, s0)}, 3, 12, true,
		 0x00400000, 0},
		{"overflow trap", {add(t0, t2, t2)}, 12, 12, false, 0, 0},
		{"conditional trap", {teq(t1, t1)}, 13, 12, false, 0, 0},
		{"bus error", {lw(t0, 0, s1)}, 7, 12, false, 0, 0},
		// Count reaches 5 after 10 instructions: taken before the 11th.
		{"timer interrupt due inside the block", {addiu(t3, t3, 1)}, 0, 10, false, 0, 5},
	};
	for (const Case &k : cases) {
		Twin tw(256u << 10);
		std::vector<u32> h = handler();
		for (u32 v : {0x000u, 0x180u, 0x200u})
			tw.put(v, h);
		std::vector<u32> p;
		for (int i = 0; i < 12; i++)
			p.push_back(addiu(t3, t3, 1));
		p.insert(p.end(), k.fault.begin(), k.fault.end());
		while (p.size() < 24)
			p.push_back(addiu(t3, t3, 1));
		p.push_back(b(-1));
		p.push_back(nop());
		tw.put(kCodeVa & 0x1FFFFFFF, p);
		tw.put(kLog, {0, 0, 0, 0, 1000000});
		sim::CpuState s = tw.interp.state();
		s.gpr[gp] = kDataVa;
		s.gpr[s0] = 0x00400000;  // kuseg: no TLB entry
		s.gpr[s1] = 0x9F000000;  // no RAM, no device
		s.gpr[t1] = 1;
		s.gpr[t2] = 0x40000000;
		s.status = k.compare ? 0x8001 : 0;
		s.count = 0;
		s.compare = k.compare ? k.compare : 0xFFFFFFFF;
		s.pc = kCodeVa;
		tw.set_state(s);
		// First the code once through, so that the block is made and
		// runs translated; then from the start again.
		ASSERT_EQ(tw.run(1000), "") << k.what;
		tw.set_state(s);
		tw.put(kLog, {0, 0, 0, 0, 1000000});
		ASSERT_EQ(tw.run(1000), "") << k.what;
		LogEntry e = first_exception(tw.jit);
		EXPECT_EQ((e.cause >> 2) & 31, k.code) << k.what;
		EXPECT_EQ(e.epc, kCodeVa + 4 * k.epc_index) << k.what;
		EXPECT_EQ(e.cause >> 31, k.bd ? 1u : 0u) << k.what << ": Cause.BD";
		if (k.badvaddr)
			EXPECT_EQ(e.badvaddr, k.badvaddr) << k.what;
	}
}

// p at kCodeVa, followed by "b ."; the state to start it in kernel mode
// with interrupts off.
sim::CpuState kernel_program(Twin &tw, std::vector<u32> p)
{
	p.push_back(b(-1));
	p.push_back(nop());
	tw.put(kCodeVa & 0x1FFFFFFF, p);
	sim::CpuState s = tw.interp.state();
	s.status = 0;
	s.pc = kCodeVa;
	return s;
}

// Code that rewrites the rest of its own block, and a routine written to
// memory, flushed from the I-cache and called, translated before and after.
TEST(Translate, SelfModifyingCodeRunsTheNewInstructions)
{
	Twin tw(256u << 10);
	std::vector<u32> h = handler();
	for (u32 v : {0x000u, 0x180u, 0x200u})
		tw.put(v, h);
	std::vector<u32> p;
	// 0: rewrite the instruction at index 6 (addiu t0, t0, 1) into
	// addiu t0, t0, 100, inside the block that is running.
	li(p, a0, kCodeVa + 4 * 6);
	li(p, a1, addiu(t0, t0, 100));
	p.push_back(sw(a1, 0, a0));
	p.push_back(nop());
	p.push_back(addiu(t0, t0, 1));  // index 6: runs as addiu 100
	// 7: write "addiu v0, v0, 7; jr ra; nop" at kDataVa, flush, call.
	li(p, a0, kDataVa);
	li(p, a1, addiu(v0, v0, 7));
	p.push_back(sw(a1, 0, a0));
	li(p, a1, jr(ra));
	p.push_back(sw(a1, 4, a0));
	p.push_back(sw(zero, 8, a0));
	p.push_back(cache(0x10, 0, a0));
	p.push_back(jalr(ra, a0));
	p.push_back(nop());
	// then the same routine rewritten into "addiu v0, v0, 50"
	li(p, a1, addiu(v0, v0, 50));
	p.push_back(sw(a1, 0, a0));
	p.push_back(cache(0x10, 0, a0));
	p.push_back(jalr(ra, a0));
	p.push_back(nop());
	sim::CpuState s = kernel_program(tw, p);
	for (int round = 0; round < 3; round++) {
		// Each round rewrites index 6 back first, so every round sees
		// the store land on code already translated.
		tw.put((kCodeVa & 0x1FFFFFFF) + 4 * 6, {addiu(t0, t0, 1)});
		s.gpr[t0] = 0;
		s.gpr[v0] = 0;
		tw.set_state(s);
		ASSERT_EQ(tw.run(10000), "") << "round " << round;
		EXPECT_EQ(tw.last, ExitReason::Halt) << "round " << round;
		EXPECT_EQ(tw.jit.state().gpr[t0], 100u) << "round " << round;
		EXPECT_EQ(tw.jit.state().gpr[v0], 57u) << "round " << round;
	}
}

// Kernel code running from a mapped page: a TLB write that remaps the page
// under it, and an ASID change, take effect at the next instruction.
TEST(Translate, TlbWritesAndAsidChangesRemapTheRunningCode)
{
	const u32 va = 0x00400000, p1 = 0x10000, p2 = 0x12000;
	const u32 lo_p1 = (p1 >> 12 << 6) | 0x1E, lo_p2 = (p2 >> 12 << 6) | 0x1E;
	std::vector<u32> c1(16, nop()), c2(16, nop());
	// 0: remap the page under the running code to p2.
	c1[0] = addiu(s0, s0, 1);
	c1[1] = mtc0(t0, C0_ENTRYLO0);
	c1[3] = tlbwi();
	c1[4] = addiu(s2, s2, 1);
	c2[4] = addiu(s2, s2, 100);
	c1[5] = c2[5] = b(-1);
	// 8: switch to the ASID under which the page is p2.
	c1[8] = addiu(s0, s0, 1);
	c1[9] = mtc0(t1, C0_ENTRYHI);
	c1[11] = addiu(s3, s3, 1);
	c2[11] = addiu(s3, s3, 7);
	c1[12] = c2[12] = b(-1);
	struct Case {
		const char *what;
		u32 start;  // word index
		int reg;
		u32 want;
	} cases[] = {
		{"a TLB write remaps the running page", 0, s2, 100},
		{"an ASID change remaps the running page", 8, s3, 7},
	};
	for (const Case &k : cases) {
		Twin tw(256u << 10);
		tw.put(p1, c1);
		tw.put(p2, c2);
		for (int round = 0; round < 3; round++) {
			for (sim::MachineImpl *m : {&tw.interp, &tw.jit}) {
				sim::Cpu &c = m->cpu();
				sim::cpu_set_tlb(c, 0, va | 1, lo_p1, lo_p1 + 0x40, 0);
				sim::cpu_set_tlb(c, 1, va | 2, lo_p2, lo_p2 + 0x40, 0);
				sim::cpu_flush_all(c);
			}
			sim::CpuState s = tw.interp.state();
			s.status = 0;
			s.entryhi = va | 1;
			s.entrylo0 = 0;
			s.entrylo1 = lo_p1 + 0x40;
			s.index = 0;
			s.gpr[t0] = lo_p2;
			s.gpr[t1] = va | 2;
			s.gpr[k.reg] = 0;
			s.pc = va + 4 * k.start;
			tw.set_state(s);
			ASSERT_EQ(tw.run(1000), "") << k.what << ", round " << round;
			EXPECT_EQ(tw.last, ExitReason::Halt) << k.what << ", round " << round;
			EXPECT_EQ(tw.jit.state().gpr[k.reg], k.want) << k.what << ", round " << round;
		}
	}
}

// What the gdb stub does, over code that has run translated: a breakpoint
// inside a block, single steps, a write into the code, then running on.
TEST(Translate, DebuggerStopsInsideTranslatedCodeAndSeesItsWrites)
{
	Twin tw(256u << 10);
	std::vector<u32> p;
	li(p, s1, 100000);
	// 2: the loop, one block
	p.push_back(addiu(s0, s0, 1));
	p.push_back(addiu(s2, s2, 3));
	p.push_back(xor_(s3, s3, s0));  // index 4: the breakpoint
	p.push_back(addiu(s1, s1, -1));
	p.push_back(bne(s1, zero, -5));
	p.push_back(addiu(s4, s4, 1));
	tw.set_state(kernel_program(tw, p));
	ASSERT_EQ(tw.run(5000), "");  // the loop is translated by now
	const u32 bp = kCodeVa + 4 * 4;
	for (sim::MachineImpl *m : {&tw.interp, &tw.jit})
		m->add_breakpoint(bp);
	for (int stop = 0; stop < 3; stop++) {
		ASSERT_EQ(tw.run(1000000), "") << "stop " << stop;
		ASSERT_EQ(tw.last, ExitReason::Breakpoint) << "stop " << stop;
		EXPECT_EQ(tw.jit.state().pc, bp) << "stop " << stop;
	}
	// A breakpoint on the delay slot too: the stops alternate, the one
	// on the slot with the branch taken and the slot still to run.
	const u32 slot_bp = kCodeVa + 4 * 7;
	for (sim::MachineImpl *m : {&tw.interp, &tw.jit})
		m->add_breakpoint(slot_bp);
	for (int stop = 0; stop < 4; stop++) {
		ASSERT_EQ(tw.run(1000000), "") << "stop " << stop;
		ASSERT_EQ(tw.last, ExitReason::Breakpoint) << "stop " << stop;
		EXPECT_EQ(tw.jit.state().pc, stop % 2 ? bp : slot_bp) << "stop " << stop;
	}
	for (sim::MachineImpl *m : {&tw.interp, &tw.jit})
		m->remove_breakpoint(slot_bp);
	for (int i = 0; i < 7; i++) {
		ExitReason ra = tw.interp.step(), rb = tw.jit.step();
		ASSERT_EQ(ra, rb) << "step " << i;
		ASSERT_EQ(difference(tw.interp, tw.jit), "") << "step " << i;
	}
	// Patch the loop's "addiu s2, s2, 3" into "addiu s2, s2, 5" through
	// the debugger's view of memory, then run without breakpoints.
	u32 patched = addiu(s2, s2, 5);
	for (sim::MachineImpl *m : {&tw.interp, &tw.jit}) {
		m->remove_breakpoint(bp);
		ASSERT_TRUE(m->write_virt(kCodeVa + 4 * 3, &patched, 4));
	}
	// The steps stopped before "addiu s1": the loop's later rounds, s1 - 1
	// of them, run the patched instruction.
	ASSERT_EQ(tw.jit.state().pc, kCodeVa + 4 * 5);
	u32 before = tw.jit.state().gpr[s2];
	u32 rounds = tw.jit.state().gpr[s1] - 1;
	ASSERT_EQ(tw.run(10000000), "");
	EXPECT_EQ(tw.last, ExitReason::Halt);
	EXPECT_EQ(tw.jit.state().gpr[s2], before + 5 * rounds) << "the patched instruction ran";
}

// ---------------------------------------------------------------------
// The guest programs of tests/sim, on the whole board.

struct BoardRun {
	explicit BoardRun(bool interp)
		: m(sim::MachineConfig{32u << 20, interp, true}), board(m, config())
	{
		m.set_log_sink([](const std::string &) {});
	}
	sim::BoardConfig config()
	{
		sim::BoardConfig bc;
		bc.serial_tx = [this](u8 byte) { serial.push_back((char)byte); };
		return bc;
	}
	std::string serial;
	sim::MachineImpl m;
	sim::Board board;
};

TEST(Translate, GuestProgramsRunAsInterpreted)
{
	ASSERT_FALSE(g_programs.empty()) << "no guest programs given on the command line";
	for (const std::string &path : g_programs) {
		BoardRun a(true), b(false);
		for (BoardRun *r : {&a, &b}) {
			sim::LoadOptions lo;
			lo.image_path = path;
			r->m.reset();
			sim::Image image;
			sim::BootInfo boot = sim::boot_load(r->m.ram(), r->m.ram_size(), lo, &image);
			r->m.set_gpr(4, boot.a0);
			r->m.set_gpr(5, boot.a1);
			r->m.set_pc(boot.pc);
		}
		// In pieces, so that slices end at many places.
		ExitReason end = ExitReason::Budget;
		for (int piece = 0; piece < 400; piece++) {
			u64 budget = 1 + (u64)piece * 977;
			ExitReason ra = sim::run_to_end(a.m, budget, 0);
			ExitReason rb = sim::run_to_end(b.m, budget, 0);
			ASSERT_EQ(sim::exit_reason_name(ra), std::string(sim::exit_reason_name(rb))) << path;
			ASSERT_EQ(difference(a.m, b.m), "") << path << " after piece " << piece;
			ASSERT_EQ(a.serial, b.serial) << path;
			end = ra;
			if (ra != ExitReason::Budget)
				break;
		}
		// The programs that end by resetting check themselves; the others
		// end by halting, by the budget or at the boot vector.
		if (end == ExitReason::Reset)
			EXPECT_NE(a.serial.find(" passed, 0 failed"), std::string::npos)
				<< path << ": " << a.serial;
	}
}

}  // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	for (int i = 1; i < argc; i++)
		g_programs.push_back(argv[i]);
	return RUN_ALL_TESTS();
}
