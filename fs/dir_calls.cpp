// The system calls that create, link, remove and rename names, change the
// working and root directory, and check access for the real user. Each
// copies its names, walks to the place, prepares or looks up the last
// component and calls the guarded directory operations; a file system's
// -ESTALE repeats the call once with every component revalidated. The
// boot code calls the cwd-relative forms with kernel strings.
#include "capability.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "internal.h"
#include "kdev.h"
#include "task.h"

namespace quarn {

namespace {

// Turns user path names into locked calls on directory operations. Removal and rename stop the
// walk at the parent directory, take write access to the mount, lock the parent and only then look
// up the last name, so lookup and change fall under one lock. The creating calls get a prepared
// entry from user_path_create and give it back through done_path_create. Calls without a directory
// descriptor pass AT_FDCWD to the others. The path-based bodies share one retry pattern: release
// everything, ask retry_estale, add WALK_REVAL and start again from the user's string.
constexpr int AT_REMOVEDIR = 0x200;
constexpr int AT_SYMLINK_FOLLOW = 0x400;

// True at most once per call: the callers set WALK_REVAL before repeating, so a second -ESTALE
// goes to the user instead of looping for ever.
bool retry_estale(long error, unsigned int flags) { return error == -ESTALE && !(flags & WALK_REVAL); }

// Looks at the byte just past the last component. For "a/b/" the component is "b" with length 1
// and name[1] is a slash, so this is true; for "a/b" that byte is the terminator.
bool trailing_slash(const path_walk_state *walk) { return walk->last.name[walk->last.len] != 0; }

long dir_remove_at(int dfd, user_ptr<const char> pathname)
{
	unsigned int lookup_flags = 0;
	long error;
retry: {
	path_walk_state walk;
	pathname_record *name = user_parent_lookup(dfd, pathname, &walk, lookup_flags);
	if (IS_ERR(name))
		return PTR_ERR(name);
	switch (walk.last_type) {
	// "a/.." names a directory that holds at least a, so it cannot be empty.
	case COMPONENT_DOTDOT:
		error = -ENOTEMPTY;
		goto exit_path;
	case COMPONENT_DOT:
		error = -EINVAL;
		goto exit_path;
	case COMPONENT_ROOT:
		error = -EBUSY;
		goto exit_path;
	default:
		break;
	}
	// The walk to the parent is over; the same flags now serve the lookup of the last component
	// itself.
	walk.flags &= ~WALK_PARENT;
	// Taken before the directory lock and dropped after it. A failure jumps to exit_path, past the
	// drop, because there is nothing to give back.
	error = mnt_want_write(walk.path.mnt);
	if (error)
		goto exit_path;
	{
		inode_cache *dir = walk.path.dentry->inode;
		// Held from the lookup through the removal, so the entry found is the entry removed.
		mutex_lock(&dir->i_mutex);
		dentry *d = lookup_last_component(&walk, walk.flags);
		if (IS_ERR(d)) {
			error = PTR_ERR(d);
		} else {
			// A lookup can succeed with an entry that has no inode: the name does not exist.
			error = d->inode ? vfs_rmdir(dir, d) : -ENOENT;
			dput(d);
		}
		mutex_unlock(&dir->i_mutex);
	}
	mnt_drop_write(walk.path.mnt);
exit_path:
	path_put(&walk.path);
	pathname_put(name);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}
}

// Shaped like dir_remove_at, with two additions: it loops while a delegation has to be broken, and
// it keeps the victim's inode past the unlock.
long file_unlink_at(int dfd, user_ptr<const char> pathname)
{
	unsigned int lookup_flags = 0;
	long error;
retry: {
	path_walk_state walk;
	pathname_record *name = user_parent_lookup(dfd, pathname, &walk, lookup_flags);
	if (IS_ERR(name))
		return PTR_ERR(name);
	// ".", ".." and "/" can only be directories, which unlink refuses.
	if (walk.last_type != COMPONENT_NORMAL) {
		error = -EISDIR;
		goto exit_path;
	}
	walk.flags &= ~WALK_PARENT;
	error = mnt_want_write(walk.path.mnt);
	if (error)
		goto exit_path;
	// Each round looks the name up again, because the parent was unlocked during the wait and the
	// name may mean another file by now.
	for (inode_cache *delegated = nullptr;;) {
		inode_cache *dir = walk.path.dentry->inode;
		inode_cache *victim = nullptr;
		mutex_lock(&dir->i_mutex);
		dentry *d = lookup_last_component(&walk, walk.flags);
		if (IS_ERR(d)) {
			error = PTR_ERR(d);
		} else {
			if (trailing_slash(&walk) || !d->inode) {
				// Absence is tested first: a missing "x/" gives -ENOENT, an existing directory
				// "x/" -EISDIR and a plain file "x/" -ENOTDIR.
				error = !d->inode ? -ENOENT : d_is_dir(d) ? -EISDIR : -ENOTDIR;
			} else {
				victim = d->inode;
				// Taken while d still pins the inode, so that neither the unlink nor dput drops
				// the last reference.
				ihold(victim);
				error = vfs_unlink(dir, d, &delegated);
			}
			dput(d);
		}
		mutex_unlock(&dir->i_mutex);
		// The last reference goes only now: never evict under the parent's lock.
		if (victim)
			iput(victim);
		// A delegation held on the file: wait for its break, then again.
		if (!delegated)
			break;
		// Replaces the result of vfs_unlink; 0 means the break is done and the removal is tried
		// afresh.
		error = break_deleg_wait(&delegated);
		if (error)
			break;
	}
	mnt_drop_write(walk.path.mnt);
exit_path:
	path_put(&walk.path);
	pathname_put(name);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}
}

}  // namespace

// ---- Creating names ---------------------------------------------------------------------

long syscall_mknodat(int dfd, user_ptr<const char> filename, umode_t mode, unsigned int dev)
{
	// The type is judged before any walk. Type 0 counts as a regular file, so 0644 and S_IFREG |
	// 0644 both end in vfs_create.
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
		break;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
	dev_t rdev = new_decode_dev(dev);
	unsigned int lookup_flags = 0;
	long error;
	for (;;) {
		vfs_path path;
		dentry *d = user_path_create(dfd, filename, &path, lookup_flags);
		if (IS_ERR(d))
			return PTR_ERR(d);
		// A fresh copy for each round. Without MS_POSIXACL the umask is applied here, so 0666
		// under umask 022 becomes 0644; with it the mode is passed on unmasked.
		umode_t m = mode;
		if (!(path.dentry->sb->s_flags & MS_POSIXACL))
			m = static_cast<umode_t>(m & ~current_umask());
		inode_cache *dir = path.dentry->inode;
		switch (m & S_IFMT) {
		case 0:
		case S_IFREG:
			error = vfs_create(dir, d, m, true);
			break;
		case S_IFCHR:
		case S_IFBLK:
			error = vfs_mknod(dir, d, m, rdev);
			break;
		default:
			// FIFOs and sockets have no device number; whatever the caller gave is ignored.
			error = vfs_mknod(dir, d, m, 0);
			break;
		}
		done_path_create(&path, d);
		if (!retry_estale(error, lookup_flags))
			return error;
		lookup_flags |= WALK_REVAL;
	}
}

long syscall_mknod(user_ptr<const char> filename, umode_t mode, unsigned int dev)
{
	return syscall_mknodat(AT_FDCWD, filename, mode, dev);
}

long syscall_mkdirat(int dfd, user_ptr<const char> pathname, umode_t mode)
{
	unsigned int lookup_flags = WALK_DIRECTORY;
	long error;
	for (;;) {
		vfs_path path;
		dentry *d = user_path_create(dfd, pathname, &path, lookup_flags);
		if (IS_ERR(d))
			return PTR_ERR(d);
		// This changes the parameter itself, and a repeat masks it again without effect: 0777
		// under umask 022 gives 0755, and 0755 masked again stays 0755.
		if (!(path.dentry->sb->s_flags & MS_POSIXACL))
			mode = static_cast<umode_t>(mode & ~current_umask());
		error = vfs_mkdir(path.dentry->inode, d, mode);
		done_path_create(&path, d);
		if (!retry_estale(error, lookup_flags))
			return error;
		lookup_flags |= WALK_REVAL;
	}
}

long syscall_mkdir(user_ptr<const char> pathname, umode_t mode)
{
	return syscall_mkdirat(AT_FDCWD, pathname, mode);
}

long syscall_symlinkat(user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname)
{
	// The link's text is copied once, outside the loop, and is never walked, so it may name
	// something that does not exist. The loop leaves by break so that this copy is released.
	pathname_record *from = pathname_from_user(oldname);
	if (IS_ERR(from))
		return PTR_ERR(from);
	unsigned int lookup_flags = 0;
	long error;
	for (;;) {
		vfs_path path;
		dentry *d = user_path_create(newdfd, newname, &path, lookup_flags);
		if (IS_ERR(d)) {
			error = PTR_ERR(d);
			break;
		}
		error = vfs_symlink(path.dentry->inode, d, from->name);
		done_path_create(&path, d);
		if (!retry_estale(error, lookup_flags))
			break;
		lookup_flags |= WALK_REVAL;
	}
	pathname_put(from);
	return error;
}

long syscall_symlink(user_ptr<const char> oldname, user_ptr<const char> newname)
{
	return syscall_symlinkat(oldname, AT_FDCWD, newname);
}

long syscall_linkat(int olddfd, user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname,
		    int flags)
{
	if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	// Holds the options for the old name and, after a stale result, the WALK_REVAL mark as well.
	unsigned int how = 0;
	// Linking a descriptor's file by its empty name needs the right to
	// find files without search permission.
	if (flags & AT_EMPTY_PATH) {
		if (!vfs_capable(CAP_DAC_READ_SEARCH))
			return -ENOENT;
		how = WALK_EMPTY;
	}
	if (flags & AT_SYMLINK_FOLLOW)
		how |= WALK_FOLLOW;
	long error;
	inode_cache *delegated = nullptr;
	for (;;) {
		vfs_path old_path;
		error = user_path_lookup_flags(olddfd, oldname, how, &old_path, nullptr);
		if (error)
			return error;
		vfs_path new_path;
		// Only the revalidation bit is passed on: following links and the empty name concern the
		// old name alone.
		dentry *d = user_path_create(newdfd, newname, &new_path, how & WALK_REVAL);
		if (IS_ERR(d)) {
			error = PTR_ERR(d);
		} else {
			// Mounts are compared, not file systems, so two mounts of one file system also give
			// -EXDEV.
			if (old_path.mnt != new_path.mnt)
				error = -EXDEV;
			else
				error = hardlink_permitted(&old_path);
			if (!error)
				error = vfs_link(old_path.dentry, new_path.dentry->inode, d, &delegated);
			done_path_create(&new_path, d);
		}
		path_put(&old_path);
		// A delegation held on the file: wait for its break, then again.
		if (delegated) {
			// Both paths are already released, so success repeats both lookups. A failed wait
			// falls through to the stale test.
			error = break_deleg_wait(&delegated);
			if (!error)
				continue;
		}
		if (!retry_estale(error, how))
			return error;
		how |= WALK_REVAL;
	}
}

long syscall_link(user_ptr<const char> oldname, user_ptr<const char> newname)
{
	return syscall_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

// ---- Removing names ----------------------------------------------------------------------

long syscall_rmdir(user_ptr<const char> pathname) { return dir_remove_at(AT_FDCWD, pathname); }

long syscall_unlink(user_ptr<const char> pathname) { return file_unlink_at(AT_FDCWD, pathname); }

long syscall_unlinkat(int dfd, user_ptr<const char> pathname, int flag)
{
	if (flag & ~AT_REMOVEDIR)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return dir_remove_at(dfd, pathname);
	return file_unlink_at(dfd, pathname);
}

// ---- Renaming ------------------------------------------------------------------------------

long syscall_renameat2(int olddfd, user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname,
		       unsigned int flags)
{
	constexpr unsigned int ALL = RENAME_FLAG_NOREPLACE | RENAME_FLAG_EXCHANGE | RENAME_FLAG_WHITEOUT;
	if (flags & ~ALL)
		return -EINVAL;
	// An exchange needs both names to exist and keeps both, which contradicts a target that must
	// be absent and a whiteout left at the old name.
	if ((flags & (RENAME_FLAG_NOREPLACE | RENAME_FLAG_WHITEOUT)) && (flags & RENAME_FLAG_EXCHANGE))
		return -EINVAL;
	if ((flags & RENAME_FLAG_WHITEOUT) && !vfs_capable(CAP_MKNOD))
		return -EPERM;
	bool exchange = flags & RENAME_FLAG_EXCHANGE;
	unsigned int lookup_flags = 0;
	long error;
retry: {
	path_walk_state oldwalk, newwalk;
	pathname_record *from = user_parent_lookup(olddfd, oldname, &oldwalk, lookup_flags);
	if (IS_ERR(from))
		return PTR_ERR(from);
	pathname_record *to = user_parent_lookup(newdfd, newname, &newwalk, lookup_flags);
	if (IS_ERR(to)) {
		error = PTR_ERR(to);
		// Only the first walk has anything to release; the stale test at done still applies to the
		// error.
		path_put(&oldwalk.path);
		pathname_put(from);
		goto done;
	}
	error = -EXDEV;
	if (oldwalk.path.mnt != newwalk.path.mnt)
		goto exit_paths;
	error = -EBUSY;
	if (oldwalk.last_type != COMPONENT_NORMAL)
		goto exit_paths;
	if (newwalk.last_type != COMPONENT_NORMAL) {
		error = (flags & RENAME_FLAG_NOREPLACE) ? -EEXIST : -EBUSY;
		goto exit_paths;
	}
	error = mnt_want_write(oldwalk.path.mnt);
	if (error)
		goto exit_paths;
	oldwalk.flags &= ~WALK_PARENT;
	newwalk.flags &= ~WALK_PARENT;
	// An exchange wants an existing target, so its lookup is not marked as one for a rename
	// target.
	if (!exchange)
		newwalk.flags |= WALK_RENAME_TARGET;
	for (inode_cache *delegated = nullptr;;) {
		dentry *old_dir = oldwalk.path.dentry;
		dentry *new_dir = newwalk.path.dentry;
		// If one parent lies below the other, trap is the upper one's child on the way down,
		// otherwise null. Moving /a to /a/b/c locks / and /a/b and yields a, which is old_entry;
		// moving /a/b/c onto /a yields a as new_entry.
		dentry *trap = lock_rename(new_dir, old_dir);
		dentry *old_entry = lookup_last_component(&oldwalk, oldwalk.flags);
		dentry *new_entry = nullptr;
		if (IS_ERR(old_entry)) {
			error = PTR_ERR(old_entry);
			old_entry = nullptr;
			goto exit_lock;
		}
		error = -ENOENT;
		if (!old_entry->inode)
			goto exit_entries;
		new_entry = lookup_last_component(&newwalk, newwalk.flags);
		if (IS_ERR(new_entry)) {
			error = PTR_ERR(new_entry);
			// The exit below puts both entries, and an error pointer must not reach dput.
			new_entry = nullptr;
			goto exit_entries;
		}
		error = -EEXIST;
		if ((flags & RENAME_FLAG_NOREPLACE) && new_entry->inode)
			goto exit_entries;
		if (exchange) {
			error = -ENOENT;
			if (!new_entry->inode)
				goto exit_entries;
			error = -ENOTDIR;
			if (!d_is_dir(new_entry) && trailing_slash(&newwalk))
				goto exit_entries;
		}
		error = -ENOTDIR;
		// A trailing slash demands a directory. Moving file f to "g/" fails here; in an exchange
		// the new name was judged above by its own type.
		if (!d_is_dir(old_entry) && (trailing_slash(&oldwalk) || (!exchange && trailing_slash(&newwalk))))
			goto exit_entries;
		// A directory moved below itself.
		error = -EINVAL;
		if (old_entry == trap)
			goto exit_entries;
		// A target that is an ancestor of the source.
		error = exchange ? -EINVAL : -ENOTEMPTY;
		if (new_entry == trap)
			goto exit_entries;
		error = vfs_rename(old_dir->inode, old_entry, new_dir->inode, new_entry, &delegated, flags);
	exit_entries:
		dput(new_entry);
		dput(old_entry);
	exit_lock:
		unlock_rename(new_dir, old_dir);
		// A delegation held on either file: wait for its break, then again.
		if (!delegated)
			break;
		error = break_deleg_wait(&delegated);
		if (error)
			break;
	}
	mnt_drop_write(oldwalk.path.mnt);
exit_paths:
	path_put(&newwalk.path);
	pathname_put(to);
	path_put(&oldwalk.path);
	pathname_put(from);
done:
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}
}

long syscall_renameat(int olddfd, user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname)
{
	return syscall_renameat2(olddfd, oldname, newdfd, newname, 0);
}

long syscall_rename(user_ptr<const char> oldname, user_ptr<const char> newname)
{
	return syscall_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

// ---- Working and root directory --------------------------------------------------------------

namespace {

// chdir and chroot: a searchable directory becomes the working directory
// or, for a caller allowed to, the root.
long set_dir_from_path(user_ptr<const char> filename, bool root)
{
	unsigned int lookup_flags = WALK_FOLLOW | WALK_DIRECTORY;
	long error;
	for (;;) {
		vfs_path path;
		error = user_path_at(AT_FDCWD, filename, lookup_flags, &path);
		if (error)
			return error;
		error = inode_permission(path.dentry->inode, ACCESS_EXEC | ACCESS_CHDIR);
		// Asked after the permission check, so a directory the caller may not search reports that
		// error first.
		if (!error && root && !vfs_capable(CAP_SYS_CHROOT))
			error = -EPERM;
		if (!error) {
			if (root)
				fs_root_set(get_current()->fs, &path);
			else
				fs_cwd_set(get_current()->fs, &path);
		}
		path_put(&path);
		if (!retry_estale(error, lookup_flags))
			return error;
		lookup_flags |= WALK_REVAL;
	}
}

}  // namespace

long syscall_chdir(user_ptr<const char> filename) { return set_dir_from_path(filename, false); }

// Starts from an open file instead of a name, so there is no walk, no stale retry and no path to
// put.
long syscall_fchdir(unsigned int fd)
{
	fd_handle h = fd_get_light_raw(fd);
	filp *file = h.file();
	if (!file)
		return -EBADF;
	long error = -ENOTDIR;
	if (S_ISDIR(file_inode(file)->mode)) {
		error = inode_permission(file_inode(file), ACCESS_EXEC | ACCESS_CHDIR);
		if (!error)
			fs_cwd_set(get_current()->fs, &file->path);
	}
	fdput(h);
	return error;
}

long syscall_chroot(user_ptr<const char> filename) { return set_dir_from_path(filename, true); }

// ---- Access for the real user -------------------------------------------------------------------

long syscall_faccessat(int dfd, user_ptr<const char> filename, int mode)
{
	if (mode & ~7)
		return -EINVAL;
	cred_jar *override = prepare_creds();
	if (!override)
		return -ENOMEM;
	// File permission checks go by the fs ids, so the private copy gets the real ids there.
	override->fsuid = override->uid;
	override->fsgid = override->gid;
	if (!(override->securebits & SECFLAG_NO_UID_FIXUP)) {
		// A set-uid program is checked as the user who ran it.
		if (override->uid != 0)
			override->cap_effective = CAP_EMPTY_SET;
		else
			override->cap_effective = override->cap_permitted;
	}
	// From here the walk too runs as the real user, so an unsearchable directory on the way
	// refuses access. The loop must leave by break, never by return, to reach revert_creds.
	const cred_jar *old = override_creds(override);
	unsigned int lookup_flags = WALK_FOLLOW;
	long error;
	for (;;) {
		vfs_path path;
		error = user_path_at(dfd, filename, lookup_flags, &path);
		if (error)
			break;
		inode_cache *inode = path.dentry->inode;
		// Only regular files are refused by a noexec mount; execute on a directory means search
		// and is left to inode_permission.
		if ((mode & ACCESS_EXEC) && S_ISREG(inode->mode) && (path.mnt->mnt_flags & mntf_noexec))
			error = -EACCES;
		else
			error = inode_permission(inode, mode | ACCESS_CHECK);
		// Writing would fail on a read-only mount, but not to a device or FIFO.
		if (!error && (mode & ACCESS_WRITE) && !S_ISSOCK(inode->mode) && !S_ISFIFO(inode->mode) &&
		    !S_ISBLK(inode->mode) && !S_ISCHR(inode->mode) && __mnt_is_readonly(path.mnt))
			error = -EROFS;
		path_put(&path);
		if (!retry_estale(error, lookup_flags))
			break;
		lookup_flags |= WALK_REVAL;
	}
	// Reverted first: the override must no longer be the task's credentials when its reference is
	// dropped.
	revert_creds(old);
	put_cred(override);
	return error;
}

long syscall_access(user_ptr<const char> filename, int mode) { return syscall_faccessat(AT_FDCWD, filename, mode); }

}  // namespace quarn
