// Mapped I/O addresses for port numbers and PCI BARs, and the managed
// variants whose mappings are undone with their device's resources.
#include "device.h"
#include "err.h"
#include "errno.h"
#include "io.h"
#include "panic.h"
#include "pci.h"
#include "printk.h"
#include "vsprintf.h"

namespace quarn {

void *ioport_map(unsigned long port, unsigned int)
{
	if (port >= 0x10000)
		return nullptr;
	return reinterpret_cast<void *>(mips_io_port_base + port);
}

void ioport_unmap(void *) {}

void *mips_pci_ioport_map(pci_dev *dev, unsigned long port, unsigned int)
{
	pci_host_controller *ctrl = dev->bus->host_data;
	unsigned long base = ctrl->io_map_base;
	if (base)
		return reinterpret_cast<void *>(base + port);

	// Only a broken host set-up gets here: ports of different domains
	// would land on one another.
	pci_bus *bus = dev->bus;
	while (bus->parent)
		bus = bus->parent;
	ctrl->io_map_base = base = mips_io_port_base;
	char name[8];
	snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
	printk(KERN_WARNING "io_map_base of root PCI bus %s unset.  Trying to continue but you better\n"
			    "fix this issue or report it to the kernel's maintainers or your vendor.\n",
	       name);
	panic("To avoid data corruption io_map_base MUST be set with multiple PCI domains.");
}

void *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen)
{
	u32 start = pci_resource_start(dev, bar), len = pci_resource_len(dev, bar);
	u32 flags = pci_resource_flags(dev, bar);
	if (len <= offset || !start)
		return nullptr;
	len -= offset;
	start += offset;
	if (maxlen && len > maxlen)
		len = maxlen;
	if (flags & IORESOURCE_IO)
		return mips_pci_ioport_map(dev, start, len);
	if (flags & IORESOURCE_MEM)
		return __ioremap(start, len, 0x200);
	return nullptr;
}

void *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen) { return pci_iomap_range(dev, bar, 0, maxlen); }

void pci_iounmap(pci_dev *, void *addr) { __iounmap(addr); }

// ---- Managed mappings -----------------------------------------------------------------

namespace {

void devm_ioremap_release_mapping(device *, void *res) { __iounmap(*static_cast<void **>(res)); }
void devm_ioport_release_mapping(device *, void *res) { ioport_unmap(*static_cast<void **>(res)); }

int devm_iomap_match_address(device *, void *res, void *match_data)
{
	return *static_cast<void **>(res) == match_data;
}

void *devm_map(device *dev, devres_release_fn release, void *(*map)(u32, unsigned long), u32 where,
	       unsigned long size)
{
	void **ptr = static_cast<void **>(devres_alloc(release, sizeof(void *), GFP_KERNEL));
	if (!ptr)
		return nullptr;
	void *addr = map(where, size);
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

void *uncached_map(u32 phys, unsigned long size) { return __ioremap(phys, size, 0x200); }
void *port_map(u32 port, unsigned long count) { return ioport_map(port, static_cast<unsigned int>(count)); }

}  // namespace

void *devm_ioremap(device *dev, u32 offset, unsigned long size)
{
	return devm_map(dev, devm_ioremap_release_mapping, uncached_map, offset, size);
}
void *devm_ioremap_nocache(device *dev, u32 offset, unsigned long size) { return devm_ioremap(dev, offset, size); }
void *devm_ioremap_wc(device *dev, u32 offset, unsigned long size) { return devm_ioremap(dev, offset, size); }

void devm_iounmap(device *dev, void *addr)
{
	devres_destroy(dev, devm_ioremap_release_mapping, devm_iomap_match_address, addr);
	__iounmap(addr);
}

void *devm_ioport_map(device *dev, unsigned long port, unsigned int count)
{
	return devm_map(dev, devm_ioport_release_mapping, port_map, static_cast<u32>(port), count);
}

void devm_ioport_unmap(device *dev, void *addr)
{
	ioport_unmap(addr);
	devres_destroy(dev, devm_ioport_release_mapping, devm_iomap_match_address, addr);
}

void *devm_ioremap_resource(device *dev, resource *res)
{
	if (!res || resource_type(res) != IORESOURCE_MEM) {
		dev_err(dev, "invalid resource\n");
		return ERR_PTR(-EINVAL);
	}
	u32 size = resource_size(res);
	const char *name = res->name ? res->name : dev_name(dev);
	if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
		dev_err(dev, "can't request region for resource %pR\n", res);
		return ERR_PTR(-EBUSY);
	}
	void *addr = devm_ioremap(dev, res->start, size);
	if (!addr) {
		dev_err(dev, "ioremap failed for resource %pR\n", res);
		__devm_release_region(dev, &iomem_resource, res->start, size);
		return ERR_PTR(-ENOMEM);
	}
	return addr;
}

// ---- A PCI device's BAR mappings ------------------------------------------------------------

namespace {

constexpr int PCIM_IOMAP_MAX = 6;

struct pcim_iomap_devres {
	void *table[PCIM_IOMAP_MAX];
};

void pcim_iomap_release_table(device *gendev, void *res)
{
	pci_dev *dev = to_pci_dev(gendev);
	pcim_iomap_devres *this_res = static_cast<pcim_iomap_devres *>(res);
	for (int i = 0; i < PCIM_IOMAP_MAX; i++)
		if (this_res->table[i])
			pci_iounmap(dev, this_res->table[i]);
}

}  // namespace

void **pcim_iomap_table(pci_dev *pdev)
{
	void *dr = devres_find(&pdev->dev, pcim_iomap_release_table, nullptr, nullptr);
	if (dr)
		return static_cast<pcim_iomap_devres *>(dr)->table;
	void *new_dr = devres_alloc(pcim_iomap_release_table, sizeof(pcim_iomap_devres), GFP_KERNEL);
	if (!new_dr)
		return nullptr;
	// Another caller's table, if one came meanwhile, wins.
	dr = devres_get(&pdev->dev, new_dr, nullptr, nullptr);
	return static_cast<pcim_iomap_devres *>(dr)->table;
}

void *pcim_iomap(pci_dev *pdev, int bar, unsigned long maxlen)
{
	// The table holds BARs 0 to 5; the ROM and bridge windows have no
	// slot in it.
	if (bar < 0 || bar >= PCIM_IOMAP_MAX)
		return nullptr;
	void **tbl = pcim_iomap_table(pdev);
	if (!tbl || tbl[bar])  // a BAR is mapped once
		return nullptr;
	tbl[bar] = pci_iomap(pdev, bar, maxlen);
	return tbl[bar];
}

void pcim_iounmap(pci_dev *pdev, void *addr)
{
	pci_iounmap(pdev, addr);
	void **tbl = pcim_iomap_table(pdev);
	if (!tbl)
		return;
	for (int i = 0; i < PCIM_IOMAP_MAX; i++)
		if (tbl[i] == addr) {
			tbl[i] = nullptr;
			return;
		}
}

int pcim_iomap_regions(pci_dev *pdev, int mask, const char *name)
{
	void **iomap = pcim_iomap_table(pdev);
	if (!iomap)
		return -ENOMEM;
	int i, rc;
	for (i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (!(mask & (1 << i)))
			continue;
		rc = -EINVAL;
		if (!pci_resource_len(pdev, i))
			goto err_inval;
		rc = pci_request_region(pdev, i, name);
		if (rc)
			goto err_inval;
		rc = -ENOMEM;
		if (!pcim_iomap(pdev, i, 0))
			goto err_region;
	}
	return 0;

err_region:
	pci_release_region(pdev, i);
err_inval:
	while (--i >= 0) {
		if (!(mask & (1 << i)))
			continue;
		if (i < PCIM_IOMAP_MAX)
			pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
	return rc;
}

int pcim_iomap_regions_request_all(pci_dev *pdev, int mask, const char *name)
{
	int request_mask = ((1 << 6) - 1) & ~mask;
	int rc = pci_request_selected_regions(pdev, request_mask, name);
	if (rc)
		return rc;
	rc = pcim_iomap_regions(pdev, mask, name);
	if (rc)
		pci_release_selected_regions(pdev, request_mask);
	return rc;
}

void pcim_iounmap_regions(pci_dev *pdev, int mask)
{
	void **iomap = pcim_iomap_table(pdev);
	if (!iomap)
		return;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (!(mask & (1 << i)))
			continue;
		if (i < PCIM_IOMAP_MAX)
			pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
}

}  // namespace quarn
