// The device model as the start-up code sees it.
#pragma once

namespace quarn {

// Init thread: the device model's core (before the initcalls).
void driver_core_init();
// Waits until device probing under way has finished; non-zero while
// probes are pending.
void wait_for_device_probe();
int driver_probes_pending();

struct device;
struct device_class;

// The first device of the class after start (from the beginning when
// null) that match accepts, with a reference; null when none.
device *class_find_device(device_class *cls, device *start, const void *data,
			  int (*match)(device *dev, const void *data));
void put_device(device *dev);

}  // namespace quarn
