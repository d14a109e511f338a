// The processor's device, cpu0 under /sys/devices/system/cpu, and its
// "topology" directory. One processor: every sibling mask holds only it.
#include "base.h"
#include "cpu.h"
#include "cpumask.h"
#include "init.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

cpu_device_record *cpu0_record;

// The record is static: nothing to free.
void cpu_device_release(device *) {}

long physical_package_id_show(device *, device_attr *, char *buf) { return sprintf(buf, "%d\n", -1); }
long core_id_show(device *, device_attr *, char *buf) { return sprintf(buf, "%d\n", 0); }
// The mask holding only this CPU, in mask form (hexadecimal) and list form.
long siblings_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "%x\n", 1u << dev->id); }
long siblings_list_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "%u\n", dev->id); }

device_attr dev_attr_physical_package_id = {{"physical_package_id", 0444}, physical_package_id_show, nullptr};
device_attr dev_attr_core_id = {{"core_id", 0444}, core_id_show, nullptr};
device_attr dev_attr_thread_siblings = {{"thread_siblings", 0444}, siblings_show, nullptr};
device_attr dev_attr_thread_siblings_list = {{"thread_siblings_list", 0444}, siblings_list_show, nullptr};
device_attr dev_attr_core_siblings = {{"core_siblings", 0444}, siblings_show, nullptr};
device_attr dev_attr_core_siblings_list = {{"core_siblings_list", 0444}, siblings_list_show, nullptr};

sysfs_attr *topology_attrs[] = {&dev_attr_physical_package_id.attr,
				&dev_attr_core_id.attr,
				&dev_attr_thread_siblings.attr,
				&dev_attr_thread_siblings_list.attr,
				&dev_attr_core_siblings.attr,
				&dev_attr_core_siblings_list.attr,
				nullptr};
const sysfs_attr_group topology_group = {.name = "topology", .attrs = topology_attrs};

int topology_sysfs_init()
{
	device *dev = get_cpu_device(0);
	return dev ? sysfs_create_group(&dev->kobj, &topology_group) : 0;
}
device_initcall(topology_sysfs_init);

}  // namespace

int cpu_register_sysfs_device(cpu_device_record *cpu, unsigned int num)
{
	cpu->node_id = 0;
	memset(&cpu->dev, 0, sizeof(cpu->dev));
	cpu->dev.id = num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	int error = device_register(&cpu->dev);
	if (!error && num == 0)
		cpu0_record = cpu;
	return error;
}

device *get_cpu_device(unsigned int cpu) { return cpu == 0 && cpu0_record ? &cpu0_record->dev : nullptr; }

bool cpu_is_hotpluggable(unsigned int cpu) { return cpu == 0 && cpu0_record && cpu0_record->hotpluggable; }

}  // namespace quarn
