// Alarm timers: hrtimers on the wall clock or the boot-time clock that
// are also kept in a per-clock queue sorted by expiry. The timer
// descriptors use them for their alarm clocks.
#pragma once

#include "hrtimer_types.h"
#include "ktime.h"
#include "timerqueue.h"
#include "types.h"

namespace quarn {

constexpr int ALARM_REALTIME = 0;
constexpr int ALARM_BOOTTIME = 1;

// The callback's answers.
constexpr int ALARMTIMER_NORESTART = 0;
constexpr int ALARMTIMER_RESTART = 1;

struct alarm {
	timerqueue_entry node;	// expiry on the base's time source
	hrtimer timer;		// on the base clock, absolute mode
	int (*function)(alarm *a, ktime now);
	int type;
	int state;		// bit 0: in the base's queue
	void *data;
};

void alarm_init(alarm *a, int type, int (*function)(alarm *a, ktime now));
int alarm_start(alarm *a, ktime start);
int alarm_start_relative(alarm *a, ktime start);
void alarm_restart(alarm *a);
int alarm_try_to_cancel(alarm *a);
int alarm_cancel(alarm *a);
u64 alarm_forward(alarm *a, ktime now, ktime interval);
u64 alarm_forward_now(alarm *a, ktime interval);
ktime alarm_expires_remaining(const alarm *a);

}  // namespace quarn
