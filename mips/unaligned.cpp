// Address errors: a misaligned load or store is emulated, so that user
// programs (and kernel code handed misaligned data) keep running; a
// misaligned instruction fetch, a user access to kernel addresses and a
// task that asked for no emulation get SIGBUS.
#include "cp0_access.h"
#include "sched.h"
#include "signal.h"
#include "task.h"
#include "trap_internal.h"
#include "traps.h"
#include "uaccess.h"

using namespace quarn;

namespace {

enum class outcome { done, bus_error, invalid, fault };

int advance_epc(exception_register_frame *regs)
{
	if (regs->cp0_cause & CAUSE_BD)
		return mips_compute_return_epc(regs);
	regs->cp0_epc += 4;
	return 0;
}

// A load completes only once the continuation is known: a failed branch
// emulation has already sent its signal, and rt stays as it was.
void finish_load(exception_register_frame *regs, unsigned int rt, u32 value)
{
	if (advance_epc(regs) < 0)
		return;
	if (rt)
		regs->regs[rt] = value;
}

outcome load_halfword(unsigned long addr, bool sign_extend, u32 *value)
{
	if (!range_ok(addr, 2, get_addr_limit()))
		return outcome::bus_error;
	u8 low, high;
	if (__get_user_1(&low, addr) || __get_user_1(&high, addr + 1))
		return outcome::fault;
	u32 half = static_cast<u32>(high) << 8 | low;
	*value = sign_extend ? static_cast<u32>(static_cast<s32>(static_cast<s16>(half))) : half;
	return outcome::done;
}

outcome emulate(exception_register_frame *regs, u32 insn)
{
	unsigned int rs = (insn >> 21) & 31;
	unsigned int rt = (insn >> 16) & 31;
	unsigned long addr = regs->regs[rs] + static_cast<u32>(static_cast<s32>(static_cast<s16>(insn & 0xffff)));
	u32 value;
	outcome result;

	switch (insn >> 26) {
	case 0x21:  // LH
	case 0x25:  // LHU
		result = load_halfword(addr, (insn >> 26) == 0x21, &value);
		if (result == outcome::done)
			finish_load(regs, rt, value);
		return result;
	case 0x23:  // LW
		if (!range_ok(addr, 4, get_addr_limit()))
			return outcome::bus_error;
		if (__get_user_unaligned_4(&value, addr))
			return outcome::fault;
		finish_load(regs, rt, value);
		return outcome::done;
	case 0x29:  // SH: the continuation first, then the low byte, then the next
		if (!range_ok(addr, 2, get_addr_limit()))
			return outcome::bus_error;
		value = regs->regs[rt];
		if (advance_epc(regs) < 0)
			return outcome::done;
		if (__put_user_1(static_cast<u8>(value), addr) || __put_user_1(static_cast<u8>(value >> 8), addr + 1))
			return outcome::fault;
		return outcome::done;
	case 0x2b:  // SW
		if (!range_ok(addr, 4, get_addr_limit()))
			return outcome::bus_error;
		value = regs->regs[rt];
		if (advance_epc(regs) < 0)
			return outcome::done;
		if (__put_user_unaligned_4(value, addr))
			return outcome::fault;
		return outcome::done;
	case 0x31:  // LWC1
	case 0x35:  // LDC1
	case 0x39:  // SWC1
	case 0x3d:  // SDC1
		mips_die_if_kernel("Unaligned FP access in kernel code", regs);
		task_stack_frame(get_current()->stack)->cp0_status &= ~ST0_CU1;
		get_current()->stack->info.flags &= ~(1u << TIF_USEDFPU);
		mips_fp_emu_signal(SIGILL, addr, 0);
		return outcome::done;
	case 0x32:  // LWC2
		mips_cu2_notify(1, regs);
		return outcome::done;
	case 0x36:  // LDC2
		mips_cu2_notify(2, regs);
		return outcome::done;
	case 0x3a:  // SWC2
		mips_cu2_notify(3, regs);
		return outcome::done;
	case 0x3e:  // SDC2
		mips_cu2_notify(4, regs);
		return outcome::done;
	case 0x1a:  // LDL
	case 0x1b:  // LDR
	case 0x20:  // LB
	case 0x22:  // LWL
	case 0x24:  // LBU
	case 0x26:  // LWR
	case 0x28:  // SB
	case 0x2a:  // SWL
	case 0x2c:  // SDL
	case 0x2d:  // SDR
	case 0x2e:  // SWR
	case 0x30:  // LL
	case 0x34:  // LLD
	case 0x38:  // SC
	case 0x3c:  // SCD
		return outcome::bus_error;
	default:
		return outcome::invalid;
	}
}

}  // namespace

void mips_do_address_error(exception_register_frame *regs)
{
	task_struct *task = get_current();

	if (regs->cp0_badvaddr == regs->cp0_epc ||
	    (user_mode(regs) && !(task->stack->info.flags & (1u << TIF_FIXADE)))) {
		mips_die_if_kernel("Kernel unaligned instruction access", regs);
		force_sig(SIGBUS, task);
		return;
	}

	unsigned long insn_addr = regs->cp0_epc + ((regs->cp0_cause & CAUSE_BD) ? 4 : 0);
	u32 old_epc = regs->cp0_epc, old_ra = regs->regs[31];
	u32 old_limit = user_mode(regs) ? get_addr_limit() : set_addr_limit(KERNEL_ADDR_LIMIT);

	// The instruction has just been fetched: its page is there.
	u32 insn = 0;
	__get_user_4(&insn, insn_addr);

	switch (emulate(regs, insn)) {
	case outcome::done:
		break;
	case outcome::bus_error:
		mips_die_if_kernel("Unhandled kernel unaligned access", regs);
		force_sig(SIGBUS, task);
		break;
	case outcome::invalid:
		mips_die_if_kernel("Unhandled kernel unaligned access or invalid instruction", regs);
		force_sig(SIGILL, task);
		break;
	case outcome::fault:
		regs->cp0_epc = old_epc;
		regs->regs[31] = old_ra;
		if (mips_fixup_exception(regs))
			break;
		mips_die_if_kernel("Unhandled kernel unaligned access", regs);
		force_sig(SIGSEGV, task);
		break;
	}
	set_addr_limit(old_limit);
}
