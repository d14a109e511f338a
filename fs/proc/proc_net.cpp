// /proc/net: the root link "net" -> "self/net", the "net" directory of
// the network namespace (with its "stat" directory) that /proc/<pid>/net
// shows, and the sequence-file openers of network files, which hand the
// namespace to the file.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "net_namespace.h"
#include "nsproxy.h"
#include "slab.h"
#include "string.h"
#include "task.h"

namespace quarn {

namespace {

void *net_of(const inode_cache *inode) { return proc_get_parent_data(inode); }

// The "net" directory of the network namespace the inode's task uses;
// none once the task has left its namespaces.
proc_entry *task_net_dir(const inode_cache *inode)
{
	task_struct *task = get_proc_task(inode);
	if (!task)
		return nullptr;
	nsproxy *proxy = task->nsproxy;
	proc_entry *de = proxy && proxy->net_ns ? proxy->net_ns->proc_dir : nullptr;
	put_task_struct(task);
	return de;
}

// A namespace's "net" directory is in no parent's list: the tasks'
// "net" entries lead to it. Its files find the namespace as its data.
int proc_net_ns_init(net *ns)
{
	auto *netd = static_cast<proc_entry *>(kzalloc(sizeof(proc_entry) + 4, GFP_KERNEL));
	if (!netd)
		return -ENOMEM;
	char *name = reinterpret_cast<char *>(netd + 1);
	memcpy(name, "net", 4);
	netd->name = name;
	netd->namelen = 3;
	netd->mode = S_IFDIR | 0555;
	netd->nlink = 2;
	netd->parent = &proc_root_entry;
	netd->data = ns;
	netd->proc_iops = &proc_dir_entry_inode_ops;
	netd->proc_fops = &proc_dir_entry_file_ops;
	atomic_set(&netd->count, 1);
	INIT_LIST_HEAD(&netd->pde_openers);
	proc_entry *stat = proc_mkdir_data("stat", 0, netd, ns);
	if (!stat) {
		kfree(netd);
		return -ENOMEM;
	}
	ns->proc_dir = netd;
	ns->proc_net_stat = stat;
	return 0;
}

void proc_net_ns_exit(net *ns)
{
	remove_proc_entry("stat", ns->proc_dir);
	kfree(ns->proc_dir);
	ns->proc_dir = ns->proc_net_stat = nullptr;
}

pernet_ops proc_net_ns_ops = {{}, proc_net_ns_init, proc_net_ns_exit, nullptr, nullptr, 0};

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

int proc_net_init()
{
	proc_symlink("net", nullptr, "self/net");
	return register_pernet_subsys(&proc_net_ns_ops);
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
