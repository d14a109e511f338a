// The directory-entry cache: the dentry record, its operations and the
// cache's interface. Every name the path walk has resolved (or failed to
// resolve) is one dentry tied to its parent and to the inode it names.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct vfs_mount;
struct inode_cache;
struct super_block;
struct filp;
struct path_walk_state;

// A name with its hash: what the walk splits off and the cache looks up.
struct name_record {
	u32 hash;
	u32 len;
	const char *name;
};

constexpr unsigned int DNAME_INLINE_LEN = 40;

// The dentry flag word.
constexpr u32 DENTRY_OP_HASH = 0x1;
constexpr u32 DENTRY_OP_COMPARE = 0x2;
constexpr u32 DENTRY_OP_REVALIDATE = 0x4;
constexpr u32 DENTRY_OP_DELETE = 0x8;
constexpr u32 DENTRY_OP_PRUNE = 0x10;
constexpr u32 DENTRY_DISCONNECTED = 0x20;
constexpr u32 DENTRY_REFERENCED = 0x40;
constexpr u32 DENTRY_RCU_VISIBLE = 0x80;
constexpr u32 DENTRY_CANT_MOUNT = 0x100;
constexpr u32 DENTRY_GENOCIDE = 0x200;
constexpr u32 DENTRY_ON_SHRINK_LIST = 0x400;
constexpr u32 DENTRY_OP_WEAK_REVALIDATE = 0x800;
constexpr u32 DENTRY_RENAMED_AWAY = 0x1000;
constexpr u32 DENTRY_PARENT_WATCHED = 0x4000;
constexpr u32 DENTRY_KILLED = 0x8000;
constexpr u32 DENTRY_MOUNTED = 0x10000;
constexpr u32 DENTRY_NEED_AUTOMOUNT = 0x20000;
constexpr u32 DENTRY_MANAGE_TRANSIT = 0x40000;
constexpr u32 DENTRY_ON_LRU = 0x80000;
constexpr u32 DENTRY_TYPE_MASK = 0x700000;
constexpr u32 DENTRY_TYPE_MISS = 0;
constexpr u32 DENTRY_TYPE_DIR = 0x200000;
constexpr u32 DENTRY_TYPE_AUTODIR = 0x300000;
constexpr u32 DENTRY_TYPE_REG = 0x400000;
constexpr u32 DENTRY_TYPE_SPECIAL = 0x500000;
constexpr u32 DENTRY_TYPE_SYMLINK = 0x600000;
constexpr u32 DENTRY_MAY_FREE = 0x800000;
constexpr u32 DENTRY_FALLTHRU = 0x1000000;
constexpr u32 DENTRY_OP_SELECT_INODE = 0x2000000;
constexpr u32 DENTRY_MANAGED = DENTRY_MOUNTED | DENTRY_NEED_AUTOMOUNT | DENTRY_MANAGE_TRANSIT;

// The reference count of a killed entry.
constexpr int DENTRY_COUNT_DEAD = -128;

struct dentry;

// The 12 operations of a directory entry; every slot may be empty.
struct dentry_ops {
	int (*revalidate)(dentry *entry, unsigned int flags);
	int (*revalidate_weak)(dentry *entry, unsigned int flags);
	int (*hash)(const dentry *parent, name_record *name);
	int (*name_compare)(const dentry *parent, const dentry *candidate, unsigned int len,
			    const char *text, const name_record *name);
	int (*delete_when_unused)(const dentry *entry);
	void (*release)(dentry *entry);
	void (*prune)(dentry *entry);
	void (*inode_put)(dentry *entry, inode_cache *inode);
	char *(*dname)(dentry *entry, char *buffer, int len);
	vfs_mount *(*automount)(struct vfs_path *path);
	int (*manage_transit)(dentry *entry, bool lockless);
	inode_cache *(*select_inode)(dentry *entry, unsigned int open_flags);
};

struct dentry {
	u32 flags;
	u32 seq;		  // odd while name, parent or inode are changing
	hash_list_node hash_link;
	dentry *parent;		  // a root points to itself
	u32 name_hash;
	u32 name_len;
	const char *name;	  // NUL-terminated
	inode_cache *inode;	  // null: a negative entry
	char inline_name[DNAME_INLINE_LEN];
	int count;		  // 0 idle, DENTRY_COUNT_DEAD killed
	const dentry_ops *ops;
	super_block *sb;
	unsigned long time;
	void *fsdata;
	list_link lru;		  // on the superblock's LRU or a dispose list
	list_link child;	  // in the parent's children
	list_link children;
	hash_list_node alias;	  // in the inode's alias list
};

// Where a file was opened: a mount and an entry in it.
struct vfs_path {
	vfs_mount *mnt;
	struct dentry *dentry;
};

inline u32 dentry_type(const dentry *d) { return d->flags & DENTRY_TYPE_MASK; }
inline bool d_is_negative(const dentry *d) { return dentry_type(d) == DENTRY_TYPE_MISS; }
inline bool d_is_dir(const dentry *d)
{
	return dentry_type(d) == DENTRY_TYPE_DIR || dentry_type(d) == DENTRY_TYPE_AUTODIR;
}
inline bool d_can_lookup(const dentry *d) { return dentry_type(d) == DENTRY_TYPE_DIR; }
inline bool d_is_symlink(const dentry *d) { return dentry_type(d) == DENTRY_TYPE_SYMLINK; }
inline bool d_is_reg(const dentry *d) { return dentry_type(d) == DENTRY_TYPE_REG; }
inline bool d_unhashed(const dentry *d) { return hlist_unhashed(&d->hash_link); }
inline bool IS_ROOT(const dentry *d) { return d->parent == d; }
inline bool d_mountpoint(const dentry *d) { return d->flags & DENTRY_MOUNTED; }
inline dentry *dget(dentry *d)
{
	if (d)
		d->count++;
	return d;
}

// Name hash; the walk's inline hash gives the same values.
u32 full_name_hash(const char *name, unsigned int len);
inline u32 partial_name_hash(u32 c, u32 prev) { return (prev + (c << 4) + (c >> 4)) * 11; }

// Allocation and set-up.
dentry *d_alloc(dentry *parent, const name_record *name);
dentry *d_alloc_name(dentry *parent, const char *name);
dentry *d_alloc_pseudo(super_block *sb, const name_record *name);
dentry *d_make_root(inode_cache *root_inode);
void d_set_d_op(dentry *entry, const dentry_ops *ops);
void d_set_fallthru(dentry *entry);
void d_instantiate(dentry *entry, inode_cache *inode);
int d_instantiate_no_diralias(dentry *entry, inode_cache *inode);
dentry *d_instantiate_unique(dentry *entry, inode_cache *inode);
void d_rehash(dentry *entry);
inline void d_add(dentry *entry, inode_cache *inode)
{
	d_instantiate(entry, inode);
	d_rehash(entry);
}
void __d_drop(dentry *entry);
void d_drop(dentry *entry);
void dentry_update_name_case(dentry *entry, const name_record *name);

// Lookup.
dentry *d_lookup(const dentry *parent, const name_record *name);
dentry *d_hash_and_lookup(dentry *parent, name_record *name);
dentry *dcache_lookup_locked(const dentry *parent, const name_record *name);

// References.
dentry *dget_parent(dentry *entry);
void dput(dentry *entry);

// Shrinking and the counters of "dentry-state".
void shrink_dcache_sb(super_block *sb);
long dcache_prune_sb(super_block *sb, unsigned long nr_to_scan);
extern unsigned long dentry_stat[6];
int dcache_count_total();
int dcache_count_idle();

// Tree operations.
dentry *d_find_alias(inode_cache *inode);
dentry *d_find_any_alias(inode_cache *inode);
void d_prune_aliases(inode_cache *inode);
dentry *d_splice_alias(inode_cache *inode, dentry *entry);
dentry *d_obtain_alias(inode_cache *inode);
dentry *d_obtain_root(inode_cache *inode);
void d_tmpfile(dentry *entry, inode_cache *inode);
void d_delete(dentry *entry);
void d_invalidate(dentry *entry);
void dentry_unhash(dentry *entry);
void shrink_dcache_parent(dentry *entry);
int have_submounts(dentry *entry);
void d_genocide(dentry *entry);
void dcache_shrink_for_umount(super_block *sb);
void d_move(dentry *entry, dentry *target);
void dentry_exchange(dentry *a, dentry *b);
int dentry_set_mounted(dentry *entry);
dentry *dentry_ancestor_child(dentry *ancestor, dentry *entry);
int dentry_is_below(dentry *entry, dentry *ancestor);

// Results of a subtree walk's enter callback.
enum subtree_walk_result { SUBTREE_CONTINUE, SUBTREE_QUIT, SUBTREE_NORETRY, SUBTREE_SKIP };
void dcache_subtree_walk(dentry *root, void *data, subtree_walk_result (*enter)(void *, dentry *),
			 void (*finish)(void *));

// The rename sequence: odd while a move runs.
extern u32 rename_seq;

// Path text (built backwards into the caller's buffer).
char *d_path(const vfs_path *path, char *buffer, int len);
char *path_text_from_root(const vfs_path *path, const vfs_path *root, char *buffer, int len);
char *dentry_path_raw(dentry *entry, char *buffer, int len);
char *dentry_path_text_marked(dentry *entry, char *buffer, int len);
char *simple_dname(dentry *entry, char *buffer, int len);
char *dentry_name_from_format(dentry *entry, char *buffer, int len, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));

// Boot.
int dcache_hash_entries_option(char *value);
void dcache_init_slab();

}  // namespace quarn
