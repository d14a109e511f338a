// Drivers: registration on their bus (one name per bus), lookup by name,
// the devices bound to a driver, and a driver's attribute files.
#include "base.h"
#include "errno.h"
#include "printk.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

device *next_bound_device(klist_iterator *i)
{
	klist_entry *n = klist_next(i);
	return n ? device_of_driver_node(n) : nullptr;
}

}  // namespace

long driver_set_override(char **override, const char *buf, size_t count)
{
	if (count > 4096)
		return -EINVAL;
	char *text = kstrndup(buf, count, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	if (char *nl = strchr(text, '\n'))
		*nl = '\0';
	char *old = *override;
	if (text[0]) {
		*override = text;
	} else {
		kfree(text);
		*override = nullptr;
	}
	kfree(old);
	return static_cast<long>(count);
}

int driver_add_groups(driver_descriptor *drv, const sysfs_attr_group **groups)
{
	return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(driver_descriptor *drv, const sysfs_attr_group **groups)
{
	sysfs_remove_groups(&drv->p->kobj, groups);
}

int driver_register(driver_descriptor *drv)
{
	bus_type *bus = drv->bus;
	if (!bus || !bus->p)
		return -EINVAL;
	if ((bus->probe && drv->probe) || (bus->remove && drv->remove) || (bus->shutdown && drv->shutdown))
		printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
	if (driver_find(drv->name, bus)) {
		printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	int ret = bus_add_driver(drv);
	if (ret)
		return ret;
	ret = driver_add_groups(drv, drv->groups);
	if (ret) {
		bus_driver_remove(drv);
		return ret;
	}
	kobject_uevent(&drv->p->kobj, KOBJ_ADD);
	return 0;
}

void driver_unregister(driver_descriptor *drv)
{
	if (!drv || !drv->p)
		return;
	driver_remove_groups(drv, drv->groups);
	bus_driver_remove(drv);
}

driver_descriptor *driver_find(const char *name, bus_type *bus)
{
	if (!bus || !bus->p)
		return nullptr;
	kobject *k = kset_lookup_kobject_by_name(bus->p->drivers_kset, name);
	if (!k)
		return nullptr;
	// No reference is kept: the caller knows the driver stays.
	kobject_put(k);
	return to_driver_private(k)->driver;
}

int driver_for_each_device(driver_descriptor *drv, device *start, void *data, int (*fn)(device *dev, void *data))
{
	if (!drv || !drv->p)
		return -EINVAL;
	klist_iterator i;
	klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->links->knode_driver : nullptr);
	int error = 0;
	device *dev;
	while (!error && (dev = next_bound_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

device *driver_find_device(driver_descriptor *drv, device *start, void *data, int (*match)(device *dev, void *data))
{
	if (!drv || !drv->p)
		return nullptr;
	klist_iterator i;
	klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->links->knode_driver : nullptr);
	device *dev;
	while ((dev = next_bound_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

int driver_create_file(driver_descriptor *drv, const driver_attr *attr)
{
	if (!drv)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(driver_descriptor *drv, const driver_attr *attr)
{
	if (drv)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

}  // namespace quarn
