// The device-model periphery in the drivers self-test kernel: CPU devices
// and containers.
#include "cpu.h"
#include "cpumask.h"
#include "device.h"
#include "err.h"
#include "errno.h"
#include "printk.h"
#include "string.h"
#include "../sched/test_tasks.h"
#include "driver_selftest.h"

using namespace quarn;
using namespace quarn::selftest;
using namespace dmtest;

namespace {

// ---- CPU devices and containers ------------------------------------------------------------

int created_releases;
void (*created_release)(device *);
void count_release(device *dev)
{
	created_releases++;
	created_release(dev);
}

int refuse_offline(container_device *) { return -EBUSY; }

void test_cpu_devices()
{
	struct {
		const char *file, *text;
	} files[] = {
		{"/devices/system/cpu/online", "0\n"},
		{"/devices/system/cpu/possible", "0\n"},
		{"/devices/system/cpu/present", "0\n"},
		{"/devices/system/cpu/offline", "\n"},
		{"/devices/system/cpu/kernel_max", "0\n"},
		{"/devices/system/cpu/cpu0/topology/core_id", "0\n"},
		{"/devices/system/cpu/cpu0/topology/physical_package_id", "-1\n"},
		{"/devices/system/cpu/cpu0/topology/thread_siblings", "1\n"},
		{"/devices/system/cpu/cpu0/topology/core_siblings_list", "0\n"},
	};
	for (auto f : files)
		check(reads(f.file, f.text), f.file, 0, 0);
	// The list form of other masks.
	unsigned long possible = cpu_possible_mask.bits[0];
	cpu_possible_mask.bits[0] = 0x17;
	check(reads("/devices/system/cpu/possible", "0-2,4\n") && reads("/devices/system/cpu/offline", "1-2,4\n"),
	      "masks in list form", 0, 0);
	cpu_possible_mask.bits[0] = possible;

	check(get_cpu_device(0) && !get_cpu_device(1), "only CPU 0 has a device", 0, 0);
	check(cpu_is_hotpluggable(0) && !cpu_is_hotpluggable(1), "CPU 0 is hot-pluggable", 1, 0);
	check(!exists("/devices/system/cpu/cpu0/cache"), "no cache description", 0, 0);

	device *dev = cpu_device_create(get_cpu_device(0), nullptr, nullptr, "dmtest%d", 7);
	check(!IS_ERR(dev) && exists("/devices/system/cpu/cpu0/dmtest7"), "a device below cpu0", 1, 0);
	if (IS_ERR(dev))
		return;
	created_release = dev->release;
	dev->release = count_release;
	get_device(dev);
	device_unregister(dev);
	check(!exists("/devices/system/cpu/cpu0/dmtest7") && created_releases == 0, "unregistered, still held", 0,
	      created_releases);
	put_device(dev);
	CHECK_EQ(1, created_releases, "freed with its last reference");

	static container_device plain = {}, refusing = {};
	plain.dev.bus = refusing.dev.bus = &container_subsys;
	plain.dev.id = 0;
	refusing.dev.id = 1;
	refusing.offline = refuse_offline;
	CHECK_EQ(0, device_register(&plain.dev), "a container");
	CHECK_EQ(0, device_register(&refusing.dev), "and one with its own offline");
	check(exists("/devices/system/container/container0"), "under the container subsystem", 0, 0);
	CHECK_EQ(0, device_go_offline(&plain.dev), "a container without a callback goes offline");
	CHECK_EQ(-EBUSY, device_go_offline(&refusing.dev), "its own callback decides");
}

}  // namespace

void test_device_periphery() { test_cpu_devices(); }
