// The platform bus: devices with fixed, absent or automatic ids and their
// resources claimed in the system's resource trees, platform drivers with
// their probe wrappers, matching by override, id table or name, the
// uevent and attribute files, resource lookups and the required DMA mask.
#include "base.h"
#include "err.h"
#include "errno.h"
#include "idr.h"
#include "ioport.h"
#include "irq.h"
#include "memblock.h"
#include "platform_device.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

DEFINE_IDA(platform_devid_allocator);

void platform_device_arch_hook(platform_device *) {}

void platform_resource_release(resource *r)
{
	if (r->parent)
		release_resource(r);
}

// ---- Devices ------------------------------------------------------------------------------

struct platform_device_object {
	platform_device pdev;
	char name[];
};

void platform_device_free(device *dev)
{
	platform_device *pdev = to_platform_device(dev);
	kfree(pdev->dev.platform_data);
	kfree(pdev->mfd_cell);
	kfree(pdev->resources);
	kfree(pdev->driver_override);
	kfree(container_of(pdev, &platform_device_object::pdev));
}

// ---- Matching and uevents ---------------------------------------------------------------------

const platform_id_entry *platform_match_id(const platform_id_entry *id, platform_device *pdev)
{
	for (; id->name[0]; id++) {
		if (strcmp(pdev->name, id->name) == 0) {
			pdev->id_entry = id;
			return id;
		}
	}
	return nullptr;
}

int platform_bus_match(device *dev, driver_descriptor *drv)
{
	platform_device *pdev = to_platform_device(dev);
	platform_driver_desc *pdrv = to_platform_driver(drv);
	if (pdev->driver_override)
		return !strcmp(pdev->driver_override, drv->name);
	if (pdrv->id_table)
		return platform_match_id(pdrv->id_table, pdev) != nullptr;
	return strcmp(pdev->name, drv->name) == 0;
}

int platform_bus_uevent(device *dev, uevent_env_buffer *env)
{
	add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
	return 0;
}

// ---- Attribute files -----------------------------------------------------------------------

long modalias_show(device *dev, device_attr *, char *buf)
{
	int len = snprintf(buf, 4096, "platform:%s\n", to_platform_device(dev)->name);
	return len > 4095 ? 4095 : len;
}
device_attr dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

long driver_override_show(device *dev, device_attr *, char *buf)
{
	const char *o = to_platform_device(dev)->driver_override;
	return sprintf(buf, "%s\n", o ? o : "(null)");
}

long driver_override_store(device *dev, device_attr *, const char *buf, size_t count)
{
	return driver_set_override(&to_platform_device(dev)->driver_override, buf, count);
}
device_attr dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show, driver_override_store};

sysfs_attr *platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};
const sysfs_attr_group platform_dev_group = {nullptr, nullptr, platform_dev_attrs, nullptr};
const sysfs_attr_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

// Runtime suspend and resume that do nothing.
struct platform_pm_ops {
	int (*runtime_suspend)(device *dev);
	int (*runtime_resume)(device *dev);
};
int platform_pm_nothing(device *) { return 0; }
const platform_pm_ops platform_dev_pm_ops = {platform_pm_nothing, platform_pm_nothing};

// ---- Driver wrappers ------------------------------------------------------------------------

int platform_probe_wrapper(device *dev)
{
	platform_driver_desc *drv = to_platform_driver(dev->driver);
	int ret = drv->probe(to_platform_device(dev));
	if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
		dev_warn(dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

int platform_probe_fail(device *) { return -ENXIO; }

int platform_remove_wrapper(device *dev)
{
	platform_driver_desc *drv = to_platform_driver(dev->driver);
	return drv->remove(to_platform_device(dev));
}

void platform_shutdown_wrapper(device *dev)
{
	platform_driver_desc *drv = to_platform_driver(dev->driver);
	drv->shutdown(to_platform_device(dev));
}

}  // namespace

bus_type platform_bus_type = {
	.name = "platform",
	.dev_name = nullptr,
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = nullptr,
	.dev_groups = platform_dev_groups,
	.drv_groups = nullptr,
	.match = platform_bus_match,
	.uevent = platform_bus_uevent,
	.probe = nullptr,
	.remove = nullptr,
	.shutdown = nullptr,
	.online = nullptr,
	.offline = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = &platform_dev_pm_ops,
	.iommu_ops = nullptr,
	.p = nullptr,
};

device platform_bus;

// ---- Devices ------------------------------------------------------------------------------

platform_device *platform_device_alloc(const char *name, int id)
{
	size_t len = strlen(name);
	platform_device_object *pa =
		static_cast<platform_device_object *>(kzalloc(sizeof(*pa) + len + 1, GFP_KERNEL));
	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len + 1);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_device_free;
	platform_device_arch_hook(&pa->pdev);
	return &pa->pdev;
}

int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num)
{
	resource *r = nullptr;
	if (res) {
		r = static_cast<resource *>(kmemdup(res, sizeof(resource) * num, GFP_KERNEL));
		if (!r)
			return -ENOMEM;
	}
	kfree(pdev->resources);
	pdev->resources = r;
	pdev->num_resources = num;
	return 0;
}

int platform_device_add_data(platform_device *pdev, const void *data, size_t size)
{
	void *d = nullptr;
	if (data) {
		d = kmemdup(data, size, GFP_KERNEL);
		if (!d)
			return -ENOMEM;
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = d;
	return 0;
}

int platform_device_add(platform_device *pdev)
{
	if (!pdev)
		return -EINVAL;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;

	int ret;
	u32 i;
	switch (pdev->id) {
	default:
		dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
		break;
	case PLATFORM_DEVID_NONE:
		dev_set_name(&pdev->dev, "%s", pdev->name);
		break;
	case PLATFORM_DEVID_AUTO:
		// The automatic ids have a name space of their own (".auto"),
		// apart from the fixed ones.
		ret = ida_simple_get(&platform_devid_allocator, 0, 0, GFP_KERNEL);
		if (ret < 0)
			goto err_out;
		pdev->id = ret;
		pdev->id_auto = true;
		dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
		break;
	}

	for (i = 0; i < pdev->num_resources; i++) {
		resource *r = &pdev->resources[i];
		if (!r->name)
			r->name = dev_name(&pdev->dev);
		resource *p = r->parent;
		if (!p) {
			if ((r->flags & IORESOURCE_TYPE_BITS) == IORESOURCE_MEM)
				p = &iomem_resource;
			else if ((r->flags & IORESOURCE_TYPE_BITS) == IORESOURCE_IO)
				p = &ioport_resource;
		}
		// Interrupts are not claimed in a tree.
		if (p && resource_insert_or_busy(p, r)) {
			dev_err(&pdev->dev, "failed to claim resource %d\n", i);
			ret = -EBUSY;
			goto failed;
		}
	}

	ret = device_add(&pdev->dev);
	if (ret == 0)
		return ret;

failed:
	if (pdev->id_auto) {
		ida_simple_remove(&platform_devid_allocator, static_cast<unsigned int>(pdev->id));
		pdev->id = PLATFORM_DEVID_AUTO;
	}
	// The resources claimed before the failing one (all of them when the
	// device add failed).
	while (i-- > 0)
		platform_resource_release(&pdev->resources[i]);
err_out:
	return ret;
}

int platform_device_register(platform_device *pdev)
{
	device_initialize(&pdev->dev);
	platform_device_arch_hook(pdev);
	return platform_device_add(pdev);
}

void platform_device_del(platform_device *pdev)
{
	if (!pdev)
		return;
	device_del(&pdev->dev);
	if (pdev->id_auto) {
		ida_simple_remove(&platform_devid_allocator, static_cast<unsigned int>(pdev->id));
		pdev->id = PLATFORM_DEVID_AUTO;
	}
	for (u32 i = 0; i < pdev->num_resources; i++)
		platform_resource_release(&pdev->resources[i]);
}

void platform_device_put(platform_device *pdev)
{
	if (pdev)
		put_device(&pdev->dev);
}

void platform_device_unregister(platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}

platform_device *platform_device_register_full(const platform_device_template *info)
{
	platform_device *pdev = platform_device_alloc(info->name, info->id);
	if (!pdev)
		return ERR_PTR<platform_device>(-ENOMEM);
	int ret = 0;
	pdev->dev.parent = info->parent;
	pdev->dev.fwnode = info->fwnode;
	if (info->dma_mask) {
		// Not freed with the device: a device that was added keeps it.
		pdev->dev.dma_mask = static_cast<u64 *>(kmalloc(sizeof(u64), GFP_KERNEL));
		if (!pdev->dev.dma_mask) {
			ret = -ENOMEM;
			goto err;
		}
		*pdev->dev.dma_mask = info->dma_mask;
		pdev->dev.coherent_dma_mask = info->dma_mask;
	}
	ret = platform_device_add_resources(pdev, info->res, info->num_res);
	if (!ret)
		ret = platform_device_add_data(pdev, info->data, info->size_data);
	if (!ret)
		ret = platform_device_add(pdev);
	if (!ret)
		return pdev;
err:
	kfree(pdev->dev.dma_mask);
	platform_device_put(pdev);
	return ERR_PTR<platform_device>(ret);
}

int platform_add_devices(platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		int ret = platform_device_register(devs[i]);
		if (ret) {
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			return ret;
		}
	}
	return 0;
}

// ---- Drivers ------------------------------------------------------------------------------

int __platform_driver_register(platform_driver_desc *drv, module *owner)
{
	drv->driver.owner = owner;
	drv->driver.bus = &platform_bus_type;
	if (drv->probe)
		drv->driver.probe = platform_probe_wrapper;
	if (drv->remove)
		drv->driver.remove = platform_remove_wrapper;
	if (drv->shutdown)
		drv->driver.shutdown = platform_shutdown_wrapper;
	return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver_desc *drv) { driver_unregister(&drv->driver); }

int __platform_driver_probe(platform_driver_desc *drv, int (*probe)(platform_device *), module *owner)
{
	// Only devices that exist now can bind: a deferral would never be
	// retried, and binding later through sysfs is not offered.
	drv->prevent_deferred_probe = true;
	drv->driver.suppress_bind_attrs = true;
	drv->probe = probe;
	int retval = __platform_driver_register(drv, owner);
	int code = retval;

	drv->probe = nullptr;
	if (code == 0 && list_empty(&drv->driver.p->klist_devices.nodes))
		code = -ENODEV;
	// Later devices cannot bind to it.
	drv->driver.probe = platform_probe_fail;
	if (code != retval)
		platform_driver_unregister(drv);
	return code;
}

platform_device *__platform_create_bundle(platform_driver_desc *driver, int (*probe)(platform_device *),
					  const resource *res, unsigned int n_res, const void *data, size_t size,
					  module *owner)
{
	int error;
	platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
	if (!pdev) {
		error = -ENOMEM;
		goto err_out;
	}
	error = platform_device_add_resources(pdev, res, n_res);
	if (error)
		goto err_pdev_put;
	error = platform_device_add_data(pdev, data, size);
	if (error)
		goto err_pdev_put;
	error = platform_device_add(pdev);
	if (error)
		goto err_pdev_put;
	error = __platform_driver_probe(driver, probe, owner);
	if (error)
		goto err_pdev_del;
	return pdev;

err_pdev_del:
	platform_device_del(pdev);
err_pdev_put:
	platform_device_put(pdev);
err_out:
	return ERR_PTR<platform_device>(error);
}

// ---- Resource lookups ---------------------------------------------------------------------------

resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		resource *r = &dev->resources[i];
		if (type == (r->flags & IORESOURCE_TYPE_BITS) && num-- == 0)
			return r;
	}
	return nullptr;
}

resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		resource *r = &dev->resources[i];
		if (!r->name)
			continue;
		if (type == (r->flags & IORESOURCE_TYPE_BITS) && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}

int platform_get_irq(platform_device *dev, unsigned int num)
{
	resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
	if (!r)
		return -ENXIO;
	// The low flag byte carries the trigger the board wants.
	if ((r->flags & 0xff) && irq_get_irq_data(r->start))
		irq_set_irq_type(r->start, r->flags & 0xf);
	return static_cast<int>(r->start);
}

int platform_get_irq_byname(platform_device *dev, const char *name)
{
	resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
	return r ? static_cast<int>(r->start) : -ENXIO;
}

u64 dma_get_required_mask(device *)
{
	u64 last = static_cast<u64>(max_pfn - 1) << 12;
	u32 low = static_cast<u32>(last);
	u32 high = static_cast<u32>(last >> 32);
	if (!high) {
		if (!low)
			return 0xffffffffull;
		// The smallest all-ones value covering the highest set bit.
		return (1ull << (32 - __builtin_clz(low))) - 1;
	}
	u64 high_mask = (1ull << (32 - __builtin_clz(high))) - 1;
	return (high_mask << 32) | 0xffffffffull;
}

// ---- Start-up ---------------------------------------------------------------------------

int platform_bus_setup()
{
	early_platform_cleanup();
	platform_bus.init_name = "platform";
	int error = device_register(&platform_bus);
	if (error)
		return error;
	error = bus_register(&platform_bus_type);
	if (error)
		device_unregister(&platform_bus);
	return error;
}

}  // namespace quarn
