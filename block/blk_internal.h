// What the block core's files share among themselves.
#pragma once

#include "blkdev_queue.h"

namespace quarn {

struct kmem_cache;

// "blkdev_requests" and "blkdev_queue".
extern kmem_cache *blk_request_cache;
extern kmem_cache *blk_queue_cache;

// Gives the queue's id back (queue release).
void blk_queue_release_id(blkdev_queue *q);
// The delayed-run work of a queue: runs it under its lock.
void queue_delayed_run_work(work_struct *work);
// A request from the queue's pool (queue lock held on entry; released on
// success, still held on failure).
blkdev_requests *request_get(blkdev_queue *q, u64 rw_flags, bio *b, gfp_t gfp);

}  // namespace quarn
