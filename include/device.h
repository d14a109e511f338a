// The device model: devices, the buses that match them with drivers, the
// classes that group them for users, resources tied to a device's
// lifetime, device messages and the system-core hooks. Every device, bus,
// driver and class is a kobject directory in sysfs.
//
// Device mutexes are taken parent before child; probe and unbind run
// under both where a parent exists.
#pragma once

#include <stdarg.h>

#include "gfp.h"
#include "klist.h"
#include "kobject.h"
#include "list.h"
#include "mutex.h"
#include "notifier.h"
#include "sysfs.h"
#include "types.h"

namespace quarn {

struct device;
struct device_class;
struct bus_type;
struct driver_descriptor;
struct module;
struct subsys_private_record;
struct driver_private_record;
struct device_links_record;
struct fwnode_handle;

using dev_t = u32;

// ---- Devices ---------------------------------------------------------------------------

// A firmware-description node of a device. A node whose secondary holds
// an error pointer is itself a secondary node.
struct fwnode_handle {
	int type;
	fwnode_handle *secondary;
};

// The power information of a device. The core only sets initialised and
// clears the QoS pointer; bus code keeps the wake flags.
constexpr u32 DEV_PM_CAN_WAKEUP = 0x1;
constexpr u32 DEV_PM_ASYNC_SUSPEND = 0x2;
constexpr u32 DEV_PM_INITIALISED = 0x80;
constexpr u32 DEV_PM_WAKEUP_ENABLED = 0x200;
struct dev_power_info {
	u32 power_state;
	u32 flags;
	void *subsys_data;
	int (*set_latency_tolerance)(device *dev, s32 value);
	void *qos;
};

// The callbacks of a power domain used around probe and unbind.
struct dev_power_domain {
	int (*activate)(device *dev);
	void (*sync)(device *dev);
	void (*dismiss)(device *dev);
};

// A kind of device (a disk, a partition, a terminal...): its DEVTYPE and
// what every device of the kind shares.
struct device_kind {
	const char *name;
	const sysfs_attr_group **groups;
	int (*uevent)(device *dev, uevent_env_buffer *env);
	// An allocated node name, or null.
	char *(*devnode)(device *dev, u16 *mode, u32 *uid, u32 *gid);
	void (*release)(device *dev);
	const void *pm;
};

// device::flags.
constexpr u32 DEVICE_OFFLINE_DISABLED = 0x1;
constexpr u32 DEVICE_OFFLINE = 0x2;

struct device {
	device *parent;
	device_links_record *links;  // made by the first add, freed at release
	kobject kobj;
	const char *init_name;	 // used once by add as the name
	const device_kind *kind;
	mutex mutex;		 // probe, unbind, online, offline, shutdown
	bus_type *bus;
	driver_descriptor *driver;
	void *platform_data;
	void *driver_data;  // cleared when the driver is unbound
	dev_power_info power;
	const dev_power_domain *pm_domain;
	u64 *dma_mask;
	u64 coherent_dma_mask;
	unsigned long dma_pfn_offset;
	void *dma_parms;
	list_link dma_pools;
	void *dma_mem;
	const void *dma_ops;
	void *of_node;
	fwnode_handle *fwnode;
	dev_t devt;  // major in bits 31-20, minor in 19-0; 0: none
	u32 id;
	list_link devres_head;	// changed with interrupts off
	klist_entry knode_class;
	device_class *cls;
	const sysfs_attr_group **groups;
	void (*release)(device *dev);
	void *iommu_group;
	u32 flags;  // DEVICE_OFFLINE*
};

inline device *kobj_to_dev(kobject *kobj) { return container_of(kobj, &device::kobj); }
// Before the add the initial name stands in.
const char *dev_name(const device *dev);
inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
inline void *dev_get_platdata(const device *dev) { return dev->platform_data; }
inline void device_lock(device *dev) { mutex_lock(&dev->mutex); }
inline void device_unlock(device *dev) { mutex_unlock(&dev->mutex); }
inline bool device_is_registered(const device *dev) { return kobject_in_sysfs(&dev->kobj); }

// A device attribute file.
struct device_attr {
	sysfs_attr attr;
	long (*show)(device *dev, device_attr *attr, char *buf);
	long (*store)(device *dev, device_attr *attr, const char *buf, size_t count);
};
// A device attribute over a variable (the generic show and store helpers).
struct device_ext_attr {
	device_attr attr;
	void *var;
};

void device_initialize(device *dev);
int dev_set_name(device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int device_add(device *dev);
int device_register(device *dev);
void device_del(device *dev);
void device_unregister(device *dev);
device *get_device(device *dev);
void put_device(device *dev);

device *device_create(device_class *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));
device *device_create_vargs(device_class *cls, device *parent, dev_t devt, void *drvdata, const char *fmt,
			    va_list args) __attribute__((format(printf, 5, 0)));
device *device_create_with_groups(device_class *cls, device *parent, dev_t devt, void *drvdata,
				  const sysfs_attr_group **groups, const char *fmt, ...)
	__attribute__((format(printf, 6, 7)));
void device_destroy(device_class *cls, dev_t devt);

device *__root_device_register(const char *name, module *owner);
inline device *root_device_register(const char *name) { return __root_device_register(name, nullptr); }
void root_device_unregister(device *dev);

int device_rename(device *dev, const char *new_name);
// The power-management order argument is accepted and ignored.
int device_move(device *dev, device *new_parent, int pm_order);

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data));
const char *dev_driver_string(const device *dev);

int device_create_file(device *dev, const device_attr *attr);
void device_remove_file(device *dev, const device_attr *attr);
bool device_remove_file_self(device *dev, const device_attr *attr);
int device_create_bin_file(device *dev, const sysfs_bin_attr *attr);
void device_remove_bin_file(device *dev, const sysfs_bin_attr *attr);

long device_show_ulong(device *dev, device_attr *attr, char *buf);
long device_store_ulong(device *dev, device_attr *attr, const char *buf, size_t count);
long device_show_int(device *dev, device_attr *attr, char *buf);
long device_store_int(device *dev, device_attr *attr, const char *buf, size_t count);
long device_show_bool(device *dev, device_attr *attr, char *buf);
long device_store_bool(device *dev, device_attr *attr, const char *buf, size_t count);

int device_go_online(device *dev);
int device_go_offline(device *dev);

void set_primary_fwnode(device *dev, fwnode_handle *fwnode);
void device_set_secondary_node(device *dev, fwnode_handle *fwnode);

// At restart, halt and power-off: every device, newest first.
void device_shutdown_all();

// The node name a uevent gives (DEVNAME): allocated into *tmp when it had
// to be built, else the device's own name; null when there is none.
const char *device_node_name(device *dev, u16 *mode, u32 *uid, u32 *gid, const char **tmp);

// ---- Buses -----------------------------------------------------------------------------

struct bus_type {
	const char *name;
	const char *dev_name;  // devices without a name are called dev_name + id
	device *dev_root;      // set by subsystem registration
	device_attr *dev_attrs;	// ended by an empty name
	const sysfs_attr_group **bus_groups;
	const sysfs_attr_group **dev_groups;
	const sysfs_attr_group **drv_groups;
	int (*match)(device *dev, driver_descriptor *drv);
	int (*uevent)(device *dev, uevent_env_buffer *env);
	int (*probe)(device *dev);
	int (*remove)(device *dev);
	void (*shutdown)(device *dev);
	int (*online)(device *dev);
	int (*offline)(device *dev);
	int (*suspend)(device *dev, int state);
	int (*resume)(device *dev);
	const void *pm;
	const void *iommu_ops;
	subsys_private_record *p;
};

// What a bus's notifier chain is told, with the device.
enum bus_notifier_event {
	BUS_NOTIFY_ADD_DEVICE = 1,
	BUS_NOTIFY_DEL_DEVICE = 2,
	BUS_NOTIFY_REMOVED_DEVICE = 3,
	BUS_NOTIFY_BIND_DRIVER = 4,
	BUS_NOTIFY_BOUND_DRIVER = 5,
	BUS_NOTIFY_UNBIND_DRIVER = 6,
	BUS_NOTIFY_UNBOUND_DRIVER = 7,
};

struct bus_attr {
	sysfs_attr attr;
	long (*show)(bus_type *bus, char *buf);
	long (*store)(bus_type *bus, const char *buf, size_t count);
};

// A driver of a bus; bus drivers embed it.
struct driver_descriptor {
	const char *name;
	bus_type *bus;
	module *owner;
	const char *mod_name;  // for built-in drivers
	bool suppress_bind_attrs;
	const void *of_match_table;
	const void *acpi_match_table;
	int (*probe)(device *dev);
	int (*remove)(device *dev);
	void (*shutdown)(device *dev);
	int (*suspend)(device *dev, int state);
	int (*resume)(device *dev);
	const sysfs_attr_group **groups;
	const void *pm;
	driver_private_record *p;
};

struct driver_attr {
	sysfs_attr attr;
	long (*show)(driver_descriptor *drv, char *buf);
	long (*store)(driver_descriptor *drv, const char *buf, size_t count);
};

// Something told of every device of a bus as it comes and goes.
struct subsys_interface_desc {
	const char *name;
	bus_type *subsys;
	list_link node;
	int (*add_dev)(device *dev, subsys_interface_desc *sif);
	void (*remove_dev)(device *dev, subsys_interface_desc *sif);
};

struct subsys_dev_iter {
	klist_iterator ki;
	const device_kind *kind;
};

int bus_register(bus_type *bus);
void bus_unregister(bus_type *bus);
int bus_register_notifier(bus_type *bus, notifier_entry *nb);
int bus_unregister_notifier(bus_type *bus, notifier_entry *nb);
int bus_create_file(bus_type *bus, bus_attr *attr);
void bus_remove_file(bus_type *bus, bus_attr *attr);
int subsys_system_register(bus_type *subsys, const sysfs_attr_group **groups);
int subsys_virtual_register(bus_type *subsys, const sysfs_attr_group **groups);
kset *bus_get_kset(bus_type *bus);
klist_head *bus_get_device_klist(bus_type *bus);

int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data));
int bus_for_each_drv(bus_type *bus, driver_descriptor *start, void *data,
		     int (*fn)(driver_descriptor *drv, void *data));
device *bus_find_device(bus_type *bus, device *start, void *data, int (*match)(device *dev, void *data));
device *bus_find_device_by_name(bus_type *bus, device *start, const char *name);
device *subsys_find_device_by_id(bus_type *subsys, unsigned int id, device *hint);
void subsys_dev_iter_init(subsys_dev_iter *iter, bus_type *subsys, device *start, const device_kind *kind);
device *subsys_dev_iter_next(subsys_dev_iter *iter);
void subsys_dev_iter_exit(subsys_dev_iter *iter);
int bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b));
int bus_rescan_devices(bus_type *bus);
int device_reprobe(device *dev);

int subsys_interface_register(subsys_interface_desc *sif);
void subsys_interface_unregister(subsys_interface_desc *sif);

// ---- Drivers and binding ------------------------------------------------------------------

int driver_register(driver_descriptor *drv);
void driver_unregister(driver_descriptor *drv);
driver_descriptor *driver_find(const char *name, bus_type *bus);
int driver_for_each_device(driver_descriptor *drv, device *start, void *data, int (*fn)(device *dev, void *data));
device *driver_find_device(driver_descriptor *drv, device *start, void *data,
			   int (*match)(device *dev, void *data));
// A "driver_override" store: the name up to a newline replaces *override
// (freed); an empty one clears it. The count, or -EINVAL / -ENOMEM.
long driver_set_override(char **override, const char *buf, size_t count);
int driver_create_file(driver_descriptor *drv, const driver_attr *attr);
void driver_remove_file(driver_descriptor *drv, const driver_attr *attr);

// 1 bound, 0 not bound, or a negative error.
int device_attach(device *dev);
int driver_attach(driver_descriptor *drv);
int device_bind_driver(device *dev);
void device_release_driver(device *dev);
// Waits until device probing under way has finished; -EBUSY from
// driver_probes_pending while probes are in flight.
void wait_for_device_probe();
int driver_probes_pending();

// ---- Classes ---------------------------------------------------------------------------

struct class_attr;

struct device_class {
	const char *name;
	module *owner;
	class_attr *class_attrs;  // ended by an empty name
	const sysfs_attr_group **dev_groups;
	kobject *dev_kobj;  // where the number links go; dev_char_dir when empty
	int (*dev_uevent)(device *dev, uevent_env_buffer *env);
	char *(*devnode)(device *dev, u16 *mode);
	void (*class_release)(device_class *cls);
	void (*dev_release)(device *dev);
	int (*suspend)(device *dev, int state);
	int (*resume)(device *dev);
	const kobject_ns_type_ops *ns_type;
	const void *(*namespace_tag)(device *dev);
	const void *pm;
	subsys_private_record *p;
};

struct class_attr {
	sysfs_attr attr;
	long (*show)(device_class *cls, class_attr *attr, char *buf);
	long (*store)(device_class *cls, class_attr *attr, const char *buf, size_t count);
};
struct class_attr_string {
	class_attr attr;
	const char *str;
};

struct class_interface_desc {
	list_link node;
	device_class *cls;
	int (*add_dev)(device *dev, class_interface_desc *intf);
	void (*remove_dev)(device *dev, class_interface_desc *intf);
};

struct class_dev_iter {
	klist_iterator ki;
	const device_kind *kind;
};

// A plain directory under "class" for old link layouts.
struct class_compat_dir {
	kobject *kobj;
};

int __class_register(device_class *cls, void *key);
inline int class_register(device_class *cls) { return __class_register(cls, nullptr); }
device_class *__class_create(module *owner, const char *name, void *key);
inline device_class *class_create(module *owner, const char *name) { return __class_create(owner, name, nullptr); }
void class_unregister(device_class *cls);
void class_destroy(device_class *cls);
int class_create_file_ns(device_class *cls, const class_attr *attr, const void *ns);
void class_remove_file_ns(device_class *cls, const class_attr *attr, const void *ns);
long show_class_attr_string(device_class *cls, class_attr *attr, char *buf);
void class_dev_iter_init(class_dev_iter *iter, device_class *cls, device *start, const device_kind *kind);
device *class_dev_iter_next(class_dev_iter *iter);
void class_dev_iter_exit(class_dev_iter *iter);
int class_for_each_device(device_class *cls, device *start, void *data, int (*fn)(device *dev, void *data));
// The first device of the class after start (from the beginning when
// null) that match accepts, with a reference; null when none.
device *class_find_device(device_class *cls, device *start, const void *data,
			  int (*match)(device *dev, const void *data));
int class_interface_register(class_interface_desc *intf);
void class_interface_unregister(class_interface_desc *intf);
class_compat_dir *class_compat_register(const char *name);
void class_compat_unregister(class_compat_dir *cls);
int class_compat_create_link(class_compat_dir *cls, device *dev, device *device_link);
void class_compat_remove_link(class_compat_dir *cls, device *dev, device *device_link);

// ---- Managed resources ---------------------------------------------------------------------

using devres_release_fn = void (*)(device *dev, void *res);
using devres_match_fn = int (*)(device *dev, void *res, void *match_data);

void *devres_alloc(devres_release_fn release, size_t size, gfp_t gfp);
void devres_free(void *res);
void devres_add(device *dev, void *res);
void *devres_find(device *dev, devres_release_fn release, devres_match_fn match, void *match_data);
void *devres_get(device *dev, void *new_res, devres_match_fn match, void *match_data);
void *devres_remove(device *dev, devres_release_fn release, devres_match_fn match, void *match_data);
int devres_destroy(device *dev, devres_release_fn release, devres_match_fn match, void *match_data);
int devres_release(device *dev, devres_release_fn release, devres_match_fn match, void *match_data);
void devres_for_each_res(device *dev, devres_release_fn release, devres_match_fn match, void *match_data,
			 void (*fn)(device *dev, void *res, void *data), void *data);
void *devres_open_group(device *dev, void *id, gfp_t gfp);
void devres_close_group(device *dev, void *id);
void devres_remove_group(device *dev, void *id);
int devres_release_group(device *dev, void *id);
// Every resource of the device, newest first: the number released, or
// -ENODEV for a device whose list was never set up.
int device_release_all_resources(device *dev);

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp);
inline void *devm_kzalloc(device *dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }
void devm_kfree(device *dev, void *p);
char *devm_kstrdup(device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp);
char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order);
void devm_free_pages(device *dev, unsigned long addr);
int devm_add_action(device *dev, void (*action)(void *), void *data);
void devm_remove_action(device *dev, void (*action)(void *), void *data);

// ---- Device messages -----------------------------------------------------------------------

// "<driver> <device>: <message>" with a SUBSYSTEM= and DEVICE= dictionary.
int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args) __attribute__((format(printf, 3, 0)));
int dev_printk_emit(int level, const device *dev, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void dev_printk(const char *level, const device *dev, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void dev_emerg(const device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_alert(const device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_crit(const device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_err(const device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_warn(const device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_notice(const device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void _dev_info(const device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define dev_info(dev, ...) ::quarn::_dev_info(dev, __VA_ARGS__)
// The interface index of the network device that embeds dev (network
// device code): the DEVICE=n<index> of its messages.
int dev_net_ifindex(const device *dev);

// ---- System-core hooks, start-up --------------------------------------------------------

// Core code that is not a device, run after every device at shutdown.
struct syscore_hooks {
	list_link node;
	int (*suspend)();
	void (*resume)();
	void (*shutdown)();
};
void register_syscore_ops(syscore_hooks *ops);
void unregister_syscore_ops(syscore_hooks *ops);
void syscore_run_shutdown_hooks();

void module_driver_link_add(module *mod, driver_descriptor *drv);
void module_driver_link_remove(driver_descriptor *drv);

// The top directories of the device model: "devices", "dev" with "block"
// and "char", "bus", "devices/system", "class", "firmware".
extern kset *devices_set;
extern kobject *dev_number_dir;
extern kobject *dev_block_dir;
extern kobject *dev_char_dir;
extern kset *bus_set;
extern kset *system_devices_set;
extern kset *class_set;
extern kobject *firmware_kobj;

// Init thread: the device model's core (before the initcalls).
void driver_core_init();

}  // namespace quarn

