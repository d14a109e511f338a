// CPU 0's device under /sys/devices/system/cpu (cpu0), marked
// hot-pluggable, registered at the subsystem start-up level.
#include "cpu.h"
#include "errno.h"
#include "init.h"
#include "printk.h"

namespace quarn {

namespace {

cpu_device_record cpu0_device;

int mips_cpu_topology_init()
{
	cpu0_device.hotpluggable = 1;
	int ret = cpu_register_sysfs_device(&cpu0_device, 0);
	if (ret)
		printk(KERN_WARNING "topology_init: register_cpu %d failed (%d)\n", 0, ret);
	return 0;
}
subsys_initcall(mips_cpu_topology_init);

}  // namespace

// The processor probe describes no cache levels to the device model.
int arch_cache_levels(unsigned int) { return -ENOENT; }

}  // namespace quarn
