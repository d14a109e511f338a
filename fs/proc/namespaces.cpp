// /proc/<pid>/ns: one link per namespace type of the process, reading
// "type:[inode]" and leading into the namespace file system.
#include "../internal.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "nsproxy.h"
#include "string.h"
#include "task.h"

namespace quarn {

namespace {

const proc_ns_operations *const ns_entries[] = {
	&mntns_operations_table,
};

constexpr unsigned int NS_ENTRIES = sizeof(ns_entries) / sizeof(ns_entries[0]);

const char *proc_ns_link_follow(dentry *entry, path_walk_state *walk)
{
	inode_cache *inode = entry->inode;
	task_struct *task = get_proc_task(inode);
	if (!task)
		return ERR_PTR<const char>(-EACCES);
	int error = -EACCES;
	if (proc_ptrace_may_access(task, PTRACE_MODE_READ)) {
		vfs_path path;
		error = nsfs_path_for_namespace(&path, task, PROC_I(inode)->ns_ops);
		if (!error)
			namei_jump_to_path(walk, &path);
	}
	put_task_struct(task);
	return error ? ERR_PTR<const char>(error) : nullptr;
}

int proc_ns_link_readlink(dentry *entry, user_ptr<char> buffer, int buflen)
{
	inode_cache *inode = entry->inode;
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -EACCES;
	int res = -EACCES;
	if (proc_ptrace_may_access(task, PTRACE_MODE_READ)) {
		char name[50];
		res = nsfs_format_link_name(name, sizeof(name), task, PROC_I(inode)->ns_ops);
		if (res >= 0)
			res = readlink_copy(buffer, buflen, name);
	}
	put_task_struct(task);
	return res;
}

const inode_ops proc_ns_link_inode_ops = {
	.follow_link = proc_ns_link_follow,
	.readlink = proc_ns_link_readlink,
	.setattr = proc_pid_setattr,
};

int proc_ns_link_instantiate(inode_cache *dir, dentry *entry, task_struct *task, const void *ptr)
{
	inode_cache *inode = proc_pid_new_inode(dir->sb, task);
	if (!inode)
		return -ENOENT;
	inode->mode = S_IFLNK | 0777;
	inode->ops = &proc_ns_link_inode_ops;
	PROC_I(inode)->ns_ops = static_cast<const proc_ns_operations *>(ptr);
	d_set_d_op(entry, &proc_pid_dentry_ops);
	d_add(entry, inode);
	return proc_pid_dentry_revalidate(entry, 0) ? 0 : -ENOENT;
}

int proc_ns_dir_iterate(filp *file, dir_walk_context *ctx)
{
	task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (dir_emit_dots(file, ctx)) {
		for (unsigned int i = static_cast<unsigned int>(ctx->pos - 2); i < NS_ENTRIES; i++, ctx->pos++) {
			const proc_ns_operations *ops = ns_entries[i];
			if (!ops)
				continue;
			if (!proc_fill_dir_cache(file, ctx, ops->name, static_cast<int>(strlen(ops->name)),
						 proc_ns_link_instantiate, task, ops))
				break;
		}
	}
	put_task_struct(task);
	return 0;
}

dentry *proc_ns_directory_lookup(inode_cache *dir, dentry *entry, unsigned int)
{
	task_struct *task = get_proc_task(dir);
	if (!task)
		return ERR_PTR<dentry>(-ENOENT);
	int error = -ENOENT;
	for (const proc_ns_operations *ops : ns_entries) {
		if (ops && strlen(ops->name) == entry->name_len && !memcmp(ops->name, entry->name, entry->name_len)) {
			error = proc_ns_link_instantiate(dir, entry, task, ops);
			break;
		}
	}
	put_task_struct(task);
	return error ? ERR_PTR<dentry>(error) : nullptr;
}

}  // namespace

const inode_ops proc_ns_dir_inode_ops = {
	.lookup = proc_ns_directory_lookup,
	.setattr = proc_pid_setattr,
	.getattr = proc_pid_getattr,
};

const file_ops proc_ns_dir_file_ops = {
	.read = generic_read_dir,
	.iterate = proc_ns_dir_iterate,
};

}  // namespace quarn
