// Splicing. Page references move from the page cache (or freshly read
// pages) into a pipe, from a pipe into a file through vector writes, and
// from one pipe to another; tee shares them; vmsplice pins user pages
// into a pipe or copies a pipe out to user memory. sendfile goes through
// the calling task's internal pipe, which has no files: it is never
// locked or woken.
#include "splice.h"

#include "err.h"
#include "errno.h"
#include "fsnotify.h"
#include "internal.h"
#include "iov_iter.h"
#include "mm.h"
#include "page.h"
#include "pagemap.h"
#include "pagevec.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"
#include "wait.h"
#include "workingset.h"

namespace quarn {

namespace {

constexpr int POLL_IN_BAND = 0x20001;
constexpr int POLL_OUT_BAND = 0x20002;

size_t min_len(size_t a, size_t b) { return a < b ? a : b; }

// Release hook of the page sets built here: splice_fill_pipe calls it for each page that did not
// get a slot, which drops the reference the set held.
void set_release_page(splice_page_set *set, unsigned int i) { put_page(set->pages[i]); }

// page_cache_splice_read may queue a page whose read has only been started. Taking the page lock
// waits for that read, so the state tested afterwards is settled. The result is 0 for a readable
// page, -ENODATA for a truncated one and -EIO for a failed read; the draining loops turn -ENODATA
// into a normal end.
int page_cache_buf_confirm(pipe_info *, pipe_buf_slot *buf)
{
	page *pg = buf->pg;
	if (page_uptodate(pg))
		return 0;
	lock_page(pg);
	int err = 0;
	// The mapping is tested first because a truncated page may also be not up to date, and it must
	// end the transfer quietly instead of failing with -EIO.
	if (!pg->mapping)
		err = -ENODATA;	 // truncated under us
	else if (!page_uptodate(pg))
		err = -EIO;
	unlock_page(pg);
	return err;
}

// Takes the page out of the page cache when nobody else uses it.
int page_cache_buf_steal(pipe_info *, pipe_buf_slot *buf)
{
	// Returns 0 with the page still locked and owned by the caller. Each refusal goes through
	// out_unlock and returns 1, leaving the slot usable as an ordinary shared page.
	page *pg = buf->pg;
	lock_page(pg);
	address_space *mapping = pg->mapping;
	if (mapping) {
		// Writeback must finish and the filesystem's private data must be gone before the page can
		// be detached; otherwise the file would still be using a page that now has another owner.
		wait_on_page_writeback(pg);
		if (page_has_private(pg) && !try_to_release_page(pg, GFP_KERNEL))
			goto out_unlock;
		if (page_detach_from_mapping(mapping, pg)) {
			buf->flags |= PIPE_BUF_FLAG_LRU;
			return 0;
		}
	}
out_unlock:
	unlock_page(pg);
	return 1;
}

// Besides dropping the slot's reference this clears the LRU mark, which user_page_buf_steal sets
// before it knows whether the steal succeeds.
void page_cache_buf_release(pipe_info *, pipe_buf_slot *buf)
{
	put_page(buf->pg);
	buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// Only pages passed with SPLICE_F_GIFT may be taken over. splice_fill_pipe records the gift in the
// slot flags, and splice_share_buffer removes it from copies, since a page seen by two pipes has
// no single owner to give it away.
int user_page_buf_steal(pipe_info *pipe, pipe_buf_slot *buf)
{
	if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
		return 1;
	buf->flags |= PIPE_BUF_FLAG_LRU;
	return generic_pipe_buf_steal(pipe, buf);
}

int nosteal_buf_steal(pipe_info *, pipe_buf_slot *) { return 1; }

}  // namespace

// can_merge is 0 because a pipe write that appended to such a slot would change the file's cached
// contents.
const pipe_buf_ops page_cache_splice_buf_ops = {
	.can_merge = 0,
	.confirm = page_cache_buf_confirm,
	.release = page_cache_buf_release,
	.steal = page_cache_buf_steal,
	.get = generic_pipe_buf_get,
};

// For the pages default_file_splice_read allocates and fills itself. Their data is complete before
// they enter the pipe, so the generic confirm is enough.
const pipe_buf_ops default_splice_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

// For pinned user pages. They share the page cache's release because their steal sets the same LRU
// mark.
const pipe_buf_ops user_page_splice_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = page_cache_buf_release,
	.steal = user_page_buf_steal,
	.get = generic_pipe_buf_get,
};

// For pages that must stay with their present owner: the steal step refuses every time, so a
// consumer has to copy.
const pipe_buf_ops nosteal_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = nosteal_buf_steal,
	.get = generic_pipe_buf_get,
};

// ---- Wake-ups and the page set --------------------------------------------------------------

void splice_wake_readers(pipe_info *pipe)
{
	// Readers and writers sleep on the same queue, so this also wakes writers. The two wake
	// functions differ only in the fasync list and band they signal.
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	if (pipe->fasync_readers)
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN_BAND);
}

void splice_wake_writers(pipe_info *pipe)
{
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	if (pipe->fasync_writers)
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT_BAND);
}

// Gives the set room for one page per pipe slot. The caller's stack arrays are kept when they
// suffice. Otherwise both arrays come from the heap, and on failure neither is kept and the set is
// unchanged, so the caller can return without splice_desc_shrink.
int splice_desc_grow(pipe_info *pipe, splice_page_set *set)
{
	unsigned int buffers = pipe->buffers;
	if (buffers <= SPLICE_STACK_PAGES)
		return 0;
	page **pages = static_cast<page **>(kmalloc_array(buffers, sizeof(page *), GFP_KERNEL));
	splice_partial *partial =
		static_cast<splice_partial *>(kmalloc_array(buffers, sizeof(splice_partial), GFP_KERNEL));
	if (!pages || !partial) {
		kfree(pages);
		kfree(partial);
		return -ENOMEM;
	}
	set->pages = pages;
	set->partial = partial;
	set->nr_pages_max = buffers;
	return 0;
}

// Decides by the capacity stored in the set, not by pipe->buffers, which may have changed since
// splice_desc_grow ran.
void splice_desc_shrink(splice_page_set *set)
{
	if (set->nr_pages_max <= SPLICE_STACK_PAGES)
		return;
	kfree(set->pages);
	kfree(set->partial);
}

// Moves the set's pages into free slots and returns the bytes queued, or an error when none were.
// It consumes the whole set: queued pages belong to the pipe, the others are released before
// returning. It sleeps only when the pipe is full before the first page goes in; after that a full
// pipe gives a short count.
ssize_t splice_fill_pipe(pipe_info *pipe, splice_page_set *set)
{
	// The original count is kept because nr_pages is counted down in the loop, and the release at
	// the end needs the full range.
	unsigned int set_pages = set->nr_pages;
	if (!set_pages)
		return 0;
	unsigned int page_nr = 0;
	ssize_t ret = 0;
	bool do_wakeup = false;

	pipe_lock(pipe);
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, get_current(), 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe->nrbufs < pipe->buffers) {
			pipe_buf_slot *buf = pipe_buf_at(pipe, pipe->nrbufs);
			buf->pg = set->pages[page_nr];
			buf->offset = set->partial[page_nr].offset;
			buf->len = set->partial[page_nr].len;
			buf->private_data = set->partial[page_nr].private_data;
			buf->ops = set->ops;
			// The flags are assigned, not merged, so nothing from the slot's previous use
			// survives.
			buf->flags = (set->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
			pipe->nrbufs++;
			page_nr++;
			ret += buf->len;
			// A pipe without files is a task's internal pipe, on which nobody sleeps.
			if (pipe->files)
				do_wakeup = true;
			if (!--set->nr_pages)
				break;
			if (pipe->nrbufs < pipe->buffers)
				continue;
			// The pipe has just become full. Returning the short count lets the caller drain it,
			// which matters for the internal pipe: its only consumer is this same task.
			break;
		}
		if (set->flags & SPLICE_F_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(get_current())) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			wake_up_interruptible_sync(&pipe->wait);
			if (pipe->fasync_readers)
				kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN_BAND);
			do_wakeup = false;
		}
		pipe->waiting_writers++;
		pipe_sleep(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);
	if (do_wakeup)
		splice_wake_readers(pipe);
	// Pages left over after an error or a full pipe. With 16 pages and 10 free slots, page_nr
	// stops at 10 and pages 10 to 15 are released here.
	while (page_nr < set_pages)
		set->release(set, page_nr++);
	return ret;
}

// ---- Draining a pipe --------------------------------------------------------------------------

namespace {

// 1 when the pipe holds data, 0 when no more will come (or enough was
// moved and no writer is about to add some), or an error.
int splice_wait_for_data(pipe_info *pipe, splice_desc *sd)
{
	while (!pipe->nrbufs) {
		if (!pipe->writers)
			return 0;
		// Some bytes have moved and no writer is blocked with more, so the short count is returned
		// instead of waiting for data that may be long in coming.
		if (!pipe->waiting_writers && sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(get_current()))
			return -ERESTARTSYS;
		// Writers must learn of the slots freed so far before this task sleeps; they could
		// otherwise wait for room while it waits for their data.
		if (sd->need_wakeup) {
			splice_wake_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_sleep(pipe);
	}
	return 1;
}

// Empties the first filled slot of a pipe.
void splice_drop_first(pipe_info *pipe, pipe_buf_slot *buf, splice_desc *sd)
{
	pipe_buf_release(pipe, buf);
	// The ring wraps by masking, so the slot count has to be a power of two: with 16 slots, slot
	// 15 is followed by (15 + 1) & 15 = 0.
	pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
	pipe->nrbufs--;
	if (pipe->files)
		sd->need_wakeup = true;
}

// 1 when the pipe ran empty with bytes still wanted; 0 when done; the
// actor's error.
int splice_from_pipe_feed(pipe_info *pipe, splice_desc *sd, splice_actor actor)
{
	while (pipe->nrbufs) {
		pipe_buf_slot *buf = pipe->bufs + pipe->curbuf;
		// The actor gets at most one slot's worth, cut to what is still wanted; it reads the
		// amount from sd->len.
		sd->len = buf->len < sd->total_len ? buf->len : sd->total_len;
		int ret = buf->ops->confirm(pipe, buf);
		if (ret) {
			// A truncated page ends the transfer quietly.
			return ret == -ENODATA ? 0 : ret;
		}
		ret = actor(pipe, buf, sd);
		// Zero from the actor ends the transfer as an error does, and the slot keeps its bytes for
		// the next reader.
		if (ret <= 0)
			return ret;
		u32 n = static_cast<u32>(ret);
		// The actor may take less than offered. A slot of 4096 bytes of which 1000 were taken
		// stays first in the ring with its offset advanced by 1000 and 3096 bytes left, and the
		// next round offers the rest.
		buf->offset += n;
		buf->len -= n;
		sd->num_spliced += n;
		sd->len -= n;
		sd->pos += n;
		sd->total_len -= n;
		if (!buf->len)
			splice_drop_first(pipe, buf, sd);
		if (!sd->total_len)
			return 0;
	}
	return 1;
}

}  // namespace

// Alternates between waiting and feeding until one of them returns 0 or an error. The pipe must be
// locked by the caller, and splice_wait_for_data may sleep on it. Bytes already moved take
// precedence over a later error, which is then not reported by this call.
ssize_t __splice_from_pipe(pipe_info *pipe, splice_desc *sd, splice_actor actor)
{
	sd->num_spliced = 0;
	sd->need_wakeup = false;
	int ret;
	do {
		ret = splice_wait_for_data(pipe, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(pipe, sd, actor);
	} while (ret > 0);
	if (sd->need_wakeup)
		splice_wake_writers(pipe);
	return sd->num_spliced ? static_cast<ssize_t>(sd->num_spliced) : ret;
}

// Runs an actor over a pipe under the pipe lock. *pos is only read here, so a caller that tracks
// the file position advances it from the result, as splice_default_write does.
ssize_t splice_pipe_to_actor(pipe_info *pipe, filp *out, loff_t *pos, size_t len, unsigned int flags,
			     splice_actor actor)
{
	splice_desc sd = {};
	sd.total_len = static_cast<u32>(len);
	sd.flags = flags;
	sd.pos = *pos;
	sd.target = out;
	pipe_lock(pipe);
	ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}

namespace {

// Writes one slot through the kernel address of its page. The position is a local copy because
// splice_from_pipe_feed advances sd->pos itself from the returned count.
int write_pipe_buf(pipe_info *, pipe_buf_slot *buf, splice_desc *sd)
{
	const char *data = static_cast<const char *>(page_address(buf->pg)) + buf->offset;
	loff_t pos = sd->pos;
	return static_cast<int>(__kernel_write(static_cast<filp *>(sd->target), data, sd->len, &pos));
}

// Hands the page itself to the output file without copying it. The hints tell the receiver that
// more data follows, so it can hold back a partial packet.
int pipe_to_sendpage(pipe_info *pipe, pipe_buf_slot *buf, splice_desc *sd)
{
	filp *file = static_cast<filp *>(sd->target);
	if (!file->ops->sendpage)
		return -EINVAL;
	loff_t pos = sd->pos;
	int more = (sd->flags & SPLICE_F_MORE) ? SPLICE_MSG_MORE : 0;
	// Another slot will follow in this same call only if this one does not satisfy the request and
	// the pipe holds more than one.
	if (sd->len < sd->total_len && pipe->nrbufs > 1)
		more |= SPLICE_MSG_SENDPAGE_NOTLAST;
	return static_cast<int>(file->ops->sendpage(file, buf->pg, static_cast<int>(buf->offset), sd->len, &pos, more));
}

}  // namespace

ssize_t splice_default_write(pipe_info *pipe, filp *out, loff_t *pos, size_t len, unsigned int flags)
{
	ssize_t ret = splice_pipe_to_actor(pipe, out, pos, len, flags, write_pipe_buf);
	if (ret > 0)
		*pos += ret;
	return ret;
}

ssize_t generic_splice_sendpage(void *pipe, filp *out, loff_t *pos, size_t len, unsigned int flags)
{
	return splice_pipe_to_actor(static_cast<pipe_info *>(pipe), out, pos, len, flags, pipe_to_sendpage);
}

// Gathers as many filled slots as the request covers into one vector write, instead of one write
// per slot. Slots are consumed only after the write, by the number of bytes it accepted, so a
// failed or short write leaves the rest in the pipe. *pos follows each successful write.
ssize_t iter_file_splice_write(void *p, filp *out, loff_t *pos, size_t len, unsigned int flags)
{
	pipe_info *pipe = static_cast<pipe_info *>(p);
	splice_desc sd = {};
	sd.total_len = static_cast<u32>(len);
	sd.flags = flags;
	sd.pos = *pos;
	sd.target = out;
	unsigned int nbufs = pipe->buffers;
	bvec_entry *array = static_cast<bvec_entry *>(kcalloc(nbufs, sizeof(bvec_entry), GFP_KERNEL));
	if (!array)
		return -ENOMEM;

	ssize_t ret = 0;
	pipe_lock(pipe);
	while (sd.total_len) {
		ret = splice_wait_for_data(pipe, &sd);
		if (ret <= 0)
			break;
		// The array was sized before the lock was taken, and waiting may release the lock, so the
		// pipe can have grown. The loop below indexes by filled slot and needs an entry for each.
		if (nbufs < pipe->buffers) {
			kfree(array);
			nbufs = pipe->buffers;
			array = static_cast<bvec_entry *>(kcalloc(nbufs, sizeof(bvec_entry), GFP_KERNEL));
			if (!array) {
				ret = -ENOMEM;
				break;
			}
		}
		// The filled buffers in ring order, until the rest is covered.
		size_t left = sd.total_len;
		unsigned int n = 0;
		for (; left && n < pipe->nrbufs; n++) {
			pipe_buf_slot *buf = pipe_buf_at(pipe, n);
			size_t this_len = min_len(buf->len, left);
			// All slots of the batch are confirmed before the write. A failure leaves without
			// writing this batch; what earlier rounds wrote is still returned.
			ret = buf->ops->confirm(pipe, buf);
			if (ret) {
				if (ret == -ENODATA)
					ret = 0;
				goto done;
			}
			array[n] = {buf->pg, static_cast<unsigned int>(this_len), buf->offset};
			left -= this_len;
		}
		io_vector_iterator from;
		// Wanting 10000 bytes from three slots of 4096 gives entries of 4096, 4096 and 1808, so n
		// is 3, left is 0 and the iterator covers 10000 bytes.
		iov_iter_bvec(&from, ITER_BVEC | WRITE, array, n, sd.total_len - left);
		ret = vfs_iter_write(out, &from, &sd.pos);
		if (ret <= 0)
			break;
		sd.num_spliced += static_cast<u32>(ret);
		sd.total_len -= static_cast<u32>(ret);
		*pos = sd.pos;
		// Drop the buffers written whole, shorten a partly written one.
		size_t written = static_cast<size_t>(ret);
		// If 5000 bytes were accepted from slots of 4096, the first slot is dropped and the second
		// keeps 3192 bytes with its offset moved by 904.
		while (written) {
			pipe_buf_slot *buf = pipe->bufs + pipe->curbuf;
			if (written >= buf->len) {
				written -= buf->len;
				buf->len = 0;
				splice_drop_first(pipe, buf, &sd);
			} else {
				buf->offset += static_cast<unsigned int>(written);
				buf->len -= static_cast<unsigned int>(written);
				written = 0;
			}
		}
	}
done:
	kfree(array);
	if (sd.need_wakeup)
		splice_wake_writers(pipe);
	pipe_unlock(pipe);
	return sd.num_spliced ? static_cast<ssize_t>(sd.num_spliced) : ret;
}

// ---- Filling a pipe from a file ---------------------------------------------------------------

namespace {

// Works in two passes: the first collects a reference to each page of the range, cached or newly
// added; the second brings each page up to date and fixes its offset and length. Only pages that
// pass the second are offered to splice_fill_pipe. *ppos is left for the caller to advance.
ssize_t page_cache_splice_read(filp *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
	address_space *mapping = in->mapping;
	inode_cache *inode = file_inode(in);
	page *pages_stack[SPLICE_STACK_PAGES];
	splice_partial partial_stack[SPLICE_STACK_PAGES];
	splice_page_set set = {pages_stack, partial_stack, 0, SPLICE_STACK_PAGES, flags,
			       &page_cache_splice_buf_ops, set_release_page};
	if (splice_desc_grow(pipe, &set))
		return -ENOMEM;

	unsigned long index = static_cast<unsigned long>(*ppos >> PAGE_SHIFT);
	unsigned int loff = static_cast<unsigned int>(*ppos & ~PAGE_MASK);
	// With 4096-byte pages, position 5000 and length 8000 start at page 1, offset 904, and need
	// (8000 + 904 + 4095) >> 12 = 3 pages. The set's capacity may lower the number taken in this
	// call.
	unsigned long req_pages = (len + loff + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned int nr_pages = static_cast<unsigned int>(min_len(req_pages, set.nr_pages_max));

	// The run already cached, then readahead and fresh pages for the rest.
	set.nr_pages = find_get_pages_contig(mapping, index, nr_pages, set.pages);
	index += set.nr_pages;
	if (set.nr_pages < nr_pages)
		page_cache_sync_readahead(mapping, &in->ra, in, index, req_pages - set.nr_pages);
	ssize_t error = 0;
	while (set.nr_pages < nr_pages) {
		page *pg = find_get_page(mapping, index);
		if (!pg) {
			pg = page_cache_alloc_cold(mapping);
			if (!pg)
				break;
			error = add_to_page_cache_lru(pg, mapping, index, mapping_gfp_mask(mapping));
			if (error) {
				put_page(pg);
				// Somebody else added a page at this index after the lookup missed. Going round
				// again finds that page.
				if (error == -EEXIST) {
					error = 0;
					continue;
				}
				break;
			}
			// A newly added page comes back locked. It is unlocked because the second pass takes
			// the lock again for any page that is not up to date.
			unlock_page(pg);
		}
		set.pages[set.nr_pages++] = pg;
		index++;
	}

	// Make each page readable and cut the run at the end of the file.
	index = static_cast<unsigned long>(*ppos >> PAGE_SHIFT);
	nr_pages = set.nr_pages;
	// From here nr_pages counts the pages ready for the pipe, while the local copy remembers how
	// many references are held.
	set.nr_pages = 0;
	unsigned int page_nr;
	for (page_nr = 0; page_nr < nr_pages && len; page_nr++) {
		size_t this_len = min_len(len, PAGE_SIZE - loff);
		page *pg = set.pages[page_nr];
		if (page_readahead_mark(pg))
			page_cache_async_readahead(mapping, &in->ra, in, pg, index, req_pages - page_nr);
		if (!page_uptodate(pg)) {
			lock_page(pg);
			if (!pg->mapping) {
				// Truncated meanwhile: take the page the cache has now.
				unlock_page(pg);
				pg = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
				if (!pg) {
					error = -ENOMEM;
					break;
				}
				// The replacement takes the truncated page's place in the set, so the old
				// reference is dropped now and the common cleanup releases the new one.
				put_page(set.pages[page_nr]);
				set.pages[page_nr] = pg;
			}
			if (page_uptodate(pg)) {
				unlock_page(pg);
			} else {
				if (!mapping->a_ops || !mapping->a_ops->readpage) {
					unlock_page(pg);
					error = -EIO;
					break;
				}
				// readpage unlocks the page when its I/O completes, so there is no unlock here.
				// The read is not waited for; page_cache_buf_confirm does that when the slot is
				// consumed.
				error = mapping->a_ops->readpage(in, pg);
				if (error) {
					if (error == AOP_TRUNCATED_PAGE)
						error = 0;
					break;
				}
			}
		}
		// The size is read again for each page because the file may have been truncated since the
		// caller limited the length.
		loff_t isize = inode->size;
		if (!isize)
			break;
		unsigned long end_index = static_cast<unsigned long>((isize - 1) >> PAGE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index) {
			// Bytes valid in the last page, from 1 to PAGE_SIZE. With 4096-byte pages a size of
			// 10000 gives 1808, and a size of 8192 gives 4096; subtracting one first keeps the
			// exact multiple from coming out as 0.
			unsigned int plen = static_cast<unsigned int>(((isize - 1) & ~PAGE_MASK) + 1);
			if (plen <= loff)
				break;
			this_len = min_len(this_len, plen - loff);
			// Makes the remaining length zero after the subtraction below, which ends the loop at
			// the file's last page.
			len = this_len;
		}
		set.partial[page_nr] = {loff, static_cast<u32>(this_len), 0};
		len -= this_len;
		loff = 0;
		set.nr_pages++;
		index++;
	}
	// References of the pages that were collected but not prepared, including the one at which the
	// loop broke off.
	while (page_nr < nr_pages)
		put_page(set.pages[page_nr++]);
	in->ra.prev_pos = static_cast<loff_t>(index) << PAGE_SHIFT;
	if (set.nr_pages)
		error = splice_fill_pipe(pipe, &set);
	splice_desc_shrink(&set);
	return error;
}

}  // namespace

// Limits the request to the bytes before the end of the file; at or past the end the result is 0.
// The position advances by what entered the pipe, which can be less than what was asked.
ssize_t generic_file_splice_read(filp *in, loff_t *ppos, void *p, size_t len, unsigned int flags)
{
	pipe_info *pipe = static_cast<pipe_info *>(p);
	loff_t isize = file_inode(in)->size;
	if (*ppos >= isize)
		return 0;
	loff_t left = isize - *ppos;
	if (left < static_cast<loff_t>(len))
		len = static_cast<size_t>(left);
	ssize_t ret = page_cache_splice_read(in, ppos, pipe, len, flags);
	if (ret > 0) {
		*ppos += ret;
		if (!(in->flags & O_NOATIME))
			touch_atime(&in->path);
	}
	return ret;
}

// For files without a splice read of their own: reads into newly allocated pages with an ordinary
// vector read, then queues those pages. The data is copied once, and the file's own pages never
// enter the pipe.
ssize_t default_file_splice_read(filp *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
	page *pages_stack[SPLICE_STACK_PAGES];
	splice_partial partial_stack[SPLICE_STACK_PAGES];
	user_iovec vec_stack[SPLICE_STACK_PAGES];
	user_iovec *vec = vec_stack;
	splice_page_set set = {pages_stack, partial_stack, 0, SPLICE_STACK_PAGES, flags,
			       &default_splice_buf_ops, set_release_page};
	if (splice_desc_grow(pipe, &set))
		return -ENOMEM;
	ssize_t res = -ENOMEM;
	if (set.nr_pages_max > SPLICE_STACK_PAGES) {
		vec = static_cast<user_iovec *>(kmalloc_array(set.nr_pages_max, sizeof(user_iovec), GFP_KERNEL));
		if (!vec)
			goto shrink;
	}
	{
		size_t offset = static_cast<size_t>(*ppos & ~PAGE_MASK);
		unsigned long nr_pages = (len + offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
		for (unsigned long i = 0; i < nr_pages && i < set.nr_pages_max && len; i++) {
			page *pg = alloc_page(GFP_USER);
			if (!pg)
				goto free_pages;
			// Only the first entry is shortened, so that later ones line up with file pages. At
			// position 5000 with 4096-byte pages it takes 3192 bytes. The data still starts at
			// byte 0 of the new page, hence the zero offset in the partial entries.
			size_t this_len = min_len(len, PAGE_SIZE - offset);
			vec[i].iov_base = user_ptr<void>(reinterpret_cast<uintptr_t>(page_address(pg)));
			vec[i].iov_len = this_len;
			set.pages[i] = pg;
			set.nr_pages++;
			len -= this_len;
			offset = 0;
		}
		// The read lands in kernel pages.
		loff_t pos = *ppos;
		// Both the vector and its buffers are kernel addresses, which the user-copy checks would
		// refuse under the normal limit. The old limit must be restored on every path, so nothing
		// may return between the two calls.
		u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
		res = vfs_readv(in, user_ptr<const user_iovec>(reinterpret_cast<uintptr_t>(vec)), set.nr_pages, &pos);
		set_addr_limit(old);
		if (res <= 0)
			goto free_pages;
		size_t got = static_cast<size_t>(res);
		unsigned int used = 0;
		// Spreads the bytes actually read over the pages. A read of 5000 into three entries of
		// 4096 gives 4096, 904 and 0: two pages are kept and the third is freed at once, since an
		// empty slot must not enter the pipe.
		for (unsigned int i = 0; i < set.nr_pages; i++) {
			size_t this_len = min_len(vec[i].iov_len, got);
			set.partial[i] = {0, static_cast<u32>(this_len), 0};
			if (this_len)
				used++;
			else
				put_page(set.pages[i]);
			got -= this_len;
		}
		set.nr_pages = used;
		res = splice_fill_pipe(pipe, &set);
		if (res > 0)
			*ppos += res;
		// splice_fill_pipe has taken over or released every page, so the free_pages loop must be
		// skipped.
		goto out;
	}
free_pages:
	for (unsigned int i = 0; i < set.nr_pages; i++)
		put_page(set.pages[i]);
out:
	if (vec != vec_stack)
		kfree(vec);
shrink:
	splice_desc_shrink(&set);
	return res;
}

// Common entry for reading a file into a pipe: checks the open mode and the range, then uses the
// file's own method or the copying fallback. The length is replaced by the one the range check
// allows.
long splice_read_from_file(filp *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
	if (!(in->mode & FMODE_READ))
		return -EBADF;
	int ret = rw_check_area(READ, in, ppos, len);
	if (ret < 0)
		return ret;
	len = static_cast<size_t>(ret);
	if (in->ops->splice_read)
		return in->ops->splice_read(in, ppos, pipe, len, flags);
	return default_file_splice_read(in, ppos, pipe, len, flags);
}

namespace {

// The output file's own splice write, or the plain write of each buffer.
long splice_into_file(pipe_info *pipe, filp *out, loff_t *ppos, size_t len, unsigned int flags)
{
	if (out->ops->splice_write)
		return out->ops->splice_write(pipe, out, ppos, len, flags);
	return splice_default_write(pipe, out, ppos, len, flags);
}

}  // namespace

// ---- The direct path ------------------------------------------------------------------------

long splice_direct_to_actor(filp *in, splice_desc *sd, splice_direct_actor actor)
{
	// Only regular files and block devices are accepted. On a short write the unread rest of the
	// pipe is thrown away and read again later, which needs an input that can be read twice at the
	// same position.
	umode_t mode = file_inode(in)->mode;
	if (!S_ISREG(mode) && !S_ISBLK(mode))
		return -EINVAL;
	task_struct *task = get_current();
	pipe_info *pipe = task->splice_pipe;
	if (!pipe) {
		pipe = pipe_info_alloc();
		if (!pipe)
			return -ENOMEM;
		// One reader, so that filling it never raises SIGPIPE; no files,
		// so it is neither locked nor woken. The task's exit frees it.
		pipe->readers = 1;
		task->splice_pipe = pipe;
	}

	long ret = 0;
	long bytes = 0;
	size_t len = sd->total_len;
	// The saved copy keeps the caller's nonblock flag for the reads, while the actor sees it
	// cleared.
	unsigned int flags = sd->flags;
	sd->flags &= ~SPLICE_F_NONBLOCK;
	unsigned int more = sd->flags & SPLICE_F_MORE;
	bool released = true;
	while (len) {
		loff_t pos = sd->pos;
		loff_t prev_pos = pos;
		ret = splice_read_from_file(in, &pos, pipe, len, flags);
		if (ret <= 0) {
			released = false;
			break;
		}
		size_t read_len = static_cast<size_t>(ret);
		sd->total_len = static_cast<u32>(read_len);
		// A read shorter than the remaining length means another round is expected, so the output
		// is told more will come. In the last round the hint goes away again unless the caller
		// asked for it.
		if (read_len < len)
			sd->flags |= SPLICE_F_MORE;
		else if (!more)
			sd->flags &= ~SPLICE_F_MORE;
		ret = actor(pipe, sd);
		if (ret <= 0) {
			sd->pos = prev_pos;
			released = false;
			break;
		}
		bytes += ret;
		len -= static_cast<size_t>(ret);
		sd->pos = pos;
		// The output took only part of what was read. After reading 65536 bytes and writing 10000,
		// the input position is set to prev_pos + 10000, and the remaining 55536 bytes in the pipe
		// are dropped below.
		if (static_cast<size_t>(ret) < read_len) {
			sd->pos = prev_pos + ret;
			released = false;
			break;
		}
	}
	// Pages may still sit in the pipe after an early end. They must be released here, because the
	// pipe is kept in the task and the next transfer has to start with it empty. An error is
	// returned only if no bytes moved.
	if (!released) {
		for (unsigned int i = 0; i < pipe->buffers; i++) {
			pipe_buf_slot *buf = pipe->bufs + i;
			if (buf->ops)
				pipe_buf_release(pipe, buf);
		}
		if (!bytes)
			bytes = ret;
	}
	pipe->nrbufs = pipe->curbuf = 0;
	if (!(in->flags & O_NOATIME))
		touch_atime(&in->path);
	return bytes;
}

namespace {

// The output position is the caller's own, reached through sd->opos, and is advanced by the splice
// write. sd->pos belongs to the input side.
long direct_splice_actor(pipe_info *pipe, splice_desc *sd)
{
	return splice_into_file(pipe, static_cast<filp *>(sd->target), sd->opos, sd->total_len, sd->flags);
}

}  // namespace

// Moves data between two files through the task's internal pipe. An append-mode output is refused,
// since its writes would go to the end and not to *opos. *ppos changes only when bytes moved.
long do_splice_direct(filp *in, loff_t *ppos, filp *out, loff_t *opos, size_t len, unsigned int flags)
{
	if (!(out->mode & FMODE_WRITE))
		return -EBADF;
	if (out->flags & O_APPEND)
		return -EINVAL;
	int ret = rw_check_area(WRITE, out, opos, len);
	if (ret < 0)
		return ret;
	splice_desc sd = {};
	sd.total_len = static_cast<u32>(len);
	sd.len = static_cast<u32>(len);
	sd.flags = flags;
	sd.pos = *ppos;
	sd.target = out;
	sd.opos = opos;
	long moved = splice_direct_to_actor(in, &sd, direct_splice_actor);
	if (moved > 0)
		*ppos = sd.pos;
	return moved;
}

// Writes from a kernel buffer through the normal file write path, with the address limit raised
// for the duration. pos is a by-value copy, so the caller has to advance its own position.
ssize_t kernel_write(filp *file, const char *buf, size_t count, loff_t pos)
{
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	ssize_t ret = vfs_write(file, user_ptr<const char>(reinterpret_cast<uintptr_t>(buf)), count, &pos);
	set_addr_limit(old);
	return ret;
}

// ---- Pipe to pipe ---------------------------------------------------------------------------

namespace {

// Waits until the input pipe has data (or no writer can add any).
int splice_input_prep(pipe_info *pipe, unsigned int flags)
{
	// A quick look without the lock. It is only a hint: the callers test the pipe again with both
	// pipes locked.
	if (pipe->nrbufs)
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (!pipe->nrbufs) {
		if (signal_pending(get_current())) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		// Nonblocking callers go on waiting while a writer is blocked on this pipe, because that
		// writer is about to supply data.
		if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
			ret = -EAGAIN;
			break;
		}
		pipe_sleep(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

// Waits until the output pipe has a free slot.
int splice_output_prep(pipe_info *pipe, unsigned int flags)
{
	if (pipe->nrbufs < pipe->buffers)
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe->nrbufs >= pipe->buffers) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, get_current(), 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(get_current())) {
			ret = -ERESTARTSYS;
			break;
		}
		// Counted as a waiting writer while asleep, so a reader draining this pipe knows that more
		// data is coming and does not stop early.
		pipe->waiting_writers++;
		pipe_sleep(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);
	return ret;
}

void pipe_unlock_pair(pipe_info *a, pipe_info *b)
{
	pipe_unlock(a);
	pipe_unlock(b);
}

// A copy of a buffer that shares its page with another pipe: it never
// hands out the gift, and a later write must not append into the shared
// page (the other pipe's next write would land on the same bytes).
void splice_share_buffer(pipe_info *ipipe, pipe_buf_slot *ibuf, pipe_buf_slot *obuf)
{
	// The extra page reference is taken before the slot is copied, because each of the two slots
	// will later release the page on its own.
	ibuf->ops->get(ipipe, ibuf);
	*obuf = *ibuf;
	obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
	if (obuf->ops == &anon_pipe_buf_ops)
		obuf->ops = &packet_pipe_buf_ops;
}

// Moves slots between two different pipes without copying data. The waits each lock one pipe only,
// so the state is checked afresh once both locks are held, and the whole sequence restarts if it
// no longer fits.
long splice_pipe_to_pipe(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned int flags)
{
	long ret;
	bool input_wakeup;
retry:
	ret = splice_input_prep(ipipe, flags);
	if (ret)
		return ret;
	ret = splice_output_prep(opipe, flags);
	if (ret)
		return ret;
	input_wakeup = false;
	pipe_lock_pair(ipipe, opipe);
	do {
		if (!opipe->readers) {
			send_sig(SIGPIPE, get_current(), 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (!ipipe->nrbufs && !ipipe->writers)
			break;
		// Nothing to take or no room. Bytes already moved are returned at once; otherwise both
		// locks are dropped before waiting, so that the other users of the pipes can change this
		// state.
		if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
			if (ret)
				break;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			pipe_unlock_pair(ipipe, opipe);
			goto retry;
		}
		pipe_buf_slot *ibuf = ipipe->bufs + ipipe->curbuf;
		pipe_buf_slot *obuf = pipe_buf_at(opipe, opipe->nrbufs);
		if (len >= ibuf->len) {
			// The whole buffer moves.
			*obuf = *ibuf;
			// The page reference moved with the slot. Clearing ops marks the input slot as empty,
			// so the page is not released a second time through it.
			ibuf->ops = nullptr;
			opipe->nrbufs++;
			ipipe->curbuf = (ipipe->curbuf + 1) & (ipipe->buffers - 1);
			ipipe->nrbufs--;
			input_wakeup = true;
		} else {
			// The slot is split and both halves refer to the same page. With 1000 bytes wanted
			// from a 4096-byte slot, the output gets the first 1000 and the input keeps 3096 with
			// its offset advanced by 1000.
			splice_share_buffer(ipipe, ibuf, obuf);
			obuf->len = static_cast<unsigned int>(len);
			opipe->nrbufs++;
			ibuf->offset += obuf->len;
			ibuf->len -= obuf->len;
		}
		ret += obuf->len;
		len -= obuf->len;
	} while (len);
	pipe_unlock_pair(ipipe, opipe);
	if (ret > 0)
		splice_wake_readers(opipe);
	if (input_wakeup)
		splice_wake_writers(ipipe);
	return ret;
}

// The work behind tee: duplicates slots into the output without consuming the input, so the same
// data can still be read from it. It never sleeps on a full or empty pipe; it stops there and
// returns what was linked so far.
long splice_link_pipes(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned int flags)
{
	long ret = 0;
	unsigned int i = 0;
	pipe_lock_pair(ipipe, opipe);
	do {
		if (!opipe->readers) {
			send_sig(SIGPIPE, get_current(), 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers)
			break;
		pipe_buf_slot *ibuf = pipe_buf_at(ipipe, i);
		pipe_buf_slot *obuf = pipe_buf_at(opipe, opipe->nrbufs);
		splice_share_buffer(ipipe, ibuf, obuf);
		// Only the copy is shortened when the limit falls inside a slot; the input slot keeps its
		// full length.
		if (obuf->len > len)
			obuf->len = static_cast<unsigned int>(len);
		opipe->nrbufs++;
		ret += obuf->len;
		len -= obuf->len;
		i++;
	} while (len);
	if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
		ret = -EAGAIN;
	pipe_unlock_pair(ipipe, opipe);
	if (ret > 0)
		splice_wake_readers(opipe);
	return ret;
}

// ---- The system calls -----------------------------------------------------------------------

long splice_with_offsets(filp *in, user_ptr<loff_t> off_in, filp *out, user_ptr<loff_t> off_out, size_t len,
			 unsigned int flags)
{
	// Chooses the transfer by which ends are pipes. An offset for a pipe end gives -ESPIPE, and
	// two ends that are both not pipes give -EINVAL. Without an offset pointer the file's own
	// position is used and updated; with one, the file position is untouched and the new offset is
	// copied back to the user.
	pipe_info *ipipe = pipe_of_file(in);
	pipe_info *opipe = pipe_of_file(out);
	loff_t offset;
	long ret;
	if (ipipe && opipe) {
		if (off_in.addr || off_out.addr)
			return -ESPIPE;
		// The pipe-to-pipe code locks both pipes and moves slots from one to the other, so they
		// have to be distinct.
		if (ipipe == opipe)
			return -EINVAL;
		return splice_pipe_to_pipe(ipipe, opipe, len, flags);
	}
	if (ipipe) {
		if (off_in.addr)
			return -ESPIPE;
		if (off_out.addr) {
			if (!(out->mode & FMODE_PWRITE))
				return -EINVAL;
			if (copy_from_user(&offset, off_out, sizeof(offset)))
				return -EFAULT;
		} else {
			offset = out->pos;
		}
		if (out->flags & O_APPEND)
			return -EINVAL;
		ret = rw_check_area(WRITE, out, &offset, len);
		if (ret < 0)
			return ret;
		bool regular = S_ISREG(file_inode(out)->mode);
		// Write access to the superblock is held around the whole transfer for a regular output
		// file, and the same saved test decides the release.
		if (regular)
			sb_start_write(file_inode(out)->sb);
		ret = splice_into_file(ipipe, out, &offset, len, flags);
		if (regular)
			sb_end_write(file_inode(out)->sb);
		if (!off_out.addr)
			out->pos = offset;
		else if (copy_to_user(off_out, &offset, sizeof(offset)))
			ret = -EFAULT;
		return ret;
	}
	if (opipe) {
		if (off_out.addr)
			return -ESPIPE;
		if (off_in.addr) {
			if (!(in->mode & FMODE_PREAD))
				return -EINVAL;
			if (copy_from_user(&offset, off_in, sizeof(offset)))
				return -EFAULT;
		} else {
			offset = in->pos;
		}
		ret = splice_read_from_file(in, &offset, opipe, len, flags);
		if (!off_in.addr)
			in->pos = offset;
		else if (copy_to_user(off_in, &offset, sizeof(offset)))
			ret = -EFAULT;
		return ret;
	}
	return -EINVAL;
}

// Both descriptors, the input open for reading and the output for
// writing; -EBADF otherwise.
long splice_get_files(int fd_in, int fd_out, fd_handle *in, fd_handle *out)
{
	*in = __fdget(static_cast<unsigned int>(fd_in));
	if (!in->file())
		return -EBADF;
	if (in->file()->mode & FMODE_READ) {
		*out = __fdget(static_cast<unsigned int>(fd_out));
		if (out->file()) {
			if (out->file()->mode & FMODE_WRITE)
				return 0;
			fdput(*out);
		}
	}
	fdput(*in);
	return -EBADF;
}

// Pins the user pages of the vector into the set (at most its capacity):
// the pages pinned, or the error of the first entry.
long vmsplice_gather_pages(user_ptr<const user_iovec> iov, unsigned long nr_vecs, splice_page_set *set)
{
	unsigned int buffers = 0;
	long error = 0;
	while (nr_vecs) {
		user_iovec entry;
		if (copy_from_user(&entry, iov, sizeof(entry))) {
			error = -EFAULT;
			break;
		}
		uintptr_t base = entry.iov_base.addr;
		size_t len = entry.iov_len;
		error = 0;
		// An empty entry ends the walk: as the first entry it gives 0, later on it gives the pages
		// pinned before it.
		if (!len)
			break;
		if (!access_ok(entry.iov_base, len)) {
			error = -EFAULT;
			break;
		}
		size_t off = base & ~PAGE_MASK;
		unsigned long npages = (off + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
		// Keeps the pin within the arrays. With room for 16 pages and 14 used, an entry spanning 5
		// pages pins 2; its remaining length then ends the walk below.
		if (npages > set->nr_pages_max - buffers)
			npages = set->nr_pages_max - buffers;
		error = get_user_pages_fast(base, static_cast<int>(npages), 0, &set->pages[buffers]);
		if (error <= 0)
			break;
		for (long i = 0; i < error; i++) {
			size_t plen = min_len(len, PAGE_SIZE - off);
			set->partial[buffers] = {static_cast<u32>(off), static_cast<u32>(plen), 0};
			off = 0;
			len -= plen;
			buffers++;
		}
		// Stop where the entry was not mapped whole or the set is full.
		if (len || static_cast<unsigned long>(error) < npages || buffers == set->nr_pages_max)
			break;
		nr_vecs--;
		iov = iov + 1;
	}
	set->nr_pages = buffers;
	return buffers ? static_cast<long>(buffers) : error;
}

long vmsplice_to_pipe(filp *file, user_ptr<const user_iovec> iov, unsigned long nr_segs, unsigned int flags)
{
	pipe_info *pipe = pipe_of_file(file);
	if (!pipe)
		return -EBADF;
	page *pages_stack[SPLICE_STACK_PAGES];
	splice_partial partial_stack[SPLICE_STACK_PAGES];
	splice_page_set set = {pages_stack, partial_stack, 0, SPLICE_STACK_PAGES, flags,
			       &user_page_splice_buf_ops, set_release_page};
	if (splice_desc_grow(pipe, &set))
		return -ENOMEM;
	long ret = vmsplice_gather_pages(iov, nr_segs, &set);
	// splice_fill_pipe disposes of the pinned pages whatever its result. When the gather step
	// returns 0 or an error, no page is pinned and only the arrays need freeing.
	if (ret > 0)
		ret = splice_fill_pipe(pipe, &set);
	splice_desc_shrink(&set);
	return ret;
}

// Copies one slot to the user's vector. An incomplete copy counts as -EFAULT, so that slot is not
// consumed; bytes from earlier slots are still reported by __splice_from_pipe.
int pipe_to_user(pipe_info *, pipe_buf_slot *buf, splice_desc *sd)
{
	size_t n = copy_page_to_iter(buf->pg, buf->offset, sd->len, static_cast<io_vector_iterator *>(sd->target));
	return n == sd->len ? static_cast<int>(n) : -EFAULT;
}

long vmsplice_to_user(filp *file, user_ptr<const user_iovec> uiov, unsigned long nr_segs, unsigned int flags)
{
	pipe_info *pipe = pipe_of_file(file);
	if (!pipe)
		return -EBADF;
	iovec iovstack[UIO_FASTIOV];
	iovec *iov = iovstack;
	io_vector_iterator iter;
	long ret = import_iovec(READ, user_ptr<const iovec>(uiov.addr), nr_segs, UIO_FASTIOV, &iov, &iter);
	if (ret < 0)
		return ret;
	size_t count = iov_iter_count(&iter);
	ret = 0;
	if (count) {
		splice_desc sd = {};
		sd.total_len = static_cast<u32>(count);
		sd.flags = flags;
		sd.target = &iter;
		pipe_lock(pipe);
		ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
		pipe_unlock(pipe);
	}
	kfree(iov);
	return ret;
}

}  // namespace

long syscall_splice(int fd_in, user_ptr<loff_t> off_in, int fd_out, user_ptr<loff_t> off_out, size_t len,
		    unsigned int flags)
{
	if (!len)
		return 0;
	fd_handle in, out;
	long error = splice_get_files(fd_in, fd_out, &in, &out);
	if (error)
		return error;
	error = splice_with_offsets(in.file(), off_in, out.file(), off_out, len, flags);
	fdput(out);
	fdput(in);
	return error;
}

// Needs two different pipes. The two waits run before the pipes are locked together, so
// splice_link_pipes may still find nothing to link and return 0.
long syscall_tee(int fd_in, int fd_out, size_t len, unsigned int flags)
{
	if (!len)
		return 0;
	fd_handle in, out;
	long error = splice_get_files(fd_in, fd_out, &in, &out);
	if (error)
		return error;
	pipe_info *ipipe = pipe_of_file(in.file());
	pipe_info *opipe = pipe_of_file(out.file());
	error = -EINVAL;
	if (ipipe && opipe && ipipe != opipe) {
		error = splice_input_prep(ipipe, flags);
		if (!error)
			error = splice_output_prep(opipe, flags);
		if (!error)
			error = splice_link_pipes(ipipe, opipe, len, flags);
	}
	fdput(out);
	fdput(in);
	return error;
}

// The open mode of the descriptor selects the direction: writable means user pages go into the
// pipe, readable means the pipe is copied out to user memory. A descriptor open for both is
// treated as writable.
long syscall_vmsplice(int fd, user_ptr<const user_iovec> iov, unsigned long nr_segs, unsigned int flags)
{
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	if (!nr_segs)
		return 0;
	fd_handle f = __fdget(static_cast<unsigned int>(fd));
	filp *file = f.file();
	if (!file)
		return -EBADF;
	long error = -EBADF;
	if (file->mode & FMODE_WRITE)
		error = vmsplice_to_pipe(file, iov, nr_segs, flags);
	else if (file->mode & FMODE_READ)
		error = vmsplice_to_user(file, iov, nr_segs, flags);
	fdput(f);
	return error;
}

// ---- sendfile -------------------------------------------------------------------------------

namespace {

// sendfile: the data moves through the task's internal pipe; max 0 means the
// smaller of the two superblocks' file-size limits.
long sendfile_common(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	fd_handle in = __fdget(static_cast<unsigned int>(in_fd));
	filp *in_file = in.file();
	long ret = -EBADF;
	if (!in_file)
		return ret;
	fd_handle out = {0};
	filp *out_file = nullptr;
	loff_t pos;
	loff_t out_pos;
	if (!(in_file->mode & FMODE_READ))
		goto put_in;
	ret = -ESPIPE;
	// Without an offset pointer the input's own position is used; with one the file must support
	// positioned reads, or the result is -ESPIPE.
	if (!ppos) {
		pos = in_file->pos;
	} else {
		pos = *ppos;
		if (!(in_file->mode & FMODE_PREAD))
			goto put_in;
	}
	ret = rw_check_area(READ, in_file, &pos, count);
	if (ret < 0)
		goto put_in;
	count = static_cast<size_t>(ret);

	// ret held the allowed length until here, so it has to be set to the error again before the
	// output checks that leave without assigning it.
	ret = -EBADF;
	out = __fdget(static_cast<unsigned int>(out_fd));
	out_file = out.file();
	if (!out_file)
		goto put_in;
	if (!(out_file->mode & FMODE_WRITE))
		goto put_out;
	out_pos = out_file->pos;
	ret = rw_check_area(WRITE, out_file, &out_pos, count);
	if (ret < 0)
		goto put_out;
	count = static_cast<size_t>(ret);

	if (!max) {
		loff_t a = file_inode(in_file)->sb->s_maxbytes;
		loff_t b = file_inode(out_file)->sb->s_maxbytes;
		max = a < b ? a : b;
	}
	// The sum is formed in 64 bits so that it cannot wrap. With pos 0x7ffffff0, max 0x7fffffff and
	// count 100 the count is cut to 15; at or past the limit the result is -EOVERFLOW with nothing
	// moved.
	if (static_cast<u64>(pos) + count > static_cast<u64>(max)) {
		ret = -EOVERFLOW;
		if (pos >= max)
			goto put_out;
		count = static_cast<size_t>(max - pos);
	}

	{
		bool regular = S_ISREG(file_inode(out_file)->mode);
		if (regular)
			sb_start_write(file_inode(out_file)->sb);
		ret = do_splice_direct(in_file, &pos, out_file, &out_pos, count, 0);
		if (regular)
			sb_end_write(file_inode(out_file)->sb);
	}
	// Positions are stored and watchers notified only after bytes moved. Exactly one input
	// position is updated: the caller's when given, else the file's.
	if (ret > 0) {
		vfs_notify_path(&in_file->path, FS_ACCESS);
		vfs_notify_path(&out_file->path, FS_MODIFY);
		out_file->pos = out_pos;
		if (ppos)
			*ppos = pos;
		else
			in_file->pos = pos;
	}
	if (pos > max)
		ret = -EOVERFLOW;
put_out:
	fdput(out);
put_in:
	fdput(in);
	return ret;
}

}  // namespace

long syscall_sendfile(int out_fd, int in_fd, user_ptr<s32> offset, size_t count)
{
	if (!offset.addr)
		return sendfile_common(out_fd, in_fd, nullptr, count, 0);
	s32 off;
	if (get_user(off, offset))
		return -EFAULT;
	loff_t pos = off;
	// The limit is the largest value an s32 holds, so the position can be returned through the
	// 32-bit user offset.
	long ret = sendfile_common(out_fd, in_fd, &pos, count, 0x7fffffff);
	// Written back whatever the result; if nothing moved, pos still has the value read above.
	if (put_user(static_cast<s32>(pos), offset))
		return -EFAULT;
	return ret;
}

// The 64-bit offset needs no fixed cap, so max is 0 and the superblocks' limits apply.
long syscall_sendfile64(int out_fd, int in_fd, user_ptr<loff_t> offset, size_t count)
{
	if (!offset.addr)
		return sendfile_common(out_fd, in_fd, nullptr, count, 0);
	loff_t pos;
	if (copy_from_user(&pos, offset, sizeof(pos)))
		return -EFAULT;
	long ret = sendfile_common(out_fd, in_fd, &pos, count, 0);
	if (copy_to_user(offset, &pos, sizeof(pos)))
		return -EFAULT;
	return ret;
}

}  // namespace quarn
