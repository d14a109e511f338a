// What the VFS files share among themselves and nobody else needs.
#pragma once

#include "fsnotify.h"
#include "llist.h"
#include "nsproxy.h"
#include "rcupdate.h"
#include "sched.h"
#include "task_work.h"
#include "timekeeping.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

struct mount_namespace;
struct mountpoint_rec;
struct mnt_cache;

// A hook that ties the final clean-up of one object to the life of a
// mount or of a group: killing it runs kill exactly once, and every other
// killer waits until that has finished (kill ends with pin_remove).
struct fs_pin {
	waitqueue_head wait;
	int done;		// 0 alive, -1 kill in progress, 1 removed
	hash_list_node s_list;	// in a group list (unmounted mounts, a superblock's pins)
	hash_list_node m_list;	// in a mount's pins
	void (*kill)(fs_pin *pin);
};

// The full mount record around vfs_mount.
struct mnt_cache {
	hash_list_node mnt_hash;  // also the link of fresh copies during propagation
	mnt_cache *mnt_parent;
	dentry *mnt_mountpoint;
	vfs_mount mnt;
	// One use at a time: the delayed-put list, the cleanup's task work,
	// the grace-period free.
	union {
		llist_entry mnt_llist;
		task_work_record mnt_task_work;
		rcu_head rcu;
	};
	int mnt_count;
	int mnt_writers;
	list_link mnt_mounts;	// children
	list_link mnt_child;
	list_link mnt_instance;	// in the superblock's mounts
	const char *mnt_devname;
	list_link mnt_list;	// in the namespace's list; gathers mounts being unmounted
	list_link mnt_expire;
	list_link mnt_share;	// the peer ring
	list_link mnt_slave_list;
	list_link mnt_slave;
	mnt_cache *mnt_master;
	mount_namespace *mnt_ns;
	mountpoint_rec *mnt_mp;
	hash_list_node mnt_mp_list;
	hash_list_head mnt_fsnotify_marks;
	u32 mnt_fsnotify_mask;
	int mnt_id;
	int mnt_group_id;
	int mnt_expiry_mark;
	hash_list_head mnt_pins;
	fs_pin mnt_umount;
	dentry *mnt_ex_mountpoint;
};

struct mountpoint_rec {
	hash_list_node m_hash;
	dentry *m_dentry;
	hash_list_head m_list;
	int m_count;
};

// The set of mounts with its root. The initial one is made at boot.
struct mount_namespace {
	atomic_t count;
	ns_common ns;		// nsfs link: stashed dentry, operations, inode number
	mnt_cache *root;
	list_link list;		// every mount, parents before children
	user_namespace *user_ns;
	u64 seq;		// younger namespaces have larger numbers
	waitqueue_head poll;	// readers of the mount tables
	u64 event;
};

// The namespace marker of internal kernel mounts: never dereferenced.
#define MNT_NS_INTERNAL (reinterpret_cast<::quarn::mount_namespace *>(-22L))

inline mnt_cache *real_mount(const vfs_mount *mnt)
{
	return container_of(const_cast<vfs_mount *>(mnt), &mnt_cache::mnt);
}
inline bool mnt_has_parent(const mnt_cache *m) { return m != m->mnt_parent; }

extern u32 mount_seq;
extern rwsem mount_tree_rwsem;
extern mount_namespace *init_mount_ns;
// Advanced by every change a namespace sees and every unmount request.
extern u64 mount_event;
mnt_cache *mount_hash_find(vfs_mount *parent, dentry *entry);
int mount_writer_get_file(filp *file);
void mount_writer_put_file(filp *file);

// The caller's mount namespace (null for a task without a proxy).
mount_namespace *current_mount_ns();
// The mount belongs to the caller's namespace.
inline bool mount_in_current_ns(const mnt_cache *m) { return m->mnt_ns == current_mount_ns(); }

// --- Mount records and tree links (namespace.cpp) ---
// Writers of the tree take mount_tree_lock; the unlock kills the pins of
// mounts cut loose meanwhile, after a grace period.
void mount_tree_lock();
void mount_tree_unlock();
mnt_cache *mount_alloc(const char *name);
void mount_free_unused(mnt_cache *m);
// The final-put check without clearing the expiry mark.
void mount_put(mnt_cache *m);
int mount_group_id_alloc(mnt_cache *m);
void mount_group_id_release(mnt_cache *m);
mnt_cache *mount_hash_find_last(vfs_mount *parent, dentry *entry);
mountpoint_rec *mountpoint_find(dentry *entry);
mountpoint_rec *mountpoint_lock(vfs_path *path);
void mountpoint_unlock(mountpoint_rec *mp);
void mountpoint_put(mountpoint_rec *mp);
mnt_cache *mount_tree_next(mnt_cache *p, mnt_cache *root);
void mount_set_mountpoint(mnt_cache *parent, mountpoint_rec *mp, mnt_cache *child);
void mount_hash_and_link(mnt_cache *child, mnt_cache *parent);
void mount_attach(mnt_cache *child, mnt_cache *parent, mountpoint_rec *mp);
// Hashed directly after shadows and next to it among the children, or
// at the chain head and the children's end without one.
void mount_hash_after(mnt_cache *child, mnt_cache *parent, mnt_cache *shadows);
void mount_commit(mnt_cache *m, mnt_cache *shadows);
void mount_unhash(mnt_cache *m);
void mount_detach(mnt_cache *m, vfs_path *old);
int mount_make_readonly(mnt_cache *m);
void mount_clear_readonly(mnt_cache *m);
// The unmount pin goes on the parent's pins, and with disconnect also on
// the list that the tree unlock kills.
void mount_pin_unmounted(mnt_cache *m, bool disconnect);

// --- Pins (fs_pin.cpp) ---
void pin_init(fs_pin *pin, void (*kill)(fs_pin *));
void pin_insert_group(fs_pin *pin, vfs_mount *m, hash_list_head *group);
void pin_remove(fs_pin *pin);
void pin_kill(fs_pin *pin);
void mount_pins_kill(mnt_cache *m);
void group_pins_kill(hash_list_head *group);

// --- Namespaces, copies, grafting and unmounting (mnt_namespace.cpp) ---
// Clone flags.
constexpr int clone_expire = 0x1;
constexpr int clone_slave = 0x2;
constexpr int clone_copy_unbindable = 0x4;
constexpr int clone_make_shared = 0x8;
constexpr int clone_private = 0x10;
constexpr int clone_copy_ns_files = 0x80;
// Unmount modes.
constexpr int umount_sync = 0x1;
constexpr int umount_propagate = 0x2;
constexpr int umount_connected = 0x4;

extern const proc_ns_operations mntns_operations_table;
mount_namespace *mnt_namespace_alloc();
mount_namespace *mnt_namespace_create(vfs_mount *m);
void mnt_namespace_touch(mount_namespace *ns);
mnt_cache *mount_clone(mnt_cache *old, dentry *root, int flags);
mnt_cache *mount_tree_copy(mnt_cache *m, dentry *entry, int flags);
int mount_graft(mnt_cache *m, mnt_cache *parent, mountpoint_rec *mp);
int mount_add(mnt_cache *m, vfs_path *path, int mnt_flags);
int mount_attach_recursive(mnt_cache *source, mnt_cache *dest, mountpoint_rec *mp, vfs_path *old);
int mount_tree_assign_group_ids(mnt_cache *m, bool recurse);
void mount_tree_release_group_ids(mnt_cache *m, mnt_cache *end);
// With mount_tree_lock held and inside a mount_seq write section.
void mount_tree_umount(mnt_cache *m, int how);
void mount_tree_drop(mnt_cache *m);
bool mount_path_reachable(mnt_cache *m, dentry *entry, const vfs_path *root);
// The mount namespace an nsfs dentry stands for, or null for any other.
mount_namespace *mount_ns_of_nsfs_dentry(const dentry *entry);

// --- Propagation (mount_propagation.cpp) ---
constexpr int MS_PROPAGATION = static_cast<int>(MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE);
inline bool mount_is_shared(const mnt_cache *m) { return m->mnt.mnt_flags & mntf_shared; }
inline bool mount_is_slave(const mnt_cache *m) { return m->mnt_master != nullptr; }
inline bool mount_is_new(const mnt_cache *m) { return !m->mnt_ns; }
inline bool mount_is_unbindable(const mnt_cache *m) { return m->mnt.mnt_flags & mntf_unbindable; }
inline bool mount_is_marked(const mnt_cache *m) { return m->mnt.mnt_flags & mntf_marked; }
inline mnt_cache *mount_next_peer(const mnt_cache *m) { return container_of(m->mnt_share.next, &mnt_cache::mnt_share); }
void propagation_change_type(mnt_cache *m, int type);
mnt_cache *propagation_walk_next(mnt_cache *m, mnt_cache *origin);
mnt_cache *propagation_next_group(mnt_cache *m, mnt_cache *origin);
int propagation_copy_tree(mnt_cache *dest, mountpoint_rec *mp, mnt_cache *source, hash_list_head *list);
int propagation_mount_busy(mnt_cache *m, int refcnt);
void propagation_unlock_copies(mnt_cache *m);
int propagation_umount_copies(list_link *list);
int propagation_dominating_group(mnt_cache *m, const vfs_path *root);

// The dentry cache's internals the walk uses.
dentry *dcache_lookup_or_alloc(dentry *dir, const name_record *name, unsigned int flags,
			       bool *need_lookup);
dentry *dir_lookup_real(inode_cache *dir, dentry *entry, unsigned int flags);
void dentry_free_all_children_check(dentry *root);
bool path_is_connected(const vfs_path *path);
extern hash_list_head *dentry_hashtable;
extern unsigned int d_hash_shift;

// Idle lists of a superblock.
// What a shrinker's walk of a superblock LRU collects: the objects to
// dispose of and how many it took.
struct lru_prune_batch {
	list_link dispose = LIST_HEAD_INIT(dispose);
	long freed = 0;
};

// Inode internals.
void inode_add_to_lru_if_unused(inode_cache *inode);
void icache_init_hash_early();

// The file table's counters and the mount code's boot.
void files_defer_init();
void filp_cache_create();
void fs_struct_cache_init();
void files_cache_init();

// Final release of a file (run by the deferral).
void filp_final_release(filp *file);
void fput_run_task_deferred();

// A name shorter than size copied into buf, with rec pointing at it (a
// record of the caller's, never put): 0, 1 when the name is longer (then
// pathname_from_user_flags takes it), or the error that would give.
int pathname_from_user_short(user_ptr<const char> filename, int flags, int *empty, char *buf, long size,
			     pathname_record *rec);
constexpr long PATHNAME_SHORT_MAX = 128;

char *names_cache_get();
void names_cache_put(char *buf);

// Path text builder: (start, remaining) grows down from the buffer end.
struct path_text {
	char *start;
	int len;
};
int path_text_prepend(path_text *p, const char *text, int len);
int path_text_prepend_name(path_text *p, const name_record *name);
int path_text_build(const vfs_path *path, const vfs_path *root, path_text *p);

// Path walk internals shared by the open walk.
int path_walk_start(int dfd, const char *name, unsigned int flags, path_walk_state *walk);
int path_walk_components(const char *name, path_walk_state *walk);
void path_walk_cleanup(path_walk_state *walk);
int path_walk_complete(path_walk_state *walk);
void path_walk_terminate(path_walk_state *walk);
int path_walk_lookup(int dfd, const char *name, unsigned int flags, path_walk_state *walk);
int path_lookup_fast(path_walk_state *walk, vfs_path *path, inode_cache **inode);
int path_cross_managed(vfs_path *path, unsigned int flags);
int path_dotdot(path_walk_state *walk);
struct held_link {
	vfs_path link;
	void *cookie;
};
int link_enter(path_walk_state *walk, vfs_path *link, held_link *held);
void link_leave(path_walk_state *walk, held_link *held);
dentry *dir_lookup_real(inode_cache *dir, dentry *entry, unsigned int flags);
void path_to_next(path_walk_state *walk, const vfs_path *path);

// Credentials and capabilities of the caller, read where they are kept.
bool vfs_capable(int cap);
bool vfs_in_group(u32 gid);

// The light lookup of read and write without a call, in its common case:
// a table no other task shares and an open descriptor; nullptr sends the
// caller to fd_get_light_pos. The file needs no fdput_pos unless it asks
// for a position lock (FMODE_ATOMIC_POS) or is an FMODE_PATH one.
inline filp *fd_light_file_fast(unsigned int fd)
{
	files_cache *files = get_current()->files;
	if (atomic_read(&files->count) == 1) {
		fd_table *fdt = files->fdt;
		if (fd < fdt->max_fds)
			return fdt->fd[fd];
	}
	return nullptr;
}

// Inode times: now in the superblock's granularity, and a time cut down
// to a granularity.
inline inode_timespec inode_time_now(const super_block *sb)
{
	timespec now = current_fs_time_granular(sb->s_time_gran);
	return {now.tv_sec, now.tv_nsec};
}
inode_timespec inode_time_trunc(inode_timespec t, u32 granularity);
#ifndef QUARN_HOST_TEST
// inode_time_now from the file clock's memo, without a call: nonzero when
// the memo is not current or the granularity would cut the time (the
// caller then takes inode_time_now).
inline u32 inode_time_now_memo_miss(const super_block *sb, timespec *now)
{
	return current_fs_time_memo_miss(now) | (sb->s_time_gran > static_cast<u32>(TICK_NSEC));
}
#endif
// Nonzero when t differs from now; folds into other tests without a branch.
inline u32 inode_time_differs(inode_timespec t, timespec now)
{
	return static_cast<u32>(t.tv_sec ^ now.tv_sec) | static_cast<u32>(t.tv_nsec ^ now.tv_nsec);
}
inline bool inode_time_equal(inode_timespec a, inode_timespec b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The o32 stat records filled from the attributes: the old one refuses
// (-EOVERFLOW) what it cannot hold.
int stat_fill_o32(const file_attributes *stat, stat_o32 *out);
void stat64_fill(const file_attributes *stat, stat64_o32 *out);
// The records copied to the caller: 0, -EOVERFLOW (old record) or -EFAULT.
int stat_copy_to_user(const file_attributes *stat, user_ptr<stat_o32> buf);
int stat64_copy_to_user(const file_attributes *stat, user_ptr<stat64_o32> buf);

// The ST_* flags of a mount and its superblock; the o32 statfs records
// (the 32-bit one refuses with -EOVERFLOW what it cannot hold).
long statfs_flags(int mnt_flags, unsigned long sb_flags);
int statfs_fill_o32(const fs_statistics *st, statfs_o32 *out);
void statfs64_fill(const fs_statistics *st, statfs64_o32 *out);

// sync_file_range with its 64-bit offset and length.
long sync_file_range_do(int fd, loff_t offset, loff_t nbytes, unsigned int flags);

// Change events (FS_* of fsnotify.h, the directory bit added here) to the
// watchers of an entry and its parent, and of an open file's path; and a
// signal to a task.
void vfs_notify_dentry(dentry *entry, u32 mask);
void vfs_notify_path(const vfs_path *path, u32 mask);
// File locks and leases (locks.cpp).
void locks_remove_posix(filp *file, void *owner);
void locks_file_release(filp *file);
void locks_context_free(inode_cache *inode);
int __break_lease(inode_cache *inode, unsigned int mode, unsigned int type);
int break_lease(inode_cache *inode, unsigned int mode);
int try_break_deleg(inode_cache *inode, inode_cache **delegated);
int break_deleg_wait(inode_cache **delegated);
// The events of the VFS operations (the notification code's delivery
// behind them).
void vfs_notify_create(inode_cache *dir, dentry *entry);
void vfs_notify_link(inode_cache *dir, inode_cache *inode, dentry *new_entry);
// After a name went: the parent hears FS_DELETE; an inode without links
// left (or a removed directory) hears FS_DELETE_SELF and loses its marks.
void vfs_notify_remove(dentry *entry, inode_cache *inode, bool dir_removed);
void vfs_notify_move(inode_cache *old_dir, inode_cache *new_dir, const char *old_name, bool is_dir,
		     inode_cache *target, dentry *moved);
void vfs_notify_open(filp *file);
void vfs_notify_close(filp *file);
// Whether a read or a write sends its event: not when nobody watches the
// file or its directory (both read, one branch: the usual case), and not
// for a file with the no-notification bit.
inline bool vfs_notify_watched(const filp *file)
{
	if (!(reinterpret_cast<uintptr_t>(file->inode->fsnotify_marks.first) |
	      (file->path.dentry->flags & DENTRY_PARENT_WATCHED)))
		return false;
	return !(file->mode & FMODE_NONOTIFY);
}
inline void vfs_notify_access(filp *file)
{
	if (vfs_notify_watched(file))
		vfs_notify_path(&file->path, FS_ACCESS);
}
inline void vfs_notify_modify(filp *file)
{
	if (vfs_notify_watched(file))
		vfs_notify_path(&file->path, FS_MODIFY);
}
void vfs_send_sig(int signal, task_struct *task);

}  // namespace quarn
