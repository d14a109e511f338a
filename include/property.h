// Device properties: named, typed values a driver attaches to a device as
// a property set (platform data in place of a firmware description) and
// reads back by name. A property set is the only kind of firmware node
// that carries properties here; strings and child nodes are not read.
#pragma once

#include "device.h"

namespace quarn {

constexpr int FWNODE_PDATA = 3;  // a property set

enum dev_prop_type {
	DEV_PROP_U8 = 0,
	DEV_PROP_U16 = 1,
	DEV_PROP_U32 = 2,
	DEV_PROP_U64 = 3,
	DEV_PROP_STRING = 4,
};

struct property_entry {
	const char *name;  // null ends the list
	int type;	   // dev_prop_type
	size_t nval;
	const void *value;  // nval values (string pointers for strings)
};

struct property_set {
	fwnode_handle fwnode;
	property_entry *properties;
};

void device_add_property_set(device *dev, property_set *pset);

bool fwnode_property_present(fwnode_handle *fwnode, const char *propname);
bool device_property_present(device *dev, const char *propname);

// 0 with nval values copied to val; the number of values when val is null;
// -ENODATA (no such property), -EPROTO (another type), -EOVERFLOW (fewer
// values than asked for).
int fwnode_property_read_u8_array(fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
int fwnode_property_read_string_array(fwnode_handle *fwnode, const char *propname, const char **val, size_t nval);
int device_property_read_u8_array(device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(device *dev, const char *propname, u64 *val, size_t nval);
int device_property_read_string_array(device *dev, const char *propname, const char **val, size_t nval);
// -ENXIO: not supported.
int fwnode_property_read_string(fwnode_handle *fwnode, const char *propname, const char **val);
int device_property_read_string(device *dev, const char *propname, const char **val);

fwnode_handle *device_get_next_child_node(device *dev, fwnode_handle *child);
unsigned int device_get_child_node_count(device *dev);
void fwnode_handle_put(fwnode_handle *fwnode);

}  // namespace quarn
