// tmpfs files: the data of a file lives in swap-backed page-cache pages of
// its inode's mapping and nowhere else. Finding or creating a page under
// the mount's block limit and the commit accounting, reading, writing
// through write_begin and write_end, truncation and hole punching,
// preallocation, size changes, seeking to data and holes, seals, memory
// files, the unlinked internal files, and locking a file's pages in memory.
//
// Writers, size changes, fallocate, seal changes and seeks to data or holes
// take the inode lock; readers do not. The record's lock protects the
// allocated and swapped counts and the block count.
#include "shmem_fs.h"

#include "capability.h"
#include "cacheflush.h"
#include "err.h"
#include "errno.h"
#include "iov_iter.h"
#include "irqflags.h"
#include "mm.h"
#include "mm_types.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "pgtable.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "timekeeping.h"
#include "timer.h"
#include "uaccess.h"
#include "wait.h"
#include "workingset.h"
#include "writeback.h"

namespace quarn {

namespace {

constexpr gfp_t SHMEM_GFP_RECLAIM = 0x13EF0;
// A page counts 8 blocks of 512 bytes.
constexpr unsigned long BLOCKS_PER_PAGE = PAGE_SIZE / 512;
// memfd names: "memfd:" and at most 249 characters.
constexpr long MFD_NAME_MAX_LEN = 249;
constexpr char MFD_NAME_PREFIX[] = "memfd:";
constexpr unsigned int MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;
// The pin wait gives up after its fifth scan.
constexpr int LAST_SCAN = 4;

// Pages charged to the commit accounting by the size of a file.
unsigned long vm_acct_pages(loff_t size) { return static_cast<unsigned long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

// Files that are not no-reserve charge their whole size up front.
int shmem_acct_size(u32 flags, loff_t size)
{
	if (flags & SHMEM_NORESERVE)
		return 0;
	return cap_vm_commit_check(get_current()->mm, static_cast<long>(vm_acct_pages(size)));
}

void shmem_unacct_size(u32 flags, loff_t size)
{
	if (!(flags & SHMEM_NORESERVE))
		vm_unacct_memory(static_cast<long>(vm_acct_pages(size)));
}

int shmem_reacct_size(u32 flags, loff_t oldsize, loff_t newsize)
{
	if (flags & SHMEM_NORESERVE)
		return 0;
	unsigned long oldpages = vm_acct_pages(oldsize), newpages = vm_acct_pages(newsize);
	if (newpages > oldpages)
		return cap_vm_commit_check(get_current()->mm, static_cast<long>(newpages - oldpages));
	if (newpages < oldpages)
		vm_unacct_memory(static_cast<long>(oldpages - newpages));
	return 0;
}

// No-reserve files charge page by page as the pages come.
int shmem_acct_block(u32 flags)
{
	if (!(flags & SHMEM_NORESERVE))
		return 0;
	return cap_vm_commit_check(get_current()->mm, 1) ? -ENOSPC : 0;
}

void shmem_unacct_blocks(u32 flags, long pages)
{
	if (flags & SHMEM_NORESERVE)
		vm_unacct_memory(pages);
}

inode_timespec inode_now(const super_block *sb)
{
	timespec now = current_fs_time_granular(sb->s_time_gran);
	return {static_cast<s32>(now.tv_sec), static_cast<s32>(now.tv_nsec)};
}

void file_accessed(filp *file)
{
	if (!(file->flags & O_NOATIME))
		touch_atime(&file->path);
}

int shmem_cache_insert(page *pg, address_space *mapping, unsigned long index)
{
	get_page(pg);
	pg->mapping = mapping;
	pg->index = static_cast<u32>(index);
	unsigned long flags = arch_local_irq_save();
	int error = radix_tree_insert(&mapping->page_tree, index, pg);
	if (!error)
		mapping->nrpages++;
	arch_local_irq_restore(flags);
	if (error) {
		pg->mapping = nullptr;
		put_page(pg);
		return error;
	}
	mod_zone_page_state(page_zone(pg), NR_FILE_PAGES, 1);
	mod_zone_page_state(page_zone(pg), NR_SHMEM, 1);
	return 0;
}

bool index_beyond_size(const inode_cache *inode, unsigned long index)
{
	return (static_cast<loff_t>(index) << PAGE_SHIFT) >= inode->size;
}

page *zero_page()
{
	return virt_to_page(reinterpret_cast<void *>(empty_zero_page));
}

}  // namespace

void shmem_inode_recount(inode_cache *inode)
{
	shmem_inode_info *info = SHMEM_I(inode);
	long freed = static_cast<long>(info->alloced - info->swapped - inode->mapping->nrpages);
	if (freed <= 0)
		return;
	shmem_sb_info *sbinfo = SHMEM_SB(inode->sb);
	if (sbinfo->max_blocks)
		sbinfo->used_blocks -= freed;
	info->alloced -= static_cast<unsigned long>(freed);
	inode->blocks -= static_cast<unsigned long>(freed) * BLOCKS_PER_PAGE;
	shmem_unacct_blocks(info->flags, freed);
}

int shmem_find_or_alloc_page(inode_cache *inode, unsigned long index, page **pagep, int mode, gfp_t gfp)
{
	if (index > SHMEM_MAX_INDEX)
		return -EFBIG;
	address_space *mapping = inode->mapping;
	shmem_inode_info *info = SHMEM_I(inode);
	shmem_sb_info *sbinfo = SHMEM_SB(inode->sb);
	bool retried = false;
	bool alloced;
	int error;
	page *pg;

repeat:
	alloced = false;
	pg = find_lock_entry(mapping, index);
	// An exceptional entry would be a swap entry: there is no swap.
	if (radix_tree_exceptional_entry(pg))
		pg = nullptr;
	if (mode != SGP_WRITE && mode != SGP_FALLOC && index_beyond_size(inode, index)) {
		error = -EINVAL;
		goto unlock;
	}
	if (pg && mode == SGP_WRITE)
		mark_page_accessed(pg);
	// A preallocated page: a hole to readers, filled for everybody else.
	if (pg && !page_uptodate(pg)) {
		if (mode != SGP_READ)
			goto clear;
		unlock_page(pg);
		put_page(pg);
		pg = nullptr;
	}
	if (pg || mode == SGP_READ) {
		*pagep = pg;
		return 0;
	}

	// A new page: charged to the commit accounting and the mount's blocks.
	if (shmem_acct_block(info->flags)) {
		error = -ENOSPC;
		goto failed;
	}
	if (sbinfo->max_blocks) {
		unsigned long flags = arch_local_irq_save();
		bool full = sbinfo->used_blocks >= static_cast<s64>(sbinfo->max_blocks);
		if (!full)
			sbinfo->used_blocks++;
		arch_local_irq_restore(flags);
		if (full) {
			error = -ENOSPC;
			goto unacct;
		}
	}
	pg = alloc_page(gfp);
	if (!pg) {
		error = -ENOMEM;
		goto decused;
	}
	page_flag_set(pg, PG_swapbacked);
	page_flag_set(pg, PG_locked);
	if (mode == SGP_WRITE)
		page_flag_set(pg, PG_referenced);
	error = radix_tree_maybe_preload(gfp & SHMEM_GFP_RECLAIM);
	if (!error) {
		error = shmem_cache_insert(pg, mapping, index);
		radix_tree_preload_end();
	}
	if (error) {
		page_flag_clear(pg, PG_locked);
		put_page(pg);
		pg = nullptr;
		goto decused;
	}
	lru_cache_add_anon_page(pg);
	{
		unsigned long flags = arch_local_irq_save();
		info->alloced++;
		inode->blocks += BLOCKS_PER_PAGE;
		shmem_inode_recount(inode);
		arch_local_irq_restore(flags);
	}
	alloced = true;
	// A new page in fallocate mode is left to be filled like a writer's.
	if (mode == SGP_FALLOC)
		mode = SGP_WRITE;

clear:
	if (mode != SGP_WRITE) {
		page_zero(pg, 0, PAGE_SIZE);
		__flush_dcache_page(pg);
		page_mark_uptodate(pg);
	}
	if (mode == SGP_DIRTY)
		set_page_dirty(pg);

	// The file may have been truncated meanwhile.
	if (mode != SGP_WRITE && mode != SGP_FALLOC && index_beyond_size(inode, index)) {
		error = -EINVAL;
		if (alloced)
			goto trunc;
		goto failed;
	}
	*pagep = pg;
	return 0;

trunc:
	page_clear_flag_atomic(pg, PG_dirty);
	delete_from_page_cache(pg);
	{
		unsigned long flags = arch_local_irq_save();
		info->alloced--;
		inode->blocks -= BLOCKS_PER_PAGE;
		arch_local_irq_restore(flags);
	}
decused:
	if (sbinfo->max_blocks) {
		unsigned long flags = arch_local_irq_save();
		sbinfo->used_blocks--;
		arch_local_irq_restore(flags);
	}
unacct:
	shmem_unacct_blocks(info->flags, 1);
failed:
	if (error == -ENOSPC && !retried) {
		// Pages freed meanwhile may make room: count them back once.
		retried = true;
		unsigned long flags = arch_local_irq_save();
		shmem_inode_recount(inode);
		arch_local_irq_restore(flags);
		if (pg) {
			unlock_page(pg);
			put_page(pg);
		}
		goto repeat;
	}
	if (error == -EEXIST)
		goto repeat;
unlock:
	if (pg) {
		unlock_page(pg);
		put_page(pg);
	}
	return error;
}

// ---- Reading ------------------------------------------------------------------------

ssize_t shmem_file_read(kernel_io_block *iocb, io_vector_iterator *to)
{
	filp *file = iocb->ki_filp;
	inode_cache *inode = file_inode(file);
	address_space *mapping = inode->mapping;
	// Reading a hole through another kernel layer allocates it, so that it
	// counts against the mount's limit.
	int mode = iter_is_iovec(to) ? SGP_READ : SGP_DIRTY;
	loff_t *ppos = &iocb->ki_pos;
	unsigned long index = static_cast<unsigned long>(*ppos >> PAGE_SHIFT);
	unsigned long offset = static_cast<unsigned long>(*ppos & (PAGE_SIZE - 1));
	ssize_t retval = 0;
	int error = 0;

	for (;;) {
		loff_t isize = inode->size;
		unsigned long end_index = static_cast<unsigned long>(isize >> PAGE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index && static_cast<unsigned long>(isize & (PAGE_SIZE - 1)) <= offset)
			break;

		page *pg = nullptr;
		error = shmem_find_or_alloc_page(inode, index, &pg, mode, mapping_gfp_mask(mapping));
		if (error) {
			// The file shrank under us: that is the end of the file.
			if (error == -EINVAL)
				error = 0;
			break;
		}
		if (pg)
			unlock_page(pg);

		unsigned long nr = PAGE_SIZE;
		isize = inode->size;
		end_index = static_cast<unsigned long>(isize >> PAGE_SHIFT);
		if (index == end_index) {
			nr = static_cast<unsigned long>(isize & (PAGE_SIZE - 1));
			if (nr <= offset) {
				if (pg)
					put_page(pg);
				break;
			}
		}
		nr -= offset;

		if (pg) {
			if (mapping_writably_mapped(mapping))
				__flush_dcache_page(pg);
			if (!offset)
				mark_page_accessed(pg);
		} else {
			// A hole reads as the shared zero page.
			pg = zero_page();
			get_page(pg);
		}

		size_t ret = copy_page_to_iter(pg, offset, nr, to);
		retval += static_cast<ssize_t>(ret);
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		put_page(pg);
		if (!iov_iter_count(to))
			break;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
		if (need_resched())
			cond_resched();
	}
	*ppos = (static_cast<loff_t>(index) << PAGE_SHIFT) + static_cast<loff_t>(offset);
	file_accessed(file);
	return retval ? retval : error;
}

// ---- Writing ------------------------------------------------------------------------

int shmem_begin_write(filp *, address_space *mapping, loff_t pos, unsigned int len, unsigned int, page **pagep,
		      void **)
{
	inode_cache *inode = mapping->host;
	shmem_inode_info *info = SHMEM_I(inode);
	if (info->seals & (F_SEAL_WRITE | F_SEAL_GROW)) {
		if (info->seals & F_SEAL_WRITE)
			return -EPERM;
		if ((info->seals & F_SEAL_GROW) && pos + len > inode->size)
			return -EPERM;
	}
	return shmem_find_or_alloc_page(inode, static_cast<unsigned long>(pos >> PAGE_SHIFT), pagep, SGP_WRITE,
					mapping_gfp_mask(mapping));
}

int shmem_end_write(filp *, address_space *mapping, loff_t pos, unsigned int, unsigned int copied, page *pg,
		    void *)
{
	inode_cache *inode = mapping->host;
	if (pos + copied > inode->size)
		inode->size = pos + copied;
	if (!page_uptodate(pg)) {
		// A new page: what the write did not fill reads as zeros.
		if (copied < PAGE_SIZE) {
			unsigned int from = static_cast<unsigned int>(pos & (PAGE_SIZE - 1));
			page_zero(pg, 0, from);
			page_zero(pg, from + copied, PAGE_SIZE - (from + copied));
			__flush_dcache_page(pg);
		}
		page_mark_uptodate(pg);
	}
	set_page_dirty(pg);
	unlock_page(pg);
	put_page(pg);
	return static_cast<int>(copied);
}

int shmem_keep_dirty_writepage(page *pg, writeback_request *wbc)
{
	// The pages have nowhere to go: they stay dirty in memory.
	set_page_dirty(pg);
	if (wbc->flags & WBC_FOR_RECLAIM)
		return AOP_WRITEPAGE_ACTIVATE;
	unlock_page(pg);
	return 0;
}

// ---- Removing ranges -------------------------------------------------------------------

namespace {

unsigned int gather_entries(pagevec *pvec, address_space *mapping, unsigned long start, unsigned long end,
			    unsigned long *indices)
{
	unsigned long want = end - start;
	unsigned int nr = static_cast<unsigned int>(want < PAGEVEC_SIZE ? want : PAGEVEC_SIZE);
	return pagevec_gather_entries(pvec, mapping, start, nr, indices);
}

// Shadow entries hold no reference: only the pages are released.
void release_entries(pagevec *pvec)
{
	pagevec_strip_shadows(pvec);
	pagevec_release(pvec);
}

// 0 when the swap entry was still there and is gone now.
int shmem_drop_swap_entry(address_space *mapping, unsigned long index, void *entry)
{
	unsigned long flags = arch_local_irq_save();
	void *old = radix_tree_delete_item(&mapping->page_tree, index, entry);
	arch_local_irq_restore(flags);
	return old == entry ? 0 : -ENOENT;
}

void zero_edge(inode_cache *inode, unsigned long index, unsigned int from, unsigned int to)
{
	page *pg = nullptr;
	// Holes stay holes.
	shmem_find_or_alloc_page(inode, index, &pg, SGP_READ, mapping_gfp_mask(inode->mapping));
	if (!pg)
		return;
	page_zero(pg, from, to - from);
	__flush_dcache_page(pg);
	set_page_dirty(pg);
	unlock_page(pg);
	put_page(pg);
}

}  // namespace

void shmem_range_undo(inode_cache *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
	address_space *mapping = inode->mapping;
	shmem_inode_info *info = SHMEM_I(inode);
	unsigned long start = static_cast<unsigned long>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long end = lend == -1 ? ~0UL : static_cast<unsigned long>((lend + 1) >> PAGE_SHIFT);
	unsigned int partial_start = static_cast<unsigned int>(lstart & (PAGE_SIZE - 1));
	unsigned int partial_end = static_cast<unsigned int>((lend + 1) & (PAGE_SIZE - 1));
	unsigned long indices[PAGEVEC_SIZE];
	long nr_swaps_freed = 0;
	pagevec pvec;
	pagevec_init(&pvec, 0);

	unsigned long index = start;
	while (index < end) {
		if (!gather_entries(&pvec, mapping, index, end, indices))
			break;
		for (unsigned int i = 0; i < pvec.nr; i++) {
			page *pg = pvec.pages[i];
			index = indices[i];
			if (index >= end)
				break;
			if (radix_tree_exceptional_entry(pg)) {
				if (unfalloc)
					continue;
				nr_swaps_freed += !shmem_drop_swap_entry(mapping, index, pg);
				continue;
			}
			if (!trylock_page(pg))
				continue;
			if ((!unfalloc || !page_uptodate(pg)) && pg->mapping == mapping)
				truncate_one_page(mapping, pg);
			unlock_page(pg);
		}
		release_entries(&pvec);
		cond_resched();
		index++;
		if (index == 0)
			break;
	}

	if (partial_start) {
		unsigned int top = PAGE_SIZE;
		if (start > end) {
			top = partial_end;
			partial_end = 0;
		}
		zero_edge(inode, start - 1, partial_start, top);
	}
	if (partial_end)
		zero_edge(inode, end, 0, partial_end);
	if (start >= end)
		return;

	index = start;
	while (index < end) {
		cond_resched();
		if (!gather_entries(&pvec, mapping, index, end, indices)) {
			// All gone, or a hole punch (the range has an end): done.
			if (index == start || end != ~0UL)
				break;
			// A truncation starts over until nothing is left.
			index = start;
			continue;
		}
		for (unsigned int i = 0; i < pvec.nr; i++) {
			page *pg = pvec.pages[i];
			index = indices[i];
			if (index >= end)
				break;
			if (radix_tree_exceptional_entry(pg)) {
				if (unfalloc)
					continue;
				if (shmem_drop_swap_entry(mapping, index, pg)) {
					index--;  // it changed: look at this index again
					break;
				}
				nr_swaps_freed++;
				continue;
			}
			lock_page(pg);
			if (!unfalloc || !page_uptodate(pg)) {
				if (pg->mapping == mapping) {
					truncate_one_page(mapping, pg);
				} else {
					unlock_page(pg);
					index--;
					break;
				}
			}
			unlock_page(pg);
		}
		release_entries(&pvec);
		index++;
		if (index == 0)
			break;
	}

	unsigned long flags = arch_local_irq_save();
	info->swapped -= static_cast<unsigned long>(nr_swaps_freed);
	shmem_inode_recount(inode);
	arch_local_irq_restore(flags);
}

void shmem_truncate_range(inode_cache *inode, loff_t lstart, loff_t lend)
{
	shmem_range_undo(inode, lstart, lend, false);
	inode->ctime = inode->mtime = inode_now(inode->sb);
}

// ---- Size changes -----------------------------------------------------------------------

int shmem_attr_set(dentry *entry, void *request)
{
	inode_cache *inode = entry->inode;
	shmem_inode_info *info = SHMEM_I(inode);
	auto *attr = static_cast<attr_change_request *>(request);
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;

	if (S_ISREG(inode->mode) && (attr->valid & ATTR_SIZE)) {
		loff_t oldsize = inode->size;
		loff_t newsize = attr->size;
		if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & F_SEAL_GROW)))
			return -EPERM;
		if (newsize != oldsize) {
			error = shmem_reacct_size(info->flags, oldsize, newsize);
			if (error)
				return error;
			inode->size = newsize;
			inode->ctime = inode->mtime = inode_now(inode->sb);
		}
		if (newsize < oldsize) {
			loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
			// Private copies made by faults during the truncation go too.
			unmap_mapping_range(inode->mapping, holebegin, 0, 1);
			shmem_truncate_range(inode, newsize, -1);
			unmap_mapping_range(inode->mapping, holebegin, 0, 1);
		}
	}
	setattr_copy(inode, attr);
	return 0;
}

// ---- Preallocation and hole punching -----------------------------------------------------

long shmem_file_fallocate(filp *file, int mode, loff_t offset, loff_t len)
{
	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;
	inode_cache *inode = file_inode(file);
	shmem_sb_info *sbinfo = SHMEM_SB(inode->sb);
	shmem_inode_info *info = SHMEM_I(inode);
	shmem_falloc falloc = {};
	long error;

	mutex_lock(&inode->i_mutex);

	if (mode & FALLOC_FL_PUNCH_HOLE) {
		address_space *mapping = file->mapping;
		loff_t unmap_start = (offset + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
		loff_t unmap_end = ((offset + len) & ~static_cast<loff_t>(PAGE_SIZE - 1)) - 1;
		if (info->seals & F_SEAL_WRITE) {
			error = -EPERM;
			goto out;
		}
		// Faults inside the hole wait on this queue until the punch ends.
		waitqueue_head waitq;
		init_waitqueue_head(&waitq);
		falloc.waitq = &waitq;
		falloc.start = static_cast<unsigned long>(unmap_start >> PAGE_SHIFT);
		falloc.next = static_cast<unsigned long>((unmap_end + 1) >> PAGE_SHIFT);
		{
			unsigned long flags = arch_local_irq_save();
			inode->private_data = &falloc;
			arch_local_irq_restore(flags);
		}
		if (static_cast<u64>(unmap_end) > static_cast<u64>(unmap_start))
			unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
		shmem_truncate_range(inode, offset, offset + len - 1);
		{
			unsigned long flags = arch_local_irq_save();
			inode->private_data = nullptr;
			arch_local_irq_restore(flags);
		}
		wake_up_all(&waitq);
		error = 0;
		goto out;
	}

	{
		error = inode_newsize_ok(inode, offset + len);
		if (error)
			goto out;
		if ((info->seals & F_SEAL_GROW) && offset + len > inode->size) {
			error = -EPERM;
			goto out;
		}
		unsigned long start = static_cast<unsigned long>(offset >> PAGE_SHIFT);
		unsigned long end = static_cast<unsigned long>((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
		// Fail early rather than let the allocation fill the mount.
		if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
			error = -ENOSPC;
			goto out;
		}
		falloc.waitq = nullptr;
		falloc.start = start;
		falloc.next = start;
		{
			unsigned long flags = arch_local_irq_save();
			inode->private_data = &falloc;
			arch_local_irq_restore(flags);
		}
		for (unsigned long index = start; index < end; index++) {
			page *pg = nullptr;
			if (signal_pending(get_current()))
				error = -EINTR;
			else if (falloc.nr_unswapped > falloc.nr_falloced)
				error = -ENOMEM;
			else
				error = shmem_find_or_alloc_page(inode, index, &pg, SGP_FALLOC, mapping_gfp_mask(inode->mapping));
			if (error) {
				// The pages this call added leave again.
				shmem_range_undo(inode, static_cast<loff_t>(start) << PAGE_SHIFT,
						 (static_cast<loff_t>(index) << PAGE_SHIFT) - 1, true);
				goto undone;
			}
			falloc.next++;
			if (!page_uptodate(pg))
				falloc.nr_falloced++;
			// Dirty, so that nothing drops it before it is written.
			set_page_dirty(pg);
			unlock_page(pg);
			put_page(pg);
			cond_resched();
		}
		if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->size)
			inode->size = offset + len;
		inode->ctime = inode_now(inode->sb);
	undone: {
		unsigned long flags = arch_local_irq_save();
		inode->private_data = nullptr;
		arch_local_irq_restore(flags);
	}
	}
out:
	mutex_unlock(&inode->i_mutex);
	return error;
}

// ---- Seeking to data and holes -----------------------------------------------------------

namespace {

unsigned long shmem_find_hole_or_data(address_space *mapping, unsigned long index, unsigned long end, int whence)
{
	unsigned long indices[PAGEVEC_SIZE];
	pagevec pvec;
	pagevec_init(&pvec, 0);
	// The answer is often the first entry: start with a batch of one.
	unsigned int batch = 1;
	bool done = false;
	while (!done) {
		pvec.nr = page_cache_gather_entries(mapping, index, batch, pvec.pages, indices);
		if (!pvec.nr) {
			if (whence == SEEK_DATA)
				index = end;
			break;
		}
		for (unsigned int i = 0; i < pvec.nr; i++, index++) {
			if (index < indices[i]) {
				if (whence == SEEK_HOLE) {
					done = true;
					break;
				}
				index = indices[i];
			}
			page *pg = pvec.pages[i];
			if (pg && !radix_tree_exceptional_entry(pg) && !page_uptodate(pg))
				pg = nullptr;
			if (index >= end || (pg && whence == SEEK_DATA) || (!pg && whence == SEEK_HOLE)) {
				done = true;
				break;
			}
		}
		release_entries(&pvec);
		batch = PAGEVEC_SIZE;
		cond_resched();
	}
	return index;
}

}  // namespace

loff_t shmem_file_seek(filp *file, loff_t offset, int whence)
{
	address_space *mapping = file->mapping;
	inode_cache *inode = mapping->host;
	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES, inode->size);
	mutex_lock(&inode->i_mutex);
	if (offset < 0) {
		offset = -EINVAL;
	} else if (offset >= inode->size) {
		offset = -ENXIO;
	} else {
		unsigned long start = static_cast<unsigned long>(offset >> PAGE_SHIFT);
		unsigned long end = static_cast<unsigned long>((inode->size + PAGE_SIZE - 1) >> PAGE_SHIFT);
		loff_t new_offset = static_cast<loff_t>(shmem_find_hole_or_data(mapping, start, end, whence))
				    << PAGE_SHIFT;
		if (new_offset > offset) {
			if (new_offset < inode->size)
				offset = new_offset;
			else if (whence == SEEK_DATA)
				offset = -ENXIO;
			else
				offset = inode->size;
		}
	}
	if (offset >= 0)
		offset = vfs_setpos(file, offset, SHMEM_MAX_BYTES);
	mutex_unlock(&inode->i_mutex);
	return offset;
}

// ---- Seals --------------------------------------------------------------------------------

namespace {

// tmpfs uses the to-write tag as its mark of pinned pages.
constexpr unsigned int SHMEM_TAG_PINNED = PAGECACHE_TAG_TOWRITE;

bool page_pinned_beyond_mappings(const page *pg)
{
	return __atomic_load_n(&pg->_count, __ATOMIC_RELAXED) - page_mapcount(pg) > 1;
}

void shmem_tag_pins(address_space *mapping)
{
	lru_pagevecs_drain_local();
	void **slot;
	radix_tree_cursor cursor;
	radix_tree_for_each_slot(slot, &mapping->page_tree, &cursor, 0)
	{
		void *entry = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
		if (!entry || radix_tree_exceptional_entry(entry) || radix_tree_deref_retry(entry))
			continue;
		if (page_pinned_beyond_mappings(static_cast<page *>(entry))) {
			unsigned long flags = arch_local_irq_save();
			radix_tree_tag_set(&mapping->page_tree, cursor.index, SHMEM_TAG_PINNED);
			arch_local_irq_restore(flags);
		}
	}
}

// Waits up to about 150 ms for extra references (I/O in flight) on the
// file's pages to go.
int shmem_wait_for_pins(address_space *mapping)
{
	shmem_tag_pins(mapping);
	int error = 0;
	for (int scan = 0; scan <= LAST_SCAN; scan++) {
		if (!radix_tree_tagged(&mapping->page_tree, SHMEM_TAG_PINNED))
			break;
		if (!scan)
			lru_pagevecs_drain_all_cpus();
		else if (schedule_timeout_killable((250 << scan) / 200))
			scan = LAST_SCAN;

		void **slot;
		radix_tree_cursor cursor;
		radix_tree_for_each_tagged(slot, &mapping->page_tree, &cursor, 0, SHMEM_TAG_PINNED)
		{
			void *entry = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
			page *pg = entry && !radix_tree_exceptional_entry(entry) ? static_cast<page *>(entry) : nullptr;
			if (pg && __atomic_load_n(&pg->_count, __ATOMIC_RELAXED) - page_mapcount(pg) != 1) {
				if (scan < LAST_SCAN)
					continue;  // still pinned: keep the mark for the next scan
				error = -EBUSY;
			}
			unsigned long flags = arch_local_irq_save();
			radix_tree_tag_clear(&mapping->page_tree, cursor.index, SHMEM_TAG_PINNED);
			arch_local_irq_restore(flags);
		}
	}
	return error;
}

// New shared writable mappings fail while the count is negative.
int mapping_deny_writable(address_space *mapping)
{
	int c = atomic_read(&mapping->i_mmap_writable);
	for (;;) {
		if (c > 0)
			return -EBUSY;
		int old = atomic_cmpxchg(&mapping->i_mmap_writable, c, c - 1);
		if (old == c)
			return 0;
		c = old;
	}
}

void mapping_allow_writable(address_space *mapping) { atomic_inc(&mapping->i_mmap_writable); }

}  // namespace

int shmem_add_seals(filp *file, unsigned int seals)
{
	inode_cache *inode = file_inode(file);
	if (file->ops != &shmem_file_ops)
		return -EINVAL;
	if (!(file->mode & FMODE_WRITE))
		return -EPERM;
	if (seals & ~F_SEAL_ALL)
		return -EINVAL;
	shmem_inode_info *info = SHMEM_I(inode);
	int error;

	mutex_lock(&inode->i_mutex);
	if (info->seals & F_SEAL_SEAL) {
		error = -EPERM;
		goto unlock;
	}
	if ((seals & F_SEAL_WRITE) && !(info->seals & F_SEAL_WRITE)) {
		error = mapping_deny_writable(file->mapping);
		if (error)
			goto unlock;
		error = shmem_wait_for_pins(file->mapping);
		if (error) {
			mapping_allow_writable(file->mapping);
			goto unlock;
		}
	}
	info->seals |= seals;
	error = 0;
unlock:
	mutex_unlock(&inode->i_mutex);
	return error;
}

int shmem_get_seals(filp *file)
{
	if (file->ops != &shmem_file_ops)
		return -EINVAL;
	return static_cast<int>(SHMEM_I(file_inode(file))->seals);
}

long shmem_seals_fcntl(filp *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case F_ADD_SEALS:
		return shmem_add_seals(file, static_cast<unsigned int>(arg));
	case F_GET_SEALS:
		return shmem_get_seals(file);
	default:
		return -EINVAL;
	}
}

// ---- Memory files ------------------------------------------------------------------------

long syscall_memfd_create(user_ptr<const char> uname, unsigned int flags)
{
	if (flags & ~(MFD_CLOEXEC | MFD_ALLOW_SEALING))
		return -EINVAL;
	// The length with the terminator; more than the limit: no NUL within it.
	long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
	if (len <= 0)
		return -EFAULT;
	if (len > MFD_NAME_MAX_LEN + 1)
		return -EINVAL;

	long error;
	auto *name = static_cast<char *>(kmalloc(static_cast<size_t>(len) + MFD_NAME_PREFIX_LEN, GFP_KERNEL | GFP_RECLAIMABLE));
	if (!name)
		return -ENOMEM;
	memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
	// The name may have changed since it was measured: it must still end there.
	if (copy_from_user(name + MFD_NAME_PREFIX_LEN, user_ptr<const void>(uname.addr), static_cast<unsigned long>(len)) ||
	    name[MFD_NAME_PREFIX_LEN + len - 1]) {
		error = -EFAULT;
		goto err_name;
	}
	{
		int fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
		if (fd < 0) {
			error = fd;
			goto err_name;
		}
		filp *file = shmem_file_setup(name, 0, SHMEM_NORESERVE);
		if (IS_ERR(file)) {
			error = PTR_ERR(file);
			put_unused_fd(static_cast<unsigned int>(fd));
			goto err_name;
		}
		file->mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
		file->flags |= O_RDWR | O_LARGEFILE;
		// Only memory files created to be sealed ever are.
		if (flags & MFD_ALLOW_SEALING)
			SHMEM_I(file_inode(file))->seals &= ~F_SEAL_SEAL;
		fd_install(static_cast<unsigned int>(fd), file);
		kfree(name);
		return fd;
	}
err_name:
	kfree(name);
	return error;
}

// ---- Internal files ----------------------------------------------------------------------

namespace {

const dentry_ops anon_file_dentry_ops = {.dname = simple_dname};

}  // namespace

filp *shmem_file_create(const char *name, loff_t size, unsigned long flags, unsigned int inode_flags)
{
	if (IS_ERR(shmem_internal_mount))
		return reinterpret_cast<filp *>(shmem_internal_mount);
	u32 reserve_flags = static_cast<u32>(flags) & SHMEM_NORESERVE;
	if (shmem_acct_size(reserve_flags, size))
		return static_cast<filp *>(ERR_PTR(-ENOMEM));

	filp *res = static_cast<filp *>(ERR_PTR(-ENOMEM));
	super_block *sb = shmem_internal_mount->mnt_sb;
	name_record qname = {0, static_cast<u32>(strlen(name)), name};
	vfs_path path;
	path.mnt = mntget(shmem_internal_mount);
	path.dentry = d_alloc_pseudo(sb, &qname);
	inode_cache *inode;
	if (!path.dentry)
		goto put_memory;
	d_set_d_op(path.dentry, &anon_file_dentry_ops);

	res = static_cast<filp *>(ERR_PTR(-ENOSPC));
	inode = shmem_inode_new(sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
	if (!inode)
		goto put_memory;
	inode->flags |= inode_flags;
	d_instantiate(path.dentry, inode);
	inode->size = size;
	clear_nlink(inode);  // it is unlinked
	res = alloc_file(&path, FMODE_WRITE | FMODE_READ, &shmem_file_ops);
	if (IS_ERR(res))
		goto put_path;
	return res;

put_memory:
	shmem_unacct_size(reserve_flags, size);
put_path:
	path_put(&path);
	return res;
}

filp *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	if (IS_ERR(shmem_internal_mount))
		return reinterpret_cast<filp *>(shmem_internal_mount);
	// Negative, or beyond the largest tmpfs file.
	if ((static_cast<u64>(size) >> 32) >= 0x800)
		return static_cast<filp *>(ERR_PTR(-EINVAL));
	return shmem_file_create(name, size, flags, 0);
}

page *shmem_read_mapping_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp)
{
	page *pg = nullptr;
	int error = shmem_find_or_alloc_page(mapping->host, index, &pg, SGP_CACHE, gfp);
	if (error)
		return static_cast<page *>(ERR_PTR(error));
	unlock_page(pg);
	return pg;
}

// ---- Locking in memory --------------------------------------------------------------------

int shmem_file_set_mlock(filp *file, int lock, uid_cache *user)
{
	inode_cache *inode = file_inode(file);
	shmem_inode_info *info = SHMEM_I(inode);
	int retval = -ENOMEM;
	unsigned long flags = arch_local_irq_save();
	if (lock && !(info->flags & SHMEM_LOCKED)) {
		if (!shm_lock_charge_user(inode->size, user))
			goto out;
		info->flags |= SHMEM_LOCKED;
		mapping_flag_set(file->mapping, AS_UNEVICTABLE);
	}
	if (!lock && (info->flags & SHMEM_LOCKED) && user) {
		shm_lock_uncharge_user(inode->size, user);
		info->flags &= ~SHMEM_LOCKED;
		mapping_flag_clear(file->mapping, AS_UNEVICTABLE);
	}
	retval = 0;
out:
	arch_local_irq_restore(flags);
	return retval;
}

void shmem_mapping_make_evictable(address_space *mapping)
{
	unsigned long indices[PAGEVEC_SIZE];
	unsigned long index = 0;
	pagevec pvec;
	pagevec_init(&pvec, 0);
	// Locked again meanwhile: the pages stay where they are.
	while (!mapping_unevictable(mapping)) {
		pvec.nr = page_cache_gather_entries(mapping, index, PAGEVEC_SIZE, pvec.pages, indices);
		if (!pvec.nr)
			break;
		index = indices[pvec.nr - 1] + 1;
		pagevec_strip_shadows(&pvec);
		lru_rescue_unevictable(pvec.pages, static_cast<int>(pvec.nr));
		pagevec_release(&pvec);
		cond_resched();
		if (!index)
			break;
	}
}

bool shmem_mapping_test(const address_space *mapping) { return mapping->a_ops == &shmem_mapping_operations; }

// ---- Mappings ----------------------------------------------------------------------------

unsigned int shmem_vma_fault(vm_area_struct *vma, vm_fault_request *req)
{
	inode_cache *inode = file_inode(vma->file);
	// A hole punch under way over this page: wait until it ends, then the
	// fault is tried again.
	if (inode->private_data) {
		unsigned long flags = arch_local_irq_save();
		auto *falloc = static_cast<shmem_falloc *>(inode->private_data);
		if (falloc && falloc->waitq && req->page_offset >= falloc->start && req->page_offset < falloc->next) {
			waitqueue_head *waitq = falloc->waitq;
			unsigned int ret = FAULT_RES_NOPAGE;
			if ((req->flags & FAULT_REQ_ALLOW_RETRY) && !(req->flags & FAULT_REQ_RETRY_NOWAIT)) {
				up_read(&vma->mm->mmap_lock);
				ret = FAULT_RES_RETRY;
			}
			DEFINE_WAIT(wait);
			prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
			arch_local_irq_restore(flags);
			schedule();
			// The wake-up took the entry off the queue, which may be gone.
			finish_wait(waitq, &wait);
			return ret;
		}
		arch_local_irq_restore(flags);
	}
	int error = shmem_find_or_alloc_page(inode, req->page_offset, &req->fault_page, SGP_CACHE,
					     mapping_gfp_mask(inode->mapping));
	if (error)
		return error == -ENOMEM ? FAULT_RES_OOM : FAULT_RES_SIGBUS;
	return FAULT_RES_LOCKED;
}

const vma_operations shmem_vma_operations = {
	.fault = shmem_vma_fault,
	.map_pages = filemap_map_pages,
};

int shmem_file_mmap(filp *file, vm_area_struct *vma)
{
	file_accessed(file);
	vma->ops = &shmem_vma_operations;
	return 0;
}

int shmem_attach_zero_backing(vm_area_struct *vma)
{
	loff_t size = static_cast<loff_t>(vma->end - vma->start);
	filp *file = shmem_file_create("dev/zero", size, vma->vm_flags, IFLAG_PRIVATE);
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	if (vma->file)
		fput(vma->file);
	vma->file = file;
	vma->ops = &shmem_vma_operations;
	return 0;
}

// ---- Operation tables -------------------------------------------------------------------

const file_ops shmem_file_ops = {
	.llseek = shmem_file_seek,
	.read_iter = shmem_file_read,
	.write_iter = generic_file_write_iter,
	.mmap = shmem_file_mmap,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.fallocate = shmem_file_fallocate,
};

const mapping_operations shmem_mapping_operations = {
	.writepage = shmem_keep_dirty_writepage,
	.set_page_dirty = page_set_dirty_flag_only,
	.write_begin = shmem_begin_write,
	.write_end = shmem_end_write,
	.error_remove_page = generic_error_remove_page,
};

}  // namespace quarn
