// The namespace file system: one inode and dentry per namespace in use,
// so that /proc/<pid>/ns links lead to a file that can be opened, bound
// elsewhere to keep the namespace alive, and handed to setns. The dentry
// is stashed in the namespace while it lives (dentries here are deleted
// on their last put, which clears the stash); the inode holds the
// namespace reference that eviction drops.
#include "atomic_rmw.h"
#include "err.h"
#include "errno.h"
#include "file.h"
#include "internal.h"
#include "libfs.h"
#include "panic.h"
#include "timekeeping.h"
#include "vsprintf.h"

namespace quarn {

namespace {

constexpr unsigned long NSFS_MAGIC = 0x6e736673;

vfs_mount *nsfs_mnt;

ns_common *ns_of_inode(const inode_cache *inode) { return static_cast<ns_common *>(inode->private_data); }

int nsfs_delete_dentry(const dentry *) { return 1; }

void nsfs_prune_dentry(dentry *d)
{
	if (d->inode)
		__atomic_store_n(&ns_of_inode(d->inode)->stashed, nullptr, __ATOMIC_RELAXED);
}

char *nsfs_dname(dentry *d, char *buffer, int len)
{
	const proc_ns_operations *ops = static_cast<const proc_ns_operations *>(d->fsdata);
	return dentry_name_from_format(d, buffer, len, "%s:[%lu]", ops->name, d->inode->ino);
}

void nsfs_evict(inode_cache *inode)
{
	ns_common *ns = ns_of_inode(inode);
	clear_inode(inode);
	ns->ops->put(ns);
}

const super_block_ops nsfs_ops = {
	.inode_evict = nsfs_evict,
	.statfs = simple_statfs,
};

const dentry_ops nsfs_dentry_ops = {
	.delete_when_unused = nsfs_delete_dentry,
	.prune = nsfs_prune_dentry,
	.dname = nsfs_dname,
};

dentry *nsfs_mount(fs_type_entry *type, int, const char *, void *)
{
	return mount_pseudo(type, "nsfs:", &nsfs_ops, &nsfs_dentry_ops, NSFS_MAGIC);
}

fs_type_entry nsfs_type = {
	.name = "nsfs",
	.fs_flags = 0,
	.mount = nsfs_mount,
	.kill_sb = kill_anon_super,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

}  // namespace


const file_ops nsfs_file_ops = {
	.llseek = no_llseek,
};

void nsfs_init_mount()
{
	nsfs_mnt = kern_mount(&nsfs_type);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	// nsfs dentries may be the source of bind mounts.
	nsfs_mnt->mnt_sb->s_flags &= ~MS_NOUSER;
}

int nsfs_path_for_namespace(vfs_path *path, task_struct *task, const proc_ns_operations *ops)
{
	if (!nsfs_mnt)
		return -ENOENT;
	vfs_mount *mnt = mntget(nsfs_mnt);
	for (;;) {
		ns_common *ns = ops->get(task);
		if (!ns) {
			mntput(mnt);
			return -ENOENT;
		}
		dentry *d = __atomic_load_n(&ns->stashed, __ATOMIC_RELAXED);
		if (d && d->count >= 0) {
			// The dentry's inode holds the namespace already.
			dget(d);
			ops->put(ns);
			path->mnt = mnt;
			path->dentry = d;
			return 0;
		}
		inode_cache *inode = inode_alloc_unlisted(mnt->mnt_sb);
		if (!inode) {
			ops->put(ns);
			mntput(mnt);
			return -ENOMEM;
		}
		inode->ino = ns->inum;
		timespec now = current_kernel_time();
		inode->atime = inode->mtime = inode->ctime = {static_cast<s32>(now.tv_sec), static_cast<s32>(now.tv_nsec)};
		inode->flags |= IFLAG_IMMUTABLE;
		inode->mode = S_IFREG | 0444;
		inode->fops = &nsfs_file_ops;
		inode->private_data = ns;

		name_record name = {0, 0, ""};
		d = d_alloc_pseudo(mnt->mnt_sb, &name);
		if (!d) {
			iput(inode);  // its eviction puts the namespace
			mntput(mnt);
			return -ENOMEM;
		}
		d_instantiate(d, inode);
		d->fsdata = const_cast<proc_ns_operations *>(ops);
		dentry *expected = nullptr;
		if (!rmw_compare_exchange(&ns->stashed, &expected, d, false, __ATOMIC_ACQ_REL,
						 __ATOMIC_RELAXED)) {
			// Another caller stashed one first: the detached inode keeps
			// this dentry's prune away from that stash.
			d_delete(d);
			dput(d);
			continue;
		}
		path->mnt = mnt;
		path->dentry = d;
		return 0;
	}
}

int nsfs_format_link_name(char *buf, size_t size, task_struct *task, const proc_ns_operations *ops)
{
	ns_common *ns = ops->get(task);
	if (!ns)
		return -ENOENT;
	int res = snprintf(buf, size, "%s:[%u]", ops->name, ns->inum);
	ops->put(ns);
	return res;
}

filp *nsfs_file_from_fd(int fd)
{
	filp *file = fget(static_cast<unsigned int>(fd));
	if (!file)
		return ERR_PTR<filp>(-EBADF);
	if (file->ops != &nsfs_file_ops) {
		fput(file);
		return ERR_PTR<filp>(-EINVAL);
	}
	return file;
}

mount_namespace *mount_ns_of_nsfs_dentry(const dentry *d)
{
	if (d->ops != &nsfs_dentry_ops || !d->inode)
		return nullptr;
	ns_common *ns = ns_of_inode(d->inode);
	if (ns->ops != &mntns_operations_table)
		return nullptr;
	return container_of(ns, &mount_namespace::ns);
}

}  // namespace quarn
