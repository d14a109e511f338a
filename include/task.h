// The task record and the per-process records the scheduler reads. The
// scheduling fields are laid out here in full; task creation, exit and the
// signal code add their fields at the places their comments name.
#pragma once

// The signal names come with signal.h, which also clears the host C
// library's macros of the same names in host tests.

#include "atomic.h"
#include "exec.h"
#include "hrtimer_types.h"
#include "ktime.h"
#include "list.h"
#include "mutex.h"
#include "page_frag.h"
#include "pid.h"
#include "rbtree.h"
#include "rcupdate.h"
#include "signal.h"
#include "thread_info.h"
#include "types.h"
#include "uaccess.h"
#include "wait_types.h"


namespace quarn {

struct mm_struct;
struct vm_area_struct;
struct sched_class_ops;
struct cred_jar;
struct fs_cache;
struct files_cache;
struct nsproxy;
struct rt_mutex_waiter;
struct task_plug;
struct bio_list_head;
struct bdi;
struct completion;
struct vm_area_struct;
struct sem_undo_list;
struct blkdev_ioc;
struct pipe_info;
struct robust_list_head;
struct futex_pi_state;
struct tty;
struct page;
struct pid;
struct kmem_cache;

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
constexpr long TASK_NOLOAD = 0x400;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

// Exit states (task_struct::exit_state).
constexpr int EXIT_DEAD = 16;
constexpr int EXIT_ZOMBIE = 32;
constexpr int EXIT_TRACE = EXIT_ZOMBIE | EXIT_DEAD;

// Task flag bits (task_struct::flags).
constexpr u32 PF_EXITING = 0x4;
constexpr u32 PF_EXITPIDONE = 0x8;	// the priority-inheritance futex state is cleaned up
constexpr u32 PF_VCPU = 0x10;		// runs a virtual processor: ticks count as guest time
constexpr u32 PF_WQ_WORKER = 0x20;	// a workqueue worker: the pool hears when it sleeps
constexpr u32 PF_FORKNOEXEC = 0x40;
constexpr u32 PF_DUMPCORE = 0x200;		// dumping core
constexpr u32 PF_SUPERPRIV = 0x100;
constexpr u32 PF_SIGNALED = 0x400;
constexpr u32 PF_MEMALLOC = 0x800;
constexpr u32 PF_NPROC_EXCEEDED = 0x1000;
constexpr u32 PF_MCE_PROCESS = 0x80;	// memory-error kill policy of its own (prctl)
constexpr u32 PF_USED_MATH = 0x2000;	// the FP area holds the task's registers (signal frames, tracing)
constexpr u32 PF_USED_ASYNC = 0x4000;	// has queued asynchronous calls (the module loader asks)
constexpr u32 PF_NOFREEZE = 0x8000;	// never frozen (kthreadd)
constexpr u32 PF_FROZEN = 0x10000;
constexpr u32 PF_KSWAPD = 0x40000;		// the reclaim thread
constexpr u32 PF_MEMALLOC_NOIO = 0x80000;	// allocations may not start I/O
constexpr u32 PF_LESS_THROTTLE = 0x100000;	// writes for others: reclaim throttles it less
constexpr u32 PF_KTHREAD = 0x200000;
constexpr u32 PF_RANDOMIZE = 0x400000;	// the address-space layout may be randomised
constexpr u32 PF_SWAPWRITE = 0x800000;		// may write pages out for reclaim on a congested device
constexpr u32 PF_NO_SETAFFINITY = 0x04000000;
constexpr u32 PF_MCE_EARLY = 0x08000000;	// memory errors kill early (prctl)

// Bits of task_struct::sched_bits.
constexpr u32 TASK_BIT_IN_IOWAIT = 1u << 1;
constexpr u32 TASK_BIT_RESET_ON_FORK = 1u << 2;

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

// The deadline class's view of a task.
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
	hrtimer replenish_timer;  // at the deadline of a throttled instance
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

// One CPU interval timer of a process (profiling or virtual), in ticks of
// CPU time, with the rounding errors of the ticks in ns.
struct cpu_itimer {
	u64 expires;  // 0: unset
	u64 incr;
	u32 error;
	u32 incr_error;
};

// A resource limit: soft and hard.
struct rlimit_pair {
	u32 rlim_cur;
	u32 rlim_max;
};

constexpr unsigned int RLIMIT_FSIZE = 1;  // the largest file a task may write
constexpr unsigned int RLIMIT_DATA = 2;
constexpr unsigned int RLIMIT_STACK = 3;
constexpr unsigned int RLIMIT_NOFILE = 5;  // read by the descriptor tables
constexpr unsigned int RLIMIT_AS = 6;
constexpr unsigned int RLIMIT_MEMLOCK = 9;
constexpr unsigned int RLIM_NLIMITS = 16;
constexpr u32 RLIM_INFINITY = 0x7FFFFFFF;
// The limits task creation reads.
constexpr unsigned int RLIMIT_CPU = 0;
constexpr unsigned int RLIMIT_NPROC = 8;
constexpr unsigned int RLIMIT_SIGPENDING = 11;
// The rest of the set (the limit calls).
constexpr unsigned int RLIMIT_CORE = 4;
constexpr unsigned int RLIMIT_RSS = 7;
constexpr unsigned int RLIMIT_LOCKS = 10;
constexpr unsigned int RLIMIT_MSGQUEUE = 12;
constexpr unsigned int RLIMIT_NICE = 13;
constexpr unsigned int RLIMIT_RTPRIO = 14;
constexpr unsigned int RLIMIT_RTTIME = 15;

// The per-process record shared by the threads of a process. The fields
// here are the ones the scheduler's accounting reads; task creation and the
// signal code add the rest.
struct signal_cache {
	atomic_t sigcnt;
	atomic_t live;
	int nr_threads;
	list_link thread_head;		// of task_struct::thread_node
	// Process fields (task creation and exit).
	waitqueue_head wait_chldexit;	// parents sleep here in wait
	task_struct *curr_target;	// the thread a process-wide signal looks at first
	sigpending shared_pending;
	int group_exit_code;
	int notify_count;		// > 0: threads an exec waits for; < 0: it waits for the leader
	task_struct *group_exit_task;
	int group_stop_count;
	u32 flags;			// SIGNAL_*
	u32 subreaper_bits;		// SIGNAL_IS_SUBREAPER, SIGNAL_HAS_SUBREAPER
	list_link posix_timers;
	hrtimer real_timer;		// the real-time interval timer
	ktime it_real_incr;
	pid *leader_pid;
	thread_group_cputimer cputimer;
	u64 cputime_expires_prof;	// process CPU-time limit, ticks (0: none)
	list_link cpu_timers[3];
	// POSIX and interval timers: the next timer id to try, the process
	// CPU-timer expiry caches besides the profiling one (ticks, ns), and
	// the profiling (0) and virtual (1) interval timers.
	int posix_timer_id;
	u64 cputime_expires_virt;
	u64 cputime_expires_sched;
	cpu_itimer it[2];
	tty *tty;			// the controlling terminal
	// The terminal layer's session rules: set in a session leader (by the
	// call that makes one), and the foreground group kept after a hangup.
	int leader;
	pid *tty_old_pgrp;
	// Times of the threads that have exited, under stats_sequence.
	u32 stats_sequence;		// odd while a writer changes the sums
	u32 utime;
	u32 stime;
	u64 sum_sched_runtime;
	prev_cputime prev_cputime;
	// The dead threads' and the reaped children's counts (wait, getrusage).
	u32 gtime;
	u32 cutime, cstime, cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	unsigned long maxrss, cmaxrss;	// pages
	// Resource limits (0x7fffffff: infinity), read by the address-space
	// layout (the stack limit).
	rlimit_pair rlim[RLIM_NLIMITS];
	s16 oom_score_adj;
	s16 oom_score_adj_min;
	mutex cred_guard_mutex;		// held by exec and by ptrace access checks
};

// Bits of signal_cache::flags.
constexpr u32 SIGNAL_STOP_STOPPED = 0x01;
constexpr u32 SIGNAL_STOP_CONTINUED = 0x02;
constexpr u32 SIGNAL_GROUP_EXIT = 0x04;
constexpr u32 SIGNAL_GROUP_COREDUMP = 0x08;
constexpr u32 SIGNAL_CLD_STOPPED = 0x10;
constexpr u32 SIGNAL_CLD_CONTINUED = 0x20;
constexpr u32 SIGNAL_UNKILLABLE = 0x40;
// Bits of signal_cache::subreaper_bits.
constexpr u32 SIGNAL_IS_SUBREAPER = 0x1;
constexpr u32 SIGNAL_HAS_SUBREAPER = 0x2;

// The signal-handler table, shared by threads created with shared
// handlers. Objects stay of this type until a grace period has passed.
struct sighand_cache {
	atomic_t count;
	k_sigaction action[NSIG];
	waitqueue_head signalfd_wqh;
};

// How an interrupted system call continues when it is restarted through
// the restart record (nanosleep: its clock, the user's remaining-time
// pointer and the absolute expiry; a futex wait: its word, value, bitset
// and flags with the same expiry).
struct restart_block {
	long (*fn)(restart_block *restart);
	int clockid;
	uintptr_t rmtp;
	u64 expires;
	// A restarted poll: rmtp holds its records, expires its end time.
	int poll_nfds;
	int poll_has_timeout;
	uintptr_t futex_uaddr;
	u32 futex_val;
	u32 futex_bitset;
	u32 futex_flags;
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
	list_link tasks;		// in the global task list, headed by init_task
	mm_struct *mm;			// own address space; none for kernel threads
	mm_struct *active_mm;		// the one in use, borrowed by kernel threads
	// The area lookup cache of the own space (valid while the generation
	// equals mm->vmacache_seqnum).
	u32 vmacache_seqnum;
	vm_area_struct *vmacache[4];
	// Exit state, exit code and signals and job control go here.
	int exit_state;			// EXIT_*
	int exit_code;			// the wait status; kthread_stop returns it
	int exit_signal;		// sent to the parent at exit; -1 for a thread
	int pdeath_signal;		// sent when the parent dies
	u32 jobctl;			// job-control bits (signal code)
	u32 personality;		// bit 0x0200000: the legacy address-space layout
	// exec moved the heap start to a random place: brk may not go below it.
	u8 brk_randomized;
	u32 sched_bits;			// TASK_BIT_*
	u32 atomic_flags;		// bit 0: no new privileges
	int pid;
	int tgid;
	// The process tree and id links go here.
	task_struct *real_parent;	// the creator (or the process it was handed to)
	task_struct *parent;		// the tracer while traced, else the real parent
	list_link children;		// of sibling
	list_link sibling;
	task_struct *group_leader;
	list_link ptraced;		// traced children, of ptrace_entry
	list_link ptrace_entry;
	pid_link pids[PIDTYPE_MAX];	// PID, PGID, SID (pid.h)
	list_link thread_group;		// through the leader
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
	// CPU-timer expiries (ticks, ticks, ns) and the three timer lists.
	u32 cputime_expires_prof;
	u32 cputime_expires_virt;
	u64 cputime_expires_sched;
	list_link cpu_timers[3];

	const cred_jar *real_cred;
	const cred_jar *cred;
	char comm[TASK_COMM_LEN];
	list_link sysvshm_list;		// the shared-memory segments it created
	sem_undo_list *sysvsem_undo;	// the semaphore undo list (System V IPC)
	mips_switch_record thread;
	// File-system, file and namespace records go here.
	fs_cache *fs;			// root, working directory, umask (VFS)
	files_cache *files;		// descriptor table (VFS)
	int link_count;			// nested symbolic links of the current walk (VFS)
	int total_link_count;		// links followed by the current walk (VFS)
	nsproxy *nsproxy;
	signal_cache *signal;
	sighand_cache *sighand;
	// The handler table and signal masks go here.
	sigpending pending;		// signals sent to this thread alone
	kernel_sigset blocked;		// held back from delivery
	kernel_sigset real_blocked;	// the blocked set while rt_sigtimedwait waits
	kernel_sigset saved_sigmask;	// restored after a sigsuspend (TIF_RESTORE_SIGMASK)
	// block_all_signals: asked before a signal of the set is taken.
	int (*notifier)(void *data);
	void *notifier_data;
	kernel_sigset *notifier_mask;
	siginfo *last_siginfo;		// the record of the current tracer stop
	sigqueue *sigqueue_cache;	// the queue entry it freed last, for the next signal to it
	uintptr_t sas_ss_sp;		// the alternate signal stack
	size_t sas_ss_size;
	struct task_work_record *task_works;  // callbacks run on the way to user mode (task_work.h)
	u32 parent_exec_id;
	u32 self_exec_id;
	u8 in_execve;			// between preparing and finishing an exec (program execution)
	rbtree_root pi_waiters;		// priority-inheritance waiters on its locks
	rbtree_node *pi_waiters_leftmost;
	rt_mutex_waiter *pi_blocked_on;	// the priority-inheriting lock it sleeps on
	task_plug *plug;		// the active block plug
	blkdev_ioc *io_context;	// guarded by the task lock
	// Bios submitted while generic_make_request runs in the task.
	bio_list_head *bio_list;
	unsigned long ptrace_message;
	user_ptr<robust_list_head> robust_list;
	list_link pi_state_list;
	futex_pi_state *pi_state_cache;
	unsigned long timer_slack_ns;	// added to the expiry of the task's sleeps
	unsigned long default_timer_slack_ns;
	restart_block restart_block;	// how an interrupted nanosleep restarts
	rcu_head rcu;			// the last reference is dropped after a grace period
	pipe_info *splice_pipe;
	page_frag task_frag;		// the page piece the task's socket sends are built in
	int nr_dirtied;			// pages dirtied since the last pause
	int nr_dirtied_pause;
	unsigned long dirty_paused_when;
	bdi *backing_dev_info;		// the device a buffered write of this task goes to
	// While the task reclaims: the slab pages freed meanwhile (reclaim's).
	struct slab_reclaim_tally *reclaim_state;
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

// Frees a task whose last reference went, and the record alone (its
// stack and descriptor).
void free_task(task_struct *task);
// Drops a handler-table reference; the last one frees the table.
void sighand_put(sighand_cache *sighand);
// The "sighand_cache" slab (exec gives a process a private table from it).
extern kmem_cache *sighand_cachep;

// The stack-end marker, written into the word above the task's
// thread_stack_info.
constexpr u32 STACK_END_MAGIC = 0x57ac6e9d;
void task_stack_set_end_marker(task_struct *task);
// Boot steps: the "task_struct" cache and process limits, then the other
// process caches.
void fork_init_task_cache();
void fork_create_process_caches();

// Clone flags.
constexpr unsigned long CF_EXIT_SIGNAL = 0x000000ff;	// the exit signal
constexpr unsigned long CF_SHARE_MM = 0x00000100;		// share the address space
constexpr unsigned long CF_SHARE_FS = 0x00000200;		// share root, working directory, umask
constexpr unsigned long CF_SHARE_FILES = 0x00000400;	// share the descriptor table
constexpr unsigned long CF_SHARE_HANDLERS = 0x00000800;	// share the handler table
constexpr unsigned long CF_TRACE_CHILD = 0x00002000;
constexpr unsigned long CF_VFORK = 0x00004000;	// the caller waits for the child's exec or exit
constexpr unsigned long CF_SAME_PARENT = 0x00008000;	// the child's parent is the caller's parent
constexpr unsigned long CF_THREAD = 0x00010000;	// same thread group
constexpr unsigned long CF_NEW_MOUNT_NS = 0x00020000;
constexpr unsigned long CF_SHARE_SEM_UNDO = 0x00040000;
constexpr unsigned long CF_SET_TLS = 0x00080000;
constexpr unsigned long CF_STORE_TID_IN_PARENT = 0x00100000;
constexpr unsigned long CF_CLEAR_TID_IN_CHILD = 0x00200000;
constexpr unsigned long CF_DETACHED = 0x00400000;
constexpr unsigned long CF_UNTRACED = 0x00800000;
constexpr unsigned long CF_STORE_TID_IN_CHILD = 0x01000000;
constexpr unsigned long CF_NEW_UTS_NS = 0x04000000;
constexpr unsigned long CF_NEW_IPC_NS = 0x08000000;
constexpr unsigned long CF_NEW_USER_NS = 0x10000000;
constexpr unsigned long CF_NEW_PID_NS = 0x20000000;
constexpr unsigned long CF_NEW_NET_NS = 0x40000000;
constexpr unsigned long CF_SHARE_IO = 0x80000000;

// Creates a task from the caller by the clone flag word; the child's id
// as the caller sees it, or a negative error. For kernel threads the
// stack start is the thread function and the stack size its argument.
long fork_clone_task(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
		     user_ptr<int> parent_tidptr, user_ptr<int> child_tidptr);
// Creates a kernel thread running fn(arg); its process id or a negative
// error.
long spawn_kernel_thread_task(int (*fn)(void *), void *arg, unsigned long flags);

// Tasks that exist, their limit, the creations since boot and the live
// thread-group leaders. Changed with interrupts disabled.
extern int nr_threads;
extern int max_threads;
extern unsigned long total_forks;
int fork_count_processes();
void fork_set_max_threads(unsigned int suggested);

// The global task list and the thread walks; readers hold the RCU read
// lock or have interrupts disabled.
inline task_struct *next_task(task_struct *task)
{
	return list_entry(task->tasks.next, task_struct, tasks);
}
#define for_each_process(p) for (p = &init_task; (p = ::quarn::next_task(p)) != &init_task;)
inline task_struct *next_thread(const task_struct *task)
{
	return list_entry(task->thread_group.next, task_struct, thread_group);
}
inline bool thread_group_empty(const task_struct *task) { return list_empty(&task->thread_group); }
inline bool thread_group_leader(const task_struct *task) { return task->exit_signal >= 0; }
inline bool same_thread_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }
inline bool pid_alive(const task_struct *task) { return task->pids[PIDTYPE_PID].pid != nullptr; }
inline bool delay_group_leader(const task_struct *task)
{
	return thread_group_leader(task) && !thread_group_empty(task);
}
inline pid *task_pid(task_struct *task) { return task->pids[PIDTYPE_PID].pid; }
inline pid *task_tgid(task_struct *task) { return task->group_leader->pids[PIDTYPE_PID].pid; }
inline pid *task_pgrp(task_struct *task) { return task->group_leader->pids[PIDTYPE_PGID].pid; }
inline pid *task_session(task_struct *task) { return task->group_leader->pids[PIDTYPE_SID].pid; }
inline int task_pid_vnr(task_struct *task) { return __task_pid_nr_ns(task, PIDTYPE_PID, nullptr); }
inline int task_tgid_vnr(task_struct *task) { return pid_vnr(task_tgid(task)); }
inline int task_pid_nr(const task_struct *task) { return task->pid; }
inline int task_tgid_nr(const task_struct *task) { return task->tgid; }
// The thread-group id of the task's real parent, as the caller sees it.
int task_ppid_nr_ns(task_struct *task, pid_namespace *ns);

// Bits of task_struct::atomic_flags.
constexpr unsigned int PFA_NO_NEW_PRIVS = 0;

// Every thread of the task's process (interrupts off or RCU).
#define for_each_thread(p, t) list_for_each_entry(t, &(p)->signal->thread_head, thread_node)

// The task whose link of that type is node, and every task that uses a
// pid record in that role.
inline task_struct *pid_link_task(hash_list_node *node, int type)
{
	pid_link *link = container_of(node, &pid_link::node);
	pid_link(*links)[PIDTYPE_MAX] = reinterpret_cast<pid_link(*)[PIDTYPE_MAX]>(link - type);
	return container_of(links, &task_struct::pids);
}
#define do_each_pid_task(p, type, task)                                                      \
	for (::quarn::hash_list_node *__node = (p) ? (p)->tasks[type].first : nullptr;         \
	     __node && (((task) = ::quarn::pid_link_task(__node, type)), true); __node = __node->next)

// The live thread-group leaders (fork_count_processes).
extern int process_count;

}  // namespace quarn

// The first task, whose stack the kernel entry runs on.
extern "C" quarn::task_struct init_task;

namespace quarn {
// The first task's signal record and handler table.
extern signal_cache init_signals;
extern sighand_cache init_sighand;
}  // namespace quarn
