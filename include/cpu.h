// Processor devices: /sys/devices/system/cpu/cpu<n>, supplied by the
// architecture and registered by its topology start-up; containers.
#ifndef QUARN_CPU_H
#define QUARN_CPU_H

#include "device.h"

namespace quarn {

struct cpu_device_record {
	int node_id;
	int hotpluggable;
	device dev;
};

int cpu_register_sysfs_device(cpu_device_record *cpu, unsigned int num);
device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
// A device below a CPU (or any parent), named by the format; freed with its
// last reference. The device or an error pointer.
device *cpu_device_create(device *parent, void *drvdata, const sysfs_attr_group **groups, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));

// The architecture's count of a CPU's cache levels, or -ENOENT when it
// describes none.
int arch_cache_levels(unsigned int cpu);

extern bus_type cpu_subsys;

// Containers: devices that group others and go offline as a unit, on the
// "container" subsystem. The record is a device followed by its own
// offline callback (optional).
struct container_device {
	device dev;
	int (*offline)(container_device *cdev);
};
extern bus_type container_subsys;

}  // namespace quarn

#endif
