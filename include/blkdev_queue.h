// Request queues with their limits, requests, the per-task plug,
// submission, dispatch and completion, merging, flush sequencing and tags.
//
// A queue's lock (interrupts disabled) guards its lists, counters and
// run-time flags; every elevator operation runs under it. The queue's
// sysfs_lock mutex serialises set-up, teardown and scheduler changes.
#pragma once

#include "atomic_rmw.h"
#include "backing_dev.h"
#include "bio.h"
#include "blkdev.h"
#include "kobject.h"
#include "list.h"
#include "mutex.h"
#include "percpu_ref.h"
#include "rbtree.h"
#include "rcupdate.h"
#include "spinlock.h"
#include "timer.h"
#include "types.h"
#include "wait.h"
#include "workqueue.h"

namespace quarn {

struct task_struct;
struct blkdev_queue;
struct blkdev_requests;
struct gendisk;
struct disk_partition;
struct bdev_cache;
struct io_scheduler_instance;
struct flush_sequencer;
struct queue_tag_map;
struct icq_record;
struct blkdev_ioc;
struct scatterlist_entry;
struct mempool;

// ---- Request command flags (bits 0-15 are shared with bio::bio_op) -------------------

constexpr u64 RQ_WRITE = 1ull << 0;
// Three separate bits, so a request can ask for fast failure of one kind of error without the
// others; RQ_FAILFAST_MASK (0xE) tests or copies them together.
constexpr u64 RQ_FAILFAST_DEVICE = 1ull << 1;
constexpr u64 RQ_FAILFAST_TRANSPORT = 1ull << 2;
constexpr u64 RQ_FAILFAST_DRIVER = 1ull << 3;
constexpr u64 RQ_SYNC = 1ull << 4;
constexpr u64 RQ_METADATA = 1ull << 5;
constexpr u64 RQ_PRIORITY = 1ull << 6;
constexpr u64 RQ_DISCARD = 1ull << 7;
constexpr u64 RQ_SECURE_ERASE = 1ull << 8;
constexpr u64 RQ_WRITE_SAME = 1ull << 9;
constexpr u64 RQ_NOIDLE = 1ull << 10;
constexpr u64 RQ_INTEGRITY = 1ull << 11;
constexpr u64 RQ_FUA = 1ull << 12;
constexpr u64 RQ_FLUSH = 1ull << 13;
// Bit 14 is shared with bio::bio_op but lies outside RQ_COMMON_MASK, which covers bits 0-13, so
// copying flags through that mask drops it.
constexpr u64 RQ_READAHEAD = 1ull << 14;
// From bit 16 up the flags belong to the request alone. RQ_COMMON_MASK excludes them, so copying a
// bio's flags through the mask cannot set scheduler or driver state by accident.
constexpr u64 RQ_SORTED = 1ull << 16;
constexpr u64 RQ_SOFTBARRIER = 1ull << 17;
constexpr u64 RQ_NOMERGE = 1ull << 18;
constexpr u64 RQ_STARTED = 1ull << 19;
constexpr u64 RQ_PREPARED = 1ull << 20;
constexpr u64 RQ_TAGGED = 1ull << 21;
constexpr u64 RQ_SCHED_PRIV = 1ull << 22;
constexpr u64 RQ_QUIET = 1ull << 24;
constexpr u64 RQ_FROM_POOL = 1ull << 26;
constexpr u64 RQ_COPIED_DATA = 1ull << 27;
constexpr u64 RQ_FLUSH_SEQ = 1ull << 28;
constexpr u64 RQ_IO_STAT = 1ull << 29;
constexpr u64 RQ_MIXED_MERGE = 1ull << 30;
// From here the bits no longer fit in 32, so flags must travel in a u64. Held in a u32, RQ_HASHED
// would silently become 0.
constexpr u64 RQ_HASHED = 1ull << 32;
constexpr u64 RQ_MQ_INFLIGHT = 1ull << 33;
constexpr u64 RQ_NO_TIMEOUT = 1ull << 34;

constexpr u64 RQ_FAILFAST_MASK = RQ_FAILFAST_DEVICE | RQ_FAILFAST_TRANSPORT | RQ_FAILFAST_DRIVER;
// Copied from a bio into a request or a clone.
constexpr u64 RQ_COMMON_MASK = 0x3FFF;
// A request or bio with any of these is never merged.
constexpr u64 RQ_NOMERGE_FLAGS = RQ_NOMERGE | RQ_STARTED | RQ_SOFTBARRIER | RQ_FLUSH | RQ_FUA | RQ_FLUSH_SEQ;
// Pins the mask to its bits: 12 and 13 give 0x3000, 17 to 19 give 0xE0000 and 28 gives 0x10000000.
// Renumbering one of these flags stops the build here.
static_assert(RQ_NOMERGE_FLAGS == 0x100E3000);

// Request types.
constexpr int RQ_TYPE_FS = 1;
constexpr int RQ_TYPE_PASSTHROUGH = 2;
constexpr int RQ_TYPE_PM_RESUME = 5;

// Request atomic flags.
constexpr unsigned int RQ_ATOM_COMPLETE = 0;
constexpr unsigned int RQ_ATOM_STARTED = 1;

// Indices of the two-element counters.
constexpr int BLK_RW_ASYNC = 0;
constexpr int BLK_RW_SYNC = 1;

// Reads count as synchronous whatever their other flags; a write does so only with RQ_SYNC. Flags
// 0 give true, 0x1 (a plain write) gives false, and 0x11 (write plus RQ_SYNC) gives true.
inline bool rw_is_sync(u64 flags) { return !(flags & RQ_WRITE) || (flags & RQ_SYNC); }

// ---- Queue flags (bit numbers of blkdev_queue::queue_flag_word) ----------------------

constexpr unsigned int QUEUE_TAGGED = 1;
constexpr unsigned int QUEUE_STOPPED = 2;
constexpr unsigned int QUEUE_DYING = 5;
constexpr unsigned int QUEUE_BYPASS = 6;
constexpr unsigned int QUEUE_NOMERGES = 8;
constexpr unsigned int QUEUE_SAME_COMP = 9;
constexpr unsigned int QUEUE_STACKABLE = 11;
constexpr unsigned int QUEUE_NONROT = 12;
constexpr unsigned int QUEUE_IO_STAT = 13;
constexpr unsigned int QUEUE_DISCARD = 14;
constexpr unsigned int QUEUE_NOXMERGES = 15;
constexpr unsigned int QUEUE_ADD_RANDOM = 16;
constexpr unsigned int QUEUE_SECURE_ERASE = 17;
constexpr unsigned int QUEUE_SAME_FORCE = 18;
constexpr unsigned int QUEUE_DEAD = 19;
constexpr unsigned int QUEUE_INIT_DONE = 20;
constexpr unsigned int QUEUE_NO_SG_MERGE = 21;
constexpr unsigned int QUEUE_NO_SG_GAPS = 22;

// What a queue with a request function starts with (besides QUEUE_BYPASS).
constexpr u32 QUEUE_FLAG_DEFAULT = (1u << QUEUE_SAME_COMP) | (1u << QUEUE_STACKABLE) | (1u << QUEUE_IO_STAT) |
				   (1u << QUEUE_ADD_RANDOM);
// Bits 9, 11, 13 and 16 add up as 0x200 + 0x800 + 0x2000 + 0x10000. The check catches a renumbered
// flag or a changed default at build time.
static_assert(QUEUE_FLAG_DEFAULT == 0x12A00);

// ---- Limits -------------------------------------------------------------------------

struct queue_limit_set {
	// A page frame number, whereas blk_queue_bounce_limit takes a byte address. With 4 KiB pages
	// the address 0xFFFFFFFF corresponds to frame 0xFFFFF.
	unsigned long bounce_pfn;
	// A segment may not cross a multiple of mask + 1. With mask 0xFFFF, 0x200 bytes at 0xFF00
	// would end at 0x100FF, past the 64 KiB line, and so cannot form one segment.
	unsigned long seg_boundary_mask;
	unsigned int max_hw_sectors;
	unsigned int chunk_sectors;
	unsigned int max_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int alignment_offset;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned int max_discard_sectors;
	unsigned int max_write_same_sectors;
	unsigned int discard_granularity;
	unsigned int discard_alignment;
	// Sixteen bits hold powers of two up to 32768. A size of 65536 would be stored as 0, which
	// queue_logical_block_size reads as unset and reports as 512.
	u16 logical_block_size;
	u16 max_segments;
	u16 max_integrity_segments;
	u8 misaligned;
	u8 discard_misaligned;
	u8 cluster;
	u8 discard_zeroes_data;
	u8 raid_partial_stripes_expensive;
};

constexpr unsigned int BLK_DEF_MAX_SECTORS = 255;
// One more than a u16 can hold, which is why max_segment_size is an unsigned int while the segment
// counts are u16.
constexpr unsigned int BLK_MAX_SEGMENT_SIZE = 65536;
constexpr unsigned int BLK_MAX_SEGMENTS = 128;
constexpr unsigned int BLKDEV_MAX_RQ = 128;
constexpr unsigned int BLKDEV_MIN_RQ = 4;
constexpr unsigned int BLK_BATCH_REQ = 32;
// Plugged requests of one queue before the plug is flushed.
constexpr unsigned int BLK_MAX_REQUEST_COUNT = 16;

extern unsigned long blk_max_low_pfn;
extern unsigned long blk_max_any_pfn;
// Boot step (subsys level): the two frame limits from the memory map.
int blk_settings_boot_init();

// ---- Request pool -------------------------------------------------------------------

// bits of queue_request_list::full
constexpr unsigned int RL_SYNC_FULL = 0x1;
constexpr unsigned int RL_ASYNC_FULL = 0x2;
// The bits run opposite to the counter indices: sync is index 1 but bit 0x1, async is index 0 but
// bit 0x2. Shifting 1 by the index would therefore pick the other direction's bit; go through this
// helper.
inline unsigned int rl_full_bit(int sync) { return sync ? RL_SYNC_FULL : RL_ASYNC_FULL; }

// Accounting for one pool of requests. The two directions have separate counts, waiters and full
// bits, so a flood of asynchronous writes can fill its own side while synchronous requests are
// still allocated.
struct queue_request_list {
	// Back pointer to the queue the pool serves; root_rl is embedded in that queue, so the two
	// share one lifetime.
	blkdev_queue *q;
	int count[2];		  // allocated, async / sync
	int starved[2];		  // an allocation failed with none outstanding
	mempool *rq_pool;	  // "blkdev_requests"
	waitqueue_head wait[2];
	unsigned int full;	  // RL_*_FULL
};

// ---- The queue ----------------------------------------------------------------------

using request_fn_t = void (*)(blkdev_queue *q);
using make_request_fn_t = void (*)(blkdev_queue *q, bio *b);
// Returns BLKPREP_*.
using prep_rq_fn_t = int (*)(blkdev_queue *q, blkdev_requests *rq);
using unprep_rq_fn_t = void (*)(blkdev_queue *q, blkdev_requests *rq);
// What a merge-check callback learns about the bio a vector joins.
struct bvec_merge_data {
	bdev_cache *bi_bdev;
	sector_t bi_sector;
	unsigned int bi_size;
	u32 bi_op;
};
using merge_bvec_fn_t = int (*)(blkdev_queue *q, bvec_merge_data *bmd, bvec_entry *v);
using softirq_done_fn_t = void (*)(blkdev_requests *rq);
// Returns BLK_EH_*.
using rq_timed_out_fn_t = int (*)(blkdev_requests *rq);
using dma_drain_needed_fn_t = int (*)(blkdev_requests *rq);
using lld_busy_fn_t = int (*)(blkdev_queue *q);
using rq_end_io_fn_t = void (*)(blkdev_requests *rq, int error);

constexpr int BLKPREP_OK = 0;
constexpr int BLKPREP_KILL = 1;
constexpr int BLKPREP_DEFER = 2;

constexpr int BLK_EH_NOT_HANDLED = 0;
constexpr int BLK_EH_HANDLED = 1;
constexpr int BLK_EH_RESET_TIMER = 2;

struct blkdev_queue {
	list_link dispatch_list;	     // requests ready for the driver, in order
	// A bare pointer: requests carry no reference count, so this must stop naming a request before
	// that request leaves the queue or is freed, or the next merge attempt would touch stale
	// memory.
	blkdev_requests *last_merge;	     // one-hit merge candidate
	io_scheduler_instance *elevator;
	// Indexed by BLK_RW_ASYNC and BLK_RW_SYNC. The pool keeps its own pair in root_rl.count, so an
	// allocation or release has to keep both pairs in step.
	int nr_allocated[2];		     // async / sync
	int nr_allocated_elvpriv;	     // with RQ_SCHED_PRIV
	queue_request_list root_rl;
	request_fn_t request_fn;	     // null for bio-based and multi-queue drivers
	make_request_fn_t make_request_fn;
	prep_rq_fn_t prep_rq_fn;
	unprep_rq_fn_t unprep_rq_fn;
	merge_bvec_fn_t merge_bvec_fn;
	softirq_done_fn_t softirq_done_fn;
	rq_timed_out_fn_t rq_timed_out_fn;
	dma_drain_needed_fn_t dma_drain_needed;
	lld_busy_fn_t lld_busy_fn;
	// The multi-queue state.
	const void *mq_ops;
	unsigned int *mq_map;
	void *queue_ctx;
	unsigned int nr_queues;
	void **queue_hw_ctx;
	unsigned int nr_hw_queues;
	// The dispatch-sort point: the sector after the last request put at
	// the tail of the dispatch list, and that request.
	sector_t end_sector;
	// Belongs with end_sector: the two describe the same tail request and are meaningful only as a
	// pair, so a change to one calls for the other.
	blkdev_requests *boundary_rq;
	delayed_work delay_work;	     // runs the queue from "kblockd"
	bdi backing_dev_info;
	void *queuedata;		     // the driver's
	// Plain word without atomic access; see queue_flag_set for what that asks of writers.
	u32 queue_flag_word;		     // QUEUE_* bits
	int id;
	gfp_t bounce_gfp;
	// Lock through this pointer, not through own_lock. When the driver supplied its own lock,
	// taking own_lock would exclude nobody who follows the pointer.
	spinlock_t *queue_lock;		     // own_lock or the driver's
	spinlock_t own_lock;
	kobject kobj;			     // the "queue" directory
	kobject mq_kobj;
	unsigned int nr_requests;	     // per direction
	unsigned int nr_congestion_on;
	unsigned int nr_congestion_off;
	unsigned int nr_batching;
	unsigned int dma_drain_size;
	void *dma_drain_buffer;
	unsigned int dma_pad_mask;
	unsigned int dma_alignment;
	// Can be shared by several queues, since blk_queue_init_tags accepts an existing map and the
	// map counts its users. A tag is then unique across all of those queues, not just within this
	// one.
	queue_tag_map *queue_tags;
	list_link tag_busy_list;
	unsigned int nr_sorted;		     // requests inside the scheduler
	unsigned int in_flight[2];	     // started file-system requests
	// A count rather than a flag: if a request function drops the queue lock while it works,
	// another call can start before the first returns, and a flag would be cleared too early by
	// whichever ended first.
	unsigned int request_fn_active;	     // request-function calls running
	unsigned int rq_timeout;	     // ticks
	// One timer serves the whole queue. Each request records its own deadline and links through
	// its timeout_list, so a busy queue does not need a running timer per request.
	wheel_timer timeout;
	list_link timeout_list;
	list_link icq_list;
	queue_limit_set limits;
	unsigned int sg_timeout;
	unsigned int sg_reserved_size;
	int node;
	unsigned int flush_flags;	     // RQ_FLUSH and RQ_FUA the device honours
	// Stored in the negative, so a zeroed queue counts as able to queue flushes.
	// blk_queue_flush_queueable takes the positive sense, which makes the two values opposites.
	unsigned int flush_not_queueable : 1;
	flush_sequencer *fq;
	list_link requeue_list;
	// Separate from queue_lock, so requests can be put on requeue_list without contending for, or
	// already holding, the main lock.
	spinlock_t requeue_lock;
	work_struct requeue_work;
	mutex sysfs_lock;
	// A depth rather than a yes or no, so that bypass sections can nest: after two starts, one end
	// brings it from 2 to 1 and the queue is still bypassed.
	int bypass_depth;
	int mq_freeze_depth;
	// Lets the memory be freed from an RCU callback, after the readers that could still have found
	// the queue under rcu_read_lock have finished.
	rcu_head rcu;
	waitqueue_head mq_freeze_wq;
	percpu_ref mq_usage_counter;
	list_link all_q_node;
	void *tag_set;
	list_link tag_set_list;
};

// Shifts the wanted bit down to position 0 and masks the rest. With the default flags 0x12A00, bit
// 9 gives 0x95 & 1 = 1 and bit 8 gives 0x12A & 1 = 0.
inline bool queue_flag(const blkdev_queue *q, unsigned int bit) { return (q->queue_flag_word >> bit) & 1; }
// An ordinary read, change and write back. Two unserialised callers could both read the old word
// and the later store would erase the other's bit, even when they change different flags; hold the
// queue lock.
inline void queue_flag_set(blkdev_queue *q, unsigned int bit) { q->queue_flag_word |= 1u << bit; }
inline void queue_flag_clear(blkdev_queue *q, unsigned int bit) { q->queue_flag_word &= ~(1u << bit); }
inline bool blk_queue_dying(const blkdev_queue *q) { return queue_flag(q, QUEUE_DYING); }
inline bool blk_queue_dead(const blkdev_queue *q) { return queue_flag(q, QUEUE_DEAD); }
inline bool blk_queue_bypass(const blkdev_queue *q) { return queue_flag(q, QUEUE_BYPASS); }
inline bool blk_queue_nomerges(const blkdev_queue *q) { return queue_flag(q, QUEUE_NOMERGES); }
inline bool blk_queue_noxmerges(const blkdev_queue *q) { return queue_flag(q, QUEUE_NOXMERGES); }

// ---- Requests -----------------------------------------------------------------------

struct blkdev_requests {
	list_link queuelist;
	// Writing csd_words overwrites fifo_time, so a scheduler's expiry tick cannot be relied on
	// once the request has moved on to the stage that uses the words.
	union {
		u32 csd_words[4];
		unsigned long fifo_time;   // a scheduler's expiry tick
	};
	blkdev_queue *q;
	void *mq_ctx;
	u64 cmd_flags;
	int cmd_type;
	// Kept apart from cmd_flags, so atomic bit operations here cannot be lost to a plain
	// read-modify-write of the command flags.
	u32 atomic_flags;
	int cpu;
	// data_len and sector move together as the request completes piece by piece: finishing 4096 of
	// 12288 bytes leaves 8192 and advances sector by 8.
	unsigned int data_len;		   // bytes left to transfer
	sector_t sector;		   // cursor; all ones when undefined
	bio *first_bio;
	bio *last_bio;
	// A request has to leave the merge hash before completion_link is used; linking it while still
	// hashed would overwrite the neighbours' chain pointers. RQ_HASHED in cmd_flags records
	// membership.
	union {
		hash_list_node hash;	   // merge hash while in the scheduler
		list_link completion_link; // then the completion list
	};
	// The same exclusion for the sort tree: completion_data may be stored only after rb_node has
	// been erased from the tree.
	union {
		rbtree_node rb_node;	   // sort tree while sorted
		void *completion_data;
	};
	// A request carries either scheduler data or flush state, not both. Storing seq or list would
	// overwrite icq and priv, so a request sequenced as a flush must not also hold scheduler data
	// there.
	union {
		struct {
			icq_record *icq;
			void *priv[2];
		} elv;
		struct {
			unsigned int seq;
			list_link list;
			// Holds the caller's end_io while the flush machinery has its own in place. It has to
			// be put back before the final completion, or the caller would not be told.
			rq_end_io_fn_t saved_end_io;
		} flush;
	};
	gendisk *rq_disk;
	disk_partition *part;
	unsigned long start_time;
	u16 nr_phys_segments;
	u16 ioprio;
	void *special;			   // the driver's; never merged on a classic queue
	int tag;
	int errors;
	// Inline room for commands of up to 16 bytes; longer ones need storage elsewhere, reached
	// through cmd. If cmd points at this array, a plain structure copy leaves the copy's cmd
	// pointing into the source request.
	u8 cmd_block[16];
	u8 *cmd;
	u16 cmd_len;
	unsigned int extra_len;
	unsigned int sense_len;
	unsigned int resid_len;
	void *sense;
	// An absolute tick, while timeout below is a duration. Comparisons must allow for the tick
	// counter wrapping.
	unsigned long deadline;
	list_link timeout_list;
	unsigned int timeout;
	int retries;
	rq_end_io_fn_t end_io;
	void *end_io_data;
	blkdev_requests *next_rq;
};

inline unsigned int blk_rq_bytes(const blkdev_requests *rq) { return rq->data_len; }
// The shift rounds down: 4096 bytes are 8 sectors, and 700 bytes count as 1.
inline unsigned int blk_rq_sectors(const blkdev_requests *rq) { return rq->data_len >> SECTOR_SHIFT; }
inline sector_t blk_rq_pos(const blkdev_requests *rq) { return rq->sector; }
// The first sector after the request: 4096 bytes at sector 100 give 108, where a bio must start to
// join at the back. The result means nothing when sector is undefined, since all ones plus 8 wraps
// to 7.
inline sector_t blk_rq_end_sector(const blkdev_requests *rq) { return rq->sector + blk_rq_sectors(rq); }
// Gives 0 for a read and 1 for a write because RQ_WRITE is bit 0. Callers may use the result as an
// index, which would break if the flag moved.
inline int rq_data_dir(const blkdev_requests *rq) { return static_cast<int>(rq->cmd_flags & RQ_WRITE); }
inline bool rq_is_sync(const blkdev_requests *rq) { return rw_is_sync(rq->cmd_flags); }
inline bool blk_rq_is_fs(const blkdev_requests *rq) { return rq->cmd_type == RQ_TYPE_FS; }
inline bool rq_mergeable(const blkdev_requests *rq)
{
	// Checks the request alone: type and flags. Whether a given bio or neighbour fits its position
	// and the queue's limits is a separate question for the rq_* merge helpers.
	return rq->cmd_type == RQ_TYPE_FS && !(rq->cmd_flags & RQ_NOMERGE_FLAGS);
}
// Started file-system requests are counted in flight.
inline bool blk_account_rq(const blkdev_requests *rq)
{
	// A started passthrough request gives false and so stays out of in_flight. Code that raises
	// and lowers that counter must use the same test with the flags unchanged in between, or the
	// count drifts.
	return (rq->cmd_flags & RQ_STARTED) && rq->cmd_type == RQ_TYPE_FS;
}
// Bytes of the first bio's current segment.
unsigned int blk_rq_cur_bytes(const blkdev_requests *rq);
inline unsigned int blk_rq_cur_sectors(const blkdev_requests *rq) { return blk_rq_cur_bytes(rq) >> SECTOR_SHIFT; }

// ---- The per-task plug --------------------------------------------------------------

struct task_plug {
	list_link list;		// requests of classic queues
	list_link mq_list;	// requests of multi-queue queues
	list_link cb_list;	// plug_callback records
};

struct plug_callback;
using plug_cb_fn_t = void (*)(plug_callback *cb, bool from_schedule);
// Suited to being the first member of a larger record, which is why blk_check_plugged takes a size
// as well as the function and its data.
struct plug_callback {
	list_link list;
	plug_cb_fn_t callback;
	void *data;
};

// ---- Queue creation, limits and teardown --------------------------------------------

blkdev_queue *blk_alloc_queue_node(gfp_t gfp, int node);
// Node -1 expresses no preference for a NUMA node.
inline blkdev_queue *blk_alloc_queue(gfp_t gfp) { return blk_alloc_queue_node(gfp, -1); }
blkdev_queue *blk_init_queue_node(request_fn_t rfn, spinlock_t *lock, int node);
inline blkdev_queue *blk_init_queue(request_fn_t rfn, spinlock_t *lock) { return blk_init_queue_node(rfn, lock, -1); }
blkdev_queue *blk_init_allocated_queue(blkdev_queue *q, request_fn_t rfn, spinlock_t *lock);
void blk_queue_make_request(blkdev_queue *q, make_request_fn_t mfn);
void blk_cleanup_queue(blkdev_queue *q);
bool blk_get_queue(blkdev_queue *q);
void blk_put_queue(blkdev_queue *q);
void blk_set_queue_dying(blkdev_queue *q);
void blk_queue_bypass_start(blkdev_queue *q);
void blk_queue_bypass_end(blkdev_queue *q);
void queue_drain(blkdev_queue *q, bool all);
bdi *blk_get_backing_dev_info(bdev_cache *bdev);
void queue_congestion_thresholds(blkdev_queue *q);

void blk_queue_prep_rq(blkdev_queue *q, prep_rq_fn_t fn);
void blk_queue_unprep_rq(blkdev_queue *q, unprep_rq_fn_t fn);
void blk_queue_merge_bvec(blkdev_queue *q, merge_bvec_fn_t fn);
void blk_queue_softirq_done(blkdev_queue *q, softirq_done_fn_t fn);
void blk_queue_rq_timed_out(blkdev_queue *q, rq_timed_out_fn_t fn);
void blk_queue_lld_busy(blkdev_queue *q, lld_busy_fn_t fn);
void blk_queue_rq_timeout(blkdev_queue *q, unsigned int timeout);

void blk_set_default_limits(queue_limit_set *lim);
void blk_set_stacking_limits(queue_limit_set *lim);
void blk_queue_bounce_limit(blkdev_queue *q, u64 max_addr);
void blk_limits_max_hw_sectors(queue_limit_set *lim, unsigned int max_hw_sectors);
void blk_queue_max_hw_sectors(blkdev_queue *q, unsigned int max_hw_sectors);
void blk_queue_chunk_sectors(blkdev_queue *q, unsigned int chunk_sectors);
void blk_queue_max_discard_sectors(blkdev_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(blkdev_queue *q, unsigned int max_write_same_sectors);
void blk_queue_max_segments(blkdev_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(blkdev_queue *q, unsigned int max_size);
void blk_queue_segment_boundary(blkdev_queue *q, unsigned long mask);
void blk_queue_logical_block_size(blkdev_queue *q, unsigned short size);
void blk_queue_physical_block_size(blkdev_queue *q, unsigned int size);
void blk_queue_alignment_offset(blkdev_queue *q, unsigned int offset);
void blk_limits_io_min(queue_limit_set *lim, unsigned int min);
void blk_queue_io_min(blkdev_queue *q, unsigned int min);
void blk_limits_io_opt(queue_limit_set *lim, unsigned int opt);
void blk_queue_io_opt(blkdev_queue *q, unsigned int opt);
void blk_queue_dma_pad(blkdev_queue *q, unsigned int mask);
void blk_queue_update_dma_pad(blkdev_queue *q, unsigned int mask);
void blk_queue_dma_alignment(blkdev_queue *q, int mask);
void blk_queue_update_dma_alignment(blkdev_queue *q, int mask);
int blk_queue_dma_drain(blkdev_queue *q, dma_drain_needed_fn_t fn, void *buf, unsigned int size);
void blk_queue_flush(blkdev_queue *q, unsigned int flush);
void blk_queue_flush_queueable(blkdev_queue *q, bool queueable);
int blk_stack_limits(queue_limit_set *t, queue_limit_set *b, sector_t start);
void blk_queue_stack_limits(blkdev_queue *t, blkdev_queue *b);
int bdev_stack_limits(queue_limit_set *t, bdev_cache *bdev, sector_t start);
void disk_stack_limits(gendisk *disk, bdev_cache *bdev, sector_t offset);

inline unsigned int queue_logical_block_size(const blkdev_queue *q)
{
	// Covers both a null queue and a size not yet set, so callers can divide by the result. The
	// other limit getters below dereference q directly and need a real queue.
	return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
inline unsigned int queue_max_hw_sectors(const blkdev_queue *q) { return q->limits.max_hw_sectors; }
inline unsigned int queue_max_sectors(const blkdev_queue *q) { return q->limits.max_sectors; }
inline unsigned int queue_max_segments(const blkdev_queue *q) { return q->limits.max_segments; }
inline unsigned int queue_max_segment_size(const blkdev_queue *q) { return q->limits.max_segment_size; }

// The request queue of a block device's disk, or null.
blkdev_queue *bdev_get_queue(bdev_cache *bdev);

// ---- Submission and request allocation ----------------------------------------------

void blk_classic_make_request(blkdev_queue *q, bio *b);
blkdev_requests *blk_get_request(blkdev_queue *q, int rw, gfp_t gfp);
void blk_put_request(blkdev_requests *rq);
void __blk_put_request(blkdev_queue *q, blkdev_requests *rq);
void blk_rq_init(blkdev_queue *q, blkdev_requests *rq);
void blk_rq_set_block_pc(blkdev_requests *rq);
void request_init_from_bio(blkdev_requests *rq, bio *b);
void request_attach_bio(blkdev_queue *q, blkdev_requests *rq, bio *b);
int queue_update_request_limit(blkdev_queue *q, unsigned int nr);
int request_list_init(queue_request_list *rl, blkdev_queue *q, gfp_t gfp);
void request_list_exit(queue_request_list *rl);

void blk_start_plug(task_plug *plug);
void blk_finish_plug(task_plug *plug);
plug_callback *blk_check_plugged(plug_cb_fn_t fn, void *data, unsigned int size);
void blk_plug_flush_to_queues(task_plug *plug, bool from_schedule);
bool plug_try_merge(blkdev_queue *q, bio *b, unsigned int *request_count);

// ---- Dispatch and completion --------------------------------------------------------

void __blk_run_queue(blkdev_queue *q);
void queue_run_unconditional(blkdev_queue *q);
void blk_run_queue(blkdev_queue *q);
void blk_run_queue_async(blkdev_queue *q);
void blk_delay_queue(blkdev_queue *q, unsigned long msecs);
void blk_stop_queue(blkdev_queue *q);
void blk_start_queue(blkdev_queue *q);
void blk_sync_queue(blkdev_queue *q);
int blk_lld_busy(blkdev_queue *q);
bool kblockd_schedule_work(work_struct *work);
bool kblockd_schedule_delayed_work(delayed_work *dwork, unsigned long delay);
bool kblockd_schedule_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay);
extern workqueue *kblockd_workqueue;

blkdev_requests *blk_peek_request(blkdev_queue *q);
blkdev_requests *blk_fetch_request(blkdev_queue *q);
void blk_start_request(blkdev_requests *rq);
void blk_requeue_request(blkdev_queue *q, blkdev_requests *rq);
void blk_unprep_request(blkdev_requests *rq);
void request_dequeue(blkdev_requests *rq);

bool blk_update_request(blkdev_requests *rq, int error, unsigned int nr_bytes);
bool blk_end_request(blkdev_requests *rq, int error, unsigned int nr_bytes);
bool __blk_end_request(blkdev_requests *rq, int error, unsigned int nr_bytes);
void blk_end_request_all(blkdev_requests *rq, int error);
void __blk_end_request_all(blkdev_requests *rq, int error);
bool blk_end_request_cur(blkdev_requests *rq, int error);
bool __blk_end_request_cur(blkdev_requests *rq, int error);
bool blk_end_request_err(blkdev_requests *rq, int error);
bool __blk_end_request_err(blkdev_requests *rq, int error);
void blk_finish_request(blkdev_requests *rq, int error);
unsigned int blk_rq_err_bytes(const blkdev_requests *rq);
void blk_dump_rq_flags(blkdev_requests *rq, const char *msg);

void part_round_stats(int cpu, disk_partition *part);
void io_acct_start(blkdev_requests *rq, bool new_io);
void io_acct_bytes(blkdev_requests *rq, unsigned int bytes);
void io_acct_done(blkdev_requests *rq);
// Drops the statistics of a request absorbed by a merge.
void io_acct_merged_away(blkdev_requests *rq);

void blk_complete_request(blkdev_requests *rq);
void request_queue_soft_completion(blkdev_requests *rq);
// Boot steps (subsys level): the block completion softirq and the block
// polling softirq with their lists.
int block_softirq_boot_init();
int iopoll_boot_init();

void request_timer_add(blkdev_requests *rq);
void request_timer_delete(blkdev_requests *rq);
unsigned long request_timeout_cap(unsigned long timeout);
void queue_timeout_expired(unsigned long data);
void request_timed_out(blkdev_requests *rq);
void blk_abort_request(blkdev_requests *rq);

// Polling for completions in the block polling softirq.
constexpr unsigned long IOPOLL_SCHEDULED = 0;
constexpr unsigned long IOPOLL_DISABLE_PENDING = 1;
struct iopoll_instance;
using iopoll_fn_t = int (*)(iopoll_instance *iop, int budget);
// Embedded by a driver, which supplies poll. The single list node means an instance can sit on one
// CPU's polling list at a time, and the scheduled bit in state guards that.
struct iopoll_instance {
	list_link list;
	unsigned long state;
	unsigned long data;
	int weight;
	int max;
	iopoll_fn_t poll;
};
extern int iopoll_budget;
void blk_iopoll_init(iopoll_instance *iop, int weight, iopoll_fn_t poll);
void blk_iopoll_enable(iopoll_instance *iop);
void blk_iopoll_disable(iopoll_instance *iop);
void blk_iopoll_sched(iopoll_instance *iop);
inline bool blk_iopoll_sched_prep(iopoll_instance *iop)
{
	// The atomic OR returns the old state, so exactly one caller sees the bit change from 0 to 1
	// and gets true; that caller goes on to schedule the instance. Starting from state 0, the
	// first call returns true and a second, finding 1, returns false. Acquire ordering keeps the
	// winner's later accesses after the claim.
	return !(rmw_fetch_or(&iop->state, 1ul << IOPOLL_SCHEDULED, __ATOMIC_ACQUIRE) & (1ul << IOPOLL_SCHEDULED));
}
void blk_iopoll_complete(iopoll_instance *iop);
void __blk_iopoll_complete(iopoll_instance *iop);

// ---- Merging and segments -----------------------------------------------------------

constexpr int MERGE_NONE = 0;
constexpr int MERGE_FRONT = 1;
constexpr int MERGE_BACK = 2;

unsigned int count_phys_segments(blkdev_queue *q, bio *b, bool no_sg_merge);
void blk_recount_segments(blkdev_queue *q, bio *b);
void rq_recount_segments(blkdev_requests *rq);
bool rq_bio_merge_compatible(blkdev_requests *rq, bio *b);
int rq_bio_merge_position(blkdev_requests *rq, bio *b);
bool rq_back_merge_fits(blkdev_queue *q, blkdev_requests *rq, bio *b);
bool rq_front_merge_fits(blkdev_queue *q, blkdev_requests *rq, bio *b);
bool rq_append_bio(blkdev_queue *q, blkdev_requests *rq, bio *b);
bool rq_prepend_bio(blkdev_queue *q, blkdev_requests *rq, bio *b);
int rq_merge_requests(blkdev_queue *q, blkdev_requests *rq, blkdev_requests *next);
int rq_merge_with_next(blkdev_queue *q, blkdev_requests *rq);
int rq_merge_with_prev(blkdev_queue *q, blkdev_requests *rq);
int rq_try_absorb(blkdev_queue *q, blkdev_requests *rq, blkdev_requests *next);
void rq_mark_mixed_merge(blkdev_requests *rq);
bool rq_has_driver_data(const blkdev_requests *rq);
unsigned int rq_max_sectors(const blkdev_requests *rq);
int blk_rq_map_sg(blkdev_queue *q, blkdev_requests *rq, scatterlist_entry *sglist);

// ---- Flushes ------------------------------------------------------------------------

constexpr unsigned int FLUSH_STEP_PREFLUSH = 1;
constexpr unsigned int FLUSH_STEP_DATA = 2;
constexpr unsigned int FLUSH_STEP_POSTFLUSH = 4;
constexpr unsigned int FLUSH_STEP_DONE = 8;
// A pending flush goes out despite data writes in flight after 5 s.
constexpr unsigned long FLUSH_PENDING_TIMEOUT = 1250;

// Shares one device flush among many requests. While a flush runs for one of the two lists,
// newcomers gather on the other: their data may have been written after that flush began, so its
// completion proves nothing for them.
struct flush_sequencer {
	// The three bit-fields share a word, and storing one rewrites the others; all must be changed
	// under the same lock.
	unsigned int queue_delayed : 1;
	// One bit wide, so adding 1 to index 1 wraps to 0 and the value stays a valid index into
	// flush_lists.
	unsigned int pending_idx : 1;
	unsigned int running_idx : 1;
	unsigned long pending_since;
	list_link flush_lists[2];
	list_link data_in_flight;
	// A single preallocated request is reused for each flush, so issuing one needs no memory, but
	// it cannot be issued again until the previous use has completed.
	blkdev_requests *flush_rq;
	spinlock_t mq_flush_lock;
};

flush_sequencer *flush_sequencer_alloc(blkdev_queue *q, int node, unsigned int cmd_size);
void flush_sequencer_free(flush_sequencer *fq);
void flush_insert_request(blkdev_requests *rq);
int blkdev_issue_flush(bdev_cache *bdev, gfp_t gfp, sector_t *error_sector);

// ---- Requests built by their callers (blk_exec.cpp) ------------------------------------

int blk_rq_map_user_iov(blkdev_queue *q, blkdev_requests *rq, rq_page_map *map, const io_vector_iterator *iter,
			gfp_t gfp);
int blk_rq_map_user(blkdev_queue *q, blkdev_requests *rq, rq_page_map *map, user_ptr<void> ubuf, unsigned long len,
		    gfp_t gfp);
int blk_rq_unmap_user(bio *b);
int blk_rq_map_kern(blkdev_queue *q, blkdev_requests *rq, void *kbuf, unsigned int len, gfp_t gfp);
int rq_append_mapped_bio(blkdev_queue *q, blkdev_requests *rq, bio *b);
void blk_execute_rq_nowait(blkdev_queue *q, gendisk *disk, blkdev_requests *rq, bool at_head, rq_end_io_fn_t done);
// 0, or -EIO when the request ended with errors.
int blk_execute_rq(blkdev_queue *q, gendisk *disk, blkdev_requests *rq, bool at_head);
blkdev_requests *blk_make_request(blkdev_queue *q, bio *chain, gfp_t gfp);
int blk_rq_prep_clone(blkdev_requests *rq, blkdev_requests *src, bioset *bs, gfp_t gfp,
		      int (*ctor)(bio *clone, bio *orig, void *data), void *data);
void blk_rq_unprep_clone(blkdev_requests *rq);
int blk_rq_check_limits(blkdev_queue *q, blkdev_requests *rq);
int blk_insert_cloned_request(blkdev_queue *q, blkdev_requests *rq);
void blk_add_request_payload(blkdev_requests *rq, page *pg, unsigned int len);
void rq_flush_dcache_pages(blkdev_requests *rq);

// ---- Tags ---------------------------------------------------------------------------

constexpr int BLK_TAG_ALLOC_FIFO = 0;
constexpr int BLK_TAG_ALLOC_RR = 1;

struct queue_tag_map {
	blkdev_requests **tag_index;
	unsigned long *tag_map;
	// Shrinking can lower this while the arrays keep their size. With real_max_depth 64 and
	// max_depth 32, new tags are 0-31, but a request tagged before the shrink may still hold 50,
	// so lookups must be bounded by real_max_depth.
	int max_depth;		// tags handed out are below this
	int real_max_depth;	// entries of the two arrays
	// Counts the users of the map, so that a queue letting go of a shared map does not free arrays
	// another queue still uses.
	atomic_t refcnt;
	int alloc_policy;
	int next_tag;
};

queue_tag_map *blk_init_tags(int depth, int alloc_policy);
int blk_queue_init_tags(blkdev_queue *q, int depth, queue_tag_map *tags, int alloc_policy);
int blk_queue_resize_tags(blkdev_queue *q, int new_depth);
int blk_queue_start_tag(blkdev_queue *q, blkdev_requests *rq);
void blk_queue_end_tag(blkdev_queue *q, blkdev_requests *rq);
blkdev_requests *blk_queue_find_tag(blkdev_queue *q, int tag);
void blk_queue_invalidate_tags(blkdev_queue *q);
void blk_queue_free_tags(blkdev_queue *q);
void blk_free_tags(queue_tag_map *bqt);
void queue_free_tag_map(blkdev_queue *q);

// ---- sysfs --------------------------------------------------------------------------

int queue_sysfs_register(gendisk *disk);
void queue_sysfs_unregister(gendisk *disk);
extern const kobject_type_ops blk_queue_ktype;

// ---- I/O priorities -----------------------------------------------------------------

constexpr unsigned int IOPRIO_CLASS_SHIFT = 13;
// Evaluates to 0x1FFF: the low 13 bits hold the level and the top 3 the class. Best effort at
// level 4 is packed as (2 << 13) | 4 = 0x4004.
constexpr u16 IOPRIO_PRIO_MASK = (1u << IOPRIO_CLASS_SHIFT) - 1;
// Undoes the packing for the class: 0x4004 >> 13 = 2. Three bits can yield up to 7, so a value
// that has not been validated may name no known class.
inline unsigned int ioprio_class(u16 prio) { return prio >> IOPRIO_CLASS_SHIFT; }
u16 ioprio_pick_best(u16 a, u16 b);
constexpr int IOPRIO_CLASS_NONE = 0;
// Among real classes a smaller packed value is the stronger priority: real time at level 7 is
// 0x2007, below best effort at level 0, 0x4000. Class none breaks that order, since its 0x0000
// would beat everything, and needs handling before any numeric comparison.
constexpr int IOPRIO_CLASS_RT = 1;
constexpr int IOPRIO_CLASS_BE = 2;
constexpr int IOPRIO_CLASS_IDLE = 3;
// Levels of the real-time and best-effort classes.
constexpr int IOPRIO_BE_NR = 8;
// What a task without an I/O context reports: class none, level 4.
constexpr int IOPRIO_NORM_VALUE = 4;
// 0, -EPERM or the capability check's error.
int set_task_ioprio(task_struct *task, int ioprio);
// As in the ioprio_set system call, which decides how who is read: as a process, a process group
// or a user. One call can therefore affect many tasks.
long ioprio_set_call(int which, int who, int ioprio);
long ioprio_get_call(int which, int who);

}  // namespace quarn
