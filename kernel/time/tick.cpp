// The periodic tick: the tick device takes the best clock-event device and
// drives it at 250 Hz (a one-shot device is re-programmed one period ahead
// on every interrupt). Each tick advances jiffies and wall time and does
// the per-tick accounting.
#include "clockchips.h"
#include "cpu_timers.h"
#include "hrtimer.h"
#include "interrupt.h"
#include "irq_work.h"
#include "jiffies.h"
#include "module.h"
#include "rcupdate.h"
#include "sched.h"
#include "task.h"
#include "tick_internal.h"
#include "timekeeping.h"

namespace quarn {

ktime tick_next_period;
ktime tick_period;
int tick_timekeeper_cpu = -2;

namespace {

tick_device tick_cpu_device;

// The saved status register's KSU bits: 0x10 is user mode.
int tick_interrupted_user_mode()
{
	exception_register_frame *regs = current_thread_info()->regs;
	return regs && (regs->cp0_status & 0x18) == 0x10;
}

void tick_account_process(int user_tick)
{
	task_struct *task = current_thread_info()->task;
	cputime_account_tick(task, user_tick);
	// The local timers: due hrtimers now, the wheel in the TIMER softirq
	// (raised with interrupts off already, as the tick runs).
	hrtimer_tick_expire();
	softirq_raise_irqs_disabled(TIMER_SOFTIRQ);
	rcu_tick_note_quiescent_irqs_off(user_tick);
	if (in_irq())
		irq_work_tick_run();
	sched_periodic_tick();
	cpu_timers_tick(task);
}

void tick_periodic_work(int cpu)
{
	if (tick_timekeeper_cpu == cpu) {
		write_seqcount_begin(&jiffies_seq);
		tick_next_period += tick_period;
		jiffies_advance(1);
		write_seqcount_end(&jiffies_seq);
		wall_time_advance();
	}
	tick_account_process(tick_interrupted_user_mode());
}

// Late by more than a period: the next event (next) is past. With a real
// counter the missed tick's work is done now; with the jiffies source that
// would advance the very clock being compared. Then one period later, until
// an event can be programmed. Apart: the usual tick keeps none of this.
[[gnu::noinline]] void tick_periodic_catch_up(clockevent *dev, ktime next)
{
	do {
		if (timekeeping_clocksource_hres_capable())
			tick_periodic_work(0);
		next += tick_period;
	} while (clockevent_program(dev, next, false));
}

// From the device's interrupt, interrupts off.
void tick_periodic_handler(clockevent *dev)
{
	ktime next = dev->next_event;
	tick_periodic_work(0);
	if (dev->state != CLOCKEVENT_ONESHOT)
		return;
	next += tick_period;
	if (unlikely(clockevent_program(dev, next, false)))
		tick_periodic_catch_up(dev, next);
}

void tick_start_periodic(clockevent *dev)
{
	if (dev->features & CLOCKEVENT_FEAT_DUMMY)
		return;
	if (dev->features & CLOCKEVENT_FEAT_PERIODIC) {
		clockevent_set_state(dev, CLOCKEVENT_PERIODIC);
		return;
	}
	ktime next;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		next = tick_next_period;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	clockevent_set_state(dev, CLOCKEVENT_ONESHOT);
	for (;;) {
		if (!clockevent_program(dev, next, false))
			return;
		next += tick_period;
	}
}

void tick_device_setup(tick_device *td, clockevent *newdev)
{
	if (!td->evtdev) {
		if (tick_timekeeper_cpu == -2) {
			tick_timekeeper_cpu = 0;
			tick_next_period = ktime_get();
			tick_period = NSEC_PER_SEC / HZ;
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		td->evtdev->event_handler = clockevent_noop_handler;
	}
	td->evtdev = newdev;
	newdev->event_handler = tick_periodic_handler;
	tick_start_periodic(newdev);
}

}  // namespace

tick_device *tick_device_get(int) { return &tick_cpu_device; }

void tick_subsystem_init() {}

// One CPU: a device whose mask holds CPU 0 is local.
bool tick_device_cpu_local_ok(clockevent *, clockevent *newdev)
{
	return newdev->cpumask && (*newdev->cpumask & 1);
}

bool tick_device_preferred(clockevent *curdev, clockevent *newdev)
{
	if (!(newdev->features & CLOCKEVENT_FEAT_ONESHOT) && curdev &&
	    (curdev->features & CLOCKEVENT_FEAT_ONESHOT))
		return false;
	return !curdev || newdev->rating > curdev->rating || *curdev->cpumask != *newdev->cpumask;
}

void tick_device_offer(clockevent *newdev)
{
	if (!newdev->cpumask || !(*newdev->cpumask & 1))
		return;
	tick_device *td = &tick_cpu_device;
	clockevent *curdev = td->evtdev;
	if (!tick_device_cpu_local_ok(curdev, newdev) || !tick_device_preferred(curdev, newdev))
		return;
	if (!module_get_if_module(newdev->owner))
		return;
	clockevent_exchange(curdev, newdev);
	tick_device_setup(td, newdev);
}

void tick_device_replace(clockevent *newdev)
{
	tick_device *td = &tick_cpu_device;
	clockevent_exchange(td->evtdev, newdev);
	tick_device_setup(td, newdev);
}

void tick_suspend_hook()
{
	if (tick_cpu_device.evtdev)
		clockevent_shutdown(tick_cpu_device.evtdev);
}

void tick_resume_hook()
{
	clockevent *dev = tick_cpu_device.evtdev;
	if (!dev)
		return;
	clockevent_tick_resume(dev);
	tick_start_periodic(dev);
}

}  // namespace quarn
