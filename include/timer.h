// Low-resolution timers on the tick wheel: expiry is an absolute jiffies
// value; callbacks run in the TIMER softirq. Sleeping with a jiffies
// timeout is built on them. The timer code provides the bodies.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct timer_wheel_base;

// Fields in this order; the timer code owns all but function, data and
// expires while the timer is pending. entry.next is null while the timer
// is not pending. base carries TIMER_DEFERRABLE and TIMER_IRQSAFE in its
// two low bits; a base with no pointer part is being moved.
struct wheel_timer {
	list_link entry;
	unsigned long expires;
	timer_wheel_base *base;
	void (*function)(unsigned long);
	unsigned long data;
	int slack;  // jiffies; -1 = automatic (1/256 of the delay)
};

constexpr unsigned int TIMER_DEFERRABLE = 0x1;
// The callback runs with interrupts disabled.
constexpr unsigned int TIMER_IRQSAFE = 0x2;
constexpr unsigned long TIMER_FLAG_MASK = 0x3;

void init_timer_key(wheel_timer *timer, unsigned int flags, const char *name, void *key);
inline void init_timer(wheel_timer *timer) { init_timer_key(timer, 0, nullptr, nullptr); }
inline void init_timer_deferrable(wheel_timer *timer)
{
	init_timer_key(timer, TIMER_DEFERRABLE, nullptr, nullptr);
}
inline void setup_timer(wheel_timer *timer, void (*function)(unsigned long), unsigned long data)
{
	init_timer(timer);
	timer->function = function;
	timer->data = data;
}
inline bool timer_pending(const wheel_timer *timer) { return timer->entry.next != nullptr; }

// 1 if the timer was pending, else 0.
int mod_timer(wheel_timer *timer, unsigned long expires);
int mod_timer_pending(wheel_timer *timer, unsigned long expires);
int mod_timer_pinned(wheel_timer *timer, unsigned long expires);
void add_timer(wheel_timer *timer);
void add_timer_on(wheel_timer *timer, int cpu);
int del_timer(wheel_timer *timer);
// -1 while the callback runs, else as del_timer.
int try_to_del_timer_sync(wheel_timer *timer);
// One processor: nothing can run the callback concurrently.
inline int del_timer_sync(wheel_timer *timer) { return del_timer(timer); }
void set_timer_slack(wheel_timer *timer, int slack_hz);

// Rounding to whole seconds, so that timers due at about the same time
// coalesce on one tick. Absolute forms take and give absolute jiffies.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// Sleeps; the caller sets the task state for schedule_timeout. The result
// is the jiffies left (0 once the time ran out).
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min_us, unsigned long max_us);

// Boot: the boot CPU's wheel and the TIMER softirq handler.
void timer_wheel_init();

}  // namespace quarn
