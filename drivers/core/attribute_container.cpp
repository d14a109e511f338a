// Attribute containers and the transport classes built on them. Every walk
// of the containers runs under attribute_container_mutex; the members are
// klists, so a class device stays while an iterator stands on it.
#include "attribute_container.h"

#include "errno.h"
#include "mutex.h"
#include "printk.h"
#include "slab.h"

namespace quarn {

namespace {

// One accepted device in one container.
struct internal_container {
	klist_entry node;
	attribute_container *cont;
	device classdev;
};

DEFINE_MUTEX(attribute_container_mutex);
LIST_HEAD(attribute_container_list);

internal_container *to_internal(device *classdev) { return container_of(classdev, &internal_container::classdev); }

void internal_container_klist_get(klist_entry *n)
{
	get_device(&container_of(n, &internal_container::node)->classdev);
}

void internal_container_klist_put(klist_entry *n)
{
	put_device(&container_of(n, &internal_container::node)->classdev);
}

// The class device's last reference: the member goes, and with it the
// reference on the device it shadows.
void attribute_container_release(device *classdev)
{
	internal_container *ic = to_internal(classdev);
	put_device(classdev->parent);
	kfree(ic);
}

// The members of cont whose class device shadows dev, each with fn.
template <typename Fn>
void for_each_member_of(attribute_container *cont, device *dev, Fn fn)
{
	klist_iterator iter;
	klist_iter_init(&cont->containers, &iter);
	while (klist_entry *n = klist_next(&iter)) {
		internal_container *ic = container_of(n, &internal_container::node);
		if (ic->classdev.parent == dev)
			fn(ic);
	}
	klist_iter_exit(&iter);
}

}  // namespace

int attribute_container_register(attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
	mutex_lock(&attribute_container_mutex);
	list_add_tail(&cont->node, &attribute_container_list);
	mutex_unlock(&attribute_container_mutex);
	return 0;
}

int attribute_container_unregister(attribute_container *cont)
{
	int retval = -EBUSY;
	mutex_lock(&attribute_container_mutex);
	if (list_empty(&cont->containers.nodes)) {
		list_del(&cont->node);
		retval = 0;
	}
	mutex_unlock(&attribute_container_mutex);
	return retval;
}

attribute_container *attribute_container_classdev_to_container(device *classdev)
{
	return to_internal(classdev)->cont;
}

void attribute_container_add_device(device *dev, attribute_container_fn fn)
{
	mutex_lock(&attribute_container_mutex);
	attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (!cont->match(cont, dev) || (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS))
			continue;
		auto *ic = static_cast<internal_container *>(kzalloc(sizeof(internal_container), GFP_KERNEL));
		if (!ic) {
			dev_err(dev, "failed to allocate class container\n");
			continue;
		}
		ic->cont = cont;
		device_initialize(&ic->classdev);
		ic->classdev.parent = get_device(dev);
		ic->classdev.cls = cont->cls;
		cont->cls->dev_release = attribute_container_release;
		dev_set_name(&ic->classdev, "%s", dev_name(dev));
		if (fn)
			fn(cont, dev, &ic->classdev);
		else
			attribute_container_add_class_device(&ic->classdev);
		klist_add_tail(&ic->node, &cont->containers);
	}
	mutex_unlock(&attribute_container_mutex);
}

void attribute_container_remove_device(device *dev, attribute_container_fn fn)
{
	mutex_lock(&attribute_container_mutex);
	attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if ((cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS) || !cont->match(cont, dev))
			continue;
		for_each_member_of(cont, dev, [&](internal_container *ic) {
			klist_del(&ic->node);
			if (fn) {
				fn(cont, dev, &ic->classdev);
			} else {
				attribute_container_remove_attrs(&ic->classdev);
				device_unregister(&ic->classdev);
			}
		});
	}
	mutex_unlock(&attribute_container_mutex);
}

void attribute_container_device_trigger(device *dev, attribute_container_fn fn)
{
	mutex_lock(&attribute_container_mutex);
	attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (!cont->match(cont, dev))
			continue;
		if (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS) {
			fn(cont, dev, nullptr);
			continue;
		}
		for_each_member_of(cont, dev, [&](internal_container *ic) { fn(cont, dev, &ic->classdev); });
	}
	mutex_unlock(&attribute_container_mutex);
}

int attribute_container_add_attrs(device *classdev)
{
	attribute_container *cont = attribute_container_classdev_to_container(classdev);
	if (cont->grp)
		return sysfs_create_group(&classdev->kobj, cont->grp);
	for (device_attr **a = cont->attrs; a && *a; a++) {
		int error = device_create_file(classdev, *a);
		if (error)
			return error;
	}
	return 0;
}

int attribute_container_add_class_device(device *classdev)
{
	int error = device_add(classdev);
	return error ? error : attribute_container_add_attrs(classdev);
}

void attribute_container_remove_attrs(device *classdev)
{
	attribute_container *cont = attribute_container_classdev_to_container(classdev);
	if (cont->grp) {
		sysfs_remove_group(&classdev->kobj, cont->grp);
		return;
	}
	for (device_attr **a = cont->attrs; a && *a; a++)
		device_remove_file(classdev, *a);
}

void attribute_container_class_device_del(device *classdev)
{
	attribute_container_remove_attrs(classdev);
	device_del(classdev);
}

device *attribute_container_find_class_device(attribute_container *cont, device *dev)
{
	device *found = nullptr;
	klist_iterator iter;
	klist_iter_init(&cont->containers, &iter);
	while (klist_entry *n = klist_next(&iter)) {
		internal_container *ic = container_of(n, &internal_container::node);
		if (ic->classdev.parent == dev) {
			found = &ic->classdev;
			break;
		}
	}
	klist_iter_exit(&iter);
	return found;
}

// ---- Transport classes ------------------------------------------------------------------------

namespace {

transport_class *class_to_transport_class(device_class *cls) { return container_of(cls, &transport_class::cls); }

transport_container *to_transport_container(attribute_container *cont)
{
	return container_of(cont, &transport_container::ac);
}

// The setup and remove of anonymous classes: their containers make no
// class devices, so there is nothing to delete or drop.
int anon_transport_dummy_function(transport_container *, device *, device *) { return 0; }

int transport_setup_classdev(attribute_container *cont, device *dev, device *classdev)
{
	transport_class *tclass = class_to_transport_class(cont->cls);
	if (tclass->setup)
		tclass->setup(to_transport_container(cont), dev, classdev);
	return 0;
}

int transport_add_class_device(attribute_container *cont, device *, device *classdev)
{
	// An anonymous class's container has no class device to add.
	if (!classdev)
		return 0;
	int error = attribute_container_add_class_device(classdev);
	transport_container *tcont = to_transport_container(cont);
	if (!error && tcont->statistics)
		error = sysfs_create_group(&classdev->kobj, tcont->statistics);
	return error;
}

int transport_configure(attribute_container *cont, device *dev, device *classdev)
{
	transport_class *tclass = class_to_transport_class(cont->cls);
	if (tclass->configure)
		tclass->configure(to_transport_container(cont), dev, classdev);
	return 0;
}

int transport_remove_classdev(attribute_container *cont, device *dev, device *classdev)
{
	transport_container *tcont = to_transport_container(cont);
	transport_class *tclass = class_to_transport_class(cont->cls);
	if (tclass->remove)
		tclass->remove(tcont, dev, classdev);
	if (tclass->remove != anon_transport_dummy_function) {
		if (tcont->statistics)
			sysfs_remove_group(&classdev->kobj, tcont->statistics);
		attribute_container_class_device_del(classdev);
	}
	return 0;
}

int transport_destroy_classdev(attribute_container *cont, device *, device *classdev)
{
	if (class_to_transport_class(cont->cls)->remove != anon_transport_dummy_function)
		put_device(classdev);
	return 0;
}

}  // namespace

int transport_class_register(transport_class *tclass) { return class_register(&tclass->cls); }

void transport_class_unregister(transport_class *tclass) { class_unregister(&tclass->cls); }

int anon_transport_class_register(anon_transport_class *atc)
{
	atc->container.cls = &atc->tclass.cls;
	atc->container.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
	int error = attribute_container_register(&atc->container);
	if (error)
		return error;
	atc->tclass.setup = anon_transport_dummy_function;
	atc->tclass.remove = anon_transport_dummy_function;
	return 0;
}

void anon_transport_class_unregister(anon_transport_class *atc)
{
	// Members would be left without their container: a caller's bug.
	if (attribute_container_unregister(&atc->container))
		__builtin_trap();
}

void transport_setup_device(device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }

void transport_add_device(device *dev) { attribute_container_device_trigger(dev, transport_add_class_device); }

void transport_configure_device(device *dev) { attribute_container_device_trigger(dev, transport_configure); }

void transport_remove_device(device *dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }

void transport_destroy_device(device *dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }

}  // namespace quarn
