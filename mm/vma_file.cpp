// Where an area meets its file: the file reference, the inode's deny-write
// count, the mapping's shared-writable count and interval tree, under the
// mapping's tree lock; and mmap's checks of the file.
#include "backing_dev.h"
#include "dcache.h"
#include "err.h"
#include "string.h"
#include "vfs.h"
#include "vma_internal.h"

namespace quarn {

namespace {

constexpr umode_t S_IXGRP_BIT = 00010;

inode_cache *inode_of(filp *file) { return file->inode; }

}  // namespace

address_space *vma_file_mapping(const vm_area_struct *vma) { return vma->file ? vma->file->mapping : nullptr; }

void vma_file_get(filp *file) { get_file(file); }

void vma_file_put(filp *file) { fput(file); }

void mapping_tree_lock_write(address_space *mapping) { down_write(&mapping->i_mmap_rwsem); }

void mapping_tree_unlock_write(address_space *mapping) { up_write(&mapping->i_mmap_rwsem); }

void mapping_tree_lock_read(address_space *mapping) { down_read(&mapping->i_mmap_rwsem); }

void mapping_tree_unlock_read(address_space *mapping) { up_read(&mapping->i_mmap_rwsem); }

rbtree_root *mapping_tree_root(address_space *mapping) { return &mapping->i_mmap; }

void vma_file_link_locked(vm_area_struct *vma)
{
	filp *file = vma->file;
	address_space *mapping = file->mapping;
	if (vma->vm_flags & VMA_DENYWRITE)
		atomic_dec(&inode_of(file)->writecount);
	if (vma->vm_flags & VMA_SHARED)
		atomic_inc(&mapping->i_mmap_writable);
	vma_file_tree_insert(vma, &mapping->i_mmap);
}

void vma_file_unlink_locked(vm_area_struct *vma)
{
	filp *file = vma->file;
	address_space *mapping = file->mapping;
	if (vma->vm_flags & VMA_DENYWRITE)
		atomic_inc(&inode_of(file)->writecount);
	if (vma->vm_flags & VMA_SHARED)
		atomic_dec(&mapping->i_mmap_writable);
	vma_file_tree_remove(vma, &mapping->i_mmap);
}

bool file_accounts_dirty_pages(filp *file) { return bdi_cap_account_dirty(inode_to_bdi(inode_of(file))); }

void vma_file_update_time(filp *file)
{
	if (file)
		file_update_time(file);
}

const char *vma_file_path_name(filp *file, char *buf, unsigned long size)
{
	char *path = d_path(&file->path, buf, static_cast<int>(size));
	if (IS_ERR(path))
		return "?";
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

void *vma_file_mmap_op(filp *file)
{
	return file && file->ops ? reinterpret_cast<void *>(file->ops->mmap) : nullptr;
}

// The page cache's read operation is not in its table yet.
void *vma_file_readpage_op(filp *) { return nullptr; }

place_area_fn file_get_unmapped_area_op(filp *file) { return file->ops ? file->ops->get_unmapped_area : nullptr; }

filp *mmap_file_get(unsigned long fd) { return fget(static_cast<unsigned int>(fd)); }

bool file_on_noexec_mount(filp *file) { return file->path.mnt && (file->path.mnt->mnt_flags & mntf_noexec); }

int mmap_file_check(filp *file, unsigned long prot, unsigned long flags, unsigned long *vm_flags)
{
	inode_cache *inode = inode_of(file);
	switch (flags & MAP_TYPE) {
	case MAP_SHARED:
		if ((prot & PROT_WRITE) && !(file->mode & FMODE_WRITE))
			return -EACCES;
		// An append-only file may not be overwritten through a mapping.
		if ((inode->flags & IFLAG_APPEND) && (file->mode & FMODE_WRITE))
			return -EACCES;
		// Mandatory locking: set-group-id without group execute.
		if ((inode->mode & (S_ISGID | S_IXGRP_BIT)) == S_ISGID && inode->sb &&
		    (inode->sb->s_flags & MS_MANDLOCK) && locks_check_foreign_posix_locks(file))
			return -EAGAIN;
		*vm_flags |= VMA_SHARED | VMA_MAYSHARE;
		if (!(file->mode & FMODE_WRITE))
			*vm_flags &= ~(VMA_MAYWRITE | VMA_SHARED);
		[[fallthrough]];
	case MAP_PRIVATE:
		if (!(file->mode & FMODE_READ))
			return -EACCES;
		if (file_on_noexec_mount(file)) {
			if (*vm_flags & VMA_EXEC)
				return -EPERM;
			*vm_flags &= ~VMA_MAYEXEC;
		}
		if (!file->ops || !file->ops->mmap)
			return -ENODEV;
		if (*vm_flags & VMA_GROWSDOWN)
			return -EINVAL;
		return 0;
	default:
		return -EINVAL;
	}
}

namespace {

// The temporary counts mmap holds on a file while its mmap runs: a
// deny-write mapping denies writing (no writer may exist); a shared
// writable one counts as a writer of the mapping (refused while the file
// is sealed against writing, count negative).
int take_file_counts(filp *file, unsigned long vm_flags)
{
	if (vm_flags & VMA_DENYWRITE) {
		int error = deny_write_access(file);
		if (error)
			return error;
	}
	if (vm_flags & VMA_SHARED) {
		atomic_t *writable = &file->mapping->i_mmap_writable;
		int v = atomic_read(writable);
		for (;;) {
			if (v < 0) {
				if (vm_flags & VMA_DENYWRITE)
					atomic_inc(&inode_of(file)->writecount);
				return -EPERM;
			}
			int old = atomic_cmpxchg(writable, v, v + 1);
			if (old == v)
				break;
			v = old;
		}
	}
	return 0;
}

void drop_file_counts(filp *file, unsigned long vm_flags)
{
	if (vm_flags & VMA_SHARED)
		atomic_dec(&file->mapping->i_mmap_writable);
	if (vm_flags & VMA_DENYWRITE)
		atomic_inc(&inode_of(file)->writecount);
}

}  // namespace

int mmap_file_attach(vm_area_struct *vma, filp *file)
{
	unsigned long vm_flags = vma->vm_flags;
	int error = take_file_counts(file, vm_flags);
	if (error)
		return error;
	vma->file = get_file(file);
	error = file->ops->mmap(file, vma);
	if (error) {
		vma->file = nullptr;
		fput(file);
		drop_file_counts(file, vm_flags);
	}
	return error;
}

void mmap_file_attach_done(filp *file, unsigned long taken_flags) { drop_file_counts(file, taken_flags); }

}  // namespace quarn
