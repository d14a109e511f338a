// Anonymous-inode files: every event file is a filp on one shared inode
// of the internal "anon_inodefs"; only its dentry's name ("[eventfd]" and
// so on) tells them apart in /proc/PID/fd.
#include "anon_inodes.h"

#include "dcache.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "libfs.h"
#include "module.h"
#include "panic.h"
#include "string.h"
#include "vfs.h"

namespace quarn {

namespace {

// Hands out files that need no path: a private pseudo file system is mounted once during start-up,
// one inode is allocated on it, and each request wraps that inode in a fresh dentry and file with
// the caller's operations and private data. anon_inode_getfile builds the file and
// anon_inode_getfd puts a descriptor around it; both depend on the two pointers that
// anon_inode_init sets.
constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

// Both pointers start as error values, not null, so a request made before anon_inode_init has run
// fails IS_ERR and gets -ENODEV.
vfs_mount *anon_inode_mnt = ERR_PTR<vfs_mount>(-ENODEV);
inode_cache *anon_inode_inode = ERR_PTR<inode_cache>(-ENODEV);

char *anon_fs_dentry_name(dentry *entry, char *buffer, int buflen)
{
	return dentry_name_from_format(entry, buffer, buflen, "anon_inode:%s", entry->name);
}

const dentry_ops anon_inodefs_dentry_ops = {
	.dname = anon_fs_dentry_name,
};

dentry *anon_fs_mount(fs_type_entry *type, int, const char *, void *)
{
	return mount_pseudo(type, "anon_inode:", nullptr, &anon_inodefs_dentry_ops, ANON_INODE_FS_MAGIC);
}

fs_type_entry anon_inode_fs_type = {
	.name = "anon_inodefs",
	.mount = anon_fs_mount,
	.kill_sb = kill_anon_super,
};

}  // namespace

filp *anon_inode_getfile(const char *name, const file_ops *ops, void *priv, int flags)
{
	if (IS_ERR(anon_inode_inode))
		return ERR_PTR<filp>(-ENODEV);
	if (!module_get_if_module(ops->owner))
		return ERR_PTR<filp>(-ENOENT);

	name_record this_name = {0, static_cast<u32>(strlen(name)), name};
	vfs_path path;
	path.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
	if (!path.dentry) {
		module_put_if_module(ops->owner);
		return ERR_PTR<filp>(-ENOMEM);
	}
	path.mnt = mntget(anon_inode_mnt);
	// Every such dentry holds its own reference on the one inode.
	ihold(anon_inode_inode);
	d_instantiate(path.dentry, anon_inode_inode);

	// Adding one turns the open mode into read and write bits: O_RDONLY 0 becomes 1, O_WRONLY 1
	// becomes 2, O_RDWR 2 becomes 3.
	u32 mode = static_cast<u32>((flags + 1) & O_ACCMODE);
	if (flags & FMODE_NONOTIFY_FLAG)
		mode |= FMODE_NONOTIFY;
	filp *file = alloc_file(&path, mode, ops);
	if (IS_ERR(file)) {
		// The dentry owns the inode reference by now, so dropping the path releases dentry, inode
		// and mount together.
		path_put(&path);
		module_put_if_module(ops->owner);
		return file;
	}
	file->mapping = anon_inode_inode->mapping;
	file->flags = static_cast<unsigned int>(flags) & (O_ACCMODE | O_NONBLOCK);
	file->private_data = priv;
	return file;
}

int anon_inode_getfd(const char *name, const file_ops *ops, void *priv, int flags)
{
	// The descriptor is reserved first and filled last: once fd_install publishes the file, other
	// threads can use it, so no step that can fail may follow.
	int fd = get_unused_fd_flags(flags);
	if (fd < 0)
		return fd;
	filp *file = anon_inode_getfile(name, ops, priv, flags);
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return static_cast<int>(PTR_ERR(file));
	}
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}

namespace {

int anon_inode_init()
{
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
	if (IS_ERR(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
	return 0;
}
fs_initcall(anon_inode_init);

}  // namespace

}  // namespace quarn
