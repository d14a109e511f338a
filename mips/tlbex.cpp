// Synthesis of the TLB handlers. They run on every TLB miss with only k0
// and k1 free (and, in the fast paths, registers 1 and 2 saved in the save
// area or a scratch register), so they are straight-line code fitted to
// the processor: its hazards, where the probe goes, read-inhibit support,
// scratch registers, a hardware page walker.
#include "tlbex.h"

#include "cacheflush.h"
#include "cpu_data.h"
#include "mipsregs.h"
#include "mmu_context.h"
#include "panic.h"
#include "pgtable.h"
#include "printk.h"
#include "string.h"

namespace quarn {

// -1 means that no KScratch register was to be had. The generated code has this choice built in,
// so the value must not change between emitting a fast path's head and its restore.
int tlbex_scratch_register = -1;
int tlbex_pgd_register = -1;
// Without a scratch register, word 0 keeps register 1 and word 1 keeps register 2 while a fast
// path runs.
u32 tlbex_register_save_area[2];
u32 tlbex_refill_handler[TLBEX_REFILL_WORDS];
u32 tlbex_refill_handler_words;

// The exception base the vectors live at (the exception code's).
extern unsigned long mips_exception_base;

namespace {

// Coprocessor-0 register numbers the handlers name.
constexpr unsigned int C0_INDEX = 0;
constexpr unsigned int C0_ENTRYLO0 = 2;
constexpr unsigned int C0_ENTRYLO1 = 3;
constexpr unsigned int C0_CONTEXT = 4;
constexpr unsigned int C0_BADVADDR = 8;
constexpr unsigned int C0_KSCRATCH = 31;

constexpr unsigned int K0 = MASM_K0;
constexpr unsigned int K1 = MASM_K1;

// The mask leaves out the low eight bits, the revision, so that every revision of the core
// matches.
constexpr u32 PRID_4KC_MASK = 0x00FFFF00;
constexpr u32 PRID_4KC = 0x00018000;

constexpr unsigned int MASM_LABELS = 128;
constexpr unsigned int MASM_RELOCS = 128;

// All builders share these two tables and the work buffer, so only one build can be under way at a
// time.
masm_label labels[MASM_LABELS];
masm_reloc relocs[MASM_RELOCS];
u32 work_buffer[TLBEX_WORK_WORDS];
// Bit n is set once KScratch select n has been handed out.
unsigned int kscratch_used_mask;
bool first_call_done;

void clear_labels_relocs()
{
	// The resolver is given the tables without a count, so entries left from the previous handler
	// must be gone before the next is built.
	memset(labels, 0, sizeof(labels));
	memset(relocs, 0, sizeof(relocs));
}

bool cpu_is_4kc() { return (cpu_data[0].processor_id & PRID_4KC_MASK) == PRID_4KC; }
bool cpu_rixi() { return cpu_has_option(MIPS_CPU_RIXI); }
bool cpu_rixiex() { return cpu_has_option(MIPS_CPU_RIXIEX); }
bool cpu_htw() { return cpu_has_option(MIPS_CPU_HTW); }
// Cores of release 2 and later clear hazards with ehb.
bool cpu_r2_r6()
{
	return (cpu_data[0].isa_level &
		(MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_R6)) != 0;
}

enum class tlb_write_kind { random, indexed };

void emit_tlbw(u32 **p, tlb_write_kind kind)
{
	if (kind == tlb_write_kind::random)
		masm_emit_tlbwr(p);
	else
		masm_emit_tlbwi(p);
}

// The TLB write and the hazard instructions around it.
void tlbex_emit_tlb_write(u32 **p, tlb_write_kind kind)
{
	// The choice is made while generating, so the handler itself holds no test of the processor. A
	// release-1 type missing from the list stops the boot with a panic instead of running with
	// unknown hazards.
	u32 type = cpu_data[0].cputype;
	if (cpu_r2_r6()) {
		switch (type) {
		case CPU_74K: case CPU_M14KC: case CPU_P5600: case CPU_PROAPTIV:
		case CPU_1074K: case CPU_M5150: case CPU_CAVIUM_OCTEON:
		case CPU_CAVIUM_OCTEON_PLUS: case CPU_CAVIUM_OCTEON2: case CPU_CAVIUM_OCTEON3:
		case CPU_QEMU_GENERIC:
			break;
		default:
			masm_emit_ehb(p);
			break;
		}
		emit_tlbw(p, kind);
		return;
	}
	switch (type) {
	case CPU_4KC: case CPU_4KEC: case CPU_4KSC: case CPU_BMIPS32: case CPU_BMIPS3300:
	case CPU_BMIPS4350: case CPU_BMIPS4380: case CPU_BMIPS5000:
		// The 4Kc needs one instruction between the EntryLo write and
		// the TLB write.
		if (cpu_is_4kc())
			masm_emit_nop(p);
		emit_tlbw(p, kind);
		break;
	case CPU_ALCHEMY:
		emit_tlbw(p, kind);
		break;
	case CPU_PR4450:
		masm_emit_nop(p);
		emit_tlbw(p, kind);
		break;
	case CPU_JZRISC:
		emit_tlbw(p, kind);
		masm_emit_nop(p);
		break;
	default:
		panic("No TLB refill handler yet (CPU type: %d)", static_cast<int>(type));
	}
}

// ptr = address of the directory entry of BadVAddr; tmp is clobbered.
void tlbex_emit_get_pgd_entry(u32 **p, unsigned int tmp, unsigned int ptr, const tlbex_symbols &sym)
{
	// With a KScratch register the directory address needs no memory load. tlbex_pgd_register must
	// be settled before this runs, which is why the set-up routine is built ahead of the handlers.
	if (tlbex_pgd_register >= 0) {
		masm_emit_mfc0(p, ptr, C0_KSCRATCH, static_cast<unsigned int>(tlbex_pgd_register));
		masm_emit_mfc0(p, tmp, C0_BADVADDR, 0);
	} else {
		masm_load_address_hi(p, ptr, sym.page_directory_word);
		masm_emit_mfc0(p, tmp, C0_BADVADDR, 0);
		masm_emit_lw(p, ptr, masm_rel_lo(sym.page_directory_word), ptr);
	}
	// Shifting down and then up by 2 turns the address into a byte offset of 4 * index, with the
	// lower address bits cleared: index 3 gives 12.
	masm_emit_srl(p, tmp, tmp, PGDIR_SHIFT);
	masm_emit_sll(p, tmp, tmp, 2);
	masm_emit_addu(p, ptr, ptr, tmp);
}

// The PTE pair at ptep into EntryLo0/EntryLo1; both registers clobbered.
void tlbex_emit_update_entries(u32 **p, unsigned int tmp, unsigned int ptep)
{
	// The second load overwrites its own base register, so the even PTE has to be fetched first.
	masm_emit_lw(p, tmp, 0, ptep);
	masm_emit_lw(p, ptep, 4, ptep);
	if (cpu_rixi()) {
		// The rotation carries the PTE's lowest bits to the top of the word, where EntryLo has its
		// read- and execute-inhibit bits. Without that support the plain shift drops them.
		masm_emit_rotr(p, tmp, tmp, PTE_ENTRYLO_SHIFT);
		masm_emit_mtc0(p, tmp, C0_ENTRYLO0, 0);
		masm_emit_rotr(p, ptep, ptep, PTE_ENTRYLO_SHIFT);
	} else {
		masm_emit_srl(p, tmp, tmp, PTE_ENTRYLO_SHIFT);
		masm_emit_mtc0(p, tmp, C0_ENTRYLO0, 0);
		masm_emit_srl(p, ptep, ptep, PTE_ENTRYLO_SHIFT);
	}
	masm_emit_mtc0(p, ptep, C0_ENTRYLO1, 0);
}

// Registers of a fast path.
struct work_registers {
	// After the head, r1 holds the PTE, r2 its address, and r3 is free for tests. r3 differs from
	// r1 in both register sets the head hands out.
	unsigned int r1, r2, r3;
};

work_registers tlbex_emit_change_handler_head(u32 **p, masm_reloc **r, const tlbex_symbols &sym)
{
	work_registers w;
	if (tlbex_scratch_register >= 0) {
		masm_emit_mtc0(p, MASM_AT, C0_KSCRATCH, static_cast<unsigned int>(tlbex_scratch_register));
		w = { K0, K1, MASM_AT };
	} else {
		// Here k0 keeps the address of the save area until tlbex_emit_restore has run, so it is
		// not among the work registers and nothing between may overwrite it.
		masm_load_address(p, K0, sym.register_save_area);
		masm_emit_sw(p, MASM_AT, 0, K0);
		masm_emit_sw(p, MASM_V0, 4, K0);
		w = { K1, MASM_AT, MASM_V0 };
	}

	tlbex_emit_get_pgd_entry(p, w.r1, w.r2, sym);
	masm_emit_mfc0(p, w.r1, C0_BADVADDR, 0);
	masm_emit_lw(p, w.r2, 0, w.r2);
	// Shifting by 10 instead of 12 leaves the page index already multiplied by the PTE size. For
	// address 0x3004 the result is 0xC, the byte offset of PTE 3.
	masm_emit_srl(p, w.r1, w.r1, 12 - 2);
	masm_emit_andi(p, w.r1, w.r1, (PTRS_PER_PTE - 1) << 2);
	masm_emit_addu(p, w.r2, w.r2, w.r1);
	masm_emit_lw(p, w.r1, 0, w.r2);

	// The probe sets Index for the indexed write in the tail. On the 4Kc build_fastpath emits it
	// later, after the PTE test.
	if (!cpu_is_4kc())
		masm_emit_tlbp(p);
	if (cpu_htw()) {
		// The walker may have filled the entry meanwhile.
		masm_emit_ehb(p);
		// A failed probe sets bit 31 of Index, which makes the value negative. The handler then
		// restores its registers and returns, and the access is simply tried again.
		masm_emit_mfc0(p, w.r3, C0_INDEX, 0);
		masm_branch_to_label_bltz(p, r, w.r3, label_leave);
		masm_emit_nop(p);
	}
	return w;
}

// Both ways out of a fast path use this, the return and the jump to the slow path. It must match
// the saving done in the head, and in the memory case it relies on k0 being untouched.
void tlbex_emit_restore(u32 **p)
{
	if (tlbex_scratch_register >= 0) {
		masm_emit_mfc0(p, MASM_AT, C0_KSCRATCH, static_cast<unsigned int>(tlbex_scratch_register));
	} else {
		masm_emit_lw(p, MASM_AT, 0, K0);
		masm_emit_lw(p, MASM_V0, 4, K0);
	}
}

void tlbex_emit_change_handler_tail(u32 **p, masm_label **l, const work_registers &w)
{
	// Setting and then flipping the PTE-size bit rounds the address down to the even PTE without
	// another register: an offset of 0xC stays 0xC and becomes 8, while 8 becomes 0xC and then 8
	// again. Both PTEs are then read back from memory, so the mark must have been stored before.
	masm_emit_ori(p, w.r2, w.r2, sizeof(pte_t));
	masm_emit_xori(p, w.r2, w.r2, sizeof(pte_t));
	tlbex_emit_update_entries(p, w.r1, w.r2);
	tlbex_emit_tlb_write(p, tlb_write_kind::indexed);
	masm_build_label(l, *p, label_leave);
	tlbex_emit_restore(p);
	masm_emit_eret(p);
}

// The branch in the present/writable tests leaves its delay slot to the
// next instruction, or reloads the PTE when the test clobbered it.
void fill_test_delay_slot(u32 **p, const work_registers &w, unsigned int t)
{
	// With the registers chosen by the head this emits nothing, so whatever the caller emits next
	// sits in the delay slot and runs even when the branch is taken. That instruction must do no
	// harm on the slow path.
	if (t == w.r1)
		masm_emit_lw(p, w.r1, 0, w.r2);
}

// Branch to lid unless every one of bits is set in the PTE.
void emit_pte_bits_test(u32 **p, masm_reloc **r, const work_registers &w, u32 bits, int lid)
{
	unsigned int t = w.r3;
	// The AND keeps the wanted bits and the XOR leaves those that are missing, so zero means that
	// all are set. For bits 5, a PTE with only bit 2 set gives 4 ^ 5 = 1 and branches. Both
	// immediates are 16 bits wide, so the tested bits must lie in the low half of the PTE.
	masm_emit_andi(p, t, w.r1, bits);
	masm_emit_xori(p, t, t, bits);
	masm_branch_to_label_bnez(p, r, t, lid);
	fill_test_delay_slot(p, w, t);
}

// Present and readable (or present, with read inhibit).
void tlbex_emit_pte_present_test(u32 **p, masm_reloc **r, const work_registers &w, int lid)
{
	if (!cpu_rixi()) {
		emit_pte_bits_test(p, r, w, _PAGE_PRESENT | _PAGE_READ, lid);
		return;
	}
	masm_emit_andi(p, w.r3, w.r1, _PAGE_PRESENT);
	masm_branch_to_label_beqz(p, r, w.r3, lid);
	fill_test_delay_slot(p, w, w.r3);
}

void tlbex_emit_pte_writable_test(u32 **p, masm_reloc **r, const work_registers &w, int lid)
{
	emit_pte_bits_test(p, r, w, _PAGE_PRESENT | _PAGE_WRITE, lid);
}

void tlbex_emit_pte_modifiable_test(u32 **p, masm_reloc **r, const work_registers &w, int lid)
{
	unsigned int t = w.r3;
	// This tests PTE bit 2 by its position, not through a _PAGE_ constant, so a change of the PTE
	// layout has to be carried over here by hand.
	masm_emit_srl(p, t, w.r1, 2);
	masm_emit_andi(p, t, t, 1);
	masm_branch_to_label_beqz(p, r, t, lid);
	fill_test_delay_slot(p, w, t);
}

void tlbex_emit_mark(u32 **p, const work_registers &w, u32 bits)
{
	// The OR can land in the delay slot of the PTE test and only touches a work register. The
	// store must stay second: in the slot it would write the PTE of a refused access.
	masm_emit_ori(p, w.r1, w.r1, bits);
	masm_emit_sw(p, w.r1, 0, w.r2);
}

void tlbex_emit_slow_path(u32 **p, masm_label **l, int lid, u32 entry)
{
	// The interrupted registers are put back before the jump, so the fault entry finds registers 1
	// and 2 as they were at the miss.
	masm_build_label(l, *p, lid);
	tlbex_emit_restore(p);
	masm_emit_j(p, entry);
	masm_emit_nop(p);
}

void check_fit(u32 *start, u32 *end, unsigned int room, const char *message)
{
	// Both lengths count instruction words, and a handler that fills the room exactly still
	// passes.
	if (static_cast<unsigned int>(end - start) > room)
		panic("%s", message);
}

void configure_hardware_walker()
{
	constexpr unsigned int C0_PWFIELD_REG = 5, C0_PWFIELD_SEL = 6;
	constexpr unsigned int C0_PWSIZE_SEL = 7;
	constexpr unsigned int C0_PWCTL_REG = 6, C0_PWCTL_SEL = 6;
	constexpr unsigned int C0_PAGEGRAIN_SEL = 1;

	u32 pwfield = mips_cp0_read(C0_PWFIELD_REG, C0_PWFIELD_SEL);
	pwfield = (pwfield & 0xC0FFF03F) | 0x16000305;
	mips_cp0_write(C0_PWFIELD_REG, C0_PWFIELD_SEL, pwfield);
	// The field is read back because the processor may not take the shift asked for. On a mismatch
	// the option bit is cleared, which also turns htw_stop and htw_start into no-ops.
	pwfield = mips_cp0_read(C0_PWFIELD_REG, C0_PWFIELD_SEL);
	if ((pwfield & 0x3F) != PTE_ENTRYLO_SHIFT) {
		printk(KERN_WARNING "Unsupported PTEI field value: 0x%lx. HTW will not be enabled",
		       static_cast<unsigned long>(PTE_ENTRYLO_SHIFT));
		cpu_data[0].options &= ~MIPS_CPU_HTW;
		return;
	}
	u32 pwsize = 0x0A000280;
	if (mips_cp0_read(C0_PWFIELD_REG, C0_PAGEGRAIN_SEL) & (1u << 29))
		pwsize |= 1;
	mips_cp0_write(C0_PWFIELD_REG, C0_PWSIZE_SEL, pwsize);
	// The enable bit is written last, after the field positions and sizes the walker works from.
	mips_cp0_write(C0_PWCTL_REG, C0_PWCTL_SEL, 0x80000000);
	printk(KERN_INFO "Hardware Page Table Walker enabled\n");
}

// The read-inhibit check of the load fast path: an entry that is valid
// already was hit by read or execute inhibition, not missed, and that goes
// the slow way.
void emit_read_inhibit_check(u32 **p, masm_label **l, masm_reloc **r, const work_registers &w)
{
	// A PTE not yet marked valid is an ordinary first access and skips the check.
	masm_emit_andi(p, w.r3, w.r1, _PAGE_VALID);
	masm_branch_to_label_beqz(p, r, w.r3, label_tlbl_goaround1);
	masm_emit_nop(p);
	masm_emit_tlbr(p);
	if (cpu_r2_r6())
		masm_emit_ehb(p);
	// The PTE-size bit of the address tells which half of the pair was hit. The branch offset of 8
	// bytes counts from the delay slot: for an even PTE it passes over the EntryLo1 read, and for
	// an odd one that read replaces the EntryLo0 value. An instruction added between the branch
	// and the mask would break this fixed offset.
	masm_emit_andi(p, w.r3, w.r2, sizeof(pte_t));
	masm_emit_beq(p, w.r3, MASM_ZERO, 8);
	masm_emit_mfc0(p, w.r3, C0_ENTRYLO0, 0);  // the even entry in the delay slot
	masm_emit_mfc0(p, w.r3, C0_ENTRYLO1, 0);
	// Bit 1 of EntryLo is the valid bit.
	masm_emit_andi(p, w.r3, w.r3, 2);
	masm_branch_to_label_bnez(p, r, w.r3, label_nopage_tlbl);
	masm_emit_nop(p);
	masm_build_label(l, *p, label_tlbl_goaround1);
}

using pte_test = void (*)(u32 **p, masm_reloc **r, const work_registers &w, int lid);

// One fast path: head, the PTE test, marking the PTE, tail, slow path.
struct fastpath_kind {
	pte_test test;
	int slow_label;
	// Bits set in the PTE once the test has passed.
	u32 mark;
	// Chooses the read fault entry over the write one, and allows the read-inhibit check.
	bool load;
	const char *overflow;
};

unsigned int build_fastpath(u32 *buf, const tlbex_symbols &sym, const fastpath_kind &k)
{
	u32 *p = buf;
	masm_label *l = labels;
	masm_reloc *r = relocs;
	// A zero word is a MIPS nop, so the unused rest of the buffer is harmless padding.
	memset(buf, 0, TLBEX_FASTPATH_WORDS * sizeof(u32));
	clear_labels_relocs();

	work_registers w = tlbex_emit_change_handler_head(&p, &r, sym);
	k.test(&p, &r, w, k.slow_label);
	if (cpu_is_4kc())
		masm_emit_tlbp(&p);
	if (k.load && cpu_rixi() && !cpu_rixiex())
		emit_read_inhibit_check(&p, &l, &r, w);
	tlbex_emit_mark(&p, w, k.mark);
	tlbex_emit_change_handler_tail(&p, &l, w);
	tlbex_emit_slow_path(&p, &l, k.slow_label, k.load ? sym.fault_entry_read : sym.fault_entry_write);

	check_fit(buf, p, TLBEX_FASTPATH_WORDS, k.overflow);
	// The branches all go forward, to labels placed after them, so they can be filled in only once
	// the whole handler has been emitted.
	masm_resolve_relocs(relocs, labels);
	return static_cast<unsigned int>(p - buf);
}

// Accessed and modified are the kernel's record of the write; valid and dirty let the loaded entry
// accept further writes without a trap.
constexpr u32 MARK_WRITE = _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY;

}  // namespace

int tlbex_allocate_kscratch()
{
	// The lowest free register is taken: a mask of 0xFC yields 2 on the first call and 3 on the
	// second. With none left the result is -1, and callers fall back to memory.
	unsigned int free = cpu_data[0].kscratch_mask & ~kscratch_used_mask;
	if (!free)
		return -1;
	int r = __builtin_ctz(free);
	kscratch_used_mask |= 1u << r;
	return r;
}

void tlbex_reset()
{
	// After this the next tlbex_build_handlers generates everything again. Code already installed
	// still uses the old registers until then.
	kscratch_used_mask = 0;
	tlbex_scratch_register = -1;
	tlbex_pgd_register = -1;
	first_call_done = false;
}

unsigned int tlbex_build_setup_pgd(u32 *buf, const tlbex_symbols &sym)
{
	u32 *p = buf;
	memset(buf, 0, TLBEX_SETUP_PGD_WORDS * sizeof(u32));
	clear_labels_relocs();
	// Each call takes another KScratch register unless tlbex_reset comes between.
	tlbex_pgd_register = tlbex_allocate_kscratch();

	// The memory word is written even when a KScratch register holds the directory too, because
	// C++ code such as mm_is_active reads it. The last instruction sits in the delay slot of the
	// return and so still takes effect.
	masm_load_address_hi(&p, MASM_A2, sym.page_directory_word);
	masm_emit_sw(&p, MASM_A0, masm_rel_lo(sym.page_directory_word), MASM_A2);
	masm_emit_jr(&p, MASM_RA);
	if (tlbex_pgd_register >= 0)
		masm_emit_mtc0(&p, MASM_A0, C0_KSCRATCH, static_cast<unsigned int>(tlbex_pgd_register));
	else
		masm_emit_nop(&p);
	check_fit(buf, p, TLBEX_SETUP_PGD_WORDS, "tlbmiss_handler_setup_pgd space exceeded");
	masm_resolve_relocs(relocs, labels);
	return static_cast<unsigned int>(p - buf);
}

unsigned int tlbex_build_refill_handler(u32 *final_buf, const tlbex_symbols &sym)
{
	u32 *p = work_buffer;
	memset(work_buffer, 0, sizeof(work_buffer));
	memset(final_buf, 0, TLBEX_REFILL_WORDS * sizeof(u32));
	clear_labels_relocs();

	// k0 = tmp, k1 = ptr.
	tlbex_emit_get_pgd_entry(&p, K0, K1, sym);
	// Context holds the address bits from 13 up, starting at bit 4. One shift right turns the pair
	// number into an offset of 8 bytes per pair, and the mask removes everything above the table.
	// Address 0x00403004 gives 0x2010, then 0x1008, then 8: PTE 2, the even partner of PTE 3.
	masm_emit_mfc0(&p, K0, C0_CONTEXT, 0);
	masm_emit_lw(&p, K1, 0, K1);  // the page table, or invalid_pte_table
	masm_emit_srl(&p, K0, K0, 1);
	masm_emit_andi(&p, K0, K0, 0xFF8);  // the even PTE of the pair
	masm_emit_addu(&p, K1, K1, K0);
	// Nothing is tested here: an invalid PTE is loaded as it stands, and the repeated access then
	// traps again and reaches a fast path.
	tlbex_emit_update_entries(&p, K0, K1);
	tlbex_emit_tlb_write(&p, tlb_write_kind::random);
	masm_emit_eret(&p);

	check_fit(work_buffer, p, TLBEX_REFILL_WORDS, "TLB refill handler space exceeded");
	masm_copy_handler(relocs, labels, work_buffer, p, final_buf);
	masm_resolve_relocs(relocs, labels);
	return static_cast<unsigned int>(p - work_buffer);
}

unsigned int tlbex_build_load_fastpath(u32 *buf, const tlbex_symbols &sym)
{
	// A load does not set the dirty bit, so the first write to a page that is still clean traps
	// and is recorded by the modify path.
	return build_fastpath(buf, sym,
			      { tlbex_emit_pte_present_test, label_nopage_tlbl, _PAGE_ACCESSED | _PAGE_VALID,
				true, "TLB load handler fastpath space exceeded" });
}

unsigned int tlbex_build_store_fastpath(u32 *buf, const tlbex_symbols &sym)
{
	return build_fastpath(buf, sym,
			      { tlbex_emit_pte_writable_test, label_nopage_tlbs, MARK_WRITE, false,
				"TLB store handler fastpath space exceeded" });
}

unsigned int tlbex_build_modify_fastpath(u32 *buf, const tlbex_symbols &sym)
{
	// A modify exception is raised only on a valid TLB entry, so presence is not tested again.
	return build_fastpath(buf, sym,
			      { tlbex_emit_pte_modifiable_test, label_nopage_tlbm, MARK_WRITE, false,
				"TLB modify handler fastpath space exceeded" });
}

void tlbex_build_handlers()
{
	tlbex_symbols sym = {
		masm_addr(&current_page_directory),
		masm_addr(tlbex_register_save_area),
		masm_addr(reinterpret_cast<const void *>(mips_tlb_fault_entry_read)),
		masm_addr(reinterpret_cast<const void *>(mips_tlb_fault_entry_write)),
	};

	// These routines are generated once, since repeating the block would use up further KScratch
	// registers. The scratch register is allocated and the set-up routine built before the fast
	// paths, which have both register choices built in. tlbmiss_handler_setup_pgd has no usable
	// body until this has run, so no address space may be switched before.
	if (!first_call_done) {
		tlbex_scratch_register = tlbex_allocate_kscratch();
		u32 *setup = reinterpret_cast<u32 *>(tlbmiss_handler_setup_pgd);
		tlbex_build_setup_pgd(setup, sym);
		tlbex_build_load_fastpath(tlb_load_fastpath, sym);
		tlbex_build_store_fastpath(tlb_store_fastpath, sym);
		tlbex_build_modify_fastpath(tlb_modify_fastpath, sym);
		// The code was written as data, so stale instruction-cache lines must go before it is
		// executed.
		local_flush_icache_range(masm_addr(tlb_load_fastpath),
					 masm_addr(tlb_load_fastpath + TLBEX_FASTPATH_WORDS));
		local_flush_icache_range(masm_addr(tlb_store_fastpath),
					 masm_addr(tlb_store_fastpath + TLBEX_FASTPATH_WORDS));
		local_flush_icache_range(masm_addr(tlb_modify_fastpath),
					 masm_addr(tlb_modify_fastpath + TLBEX_FASTPATH_WORDS));
		local_flush_icache_range(masm_addr(setup), masm_addr(setup + TLBEX_SETUP_PGD_WORDS));
		first_call_done = true;
	}

	// The refill handler is built and installed on every call, not only on the first.
	tlbex_refill_handler_words = tlbex_build_refill_handler(tlbex_refill_handler, sym);
	memcpy(reinterpret_cast<void *>(mips_exception_base), tlbex_refill_handler,
	       TLBEX_REFILL_WORDS * sizeof(u32));
	local_flush_icache_range(mips_exception_base, mips_exception_base + 0x100);

	// The walker comes last, when the software handlers it falls back on are in place.
	if (cpu_htw())
		configure_hardware_walker();
}

}  // namespace quarn
