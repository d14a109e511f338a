// Branch and delay-slot emulation. A faulting instruction in the delay
// slot of a branch is reported with the branch's address as EPC and
// Cause.BD set; a handler that emulates it must continue where the branch
// would have gone. This evaluates the branch from the saved registers,
// moves the frame's EPC there and writes the link register of the linking
// forms. The core is release 1: no release-6 form is a branch here.
#include "errno.h"
#include "printk.h"
#include "sched.h"
#include "signal.h"
#include "task.h"
#include "traps.h"
#include "uaccess.h"

namespace quarn {

namespace {

constexpr int RA = 31;

s32 reg(const exception_register_frame *regs, unsigned int n) { return static_cast<s32>(regs->regs[n]); }

void set_link(exception_register_frame *regs, unsigned int n, u32 value)
{
	// regs[0] is the system-call restart marker, never a link target.
	if (n)
		regs->regs[n] = value;
}

// A conditional branch: taken goes to E + 4 + offset * 4, not taken to
// E + 8. A likely form reports a taken branch with 1.
int conditional(exception_register_frame *regs, u32 insn, bool taken, bool likely)
{
	u32 epc = regs->cp0_epc;
	if (taken) {
		s32 offset = static_cast<s16>(insn & 0xffff);
		regs->cp0_epc = epc + 4 + static_cast<u32>(offset) * 4;
		return likely ? 1 : 0;
	}
	regs->cp0_epc = epc + 8;
	return 0;
}

const char *current_comm()
{
	task_struct *task = get_current();
	return task ? task->comm : "";
}

}  // namespace

int __compute_return_epc_for_insn(exception_register_frame *regs, u32 insn)
{
	unsigned int op = insn >> 26;
	unsigned int rs = (insn >> 21) & 31;
	unsigned int rt = (insn >> 16) & 31;
	unsigned int rd = (insn >> 11) & 31;
	u32 epc = regs->cp0_epc;

	switch (op) {
	case 0:  // SPECIAL: JR and JALR
		switch (insn & 0x3f) {
		case 8:
			regs->cp0_epc = regs->regs[rs];
			return 0;
		case 9: {
			// Link first: with rs == rd the jump goes to the link value.
			set_link(regs, rd, epc + 8);
			regs->cp0_epc = regs->regs[rs];
			return 0;
		}
		default:
			return 0;
		}
	case 1:  // REGIMM
		switch (rt) {
		case 0:
			return conditional(regs, insn, reg(regs, rs) < 0, false);
		case 1:
			return conditional(regs, insn, reg(regs, rs) >= 0, false);
		case 2:
			return conditional(regs, insn, reg(regs, rs) < 0, true);
		case 3:
			return conditional(regs, insn, reg(regs, rs) >= 0, true);
		case 16:  // BLTZAL; with rs 0 the no-op-and-link form
		case 18:  // BLTZALL
			set_link(regs, RA, epc + 8);
			return conditional(regs, insn, rs != 0 && reg(regs, rs) < 0, rt == 18);
		case 17:  // BGEZAL; with rs 0 the BAL idiom, always taken
		case 19:  // BGEZALL
			set_link(regs, RA, epc + 8);
			return conditional(regs, insn, rs == 0 || reg(regs, rs) >= 0, rt == 19 && rs != 0);
		case 28:  // BPOSGE32
			printk("%s: DSP branch but not DSP ASE - sending SIGBUS.\n", current_comm());
			force_sig(SIGBUS, get_current());
			return -EFAULT;
		default:
			return 0;
		}
	case 2:  // J
	case 3:  // JAL
		if (op == 3)
			set_link(regs, RA, epc + 8);
		// The region comes from the delay slot's address.
		regs->cp0_epc = ((epc + 4) & 0xf0000000) | ((insn & 0x03ffffff) << 2);
		return 0;
	case 4:
		return conditional(regs, insn, regs->regs[rs] == regs->regs[rt], false);
	case 5:
		return conditional(regs, insn, regs->regs[rs] != regs->regs[rt], false);
	case 6:
		return conditional(regs, insn, reg(regs, rs) <= 0, false);
	case 7:
		return conditional(regs, insn, reg(regs, rs) > 0, false);
	case 0x14:
		return conditional(regs, insn, regs->regs[rs] == regs->regs[rt], true);
	case 0x15:
		return conditional(regs, insn, regs->regs[rs] != regs->regs[rt], true);
	case 0x16:
		return conditional(regs, insn, reg(regs, rs) <= 0, true);
	case 0x17:
		return conditional(regs, insn, reg(regs, rs) > 0, true);
	case 0x11:  // COP1: BC1F, BC1T and their likely forms
		if (rs == 8) {
			unsigned int cc = rt >> 2;
			u32 fcsr = get_current()->thread.fcsr;  // the task's saved copy
			bool bit = fcsr & (1u << (cc == 0 ? 23 : 24 + cc));
			bool taken = (rt & 1) ? bit : !bit;
			return conditional(regs, insn, taken, rt & 2);
		}
		return 0;
	case 8:
	case 24:
	case 50:
	case 54:
	case 58:
	case 62:
		// Compact branches of release 6.
		return -4;
	default:
		return 0;
	}
}

int mips_compute_return_epc(exception_register_frame *regs)
{
	u32 epc = regs->cp0_epc;
	if (epc & 3) {
		printk("%s: unaligned epc - sending SIGBUS.\n", current_comm());
		force_sig(SIGBUS, get_current());
		return -EFAULT;
	}
	u32 insn;
	if (__get_user(insn, user_ptr<const u32>(epc))) {
		force_sig(SIGSEGV, get_current());
		return -EFAULT;
	}
	return __compute_return_epc_for_insn(regs, insn);
}

}  // namespace quarn
