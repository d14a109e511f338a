// Attribute containers: a container gives every device its match accepts
// a companion class device (named like the device, in the container's
// class) with the container's attribute files. Transport classes build a
// device's setup, add, configure, remove and destroy steps on them, with
// optional statistics files; anonymous ones only get the callbacks.
#pragma once

#include "device.h"
#include "klist.h"

namespace quarn {

constexpr unsigned long ATTRIBUTE_CONTAINER_NO_CLASSDEVS = 0x1;

struct attribute_container {
	list_link node;
	klist_head containers;	// the members, one per accepted device
	device_class *cls;
	const sysfs_attr_group *grp;  // or attrs, not both
	device_attr **attrs;	      // null-terminated
	int (*match)(attribute_container *cont, device *dev);
	unsigned long flags;
};

using attribute_container_fn = int (*)(attribute_container *cont, device *dev, device *classdev);

int attribute_container_register(attribute_container *cont);
// -EBUSY while devices are members.
int attribute_container_unregister(attribute_container *cont);
// Without fn, each new class device is added (with its attributes).
void attribute_container_add_device(device *dev, attribute_container_fn fn);
// Without fn, each class device loses its attributes and is unregistered.
void attribute_container_remove_device(device *dev, attribute_container_fn fn);
// fn for each class device of dev, or with a null class device for
// containers without class devices.
void attribute_container_device_trigger(device *dev, attribute_container_fn fn);
int attribute_container_add_attrs(device *classdev);
void attribute_container_remove_attrs(device *classdev);
int attribute_container_add_class_device(device *classdev);
void attribute_container_class_device_del(device *classdev);
device *attribute_container_find_class_device(attribute_container *cont, device *dev);
attribute_container *attribute_container_classdev_to_container(device *classdev);

struct transport_container;

struct transport_class {
	device_class cls;
	int (*setup)(transport_container *tc, device *dev, device *classdev);
	int (*configure)(transport_container *tc, device *dev, device *classdev);
	int (*remove)(transport_container *tc, device *dev, device *classdev);
};

struct transport_container {
	attribute_container ac;
	const sysfs_attr_group *statistics;
};

// A class whose container makes no class devices: only the callbacks run.
struct anon_transport_class {
	transport_class tclass;
	attribute_container container;
};

int transport_class_register(transport_class *tclass);
void transport_class_unregister(transport_class *tclass);
int anon_transport_class_register(anon_transport_class *atc);
void anon_transport_class_unregister(anon_transport_class *atc);

void transport_setup_device(device *dev);
void transport_add_device(device *dev);
void transport_configure_device(device *dev);
void transport_remove_device(device *dev);
void transport_destroy_device(device *dev);

}  // namespace quarn
