// The data path of open files: read, write, their vectored and positional
// forms, and seeking, with the range checks and the standard seek
// implementations that file systems put in their llseek slot.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "uio.h"

namespace quarn {

// --- Seeking --------------------------------------------------------

loff_t vfs_setpos(filp *file, loff_t offset, loff_t maxsize)
{
	if (offset < 0 && !(file->mode & FMODE_UNSIGNED_OFFSET))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->pos) {
		file->pos = offset;
		file->version = 0;
	}
	return offset;
}

loff_t generic_file_llseek_size(filp *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		if (offset == 0)
			return file->pos;
		offset += file->pos;
		break;
	case SEEK_DATA:
		if (offset >= eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if (offset >= eof)
			return -ENXIO;
		offset = eof;
		break;
	}
	return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(filp *file, loff_t offset, int whence)
{
	inode_cache *inode = file->mapping->host;
	return generic_file_llseek_size(file, offset, whence, inode->sb->s_maxbytes, inode->size);
}

loff_t fixed_size_llseek(filp *file, loff_t offset, int whence, loff_t size)
{
	if (whence > SEEK_END)
		return -EINVAL;
	return generic_file_llseek_size(file, offset, whence, size, size);
}

loff_t no_llseek(filp *, loff_t, int) { return -ESPIPE; }
loff_t noop_llseek(filp *file, loff_t, int) { return file->pos; }

loff_t default_llseek(filp *file, loff_t offset, int whence)
{
	inode_cache *inode = file_inode(file);
	loff_t retval;
	mutex_lock(&inode->i_mutex);
	switch (whence) {
	case SEEK_END:
		offset += inode->size;
		break;
	case SEEK_CUR:
		if (offset == 0) {
			retval = file->pos;
			goto out;
		}
		offset += file->pos;
		break;
	case SEEK_DATA:
		if (offset >= inode->size) {
			retval = -ENXIO;
			goto out;
		}
		break;
	case SEEK_HOLE:
		if (offset >= inode->size) {
			retval = -ENXIO;
			goto out;
		}
		offset = inode->size;
		break;
	}
	retval = -EINVAL;
	if (offset >= 0 || (file->mode & FMODE_UNSIGNED_OFFSET)) {
		if (offset != file->pos) {
			file->pos = offset;
			file->version = 0;
		}
		retval = offset;
	}
out:
	mutex_unlock(&inode->i_mutex);
	return retval;
}

loff_t vfs_llseek(filp *file, loff_t offset, int whence)
{
	if ((file->mode & FMODE_LSEEK) && file->ops->llseek)
		return file->ops->llseek(file, offset, whence);
	return no_llseek(file, offset, whence);
}

long syscall_lseek(unsigned int fd, long offset, unsigned int whence)
{
	fd_handle f = fd_get_light_pos(fd);
	if (!f.file())
		return -EBADF;
	loff_t retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		loff_t res = vfs_llseek(f.file(), offset, static_cast<int>(whence));
		retval = res;
		if (res != static_cast<loff_t>(static_cast<long>(res)))
			retval = -EOVERFLOW;
	}
	fdput_pos(f);
	return static_cast<long>(retval);
}

long syscall_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
		    user_ptr<loff_t> result, unsigned int whence)
{
	fd_handle f = fd_get_light_pos(fd);
	if (!f.file())
		return -EBADF;
	long retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		loff_t offset = static_cast<loff_t>((static_cast<u64>(offset_high) << 32) | offset_low);
		loff_t res = vfs_llseek(f.file(), offset, static_cast<int>(whence));
		retval = static_cast<long>(res);
		if (res >= 0) {
			retval = -EFAULT;
			if (!copy_to_user(result, &res, sizeof(res)))
				retval = 0;
		}
	}
	fdput_pos(f);
	return retval;
}

// --- Range checks -----------------------------------------------------

namespace {

// What rw_check_area returns for a count it accepts (it refuses one with
// the top bit set).
inline size_t rw_clamp_count(size_t count)
{
	return count > static_cast<size_t>(MAX_RW_COUNT) ? static_cast<size_t>(MAX_RW_COUNT) : count;
}

}  // namespace

int rw_check_area(int, filp *file, const loff_t *ppos, size_t count)
{
	if (static_cast<ssize_t>(count) < 0)
		return -EINVAL;
	loff_t pos = *ppos;
	if (pos < 0) {
		if (!(file->mode & FMODE_UNSIGNED_OFFSET))
			return -EINVAL;
		if (count >= static_cast<size_t>(-pos))
			return -EOVERFLOW;
	} else if (static_cast<loff_t>(pos + count) < 0) {
		if (!(file->mode & FMODE_UNSIGNED_OFFSET))
			return -EINVAL;
	}
	return static_cast<int>(rw_clamp_count(count));
}

namespace {

// The read of a file without a plain read: through its read_iter, on an
// iterator and an I/O block of its own. In place in read(2), whose frame
// then holds both: the call, its frame and a copy of the position were 16
// instructions of a socket's every read (a file with a plain read, the
// pipe's, pays 2 for the layout).
[[gnu::always_inline]] inline ssize_t read_iter_slot(filp *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	user_iovec iov = {buf, count};
	io_vector_iterator iter;
	iov_iter_init(&iter, 0, &iov, 1, count);
	kernel_io_block kiocb = {file, *pos, nullptr, nullptr, iocb_flags(file)};
	ssize_t ret = file->ops->read_iter(&kiocb, &iter);
	*pos = kiocb.ki_pos;
	return ret;
}

[[gnu::always_inline]] inline ssize_t read_through_iter(filp *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	if (!file->ops->read_iter)
		return -EINVAL;
	return read_iter_slot(file, buf, count, pos);
}

}  // namespace

namespace {

// A file's plain read, on a copy of the position: the call takes the
// copy's address, so that the caller's position, a local of read(2),
// stays out of memory on the other path, where the I/O block carries it
// (three loads and stores of a socket's every read; the plain read's
// copy costs what the caller's did).
[[gnu::always_inline]] inline ssize_t plain_read(filp *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	loff_t at = *pos;
	ssize_t ret = file->ops->read(file, buf, count, &at);
	*pos = at;
	return ret;
}

}  // namespace

// In place in read(2): a file with a plain read is called from it
// directly (the pipe ping-pong round trip).
ssize_t __vfs_read(filp *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	if (file->ops->read)
		return plain_read(file, buf, count, pos);
	return read_through_iter(file, buf, count, pos);
}

namespace {

// __vfs_read of a file whose mode has FMODE_CAN_READ: open sets that bit
// only for a file with a plain read or a read_iter, so a file without the
// first has the second, and its test (three instructions of every read of
// a socket) is left out.
[[gnu::always_inline]] inline ssize_t readable_file_read(filp *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	if (file->ops->read)
		return plain_read(file, buf, count, pos);
	return read_iter_slot(file, buf, count, pos);
}

}  // namespace

// Out of line, so that write(2) keeps no iterator in its frame: a file
// with a plain write is called from it directly (the pipe ping-pong round
// trip).
namespace {

// The write of a file without a plain write: through its write_iter, on an
// iterator and an I/O block of its own.
[[gnu::always_inline]] inline ssize_t write_iter_slot(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	user_iovec iov = {user_ptr<void>(buf.addr), count};
	io_vector_iterator iter;
	iov_iter_init(&iter, 1, &iov, 1, count);
	kernel_io_block kiocb = {file, *pos, nullptr, nullptr, iocb_flags(file)};
	ssize_t ret = file->ops->write_iter(&kiocb, &iter);
	if (ret > 0)
		*pos = kiocb.ki_pos;
	return ret;
}

}  // namespace

__attribute__((noinline)) ssize_t __vfs_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	if (file->ops->write)
		return file->ops->write(file, buf, count, pos);
	if (file->ops->write_iter)
		return write_iter_slot(file, buf, count, pos);
	return -EINVAL;
}

namespace {

// __vfs_write of a file whose mode has FMODE_CAN_WRITE and that has no
// plain write: open sets the bit only for a file with one or the other,
// so it has a write_iter, and neither slot is tested again (six
// instructions of every write to a socket). Out of line as __vfs_write.
__attribute__((noinline)) ssize_t writable_file_write_iter(filp *file, user_ptr<const char> buf, size_t count,
							   loff_t *pos)
{
	return write_iter_slot(file, buf, count, pos);
}

}  // namespace

namespace {

// Out of line, so that the read and write calls keep nothing for it.
void rw_notify_path(filp *file, u32 mask) { vfs_notify_path(&file->path, mask); }

// The bodies of vfs_read and vfs_write once the file's mode allows the
// call: the buffer, the count and the position checked, the file's own
// operation, the notification. Inline in read(2) and write(2), so that
// their common call passes through one frame before the file's operation
// (the pipe ping-pong round trip).
[[gnu::always_inline]] inline ssize_t read_allowed(filp *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	if (!access_ok(buf, count))
		return -EFAULT;
	int checked = rw_check_area(0, file, pos, count);
	if (checked < 0)
		return checked;
	count = static_cast<size_t>(checked);
	ssize_t ret = readable_file_read(file, buf, count, pos);
	// Only a read that moved bytes is an access: one at the end of the
	// file is not (the vectored reads report even an empty one).
	if (ret > 0 && vfs_notify_watched(file))
		rw_notify_path(file, FS_ACCESS);
	return ret;
}

// The write and its notification.
inline ssize_t write_call(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	ssize_t ret = file->ops->write ? file->ops->write(file, buf, count, pos)
				       : writable_file_write_iter(file, buf, count, pos);
	if (ret > 0 && vfs_notify_watched(file))
		rw_notify_path(file, FS_MODIFY);
	return ret;
}

// A regular file's write holds the superblock's write level: a freeze
// waits for it. Out of line, so that the write of every other file keeps
// nothing for it.
ssize_t write_call_regular(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	super_block *sb = file_inode(file)->sb;
	sb_start_write(sb);
	ssize_t ret = write_call(file, buf, count, pos);
	sb_end_write(sb);
	return ret;
}

// As read_allowed.
[[gnu::always_inline]] inline ssize_t write_allowed(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	if (!access_ok(buf, count))
		return -EFAULT;
	int checked = rw_check_area(1, file, pos, count);
	if (checked < 0)
		return checked;
	count = static_cast<size_t>(checked);
	if (S_ISREG(file_inode(file)->mode))
		return write_call_regular(file, buf, count, pos);
	return write_call(file, buf, count, pos);
}

// Both mode bits in one test; which one is missing picks the error.
inline int rw_mode_error(const filp *file, u32 open_bit, u32 can_bit)
{
	if ((file->mode & (open_bit | can_bit)) == (open_bit | can_bit))
		return 0;
	return !(file->mode & open_bit) ? -EBADF : -EINVAL;
}

}  // namespace

ssize_t vfs_read(filp *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	int error = rw_mode_error(file, FMODE_READ, FMODE_CAN_READ);
	return error ? error : read_allowed(file, buf, count, pos);
}

ssize_t vfs_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	int error = rw_mode_error(file, FMODE_WRITE, FMODE_CAN_WRITE);
	return error ? error : write_allowed(file, buf, count, pos);
}

ssize_t __kernel_write(filp *file, const char *buf, size_t count, loff_t *pos)
{
	if (!(file->mode & FMODE_CAN_WRITE))
		return -EINVAL;
	if (count > static_cast<size_t>(MAX_RW_COUNT))
		count = MAX_RW_COUNT;
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	ssize_t ret = __vfs_write(file, user_ptr<const char>(reinterpret_cast<uintptr_t>(buf)), count, pos);
	set_addr_limit(old);
	return ret;
}

ssize_t kernel_read(filp *file, loff_t offset, char *addr, unsigned long count)
{
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	loff_t pos = offset;
	ssize_t ret = vfs_read(file, user_ptr<char>(reinterpret_cast<uintptr_t>(addr)), count, &pos);
	set_addr_limit(old);
	return ret;
}

namespace {

// read(2) and write(2) on the open file: the call on a copy of its
// position, the new position when the call did not fail.
template <typename Buf, ssize_t (*call)(filp *, Buf, size_t, loff_t *)>
inline long rw_on_file(filp *file, Buf buf, size_t count)
{
	loff_t pos = file->pos;
	ssize_t ret = call(file, buf, count, &pos);
	if (ret >= 0)
		file->pos = pos;
	return ret;
}

// read(2) and write(2) on a descriptor. The common one (a table no other
// task shares, a file that asks for no position lock and has both of the
// call's mode bits, all in one test) is found without a call, needs no
// fdput_pos and goes straight to the call the mode allows; every other
// goes through fd_get_light_pos and the whole of vfs_read or vfs_write.
// The other case out of line: the common one then keeps no register for
// the descriptor handle.
template <typename Buf, ssize_t (*checked)(filp *, Buf, size_t, loff_t *)>
[[gnu::noinline]] long rw_on_fd_handle(unsigned int fd, Buf buf, size_t count)
{
	fd_handle f = fd_get_light_pos(fd);
	filp *file = f.file();
	if (!file)
		return -EBADF;
	long ret = rw_on_file<Buf, checked>(file, buf, count);
	fdput_pos(f);
	return ret;
}

template <typename Buf, u32 mode_bits, ssize_t (*allowed)(filp *, Buf, size_t, loff_t *),
	  ssize_t (*checked)(filp *, Buf, size_t, loff_t *)>
inline long rw_on_fd(unsigned int fd, Buf buf, size_t count)
{
	filp *file = fd_light_file_fast(fd);
	if (file && (file->mode & (FMODE_PATH | FMODE_ATOMIC_POS | mode_bits)) == mode_bits)
		return rw_on_file<Buf, allowed>(file, buf, count);
	return rw_on_fd_handle<Buf, checked>(fd, buf, count);
}

}  // namespace

long syscall_read(unsigned int fd, user_ptr<char> buf, size_t count)
{
	return rw_on_fd<user_ptr<char>, FMODE_READ | FMODE_CAN_READ, read_allowed, vfs_read>(fd, buf, count);
}

long syscall_write(unsigned int fd, user_ptr<const char> buf, size_t count)
{
	return rw_on_fd<user_ptr<const char>, FMODE_WRITE | FMODE_CAN_WRITE, write_allowed, vfs_write>(fd, buf,
												      count);
}

namespace {

loff_t pos_from_halves(u32 low, u32 high) { return static_cast<loff_t>((static_cast<u64>(high) << 32) | low); }

}  // namespace

long syscall_pread64(unsigned int fd, user_ptr<char> buf, size_t count, long, u32 pos_low, u32 pos_high)
{
	loff_t pos = pos_from_halves(pos_low, pos_high);
	if (pos < 0)
		return -EINVAL;
	fd_handle f = __fdget(fd);
	if (!f.file())
		return -EBADF;
	ssize_t ret = -ESPIPE;
	if (f.file()->mode & FMODE_PREAD)
		ret = vfs_read(f.file(), buf, count, &pos);
	fdput(f);
	return ret;
}

long syscall_pwrite64(unsigned int fd, user_ptr<const char> buf, size_t count, long, u32 pos_low,
		      u32 pos_high)
{
	loff_t pos = pos_from_halves(pos_low, pos_high);
	if (pos < 0)
		return -EINVAL;
	fd_handle f = __fdget(fd);
	if (!f.file())
		return -EBADF;
	ssize_t ret = -ESPIPE;
	if (f.file()->mode & FMODE_PWRITE)
		ret = vfs_write(f.file(), buf, count, &pos);
	fdput(f);
	return ret;
}

// --- Vectors ----------------------------------------------------------

ssize_t iovec_copy_from_user_checked(int type, user_ptr<const user_iovec> uvector,
				     unsigned long nr_segs, unsigned long fast_segs,
				     user_iovec *fast_pointer, user_iovec **ret_pointer)
{
	user_iovec *iov = fast_pointer;
	ssize_t ret = 0;
	if (nr_segs == 0)
		goto out;
	if (nr_segs > static_cast<unsigned long>(UIO_MAXIOV)) {
		ret = -EINVAL;
		goto out;
	}
	if (nr_segs > fast_segs) {
		iov = static_cast<user_iovec *>(kmalloc(nr_segs * sizeof(user_iovec), GFP_KERNEL));
		if (!iov) {
			ret = -ENOMEM;
			goto out;
		}
	}
	if (copy_from_user(iov, uvector, nr_segs * sizeof(user_iovec))) {
		ret = -EFAULT;
		goto out;
	}
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		ssize_t len = static_cast<ssize_t>(iov[seg].iov_len);
		if (len < 0) {
			ret = -EINVAL;
			goto out;
		}
		if (type >= 0 && !access_ok(iov[seg].iov_base, static_cast<unsigned long>(len))) {
			ret = -EFAULT;
			goto out;
		}
		if (len > static_cast<ssize_t>(MAX_RW_COUNT) - ret) {
			len = static_cast<ssize_t>(MAX_RW_COUNT) - ret;
			iov[seg].iov_len = static_cast<size_t>(len);
		}
		ret += len;
	}
out:
	*ret_pointer = iov;
	return ret;
}

// The iterator library's form of the same (its iovec has this layout).
ssize_t iovec_copy_from_user_checked(int direction, user_ptr<const iovec> uvector, unsigned long nr_segs,
				     unsigned long fast_segs, iovec *fast_pointer, iovec **result)
{
	return iovec_copy_from_user_checked(direction, user_ptr<const user_iovec>(uvector.addr), nr_segs, fast_segs,
					    reinterpret_cast<user_iovec *>(fast_pointer),
					    reinterpret_cast<user_iovec **>(result));
}

unsigned long iov_shorten(user_iovec *iov, unsigned long nr_segs, size_t to)
{
	unsigned long seg = 0;
	size_t len = 0;
	while (seg < nr_segs) {
		seg++;
		if (len + iov->iov_len >= to) {
			iov->iov_len = to - len;
			break;
		}
		len += iov->iov_len;
		iov++;
	}
	return seg;
}

namespace {

ssize_t rw_vector_common(int type, filp *file, user_ptr<const user_iovec> uvector, unsigned long nr_segs,
			 loff_t *pos)
{
	user_iovec iovstack[UIO_FASTIOV];
	user_iovec *iov = iovstack;
	ssize_t ret = iovec_copy_from_user_checked(type, uvector, nr_segs, UIO_FASTIOV, iovstack, &iov);
	size_t tot_len = static_cast<size_t>(ret);
	bool regular = S_ISREG(file_inode(file)->mode);
	if (ret <= 0)
		goto out;
	ret = rw_check_area(type, file, pos, tot_len);
	if (ret < 0)
		goto out;
	if (type == 1 && regular)
		sb_start_write(file_inode(file)->sb);
	if (type == 0 ? file->ops->read_iter != nullptr : file->ops->write_iter != nullptr) {
		io_vector_iterator iter;
		iov_iter_init(&iter, type, iov, nr_segs, tot_len);
		kernel_io_block kiocb = {file, *pos, nullptr, nullptr, iocb_flags(file)};
		ret = type == 0 ? file->ops->read_iter(&kiocb, &iter) : file->ops->write_iter(&kiocb, &iter);
		*pos = kiocb.ki_pos;
	} else {
		ret = 0;
		for (unsigned long seg = 0; seg < nr_segs; seg++) {
			size_t len = iov[seg].iov_len;
			ssize_t nr = type == 0
					     ? file->ops->read(file, iov[seg].iov_base.cast<char>(), len, pos)
					     : file->ops->write(file, iov[seg].iov_base.cast<const char>(), len, pos);
			if (nr < 0) {
				if (!ret)
					ret = nr;
				break;
			}
			ret += nr;
			if (static_cast<size_t>(nr) != len)
				break;
		}
	}
	if (type == 1 && regular)
		sb_end_write(file_inode(file)->sb);
out:
	if (iov != iovstack)
		kfree(iov);
	return ret;
}

}  // namespace

ssize_t vfs_readv(filp *file, user_ptr<const user_iovec> vec, unsigned long vlen, loff_t *pos)
{
	if (!(file->mode & FMODE_READ))
		return -EBADF;
	if (!(file->mode & FMODE_CAN_READ))
		return -EINVAL;
	ssize_t ret = rw_vector_common(0, file, vec, vlen, pos);
	if (ret >= 0)
		vfs_notify_access(file);
	return ret;
}

ssize_t vfs_writev(filp *file, user_ptr<const user_iovec> vec, unsigned long vlen, loff_t *pos)
{
	if (!(file->mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->mode & FMODE_CAN_WRITE))
		return -EINVAL;
	ssize_t ret = rw_vector_common(1, file, vec, vlen, pos);
	if (ret > 0)
		vfs_notify_modify(file);
	return ret;
}

namespace {

long file_position_vector(int type, unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen)
{
	fd_handle f = fd_get_light_pos(static_cast<unsigned int>(fd));
	if (!f.file())
		return -EBADF;
	loff_t pos = f.file()->pos;
	ssize_t ret = type == 0 ? vfs_readv(f.file(), vec, vlen, &pos) : vfs_writev(f.file(), vec, vlen, &pos);
	if (ret >= 0)
		f.file()->pos = pos;
	fdput_pos(f);
	return ret;
}

}  // namespace

long syscall_readv(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen)
{
	return file_position_vector(0, fd, vec, vlen);
}

long syscall_writev(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen)
{
	return file_position_vector(1, fd, vec, vlen);
}

namespace {

long positional_vector(int type, unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen,
		       unsigned long pos_low, unsigned long pos_high)
{
	loff_t pos = pos_from_halves(static_cast<u32>(pos_low), static_cast<u32>(pos_high));
	if (pos < 0)
		return -EINVAL;
	fd_handle f = __fdget(static_cast<unsigned int>(fd));
	if (!f.file())
		return -EBADF;
	ssize_t ret = -ESPIPE;
	if (f.file()->mode & (type == 0 ? FMODE_PREAD : FMODE_PWRITE))
		ret = type == 0 ? vfs_readv(f.file(), vec, vlen, &pos) : vfs_writev(f.file(), vec, vlen, &pos);
	fdput(f);
	return ret;
}

}  // namespace

long syscall_preadv(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen,
		    unsigned long pos_low, unsigned long pos_high)
{
	return positional_vector(0, fd, vec, vlen, pos_low, pos_high);
}

long syscall_pwritev(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen,
		     unsigned long pos_low, unsigned long pos_high)
{
	return positional_vector(1, fd, vec, vlen, pos_low, pos_high);
}

// --- Iterator forms ----------------------------------------

ssize_t vfs_iter_read(filp *file, io_vector_iterator *iter, loff_t *pos)
{
	if (!file->ops->read_iter)
		return -EINVAL;
	kernel_io_block kiocb = {file, *pos, nullptr, nullptr, 0};
	ssize_t ret = file->ops->read_iter(&kiocb, iter);
	if (ret > 0)
		*pos = kiocb.ki_pos;
	return ret;
}

ssize_t vfs_iter_write(filp *file, io_vector_iterator *iter, loff_t *pos)
{
	if (!file->ops->write_iter)
		return -EINVAL;
	iter->type |= WRITE;
	kernel_io_block kiocb = {file, *pos, nullptr, nullptr, iocb_flags(file)};
	ssize_t ret = file->ops->write_iter(&kiocb, iter);
	if (ret > 0)
		*pos = kiocb.ki_pos;
	return ret;
}

}  // namespace quarn
