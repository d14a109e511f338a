// Host-side checks of the emulated core's corners that guest programs see
// only indirectly: timing, halting, exception vectors and code caching.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine_impl.h"
#include "mips_asm.h"

using namespace simtest;
using sim::ExitReason;
using sim::u64;
using sim::u8;

namespace {

// A kseg0 address, which translates by dropping the top three bits, so code here runs without a
// TLB entry. Physical 0x1000 also lies clear of the vector stubs at 0 to 0x207.
constexpr u32 kCode = 0x80001000;  // physical 0x1000
constexpr u32 ST_IE = 1, ST_EXL = 2, ST_UM = 0x10, ST_BEV = 1u << 22;

class Core : public ::testing::Test {
protected:
	Core() : m(sim::MachineConfig{})
	{
		// The sink captures this, so lines the machine logs during a run can be read back from
		// logs after it returns.
		m.set_log_sink([this](const std::string &s) { logs.push_back(s); });
		// Every vector spins on "b ." with EXL set, which ends the run
		// as a halt with pc on the vector.
		for (u32 off : {0x000u, 0x180u, 0x200u})
			put(off, {b(-1), nop()});
		// With BEV clear, exceptions go to the 0x80000000-based vectors in RAM, where the stubs
		// above wait; with it set they would leave for the boot vector.
		set_status(0);
	}

	// Takes a physical address and copies the words as host bytes. The guest is little-endian, so
	// this holds on a little-endian host.
	void put(u32 pa, const std::vector<u32> &prog)
	{
		m.write_phys(pa, prog.data(), (u32)(prog.size() * 4));
	}
	// Sets just the code and the pc. Registers, Status and the TLB stay as the previous run left
	// them, so a test that loops over cases must set again whatever its program depends on, above
	// all Status, where an exception leaves EXL set.
	void load(const std::vector<u32> &prog, u32 at = kCode)
	{
		put(at & 0x1FFFFFFF, prog);
		m.set_pc(at);
	}
	void set_status(u32 st)
	{
		// Goes through a copy of the whole state, so the other registers are written back with the
		// values just read.
		sim::CpuState s = m.state();
		s.status = st;
		m.set_state(s);
	}
	sim::CpuState st() const { return m.state(); }
	// ExcCode sits in bits 6..2 of Cause: a Cause of 0x20 gives 8, a system call.
	u32 exccode() const { return (st().cause >> 2) & 31; }
	u32 reg(int n) const { return st().gpr[n]; }

	sim::MachineImpl m;
	std::vector<std::string> logs;
};

// ---------------------------------------------------------------------
// Time: budget, Count, Random.

TEST_F(Core, BudgetEndsExactlyEvenInsideABranch)
{
	// A loop whose branch lands on every odd count: the budget must still
	// stop after exactly that many instructions, and the split branch must
	// resume correctly.
	load({addiu(t0, zero, 0), addiu(t0, t0, 1), b(-2), addiu(t1, t1, 1)});
	// The running totals are 1, 3, 6, 10, 15, 22, 1022 and 2023. Without the li, the stops at 3, 6
	// and 15 leave remainder 2 in a group of three, so they fall between the b and its slot. The
	// pending branch has to survive into the next run call.
	for (u64 budget : {1ull, 2ull, 3ull, 4ull, 5ull, 7ull, 1000ull, 1001ull}) {
		u64 before = m.instructions();
		EXPECT_EQ(m.run(budget, 0), ExitReason::Budget) << "budget " << budget;
		EXPECT_EQ(m.instructions() - before, budget) << "budget " << budget;
	}
	// 1 + 2 + ... in total 2023 instructions: the first is the li, then
	// groups of three (addiu, b, slot).
	u64 n = m.instructions() - 1;
	// t0 is bumped by the first instruction of a group and t1 by the last, so t0 rounds up and t1
	// rounds down. Here n is 2022, a whole number of groups, and both are 674.
	EXPECT_EQ(reg(t0), (n + 2) / 3) << "after " << n;
	EXPECT_EQ(reg(t1), (n + 0) / 3) << "after " << n;
}

TEST_F(Core, CountRunsAtHalfTheInstructionRate)
{
	load({mtc0(zero, C0_COUNT), addiu(t0, t0, 1), b(-2), nop()});
	// Runs the mtc0 alone, so the instructions of the following runs are counted from Count = 0.
	m.run(1, 0);
	EXPECT_EQ(st().count, 0u);
	m.run(100, 0);
	EXPECT_EQ(st().count, 50u);
	m.run(101, 0);
	// 201 instructions after the mtc0, halved and rounded down, give 100: the odd one is not lost
	// between runs but has not yet made a tick.
	EXPECT_EQ(st().count, 100u);
}

TEST_F(Core, RandomStaysWithinWiredAndFifteen)
{
	struct Case {
		u32 wired;
		const char *why;
	} cases[] = {
		{0, "no wired entries: 0..15"},
		{5, "wired 5: 5..15"},
		{15, "wired 15: always 15"},
	};
	for (const Case &c : cases) {
		// The first three instructions end with a read of Random straight after the Wired write.
		// The b then loops over the second mfc0, so Random can be sampled for as long as needed.
		load({addiu(t0, zero, (int)c.wired), mtc0(t0, C0_WIRED), mfc0(t1, C0_RANDOM),
		      addiu(t2, zero, 0), mfc0(t1, C0_RANDOM), b(-2), nop()});
		m.run(3, 0);
		EXPECT_EQ(reg(t1), 15u) << c.why << ": a Wired write resets Random to 15";
		bool seen[16] = {};
		// Stopping after each instruction exposes Random's successive values. 200 samples leave
		// ample room for the 16 values of the widest case.
		for (int i = 0; i < 200; i++) {
			m.run(1, 0);
			u32 r = st().random;
			EXPECT_GE(r, c.wired) << c.why;
			EXPECT_LE(r, 15u) << c.why;
			// The mask keeps the index inside the array even when the range check above has
			// failed, since EXPECT does not stop the test.
			seen[r & 15] = true;
		}
		for (u32 r = c.wired; r < 16; r++)
			EXPECT_TRUE(seen[r]) << c.why << ": value " << r << " never seen";
	}
}

// ---------------------------------------------------------------------
// Interrupts and waiting.

TEST_F(Core, CompareInterruptArrivesWhenCountReachesCompare)
{
	// Count = 0 at time T (after the mtc0), Compare = 10: the match is at
	// T + 20, then the interrupt is taken before the next instruction.
	load({mtc0(zero, C0_COUNT), addiu(t0, zero, 10), mtc0(t0, C0_COMPARE),
	      addiu(t1, t1, 1), b(-2), nop()});
	// 0x8000 is IM7, the mask bit of the timer interrupt; it needs IE as well to be taken.
	set_status(0x8000 | ST_IE);
	// Stops right after the mtc0, so that t below is the moment at which Count was 0.
	ASSERT_EQ(m.run(1, 0), ExitReason::Budget);
	u64 t = m.now();
	EXPECT_EQ(m.run(100, 0), ExitReason::Halt);
	const sim::CpuState s = st();
	EXPECT_EQ(s.pc, 0x80000180u) << "interrupts use the general vector while IV is clear";
	EXPECT_EQ((s.cause >> 2) & 31, 0u);
	EXPECT_TRUE(s.cause & 0x8000) << "IP7 pending";
	EXPECT_EQ(s.compare, 10u);
	EXPECT_EQ(m.now(), t + 20 + 1) << "taken 20 units after Count = 0, then the vector's b";
	// 21 units have passed since Count = 0, and half of that rounds down to 10, so the vector's b
	// does not move Count past Compare.
	EXPECT_EQ(s.count, 10u);
}

TEST_F(Core, CompareWriteClearsTheTimerInterrupt)
{
	// Status is 0, so the match is never taken as an interrupt and shows up in Cause alone. Count
	// reaches 4 eight units after the first instruction, and the eight nops put the first Cause
	// read ten units after it, safely past the match.
	load({mtc0(zero, C0_COUNT), addiu(t0, zero, 4), mtc0(t0, C0_COMPARE), nop(), nop(),
	      nop(), nop(), nop(), nop(), nop(), nop(), mfc0(t2, C0_CAUSE), mtc0(t0, C0_COMPARE),
	      mfc0(t3, C0_CAUSE), b(-1), nop()});
	EXPECT_EQ(m.run(1000, 0), ExitReason::Halt);
	EXPECT_TRUE(reg(t2) & 0x8000) << "IP7 set after the match";
	EXPECT_FALSE(reg(t3) & 0x8000) << "IP7 cleared by writing Compare";
}

TEST_F(Core, InterruptVectorWithCauseIV)
{
	// The lui puts 0x00800000 in t0, which is the IV bit of Cause. With it set, interrupts use
	// offset 0x200 instead of the general 0x180.
	load({lui(t0, 0x0080), mtc0(t0, C0_CAUSE), mtc0(zero, C0_COUNT), addiu(t0, zero, 3),
	      mtc0(t0, C0_COMPARE), b(-1), nop()});
	set_status(0x8000 | ST_IE);
	EXPECT_EQ(m.run(1000, 0), ExitReason::Halt);
	EXPECT_EQ(st().pc, 0x80000200u);
}

TEST_F(Core, DeviceLineFromAnEventInterruptsAtItsTime)
{
	// Time 50 is 16 rounds of three plus the addiu and the b, so the event falls between a branch
	// and its delay slot.
	load({addiu(t0, t0, 1), b(-2), nop()});
	set_status(0x0400 | ST_IE);  // IM2
	// The callback runs inside m.run and raises the line without ever lowering it, which is why
	// the pending bit can still be read from Cause after the halt.
	m.schedule(m.now() + 50, [this] { m.set_cpu_irq(2, true); });
	EXPECT_EQ(m.run(1000, 0), ExitReason::Halt);
	EXPECT_EQ(st().pc, 0x80000180u);
	EXPECT_TRUE(st().cause & 0x0400);
	EXPECT_EQ(m.instructions(), 50u + 2) << "the interrupt comes at time 50, then the vector's b and slot";
}

TEST_F(Core, WaitSkipsTimeToTheNextEventWithoutCountingInstructions)
{
	load({wait(), addiu(t0, zero, 7), b(-1), nop()});
	set_status(0x0400 | ST_EXL);  // masked by EXL: wait wakes, no exception
	// Time has to jump to this event: the sleep covers 100000 units, while the instruction count
	// checked below grows by the wait alone.
	m.schedule(m.now() + 100000, [this] { m.set_cpu_irq(2, true); });
	EXPECT_EQ(m.run(1000000, 0), ExitReason::Halt);
	EXPECT_EQ(reg(t0), 7u);
	EXPECT_EQ(m.instructions(), 3u) << "wait, li, b";
	EXPECT_EQ(m.now(), 100000u + 2) << "the sleep counts in time";
}

TEST_F(Core, WaitWithNothingToWakeItHalts)
{
	load({wait(), nop()});
	// 0x7F00 unmasks every line but the timer's, IM7. With no event scheduled, no line can rise,
	// so the run has to end as a halt and not sleep until the budget is spent.
	set_status(0x7F00 | ST_IE);  // the timer masked, no device event
	EXPECT_EQ(m.run(1000, 0), ExitReason::Halt);
}

TEST_F(Core, HaltDetection)
{
	// A spin is a halt when nothing can end it: interrupts off, held back by EXL, fully masked, or
	// no event left to raise a line. The last row has all it needs to wake, so it must run out its
	// budget. The three encodings check that a jump or a beq of a register with itself counts as a
	// spin too.
	struct Case {
		u32 status;
		u32 insn;
		bool add_event;
		ExitReason want;
		const char *why;
	} cases[] = {
		{0, b(-1), false, ExitReason::Halt, "b . with IE clear"},
		{0, j(kCode), false, ExitReason::Halt, "j . with IE clear"},
		{0, beq(t5, t5, -1), false, ExitReason::Halt, "beq x,x,. with IE clear"},
		{ST_IE | ST_EXL | 0xFF00, b(-1), true, ExitReason::Halt, "b . with EXL set"},
		{ST_IE, b(-1), true, ExitReason::Halt, "b . with every interrupt masked"},
		{ST_IE | 0x0400, b(-1), false, ExitReason::Halt, "b . with no event to wake it"},
		{ST_IE | 0x0400, b(-1), true, ExitReason::Budget, "b . waiting for a device event"},
	};
	for (const Case &c : cases) {
		load({c.insn, nop()});
		set_status(c.status);
		sim::EventId ev = 0;
		if (c.add_event)
			ev = m.schedule(m.now() + 1000000, [] {});
		EXPECT_EQ(m.run(10000, 0), c.want) << c.why;
		// An event left in the queue would carry over into the next row and spoil the one that
		// expects no event to be waiting. Rows without an event pass 0 here.
		m.cancel(ev);
		// 10000 instructions are whole rounds of branch and slot, so even the row that ends on its
		// budget stops with pc on the branch.
		EXPECT_EQ(st().pc, kCode) << c.why;
	}
}

TEST_F(Core, TheBoardsFinalLoopHaltsWithInterruptsOn)
{
	// The same spin, timer unmasked: inside the final loop it ends the run
	// at once; elsewhere it waits for the interrupt.
	for (bool inside : {true, false}) {
		// Compare is 0x01000000, so the timer would fire about 33.5 million units later, well
		// within the budget given to run.
		load({mtc0(zero, C0_COUNT), lui(t0, 0x0100), mtc0(t0, C0_COMPARE), b(-1), nop()});
		set_status(0x8000 | ST_IE);
		// The b is the fourth word, at kCode + 12. The second range starts at its delay slot, so
		// the branch itself lies outside and the spin is treated as an ordinary wait.
		m.set_final_loop(inside ? kCode + 12 : kCode + 16, 8);
		u64 start = m.instructions();
		EXPECT_EQ(m.run(100000000, 0), ExitReason::Halt) << inside;
		if (inside) {
			EXPECT_EQ(st().pc, kCode + 12);
			EXPECT_EQ(m.instructions() - start, 4u) << "the set-up and the branch";
		} else {
			EXPECT_EQ(st().pc, 0x80000180u) << "the timer interrupt came";
		}
	}
	// The range stays in force until it is replaced, so it is cleared once the cases are done.
	m.set_final_loop(0, 0);
}

TEST_F(Core, TheKernelsPanicLoopEndsTheRunAsAPanic)
{
	// With interrupts on or off, a spin in the panic loop is a panic; the
	// same spin in the board's final loop stays a halt.
	for (u32 status : {0x8000u | ST_IE, 0u}) {
		load({mtc0(zero, C0_COUNT), lui(t0, 0x0100), mtc0(t0, C0_COMPARE), b(-1), nop()});
		set_status(status);
		// The range starts at the b, and with the timer unmasked the spin could still be
		// interrupted. The panic must therefore be reported at once, without waiting for Compare.
		m.set_panic_loop(kCode + 12, 8);
		EXPECT_EQ(m.run(100000000, 0), ExitReason::Panic) << status;
		EXPECT_EQ(st().pc, kCode + 12);
		m.set_panic_loop(0, 0);
	}
	load({mtc0(zero, C0_COUNT), lui(t0, 0x0100), mtc0(t0, C0_COMPARE), b(-1), nop()});
	set_status(0x8000 | ST_IE);
	m.set_final_loop(kCode + 12, 8);
	// This range starts past the five-word program, so the spin matches the final loop alone and
	// the result must be Halt, not Panic.
	m.set_panic_loop(kCode + 32, 8);
	EXPECT_EQ(m.run(100000000, 0), ExitReason::Halt);
	m.set_final_loop(0, 0);
	m.set_panic_loop(0, 0);
	EXPECT_EQ(sim::exit_status(ExitReason::Panic), 8);
}

TEST_F(Core, SpinningOnATimerIsFastForwardedExactly)
{
	// b . with the timer unmasked: skipping iterations must land the
	// interrupt exactly where executing them would.
	load({mtc0(zero, C0_COUNT), lui(t0, 0x0100), mtc0(t0, C0_COMPARE), b(-1), nop()});
	set_status(0x8000 | ST_IE);
	EXPECT_EQ(m.run(100000000, 0), ExitReason::Halt);
	EXPECT_EQ(st().pc, 0x80000180u);
	// When the interrupt comes, 33554433 instructions have run, three of them set-up. The even
	// remainder is whole rounds of b and slot, so EPC is the b itself.
	EXPECT_EQ(st().epc, kCode + 12);
	// 1 for the mtc0, 2 * 0x01000000 units until Count reaches Compare, and 1 for the vector's b:
	// 33554434, as if each round had been executed.
	EXPECT_EQ(m.instructions(), 1u + 2 * 0x01000000u + 1) << "Count = 0 at time 1";
}

// ---------------------------------------------------------------------
// Exceptions.

TEST_F(Core, ExceptionInADelaySlotPointsEpcAtTheBranch)
{
	// The syscall sits in the slot of the b. A return to the slot itself would lose the jump, so
	// EPC has to name the branch and the BD bit tells the handler so.
	load({b(2), syscall(), nop(), nop()});
	EXPECT_EQ(m.run(100, 0), ExitReason::Halt);
	EXPECT_EQ(exccode(), 8u);
	EXPECT_TRUE(st().cause & 0x80000000u) << "BD";
	EXPECT_EQ(st().epc, kCode);
}

TEST_F(Core, ExceptionOutsideADelaySlot)
{
	load({nop(), syscall(), nop()});
	EXPECT_EQ(m.run(100, 0), ExitReason::Halt);
	EXPECT_EQ(exccode(), 8u);
	EXPECT_FALSE(st().cause & 0x80000000u);
	EXPECT_EQ(st().epc, kCode + 4);
}

TEST_F(Core, JumpToAMisalignedAddressFaultsOnTheFetch)
{
	// The target is on the page being run: the fetch must still fault,
	// with EPC and BadVAddr the target and BD clear.
	const u32 target = kCode + 0x22;
	std::vector<u32> p;
	li(p, t9, target);
	p.push_back(jr(t9));
	p.push_back(nop());
	for (int i = 0; i < 16; i++)
		p.push_back(addiu(t0, t0, 1));
	load(p);
	EXPECT_EQ(m.run(100, 0), ExitReason::Halt);
	EXPECT_EQ(exccode(), 4u) << "AdEL";
	EXPECT_EQ(st().epc, target);
	EXPECT_EQ(st().badvaddr, target);
	EXPECT_FALSE(st().cause & 0x80000000u);
	EXPECT_EQ(reg(t0), 0u) << "no instruction at the aligned address ran";
}

TEST_F(Core, TlbExceptionVectors)
{
	// A kuseg page 0x00400000 with entries: even page valid and clean,
	// odd page invalid.
	struct Case {
		// Refill misses go to offset 0 unless EXL is already set; an entry that matches but is
		// invalid or clean goes to 0x180. Code 2 is TLBL, 3 TLBS and 1 Mod.
		u32 status;
		u32 insn;
		u32 addr;
		u32 want_pc, want_code;
		const char *why;
	} cases[] = {
		{0, lw(t1, 0, a0), 0x00800000, 0x80000000, 2, "load miss: refill vector"},
		{0, sw(t1, 0, a0), 0x00800000, 0x80000000, 3, "store miss: refill vector, TLBS"},
		{ST_EXL, lw(t1, 0, a0), 0x00800000, 0x80000180, 2, "miss with EXL set: general vector"},
		{0, lw(t1, 0, a0), 0xC0000000, 0x80000000, 2, "kseg2 miss: refill vector"},
		{0, lw(t1, 0, a0), 0x00401000, 0x80000180, 2, "invalid entry: general vector"},
		{0, sw(t1, 0, a0), 0x00400000, 0x80000180, 1, "store to a clean page: TLB modified"},
	};
	for (const Case &c : cases) {
		// Entry 3 maps the pair at 0x00400000 for ASID 0x42. The even half is frame 0x300 with V
		// set and D clear, so it can be read but not stored to; the odd half is 0, hence invalid.
		sim::cpu_set_tlb(m.cpu(), 3, 0x00400000 | 0x42, (0x300 << 6) | 2, 0, 0);
		std::vector<u32> p;
		// The entry is not global, so EntryHi must hold ASID 0x42 before the access, or the rows
		// about invalid and clean pages would miss and take the refill vector.
		li(p, t0, 0x42);
		p.push_back(mtc0(t0, C0_ENTRYHI));
		li(p, a0, c.addr);
		p.push_back(c.insn);
		p.push_back(b(-1));
		p.push_back(nop());
		load(p);
		set_status(c.status);
		EXPECT_EQ(m.run(100, 0), ExitReason::Halt) << c.why;
		sim::CpuState s = st();
		EXPECT_EQ(s.pc, c.want_pc) << c.why;
		EXPECT_EQ((s.cause >> 2) & 31, c.want_code) << c.why;
		EXPECT_EQ(s.badvaddr, c.addr) << c.why;
		EXPECT_EQ(s.entryhi, (c.addr & 0xFFFFE000u) | 0x42) << c.why << ": VPN2 loaded, ASID kept";
		// Context holds the address bits from 13 up, shifted down by 9: for 0x00401000 the shift
		// gives 0x2008 and the mask leaves 0x2000.
		EXPECT_EQ(s.context & 0x007FFFF0u, (c.addr >> 9) & 0x007FFFF0u) << c.why << ": BadVPN2";
	}
	// The mapped page is readable: load through it.
	m.write_phys(0x300000, "\x11\x22\x33\x44", 4);
	std::vector<u32> p;
	li(p, t0, 0x42);
	p.push_back(mtc0(t0, C0_ENTRYHI));
	li(p, a0, 0x00400000);
	p.push_back(lw(t1, 0, a0));
	p.push_back(b(-1));
	p.push_back(nop());
	load(p);
	set_status(0);
	EXPECT_EQ(m.run(100, 0), ExitReason::Halt);
	EXPECT_EQ(reg(t1), 0x44332211u);
	// pc is on the b after the load, the seventh word, so no exception was taken on the way.
	EXPECT_EQ(st().pc, kCode + 24);
}

TEST_F(Core, ExceptionWithBevSetEndsTheRun)
{
	// With BEV set, the syscall would vector into boot ROM space. The run ends there with its own
	// exit reason and one log line that names the exception code and the faulting address.
	load({syscall()});
	set_status(ST_BEV);
	EXPECT_EQ(m.run(100, 0), ExitReason::BootVector);
	ASSERT_EQ(logs.size(), 1u);
	EXPECT_NE(logs[0].find("code 8"), std::string::npos) << logs[0];
	EXPECT_NE(logs[0].find("0x80001000"), std::string::npos) << logs[0];
}

TEST_F(Core, ResetStateFaultsToBootVector)
{
	m.reset();
	EXPECT_EQ(st().pc, 0xBFC00000u);
	// 4 is ERL, which a reset sets together with BEV.
	EXPECT_EQ(st().status & (ST_BEV | 4), ST_BEV | 4);
	EXPECT_EQ(m.run(10, 0), ExitReason::BootVector) << "nothing backs the boot vector";
}

TEST_F(Core, BusErrorOnUnbackedPhysicalMemory)
{
	// 0xA4000000 is in kseg1, which bypasses the TLB, so the access gets as far as the physical
	// address and fails there. A bad load or store reports itself in EPC; a bad fetch reports the
	// target, because the jr has already completed.
	struct Case {
		std::vector<u32> prog;
		u32 code;
		u32 epc;
		const char *why;
	} cases[] = {
		{{lui(a0, 0xA400), lw(t0, 0, a0), b(-1), nop()}, 7, kCode + 4, "load beyond RAM: DBE"},
		{{lui(a0, 0xA400), sw(t0, 0, a0), b(-1), nop()}, 7, kCode + 4, "store beyond RAM: DBE"},
		{{lui(a0, 0xA400), jr(a0), nop()}, 6, 0xA4000000, "fetch beyond RAM: IBE"},
	};
	for (const Case &c : cases) {
		load(c.prog);
		set_status(0);
		EXPECT_EQ(m.run(100, 0), ExitReason::Halt) << c.why;
		EXPECT_EQ(exccode(), c.code) << c.why;
		EXPECT_EQ(st().epc, c.epc) << c.why;
	}
}

TEST_F(Core, AddressErrors)
{
	struct Case {
		u32 status;
		std::vector<u32> prog;
		u32 code, badvaddr;
		const char *why;
	} cases[] = {
		{0, {addiu(a0, zero, 0x1001), lw(t0, 0, a0), nop()}, 4, 0x1001, "misaligned load"},
		{0, {addiu(a0, zero, 0x1002), sw(t0, 0, a0), nop()}, 5, 0x1002, "misaligned store"},
		{0, {lui(a0, 0x8000), ori(a0, a0, 0x2002), jr(a0), nop()}, 4, 0x80002002, "misaligned fetch"},
	};
	for (const Case &c : cases) {
		// Maps the pages at 0 and 0x1000 as valid and writable, so the low addresses in the table
		// are wrong in their alignment and nothing else.
		sim::cpu_set_tlb(m.cpu(), 0, 0, (1 << 6) | 6, (1 << 6) | 6, 0);
		load(c.prog);
		set_status(c.status);
		EXPECT_EQ(m.run(100, 0), ExitReason::Halt) << c.why;
		EXPECT_EQ(exccode(), c.code) << c.why;
		EXPECT_EQ(st().badvaddr, c.badvaddr) << c.why;
	}
}

TEST_F(Core, UserModeRestrictions)
{
	// User code at 0x00400000 (physical 0x00100000).
	sim::cpu_set_tlb(m.cpu(), 0, 0x00400000, (0x100 << 6) | 6, (0x101 << 6) | 6, 0);
	// ce is the coprocessor number that Cause reports in bits 29..28 with a coprocessor unusable
	// exception, code 11. The reserved instruction rows expect it to be 0.
	struct Case {
		u32 insn;
		u32 code, ce;
		const char *why;
	} cases[] = {
		{mfc0(t0, C0_STATUS), 11, 0, "mfc0 in user mode: CpU 0"},
		{eret(), 11, 0, "eret in user mode: CpU 0"},
		{0x44000000, 11, 1, "cop1: CpU 1"},
		{0xC4000000, 11, 1, "lwc1: CpU 1"},
		{0x48000000, 11, 2, "cop2: CpU 2"},
		{0x7C03E83B, 10, 0, "rdhwr: reserved instruction"},
		{0x7C08F03B, 10, 0, "rdhwr $30 without --icount: reserved instruction"},
		{0x7C000420, 10, 0, "seb: reserved instruction"},
		{lw(t0, 0, a0), 4, 0, "load of a kernel address: AdEL"},
	};
	for (const Case &c : cases) {
		std::vector<u32> p;
		// Takes two words, which puts the tested instruction at 0x00400008, the EPC expected
		// below. The last row also uses a0 as its kernel address.
		li(p, a0, 0x80000000);
		p.push_back(c.insn);
		p.push_back(nop());
		put(0x100000, p);
		m.set_pc(0x00400000);
		// Each case ends with EXL set by the exception, and EXL means kernel mode whatever UM
		// says. Writing UM alone puts the next case back in user mode.
		set_status(ST_UM);
		EXPECT_EQ(m.run(100, 0), ExitReason::Halt) << c.why;
		EXPECT_EQ(exccode(), c.code) << c.why;
		EXPECT_EQ((st().cause >> 28) & 3, c.ce) << c.why;
		EXPECT_EQ(st().epc, 0x00400008u) << c.why;
	}
}

TEST_F(Core, EretClearsTheLinkBit)
{
	// The first pair shows that sc works when the link is held. The final ll sets the link again,
	// so that eret has something to clear.
	std::vector<u32> p = {
		lui(a0, 0x8000),
		ori(a0, a0, 0x2000),
		i_type(0x30, a0, t0, 0),  // ll t0, 0(a0)
		addiu(t1, zero, 5),
		i_type(0x38, a0, t1, 0),  // sc t1, 0(a0): succeeds
		i_type(0x30, a0, t0, 0),
	};
	// Word 13 is the second sc. EPC points past word 12, the addiu t2, so t2 stays 0 only if eret
	// jumps at once.
	li(p, t3, kCode + 4 * 13);
	p.push_back(mtc0(t3, C0_EPC));
	// EXL set with ERL clear makes eret return through EPC and drop EXL.
	p.push_back(addiu(t3, zero, ST_EXL));
	p.push_back(mtc0(t3, C0_STATUS));
	p.push_back(eret());
	p.push_back(addiu(t2, zero, 9));  // skipped: eret has no delay slot
	p.push_back(i_type(0x38, a0, t4, 0));  // sc t4: fails after eret
	p.push_back(b(-1));
	p.push_back(nop());
	load(p);
	EXPECT_EQ(m.run(100, 0), ExitReason::Halt);
	EXPECT_EQ(reg(t1), 1u);
	EXPECT_EQ(reg(t4), 0u);
	EXPECT_EQ(reg(t2), 0u);
	u32 w;
	// Had the second sc succeeded, it would have stored t4's 0 over the 5 and left 1 in t4.
	m.read_phys(0x2000, &w, 4);
	EXPECT_EQ(w, 5u);
}

// ---------------------------------------------------------------------
// Decoded code.

TEST_F(Core, StoreOverCodeIsSeenOnTheNextExecution)
{
	// The program rewrites its own "addiu t0, t0, 1" into "addiu t0, t0,
	// 100" after running it once.
	std::vector<u32> p;
	// Eight words come before the patched instruction: two for each li, the addiu and three nops.
	li(p, a0, kCode + 4 * 8);
	li(p, a1, addiu(t0, t0, 100));
	p.push_back(addiu(t2, zero, 2));
	p.push_back(nop());
	p.push_back(nop());
	p.push_back(nop());
	// kCode + 32: the patched instruction
	p.push_back(addiu(t0, t0, 1));
	// The store lands on an instruction that has already run once, and no cache instruction
	// follows. The second pass must pick up the new word, giving 1 + 100 = 101.
	p.push_back(sw(a1, 0, a0));
	p.push_back(addiu(t2, t2, -1));
	p.push_back(bne(t2, zero, -4));
	p.push_back(nop());
	p.push_back(b(-1));
	p.push_back(nop());
	load(p);
	EXPECT_EQ(m.run(1000, 0), ExitReason::Halt);
	EXPECT_EQ(reg(t0), 101u);
}

TEST_F(Core, WritePhysInvalidatesDecodedCode)
{
	load({addiu(t0, zero, 1), b(-1), nop()});
	EXPECT_EQ(m.run(100, 0), ExitReason::Halt);
	EXPECT_EQ(reg(t0), 1u);
	// Written from the host over a program that has just run at the same address. If its old
	// decoding were kept, t0 would come out as 1 again.
	load({addiu(t0, zero, 2), b(-1), nop()});
	EXPECT_EQ(m.run(100, 0), ExitReason::Halt);
	EXPECT_EQ(reg(t0), 2u);
}

TEST_F(Core, UnalignedWordAccess)
{
	m.write_phys(0x2000, "\x00\x11\x22\x33\x44\x55\x66\x77", 8);
	// The lwr at offset 1 fills the low three bytes of t0 with 11 22 33, and the lwl at offset 4
	// puts 44 on top. The swr writes the low half of t1 to bytes 6 and 7; the swl writes the top
	// half of t2 to bytes 1 and 0, AA at the higher address.
	load({lui(a0, 0x8000), ori(a0, a0, 0x2000), lwr(t0, 1, a0), lwl(t0, 4, a0), addiu(t1, zero, -1),
	      swr(t1, 6, a0), lui(t2, 0xAABB), swl(t2, 1, a0), b(-1), nop()});
	EXPECT_EQ(m.run(100, 0), ExitReason::Halt);
	EXPECT_EQ(reg(t0), 0x44332211u);
	u8 buf[8];
	m.read_phys(0x2000, buf, 8);
	const u8 want[8] = {0xBB, 0xAA, 0x22, 0x33, 0x44, 0x55, 0xFF, 0xFF};
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(buf[i], want[i]) << "byte " << i;
}

TEST_F(Core, BranchLikelyNullifiesItsSlotWhenNotTaken)
{
	// t0 is 1, so the beql is not taken and the bnel is. The bnel's offset of 2 counts from its
	// slot and lands on the b, passing over the addiu t3.
	load({addiu(t0, zero, 1), beql(t0, zero, 3), addiu(t1, zero, 5), bnel(t0, zero, 2),
	      addiu(t2, zero, 6), addiu(t3, zero, 7), b(-1), nop()});
	EXPECT_EQ(m.run(100, 0), ExitReason::Halt);
	EXPECT_EQ(reg(t1), 0u) << "not-taken likely branch skips its slot";
	EXPECT_EQ(reg(t2), 6u) << "taken likely branch runs its slot";
	EXPECT_EQ(reg(t3), 0u) << "taken branch skipped it";
}

TEST_F(Core, ProbeRegisters)
{
	load({mfc0(t0, C0_PRID), mfc0(t1, C0_CONFIG), mfc0(t2, C0_CONFIG, 1), b(-1), nop()});
	EXPECT_EQ(m.run(100, 0), ExitReason::Halt);
	EXPECT_EQ(reg(t0), 0x0001800Au);
	// The low three bits, the kseg0 cache mode, are left out of the comparison. The top bit says
	// that Config1 can be read, and the 0x80 is the field for a standard TLB.
	EXPECT_EQ(reg(t1) & 0xFFFFFFF8u, 0x80000080u);
	u32 c1 = reg(t2);
	EXPECT_EQ((c1 >> 25) & 63, 15u) << "16 TLB entries";
	// Sets are encoded as a power of two times 64, so a field of 1 gives 128. With the 16-byte
	// lines and 4 ways checked below, that is an 8 KiB instruction cache.
	EXPECT_EQ(32u << (((c1 >> 22) & 7) + 1) & 0xFFFF, 128u) << "icache sets";
	EXPECT_EQ(2u << ((c1 >> 19) & 7), 16u);
	EXPECT_EQ(1 + ((c1 >> 16) & 7), 4u);
	EXPECT_EQ((32u << (((c1 >> 13) & 7) + 1)) * (2u << ((c1 >> 10) & 7)) * (1 + ((c1 >> 7) & 7)),
		  2048u) << "2 KiB data cache";
	EXPECT_EQ(c1 & 0x8000003Fu, 0x8u) << "watch registers only";
}

TEST_F(Core, DumpStateNamesEveryRegister)
{
	m.set_pc(kCode);
	std::string d = m.dump_state();
	for (const char *name : {"cpu.zero = 0x", "cpu.ra = 0x", "cpu.pc = 0x80001000",
				 "cpu.prid = 0x0001800a", "cpu.watchhi = 0x", "tlb[15] = hi 0x"})
		EXPECT_NE(d.find(name), std::string::npos) << name;
}

// ---------------------------------------------------------------------
// TLB instructions, watches, debugger views.

TEST_F(Core, TlbProbeReadAndRandomWrite)
{
	std::vector<u32> p;
	// Entry 4: VPN2 0x00600000 ASID 7, lo0 global, lo1 not: G is the AND.
	li(p, t0, 0x00600007);
	p.push_back(mtc0(t0, C0_ENTRYHI));
	li(p, t1, (0x123 << 6) | 7);
	p.push_back(mtc0(t1, C0_ENTRYLO0));
	li(p, t1, (0x124 << 6) | 6);
	p.push_back(mtc0(t1, C0_ENTRYLO1));
	p.push_back(addiu(t2, zero, 4));
	p.push_back(mtc0(t2, C0_INDEX));
	p.push_back(tlbwi());
	// Index is zeroed so that the 4 read back can come only from the probe.
	p.push_back(mtc0(zero, C0_INDEX));
	p.push_back(tlbp());
	p.push_back(mfc0(s0, C0_INDEX));          // 4: found
	li(p, t0, 0x00600008);                    // other ASID, not global
	p.push_back(mtc0(t0, C0_ENTRYHI));
	p.push_back(tlbp());
	p.push_back(mfc0(s1, C0_INDEX));          // P set: miss
	// The failed probe has overwritten Index, so it must name entry 4 again before the tlbr.
	p.push_back(mtc0(t2, C0_INDEX));
	p.push_back(tlbr());
	p.push_back(mfc0(s2, C0_ENTRYHI));
	p.push_back(mfc0(s3, C0_ENTRYLO0));
	p.push_back(mfc0(s4, C0_ENTRYLO1));
	p.push_back(addiu(t3, zero, 10));
	p.push_back(mtc0(t3, C0_WIRED));
	// Writes what the tlbr has just loaded, so the new entry is a copy of entry 4. That is why the
	// scan below looks for the same hi value and skips index 4.
	p.push_back(tlbwr());                     // lands in 10..15
	p.push_back(b(-1));
	p.push_back(nop());
	load(p);
	EXPECT_EQ(m.run(1000, 0), ExitReason::Halt);
	EXPECT_EQ(reg(s0), 4u);
	EXPECT_EQ(reg(s1) & 0x80000000u, 0x80000000u);
	EXPECT_EQ(reg(s2), 0x00600007u) << "tlbr loads EntryHi with the entry's ASID";
	EXPECT_EQ(reg(s3), (0x123u << 6) | 6) << "G is cleared: lo1 was not global";
	EXPECT_EQ(reg(s4), (0x124u << 6) | 6);
	int found = -1;
	for (int i = 0; i < 16; i++)
		if (m.cpu().tlb[i].hi == 0x00600007u && i != 4)
			found = i;
	EXPECT_EQ(found, 15) << "Random is 15 right after a Wired write";
}

TEST_F(Core, DataWatchRaisesCode23)
{
	std::vector<u32> p;
	li(p, t0, 0x2008 | 2);  // watch loads at physical-alias 0x2008 (virtual)
	p.push_back(lui(t1, 0x4000));  // G
	p.push_back(mtc0(t1, C0_WATCHHI));
	li(p, a0, 0x80002000);
	li(p, t0, 0x80002008 | 2);
	// The low bits of WatchLo choose the accesses: 1 stores, 2 loads, 4 fetches. The G bit in
	// WatchHi above makes the match ignore the ASID.
	p.push_back(mtc0(t0, C0_WATCHLO));
	p.push_back(lw(t2, 0, a0));  // no match
	p.push_back(sw(t2, 8, a0));  // store: not watched
	p.push_back(lw(t3, 12, a0)); // same doubleword: match
	p.push_back(nop());
	load(p);
	EXPECT_EQ(m.run(1000, 0), ExitReason::Halt);
	EXPECT_EQ(exccode(), 23u);
	// Word 11 is the load at offset 12, address 0x8000200C. The match ignores the low three
	// address bits, so it falls in the doubleword watched at 0x80002008.
	EXPECT_EQ(st().epc, kCode + 4 * 11);
	EXPECT_EQ(st().watchhi & 7, 2u) << "R recorded";
}

TEST_F(Core, BreakpointAndStep)
{
	load({addiu(t0, zero, 1), addiu(t1, zero, 2), b(1), addiu(t2, zero, 3), nop(),
	      addiu(t3, zero, 4), b(-1), nop()});
	// kCode + 20 is the addiu t3. The b before it jumps to the nop ahead of it, so the stop is
	// reached after a taken branch.
	m.add_breakpoint(kCode + 20);
	EXPECT_EQ(m.run(1000, 0), ExitReason::Breakpoint);
	EXPECT_EQ(st().pc, kCode + 20);
	EXPECT_EQ(reg(t3), 0u) << "stopped before the instruction";
	EXPECT_EQ(reg(t2), 3u);
	m.remove_breakpoint(kCode + 20);
	// A completed single step reports the same exit reason as a breakpoint, although the
	// breakpoint has been removed.
	EXPECT_EQ(m.step(), ExitReason::Breakpoint);
	EXPECT_EQ(reg(t3), 4u);
	EXPECT_EQ(st().pc, kCode + 24);
	// Stepping a branch stops on its delay slot, the next step finishes it.
	load({b(2), addiu(t4, zero, 5), nop(), nop(), b(-1), nop()});
	EXPECT_EQ(m.step(), ExitReason::Breakpoint);
	EXPECT_EQ(st().pc, kCode + 4);
	EXPECT_EQ(m.step(), ExitReason::Breakpoint);
	EXPECT_EQ(reg(t4), 5u);
	EXPECT_EQ(st().pc, kCode + 12);
}

TEST_F(Core, DebuggerMemoryViews)
{
	// Maps 0x00400000 to physical 0x300000 and leaves the odd page invalid. The same word can then
	// be reached by its mapped, physical and kseg0 addresses.
	sim::cpu_set_tlb(m.cpu(), 2, 0x00400000, (0x300 << 6) | 6, 0, 0);
	u32 w = 0xCAFEF00D;
	EXPECT_TRUE(m.write_virt(0x00400010, &w, 4));
	u32 r = 0;
	EXPECT_TRUE(m.read_phys(0x300010, &r, 4));
	EXPECT_EQ(r, w);
	r = 0;
	EXPECT_TRUE(m.read_virt(0x80300010, &r, 4)) << "kseg0 alias";
	EXPECT_EQ(r, w);
	// A debugger access that cannot be translated returns false.
	EXPECT_FALSE(m.read_virt(0x00401000, &r, 4)) << "invalid half of the pair";
	EXPECT_FALSE(m.read_virt(0xA4000000, &r, 4)) << "beyond RAM";
}

TEST_F(Core, ArithmeticCorners)
{
	std::vector<u32> p;
	li(p, t0, 0x7FFFFFFF);
	p.push_back(addiu(t1, zero, 1));
	// The quotient of a division by zero is not checked, just that no exception comes. The divu
	// that follows overwrites LO, so s0 is 0x7FFFFFFF / 1.
	p.push_back(r_type(t0, zero, 0, 0, 0x1A));  // div t0 / 0: no trap
	p.push_back(r_type(t0, t1, 0, 0, 0x1B));    // divu
	p.push_back(r_type(0, 0, s0, 0, 0x12));     // mflo s0
	p.push_back(add(t2, t0, t1));               // overflow
	p.push_back(nop());
	load(p);
	EXPECT_EQ(m.run(1000, 0), ExitReason::Halt);
	EXPECT_EQ(exccode(), 12u);
	EXPECT_EQ(st().epc, kCode + 4 * 6);
	EXPECT_EQ(reg(s0), 0x7FFFFFFFu);
	EXPECT_EQ(reg(t2), 0u) << "no write on overflow";
}

// A user program that walks more pages than the TLB holds, refilled by a
// handler in the style of the kernel's (Context-indexed page table), with
// system calls in between: the whole exception round trip.
TEST_F(Core, UserProgramWithRefillsAndSyscalls)
{
	// 64 pages make 32 pairs, and the code needs one more, against 16 TLB entries. Each round
	// therefore has to refill.
	const u32 rounds = 100, pages = 64;
	// One 16-byte slot for each pair of pages, laid out as Context indexes it: 0x10000000 >> 13 is
	// 0x8000, times 16 is 0x80000, so its slot is at physical 0x880000.
	auto pte_slot = [](u32 va) { return 0x800000 + ((va >> 13) << 4); };
	// An EntryLo value: frame number, cache mode 3, and the dirty and valid bits, so that the
	// pages can be written.
	auto lo = [](u32 pa) { return ((pa >> 12) << 6) | (3 << 3) | 6; };
	auto map_pair = [&](u32 va, u32 pa0, u32 pa1) {
		u32 e[3] = {lo(pa0), 0, lo(pa1)};
		// The two EntryLo words go at offsets 0 and 8 of the slot, where the refill handler loads
		// them.
		put(pte_slot(va), {e[0], e[1], e[2]});
	};
	map_pair(0x00400000, 0x100000, 0x101000);
	for (u32 i = 0; i < pages; i += 2)
		map_pair(0x10000000 + i * 0x1000, 0x200000 + i * 0x1000, 0x201000 + i * 0x1000);
	// Replaces the spin at the refill vector. Context already holds the address of the slot, and
	// k0 and k1 are the sole registers changed, so the user program does not notice the refill.
	put(0x000, {mfc0(k0, C0_CONTEXT), lw(k1, 0, k0), mtc0(k1, C0_ENTRYLO0), lw(k1, 8, k0),
		    mtc0(k1, C0_ENTRYLO1), tlbwr(), eret()});
	// Replaces the spin at the general vector. EPC names the syscall, so it is moved on by 4, or
	// eret would run the syscall again without end. v0 counts the calls.
	put(0x180, {mfc0(k0, C0_EPC), addiu(k0, k0, 4), mtc0(k0, C0_EPC), addiu(v0, v0, 1), eret()});

	std::vector<u32> u;
	li(u, s3, rounds);
	// outer:
	li(u, s0, 0x10000000);
	u.push_back(addiu(s1, zero, pages));
	// inner:
	u.push_back(sw(s1, 0, s0));
	u.push_back(lw(t0, 0, s0));
	u.push_back(addu(s2, s2, t0));
	u.push_back(addiu(s1, s1, -1));
	// From the slot, five words back is the sw at inner. The slot moves s0 to the next page.
	u.push_back(bne(s1, zero, -5));
	u.push_back(addiu(s0, s0, 0x1000));
	u.push_back(syscall());
	u.push_back(addiu(s3, s3, -1));
	// Twelve words back from the slot is the li of s0 at outer, so each round starts again from
	// the first page.
	u.push_back(bne(s3, zero, -12));
	u.push_back(nop());
	u.push_back(b(-1));
	u.push_back(nop());
	put(0x100000, u);

	std::vector<u32> k;
	li(k, t0, 0x80800000);
	// Sets the base of the page table; the hardware fills in the bits below it on a miss. The base
	// is the kseg0 alias of physical 0x800000, so the handler's own loads cannot miss.
	k.push_back(mtc0(t0, C0_CONTEXT));
	li(k, t0, 0x00400000);
	k.push_back(mtc0(t0, C0_EPC));
	// UM with EXL still set keeps the core in kernel mode for the next fetch. The eret then clears
	// EXL, and that is what enters user mode.
	k.push_back(addiu(t0, zero, ST_UM | ST_EXL));
	k.push_back(mtc0(t0, C0_STATUS));
	k.push_back(eret());
	load(k);
	EXPECT_EQ(m.run(100000000, 0), ExitReason::Halt);
	EXPECT_EQ(st().pc, 0x00400000u + 4 * 15) << "ends on the user b .";
	EXPECT_EQ(reg(v0), rounds) << "one system call per round";
	// A round stores and reads back 64 down to 1, which sums to 2080. The total of 208000 would be
	// off if a refill mapped a page wrongly or damaged a register.
	EXPECT_EQ(reg(s2), rounds * (pages * (pages + 1) / 2));
}

TEST_F(Core, InstructionWatch)
{
	std::vector<u32> p;
	p.push_back(lui(t1, 0x4000));
	p.push_back(mtc0(t1, C0_WATCHHI));
	// The 4 selects fetches. Word 8 is at a multiple of 8, so the watched doubleword starts there
	// and word 7, the addiu t4, lies just outside it.
	li(p, t0, (kCode + 4 * 8) | 4);
	p.push_back(mtc0(t0, C0_WATCHLO));
	p.push_back(addiu(t2, zero, 1));
	p.push_back(addiu(t3, zero, 1));
	p.push_back(addiu(t4, zero, 1));  // kCode + 28: not yet
	p.push_back(addiu(t5, zero, 1));  // kCode + 32: watched
	p.push_back(nop());
	load(p);
	EXPECT_EQ(m.run(1000, 0), ExitReason::Halt);
	EXPECT_EQ(exccode(), 23u);
	EXPECT_EQ(st().epc, kCode + 32);
	EXPECT_EQ(reg(t4), 1u);
	EXPECT_EQ(reg(t5), 0u) << "the watched instruction does not run";
}

}  // namespace
