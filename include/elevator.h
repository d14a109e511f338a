// The elevator: pluggable I/O schedulers of classic request queues, the
// registry of their types, the per-queue instance with its merge hash, the
// insertion points of the request core and the dispatch helpers that
// schedulers share.
//
// Every operation on a queue's instance runs under the queue lock with
// interrupts disabled.
#pragma once

#include "blkdev_queue.h"
#include "kobject.h"
#include "list.h"
#include "mutex.h"
#include "sysfs.h"

namespace quarn {

struct io_scheduler_type;
struct io_scheduler_instance;
struct module;
struct kmem_cache;

// The 19 operations of a scheduler, in this order. All may be empty except
// dispatch, add_request and init.
struct io_scheduler_ops_table {
	int (*merge)(blkdev_queue *q, blkdev_requests **rq, bio *b);
	void (*merged)(blkdev_queue *q, blkdev_requests *rq, int kind);
	void (*merge_requests)(blkdev_queue *q, blkdev_requests *rq, blkdev_requests *next);
	int (*allow_merge)(blkdev_queue *q, blkdev_requests *rq, bio *b);
	void (*bio_merged)(blkdev_queue *q, blkdev_requests *rq, bio *b);
	int (*dispatch)(blkdev_queue *q, int force);
	void (*add_request)(blkdev_queue *q, blkdev_requests *rq);
	void (*activate)(blkdev_queue *q, blkdev_requests *rq);
	void (*deactivate)(blkdev_queue *q, blkdev_requests *rq);
	void (*completed)(blkdev_queue *q, blkdev_requests *rq);
	blkdev_requests *(*former_request)(blkdev_queue *q, blkdev_requests *rq);
	blkdev_requests *(*latter_request)(blkdev_queue *q, blkdev_requests *rq);
	void (*init_icq)(icq_record *icq);
	void (*exit_icq)(icq_record *icq);
	int (*set_request)(blkdev_queue *q, blkdev_requests *rq, bio *b, gfp_t gfp);
	void (*put_request)(blkdev_requests *rq);
	int (*may_queue)(blkdev_queue *q, int rw);
	int (*init)(blkdev_queue *q, io_scheduler_type *type);
	void (*exit)(io_scheduler_instance *e);
};

// elv_may_queue_check results.
constexpr int ELV_MQUEUE_MAY = 0;
constexpr int ELV_MQUEUE_NO = 1;
constexpr int ELV_MQUEUE_MUST = 2;

// One sysfs file of a scheduler ("iosched/NAME").
struct io_scheduler_attr {
	sysfs_attr attr;
	long (*show)(io_scheduler_instance *e, char *page);
	long (*store)(io_scheduler_instance *e, const char *page, size_t count);
};

struct io_scheduler_type {
	kmem_cache *icq_cache;
	io_scheduler_ops_table ops;
	unsigned int icq_size;
	unsigned int icq_align;
	io_scheduler_attr *attrs;     // ended by an entry without a name
	char name[16];
	module *owner;
	char icq_cache_name[21];
	list_link registry_link;
};

constexpr unsigned int ELV_HASH_BITS = 6;

struct io_scheduler_instance {
	io_scheduler_type *type;
	void *private_data;
	kobject kobj;		      // "iosched"
	mutex sysfs_lock;
	unsigned int registered : 1;
	hash_list_head hash[1u << ELV_HASH_BITS];
};

// Insertion points.
constexpr int INSERT_FRONT = 1;
constexpr int INSERT_BACK = 2;
constexpr int INSERT_SORT = 3;
constexpr int INSERT_REQUEUE = 4;
constexpr int INSERT_FLUSH = 5;
constexpr int INSERT_SORT_MERGE = 6;

// Registration and choice.
int elv_register(io_scheduler_type *type);
void elv_unregister(io_scheduler_type *type);
io_scheduler_type *elevator_lookup_by_name(const char *name);
io_scheduler_type *elevator_get_type(const char *name, bool may_load);
int elevator_init(blkdev_queue *q, const char *name);
io_scheduler_instance *elevator_alloc(blkdev_queue *q, io_scheduler_type *type);
void elevator_exit(io_scheduler_instance *e);
int elevator_change(blkdev_queue *q, const char *name);
int elevator_switch_by_name(blkdev_queue *q, const char *name);
// The boot option's scheduler name (empty when none was given).
extern char chosen_scheduler_name[16];

// Merging.
int elv_try_merge_bio(blkdev_queue *q, blkdev_requests **rq, bio *b);
bool elv_rq_merge_ok(blkdev_requests *rq, bio *b);
void elv_note_merged_request(blkdev_queue *q, blkdev_requests *rq, int kind);
void elv_note_merged_requests(blkdev_queue *q, blkdev_requests *rq, blkdev_requests *next);
void elv_note_bio_merged(blkdev_queue *q, blkdev_requests *rq, bio *b);
blkdev_requests *elv_next_in_order(blkdev_queue *q, blkdev_requests *rq);
blkdev_requests *elv_prev_in_order(blkdev_queue *q, blkdev_requests *rq);

// Insertion and dispatch.
void __elv_add_request(blkdev_queue *q, blkdev_requests *rq, int where);
void elv_add_request(blkdev_queue *q, blkdev_requests *rq, int where);
void elv_dispatch_sort(blkdev_queue *q, blkdev_requests *rq);
void elv_dispatch_add_tail(blkdev_queue *q, blkdev_requests *rq);
void elv_drain(blkdev_queue *q);
void elv_requeue(blkdev_queue *q, blkdev_requests *rq);
void elv_note_completed(blkdev_queue *q, blkdev_requests *rq);
int elv_attach_request_data(blkdev_queue *q, blkdev_requests *rq, bio *b, gfp_t gfp);
void elv_release_request_data(blkdev_queue *q, blkdev_requests *rq);
int elv_may_queue_check(blkdev_queue *q, int rw);

// Sorted trees of requests keyed by start sector.
void elv_rb_add(rbtree_root *root, blkdev_requests *rq);
void elv_rb_del(rbtree_root *root, blkdev_requests *rq);
blkdev_requests *elv_rb_find(rbtree_root *root, sector_t sector);
blkdev_requests *elv_rb_former_request(blkdev_queue *q, blkdev_requests *rq);
blkdev_requests *elv_rb_latter_request(blkdev_queue *q, blkdev_requests *rq);
inline blkdev_requests *rb_entry_rq(rbtree_node *node) { return rb_entry(node, blkdev_requests, rb_node); }

// sysfs.
int elv_register_queue(blkdev_queue *q);
void elv_unregister_queue(blkdev_queue *q);
long scheduler_attr_show(blkdev_queue *q, char *page);
long scheduler_attr_store(blkdev_queue *q, const char *page, size_t count);

// The built-in schedulers.
extern io_scheduler_type noop_iosched_type;
extern io_scheduler_type deadline_iosched_type;

}  // namespace quarn
