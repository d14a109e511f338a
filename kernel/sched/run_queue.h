// The scheduler's own records: the one run queue, the class tables and
// the per-class queues. Everything here runs with interrupts disabled
// (the run-queue lock of a uniprocessor).
#pragma once

#include "bandwidth.h"
#include "hrtimer_types.h"
#include "jiffies.h"
#include "ktime.h"
#include "rbtree.h"
#include "sched.h"
#include "task.h"

namespace quarn {

struct cpu_run_queue;

// One scheduling class, filled statically. The core walks the classes from
// the highest (stop) through next_lower_class; slots marked optional may
// be empty and are tested before a call.
struct sched_class_ops {
	const sched_class_ops *next_lower_class;
	void (*add_runnable)(cpu_run_queue *rq, task_struct *task, int flags);
	void (*remove_runnable)(cpu_run_queue *rq, task_struct *task, int flags);
	void (*yield_current)(cpu_run_queue *rq);
	bool (*yield_to_target)(cpu_run_queue *rq, task_struct *task, bool preempt);  // optional
	void (*check_preempt)(cpu_run_queue *rq, task_struct *task, int wake_flags);
	// A task, nothing, or RETRY_TASK (restart the walk).
	task_struct *(*pick_next)(cpu_run_queue *rq, task_struct *prev);
	void (*put_previous)(cpu_run_queue *rq, task_struct *task);
	void (*set_current)(cpu_run_queue *rq);
	void (*tick)(cpu_run_queue *rq, task_struct *task, int queued);
	void (*on_fork)(task_struct *task);				// optional
	void (*on_dead)(task_struct *task);				// optional
	void (*switched_from)(cpu_run_queue *rq, task_struct *task);	// optional
	void (*switched_to)(cpu_run_queue *rq, task_struct *task);
	void (*priority_changed)(cpu_run_queue *rq, task_struct *task, int old_prio);
	unsigned int (*round_robin_interval)(cpu_run_queue *rq, task_struct *task);  // optional
	void (*update_current_runtime)(cpu_run_queue *rq);
};

// pick_next's "start the walk again".
inline task_struct *const RETRY_TASK = reinterpret_cast<task_struct *>(~0UL);

// add_runnable and remove_runnable flags.
constexpr int ENQUEUE_WAKEUP = 0x1;
constexpr int ENQUEUE_HEAD = 0x2;
constexpr int ENQUEUE_REPLENISH = 0x8;
constexpr int DEQUEUE_SLEEP = 0x1;

struct fair_run_queue {
	load_weight load;
	u32 queued_count;
	u32 h_queued_count;	// equal to queued_count: one level
	u64 exec_clock;
	u64 min_vruntime;	// monotonic floor of the queued virtual run times
	u64 min_vruntime_copy;
	rbtree_root tasks;
	rbtree_node *leftmost;
	sched_fair_entity *curr;	// running; not in the tree
	sched_fair_entity *next;	// buddies, may be empty
	sched_fair_entity *last;
	sched_fair_entity *skip;
};

// Bits 0-99 one per priority list, bit 100 the end marker of the search.
constexpr int RT_BITMAP_WORDS = 4;

struct rt_priority_array {
	u32 bitmap[RT_BITMAP_WORDS];
	list_link queue[MAX_RT_PRIO];
};

struct rt_run_queue {
	rt_priority_array active;
	u32 queued_count;
	int queued;		// counted in the run queue's queued_count
	int throttled;
	u64 rt_time;		// charged in the current period
	u64 rt_runtime;		// allowed per period; all ones = unlimited
};

// The admitted bandwidth of the deadline tasks (limit all ones: none).
using deadline_admitted_bw = dl_admission;

struct deadline_run_queue {
	rbtree_root tasks;
	rbtree_node *leftmost;
	u32 queued_count;
	deadline_admitted_bw admitted_bw;
};

constexpr int CPU_LOAD_IDX_MAX = 5;

struct cpu_run_queue {
	u32 queued_count;		// tasks queued in all classes
	u32 load_index[CPU_LOAD_IDX_MAX];
	u32 load_index_tick;		// jiffies
	load_weight fair_load;		// weights of the queued fair tasks
	u32 load_update_count;
	u64 switch_count;
	fair_run_queue fair;
	rt_run_queue rt;
	deadline_run_queue dl;
	u32 uninterruptible_count;	// may wrap: only the sum over time matters
	task_struct *current_task;
	task_struct *idle_task;
	task_struct *stop_task;		// never set on one processor
	mm_struct *mm_to_drop;		// borrowed by a kernel thread just switched away from
	u32 clock_skip_flags;		// RQCF_*
	u64 clock_ns;
	u64 task_clock_ns;
	atomic_t iowait_count;
	u32 load_sample_due;		// jiffies
	s32 load_sample_active;
};

constexpr u32 RQCF_REQ_SKIP = 0x1;
constexpr u32 RQCF_ACT_SKIP = 0x2;

extern cpu_run_queue run_queue;

// The run queue's address, as a value the compiler keeps in a register:
// as a constant it would build the address again (two instructions) before
// nearly every access to a field.
inline cpu_run_queue *this_rq()
{
	cpu_run_queue *rq = &run_queue;

	asm("" : "+r"(rq));
	return rq;
}
inline cpu_run_queue *task_rq(const task_struct *) { return this_rq(); }
inline bool task_on_rq_queued(const task_struct *task) { return task->queued_state == TASK_ON_RQ_QUEUED; }
inline bool task_on_rq_migrating(const task_struct *task)
{
	return task->queued_state == TASK_ON_RQ_MIGRATING;
}
inline bool task_current(const cpu_run_queue *rq, const task_struct *task) { return rq->current_task == task; }
inline u64 rq_clock(const cpu_run_queue *rq) { return rq->clock_ns; }
inline u64 rq_clock_task(const cpu_run_queue *rq) { return rq->task_clock_ns; }
// The next switch skips its clock update (the clock was just updated), or
// no longer does.
inline void rq_clock_skip_update(cpu_run_queue *rq) { rq->clock_skip_flags |= RQCF_REQ_SKIP; }
inline void rq_clock_cancel_skip(cpu_run_queue *rq) { rq->clock_skip_flags &= ~RQCF_REQ_SKIP; }

// The classes, highest first.
extern const sched_class_ops stop_sched_class;
extern const sched_class_ops dl_sched_class;
extern const sched_class_ops rt_sched_class;
extern const sched_class_ops fair_sched_class;
extern const sched_class_ops idle_sched_class;

inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
inline bool idle_policy(int policy) { return policy == SCHED_IDLE; }
inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
inline bool dl_prio(int prio) { return prio < 0; }

// sched_try_to_wake_up for callers that have interrupts disabled (the
// wait-queue callbacks, with the queue held).
int sched_try_to_wake_up_locked(task_struct *task, unsigned int state, int wake_flags);

// A change of a thread-flag word by the scheduler. Interrupts are off and
// nothing else on this one processor writes the word meanwhile: a plain
// read and write is the atomic update, without the ll/sc loop. The new
// value of the word.
inline u32 sched_change_flags_irqs_off(thread_stack_info *ti, u32 set, u32 clear)
{
	u32 flags = (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) & ~clear) | set;
	__atomic_store_n(&ti->flags, flags, __ATOMIC_RELAXED);
	return flags;
}

// Core services for the classes.
// Sets the current task's need-reschedule flag. The word is read once:
// interrupts are off (see sched_change_flags_irqs_off). It is stored
// whether or not the flag was set: a set flag stays set, and the store
// costs less than the test before it.
inline void sched_mark_resched(cpu_run_queue *rq)
{
	sched_change_flags_irqs_off(task_thread_info(rq->current_task), 1u << TIF_NEED_RESCHED, 0);
}
void sched_update_rq_clock(cpu_run_queue *rq);
void sched_check_preempt_curr(cpu_run_queue *rq, task_struct *task, int wake_flags);
void sched_enqueue_task(cpu_run_queue *rq, task_struct *task, int flags);
void sched_dequeue_task(cpu_run_queue *rq, task_struct *task, int flags);
void sched_activate_task(cpu_run_queue *rq, task_struct *task, int flags);
void sched_deactivate_task(cpu_run_queue *rq, task_struct *task, int flags);
// The weights of the task's nice level (or of the idle policy).
void sched_set_load_weight(task_struct *task);
// The process's group CPU-time total, while its CPU-time timer runs.
inline void account_group_exec_runtime(task_struct *task, u64 delta)
{
	signal_cache *sig = task->signal;
	if (sig && sig->cputimer.running)
		sig->cputimer.sum_exec_runtime += delta;
}
// Per-tick load indices and the load-average fold.
void sched_load_index_update(cpu_run_queue *rq);
// Load-average sampling: every LOAD_FREQ ticks (5 s + 1 tick).
constexpr u32 LOAD_FREQ = 5 * 250 + 1;
void load_sample_global_init(unsigned long first_sample);
// The real-time and deadline bandwidth limits from their sysctls.
void sched_bandwidth_boot_init();
// Resets the scheduling state of a task for fork and for the idle task.
void sched_reset_entities(task_struct *task);

extern const u32 sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
constexpr u32 WEIGHT_IDLEPRIO = 3;
constexpr u32 WMULT_IDLEPRIO = 1431655765;

// The fair class.
constexpr u64 FAIR_MIN_VRUNTIME_START = 0xFFFFFFFFFFF00000ULL;
extern unsigned int fair_latency_ns;
extern unsigned int fair_min_granularity_ns;
extern unsigned int fair_wakeup_granularity_ns;
extern unsigned int fair_nr_latency;
constexpr u32 sched_feature_bits = 0x5e7b;
constexpr bool sched_feat(unsigned int bit) { return (sched_feature_bits >> bit) & 1; }
constexpr unsigned int FEAT_GENTLE_FAIR_SLEEPERS = 0;
constexpr unsigned int FEAT_START_DEBIT = 1;
constexpr unsigned int FEAT_NEXT_BUDDY = 2;
constexpr unsigned int FEAT_LAST_BUDDY = 3;
constexpr unsigned int FEAT_WAKEUP_PREEMPTION = 5;

void init_fair_run_queue(fair_run_queue *fair);
u64 fair_calc_delta(u64 delta, u32 weight, load_weight *lw);
u64 fair_sched_slice(fair_run_queue *fair, sched_fair_entity *se);
int fair_wakeup_preempt_entity(sched_fair_entity *curr, sched_fair_entity *se);
void fair_update_curr(cpu_run_queue *rq);
// The class's pick_next, and the same for a previous task of the fair
// class (the switch step's fair-only shortcut).
task_struct *fair_pick_next_task(cpu_run_queue *rq, task_struct *prev);
task_struct *fair_pick_next_after_fair(cpu_run_queue *rq, task_struct *prev);
void fair_update_min_vruntime(fair_run_queue *fair);
// The class's put_previous, which the idle class's pick calls for a fair
// task going to sleep; linked as a whole, the kernel has it in place in
// the switch step (it is marked always_inline).
void fair_put_prev_task(cpu_run_queue *rq, task_struct *task);
// put_previous of the fair class for a previous task whose entity has
// left the queue (it sleeps): nothing goes back into the tree, the queue
// only has no running entity any more.
inline void fair_put_prev_left(cpu_run_queue *rq) { rq->fair.curr = nullptr; }
inline uintptr_t fair_buddy_bits(const fair_run_queue *fair)
{
	return reinterpret_cast<uintptr_t>(fair->skip) | reinterpret_cast<uintptr_t>(fair->last) |
	       reinterpret_cast<uintptr_t>(fair->next);
}
inline bool fair_has_buddies(const fair_run_queue *fair) { return fair_buddy_bits(fair) != 0; }
// A tree node without children: one test for the two links.
inline bool rb_childless(const rbtree_node *node)
{
	return (reinterpret_cast<uintptr_t>(node->rb_left) | reinterpret_cast<uintptr_t>(node->rb_right)) == 0;
}
// An entity out of the tree becomes the queue's running one: its slice
// starts now.
inline void fair_set_curr(cpu_run_queue *rq, sched_fair_entity *se)
{
	se->slice_start = rq->task_clock_ns;
	rq->fair.curr = se;
	se->total_at_slice_start = se->total_runtime;
}
// The fair pick after a previous task out of the queue, a fair task that
// left it (it sleeps; the caller has tested its queued flag) or the idle
// task (its fair entity is never queued), when one entity waits alone and
// no buddy is set: that entity, the tree left empty, as the full pick
// would leave it. It makes no call, so the switch step has it inline,
// after a fair task and after the idle task. Null when the case does not
// apply.
[[gnu::always_inline]] inline task_struct *fair_pick_sole_waiting(cpu_run_queue *rq)
{
	fair_run_queue *fair = &rq->fair;
	rbtree_node *root = fair->tasks.rb_node;

	if (!root)
		return nullptr;
	// Children or a buddy: one test for the five links.
	if ((reinterpret_cast<uintptr_t>(root->rb_left) | reinterpret_cast<uintptr_t>(root->rb_right) |
	     fair_buddy_bits(fair)) != 0)
		return nullptr;
	sched_fair_entity *se = container_of(root, &sched_fair_entity::tree_node);
	fair->tasks.rb_node = nullptr;
	fair->leftmost = nullptr;
	fair_set_curr(rq, se);
	return container_of(se, &task_struct::fair);
}
// The class's remove_runnable, which the deactivation of a sleeping task
// calls directly for a fair task; linked as a whole, the kernel has it in
// place in the switch step (it is marked always_inline).
void fair_dequeue_task(cpu_run_queue *rq, task_struct *task, int flags);
// The same with the task clock, now, that the caller has just updated
// (the deactivation of a sleeping task): the charge of a running entity
// does not read it back.
void fair_dequeue_task_at(cpu_run_queue *rq, task_struct *task, int flags, u64 now);
// A woken fair task's enqueue, then the wake-up preemption test against
// the running task, a fair one, which also notes that the switch it asks
// for skips its clock update (the core's check_preempt_done).
// now is the task clock that the caller has just updated.
void fair_wake_up_task(cpu_run_queue *rq, task_struct *task, u64 now);
// The class's add_runnable, which the wake-up of a fair task while the
// processor idles calls directly; linked as a whole, the kernel has it in
// place there (it is marked always_inline).
void fair_enqueue_task(cpu_run_queue *rq, task_struct *task, int flags);

void init_rt_run_queue(rt_run_queue *rt);
void init_deadline_run_queue(deadline_run_queue *dl);

// The real-time class.
constexpr int RR_TIMESLICE = 25;  // ticks: 100 ms
// The global real-time bandwidth: runtime ns of every period ns, and the
// timer that refills it each period.
struct rt_bandwidth_limit {
	ktime period;
	u64 runtime;	// RUNTIME_INF: unlimited
	hrtimer period_timer;
};
extern rt_bandwidth_limit rt_bandwidth;
void init_rt_bandwidth(rt_bandwidth_limit *limit, u64 period, u64 runtime);
int rt_period_timer_fn(hrtimer *timer);
// Bandwidth control is on unless "sched_rt_runtime_us" is negative.
inline bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }
// The sysctls in ns (runtime RUNTIME_INF when unlimited).
u64 global_rt_period_ns();
u64 global_rt_runtime_ns();
// Whether deadline running time is charged to the real-time bandwidth.
bool rt_bandwidth_account(rt_run_queue *rt);

// The deadline class.
struct deadline_bandwidth_limit {
	u64 runtime;
	u64 period;
};
extern deadline_bandwidth_limit dl_bandwidth;
void init_dl_bandwidth(deadline_bandwidth_limit *limit, u64 period, u64 runtime);
void dl_init_task_timer(sched_deadline_node *node);
int dl_replenish_timer_fn(hrtimer *timer);
// The reservation cleared, as for a new task.
void sched_clear_deadline_params(task_struct *task);
// Waits while another processor moves the task (never, on this one).
inline void sched_wait_while_migrating(const task_struct *task)
{
	while (__atomic_load_n(&task->queued_state, __ATOMIC_RELAXED) == TASK_ON_RQ_MIGRATING)
		barrier();
}

// The 64 x 32 product shifted right, without losing the high bits.
inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	u32 ah = static_cast<u32>(a >> 32), al = static_cast<u32>(a);
	u64 ret = (static_cast<u64>(al) * mul) >> shift;
	if (ah)
		ret += (static_cast<u64>(ah) * mul) << (32 - shift);
	return ret;
}

}  // namespace quarn
