// Opening and closing: open flags turned into the walk's intent, the
// descriptor reserved first, the open walk that resolves or creates the
// last component, the common open step binding a file to its inode, and
// filp_close.
#include "capability.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "pagemap.h"
#include "printk.h"
#include "sched.h"
#include "task.h"
#include "tty.h"

namespace quarn {

const file_ops empty_file_ops = {};

namespace {

constexpr int acc_mode_table[4] = {ACCESS_READ, ACCESS_WRITE, ACCESS_READ | ACCESS_WRITE,
				   ACCESS_READ | ACCESS_WRITE};

}  // namespace

int open_flags_build(int flags, umode_t mode, open_intent *op)
{
	int lookup_flags = 0;
	int acc_mode;
	if (flags & (O_CREAT | __O_TMPFILE))
		op->mode = static_cast<umode_t>((mode & S_IALLUGO) | S_IFREG);
	else
		op->mode = 0;
	flags &= ~(FMODE_NONOTIFY_FLAG | O_CLOEXEC);
	if (flags & __O_SYNC)
		flags |= O_DSYNC;
	if (flags & __O_TMPFILE) {
		if ((flags & (O_TMPFILE | O_CREAT)) != O_TMPFILE)
			return -EINVAL;
		acc_mode = acc_mode_table[flags & O_ACCMODE];
		if (!(acc_mode & ACCESS_WRITE))
			return -EINVAL;
		acc_mode |= ACCESS_OPEN;
	} else if (flags & O_PATH) {
		flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
		acc_mode = 0;
	} else {
		acc_mode = acc_mode_table[flags & O_ACCMODE] | ACCESS_OPEN;
	}
	op->open_flag = flags;
	if (flags & O_TRUNC)
		acc_mode |= ACCESS_WRITE;
	if (flags & O_APPEND)
		acc_mode |= ACCESS_APPEND;
	op->acc_mode = acc_mode;
	op->intent = (flags & O_PATH) ? 0 : static_cast<int>(WALK_OPEN);
	if (flags & O_CREAT) {
		op->intent |= WALK_CREATE;
		if (flags & O_EXCL)
			op->intent |= WALK_EXCL;
	}
	if (flags & O_DIRECTORY)
		lookup_flags |= WALK_DIRECTORY;
	if (!(flags & O_NOFOLLOW))
		lookup_flags |= WALK_FOLLOW;
	op->lookup_flags = static_cast<unsigned int>(lookup_flags);
	return 0;
}

// --- The common open step -------------------------------------------

namespace {

int do_dentry_open(filp *f, inode_cache *inode, int (*open)(inode_cache *, filp *))
{
	f->mode = ((f->flags + 1) & O_ACCMODE) | (f->flags & FMODE_NONOTIFY_FLAG) | FMODE_LSEEK |
		  FMODE_PREAD | FMODE_PWRITE;
	path_get(&f->path);
	f->inode = inode;
	f->mapping = inode->mapping;
	int error = 0;
	if (f->flags & O_PATH) {
		f->mode = FMODE_PATH;
		f->ops = &empty_file_ops;
		return 0;
	}
	if ((f->mode & FMODE_WRITE) && !S_ISCHR(inode->mode) && !S_ISBLK(inode->mode) &&
	    !S_ISFIFO(inode->mode) && !S_ISSOCK(inode->mode)) {
		int c = atomic_read(&inode->writecount);
		for (;;) {
			if (c < 0) {
				error = -ETXTBSY;
				goto cleanup_all;
			}
			int old = atomic_cmpxchg(&inode->writecount, c, c + 1);
			if (old == c)
				break;
			c = old;
		}
		error = mount_writer_get(f->path.mnt);
		if (error) {
			atomic_dec(&inode->writecount);
			goto cleanup_all;
		}
		f->mode |= FMODE_WRITER;
	}
	if (S_ISREG(inode->mode))
		f->mode |= FMODE_ATOMIC_POS;
	f->ops = inode->fops;
	if (!f->ops) {
		error = -ENODEV;
		goto cleanup_writer;
	}
	if (!open)
		open = f->ops->open;
	if (open) {
		error = open(inode, f);
		if (error)
			goto cleanup_writer;
	}
	if ((f->mode & FMODE_READ) && (f->ops->read || f->ops->read_iter))
		f->mode |= FMODE_CAN_READ;
	if ((f->mode & FMODE_WRITE) && (f->ops->write || f->ops->write_iter))
		f->mode |= FMODE_CAN_WRITE;
	f->flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	file_ra_state_init(&f->ra, f->mapping->host->mapping);
	if ((f->mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
		atomic_inc(&inode->readcount);
	return 0;

cleanup_writer:
	if (f->mode & FMODE_WRITER) {
		atomic_dec(&inode->writecount);
		mount_writer_put(f->path.mnt);
	}
cleanup_all:
	f->mode &= ~FMODE_WRITER;
	path_put(&f->path);
	f->path.mnt = nullptr;
	f->path.dentry = nullptr;
	f->inode = nullptr;
	return error;
}

inode_cache *select_inode(dentry *d, unsigned int flags)
{
	if (d->flags & DENTRY_OP_SELECT_INODE)
		return d->ops->select_inode(d, flags);
	return d->inode;
}

}  // namespace

int file_open_at_path(const vfs_path *path, filp *file, const cred_jar *)
{
	file->path = *path;
	inode_cache *inode = select_inode(path->dentry, file->flags);
	if (IS_ERR(inode))
		return static_cast<int>(PTR_ERR(inode));
	return do_dentry_open(file, inode, nullptr);
}

int finish_open(filp *file, dentry *d, int (*open)(inode_cache *, filp *), int *opened)
{
	file->path.dentry = d;
	int error = do_dentry_open(file, d->inode, open);
	if (!error)
		*opened |= 0x2;
	return error;
}

int finish_no_open(filp *file, dentry *d)
{
	file->path.dentry = d;
	return 1;
}

int open_check_direct(filp *f)
{
	if ((f->flags & O_DIRECT) && (!f->mapping->a_ops || !f->mapping->a_ops->direct_IO))
		return -EINVAL;
	return 0;
}

filp *dentry_open(const vfs_path *path, int flags, const cred_jar *cred)
{
	filp *f = filp_alloc_empty();
	if (IS_ERR(f))
		return f;
	f->flags = static_cast<unsigned int>(flags);
	int error = file_open_at_path(path, f, cred);
	if (!error) {
		error = open_check_direct(f);
		if (error) {
			fput(f);
			f = ERR_PTR<filp>(error);
		}
	} else {
		filp_put_unopened(f);
		f = ERR_PTR<filp>(error);
	}
	return f;
}

int generic_file_open(inode_cache *inode, filp *file)
{
	if (!(file->flags & O_LARGEFILE) && inode->size > 0x7fffffff)
		return -EOVERFLOW;
	return 0;
}

int nonseekable_open(inode_cache *, filp *file)
{
	file->mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

// --- The open walk ----------------------------------------------------

namespace {

// Truncation at open: write access held on the inode meanwhile.
int handle_truncate(filp *file)
{
	inode_cache *inode = file->inode;
	int c = atomic_read(&inode->writecount);
	if (c < 0)
		return -ETXTBSY;
	atomic_inc(&inode->writecount);
	int error = file_truncate_to(file->path.dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, file);
	atomic_dec(&inode->writecount);
	return error;
}

// The lookup of the last name with the intent, under the parent's mutex:
// 1 with the entry in path, or an error.
int open_lookup(path_walk_state *walk, vfs_path *path, filp *, const open_intent *op,
		bool got_write, int *opened)
{
	dentry *dir = walk->path.dentry;
	inode_cache *dir_inode = dir->inode;
	int open_flag = op->open_flag;
	*opened &= ~0x1;
	bool need_lookup;
	dentry *d = dcache_lookup_or_alloc(dir, &walk->last, walk->flags, &need_lookup);
	if (IS_ERR(d))
		return static_cast<int>(PTR_ERR(d));
	if (!need_lookup && d->inode)
		goto out_found;
	if (need_lookup) {
		d = dir_lookup_real(dir_inode, d, walk->flags);
		if (IS_ERR(d))
			return static_cast<int>(PTR_ERR(d));
	}
	if (!d->inode && (open_flag & O_CREAT)) {
		umode_t mode = op->mode;
		if (!(dir->sb->s_flags & MS_POSIXACL))
			mode = static_cast<umode_t>(mode & ~current_umask());
		if (!got_write) {
			dput(d);
			return -EROFS;
		}
		*opened |= 0x1;
		int error = vfs_create(dir_inode, d, mode, walk->flags & WALK_EXCL);
		if (error) {
			dput(d);
			return error;
		}
	}
out_found:
	path->dentry = d;
	path->mnt = walk->path.mnt;
	return 1;
}

void walk_release_path(vfs_path *path, path_walk_state *walk)
{
	dput(path->dentry);
	if (path->mnt != walk->path.mnt)
		mntput(path->mnt);
}

// 0 opened, 1 a final link to follow (in link), or an error.
int path_open_last(path_walk_state *walk, vfs_path *link, filp *file, const open_intent *op,
		   int *opened)
{
	int open_flag = op->open_flag;
	bool will_truncate = open_flag & O_TRUNC;
	bool got_write = false;
	int acc_mode = op->acc_mode;
	vfs_path path;
	int error;

	walk->flags &= ~WALK_PARENT;
	walk->flags |= static_cast<unsigned int>(op->intent);

	if (walk->last_type != COMPONENT_NORMAL) {
		if (walk->last_type == COMPONENT_DOTDOT) {
			error = path_dotdot(walk);
			if (error)
				return error;
		}
		goto finish_open;
	}
	if (!(open_flag & O_CREAT)) {
		if (walk->last.name[walk->last.len])
			walk->flags |= WALK_FOLLOW | WALK_DIRECTORY;
		inode_cache *inode;
		error = path_lookup_fast(walk, &path, &inode);
		if (error == 0)
			goto finish_lookup;
		if (error < 0)
			return error;
	} else {
		if (walk->last.name[walk->last.len])
			return -EISDIR;
	}
	if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
		error = mnt_want_write(walk->path.mnt);
		got_write = !error;
	}
	mutex_lock(&walk->path.dentry->inode->i_mutex);
	error = open_lookup(walk, &path, file, op, got_write, opened);
	mutex_unlock(&walk->path.dentry->inode->i_mutex);
	if (error <= 0)
		goto out;
	if (*opened & 0x1) {
		will_truncate = false;
		acc_mode = ACCESS_OPEN;
		path_to_next(walk, &path);
		walk->inode = path.dentry->inode;
		goto finish_open_created;
	}
	if (got_write) {
		mnt_drop_write(walk->path.mnt);
		got_write = false;
	}
	if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) {
		walk_release_path(&path, walk);
		return -EEXIST;
	}
	error = path_cross_managed(&path, walk->flags);
	if (error < 0) {
		walk_release_path(&path, walk);
		return error;
	}
	if (error)
		walk->flags |= WALK_JUMPED;
	if (d_is_negative(path.dentry)) {
		path_to_next(walk, &path);
		return -ENOENT;
	}
finish_lookup:
	if (d_is_symlink(path.dentry) && ((walk->flags & WALK_FOLLOW) || !(open_flag & O_PATH))) {
		if (!(walk->flags & WALK_FOLLOW)) {
			walk_release_path(&path, walk);
			return -ELOOP;
		}
		*link = path;
		return 1;
	}
	path_to_next(walk, &path);
	walk->inode = walk->path.dentry->inode;
finish_open:
	error = path_walk_complete(walk);
	if (error)
		return error;
	error = -EISDIR;
	if ((open_flag & O_CREAT) && d_is_dir(walk->path.dentry))
		goto out;
	error = -ENOTDIR;
	if ((walk->flags & WALK_DIRECTORY) && !d_can_lookup(walk->path.dentry))
		goto out;
	if (!d_is_reg(walk->path.dentry))
		will_truncate = false;
	if (will_truncate) {
		error = mnt_want_write(walk->path.mnt);
		if (error)
			goto out;
		got_write = true;
	}
finish_open_created:
	error = open_access_check(&walk->path, acc_mode, open_flag);
	if (error)
		goto out;
	error = file_open_at_path(&walk->path, file, get_current()->cred);
	if (error)
		goto out;
	*opened |= 0x2;
	error = open_check_direct(file);
	if (!error && will_truncate)
		error = handle_truncate(file);
out:
	if (got_write)
		mnt_drop_write(walk->path.mnt);
	return error;
}

}  // namespace

namespace {

filp *path_open_walk(int dfd, const char *name, path_walk_state *walk, const open_intent *op,
		     unsigned int flags)
{
	filp *file = filp_alloc_empty();
	if (IS_ERR(file))
		return file;
	file->flags = static_cast<unsigned int>(op->open_flag);
	int opened = 0;
	int error;
	if (file->flags & __O_TMPFILE) {
		error = -EOPNOTSUPP;
		goto out_put;
	}
	error = path_walk_start(dfd, name, flags, walk);
	if (error)
		goto out_cleanup;
	error = path_walk_components(name, walk);
	if (error) {
		path_walk_terminate(walk);
		goto out_cleanup;
	}
	{
		held_link held;
		bool holding = false;
		for (;;) {
			vfs_path link;
			error = path_open_last(walk, &link, file, op, &opened);
			if (holding) {
				link_leave(walk, &held);
				holding = false;
			}
			if (error <= 0)
				break;
			error = link_follow_permitted(&link, walk);
			if (error) {
				walk_release_path(&link, walk);
				break;
			}
			walk->flags |= WALK_PARENT;
			walk->flags &= ~(WALK_OPEN | WALK_CREATE | WALK_EXCL);
			error = link_enter(walk, &link, &held);
			if (error)
				break;
			holding = true;
		}
	}
	path_walk_terminate(walk);
out_cleanup:
	path_walk_cleanup(walk);
out_put:
	if (!(opened & 0x2)) {
		filp_put_unopened(file);
	} else if (error) {
		fput(file);
	}
	if (error == -EOPENSTALE)
		error = -ESTALE;
	if (error)
		return ERR_PTR<filp>(error);
	return file;
}

}  // namespace

filp *path_open_retry(int dfd, pathname_record *name, const open_intent *op)
{
	path_walk_state walk;
	filp *f = path_open_walk(dfd, name->name, &walk, op, op->lookup_flags);
	if (f == ERR_PTR<filp>(-ESTALE))
		f = path_open_walk(dfd, name->name, &walk, op, op->lookup_flags | WALK_REVAL);
	return f;
}

filp *file_open_root_walk(dentry *root, vfs_mount *mnt, const char *name, const open_intent *op)
{
	if (d_is_symlink(root) && (op->intent & WALK_OPEN))
		return ERR_PTR<filp>(-ELOOP);
	path_walk_state walk;
	walk.root.mnt = mnt;
	walk.root.dentry = root;
	filp *f = path_open_walk(-1, name, &walk, op, op->lookup_flags | WALK_ROOT);
	if (f == ERR_PTR<filp>(-ESTALE)) {
		walk.root.mnt = mnt;
		walk.root.dentry = root;
		f = path_open_walk(-1, name, &walk, op, op->lookup_flags | WALK_ROOT | WALK_REVAL);
	}
	return f;
}

long file_open_do(int dfd, user_ptr<const char> filename, int flags, umode_t mode)
{
	open_intent op;
	int err = open_flags_build(flags, mode, &op);
	if (err)
		return err;
	pathname_record *tmp = pathname_from_user(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	int fd = get_unused_fd_flags(flags);
	if (fd >= 0) {
		filp *f = path_open_retry(dfd, tmp, &op);
		if (IS_ERR(f)) {
			put_unused_fd(static_cast<unsigned int>(fd));
			fd = static_cast<int>(PTR_ERR(f));
		} else {
			vfs_notify_open(f);
			fd_install(static_cast<unsigned int>(fd), f);
		}
	}
	pathname_put(tmp);
	fput_run_task_deferred();
	return fd;
}

filp *filp_open_name(pathname_record *name, int flags, umode_t mode)
{
	open_intent op;
	int err = open_flags_build(flags, mode, &op);
	if (err)
		return ERR_PTR<filp>(err);
	return path_open_retry(AT_FDCWD, name, &op);
}

filp *filp_open(const char *filename, int flags, umode_t mode)
{
	pathname_record *name = pathname_from_kernel_string(filename);
	if (IS_ERR(name))
		return ERR_PTR<filp>(PTR_ERR(name));
	filp *f = filp_open_name(name, flags, mode);
	pathname_put(name);
	return f;
}

filp *file_open_root(dentry *root, vfs_mount *mnt, const char *filename, int flags)
{
	if (flags & O_CREAT)
		return ERR_PTR<filp>(-EINVAL);
	open_intent op;
	int err = open_flags_build(flags, 0, &op);
	if (err)
		return ERR_PTR<filp>(err);
	return file_open_root_walk(root, mnt, filename, &op);
}

int filp_close(filp *file, files_cache *owner)
{
	if (!atomic_read(&file->count)) {
		printk(KERN_ERR "VFS: Close: file count is 0\n");
		return 0;
	}
	int retval = 0;
	if (file->ops && file->ops->flush)
		retval = file->ops->flush(file, owner);
	if (!(file->mode & FMODE_PATH))
		locks_remove_posix(file, owner);
	fput(file);
	return retval;
}

long syscall_open(user_ptr<const char> path, int flags, umode_t mode)
{
	return file_open_do(AT_FDCWD, path, flags, mode);
}

long syscall_openat(int dfd, user_ptr<const char> path, int flags, umode_t mode)
{
	return file_open_do(dfd, path, flags, mode);
}

long syscall_creat(user_ptr<const char> path, umode_t mode)
{
	return file_open_do(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

long syscall_vhangup()
{
	if (!vfs_capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_hangup_current_terminal();
	return 0;
}

}  // namespace quarn
