// Signal frames of the o32 ABI: on the way back to user mode the next
// signal is taken, an interrupted system call is rewound or failed with
// EINTR, a frame is built on the user stack and the registers are pointed
// at the handler, which returns through a trampoline of the vDSO into
// sigreturn or rt_sigreturn. Every byte offset of the frames is user ABI.
#include "errno.h"
#include "irqflags.h"
#include "mm_types.h"
#include "process.h"
#include "sched.h"
#include "signal.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "task_work.h"
#include "thread_info.h"
#include "uaccess.h"

extern "C" {
// Leaves the system call through the full-frame return with the frame as
// it stands: v0 and a3 are taken from the frame.
[[noreturn]] void mips_syscall_return_frame(quarn::exception_register_frame *regs);
// The register part of a sigcontext at user address sc, to and from the
// frame (signal_context.S); 0 or -EFAULT. The caller has checked sc. The
// store also writes the used-FPU flag and the mask that follows the
// context in both frames.
int mips_sigcontext_store(const quarn::exception_register_frame *regs, quarn::u32 sc,
			  const quarn::kernel_sigset *mask, quarn::u32 used_math);
int mips_sigcontext_load(quarn::exception_register_frame *regs, quarn::u32 sc);
}

namespace quarn {

// The ABI of every task: its frame builders with their trampolines, and
// the call a restart-block restart re-enters through.
struct mips_abi {
	int (*setup_frame)(unsigned long trampoline, signal_delivery *delivery, exception_register_frame *regs,
			   const kernel_sigset *mask);
	unsigned long signal_return_offset;
	int (*setup_rt_frame)(unsigned long trampoline, signal_delivery *delivery, exception_register_frame *regs,
			      const kernel_sigset *mask);
	unsigned long rt_signal_return_offset;
	u32 restart;
};

int mips_setup_frame(unsigned long trampoline, signal_delivery *delivery, exception_register_frame *regs,
		     const kernel_sigset *mask);
int mips_setup_rt_frame(unsigned long trampoline, signal_delivery *delivery, exception_register_frame *regs,
			const kernel_sigset *mask);

const mips_abi mips_o32_abi = {
	mips_setup_frame, VDSO_SIGRETURN_OFFSET, mips_setup_rt_frame, VDSO_RT_SIGRETURN_OFFSET, 4253,
};

namespace {

constexpr u32 ST0_CU1 = 0x20000000;

// sigcontext, from its start: 64-bit fields with the register in the low
// word. The register mask, status, FP exception register, DSP fields and
// the gaps are never written: they keep what the user stack held.
// pc 8, regs 16, hi 552, lo 560 (signal_context.S).
constexpr unsigned long SC_FPREGS = 272;
constexpr unsigned long SC_FPC_CSR = 532;
constexpr unsigned long SC_USED_MATH = 540;
constexpr unsigned long SC_SIZE = 592;

// The plain frame: argument save area, two words, sigcontext, mask.
constexpr unsigned long SF_SC = 24;
constexpr unsigned long SF_MASK = 616;
constexpr unsigned long SF_SIZE = 632;

// The extended frame: argument save area, two words, siginfo, ucontext.
constexpr unsigned long RS_INFO = 24;
constexpr unsigned long RS_UC = 152;
constexpr unsigned long UC_STACK = 160;
constexpr unsigned long UC_MCONTEXT = 176;
constexpr unsigned long UC_SIGMASK = 768;
constexpr unsigned long RS_SIZE = 784;

static_assert(UC_MCONTEXT + SC_SIZE == UC_SIGMASK && SF_SC + SC_SIZE == SF_MASK);

// FP control/status: the enable bits 7-11, the cause bits 12-16 and the
// unimplemented-operation cause bit 17.
constexpr u32 FPU_CSR_ALL_E = 0x00000f80;
constexpr u32 FPU_CSR_UNI_X = 0x00020000;

bool used_math(const task_struct *task) { return task->flags & PF_USED_MATH; }

// The FP registers and FCSR of the task, to or from the context; a fault
// is met by touching the first and last register and the FCSR word and
// trying again.
int copy_fp_context(uintptr_t sc, bool to_user)
{
	task_struct *task = get_current();
	for (int tries = 0; tries < 4; tries++) {
		int err;
		if (to_user) {
			err = copy_to_user(user_ptr<void>(sc + SC_FPREGS), task->thread.fpr, sizeof(task->thread.fpr))
				      ? -EFAULT
				      : 0;
			err |= __put_user(task->thread.fcsr, user_ptr<u32>(sc + SC_FPC_CSR));
		} else {
			err = copy_from_user(task->thread.fpr, user_ptr<const void>(sc + SC_FPREGS),
					     sizeof(task->thread.fpr))
				      ? -EFAULT
				      : 0;
			err |= __get_user(task->thread.fcsr, user_ptr<const u32>(sc + SC_FPC_CSR));
		}
		if (!err)
			return 0;
		err = __put_user(u64(0), user_ptr<u64>(sc + SC_FPREGS)) |
		      __put_user(u64(0), user_ptr<u64>(sc + SC_FPREGS + 31 * 8)) |
		      __put_user(u32(0), user_ptr<u32>(sc + SC_FPC_CSR));
		if (err)
			return -EFAULT;
	}
	return -EFAULT;
}

// An FP exception the restored context would raise at once: its cause
// bits are cleared in the user copy and SIGFPE follows the return.
int fpcsr_pending(uintptr_t sc)
{
	u32 csr;
	if (__get_user(csr, user_ptr<const u32>(sc + SC_FPC_CSR)))
		return -EFAULT;
	u32 enabled = (csr & FPU_CSR_ALL_E) << 5;
	u32 errors = csr & enabled;
	if (!errors && !(csr & FPU_CSR_UNI_X))
		return 0;
	csr &= ~(errors | FPU_CSR_UNI_X);
	if (__put_user(csr, user_ptr<u32>(sc + SC_FPC_CSR)))
		return -EFAULT;
	return SIGFPE;
}

// The frame's mask and address-limit test in one place.
bool frame_range_ok(uintptr_t frame, unsigned long size) { return range_ok(frame, size, get_addr_limit()); }

// The 16-byte mask at a checked user address.
int get_mask(uintptr_t at, kernel_sigset *mask)
{
	u64 lo, hi;
	int err = __get_user(lo, user_ptr<const u64>(at)) | __get_user(hi, user_ptr<const u64>(at + 8));
	mask->sig[0] = static_cast<u32>(lo);
	mask->sig[1] = static_cast<u32>(lo >> 32);
	mask->sig[2] = static_cast<u32>(hi);
	mask->sig[3] = static_cast<u32>(hi >> 32);
	return err;
}

void restart_call(exception_register_frame *regs, u32 number)
{
	regs->regs[2] = number;
	regs->regs[7] = regs->regs[26];  // the fourth argument as it was at entry
	regs->cp0_epc -= 4;		 // back to the syscall instruction
}

}  // namespace

namespace {

// The context and the mask after it.
int setup_sigcontext_and_mask(exception_register_frame *regs, uintptr_t sc, const kernel_sigset *mask)
{
	bool math = used_math(get_current());
	int err = mips_sigcontext_store(regs, static_cast<u32>(sc), mask, math);
	if (!err && math)
		err = copy_fp_context(sc, true);
	return err;
}

}  // namespace

int mips_setup_sigcontext(exception_register_frame *regs, user_ptr<void> sc)
{
	return setup_sigcontext_and_mask(regs, sc.addr, nullptr);
}

int mips_restore_sigcontext(exception_register_frame *regs, user_ptr<const void> sc)
{
	task_struct *task = get_current();
	// A restart_syscall still pending refers to the call the handler
	// interrupted: it now fails with EINTR.
	task->restart_block.fn = signal_refuse_restart;

	u32 math;
	if (mips_sigcontext_load(regs, static_cast<u32>(sc.addr)) ||
	    __get_user(math, user_ptr<const u32>(sc.addr + SC_USED_MATH)))
		return -EFAULT;
	regs->regs[0] = 0;  // no restart on the way out

	if (math) {
		task->flags |= PF_USED_MATH;
		int sig = fpcsr_pending(sc.addr);
		if (sig < 0)
			return sig;
		int err = copy_fp_context(sc.addr, false);
		return err ? err : sig;
	}
	task->flags &= ~PF_USED_MATH;
	regs->cp0_status &= ~ST0_CU1;
	if (test_tsk_thread_flag(task, TIF_USEDFPU))
		clear_tsk_thread_flag(task, TIF_USEDFPU);
	return 0;
}

unsigned long mips_get_sigframe(signal_delivery *delivery, exception_register_frame *regs, unsigned long size)
{
	// The 32 bytes below the interrupted stack stay untouched.
	unsigned long sp = regs->regs[29] - 32;
	task_struct *task = get_current();
	if ((delivery->action.flags & SA_ONSTACK) && task->sas_ss_size && !signal_on_altstack(sp))
		sp = task->sas_ss_sp + task->sas_ss_size;
	return (sp - size) & ~7UL;
}

int mips_setup_rt_frame(unsigned long trampoline, signal_delivery *delivery, exception_register_frame *regs,
			const kernel_sigset *mask)
{
	uintptr_t frame = mips_get_sigframe(delivery, regs, RS_SIZE);
	if (!frame_range_ok(frame, RS_SIZE))
		return -EFAULT;

	int err = signal_copy_info_to_user(user_ptr<siginfo>(frame + RS_INFO), &delivery->info);
	err |= __put_user(u64(0), user_ptr<u64>(frame + RS_UC));  // flags, link
	err |= signal_store_altstack(user_ptr<user_stack_record>(frame + UC_STACK), regs->regs[29]);
	err |= setup_sigcontext_and_mask(regs, frame + UC_MCONTEXT, mask);
	if (err)
		return -EFAULT;

	regs->regs[4] = static_cast<u32>(delivery->signal);
	regs->regs[5] = static_cast<u32>(frame + RS_INFO);
	regs->regs[6] = static_cast<u32>(frame + RS_UC);
	regs->regs[29] = static_cast<u32>(frame);
	regs->regs[31] = static_cast<u32>(trampoline);
	regs->cp0_epc = regs->regs[25] = static_cast<u32>(delivery->action.handler);
	return 0;
}

int mips_setup_frame(unsigned long trampoline, signal_delivery *delivery, exception_register_frame *regs,
		     const kernel_sigset *mask)
{
	uintptr_t frame = mips_get_sigframe(delivery, regs, SF_SIZE);
	if (!frame_range_ok(frame, SF_SIZE))
		return -EFAULT;

	int err = setup_sigcontext_and_mask(regs, frame + SF_SC, mask);
	if (err)
		return -EFAULT;

	regs->regs[4] = static_cast<u32>(delivery->signal);
	regs->regs[5] = 0;
	regs->regs[6] = static_cast<u32>(frame + SF_SC);
	regs->regs[29] = static_cast<u32>(frame);
	regs->regs[31] = static_cast<u32>(trampoline);
	regs->cp0_epc = regs->regs[25] = static_cast<u32>(delivery->action.handler);
	return 0;
}

void mips_do_signal(exception_register_frame *regs)
{
	signal_delivery delivery;
	task_struct *task = get_current();

	if (signal_fetch_for_delivery(&delivery)) {
		// An interrupted call: fail it with EINTR or go back into it.
		if (regs->regs[0]) {
			switch (regs->regs[2]) {
			case ERESTART_RESTARTBLOCK:
			case ERESTARTNOHAND:
				regs->regs[2] = EINTR;
				break;
			case ERESTARTSYS:
				if (!(delivery.action.flags & SA_RESTART)) {
					regs->regs[2] = EINTR;
					break;
				}
				[[fallthrough]];
			case ERESTARTNOINTR:
				restart_call(regs, regs->regs[0]);
				break;
			}
			regs->regs[0] = 0;
		}

		const kernel_sigset *mask =
			test_thread_flag(TIF_RESTORE_SIGMASK) ? &task->saved_sigmask : &task->blocked;
		unsigned long vdso = task->mm ? task->mm->context.vdso : 0;
		int ret;
		if (delivery.action.flags & SA_SIGINFO)
			ret = mips_o32_abi.setup_rt_frame(vdso + mips_o32_abi.rt_signal_return_offset, &delivery, regs,
							  mask);
		else
			ret = mips_o32_abi.setup_frame(vdso + mips_o32_abi.signal_return_offset, &delivery, regs, mask);
		signal_finish_handler_setup(ret, &delivery, 0);
		return;
	}

	// No handler runs: the interrupted call is made again.
	if (regs->regs[0]) {
		switch (regs->regs[2]) {
		case ERESTARTNOHAND:
		case ERESTARTSYS:
		case ERESTARTNOINTR:
			restart_call(regs, regs->regs[0]);
			break;
		case ERESTART_RESTARTBLOCK:
			restart_call(regs, mips_o32_abi.restart);
			break;
		}
		regs->regs[0] = 0;
	}
	// The mask sigsuspend replaced comes back.
	if (test_and_clear_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK))
		signal_set_blocked_locked(&task->saved_sigmask);
}

extern "C" void mips_do_notify_resume(exception_register_frame *regs, void *, u32 flags)
{
	local_irq_enable();
	if (flags & (1u << TIF_SIGPENDING))
		mips_do_signal(regs);
	if (flags & (1u << TIF_NOTIFY_RESUME)) {
		clear_thread_flag(TIF_NOTIFY_RESUME);
		if (get_current()->task_works)
			task_work_run_pending();
	}
}

// ---- sigreturn, rt_sigreturn, sigaction, sigsuspend ----------------------------------------

namespace {

[[noreturn]] void sigreturn_exit(exception_register_frame *regs) { mips_syscall_return_frame(regs); }

}  // namespace

long syscall_sigreturn()
{
	exception_register_frame *regs = task_stack_frame(get_current()->stack);
	uintptr_t frame = regs->regs[29];
	kernel_sigset blocked;
	if (!frame_range_ok(frame, SF_SIZE) || get_mask(frame + SF_MASK, &blocked)) {
		force_sig(SIGSEGV, get_current());
		return 0;
	}
	signal_set_current_blocked(&blocked);
	int sig = mips_restore_sigcontext(regs, user_ptr<const void>(frame + SF_SC));
	if (sig < 0) {
		force_sig(SIGSEGV, get_current());
		return 0;
	}
	if (sig)
		force_sig(sig, get_current());
	sigreturn_exit(regs);
}

long syscall_rt_sigreturn()
{
	exception_register_frame *regs = task_stack_frame(get_current()->stack);
	uintptr_t frame = regs->regs[29];
	kernel_sigset blocked;
	if (!frame_range_ok(frame, RS_SIZE) || get_mask(frame + UC_SIGMASK, &blocked)) {
		force_sig(SIGSEGV, get_current());
		return 0;
	}
	signal_set_current_blocked(&blocked);
	int sig = mips_restore_sigcontext(regs, user_ptr<const void>(frame + UC_MCONTEXT));
	if (sig < 0) {
		force_sig(SIGSEGV, get_current());
		return 0;
	}
	if (sig)
		force_sig(sig, get_current());
	if (signal_restore_altstack(user_ptr<const user_stack_record>(frame + UC_STACK))) {
		force_sig(SIGSEGV, get_current());
		return 0;
	}
	sigreturn_exit(regs);
}

long syscall_sigaction(int signal, user_ptr<const u32> act, user_ptr<u32> oact)
{
	k_sigaction new_action = {}, old_action;
	if (!act.is_null()) {
		// The record is 24 bytes; only word 0 of its mask is read.
		u32 words[3];
		if (!access_ok(act, 24) || copy_from_user(words, act, sizeof(words)))
			return -EFAULT;
		new_action.flags = words[0];
		new_action.handler = words[1];
		new_action.mask.sig[0] = words[2];
	}
	int ret = signal_change_action(signal, act.is_null() ? nullptr : &new_action,
				       oact.is_null() ? nullptr : &old_action);
	if (!ret && !oact.is_null()) {
		u32 words[6] = {old_action.flags, static_cast<u32>(old_action.handler), old_action.mask.sig[0], 0, 0, 0};
		if (copy_to_user(oact, words, sizeof(words)))
			return -EFAULT;
	}
	return ret;
}

long syscall_sigsuspend(user_ptr<const kernel_sigset> uset)
{
	kernel_sigset set;
	if (copy_from_user(&set, uset, sizeof(set)))
		return -EFAULT;
	return signal_suspend_with_mask(&set);
}

}  // namespace quarn
