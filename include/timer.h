// Low-resolution timers on the tick wheel: expiry is an absolute jiffies
// value. The timer code provides the bodies.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct timer_wheel_base;

// Fields in this order; the timer code owns all but function, data and
// expires while the timer is pending.
struct wheel_timer {
	list_link entry;
	unsigned long expires;
	timer_wheel_base *base;
	void (*function)(unsigned long);
	unsigned long data;
	int slack;
};

constexpr unsigned int TIMER_DEFERRABLE = 0x1;

void init_timer_key(wheel_timer *timer, unsigned int flags, const char *name, void *key);
inline void init_timer(wheel_timer *timer) { init_timer_key(timer, 0, nullptr, nullptr); }
int mod_timer(wheel_timer *timer, unsigned long expires);
void add_timer(wheel_timer *timer);
int del_timer(wheel_timer *timer);
void set_timer_slack(wheel_timer *timer, int slack_hz);

// Boot step: the timer wheel's bases.
void timer_wheel_init();

// Sleeps at least msecs milliseconds, uninterruptibly.
void msleep(unsigned int msecs);

// Sleeps; the caller sets the task state for schedule_timeout. The result
// is the jiffies left (0 once the time ran out).
long schedule_timeout(long timeout);

}  // namespace quarn
