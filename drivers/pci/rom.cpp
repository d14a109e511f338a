// Expansion ROMs: enabling their decoding, mapping them with the size of
// their images, and copies a platform supplies or the core made.
#include "errno.h"
#include "io.h"
#include "pci_internal.h"
#include "slab.h"

namespace quarn {

namespace {

constexpr unsigned long IOREMAP_UNCACHED = 0x200;

// The bytes the ROM's images cover, walking the chain of image headers;
// never more than the window. A first byte other than 0x55 is reported.
size_t pci_get_rom_size(pci_dev *dev, void *rom, size_t size)
{
	u8 *image = static_cast<u8 *>(rom);
	u8 *end = image + size;
	while (image + 0x1A <= end) {
		if (ioread8(image) != 0x55) {
			dev_err(&dev->dev, "Invalid ROM contents\n");
			break;
		}
		if (ioread8(image + 1) != 0xAA)
			break;
		u8 *pds = image + ioread16(image + 0x18);
		if (pds + 0x16 > end || ioread8(pds) != 'P' || ioread8(pds + 1) != 'C' || ioread8(pds + 2) != 'I' ||
		    ioread8(pds + 3) != 'R')
			break;
		bool last = ioread8(pds + 21) & 0x80;
		u16 length = ioread16(pds + 16);
		image += length * 512;
		if (!length || last)
			break;
	}
	size_t covered = static_cast<size_t>(image - static_cast<u8 *>(rom));
	return covered < size ? covered : size;
}

bool rom_is_copy(const resource *res) { return res->flags & (IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY); }

}  // namespace

int pci_enable_rom(pci_dev *dev)
{
	resource *res = &dev->resource[PCI_ROM_RESOURCE];
	if (!res->flags)
		return -1;
	pci_bus_region region;
	pcibios_resource_to_bus(dev->bus, &region, res);
	u32 rom_addr;
	pci_read_config_dword(dev, dev->rom_bar_reg, &rom_addr);
	rom_addr &= ~PCI_ROM_ADDRESS_MASK;
	rom_addr |= region.start | PCI_ROM_ADDRESS_ENABLE;
	pci_write_config_dword(dev, dev->rom_bar_reg, rom_addr);
	return 0;
}

void pci_disable_rom(pci_dev *dev)
{
	u32 rom_addr;
	pci_read_config_dword(dev, dev->rom_bar_reg, &rom_addr);
	rom_addr &= ~PCI_ROM_ADDRESS_ENABLE;
	pci_write_config_dword(dev, dev->rom_bar_reg, rom_addr);
}

void *pci_map_rom(pci_dev *dev, size_t *size)
{
	resource *res = &dev->resource[PCI_ROM_RESOURCE];
	u32 start;
	if (res->flags & IORESOURCE_ROM_SHADOW) {
		start = 0xC0000;
		*size = 0x20000;
	} else {
		if (rom_is_copy(res)) {
			*size = pci_resource_len(dev, PCI_ROM_RESOURCE);
			return reinterpret_cast<void *>(static_cast<uintptr_t>(res->start));
		}
		if (!res->parent && pci_assign_resource(dev, PCI_ROM_RESOURCE))
			return nullptr;
		start = res->start;
		*size = pci_resource_len(dev, PCI_ROM_RESOURCE);
		if (!*size)
			return nullptr;
		if (pci_enable_rom(dev))
			return nullptr;
	}
	void *rom = __ioremap(start, *size, IOREMAP_UNCACHED);
	if (!rom) {
		if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW | IORESOURCE_ROM_COPY)))
			pci_disable_rom(dev);
		return nullptr;
	}
	*size = pci_get_rom_size(dev, rom, *size);
	return rom;
}

void pci_unmap_rom(pci_dev *dev, void *rom)
{
	resource *res = &dev->resource[PCI_ROM_RESOURCE];
	if (rom_is_copy(res))
		return;
	__iounmap(rom);
	if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
		pci_disable_rom(dev);
}

void *pci_platform_rom(pci_dev *dev, size_t *size)
{
	if (!dev->platform_rom || !dev->platform_rom_len)
		return nullptr;
	*size = dev->platform_rom_len;
	return reinterpret_cast<void *>(static_cast<uintptr_t>(dev->platform_rom + 0x80000000u));
}

void pci_rom_copy_free(pci_dev *dev)
{
	resource *res = &dev->resource[PCI_ROM_RESOURCE];
	if (!(res->flags & IORESOURCE_ROM_COPY))
		return;
	kfree(reinterpret_cast<void *>(static_cast<uintptr_t>(res->start)));
	res->flags |= IORESOURCE_UNSET;
	res->flags &= ~IORESOURCE_ROM_COPY;
	res->start = 0;
	res->end = 0;
}

}  // namespace quarn
