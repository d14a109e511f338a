// Small services around a function's interrupt and its Vital Product Data:
// the report of an interrupt that never arrives, the Interrupt Line
// write-back, and the tag and keyword search in a VPD image.
#include "errno.h"
#include "pci_internal.h"
#include "string.h"

namespace quarn {

int pci_lost_interrupt(pci_dev *dev)
{
	// A function on a root bus has the host bridge's device as its parent;
	// the ids shown are then the host bridge's own, which has no pci_dev.
	pci_dev *bridge = pci_upstream_bridge(dev);
	dev_err(&dev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n",
		dev->dev.parent ? dev_name(dev->dev.parent) : "(none)", bridge ? bridge->vendor : 0,
		bridge ? bridge->device : 0);
	dev_err(&dev->dev, "%s\n", "unknown cause (not MSI or ACPI)");
	dev_err(&dev->dev, "Please report to the Quarn maintainers with the boot log and lspci -vvv output\n");
	return 0;
}

// The device does not use the register; its driver reads it back.
void pci_write_irq_line(pci_dev *dev, unsigned int irq)
{
	pci_write_config_byte(dev, PCI_INTERRUPT_LINE, static_cast<u8>(irq));
}

int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt)
{
	unsigned int i = off;
	while (i < len) {
		u8 tag = buf[i];
		if (tag & 0x80) {
			// A large resource: the tag byte and a 16-bit length.
			if (i + 3 > len)
				break;
			if (tag == rdt)
				return static_cast<int>(i);
			i += 3 + (buf[i + 1] | static_cast<unsigned int>(buf[i + 2]) << 8);
		} else {
			u8 name = tag & ~7;
			if (name == rdt)
				return static_cast<int>(i);
			if (name == PCI_VPD_STIN_END)
				break;
			i += 1 + (tag & 7);
		}
	}
	return -ENOENT;
}

int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw)
{
	for (unsigned int i = off; i + 3 <= off + len; i += 3 + buf[i + 2]) {
		if (buf[i] == kw[0] && buf[i + 1] == kw[1])
			return static_cast<int>(i);
	}
	return -ENOENT;
}

}  // namespace quarn
