// devpts as the pseudo-terminal driver sees it: pty indices within the
// system-wide limits of /proc/sys/kernel/pty, and the slave nodes. There
// is one instance; the ptmx inode argument does not pick one.
#pragma once

#include "types.h"

namespace quarn {

struct inode_cache;

// DEVPTS_SUPER_MAGIC: the superblock magic of devpts.
constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;

// A new index >= 0, or -ENOMEM, -ENOSPC (over a limit) or -EIO.
int devpts_alloc_index(inode_cache *ptmx_inode);
void devpts_release_index(inode_cache *ptmx_inode, int index);
// The node "<index>" (inode number index + 3) of the device number;
// its inode or an error pointer.
inode_cache *devpts_create_pty_node(inode_cache *ptmx_inode, u32 device, int index, void *priv);
// The private pointer of a devpts node; null for other inodes.
void *devpts_get_pty_private(inode_cache *pty_inode);
void devpts_remove_pty_node(inode_cache *pty_inode);

}  // namespace quarn
