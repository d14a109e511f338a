// The registry of map chip drivers: each finds chips of its kind in a
// flash_map and makes an MTD device of them. A driver is looked up by its
// probe name, and loaded as the module of that name when missing.
#include "flash_map.h"

#include "kmod.h"
#include "module.h"
#include "slab.h"
#include "spinlock.h"
#include "string.h"

namespace quarn {

namespace {

DEFINE_SPINLOCK(chip_drivers_lock);
LIST_HEAD(chip_drivers);

// With a reference on the driver's module, or none.
mtd_chip_driver_entry *find_chip_driver(const char *name)
{
	mtd_chip_driver_entry *found = nullptr, *drv;
	spin_lock(&chip_drivers_lock);
	list_for_each_entry(drv, &chip_drivers, list) {
		if (!strcmp(drv->name, name)) {
			if (module_get_if_module(drv->module))
				found = drv;
			break;
		}
	}
	spin_unlock(&chip_drivers_lock);
	return found;
}

}  // namespace

void register_mtd_chip_driver(mtd_chip_driver_entry *drv)
{
	spin_lock(&chip_drivers_lock);
	list_add(&drv->list, &chip_drivers);
	spin_unlock(&chip_drivers_lock);
}

void unregister_mtd_chip_driver(mtd_chip_driver_entry *drv)
{
	spin_lock(&chip_drivers_lock);
	list_del(&drv->list);
	spin_unlock(&chip_drivers_lock);
}

mtd_device *do_map_probe(const char *name, flash_map *map)
{
	mtd_chip_driver_entry *drv = find_chip_driver(name);
	if (!drv && !request_module("%s", name))
		drv = find_chip_driver(name);
	if (!drv)
		return nullptr;
	mtd_device *mtd = drv->op_probe(map);
	// The device holds no reference: the driver's module is pinned by the
	// device's owner once a command-set driver fills it.
	module_put_if_module(drv->module);
	return mtd;
}

void map_destroy(mtd_device *mtd)
{
	auto *map = static_cast<flash_map *>(mtd->driver_private);
	mtd_chip_driver_entry *drv = map ? map->chip_driver : nullptr;
	if (drv && drv->op_destroy)
		drv->op_destroy(mtd);
	if (drv)
		module_put_if_module(drv->module);
	kfree(mtd);
}

}  // namespace quarn
