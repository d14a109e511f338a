// Devices: initialisation, adding and deletion, the parent directory with
// class glue directories, class and number links, the standard attribute
// files, uevent variables, rename and move, children, online and offline,
// root devices, class devices by number and the shutdown of every device.
#include "base.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "kdev.h"
#include "kstrtox.h"
#include "module.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "timer.h"
#include "vsprintf.h"

namespace quarn {

kset *devices_set;
kobject *dev_number_dir;
kobject *dev_block_dir;
kobject *dev_char_dir;

namespace {

DEFINE_MUTEX(glue_dir_mutex);
DEFINE_MUTEX(device_hotplug_mutex);
kobject *virtual_devices_dir;

// ---- The device kobject type -------------------------------------------------------------

long device_attr_show_op(kobject *kobj, sysfs_attr *attr, char *buf)
{
	device_attr *da = container_of(attr, &device_attr::attr);
	return da->show ? da->show(kobj_to_dev(kobj), da, buf) : -EIO;
}

long device_attr_store_op(kobject *kobj, sysfs_attr *attr, const char *buf, size_t count)
{
	device_attr *da = container_of(attr, &device_attr::attr);
	return da->store ? da->store(kobj_to_dev(kobj), da, buf, count) : -EIO;
}

const sysfs_attr_ops device_sysfs_ops = {device_attr_show_op, device_attr_store_op};

void device_kobject_release(kobject *kobj)
{
	device *dev = kobj_to_dev(kobj);
	device_links_record *p = dev->links;

	device_release_all_resources(dev);
	// The first of the three releases frees the record; without any,
	// nothing can.
	if (dev->release)
		dev->release(dev);
	else if (dev->kind && dev->kind->release)
		dev->kind->release(dev);
	else if (dev->cls && dev->cls->dev_release)
		dev->cls->dev_release(dev);
	kfree(p);
}

const void *device_namespace_tag(kobject *kobj)
{
	device *dev = kobj_to_dev(kobj);
	if (dev->cls && dev->cls->ns_type && dev->cls->namespace_tag)
		return dev->cls->namespace_tag(dev);
	return nullptr;
}

// ---- Glue directories --------------------------------------------------------------------

struct class_glue_dir {
	kobject kobj;
	device_class *cls;
};

void class_glue_dir_release(kobject *kobj) { kfree(container_of(kobj, &class_glue_dir::kobj)); }

const kobject_ns_type_ops *class_glue_dir_child_ns(kobject *kobj)
{
	return container_of(kobj, &class_glue_dir::kobj)->cls->ns_type;
}

const kobject_type_ops class_glue_dir_ktype = {class_glue_dir_release, &kobj_sysfs_ops, nullptr,
					       class_glue_dir_child_ns, nullptr};

kobject *class_glue_dir_create(device_class *cls, kobject *parent)
{
	class_glue_dir *dir = static_cast<class_glue_dir *>(kzalloc(sizeof(*dir), GFP_KERNEL));
	if (!dir)
		return nullptr;
	dir->cls = cls;
	kobject_init(&dir->kobj, &class_glue_dir_ktype);
	dir->kobj.kset = &cls->p->glue_dirs;
	if (kobject_add(&dir->kobj, parent, "%s", cls->name)) {
		kobject_put(&dir->kobj);
		return nullptr;
	}
	return &dir->kobj;
}

// The kobject the device's directory goes under (referenced when it is a
// glue directory), or null for the kset's directory.
kobject *device_parent_dir_get(device *dev, device *parent)
{
	if (dev->cls) {
		kobject *parent_kobj;
		if (!parent)
			parent_kobj = virtual_devices_dir_get();
		else if (parent->cls && !dev->cls->ns_type)
			return &parent->kobj;
		else
			parent_kobj = &parent->kobj;
		if (!parent_kobj)
			return nullptr;

		mutex_lock(&glue_dir_mutex);
		kobject *found = nullptr;
		kset *dirs = &dev->cls->p->glue_dirs;
		spin_lock(&dirs->member_lock);
		kobject *k;
		list_for_each_entry(k, &dirs->members, sibling_link) {
			if (k->parent == parent_kobj) {
				found = kobject_get(k);
				break;
			}
		}
		spin_unlock(&dirs->member_lock);
		if (!found)
			found = class_glue_dir_create(dev->cls, parent_kobj);
		mutex_unlock(&glue_dir_mutex);
		return found;
	}
	if (!parent && dev->bus && dev->bus->dev_root)
		return &dev->bus->dev_root->kobj;
	if (parent)
		return &parent->kobj;
	return nullptr;
}

// Drops the reference a class device holds on its glue directory: the
// last one removes it.
void glue_dir_release(device *dev, kobject *glue_dir)
{
	if (!glue_dir || !dev->cls || glue_dir->kset != &dev->cls->p->glue_dirs)
		return;
	mutex_lock(&glue_dir_mutex);
	kobject_put(glue_dir);
	mutex_unlock(&glue_dir_mutex);
}

// ---- uevents ----------------------------------------------------------------------------

int device_uevent_filter(kset *, kobject *kobj)
{
	if (kobj->ktype != &device_ktype)
		return 0;
	device *dev = kobj_to_dev(kobj);
	return dev->bus || dev->cls;
}

const char *device_uevent_name(kset *, kobject *kobj)
{
	device *dev = kobj_to_dev(kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->cls)
		return dev->cls->name;
	return nullptr;
}

int device_uevent_vars(kset *, kobject *kobj, uevent_env_buffer *env)
{
	device *dev = kobj_to_dev(kobj);
	if (MAJOR(dev->devt)) {
		add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		u16 mode = 0;
		u32 uid = 0, gid = 0;
		const char *tmp;
		const char *name = device_node_name(dev, &mode, &uid, &gid, &tmp);
		if (name) {
			add_uevent_var(env, "DEVNAME=%s", name);
			if (mode)
				add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (uid)
				add_uevent_var(env, "DEVUID=%u", uid);
			if (gid)
				add_uevent_var(env, "DEVGID=%u", gid);
			kfree(tmp);
		}
	}
	if (dev->kind && dev->kind->name)
		add_uevent_var(env, "DEVTYPE=%s", dev->kind->name);
	if (dev->driver)
		add_uevent_var(env, "DRIVER=%s", dev->driver->name);

	int retval = 0;
	if (dev->bus && dev->bus->uevent)
		retval = dev->bus->uevent(dev, env);
	if (dev->cls && dev->cls->dev_uevent)
		retval = dev->cls->dev_uevent(dev, env);
	if (dev->kind && dev->kind->uevent)
		retval = dev->kind->uevent(dev, env);
	return retval;
}

const kset_uevent_hooks device_uevent_hooks = {device_uevent_filter, device_uevent_name, device_uevent_vars};

// ---- Standard attribute files -------------------------------------------------------------

long uevent_show(device *dev, device_attr *, char *buf)
{
	// The kset that sends the device's events: the first one up the tree.
	kobject *top = &dev->kobj;
	while (!top->kset && top->parent)
		top = top->parent;
	if (!top->kset)
		return 0;
	kset *set = top->kset;
	const kset_uevent_hooks *hooks = set->uevent_hooks;
	if (!hooks || !hooks->add_vars)
		return 0;
	if (hooks->filter && !hooks->filter(set, &dev->kobj))
		return 0;

	uevent_env_buffer *env = static_cast<uevent_env_buffer *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	long count = 0;
	if (!hooks->add_vars(set, &dev->kobj, env))
		for (int i = 0; i < env->var_count; i++)
			count += sprintf(buf + count, "%s\n", env->vars[i]);
	kfree(env);
	return count;
}

// The whole write is taken; a word that is no action is only logged.
long uevent_store(device *dev, device_attr *, const char *buf, size_t count)
{
	if (!kobject_uevent_written(&dev->kobj, buf, count))
		dev_err(dev, "uevent: unknown action-string\n");
	return static_cast<long>(count);
}

device_attr dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};

long dev_show(device *dev, device_attr *, char *buf)
{
	return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

device_attr dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

long online_show(device *dev, device_attr *, char *buf)
{
	device_lock(dev);
	bool val = !(dev->flags & DEVICE_OFFLINE);
	device_unlock(dev);
	return sprintf(buf, "%u\n", val);
}

// The sysfs writers of "online" must not wait for the hotplug mutex (its
// holder may be removing this very file): a busy mutex restarts the call.
int device_hotplug_lock_for_sysfs()
{
	if (mutex_trylock(&device_hotplug_mutex))
		return 0;
	msleep(5);
	set_tsk_thread_flag(get_current(), TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

long online_store(device *dev, device_attr *, const char *buf, size_t count)
{
	bool val;
	if (strtobool(buf, &val) < 0)
		return -EINVAL;
	int ret = device_hotplug_lock_for_sysfs();
	if (ret)
		return ret;
	ret = val ? device_go_online(dev) : device_go_offline(dev);
	mutex_unlock(&device_hotplug_mutex);
	return ret < 0 ? ret : static_cast<long>(count);
}

device_attr dev_attr_online = {{"online", 0644}, online_show, online_store};

bool device_supports_offline(const device *dev) { return dev->bus && dev->bus->online && dev->bus->offline; }

int device_add_attrs(device *dev)
{
	device_class *cls = dev->cls;
	const device_kind *kind = dev->kind;
	int error;

	if (cls) {
		error = device_add_groups(dev, cls->dev_groups);
		if (error)
			return error;
	}
	if (kind) {
		error = device_add_groups(dev, kind->groups);
		if (error)
			goto err_remove_class_groups;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_remove_kind_groups;
	if (device_supports_offline(dev) && !(dev->flags & DEVICE_OFFLINE_DISABLED)) {
		error = device_create_file(dev, &dev_attr_online);
		if (error)
			goto err_remove_dev_groups;
	}
	return 0;

err_remove_dev_groups:
	device_remove_groups(dev, dev->groups);
err_remove_kind_groups:
	if (kind)
		device_remove_groups(dev, kind->groups);
err_remove_class_groups:
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
	return error;
}

void device_remove_attrs(device *dev)
{
	device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (dev->kind)
		device_remove_groups(dev, dev->kind->groups);
	if (dev->cls)
		device_remove_groups(dev, dev->cls->dev_groups);
}

// ---- Class and number links -------------------------------------------------------------

bool device_is_partition(const device *dev)
{
	return dev->kind && dev->kind->name && !strcmp(dev->kind->name, "partition");
}

int device_add_class_symlinks(device *dev)
{
	if (!dev->cls)
		return 0;
	kobject *cls_kobj = &dev->cls->p->subsys.kobj;
	int error = sysfs_create_link(&dev->kobj, cls_kobj, "subsystem");
	if (error)
		return error;
	if (dev->parent && !device_is_partition(dev)) {
		error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (error)
			goto out_subsys;
	}
	error = sysfs_create_link(cls_kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_device;
	return 0;

out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
	return error;
}

void device_remove_class_symlinks(device *dev)
{
	if (!dev->cls)
		return;
	if (dev->parent && !device_is_partition(dev))
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link_with_ns(&dev->cls->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

kobject *device_number_dir(device *dev)
{
	if (dev->cls)
		return dev->cls->dev_kobj;
	return dev_char_dir;
}

void format_dev_t(char *buf, dev_t devt) { snprintf(buf, 24, "%u:%u", MAJOR(devt), MINOR(devt)); }

int device_create_number_link(device *dev)
{
	kobject *kobj = device_number_dir(dev);
	if (!kobj)
		return -ENOMEM;
	char name[24];
	format_dev_t(name, dev->devt);
	return sysfs_create_link(kobj, &dev->kobj, name);
}

void device_remove_number_link(device *dev)
{
	kobject *kobj = device_number_dir(dev);
	if (!kobj)
		return;
	char name[24];
	format_dev_t(name, dev->devt);
	sysfs_remove_link(kobj, name);
}

// ---- Children ---------------------------------------------------------------------------

void klist_children_get(klist_entry *n) { get_device(device_of_parent_node(n)); }
void klist_children_put(klist_entry *n) { put_device(device_of_parent_node(n)); }

int device_links_init(device *dev)
{
	device_links_record *p = static_cast<device_links_record *>(kzalloc(sizeof(*p), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	p->device = dev;
	dev->links = p;
	klist_init(&p->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&p->deferred_probe);
	return 0;
}

device *next_child(klist_iterator *i)
{
	klist_entry *n = klist_next(i);
	return n ? device_of_parent_node(n) : nullptr;
}

// ---- Class devices by number ------------------------------------------------------------

void device_create_release(device *dev) { kfree(dev); }

device *device_create_common(device_class *cls, device *parent, dev_t devt, void *drvdata,
			     const sysfs_attr_group **groups, const char *fmt, va_list args)
{
	if (IS_ERR_OR_NULL(cls))
		return ERR_PTR<device>(-ENODEV);
	device *dev = static_cast<device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
	if (!dev)
		return ERR_PTR<device>(-ENOMEM);
	device_initialize(dev);
	dev->devt = devt;
	dev->cls = cls;
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);
	int retval = kobject_format_name(&dev->kobj, fmt, args);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		put_device(dev);
		return ERR_PTR<device>(retval);
	}
	return dev;
}

int match_devt(device *dev, const void *data) { return dev->devt == *static_cast<const dev_t *>(data); }

// ---- Root devices ------------------------------------------------------------------------

struct root_device {
	device dev;
	module *owner;
};

void root_device_release(device *dev) { kfree(container_of(dev, &root_device::dev)); }

}  // namespace

const kobject_type_ops device_ktype = {device_kobject_release, &device_sysfs_ops, nullptr, nullptr,
				       device_namespace_tag};

kobject *virtual_devices_dir_get()
{
	if (!virtual_devices_dir)
		virtual_devices_dir = kobject_create_and_add("virtual", &devices_set->kobj);
	return virtual_devices_dir;
}

void klist_device_get(klist_entry *n) { get_device(container_of(n, &device::knode_class)); }
void klist_device_put(klist_entry *n) { put_device(container_of(n, &device::knode_class)); }

const char *dev_name(const device *dev) { return dev->init_name ? dev->init_name : kobject_name(&dev->kobj); }

int device_add_groups(device *dev, const sysfs_attr_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(device *dev, const sysfs_attr_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

const char *device_node_name(device *dev, u16 *mode, u32 *uid, u32 *gid, const char **tmp)
{
	*tmp = nullptr;
	char *s = nullptr;
	if (dev->kind && dev->kind->devnode)
		s = dev->kind->devnode(dev, mode, uid, gid);
	if (!s && dev->cls && dev->cls->devnode)
		s = dev->cls->devnode(dev, mode);
	if (s) {
		*tmp = s;
		return s;
	}
	// A '!' in a name stands for a '/' of the node's path.
	const char *name = dev_name(dev);
	if (!strchr(name, '!'))
		return name;
	s = kstrdup(name, GFP_KERNEL);
	if (!s)
		return nullptr;
	for (char *p = s; (p = strchr(p, '!'));)
		*p = '/';
	*tmp = s;
	return s;
}

// ---- Life cycle ---------------------------------------------------------------------------

void device_initialize(device *dev)
{
	dev->kobj.kset = devices_set;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	__mutex_init(&dev->mutex, "&dev->mutex", nullptr);
	INIT_LIST_HEAD(&dev->devres_head);
	if (!(dev->power.flags & DEV_PM_INITIALISED)) {
		dev->power.flags |= DEV_PM_INITIALISED;
		dev->power.qos = nullptr;
	}
}

int dev_set_name(device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int err = kobject_format_name(&dev->kobj, fmt, args);
	va_end(args);
	return err;
}

int device_add(device *dev)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;

	int error = 0;
	device *parent = nullptr;
	kobject *kobj = nullptr;

	if (!dev->links) {
		error = device_links_init(dev);
		if (error)
			goto done;
	}
	if (dev->init_name) {
		dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
	}
	if (!kobject_name(&dev->kobj) && dev->bus && dev->bus->dev_name)
		dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	if (!kobject_name(&dev->kobj)) {
		error = -EINVAL;
		goto name_error;
	}

	parent = get_device(dev->parent);
	kobj = device_parent_dir_get(dev, parent);
	if (kobj)
		dev->kobj.parent = kobj;
	error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
	if (error)
		goto kobject_error;

	error = device_create_file(dev, &dev_attr_uevent);
	if (error)
		goto uevent_error;
	error = device_add_class_symlinks(dev);
	if (error)
		goto symlink_error;
	error = device_add_attrs(dev);
	if (error)
		goto attrs_error;
	error = bus_device_add(dev);
	if (error)
		goto bus_error;
	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &dev_attr_dev);
		if (error)
			goto dev_attr_error;
		error = device_create_number_link(dev);
		if (error)
			goto number_link_error;
	}

	bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	bus_device_added_probe(dev);
	if (parent)
		klist_add_tail(&dev->links->knode_parent, &parent->links->klist_children);
	if (dev->cls) {
		subsys_private_record *sp = dev->cls->p;
		mutex_lock(&sp->mutex);
		klist_add_tail(&dev->knode_class, &sp->klist_devices);
		class_interface_desc *intf;
		list_for_each_entry(intf, &sp->interfaces, node)
			if (intf->add_dev)
				intf->add_dev(dev, intf);
		mutex_unlock(&sp->mutex);
	}
done:
	put_device(dev);
	return error;

number_link_error:
	device_remove_file(dev, &dev_attr_dev);
dev_attr_error:
	bus_device_remove(dev);
bus_error:
	device_remove_attrs(dev);
attrs_error:
	device_remove_class_symlinks(dev);
symlink_error:
	device_remove_file(dev, &dev_attr_uevent);
uevent_error:
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject_del(&dev->kobj);
kobject_error:
	glue_dir_release(dev, kobj);
	put_device(parent);
name_error:
	kfree(dev->links);
	dev->links = nullptr;
	goto done;
}

int device_register(device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

device *get_device(device *dev)
{
	if (dev)
		kobject_get(&dev->kobj);
	return dev;
}

void put_device(device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

void device_del(device *dev)
{
	device *parent = dev->parent;

	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
	if (parent)
		klist_del(&dev->links->knode_parent);
	if (MAJOR(dev->devt)) {
		device_remove_number_link(dev);
		device_remove_file(dev, &dev_attr_dev);
	}
	if (dev->cls) {
		device_remove_class_symlinks(dev);
		subsys_private_record *sp = dev->cls->p;
		mutex_lock(&sp->mutex);
		class_interface_desc *intf;
		list_for_each_entry(intf, &sp->interfaces, node)
			if (intf->remove_dev)
				intf->remove_dev(dev, intf);
		klist_del(&dev->knode_class);
		mutex_unlock(&sp->mutex);
	}
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	bus_device_remove(dev);
	driver_deferred_probe_del(dev);
	bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject *glue_dir = dev->kobj.parent;
	kobject_del(&dev->kobj);
	glue_dir_release(dev, glue_dir);
	put_device(parent);
}

void device_unregister(device *dev)
{
	device_del(dev);
	put_device(dev);
}

// ---- Class devices by number ------------------------------------------------------------

device *device_create_vargs(device_class *cls, device *parent, dev_t devt, void *drvdata, const char *fmt,
			    va_list args)
{
	return device_create_common(cls, parent, devt, drvdata, nullptr, fmt, args);
}

device *device_create(device_class *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	device *dev = device_create_common(cls, parent, devt, drvdata, nullptr, fmt, args);
	va_end(args);
	return dev;
}

device *device_create_with_groups(device_class *cls, device *parent, dev_t devt, void *drvdata,
				  const sysfs_attr_group **groups, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	device *dev = device_create_common(cls, parent, devt, drvdata, groups, fmt, args);
	va_end(args);
	return dev;
}

void device_destroy(device_class *cls, dev_t devt)
{
	device *dev = class_find_device(cls, nullptr, &devt, match_devt);
	if (dev) {
		put_device(dev);
		device_unregister(dev);
	}
}

// ---- Root devices ------------------------------------------------------------------------

device *__root_device_register(const char *name, module *owner)
{
	root_device *root = static_cast<root_device *>(kzalloc(sizeof(*root), GFP_KERNEL));
	if (!root)
		return ERR_PTR<device>(-ENOMEM);
	int err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		kfree(root);
		return ERR_PTR<device>(err);
	}
	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return ERR_PTR<device>(err);
	}
	if (owner) {
		module_kobject *mk = module_mkobj_of(owner);
		err = mk ? sysfs_create_link(&root->dev.kobj, &mk->kobj, "module") : -ENOENT;
		if (err) {
			device_unregister(&root->dev);
			return ERR_PTR<device>(err);
		}
		root->owner = owner;
	}
	return &root->dev;
}

void root_device_unregister(device *dev)
{
	root_device *root = container_of(dev, &root_device::dev);
	if (root->owner)
		sysfs_remove_link(&root->dev.kobj, "module");
	device_unregister(dev);
}

// ---- Rename and move ---------------------------------------------------------------------

int device_rename(device *dev, const char *new_name)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	int error = 0;
	char *old_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_name) {
		error = -ENOMEM;
		goto out;
	}
	if (dev->cls) {
		error = sysfs_rename_link_ns(&dev->cls->p->subsys.kobj, &dev->kobj, old_name, new_name,
					     device_namespace_tag(&dev->kobj));
		if (error)
			goto out;
	}
	error = kobject_rename(&dev->kobj, new_name);
out:
	put_device(dev);
	kfree(old_name);
	return error;
}

int device_move(device *dev, device *new_parent, int)
{
	if (!dev)
		return -EINVAL;
	dev = get_device(dev);
	new_parent = get_device(new_parent);
	device *old_parent;
	kobject *old_parent_kobj = dev->kobj.parent;
	kobject *new_parent_kobj = device_parent_dir_get(dev, new_parent);
	int error = kobject_reparent(&dev->kobj, new_parent_kobj);
	if (error) {
		glue_dir_release(dev, new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	old_parent = dev->parent;
	dev->parent = new_parent;
	if (old_parent)
		klist_remove(&dev->links->knode_parent);
	if (new_parent)
		klist_add_tail(&dev->links->knode_parent, &new_parent->links->klist_children);

	if (dev->cls) {
		if (old_parent)
			sysfs_remove_link(&dev->kobj, "device");
		if (new_parent)
			error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
		if (error) {
			// Everything back as it was, the directory where it lived
			// too (its glue directory still holds the device's
			// reference).
			if (old_parent)
				sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
			kobject_reparent(&dev->kobj, old_parent_kobj);
			dev->parent = old_parent;
			if (new_parent) {
				klist_remove(&dev->links->knode_parent);
				glue_dir_release(dev, new_parent_kobj);
			}
			if (old_parent)
				klist_add_tail(&dev->links->knode_parent, &old_parent->links->klist_children);
			put_device(new_parent);
			goto out;
		}
	}
	put_device(old_parent);
	// The glue directory left behind goes with its last device.
	glue_dir_release(dev, old_parent_kobj);
out:
	put_device(dev);
	return error;
}

// ---- Children and queries -----------------------------------------------------------------

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data))
{
	if (!parent->links)
		return 0;
	klist_iterator i;
	klist_iter_init(&parent->links->klist_children, &i);
	int error = 0;
	device *child;
	while (!error && (child = next_child(&i)))
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}

device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data))
{
	if (!parent || !parent->links)
		return nullptr;
	klist_iterator i;
	klist_iter_init(&parent->links->klist_children, &i);
	device *child;
	while ((child = next_child(&i)))
		if (match(child, data) && get_device(child))
			break;
	klist_iter_exit(&i);
	return child;
}

const char *dev_driver_string(const device *dev)
{
	driver_descriptor *drv = __atomic_load_n(&dev->driver, __ATOMIC_RELAXED);
	if (drv)
		return drv->name;
	if (dev->bus)
		return dev->bus->name;
	if (dev->cls)
		return dev->cls->name;
	return "";
}

// ---- Attribute files ---------------------------------------------------------------------

int device_create_file(device *dev, const device_attr *attr)
{
	if (!dev)
		return 0;
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device *dev, const device_attr *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(device *dev, const device_attr *attr)
{
	return dev && sysfs_remove_own_attr_file(&dev->kobj, &attr->attr);
}

int device_create_bin_file(device *dev, const sysfs_bin_attr *attr)
{
	if (!dev)
		return -EINVAL;
	return sysfs_create_bin_file(&dev->kobj, attr);
}

void device_remove_bin_file(device *dev, const sysfs_bin_attr *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

long device_show_ulong(device *, device_attr *attr, char *buf)
{
	device_ext_attr *ea = container_of(attr, &device_ext_attr::attr);
	return snprintf(buf, 4096, "%lx\n", *static_cast<unsigned long *>(ea->var));
}

long device_store_ulong(device *, device_attr *attr, const char *buf, size_t count)
{
	device_ext_attr *ea = container_of(attr, &device_ext_attr::attr);
	char *end;
	unsigned long new_value = simple_strtoul(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	*static_cast<unsigned long *>(ea->var) = new_value;
	// Whatever follows the number is taken too.
	return static_cast<long>(count);
}

long device_show_int(device *, device_attr *attr, char *buf)
{
	device_ext_attr *ea = container_of(attr, &device_ext_attr::attr);
	return snprintf(buf, 4096, "%d\n", *static_cast<int *>(ea->var));
}

long device_store_int(device *, device_attr *attr, const char *buf, size_t count)
{
	device_ext_attr *ea = container_of(attr, &device_ext_attr::attr);
	char *end;
	long new_value = simple_strtol(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	*static_cast<int *>(ea->var) = static_cast<int>(new_value);
	return static_cast<long>(count);
}

long device_show_bool(device *, device_attr *attr, char *buf)
{
	device_ext_attr *ea = container_of(attr, &device_ext_attr::attr);
	return snprintf(buf, 4096, "%d\n", *static_cast<bool *>(ea->var));
}

long device_store_bool(device *, device_attr *attr, const char *buf, size_t count)
{
	device_ext_attr *ea = container_of(attr, &device_ext_attr::attr);
	if (strtobool(buf, static_cast<bool *>(ea->var)) < 0)
		return -EINVAL;
	return static_cast<long>(count);
}

// ---- Online and offline -------------------------------------------------------------------

namespace {

int device_check_offline(device *dev, void *)
{
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	return device_supports_offline(dev) && !(dev->flags & DEVICE_OFFLINE) ? -EBUSY : 0;
}

}  // namespace

int device_go_offline(device *dev)
{
	if (dev->flags & DEVICE_OFFLINE_DISABLED)
		return -EPERM;
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->flags & DEVICE_OFFLINE) {
			ret = 1;
		} else {
			ret = dev->bus->offline(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
				dev->flags |= DEVICE_OFFLINE;
			}
		}
	}
	device_unlock(dev);
	return ret;
}

int device_go_online(device *dev)
{
	int ret = 0;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->flags & DEVICE_OFFLINE) {
			ret = dev->bus->online(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_ONLINE);
				dev->flags &= ~DEVICE_OFFLINE;
			}
		} else {
			ret = 1;
		}
	}
	device_unlock(dev);
	return ret;
}

// ---- Firmware nodes ------------------------------------------------------------------------

namespace {

bool fwnode_is_primary(const fwnode_handle *fwnode) { return fwnode && !IS_ERR(fwnode->secondary); }

}  // namespace

void set_primary_fwnode(device *dev, fwnode_handle *fwnode)
{
	if (fwnode) {
		fwnode_handle *fn = dev->fwnode;
		if (fwnode_is_primary(fn))
			fn = fn->secondary;
		fwnode->secondary = fn;
		dev->fwnode = fwnode;
	} else {
		dev->fwnode = fwnode_is_primary(dev->fwnode) ? dev->fwnode->secondary : nullptr;
	}
}

void device_set_secondary_node(device *dev, fwnode_handle *fwnode)
{
	if (fwnode)
		fwnode->secondary = ERR_PTR<fwnode_handle>(-ENODEV);
	if (fwnode_is_primary(dev->fwnode))
		dev->fwnode->secondary = fwnode;
	else
		dev->fwnode = fwnode;
}

// ---- Shutdown ---------------------------------------------------------------------------

void device_shutdown_all()
{
	if (!devices_set)
		return;
	spin_lock(&devices_set->member_lock);
	// Newest first: children before their parents.
	while (!list_empty(&devices_set->members)) {
		kobject *k = container_of(devices_set->members.prev, &kobject::sibling_link);
		device *dev = kobj_to_dev(k);
		device *parent = get_device(dev->parent);
		get_device(dev);
		list_del_init(&dev->kobj.sibling_link);
		spin_unlock(&devices_set->member_lock);

		if (parent)
			device_lock(parent);
		device_lock(dev);
		if (dev->bus && dev->bus->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->bus->shutdown(dev);
		} else if (dev->driver && dev->driver->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->driver->shutdown(dev);
		}
		device_unlock(dev);
		if (parent)
			device_unlock(parent);
		put_device(dev);
		put_device(parent);

		spin_lock(&devices_set->member_lock);
	}
	spin_unlock(&devices_set->member_lock);
}

// ---- Start-up ---------------------------------------------------------------------------

int devices_init()
{
	devices_set = kset_create_and_add("devices", &device_uevent_hooks, nullptr);
	if (!devices_set)
		return -ENOMEM;
	dev_number_dir = kobject_create_and_add("dev", nullptr);
	if (!dev_number_dir)
		goto dev_kobj_err;
	dev_block_dir = kobject_create_and_add("block", dev_number_dir);
	if (!dev_block_dir)
		goto block_kobj_err;
	dev_char_dir = kobject_create_and_add("char", dev_number_dir);
	if (!dev_char_dir)
		goto char_kobj_err;
	return 0;

char_kobj_err:
	kobject_put(dev_block_dir);
block_kobj_err:
	kobject_put(dev_number_dir);
dev_kobj_err:
	kset_unregister(devices_set);
	return -ENOMEM;
}

}  // namespace quarn
