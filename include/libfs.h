// The simple file-system library: ready-made operations for file systems
// that live in the dentry and inode caches (the in-memory root, ramfs,
// tmpfs, proc, sysfs, devpts and the internal pseudo file systems).
#pragma once

#include "vfs.h"

namespace quarn {

struct file_attributes;
struct page;
struct vfs_mount;

// Operation tables.
extern const super_block_ops simple_super_ops;
extern const inode_ops simple_dir_inode_operations;
extern const file_ops simple_dir_operations;
extern const dentry_ops simple_dentry_operations;
extern const inode_ops emptydir_inode_ops;
extern const file_ops emptydir_file_ops;
extern const mapping_operations anon_inode_mapping_ops;
extern const file_ops generic_ro_fops;

// Superblocks and internal mounts.
dentry *mount_pseudo(fs_type_entry *type, const char *name, const super_block_ops *ops,
		     const dentry_ops *dops, unsigned long magic);
// One entry per inode number from 0; a null name skips the number, an
// empty name ends the array.
struct simple_files_entry {
	const char *name;
	const file_ops *ops;
	umode_t mode;
};
int simple_fill_super(super_block *sb, unsigned long magic, const simple_files_entry *files);
int simple_pin_fs(fs_type_entry *type, vfs_mount **mount, int *count);
void simple_release_fs(vfs_mount **mount, int *count);
int simple_statfs(dentry *entry, fs_statistics *buf);

// Directories kept in the dentry cache.
dentry *simple_lookup(inode_cache *dir, dentry *entry, unsigned int flags);
int dcache_dir_open(inode_cache *inode, filp *file);
int dcache_dir_close(inode_cache *inode, filp *file);
loff_t dcache_dir_lseek(filp *file, loff_t offset, int whence);
int dcache_readdir(filp *file, dir_walk_context *ctx);
ssize_t generic_read_dir(filp *file, user_ptr<char> buf, size_t count, loff_t *pos);
bool simple_empty(dentry *entry);
int simple_link(dentry *old_entry, inode_cache *dir, dentry *new_entry);
int simple_unlink(inode_cache *dir, dentry *entry);
int simple_rmdir(inode_cache *dir, dentry *entry);
int simple_rename(inode_cache *old_dir, dentry *old_entry, inode_cache *new_dir, dentry *new_entry);
void inode_set_up_empty_readonly_dir(inode_cache *inode);
bool inode_is_empty_readonly_dir(const inode_cache *inode);

// Attributes and pages.
int simple_getattr(vfs_mount *mnt, dentry *entry, void *stat);
int simple_setattr(dentry *entry, void *attr);
int simple_readpage(filp *file, page *pg);
int simple_write_begin(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
		       page **pagep, void **fsdata);
int simple_write_end(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		     page *pg, void *fsdata);
int noop_fsync(filp *file, loff_t start, loff_t end, int datasync);
int simple_nosetlease(filp *file, long arg, void **lease, void **priv);
int always_delete_dentry(const dentry *entry);
int simple_open(inode_cache *inode, filp *file);
int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks);
void kfree_put_link(dentry *entry, path_walk_state *walk, void *cookie);

// Copying between user or kernel buffers at a position.
ssize_t simple_read_from_buffer(user_ptr<void> to, size_t count, loff_t *ppos, const void *from,
				size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, user_ptr<const void> from,
			       size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

// Transaction files: one request, one response per open file.
constexpr size_t SIMPLE_TRANSACTION_LIMIT = 4096 - sizeof(int);
char *simple_transaction_get(filp *file, user_ptr<const char> buf, size_t size);
void simple_transaction_set(filp *file, size_t n);
ssize_t simple_transaction_read(filp *file, user_ptr<char> buf, size_t size, loff_t *pos);
int simple_transaction_release(inode_cache *inode, filp *file);

// Numeric attribute files.
int simple_attr_open(inode_cache *inode, filp *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt);
int simple_attr_release(inode_cache *inode, filp *file);
ssize_t simple_attr_read(filp *file, user_ptr<char> buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(filp *file, user_ptr<const char> buf, size_t len, loff_t *ppos);

// File handles of types 1 and 2 (inode number and generation, with the
// parent's for type 2) and fsync.
dentry *generic_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type,
			     inode_cache *(*get_inode)(super_block *sb, u64 ino, u32 gen));
dentry *generic_fh_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type,
			     inode_cache *(*get_inode)(super_block *sb, u64 ino, u32 gen));
int __generic_file_fsync(filp *file, loff_t start, loff_t end, int datasync);
int generic_file_fsync(filp *file, loff_t start, loff_t end, int datasync);

// An inode on no list, for files that belong to no directory.
inode_cache *alloc_anon_inode(super_block *sb);

}  // namespace quarn
