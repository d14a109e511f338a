// Sleepable RCU: readers may sleep, so each domain counts its readers in
// two counter pairs and a writer waits for them explicitly. A grace period
// flips the readers' counter index and waits for the other index to drain.
#pragma once

#include "rcupdate.h"
#include "workqueue.h"

namespace quarn {

// Per-CPU reader counts and entry sequence numbers, one pair per index.
struct srcu_counters {
	u32 c[2];
	u32 seq[2];
};

// A list of callbacks with its tail (the address of the last next pointer).
struct rcu_batch {
	rcu_head *head;
	rcu_head **tail;
};

struct srcu_struct {
	u32 completed;			// grace periods; bit 0: the readers' index
	srcu_counters *per_cpu_ref;
	bool running;			// a processing pass owns the domain
	rcu_batch batch_queue;		// just queued
	rcu_batch batch_check0;		// waiting for the first zero check and flip
	rcu_batch batch_check1;		// waiting for the second zero check
	rcu_batch batch_done;		// ready to run
	delayed_work work;		// process_srcu
};

// 0, or -ENOMEM.
int init_srcu_struct(srcu_struct *sp);
// Frees the counters unless readers are still inside.
void cleanup_srcu_struct(srcu_struct *sp);
int __srcu_read_lock(srcu_struct *sp);
void __srcu_read_unlock(srcu_struct *sp, int index);
inline int srcu_read_lock(srcu_struct *sp) { return __srcu_read_lock(sp); }
inline void srcu_read_unlock(srcu_struct *sp, int index) { __srcu_read_unlock(sp, index); }
u32 srcu_batches_completed(srcu_struct *sp);
void call_srcu(srcu_struct *sp, rcu_head *head, rcu_callback_t func);
// Wait for every reader that entered before the call.
void synchronize_srcu(srcu_struct *sp);
void synchronize_srcu_expedited(srcu_struct *sp);
void srcu_barrier(srcu_struct *sp);
// The domain's work function.
void process_srcu(work_struct *work);

}  // namespace quarn
