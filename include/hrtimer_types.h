// The high-resolution timer record alone, for records that embed one in
// headers that should not pull in the timer interface.
#pragma once

#include "ktime.h"
#include "timerqueue.h"
#include "types.h"

namespace quarn {

struct hrtimer_clock;

// The tree key (node.expires) is the hard expiry: the soft expiry plus
// the slack range. The tick runs the timer once the hard expiry passed.
struct hrtimer {
	timerqueue_entry node;
	ktime _softexpires;
	int (*function)(hrtimer *timer);
	hrtimer_clock *base;
	unsigned long state;
};

}  // namespace quarn
