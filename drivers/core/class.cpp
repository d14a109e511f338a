// Device classes: registration with a directory under "class", class
// attribute files, iteration over member devices, class interfaces and
// compatibility directories.
#include "base.h"
#include "err.h"
#include "errno.h"
#include "slab.h"
#include "vsprintf.h"

namespace quarn {

kset *class_set;

namespace {

long class_attr_show_op(kobject *kobj, sysfs_attr *attr, char *buf)
{
	class_attr *ca = container_of(attr, &class_attr::attr);
	return ca->show ? ca->show(to_subsys_private(kobj)->cls, ca, buf) : -EIO;
}

long class_attr_store_op(kobject *kobj, sysfs_attr *attr, const char *buf, size_t count)
{
	class_attr *ca = container_of(attr, &class_attr::attr);
	return ca->store ? ca->store(to_subsys_private(kobj)->cls, ca, buf, count) : -EIO;
}

const sysfs_attr_ops class_sysfs_ops = {class_attr_show_op, class_attr_store_op};

void class_release(kobject *kobj)
{
	subsys_private_record *cp = to_subsys_private(kobj);
	device_class *cls = cp->cls;
	if (cls->class_release)
		cls->class_release(cls);
	kfree(cp);
}

const kobject_ns_type_ops *class_child_ns_type(kobject *kobj) { return to_subsys_private(kobj)->cls->ns_type; }

const kobject_type_ops class_ktype = {class_release, &class_sysfs_ops, nullptr, class_child_ns_type, nullptr};

void class_remove_attrs(device_class *cls)
{
	if (!cls->class_attrs)
		return;
	for (int i = 0; cls->class_attrs[i].attr.name; i++)
		class_remove_file_ns(cls, &cls->class_attrs[i], nullptr);
}

int class_add_attrs(device_class *cls)
{
	if (!cls->class_attrs)
		return 0;
	for (int i = 0; cls->class_attrs[i].attr.name; i++) {
		int error = class_create_file_ns(cls, &cls->class_attrs[i], nullptr);
		if (error) {
			while (--i >= 0)
				class_remove_file_ns(cls, &cls->class_attrs[i], nullptr);
			return error;
		}
	}
	return 0;
}

void class_create_release(device_class *cls) { kfree(cls); }

device *next_class_device(klist_iterator *i)
{
	klist_entry *n = klist_next(i);
	return n ? container_of(n, &device::knode_class) : nullptr;
}

}  // namespace

int __class_register(device_class *cls, void *)
{
	subsys_private_record *cp = static_cast<subsys_private_record *>(kzalloc(sizeof(*cp), GFP_KERNEL));
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->klist_devices, klist_device_get, klist_device_put);
	INIT_LIST_HEAD(&cp->interfaces);
	kset_setup(&cp->glue_dirs);
	__mutex_init(&cp->mutex, "subsys mutex", nullptr);
	int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
	if (error) {
		kfree(cp);
		return error;
	}
	if (!cls->dev_kobj)
		cls->dev_kobj = dev_char_dir;
	cp->subsys.kobj.kset = class_set;
	cp->subsys.kobj.ktype = &class_ktype;
	cp->cls = cls;
	cls->p = cp;
	error = kset_register(&cp->subsys);
	if (error) {
		kfree(cp->subsys.kobj.name);
		kfree(cp);
		cls->p = nullptr;
		return error;
	}
	error = class_add_attrs(cls);
	if (error) {
		kset_unregister(&cp->subsys);
		return error;
	}
	return 0;
}

void class_unregister(device_class *cls)
{
	class_remove_attrs(cls);
	kset_unregister(&cls->p->subsys);
}

device_class *__class_create(module *owner, const char *name, void *key)
{
	device_class *cls = static_cast<device_class *>(kzalloc(sizeof(*cls), GFP_KERNEL));
	if (!cls)
		return ERR_PTR<device_class>(-ENOMEM);
	cls->name = name;
	cls->owner = owner;
	cls->class_release = class_create_release;
	int retval = __class_register(cls, key);
	if (retval) {
		kfree(cls);
		return ERR_PTR<device_class>(retval);
	}
	return cls;
}

void class_destroy(device_class *cls)
{
	if (IS_ERR_OR_NULL(cls))
		return;
	class_unregister(cls);
}

int class_create_file_ns(device_class *cls, const class_attr *attr, const void *ns)
{
	if (!cls)
		return -EINVAL;
	return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(device_class *cls, const class_attr *attr, const void *ns)
{
	if (cls)
		sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

long show_class_attr_string(device_class *, class_attr *attr, char *buf)
{
	class_attr_string *cs = container_of(attr, &class_attr_string::attr);
	return snprintf(buf, 4096, "%s\n", cs->str);
}

void class_dev_iter_init(class_dev_iter *iter, device_class *cls, device *start, const device_kind *kind)
{
	klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start ? &start->knode_class : nullptr);
	iter->kind = kind;
}

device *class_dev_iter_next(class_dev_iter *iter)
{
	for (;;) {
		device *dev = next_class_device(&iter->ki);
		if (!dev || !iter->kind || iter->kind == dev->kind)
			return dev;
	}
}

void class_dev_iter_exit(class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int class_for_each_device(device_class *cls, device *start, void *data, int (*fn)(device *dev, void *data))
{
	if (!cls || !cls->p)
		return -EINVAL;
	class_dev_iter iter;
	class_dev_iter_init(&iter, cls, start, nullptr);
	int error = 0;
	device *dev;
	while (!error && (dev = class_dev_iter_next(&iter)))
		error = fn(dev, data);
	class_dev_iter_exit(&iter);
	return error;
}

device *class_find_device(device_class *cls, device *start, const void *data,
			  int (*match)(device *dev, const void *data))
{
	if (!cls || !cls->p)
		return nullptr;
	class_dev_iter iter;
	class_dev_iter_init(&iter, cls, start, nullptr);
	device *dev;
	while ((dev = class_dev_iter_next(&iter))) {
		if (match(dev, data)) {
			get_device(dev);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return dev;
}

int class_interface_register(class_interface_desc *intf)
{
	if (!intf || !intf->cls)
		return -ENODEV;
	device_class *parent = intf->cls;
	if (!parent->p)
		return -EINVAL;
	kobject_get(&parent->p->subsys.kobj);
	mutex_lock(&parent->p->mutex);
	list_add_tail(&intf->node, &parent->p->interfaces);
	if (intf->add_dev) {
		class_dev_iter iter;
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while (device *dev = class_dev_iter_next(&iter))
			intf->add_dev(dev, intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->mutex);
	return 0;
}

void class_interface_unregister(class_interface_desc *intf)
{
	device_class *parent = intf->cls;
	if (!parent)
		return;
	mutex_lock(&parent->p->mutex);
	list_del_init(&intf->node);
	if (intf->remove_dev) {
		class_dev_iter iter;
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while (device *dev = class_dev_iter_next(&iter))
			intf->remove_dev(dev, intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->mutex);
	kobject_put(&parent->p->subsys.kobj);
}

class_compat_dir *class_compat_register(const char *name)
{
	class_compat_dir *cls = static_cast<class_compat_dir *>(kmalloc(sizeof(*cls), GFP_KERNEL));
	if (!cls)
		return nullptr;
	cls->kobj = kobject_create_and_add(name, &class_set->kobj);
	if (!cls->kobj) {
		kfree(cls);
		return nullptr;
	}
	return cls;
}

void class_compat_unregister(class_compat_dir *cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}

int class_compat_create_link(class_compat_dir *cls, device *dev, device *device_link)
{
	int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
	if (error)
		return error;
	if (device_link) {
		error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
		if (error)
			sysfs_remove_link(cls->kobj, dev_name(dev));
	}
	return error;
}

void class_compat_remove_link(class_compat_dir *cls, device *dev, device *device_link)
{
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init()
{
	class_set = kset_create_and_add("class", nullptr, nullptr);
	return class_set ? 0 : -ENOMEM;
}

}  // namespace quarn
