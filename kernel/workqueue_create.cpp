// Creating and destroying workqueues, their links to the per-CPU pools and
// to the shared unbound pools (one per distinct set of attributes), the
// release of unbound pools and pool workqueues, max_active, the attribute
// files of the "workqueue" bus, and the start-up with the seven system
// workqueues.
#include "workqueue_internal.h"

#include "bitmap.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "jhash.h"
#include "kthread.h"
#include "moduleparam.h"
#include "page.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "vsprintf.h"
#include "kstrtox.h"

namespace quarn {

// Builds workqueues and connects each to the worker pools that run its items. Creation picks a
// route by the flags: a per-CPU queue gets one pool workqueue on a fixed per-CPU pool, while an
// unbound queue goes through workqueue_apply_attrs, which finds or makes a shared pool in a hash
// keyed by nice value and CPU mask. Reference counts on pools and pool workqueues drive the
// teardown, and memory is freed after an RCU grace period. The attribute stores copy the
// attributes, edit the copy and apply it through the same path. workqueue_init must run first,
// since creation needs its cache, pools and attributes.
workqueue *system_wq;
workqueue *system_highpri_wq;
workqueue *system_long_wq;
workqueue *system_unbound_wq;
workqueue *system_freezable_wq;
workqueue *system_power_efficient_wq;
workqueue *system_freezable_power_efficient_wq;

// Null until workqueue_init runs; __alloc_workqueue_key takes that as the sign that no queue can
// be made yet.
kmem_cache *pwq_cache;
bool wq_power_efficient;
bool wq_disable_numa;

#define MODULE_PARAM_PREFIX "workqueue."
// Mode 0444 makes the parameter readable but not writable through sysfs. The value is consulted
// when a queue is created, so existing queues keep their kind.
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

namespace {

constexpr unsigned long POSSIBLE_CPUS = 1;
// Indexed like cpu_worker_pools: 0 is normal priority, 1 is high priority.
const int std_nice[NR_STD_WORKER_POOLS] = {0, -20};

// The attributes of unbound standard and ordered queues, per priority.
workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];

// Holds one pool per distinct nice value and mask. Lookups, insertions and removals happen under
// workqueue_pool_mutex.
hash_list_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];

void copy_workqueue_attrs(workqueue_attrs *to, const workqueue_attrs *from)
{
	to->nice = from->nice;
	to->cpumask = from->cpumask;
	to->no_numa = from->no_numa;
}

// The no-NUMA flag does not make attributes differ.
bool workqueue_attrs_equal(const workqueue_attrs *a, const workqueue_attrs *b)
{
	return a->nice == b->nice && a->cpumask == b->cpumask;
}

// Must hash only the fields that workqueue_attrs_equal compares. If no_numa were mixed in, equal
// attributes could land in different buckets and a second pool would be made for them. The
// multiplication spreads the bits and the shift keeps the top 6 of 32, giving an index from 0 to
// 63.
u32 workqueue_attrs_hash_bucket(const workqueue_attrs *attrs)
{
	u32 hash = jhash_1word(static_cast<u32>(attrs->nice), 0);
	u32 mask = static_cast<u32>(attrs->cpumask);
	hash = jhash(&mask, sizeof(mask), hash);
	return (hash * 0x9e370001u) >> (32 - UNBOUND_POOL_HASH_ORDER);
}

// Runs after the grace period, so readers that found the pool under sched RCU are done with it.
// unbound_pool_put has already stopped its workers and timers.
void rcu_free_pool(rcu_head *rcu)
{
	worker_pool *pool = container_of(rcu, &worker_pool::rcu);
	ida_destroy(&pool->worker_ida);
	workqueue_attrs_free(pool->attrs);
	kfree(pool);
}

void rcu_free_pwq(rcu_head *rcu) { kmem_cache_free(pwq_cache, container_of(rcu, &pool_workqueue::rcu)); }

// A per-CPU queue owns its single pool workqueue, which is freed here with it. An unbound queue's
// pool workqueues are freed separately by pwq_unbound_release, so only the attributes remain. The
// rescuer's thread was stopped in destroy_workqueue; kfree accepts null for queues without one.
void rcu_free_wq(rcu_head *rcu)
{
	workqueue *wq = container_of(rcu, &workqueue::rcu);
	if (!(wq->flags & WORKQ_UNBOUND))
		kmem_cache_free(pwq_cache, wq->cpu_pwqs);
	else
		workqueue_attrs_free(wq->unbound_attrs);
	kfree(wq->rescuer);
	kfree(wq);
}

// The unbound pool for attrs, shared when one exists; under
// workqueue_pool_mutex.
worker_pool *get_unbound_pool(const workqueue_attrs *attrs)
{
	u32 bucket = workqueue_attrs_hash_bucket(attrs);
	worker_pool *pool;
	hlist_for_each_entry(pool, &unbound_pool_hash[bucket], hash_node) {
		if (workqueue_attrs_equal(pool->attrs, attrs)) {
			// The caller owns this reference and gives it back with unbound_pool_put.
			pool->refcnt++;
			return pool;
		}
	}

	pool = static_cast<worker_pool *>(kzalloc(sizeof(worker_pool), GFP_KERNEL));
	if (!pool)
		return nullptr;
	if (init_worker_pool(pool) < 0)
		goto fail;
	copy_workqueue_attrs(pool->attrs, attrs);
	// Queues with either setting can share the pool, so its own copy carries a fixed value instead
	// of that of whichever queue came first.
	pool->attrs->no_numa = false;
	if (worker_pool_assign_id(pool) < 0)
		goto fail;
	if (!worker_create(pool))
		goto fail;
	// Hashed only once it has an id and a first worker, so a lookup cannot find a half-built pool.
	hlist_add_head(&pool->hash_node, &unbound_pool_hash[bucket]);
	return pool;

fail:
	// The release copes with a partly built pool: it removes the id and the hash entry only if
	// they were set.
	unbound_pool_put(pool);
	return nullptr;
}

// Expects zeroed memory, since the counters and max_active are not set here. The initial reference
// belongs to the queue. The self-linked pwqs_node is what link_pwq tests to see whether the entry
// is already listed.
void init_pwq(pool_workqueue *pwq, workqueue *wq, worker_pool *pool)
{
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->delayed_works);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release);
}

// Under the workqueue's mutex.
void link_pwq(pool_workqueue *pwq)
{
	workqueue *wq = pwq->wq;
	if (!list_empty(&pwq->pwqs_node))
		return;
	// Takes the queue's current colour, so items queued through it are counted under the right one
	// in a flush.
	pwq->work_color = wq->work_color;
	// max_active is still 0 from the zeroed allocation, and the saved limit is at least 1, so this
	// call sets the real limit.
	pwq_adjust_max_active(pwq);
	list_add(&pwq->pwqs_node, &wq->pwqs);
}

// Under workqueue_pool_mutex.
pool_workqueue *alloc_unbound_pwq(workqueue *wq, const workqueue_attrs *attrs)
{
	worker_pool *pool = get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	auto *pwq = static_cast<pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL | __GFP_ZERO));
	if (!pwq) {
		// Gives back the reference just taken; a pool made for this call is torn down again.
		unbound_pool_put(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

// Needs saved_max_active, the lists and the mutex of the queue set up beforehand, because link_pwq
// uses them. On failure nothing has been linked, so the caller may free the queue directly.
int alloc_and_link_pwqs(workqueue *wq)
{
	int highpri = wq->flags & WORKQ_HIGH_PRIORITY ? 1 : 0;
	if (!(wq->flags & WORKQ_UNBOUND)) {
		auto *pwq = static_cast<pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL | __GFP_ZERO));
		if (!pwq)
			return -ENOMEM;
		wq->cpu_pwqs = pwq;
		init_pwq(pwq, wq, &cpu_worker_pools[highpri]);
		mutex_lock(&wq->mutex);
		link_pwq(pwq);
		mutex_unlock(&wq->mutex);
		return 0;
	}
	if (wq->flags & WORKQ_ORDERED)
		return workqueue_apply_attrs(wq, ordered_wq_attrs[highpri]);
	return workqueue_apply_attrs(wq, unbound_std_wq_attrs[highpri]);
}

}  // namespace

// ---- Attributes -----------------------------------------------------------------

workqueue_attrs *workqueue_attrs_alloc(gfp_t gfp)
{
	auto *attrs = static_cast<workqueue_attrs *>(kzalloc(sizeof(workqueue_attrs), gfp));
	if (attrs)
		attrs->cpumask = POSSIBLE_CPUS;
	return attrs;
}

void workqueue_attrs_free(workqueue_attrs *attrs) { kfree(attrs); }

// Out-of-range values are corrected with a warning instead of refused: 0 or -5 becomes 1, and
// anything above the maximum becomes WORKQ_MAX_ACTIVE.
int workqueue_clamp_max_active(int max_active, unsigned int, const char *name)
{
	if (max_active < 1 || max_active > WORKQ_MAX_ACTIVE) {
		printk(KERN_WARNING "workqueue: max_active %d requested for %s is out of range, clamping "
				    "between %d and %d\n",
		       max_active, name, 1, WORKQ_MAX_ACTIVE);
		max_active = max_active < 1 ? 1 : WORKQ_MAX_ACTIVE;
	}
	return max_active;
}

// Swaps in a new pool workqueue rather than changing the old one, so items already queued finish
// on their old pool. Everything that can fail happens before the queue is touched, and an error
// leaves it as it was. It sleeps on mutexes, so it needs process context.
int workqueue_apply_attrs(workqueue *wq, const workqueue_attrs *attrs)
{
	if (!(wq->flags & WORKQ_UNBOUND))
		return -EINVAL;
	// An ordered queue must keep its one pool workqueue.
	if ((wq->flags & WORKQ_ORDERED) && !list_empty(&wq->pwqs))
		return -EINVAL;

	workqueue_attrs *new_attrs = workqueue_attrs_alloc(GFP_KERNEL);
	if (!new_attrs)
		return -ENOMEM;
	// Works on a private copy, so the mask can be trimmed without altering the caller's
	// attributes.
	copy_workqueue_attrs(new_attrs, attrs);
	new_attrs->cpumask &= POSSIBLE_CPUS;

	mutex_lock(&workqueue_pool_mutex);
	pool_workqueue *dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	mutex_unlock(&workqueue_pool_mutex);
	if (!dfl_pwq) {
		workqueue_attrs_free(new_attrs);
		return -ENOMEM;
	}
	// The one memory node uses the default pool workqueue too.
	dfl_pwq->refcnt++;

	mutex_lock(&wq->mutex);
	copy_workqueue_attrs(wq->unbound_attrs, new_attrs);
	pool_workqueue *old_node_pwq = wq->numa_pwq_tbl[0];
	wq->numa_pwq_tbl[0] = dfl_pwq;
	// The new entry is linked before the old ones are released. Otherwise pwq_unbound_release
	// could find the list empty and free a queue still in use.
	link_pwq(dfl_pwq);
	pool_workqueue *old_dfl_pwq = wq->dfl_pwq;
	wq->dfl_pwq = dfl_pwq;
	mutex_unlock(&wq->mutex);

	// On first use both old pointers are null. Later they name the same pool workqueue, which held
	// two references, one for the node slot and one as default, so both calls are needed. They
	// come after the unlock because the final release takes the queue's mutex itself.
	put_pwq_unlocked(old_node_pwq);
	put_pwq_unlocked(old_dfl_pwq);
	workqueue_attrs_free(new_attrs);
	return 0;
}

// Call with the queue's mutex held, which guards saved_max_active. A freezable queue skips the
// shortcut and is always re-evaluated.
void pwq_adjust_max_active(pool_workqueue *pwq)
{
	workqueue *wq = pwq->wq;
	if (!(wq->flags & WORKQ_FREEZABLE) && pwq->max_active == wq->saved_max_active)
		return;
	unsigned long flags;
	local_irq_save(flags);
	pwq->max_active = wq->saved_max_active;
	// Raising the limit starts waiting items. With nr_active 1, a limit going from 1 to 3 and four
	// items delayed, the loop runs until nr_active is 3 and leaves two waiting. Lowering it stops
	// nothing already active.
	while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
		pwq_activate_first_delayed(pwq);
	pool_wake_up_worker(pwq->pool);
	local_irq_restore(flags);
}

// ---- Releasing unbound pools and pool workqueues -----------------------------------

void unbound_pool_put(worker_pool *pool)
{
	if (--pool->refcnt)
		return;
	if (pool->cpu >= 0 || !list_empty(&pool->worklist))
		return;
	// Unpublishes the pool from the id map and the hash first, so nobody finds it while its
	// workers go away.
	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, pool->id);
	if (!hlist_unhashed(&pool->hash_node))
		hlist_del_init(&pool->hash_node);

	// The manager's mutex keeps a new manager from creating workers meanwhile.
	mutex_lock(&pool->manager_arb);
	local_irq_disable();
	while (worker *w = first_idle_worker(pool))
		worker_destroy(w);
	local_irq_enable();

	DECLARE_COMPLETION(detach);
	mutex_lock(&pool->attach_mutex);
	// Destroyed workers may still be on their way out. The completion is posted under
	// attach_mutex, which guards the workers list, and the wait comes after the unlock so that
	// they can take themselves off it. It lives on this stack, so the function must not return
	// before it is signalled.
	if (!list_empty(&pool->workers))
		pool->detach_completion = &detach;
	mutex_unlock(&pool->attach_mutex);
	if (pool->detach_completion)
		wait_for_completion(pool->detach_completion);
	mutex_unlock(&pool->manager_arb);

	// Waits for a running handler too; a timer firing later would use freed memory.
	del_timer_sync(&pool->idle_timer);
	del_timer_sync(&pool->mayday_timer);
	call_rcu_sched(&pool->rcu, rcu_free_pool);
}

// Work function for the end of an unbound pool workqueue. It runs as a work item because it takes
// mutexes, which the context dropping the last reference may not allow.
void pwq_unbound_release(work_struct *work)
{
	pool_workqueue *pwq = container_of(work, &pool_workqueue::unbound_release_work);
	workqueue *wq = pwq->wq;
	worker_pool *pool = pwq->pool;

	mutex_lock(&wq->mutex);
	list_del(&pwq->pwqs_node);
	// Decided under the mutex. An empty list means destroy_workqueue has given up the queue's own
	// references, since a replacement is linked before the old entry goes.
	bool is_last = list_empty(&wq->pwqs);
	mutex_unlock(&wq->mutex);

	mutex_lock(&workqueue_pool_mutex);
	unbound_pool_put(pool);
	mutex_unlock(&workqueue_pool_mutex);

	call_rcu_sched(&pwq->rcu, rcu_free_pwq);
	if (is_last)
		call_rcu_sched(&wq->rcu, rcu_free_wq);
}

// ---- Creation and destruction ---------------------------------------------------

workqueue *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active, void *, const char *lock_name,
				 ...)
{
	// Nothing to link a queue to before the start-up made the pools.
	if (!pwq_cache)
		return nullptr;
	// Must come before the attributes are allocated and the pools chosen, as both depend on the
	// unbound flag.
	if ((flags & WORKQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WORKQ_UNBOUND;

	auto *wq = static_cast<workqueue *>(kzalloc(sizeof(workqueue), GFP_KERNEL));
	if (!wq)
		return nullptr;
	if (flags & WORKQ_UNBOUND) {
		wq->unbound_attrs = workqueue_attrs_alloc(GFP_KERNEL);
		if (!wq->unbound_attrs)
			goto err_free_wq;
	}
	{
		va_list args;
		va_start(args, lock_name);
		vsnprintf(wq->name, sizeof(wq->name), fmt, args);
		va_end(args);
	}

	// Zero asks for the default and is replaced before clamping. The name is formatted earlier
	// because the warning prints it.
	max_active = workqueue_clamp_max_active(max_active ? max_active : WORKQ_DFL_ACTIVE, flags, wq->name);
	wq->flags = flags;
	wq->saved_max_active = max_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	// Self-linked so that destroy_workqueue can unlink it even when creation fails before the
	// queue joins the global list.
	INIT_LIST_HEAD(&wq->list);

	if (alloc_and_link_pwqs(wq) < 0)
		goto err_free_wq;

	// A queue that memory reclaim may need gets a thread of its own.
	if (flags & WORKQ_MEM_RECLAIM) {
		worker *rescuer = alloc_worker();
		if (!rescuer)
			goto err_destroy;
		rescuer->rescue_wq = wq;
		rescuer->task = kthread_create_on_node(workqueue_rescuer_thread, rescuer, -1, "%s", wq->name);
		if (IS_ERR(rescuer->task)) {
			// The record is not yet stored in the queue, so destroy_workqueue will not try to stop
			// a thread that was never made.
			kfree(rescuer);
			goto err_destroy;
		}
		wq->rescuer = rescuer;
		rescuer->task->flags |= PF_NO_SETAFFINITY;
		// Woken last, when the queue points to its rescuer and the affinity flag is set.
		wake_up_process(rescuer->task);
	}
	// Ordered queues are refused by the registration, so asking for both flags makes the creation
	// fail.
	if ((wq->flags & WORKQ_IN_SYSFS) && workqueue_sysfs_register(wq))
		goto err_destroy;

	mutex_lock(&workqueue_pool_mutex);
	mutex_lock(&wq->mutex);
	{
		pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
			pwq_adjust_max_active(pwq);
	}
	mutex_unlock(&wq->mutex);
	list_add_tail(&wq->list, &workqueues);
	mutex_unlock(&workqueue_pool_mutex);
	return wq;

// For failures before anything was linked. After that the queue must go through destroy_workqueue,
// which also stops the rescuer.
err_free_wq:
	if (wq->cpu_pwqs)
		kmem_cache_free(pwq_cache, wq->cpu_pwqs);
	workqueue_attrs_free(wq->unbound_attrs);
	kfree(wq);
	return nullptr;
err_destroy:
	destroy_workqueue(wq);
	return nullptr;
}

void destroy_workqueue(workqueue *wq)
{
	drain_workqueue(wq);

	// Still busy after draining: the queue stays.
	mutex_lock(&wq->mutex);
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		// An idle default pool workqueue holds two references, its own and the node slot's, so its
		// count is not taken as a sign of work. Any other should hold just one. A busy queue is
		// left before any teardown, with its rescuer, files and list entry intact.
		bool busy = (pwq != wq->dfl_pwq && pwq->refcnt > 1) || pwq->nr_active ||
			    !list_empty(&pwq->delayed_works);
		for (int i = 0; i < WORK_NR_COLORS; i++)
			busy |= pwq->nr_in_flight[i] != 0;
		if (busy) {
			mutex_unlock(&wq->mutex);
			return;
		}
	}
	mutex_unlock(&wq->mutex);

	mutex_lock(&workqueue_pool_mutex);
	list_del_init(&wq->list);
	mutex_unlock(&workqueue_pool_mutex);

	// The files go before the pool pointers are cleared, because wq_pool_ids_show follows
	// numa_pwq_tbl.
	workqueue_sysfs_unregister(wq);
	if (wq->rescuer)
		kthread_stop(wq->rescuer->task);

	if (!(wq->flags & WORKQ_UNBOUND)) {
		call_rcu_sched(&wq->rcu, rcu_free_wq);
		return;
	}
	// The last release of an unbound pool workqueue frees the queue.
	pwq = wq->numa_pwq_tbl[0];
	// Both pointers usually name the same object, one reference each. The slot is cleared before
	// each release so that no dead pointer stays behind, and the queue may be freed after the
	// second.
	wq->numa_pwq_tbl[0] = nullptr;
	put_pwq_unlocked(pwq);
	pwq = wq->dfl_pwq;
	wq->dfl_pwq = nullptr;
	put_pwq_unlocked(pwq);
}

// Ordered queues ignore the call, as their limit must not change.
void workqueue_set_max_active(workqueue *wq, int max_active)
{
	if (wq->flags & WORKQ_ORDERED)
		return;
	max_active = workqueue_clamp_max_active(max_active, wq->flags, wq->name);
	mutex_lock(&wq->mutex);
	wq->saved_max_active = max_active;
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
}

// ---- Attribute files ----------------------------------------------------------------

namespace {

// A copy of the queue's unbound attributes for a store to change.
workqueue_attrs *wq_sysfs_prep_attrs(workqueue *wq)
{
	workqueue_attrs *attrs = workqueue_attrs_alloc(GFP_KERNEL);
	if (!attrs)
		return nullptr;
	mutex_lock(&wq->mutex);
	copy_workqueue_attrs(attrs, wq->unbound_attrs);
	mutex_unlock(&wq->mutex);
	return attrs;
}

// Takes ownership of attrs and frees it on both paths. A parse error passed in err skips the
// apply, so the queue keeps its old attributes.
long wq_store_attrs(workqueue *wq, workqueue_attrs *attrs, int err, size_t count)
{
	if (!err)
		err = workqueue_apply_attrs(wq, attrs);
	workqueue_attrs_free(attrs);
	return err ? err : static_cast<long>(count);
}

}  // namespace

long wq_per_cpu_show(workqueue *wq, char *buf) { return scnprintf(buf, PAGE_SIZE, "%d\n", !(wq->flags & WORKQ_UNBOUND)); }

long wq_max_active_show(workqueue *wq, char *buf) { return scnprintf(buf, PAGE_SIZE, "%d\n", wq->saved_max_active); }

// Zero and negative numbers are refused here, while too large a number is clamped by
// workqueue_set_max_active.
long wq_max_active_store(workqueue *wq, const char *buf, size_t count)
{
	int val;
	if (sscanf(buf, "%d", &val) != 1 || val <= 0)
		return -EINVAL;
	workqueue_set_max_active(wq, val);
	return static_cast<long>(count);
}

// Needs an unbound queue, since the slot is null otherwise. Pool 5 prints as "0:5", node before
// pool id.
long wq_pool_ids_show(workqueue *wq, char *buf)
{
	int written = 0;
	const char *delim = "";
	// One memory node.
	written += scnprintf(buf + written, PAGE_SIZE - written, "%s%d:%d", delim, 0, wq->numa_pwq_tbl[0]->pool->id);
	written += scnprintf(buf + written, PAGE_SIZE - written, "\n");
	return written;
}

long wq_nice_show(workqueue *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	long written = scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
	mutex_unlock(&wq->mutex);
	return written;
}

long wq_nice_store(workqueue *wq, const char *buf, size_t count)
{
	workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (!attrs)
		return -ENOMEM;
	// The range is checked before applying: "10" is accepted, "25" gives -EINVAL.
	int err = sscanf(buf, "%d", &attrs->nice) == 1 && attrs->nice >= -20 && attrs->nice <= 19 ? 0 : -EINVAL;
	return wq_store_attrs(wq, attrs, err, count);
}

long wq_cpumask_show(workqueue *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	long written = scnprintf(buf, PAGE_SIZE, "%*pb\n", 1, &wq->unbound_attrs->cpumask);
	mutex_unlock(&wq->mutex);
	return written;
}

long wq_cpumask_store(workqueue *wq, const char *buf, size_t count)
{
	workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (!attrs)
		return -ENOMEM;
	// Leaves out the trailing newline that a shell write adds: "1\n" is parsed with length 1.
	unsigned int len = static_cast<unsigned int>(strchrnul(buf, '\n') - buf);
	int err = bitmap_parse(buf, len, &attrs->cpumask, 1);
	return wq_store_attrs(wq, attrs, err, count);
}

long wq_numa_show(workqueue *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	long written = scnprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
	mutex_unlock(&wq->mutex);
	return written;
}

long wq_numa_store(workqueue *wq, const char *buf, size_t count)
{
	workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (!attrs)
		return -ENOMEM;
	int v;
	int err = -EINVAL;
	if (sscanf(buf, "%d", &v) == 1) {
		// The file shows the opposite of the stored flag: "0" sets no_numa, any other number
		// clears it. Since pools ignore the flag, the new pool workqueue shares the same pool as
		// the old one.
		attrs->no_numa = !v;
		err = 0;
	}
	return wq_store_attrs(wq, attrs, err, count);
}

int workqueue_sysfs_register(workqueue *wq)
{
	if (wq->flags & WORKQ_ORDERED)
		return -EINVAL;
	return workqueue_device_add(wq);
}

// Harmless for a queue that was never registered, which destroy_workqueue relies on.
void workqueue_sysfs_unregister(workqueue *wq)
{
	if (wq->wq_dev)
		workqueue_device_remove(wq);
	wq->wq_dev = nullptr;
}

// ---- Start-up -------------------------------------------------------------------------

int workqueue_init()
{
	// CACHE_PANIC stops the boot on failure, so the result is not tested. The alignment keeps the
	// low 8 bits of each pointer free for item flags.
	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), alignof(pool_workqueue),
				      CACHE_PANIC, nullptr);

	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		worker_pool *pool = &cpu_worker_pools[i];
		init_worker_pool(pool);
		pool->cpu = 0;
		pool->node = 0;
		pool->attrs->nice = std_nice[i];
		pool->attrs->cpumask = POSSIBLE_CPUS;
		mutex_lock(&workqueue_pool_mutex);
		worker_pool_assign_id(pool);
		mutex_unlock(&workqueue_pool_mutex);
	}
	// kworker/0:0 and kworker/0:0H.
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		worker_pool *pool = &cpu_worker_pools[i];
		// Cleared before the first worker is created, so that it joins a pool marked as bound to
		// its CPU.
		pool->flags &= ~POOL_DISASSOCIATED;
		worker_create(pool);
	}
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		unbound_std_wq_attrs[i] = workqueue_attrs_alloc(GFP_KERNEL);
		unbound_std_wq_attrs[i]->nice = std_nice[i];
		ordered_wq_attrs[i] = workqueue_attrs_alloc(GFP_KERNEL);
		ordered_wq_attrs[i]->nice = std_nice[i];
		// The only difference from the standard attributes; the mask was filled in by the
		// allocation.
		ordered_wq_attrs[i]->no_numa = true;
	}

	// Queues come last, as creating them uses the cache, the pools and the attribute tables above.
	// A max_active of 0 selects the default.
	system_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WORKQ_HIGH_PRIORITY, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WORKQ_UNBOUND, WORKQ_MAX_ACTIVE);
	system_freezable_wq = alloc_workqueue("events_freezable", WORKQ_FREEZABLE, 0);
	// Per-CPU unless the power_efficient parameter is set, which turns this queue and the next
	// into unbound ones.
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WORKQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq = alloc_workqueue("events_freezable_power_efficient",
							      WORKQ_FREEZABLE | WORKQ_POWER_EFFICIENT, 0);
	return 0;
}

presmp_initcall(workqueue_init);

}  // namespace quarn
