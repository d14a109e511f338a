// The PCI core: functions and buses as the scan finds them, configuration
// access, resources and their assignment, the device services drivers
// use, driver binding and device search.
//
// Every lookup that returns a pci_dev returns it referenced; the caller
// drops it with pci_dev_put. Configuration accessors at bus level return
// PCI BIOS status codes (PCIBIOS_*); the layers above them return 0 or a
// negative error number.
#pragma once

#include "atomic.h"
#include "device.h"
#include "ioport.h"
#include "list.h"
#include "mutex.h"
#include "pci_regs.h"
#include "semaphore.h"
#include "types.h"

namespace quarn {

struct pci_bus;
struct pci_dev;
struct pci_slot;
struct pci_vpd;
struct pci_driver_descriptor;
struct pci_host_controller;
struct proc_entry;
struct sysfs_bin_attr;
struct vm_area_struct;

// ---- Configuration access -----------------------------------------------------------

constexpr int PCIBIOS_SUCCESSFUL = 0x00;
constexpr int PCIBIOS_FUNC_NOT_SUPPORTED = 0x81;
constexpr int PCIBIOS_BAD_VENDOR_ID = 0x83;
constexpr int PCIBIOS_DEVICE_NOT_FOUND = 0x86;
constexpr int PCIBIOS_BAD_REGISTER_NUMBER = 0x87;
constexpr int PCIBIOS_SET_FAILED = 0x88;
constexpr int PCIBIOS_BUFFER_TOO_SMALL = 0x89;

// The configuration cycles of a bus, supplied by its host bridge.
struct pci_config_ops_table {
	void *(*map)(pci_bus *bus, unsigned int dev_fn, int where);
	int (*read)(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 *value);
	int (*write)(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 value);
};

// A positive PCI BIOS status as a negative error number.
int pcibios_err_to_errno(int err);

int pci_bus_read_config_byte(pci_bus *bus, unsigned int dev_fn, int where, u8 *value);
int pci_bus_read_config_word(pci_bus *bus, unsigned int dev_fn, int where, u16 *value);
int pci_bus_read_config_dword(pci_bus *bus, unsigned int dev_fn, int where, u32 *value);
int pci_bus_write_config_byte(pci_bus *bus, unsigned int dev_fn, int where, u8 value);
int pci_bus_write_config_word(pci_bus *bus, unsigned int dev_fn, int where, u16 value);
int pci_bus_write_config_dword(pci_bus *bus, unsigned int dev_fn, int where, u32 value);
pci_config_ops_table *pci_bus_set_ops(pci_bus *bus, pci_config_ops_table *ops);

int pci_read_config_byte(const pci_dev *dev, int where, u8 *value);
int pci_read_config_word(const pci_dev *dev, int where, u16 *value);
int pci_read_config_dword(const pci_dev *dev, int where, u32 *value);
int pci_write_config_byte(const pci_dev *dev, int where, u8 value);
int pci_write_config_word(const pci_dev *dev, int where, u16 value);
int pci_write_config_dword(const pci_dev *dev, int where, u32 value);

// Process context only: wait while the device's configuration space is
// blocked; 0 or a negative error.
int pci_user_read_config_byte(pci_dev *dev, int pos, u8 *value);
int pci_user_read_config_word(pci_dev *dev, int pos, u16 *value);
int pci_user_read_config_dword(pci_dev *dev, int pos, u32 *value);
int pci_user_write_config_byte(pci_dev *dev, int pos, u8 value);
int pci_user_write_config_word(pci_dev *dev, int pos, u16 value);
int pci_user_write_config_dword(pci_dev *dev, int pos, u32 value);

void pci_cfg_access_lock(pci_dev *dev);
bool pci_cfg_access_trylock(pci_dev *dev);
void pci_cfg_access_unlock(pci_dev *dev);

// For hosts whose map operation gives the register's memory address.
int pci_generic_config_read(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 *value);
int pci_generic_config_write(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 value);
int pci_generic_config_read32(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 *value);
int pci_generic_config_write32(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 value);

int pcie_capability_read_word(pci_dev *dev, int pos, u16 *value);
int pcie_capability_read_dword(pci_dev *dev, int pos, u32 *value);
int pcie_capability_write_word(pci_dev *dev, int pos, u16 value);
int pcie_capability_write_dword(pci_dev *dev, int pos, u32 value);
int pcie_capability_clear_and_set_word(pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(pci_dev *dev, int pos, u32 clear, u32 set);

long pci_read_vpd(pci_dev *dev, long pos, size_t count, void *buf);
long pci_write_vpd(pci_dev *dev, long pos, size_t count, const void *buf);

// Saves (write false) or restores a run of configuration dwords.
int pci_cfg_dword_run(pci_dev *dev, int pos, u32 *buf, int count, bool write);

// ---- Records --------------------------------------------------------------------------

constexpr int PCI_STD_RESOURCES = 0;
constexpr int PCI_STD_RESOURCE_END = 5;
constexpr int PCI_ROM_RESOURCE = 6;
constexpr int PCI_BRIDGE_RESOURCES = 7;
constexpr int PCI_BRIDGE_RESOURCE_NUM = 4;
constexpr int PCI_NUM_RESOURCES = 11;

// Resource flags of the PCI core (in addition to ioport.h's).
constexpr u32 IORESOURCE_PCI_FIXED = 0x00000010;
constexpr u32 IORESOURCE_READONLY = 0x00004000;
constexpr u32 IORESOURCE_CACHEABLE = 0x00008000;
constexpr u32 IORESOURCE_SIZEALIGN = RES_SIZE_ALIGN;
constexpr u32 IORESOURCE_STARTALIGN = RES_START_ALIGN;
constexpr u32 IORESOURCE_ROM_ENABLE = 0x1;
constexpr u32 IORESOURCE_ROM_SHADOW = 0x2;
constexpr u32 IORESOURCE_ROM_COPY = 0x4;
constexpr u32 IORESOURCE_ROM_BIOS_COPY = 0x8;

// Power states.
constexpr int PCI_D0 = 0;
constexpr int PCI_D1 = 1;
constexpr int PCI_D2 = 2;
constexpr int PCI_D3hot = 3;
constexpr int PCI_D3cold = 4;
constexpr int PCI_POWER_UNKNOWN = 5;
constexpr int PCI_POWER_ERROR = -1;

constexpr int pci_channel_io_normal = 1;

// Device flags (pci_dev::device_flags).
constexpr u16 PCI_DEV_FLAGS_NO_D3 = 0x0002;
constexpr u16 PCI_DEV_FLAGS_DMA_ALIAS_DEVFN = 0x0010;
constexpr u16 PCI_DEV_FLAGS_PCIE_BRIDGE_ALIAS = 0x0020;
constexpr u16 PCI_DEV_FLAGS_NO_BUS_RESET = 0x0040;
constexpr u16 PCI_DEV_FLAGS_NO_PM_RESET = 0x0080;
constexpr u16 PCI_DEV_FLAGS_VPD_REF_F0 = 0x0100;

// Bus speeds (pci_bus::max_bus_speed, cur_bus_speed).
constexpr u8 PCI_SPEED_UNKNOWN = 0xff;

// pci_core_flags.
constexpr u32 PCI_PROBE_ONLY = 0x04;
constexpr u32 PCI_SCAN_ALL_PCIE_DEVS = 0x40;

// A window routed to a bus beyond the four bridge windows.
struct pci_bus_window {
	list_link node;
	resource *res;
	u32 flags;  // PCI_SUBTRACTIVE_DECODE
};
constexpr u32 PCI_SUBTRACTIVE_DECODE = 0x1;

struct pci_bus {
	list_link bus_node;  // in pci_root_buses or the parent's child_buses
	pci_bus *parent;
	list_link child_buses;
	list_link devices;
	pci_dev *bridge_dev;
	list_link slots;
	resource *windows[PCI_BRIDGE_RESOURCE_NUM];
	list_link extra_windows;
	resource busn_res;
	pci_config_ops_table *config_ops;
	void *msi_ctrl;
	pci_host_controller *host_data;
	proc_entry *proc_dir;
	u8 number;
	u8 primary;
	u8 max_bus_speed;
	u8 cur_bus_speed;
	char name[48];
	u16 bridge_control;
	u16 inherit_flags;
	device *parent_dev;
	device dev;
	bool added;
};

inline pci_bus *to_pci_bus(device *d) { return container_of(d, &pci_bus::dev); }

// A device's DMA limits.
struct pci_dma_parms {
	u32 max_segment_size;
	u32 segment_boundary_mask;
};

struct pci_dev {
	list_link bus_link;
	pci_bus *bus;
	pci_bus *child_bus;
	pci_host_controller *host_data;
	::quarn::proc_entry *proc_entry;
	pci_slot *slot;
	unsigned int dev_fn;
	u16 vendor;
	u16 device;
	u16 subsystem_vendor;
	u16 subsystem_device;
	u32 class_code;	 // 24 bits: base class, sub-class, programming interface
	u8 revision;
	u8 header_type;	 // the multi-function bit removed
	u8 pcie_cap_pos;
	u8 max_payload_supported;
	u8 rom_bar_reg;
	u8 pin;
	u16 pcie_caps;
	pci_driver_descriptor *driver;
	u64 dma_mask;
	pci_dma_parms dma_parms;
	int power_state;

	// Power management (kept by the power-management code).
	u8 pm_cap_pos;
	u8 pme_states;	// bit n: PME from state n
	bool pme_irq : 1;
	bool pme_polled : 1;
	bool d1_ok : 1;
	bool d2_ok : 1;
	bool no_d1d2 : 1;
	bool no_d3cold : 1;
	bool d3cold_ok : 1;
	bool decode_always_on : 1;
	bool wake_armed : 1;
	bool runtime_d3cold : 1;
	bool hotplug_ignored : 1;
	u32 d3_delay_ms;
	u32 d3cold_delay_ms;

	int channel_state;
	::quarn::device dev;  // the ids above hide the type's plain name
	int config_size;
	unsigned int irq;
	::quarn::resource resource[PCI_NUM_RESOURCES];

	bool may_bind;
	bool subtractive : 1;
	bool multi_function : 1;
	bool added : 1;
	bool cfg_blocked : 1;
	bool config_saved : 1;
	bool ari_on : 1;
	bool hotplug_bridge : 1;
	bool io_1k_granular : 1;
	bool busmaster_on : 1;
	bool managed : 1;
	bool msi_on : 1;
	bool msix_on : 1;
	bool broken_intx_mask : 1;
	bool reset_file : 1;
	bool broken_parity : 1;
	bool no_msi : 1;
	bool rom_file_enabled : 1;
	u16 device_flags;  // PCI_DEV_FLAGS_*
	u8 dma_alias_fn;
	atomic_t enable_count;
	u32 saved_config[16];
	list_link saved_caps;
	char *driver_override;
	pci_vpd *vpd;
	u32 platform_rom;
	u32 platform_rom_len;
	sysfs_bin_attr *res_files[6];
	sysfs_bin_attr *res_wc_files[6];
	sysfs_bin_attr *rom_file;
};

inline pci_dev *to_pci_dev(device *d) { return container_of(d, &pci_dev::dev); }

// What a hot-plug driver supplies for a slot it controls (none is built
// here; a loadable module may fill one).
struct pci_hotplug_slot;
struct pci_hotplug_slot_ops {
	module *owner;
	int (*reset_slot)(pci_hotplug_slot *slot, int probe);
};
struct pci_hotplug_slot {
	const pci_hotplug_slot_ops *ops;
	void *private_data;
};

// A physical slot: the functions of one device number of a bus, under a
// name in /sys/bus/pci/slots. Freed with its kobject's last reference.
struct pci_slot {
	pci_bus *bus;
	list_link list;	 // in the bus's slots
	pci_hotplug_slot *hotplug;
	u8 number;	 // device number, or 0xff for a placeholder
	kobject kobj;
};
inline pci_slot *to_pci_slot(kobject *k) { return container_of(k, &pci_slot::kobj); }
inline const pci_dev *to_pci_dev(const device *d) { return container_of(d, &pci_dev::dev); }
inline const char *pci_name(const pci_dev *pdev) { return dev_name(&pdev->dev); }

// A resource's length, 0 for an empty one.
inline u32 pci_resource_len(const pci_dev *dev, int bar)
{
	const resource &r = dev->resource[bar];
	return r.start == 0 && r.end == 0 ? 0 : r.end - r.start + 1;
}
inline u32 pci_resource_start(const pci_dev *dev, int bar) { return dev->resource[bar].start; }
inline u32 pci_resource_end(const pci_dev *dev, int bar) { return dev->resource[bar].end; }
inline u32 pci_resource_flags(const pci_dev *dev, int bar) { return dev->resource[bar].flags; }
inline u32 resource_size(const resource *r) { return r->end - r->start + 1; }
inline u32 resource_type(const resource *r) { return r->flags & IORESOURCE_TYPE_BITS; }

inline bool pci_is_root_bus(const pci_bus *bus) { return !bus->parent; }
inline bool pci_is_bridge(const pci_dev *dev)
{
	return dev->header_type == PCI_HEADER_TYPE_BRIDGE || dev->header_type == PCI_HEADER_TYPE_CARDBUS;
}
inline bool pci_is_pcie(const pci_dev *dev) { return dev->pcie_cap_pos != 0; }
inline int pci_pcie_type(const pci_dev *dev) { return (dev->pcie_caps & PCI_EXP_FLAGS_TYPE) >> 4; }
inline pci_dev *pci_upstream_bridge(pci_dev *dev) { return dev->bus->bridge_dev; }
inline bool pci_is_enabled(const pci_dev *dev) { return atomic_read(&dev->enable_count) > 0; }

// The domain (the host controller's index) of a bus.
int pci_domain_nr(const pci_bus *bus);

// A host bridge: the device above a root bus.
struct pci_root_bridge {
	device dev;
	pci_bus *bus;
	list_link host_windows;	 // resource_list_entry: offset = CPU address - bus address
	void (*release_cb)(pci_root_bridge *bridge);
	void *release_arg;
};

// A bus-address range.
struct pci_bus_region {
	u32 start;
	u32 end;
};

extern list_link pci_root_buses;
extern rwsem pci_bus_sem;
extern u32 pci_core_flags;
extern bus_type pci_bus_type;
extern device_class pci_bus_class;

// ---- The architecture's side ------------------------------------------------------------

// One host bridge as the board registers it; its index is the PCI domain.
struct pci_host_controller {
	pci_host_controller *next;
	pci_bus *bus;
	pci_config_ops_table *ops;
	resource *mem_resource;
	u32 mem_offset;
	resource *io_resource;
	u32 io_offset;
	resource *busn_resource;
	u32 busn_offset;
	unsigned long io_map_base;  // the mapped I/O window minus its physical start
	int index;
	int need_domain_info;
	int iommu;
	int (*get_busno)();  // optional
};

// Minimum addresses of allocations from bus windows.
extern u32 PCIBIOS_MIN_IO;
extern u32 PCIBIOS_MIN_MEM;
extern int PCI_DMA_BUS_IS_PHYS;

u32 pci_host_align_resource(void *dev, const resource *res, u32 size, u32 align);
int pci_host_enable_device_resources(pci_dev *dev, int mask);
void pci_host_fixup_bus_windows(pci_bus *bus);
int pci_host_mmap_uncached(pci_dev *dev, vm_area_struct *vma, int kind, int write_combine);
int pci_host_reassign_all_buses();
char *pci_host_parse_arch_option(char *option);
int pci_host_device_init_hook(pci_dev *dev);
void pci_host_bridge_header_fixup(pci_dev *dev);
void pci_host_register_controller(pci_host_controller *hose);
// Scans a registered controller's bus, sizes and assigns its resources and
// adds its devices (with the scan mutex held, or at start-up).
void pci_host_scan_controller(pci_host_controller *hose);
// The board's interrupt line of a device at a root-bus slot.
int pci_host_map_irq(const pci_dev *dev, u8 slot, u8 pin);
// There is no USB host controller to hand over here: always 0.
int uhci_check_and_reset_hc(pci_dev *pdev, unsigned long base);

// ---- Enumeration --------------------------------------------------------------------

pci_bus *pci_scan_root_bus(device *parent, int bus, pci_config_ops_table *ops, pci_host_controller *host,
			   list_link *resources);
pci_bus *pci_create_root_bus(device *parent, int bus, pci_config_ops_table *ops, pci_host_controller *host,
			     list_link *resources);
pci_bus *pci_scan_bus_parented(device *parent, int bus, pci_config_ops_table *ops, pci_host_controller *host);
pci_bus *pci_scan_bus(int bus, pci_config_ops_table *ops, pci_host_controller *host);
unsigned int pci_scan_child_bus(pci_bus *bus);
int pci_scan_slot(pci_bus *bus, int dev_fn);
pci_dev *pci_scan_single_device(pci_bus *bus, int dev_fn);
int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int max, int pass);
pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *dev, int busnr);
pci_dev *pci_alloc_dev(pci_bus *bus);
bool pci_bus_read_dev_vendor_id(pci_bus *bus, int dev_fn, u32 *l, int crs_timeout_ms);
void pcie_update_link_speed(pci_bus *bus, u16 link_status);
bool no_pci_devices();
void pci_bridge_read_windows(pci_bus *child);
int pci_busn_update_end(pci_bus *bus, int new_end);

// ---- Bus services --------------------------------------------------------------------

void pci_add_resource_offset(list_link *resources, resource *res, u32 offset);
void pci_add_resource(list_link *resources, resource *res);
void pci_free_resource_list(list_link *resources);
void pci_bus_window_add(pci_bus *bus, resource *res, u32 flags);
void pci_bus_window_clear(pci_bus *bus);
resource *pci_bus_resource_n(const pci_bus *bus, int n);
// The windows of a bus in order, empty bridge windows skipped; start with
// *pos = 0, null after the last.
resource *pci_bus_next_window(const pci_bus *bus, int *pos);
using pci_align_fn = resource_align_fn;
int pci_bus_alloc_resource(pci_bus *bus, resource *res, u32 size, u32 align, u32 min, u32 type_mask,
			   pci_align_fn alignf, void *alignf_data);
void pcibios_resource_to_bus(pci_bus *bus, pci_bus_region *region, const resource *res);
void pcibios_bus_to_resource(pci_bus *bus, resource *res, const pci_bus_region *region);
void pci_bus_add_device(pci_dev *dev);
void pci_bus_add_devices(const pci_bus *bus);
void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *dev, void *data), void *data);
pci_bus *pci_bus_get(pci_bus *bus);
void pci_bus_put(pci_bus *bus);
void pci_stop_and_remove_bus_device(pci_dev *dev);
void pci_stop_and_remove_bus_device_locked(pci_dev *dev);
void pci_remove_bus(pci_bus *bus);
void pci_stop_root_bus(pci_bus *bus);
void pci_remove_root_bus(pci_bus *bus);
void pci_lock_rescan_remove();
void pci_unlock_rescan_remove();
unsigned int pci_rescan_bus(pci_bus *bus);
unsigned int pci_rescan_bridge_resize(pci_dev *bridge);
void pcie_bus_configure_settings(pci_bus *bus);

// pcie_payload_policy.
constexpr int PCIE_BUS_TUNE_OFF = 0;
constexpr int PCIE_BUS_SAFE = 1;
constexpr int PCIE_BUS_PERFORMANCE = 2;
constexpr int PCIE_BUS_PEER2PEER = 3;
extern int pcie_payload_policy;

// ---- Resources -----------------------------------------------------------------------

int pci_claim_resource(pci_dev *dev, int resno);
int pci_assign_resource(pci_dev *dev, int resno);
int pci_reassign_resource_grow(pci_dev *dev, int resno, u32 addsize, u32 min_align);
void pci_write_bar(pci_dev *dev, int resno);
void pci_bridge_disable_mem_windows(pci_dev *bridge);

void pci_bus_size_bridges(pci_bus *bus);
void pci_bus_assign_resources(const pci_bus *bus);
void pci_assign_unassigned_bus_resources(pci_bus *bus);
void pci_assign_unassigned_bridge_resources(pci_dev *bridge);
void pci_assign_root_bus_retry(pci_bus *bus);
void pci_assign_all_root_buses();
void pci_setup_cardbus(pci_bus *bus);
void pci_bridge_program_windows(pci_bus *bus, u32 type);
inline void pci_bridge_program_all_windows(pci_bus *bus) { pci_bridge_program_windows(bus, 0x2300); }

// Tunables ("pci=" options).
extern u32 pci_cardbus_io_size;
extern u32 pci_cardbus_mem_size;
extern u32 pci_hotplug_io_size;
extern u32 pci_hotplug_mem_size;
extern int pci_realloc_mode;  // -1 undefined, 0 off, 1 auto off, 2 on, 3 auto on

// ---- Boot, options, interrupts ---------------------------------------------------------

extern u8 pci_cls_units;
extern u8 pci_cls_default_units;
extern bool pci_final_fixups_enabled;
extern bool pci_sysfs_ready;
extern int pci_domains_enabled;
extern bool pcie_ari_off;

void pci_fixup_irqs(u8 (*swizzle)(pci_dev *dev, u8 *pin), int (*map)(const pci_dev *dev, u8 slot, u8 pin));
void pci_sort_devices_breadth_first();
void pci_vga_hook_register(int (*hook)(pci_dev *dev, bool decode, unsigned int cmd, u32 flags));

// ---- Device services -----------------------------------------------------------------

int pci_find_capability(pci_dev *dev, int cap);
int pci_find_next_capability(pci_dev *dev, u8 pos, int cap);
int pci_bus_find_capability(pci_bus *bus, unsigned int dev_fn, int cap);
int pci_find_ext_capability(pci_dev *dev, int cap);
int pci_find_next_ext_capability(pci_dev *dev, int start, int cap);
int pci_find_ht_capability(pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(pci_dev *dev, int pos, int ht_cap);

int pci_enable_device(pci_dev *dev);
int pci_enable_device_io(pci_dev *dev);
int pci_enable_device_mem(pci_dev *dev);
int pci_reenable_device(pci_dev *dev);
void pci_disable_device(pci_dev *dev);
int pcim_enable_device(pci_dev *dev);
void pcim_pin_device(pci_dev *dev);
void pci_set_master(pci_dev *dev);
void pci_clear_master(pci_dev *dev);
int pci_set_mwi(pci_dev *dev);
int pci_try_set_mwi(pci_dev *dev);
void pci_clear_mwi(pci_dev *dev);
void pci_intx(pci_dev *dev, bool enable);
bool pci_intx_mask_supported(pci_dev *dev);
bool pci_check_and_mask_intx(pci_dev *dev);
bool pci_check_and_unmask_intx(pci_dev *dev);
void pci_msi_off(pci_dev *dev);
int pci_set_cacheline_size(pci_dev *dev);

int pci_request_region(pci_dev *dev, int bar, const char *name);
int pci_request_region_exclusive(pci_dev *dev, int bar, const char *name);
int pci_request_selected_regions(pci_dev *dev, int bars, const char *name);
int pci_request_selected_regions_exclusive(pci_dev *dev, int bars, const char *name);
int pci_request_regions(pci_dev *dev, const char *name);
int pci_request_regions_exclusive(pci_dev *dev, const char *name);
void pci_release_region(pci_dev *dev, int bar);
void pci_release_selected_regions(pci_dev *dev, int bars);
void pci_release_regions(pci_dev *dev);
int pci_select_bars(pci_dev *dev, u32 flags);
void *pci_ioremap_bar(pci_dev *dev, int bar);
resource *pci_find_parent_resource(const pci_dev *dev, const resource *res);

int pcie_get_readrq(pci_dev *dev);
int pcie_set_readrq(pci_dev *dev, int rq);
int pcie_get_mps(pci_dev *dev);
int pcie_set_mps(pci_dev *dev, int mps);
int pcie_get_minimum_link(pci_dev *dev, u8 *speed, u8 *width);
int pcix_get_max_mmrbc(pci_dev *dev);
int pcix_get_mmrbc(pci_dev *dev);
int pcix_set_mmrbc(pci_dev *dev, int mmrbc);
int pci_set_dma_max_seg_size(pci_dev *dev, u32 size);
int pci_set_dma_seg_boundary(pci_dev *dev, u32 mask);

u8 pci_common_swizzle(pci_dev *dev, u8 *pinp);
u8 pci_swizzle_interrupt_pin(const pci_dev *dev, u8 pin);
u8 pci_bus_max_busnr(pci_bus *bus);
void pci_ignore_hotplug(pci_dev *dev);
bool pci_device_is_present(pci_dev *dev);
int pci_wait_for_pending_transaction(pci_dev *dev);
// Polls a 16-bit register at pos until mask clears: 1 when it did, 0
// after the three waits (100, 200, 400 ms) ran out.
int pci_wait_for_pending(pci_dev *dev, int pos, u16 mask);
// The configuration offset of a resource's register; *kind: 0 normal
// BAR, 2 32-bit memory (the ROM). 0 for an index without one.
int pci_bar_register(pci_dev *dev, int resno, int *kind);
int pci_set_pcie_reset_state(pci_dev *dev, int state);
void pci_fixup_cardbus(pci_bus *bus);

// ---- Drivers ------------------------------------------------------------------------

constexpr u32 PCI_ANY_ID = 0xffffffff;

struct pci_id_entry {
	u32 vendor, device;
	u32 subvendor, subdevice;
	u32 class_code, class_mask;
	unsigned long driver_data;
};

// What a driver's error handlers offer; only the reset notification is
// called in this system.
struct pci_error_handlers {
	void *error_detected;
	void *mmio_enabled;
	void *link_reset;
	void *slot_reset;
	void (*reset_notify)(pci_dev *dev, bool prepare);
	void *resume;
};

struct pci_driver_descriptor {
	list_link node;
	const char *name;
	const pci_id_entry *id_table;
	int (*probe)(pci_dev *dev, const pci_id_entry *id);
	void (*remove)(pci_dev *dev);
	int (*suspend)(pci_dev *dev, int state);
	int (*suspend_late)(pci_dev *dev, int state);
	int (*resume_early)(pci_dev *dev);
	int (*resume)(pci_dev *dev);
	void (*shutdown)(pci_dev *dev);
	int (*sriov_configure)(pci_dev *dev, int num_vfs);
	const pci_error_handlers *err_handler;
	driver_descriptor driver;
	list_link dynids;
};

inline pci_driver_descriptor *to_pci_driver(driver_descriptor *drv)
{
	return container_of(drv, &pci_driver_descriptor::driver);
}

int __pci_register_driver(pci_driver_descriptor *drv, module *owner, const char *mod_name);
inline int pci_register_driver(pci_driver_descriptor *drv) { return __pci_register_driver(drv, nullptr, nullptr); }
void pci_unregister_driver(pci_driver_descriptor *drv);
const pci_id_entry *pci_match_id(const pci_id_entry *ids, const pci_dev *dev);
int pci_add_dynid(pci_driver_descriptor *drv, u32 vendor, u32 device, u32 subvendor, u32 subdevice, u32 class_code,
		  u32 class_mask, unsigned long driver_data);
pci_dev *pci_dev_get(pci_dev *dev);
void pci_dev_put(pci_dev *dev);
pci_driver_descriptor *pci_dev_driver(const pci_dev *dev);

// ---- Search -------------------------------------------------------------------------

pci_bus *pci_find_next_bus(const pci_bus *from);
pci_bus *pci_find_bus(int domain, int busnr);
pci_dev *pci_get_slot(pci_bus *bus, unsigned int dev_fn);
pci_dev *pci_get_subsys(u32 vendor, u32 device, u32 ss_vendor, u32 ss_device, pci_dev *from);
pci_dev *pci_get_device(u32 vendor, u32 device, pci_dev *from);
pci_dev *pci_get_class(u32 class_code, pci_dev *from);
pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int dev_fn);
int pci_dev_present(const pci_id_entry *ids);

// ---- Fix-ups -------------------------------------------------------------------------

enum pci_fixup_pass {
	pci_fixup_early,
	pci_fixup_header,
	pci_fixup_final,
	pci_fixup_enable,
	pci_fixup_resume,
	pci_fixup_suspend,
	pci_fixup_resume_early,
	pci_fixup_suspend_late,
};
void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev);
int pci_dev_specific_reset(pci_dev *dev, int probe);

// ---- Power states and saved configuration -----------------------------------------------

// Suspend events of pci_choose_state.
constexpr int PM_EVENT_ON = 0x0;
constexpr int PM_EVENT_FREEZE = 0x1;
constexpr int PM_EVENT_SUSPEND = 0x2;
constexpr int PM_EVENT_HIBERNATE = 0x4;
constexpr int PM_EVENT_QUIESCE = 0x8;

// A device's saved configuration as one block a driver can keep (kfree it,
// or hand it to pci_load_and_free_saved_state).
struct pci_saved_state;

// May sleep (the D3hot delays): process context only.
int pci_set_power_state(pci_dev *dev, int state);
// The transition at register level: 0, -EIO (no capability, or D1/D2 not
// supported) or -EINVAL (a state out of range, or a deeper state to a
// shallower one other than D0).
int pci_raw_set_power_state(pci_dev *dev, int state);
const char *pci_power_name(int state);
// The state for a suspend event (PM_EVENT_*); an unknown event is a bug.
int pci_choose_state(pci_dev *dev, int event);
int pci_prepare_to_sleep(pci_dev *dev);
int pci_back_from_sleep(pci_dev *dev);
bool pci_pme_capable(pci_dev *dev, int state);
void pci_pme_active(pci_dev *dev, bool enable);
int __pci_enable_wake(pci_dev *dev, int state, bool runtime, bool enable);
inline int pci_enable_wake(pci_dev *dev, int state, bool enable) { return __pci_enable_wake(dev, state, false, enable); }
int pci_wake_from_d3(pci_dev *dev, bool enable);
bool pci_dev_run_wake(pci_dev *dev);
int pci_save_state(pci_dev *dev);
void pci_restore_state(pci_dev *dev);
pci_saved_state *pci_store_saved_state(pci_dev *dev);
int pci_load_saved_state(pci_dev *dev, const pci_saved_state *state);
int pci_load_and_free_saved_state(pci_dev *dev, pci_saved_state **state);
void pci_pm_init(pci_dev *dev);
void pci_allocate_cap_save_buffers(pci_dev *dev);
void pci_free_cap_save_buffers(pci_dev *dev);

// ---- Resets ------------------------------------------------------------------------------

// 0, -ENOTTY when the function has no reset method, or the method's error.
// They sleep; the try forms give -EAGAIN instead of waiting for a lock.
int pci_reset_function(pci_dev *dev);
int pci_try_reset_function(pci_dev *dev);
int __pci_reset_function(pci_dev *dev);
int __pci_reset_function_locked(pci_dev *dev);
int pci_probe_reset_function(pci_dev *dev);
int pci_reset_slot(pci_slot *slot);
int pci_try_reset_slot(pci_slot *slot);
int pci_probe_reset_slot(pci_slot *slot);
int pci_reset_bus(pci_bus *bus);
int pci_try_reset_bus(pci_bus *bus);
int pci_probe_reset_bus(pci_bus *bus);
void pci_reset_bridge_secondary_bus(pci_dev *bridge);

// ---- sysfs and /proc/bus/pci --------------------------------------------------------------

// 0, or -EACCES before the files can be made (pci_sysfs_ready).
int pci_create_sysfs_dev_files(pci_dev *dev);
void pci_remove_sysfs_dev_files(pci_dev *dev);
// 0, -EACCES before /proc/bus/pci exists, -ENOMEM.
int pci_proc_attach_device(pci_dev *dev);
int pci_proc_detach_device(pci_dev *dev);
int pci_proc_detach_bus(pci_bus *bus);

// ---- Expansion ROM ----------------------------------------------------------------------

// -1 when the device has no ROM resource.
int pci_enable_rom(pci_dev *dev);
void pci_disable_rom(pci_dev *dev);
// The ROM mapped (or the copy), *size set to the bytes its images cover;
// null when there is none.
void *pci_map_rom(pci_dev *dev, size_t *size);
void pci_unmap_rom(pci_dev *dev, void *rom);
// The platform's copy of the ROM (physical platform_rom), or null.
void *pci_platform_rom(pci_dev *dev, size_t *size);
void pci_rom_copy_free(pci_dev *dev);

// ---- Slots, interrupt reports, VPD search ------------------------------------------------

// A slot (slot_nr -1: a placeholder) or an error pointer (-ENOMEM, -EBUSY).
// Creating a number again returns the same slot with another reference.
pci_slot *pci_create_slot(pci_bus *parent, int slot_nr, const char *name, pci_hotplug_slot *hotplug);
void pci_destroy_slot(pci_slot *slot);
// The bus's slot of that device number (no reference), or null.
pci_slot *pci_bus_slot_for(pci_bus *bus, unsigned int slot_nr);
inline const char *pci_slot_name(const pci_slot *slot) { return kobject_name(&slot->kobj); }

// Reports a device whose interrupts never arrive; 0.
int pci_lost_interrupt(pci_dev *dev);
// Writes the assigned interrupt number to the Interrupt Line register.
void pci_write_irq_line(pci_dev *dev, unsigned int irq);
// Offsets in a VPD image read by pci_read_vpd, or -ENOENT.
constexpr u8 PCI_VPD_LRDT_RO_DATA = 0x90;
constexpr u8 PCI_VPD_LRDT_RW_DATA = 0x91;
constexpr u8 PCI_VPD_STIN_END = 0x78;
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt);
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw);

}  // namespace quarn
