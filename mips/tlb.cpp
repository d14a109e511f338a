// TLB management: ASIDs, invalidation when mappings change, loading the
// entry of a freshly resolved fault, and the boot-time set-up that ends by
// generating the TLB handlers.
//
// Every routine here runs with interrupts off and puts EntryHi back before
// it returns, so the refill handler always sees the current ASID.
#include "tlbflush.h"

#include "cmdline.h"
#include "cpu_data.h"
#include "errno.h"
#include "init.h"
#include "irqflags.h"
#include "cp0_access.h"
#include "mipsregs.h"
#include "mm_types.h"
#include "mmu_context.h"
#include "printk.h"
#include "tlbex.h"

namespace quarn {

int ntlb_setting;
int temporary_entry_slot;

namespace {

// Release-1 hazards: the CP0 writes carry their own barrier; a TLB write
// or probe needs three instructions before the next access that depends
// on it.
#define TLBW_USE_HAZARD "nop\n\tnop\n\tnop\n\t"
#define TLB_PROBE_HAZARD "nop\n\tnop\n\tnop\n\t"

inline void tlb_probe()
{
	asm volatile(".set push\n\t.set noreorder\n\t" "tlbp\n\t" TLB_PROBE_HAZARD
		     ".set pop" : : : "memory");
}

inline void tlb_write_indexed()
{
	asm volatile(".set push\n\t.set noreorder\n\t" "tlbwi\n\t" TLBW_USE_HAZARD
		     ".set pop" : : : "memory");
}

inline void tlb_write_random()
{
	asm volatile(".set push\n\t.set noreorder\n\t" "tlbwr\n\t" TLBW_USE_HAZARD
		     ".set pop" : : : "memory");
}

// Invalidate the whole fixed-size TLB set selected by Index (release 6).
inline void tlb_invalidate_flush()
{
	asm volatile(".set push\n\t.set noreorder\n\t" ".word 0x42000004\n\t"
		     TLBW_USE_HAZARD ".set pop" : : : "memory");
}

constexpr u32 CP0_PWCTL_SEL = 6;
constexpr u32 PWCTL_PWEN = 1u << 31;

void htw_stop()
{
	cpu_description &c = cpu_data[0];
	if (!(c.options & MIPS_CPU_HTW))
		return;
	if (c.htw_stop_depth++ == 0)
		mips_cp0_write(CP0_WIRED, CP0_PWCTL_SEL, mips_cp0_read(CP0_WIRED, CP0_PWCTL_SEL) & ~PWCTL_PWEN);
}

void htw_start()
{
	cpu_description &c = cpu_data[0];
	if (!(c.options & MIPS_CPU_HTW))
		return;
	if (--c.htw_stop_depth == 0)
		mips_cp0_write(CP0_WIRED, CP0_PWCTL_SEL, mips_cp0_read(CP0_WIRED, CP0_PWCTL_SEL) | PWCTL_PWEN);
}

int pair_flush_limit()
{
	const cpu_description &c = cpu_data[0];
	return c.tlbsizeftlbsets ? c.tlbsize / 8 : c.tlbsize / 2;
}

u32 mm_hw_asid(const mm_struct *mm) { return mm->context.mm_asid & ASID_MASK; }

bool mm_is_active(const mm_struct *mm) { return mm->page_dir == current_page_directory; }

// Gives mm a new ASID; the TLB then holds nothing of it. Interrupts off.
void drop_mmu_context(mm_struct *mm)
{
	if (mm->cpu_vm_mask & 1) {
		mips_get_new_asid(mm);
		write_c0_entryhi(mm_hw_asid(mm));
	} else {
		mm->context.mm_asid = 0;
	}
}

// Probe for the pair at hi and invalidate its slot when there is one.
void probe_and_invalidate(u32 hi)
{
	write_c0_entryhi(hi);
	tlb_probe();
	s32 idx = static_cast<s32>(read_c0_index());
	write_c0_entrylo0(0);
	write_c0_entrylo1(0);
	if (idx < 0)
		return;
	write_c0_entryhi(tlb_unique_entryhi(static_cast<unsigned int>(idx)));
	tlb_write_indexed();
}

int ntlb_option(char *s)
{
	get_option(&s, &ntlb_setting);
	return 1;
}
boot_setup("ntlb=", ntlb_option);

int noxpa_option(char *) { return 1; }
boot_setup("noxpa", noxpa_option);

int r4k_tlb_pm_initcall() { return 0; }
arch_initcall(r4k_tlb_pm_initcall);

}  // namespace

u32 tlb_unique_entryhi(unsigned int slot)
{
	u32 hi = 0x80000000u + slot * 0x2000u;
	if (cpu_has_option(MIPS_CPU_TLBINV))
		hi |= 0x400;
	return hi;
}

u32 mips_current_asid()
{
	return read_c0_entryhi() & ASID_MASK;
}

void local_flush_tlb_all()
{
	const cpu_description &c = cpu_data[0];
	unsigned long flags = arch_local_irq_save();
	htw_stop();
	u32 old = read_c0_entryhi();
	write_c0_entrylo0(0);
	write_c0_entrylo1(0);
	unsigned int entry = read_c0_wired();

	if (c.options & MIPS_CPU_TLBINV) {
		if (c.tlbsizevtlb) {
			write_c0_index(0);
			tlb_invalidate_flush();
		}
		for (int set = 0; set < c.tlbsizeftlbsets; set++) {
			write_c0_index(static_cast<u32>(c.tlbsizevtlb + set));
			tlb_invalidate_flush();
		}
	} else {
		for (; entry < static_cast<unsigned int>(c.tlbsize); entry++) {
			write_c0_entryhi(tlb_unique_entryhi(entry));
			write_c0_index(entry);
			tlb_write_indexed();
		}
	}
	write_c0_entryhi(old);
	htw_start();
	arch_local_irq_restore(flags);
}

void mips_get_new_asid(mm_struct *mm)
{
	u32 asid = cpu_data[0].asid_generation_counter + 1;
	if (!(asid & ASID_MASK)) {
		// Every id of this generation is in use: start the next one on an
		// empty TLB.
		local_flush_tlb_all();
		if (!asid)
			asid = ASID_FIRST_VERSION;
	}
	cpu_data[0].asid_generation_counter = asid;
	mm->context.mm_asid = asid;
}

namespace {

// EntryHi without the hazard barrier, for a caller whose next mapped
// access comes later than the write's hazard lasts.
inline void write_c0_entryhi_unfenced(u32 v)
{
	asm volatile(".set push\n\t.set mips32\n\tmtc0 %z0, $10, 0\n\t.set pop" : : "Jr"(v) : "memory");
}

// EntryHi and the refill handler's directory for next. The new ASID
// needs no barrier of its own: the call that sets the directory comes
// next, at least four instructions of unmapped code and data, which cover
// the write's hazard on this single-issue core before any mapped access.
inline void switch_mm_load(mm_struct *next)
{
	write_c0_entryhi_unfenced(mm_hw_asid(next));
	tlbmiss_handler_setup_pgd(next->page_dir);
}

// Next's ASID is of an older generation: a fresh one first. Apart, so
// that the usual switch keeps nothing across a call (and the switch step
// that has the usual one in place keeps no register for this one).
[[gnu::noinline]] void switch_mm_new_asid(mm_struct *next)
{
	mips_get_new_asid(next);
	switch_mm_load(next);
}

}  // namespace

void mips_switch_mm_irqs_off(mm_struct *prev, mm_struct *next)
{
	// The CPU-mask bits are plain memory that nothing reads while
	// interrupts are off: they move first.
	if (prev && prev != next)
		prev->cpu_vm_mask &= ~1UL;
	next->cpu_vm_mask |= 1;
	if ((next->context.mm_asid ^ cpu_data[0].asid_generation_counter) & ASID_VERSION_MASK) {
		switch_mm_new_asid(next);
		return;
	}
	switch_mm_load(next);
}

void mips_switch_mm(mm_struct *prev, mm_struct *next)
{
	unsigned long flags = arch_local_irq_save();
	mips_switch_mm_irqs_off(prev, next);
	arch_local_irq_restore(flags);
}

void tlb_flush_mm_by_new_asid(mm_struct *mm)
{
	if (!mm->context.mm_asid)
		return;
	unsigned long flags = arch_local_irq_save();
	drop_mmu_context(mm);
	arch_local_irq_restore(flags);
}

void tlb_flush_user_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
	mm_struct *mm = vma->mm;
	if (!mm->context.mm_asid)
		return;
	unsigned long flags = arch_local_irq_save();
	start &= ~0x1FFFUL;
	end = (end + 0x1FFF) & ~0x1FFFUL;
	long pairs = static_cast<long>((end - start) >> 13);
	if (pairs <= pair_flush_limit()) {
		u32 old = read_c0_entryhi();
		htw_stop();
		for (unsigned long addr = start; addr < end; addr += 0x2000)
			probe_and_invalidate(static_cast<u32>(addr) | mm_hw_asid(mm));
		write_c0_entryhi(old);
		htw_start();
	} else {
		drop_mmu_context(mm);
	}
	arch_local_irq_restore(flags);
}

void tlb_flush_kernel_range(unsigned long start, unsigned long end)
{
	long pages = static_cast<long>((end - start + 4095) >> 12);
	long pairs = (pages + 1) >> 1;
	if (pairs > pair_flush_limit()) {
		local_flush_tlb_all();
		return;
	}
	unsigned long flags = arch_local_irq_save();
	u32 old = read_c0_entryhi();
	htw_stop();
	start &= ~0x1FFFUL;
	end = (end + 0x1FFF) & ~0x1FFFUL;
	for (unsigned long addr = start; addr < end; addr += 0x2000)
		probe_and_invalidate(static_cast<u32>(addr));
	write_c0_entryhi(old);
	htw_start();
	arch_local_irq_restore(flags);
}

void tlb_flush_user_page(vm_area_struct *vma, unsigned long addr)
{
	mm_struct *mm = vma->mm;
	if (!mm->context.mm_asid)
		return;
	unsigned long flags = arch_local_irq_save();
	u32 old = read_c0_entryhi();
	htw_stop();
	probe_and_invalidate(static_cast<u32>(addr & ~0x1FFFUL) | mm_hw_asid(mm));
	write_c0_entryhi(old);
	htw_start();
	arch_local_irq_restore(flags);
}

void tlb_load_entry_after_fault(vm_area_struct *vma, unsigned long address, pte_t)
{
	mm_struct *mm = vma->mm;
	if (!mm_is_active(mm))
		return;
	unsigned long flags = arch_local_irq_save();
	htw_stop();
	address &= ~0x1FFFUL;
	u32 asid = read_c0_entryhi() & ASID_MASK;
	write_c0_entryhi(static_cast<u32>(address) | asid);
	tlb_probe();
	s32 idx = static_cast<s32>(read_c0_index());
	pgd_t *pgd = pgd_offset(mm->page_dir, address);
	const pte_t *ptep = pte_offset(pgd, address);
	write_c0_entrylo0(pte_to_entrylo(ptep[0]));
	write_c0_entrylo1(pte_to_entrylo(ptep[1]));
	if (idx < 0)
		tlb_write_random();
	else
		tlb_write_indexed();
	htw_start();
	arch_local_irq_restore(flags);
}

int add_temporary_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask)
{
	int ret = 0;
	unsigned long flags = arch_local_irq_save();
	htw_stop();
	u32 old_hi = read_c0_entryhi();
	u32 old_mask = read_c0_pagemask();
	temporary_entry_slot--;
	if (temporary_entry_slot < static_cast<int>(read_c0_wired())) {
		printk(KERN_WARNING "No TLB space left for add_temporary_entry\n");
		ret = -ENOSPC;
	} else {
		write_c0_index(static_cast<u32>(temporary_entry_slot));
		write_c0_pagemask(pagemask);
		write_c0_entryhi(entryhi);
		write_c0_entrylo0(entrylo0);
		write_c0_entrylo1(entrylo1);
		tlb_write_indexed();
	}
	write_c0_entryhi(old_hi);
	write_c0_pagemask(old_mask);
	htw_start();
	arch_local_irq_restore(flags);
	return ret;
}

void mips_tlb_init()
{
	const cpu_description &c = cpu_data[0];
	write_c0_pagemask(0);
	write_c0_wired(0);
	switch (c.cputype) {
	case CPU_R10000: case CPU_R12000: case CPU_R14000: case CPU_R16000:
		mips_cp0_write(CP0_FRAMEMASK, 0, 0);
		break;
	default:
		break;
	}
	if (c.options & MIPS_CPU_RIXI)
		mips_cp0_write(CP0_PAGEMASK, 1, mips_cp0_read(CP0_PAGEMASK, 1) | (3u << 30));

	temporary_entry_slot = c.tlbsize - 1;
	local_flush_tlb_all();

	if (ntlb_setting) {
		// Random writes never replace the wired entries at the bottom, so
		// only ntlb entries stay in use.
		if (ntlb_setting > 1 && ntlb_setting <= c.tlbsize) {
			u32 wired = static_cast<u32>(c.tlbsize - ntlb_setting);
			write_c0_wired(wired);
			write_c0_index(wired - 1);
			printk("Restricting TLB to %d entries\n", ntlb_setting);
		} else {
			printk("Ignoring invalid argument ntlb=%d\n", ntlb_setting);
		}
	}

	tlbex_build_handlers();
}

}  // namespace quarn
