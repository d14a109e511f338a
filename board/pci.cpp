// The RC32434's PCI bridge in host mode: its registers and address
// windows, the configuration cycles through its address and data pair,
// the controller registration with its memory and I/O windows, the bus
// scan at the "subsys" level, interrupt lines, and the hooks the PCI core
// asks of the architecture.
//
// Configuration cycles share the address and data pair without a lock of
// their own: the PCI core's configuration lock (interrupts off) covers
// every call of the operations below.
#include "board.h"
#include "cpu_data.h"
#include "errno.h"
#include "init.h"
#include "io.h"
#include "mm.h"
#include "mutex.h"
#include "pci.h"
#include "pgtable.h"
#include "printk.h"
#include "rb532.h"
#include "rc32434.h"

namespace quarn {

u32 PCIBIOS_MIN_IO;
u32 PCIBIOS_MIN_MEM;
int PCI_DMA_BUS_IS_PHYS;

namespace {

// Control: the strapped mode in bits 6-8; 3, 4 and 5 are host modes.
constexpr unsigned int PCIC_MODE_SHIFT = 6;
constexpr u32 PCIC_MODE_MASK = 7;
constexpr u32 PCIC_ENABLE_VALUE = 0x221;  // enable, arbiter parking, idle-grant mode
constexpr u32 PCIC_TNR = 0x2;		  // cleared once the bridge is set up
constexpr u32 PCIS_RESET_IN_PROGRESS = 1u << 17;
constexpr u32 PCITC_VALUE = 0x810;  // retry timer 0x10, disconnect timer 0x08
constexpr u32 PCICFGA_ENABLE = 0x80000000;

// The local windows (CPU address = PCI address).
struct local_window {
	u32 address, mapping, control;
};
constexpr local_window local_windows[4] = {
	{0x50000000, 0x50000000, 0x70},	 // 256 MiB memory
	{0x60000000, 0x60000000, 0x70},	 // 256 MiB memory
	{0x18C00000, 0x18FFFFFF, 0x58},	 // 4 MiB
	{0x18800000, 0x18800000, 0x51},	 // 1 MiB I/O
};

// The bridge's own configuration header, registers 1 to 24.
constexpr u32 bridge_header[24] = {
	0x00000157, 0x00000000, 0x00003C04, 0x00000008, 0x18800001, 0x18000001, 0x48000008, 0x00000000,
	0x00000000, 0x00000000, 0x011D0214, 0x00000000, 0x00000000, 0x00000000, 0x38080101, 0x00008080,
	0x00000D6E, 0x00000000, 0x00000051, 0x00000000, 0x00000055, 0x18000000, 0x00000000, 0x00000000,
};

// Interrupt lines by bus (0 and 1) and slot: 140 plus the entry, the
// GPIO pins 4 to 7.
constexpr unsigned int PCI_IRQ_BASE = 140;
constexpr u8 irq_map[2][12] = {
	{0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0},
	{3, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0},
};

resource pci_mem_resource2 = {0x60000000, 0x6FFFFFFF, "PCI Mem2", IORESOURCE_MEM, nullptr, nullptr, nullptr};
resource pci_mem_resource1 = {0x50000000, 0x5FFFFFFF, "PCI MEM1", IORESOURCE_MEM, nullptr, nullptr,
			      &pci_mem_resource2};
resource pci_io_resource = {0x18800000, 0x188FFFFF, "PCI I/O1", IORESOURCE_IO, nullptr, nullptr, nullptr};
resource pci_busn_resource = {0x00, 0xff, "PCI busn", IORESOURCE_BUS, nullptr, nullptr, nullptr};

iomem_ptr bridge_reg(u32 offset) { return io_reg(pci_reg, offset); }

void rc32434_sync() { asm volatile("sync" : : : "memory"); }

void config_address(pci_bus *bus, unsigned int dev_fn, int where)
{
	u32 address = PCICFGA_ENABLE | static_cast<u32>(bus->number) << 16 | PCI_SLOT(dev_fn) << 11 |
		      PCI_FUNC(dev_fn) << 8 | (static_cast<u32>(where) & 0xff);
	iowrite32(address, bridge_reg(PCI_PCICFGA));
	rc32434_sync();
}

u32 config_read_word(pci_bus *bus, unsigned int dev_fn, int where)
{
	config_address(bus, dev_fn, where);
	u32 data = ioread32(bridge_reg(PCI_PCICFGD));
	rc32434_sync();
	return data;
}

void config_write_word(pci_bus *bus, unsigned int dev_fn, int where, u32 data)
{
	config_address(bus, dev_fn, where);
	iowrite32(data, bridge_reg(PCI_PCICFGD));
	rc32434_sync();
}

int pci_host_config_read(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 *value)
{
	if (size == 4) {
		// Slots above 21 have no IDSEL line: nothing is stored, the core
		// reads 0 and finds no device there.
		if (bus->number == 0 && PCI_SLOT(dev_fn) > 21)
			return PCIBIOS_SUCCESSFUL;
		// One read: a function still initialising answers with the retry
		// id, which the core's vendor-id read retries with sleeps outside
		// the configuration lock.
		*value = config_read_word(bus, dev_fn, where);
		return PCIBIOS_SUCCESSFUL;
	}
	u32 data = config_read_word(bus, dev_fn, where);
	data >>= 8 * (where & 3);
	*value = size == 1 ? (data & 0xff) : (data & 0xffff);
	return PCIBIOS_SUCCESSFUL;
}

int pci_host_config_write(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 value)
{
	if (size == 4) {
		config_write_word(bus, dev_fn, where, value);
		return PCIBIOS_SUCCESSFUL;
	}
	// The data register takes whole dwords: merge the byte or half-word.
	u32 data = config_read_word(bus, dev_fn, where);
	u32 shift = 8 * (static_cast<u32>(where) & 3);
	u32 mask = (size == 1 ? 0xffu : 0xffffu) << shift;
	data = (data & ~mask) | ((value << shift) & mask);
	config_write_word(bus, dev_fn, where, data);
	return PCIBIOS_SUCCESSFUL;
}

pci_config_ops_table rc32434_pci_ops = {nullptr, pci_host_config_read, pci_host_config_write};

pci_host_controller rc32434_controller = {
	.ops = &rc32434_pci_ops,
	.mem_resource = &pci_mem_resource1,
	.io_resource = &pci_io_resource,
	.busn_resource = &pci_busn_resource,
};

pci_host_controller *hose_head;
pci_host_controller **hose_tail = &hose_head;
bool pci_initialized;
int next_busno;
int need_domain_info;
DEFINE_MUTEX(pci_scan_mutex);

// The bridge's registers and windows; false when it is not in host mode
// (they are left alone then).
bool rc32434_bridge_init()
{
	u32 mode = (ioread32(bridge_reg(PCI_PCIC)) >> PCIC_MODE_SHIFT) & PCIC_MODE_MASK;
	if (mode < 3 || mode > 5) {
		pr_err("PCI init error!!!\n");
		return false;
	}
	iowrite32(PCIC_ENABLE_VALUE, bridge_reg(PCI_PCIC));
	// The bus reset that enabling starts has no time limit on this board.
	while (ioread32(bridge_reg(PCI_PCIS)) & PCIS_RESET_IN_PROGRESS)
		;

	iowrite32(0x7F, bridge_reg(PCI_PCIDASM));
	iowrite32(0xFFFFFFFF, bridge_reg(PCI_PCISM));
	iowrite32(0, bridge_reg(PCI_PCIS));
	iowrite32(0, bridge_reg(PCI_PCIDAC));
	iowrite32(0, bridge_reg(PCI_PCIDAS));
	iowrite32(0, bridge_reg(PCI_MU_IIC));
	iowrite32(0xFFFFFFFF, bridge_reg(PCI_MU_IIM));
	iowrite32(0, bridge_reg(PCI_MU_OIC));
	iowrite32(0, bridge_reg(PCI_MU_OIM));

	for (unsigned int n = 0; n < 4; n++) {
		iowrite32(local_windows[n].address, bridge_reg(PCI_LBA(n)));
		iowrite32(local_windows[n].control, bridge_reg(PCI_LBAC(n)));
		iowrite32(local_windows[n].mapping, bridge_reg(PCI_LBAM(n)));
		ioread32(bridge_reg(PCI_LBAC(n)));  // flushes the writes
	}

	for (unsigned int i = 0; i < 24; i++) {
		iowrite32(PCICFGA_ENABLE | (i + 1) * 4, bridge_reg(PCI_PCICFGA));
		iowrite32(bridge_header[i], bridge_reg(PCI_PCICFGD));
	}

	iowrite32(PCITC_VALUE, bridge_reg(PCI_PCITC));
	iowrite32(ioread32(bridge_reg(PCI_PCIC)) & ~PCIC_TNR, bridge_reg(PCI_PCIC));
	return true;
}

// The line size of the outermost data cache there is, in 32-bit words.
u8 outer_cache_line_words()
{
	const cpu_description &c = cpu_data[0];
	int bytes = c.tcache.linesz ? c.tcache.linesz : c.scache.linesz ? c.scache.linesz : c.dcache.linesz;
	return static_cast<u8>(bytes / 4);
}

int rb532_pci_host_init()
{
	pr_info("PCI: Initializing PCI\n");
	pci_mem_resource2.parent = &pci_mem_resource1;
	ioport_resource.start = pci_io_resource.start;
	ioport_resource.end = pci_io_resource.end;

	rc32434_bridge_init();

	void *io_map = __ioremap(pci_io_resource.start, resource_size(&pci_io_resource), _CACHE_UNCACHED);
	if (!io_map)
		return -ENOMEM;
	rc32434_controller.io_map_base = reinterpret_cast<uintptr_t>(io_map) - pci_io_resource.start;
	pci_host_register_controller(&rc32434_controller);
	rc32434_sync();
	return 0;
}
arch_initcall(rb532_pci_host_init);

int pci_host_init()
{
	pci_cls_default_units = outer_cache_line_words();
	for (pci_host_controller *hose = hose_head; hose; hose = hose->next)
		pci_host_scan_controller(hose);
	pci_fixup_irqs(pci_common_swizzle, pci_host_map_irq);
	pci_initialized = true;
	return 0;
}
subsys_initcall(pci_host_init);

}  // namespace

// Called with the scan mutex held, or from the scan at start-up.
void pci_host_scan_controller(pci_host_controller *hose)
{
	if (!hose->iommu)
		PCI_DMA_BUS_IS_PHYS = 1;
	if (hose->get_busno && (pci_core_flags & PCI_PROBE_ONLY))
		next_busno = hose->get_busno();

	list_link resources;
	INIT_LIST_HEAD(&resources);
	pci_add_resource_offset(&resources, hose->mem_resource, hose->mem_offset);
	pci_add_resource_offset(&resources, hose->io_resource, hose->io_offset);
	pci_add_resource_offset(&resources, hose->busn_resource, hose->busn_offset);
	pci_bus *bus = pci_scan_root_bus(nullptr, next_busno, hose->ops, hose, &resources);
	hose->bus = bus;

	need_domain_info = need_domain_info || hose->index;
	hose->need_domain_info = need_domain_info;
	if (!bus) {
		pci_free_resource_list(&resources);
		return;
	}
	next_busno = static_cast<int>(bus->busn_res.end) + 1;
	// Bus numbers above 224 are left for other domains.
	if (next_busno > 224) {
		next_busno = 0;
		need_domain_info = 1;
	}
	// The kernel sizes and assigns every BAR and window unless told to
	// keep what the firmware left (probe-only, never set on this board).
	if (!(pci_core_flags & PCI_PROBE_ONLY)) {
		pci_bus_size_bridges(bus);
		pci_bus_assign_resources(bus);
	}
	pci_bus_add_devices(bus);
}

int pci_host_map_irq(const pci_dev *dev, u8 slot, u8)
{
	unsigned int irq = PCI_IRQ_BASE;
	unsigned int busnr = dev->bus->number;
	if (busnr < 2 && slot < 12)
		irq += irq_map[busnr][slot];
	return static_cast<int>(irq);
}

void pci_host_register_controller(pci_host_controller *hose)
{
	if (request_resource(hose->mem_resource->parent ? hose->mem_resource->parent : &iomem_resource,
			     hose->mem_resource) < 0)
		goto out;
	if (request_resource(hose->io_resource->parent ? hose->io_resource->parent : &ioport_resource,
			     hose->io_resource) < 0) {
		release_resource(hose->mem_resource);
		goto out;
	}
	*hose_tail = hose;
	hose_tail = &hose->next;
	if (!hose->io_map_base)
		pr_warn("registering PCI controller with io_map_base unset\n");
	// A controller registered after start-up is scanned at once.
	if (pci_initialized) {
		mutex_lock(&pci_scan_mutex);
		pci_host_scan_controller(hose);
		mutex_unlock(&pci_scan_mutex);
	}
	return;
out:
	pr_warn("Skipping PCI bus scan due to resource conflict\n");
}

u32 pci_host_align_resource(void *data, const resource *res, u32, u32)
{
	pci_dev *dev = static_cast<pci_dev *>(data);
	pci_host_controller *hose = dev->bus->host_data;
	u32 start = res->start;
	if (res->flags & IORESOURCE_IO) {
		if (start < PCIBIOS_MIN_IO + hose->io_resource->start)
			start = PCIBIOS_MIN_IO + hose->io_resource->start;
		// I/O ranges live in the first 0x100 bytes of each 0x400 block.
		if (start & 0x300)
			start = (start + 0x3ff) & ~0x3ffu;
	} else if (res->flags & IORESOURCE_MEM) {
		if (start < PCIBIOS_MIN_MEM + hose->mem_resource->start)
			start = PCIBIOS_MIN_MEM + hose->mem_resource->start;
	}
	return start;
}

int pci_host_enable_device_resources(pci_dev *dev, int mask)
{
	u16 cmd, old_cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	old_cmd = cmd;
	for (int idx = 0; idx < PCI_NUM_RESOURCES; idx++) {
		if (!(mask & (1 << idx)))
			continue;
		resource *r = &dev->resource[idx];
		if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
			continue;
		if (idx == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
			continue;
		if (!r->start && r->end) {
			pr_err("PCI: Device %s not available because of resource collisions\n", pci_name(dev));
			return -EINVAL;
		}
		if (r->flags & IORESOURCE_IO)
			cmd |= PCI_COMMAND_IO;
		if (r->flags & IORESOURCE_MEM)
			cmd |= PCI_COMMAND_MEMORY;
	}
	if (cmd != old_cmd) {
		printk("PCI: Enabling device %s (%04x -> %04x)\n", pci_name(dev), old_cmd, cmd);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	return pci_host_device_init_hook(dev);
}

int pci_host_device_init_hook(pci_dev *) { return 0; }

void pci_host_fixup_bus_windows(pci_bus *bus)
{
	pci_dev *bridge = bus->bridge_dev;
	if ((pci_core_flags & PCI_PROBE_ONLY) && bridge && (bridge->class_code >> 8) == PCI_CLASS_BRIDGE_PCI)
		pci_bridge_read_windows(bus);
}

int pci_host_mmap_uncached(pci_dev *, vm_area_struct *vma, int kind, int)
{
	if (kind == 0)
		return -EINVAL;
	vma->page_prot = (vma->page_prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
	return remap_pfn_range(vma, vma->start, vma->page_offset, vma->end - vma->start, vma->page_prot);
}

int pci_host_reassign_all_buses() { return 1; }

char *pci_host_parse_arch_option(char *option) { return option; }

void pci_host_bridge_header_fixup(pci_dev *dev)
{
	// The SoC's own function.
	if (dev->bus->number != 0 || PCI_SLOT(dev->dev_fn) != 6)
		return;
	pci_write_config_word(dev, PCI_PREF_MEMORY_LIMIT, 0);
	pci_write_config_word(dev, PCI_PREF_MEMORY_BASE, 0x10);
	pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, 4);
}

// No USB host controller here.
int uhci_check_and_reset_hc(pci_dev *, unsigned long) { return 0; }

}  // namespace quarn
