// Stand-ins for the PCI services whose code has not landed yet: power
// states and saved configuration, the sysfs binary files, /proc/bus/pci,
// the expansion ROM and physical slots. Each does what its caller needs
// from a system without them; the real definition replaces it at link
// time, and whoever lands it deletes the stand-in here.
#include "pci.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- Power management and configuration state -----------------------------------------
// Without power management a function is always in D0.
PENDING_SERVICE int pci_set_power_state(pci_dev *dev, int state)
{
	if (state != PCI_D0)
		return -5;  // EIO: no power-management capability
	dev->power_state = PCI_D0;
	return 0;
}
PENDING_SERVICE void pci_pme_active(pci_dev *, bool) {}
PENDING_SERVICE int pci_save_state(pci_dev *) { return 0; }
PENDING_SERVICE void pci_restore_state(pci_dev *) {}
PENDING_SERVICE void pci_pm_init(pci_dev *) {}
PENDING_SERVICE void pci_allocate_cap_save_buffers(pci_dev *) {}
PENDING_SERVICE void pci_free_cap_save_buffers(pci_dev *) {}

// ---- sysfs binary files and /proc/bus/pci ----------------------------------------------------
PENDING_SERVICE int pci_create_sysfs_dev_files(pci_dev *) { return 0; }
PENDING_SERVICE void pci_remove_sysfs_dev_files(pci_dev *) {}
PENDING_SERVICE int pci_proc_attach_device(pci_dev *) { return 0; }
PENDING_SERVICE int pci_proc_detach_device(pci_dev *) { return 0; }
PENDING_SERVICE int pci_proc_detach_bus(pci_bus *) { return 0; }

// ---- Expansion ROM and slots ----------------------------------------------------------------
PENDING_SERVICE void pci_rom_copy_free(pci_dev *) {}
PENDING_SERVICE pci_slot *pci_bus_slot_for(pci_bus *, unsigned int) { return nullptr; }

}  // namespace quarn
