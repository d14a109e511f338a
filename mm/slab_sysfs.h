// The attribute files of a slab cache and the sysfs side they sit on.
#pragma once

#include "slab.h"
#include "slab_internal.h"
#include "types.h"

namespace quarn {

struct slab_attribute {
	const char *name;
	unsigned short mode;  // 0400 read-only for root, 0600 read-write
	ssize_t (*show)(kmem_cache *s, char *buf);
	ssize_t (*store)(kmem_cache *s, const char *buf, size_t length);
};

constexpr int SLAB_ATTRIBUTE_COUNT = 19;
extern const slab_attribute slab_attributes[SLAB_ATTRIBUTE_COUNT];
const slab_attribute *slab_attribute_find(const char *name);
// A file without the routine answers -EIO.
ssize_t slab_attr_show(kmem_cache *s, const slab_attribute *attr, char *buf);
ssize_t slab_attr_store(kmem_cache *s, const slab_attribute *attr, const char *buf, size_t length);
// The directory name: the cache's own for a cache that can never merge,
// else a generated id such as ":t-0000128" (a kmalloc-128 block the caller
// frees); null when it cannot be allocated.
char *slab_sysfs_name(kmem_cache *s);
// The start-up pass, once the "slab" kset exists: directories of every
// cache so far, then the saved aliases.
int slab_sysfs_start();

// The sysfs side: a directory under /sys/kernel/slab with the attribute
// files, its removal (the last reference releases the cache record), a
// symbolic link of a name to a cache's directory (replacing one of the
// same name) and the removal of a link.
int slab_sysfs_directory_add(kmem_cache *s, const char *name);
void slab_sysfs_directory_remove(kmem_cache *s);
int slab_sysfs_link(kmem_cache *s, const char *name);
void slab_sysfs_unlink(const char *name);

}  // namespace quarn
