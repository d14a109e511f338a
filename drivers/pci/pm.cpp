// Power states of PCI functions (D0 to D3cold through the power-management
// capability), wake-up signalling and the poll of devices whose PME cannot
// interrupt, and the configuration state saved around resets and power
// transitions, with its self-contained blob form.
//
// There is no platform power manager here: every platform step fails with
// -ENODEV, so D3cold is reached only as D3hot and a device without the
// capability stays in D0.
#include "delay.h"
#include "timer.h"
#include "errno.h"
#include "pci_internal.h"
#include "slab.h"
#include "string.h"
#include "workqueue.h"

namespace quarn {

namespace {

// Indexed by the PCI_D0 to PCI_POWER_UNKNOWN values, so the order has to follow those constants;
// pci_power_name checks the range before it indexes.
const char *const pci_power_names[] = {"D0", "D1", "D2", "D3hot", "D3cold", "unknown"};

// D1 and D2 are ruled out by the function's own flag or by that of the bridge directly above it;
// bridges further up are not consulted.
bool d1d2_forbidden(pci_dev *dev)
{
	pci_dev *bridge = pci_upstream_bridge(dev);
	return dev->no_d1d2 || (bridge && bridge->no_d1d2);
}

// Needs a nonzero pm_cap_pos. With 0 the offset would fall in the ordinary configuration header,
// so callers first check pm_cap_pos or pme_states, which is set only along with it.
u16 read_pmcsr(pci_dev *dev)
{
	u16 pmcsr = 0;
	pci_read_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, &pmcsr);
	return pmcsr;
}

void write_pmcsr(pci_dev *dev, u16 pmcsr) { pci_write_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, pmcsr); }

// The platform's part of a transition: there is no platform power manager.
// A device it cannot manage and that has no capability of its own is in D0.
int platform_power_step(pci_dev *dev)
{
	// Lets pci_set_power_state succeed when it asks for D0 on a device without the capability: the
	// state is already D0 when pci_raw_set_power_state compares it, so that call returns 0 rather
	// than -EIO.
	if (!dev->pm_cap_pos)
		dev->power_state = PCI_D0;
	return -ENODEV;
}

int wake_up_nothing(pci_dev *, void *) { return 0; }

// ---- The PME poll ------------------------------------------------------------------------

struct pci_pme_device {
	list_link list;
	// A bare pointer with no reference taken, so the device must outlive its entry;
	// pci_pme_active(dev, false) removes it.
	pci_dev *dev;
};

constexpr unsigned int PME_TIMEOUT_MS = 1000;

// Guards the list, its entries and the first-use set-up of the work item.
DEFINE_MUTEX(pci_pme_list_mutex);
LIST_HEAD(pci_pme_list);
void pci_pme_list_scan(work_struct *work);
delayed_work pci_pme_work;
bool pci_pme_work_ready;

// Called with pci_pme_list_mutex held, which makes the first-use check race-free. The work item is
// initialised once only, because doing it again while the work is pending would wreck its timer
// and queue links.
void schedule_pme_scan()
{
	if (!pci_pme_work_ready) {
		INIT_DELAYED_WORK(&pci_pme_work, pci_pme_list_scan);
		pci_pme_work_ready = true;
	}
	schedule_delayed_work(&pci_pme_work, msecs_to_jiffies(PME_TIMEOUT_MS));
}

// Clears a pending PME status, and the PME enable with it so that a
// device that keeps signalling does not flood. Nothing would handle the
// wake event here: there is no run-time power management.
void pci_check_pme_status(pci_dev *dev)
{
	u16 pmcsr = read_pmcsr(dev);
	if (!(pmcsr & PCI_PM_CTRL_PME_STATUS))
		return;
	if (pmcsr & PCI_PM_CTRL_PME_ENABLE)
		pmcsr &= static_cast<u16>(~PCI_PM_CTRL_PME_ENABLE);
	// The status bit is cleared by writing 1 to it, so writing back the value just read, with that
	// bit still set, acknowledges the event.
	write_pmcsr(dev, pmcsr);
}

// Runs from the work queue about once a second while the list has entries. It stops rescheduling
// itself when the list is empty, and pci_pme_active starts it again with the first new entry.
void pci_pme_list_scan(work_struct *)
{
	mutex_lock(&pci_pme_list_mutex);
	list_link *pos = pci_pme_list.next, *next;
	for (; pos != &pci_pme_list; pos = next) {
		// Fetched before the body, since the entry may be freed there.
		next = pos->next;
		pci_pme_device *entry = container_of(pos, &pci_pme_device::list);
		// A device whose pme_polled flag has been cleared elsewhere is dropped here on the next
		// pass, without a call to pci_pme_active.
		if (!entry->dev->pme_polled) {
			list_del(&entry->list);
			kfree(entry);
			continue;
		}
		// Configuration accesses do not get through a bridge that sleeps, so a device below one is
		// left for a later pass. A null bridge means there is nothing above that could block the
		// access.
		pci_dev *bridge = pci_upstream_bridge(entry->dev);
		if (!bridge || bridge->power_state == PCI_D0)
			pci_check_pme_status(entry->dev);
	}
	// Tested under the mutex, so an entry added at the same moment is either seen here or finds
	// the list empty and schedules the scan itself.
	if (!list_empty(&pci_pme_list))
		schedule_delayed_work(&pci_pme_work, msecs_to_jiffies(PME_TIMEOUT_MS));
	mutex_unlock(&pci_pme_list_mutex);
}

// ---- Saved capability registers ------------------------------------------------------------

// The header of one buffer in a saved-state blob.
struct pci_saved_cap_header {
	// A blob is the saved_config array followed by one header and its data for each buffer, closed
	// by a header whose size is 0. No total length is stored, so that last header is the only end
	// mark.
	u16 cap_id;
	u8 extended;
	u8 pad;
	u32 size;
};
static_assert(sizeof(pci_saved_cap_header) == 8);

// The extended flag is part of the key because ordinary and extended capability ids are numbered
// separately and can coincide.
pci_cap_save_buffer *find_saved_cap(pci_dev *dev, u16 cap_id, bool extended)
{
	pci_cap_save_buffer *buf;
	list_for_each_entry(buf, &dev->saved_caps, link) {
		if (buf->cap_id == cap_id && buf->extended == extended)
			return buf;
	}
	return nullptr;
}

// Header and data share one zeroed allocation, so a single kfree of the header releases both. It
// does not look for an existing buffer with the same key; pci_allocate_cap_save_buffers is meant
// to run once per device.
int add_cap_save_buffer(pci_dev *dev, u16 cap_id, bool extended, u32 size)
{
	auto *buf = static_cast<pci_cap_save_buffer *>(kzalloc(sizeof(pci_cap_save_buffer) + size, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	buf->cap_id = cap_id;
	buf->extended = extended;
	buf->size = size;
	list_add(&buf->link, &dev->saved_caps);
	return 0;
}

// The PCI Express registers that are saved, in their order.
constexpr int pcie_saved_regs[] = {PCI_EXP_DEVCTL, PCI_EXP_LNKCTL, PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
				   PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};
// Seven 16-bit registers, so 14 bytes. Save and restore walk the same table, which keeps each word
// matched with its register.
constexpr u32 PCIE_SAVE_BYTES = sizeof(pcie_saved_regs) / sizeof(pcie_saved_regs[0]) * 2;

// The buffer must have been allocated beforehand by pci_allocate_cap_save_buffers; nothing is
// allocated here, and a missing buffer is reported as -ENOMEM.
int pci_save_pcie_state(pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return 0;
	pci_cap_save_buffer *buf = find_saved_cap(dev, PCI_CAP_ID_EXP, false);
	if (!buf) {
		dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcie_state");
		return -ENOMEM;
	}
	u16 *words = reinterpret_cast<u16 *>(buf->data);
	for (int reg : pcie_saved_regs)
		pcie_capability_read_word(dev, reg, words++);
	return 0;
}

// No check for PCI Express is needed, as a buffer with this id exists only if the capability was
// found when the buffers were allocated.
void pci_restore_pcie_state(pci_dev *dev)
{
	pci_cap_save_buffer *buf = find_saved_cap(dev, PCI_CAP_ID_EXP, false);
	if (!buf)
		return;
	const u16 *words = reinterpret_cast<const u16 *>(buf->data);
	for (int reg : pcie_saved_regs)
		pcie_capability_write_word(dev, reg, *words++);
}

// Only the command word is kept, which is why the PCI-X buffer is allocated with 2 bytes.
int pci_save_pcix_state(pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!pos)
		return 0;
	pci_cap_save_buffer *buf = find_saved_cap(dev, PCI_CAP_ID_PCIX, false);
	if (!buf) {
		dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcix_state");
		return -ENOMEM;
	}
	pci_read_config_word(dev, pos + PCI_X_CMD, reinterpret_cast<u16 *>(buf->data));
	return 0;
}

void pci_restore_pcix_state(pci_dev *dev)
{
	pci_cap_save_buffer *buf = find_saved_cap(dev, PCI_CAP_ID_PCIX, false);
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!buf || !pos)
		return;
	pci_write_config_word(dev, pos + PCI_X_CMD, *reinterpret_cast<const u16 *>(buf->data));
}

// ---- Virtual channels ------------------------------------------------------------------------

struct vc_cap_name {
	u16 id;
	const char *name;
};
// Saved and restored in this order.
constexpr vc_cap_name vc_caps[] = {
	{PCI_EXT_CAP_ID_MFVC, "MFVC"},
	{PCI_EXT_CAP_ID_VC, "VC"},
	{PCI_EXT_CAP_ID_VC9, "VC9"},
};

u32 read_dword(pci_dev *dev, int pos)
{
	u32 v = 0;
	pci_read_config_dword(dev, pos, &v);
	return v;
}

u16 read_word(pci_dev *dev, int pos)
{
	u16 v = 0;
	pci_read_config_word(dev, pos, &v);
	return v;
}

// Enables VC res on the device after disabling and re-enabling the link's
// other end, then waits for both ends to finish negotiating.
void pci_vc_enable(pci_dev *dev, int pos, int res)
{
	// Each VC resource takes 12 bytes, that is three dwords for capability, control and status, so
	// resource 2 has its control register 24 bytes after that of resource 0.
	int ctrl_pos = pos + PCI_VC_RES_CTRL + res * 12;
	int status_pos = pos + PCI_VC_RES_STATUS + res * 12;
	u32 ctrl = read_dword(dev, ctrl_pos);
	u32 id = ctrl & PCI_VC_RES_CTRL_ID;

	pci_dev *link = nullptr;
	int link_pos = 0, link_ctrl_pos = 0, link_status_pos = 0;
	bool port = pci_is_pcie(dev) && (pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT ||
					 pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM);
	// The other end is looked for only from the lower side of a link: root and downstream ports,
	// devices on a root bus and devices with a VC9 capability enable just their own side.
	if (!port && !pci_is_root_bus(dev->bus) &&
	    !pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VC9)) {
		link = pci_upstream_bridge(dev);
		link_pos = link ? pci_find_ext_capability(link, PCI_EXT_CAP_ID_VC) : 0;
		if (link_pos) {
			int evcc = static_cast<int>(read_dword(link, link_pos + PCI_VC_PORT_CAP1) & 7);
			// The two ends may use different resource numbers for the same VC, so the match is on
			// the VC id in the control register. The search starts at 1 and leaves out resource 0,
			// which holds VC0.
			for (int i = 1; i <= evcc; i++) {
				int p = link_pos + PCI_VC_RES_CTRL + i * 12;
				if ((read_dword(link, p) & PCI_VC_RES_CTRL_ID) == id) {
					link_ctrl_pos = p;
					link_status_pos = link_pos + PCI_VC_RES_STATUS + i * 12;
					break;
				}
			}
		}
		if (link_ctrl_pos) {
			u32 link_ctrl = read_dword(link, link_ctrl_pos);
			pci_write_config_dword(link, link_ctrl_pos, link_ctrl & ~PCI_VC_RES_CTRL_ENABLE);
			pci_write_config_dword(link, link_ctrl_pos, link_ctrl | PCI_VC_RES_CTRL_ENABLE);
		}
	}
	pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_ENABLE);
	// Waited for only after both ends are enabled, since negotiation needs the two of them. A
	// timeout is logged and the restore carries on.
	if (!pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_NEGO))
		dev_err(&dev->dev, "VC%d negotiation stuck pending\n", static_cast<int>(id >> 24));
	if (link_ctrl_pos && !pci_wait_for_pending(link, link_status_pos, PCI_VC_RES_STATUS_NEGO))
		dev_err(&link->dev, "VC%d negotiation stuck pending\n", static_cast<int>(id >> 24));
}

// Moves a run of configuration dwords to or from the buffer (when there
// is one); returns the bytes it covers.
u32 vc_move(pci_dev *dev, int pos, u8 *buf, u32 bytes, bool save)
{
	// The null buffer of a sizing pass touches no registers, yet the byte count is still returned
	// so the caller's running length stays right.
	if (buf)
		pci_cfg_dword_run(dev, pos, reinterpret_cast<u32 *>(buf), static_cast<int>(bytes / 4), !save);
	return bytes;
}

// Sizes (buf null), saves or restores one virtual-channel capability at pos.
// Returns the buffer size, or -ENOMEM for a buffer of another size.
int pci_vc_do_save_buffer(pci_dev *dev, int pos, pci_cap_save_buffer *save_buf, bool save)
{
	if (save_buf) {
		// A sizing pass over the live registers comes first. The layout depends on the capability
		// fields, so if they differ from those seen at allocation the walk could run past the end
		// of the buffer.
		int size = pci_vc_do_save_buffer(dev, pos, nullptr, save);
		if (size != static_cast<int>(save_buf->size)) {
			dev_err(&dev->dev, "VC save buffer size does not match @0x%x\n", pos);
			return -ENOMEM;
		}
	}
	u8 *buf = save_buf ? save_buf->data : nullptr;
	u32 len = 0;

	u32 cap1 = read_dword(dev, pos + PCI_VC_PORT_CAP1);
	// Counts the VCs beyond VC0, so the resource loop below runs evcc + 1 times.
	int evcc = static_cast<int>(cap1 & 7);
	int lpevcc = static_cast<int>((cap1 >> 4) & 7);
	// Bits per port arbitration entry, as a power of two: a field of 2 gives 4 bits.
	u32 parb_size = 1u << ((cap1 >> 10) & 3);

	// Only VC0 is enabled after a reset, and the arbitration select may
	// not change while several low-priority VCs run: the port control
	// word goes first.
	if (buf) {
		u16 *ctrl = reinterpret_cast<u16 *>(buf);
		if (save)
			*ctrl = read_word(dev, pos + PCI_VC_PORT_CTRL);
		else
			pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, *ctrl);
	}
	len += 2;

	u32 cap2 = read_dword(dev, pos + PCI_VC_PORT_CAP2);
	// The top byte holds the table's offset in units of 16 bytes from the start of the capability:
	// 3 means 48 bytes. Zero means there is no table.
	int vcarb_offset = static_cast<int>((cap2 >> 24) * 16);
	if (lpevcc && vcarb_offset) {
		u32 phases = cap2 & 0x08 ? 128 : cap2 & 0x04 ? 64 : cap2 & 0x02 ? 32 : 0;
		// Four bits per phase for VC0 and each low-priority VC, rounded up to whole dwords because
		// vc_move works in dwords. With lpevcc 1 and 32 phases this is 2 * 32 * 4 / 8 = 32 bytes.
		u32 bytes = (static_cast<u32>(lpevcc) + 1) * phases * 4 / 8;
		bytes = (bytes + 3) & ~3u;
		vc_move(dev, pos + vcarb_offset, buf ? buf + len : nullptr, bytes, save);
		len += bytes;
		if (buf && !save) {
			u16 ctrl = read_word(dev, pos + PCI_VC_PORT_CTRL);
			// Writing the table does not put it to use. Bit 0 of the control word asks the
			// hardware to load it, and bit 0 of the status word stays set until that is done.
			pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl | 1);
			if (!pci_wait_for_pending(dev, pos + PCI_VC_PORT_STATUS, 1))
				dev_err(&dev->dev, "VC arbitration table failed to load\n");
		}
	}

	for (int i = 0; i <= evcc; i++) {
		u32 cap = read_dword(dev, pos + PCI_VC_RES_CAP + i * 12);
		int parb_offset = static_cast<int>((cap >> 24) * 16);
		if (parb_offset) {
			u32 phases = cap & 0x20 ? 256 : cap & 0x18 ? 128 : cap & 0x04 ? 64 : cap & 0x02 ? 32 : 0;
			// With 4-bit entries and 64 phases this is 4 * 64 / 8 = 32 bytes.
			u32 bytes = (parb_size * phases / 8 + 3) & ~3u;
			vc_move(dev, pos + parb_offset, buf ? buf + len : nullptr, bytes, save);
			len += bytes;
		}
		int ctrl_pos = pos + PCI_VC_RES_CTRL + i * 12;
		if (buf) {
			u32 *saved = reinterpret_cast<u32 *>(buf + len);
			if (save) {
				*saved = read_dword(dev, ctrl_pos);
			} else {
				u32 current = read_dword(dev, ctrl_pos);
				// Everything but the enable bit comes from the saved value, while enable keeps its
				// present setting. The id, traffic-class map and arbitration select are thus in
				// place before pci_vc_enable deals with the link.
				u32 value = (current & PCI_VC_RES_CTRL_ENABLE) | (*saved & ~PCI_VC_RES_CTRL_ENABLE);
				pci_write_config_dword(dev, ctrl_pos, value);
				if (*saved & PCI_VC_RES_CTRL_ARB_SELECT) {
					// A selected arbitration scheme needs its table, restored just above, to be
					// loaded by a separate write with the load bit set.
					pci_write_config_dword(dev, ctrl_pos, value | PCI_VC_RES_CTRL_LOAD_TABLE);
					if (!pci_wait_for_pending(dev, pos + PCI_VC_RES_STATUS + i * 12,
								  PCI_VC_RES_STATUS_TABLE))
						dev_err(&dev->dev, "VC%d port arbitration table failed to load\n", i);
				}
				if ((*saved ^ current) & PCI_VC_RES_CTRL_ENABLE)
					pci_vc_enable(dev, pos, i);
			}
		}
		// Counted in the sizing pass too. Even a capability with no tables and only VC0 needs 2 +
		// 4 = 6 bytes.
		len += 4;
	}
	return static_cast<int>(len);
}

// Stops at the first capability that fails, whereas pci_restore_vc_state skips those without a
// buffer and carries on with the rest.
int pci_save_vc_state(pci_dev *dev)
{
	for (const vc_cap_name &vc : vc_caps) {
		int pos = pci_find_ext_capability(dev, vc.id);
		if (!pos)
			continue;
		pci_cap_save_buffer *buf = find_saved_cap(dev, vc.id, true);
		if (!buf) {
			dev_err(&dev->dev, "%s buffer not found in %s\n", vc.name, "pci_save_vc_state");
			return -ENOMEM;
		}
		int ret = pci_vc_do_save_buffer(dev, pos, buf, true);
		if (ret < 0) {
			dev_err(&dev->dev, "%s save unsuccessful %s\n", vc.name, "pci_save_vc_state");
			return ret;
		}
	}
	return 0;
}

void pci_restore_vc_state(pci_dev *dev)
{
	for (const vc_cap_name &vc : vc_caps) {
		int pos = pci_find_ext_capability(dev, vc.id);
		pci_cap_save_buffer *buf = find_saved_cap(dev, vc.id, true);
		if (pos && buf)
			pci_vc_do_save_buffer(dev, pos, buf, false);
	}
}

// Writes a saved dword back unless it already holds; retries re-read and
// write again after 1 ms while the register still differs.
void pci_restore_config_dword(pci_dev *dev, int offset, u32 saved, int retries)
{
	u32 val;
	pci_read_config_dword(dev, offset, &val);
	if (val == saved)
		return;
	for (;;) {
		pci_write_config_dword(dev, offset, saved);
		// With 0 retries the value is written once and not verified. With 10 it is written at most
		// 11 times, with a re-read and a 1 ms sleep between writes.
		if (retries-- <= 0)
			return;
		pci_read_config_dword(dev, offset, &val);
		if (val == saved)
			return;
		msleep(1);
	}
}

// Indices count dwords, both ends included. Going downwards puts the address registers back before
// the command register in dword 1, so decoding is not turned on while they still hold stale
// values.
void pci_restore_config_space_range(pci_dev *dev, int start, int end, int retries)
{
	for (int index = end; index >= start; index--)
		pci_restore_config_dword(dev, 4 * index, dev->saved_config[index], retries);
}

}  // namespace

// ---- Set-up ------------------------------------------------------------------------------

void pci_pm_init(pci_dev *dev)
{
	dev->dev.power.flags |= DEV_PM_ASYNC_SUSPEND;
	dev->wake_armed = false;
	// Cleared before the search: zero is what the other functions take as "no power management",
	// and both early returns below rely on it.
	dev->pm_cap_pos = 0;
	dev->pme_states = 0;
	int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
	if (!pm)
		return;
	u16 pmc;
	pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
	if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
		dev_err(&dev->dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
		return;
	}
	dev->pm_cap_pos = static_cast<u8>(pm);
	dev->d3_delay_ms = 10;
	dev->d3cold_delay_ms = 100;
	dev->d3cold_ok = true;
	dev->d1_ok = dev->d2_ok = false;
	if (!d1d2_forbidden(dev)) {
		dev->d1_ok = (pmc & PCI_PM_CAP_D1) != 0;
		dev->d2_ok = (pmc & PCI_PM_CAP_D2) != 0;
		if (dev->d1_ok || dev->d2_ok)
			dev_printk(KERN_DEBUG, &dev->dev, "supports%s%s\n", dev->d1_ok ? " D1" : "",
				   dev->d2_ok ? " D2" : "");
	}
	// Bit n stands for wake-up from state Dn, with bit 4 for D3cold, matching the 1 << state tests
	// elsewhere. A value of 0x19 means D0, D3hot and D3cold.
	u16 pme = (pmc & PCI_PM_CAP_PME_MASK) >> PCI_PM_CAP_PME_SHIFT;
	if (pme) {
		dev_printk(KERN_DEBUG, &dev->dev, "PME# supported from%s%s%s%s%s\n", pme & 1 ? " D0" : "",
			   pme & 2 ? " D1" : "", pme & 4 ? " D2" : "", pme & 8 ? " D3hot" : "",
			   pme & 16 ? " D3cold" : "");
		dev->pme_states = static_cast<u8>(pme);
		dev->pme_polled = true;
		dev->dev.power.flags |= DEV_PM_CAN_WAKEUP;
		// Has to follow the assignment of pme_states, because pci_pme_active does nothing while
		// that is zero. It clears any status and enable left over from before.
		pci_pme_active(dev, false);
	}
}

// Run ahead of the first save, with dev->saved_caps already initialised. A failed allocation is
// only logged here; the save functions return -ENOMEM later when they miss the buffer.
void pci_allocate_cap_save_buffers(pci_dev *dev)
{
	if (pci_find_capability(dev, PCI_CAP_ID_EXP) &&
	    add_cap_save_buffer(dev, PCI_CAP_ID_EXP, false, PCIE_SAVE_BYTES))
		dev_err(&dev->dev, "unable to preallocate PCI Express save buffer\n");
	if (pci_find_capability(dev, PCI_CAP_ID_PCIX) && add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, false, 2))
		dev_err(&dev->dev, "unable to preallocate PCI-X save buffer\n");
	for (const vc_cap_name &vc : vc_caps) {
		int pos = pci_find_ext_capability(dev, vc.id);
		if (!pos)
			continue;
		// The null buffer makes this a pure size calculation, so passing false for save restores
		// nothing.
		int size = pci_vc_do_save_buffer(dev, pos, nullptr, false);
		if (add_cap_save_buffer(dev, vc.id, true, static_cast<u32>(size)))
			dev_err(&dev->dev, "unable to preallocate %s save buffer\n", vc.name);
	}
}

void pci_free_cap_save_buffers(pci_dev *dev)
{
	list_link *pos = dev->saved_caps.next, *next;
	if (!pos)
		return;  // never initialised
	for (; pos != &dev->saved_caps; pos = next) {
		next = pos->next;
		kfree(container_of(pos, &pci_cap_save_buffer::link));
	}
	// Leaves a valid empty list, so a second call finds nothing to free.
	INIT_LIST_HEAD(&dev->saved_caps);
}

// ---- Transitions -------------------------------------------------------------------------

int pci_raw_set_power_state(pci_dev *dev, int state)
{
	if (dev->power_state == state)
		return 0;
	if (!dev->pm_cap_pos)
		return -EIO;
	if (state < PCI_D0 || state > PCI_D3hot)
		return -EINVAL;
	// A sleeping device may only go deeper or back to D0: D1 to D3hot passes, D2 to D1 is refused.
	// PCI_POWER_UNKNOWN lies above D3cold and escapes the test.
	if (state != PCI_D0 && dev->power_state >= PCI_D0 && dev->power_state <= PCI_D3cold &&
	    dev->power_state > state) {
		dev_err(&dev->dev, "invalid power transition (from state %d to %d)\n", dev->power_state, state);
		return -EINVAL;
	}
	if ((state == PCI_D1 && !dev->d1_ok) || (state == PCI_D2 && !dev->d2_ok))
		return -EIO;

	u16 pmcsr = read_pmcsr(dev);
	bool rewrite_bars = false;
	switch (dev->power_state) {
	case PCI_D0:
	case PCI_D1:
	case PCI_D2:
		// Only the state bits change, so a PME enable set before going to sleep survives the
		// transition.
		pmcsr = static_cast<u16>((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | state);
		break;
	case PCI_D3hot:
	case PCI_D3cold:
	case PCI_POWER_UNKNOWN:
		// Leaving D3hot without the no-soft-reset bit resets the function.
		if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET))
			rewrite_bars = true;
		// Zero in the state bits requests D0, and the PME enable is dropped with it. From D3hot or
		// D3cold the check above lets only D0 through as the target.
		pmcsr = 0;
		break;
	default:
		pmcsr = 0;
		break;
	}
	write_pmcsr(dev, pmcsr);

	// The function needs this time before its configuration space may be accessed again, and the
	// very next step reads it.
	if (state == PCI_D3hot || dev->power_state == PCI_D3hot)
		msleep(dev->d3_delay_ms);
	else if (state == PCI_D2 || dev->power_state == PCI_D2)
		udelay(200);

	// Records what the device reports rather than what was asked for. A refusal still returns 0,
	// so dev->power_state is the place to see the outcome.
	dev->power_state = read_pmcsr(dev) & PCI_PM_CTRL_STATE_MASK;
	if (dev->power_state != state && printk_ratelimit())
		dev_info(&dev->dev, "Refused to change power state, currently in D%d\n", dev->power_state);

	// The reset lost the address registers, so they are written again from the device's resources,
	// expansion ROM included.
	if (rewrite_bars)
		for (int i = PCI_STD_RESOURCES; i <= PCI_ROM_RESOURCE; i++)
			pci_write_bar(dev, i);
	return 0;
}

// Out-of-range states are clamped. A forbidden D1 or D2 and a D3 request on a device flagged
// against it return 0 and leave the state as it was.
int pci_set_power_state(pci_dev *dev, int state)
{
	if (state > PCI_D3cold)
		state = PCI_D3cold;
	else if (state < PCI_D0)
		state = PCI_D0;
	else if ((state == PCI_D1 || state == PCI_D2) && d1d2_forbidden(dev))
		return 0;
	if (dev->power_state == state)
		return 0;

	if (state == PCI_D0) {
		platform_power_step(dev);
		if (dev->runtime_d3cold) {
			msleep(dev->d3cold_delay_ms);
			if (dev->child_bus)
				pci_walk_bus(dev->child_bus, wake_up_nothing, nullptr);
		}
	}
	if (state >= PCI_D3hot && (dev->device_flags & PCI_DEV_FLAGS_NO_D3))
		return 0;

	// D3cold is requested as D3hot, the deepest state the capability register can express; a
	// device already in D3hot then returns 0 at once.
	int error = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
	// The completion step: the platform would finish deeper states.
	if (state > PCI_D0 && platform_power_step(dev) == 0)
		error = 0;
	return error;
}

const char *pci_power_name(int state)
{
	return state >= PCI_D0 && state <= PCI_POWER_UNKNOWN ? pci_power_names[state] : "error";
}

// Without the capability the answer is D0 whatever the event. Otherwise an unlisted event halts
// the kernel with a trap.
int pci_choose_state(pci_dev *dev, int event)
{
	if (!dev->pm_cap_pos)
		return PCI_D0;
	switch (event) {
	case PM_EVENT_ON: return PCI_D0;
	case PM_EVENT_FREEZE:
	case PM_EVENT_SUSPEND:
	case PM_EVENT_HIBERNATE:
	case PM_EVENT_QUIESCE: return PCI_D3hot;
	default:
		dev_info(&dev->dev, "unrecognized suspend event %d\n", event);
		__builtin_trap();
	}
}

// ---- Wake-up ---------------------------------------------------------------------------------

bool pci_pme_capable(pci_dev *dev, int state)
{
	// With pme_states 0x18, D3hot (bit 3) and D3cold (bit 4) qualify and D0 to D2 do not.
	return dev->pm_cap_pos && state >= PCI_D0 && state <= PCI_D3cold && (dev->pme_states & (1u << state));
}

void pci_pme_active(pci_dev *dev, bool enable)
{
	if (!dev->pme_states)
		return;
	// Writing 1 clears the status, so an old event is discarded whether PME is being turned on or
	// off.
	u16 pmcsr = read_pmcsr(dev) | PCI_PM_CTRL_PME_STATUS;
	if (enable)
		pmcsr |= PCI_PM_CTRL_PME_ENABLE;
	else
		pmcsr &= static_cast<u16>(~PCI_PM_CTRL_PME_ENABLE);
	write_pmcsr(dev, pmcsr);

	if (!dev->pme_polled)
		return;
	if (enable) {
		// Allocated before the mutex is taken. No search is made for an existing entry;
		// __pci_enable_wake avoids a second one by returning early when wake_armed already
		// matches.
		auto *entry = static_cast<pci_pme_device *>(kmalloc(sizeof(pci_pme_device), GFP_KERNEL));
		if (!entry) {
			dev_warn(&dev->dev, "can't enable PME#\n");
			return;
		}
		entry->dev = dev;
		mutex_lock(&pci_pme_list_mutex);
		list_add(&entry->list, &pci_pme_list);
		// The new entry goes in right behind the head, so its next pointer is the head only if the
		// list was empty, which is when no scan is rescheduling itself.
		if (entry->list.next == &pci_pme_list)
			schedule_pme_scan();
		mutex_unlock(&pci_pme_list_mutex);
	} else {
		mutex_lock(&pci_pme_list_mutex);
		pci_pme_device *entry;
		list_for_each_entry(entry, &pci_pme_list, list) {
			if (entry->dev == dev) {
				list_del(&entry->list);
				kfree(entry);
				break;
			}
		}
		mutex_unlock(&pci_pme_list_mutex);
	}
}

int __pci_enable_wake(pci_dev *dev, int state, bool runtime, bool enable)
{
	bool may_wake = dev->dev.power.flags & DEV_PM_CAN_WAKEUP;
	if (enable && !runtime && !may_wake)
		return -EINVAL;
	// Repeated calls with the same setting do nothing, which keeps arming and disarming paired in
	// pci_pme_active.
	if (enable == dev->wake_armed)
		return 0;
	int ret = 0;
	if (enable) {
		if (pci_pme_capable(dev, state))
			pci_pme_active(dev, true);
		else
			ret = -ENODEV;  // the platform would decide; there is none
		if (!ret)
			dev->wake_armed = true;
	} else {
		pci_pme_active(dev, false);
		dev->wake_armed = false;
	}
	return ret;
}

int pci_wake_from_d3(pci_dev *dev, bool enable)
{
	// D3cold is preferred if PME works from there. Otherwise D3hot is passed on, and
	// __pci_enable_wake returns -ENODEV if arming is asked for and that state is not supported
	// either.
	return __pci_enable_wake(dev, pci_pme_capable(dev, PCI_D3cold) ? PCI_D3cold : PCI_D3hot, false, enable);
}

bool pci_dev_run_wake(pci_dev *) { return false; }

namespace {

bool device_may_wakeup(const device *dev)
{
	return (dev->power.flags & DEV_PM_CAN_WAKEUP) && (dev->power.flags & DEV_PM_WAKEUP_ENABLED);
}

// The deepest state the device can sleep in and still wake the system.
int pci_target_state(pci_dev *dev)
{
	if (!dev->pm_cap_pos)
		return PCI_D0;
	if (!device_may_wakeup(&dev->dev) || !dev->pme_states)
		return PCI_D3hot;
	int state = PCI_D3hot;
	// Walks up from D3hot to the first state with PME support: for 0x06 it stops at D2. If only
	// D3cold is set, it ends at D0.
	while (state > PCI_D0 && !(dev->pme_states & (1u << state)))
		state--;
	return state;
}

}  // namespace

int pci_prepare_to_sleep(pci_dev *dev)
{
	int target = pci_target_state(dev);
	if (target == PCI_POWER_ERROR)
		return -EIO;
	// Armed while the device is still awake, as the transition preserves the PME enable. The
	// result is ignored, so a device that cannot wake the system still goes to sleep.
	__pci_enable_wake(dev, target, false, device_may_wakeup(&dev->dev));
	int error = pci_set_power_state(dev, target);
	if (error)
		__pci_enable_wake(dev, target, false, false);
	return error;
}

int pci_back_from_sleep(pci_dev *dev)
{
	__pci_enable_wake(dev, PCI_D0, false, false);
	return pci_set_power_state(dev, PCI_D0);
}

// ---- Saving and restoring ---------------------------------------------------------------------

int pci_save_state(pci_dev *dev)
{
	for (int i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config[i]);
	// Set once the header is read, so a failure in the capability saves below returns an error but
	// leaves the state marked as saved.
	dev->config_saved = true;
	int ret = pci_save_pcie_state(dev);
	if (ret)
		return ret;
	ret = pci_save_pcix_state(dev);
	if (ret)
		return ret;
	return pci_save_vc_state(dev);
}

void pci_restore_state(pci_dev *dev)
{
	if (!dev->config_saved)
		return;
	pci_restore_pcie_state(dev);
	pci_restore_vc_state(dev);
	if (dev->header_type == PCI_HEADER_TYPE_NORMAL) {
		pci_restore_config_space_range(dev, 10, 15, 0);
		// The BARs may need a moment after a reset before they take a value.
		pci_restore_config_space_range(dev, 4, 9, 10);
		// The command register is in this range, so memory and I/O decoding return only after the
		// BARs have been written.
		pci_restore_config_space_range(dev, 0, 3, 0);
	} else {
		pci_restore_config_space_range(dev, 0, 15, 0);
	}
	pci_restore_pcix_state(dev);
	// One save serves one restore; a second call does nothing until the state is saved or loaded
	// again.
	dev->config_saved = false;
}

pci_saved_state *pci_store_saved_state(pci_dev *dev)
{
	if (!dev->config_saved)
		return nullptr;
	// The extra header is the end mark, which the zeroed allocation already supplies. A buffer of
	// size 0 would be mistaken for it, but those allocated here hold at least 2 bytes.
	size_t size = sizeof(dev->saved_config) + sizeof(pci_saved_cap_header);
	pci_cap_save_buffer *buf;
	list_for_each_entry(buf, &dev->saved_caps, link)
		size += sizeof(pci_saved_cap_header) + buf->size;
	u8 *blob = static_cast<u8 *>(kzalloc(size, GFP_KERNEL));
	if (!blob)
		return nullptr;
	memcpy(blob, dev->saved_config, sizeof(dev->saved_config));
	u8 *at = blob + sizeof(dev->saved_config);
	list_for_each_entry(buf, &dev->saved_caps, link) {
		pci_saved_cap_header h = {buf->cap_id, buf->extended, 0, buf->size};
		// Copied bytewise because headers need not be aligned: after 64 bytes of configuration and
		// a 14-byte buffer, the next one starts at 64 + 8 + 14 = 86.
		memcpy(at, &h, sizeof(h));
		memcpy(at + sizeof(h), buf->data, buf->size);
		at += sizeof(h) + buf->size;
	}
	return reinterpret_cast<pci_saved_state *>(blob);
}

int pci_load_saved_state(pci_dev *dev, const pci_saved_state *state)
{
	// Cleared first, so a blob rejected halfway leaves pci_restore_state with nothing to do,
	// although saved_config may already be overwritten. A null state just discards the saved one.
	dev->config_saved = false;
	if (!state)
		return 0;
	const u8 *blob = reinterpret_cast<const u8 *>(state);
	memcpy(dev->saved_config, blob, sizeof(dev->saved_config));
	const u8 *at = blob + sizeof(dev->saved_config);
	for (;;) {
		pci_saved_cap_header h;
		memcpy(&h, at, sizeof(h));
		if (!h.size)
			break;
		pci_cap_save_buffer *buf = find_saved_cap(dev, h.cap_id, h.extended);
		// The sizes must agree exactly, or the copy below could overrun the device's buffer.
		if (!buf || buf->size != h.size)
			return -EINVAL;
		memcpy(buf->data, at + sizeof(h), h.size);
		at += sizeof(h) + h.size;
	}
	dev->config_saved = true;
	return 0;
}

// The blob is freed and the caller's pointer cleared even if loading fails, so it cannot be tried
// again.
int pci_load_and_free_saved_state(pci_dev *dev, pci_saved_state **state)
{
	int ret = pci_load_saved_state(dev, *state);
	kfree(*state);
	*state = nullptr;
	return ret;
}

}  // namespace quarn
