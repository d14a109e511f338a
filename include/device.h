// The device model as the start-up code sees it.
#pragma once

namespace quarn {

// Init thread: the device model's core (before the initcalls).
void driver_core_init();
// Waits until device probing under way has finished; non-zero while
// probes are pending.
void wait_for_device_probe();
int driver_probes_pending();

}  // namespace quarn
