// What the device-model files share among themselves.
#pragma once

#include "device.h"

namespace quarn {

// The private part of a bus or class.
struct subsys_private_record {
	kset subsys;  // the bus's or class's directory
	kset *devices_kset;
	list_link interfaces;
	mutex mutex;  // "subsys mutex": interfaces, class device lists
	kset *drivers_kset;
	klist_head klist_devices;  // hooks take and drop device references
	klist_head klist_drivers;
	blocking_notifier_chain bus_notifier;
	bool drivers_autoprobe;
	bus_type *bus;
	kset glue_dirs;	 // class directories below parents (classes)
	device_class *cls;
};

inline subsys_private_record *to_subsys_private(kobject *kobj)
{
	return container_of(to_kset(kobj), &subsys_private_record::subsys);
}

struct module_kobject;

// The private part of a driver: its directory in the bus's "drivers".
struct driver_private_record {
	kobject kobj;
	klist_head klist_devices;
	klist_entry knode_bus;
	module_kobject *mkobj;	// the module entry of a built-in driver
	driver_descriptor *driver;
};

inline driver_private_record *to_driver_private(kobject *kobj)
{
	return container_of(kobj, &driver_private_record::kobj);
}

// Made by a device's first add.
struct device_links_record {
	klist_head klist_children;
	klist_entry knode_parent;
	klist_entry knode_driver;
	klist_entry knode_bus;
	list_link deferred_probe;
	device *device;
};

inline device *device_of_parent_node(klist_entry *n)
{
	return container_of(n, &device_links_record::knode_parent)->device;
}
inline device *device_of_driver_node(klist_entry *n)
{
	return container_of(n, &device_links_record::knode_driver)->device;
}
inline device *device_of_bus_node(klist_entry *n) { return container_of(n, &device_links_record::knode_bus)->device; }

// core.cpp
extern const kobject_type_ops device_ktype;
extern kobject *virtual_devices_dir_get();
int device_add_groups(device *dev, const sysfs_attr_group **groups);
void device_remove_groups(device *dev, const sysfs_attr_group **groups);
void klist_device_get(klist_entry *n);	 // a device's class-list node
void klist_device_put(klist_entry *n);

// bus.cpp
int bus_device_add(device *dev);
void bus_device_added_probe(device *dev);
void bus_device_remove(device *dev);
int bus_add_driver(driver_descriptor *drv);
void bus_driver_remove(driver_descriptor *drv);
void bus_notify(device *dev, bus_notifier_event event);
int buses_init();
extern const sysfs_attr_ops driver_sysfs_ops;

// dd.cpp
int driver_probe_device(driver_descriptor *drv, device *dev);
void driver_detach_all(driver_descriptor *drv);
void driver_deferred_probe_del(device *dev);
// The bus's match, or a match when the bus has none.
int driver_match_device(driver_descriptor *drv, device *dev);
void device_unbind_locked(device *dev);

// driver.cpp
int driver_add_groups(driver_descriptor *drv, const sysfs_attr_group **groups);
void driver_remove_groups(driver_descriptor *drv, const sysfs_attr_group **groups);

// class.cpp
int classes_init();

// platform.cpp
int platform_bus_setup();

// init.cpp, module.cpp
int devices_init();
int container_dev_init();
// The CPU subsystem: /sys/devices/system/cpu and its mask files.
void cpu_dev_init();
extern bus_type cpu_subsys;  // /sys/devices/system/cpu; its devices in cpu.cpp

}  // namespace quarn
