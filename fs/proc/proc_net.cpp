// /proc/net: the root link "net" -> "self/net", and the sequence-file
// openers of network files, which hand the namespace to the file.
#include "errno.h"
#include "internal.h"

namespace quarn {

namespace {

void *net_of(const inode_cache *inode) { return proc_get_parent_data(inode); }

}  // namespace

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
