// The processor's exception set-up, the trap handlers and the oops report.
#pragma once

#include "thread_info.h"
#include "types.h"

namespace quarn {

struct task_struct;

extern "C" {
// Entry routine per cause code (ExcCode, Cause bits 2-6); the general
// vector jumps through it.
extern unsigned long mips_exception_handlers[32];
}

// 0x80000000: the refill vector at +0, cache error +0x100, general
// +0x180, interrupts +0x200.
extern unsigned long mips_exception_base;

// The fast debug channel's interrupt line (-1: none); the timer's and the
// performance counter's are in cp0_timer.h.
extern int cp0_fdc_irq;

// Board hooks called by mips_trap_init when set.
extern void (*mips_board_ebase_setup)();
extern void (*mips_board_ejtag_setup)();
extern void (*mips_board_nmi_setup)();
extern void (*mips_board_be_init)();
// Optional board decision on a bus error: 0 discard, 1 fix up, 2 fatal.
extern int (*mips_board_be_handler)(exception_register_frame *regs, int has_fixup);

constexpr int MIPS_BE_DISCARD = 0;
constexpr int MIPS_BE_FIXUP = 1;
constexpr int MIPS_BE_FATAL = 2;

// Boot-time installation of every vector; called once by the start
// routine before interrupts are enabled.
void mips_trap_init();
void mips_per_cpu_trap_init(bool is_boot_cpu);
// Exchanges the handler-table slot of a cause code and returns the old
// entry; for code 0 also points the interrupt vector at the entry.
unsigned long mips_set_except_vector(int code, const void *entry);
// Copy vector code to the exception base (cached, or through the uncached
// alias) and make the instruction cache see it.
void mips_set_handler(unsigned long offset, const void *code, unsigned long size);
void mips_set_uncached_handler(unsigned long offset, const void *code, unsigned long size);

// Oops reports. mips_die ends the current task (or panics).
[[noreturn]] void mips_die(const char *message, exception_register_frame *regs);
// mips_die for a frame that was not saved on an entry from user mode.
void mips_die_if_kernel(const char *message, exception_register_frame *regs);
void mips_show_registers(exception_register_frame *regs);
void mips_dump_regs(exception_register_frame *regs);
void mips_show_regs(exception_register_frame *regs);
void mips_show_code(unsigned long pc);
// The stack and call trace of task (or of the caller when task is the
// current one), starting at sp, or where the task last ran when sp is null.
void mips_show_stack(task_struct *task, unsigned long *sp);

// Emulation helpers shared by the handlers.
// 0 when insn is an RDHWR (its result written to rt), -1 otherwise.
int mips_simulate_rdhwr(exception_register_frame *regs, u32 insn);
// Sends signal (0: nothing) for an emulated FP instruction; 1 when sent.
int mips_fp_emu_signal(int signal, unsigned long fault_addr, u32 fcsr);
// Runs the coprocessor-2 notifier chain (action 0: unusable, 1-4: a
// misaligned LWC2, LDC2, SWC2, SDC2) with the frame.
void mips_cu2_notify(int action, exception_register_frame *regs);

// Branch and delay-slot emulation: called when Cause.BD is set, moves the
// frame's EPC past the branch. 0 done, 1 branch-likely taken, -4 a
// release-6-only branch, -14 a signal was sent.
int mips_compute_return_epc(exception_register_frame *regs);
int __compute_return_epc_for_insn(exception_register_frame *regs, u32 insn);

// The fault path's fixup: 1 after moving EPC to the fixup of the faulting
// instruction, 0 when it has none.
int mips_fixup_exception(exception_register_frame *regs);

// The boot options "nol1par", "nol2par", "rdhwr_noopt" and "noulri".
extern int mips_l1parity;
extern int mips_l2parity;
extern int mips_rdhwr_noopt;
extern int mips_noulri;

// The number of oopses so far.
extern int mips_die_counter;

// Watch registers. The probe fills the CPU record's counts and masks;
// install loads the current task's watch points (switch-in of a task with
// TIF_LOAD_WATCH); read copies the hit bits back into them; clear zeroes
// every WatchLo the processor has.
struct cpu_description;
void mips_probe_watch_registers(cpu_description *c);
void mips_watch_registers_install();
void mips_read_watch_registers();
void mips_clear_watch_registers();

}  // namespace quarn

// Handler routines, called by the entry code with the frame.
extern "C" {
void mips_do_address_error(quarn::exception_register_frame *regs);
void mips_do_bus_error(quarn::exception_register_frame *regs);
void mips_do_breakpoint(quarn::exception_register_frame *regs);
void mips_do_reserved_insn(quarn::exception_register_frame *regs);
void do_cpu(quarn::exception_register_frame *regs);
void mips_do_overflow(quarn::exception_register_frame *regs);
void mips_do_trap_insn(quarn::exception_register_frame *regs);
void do_msa_fpe(quarn::exception_register_frame *regs, unsigned int msacsr);
void mips_do_ftlb(quarn::exception_register_frame *regs);
void mips_do_msa(quarn::exception_register_frame *regs);
void mips_do_mdmx(quarn::exception_register_frame *regs);
void mips_do_watch(quarn::exception_register_frame *regs);
void mips_do_machine_check(quarn::exception_register_frame *regs);
void mips_do_dsp(quarn::exception_register_frame *regs);
void mips_do_reserved_exception(quarn::exception_register_frame *regs);
void mips_cache_parity_error();
void mips_ejtag_exception_handler(quarn::exception_register_frame *regs);
[[noreturn]] void mips_nmi_exception_handler(quarn::exception_register_frame *regs);

// Entry routines and vector templates (mips/genex.S, mips/scall32_o32.S).
extern const unsigned int mips_general_vector_template[], mips_general_vector_template_end[];
extern const unsigned int mips_interrupt_vector_template[];
void mips_handle_int();
void mips_handle_int_rollback();
void mips_handle_adel();
void mips_handle_ades();
void mips_handle_ibe();
void mips_handle_dbe();
void mips_handle_sys();
void mips_handle_bp();
void mips_handle_ri();
void mips_handle_rdhwr_fast();
void mips_handle_cpu();
void mips_handle_ov();
void mips_handle_tr();
void mips_handle_msa_fpe();
void mips_handle_ftlb();
void mips_handle_msa();
void mips_handle_mdmx();
void mips_handle_watch();
void mips_handle_mcheck();
void mips_handle_dsp();
void mips_handle_reserved();
void mips_ejtag_debug_entry();
void mips_nmi_entry();
// The idle wait whose interruption resumes at its start (32-byte block).
void mips_wait_with_rollback();

// Return points.
void mips_ret_from_exception();
void mips_ret_from_irq();
void mips_syscall_exit();
void mips_syscall_exit_partial();
void mips_ret_from_fork();
void mips_ret_from_kernel_thread();
// Called by mips_ret_from_kernel_thread when the thread function returns:
// a thread that started no user program ends there, with the function's
// result as its exit code; one that did goes on to user mode.
void mips_kernel_thread_returned(long result);
}
