// Alarm timers: hrtimers on the wall clock or the boot-time clock, also
// kept in a per-clock queue sorted by expiry. Without a real-time-clock
// device the alarm POSIX clocks (8 and 9) answer with errors; the timer
// descriptors use the timers themselves.
#include "alarmtimer.h"

#include "err.h"
#include "errno.h"
#include "hrtimer.h"
#include "init.h"
#include "irqflags.h"
#include "platform_device.h"
#include "posix_timers.h"
#include "timekeeping.h"

namespace quarn {

namespace {

// Pairs each alarm's hrtimer with a node in the queue of its base, which the alarm's type picks.
// Starting links the node and arms the timer; on expiry the node is unlinked, the alarm's function
// runs, and node and timer are set again if it asks for a restart. Linking and unlinking happen
// with interrupts off. alarm_init must come before the other calls on an alarm, since they index
// the bases by its type.
constexpr int ENOTSUPP_CODE = 524;

struct alarm_base {
	timerqueue_root timerqueue;
	ktime (*gettime)();
	int base_clockid;
};

// Indexed by the alarm's type: 0 is the wall clock, 1 the boot-time clock, so the order of the
// entries matters.
alarm_base alarm_bases[2] = {
	{{}, ktime_get_real, CLOCK_REALTIME},
	{{}, ktime_get_boottime, CLOCK_BOOTTIME},
};
bool alarm_bases_ready;

alarm *alarm_of_timer(hrtimer *timer)
{
	return reinterpret_cast<alarm *>(reinterpret_cast<char *>(timer) - __builtin_offsetof(alarm, timer));
}

void alarm_bases_setup()
{
	// Both alarm_init and the init call come here, and whichever is first sets up the queues. A
	// second pass would empty queues that may already hold alarms.
	if (alarm_bases_ready)
		return;
	for (alarm_base &base : alarm_bases)
		timerqueue_init_head(&base.timerqueue);
	alarm_bases_ready = true;
}

void alarmtimer_enqueue(alarm_base *base, alarm *a)
{
	// Bit 0 of the state means the node is queued. A queued node is taken out first, so starting
	// an alarm twice moves it to its new place instead of linking it twice.
	if (a->state & 1)
		timerqueue_del(&base->timerqueue, &a->node);
	timerqueue_add(&base->timerqueue, &a->node);
	a->state |= 1;
}

void alarmtimer_dequeue(alarm_base *base, alarm *a)
{
	if (!(a->state & 1))
		return;
	timerqueue_del(&base->timerqueue, &a->node);
	a->state &= ~1;
}

int alarmtimer_fired(hrtimer *timer)
{
	alarm *a = alarm_of_timer(timer);
	alarm_base *base = &alarm_bases[a->type];
	unsigned long flags;
	local_irq_save(flags);
	alarmtimer_dequeue(base, a);
	local_irq_restore(flags);
	// The function runs outside the interrupts-off sections and with the node already unlinked, so
	// it may change the expiry without upsetting the queue's order.
	int restart = ALARMTIMER_NORESTART;
	if (a->function)
		restart = a->function(a, base->gettime());
	if (restart == ALARMTIMER_NORESTART)
		return HRTIMER_NORESTART;
	local_irq_save(flags);
	// The new expiry is whatever the node holds now. A function that asks for a restart has to
	// move it on first, for instance with alarm_forward, or the timer is set to the time that has
	// just passed.
	hrtimer_set_expires(&a->timer, a->node.expires);
	alarmtimer_enqueue(base, a);
	local_irq_restore(flags);
	return HRTIMER_RESTART;
}

}  // namespace

void alarm_init(alarm *a, int type, int (*function)(alarm *a, ktime now))
{
	alarm_bases_setup();
	timerqueue_init(&a->node);
	hrtimer_init(&a->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
	a->timer.function = alarmtimer_fired;
	a->function = function;
	a->type = type;
	a->state = 0;
}

int alarm_start(alarm *a, ktime start)
{
	alarm_base *base = &alarm_bases[a->type];
	unsigned long flags;
	local_irq_save(flags);
	a->node.expires = start;
	alarmtimer_enqueue(base, a);
	int ret = hrtimer_start(&a->timer, a->node.expires, HRTIMER_MODE_ABS);
	local_irq_restore(flags);
	return ret;
}

int alarm_start_relative(alarm *a, ktime start)
{
	// Here the start is an interval: it is added to the present time of the alarm's own clock to
	// get the absolute expiry.
	return alarm_start(a, alarm_bases[a->type].gettime() + start);
}

void alarm_restart(alarm *a)
{
	alarm_base *base = &alarm_bases[a->type];
	unsigned long flags;
	local_irq_save(flags);
	// Rearms at the expiry the node already holds, with no slack.
	hrtimer_set_expires_range_ns(&a->timer, a->node.expires, 0);
	hrtimer_restart(&a->timer);
	alarmtimer_enqueue(base, a);
	local_irq_restore(flags);
}

int alarm_try_to_cancel(alarm *a)
{
	alarm_base *base = &alarm_bases[a->type];
	unsigned long flags;
	local_irq_save(flags);
	int ret = hrtimer_try_to_cancel(&a->timer);
	// A negative result means the timer could not be cancelled, so the node stays as it is and
	// alarm_cancel tries again.
	if (ret >= 0)
		alarmtimer_dequeue(base, a);
	local_irq_restore(flags);
	return ret;
}

int alarm_cancel(alarm *a)
{
	for (;;) {
		int ret = alarm_try_to_cancel(a);
		if (ret >= 0)
			return ret;
		barrier();
	}
}

// Moves the expiry past now in whole intervals and returns how many were added. The interval must
// be positive, as it is also the divisor. With expiry 100, now 350 and interval 100, delta is 250:
// two intervals bring the expiry to 300, a third to 400, and 3 is returned.
u64 alarm_forward(alarm *a, ktime now, ktime interval)
{
	ktime delta = now - a->node.expires;
	// Not yet due: the expiry is left alone. An expiry equal to now counts as passed and moves on
	// by one interval.
	if (delta < 0)
		return 0;
	u64 overrun = 1;
	if (delta >= interval) {
		overrun = static_cast<u64>(delta / interval);
		a->node.expires += static_cast<s64>(overrun) * interval;
		if (a->node.expires > now)
			return overrun;
		overrun++;
	}
	a->node.expires += interval;
	return overrun;
}

u64 alarm_forward_now(alarm *a, ktime interval)
{
	return alarm_forward(a, alarm_bases[a->type].gettime(), interval);
}

ktime alarm_expires_remaining(const alarm *a)
{
	return a->node.expires - alarm_bases[a->type].gettime();
}

namespace {

// ---- The alarm POSIX clocks -------------------------------------------------------------------

int alarm_clock_getres(int, timespec64 *) { return -EINVAL; }
int alarm_clock_get(int, timespec64 *) { return -EINVAL; }
int alarm_timer_create(k_itimer *) { return -ENOTSUPP_CODE; }
int alarm_timer_nsleep(int, int, const timespec64 *, user_ptr<timespec>) { return -ENOTSUPP_CODE; }
int alarm_timer_set(k_itimer *, int, itimerspec *, itimerspec *) { return -ENOTSUPP_CODE; }
int alarm_timer_del(k_itimer *) { return -ENOTSUPP_CODE; }
void alarm_timer_get(k_itimer *timer, itimerspec *setting)
{
	ktime remaining = alarm_expires_remaining(&timer->it.alarm.alarmtimer);
	// An expiry already passed reads as zero, not as a negative time.
	setting->it_value = remaining > 0 ? ns_to_timespec(remaining) : timespec{0, 0};
	setting->it_interval = ns_to_timespec(timer->it.alarm.interval);
}

int alarmtimer_suspend(platform_device *, int) { return 0; }

platform_driver_desc alarmtimer_driver = {
	.suspend = alarmtimer_suspend,
	.driver = {.name = "alarmtimer"},
};

int alarmtimer_init()
{
	alarm_bases_setup();
	posix_clock_ops ops = {};
	ops.getres = alarm_clock_getres;
	ops.get = alarm_clock_get;
	ops.timer_create = alarm_timer_create;
	ops.nsleep = alarm_timer_nsleep;
	ops.timer_set = alarm_timer_set;
	ops.timer_del = alarm_timer_del;
	ops.timer_get = alarm_timer_get;
	posix_timers_register_clock(CLOCK_REALTIME_ALARM, &ops);
	posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &ops);
	int error = platform_driver_register(&alarmtimer_driver);
	if (error)
		return error;
	platform_device_template info = {};
	info.name = "alarmtimer";
	info.id = -1;
	platform_device *pdev = platform_device_register_full(&info);
	if (IS_ERR(pdev)) {
		// Without its device the driver has no use, so its registration is undone before the error
		// is returned.
		platform_driver_unregister(&alarmtimer_driver);
		return static_cast<int>(PTR_ERR(pdev));
	}
	return 0;
}
device_initcall(alarmtimer_init);

}  // namespace

}  // namespace quarn
