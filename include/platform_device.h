// The platform bus: the system-on-chip's and the board's devices that are
// not found by probing. The board describes them with their memory and
// interrupt resources; drivers bind to them by name.
#pragma once

#include "device.h"
#include "ioport.h"

namespace quarn {

// Ids of platform devices: none, or one handed out automatically.
constexpr int PLATFORM_DEVID_NONE = -1;
constexpr int PLATFORM_DEVID_AUTO = -2;

struct platform_id_entry {
	char name[20];
	unsigned long driver_data;
};
static_assert(sizeof(platform_id_entry) == 24);

struct platform_device {
	const char *name;
	int id;
	bool id_auto;
	device dev;
	u32 num_resources;
	resource *resources;
	const platform_id_entry *id_entry;  // the matched entry of the driver's table
	char *driver_override;		    // matches only the driver of this name
	void *mfd_cell;
	struct {
	} archdata;
};

inline platform_device *to_platform_device(device *dev) { return container_of(dev, &platform_device::dev); }

struct platform_driver_desc {
	int (*probe)(platform_device *pdev);
	int (*remove)(platform_device *pdev);
	void (*shutdown)(platform_device *pdev);
	int (*suspend)(platform_device *pdev, int state);
	int (*resume)(platform_device *pdev);
	driver_descriptor driver;
	const platform_id_entry *id_table;  // ended by an empty name
	bool prevent_deferred_probe;
};

inline platform_driver_desc *to_platform_driver(driver_descriptor *drv)
{
	return container_of(drv, &platform_driver_desc::driver);
}

struct platform_device_template {
	device *parent;
	fwnode_handle *fwnode;
	const char *name;
	int id;
	const resource *res;
	unsigned int num_res;
	const void *data;
	size_t size_data;
	u64 dma_mask;
};

extern bus_type platform_bus_type;
extern device platform_bus;

platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num);
int platform_device_add_data(platform_device *pdev, const void *data, size_t size);
int platform_device_add(platform_device *pdev);
int platform_device_register(platform_device *pdev);
platform_device *platform_device_register_full(const platform_device_template *info);
// Registers each in order; at the first failure the ones before it are
// unregistered again, latest first.
int platform_add_devices(platform_device **devs, int num);
void platform_device_del(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
void platform_device_put(platform_device *pdev);

int __platform_driver_register(platform_driver_desc *drv, module *owner);
inline int platform_driver_register(platform_driver_desc *drv) { return __platform_driver_register(drv, nullptr); }
void platform_driver_unregister(platform_driver_desc *drv);
// For drivers that bind only to devices that exist already.
int __platform_driver_probe(platform_driver_desc *drv, int (*probe)(platform_device *), module *owner);
platform_device *__platform_create_bundle(platform_driver_desc *driver, int (*probe)(platform_device *),
					  const resource *res, unsigned int n_res, const void *data, size_t size,
					  module *owner);

resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num);
resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name);
int platform_get_irq(platform_device *dev, unsigned int num);
int platform_get_irq_byname(platform_device *dev, const char *name);
u64 dma_get_required_mask(device *dev);

// Early platform drivers, for boot code that needs a device before the
// platform bus exists.
struct early_platform_driver_entry {
	const char *class_str;
	platform_driver_desc *pdrv;
	list_link list;
	int requested_id;
	char *buffer;
	int bufsize;
};
constexpr int EARLY_PLATFORM_ID_UNSET = -2;
constexpr int EARLY_PLATFORM_ID_ERROR = -3;

int early_platform_register(early_platform_driver_entry *epdrv, char *buf);
void early_platform_add_devices(platform_device **devs, int num);
void early_platform_register_all(const char *class_str);
int early_platform_probe_class(const char *class_str, int nr_probe, int user_only);
void early_platform_cleanup();

}  // namespace quarn
