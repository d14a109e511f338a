// The deferred half of interrupt handling: the ten softirq vectors, the
// tasklets that two of them run, the hard-interrupt entry and exit steps
// that the board's dispatcher wraps around generic_handle_irq, and the
// bottom-half disabling that code sharing data with a softirq uses.
#pragma once

#include "preempt.h"
#include "types.h"

namespace quarn {

struct hrtimer;

// Softirq vectors, lowest first in every pass.
enum : unsigned int {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ = 1,
	NET_TX_SOFTIRQ = 2,
	NET_RX_SOFTIRQ = 3,
	BLOCK_SOFTIRQ = 4,
	BLOCK_IOPOLL_SOFTIRQ = 5,
	TASKLET_SOFTIRQ = 6,
	SCHED_SOFTIRQ = 7,    // never raised here
	HRTIMER_SOFTIRQ = 8,  // never raised here
	RCU_SOFTIRQ = 9,
	NR_SOFTIRQS = 10,
};

// The names of the vectors, "HI" to "RCU".
extern const char *const softirq_to_name[NR_SOFTIRQS];

// One vector's handler; it is passed its own table entry.
struct softirq_action {
	void (*action)(softirq_action *entry);
};
extern softirq_action softirq_vector_table[NR_SOFTIRQS];

// Per-CPU counters (one CPU): the total of hard interrupts, then the runs
// of each softirq vector. /proc/stat and /proc/softirqs read them.
struct kernel_stat {
	u32 irqs_sum;
	u32 softirqs[NR_SOFTIRQS];
};
extern kernel_stat kstat;

// The softirq pending mask (bit n = vector n), changed with interrupts off.
struct irq_cpustat {
	u32 softirq_pending;
};
extern irq_cpustat irq_stat;

inline u32 local_softirq_pending() { return irq_stat.softirq_pending; }

void softirq_set_handler(unsigned int vector, void (*handler)(softirq_action *entry));
// Interrupts must be disabled for these two.
void softirq_mark_pending(unsigned int vector);
void softirq_raise_irqs_disabled(unsigned int vector);
void softirq_raise(unsigned int vector);
// Runs pending softirqs now unless in interrupt context.
void softirq_process_pending();

// Hard-interrupt entry and exit; the exit runs pending softirqs (at most
// 10 passes and 2 ms, the rest goes to ksoftirqd).
void irq_enter_hardirq_context();
void irq_exit_hardirq_context();

// The softirq thread "ksoftirqd/0": created by the first early initcall.
extern task_struct *ksoftirqd_task;
int ksoftirqd_spawn();
int ksoftirqd_has_work(unsigned int cpu);
void ksoftirqd_run(unsigned int cpu);

// Bottom halves: disabling adds SOFTIRQ_DISABLE_OFFSET to the preemption
// count; enabling runs what became pending once the outermost section ends.
void _local_bh_enable();
void __local_bh_enable_ip(unsigned long ip, s32 amount);
inline void local_bh_disable() { preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }
inline void local_bh_enable()
{
	__local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)),
			     SOFTIRQ_DISABLE_OFFSET);
}

// Boot, with interrupts off.
void softirq_setup_tasklet_vectors();

// A small deferred function run by the TASKLET (or HI) vector.
struct tasklet {
	tasklet *next;
	unsigned long state;  // TASKLET_STATE_* bits, changed atomically
	int count;            // disable count: runs only at 0
	void (*func)(unsigned long data);
	unsigned long data;
};

constexpr unsigned int TASKLET_STATE_SCHED = 0;  // bit 0: queued, not yet run
constexpr unsigned int TASKLET_STATE_RUN = 1;    // bit 1: unused on one CPU

void tasklet_init(tasklet *t, void (*func)(unsigned long data), unsigned long data);
void __tasklet_schedule(tasklet *t);
void __tasklet_hi_schedule(tasklet *t);
void __tasklet_hi_schedule_first(tasklet *t);
void tasklet_schedule(tasklet *t);
// tasklet_schedule for a caller that has local interrupts off already:
// one processor, so the state bit and the list need no masked steps.
void tasklet_schedule_irqs_off(tasklet *t);
void tasklet_hi_schedule(tasklet *t);
void tasklet_disable_nosync(tasklet *t);
inline void tasklet_disable(tasklet *t) { tasklet_disable_nosync(t); }
void tasklet_enable(tasklet *t);
void tasklet_kill(tasklet *t);

}  // namespace quarn
