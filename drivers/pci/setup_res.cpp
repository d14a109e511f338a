// One resource of one device: claiming the address a BAR holds, placing a
// resource in the windows of its bus (and of the buses above a
// subtractive-decode bridge), growing an assigned one, and writing the
// bus address back into its register.
//
// Process context (boot, rescan, driver enabling).
#include "pci_internal.h"

#include "errno.h"

namespace quarn {

u32 pci_resource_alignment(pci_dev *dev, resource *res)
{
	if ((dev->class_code >> 8) == PCI_CLASS_BRIDGE_CARDBUS) {
		if (res->flags & IORESOURCE_IO)
			return pci_cardbus_io_size;
		if (res->flags & IORESOURCE_MEM)
			return pci_cardbus_mem_size;
		return 0;
	}
	return resource_required_alignment(res);
}

namespace {

int place_on_bus(pci_bus *bus, pci_dev *dev, int resno, u32 size, u32 min, u32 align)
{
	resource *res = &dev->resource[resno];
	// Only windows with the same prefetch and 64-bit bits first; a 64-bit
	// prefetchable resource may then go into a 32-bit prefetchable
	// window, and anything prefetchable or 64-bit into any memory window.
	int ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH | IORESOURCE_MEM_64,
					 pci_host_align_resource, dev);
	if (ret == 0)
		return 0;
	if ((res->flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) == (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) {
		ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH, pci_host_align_resource,
					     dev);
		if (ret == 0)
			return 0;
	}
	if (res->flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64))
		ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pci_host_align_resource, dev);
	return ret;
}

int pci_place_resource(pci_dev *dev, int resno, u32 size, u32 align)
{
	resource *res = &dev->resource[resno];
	u32 min = (res->flags & IORESOURCE_IO) ? PCIBIOS_MIN_IO : PCIBIOS_MIN_MEM;
	pci_bus *bus = dev->bus;
	int ret;
	while ((ret = place_on_bus(bus, dev, resno, size, min, align))) {
		if (!bus->parent || !bus->bridge_dev->subtractive)
			break;
		bus = bus->parent;
	}
	return ret;
}

}  // namespace

int pci_claim_resource(pci_dev *dev, int resno)
{
	resource *res = &dev->resource[resno];
	if (res->flags & IORESOURCE_UNSET) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: no address assigned\n", resno, res);
		return -EINVAL;
	}
	resource *root = pci_find_parent_resource(dev, res);
	if (!root) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: no compatible bridge window\n", resno, res);
		res->flags |= IORESOURCE_UNSET;
		return -EINVAL;
	}
	resource *conflict = resource_request_get_conflict(root, res);
	if (conflict) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: address conflict with %s %pR\n", resno, res,
			 conflict->name, conflict);
		res->flags |= IORESOURCE_UNSET;
		return -EBUSY;
	}
	return 0;
}

int pci_assign_resource(pci_dev *dev, int resno)
{
	resource *res = &dev->resource[resno];
	res->flags |= IORESOURCE_UNSET;
	u32 align = pci_resource_alignment(dev, res);
	if (!align) {
		dev_info(&dev->dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
		return -EINVAL;
	}
	int ret = pci_place_resource(dev, resno, resource_size(res), align);
	if (ret < 0) {
		dev_info(&dev->dev, "BAR %d: no space for %pR\n", resno, res);
		// The firmware has no address to offer on this board.
		dev_info(&dev->dev, "BAR %d: failed to assign %pR\n", resno, res);
		return ret;
	}
	res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
	dev_info(&dev->dev, "BAR %d: assigned %pR\n", resno, res);
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_write_bar(dev, resno);
	return 0;
}

int pci_reassign_resource_grow(pci_dev *dev, int resno, u32 addsize, u32 min_align)
{
	resource *res = &dev->resource[resno];
	u32 flags = res->flags;
	res->flags |= IORESOURCE_UNSET;
	if (!res->parent) {
		dev_info(&dev->dev, "BAR %d: can't reassign an unassigned resource %pR\n", resno, res);
		return -EINVAL;
	}
	int ret = pci_place_resource(dev, resno, resource_size(res) + addsize, min_align);
	if (ret) {
		res->flags = flags;
		dev_info(&dev->dev, "BAR %d: %pR (failed to expand by %#llx)\n", resno, res,
			 static_cast<unsigned long long>(addsize));
		return ret;
	}
	res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
	dev_info(&dev->dev, "BAR %d: reassigned %pR (expanded by %#llx)\n", resno, res,
		 static_cast<unsigned long long>(addsize));
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_write_bar(dev, resno);
	return 0;
}

void pci_write_bar(pci_dev *dev, int resno)
{
	resource *res = &dev->resource[resno];
	if (!res->flags || (res->flags & (IORESOURCE_UNSET | IORESOURCE_PCI_FIXED)))
		return;
	pci_bus_region region;
	pcibios_resource_to_bus(dev->bus, &region, res);
	u32 value = region.start | (res->flags & 0xf);
	u32 mask = (res->flags & IORESOURCE_IO) ? PCI_BASE_ADDRESS_IO_MASK : PCI_BASE_ADDRESS_MEM_MASK;

	int kind;
	int reg = pci_bar_register(dev, resno, &kind);
	if (!reg)
		return;
	if (kind != pci_bar_unknown) {
		// The ROM's address is only written where decoding stays on.
		if (!(res->flags & IORESOURCE_ROM_ENABLE))
			return;
		value |= PCI_ROM_ADDRESS_ENABLE;
	}

	// A 64-bit BAR is written in two halves: no decoding in between.
	bool is64 = res->flags & IORESOURCE_MEM_64;
	bool disable = is64 && !dev->decode_always_on;
	u16 cmd = 0;
	if (disable) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd & ~PCI_COMMAND_MEMORY));
	}
	u32 check;
	pci_write_config_dword(dev, reg, value);
	pci_read_config_dword(dev, reg, &check);
	if ((value ^ check) & mask)
		dev_err(&dev->dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, value, check);
	if (is64) {
		value = 0;  // the upper half of a 32-bit bus address
		pci_write_config_dword(dev, reg + 4, value);
		pci_read_config_dword(dev, reg + 4, &check);
		if (check != value)
			dev_err(&dev->dev, "BAR %d: error updating (high %#08x != %#08x)\n", resno, value, check);
	}
	if (disable)
		pci_write_config_word(dev, PCI_COMMAND, cmd);
}

void pci_bridge_disable_mem_windows(pci_dev *bridge)
{
	dev_info(&bridge->dev, "disabling bridge mem windows\n");
	pci_write_config_dword(bridge, PCI_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
	pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

}  // namespace quarn
