// Bus enumeration: root buses from a host bridge's operations and windows,
// every device number and function probed, headers read, BARs sized,
// bridges numbered (in two passes per bus, depth first) and every device
// and bus registered with the device model. Drivers may bind only once
// resources are assigned (pci_bus_add_devices).
//
// Process context: at boot, or under the rescan/remove mutex.
#include "pci_internal.h"

#include "delay.h"
#include "errno.h"
#include "slab.h"
#include "string.h"
#include "timer.h"
#include "vsprintf.h"

namespace quarn {

// Both links point at the head itself, so the list is a valid empty list from static
// initialisation on. pci_create_root_bus appends to it under pci_bus_sem.
list_link pci_root_buses = {&pci_root_buses, &pci_root_buses};
// Taken for writing around every insertion made here into a bus's device list, a bus's child list
// and pci_root_buses.
DECLARE_RWSEM(pci_bus_sem);
u32 pci_core_flags;

namespace {

// The bus-number range of each domain, made on first use.
struct pci_domain_busn {
	list_link node;
	int domain;
	// Parent range for the bus numbers of the domain's root buses; pci_busn_insert requests their
	// busn_res out of it.
	resource res;
};
list_link pci_domain_busn_list = {&pci_domain_busn_list, &pci_domain_busn_list};

// Looks the domain up and adds an entry if there is none. The result points into a list entry, so
// an entry must not be freed while a root bus's busn_res still hangs below it. Null means the
// allocation failed, which pci_busn_insert reports as false.
resource *pci_domain_busn_get(int domain)
{
	pci_domain_busn *d;
	list_for_each_entry(d, &pci_domain_busn_list, node)
		if (d->domain == domain)
			return &d->res;
	d = static_cast<pci_domain_busn *>(kzalloc(sizeof(*d), GFP_KERNEL));
	if (!d)
		return nullptr;
	d->domain = domain;
	// Bus numbers are eight bits wide, so a domain spans 0 to 0xff. The three null links leave the
	// range outside any resource tree.
	d->res = {0, 0xff, "PCI busn", IORESOURCE_BUS | IORESOURCE_PCI_FIXED, nullptr, nullptr, nullptr};
	list_add_tail(&d->node, &pci_domain_busn_list);
	return &d->res;
}

// Runs when the last reference to the bus device goes. It gives back the reference on parent_dev
// that pci_add_new_bus or pci_create_root_bus took with get_device.
void pci_release_bus_dev(device *dev)
{
	pci_bus *bus = to_pci_bus(dev);
	put_device(bus->parent_dev);
	pci_bus_window_clear(bus);
	kfree(bus);
}

// Returns a zeroed bus that is not yet registered, so until device_register a caller can drop it
// with plain kfree. A child shares its parent's host controller; a root bus gets host_data from
// its creator.
pci_bus *pci_alloc_bus(pci_bus *parent)
{
	pci_bus *b = static_cast<pci_bus *>(kzalloc(sizeof(pci_bus), GFP_KERNEL));
	if (!b)
		return nullptr;
	INIT_LIST_HEAD(&b->bus_node);
	INIT_LIST_HEAD(&b->child_buses);
	INIT_LIST_HEAD(&b->devices);
	INIT_LIST_HEAD(&b->slots);
	INIT_LIST_HEAD(&b->extra_windows);
	// Stays unknown unless pci_set_bus_speed finds a capability on the upstream bridge to read a
	// speed from.
	b->max_bus_speed = PCI_SPEED_UNKNOWN;
	b->cur_bus_speed = PCI_SPEED_UNKNOWN;
	if (parent)
		b->host_data = parent->host_data;
	return b;
}

// The callback runs first, while the bridge and its window list are still intact; the windows and
// the bridge itself are freed after it.
void pci_release_root_bridge_dev(device *dev)
{
	pci_root_bridge *bridge = container_of(dev, &pci_root_bridge::dev);
	if (bridge->release_cb)
		bridge->release_cb(bridge);
	pci_free_resource_list(&bridge->host_windows);
	kfree(bridge);
}

// Last step of a function's life once pci_dev_add_to_bus has initialised its device. The bus
// reference dropped here is the one pci_alloc_dev took, which kept the bus alive as long as the
// function.
void pci_release_dev(device *dev)
{
	pci_dev *pdev = to_pci_dev(dev);
	pci_vpd_release(pdev);
	pci_free_cap_save_buffers(pdev);
	pci_bus_put(pdev->bus);
	kfree(pdev->driver_override);
	kfree(pdev);
}

// ---- Reading a header -------------------------------------------------------------------

u32 pci_bar_flags(u32 bar)
{
	if (bar & PCI_BASE_ADDRESS_SPACE_IO)
		return (bar & ~PCI_BASE_ADDRESS_IO_MASK) | IORESOURCE_IO;
	// The low type bits of the register are carried over into the flags. For example, 0xE000000C
	// has low bits 0xC: bit 3 marks it prefetchable and bits 2:1 equal to 2 mark it 64-bit, so it
	// gains IORESOURCE_PREFETCH and IORESOURCE_MEM_64.
	u32 flags = (bar & ~PCI_BASE_ADDRESS_MEM_MASK) | IORESOURCE_MEM;
	if (bar & PCI_BASE_ADDRESS_MEM_PREFETCH)
		flags |= IORESOURCE_PREFETCH;
	if ((bar & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64)
		flags |= IORESOURCE_MEM_64;
	return flags;
}

// The extent (size - 1) of a BAR from its value and what reads back after
// writing ones, or 0 when it cannot be sized.
u64 pci_bar_extent(u64 base, u64 maxbase, u64 mask)
{
	// Address bits that the device hard-wires to zero give the size. With mask 0xFFFFFFF0 and a
	// readback of 0xFFFFF000, the lowest set bit is 0x1000, so the extent is 0xFFF.
	u64 size = mask & maxbase;
	if (!size)
		return 0;
	size = (size & ~(size - 1)) - 1;
	// Equal values mean that writing ones changed nothing. That is genuine only if the BAR already
	// held the highest possible address: 0xFFFFF000 with extent 0xFFF fills the mask and passes,
	// while a register stuck at 0x1000 gives 0x1FF0 under the mask and is rejected.
	if (base == maxbase && ((base | size) & mask) != mask)
		return 0;
	return size;
}

void pci_read_irq(pci_dev *dev)
{
	u8 irq;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
	dev->pin = irq;
	// Pin 0 means the function uses no interrupt. The line register is then not read, and the zero
	// still in the variable becomes dev->irq.
	if (irq)
		pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	dev->irq = irq;
}

// Called early in pci_read_header, because the later steps there, pci_cfg_space_size among them,
// ask pci_is_pcie. A function without the capability keeps the zeros from its allocation.
void pci_set_pcie_port_info(pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!pos)
		return;
	dev->pcie_cap_pos = static_cast<u8>(pos);
	u16 reg16;
	pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &reg16);
	dev->pcie_caps = reg16;
	pci_read_config_word(dev, pos + PCI_EXP_DEVCAP, &reg16);
	// This is the register's encoding and not a byte count: 0 stands for 128 bytes, 1 for 256, 2
	// for 512.
	dev->max_payload_supported = reg16 & PCI_EXP_DEVCAP_PAYLOAD;
}

void pci_set_hotplug_bridge(pci_dev *pdev)
{
	if (!pci_is_pcie(pdev))
		return;
	u32 reg32;
	pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &reg32);
	if (reg32 & PCI_EXP_SLTCAP_HPC)
		pdev->hotplug_bridge = true;
}

// Programming interface bit 0 / 2 clear: that channel is in legacy mode.
void pci_legacy_ide_fixup(pci_dev *dev)
{
	// The low byte of the class code is the programming interface. With 0x8A both bit 0 and bit 2
	// are clear, so both channels get their fixed legacy ports.
	u8 progif = static_cast<u8>(dev->class_code);
	struct legacy {
		// Index of the channel's command block resource; the control block is the one after it.
		int first;
		u32 bit;
		u32 start0, end0, start1, end1;
		const char *msg0, *msg1;
	} channels[] = {
		{0, 1, 0x1F0, 0x1F7, 0x3F6, 0x3F6, "legacy IDE quirk: reg 0x10: %pR\n",
		 "legacy IDE quirk: reg 0x14: %pR\n"},
		{2, 4, 0x170, 0x177, 0x376, 0x376, "legacy IDE quirk: reg 0x18: %pR\n",
		 "legacy IDE quirk: reg 0x1c: %pR\n"},
	};
	for (const legacy &c : channels) {
		if (progif & c.bit)
			continue;
		pci_bus_region region;
		resource *res = &dev->resource[c.first];
		region = {c.start0, c.end0};
		// Replaces whatever pci_read_bars found for this BAR, since a legacy channel answers at
		// fixed ports whatever its BAR holds. The fixed flag marks the range as one that must not
		// be moved.
		res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
		pcibios_bus_to_resource(dev->bus, res, &region);
		dev_info(&dev->dev, c.msg0, res);
		res = &dev->resource[c.first + 1];
		region = {c.start1, c.end1};
		res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
		pcibios_bus_to_resource(dev->bus, res, &region);
		dev_info(&dev->dev, c.msg1, res);
	}
}

// ---- Bus speeds ------------------------------------------------------------------------------

const u8 pcix_bus_speed[16] = {0xff, 0x02, 0x03, 0x04, 0xff, 0x05, 0x06, 0x07,
			       0xff, 0x09, 0x0A, 0x0B, 0xff, 0x11, 0x12, 0x13};

// The highest rate bit that is set decides the speed; with none set the first table entry is
// returned.
u8 agp_speed(int agp3, int agpstat)
{
	static const u8 agp_speeds[] = {0x0C, 0x0D, 0x0E, 0x0F, 0x10};
	int index = 0;
	if (agpstat & 4)
		index = 3;
	else if (agpstat & 2)
		index = 2;
	else if (agpstat & 1)
		index = 1;
	else
		return agp_speeds[0];
	// In AGP 3 mode the same rate bits stand for rates four times as high, which is two entries
	// further on. Bit 1 gives index 2, then 4, the last entry. Bit 2 gives 3, then 5, which is
	// past the table and is folded back to entry 0.
	if (agp3) {
		index += 2;
		if (index == 5)
			index = 0;
	}
	return agp_speeds[index];
}

// Derives the speeds of a secondary bus from its upstream bridge, so bridge_dev must be set first.
// A bridge with none of these capabilities leaves both speeds as they were.
void pci_set_bus_speed(pci_bus *bus)
{
	pci_dev *bridge = bus->bridge_dev;
	int pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
	if (!pos)
		pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
	if (pos) {
		u32 agpstat, agpcmd;
		// The status register tells what the bridge supports and the command register what was
		// selected. The mode bit (8) comes from the status register for both, because it decides
		// how the rate bits are to be read.
		pci_read_config_dword(bridge, pos + 4, &agpstat);
		bus->max_bus_speed = agp_speed(agpstat & 8, agpstat & 7);
		pci_read_config_dword(bridge, pos + 8, &agpcmd);
		bus->cur_bus_speed = agp_speed(agpstat & 8, agpcmd & 7);
	}
	pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
	if (pos) {
		u16 status;
		pci_read_config_word(bridge, pos + PCI_X_SSTATUS, &status);
		u8 max;
		// Tested from the fastest mode down, as a bridge may set several of these bits at once.
		if (status & 0x8000)
			max = 0x13;  // 133 MHz PCI-X 533
		else if (status & 0x4000)
			max = 0x0B;  // 133 MHz PCI-X 266
		else if (status & 0x0002)
			max = ((status >> 12) & 3) == 2 ? 0x07 : 0x04;
		else
			max = 0x02;
		bus->max_bus_speed = max;
		// The four-bit field cannot index past the sixteen entries.
		bus->cur_bus_speed = pcix_bus_speed[(status >> 6) & 0xF];
		return;
	}
	if (pci_is_pcie(bridge)) {
		u32 linkcap;
		u16 linksta;
		pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
		bus->max_bus_speed = pcie_link_speed_code(static_cast<u16>(linkcap & 0xF));
		pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
		pcie_update_link_speed(bus, linksta);
	}
}

// ---- Scanning ----------------------------------------------------------------------------------

int pci_next_function(pci_bus *bus, pci_dev *dev, int fn)
{
	// With ARI the functions form a linked list: the high byte of each function's ARI capability
	// register names the next one. Without the current function there is no link to follow, so a
	// null dev ends the walk.
	if (bus->bridge_dev && bus->bridge_dev->ari_on) {
		if (!dev)
			return 0;
		int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
		if (!pos)
			return 0;
		u16 cap;
		pci_read_config_word(dev, pos + PCI_ARI_CAP, &cap);
		int next = cap >> 8;
		// Function numbers must rise strictly, otherwise a list that loops would keep
		// pci_scan_slot busy for ever. At function 1 a register of 0x0300 leads to 3; at function
		// 3 the same value ends the walk.
		return next <= fn ? 0 : next;
	}
	if (fn >= 7)
		return 0;
	// A null dev is a gap in the numbering, and the walk goes on past it because the functions of
	// a device need not be contiguous. A single-function device ends the walk at once, since it
	// may answer for every function number.
	if (dev && !dev->multi_function)
		return 0;
	return fn + 1;
}

// Behind a root port (and a downstream port unless told otherwise) only
// device 0 exists.
bool pci_only_one_child(const pci_bus *bus)
{
	// A root bus has no bridge_dev, so all its device numbers are probed.
	pci_dev *parent = bus->bridge_dev;
	if (!parent || !pci_is_pcie(parent))
		return false;
	if (pci_pcie_type(parent) == PCI_EXP_TYPE_ROOT_PORT)
		return true;
	return pci_pcie_type(parent) == PCI_EXP_TYPE_DOWNSTREAM && !(pci_core_flags & PCI_SCAN_ALL_PCIE_DEVS);
}

}  // namespace

// A bus without a host controller counts as domain 0.
int pci_domain_nr(const pci_bus *bus) { return bus->host_data ? bus->host_data->index : 0; }

// Takes the link speed field as found in the link capability and link status registers. Values
// from 4 up are reported as unknown.
u8 pcie_link_speed_code(u16 field)
{
	static const u8 table[4] = {0xff, 0x14, 0x15, 0x16};
	field &= 0xF;
	return field < 4 ? table[field] : PCI_SPEED_UNKNOWN;
}

// The device is zeroed and holds a reference on its bus, but its embedded device is not
// initialised yet. Until pci_dev_add_to_bus it must therefore be undone by hand, with pci_bus_put
// and kfree, as pci_scan_single_device does.
pci_dev *pci_alloc_dev(pci_bus *bus)
{
	pci_dev *dev = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	INIT_LIST_HEAD(&dev->bus_link);
	INIT_LIST_HEAD(&dev->saved_caps);
	dev->bus = pci_bus_get(bus);
	return dev;
}

// On success the low half of *l is the vendor id and the high half the device id. May sleep when
// crs_timeout_ms is not zero; with zero, a function asking for a retry counts as absent.
bool pci_bus_read_dev_vendor_id(pci_bus *bus, int dev_fn, u32 *l, int crs_timeout_ms)
{
	if (pci_bus_read_config_dword(bus, dev_fn, PCI_VENDOR_ID, l))
		return false;
	// All ones, all zeros, or one half of each: nothing answers.
	if (*l == 0xffffffff || *l == 0x00000000 || *l == 0x0000ffff || *l == 0xffff0000)
		return false;
	// Vendor id 0x0001: the function asks to be retried (it is still
	// initialising); the sleeps happen here, outside the configuration lock.
	int delay = 1;
	while ((*l & 0xffff) == 0x0001) {
		if (!crs_timeout_ms)
			return false;
		msleep(static_cast<unsigned int>(delay));
		// The wait doubles on each turn: 1, 2, 4 ms and so on. With a limit of 60000 the last
		// sleep is 32768 ms, after which delay is 65536 and the loop gives up, having slept 65535
		// ms in all.
		delay *= 2;
		if (pci_bus_read_config_dword(bus, dev_fn, PCI_VENDOR_ID, l))
			return false;
		if (delay > crs_timeout_ms) {
			printk(KERN_WARNING "pci %04x:%02x:%02x.%d: not responding\n", pci_domain_nr(bus), bus->number,
			       PCI_SLOT(static_cast<unsigned int>(dev_fn)), PCI_FUNC(static_cast<unsigned int>(dev_fn)));
			return false;
		}
	}
	return true;
}

// Picks between the conventional 256 bytes and the 4096 of extended configuration space. Only host
// bridges, PCI Express functions and PCI-X functions with one of the two top status bits set are
// probed beyond 256.
int pci_cfg_space_size(pci_dev *dev)
{
	u32 cls = dev->class_code >> 8;
	bool test = cls == PCI_CLASS_BRIDGE_HOST || pci_is_pcie(dev);
	if (!test) {
		int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
		u32 status;
		if (pos && !pci_read_config_dword(dev, pos + PCI_X_STATUS, &status) && (status & 0xC0000000))
			test = true;
	}
	if (!test)
		return PCI_CFG_SPACE_SIZE;
	u32 status;
	// A failed read or all ones just past the conventional space means nothing is reachable there.
	if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) || status == 0xffffffff)
		return PCI_CFG_SPACE_SIZE;
	// A space that only mirrors the first 256 bytes is not extended.
	u32 header;
	if (pci_read_config_dword(dev, PCI_VENDOR_ID, &header))
		return PCI_CFG_SPACE_SIZE;
	// Compares the dword at 256, 512 and so on up to 3840 with the one at offset 0. Some hardware
	// ignores the upper address bits, in which case every one of them equals the vendor and device
	// id; one that differs rules out a mirror.
	for (int pos = PCI_CFG_SPACE_SIZE; pos < PCI_CFG_SPACE_EXP_SIZE; pos += PCI_CFG_SPACE_SIZE) {
		if (pci_read_config_dword(dev, pos, &status) || status != header)
			return PCI_CFG_SPACE_EXP_SIZE;
	}
	return PCI_CFG_SPACE_SIZE;
}

// Returns 1 if the BAR is 64 bits wide and so used up the next register as well, even when sizing
// failed, else 0. For pci_bar_unknown the flags are worked out from the register; for a ROM the
// caller must have set them beforehand. Flags of 0 afterwards mean there is no usable BAR.
int pci_size_bar(pci_dev *dev, pci_bar_kind kind, resource *res, int pos)
{
	// For a ROM only the address bits are written as ones. The enable bit keeps its value, so
	// sizing does not switch the ROM decoder on.
	u32 mask = kind == pci_bar_unknown ? ~0u : PCI_ROM_ADDRESS_MASK;
	u16 orig_cmd = 0;
	bool restore_cmd = false;
	// No decoding while the BAR holds the sizing pattern.
	if (!dev->decode_always_on) {
		pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
		if (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
			pci_write_config_word(dev, PCI_COMMAND,
					      static_cast<u16>(orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
			restore_cmd = true;
		}
	}
	res->name = pci_name(dev);

	u32 l, sz;
	// The order matters: save the value, write ones, read back which bits stuck, then put the
	// value back. The BAR holds a false address in between.
	pci_read_config_dword(dev, pos, &l);
	pci_write_config_dword(dev, pos, l | mask);
	pci_read_config_dword(dev, pos, &sz);
	pci_write_config_dword(dev, pos, l);
	// A real BAR has low bits that read as zero, so all ones means that no register answered.
	// Zeroing sz makes the sizing below fail.
	if (sz == 0xffffffff)
		sz = 0;
	if (l == 0xffffffff)
		l = 0;

	u64 l64, sz64, mask64;
	if (kind == pci_bar_unknown) {
		res->flags = pci_bar_flags(l) | IORESOURCE_SIZEALIGN;
		if (res->flags & IORESOURCE_IO) {
			l64 = l & PCI_BASE_ADDRESS_IO_MASK;
			// Limiting the mask to 16 bits lets an I/O BAR with its upper half wired to zero be
			// sized too: a readback of 0xFF01 leaves 0xFF00, whose lowest set bit 0x100 gives an
			// extent of 0xFF.
			sz64 = sz & PCI_BASE_ADDRESS_IO_MASK;
			mask64 = PCI_BASE_ADDRESS_IO_MASK & 0xffff;  // a 16-bit I/O space
		} else {
			l64 = l & PCI_BASE_ADDRESS_MEM_MASK;
			sz64 = sz & PCI_BASE_ADDRESS_MEM_MASK;
			mask64 = PCI_BASE_ADDRESS_MEM_MASK;
		}
	} else {
		// Added to the caller's flags, not assigned, so the memory and read-only attributes set by
		// pci_read_bars survive.
		res->flags |= l & IORESOURCE_ROM_ENABLE;
		l64 = l & PCI_ROM_ADDRESS_MASK;
		sz64 = sz & PCI_ROM_ADDRESS_MASK;
		mask64 = PCI_ROM_ADDRESS_MASK;
	}

	bool is64 = res->flags & IORESOURCE_MEM_64;
	if (is64) {
		pci_read_config_dword(dev, pos + 4, &l);
		// The upper register holds address bits and no flags, so it can be written with plain
		// ones.
		pci_write_config_dword(dev, pos + 4, ~0u);
		pci_read_config_dword(dev, pos + 4, &sz);
		pci_write_config_dword(dev, pos + 4, l);
		l64 |= static_cast<u64>(l) << 32;
		sz64 |= static_cast<u64>(sz) << 32;
		mask64 |= 0xffffffff00000000ull;
	}
	// Both halves hold their old values again by now, so decoding can be switched back on at the
	// original address.
	if (restore_cmd)
		pci_write_config_word(dev, PCI_COMMAND, orig_cmd);

	u64 extent;
	if (!sz64)
		goto fail;
	extent = pci_bar_extent(l64, sz64, mask64);
	if (!extent) {
		dev_info(&dev->dev, "[Firmware Bug]: reg 0x%x: invalid BAR (can't size)\n", pos);
		goto fail;
	}
	// Resource addresses are 32 bits wide here, so an extent of 4 GB or more cannot be described.
	// The BAR is marked disabled as well as unset.
	if (is64 && extent >= 0x100000000ull) {
		res->flags |= IORESOURCE_UNSET | IORESOURCE_DISABLED;
		res->start = 0;
		res->end = 0;
		dev_err(&dev->dev, "reg 0x%x: can't handle BAR larger than 4GB (size %#010llx)\n", pos,
			static_cast<unsigned long long>(extent));
		goto out;
	}
	// The size fits but the address does not. The range is kept as 0 to extent and marked unset,
	// which preserves the size so that an address can be assigned later.
	if (is64 && (l64 >> 32)) {
		res->flags |= IORESOURCE_UNSET;
		res->start = 0;
		res->end = static_cast<u32>(extent);
		dev_info(&dev->dev, "reg 0x%x: can't handle BAR above 4GB (bus address %#010llx)\n", pos,
			 static_cast<unsigned long long>(l64));
		goto out;
	}
	{
		// Translates bus address to CPU address and back again. The start must survive the round
		// trip; otherwise the range is kept as a bare size in the same way as above.
		pci_bus_region region = {static_cast<u32>(l64), static_cast<u32>(l64 + extent)};
		pci_bus_region inverted;
		pcibios_bus_to_resource(dev->bus, res, &region);
		pcibios_resource_to_bus(dev->bus, &inverted, res);
		// A BAR value the host windows cannot translate both ways is not
		// an address this system can use.
		if (inverted.start != region.start) {
			res->flags |= IORESOURCE_UNSET;
			res->start = 0;
			res->end = region.end - region.start;
			dev_info(&dev->dev, "reg 0x%x: initial BAR value %#010llx invalid\n", pos,
				 static_cast<unsigned long long>(region.start));
		}
	}
	goto out;

fail:
	// Zero flags mark the resource as absent and also suppress the message below.
	res->flags = 0;
out:
	if (res->flags)
		dev_printk(KERN_DEBUG, &dev->dev, "reg 0x%x: %pR\n", pos, res);
	return is64 ? 1 : 0;
}

// A rom of 0 means that the header type has no ROM register; otherwise it is that register's
// offset, which is also remembered in rom_bar_reg.
void pci_read_bars(pci_dev *dev, int howmany, int rom)
{
	for (int pos = 0; pos < howmany; pos++) {
		resource *res = &dev->resource[pos];
		// The return value skips the upper half of a 64-bit BAR. If BAR 0 is 64-bit, pos goes from
		// 0 to 1 here and to 2 in the loop header, and resource[1] stays unused.
		pos += pci_size_bar(dev, pci_bar_unknown, res, PCI_BASE_ADDRESS_0 + (pos << 2));
	}
	if (rom) {
		resource *res = &dev->resource[PCI_ROM_RESOURCE];
		dev->rom_bar_reg = static_cast<u8>(rom);
		// Has to be set before the call, because pci_size_bar only adds the enable bit to a ROM's
		// flags.
		res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_CACHEABLE |
			     IORESOURCE_SIZEALIGN;
		pci_size_bar(dev, pci_bar_mem32, res, rom);
	}
}

// Fills in a function whose bus, dev_fn, vendor and device are already set. An error means the
// caller must discard it: the header type could not be read or is unknown. A class that
// contradicts the header type is not an error; the function is kept with its class cleared.
int pci_read_header(pci_dev *dev)
{
	u8 hdr_type;
	if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
		return -EIO;

	dev->host_data = dev->bus->host_data;
	dev->dev.parent = dev->bus->parent_dev;
	dev->dev.bus = &pci_bus_type;
	dev->dev.kind = &pci_dev_type;
	// Bit 7 of the register is the multi-function mark and the rest is the layout. 0x81 is a
	// multi-function device with a bridge header.
	dev->header_type = hdr_type & 0x7f;
	dev->multi_function = (hdr_type & 0x80) != 0;
	dev->channel_state = pci_channel_io_normal;
	pci_set_pcie_port_info(dev);
	dev->slot = pci_bus_slot_for(dev->bus, PCI_SLOT(dev->dev_fn));
	dev->dma_mask = 0xffffffff;
	// The name has to exist before the messages below and before pci_size_bar, which labels
	// resources with it.
	dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
		     PCI_SLOT(dev->dev_fn), PCI_FUNC(dev->dev_fn));

	u32 cls;
	pci_read_config_dword(dev, PCI_CLASS_REVISION, &cls);
	// The lowest byte is the revision and the upper three are the class. 0x06040001 gives revision
	// 1 and class_code 0x060400, and shifting that by another 8 gives 0x0604, a PCI bridge.
	dev->revision = static_cast<u8>(cls);
	dev->class_code = cls >> 8;
	dev_printk(KERN_DEBUG, &dev->dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device,
		   dev->header_type, dev->class_code);

	dev->config_size = pci_cfg_space_size(dev);
	dev->power_state = PCI_POWER_UNKNOWN;
	// Early fix-ups run before any BAR is touched, so they can still influence how the rest of the
	// header is read.
	pci_fixup_device(pci_fixup_early, dev);
	// A fix-up may have changed the class.
	cls = dev->class_code >> 8;

	switch (dev->header_type) {
	case PCI_HEADER_TYPE_NORMAL:
		if (cls == PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		pci_read_bars(dev, 6, PCI_ROM_ADDRESS);
		pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
		if (cls == PCI_CLASS_STORAGE_IDE)
			pci_legacy_ide_fixup(dev);
		break;
	case PCI_HEADER_TYPE_BRIDGE:
		if (cls != PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		// Programming interface 1 marks a bridge that also claims accesses nobody else answered;
		// pci_bridge_read_windows then lets its bus share the parent's windows.
		dev->subtractive = (dev->class_code & 0xff) == 1;
		pci_read_bars(dev, 2, PCI_ROM_ADDRESS1);
		pci_set_hotplug_bridge(dev);
		// A bridge header has no subsystem id fields, so the ids come from a capability if there
		// is one.
		if (int pos = pci_find_capability(dev, PCI_CAP_ID_SSVID)) {
			pci_read_config_word(dev, pos + 4, &dev->subsystem_vendor);
			pci_read_config_word(dev, pos + 6, &dev->subsystem_device);
		}
		break;
	case PCI_HEADER_TYPE_CARDBUS:
		if (cls != PCI_CLASS_BRIDGE_CARDBUS)
			goto bad;
		pci_read_irq(dev);
		// A CardBus bridge has a single BAR and no ROM register in its header.
		pci_read_bars(dev, 1, 0);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
		break;
	default:
		dev_err(&dev->dev, "unknown header type %02x, ignoring device\n", dev->header_type);
		return -EIO;
	}
	return 0;

bad:
	dev_err(&dev->dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_code,
		dev->header_type);
	// Returning 0 keeps the function, so it is still registered, but with its BARs unread and an
	// undefined class.
	dev->class_code = PCI_CLASS_NOT_DEFINED << 8;
	return 0;
}

// From device_initialize on the device is reference counted: it must be dropped with a put, which
// ends in pci_release_dev, and no longer with kfree.
void pci_dev_add_to_bus(pci_dev *dev, pci_bus *bus)
{
	device_initialize(&dev->dev);
	dev->dev.release = pci_release_dev;
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.dma_parms = &dev->dma_parms;
	dev->dev.coherent_dma_mask = 0xffffffffull;
	// Default limits for scatter-gather: segments of at most 64 KB that do not cross a 4 GB
	// boundary.
	dev->dma_parms.max_segment_size = 65536;
	dev->dma_parms.segment_boundary_mask = 0xffffffff;

	// Header fix-ups see the complete header, and run before the capability set-up below so that
	// it works on the corrected state.
	pci_fixup_device(pci_fixup_header, dev);
	pci_reassigndev_resource_alignment(dev);
	dev->config_saved = false;

	pci_pm_init(dev);
	pci_allocate_cap_save_buffers(dev);
	pci_vpd_init(dev);
	pci_configure_ari(dev);
	pci_enable_acs(dev);

	down_write(&pci_bus_sem);
	list_add_tail(&dev->bus_link, &bus->devices);
	up_write(&pci_bus_sem);

	// No driver binds before the resources are assigned.
	dev->may_bind = false;
	int ret = device_add(&dev->dev);
	// A failure is only logged. The function is already on the bus list and stays there.
	if (ret)
		dev_err(&dev->dev, "can't add to the device model (%d)\n", ret);
}

// Returns the function at dev_fn, creating it if it is new, or null if nothing answers. The caller
// gets no reference of its own on either path.
pci_dev *pci_scan_single_device(pci_bus *bus, int dev_fn)
{
	pci_dev *dev = pci_get_slot(bus, static_cast<unsigned int>(dev_fn));
	if (dev) {
		// The lookup's reference is dropped at once; the pointer stays good because the device is
		// still registered on its bus, which the rescan/remove mutex keeps unchanged.
		pci_dev_put(dev);
		return dev;
	}
	u32 l;
	if (!pci_bus_read_dev_vendor_id(bus, dev_fn, &l, 60 * 1000))
		return nullptr;
	dev = pci_alloc_dev(bus);
	if (!dev)
		return nullptr;
	dev->dev_fn = static_cast<unsigned int>(dev_fn);
	dev->vendor = static_cast<u16>(l);
	dev->device = static_cast<u16>(l >> 16);
	if (pci_read_header(dev)) {
		// The device was not initialised yet, so its release function will not run and the bus
		// reference has to be returned here.
		pci_bus_put(dev->bus);
		kfree(dev);
		return nullptr;
	}
	pci_dev_add_to_bus(dev, bus);
	return dev;
}

// Takes the dev_fn of function 0 and returns how many functions found are not yet marked as added,
// so a rescan does not count those already in use.
int pci_scan_slot(pci_bus *bus, int dev_fn)
{
	// Below a root port, dev_fn 8, which is device 1, is refused without any configuration access.
	if (pci_only_one_child(bus) && dev_fn > 0)
		return 0;
	// Function 0 has to exist; if it does not answer, the other functions are not probed.
	pci_dev *dev = pci_scan_single_device(bus, dev_fn);
	if (!dev)
		return 0;
	int nr = dev->added ? 0 : 1;
	for (int fn = pci_next_function(bus, dev, 0); fn > 0; fn = pci_next_function(bus, dev, fn)) {
		dev = pci_scan_single_device(bus, dev_fn + fn);
		if (dev) {
			if (!dev->added)
				nr++;
			// Set even if the function's own header lacks the bit. Otherwise pci_next_function
			// would take it for a single-function device and stop the walk there.
			dev->multi_function = true;
		}
	}
	return nr;
}

// Creates, registers and links a bus below parent. The range from busnr to 0xff is provisional and
// not in the resource tree until the caller uses pci_busn_insert. bridge may be null, in which
// case the bus has no windows or bridge_dev of its own.
pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *bridge, int busnr)
{
	pci_bus *child = pci_alloc_bus(parent);
	if (!child)
		return nullptr;
	child->parent = parent;
	child->config_ops = parent->config_ops;
	child->msi_ctrl = parent->msi_ctrl;
	child->host_data = parent->host_data;
	child->inherit_flags = parent->inherit_flags;
	child->dev.cls = &pci_bus_class;
	dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);
	child->number = static_cast<u8>(busnr);
	child->busn_res.start = static_cast<u32>(busnr);
	child->primary = static_cast<u8>(parent->busn_res.start);
	child->busn_res.end = 0xff;

	if (bridge) {
		child->bridge_dev = bridge;
		// The bus keeps its bridge alive through this reference; pci_release_bus_dev drops it.
		child->parent_dev = get_device(&bridge->dev);
		child->dev.parent = child->parent_dev;
		pci_set_bus_speed(child);
		for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
			// The bus's windows are the bridge's own resources and not copies, so a change made
			// through either is seen through both.
			child->windows[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
			// Points at the name buffer inside the bus, which pci_scan_bridge fills in later with
			// the readable name.
			child->windows[i]->name = child->name;
		}
		bridge->child_bus = child;
	} else {
		child->dev.parent = parent->parent_dev;
	}

	int ret = device_register(&child->dev);
	if (ret)
		dev_err(&child->dev, "can't register the bus (%d)\n", ret);
	down_write(&pci_bus_sem);
	list_add_tail(&child->bus_node, &parent->child_buses);
	up_write(&pci_bus_sem);
	return child;
}

// Handles one bridge in one pass and returns the highest bus number in use so far. Pass 0 scans
// behind bridges whose numbering is kept, and pass 1 numbers the others above them. If one bridge
// holds 01-03 and another is unset, pass 0 brings max to 3 and pass 1 gives the second one bus 4,
// so the two cannot collide.
int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int max, int pass)
{
	bool is_cardbus = dev->header_type == PCI_HEADER_TYPE_CARDBUS;
	u32 buses;
	pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
	// The three numbers share one dword, lowest byte first: 0x00030100 is primary 0, secondary 1,
	// subordinate 3.
	int primary = buses & 0xff, secondary = (buses >> 8) & 0xff, subordinate = (buses >> 16) & 0xff;
	bool broken = false;
	pci_bus *child;

	// Some bridges cannot store a primary number. If the other two are set, the real bus number is
	// assumed, which keeps the test below from rejecting a good configuration.
	if (!primary && primary != bus->number && secondary && subordinate) {
		dev_warn(&dev->dev, "Primary bus is hard wired to 0\n");
		primary = bus->number;
	}
	if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
		dev_info(&dev->dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary,
			 subordinate);
		// Not remembered between the passes. Pass 0 clears the numbers in the bridge, so pass 1
		// reads secondary and subordinate as 0 and takes the numbering branch by itself.
		broken = true;
	}

	// No master aborts to the system while probing the buses behind.
	u16 bctl;
	// The saved value is written back at the out label, so every exit after this point has to go
	// through it.
	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, static_cast<u16>(bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT));

	if (pci_is_pcie(dev)) {
		u16 root_cap = 0;
		pcie_capability_read_word(dev, PCI_EXP_RTCAP, &root_cap);
		// With this enabled, a read of the vendor id of a device that is still starting up returns
		// 0x0001 at once, which is the value pci_bus_read_dev_vendor_id waits on.
		if (root_cap & PCI_EXP_RTCAP_CRSVIS)
			pcie_capability_clear_and_set_word(dev, PCI_EXP_RTCTL, 0, PCI_EXP_RTCTL_CRSSVE);
	}

	if ((secondary || subordinate) && !pci_host_reassign_all_buses() && !is_cardbus && !broken) {
		// The numbering the firmware left is kept.
		if (pass)
			goto out;
		// On a rescan the bus already exists and is scanned again without being created anew.
		child = pci_find_bus(pci_domain_nr(bus), secondary);
		if (!child) {
			child = pci_add_new_bus(bus, dev, secondary);
			if (!child)
				goto out;
			child->primary = static_cast<u8>(primary);
			pci_busn_insert(child, secondary, subordinate);
			child->bridge_control = bctl;
		}
		unsigned int cmax = pci_scan_child_bus(child);
		if (cmax > static_cast<unsigned int>(subordinate))
			dev_warn(&dev->dev, "bridge has subordinate %02x but max busn %02x\n", subordinate, cmax);
		// The firmware's subordinate number counts and not cmax, so numbers it left spare behind
		// this bridge are not handed to another one.
		if (subordinate > max)
			max = subordinate;
	} else {
		if (!pass) {
			// Stop forwarding configuration cycles until pass 1
			// numbers the bus.
			if (pci_host_reassign_all_buses() || broken || is_cardbus)
				pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & ~0xffffffu);
			goto out;
		}
		// Error bits in the status register are cleared by writing ones to them.
		pci_write_config_word(dev, PCI_STATUS, 0xffff);
		child = pci_find_bus(pci_domain_nr(bus), max + 1);
		if (!child) {
			child = pci_add_new_bus(bus, dev, max + 1);
			if (!child)
				goto out;
			// The range is opened to 0xff while the buses below are still unknown, so that
			// configuration cycles for any of them pass this bridge. It is narrowed once the scan
			// is done.
			pci_busn_insert(child, max + 1, 0xff);
		}
		max++;
		// The top byte, the latency timer, is kept. Primary 0, start 4 and end 0xff give 0xFF0400
		// in the lower three bytes.
		buses = (buses & 0xff000000u) | child->primary | child->busn_res.start << 8 | child->busn_res.end << 16;
		if (is_cardbus)
			buses = (buses & 0x00ffffffu) | static_cast<u32>(PCI_CB_LATENCY_TIMER) << 24;
		pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);

		if (!is_cardbus) {
			child->bridge_control = bctl;
			// Recursion makes the numbering depth first: the whole subtree is numbered before the
			// next bridge on this bus, so a bridge's buses form one contiguous range.
			max = static_cast<int>(pci_scan_child_bus(child));
		} else {
			// Room for a few more buses behind the CardBus bridge.
			int i;
			// Tries to reserve three numbers and stops early at one that is already in use.
			for (i = 0; i < 3; i++) {
				if (pci_find_bus(pci_domain_nr(bus), max + i + 1))
					break;
				bool clash = false;
				if (!pci_host_reassign_all_buses()) {
					for (pci_bus *parent = bus; parent->parent; parent = parent->parent) {
						// Looks for an ancestor whose range ends inside the numbers being
						// reserved. With max 4 and an ancestor ending at 6, the clash shows at i =
						// 2, which is halved to 1, and max becomes 5.
						if (parent->busn_res.end > static_cast<u32>(max) &&
						    parent->busn_res.end <= static_cast<u32>(max + i)) {
							clash = true;
							break;
						}
					}
				}
				if (clash) {
					i /= 2;
					break;
				}
			}
			max += i;
		}
		// Now that the highest number is known, the range is cut back from 0xff, first in the
		// resource and then in the bridge register.
		pci_busn_update_end(child, max);
		pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, static_cast<u8>(max));
	}

	snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
		 pci_domain_nr(bus), child->number);

	// A numbering that falls outside an ancestor's range cannot be reached.
	for (pci_bus *parent = bus; parent->parent; parent = parent->parent) {
		if (child->busn_res.end > parent->busn_res.end || child->number < parent->busn_res.start ||
		    child->number > parent->busn_res.end) {
			bool wholly = parent->busn_res.start > child->busn_res.end && parent->busn_res.end < child->number;
			dev_info(&child->dev, "%pR %s hidden behind%s bridge %s %pR\n", &child->busn_res,
				 wholly ? "wholly" : "partially", parent->bridge_dev->subtractive ? " transparent" : "",
				 dev_name(&parent->dev), &parent->busn_res);
		}
	}

out:
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
	return max;
}

// Scans one bus and everything behind its bridges, and returns the highest bus number reached,
// which is the bus's own number if it has no bridges. Recurses through pci_scan_bridge.
unsigned int pci_scan_child_bus(pci_bus *bus)
{
	unsigned int max = bus->busn_res.start;
	// Eight functions per device number, so steps of 8 cover the 32 device numbers.
	for (int dev_fn = 0; dev_fn < 0x100; dev_fn += 8)
		pci_scan_slot(bus, dev_fn);
	// Done once per bus, so a rescan does not repeat it, and before the bridges are scanned, so
	// that child buses see the corrected windows.
	if (!bus->added) {
		pci_host_fixup_bus_windows(bus);
		bus->added = true;
	}
	for (int pass = 0; pass < 2; pass++) {
		pci_dev *dev;
		list_for_each_entry(dev, &bus->devices, bus_link) {
			if (pci_is_bridge(dev))
				max = static_cast<unsigned int>(pci_scan_bridge(bus, dev, static_cast<int>(max), pass));
		}
	}
	return max;
}

// Reads back the windows programmed into the bridge above child. A root bus has no such bridge;
// its windows were given to pci_create_root_bus. A closed window leaves its resource untouched.
void pci_bridge_read_windows(pci_bus *child)
{
	pci_dev *dev = child->bridge_dev;
	if (pci_is_root_bus(child))
		return;
	dev_info(&dev->dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->subtractive ? " (subtractive decode)" : "");
	pci_bus_window_clear(child);
	for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
		child->windows[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];

	pci_bus_region region;
	// I/O.
	{
		resource *res = child->windows[0];
		u8 io_base_lo, io_limit_lo;
		u32 io_mask = 0xf0, io_granularity = 0x1000;
		if (dev->io_1k_granular) {
			io_mask = 0xfc;
			io_granularity = 0x400;
		}
		pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
		pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
		// The upper bits of each register are address bits 12 to 15. A base of 0x20 and a limit of
		// 0x30 give 0x2000 and 0x3000, and adding the granularity less one makes the window
		// 0x2000-0x3fff.
		u32 base = (io_base_lo & io_mask) << 8, limit = (io_limit_lo & io_mask) << 8;
		if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
			u16 io_base_hi, io_limit_hi;
			pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
			pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
			base |= static_cast<u32>(io_base_hi) << 16;
			limit |= static_cast<u32>(io_limit_hi) << 16;
		}
		// A base above the limit is how a bridge expresses a closed window; equal values still
		// mean one granule.
		if (base <= limit) {
			res->flags = (io_base_lo & PCI_IO_RANGE_TYPE_MASK) | IORESOURCE_IO;
			region = {base, limit + io_granularity - 1};
			pcibios_bus_to_resource(dev->bus, res, &region);
			dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
		}
	}
	// Memory.
	{
		resource *res = child->windows[1];
		u16 mem_base_lo, mem_limit_lo;
		pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
		pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
		// The registers hold address bits 20 to 31, in units of 1 MB. Base 0xE000 and limit 0xE010
		// describe 0xE0000000-0xE01FFFFF.
		u32 base = (mem_base_lo & 0xfff0u) << 16, limit = (mem_limit_lo & 0xfff0u) << 16;
		if (base <= limit) {
			res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM;
			region = {base, limit + 0xfffff};
			pcibios_bus_to_resource(dev->bus, res, &region);
			dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
		}
	}
	// Prefetchable memory.
	{
		resource *res = child->windows[2];
		u16 mem_base_lo, mem_limit_lo;
		pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
		pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
		u64 base64 = (mem_base_lo & 0xfff0u) << 16, limit64 = (mem_limit_lo & 0xfff0u) << 16;
		if ((mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
			u32 mem_base_hi, mem_limit_hi;
			pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
			pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
			base64 |= static_cast<u64>(mem_base_hi) << 32;
			limit64 |= static_cast<u64>(mem_limit_hi) << 32;
		}
		// Such a base does not fit a 32-bit resource, so the window is reported and its resource
		// left alone.
		if (base64 >> 32) {
			dev_err(&dev->dev, "can't handle bridge window above 4GB (bus address %#010llx)\n",
				static_cast<unsigned long long>(base64));
		} else if (base64 <= limit64) {
			res->flags = (mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
			if (res->flags & PCI_PREF_RANGE_TYPE_64)
				res->flags |= IORESOURCE_MEM_64;
			region = {static_cast<u32>(base64), static_cast<u32>(limit64 + 0xfffff)};
			pcibios_bus_to_resource(dev->bus, res, &region);
			dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
		}
	}
	// A transparent bridge also passes on everything its parent decodes.
	if (dev->subtractive) {
		int pos = 0;
		while (resource *res = pci_bus_next_window(child->parent, &pos)) {
			if (res->flags) {
				// The parent's resource itself is added, tagged so that it can be told from the
				// bridge's own windows.
				pci_bus_window_add(child, res, PCI_SUBTRACTIVE_DECODE);
				dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR (subtractive decode)\n", res);
			}
		}
	}
}

void pcie_update_link_speed(pci_bus *bus, u16 link_status)
{
	bus->cur_bus_speed = pcie_link_speed_code(link_status & PCI_EXP_LNKSTA_CLS);
}

// ---- Bus-number ranges -----------------------------------------------------------------------

bool pci_busn_insert(pci_bus *bus, int start, int end)
{
	// Fills in the bus's range and claims it: a root bus from its domain, any other from its
	// parent bus. On a conflict it returns false with the range filled in but not linked into the
	// tree.
	resource *res = &bus->busn_res, *parent_res;
	res->start = static_cast<u32>(start);
	res->end = static_cast<u32>(end);
	res->flags = IORESOURCE_BUS;
	res->name = bus->name;
	if (pci_is_root_bus(bus)) {
		res->flags |= IORESOURCE_PCI_FIXED;
		parent_res = pci_domain_busn_get(pci_domain_nr(bus));
		if (!parent_res)
			return false;
	} else {
		parent_res = &bus->parent->busn_res;
	}
	resource *conflict = resource_request_get_conflict(parent_res, res);
	if (conflict)
		dev_printk(KERN_DEBUG, &bus->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n",
			   res, pci_is_root_bus(bus) ? "domain " : "", parent_res, conflict->name, conflict);
	return !conflict;
}

// Moves the end of the range and keeps its start. With start 4 and new_end 6 the size becomes 3.
// An end below the start is refused with -EINVAL.
int pci_busn_update_end(pci_bus *bus, int new_end)
{
	resource *res = &bus->busn_res;
	// Copied because adjust_resource changes the range in place and the message shows the old one.
	resource old = *res;
	if (res->start > static_cast<u32>(new_end))
		return -EINVAL;
	u32 size = static_cast<u32>(new_end) - res->start + 1;
	int ret = adjust_resource(res, res->start, size);
	dev_printk(KERN_DEBUG, &bus->dev, "busn_res: %pR end %s updated to %02x\n", &old, ret ? "can not be" : "is",
		   new_end);
	// A range without a parent was not claimed earlier, for instance because of a conflict; at its
	// new size it may fit, so it is tried again.
	if (!ret && !res->parent)
		pci_busn_insert(bus, static_cast<int>(res->start), static_cast<int>(res->end));
	return ret;
}

void pci_busn_release(pci_bus *bus)
{
	resource *res = &bus->busn_res;
	// Without flags or a parent the range was not claimed, so there is nothing to release.
	if (!res->flags || !res->parent)
		return;
	int ret = release_resource(res);
	dev_printk(KERN_DEBUG, &bus->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

// ---- Root buses --------------------------------------------------------------------------

pci_bus *pci_create_root_bus(device *parent, int bus, pci_config_ops_table *ops, pci_host_controller *host,
			     list_link *resources)
{
	pci_bus *b = pci_alloc_bus(nullptr);
	if (!b)
		return nullptr;
	// host_data has to be set before pci_domain_nr is used below, or the duplicate check would
	// search domain 0.
	b->host_data = host;
	b->config_ops = ops;
	b->number = static_cast<u8>(bus);
	b->busn_res.start = static_cast<u32>(bus);
	// A second root bus with the same domain and number is refused. The caller's window list is
	// still untouched at this point.
	if (pci_find_bus(pci_domain_nr(b), bus)) {
		kfree(b);
		return nullptr;
	}

	pci_root_bridge *bridge = static_cast<pci_root_bridge *>(kzalloc(sizeof(pci_root_bridge), GFP_KERNEL));
	if (!bridge) {
		kfree(b);
		return nullptr;
	}
	INIT_LIST_HEAD(&bridge->host_windows);
	bridge->bus = b;
	bridge->dev.parent = parent;
	bridge->dev.release = pci_release_root_bridge_dev;
	dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bus);
	if (device_register(&bridge->dev)) {
		// Once device_register has been called the bridge is freed by dropping its reference,
		// through pci_release_root_bridge_dev. The bus is not registered yet and is freed
		// directly.
		put_device(&bridge->dev);
		kfree(b);
		return nullptr;
	}

	b->parent_dev = get_device(&bridge->dev);
	b->parent_dev->power.flags |= DEV_PM_ASYNC_SUSPEND;
	b->dev.cls = &pci_bus_class;
	b->dev.parent = b->parent_dev;
	dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), bus);
	if (device_register(&b->dev)) {
		put_device(b->parent_dev);
		device_unregister(&bridge->dev);
		kfree(b);
		return nullptr;
	}

	if (parent)
		dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
	else
		printk(KERN_INFO "PCI host bridge to bus %s\n", dev_name(&b->dev));

	list_link *pos, *next;
	for (pos = resources->next; pos != resources; pos = next) {
		// Fetched before the entry moves to the other list, which rewrites its links.
		next = pos->next;
		resource_list_entry *window = container_of(pos, &resource_list_entry::node);
		// From here on the windows belong to the bridge and are freed with it. On success the
		// caller's list ends up empty; after a failed call it is unchanged and still the caller's
		// to free.
		list_move_tail(&window->node, &bridge->host_windows);
		resource *res = window->res;
		u32 offset = window->offset;
		// For a bus range just the end comes from the window; the start is the root bus's own
		// number.
		if (res->flags & IORESOURCE_BUS)
			pci_busn_insert(b, bus, static_cast<int>(res->end));
		else
			pci_bus_window_add(b, res, 0);
		char bus_addr[64] = "";
		// The offset is CPU address minus bus address. A window starting at CPU address 0x10000
		// with offset 0x10000 starts at 0 on the bus.
		if (offset) {
			const char *fmt = resource_type(res) == IORESOURCE_IO ? " (bus address [%#06llx-%#06llx])"
									   : " (bus address [%#010llx-%#010llx])";
			snprintf(bus_addr, sizeof(bus_addr), fmt, static_cast<unsigned long long>(res->start - offset),
				 static_cast<unsigned long long>(res->end - offset));
		}
		dev_info(&b->dev, "root bus resource %pR%s\n", res, bus_addr);
	}

	down_write(&pci_bus_sem);
	list_add_tail(&b->bus_node, &pci_root_buses);
	up_write(&pci_bus_sem);
	return b;
}

pci_bus *pci_scan_root_bus(device *parent, int bus, pci_config_ops_table *ops, pci_host_controller *host,
			   list_link *resources)
{
	bool found = false;
	resource_list_entry *window;
	// Has to look before the root bus is created, as that call empties the list.
	list_for_each_entry(window, resources, node) {
		if (window->res->flags & IORESOURCE_BUS) {
			found = true;
			break;
		}
	}
	pci_bus *b = pci_create_root_bus(parent, bus, ops, host, resources);
	if (!b)
		return nullptr;
	if (!found) {
		dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
		// Claims everything up to 255 so that the scan has room. Afterwards the range is cut to
		// the highest bus found; if that is 3, a range of 00-ff becomes 00-03.
		pci_busn_insert(b, bus, 255);
	}
	unsigned int max = pci_scan_child_bus(b);
	if (!found)
		pci_busn_update_end(b, static_cast<int>(max));
	return b;
}

namespace {
// Given as a bus window by pci_scan_bus_parented, so pci_scan_root_bus finds a range and does not
// shrink it after the scan.
resource pci_default_busn = {0, 0xff, "PCI busn", IORESOURCE_BUS, nullptr, nullptr, nullptr};
}

// For hosts without windows of their own: the root bus gets the whole I/O and memory space and
// every bus number from bus up.
pci_bus *pci_scan_bus_parented(device *parent, int bus, pci_config_ops_table *ops, pci_host_controller *host)
{
	// The head may live on the stack because a successful scan moves all entries to the root
	// bridge; on failure they are still here and are freed below.
	list_link resources;
	INIT_LIST_HEAD(&resources);
	pci_add_resource(&resources, &ioport_resource);
	pci_add_resource(&resources, &iomem_resource);
	pci_add_resource(&resources, &pci_default_busn);
	pci_bus *b = pci_scan_root_bus(parent, bus, ops, host, &resources);
	if (!b)
		pci_free_resource_list(&resources);
	return b;
}

pci_bus *pci_scan_bus(int bus, pci_config_ops_table *ops, pci_host_controller *host)
{
	return pci_scan_bus_parented(nullptr, bus, ops, host);
}

namespace {
// Matches every device, so the search ends at the first one.
int pci_find_any_dev(device *, void *) { return 1; }
}  // namespace

bool no_pci_devices()
{
	device *dev = bus_find_device(&pci_bus_type, nullptr, nullptr, pci_find_any_dev);
	put_device(dev);
	// The reference is already gone, so the pointer may be compared with null but not followed.
	return dev == nullptr;
}

// Buses set this class before they are registered, which is how pci_release_bus_dev comes to free
// them.
device_class pci_bus_class = {
	.name = "pci_bus",
	.dev_groups = pci_bus_groups,
	.dev_release = pci_release_bus_dev,
};

}  // namespace quarn
