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
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "board.h"
#include "loader.h"
#include "machine_impl.h"
#include "mips_asm.h"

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
		switch (pick(52)) {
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
		case 47: return user_ ? nop() : mfc0(d, chance(70) ? C0_COUNT : C0_RANDOM);
		case 48: return ll(d, offset(4), gp);
		case 49: return sc(d, offset(4), gp);
		case 50: return add(zero, s, t);  // overflow check only
		default: return addu(d, d, s);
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
			} else if (choice < 18) {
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
		int off = chance(80) ? (int)pick(12) + 1 : -(int)pick(std::min(i, 12u) + 1);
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
	// Budgets that end slices inside blocks, then a long stretch.
	for (u64 budget : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 5000, 20000}) {
		std::string d = tw.run(budget);
		if (!d.empty())
			return "after budget " + std::to_string(budget) + ": " + d;
		if (tw.last != ExitReason::Budget)
			break;
	}
	return "";
}

TEST(Translate, RandomKernelProgramsRunAsInterpreted)
{
	Twin tw(256u << 10);
	for (unsigned seed = 1; seed <= 500; seed++) {
		std::string d = run_random(tw, seed, false);
		ASSERT_EQ(d, "") << "kernel program, seed " << seed;
	}
}

TEST(Translate, RandomUserProgramsRunAsInterpreted)
{
	Twin tw(256u << 10);
	for (unsigned seed = 1001; seed <= 1300; seed++) {
		std::string d = run_random(tw, seed, true);
		ASSERT_EQ(d, "") << "user program, seed " << seed;
	}
}

// ---------------------------------------------------------------------
// The guest programs of tests/sim, on the whole board.

struct BoardRun {
	explicit BoardRun(bool interp)
		: m(sim::MachineConfig{32u << 20, interp}), board(m, config())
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
	if (g_programs.empty())
		GTEST_SKIP() << "no guest programs given on the command line";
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
		for (int piece = 0; piece < 400; piece++) {
			u64 budget = 1 + (u64)piece * 977;
			ExitReason ra = sim::run_to_end(a.m, budget, 0);
			ExitReason rb = sim::run_to_end(b.m, budget, 0);
			ASSERT_EQ(sim::exit_reason_name(ra), std::string(sim::exit_reason_name(rb))) << path;
			ASSERT_EQ(difference(a.m, b.m), "") << path << " after piece " << piece;
			ASSERT_EQ(a.serial, b.serial) << path;
			if (ra != ExitReason::Budget)
				break;
		}
		EXPECT_NE(a.serial.find(" passed, 0 failed"), std::string::npos) << path << ": " << a.serial;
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
