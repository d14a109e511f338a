// ramfs: files that exist only in the page cache, directories only in the
// dentry cache. The in-memory root ("rootfs") is a ramfs instance.
#pragma once

#include "vfs.h"

namespace quarn {

// A new inode on sb with mode (and dev for device nodes), owned as the
// caller and dir decide; null when memory is short.
inode_cache *ramfs_new_inode(super_block *sb, const inode_cache *dir, umode_t mode, u32 dev);
// Fills a superblock from the option text ("mode=%o"; others ignored).
int ramfs_setup_super(super_block *sb, void *data, int silent);
dentry *ramfs_fs_mount(fs_type_entry *type, int flags, const char *dev_name, void *data);
void ramfs_sb_kill(super_block *sb);
// Registers "ramfs" once; later calls return 0.
int ramfs_init_register();

}  // namespace quarn
