// The option text a superblock was filled with, kept for the mount tables
// (which show it as it was given).
#include "seq_file.h"
#include "slab.h"
#include "vfs.h"

namespace quarn {

void save_mount_options(super_block *sb, const char *options)
{
	kfree(sb->s_options);
	sb->s_options = options ? kstrdup(options, GFP_KERNEL) : nullptr;
}

int generic_show_options(seq_file_state *m, dentry *root)
{
	const char *options = root->sb->s_options;
	if (options && options[0]) {
		seq_putc(m, ',');
		seq_escape(m, options, " \t\n\\");
	}
	return 0;
}

}  // namespace quarn
