// The option text a superblock was mounted with, kept for the mount
// tables: file systems that show their options as they were given save
// the text at mount time and let generic_show_options print it.
#include "rcupdate.h"
#include "seq_file.h"
#include "slab.h"
#include "vfs.h"

namespace quarn {

int generic_show_options(seq_file_state *m, dentry *root)
{
	// Readers may meet a replacement in progress: the old text is freed
	// only after a grace period.
	const char *options = __atomic_load_n(&root->sb->s_options, __ATOMIC_ACQUIRE);
	if (options && options[0]) {
		seq_putc(m, ',');
		seq_escape(m, options, " \t\n\\");
	}
	return 0;
}

void replace_mount_options(super_block *sb, char *options)
{
	char *old = sb->s_options;
	__atomic_store_n(&sb->s_options, options, __ATOMIC_RELEASE);
	if (old) {
		synchronize_rcu();
		kfree(old);
	}
}

void save_mount_options(super_block *sb, const char *options)
{
	// A failed copy leaves no saved text; the mount goes on.
	replace_mount_options(sb, options ? kstrdup(options, GFP_KERNEL) : nullptr);
}

}  // namespace quarn
