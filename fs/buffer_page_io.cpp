// Block-based page I/O: the page-cache operations of file systems that
// keep file data in device blocks, built on each page's ring of buffers
// and the file system's block map: reading a page, preparing and
// committing a buffered write, writing a dirty page back, making a mapped
// page writable, truncating inside a block and invalidating a page, and
// the variants for file systems that keep buffers only while a write is
// prepared.
#include "atomic_rmw.h"
#include "buffer_head.h"

#include "block_dev.h"
#include "cacheflush.h"
#include "irqflags.h"
#include "mm.h"
#include "pagemap.h"
#include "pagevec.h"
#include "task.h"
#include "vfs.h"
#include "writeback.h"

namespace quarn {

namespace {

// Finds the power of two of a block size by counting up from 9: 512 gives 9, 1024 gives 10, 4096
// gives 12. The size must be a power of two and at least 512, since a smaller one would also give
// 9.
unsigned int block_size_bits(unsigned int blocksize)
{
	unsigned int bits = 8;
	do {
		bits++;
	} while ((1u << bits) < blocksize);
	return bits;
}

// Zeroes [start, end) of a page (nothing when empty).
void zero_segment(page *pg, unsigned int start, unsigned int end)
{
	if (start < end)
		page_zero(pg, start, end - start);
}

void zero_segments(page *pg, unsigned int start1, unsigned int end1, unsigned int start2, unsigned int end2)
{
	zero_segment(pg, start1, end1);
	zero_segment(pg, start2, end2);
	__flush_dcache_page(pg);
}

// The read completion of one buffer of a page; the last one of the page
// finishes the page. The walk runs with interrupts off, so that exactly
// one completion sees no other buffer still in flight.
void bh_async_read_done(buffer_head *bh, int uptodate)
{
	// The buffer's own uptodate bit and the page's error flag are settled before BUF_ASYNC_READ is
	// cleared, because whichever completion comes last judges the whole page by them.
	page *pg = bh->b_host_page;
	if (uptodate) {
		buffer_set(bh, BUF_UPTODATE);
	} else {
		buffer_clear(bh, BUF_UPTODATE);
		buffer_io_error(bh, ", async page read");
		page_set_flag_atomic(pg, PG_error);
	}
	unsigned long flags = arch_local_irq_save();
	buffer_clear(bh, BUF_ASYNC_READ);
	unlock_buffer(bh);
	bool page_is_uptodate = true;
	buffer_head *tmp = bh;
	do {
		if (!buffer_uptodate(tmp))
			page_is_uptodate = false;
		// Another buffer is still being read, so its completion will walk the ring again and
		// finish the page. The partial result gathered here is dropped.
		if (buffer_async_read(tmp)) {
			arch_local_irq_restore(flags);
			return;
		}
		tmp = tmp->b_next_in_page;
	} while (tmp != bh);
	arch_local_irq_restore(flags);
	// PG_error is tested as well as the buffers, since a failed block map in block_read_full_page
	// sets it without any read being submitted for that block.
	if (page_is_uptodate && !page_flag_test(pg, PG_error))
		page_mark_uptodate(pg);
	unlock_page(pg);
}

void mark_buffer_async_read(buffer_head *bh)
{
	bh->b_io_done = bh_async_read_done;
	buffer_set(bh, BUF_ASYNC_READ);
}

// Sets uptodate and dirty on the buffers inside [from, to); a stale buffer
// outside it leaves the page not uptodate.
void block_commit_range(page *pg, unsigned int from, unsigned int to)
{
	// Walks the whole ring, not only the range, because the page may become uptodate only if the
	// buffers outside the range are valid too. With 1024-byte blocks, from 1024 and to 2048 dirty
	// the second buffer alone; the other three just vote on the page.
	buffer_head *head = page_buffers(pg), *bh = head;
	unsigned int block_start = 0;
	bool partial = false;
	do {
		unsigned int block_end = block_start + bh->b_size;
		if (block_end <= from || block_start >= to) {
			if (!buffer_uptodate(bh))
				partial = true;
		} else {
			buffer_set(bh, BUF_UPTODATE);
			mark_buffer_dirty(bh);
		}
		buffer_clear(bh, BUF_NEW);
		block_start = block_end;
		bh = bh->b_next_in_page;
	} while (bh != head);
	if (!partial)
		page_mark_uptodate(pg);
}

void bh_discard(buffer_head *bh)
{
	// Taking the buffer lock waits for I/O still running on the buffer, so its device and state
	// bits are not pulled away under a transfer. BUF_UPTODATE is not in the cleared mask and keeps
	// its value.
	lock_buffer(bh);
	buffer_clear(bh, BUF_DIRTY);
	bh->b_block_device = nullptr;
	rmw_fetch_and(&bh->b_state,
			   ~((1ul << BUF_MAPPED) | (1ul << BUF_NEW) | (1ul << BUF_REQUESTED) | (1ul << BUF_DELAYED) |
			     (1ul << BUF_UNWRITTEN)),
			   __ATOMIC_RELEASE);
	unlock_buffer(bh);
}

// The read completion of the temporary buffers of nobh_write_begin: no use count.
void bh_read_done_nobh(buffer_head *bh, int uptodate)
{
	if (uptodate)
		buffer_set(bh, BUF_UPTODATE);
	else
		buffer_clear(bh, BUF_UPTODATE);
	unlock_buffer(bh);
}

// Closes a temporary chain into a ring and attaches it to the page.
void nobh_attach_buffers(page *pg, buffer_head *head)
{
	// The chain arrives ending in null. The last buffer is linked back to head during the walk,
	// which is also what ends the loop. Buffers of a dirty page are made dirty because
	// block_write_page_buffers writes only buffers with that bit and would skip the data
	// otherwise.
	buffer_head *bh = head;
	do {
		if (page_dirty(pg))
			buffer_set(bh, BUF_DIRTY);
		if (!bh->b_next_in_page)
			bh->b_next_in_page = head;
		bh = bh->b_next_in_page;
	} while (bh != head);
	attach_page_buffers(pg, head);
}

unsigned int block_page_mkwrite_result(int err)
{
	// A result of 0 means the page is still locked, which FAULT_RES_LOCKED passes on. -EFAULT is
	// what __block_page_mkwrite returns for a page that was truncated or moved away, so it is not
	// treated as a bad access. Errors without a case of their own, such as -ENOSPC or -EIO, end as
	// SIGBUS.
	switch (err) {
	case 0:
		return FAULT_RES_LOCKED;
	case -EFAULT:
		return FAULT_RES_NOPAGE;
	case -ENOMEM:
		return FAULT_RES_OOM;
	case -EAGAIN:
		return FAULT_RES_RETRY;
	default:
		return FAULT_RES_SIGBUS;
	}
}

// Zeroes from *bytes (rounded up to a block) to pos, page by page, so that
// the file has no holes below the write.
int cont_expand_zero(filp *file, address_space *mapping, loff_t pos, loff_t *bytes)
{
	inode_cache *inode = mapping->host;
	unsigned int blocksize = 1u << inode->blkbits;
	unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
	unsigned int offset = static_cast<unsigned int>(pos & (PAGE_SIZE - 1));
	page *pg;
	void *fsdata;
	loff_t curpos;
	unsigned long curidx;
	int err = 0;
	// Handles the pages before the one holding pos. With 4096-byte pages, 1024-byte blocks, *bytes
	// 5000 and pos 10000, curidx is 1 and zerofrom 904: *bytes is rounded to 5120 and 3192 bytes
	// are zeroed, up to 8192. Only the rounding moves *bytes here; from a block boundary the
	// nested write has to advance it, or the loop would stay on the same page.
	while (index > (curidx = static_cast<unsigned long>((curpos = *bytes) >> PAGE_SHIFT))) {
		unsigned int zerofrom = static_cast<unsigned int>(curpos & (PAGE_SIZE - 1));
		if (zerofrom & (blocksize - 1)) {
			*bytes |= blocksize - 1;
			(*bytes)++;
		}
		unsigned int len = static_cast<unsigned int>(PAGE_SIZE) - zerofrom;
		err = pagecache_write_begin(file, mapping, curpos, len, AOP_FLAG_UNINTERRUPTIBLE, &pg, &fsdata);
		if (err)
			return err;
		page_zero(pg, zerofrom, len);
		err = pagecache_write_end(file, mapping, curpos, len, len, pg, fsdata);
		if (err < 0)
			return err;
		// pagecache_write_end returns a byte count on success, which must not leak out as this
		// function's result.
		err = 0;
		balance_dirty_pages_ratelimited(mapping);
		// The gap can be very large, so a killed task may leave between pages; the pages zeroed so
		// far stay written.
		if (fatal_signal_pending(get_current()))
			return -EINTR;
	}
	// The page of pos itself is zeroed only up to pos. In the example above *bytes has reached
	// 8192, so offset is 1808, zerofrom 0 and len 1808. If the initialised part already reaches
	// pos, there is nothing to do.
	if (index == curidx) {
		unsigned int zerofrom = static_cast<unsigned int>(curpos & (PAGE_SIZE - 1));
		if (offset <= zerofrom)
			return 0;
		if (zerofrom & (blocksize - 1)) {
			*bytes |= blocksize - 1;
			(*bytes)++;
		}
		unsigned int len = offset - zerofrom;
		err = pagecache_write_begin(file, mapping, curpos, len, AOP_FLAG_UNINTERRUPTIBLE, &pg, &fsdata);
		if (err)
			return err;
		page_zero(pg, zerofrom, len);
		err = pagecache_write_end(file, mapping, curpos, len, len, pg, fsdata);
		if (err < 0)
			return err;
		err = 0;
	}
	return err;
}

// Where a truncation to `from` falls: its page, the offset in it, the
// bytes to zero to the end of its block (0 at a block boundary), the
// block size and the file block of the page's first block.
struct truncate_point {
	unsigned long index;
	unsigned int offset;
	unsigned int length;
	unsigned int blocksize;
	u32 iblock;
};

truncate_point truncate_point_of(const inode_cache *inode, loff_t from)
{
	// With 4096-byte pages and 1024-byte blocks, from 7000 gives index 1, offset 2904, partial
	// 856, length 168 and iblock 4. The truncating functions then step iblock to the block that
	// holds the offset, here 6.
	truncate_point tp;
	tp.index = static_cast<unsigned long>(from >> PAGE_SHIFT);
	tp.offset = static_cast<unsigned int>(from & (PAGE_SIZE - 1));
	tp.blocksize = 1u << inode->blkbits;
	unsigned int partial = tp.offset & (tp.blocksize - 1);
	tp.length = partial ? tp.blocksize - partial : 0;
	tp.iblock = static_cast<u32>(tp.index) << (PAGE_SHIFT - inode->blkbits);
	return tp;
}

}  // namespace

buffer_head *page_buffers_ensure(page *pg, inode_cache *inode, unsigned long b_state)
{
	// b_state applies only to buffers created here; a ring that already exists keeps its states.
	// Readers pass 0, while writeback passes dirty and uptodate.
	if (!page_has_buffers(pg))
		create_empty_buffers(pg, 1ul << inode->blkbits, b_state);
	return page_buffers(pg);
}

// ---- Reading ----------------------------------------------------------------------

int block_read_full_page(page *pg, block_map_fn map)
{
	inode_cache *inode = pg->mapping->host;
	buffer_head *head = page_buffers_ensure(pg, inode, 0);
	unsigned int blocksize = head->b_size, bbits = block_size_bits(blocksize);
	u32 iblock = pg->index << (PAGE_SHIFT - bbits);
	// The number of blocks in the file, rounded up: a size of 5000 with 1024-byte blocks gives 5.
	// Blocks from there on are never mapped and read as zeros.
	u32 lblock = static_cast<u32>((static_cast<u64>(inode->size) + blocksize - 1) >> bbits);
	// Sized for the smallest block, 512 bytes, so a full ring fits.
	buffer_head *arr[PAGE_SIZE / 512];
	int nr = 0;
	bool fully_mapped = true, zeroed = false;
	buffer_head *bh = head;
	unsigned int i = 0;
	do {
		if (buffer_uptodate(bh))
			goto next;
		if (!buffer_mapped(bh)) {
			int err = 0;
			// Cleared even when the map then finds a place for the block: PG_mappedtodisk is set
			// only if no buffer had to be looked up during this call.
			fully_mapped = false;
			if (iblock < lblock) {
				err = map(inode, iblock, bh, 0);
				if (err)
					page_set_flag_atomic(pg, PG_error);
			}
			// A hole, a block past the end or a failed map. It is zeroed in each case, but after
			// an error the buffer stays not uptodate and PG_error keeps the page from being marked
			// valid.
			if (!buffer_mapped(bh)) {
				page_zero(pg, i * blocksize, blocksize);
				zeroed = true;
				if (!err)
					buffer_set(bh, BUF_UPTODATE);
				goto next;
			}
			// The map may have filled the block itself.
			if (buffer_uptodate(bh))
				goto next;
		}
		arr[nr++] = bh;
	next:
		i++;
		iblock++;
		bh = bh->b_next_in_page;
	} while (bh != head);
	if (zeroed)
		__flush_dcache_page(pg);
	if (fully_mapped)
		page_set_flag_atomic(pg, PG_mappedtodisk);
	// No read was needed, so no completion will come to unlock the page; it is finished here.
	if (!nr) {
		if (!page_flag_test(pg, PG_error))
			page_mark_uptodate(pg);
		unlock_page(pg);
		return 0;
	}
	// Every buffer is locked and marked before the first is submitted. Otherwise an early
	// completion could find no other buffer in flight and unlock the page while reads were still
	// to be started.
	for (int k = 0; k < nr; k++) {
		lock_buffer(arr[k]);
		mark_buffer_async_read(arr[k]);
	}
	// The page may be finished by the first completion: nothing of it is
	// touched after the last submission.
	for (int k = 0; k < nr; k++) {
		// The buffer may have become uptodate while its lock was awaited. Its completion is then
		// run by hand, as it already counts as in flight.
		if (buffer_uptodate(arr[k]))
			bh_async_read_done(arr[k], 1);
		else
			submit_bh(BH_READ, arr[k]);
	}
	return 0;
}

// ---- Buffered writes ----------------------------------------------------------------

int __block_write_begin(page *pg, loff_t pos, unsigned int len, block_map_fn map)
{
	unsigned int from = static_cast<unsigned int>(pos & (PAGE_SIZE - 1)), to = from + len;
	inode_cache *inode = pg->mapping->host;
	buffer_head *head = page_buffers_ensure(pg, inode, 0);
	unsigned int blocksize = head->b_size, bbits = block_size_bits(blocksize);
	u32 block = pg->index << (PAGE_SHIFT - bbits);
	buffer_head *wait[2], **wait_bh = wait;
	int err = 0;
	unsigned int block_start = 0;
	buffer_head *bh = head;
	do {
		unsigned int block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (page_uptodate(pg))
				buffer_set(bh, BUF_UPTODATE);
			goto next;
		}
		// A BUF_NEW left from earlier would make page_zero_new_buffers wipe valid data if this
		// write fails or is cut short.
		buffer_clear(bh, BUF_NEW);
		if (!buffer_mapped(bh)) {
			err = map(inode, block, bh, 1);
			if (err)
				break;
			if (buffer_new(bh)) {
				// The block was just allocated and may still have a buffer in the block device's
				// own cache from its former use. Written back later, that old buffer could
				// overwrite the new file data.
				unmap_underlying_metadata(bh->b_block_device, bh->b_blocknr);
				// The page already holds the right contents for this block, but the fresh disk
				// block does not, so the buffer is made dirty without zeroing. Dropping BUF_NEW
				// keeps a later failure from wiping it.
				if (page_uptodate(pg)) {
					buffer_clear(bh, BUF_NEW);
					buffer_set(bh, BUF_UPTODATE);
					mark_buffer_dirty(bh);
					goto next;
				}
				// Clears what the write will not cover. A write of [100, 300) into a new 1024-byte
				// block zeroes [300, 1024) and [0, 100). When the write covers one side, that
				// segment is empty and zero_segment skips it.
				if (block_end > to || block_start < from)
					zero_segments(pg, to, block_end, block_start, from);
				goto next;
			}
		}
		if (page_uptodate(pg)) {
			buffer_set(bh, BUF_UPTODATE);
			goto next;
		}
		// Only the first and the last block of the range can be partly written.
		if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
		    (block_start < from || block_end > to)) {
			// The read is only started here and awaited after the loop, so that two partly written
			// blocks can be read at the same time.
			ll_rw_block(BH_READ, 1, &bh);
			*wait_bh++ = bh;
		}
	next:
		block++;
		block_start = block_end;
		bh = bh->b_next_in_page;
	} while (bh != head);
	// Runs after a failed map as well, so no read started here is still filling the page when the
	// function returns.
	while (wait_bh > wait) {
		wait_on_buffer(*--wait_bh);
		if (!buffer_uptodate(*wait_bh))
			err = -EIO;
	}
	// Blocks allocated before the failure now belong to the file. Their part of the range is
	// zeroed and made dirty so that old disk contents do not show up in it.
	if (err)
		page_zero_new_buffers(pg, from, to);
	return err;
}

int block_write_begin(address_space *mapping, loff_t pos, unsigned int len, unsigned int flags, page **pagep,
		      block_map_fn map)
{
	// On success the page is returned locked and with a reference, both of which the matching
	// write end drops. If __block_write_begin fails, both are dropped here and *pagep becomes
	// null.
	page *pg = grab_cache_page_write_begin(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), flags);
	if (!pg)
		return -ENOMEM;
	int status = __block_write_begin(pg, pos, len, map);
	if (status) {
		unlock_page(pg);
		put_page(pg);
		pg = nullptr;
	}
	*pagep = pg;
	return status;
}

void page_zero_new_buffers(page *pg, unsigned int from, unsigned int to)
{
	if (!page_has_buffers(pg))
		return;
	buffer_head *head = page_buffers(pg), *bh = head;
	unsigned int block_start = 0;
	do {
		unsigned int block_end = block_start + bh->b_size;
		// Handles new buffers that overlap the range, clipped to it, since __block_write_begin has
		// already zeroed the part outside. On an uptodate page the contents are kept, and the
		// buffer is just made dirty and no longer new.
		if (buffer_new(bh) && block_end > from && block_start < to) {
			if (!page_uptodate(pg)) {
				unsigned int start = from > block_start ? from : block_start;
				unsigned int end = to < block_end ? to : block_end;
				page_zero(pg, start, end - start);
				__flush_dcache_page(pg);
				buffer_set(bh, BUF_UPTODATE);
			}
			buffer_clear(bh, BUF_NEW);
			mark_buffer_dirty(bh);
		}
		block_start = block_end;
		bh = bh->b_next_in_page;
	} while (bh != head);
}

int block_commit_write(page *pg, unsigned int from, unsigned int to)
{
	block_commit_range(pg, from, to);
	return 0;
}

int block_write_end(filp *, address_space *, loff_t pos, unsigned int len, unsigned int copied, page *pg, void *)
{
	unsigned int start = static_cast<unsigned int>(pos & (PAGE_SIZE - 1));
	if (copied < len) {
		// A short copy into a page that is not uptodate commits nothing:
		// the caller retries the whole write.
		if (!page_uptodate(pg))
			copied = 0;
		// Newly allocated blocks in the part that was not copied get zeros instead of whatever the
		// disk held. With start 100, len 200 and 50 bytes copied into an uptodate page, the range
		// is [150, 300).
		page_zero_new_buffers(pg, start + copied, start + len);
	}
	__flush_dcache_page(pg);
	block_commit_range(pg, start, start + copied);
	return static_cast<int>(copied);
}

int generic_write_end(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		      page *pg, void *fsdata)
{
	inode_cache *inode = mapping->host;
	loff_t old_size = inode->size;
	bool size_changed = false;
	copied = static_cast<unsigned int>(block_write_end(file, mapping, pos, len, copied, pg, fsdata));
	// The size grows while the page is locked, so that a reader of the page
	// sees the size that covers it.
	if (pos + copied > inode->size) {
		inode->size = pos + copied;
		size_changed = true;
	}
	unlock_page(pg);
	put_page(pg);
	// The write began past the old end and left a gap between the two. old_size was saved on entry
	// because the size may have been raised above.
	if (old_size < pos)
		pagecache_isize_extended(inode, old_size, pos);
	// Done after the page is unlocked, which keeps the lock time short and does not nest the file
	// system's inode work inside the page lock.
	if (size_changed)
		mark_inode_dirty(inode);
	return static_cast<int>(copied);
}

// ---- Writeback ----------------------------------------------------------------------

void end_buffer_async_write(buffer_head *bh, int uptodate)
{
	// The last write completion of a page ends its writeback, found as in the read case: with
	// interrupts off, clear the own BUF_ASYNC_WRITE, then look for another. A failure is also
	// recorded in the mapping, since the writer has long returned; the mapping may be gone by
	// then, hence the test.
	page *pg = bh->b_host_page;
	if (uptodate) {
		buffer_set(bh, BUF_UPTODATE);
	} else {
		buffer_io_error(bh, ", lost async page write");
		if (pg->mapping)
			mapping_flag_set(pg->mapping, AS_EIO);
		buffer_set(bh, BUF_WRITE_IO_ERROR);
		buffer_clear(bh, BUF_UPTODATE);
		page_set_flag_atomic(pg, PG_error);
	}
	unsigned long flags = arch_local_irq_save();
	buffer_clear(bh, BUF_ASYNC_WRITE);
	unlock_buffer(bh);
	for (buffer_head *tmp = bh->b_next_in_page; tmp != bh; tmp = tmp->b_next_in_page) {
		if (buffer_async_write(tmp)) {
			arch_local_irq_restore(flags);
			return;
		}
	}
	arch_local_irq_restore(flags);
	end_page_writeback(pg);
}

int block_write_page_buffers(page *pg, block_map_fn map, writeback_request *wbc)
{
	inode_cache *inode = pg->mapping->host;
	int write_op = wbc->sync_mode == WB_SYNC_ALL ? BH_WRITE_SYNC : BH_WRITE;
	// A page without buffers does not say which blocks changed, so the new ring starts wholly
	// dirty and uptodate and the page is written in full up to the end of the file.
	buffer_head *head = page_buffers_ensure(pg, inode, (1ul << BUF_DIRTY) | (1ul << BUF_UPTODATE));
	unsigned int blocksize = head->b_size, bbits = block_size_bits(blocksize);
	u32 block = pg->index << (PAGE_SHIFT - bbits);
	// The last block holding file data: a size of 5000 with 1024-byte blocks gives 4999 >> 10,
	// which is 4.
	u32 last_block = static_cast<u32>((inode->size - 1) >> bbits);
	int nr_underway = 0;
	int err = 0;
	buffer_head *bh = head;
	do {
		if (block > last_block) {
			// Beyond the end of the file: nothing to write.
			buffer_clear(bh, BUF_DIRTY);
			buffer_set(bh, BUF_UPTODATE);
		} else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
			err = map(inode, block, bh, 1);
			if (err)
				goto recover;
			buffer_clear(bh, BUF_DELAYED);
			if (buffer_new(bh)) {
				buffer_clear(bh, BUF_NEW);
				unmap_underlying_metadata(bh->b_block_device, bh->b_blocknr);
			}
		}
		bh = bh->b_next_in_page;
		block++;
	} while (bh != head);

	do {
		// In this do-while, continue jumps to the condition, which also advances bh, so a skipped
		// buffer does not stall the loop.
		if (!buffer_mapped(bh))
			continue;
		// A writeback that may not wait leaves a busy buffer for next time.
		if (wbc->sync_mode != WB_SYNC_NONE) {
			lock_buffer(bh);
		} else if (!trylock_buffer(bh)) {
			redirty_page_for_writepage(wbc, pg);
			continue;
		}
		// The dirty bit is cleared under the buffer lock before the I/O starts, so a change made
		// during the write sets it again and is not lost. A buffer marked for writing stays locked
		// until its completion.
		if (buffer_test_and_clear(bh, BUF_DIRTY))
			mark_buffer_async_write(bh);
		else
			unlock_buffer(bh);
	} while ((bh = bh->b_next_in_page) != head);

	// Must come before the first submission, because a completion may end the page's writeback at
	// once.
	set_page_writeback(pg);
	do {
		buffer_head *next = bh->b_next_in_page;
		if (buffer_async_write(bh)) {
			submit_bh(write_op, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(pg);
	// Nothing was submitted, so no completion will end the writeback.
	if (!nr_underway)
		end_page_writeback(pg);
	return 0;

recover:
	// The map failed: the blocks that have a place are still written.
	bh = head;
	// The map fails before the locking pass begins, so no buffer is locked or marked yet and the
	// ring is taken from the start. Dirty buffers without a block lose their dirty bit; the page
	// and mapping flags below are what remains to report the loss.
	do {
		if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
			lock_buffer(bh);
			mark_buffer_async_write(bh);
		} else {
			buffer_clear(bh, BUF_DIRTY);
		}
	} while ((bh = bh->b_next_in_page) != head);
	page_set_flag_atomic(pg, PG_error);
	mapping_flag_set(pg->mapping, err == -ENOSPC ? AS_ENOSPC : AS_EIO);
	set_page_writeback(pg);
	do {
		buffer_head *next = bh->b_next_in_page;
		if (buffer_async_write(bh)) {
			buffer_clear(bh, BUF_DIRTY);
			submit_bh(write_op, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(pg);
	if (!nr_underway)
		end_page_writeback(pg);
	return err;
}

int block_write_full_page(page *pg, block_map_fn map, writeback_request *wbc)
{
	inode_cache *inode = pg->mapping->host;
	loff_t size = inode->size;
	unsigned long end_index = static_cast<unsigned long>(size >> PAGE_SHIFT);
	// With 4096-byte pages and a size of 5000, page 0 is written whole, page 1 is zeroed from
	// offset 904 first, and page 2 is dropped. With a size of exactly 8192, offset is 0 and page 2
	// is already beyond the end.
	if (pg->index < end_index)
		return block_write_page_buffers(pg, map, wbc);
	unsigned int offset = static_cast<unsigned int>(size & (PAGE_SIZE - 1));
	if (pg->index >= end_index + 1 || !offset) {
		// Wholly beyond the end (truncated meanwhile): nothing to write.
		page_invalidate_via_aops(pg, 0, PAGE_SIZE);
		unlock_page(pg);
		return 0;
	}
	// The part beyond the end may be mapped and written: it is zero on disk.
	zero_segment(pg, offset, PAGE_SIZE);
	__flush_dcache_page(pg);
	return block_write_page_buffers(pg, map, wbc);
}

// ---- Mapped pages ----------------------------------------------------------------------

int __block_page_mkwrite(vm_area_struct *vma, vm_fault_request *vmf, block_map_fn map)
{
	page *pg = vmf->fault_page;
	inode_cache *inode = file_inode(vma->file);
	lock_page(pg);
	loff_t size = inode->size;
	int ret;
	// The page was not locked during the fault, so it may have been truncated or have left this
	// mapping before lock_page returned.
	if (pg->mapping != inode->mapping || (static_cast<loff_t>(pg->index) << PAGE_SHIFT) > size) {
		ret = -EFAULT;
		goto out_unlock;
	}
	{
		unsigned int end = static_cast<loff_t>(pg->index + 1) << PAGE_SHIFT > size
					   ? static_cast<unsigned int>(size & (PAGE_SIZE - 1))
					   : static_cast<unsigned int>(PAGE_SIZE);
		// Allocates the blocks now, so that running out of space fails the fault and not a later
		// writeback. Only blocks up to the file size are prepared: index 1 with a size of 5000
		// gives an end of 904.
		ret = __block_write_begin(pg, 0, end, map);
		if (!ret)
			ret = block_commit_write(pg, 0, end);
	}
	if (ret < 0)
		goto out_unlock;
	set_page_dirty(pg);
	// Waits where the device needs page contents that do not change during a write. The page is
	// returned locked on success.
	wait_for_stable_page(pg);
	return 0;
out_unlock:
	unlock_page(pg);
	return ret;
}

int block_page_mkwrite(vm_area_struct *vma, vm_fault_request *vmf, block_map_fn map)
{
	super_block *sb = file_inode(vma->file)->sb;
	// Held across the time update and the block allocation, so that a freeze of the file system
	// waits for both and a fault on a frozen one waits here.
	__sb_start_write(sb, SB_FREEZE_PAGEFAULT, true);
	file_update_time(vma->file);
	int ret = __block_page_mkwrite(vma, vmf, map);
	__sb_end_write(sb, SB_FREEZE_PAGEFAULT);
	return static_cast<int>(block_page_mkwrite_result(ret));
}

// ---- Truncation and invalidation ----------------------------------------------------------

int block_truncate_page(address_space *mapping, loff_t from, block_map_fn map)
{
	inode_cache *inode = mapping->host;
	truncate_point tp = truncate_point_of(inode, from);
	if (!tp.length)
		return 0;
	page *pg = grab_cache_page(mapping, tp.index);
	if (!pg)
		return -ENOMEM;
	buffer_head *bh = page_buffers_ensure(pg, inode, 0);
	// Steps the buffer and the file block together to the block holding the offset. For offset
	// 2904 and 1024-byte blocks it takes two steps.
	for (unsigned int pos = tp.blocksize; tp.offset >= pos; pos += tp.blocksize) {
		bh = bh->b_next_in_page;
		tp.iblock++;
	}
	int err = 0;
	if (!buffer_mapped(bh)) {
		err = map(inode, tp.iblock, bh, 0);
		// An error, or a hole: nothing to zero.
		if (err || !buffer_mapped(bh))
			goto unlock;
	}
	// A valid page needs no read even if its buffer was only just created. Delayed and unwritten
	// blocks have no data on disk worth reading, so they are skipped below too.
	if (page_uptodate(pg))
		buffer_set(bh, BUF_UPTODATE);
	if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
		ll_rw_block(BH_READ, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			err = -EIO;
			goto unlock;
		}
	}
	// The tail of the block is cleared so that the old bytes do not reappear if the file grows
	// again.
	page_zero(pg, tp.offset, tp.length);
	__flush_dcache_page(pg);
	mark_buffer_dirty(bh);
unlock:
	unlock_page(pg);
	put_page(pg);
	return err;
}

void block_invalidatepage(page *pg, unsigned int offset, unsigned int length)
{
	if (!page_has_buffers(pg))
		return;
	unsigned int stop = offset + length, curr_off = 0;
	buffer_head *head = page_buffers(pg), *bh = head;
	do {
		unsigned int next_off = curr_off + bh->b_size;
		buffer_head *next = bh->b_next_in_page;
		// Only buffers wholly inside the range are discarded. With 1024-byte blocks, offset 904
		// and length 3192, the first buffer is kept, as it still holds data below 904, and the
		// other three go.
		if (next_off > stop)
			break;
		if (offset <= curr_off)
			bh_discard(bh);
		curr_off = next_off;
		bh = next;
	} while (bh != head);
	// A whole page invalidated gives its buffers back when it can.
	if (offset == 0)
		try_to_release_page(pg, 0);
}

int block_is_partially_uptodate(page *pg, unsigned long from, unsigned long count)
{
	if (!page_has_buffers(pg))
		return 0;
	buffer_head *head = page_buffers(pg), *bh = head;
	unsigned int blocksize = head->b_size;
	unsigned long to = from + (PAGE_SIZE - from < count ? PAGE_SIZE - from : count);
	// The range touches both the first and the last block, so it needs practically the whole page,
	// and the walk is not worth making. With 1024-byte blocks, from 100 and count 3500 end at
	// 3600, past 3072, and give 0.
	if (from < blocksize && to > PAGE_SIZE - blocksize)
		return 0;
	unsigned long block_start = 0;
	do {
		unsigned long block_end = block_start + blocksize;
		if (block_end > from && block_start < to) {
			if (!buffer_uptodate(bh))
				return 0;
			if (block_end >= to)
				break;
		}
		block_start = block_end;
		bh = bh->b_next_in_page;
	} while (bh != head);
	return 1;
}

u32 generic_block_bmap(address_space *mapping, u32 block, block_map_fn map)
{
	inode_cache *inode = mapping->host;
	// Starts zeroed, so a hole or a failed map yields 0 as long as the map leaves b_blocknr alone;
	// its result is not looked at.
	buffer_head tmp = {};
	tmp.b_size = 1u << inode->blkbits;
	map(inode, block, &tmp, 0);
	return tmp.b_blocknr;
}

// ---- Extending files without holes ---------------------------------------------------------

int generic_cont_expand_simple(inode_cache *inode, loff_t size)
{
	int err = inode_newsize_ok(inode, size);
	if (err)
		return err;
	page *pg;
	void *fsdata;
	// A write of no bytes at the new size. In a file system whose write begin is built on
	// cont_write_begin, this zeroes the gap up to size, and generic_write_end then raises the file
	// size, since pos + 0 is past the old one.
	err = pagecache_write_begin(nullptr, inode->mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND,
				    &pg, &fsdata);
	if (err)
		return err;
	err = pagecache_write_end(nullptr, inode->mapping, size, 0, 0, pg, fsdata);
	return err < 0 ? err : 0;
}

int cont_write_begin(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
		     page **pagep, void **, block_map_fn map, loff_t *bytes)
{
	unsigned int blocksize = 1u << mapping->host->blkbits;
	int err = cont_expand_zero(file, mapping, pos, bytes);
	if (err)
		return err;
	// cont_expand_zero may have moved *bytes, so it is read again. A write of 100 bytes at 5000
	// with *bytes 5000 rounds it to 5120, as the block already in use counts in full before the
	// map adds more.
	unsigned int zerofrom = static_cast<unsigned int>(*bytes & (PAGE_SIZE - 1));
	if (pos + len > *bytes && (zerofrom & (blocksize - 1))) {
		*bytes |= blocksize - 1;
		(*bytes)++;
	}
	return block_write_begin(mapping, pos, len, flags, pagep, map);
}

// ---- Without lasting buffers --------------------------------------------------------------

int nobh_write_begin(address_space *mapping, loff_t pos, unsigned int len, unsigned int flags, page **pagep,
		     void **fsdata, block_map_fn map)
{
	inode_cache *inode = mapping->host;
	unsigned int blkbits = inode->blkbits, blocksize = 1u << blkbits;
	unsigned int from = static_cast<unsigned int>(pos & (PAGE_SIZE - 1)), to = from + len;
	page *pg = grab_cache_page_write_begin(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), flags);
	if (!pg)
		return -ENOMEM;
	*pagep = pg;
	*fsdata = nullptr;
	int ret = 0;
	// Buffers attached earlier already track the state of each block, so the ordinary path is
	// used. *fsdata stays null, so nobh_write_end has no chain to free.
	if (page_has_buffers(pg)) {
		ret = __block_write_begin(pg, pos, len, map);
		if (ret)
			goto out_release;
		return 0;
	}
	// Each block already has a place on disk, so neither a map call nor temporary buffers are
	// needed.
	if (page_flag_test(pg, PG_mappedtodisk))
		return 0;
	{
		buffer_head *head = alloc_page_buffers(pg, blocksize, false);
		if (!head) {
			ret = -ENOMEM;
			goto out_release;
		}
		u32 block_in_file = pg->index << (PAGE_SHIFT - blkbits);
		bool mapped_to_disk = true;
		int nr_reads = 0;
		unsigned int block_start = 0, block_in_page = 0;
		for (buffer_head *bh = head; block_start < PAGE_SIZE;
		     block_in_page++, block_start += blocksize, bh = bh->b_next_in_page) {
			unsigned int block_end = block_start + blocksize;
			bh->b_state = 0;
			// Blocks below the end of the write are allocated, even those before its start; blocks
			// from `to` on are only looked up, so a hole there remains and keeps PG_mappedtodisk
			// from being set.
			ret = map(inode, block_in_file + block_in_page, bh, block_start < to);
			if (ret)
				goto failed;
			if (!buffer_mapped(bh))
				mapped_to_disk = false;
			if (buffer_new(bh))
				unmap_underlying_metadata(bh->b_block_device, bh->b_blocknr);
			if (page_uptodate(pg)) {
				buffer_set(bh, BUF_UPTODATE);
				continue;
			}
			if (buffer_new(bh) || !buffer_mapped(bh)) {
				zero_segments(pg, block_start, from, to, block_end);
				continue;
			}
			if (buffer_uptodate(bh))
				continue;
			// Unlike __block_write_begin, this also reads blocks wholly outside the write: no
			// buffers remain to say which parts are valid, and nobh_write_end marks the entire
			// page uptodate.
			if (block_start < from || block_end > to) {
				lock_buffer(bh);
				bh->b_io_done = bh_read_done_nobh;
				submit_bh(BH_READ, bh);
				nr_reads++;
			}
		}
		if (nr_reads) {
			for (buffer_head *bh = head; bh; bh = bh->b_next_in_page) {
				wait_on_buffer(bh);
				if (!buffer_uptodate(bh))
					ret = -EIO;
			}
			if (ret)
				goto failed;
		}
		if (mapped_to_disk)
			page_set_flag_atomic(pg, PG_mappedtodisk);
		*fsdata = head;
		// The chain passes through fsdata to nobh_write_end, which frees it or, after a short
		// copy, attaches it to the page.
		return 0;
	failed:
		// page_zero_new_buffers finds the newly allocated blocks through the page's ring, so the
		// chain is attached first. It then belongs to the page and is not freed here.
		nobh_attach_buffers(pg, head);
		page_zero_new_buffers(pg, from, to);
	}
out_release:
	unlock_page(pg);
	put_page(pg);
	*pagep = nullptr;
	return ret;
}

int nobh_write_end(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		   page *pg, void *fsdata)
{
	inode_cache *inode = pg->mapping->host;
	auto *head = static_cast<buffer_head *>(fsdata);
	// After a short copy the new blocks must be zeroed where no data arrived, which needs their
	// buffers. Attaching the chain sends the write through generic_write_end.
	if (copied < len && head)
		nobh_attach_buffers(pg, head);
	if (page_has_buffers(pg))
		return generic_write_end(file, mapping, pos, len, copied, pg, fsdata);
	page_mark_uptodate(pg);
	set_page_dirty(pg);
	if (pos + copied > inode->size) {
		inode->size = pos + copied;
		mark_inode_dirty(inode);
	}
	unlock_page(pg);
	put_page(pg);
	// The chain was never attached on this path and is reachable only through fsdata, so it can be
	// freed after the page is unlocked. Its last link is null, which ends the loop.
	while (head) {
		buffer_head *bh = head;
		head = head->b_next_in_page;
		free_buffer_head(bh);
	}
	return static_cast<int>(copied);
}

int nobh_truncate_page(address_space *mapping, loff_t from, block_map_fn map)
{
	inode_cache *inode = mapping->host;
	truncate_point tp = truncate_point_of(inode, from);
	if (!tp.length)
		return 0;
	page *pg = grab_cache_page(mapping, tp.index);
	if (!pg)
		return -ENOMEM;
	int err = 0;
	if (page_has_buffers(pg))
		goto has_buffers;
	for (unsigned int pos = tp.blocksize; tp.offset >= pos; pos += tp.blocksize)
		tp.iblock++;
	{
		buffer_head map_bh = {};
		map_bh.b_size = tp.blocksize;
		err = map(inode, tp.iblock, &map_bh, 0);
		// An error, or a hole: nothing to zero.
		if (err || !buffer_mapped(&map_bh))
			goto unlock;
	}
	if (!page_uptodate(pg)) {
		// readpage gives up the page lock, so the error path drops only the reference, and success
		// has to lock the page again and check it afresh.
		err = mapping->a_ops->readpage(nullptr, pg);
		if (err) {
			put_page(pg);
			return err;
		}
		lock_page(pg);
		if (!page_uptodate(pg)) {
			err = -EIO;
			goto unlock;
		}
		// The read may have gone through block_read_full_page, which attaches buffers; their
		// states must then be kept in step by the buffered variant.
		if (page_has_buffers(pg))
			goto has_buffers;
	}
	page_zero(pg, tp.offset, tp.length);
	__flush_dcache_page(pg);
	set_page_dirty(pg);
	err = 0;
unlock:
	unlock_page(pg);
	put_page(pg);
	return err;
has_buffers:
	// block_truncate_page looks up and locks the same page itself, so the lock must be dropped
	// first or it would wait for itself.
	unlock_page(pg);
	put_page(pg);
	return block_truncate_page(mapping, from, map);
}

int nobh_writepage(page *pg, block_map_fn map, writeback_request *wbc)
{
	inode_cache *inode = pg->mapping->host;
	loff_t size = inode->size;
	unsigned long end_index = static_cast<unsigned long>(size >> PAGE_SHIFT);
	if (pg->index >= end_index) {
		unsigned int offset = static_cast<unsigned int>(size & (PAGE_SIZE - 1));
		if (pg->index >= end_index + 1 || !offset) {
			unlock_page(pg);
			return 0;
		}
		zero_segment(pg, offset, PAGE_SIZE);
		__flush_dcache_page(pg);
	}
	int ret = mpage_writepage(pg, map, wbc);
	// -EAGAIN is taken to mean that the page is still locked and not yet submitted, so the buffer
	// path can write it. That path attaches buffers, and later nobh calls on this page then follow
	// their buffered branches.
	if (ret == -EAGAIN)
		ret = block_write_page_buffers(pg, map, wbc);
	return ret;
}

}  // namespace quarn
