// File systems on MTD devices: a mount names its device as "mtd:NAME",
// "mtdN" or the path of an mtdblock node, and the superblock is bound to
// that device, holding a use reference on it until kill_mtd_super.
#pragma once

#include "vfs.h"

namespace quarn {

struct dentry;
struct super_block;
struct fs_type_entry;

// The root of the mounted file system (one superblock per device and
// type: a second mount of a device shares it), or an error pointer.
dentry *mount_mtd(fs_type_entry *type, int flags, const char *dev_name, void *data,
		  int (*fill_super)(super_block *sb, void *data, int silent));
void kill_mtd_super(super_block *sb);

}  // namespace quarn
