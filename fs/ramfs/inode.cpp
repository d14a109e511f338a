// ramfs: a file system whose files exist only in the page cache and whose
// directories exist only in the dentry cache. Every name holds one extra
// reference on its dentry, which pins it (and so its inode and pages)
// until the name is removed or the superblock is killed; page-cache pages
// are never written anywhere and never evicted. There is no size limit:
// a write fails only when memory runs out.
//
// Directory changes are serialised by the VFS's directory locks.
#include "ramfs.h"

#include "err.h"
#include "errno.h"
#include "init.h"
#include "libfs.h"
#include "pagemap.h"
#include "kstrtox.h"
#include "slab.h"
#include "string.h"
#include "writeback.h"
#include "../internal.h"

namespace quarn {

namespace {

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;
constexpr umode_t RAMFS_DEFAULT_MODE = 0755;
// Movable high-memory user pages.
constexpr gfp_t RAMFS_GFP_MASK = 0x200d2;

struct ramfs_instance_info {
	umode_t mode;
};

extern const inode_ops ramfs_dir_inode_ops;

const mapping_operations ramfs_mapping_ops = {
	.readpage = simple_readpage,
	.set_page_dirty = page_set_dirty_flag_only,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

const inode_ops ramfs_file_inode_ops = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

const file_ops ramfs_file_ops = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const super_block_ops ramfs_super_ops = {
	.inode_last_ref = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = generic_show_options,
};

int ramfs_dir_mknod(inode_cache *dir, dentry *entry, umode_t mode, u32 dev)
{
	inode_cache *inode = ramfs_new_inode(dir->sb, dir, mode, dev);
	if (!inode)
		return -ENOSPC;
	d_instantiate(entry, inode);
	dget(entry);  // the name pins its entry
	dir->mtime = dir->ctime = inode_time_now(dir->sb);
	return 0;
}

int ramfs_dir_mkdir(inode_cache *dir, dentry *entry, umode_t mode)
{
	int ret = ramfs_dir_mknod(dir, entry, static_cast<umode_t>(mode | S_IFDIR), 0);
	if (!ret)
		inc_nlink(dir);
	return ret;
}

int ramfs_dir_create(inode_cache *dir, dentry *entry, umode_t mode, bool)
{
	return ramfs_dir_mknod(dir, entry, static_cast<umode_t>(mode | S_IFREG), 0);
}

int ramfs_dir_symlink(inode_cache *dir, dentry *entry, const char *symname)
{
	inode_cache *inode = ramfs_new_inode(dir->sb, dir, S_IFLNK | S_IRWXUGO, 0);
	if (!inode)
		return -ENOSPC;
	int l = static_cast<int>(strlen(symname)) + 1;
	int error = page_symlink(inode, symname, l);
	if (error) {
		iput(inode);
		return error;
	}
	d_instantiate(entry, inode);
	dget(entry);
	dir->mtime = dir->ctime = inode_time_now(dir->sb);
	return 0;
}

const inode_ops ramfs_dir_inode_ops = {
	.lookup = simple_lookup,
	.create = ramfs_dir_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_dir_symlink,
	.mkdir = ramfs_dir_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_dir_mknod,
	.rename = simple_rename,
};

// Only "mode=" means anything (an octal number, of which the low 12 bits
// count); other options are ignored without a word.
int ramfs_parse_options(char *data, ramfs_instance_info *info)
{
	info->mode = RAMFS_DEFAULT_MODE;
	char *p;
	while ((p = strsep(&data, ",")) != nullptr) {
		if (strncmp(p, "mode=", 5))
			continue;
		unsigned int mode;
		if (kstrtouint(p + 5, 8, &mode))
			return -EINVAL;
		info->mode = static_cast<umode_t>(mode & S_IALLUGO);
	}
	return 0;
}

fs_type_entry ramfs_fs_type = {
	.name = "ramfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = ramfs_fs_mount,
	.kill_sb = ramfs_sb_kill,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

bool ramfs_registered;

int ramfs_fs_initcall() { return ramfs_init_register(); }
fs_initcall(ramfs_fs_initcall);

}  // namespace

inode_cache *ramfs_new_inode(super_block *sb, const inode_cache *dir, umode_t mode, u32 dev)
{
	inode_cache *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->mapping->a_ops = &ramfs_mapping_ops;
	mapping_set_gfp_mask(inode->mapping, RAMFS_GFP_MASK);
	mapping_flag_set(inode->mapping, AS_UNEVICTABLE);
	inode->atime = inode->mtime = inode->ctime = inode_time_now(sb);
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->ops = &ramfs_file_inode_ops;
		inode->fops = &ramfs_file_ops;
		break;
	case S_IFDIR:
		inode->ops = &ramfs_dir_inode_ops;
		inode->fops = &simple_dir_operations;
		// A directory's "." entry is its second link.
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->ops = &page_symlink_inode_operations;
		break;
	default:
		init_special_inode(inode, mode, dev);
		break;
	}
	return inode;
}

int ramfs_setup_super(super_block *sb, void *data, int)
{
	const char *options = static_cast<const char *>(data);
	save_mount_options(sb, options);

	auto *fsi = static_cast<ramfs_instance_info *>(kzalloc(sizeof(ramfs_instance_info), GFP_KERNEL));
	sb->s_fs_info = fsi;
	if (!fsi)
		return -ENOMEM;
	// The options are parsed in a private copy: the caller's text stays.
	int err = 0;
	if (options) {
		char *copy = kstrdup(options, GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
		err = ramfs_parse_options(copy, fsi);
		kfree(copy);
	} else {
		fsi->mode = RAMFS_DEFAULT_MODE;
	}
	if (err)
		return err;

	sb->s_maxbytes = 0x7FFFFFFFFFFLL;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_super_ops;
	sb->s_time_gran = 1;

	inode_cache *inode = ramfs_new_inode(sb, nullptr, static_cast<umode_t>(S_IFDIR | fsi->mode), 0);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return 0;
}

dentry *ramfs_fs_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, ramfs_setup_super);
}

void ramfs_sb_kill(super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
	kill_litter_super(sb);
}

int ramfs_init_register()
{
	if (ramfs_registered)
		return 0;
	ramfs_registered = true;
	return register_filesystem(&ramfs_fs_type);
}

}  // namespace quarn
