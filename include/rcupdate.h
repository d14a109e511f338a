// Read-copy-update as its users see it: readers take no lock, writers
// defer frees until every reader that could see the old data has gone.
//
// One processor, no kernel preemption: a reader cannot be switched away,
// so any context switch, any tick that interrupts user mode and the idle
// loop end every "sched" reader; any point outside softirq processing ends
// every "bh" reader (bottom-half-disabled section). Callbacks run from the
// RCU softirq.
#pragma once

#include "types.h"

namespace quarn {

struct rcu_head {
	rcu_head *next;
	// A value below 4096 is instead the offset of the head inside an
	// object that is freed with kfree after the grace period.
	void (*func)(rcu_head *head);
};

using rcu_callback_t = void (*)(rcu_head *head);

// Runs func(head) after a grace period. Plain RCU is the sched flavour.
void call_rcu(rcu_head *head, rcu_callback_t func);
void call_rcu_sched(rcu_head *head, rcu_callback_t func);
void call_rcu_bh(rcu_head *head, rcu_callback_t func);
// Waits until every reader that started before the call has finished.
void synchronize_rcu();
void synchronize_sched();
void synchronize_rcu_bh();
// Queues a waiter with the given queueing function and sleeps until its
// grace period ended (the barriers).
void wait_rcu_gp(void (*queue)(rcu_head *head, rcu_callback_t func));
void rcu_barrier();
void rcu_barrier_sched();
void rcu_barrier_bh();

void rcu_read_lock();
void rcu_read_unlock();

// The read of a pointer a writer publishes for readers under
// rcu_read_lock. On the one processor a reader's loads through the pointer
// cannot see memory older than the writer's stores before it published the
// pointer, and they depend on its value, so they come after its load: no
// fence, which this compiler makes a sync instruction (a fence for signal
// handlers too). An acquire or consume load would add that sync after the
// load.
template <typename T> [[gnu::always_inline]] inline T *rcu_dereference(T *const &p)
{
	return __atomic_load_n(&p, __ATOMIC_RELAXED);
}

// Frees the object that holds head at the given offset after a grace
// period: kfree_rcu(object, member).
#define kfree_rcu(ptr, member)                                                                     \
	::quarn::call_rcu(&(ptr)->member,                                                          \
			  reinterpret_cast<::quarn::rcu_callback_t>(static_cast<::quarn::uintptr_t>( \
				  reinterpret_cast<char *>(&(ptr)->member) - reinterpret_cast<char *>(ptr))))

// One flavour's callbacks in one list with two tails: those up to the
// done tail are ready, those after it wait for the next quiescent state.
// The lists change only with interrupts disabled.
struct rcu_callback_block {
	rcu_head *head;
	rcu_head **done_tail;	// the next pointer of the last ready callback
	rcu_head **cur_tail;	// the next pointer of the last queued callback
};
// Both flavours' blocks in one record, with a word that says which of
// them has callbacks waiting for a quiescent state (a bit each: set where
// one is queued, cleared where they become ready), so that the switch's
// test is one load.
struct rcu_callback_blocks {
	rcu_callback_block sched;
	rcu_callback_block bh;
	unsigned int waiting;
};
extern rcu_callback_blocks rcu_blocks;
// rcu_switch_quiescent once a callback waits.
void rcu_switch_quiescent_blocks();

// The scheduler's and the tick's reports: a context switch (a sched
// quiescent state), a bh quiescent state, and the tick (user flag: it
// interrupted user mode).
inline void rcu_switch_quiescent()
{
	// Nothing waiting: the usual case, decided inline without the
	// interrupt masking. A callback an interrupt queues right after this
	// test needs a later quiescent state anyway.
	if (!rcu_blocks.waiting)
		return;
	rcu_switch_quiescent_blocks();
}
// Notes the bottom-half quiescent state, interrupts already disabled (the
// softirq loop's).
void rcu_note_bh_quiescent_irqs_off();
void rcu_tick_note_quiescent(int user);
// The same from the tick, which runs with interrupts off.
void rcu_tick_note_quiescent_irqs_off(int user);
// Nothing to do on this build.
inline void rcu_idle_enter() {}
inline void rcu_idle_exit() {}
inline void rcu_irq_enter() {}
inline void rcu_irq_exit() {}

// Stored (sysfs, "rcupdate.rcu_expedited"), consulted by no path here.
extern int rcu_expedited;

// Boot step: installs the RCU softirq.
void rcu_boot_init();

}  // namespace quarn
