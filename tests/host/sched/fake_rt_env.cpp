// Host stand-ins for what the real-time and deadline classes call outside
// the scheduler: high-resolution timers on a clock the test moves by hand
// (fakes::hr_now), the deferred printk, the priority-inheritance donor and
// the core's deadline reset.
#include "../kernel_errno.h"
#include "../time/kernel_clock_ids.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "../fakes.h"
#include "fake_rt_env.h"
#include "hrtimer.h"
#include "printk.h"
#include "rtmutex.h"

namespace fakes {

// Models a timer as plain state: starting one stores its expiry and sets a queued bit, with no
// tree or interrupt behind it. Nothing fires until a test moves hr_now and calls fire_if_due,
// which runs the callback directly on the caller's stack. Timers set up here share fake_clock, so
// their base reads the same hr_now that the start and forward functions use.
quarn::ktime hr_now;
quarn::task_struct *top_task;

}  // namespace fakes

namespace quarn {

namespace {

ktime fake_get_time() { return fakes::hr_now; }

hrtimer_clock fake_clock = {nullptr, 0, CLOCK_MONOTONIC, {}, HRTIMER_RESOLUTION, fake_get_time, 0, 0};

}  // namespace

void hrtimer_init(hrtimer *timer, int, int)
{
	*timer = hrtimer{};
	timer->base = &fake_clock;
}

int __hrtimer_start_range_ns(hrtimer *timer, ktime tim, u64 range_ns, int mode, int)
{
	int was = hrtimer_is_queued(timer);
	// A relative time becomes absolute here, because fire_if_due compares the stored expiry with
	// hr_now directly.
	if (mode & HRTIMER_MODE_REL)
		tim += fakes::hr_now;
	hrtimer_set_expires_range_ns(timer, tim, range_ns);
	timer->state |= HRTIMER_STATE_ENQUEUED;
	return was;
}

int hrtimer_start_range_ns(hrtimer *timer, ktime tim, u64 range_ns, int mode)
{
	return __hrtimer_start_range_ns(timer, tim, range_ns, mode, 1);
}

int hrtimer_try_to_cancel(hrtimer *timer)
{
	if (hrtimer_callback_running(timer))
		return -1;
	int was = hrtimer_is_queued(timer);
	timer->state = HRTIMER_STATE_INACTIVE;
	return was;
}

int hrtimer_cancel(hrtimer *timer) { return hrtimer_try_to_cancel(timer); }

u64 hrtimer_forward(hrtimer *timer, ktime now, ktime interval)
{
	ktime delta = now - hrtimer_get_expires(timer);
	if (delta < 0)
		return 0;
	// The + 1 puts the expiry strictly past now: with expiry 10, now 25 and interval 10, delta is
	// 15, n is 2 and the new expiry 30.
	u64 n = static_cast<u64>(delta / interval) + 1;
	timer->node.expires += static_cast<ktime>(n) * interval;
	timer->_softexpires += static_cast<ktime>(n) * interval;
	return n;
}

void sched_start_bandwidth_timer(hrtimer *period_timer, ktime period)
{
	if (hrtimer_active(period_timer))
		return;
	// Forwarding first gives a fresh timer with expiry 0, started at time 0, one full period
	// before it is due.
	hrtimer_forward(period_timer, fakes::hr_now, period);
	hrtimer_start_expires(period_timer, HRTIMER_MODE_ABS);
}

int printk_defer_to_irq_work(const char *fmt, ...)
{
	char text[256];
	va_list args;
	va_start(args, fmt);
	int len = std::vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	fakes::kernel_log() += text;
	return len;
}

ktime ktime_add_safe(ktime a, ktime b)
{
	ktime sum = a + b;
	return sum < a || sum < b ? KTIME_MAX : sum;
}

task_struct *rt_mutex_get_top_task(task_struct *) { return fakes::top_task; }

void sched_clear_deadline_params(task_struct *task)
{
	sched_deadline_node *dl = &task->dl;
	dl->runtime = dl->relative_deadline = dl->period = dl->bandwidth = 0;
	dl->flags = 0;
	dl->throttled = dl->yielded = 0;
	dl->is_new = 1;
}

}  // namespace quarn

namespace fakes {

bool fire_if_due(quarn::hrtimer *timer)
{
	if (!quarn::hrtimer_is_queued(timer) || quarn::hrtimer_get_expires(timer) > hr_now)
		return false;
	timer->state = quarn::HRTIMER_STATE_CALLBACK;
	int restart = timer->function(timer);
	// The return value alone decides the new state, so a callback that asks for a restart must
	// have moved its expiry, or the next call fires it again.
	timer->state = restart == quarn::HRTIMER_RESTART ? quarn::HRTIMER_STATE_ENQUEUED
							   : quarn::HRTIMER_STATE_INACTIVE;
	return true;
}

}  // namespace fakes
