// The block translation layer: every MTD device a translator wants becomes
// a disk whose requests a work queue of its own feeds, one translator
// block at a time, to the translator's sector operations.
//
// A translated device's record outlives its MTD device: removal detaches
// the MTD device at once, and the record stays while an open disk or a
// call in progress holds a reference; such calls then find no MTD device
// and answer -ENXIO, and requests still queued end with -ENODEV.
#include "mtd_blktrans.h"

#include "blkdev_queue.h"
#include "cacheflush.h"
#include "block_dev.h"
#include "errno.h"
#include "file.h"
#include "module.h"
#include "page.h"
#include "printk.h"
#include "slab.h"
#include "sysfs.h"
#include "vsprintf.h"

namespace quarn {

namespace {

LIST_HEAD(mtd_blktrans_translators);
// Guards the translators' device lists and every device's references.
DEFINE_MUTEX(mtd_blktrans_ref_lock);

constexpr unsigned int BLKFLSBUF = 0x20001261;

void mtd_blktrans_free(mtd_blktrans_dev *dev)
{
	gendisk *disk = dev->disk;
	disk->private_data = nullptr;
	blk_cleanup_queue(dev->queue);
	put_disk(disk);
	list_del(&dev->list);
	kfree(dev);
}

mtd_blktrans_dev *mtd_blktrans_get(gendisk *disk)
{
	mutex_lock(&mtd_blktrans_ref_lock);
	auto *dev = static_cast<mtd_blktrans_dev *>(disk->private_data);
	if (dev)
		dev->references++;
	mutex_unlock(&mtd_blktrans_ref_lock);
	return dev;
}

void mtd_blktrans_put(mtd_blktrans_dev *dev)
{
	mutex_lock(&mtd_blktrans_ref_lock);
	if (--dev->references == 0)
		mtd_blktrans_free(dev);
	mutex_unlock(&mtd_blktrans_ref_lock);
}

// One chunk of a request (the current segment), in translator blocks;
// called with the device's lock held.
int mtd_blktrans_handle(mtd_blktrans_ops_table *tr, mtd_blktrans_dev *dev, blkdev_requests *rq)
{
	if (rq->cmd_type != RQ_TYPE_FS)
		return -EIO;
	if (rq->cmd_flags & RQ_FLUSH)
		return tr->flush ? tr->flush(dev) : 0;

	unsigned long block = static_cast<unsigned long>(blk_rq_pos(rq)) << SECTOR_SHIFT >> tr->block_shift;
	unsigned int bytes = blk_rq_cur_bytes(rq);
	unsigned long count = bytes >> tr->block_shift;
	if (blk_rq_pos(rq) + blk_rq_cur_sectors(rq) > get_capacity(rq->rq_disk))
		return -EIO;
	if (rq->cmd_flags & RQ_DISCARD)
		return tr->discard ? tr->discard(dev, block, static_cast<unsigned int>(count)) : -EIO;

	// The chunk is the current segment: its page is the one whose cache
	// lines matter, before a write and after a read (the request's other
	// pages are flushed as their own chunks come).
	bvec_entry seg = bio_current_segment(rq->first_bio);
	u8 *buf = static_cast<u8 *>(page_address(seg.vec_page)) + seg.vec_offset;
	if (rq->cmd_flags & RQ_WRITE) {
		if (!tr->write_sector)
			return -EIO;
		__flush_dcache_page(seg.vec_page);
		for (unsigned long i = 0; i < count; i++, buf += tr->block_size)
			if (tr->write_sector(dev, block + i, buf))
				return -EIO;
		return 0;
	}
	for (unsigned long i = 0; i < count; i++, buf += tr->block_size)
		if (tr->read_sector(dev, block + i, buf))
			return -EIO;
	__flush_dcache_page(seg.vec_page);
	return 0;
}

// The queue lock is held (interrupts off) only while requests are
// fetched and ended; the translator runs under the device's lock.
void mtd_blktrans_worker(work_struct *work)
{
	mtd_blktrans_dev *dev = container_of(work, &mtd_blktrans_dev::work);
	mtd_blktrans_ops_table *tr = dev->translator;
	blkdev_queue *q = dev->queue;
	blkdev_requests *rq = nullptr;
	bool background_done = false;

	spin_lock_irq(q->queue_lock);
	for (;;) {
		dev->stop_background = false;
		if (!rq) {
			rq = blk_fetch_request(q);
			if (!rq) {
				if (tr->background && !background_done) {
					spin_unlock_irq(q->queue_lock);
					mutex_lock(&dev->lock);
					tr->background(dev);
					mutex_unlock(&dev->lock);
					spin_lock_irq(q->queue_lock);
					// Stopped early: there is more to do once the queue is idle again.
					background_done = !dev->stop_background;
					continue;
				}
				break;
			}
		}
		spin_unlock_irq(q->queue_lock);
		mutex_lock(&dev->lock);
		int res = mtd_blktrans_handle(tr, dev, rq);
		mutex_unlock(&dev->lock);
		spin_lock_irq(q->queue_lock);
		if (!__blk_end_request_cur(rq, res))
			rq = nullptr;
		background_done = false;
	}
	spin_unlock_irq(q->queue_lock);
}

// Called by the block layer with the queue lock held.
void mtd_blktrans_queue_request(blkdev_queue *q)
{
	auto *dev = static_cast<mtd_blktrans_dev *>(q->queuedata);
	if (!dev) {
		while (blkdev_requests *rq = blk_fetch_request(q))
			__blk_end_request_all(rq, -ENODEV);
		return;
	}
	queue_work(dev->work_queue, &dev->work);
}

int mtd_blktrans_open(bdev_cache *bdev, fmode_t mode)
{
	mtd_blktrans_dev *dev = mtd_blktrans_get(bdev->bd_gendisk);
	if (!dev)
		return -ERESTARTSYS;  // being removed: the caller tries again and finds no disk

	int ret = 0;
	mutex_lock(&dev->lock);
	mtd_table_lock();
	if (dev->open_count)
		goto ok;

	// The open's own reference, kept until the last close.
	mutex_lock(&mtd_blktrans_ref_lock);
	dev->references++;
	mutex_unlock(&mtd_blktrans_ref_lock);
	if (!module_get_if_module(dev->translator->owner)) {
		ret = -ENODEV;
		goto undo_ref;
	}
	if (dev->mtd) {
		if (dev->translator->open) {
			ret = dev->translator->open(dev);
			if (ret)
				goto undo_module;
		}
		ret = __get_mtd_device(dev->mtd);
		if (ret)
			goto undo_open;
		dev->open_mode = mode & (FMODE_READ | FMODE_WRITE);
	}
ok:
	dev->open_count++;
	mtd_table_unlock();
	mutex_unlock(&dev->lock);
	mtd_blktrans_put(dev);
	return 0;

undo_open:
	if (dev->translator->release)
		dev->translator->release(dev);
undo_module:
	module_put_if_module(dev->translator->owner);
undo_ref:
	mutex_lock(&mtd_blktrans_ref_lock);
	dev->references--;
	mutex_unlock(&mtd_blktrans_ref_lock);
	mtd_table_unlock();
	mutex_unlock(&dev->lock);
	mtd_blktrans_put(dev);
	return ret;
}

void mtd_blktrans_release(gendisk *disk, fmode_t)
{
	mtd_blktrans_dev *dev = mtd_blktrans_get(disk);
	if (!dev)
		return;
	mutex_lock(&dev->lock);
	mtd_table_lock();
	if (--dev->open_count == 0) {
		if (dev->mtd) {
			if (dev->translator->release)
				dev->translator->release(dev);
			__put_mtd_device(dev->mtd);
		}
		module_put_if_module(dev->translator->owner);
		// The open's reference; the call's own keeps the record until below.
		mutex_lock(&mtd_blktrans_ref_lock);
		dev->references--;
		mutex_unlock(&mtd_blktrans_ref_lock);
	}
	mtd_table_unlock();
	mutex_unlock(&dev->lock);
	mtd_blktrans_put(dev);
}

int mtd_blktrans_ioctl(bdev_cache *bdev, fmode_t, unsigned int cmd, unsigned long)
{
	mtd_blktrans_dev *dev = mtd_blktrans_get(bdev->bd_gendisk);
	if (!dev)
		return -ENXIO;
	int ret = -ENXIO;
	mutex_lock(&dev->lock);
	if (dev->mtd) {
		if (cmd == BLKFLSBUF)
			ret = dev->translator->flush ? dev->translator->flush(dev) : 0;
		else
			ret = -ENOTTY;
	}
	mutex_unlock(&dev->lock);
	mtd_blktrans_put(dev);
	return ret;
}

int mtd_blktrans_getgeo(bdev_cache *bdev, hd_geometry *geo)
{
	mtd_blktrans_dev *dev = mtd_blktrans_get(bdev->bd_gendisk);
	if (!dev)
		return -ENXIO;
	int ret = -ENXIO;
	mutex_lock(&dev->lock);
	if (dev->mtd)
		ret = dev->translator->get_geometry ? dev->translator->get_geometry(dev, geo) : 0;
	mutex_unlock(&dev->lock);
	mtd_blktrans_put(dev);
	return ret;
}

const blkdev_ops_table mtd_blktrans_disk_ops = {
	.open = mtd_blktrans_open,
	.release = mtd_blktrans_release,
	.ioctl = mtd_blktrans_ioctl,
	.getgeo = mtd_blktrans_getgeo,
};

// ---- The MTD user: every device that comes is offered to every translator --------------

void mtd_blktrans_on_add(mtd_device *mtd)
{
	if (mtd->type == MTD_ABSENT)
		return;
	mtd_blktrans_ops_table *tr;
	list_for_each_entry(tr, &mtd_blktrans_translators, list)
		tr->add_device(tr, mtd);
}

void mtd_blktrans_on_remove(mtd_device *mtd)
{
	mtd_blktrans_ops_table *tr;
	list_for_each_entry(tr, &mtd_blktrans_translators, list) {
		mtd_blktrans_dev *dev, *next;
		list_for_each_entry_safe(dev, next, &tr->devices, list)
			if (dev->mtd == mtd)
				tr->remove_device(dev);
	}
}

mtd_user mtd_blktrans_user = {.add = mtd_blktrans_on_add, .remove = mtd_blktrans_on_remove, .list = {}};
bool mtd_blktrans_user_registered;

// Places dev in its translator's list by number; -EBUSY for a number
// taken or one beyond what the translator can name.
int mtd_blktrans_place(mtd_blktrans_ops_table *tr, mtd_blktrans_dev *dev)
{
	list_link *before = &tr->devices;
	mtd_blktrans_dev *d;
	if (dev->disk_number == -1) {
		int last = -1;
		list_for_each_entry(d, &tr->devices, list) {
			if (d->disk_number - last > 1)
				break;
			last = d->disk_number;
		}
		dev->disk_number = last + 1;
	} else {
		list_for_each_entry(d, &tr->devices, list) {
			if (d->disk_number == dev->disk_number)
				return -EBUSY;
			if (d->disk_number > dev->disk_number)
				break;
		}
	}
	// The first entry with a higher number, or the head when none has one.
	before = &d->list;
	int limit = 0xFFFFF >> tr->partition_bits;
	if (dev->disk_number > limit || (tr->partition_bits && dev->disk_number >= 27 * 26))
		return -EBUSY;
	list_add_tail(&dev->list, before);
	return 0;
}

}  // namespace

bool mtd_blktrans_disk_name(const mtd_blktrans_ops_table *tr, int number, char *buf, size_t size)
{
	if (!tr->partition_bits) {
		snprintf(buf, size, "%s%d", tr->name, number);
		return true;
	}
	if (number < 26)
		snprintf(buf, size, "%s%c", tr->name, 'a' + number);
	else if (number < 27 * 26)
		snprintf(buf, size, "%s%c%c", tr->name, 'a' - 1 + number / 26, 'a' + number % 26);
	else
		return false;
	return true;
}

bool mtd_blktrans_cease_background(mtd_blktrans_dev *dev) { return dev->stop_background; }

int add_mtd_blktrans_dev(mtd_blktrans_dev *dev)
{
	mtd_blktrans_ops_table *tr = dev->translator;
	mutex_lock(&mtd_blktrans_ref_lock);
	int ret = mtd_blktrans_place(tr, dev);
	mutex_unlock(&mtd_blktrans_ref_lock);
	if (ret)
		return ret;

	mutex_init(&dev->lock);
	dev->references = 1;
	if (!tr->write_sector)
		dev->read_only = 1;

	gendisk *disk = alloc_disk(1 << tr->partition_bits);
	if (!disk) {
		ret = -ENOMEM;
		goto unlink;
	}
	dev->disk = disk;
	disk->private_data = dev;
	disk->major = tr->major;
	disk->first_minor = dev->disk_number << tr->partition_bits;
	disk->fops = &mtd_blktrans_disk_ops;
	mtd_blktrans_disk_name(tr, dev->disk_number, disk->disk_name, sizeof(disk->disk_name));
	set_capacity(disk, static_cast<u32>(dev->size * static_cast<unsigned long>(tr->block_size)) / 512);

	spin_lock_init(&dev->queue_lock);
	dev->queue = blk_init_queue(mtd_blktrans_queue_request, &dev->queue_lock);
	if (!dev->queue) {
		ret = -ENOMEM;
		goto drop_disk;
	}
	if (tr->flush)
		blk_queue_flush(dev->queue, static_cast<unsigned int>(RQ_FLUSH));
	dev->queue->queuedata = dev;
	blk_queue_logical_block_size(dev->queue, static_cast<unsigned short>(tr->block_size));
	queue_flag_set(dev->queue, QUEUE_NONROT);
	queue_flag_clear(dev->queue, QUEUE_ADD_RANDOM);
	if (tr->discard) {
		queue_flag_set(dev->queue, QUEUE_DISCARD);
		blk_queue_max_discard_sectors(dev->queue, ~0u);
	}
	disk->queue = dev->queue;

	// Writes of dirty pages wait on this queue: it needs its own thread
	// when workers cannot be made for lack of memory.
	dev->work_queue = alloc_workqueue("%s%d", WORKQ_MEM_RECLAIM, 0, tr->name, dev->mtd->number);
	if (!dev->work_queue) {
		ret = -ENOMEM;
		goto cleanup_queue;
	}
	INIT_WORK(&dev->work, mtd_blktrans_worker);

	disk->driverfs_dev = &dev->mtd->device;
	if (dev->read_only)
		set_disk_ro(disk, 1);
	add_disk(disk);
	if (dev->disk_attr_group)
		sysfs_create_group(&disk_to_dev(disk)->kobj, dev->disk_attr_group);
	return 0;

cleanup_queue:
	blk_cleanup_queue(dev->queue);
drop_disk:
	put_disk(disk);
unlink:
	mutex_lock(&mtd_blktrans_ref_lock);
	list_del(&dev->list);
	mutex_unlock(&mtd_blktrans_ref_lock);
	return ret;
}

int del_mtd_blktrans_dev(mtd_blktrans_dev *dev)
{
	if (dev->disk_attr_group)
		sysfs_remove_group(&disk_to_dev(dev->disk)->kobj, dev->disk_attr_group);
	del_gendisk(dev->disk);
	destroy_workqueue(dev->work_queue);

	// Requests still queued now end with -ENODEV.
	unsigned long flags;
	spin_lock_irqsave(&dev->queue_lock, flags);
	dev->queue->queuedata = nullptr;
	blk_start_queue(dev->queue);
	spin_unlock_irqrestore(&dev->queue_lock, flags);

	mutex_lock(&dev->lock);
	if (dev->open_count) {
		if (dev->translator->release)
			dev->translator->release(dev);
		__put_mtd_device(dev->mtd);
	}
	dev->mtd = nullptr;
	mutex_unlock(&dev->lock);

	mtd_blktrans_put(dev);
	return 0;
}

int register_mtd_blktrans(mtd_blktrans_ops_table *tr)
{
	if (!mtd_blktrans_user_registered) {
		register_mtd_user(&mtd_blktrans_user);
		mtd_blktrans_user_registered = true;
	}

	mtd_table_lock();
	int ret = register_blkdev(static_cast<unsigned int>(tr->major), tr->name);
	if (ret < 0) {
		printk(KERN_WARNING "Unable to register %s block device on major %d: %d\n", tr->name, tr->major, ret);
		mtd_table_unlock();
		return ret;
	}
	if (ret)
		tr->major = ret;
	tr->block_shift = __builtin_ctz(static_cast<unsigned int>(tr->block_size));
	INIT_LIST_HEAD(&tr->devices);
	list_add(&tr->list, &mtd_blktrans_translators);

	for (mtd_device *mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->number + 1))
		if (mtd->type != MTD_ABSENT)
			tr->add_device(tr, mtd);
	mtd_table_unlock();
	return 0;
}

int deregister_mtd_blktrans(mtd_blktrans_ops_table *tr)
{
	mtd_table_lock();
	list_del(&tr->list);
	mtd_blktrans_dev *dev, *next;
	list_for_each_entry_safe(dev, next, &tr->devices, list)
		tr->remove_device(dev);
	unregister_blkdev(static_cast<unsigned int>(tr->major), tr->name);
	mtd_table_unlock();
	return 0;
}

}  // namespace quarn
