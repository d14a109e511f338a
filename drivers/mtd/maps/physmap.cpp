// "physmap-flash": NOR flash mapped at the physical addresses of a
// platform device's memory resources (up to four banks). Each bank is
// mapped and probed with the board's chip driver, or the default list;
// several banks are concatenated into one device, which is registered
// with its partitions. The RB532 has no NOR flash and registers no such
// device: a board that has one, or a module, does.
#include "cfi.h"
#include "device.h"
#include "errno.h"
#include "init.h"
#include "io.h"
#include "ioport.h"
#include "mtd_concat.h"
#include "physmap.h"
#include "platform_device.h"
#include "printk.h"
#include "spinlock.h"

namespace quarn {

namespace {

constexpr int MAX_RESOURCES = 4;

struct physmap_instance {
	mtd_device *mtd[MAX_RESOURCES];
	mtd_device *combined;
	flash_map maps[MAX_RESOURCES];
	spinlock_t vpp_lock;
	int vpp_count;
};

platform_device *map_device(flash_map *map) { return static_cast<platform_device *>(map->owner_data_1); }

int physmap_remove(platform_device *dev)
{
	auto *info = static_cast<physmap_instance *>(dev_get_drvdata(&dev->dev));
	if (!info)
		return 0;
	auto *pdata = static_cast<physmap_platform_data *>(dev_get_platdata(&dev->dev));
	if (info->combined) {
		mtd_device_unregister(info->combined);
		if (info->combined != info->mtd[0])
			mtd_concat_destroy(info->combined);
		info->combined = nullptr;
	}
	for (int i = 0; i < MAX_RESOURCES; i++) {
		if (info->mtd[i]) {
			map_destroy(info->mtd[i]);
			info->mtd[i] = nullptr;
		}
	}
	if (pdata && pdata->op_exit)
		pdata->op_exit(dev);
	return 0;
}

void physmap_vpp_switch(flash_map *map, int on)
{
	platform_device *dev = map_device(map);
	auto *pdata = static_cast<physmap_platform_data *>(dev_get_platdata(&dev->dev));
	if (!pdata->op_set_vpp)
		return;
	auto *info = static_cast<physmap_instance *>(dev_get_drvdata(&dev->dev));
	unsigned long flags;
	spin_lock_irqsave(&info->vpp_lock, flags);
	if (on) {
		if (++info->vpp_count == 1)
			pdata->op_set_vpp(dev, 1);
	} else {
		if (--info->vpp_count == 0)
			pdata->op_set_vpp(dev, 0);
	}
	spin_unlock_irqrestore(&info->vpp_lock, flags);
}

const char *const physmap_default_probes[] = {"cfi_probe", "jedec_probe", "qinfo_probe", "map_rom", nullptr};
const char *const physmap_default_parsers[] = {"cmdlinepart", "RedBoot", "afs", nullptr};

// Every failure after the instance exists undoes the probe.
int physmap_probe(platform_device *dev)
{
	auto *pdata = static_cast<physmap_platform_data *>(dev_get_platdata(&dev->dev));
	if (!pdata)
		return -ENODEV;
	auto *info = static_cast<physmap_instance *>(devm_kzalloc(&dev->dev, sizeof(physmap_instance), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	spin_lock_init(&info->vpp_lock);

	int err = 0, devices_found = 0;
	if (pdata->op_init) {
		err = pdata->op_init(dev);
		if (err)
			goto undo;
	}
	dev_set_drvdata(&dev->dev, info);

	for (int i = 0; i < MAX_RESOURCES; i++) {
		resource *res = platform_get_resource(dev, IORESOURCE_MEM, static_cast<unsigned int>(i));
		if (!res)
			break;
		u32 size = res->end - res->start + 1;
		dev_notice(&dev->dev, "physmap platform flash device: %.8llx at %.8llx\n",
			   static_cast<unsigned long long>(size), static_cast<unsigned long long>(res->start));
		if (!__devm_request_region(&dev->dev, &iomem_resource, res->start, size, dev_name(&dev->dev))) {
			dev_err(&dev->dev, "Could not reserve memory region\n");
			err = -ENOMEM;
			goto undo;
		}
		flash_map *map = &info->maps[i];
		map->name = dev_name(&dev->dev);
		map->phys_start = res->start;
		map->size = size;
		map->bus_width = static_cast<int>(pdata->bus_width);
		map->op_set_vpp = physmap_vpp_switch;
		map->lpddr_window_base = pdata->lpddr_window_base;
		map->owner_data_1 = dev;
		map->virt_start = devm_ioremap(&dev->dev, map->phys_start, map->size);
		if (!map->virt_start) {
			dev_err(&dev->dev, "Failed to ioremap flash region\n");
			err = -EIO;
			goto undo;
		}
		if (pdata->probe_name) {
			info->mtd[i] = do_map_probe(pdata->probe_name, map);
		} else {
			for (const char *const *probe = physmap_default_probes; *probe && !info->mtd[i]; probe++)
				info->mtd[i] = do_map_probe(*probe, map);
		}
		if (!info->mtd[i]) {
			dev_err(&dev->dev, "map_probe failed\n");
			err = -ENXIO;
			goto undo;
		}
		devices_found++;
		info->mtd[i]->owner = nullptr;
		info->mtd[i]->device.parent = &dev->dev;
	}
	if (platform_get_resource(dev, IORESOURCE_MEM, MAX_RESOURCES)) {
		// The instance holds four banks: a fifth would go unmapped.
		dev_err(&dev->dev, "more than %d memory regions\n", MAX_RESOURCES);
		err = -EINVAL;
		goto undo;
	}

	if (devices_found == 1) {
		info->combined = info->mtd[0];
	} else if (devices_found > 1) {
		info->combined = mtd_concat_create(info->mtd, devices_found, dev_name(&dev->dev));
		if (!info->combined) {
			err = -ENXIO;
			goto undo;
		}
	}
	if (!info->combined) {
		err = -ENODEV;
		goto undo;
	}

	err = mtd_device_parse_register(info->combined, pdata->parser_names ? pdata->parser_names : physmap_default_parsers,
					nullptr, pdata->partitions, pdata->partition_count);
	// A failed registration may still have registered the partitions before
	// the one that failed: the undo unregisters the combined device with them.
	if (err)
		goto undo;
	return 0;

undo:
	physmap_remove(dev);
	return err;
}

platform_driver_desc physmap_flash_driver = {
	.probe = physmap_probe,
	.remove = physmap_remove,
	.shutdown = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = {.name = "physmap-flash"},
	.id_table = nullptr,
	.prevent_deferred_probe = false,
};

}  // namespace

int physmap_register() { return platform_driver_register(&physmap_flash_driver); }
device_initcall(physmap_register);

}  // namespace quarn
