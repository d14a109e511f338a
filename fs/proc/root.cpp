// The proc file system type: one superblock per pid namespace, shared by
// every mount of that namespace, its "gid=" and "hidepid=" options, the
// root directory (registry entries, then "self", "thread-self" and the
// processes) and the boot-time set-up of /proc.
#include "capability.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "parser.h"
#include "pid.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "sysctl.h"
#include "task.h"

namespace quarn {

namespace {

int proc_sb_test(super_block *sb, void *data) { return sb->s_fs_info == data; }

int proc_sb_set(super_block *sb, void *data)
{
	sb->s_fs_info = data;
	return set_anon_super(sb, nullptr);
}

enum { Opt_gid, Opt_hidepid, Opt_err };

const match_table_entry proc_mount_tokens[] = {
	{Opt_gid, "gid=%u"},
	{Opt_hidepid, "hidepid=%u"},
	{Opt_err, nullptr},
};

// Options change the state of the namespace, so every mount of it sees
// them; pieces before a failure stay applied.
bool proc_parse_mount_options(const char *options, pid_namespace *ns)
{
	if (!options)
		return true;
	char *copy = kstrdup(options, GFP_KERNEL);
	if (!copy)
		return false;
	bool ok = true;
	char *cursor = copy;
	for (char *p; ok && (p = strsep(&cursor, ","));) {
		if (!*p)
			continue;
		match_substring args[MAX_OPT_ARGS];
		int option;
		switch (match_token(p, proc_mount_tokens, args)) {
		case Opt_gid:
			if (match_int(&args[0], &option)) {
				ok = false;
				break;
			}
			ns->pid_gid = static_cast<u32>(option);
			break;
		case Opt_hidepid:
			if (match_int(&args[0], &option)) {
				ok = false;
				break;
			}
			if (option < 0 || option > 2) {
				printk(KERN_ERR "proc: hidepid value must be between 0 and 2.\n");
				ok = false;
				break;
			}
			ns->hide_pid = option;
			break;
		default:
			// A known option with a value that is not a number fails
			// without a message.
			if (strncmp(p, "gid=", 4) && strncmp(p, "hidepid=", 8))
				printk(KERN_ERR "proc: unrecognized mount option \"%s\" or missing value\n", p);
			ok = false;
			break;
		}
	}
	kfree(copy);
	return ok;
}

dentry *proc_fs_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	pid_namespace *ns;
	const char *options = nullptr;
	if (flags & MS_KERNMOUNT) {
		ns = static_cast<pid_namespace *>(data);
	} else {
		ns = task_active_pid_ns(get_current());
		options = static_cast<const char *>(data);
		if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
			return ERR_PTR<dentry>(-EPERM);
	}
	super_block *sb = sget(type, proc_sb_test, proc_sb_set, flags, ns);
	if (IS_ERR(sb))
		return ERR_PTR<dentry>(PTR_ERR(sb));
	if (!proc_parse_mount_options(options, ns)) {
		deactivate_locked_super(sb);
		return ERR_PTR<dentry>(-EINVAL);
	}
	if (!sb->s_root) {
		int err = proc_fill_super(sb);
		if (err) {
			deactivate_locked_super(sb);
			return ERR_PTR<dentry>(err);
		}
		sb->s_flags |= MS_ACTIVE;
	}
	return dget(sb->s_root);
}

void proc_sb_kill(super_block *sb)
{
	pid_namespace *ns = proc_sb_namespace(sb);
	if (ns->proc_self) {
		dput(ns->proc_self);
		ns->proc_self = nullptr;
	}
	if (ns->proc_thread_self) {
		dput(ns->proc_thread_self);
		ns->proc_thread_self = nullptr;
	}
	kill_anon_super(sb);
}

// --- The root directory ---------------------------------------------

dentry *proc_root_dir_lookup(inode_cache *dir, dentry *entry, unsigned int flags)
{
	dentry *found = proc_pid_lookup_in_root(dir, entry, flags);
	if (!IS_ERR(found))
		return found;
	return proc_entry_lookup_in(&proc_root_entry, dir, entry);
}

int proc_root_dir_iterate(filp *file, dir_walk_context *ctx)
{
	if (ctx->pos < FIRST_PROCESS_ENTRY) {
		int done = proc_entry_iterate_from(&proc_root_entry, file, ctx);
		if (!done)
			return 0;
		ctx->pos = FIRST_PROCESS_ENTRY;
	}
	return proc_pid_readdir_in_root(file, ctx);
}

int proc_root_dir_getattr(vfs_mount *, dentry *entry, void *arg)
{
	file_attributes *stat = static_cast<file_attributes *>(arg);
	generic_fillattr(entry->inode, stat);
	stat->nlink = proc_root_entry.nlink + static_cast<unsigned int>(fork_count_processes());
	return 0;
}

}  // namespace

fs_type_entry proc_fs_type_entry = {
	.name = "proc",
	.fs_flags = FS_USERNS_MOUNT | FS_USERNS_VISIBLE,
	.mount = proc_fs_mount,
	.kill_sb = proc_sb_kill,
};

const inode_ops proc_root_dir_inode_ops = {
	.lookup = proc_root_dir_lookup,
	.getattr = proc_root_dir_getattr,
};

const file_ops proc_root_dir_file_ops = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_root_dir_iterate,
};

pid_namespace *proc_sb_namespace(const super_block *sb) { return static_cast<pid_namespace *>(sb->s_fs_info); }

int proc_sb_remount(super_block *sb, int *, char *data)
{
	sync_filesystem(sb);
	return proc_parse_mount_options(data, proc_sb_namespace(sb)) ? 0 : -EINVAL;
}

int proc_sb_show_options(seq_file *m, dentry *root)
{
	pid_namespace *ns = proc_sb_namespace(root->sb);
	if (ns->pid_gid)
		seq_printf(m, ",gid=%u", from_kgid_munged(ns->pid_gid));
	if (ns->hide_pid)
		seq_printf(m, ",hidepid=%u", ns->hide_pid);
	return 0;
}

int proc_fill_super(super_block *sb)
{
	sb->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
	sb->s_blocksize = 1024;
	sb->s_blocksize_bits = 10;
	sb->s_magic = PROC_SUPER_MAGIC;
	sb->s_op = &proc_super_ops;
	sb->s_time_gran = 1;
	inode_cache *root_inode = proc_entry_make_inode(sb, pde_get(&proc_root_entry));
	if (!root_inode) {
		printk(KERN_ERR "proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	sb->s_root = d_make_root(root_inode);
	if (!sb->s_root) {
		printk(KERN_ERR "proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	int err = proc_self_link_setup(sb);
	if (err)
		return err;
	return proc_thread_self_link_setup(sb);
}

int proc_mount_for_pid_namespace(pid_namespace *ns)
{
	vfs_mount *mnt = kern_mount_data(&proc_fs_type_entry, ns);
	if (IS_ERR(mnt))
		return static_cast<int>(PTR_ERR(mnt));
	ns->proc_mnt = mnt;
	return 0;
}

void proc_release_pid_namespace(pid_namespace *ns) { kern_unmount(ns->proc_mnt); }

void proc_init_fs_and_top_dirs()
{
	proc_inode_cache_init();
	if (register_filesystem(&proc_fs_type_entry))
		return;
	proc_self_inums_allocate();
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_net_init();
	proc_mkdir("sysvipc", nullptr);
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_mount_point_create("fs/nfsd");
	proc_mkdir("bus", nullptr);
	proc_sys_init();
}

void proc_tty_driver_added_hook(tty_driver *) {}
void proc_tty_driver_removed_hook(tty_driver *) {}

}  // namespace quarn
