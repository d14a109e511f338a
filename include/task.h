// The task record and the per-process records the scheduler reads. The
// scheduling fields are laid out here in full; task creation, exit and the
// signal code add their fields at the places their comments name.
#pragma once

// A host test may have read the host C library's signal macros first.
#ifdef QUARN_HOST_TEST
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
#endif

#include "atomic.h"
#include "exec.h"
#include "list.h"
#include "rbtree.h"
#include "rcupdate.h"
#include "signal.h"
#include "thread_info.h"
#include "types.h"
#include "uaccess.h"


namespace quarn {

struct mm_struct;
struct vm_area_struct;
struct sched_class_ops;
struct cred_jar;
struct fs_cache;
struct files_cache;
struct rt_mutex_waiter;
struct blk_plug;
struct completion;

// Task states (task_struct::run_state). A wake-up names the mask of states
// it may end: TASK_NORMAL for ordinary wake-ups.
constexpr long TASK_RUNNING = 0;
constexpr long TASK_INTERRUPTIBLE = 1;
constexpr long TASK_UNINTERRUPTIBLE = 2;
constexpr long TASK_STOPPED = 4;
constexpr long TASK_TRACED = 8;
constexpr long TASK_DEAD = 0x40;
constexpr long TASK_WAKEKILL = 0x80;
constexpr long TASK_PARKED = 0x200;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

// Task flag bits (task_struct::flags).
constexpr u32 PF_EXITING = 0x4;
constexpr u32 PF_VCPU = 0x10;		// runs a virtual processor: ticks count as guest time
constexpr u32 PF_WQ_WORKER = 0x20;	// a workqueue worker: the pool hears when it sleeps
constexpr u32 PF_FORKNOEXEC = 0x40;
constexpr u32 PF_SUPERPRIV = 0x100;
constexpr u32 PF_SIGNALED = 0x400;
constexpr u32 PF_MEMALLOC = 0x800;
constexpr u32 PF_NPROC_EXCEEDED = 0x1000;
constexpr u32 PF_USED_ASYNC = 0x4000;	// has queued asynchronous calls (the module loader asks)
constexpr u32 PF_NOFREEZE = 0x8000;	// never frozen (kthreadd)
constexpr u32 PF_FROZEN = 0x10000;
constexpr u32 PF_KTHREAD = 0x200000;
constexpr u32 PF_NO_SETAFFINITY = 0x04000000;

// Bits of task_struct::sched_bits.
constexpr u32 TASK_BIT_IN_IOWAIT = 1u << 1;
constexpr u32 TASK_BIT_RESET_ON_FORK = 1u << 2;

// 128 signals in four words; signal n is bit (n - 1).
struct kernel_sigset {
	u32 sig[4];
};

inline bool sigset_has(const kernel_sigset *set, int signal)
{
	unsigned int bit = static_cast<unsigned int>(signal - 1);
	return (set->sig[bit / 32] >> (bit % 32)) & 1;
}

// A list of queued signals and the set of their numbers.
struct sigpending {
	list_link list;
	kernel_sigset signal;
};

// Weight of a task (or the sum over a queue) and 2^32 / weight, cached;
// an inverse of 0 is not yet computed.
struct load_weight {
	u32 weight;
	u32 inv_weight;
};

// The fair class's view of a task. Times are nanoseconds of the task clock.
struct sched_fair_entity {
	load_weight load;
	rbtree_node tree_node;
	list_link group_link;	     // self-linked: one level, no groups
	u32 queued;		     // in the tree, or the queue's running entity
	u64 slice_start;	     // task clock when last started or charged
	u64 total_runtime;
	u64 vruntime;
	u64 total_at_slice_start;  // total_runtime when last picked
	u64 migrations;
};

// The real-time class's view of a task.
struct sched_rt_node {
	list_link run_list;	// in one priority list while queued, else self-linked
	u32 watchdog_timeout;	// ticks of real-time running since the last sleep
	u32 watchdog_stamp;	// jiffies when the timeout was last advanced
	u32 time_slice;		// round-robin ticks left
	sched_rt_node *back;
};

// The deadline class's view of a task. The deadline class adds its
// replenishment timer after the last field.
struct sched_deadline_node {
	rbtree_node tree_node;	// self-pointing while not queued
	u64 runtime;		// reservation: budget per period
	u64 relative_deadline;
	u64 period;
	u64 bandwidth;		// runtime / period scaled by 2^20
	s64 remaining;
	u64 deadline;		// absolute, run-queue clock
	u32 flags;
	int throttled;
	int is_new;		// the parameters wait for their first instance
	int boosted;
	int yielded;
};

// Where a task that is off the processor resumes: the registers the
// context switch saves and loads, and the FPU area (never used: this
// processor has no FPU).
struct mips_switch_record {
	u32 s[8];	// s0-s7
	u32 sp;
	u32 fp;
	u32 ra;		// inside the scheduler, or a new task's first-return routine
	u32 cp0_status;
	u64 fpr[32];	// 32-bit FPU mode: each even/odd pair in the even slot
	u32 fcsr;
	u32 msacsr;
	// The fault path's record of the last fault: its address, the user
	// address a fixed-up kernel access touched, and 1 for a write.
	u32 cp0_badvaddr;
	u32 cp0_baduaddr;
	u32 error_code;
	// Watch points set by a tracer (loaded at switch-in while the task has
	// TIF_LOAD_WATCH): WatchLo (address, enables I 4, R 2, W 1) and WatchHi
	// (mask bits 3-11; the hit bits 0-2 after a watch exception).
	u32 watchlo[4];
	u16 watchhi[4];
};

// Times reported by times() and getrusage, kept monotonic.
struct prev_cputime {
	u32 utime;
	u32 stime;
};

// The process CPU-time totals advanced while a process CPU timer runs.
struct thread_group_cputimer {
	int running;
	u32 utime;
	u32 stime;
	u64 sum_exec_runtime;
};

// A resource limit: soft and hard.
struct rlimit_pair {
	u32 rlim_cur;
	u32 rlim_max;
};

constexpr unsigned int RLIMIT_DATA = 2;
constexpr unsigned int RLIMIT_STACK = 3;
constexpr unsigned int RLIMIT_NOFILE = 5;  // read by the descriptor tables
constexpr unsigned int RLIMIT_AS = 6;
constexpr unsigned int RLIMIT_MEMLOCK = 9;
constexpr unsigned int RLIM_NLIMITS = 16;
constexpr u32 RLIM_INFINITY = 0x7FFFFFFF;

// The per-process record shared by the threads of a process. The fields
// here are the ones the scheduler's accounting reads; task creation and the
// signal code add the rest.
struct signal_cache {
	atomic_t sigcnt;
	atomic_t live;
	int nr_threads;
	list_link thread_head;		// of task_struct::thread_node
	thread_group_cputimer cputimer;
	// Times of the threads that have exited, under stats_sequence.
	u32 stats_sequence;		// odd while a writer changes the sums
	u32 utime;
	u32 stime;
	u64 sum_sched_runtime;
	prev_cputime prev_cputime;
	// Resource limits (0x7fffffff: infinity), read by the address-space
	// layout (the stack limit).
	rlimit_pair rlim[RLIM_NLIMITS];
};

// How an interrupted system call continues when it is restarted through
// the restart record (nanosleep: its clock, the user's remaining-time
// pointer and the absolute expiry).
struct restart_block {
	long (*fn)(restart_block *restart);
	int clockid;
	uintptr_t rmtp;
	u64 expires;
};

struct task_struct {
	long run_state;			// TASK_* above; must stay first
	thread_stack_block *stack;	// the 8 KiB kernel stack, thread_stack_info at its base
	atomic_t usage;			// references; the last put frees the task
	u32 flags;			// PF_*
	u32 ptrace;			// tracing word: bit 3 + n enables tracer event n

	// Scheduling.
	int queued_state;		// TASK_ON_RQ_*
	int effective_prio;		// used for the class: -1 deadline, 0-99 real-time, 100-139 fair
	int nice_prio;			// 120 + nice
	int policy_prio;		// from the policy alone, without inheritance
	unsigned int rt_level;		// user-visible real-time priority 0-99
	const sched_class_ops *sched_class;
	sched_fair_entity fair;
	sched_rt_node rt;
	sched_deadline_node dl;
	u32 sched_policy;
	u32 cpus_allowed;		// bit 0 = CPU 0

	// Process fields. Task creation adds the global task list and the
	// area lookup cache here.
	mm_struct *mm;			// own address space; none for kernel threads
	mm_struct *active_mm;		// the one in use, borrowed by kernel threads
	// The area lookup cache of the own space (valid while the generation
	// equals mm->vmacache_seqnum).
	u32 vmacache_seqnum;
	vm_area_struct *vmacache[4];
	// Exit state, exit code and signals and job control go here.
	int exit_code;			// do_exit's code; kthread_stop returns it
	u32 personality;		// bit 0x0200000: the legacy address-space layout
	// exec moved the heap start to a random place: brk may not go below it.
	u8 brk_randomized;
	u32 sched_bits;			// TASK_BIT_*
	int pid;
	int tgid;
	// The process tree and id links go here.
	list_link thread_node;		// in signal->thread_head
	completion *vfork_done;
	user_ptr<int> set_child_tid;	// the child stores its id here when it first runs
	user_ptr<int> clear_child_tid;

	// CPU time in ticks.
	u32 utime;
	u32 stime;
	u32 utimescaled;
	u32 stimescaled;
	u32 gtime;
	prev_cputime prev_cputime;
	u32 nvcsw;			// voluntary switches
	u32 nivcsw;			// involuntary switches
	u64 start_time;
	u64 real_start_time;
	// Page faults resolved without and with I/O (counted by the fault path).
	unsigned long min_flt;
	unsigned long maj_flt;
	// CPU-timer expiries go here.

	const cred_jar *real_cred;
	const cred_jar *cred;
	char comm[TASK_COMM_LEN];
	mips_switch_record thread;
	// File-system, file and namespace records go here.
	fs_cache *fs;			// root, working directory, umask (VFS)
	files_cache *files;		// descriptor table (VFS)
	int link_count;			// nested symbolic links of the current walk (VFS)
	int total_link_count;		// links followed by the current walk (VFS)
	signal_cache *signal;
	// The handler table and signal masks go here.
	sigpending pending;		// signals sent to this thread alone
	// Task work and exec counters go here.
	rt_mutex_waiter *pi_blocked_on;	// the priority-inheriting lock it sleeps on
	blk_plug *plug;
	unsigned long timer_slack_ns;	// added to the expiry of the task's sleeps
	restart_block restart_block;	// how an interrupted nanosleep restarts
	// Futex, splice and dirty-throttling fields go here.
	rcu_head rcu;			// the last reference is dropped after a grace period
};

// Values of task_struct::queued_state.
constexpr int TASK_ON_RQ_QUEUED = 1;
constexpr int TASK_ON_RQ_MIGRATING = 2;

inline thread_stack_info *task_thread_info(const task_struct *task) { return &task->stack->info; }

inline bool test_tsk_thread_flag(const task_struct *task, unsigned int flag)
{
	return test_ti_thread_flag(task_thread_info(task), flag);
}
inline void set_tsk_thread_flag(task_struct *task, unsigned int flag)
{
	set_ti_thread_flag(task_thread_info(task), flag);
}
inline void clear_tsk_thread_flag(task_struct *task, unsigned int flag)
{
	clear_ti_thread_flag(task_thread_info(task), flag);
}
inline bool test_tsk_need_resched(const task_struct *task) { return test_tsk_thread_flag(task, TIF_NEED_RESCHED); }
inline bool signal_pending(const task_struct *task) { return test_tsk_thread_flag(task, TIF_SIGPENDING); }
// SIGKILL among the signals sent to the task itself.
inline bool __fatal_signal_pending(const task_struct *task) { return sigset_has(&task->pending.signal, SIGKILL); }
inline bool fatal_signal_pending(const task_struct *task)
{
	return signal_pending(task) && __fatal_signal_pending(task);
}
// Whether a pending signal ends a sleep in that state: interruptible sleeps
// end for any signal, killable ones only for SIGKILL.
inline bool signal_pending_state(long state, const task_struct *task)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(task))
		return false;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(task);
}

// Task references. The last put frees the task (task creation provides
// __put_task_struct).
void __put_task_struct(task_struct *task);
inline void get_task_struct(task_struct *task) { atomic_inc(&task->usage); }
inline void put_task_struct(task_struct *task)
{
	if (atomic_dec_and_test(&task->usage))
		__put_task_struct(task);
}

// Writes the stack-end marker into the word above the task's
// thread_stack_info.
void task_stack_set_end_marker(task_struct *task);
// Boot steps: the "task_struct" cache and process limits, then the other
// process caches.
void fork_init_task_cache();
void fork_create_process_caches();
// Creates a kernel thread running fn(arg); its process id or a negative
// error.
long spawn_kernel_thread_task(int (*fn)(void *), void *arg, unsigned long flags);

}  // namespace quarn

// The first task, whose stack the kernel entry runs on.
extern "C" quarn::task_struct init_task;
