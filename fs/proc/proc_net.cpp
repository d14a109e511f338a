// /proc/net: the root link "net" -> "self/net", and the sequence-file
// openers of network files, which hand the namespace to the file.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "task.h"

namespace quarn {

namespace {

void *net_of(const inode_cache *inode) { return proc_get_parent_data(inode); }

// The "net" directory of the network namespace the inode's task uses.
// The network namespace record keeps it; until that record exists no
// task has one.
proc_entry *task_net_dir(const inode_cache *inode)
{
	task_struct *task = get_proc_task(inode);
	if (!task)
		return nullptr;
	put_task_struct(task);
	return nullptr;
}

dentry *proc_net_dir_lookup(inode_cache *dir, dentry *entry, unsigned int)
{
	proc_entry *de = task_net_dir(dir);
	if (!de)
		return ERR_PTR<dentry>(-ENOENT);
	return proc_entry_lookup_in(de, dir, entry);
}

int proc_net_dir_iterate(filp *file, dir_walk_context *ctx)
{
	proc_entry *de = task_net_dir(file_inode(file));
	if (!de)
		return -EINVAL;
	return proc_entry_iterate_from(de, file, ctx);
}

int proc_net_dir_getattr(vfs_mount *, dentry *entry, void *arg)
{
	file_attributes *stat = static_cast<file_attributes *>(arg);
	generic_fillattr(entry->inode, stat);
	proc_entry *de = task_net_dir(entry->inode);
	if (de)
		stat->nlink = de->nlink;
	return 0;
}

}  // namespace

const inode_ops proc_net_dir_inode_ops = {
	.lookup = proc_net_dir_lookup,
	.getattr = proc_net_dir_getattr,
};

const file_ops proc_net_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_net_dir_iterate,
};

int proc_net_link_init()
{
	proc_symlink("net", nullptr, "self/net");
	return 0;
}

int seq_open_net(inode_cache *inode, filp *file, const seq_iter_ops *ops, int size)
{
	if (!net_of(inode))
		return -ENXIO;
	return seq_open_private(file, ops, size);
}

int single_open_net(inode_cache *inode, filp *file, int (*show)(seq_file *, void *))
{
	void *net = net_of(inode);
	if (!net)
		return -ENXIO;
	return single_open(file, show, net);
}

int seq_release_net(inode_cache *inode, filp *file) { return seq_release_private(inode, file); }

int single_release_net(inode_cache *inode, filp *file) { return single_release(inode, file); }

}  // namespace quarn
