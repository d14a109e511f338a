// /sys/module: the "module" kset, a directory per module with a
// parameter (built-in code's modules too), and the "parameters" group of
// each, whose files read and write the parameters through
// param_attr_show and param_attr_store.
#include "../boot/start.h"
#include "completion.h"
#include "errno.h"
#include "init.h"
#include "kobject.h"
#include "module.h"
#include "moduleparam.h"
#include "printk.h"
#include "slab.h"
#include "string.h"

namespace quarn {

kset *module_kset;

// The "parameters" group of a module: its attribute records (which may
// move as parameters are added) and the group's pointer list, rebuilt
// after each addition.
struct module_param_attrs {
	sysfs_attr_group grp;
	unsigned int num;
	module_attribute *attrs;
	sysfs_attr **list;
};

namespace {

module_kobject *to_module_kobject(kobject *kobj) { return container_of(kobj, &module_kobject::kobj); }

long module_attr_show_op(kobject *kobj, sysfs_attr *attr, char *buf)
{
	module_attribute *mattr = container_of(attr, &module_attribute::attr);
	return mattr->show ? mattr->show(mattr, to_module_kobject(kobj), buf) : -EIO;
}

long module_attr_store_op(kobject *kobj, sysfs_attr *attr, const char *buf, size_t count)
{
	module_attribute *mattr = container_of(attr, &module_attribute::attr);
	return mattr->store ? mattr->store(mattr, to_module_kobject(kobj), buf, count) : -EIO;
}

const sysfs_attr_ops module_sysfs_ops = {module_attr_show_op, module_attr_store_op};

// Module unloading waits for the release of its directory.
void module_kobj_release(kobject *kobj)
{
	module_kobject *mk = to_module_kobject(kobj);
	if (mk->kobj_completion)
		complete(mk->kobj_completion);
}

const kobject_type_ops module_ktype = {module_kobj_release, &module_sysfs_ops, nullptr, nullptr, nullptr};

int module_uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &module_ktype; }
const kset_uevent_hooks module_uevent_hooks = {module_uevent_filter, nullptr, nullptr};

long module_uevent_store(module_attribute *, module_kobject *mk, const char *buf, size_t count)
{
	// The whole write is taken; a word that is no action is ignored.
	kobject_uevent_written(&mk->kobj, buf, count);
	return static_cast<long>(count);
}

module_attribute module_uevent_attr = {{"uevent", 0200}, nullptr, module_uevent_store, nullptr};

long param_file_show(module_attribute *mattr, module_kobject *, char *buf) { return param_attr_show(mattr->param, buf); }

long param_file_store(module_attribute *mattr, module_kobject *, const char *buf, size_t count)
{
	// The buffer is sysfs's own terminated copy: set may change it.
	return param_attr_store(mattr->param, const_cast<char *>(buf), count);
}

// Adds a parameter file named name to the module's group records.
int module_param_attrs_add(module_kobject *mk, const module_param_entry *kp, const char *name)
{
	module_param_attrs *mp = mk->mp;
	if (!mp) {
		mp = static_cast<module_param_attrs *>(kzalloc(sizeof(*mp), GFP_KERNEL));
		if (!mp)
			return -ENOMEM;
		mp->grp.name = "parameters";
		mk->mp = mp;
	}
	module_attribute *attrs = static_cast<module_attribute *>(
		krealloc(mp->attrs, sizeof(module_attribute) * (mp->num + 1), GFP_KERNEL));
	if (!attrs)
		return -ENOMEM;
	mp->attrs = attrs;
	sysfs_attr **list = static_cast<sysfs_attr **>(krealloc(mp->list, sizeof(sysfs_attr *) * (mp->num + 2), GFP_KERNEL));
	if (!list)
		return -ENOMEM;
	mp->list = list;

	module_attribute *a = &attrs[mp->num++];
	a->attr.name = name;
	a->attr.mode = kp->perm;
	a->show = param_file_show;
	a->store = param_attr_writable(kp) ? param_file_store : nullptr;
	a->param = kp;
	// The records may have moved: point the list at them again.
	for (unsigned int i = 0; i < mp->num; i++)
		list[i] = &attrs[i].attr;
	list[mp->num] = nullptr;
	mp->grp.attrs = list;
	return 0;
}

// The directory /sys/module/<name>, found or made (with its uevent file).
module_kobject *module_dir_locate(const char *name)
{
	kobject *kobj = kset_lookup_kobject_by_name(module_kset, name);
	if (kobj) {
		// The directory stays as long as the system: drop the lookup's
		// reference.
		kobject_put(kobj);
		return to_module_kobject(kobj);
	}
	module_kobject *mk = static_cast<module_kobject *>(kzalloc(sizeof(*mk), GFP_KERNEL));
	if (!mk)
		return nullptr;
	mk->mod = nullptr;
	mk->kobj.kset = module_kset;
	int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
	if (!err)
		err = sysfs_create_file(&mk->kobj, &module_uevent_attr.attr);
	if (err) {
		kobject_put(&mk->kobj);
		printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
		return nullptr;
	}
	return mk;
}

// One built-in parameter: "<module>.<name>", or a bare name for the
// kernel's own ("kernel").
void builtin_param_add(const module_param_entry *kp)
{
	char modname[64];
	const char *dot = strchr(kp->name, '.');
	const char *name;
	if (dot) {
		size_t len = static_cast<size_t>(dot - kp->name);
		if (len >= sizeof(modname))
			len = sizeof(modname) - 1;
		memcpy(modname, kp->name, len);
		modname[len] = '\0';
		name = dot + 1;
	} else {
		strlcpy(modname, "kernel", sizeof(modname));
		name = kp->name;
	}

	module_kobject *mk = module_dir_locate(modname);
	if (!mk)
		return;
	if (mk->mp)
		sysfs_remove_group(&mk->kobj, &mk->mp->grp);
	if (module_param_attrs_add(mk, kp, name) == 0)
		sysfs_create_group(&mk->kobj, &mk->mp->grp);
	else if (mk->mp && mk->mp->num)
		sysfs_create_group(&mk->kobj, &mk->mp->grp);
	kobject_uevent(&mk->kobj, KOBJ_ADD);
}

}  // namespace

const kobject_type_ops *module_kobject_type() { return &module_ktype; }
module_attribute *module_uevent_attribute() { return &module_uevent_attr; }

int module_param_sysfs_setup(module_kobject *mk, const module_param_entry *params, unsigned int num)
{
	for (unsigned int i = 0; i < num; i++) {
		if (!params[i].perm)
			continue;
		int err = module_param_attrs_add(mk, &params[i], params[i].name);
		if (err) {
			module_param_sysfs_remove(mk);
			return err;
		}
	}
	if (!mk->mp)
		return 0;
	int err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
	if (err) {
		kfree(mk->mp->list);
		kfree(mk->mp->attrs);
		kfree(mk->mp);
		mk->mp = nullptr;
	}
	return err;
}

void module_param_sysfs_remove(module_kobject *mk)
{
	if (!mk->mp)
		return;
	if (kobject_in_sysfs(&mk->kobj))
		sysfs_remove_group(&mk->kobj, &mk->mp->grp);
	kfree(mk->mp->list);
	kfree(mk->mp->attrs);
	kfree(mk->mp);
	mk->mp = nullptr;
}

namespace {

int param_sysfs_init()
{
	module_kset = kset_create_and_add("module", &module_uevent_hooks, nullptr);
	if (!module_kset) {
		printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE_NAME__, __LINE__);
		return -ENOMEM;
	}
	const module_param_entry *params = builtin_params();
	for (unsigned int i = 0; i < builtin_param_count(); i++)
		if (params[i].perm)
			builtin_param_add(&params[i]);
	return 0;
}
subsys_initcall(param_sysfs_init);

}  // namespace

}  // namespace quarn
