// Pipes and FIFOs: the ring of page buffers, reading and writing (small
// writes merge into the last page), polling, FIONREAD, FIFO open with
// partner waiting, fasync, resizing, pipe-max-size, and pipefs, the
// internal file system on which anonymous pipes live.
//
// Every change of the ring happens under the pipe's mutex; sleepers drop
// it in pipe_sleep and re-check their condition after waking. Poll reads
// the counters without it.
#include "pipe.h"

#include "capability.h"
#include "dcache.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "libfs.h"
#include "page.h"
#include "pagemap.h"
#include "pagevec.h"
#include "poll.h"
#include "printk.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "sysctl.h"
#include "task.h"
#include "timekeeping.h"
#include "vfs.h"
#include "internal.h"

namespace quarn {

unsigned int pipe_size_limit = 1048576;

namespace {

constexpr unsigned long PIPEFS_MAGIC = 0x50495045;
constexpr unsigned int FIONREAD = 0x467f;
constexpr int POLL_IN_BAND = SI_CLASS_POLL | 1;
constexpr int POLL_OUT_BAND = SI_CLASS_POLL | 2;

vfs_mount *pipe_mnt;

void pipe_kill_fasync(fasync_struct **list, int band)
{
	if (*list)
		kill_fasync(list, SIGIO, band);
}

// Marked for the pipe ping-pong round trip.
__attribute__((noinline)) void pipe_touch_atime(filp *file)
{
	if (!(file->flags & O_NOATIME))
		touch_atime(&file->path);
}

// The common case of both tests below, without a call: the read's access
// time, or the write's modification and change times, already hold the
// current time (they move once per clock tick at most), or the file or
// inode asks for no update (tested last: it is rarely set). False sends
// the caller to the full test.
inline bool pipe_atime_current(const filp *file)
{
	const inode_cache *inode = file_inode(file);
	timespec now;
	u32 miss = inode_time_now_memo_miss(inode->sb, &now);
	return !(miss | inode_time_differs(inode->atime, now)) || (file->flags & O_NOATIME);
}

inline bool pipe_times_current(const inode_cache *inode)
{
	const super_block *sb = inode->sb;
	timespec now;
	u32 miss = inode_time_now_memo_miss(sb, &now);
	miss |= inode_time_differs(inode->mtime, now) | inode_time_differs(inode->ctime, now);
	return !(miss | (sb->s_flags & MS_I_VERSION)) || (inode->flags & IFLAG_NOCMTIME);
}

// Whether a write moves the modification or change time: most writes skip
// the superblock's write level. Marked for the pipe ping-pong round trip.
__attribute__((noinline)) bool pipe_times_stale(const inode_cache *inode)
{
	if (inode->flags & IFLAG_NOCMTIME)
		return false;
	inode_timespec now = inode_time_now(inode->sb);
	return !inode_time_equal(inode->mtime, now) || !inode_time_equal(inode->ctime, now) ||
	       (inode->sb->s_flags & MS_I_VERSION);
}

// The times a write moves, outside the pipe's lock; ret stays unless the
// update fails. Marked for the pipe ping-pong round trip.
__attribute__((noinline)) ssize_t pipe_update_times(filp *file, ssize_t ret)
{
	super_block *sb = file_inode(file)->sb;
	if (__sb_start_write(sb, SB_FREEZE_WRITE, false)) {
		int err = file_update_time(file);
		if (err)
			ret = err;
		sb_end_write(sb);
	}
	return ret;
}

// The page count of ring size bytes: rounded up to whole pages, then to a
// power of two; 0 when that does not fit in 32 bits.
u32 pipe_round_size(unsigned long size)
{
	u64 pages = (static_cast<u64>(size) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	u64 bytes = PAGE_SIZE;
	if (pages > 1)
		bytes = static_cast<u64>(PAGE_SIZE) << (64 - __builtin_clzll(pages - 1));
	return bytes > 0xffffffffULL ? 0 : static_cast<u32>(bytes);
}

}  // namespace

// ---- Buffer operations ----------------------------------------------------------------

int generic_pipe_buf_confirm(pipe_info *, pipe_buf_slot *) { return 0; }

void generic_pipe_buf_release(pipe_info *, pipe_buf_slot *buf) { put_page(buf->pg); }

int generic_pipe_buf_steal(pipe_info *, pipe_buf_slot *buf)
{
	// Only the one holder of the page may take it over.
	if (__atomic_load_n(&buf->pg->_count, __ATOMIC_RELAXED) == 1) {
		lock_page(buf->pg);
		return 0;
	}
	return 1;
}

void generic_pipe_buf_get(pipe_info *, pipe_buf_slot *buf) { get_page(buf->pg); }

namespace {

// A page nobody else holds is kept as the spare page for the next write.
void anon_pipe_buf_release(pipe_info *pipe, pipe_buf_slot *buf)
{
	page *pg = buf->pg;
	if (__atomic_load_n(&pg->_count, __ATOMIC_RELAXED) == 1 && !pipe->tmp_page)
		pipe->tmp_page = pg;
	else
		put_page(pg);
}

}  // namespace

const pipe_buf_ops anon_pipe_buf_ops = {
	.can_merge = 1,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const pipe_buf_ops packet_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

// ---- The record -----------------------------------------------------------------------------

void pipe_lock(pipe_info *pipe)
{
	if (pipe->files)
		mutex_lock_inline(&pipe->lock);
}

void pipe_unlock(pipe_info *pipe)
{
	if (pipe->files)
		mutex_unlock_inline(&pipe->lock);
}

void pipe_lock_pair(pipe_info *a, pipe_info *b)
{
	if (a < b) {
		pipe_lock(a);
		pipe_lock(b);
	} else {
		pipe_lock(b);
		pipe_lock(a);
	}
}

// Out of line: the read and write loops keep no wait entry of their own
// on their common path, which never sleeps.
// Marked for the pipe ping-pong round trip.
__attribute__((noinline)) void pipe_sleep(pipe_info *pipe)
{
	DEFINE_WAIT(wait);
	// The entry is queued before the mutex is dropped: a wake-up by the
	// next holder cannot be missed.
	prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
	pipe_unlock(pipe);
	schedule();
	finish_wait(&pipe->wait, &wait);
	pipe_lock(pipe);
}

pipe_info *pipe_info_alloc()
{
	pipe_info *pipe = static_cast<pipe_info *>(kzalloc(sizeof(pipe_info), GFP_KERNEL));
	if (!pipe)
		return nullptr;
	pipe->bufs = static_cast<pipe_buf_slot *>(kcalloc(PIPE_DEF_BUFFERS, sizeof(pipe_buf_slot), GFP_KERNEL));
	if (!pipe->bufs) {
		kfree(pipe);
		return nullptr;
	}
	init_waitqueue_head(&pipe->wait);
	pipe->r_counter = pipe->w_counter = 1;
	pipe->buffers = PIPE_DEF_BUFFERS;
	mutex_init(&pipe->lock);
	return pipe;
}

void pipe_info_free(pipe_info *pipe)
{
	for (unsigned int i = 0; i < pipe->buffers; i++) {
		pipe_buf_slot *buf = pipe->bufs + i;
		if (buf->ops)
			buf->ops->release(pipe, buf);
	}
	if (pipe->tmp_page)
		__free_page(pipe->tmp_page);
	kfree(pipe->bufs);
	kfree(pipe);
}

// A reader or writer that made room or data wakes the other side with a
// sync wake-up: it is about to sleep or leave. An empty queue has no one
// to wake: the test spares the call (nothing queues on it from an
// interrupt).
void pipe_wake_readers(pipe_info *pipe)
{
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
	pipe_kill_fasync(&pipe->fasync_readers, POLL_IN_BAND);
}

void pipe_wake_writers(pipe_info *pipe)
{
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT | POLLWRNORM);
	pipe_kill_fasync(&pipe->fasync_writers, POLL_OUT_BAND);
}

namespace {

// Drops a file's share of the pipe; the last one detaches it from the
// inode and frees it.
void pipe_put_share(inode_cache *inode, pipe_info *pipe)
{
	if (--pipe->files == 0) {
		inode->device_or_pipe = nullptr;
		pipe_info_free(pipe);
	}
}

// ---- Reading and writing ------------------------------------------------------------------

// Buffers that a write filled need no confirmation and are released in
// place (their table's entries are those); other buffers go through
// their own operations, ops (the buffer's).
int pipe_buf_confirm_fast(pipe_info *pipe, pipe_buf_slot *buf, const pipe_buf_ops *ops)
{
	return ops == &anon_pipe_buf_ops ? 0 : ops->confirm(pipe, buf);
}

// pipe_buf_release, the same way.
void pipe_buf_release_fast(pipe_info *pipe, pipe_buf_slot *buf, const pipe_buf_ops *ops)
{
	buf->ops = nullptr;
	if (ops == &anon_pipe_buf_ops)
		anon_pipe_buf_release(pipe, buf);
	else
		ops->release(pipe, buf);
}

// Where a read's bytes go and a write's come from: the caller's iterator
// (readv, writev, the kernel's own calls), or the one user buffer of read
// and write, which needs no iterator. Each copy returns the bytes it
// moved and advances past them; count is what is left. A pipe's pages
// are in the direct map.
struct pipe_user_buffer {
	uintptr_t addr;
	size_t count;
};

size_t pipe_io_count(const io_vector_iterator *i) { return iov_iter_count(i); }
size_t pipe_io_count(const pipe_user_buffer *b) { return b->count; }

size_t pipe_copy_out(page *pg, unsigned int offset, size_t bytes, io_vector_iterator *to)
{
	return copy_page_to_iter(pg, offset, bytes, to);
}

// One byte (a ping-pong's exchange) is copied as copy_to_user and
// copy_from_user copy it, with the single fault-protected access, but
// without their call. The plain read and write are reached only through
// vfs_read and vfs_write, which checked the whole buffer's address range
// (or __kernel_write, under the kernel's limit), so the byte needs no
// address check of its own; longer copies keep the engine's.
size_t pipe_copy_out(page *pg, unsigned int offset, size_t bytes, pipe_user_buffer *to)
{
	if (bytes > to->count)
		bytes = to->count;
	const u8 *src = static_cast<const u8 *>(page_to_virt(pg)) + offset;
	size_t moved;
	if (bytes == 1)
		moved = !__put_user_1(*src, to->addr);
	else
		moved = bytes - copy_to_user(user_ptr<void>(to->addr), src, bytes);
	to->addr += moved;
	to->count -= moved;
	return moved;
}

size_t pipe_copy_in(page *pg, unsigned int offset, size_t bytes, io_vector_iterator *from)
{
	return copy_page_from_iter(pg, offset, bytes, from);
}

size_t pipe_copy_in(page *pg, unsigned int offset, size_t bytes, pipe_user_buffer *from)
{
	if (bytes > from->count)
		bytes = from->count;
	u8 *dst = static_cast<u8 *>(page_to_virt(pg)) + offset;
	size_t moved;
	if (bytes == 1) {
		// A fault leaves a zero in the page.
		moved = !__get_user_1(dst, from->addr);
	} else {
		moved = bytes - copy_from_user(dst, user_ptr<const void>(from->addr), bytes);
	}
	from->addr += moved;
	from->count -= moved;
	return moved;
}

// Reads from the first filled buffer; false when the read ends there (it
// has all it asked for, or ret holds its error).
// Marked for the pipe ping-pong round trip.
template <typename Dest>
__attribute__((always_inline)) inline bool pipe_read_buffer(pipe_info *pipe, Dest *to, size_t &total_len,
							    ssize_t &ret, bool &do_wakeup)
{
	pipe_buf_slot *buf = pipe->bufs + pipe->curbuf;
	unsigned int len = buf->len;
	bool empties = len <= total_len;
	size_t chars = empties ? len : total_len;
	int error = pipe_buf_confirm_fast(pipe, buf, buf->ops);
	if (error) {
		if (!ret)
			ret = error;
		return false;
	}
	size_t written = pipe_copy_out(buf->pg, buf->offset, chars, to);
	if (written < chars) {
		if (!ret)
			ret = -EFAULT;
		return false;
	}
	ret += static_cast<ssize_t>(chars);
	// Most reads empty the buffer they read; a packet is read whole or its
	// rest is dropped. An emptied slot keeps its offset and length: the
	// write that fills it next sets them.
	unsigned int flags = buf->flags;
	if (empties || (flags & PIPE_BUF_FLAG_PACKET)) {
		pipe_buf_release_fast(pipe, buf, buf->ops);
		pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
		pipe->nrbufs--;
		do_wakeup = true;
		if (flags & PIPE_BUF_FLAG_PACKET) {
			total_len = 0;
			return false;
		}
	} else {
		buf->offset += static_cast<unsigned int>(chars);
		buf->len -= static_cast<unsigned int>(chars);
	}
	total_len -= chars;
	return total_len != 0;
}

// A result no read returns: the read waited and looks at the ring again.
constexpr ssize_t PIPE_READ_AGAIN = -0x7fffffff - 1;

// With no buffer to read: the read's result when it ends here, or the wait
// and PIPE_READ_AGAIN (the writers were woken first if do_wakeup asked for
// it). The loop over buffers calls it out of line; the plain read, which
// waits with nothing read, has it in place.
// Marked for the pipe ping-pong round trip.
__attribute__((always_inline)) inline ssize_t pipe_read_wait_inline(filp *file, pipe_info *pipe, ssize_t ret,
								    bool do_wakeup)
{
	if (!pipe->writers)
		return ret;
	// A writer asleep in a write is about to add more: wait for it even
	// with bytes already read.
	if (!pipe->waiting_writers) {
		if (ret)
			return ret;
		if (file->flags & O_NONBLOCK)
			return -EAGAIN;
	}
	// signal_pending of the caller, read from its own thread flags.
	if (test_thread_flag(TIF_SIGPENDING))
		return ret ? ret : -ERESTARTSYS;
	if (do_wakeup)
		pipe_wake_writers(pipe);
	pipe_sleep(pipe);
	return PIPE_READ_AGAIN;
}

// Marked for the pipe ping-pong round trip.
__attribute__((noinline)) ssize_t pipe_read_wait(filp *file, pipe_info *pipe, ssize_t ret, bool do_wakeup)
{
	return pipe_read_wait_inline(file, pipe, ret, do_wakeup);
}

// The end of every read: the mutex dropped, the writers woken when a
// buffer was emptied, the access time.
// Marked for the pipe ping-pong round trip.
__attribute__((always_inline)) inline ssize_t pipe_read_end(filp *file, pipe_info *pipe, ssize_t ret,
							    bool do_wakeup)
{
	mutex_unlock_inline(&pipe->lock);
	if (do_wakeup)
		pipe_wake_writers(pipe);
	if (ret > 0 && !pipe_atime_current(file))
		pipe_touch_atime(file);
	return ret;
}

// The read's loop over buffers and waits, with the mutex held and nothing
// read yet; it ends the read. Marked for the pipe ping-pong round trip.
template <typename Dest>
__attribute__((noinline)) ssize_t pipe_read_locked(filp *file, pipe_info *pipe, Dest *to)
{
	size_t total_len = pipe_io_count(to);
	bool do_wakeup = false;
	ssize_t ret = 0;

	for (;;) {
		if (pipe->nrbufs) {
			if (!pipe_read_buffer(pipe, to, total_len, ret, do_wakeup))
				break;
			if (pipe->nrbufs)
				continue;
		}
		ssize_t end = pipe_read_wait(file, pipe, ret, do_wakeup);
		if (end != PIPE_READ_AGAIN) {
			ret = end;
			break;
		}
		do_wakeup = false;
	}
	return pipe_read_end(file, pipe, ret, do_wakeup);
}

// Whether the loop of pipe_read_locked, with nothing read yet, would end
// with the first buffer: it holds bytes, and the read wants no more than
// they are, or they are the last ones and the loop would not wait for a
// writer after them. count is not 0: a count the buffer covers says it
// holds bytes.
inline bool pipe_read_ends_in_first(const pipe_info *pipe, size_t count)
{
	if (!pipe->nrbufs)
		return false;
	unsigned int len = pipe->bufs[pipe->curbuf].len;
	if (count <= len)
		return true;
	return len && pipe->nrbufs == 1 && !(pipe->writers && pipe->waiting_writers);
}

// Fills the next free slot from the tmp_page or a new page with at most
// room bytes (a page, or the plain write's whole count when it is no
// more); false when the write ends there (all of it is in, or ret holds
// its error). Marked for the pipe ping-pong round trip.
template <typename Src>
__attribute__((always_inline)) inline bool pipe_write_buffer(filp *file, pipe_info *pipe, Src *from, ssize_t &ret,
							     bool &do_wakeup, size_t room = PAGE_SIZE)
{
	page *pg = pipe->tmp_page;
	if (!pg) {
		pg = alloc_page(GFP_USER);
		if (!pg) {
			if (!ret)
				ret = -ENOMEM;
			return false;
		}
		pipe->tmp_page = pg;
	}
	size_t copied = pipe_copy_in(pg, 0, room, from);
	if (copied < room && pipe_io_count(from)) {
		if (!ret)
			ret = -EFAULT;
		return false;
	}
	ret += static_cast<ssize_t>(copied);
	pipe_buf_slot *buf = pipe_buf_at(pipe, pipe->nrbufs);
	buf->pg = pg;
	buf->offset = 0;
	buf->len = static_cast<unsigned int>(copied);
	buf->private_data = 0;
	if (file->flags & O_DIRECT) {
		buf->ops = &packet_pipe_buf_ops;
		buf->flags = PIPE_BUF_FLAG_PACKET;
	} else {
		buf->ops = &anon_pipe_buf_ops;
		buf->flags = 0;
	}
	pipe->nrbufs++;
	pipe->tmp_page = nullptr;
	do_wakeup = true;
	return pipe_io_count(from) != 0;
}

// A write that does not end on a page boundary first fills up the last
// buffer's page; true when the write ends there (all of it went in, or
// ret holds its error). Out of line: a write into an empty pipe, or of
// whole pages, never comes here. Marked for the pipe ping-pong round trip.
template <typename Src>
__attribute__((noinline)) bool pipe_write_merge(pipe_info *pipe, Src *from, size_t chars, ssize_t *ret,
						bool *do_wakeup)
{
	pipe_buf_slot *buf = pipe_buf_at(pipe, pipe->nrbufs - 1);
	unsigned int offset = buf->offset + buf->len;
	if (!buf->ops->can_merge || offset + chars > PAGE_SIZE)
		return false;
	int error = pipe_buf_confirm_fast(pipe, buf, buf->ops);
	if (error) {
		*ret = error;
		return true;
	}
	size_t copied = pipe_copy_in(buf->pg, offset, chars, from);
	if (copied < chars) {
		*ret = -EFAULT;
		return true;
	}
	*do_wakeup = true;
	buf->len += static_cast<unsigned int>(copied);
	*ret = static_cast<ssize_t>(copied);
	return !pipe_io_count(from);
}

// The rest of a write that one slot did not take: further slots, and the
// waits for readers to make room. Out of line, so that a write that fits
// one slot keeps a small frame. Marked for the pipe ping-pong round trip.
template <typename Src>
__attribute__((noinline)) ssize_t pipe_write_wait(filp *file, pipe_info *pipe, Src *from, ssize_t ret,
						  bool *do_wakeup)
{
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, get_current(), 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe->nrbufs < pipe->buffers) {
			if (!pipe_write_buffer(file, pipe, from, ret, *do_wakeup))
				break;
			if (pipe->nrbufs < pipe->buffers)
				continue;
		}
		if (file->flags & O_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(get_current())) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (*do_wakeup) {
			pipe_wake_readers(pipe);
			*do_wakeup = false;
		}
		pipe->waiting_writers++;
		pipe_sleep(pipe);
		pipe->waiting_writers--;
	}
	return ret;
}

// The end of every write: the mutex dropped and, when bytes went in (a
// buffer was filled exactly then), the readers woken and the times.
// Marked for the pipe ping-pong round trip.
__attribute__((always_inline)) inline ssize_t pipe_write_end(filp *file, pipe_info *pipe, ssize_t ret)
{
	mutex_unlock_inline(&pipe->lock);
	if (ret > 0) {
		pipe_wake_readers(pipe);
		if (!pipe_times_current(file_inode(file)) && pipe_times_stale(file_inode(file)))
			ret = pipe_update_times(file, ret);
	}
	return ret;
}

// The whole write with the mutex held; it ends the write.
// Marked for the pipe ping-pong round trip.
template <typename Src>
__attribute__((noinline)) ssize_t pipe_write_locked(filp *file, pipe_info *pipe, Src *from)
{
	size_t total_len = pipe_io_count(from);
	bool do_wakeup = false;
	ssize_t ret = 0;

	if (!pipe->readers) {
		send_sig(SIGPIPE, get_current(), 0);
		ret = -EPIPE;
		goto out;
	}

	{
		size_t chars = total_len & (PAGE_SIZE - 1);
		if (pipe->nrbufs && chars && pipe_write_merge(pipe, from, chars, &ret, &do_wakeup))
			goto out;
	}

	// The common write fits the next free slot. The readers were counted
	// above: they change only under the mutex.
	if (pipe->nrbufs >= pipe->buffers || pipe_write_buffer(file, pipe, from, ret, do_wakeup))
		ret = pipe_write_wait(file, pipe, from, ret, &do_wakeup);
out:
	return pipe_write_end(file, pipe, ret);
}

// readv and writev (and the kernel's own calls): an empty iterator moves
// nothing; any other goes to the read or the write from the mutex on.
inline ssize_t pipe_iter_locked(filp *file, io_vector_iterator *iter,
				ssize_t (*locked)(filp *, pipe_info *, io_vector_iterator *))
{
	if (!iov_iter_count(iter))
		return 0;
	pipe_info *pipe = static_cast<pipe_info *>(file->private_data);
	mutex_lock_inline(&pipe->lock);
	return locked(file, pipe, iter);
}

ssize_t pipe_read_op(kernel_io_block *iocb, io_vector_iterator *to)
{
	return pipe_iter_locked(iocb->ki_filp, to, pipe_read_locked<io_vector_iterator>);
}

ssize_t pipe_write_op(kernel_io_block *iocb, io_vector_iterator *from)
{
	return pipe_iter_locked(iocb->ki_filp, from, pipe_write_locked<io_vector_iterator>);
}

// read and write with their one buffer: the same as the iterator forms
// over one segment, without building the iterator.
// The plain read takes the common cases in a small frame: a wait with
// nothing read yet, then a read that ends with the first buffer. Every
// other read goes to the loop from the same state.
ssize_t pipe_read_plain(filp *file, user_ptr<char> buf, size_t count, loff_t *)
{
	if (!count)
		return 0;
	pipe_info *pipe = static_cast<pipe_info *>(file->private_data);
	ssize_t ret;

	mutex_lock_inline(&pipe->lock);
	for (;;) {
		if (pipe_read_ends_in_first(pipe, count)) {
			pipe_user_buffer to = {buf.addr, count};
			size_t total_len = count;
			bool do_wakeup = false;
			ret = 0;
			pipe_read_buffer(pipe, &to, total_len, ret, do_wakeup);
			return pipe_read_end(file, pipe, ret, do_wakeup);
		}
		if (pipe->nrbufs) {
			pipe_user_buffer all = {buf.addr, count};
			return pipe_read_locked(file, pipe, &all);
		}
		ret = pipe_read_wait_inline(file, pipe, 0, false);
		if (ret != PIPE_READ_AGAIN)
			break;
	}
	// Nothing was read: no buffer emptied, no access time.
	mutex_unlock_inline(&pipe->lock);
	return ret;
}

// A plain write of at most a page that a reader waits for and that has
// nothing to merge (the pipe is empty, or the write is a whole page) takes
// one free slot, in a small frame; every other write goes to
// pipe_write_locked.
ssize_t pipe_write_plain(filp *file, user_ptr<const char> buf, size_t count, loff_t *)
{
	if (!count)
		return 0;
	pipe_info *pipe = static_cast<pipe_info *>(file->private_data);
	mutex_lock_inline(&pipe->lock);
	unsigned int nrbufs = pipe->nrbufs;
	if (!pipe->readers || !(nrbufs ? count == PAGE_SIZE && nrbufs < pipe->buffers : count <= PAGE_SIZE)) {
		pipe_user_buffer all = {buf.addr, count};
		return pipe_write_locked(file, pipe, &all);
	}
	pipe_user_buffer from = {buf.addr, count};
	bool do_wakeup = false;
	ssize_t ret = 0;
	pipe_write_buffer(file, pipe, &from, ret, do_wakeup, count);
	return pipe_write_end(file, pipe, ret);
}

// ---- Polling, ioctl, fasync ----------------------------------------------------------------

unsigned int pipe_poll_op(filp *file, poll_wait_table *table)
{
	pipe_info *pipe = static_cast<pipe_info *>(file->private_data);
	poll_wait(file, &pipe->wait, table);
	unsigned int nrbufs = pipe->nrbufs;
	unsigned int mask = 0;
	if (file->mode & FMODE_READ) {
		if (nrbufs)
			mask = POLLIN | POLLRDNORM;
		// No hang-up before a writer came and went (a FIFO opened for
		// reading without one).
		if (!pipe->writers && file->version != pipe->w_counter)
			mask |= POLLHUP;
	}
	if (file->mode & FMODE_WRITE) {
		if (nrbufs < pipe->buffers)
			mask |= POLLOUT | POLLWRNORM;
		if (!pipe->readers)
			mask |= POLLERR;
	}
	return mask;
}

long pipe_ioctl_op(filp *file, unsigned int cmd, unsigned long arg)
{
	if (cmd != FIONREAD)
		return -ENOIOCTLCMD;
	pipe_info *pipe = static_cast<pipe_info *>(file->private_data);
	mutex_lock(&pipe->lock);
	u32 count = 0;
	for (unsigned int n = 0; n < pipe->nrbufs; n++)
		count += pipe_buf_at(pipe, n)->len;
	mutex_unlock(&pipe->lock);
	return put_user(count, user_ptr<u32>(arg));
}

int pipe_fasync_op(int fd, filp *file, int on)
{
	pipe_info *pipe = static_cast<pipe_info *>(file->private_data);
	int retval = 0;
	mutex_lock(&pipe->lock);
	if (file->mode & FMODE_READ)
		retval = fasync_helper(fd, file, on, &pipe->fasync_readers);
	if (retval >= 0 && (file->mode & FMODE_WRITE)) {
		retval = fasync_helper(fd, file, on, &pipe->fasync_writers);
		if (retval < 0 && (file->mode & FMODE_READ))
			fasync_helper(-1, file, 0, &pipe->fasync_readers);
	}
	mutex_unlock(&pipe->lock);
	return retval;
}

int pipe_file_release(inode_cache *inode, filp *file)
{
	pipe_info *pipe = static_cast<pipe_info *>(file->private_data);
	mutex_lock(&pipe->lock);
	if (file->mode & FMODE_READ)
		pipe->readers--;
	if (file->mode & FMODE_WRITE)
		pipe->writers--;
	if (pipe->readers || pipe->writers) {
		wake_up_interruptible_sync_poll(&pipe->wait,
						POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM | POLLERR | POLLHUP);
		pipe_kill_fasync(&pipe->fasync_readers, POLL_IN_BAND);
		pipe_kill_fasync(&pipe->fasync_writers, POLL_OUT_BAND);
	}
	mutex_unlock(&pipe->lock);
	pipe_put_share(inode, pipe);
	return 0;
}

// ---- FIFO open --------------------------------------------------------------------------------

void pipe_wake_partner(pipe_info *pipe) { wake_up_interruptible(&pipe->wait); }

// Sleeps until the other side's open counter moves; -ERESTARTSYS on a
// signal.
int pipe_wait_for_partner(pipe_info *pipe, unsigned int *counter)
{
	unsigned int cur = *counter;
	while (cur == *counter) {
		pipe_sleep(pipe);
		if (signal_pending(get_current()))
			break;
	}
	return cur == *counter ? -ERESTARTSYS : 0;
}

int pipe_fifo_open(inode_cache *inode, filp *file)
{
	bool is_pipe = inode->sb->s_magic == PIPEFS_MAGIC;
	file->version = 0;

	// Attaching to the inode does not sleep between the test and the set:
	// on one processor without preemption that is the inode's lock.
	pipe_info *pipe = static_cast<pipe_info *>(inode->device_or_pipe);
	if (pipe) {
		pipe->files++;
	} else {
		pipe = pipe_info_alloc();
		if (!pipe)
			return -ENOMEM;
		pipe->files = 1;
		pipe_info *other = static_cast<pipe_info *>(inode->device_or_pipe);
		if (other) {
			other->files++;
			pipe_info_free(pipe);
			pipe = other;
		} else {
			inode->device_or_pipe = pipe;
		}
	}
	file->private_data = pipe;
	mutex_lock(&pipe->lock);
	file->mode &= FMODE_READ | FMODE_WRITE;

	int ret = 0;
	switch (file->mode) {
	case FMODE_READ:
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			pipe_wake_partner(pipe);
		if (!is_pipe && !pipe->writers) {
			if (file->flags & O_NONBLOCK) {
				// No hang-up is reported until a writer has come.
				file->version = pipe->w_counter;
			} else if (pipe_wait_for_partner(pipe, &pipe->w_counter)) {
				if (!--pipe->readers)
					wake_up_interruptible(&pipe->wait);
				ret = -ERESTARTSYS;
			}
		}
		break;
	case FMODE_WRITE:
		if (!is_pipe && (file->flags & O_NONBLOCK) && !pipe->readers) {
			ret = -ENXIO;
			break;
		}
		pipe->w_counter++;
		if (!pipe->writers++)
			pipe_wake_partner(pipe);
		if (!is_pipe && !pipe->readers && pipe_wait_for_partner(pipe, &pipe->r_counter)) {
			if (!--pipe->writers)
				wake_up_interruptible(&pipe->wait);
			ret = -ERESTARTSYS;
		}
		break;
	case FMODE_READ | FMODE_WRITE:
		// Both ends at once: never waits.
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			pipe_wake_partner(pipe);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&pipe->lock);
	if (ret)
		pipe_put_share(inode, pipe);
	return ret;
}

}  // namespace

// The operations of every pipe and FIFO file (the inode set-up gives them
// to FIFO inodes).
extern const file_ops pipe_file_ops = {
	.llseek = no_llseek,
	.read = pipe_read_plain,
	.write = pipe_write_plain,
	.read_iter = pipe_read_op,
	.write_iter = pipe_write_op,
	.poll = pipe_poll_op,
	.ioctl = pipe_ioctl_op,
	.open = pipe_fifo_open,
	.release = pipe_file_release,
	.fasync = pipe_fasync_op,
};

pipe_info *pipe_of_file(filp *file)
{
	return file->ops == &pipe_file_ops ? static_cast<pipe_info *>(file->private_data) : nullptr;
}

// ---- Resizing --------------------------------------------------------------------------------

namespace {

long pipe_set_size(pipe_info *pipe, unsigned int nr_pages)
{
	if (nr_pages < pipe->nrbufs)
		return -EBUSY;
	pipe_buf_slot *bufs =
		static_cast<pipe_buf_slot *>(kcalloc(nr_pages, sizeof(pipe_buf_slot), GFP_KERNEL | __GFP_NOWARN));
	if (!bufs)
		return -ENOMEM;
	// The filled slots move to the front in ring order: two pieces when
	// they wrap.
	if (pipe->nrbufs) {
		unsigned int tail = pipe->curbuf + pipe->nrbufs;
		tail = tail < pipe->buffers ? 0 : tail & (pipe->buffers - 1);
		unsigned int head = pipe->nrbufs - tail;
		if (head)
			memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(pipe_buf_slot));
		if (tail)
			memcpy(bufs + head, pipe->bufs, tail * sizeof(pipe_buf_slot));
	}
	pipe->curbuf = 0;
	kfree(pipe->bufs);
	pipe->bufs = bufs;
	pipe->buffers = nr_pages;
	return static_cast<long>(nr_pages * PAGE_SIZE);
}

}  // namespace

long pipe_size_fcntl(filp *file, unsigned int cmd, unsigned long arg)
{
	pipe_info *pipe = pipe_of_file(file);
	if (!pipe)
		return -EBADF;
	long ret;
	mutex_lock(&pipe->lock);
	switch (cmd) {
	case F_SETPIPE_SZ: {
		u32 size = pipe_round_size(arg);
		if (!size) {
			ret = -EINVAL;
			break;
		}
		if (size > pipe_size_limit && !capable(CAP_SYS_RESOURCE)) {
			ret = -EPERM;
			break;
		}
		ret = pipe_set_size(pipe, size >> PAGE_SHIFT);
		break;
	}
	case F_GETPIPE_SZ:
		ret = static_cast<long>(pipe->buffers * PAGE_SIZE);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&pipe->lock);
	return ret;
}

int pipe_size_limit_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			   loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	pipe_size_limit = pipe_round_size(pipe_size_limit);
	return ret;
}

// ---- pipefs and the anonymous pipe ------------------------------------------------------------

namespace {

char *pipefs_dname(dentry *entry, char *buffer, int buflen)
{
	return dentry_name_from_format(entry, buffer, buflen, "pipe:[%lu]", entry->inode->ino);
}

const dentry_ops pipefs_dentry_ops = {
	.dname = pipefs_dname,
};

const super_block_ops pipefs_ops = {
	.destroy_inode = free_inode_nonrcu,
	.statfs = simple_statfs,
};

dentry *pipefs_mount(fs_type_entry *type, int, const char *, void *)
{
	return mount_pseudo(type, "pipe:", &pipefs_ops, &pipefs_dentry_ops, PIPEFS_MAGIC);
}

fs_type_entry pipefs_type = {
	.name = "pipefs",
	.mount = pipefs_mount,
	.kill_sb = kill_anon_super,
};

inode_cache *pipe_inode_create()
{
	inode_cache *inode = inode_alloc_unlisted(pipe_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	inode->ino = get_next_ino();
	pipe_info *pipe = pipe_info_alloc();
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->device_or_pipe = pipe;
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->fops = &pipe_file_ops;
	// Dirty from the start: a pipe's inode never goes on a dirty list.
	inode->state = ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES;
	inode->mode = S_IFIFO | 0600;
	inode->uid = current_fsuid();
	inode->gid = current_fsgid();
	timespec now = current_fs_time_granular(inode->sb->s_time_gran);
	inode->atime = inode->mtime = inode->ctime = {now.tv_sec, now.tv_nsec};
	return inode;
}

}  // namespace

int pipe_files_create(filp *out[2], int flags)
{
	if (IS_ERR_OR_NULL(pipe_mnt))
		return -ENFILE;
	inode_cache *inode = pipe_inode_create();
	if (!inode)
		return -ENFILE;
	pipe_info *pipe = static_cast<pipe_info *>(inode->device_or_pipe);

	static const name_record empty_name = {0, 0, ""};
	vfs_path path;
	path.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &empty_name);
	if (!path.dentry) {
		inode->device_or_pipe = nullptr;
		pipe_info_free(pipe);
		iput(inode);
		return -ENOMEM;
	}
	path.mnt = mntget(pipe_mnt);
	d_instantiate(path.dentry, inode);

	filp *wr = alloc_file(&path, FMODE_WRITE, &pipe_file_ops);
	if (IS_ERR(wr)) {
		// The inode goes with the dentry; the pipe must go by hand.
		inode->device_or_pipe = nullptr;
		pipe_info_free(pipe);
		path_put(&path);
		return -ENFILE;
	}
	wr->flags = O_WRONLY | (static_cast<unsigned int>(flags) & (O_NONBLOCK | O_DIRECT));
	wr->private_data = pipe;

	filp *rd = alloc_file(&path, FMODE_READ, &pipe_file_ops);
	if (IS_ERR(rd)) {
		filp_put_unopened(wr);
		inode->device_or_pipe = nullptr;
		pipe_info_free(pipe);
		path_put(&path);
		return -ENFILE;
	}
	path_get(&path);
	rd->flags = O_RDONLY | (static_cast<unsigned int>(flags) & O_NONBLOCK);
	rd->private_data = pipe;
	out[0] = rd;
	out[1] = wr;
	return 0;
}

namespace {

// Both files with two descriptors reserved (read end first), not yet
// installed.
int pipe_reserve(filp *files[2], int fds[2], int flags)
{
	int error = pipe_files_create(files, flags);
	if (error)
		return error;
	int fdflags = flags & O_CLOEXEC;
	error = get_unused_fd_flags(fdflags);
	if (error < 0)
		goto err_files;
	fds[0] = error;
	error = get_unused_fd_flags(fdflags);
	if (error < 0)
		goto err_fd0;
	fds[1] = error;
	return 0;

err_fd0:
	put_unused_fd(static_cast<unsigned int>(fds[0]));
err_files:
	fput(files[0]);
	fput(files[1]);
	return error;
}

}  // namespace

int pipe_create_fd_pair(int *fds, int flags)
{
	filp *files[2];
	int error = pipe_reserve(files, fds, flags);
	if (error)
		return error;
	fd_install(static_cast<unsigned int>(fds[0]), files[0]);
	fd_install(static_cast<unsigned int>(fds[1]), files[1]);
	return 0;
}

long syscall_pipe2(user_ptr<int> fildes, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT))
		return -EINVAL;
	filp *files[2];
	int fds[2];
	int error = pipe_reserve(files, fds, flags);
	if (error)
		return error;
	if (copy_to_user(fildes, fds, sizeof(fds))) {
		fput(files[0]);
		fput(files[1]);
		put_unused_fd(static_cast<unsigned int>(fds[0]));
		put_unused_fd(static_cast<unsigned int>(fds[1]));
		return -EFAULT;
	}
	fd_install(static_cast<unsigned int>(fds[0]), files[0]);
	fd_install(static_cast<unsigned int>(fds[1]), files[1]);
	return 0;
}

int pipefs_boot_init()
{
	int err = register_filesystem(&pipefs_type);
	if (err)
		return err;
	pipe_mnt = kern_mount(&pipefs_type);
	if (IS_ERR(pipe_mnt)) {
		err = static_cast<int>(PTR_ERR(pipe_mnt));
		unregister_filesystem(&pipefs_type);
	}
	return err;
}
fs_initcall(pipefs_boot_init);

}  // namespace quarn
