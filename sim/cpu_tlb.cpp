// The interpreter's memory side: the TLB and its software caches (the
// per-mode read, write and fetch tables), address translation, the watch
// registers, decoded code pages and the stores that hit them, and the slow
// paths of loads, stores and fetches (misses, devices, watches).
#include <cstring>

#include "cpu.h"
#include "cpu_internal.h"
#include "machine_impl.h"

#define likely(x) __builtin_expect(!!(x), 1)

namespace sim {

namespace {

// ---------------------------------------------------------------------
// Software TLB maintenance.

void flush_table(StlbEntry *t)
{
	for (unsigned i = 0; i < kStlbSize; i++)
		t[i].tag = kStlbInvalid;
}

void flush_itable(ItlbEntry *t)
{
	for (unsigned i = 0; i < kItlbSize; i++)
		t[i].tag = kStlbInvalid;
}

void flush_writes(Cpu &c)
{
	flush_table(c.stlb[1]);
	flush_table(c.stlb[3]);
}

}  // namespace

void cpu_flush_kernel(Cpu &c)
{
	flush_table(c.stlb[0]);
	flush_table(c.stlb[1]);
	flush_itable(c.itlbs[0]);
	c.fetch_vpage = kStlbInvalid;
	c.exit_req = 1;
}

namespace {

// Drop every cached translation of [va, va + len).
void flush_range(Cpu &c, u32 va, u32 len)
{
	u32 pages = (len + 0xFFF) >> kPageShift;
	if (pages > 64) {
		cpu_flush_all(c);
		return;
	}
	for (u32 p = 0; p < pages; p++) {
		u32 v = (va & kPageMask) + (p << kPageShift);
		unsigned i = (v >> kPageShift) & (kStlbSize - 1);
		for (auto &t : c.stlb)
			if (t[i].tag == v)
				t[i].tag = kStlbInvalid;
		unsigned j = (v >> kPageShift) & (kItlbSize - 1);
		for (auto &t : c.itlbs)
			if (t[j].tag == v)
				t[j].tag = kStlbInvalid;
	}
	c.fetch_vpage = kStlbInvalid;
	c.exit_req = 1;
}


// ---------------------------------------------------------------------
// Address translation.

enum class Tx { Ok, Miss, Invalid, Modified, AddrErr };

// Pure translation: no state changes. `dirty` reports whether stores may
// go through the same translation.
Tx translate_pure(const Cpu &c, u32 va, Access acc, bool user, u32 &pa, bool &dirty)
{
	dirty = true;
	if (va < 0x80000000u) {
		if (c.status & ST_ERL) {
			pa = va;
			return Tx::Ok;
		}
	} else {
		if (user)
			return Tx::AddrErr;
		if (va < 0xC0000000u) {
			pa = va & 0x1FFFFFFFu;
			return Tx::Ok;
		}
	}
	u32 asid = c.entryhi & 0xFF;
	for (const TlbEntry &e : c.tlb) {
		if (((va ^ e.hi) & e.vmask) != 0)
			continue;
		if (!e.g && (e.hi & 0xFF) != asid)
			continue;
		u32 lo = (va & e.oddbit) ? e.lo1 : e.lo0;
		if (!(lo & 2))
			return Tx::Invalid;
		dirty = (lo & 4) != 0;
		if (acc == Access::Store && !dirty)
			return Tx::Modified;
		u32 off = e.oddbit - 1;
		pa = (((lo >> 6) << 12) & ~off) | (va & off);
		return Tx::Ok;
	}
	return Tx::Miss;
}

}  // namespace

bool cpu_translate(Cpu &c, u32 va, Access acc, u32 &pa, bool &dirty)
{
	Tx t = translate_pure(c, va, acc, c.user, pa, dirty);
	if (likely(t == Tx::Ok))
		return true;
	u32 tlbcode = acc == Access::Store ? EXC_TLBS : EXC_TLBL;
	switch (t) {
	case Tx::AddrErr:
		cpu_raise_addr(c, acc == Access::Store ? EXC_ADES : EXC_ADEL, va);
		break;
	case Tx::Miss:
		cpu_raise_tlb(c, tlbcode, va, true);
		break;
	case Tx::Invalid:
		cpu_raise_tlb(c, tlbcode, va, false);
		break;
	case Tx::Modified:
		cpu_raise_tlb(c, EXC_MOD, va, false);
		break;
	default:
		break;
	}
	return false;
}

namespace {

// ---------------------------------------------------------------------
// Watch registers (only consulted while one is armed).

bool watch_match(Cpu &c, u32 va, u32 kind)
{
	if (!(c.watchlo & kind))
		return false;
	u32 mask = (c.watchhi & 0xFF8u) | 7u;
	if (((va ^ c.watchlo) & ~mask) != 0)
		return false;
	if (!(c.watchhi & (1u << 30)) && ((c.watchhi >> 16) & 0xFF) != (c.entryhi & 0xFF))
		return false;
	c.watchhi |= kind;
	if (c.status & (ST_EXL | ST_ERL))
		return false;
	return true;
}

// ---------------------------------------------------------------------
// Decoded code pages.

DInsn *get_dpage(Cpu &c, u32 ppn)
{
	DInsn *p = c.dpages[ppn];
	if (p && c.dpage_live[ppn])
		return p;
	if (!p) {
		p = new DInsn[kSlotsPerPage];
		for (unsigned i = 0; i < kSlotsPerPage; i++)
			p[i] = DInsn{op_decode, 0, 0, 0, 0, 0};
		c.dpages[ppn] = p;
	}
	c.dpage_live[ppn] = 1;
	c.dpage_stores[ppn] = 0;
	// No fast store may reach a page that holds decoded code.
	flush_writes(c);
	return p;
}

}  // namespace

// A store hit a page with decoded code: forget the words it touched. A page
// that keeps being written (code and data sharing it) is dropped as a whole
// now and then, so its stores can go the fast way until it runs again.
void cpu_code_store(Cpu &c, u32 pa, u32 len)
{
	u32 ppn = pa >> kPageShift;
	DInsn *p = c.dpages[ppn];
	u32 first = (pa & 0xFFF) >> 2, last = ((pa & 0xFFF) + len - 1) >> 2;
	if (last >= kSlotsPerPage)
		last = kSlotsPerPage - 1;
	// Only the handler is reset: the instruction doing the store may be
	// one of these slots and still reads its own fields afterwards.
	for (u32 i = first; i <= last; i++)
		p[i].fn = op_decode;
	if (c.tx)
		tx_code_written(c, pa, len);
	if (++c.dpage_stores[ppn] >= 4096) {
		// Drop the page as code: fetch caches pointing at it go too, and
		// it becomes code again (closing fast stores) when it next runs.
		for (unsigned i = 0; i < kSlotsPerPage; i++)
			p[i].fn = op_decode;
		for (auto &t : c.itlbs)
			for (unsigned j = 0; j < kItlbSize; j++)
				if (t[j].tag != kStlbInvalid && t[j].base == p)
					t[j].tag = kStlbInvalid;
		if (c.fetch_base == p)
			c.fetch_vpage = kStlbInvalid;
		c.dpage_live[ppn] = 0;
		c.dpage_stores[ppn] = 0;
		if (c.tx)
			tx_drop_page(c, ppn);
	}
}

// ---------------------------------------------------------------------
// Slow memory paths: translation misses, devices, watches, code pages.

void cpu_fill(StlbEntry *t, u32 va, u32 pa, u8 *ram)
{
	StlbEntry &e = t[(va >> kPageShift) & (kStlbSize - 1)];
	e.tag = va & kPageMask;
	e.addend = (uintptr_t)(ram + (pa & kPageMask)) - (uintptr_t)(va & kPageMask);
}

// The translation of a slow data access, then its watch match: false once
// either has raised its exception.
bool cpu_translate_data(Cpu &c, u32 va, Access acc, u32 &pa)
{
	bool dirty;
	if (!cpu_translate(c, va, acc, pa, dirty))
		return false;
	if (c.slow_mem && watch_match(c, va, acc == Access::Store ? 1 : 2)) {
		cpu_raise(c, EXC_WATCH);
		return false;
	}
	return true;
}

bool cpu_load_slow(Cpu &c, u32 va, unsigned size, u32 &out)
{
	if (va & (size - 1)) {
		cpu_raise_addr(c, EXC_ADEL, va);
		return false;
	}
	u32 pa;
	if (!cpu_translate_data(c, va, Access::Load, pa))
		return false;
	if (pa < c.ram_size) {
		const u8 *h = c.ram + pa;
		if (size == 4) {
			u32 v;
			memcpy(&v, h, 4);
			out = v;
		} else if (size == 2) {
			u16 v;
			memcpy(&v, h, 2);
			out = v;
		} else {
			out = *h;
		}
		if (!c.slow_mem)
			cpu_fill(c.rtlb, va, pa, c.ram);
		return true;
	}
	u32 off;
	Device *dev = c.m->find_device(pa, off);
	if (!dev) {
		cpu_raise(c, EXC_DBE);
		return false;
	}
	out = dev->read(off, size);
	if (size == 2)
		out &= 0xFFFF;
	else if (size == 1)
		out &= 0xFF;
	return true;
}

bool cpu_store_slow(Cpu &c, u32 va, unsigned size, u32 val)
{
	if (va & (size - 1)) {
		cpu_raise_addr(c, EXC_ADES, va);
		return false;
	}
	u32 pa;
	if (!cpu_translate_data(c, va, Access::Store, pa))
		return false;
	if (pa < c.ram_size) {
		u8 *h = c.ram + pa;
		if (size == 4)
			memcpy(h, &val, 4);
		else if (size == 2) {
			u16 v = (u16)val;
			memcpy(h, &v, 2);
		} else
			*h = (u8)val;
		if (c.dpage_live[pa >> kPageShift])
			cpu_code_store(c, pa, size);
		else if (!c.slow_mem)
			cpu_fill(c.wtlb, va, pa, c.ram);
		return true;
	}
	u32 off;
	Device *dev = c.m->find_device(pa, off);
	if (!dev) {
		cpu_raise(c, EXC_DBE);
		return false;
	}
	dev->write(off, size == 4 ? val : size == 2 ? (val & 0xFFFF) : (val & 0xFF), size);
	return true;
}


// The pc left the cached code page: translate it, find or make the decoded
// page. Returns the slot to run, or null after raising an exception.
const DInsn *cpu_fetch_slow(Cpu &c)
{
	u32 pc = c.pc;
	if (pc & 3) {
		cpu_raise_addr(c, EXC_ADEL, pc);
		return nullptr;
	}
	ItlbEntry &ie = c.itlb[(pc >> kPageShift) & (kItlbSize - 1)];
	if (ie.tag == (pc & kPageMask)) {
		c.fetch_vpage = ie.tag;
		c.fetch_ppage = ie.ppage;
		c.fetch_base = ie.base;
		return ie.base + ((pc >> 2) & (kSlotsPerPage - 1));
	}
	u32 pa;
	bool dirty;
	if (!cpu_translate(c, pc, Access::Fetch, pa, dirty))
		return nullptr;
	if (pa < c.ram_size) {
		DInsn *base = get_dpage(c, pa >> kPageShift);
		c.fetch_ppage = pa & kPageMask;
		c.fetch_base = base;
		if (c.iwatch) {
			c.fetch_vpage = kStlbInvalid;
		} else {
			c.fetch_vpage = pc & kPageMask;
			ie.tag = pc & kPageMask;
			ie.ppage = pa & kPageMask;
			ie.base = base;
		}
		return base + ((pc >> 2) & (kSlotsPerPage - 1));
	}
	u32 off;
	Device *dev = c.m->find_device(pa, off);
	if (!dev) {
		cpu_raise(c, EXC_IBE);
		return nullptr;
	}
	c.fetch_vpage = kStlbInvalid;
	cpu_decode(dev->read(off, 4), c.devslot);
	return &c.devslot;
}


void cpu_tlb_write(Cpu &c, unsigned i)
{
	const TlbEntry &old = c.tlb[i & 15];
	flush_range(c, old.hi & old.vmask, ~old.vmask + 1);
	cpu_set_tlb(c, i & 15, c.entryhi, c.entrylo0, c.entrylo1, c.pagemask);
	const TlbEntry &e = c.tlb[i & 15];
	flush_range(c, e.hi & e.vmask, ~e.vmask + 1);
}

void cpu_set_tlb(Cpu &c, unsigned i, u32 hi, u32 lo0, u32 lo1, u32 mask)
{
	TlbEntry &e = c.tlb[i & 15];
	mask &= 0x01FFE000u;
	e.mask = mask;
	e.vmask = ~(mask | 0x1FFFu);
	e.oddbit = ((mask | 0x1FFFu) + 1) >> 1;
	e.hi = (hi & e.vmask) | (hi & 0xFF);
	e.g = (lo0 & lo1 & 1) != 0;
	e.lo0 = (lo0 & ~1u) | (e.g ? 1 : 0);
	e.lo1 = (lo1 & ~1u) | (e.g ? 1 : 0);
}

void cpu_flush_all(Cpu &c)
{
	for (auto &t : c.stlb)
		flush_table(t);
	for (auto &t : c.itlbs)
		flush_itable(t);
	c.fetch_vpage = kStlbInvalid;
	c.exit_req = 1;
}

void cpu_write_entryhi(Cpu &c, u32 v)
{
	u32 old = c.entryhi;
	c.entryhi = v & 0xFFFFE0FFu;
	if ((old ^ c.entryhi) & 0xFF)
		cpu_flush_all(c);
}

void cpu_write_watch(Cpu &c, u32 lo, u32 hi)
{
	c.watchlo = lo;
	// I, R and W in WatchHi are cleared by writing ones.
	c.watchhi = (hi & 0x40FF0FF8u) | (c.watchhi & 7 & ~hi);
	bool slow = (lo & 7) != 0;
	c.iwatch = (lo & 4) != 0;
	if (slow != c.slow_mem || c.iwatch) {
		c.slow_mem = slow;
		cpu_flush_all(c);
	}
	c.request_exit();
}

bool cpu_check_iwatch(Cpu &c)
{
	if (!c.iwatch || !watch_match(c, c.pc, 4))
		return false;
	cpu_raise(c, EXC_WATCH);
	return true;
}

bool cpu_debug_translate(const Cpu &c, u32 va, u32 &pa)
{
	// The debugger sees memory as the kernel does, whatever mode the core
	// stopped in: user pages through the current ASID, and the ksegs.
	bool dirty;
	return translate_pure(c, va, Access::Load, false, pa, dirty) == Tx::Ok;
}

void cpu_flush_translations(Cpu &c)
{
	if (c.tx)
		tx_flush(c);
}

void cpu_invalidate_code(Cpu &c, u32 pa, u32 len)
{
	if (len == 0)
		return;
	u32 end = pa + len;
	if (end > c.ram_size || end < pa)
		end = c.ram_size;
	while (pa < end) {
		u32 page_end = (pa & kPageMask) + 0x1000;
		u32 n = (page_end < end ? page_end : end) - pa;
		if (c.dpage_live[pa >> kPageShift])
			cpu_code_store(c, pa, n);
		pa += n;
	}
}

}  // namespace sim
