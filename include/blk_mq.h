// The multi-queue request engine: a driver describes its hardware
// submission queues in a tag set and gets a request queue whose requests
// are preallocated per hardware queue and named by tags. Bios enter
// through the engine's own make-request functions; each CPU has a
// software queue where requests wait and merge; running a hardware queue
// collects the waiting requests and hands them to the driver one by one.
// There is no elevator.
//
// The system has one CPU: every queue has one software queue, fed into
// hardware queue 0 by the ready-made map; further hardware queues stay
// unmapped and are never run.
#pragma once

#include "atomic.h"
#include "blkdev_queue.h"
#include "cpumask.h"
#include "kobject.h"
#include "list.h"
#include "mutex.h"
#include "spinlock.h"
#include "types.h"
#include "wait.h"
#include "workqueue.h"

namespace quarn {

struct mq_hw_queue;
struct mq_sw_queue;
struct mq_tags;
struct mq_tag_set;
struct page;

// Possible CPUs of the engine's per-CPU records.
constexpr unsigned int MQ_NR_CPUS = 1;
constexpr unsigned int MQ_MAX_DEPTH = 10240;
constexpr unsigned int MQ_DEFAULT_TIMEOUT = 7500;	// ticks (30 s)
constexpr unsigned int MQ_NO_TAG = 0xFFFFFFFFu;
constexpr unsigned int MQ_CPU_BATCH = 8;

// mq_tag_set::flags and mq_hw_queue::flags.
constexpr unsigned int MQ_SHOULD_MERGE = 1u << 0;
constexpr unsigned int MQ_TAG_SHARED = 1u << 1;
constexpr unsigned int MQ_SG_MERGE = 1u << 2;
constexpr unsigned int MQ_SYSFS_UP = 1u << 3;
constexpr unsigned int MQ_DEFER_ISSUE = 1u << 4;
constexpr unsigned int MQ_ALLOC_POLICY_SHIFT = 8;
constexpr unsigned int MQ_ALLOC_POLICY_MASK = 1u << MQ_ALLOC_POLICY_SHIFT;
inline int mq_flags_alloc_policy(unsigned int flags) { return (flags >> MQ_ALLOC_POLICY_SHIFT) & 1; }

// mq_hw_queue::state bits.
constexpr unsigned int MQ_HW_STOPPED = 0;
constexpr unsigned int MQ_HW_TAG_ACTIVE = 1;

// What queue request answers.
constexpr int MQ_RQ_OK = 0;
constexpr int MQ_RQ_BUSY = 1;
constexpr int MQ_RQ_ERROR = 2;

// ---- Tags ---------------------------------------------------------------------------

constexpr unsigned int MQ_TAG_WAIT_SLOTS = 8;

// A word of tag (or pending) bits with its number of valid bits.
struct mq_bitmap_word {
	u32 word;
	unsigned int depth;
};

struct mq_tag_wait_slot {
	atomic_t wait_cnt;
	waitqueue_head wait;
};

struct mq_tag_bitmap {
	unsigned int depth;
	unsigned int wake_cnt;		// the wake batch
	unsigned int bits_per_word;	// log2 of the tags per word
	unsigned int map_nr;
	mq_bitmap_word *map;
	atomic_t wake_index;
	mq_tag_wait_slot *bs;
	// Tasks sleeping in the slots: a release looks at them only then.
	atomic_t sleepers;
};

// A block of pages holding requests.
struct mq_page_block {
	page *pg;
	unsigned int order;
};

struct mq_tags {
	unsigned int nr_tags;
	unsigned int nr_reserved_tags;
	atomic_t active_queues;
	mq_tag_bitmap bitmap_tags;
	mq_tag_bitmap breserved_tags;
	blkdev_requests **rqs;
	mq_page_block *blocks;	// at most one per request
	unsigned int nr_blocks;
	int alloc_policy;
};

// What a tag allocation is for.
struct mq_alloc_data {
	blkdev_queue *q;
	gfp_t gfp;
	bool reserved;
	mq_sw_queue *ctx;
	mq_hw_queue *hctx;
};

mq_tags *mq_tags_create(unsigned int total, unsigned int reserved, int node, int alloc_policy);
void mq_tags_free(mq_tags *tags);
unsigned int mq_get_tag(mq_alloc_data *data);
void mq_put_tag(mq_hw_queue *hctx, unsigned int tag, unsigned int *last_tag);
bool __mq_tag_busy(mq_hw_queue *hctx);
void __mq_tag_idle(mq_hw_queue *hctx);
void mq_tag_wakeup_all(mq_tags *tags, bool include_reserve);
int mq_tag_update_depth(mq_tags *tags, unsigned int depth);
using busy_iter_fn = void (*)(mq_hw_queue *hctx, blkdev_requests *rq, void *data, bool reserved);
void blk_mq_tag_busy_iter(mq_hw_queue *hctx, busy_iter_fn fn, void *data);
blkdev_requests *blk_mq_tag_to_rq(mq_tags *tags, unsigned int tag);
u32 blk_mq_unique_tag(blkdev_requests *rq);
inline u16 blk_mq_unique_tag_to_hwq(u32 unique_tag) { return static_cast<u16>(unique_tag >> 16); }
inline u16 blk_mq_unique_tag_to_tag(u32 unique_tag) { return static_cast<u16>(unique_tag & 0xFFFF); }
bool mq_has_free_tags(mq_tags *tags);
long mq_tags_text(mq_tags *tags, char *page);
// The free tags of a bitmap (its depth less the bits set).
unsigned int mq_bitmap_free(const mq_tag_bitmap *bt);
// Sets up a bitmap of the depth (the words and the eight slots): 0 or
// -ENOMEM.
int mq_bitmap_init(mq_tag_bitmap *bt, unsigned int depth, int node, bool reserved);

// ---- CPU notifiers ------------------------------------------------------------------

struct mq_cpu_notifier {
	int (*notify)(void *data, unsigned long action, unsigned int cpu);
	void *data;
	list_link list;
};
constexpr unsigned long MQ_CPU_DEAD = 7;
constexpr unsigned long MQ_CPU_DEAD_FROZEN = 23;

void mq_cpu_notifier_init(mq_cpu_notifier *notifier, int (*fn)(void *, unsigned long, unsigned int), void *data);
void mq_cpu_notifier_register(mq_cpu_notifier *notifier);
void mq_cpu_notifier_unregister(mq_cpu_notifier *notifier);
// Delivers a CPU event to every notifier (none on this system; tests).
void mq_cpu_notify(unsigned long action, unsigned int cpu);

// ---- Queues -------------------------------------------------------------------------

// The pending map of a hardware queue: one bit per attached software queue.
struct mq_pending_map {
	unsigned int size;		// words in use
	unsigned int bits_per_word;	// 8
	unsigned int nr_words;
	mq_bitmap_word *map;
};

struct mq_hw_queue {
	spinlock_t lock;
	list_link dispatch;
	unsigned long state;		// MQ_HW_* bits
	delayed_work run_work;
	delayed_work delay_work;
	cpumask cpu_mask;
	int next_cpu;
	int next_cpu_batch;
	unsigned long flags;		// MQ_* of the set
	blkdev_queue *queue;
	flush_sequencer *fq;
	void *driver_data;
	mq_pending_map ctx_map;
	unsigned int nr_ctx;
	mq_sw_queue **ctxs;
	atomic_t wait_index;
	mq_tags *tags;
	unsigned long queued;
	unsigned long run;
	unsigned long dispatched[10];
	int numa_node;
	unsigned int queue_num;
	atomic_t nr_active;
	mq_cpu_notifier cpu_notifier;
	kobject kobj;
};

struct mq_sw_queue {
	spinlock_t lock;
	list_link rq_list;
	unsigned int cpu;
	unsigned int index_hw;
	unsigned int last_tag;
	unsigned long rq_dispatched[2];
	unsigned long rq_merged;
	unsigned long rq_completed[2];
	blkdev_queue *queue;
	kobject kobj;
};

struct mq_queue_data {
	blkdev_requests *rq;
	list_link *list;	// the deferred-issue list, or null
	bool last;
};

struct mq_driver_ops {
	int (*queue_rq)(mq_hw_queue *hctx, const mq_queue_data *bd);
	mq_hw_queue *(*map_queue)(blkdev_queue *q, int cpu);
	int (*timeout)(blkdev_requests *rq, bool reserved);
	void (*complete)(blkdev_requests *rq);
	int (*init_hctx)(mq_hw_queue *hctx, void *driver_data, unsigned int index);
	void (*exit_hctx)(mq_hw_queue *hctx, unsigned int index);
	int (*init_request)(void *driver_data, blkdev_requests *rq, unsigned int hctx_idx, unsigned int rq_idx,
			    unsigned int numa_node);
	void (*exit_request)(void *driver_data, blkdev_requests *rq, unsigned int hctx_idx, unsigned int rq_idx);
};

struct mq_tag_set {
	const mq_driver_ops *ops;
	unsigned int nr_hw_queues;
	unsigned int queue_depth;
	unsigned int reserved_tags;
	unsigned int cmd_size;
	int numa_node;
	unsigned int timeout;
	unsigned int flags;
	void *driver_data;
	mq_tags **tags;
	mutex tag_list_lock;
	list_link tag_list;
};

// The engine's records of a queue.
inline const mq_driver_ops *mq_ops_of(const blkdev_queue *q) { return static_cast<const mq_driver_ops *>(q->mq_ops); }
inline mq_hw_queue *mq_hctx(const blkdev_queue *q, unsigned int i)
{
	return static_cast<mq_hw_queue *>(q->queue_hw_ctx[i]);
}
inline mq_sw_queue *mq_ctx(const blkdev_queue *q, unsigned int cpu)
{
	return static_cast<mq_sw_queue *>(q->queue_ctx) + cpu;
}
inline mq_sw_queue *mq_rq_ctx(const blkdev_requests *rq) { return static_cast<mq_sw_queue *>(rq->mq_ctx); }
// The driver's area behind a request, and back.
inline void *blk_mq_rq_to_pdu(blkdev_requests *rq) { return rq + 1; }
inline blkdev_requests *blk_mq_rq_from_pdu(void *pdu) { return static_cast<blkdev_requests *>(pdu) - 1; }
inline bool mq_hctx_stopped(const mq_hw_queue *hctx) { return (hctx->state >> MQ_HW_STOPPED) & 1; }
inline bool mq_hw_queue_mapped(const mq_hw_queue *hctx) { return hctx->nr_ctx && hctx->tags; }

inline bool mq_tag_busy(mq_hw_queue *hctx)
{
	if (!(hctx->flags & MQ_TAG_SHARED))
		return false;
	return __mq_tag_busy(hctx);
}
inline void mq_tag_idle(mq_hw_queue *hctx)
{
	if (hctx->flags & MQ_TAG_SHARED)
		__mq_tag_idle(hctx);
}

int blk_mq_alloc_tag_set(mq_tag_set *set);
void blk_mq_free_tag_set(mq_tag_set *set);
blkdev_queue *blk_mq_init_queue(mq_tag_set *set);
blkdev_queue *blk_mq_init_allocated_queue(mq_tag_set *set, blkdev_queue *q);
void mq_free_queue(blkdev_queue *q);
void mq_release(blkdev_queue *q);
mq_hw_queue *blk_mq_map_queue(blkdev_queue *q, int cpu);

blkdev_requests *blk_mq_alloc_request(blkdev_queue *q, int rw, gfp_t gfp, bool reserved);
void blk_mq_free_request(blkdev_requests *rq);
void blk_mq_free_hctx_request(mq_hw_queue *hctx, blkdev_requests *rq);
void blk_mq_start_request(blkdev_requests *rq);
void blk_mq_end_request(blkdev_requests *rq, int error);
void __blk_mq_end_request(blkdev_requests *rq, int error);
void blk_mq_complete_request(blkdev_requests *rq);
void blk_mq_requeue_request(blkdev_requests *rq);
void blk_mq_add_to_requeue_list(blkdev_requests *rq, bool at_head);
void blk_mq_kick_requeue_list(blkdev_queue *q);
void blk_mq_cancel_requeue_work(blkdev_queue *q);
void blk_mq_abort_requeue_list(blkdev_queue *q);
bool blk_mq_request_started(blkdev_requests *rq);
void mq_insert_request(blkdev_requests *rq, bool at_head, bool run_queue, bool async);

void mq_run_hw_queue(mq_hw_queue *hctx, bool async);
void blk_mq_run_hw_queues(blkdev_queue *q, bool async);
void blk_mq_stop_hw_queue(mq_hw_queue *hctx);
void blk_mq_stop_hw_queues(blkdev_queue *q);
void blk_mq_start_hw_queue(mq_hw_queue *hctx);
void blk_mq_start_hw_queues(blkdev_queue *q);
void blk_mq_start_stopped_hw_queues(blkdev_queue *q, bool async);
void blk_mq_delay_queue(mq_hw_queue *hctx, unsigned long msecs);
bool blk_mq_can_queue(mq_hw_queue *hctx);

void blk_mq_freeze_queue_start(blkdev_queue *q);
void blk_mq_freeze_queue(blkdev_queue *q);
void blk_mq_unfreeze_queue(blkdev_queue *q);
void mq_wake_waiters(blkdev_queue *q);
void mq_sync_queue(blkdev_queue *q);

int mq_update_nr_requests(blkdev_queue *q, unsigned int nr);
void mq_flush_plug_list(task_plug *plug, bool from_schedule);
void mq_request_timed_out(blkdev_requests *rq);
// The time-out timer of a multi-queue queue.
void mq_rq_timer(unsigned long data);

// Pending software queues of a hardware queue.
void mq_mark_sw_pending(mq_hw_queue *hctx, mq_sw_queue *ctx);
void mq_clear_sw_pending(mq_hw_queue *hctx, mq_sw_queue *ctx);
int mq_pending_map_alloc(mq_pending_map *map, unsigned int nr_cpus, int node);
void mq_pending_map_free(mq_pending_map *map);

// The CPU map.
unsigned int *mq_make_queue_map(mq_tag_set *set);
int mq_hw_queue_node(const unsigned int *map, unsigned int index);
void mq_map_sw_queues(blkdev_queue *q);
void mq_finish_init(blkdev_queue *q);
// The mutex of the list of all multi-queue queues.
void mq_hotplug_lock();
void mq_hotplug_unlock();
// Makes a set's request map for hardware queue i: the map or null.
mq_tags *mq_alloc_rq_map(mq_tag_set *set, unsigned int hctx_idx);
void mq_free_rq_map(mq_tag_set *set, mq_tags *tags, unsigned int hctx_idx);

// The "mq" directory.
int blk_mq_register_disk(gendisk *disk);
void blk_mq_unregister_disk(gendisk *disk);
void mq_sysfs_init(blkdev_queue *q);
// A list of requests as the "pending" and "rq_list" files show it.
long mq_request_list_text(const char *title, list_link *list, char *page);

// The flush sequencing of a multi-queue request's data step.
void mq_flush_data_done(blkdev_requests *rq, int error);

}  // namespace quarn
