// /sys/module/<name> of a loaded module: the directory in the "module"
// kset, "holders" with a link per module that uses this one, the
// parameter files and the information files (uevent, version,
// srcversion, initstate, coresize, initsize, taint, refcnt).
#include "internal.h"

#include "completion.h"
#include "errno.h"
#include "kobject.h"
#include "mutex.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "sysfs.h"
#include "vsprintf.h"

namespace quarn {

namespace {

module *owner_of(module_kobject *mk) { return mk->mod; }

long show_version(module_attribute *, module_kobject *mk, char *buf)
{
	return snprintf(buf, 4096, "%s\n", owner_of(mk)->version_text);
}
long show_srcversion(module_attribute *, module_kobject *mk, char *buf)
{
	return snprintf(buf, 4096, "%s\n", owner_of(mk)->srcversion_text);
}
long show_initstate(module_attribute *, module_kobject *mk, char *buf)
{
	u32 state = owner_of(mk)->state;
	const char *text = state == MOD_LIVE ? "live" : state == MOD_COMING ? "coming" : "going";
	return snprintf(buf, 4096, "%s\n", text);
}
long show_coresize(module_attribute *, module_kobject *mk, char *buf)
{
	return snprintf(buf, 4096, "%u\n", owner_of(mk)->core_bytes);
}
long show_initsize(module_attribute *, module_kobject *mk, char *buf)
{
	return snprintf(buf, 4096, "%u\n", owner_of(mk)->init_bytes);
}
long show_taint(module_attribute *, module_kobject *, char *buf) { return snprintf(buf, 4096, "\n"); }
long show_refcnt(module_attribute *, module_kobject *mk, char *buf)
{
	return snprintf(buf, 4096, "%i\n", module_refcount(owner_of(mk)));
}

bool has_version(const module *mod) { return mod->version_text; }
bool has_srcversion(const module *mod) { return mod->srcversion_text; }

struct info_file {
	module_attribute attr;
	bool (*present)(const module *mod);
};

// In creation order; "uevent" is the module type's own store.
const info_file info_files[] = {
	{{{"uevent", 0200}, nullptr, nullptr, nullptr}, nullptr},
	{{{"version", 0444}, show_version, nullptr, nullptr}, has_version},
	{{{"srcversion", 0444}, show_srcversion, nullptr, nullptr}, has_srcversion},
	{{{"initstate", 0444}, show_initstate, nullptr, nullptr}, nullptr},
	{{{"coresize", 0444}, show_coresize, nullptr, nullptr}, nullptr},
	{{{"initsize", 0444}, show_initsize, nullptr, nullptr}, nullptr},
	{{{"taint", 0444}, show_taint, nullptr, nullptr}, nullptr},
	{{{"refcnt", 0444}, show_refcnt, nullptr, nullptr}, nullptr},
};
constexpr unsigned int INFO_FILES = sizeof(info_files) / sizeof(info_files[0]);

void remove_info_files(module *mod)
{
	if (!mod->info_attrs)
		return;
	for (unsigned int i = 0; i < INFO_FILES; i++)
		if (mod->info_attrs[i].attr.name)
			sysfs_remove_file(&mod->mkobj.kobj, &mod->info_attrs[i].attr);
	kfree(mod->info_attrs);
	mod->info_attrs = nullptr;
}

int add_info_files(module *mod)
{
	mod->info_attrs = static_cast<module_attribute *>(kzalloc(sizeof(module_attribute) * INFO_FILES, GFP_KERNEL));
	if (!mod->info_attrs)
		return -ENOMEM;
	for (unsigned int i = 0; i < INFO_FILES; i++) {
		const info_file &f = info_files[i];
		if (f.present && !f.present(mod))
			continue;
		mod->info_attrs[i] = f.attr;
		if (i == 0)
			mod->info_attrs[i].store = module_uevent_attribute()->store;
		int err = sysfs_create_file(&mod->mkobj.kobj, &mod->info_attrs[i].attr);
		if (err) {
			mod->info_attrs[i].attr.name = nullptr;
			remove_info_files(mod);
			return err;
		}
	}
	return 0;
}

void sysfs_dir_put(module *mod)
{
	completion released;
	init_completion(&released);
	mod->mkobj.kobj_completion = &released;
	kobject_put(&mod->mkobj.kobj);
	wait_for_completion(&released);
}

void remove_holder_links(module *mod)
{
	mutex_lock(&module_list_mutex);
	list_link *pos;
	list_for_each(pos, &mod->uses_list) {
		module *used = container_of(pos, &module_use::uses_link)->used;
		if (used->holders_dir)
			sysfs_remove_link(used->holders_dir, mod->name);
	}
	mutex_unlock(&module_list_mutex);
}

int add_holder_links(module *mod)
{
	int err = 0;
	mutex_lock(&module_list_mutex);
	list_link *pos;
	list_for_each(pos, &mod->uses_list) {
		module *used = container_of(pos, &module_use::uses_link)->used;
		if (!used->holders_dir)
			continue;
		err = sysfs_create_link(used->holders_dir, &mod->mkobj.kobj, mod->name);
		if (err)
			break;
	}
	mutex_unlock(&module_list_mutex);
	if (err)
		remove_holder_links(mod);
	return err;
}

}  // namespace

int module_sysfs_setup(module *mod)
{
	if (!module_kset) {
		printk(KERN_ERR "%s: module sysfs not initialized\n", mod->name);
		return -EINVAL;
	}
	kobject *old = kset_lookup_kobject_by_name(module_kset, mod->name);
	if (old) {
		printk(KERN_ERR "%s: module is already loaded\n", mod->name);
		kobject_put(old);
		return -EINVAL;
	}
	module_kobject *mk = &mod->mkobj;
	mk->mod = mod;
	memset(&mk->kobj, 0, sizeof(mk->kobj));
	mk->kobj.kset = module_kset;
	int err = kobject_init_and_add(&mk->kobj, module_kobject_type(), nullptr, "%s", mod->name);
	if (err) {
		sysfs_dir_put(mod);
		return err;
	}
	mod->holders_dir = kobject_create_and_add("holders", &mk->kobj);
	if (!mod->holders_dir) {
		sysfs_dir_put(mod);
		return -ENOMEM;
	}
	err = module_param_sysfs_setup(mk, mod->param_table, mod->param_count);
	if (err)
		goto out_holders;
	err = add_info_files(mod);
	if (err)
		goto out_params;
	err = add_holder_links(mod);
	if (err)
		goto out_info;
	kobject_uevent(&mk->kobj, KOBJ_ADD);
	return 0;

out_info:
	remove_info_files(mod);
out_params:
	module_param_sysfs_remove(mk);
out_holders:
	kobject_put(mod->holders_dir);
	mod->holders_dir = nullptr;
	sysfs_dir_put(mod);
	return err;
}

void module_sysfs_teardown(module *mod)
{
	if (!mod->holders_dir)
		return;
	remove_holder_links(mod);
	remove_info_files(mod);
	module_param_sysfs_remove(&mod->mkobj);
	kobject_put(mod->holders_dir);
	mod->holders_dir = nullptr;
	sysfs_dir_put(mod);
}

}  // namespace quarn
