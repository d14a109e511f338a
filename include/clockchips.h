// Clock-event devices: timers that interrupt once at a programmed time or
// every period. The tick layer takes the best registered device and runs
// the periodic 250 Hz tick on it (emulated on a one-shot device by
// re-programming it one period ahead on every interrupt).
#pragma once

#include "ktime.h"
#include "list.h"
#include "types.h"

namespace quarn {

struct module;

constexpr int CLOCKEVENT_DETACHED = 0;
constexpr int CLOCKEVENT_SHUTDOWN = 1;
constexpr int CLOCKEVENT_PERIODIC = 2;
constexpr int CLOCKEVENT_ONESHOT = 3;
// Only as a legacy set-mode value.
constexpr int CLOCKEVENT_MODE_RESUME = 4;

constexpr unsigned int CLOCKEVENT_FEAT_PERIODIC = 0x01;
constexpr unsigned int CLOCKEVENT_FEAT_ONESHOT = 0x02;
constexpr unsigned int CLOCKEVENT_FEAT_KTIME = 0x04;
constexpr unsigned int CLOCKEVENT_FEAT_STOPS_IN_IDLE = 0x08;
constexpr unsigned int CLOCKEVENT_FEAT_DUMMY = 0x10;
constexpr unsigned int CLOCKEVENT_FEAT_PERCPU = 0x40;

// Filled by the device's driver.
struct clockevent {
	void (*event_handler)(clockevent *dev);
	int (*set_next_event)(unsigned long delta, clockevent *dev);
	int (*set_next_ktime)(ktime expires, clockevent *dev);
	ktime next_event;  // KTIME_MAX after shutdown
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;  // ticks = (ns * mult) >> shift
	u32 shift;
	int mode;   // last value given to set_mode
	int state;  // CLOCKEVENT_DETACHED .. CLOCKEVENT_ONESHOT
	unsigned int features;
	unsigned long retries;
	// Used instead of the four state operations when present.
	void (*set_mode)(int mode, clockevent *dev);
	int (*set_state_periodic)(clockevent *dev);
	int (*set_state_oneshot)(clockevent *dev);
	int (*set_state_shutdown)(clockevent *dev);
	int (*tick_resume)(clockevent *dev);
	void (*broadcast)(const unsigned long *mask);
	void (*suspend)(clockevent *dev);
	void (*resume)(clockevent *dev);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;
	const char *name;
	int rating;
	int irq;
	int bound_on;
	const unsigned long *cpumask;
	list_link list;
	module *owner;
};

void clockevents_register_device(clockevent *dev);
void clockevents_config_and_register(clockevent *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
void clockevent_config(clockevent *dev, u32 freq);
u64 clockevent_delta2ns(unsigned long latch, clockevent *dev);
u64 clockevent_latch_to_ns(unsigned long latch, clockevent *dev, bool ismax);
int clockevent_program(clockevent *dev, ktime expires, bool force);
void clockevent_set_state(clockevent *dev, int state);
void clockevent_shutdown(clockevent *dev);
void clockevent_tick_resume(clockevent *dev);
void clockevent_exchange(clockevent *old, clockevent *dev);
int clockevents_unbind_device(clockevent *dev, int cpu);
void clockevents_suspend_all();
void clockevents_resume_all();
void clockevent_noop_handler(clockevent *dev);

// The per-CPU tick device (one CPU).
constexpr int TICKDEV_MODE_PERIODIC = 0;
constexpr int TICKDEV_MODE_ONESHOT = 1;
struct tick_device {
	clockevent *evtdev;
	int mode;
};
tick_device *tick_device_get(int cpu);

// Boot hook (nothing to do here); suspend and resume of the tick device.
void tick_subsystem_init();
void tick_suspend_hook();
void tick_resume_hook();

int clockevents_sysfs_init();
// The attribute files of clockevent0 (sysfs wires them up).
long current_device_show(char *buf);
long unbind_device_store(const char *buf, size_t count);

}  // namespace quarn
