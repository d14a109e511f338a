// What the VFS files share among themselves and nobody else needs.
#pragma once

#include "fsnotify.h"
#include "vfs.h"

namespace quarn {

struct mount_namespace;
struct mountpoint_rec;

// The full mount record around vfs_mount.
struct mnt_cache {
	hash_list_node mnt_hash;
	mnt_cache *mnt_parent;
	dentry *mnt_mountpoint;
	vfs_mount mnt;
	void *deferral_next;
	void (*deferral_fn)(void *);
	int mnt_count;
	int mnt_writers;
	list_link mnt_mounts;	// children
	list_link mnt_child;
	list_link mnt_instance;	// in the superblock's mounts
	const char *mnt_devname;
	list_link mnt_list;	// in the namespace's list
	list_link mnt_expire;
	list_link mnt_share;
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
	dentry *mnt_ex_mountpoint;
	rcu_head rcu;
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
	mnt_cache *root;
	list_link list;
	u64 seq;
	u64 event;
	waitqueue_head poll;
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
mnt_cache *mount_hash_find(vfs_mount *parent, dentry *entry);
int mount_writer_get_file(filp *file);
void mount_writer_put_file(filp *file);

// The dentry cache's internals the walk uses.
dentry *dcache_lookup_or_alloc(dentry *dir, const name_record *name, unsigned int flags,
			       bool *need_lookup);
dentry *dir_lookup_real(inode_cache *dir, dentry *entry, unsigned int flags);
void dentry_free_all_children_check(dentry *root);
bool path_is_connected(const vfs_path *path);
extern hash_list_head *dentry_hashtable;
extern unsigned int d_hash_shift;

// Idle lists of a superblock.
inline void sb_lru_init(sb_lru_list *lru)
{
	INIT_LIST_HEAD(&lru->head);
	lru->count = 0;
}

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

// Inode times: now in the superblock's granularity, and a time cut down
// to a granularity.
inode_timespec inode_time_now(const super_block *sb);
inode_timespec inode_time_trunc(inode_timespec t, u32 granularity);
inline bool inode_time_equal(inode_timespec a, inode_timespec b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The o32 stat records filled from the attributes: the old one refuses
// (-EOVERFLOW) what it cannot hold.
int stat_fill_o32(const file_attributes *stat, stat_o32 *out);
void stat64_fill(const file_attributes *stat, stat64_o32 *out);

// The ST_* flags of a mount and its superblock; the o32 statfs records
// (the 32-bit one refuses with -EOVERFLOW what it cannot hold).
long statfs_flags(int mnt_flags, unsigned long sb_flags);
int statfs_fill_o32(const kstatfs *st, statfs_o32 *out);
void statfs64_fill(const kstatfs *st, statfs64_o32 *out);

// sync_file_range with its 64-bit offset and length.
long sync_file_range_do(int fd, loff_t offset, loff_t nbytes, unsigned int flags);

// Change events (FS_* of fsnotify.h, the directory bit added here) to the
// watchers of an entry and its parent, and of an open file's path; and a
// signal to a task. Each is a no-op while its subsystem is not linked.
void vfs_notify_dentry(dentry *entry, u32 mask);
void vfs_notify_path(const vfs_path *path, u32 mask);
void vfs_send_sig(int signal, task_struct *task);

}  // namespace quarn
