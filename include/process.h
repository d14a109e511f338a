// The processor's share of process life: a new task's stack, frame and
// switch record, the registers of a freshly executed program, the saved
// return point of a sleeping task, the floating-point mode, the ELF
// loader's hooks for the MIPS ABI flags, and the vDSO page.
#pragma once

#include "types.h"

namespace quarn {

struct task_struct;
struct exception_register_frame;
struct filp;
struct mm_struct;
struct vm_area_struct;
struct page;

// The frame of a task that has just executed a new program.
void mips_start_user_thread(exception_register_frame *regs, unsigned long pc, unsigned long sp);
// At thread exit and at exec: nothing to do on this processor.
void mips_thread_exit_hook();
void mips_flush_thread_hook();
// Copies the whole task record; 0.
int mips_task_struct_duplicate(task_struct *dst, const task_struct *src);
// The child's frame and switch record: a kernel thread starts in
// stack_start(stack_size); a user task returns from the call with 0.
int mips_copy_thread_state(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
			   task_struct *task);
// Reads the scheduler's prologue for where its frame keeps ra (an
// arch-level initcall).
int mips_schedule_frame_analyse();
// Where a sleeping task resumes in the function that went to sleep, or 0.
unsigned long mips_thread_saved_pc(task_struct *task);
unsigned long mips_task_wait_channel(task_struct *task);
// The user stack top, randomised within a page and 8-byte aligned.
unsigned long stack_top_random_align(unsigned long sp);

// FP mode: PR_FP_MODE_FR 1, PR_FP_MODE_FRE 2.
constexpr int PR_FP_MODE_FR = 1;
constexpr int PR_FP_MODE_FRE = 2;
int mips_fp_mode_get(task_struct *task);
int mips_fp_mode_set(task_struct *task, unsigned long mode);

// What the ELF loader keeps for the FP checks: the FP ABI of the program
// and of its interpreter.
struct mips_elf_state {
	int fp_abi;
	int interp_fp_abi;
};
constexpr int MIPS_ABI_FP_ANY = 0;
constexpr int MIPS_ABI_FP_64 = 6;
constexpr int MIPS_ABI_FP_OLD_64 = 4;
constexpr u32 PT_MIPS_ABIFLAGS = 0x70000003;
// ehdr and phdr point at the program's ELF header and one of its program
// headers (32- or 64-bit, as the header says).
int mips_elf_read_abiflags(const void *ehdr, const void *phdr, filp *file, bool is_interp, mips_elf_state *state);
int mips_elf_check_fp_abi(const void *ehdr, mips_elf_state *state);
void mips_elf_set_fp_personality(mips_elf_state *state);

// The vDSO: the page with the signal-return trampolines (sigreturn at
// offset 0, rt_sigreturn at offset 8), mapped into each program at exec.
extern page *mips_vdso_page;
// Writes the page (an arch-level initcall); stops the system when it
// cannot allocate or map it.
int mips_vdso_setup();
constexpr unsigned long VDSO_SIGRETURN_OFFSET = 0;
constexpr unsigned long VDSO_RT_SIGRETURN_OFFSET = 8;
int mips_map_vdso_pages(bool uses_interp);
const char *mips_vma_special_name(vm_area_struct *vma);

}  // namespace quarn
