// Signals as the code that raises them sees them: numbers, the signal
// information record and the force operations, plus the start-up step.
// The signal code provides the bodies.
#pragma once

#include "types.h"

// A host test may have read the host C library's child codes first.
#ifdef QUARN_HOST_TEST
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#endif

namespace quarn {

// Boot step: the "sigqueue" cache.
void sigqueue_cache_init();

struct task_struct;

// The MIPS numbering.
constexpr int SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGEMT = 7,
	      SIGFPE = 8, SIGKILL = 9, SIGBUS = 10, SIGSEGV = 11, SIGSYS = 12, SIGPIPE = 13, SIGALRM = 14,
	      SIGTERM = 15, SIGUSR1 = 16, SIGUSR2 = 17, SIGCHLD = 18, SIGPWR = 19, SIGWINCH = 20,
	      SIGURG = 21, SIGIO = 22, SIGSTOP = 23, SIGTSTP = 24, SIGCONT = 25, SIGTTIN = 26,
	      SIGTTOU = 27, SIGVTALRM = 28, SIGPROF = 29, SIGXCPU = 30, SIGXFSZ = 31;

// Inside the kernel si_code carries its class in the upper 16 bits; the
// copy to user space keeps only the lower half. Class 3: faults.
constexpr int SI_CLASS_FAULT = 0x30000;
constexpr int ILL_ILLOPC = SI_CLASS_FAULT | 1;
constexpr int FPE_INTDIV = SI_CLASS_FAULT | 1;
constexpr int FPE_INTOVF = SI_CLASS_FAULT | 2;
constexpr int FPE_FLTDIV = SI_CLASS_FAULT | 3;
constexpr int FPE_FLTOVF = SI_CLASS_FAULT | 4;
constexpr int FPE_FLTUND = SI_CLASS_FAULT | 5;
constexpr int FPE_FLTRES = SI_CLASS_FAULT | 6;
constexpr int FPE_FLTINV = SI_CLASS_FAULT | 7;
constexpr int SEGV_MAPERR = SI_CLASS_FAULT | 1;
constexpr int SEGV_ACCERR = SI_CLASS_FAULT | 2;
constexpr int BUS_ADRALN = SI_CLASS_FAULT | 1;
constexpr int BUS_ADRERR = SI_CLASS_FAULT | 2;
constexpr int TRAP_BRKPT = SI_CLASS_FAULT | 1;

// The 128-byte signal information record, in MIPS order.
struct siginfo {
	int si_signo;
	int si_code;
	int si_errno;
	union {
		u32 pad[29];
		struct {
			unsigned long addr;  // the faulting address (fault class)
		} fault;
		struct {
			int pid;
			u32 uid;
			int status;
			long utime;  // clock ticks
			long stime;
		} child;
	} fields;
};

static_assert(sizeof(siginfo) == 128);

// Stand-ins for a record: sent by the current task, by the kernel, or
// forced without any queue entry.
#define SIGINFO_MARK_USER (reinterpret_cast<::quarn::siginfo *>(0))
#define SIGINFO_MARK_KERNEL (reinterpret_cast<::quarn::siginfo *>(1))
#define SIGINFO_MARK_FORCED (reinterpret_cast<::quarn::siginfo *>(2))

// Post a signal that the task may neither block nor ignore.
int signal_force_on_task(int signal, siginfo *info, task_struct *task);
// signal_force_on_task with SIGINFO_MARK_KERNEL.
void force_sig(int signal, task_struct *task);
// Every handler of the task set to ignore, and its pending signals
// flushed (kernel threads).
void signal_ignore_all(task_struct *task);
// All 128 handlers back to the default (with force also the ignored ones),
// flags and masks cleared.
void signal_reset_handlers(task_struct *task, int force);
// The current process's handler for the signal (0 default, 1 ignore).
void kernel_sigaction(int signal, unsigned long handler);

// Posts a signal to a task (priv: sent by the kernel): 0 or a negative error.
int send_sig(int signal, task_struct *task, int priv);
// True when the signal would take its default action (or the task is
// init): fault paths log only then.
bool signal_is_unhandled(task_struct *task, int signal);

// The signal services task creation and exit call (the signal code
// provides the bodies). The signal lock is the disabling of interrupts.
struct sigpending;
struct pid;
// Posts to the task's private record (group 0) or its process's shared
// one (group 1): 0, -EAGAIN, or -ESRCH when the task has no handler table.
int signal_send_info_locked(int signal, siginfo *info, task_struct *task, int group);
// Permission check, then a shared post.
int signal_send_to_process(int signal, siginfo *info, task_struct *task);
// Posts to every process of the group; 0 when one accepted.
int signal_send_to_pgrp_locked(int signal, siginfo *info, pid *pgrp);
// SIGKILL to every other thread of the task's process; their number.
int signal_kill_other_threads(task_struct *task);
// Recomputes the current task's signal-pending flag.
void recalc_sigpending();
// Empties a pending record, freeing its entries.
void sigpending_flush(sigpending *pending);
// Tells the parent that the task died: posts the signal (SIGCHLD when the
// parent has executed another program since), wakes its wait; true when
// the task is to be reaped at once (the parent ignores SIGCHLD or asked
// not to wait).
bool signal_notify_parent_exit(task_struct *task, int signal);
// Exit: sets PF_EXITING, leaves a pending group stop and hands the
// process's pending signals on to the other threads.
void signal_mark_exiting(task_struct *task);
// Stops the current task for its tracer with (event << 8) | SIGTRAP.
void ptrace_report_trap(int exit_code);

// Codes of the child class (upper half 4).
constexpr int SI_CLASS_CHILD = 0x40000;
constexpr int CLD_EXITED = SI_CLASS_CHILD | 1;
constexpr int CLD_KILLED = SI_CLASS_CHILD | 2;
constexpr int CLD_DUMPED = SI_CLASS_CHILD | 3;
constexpr int CLD_TRAPPED = SI_CLASS_CHILD | 4;
constexpr int CLD_STOPPED = SI_CLASS_CHILD | 5;
constexpr int CLD_CONTINUED = SI_CLASS_CHILD | 6;

struct exception_register_frame;

// Signal delivery and task work on the way back to user mode, called by
// the return path with interrupts enabled or not; flags are the
// thread_stack_info flags it found.
extern "C" void mips_do_notify_resume(exception_register_frame *regs, void *unused, u32 flags);

}  // namespace quarn
