// Permission checks: mode bits with their capability overrides, the
// read-only and immutable rules, creating and deleting names, the checks
// at open, and the protected-links rules.
#include "capability.h"
#include "errno.h"
#include "internal.h"
#include "sched.h"
#include "task.h"

namespace quarn {

// Decides whether the current task may use an inode, mostly as 0 or a negative errno.
// inode_permission tests for a read-only file system, then __inode_permission tests the immutable
// flag and picks the inode's own permission hook or generic_permission. The create, delete, open
// and hard-link checks call inode_permission and add rules of their own. Both sysctl switches
// start at zero, which leaves the protected-links rules off.
int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;

int generic_permission(inode_cache *inode, int mask)
{
	// Only the first matching class counts: an owner refused by the owner bits gets no help from
	// the group or other bits. For a group member, 0640 shifts to 064, whose low three bits, 4,
	// grant read but not write.
	unsigned int mode = inode->mode;
	if (current_fsuid() == inode->uid)
		mode >>= 6;
	else if (vfs_in_group(inode->gid))
		mode >>= 3;
	int want = mask & (ACCESS_READ | ACCESS_WRITE | ACCESS_EXEC);
	if ((want & ~static_cast<int>(mode) & 7) == 0)
		return 0;
	if (S_ISDIR(inode->mode)) {
		if (vfs_capable(CAP_DAC_OVERRIDE))
			return 0;
		if (!(mask & ACCESS_WRITE) && vfs_capable(CAP_DAC_READ_SEARCH))
			return 0;
		return -EACCES;
	}
	// Execute on a non-directory needs at least one x bit even with CAP_DAC_OVERRIDE, so 0644
	// stays refused.
	if (!(mask & ACCESS_EXEC) || (inode->mode & 0111))
		if (vfs_capable(CAP_DAC_OVERRIDE))
			return 0;
	if (want == ACCESS_READ && vfs_capable(CAP_DAC_READ_SEARCH))
		return 0;
	return -EACCES;
}

int __inode_permission(inode_cache *inode, int mask)
{
	if ((mask & ACCESS_WRITE) && (inode->flags & IFLAG_IMMUTABLE))
		return -EACCES;
	if (!(inode->opflags & INODE_OPF_GENERIC_PERM)) {
		if (inode->ops->permission)
			return inode->ops->permission(inode, mask);
		// Remembers that this inode has no hook, so later checks skip the lookup; a hook set
		// afterwards would be ignored.
		inode->opflags |= INODE_OPF_GENERIC_PERM;
	}
	return generic_permission(inode, mask);
}

int inode_permission(inode_cache *inode, int mask)
{
	// Devices, FIFOs and sockets pass, since writing to them does not change the file system.
	if ((mask & ACCESS_WRITE) && (inode->sb->s_flags & MS_RDONLY) &&
	    (S_ISREG(inode->mode) || S_ISDIR(inode->mode) || S_ISLNK(inode->mode)))
		return -EROFS;
	return __inode_permission(inode, mask);
}

bool inode_owner_or_capable(const inode_cache *inode)
{
	if (current_fsuid() == inode->uid)
		return true;
	if (vfs_capable(CAP_FOWNER)) {
		get_current()->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

// True means the sticky rule forbids the removal; the caller tests S_ISVTX itself.
bool __check_sticky(const inode_cache *dir, const inode_cache *inode)
{
	u32 fsuid = current_fsuid();
	if (inode->uid == fsuid || dir->uid == fsuid)
		return false;
	return !vfs_capable(CAP_FOWNER);
}

int dir_entry_may_create(inode_cache *dir, dentry *child)
{
	if (child->inode)
		return -EEXIST;
	if (dir->flags & IFLAG_DEAD)
		return -ENOENT;
	return inode_permission(dir, ACCESS_WRITE | ACCESS_EXEC);
}

int dir_entry_may_delete(inode_cache *dir, dentry *victim, bool isdir)
{
	inode_cache *inode = victim->inode;
	if (d_is_negative(victim))
		return -ENOENT;
	int err = inode_permission(dir, ACCESS_WRITE | ACCESS_EXEC);
	if (err)
		return err;
	if (dir->flags & IFLAG_APPEND)
		return -EPERM;
	if (((dir->mode & S_ISVTX) && __check_sticky(dir, inode)) ||
	    (inode->flags & (IFLAG_APPEND | IFLAG_IMMUTABLE | IFLAG_SWAPFILE)))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (dir->flags & IFLAG_DEAD)
		return -ENOENT;
	if (victim->flags & DENTRY_RENAMED_AWAY)
		return -EBUSY;
	return 0;
}

int open_access_check(const vfs_path *path, int acc_mode, int flag)
{
	dentry *d = path->dentry;
	inode_cache *inode = d->inode;
	if (!acc_mode)
		return 0;
	if (!inode)
		return -ENOENT;
	switch (inode->mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & ACCESS_WRITE)
			return -EISDIR;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (path->mnt->mnt_flags & mntf_nodev)
			return -EACCES;
		// Clears only the local copy, so the append-only test and break_lease below see no
		// truncation.
		flag &= ~O_TRUNC;
		break;
	case S_IFIFO:
	case S_IFSOCK:
		flag &= ~O_TRUNC;
		break;
	}
	int err = inode_permission(inode, acc_mode);
	if (err)
		return err;
	if (inode->flags & IFLAG_APPEND) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_NOATIME) && !inode_owner_or_capable(inode))
		return -EPERM;
	// A conflicting lease is broken first (the opener may wait for it).
	return break_lease(inode, static_cast<unsigned int>(flag));
}

int link_follow_permitted(const vfs_path *link, path_walk_state *walk)
{
	if (!sysctl_protected_symlinks)
		return 0;
	const inode_cache *inode = link->dentry->inode;
	if (current_fsuid() == inode->uid)
		return 0;
	const inode_cache *parent = walk->inode;
	// Both bits must be set for the rule to apply: 01777 goes on to the owner comparison, while
	// 01755 permits the link at once.
	if ((parent->mode & (S_ISVTX | 0002)) != (S_ISVTX | 0002))
		return 0;
	if (parent->uid == inode->uid)
		return 0;
	return -EACCES;
}

int hardlink_permitted(const vfs_path *source)
{
	if (!sysctl_protected_hardlinks)
		return 0;
	inode_cache *inode = source->dentry->inode;
	if (current_fsuid() == inode->uid)
		return 0;
	// A non-owner may link a regular file it can read and write, unless it is setuid, or setgid
	// with group execute: 02755 fails on its mode, 02644 does not.
	if (S_ISREG(inode->mode) && !(inode->mode & S_ISUID) &&
	    (inode->mode & (S_ISGID | 0010)) != (S_ISGID | 0010) &&
	    !inode_permission(inode, ACCESS_READ | ACCESS_WRITE))
		return 0;
	if (vfs_capable(CAP_FOWNER))
		return 0;
	return -EPERM;
}

}  // namespace quarn
