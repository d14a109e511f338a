// The PCI core's start-up: the "pci_bus" class and the bus type, the
// "pci=" boot option, the final fix-ups and the common cache-line size,
// the sysfs files of every device late in boot, the interrupt lines from
// the board's routing, and a breadth-first order of the devices.
#include "pci_internal.h"

#include "cmdline.h"
#include "init.h"
#include "string.h"

namespace quarn {

u8 pci_cls_default_units = 4;  // 16 bytes until the board says otherwise
bool pci_sysfs_ready;
int pci_domains_enabled = 1;

namespace {

int (*pci_vga_hook)(pci_dev *dev, bool decode, unsigned int cmd, u32 flags);

int pci_bus_class_init() { return class_register(&pci_bus_class); }
postcore_initcall(pci_bus_class_init);

int pci_bus_type_init() { return bus_register(&pci_bus_type); }
postcore_initcall(pci_bus_type_init);

int pci_final_fixups_and_cls()
{
	if (pci_cls_units)
		printk(KERN_DEBUG "PCI: CLS %u bytes\n", static_cast<unsigned int>(pci_cls_units) << 2);
	pci_final_fixups_enabled = true;
	u8 cls = 0;
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		pci_fixup_device(pci_fixup_final, dev);
		// Without a size from the architecture: the one all devices
		// share, or the default when they disagree.
		if (pci_cls_units)
			continue;
		u8 tmp;
		pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
		if (!cls)
			cls = tmp;
		if (!tmp || cls == tmp)
			continue;
		printk(KERN_DEBUG "PCI: CLS mismatch (%u != %u), using %u bytes\n", static_cast<unsigned int>(cls) << 2,
		       static_cast<unsigned int>(tmp) << 2, static_cast<unsigned int>(pci_cls_default_units) << 2);
		pci_cls_units = pci_cls_default_units;
	}
	if (!pci_cls_units) {
		printk(KERN_DEBUG "PCI: CLS %u bytes, default %u\n", static_cast<unsigned int>(cls) << 2,
		       static_cast<unsigned int>(pci_cls_default_units) << 2);
		pci_cls_units = cls ? cls : pci_cls_default_units;
	}
	return 0;
}
fs_initcall(pci_final_fixups_and_cls);

bus_attr bus_attr_resource_alignment = {{"resource_alignment", 0644}, pci_resource_alignment_show,
					pci_resource_alignment_store};

int pci_alignment_attr_init() { return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment); }
late_initcall(pci_alignment_attr_init);

int pci_dev_sysfs_init()
{
	pci_sysfs_ready = true;
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		int ret = pci_create_sysfs_dev_files(dev);
		if (ret) {
			pci_dev_put(dev);
			return ret;
		}
	}
	return 0;
}
late_initcall(pci_dev_sysfs_init);

// ---- "pci=" ------------------------------------------------------------------------------

bool prefix(const char *s, const char *p, size_t n) { return strncmp(s, p, n) == 0; }

void pci_option(char *str)
{
	if (!strcmp(str, "nomsi") || !strcmp(str, "noaer")) {
		// Neither MSI nor AER exists in this system.
	} else if (prefix(str, "realloc=", 8)) {
		if (prefix(str + 8, "off", 3))
			pci_realloc_mode = 0;
		else if (prefix(str + 8, "on", 2))
			pci_realloc_mode = 2;
	} else if (prefix(str, "realloc", 7)) {
		pci_realloc_mode = 2;
	} else if (!strcmp(str, "nodomains")) {
		pci_domains_enabled = 0;
	} else if (prefix(str, "noari", 5)) {
		pcie_ari_off = true;
	} else if (prefix(str, "cbiosize=", 9)) {
		pci_cardbus_io_size = static_cast<u32>(memparse(str + 9, &str));
	} else if (prefix(str, "cbmemsize=", 10)) {
		pci_cardbus_mem_size = static_cast<u32>(memparse(str + 10, &str));
	} else if (prefix(str, "resource_alignment=", 19)) {
		pci_resource_alignment_store(&pci_bus_type, str + 19, strlen(str + 19));
	} else if (prefix(str, "ecrc=", 5)) {
		// No ECRC support in this system.
	} else if (prefix(str, "hpiosize=", 9)) {
		pci_hotplug_io_size = static_cast<u32>(memparse(str + 9, &str));
	} else if (prefix(str, "hpmemsize=", 10)) {
		pci_hotplug_mem_size = static_cast<u32>(memparse(str + 10, &str));
	} else if (prefix(str, "pcie_bus_tune_off", 17)) {
		pcie_payload_policy = PCIE_BUS_TUNE_OFF;
	} else if (prefix(str, "pcie_bus_safe", 13)) {
		pcie_payload_policy = PCIE_BUS_SAFE;
	} else if (prefix(str, "pcie_bus_perf", 13)) {
		pcie_payload_policy = PCIE_BUS_PERFORMANCE;
	} else if (prefix(str, "pcie_bus_peer2peer", 18)) {
		pcie_payload_policy = PCIE_BUS_PEER2PEER;
	} else if (prefix(str, "pcie_scan_all", 13)) {
		pci_core_flags |= PCI_SCAN_ALL_PCIE_DEVS;
	} else {
		printk(KERN_ERR "PCI: Unknown option `%s'\n", str);
	}
}

}  // namespace

int pci_setup(char *str)
{
	while (str) {
		char *next = strchr(str, ',');
		if (next)
			*next++ = 0;
		// The board sees every item first and may keep it.
		if (*str && (str = pci_host_parse_arch_option(str)) && *str)
			pci_option(str);
		str = next;
	}
	return 0;
}
early_param("pci", pci_setup);

// ---- Interrupt lines ------------------------------------------------------------------------

void pci_fixup_irqs(u8 (*swizzle)(pci_dev *dev, u8 *pin), int (*map)(const pci_dev *dev, u8 slot, u8 pin))
{
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		u8 pin;
		int irq = 0;
		pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
		if (pin > 4)
			pin = 1;  // an impossible pin is taken as INTA
		if (pin) {
			u8 slot = swizzle(dev, &pin);
			irq = map(dev, slot, pin);
			if (irq == -1)
				irq = 0;
		}
		dev->irq = static_cast<unsigned int>(irq);
		pci_write_irq_line(dev, dev->irq);
	}
}

namespace {

int pci_sort_bf_cmp(const device *d_a, const device *d_b)
{
	const pci_dev *a = to_pci_dev(d_a), *b = to_pci_dev(d_b);
	if (pci_domain_nr(a->bus) != pci_domain_nr(b->bus))
		return pci_domain_nr(a->bus) < pci_domain_nr(b->bus) ? -1 : 1;
	if (a->bus->number != b->bus->number)
		return a->bus->number < b->bus->number ? -1 : 1;
	if (a->dev_fn != b->dev_fn)
		return a->dev_fn < b->dev_fn ? -1 : 1;
	return 0;
}

}  // namespace

void pci_sort_devices_breadth_first() { bus_sort_breadthfirst(&pci_bus_type, pci_sort_bf_cmp); }

void pci_vga_hook_register(int (*hook)(pci_dev *dev, bool decode, unsigned int cmd, u32 flags))
{
	pci_vga_hook = hook;
}

}  // namespace quarn
