// The "queue" directory of a disk in sysfs (/sys/block/<disk>/queue): 22
// attribute files that show the queue's limits and change a few settings,
// registering and unregistering the directory (the queue leaves its
// initial bypass mode when it is first registered), and the release of
// the queue record at its last reference.
//
// Every attribute runs under the queue's sysfs_lock; stores that change
// flags or limits also take the queue lock.
#include "blk_internal.h"

#include "blk_mq.h"

#include "elevator.h"
#include "errno.h"
#include "genhd.h"
#include "iocontext.h"
#include "kstrtox.h"
#include "page.h"
#include "slab.h"
#include "vsprintf.h"

namespace quarn {

namespace {

struct queue_attr_entry {
	sysfs_attr attr;
	long (*show)(blkdev_queue *q, char *page);
	long (*store)(blkdev_queue *q, const char *page, size_t count);
};

long show_ulong(unsigned long v, char *page) { return sprintf(page, "%lu\n", v); }

// The whole text must be an unsigned decimal number (a line end allowed).
int parse_ulong(const char *page, unsigned long *v) { return kstrtoul(page, 10, v) ? -EINVAL : 0; }

long nr_requests_show(blkdev_queue *q, char *page) { return show_ulong(q->nr_requests, page); }
long nr_requests_store(blkdev_queue *q, const char *page, size_t count)
{
	if (!q->request_fn && !q->mq_ops)
		return -EINVAL;
	unsigned long nr;
	if (parse_ulong(page, &nr))
		return -EINVAL;
	if (nr < BLKDEV_MIN_RQ)
		nr = BLKDEV_MIN_RQ;
	int err;
	if (q->request_fn)
		err = queue_update_request_limit(q, static_cast<unsigned int>(nr));
	else
		err = mq_update_nr_requests(q, static_cast<unsigned int>(nr));
	return err ? err : static_cast<long>(count);
}

long read_ahead_kb_show(blkdev_queue *q, char *page)
{
	return show_ulong(q->backing_dev_info.ra_pages << (PAGE_SHIFT - 10), page);
}
long read_ahead_kb_store(blkdev_queue *q, const char *page, size_t count)
{
	unsigned long kb;
	if (parse_ulong(page, &kb))
		return -EINVAL;
	q->backing_dev_info.ra_pages = kb >> (PAGE_SHIFT - 10);
	return static_cast<long>(count);
}

long max_hw_sectors_kb_show(blkdev_queue *q, char *page) { return show_ulong(queue_max_hw_sectors(q) >> 1, page); }

long max_sectors_kb_show(blkdev_queue *q, char *page) { return show_ulong(queue_max_sectors(q) >> 1, page); }
long max_sectors_kb_store(blkdev_queue *q, const char *page, size_t count)
{
	unsigned long kb;
	if (parse_ulong(page, &kb))
		return -EINVAL;
	if (kb > (queue_max_hw_sectors(q) >> 1) || kb < (PAGE_SIZE >> 10))
		return -EINVAL;
	spin_lock_irq(q->queue_lock);
	q->limits.max_sectors = static_cast<unsigned int>(kb << 1);
	spin_unlock_irq(q->queue_lock);
	return static_cast<long>(count);
}

long max_segments_show(blkdev_queue *q, char *page) { return show_ulong(queue_max_segments(q), page); }
long max_integrity_segments_show(blkdev_queue *q, char *page) { return show_ulong(q->limits.max_integrity_segments, page); }
long max_segment_size_show(blkdev_queue *q, char *page)
{
	return show_ulong(q->limits.cluster ? queue_max_segment_size(q) : PAGE_SIZE, page);
}
long logical_block_size_show(blkdev_queue *q, char *page) { return show_ulong(queue_logical_block_size(q), page); }
long physical_block_size_show(blkdev_queue *q, char *page) { return show_ulong(q->limits.physical_block_size, page); }
long minimum_io_size_show(blkdev_queue *q, char *page) { return show_ulong(q->limits.io_min, page); }
long optimal_io_size_show(blkdev_queue *q, char *page) { return show_ulong(q->limits.io_opt, page); }
long discard_granularity_show(blkdev_queue *q, char *page) { return show_ulong(q->limits.discard_granularity, page); }
long discard_max_bytes_show(blkdev_queue *q, char *page)
{
	return sprintf(page, "%llu\n", static_cast<unsigned long long>(q->limits.max_discard_sectors) << SECTOR_SHIFT);
}
long discard_zeroes_data_show(blkdev_queue *q, char *page)
{
	return show_ulong(q->limits.max_discard_sectors && q->limits.discard_zeroes_data == 1, page);
}
long write_same_max_bytes_show(blkdev_queue *q, char *page)
{
	return sprintf(page, "%llu\n", static_cast<unsigned long long>(q->limits.max_write_same_sectors) << SECTOR_SHIFT);
}

// A flag file reads 1 when its bit is set, or, for a flag named for the
// opposite of the file ("rotational" of QUEUE_NONROT), when it is clear;
// a non-zero value written gives the bit that reading.
enum class one_when { set, clear };

template <unsigned int Bit, one_when One>
long flag_show(blkdev_queue *q, char *page)
{
	return show_ulong(queue_flag(q, Bit) == (One == one_when::set), page);
}
template <unsigned int Bit, one_when One>
long flag_store(blkdev_queue *q, const char *page, size_t count)
{
	unsigned long v;
	if (parse_ulong(page, &v))
		return -EINVAL;
	spin_lock_irq(q->queue_lock);
	if ((v != 0) == (One == one_when::set))
		queue_flag_set(q, Bit);
	else
		queue_flag_clear(q, Bit);
	spin_unlock_irq(q->queue_lock);
	return static_cast<long>(count);
}

long nomerges_show(blkdev_queue *q, char *page)
{
	return show_ulong((blk_queue_nomerges(q) << 1) | blk_queue_noxmerges(q), page);
}
long nomerges_store(blkdev_queue *q, const char *page, size_t count)
{
	unsigned long v;
	if (parse_ulong(page, &v))
		return -EINVAL;
	spin_lock_irq(q->queue_lock);
	queue_flag_clear(q, QUEUE_NOMERGES);
	queue_flag_clear(q, QUEUE_NOXMERGES);
	if (v == 2)
		queue_flag_set(q, QUEUE_NOMERGES);
	else if (v)
		queue_flag_set(q, QUEUE_NOXMERGES);
	spin_unlock_irq(q->queue_lock);
	return static_cast<long>(count);
}

long rq_affinity_show(blkdev_queue *q, char *page)
{
	return show_ulong(static_cast<unsigned long>(queue_flag(q, QUEUE_SAME_COMP)) << queue_flag(q, QUEUE_SAME_FORCE),
			  page);
}
// Completions always run on the one processor.
long rq_affinity_store(blkdev_queue *, const char *, size_t) { return -EINVAL; }

long scheduler_show(blkdev_queue *q, char *page) { return scheduler_attr_show(q, page); }
long scheduler_store(blkdev_queue *q, const char *page, size_t count) { return scheduler_attr_store(q, page, count); }

queue_attr_entry queue_attrs[] = {
	{{"nr_requests", 0644}, nr_requests_show, nr_requests_store},
	{{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store},
	{{"max_hw_sectors_kb", 0444}, max_hw_sectors_kb_show, nullptr},
	{{"max_sectors_kb", 0644}, max_sectors_kb_show, max_sectors_kb_store},
	{{"max_segments", 0444}, max_segments_show, nullptr},
	{{"max_integrity_segments", 0444}, max_integrity_segments_show, nullptr},
	{{"max_segment_size", 0444}, max_segment_size_show, nullptr},
	{{"scheduler", 0644}, scheduler_show, scheduler_store},
	{{"hw_sector_size", 0444}, logical_block_size_show, nullptr},
	{{"logical_block_size", 0444}, logical_block_size_show, nullptr},
	{{"physical_block_size", 0444}, physical_block_size_show, nullptr},
	{{"minimum_io_size", 0444}, minimum_io_size_show, nullptr},
	{{"optimal_io_size", 0444}, optimal_io_size_show, nullptr},
	{{"discard_granularity", 0444}, discard_granularity_show, nullptr},
	{{"discard_max_bytes", 0444}, discard_max_bytes_show, nullptr},
	{{"discard_zeroes_data", 0444}, discard_zeroes_data_show, nullptr},
	{{"write_same_max_bytes", 0444}, write_same_max_bytes_show, nullptr},
	{{"rotational", 0644}, flag_show<QUEUE_NONROT, one_when::clear>, flag_store<QUEUE_NONROT, one_when::clear>},
	{{"nomerges", 0644}, nomerges_show, nomerges_store},
	{{"rq_affinity", 0644}, rq_affinity_show, rq_affinity_store},
	{{"iostats", 0644}, flag_show<QUEUE_IO_STAT, one_when::set>, flag_store<QUEUE_IO_STAT, one_when::set>},
	{{"add_random", 0644}, flag_show<QUEUE_ADD_RANDOM, one_when::set>,
	 flag_store<QUEUE_ADD_RANDOM, one_when::set>},
};
constexpr unsigned int NR_QUEUE_ATTRS = sizeof(queue_attrs) / sizeof(queue_attrs[0]);
static_assert(NR_QUEUE_ATTRS == 22);

sysfs_attr *queue_default_attrs[NR_QUEUE_ATTRS + 1] = {
	&queue_attrs[0].attr,  &queue_attrs[1].attr,  &queue_attrs[2].attr,  &queue_attrs[3].attr,
	&queue_attrs[4].attr,  &queue_attrs[5].attr,  &queue_attrs[6].attr,  &queue_attrs[7].attr,
	&queue_attrs[8].attr,  &queue_attrs[9].attr,  &queue_attrs[10].attr, &queue_attrs[11].attr,
	&queue_attrs[12].attr, &queue_attrs[13].attr, &queue_attrs[14].attr, &queue_attrs[15].attr,
	&queue_attrs[16].attr, &queue_attrs[17].attr, &queue_attrs[18].attr, &queue_attrs[19].attr,
	&queue_attrs[20].attr, &queue_attrs[21].attr, nullptr,
};

blkdev_queue *to_queue(kobject *kobj) { return container_of(kobj, &blkdev_queue::kobj); }
queue_attr_entry *to_entry(sysfs_attr *attr) { return container_of(attr, &queue_attr_entry::attr); }

long queue_sysfs_show(kobject *kobj, sysfs_attr *attr, char *page)
{
	queue_attr_entry *entry = to_entry(attr);
	blkdev_queue *q = to_queue(kobj);
	if (!entry->show)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	long ret = blk_queue_dying(q) ? -ENOENT : entry->show(q, page);
	mutex_unlock(&q->sysfs_lock);
	return ret;
}

long queue_sysfs_store(kobject *kobj, sysfs_attr *attr, const char *page, size_t count)
{
	queue_attr_entry *entry = to_entry(attr);
	blkdev_queue *q = to_queue(kobj);
	if (!entry->store)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	long ret = blk_queue_dying(q) ? -ENOENT : entry->store(q, page, count);
	mutex_unlock(&q->sysfs_lock);
	return ret;
}

const sysfs_attr_ops queue_sysfs_ops = {queue_sysfs_show, queue_sysfs_store};

void queue_free_rcu(rcu_head *head)
{
	blkdev_queue *q = container_of(head, &blkdev_queue::rcu);
	kmem_cache_free(blk_queue_cache, q);
}

// The last reference of the queue.
void queue_release(kobject *kobj)
{
	blkdev_queue *q = to_queue(kobj);
	if (q->elevator) {
		spin_lock_irq(q->queue_lock);
		ioc_release_queue_icqs(q);
		spin_unlock_irq(q->queue_lock);
		elevator_exit(q->elevator);
	}
	request_list_exit(&q->root_rl);
	if (q->queue_tags)
		queue_free_tag_map(q);
	if (!q->mq_ops)
		flush_sequencer_free(q->fq);
	else
		mq_release(q);
	blk_queue_release_id(q);
	call_rcu(&q->rcu, queue_free_rcu);
}

}  // namespace

const kobject_type_ops blk_queue_ktype = {queue_release, &queue_sysfs_ops, queue_default_attrs, nullptr, nullptr};

int queue_sysfs_register(gendisk *disk)
{
	device *dev = disk_to_dev(disk);
	blkdev_queue *q = disk->queue;
	if (!q)
		return -ENXIO;

	// A queue is fully functional from its first registration on.
	if (!queue_flag(q, QUEUE_INIT_DONE)) {
		queue_flag_set(q, QUEUE_INIT_DONE);
		blk_queue_bypass_end(q);
		if (q->mq_ops)
			mq_finish_init(q);
	}

	int ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
	if (ret < 0) {
		kobject_put(&dev->kobj);
		return ret;
	}
	kobject_uevent(&q->kobj, KOBJ_ADD);
	if (q->mq_ops)
		blk_mq_register_disk(disk);
	if (!q->request_fn)
		return 0;

	ret = elv_register_queue(q);
	if (ret) {
		kobject_uevent(&q->kobj, KOBJ_REMOVE);
		kobject_del(&q->kobj);
		kobject_put(&dev->kobj);
		return ret;
	}
	return 0;
}

void queue_sysfs_unregister(gendisk *disk)
{
	blkdev_queue *q = disk->queue;
	if (!q)
		return;
	if (q->mq_ops)
		blk_mq_unregister_disk(disk);
	if (q->request_fn)
		elv_unregister_queue(q);
	kobject_uevent(&q->kobj, KOBJ_REMOVE);
	kobject_del(&q->kobj);
	kobject_put(&disk_to_dev(disk)->kobj);
}

}  // namespace quarn
