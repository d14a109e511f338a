// File-system statistics: the superblock's statfs operation fills the
// record, the mount and superblock flags are added, and statfs, fstatfs,
// statfs64, fstatfs64 and ustat copy it out in the o32 layouts.
#include "errno.h"
#include "internal.h"
#include "kdev.h"
#include "string.h"
#include "syscalls.h"

namespace quarn {

static_assert(sizeof(statfs_o32) == 68);
static_assert(sizeof(statfs64_o32) == 96 && offsetof(statfs64_o32, f_blocks) == 16 &&
	      offsetof(statfs64_o32, f_fsid) == 56 && offsetof(statfs64_o32, f_spare) == 72);

namespace {

// The ST_* flags.
constexpr long ST_RDONLY = 0x1;
constexpr long ST_NOSUID = 0x2;
constexpr long ST_NODEV = 0x4;
constexpr long ST_NOEXEC = 0x8;
constexpr long ST_SYNCHRONOUS = 0x10;
constexpr long ST_VALID = 0x20;
constexpr long ST_MANDLOCK = 0x40;
constexpr long ST_NOATIME = 0x400;
constexpr long ST_NODIRATIME = 0x800;
constexpr long ST_RELATIME = 0x1000;

struct ustat_o32 {
	u32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(ustat_o32) == 20);

}  // namespace

long statfs_flags(int mnt_flags, unsigned long sb_flags)
{
	long flags = ST_VALID;
	if (mnt_flags & mntf_readonly)
		flags |= ST_RDONLY;
	if (mnt_flags & mntf_nosuid)
		flags |= ST_NOSUID;
	if (mnt_flags & mntf_nodev)
		flags |= ST_NODEV;
	if (mnt_flags & mntf_noexec)
		flags |= ST_NOEXEC;
	if (mnt_flags & mntf_noatime)
		flags |= ST_NOATIME;
	if (mnt_flags & mntf_nodiratime)
		flags |= ST_NODIRATIME;
	if (mnt_flags & mntf_relatime)
		flags |= ST_RELATIME;
	// A superblock remounted read-only is read-only through every mount.
	if (sb_flags & MS_RDONLY)
		flags |= ST_RDONLY;
	if (sb_flags & MS_SYNCHRONOUS)
		flags |= ST_SYNCHRONOUS;
	if (sb_flags & MS_MANDLOCK)
		flags |= ST_MANDLOCK;
	return flags;
}

int fs_statistics_by_dentry(dentry *entry, fs_statistics *buf)
{
	super_block *sb = entry->sb;
	if (!sb->s_op->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	int error = sb->s_op->statfs(entry, buf);
	if (!error && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return error;
}

int vfs_statfs(const vfs_path *path, fs_statistics *buf)
{
	int error = fs_statistics_by_dentry(path->dentry, buf);
	if (!error)
		buf->f_flags = statfs_flags(path->mnt->mnt_flags, path->mnt->mnt_sb->s_flags);
	return error;
}

int fs_statistics_by_dev(u32 dev, fs_statistics *buf)
{
	super_block *sb = super_get_by_dev(dev);
	if (!sb)
		return -EINVAL;
	int error = fs_statistics_by_dentry(sb->s_root, buf);
	drop_super(sb);
	return error;
}

int statfs_fill_o32(const fs_statistics *st, statfs_o32 *out)
{
	if ((st->f_blocks | st->f_bfree | st->f_bavail) >> 32)
		return -EOVERFLOW;
	if (st->f_bsize < 0 || st->f_frsize < 0)
		return -EOVERFLOW;
	// An unknown inode count (all ones) is passed on as such.
	if ((st->f_files != ~0ULL && (st->f_files >> 32)) || (st->f_ffree != ~0ULL && (st->f_ffree >> 32)))
		return -EOVERFLOW;
	memset(out, 0, sizeof(*out));
	out->f_type = static_cast<u32>(st->f_type);
	out->f_bsize = static_cast<u32>(st->f_bsize);
	out->f_frsize = static_cast<u32>(st->f_frsize);
	out->f_blocks = static_cast<u32>(st->f_blocks);
	out->f_bfree = static_cast<u32>(st->f_bfree);
	out->f_files = static_cast<u32>(st->f_files);
	out->f_ffree = static_cast<u32>(st->f_ffree);
	out->f_bavail = static_cast<u32>(st->f_bavail);
	out->f_fsid[0] = st->f_fsid[0];
	out->f_fsid[1] = st->f_fsid[1];
	out->f_namelen = static_cast<u32>(st->f_namelen);
	out->f_flags = static_cast<u32>(st->f_flags);
	return 0;
}

void statfs64_fill(const fs_statistics *st, statfs64_o32 *out)
{
	memset(out, 0, sizeof(*out));
	out->f_type = static_cast<u32>(st->f_type);
	out->f_bsize = static_cast<u32>(st->f_bsize);
	out->f_frsize = static_cast<u32>(st->f_frsize);
	out->f_blocks = st->f_blocks;
	out->f_bfree = st->f_bfree;
	out->f_files = st->f_files;
	out->f_ffree = st->f_ffree;
	out->f_bavail = st->f_bavail;
	out->f_fsid[0] = st->f_fsid[0];
	out->f_fsid[1] = st->f_fsid[1];
	out->f_namelen = static_cast<u32>(st->f_namelen);
	out->f_flags = static_cast<u32>(st->f_flags);
}

namespace {

int statfs_by_name(user_ptr<const char> name, fs_statistics *st)
{
	unsigned int lookup = WALK_FOLLOW | WALK_AUTOMOUNT;
	for (;;) {
		vfs_path path;
		int error = user_path_at(AT_FDCWD, name, lookup, &path);
		if (!error) {
			error = vfs_statfs(&path, st);
			path_put(&path);
		}
		if (error != -ESTALE || (lookup & WALK_REVAL))
			return error;
		lookup |= WALK_REVAL;
	}
}

int statfs_by_fd(unsigned int fd, fs_statistics *st)
{
	fd_handle f = fd_get_light_raw(fd);
	if (!f.file())
		return -EBADF;
	int error = vfs_statfs(&f.file()->path, st);
	fdput(f);
	return error;
}

long statfs_reply(int error, const fs_statistics *st, user_ptr<statfs_o32> buf)
{
	if (error)
		return error;
	statfs_o32 out;
	error = statfs_fill_o32(st, &out);
	if (error)
		return error;
	return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long statfs64_reply(int error, const fs_statistics *st, user_ptr<statfs64_o32> buf)
{
	if (error)
		return error;
	statfs64_o32 out;
	statfs64_fill(st, &out);
	return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

}  // namespace

long syscall_statfs(user_ptr<const char> path, user_ptr<statfs_o32> buf)
{
	fs_statistics st;
	return statfs_reply(statfs_by_name(path, &st), &st, buf);
}

long syscall_fstatfs(unsigned int fd, user_ptr<statfs_o32> buf)
{
	fs_statistics st;
	return statfs_reply(statfs_by_fd(fd, &st), &st, buf);
}

long syscall_statfs64(user_ptr<const char> path, size_t size, user_ptr<statfs64_o32> buf)
{
	if (size != sizeof(statfs64_o32))
		return -EINVAL;
	fs_statistics st;
	return statfs64_reply(statfs_by_name(path, &st), &st, buf);
}

long syscall_fstatfs64(unsigned int fd, size_t size, user_ptr<statfs64_o32> buf)
{
	if (size != sizeof(statfs64_o32))
		return -EINVAL;
	fs_statistics st;
	return statfs64_reply(statfs_by_fd(fd, &st), &st, buf);
}

long syscall_ustat(unsigned int dev, user_ptr<void> ubuf)
{
	fs_statistics st;
	int error = fs_statistics_by_dev(new_decode_dev(dev), &st);
	if (error)
		return error;
	ustat_o32 out = {};
	out.f_tfree = static_cast<u32>(st.f_bfree);
	out.f_tinode = static_cast<u32>(st.f_ffree);
	return copy_to_user(ubuf, &out, sizeof(out)) ? -EFAULT : 0;
}

}  // namespace quarn
