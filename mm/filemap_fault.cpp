// Mapping files through the page cache: the mmap operations of files built
// on it, and the area operations that serve faults on their mappings (the
// fault with read-around, fault-around over the cached pages, and the
// first write to a shared page).
//
// Faults hold the address space's mmap lock for reading and may release it
// to wait for a page (page_lock_for_fault); the fault is then retried.
#include "backing_dev.h"
#include "errno.h"
#include "mm.h"
#include "mm_types.h"
#include "pagemap.h"
#include "pagevec.h"
#include "pgtable.h"
#include "vfs.h"
#include "writeback.h"

namespace quarn {

namespace {

// Fault misses stop counting at 1000; above 100 read-around stops.
constexpr unsigned int MMAP_LOTSAMISS = 100;

void file_accessed(filp *file)
{
	if (!(file->flags & O_NOATIME))
		touch_atime(&file->path);
}

unsigned long file_size_pages(const inode_cache *inode)
{
	return static_cast<unsigned long>((inode->size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// A fault missed the cache: read around it, or the stream ahead of it.
void fault_sync_readahead(vm_area_struct *vma, file_ra_state *ra, filp *file, unsigned long offset)
{
	address_space *mapping = file->mapping;
	if (vma->vm_flags & VMA_RAND_READ)
		return;
	if (!ra->ra_pages)
		return;
	if (vma->vm_flags & VMA_SEQ_READ) {
		page_cache_sync_readahead(mapping, ra, file, offset, ra->ra_pages);
		return;
	}
	if (ra->mmap_miss < MMAP_LOTSAMISS * 10)
		ra->mmap_miss++;
	// A file that misses far more than it hits gains nothing from read-around.
	if (ra->mmap_miss > MMAP_LOTSAMISS)
		return;
	unsigned long window = readahead_clamp_window(ra->ra_pages);
	ra->start = offset > window / 2 ? offset - window / 2 : 0;
	ra->size = static_cast<unsigned int>(window);
	ra->async_size = static_cast<unsigned int>(window / 4);
	readahead_window_submit(mapping, file, ra->start, ra->size, ra->async_size);
}

// A fault hit the cache: a hit lowers the miss count; the mark starts the
// next window.
void fault_async_readahead(vm_area_struct *vma, file_ra_state *ra, filp *file, page *pg, unsigned long offset)
{
	if (vma->vm_flags & VMA_RAND_READ)
		return;
	if (ra->mmap_miss > 0)
		ra->mmap_miss--;
	if (page_readahead_mark(pg))
		page_cache_async_readahead(file->mapping, ra, file, pg, offset, ra->ra_pages);
}

// Reads a missing page into the cache: 0 (or the insertion lost a race),
// or a negative error.
int fault_read_missing_page(filp *file, unsigned long offset)
{
	address_space *mapping = file->mapping;
	int ret;
	do {
		page *pg = page_cache_alloc_cold(mapping);
		if (!pg)
			return -ENOMEM;
		ret = add_to_page_cache_lru(pg, mapping, offset, GFP_KERNEL);
		if (ret == 0)
			ret = mapping->a_ops->readpage(file, pg);
		else if (ret == -EEXIST)
			ret = 0;
		put_page(pg);
	} while (ret == AOP_TRUNCATED_PAGE);
	return ret;
}

}  // namespace

int page_lock_for_fault(page *pg, mm_struct *mm, unsigned int flags)
{
	if (trylock_page(pg))
		return 1;
	if (flags & FAULT_REQ_ALLOW_RETRY) {
		// The caller keeps the mmap lock and retries at once.
		if (flags & FAULT_REQ_RETRY_NOWAIT)
			return 0;
		up_read(&mm->mmap_lock);
		if (flags & FAULT_REQ_KILLABLE)
			page_wait_bit_killable(pg, PG_locked);
		else
			wait_on_page_locked(pg);
		return 0;
	}
	if (flags & FAULT_REQ_KILLABLE) {
		if (__lock_page_killable(pg)) {
			up_read(&mm->mmap_lock);
			return 0;
		}
	} else {
		__lock_page(pg);
	}
	return 1;
}

unsigned int filemap_fault(vm_area_struct *vma, vm_fault_request *req)
{
	filp *file = vma->file;
	address_space *mapping = file->mapping;
	file_ra_state *ra = &file->ra;
	inode_cache *inode = mapping->host;
	unsigned long offset = req->page_offset;
	unsigned int ret = 0;
	int error;
	page *pg;

	if (offset >= file_size_pages(inode))
		return FAULT_RES_SIGBUS;

	pg = find_get_page(mapping, offset);
	if (pg && !(req->flags & FAULT_REQ_TRIED)) {
		fault_async_readahead(vma, ra, file, pg, offset);
	} else if (!pg) {
		fault_sync_readahead(vma, ra, file, offset);
		ret = FAULT_RES_MAJOR;
	retry_find:
		pg = find_get_page(mapping, offset);
		if (!pg)
			goto no_cached_page;
	}

	if (!page_lock_for_fault(pg, vma->mm, req->flags)) {
		put_page(pg);
		return ret | FAULT_RES_RETRY;
	}
	// Truncated, or the mapping was swapped under us.
	if (pg->mapping != mapping) {
		unlock_page(pg);
		put_page(pg);
		goto retry_find;
	}
	if (!page_uptodate(pg))
		goto page_not_uptodate;
	// The size again, under the page lock: a truncation may have raced.
	if (offset >= file_size_pages(inode)) {
		unlock_page(pg);
		put_page(pg);
		return FAULT_RES_SIGBUS;
	}
	req->fault_page = pg;
	return ret | FAULT_RES_LOCKED;

no_cached_page:
	error = fault_read_missing_page(file, offset);
	if (error >= 0)
		goto retry_find;
	if (error == -ENOMEM)
		return FAULT_RES_OOM;
	return FAULT_RES_SIGBUS;

page_not_uptodate:
	// The page is locked: read it again, and see what came of it.
	page_clear_flag_atomic(pg, PG_error);
	error = mapping->a_ops->readpage(file, pg);
	if (!error) {
		wait_on_page_locked(pg);
		if (!page_uptodate(pg))
			error = -EIO;
	}
	put_page(pg);
	if (!error || error == AOP_TRUNCATED_PAGE)
		goto retry_find;
	// A read error: this file's readahead shrinks to a quarter.
	ra->ra_pages /= 4;
	return FAULT_RES_SIGBUS;
}

void filemap_map_pages(vm_area_struct *vma, vm_fault_request *req)
{
	filp *file = vma->file;
	address_space *mapping = file->mapping;
	file_ra_state *ra = &file->ra;
	unsigned long first = req->page_offset;
	unsigned long last = req->max_page_offset;

	void **slot;
	radix_tree_cursor cursor;
	radix_tree_for_each_slot(slot, &mapping->page_tree, &cursor, first)
	{
		if (cursor.index > last)
			break;
	repeat:
		void *entry = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
		if (!entry)
			goto next;
		if (radix_tree_deref_retry(entry))
			break;
		if (radix_tree_exceptional_entry(entry))
			goto next;
		{
			page *pg = static_cast<page *>(entry);
			if (!page_cache_get_speculative(pg))
				goto repeat;
			if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != entry) {
				put_page(pg);
				goto repeat;
			}
			// Never sleep here: only pages ready and free to lock.
			if (!page_uptodate(pg) || page_readahead_mark(pg) || !trylock_page(pg)) {
				put_page(pg);
				goto next;
			}
			if (pg->mapping != mapping || !page_uptodate(pg) || pg->index >= file_size_pages(mapping->host)) {
				unlock_page(pg);
				put_page(pg);
				goto next;
			}
			pte_t *ptep = req->entry + (pg->index - first);
			if (!pte_none(*ptep)) {
				unlock_page(pg);
				put_page(pg);
				goto next;
			}
			if (ra->mmap_miss > 0)
				ra->mmap_miss--;
			// The entry keeps the reference as the mapping's.
			fault_install_pte(vma, req->address + (pg->index - first) * PAGE_SIZE, pg, ptep, false, false);
			unlock_page(pg);
		}
	next:
		if (cursor.index == last)
			break;
	}
}

unsigned int filemap_page_mkwrite(vm_area_struct *vma, vm_fault_request *req)
{
	page *pg = req->fault_page;
	inode_cache *inode = file_inode(vma->file);
	unsigned int ret = FAULT_RES_LOCKED;

	__sb_start_write(inode->sb, SB_FREEZE_PAGEFAULT, true);
	file_update_time(vma->file);
	lock_page(pg);
	if (pg->mapping != inode->mapping) {
		unlock_page(pg);
		ret = FAULT_RES_NOPAGE;
		goto out;
	}
	// Dirty while still locked, so that writeback cannot clean it before
	// the entry becomes writable.
	set_page_dirty(pg);
	wait_for_stable_page(pg);
out:
	__sb_end_write(inode->sb, SB_FREEZE_PAGEFAULT);
	return ret;
}

const vma_operations page_cache_vm_operations = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(filp *file, vm_area_struct *vma)
{
	if (!file->mapping->a_ops || !file->mapping->a_ops->readpage)
		return -ENOEXEC;
	file_accessed(file);
	vma->ops = &page_cache_vm_operations;
	return 0;
}

int generic_file_readonly_mmap(filp *file, vm_area_struct *vma)
{
	if ((vma->vm_flags & VMA_SHARED) && (vma->vm_flags & VMA_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}

}  // namespace quarn
