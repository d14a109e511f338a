// Truncation of a file to a length through the attribute-change core:
// the size, the times the caller names, the set-id bits a change of
// content clears.
#include "errno.h"
#include "vfs.h"

namespace quarn {

int file_truncate_to(dentry *entry, loff_t length, unsigned int time_attrs, filp *file)
{
	if (length < 0)
		return -EINVAL;
	attr_change_request attr = {};
	attr.size = length;
	attr.valid = ATTR_SIZE | time_attrs;
	if (file) {
		attr.file = file;
		attr.valid |= ATTR_FILE;
	}
	int kill = should_remove_suid(entry);
	if (kill)
		attr.valid |= static_cast<unsigned int>(kill) | ATTR_FORCE;
	inode_cache *inode = entry->inode;
	mutex_lock(&inode->i_mutex);
	int ret = notify_change(entry, &attr, nullptr);
	mutex_unlock(&inode->i_mutex);
	return ret;
}

}  // namespace quarn
