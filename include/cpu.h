// Processor devices: /sys/devices/system/cpu/cpu<n>, supplied by the
// architecture and registered by its topology start-up.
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

}  // namespace quarn

#endif
