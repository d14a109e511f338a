// devpts: one character-device node per open Unix98 pseudo-terminal
// slave, named by its index. There is one instance, made by an internal
// mount at boot; every user mount shows it and applies its options to
// it. The pty indices and the system-wide limits live here too.
#include "cred.h"
#include "devpts_fs.h"
#include "err.h"
#include "errno.h"
#include "fsnotify.h"
#include "idr.h"
#include "init.h"
#include "libfs.h"
#include "mutex.h"
#include "parser.h"
#include "printk.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "sysctl.h"
#include "timekeeping.h"
#include "vfs.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// Allocates pty indices and turns each into a device node in the root of a single shared
// superblock. devpts_init registers the filesystem and mounts it internally; the functions for
// index and node creation reach the instance through that mount. An index is reserved with
// devpts_alloc_index, shown by devpts_create_pty_node, hidden by devpts_remove_pty_node and given
// back with devpts_release_index. Mount options live in the superblock's private data and are read
// when a node is created.
constexpr int PTY_DEFAULT_MAX_INDEX = 0x100000;
constexpr umode_t DEVPTS_DEFAULT_MODE = 0600;

struct devpts_mount_opts {
	// Tells whether uid was given as an option. A plain uid of 0 could not say so, since 0 is
	// itself a valid owner.
	int setuid;
	int setgid;
	u32 uid;
	u32 gid;
	umode_t mode;
	int max;
};

struct devpts_instance_info {
	ida_allocator allocated_ptys;
	devpts_mount_opts mount_opts;
};

int pty_limit = 4096;
int pty_reserve = 1024;
int pty_count;
int pty_limit_min;
int pty_limit_max = 0x7fffffff;
int pty_reserve_max = 0x7fffffff;

// Covers the index allocator together with pty_count, so the limit test and the increment act as
// one step.
DEFINE_MUTEX(allocated_ptys_lock);
vfs_mount *devpts_mnt;
sysctl_table_header *pty_table_header;

sysctl_table_entry pty_table[] = {
	{"max", &pty_limit, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &pty_limit_min, &pty_limit_max},
	{"reserve", &pty_reserve, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &pty_limit_min,
	 &pty_reserve_max},
	{"nr", &pty_count, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};

devpts_instance_info *devpts_sb_info(const super_block *sb)
{
	return static_cast<devpts_instance_info *>(sb->s_fs_info);
}

// Usable only once devpts_init has succeeded, because devpts_mnt is null before that and after a
// failed mount.
devpts_instance_info *devpts_instance() { return devpts_sb_info(devpts_mnt->mnt_sb); }

inode_timespec devpts_time_now()
{
	timespec now = current_kernel_time();
	return {static_cast<s32>(now.tv_sec), static_cast<s32>(now.tv_nsec)};
}

void devpts_default_options(devpts_mount_opts *opts)
{
	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = 0;
	opts->gid = 0;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->max = PTY_DEFAULT_MAX_INDEX;
}

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

const match_table_entry devpts_tokens[] = {
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_mode, "mode=%o"},
	{Opt_err, nullptr},
};

// A remount starts from the defaults; options before a failure stay.
int devpts_parse_options(const char *data, devpts_mount_opts *opts)
{
	devpts_default_options(opts);
	if (!data)
		return 0;
	// strsep writes into the string and moves cursor along, so it works on a copy, and copy itself
	// is kept for kfree.
	char *copy = kstrdup(data, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	int err = 0;
	char *cursor = copy;
	for (char *p; !err && (p = strsep(&cursor, ","));) {
		// Doubled or trailing commas yield empty tokens, which are ignored.
		if (!*p)
			continue;
		match_substring args[MAX_OPT_ARGS];
		int option;
		switch (match_token(p, devpts_tokens, args)) {
		case Opt_uid:
			// An id of -1 maps to no user.
			if (match_int(&args[0], &option) || static_cast<u32>(option) == INVALID_UID) {
				err = -EINVAL;
				break;
			}
			opts->uid = static_cast<u32>(option);
			opts->setuid = 1;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option) || static_cast<u32>(option) == INVALID_UID) {
				err = -EINVAL;
				break;
			}
			opts->gid = static_cast<u32>(option);
			opts->setgid = 1;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option)) {
				err = -EINVAL;
				break;
			}
			// Only permission bits survive, so an option cannot alter the file type that is added
			// at node creation. For "gid=5,mode=620" the result is gid 5, setgid 1 and mode 0620,
			// with uid still unset.
			opts->mode = static_cast<umode_t>(option & S_IALLUGO);
			break;
		default:
			printk(KERN_ERR "devpts: called with bogus options\n");
			err = -EINVAL;
			break;
		}
	}
	kfree(copy);
	return err;
}

int devpts_sb_remount(super_block *sb, int *, char *data)
{
	sync_filesystem(sb);
	// Writes straight into the live options. Nodes that exist keep their owner and mode; those
	// created later get the new values.
	return devpts_parse_options(data, &devpts_sb_info(sb)->mount_opts);
}

int devpts_sb_show_options(seq_file *m, dentry *root)
{
	const devpts_mount_opts *opts = &devpts_sb_info(root->sb)->mount_opts;
	// An owner that was not set is left out, since nodes then belong to whoever opens the pty.
	if (opts->setuid)
		seq_printf(m, ",uid=%u", from_kuid_munged(opts->uid));
	if (opts->setgid)
		seq_printf(m, ",gid=%u", from_kgid_munged(opts->gid));
	seq_printf(m, ",mode=%03o", opts->mode);
	return 0;
}

const super_block_ops devpts_super_ops = {
	.statfs = simple_statfs,
	.remount = devpts_sb_remount,
	.show_options = devpts_sb_show_options,
};

int devpts_sb_fill(super_block *sb, void *, int)
{
	sb->s_blocksize = 1024;
	sb->s_blocksize_bits = 10;
	sb->s_magic = DEVPTS_SUPER_MAGIC;
	sb->s_op = &devpts_super_ops;
	sb->s_time_gran = 1;
	devpts_instance_info *fsi = static_cast<devpts_instance_info *>(kzalloc(sizeof(*fsi), GFP_KERNEL));
	if (!fsi)
		return -ENOMEM;
	ida_init(&fsi->allocated_ptys);
	devpts_default_options(&fsi->mount_opts);
	// Attached before the root is made, so that devpts_sb_kill can find and free it if a later
	// step fails.
	sb->s_fs_info = fsi;

	inode_cache *inode = new_inode(sb);
	if (inode) {
		inode->ino = 1;
		inode->atime = inode->mtime = inode->ctime = devpts_time_now();
		inode->mode = S_IFDIR | 0755;
		inode->ops = &simple_dir_inode_operations;
		inode->fops = &simple_dir_operations;
		set_nlink(inode, 2);
		sb->s_root = d_make_root(inode);
	}
	// Catches both failures at once: no inode, or d_make_root returning null, in which case it has
	// already dropped the inode.
	if (!sb->s_root) {
		printk(KERN_ERR "devpts: get root dentry failed\n");
		return -ENOMEM;
	}
	return 0;
}

dentry *devpts_fs_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	return mount_single(type, flags, data, devpts_sb_fill);
}

void devpts_sb_kill(super_block *sb)
{
	devpts_instance_info *fsi = devpts_sb_info(sb);
	// Null when filling the superblock failed before the private data was attached.
	if (fsi) {
		ida_destroy(&fsi->allocated_ptys);
		kfree(fsi);
		sb->s_fs_info = nullptr;
	}
	kill_litter_super(sb);
}

fs_type_entry devpts_fs_type_entry = {
	.name = "devpts",
	.fs_flags = 0,
	.mount = devpts_fs_mount,
	.kill_sb = devpts_sb_kill,
};

int devpts_init()
{
	int err = register_filesystem(&devpts_fs_type_entry);
	if (err)
		return err;
	pty_table_header = register_sysctl("kernel/pty", pty_table);
	devpts_mnt = kern_mount(&devpts_fs_type_entry);
	if (IS_ERR(devpts_mnt)) {
		err = static_cast<int>(PTR_ERR(devpts_mnt));
		devpts_mnt = nullptr;
		// Undoes the registrations made above and clears the pointers, so that no stale mount or
		// table header is left behind.
		unregister_filesystem(&devpts_fs_type_entry);
		unregister_sysctl_table(pty_table_header);
		pty_table_header = nullptr;
		return err;
	}
	return 0;
}
device_initcall(devpts_init);

}  // namespace

int devpts_alloc_index(inode_cache *)
{
	devpts_instance_info *fsi = devpts_instance();
	int index;
	for (;;) {
		// Memory is set aside before the mutex is taken, as this allocation may sleep. ida_get_new
		// then draws on it under the lock.
		if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
			return -ENOMEM;
		mutex_lock(&allocated_ptys_lock);
		// No new-instance mounts here: the reserve never applies.
		if (pty_count >= pty_limit) {
			mutex_unlock(&allocated_ptys_lock);
			return -ENOSPC;
		}
		int err = ida_get_new(&fsi->allocated_ptys, &index);
		// Another task used up the reserve in between, so the lock is released and the reserve
		// filled again.
		if (err == -EAGAIN) {
			mutex_unlock(&allocated_ptys_lock);
			continue;
		}
		if (err) {
			mutex_unlock(&allocated_ptys_lock);
			return -EIO;
		}
		// Leaves the loop with the mutex still held; both exits below must release it.
		break;
	}
	if (index >= fsi->mount_opts.max) {
		// The index was already taken, so it is returned; pty_count has not been raised yet and
		// needs no correction.
		ida_remove(&fsi->allocated_ptys, index);
		mutex_unlock(&allocated_ptys_lock);
		return -ENOSPC;
	}
	pty_count++;
	mutex_unlock(&allocated_ptys_lock);
	return index;
}

void devpts_release_index(inode_cache *, int index)
{
	devpts_instance_info *fsi = devpts_instance();
	mutex_lock(&allocated_ptys_lock);
	// Each successful allocation must be matched by one call here, as a second one would lower
	// pty_count below the real number in use.
	ida_remove(&fsi->allocated_ptys, index);
	pty_count--;
	mutex_unlock(&allocated_ptys_lock);
}

inode_cache *devpts_create_pty_node(inode_cache *, u32 device, int index, void *priv)
{
	super_block *sb = devpts_mnt->mnt_sb;
	dentry *root = sb->s_root;
	const devpts_mount_opts *opts = &devpts_sb_info(sb)->mount_opts;
	inode_cache *inode = new_inode(sb);
	if (!inode)
		return ERR_PTR<inode_cache>(-ENOMEM);
	// Offset by 3 to stay clear of the root's inode number 1: index 0 gets inode 3.
	inode->ino = static_cast<unsigned long>(index) + 3;
	// Without a mount option the node belongs to the task that is creating it.
	inode->uid = opts->setuid ? opts->uid : current_fsuid();
	inode->gid = opts->setgid ? opts->gid : current_fsgid();
	inode->atime = inode->mtime = inode->ctime = devpts_time_now();
	init_special_inode(inode, S_IFCHR | opts->mode, device);
	inode->private_data = priv;

	char name[16];
	snprintf(name, sizeof(name), "%d", index);
	mutex_lock(&root->inode->i_mutex);
	dentry *entry = d_alloc_name(root, name);
	if (entry) {
		// The reference from d_alloc_name is deliberately not dropped. It pins the entry, and
		// thereby the node, until devpts_remove_pty_node.
		d_add(entry, inode);
		fsnotify(root->inode, FS_CREATE, inode, FSNOTIFY_EVENT_INODE, entry->name, 0);
	} else {
		iput(inode);
		inode = ERR_PTR<inode_cache>(-ENOMEM);
	}
	mutex_unlock(&root->inode->i_mutex);
	return inode;
}

void *devpts_get_pty_private(inode_cache *pty_inode)
{
	dentry *entry = d_find_alias(pty_inode);
	if (!entry)
		return nullptr;
	void *priv = nullptr;
	// The inode may be a device node on some other filesystem, where private_data would not be a
	// pty's, so the magic number is checked first.
	if (entry->sb->s_magic == DEVPTS_SUPER_MAGIC)
		priv = pty_inode->private_data;
	dput(entry);
	return priv;
}

void devpts_remove_pty_node(inode_cache *pty_inode)
{
	dentry *root = pty_inode->sb->s_root;
	mutex_lock(&root->inode->i_mutex);
	dentry *entry = d_find_alias(pty_inode);
	if (entry) {
		drop_nlink(pty_inode);
		// The creation reference and the one from d_find_alias make the count at least 2, so
		// d_delete unhashes the entry instead of turning it into a cached miss.
		d_delete(entry);
		dput(entry);  // the reference held since the node was made
	}
	mutex_unlock(&root->inode->i_mutex);
	// Typically the last reference. The entry is unhashed by now, so dput destroys it and drops
	// its inode, here outside the directory mutex.
	if (entry)
		dput(entry);  // d_find_alias's
}

}  // namespace quarn
