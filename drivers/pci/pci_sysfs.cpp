// The sysfs files of PCI functions, of "pci_bus" devices and of the bus
// type. For now: the driver_override file that binding reads.
#include "pci_internal.h"

#include "vsprintf.h"

namespace quarn {

namespace {

long driver_override_show(device *dev, device_attr *, char *buf)
{
	const char *o = to_pci_dev(dev)->driver_override;
	return snprintf(buf, 4096, "%s\n", o ? o : "(null)");
}

long driver_override_store(device *dev, device_attr *, const char *buf, size_t count)
{
	return driver_set_override(&to_pci_dev(dev)->driver_override, buf, count);
}

device_attr dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show, driver_override_store};

sysfs_attr *pci_dev_attrs[] = {&dev_attr_driver_override.attr, nullptr};
const sysfs_attr_group pci_dev_group = {nullptr, nullptr, pci_dev_attrs, nullptr};

}  // namespace

const sysfs_attr_group *pci_dev_groups[] = {&pci_dev_group, nullptr};
const sysfs_attr_group *pci_bus_groups[] = {nullptr};
const sysfs_attr_group *pci_bus_type_groups[] = {nullptr};

}  // namespace quarn
