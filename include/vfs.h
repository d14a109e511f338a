// The virtual file system's records and interface: open files and their
// operations, inodes, superblocks, file-system types and mounts,
// descriptor tables, the per-task root and working directory, the path
// walk, permissions and path-name records.
#pragma once

#include "atomic.h"
#include "dcache.h"
#include "file.h"
#include "fs.h"
#include "iov_iter.h"
#include "list.h"
#include "list_lru.h"
#include "mutex.h"
#include "radix_tree.h"
#include "rbtree.h"
#include "rcupdate.h"
#include "semaphore.h"
#include "shrinker.h"
#include "types.h"
#include "uaccess.h"
#include "wait.h"

namespace quarn {

constexpr umode_t S_ISUID = 04000;
constexpr umode_t S_ISGID = 02000;
constexpr umode_t S_ISVTX = 01000;
constexpr umode_t S_IRWXUGO = 0777;
constexpr umode_t S_IALLUGO = 07777;
inline bool S_ISDIR(unsigned int m) { return (m & S_IFMT) == S_IFDIR; }
inline bool S_ISREG(unsigned int m) { return (m & S_IFMT) == S_IFREG; }
inline bool S_ISLNK(unsigned int m) { return (m & S_IFMT) == S_IFLNK; }
inline bool S_ISCHR(unsigned int m) { return (m & S_IFMT) == S_IFCHR; }
inline bool S_ISBLK(unsigned int m) { return (m & S_IFMT) == S_IFBLK; }
inline bool S_ISFIFO(unsigned int m) { return (m & S_IFMT) == S_IFIFO; }
inline bool S_ISSOCK(unsigned int m) { return (m & S_IFMT) == S_IFSOCK; }

// Open flags of the o32 ABI.
constexpr int O_ACCMODE = 0x3;
constexpr int O_APPEND = 0x8;
constexpr int O_DSYNC = 0x10;
constexpr int O_NONBLOCK = 0x80;
constexpr int O_EXCL = 0x400;
constexpr int O_NOCTTY = 0x800;
constexpr int FASYNC = 0x1000;
constexpr int O_LARGEFILE = 0x2000;
constexpr int __O_SYNC = 0x4000;
constexpr int O_SYNC = __O_SYNC | O_DSYNC;
constexpr int O_DIRECT = 0x8000;
constexpr int O_DIRECTORY = 0x10000;
constexpr int O_NOFOLLOW = 0x20000;
constexpr int O_NOATIME = 0x40000;
constexpr int O_CLOEXEC = 0x80000;
constexpr int O_PATH = 0x200000;
constexpr int __O_TMPFILE = 0x400000;
constexpr int O_TMPFILE = __O_TMPFILE | O_DIRECTORY;
constexpr int FMODE_NONOTIFY_FLAG = 0x4000000;  // internal, never from user space

// Mount flags of the o32 ABI and the superblock's internal bits.
constexpr unsigned long MS_NOSUID = 0x2;
constexpr unsigned long MS_NODEV = 0x4;
constexpr unsigned long MS_NOEXEC = 0x8;
constexpr unsigned long MS_SYNCHRONOUS = 0x10;
constexpr unsigned long MS_REMOUNT = 0x20;
constexpr unsigned long MS_MANDLOCK = 0x40;
constexpr unsigned long MS_DIRSYNC = 0x80;
constexpr unsigned long MS_NOATIME = 0x400;
constexpr unsigned long MS_NODIRATIME = 0x800;
constexpr unsigned long MS_BIND = 0x1000;
constexpr unsigned long MS_REC = 0x4000;
constexpr unsigned long MS_POSIXACL = 0x10000;
constexpr unsigned long MS_UNBINDABLE = 0x20000;
constexpr unsigned long MS_PRIVATE = 0x40000;
constexpr unsigned long MS_SLAVE = 0x80000;
constexpr unsigned long MS_SHARED = 0x100000;
constexpr unsigned long MS_RELATIME = 0x200000;
constexpr unsigned long MS_KERNMOUNT = 0x400000;
constexpr unsigned long MS_I_VERSION = 0x800000;
constexpr unsigned long MS_STRICTATIME = 0x1000000;
constexpr unsigned long MS_LAZYTIME = 0x2000000;
constexpr unsigned long MS_NOSEC = 0x10000000;
constexpr unsigned long MS_BORN = 0x20000000;
constexpr unsigned long MS_ACTIVE = 0x40000000;
constexpr unsigned long MS_NOUSER = 0x80000000;
// The flags a remount replaces.
constexpr unsigned long MS_RMT_MASK = 0x2800051;

// Seek origins.
constexpr int SEEK_SET = 0;
constexpr int SEEK_CUR = 1;
constexpr int SEEK_END = 2;
constexpr int SEEK_DATA = 3;
constexpr int SEEK_HOLE = 4;
constexpr int SEEK_MAX = SEEK_HOLE;

// The largest single transfer (MAX_RW_COUNT) and the segment limits of
// vectored calls are the I/O iterators' (iov_iter.h).

// Access masks of the permission checks.
constexpr int ACCESS_EXEC = 0x1;
constexpr int ACCESS_WRITE = 0x2;
constexpr int ACCESS_READ = 0x4;
constexpr int ACCESS_APPEND = 0x8;
constexpr int ACCESS_CHECK = 0x10;
constexpr int ACCESS_OPEN = 0x20;
constexpr int ACCESS_CHDIR = 0x40;
constexpr int ACCESS_NOT_BLOCK = 0x80;

// Lookup flags of the path walk (also passed to revalidate and lookup).
constexpr unsigned int WALK_FOLLOW = 0x1;
constexpr unsigned int WALK_DIRECTORY = 0x2;
constexpr unsigned int WALK_AUTOMOUNT = 0x4;
constexpr unsigned int WALK_PARENT = 0x10;
constexpr unsigned int WALK_REVAL = 0x20;
constexpr unsigned int WALK_LOCKLESS = 0x40;
constexpr unsigned int WALK_OPEN = 0x100;
constexpr unsigned int WALK_CREATE = 0x200;
constexpr unsigned int WALK_EXCL = 0x400;
constexpr unsigned int WALK_RENAME_TARGET = 0x800;
constexpr unsigned int WALK_JUMPED = 0x1000;
constexpr unsigned int WALK_ROOT = 0x2000;
constexpr unsigned int WALK_EMPTY = 0x4000;

// Last-component types.
enum component_type { COMPONENT_NORMAL, COMPONENT_ROOT, COMPONENT_DOT, COMPONENT_DOTDOT, COMPONENT_LINK };

constexpr unsigned int MAX_NESTED_LINKS = 8;
constexpr unsigned int MAX_TOTAL_LINKS = 40;
constexpr unsigned int PATH_MAX = 4096;

// Inode times: 32-bit seconds and nanoseconds.
struct inode_timespec {
	s32 tv_sec;
	s32 tv_nsec;
};

struct filp;
struct inode_cache;
struct super_block;
struct fs_type_entry;
struct cred_jar;
struct module;
struct pid;
struct io_vector_iterator;
struct kernel_io_block;
struct poll_wait_table;
struct vm_area_struct;
struct dir_walk_context;
struct page;
struct bdev_cache;
struct seq_file;
using seq_file_state = seq_file;
struct files_cache;
struct fs_cache;
struct task_struct;

// The 28 operations of an open file, in this order; a provider fills the
// slots it supports and callers test each one.
struct file_ops {
	module *owner;
	loff_t (*llseek)(filp *file, loff_t offset, int whence);
	ssize_t (*read)(filp *file, user_ptr<char> buf, size_t count, loff_t *pos);
	ssize_t (*write)(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos);
	ssize_t (*read_iter)(kernel_io_block *iocb, io_vector_iterator *iter);
	ssize_t (*write_iter)(kernel_io_block *iocb, io_vector_iterator *iter);
	int (*iterate)(filp *file, dir_walk_context *ctx);
	unsigned int (*poll)(filp *file, poll_wait_table *table);
	long (*ioctl)(filp *file, unsigned int cmd, unsigned long arg);
	long (*ioctl_compat)(filp *file, unsigned int cmd, unsigned long arg);
	int (*mmap)(filp *file, vm_area_struct *vma);
	int (*mremap)(filp *file, vm_area_struct *vma);
	int (*open)(inode_cache *inode, filp *file);
	int (*flush)(filp *file, files_cache *owner);
	int (*release)(inode_cache *inode, filp *file);
	int (*fsync)(filp *file, loff_t start, loff_t end, int datasync);
	int (*async_fsync)(filp *file, int datasync);
	int (*fasync)(int fd, filp *file, int on);
	int (*lock)(filp *file, int cmd, void *lock);
	ssize_t (*sendpage)(filp *file, page *pg, int offset, size_t size, loff_t *pos, int more);
	unsigned long (*get_unmapped_area)(filp *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	int (*check_status_flags)(int flags);
	int (*flock)(filp *file, int cmd, void *lock);
	ssize_t (*splice_write)(void *pipe, filp *out, loff_t *pos, size_t len, unsigned int flags);
	ssize_t (*splice_read)(filp *in, loff_t *pos, void *pipe, size_t len, unsigned int flags);
	int (*setlease)(filp *file, long arg, void **lease, void **priv);
	long (*fallocate)(filp *file, int mode, loff_t offset, loff_t len);
	void (*fdinfo_show)(seq_file_state *m, filp *file);
};

// The 26 operations of an inode, in this order.
struct inode_ops {
	dentry *(*lookup)(inode_cache *dir, dentry *entry, unsigned int flags);
	const char *(*follow_link)(dentry *entry, path_walk_state *walk);
	int (*permission)(inode_cache *inode, int mask);
	void *(*acl_get)(inode_cache *inode, int type);
	int (*readlink)(dentry *entry, user_ptr<char> buf, int len);
	void (*put_link)(dentry *entry, path_walk_state *walk, void *cookie);
	int (*create)(inode_cache *dir, dentry *entry, umode_t mode, bool excl);
	int (*link)(dentry *old_entry, inode_cache *dir, dentry *new_entry);
	int (*unlink)(inode_cache *dir, dentry *entry);
	int (*symlink)(inode_cache *dir, dentry *entry, const char *target);
	int (*mkdir)(inode_cache *dir, dentry *entry, umode_t mode);
	int (*rmdir)(inode_cache *dir, dentry *entry);
	int (*mknod)(inode_cache *dir, dentry *entry, umode_t mode, u32 dev);
	int (*rename)(inode_cache *old_dir, dentry *old_entry, inode_cache *new_dir, dentry *new_entry);
	int (*rename_flags)(inode_cache *old_dir, dentry *old_entry, inode_cache *new_dir,
			    dentry *new_entry, unsigned int flags);
	int (*setattr)(dentry *entry, void *attr);
	int (*getattr)(vfs_mount *mnt, dentry *entry, void *stat);
	int (*setxattr)(dentry *entry, const char *name, const void *value, size_t size, int flags);
	ssize_t (*getxattr)(dentry *entry, const char *name, void *value, size_t size);
	ssize_t (*listxattr)(dentry *entry, char *list, size_t size);
	int (*removexattr)(dentry *entry, const char *name);
	int (*fiemap)(inode_cache *inode, void *info, u64 start, u64 len);
	int (*update_time)(inode_cache *inode, const inode_timespec *time, int which);
	int (*lookup_and_open)(inode_cache *dir, dentry *entry, filp *file, unsigned int open_flags,
			       umode_t mode, int *opened);
	int (*tmpfile)(inode_cache *dir, dentry *entry, umode_t mode);
	int (*acl_set)(inode_cache *inode, void *acl, int type);
};

struct mapping_operations;

// The page cache of one inode, embedded in it; the page-cache code owns
// the pages.
struct address_space {
	inode_cache *host;
	radix_tree_head page_tree;  // the pages by index, with the dirty, writeback and to-write tags
	u32 tree_lock;
	atomic_t i_mmap_writable;	// shared writable mappings; negative: sealed
	rbtree_root i_mmap;		// the areas that map it, an interval tree of page ranges
	rwsem i_mmap_rwsem;
	unsigned long nrpages;
	unsigned long nrshadows;
	unsigned long writeback_index;
	const mapping_operations *a_ops;
	unsigned long flags;  // low bits: the allocation mask of its pages
	u32 private_lock;
	list_link private_list;
	void *private_data;
};

// Inode flag word.
constexpr u32 IFLAG_SYNC = 0x1;
constexpr u32 IFLAG_NOATIME = 0x2;
constexpr u32 IFLAG_APPEND = 0x4;
constexpr u32 IFLAG_IMMUTABLE = 0x8;
constexpr u32 IFLAG_DEAD = 0x10;
constexpr u32 IFLAG_DIRSYNC = 0x40;
constexpr u32 IFLAG_NOCMTIME = 0x80;
constexpr u32 IFLAG_SWAPFILE = 0x100;
constexpr u32 IFLAG_PRIVATE = 0x200;  // a kernel-internal file: no security checks
constexpr u32 IFLAG_AUTOMOUNT = 0x800;
constexpr u32 IFLAG_NOSEC = 0x1000;

// Inode state bits.
constexpr u32 ISTATE_DIRTY_SYNC = 0x1;
constexpr u32 ISTATE_DIRTY_DATASYNC = 0x2;
constexpr u32 ISTATE_DIRTY_PAGES = 0x4;
constexpr u32 ISTATE_NEW = 0x8;
constexpr u32 ISTATE_WILL_FREE = 0x10;
constexpr u32 ISTATE_FREEING = 0x20;
constexpr u32 ISTATE_CLEAR = 0x40;
constexpr u32 ISTATE_SYNC = 0x80;
constexpr u32 ISTATE_REFERENCED = 0x100;
constexpr u32 ISTATE_DIO_WAKEUP = 0x200;
constexpr u32 ISTATE_LINKABLE = 0x400;
constexpr u32 ISTATE_DIRTY_TIME = 0x800;
constexpr u32 ISTATE_DIRTY_ALL = 0x807;
constexpr int ISTATE_NEW_BIT = 3;

// Operation-flag cache bits.
constexpr u16 INODE_OPF_GENERIC_PERM = 0x1;
constexpr u16 INODE_OPF_HAS_LOOKUP = 0x2;
constexpr u16 INODE_OPF_NO_FOLLOW = 0x4;

struct inode_cache {
	umode_t mode;
	u16 opflags;
	u32 uid;
	u32 gid;
	u32 flags;		// IFLAG_*
	const inode_ops *ops;	// never null
	super_block *sb;
	address_space *mapping;
	unsigned long ino;
	unsigned int nlink;
	u32 rdev;
	loff_t size;
	inode_timespec atime;
	inode_timespec mtime;
	inode_timespec ctime;
	u16 bytes;
	unsigned int blkbits;
	unsigned long blocks;
	unsigned long state;	// ISTATE_*
	mutex i_mutex;
	unsigned long dirtied_when;
	unsigned long dirtied_time_when;
	hash_list_node hash_link;
	list_link wb_list;
	list_link lru;
	list_link sb_list;
	hash_list_head aliases;
	u64 version;
	atomic_t count;
	atomic_t dio_count;
	atomic_t writecount;	// > 0 writers, < 0 writing denied
	atomic_t readcount;	// open files for reading only (the write-lease check)
	const file_ops *fops;
	void *flctx;
	address_space data;
	list_link devices;
	void *device_or_pipe;
	u32 generation;
	u32 fsnotify_mask;
	hash_list_head fsnotify_marks;
	void *private_data;
};

// A mounted file system's statistics, as its statfs operation fills them
// (zeroed before).
struct fs_statistics {
	long f_type;		// the file system's magic
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	u32 f_fsid[2];
	long f_namelen;
	long f_frsize;
	long f_flags;
	long f_spare[5];
};

// How a file system turns inodes into file handles and back (the
// superblock's s_export_op): encode returns the handle type (255: the
// buffer was too small, *max_len says how many words are needed).
struct export_operations {
	int (*encode_fh)(inode_cache *inode, u32 *fh, int *max_len, inode_cache *parent);
	dentry *(*fh_to_dentry)(super_block *sb, const u32 *fh, int fh_len, int fh_type);
	dentry *(*get_parent)(dentry *child);
};

// The 22 operations of a mounted file system, in this order.
struct super_block_ops {
	inode_cache *(*inode_alloc)(super_block *sb);
	void (*destroy_inode)(inode_cache *inode);
	void (*inode_dirtied)(inode_cache *inode, int flags);
	int (*write_inode)(inode_cache *inode, void *wbc);
	int (*inode_last_ref)(inode_cache *inode);
	void (*inode_evict)(inode_cache *inode);
	void (*super_release)(super_block *sb);
	int (*fs_sync)(super_block *sb, int wait);
	int (*freeze_super)(super_block *sb);
	int (*fs_freeze)(super_block *sb);
	int (*thaw_super)(super_block *sb);
	int (*fs_unfreeze)(super_block *sb);
	int (*statfs)(dentry *entry, fs_statistics *buf);
	int (*remount)(super_block *sb, int *flags, char *data);
	void (*umount_start)(super_block *sb);
	int (*show_options)(seq_file_state *m, dentry *root);
	int (*show_device_name)(seq_file_state *m, dentry *root);
	int (*show_mount_root)(seq_file_state *m, dentry *root);
	int (*show_mount_stats)(seq_file_state *m, dentry *root);
	int (*bdev_page_release_try)(super_block *sb, page *pg, gfp_t gfp);
	long (*cached_objects_count)(super_block *sb, void *sc);
	long (*cached_objects_free)(super_block *sb, void *sc);
};

// The statistics of the file system an entry is on (-ENOSYS without a
// statfs operation), with the mount's flags, and of the mounted file
// system of a device number (-EINVAL when none is).
int fs_statistics_by_dentry(dentry *entry, fs_statistics *buf);
int vfs_statfs(const vfs_path *path, fs_statistics *buf);
int fs_statistics_by_dev(u32 dev, fs_statistics *buf);

constexpr int SB_FREEZE_LEVELS = 3;
constexpr int SB_UNFROZEN = 0;
constexpr int SB_FREEZE_WRITE = 1;
constexpr int SB_FREEZE_PAGEFAULT = 2;
constexpr int SB_FREEZE_FS = 3;
constexpr int SB_FREEZE_COMPLETE = 4;

struct super_block {
	list_link s_list;
	u32 s_dev;
	u8 s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	fs_type_entry *s_type;
	const super_block_ops *s_op;
	const void *dq_op;
	const void *s_qcop;
	const void *s_export_op;
	unsigned long s_flags;
	unsigned long s_magic;
	dentry *s_root;
	rwsem s_umount;
	int s_count;		// passive references
	atomic_t s_active;	// active references
	const void *const *s_xattr;
	list_link s_inodes;
	hash_list_head s_anon;
	list_link s_mounts;
	bdev_cache *s_bdev;
	void *s_bdi;
	void *s_mtd;
	hash_list_node s_instances;  // unhashed: being shut down
	unsigned int s_quota_types;
	struct {
		mutex dqio_mutex;
		mutex dqonoff_mutex;
	} s_dquot;
	struct {
		s64 counter[SB_FREEZE_LEVELS];
		waitqueue_head wait;
		int frozen;
		waitqueue_head wait_unfrozen;
	} s_writers;
	char s_id[32];
	u8 s_uuid[16];
	void *s_fs_info;
	unsigned int s_max_links;
	u32 s_mode;
	u32 s_time_gran;
	mutex s_vfs_rename_mutex;
	char *s_subtype;
	char *s_options;
	const dentry_ops *s_d_op;
	int cleancache_poolid;
	shrinker s_shrink;  // trims the two LRUs under memory pressure
	atomic_t s_remove_count;
	int s_readonly_remount;
	void *s_dio_done_wq;
	hash_list_head s_pins;
	list_lru s_dentry_lru;  // idle dentries kept for reuse
	list_lru s_inode_lru;	// idle inodes kept for reuse
	rcu_head rcu;
};

// File-system type flags.
constexpr int FS_REQUIRES_DEV = 0x1;
constexpr int FS_HAS_SUBTYPE = 0x4;
constexpr int FS_USERNS_MOUNT = 0x8;
constexpr int FS_USERNS_VISIBLE = 0x20;
constexpr int FS_RENAME_DOES_D_MOVE = 0x8000;  // the file system moves the entries itself

// A registered file-system type (defined statically by its provider).
struct fs_type_entry {
	const char *name;
	int fs_flags;
	dentry *(*mount)(fs_type_entry *type, int flags, const char *dev_name, void *data);
	void (*kill_sb)(super_block *sb);
	module *owner;
	fs_type_entry *next;
	hash_list_head fs_supers;
};

// Per-mount flags.
constexpr int mntf_nosuid = 0x1;
constexpr int mntf_nodev = 0x2;
constexpr int mntf_noexec = 0x4;
constexpr int mntf_noatime = 0x8;
constexpr int mntf_nodiratime = 0x10;
constexpr int mntf_relatime = 0x20;
constexpr int mntf_readonly = 0x40;
constexpr int mntf_shrinkable = 0x100;
constexpr int mntf_write_hold = 0x200;
constexpr int mntf_shared = 0x1000;
constexpr int mntf_unbindable = 0x2000;
constexpr int mntf_internal = 0x4000;
constexpr int mntf_locked = 0x800000;
constexpr int mntf_doomed = 0x1000000;
constexpr int mntf_sync_umount = 0x2000000;
constexpr int mntf_marked = 0x4000000;
constexpr int mntf_umount = 0x8000000;
constexpr int mntf_user_settable = 0x7f;
constexpr int mntf_atime_mask = 0x38;
constexpr int mntf_internal_flags_mask = static_cast<int>(0xf8ffadffu);

// A mount as other subsystems hold and pass it.
struct vfs_mount {
	dentry *mnt_root;
	super_block *mnt_sb;
	int mnt_flags;
};

// The kernel I/O block of an iterator call.
constexpr int IOCB_APPEND = 0x2;
constexpr int IOCB_DIRECT = 0x4;
struct kernel_io_block {
	filp *ki_filp;
	loff_t ki_pos;
	void (*ki_complete)(kernel_io_block *iocb, long res, long res2);
	void *private_data;
	int ki_flags;
};

inline inode_cache *file_inode(const filp *file) { return file->inode; }
// The I/O-block flags an open file's status flags ask for.
inline int iocb_flags(const filp *file)
{
	int flags = 0;
	if (file->flags & O_APPEND)
		flags |= IOCB_APPEND;
	if (file->flags & O_DIRECT)
		flags |= IOCB_DIRECT;
	return flags;
}

// Denies writing to the file's inode while the file is executed or mapped
// deny-write: -ETXTBSY while a writer has it open.
inline int deny_write_access(filp *file)
{
	atomic_t *writecount = &file_inode(file)->writecount;
	int c = atomic_read(writecount);
	for (;;) {
		if (c > 0)
			return -ETXTBSY;
		int old = atomic_cmpxchg(writecount, c, c - 1);
		if (old == c)
			return 0;
		c = old;
	}
}
inline void allow_write_access(filp *file)
{
	if (file)
		atomic_inc(&file_inode(file)->writecount);
}

// Descriptor tables.
constexpr unsigned int NR_OPEN_DEFAULT = 32;
struct fd_table {
	unsigned int max_fds;
	filp **fd;
	unsigned long *close_on_exec;
	unsigned long *open_fds;
	rcu_head rcu;
};

struct files_cache {
	atomic_t count;
	fd_table *fdt;
	fd_table fdtab;
	unsigned int next_fd;
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	filp *fd_array[NR_OPEN_DEFAULT];
};

// A light descriptor handle: the file with FDPUT_FPUT (a reference to
// drop) and FDPUT_POS_UNLOCK (f_pos_lock to release) in its low bits.
constexpr unsigned long FDPUT_FPUT = 1;
constexpr unsigned long FDPUT_POS_UNLOCK = 2;
struct fd_handle {
	unsigned long word;
	filp *file() const { return reinterpret_cast<filp *>(word & ~3ul); }
};

// A task's root, working directory and file-creation mask.
struct fs_cache {
	int users;
	u32 seq;
	int umask;
	int in_exec;
	vfs_path root;
	vfs_path pwd;
};

// The per-walk record of the path walk.
struct path_walk_state {
	vfs_path path;
	name_record last;
	vfs_path root;
	inode_cache *inode;
	unsigned int flags;
	unsigned int seq;
	unsigned int m_seq;
	int last_type;
	unsigned int depth;
	filp *base;
	const char *saved_names[MAX_NESTED_LINKS + 1];
};

// An open request (flags translated for the walk).
struct open_intent {
	int open_flag;
	umode_t mode;
	int acc_mode;
	int intent;
	unsigned int lookup_flags;
};

// A path-name record: 4096 bytes from "names_cache", the text inline
// unless it needs a separate header.
struct pathname_record {
	const char *name;
	user_ptr<const char> uptr;
	void *aname;
	int refcnt;
	char iname[1];
};
constexpr unsigned int PATHNAME_INLINE_MAX = 4096 - 16;



// --- Open files (file_table.cpp) ---
extern unsigned long files_stat[3];  // allocated, 0, the limit max_files
filp *filp_alloc_empty();
filp *alloc_file(const vfs_path *path, u32 mode, const file_ops *ops);
filp *get_file(filp *file);
void fput(filp *file);
// -EAGAIN when another owner holds a POSIX lock on the file (mandatory
// locking), else 0.
int locks_check_foreign_posix_locks(filp *file);
void filp_put_unopened(filp *file);
unsigned long get_max_files();
void filp_cache_init(unsigned long pages);
long filp_count_allocated();

// --- Descriptor tables (fdtable.cpp) ---
extern int sysctl_nr_open;
extern files_cache init_files;
int fd_alloc_in_range(files_cache *files, unsigned int start, unsigned int end, int flags);
int get_unused_fd_flags(int flags);
void fd_table_release_number(files_cache *files, unsigned int fd);
void put_unused_fd(unsigned int fd);
void fd_install_in(files_cache *files, unsigned int fd, filp *file);
void fd_install(unsigned int fd, filp *file);
int fd_dup_from(unsigned int from, filp *file, int flags);
int fd_table_expand(files_cache *files, unsigned int nr);
filp *fget(unsigned int fd);
filp *fget_raw(unsigned int fd);
fd_handle __fdget(unsigned int fd);
fd_handle fd_get_light_raw(unsigned int fd);
fd_handle fd_get_light_pos(unsigned int fd);
void fdput(fd_handle h);
void fdput_pos(fd_handle h);
int iterate_fd(files_cache *files, unsigned int n, int (*fn)(const void *, filp *, unsigned int),
	       const void *arg);
void fd_set_close_on_exec(unsigned int fd, bool on);
bool fd_get_close_on_exec(unsigned int fd);
files_cache *open_files_duplicate(files_cache *old, int *error);
files_cache *open_files_get_for_task(task_struct *task);
void open_files_put(files_cache *files);
void open_files_drop_for_task(task_struct *task);
void open_files_replace_for_task(files_cache *files);
void fd_close_on_exec_all(files_cache *files);
int fd_close_in(files_cache *files, unsigned int fd);
// The soft limit on open files of the current task.
unsigned long task_nofile_limit();

// --- Opening and closing (open.cpp) ---
int open_flags_build(int flags, umode_t mode, open_intent *op);
long file_open_do(int dfd, user_ptr<const char> filename, int flags, umode_t mode);
filp *filp_open(const char *filename, int flags, umode_t mode);
filp *filp_open_name(pathname_record *name, int flags, umode_t mode);
filp *file_open_root(dentry *root, vfs_mount *mnt, const char *filename, int flags);
filp *dentry_open(const vfs_path *path, int flags, const cred_jar *cred);
int file_open_at_path(const vfs_path *path, filp *file, const cred_jar *cred);
int finish_open(filp *file, dentry *entry, int (*open)(inode_cache *, filp *), int *opened);
int finish_no_open(filp *file, dentry *entry);
int generic_file_open(inode_cache *inode, filp *file);
int nonseekable_open(inode_cache *inode, filp *file);
int open_check_direct(filp *file);
int filp_close(filp *file, files_cache *owner);
extern const file_ops empty_file_ops;

// --- Reading, writing and seeking (read_write.cpp) ---
ssize_t vfs_read(filp *file, user_ptr<char> buf, size_t count, loff_t *pos);
ssize_t vfs_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos);
ssize_t __vfs_read(filp *file, user_ptr<char> buf, size_t count, loff_t *pos);
ssize_t __vfs_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos);
ssize_t __kernel_write(filp *file, const char *buf, size_t count, loff_t *pos);
ssize_t kernel_read(filp *file, loff_t offset, char *addr, unsigned long count);
int rw_check_area(int read_write, filp *file, const loff_t *ppos, size_t count);
loff_t vfs_llseek(filp *file, loff_t offset, int whence);
loff_t no_llseek(filp *file, loff_t offset, int whence);
loff_t noop_llseek(filp *file, loff_t offset, int whence);
loff_t default_llseek(filp *file, loff_t offset, int whence);
loff_t generic_file_llseek(filp *file, loff_t offset, int whence);
loff_t generic_file_llseek_size(filp *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t fixed_size_llseek(filp *file, loff_t offset, int whence, loff_t size);
loff_t vfs_setpos(filp *file, loff_t offset, loff_t maxsize);
struct user_iovec {
	user_ptr<void> iov_base;
	size_t iov_len;
};
// Iterators walk these as the library's iovec (uio.h).
static_assert(sizeof(user_iovec) == sizeof(iovec) && offsetof(user_iovec, iov_len) == offsetof(iovec, iov_len));
struct kernel_iovec {
	void *iov_base;
	size_t iov_len;
};
ssize_t iovec_copy_from_user_checked(int type, user_ptr<const user_iovec> uvector,
				     unsigned long nr_segs, unsigned long fast_segs,
				     user_iovec *fast_pointer, user_iovec **ret_pointer);
unsigned long iov_shorten(user_iovec *iov, unsigned long nr_segs, size_t to);
ssize_t vfs_readv(filp *file, user_ptr<const user_iovec> vec, unsigned long vlen, loff_t *pos);
ssize_t vfs_writev(filp *file, user_ptr<const user_iovec> vec, unsigned long vlen, loff_t *pos);
// The iterator slots alone (-EINVAL without); the write form marks the
// iterator as a source.
ssize_t vfs_iter_read(filp *file, io_vector_iterator *iter, loff_t *pos);
ssize_t vfs_iter_write(filp *file, io_vector_iterator *iter, loff_t *pos);

// --- Superblocks (super.cpp) ---
super_block *sget(fs_type_entry *type, int (*test)(super_block *, void *),
		  int (*set)(super_block *, void *), int flags, void *data);
dentry *mount_single(fs_type_entry *type, int flags, void *data,
		     int (*fill)(super_block *, void *, int));
dentry *mount_nodev(fs_type_entry *type, int flags, void *data,
		    int (*fill)(super_block *, void *, int));
dentry *mount_ns(fs_type_entry *type, int flags, void *ns, int (*fill)(super_block *, void *, int));
// Opens and claims the block device named (read-only with MS_RDONLY) and
// fills a new superblock for it, or returns the root of the one already
// mounted there (-EBUSY when the read-only flags differ).
dentry *mount_bdev(fs_type_entry *type, int flags, const char *dev_name, void *data,
		   int (*fill)(super_block *, void *, int));
// The same for a device given by number.
dentry *mount_bdev_dev(fs_type_entry *type, int flags, u32 dev, void *data,
		       int (*fill)(super_block *, void *, int));
// Shuts a block-device superblock down and releases its device.
void kill_block_super(super_block *sb);
dentry *super_mount_with_type(fs_type_entry *type, int flags, const char *name, void *data);
int super_remount(super_block *sb, int flags, void *data, int force);
void deactivate_locked_super(super_block *sb);
void deactivate_super(super_block *sb);
void generic_shutdown_super(super_block *sb);
void kill_anon_super(super_block *sb);
void kill_litter_super(super_block *sb);
int get_anon_bdev(u32 *dev);
void free_anon_bdev(u32 dev);
int set_anon_super(super_block *sb, void *data);
int super_test_always(super_block *sb, void *data);
int super_test_ns(super_block *sb, void *data);
int super_set_ns(super_block *sb, void *data);
super_block *super_get_by_dev(u32 dev);
void drop_super(super_block *sb);
void super_for_each_mounted(void (*fn)(super_block *, void *), void *arg);
void iterate_supers_type(fs_type_entry *type, void (*fn)(super_block *, void *), void *arg);
bool super_try_read_lock_live(super_block *sb);
void super_put_passive(super_block *sb);
int freeze_super(super_block *sb);
int thaw_super(super_block *sb);
int __sb_start_write(super_block *sb, int level, bool wait);
void __sb_end_write(super_block *sb, int level);
inline void sb_start_write(super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
inline void sb_end_write(super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
long super_cache_count(super_block *sb);
long super_cache_scan(super_block *sb, gfp_t gfp, unsigned long nr_to_scan);
extern int sysctl_vfs_cache_pressure;

// --- File-system types (filesystems.cpp) ---
int register_filesystem(fs_type_entry *type);
int unregister_filesystem(fs_type_entry *type);
fs_type_entry *get_fs_type(const char *name);
fs_type_entry **fs_type_find_link(const char *name, unsigned int len);
fs_type_entry *fs_type_get_by_name(const char *name, unsigned int len);
void fs_type_get(fs_type_entry *type);
void fs_type_put(fs_type_entry *type);
int fs_type_proc_show(seq_file_state *m, void *v);
int fs_type_proc_open(inode_cache *inode, filp *file);
int fs_type_proc_init();

// --- Inodes (inode.cpp) ---
extern unsigned long inodes_stat[7];
inode_cache *inode_alloc_for_sb(super_block *sb);
int inode_init_always(super_block *sb, inode_cache *inode);
void inode_init_once(inode_cache *inode);
void address_space_init_once(address_space *mapping);
inode_cache *inode_alloc_unlisted(super_block *sb);
inode_cache *new_inode(super_block *sb);
void inode_sb_list_add(inode_cache *inode);
// Calls fn for every live inode of sb that has cached pages, holding a
// reference to one inode at a time (fn may sleep; the list may change).
void super_for_each_cached_inode(super_block *sb, void (*fn)(inode_cache *inode, void *arg), void *arg);
void inode_init_owner(inode_cache *inode, const inode_cache *dir, umode_t mode);
void init_special_inode(inode_cache *inode, umode_t mode, u32 rdev);
unsigned int get_next_ino();
unsigned long iunique(super_block *sb, unsigned long reserved);
void __insert_inode_hash(inode_cache *inode, unsigned long hashval);
inline void insert_inode_hash(inode_cache *inode) { __insert_inode_hash(inode, inode->ino); }
void __remove_inode_hash(inode_cache *inode);
inode_cache *iget_locked(super_block *sb, unsigned long ino);
inode_cache *iget5_locked(super_block *sb, unsigned long hashval,
			  int (*test)(inode_cache *, void *), int (*set)(inode_cache *, void *),
			  void *data);
inode_cache *ilookup(super_block *sb, unsigned long ino);
inode_cache *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode_cache *, void *),
		      void *data);
inode_cache *ilookup5_nowait(super_block *sb, unsigned long hashval,
			     int (*test)(inode_cache *, void *), void *data);
inode_cache *find_inode_nowait(super_block *sb, unsigned long hashval,
			       int (*match)(inode_cache *, unsigned long, void *), void *data);
int insert_inode_locked(inode_cache *inode);
int insert_inode_locked4(inode_cache *inode, unsigned long hashval,
			 int (*test)(inode_cache *, void *), void *data);
void unlock_new_inode(inode_cache *inode);
inode_cache *igrab(inode_cache *inode);
void ihold(inode_cache *inode);
void iput(inode_cache *inode);
void clear_inode(inode_cache *inode);
int generic_delete_inode(inode_cache *inode);
void __destroy_inode(inode_cache *inode);
void free_inode_nonrcu(inode_cache *inode);
int inode_invalidate_all_of_sb(super_block *sb, bool kill_dirty);
void icache_evict_idle_of_sb(super_block *sb);
long icache_prune_sb(super_block *sb, unsigned long nr_to_scan);
void set_nlink(inode_cache *inode, unsigned int nlink);
void inc_nlink(inode_cache *inode);
void drop_nlink(inode_cache *inode);
void clear_nlink(inode_cache *inode);
void inode_set_flags(inode_cache *inode, u32 flags, u32 mask);
int inode_needs_sync(const inode_cache *inode);
long inode_estimate_dirty_count();
void icache_init_slab();
int icache_hash_entries_option(char *value);
inline bool IS_RDONLY(const inode_cache *inode) { return inode->sb->s_flags & MS_RDONLY; }
// Writeback of dirty inodes and of the lazily kept times belongs to the
// writeback code.
void __mark_inode_dirty(inode_cache *inode, int flags);
inline void mark_inode_dirty(inode_cache *inode) { __mark_inode_dirty(inode, 0x7); }
int write_inode_now(inode_cache *inode, int sync);
struct writeback_request;
int sync_inode(inode_cache *inode, writeback_request *wbc);
int sync_inode_metadata(inode_cache *inode, int wait);
// Eviction: off the device's writeback lists, after any writeback of it ended.
void writeback_unlist_inode(inode_cache *inode);
void inode_wait_writeback_done(inode_cache *inode);
// Times of a file: the access time after a read (under the mount's and the
// inode's no-access-time rules), the modification and change times of a
// written file (0 or a negative error), and the set-id bits a write clears.
void touch_atime(const vfs_path *path);
int file_update_time(filp *file);
int file_remove_suid(filp *file);
// Flushes [start, end] of a file through its fsync operation (data only
// with datasync): 0 or a negative error.
int vfs_fsync_range(filp *file, loff_t start, loff_t end, int datasync);
// The size checks of a setattr operation (0 or a negative error).
int inode_newsize_ok(const inode_cache *inode, loff_t size);
// The simple file-system library: the name lookup of in-memory
// directories, their file operations, emptiness of a directory entry, and
// an fsync that has nothing to do.
dentry *simple_lookup(inode_cache *dir, dentry *entry, unsigned int flags);
extern const file_ops simple_dir_operations;
bool simple_empty(dentry *entry);
int noop_fsync(filp *file, loff_t start, loff_t end, int datasync);
ssize_t iter_file_splice_write(void *pipe, filp *out, loff_t *pos, size_t len, unsigned int flags);
ssize_t generic_file_splice_read(filp *in, loff_t *pos, void *pipe, size_t len, unsigned int flags);
// The final truncation of an evicted inode's page cache (page-cache code).
void truncate_inode_pages_final(address_space *mapping);
// --- Directory operations (namei_dir.cpp) ---
// The guarded slot calls; the caller holds the parent directory's mutex
// (both, through lock_rename, for a rename). The delegated-inode outputs
// stay null: no leases exist.
int vfs_create(inode_cache *dir, dentry *entry, umode_t mode, bool want_excl);
int vfs_mkdir(inode_cache *dir, dentry *entry, umode_t mode);
int vfs_mknod(inode_cache *dir, dentry *entry, umode_t mode, u32 dev);
int vfs_symlink(inode_cache *dir, dentry *entry, const char *oldname);
int vfs_whiteout(inode_cache *dir, dentry *entry);
int vfs_link(dentry *old_entry, inode_cache *dir, dentry *new_entry, inode_cache **delegated);
int vfs_unlink(inode_cache *dir, dentry *entry, inode_cache **delegated);
int vfs_rmdir(inode_cache *dir, dentry *entry);
constexpr unsigned int RENAME_FLAG_NOREPLACE = 0x1;
constexpr unsigned int RENAME_FLAG_EXCHANGE = 0x2;
constexpr unsigned int RENAME_FLAG_WHITEOUT = 0x4;
int vfs_rename(inode_cache *old_dir, dentry *old_entry, inode_cache *new_dir, dentry *new_entry,
	       inode_cache **delegated, unsigned int flags);
// Locks both directories; the child of one on the way to the other when
// one is an ancestor of the other (the trap), else null.
dentry *lock_rename(dentry *p1, dentry *p2);
void unlock_rename(dentry *p1, dentry *p2);
void lock_two_nondirectories(inode_cache *inode1, inode_cache *inode2);
void unlock_two_nondirectories(inode_cache *inode1, inode_cache *inode2);
// A new name's negative entry with its parent locked, the mount held for
// writing and path holding the parent; done_path_create undoes all.
dentry *path_create_prepare(int dfd, pathname_record *name, vfs_path *path, unsigned int lookup_flags);
dentry *kern_path_create(int dfd, const char *pathname, vfs_path *path, unsigned int lookup_flags);
dentry *user_path_create(int dfd, user_ptr<const char> pathname, vfs_path *path, unsigned int lookup_flags);
void done_path_create(vfs_path *path, dentry *entry);
// The walk's last component from the cache or the file system (the
// parent's mutex held): the entry, negative when it does not exist.
dentry *lookup_last_component(path_walk_state *walk, unsigned int flags);
// Truncation at open (truncation calls).
int file_truncate_to(dentry *entry, loff_t length, unsigned int time_attrs, filp *file);

// --- Mounts (namespace.cpp) ---
vfs_mount *mntget(vfs_mount *mnt);
void mntput(vfs_mount *mnt);
int mnt_want_write(vfs_mount *mnt);
void mnt_drop_write(vfs_mount *mnt);
int mount_writer_get(vfs_mount *mnt);
void mount_writer_put(vfs_mount *mnt);
int mnt_want_write_file(filp *file);
void mnt_drop_write_file(filp *file);
int mnt_clone_write(vfs_mount *mnt);
int __mnt_is_readonly(const vfs_mount *mnt);
int super_prepare_remount_readonly(super_block *sb);
vfs_mount *mount_lookup_child(const vfs_path *path);
vfs_mount *vfs_kern_mount(fs_type_entry *type, int flags, const char *name, void *data);
vfs_mount *kern_mount_data(fs_type_entry *type, void *data);
inline vfs_mount *kern_mount(fs_type_entry *type) { return kern_mount_data(type, nullptr); }
void kern_unmount(vfs_mount *mnt);
void mountpoint_detach_all(dentry *entry);
bool mountpoint_is_local(dentry *entry);
// Mount trees (namespaces and copies): a private copy attached nowhere,
// the busy checks, expiry of automounted mounts, reachability, and the
// two ends of an automount and of a subtree mount.
vfs_mount *clone_private_mount(const vfs_path *path);
int may_umount_tree(vfs_mount *mnt);
int may_umount(vfs_mount *mnt);
void mnt_set_expiry(vfs_mount *mnt, list_link *expiry_list);
void mark_mounts_for_expiry(list_link *expiry_list);
bool path_is_under(const vfs_path *path1, const vfs_path *path2);
// Called with two references on mnt; 0 (it is attached, the references
// are the tree's and the caller's) or an error (both are dropped).
int mount_finish_auto(vfs_mount *mnt, vfs_path *path);
dentry *mount_subtree(vfs_mount *mnt, const char *name);
void mount_boot_init();
void mount_run_delayed_puts();
int mount_hash_entries_option(char *value);
int mountpoint_hash_entries_option(char *value);

// --- Per-task root and working directory (fs_struct.cpp) ---
extern fs_cache init_fs;
int current_umask();
void fs_root_set(fs_cache *fs, const vfs_path *path);
void fs_cwd_set(fs_cache *fs, const vfs_path *path);
fs_cache *fs_root_cwd_copy(fs_cache *old);
void fs_root_cwd_free(fs_cache *fs);
void fs_root_cwd_drop_for_task(task_struct *task);
int unshare_fs_struct();
void fs_get_root(fs_cache *fs, vfs_path *root);
void fs_get_pwd(fs_cache *fs, vfs_path *pwd);
// Every task whose root or working directory is old_root gets new_root.
void fs_replace_root_everywhere(const vfs_path *old_root, const vfs_path *new_root);

// --- Path walk (namei.cpp) ---
void path_get(const vfs_path *path);
void path_put(const vfs_path *path);
inline bool path_equal(const vfs_path *a, const vfs_path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}
int kern_path(const char *name, unsigned int flags, vfs_path *path);
int vfs_path_lookup(dentry *entry, vfs_mount *mnt, const char *name, unsigned int flags,
		    vfs_path *path);
int user_path_at(int dfd, user_ptr<const char> name, unsigned int flags, vfs_path *path);
int user_path_lookup_flags(int dfd, user_ptr<const char> name, unsigned int flags, vfs_path *path,
			   int *empty);
int filename_lookup(int dfd, pathname_record *name, unsigned int flags, vfs_path *path);
pathname_record *user_parent_lookup(int dfd, user_ptr<const char> name, path_walk_state *walk,
				    unsigned int flags);
dentry *lookup_one_len(const char *name, dentry *base, int len);
int follow_up(vfs_path *path);
int follow_down_one(vfs_path *path);
int follow_down(vfs_path *path);
void nd_set_link(path_walk_state *walk, const char *link);
const char *nd_get_link(const path_walk_state *walk);
void namei_jump_to_path(path_walk_state *walk, const vfs_path *path);
filp *path_open_retry(int dfd, pathname_record *name, const open_intent *op);
filp *file_open_root_walk(dentry *root, vfs_mount *mnt, const char *name, const open_intent *op);

// --- Permissions (permission.cpp) ---
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
int inode_permission(inode_cache *inode, int mask);
int __inode_permission(inode_cache *inode, int mask);
int generic_permission(inode_cache *inode, int mask);
bool __check_sticky(const inode_cache *dir, const inode_cache *inode);
bool inode_owner_or_capable(const inode_cache *inode);
int dir_entry_may_create(inode_cache *dir, dentry *child);
int dir_entry_may_delete(inode_cache *dir, dentry *victim, bool isdir);
int open_access_check(const vfs_path *path, int acc_mode, int flag);
int link_follow_permitted(const vfs_path *link, path_walk_state *walk);
int hardlink_permitted(const vfs_path *source);
// The caller's file-system ids (0 for a task without credentials).
u32 current_fsuid();
u32 current_fsgid();

// --- Directory reading ---
// What a directory's iterate operation is handed: it emits each entry
// with the position a later read resumes at (the emitter answers
// non-zero to stop) and advances pos.
struct dir_walk_context {
	int (*emit)(dir_walk_context *ctx, const char *name, int len, loff_t offset, u64 ino,
		    unsigned int type);
	loff_t pos;
};
// Runs the directory's iterate operation from the file's position under
// the inode's mutex: its result, -ENOTDIR without one, -ENOENT for a
// removed directory.
int iterate_dir(filp *file, dir_walk_context *ctx);

// --- fcntl and asynchronous notification (fcntl.cpp) ---
constexpr unsigned int F_DUPFD = 0;
constexpr unsigned int F_GETFD = 1;
constexpr unsigned int F_SETFD = 2;
constexpr unsigned int F_GETFL = 3;
constexpr unsigned int F_SETFL = 4;
constexpr unsigned int F_SETLK = 6;
constexpr unsigned int F_SETLKW = 7;
constexpr unsigned int F_SETSIG = 10;
constexpr unsigned int F_GETSIG = 11;
constexpr unsigned int F_GETLK = 14;
constexpr unsigned int F_SETOWN_EX = 15;
constexpr unsigned int F_GETOWN_EX = 16;
constexpr unsigned int F_GETOWN = 23;
constexpr unsigned int F_SETOWN = 24;
constexpr unsigned int F_GETLK64 = 33;
constexpr unsigned int F_SETLK64 = 34;
constexpr unsigned int F_SETLKW64 = 35;
constexpr unsigned int F_OFD_GETLK = 36;
constexpr unsigned int F_OFD_SETLK = 37;
constexpr unsigned int F_OFD_SETLKW = 38;
constexpr unsigned int F_SETLEASE = 1024;
constexpr unsigned int F_GETLEASE = 1025;
constexpr unsigned int F_DUPFD_CLOEXEC = 1030;
// The fcntl commands other than the locks, leases, pipe sizes (pipe.h)
// and seals (shmem_fs.h).
long fcntl_dispatch(unsigned int fd, unsigned int cmd, unsigned long arg, filp *file);
// The SIGIO owner of a file: replaced only with force or when none is set
// (the current uid and euid recorded with a new pid); a signed pid
// (negative: the process group); dropped; read back (negative for a group).
int __f_setown(filp *file, pid *p, int type, int force);
int file_owner_modify(filp *file, pid *p, int type, int force);
int f_setown(filp *file, long arg, int force);
void file_owner_clear(filp *file);
int file_get_owner_pid(filp *file);
// SIGIO (or the file's chosen signal, queued with band and descriptor)
// to the owner's targets it may signal; SIGURG likewise (1 when there is
// an owner).
void sigio_send(fown_record *owner, int fd, int reason);
int file_owner_send_sigurg(fown_record *owner);
// The (file, descriptor) entries that asked for SIGIO. fasync_helper with
// on adds or updates the file's entry (1 added, 0 updated, -ENOMEM),
// without removes it (1 removed, 0 none); it keeps FASYNC in the file's
// flags. kill_fasync signals every file's owner with a reason POLL_IN ..
// POLL_HUP (SI_CLASS_POLL | 1 .. 6).
struct fasync_struct;
int fasync_helper(int fd, filp *file, int on, fasync_struct **list);
void kill_fasync(fasync_struct **list, int signal, int reason);
int fasync_cache_init();
// The file-lock code's fcntl commands (flock and flock64 records) and the
// leases.
int fcntl_lock_get(filp *file, unsigned int cmd, user_ptr<void> record);
int fcntl_lock_get64(filp *file, unsigned int cmd, user_ptr<void> record);
int fcntl_lock_set(unsigned int fd, filp *file, unsigned int cmd, user_ptr<void> record);
int fcntl_lock_set64(unsigned int fd, filp *file, unsigned int cmd, user_ptr<void> record);
int fcntl_lease_set(unsigned int fd, filp *file, long type);
int fcntl_lease_get(filp *file);
// Mandatory locks: 0 when [offset, offset + count) of the inode may be
// read (direction 1) or written (2) by the caller (file: the opener).
int locks_mandatory_area(int direction, inode_cache *inode, filp *file, loff_t offset, size_t count);

// --- ioctl and extent maps (ioctl.cpp) ---
// The generic, regular-file and file commands of ioctl: 0, a result or a
// negative error (-ENOTTY for a command nobody takes).
long vfs_ioctl_dispatch(filp *file, unsigned int fd, unsigned int cmd, unsigned long arg);
// FS_IOC_RESVSP: reserves the space the user's 48-byte record names.
long file_reserve_space(filp *file, user_ptr<const void> record);
// The FIEMAP records: the 32-byte header and the 56-byte extents after it.
struct fiemap_header {
	u64 start;
	u64 length;
	u32 flags;		// FIEMAP_FLAG_*; unsupported ones come back here
	u32 mapped_extents;
	u32 extent_count;	// room in the array
	u32 reserved;
};
struct fiemap_extent {
	u64 fe_logical;
	u64 fe_physical;
	u64 fe_length;
	u64 fe_reserved64[2];
	u32 fe_flags;		// FIEMAP_EXTENT_*
	u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_header) == 32 && sizeof(fiemap_extent) == 56);
constexpr u32 FIEMAP_FLAG_SYNC = 0x1;
constexpr u32 FIEMAP_FLAG_XATTR = 0x2;
constexpr u32 FIEMAP_FLAGS_COMPAT = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;
constexpr u32 FIEMAP_EXTENT_LAST = 0x1;
constexpr u32 FIEMAP_EXTENT_UNKNOWN = 0x2;
constexpr u32 FIEMAP_EXTENT_DELALLOC = 0x4;
constexpr u32 FIEMAP_EXTENT_ENCODED = 0x8;
constexpr u32 FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80;
constexpr u32 FIEMAP_EXTENT_NOT_ALIGNED = 0x100;
constexpr u32 FIEMAP_EXTENT_DATA_INLINE = 0x200;
constexpr u32 FIEMAP_EXTENT_DATA_TAIL = 0x400;
constexpr u32 FIEMAP_EXTENT_UNWRITTEN = 0x800;
constexpr u32 FIEMAP_EXTENT_MERGED = 0x1000;
// What an inode's fiemap operation fills (its info argument).
struct fiemap_fill_state {
	u32 flags;
	u32 extents_mapped;
	u32 extents_max;
	user_ptr<fiemap_extent> extents;
};
// -EBADR (the unsupported flags stored back into info) or 0.
int fiemap_check_flags(fiemap_fill_state *info, u32 supported);
// Stores one extent: 1 when the caller should stop, 0 to go on, -EFAULT.
int fiemap_fill_next_extent(fiemap_fill_state *info, u64 logical, u64 physical, u64 len, u32 flags);
// The extent map of a block-mapped file system from its get-block
// callback: asked for the run at a block (size: the bytes wanted), it
// reports whether the block is mapped, where, and how many bytes follow
// contiguously. The plain form takes the inode's mutex.
struct fiemap_block_run {
	u64 blocknr;
	u64 size;
	bool mapped;
};
using fiemap_get_block_fn = int (*)(inode_cache *inode, u64 block, fiemap_block_run *run, int create);
int __generic_block_fiemap(inode_cache *inode, fiemap_fill_state *info, loff_t start, loff_t len,
			   fiemap_get_block_fn get_block);
int generic_block_fiemap(inode_cache *inode, fiemap_fill_state *info, loff_t start, loff_t len,
			 fiemap_get_block_fn get_block);
// The mapping's bmap of a block (0 without one).
unsigned long bmap(inode_cache *inode, unsigned long block);

// --- Truncation, allocation, access, directories and ownership ---
// fallocate modes.
constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;
constexpr int FALLOC_FL_COLLAPSE_RANGE = 0x8;
constexpr int FALLOC_FL_ZERO_RANGE = 0x10;
constexpr int FALLOC_FL_INSERT_RANGE = 0x20;
long vfs_fallocate(filp *file, int mode, loff_t offset, loff_t len);
int vfs_truncate(const vfs_path *path, loff_t length);
int path_truncate_by_name(user_ptr<const char> path, loff_t length);
int fd_truncate(unsigned int fd, loff_t length, int small);
int path_chmod(const vfs_path *path, umode_t mode);
int path_chown(const vfs_path *path, u32 uid, u32 gid);

// --- Attribute changes ---
// A change of an inode's attributes, as setattr operations receive it.
struct attr_change_request {
	unsigned int valid;  // ATTR_*
	umode_t mode;
	u32 uid;
	u32 gid;
	loff_t size;
	inode_timespec atime;
	inode_timespec mtime;
	inode_timespec ctime;
	filp *file;  // with ATTR_FILE
};
constexpr unsigned int ATTR_MODE = 0x1;
constexpr unsigned int ATTR_UID = 0x2;
constexpr unsigned int ATTR_GID = 0x4;
constexpr unsigned int ATTR_SIZE = 0x8;
constexpr unsigned int ATTR_ATIME = 0x10;
constexpr unsigned int ATTR_MTIME = 0x20;
constexpr unsigned int ATTR_CTIME = 0x40;
constexpr unsigned int ATTR_ATIME_SET = 0x80;
constexpr unsigned int ATTR_MTIME_SET = 0x100;
constexpr unsigned int ATTR_FORCE = 0x200;
constexpr unsigned int ATTR_KILL_SUID = 0x800;
constexpr unsigned int ATTR_KILL_SGID = 0x1000;
constexpr unsigned int ATTR_FILE = 0x2000;
constexpr unsigned int ATTR_KILL_PRIV = 0x4000;
constexpr unsigned int ATTR_OPEN = 0x8000;  // a truncation by open
constexpr unsigned int ATTR_TIMES_SET = 0x10000;
// Applies a change under the inode's mutex (the generic rules, then the
// inode's setattr): 0 or a negative error. A delegation still held on the
// inode stops it with -EAGAIN and, with delegated given, the inode there
// with a reference, for the caller to wait for (break_deleg_wait).
int notify_change(dentry *entry, attr_change_request *attr, inode_cache **delegated);
// The same with the inode's mutex taken here, waiting for a delegation's
// break and trying again while that wait succeeds.
int notify_change_waiting(dentry *entry, const attr_change_request *attr);
// The permission checks of a setattr operation (it may clear the
// set-group-id bit of the requested mode), and the copy into the inode.
int inode_change_ok(const inode_cache *inode, attr_change_request *attr);
void setattr_copy(inode_cache *inode, const attr_change_request *attr);
// The set-id removal bits (ATTR_KILL_*) a write by the caller must apply.
unsigned int should_remove_suid(dentry *entry);
// Stores the times which asks for (0x1 access, 0x2 modification, 0x4
// change, 0x8 version count) and marks the inode dirty: 0.
int generic_update_time(inode_cache *inode, const inode_timespec *time, int which);
// The bad inode: every operation fails with -EIO.
void make_bad_inode(inode_cache *inode);
bool is_bad_inode(const inode_cache *inode);
// A new inode that could not be read: made bad, unlocked and put.
void iget_failed(inode_cache *inode);
// For file systems stacked on another: size and blocks; every attribute.
void fsstack_copy_inode_size(inode_cache *dst, const inode_cache *src);
void fsstack_copy_attr_all(inode_cache *dst, const inode_cache *src);

// --- File status (stat.cpp) ---
// An inode's attributes as getattr operations fill them.
struct file_attributes {
	u64 ino;
	u32 dev;	// the file system's, major << 20 | minor
	umode_t mode;
	unsigned int nlink;
	u32 uid;
	u32 gid;
	u32 rdev;	// a device file's
	loff_t size;
	inode_timespec atime;
	inode_timespec mtime;
	inode_timespec ctime;
	unsigned long blksize;
	u64 blocks;	// 512-byte units
};
void generic_fillattr(inode_cache *inode, file_attributes *stat);
// The ids the stat records show for an id without a number (-1).
extern int fs_overflowuid;
extern int fs_overflowgid;
int vfs_getattr(const vfs_path *path, file_attributes *stat);
int vfs_getattr_nosec(const vfs_path *path, file_attributes *stat);
int vfs_fstat(unsigned int fd, file_attributes *stat);
int vfs_fstatat(int dfd, user_ptr<const char> name, file_attributes *stat, int flags);
int vfs_stat(user_ptr<const char> name, file_attributes *stat);
int vfs_lstat(user_ptr<const char> name, file_attributes *stat);
// The bytes allocated to an inode: 512-byte blocks and a remainder below
// 512. The double-underscore and _nolock forms are for callers that hold
// the inode's lock.
void inode_add_bytes(inode_cache *inode, loff_t bytes);
void inode_add_bytes_nolock(inode_cache *inode, loff_t bytes);
void inode_sub_bytes(inode_cache *inode, loff_t bytes);
void __inode_sub_bytes(inode_cache *inode, loff_t bytes);
loff_t inode_get_bytes(const inode_cache *inode);
void inode_set_bytes(inode_cache *inode, loff_t bytes);

// --- Synchronising (sync.cpp) ---
// s_umount held: both passes of writing a file system back; 0 at once
// for a read-only one.
int sync_filesystem(super_block *sb);
int vfs_fsync(filp *file, int datasync);

// --- Simple file-system library ---
int simple_statfs(dentry *entry, fs_statistics *buf);
ssize_t generic_read_dir(filp *file, user_ptr<char> buf, size_t count, loff_t *pos);
// Mode 0555, nothing can be created below it: where other file systems
// are mounted.
void inode_set_up_empty_readonly_dir(inode_cache *inode);

// --- Namespace files (nsfs.cpp) ---
struct proc_ns_operations;
// The nsfs place of the task's namespace of that type: 0, -ENOENT (no
// such namespace) or -ENOMEM.
int nsfs_path_for_namespace(vfs_path *path, task_struct *task, const proc_ns_operations *ops);
// "type:[inode]" into buf (bounded); the untruncated length or -ENOENT.
int nsfs_format_link_name(char *buf, size_t size, task_struct *task, const proc_ns_operations *ops);
// The file of a namespace with a reference, -EBADF or -EINVAL.
filp *nsfs_file_from_fd(int fd);
extern const file_ops nsfs_file_ops;

// --- Mount tables in proc (proc_mounts.cpp) ---
extern const file_ops proc_mounts_file_ops;
extern const file_ops proc_mountinfo_file_ops;
extern const file_ops proc_mountstats_file_ops;

// --- Saved mount options (mount_options.cpp) ---
// ',' and the saved text escaped for the mount tables (nothing without).
int generic_show_options(seq_file_state *m, dentry *root);
// Keeps a copy (none when the copy fails).
void save_mount_options(super_block *sb, const char *options);
// Installs options (the superblock owns it now); the old text is freed
// after a grace period.
void replace_mount_options(super_block *sb, char *options);

// --- Path-name records and link bodies (pathname.cpp) ---
pathname_record *pathname_from_user_flags(user_ptr<const char> filename, int flags, int *empty);
pathname_record *pathname_from_user(user_ptr<const char> filename);
void pathname_cache_init();
int readlink_copy(user_ptr<char> buffer, int buflen, const char *link);
int generic_readlink(dentry *entry, user_ptr<char> buffer, int buflen);
// Link bodies in page 0 of the link's page cache (len counts the NUL).
int page_symlink(inode_cache *inode, const char *symname, int len);
int __page_symlink(inode_cache *inode, const char *symname, int len, int nofs);
const char *page_follow_link_light(dentry *entry, path_walk_state *walk);
void page_put_link(dentry *entry, path_walk_state *walk, void *cookie);
int page_readlink(dentry *entry, user_ptr<char> buffer, int buflen);
extern const inode_ops page_symlink_inode_operations;

}  // namespace quarn
