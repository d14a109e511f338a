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

struct dentry;
struct inode_cache;

// Values and name lists are limited to 64 KiB.
constexpr size_t XATTR_SIZE_MAX = 65536;
constexpr size_t XATTR_LIST_MAX = 65536;

// One name space's operations (a superblock holds a null-terminated array
// of them); name is the part after the prefix.
struct xattr_handler {
	const char *prefix;
	int flags;
	size_t (*list)(dentry *entry, char *list, size_t size, const char *name, size_t name_len, int flags);
	ssize_t (*get)(dentry *entry, const char *name, void *buffer, size_t size, int flags);
	int (*set)(dentry *entry, const char *name, const void *value, size_t size, int set_flags, int flags);
};

// The guarded operations behind the inode slots.
int vfs_setxattr(dentry *entry, const char *name, const void *value, size_t size, int flags);
ssize_t vfs_getxattr(dentry *entry, const char *name, void *value, size_t size);
ssize_t vfs_listxattr(dentry *entry, char *list, size_t size);
int vfs_removexattr(dentry *entry, const char *name);
// No security module answers here: always -EOPNOTSUPP.
ssize_t xattr_getsecurity(inode_cache *inode, const char *name, void *buffer, size_t size);

// Dispatch to the superblock's handlers by prefix (the name advances past
// it).
const xattr_handler *xattr_handler_find_by_prefix(const xattr_handler *const *handlers, const char **name);
ssize_t generic_getxattr(dentry *entry, const char *name, void *buffer, size_t size);
int generic_setxattr(dentry *entry, const char *name, const void *value, size_t size, int flags);
int generic_removexattr(dentry *entry, const char *name);
ssize_t generic_listxattr(dentry *entry, char *buffer, size_t size);

// An entry with a copy of the value (the name is the caller's to set);
// null without memory or when the size overflows.
xattr_list_entry *xattr_list_entry_alloc(const void *value, size_t size);
// Frees every entry of a list (at eviction).
void xattr_list_free(list_link *xattrs);
// Value length, -ENODATA when absent, -ERANGE when buffer is too small.
ssize_t xattr_list_get(list_link *xattrs, const char *name, void *buffer, size_t size);
// A null value removes the attribute.
int xattr_list_update(list_link *xattrs, const char *name, const void *value, size_t size, int flags);
int xattr_list_set(list_link *xattrs, const char *name, const void *value, size_t size, int flags);
// Bytes needed or written (each name with its NUL), or -ERANGE.
ssize_t xattr_list_names(list_link *xattrs, char *buffer, size_t size);

}  // namespace quarn
