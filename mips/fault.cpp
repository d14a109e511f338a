// The page-fault decision: entered from the TLB fast paths when a miss
// cannot be resolved in place. A fault is resolved through the memory
// core, or, in the mapped kernel area, by copying the reference
// directory's entry; a kernel access with a fixup resumes there; a user
// task that cannot be helped gets SIGSEGV or SIGBUS; anything else is an
// oops.
#include "cpu_data.h"
#include "diagnostics.h"
#include "extable.h"
#include "mm.h"
#include "mm_types.h"
#include "pgtable.h"
#include "printk.h"
#include "ratelimit.h"
#include "sched.h"
#include "semaphore.h"
#include "setup.h"
#include "signal.h"
#include "task.h"
#include "thread_info.h"
#include "traps.h"

namespace quarn {

// "exception-trace": report user faults that end in a signal.
int exception_trace = 1;
// The sysctl table knows the setting by the signal code's name.
extern int show_unhandled_signals __attribute__((alias("_ZN5quarn15exception_traceE")));

extern "C" void do_page_fault(exception_register_frame *regs, unsigned long write, unsigned long address);

namespace {

DEFINE_RATELIMIT_STATE(fault_report_ratelimit, 5 * HZ, 10);

constexpr u32 CAUSE_BRANCH_DELAY = 0x80000000;

// The preemption-active bit is the only one that may be set outside
// atomic context.
bool faults_disabled() { return (current_thread_info()->preempt_count & ~PREEMPT_ACTIVE) != 0; }

void force_fault_signal(int signal, int code, unsigned long address, task_struct *tsk)
{
	siginfo info = {};
	info.si_signo = signal;
	info.si_code = code;
	info.si_errno = 0;
	info.fields.fault.addr = address;
	signal_force_on_task(signal, &info, tsk);
}

// The mapped kernel area is described only by the reference directory:
// a space created before a mapping picks up its directory entry here.
bool vmalloc_fault(unsigned long address)
{
	unsigned int index = pgd_index(address);
	pgd_t *pgd_k = kernel_reference_page_directory + index;
	pgd_t *pgd = current_page_directory + index;
	*pgd = *pgd_k;
	if (pgd_none(*pgd_k))
		return false;
	// The folded middle level: the same entry once more.
	*pgd = *pgd_k;
	return pte_present(*pte_offset(pgd_k, address));
}

[[noreturn]] void oops_paging_request(exception_register_frame *regs, unsigned long address)
{
	oops_console_mode_set(1);
	printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*lx, "
			  "epc == %0*lx, ra == %0*lx\n",
	       0, 8, address, 8, static_cast<unsigned long>(regs->cp0_epc), 8,
	       static_cast<unsigned long>(regs->regs[31]));
	mips_die("Oops", regs);
}

// A kernel access that has a fixup resumes there; any other kernel fault
// is an oops.
void no_context(exception_register_frame *regs, unsigned long address)
{
	if (mips_fixup_exception(regs)) {
		get_current()->thread.cp0_baduaddr = static_cast<u32>(address);
		return;
	}
	oops_paging_request(regs, address);
}

void bad_area(exception_register_frame *regs, bool write, unsigned long address, int code)
{
	task_struct *tsk = get_current();
	if (!user_mode(regs)) {
		no_context(regs, address);
		return;
	}
	tsk->thread.cp0_badvaddr = static_cast<u32>(address);
	tsk->thread.error_code = write;
	if (exception_trace && signal_is_unhandled(tsk, SIGSEGV) &&
	    ___ratelimit(&fault_report_ratelimit, "__do_page_fault")) {
		printk(KERN_INFO "\ndo_page_fault(): sending SIGSEGV to %s for invalid %s %0*lx", tsk->comm,
		       write ? "write access to" : "read access from", 8, address);
		printk(KERN_INFO "epc = %0*lx in", 8, static_cast<unsigned long>(regs->cp0_epc));
		fault_print_vma_location(" ", regs->cp0_epc);
		printk(KERN_INFO "ra  = %0*lx in", 8, static_cast<unsigned long>(regs->regs[31]));
		fault_print_vma_location(" ", regs->regs[31]);
		printk(KERN_INFO "\n");
	}
	force_fault_signal(SIGSEGV, code, address, tsk);
}

// Whether the area allows the access. Without read-inhibit support any
// of read, write and execute lets a read through.
bool access_allowed(const vm_area_struct *vma, bool write, const exception_register_frame *regs,
		    unsigned long address)
{
	if (write)
		return vma->vm_flags & VMA_WRITE;
	if (cpu_has_option(MIPS_CPU_RIXI)) {
		if (address == regs->cp0_epc && !(vma->vm_flags & VMA_EXEC))
			return false;
		return vma->vm_flags & VMA_READ;
	}
	return vma->vm_flags & (VMA_READ | VMA_WRITE | VMA_EXEC);
}

}  // namespace

int mips_fixup_exception(exception_register_frame *regs)
{
	unsigned long insn = regs->cp0_epc + ((regs->cp0_cause & CAUSE_BRANCH_DELAY) ? 4 : 0);
	const exception_table_entry *e = extable_find_fixup_entry(insn);
	if (!e)
		return 0;
	regs->cp0_epc = static_cast<u32>(e->fixup);
	return 1;
}

void __do_page_fault(exception_register_frame *regs, unsigned long write, unsigned long address)
{
	task_struct *tsk = get_current();
	int code = SEGV_MAPERR;

	// Before anything else and in any context: it takes no lock.
	if (address >= VMALLOC_START && address <= VMALLOC_END) {
		if (!vmalloc_fault(address))
			no_context(regs, address);
		return;
	}

	mm_struct *mm = tsk->mm;
	if (faults_disabled() || !mm) {
		bad_area(regs, write, address, code);
		return;
	}

	unsigned int flags = FAULT_REQ_ALLOW_RETRY | FAULT_REQ_KILLABLE;
	if (user_mode(regs))
		flags |= FAULT_REQ_USER;

	for (;;) {
		vm_area_struct *vma;
		unsigned int fault;

		down_read(&mm->mmap_lock);
		vma = find_vma(mm, address);
		if (!vma)
			goto bad_area_unlock;
		if (vma->start > address) {
			if (!(vma->vm_flags & VMA_GROWSDOWN) || stack_vma_expand_down(vma, address))
				goto bad_area_unlock;
		}
		code = SEGV_ACCERR;
		if (!access_allowed(vma, write, regs, address))
			goto bad_area_unlock;
		if (write)
			flags |= FAULT_REQ_WRITE;

		fault = handle_mm_fault(mm, vma, address, flags);
		// The fault core released the lock with RETRY.
		if ((fault & FAULT_RES_RETRY) && fatal_signal_pending(tsk))
			return;

		if (fault & FAULT_RES_ERROR) {
			if (fault & FAULT_RES_OOM) {
				up_read(&mm->mmap_lock);
				if (!user_mode(regs)) {
					no_context(regs, address);
					return;
				}
				oom_from_page_fault();
				return;
			}
			if (fault & FAULT_RES_SIGSEGV)
				goto bad_area_unlock;
			if (fault & FAULT_RES_SIGBUS) {
				up_read(&mm->mmap_lock);
				if (!user_mode(regs)) {
					no_context(regs, address);
					return;
				}
				tsk->thread.cp0_badvaddr = static_cast<u32>(address);
				force_fault_signal(SIGBUS, BUS_ADRERR, address, tsk);
				return;
			}
			// No other error bit exists.
			arch_halt();
		}

		if (flags & FAULT_REQ_ALLOW_RETRY) {
			// Counted once, on the first pass.
			if (fault & FAULT_RES_MAJOR)
				tsk->maj_flt++;
			else
				tsk->min_flt++;
			if (fault & FAULT_RES_RETRY) {
				flags &= ~FAULT_REQ_ALLOW_RETRY;
				flags |= FAULT_REQ_TRIED;
				continue;
			}
		}
		up_read(&mm->mmap_lock);
		return;

bad_area_unlock:
		up_read(&mm->mmap_lock);
		bad_area(regs, write, address, code);
		return;
	}
}

void do_page_fault(exception_register_frame *regs, unsigned long write, unsigned long address)
{
	__do_page_fault(regs, write, address);
}

}  // namespace quarn
