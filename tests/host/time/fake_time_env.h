// Host stand-ins for the neighbours of the time code: the current task,
// the scheduler, the capability check, and a free-running counter for a
// clock source the tests drive.
#pragma once

#include <vector>

#include "types.h"

namespace quarn {
struct task_struct;
struct clocksource;
}

namespace fake_time_env {

quarn::task_struct *current();
std::vector<quarn::task_struct *> &woken();
// What schedule() does (for example: let time pass and run the tick).
void set_schedule_action(void (*action)());
void set_capable(bool yes);
void reset();

// ntp_second_boundary reports leap at the wall second leap_at_second.
extern unsigned long leap_at_second;
extern int leap;

// A counter clock source at 100 MHz: tests move the count.
extern quarn::u64 counter;
extern quarn::clocksource counter_clocksource;

}  // namespace fake_time_env
