// The sysfs files of PCI functions, of "pci_bus" devices and of the bus
// type: the text attributes (groups of the bus type, the PCI device type
// and the "pci_bus" class) and the binary files made per function once
// sysfs is ready: "config", "resource%d" (and "_wc" twins), "rom", "vpd"
// and the "reset" text file.
#include "bitmap.h"
#include "bitops.h"
#include "capability.h"
#include "cpumask.h"
#include "cred.h"
#include "errno.h"
#include "io.h"
#include "kstrtox.h"
#include "mm.h"
#include "pci_internal.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// The size of the buffer sysfs gives a show method, and the bound for what one may print.
constexpr size_t PAGE = 4096;

pci_dev *kobj_to_pci_dev(kobject *kobj) { return to_pci_dev(kobj_to_dev(kobj)); }

// One unsigned number, base detected from its prefix.
int parse_ulong(const char *buf, unsigned long *val) { return kstrtoul(buf, 0, val); }

// ---- Text attributes of a function -------------------------------------------------------------

#define PCI_ID_SHOW(field, fmt)                                                   \
	long field##_show(device *dev, device_attr *, char *buf)                 \
	{                                                                         \
		return sprintf(buf, fmt, to_pci_dev(dev)->field);                 \
	}                                                                         \
	device_attr dev_attr_##field = {{#field, 0444}, field##_show, nullptr};

// Each use makes a show method and a read-only attribute, both named after the pci_dev field,
// which is also the file's name. A vendor of 0x1af4 reads as "0x1af4".
PCI_ID_SHOW(vendor, "0x%04x\n")
PCI_ID_SHOW(device, "0x%04x\n")
PCI_ID_SHOW(subsystem_vendor, "0x%04x\n")
PCI_ID_SHOW(subsystem_device, "0x%04x\n")
PCI_ID_SHOW(irq, "%u\n")

long class_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "0x%06x\n", to_pci_dev(dev)->class_code); }
device_attr dev_attr_class = {{"class", 0444}, class_show, nullptr};

long resource_show(device *dev, device_attr *, char *buf)
{
	pci_dev *pdev = to_pci_dev(dev);
	// A bridge with a bus below it also lists its windows; other functions stop after the ROM.
	int max = pdev->child_bus ? PCI_NUM_RESOURCES : PCI_ROM_RESOURCE + 1;
	long len = 0;
	for (int i = 0; i < max; i++) {
		const resource *res = &pdev->resource[i];
		// Empty resources are printed too, so line i always stands for resource i. A line takes 57
		// bytes, three numbers of 18 characters, two spaces and a newline, so 71 lines fit in a
		// page.
		len += scnprintf(buf + len, PAGE - static_cast<size_t>(len), "0x%016llx 0x%016llx 0x%016llx\n",
				 static_cast<unsigned long long>(res->start), static_cast<unsigned long long>(res->end),
				 static_cast<unsigned long long>(res->flags));
	}
	return len;
}
device_attr dev_attr_resource = {{"resource", 0444}, resource_show, nullptr};

// The CPUs near a bus: every online one.
long cpu_mask_show(bool list, char *buf)
{
	return bitmap_print_to_pagebuf(list, buf, cpu_online_mask.bits, num_possible_cpus());
}
long local_cpus_show(device *, device_attr *, char *buf) { return cpu_mask_show(false, buf); }
long local_cpulist_show(device *, device_attr *, char *buf) { return cpu_mask_show(true, buf); }
device_attr dev_attr_local_cpus = {{"local_cpus", 0444}, local_cpus_show, nullptr};
device_attr dev_attr_local_cpulist = {{"local_cpulist", 0444}, local_cpulist_show, nullptr};

long modalias_show(device *dev, device_attr *, char *buf)
{
	pci_dev *p = to_pci_dev(dev);
	// The same text as the MODALIAS value built by pci_uevent. Module loading compares such
	// strings with a driver's aliases, so the two formats must change together.
	return sprintf(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", p->vendor, p->device, p->subsystem_vendor,
		       p->subsystem_device, static_cast<u8>(p->class_code >> 16), static_cast<u8>(p->class_code >> 8),
		       static_cast<u8>(p->class_code));
}
device_attr dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

// The highest set bit gives the width: a mask of 0xffffffff reads as 32, an empty mask as 0.
long dma_mask_bits_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "%d\n", fls64(to_pci_dev(dev)->dma_mask)); }
long consistent_dma_mask_bits_show(device *dev, device_attr *, char *buf)
{
	// The coherent mask lives in the generic device, the streaming one in pci_dev.
	return sprintf(buf, "%d\n", fls64(dev->coherent_dma_mask));
}
device_attr dev_attr_dma_mask_bits = {{"dma_mask_bits", 0444}, dma_mask_bits_show, nullptr};
device_attr dev_attr_consistent_dma_mask_bits = {{"consistent_dma_mask_bits", 0444}, consistent_dma_mask_bits_show,
						 nullptr};

long enable_show(device *dev, device_attr *, char *buf)
{
	// This is a count, not a flag: it can read 2 when two users have enabled the device.
	return sprintf(buf, "%u\n", static_cast<unsigned int>(atomic_read(&to_pci_dev(dev)->enable_count)));
}

long enable_store(device *dev, device_attr *, const char *buf, size_t count)
{
	pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	// The text is parsed before the capability check, so malformed input gives the parse error to
	// every caller.
	int result = parse_ulong(buf, &val);
	if (result < 0)
		return result;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (val) {
		result = pci_enable_device(pdev);
		return result < 0 ? result : static_cast<long>(count);
	}
	// Refused when the device is not enabled, so that a write of 0 cannot take the count below
	// zero.
	if (!pci_is_enabled(pdev))
		return -EIO;
	pci_disable_device(pdev);
	return static_cast<long>(count);
}
device_attr dev_attr_enable = {{"enable", 0644}, enable_show, enable_store};

long broken_parity_status_show(device *dev, device_attr *, char *buf)
{
	return sprintf(buf, "%u\n", to_pci_dev(dev)->broken_parity ? 1u : 0u);
}

long broken_parity_status_store(device *dev, device_attr *, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val) < 0)
		return -EINVAL;
	to_pci_dev(dev)->broken_parity = val != 0;
	return static_cast<long>(count);
}
device_attr dev_attr_broken_parity_status = {{"broken_parity_status", 0644}, broken_parity_status_show,
					     broken_parity_status_store};

// The bit in a bus's inherit_flags that forbids MSI below a bridge; msi_bus_show and msi_bus_store
// both go by it.
constexpr u16 PCI_BUS_FLAGS_NO_MSI = 0x1;

long msi_bus_show(device *dev, device_attr *, char *buf)
{
	pci_dev *pdev = to_pci_dev(dev);
	// A bridge answers for the bus below it, any other function for itself. Both stored flags mean
	// "forbidden", hence the negations.
	bool allowed = pdev->child_bus ? !(pdev->child_bus->inherit_flags & PCI_BUS_FLAGS_NO_MSI) : !pdev->no_msi;
	return sprintf(buf, "%u\n", allowed ? 1u : 0u);
}

long msi_bus_store(device *dev, device_attr *, const char *buf, size_t count)
{
	pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	if (parse_ulong(buf, &val) < 0)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	const char *word = val ? "allowed" : "disallowed";
	// The write goes to the same place msi_bus_show reads: the child bus for a bridge, the
	// function's own flag otherwise. Neither branch touches a driver that is already bound.
	if (pci_bus *child = pdev->child_bus) {
		if (val)
			child->inherit_flags &= static_cast<u16>(~PCI_BUS_FLAGS_NO_MSI);
		else
			child->inherit_flags |= PCI_BUS_FLAGS_NO_MSI;
		dev_info(&child->dev, "MSI/MSI-X %s for future drivers of devices on this bus\n", word);
	} else {
		pdev->no_msi = !val;
		dev_info(&pdev->dev, "MSI/MSI-X %s for future drivers\n", word);
	}
	return static_cast<long>(count);
}
device_attr dev_attr_msi_bus = {{"msi_bus", 0644}, msi_bus_show, msi_bus_store};

long driver_override_show(device *dev, device_attr *, char *buf)
{
	// An accepted write is at most 4094 bytes long, so the name, the newline and the terminator
	// fit in the page.
	return snprintf(buf, PAGE, "%s\n", to_pci_dev(dev)->driver_override);
}

long driver_override_store(device *dev, device_attr *, const char *buf, size_t count)
{
	// A PCI override is shorter than a page less one byte; the platform
	// bus allows a page.
	if (count >= PAGE - 1)
		return -EINVAL;
	return driver_set_override(&to_pci_dev(dev)->driver_override, buf, count);
}
device_attr dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show, driver_override_store};

// The array ends with null, as sysfs needs. A new attribute has to be listed here to get a file.
sysfs_attr *pci_dev_attrs[] = {
	&dev_attr_resource.attr,
	&dev_attr_vendor.attr,
	&dev_attr_device.attr,
	&dev_attr_subsystem_vendor.attr,
	&dev_attr_subsystem_device.attr,
	&dev_attr_class.attr,
	&dev_attr_irq.attr,
	&dev_attr_local_cpus.attr,
	&dev_attr_local_cpulist.attr,
	&dev_attr_modalias.attr,
	&dev_attr_dma_mask_bits.attr,
	&dev_attr_consistent_dma_mask_bits.attr,
	&dev_attr_enable.attr,
	&dev_attr_broken_parity_status.attr,
	&dev_attr_msi_bus.attr,
	&dev_attr_driver_override.attr,
	nullptr,
};
const sysfs_attr_group pci_dev_group = {nullptr, nullptr, pci_dev_attrs, nullptr};

// ---- Attributes of the PCI device type -----------------------------------------------------

long boot_vga_show(device *dev, device_attr *, char *buf)
{
	// The shadow flag on the ROM resource serves as the sign of the boot display, so no separate
	// record is kept.
	return sprintf(buf, "%u\n", (to_pci_dev(dev)->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW) ? 1u : 0u);
}
device_attr dev_attr_boot_vga = {{"boot_vga", 0444}, boot_vga_show, nullptr};

u16 pci_dev_attrs_are_visible(kobject *kobj, sysfs_attr *attr, int)
{
	pci_dev *pdev = kobj_to_pci_dev(kobj);
	// Returning 0 hides the file. The shift drops the programming interface byte, so 0x030000 and
	// 0x030001 both count as VGA; the other attributes of the group keep their own mode.
	if (attr == &dev_attr_boot_vga.attr && (pdev->class_code >> 8) != PCI_CLASS_DISPLAY_VGA)
		return 0;
	return attr->mode;
}

long remove_store(device *dev, device_attr *attr, const char *buf, size_t count)
{
	// Any number is accepted, and 0 does nothing. Removing the function also removes this file,
	// and an ordinary removal would wait for this very write to finish, so the file is first taken
	// away through the self-removing call below.
	unsigned long val;
	if (parse_ulong(buf, &val) < 0)
		return -EINVAL;
	// Only the first of concurrent writers gets to remove the file, and
	// with it the function.
	if (val && device_remove_file_self(dev, attr))
		pci_stop_and_remove_bus_device_locked(to_pci_dev(dev));
	return static_cast<long>(count);
}
device_attr dev_attr_remove = {{"remove", 0220}, nullptr, remove_store};

long dev_rescan_store(device *dev, device_attr *, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val) < 0)
		return -EINVAL;
	if (val) {
		pci_lock_rescan_remove();
		// Rescans the bus the function sits on, not a bus below it. The lock keeps other rescans
		// and removals from changing the tree meanwhile.
		pci_rescan_bus(to_pci_dev(dev)->bus);
		pci_unlock_rescan_remove();
	}
	return static_cast<long>(count);
}
device_attr dev_attr_dev_rescan = {{"rescan", 0220}, nullptr, dev_rescan_store};

sysfs_attr *pci_dev_type_attrs[] = {&dev_attr_boot_vga.attr, nullptr};
const sysfs_attr_group pci_dev_type_attr_group = {nullptr, pci_dev_attrs_are_visible, pci_dev_type_attrs, nullptr};
sysfs_attr *pci_dev_hp_attrs[] = {&dev_attr_remove.attr, &dev_attr_dev_rescan.attr, nullptr};
const sysfs_attr_group pci_dev_hp_attr_group = {nullptr, nullptr, pci_dev_hp_attrs, nullptr};
const sysfs_attr_group *pci_dev_type_groups[] = {&pci_dev_type_attr_group, &pci_dev_hp_attr_group, nullptr};

// ---- "pci_bus" devices and the bus type ----------------------------------------------------------

long bus_rescan_store(device *dev, device_attr *, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val) < 0)
		return -EINVAL;
	if (val) {
		pci_bus *bus = to_pci_bus(dev);
		pci_lock_rescan_remove();
		// An empty bus behind a bridge may have windows too small for what is now plugged in, so
		// the bridge is rescanned with resizing. The root test comes first because a root bus has
		// no bridge device above it to pass on.
		if (!pci_is_root_bus(bus) && list_empty(&bus->devices))
			pci_rescan_bridge_resize(bus->bridge_dev);
		else
			pci_rescan_bus(bus);
		pci_unlock_rescan_remove();
	}
	return static_cast<long>(count);
}
device_attr dev_attr_bus_rescan = {{"rescan", 0220}, nullptr, bus_rescan_store};

long cpuaffinity_show(device *, device_attr *, char *buf) { return cpu_mask_show(false, buf); }
long cpulistaffinity_show(device *, device_attr *, char *buf) { return cpu_mask_show(true, buf); }
device_attr dev_attr_cpuaffinity = {{"cpuaffinity", 0444}, cpuaffinity_show, nullptr};
device_attr dev_attr_cpulistaffinity = {{"cpulistaffinity", 0444}, cpulistaffinity_show, nullptr};

// The files of a "pci_bus" device. The two CPU files print the same masks as local_cpus and
// local_cpulist of a function.
sysfs_attr *pcibus_attrs[] = {&dev_attr_bus_rescan.attr, &dev_attr_cpuaffinity.attr,
			      &dev_attr_cpulistaffinity.attr, nullptr};
const sysfs_attr_group pcibus_group = {nullptr, nullptr, pcibus_attrs, nullptr};

long rescan_store(bus_type *, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val) < 0)
		return -EINVAL;
	if (val) {
		// The lock is held over the whole walk, so that no bus can vanish between one step and the
		// next. The walk starts from null and ends when the lookup returns null.
		pci_lock_rescan_remove();
		pci_bus *b = nullptr;
		while ((b = pci_find_next_bus(b)) != nullptr)
			pci_rescan_bus(b);
		pci_unlock_rescan_remove();
	}
	return static_cast<long>(count);
}
bus_attr bus_attr_rescan = {{"rescan", 0220}, nullptr, rescan_store};

// "resource_alignment" joins it late in boot (the device services').
sysfs_attr *pci_bus_attrs[] = {&bus_attr_rescan.attr, nullptr};
const sysfs_attr_group pci_bus_group = {nullptr, nullptr, pci_bus_attrs, nullptr};

// ---- Binary files -------------------------------------------------------------------------------

// Several devices lock up when their undefined registers are read: others
// than the administrator see the standard header only.
u32 readable_config_size(const filp *file, const pci_dev *dev)
{
	// The capability is checked against the opened file, so the rights of whoever opened it count,
	// not those of a process that later inherits the descriptor.
	if (file_ns_capable(file, &init_user_ns, CAP_SYS_ADMIN))
		return static_cast<u32>(dev->config_size);
	return dev->header_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
}

ssize_t config_read(filp *file, kobject *kobj, sysfs_bin_attr *, char *buf, loff_t off, size_t count)
{
	pci_dev *dev = kobj_to_pci_dev(kobj);
	u32 size = readable_config_size(file, dev);
	// A start at or past the limit reads as end of file. Otherwise the count is cut: with a limit
	// of 64, a read of 16 bytes at offset 60 returns 4.
	if (off >= size)
		return 0;
	if (off + static_cast<loff_t>(count) > size)
		count = static_cast<size_t>(size - off);
	int ret = pci_config_pieces(dev, static_cast<u32>(off), count, reinterpret_cast<u8 *>(buf), false);
	return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t config_write(filp *, kobject *kobj, sysfs_bin_attr *, char *buf, loff_t off, size_t count)
{
	pci_dev *dev = kobj_to_pci_dev(kobj);
	// Writes are bounded by the full configuration size; the shorter limit of readable_config_size
	// applies to reads. Who may write is decided by the file mode.
	u32 size = static_cast<u32>(dev->config_size);
	if (off >= size)
		return 0;
	if (off + static_cast<loff_t>(count) > size)
		count = static_cast<size_t>(size - off);
	int ret = pci_config_pieces(dev, static_cast<u32>(off), count, reinterpret_cast<u8 *>(buf), true);
	return ret ? ret : static_cast<ssize_t>(count);
}

// Two attributes share the name "config" and differ only in size. They are static and shared by
// all functions, so they are never freed; config_attr_of picks the one to create and to remove.
sysfs_bin_attr pci_config_attr = {{"config", 0644}, PCI_CFG_SPACE_SIZE, nullptr, config_read, config_write, nullptr};
sysfs_bin_attr pcie_config_attr = {{"config", 0644}, PCI_CFG_SPACE_EXP_SIZE, nullptr, config_read, config_write,
				   nullptr};

// Port I/O on an I/O BAR: one access of 1, 2 or 4 bytes.
ssize_t pci_resource_io(kobject *, sysfs_bin_attr *attr, char *buf, loff_t off, size_t count, bool write)
{
	// The resource was stored by pci_create_attr and lies inside the pci_dev.
	const resource *res = static_cast<const resource *>(attr->private_data);
	u64 port = res->start + static_cast<u64>(off);
	if (port > res->end)
		return 0;
	// An access crossing the end is refused, not shortened, since a narrower access would be a
	// different one to the device. With ports 0x1000 to 0x10ff, 4 bytes at offset 0xfe would end
	// at 0x1101 and fail.
	if (port + count - 1 > res->end)
		return -EINVAL;
	void *addr = reinterpret_cast<void *>(mips_io_port_base + static_cast<unsigned long>(port));
	// The width of the port access is the caller's count, and other counts, 0 included, fail. The
	// number returned equals the count, as for a complete transfer.
	switch (count) {
	case 1:
		if (write)
			iowrite8(*reinterpret_cast<u8 *>(buf), addr);
		else
			*reinterpret_cast<u8 *>(buf) = ioread8(addr);
		return 1;
	case 2:
		if (write)
			iowrite16(*reinterpret_cast<u16 *>(buf), addr);
		else
			*reinterpret_cast<u16 *>(buf) = ioread16(addr);
		return 2;
	case 4:
		if (write)
			iowrite32(*reinterpret_cast<u32 *>(buf), addr);
		else
			*reinterpret_cast<u32 *>(buf) = ioread32(addr);
		return 4;
	default: return -EINVAL;
	}
}

ssize_t pci_read_resource_io(filp *, kobject *kobj, sysfs_bin_attr *attr, char *buf, loff_t off, size_t count)
{
	return pci_resource_io(kobj, attr, buf, off, count, false);
}

ssize_t pci_write_resource_io(filp *, kobject *kobj, sysfs_bin_attr *attr, char *buf, loff_t off, size_t count)
{
	return pci_resource_io(kobj, attr, buf, off, count, true);
}

int pci_mmap_resource(kobject *kobj, sysfs_bin_attr *attr, vm_area_struct *vma, int write_combine)
{
	pci_dev *pdev = kobj_to_pci_dev(kobj);
	const resource *res = static_cast<const resource *>(attr->private_data);
	// Works because private_data points into this device's own resource array; the range check
	// then turns away anything but a standard BAR.
	int i = pci_resource_index(pdev, res);
	if (i < PCI_STD_RESOURCES || i > PCI_STD_RESOURCE_END)
		return -ENODEV;
	unsigned long nr = (vma->end - vma->start) >> 12;
	unsigned long start = vma->page_offset;
	// The length rounded up to whole pages: 0x1800 bytes give (0x17ff >> 12) + 1 = 2.
	unsigned long size = ((pci_resource_len(pdev, i) - 1) >> 12) + 1;
	// The start is tested first, so that size - start cannot wrap below zero. The second test is
	// written as a subtraction because start + nr could overflow.
	if (start >= size || nr > size - start)
		return -EINVAL;
	// Until here the offset counts pages from the start of the BAR; the mapping call needs it as a
	// page number in the bus address space.
	vma->page_offset += res->start >> 12;
	if (res->flags & IORESOURCE_IO)
		return -EINVAL;  // port I/O is not mappable here
	// Memory that a driver has claimed exclusively must not be reachable from user space at the
	// same time.
	if ((res->flags & IORESOURCE_MEM) && iomem_page_is_exclusive(res->start))
		return -EINVAL;
	return pci_host_mmap_uncached(pdev, vma, 1, write_combine);
}

int pci_mmap_resource_uc(filp *, kobject *kobj, sysfs_bin_attr *attr, vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, 0);
}

int pci_mmap_resource_wc(filp *, kobject *kobj, sysfs_bin_attr *attr, vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, 1);
}

// An attribute and room for its name, in one zeroed block.
sysfs_bin_attr *alloc_bin_attr(size_t name_room)
{
	// Zeroing leaves the callbacks that a file does not set at null, and the single block means
	// that one kfree releases the attribute with its name.
	return static_cast<sysfs_bin_attr *>(kzalloc(sizeof(sysfs_bin_attr) + name_room, GFP_ATOMIC));
}

// The first byte after the structure. It may be used only when alloc_bin_attr was given room for a
// name.
char *bin_attr_name_room(sysfs_bin_attr *attr) { return reinterpret_cast<char *>(attr + 1); }

int pci_create_attr(pci_dev *pdev, int num, bool write_combine)
{
	// Room for the name and its terminator: "resource0" needs 10 bytes, "resource0_wc" 13. This
	// holds for one-digit numbers only, which the standard BARs have.
	size_t room = write_combine ? 13 : 10;
	sysfs_bin_attr *res_attr = alloc_bin_attr(room);
	if (!res_attr)
		return -ENOMEM;
	char *name = bin_attr_name_room(res_attr);
	resource *res = &pdev->resource[num];
	if (write_combine) {
		pdev->res_wc_files[num] = res_attr;
		snprintf(name, room, "resource%d_wc", num);
		res_attr->mmap = pci_mmap_resource_wc;
	} else {
		pdev->res_files[num] = res_attr;
		snprintf(name, room, "resource%d", num);
		res_attr->mmap = pci_mmap_resource_uc;
	}
	// Ports are reached by read and write. A memory BAR gets neither and can only be mapped; the
	// mmap callback set above turns I/O BARs away.
	if (res->flags & IORESOURCE_IO) {
		res_attr->read = pci_read_resource_io;
		res_attr->write = pci_write_resource_io;
	}
	res_attr->attr.name = name;
	res_attr->attr.mode = 0600;
	res_attr->size = pci_resource_len(pdev, num);
	// The callbacks get just the attribute, so this pointer is how they find their BAR.
	res_attr->private_data = res;
	// Creating the file comes last, as user space can open it from this moment on and every field
	// must be set.
	int retval = device_create_bin_file(&pdev->dev, res_attr);
	if (retval) {
		// The slot has to be cleared along with the free, or pci_remove_resource_files would
		// remove and free the attribute a second time.
		kfree(res_attr);
		(write_combine ? pdev->res_wc_files : pdev->res_files)[num] = nullptr;
	}
	return retval;
}

void pci_remove_resource_files(pci_dev *pdev)
{
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
		// Pointers to the slots, not their values, so that the clearing below reaches the fields
		// of the device. Empty slots are skipped, which lets this also undo a half-finished
		// creation.
		sysfs_bin_attr **slots[] = {&pdev->res_files[i], &pdev->res_wc_files[i]};
		for (sysfs_bin_attr **slot : slots) {
			if (*slot) {
				// The file goes before its memory, since sysfs uses the attribute until the
				// removal returns.
				device_remove_bin_file(&pdev->dev, *slot);
				kfree(*slot);
				*slot = nullptr;
			}
		}
	}
}

int pci_create_resource_files(pci_dev *pdev)
{
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
		// An unused BAR has no length and gets no file, so the numbers in the file names can have
		// gaps.
		if (!pci_resource_len(pdev, i))
			continue;
		int retval = pci_create_attr(pdev, i, false);
		// A prefetchable BAR tolerates write combining, so it gets a second file that maps it that
		// way.
		if (!retval && (pdev->resource[i].flags & IORESOURCE_PREFETCH))
			retval = pci_create_attr(pdev, i, true);
		if (retval) {
			pci_remove_resource_files(pdev);
			return retval;
		}
	}
	return 0;
}

// "0\n" disables reading; any other write enables it.
ssize_t pci_write_rom(filp *, kobject *kobj, sysfs_bin_attr *, char *buf, loff_t off, size_t count)
{
	pci_dev *pdev = kobj_to_pci_dev(kobj);
	// The test wants exactly two bytes at offset 0, as "echo 0" writes them. A lone "0" without
	// the newline has a count of 1 and therefore enables reading.
	pdev->rom_file_enabled = !(off == 0 && count == 2 && buf[0] == '0');
	return static_cast<ssize_t>(count);
}

ssize_t pci_read_rom(filp *, kobject *kobj, sysfs_bin_attr *, char *buf, loff_t off, size_t count)
{
	pci_dev *pdev = kobj_to_pci_dev(kobj);
	// Reading the ROM can disturb a device that shares its address decoder with the BARs, so a
	// write to the file has to ask for it first.
	if (!pdev->rom_file_enabled)
		return -EINVAL;
	size_t size;
	// The ROM is mapped for each read call, and every path after a successful mapping has to unmap
	// it.
	void *rom = pci_map_rom(pdev, &size);
	if (!rom)
		return -EIO;
	if (!size) {
		pci_unmap_rom(pdev, rom);
		return -EIO;
	}
	// A start past the end becomes a count of 0, so the copy loop is skipped but the unmapping
	// still happens.
	if (off >= static_cast<loff_t>(size))
		count = 0;
	else if (off + static_cast<loff_t>(count) > static_cast<loff_t>(size))
		count = size - static_cast<size_t>(off);
	// Byte by byte: the ROM is device memory.
	const u8 *from = static_cast<const u8 *>(rom) + off;
	for (size_t i = 0; i < count; i++)
		buf[i] = static_cast<char>(ioread8(from + i));
	pci_unmap_rom(pdev, rom);
	return static_cast<ssize_t>(count);
}

ssize_t vpd_attr_transfer(kobject *kobj, sysfs_bin_attr *attr, char *buf, loff_t off, size_t count, bool write)
{
	pci_dev *dev = kobj_to_pci_dev(kobj);
	// An offset equal to the size passes this test and is cut to a count of 0 below. The size is
	// the one copied from the vpd when the file was made.
	if (off > static_cast<loff_t>(attr->size))
		return 0;
	if (off + count > attr->size)
		count = attr->size - static_cast<size_t>(off);
	return write ? pci_write_vpd(dev, static_cast<long>(off), count, buf)
		     : pci_read_vpd(dev, static_cast<long>(off), count, buf);
}

ssize_t read_vpd_attr(filp *, kobject *kobj, sysfs_bin_attr *attr, char *buf, loff_t off, size_t count)
{
	return vpd_attr_transfer(kobj, attr, buf, off, count, false);
}

ssize_t write_vpd_attr(filp *, kobject *kobj, sysfs_bin_attr *attr, char *buf, loff_t off, size_t count)
{
	return vpd_attr_transfer(kobj, attr, buf, off, count, true);
}

long reset_store(device *dev, device_attr *, const char *buf, size_t count)
{
	unsigned long val;
	int result = parse_ulong(buf, &val);
	if (result < 0)
		return result;
	// Only 1 triggers a reset; 0 is an error here, unlike in the rescan files.
	if (val != 1)
		return -EINVAL;
	result = pci_reset_function(to_pci_dev(dev));
	return result < 0 ? result : static_cast<long>(count);
}
device_attr reset_attr = {{"reset", 0200}, nullptr, reset_store};

const sysfs_bin_attr *config_attr_of(const pci_dev *pdev)
{
	// Creation and removal both ask here, so config_size must not cross this limit while the file
	// exists, or the wrong attribute would be removed.
	return pdev->config_size >= PCI_CFG_SPACE_EXP_SIZE ? &pcie_config_attr : &pci_config_attr;
}

size_t rom_file_size(const pci_dev *pdev)
{
	size_t size = pci_resource_len(pdev, PCI_ROM_RESOURCE);
	// A shadowed ROM may have no BAR of its own and so no length; the file then gets a fixed 128
	// KiB. A result of 0 means no "rom" file.
	if (!size && (pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW))
		size = 0x20000;
	return size;
}

void pci_remove_rom_file(pci_dev *pdev)
{
	// Does nothing without a file, so the error path may call it for a device that has no ROM. The
	// cleared pointer makes a second call harmless.
	if (pdev->rom_file) {
		device_remove_bin_file(&pdev->dev, pdev->rom_file);
		kfree(pdev->rom_file);
		pdev->rom_file = nullptr;
	}
}

void pci_remove_vpd_file(pci_dev *pdev)
{
	// A device may have a vpd without a file, for instance when creation failed before reaching
	// it, so both pointers are tested.
	if (pdev->vpd && pdev->vpd->attr) {
		device_remove_bin_file(&pdev->dev, pdev->vpd->attr);
		kfree(pdev->vpd->attr);
		pdev->vpd->attr = nullptr;
	}
}

}  // namespace

int pci_config_pieces(pci_dev *dev, u32 pos, size_t count, u8 *buf, bool write)
{
	int ret = 0;
	// Transfers one piece and moves buf, pos and count on. After an error it does nothing, so ret
	// keeps the first one; pieces already written stay written.
	auto piece = [&](int width) {
		if (ret)
			return;
		u32 v = 0;
		if (write) {
			// The bytes are put together by shifts, independent of the CPU's byte order: 78 56 34
			// 12 becomes 0x12345678.
			for (int i = 0; i < width; i++)
				v |= static_cast<u32>(buf[i]) << (8 * i);
			ret = width == 1   ? pci_user_write_config_byte(dev, static_cast<int>(pos), static_cast<u8>(v))
			      : width == 2 ? pci_user_write_config_word(dev, static_cast<int>(pos), static_cast<u16>(v))
					   : pci_user_write_config_dword(dev, static_cast<int>(pos), v);
		} else {
			u8 b;
			u16 w;
			ret = width == 1   ? pci_user_read_config_byte(dev, static_cast<int>(pos), &b)
			      : width == 2 ? pci_user_read_config_word(dev, static_cast<int>(pos), &w)
					   : pci_user_read_config_dword(dev, static_cast<int>(pos), &v);
			v = width == 1 ? b : width == 2 ? w : v;
			for (int i = 0; i < width; i++)
				buf[i] = static_cast<u8>(v >> (8 * i));
		}
		buf += width;
		pos += static_cast<u32>(width);
		count -= static_cast<size_t>(width);
	};
	// For 8 bytes at position 1 the steps are a byte at 1, a word at 2, a dword at 4 and a byte at
	// 8, each naturally aligned.
	if ((pos & 1) && count)
		piece(1);
	if ((pos & 3) && count > 2)
		piece(2);
	// The test of ret is needed to end the loop: after an error piece() no longer lowers count.
	while (count > 3 && !ret)
		piece(4);
	// At most 3 bytes are left after a loop without error: a word, a byte, or a word and then a
	// byte.
	if (count >= 2)
		piece(2);
	if (count)
		piece(1);
	return ret;
}

const device_kind pci_dev_type = {.name = nullptr, .groups = pci_dev_type_groups};

const sysfs_attr_group *pci_dev_groups[] = {&pci_dev_group, nullptr};
const sysfs_attr_group *pci_bus_groups[] = {&pcibus_group, nullptr};
const sysfs_attr_group *pci_bus_type_groups[] = {&pci_bus_group, nullptr};

int pci_create_sysfs_dev_files(pci_dev *pdev)
{
	// Functions found before sysfs is ready are refused here and served later by
	// pci_dev_sysfs_init, which sets the flag before it walks the devices.
	if (!pci_sysfs_ready)
		return -EACCES;
	int retval = device_create_bin_file(&pdev->dev, config_attr_of(pdev));
	if (retval)
		return retval;
	retval = pci_create_resource_files(pdev);
	if (retval)
		goto err_config;

	if (size_t rom_size = rom_file_size(pdev)) {
		// No extra room is needed, since the name is a string literal.
		sysfs_bin_attr *attr = alloc_bin_attr(0);
		if (!attr) {
			retval = -ENOMEM;
			goto err_resources;
		}
		attr->size = rom_size;
		attr->attr.name = "rom";
		attr->attr.mode = 0600;
		attr->read = pci_read_rom;
		attr->write = pci_write_rom;
		retval = device_create_bin_file(&pdev->dev, attr);
		if (retval) {
			kfree(attr);
			goto err_resources;
		}
		// Stored only once the file exists. On failure the attribute is freed on the spot, and the
		// error path starts with the resource files.
		pdev->rom_file = attr;
	}

	if (pdev->vpd) {
		sysfs_bin_attr *attr = alloc_bin_attr(0);
		if (!attr) {
			retval = -ENOMEM;
			goto err_rom;
		}
		attr->size = pdev->vpd->size;
		attr->attr.name = "vpd";
		attr->attr.mode = 0600;
		attr->read = read_vpd_attr;
		attr->write = write_vpd_attr;
		retval = device_create_bin_file(&pdev->dev, attr);
		if (retval) {
			kfree(attr);
			goto err_rom;
		}
		pdev->vpd->attr = attr;
	}

	// A result of 0 means that the function can be reset; without such a way it gets no "reset"
	// file.
	if (!pci_probe_reset_function(pdev)) {
		retval = device_create_file(&pdev->dev, &reset_attr);
		if (retval)
			goto err_vpd;
		// Remembered because the attribute is static and shared, so no pointer tells the removal
		// whether this function has the file.
		pdev->reset_file = true;
	}
	return 0;

// The labels fall through and undo the steps in reverse, each entered at the last step that
// succeeded. The "config" file, made first, goes last.
err_vpd:
	pci_remove_vpd_file(pdev);
err_rom:
	pci_remove_rom_file(pdev);
err_resources:
	pci_remove_resource_files(pdev);
err_config:
	device_remove_bin_file(&pdev->dev, config_attr_of(pdev));
	return retval;
}

void pci_remove_sysfs_dev_files(pci_dev *pdev)
{
	// Before sysfs is ready no function has got any of these files, so there is nothing to remove.
	if (!pci_sysfs_ready)
		return;
	pci_remove_vpd_file(pdev);
	if (pdev->reset_file) {
		device_remove_file(&pdev->dev, &reset_attr);
		pdev->reset_file = false;
	}
	device_remove_bin_file(&pdev->dev, config_attr_of(pdev));
	pci_remove_resource_files(pdev);
	pci_remove_rom_file(pdev);
}

}  // namespace quarn
