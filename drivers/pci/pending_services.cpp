// Stand-ins for the PCI services whose code has not landed yet: the sysfs
// binary files, /proc/bus/pci,
// the expansion ROM and physical slots. Each does what its caller needs
// from a system without them; the real definition replaces it at link
// time, and whoever lands it deletes the stand-in here.
#include "pci.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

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
