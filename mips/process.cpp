// Thread set-up: the kernel stack, frame and switch record of a new task,
// the registers of a freshly executed program, the saved return point of a
// sleeping task, the FP mode and the ELF loader's FP-ABI hooks.
#include "process.h"

#include "cp0_access.h"
#include "elf.h"
#include "errno.h"
#include "exit.h"
#include "init.h"
#include "mm.h"
#include "mm_types.h"
#include "printk.h"
#include "random.h"
#include "sched.h"
#include "string.h"
#include "task.h"
#include "thread_info.h"
#include "traps.h"
#include "uaccess.h"
#include "vfs.h"

namespace quarn {


namespace {

// Where the scheduler's entry routine keeps ra in its frame: the word
// index above the saved sp, or -1 when its prologue could not be read.
struct schedule_frame_info {
	unsigned long pc;
	int frame_size;
	int pc_offset;
};
schedule_frame_info schedule_mfi = {0, 0, -1};

constexpr unsigned int REG_SP = 29;
constexpr unsigned int REG_RA = 31;
constexpr u32 ADDR_NO_RANDOMIZE = 0x00040000;
constexpr u32 USED_MATH = 0x2000;  // a task flag: the FPU context is live

u32 op(u32 insn) { return insn >> 26; }
u32 rs(u32 insn) { return (insn >> 21) & 31; }
u32 rt(u32 insn) { return (insn >> 16) & 31; }
s16 simm(u32 insn) { return static_cast<s16>(insn & 0xffff); }

bool is_jump(u32 insn)
{
	if (op(insn) == 2 || op(insn) == 3)  // j, jal
		return true;
	return op(insn) == 0 && ((insn & 0x3f) == 8 || (insn & 0x3f) == 9);  // jr, jalr
}

bool is_sp_move(u32 insn)  // addiu/daddiu sp, sp, imm
{
	return (op(insn) == 9 || op(insn) == 25) && rs(insn) == REG_SP && rt(insn) == REG_SP;
}

bool is_ra_save(u32 insn)  // sw/sd ra, offset(sp)
{
	return (op(insn) == 43 || op(insn) == 63) && rs(insn) == REG_SP && rt(insn) == REG_RA;
}

}  // namespace

// An arch-level initcall: finds the frame of the scheduler's entry
// routine, so that a sleeping task's resume point can be read off its
// stack.
int mips_schedule_frame_analyse()
{
	const u32 *code = reinterpret_cast<const u32 *>(&__schedule);
	// A routine that jumps straight on: follow the jump.
	for (int i = 0; i < 8; i++) {
		u32 insn = code[i];
		if (op(insn) == 2) {
			unsigned long target = ((reinterpret_cast<unsigned long>(code + i) + 4) & 0xf0000000) |
					       ((insn & 0x03ffffff) << 2);
			code = reinterpret_cast<const u32 *>(target);
			break;
		}
	}

	schedule_mfi.pc = reinterpret_cast<unsigned long>(code);
	schedule_mfi.frame_size = 0;
	schedule_mfi.pc_offset = -1;
	for (int i = 0; i < 128; i++) {
		u32 insn = code[i];
		if (is_jump(insn))
			break;
		if (!schedule_mfi.frame_size) {
			if (is_sp_move(insn))
				schedule_mfi.frame_size = -simm(insn);
			continue;
		}
		if (is_ra_save(insn)) {
			schedule_mfi.pc_offset = simm(insn) / 4;
			break;
		}
	}
	if (schedule_mfi.pc_offset < 0)
		printk("Can't analyze schedule() prologue at %p\n", reinterpret_cast<void *>(&schedule));
	return 0;
}
arch_initcall(mips_schedule_frame_analyse);

// A kernel thread's frame was zeroed at creation: only an exec fills it.
extern "C" void mips_kernel_thread_returned(long result)
{
	if (get_current()->flags & PF_KTHREAD)
		do_exit(result);
}

void mips_start_user_thread(exception_register_frame *regs, unsigned long pc, unsigned long sp)
{
	// User mode, no coprocessors, the 32-bit FP register model.
	regs->cp0_status = (regs->cp0_status & 0xCBFFFFE7) | ST0_UM;
	task_struct *task = get_current();
	task->flags &= ~USED_MATH;
	clear_tsk_thread_flag(task, TIF_USEDFPU);
	clear_tsk_thread_flag(task, TIF_USEDMSA);
	clear_tsk_thread_flag(task, TIF_MSA_CTX_LIVE);
	regs->cp0_epc = static_cast<u32>(pc);
	regs->regs[29] = static_cast<u32>(sp);
}

void mips_thread_exit_hook() {}

void mips_flush_thread_hook() {}

int mips_task_struct_duplicate(task_struct *dst, const task_struct *src)
{
	memcpy(dst, src, sizeof(*dst));
	return 0;
}

int mips_copy_thread_state(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
			   task_struct *task)
{
	thread_stack_info *ti = task_thread_info(task);
	exception_register_frame *childregs = task_stack_frame(task->stack);

	task->set_child_tid = user_ptr<int>();
	task->clear_child_tid = user_ptr<int>();
	task->thread.cp0_status = read_c0_status() & ~(ST0_CU1 | ST0_CU2);

	if (task->flags & PF_KTHREAD) {
		// A kernel thread: its function and argument ride in s0 and s1
		// into the start routine, which calls it on this frame.
		memset(childregs, 0, sizeof(*childregs));
		childregs->cp0_status = task->thread.cp0_status | ST0_EXL;
		ti->addr_limit = KERNEL_ADDR_LIMIT;
		task->thread.s[0] = static_cast<u32>(stack_start);
		task->thread.s[1] = static_cast<u32>(stack_size);
		task->thread.sp = static_cast<u32>(reinterpret_cast<uintptr_t>(childregs));
		task->thread.ra = static_cast<u32>(reinterpret_cast<uintptr_t>(&mips_ret_from_kernel_thread));
		return 0;
	}

	// A user task returns from the call as the caller does, with 0.
	const exception_register_frame *regs = task_stack_frame(get_current()->stack);
	*childregs = *regs;
	childregs->regs[7] = 0;
	childregs->regs[2] = 0;
	if (stack_start)
		childregs->regs[29] = static_cast<u32>(stack_start);
	ti->addr_limit = USER_ADDR_LIMIT;
	task->thread.sp = static_cast<u32>(reinterpret_cast<uintptr_t>(childregs));
	task->thread.ra = static_cast<u32>(reinterpret_cast<uintptr_t>(&mips_ret_from_fork));
	childregs->cp0_status &= ~(ST0_CU2 | ST0_CU1);
	clear_tsk_thread_flag(task, TIF_USEDFPU);
	clear_tsk_thread_flag(task, TIF_USEDMSA);
	clear_tsk_thread_flag(task, TIF_MSA_CTX_LIVE);
	// The thread pointer is the fourth clone argument.
	if (clone_flags & CF_SET_TLS)
		ti->tls_value = regs->regs[7];
	return 0;
}

unsigned long mips_thread_saved_pc(task_struct *task)
{
	if (task->thread.ra == static_cast<u32>(reinterpret_cast<uintptr_t>(&mips_ret_from_fork)))
		return 0;
	if (schedule_mfi.pc_offset < 0)
		return 0;
	const unsigned long *stack = reinterpret_cast<const unsigned long *>(task->thread.sp);
	return stack[schedule_mfi.pc_offset];
}

unsigned long mips_task_wait_channel(task_struct *task)
{
	if (!task || task == get_current() || task->run_state == TASK_RUNNING || !task->stack)
		return 0;
	return mips_thread_saved_pc(task);
}

unsigned long stack_top_random_align(unsigned long sp)
{
	bool randomise = !(get_current()->personality & ADDR_NO_RANDOMIZE) && randomize_va_space;
	if (randomise)
		sp -= get_random_int() & 4095;
	return sp & ~7UL;
}

int mips_fp_mode_get(task_struct *task)
{
	int mode = 0;
	if (!test_tsk_thread_flag(task, TIF_32BIT_FPREGS))
		mode |= PR_FP_MODE_FR;
	if (test_tsk_thread_flag(task, TIF_HYBRID_FPREGS))
		mode |= PR_FP_MODE_FRE;
	return mode;
}

int mips_fp_mode_set(task_struct *task, unsigned long mode)
{
	if (mode & ~static_cast<unsigned long>(PR_FP_MODE_FR | PR_FP_MODE_FRE))
		return -EOPNOTSUPP;

	// The process gives up the FPU before its threads change model.
	if (task->signal == get_current()->signal) {
		task_stack_frame(task->stack)->cp0_status &= ~ST0_CU1;
		clear_tsk_thread_flag(task, TIF_USEDFPU);
	}

	mm_struct *mm = task->mm;
	if (mm)
		atomic_set(&mm->context.fp_mode_switch, 1);
	task_struct *thread = task;
	do {
		if (mode & PR_FP_MODE_FRE)
			set_tsk_thread_flag(thread, TIF_HYBRID_FPREGS);
		else
			clear_tsk_thread_flag(thread, TIF_HYBRID_FPREGS);
		if (mode & PR_FP_MODE_FR)
			clear_tsk_thread_flag(thread, TIF_32BIT_FPREGS);
		else
			set_tsk_thread_flag(thread, TIF_32BIT_FPREGS);
		thread = next_thread(thread);
	} while (thread != task);
	if (mm)
		atomic_set(&mm->context.fp_mode_switch, 0);
	return 0;
}

// ---- ELF loader hooks --------------------------------------------------------------------

namespace {

struct elf64_program_header {
	u32 p_type, p_flags;
	u64 p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};

constexpr size_t ABIFLAGS_SIZE = 24;

}  // namespace

int mips_elf_read_abiflags(const void *ehdr, const void *phdr, filp *file, bool is_interp, mips_elf_state *state)
{
	const elf32_header *header = static_cast<const elf32_header *>(ehdr);
	int *fp_abi = is_interp ? &state->interp_fp_abi : &state->fp_abi;
	u64 offset, size;
	u32 type;

	if (header->e_ident[4] == ELFCLASS32) {
		const elf32_program_header *ph = static_cast<const elf32_program_header *>(phdr);
		if (header->e_flags & EF_MIPS_FP64)
			*fp_abi = MIPS_ABI_FP_OLD_64;
		type = ph->p_type;
		offset = ph->p_offset;
		size = ph->p_filesz;
	} else {
		const elf64_program_header *ph = static_cast<const elf64_program_header *>(phdr);
		type = ph->p_type;
		offset = ph->p_offset;
		size = ph->p_filesz;
	}
	if (type != PT_MIPS_ABIFLAGS)
		return 0;
	if (size < ABIFLAGS_SIZE)
		return -EINVAL;
	u8 abiflags[ABIFLAGS_SIZE];
	long ret = kernel_read(file, static_cast<loff_t>(offset), reinterpret_cast<char *>(abiflags), sizeof(abiflags));
	if (ret < 0)
		return static_cast<int>(ret);
	if (ret != static_cast<long>(sizeof(abiflags)))
		return -EIO;
	*fp_abi = abiflags[7];
	return 0;
}

// Every combination runs: the processor has no FPU and every program is
// soft-float or emulated alike.
int mips_elf_check_fp_abi(const void *, mips_elf_state *) { return 0; }

void mips_elf_set_fp_personality(mips_elf_state *) {}

}  // namespace quarn
