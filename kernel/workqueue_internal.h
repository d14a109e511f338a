// The workqueue records shared by the item code (workqueue.cpp) and the
// creation, unbound-pool and attribute code (workqueue_create.cpp).
//
// Lock order: workqueue_pool_mutex, then a workqueue's mutex, then a pool's
// lock (interrupts disabled); a pool's manager_arb before its
// attach_mutex. Every change to pool lists and counts, the busy hash,
// pool workqueue counters and item data words is made with interrupts
// disabled.
#pragma once

#include "atomic.h"
#include "completion.h"
#include "idr.h"
#include "list.h"
#include "mutex.h"
#include "rcupdate.h"
#include "timer.h"
#include "types.h"
#include "workqueue.h"

namespace quarn {

struct kmem_cache;
struct worker;
struct worker_pool;
struct pool_workqueue;

struct workqueue_attrs {
	int nice;		// -20..19
	unsigned long cpumask;	// bit 0: the only CPU
	bool no_numa;
};

// worker_pool::flags.
constexpr unsigned int POOL_DISASSOCIATED = 0x4;  // workers not bound to a CPU

constexpr int BUSY_WORKER_HASH_ORDER = 6;
constexpr int UNBOUND_POOL_HASH_ORDER = 6;

struct worker_pool {
	int cpu;		// 0, or -1 for unbound pools
	int node;
	int id;			// -1 until assigned
	unsigned int flags;

	list_link worklist;	// pending items
	int nr_workers;
	int nr_idle;

	list_link idle_list;	// most recently idle first
	wheel_timer idle_timer;
	wheel_timer mayday_timer;

	// Workers executing an item, keyed by the item's address.
	hash_list_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];

	mutex manager_arb;	// held by the pool's manager
	worker *manager;
	mutex attach_mutex;	// guards workers
	list_link workers;
	completion *detach_completion;

	ida_allocator worker_ida;

	workqueue_attrs *attrs;
	hash_list_node hash_node;  // in the unbound-pool hash
	int refcnt;

	// Workers running and carrying no not-running flag; the scheduler's
	// hooks change it.
	atomic_t nr_running;
	rcu_head rcu;
};

// Links a workqueue to a pool. Allocated 256-byte aligned: the low 8 bits
// of a queued item's data word are its flags and colour.
struct alignas(256) pool_workqueue {
	worker_pool *pool;
	workqueue *wq;
	int work_color;
	int flush_color;	// -1: not flushing
	int refcnt;
	int nr_in_flight[WORK_NR_COLORS];
	int nr_active;
	int max_active;
	list_link delayed_works;
	list_link pwqs_node;	// in the workqueue's pwqs
	list_link mayday_node;	// in the workqueue's maydays, empty when not listed
	work_struct unbound_release_work;
	rcu_head rcu;
};

// worker::flags.
constexpr unsigned int WORKER_DIE = 0x2;
constexpr unsigned int WORKER_IDLE = 0x4;
constexpr unsigned int WORKER_PREP = 0x8;
constexpr unsigned int WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned int WORKER_UNBOUND = 0x80;
constexpr unsigned int WORKER_REBOUND = 0x100;
// A worker carrying any of these is not counted as running.
constexpr unsigned int WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;

constexpr size_t WORKER_DESC_LEN = 24;

struct worker {
	// In the idle list while idle, in the busy hash while executing.
	union {
		list_link entry;
		hash_list_node hentry;
	};
	work_struct *current_work;
	work_func_t current_func;
	pool_workqueue *current_pwq;
	bool desc_valid;
	list_link scheduled;	// to run next: linked chains, barriers, rescued items

	task_struct *task;
	worker_pool *pool;
	list_link node;		// in the pool's workers

	unsigned long last_active;
	unsigned int flags;
	int id;
	char desc[WORKER_DESC_LEN];
	workqueue *rescue_wq;	// rescuers only
};

struct workqueue_flusher {
	list_link list;
	int flush_color;	// -1 until assigned
	completion done;
};

constexpr size_t WQ_NAME_LEN = 24;

struct workqueue {
	list_link pwqs;		// newest first
	list_link list;		// in the global list
	mutex mutex;		// flush state and the pwqs list
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	workqueue_flusher *first_flusher;
	list_link flusher_queue;
	list_link flusher_overflow;
	list_link maydays;	// pool workqueues asking the rescuer for help
	worker *rescuer;
	int nr_drainers;
	int saved_max_active;
	workqueue_attrs *unbound_attrs;
	pool_workqueue *dfl_pwq;
	void *wq_dev;		// sysfs device, or none
	char name[WQ_NAME_LEN];
	rcu_head rcu;
	unsigned int flags;
	pool_workqueue *cpu_pwqs;
	pool_workqueue *numa_pwq_tbl[1];
};

// ---- Shared state ---------------------------------------------------------------

// Normal and high priority.
constexpr int NR_STD_WORKER_POOLS = 2;
extern worker_pool cpu_worker_pools[NR_STD_WORKER_POOLS];
extern mutex workqueue_pool_mutex;
extern list_link workqueues;
extern idr_map worker_pool_idr;
extern kmem_cache *pwq_cache;
extern bool wq_power_efficient;
extern bool wq_disable_numa;

// ---- The item code's pieces the creation code uses ---------------------------

// The current task's worker record, or null when it is not a worker.
worker *current_wq_worker();
int workqueue_init();

int init_worker_pool(worker_pool *pool);
// Under workqueue_pool_mutex.
int worker_pool_assign_id(worker_pool *pool);
worker *alloc_worker();
worker *worker_create(worker_pool *pool);
void worker_destroy(worker *worker);
worker *first_idle_worker(worker_pool *pool);
void pool_wake_up_worker(worker_pool *pool);
void pwq_activate_first_delayed(pool_workqueue *pwq);
// Interrupts disabled.
void get_pwq(pool_workqueue *pwq);
void put_pwq(pool_workqueue *pwq);
void put_pwq_unlocked(pool_workqueue *pwq);
int workqueue_rescuer_thread(void *rescuer);
// Runs the item as the worker (interrupts disabled on entry and exit).
void worker_process_one_work(worker *worker, work_struct *work);
worker_pool *get_work_pool(work_struct *work);
pool_workqueue *get_work_pwq(work_struct *work);

// ---- The creation code's pieces the item code uses ----------------------------

void pwq_adjust_max_active(pool_workqueue *pwq);
void pwq_unbound_release(work_struct *work);
// Under workqueue_pool_mutex.
void unbound_pool_put(worker_pool *pool);
workqueue_attrs *workqueue_attrs_alloc(gfp_t gfp);
void workqueue_attrs_free(workqueue_attrs *attrs);
int workqueue_apply_attrs(workqueue *wq, const workqueue_attrs *attrs);
int workqueue_clamp_max_active(int max_active, unsigned int flags, const char *name);

// ---- The attribute files (shown by sysfs once the device model exists) --------

long wq_per_cpu_show(workqueue *wq, char *buf);
long wq_max_active_show(workqueue *wq, char *buf);
long wq_max_active_store(workqueue *wq, const char *buf, size_t count);
long wq_pool_ids_show(workqueue *wq, char *buf);
long wq_nice_show(workqueue *wq, char *buf);
long wq_nice_store(workqueue *wq, const char *buf, size_t count);
long wq_cpumask_show(workqueue *wq, char *buf);
long wq_cpumask_store(workqueue *wq, const char *buf, size_t count);
long wq_numa_show(workqueue *wq, char *buf);
long wq_numa_store(workqueue *wq, const char *buf, size_t count);
int workqueue_sysfs_register(workqueue *wq);
void workqueue_sysfs_unregister(workqueue *wq);
// The queue's device on the "workqueue" bus and its files (workqueue_sysfs.cpp);
// ordered queues are never shown.
int workqueue_device_add(workqueue *wq);
void workqueue_device_remove(workqueue *wq);

}  // namespace quarn
