// The generic control commands of every block device: sizes and block
// sizes, read-only and read-ahead settings, queue limits, discard and
// zero-out, buffer flushing, re-reading the partition table and the
// partition add/delete/resize command. Unknown commands go to the disk's
// driver.
#include "block_dev.h"

#include "capability.h"
#include "err.h"
#include "errno.h"
#include "genhd.h"
#include "page.h"
#include "pagemap.h"
#include "uaccess.h"

namespace quarn {

namespace {

// Command numbers of the MIPS encoding.
constexpr unsigned int HDIO_GETGEO = 0x301;
constexpr unsigned int BLKROSET = 0x2000125D;
constexpr unsigned int BLKROGET = 0x2000125E;
constexpr unsigned int BLKRRPART = 0x2000125F;
constexpr unsigned int BLKGETSIZE = 0x20001260;
constexpr unsigned int BLKFLSBUF = 0x20001261;
constexpr unsigned int BLKRASET = 0x20001262;
constexpr unsigned int BLKRAGET = 0x20001263;
constexpr unsigned int BLKFRASET = 0x20001264;
constexpr unsigned int BLKFRAGET = 0x20001265;
constexpr unsigned int BLKSECTGET = 0x20001267;
constexpr unsigned int BLKSSZGET = 0x20001268;
constexpr unsigned int BLKPG = 0x20001269;
// In this encoding the upper half holds direction and size: 0x4004 reads 4 bytes from the kernel
// and 0x8004 passes 4 bytes in.
constexpr unsigned int BLKBSZGET = 0x40041270;
constexpr unsigned int BLKBSZSET = 0x80041271;
// The size field says 4, yet blkdev_ioctl stores eight bytes for this command, so the caller's
// variable must be a u64.
constexpr unsigned int BLKGETSIZE64 = 0x40041272;
constexpr unsigned int BLKTRACESETUP = 0xC0481273;
constexpr unsigned int BLKTRACESTART = 0x20001274;
constexpr unsigned int BLKTRACESTOP = 0x20001275;
constexpr unsigned int BLKTRACETEARDOWN = 0x20001276;
constexpr unsigned int BLKDISCARD = 0x20001277;
constexpr unsigned int BLKIOMIN = 0x20001278;
constexpr unsigned int BLKIOOPT = 0x20001279;
constexpr unsigned int BLKALIGNOFF = 0x2000127A;
constexpr unsigned int BLKPBSZGET = 0x2000127B;
constexpr unsigned int BLKDISCARDZEROES = 0x2000127C;
constexpr unsigned int BLKSECDISCARD = 0x2000127D;
constexpr unsigned int BLKROTATIONAL = 0x2000127E;
constexpr unsigned int BLKZEROOUT = 0x2000127F;

constexpr int BLKPG_ADD_PARTITION = 1;
constexpr int BLKPG_DEL_PARTITION = 2;
constexpr int BLKPG_RESIZE_PARTITION = 3;
// The highest partition number the command may add.
constexpr int BLKPG_MAX_PARTNO = 65535;

// The user's records.
struct part_ioctl_request {
	s32 op;
	s32 flags;
	s32 datalen;
	// Kept as 32 bits so that the record has the 16 bytes of the user's layout; the entry is
	// fetched from this address in a second copy.
	u32 data;  // user address of a part_ioctl_entry
};
static_assert(sizeof(part_ioctl_request) == 16);

struct part_ioctl_entry {
	s64 start;	// bytes
	s64 length;	// bytes
	s32 pno;
	char devname[64];
	char volname[64];
	// Completes the user's layout: 8 + 8 + 4 + 64 + 64 + 4 = 152 bytes.
	u32 reserved;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(part_ioctl_entry) == 152);

// T sets how many bytes are written to user memory, so it must match the type the command's
// callers expect. A wider one would overwrite what lies behind their variable.
template <typename T>
int ioctl_put(unsigned long arg, T value)
{
	return put_user<T>(value, user_ptr<T>(arg)) ? -EFAULT : 0;
}
int ioctl_put_half(unsigned long arg, u16 value) { return ioctl_put<u16>(arg, value); }
int ioctl_put_word(unsigned long arg, u32 value) { return ioctl_put<u32>(arg, value); }
int ioctl_put_u64(unsigned long arg, u64 value) { return ioctl_put<u64>(arg, value); }

// What a driver answers for a command it does not know.
bool is_unrecognized_ioctl(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }

bool bdev_is_whole(const bdev_cache *bdev) { return bdev->bd_whole == bdev; }

// Whether [start, start + length) meets the partition.
bool range_overlaps(u64 start, u64 length, const disk_partition *part)
{
	// Both ranges exclude their end, so neighbours do not meet: start 100 with length 50 ends at
	// 150 and leaves a partition starting at 150 alone. The cast keeps the partition's end from
	// wrapping if sector_t is narrower.
	return !(start + length <= part->start_sect || start >= static_cast<u64>(part->start_sect) + part->nr_sects);
}

int blkdev_getgeo(bdev_cache *bdev, unsigned long arg)
{
	gendisk *disk = bdev->bd_gendisk;
	if (!arg)
		return -EINVAL;
	if (!disk->fops->getgeo)
		return -ENOTTY;
	// Zeroed so that fields the driver leaves unset do not carry stack contents to the user. The
	// start is filled in first, as the driver is only asked for the rest.
	hd_geometry geo = {};
	geo.start = bdev->bd_partition->start_sect;
	int ret = disk->fops->getgeo(bdev, &geo);
	if (ret)
		return ret;
	return copy_to_user(user_ptr<void>(arg), &geo, sizeof(geo)) ? -EFAULT : 0;
}

int blk_ioctl_discard(bdev_cache *bdev, fmode_t mode, unsigned long arg, unsigned int cmd)
{
	if (!(mode & FMODE_WRITE))
		return -EBADF;
	// The user passes a start and a length, both in bytes and both multiples of 512.
	u64 range[2];
	if (copy_from_user(range, user_ptr<const void>(arg), sizeof(range)))
		return -EFAULT;
	u64 start = range[0], len = range[1];
	if ((start & 511) || (len & 511))
		return -EINVAL;
	// Shifting before adding keeps the sum from overflowing, as each value is then below 2^55. A
	// start of 4096 and length of 8192 become sectors 8 and 16, and the cached bytes 4096 to 12287
	// are dropped. The end is inclusive, so a zero length must skip that step: at start 0 it would
	// be -1, which means up to the end of the file.
	start >>= SECTOR_SHIFT;
	len >>= SECTOR_SHIFT;
	if (start + len > static_cast<u64>(bdev->bd_device_inode->size >> SECTOR_SHIFT))
		return -EINVAL;
	// The device changes underneath its page cache: cached pages of the
	// range would go on showing the old data.
	if (len)
		truncate_inode_pages_range(bdev->bd_device_inode->mapping, static_cast<loff_t>(start << SECTOR_SHIFT),
					   static_cast<loff_t>(((start + len) << SECTOR_SHIFT) - 1));
	if (cmd == BLKZEROOUT)
		return blkdev_issue_zeroout(bdev, static_cast<sector_t>(start), static_cast<sector_t>(len), GFP_KERNEL,
					    false);
	return blkdev_issue_discard(bdev, static_cast<sector_t>(start), static_cast<sector_t>(len), GFP_KERNEL,
				    cmd == BLKSECDISCARD ? BLKDEV_DISCARD_SECURE : 0);
}

int blkdev_reread_part(bdev_cache *bdev)
{
	gendisk *disk = bdev->bd_gendisk;
	if (!disk_part_scan_enabled(disk) || !bdev_is_whole(bdev))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	// A holder of the mutex may keep it for long, for instance during an open, so the caller gets
	// -EBUSY instead of waiting. The rescan runs with the mutex held.
	if (!mutex_trylock(&bdev->bd_mutex))
		return -EBUSY;
	int res = partitions_rescan(disk, bdev);
	mutex_unlock(&bdev->bd_mutex);
	return res;
}

int blkdev_bszset(bdev_cache *bdev, fmode_t mode, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!arg)
		return -EINVAL;
	int n;
	if (get_user(n, user_ptr<int>(arg)))
		return -EFAULT;
	// The size changes only under an exclusive open.
	if (!(mode & FMODE_EXCL)) {
		// The reference belongs to the temporary exclusive open, which blkdev_put ends below. The
		// failure path has no bdput, so it relies on blkdev_get consuming the reference there too.
		bdgrab(bdev);
		if (blkdev_get(bdev, mode | FMODE_EXCL, bdev) < 0)
			return -EBUSY;
	}
	int ret = set_blocksize(bdev, n);
	if (!(mode & FMODE_EXCL))
		blkdev_put(bdev, mode | FMODE_EXCL);
	return ret;
}

// A partition's start and length in sectors, each within a non-negative
// signed 32-bit value.
bool blkpg_range(const part_ioctl_entry &p, s64 *start, s64 *length)
{
	*start = p.start >> SECTOR_SHIFT;
	*length = p.length >> SECTOR_SHIFT;
	// Bytes are rounded down to sectors: 1048576 gives 2048, and 1000 gives 1. Negative values
	// stay negative through the shift and are refused here. The outputs are written even when the
	// result is false.
	return *start >= 0 && *length >= 0 && *start <= 0x7FFFFFFF && *length <= 0x7FFFFFFF;
}

int blkpg_add(bdev_cache *bdev, gendisk *disk, const part_ioctl_entry &p)
{
	s64 start, length;
	if (!blkpg_range(p, &start, &length) || p.pno > BLKPG_MAX_PARTNO)
		return -EINVAL;
	// Held from the overlap scan to the end of partition_add, so that two concurrent adds cannot
	// both find the same range free.
	mutex_lock(&bdev->bd_mutex);
	disk_part_cursor cursor;
	disk_part_iter_init(&cursor, disk, ITER_WITH_EMPTY);
	while (disk_partition *part = disk_part_iter_next(&cursor)) {
		if (range_overlaps(static_cast<u64>(start), static_cast<u64>(length), part)) {
			// The cursor must be closed on this early return as well, before the mutex is
			// released.
			disk_part_iter_exit(&cursor);
			mutex_unlock(&bdev->bd_mutex);
			return -EBUSY;
		}
	}
	disk_part_iter_exit(&cursor);
	disk_partition *part = partition_add(disk, p.pno, static_cast<sector_t>(start), static_cast<sector_t>(length),
					     0, nullptr);
	mutex_unlock(&bdev->bd_mutex);
	return IS_ERR(part) ? static_cast<int>(PTR_ERR(part)) : 0;
}

int blkpg_delete(bdev_cache *bdev, gendisk *disk, const part_ioctl_entry &p)
{
	disk_partition *part = disk_get_part(disk, p.pno);
	if (!part)
		return -ENXIO;
	// The partition is needed only for its device number. The block device found by it has its own
	// reference, which each later path drops with bdput.
	bdev_cache *pdev = bdget(part_to_dev(part)->devt);
	disk_put_part(part);
	if (!pdev)
		return -ENOMEM;
	mutex_lock(&pdev->bd_mutex);
	// A partition that is open is not deleted. The check is made under the partition's own mutex,
	// which stays held until the deletion is done.
	if (pdev->bd_open_count) {
		mutex_unlock(&pdev->bd_mutex);
		bdput(pdev);
		return -EBUSY;
	}
	// Dirty data is written out and the cache dropped while the partition still exists.
	fsync_bdev(pdev);
	invalidate_bdev(pdev);
	// The order is the partition's mutex first, then the whole disk's, as in blkpg_resize.
	// Reversing it in one place could deadlock.
	mutex_lock(&bdev->bd_mutex);
	partition_delete(disk, p.pno);
	mutex_unlock(&bdev->bd_mutex);
	mutex_unlock(&pdev->bd_mutex);
	bdput(pdev);
	return 0;
}

int blkpg_resize(bdev_cache *bdev, gendisk *disk, const part_ioctl_entry &p)
{
	s64 start, length;
	if (!blkpg_range(p, &start, &length))
		return -EINVAL;
	disk_partition *part = disk_get_part(disk, p.pno);
	if (!part)
		return -ENXIO;
	bdev_cache *pdev = bdget(part_to_dev(part)->devt);
	if (!pdev) {
		disk_put_part(part);
		return -ENOMEM;
	}
	int ret = 0;
	mutex_lock(&pdev->bd_mutex);
	mutex_lock(&bdev->bd_mutex);
	// Only the length may change; the start serves to confirm that the caller means this
	// partition. Unlike deletion, resizing does not require the partition to be closed.
	if (static_cast<u64>(start) != part->start_sect) {
		ret = -EINVAL;
	} else {
		disk_part_cursor cursor;
		disk_part_iter_init(&cursor, disk, ITER_WITH_EMPTY);
		while (disk_partition *other = disk_part_iter_next(&cursor)) {
			// The partition itself is skipped, since its old range would meet the new one. Growing
			// from 100 to 300 sectors at start 0 fails if another partition starts at 200.
			if (other != part && range_overlaps(static_cast<u64>(start), static_cast<u64>(length), other)) {
				ret = -EBUSY;
				break;
			}
		}
		disk_part_iter_exit(&cursor);
	}
	if (!ret) {
		// The partition counts sectors and the inode counts bytes. Both change under the two
		// mutexes, so that holders of either see them agree.
		part->nr_sects = static_cast<sector_t>(length);
		pdev->bd_device_inode->size = p.length;
	}
	mutex_unlock(&bdev->bd_mutex);
	mutex_unlock(&pdev->bd_mutex);
	bdput(pdev);
	disk_put_part(part);
	return ret;
}

int blkdev_partition_ioctl(bdev_cache *bdev, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	part_ioctl_request a;
	part_ioctl_entry p;
	// The outer record comes first because it holds the address of the entry.
	if (copy_from_user(&a, user_ptr<const void>(arg), sizeof(a)))
		return -EFAULT;
	if (copy_from_user(&p, user_ptr<const void>(a.data), sizeof(p)))
		return -EFAULT;
	// The device must be the whole disk, and the partition number must be positive because 0
	// stands for the whole disk. The handlers rely on both.
	if (!bdev_is_whole(bdev) || p.pno <= 0)
		return -EINVAL;
	gendisk *disk = bdev->bd_gendisk;
	switch (a.op) {
	case BLKPG_ADD_PARTITION:
		return blkpg_add(bdev, disk, p);
	case BLKPG_DEL_PARTITION:
		return blkpg_delete(bdev, disk, p);
	case BLKPG_RESIZE_PARTITION:
		return blkpg_resize(bdev, disk, p);
	default:
		return -EINVAL;
	}
}

}  // namespace

// Passes the command straight to the driver without the generic handling of blkdev_ioctl.
int __blkdev_driver_ioctl(bdev_cache *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	gendisk *disk = bdev->bd_gendisk;
	if (disk->fops->ioctl)
		return disk->fops->ioctl(bdev, mode, cmd, arg);
	return -ENOTTY;
}

int blkdev_ioctl(bdev_cache *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	blkdev_queue *q = bdev_get_queue(bdev);
	int ret;
	switch (cmd) {
	case HDIO_GETGEO:
		return blkdev_getgeo(bdev, arg);
	case BLKROSET: {
		// The driver is asked first, and its answer is final unless it is one of the three codes
		// for an unknown command. Since -EINVAL is among them, a driver that returns it gets the
		// generic handling.
		ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
		if (!is_unrecognized_ioctl(ret))
			return ret;
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		int n;
		if (get_user(n, user_ptr<int>(arg)))
			return -EFAULT;
		set_device_ro(bdev, n);
		return 0;
	}
	case BLKROGET:
		return ioctl_put_word(arg, bdev_read_only(bdev) != 0);
	case BLKRRPART:
		return blkdev_reread_part(bdev);
	case BLKGETSIZE: {
		u64 sectors = static_cast<u64>(bdev->bd_device_inode->size) >> SECTOR_SHIFT;
		// The answer has 32 bits: 2 TiB is 2^32 sectors and is refused, while one sector less
		// still fits. BLKGETSIZE64 serves larger devices.
		if (sectors > 0xFFFFFFFFULL)
			return -EFBIG;
		return ioctl_put_word(arg, static_cast<u32>(sectors));
	}
	case BLKFLSBUF:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
		if (!is_unrecognized_ioctl(ret))
			return ret;
		// Syncing comes first because invalidation drops only clean pages.
		fsync_bdev(bdev);
		invalidate_bdev(bdev);
		return 0;
	case BLKRASET:
	case BLKFRASET: {
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		// In 64 bits: the byte count of a large sector count must not wrap
		// to a small window, and the window must read back as sectors.
		u64 pages = static_cast<u64>(arg) * SECTOR_SIZE / PAGE_SIZE;
		// With pages of 4096 bytes, 256 sectors become 32 pages and read back as 256, while 255
		// become 31 pages and read back as 248. The check keeps the value read back by BLKRAGET
		// within 32 bits.
		if (pages * (PAGE_SIZE / SECTOR_SIZE) > 0xFFFFFFFFULL)
			return -EINVAL;
		blk_get_backing_dev_info(bdev)->ra_pages = static_cast<unsigned long>(pages);
		return 0;
	}
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		return ioctl_put_word(arg, static_cast<u32>(static_cast<u64>(blk_get_backing_dev_info(bdev)->ra_pages) *
							    (PAGE_SIZE / SECTOR_SIZE)));
	case BLKSECTGET: {
		// Capped because the answer has 16 bits: 70000 would otherwise be returned as 4464.
		unsigned int max = queue_max_sectors(q);
		return ioctl_put_half(arg, static_cast<u16>(max < 65535 ? max : 65535));
	}
	case BLKSSZGET:
		return ioctl_put_word(arg, bdev_logical_block_size(bdev));
	case BLKPG:
		return blkdev_partition_ioctl(bdev, arg);
	case BLKBSZGET:
		return ioctl_put_word(arg, bdev->bd_block_bytes);
	case BLKBSZSET:
		return blkdev_bszset(bdev, mode, arg);
	case BLKGETSIZE64:
		return ioctl_put_u64(arg, static_cast<u64>(bdev->bd_device_inode->size));
	case BLKTRACESETUP:
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
		// Answered here, so these commands do not reach the driver as other unhandled ones do.
		return -ENOTTY;
	case BLKDISCARD:
	case BLKSECDISCARD:
	case BLKZEROOUT:
		return blk_ioctl_discard(bdev, mode, arg, cmd);
	case BLKIOMIN:
		return ioctl_put_word(arg, q->limits.io_min);
	case BLKIOOPT:
		return ioctl_put_word(arg, q->limits.io_opt);
	case BLKALIGNOFF: {
		// -1 reports a misaligned device and reaches the user as a signed value in the same 32
		// bits. A partition has its own offset, as its start shifts it against the physical
		// blocks.
		int offset;
		if (q->limits.misaligned)
			offset = -1;
		else if (bdev_is_whole(bdev))
			offset = static_cast<int>(q->limits.alignment_offset);
		else
			offset = static_cast<int>(bdev->bd_partition->alignment_offset);
		return ioctl_put_word(arg, static_cast<u32>(offset));
	}
	case BLKPBSZGET:
		return ioctl_put_word(arg, q->limits.physical_block_size);
	case BLKDISCARDZEROES:
		// Zeroes are promised only if the device can discard at all and the flag is exactly 1.
		return ioctl_put_word(arg, q->limits.max_discard_sectors && q->limits.discard_zeroes_data == 1);
	case BLKROTATIONAL:
		// The queue flag marks non-rotational devices, so it is inverted: 1 means rotational.
		return ioctl_put_half(arg, !queue_flag(q, QUEUE_NONROT));
	default:
		return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	}
}

}  // namespace quarn
