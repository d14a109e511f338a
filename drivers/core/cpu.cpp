// The processors under /sys/devices/system/cpu: the "cpu" subsystem with
// its mask files (online, possible, present, kernel_max, offline), the
// CPU devices the architecture registers (cpu0) with their "topology"
// directory, devices created below a CPU, and the cache description,
// which this architecture does not give. One processor: every mask holds
// only CPU 0.
#include "base.h"
#include "bitmap.h"
#include "cpu.h"
#include "cpumask.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "panic.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

constexpr int MASK_BITS = static_cast<int>(sizeof(cpumask::bits[0]) * 8);
// What a mask file may hold: a page less the terminator and the newline.
constexpr size_t MASK_TEXT = 4094;

// A mask in list form ("0", "0-2,4"), then a newline.
long cpu_mask_list_show(const cpumask *mask, char *buf)
{
	long len = bitmap_print_to_pagebuf(true, buf, mask->bits, MASK_BITS);
	return len > static_cast<long>(MASK_TEXT) ? static_cast<long>(MASK_TEXT) : len;
}

long cpu_online_show(device *, device_attr *, char *buf) { return cpu_mask_list_show(&cpu_online_mask, buf); }
long cpu_possible_show(device *, device_attr *, char *buf) { return cpu_mask_list_show(&cpu_possible_mask, buf); }
long cpu_present_show(device *, device_attr *, char *buf) { return cpu_mask_list_show(&cpu_present_mask, buf); }
long cpu_kernel_max_show(device *, device_attr *, char *buf) { return scnprintf(buf, MASK_TEXT, "%d\n", 0); }
long cpu_offline_show(device *, device_attr *, char *buf)
{
	cpumask offline = {{cpu_possible_mask.bits[0] & ~cpu_online_mask.bits[0]}};
	return cpu_mask_list_show(&offline, buf);
}

device_attr dev_attr_cpu_online = {{"online", 0444}, cpu_online_show, nullptr};
device_attr dev_attr_cpu_possible = {{"possible", 0444}, cpu_possible_show, nullptr};
device_attr dev_attr_cpu_present = {{"present", 0444}, cpu_present_show, nullptr};
device_attr dev_attr_cpu_kernel_max = {{"kernel_max", 0444}, cpu_kernel_max_show, nullptr};
device_attr dev_attr_cpu_offline = {{"offline", 0444}, cpu_offline_show, nullptr};

sysfs_attr *cpu_root_attrs[] = {&dev_attr_cpu_online.attr,  &dev_attr_cpu_possible.attr,
				&dev_attr_cpu_present.attr, &dev_attr_cpu_kernel_max.attr,
				&dev_attr_cpu_offline.attr, nullptr};
const sysfs_attr_group cpu_root_group = {.attrs = cpu_root_attrs};
const sysfs_attr_group *cpu_root_groups[] = {&cpu_root_group, nullptr};

// No driver binds to a CPU.
int cpu_subsys_match(device *, driver_descriptor *) { return 0; }

// ---- CPU devices --------------------------------------------------------------------------

cpu_device_record *cpu0_record;

// The record is the architecture's: nothing to free.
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

// Neither the hot-pluggable nor the common set of CPU attributes adds a
// file on this system.
const sysfs_attr_group *hotplugable_cpu_attr_groups[] = {nullptr};
const sysfs_attr_group *common_cpu_attr_groups[] = {nullptr};

void cpu_device_create_release(device *dev) { kfree(dev); }

// The cache description: the architecture reports the levels of CPU 0's
// caches, and there are none to describe (-ENOENT), so no "cache"
// directory is made.
int cacheinfo_sysfs_init()
{
	int levels = arch_cache_levels(0);
	return levels < 0 ? levels : 0;
}
device_initcall(cacheinfo_sysfs_init);

}  // namespace

bus_type cpu_subsys = {.name = "cpu", .dev_name = "cpu", .match = cpu_subsys_match};

void cpu_dev_init()
{
	if (subsys_system_register(&cpu_subsys, cpu_root_groups))
		panic("Failed to register CPU subsystem");
}

int cpu_register_sysfs_device(cpu_device_record *cpu, unsigned int num)
{
	cpu->node_id = 0;
	memset(&cpu->dev, 0, sizeof(cpu->dev));
	cpu->dev.id = num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	if (!cpu->hotpluggable)
		cpu->dev.flags |= DEVICE_OFFLINE_DISABLED;
	if (!cpumask_test_cpu(static_cast<int>(num), &cpu_online_mask))
		cpu->dev.flags |= DEVICE_OFFLINE;
	cpu->dev.groups = cpu->hotpluggable ? hotplugable_cpu_attr_groups : common_cpu_attr_groups;
	int error = device_register(&cpu->dev);
	if (!error && num == 0)
		cpu0_record = cpu;
	return error;
}

device *get_cpu_device(unsigned int cpu) { return cpu == 0 && cpu0_record ? &cpu0_record->dev : nullptr; }

bool cpu_is_hotpluggable(unsigned int cpu) { return cpu == 0 && cpu0_record && cpu0_record->hotpluggable; }

device *cpu_device_create(device *parent, void *drvdata, const sysfs_attr_group **groups, const char *fmt, ...)
{
	auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	if (!dev)
		return static_cast<device *>(ERR_PTR(-ENOMEM));
	device_initialize(dev);
	dev->parent = parent;
	dev->groups = groups;
	dev->release = cpu_device_create_release;
	dev_set_drvdata(dev, drvdata);
	va_list args;
	va_start(args, fmt);
	int retval = kobject_format_name(&dev->kobj, fmt, args);
	va_end(args);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		put_device(dev);
		return static_cast<device *>(ERR_PTR(retval));
	}
	return dev;
}

}  // namespace quarn
