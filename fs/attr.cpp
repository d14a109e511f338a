// Attribute changes: notify_change applies the rules every change of
// owner, group, mode, size or times obeys (immutable and append-only
// inodes, the set-id bits a change clears, the time stamps) and hands the
// request to the inode's setattr; the checks and the copy that setattr
// operations use; the bad inode that fails everything with EIO; and the
// copies of file systems stacked on another.
#include "capability.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "libfs.h"
#include "signal.h"
#include "task.h"

namespace quarn {

// The simple library's setattr, for inodes without their own.

// --- Checks and copy of setattr operations ------------------------------

int inode_newsize_ok(const inode_cache *inode, loff_t size)
{
	if (inode->size < size) {
		task_struct *task = get_current();
		u32 limit = task->signal ? task->signal->rlim[RLIMIT_FSIZE].rlim_cur : RLIM_INFINITY;
		if (limit != RLIM_INFINITY && size > static_cast<loff_t>(limit)) {
			vfs_send_sig(SIGXFSZ, task);
			return -EFBIG;
		}
		if (size > inode->sb->s_maxbytes)
			return -EFBIG;
		return 0;
	}
	// Shrinking a file the swap code writes under it would lose its pages.
	if (inode->flags & IFLAG_SWAPFILE)
		return -ETXTBSY;
	return 0;
}

int inode_change_ok(const inode_cache *inode, attr_change_request *attr)
{
	unsigned int valid = attr->valid;
	if (valid & ATTR_SIZE) {
		int error = inode_newsize_ok(inode, attr->size);
		if (error)
			return error;
	}
	if (valid & ATTR_FORCE)
		return 0;
	bool owner = current_fsuid() == inode->uid;
	if ((valid & ATTR_UID) && !(owner && attr->uid == inode->uid) && !vfs_capable(CAP_CHOWN))
		return -EPERM;
	if ((valid & ATTR_GID) && !(owner && (attr->gid == inode->gid || vfs_in_group(attr->gid))) &&
	    !vfs_capable(CAP_CHOWN))
		return -EPERM;
	if (valid & ATTR_MODE) {
		if (!inode_owner_or_capable(inode))
			return -EPERM;
		u32 gid = (valid & ATTR_GID) ? attr->gid : inode->gid;
		if (!vfs_in_group(gid) && !vfs_capable(CAP_FSETID))
			attr->mode &= static_cast<umode_t>(~S_ISGID);
	}
	if ((valid & (ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET)) && !inode_owner_or_capable(inode))
		return -EPERM;
	return 0;
}

void setattr_copy(inode_cache *inode, const attr_change_request *attr)
{
	unsigned int valid = attr->valid;
	u32 gran = inode->sb->s_time_gran;
	if (valid & ATTR_UID)
		inode->uid = attr->uid;
	if (valid & ATTR_GID)
		inode->gid = attr->gid;
	if (valid & ATTR_ATIME)
		inode->atime = inode_time_trunc(attr->atime, gran);
	if (valid & ATTR_MTIME)
		inode->mtime = inode_time_trunc(attr->mtime, gran);
	if (valid & ATTR_CTIME)
		inode->ctime = inode_time_trunc(attr->ctime, gran);
	if (valid & ATTR_MODE) {
		umode_t mode = attr->mode;
		if (!vfs_in_group(inode->gid) && !vfs_capable(CAP_FSETID))
			mode &= static_cast<umode_t>(~S_ISGID);
		inode->mode = mode;
	}
}

// --- The change itself --------------------------------------------------

namespace {

// The event a change sends: attribute for owner, group, mode or both
// times; modify for the size or the modification time alone; access for
// the access time alone.
u32 change_event_mask(unsigned int valid)
{
	u32 mask = 0;
	if (valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
		mask |= FS_ATTRIB;
	if (valid & ATTR_SIZE)
		mask |= FS_MODIFY;
	if ((valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
		mask |= FS_ATTRIB;
	else if (valid & ATTR_ATIME)
		mask |= FS_ACCESS;
	else if (valid & ATTR_MTIME)
		mask |= FS_MODIFY;
	return mask;
}

constexpr umode_t SGID_EXEC = S_ISGID | 0010;

}  // namespace

// Inode mutex held. A delegation on the inode is broken without waiting:
// while one is still held the change stops with -EAGAIN, the inode handed
// back through delegated.
int notify_change(dentry *entry, attr_change_request *attr, inode_cache **delegated)
{
	inode_cache *inode = entry->inode;
	unsigned int valid = attr->valid;
	if (delegated)
		*delegated = nullptr;

	if ((valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) &&
	    (inode->flags & (IFLAG_IMMUTABLE | IFLAG_APPEND)))
		return -EPERM;

	// A new set-id mode must be looked at again by the next write.
	if ((valid & ATTR_MODE) &&
	    ((attr->mode & S_ISUID) || (attr->mode & SGID_EXEC) == SGID_EXEC))
		inode_set_flags(inode, 0, IFLAG_NOSEC);

	inode_timespec now = inode_time_now(inode->sb);
	attr->ctime = now;
	if (!(valid & ATTR_ATIME_SET))
		attr->atime = now;
	if (!(valid & ATTR_MTIME_SET))
		attr->mtime = now;

	if (valid & ATTR_KILL_PRIV) {
		attr->valid &= ~ATTR_KILL_PRIV;
		int caps = cap_inode_has_file_caps(entry);
		if (caps < 0)
			return caps;
		if (caps) {
			int error = cap_inode_drop_file_caps(entry);
			if (error)
				return error;
		}
	}

	// No caller asks for a mode together with a removal; should one, the
	// removal applies to the mode it asks for.
	if ((attr->valid & ATTR_MODE) && (attr->valid & (ATTR_KILL_SUID | ATTR_KILL_SGID))) {
		if (attr->valid & ATTR_KILL_SUID)
			attr->mode &= static_cast<umode_t>(~S_ISUID);
		if ((attr->valid & ATTR_KILL_SGID) && (attr->mode & SGID_EXEC) == SGID_EXEC)
			attr->mode &= static_cast<umode_t>(~S_ISGID);
		attr->valid &= ~(ATTR_KILL_SUID | ATTR_KILL_SGID);
	}
	if ((attr->valid & ATTR_KILL_SUID) && (inode->mode & S_ISUID)) {
		attr->valid |= ATTR_MODE;
		attr->mode = static_cast<umode_t>(inode->mode & ~S_ISUID);
	}
	if ((attr->valid & ATTR_KILL_SGID) && (inode->mode & SGID_EXEC) == SGID_EXEC) {
		if (!(attr->valid & ATTR_MODE)) {
			attr->valid |= ATTR_MODE;
			attr->mode = inode->mode;
		}
		attr->mode &= static_cast<umode_t>(~S_ISGID);
	}
	if (!(attr->valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;

	int error = try_break_deleg(inode, delegated);
	if (error)
		return error;
	if (inode->ops->setattr)
		error = inode->ops->setattr(entry, attr);
	else
		error = simple_setattr(entry, attr);
	if (error)
		return error;
	u32 mask = change_event_mask(attr->valid);
	if (mask)
		vfs_notify_dentry(entry, mask);
	return 0;
}

int notify_change_waiting(dentry *entry, const attr_change_request *attr)
{
	inode_cache *inode = entry->inode;
	inode_cache *delegated = nullptr;
	for (;;) {
		// Each try starts from the caller's request: one that stopped at
		// a delegation may have filled parts of it in.
		attr_change_request request = *attr;
		mutex_lock(&inode->i_mutex);
		int error = notify_change(entry, &request, &delegated);
		mutex_unlock(&inode->i_mutex);
		if (!delegated)
			return error;
		error = break_deleg_wait(&delegated);
		if (error)
			return error;
	}
}

// --- The bad inode --------------------------------------------------------

namespace {

int bad_open(inode_cache *, filp *) { return -EIO; }
dentry *bad_lookup(inode_cache *, dentry *, unsigned int) { return ERR_PTR<dentry>(-EIO); }
int bad_permission(inode_cache *, int) { return -EIO; }
int bad_readlink(dentry *, user_ptr<char>, int) { return -EIO; }
int bad_create(inode_cache *, dentry *, umode_t, bool) { return -EIO; }
int bad_link(dentry *, inode_cache *, dentry *) { return -EIO; }
int bad_remove(inode_cache *, dentry *) { return -EIO; }
int bad_symlink(inode_cache *, dentry *, const char *) { return -EIO; }
int bad_mkdir(inode_cache *, dentry *, umode_t) { return -EIO; }
int bad_mknod(inode_cache *, dentry *, umode_t, u32) { return -EIO; }
int bad_rename(inode_cache *, dentry *, inode_cache *, dentry *, unsigned int) { return -EIO; }
int bad_setattr(dentry *, void *) { return -EIO; }
int bad_getattr(vfs_mount *, dentry *, void *) { return -EIO; }
int bad_setxattr(dentry *, const char *, const void *, size_t, int) { return -EIO; }
ssize_t bad_getxattr(dentry *, const char *, void *, size_t) { return -EIO; }
ssize_t bad_listxattr(dentry *, char *, size_t) { return -EIO; }
int bad_removexattr(dentry *, const char *) { return -EIO; }

const inode_ops bad_inode_ops = {
	.lookup = bad_lookup,
	.permission = bad_permission,
	.readlink = bad_readlink,
	.create = bad_create,
	.link = bad_link,
	.unlink = bad_remove,
	.symlink = bad_symlink,
	.mkdir = bad_mkdir,
	.rmdir = bad_remove,
	.mknod = bad_mknod,
	.rename_flags = bad_rename,
	.setattr = bad_setattr,
	.getattr = bad_getattr,
	.setxattr = bad_setxattr,
	.getxattr = bad_getxattr,
	.listxattr = bad_listxattr,
	.removexattr = bad_removexattr,
};

const file_ops bad_file_ops = {.open = bad_open};

}  // namespace

void make_bad_inode(inode_cache *inode)
{
	__remove_inode_hash(inode);
	inode->mode = S_IFREG;
	inode->atime = inode->mtime = inode->ctime = inode_time_now(inode->sb);
	inode->ops = &bad_inode_ops;
	inode->opflags = 0;
	inode->fops = &bad_file_ops;
}

bool is_bad_inode(const inode_cache *inode) { return inode->ops == &bad_inode_ops; }

void iget_failed(inode_cache *inode)
{
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}

// --- Stacked file systems -------------------------------------------------

void fsstack_copy_inode_size(inode_cache *dst, const inode_cache *src)
{
	dst->size = src->size;
	dst->blocks = src->blocks;
}

void fsstack_copy_attr_all(inode_cache *dst, const inode_cache *src)
{
	dst->mode = src->mode;
	dst->uid = src->uid;
	dst->gid = src->gid;
	dst->rdev = src->rdev;
	dst->atime = src->atime;
	dst->mtime = src->mtime;
	dst->ctime = src->ctime;
	dst->blkbits = src->blkbits;
	dst->flags = src->flags;
	set_nlink(dst, src->nlink);
}

}  // namespace quarn
