// ioctl: the commands every open file takes (close-on-exec, non-blocking
// and asynchronous modes, queue size, freeze and thaw, the extent map,
// the block size), those of regular files (block mapping, bytes left,
// space reservation), then the file's own ioctl; and the helpers with
// which file systems answer the extent-map query.
#include "capability.h"
#include "errno.h"
#include "internal.h"
#include "pagemap.h"
#include "sched.h"
#include "syscalls.h"
#include "task.h"

namespace quarn {

namespace {

// Routes an ioctl from a descriptor to its handler and helps file systems answer extent-map
// queries. syscall_ioctl pins the file and calls vfs_ioctl_dispatch, which tries the generic
// commands first, then those of regular files, and last the file's own ioctl operation. For an
// extent map, ioctl_fiemap passes a fiemap_fill_state to the inode's fiemap operation;
// fiemap_check_flags and fiemap_fill_next_extent update that state, and ioctl_fiemap copies its
// flags and count back to user space.
constexpr unsigned int FIOCLEX = 0x6601;
constexpr unsigned int FIONCLEX = 0x6602;
constexpr unsigned int FIONBIO = 0x667e;
constexpr unsigned int FIOASYNC = 0x667d;
constexpr unsigned int FIOQSIZE = 0x667f;
constexpr unsigned int FIFREEZE = 0xc0045877;
constexpr unsigned int FITHAW = 0xc0045878;
constexpr unsigned int FS_IOC_FIEMAP = 0xc020660b;
constexpr unsigned int FIGETBSZ = 0x20000002;
constexpr unsigned int FIBMAP = 0x20000001;
constexpr unsigned int FIONREAD = 0x467f;
constexpr unsigned int FS_IOC_RESVSP = 0x80305828;
constexpr unsigned int FS_IOC_RESVSP64 = 0x8030582a;

// The largest extent count whose array still fits in 32 bits.
constexpr u32 FIEMAP_MAX_EXTENTS = 0xffffffffu / sizeof(fiemap_extent);
static_assert(FIEMAP_MAX_EXTENTS == 76695844);

// The space-reservation record of FS_IOC_RESVSP.
struct space_reservation {
	// file_reserve_space reads only whence, start and len; the other fields may hold any value.
	s16 type;
	s16 whence;
	u32 pad;
	s64 start;
	s64 len;
	s32 sysid;
	u32 pid;
	s32 reserved[4];
};
// Two 16-bit fields and the 32-bit pad put start at byte 8. User space fills this record, so its
// layout must not change.
static_assert(sizeof(space_reservation) == 48 && offsetof(space_reservation, start) == 8);

long file_slot_ioctl(filp *file, unsigned int cmd, unsigned long arg)
{
	if (!file->ops->ioctl)
		return -ENOTTY;
	long error = file->ops->ioctl(file, cmd, arg);
	// -ENOIOCTLCMD is a kernel-internal code, so callers see -ENOTTY, the same answer as for a
	// file without an ioctl operation.
	return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

long ioctl_fionbio(filp *file, unsigned long arg)
{
	int on;
	if (get_user(on, user_ptr<int>(arg)))
		return -EFAULT;
	if (on)
		file->flags |= O_NONBLOCK;
	else
		file->flags &= ~static_cast<unsigned int>(O_NONBLOCK);
	return 0;
}

long ioctl_fioasync(unsigned int fd, filp *file, unsigned long arg)
{
	int on;
	if (get_user(on, user_ptr<int>(arg)))
		return -EFAULT;
	unsigned int flag = on ? FASYNC : 0;
	long error = 0;
	// The operation runs only when the mode would change, so a repeated request succeeds without
	// registering twice, even on a file that has no fasync. This function does not write FASYNC
	// into file->flags itself.
	if ((flag ^ file->flags) & FASYNC) {
		if (!file->ops->fasync)
			return -ENOTTY;
		error = file->ops->fasync(static_cast<int>(fd), file, on != 0);
	}
	return error < 0 ? error : 0;
}

long ioctl_freeze(filp *file)
{
	super_block *sb = file_inode(file)->sb;
	if (!vfs_capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!sb->s_op->freeze_super && !sb->s_op->fs_freeze)
		return -EOPNOTSUPP;
	// A file system's own freeze_super replaces the generic freeze entirely; one that offers only
	// fs_freeze goes through the generic function.
	if (sb->s_op->freeze_super)
		return sb->s_op->freeze_super(sb);
	return freeze_super(sb);
}

long ioctl_thaw(filp *file)
{
	super_block *sb = file_inode(file)->sb;
	if (!vfs_capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (sb->s_op->thaw_super)
		return sb->s_op->thaw_super(sb);
	return thaw_super(sb);
}

long ioctl_fiemap(filp *file, unsigned long arg)
{
	inode_cache *inode = file_inode(file);
	super_block *sb = inode->sb;
	user_ptr<fiemap_header> ufiemap(arg);
	if (!inode->ops->fiemap)
		return -EOPNOTSUPP;
	fiemap_header fm;
	if (copy_from_user(&fm, ufiemap, sizeof(fm)))
		return -EFAULT;
	// With 56-byte extents, 76695844 of them take 4294967264 bytes, just under 2^32; one more
	// would not fit.
	if (fm.extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	if (fm.length == 0)
		return -EINVAL;
	u64 maxbytes = static_cast<u64>(sb->s_maxbytes);
	if (fm.start > maxbytes)
		return -EFBIG;
	u64 len = fm.length;
	// Clips the range at the largest file offset. Comparing by subtraction avoids overflow in
	// start + length, which callers may set to the maximum value. With maxbytes 1000, start 900
	// and length 200, 800 < 900 holds and len becomes 100.
	if (len > maxbytes || maxbytes - len < fm.start)
		len = maxbytes - fm.start;
	fiemap_fill_state info = {};
	info.flags = fm.flags;
	info.extents_max = fm.extent_count;
	info.extents = user_ptr<fiemap_extent>(arg + sizeof(fiemap_header));
	// The extent array follows the header directly in user memory. A count of zero asks only for
	// the number of extents, so there is no array to check.
	if (fm.extent_count && !access_ok(info.extents, fm.extent_count * sizeof(fiemap_extent)))
		return -EFAULT;
	if (fm.flags & FIEMAP_FLAG_SYNC)
		filemap_write_and_wait(inode->mapping);
	long error = inode->ops->fiemap(inode, &info, fm.start, len);
	// Copied back even when the operation failed: after -EBADR the flags hold the rejected bits
	// that fiemap_check_flags left there.
	fm.flags = info.flags;
	fm.mapped_extents = info.extents_mapped;
	if (copy_to_user(ufiemap, &fm, sizeof(fm)))
		error = -EFAULT;
	return error;
}

long ioctl_fibmap(filp *file, unsigned long arg)
{
	address_space *mapping = file->mapping;
	if (!mapping->a_ops || !mapping->a_ops->bmap)
		return -EINVAL;
	if (!vfs_capable(CAP_SYS_RAWIO))
		return -EPERM;
	u32 block;
	user_ptr<u32> p(arg);
	if (get_user(block, p))
		return -EFAULT;
	return put_user<u32>(static_cast<u32>(bmap(mapping->host, block)), p) ? -EFAULT : 0;
}

long regular_file_ioctl(unsigned int, filp *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(file, arg);
	case FIONREAD: {
		// Goes negative when the position lies beyond the end of the file.
		loff_t left = file_inode(file)->size - file->pos;
		return put_user<s32>(static_cast<s32>(left), user_ptr<s32>(arg)) ? -EFAULT : 0;
	}
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		return file_reserve_space(file, user_ptr<const void>(arg));
	default:
		return file_slot_ioctl(file, cmd, arg);
	}
}

}  // namespace

// Generic commands are matched before the file's own operation, so a driver cannot redefine them.
// FIBMAP, FIONREAD and the reservation commands are special only for regular files; on other types
// they fall through to the file's ioctl.
long vfs_ioctl_dispatch(filp *file, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	inode_cache *inode = file_inode(file);
	switch (cmd) {
	case FIOCLEX:
		fd_set_close_on_exec(fd, true);
		return 0;
	case FIONCLEX:
		fd_set_close_on_exec(fd, false);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(file, arg);
	case FIOASYNC:
		return ioctl_fioasync(fd, file, arg);
	case FIOQSIZE:
		if (!S_ISDIR(inode->mode) && !S_ISREG(inode->mode) && !S_ISLNK(inode->mode))
			return -ENOTTY;
		return put_user<s64>(inode_get_bytes(inode), user_ptr<s64>(arg)) ? -EFAULT : 0;
	case FIFREEZE:
		return ioctl_freeze(file);
	case FITHAW:
		return ioctl_thaw(file);
	case FS_IOC_FIEMAP:
		return ioctl_fiemap(file, arg);
	case FIGETBSZ:
		return put_user<s32>(static_cast<s32>(inode->sb->s_blocksize), user_ptr<s32>(arg)) ? -EFAULT : 0;
	default:
		if (S_ISREG(inode->mode))
			return regular_file_ioctl(fd, file, cmd, arg);
		return file_slot_ioctl(file, cmd, arg);
	}
}

long syscall_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	// The reference is held until fdput, so a concurrent close of fd cannot free the file during
	// the command.
	fd_handle f = __fdget(fd);
	if (!f.file())
		return -EBADF;
	long error = vfs_ioctl_dispatch(f.file(), fd, cmd, arg);
	fdput(f);
	return error;
}

long file_reserve_space(filp *file, user_ptr<const void> record)
{
	space_reservation sr;
	if (copy_from_user(&sr, record, sizeof(sr)))
		return -EFAULT;
	switch (sr.whence) {
	case SEEK_SET:
		break;
	case SEEK_CUR:
		// Turns start into an absolute offset. With SEEK_END, a size of 1000 and a start of -100,
		// the reservation begins at 900.
		sr.start += file->pos;
		break;
	case SEEK_END:
		sr.start += file_inode(file)->size;
		break;
	default:
		return -EINVAL;
	}
	// KEEP_SIZE reserves blocks without moving the end of the file, even when the range passes it.
	return vfs_fallocate(file, FALLOC_FL_KEEP_SIZE, sr.start, sr.len);
}

// --- Extent maps ------------------------------------------------------------------

int fiemap_check_flags(fiemap_fill_state *info, u32 supported)
{
	// A flag passes only if it is in both FIEMAP_FLAGS_COMPAT and supported. The offending bits
	// replace info->flags so that the caller can learn which ones were refused.
	u32 incompatible = info->flags & ~(FIEMAP_FLAGS_COMPAT & supported);
	if (incompatible) {
		info->flags = incompatible;
		return -EBADR;
	}
	return 0;
}

// Returns 0 to go on, 1 when the walk should stop (array full or last extent), or -EFAULT. Callers
// must treat 1 as success.
int fiemap_fill_next_extent(fiemap_fill_state *info, u64 logical, u64 physical, u64 len, u32 flags)
{
	// Counting mode: nothing is copied, so the array can never fill up and only the last extent
	// stops the walk.
	if (info->extents_max == 0) {
		info->extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (info->extents_mapped >= info->extents_max)
		return 1;
	// The specific flags imply more general ones, which lets a reader that knows only the general
	// flag still handle the extent properly.
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;
	fiemap_extent extent = {};
	extent.fe_logical = logical;
	extent.fe_physical = physical;
	extent.fe_length = len;
	extent.fe_flags = flags;
	if (copy_to_user(info->extents + info->extents_mapped, &extent, sizeof(extent)))
		return -EFAULT;
	// Counted only after a successful copy, so extents_mapped never includes an entry that user
	// space did not receive.
	info->extents_mapped++;
	if (info->extents_mapped == info->extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

// Walks the range through get_block and reports each run one step late, because only the next
// lookup shows whether it was the last. The caller must hold i_mutex; generic_block_fiemap takes
// it.
int __generic_block_fiemap(inode_cache *inode, fiemap_fill_state *info, loff_t start, loff_t len,
			   fiemap_get_block_fn get_block)
{
	int ret = fiemap_check_flags(info, FIEMAP_FLAG_SYNC);
	if (ret)
		return ret;
	unsigned int bits = inode->blkbits;
	loff_t isize = inode->size;
	bool whole_file = false;
	if (len >= isize) {
		whole_file = true;
		len = isize;
	}
	// At least one block is examined. With 4096-byte blocks, a len of 100, or the 0 of an empty
	// file, becomes 4096.
	if ((len >> bits) == 0)
		len = 1LL << bits;
	u64 block = static_cast<u64>(start) >> bits;
	u64 last_block = static_cast<u64>(start + len - 1) >> bits;
	bool past_eof = false;
	// The extent being gathered: a run of mapped blocks (length 0: none).
	u64 logical = 0, physical = 0, size = 0;
	for (;;) {
		fiemap_block_run run = {};
		run.size = static_cast<u64>(len);
		ret = get_block(inode, block, &run, 0);
		if (ret)
			break;
		if (!run.mapped) {
			// A hole ends the extent gathered so far.
			block++;
			if (!past_eof && static_cast<loff_t>(block << bits) >= isize)
				past_eof = true;
			// Example: 4096-byte blocks, size 10000, one mapped run of 12288 bytes. The run sets
			// past_eof and moves block to 3; the hole found there then emits the run with
			// FIEMAP_EXTENT_LAST.
			if (size) {
				u32 flags = FIEMAP_EXTENT_MERGED | (past_eof ? FIEMAP_EXTENT_LAST : 0);
				ret = fiemap_fill_next_extent(info, logical, physical, size, flags);
				size = 0;
			}
			if (block > last_block || past_eof || ret)
				break;
		} else {
			if (block > last_block && !whole_file) {
				// A run past the range ends the walk with the gathered extent.
				ret = fiemap_fill_next_extent(info, logical, physical, size, FIEMAP_EXTENT_MERGED);
				break;
			}
			if (size) {
				ret = fiemap_fill_next_extent(info, logical, physical, size, FIEMAP_EXTENT_MERGED);
				if (ret)
					break;
			}
			// The previous run has been reported, so this one takes its place and waits for the
			// next lookup.
			logical = block << bits;
			physical = run.blocknr << bits;
			size = run.size;
			block += size >> bits;
			if (!past_eof && static_cast<loff_t>(logical + size) >= isize)
				past_eof = true;
		}
		cond_resched();
		if (fatal_signal_pending(get_current())) {
			ret = -EINTR;
			break;
		}
	}
	// 1 only means that the helper asked to stop.
	return ret == 1 ? 0 : ret;
}

int generic_block_fiemap(inode_cache *inode, fiemap_fill_state *info, loff_t start, loff_t len,
			 fiemap_get_block_fn get_block)
{
	mutex_lock(&inode->i_mutex);
	int ret = __generic_block_fiemap(inode, info, start, len, get_block);
	mutex_unlock(&inode->i_mutex);
	return ret;
}

}  // namespace quarn
