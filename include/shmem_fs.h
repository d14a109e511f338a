// tmpfs: files kept only in memory, in swap-backed page-cache pages of
// their inode's mapping (there is no swap, so the pages are never written
// out), with the mount's block and inode limits, seals, memory files and
// the unlinked internal files of System V shared memory and shared
// anonymous mappings.
#pragma once

#include "list.h"
#include "spinlock.h"
#include "types.h"
#include "vfs.h"

namespace quarn {

struct vm_area_struct;
struct vm_fault_request;
struct vma_operations;
struct writeback_request;
struct uid_cache;
struct waitqueue_head;

constexpr unsigned long TMPFS_MAGIC = 0x01021994;
// The largest tmpfs file: 8 TiB - 1.
constexpr loff_t SHMEM_MAX_BYTES = (1LL << 43) - 1;
constexpr unsigned long SHMEM_MAX_INDEX = 0x7FFFFFFF;

// Seal bits.
constexpr u32 F_SEAL_SEAL = 0x1;    // no more seals
constexpr u32 F_SEAL_SHRINK = 0x2;
constexpr u32 F_SEAL_GROW = 0x4;
constexpr u32 F_SEAL_WRITE = 0x8;
constexpr u32 F_SEAL_ALL = 0xF;
// fcntl commands of the seals.
constexpr unsigned int F_ADD_SEALS = 1033;
constexpr unsigned int F_GET_SEALS = 1034;

// memfd_create flags.
constexpr unsigned int MFD_CLOEXEC = 0x1;
constexpr unsigned int MFD_ALLOW_SEALING = 0x2;

// tmpfs's fallocate takes FALLOC_FL_KEEP_SIZE and FALLOC_FL_PUNCH_HOLE (vfs.h).

// shmem_inode_info::flags.
constexpr u32 SHMEM_NORESERVE = 0x200000;  // pages charged one by one as they come
constexpr u32 SHMEM_LOCKED = 0x2000;	   // locked in memory by System V shared memory

// A short symbolic link's text (with its terminator) lives in the record.
constexpr unsigned int SHORT_SYMLINK_LEN = 128;

// The tmpfs inode record ("shmem_inode_cache" objects).
struct shmem_inode_info {
	spinlock_t lock;	// the counts below
	u32 seals;
	u32 flags;
	unsigned long alloced;	// data pages charged to this file
	union {
		unsigned long swapped;	// pages on swap: always 0 here
		char *symlink;		// a short link's text
	};
	list_link swaplist;	// empty in this system
	list_link xattrs;	// xattr_list_entry records
	spinlock_t xattr_lock;
	rcu_head rcu;		// the record is freed after a grace period
	inode_cache vfs_inode;
};

inline shmem_inode_info *SHMEM_I(inode_cache *inode) { return container_of(inode, &shmem_inode_info::vfs_inode); }

// One mount's limits ("0" maximum means unlimited).
struct shmem_sb_info {
	unsigned long max_blocks;
	s64 used_blocks;
	unsigned long max_inodes;
	unsigned long free_inodes;
	spinlock_t stat_lock;	// the inode counts and remounts
	u32 uid;
	u32 gid;
	umode_t mode;
	void *mpol;		// always empty
};

inline shmem_sb_info *SHMEM_SB(super_block *sb) { return static_cast<shmem_sb_info *>(sb->s_fs_info); }

// A running fallocate or hole punch, on the caller's stack and published
// through the inode's private pointer.
struct shmem_falloc {
	waitqueue_head *waitq;	// only while punching a hole
	unsigned long start;	// first page index
	unsigned long next;	// the index after the last
	unsigned long nr_falloced;
	unsigned long nr_unswapped;
};

// Page request modes of shmem_find_or_alloc_page.
enum shmem_get_mode : int {
	SGP_READ = 0,	  // a hole stays a hole
	SGP_CACHE = 1,	  // a hole gets a new zeroed, uptodate page
	SGP_DIRTY = 2,	  // as cache, and dirty
	SGP_WRITE = 3,	  // for a writer that fills the page; allowed past the end
	SGP_FALLOC = 4,	  // preallocation: not uptodate; allowed past the end
};

extern const file_ops shmem_file_ops;
extern const mapping_operations shmem_mapping_operations;
extern const inode_ops shmem_file_inode_ops;
extern const vma_operations shmem_vma_operations;
// The internal mount of unlinked kernel files (an error pointer when the
// boot set-up failed).
extern vfs_mount *shmem_internal_mount;

int shmem_find_or_alloc_page(inode_cache *inode, unsigned long index, page **pagep, int mode, gfp_t gfp);
void shmem_inode_recount(inode_cache *inode);
ssize_t shmem_file_read(kernel_io_block *iocb, io_vector_iterator *to);
int shmem_begin_write(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
		      page **pagep, void **fsdata);
int shmem_end_write(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		    page *pg, void *fsdata);
int shmem_keep_dirty_writepage(page *pg, writeback_request *wbc);
unsigned int shmem_vma_fault(vm_area_struct *vma, vm_fault_request *req);
int shmem_file_mmap(filp *file, vm_area_struct *vma);
void shmem_range_undo(inode_cache *inode, loff_t lstart, loff_t lend, bool only_preallocated);
void shmem_truncate_range(inode_cache *inode, loff_t lstart, loff_t lend);
int shmem_attr_set(dentry *entry, void *attr);
long shmem_file_fallocate(filp *file, int mode, loff_t offset, loff_t len);
loff_t shmem_file_seek(filp *file, loff_t offset, int whence);
ssize_t shmem_file_splice_in(filp *in, loff_t *ppos, void *pipe, size_t len, unsigned int flags);
page *shmem_read_mapping_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp);
int shmem_add_seals(filp *file, unsigned int seals);
int shmem_get_seals(filp *file);
long shmem_seals_fcntl(filp *file, unsigned int cmd, unsigned long arg);
filp *shmem_file_create(const char *name, loff_t size, unsigned long flags, unsigned int inode_flags);
filp *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
int shmem_attach_zero_backing(vm_area_struct *vma);
int shmem_file_set_mlock(filp *file, int lock, uid_cache *user);
void shmem_mapping_make_evictable(address_space *mapping);
bool shmem_mapping_test(const address_space *mapping);
// o32 call 4354.
long syscall_memfd_create(user_ptr<const char> uname, unsigned int flags);

// The file-system side: the type "tmpfs", its superblocks, directories,
// links and extended attributes.
dentry *shmem_fs_mount(fs_type_entry *type, int flags, const char *dev_name, void *data);
int shmem_super_fill(super_block *sb, void *data, int silent);
inode_cache *shmem_inode_new(super_block *sb, const inode_cache *dir, umode_t mode, u32 dev, unsigned long flags);
// Parses a mount option list into the limits (remount: only the limits);
// 0, or -EINVAL after the option's message.
int shmem_parse_options(char *options, shmem_sb_info *info, bool remount);
void tmpfs_boot_init();

}  // namespace quarn
