// mtdblock: every MTD device as a disk of 512-byte sectors mapped straight
// onto its bytes ("mtdblock%d", major 31, minor = the MTD number). Flash
// is written only after its erase block has been erased, so the disk keeps
// one erase block in memory: a partial write reads the block once, later
// writes into it are copies, and the block is erased and written back
// whole when a write goes to another block, on a flush and at the last
// close. A device without erase blocks (block2mtd) is written directly.
#include "mtd_blktrans.h"

#include "completion.h"
#include "file.h"
#include "errno.h"
#include "init.h"
#include "mutex.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vmalloc.h"

namespace quarn {

namespace {

enum mtdblock_cache_state : u8 { CACHE_EMPTY = 0, CACHE_CLEAN = 1, CACHE_DIRTY = 2 };

struct mtdblock_device {
	mtd_blktrans_dev blktrans;  // first
	int cache_users;	    // opens that share the cache
	mutex cache_mutex;	    // the cache, for write-back from flush and release
	u8 *cache_buffer;	    // one erase block, allocated at the first write
	u32 cache_block_start;
	u32 cache_block_size;	    // 0: no erase blocks, written directly
	mtdblock_cache_state cache_status;
};

inline mtdblock_device *to_mtdblock(mtd_blktrans_dev *dev) { return container_of(dev, &mtdblock_device::blktrans); }

void mtdblock_erase_done(mtd_erase_request *req)
{
	complete(reinterpret_cast<completion *>(req->callback_data));
}

int mtdblock_erase_and_write(mtd_device *mtd, u32 pos, u32 len, const u8 *buf)
{
	completion done;
	init_completion(&done);
	mtd_erase_request req = {};
	req.device = mtd;
	req.address = pos;
	req.length = len;
	req.callback = mtdblock_erase_done;
	req.callback_data = reinterpret_cast<unsigned long>(&done);
	int ret = mtd_erase(mtd, &req);
	if (ret) {
		printk(KERN_WARNING "mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n",
		       static_cast<unsigned long>(pos), len, mtd->name);
		return ret;
	}
	wait_for_completion(&done);

	size_t written;
	ret = mtd_write(mtd, pos, len, &written, buf);
	if (ret)
		return ret;
	return written == len ? 0 : -EIO;
}

// The cache is dirty only between a partial write and its write-back.
int mtdblock_write_back(mtdblock_device *mb)
{
	if (mb->cache_status != CACHE_DIRTY)
		return 0;
	int ret = mtdblock_erase_and_write(mb->blktrans.mtd, mb->cache_block_start, mb->cache_block_size,
					   mb->cache_buffer);
	if (ret)
		return ret;
	mb->cache_status = CACHE_EMPTY;
	return 0;
}

// A failed read is one whose data are not there: corrected bit flips
// (-EUCLEAN, whatever the threshold) deliver the data and count as read.
int mtdblock_read_mtd(mtd_device *mtd, u32 pos, u32 len, u8 *buf)
{
	size_t got;
	int ret = mtd_read(mtd, pos, len, &got, buf);
	if (ret && ret != -EUCLEAN)
		return ret;
	return got == len ? 0 : -EIO;
}

int mtdblock_cached_write(mtdblock_device *mb, u32 pos, u32 len, const u8 *buf)
{
	mtd_device *mtd = mb->blktrans.mtd;
	u32 size = mb->cache_block_size;
	if (!size) {
		size_t written;
		int ret = mtd_write(mtd, pos, len, &written, buf);
		if (ret)
			return ret;
		return written == len ? 0 : -EIO;
	}
	while (len) {
		u32 start = pos / size * size;
		u32 offset = pos - start;
		u32 piece = size - offset < len ? size - offset : len;
		if (piece == size) {
			// A whole block needs nothing of what the flash holds.
			int ret = mtdblock_erase_and_write(mtd, pos, size, buf);
			if (ret)
				return ret;
		} else {
			if (mb->cache_status == CACHE_DIRTY && mb->cache_block_start != start) {
				int ret = mtdblock_write_back(mb);
				if (ret)
					return ret;
			}
			if (mb->cache_status == CACHE_EMPTY || mb->cache_block_start != start) {
				mb->cache_status = CACHE_EMPTY;
				int ret = mtdblock_read_mtd(mtd, start, size, mb->cache_buffer);
				if (ret)
					return ret;
				mb->cache_block_start = start;
				mb->cache_status = CACHE_CLEAN;
			}
			memcpy(mb->cache_buffer + offset, buf, piece);
			mb->cache_status = CACHE_DIRTY;
		}
		pos += piece;
		buf += piece;
		len -= piece;
	}
	return 0;
}

int mtdblock_cached_read(mtdblock_device *mb, u32 pos, u32 len, u8 *buf)
{
	mtd_device *mtd = mb->blktrans.mtd;
	u32 size = mb->cache_block_size;
	if (!size)
		return mtdblock_read_mtd(mtd, pos, len, buf);
	while (len) {
		u32 start = pos / size * size;
		u32 offset = pos - start;
		u32 piece = size - offset < len ? size - offset : len;
		if (mb->cache_status != CACHE_EMPTY && mb->cache_block_start == start) {
			memcpy(buf, mb->cache_buffer + offset, piece);
		} else {
			int ret = mtdblock_read_mtd(mtd, pos, piece, buf);
			if (ret)
				return ret;
		}
		pos += piece;
		buf += piece;
		len -= piece;
	}
	return 0;
}

int mtdblock_read_sector(mtd_blktrans_dev *dev, unsigned long block, u8 *buf)
{
	return mtdblock_cached_read(to_mtdblock(dev), static_cast<u32>(block << 9), 512, buf);
}

int mtdblock_write_sector(mtd_blktrans_dev *dev, unsigned long block, const u8 *buf)
{
	mtdblock_device *mb = to_mtdblock(dev);
	if (mb->cache_block_size && !mb->cache_buffer) {
		mb->cache_buffer = static_cast<u8 *>(vmalloc(mb->cache_block_size));
		if (!mb->cache_buffer)
			return -EINTR;
	}
	return mtdblock_cached_write(mb, static_cast<u32>(block << 9), 512, buf);
}

// A write-back that fails leaves the block dirty in the cache, to be tried
// again, and fails the flush: the caller must not take it as on flash.
int mtdblock_flush(mtd_blktrans_dev *dev)
{
	mtdblock_device *mb = to_mtdblock(dev);
	mutex_lock(&mb->cache_mutex);
	int ret = mtdblock_write_back(mb);
	mutex_unlock(&mb->cache_mutex);
	mtd_device_sync(dev->mtd);
	return ret;
}

int mtdblock_on_open(mtd_blktrans_dev *dev)
{
	mtdblock_device *mb = to_mtdblock(dev);
	if (mb->cache_users) {
		mb->cache_users++;
		return 0;
	}
	mb->cache_users = 1;
	mutex_init(&mb->cache_mutex);
	mb->cache_status = CACHE_EMPTY;
	mtd_device *mtd = dev->mtd;
	if (!(mtd->flags & MTD_NO_ERASE) && mtd->erasesize) {
		mb->cache_block_size = mtd->erasesize;
		mb->cache_buffer = nullptr;
	}
	return 0;
}

void mtdblock_on_release(mtd_blktrans_dev *dev)
{
	mtdblock_device *mb = to_mtdblock(dev);
	mutex_lock(&mb->cache_mutex);
	mtdblock_write_back(mb);
	mutex_unlock(&mb->cache_mutex);
	if (--mb->cache_users == 0) {
		if (dev->open_mode & FMODE_WRITE)
			mtd_device_sync(dev->mtd);
		vfree(mb->cache_buffer);
		mb->cache_buffer = nullptr;
	}
}

void mtdblock_attach(mtd_blktrans_ops_table *tr, mtd_device *mtd)
{
	auto *mb = static_cast<mtdblock_device *>(kzalloc(sizeof(mtdblock_device), GFP_KERNEL));
	if (!mb)
		return;
	mtd_blktrans_dev *dev = &mb->blktrans;
	dev->translator = tr;
	dev->mtd = mtd;
	dev->disk_number = mtd->number;
	dev->size = static_cast<unsigned long>(mtd->size >> 9);
	if (!(mtd->flags & MTD_WRITABLE))
		dev->read_only = 1;
	if (add_mtd_blktrans_dev(dev))
		kfree(mb);
}

void mtdblock_detach(mtd_blktrans_dev *dev) { del_mtd_blktrans_dev(dev); }

mtd_blktrans_ops_table mtdblock_translator = {
	.name = "mtdblock",
	.major = MTD_BLOCK_MAJOR,
	.partition_bits = 0,
	.block_size = 512,
	.block_shift = 0,
	.read_sector = mtdblock_read_sector,
	.write_sector = mtdblock_write_sector,
	.discard = nullptr,
	.background = nullptr,
	.get_geometry = nullptr,
	.flush = mtdblock_flush,
	.open = mtdblock_on_open,
	.release = mtdblock_on_release,
	.add_device = mtdblock_attach,
	.remove_device = mtdblock_detach,
	.devices = {},
	.list = {},
	.owner = nullptr,
};

}  // namespace

// Device level: MTD devices registered before it get their disks at the
// registration, later ones from the MTD user hook.
int mtdblock_init() { return register_mtd_blktrans(&mtdblock_translator); }
device_initcall(mtdblock_init);

}  // namespace quarn
