// The generic read and write paths of files built on the page cache: the
// buffered read with readahead and its direct-I/O branch, the write
// checks, the buffered write loop through the file system's write_begin
// and write_end, and the write system-call body with its direct-I/O
// branch and synchronous-write flush.
//
// Buffered reads take no file-level lock and rely on the page lock and the
// mapping re-check; buffered writes to one file are serialised by the
// inode lock, which a throttled writer keeps while it sleeps.
#include "backing_dev.h"
#include "cacheflush.h"
#include "errno.h"
#include "iov_iter.h"
#include "pagemap.h"
#include "pagevec.h"
#include "sched.h"
#include "signal.h"
#include "task.h"
#include "writeback.h"

namespace quarn {

namespace {

// Without the large-file flag a file may not pass 2 GiB - 1.
constexpr loff_t MAX_NON_LFS = 0x7FFFFFFF;

void file_accessed(filp *file)
{
	if (!(file->flags & O_NOATIME))
		touch_atime(&file->path);
}

// After a read error the file's readahead shrinks to a quarter.
void shrink_readahead_size_eio(file_ra_state *ra) { ra->ra_pages /= 4; }

bool inode_is_sync(const inode_cache *inode)
{
	return (inode->sb->s_flags & MS_SYNCHRONOUS) || (inode->flags & IFLAG_SYNC);
}

ssize_t page_cache_buffered_read(filp *file, loff_t *ppos, io_vector_iterator *iter, ssize_t written)
{
	address_space *mapping = file->mapping;
	inode_cache *inode = mapping->host;
	file_ra_state *ra = &file->ra;
	unsigned long index = static_cast<unsigned long>(*ppos >> PAGE_SHIFT);
	unsigned long offset = static_cast<unsigned long>(*ppos & (PAGE_SIZE - 1));
	unsigned long prev_index = static_cast<unsigned long>(ra->prev_pos >> PAGE_SHIFT);
	unsigned long prev_offset = static_cast<unsigned long>(ra->prev_pos & (PAGE_SIZE - 1));
	unsigned long last_index =
		static_cast<unsigned long>((*ppos + static_cast<loff_t>(iter->count) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	int error = 0;
	page *pg;

	for (;;) {
		cond_resched();
	find_page:
		pg = find_get_page(mapping, index);
		if (!pg) {
			page_cache_sync_readahead(mapping, ra, file, index, last_index - index);
			pg = find_get_page(mapping, index);
			if (!pg)
				goto no_cached_page;
		}
		if (page_readahead_mark(pg))
			page_cache_async_readahead(mapping, ra, file, pg, index, last_index - index);
		if (!page_uptodate(pg)) {
			const mapping_operations *ops = mapping->a_ops;
			if (inode->blkbits == PAGE_SHIFT || !ops->is_partially_uptodate)
				goto page_not_up_to_date;
			if (!trylock_page(pg))
				goto page_not_up_to_date;
			if (!pg->mapping)
				goto page_not_up_to_date_locked;
			if (!ops->is_partially_uptodate(pg, offset, iter->count))
				goto page_not_up_to_date_locked;
			unlock_page(pg);
		}
	page_ok: {
		loff_t isize = inode->size;
		unsigned long end_index = static_cast<unsigned long>((isize - 1) >> PAGE_SHIFT);
		if (isize == 0 || index > end_index) {
			put_page(pg);
			goto out;
		}
		unsigned long nr = PAGE_SIZE;
		if (index == end_index) {
			nr = static_cast<unsigned long>((isize - 1) & (PAGE_SIZE - 1)) + 1;
			if (nr <= offset) {
				put_page(pg);
				goto out;
			}
		}
		nr -= offset;
		// User mappings may have written the page through another cache colour.
		if (mapping_writably_mapped(mapping))
			__flush_dcache_page(pg);
		// A reader taking small pieces of one page promotes it once.
		if (prev_index != index || offset != prev_offset)
			mark_page_accessed(pg);
		prev_index = index;

		size_t ret = copy_page_to_iter(pg, offset, nr, iter);
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		prev_offset = offset;
		put_page(pg);
		written += static_cast<ssize_t>(ret);
		if (!iov_iter_count(iter))
			goto out;
		if (ret < nr) {
			error = -EFAULT;
			goto out;
		}
		continue;
	}

	page_not_up_to_date:
		error = lock_page_killable(pg);
		if (error)
			goto readpage_error;
	page_not_up_to_date_locked:
		// Truncated while we waited for the lock.
		if (!pg->mapping) {
			unlock_page(pg);
			put_page(pg);
			continue;
		}
		if (page_uptodate(pg)) {
			unlock_page(pg);
			goto page_ok;
		}
	readpage:
		page_clear_flag_atomic(pg, PG_error);
		error = mapping->a_ops->readpage(file, pg);
		if (error) {
			if (error == AOP_TRUNCATED_PAGE) {
				put_page(pg);
				error = 0;
				goto find_page;
			}
			goto readpage_error;
		}
		if (!page_uptodate(pg)) {
			error = lock_page_killable(pg);
			if (error)
				goto readpage_error;
			if (!page_uptodate(pg)) {
				if (!pg->mapping) {
					unlock_page(pg);
					put_page(pg);
					goto find_page;
				}
				unlock_page(pg);
				shrink_readahead_size_eio(ra);
				error = -EIO;
				goto readpage_error;
			}
			unlock_page(pg);
		}
		goto page_ok;

	readpage_error:
		put_page(pg);
		goto out;

	no_cached_page:
		pg = page_cache_alloc_cold(mapping);
		if (!pg) {
			error = -ENOMEM;
			goto out;
		}
		error = add_to_page_cache_lru(pg, mapping, index, GFP_KERNEL);
		if (error) {
			put_page(pg);
			if (error == -EEXIST) {
				error = 0;
				goto find_page;
			}
			goto out;
		}
		goto readpage;
	}

out:
	ra->prev_pos = (static_cast<loff_t>(prev_index) << PAGE_SHIFT) | static_cast<loff_t>(prev_offset);
	*ppos = (static_cast<loff_t>(index) << PAGE_SHIFT) + static_cast<loff_t>(offset);
	file_accessed(file);
	return written ? written : error;
}

}  // namespace

ssize_t generic_file_read_iter(kernel_io_block *iocb, io_vector_iterator *iter)
{
	filp *file = iocb->ki_filp;
	ssize_t retval = 0;
	size_t count = iov_iter_count(iter);
	if (!count)
		return 0;  // the access time is not touched

	if (iocb->ki_flags & IOCB_DIRECT) {
		address_space *mapping = file->mapping;
		inode_cache *inode = mapping->host;
		loff_t size = inode->size;
		retval = filemap_write_and_wait_range(mapping, iocb->ki_pos,
						      iocb->ki_pos + static_cast<loff_t>(count) - 1);
		if (!retval) {
			io_vector_iterator data = *iter;
			retval = mapping->a_ops->direct_IO(iocb, &data, iocb->ki_pos);
		}
		if (retval > 0) {
			iocb->ki_pos += retval;
			iov_iter_advance(iter, static_cast<size_t>(retval));
		}
		// A short direct read before the end of the file goes on buffered.
		if (retval < 0 || !iov_iter_count(iter) || iocb->ki_pos >= size) {
			file_accessed(file);
			return retval;
		}
	}
	return page_cache_buffered_read(file, &iocb->ki_pos, iter, retval);
}

ssize_t generic_write_checks(kernel_io_block *iocb, io_vector_iterator *from)
{
	filp *file = iocb->ki_filp;
	inode_cache *inode = file->mapping->host;
	if (!iov_iter_count(from))
		return 0;
	if (iocb->ki_flags & IOCB_APPEND)
		iocb->ki_pos = inode->size;
	loff_t pos = iocb->ki_pos;

	task_struct *task = get_current();
	u32 limit = task->signal ? task->signal->rlim[RLIMIT_FSIZE].rlim_cur : RLIM_INFINITY;
	if (limit != RLIM_INFINITY) {
		if (pos >= static_cast<loff_t>(limit)) {
			send_sig(SIGXFSZ, task, 0);
			return -EFBIG;
		}
		iov_iter_truncate(from, static_cast<u64>(limit - pos));
	}
	if (!(file->flags & O_LARGEFILE)) {
		if (pos >= MAX_NON_LFS)
			return -EFBIG;
		iov_iter_truncate(from, static_cast<u64>(MAX_NON_LFS - pos));
	}
	loff_t maxbytes = inode->sb->s_maxbytes;
	if (pos >= maxbytes)
		return -EFBIG;
	iov_iter_truncate(from, static_cast<u64>(maxbytes - pos));
	return static_cast<ssize_t>(iov_iter_count(from));
}

ssize_t generic_perform_write(filp *file, io_vector_iterator *i, loff_t pos)
{
	address_space *mapping = file->mapping;
	const mapping_operations *ops = mapping->a_ops;
	long status = 0;
	ssize_t written = 0;
	unsigned int flags = 0;
	// A write from kernel memory or pages cannot be interrupted.
	if (!iter_is_iovec(i))
		flags |= AOP_FLAG_UNINTERRUPTIBLE;

	do {
		unsigned long offset = static_cast<unsigned long>(pos & (PAGE_SIZE - 1));
		unsigned long bytes = PAGE_SIZE - offset;
		if (bytes > iov_iter_count(i))
			bytes = iov_iter_count(i);
	again:
		// Touch the source first: the copy below may not fault with the
		// page locked.
		if (iov_iter_fault_in_readable(i, bytes)) {
			status = -EFAULT;
			break;
		}
		if (fatal_signal_pending(get_current())) {
			status = -EINTR;
			break;
		}
		page *pg;
		void *fsdata = nullptr;
		status = ops->write_begin(file, mapping, pos, static_cast<unsigned int>(bytes), flags, &pg, &fsdata);
		if (status < 0)
			break;
		if (mapping_writably_mapped(mapping))
			__flush_dcache_page(pg);
		size_t copied = iov_iter_copy_from_user_atomic(pg, i, offset, bytes);
		__flush_dcache_page(pg);

		status = ops->write_end(file, mapping, pos, static_cast<unsigned int>(bytes),
					static_cast<unsigned int>(copied), pg, fsdata);
		if (status < 0)
			break;
		copied = static_cast<size_t>(status);
		cond_resched();
		iov_iter_advance(i, copied);
		if (copied == 0) {
			// The source page went away between the fault-in and the copy:
			// retry with what the current segment holds.
			bytes = PAGE_SIZE - offset;
			size_t seg = iov_iter_single_seg_count(i);
			if (bytes > seg)
				bytes = seg;
			goto again;
		}
		pos += static_cast<loff_t>(copied);
		written += static_cast<ssize_t>(copied);
		balance_dirty_pages_ratelimited(mapping);
	} while (iov_iter_count(i));

	return written ? written : status;
}

ssize_t generic_file_direct_write(kernel_io_block *iocb, io_vector_iterator *from, loff_t pos)
{
	filp *file = iocb->ki_filp;
	address_space *mapping = file->mapping;
	inode_cache *inode = mapping->host;
	size_t count = iov_iter_count(from);
	unsigned long end_index = static_cast<unsigned long>((pos + static_cast<loff_t>(count) - 1) >> PAGE_SHIFT);

	ssize_t written = filemap_write_and_wait_range(mapping, pos, pos + static_cast<loff_t>(count) - 1);
	if (written)
		return written;
	if (mapping->nrpages) {
		written = invalidate_inode_pages2_range(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), end_index);
		// Pages that would not go: the caller writes buffered instead.
		if (written) {
			if (written == -EBUSY)
				return 0;
			return written;
		}
	}
	io_vector_iterator data = *from;
	written = mapping->a_ops->direct_IO(iocb, &data, pos);
	// Pages readahead brought in meanwhile go as well.
	if (mapping->nrpages)
		invalidate_inode_pages2_range(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), end_index);
	if (written > 0) {
		pos += written;
		iov_iter_advance(from, static_cast<size_t>(written));
		if (pos > inode->size && !S_ISBLK(inode->mode)) {
			inode->size = pos;
			mark_inode_dirty(inode);
		}
		iocb->ki_pos = pos;
	}
	return written;
}

ssize_t __generic_file_write_iter(kernel_io_block *iocb, io_vector_iterator *from)
{
	filp *file = iocb->ki_filp;
	address_space *mapping = file->mapping;
	inode_cache *inode = mapping->host;
	task_struct *task = get_current();
	ssize_t written = 0;
	ssize_t err;

	// Reclaim lets a task write pages to the device it is itself writing to.
	task->backing_dev_info = inode_to_bdi(inode);
	err = file_remove_suid(file);
	if (err)
		goto out;
	err = file_update_time(file);
	if (err)
		goto out;

	if (iocb->ki_flags & IOCB_DIRECT) {
		written = generic_file_direct_write(iocb, from, iocb->ki_pos);
		if (written < 0 || !iov_iter_count(from))
			goto out;
		loff_t pos = iocb->ki_pos;
		ssize_t status = generic_perform_write(file, from, pos);
		if (status < 0) {
			err = status;
			goto out;
		}
		loff_t endbyte = pos + status - 1;
		err = filemap_write_and_wait_range(mapping, pos, endbyte);
		if (err == 0) {
			iocb->ki_pos = endbyte + 1;
			written += status;
			// Later reads go to the device, not to these pages.
			invalidate_mapping_pages(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT),
						 static_cast<unsigned long>(endbyte >> PAGE_SHIFT));
		}
	} else {
		written = generic_perform_write(file, from, iocb->ki_pos);
		if (written > 0)
			iocb->ki_pos += written;
	}
out:
	task->backing_dev_info = nullptr;
	return written ? written : err;
}

ssize_t generic_file_write_iter(kernel_io_block *iocb, io_vector_iterator *from)
{
	filp *file = iocb->ki_filp;
	inode_cache *inode = file->mapping->host;

	mutex_lock(&inode->i_mutex);
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	mutex_unlock(&inode->i_mutex);

	if (ret > 0 && ((file->flags & O_DSYNC) || inode_is_sync(inode))) {
		int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, (file->flags & __O_SYNC) ? 0 : 1);
		if (err < 0)
			ret = err;
	}
	return ret;
}

}  // namespace quarn
