// The PCI bus's side of the device model: the bus type with its match,
// uevent, probe, remove and shutdown operations; driver registration;
// matching by the static id table, by ids added through "new_id", and by
// a device's driver_override; and the device references.
//
// Match, probe and remove run under the device lock of the driver core.
#include "pci_internal.h"

#include "errno.h"
#include "kstrtox.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// One id added at run time. The nodes hang on a driver's dynids list, are allocated by
// pci_add_dynid and freed by remove_id_store or pci_free_dynids. pci_match_device hands out a
// pointer to the id inside the node, so that pointer is good only as long as the node.
struct pci_dynamic_id {
	list_link node;
	pci_id_entry id;
};

// What a driver_override match hands the probe.
const pci_id_entry pci_id_any = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0};

// For devices without a driver whose regions someone claimed.
pci_driver_descriptor pci_compat_driver = {.name = "compat"};

// Picks the entry handed to the probe, or null for no match. A driver_override naming another
// driver rules this one out at once; otherwise ids added at run time are tried before the static
// table.
const pci_id_entry *pci_match_device(pci_driver_descriptor *drv, pci_dev *dev)
{
	if (dev->driver_override && strcmp(dev->driver_override, drv->name))
		return nullptr;
	pci_dynamic_id *dynid;
	list_for_each_entry(dynid, &drv->dynids, node) {
		if (pci_match_one_device(&dynid->id, dev))
			return &dynid->id;
	}
	if (const pci_id_entry *id = pci_match_id(drv->id_table, dev))
		return id;
	// The catch-all comes last, so that a real entry with its driver_data wins when there is one.
	return dev->driver_override ? &pci_id_any : nullptr;
}

int pci_bus_match(device *dev, driver_descriptor *drv)
{
	pci_dev *pdev = to_pci_dev(dev);
	// Without may_bind a device matches no driver, whatever its ids or its override say.
	if (!pdev->may_bind)
		return 0;
	return pci_match_device(to_pci_driver(drv), pdev) ? 1 : 0;
}

int pci_device_probe(device *dev)
{
	// This reference lasts as long as the binding: a return of 0 keeps it for pci_device_remove to
	// drop, and the error paths below drop it themselves.
	pci_dev *pdev = pci_dev_get(to_pci_dev(dev));
	pci_driver_descriptor *drv = to_pci_driver(dev->driver);
	if (pdev->driver || !drv->probe)
		return 0;
	const pci_id_entry *id = pci_match_device(drv, pdev);
	if (!id) {
		pci_dev_put(pdev);
		return -ENODEV;
	}
	// Set before the probe runs, so that code called from the probe already finds the driver here;
	// a failed probe clears it again.
	pdev->driver = drv;
	int rc = drv->probe(pdev, id);
	// A positive result, say 1, draws a warning and becomes 0, so the device counts as bound.
	if (rc > 0) {
		dev_warn(dev, "Driver probe function unexpectedly returned %d\n", rc);
		rc = 0;
	}
	if (rc < 0) {
		pdev->driver = nullptr;
		pci_dev_put(pdev);
	}
	return rc;
}

int pci_device_remove(device *dev)
{
	pci_dev *pdev = to_pci_dev(dev);
	// The driver is null here when pci_device_probe returned early for a driver without a probe;
	// the reference it took must still be dropped below.
	if (pci_driver_descriptor *drv = pdev->driver) {
		if (drv->remove)
			drv->remove(pdev);
		pdev->driver = nullptr;
	}
	// The state may change before the next driver loads.
	if (pdev->power_state == PCI_D0)
		pdev->power_state = PCI_POWER_UNKNOWN;
	pci_dev_put(pdev);
	return 0;
}

void pci_device_shutdown(device *dev)
{
	pci_dev *pdev = to_pci_dev(dev);
	if (pdev->driver && pdev->driver->shutdown)
		pdev->driver->shutdown(pdev);
}

int pci_uevent(device *dev, uevent_env_buffer *env)
{
	if (!dev)
		return -ENODEV;
	pci_dev *pdev = to_pci_dev(dev);
	// The chain stops at the first variable that does not fit. A class code of 0x020000 appears as
	// "PCI_CLASS=20000" and as "bc02sc00i00" in MODALIAS, whose value must stay the same text as
	// modalias_show prints.
	if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_code) ||
	    add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device) ||
	    add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device) ||
	    add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)) ||
	    add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor, pdev->device,
			   pdev->subsystem_vendor, pdev->subsystem_device, static_cast<u8>(pdev->class_code >> 16),
			   static_cast<u8>(pdev->class_code >> 8), static_cast<u8>(pdev->class_code)))
		return -ENOMEM;
	return 0;
}

void pci_free_dynids(pci_driver_descriptor *drv)
{
	// Takes the head until the list is empty, unlinking each node before it is freed so that the
	// list stays whole throughout.
	while (!list_empty(&drv->dynids)) {
		pci_dynamic_id *d = container_of(drv->dynids.next, &pci_dynamic_id::node);
		list_del(&d->node);
		kfree(d);
	}
}

// ---- new_id and remove_id ------------------------------------------------------------------

long new_id_store(driver_descriptor *driver, const char *buf, size_t count)
{
	pci_driver_descriptor *pdrv = to_pci_driver(driver);
	// Fields left out of the line keep these defaults: any subvendor, any subdevice, and a zero
	// class_mask that lets every class through. "1234 5678" therefore sets just vendor and device.
	u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_code = 0, class_mask = 0;
	unsigned long driver_data = 0;
	int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice, &class_code,
			    &class_mask, &driver_data);
	if (fields < 2)
		return -EINVAL;
	// A line with all seven fields skips this check, so it can give a device of the static table
	// other driver data; pci_match_device finds the dynamic entry first.
	if (fields != 7) {
		// An id the static table already matches is no news.
		pci_dev *pdev = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
		if (!pdev)
			return -ENOMEM;
		// A scratch device carries the ids through the normal matching. The casts turn an omitted
		// subvendor into 0xffff, so a static entry that asks for one particular subvendor does not
		// make the id known.
		pdev->vendor = static_cast<u16>(vendor);
		pdev->device = static_cast<u16>(device);
		pdev->subsystem_vendor = static_cast<u16>(subvendor);
		pdev->subsystem_device = static_cast<u16>(subdevice);
		pdev->class_code = class_code;
		bool known = pci_match_id(pdrv->id_table, pdev) != nullptr;
		kfree(pdev);
		if (known)
			return -EEXIST;
	}
	// Driver data must be something the driver already knows.
	if (const pci_id_entry *ids = pdrv->id_table) {
		bool found = false;
		// Same end test as in pci_match_id. With driver_data left out, 0 is looked for, so the
		// line is refused when no static entry carries 0.
		for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
			if (driver_data == ids->driver_data) {
				found = true;
				break;
			}
		if (!found)
			return -EINVAL;
	}
	int ret = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_code, class_mask, driver_data);
	if (ret)
		return ret;
	return static_cast<long>(count);
}

long remove_id_store(driver_descriptor *driver, const char *buf, size_t count)
{
	pci_driver_descriptor *pdrv = to_pci_driver(driver);
	u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_code = 0, class_mask = 0;
	int fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_code, &class_mask);
	if (fields < 2)
		return -EINVAL;
	pci_dynamic_id *d;
	list_for_each_entry(d, &pdrv->dynids, node) {
		const pci_id_entry &id = d->id;
		// Vendor and device must be equal as numbers, so PCI_ANY_ID is no wildcard for them here.
		// The class is compared under the mask from the input, not the one stored in the entry.
		if (id.vendor == vendor && id.device == device && (subvendor == PCI_ANY_ID || id.subvendor == subvendor) &&
		    (subdevice == PCI_ANY_ID || id.subdevice == subdevice) && !((id.class_code ^ class_code) & class_mask)) {
			// Only the first matching entry goes. The walk has to end here, since its cursor is
			// freed.
			list_del(&d->node);
			kfree(d);
			return static_cast<long>(count);
		}
	}
	return -ENODEV;
}

driver_attr driver_attr_new_id = {{"new_id", 0200}, nullptr, new_id_store};
driver_attr driver_attr_remove_id = {{"remove_id", 0200}, nullptr, remove_id_store};
sysfs_attr *pci_drv_attrs[] = {&driver_attr_new_id.attr, &driver_attr_remove_id.attr, nullptr};
const sysfs_attr_group pci_drv_group = {nullptr, nullptr, pci_drv_attrs, nullptr};
const sysfs_attr_group *pci_drv_groups_list[] = {&pci_drv_group, nullptr};

}  // namespace

bool pci_match_one_device(const pci_id_entry *id, const pci_dev *dev)
{
	// The class is compared only in the bits of the mask: class 0x030000 with mask 0xff0000
	// accepts a device of class 0x030200, because the differing bits 0x000200 are masked away.
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
	       !((id->class_code ^ dev->class_code) & id->class_mask);
}

const pci_id_entry *pci_match_id(const pci_id_entry *ids, const pci_dev *dev)
{
	if (!ids)
		return nullptr;
	// A table must end with an entry whose vendor, subvendor and class_mask are all zero; the
	// device field alone does not keep the walk going.
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
		if (pci_match_one_device(ids, dev))
			return ids;
	return nullptr;
}

int pci_add_dynid(pci_driver_descriptor *drv, u32 vendor, u32 device, u32 subvendor, u32 subdevice, u32 class_code,
		  u32 class_mask, unsigned long driver_data)
{
	pci_dynamic_id *d = static_cast<pci_dynamic_id *>(kzalloc(sizeof(pci_dynamic_id), GFP_KERNEL));
	if (!d)
		return -ENOMEM;
	d->id = {vendor, device, subvendor, subdevice, class_code, class_mask, driver_data};
	// Queued before driver_attach, whose matching of the devices already present has to see the
	// new id.
	list_add_tail(&d->node, &drv->dynids);
	if (!drv->driver.bus)
		return -EINVAL;
	int ret = driver_attach(&drv->driver);
	return ret < 0 ? ret : 0;
}

int __pci_register_driver(pci_driver_descriptor *drv, module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	// The list must be valid before driver_register, which may match and probe present devices at
	// once and so walk it.
	INIT_LIST_HEAD(&drv->dynids);
	return driver_register(&drv->driver);
}

void pci_unregister_driver(pci_driver_descriptor *drv)
{
	// Unregistering comes first, because matching and the driver's probe may use the dynamic ids
	// until the driver is gone from the bus.
	driver_unregister(&drv->driver);
	pci_free_dynids(drv);
}

pci_dev *pci_dev_get(pci_dev *dev)
{
	// Null passes through, so a lookup result can be handed in unchecked. Each reference taken
	// needs one pci_dev_put.
	if (dev)
		get_device(&dev->dev);
	return dev;
}

void pci_dev_put(pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}

pci_driver_descriptor *pci_dev_driver(const pci_dev *dev)
{
	if (dev->driver)
		return dev->driver;
	// Without a bound driver, a busy BAR or ROM still means that someone uses the device, and the
	// placeholder tells the caller so. The windows of a bridge are not looked at.
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & IORESOURCE_BUSY)
			return &pci_compat_driver;
	return nullptr;
}

bus_type pci_bus_type = {
	.name = "pci",
	.bus_groups = pci_bus_type_groups,
	.dev_groups = pci_dev_groups,
	.drv_groups = pci_drv_groups_list,
	.match = pci_bus_match,
	.uevent = pci_uevent,
	.probe = pci_device_probe,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
};

}  // namespace quarn
