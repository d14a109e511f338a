// Queue tags: small integers that number a driver's outstanding requests
// and index a table of them, handed out when a request starts and given
// back at completion. One map may be shared by several queues.
//
// A tag never indexes the arrays unless it lies below the map's capacity,
// and the arrays never shrink, so a resize copies only what both hold.
// Called with the queue lock held.
#include "blk_internal.h"

#include "bitops.h"
#include "errno.h"
#include "genhd.h"
#include "panic.h"
#include "printk.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

constexpr int BITS_PER_WORD = 8 * sizeof(unsigned long);

int map_words(int depth) { return (depth + BITS_PER_WORD - 1) / BITS_PER_WORD; }

// A queue limits the depth to twice its request count.
int clamp_tag_depth(blkdev_queue *q, int depth)
{
	if (q && depth > static_cast<int>(q->nr_requests) * 2) {
		depth = static_cast<int>(q->nr_requests) * 2;
		printk(KERN_ERR "%s: adjusted depth to %d\n", "init_tag_map", depth);
	}
	return depth;
}

bool tag_arrays_alloc(int depth, blkdev_requests ***index, unsigned long **map)
{
	*index = static_cast<blkdev_requests **>(kcalloc(static_cast<size_t>(depth), sizeof(blkdev_requests *), GFP_ATOMIC));
	*map = static_cast<unsigned long *>(kcalloc(static_cast<size_t>(map_words(depth)), sizeof(unsigned long), GFP_ATOMIC));
	if (*index && *map)
		return true;
	kfree(*index);
	kfree(*map);
	return false;
}

int init_tag_map(blkdev_queue *q, queue_tag_map *tags, int depth)
{
	depth = clamp_tag_depth(q, depth);
	blkdev_requests **index;
	unsigned long *map;
	if (!tag_arrays_alloc(depth, &index, &map))
		return -ENOMEM;
	tags->tag_index = index;
	tags->tag_map = map;
	tags->real_max_depth = depth;
	tags->max_depth = depth;
	return 0;
}

queue_tag_map *tag_map_create(blkdev_queue *q, int depth, int alloc_policy)
{
	auto *tags = static_cast<queue_tag_map *>(kmalloc(sizeof(queue_tag_map), GFP_ATOMIC));
	if (!tags)
		return nullptr;
	if (init_tag_map(q, tags, depth)) {
		kfree(tags);
		return nullptr;
	}
	atomic_set(&tags->refcnt, 1);
	tags->alloc_policy = alloc_policy;
	tags->next_tag = 0;
	return tags;
}

}  // namespace

queue_tag_map *blk_init_tags(int depth, int alloc_policy) { return tag_map_create(nullptr, depth, alloc_policy); }

int blk_queue_init_tags(blkdev_queue *q, int depth, queue_tag_map *tags, int alloc_policy)
{
	if (!tags && !q->queue_tags) {
		tags = tag_map_create(q, depth, alloc_policy);
		if (!tags)
			return -ENOMEM;
	} else if (q->queue_tags) {
		int rc = blk_queue_resize_tags(q, depth);
		if (rc)
			return rc;
		queue_flag_set(q, QUEUE_TAGGED);
		return 0;
	} else {
		atomic_inc(&tags->refcnt);
	}
	q->queue_tags = tags;
	queue_flag_set(q, QUEUE_TAGGED);
	INIT_LIST_HEAD(&q->tag_busy_list);
	return 0;
}

int blk_queue_resize_tags(blkdev_queue *q, int new_depth)
{
	queue_tag_map *bqt = q->queue_tags;
	if (!bqt)
		return -ENXIO;
	// The arrays never shrink.
	if (new_depth <= bqt->real_max_depth) {
		bqt->max_depth = new_depth;
		return 0;
	}
	if (atomic_read(&bqt->refcnt) != 1)
		return -EBUSY;
	// A queue whose request limit was lowered may clamp the new depth
	// below the capacity: the arrays stay as they are.
	int depth = clamp_tag_depth(q, new_depth);
	if (depth <= bqt->real_max_depth) {
		bqt->max_depth = depth;
		return 0;
	}
	blkdev_requests **index;
	unsigned long *map;
	if (!tag_arrays_alloc(depth, &index, &map))
		return -ENOMEM;
	memcpy(index, bqt->tag_index, static_cast<size_t>(bqt->real_max_depth) * sizeof(blkdev_requests *));
	memcpy(map, bqt->tag_map, static_cast<size_t>(map_words(bqt->real_max_depth)) * sizeof(unsigned long));
	kfree(bqt->tag_index);
	kfree(bqt->tag_map);
	bqt->tag_index = index;
	bqt->tag_map = map;
	bqt->real_max_depth = depth;
	bqt->max_depth = depth;
	return 0;
}

int blk_queue_start_tag(blkdev_queue *q, blkdev_requests *rq)
{
	queue_tag_map *bqt = q->queue_tags;
	if (rq->cmd_flags & RQ_TAGGED) {
		printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag",
		       static_cast<void *>(rq), rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
		panic("blk_queue_start_tag: request already tagged\n");
	}

	int max_depth = bqt->max_depth;
	// The top tags stay free for synchronous I/O.
	if (!rq_is_sync(rq) && max_depth > 1) {
		max_depth = max_depth == 2 ? 1 : max_depth == 3 ? 2 : max_depth - 2;
		if (q->in_flight[BLK_RW_ASYNC] > static_cast<unsigned int>(max_depth))
			return 1;
	}

	unsigned long tag;
	do {
		if (bqt->alloc_policy == BLK_TAG_ALLOC_FIFO) {
			tag = find_first_zero_bit(bqt->tag_map, static_cast<unsigned long>(max_depth));
			if (tag >= static_cast<unsigned long>(max_depth))
				return 1;
		} else {
			unsigned long start = static_cast<unsigned long>(bqt->next_tag);
			unsigned long size = static_cast<unsigned long>(bqt->max_depth);
			if (static_cast<unsigned long>(max_depth) + start < size)
				size = static_cast<unsigned long>(max_depth) + start;
			tag = find_next_zero_bit(bqt->tag_map, size, start);
			if (tag >= size && start + size > static_cast<unsigned long>(bqt->max_depth)) {
				size = start + size - static_cast<unsigned long>(bqt->max_depth);
				tag = find_first_zero_bit(bqt->tag_map, size);
			}
			if (tag >= size)
				return 1;
		}
	} while (test_and_set_bit(static_cast<unsigned int>(tag), bqt->tag_map));

	bqt->next_tag = static_cast<int>((tag + 1) % static_cast<unsigned long>(bqt->max_depth));
	rq->cmd_flags |= RQ_TAGGED;
	rq->tag = static_cast<int>(tag);
	bqt->tag_index[tag] = rq;
	blk_start_request(rq);
	list_add(&rq->queuelist, &q->tag_busy_list);
	return 0;
}

void blk_queue_end_tag(blkdev_queue *q, blkdev_requests *rq)
{
	queue_tag_map *bqt = q->queue_tags;
	int tag = rq->tag;

	list_del_init(&rq->queuelist);
	rq->cmd_flags &= ~RQ_TAGGED;
	rq->tag = -1;
	// A tag outside the map (a driver wrote it) indexes nothing.
	if (!bqt || tag < 0 || tag >= bqt->real_max_depth) {
		printk(KERN_ERR "%s: tag %d is out of range\n", "blk_queue_end_tag", tag);
		return;
	}
	if (!bqt->tag_index[tag])
		printk(KERN_ERR "%s: tag %d is missing\n", "blk_queue_end_tag", tag);
	bqt->tag_index[tag] = nullptr;
	if (!test_bit(static_cast<unsigned int>(tag), bqt->tag_map)) {
		printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", tag);
		return;
	}
	__atomic_thread_fence(__ATOMIC_RELEASE);
	clear_bit(static_cast<unsigned int>(tag), bqt->tag_map);
}

blkdev_requests *blk_queue_find_tag(blkdev_queue *q, int tag)
{
	queue_tag_map *bqt = q->queue_tags;
	if (!bqt || tag < 0 || tag >= bqt->real_max_depth)
		return nullptr;
	return bqt->tag_index[tag];
}

void blk_queue_invalidate_tags(blkdev_queue *q)
{
	blkdev_requests *rq, *tmp;
	list_for_each_entry_safe(rq, tmp, &q->tag_busy_list, queuelist)
		blk_requeue_request(q, rq);
}

void blk_queue_free_tags(blkdev_queue *q) { queue_flag_clear(q, QUEUE_TAGGED); }

void blk_free_tags(queue_tag_map *bqt)
{
	if (!atomic_dec_and_test(&bqt->refcnt))
		return;
	kfree(bqt->tag_index);
	kfree(bqt->tag_map);
	kfree(bqt);
}

void queue_free_tag_map(blkdev_queue *q)
{
	if (queue_tag_map *bqt = q->queue_tags) {
		blk_free_tags(bqt);
		q->queue_tags = nullptr;
		queue_flag_clear(q, QUEUE_TAGGED);
	}
}

}  // namespace quarn
