// Extended attributes as file systems with in-memory attribute lists see
// them. The extended-attribute code provides the bodies.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

// One attribute of an in-memory list: the value follows the record.
struct xattr_list_entry {
	list_link list;
	char *name;  // a private copy
	u32 size;
	char value[];
};

// Set flags: create only, replace only.
constexpr int XATTR_CREATE = 0x1;
constexpr int XATTR_REPLACE = 0x2;

// Value length, -ENODATA when absent, -ERANGE when buffer is too small.
ssize_t xattr_list_get(list_link *xattrs, const char *name, void *buffer, size_t size);
// A null value removes the attribute.
int xattr_list_update(list_link *xattrs, const char *name, const void *value, size_t size, int flags);
int xattr_list_set(list_link *xattrs, const char *name, const void *value, size_t size, int flags);
// Bytes needed or written (each name with its NUL), or -ERANGE.
ssize_t xattr_list_names(list_link *xattrs, char *buffer, size_t size);

}  // namespace quarn
