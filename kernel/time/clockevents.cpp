// Clock-event devices: the registered and released lists, conversion
// between nanoseconds and device ticks, programming within the device's
// limits, state changes, and the control files of clockevent0.
//
// The lists and the tick device are guarded by the clock-event lock, which
// is the disabling of interrupts on this processor.
#include "clockchips.h"
#include "clocksource.h"
#include "div64.h"
#include "errno.h"
#include "irqflags.h"
#include "module.h"
#include "mutex.h"
#include "string.h"
#include "tick_internal.h"
#include "timekeeping.h"
#include "vsprintf.h"

namespace quarn {

// Keeps clock-event devices on two lists and programs their next event. Registering a device links
// it here and offers it to the tick layer; clockevent_exchange parks a displaced device on the
// released list, from which registration later offers it again. Times are turned into ticks by a
// multiplication with mult and a right shift by shift, so both have to be set before a device is
// programmed in ticks. A device in the detached state is free to be chosen or unbound.
LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);

namespace {

// Serialises unbinding through the control file and the call.
DEFINE_MUTEX(clockevents_mutex);

}  // namespace

namespace {

const unsigned long cpu0_mask = 1;

// Moves every released device back to the registered list and offers it
// to the tick layer again.
void clockevents_notify_released()
{
	// The list is read afresh on each pass, because an offer that ends in clockevent_exchange can
	// put another device on it.
	while (!list_empty(&clockevents_released)) {
		clockevent *dev = list_first_entry(&clockevents_released, clockevent, list);
		list_move(&dev->list, &clockevent_devices);
		tick_device_offer(dev);
	}
}

int clockevent_program_minimum(clockevent *dev)
{
	dev->next_event = ktime_get() + static_cast<ktime>(dev->min_delta_ns);
	if (dev->state == CLOCKEVENT_SHUTDOWN)
		return 0;
	// Counts the events forced to the minimum distance, which happens when the time asked for has
	// passed or the device refused it.
	dev->retries++;
	u64 clc = (dev->min_delta_ns * dev->mult) >> dev->shift;
	return dev->set_next_event(static_cast<unsigned long>(clc), dev);
}

int clockevent_state_call(clockevent *dev, int state)
{
	// A dummy device has no hardware to change, so each state succeeds. For the others a missing
	// callback also counts as success, but a periodic or one-shot state without the matching
	// feature gives -ENOSYS.
	if (dev->features & CLOCKEVENT_FEAT_DUMMY)
		return 0;
	switch (state) {
	case CLOCKEVENT_DETACHED:
	case CLOCKEVENT_SHUTDOWN:
		return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
	case CLOCKEVENT_PERIODIC:
		if (!(dev->features & CLOCKEVENT_FEAT_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	case CLOCKEVENT_ONESHOT:
		if (!(dev->features & CLOCKEVENT_FEAT_ONESHOT))
			return -ENOSYS;
		return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
	default:
		return -ENOSYS;
	}
}

}  // namespace

// Divides latch << shift by mult, the inverse of the conversion used when programming. Rounding up
// keeps a minimum from shrinking on the way back: 1000 ticks with shift 10 and mult 300 give 3414
// ns, which converts to 1000 ticks again, while 3413 ns would give only 999.
u64 clockevent_latch_to_ns(unsigned long latch, clockevent *dev, bool ismax)
{
	u64 clc = static_cast<u64>(latch) << dev->shift;
	if (!dev->mult)
		dev->mult = 1;
	u64 rnd = static_cast<u64>(dev->mult) - 1;
	// Shifting back shows whether high bits were lost; if so the value is held at the 64-bit
	// maximum.
	if ((clc >> dev->shift) != static_cast<u64>(latch))
		clc = ~0ULL;
	// Round up, unless that overflows or, for a maximum, would exceed
	// what the device can count.
	if ((~0ULL - clc > rnd) && (!ismax || dev->mult <= (1ULL << dev->shift)))
		clc += rnd;
	do_div(clc, dev->mult);
	// The result is at least 1000 ns, however fast the device counts.
	return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, clockevent *dev)
{
	return clockevent_latch_to_ns(latch, dev, false);
}

void clockevent_set_state(clockevent *dev, int state)
{
	if (dev->state == state)
		return;
	// A device with set_mode is driven through that one callback, which reports no failure and
	// takes no state beyond one-shot. Otherwise the per-state callbacks are used, and a failure
	// leaves the recorded state unchanged.
	if (dev->set_mode) {
		if (state > CLOCKEVENT_ONESHOT)
			return;
		dev->set_mode(state, dev);
		dev->mode = state;
	} else if (clockevent_state_call(dev, state)) {
		return;
	}
	dev->state = state;
	if (state == CLOCKEVENT_ONESHOT && !dev->mult)
		dev->mult = 1;
}

void clockevent_shutdown(clockevent *dev)
{
	clockevent_set_state(dev, CLOCKEVENT_SHUTDOWN);
	// No event is pending on a device that is shut down.
	dev->next_event = KTIME_MAX;
}

void clockevent_tick_resume(clockevent *dev)
{
	if (dev->set_mode) {
		dev->set_mode(CLOCKEVENT_MODE_RESUME, dev);
		dev->mode = CLOCKEVENT_MODE_RESUME;
	} else if (dev->tick_resume) {
		dev->tick_resume(dev);
	}
}

int clockevent_program(clockevent *dev, ktime expires, bool force)
{
	if (expires < 0)
		return -ETIME;
	// Recorded before the checks that follow, so a device that is shut down still remembers the
	// time asked for.
	dev->next_event = expires;
	if (dev->state == CLOCKEVENT_SHUTDOWN)
		return 0;
	// Such a device takes the absolute time itself and skips the limits and the tick conversion.
	if (dev->features & CLOCKEVENT_FEAT_KTIME)
		return dev->set_next_ktime(expires, dev);

	s64 delta = expires - ktime_get();
	if (delta <= 0)
		return force ? clockevent_program_minimum(dev) : -ETIME;
	// An event beyond the device's range is programmed at the maximum, so the device fires before
	// the event is due. One that is too near is moved out to the minimum: with a minimum of 1000
	// ns, a delta of 200 becomes 1000.
	if (delta > static_cast<s64>(dev->max_delta_ns))
		delta = static_cast<s64>(dev->max_delta_ns);
	if (delta < static_cast<s64>(dev->min_delta_ns))
		delta = static_cast<s64>(dev->min_delta_ns);
	u64 clc = (static_cast<u64>(delta) * dev->mult) >> dev->shift;
	int rc = dev->set_next_event(static_cast<unsigned long>(clc), dev);
	return rc && force ? clockevent_program_minimum(dev) : rc;
}

void clockevent_noop_handler(clockevent *) {}

void clockevents_register_device(clockevent *dev)
{
	dev->state = CLOCKEVENT_DETACHED;
	if (!dev->cpumask)
		dev->cpumask = &cpu0_mask;
	unsigned long flags;
	local_irq_save(flags);
	list_add(&dev->list, &clockevent_devices);
	// The new device is offered first; devices released by that or an earlier exchange then get
	// another chance in the same interrupts-off section.
	tick_device_offer(dev);
	clockevents_notify_released();
	local_irq_restore(flags);
}

void clockevent_config(clockevent *dev, u32 freq)
{
	if (!(dev->features & CLOCKEVENT_FEAT_ONESHOT))
		return;
	// The longest span the counter covers, in whole seconds and at least one. A maximum of
	// 4294967295 ticks at 1 MHz gives 4294. freq is the divisor and must not be zero.
	u64 sec = dev->max_delta_ticks / freq;
	if (!sec)
		sec = 1;
	clock_calc_scaling_factors(&dev->mult, &dev->shift, static_cast<u32>(NSEC_PER_SEC), freq,
				   static_cast<u32>(sec));
	dev->min_delta_ns = clockevent_latch_to_ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = clockevent_latch_to_ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(clockevent *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta)
{
	// The tick limits must be in place before clockevent_config, which derives the nanosecond
	// limits from them, and both before registration, which may put the device to use at once.
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevent_config(dev, freq);
	clockevents_register_device(dev);
}

// Clock-event lock held.
void clockevent_exchange(clockevent *old, clockevent *dev)
{
	if (old) {
		// Drops the module reference held for the outgoing device; clockevent_replace takes the
		// one for the device it chooses.
		module_put_if_module(old->owner);
		clockevent_set_state(old, CLOCKEVENT_DETACHED);
		list_move(&old->list, &clockevents_released);
	}
	if (dev)
		clockevent_shutdown(dev);
}

void clockevents_suspend_all()
{
	clockevent *dev;
	// Suspends in the reverse of the order in which clockevents_resume_all resumes.
	list_for_each_entry_reverse(dev, &clockevent_devices, list)
		if (dev->suspend)
			dev->suspend(dev);
}

void clockevents_resume_all()
{
	clockevent *dev;
	list_for_each_entry(dev, &clockevent_devices, list)
		if (dev->resume)
			dev->resume(dev);
}

// ---- Unbinding ----

namespace {

// Clock-event lock held.
int clockevent_try_unbind(clockevent *dev, int cpu)
{
	if (dev->state == CLOCKEVENT_DETACHED) {
		list_del_init(&dev->list);
		return 0;
	}
	// -EAGAIN tells the caller that this is the processor's tick device and can go once a
	// replacement is found; -EBUSY means it is in use otherwise.
	return dev == tick_device_get(cpu)->evtdev ? -EAGAIN : -EBUSY;
}

// Clock-event lock held: a replacement for the tick device, or -EBUSY.
int clockevent_replace(clockevent *dev)
{
	clockevent *newdev = nullptr;
	clockevent *iter;
	list_for_each_entry(iter, &clockevent_devices, list) {
		if (iter == dev || iter->state != CLOCKEVENT_DETACHED)
			continue;
		if (!tick_device_cpu_local_ok(newdev, iter) || !tick_device_preferred(newdev, iter))
			continue;
		// The candidate's module is pinned before the previous candidate's is let go, so at the
		// end just the chosen device holds a reference.
		if (!module_get_if_module(iter->owner))
			continue;
		if (newdev)
			module_put_if_module(newdev->owner);
		newdev = iter;
	}
	if (!newdev)
		return -EBUSY;
	tick_device_replace(newdev);
	list_del_init(&dev->list);
	return 0;
}

int clockevent_unbind_on_cpu(clockevent *dev, int cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	int rc = clockevent_try_unbind(dev, cpu);
	if (rc == -EAGAIN)
		rc = clockevent_replace(dev);
	local_irq_restore(flags);
	return rc;
}

}  // namespace

int clockevents_unbind_device(clockevent *dev, int cpu)
{
	mutex_lock(&clockevents_mutex);
	int ret = clockevent_unbind_on_cpu(dev, cpu);
	mutex_unlock(&clockevents_mutex);
	return ret;
}

// ---- Control files ----

long current_device_show(char *buf)
{
	clockevent *dev = tick_device_get(0)->evtdev;
	if (!dev || !dev->name)
		return 0;
	return snprintf(buf, 4096, "%s\n", dev->name);
}

long unbind_device_store(const char *buf, size_t count)
{
	// Large enough because clocksource_name_read refuses counts of 32 or more.
	char name[32];
	long ret = clocksource_name_read(buf, name, count);
	if (ret < 0)
		return ret;
	ret = -ENODEV;
	clockevent *found = nullptr;
	mutex_lock(&clockevents_mutex);
	unsigned long flags;
	local_irq_save(flags);
	clockevent *iter;
	list_for_each_entry(iter, &clockevent_devices, list) {
		if (iter->name && !strcmp(iter->name, name)) {
			ret = clockevent_try_unbind(iter, 0);
			found = iter;
			break;
		}
	}
	local_irq_restore(flags);
	// The device found is the current tick device, so the unbinding is repeated with a
	// replacement. Interrupts were on in between, but the mutex keeps other unbinding calls out.
	if (ret == -EAGAIN)
		ret = clockevent_unbind_on_cpu(found, 0);
	mutex_unlock(&clockevents_mutex);
	return ret ? ret : static_cast<long>(count);
}

}  // namespace quarn
