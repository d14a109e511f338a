// Throughput check of the core: a loop of ALU, load/store and branch
// instructions run through the TLB in user mode (kuseg), then the same loop
// in kseg0. Prints guest instructions per second for each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "machine.h"
#include "mips_asm.h"

using namespace simtest;
using sim::u64;

namespace {

void put(sim::Machine &m, u32 pa, const std::vector<u32> &prog)
{
	m.write_phys(pa, prog.data(), (u32)(prog.size() * 4));
}

std::vector<u32> loop_body(u32 iterations)
{
	std::vector<u32> p;
	li(p, t0, iterations);
	li(p, a0, 0x10000000);  // data page (mapped) or patched below
	p.push_back(addiu(t2, zero, 3));
	// loop:
	p.push_back(lw(t1, 0, a0));
	p.push_back(addu(t1, t1, t2));
	p.push_back(sw(t1, 4, a0));
	p.push_back(xor_(t3, t1, t0));
	p.push_back(lw(t4, 4, a0));
	p.push_back(addiu(t0, t0, -1));
	p.push_back(bne(t0, zero, -7));
	p.push_back(sw(t3, 8, a0));
	p.push_back(b(-1));  // b . : halts (interrupts are off)
	p.push_back(nop());
	return p;
}

double measure(sim::Machine &m, const char *what)
{
	auto t0c = std::chrono::steady_clock::now();
	u64 before = m.instructions();
	sim::ExitReason r = m.run(2000000000ull, 0);
	u64 n = m.instructions() - before;
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0c).count();
	double ips = n / s;
	printf("%-34s %11llu instructions in %.3f s: %.1f M instructions/s (exit %d)\n", what,
	       (unsigned long long)n, s, ips / 1e6, (int)r);
	return ips;
}

}  // namespace

int main(int argc, char **argv)
{
	u32 iters = argc > 1 ? (u32)strtoul(argv[1], nullptr, 0) : 50000000;

	// User-mode loop at 0x00400000 (physical 0x00100000), data at
	// 0x10000000 (physical 0x00200000), set up by kernel code at
	// 0x80001000 that writes the two TLB entries and erets to it.
	{
		auto m = sim::Machine::create({});
		std::vector<u32> k;
		k.push_back(mtc0(zero, C0_STATUS));
		li(k, t0, 0x00400000);
		k.push_back(mtc0(t0, C0_ENTRYHI));
		li(k, t0, ((0x00100000 >> 12) << 6) | (3 << 3) | 7);
		k.push_back(mtc0(t0, C0_ENTRYLO0));
		k.push_back(mtc0(zero, C0_ENTRYLO1));
		k.push_back(mtc0(zero, C0_INDEX));
		k.push_back(tlbwi());
		li(k, t0, 0x10000000);
		k.push_back(mtc0(t0, C0_ENTRYHI));
		li(k, t0, ((0x00200000 >> 12) << 6) | (3 << 3) | 7);
		k.push_back(mtc0(t0, C0_ENTRYLO0));
		k.push_back(addiu(t0, zero, 1));
		k.push_back(mtc0(t0, C0_INDEX));
		k.push_back(tlbwi());
		k.push_back(mtc0(zero, C0_ENTRYHI));
		li(k, t0, 0x00400000);
		k.push_back(mtc0(t0, C0_EPC));
		k.push_back(addiu(t0, zero, 0x12));  // UM | EXL
		k.push_back(mtc0(t0, C0_STATUS));
		k.push_back(eret());
		put(*m, 0x1000, k);
		put(*m, 0x100000, loop_body(iters));
		m->set_pc(0x80001000);
		measure(*m, "TLB-mapped user loop (kuseg):");
	}
	{
		auto m = sim::Machine::create({});
		std::vector<u32> k;
		k.push_back(mtc0(zero, C0_STATUS));
		std::vector<u32> body = loop_body(iters);
		body[2] = lui(a0, 0x8020);
		body[3] = ori(a0, a0, 0);
		k.insert(k.end(), body.begin(), body.end());
		put(*m, 0x1000, k);
		m->set_pc(0x80001000);
		measure(*m, "kseg0 kernel loop:");
	}
	return 0;
}
