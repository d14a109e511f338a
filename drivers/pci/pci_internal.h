// What the files of the PCI core share among themselves.
#pragma once

#include "pci.h"
#include "printk.h"

namespace quarn {

// Kinds of BAR a sizing or update handles.
enum pci_bar_kind {
	pci_bar_unknown,  // a standard BAR, its type read from it
	pci_bar_io,
	pci_bar_mem32,
	pci_bar_mem64,
};

// ---- Enumeration (probe.cpp) ----------------------------------------------------------
int pci_read_header(pci_dev *dev);
// 1 when the BAR is 64 bits wide (it takes the next register too).
int pci_size_bar(pci_dev *dev, pci_bar_kind kind, resource *res, int pos);
void pci_read_bars(pci_dev *dev, int howmany, int rom);
void pci_dev_add_to_bus(pci_dev *dev, pci_bus *bus);
bool pci_busn_insert(pci_bus *bus, int start, int end);
void pci_busn_release(pci_bus *bus);
int pci_cfg_space_size(pci_dev *dev);
// A PCI Express link speed field as a bus-speed code.
u8 pcie_link_speed_code(u16 field);

// ---- Configuration access (access.cpp) --------------------------------------------------
struct pci_vpd_ops {
	long (*read)(pci_dev *dev, long pos, size_t count, void *buf);
	long (*write)(pci_dev *dev, long pos, size_t count, const void *buf);
	void (*release)(pci_dev *dev);
};

struct pci_vpd {
	u32 size;
	const pci_vpd_ops *ops;
	sysfs_bin_attr *attr;  // the "vpd" file, while it exists
	mutex lock;
	u16 done_flag;
	bool pending;
	u8 cap_pos;
};

int pci_vpd_init(pci_dev *dev);
void pci_vpd_release(pci_dev *dev);

// ---- Bus services (bus.cpp) ---------------------------------------------------------------
extern mutex pci_rescan_remove_mutex;

// ---- Device services (pci.cpp) --------------------------------------------------------------
void pci_reassigndev_resource_alignment(pci_dev *dev);
void pci_configure_ari(pci_dev *dev);
void pci_enable_acs(pci_dev *dev);
long pci_resource_alignment_show(bus_type *bus, char *buf);
long pci_resource_alignment_store(bus_type *bus, const char *buf, size_t count);

// ---- Resources (setup_res.cpp, setup_bus.cpp) ------------------------------------------------
// The alignment a resource needs: its size (or start) by the generic rule,
// or the CardBus window sizes for a CardBus bridge's windows.
u32 pci_resource_alignment(pci_dev *dev, resource *res);
// The index of a resource within its device.
inline int pci_resource_index(const pci_dev *dev, const resource *res)
{
	return static_cast<int>(res - dev->resource);
}

// ---- Driver binding (pci_driver.cpp) ---------------------------------------------------------
// An id entry that matches a device, ignoring overrides and dynamic ids.
bool pci_match_one_device(const pci_id_entry *id, const pci_dev *dev);

// ---- Power management (pm.cpp) --------------------------------------------------------------
// One saved capability's registers, on the device's saved_caps list.
struct pci_cap_save_buffer {
	list_link link;
	u16 cap_id;
	u8 extended;  // 1: an extended capability id
	u32 size;     // bytes of data
	u8 data[];
};

// ---- sysfs files (pci_sysfs.cpp) ------------------------------------------------------------
// Configuration space through the user accessors in aligned pieces (a byte
// at an odd offset, a word to reach a dword boundary, dwords, then a word
// and a byte), little-endian in buf; 0 or the first accessor error.
int pci_config_pieces(pci_dev *dev, u32 pos, size_t count, u8 *buf, bool write);
extern const device_kind pci_dev_type;
extern const sysfs_attr_group *pci_dev_groups[];
extern const sysfs_attr_group *pci_bus_groups[];
extern const sysfs_attr_group *pci_bus_type_groups[];

}  // namespace quarn
