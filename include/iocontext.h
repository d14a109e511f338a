// I/O contexts: the block layer's record of a task (its I/O priority, its
// request-allocation batch) and the per-(context, queue) records that a
// scheduler keeping per-task data hangs off it.
//
// Lock order: a queue's lock before a context's lock.
#pragma once

#include "atomic.h"
#include "list.h"
#include "radix_tree.h"
#include "rcupdate.h"
#include "spinlock.h"
#include "types.h"
#include "workqueue.h"

namespace quarn {

struct blkdev_queue;
struct task_struct;
struct kmem_cache;

constexpr unsigned int ICQ_EXITED = 4;

// The common part of a scheduler's per-context record (28 bytes).
struct icq_record {
	blkdev_queue *q;
	struct blkdev_ioc *ioc;
	union {
		list_link q_node;	// on the queue's icq list
		kmem_cache *icq_cache;	// after detaching: where to free it
	};
	union {
		hash_list_node ioc_node;  // on the context's icq list
		rcu_head rcu;		  // after detaching
	};
	unsigned int flags;
};
static_assert(sizeof(icq_record) == 28);

struct blkdev_ioc {
	atomic_t refcount;
	atomic_t active_ref;
	atomic_t nr_tasks;
	spinlock_t lock;
	u16 ioprio;
	int nr_batch_requests;
	unsigned long last_waited;
	radix_tree_head icq_tree;
	icq_record *icq_hint;
	hash_list_head icq_list;
	work_struct release_work;
};

blkdev_ioc *get_task_io_context(task_struct *task, gfp_t gfp, int node);
int ioc_create_for_task(task_struct *task, gfp_t gfp, int node);
void get_io_context(blkdev_ioc *ioc);
void put_io_context(blkdev_ioc *ioc);
void ioc_put_active(blkdev_ioc *ioc);
icq_record *ioc_lookup_icq(blkdev_ioc *ioc, blkdev_queue *q);
icq_record *ioc_make_icq(blkdev_ioc *ioc, blkdev_queue *q, gfp_t gfp);
void ioc_release_queue_icqs(blkdev_queue *q);
// Whether the task holding ioc is in its allocation batch (32 requests or
// 5 ticks after it waited).
bool ioc_batching(blkdev_queue *q, blkdev_ioc *ioc);
void ioc_start_batch(blkdev_queue *q, blkdev_ioc *ioc);
// A fork's share of the parent's context (CF_SHARE_IO), or a fresh one
// with the parent's priority: 0 or -ENOMEM.
int ioc_copy_for_fork(unsigned long clone_flags, task_struct *child);
// Boot step (subsys level): the "blkdev_ioc" cache.
int ioc_boot_init();
// At exit and after a failed fork: detaches the task's context and drops
// its reference.
void task_release_io_context(task_struct *task);

}  // namespace quarn
