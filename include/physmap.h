// What a board gives a "physmap-flash" platform device: NOR flash mapped
// at the device's memory resources.
#pragma once

#include "mtd.h"
#include "types.h"

namespace quarn {

struct platform_device;

struct physmap_platform_data {
	unsigned int bus_width;	 // bytes
	int (*op_init)(platform_device *dev);
	void (*op_exit)(platform_device *dev);
	void (*op_set_vpp)(platform_device *dev, int on);
	unsigned int partition_count;
	unsigned long lpddr_window_base;
	const char *probe_name;	 // one chip driver, or none for the default list
	const mtd_partition_spec *partitions;
	const char *const *parser_names;
};

// The platform driver's registration (device level).
int physmap_register();

}  // namespace quarn
