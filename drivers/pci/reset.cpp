// Resets of a PCI function, of the functions in a slot and of everything
// below a bridge. The first method the hardware offers is used; around it
// the devices are saved, disabled and locked (user configuration access
// blocked, device lock held) and restored afterwards. Every operation has
// a probe mode that only says whether a reset is possible (0 or -ENOTTY).
//
// Everything here sleeps. Locks are taken parent before children.
#include "delay.h"
#include "timer.h"
#include "errno.h"
#include "module.h"
#include "pci_internal.h"

namespace quarn {

namespace {

// ---- Locking -------------------------------------------------------------------------------

void pci_dev_lock(pci_dev *dev)
{
	pci_cfg_access_lock(dev);
	device_lock(&dev->dev);
}

bool pci_dev_trylock(pci_dev *dev)
{
	if (!pci_cfg_access_trylock(dev))
		return false;
	if (mutex_trylock(&dev->dev.mutex))
		return true;
	pci_cfg_access_unlock(dev);
	return false;
}

void pci_dev_unlock(pci_dev *dev)
{
	device_unlock(&dev->dev);
	pci_cfg_access_unlock(dev);
}

void pci_bus_lock(pci_bus *bus)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		pci_dev_lock(dev);
		if (dev->child_bus)
			pci_bus_lock(dev->child_bus);
	}
}

void pci_bus_unlock(pci_bus *bus)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		if (dev->child_bus)
			pci_bus_unlock(dev->child_bus);
		pci_dev_unlock(dev);
	}
}

bool pci_bus_trylock(pci_bus *bus);

// Unlocks the devices of bus before stop (each with what lies below it),
// newest first.
void pci_bus_unlock_before(pci_bus *bus, pci_dev *stop)
{
	for (list_link *pos = stop->bus_link.prev; pos != &bus->devices; pos = pos->prev) {
		pci_dev *dev = container_of(pos, &pci_dev::bus_link);
		if (dev->child_bus)
			pci_bus_unlock(dev->child_bus);
		pci_dev_unlock(dev);
	}
}

bool pci_bus_trylock(pci_bus *bus)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		if (!pci_dev_trylock(dev)) {
			pci_bus_unlock_before(bus, dev);
			return false;
		}
		if (dev->child_bus && !pci_bus_trylock(dev->child_bus)) {
			pci_dev_unlock(dev);
			pci_bus_unlock_before(bus, dev);
			return false;
		}
	}
	return true;
}

#define for_each_slot_function(dev, slot) \
	list_for_each_entry(dev, &(slot)->bus->devices, bus_link) if (dev->slot == (slot))

void pci_slot_lock(pci_slot *slot)
{
	pci_dev *dev;
	for_each_slot_function(dev, slot) {
		pci_dev_lock(dev);
		if (dev->child_bus)
			pci_bus_lock(dev->child_bus);
	}
}

void pci_slot_unlock(pci_slot *slot)
{
	pci_dev *dev;
	for_each_slot_function(dev, slot) {
		if (dev->child_bus)
			pci_bus_unlock(dev->child_bus);
		pci_dev_unlock(dev);
	}
}

bool pci_slot_trylock(pci_slot *slot)
{
	pci_dev *dev;
	for_each_slot_function(dev, slot) {
		bool locked = pci_dev_trylock(dev);
		if (locked && dev->child_bus && !pci_bus_trylock(dev->child_bus)) {
			pci_dev_unlock(dev);
			locked = false;
		}
		if (locked)
			continue;
		// Back out of the functions locked before this one, newest first.
		for (list_link *pos = dev->bus_link.prev; pos != &slot->bus->devices; pos = pos->prev) {
			pci_dev *taken = container_of(pos, &pci_dev::bus_link);
			if (taken->slot != slot)
				continue;
			if (taken->child_bus)
				pci_bus_unlock(taken->child_bus);
			pci_dev_unlock(taken);
		}
		return false;
	}
	return true;
}

// ---- Saving around a reset --------------------------------------------------------------------

void reset_notify(pci_dev *dev, bool prepare)
{
	const pci_error_handlers *err = dev->driver ? dev->driver->err_handler : nullptr;
	if (err && err->reset_notify)
		err->reset_notify(dev, prepare);
}

// The driver is told, the device brought to D0 and saved, then its
// decoding, bus mastering and interrupts are switched off.
void pci_dev_save_and_disable(pci_dev *dev)
{
	reset_notify(dev, true);
	pci_set_power_state(dev, PCI_D0);
	pci_save_state(dev);
	pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

void pci_dev_restore(pci_dev *dev)
{
	pci_restore_state(dev);
	reset_notify(dev, false);
}

void pci_bus_save_and_disable(pci_bus *bus)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		pci_dev_save_and_disable(dev);
		if (dev->child_bus)
			pci_bus_save_and_disable(dev->child_bus);
	}
}

void pci_bus_restore(pci_bus *bus)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		pci_dev_restore(dev);
		if (dev->child_bus)
			pci_bus_restore(dev->child_bus);
	}
}

void pci_slot_save_and_disable(pci_slot *slot)
{
	pci_dev *dev;
	for_each_slot_function(dev, slot) {
		pci_dev_save_and_disable(dev);
		if (dev->child_bus)
			pci_bus_save_and_disable(dev->child_bus);
	}
}

void pci_slot_restore(pci_slot *slot)
{
	pci_dev *dev;
	for_each_slot_function(dev, slot) {
		pci_dev_restore(dev);
		if (dev->child_bus)
			pci_bus_restore(dev->child_bus);
	}
}

// ---- Methods ----------------------------------------------------------------------------------

int pcie_flr(pci_dev *dev, int probe)
{
	u32 cap;
	pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
	if (!(cap & PCI_EXP_DEVCAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	if (!pci_wait_for_pending_transaction(dev))
		dev_err(&dev->dev, "timed out waiting for pending transaction; performing function level reset anyway\n");
	pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
	msleep(100);
	return 0;
}

int pci_af_flr(pci_dev *dev, int probe)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
	if (!pos)
		return -ENOTTY;
	u8 cap;
	pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
	if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP))
		dev_err(&dev->dev,
			"timed out waiting for pending transaction; performing AF function level reset anyway\n");
	pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
	msleep(100);
	return 0;
}

// D0 to D3hot and back: a function without the no-soft-reset bit resets
// itself on the way back.
int pci_pm_reset(pci_dev *dev, int probe)
{
	if (!dev->pm_cap_pos || (dev->device_flags & PCI_DEV_FLAGS_NO_PM_RESET))
		return -ENOTTY;
	u16 csr;
	pci_read_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, &csr);
	if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
		return -ENOTTY;
	if (probe)
		return 0;
	if (dev->power_state != PCI_D0)
		return -EINVAL;
	csr = static_cast<u16>((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot);
	pci_write_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, csr);
	msleep(dev->d3_delay_ms);
	csr = static_cast<u16>((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D0);
	pci_write_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, csr);
	msleep(dev->d3_delay_ms);
	return 0;
}

int pci_reset_hotplug_slot(pci_hotplug_slot *hotplug, int probe)
{
	if (!hotplug || !hotplug->ops || !try_module_get(hotplug->ops->owner))
		return -ENOTTY;
	int rc = hotplug->ops->reset_slot ? hotplug->ops->reset_slot(hotplug, probe) : -ENOTTY;
	module_put(hotplug->ops->owner);
	return rc;
}

int pci_dev_reset_slot_function(pci_dev *dev, int probe)
{
	if (dev->child_bus || !dev->slot || (dev->device_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return -ENOTTY;
	pci_dev *pdev;
	list_for_each_entry(pdev, &dev->bus->devices, bus_link) {
		if (pdev != dev && pdev->slot == dev->slot)
			return -ENOTTY;
	}
	return pci_reset_hotplug_slot(dev->slot->hotplug, probe);
}

int pci_parent_bus_reset(pci_dev *dev, int probe)
{
	if (pci_is_root_bus(dev->bus) || dev->child_bus || !dev->bus->bridge_dev ||
	    (dev->device_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return -ENOTTY;
	pci_dev *pdev;
	list_for_each_entry(pdev, &dev->bus->devices, bus_link) {
		if (pdev != dev)
			return -ENOTTY;
	}
	if (probe)
		return 0;
	pci_reset_bridge_secondary_bus(dev->bus->bridge_dev);
	return 0;
}

// The first method that does not answer -ENOTTY decides.
int pci_dev_reset(pci_dev *dev, int probe)
{
	int (*const methods[])(pci_dev *, int) = {
		pci_dev_specific_reset, pcie_flr, pci_af_flr, pci_pm_reset, pci_dev_reset_slot_function,
		pci_parent_bus_reset,
	};
	int rc = -ENOTTY;
	for (auto method : methods) {
		rc = method(dev, probe);
		if (rc != -ENOTTY)
			break;
	}
	return rc;
}

// ---- Buses and slots ----------------------------------------------------------------------------

// No device on or below the bus refuses a bus reset.
bool pci_bus_resetable(pci_bus *bus)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		if ((dev->device_flags & PCI_DEV_FLAGS_NO_BUS_RESET) ||
		    (dev->child_bus && !pci_bus_resetable(dev->child_bus)))
			return false;
	}
	return true;
}

bool pci_slot_resetable(pci_slot *slot)
{
	pci_dev *dev;
	for_each_slot_function(dev, slot) {
		if ((dev->device_flags & PCI_DEV_FLAGS_NO_BUS_RESET) ||
		    (dev->child_bus && !pci_bus_resetable(dev->child_bus)))
			return false;
	}
	return true;
}

int pci_slot_reset(pci_slot *slot, int probe)
{
	if (!slot || !pci_slot_resetable(slot))
		return -ENOTTY;
	if (!probe)
		pci_slot_lock(slot);
	int rc = pci_reset_hotplug_slot(slot->hotplug, probe);
	if (!probe)
		pci_slot_unlock(slot);
	return rc;
}

int pci_bus_reset(pci_bus *bus, int probe)
{
	if (!bus->bridge_dev || !pci_bus_resetable(bus))
		return -ENOTTY;
	if (probe)
		return 0;
	pci_bus_lock(bus);
	pci_reset_bridge_secondary_bus(bus->bridge_dev);
	pci_bus_unlock(bus);
	return 0;
}

// The pulse of the bridge's secondary bus reset, and the time the devices
// below need to come back.
void pci_reset_secondary_bus(pci_dev *dev)
{
	u16 ctrl;
	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
	ctrl |= PCI_BRIDGE_CTL_BUS_RESET;
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
	msleep(2);
	ctrl &= static_cast<u16>(~PCI_BRIDGE_CTL_BUS_RESET);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
	msleep(1000);
}

// The architecture's hook: this board does the default pulse.
void pcibios_reset_secondary_bus(pci_dev *dev) { pci_reset_secondary_bus(dev); }

}  // namespace

void pci_reset_bridge_secondary_bus(pci_dev *bridge) { pcibios_reset_secondary_bus(bridge); }

// ---- Functions -------------------------------------------------------------------------------------

int __pci_reset_function(pci_dev *dev)
{
	pci_dev_lock(dev);
	int rc = pci_dev_reset(dev, 0);
	pci_dev_unlock(dev);
	return rc;
}

int __pci_reset_function_locked(pci_dev *dev) { return pci_dev_reset(dev, 0); }

int pci_probe_reset_function(pci_dev *dev) { return pci_dev_reset(dev, 1); }

int pci_reset_function(pci_dev *dev)
{
	int rc = pci_dev_reset(dev, 1);
	if (rc)
		return rc;
	pci_dev_save_and_disable(dev);
	rc = __pci_reset_function(dev);
	pci_dev_restore(dev);
	return rc;
}

int pci_try_reset_function(pci_dev *dev)
{
	int rc = pci_dev_reset(dev, 1);
	if (rc)
		return rc;
	pci_dev_save_and_disable(dev);
	if (pci_dev_trylock(dev)) {
		rc = pci_dev_reset(dev, 0);
		pci_dev_unlock(dev);
	} else {
		rc = -EAGAIN;
	}
	pci_dev_restore(dev);
	return rc;
}

int pci_probe_reset_slot(pci_slot *slot) { return pci_slot_reset(slot, 1); }

int pci_reset_slot(pci_slot *slot)
{
	int rc = pci_slot_reset(slot, 1);
	if (rc)
		return rc;
	pci_slot_save_and_disable(slot);
	rc = pci_slot_reset(slot, 0);
	pci_slot_restore(slot);
	return rc;
}

int pci_try_reset_slot(pci_slot *slot)
{
	int rc = pci_slot_reset(slot, 1);
	if (rc)
		return rc;
	pci_slot_save_and_disable(slot);
	if (pci_slot_trylock(slot)) {
		rc = pci_reset_hotplug_slot(slot->hotplug, 0);
		pci_slot_unlock(slot);
	} else {
		rc = -EAGAIN;
	}
	pci_slot_restore(slot);
	return rc;
}

int pci_probe_reset_bus(pci_bus *bus) { return pci_bus_reset(bus, 1); }

int pci_reset_bus(pci_bus *bus)
{
	int rc = pci_bus_reset(bus, 1);
	if (rc)
		return rc;
	pci_bus_save_and_disable(bus);
	rc = pci_bus_reset(bus, 0);
	pci_bus_restore(bus);
	return rc;
}

int pci_try_reset_bus(pci_bus *bus)
{
	int rc = pci_bus_reset(bus, 1);
	if (rc)
		return rc;
	pci_bus_save_and_disable(bus);
	if (pci_bus_trylock(bus)) {
		pci_reset_bridge_secondary_bus(bus->bridge_dev);
		pci_bus_unlock(bus);
	} else {
		rc = -EAGAIN;
	}
	pci_bus_restore(bus);
	return rc;
}

}  // namespace quarn
