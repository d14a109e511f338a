// A test file system mounted by MTD device ("mtdtestfs"): its superblock
// is bound to the device the mount names, and its root directory's inode
// number counts the superblocks filled, so that a user program sees which
// device a mount found (st_dev 31:N) and whether two mounts share a root.
#include "dcache.h"
#include "errno.h"
#include "fs.h"
#include "init.h"
#include "libfs.h"
#include "mtd_super.h"
#include "printk.h"
#include "vfs.h"

namespace quarn {

namespace {

unsigned long superblocks_filled;

int mtdtestfs_fill(super_block *sb, void *, int)
{
	sb->s_op = &simple_super_ops;
	sb->s_magic = 0x4d544446;
	sb->s_maxbytes = 0x7FFFFFFF;
	sb->s_time_gran = 1;
	inode_cache *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->ino = 1000 + ++superblocks_filled;
	inode_init_owner(root, nullptr, S_IFDIR | 0755);
	root->ops = &simple_dir_inode_operations;
	root->fops = &simple_dir_operations;
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

dentry *mtdtestfs_mount(fs_type_entry *type, int flags, const char *dev_name, void *data)
{
	return mount_mtd(type, flags, dev_name, data, mtdtestfs_fill);
}

fs_type_entry mtdtestfs_type = {.name = "mtdtestfs", .fs_flags = FS_REQUIRES_DEV, .mount = mtdtestfs_mount,
				.kill_sb = kill_mtd_super};

int mtdtestfs_init() { return register_filesystem(&mtdtestfs_type); }
late_initcall(mtdtestfs_init);

}  // namespace

}  // namespace quarn
