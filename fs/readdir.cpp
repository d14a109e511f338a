// Directory reading: iterate_dir hands a directory context to the file's
// iterate operation, whose emitter formats each entry into the caller's
// buffer in one of the three o32 record layouts (readdir's one entry,
// getdents and getdents64).
#include "errno.h"
#include "internal.h"
#include "string.h"
#include "syscalls.h"

namespace quarn {

int iterate_dir(filp *file, dir_walk_context *ctx)
{
	inode_cache *inode = file_inode(file);
	if (!file->ops->iterate)
		return -ENOTDIR;
	int res = mutex_lock_killable(&inode->i_mutex);
	if (res)
		return res;
	res = -ENOENT;
	if (!(inode->flags & IFLAG_DEAD)) {
		ctx->pos = file->pos;
		res = file->ops->iterate(file, ctx);
		file->pos = ctx->pos;
		if (!(file->mode & FMODE_NONOTIFY))
			vfs_notify_path(&file->path, FS_ACCESS);
		if (!(file->flags & O_NOATIME))
			touch_atime(&file->path);
	}
	mutex_unlock(&inode->i_mutex);
	return res;
}

namespace {

// The three records of the o32 ABI (names follow the fixed part).
constexpr unsigned int OLD_NAME_OFFSET = 10;  // ino 4, offset 4, name length 2
constexpr unsigned int DIRENT_NAME_OFFSET = 10;	 // ino 4, next offset 4, record length 2
constexpr unsigned int DIRENT64_NAME_OFFSET = 19;  // ino 8, next offset 8, length 2, type 1
constexpr unsigned int DIRENT_OFF_OFFSET = 4;
constexpr unsigned int DIRENT64_OFF_OFFSET = 8;

// A record is built here and copied in one piece; longer names than the
// file systems here produce are written field by field.
constexpr unsigned int RECORD_BUFFER = 288;

void store_u16(u8 *p, u16 v) { memcpy(p, &v, sizeof(v)); }
void store_u32(u8 *p, u32 v) { memcpy(p, &v, sizeof(v)); }
void store_u64(u8 *p, u64 v) { memcpy(p, &v, sizeof(v)); }

// Copies a record whose fixed part is in head (head_len bytes), then the
// name, a zero, zeros up to tail_at and the type byte at tail_at when
// with_type; 0 or -EFAULT.
int put_record(user_ptr<u8> to, u8 *head, unsigned int head_len, const char *name, unsigned int len,
	       unsigned int reclen, int type, bool with_type)
{
	if (reclen <= RECORD_BUFFER) {
		memcpy(head + head_len, name, len);
		memset(head + head_len + len, 0, reclen - head_len - len);
		if (with_type)
			head[reclen - 1] = static_cast<u8>(type);
		return copy_to_user(to, head, reclen) ? -EFAULT : 0;
	}
	u8 zeros[8] = {};
	unsigned int pad = reclen - head_len - len - (with_type ? 1 : 0);
	if (copy_to_user(to, head, head_len) || copy_to_user(to + head_len, name, len))
		return -EFAULT;
	for (unsigned int done = 0; done < pad; done += sizeof(zeros)) {
		unsigned int n = pad - done < sizeof(zeros) ? pad - done : sizeof(zeros);
		if (copy_to_user(to + head_len + len + done, zeros, n))
			return -EFAULT;
	}
	if (with_type && put_user<u8>(static_cast<u8>(type), to + (reclen - 1)))
		return -EFAULT;
	return 0;
}

// --- readdir: one entry per call ------------------------------------------

struct readdir_state {
	dir_walk_context ctx;
	user_ptr<u8> dirent;
	int result;
};

int dirent_fill_old(dir_walk_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int)
{
	auto *buf = container_of(ctx, &readdir_state::ctx);
	if (buf->result)
		return -EINVAL;
	if (ino > 0xffffffffu) {
		buf->result = -EOVERFLOW;
		return -EOVERFLOW;
	}
	buf->result++;
	unsigned int len = static_cast<unsigned int>(namlen);
	u8 rec[RECORD_BUFFER];
	store_u32(rec, static_cast<u32>(ino));
	store_u32(rec + 4, static_cast<u32>(offset));
	store_u16(rec + 8, static_cast<u16>(len));
	if (put_record(buf->dirent, rec, OLD_NAME_OFFSET, name, len, OLD_NAME_OFFSET + len + 1, 0, false)) {
		buf->result = -EFAULT;
		return -EFAULT;
	}
	return 0;
}

// --- getdents and getdents64 ------------------------------------------------

struct getdents_state {
	dir_walk_context ctx;
	user_ptr<u8> current;
	user_ptr<u8> previous;  // null before the first record
	unsigned int count;	// space left
	int error;
};

// The resume position stored into a written record: 0 or -EFAULT.
int store_next_offset(user_ptr<u8> rec, loff_t offset, bool wide)
{
	if (wide)
		return put_user<u64>(static_cast<u64>(offset), (rec + DIRENT64_OFF_OFFSET).cast<u64>());
	return put_user<u32>(static_cast<u32>(offset), (rec + DIRENT_OFF_OFFSET).cast<u32>());
}

// Stores this entry's offset into the previous record (where a read
// resumes after it), then writes the record whose fixed part is in rec:
// 0, or -EFAULT recorded.
int getdents_emit(getdents_state *buf, loff_t offset, bool wide, u8 *rec, const char *name, unsigned int len,
		  unsigned int reclen, unsigned int type)
{
	int fault = 0;
	if (!buf->previous.is_null())
		fault = store_next_offset(buf->previous, offset, wide);
	if (!fault)
		fault = wide ? put_record(buf->current, rec, DIRENT64_NAME_OFFSET, name, len, reclen, 0, false)
			     : put_record(buf->current, rec, DIRENT_NAME_OFFSET, name, len, reclen,
					  static_cast<int>(type), true);
	if (fault) {
		buf->error = -EFAULT;
		return -EFAULT;
	}
	buf->previous = buf->current;
	buf->current = buf->current + reclen;
	buf->count -= reclen;
	return 0;
}

int dirent_fill(dir_walk_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int type)
{
	auto *buf = container_of(ctx, &getdents_state::ctx);
	unsigned int len = static_cast<unsigned int>(namlen);
	unsigned int reclen = (len + DIRENT_NAME_OFFSET + 2 + 3) & ~3u;
	buf->error = -EINVAL;  // what is reported if this entry does not fit
	if (reclen > buf->count)
		return -EINVAL;
	if (ino > 0xffffffffu) {
		buf->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	u8 rec[RECORD_BUFFER];
	store_u32(rec, static_cast<u32>(ino));
	store_u32(rec + DIRENT_OFF_OFFSET, 0);
	store_u16(rec + 8, static_cast<u16>(reclen));
	return getdents_emit(buf, offset, false, rec, name, len, reclen, type);
}

int dirent_fill64(dir_walk_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int type)
{
	auto *buf = container_of(ctx, &getdents_state::ctx);
	unsigned int len = static_cast<unsigned int>(namlen);
	unsigned int reclen = (len + DIRENT64_NAME_OFFSET + 1 + 7) & ~7u;
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	u8 rec[RECORD_BUFFER];
	store_u64(rec, ino);
	store_u64(rec + DIRENT64_OFF_OFFSET, 0);
	store_u16(rec + 16, static_cast<u16>(reclen));
	rec[18] = static_cast<u8>(type);
	return getdents_emit(buf, offset, true, rec, name, len, reclen, type);
}

long getdents_common(unsigned int fd, user_ptr<u8> dirent, unsigned int count, bool wide)
{
	if (!access_ok(dirent, count))
		return -EFAULT;
	fd_handle f = fd_get_light_pos(fd);
	if (!f.file())
		return -EBADF;
	getdents_state buf = {};
	buf.ctx.emit = wide ? dirent_fill64 : dirent_fill;
	buf.current = dirent;
	buf.count = count;
	long error = iterate_dir(f.file(), &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (!buf.previous.is_null()) {
		int fault = store_next_offset(buf.previous, buf.ctx.pos, wide);
		error = fault ? -EFAULT : static_cast<long>(count - buf.count);
	}
	fdput_pos(f);
	return error;
}

}  // namespace

long syscall_readdir(unsigned int fd, user_ptr<void> dirent, unsigned int)
{
	fd_handle f = fd_get_light_pos(fd);
	if (!f.file())
		return -EBADF;
	readdir_state buf = {};
	buf.ctx.emit = dirent_fill_old;
	buf.dirent = dirent.cast<u8>();
	long error = iterate_dir(f.file(), &buf.ctx);
	if (buf.result)
		error = buf.result;
	fdput_pos(f);
	return error;
}

long syscall_getdents(unsigned int fd, user_ptr<void> dirent, unsigned int count)
{
	return getdents_common(fd, dirent.cast<u8>(), count, false);
}

long syscall_getdents64(unsigned int fd, user_ptr<void> dirent, unsigned int count)
{
	return getdents_common(fd, dirent.cast<u8>(), count, true);
}

}  // namespace quarn
