// Mounting a file system that lives on a block device: the device is
// opened and claimed by the type, one superblock serves every mount of the
// device, and killing the superblock releases the device.
#include "blkdev_queue.h"
#include "block_dev.h"
#include "err.h"
#include "errno.h"
#include "genhd.h"
#include "internal.h"
#include "string.h"

namespace quarn {

namespace {

int bdev_super_test(super_block *sb, void *data) { return sb->s_bdev == data; }

int bdev_super_set(super_block *sb, void *data)
{
	auto *bdev = static_cast<bdev_cache *>(data);
	sb->s_bdev = bdev;
	sb->s_dev = bdev->bd_devt;
	// The files' dirty pages are written back through the disk's queue:
	// without it they would stand on the no-op device, which writes back
	// nothing, and pages dirtied through a mapping would never be written.
	sb->s_bdi = blk_get_backing_dev_info(bdev);
	return 0;
}

}  // namespace

namespace {

u32 open_mode(int flags) { return FMODE_READ | FMODE_EXCL | ((flags & MS_RDONLY) ? 0 : FMODE_WRITE); }

// The superblock of an opened block device: a new one filled, or the one
// mounted there already. The device's open passes to the superblock or is
// given back.
dentry *mount_opened(fs_type_entry *type, int flags, bdev_cache *bdev, void *data,
		     int (*fill)(super_block *, void *, int))
{
	u32 mode = open_mode(flags);
	super_block *s = sget(type, bdev_super_test, bdev_super_set, flags, bdev);
	if (IS_ERR(s)) {
		blkdev_put(bdev, mode);
		return ERR_PTR<dentry>(PTR_ERR(s));
	}
	if (s->s_root) {
		// Mounted already: the same superblock, if the read-only flags agree.
		if ((flags ^ static_cast<int>(s->s_flags)) & MS_RDONLY) {
			deactivate_locked_super(s);
			blkdev_put(bdev, mode);
			return ERR_PTR<dentry>(-EBUSY);
		}
		// The superblock keeps its own open of the device.
		blkdev_put(bdev, mode);
		return dget(s->s_root);
	}
	s->s_mode = mode;
	char name[32];
	strlcpy(s->s_id, bdevname(bdev, name), sizeof(s->s_id));
	sb_set_blocksize(s, static_cast<int>(bdev_logical_block_size(bdev)));
	int err = fill(s, data, (flags & MS_SILENT) ? 1 : 0);
	if (err) {
		deactivate_locked_super(s);
		return ERR_PTR<dentry>(err);
	}
	s->s_flags |= MS_ACTIVE;
	bdev->bd_mounted_super = s;
	return dget(s->s_root);
}

}  // namespace

dentry *mount_bdev(fs_type_entry *type, int flags, const char *dev_name, void *data,
		   int (*fill)(super_block *, void *, int))
{
	bdev_cache *bdev = blkdev_get_by_path(dev_name, open_mode(flags), type);
	if (IS_ERR(bdev))
		return ERR_PTR<dentry>(PTR_ERR(bdev));
	return mount_opened(type, flags, bdev, data, fill);
}

dentry *mount_bdev_dev(fs_type_entry *type, int flags, u32 dev, void *data,
		       int (*fill)(super_block *, void *, int))
{
	u32 mode = open_mode(flags);
	bdev_cache *bdev = blkdev_get_by_dev(dev, mode, type);
	if (IS_ERR(bdev))
		return ERR_PTR<dentry>(PTR_ERR(bdev));
	// As the open by path refuses it: a read-write mount of a read-only
	// device.
	if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
		blkdev_put(bdev, mode);
		return ERR_PTR<dentry>(-EACCES);
	}
	return mount_opened(type, flags, bdev, data, fill);
}

void kill_block_super(super_block *sb)
{
	bdev_cache *bdev = sb->s_bdev;
	u32 mode = sb->s_mode;
	bdev->bd_mounted_super = nullptr;
	generic_shutdown_super(sb);
	sync_blockdev(bdev);
	blkdev_put(bdev, mode | FMODE_EXCL);
}

}  // namespace quarn
