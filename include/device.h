// The device model as the start-up code sees it.
#pragma once

#include "types.h"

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

namespace quarn {

// A device's declared coherent DMA area. Non-zero when the device has one:
// *ret is then a block from it (null when it is full) and *handle its bus
// address; 0 when the device has no such area.
int dma_alloc_from_coherent(device *dev, size_t size, u32 *handle, void **ret);
// Non-zero when vaddr belonged to the device's area and was given back.
int dma_release_from_coherent(device *dev, int order, void *vaddr);

}  // namespace quarn
