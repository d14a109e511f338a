// Workqueues in sysfs: the virtual subsystem "workqueue" with a device
// per queue made with WORKQ_IN_SYSFS, its "per_cpu" and "max_active"
// files, and the attribute files of unbound queues.
#include "device.h"
#include "errno.h"
#include "init.h"
#include "slab.h"
#include "workqueue_internal.h"

namespace quarn {

namespace {

// Publishes queues as devices on a virtual bus, so that user space can read and tune them through
// sysfs files. The show and store callbacks receive a bare device, step out to the wrapper that
// embeds it and pass its queue to the matching wq_ function. Two attributes come with the bus
// through dev_groups, while unbound queues get further files created one by one after
// registration. The wrapper is heap memory owned by the device's reference count, so once
// registration has been tried it goes away through the release callback.
struct wq_device {
	workqueue *wq;
	device dev;
};

// Valid only for a device embedded in a wq_device: container_of subtracts the member offset and
// checks nothing.
workqueue *dev_to_wq(device *dev) { return container_of(dev, &wq_device::dev)->wq; }

long per_cpu_file_show(device *dev, device_attr *, char *buf) { return wq_per_cpu_show(dev_to_wq(dev), buf); }
long max_active_file_show(device *dev, device_attr *, char *buf) { return wq_max_active_show(dev_to_wq(dev), buf); }
long max_active_file_store(device *dev, device_attr *, const char *buf, size_t count)
{
	return wq_max_active_store(dev_to_wq(dev), buf, count);
}
long pool_ids_file_show(device *dev, device_attr *, char *buf) { return wq_pool_ids_show(dev_to_wq(dev), buf); }
long nice_file_show(device *dev, device_attr *, char *buf) { return wq_nice_show(dev_to_wq(dev), buf); }
long nice_file_store(device *dev, device_attr *, const char *buf, size_t count)
{
	return wq_nice_store(dev_to_wq(dev), buf, count);
}
long cpumask_file_show(device *dev, device_attr *, char *buf) { return wq_cpumask_show(dev_to_wq(dev), buf); }
long cpumask_file_store(device *dev, device_attr *, const char *buf, size_t count)
{
	return wq_cpumask_store(dev_to_wq(dev), buf, count);
}
long numa_file_show(device *dev, device_attr *, char *buf) { return wq_numa_show(dev_to_wq(dev), buf); }
long numa_file_store(device *dev, device_attr *, const char *buf, size_t count)
{
	return wq_numa_store(dev_to_wq(dev), buf, count);
}

device_attr dev_attr_per_cpu = {{"per_cpu", 0444}, per_cpu_file_show, nullptr};
device_attr dev_attr_max_active = {{"max_active", 0644}, max_active_file_show, max_active_file_store};
sysfs_attr *wq_sysfs_attrs[] = {&dev_attr_per_cpu.attr, &dev_attr_max_active.attr, nullptr};
const sysfs_attr_group wq_sysfs_group = {nullptr, nullptr, wq_sysfs_attrs, nullptr};
const sysfs_attr_group *wq_sysfs_groups[] = {&wq_sysfs_group, nullptr};

// Kept out of the bus groups because these files are added just for queues with WORKQ_UNBOUND. The
// range-for knows the array's length, so it needs no null entry at the end.
const device_attr wq_unbound_attrs[] = {
	{{"pool_ids", 0444}, pool_ids_file_show, nullptr},
	{{"nice", 0644}, nice_file_show, nice_file_store},
	{{"cpumask", 0644}, cpumask_file_show, cpumask_file_store},
	{{"numa", 0644}, numa_file_show, numa_file_store},
};

bus_type wq_subsys = {.name = "workqueue", .dev_groups = wq_sysfs_groups};

// Runs when the last reference is dropped and frees the whole wrapper, not just the device inside
// it.
void wq_device_release(device *dev) { kfree(container_of(dev, &wq_device::dev)); }

int workqueue_sysfs_init() { return subsys_virtual_register(&wq_subsys, nullptr); }
core_initcall(workqueue_sysfs_init);

}  // namespace

int workqueue_device_add(workqueue *wq)
{
	// A queue made before the subsystem exists (before the core-level
	// initcalls) is not shown.
	if (!wq_subsys.p)
		return 0;
	wq_device *wq_dev = static_cast<wq_device *>(kzalloc(sizeof(*wq_dev), GFP_KERNEL));
	if (!wq_dev)
		return -ENOMEM;
	wq_dev->wq = wq;
	wq_dev->dev.bus = &wq_subsys;
	wq_dev->dev.init_name = wq->name;
	// Must be set before device_register, because even the failure path there relies on it to free
	// the memory.
	wq_dev->dev.release = wq_device_release;

	// The device is announced once its files are all there.
	kobject_suppress_events(&wq_dev->dev.kobj, true);
	int ret = device_register(&wq_dev->dev);
	if (ret) {
		// A failed device_register still leaves an initialised reference count, so the wrapper is
		// given up with a put and not with kfree.
		put_device(&wq_dev->dev);
		return ret;
	}
	if (wq->flags & WORKQ_UNBOUND) {
		for (const device_attr &attr : wq_unbound_attrs) {
			ret = device_create_file(&wq_dev->dev, &attr);
			if (ret) {
				// Takes the device and the files made so far away again. wq->wq_dev is not yet
				// set, so the queue keeps no pointer to the wrapper.
				device_unregister(&wq_dev->dev);
				return ret;
			}
		}
	}
	kobject_suppress_events(&wq_dev->dev.kobj, false);
	// The add event was held back during registration, so it has to be sent by hand, after
	// suppression is lifted.
	kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
	wq->wq_dev = wq_dev;
	return 0;
}

void workqueue_device_remove(workqueue *wq)
{
	wq_device *wq_dev = static_cast<wq_device *>(wq->wq_dev);
	device_unregister(&wq_dev->dev);
}

}  // namespace quarn
