// Exception set-up and the trap handlers behind the entry routines of
// genex.S: bus errors, overflow, breakpoints and trap instructions,
// reserved instructions (RDHWR and SYNC are emulated), coprocessor
// unusable, the MSA, MDMX and DSP traps, machine checks, reserved causes,
// cache errors, EJTAG and NMI. A fault in user mode becomes a signal to
// the current task; the same fault in kernel mode becomes an oops
// (oops.cpp).
#include "traps.h"

#include "cacheflush.h"
#include "compiler.h"
#include "cp0_timer.h"
#include "diagnostics.h"
#include "extable.h"
#include "idle.h"
#include "init.h"
#include "irqflags.h"
#include "masm.h"
#include "cp0_access.h"
#include "notifier.h"
#include "panic.h"
#include "printk.h"
#include "signal.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "cpu_data.h"
#include "mm.h"
#include "mm_types.h"
#include "mmu_context.h"
#include "pgtable.h"
#include "tlbex.h"
#include "tlbflush.h"
#include "trap_internal.h"
#include "uaccess.h"
#include "vsprintf.h"

extern "C" {
unsigned long mips_exception_handlers[32];
// k1 across the EJTAG debug entry.
quarn::u32 mips_ejtag_save_word;
}

namespace quarn {

unsigned long mips_exception_base;

int cp0_fdc_irq = -1;

void (*mips_board_ebase_setup)();
void (*mips_board_ejtag_setup)();
void (*mips_board_nmi_setup)();
void (*mips_board_be_init)();
int (*mips_board_be_handler)(exception_register_frame *regs, int has_fixup);

int mips_l1parity = 1;
int mips_l2parity = 1;
int mips_rdhwr_noopt;
int mips_noulri;

namespace {

raw_notifier_chain mips_cu2_chain;
raw_notifier_chain mips_nmi_chain;

void flush_icache(unsigned long start, unsigned long end)
{
	if (local_flush_icache_range)
		local_flush_icache_range(start, end);
}

int set_nol1par(char *)
{
	mips_l1parity = 0;
	return 1;
}
boot_setup("nol1par", set_nol1par);

int set_nol2par(char *)
{
	mips_l2parity = 0;
	return 1;
}
boot_setup("nol2par", set_nol2par);

int set_rdhwr_noopt(char *)
{
	mips_rdhwr_noopt = 1;
	return 1;
}
boot_setup("rdhwr_noopt", set_rdhwr_noopt);

int set_noulri(char *)
{
	pr_info("Disabling ulri\n");
	mips_noulri = 1;
	return 1;
}
boot_setup("noulri", set_noulri);

}  // namespace

// ---------------------------------------------------------------------
// Installing the vectors.

void mips_set_handler(unsigned long offset, const void *code, unsigned long size)
{
	unsigned long dst = mips_exception_base + offset;
	memcpy(reinterpret_cast<void *>(dst), code, size);
	flush_icache(dst, dst + size);
}

void mips_set_uncached_handler(unsigned long offset, const void *code, unsigned long size)
{
	if (!code)
		panic("Trying to set NULL cache error exception handler");
	unsigned long dst = ((mips_exception_base + offset) & 0x1fffffff) | 0xa0000000;
	memcpy(reinterpret_cast<void *>(dst), code, size);
}

unsigned long mips_set_except_vector(int code, const void *entry)
{
	unsigned long handler = reinterpret_cast<unsigned long>(entry);
	unsigned long flags;

	local_irq_save(flags);
	unsigned long old = mips_exception_handlers[code];
	mips_exception_handlers[code] = handler;
	local_irq_restore(flags);

	if (code == 0 && handler) {
		// The interrupt vector jumps straight to the entry: one J when
		// both lie in the same 256 MiB region, else through k0.
		constexpr unsigned int K0 = 26;
		u32 *vector = reinterpret_cast<u32 *>(mips_exception_base + 0x200);
		u32 *p = vector;
		if (((handler ^ (mips_exception_base + 0x200)) & 0xf0000000) == 0) {
			masm_emit_j(&p, static_cast<u32>(handler));
			masm_emit_nop(&p);
		} else {
			masm_emit_lui(&p, K0, masm_rel_hi(static_cast<u32>(handler)));
			masm_emit_addiu(&p, K0, K0, masm_rel_lo(static_cast<u32>(handler)));
			masm_emit_jr(&p, K0);
			masm_emit_nop(&p);
		}
		flush_icache(reinterpret_cast<unsigned long>(vector), reinterpret_cast<unsigned long>(p));
	}
	return old;
}

void mips_per_cpu_trap_init(bool is_boot_cpu)
{
	const cpu_description &cpu = cpu_data[0];
	bool release6 = cpu.isa_level & MIPS_CPU_ISA_R6;

	// Kernel mode with only CU0: no coprocessor, no reverse endianness,
	// no boot vectors, no 64-bit segments.
	u32 status = read_c0_status();
	status &= ~0xf76000e0u;
	status |= ST0_CU0;
	if (cpu.isa_level & MIPS_CPU_ISA_IV)
		status |= ST0_XX;
	write_c0_status(status);

	// The hardware registers RDHWR may read from user mode (none on a
	// release-1 core, which has no HWREna).
	u32 hwrena = release6 ? 0x0000000f : 0;
	if (cpu_has_option(MIPS_CPU_ULRI) && !mips_noulri)
		hwrena |= 1u << 29;
	if (hwrena)
		write_c0_hwrena(hwrena);

	// Interrupts through the dedicated vector at base + 0x200.
	write_c0_cause(read_c0_cause() | CAUSE_IV);

	if (release6) {
		u32 intctl = read_c0_intctl();
		cp0_compare_irq = static_cast<int>(intctl >> 29);
		cp0_perfcount_irq = static_cast<int>((intctl >> 26) & 7);
		cp0_fdc_irq = static_cast<int>((intctl >> 23) & 7);
		if (!cp0_perfcount_irq)
			cp0_perfcount_irq = -1;
		if (!cp0_fdc_irq)
			cp0_fdc_irq = -1;
		cp0_compare_irq_shift = 22;
	} else {
		cp0_compare_irq = 7;
		cp0_compare_irq_shift = 7;
		cp0_perfcount_irq = -1;
		cp0_fdc_irq = -1;
	}

	if (!cpu_data[0].asid_generation_counter)
		cpu_data[0].asid_generation_counter = ASID_FIRST_VERSION;

	mmgrab(&initial_mm);
	current_thread_info()->task->active_mm = &initial_mm;

	// The caches are set up by the architecture set-up on the boot CPU;
	// there is no other.
	(void)is_boot_cpu;
	mips_tlb_init();
	write_c0_context(0);
	tlbmiss_handler_setup_pgd(kernel_reference_page_directory);
}

namespace {

// Parity protection of the caches, on the cores with ErrCtl bits for it
// (24K, 34K, 1004K and 74K). PE (bit 31) switches the primary caches', L2P
// (bit 23) the secondary's; on these cores L2P inverts the secondary
// setting relative to PE.
void cache_parity_setup()
{
	u32 type = cpu_data[0].cputype;
	if (type < CPU_24K || type > CPU_74K)
		return;
	constexpr u32 ERRCTL_PE = 1u << 31, ERRCTL_L2P = 1u << 23;
	u32 errctl = read_c0_ecc() & ~(ERRCTL_PE | ERRCTL_L2P);
	write_c0_ecc(errctl | ERRCTL_PE);
	bool l1 = read_c0_ecc() & ERRCTL_PE;
	write_c0_ecc(errctl | ERRCTL_L2P);
	bool l2 = read_c0_ecc() & ERRCTL_L2P;

	if (l1 && l2) {
		if (mips_l1parity)
			errctl |= ERRCTL_PE;
		if (!mips_l1parity != !mips_l2parity)
			errctl |= ERRCTL_L2P;
	} else if (l1) {
		if (mips_l1parity)
			errctl |= ERRCTL_PE;
	} else if (l2) {
		if (mips_l2parity)
			errctl |= ERRCTL_L2P;
	}
	pr_info("Writing ErrCtl register=%08lx\n", static_cast<unsigned long>(errctl));
	write_c0_ecc(errctl);
	errctl = read_c0_ecc();
	pr_info("Readback ErrCtl register=%08lx\n", static_cast<unsigned long>(errctl));
	if (l1)
		pr_info("Cache parity protection %sabled\n", (errctl & ERRCTL_PE) ? "en" : "dis");
	if (l2) {
		bool on = errctl & ERRCTL_L2P;
		if (l1 && mips_l1parity)
			on = !on;
		pr_info("L2 cache parity protection %sabled\n", on ? "en" : "dis");
	}
}

}  // namespace

namespace {

int mips_default_cu2_notifier(notifier_entry *, unsigned long, void *data)
{
	auto *regs = static_cast<exception_register_frame *>(data);
	mips_die_if_kernel("COP2: Unhandled kernel unaligned access or invalid instruction", regs);
	force_sig(SIGILL, current_thread_info()->task);
	return NOTIFY_OK;
}

notifier_entry mips_default_cu2_entry = {
	.notifier_call = mips_default_cu2_notifier,
	.next = nullptr,
	.priority = static_cast<int>(0x80000000),  // the lowest: runs last
};

}  // namespace

void mips_trap_init()
{
	mips_check_wait();

	mips_exception_base = 0x80000000;
	if (mips_board_ebase_setup)
		mips_board_ebase_setup();

	mips_per_cpu_trap_init(true);

	const unsigned long vector_size = 0x80;
	mips_set_handler(0x180, mips_general_vector_template, vector_size);

	for (unsigned long &slot : mips_exception_handlers)
		slot = reinterpret_cast<unsigned long>(&mips_handle_reserved);

	if (mips_board_ejtag_setup)
		mips_board_ejtag_setup();
	mips_set_except_vector(23, reinterpret_cast<const void *>(&mips_handle_watch));

	mips_set_handler(0x200, mips_interrupt_vector_template, 8);

	cache_parity_setup();

	if (mips_board_be_init)
		mips_board_be_init();

	bool rollback = cpu_wait == mips_r4k_wait;
	mips_set_except_vector(0, rollback ? reinterpret_cast<const void *>(&mips_handle_int_rollback)
					   : reinterpret_cast<const void *>(&mips_handle_int));
	mips_set_except_vector(1, tlb_modify_fastpath);
	mips_set_except_vector(2, tlb_load_fastpath);
	mips_set_except_vector(3, tlb_store_fastpath);
	mips_set_except_vector(4, reinterpret_cast<const void *>(&mips_handle_adel));
	mips_set_except_vector(5, reinterpret_cast<const void *>(&mips_handle_ades));
	mips_set_except_vector(6, reinterpret_cast<const void *>(&mips_handle_ibe));
	mips_set_except_vector(7, reinterpret_cast<const void *>(&mips_handle_dbe));
	mips_set_except_vector(8, reinterpret_cast<const void *>(&mips_handle_sys));
	mips_set_except_vector(9, reinterpret_cast<const void *>(&mips_handle_bp));
	mips_set_except_vector(10, mips_rdhwr_noopt ? reinterpret_cast<const void *>(&mips_handle_ri)
						    : reinterpret_cast<const void *>(&mips_handle_rdhwr_fast));
	mips_set_except_vector(11, reinterpret_cast<const void *>(&mips_handle_cpu));
	mips_set_except_vector(12, reinterpret_cast<const void *>(&mips_handle_ov));
	mips_set_except_vector(13, reinterpret_cast<const void *>(&mips_handle_tr));
	mips_set_except_vector(14, reinterpret_cast<const void *>(&mips_handle_msa_fpe));

	if (mips_board_nmi_setup)
		mips_board_nmi_setup();
	mips_set_except_vector(16, reinterpret_cast<const void *>(&mips_handle_ftlb));
	if (cpu_has_option(MIPS_CPU_RIXIEX)) {
		mips_set_except_vector(19, reinterpret_cast<const void *>(&mips_tlb_fault_entry_read));
		mips_set_except_vector(20, reinterpret_cast<const void *>(&mips_tlb_fault_entry_read));
	}
	mips_set_except_vector(21, reinterpret_cast<const void *>(&mips_handle_msa));
	mips_set_except_vector(22, reinterpret_cast<const void *>(&mips_handle_mdmx));
	mips_set_except_vector(24, reinterpret_cast<const void *>(&mips_handle_mcheck));
	mips_set_except_vector(26, reinterpret_cast<const void *>(&mips_handle_dsp));

	if (board_cache_error_setup_op)
		board_cache_error_setup_op();

	mips_set_handler(0x180, mips_general_vector_template, vector_size);
	flush_icache(mips_exception_base, mips_exception_base + 0x400);

	exception_table_sort(dbe_table_start, dbe_table_end);

	raw_notifier_chain_register(&mips_cu2_chain, &mips_default_cu2_entry);
}

// ---------------------------------------------------------------------
// Helpers of the handlers.

void mips_cu2_notify(int action, exception_register_frame *regs)
{
	raw_notifier_call_chain(&mips_cu2_chain, static_cast<unsigned long>(action), regs);
}

namespace {

// The cause code, as the die chain reports it.
int trap_number(const exception_register_frame *regs) { return static_cast<int>(cause_exccode(regs->cp0_cause)); }

task_struct *current_task() { return current_thread_info()->task; }

// Past the faulting instruction: through the branch when it sits in a
// delay slot. Negative when the branch emulation sent a signal.
int advance_epc(exception_register_frame *regs)
{
	if (regs->cp0_cause & CAUSE_BD)
		return mips_compute_return_epc(regs);
	regs->cp0_epc += 4;
	return 0;
}

unsigned long faulting_insn_address(const exception_register_frame *regs)
{
	return regs->cp0_epc + ((regs->cp0_cause & CAUSE_BD) ? 4 : 0);
}

// The instruction word at addr under the current address limit.
int read_insn(unsigned long addr, u32 *insn)
{
	return get_user(*insn, user_ptr<const u32>(addr));
}

// The instruction at the fault, read with the kernel's limit for a kernel
// frame.
int read_trapping_insn(const exception_register_frame *regs, u32 *insn)
{
	u32 old = user_mode(regs) ? get_addr_limit() : set_addr_limit(KERNEL_ADDR_LIMIT);
	int err = read_insn(faulting_insn_address(regs), insn);
	set_addr_limit(old);
	return err;
}

// The user Status saved at the top of the task's stack loses CU1, and the
// task forgets it used the FPU, so its next FP instruction traps again.
void lose_fpu_state(task_struct *task)
{
	task_stack_frame(task->stack)->cp0_status &= ~ST0_CU1;
	task->stack->info.flags &= ~(1u << TIF_USEDFPU);
}

// The cause bits of the task's saved FP control/status word.
constexpr u32 FPU_CSR_CAUSE = 0x0003f000;

bool is_fp_insn(u32 insn)
{
	switch (insn >> 26) {
	case 0x11:  // COP1
	case 0x13:  // COP1X
	case 0x31:  // LWC1
	case 0x35:  // LDC1
	case 0x39:  // SWC1
	case 0x3d:  // SDC1
		return true;
	default:
		return false;
	}
}

}  // namespace

void force_fault_signal(int signal, int code, unsigned long addr)
{
	// The record's class and code travel inside the kernel; the copy to
	// user space keeps only the code.
	siginfo info = {};
	info.si_signo = signal;
	info.si_code = code;
	info.fields.fault.addr = addr;
	signal_force_on_task(signal, &info, current_task());
}

int mips_simulate_rdhwr(exception_register_frame *regs, u32 insn)
{
	if ((insn & 0xfc00003f) != 0x7c00003b)
		return -1;
	unsigned int rt = (insn >> 16) & 31;
	unsigned int rd = (insn >> 11) & 31;
	u32 value;
	switch (rd) {
	case 0:  // CPU number
		value = 0;
		break;
	case 1: {  // SYNCI step: the smaller cache line
		int iline = cpu_icache_line_size(), dline = cpu_dcache_line_size();
		value = static_cast<u32>(iline < dline ? iline : dline);
		break;
	}
	case 2:
		value = read_c0_count();
		break;
	case 3:  // Count resolution
		value = 2;
		break;
	case 29:
		value = current_thread_info()->tls_value;
		break;
	default:
		return 0;  // emulated: rt unchanged
	}
	if (rt)
		regs->regs[rt] = value;
	return 0;
}

int mips_fp_emu_signal(int signal, unsigned long fault_addr, u32 fcsr)
{
	switch (signal) {
	case 0:
		return 0;
	case SIGFPE: {
		u32 raised = (fcsr >> 12) & 0x1f & (((fcsr >> 7) & 0x1f));
		int code = 0;
		if (raised & 0x10)
			code = FPE_FLTINV;
		else if (raised & 0x08)
			code = FPE_FLTDIV;
		else if (raised & 0x04)
			code = FPE_FLTOVF;
		else if (raised & 0x02)
			code = FPE_FLTUND;
		else if (raised & 0x01)
			code = FPE_FLTRES;
		force_fault_signal(SIGFPE, code, fault_addr);
		return 1;
	}
	case SIGBUS:
		force_fault_signal(SIGBUS, BUS_ADRERR, fault_addr);
		return 1;
	case SIGSEGV:
		force_fault_signal(SIGSEGV, SEGV_MAPERR, fault_addr);
		return 1;
	default:
		force_sig(signal, current_task());
		return 1;
	}
}

}  // namespace quarn

using namespace quarn;

// "Got ... at %08lx" of the machine-check and reserved entries.
extern "C" void mips_report_entry(const char *fmt, unsigned long epc) { printk(fmt, epc); }

// ---------------------------------------------------------------------
// The handler routines.

void mips_do_bus_error(exception_register_frame *regs)
{
	bool data = cause_exccode(regs->cp0_cause) == 7;
	const exception_table_entry *fixup = nullptr;
	int action = MIPS_BE_FATAL;

	if (data && !user_mode(regs)) {
		unsigned long addr = faulting_insn_address(regs);
		if (+dbe_table_end != +dbe_table_start)
			fixup = exception_table_bsearch(dbe_table_start, dbe_table_end - 1, addr);
		action = fixup ? MIPS_BE_FIXUP : MIPS_BE_FATAL;
	}
	if (mips_board_be_handler)
		action = mips_board_be_handler(regs, fixup != nullptr);

	switch (action) {
	case MIPS_BE_DISCARD:
		return;
	case MIPS_BE_FIXUP:
		if (fixup) {
			regs->cp0_epc = fixup->fixup;
			return;
		}
		break;
	default:
		break;
	}

	pr_alert("%s bus error, epc == %0*lx, ra == %0*lx\n", data ? "Data" : "Instruction", 8,
		 static_cast<unsigned long>(regs->cp0_epc), 8, static_cast<unsigned long>(regs->regs[31]));
	if (die_chain_notify(DIE_OOPS, "bus error", regs, 0, trap_number(regs), SIGBUS) ==
	    NOTIFY_STOP)
		return;
	mips_die_if_kernel("Oops", regs);
	force_sig(SIGBUS, current_thread_info()->task);
}

void mips_do_overflow(exception_register_frame *regs)
{
	mips_die_if_kernel("Integer overflow", regs);
	force_fault_signal(SIGFPE, FPE_INTOVF, regs->cp0_epc);
}

namespace {

void mips_do_trap_or_break(exception_register_frame *regs, unsigned int code, const char *name)
{
	if (die_chain_notify(DIE_TRAP, name, regs, static_cast<long>(code), trap_number(regs),
			     SIGTRAP) == NOTIFY_STOP)
		return;

	char message[40];
	switch (code) {
	case 6:  // overflow check
	case 7:  // divide by zero
		if (!user_mode(regs)) {
			snprintf(message, sizeof(message), "%s instruction in kernel code", name);
			mips_die(message, regs);
		}
		force_fault_signal(SIGFPE, code == 7 ? FPE_INTDIV : FPE_INTOVF, regs->cp0_epc);
		return;
	case 12:
		mips_die_if_kernel("Kernel bug detected", regs);
		break;
	case 514:
		mips_die_if_kernel("Math emu break/trap", regs);
		break;
	default:
		if (!user_mode(regs)) {
			snprintf(message, sizeof(message), "%s instruction in kernel code", name);
			mips_die(message, regs);
		}
		break;
	}
	force_sig(SIGTRAP, current_thread_info()->task);
}

}  // namespace

void mips_do_breakpoint(exception_register_frame *regs)
{
	u32 insn;
	if (read_trapping_insn(regs, &insn)) {
		force_sig(SIGSEGV, current_thread_info()->task);
		return;
	}
	unsigned int code = (insn >> 6) & 0xfffff;
	// Assemblers disagree on which half of the field the code goes in.
	if (code >= 1024)
		code = ((code & 0x3ff) << 10) | (code >> 10);

	if (code == 515 || code == 516) {
		bool step = code == 516;
		if (die_chain_notify(step ? DIE_SSTEPBP : DIE_BREAK, step ? "single_step" : "debug", regs,
				     static_cast<long>(code), trap_number(regs),
				     SIGTRAP) == NOTIFY_STOP)
			return;
	}
	mips_do_trap_or_break(regs, code, "Break");
}

void mips_do_trap_insn(exception_register_frame *regs)
{
	u32 insn;
	if (read_trapping_insn(regs, &insn)) {
		force_sig(SIGSEGV, current_thread_info()->task);
		return;
	}
	// Register-form traps carry a code in bits 6-15; immediate forms none.
	unsigned int code = (insn >> 26) == 0 ? (insn >> 6) & 0x3ff : 0;
	mips_do_trap_or_break(regs, code, "Trap");
}

void mips_do_reserved_insn(exception_register_frame *regs)
{
	if (die_chain_notify(DIE_RI, "RI Fault", regs, 0, trap_number(regs), SIGILL) ==
	    NOTIFY_STOP)
		return;
	mips_die_if_kernel("Reserved instruction in kernel code", regs);

	u32 old_epc = regs->cp0_epc, old_ra = regs->regs[31];
	unsigned long insn_addr = faulting_insn_address(regs);
	if (advance_epc(regs) < 0)
		return;

	u32 insn;
	if (read_insn(insn_addr, &insn)) {
		regs->cp0_epc = old_epc;
		regs->regs[31] = old_ra;
		force_sig(SIGSEGV, current_thread_info()->task);
		return;
	}
	if (mips_simulate_rdhwr(regs, insn) == 0)
		return;
	if ((insn & 0xfc00003f) == 0x0000000f)  // SYNC: nothing to do on one core
		return;

	regs->cp0_epc = old_epc;
	regs->regs[31] = old_ra;
	task_struct *task = current_thread_info()->task;
	if (is_fp_insn(insn)) {
		// No FPU and no emulator.
		lose_fpu_state(task);
		task->thread.fcsr &= ~FPU_CSR_CAUSE;
		mips_fp_emu_signal(SIGILL, insn_addr, 0);
		return;
	}
	force_sig(SIGILL, task);
}

void do_cpu(exception_register_frame *regs)
{
	unsigned int unit = (regs->cp0_cause >> CAUSE_CE_SHIFT) & 3;
	task_struct *task = current_thread_info()->task;

	if (unit == 2) {
		mips_cu2_notify(0, regs);
		return;
	}
	if (!user_mode(regs))
		mips_die("do_cpu invoked from kernel context!", regs);

	switch (unit) {
	case 0: {
		u32 old_epc = regs->cp0_epc, old_ra = regs->regs[31];
		unsigned long insn_addr = faulting_insn_address(regs);
		if (advance_epc(regs) < 0)
			return;
		u32 insn;
		int err = read_insn(insn_addr, &insn);
		if (!err && mips_simulate_rdhwr(regs, insn) == 0)
			return;
		regs->cp0_epc = old_epc;
		regs->regs[31] = old_ra;
		force_sig(err ? SIGSEGV : SIGILL, task);
		return;
	}
	case 3:
		// Coprocessor 3 is an FPU opcode only on ISA IV, V and release
		// 6 cores; on this release-1 core it is an illegal instruction.
		force_sig(SIGILL, task);
		return;
	default:
		// Coprocessor 1: there is no FPU and no emulator.
		task->thread.fcsr &= ~FPU_CSR_CAUSE;
		mips_fp_emu_signal(SIGILL, regs->cp0_epc, task->thread.fcsr);
		return;
	}
}

void do_msa_fpe(exception_register_frame *regs, unsigned int msacsr)
{
	(void)msacsr;
	if (die_chain_notify(DIE_MSAFP, "MSA FP exception", regs, 0, trap_number(regs), SIGFPE) ==
	    NOTIFY_STOP)
		return;
	local_irq_enable();
	mips_die_if_kernel("do_msa_fpe invoked from kernel context!", regs);
	force_sig(SIGFPE, current_thread_info()->task);
}

void mips_do_msa(exception_register_frame *) { force_sig(SIGILL, current_thread_info()->task); }
void mips_do_mdmx(exception_register_frame *) { force_sig(SIGILL, current_thread_info()->task); }
void mips_do_dsp(exception_register_frame *) { force_sig(SIGILL, current_thread_info()->task); }

void mips_do_machine_check(exception_register_frame *regs)
{
	bool multi_match = regs->cp0_status & ST0_TS;

	mips_dump_regs(regs);
	if (multi_match) {
		pr_err("Index\t: %0x\n", read_c0_index());
		pr_err("Pagemask: %0x\n", read_c0_pagemask());
		pr_err("EntryHi : %0*lx\n", 8, static_cast<unsigned long>(read_c0_entryhi()));
		pr_err("EntryLo0: %0*lx\n", 8, static_cast<unsigned long>(read_c0_entrylo0()));
		pr_err("EntryLo1: %0*lx\n", 8, static_cast<unsigned long>(read_c0_entrylo1()));
		pr_err("Wired   : %0x\n", read_c0_wired());
		pr_err("Pagegrain: %0x\n", 0u);  // no PageGrain before release 2
		pr_err("\n");
		tlb_dump_all_entries();
	}
	u32 old = user_mode(regs) ? get_addr_limit() : set_addr_limit(KERNEL_ADDR_LIMIT);
	mips_show_code(regs->cp0_epc);
	set_addr_limit(old);
	panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.",
	      multi_match ? "" : "not ");
}

void mips_do_reserved_exception(exception_register_frame *regs)
{
	mips_dump_regs(regs);
	panic("Caught reserved exception %ld - should not happen.",
	      static_cast<long>(cause_exccode(regs->cp0_cause)));
}

void mips_cache_parity_error()
{
	u32 reg = read_c0_cacheerr();
	printk("Cache error exception:\n");
	printk("cp0_errorepc == %0*lx\n", 8, static_cast<unsigned long>(read_c0_errorepc()));
	printk("c0_cacheerr == %08x\n", reg);
	printk("Decoded c0_cacheerr: %s cache fault in %s reference.\n", (reg & (1u << 30)) ? "secondary" : "primary",
	       (reg & (1u << 31)) ? "data" : "insn");
	// A release-1 core: the error bits without "ES ".
	pr_err("Error bits: %s%s%s%s%s%s%s\n", (reg & (1u << 29)) ? "ED " : "", (reg & (1u << 28)) ? "ET " : "",
	       (reg & (1u << 26)) ? "EE " : "", (reg & (1u << 25)) ? "EB " : "", (reg & (1u << 24)) ? "EI " : "",
	       (reg & (1u << 23)) ? "E1 " : "", (reg & (1u << 22)) ? "E0 " : "");
	pr_err("IDX: 0x%08x\n", reg & ((1u << 22) - 1));
	if (reg & (1u << 22))
		pr_err("DErrAddr0: 0x%0*lx\n", 8, 0ul);
	if (reg & (1u << 23))
		pr_err("DErrAddr1: 0x%0*lx\n", 8, 0ul);
	panic("Can't handle the cache error!");
}

void mips_do_ftlb(exception_register_frame *)
{
	// Not a release-6 core of MIPS Technologies: the short report.
	pr_err("FTLB error exception\n");
	mips_cache_parity_error();
}

void mips_ejtag_exception_handler(exception_register_frame *regs)
{
	u32 depc = read_c0_depc();
	u32 debug = read_c0_debug();
	pr_debug("SDBBP EJTAG debug exception - not handled yet, just ignored!\n");
	pr_debug("c0_depc = %0*lx, DEBUG = %08x\n", 8, static_cast<unsigned long>(depc), debug);
	if (debug & 0x80000000) {
		// The debug exception hit a delay slot: continue after the branch.
		u32 old_epc = regs->cp0_epc, old_ra = regs->regs[31];
		regs->cp0_epc = depc;
		mips_compute_return_epc(regs);
		depc = regs->cp0_epc;
		regs->cp0_epc = old_epc;
		regs->regs[31] = old_ra;
	} else {
		depc += 4;
	}
	write_c0_depc(depc);
}

void mips_nmi_exception_handler(exception_register_frame *regs)
{
	char message[100];

	raw_notifier_call_chain(&mips_nmi_chain, 0, regs);
	oops_console_mode_set(1);
	snprintf(message, sizeof(message), "CPU%d NMI taken, CP0_EPC=%lx", 0,
		 static_cast<unsigned long>(read_c0_epc()));
	regs->cp0_epc = read_c0_errorepc();
	mips_die(message, regs);
}
