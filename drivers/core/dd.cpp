// Binding devices and drivers: matching, probing with its result rules,
// the driver links, deferred probing retried on "deferwq" after another
// bind, unbinding, and waiting for probes in flight.
#include "async.h"
#include "base.h"
#include "errno.h"
#include "init.h"
#include "preempt.h"
#include "printk.h"
#include "wait.h"
#include "workqueue.h"

namespace quarn {

namespace {

constexpr unsigned int DEFERWQ_FLAGS = 0x2 | 0x8 | 0x20000;  // unbound, reclaim, ordered

DEFINE_MUTEX(deferred_probe_mutex);
list_link deferred_probe_pending = {&deferred_probe_pending, &deferred_probe_pending};
list_link deferred_probe_active = {&deferred_probe_active, &deferred_probe_active};
atomic_t deferred_trigger_count;
bool deferred_probe_enabled;
workqueue *deferred_wq;
work_struct deferred_probe_work;
bool deferred_probe_work_ready;

atomic_t probe_count;
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

void probe_defer_worker(work_struct *)
{
	mutex_lock(&deferred_probe_mutex);
	while (!list_empty(&deferred_probe_active)) {
		device_links_record *links = container_of(deferred_probe_active.next, &device_links_record::deferred_probe);
		device *dev = links->device;
		list_del_init(&links->deferred_probe);
		get_device(dev);
		// Another bind may trigger meanwhile: the mutex is not held across
		// the retry.
		mutex_unlock(&deferred_probe_mutex);
		bus_device_added_probe(dev);
		mutex_lock(&deferred_probe_mutex);
		put_device(dev);
	}
	mutex_unlock(&deferred_probe_mutex);
}

void probe_defer_add(device *dev)
{
	mutex_lock(&deferred_probe_mutex);
	if (list_empty(&dev->links->deferred_probe))
		list_add_tail(&dev->links->deferred_probe, &deferred_probe_pending);
	mutex_unlock(&deferred_probe_mutex);
}

void probe_defer_trigger()
{
	if (!deferred_probe_enabled)
		return;
	mutex_lock(&deferred_probe_mutex);
	atomic_inc(&deferred_trigger_count);
	list_splice_tail_init(&deferred_probe_pending, &deferred_probe_active);
	mutex_unlock(&deferred_probe_mutex);
	if (deferred_wq) {
		queue_work_on(WORK_CPU_UNBOUND, deferred_wq, &deferred_probe_work);
	} else if (!in_interrupt()) {
		// Before deferred probing starts its queue: retry them now, on
		// this thread.
		probe_defer_worker(&deferred_probe_work);
	}
}

int probe_defer_start()
{
	if (!deferred_probe_work_ready) {
		INIT_WORK(&deferred_probe_work, probe_defer_worker);
		deferred_probe_work_ready = true;
	}
	deferred_wq = __alloc_workqueue_key("deferwq", DEFERWQ_FLAGS, 1, nullptr, nullptr);
	if (!deferred_wq)
		return -ENOMEM;
	deferred_probe_enabled = true;
	probe_defer_trigger();
	flush_workqueue(deferred_wq);
	return 0;
}
late_initcall(probe_defer_start);

int driver_links_add(device *dev)
{
	bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);
	kobject *drv_kobj = &dev->driver->p->kobj;
	int ret = sysfs_create_link(drv_kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret == 0) {
		ret = sysfs_create_link(&dev->kobj, drv_kobj, "driver");
		if (ret)
			sysfs_remove_link(drv_kobj, kobject_name(&dev->kobj));
	}
	return ret;
}

void driver_links_remove(device *dev)
{
	driver_descriptor *drv = dev->driver;
	if (drv) {
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

void driver_bound(device *dev)
{
	if (klist_node_attached(&dev->links->knode_driver)) {
		printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
		return;
	}
	klist_add_tail(&dev->links->knode_driver, &dev->driver->p->klist_devices);
	driver_deferred_probe_del(dev);
	// A device deferred for want of this one may bind now.
	probe_defer_trigger();
	bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
}

int really_probe(device *dev, driver_descriptor *drv)
{
	if (!device_is_registered(dev))
		return -ENODEV;

	int ret = 0;
	int local_trigger_count = atomic_read(&deferred_trigger_count);
	atomic_inc(&probe_count);
	dev->driver = drv;

	if (driver_links_add(dev)) {
		printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
		goto probe_failed;
	}
	if (dev->pm_domain && dev->pm_domain->activate) {
		ret = dev->pm_domain->activate(dev);
		if (ret)
			goto probe_failed;
	}
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret)
		goto probe_failed;
	if (dev->pm_domain && dev->pm_domain->sync)
		dev->pm_domain->sync(dev);

	driver_bound(dev);
	ret = 1;
	goto done;

probe_failed:
	device_release_all_resources(dev);
	driver_links_remove(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	if (dev->pm_domain && dev->pm_domain->dismiss)
		dev->pm_domain->dismiss(dev);
	switch (ret) {
	case -EPROBE_DEFER:
		probe_defer_add(dev);
		// A bind that happened while this probe ran will not trigger
		// again: retry now.
		if (local_trigger_count != atomic_read(&deferred_trigger_count))
			probe_defer_trigger();
		break;
	case -ENODEV:
	case -ENXIO:
		break;
	default:
		printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
	}
	// The bus goes on to its other drivers.
	ret = 0;
done:
	atomic_dec(&probe_count);
	wake_up_all(&probe_waitqueue);
	return ret;
}

int device_attach_one(driver_descriptor *drv, void *data)
{
	device *dev = static_cast<device *>(data);
	if (!driver_match_device(drv, dev))
		return 0;
	return driver_probe_device(drv, dev);
}

int driver_attach_one(device *dev, void *data)
{
	driver_descriptor *drv = static_cast<driver_descriptor *>(data);
	if (!driver_match_device(drv, dev))
		return 0;
	if (dev->parent)
		device_lock(dev->parent);
	device_lock(dev);
	if (!dev->driver)
		driver_probe_device(drv, dev);
	device_unlock(dev);
	if (dev->parent)
		device_unlock(dev->parent);
	return 0;
}

}  // namespace

int driver_match_device(driver_descriptor *drv, device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

int driver_probe_device(driver_descriptor *drv, device *dev) { return really_probe(dev, drv); }

void driver_deferred_probe_del(device *dev)
{
	if (!dev->links)
		return;
	mutex_lock(&deferred_probe_mutex);
	if (!list_empty(&dev->links->deferred_probe))
		list_del_init(&dev->links->deferred_probe);
	mutex_unlock(&deferred_probe_mutex);
}

int device_bind_driver(device *dev)
{
	int ret = driver_links_add(dev);
	if (!ret)
		driver_bound(dev);
	return ret;
}

int device_attach(device *dev)
{
	int ret = 0;
	device_lock(dev);
	if (dev->driver) {
		if (klist_node_attached(&dev->links->knode_driver)) {
			ret = 1;
		} else if (device_bind_driver(dev) == 0) {
			ret = 1;
		} else {
			dev->driver = nullptr;
			ret = 0;
		}
	} else {
		ret = bus_for_each_drv(dev->bus, nullptr, dev, device_attach_one);
	}
	device_unlock(dev);
	return ret;
}

int driver_attach(driver_descriptor *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, driver_attach_one); }

void device_unbind_locked(device *dev)
{
	driver_descriptor *drv = dev->driver;
	if (!drv)
		return;
	driver_links_remove(dev);
	bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	device_release_all_resources(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	if (dev->pm_domain && dev->pm_domain->dismiss)
		dev->pm_domain->dismiss(dev);
	klist_remove(&dev->links->knode_driver);
	bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
}

void device_release_driver(device *dev)
{
	device_lock(dev);
	device_unbind_locked(dev);
	device_unlock(dev);
}

void driver_detach_all(driver_descriptor *drv)
{
	// The most recently bound device first, until none is left.
	for (;;) {
		klist_head *devices = &drv->p->klist_devices;
		list_link *last = devices->nodes.prev;
		while (last != &devices->nodes && (container_of(last, &klist_entry::link)->owner & 1))
			last = last->prev;  // a node already deleted, held by an iterator
		if (last == &devices->nodes)
			break;
		device *dev = device_of_driver_node(container_of(last, &klist_entry::link));
		get_device(dev);
		if (dev->parent)
			device_lock(dev->parent);
		device_lock(dev);
		if (dev->driver == drv)
			device_unbind_locked(dev);
		device_unlock(dev);
		if (dev->parent)
			device_unlock(dev->parent);
		put_device(dev);
	}
}

void wait_for_device_probe()
{
	wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
	async_synchronize_full();
}

int driver_probes_pending() { return atomic_read(&probe_count) ? -EBUSY : 0; }

}  // namespace quarn
