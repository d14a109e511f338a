// Per-task root, working directory and file-creation mask. Changes of
// root or working directory are bracketed by the record's sequence
// counter so that readers of both paths can detect them.
#include "errno.h"
#include "internal.h"
#include "sched.h"
#include "slab.h"
#include "task.h"

namespace quarn {

// Manages the fs_cache records that hold a task's root, working directory and umask. Tasks can
// share a record, counted by users, and the last one to leave frees it. Each path set in a record
// holds its own reference, taken when it is stored and dropped when it is replaced or the record
// is freed.
fs_cache init_fs = {
	.users = 1,
	.seq = 0,
	.umask = 0022,
	.in_exec = 0,
	.root = {nullptr, nullptr},
	.pwd = {nullptr, nullptr},
};

namespace {

kmem_cache *fs_cachep;

void fs_set_path(fs_cache *fs, vfs_path *slot, const vfs_path *path)
{
	// The new path is pinned before the old one is dropped, in case both are the same.
	path_get(path);
	vfs_path old = *slot;
	// The counter is odd while the path is being stored; a reader that sees an odd or changed
	// value must read again.
	fs->seq++;
	*slot = *path;
	fs->seq++;
	if (old.dentry)
		path_put(&old);
}

}  // namespace

int current_umask()
{
	fs_cache *fs = get_current()->fs;
	return fs ? fs->umask : 0022;
}

void fs_root_set(fs_cache *fs, const vfs_path *path) { fs_set_path(fs, &fs->root, path); }
void fs_cwd_set(fs_cache *fs, const vfs_path *path) { fs_set_path(fs, &fs->pwd, path); }

void fs_get_root(fs_cache *fs, vfs_path *root)
{
	*root = fs->root;
	path_get(root);
}

void fs_get_pwd(fs_cache *fs, vfs_path *pwd)
{
	*pwd = fs->pwd;
	path_get(pwd);
}

fs_cache *fs_root_cwd_copy(fs_cache *old)
{
	fs_cache *fs = static_cast<fs_cache *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
	if (!fs)
		return nullptr;
	// The copy starts with one user and its own path references; only the umask and paths carry
	// over.
	fs->users = 1;
	fs->in_exec = 0;
	fs->seq = 0;
	fs->umask = old->umask;
	fs->root = old->root;
	fs->pwd = old->pwd;
	if (fs->root.dentry)
		path_get(&fs->root);
	if (fs->pwd.dentry)
		path_get(&fs->pwd);
	return fs;
}

void fs_root_cwd_free(fs_cache *fs)
{
	if (fs->root.dentry)
		path_put(&fs->root);
	if (fs->pwd.dentry)
		path_put(&fs->pwd);
	if (fs != &init_fs)
		kmem_cache_free(fs_cachep, fs);
}

void fs_root_cwd_drop_for_task(task_struct *task)
{
	fs_cache *fs = task->fs;
	if (!fs)
		return;
	task->fs = nullptr;
	if (!--fs->users)
		fs_root_cwd_free(fs);
}

// Always makes a copy, even for a sole user, whose old record is then freed. On failure the task
// keeps the old record.
int unshare_fs_struct()
{
	task_struct *task = get_current();
	fs_cache *old = task->fs;
	fs_cache *fs = fs_root_cwd_copy(old);
	if (!fs)
		return -ENOMEM;
	task->fs = fs;
	if (!--old->users)
		fs_root_cwd_free(old);
	return 0;
}

// Threads sharing a record meet it several times, but after the first change it no longer matches.
// old_root must be a separate copy, not a slot in a record that this loop rewrites.
void fs_replace_root_everywhere(const vfs_path *old_root, const vfs_path *new_root)
{
	task_struct *g, *t;
	for_each_process(g) {
		for_each_thread(g, t) {
			fs_cache *fs = t->fs;
			if (!fs)
				continue;
			if (path_equal(&fs->root, old_root))
				fs_root_set(fs, new_root);
			if (path_equal(&fs->pwd, old_root))
				fs_cwd_set(fs, new_root);
		}
	}
	// The first task is not on the task list.
	fs_cache *fs = init_task.fs;
	if (fs) {
		if (path_equal(&fs->root, old_root))
			fs_root_set(fs, new_root);
		if (path_equal(&fs->pwd, old_root))
			fs_cwd_set(fs, new_root);
	}
}

void cwd_superblock_info(u32 *dev, const char **type_name, bool *read_only)
{
	fs_cache *fs = get_current()->fs;
	// Without a working directory the device is reported as 0 and not read-only.
	super_block *sb = fs && fs->pwd.dentry ? fs->pwd.dentry->sb : nullptr;
	*dev = sb ? sb->s_dev : 0;
	*type_name = sb ? sb->s_type->name : "";
	*read_only = sb && (sb->s_flags & MS_RDONLY);
}

void fs_struct_cache_init()
{
	fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_cache), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

}  // namespace quarn
