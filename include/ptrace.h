// Process tracing: the requests of the ptrace call (the MIPS ABI numbers),
// the access rule other subsystems use (/proc, futexes), the tracer links
// task creation and exit keep, the register sets, and the system-call
// stops the entry code asks for.
#pragma once

#include "types.h"
#include "uaccess.h"

namespace quarn {

struct exception_register_frame;
struct task_struct;
struct user_namespace;
struct list_link;

// Requests.
constexpr long PTRACE_TRACEME = 0;
constexpr long PTRACE_PEEKTEXT = 1;
constexpr long PTRACE_PEEKDATA = 2;
constexpr long PTRACE_PEEKUSR = 3;
constexpr long PTRACE_POKETEXT = 4;
constexpr long PTRACE_POKEDATA = 5;
constexpr long PTRACE_POKEUSR = 6;
constexpr long PTRACE_CONT = 7;
constexpr long PTRACE_KILL = 8;
constexpr long PTRACE_SINGLESTEP = 9;
constexpr long PTRACE_GETREGS = 12;
constexpr long PTRACE_SETREGS = 13;
constexpr long PTRACE_GETFPREGS = 14;
constexpr long PTRACE_SETFPREGS = 15;
constexpr long PTRACE_ATTACH = 16;
constexpr long PTRACE_DETACH = 17;
constexpr long PTRACE_OLDSETOPTIONS = 21;
constexpr long PTRACE_SYSCALL = 24;
constexpr long PTRACE_GET_THREAD_AREA = 25;
constexpr long PTRACE_GET_WATCH_REGS = 208;
constexpr long PTRACE_SET_WATCH_REGS = 209;
constexpr long PTRACE_SETOPTIONS = 0x4200;
constexpr long PTRACE_GETEVENTMSG = 0x4201;
constexpr long PTRACE_GETSIGINFO = 0x4202;
constexpr long PTRACE_SETSIGINFO = 0x4203;
constexpr long PTRACE_GETREGSET = 0x4204;
constexpr long PTRACE_SETREGSET = 0x4205;
constexpr long PTRACE_SEIZE = 0x4206;
constexpr long PTRACE_INTERRUPT = 0x4207;
constexpr long PTRACE_LISTEN = 0x4208;
constexpr long PTRACE_PEEKSIGINFO = 0x4209;
constexpr long PTRACE_GETSIGMASK = 0x420A;
constexpr long PTRACE_SETSIGMASK = 0x420B;

// The options a tracer may set (SETOPTIONS, SEIZE).
constexpr unsigned long PTRACE_O_TRACESYSGOOD = 0x1;
constexpr unsigned long PTRACE_O_EXITKILL = 0x100000;
constexpr unsigned long PTRACE_O_MASK = 0x1000FF;

// Access modes.
constexpr unsigned int PTRACE_MODE_READ = 1;
constexpr unsigned int PTRACE_MODE_ATTACH = 2;
constexpr unsigned int PTRACE_MODE_NOAUDIT = 4;

// o32 4026.
long syscall_ptrace(long request, long pid, unsigned long addr, unsigned long data);

// The requests that do not depend on the register model.
long ptrace_generic_request(task_struct *child, long request, unsigned long addr, unsigned long data);
// Whether the current task may inspect or attach to the task.
bool ptrace_access_permitted(task_struct *task, unsigned int mode);
int ptrace_access_check(task_struct *task, unsigned int mode);
bool ptrace_caller_capable(user_namespace *ns, unsigned int mode);
// Tracer links (interrupts disabled).
void ptrace_link_tracee(task_struct *tracee, task_struct *tracer);
void ptrace_unlink_tracee(task_struct *tracee);
bool ptrace_detach_reap_decision(task_struct *tracer, task_struct *tracee);
// At the tracer's exit: every tracee let go; the zombies that are now to
// be reaped are moved onto dead.
void ptrace_release_tracees(task_struct *tracer, list_link *dead);
int ptrace_peek_word(task_struct *child, unsigned long addr, unsigned long data);
int ptrace_poke_word(task_struct *child, unsigned long addr, unsigned long data);
int ptrace_resume_tracee(task_struct *child, long request, unsigned long data);
int ptrace_read_pending_siginfo(task_struct *child, unsigned long addr, unsigned long data);

// ---- Register sets ----------------------------------------------------------------------------

struct user_regset;
// pos and count in bytes; the kernel buffer when given, else the user one.
using user_regset_get_fn = int (*)(task_struct *target, const user_regset *regset, unsigned int pos,
				   unsigned int count, void *kbuf, user_ptr<void> ubuf);
using user_regset_set_fn = int (*)(task_struct *target, const user_regset *regset, unsigned int pos,
				   unsigned int count, const void *kbuf, user_ptr<const void> ubuf);

struct user_regset {
	unsigned int n;		// elements
	unsigned int size;	// bytes per element
	unsigned int align;
	unsigned int core_note_type;
	user_regset_get_fn get;
	user_regset_set_fn set;
};

struct user_regset_view {
	const char *name;
	const user_regset *regsets;
	unsigned int n;
	u32 e_flags;
	u16 e_machine;
};

const user_regset_view *task_user_regset_view(task_struct *task);

// The architecture's requests; every other goes to the generic handler.
long mips_ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data);
// A tracee that never used the FPU gets all-ones registers and a clear
// FCSR first.
void mips_init_fp_ctx(task_struct *task);
// At detach: the tracee's watch points are no longer loaded.
void mips_ptrace_disable(task_struct *child);

extern "C" {
// Entry stop of a traced system call: returns the number it was given,
// or a negative value when the call is not to be made.
long mips_syscall_trace_enter(exception_register_frame *regs, long number);
// Exit stop of a traced system call.
void mips_syscall_trace_leave(exception_register_frame *regs);
}

}  // namespace quarn
