// What memory management asks of the other subsystems on its error and
// slow paths: the running task's state, the tick, the report helpers.
// Each lives in one place (neighbours.cpp) so that it is switched to its
// owner's service in one edit; the host tests fake them.
#pragma once

namespace quarn {

struct alloc_task_state {
	bool memalloc;	      // in a memory-freeing section
	bool no_io;	      // in a no-I/O section
	bool realtime;	      // a real-time priority
	bool oom_victim;      // chosen by the OOM killer
	bool exiting;
	bool dumping_core;
	bool in_interrupt;    // hard or soft interrupt context
	bool serving_softirq;
};

alloc_task_state alloc_task_state_get();
const char *current_task_comm();
unsigned long mm_jiffies();
void mm_dump_stack();
void mm_print_modules();
void mm_taint_bad_page();
// Hard or soft interrupt context, or bottom halves off.
bool mm_in_interrupt();
// Offers to reschedule between the pages of a sleeping vmalloc.
void mm_cond_resched();
// Queues the deferred vfree work (run once, taking the whole list).
void mm_schedule_vfree_work(void (*work)());
// Queues the per-CPU allocator's balance work on the system workqueue.
void mm_schedule_percpu_balance();
// The balance work itself.
void percpu_balance_work();

// Reclaim from the allocator: the task is marked as freeing memory (it may
// use the reserves and does not recurse into reclaim) with a slab tally.
struct slab_reclaim_tally;
void mm_reclaim_enter(slab_reclaim_tally *tally);
void mm_reclaim_leave();
// Slab pages freed: counted for the task that reclaims, if any.
void slab_reclaim_tally_add(unsigned long pages);
// Waits for write congestion to clear: at most ticks; only when the zone's
// devices are congested.
void mm_congestion_wait(long ticks);
struct zone;
void mm_congestion_wait_if_zone_congested(zone *z, long ticks);
// Sleeps one tick uninterruptibly.
void mm_sleep_one_tick();

}  // namespace quarn
