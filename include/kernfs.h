// kernfs: an in-memory tree of named nodes (directories, files and
// symbolic links) shown to user space as a file system. sysfs is built on
// it. A node has a reference count (how long its memory lives) and an
// active count (whether an operation may still use it): removal refuses
// new active users and waits until the running ones have left.
//
// kernfs knows nothing of its users' objects: they keep them in priv.
#pragma once

#include "atomic.h"
#include "idr.h"
#include "list.h"
#include "mutex.h"
#include "rbtree.h"
#include "types.h"
#include "wait.h"

namespace quarn {

struct filp;
struct seq_file;
struct super_block;
struct inode_cache;
struct dentry;
struct fs_type_entry;
struct vm_area_struct;
struct vma_operations;
struct kernfs_node_cache;
struct kernfs_tree_root;
struct kernfs_file_handle;
struct kernfs_node_open_set;
struct kernfs_node_attrs;
struct attr_change_request;

// kernfs_node_cache::flags. The low four bits are the type.
constexpr u16 KERNFS_DIR = 0x1;
constexpr u16 KERNFS_FILE = 0x2;
constexpr u16 KERNFS_LINK = 0x4;
constexpr u16 KERNFS_TYPE_MASK = 0xf;
constexpr u16 KERNFS_ACTIVATED = 0x10;
constexpr u16 KERNFS_NS = 0x20;		// children carry namespace tags
constexpr u16 KERNFS_HAS_SEQ_SHOW = 0x40;
constexpr u16 KERNFS_HAS_MMAP = 0x80;
constexpr u16 KERNFS_SUICIDAL = 0x400;	// self-removal started
constexpr u16 KERNFS_SUICIDED = 0x800;	// self-removal finished
constexpr u16 KERNFS_EMPTY_DIR = 0x1000;	// nothing may be added below it

// kernfs_tree_root::flags.
constexpr unsigned int KERNFS_ROOT_CREATE_DEACTIVATED = 0x1;
constexpr unsigned int KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x2;

// The active count of a node that admits no new users: INT_MIN + 1, so
// that a count that has fallen back to the bias means "drained".
constexpr int KERNFS_DEACTIVATED_BIAS = -0x7fffffff;

// The operations behind a file node, supplied by its creator.
struct kernfs_file_ops {
	int (*seq_show)(seq_file *sf, void *v);	 // present: reads go through a sequence file
	void *(*seq_start)(seq_file *sf, loff_t *pos);
	void *(*seq_next)(seq_file *sf, void *v, loff_t *pos);
	void (*seq_stop)(seq_file *sf, void *v);
	ssize_t (*read)(kernfs_file_handle *of, char *buf, size_t bytes, loff_t off);
	// 0: writes are taken in pieces of at most a page; else the largest
	// write accepted whole.
	size_t atomic_write_len;
	bool prealloc;	// the I/O buffer is allocated once at open
	ssize_t (*write)(kernfs_file_handle *of, char *buf, size_t bytes, loff_t off);
	int (*mmap)(kernfs_file_handle *of, vm_area_struct *vma);
};

struct kernfs_node_cache {
	atomic_t count;	 // memory: 1 at allocation, the last put frees the node
	atomic_t active; // users of the node; the bias while it admits none
	kernfs_node_cache *parent;  // referenced; null only for a root directory
	const char *name;
	rbtree_node sibling_link;  // in the parent's children; points to itself when unlinked
	const void *ns;		   // namespace tag or null
	u32 hash;		   // of name and tag, in [2, 0x7ffffffe]; the readdir position
	union {
		struct {
			u32 subdirs;
			rbtree_root children;
			kernfs_tree_root *root;
		} dir;
		struct {
			const kernfs_file_ops *ops;
			kernfs_node_open_set *open;  // null while nobody has it open
			loff_t size;
			kernfs_node_cache *notify_next;  // null when not queued
		} attr;
		struct {
			kernfs_node_cache *target_kn;  // referenced
		} symlink;
	};
	void *priv;
	u16 flags;
	u16 mode;
	u32 ino;
	kernfs_node_attrs *iattr;  // null until first set
};

inline unsigned int kernfs_type(const kernfs_node_cache *kn) { return kn->flags & KERNFS_TYPE_MASK; }

// The directory operations a root may forward to its creator.
struct kernfs_root_syscall_ops {
	int (*remount_fs)(kernfs_tree_root *root, int *flags, char *data);
	int (*show_options)(seq_file *sf, kernfs_tree_root *root);
	int (*mkdir)(kernfs_node_cache *parent, const char *name, u16 mode);
	int (*rmdir)(kernfs_node_cache *kn);
	int (*rename)(kernfs_node_cache *kn, kernfs_node_cache *new_parent, const char *new_name);
};

struct kernfs_tree_root {
	kernfs_node_cache *kn;
	unsigned int flags;  // KERNFS_ROOT_*
	ida_allocator ino_ida;  // inode numbers, the smallest free from 1
	const kernfs_root_syscall_ops *syscall_ops;
	list_link supers;  // of kernfs_mount_info
	waitqueue_head deactivate_waitq;
};

// One open file of a file node.
struct kernfs_file_handle {
	kernfs_node_cache *kn;
	filp *file;
	void *priv;
	mutex handle_mutex;  // serialises this open file's operations
	int event;	     // the open set's event counter at the last read
	list_link list;	     // in the open set
	char *prealloc_buf;
	size_t atomic_write_len;
	bool mmapped;
	const vma_operations *vm_ops;
};

// The tree mutex: every change of any tree, every lookup and readdir.
extern mutex kernfs_tree_mutex;

// ---- Nodes ---------------------------------------------------------------------------

kernfs_tree_root *kernfs_root_create(const kernfs_root_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_root_destroy(kernfs_tree_root *root);
kernfs_tree_root *kernfs_root_of(const kernfs_node_cache *kn);

kernfs_node_cache *kernfs_make_dir_ns(kernfs_node_cache *parent, const char *name, u16 mode, void *priv,
				      const void *ns);
kernfs_node_cache *kernfs_make_empty_dir(kernfs_node_cache *parent, const char *name);
kernfs_node_cache *kernfs_make_file_ns(kernfs_node_cache *parent, const char *name, u16 mode, loff_t size,
				       const kernfs_file_ops *ops, void *priv, const void *ns);
kernfs_node_cache *kernfs_make_symlink(kernfs_node_cache *parent, const char *name, kernfs_node_cache *target);
int kernfs_add_node(kernfs_node_cache *kn);

// A referenced node, or null.
kernfs_node_cache *kernfs_find_and_get_ns(kernfs_node_cache *parent, const char *name, const void *ns);
inline kernfs_node_cache *kernfs_find_and_get(kernfs_node_cache *parent, const char *name)
{
	return kernfs_find_and_get_ns(parent, name, nullptr);
}
// No reference; kernfs_tree_mutex held.
kernfs_node_cache *kernfs_lookup_child(kernfs_node_cache *parent, const char *name, const void *ns);

void kernfs_get(kernfs_node_cache *kn);
void kernfs_put(kernfs_node_cache *kn);
kernfs_node_cache *kernfs_active_get(kernfs_node_cache *kn);
void kernfs_active_put(kernfs_node_cache *kn);
void kernfs_active_restore(kernfs_node_cache *kn);
void kernfs_activate_subtree(kernfs_node_cache *kn);
inline bool kernfs_active(const kernfs_node_cache *kn) { return atomic_read(&kn->active) >= 0; }

void kernfs_remove_subtree(kernfs_node_cache *kn);
int kernfs_remove_child_by_name(kernfs_node_cache *parent, const char *name, const void *ns);
bool kernfs_remove_self_node(kernfs_node_cache *kn);
int kernfs_move_node(kernfs_node_cache *kn, kernfs_node_cache *new_parent, const char *new_name,
		     const void *new_ns);

kernfs_node_cache *kernfs_get_parent_node(kernfs_node_cache *kn);
// "/" and the names below the root, built at the end of buf; null (and an
// empty buffer) when it does not fit.
char *kernfs_path(kernfs_node_cache *kn, char *buf, size_t buflen);

kernfs_node_cache *kernfs_leftmost_child(kernfs_node_cache *pos);
kernfs_node_cache *kernfs_next_postorder(kernfs_node_cache *pos, kernfs_node_cache *root);

// The name hash: always in [2, 0x7ffffffe] (0 and 1 are "." and "..",
// 0x7fffffff the end of a directory).
u32 kernfs_hash_name(const char *name, const void *ns);

// ---- Files, notification ----------------------------------------------------------------

// Queues a change notification (may be called from interrupt context).
void kernfs_notify(kernfs_node_cache *kn);
void kernfs_unmap_file_mappings(kernfs_node_cache *kn);

// ---- Mounts and inodes ----------------------------------------------------------------

dentry *kernfs_mount_tree(fs_type_entry *type, int flags, kernfs_tree_root *root, unsigned long magic,
			  bool *new_sb_created, const void *ns);
void kernfs_sb_kill(super_block *sb);
const void *kernfs_sb_namespace(super_block *sb);
inode_cache *kernfs_inode_for_node(super_block *sb, kernfs_node_cache *kn);
int kernfs_node_setattr(kernfs_node_cache *kn, const attr_change_request *attr);

// Boot: the node cache.
void kernfs_cache_init();

}  // namespace quarn
