// Device properties from property sets, the only firmware nodes with
// properties on this system.
#include "property.h"

#include "errno.h"
#include "string.h"

namespace quarn {

// Reads typed values out of property sets attached to devices. device_add_property_set marks the
// node embedded in a set and attaches it to the device. The typed array readers then meet in
// pset_prop_read_array, which finds the entry by name, checks type and length and copies the
// values out. The device_ array readers pass dev->fwnode on to their fwnode_ twins.
static_assert(sizeof(void *) != 4 || sizeof(property_entry) == 16);

namespace {

property_entry *pset_prop_get(fwnode_handle *fwnode, const char *name)
{
	if (!fwnode || fwnode->type != FWNODE_PDATA)
		return nullptr;
	property_entry *prop = container_of(fwnode, &property_set::fwnode)->properties;
	// The array ends at an entry with a null name, and a null array counts as empty. The first
	// entry with the name wins, so a later duplicate is not reached.
	for (; prop && prop->name; prop++)
		if (!strcmp(name, prop->name))
			return prop;
	return nullptr;
}

size_t prop_type_size(int type)
{
	switch (type) {
	case DEV_PROP_U8: return 1;
	case DEV_PROP_U16: return 2;
	case DEV_PROP_U32: return 4;
	case DEV_PROP_U64: return 8;
	case DEV_PROP_STRING: return sizeof(const char *);
	default: return 0;
	}
}

// The stored type must equal the requested one; nothing is converted. For a u32 property of 4
// values, nval 2 copies 8 bytes and returns 0, nval 5 gives -EOVERFLOW, and a u8 read gives
// -EPROTO.
int pset_prop_read_array(fwnode_handle *fwnode, const char *name, int type, void *val, size_t nval)
{
	property_entry *prop = pset_prop_get(fwnode, name);
	if (!prop)
		return -ENODATA;
	if (prop->type != type)
		return -EPROTO;
	// A null val asks for the stored count, so a caller can size its buffer first; nval is ignored
	// then.
	if (!val)
		return static_cast<int>(prop->nval);
	if (prop->nval < nval)
		return -EOVERFLOW;
	size_t size = prop_type_size(type);
	if (!size)
		return -EINVAL;
	memcpy(val, prop->value, nval * size);
	return 0;
}

}  // namespace

void device_add_property_set(device *dev, property_set *pset)
{
	if (!pset)
		return;
	// pset_prop_get rejects other node types and gets from the node back to the set with
	// container_of, so pset must stay in memory while the node can be reached.
	pset->fwnode.type = FWNODE_PDATA;
	device_set_secondary_node(dev, &pset->fwnode);
}

bool fwnode_property_present(fwnode_handle *fwnode, const char *propname)
{
	return pset_prop_get(fwnode, propname) != nullptr;
}

bool device_property_present(device *dev, const char *propname) { return fwnode_property_present(dev->fwnode, propname); }

int fwnode_property_read_u8_array(fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval)
{
	return pset_prop_read_array(fwnode, propname, DEV_PROP_U8, val, nval);
}

int fwnode_property_read_u16_array(fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval)
{
	return pset_prop_read_array(fwnode, propname, DEV_PROP_U16, val, nval);
}

int fwnode_property_read_u32_array(fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
	return pset_prop_read_array(fwnode, propname, DEV_PROP_U32, val, nval);
}

int fwnode_property_read_u64_array(fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
	return pset_prop_read_array(fwnode, propname, DEV_PROP_U64, val, nval);
}

int fwnode_property_read_string_array(fwnode_handle *fwnode, const char *propname, const char **val, size_t nval)
{
	// Copies pointers, not characters: the text stays where the property set points.
	return pset_prop_read_array(fwnode, propname, DEV_PROP_STRING, val, nval);
}

int device_property_read_u8_array(device *dev, const char *propname, u8 *val, size_t nval)
{
	return fwnode_property_read_u8_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u16_array(device *dev, const char *propname, u16 *val, size_t nval)
{
	return fwnode_property_read_u16_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u32_array(device *dev, const char *propname, u32 *val, size_t nval)
{
	return fwnode_property_read_u32_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u64_array(device *dev, const char *propname, u64 *val, size_t nval)
{
	return fwnode_property_read_u64_array(dev->fwnode, propname, val, nval);
}

int device_property_read_string_array(device *dev, const char *propname, const char **val, size_t nval)
{
	return fwnode_property_read_string_array(dev->fwnode, propname, val, nval);
}

int fwnode_property_read_string(fwnode_handle *, const char *, const char **) { return -ENXIO; }

int device_property_read_string(device *, const char *, const char **) { return -ENXIO; }

fwnode_handle *device_get_next_child_node(device *, fwnode_handle *) { return nullptr; }

unsigned int device_get_child_node_count(device *) { return 0; }

void fwnode_handle_put(fwnode_handle *) {}

}  // namespace quarn
