// Links between drivers and the modules they belong to: a "module" link in
// the driver's directory and a "<bus>:<driver>" link in the module's
// "drivers" directory. Failures leave the links out, nothing more.
#include "base.h"
#include "module.h"
#include "slab.h"
#include "vsprintf.h"

namespace quarn {

namespace {

char *driver_link_name(driver_descriptor *drv)
{
	return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

// The module entry of a built-in driver, found by its module name.
module_kobject *builtin_module_kobject(const char *mod_name)
{
	if (!module_kset)
		return nullptr;
	kobject *k = kset_lookup_kobject_by_name(module_kset, mod_name);
	if (!k)
		return nullptr;
	// The entry lives as long as the system: no reference is kept.
	kobject_put(k);
	return container_of(k, &module_kobject::kobj);
}

}  // namespace

void module_driver_link_add(module *mod, driver_descriptor *drv)
{
	if (!drv)
		return;
	module_kobject *mk = nullptr;
	if (mod) {
		mk = module_mkobj_of(mod);
	} else if (drv->mod_name) {
		mk = builtin_module_kobject(drv->mod_name);
		if (mk)
			drv->p->mkobj = mk;
	}
	if (!mk)
		return;

	sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
	char *name = driver_link_name(drv);
	if (!name)
		return;
	if (!mk->drivers_dir)
		mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
	if (mk->drivers_dir)
		sysfs_create_link(mk->drivers_dir, &drv->p->kobj, name);
	kfree(name);
}

void module_driver_link_remove(driver_descriptor *drv)
{
	if (!drv)
		return;
	sysfs_remove_link(&drv->p->kobj, "module");
	module_kobject *mk = nullptr;
	if (drv->owner)
		mk = module_mkobj_of(drv->owner);
	else if (drv->p->mkobj)
		mk = drv->p->mkobj;
	if (mk && mk->drivers_dir) {
		char *name = driver_link_name(drv);
		if (name) {
			sysfs_remove_link(mk->drivers_dir, name);
			kfree(name);
		}
	}
}

}  // namespace quarn
