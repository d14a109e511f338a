// Finding buses and functions: by number, by slot, by ids and by class.
// Functions come in the order they were added to the bus type, each with
// a reference; the "get" iterators drop the one of the device they start
// from.
#include "pci_internal.h"

namespace quarn {

namespace {

pci_bus *pci_do_find_bus(pci_bus *bus, int busnr)
{
	if (bus->number == busnr)
		return bus;
	pci_bus *tmp;
	list_for_each_entry(tmp, &bus->child_buses, bus_node) {
		if (pci_bus *child = pci_do_find_bus(tmp, busnr))
			return child;
	}
	return nullptr;
}

int match_pci_dev_by_id(device *dev, void *data)
{
	return pci_match_one_device(static_cast<const pci_id_entry *>(data), to_pci_dev(dev));
}

pci_dev *pci_get_dev_by_id(const pci_id_entry *id, pci_dev *from)
{
	device *dev = bus_find_device(&pci_bus_type, from ? &from->dev : nullptr, const_cast<pci_id_entry *>(id),
				      match_pci_dev_by_id);
	pci_dev_put(from);
	return dev ? to_pci_dev(dev) : nullptr;
}

}  // namespace

pci_bus *pci_find_next_bus(const pci_bus *from)
{
	pci_bus *b = nullptr;
	down_read(&pci_bus_sem);
	list_link *n = from ? from->bus_node.next : pci_root_buses.next;
	if (n != &pci_root_buses)
		b = container_of(n, &pci_bus::bus_node);
	up_read(&pci_bus_sem);
	return b;
}

pci_bus *pci_find_bus(int domain, int busnr)
{
	pci_bus *bus = nullptr;
	while ((bus = pci_find_next_bus(bus))) {
		if (pci_domain_nr(bus) != domain)
			continue;
		if (pci_bus *found = pci_do_find_bus(bus, busnr))
			return found;
	}
	return nullptr;
}

pci_dev *pci_get_slot(pci_bus *bus, unsigned int dev_fn)
{
	pci_dev *found = nullptr, *dev;
	down_read(&pci_bus_sem);
	list_for_each_entry(dev, &bus->devices, bus_link) {
		if (dev->dev_fn == dev_fn) {
			found = pci_dev_get(dev);
			break;
		}
	}
	up_read(&pci_bus_sem);
	return found;
}

pci_dev *pci_get_subsys(u32 vendor, u32 device, u32 ss_vendor, u32 ss_device, pci_dev *from)
{
	pci_id_entry id = {vendor, device, ss_vendor, ss_device, 0, 0, 0};
	return pci_get_dev_by_id(&id, from);
}

pci_dev *pci_get_device(u32 vendor, u32 device, pci_dev *from)
{
	return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

pci_dev *pci_get_class(u32 class_code, pci_dev *from)
{
	pci_id_entry id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_code, PCI_ANY_ID, 0};
	return pci_get_dev_by_id(&id, from);
}

pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int dev_fn)
{
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->dev_fn == dev_fn)
			return dev;
	}
	return nullptr;
}

int pci_dev_present(const pci_id_entry *ids)
{
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
		if (pci_dev *found = pci_get_dev_by_id(ids, nullptr)) {
			pci_dev_put(found);
			return 1;
		}
	}
	return 0;
}

}  // namespace quarn
