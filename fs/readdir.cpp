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

// A record is built here and copied in one piece; longer names than the
// file systems here produce are written field by field.
constexpr unsigned int RECORD_BUFFER = 288;

void store_u16(u8 *p, u16 v) { memcpy(p, &v, sizeof(v)); }
void store_u32(u8 *p, u32 v) { memcpy(p, &v, sizeof(v)); }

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

// Records are built in a staging buffer of the call's and copied out
// when it fills up and at the end, so that each entry costs one build and
// a share of one copy. The last record staged stays there until the next
// entry (or the end) gives its resume offset.

constexpr unsigned int STAGE_SIZE = 512;  // more than the longest record (280 bytes)

struct getdents_state {
	dir_walk_context ctx;
	user_ptr<u8> current;  // where the staged records go
	unsigned int count;    // space left, staged records counted
	unsigned int staged;   // bytes staged
	unsigned int last;     // offset of the last staged record
	int error;
	bool wide;
	alignas(8) union {
		u32 words[STAGE_SIZE / 4];
		u8 bytes[STAGE_SIZE];
	} stage;
};

// The resume position stored into the last staged record.
void stage_next_offset(getdents_state *buf, loff_t offset)
{
	u32 *w = buf->stage.words + buf->last / 4;
	if (buf->wide) {
		w[2] = static_cast<u32>(offset);
		w[3] = static_cast<u32>(static_cast<u64>(offset) >> 32);
	} else {
		w[1] = static_cast<u32>(offset);
	}
}

int stage_flush(getdents_state *buf)
{
	if (copy_to_user(buf->current, buf->stage.bytes, buf->staged))
		return -EFAULT;
	buf->current = buf->current + buf->staged;
	buf->staged = 0;
	return 0;
}

void copy_name_bytes(u8 *to, const char *name, unsigned int len)
{
	if (len > 16) {
		memcpy(to, name, len);
		return;
	}
	for (unsigned int i = 0; i < len; i++)
		to[i] = static_cast<u8>(name[i]);
}

// Gives the previous record this entry's offset (where a read resumes
// after it) and makes room for a record of reclen bytes: the words of the
// new record, or null with the error recorded.
u32 *stage_reserve(getdents_state *buf, loff_t offset, unsigned int reclen)
{
	if (buf->staged) {
		stage_next_offset(buf, offset);
		if (buf->staged + reclen > STAGE_SIZE && stage_flush(buf)) {
			buf->error = -EFAULT;
			return nullptr;
		}
	}
	buf->last = buf->staged;
	buf->staged += reclen;
	buf->count -= reclen;
	return buf->stage.words + buf->last / 4;
}

int dirent_fill(dir_walk_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int type)
{
	auto *buf = container_of(ctx, &getdents_state::ctx);
	unsigned int len = static_cast<unsigned int>(namlen);
	unsigned int reclen = (len + DIRENT_NAME_OFFSET + 2 + 3) & ~3u;
	buf->error = -EINVAL;  // what is reported if this entry does not fit
	if (reclen > buf->count || reclen > STAGE_SIZE)
		return -EINVAL;
	if (ino > 0xffffffffu) {
		buf->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	u32 *w = stage_reserve(buf, offset, reclen);
	if (!w)
		return -EFAULT;
	// The last word first: it pads with zeros and ends with the type.
	w[reclen / 4 - 1] = static_cast<u32>(type) << 24;
	w[0] = static_cast<u32>(ino);
	w[1] = 0;
	w[2] = reclen;	// the record length, then the name from byte 10
	u8 *b = reinterpret_cast<u8 *>(w);
	copy_name_bytes(b + DIRENT_NAME_OFFSET, name, len);
	b[DIRENT_NAME_OFFSET + len] = 0;
	return 0;
}

int dirent_fill64(dir_walk_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int type)
{
	auto *buf = container_of(ctx, &getdents_state::ctx);
	unsigned int len = static_cast<unsigned int>(namlen);
	unsigned int reclen = (len + DIRENT64_NAME_OFFSET + 1 + 7) & ~7u;
	buf->error = -EINVAL;
	if (reclen > buf->count || reclen > STAGE_SIZE)
		return -EINVAL;
	u32 *w = stage_reserve(buf, offset, reclen);
	if (!w)
		return -EFAULT;
	// The last two words first: they pad with zeros (and hold the name's
	// terminator).
	w[reclen / 4 - 2] = w[reclen / 4 - 1] = 0;
	w[0] = static_cast<u32>(ino);
	w[1] = static_cast<u32>(ino >> 32);
	w[2] = w[3] = 0;
	w[4] = reclen | (static_cast<u32>(type) << 16);  // length, type, then the name
	copy_name_bytes(reinterpret_cast<u8 *>(w) + DIRENT64_NAME_OFFSET, name, len);
	return 0;
}

// Whether the byte at p can be written: it is read and written back.
bool user_byte_writable(uintptr_t p)
{
	u8 v;
	return !__get_user_1(&v, p) && !__put_user_1(v, p);
}

long getdents_common(unsigned int fd, user_ptr<u8> dirent, unsigned int count, bool wide)
{
	if (!access_ok(dirent, count))
		return -EFAULT;
	// Entries staged are consumed: a buffer that faults from its start
	// must fail before any is, so the part the first copy-out fills is
	// tried first.
	unsigned int first = count < STAGE_SIZE ? count : STAGE_SIZE;
	if (first && (!user_byte_writable(dirent.addr) || !user_byte_writable(dirent.addr + first - 1)))
		return -EFAULT;
	fd_handle f = fd_get_light_pos(fd);
	if (!f.file())
		return -EBADF;
	getdents_state buf;
	buf.ctx = {};
	buf.ctx.emit = wide ? dirent_fill64 : dirent_fill;
	buf.current = dirent;
	buf.count = count;
	buf.staged = buf.last = 0;
	buf.error = 0;
	buf.wide = wide;
	long error = iterate_dir(f.file(), &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.staged) {
		stage_next_offset(&buf, buf.ctx.pos);
		error = stage_flush(&buf) ? -EFAULT : static_cast<long>(count - buf.count);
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
