// The scheduler as the rest of the kernel sees it: the running task, the
// sleep protocol (set a state, test the condition, schedule), wake-ups,
// rescheduling points, the tick hooks and the accounting queries.
//
// One processor, no kernel preemption: a task in the kernel runs until it
// calls schedule (directly, by sleeping or at a rescheduling point) or
// returns to user mode. A wake-up only sets the need-reschedule flag.
#pragma once

#include "jiffies.h"
#include "task.h"
#include "types.h"

// A host test may have read the host C library's policy macros first.
#ifdef QUARN_HOST_TEST
#undef SCHED_NORMAL
#undef SCHED_OTHER
#undef SCHED_FIFO
#undef SCHED_RR
#undef SCHED_BATCH
#undef SCHED_IDLE
#undef SCHED_DEADLINE
#undef SCHED_RESET_ON_FORK
#endif

namespace quarn {

struct spinlock_t;

// Scheduling policies (the user ABI numbers); 4 is not a policy.
constexpr int SCHED_NORMAL = 0;
constexpr int SCHED_FIFO = 1;
constexpr int SCHED_RR = 2;
constexpr int SCHED_BATCH = 3;
constexpr int SCHED_IDLE = 5;
constexpr int SCHED_DEADLINE = 6;
// ORed into a policy: children start with the normal policy.
constexpr int SCHED_RESET_ON_FORK = 0x40000000;

// Priorities: below MAX_RT_PRIO real-time (or deadline), then the forty
// nice levels with DEFAULT_PRIO at nice 0.
constexpr int MAX_RT_PRIO = 100;
constexpr int MAX_PRIO = 140;
constexpr int DEFAULT_PRIO = 120;
constexpr int NICE_TO_PRIO(int nice) { return DEFAULT_PRIO + nice; }
constexpr int PRIO_TO_NICE(int prio) { return prio - DEFAULT_PRIO; }
// The weight of a nice-0 task: the reference for virtual time.
constexpr u32 NICE_0_LOAD = 1024;

struct sched_param {
	int sched_priority;
};

// Wake flags: the waker will sleep soon; first wake-up of a forked child.
constexpr int WF_SYNC = 0x1;
constexpr int WF_FORK = 0x2;

// Added to the preemption count around a rescheduling point: a task whose
// state is not running is then not dequeued (it stays runnable).
constexpr s32 PREEMPT_ACTIVE = 0x200000;

// The running task.
#ifdef QUARN_HOST_TEST
task_struct *get_current();
void set_current_state(long state);
void __set_current_state(long state);
#else
inline task_struct *get_current() { return current_thread_info()->task; }
// The state is written before the caller tests its wake-up condition;
// the barrier keeps the compiler from moving the test above it (one
// processor: the wake-up comes from an interrupt or an earlier task).
inline void __set_current_state(long state) { get_current()->run_state = state; }
inline void set_current_state(long state)
{
	__atomic_store_n(&get_current()->run_state, state, __ATOMIC_RELAXED);
	barrier();
}
#endif

// Gives up the processor until the task is woken (if it set a sleep
// state) or picked again. Returns with interrupts enabled; may be entered
// with them disabled (the return-to-user path). Called by name from the
// entry code, hence C linkage.
extern "C" void schedule();
// One switch step. The way back to user mode calls it in place of
// schedule: a task on its way there is running (it has no plugged I/O to
// submit), and that way tests the need-reschedule flag again itself, with
// interrupts off, and comes back while it is set.
extern "C" void __schedule();
// schedule() for callers that hold the (count-less) preemption disable.
void schedule_from_preempt_disabled();
// Sleeps counted as I/O wait; ticks left as schedule_timeout.
long io_schedule_timeout(long timeout);
inline void io_schedule() { io_schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

// Wakes the task if its state is in the mask; 1 if it was woken.
int sched_try_to_wake_up(task_struct *task, unsigned int state, int wake_flags);
int wake_up_process(task_struct *task);
int sched_wake_up_state(task_struct *task, unsigned int state);

// Rescheduling points: switch away if a reschedule is pending and nothing
// holds the processor. 1 if they switched.
int _cond_resched();
inline int cond_resched() { return _cond_resched(); }
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_softirq();
inline bool need_resched() { return test_thread_flag(TIF_NEED_RESCHED); }
// Lets the other runnable tasks run first.
void yield();
// Directed yield: 1 if it switched, 0, or -ESRCH when nothing else runs.
int yield_to(task_struct *task, bool preempt);
// Requests a reschedule of the processor (interrupts saved).
void sched_resched_cpu(int cpu);

// Task creation: the child's scheduling state (0 or -EAGAIN for a child of
// a deadline task), its first activation, and the first code it runs after
// its first switch (with the task that ran before it).
int sched_fork_task(unsigned long clone_flags, task_struct *task);
void sched_wake_up_new_task(task_struct *task);
extern "C" void sched_tail_after_fork(task_struct *prev);

// Queries for /proc and the statistics.
bool single_task_running();
bool sched_task_is_current(const task_struct *task);
unsigned long sched_count_runnable();
u64 sched_count_context_switches();
unsigned long sched_count_iowait();
// Total run time of a task in ns, its running slice included.
u64 sched_task_runtime(task_struct *task);
// Starts a periodic bandwidth timer that is not active yet (the real-time
// and deadline classes).
struct hrtimer;
void sched_start_bandwidth_timer(hrtimer *period_timer, s64 period);

// Boot: the run queue, with the boot task as idle task; the idle class for
// the boot task; the fair tunables before the initcalls; the idle loop.
void sched_boot_init();
void sched_init_idle_task(task_struct *task, int cpu);
void sched_set_boot_task_idle_class(task_struct *task);
void sched_late_init_granularity();
[[noreturn]] void cpu_idle_loop();

// Scheduling parameters as the attribute calls pass them (48 bytes,
// the user ABI; a larger record from a user has zeroes beyond).
struct sched_attributes {
	u32 size;	// 0 means 48
	u32 policy;
	u64 flags;	// SCHED_FLAG_RESET_ON_FORK only
	s32 nice;
	u32 priority;	// real-time priority 0..99
	u64 runtime;	// deadline reservation, ns
	u64 deadline;
	u64 period;	// 0: equal to the deadline
};
static_assert(sizeof(sched_attributes) == 48);
constexpr u32 SCHED_ATTR_SIZE_VER0 = 48;
constexpr u64 SCHED_FLAG_RESET_ON_FORK = 0x1;
// The policy of the set-parameters call: keep the task's own.
constexpr int SCHED_POLICY_KEEP = -1;

// The task's nice value (-20..19), without permission checks.
void set_user_nice(task_struct *task, long nice);
// Whether the caller may give the task that nice (RLIMIT_NICE or
// CAP_SYS_NICE).
bool sched_can_nice(task_struct *task, int nice);
// Policy (with SCHED_RESET_ON_FORK) and priority, with the permission
// rules of a user request (sched_setscheduler), with them or not
// (sched_setscheduler_param), or without (kernel threads).
int sched_setscheduler(task_struct *task, int policy, const sched_param *param);
int sched_setscheduler_param(task_struct *task, int policy, const sched_param *param, bool check);
int sched_set_policy_unchecked(task_struct *task, int policy, const sched_param *param);
int sched_setattr(task_struct *task, const sched_attributes *attr);
// Every set path ends here; user: apply the permission rules.
int sched_setscheduler_common(const sched_attributes *attr, task_struct *task, bool user);
// Stores the parameters (policy SCHED_POLICY_KEEP: the task's own) and
// the priorities and weights that follow from them; the task is off the
// queue or keeps its effective priority.
void sched_set_params(const sched_attributes *attr, task_struct *task);
// The effective priority priority inheritance gives the task.
void sched_pi_set_priority(task_struct *task, int prio);
// The priority /proc shows: effective_prio - 100.
int sched_task_display_priority(task_struct *task);
// The task with that id as the caller sees it (0: the caller), or none;
// the caller holds the RCU read lock.
task_struct *sched_find_task_by_pid(int pid);
// The caller's effective uid is the task's effective or real uid.
bool sched_same_owner(task_struct *task);
// The CPU mask of a task: only CPU 0 can be named.
int sched_set_affinity(int pid, u32 mask);
int sched_get_affinity(int pid, u32 *mask);

// The scheduler's sysctl settings (/proc/sys/kernel): the real-time
// bandwidth, us of every period us (runtime -1: unlimited); the
// round-robin slice, in ticks; whether a forked child runs first.
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;
extern int sysctl_sched_child_runs_first;

// The tick's calls into the scheduler, from the timer interrupt: charge
// the tick to the task (user tick or not), the scheduler's own tick work,
// and the load averages after jiffies_64 advanced by ticks.
void cputime_account_tick(task_struct *task, int user_tick);
void sched_periodic_tick();
void sched_update_load_averages(unsigned long ticks);

// Load averages: 1, 5 and 15 minutes, fixed point with 11 fraction bits.
constexpr unsigned int FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1UL << FSHIFT;
extern unsigned long avenrun[3];
// loads[i] = (avenrun[i] + offset) << shift.
void sched_read_load_averages(unsigned long *loads, unsigned long offset, int shift);

// The scheduler clock in ns; 0 from sched_clock_if_running until the boot
// marks it running.
u64 sched_clock_if_running(int cpu);
u64 cpu_clock(int cpu);
u64 local_clock();
void sched_clock_mark_running();

// System-wide CPU time in ticks, by kind.
enum cpu_usage_stat {
	CPUTIME_USER,
	CPUTIME_NICE,
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_STATS,
};
struct kernel_cpustat_record {
	u64 cpustat[NR_STATS];
};
extern kernel_cpustat_record kernel_cpustat;

void cputime_account_user(task_struct *task, u32 ticks, u32 scaled);
void cputime_account_system(task_struct *task, int hardirq_offset, u32 ticks, u32 scaled);
void cputime_account_idle(u32 ticks);

struct task_cputime {
	u32 utime;
	u32 stime;
	u64 sum_exec_runtime;
};
// Times of the task's whole process: dead threads plus live ones.
void process_cputime_sum(task_struct *task, task_cputime *times);
// User and system ticks scaled to the precise run time; never decrease.
void cputime_task_adjusted(task_struct *task, u32 *utime, u32 *stime);
void cputime_process_adjusted(task_struct *task, u32 *utime, u32 *stime);

}  // namespace quarn
