// Buses: registration and the bus's directory with its "devices" and
// "drivers", the bus and driver control files, a device's membership of
// its bus, the adding and removal of drivers, subsystem registration with
// a root device, iteration and lookup, rescans, subsystem interfaces.
#include "base.h"
#include "err.h"
#include "errno.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

kset *bus_set;
kset *system_devices_set;

namespace {

// ---- Bus and driver kobject types ----------------------------------------------------------

long bus_attr_show_op(kobject *kobj, sysfs_attr *attr, char *buf)
{
	bus_attr *ba = container_of(attr, &bus_attr::attr);
	return ba->show ? ba->show(to_subsys_private(kobj)->bus, buf) : 0;
}

long bus_attr_store_op(kobject *kobj, sysfs_attr *attr, const char *buf, size_t count)
{
	bus_attr *ba = container_of(attr, &bus_attr::attr);
	return ba->store ? ba->store(to_subsys_private(kobj)->bus, buf, count) : 0;
}

const sysfs_attr_ops bus_sysfs_ops = {bus_attr_show_op, bus_attr_store_op};

void bus_release(kobject *kobj)
{
	subsys_private_record *priv = to_subsys_private(kobj);
	bus_type *bus = priv->bus;
	kfree(priv);
	bus->p = nullptr;
}

const kobject_type_ops bus_ktype = {bus_release, &bus_sysfs_ops, nullptr, nullptr, nullptr};

long driver_attr_show_op(kobject *kobj, sysfs_attr *attr, char *buf)
{
	driver_attr *da = container_of(attr, &driver_attr::attr);
	return da->show ? da->show(to_driver_private(kobj)->driver, buf) : -EIO;
}

long driver_attr_store_op(kobject *kobj, sysfs_attr *attr, const char *buf, size_t count)
{
	driver_attr *da = container_of(attr, &driver_attr::attr);
	return da->store ? da->store(to_driver_private(kobj)->driver, buf, count) : -EIO;
}

void driver_release(kobject *kobj) { kfree(to_driver_private(kobj)); }

int bus_uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &bus_ktype; }

const kset_uevent_hooks bus_uevent_hooks = {bus_uevent_filter, nullptr, nullptr};

bus_type *bus_get(bus_type *bus)
{
	if (bus && bus->p) {
		kobject_get(&bus->p->subsys.kobj);
		return bus;
	}
	return nullptr;
}

void bus_put(bus_type *bus)
{
	if (bus)
		kobject_put(&bus->p->subsys.kobj);
}

device *next_bus_device(klist_iterator *i)
{
	klist_entry *n = klist_next(i);
	return n ? device_of_bus_node(n) : nullptr;
}

driver_descriptor *next_driver(klist_iterator *i)
{
	klist_entry *n = klist_next(i);
	return n ? container_of(n, &driver_private_record::knode_bus)->driver : nullptr;
}

void klist_bus_devices_get(klist_entry *n) { get_device(device_of_bus_node(n)); }
void klist_bus_devices_put(klist_entry *n) { put_device(device_of_bus_node(n)); }

// ---- Bus files -----------------------------------------------------------------------------

// The whole write is taken; a word that is no action is ignored.
long bus_uevent_store(bus_type *bus, const char *buf, size_t count)
{
	kobject_uevent_written(&bus->p->subsys.kobj, buf, count);
	return static_cast<long>(count);
}
bus_attr bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};

long drivers_autoprobe_show(bus_type *bus, char *buf) { return sprintf(buf, "%d\n", bus->p->drivers_autoprobe); }
long drivers_autoprobe_store(bus_type *bus, const char *buf, size_t count)
{
	bus->p->drivers_autoprobe = buf[0] != '0';
	return static_cast<long>(count);
}
bus_attr bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, drivers_autoprobe_show,
				       drivers_autoprobe_store};

// Tries to bind an unbound device (its parent locked): 0 or an error.
int bus_rescan_one(device *dev, void *)
{
	int ret = 0;
	if (!dev->driver) {
		if (dev->parent)
			device_lock(dev->parent);
		ret = device_attach(dev);
		if (dev->parent)
			device_unlock(dev->parent);
	}
	return ret < 0 ? ret : 0;
}

long drivers_probe_store(bus_type *bus, const char *buf, size_t count)
{
	device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (!dev)
		return -ENODEV;
	long err = bus_rescan_one(dev, nullptr) == 0 ? static_cast<long>(count) : -EINVAL;
	put_device(dev);
	return err;
}
bus_attr bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};

// ---- Driver files -------------------------------------------------------------------------

// As the bus's.
long driver_uevent_store(driver_descriptor *drv, const char *buf, size_t count)
{
	kobject_uevent_written(&drv->p->kobj, buf, count);
	return static_cast<long>(count);
}
driver_attr driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};

long driver_bind_store(driver_descriptor *drv, const char *buf, size_t count)
{
	bus_type *bus = bus_get(drv->bus);
	long err = -ENODEV;
	device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && !dev->driver && driver_match_device(drv, dev)) {
		if (dev->parent)
			device_lock(dev->parent);
		device_lock(dev);
		// Another bind may have come first while the locks were taken.
		if (!dev->driver)
			err = driver_probe_device(drv, dev);
		device_unlock(dev);
		if (dev->parent)
			device_unlock(dev->parent);
		if (err > 0)
			err = static_cast<long>(count);
		else if (err == 0)
			err = -ENODEV;
	}
	put_device(dev);
	bus_put(bus);
	return err;
}
driver_attr driver_attr_bind = {{"bind", 0200}, nullptr, driver_bind_store};

long driver_unbind_store(driver_descriptor *drv, const char *buf, size_t count)
{
	bus_type *bus = bus_get(drv->bus);
	long err = -ENODEV;
	device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && dev->driver == drv) {
		if (dev->parent)
			device_lock(dev->parent);
		device_lock(dev);
		// The device may have gone to another driver meanwhile.
		if (dev->driver == drv) {
			device_unbind_locked(dev);
			err = static_cast<long>(count);
		}
		device_unlock(dev);
		if (dev->parent)
			device_unlock(dev->parent);
	}
	put_device(dev);
	bus_put(bus);
	return err;
}
driver_attr driver_attr_unbind = {{"unbind", 0200}, nullptr, driver_unbind_store};

// ---- A device on its bus ---------------------------------------------------------------------

int bus_add_default_attrs(bus_type *bus, device *dev)
{
	if (!bus->dev_attrs)
		return 0;
	for (int i = 0; bus->dev_attrs[i].attr.name; i++) {
		int error = device_create_file(dev, &bus->dev_attrs[i]);
		if (error) {
			while (--i >= 0)
				device_remove_file(dev, &bus->dev_attrs[i]);
			return error;
		}
	}
	return 0;
}

void bus_remove_default_attrs(bus_type *bus, device *dev)
{
	if (!bus->dev_attrs)
		return;
	for (int i = 0; bus->dev_attrs[i].attr.name; i++)
		device_remove_file(dev, &bus->dev_attrs[i]);
}

int match_name(device *dev, void *data) { return sysfs_streq(dev_name(dev), static_cast<const char *>(data)); }

int bus_subsys_root_register(bus_type *subsys, const sysfs_attr_group **groups, kobject *parent_of_root);

}  // namespace

const sysfs_attr_ops driver_sysfs_ops = {driver_attr_show_op, driver_attr_store_op};
const kobject_type_ops driver_ktype = {driver_release, &driver_sysfs_ops, nullptr, nullptr, nullptr};

void bus_notify(device *dev, bus_notifier_event event)
{
	if (dev->bus && dev->bus->p)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, event, dev);
}

int bus_device_add(device *dev)
{
	bus_type *bus = bus_get(dev->bus);
	if (!bus)
		return 0;
	int error = bus_add_default_attrs(bus, dev);
	if (error)
		goto out_put;
	error = device_add_groups(dev, bus->dev_groups);
	if (error)
		goto out_default_attrs;
	error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_groups;
	error = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem");
	if (error)
		goto out_subsys;
	klist_add_tail(&dev->links->knode_bus, &bus->p->klist_devices);
	// The reference stays while the device is on the bus.
	return 0;

out_subsys:
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
	device_remove_groups(dev, bus->dev_groups);
out_default_attrs:
	bus_remove_default_attrs(bus, dev);
out_put:
	bus_put(bus);
	return error;
}

void bus_device_added_probe(device *dev)
{
	bus_type *bus = dev->bus;
	if (!bus)
		return;
	if (bus->p->drivers_autoprobe)
		device_attach(dev);
	mutex_lock(&bus->p->mutex);
	subsys_interface_desc *sif;
	list_for_each_entry(sif, &bus->p->interfaces, node)
		if (sif->add_dev)
			sif->add_dev(dev, sif);
	mutex_unlock(&bus->p->mutex);
}

void bus_device_remove(device *dev)
{
	bus_type *bus = dev->bus;
	if (!bus)
		return;
	mutex_lock(&bus->p->mutex);
	subsys_interface_desc *sif;
	list_for_each_entry(sif, &bus->p->interfaces, node)
		if (sif->remove_dev)
			sif->remove_dev(dev, sif);
	mutex_unlock(&bus->p->mutex);

	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
	bus_remove_default_attrs(bus, dev);
	device_remove_groups(dev, bus->dev_groups);
	if (klist_node_attached(&dev->links->knode_bus))
		klist_del(&dev->links->knode_bus);
	device_release_driver(dev);
	bus_put(bus);
}

// ---- Drivers on a bus ---------------------------------------------------------------------

int bus_add_driver(driver_descriptor *drv)
{
	bus_type *bus = bus_get(drv->bus);
	if (!bus)
		return -EINVAL;

	int error;
	driver_private_record *priv = static_cast<driver_private_record *>(kzalloc(sizeof(*priv), GFP_KERNEL));
	if (!priv) {
		error = -ENOMEM;
		goto out_put_bus;
	}
	klist_init(&priv->klist_devices, nullptr, nullptr);
	priv->driver = drv;
	drv->p = priv;
	priv->kobj.kset = bus->p->drivers_kset;
	error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
	if (error)
		goto out_unregister;

	klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
	if (bus->p->drivers_autoprobe) {
		error = driver_attach(drv);
		if (error)
			goto out_unregister;
	}
	module_driver_link_add(drv->owner, drv);

	// The control files are a convenience: the driver works without them.
	if (driver_create_file(drv, &driver_attr_uevent))
		printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
	if (driver_add_groups(drv, bus->drv_groups))
		printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
	if (!drv->suppress_bind_attrs) {
		int err = driver_create_file(drv, &driver_attr_bind);
		if (!err) {
			err = driver_create_file(drv, &driver_attr_unbind);
			if (err)
				driver_remove_file(drv, &driver_attr_bind);
		}
		if (err)
			printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
	}
	return 0;

out_unregister:
	kobject_put(&priv->kobj);
	drv->p = nullptr;
out_put_bus:
	bus_put(bus);
	return error;
}

void bus_driver_remove(driver_descriptor *drv)
{
	if (!drv->bus)
		return;
	if (!drv->suppress_bind_attrs) {
		driver_remove_file(drv, &driver_attr_bind);
		driver_remove_file(drv, &driver_attr_unbind);
	}
	driver_remove_groups(drv, drv->bus->drv_groups);
	driver_remove_file(drv, &driver_attr_uevent);
	klist_remove(&drv->p->knode_bus);
	driver_detach_all(drv);
	module_driver_link_remove(drv);
	kobject_put(&drv->p->kobj);
	drv->p = nullptr;
	bus_put(drv->bus);
}

// ---- Registration ---------------------------------------------------------------------------

int bus_register(bus_type *bus)
{
	subsys_private_record *priv = static_cast<subsys_private_record *>(kzalloc(sizeof(*priv), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	priv->bus = bus;
	bus->p = priv;
	BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);

	int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
	if (retval)
		goto out;
	priv->subsys.kobj.kset = bus_set;
	priv->subsys.kobj.ktype = &bus_ktype;
	priv->drivers_autoprobe = true;
	retval = kset_register(&priv->subsys);
	if (retval)
		goto out;

	retval = bus_create_file(bus, &bus_attr_uevent);
	if (retval)
		goto bus_uevent_fail;
	priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
	if (!priv->devices_kset) {
		retval = -ENOMEM;
		goto bus_devices_fail;
	}
	priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
	if (!priv->drivers_kset) {
		retval = -ENOMEM;
		goto bus_drivers_fail;
	}
	INIT_LIST_HEAD(&priv->interfaces);
	__mutex_init(&priv->mutex, "subsys mutex", nullptr);
	klist_init(&priv->klist_devices, klist_bus_devices_get, klist_bus_devices_put);
	klist_init(&priv->klist_drivers, nullptr, nullptr);

	retval = bus_create_file(bus, &bus_attr_drivers_probe);
	if (retval)
		goto bus_probe_files_fail;
	retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
	if (retval)
		goto bus_autoprobe_fail;
	retval = sysfs_create_groups(&priv->subsys.kobj, bus->bus_groups);
	if (retval)
		goto bus_groups_fail;
	return 0;

bus_groups_fail:
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
bus_autoprobe_fail:
	bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
	kset_unregister(priv->drivers_kset);
bus_drivers_fail:
	kset_unregister(priv->devices_kset);
bus_devices_fail:
	bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
	// The release frees the record and clears bus->p.
	kset_unregister(&priv->subsys);
	return retval;
out:
	kfree(priv->subsys.kobj.name);
	kfree(priv);
	bus->p = nullptr;
	return retval;
}

void bus_unregister(bus_type *bus)
{
	if (bus->dev_root)
		device_unregister(bus->dev_root);
	sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
	kset_unregister(bus->p->drivers_kset);
	kset_unregister(bus->p->devices_kset);
	bus_remove_file(bus, &bus_attr_uevent);
	kset_unregister(&bus->p->subsys);
}

int bus_register_notifier(bus_type *bus, notifier_entry *nb)
{
	return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(bus_type *bus, notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

int bus_create_file(bus_type *bus, bus_attr *attr)
{
	if (!bus_get(bus))
		return -EINVAL;
	int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
	bus_put(bus);
	return error;
}

void bus_remove_file(bus_type *bus, bus_attr *attr)
{
	if (bus_get(bus)) {
		sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
		bus_put(bus);
	}
}

kset *bus_get_kset(bus_type *bus) { return &bus->p->subsys; }
klist_head *bus_get_device_klist(bus_type *bus) { return &bus->p->klist_devices; }

// ---- Subsystems with a root device ---------------------------------------------------------

namespace {

void subsys_root_release(device *dev) { kfree(dev); }

int bus_subsys_root_register(bus_type *subsys, const sysfs_attr_group **groups, kobject *parent_of_root)
{
	int err = bus_register(subsys);
	if (err < 0)
		return err;
	device *dev = static_cast<device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
	if (!dev) {
		err = -ENOMEM;
		goto err_dev;
	}
	err = dev_set_name(dev, "%s", subsys->name);
	if (err < 0)
		goto err_name;
	dev->kobj.parent = parent_of_root;
	dev->groups = groups;
	dev->release = subsys_root_release;
	err = device_register(dev);
	if (err < 0)
		goto err_dev_reg;
	subsys->dev_root = dev;
	return 0;

err_dev_reg:
	put_device(dev);
	dev = nullptr;
err_name:
	kfree(dev);
err_dev:
	bus_unregister(subsys);
	return err;
}

}  // namespace

int subsys_system_register(bus_type *subsys, const sysfs_attr_group **groups)
{
	return bus_subsys_root_register(subsys, groups, &system_devices_set->kobj);
}

int subsys_virtual_register(bus_type *subsys, const sysfs_attr_group **groups)
{
	kobject *virtual_dir = virtual_devices_dir_get();
	if (!virtual_dir)
		return -ENOMEM;
	return bus_subsys_root_register(subsys, groups, virtual_dir);
}

// ---- Iteration and lookup -----------------------------------------------------------------

int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;
	klist_iterator i;
	klist_iter_init_node(&bus->p->klist_devices, &i, start ? &start->links->knode_bus : nullptr);
	int error = 0;
	device *dev;
	while (!error && (dev = next_bus_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

device *bus_find_device(bus_type *bus, device *start, void *data, int (*match)(device *dev, void *data))
{
	if (!bus || !bus->p)
		return nullptr;
	klist_iterator i;
	klist_iter_init_node(&bus->p->klist_devices, &i, start ? &start->links->knode_bus : nullptr);
	device *dev;
	while ((dev = next_bus_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

device *bus_find_device_by_name(bus_type *bus, device *start, const char *name)
{
	return bus_find_device(bus, start, const_cast<char *>(name), match_name);
}

device *subsys_find_device_by_id(bus_type *subsys, unsigned int id, device *hint)
{
	if (!subsys || !subsys->p)
		return nullptr;
	klist_iterator i;
	device *dev;
	if (hint) {
		klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->links->knode_bus);
		dev = next_bus_device(&i);
		if (dev && dev->id == id && get_device(dev)) {
			klist_iter_exit(&i);
			return dev;
		}
		klist_iter_exit(&i);
	}
	klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
	while ((dev = next_bus_device(&i))) {
		if (dev->id == id && get_device(dev)) {
			klist_iter_exit(&i);
			return dev;
		}
	}
	klist_iter_exit(&i);
	return nullptr;
}

void subsys_dev_iter_init(subsys_dev_iter *iter, bus_type *subsys, device *start, const device_kind *kind)
{
	klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start ? &start->links->knode_bus : nullptr);
	iter->kind = kind;
}

device *subsys_dev_iter_next(subsys_dev_iter *iter)
{
	for (;;) {
		device *dev = next_bus_device(&iter->ki);
		if (!dev || !iter->kind || iter->kind == dev->kind)
			return dev;
	}
}

void subsys_dev_iter_exit(subsys_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int bus_for_each_drv(bus_type *bus, driver_descriptor *start, void *data,
		     int (*fn)(driver_descriptor *drv, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;
	klist_iterator i;
	klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
	int error = 0;
	driver_descriptor *drv;
	while (!error && (drv = next_driver(&i)))
		error = fn(drv, data);
	klist_iter_exit(&i);
	return error;
}

int bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b))
{
	list_link sorted;
	INIT_LIST_HEAD(&sorted);
	klist_head *klist = bus_get_device_klist(bus);
	list_link *pos = klist->nodes.next;
	while (pos != &klist->nodes) {
		list_link *next = pos->next;
		device *a = device_of_bus_node(container_of(pos, &klist_entry::link));
		bool placed = false;
		for (list_link *b_pos = sorted.next; b_pos != &sorted; b_pos = b_pos->next) {
			device *b = device_of_bus_node(container_of(b_pos, &klist_entry::link));
			if (compare(a, b) <= 0) {
				list_move_tail(pos, b_pos);
				placed = true;
				break;
			}
		}
		if (!placed)
			list_move_tail(pos, &sorted);
		pos = next;
	}
	list_splice(&sorted, &klist->nodes);
	return 0;
}

int bus_rescan_devices(bus_type *bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_one); }

int device_reprobe(device *dev)
{
	if (dev->driver) {
		if (dev->parent)
			device_lock(dev->parent);
		device_release_driver(dev);
		if (dev->parent)
			device_unlock(dev->parent);
	}
	return bus_rescan_one(dev, nullptr);
}

// ---- Subsystem interfaces -------------------------------------------------------------------

int subsys_interface_register(subsys_interface_desc *sif)
{
	if (!sif || !sif->subsys)
		return -ENODEV;
	bus_type *subsys = bus_get(sif->subsys);
	if (!subsys)
		return -EINVAL;
	mutex_lock(&subsys->p->mutex);
	list_add_tail(&sif->node, &subsys->p->interfaces);
	if (sif->add_dev) {
		subsys_dev_iter iter;
		subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
		while (device *dev = subsys_dev_iter_next(&iter))
			sif->add_dev(dev, sif);
		subsys_dev_iter_exit(&iter);
	}
	mutex_unlock(&subsys->p->mutex);
	return 0;
}

void subsys_interface_unregister(subsys_interface_desc *sif)
{
	if (!sif || !sif->subsys)
		return;
	bus_type *subsys = sif->subsys;
	mutex_lock(&subsys->p->mutex);
	list_del_init(&sif->node);
	if (sif->remove_dev) {
		subsys_dev_iter iter;
		subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
		while (device *dev = subsys_dev_iter_next(&iter))
			sif->remove_dev(dev, sif);
		subsys_dev_iter_exit(&iter);
	}
	mutex_unlock(&subsys->p->mutex);
	bus_put(subsys);
}

// ---- Start-up ---------------------------------------------------------------------------

int buses_init()
{
	bus_set = kset_create_and_add("bus", &bus_uevent_hooks, nullptr);
	if (!bus_set)
		return -ENOMEM;
	system_devices_set = kset_create_and_add("system", nullptr, &devices_set->kobj);
	if (!system_devices_set)
		return -ENOMEM;
	return 0;
}

}  // namespace quarn
