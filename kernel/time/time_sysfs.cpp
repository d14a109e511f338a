// The time core in sysfs and among the system-core hooks: the devices
// /sys/devices/system/clocksource/clocksource0 and
// /sys/devices/system/clockevents/clockevent0 with their control files,
// and the suspend and resume hooks of timekeeping and the scheduler clock.
#include "clockchips.h"
#include "clocksource.h"
#include "device.h"
#include "init.h"
#include "sched_clock.h"
#include "timekeeping.h"

namespace quarn {

namespace {

// Exposes the clock source and clock-event controls as device attributes and registers the suspend
// and resume hooks of timekeeping and the scheduler clock. Each attribute function only passes the
// buffer, and for a store its length, to the core function that does the work. Four init calls do
// the registration: two add hook tables, and two build a bus, then one device on it, then the
// device's files. The bus, device and hook objects are static because they stay registered after
// the init call returns.
bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource"};
device clocksource_device = {};

long current_clocksource_file_show(device *, device_attr *, char *buf) { return current_clocksource_show(buf); }
long current_clocksource_file_store(device *, device_attr *, const char *buf, size_t count)
{
	return current_clocksource_store(buf, count);
}
long available_clocksource_file_show(device *, device_attr *, char *buf) { return available_clocksource_show(buf); }
long unbind_clocksource_file_store(device *, device_attr *, const char *buf, size_t count)
{
	return unbind_clocksource_store(buf, count);
}

// The mode and the handlers must agree: 0644 has both a show and a store function, the 0200 files
// below have only a store, and the 0444 files only a show.
const device_attr dev_attr_current_clocksource = {{"current_clocksource", 0644}, current_clocksource_file_show,
						  current_clocksource_file_store};
const device_attr dev_attr_unbind_clocksource = {{"unbind_clocksource", 0200}, nullptr,
						 unbind_clocksource_file_store};
const device_attr dev_attr_available_clocksource = {{"available_clocksource", 0444},
						    available_clocksource_file_show, nullptr};

// The bus is named in the plural and its device in the singular, which gives the directory
// clockevents and, with id 0, the device clockevent0.
bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent"};
device clockevent_device = {};  // clockevent0: the one CPU's

long current_device_file_show(device *, device_attr *, char *buf) { return current_device_show(buf); }
long unbind_device_file_store(device *, device_attr *, const char *buf, size_t count)
{
	return unbind_device_store(buf, count);
}

const device_attr dev_attr_current_device = {{"current_device", 0444}, current_device_file_show, nullptr};
const device_attr dev_attr_unbind_device = {{"unbind_device", 0200}, nullptr, unbind_device_file_store};

syscore_hooks timekeeping_pm_hooks = {{nullptr, nullptr}, timekeeping_suspend_hook, timekeeping_resume_hook, nullptr};
syscore_hooks sched_clock_pm_hooks = {{nullptr, nullptr}, sched_clock_suspend_hook, sched_clock_resume_hook, nullptr};

}  // namespace

// In the device level's order: timekeeping's hooks, the clock-source
// files, the clock-event files, the scheduler clock's hooks.
int timekeeping_pm_hooks_register()
{
	register_syscore_ops(&timekeeping_pm_hooks);
	return 0;
}
device_initcall(timekeeping_pm_hooks_register);

int clocksource_sysfs_init()
{
	// The bus has to exist before a device can be registered on it, and the device before files
	// can be created in it. The first error skips the remaining steps and is what the init call
	// returns.
	int error = subsys_system_register(&clocksource_subsys, nullptr);
	if (!error) {
		clocksource_device.id = 0;
		clocksource_device.bus = &clocksource_subsys;
		error = device_register(&clocksource_device);
	}
	if (!error)
		error = device_create_file(&clocksource_device, &dev_attr_current_clocksource);
	if (!error)
		error = device_create_file(&clocksource_device, &dev_attr_unbind_clocksource);
	if (!error)
		error = device_create_file(&clocksource_device, &dev_attr_available_clocksource);
	return error;
}
device_initcall(clocksource_sysfs_init);

int clockevents_sysfs_init()
{
	int error = subsys_system_register(&clockevents_subsys, nullptr);
	if (!error) {
		clockevent_device.id = 0;
		clockevent_device.bus = &clockevents_subsys;
		error = device_register(&clockevent_device);
	}
	if (!error)
		error = device_create_file(&clockevent_device, &dev_attr_current_device);
	if (!error)
		error = device_create_file(&clockevent_device, &dev_attr_unbind_device);
	return error;
}
device_initcall(clockevents_sysfs_init);

int sched_clock_pm_hooks_register()
{
	register_syscore_ops(&sched_clock_pm_hooks);
	return 0;
}
device_initcall(sched_clock_pm_hooks_register);

}  // namespace quarn
