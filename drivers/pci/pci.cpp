// What the core, the host code and drivers do to one function: capability
// walks, enabling with a nesting count, bus mastering and the other
// command bits, claiming BAR regions, the PCI Express and PCI-X sizes, the
// managed ("pcim") enable that undoes itself at detach, the interrupt-pin
// swizzle, the window that holds a resource, and the boot-time
// resource-alignment override.
//
// Drivers call these from probe and remove, under the device lock.
#include "pci_internal.h"

#include "bitops.h"
#include "errno.h"
#include "io.h"
#include "irqflags.h"
#include "kstrtox.h"
#include "spinlock.h"
#include "string.h"
#include "timer.h"
#include "vsprintf.h"

namespace quarn {

// Counted in 4-byte units, as the Cache Line Size register is: 16 means 64 bytes. While it is
// zero, pci_set_cacheline_size() refuses, which also keeps its modulo from dividing by zero.
u8 pci_cls_units;
bool pcie_ari_off;

namespace {

// A capability list that loops is cut off after this many links.
constexpr int PCI_FIND_CAP_TTL = 48;

// Takes the address of a pointer byte, not of a capability: the first read replaces pos with the
// offset stored there. Callers therefore pass either the header's list pointer or a found
// capability's offset plus PCI_CAP_LIST_NEXT. The budget is passed by pointer so that a caller
// resuming the walk keeps spending the same one. Returns the capability's offset, or 0.
int find_next_cap_ttl(pci_bus *bus, unsigned int dev_fn, u8 pos, int cap, int *ttl)
{
	pci_bus_read_config_byte(bus, dev_fn, pos, &pos);
	while ((*ttl)--) {
		// The first 0x40 bytes are the standard header, so a smaller pointer, the terminating 0
		// included, ends the list.
		if (pos < 0x40)
			break;
		// Capabilities are dword aligned and the low two bits of a pointer are reserved, so they
		// are masked off before use.
		pos &= static_cast<u8>(~3);
		u16 ent;
		// One word holds both the id (low byte) and the next pointer (high byte): 0x5005 is id
		// 0x05 with the next entry at 0x50.
		pci_bus_read_config_word(bus, dev_fn, pos, &ent);
		u8 id = static_cast<u8>(ent);
		// All ones is what a read returns when nothing answers, so the walk stops here.
		if (id == 0xff)
			break;
		if (id == cap)
			return pos;
		pos = static_cast<u8>(ent >> 8);
	}
	return 0;
}

int find_next_cap(pci_bus *bus, unsigned int dev_fn, u8 pos, int cap)
{
	int ttl = PCI_FIND_CAP_TTL;
	return find_next_cap_ttl(bus, dev_fn, pos, cap, &ttl);
}

// Gives the offset of the register that points to the first capability, ready for
// find_next_cap_ttl() to dereference. A function without the status bit, or with an unknown header
// type, yields 0, which callers take as "no capability".
int find_cap_start(pci_bus *bus, unsigned int dev_fn, u8 hdr_type)
{
	u16 status;
	pci_bus_read_config_word(bus, dev_fn, PCI_STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return 0;
	switch (hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
	case PCI_HEADER_TYPE_BRIDGE: return PCI_CAPABILITY_LIST;
	case PCI_HEADER_TYPE_CARDBUS: return PCI_CB_CAPABILITY_LIST;
	default: return 0;
	}
}

// HyperTransport capability types: slave and host compare 3 bits.
constexpr int HT_CAPTYPE_SLAVE = 0x00;
constexpr int HT_CAPTYPE_HOST = 0x20;

// Walks the HyperTransport entries among the ordinary capabilities and compares the type in the
// top byte of each one's command word, at offset 3. A single ttl covers the whole search, so a
// looping list ends even when it is full of HyperTransport entries of other types.
int find_next_ht_cap(pci_dev *dev, u8 pos, int ht_cap)
{
	int ttl = PCI_FIND_CAP_TTL;
	// Slave and host types occupy the top 3 bits and the others the top 5. With 0xE0, a byte of
	// 0x23 still matches HT_CAPTYPE_HOST, since 0x23 & 0xE0 is 0x20.
	u8 mask = (ht_cap == HT_CAPTYPE_SLAVE || ht_cap == HT_CAPTYPE_HOST) ? 0xE0 : 0xF8;
	int p = find_next_cap_ttl(dev->bus, dev->dev_fn, pos, PCI_CAP_ID_HT, &ttl);
	while (p) {
		u8 cap;
		if (pci_read_config_byte(dev, p + 3, &cap) != PCIBIOS_SUCCESSFUL)
			return 0;
		if ((cap & mask) == ht_cap)
			return p;
		p = find_next_cap_ttl(dev->bus, dev->dev_fn, static_cast<u8>(p + PCI_CAP_LIST_NEXT), PCI_CAP_ID_HT, &ttl);
	}
	return 0;
}

// ---- The managed record ---------------------------------------------------------------------

constexpr u32 MANAGED_ENABLED = 0x1;
constexpr u32 MANAGED_PINNED = 0x2;
constexpr u32 MANAGED_ORIG_INTX = 0x4;
constexpr u32 MANAGED_RESTORE_INTX = 0x8;

// Kept as a devres entry of the device and identified by its release function, pcim_release. The
// enable, region and INTx code below records in it what has to be undone at detach.
struct pci_managed_state {
	u32 flags;
	u32 region_mask;  // bit n: BAR n's region is claimed
};
static_assert(sizeof(pci_managed_state) == 8);

// Undoes the recorded work from the inside out: regions first, then the INTx setting, and the
// device itself last. Pinning suppresses just the final disable; regions are still given back and
// INTx is still restored.
void pcim_release(device *gendev, void *res)
{
	pci_dev *dev = to_pci_dev(gendev);
	pci_managed_state *this_state = static_cast<pci_managed_state *>(res);
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (this_state->region_mask & (1u << i))
			pci_release_region(dev, i);
	if (this_state->flags & MANAGED_RESTORE_INTX)
		pci_intx(dev, this_state->flags & MANAGED_ORIG_INTX);
	if ((this_state->flags & MANAGED_ENABLED) && !(this_state->flags & MANAGED_PINNED))
		pci_disable_device(dev);
}

// Finds the record or creates it, so repeated calls share one. Returns null when the allocation
// fails. The GFP_KERNEL allocation may sleep.
pci_managed_state *get_pci_dr(pci_dev *pdev)
{
	void *dr = devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
	if (dr)
		return static_cast<pci_managed_state *>(dr);
	void *new_dr = devres_alloc(pcim_release, sizeof(pci_managed_state), GFP_KERNEL);
	if (!new_dr)
		return nullptr;
	return static_cast<pci_managed_state *>(devres_get(&pdev->dev, new_dr, nullptr, nullptr));
}

// Lookup without creation. A device that was enabled through plain pci_enable_device() has managed
// unset and gets null, so the callers then skip their bookkeeping.
pci_managed_state *find_pci_dr(pci_dev *pdev)
{
	if (!pdev->managed)
		return nullptr;
	return static_cast<pci_managed_state *>(devres_find(&pdev->dev, pcim_release, nullptr, nullptr));
}

// ---- Enabling ------------------------------------------------------------------------------

void pci_update_current_state(pci_dev *dev)
{
	if (!dev->pm_cap_pos)
		return;
	u16 pmcsr;
	pci_read_config_word(dev, dev->pm_cap_pos + 4, &pmcsr);
	// The low two bits of the power management control word are the state: 0 is D0, 3 is D3hot.
	dev->power_state = pmcsr & 3;
}

// Does the hardware side of enabling and leaves enable_count alone, which lets
// pci_reenable_device() repeat it on a device that is already counted. bars is a mask of resource
// indexes.
int do_pci_enable_device(pci_dev *dev, int bars)
{
	int err = pci_set_power_state(dev, PCI_D0);
	// -EIO from the power change is tolerated and enabling goes on; any other negative result ends
	// it.
	if (err < 0 && err != -EIO)
		return err;
	err = pci_host_enable_device_resources(dev, bars);
	if (err < 0)
		return err;
	pci_fixup_device(pci_fixup_enable, dev);
	// With MSI or MSI-X in use the legacy line must stay as it is. Otherwise a function that has
	// an interrupt pin (nonzero) gets INTx Disable cleared, or its interrupts would not be
	// delivered.
	if (dev->msi_on || dev->msix_on)
		return 0;
	u8 pin;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (pin) {
		u16 cmd;
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & PCI_COMMAND_INTX_DISABLE)
			pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd & ~PCI_COMMAND_INTX_DISABLE));
	}
	return 0;
}

// Recurses to the root before touching this bridge, so that each bridge is enabled after the ones
// above it. A failure is logged and not returned: bus mastering is still switched on, and the
// caller goes on with the device below.
void pci_enable_bridge(pci_dev *dev)
{
	if (pci_dev *bridge = pci_upstream_bridge(dev))
		pci_enable_bridge(bridge);
	if (pci_is_enabled(dev)) {
		// A bridge can have been enabled without bus mastering, and then DMA from devices below it
		// would not be forwarded upstream.
		if (!dev->busmaster_on)
			pci_set_master(dev);
		return;
	}
	int ret = pci_enable_device(dev);
	if (ret)
		dev_err(&dev->dev, "Error enabling bridge (%d), continuing\n", ret);
	pci_set_master(dev);
}

int pci_enable_device_flags(pci_dev *dev, u32 flags)
{
	pci_update_current_state(dev);
	// The count is raised before any work, so the first caller alone touches the hardware, and its
	// flags decide which resources are enabled. Later calls just add a reference, each to be
	// balanced by pci_disable_device().
	if (atomic_inc_return(&dev->enable_count) > 1)
		return 0;  // already enabled
	if (pci_dev *bridge = pci_upstream_bridge(dev))
		pci_enable_bridge(bridge);
	int bars = 0;
	// Memory resources at index 0 and 2 give a mask of 0x5.
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	int err = do_pci_enable_device(dev, bars);
	// Dropping the reference again lets a later call start from the beginning instead of returning
	// 0 as "already enabled".
	if (err < 0)
		atomic_dec(&dev->enable_count);
	return err;
}

void set_master(pci_dev *dev, bool enable)
{
	u16 old_cmd;
	pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
	u16 cmd = enable ? (old_cmd | PCI_COMMAND_MASTER) : static_cast<u16>(old_cmd & ~PCI_COMMAND_MASTER);
	// The write is skipped when the bit already holds, but busmaster_on is updated either way,
	// since pci_enable_bridge() relies on it instead of reading the register.
	if (cmd != old_cmd)
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	dev->busmaster_on = enable;
}

// ---- Regions ----------------------------------------------------------------------------

int request_one_region(pci_dev *pdev, int bar, const char *name, bool exclusive)
{
	// An unimplemented BAR has length 0 and counts as success, so callers may ask for all six BARs
	// without checking which exist.
	if (pci_resource_len(pdev, bar) == 0)
		return 0;
	u32 flags = pci_resource_flags(pdev, bar);
	u32 start = pci_resource_start(pdev, bar), len = pci_resource_len(pdev, bar);
	if (flags & IORESOURCE_IO) {
		if (!__request_region(&ioport_resource, start, len, name, 0))
			goto err_out;
	} else if (flags & IORESOURCE_MEM) {
		if (!__request_region(&iomem_resource, start, len, name, exclusive ? RES_EXCLUSIVE : 0))
			goto err_out;
	}
	// Recorded after the claim succeeded, so that pcim_release() gives back just what this device
	// holds.
	if (pci_managed_state *dr = find_pci_dr(pdev))
		dr->region_mask |= 1u << bar;
	return 0;
err_out:
	dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
	return -EBUSY;
}

// All or nothing: either each BAR in the mask is claimed, or those claimed by this call are
// released again and -EBUSY is returned. Only bits 0 to 5 are looked at.
int request_selected_regions(pci_dev *pdev, int bars, const char *name, bool exclusive)
{
	int i;
	for (i = 0; i < 6; i++)
		if ((bars & (1 << i)) && request_one_region(pdev, i, name, exclusive))
			goto err_out;
	return 0;
err_out:
	// Decrementing first skips the BAR that failed. With mask 0x7 and a failure at BAR 2, BARs 1
	// and 0 are released.
	while (--i >= 0)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
	return -EBUSY;
}

// ---- The resource-alignment override ----------------------------------------------------------

constexpr size_t RESOURCE_ALIGNMENT_PARAM_SIZE = 4096;
char resource_alignment_param[RESOURCE_ALIGNMENT_PARAM_SIZE];
// Guards resource_alignment_param, which the store function may rewrite while a reader is parsing
// it.
DEFINE_SPINLOCK(resource_alignment_lock);

// The alignment "resource_alignment" asks for the device, or 0.
u32 pci_specified_resource_alignment(pci_dev *dev)
{
	u32 align = 0;
	spin_lock(&resource_alignment_lock);
	const char *p = resource_alignment_param;
	while (*p) {
		int count = 0, align_order;
		unsigned int seg, bus, slot, func;
		const char *entry = p;
		// The order is optional and is told from a bus number by the '@' behind it. In
		// "20@01:00.0" the order is 20; in "01:00.0" the number scanned first is followed by ':'
		// and p stays where it was.
		bool has_order = sscanf(p, "%d%n", &align_order, &count) == 1 && p[count] == '@';
		if (has_order)
			p += count + 1;
		else
			align_order = -1;
		// The form with a domain is tried first; if it does not yield four fields, the same text
		// is read as bus:slot.func in domain 0.
		bool parsed = sscanf(p, "%x:%x:%x.%x%n", &seg, &bus, &slot, &func, &count) == 4;
		if (!parsed) {
			seg = 0;
			parsed = sscanf(p, "%x:%x.%x%n", &bus, &slot, &func, &count) == 3;
		}
		// An order is the shift of a 32-bit alignment: any other number
		// is refused with its entry.
		bool order_ok = !has_order || (align_order >= 0 && align_order < 32);
		if (!parsed || !order_ok) {
			printk(KERN_ERR "PCI: Can't parse resource_alignment parameter: %s\n", parsed ? entry : p);
			// One bad entry ends the parse: entries before it have already been compared, those
			// behind it are not looked at.
			break;
		}
		p += count;
		if (seg == static_cast<unsigned int>(pci_domain_nr(dev->bus)) && bus == dev->bus->number &&
		    slot == PCI_SLOT(dev->dev_fn) && func == PCI_FUNC(dev->dev_fn)) {
			// "20@01:00.0" gives 1 << 20, 1 MiB; an entry without an order gives 4096. The first
			// matching entry wins.
			align = align_order == -1 ? 4096 : 1u << align_order;
			break;
		}
		// Entries are separated by ';' or ','. Anything else, such as the newline a shell's echo
		// appends, ends the list.
		if (*p != ';' && *p != ',')
			break;
		p++;
	}
	spin_unlock(&resource_alignment_lock);
	return align;
}

}  // namespace

// ---- Capabilities -----------------------------------------------------------------------

int pci_find_capability(pci_dev *dev, int cap)
{
	int pos = find_cap_start(dev->bus, dev->dev_fn, dev->header_type);
	if (pos)
		pos = find_next_cap(dev->bus, dev->dev_fn, static_cast<u8>(pos), cap);
	return pos;
}

// Starts from the next pointer inside the capability at pos, so that capability itself is not
// found again. Passing each result back in steps through several capabilities with the same id.
int pci_find_next_capability(pci_dev *dev, u8 pos, int cap)
{
	return find_next_cap(dev->bus, dev->dev_fn, static_cast<u8>(pos + PCI_CAP_LIST_NEXT), cap);
}

// For use before a pci_dev exists: the header type comes from configuration space, with the
// multifunction flag (bit 7) masked off because find_cap_start() compares the bare type.
int pci_bus_find_capability(pci_bus *bus, unsigned int dev_fn, int cap)
{
	u8 hdr_type;
	pci_bus_read_config_byte(bus, dev_fn, PCI_HEADER_TYPE, &hdr_type);
	int pos = find_cap_start(bus, dev_fn, hdr_type & 0x7f);
	if (pos)
		pos = find_next_cap(bus, dev_fn, static_cast<u8>(pos), cap);
	return pos;
}

// Searches the extended space from offset 0x100. With start 0 the first header may match;
// otherwise start is the offset of an earlier hit, and the walk goes on behind it. Returns 0 when
// nothing is found.
int pci_find_next_ext_capability(pci_dev *dev, int start, int cap)
{
	if (dev->config_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	// At least 8 bytes per capability.
	int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;
	int pos = start ? start : PCI_CFG_SPACE_SIZE;
	u32 header;
	// A zero header at the starting point means that there is no list at all.
	if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL || header == 0)
		return 0;
	while (ttl-- > 0) {
		// The id is in bits 0 to 15, the version in 16 to 19 and the next offset in 20 to 31:
		// 0x14010001 is id 1, version 1, next 0x140. Comparing pos with start keeps a resumed
		// search from returning the same entry.
		if (static_cast<int>(header & 0xffff) == cap && pos != start)
			return pos;
		pos = (header >> 20) & ~3u;
		if (pos < PCI_CFG_SPACE_SIZE)
			break;
		if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
			break;
	}
	return 0;
}

int pci_find_ext_capability(pci_dev *dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

int pci_find_next_ht_capability(pci_dev *dev, int pos, int ht_cap)
{
	return find_next_ht_cap(dev, static_cast<u8>(pos + PCI_CAP_LIST_NEXT), ht_cap);
}

int pci_find_ht_capability(pci_dev *dev, int ht_cap)
{
	int pos = find_cap_start(dev->bus, dev->dev_fn, dev->header_type);
	if (pos)
		pos = find_next_ht_cap(dev, static_cast<u8>(pos), ht_cap);
	return pos;
}

// ---- Enabling and the command register -------------------------------------------------------

int pci_enable_device(pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM | IORESOURCE_IO); }
int pci_enable_device_io(pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_IO); }
int pci_enable_device_mem(pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM); }

// Repeats the hardware setup for an enabled device, with the whole resource mask and no change to
// enable_count. A device that is not enabled is left alone and 0 is returned.
int pci_reenable_device(pci_dev *dev)
{
	if (pci_is_enabled(dev))
		return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
	return 0;
}

void pci_disable_device(pci_dev *dev)
{
	// Cleared before the count is examined, so that pcim_release() does not drop this reference a
	// second time.
	if (pci_managed_state *dr = find_pci_dr(dev))
		dr->flags &= ~MANAGED_ENABLED;
	// Only the last user turns bus mastering off. The memory and I/O decode bits are not touched
	// here.
	if (atomic_dec_return(&dev->enable_count) != 0)
		return;
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_MASTER)
		pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd & ~PCI_COMMAND_MASTER));
	dev->busmaster_on = false;
}

// However often a driver calls this, it holds one reference, which pcim_release() drops at detach.
// The record is obtained first, so running out of memory is reported before the device has been
// touched.
int pcim_enable_device(pci_dev *dev)
{
	pci_managed_state *dr = get_pci_dr(dev);
	if (!dr)
		return -ENOMEM;
	if (dr->flags & MANAGED_ENABLED)
		return 0;
	int rc = pci_enable_device(dev);
	if (!rc) {
		// Set after the enable succeeded; from here on find_pci_dr() returns the record, and
		// region claims and INTx changes are tracked.
		dev->managed = true;
		dr->flags |= MANAGED_ENABLED;
	}
	return rc;
}

// Keeps the device enabled after detach. Without a managed record this does nothing.
void pcim_pin_device(pci_dev *dev)
{
	if (pci_managed_state *dr = find_pci_dr(dev))
		dr->flags |= MANAGED_PINNED;
}

void pci_set_master(pci_dev *dev)
{
	set_master(dev, true);
	// A latency timer below 16 stalls the bus; the system's maximum is 255.
	if (pci_is_pcie(dev))
		return;
	u8 lat;
	pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
	// A timer of 16 or more is kept as found, so 32 stays 32 while 0 becomes 64.
	if (lat < 16)
		pci_write_config_byte(dev, PCI_LATENCY_TIMER, 64);
}

void pci_clear_master(pci_dev *dev) { set_master(dev, false); }

int pci_set_cacheline_size(pci_dev *dev)
{
	if (!pci_cls_units)
		return -EINVAL;
	u8 cacheline_size;
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	// A larger multiple is accepted too: with pci_cls_units at 16, a register value of 32 stays.
	if (cacheline_size >= pci_cls_units && (cacheline_size % pci_cls_units) == 0)
		return 0;
	pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cls_units);
	// A device may not implement the register or may refuse the value, so the write counts only if
	// it reads back.
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	if (cacheline_size == pci_cls_units)
		return 0;
	dev_printk(KERN_DEBUG, &dev->dev, "cache line size of %d is not supported\n", pci_cls_units << 2);
	return -EINVAL;
}

int pci_set_mwi(pci_dev *dev)
{
	// The cache line size has to be valid before Memory Write and Invalidate is switched on,
	// because the device uses it to form whole-line writes. On failure the command register is
	// left alone.
	int rc = pci_set_cacheline_size(dev);
	if (rc)
		return rc;
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_INVALIDATE))
		pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_INVALIDATE);
	return 0;
}

int pci_try_set_mwi(pci_dev *dev) { return pci_set_mwi(dev); }

void pci_clear_mwi(pci_dev *dev)
{
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_INVALIDATE)
		pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd & ~PCI_COMMAND_INVALIDATE));
}

void pci_intx(pci_dev *dev, bool enable)
{
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	u16 new_cmd = enable ? static_cast<u16>(cmd & ~PCI_COMMAND_INTX_DISABLE) : (cmd | PCI_COMMAND_INTX_DISABLE);
	if (new_cmd == cmd)
		return;
	pci_write_config_word(dev, PCI_COMMAND, new_cmd);
	// The release restores what held before the first change.
	pci_managed_state *dr = find_pci_dr(dev);
	// Only the first change is recorded. Since the bit did change, the state before was the
	// opposite of enable: disabling INTx first stores MANAGED_ORIG_INTX, and pcim_release() then
	// enables it again.
	if (dr && !(dr->flags & MANAGED_RESTORE_INTX)) {
		dr->flags |= MANAGED_RESTORE_INTX;
		if (!enable)
			dr->flags |= MANAGED_ORIG_INTX;
		else
			dr->flags &= ~MANAGED_ORIG_INTX;
	}
}

// Probes by flipping INTx Disable and reading it back: if that bit alone changed, masking works
// and the original value is restored. The configuration access lock covers the whole flip, so the
// temporary value is not mixed with other locked accesses.
bool pci_intx_mask_supported(pci_dev *dev)
{
	if (dev->broken_intx_mask)
		return false;
	bool supported = false;
	pci_cfg_access_lock(dev);
	u16 orig, now;
	pci_read_config_word(dev, PCI_COMMAND, &orig);
	pci_write_config_word(dev, PCI_COMMAND, orig ^ PCI_COMMAND_INTX_DISABLE);
	pci_read_config_word(dev, PCI_COMMAND, &now);
	if ((now ^ orig) & ~PCI_COMMAND_INTX_DISABLE) {
		dev_err(&dev->dev, "Command register changed from 0x%x to 0x%x: driver or hardware bug?\n", orig, now);
	} else if ((now ^ orig) & PCI_COMMAND_INTX_DISABLE) {
		supported = true;
		pci_write_config_word(dev, PCI_COMMAND, orig);
	}
	pci_cfg_access_unlock(dev);
	return supported;
}

namespace {

// With the configuration lock held across the read and the write, so
// that an interrupt handler may call it.
bool pci_check_and_set_intx_mask(pci_dev *dev, bool mask)
{
	pci_bus *bus = dev->bus;
	bool updated = true;
	unsigned long flags;
	local_irq_save(flags);
	u32 cmd_status = 0;
	// One 4-byte read returns the command register in the low half and the status register in the
	// high half, so both describe the same moment.
	bus->config_ops->read(bus, dev->dev_fn, PCI_COMMAND, 4, &cmd_status);
	bool pending = (cmd_status >> 16) & PCI_STATUS_INTERRUPT;
	// Masking needs a pending interrupt, and unmasking needs none. On a shared line, false from
	// the mask call tells the handler that this device did not interrupt; false from the unmask
	// call means that the interrupt is still pending and stays masked.
	if (mask != pending) {
		updated = false;
	} else {
		u16 origcmd = static_cast<u16>(cmd_status);
		u16 newcmd = static_cast<u16>(origcmd & ~PCI_COMMAND_INTX_DISABLE);
		if (mask)
			newcmd |= PCI_COMMAND_INTX_DISABLE;
		// The write is 2 bytes wide, because the status register next to it has bits that are
		// cleared by writing ones.
		if (newcmd != origcmd)
			bus->config_ops->write(bus, dev->dev_fn, PCI_COMMAND, 2, newcmd);
	}
	local_irq_restore(flags);
	return updated;
}

}  // namespace

bool pci_check_and_mask_intx(pci_dev *dev) { return pci_check_and_set_intx_mask(dev, true); }
bool pci_check_and_unmask_intx(pci_dev *dev) { return pci_check_and_set_intx_mask(dev, false); }

// Clears the enable bits in the registers of both capabilities, each if present. msi_on and
// msix_on are not updated.
void pci_msi_off(pci_dev *dev)
{
	u16 control;
	if (int pos = pci_find_capability(dev, PCI_CAP_ID_MSI)) {
		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
		control = static_cast<u16>(control & ~PCI_MSI_FLAGS_ENABLE);
		pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control);
	}
	if (int pos = pci_find_capability(dev, PCI_CAP_ID_MSIX)) {
		pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
		control = static_cast<u16>(control & ~PCI_MSIX_FLAGS_ENABLE);
		pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
	}
}

// ---- Regions ------------------------------------------------------------------------------

int pci_request_region(pci_dev *dev, int bar, const char *name) { return request_one_region(dev, bar, name, false); }
int pci_request_region_exclusive(pci_dev *dev, int bar, const char *name)
{
	return request_one_region(dev, bar, name, true);
}
int pci_request_selected_regions(pci_dev *dev, int bars, const char *name)
{
	return request_selected_regions(dev, bars, name, false);
}
int pci_request_selected_regions_exclusive(pci_dev *dev, int bars, const char *name)
{
	return request_selected_regions(dev, bars, name, true);
}
// 0x3f selects the six standard BARs; the expansion ROM is not claimed.
int pci_request_regions(pci_dev *dev, const char *name) { return pci_request_selected_regions(dev, 0x3f, name); }
int pci_request_regions_exclusive(pci_dev *dev, const char *name)
{
	return pci_request_selected_regions_exclusive(dev, 0x3f, name);
}

void pci_release_region(pci_dev *dev, int bar)
{
	if (pci_resource_len(dev, bar) == 0)
		return;
	u32 flags = pci_resource_flags(dev, bar);
	if (flags & IORESOURCE_IO)
		release_region(pci_resource_start(dev, bar), pci_resource_len(dev, bar));
	else if (flags & IORESOURCE_MEM)
		release_mem_region(pci_resource_start(dev, bar), pci_resource_len(dev, bar));
	// Clearing the bit keeps pcim_release() from releasing the region again when the driver has
	// already done so.
	if (pci_managed_state *dr = find_pci_dr(dev))
		dr->region_mask &= ~(1u << bar);
}

void pci_release_selected_regions(pci_dev *dev, int bars)
{
	for (int i = 0; i < 6; i++)
		if (bars & (1 << i))
			pci_release_region(dev, i);
}

void pci_release_regions(pci_dev *dev) { pci_release_selected_regions(dev, 0x3f); }

// The mask covers all resource indexes, so bits above 5 may be set; the request and release
// functions for selected regions ignore those.
int pci_select_bars(pci_dev *dev, u32 flags)
{
	int bars = 0;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (pci_resource_flags(dev, i) & flags)
			bars |= 1 << i;
	return bars;
}

void *pci_ioremap_bar(pci_dev *dev, int bar)
{
	resource *res = &dev->resource[bar];
	// Both bits are tested at once: the BAR must be memory and must have an address. An I/O BAR or
	// one marked IORESOURCE_UNSET gives a warning and null.
	if ((res->flags & (IORESOURCE_UNSET | IORESOURCE_MEM)) != IORESOURCE_MEM) {
		dev_warn(&dev->dev, "can't ioremap BAR %d: %pR\n", bar, res);
		return nullptr;
	}
	return __ioremap(res->start, resource_size(res), 0x200);
}

// Finds the window of the device's bus that wholly contains res and has the same type. A resource
// that has no address yet, marked unset or starting at 0, finds nothing.
resource *pci_find_parent_resource(const pci_dev *dev, const resource *res)
{
	int pos = 0;
	while (resource *r = pci_bus_next_window(dev->bus, &pos)) {
		if (!res->start || ((r->flags | res->flags) & IORESOURCE_UNSET))
			continue;
		if (resource_type(r) != resource_type(res))
			continue;
		if (r->start <= res->start && r->end >= res->end) {
			// A prefetchable window holds only prefetchable resources.
			if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
				return nullptr;
			return r;
		}
	}
	return nullptr;
}

// ---- PCI Express and PCI-X sizes -----------------------------------------------------------

namespace {
bool is_power_of_2(int n) { return n > 0 && (n & (n - 1)) == 0; }
}  // namespace

int pcie_get_readrq(pci_dev *dev)
{
	u16 ctl;
	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	// The field in bits 12 to 14 is a power-of-two code: 0 is 128 bytes, 2 is 128 << 2 = 512.
	return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

int pcie_set_readrq(pci_dev *dev, int rq)
{
	if (rq < 128 || rq > 4096 || !is_power_of_2(rq))
		return -EINVAL;
	// Under this policy a read request is kept no larger than the payload size: 4096 asked with a
	// payload of 256 becomes 256. The payload size should thus be settled before this is called.
	if (pcie_payload_policy == PCIE_BUS_PERFORMANCE) {
		int mps = pcie_get_mps(dev);
		if (mps < rq)
			rq = mps;
	}
	// Reverses the code: ffs(512) is 10, less 8 is 2, which shifted by 12 gives 0x2000.
	u16 v = static_cast<u16>((ffs(static_cast<unsigned int>(rq)) - 8) << 12);
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, v);
}

int pcie_get_mps(pci_dev *dev)
{
	u16 ctl;
	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int pcie_set_mps(pci_dev *dev, int mps)
{
	if (mps < 128 || mps > 4096 || !is_power_of_2(mps))
		return -EINVAL;
	int v = ffs(static_cast<unsigned int>(mps)) - 8;
	// max_payload_supported is held as the same code, not in bytes. A request for 512 has v = 2
	// and is refused when the device's limit is 1 (256 bytes).
	if (v > dev->max_payload_supported)
		return -EINVAL;
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD,
						  static_cast<u16>(v << 5));
}

// Takes the minima of speed and width separately on the way to the root, so the two results may
// come from different links. If a read fails, its error is returned and the outputs hold the
// minima so far.
int pcie_get_minimum_link(pci_dev *dev, u8 *speed, u8 *width)
{
	*speed = PCI_SPEED_UNKNOWN;
	*width = 0xff;
	while (dev) {
		u16 lnksta;
		int ret = pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
		if (ret)
			return ret;
		u8 next_speed = pcie_link_speed_code(lnksta & PCI_EXP_LNKSTA_CLS);
		u8 next_width = static_cast<u8>((lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
		if (next_speed < *speed)
			*speed = next_speed;
		if (next_width < *width)
			*width = next_width;
		// bridge_dev is null on a root bus, which ends the walk.
		dev = dev->bus->bridge_dev;
	}
	return 0;
}

namespace {
constexpr u32 PCI_X_STATUS_MAX_READ = 0x00600000;
constexpr u16 PCI_X_CMD_MAX_READ = 0x000c;
constexpr u16 PCI_BUS_FLAGS_NO_MMRBC = 0x2;
}  // namespace

int pcix_get_max_mmrbc(pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u32 stat;
	if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	// Bits 21 and 22 hold the code: 0x00400000 gives 2, and 512 << 2 is 2048 bytes.
	return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}

int pcix_get_mmrbc(pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u16 cmd;
	if (!cap || pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}

// Sets the maximum memory read byte count, a power of two from 512 to 4096. -E2BIG means more than
// the device supports, -EIO that the bus forbids an increase or the write failed, -EINVAL a bad
// size, no PCI-X capability or a failed read.
int pcix_set_mmrbc(pci_dev *dev, int mmrbc)
{
	if (mmrbc < 512 || mmrbc > 4096 || !is_power_of_2(mmrbc))
		return -EINVAL;
	// ffs(512) is 10, so 512 maps to code 0 and 2048 to 2.
	u32 v = static_cast<u32>(ffs(static_cast<unsigned int>(mmrbc)) - 10);
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u32 stat;
	if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	if (v > (stat & PCI_X_STATUS_MAX_READ) >> 21)
		return -E2BIG;
	u16 cmd;
	if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	u32 o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
	if (o == v)
		return 0;
	// The bus flag blocks only an increase; a smaller value may still be set.
	if (v > o && (dev->bus->inherit_flags & PCI_BUS_FLAGS_NO_MMRBC))
		return -EIO;
	cmd = static_cast<u16>((cmd & ~PCI_X_CMD_MAX_READ) | v << 2);
	if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd))
		return -EIO;
	return 0;
}

int pci_set_dma_max_seg_size(pci_dev *dev, u32 size)
{
	pci_dma_parms *parms = static_cast<pci_dma_parms *>(dev->dev.dma_parms);
	if (!parms)
		return -EIO;
	parms->max_segment_size = size;
	return 0;
}

int pci_set_dma_seg_boundary(pci_dev *dev, u32 mask)
{
	pci_dma_parms *parms = static_cast<pci_dma_parms *>(dev->dev.dma_parms);
	if (!parms)
		return -EIO;
	parms->segment_boundary_mask = mask;
	return 0;
}

// ---- Interrupt pins, bus numbers and the rest ----------------------------------------------

u8 pci_swizzle_interrupt_pin(const pci_dev *dev, u8 pin)
{
	// With ARI the device number bits belong to the function number, so the slot counts as 0.
	unsigned int slot = (dev->bus->bridge_dev && dev->bus->bridge_dev->ari_on) ? 0 : PCI_SLOT(dev->dev_fn);
	// Pins run from 1 (INTA) to 4 (INTD), hence the shift to zero base around the modulo: pin 1 in
	// slot 2 becomes 3, pin 4 in slot 1 becomes 1.
	return static_cast<u8>(((pin - 1 + slot) % 4) + 1);
}

// Applies the swizzle once per bridge up to the root bus. The caller gets the resulting pin
// through pinp and the slot on the root bus as the return value; a device already on a root bus
// keeps its pin.
u8 pci_common_swizzle(pci_dev *dev, u8 *pinp)
{
	u8 pin = *pinp;
	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->bridge_dev;
	}
	*pinp = pin;
	return static_cast<u8>(PCI_SLOT(dev->dev_fn));
}

// Looks through the whole subtree, since a child bus may end at a higher number than its parent's
// own range.
u8 pci_bus_max_busnr(pci_bus *bus)
{
	u8 max = static_cast<u8>(bus->busn_res.end);
	pci_bus *child;
	list_for_each_entry(child, &bus->child_buses, bus_node) {
		u8 n = pci_bus_max_busnr(child);
		if (n > max)
			max = n;
	}
	return max;
}

void pci_ignore_hotplug(pci_dev *dev)
{
	dev->hotplug_ignored = true;
	if (pci_dev *bridge = dev->bus->bridge_dev)
		bridge->hotplug_ignored = true;
}

bool pci_device_is_present(pci_dev *dev)
{
	u32 v;
	return pci_bus_read_dev_vendor_id(dev->bus, static_cast<int>(dev->dev_fn), &v, 0);
}

// Polls up to four times, with sleeps of 100, 200 and 400 ms between the reads, so a stuck bit
// costs at least 700 ms. Returns 1 once the bits are clear and 0 if they stay set. It sleeps, so
// atomic context is ruled out.
int pci_wait_for_pending(pci_dev *dev, int pos, u16 mask)
{
	for (int i = 0; i < 4; i++) {
		if (i)
			msleep((1u << (i - 1)) * 100);
		u16 status;
		pci_read_config_word(dev, pos, &status);
		if (!(status & mask))
			return 1;
	}
	return 0;
}

int pci_wait_for_pending_transaction(pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return 1;
	return pci_wait_for_pending(dev, dev->pcie_cap_pos + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}

// Resource n below the ROM lives at PCI_BASE_ADDRESS_0 + 4 * n, so BAR 2 is at 0x18. For an index
// above the ROM the result is 0 and *kind is left unwritten.
int pci_bar_register(pci_dev *dev, int resno, int *kind)
{
	if (resno < PCI_ROM_RESOURCE) {
		*kind = pci_bar_unknown;
		return PCI_BASE_ADDRESS_0 + 4 * resno;
	}
	if (resno == PCI_ROM_RESOURCE) {
		*kind = pci_bar_mem32;
		return dev->rom_bar_reg;
	}
	dev_err(&dev->dev, "BAR %d: invalid resource\n", resno);
	return 0;
}

int pci_set_pcie_reset_state(pci_dev *, int) { return -EINVAL; }

void pci_fixup_cardbus(pci_bus *) {}

// Strips the memory resources of a device named in the alignment parameter, so that they have to
// be assigned again, with small ones enlarged. It has to run before anything uses the old
// addresses.
void pci_reassigndev_resource_alignment(pci_dev *dev)
{
	u32 align = pci_specified_resource_alignment(dev);
	if (!align)
		return;
	if (dev->header_type == PCI_HEADER_TYPE_NORMAL && (dev->class_code >> 8) == PCI_CLASS_BRIDGE_HOST) {
		dev_warn(&dev->dev, "Can't reassign resources to host bridge.\n");
		return;
	}
	dev_info(&dev->dev, "Disabling memory decoding and releasing memory resources.\n");
	u16 command;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	// Decoding goes off before the addresses are dropped, so the device stops answering at ranges
	// that may be given to others.
	pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(command & ~PCI_COMMAND_MEMORY));
	for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
		resource *r = &dev->resource[i];
		if (!(r->flags & IORESOURCE_MEM))
			continue;
		u32 size = resource_size(r);
		// BARs are aligned to their size, so enlarging the resource raises its alignment: 0x100
		// bytes with an alignment of 4096 becomes 0 to 0xfff. Larger ones keep their size.
		if (size < align) {
			size = align;
			dev_info(&dev->dev, "Rounding up size of resource #%d to %#llx.\n", i,
				 static_cast<unsigned long long>(size));
		}
		r->flags |= IORESOURCE_UNSET;
		r->end = size - 1;
		r->start = 0;
	}
	if (dev->header_type == PCI_HEADER_TYPE_BRIDGE && (dev->class_code >> 8) == PCI_CLASS_BRIDGE_PCI) {
		for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
			resource *r = &dev->resource[i];
			if (!(r->flags & IORESOURCE_MEM))
				continue;
			r->flags |= IORESOURCE_UNSET;
			// The end must be computed before start is cleared: a window from 0x90000000 to
			// 0x900fffff becomes 0 to 0xfffff, while the other order would count the old base into
			// the size. Windows are not rounded up to align.
			r->end = resource_size(r) - 1;
			r->start = 0;
		}
		pci_bridge_disable_mem_windows(dev);
	}
}

long pci_resource_alignment_show(bus_type *, char *buf)
{
	spin_lock(&resource_alignment_lock);
	long len = snprintf(buf, 4096, "%s", resource_alignment_param);
	spin_unlock(&resource_alignment_lock);
	return len;
}

long pci_resource_alignment_store(bus_type *, const char *buf, size_t count)
{
	// Leaves room for the terminating null: at most 4095 bytes are stored and the rest is cut off.
	if (count > RESOURCE_ALIGNMENT_PARAM_SIZE - 1)
		count = RESOURCE_ALIGNMENT_PARAM_SIZE - 1;
	spin_lock(&resource_alignment_lock);
	size_t n = strnlen(buf, count);
	memcpy(resource_alignment_param, buf, n);
	resource_alignment_param[n] = 0;
	spin_unlock(&resource_alignment_lock);
	return static_cast<long>(n);
}

// Runs for function 0 and sets ARI forwarding in the bridge above it. The bridge must support
// forwarding and the device must have the ARI capability; if just the device lacks it, forwarding
// is switched off. ari_on follows the register and is what pci_swizzle_interrupt_pin() consults.
void pci_configure_ari(pci_dev *dev)
{
	if (pcie_ari_off || !pci_is_pcie(dev) || dev->dev_fn)
		return;
	pci_dev *bridge = dev->bus->bridge_dev;
	if (!bridge)
		return;
	u32 cap;
	pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
	if (!(cap & PCI_EXP_DEVCAP2_ARI))
		return;
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
		pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ARI);
		bridge->ari_on = true;
	} else {
		pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI, 0);
		bridge->ari_on = false;
	}
}

// Access-control isolation is never asked for here.
void pci_enable_acs(pci_dev *) {}

}  // namespace quarn
