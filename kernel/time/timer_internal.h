// The timer wheel's base, shared by the wheel code and its tests.
#pragma once

#include "list.h"
#include "timer.h"

namespace quarn {

constexpr unsigned int TVR_BITS = 8;  // level 1: 256 slots, one jiffy each
constexpr unsigned int TVN_BITS = 6;  // levels 2-5: 64 slots each
constexpr unsigned int TVR_SIZE = 1u << TVR_BITS;
constexpr unsigned int TVN_SIZE = 1u << TVN_BITS;
constexpr unsigned long TVR_MASK = TVR_SIZE - 1;
constexpr unsigned long TVN_MASK = TVN_SIZE - 1;

// One per CPU; one CPU here.
struct timer_wheel_base {
	wheel_timer *running_timer;
	unsigned long timer_jiffies;  // the next jiffy the wheel will process
	unsigned long all_timers;
	int cpu;
	list_link tv1[TVR_SIZE];
	list_link tv2[TVN_SIZE];
	list_link tv3[TVN_SIZE];
	list_link tv4[TVN_SIZE];
	list_link tv5[TVN_SIZE];
};

extern timer_wheel_base boot_tvec_bases;

// The level (1-5) and slot of a pending timer, or 0 when it is not pending.
int wheel_timer_level(const wheel_timer *timer, unsigned int *slot);

}  // namespace quarn
