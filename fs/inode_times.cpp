// Time stamps of files as reading and writing keep them: the access time
// after a read (under the mount's and the superblock's no-access-time
// rules and relative access times), the modification and change times of
// a written file, and the set-id bits and file capabilities a write takes
// away.
#include "capability.h"
#include "internal.h"

namespace quarn {


namespace {

constexpr int TIME_ATIME = 0x1;
constexpr int TIME_MTIME = 0x2;
constexpr int TIME_CTIME = 0x4;
constexpr int TIME_VERSION = 0x8;

constexpr s32 RELATIME_MAX_AGE = 24 * 60 * 60;

bool time_before(inode_timespec a, inode_timespec b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Relative access times: the access time moves only when it is older than
// the last change, or a day old.
bool relatime_wants_update(const inode_cache *inode, inode_timespec now)
{
	if (!time_before(inode->mtime, inode->atime))
		return true;
	if (!time_before(inode->ctime, inode->atime))
		return true;
	return now.tv_sec - inode->atime.tv_sec >= RELATIME_MAX_AGE;
}

int update_time(inode_cache *inode, const inode_timespec *time, int which)
{
	if (inode->ops->update_time)
		return inode->ops->update_time(inode, time, which);
	return generic_update_time(inode, time, which);
}

}  // namespace

int generic_update_time(inode_cache *inode, const inode_timespec *time, int which)
{
	if (which & TIME_ATIME)
		inode->atime = *time;
	if (which & TIME_MTIME)
		inode->mtime = *time;
	if (which & TIME_CTIME)
		inode->ctime = *time;
	if (which & TIME_VERSION)
		inode->version++;
	int flags = ISTATE_DIRTY_TIME;
	if (!(inode->sb->s_flags & MS_LAZYTIME) || (which & TIME_VERSION))
		flags |= ISTATE_DIRTY_SYNC;
	__mark_inode_dirty(inode, flags);
	return 0;
}

namespace {

// The update itself: the common read finds the access time current and
// returns before it.
void touch_atime_update(vfs_mount *mnt, inode_cache *inode, inode_timespec now)
{
	super_block *sb = inode->sb;
	// A frozen file system keeps its access times.
	if (!__sb_start_write(sb, SB_FREEZE_WRITE, false))
		return;
	if (mount_writer_get(mnt) == 0) {
		update_time(inode, &now, TIME_ATIME);
		mount_writer_put(mnt);
	}
	__sb_end_write(sb, SB_FREEZE_WRITE);
}

}  // namespace

void touch_atime(const vfs_path *path)
{
	vfs_mount *mnt = path->mnt;
	inode_cache *inode = path->dentry->inode;
	super_block *sb = inode->sb;
	bool dir = S_ISDIR(inode->mode);
	if (inode->flags & IFLAG_NOATIME)
		return;
	if (sb->s_flags & (MS_RDONLY | MS_NOATIME))
		return;
	if ((sb->s_flags & MS_NODIRATIME) && dir)
		return;
	if (mnt->mnt_flags & mntf_noatime)
		return;
	if ((mnt->mnt_flags & mntf_nodiratime) && dir)
		return;
	inode_timespec now = inode_time_now(sb);
	// The time already stamped (the common case within one tick) ends it
	// before the relative-time rule, which would end it as well.
	if (inode_time_equal(inode->atime, now))
		return;
	if ((mnt->mnt_flags & mntf_relatime) && !relatime_wants_update(inode, now))
		return;
	touch_atime_update(mnt, inode, now);
}

int file_update_time(filp *file)
{
	inode_cache *inode = file_inode(file);
	if (inode->flags & IFLAG_NOCMTIME)
		return 0;
	inode_timespec now = inode_time_now(inode->sb);
	int which = 0;
	if (!inode_time_equal(inode->mtime, now))
		which |= TIME_MTIME;
	if (!inode_time_equal(inode->ctime, now))
		which |= TIME_CTIME;
	if (inode->sb->s_flags & MS_I_VERSION)
		which |= TIME_VERSION;
	if (!which)
		return 0;
	if (mount_writer_get_file(file))
		return 0;
	int ret = update_time(inode, &now, which);
	mount_writer_put_file(file);
	return ret;
}

unsigned int should_remove_suid(dentry *entry)
{
	umode_t mode = entry->inode->mode;
	unsigned int kill = 0;
	if (mode & S_ISUID)
		kill = ATTR_KILL_SUID;
	if ((mode & (S_ISGID | 0010)) == (S_ISGID | 0010))
		kill |= ATTR_KILL_SGID;
	if (kill && S_ISREG(mode) && !vfs_capable(CAP_FSETID))
		return kill;
	return 0;
}

// Inode mutex held (the write path's).
int file_remove_suid(filp *file)
{
	dentry *entry = file->path.dentry;
	inode_cache *inode = entry->inode;
	if (inode->flags & IFLAG_NOSEC)
		return 0;
	unsigned int kill = should_remove_suid(entry);
	int caps = cap_inode_has_file_caps(entry);
	if (caps < 0)
		return caps;
	int error = 0;
	if (caps)
		error = cap_inode_drop_file_caps(entry);
	if (!error && kill) {
		attr_change_request attr = {};
		attr.valid = ATTR_FORCE | kill;
		error = notify_change(entry, &attr, nullptr);
	}
	if (!error && (inode->sb->s_flags & MS_NOSEC) && !(inode->mode & S_ISUID) &&
	    (inode->mode & (S_ISGID | 0010)) != (S_ISGID | 0010))
		inode_set_flags(inode, IFLAG_NOSEC, IFLAG_NOSEC);
	return error;
}

}  // namespace quarn
