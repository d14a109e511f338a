// The interpreter's coprocessor 0: the exceptions it raises, its registers
// and the instructions that reach them (TLB access, eret, wait, cache), the
// interrupt lines, and the core's reset.
#include <cstdio>
#include <cstring>

#include "cpu.h"
#include "cpu_internal.h"
#include "machine_impl.h"

// Each instruction handler either completes and advances or replaces pc, or raises an exception
// and returns with pc already at the vector. The cpu_raise_* helpers set what an exception reports
// and pass through cpu_raise, which enters exception level and reselects the mode's translation
// tables. Count and Random are computed from now() against stored bases, so writes move the base
// instead of updating a counter. Writes that can make an interrupt deliverable or move the timer
// end the slice through request_exit().
#define unlikely(x) __builtin_expect(!!(x), 0)

namespace sim {

namespace {

inline u32 ip_bits(const Cpu &c) { return cpu_read_cause(c) & 0xFF00; }

// A CP0 instruction in user mode needs Status.CU0.
inline bool cp0_usable(Cpu &c)
{
	// Kernel mode passes whatever CU0 says. On false the exception is already raised, so the
	// caller must return without touching pc.
	if (unlikely(c.user) && !(c.status & ST_CU0)) {
		cpu_raise_cpu(c, 0);
		return false;
	}
	return true;
}

// ---------------------------------------------------------------------
// CP0 register access.

u32 mfc0(Cpu &c, unsigned reg, unsigned sel)
{
	if (sel != 0) {
		if (reg == 16 && sel == 1)
			return kConfig1;
		return 0;
	}
	switch (reg) {
	case 0: return c.index;
	case 1: return cpu_read_random(c, true);
	case 2: return c.entrylo0;
	case 3: return c.entrylo1;
	case 4: return c.context;
	case 5: return c.pagemask;
	case 6: return c.wired;
	case 8: return c.badvaddr;
	case 9: return cpu_read_count(c);
	case 10: return c.entryhi;
	case 11: return c.compare;
	case 12: return c.status;
	case 13: return cpu_read_cause(c);
	case 14: return c.epc;
	case 15: return kPrid;
	case 16: return c.config;
	case 18: return c.watchlo;
	case 19: return c.watchhi;
	case 28: return c.taglo;
	case 29: return c.taghi;
	case 30: return c.errorepc;
	default: return 0;
	}
}

void mtc0(Cpu &c, unsigned reg, unsigned sel, u32 v)
{
	if (sel != 0)
		return;
	switch (reg) {
	// Bit 31, the probe-failure flag, survives a write: after a failed tlbp, writing 5 gives
	// 0x80000005.
	case 0: c.index = (c.index & 0x80000000u) | (v & 15); break;
	case 2: c.entrylo0 = v & 0x03FFFFFFu; break;
	case 3: c.entrylo1 = v & 0x03FFFFFFu; break;
	case 4: c.context = (c.context & 0x007FFFF0u) | (v & 0xFF800000u); break;
	case 5: c.pagemask = v & 0x01FFE000u; break;
	case 6: cpu_write_wired(c, v); break;
	case 9: cpu_write_count(c, v); break;
	case 10: cpu_write_entryhi(c, v); break;
	case 11: cpu_write_compare(c, v); break;
	case 12: cpu_write_status(c, v); break;
	case 13:
		c.cause = (c.cause & ~CA_WRITABLE) | (v & CA_WRITABLE);
		// Setting IP1-0 may make a software interrupt ready, so the slice ends here.
		c.request_exit();
		break;
	case 14: c.epc = v; break;
	case 16: c.config = kConfigFixed | (v & 7); break;
	case 18: cpu_write_watch(c, v, c.watchhi); break;
	case 19: cpu_write_watch(c, c.watchlo, v); break;
	case 28: c.taglo = v; break;
	case 29: c.taghi = v; break;
	case 30: c.errorepc = v; break;
	default: break;
	}
}

}  // namespace

// ---------------------------------------------------------------------
// Exceptions.

void cpu_raise(Cpu &c, u32 code, u32 offset)
{
	u32 st = c.status;
	// With EXL already set, EPC and BD keep describing the first exception, which is where the
	// outer eret must return.
	if (!(st & ST_EXL)) {
		if (c.in_delay) {
			// EPC names the branch so that it runs again with its slot: a fault in the slot at
			// 0x80001004 gives 0x80001000.
			c.epc = c.pc - 4;
			c.cause |= CA_BD;
		} else {
			c.epc = c.pc;
			c.cause &= ~CA_BD;
		}
	} else if (offset == 0) {
		offset = 0x180;  // nested TLB misses use the general vector
	}
	// Clears ExcCode and the coprocessor number, then places the code at bit 2: code 11 becomes
	// 0x2C.
	c.cause = (c.cause & ~(0x7Cu | (3u << 28))) | (code << 2);
	c.status = st | ST_EXL;
	c.llbit = false;
	c.in_delay = false;
	c.pending = false;
	c.waiting = false;
	if (st & ST_BEV) {
		c.pc = offset == 0 ? 0xBFC00200u : 0xBFC00380u;
		char buf[160];
		snprintf(buf, sizeof buf,
			 "exception while Status.BEV is set: code %u, epc 0x%08x, badvaddr 0x%08x",
			 code, c.epc, c.badvaddr);
		c.m->log(buf);
		c.m->stop(ExitReason::BootVector);
	} else {
		c.pc = 0x80000000u + offset;
	}
	cpu_update_mode(c);
}

void cpu_raise_cpu(Cpu &c, u32 unit)
{
	cpu_raise(c, EXC_CPU);
	// Must follow cpu_raise, which clears these two bits.
	c.cause |= unit << 28;
}

void cpu_raise_addr(Cpu &c, u32 code, u32 va)
{
	// Counted before cpu_raise, which sets EXL and so turns c.user off.
	c.address_errors[c.user ? 1 : 0]++;
	c.badvaddr = va;
	cpu_raise(c, code);
}

void cpu_raise_tlb(Cpu &c, u32 code, u32 va, bool refill)
{
	c.badvaddr = va;
	// Moves va bits 31-13 to bits 22-4 below the page table base: va 0x00403ABC contributes
	// 0x2010, and EntryHi gets 0x00402000 with the current ASID kept.
	c.context = (c.context & 0xFF800000u) | ((va >> 9) & 0x007FFFF0u);
	c.entryhi = (va & 0xFFFFE000u) | (c.entryhi & 0xFF);
	cpu_raise(c, code, refill ? 0 : 0x180);
}

// ---------------------------------------------------------------------
// The CP0 instructions.

#define H(name) void name(Cpu &c, const DInsn &d)
#define RS c.r[d.rs]
#define RT c.r[d.rt]
#define NEXT c.pc += 4

H(op_mfc0)
{
	if (!cp0_usable(c))
		return;
	RT = mfc0(c, d.rd, d.sa);
	NEXT;
}
H(op_mtc0)
{
	if (!cp0_usable(c))
		return;
	u32 v = RT;
	NEXT;  // before the write: a write may end the slice or change mode
	mtc0(c, d.rd, d.sa, v);
}

H(op_tlbwi)
{
	if (!cp0_usable(c))
		return;
	(void)d;
	cpu_tlb_write(c, c.index & 15);
	NEXT;
}
H(op_tlbwr)
{
	if (!cp0_usable(c))
		return;
	(void)d;
	cpu_tlb_write(c, cpu_read_random(c, true));
	NEXT;
}
H(op_tlbr)
{
	if (!cp0_usable(c))
		return;
	(void)d;
	const TlbEntry &e = c.tlb[c.index & 15];
	c.entrylo0 = e.lo0;
	c.entrylo1 = e.lo1;
	c.pagemask = e.mask;
	NEXT;
	// This also replaces the current ASID with the entry's, so pc is advanced first.
	cpu_write_entryhi(c, e.hi);
}
H(op_tlbp)
{
	if (!cp0_usable(c))
		return;
	(void)d;
	u32 hi = c.entryhi;
	u32 idx = 0x80000000u;
	for (unsigned i = 0; i < 16; i++) {
		const TlbEntry &e = c.tlb[i];
		// Page bits compare under the entry's own mask, and the ASID counts only for non-global
		// entries. The lowest matching index wins; without a match bit 31 stays set.
		if (((hi ^ e.hi) & e.vmask) == 0 && (e.g || ((hi ^ e.hi) & 0xFF) == 0)) {
			idx = i;
			break;
		}
	}
	c.index = idx;
	NEXT;
}
H(op_eret)
{
	if (!cp0_usable(c))
		return;
	(void)d;
	// ERL takes precedence: with both bits set, this return goes to ErrorEPC and leaves EXL set.
	if (c.status & ST_ERL) {
		c.pc = c.errorepc;
		c.status &= ~ST_ERL;
		cpu_flush_kernel(c);
	} else {
		c.pc = c.epc;
		c.status &= ~ST_EXL;
	}
	c.llbit = false;
	cpu_update_mode(c);
	c.request_exit();
}
H(op_wait)
{
	if (!cp0_usable(c))
		return;
	(void)d;
	// Advanced before sleeping, so an interrupt that ends the wait returns to the instruction
	// after it.
	NEXT;
	// IE and EXL are not consulted: an unmasked pending line keeps the core awake even when the
	// interrupt cannot be taken yet.
	if (((c.status >> 8) & (ip_bits(c) >> 8) & 0xFF) == 0) {
		c.waiting = true;
		c.request_exit();
	}
}
// RDHWR rt, $30 with the counter on: the low 32 bits of the count of
// instructions executed before this one, time asleep in wait excluded
// (inside an instruction now() already counts it). See README.md.
H(op_rdhwr_icount)
{
	if (!c.icount) {
		cpu_raise(c, EXC_RI);
		return;
	}
	RT = (u32)(c.now() - 1 - c.skipped);
	cpu_profile_counter_read(c.user);
	NEXT;
}
H(op_cache)
{
	if (!cp0_usable(c))
		return;
	unsigned op = d.rt;
	// Operations 0-3 address the cache by index and have no effect here beyond advancing pc.
	if ((op >> 2) >= 4) {
		// Hit operations look the address up like a load does.
		u32 va = RS + d.imm;
		u32 pa;
		bool dirty;
		if (!cpu_translate(c, va, Access::Load, pa, dirty))
			return;
		// Hit_Invalidate on the instruction cache: code made from the
		// line is checked against memory.
		if (op == 0x10 && c.tx && pa < c.ram_size)
			tx_recheck(c, pa & ~15u, 16);
	}
	NEXT;
}

#undef H

// ---------------------------------------------------------------------
// Register access, interrupts and reset.

void cpu_update_mode(Cpu &c)
{
	c.user = (c.status & (ST_UM | ST_EXL | ST_ERL)) == ST_UM;
	unsigned k = c.user ? 1 : 0;
	c.rtlb = c.stlb[2 * k];
	c.wtlb = c.stlb[2 * k + 1];
	c.itlb = c.itlbs[k];
	// The cached fetch page belongs to the previous mode's mapping, so the next fetch must look it
	// up again.
	c.fetch_vpage = kStlbInvalid;
	c.exit_req = 1;
}

u32 cpu_read_cause(const Cpu &c)
{
	// IP7-IP2 come from the device lines and the timer; only IP1-0 are taken from the stored
	// value.
	return (c.cause & ~0xFC00u) | c.hw_ip | (c.timer_pending ? 0x8000u : 0);
}

u32 cpu_read_count(const Cpu &c)
{
	// Count steps once per two units of time, sleep included: base 100, offset 5 and now 107 read
	// as 8.
	return (u32)((c.now() - c.count_base) / 2) + c.count_off;
}

u32 cpu_read_random(const Cpu &c, bool in_insn)
{
	// Inside an instruction now() already counts it: Random steps with the
	// instructions completed before the one reading it.
	u32 w = c.wired & 15;
	// Runs down from 15 to Wired and wraps: with Wired 4, n = 0 gives 15, n = 11 gives 4 and n =
	// 12 gives 15 again. Sleep is excluded.
	u64 n = c.now() - (in_insn ? 1 : 0) - c.skipped - c.random_base;
	return 15 - (u32)(n % (16 - w));
}

void cpu_write_status(Cpu &c, u32 v)
{
	u32 old = c.status;
	c.status = (old & ~ST_WRITABLE) | (v & ST_WRITABLE);
	// ERL changes how kernel addresses translate, so cached kernel translations cannot outlive a
	// change.
	if ((old ^ c.status) & ST_ERL)
		cpu_flush_kernel(c);
	cpu_update_mode(c);
	c.request_exit();
}

void cpu_write_count(Cpu &c, u32 v)
{
	// Rebasing makes Count read v from this moment, which also moves the time it reaches Compare.
	c.count_base = c.now();
	c.count_off = v;
	c.m->reschedule_compare();
	c.request_exit();
}

void cpu_write_compare(Cpu &c, u32 v)
{
	c.compare = v;
	// Writing Compare acknowledges the timer interrupt, even when the value is unchanged.
	c.timer_pending = false;
	c.m->reschedule_compare();
	c.request_exit();
}

void cpu_write_wired(Cpu &c, u32 v)
{
	c.wired = v & 15;
	// Restarts the sequence, so the next instruction reads Random as 15.
	c.random_base = c.now() - c.skipped;
}

bool cpu_interrupt_ready(const Cpu &c)
{
	if ((c.status & (ST_IE | ST_EXL | ST_ERL)) != ST_IE)
		return false;
	return (c.status & ip_bits(c) & 0xFF00) != 0;
}

void cpu_take_interrupt(Cpu &c)
{
	c.waiting = false;
	cpu_raise(c, EXC_INT, (c.cause & CA_IV) ? 0x200 : 0x180);
}

void cpu_reset(Cpu &c)
{
	memset(c.r, 0, sizeof c.r);
	c.hi = c.lo = 0;
	c.pc = 0xBFC00000u;
	c.in_delay = c.pending = c.llbit = c.waiting = false;
	c.pending_target = 0;
	c.status = ST_BEV | ST_ERL;
	c.cause = 0;
	c.epc = c.badvaddr = c.entryhi = c.entrylo0 = c.entrylo1 = 0;
	c.index = c.context = c.pagemask = c.wired = c.errorepc = 0;
	c.watchlo = c.watchhi = c.taglo = c.taghi = 0;
	c.config = kConfigFixed | 3;
	c.hw_ip = 0;
	c.timer_pending = false;
	c.slow_mem = c.iwatch = false;
	// The loader writes RAM directly after a reset: forget decoded code.
	for (u32 ppn = 0; ppn < c.ram_pages; ppn++) {
		if (!c.dpages[ppn])
			continue;
		// The page's slots stay allocated, and each decodes its word again when next run.
		for (unsigned i = 0; i < kSlotsPerPage; i++)
			c.dpages[ppn][i].fn = op_decode;
		c.dpage_live[ppn] = 0;
		c.dpage_stores[ppn] = 0;
	}
	if (c.tx)
		tx_flush(c);
	// Gives each entry a different page pair in the unmapped kernel segment, so none matches a
	// mapped address or duplicates another.
	for (unsigned i = 0; i < 16; i++)
		cpu_set_tlb(c, i, 0x80000000u + i * 0x2000u, 0, 0, 0);
	c.random_base = c.now() - c.skipped;
	c.compare = 0;
	c.count_off = 0;
	c.count_base = c.now();
	cpu_flush_all(c);
	cpu_update_mode(c);
	c.m->reschedule_compare();
}

}  // namespace sim
