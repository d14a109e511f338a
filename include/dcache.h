// The directory-entry cache record as code outside the cache reads it.
// Only the leading fields are declared here; the cache owns the rest.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct vfs_mount;

struct dentry {
	u32 flags;
	u32 seq;		  // odd while name, parent or inode are changing
	hash_list_node hash_link;
	dentry *parent;		  // a root points to itself
	u32 name_hash;
	u32 name_len;
	const char *name;	  // NUL-terminated
};

// Where a file was opened: a mount and an entry in it.
struct vfs_path {
	vfs_mount *mnt;
	struct dentry *dentry;
};

// An open file; only the leading fields are declared here.
struct filp {
	void *deferral_next;
	void (*deferral_fn)(void *);
	vfs_path path;
};

}  // namespace quarn
