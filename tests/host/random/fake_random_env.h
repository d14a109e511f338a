// Host stand-ins for the random driver's neighbours: one task, the tick
// counter and the cycle counter, wait queues that count their wake-ups,
// a workqueue that keeps what was queued, and sysctl handlers that show
// what they were given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "types.h"

namespace quarn {
struct waitqueue_head;
struct work_struct;
}  // namespace quarn

namespace fake_random {

// Every pool empty and unseeded, the tunables at their defaults, nothing
// queued, no wake-ups counted, the clock at 0.
void reset();

// Wake-ups delivered to a queue since the last reset.
int wakeups(quarn::waitqueue_head *head);
// Work items queued and not yet run; run_queued runs them in order.
std::vector<quarn::work_struct *> &queued();
void run_queued();
// Called by every sleep (schedule, schedule_timeout); counts them.
void set_sleep_hook(std::function<void()> hook);
int sleeps();

// Contexts and rights.
void set_in_irq(bool on);
void set_admin(bool on);
void set_stop_requested(bool on);
void set_need_resched(bool on);
void set_signal_pending(bool on);
// The Count register (the test processor reads its cycle value there).
void set_cycle_count(quarn::u32 count);

// What the last proc_dostring / proc_dointvec call was asked to show.
std::string &shown_text();
int shown_int();

}  // namespace fake_random
