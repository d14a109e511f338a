// Signals: numbers and sets, the signal information record, the records
// that hold pending signals, and the services of the signal code (sending,
// forcing, delivery, the job-control and tracer stops) that traps, task
// life, terminals and tracing call.
//
// The signal lock of a process is the disabling of interrupts (signals may
// be posted from interrupt context).
#pragma once

#include "list.h"
#include "types.h"
#include "uaccess.h"

// A host test may have read the host C library's signal macros first.
#ifdef QUARN_HOST_TEST
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#undef SIG_DFL
#undef SIG_IGN
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_NODEFER
#undef SA_RESETHAND
#undef SS_ONSTACK
#undef SS_DISABLE
#undef MINSIGSTKSZ
#undef NSIG
#undef SI_USER
#undef SI_KERNEL
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_TKILL
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGEMT
#undef SIGFPE
#undef SIGKILL
#undef SIGBUS
#undef SIGSEGV
#undef SIGSYS
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGUSR1
#undef SIGUSR2
#undef SIGCHLD
#undef SIGPWR
#undef SIGWINCH
#undef SIGURG
#undef SIGIO
#undef SIGSTOP
#undef SIGTSTP
#undef SIGCONT
#undef SIGTTIN
#undef SIGTTOU
#undef SIGVTALRM
#undef SIGPROF
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGRTMIN
#endif

namespace quarn {

// Boot step: the "sigqueue" cache.
void sigqueue_cache_init();

struct task_struct;
struct pid;
struct cred_jar;
struct exception_register_frame;

// The MIPS numbering.
constexpr int SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGEMT = 7,
	      SIGFPE = 8, SIGKILL = 9, SIGBUS = 10, SIGSEGV = 11, SIGSYS = 12, SIGPIPE = 13, SIGALRM = 14,
	      SIGTERM = 15, SIGUSR1 = 16, SIGUSR2 = 17, SIGCHLD = 18, SIGPWR = 19, SIGWINCH = 20,
	      SIGURG = 21, SIGIO = 22, SIGSTOP = 23, SIGTSTP = 24, SIGCONT = 25, SIGTTIN = 26,
	      SIGTTOU = 27, SIGVTALRM = 28, SIGPROF = 29, SIGXCPU = 30, SIGXFSZ = 31;
constexpr int NSIG = 128;
constexpr int SIGRTMIN = 32;

// 128 signals in four words; signal n is bit (n - 1).
struct kernel_sigset {
	u32 sig[4];
};

inline bool sigset_has(const kernel_sigset *set, int signal)
{
	unsigned int bit = static_cast<unsigned int>(signal - 1);
	return (set->sig[bit / 32] >> (bit % 32)) & 1;
}
inline void sigset_add(kernel_sigset *set, int signal)
{
	unsigned int bit = static_cast<unsigned int>(signal - 1);
	set->sig[bit / 32] |= 1u << (bit % 32);
}
inline void sigset_del(kernel_sigset *set, int signal)
{
	unsigned int bit = static_cast<unsigned int>(signal - 1);
	set->sig[bit / 32] &= ~(1u << (bit % 32));
}
inline bool sigset_is_empty(const kernel_sigset *set)
{
	return !(set->sig[0] | set->sig[1] | set->sig[2] | set->sig[3]);
}
inline void sigset_clear(kernel_sigset *set) { set->sig[0] = set->sig[1] = set->sig[2] = set->sig[3] = 0; }
// The bit of a classic signal in word 0.
constexpr u32 sigmask_word0(int signal) { return 1u << (signal - 1); }

// A list of queued signals and the set of their numbers.
struct sigpending {
	list_link list;
	kernel_sigset signal;
};

// One signal's action: the fields of the o32 sigaction record, in its
// order. Handler 0 is the default action, 1 ignore.
struct k_sigaction {
	u32 flags;		// SA_*
	uintptr_t handler;	// SIG_DFL, SIG_IGN or a user address
	kernel_sigset mask;	// blocked while the handler runs
};
static_assert(sizeof(k_sigaction) == 24);

constexpr uintptr_t SIG_DFL = 0;
constexpr uintptr_t SIG_IGN = 1;
// Action flags (MIPS values).
constexpr u32 SA_NOCLDSTOP = 0x1;
constexpr u32 SA_SIGINFO = 0x8;
constexpr u32 SA_NOCLDWAIT = 0x10000;
constexpr u32 SA_ONSTACK = 0x08000000;
constexpr u32 SA_RESTART = 0x10000000;
constexpr u32 SA_NODEFER = 0x40000000;
constexpr u32 SA_RESETHAND = 0x80000000;

// sigprocmask's how.
constexpr int SIG_BLOCK = 1;
constexpr int SIG_UNBLOCK = 2;
constexpr int SIG_SETMASK = 3;

// The alternate stack: flags and the smallest size accepted.
constexpr int SS_ONSTACK = 1;
constexpr int SS_DISABLE = 2;
constexpr unsigned long MINSIGSTKSZ = 2048;

// Inside the kernel si_code carries its class in the upper 16 bits; the
// copy to user space keeps only the lower half. Codes user space supplies
// are negative and have no class.
constexpr int SI_CLASS_KILL = 0;
constexpr int SI_CLASS_TIMER = 0x10000;
constexpr int SI_CLASS_POLL = 0x20000;
constexpr int SI_CLASS_FAULT = 0x30000;
constexpr int SI_CLASS_CHILD = 0x40000;
constexpr int SI_CLASS_RT = 0x50000;
constexpr int SI_CLASS_MESGQ = 0x60000;
constexpr int SI_CLASS_SYS = 0x70000;
constexpr int SI_CLASS_MASK = static_cast<int>(0xffff0000);

constexpr int SI_USER = 0;
constexpr int SI_KERNEL = 0x80;
constexpr int SI_QUEUE = -1;
constexpr int SI_TIMER = SI_CLASS_TIMER | 0xfffd;  // user space sees -3
constexpr int SI_TKILL = -6;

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

// Codes of the child class.
constexpr int CLD_EXITED = SI_CLASS_CHILD | 1;
constexpr int CLD_KILLED = SI_CLASS_CHILD | 2;
constexpr int CLD_DUMPED = SI_CLASS_CHILD | 3;
constexpr int CLD_TRAPPED = SI_CLASS_CHILD | 4;
constexpr int CLD_STOPPED = SI_CLASS_CHILD | 5;
constexpr int CLD_CONTINUED = SI_CLASS_CHILD | 6;

// The 128-byte signal information record, in MIPS order; the union member
// is chosen by the class of the code.
struct siginfo {
	int si_signo;
	int si_code;
	int si_errno;
	union {
		u32 pad[29];
		struct {
			int pid;  // the sender
			u32 uid;
		} kill;
		struct {
			int tid;
			int overrun;
			uintptr_t value;
			int sys_private;  // kernel only: the POSIX timer re-arms when non-zero
		} timer;
		struct {
			long band;
			int fd;
		} poll;
		struct {
			unsigned long addr;  // the faulting address
			s16 addr_lsb;	     // SIGBUS machine checks
			u16 unused;
			unsigned long lower;  // SIGSEGV bounds
			unsigned long upper;
		} fault;
		struct {
			int pid;
			u32 uid;
			int status;
			long utime;  // clock ticks
			long stime;
		} child;
		struct {
			int pid;
			u32 uid;
			uintptr_t value;
		} rt;
		struct {
			unsigned long call_addr;
			int syscall;
			u32 arch;
		} sys;
	} fields;
};

static_assert(sizeof(siginfo) == 128);
// Of a record with a non-negative code only the header and the largest
// member the kernel fills are kept.
constexpr size_t SIGINFO_KERNEL_SIZE = 32;

// Stand-ins for a record: sent by the current task, by the kernel, or
// forced without any queue entry.
#define SIGINFO_MARK_USER (reinterpret_cast<::quarn::siginfo *>(0))
#define SIGINFO_MARK_KERNEL (reinterpret_cast<::quarn::siginfo *>(1))
#define SIGINFO_MARK_FORCED (reinterpret_cast<::quarn::siginfo *>(2))
inline bool siginfo_is_marker(const siginfo *info) { return reinterpret_cast<uintptr_t>(info) <= 2; }

// A queued signal, charged to the sender-side user record.
struct uid_cache;
struct sigqueue {
	list_link list;
	u32 flags;  // SIGQUEUE_PREALLOC
	siginfo info;
	uid_cache *user;
};
constexpr u32 SIGQUEUE_PREALLOC = 0x1;

// The class tests, true only for classic signals (masks on word 0).
constexpr u32 SIG_SYNCHRONOUS_MASK = 0xE98;
constexpr u32 SIG_KERNEL_STOP_MASK = 0x6C00000;
constexpr u32 SIG_KERNEL_IGNORE_MASK = 0x11A0000;
constexpr u32 SIG_KERNEL_COREDUMP_MASK = 0x60000EFC;
constexpr u32 SIG_KERNEL_ONLY_MASK = 0x400100;
constexpr bool sig_in_class(int signal, u32 mask) { return signal > 0 && signal < SIGRTMIN && (mask >> (signal - 1)) & 1; }
constexpr bool sig_kernel_stop(int signal) { return sig_in_class(signal, SIG_KERNEL_STOP_MASK); }
constexpr bool sig_kernel_ignore(int signal) { return sig_in_class(signal, SIG_KERNEL_IGNORE_MASK); }
constexpr bool sig_kernel_coredump(int signal) { return sig_in_class(signal, SIG_KERNEL_COREDUMP_MASK); }
constexpr bool sig_kernel_only(int signal) { return sig_in_class(signal, SIG_KERNEL_ONLY_MASK); }
constexpr bool valid_signal(unsigned long signal) { return signal <= static_cast<unsigned long>(NSIG); }

// Job-control bits of task_struct::jobctl.
constexpr u32 JOBCTL_STOP_SIGMASK = 0xffff;
constexpr u32 JOBCTL_STOP_DEQUEUED = 0x10000;
constexpr u32 JOBCTL_STOP_PENDING = 0x20000;
constexpr u32 JOBCTL_STOP_CONSUME = 0x40000;
constexpr u32 JOBCTL_TRAP_STOP = 0x80000;
constexpr u32 JOBCTL_TRAP_NOTIFY = 0x100000;
constexpr int JOBCTL_TRAPPING_BIT = 21;
constexpr u32 JOBCTL_TRAPPING = 1u << JOBCTL_TRAPPING_BIT;
constexpr u32 JOBCTL_LISTENING = 0x400000;
constexpr u32 JOBCTL_TRAP_MASK = JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY;
constexpr u32 JOBCTL_PENDING_MASK = JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK;

// Bits of the tracing word task_struct::ptrace; the options sit shifted
// left by 3 (event n at bit 3 + n).
constexpr u32 PT_PTRACED = 0x1;
constexpr u32 PT_PTRACE_CAP = 0x4;
constexpr u32 PT_OPT_SHIFT = 3;
constexpr u32 PT_TRACESYSGOOD = 0x1u << PT_OPT_SHIFT;
constexpr u32 PT_EXITKILL = 0x100000u << PT_OPT_SHIFT;
constexpr u32 PT_SEIZED = 0x10000;
constexpr int PTRACE_EVENT_STOP = 128;

// ---- The print-fatal-signals setting ("print-fatal-signals=", sysctl).
extern int signal_print_fatal;

// ---- Pending sets (interrupts disabled).
int signal_recalc_pending_task(task_struct *task);
void recalc_sigpending();
void signal_recalc_and_wake(task_struct *task);
// Sets the signal-pending flag and wakes the task from an interruptible
// sleep or one of the extra states (TASK_WAKEKILL, TASK_TRACED, TASK_STOPPED).
void signal_set_pending_and_wake(task_struct *task, long extra_states);
void sigpending_flush_mask(const kernel_sigset *set, sigpending *pending);
void sigpending_flush(sigpending *pending);
void signal_flush_task_pending(task_struct *task);
void flush_signals(task_struct *task);
void sigqueue_drop_timer_entries(sigpending *pending);
void signal_discard_itimer_signals();
// All 128 handlers back to the default (with force also the ignored ones),
// flags and masks cleared.
void signal_reset_handlers(task_struct *task, int force);
// True when the signal would take its default action (or the task is
// init): fault paths log only then.
bool signal_is_unhandled(task_struct *task, int signal);
void block_all_signals(int (*notifier)(void *data), void *data, kernel_sigset *set);
void unblock_all_signals();
// The current process's handler for the signal (0 default, 1 ignore).
void kernel_sigaction(int signal, unsigned long handler);

// ---- Queue entries.
sigqueue *sigqueue_charge_and_alloc(int signal, task_struct *task, u32 gfp_flags, int override_rlimit);
void sigqueue_release(sigqueue *entry);
// Frees the entry a task keeps for reuse (at its exit).
void sigqueue_drop_cache(task_struct *task);
sigqueue *sigqueue_alloc_preallocated();
void sigqueue_release_preallocated(sigqueue *entry);
// 0 queued, 1 ignored, -1 the task has no handler table left.
int sigqueue_post_timer_signal(sigqueue *entry, task_struct *task, int group);

// ---- Posting (signal lock held unless stated).
// Posts to the task's private record (group 0) or its process's shared
// one (group 1): 0 or -EAGAIN.
int signal_post_to_task(int signal, siginfo *info, task_struct *task, int group);
int signal_post_to_thread_group(int signal, siginfo *info, task_struct *task);
// Takes the signal lock: 0, -EAGAIN, or -ESRCH when the task has no handler
// table left.
int signal_send_info_locked(int signal, siginfo *info, task_struct *task, int group);
struct sighand_cache;
// The task's handler table with interrupts disabled, or null (interrupts
// restored) when it has none left.
sighand_cache *task_sighand_lock_irqsave(task_struct *task, unsigned long *flags);
void task_sighand_unlock_irqrestore(task_struct *task, unsigned long *flags);

// ---- Sending and forcing.
int send_sig_info(int signal, siginfo *info, task_struct *task);
int send_sig(int signal, task_struct *task, int privileged);
// Post a signal that the task may neither block nor ignore.
int signal_force_on_task(int signal, siginfo *info, task_struct *task);
// signal_force_on_task with SIGINFO_MARK_KERNEL.
void force_sig(int signal, task_struct *task);
// SIGSEGV after a frame could not be built (the handler of a failed
// SIGSEGV goes back to the default first); 0.
int signal_force_segv(int signal, task_struct *task);
int signal_check_kill_permission(int signal, siginfo *info, task_struct *task);
// Permission check, then a shared post.
int signal_send_to_process(int signal, siginfo *info, task_struct *task);
int signal_kill_by_pid_record(int signal, siginfo *info, pid *p);
int kill_pid(pid *p, int signal, int privileged);
int signal_kill_by_pid_number(int signal, siginfo *info, int nr);
// Posts to every process of the group; 0 when one accepted.
int signal_send_to_pgrp_locked(int signal, siginfo *info, pid *pgrp);
int kill_pgrp(pid *p, int signal, int privileged);
int kill_pid_info_as_cred(int signal, siginfo *info, pid *p, const cred_jar *cred, u32 secid);
int signal_send_to_thread(int tgid, int tid, int signal, siginfo *info);
int signal_thread_kill(int tgid, int tid, int signal);
// SIGKILL to every other thread of the task's process; their number.
int signal_kill_other_threads(task_struct *task);
// Tells the parent that the task died: posts the signal (SIGCHLD when the
// parent has executed another program since), wakes its wait; true when
// the task is to be reaped at once (the parent ignores SIGCHLD or asked
// not to wait).
bool signal_notify_parent_exit(task_struct *task, int signal);
// Tells the parent (or with for_tracer the tracer) of a stop, continue or
// trap (CLD_STOPPED, CLD_CONTINUED, CLD_TRAPPED).
void signal_notify_parent_stopped(task_struct *task, int for_tracer, int why);
void signal_trap_notify_tracee(task_struct *task);
// 0 or -EFAULT; only the fields of the code's class are written.
int signal_copy_info_to_user(user_ptr<siginfo> to, const siginfo *from);

// ---- Delivery (kernel/signal_delivery.cpp).
// What the delivery loop hands to the frame builder.
struct signal_delivery {
	k_sigaction action;
	siginfo info;
	int signal;
};
bool signal_fetch_for_delivery(signal_delivery *delivery);
int dequeue_signal(task_struct *task, const kernel_sigset *mask, siginfo *info);
int signal_pick_next_pending(const sigpending *pending, const kernel_sigset *mask);
int signal_take_from_pending(sigpending *pending, const kernel_sigset *mask, siginfo *info);
void signal_finish_handler_setup(int failed, signal_delivery *delivery, int stepping);
void signal_set_current_blocked(kernel_sigset *set);
void signal_set_blocked_locked(const kernel_sigset *set);
void signal_set_task_blocked(task_struct *task, const kernel_sigset *set);
int sigprocmask(int how, const kernel_sigset *set, kernel_sigset *old);
int signal_change_action(int signal, k_sigaction *action, k_sigaction *old);

// The alternate-stack record of the user ABI.
struct user_stack_record {
	u32 ss_sp;
	u32 ss_size;
	u32 ss_flags;
};
static_assert(sizeof(user_stack_record) == 12);
int signal_altstack_change(user_ptr<const user_stack_record> new_stack, user_ptr<user_stack_record> old_stack,
			   unsigned long sp);
int signal_store_altstack(user_ptr<user_stack_record> to, unsigned long sp);
int signal_restore_altstack(user_ptr<const user_stack_record> from);
// Whether sp lies on the current task's alternate stack.
bool signal_on_altstack(unsigned long sp);

struct timespec;
int signal_timed_wait(const kernel_sigset *set, siginfo *info, const timespec *timeout);
int signal_suspend_with_mask(kernel_sigset *set);
// Exit: sets PF_EXITING, leaves a pending group stop and hands the
// process's pending signals on to the other threads.
void signal_mark_exiting(task_struct *task);
// Every handler of the task set to ignore, and its pending signals
// flushed (kernel threads).
void signal_ignore_all(task_struct *task);
struct restart_block;
// The restart routine that refuses: -EINTR.
long signal_refuse_restart(restart_block *restart);

// ---- Tracer and job-control stops.
// Stops the current task for its tracer with (event << 8) | SIGTRAP.
void ptrace_report_trap(int exit_code);
void signal_trace_stop(int exit_code, int why, int clear_code, siginfo *info);
void signal_trace_notify_event(int signal, int exit_code, int why);
bool signal_group_stop(int signal);
bool task_group_stop_participate(task_struct *task);
bool task_jobctl_set_pending(task_struct *task, u32 bits);
void task_jobctl_clear_pending(task_struct *task, u32 bits);
void task_jobctl_clear_trapping(task_struct *task);

// Signal delivery and task work on the way back to user mode, called by
// the return path with interrupts disabled; flags are the
// thread_stack_info flags it found.
extern "C" void mips_do_notify_resume(exception_register_frame *regs, void *unused, u32 flags);

}  // namespace quarn
