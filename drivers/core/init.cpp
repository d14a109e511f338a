// Device-model start-up: the top directories of sysfs, the platform bus
// and the system subsystems, before any initcall registers a device or a
// driver.
#include "base.h"
#include "cpu.h"
#include "errno.h"
#include "panic.h"
#include "printk.h"

namespace quarn {

kobject *firmware_kobj;

namespace {

int container_online(device *) { return 0; }

int container_offline(device *dev)
{
	container_device *cdev = container_of(dev, &container_device::dev);
	return cdev->offline ? cdev->offline(cdev) : 0;
}

}  // namespace

bus_type container_subsys = {
	.name = "container",
	.dev_name = "container",
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = nullptr,
	.dev_groups = nullptr,
	.drv_groups = nullptr,
	.match = nullptr,
	.uevent = nullptr,
	.probe = nullptr,
	.remove = nullptr,
	.shutdown = nullptr,
	.online = container_online,
	.offline = container_offline,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = nullptr,
	.iommu_ops = nullptr,
	.p = nullptr,
};

int container_dev_init()
{
	int ret = subsys_system_register(&container_subsys, nullptr);
	if (ret)
		printk(KERN_ERR "%s() failed: %d\n", "container_dev_init", ret);
	return ret;
}

void driver_core_init()
{
	// A failure of these leaves later registrations to fail on their own.
	devices_init();
	buses_init();
	classes_init();
	firmware_kobj = kobject_create_and_add("firmware", nullptr);
	platform_bus_setup();
	cpu_dev_init();
	container_dev_init();
}

}  // namespace quarn
