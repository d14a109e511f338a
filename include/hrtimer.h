// High-resolution timers: an absolute nanosecond expiry on one of four
// clocks, kept in a time-ordered tree per clock. There is no
// high-resolution mode: the periodic tick expires them, so they resolve to
// one tick (4 ms). Sleeps with a nanosecond timeout and nanosleep are
// built on them.
#pragma once

#include "hrtimer_types.h"
#include "interrupt.h"
#include "ktime.h"
#include "rbtree.h"
#include "timerqueue.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct hrtimer_clock;
struct task_struct;

// Clock ids.
constexpr int CLOCK_REALTIME = 0;
constexpr int CLOCK_MONOTONIC = 1;
constexpr int CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr int CLOCK_THREAD_CPUTIME_ID = 3;
constexpr int CLOCK_MONOTONIC_RAW = 4;
constexpr int CLOCK_REALTIME_COARSE = 5;
constexpr int CLOCK_MONOTONIC_COARSE = 6;
constexpr int CLOCK_BOOTTIME = 7;
constexpr int CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_BOOTTIME_ALARM = 9;
constexpr int CLOCK_TAI = 11;

// Timer modes.
constexpr int HRTIMER_MODE_ABS = 0;
constexpr int HRTIMER_MODE_REL = 1;
constexpr int HRTIMER_MODE_PINNED = 2;  // no effect on one CPU

// Callback results.
constexpr int HRTIMER_NORESTART = 0;
constexpr int HRTIMER_RESTART = 1;

// State bits.
constexpr unsigned long HRTIMER_STATE_INACTIVE = 0x00;
constexpr unsigned long HRTIMER_STATE_ENQUEUED = 0x01;
constexpr unsigned long HRTIMER_STATE_CALLBACK = 0x02;
constexpr unsigned long HRTIMER_STATE_MIGRATE = 0x04;

constexpr int HRTIMER_MAX_CLOCK_BASES = 4;
constexpr ktime HRTIMER_RESOLUTION = 4000000;  // one tick

struct hrtimer_cpu_state;

struct hrtimer_clock {
	hrtimer_cpu_state *cpu_base;
	int index;
	int clockid;
	timerqueue_root active;
	ktime resolution;
	ktime (*get_time)();
	ktime softirq_time;  // sampled by the last tick expiry run
	ktime offset;        // 0 without a high-resolution mode
};

struct hrtimer_cpu_state {
	unsigned int cpu;
	unsigned int active_bases;  // bit i: base i has timers
	unsigned int clock_was_set_seq;
	hrtimer_clock clock_base[HRTIMER_MAX_CLOCK_BASES];
};
extern hrtimer_cpu_state hrtimer_bases;

// A sleeping task and the timer that wakes it; task is null once woken.
struct hrtimer_sleep_record {
	hrtimer timer;
	task_struct *task;
};

inline ktime hrtimer_get_expires(const hrtimer *timer) { return timer->node.expires; }
inline ktime hrtimer_get_softexpires(const hrtimer *timer) { return timer->_softexpires; }
inline void hrtimer_set_expires(hrtimer *timer, ktime time)
{
	timer->node.expires = time;
	timer->_softexpires = time;
}
inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expires = ktime_add_safe(time, static_cast<ktime>(delta));
}
inline bool hrtimer_active(const hrtimer *timer) { return timer->state != HRTIMER_STATE_INACTIVE; }
inline bool hrtimer_is_queued(const hrtimer *timer) { return timer->state & HRTIMER_STATE_ENQUEUED; }
inline bool hrtimer_callback_running(const hrtimer *timer) { return timer->state & HRTIMER_STATE_CALLBACK; }
inline ktime hrtimer_cb_get_time(const hrtimer *timer);

void hrtimer_init(hrtimer *timer, int clock_id, int mode);
int hrtimer_start_range_ns(hrtimer *timer, ktime tim, u64 range_ns, int mode);
int __hrtimer_start_range_ns(hrtimer *timer, ktime tim, u64 range_ns, int mode, int wakeup);
inline int hrtimer_start(hrtimer *timer, ktime tim, int mode) { return hrtimer_start_range_ns(timer, tim, 0, mode); }
inline int hrtimer_start_expires(hrtimer *timer, int mode)
{
	ktime soft = hrtimer_get_softexpires(timer);
	return hrtimer_start_range_ns(timer, soft, static_cast<u64>(hrtimer_get_expires(timer) - soft), mode);
}
inline int hrtimer_restart(hrtimer *timer) { return hrtimer_start_expires(timer, HRTIMER_MODE_ABS); }
int hrtimer_try_to_cancel(hrtimer *timer);
int hrtimer_cancel(hrtimer *timer);
u64 hrtimer_forward(hrtimer *timer, ktime now, ktime interval);
inline u64 hrtimer_forward_now(hrtimer *timer, ktime interval);
ktime hrtimer_get_remaining(const hrtimer *timer);
int hrtimer_get_res(int clock_id, timespec *tp);

void hrtimer_init_sleeper(hrtimer_sleep_record *sl, task_struct *task);
// The caller sets the task state first. 0 when the timer expired, -EINTR
// when woken otherwise; a null expiry sleeps until woken.
int schedule_hrtimeout_range(ktime *expires, u64 delta, int mode);
int schedule_hrtimeout_on_clock(ktime *expires, u64 delta, int mode, int clock_id);
inline int schedule_hrtimeout(ktime *expires, int mode) { return schedule_hrtimeout_range(expires, 0, mode); }

// The tick's expiry run (hard-interrupt context, interrupts off).
void hrtimer_tick_expire();
// After the wall clock was set.
void clock_set_notify();
void hrtimers_resume_hook();
// Boot, with interrupts off.
void hrtimer_bases_init();

// The restart record of an interrupted nanosleep (in the task).
struct restart_block;
long nanosleep_on_clock(const timespec64 *rqtp, user_ptr<timespec> rmtp, int mode, int clock_id);
long nanosleep_restart(restart_block *restart);
long syscall_nanosleep(user_ptr<const timespec> rqtp, user_ptr<timespec> rmtp);

// A tasklet driven by an hrtimer: the function runs in the HI softirq.
struct tasklet_hrtimer {
	hrtimer timer;
	tasklet tasklet;
	int (*function)(hrtimer *timer);
};
void tasklet_hrtimer_init(tasklet_hrtimer *ttimer, int (*function)(hrtimer *), int clock_id, int mode);
inline void tasklet_hrtimer_start(tasklet_hrtimer *ttimer, ktime time, int mode)
{
	hrtimer_start(&ttimer->timer, time, mode);
}
void tasklet_hrtimer_cancel(tasklet_hrtimer *ttimer);

inline ktime hrtimer_cb_get_time(const hrtimer *timer) { return timer->base->get_time(); }
inline u64 hrtimer_forward_now(hrtimer *timer, ktime interval)
{
	return hrtimer_forward(timer, timer->base->get_time(), interval);
}

}  // namespace quarn
