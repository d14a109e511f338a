// /proc/<pid>/fd and /proc/<pid>/fdinfo: one link per open descriptor,
// leading to the open file's path, and one text file per descriptor with
// its position, flags and mount id.
#include "../internal.h"
#include "err.h"
#include "errno.h"
#include "locks.h"
#include "cred.h"
#include "internal.h"
#include "pid.h"
#include "rcupdate.h"
#include "task.h"
#include "vsprintf.h"

namespace quarn {

namespace {

constexpr int PROC_NUMBUF = 13;

extern const file_ops proc_fdinfo_file_ops;
extern const dentry_ops proc_fd_dentry_ops;

// The file at fd in the task's table with a reference, or null; the
// close-on-exec bit in *cloexec.
filp *task_fd_file(task_struct *task, unsigned int fd, bool *cloexec)
{
	files_cache *files = open_files_get_for_task(task);
	if (!files)
		return nullptr;
	filp *file = nullptr;
	rcu_read_lock();
	fd_table *fdt = files->fdt;
	if (fd < fdt->max_fds) {
		file = fdt->fd[fd];
		if (file) {
			get_file(file);
			if (cloexec)
				*cloexec = test_bit(fd, fdt->close_on_exec);
		}
	}
	rcu_read_unlock();
	open_files_put(files);
	return file;
}

int proc_fd_dentry_revalidate(dentry *entry, unsigned int flags)
{
	if (flags & WALK_LOCKLESS)
		return -ECHILD;
	inode_cache *inode = entry->inode;
	task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	filp *file = task_fd_file(task, static_cast<unsigned int>(PROC_I(inode)->fd), nullptr);
	int valid = 0;
	if (file) {
		u32 mode = file->mode;
		fput(file);
		u32 uid = 0, gid = 0;
		if (task_dumpable(task)) {
			rcu_read_lock();
			uid = task->real_cred->euid;
			gid = task->real_cred->egid;
			rcu_read_unlock();
		}
		inode->uid = uid;
		inode->gid = gid;
		if (S_ISLNK(inode->mode)) {
			umode_t m = S_IFLNK;
			if (mode & FMODE_READ)
				m |= 0500;
			if (mode & FMODE_WRITE)
				m |= 0300;
			inode->mode = m;
		}
		valid = 1;
	}
	put_task_struct(task);
	return valid;
}

int proc_fd_link_resolve(dentry *entry, vfs_path *path)
{
	task_struct *task = get_proc_task(entry->inode);
	if (!task)
		return -ENOENT;
	filp *file = task_fd_file(task, static_cast<unsigned int>(PROC_I(entry->inode)->fd), nullptr);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	*path = file->path;
	path_get(path);
	fput(file);
	return 0;
}

int fd_instantiate(inode_cache *dir, dentry *entry, task_struct *task, const void *ptr, bool link)
{
	inode_cache *inode = proc_pid_new_inode(dir->sb, task);
	if (!inode)
		return -ENOENT;
	proc_inode_cache *ei = PROC_I(inode);
	ei->fd = static_cast<int>(reinterpret_cast<uintptr_t>(ptr));
	if (link) {
		inode->mode = S_IFLNK;
		inode->ops = &proc_pid_link_inode_ops;
		inode->size = 64;
		ei->op.proc_get_link = proc_fd_link_resolve;
	} else {
		inode->mode = S_IFREG | 0400;
		inode->fops = &proc_fdinfo_file_ops;
	}
	d_set_d_op(entry, &proc_fd_dentry_ops);
	d_add(entry, inode);
	return proc_fd_dentry_revalidate(entry, 0) ? 0 : -ENOENT;
}

int proc_fd_link_instantiate(inode_cache *dir, dentry *entry, task_struct *task, const void *ptr)
{
	return fd_instantiate(dir, entry, task, ptr, true);
}

int proc_fdinfo_file_instantiate(inode_cache *dir, dentry *entry, task_struct *task, const void *ptr)
{
	return fd_instantiate(dir, entry, task, ptr, false);
}

dentry *proc_fd_lookup_common(inode_cache *dir, dentry *entry, proc_instantiate_fn instantiate)
{
	task_struct *task = get_proc_task(dir);
	if (!task)
		return ERR_PTR<dentry>(-ENOENT);
	int result = -ENOENT;
	unsigned int fd = proc_name_to_number(entry->name, entry->name_len);
	if (fd != ~0u)
		result = instantiate(dir, entry, task, reinterpret_cast<const void *>(static_cast<uintptr_t>(fd)));
	put_task_struct(task);
	return result ? ERR_PTR<dentry>(result) : nullptr;
}

int proc_fd_iterate_common(filp *file, dir_walk_context *ctx, proc_instantiate_fn instantiate)
{
	task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		goto out;
	{
		files_cache *files = open_files_get_for_task(task);
		if (!files)
			goto out;
		for (unsigned int fd = static_cast<unsigned int>(ctx->pos - 2); fd < files->fdt->max_fds;
		     fd++, ctx->pos++) {
			// The table may grow or shrink while an emit sleeps: its
			// size is read again each round.
			if (!files->fdt->fd[fd])
				continue;
			char name[PROC_NUMBUF];
			int len = snprintf(name, sizeof(name), "%u", fd);
			if (!proc_fill_dir_cache(file, ctx, name, len, instantiate, task,
						 reinterpret_cast<const void *>(static_cast<uintptr_t>(fd))))
				break;
		}
		open_files_put(files);
	}
out:
	put_task_struct(task);
	return 0;
}

dentry *proc_fd_lookup(inode_cache *dir, dentry *entry, unsigned int)
{
	return proc_fd_lookup_common(dir, entry, proc_fd_link_instantiate);
}

int proc_fd_iterate(filp *file, dir_walk_context *ctx)
{
	return proc_fd_iterate_common(file, ctx, proc_fd_link_instantiate);
}

dentry *proc_fdinfo_lookup(inode_cache *dir, dentry *entry, unsigned int)
{
	return proc_fd_lookup_common(dir, entry, proc_fdinfo_file_instantiate);
}

int proc_fdinfo_iterate(filp *file, dir_walk_context *ctx)
{
	return proc_fd_iterate_common(file, ctx, proc_fdinfo_file_instantiate);
}

// A process may always look into its own fd directory.
int proc_fd_dir_permission(inode_cache *inode, int mask)
{
	int rv = generic_permission(inode, mask);
	if (rv == 0)
		return 0;
	rcu_read_lock();
	if (task_tgid(get_current()) == proc_pid(inode))
		rv = 0;
	rcu_read_unlock();
	return rv;
}

int proc_fdinfo_show(seq_file *m, void *)
{
	inode_cache *inode = static_cast<inode_cache *>(m->private_data);
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	bool cloexec = false;
	filp *file = task_fd_file(task, static_cast<unsigned int>(PROC_I(inode)->fd), &cloexec);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	unsigned int flags = file->flags;
	if (cloexec)
		flags |= O_CLOEXEC;
	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", static_cast<long long>(file->pos), flags,
		   real_mount(file->path.mnt)->mnt_id);
	locks_print_for_fdinfo(m, file);
	if (!seq_has_overflowed(m) && file->ops && file->ops->fdinfo_show)
		file->ops->fdinfo_show(m, file);
	fput(file);
	return 0;
}

int proc_fdinfo_open(inode_cache *inode, filp *file) { return single_open(file, proc_fdinfo_show, inode); }

const file_ops proc_fdinfo_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_fdinfo_open,
	.release = single_release,
};

const dentry_ops proc_fd_dentry_ops = {
	.revalidate = proc_fd_dentry_revalidate,
	.delete_when_unused = proc_pid_dentry_delete_when_unused,
};

}  // namespace

const inode_ops proc_fd_dir_inode_ops = {
	.lookup = proc_fd_lookup,
	.permission = proc_fd_dir_permission,
	.setattr = proc_pid_setattr,
};

const file_ops proc_fd_dir_file_ops = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_fd_iterate,
};

const inode_ops proc_fdinfo_dir_inode_ops = {
	.lookup = proc_fdinfo_lookup,
	.setattr = proc_pid_setattr,
};

const file_ops proc_fdinfo_dir_file_ops = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_fdinfo_iterate,
};

}  // namespace quarn
