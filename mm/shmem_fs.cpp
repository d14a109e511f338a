// tmpfs as a file system: the type "tmpfs" with its mount options and
// limits, the superblock operations, the internal mount of unlinked
// kernel files, directories with their inode and size accounting,
// symbolic links, extended attributes kept in memory, file handles, and
// the boot-time set-up.
//
// Directory operations run under the directory inode locks the VFS takes.
// Every dentry of a tmpfs name stays pinned by an extra reference until the
// name is removed; the mount's lock serialises its inode counts.
#include "shmem_fs.h"

#include "capability.h"
#include "cmdline.h"
#include "ctype.h"
#include "err.h"
#include "errno.h"
#include "irqflags.h"
#include "kstrtox.h"
#include "mm.h"
#include "pagemap.h"
#include "pagevec.h"
#include "printk.h"
#include "rcupdate.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "timekeeping.h"
#include "xattr.h"

namespace quarn {

// Set by tmpfs_boot_init to the mount of kernel-only files, or to an ERR_PTR when the set-up
// fails, so readers must test it with IS_ERR rather than against null.
vfs_mount *shmem_internal_mount;

namespace {

// Besides serving every shmem_inode_info, a non-null value marks the set-up as done for
// tmpfs_boot_init.
kmem_cache *shmem_inode_cachep;

// Every directory entry counts 20 bytes of its directory's size.
constexpr loff_t BOGO_DIRENT_SIZE = 20;
// The id that maps to nothing.
constexpr u32 INVALID_ID = 0xFFFFFFFF;
// A whiteout is a character device 0:0.
constexpr umode_t WHITEOUT_MODE = 0;
constexpr u32 WHITEOUT_DEV = 0;
constexpr unsigned int RENAME_NOREPLACE = 0x1;
constexpr unsigned int RENAME_EXCHANGE = 0x2;
constexpr unsigned int RENAME_WHITEOUT = 0x4;
// File handles: 3 words, type 1; 255 is the invalid type.
constexpr int FILEID_INO32_GEN = 1;
constexpr int FILEID_INVALID = 255;

inode_timespec inode_now(const super_block *sb)
{
	timespec now = current_fs_time_granular(sb->s_time_gran);
	return {static_cast<s32>(now.tv_sec), static_cast<s32>(now.tv_nsec)};
}

unsigned long shmem_default_max_blocks() { return totalram_pages / 2; }

unsigned long shmem_default_max_inodes()
{
	// No high memory: the two terms are the same but for the halving.
	unsigned long half = totalram_pages / 2;
	return totalram_pages < half ? totalram_pages : half;
}

// Takes one unit from the mount's inode count, or returns -ENOSPC when none is left. A max_inodes
// of 0 means no limit, and then nothing is counted at all, which is why a remount cannot add a
// limit later.
int shmem_reserve_inode(super_block *sb)
{
	shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (!sbinfo->max_inodes)
		return 0;
	int ret = 0;
	// The test and the decrement run as one step with local interrupts off; free_inodes is
	// unsigned, so a decrement at 0 would wrap to a huge count.
	unsigned long flags = arch_local_irq_save();
	if (!sbinfo->free_inodes)
		ret = -ENOSPC;
	else
		sbinfo->free_inodes--;
	arch_local_irq_restore(flags);
	return ret;
}

// Gives back one unit taken by shmem_reserve_inode. Each successful reservation must be matched by
// exactly one call, or free_inodes drifts away from the real use.
void shmem_free_inode(super_block *sb)
{
	shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (!sbinfo->max_inodes)
		return;
	unsigned long flags = arch_local_irq_save();
	sbinfo->free_inodes++;
	arch_local_irq_restore(flags);
}

// ---- Extended attributes -------------------------------------------------------------------

constexpr char XATTR_SYSTEM_PREFIX[] = "system.";
constexpr char XATTR_SECURITY_PREFIX[] = "security.";
constexpr char XATTR_TRUSTED_PREFIX[] = "trusted.";

bool has_prefix(const char *name, const char *prefix, size_t len) { return !strncmp(name, prefix, len); }

// Only "security." and "trusted." names, each with something after the prefix.
int shmem_xattr_name_check(const char *name)
{
	static const struct {
		const char *prefix;
		size_t len;
	} allowed[] = {
		{XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1},
		{XATTR_TRUSTED_PREFIX, sizeof(XATTR_TRUSTED_PREFIX) - 1},
	};
	// strncmp stops at the end of a short name, and name[p.len] is read only after the whole
	// prefix matched, so the read stays inside the string. "security." alone gives -EINVAL,
	// "trusted.a" gives 0 and "user.a" gives -EOPNOTSUPP.
	for (const auto &p : allowed) {
		if (has_prefix(name, p.prefix, p.len))
			return name[p.len] ? 0 : -EINVAL;
	}
	return -EOPNOTSUPP;
}

bool system_name(const char *name) { return has_prefix(name, XATTR_SYSTEM_PREFIX, sizeof(XATTR_SYSTEM_PREFIX) - 1); }

ssize_t shmem_xattr_get(dentry *entry, const char *name, void *buffer, size_t size)
{
	// The superblock's handler list for "system." names is empty.
	if (system_name(name))
		return -EOPNOTSUPP;
	int err = shmem_xattr_name_check(name);
	if (err)
		return err;
	return xattr_list_get(&SHMEM_I(entry->inode)->xattrs, name, buffer, size);
}

int shmem_xattr_set(dentry *entry, const char *name, const void *value, size_t size, int flags)
{
	if (system_name(name))
		return -EOPNOTSUPP;
	int err = shmem_xattr_name_check(name);
	if (err)
		return err;
	return xattr_list_set(&SHMEM_I(entry->inode)->xattrs, name, value, size, flags);
}

int shmem_xattr_remove(dentry *entry, const char *name)
{
	if (system_name(name))
		return -EOPNOTSUPP;
	int err = shmem_xattr_name_check(name);
	if (err)
		return err;
	// A null value with XATTR_REPLACE asks for the removal of a name that must already exist.
	return xattr_list_update(&SHMEM_I(entry->inode)->xattrs, name, nullptr, 0, XATTR_REPLACE);
}

ssize_t shmem_xattr_list(dentry *entry, char *buffer, size_t size)
{
	return xattr_list_names(&SHMEM_I(entry->inode)->xattrs, buffer, size);
}

// Runs from shmem_inode_evict, when the inode has no users left, and so takes no lock. The name is
// an allocation of its own and must go before the entry that points to it.
void shmem_xattrs_free(list_link *list)
{
	while (!list_empty(list)) {
		xattr_list_entry *x = container_of(list->next, &xattr_list_entry::list);
		list_del(&x->list);
		kfree(x->name);
		kfree(x);
	}
}

// ---- Symbolic links ----------------------------------------------------------------------

const char *shmem_short_link_follow(dentry *entry, path_walk_state *walk)
{
	// The target string belongs to the inode and lives as long as it does, so no cookie is
	// returned and the short-link table has no put_link.
	nd_set_link(walk, SHMEM_I(entry->inode)->symlink);
	return nullptr;
}

// The link's page stays referenced until put_link.
const char *shmem_long_link_follow(dentry *entry, path_walk_state *walk)
{
	page *pg = nullptr;
	// A symlink's text is kept in page 0. SGP_READ may succeed without a page when there is a
	// hole, and that case is turned into -EIO below. The page comes back locked and referenced;
	// only the lock is dropped here.
	int error = shmem_find_or_alloc_page(entry->inode, 0, &pg, SGP_READ, mapping_gfp_mask(entry->inode->mapping));
	if (error || !pg)
		nd_set_link(walk, static_cast<const char *>(ERR_PTR(error ? error : -EIO)));
	else
		nd_set_link(walk, static_cast<const char *>(page_address(pg)));
	if (pg)
		unlock_page(pg);
	return reinterpret_cast<const char *>(pg);
}

void shmem_long_link_put(dentry *, path_walk_state *walk, void *cookie)
{
	// After a failed follow the link holds an error pointer and there is no page to release.
	if (IS_ERR(nd_get_link(walk)))
		return;
	page *pg = static_cast<page *>(cookie);
	mark_page_accessed(pg);
	put_page(pg);
}

// ---- Directories ------------------------------------------------------------------------

int shmem_dir_mknod(inode_cache *dir, dentry *entry, umode_t mode, u32 dev)
{
	// The inode is made before the directory is touched, so a failure leaves size and times as
	// they were. A null result covers both a used-up inode limit and a failed allocation; both are
	// reported as -ENOSPC.
	inode_cache *inode = shmem_inode_new(dir->sb, dir, mode, dev, SHMEM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	dir->size += BOGO_DIRENT_SIZE;
	dir->ctime = dir->mtime = inode_now(dir->sb);
	d_instantiate(entry, inode);
	// The extra reference keeps the name in memory until it is removed.
	dget(entry);
	return 0;
}

int shmem_dir_create(inode_cache *dir, dentry *entry, umode_t mode, bool)
{
	return shmem_dir_mknod(dir, entry, static_cast<umode_t>(mode | S_IFREG), 0);
}

int shmem_dir_mkdir(inode_cache *dir, dentry *entry, umode_t mode)
{
	int error = shmem_dir_mknod(dir, entry, static_cast<umode_t>(mode | S_IFDIR), 0);
	if (error)
		return error;
	// The new directory's ".." is a link to its parent. It is counted only after the creation has
	// succeeded.
	inc_nlink(dir);
	return 0;
}

// Makes a file without a name: the directory's size and times do not change and no pinning
// reference is taken, so nothing here keeps the file once its last user is gone. It still counts
// against the inode limit.
int shmem_dir_tmpfile(inode_cache *dir, dentry *entry, umode_t mode)
{
	inode_cache *inode = shmem_inode_new(dir->sb, dir, mode, 0, SHMEM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	d_tmpfile(entry, inode);
	return 0;
}

int shmem_dir_link(dentry *old_entry, inode_cache *dir, dentry *entry)
{
	inode_cache *inode = old_entry->inode;
	// Every name of a file counts against the inode limit.
	int ret = shmem_reserve_inode(inode->sb);
	if (ret)
		return ret;
	dir->size += BOGO_DIRENT_SIZE;
	inode->ctime = dir->ctime = dir->mtime = inode_now(dir->sb);
	inc_nlink(inode);
	// d_instantiate hands an inode reference to the new dentry, so one is taken for it first. In
	// shmem_dir_mknod the reference from creation plays that part.
	ihold(inode);
	dget(entry);
	d_instantiate(entry, inode);
	return 0;
}

int shmem_dir_unlink(inode_cache *dir, dentry *entry)
{
	inode_cache *inode = entry->inode;
	// Gives back the unit shmem_dir_link took for an extra name. A file with two names holds two
	// units: the first unlink sees nlink 2 and returns one, the second sees nlink 1 and leaves the
	// last to shmem_inode_evict. Directories are excluded because an empty one has nlink 2 with a
	// single unit, and shmem_dir_rename calls this before dropping the second link.
	if (inode->nlink > 1 && !S_ISDIR(inode->mode))
		shmem_free_inode(inode->sb);
	dir->size -= BOGO_DIRENT_SIZE;
	inode->ctime = dir->ctime = dir->mtime = inode_now(dir->sb);
	drop_nlink(inode);
	dput(entry);  // the pinning reference
	return 0;
}

int shmem_dir_rmdir(inode_cache *dir, dentry *entry)
{
	if (!simple_empty(entry))
		return -ENOTEMPTY;
	// An empty directory has two links, its name and its own ".". This drops one and
	// shmem_dir_unlink the other, reaching 0. The parent loses the link that came from "..".
	drop_nlink(entry->inode);
	drop_nlink(dir);
	return shmem_dir_unlink(dir, entry);
}

// Does only the bookkeeping of a swap. Each directory loses one entry and gains one, so sizes stay
// put, and link counts change only if a directory trades places with a non-directory across two
// parents.
int shmem_exchange(inode_cache *old_dir, dentry *old_entry, inode_cache *new_dir, dentry *new_entry)
{
	bool old_is_dir = d_is_dir(old_entry);
	bool new_is_dir = d_is_dir(new_entry);
	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		// The directory's ".." moves to the other parent.
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	inode_timespec now = inode_now(old_dir->sb);
	old_dir->ctime = old_dir->mtime = new_dir->ctime = new_dir->mtime = now;
	old_entry->inode->ctime = new_entry->inode->ctime = now;
	return 0;
}

// Leaves a 0:0 character device under the old name. It is an ordinary new node, so it takes an
// inode unit and adds 20 bytes to old_dir, which the later subtraction in shmem_dir_rename cancels
// out.
int shmem_whiteout(inode_cache *old_dir, dentry *old_entry)
{
	name_record name = {old_entry->name_hash, old_entry->name_len, old_entry->name};
	dentry *whiteout = d_alloc(old_entry->parent, &name);
	if (!whiteout)
		return -ENOMEM;
	int error = shmem_dir_mknod(old_dir, whiteout, static_cast<umode_t>(S_IFCHR | WHITEOUT_MODE), WHITEOUT_DEV);
	// Drops the reference from d_alloc. On success the one taken by shmem_dir_mknod still pins the
	// dentry, so it can be hashed below; on failure this was the last one and the dentry goes
	// away.
	dput(whiteout);
	if (error)
		return error;
	// Hashed while the old name is still in place: a lookup finds one of
	// the two, which is all that matters meanwhile.
	d_rehash(whiteout);
	return 0;
}

int shmem_dir_rename(inode_cache *old_dir, dentry *old_entry, inode_cache *new_dir, dentry *new_entry,
		     unsigned int flags)
{
	inode_cache *inode = old_entry->inode;
	bool they_are_dirs = S_ISDIR(inode->mode);
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return shmem_exchange(old_dir, old_entry, new_dir, new_entry);
	// Checked before anything changes. A target that is not a directory has no children and passes
	// as empty.
	if (new_entry->inode && !simple_empty(new_entry))
		return -ENOTEMPTY;
	// The whiteout is the last step that can fail, so it comes before the target is unlinked and
	// the counts are moved.
	if (flags & RENAME_WHITEOUT) {
		int error = shmem_whiteout(old_dir, old_entry);
		if (error)
			return error;
	}
	if (new_entry->inode) {
		// Takes 20 bytes from new_dir, which are added again below, so replacing a name leaves its
		// size unchanged.
		shmem_dir_unlink(new_dir, new_entry);
		if (they_are_dirs) {
			// The replaced directory goes from 2 links to 1 in shmem_dir_unlink and to 0 here.
			// new_dir loses one subdirectory and gains another, so only old_dir's count drops.
			drop_nlink(new_entry->inode);
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->size -= BOGO_DIRENT_SIZE;
	new_dir->size += BOGO_DIRENT_SIZE;
	inode_timespec now = inode_now(old_dir->sb);
	old_dir->ctime = old_dir->mtime = new_dir->ctime = new_dir->mtime = inode->ctime = now;
	return 0;
}

// Declared early because the directory table names it, while its body needs the two symlink tables
// that follow.
int shmem_dir_symlink(inode_cache *dir, dentry *entry, const char *symname);

// ---- File handles -------------------------------------------------------------------------

int shmem_match_handle(inode_cache *inode, void *data)
{
	// The handle holds the generation, then the low and the high half of the inode number. The
	// generation must match too, so that a handle to a deleted file does not open a later one with
	// the same number.
	const u32 *fh = static_cast<const u32 *>(data);
	u64 ino = (static_cast<u64>(fh[2]) << 32) | fh[1];
	return inode->ino == ino && inode->generation == fh[0];
}

// Writes a three-word handle for the inode. When the buffer is too small, the needed length goes
// back through len with the invalid type, so the caller can retry with enough room.
int shmem_handle_encode(inode_cache *inode, u32 *fh, int *len, inode_cache *)
{
	if (*len < 3) {
		*len = 3;
		return FILEID_INVALID;
	}
	if (hlist_unhashed(&inode->hash_link)) {
		// Hashed once, under a lock of its own, so that handles find it.
		static bool hashing;
		unsigned long flags = arch_local_irq_save();
		// Tested again with interrupts off, since the inode may have been hashed after the first
		// look; inserting it twice would corrupt the hash chain.
		if (!hashing && hlist_unhashed(&inode->hash_link)) {
			hashing = true;
			__insert_inode_hash(inode, inode->ino + inode->generation);
			hashing = false;
		}
		arch_local_irq_restore(flags);
	}
	fh[0] = inode->generation;
	fh[1] = static_cast<u32>(inode->ino);
	fh[2] = static_cast<u32>(static_cast<u64>(inode->ino) >> 32);
	*len = 3;
	return FILEID_INO32_GEN;
}

// Finds the inode in the hash that shmem_handle_encode fills, so only inodes whose handle was once
// asked for can be found. A null result means a short handle, an unknown inode or one without a
// dentry.
dentry *shmem_handle_to_dentry(super_block *sb, const u32 *fh, int len, int)
{
	if (len < 3)
		return nullptr;
	u32 words[3] = {fh[0], fh[1], fh[2]};
	inode_cache *inode = ilookup5(sb, fh[1] + fh[0], shmem_match_handle, words);
	if (!inode)
		return nullptr;
	dentry *d = d_find_alias(inode);
	// The dentry found holds its own reference to the inode, so the one from the lookup is dropped
	// whether or not an alias was found.
	iput(inode);
	return d;
}

dentry *shmem_export_parent(dentry *) { return static_cast<dentry *>(ERR_PTR(-ESTALE)); }

const export_operations shmem_handle_ops = {
	.encode_fh = shmem_handle_encode,
	.fh_to_dentry = shmem_handle_to_dentry,
	.get_parent = shmem_export_parent,
};

// ---- Superblock operations ---------------------------------------------------------------

void shmem_inode_ctor(void *object)
{
	auto *info = static_cast<shmem_inode_info *>(object);
	inode_init_once(&info->vfs_inode);
}

inode_cache *shmem_inode_alloc(super_block *)
{
	auto *info = static_cast<shmem_inode_info *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
	return info ? &info->vfs_inode : nullptr;
}

void shmem_inode_free_rcu(rcu_head *head)
{
	shmem_inode_info *info = container_of(head, &shmem_inode_info::rcu);
	kmem_cache_free(shmem_inode_cachep, info);
}

// Lock-free path walks may still look at the record.
void shmem_inode_free_deferred(inode_cache *inode) { call_rcu(&SHMEM_I(inode)->rcu, shmem_inode_free_rcu); }

// generic_delete_inode asks for removal at once instead of caching the unused inode. Files that
// still have a name are held by their pinned dentry and do not get here.
int shmem_inode_last_ref(inode_cache *inode) { return generic_delete_inode(inode); }

// Undoes what creation and use gave the inode: pages or link text, attributes, and the last unit
// of the inode count. The mapping operations tell the cases apart, as regular files and long
// symlinks keep their contents in pages.
void shmem_inode_evict(inode_cache *inode)
{
	shmem_inode_info *info = SHMEM_I(inode);
	if (inode->mapping->a_ops == &shmem_mapping_operations) {
		u32 flags = info->flags;
		// Without SHMEM_NORESERVE the memory for the whole size was charged, so it is returned in
		// pages, rounded up: with 4 KiB pages, 5000 bytes give back 2. This must read the size
		// before it is zeroed below.
		if (!(flags & SHMEM_NORESERVE))
			vm_unacct_memory(static_cast<long>((inode->size + PAGE_SIZE - 1) >> PAGE_SHIFT));
		inode->size = 0;
		shmem_truncate_range(inode, 0, -1);
		// The swap list stays empty without swap.
		if (!list_empty(&info->swaplist))
			list_del_init(&info->swaplist);
	} else {
		// Only short symlinks have text here. For directories and special files the pointer is
		// still null from shmem_inode_new, and kfree ignores null.
		kfree(info->symlink);
	}
	shmem_xattrs_free(&info->xattrs);
	shmem_free_inode(inode->sb);
	clear_inode(inode);
}

// Clears the pointer after freeing, so a second call for the same superblock, as after a failed
// shmem_super_fill, does no harm.
void shmem_release_super(super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

int shmem_report_statfs(dentry *entry, fs_statistics *buf)
{
	shmem_sb_info *sbinfo = SHMEM_SB(entry->sb);
	buf->f_type = static_cast<long>(TMPFS_MAGIC);
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = 255;
	// Without a limit the fields are not written and keep whatever the caller put there.
	if (sbinfo->max_blocks) {
		buf->f_blocks = sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - static_cast<u64>(sbinfo->used_blocks);
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		buf->f_ffree = sbinfo->free_inodes;
	}
	return 0;
}

int shmem_remount_limits(super_block *sb, int *, char *data)
{
	shmem_sb_info *sbinfo = SHMEM_SB(sb);
	// Options are parsed into a copy, so a bad string leaves the mount unchanged even if its first
	// options were valid. Options not given keep their current values.
	shmem_sb_info config = *sbinfo;
	if (shmem_parse_options(data, &config, true))
		return -EINVAL;
	int error = -EINVAL;
	unsigned long flags = arch_local_irq_save();
	// Inodes in use. With a limit of 100 and 60 free, 40 are in use: a new limit of 50 leaves 10
	// free, and one of 30 is refused.
	unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
	if (config.max_blocks < static_cast<u64>(sbinfo->used_blocks))
		goto out;
	if (config.max_inodes < inodes)
		goto out;
	// Those limits can only be set from the start, not added later.
	if (config.max_blocks && !sbinfo->max_blocks)
		goto out;
	// While max_inodes is 0 shmem_reserve_inode counts nothing, so the number in use is unknown
	// and no correct free count could be worked out.
	if (config.max_inodes && !sbinfo->max_inodes)
		goto out;
	error = 0;
	sbinfo->max_blocks = config.max_blocks;
	sbinfo->max_inodes = config.max_inodes;
	sbinfo->free_inodes = config.max_inodes - inodes;
out:
	arch_local_irq_restore(flags);
	return error;
}

// Prints only what differs from the defaults. The size is turned from pages to KiB: with 4 KiB
// pages, 256 blocks are shown as 1024k.
int shmem_mount_options_show(seq_file *seq, dentry *root)
{
	shmem_sb_info *sbinfo = SHMEM_SB(root->sb);
	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != (S_IRWXUGO | S_ISVTX))
		seq_printf(seq, ",mode=%03ho", static_cast<unsigned short>(sbinfo->mode));
	if (sbinfo->uid != 0)
		seq_printf(seq, ",uid=%u", sbinfo->uid);
	if (sbinfo->gid != 0)
		seq_printf(seq, ",gid=%u", sbinfo->gid);
	return 0;
}

const super_block_ops shmem_super_ops = {
	.inode_alloc = shmem_inode_alloc,
	.destroy_inode = shmem_inode_free_deferred,
	.inode_last_ref = shmem_inode_last_ref,
	.inode_evict = shmem_inode_evict,
	.super_release = shmem_release_super,
	.statfs = shmem_report_statfs,
	.remount = shmem_remount_limits,
	.show_options = shmem_mount_options_show,
};

// ---- Operation tables -------------------------------------------------------------------

const inode_ops shmem_dir_inode_ops = {
	.lookup = simple_lookup,
	.create = shmem_dir_create,
	.link = shmem_dir_link,
	.unlink = shmem_dir_unlink,
	.symlink = shmem_dir_symlink,
	.mkdir = shmem_dir_mkdir,
	.rmdir = shmem_dir_rmdir,
	.mknod = shmem_dir_mknod,
	.rename_flags = shmem_dir_rename,
	.setxattr = shmem_xattr_set,
	.getxattr = shmem_xattr_get,
	.listxattr = shmem_xattr_list,
	.removexattr = shmem_xattr_remove,
	.tmpfile = shmem_dir_tmpfile,
};

const inode_ops shmem_special_inode_ops = {
	.setxattr = shmem_xattr_set,
	.getxattr = shmem_xattr_get,
	.listxattr = shmem_xattr_list,
	.removexattr = shmem_xattr_remove,
};

const inode_ops shmem_short_link_ops = {
	.follow_link = shmem_short_link_follow,
	.readlink = generic_readlink,
	.setxattr = shmem_xattr_set,
	.getxattr = shmem_xattr_get,
	.listxattr = shmem_xattr_list,
	.removexattr = shmem_xattr_remove,
};

const inode_ops shmem_long_link_ops = {
	.follow_link = shmem_long_link_follow,
	.readlink = generic_readlink,
	.put_link = shmem_long_link_put,
	.setxattr = shmem_xattr_set,
	.getxattr = shmem_xattr_get,
	.listxattr = shmem_xattr_list,
	.removexattr = shmem_xattr_remove,
};

int shmem_dir_symlink(inode_cache *dir, dentry *entry, const char *symname)
{
	// The length includes the closing null byte, so a target must fit in one page together with
	// it. For "abc" len is 4 and the size stored below is 3.
	size_t len = strlen(symname) + 1;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	inode_cache *inode = shmem_inode_new(dir->sb, dir, S_IFLNK | S_IRWXUGO, 0, SHMEM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	shmem_inode_info *info = SHMEM_I(inode);
	inode->size = static_cast<loff_t>(len - 1);
	if (len <= SHORT_SYMLINK_LEN) {
		info->symlink = static_cast<char *>(kmemdup(symname, len, GFP_KERNEL));
		if (!info->symlink) {
			// iput runs shmem_inode_evict, which also returns the inode unit. The directory has
			// not been changed yet, so nothing else needs undoing.
			iput(inode);
			return -ENOMEM;
		}
		inode->ops = &shmem_short_link_ops;
	} else {
		page *pg = nullptr;
		int error = shmem_find_or_alloc_page(inode, 0, &pg, SGP_WRITE, mapping_gfp_mask(inode->mapping));
		if (error) {
			iput(inode);
			return error;
		}
		// Set only once the page exists. If the allocation fails, eviction takes the branch for
		// inodes without pages and frees a null link.
		inode->mapping->a_ops = &shmem_mapping_operations;
		inode->ops = &shmem_long_link_ops;
		memcpy(page_address(pg), symname, len);
		// The text is in place before the page is marked up to date and unlocked, so a reader
		// never sees a half-written target. The dirty mark keeps the page from being dropped as
		// clean, as its contents exist nowhere else.
		page_mark_uptodate(pg);
		set_page_dirty(pg);
		unlock_page(pg);
		put_page(pg);
	}
	dir->size += BOGO_DIRENT_SIZE;
	dir->ctime = dir->mtime = inode_now(dir->sb);
	d_instantiate(entry, inode);
	dget(entry);
	return 0;
}

// kill_litter_super drops the extra reference each name holds; a plain unmount would find those
// dentries still in use.
fs_type_entry shmem_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = shmem_fs_mount,
	.kill_sb = kill_litter_super,
};

}  // namespace

// The only table here with a setattr of its own.
const inode_ops shmem_file_inode_ops = {
	.setattr = shmem_attr_set,
	.setxattr = shmem_xattr_set,
	.getxattr = shmem_xattr_get,
	.listxattr = shmem_xattr_list,
	.removexattr = shmem_xattr_remove,
};

// Makes an inode of any type, charged to the mount's inode count. Returns null when the limit is
// reached or allocation fails, with the unit given back in the latter case. dir is null for the
// root directory.
inode_cache *shmem_inode_new(super_block *sb, const inode_cache *dir, umode_t mode, u32 dev, unsigned long flags)
{
	if (shmem_reserve_inode(sb))
		return nullptr;
	inode_cache *inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb);
		return nullptr;
	}
	inode->ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->blocks = 0;
	inode->atime = inode->mtime = inode->ctime = inode_now(sb);
	inode->generation = static_cast<u32>(get_seconds());
	shmem_inode_info *info = SHMEM_I(inode);
	// Clears just the fields placed before vfs_inode, since the slab constructor and new_inode
	// have already set that part up. Locks and lists must be initialised after this.
	memset(info, 0, offsetof(shmem_inode_info, vfs_inode));
	spin_lock_init(&info->lock);
	spin_lock_init(&info->xattr_lock);
	// F_SEAL_SEAL forbids adding further seals, so a file cannot be sealed unless this value is
	// replaced.
	info->seals = F_SEAL_SEAL;
	info->flags = static_cast<u32>(flags) & SHMEM_NORESERVE;
	INIT_LIST_HEAD(&info->swaplist);
	INIT_LIST_HEAD(&info->xattrs);
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->mapping->a_ops = &shmem_mapping_operations;
		inode->ops = &shmem_file_inode_ops;
		inode->fops = &shmem_file_ops;
		break;
	case S_IFDIR:
		// Adds the link for ".". The starting size of 40 bytes stands for "." and "..".
		inc_nlink(inode);
		inode->size = 2 * BOGO_DIRENT_SIZE;
		inode->ops = &shmem_dir_inode_ops;
		inode->fops = &simple_dir_operations;
		break;
	case S_IFLNK:
		// shmem_dir_symlink picks the operations, as they depend on the length of the target.
		break;
	default:
		inode->ops = &shmem_special_inode_ops;
		init_special_inode(inode, mode, dev);
		break;
	}
	return inode;
}

// Cuts the string up in place, so the caller's buffer is changed. Values go into info as they are
// read, and an error leaves the earlier ones there: callers pass a copy or drop the whole record.
// A null string is valid and changes nothing.
int shmem_parse_options(char *options, shmem_sb_info *info, bool remount)
{
	char *rest;
	while (options) {
		char *name = options;
		// A comma followed by a digit does not end an option.
		for (;;) {
			// In "size=64k,mode=700" the comma comes before a letter and becomes the end of the
			// first option. A trailing comma leaves an empty name, which is skipped below.
			options = strchr(options, ',');
			if (!options)
				break;
			options++;
			if (!isdigit(static_cast<unsigned char>(*options))) {
				options[-1] = '\0';
				break;
			}
		}
		if (!*name)
			continue;
		char *value = strchr(name, '=');
		if (!value) {
			printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", name);
			return -EINVAL;
		}
		*value++ = '\0';

		if (!strcmp(name, "size")) {
			unsigned long long size = memparse(value, &rest);
			// A percentage is taken of all memory: with 1000 pages, "50%" becomes the bytes of 500
			// pages, hence 500 blocks. Plain sizes are rounded up to whole pages, and 0 means no
			// limit.
			if (*rest == '%') {
				size <<= PAGE_SHIFT;
				size *= totalram_pages;
				size /= 100;
				rest++;
			}
			if (*rest)
				goto bad_value;
			info->max_blocks = static_cast<unsigned long>((size + PAGE_SIZE - 1) / PAGE_SIZE);
		} else if (!strcmp(name, "nr_blocks")) {
			info->max_blocks = static_cast<unsigned long>(memparse(value, &rest));
			if (*rest)
				goto bad_value;
		} else if (!strcmp(name, "nr_inodes")) {
			info->max_inodes = static_cast<unsigned long>(memparse(value, &rest));
			if (*rest)
				goto bad_value;
		} else if (!strcmp(name, "mode")) {
			// A remount ignores mode, uid and gid without even checking their values; they only
			// matter when the root directory is made.
			if (remount)
				continue;
			info->mode = static_cast<umode_t>(simple_strtoul(value, &rest, 8) & 07777);
			if (*rest)
				goto bad_value;
		} else if (!strcmp(name, "uid") || !strcmp(name, "gid")) {
			if (remount)
				continue;
			// Base 0 accepts decimal, octal and hexadecimal ids.
			u32 id = static_cast<u32>(simple_strtoul(value, &rest, 0));
			if (*rest || id == INVALID_ID)
				goto bad_value;
			if (name[0] == 'u')
				info->uid = id;
			else
				info->gid = id;
		} else if (!strcmp(name, "mpol")) {
			// No memory policies in this system.
			goto bad_value;
		} else {
			printk(KERN_ERR "tmpfs: Bad mount option %s\n", name);
			return -EINVAL;
		}
		continue;
	bad_value:
		printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, name);
		return -EINVAL;
	}
	return 0;
}

int shmem_super_fill(super_block *sb, void *data, int)
{
	auto *sbinfo = static_cast<shmem_sb_info *>(kzalloc(sizeof(shmem_sb_info), GFP_KERNEL));
	if (!sbinfo)
		return -ENOMEM;
	sbinfo->mode = S_IRWXUGO | S_ISVTX;
	sbinfo->uid = current_fsuid();
	sbinfo->gid = current_fsgid();
	spin_lock_init(&sbinfo->stat_lock);
	// Must be set before the root inode is made, because shmem_reserve_inode reaches the counters
	// through it.
	sb->s_fs_info = sbinfo;

	int err = -EINVAL;
	if (!(sb->s_flags & MS_KERNMOUNT)) {
		sbinfo->max_blocks = shmem_default_max_blocks();
		sbinfo->max_inodes = shmem_default_max_inodes();
		if (shmem_parse_options(static_cast<char *>(data), sbinfo, false))
			goto failed;
	} else {
		// The internal mount: no limits, and never attached by users.
		sb->s_flags |= MS_NOUSER;
	}
	sb->s_export_op = &shmem_handle_ops;
	sb->s_flags |= MS_NOSEC;
	sbinfo->used_blocks = 0;
	// Follows the option parsing, which may change the limit. The root directory takes the first
	// unit, so with nr_inodes=1 no further file can be created.
	sbinfo->free_inodes = sbinfo->max_inodes;

	sb->s_maxbytes = SHMEM_MAX_BYTES;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	// new_inode allocates through this table, and inode_now reads the time granularity below, so
	// both must be set before the root inode is created.
	sb->s_op = &shmem_super_ops;
	sb->s_time_gran = 1;
	sb->s_xattr = nullptr;

	{
		err = -ENOMEM;
		inode_cache *inode = shmem_inode_new(sb, nullptr, static_cast<umode_t>(S_IFDIR | sbinfo->mode), 0,
						     SHMEM_NORESERVE);
		if (!inode)
			goto failed;
		// Replaces the owner shmem_inode_new chose with the one from the mount options.
		inode->uid = sbinfo->uid;
		inode->gid = sbinfo->gid;
		sb->s_root = d_make_root(inode);
		if (!sb->s_root)
			goto failed;
	}
	return 0;

failed:
	shmem_release_super(sb);
	return err;
}

dentry *shmem_fs_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, shmem_super_fill);
}

// Does nothing after a successful run. The cache must exist before kern_mount, which creates a
// root inode from it. No null check follows, as SLAB_PANIC halts the system when the cache cannot
// be made.
void tmpfs_boot_init()
{
	if (shmem_inode_cachep)
		return;
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_info), 0, SLAB_PANIC,
					       shmem_inode_ctor);
	int error = register_filesystem(&shmem_fs_type);
	if (error) {
		printk(KERN_ERR "Could not register tmpfs\n");
		goto out_cache;
	}
	shmem_internal_mount = kern_mount(&shmem_fs_type);
	if (IS_ERR(shmem_internal_mount)) {
		error = static_cast<int>(PTR_ERR(shmem_internal_mount));
		printk(KERN_ERR "Could not kern_mount tmpfs\n");
		unregister_filesystem(&shmem_fs_type);
		goto out_cache;
	}
	return;
out_cache:
	kmem_cache_destroy(shmem_inode_cachep);
	// Cleared so that a later call can try the set-up again from the start.
	shmem_inode_cachep = nullptr;
	shmem_internal_mount = static_cast<vfs_mount *>(ERR_PTR(error));
}

}  // namespace quarn
