// The timer clock of the real-time and deadline host tests, the donor
// rt_mutex_get_top_task reports, and the expiry of a timer by hand.
#pragma once

#include "fake_sched.h"
#include "hrtimer_types.h"

namespace fakes {

extern quarn::ktime hr_now;
extern quarn::task_struct *top_task;
// Runs the timer's callback if it is queued and due at hr_now (re-queued
// when the callback asks for a restart); true if it ran.
bool fire_if_due(quarn::hrtimer *timer);

}  // namespace fakes
