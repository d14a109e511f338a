// Stand-ins for device-model services that have not landed yet, so that
// nothing the kernel calls resolves to address 0.
//
// The first group is weak: the real definition replaces its stand-in at
// link time, and whoever lands it deletes the stand-in. The groups after
// it are strong: they do the least their callers need, and whoever builds
// the whole service deletes them (the link reports the duplicate
// otherwise).
#include "cpumask.h"
#include "device.h"
#include "errno.h"
#include "panic.h"
#include "printk.h"
#include "slab.h"
#include "spinlock.h"
#include "vsprintf.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// Per-device coherent pools: no device can declare a region yet, so the
// general allocator serves every coherent allocation and release.
PENDING_SERVICE int dma_alloc_from_coherent(device *, size_t, u32 *, void **) { return 0; }
PENDING_SERVICE int dma_release_from_coherent(device *, int, void *) { return 0; }

// ---- CPU devices (absent until the device-model periphery lands) ------------------------
// /sys/devices/system/cpu and its masks: the subsystem and its root files;
// the per-CPU devices, topology and container helpers come with the rest
// of the CPU-device code.
namespace {

// A mask in list form ("0", "0-2,4"), then a newline.
long cpu_mask_list_show(const cpumask *mask, char *buf)
{
	constexpr int nbits = static_cast<int>(sizeof(mask->bits[0]) * 8);
	long len = 0;
	const char *sep = "";
	for (int cpu = 0; cpu < nbits; cpu++) {
		if (!cpumask_test_cpu(cpu, mask))
			continue;
		int last = cpu;
		while (last + 1 < nbits && cpumask_test_cpu(last + 1, mask))
			last++;
		if (last == cpu)
			len += scnprintf(buf + len, static_cast<size_t>(4094 - len), "%s%d", sep, cpu);
		else
			len += scnprintf(buf + len, static_cast<size_t>(4094 - len), "%s%d-%d", sep, cpu, last);
		sep = ",";
		cpu = last;
	}
	len += scnprintf(buf + len, static_cast<size_t>(4095 - len), "\n");
	return len;
}

long cpu_online_show(device *, device_attr *, char *buf) { return cpu_mask_list_show(&cpu_online_mask, buf); }
long cpu_possible_show(device *, device_attr *, char *buf) { return cpu_mask_list_show(&cpu_possible_mask, buf); }
long cpu_present_show(device *, device_attr *, char *buf) { return cpu_mask_list_show(&cpu_present_mask, buf); }
long cpu_kernel_max_show(device *, device_attr *, char *buf) { return scnprintf(buf, 4095, "%d\n", 0); }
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

sysfs_attr *cpu_root_attrs[] = {&dev_attr_cpu_online.attr,     &dev_attr_cpu_possible.attr,
				&dev_attr_cpu_present.attr,    &dev_attr_cpu_kernel_max.attr,
				&dev_attr_cpu_offline.attr,    nullptr};
const sysfs_attr_group cpu_root_group = {.attrs = cpu_root_attrs};
const sysfs_attr_group *cpu_root_groups[] = {&cpu_root_group, nullptr};

// No driver binds to a CPU.
int cpu_subsys_match(device *, driver_descriptor *) { return 0; }

}  // namespace

bus_type cpu_subsys = {.name = "cpu", .dev_name = "cpu", .match = cpu_subsys_match};

void cpu_dev_init()
{
	if (subsys_system_register(&cpu_subsys, cpu_root_groups))
		panic("Failed to register CPU subsystem");
}

}  // namespace quarn
