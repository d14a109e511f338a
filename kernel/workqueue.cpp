// Work items and worker pools: queueing, the worker threads and their
// concurrency management, the manager that creates workers, idle
// retirement, mayday and rescuers, flushing, cancelling and draining.
//
// A pool's lock is the disabling of interrupts. The pending bit is set
// with an atomic read-modify-write because timers and interrupt handlers
// queue items; everything else about an item changes with interrupts
// disabled.
#include "workqueue_internal.h"

#include "diagnostics.h"
#include "err.h"
#include "errno.h"
#include "jiffies.h"
#include "kthread.h"
#include "mempool.h"
#include "preempt.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "vsprintf.h"
#include "wait.h"

namespace quarn {

worker_pool cpu_worker_pools[NR_STD_WORKER_POOLS];
DEFINE_MUTEX(workqueue_pool_mutex);
LIST_HEAD(workqueues);
// Maps the pool number kept in an item's data word back to its pool: worker_pool_assign_id fills
// it and get_work_pool reads it.
idr_map worker_pool_idr;

namespace {

// Idle workers are kept 300 s; creation is retried every second; rescuers
// are called after 2 ticks without progress, then every 25.
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300 * HZ;
constexpr unsigned long CREATE_COOLDOWN = HZ;
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = 25;
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr long RESCUER_NICE_LEVEL = -20;

// Shared by the waiters of every item being cancelled, so cancel_wait_wake has to filter by item.
DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

// ---- Item data words ----

u32 work_color_to_flags(int color) { return static_cast<u32>(color) << WORK_STRUCT_COLOR_SHIFT; }
// Four bits hold the colour, so WORK_NO_COLOR and the ring colours must all fit in 0 to 15.
int get_work_color(const work_struct *work) { return static_cast<int>((work->data >> WORK_STRUCT_COLOR_SHIFT) & 0xf); }
int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

// While an item is queued, its data word is the address of its pool workqueue with flags in the
// low bits. The address must therefore have the bits of WORK_STRUCT_FLAG_MASK clear, which sets
// the alignment a pool_workqueue needs.
void set_work_pwq(work_struct *work, pool_workqueue *pwq, u32 extra_flags)
{
	work->data = static_cast<u32>(reinterpret_cast<uintptr_t>(pwq)) | WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags;
}

// Off a queue, the word holds a pool number instead of a pointer. PENDING stays set, so the caller
// still owns the item and nobody else can queue it.
void set_work_pool_and_keep_pending(work_struct *work, int pool_id)
{
	work->data = static_cast<u32>(pool_id) << WORK_OFFQ_POOL_SHIFT | WORK_STRUCT_PENDING;
}

void set_work_pool_and_clear_pending(work_struct *work, int pool_id)
{
	// Keeps the compiler from moving earlier writes below the store that gives up ownership: once
	// PENDING is clear, the item may be queued again. The pool number stays behind so that a later
	// queueing or flush can find a worker still running the item.
	barrier();
	__atomic_store_n(&work->data, static_cast<u32>(pool_id) << WORK_OFFQ_POOL_SHIFT, __ATOMIC_RELAXED);
}

int get_work_pool_id(work_struct *work)
{
	u32 data = work->data;
	if (data & WORK_STRUCT_PWQ)
		return reinterpret_cast<pool_workqueue *>(data & ~WORK_STRUCT_FLAG_MASK)->pool->id;
	return static_cast<int>(data >> WORK_OFFQ_POOL_SHIFT);
}

void mark_work_canceling(work_struct *work)
{
	// Read before the store below replaces the word. Without the pool number, flush_work could not
	// find a worker that still runs the item.
	u32 pool_id = static_cast<u32>(get_work_pool_id(work));
	work->data = pool_id << WORK_OFFQ_POOL_SHIFT | WORK_OFFQ_CANCELING | WORK_STRUCT_PENDING;
}

bool work_is_canceling(const work_struct *work)
{
	// The cancel flag counts only while the PWQ flag is clear; with a pointer in the word, that
	// bit is not a cancel mark.
	return (work->data & (WORK_STRUCT_PWQ | WORK_OFFQ_CANCELING)) == WORK_OFFQ_CANCELING;
}

// Sets the pending bit; true when it was clear (the caller owns the item).
bool work_grab_pending_bit(work_struct *work)
{
	// The old value decides the owner: of two callers racing for an idle item, just one sees the
	// bit clear.
	return !(atomic_fetch_or_u32(&work->data, WORK_STRUCT_PENDING) & WORK_STRUCT_PENDING);
}

// ---- Pools ----

bool __need_more_worker(worker_pool *pool) { return !atomic_read(&pool->nr_running); }
// nr_running leaves out blocked workers, so zero with items on the list means that nobody is
// moving the list forward.
bool need_more_worker(worker_pool *pool) { return !list_empty(&pool->worklist) && __need_more_worker(pool); }
bool may_start_working(worker_pool *pool) { return pool->nr_idle; }
bool keep_working(worker_pool *pool)
{
	// The caller counts itself, hence 1 and not 0. With two workers running, it stops and leaves
	// the rest to the other.
	return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}
bool need_to_create_worker(worker_pool *pool) { return need_more_worker(pool) && !may_start_working(pool); }

bool too_many_workers(worker_pool *pool)
{
	// A held manager_arb means that a worker has left the idle list to create others; it still
	// counts as idle here. With the mutex free, 7 workers and 3 idle, 4 are busy and (3 - 2) * 4
	// >= 4 holds; with 8 workers, 5 are busy and it does not. Two idle workers are never too many.
	bool managing = mutex_is_locked(&pool->manager_arb);
	int nr_idle = pool->nr_idle + managing;
	int nr_busy = pool->nr_workers - nr_idle;
	return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

u32 busy_hash_bucket(const work_struct *work)
{
	// The high bits of the product pick the bucket, as they depend on more of the address than the
	// low ones. The result is below 1 << BUSY_WORKER_HASH_ORDER.
	return (static_cast<u32>(reinterpret_cast<uintptr_t>(work)) * 0x9e370001u) >> (32 - BUSY_WORKER_HASH_ORDER);
}

worker *find_worker_executing_work(worker_pool *pool, work_struct *work)
{
	worker *w;
	// A function may free its item while it still runs, and the memory may become a new item at
	// the same address. The function is compared too, so that an unrelated item is not taken for
	// the running one.
	hlist_for_each_entry(w, &pool->busy_hash[busy_hash_bucket(work)], hentry)
		if (w->current_work == work && w->current_func == work->func)
			return w;
	return nullptr;
}

void worker_set_flags(worker *w, unsigned int flags)
{
	// Only the first not-running flag lowers the count, so a worker that gets a second one is not
	// subtracted twice.
	if ((flags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
		atomic_dec(&w->pool->nr_running);
	w->flags |= flags;
}

void worker_clr_flags(worker *w, unsigned int flags)
{
	// Mirror of worker_set_flags: the count rises only when the last not-running flag goes. The
	// old flags are kept to tell that apart from a worker that had none.
	unsigned int old = w->flags;
	w->flags &= ~flags;
	if ((flags & WORKER_NOT_RUNNING) && (old & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
		atomic_inc(&w->pool->nr_running);
}

void worker_enter_idle(worker *w)
{
	worker_pool *pool = w->pool;
	w->flags |= WORKER_IDLE;
	pool->nr_idle++;
	w->last_active = jiffies;
	// Adding at the head keeps the list in order of use: first_idle_worker takes the most recently
	// active worker from the front, and pool_idle_timeout retires from the tail.
	list_add(&w->entry, &pool->idle_list);
	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
}

void worker_leave_idle(worker *w)
{
	worker_pool *pool = w->pool;
	w->flags &= ~WORKER_IDLE;
	pool->nr_idle--;
	list_del_init(&w->entry);
}

void worker_attach_to_pool(worker *w, worker_pool *pool)
{
	mutex_lock(&pool->attach_mutex);
	if (pool->flags & POOL_DISASSOCIATED)
		w->flags |= WORKER_UNBOUND;
	list_add_tail(&w->node, &pool->workers);
	mutex_unlock(&pool->attach_mutex);
}

void worker_detach_from_pool(worker *w, worker_pool *pool)
{
	completion *detach = nullptr;
	mutex_lock(&pool->attach_mutex);
	list_del(&w->node);
	// Picked up under the mutex but signalled after its release, so that nothing here touches the
	// pool once the waiter has been woken.
	if (list_empty(&pool->workers))
		detach = pool->detach_completion;
	mutex_unlock(&pool->attach_mutex);
	// A rescuer moves from pool to pool, so flags it got from this one must not follow it to the
	// next.
	w->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
	if (detach)
		complete(detach);
}

// ---- Moving items ----

// Moves work and the items linked behind it to the tail of head; the item
// after the chain, for callers walking a list.
work_struct *move_linked_works(work_struct *work, list_link *head, list_link *list)
{
	// The next link and the linked flag are read before the move rewrites the entry. For A
	// (linked), B and then C, both A and B move and C is returned; if B was last on list, the
	// result is null. A caller that passes a null list must ignore the result.
	for (;;) {
		list_link *next = work->entry.next;
		bool linked = work->data & WORK_STRUCT_LINKED;
		list_move_tail(&work->entry, head);
		if (!linked || next == list)
			return next == list ? nullptr : container_of(next, &work_struct::entry);
		work = container_of(next, &work_struct::entry);
	}
}

void pwq_activate_delayed_work(work_struct *work)
{
	pool_workqueue *pwq = get_work_pwq(work);
	move_linked_works(work, &pwq->pool->worklist, &pwq->delayed_works);
	work->data &= ~WORK_STRUCT_DELAYED;
	// One slot is taken although linked barriers may have moved along: they carry WORK_NO_COLOR,
	// for which pwq_dec_nr_in_flight leaves the counts alone.
	pwq->nr_active++;
}

void pwq_dec_nr_in_flight(pool_workqueue *pwq, int color)
{
	if (color != WORK_NO_COLOR) {
		pwq->nr_in_flight[color]--;
		pwq->nr_active--;
		// The slot just freed goes to the oldest delayed item, which keeps queueing order.
		if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
			pwq_activate_first_delayed(pwq);
		// The last item of the awaited colour takes this pool workqueue out of the flush, and the
		// last pool workqueue to leave wakes the first flusher.
		if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
			pwq->flush_color = -1;
			if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
				complete(&pwq->wq->first_flusher->done);
		}
	}
	// Drops the reference taken by insert_work. It comes last because pwq and its queue are used
	// above.
	put_pwq(pwq);
}

void insert_work(pool_workqueue *pwq, work_struct *work, list_link *head, u32 extra_flags)
{
	set_work_pwq(work, pwq, extra_flags);
	// Places the item right before head. With a real list head that appends it; insert_wq_barrier
	// passes a position inside a list instead.
	list_add_tail(&work->entry, head);
	get_pwq(pwq);
	// If some worker is running, no wake-up is needed: it finds the item through keep_working, or
	// workqueue_worker_sleeping picks a successor when it blocks.
	if (__need_more_worker(pwq->pool))
		pool_wake_up_worker(pwq->pool);
}

// Queueing from a worker of the queue itself: allowed while it drains.
bool is_chained_work(workqueue *wq)
{
	worker *w = current_wq_worker();
	return w && w->current_pwq->wq == wq;
}

// Interrupts disabled; the caller owns the pending bit.
void workqueue_queue_work(int, workqueue *wq, work_struct *work)
{
	if ((wq->flags & WORKQ_DRAINING) && !is_chained_work(wq))
		return;
	pool_workqueue *pwq;
	for (;;) {
		pwq = wq->flags & WORKQ_UNBOUND ? wq->numa_pwq_tbl[0] : wq->cpu_pwqs;
		// An item never runs twice at once on a pool: while its last pool
		// still executes it for this queue, it goes there again.
		worker_pool *last_pool = get_work_pool(work);
		if (last_pool && last_pool != pwq->pool) {
			worker *w = find_worker_executing_work(last_pool, work);
			if (w && w->current_pwq->wq == wq)
				pwq = w->current_pwq;
		}
		// A pool workqueue on its way out: its successor is installed.
		if (pwq->refcnt || !(wq->flags & WORKQ_UNBOUND))
			break;
	}
	if (!list_empty(&work->entry))
		return;

	// The colour is stamped at queueing. A flush moves work_color on, so later items count under
	// another colour and do not prolong the wait.
	pwq->nr_in_flight[pwq->work_color]++;
	u32 flags = work_color_to_flags(pwq->work_color);
	list_link *list;
	// With max_active 2, two items go to the pool's worklist and a third waits on delayed_works
	// until a slot is freed. It is already counted in nr_in_flight, so a flush waits for it as
	// well.
	if (pwq->nr_active < pwq->max_active) {
		pwq->nr_active++;
		list = &pwq->pool->worklist;
	} else {
		flags |= WORK_STRUCT_DELAYED;
		list = &pwq->delayed_works;
	}
	insert_work(pwq, work, list, flags);
}

void __queue_delayed_work(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay)
{
	if (!delay) {
		workqueue_queue_work(cpu, wq, &dwork->work);
		return;
	}
	// Remembered for delayed_work_timer_fn and flush_delayed_work, which queue the item when the
	// delay ends or is cut short.
	dwork->wq = wq;
	dwork->cpu = cpu == WORK_CPU_UNBOUND ? 0 : cpu;
	dwork->timer.expires = jiffies + delay;
	add_timer_on(&dwork->timer, dwork->cpu);
}

// 1: the item was pending and is now ours (off its queue or timer); 0: it
// was idle and its pending bit is ours; -ENOENT: being cancelled; -EAGAIN:
// busy, try again. Returns with interrupts disabled (flags saved) on 0 and 1.
int work_try_to_grab_pending(work_struct *work, bool is_dwork, unsigned long *flags)
{
	local_irq_save(*flags);
	// An armed timer belongs to an item whose PENDING bit is already set, so deleting the timer
	// hands over the ownership with it.
	if (is_dwork && del_timer(&to_delayed_work(work)->timer))
		return 1;
	if (work_grab_pending_bit(work))
		return 0;

	worker_pool *pool = get_work_pool(work);
	pool_workqueue *pwq = pool ? get_work_pwq(work) : nullptr;
	if (pwq && pwq->pool == pool) {
		// Activated first so that barriers linked to the item reach the worklist instead of
		// staying on delayed_works, and so that nr_active includes the slot that
		// pwq_dec_nr_in_flight takes away below.
		if (work->data & WORK_STRUCT_DELAYED)
			pwq_activate_delayed_work(work);
		list_del_init(&work->entry);
		// The colour has to be read before the next call overwrites the data word.
		pwq_dec_nr_in_flight(pwq, get_work_color(work));
		set_work_pool_and_keep_pending(work, pool->id);
		return 1;
	}
	// On failure the flags are restored here, so the caller must not restore them again.
	// Interrupts have to come back on for whoever holds the item to make progress.
	local_irq_restore(*flags);
	return work_is_canceling(work) ? -ENOENT : -EAGAIN;
}

// ---- Barriers ----

struct workqueue_barrier {
	work_struct work;
	completion done;
	task_struct *task;
};

void workqueue_barrier_complete(work_struct *work)
{
	complete(&container_of(work, &workqueue_barrier::work)->done);
}

// The barrier runs right after target, or first on worker's scheduled
// list when target is executing there.
void insert_wq_barrier(pool_workqueue *pwq, workqueue_barrier *barr, work_struct *target, worker *w)
{
	INIT_WORK(&barr->work, workqueue_barrier_complete);
	barr->work.data |= WORK_STRUCT_PENDING;
	init_completion(&barr->done);
	barr->task = get_current();

	list_link *head;
	u32 linked = 0;
	if (w) {
		head = w->scheduled.next;
	} else {
		// The target becomes linked to the barrier, and the barrier inherits the target's former
		// flag. If T was already linked to B1, adding B2 gives T, B2, B1 with the chain intact, so
		// move_linked_works carries them to one worker together.
		head = target->entry.next;
		linked = target->data & WORK_STRUCT_LINKED;
		target->data |= WORK_STRUCT_LINKED;
	}
	insert_work(pwq, &barr->work, head, work_color_to_flags(WORK_NO_COLOR) | linked);
}

bool start_flush_work(work_struct *work, workqueue_barrier *barr)
{
	local_irq_disable();
	worker_pool *pool = get_work_pool(work);
	// No pool is recorded, so there is no queue or worker to wait on.
	if (!pool) {
		local_irq_enable();
		return false;
	}
	pool_workqueue *pwq = get_work_pwq(work);
	worker *w = nullptr;
	if (pwq) {
		if (pwq->pool != pool)
			goto already_gone;
	} else {
		// Not queued, but the last pool may still be executing it; the barrier then goes to that
		// very worker.
		w = find_worker_executing_work(pool, work);
		if (!w)
			goto already_gone;
		pwq = w->current_pwq;
	}
	insert_wq_barrier(pwq, barr, work, w);
	local_irq_enable();
	return true;

already_gone:
	local_irq_enable();
	return false;
}

// ---- Cancelling ----

struct cancel_wait {
	waitqueue_entry wait;
	work_struct *work;
};

int cancel_wait_wake(waitqueue_entry *wait, unsigned int mode, int sync, void *key)
{
	cancel_wait *cwait = container_of(wait, &cancel_wait::wait);
	// Returning 0 leaves this waiter asleep and keeps it from using up the single exclusive
	// wake-up meant for a waiter on another item.
	if (cwait->work != key)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

bool work_cancel_sync(work_struct *work, bool is_dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = work_try_to_grab_pending(work, is_dwork, &flags);
		if (ret == -ENOENT) {
			// Another task cancels it: wait until that one is done.
			cancel_wait cwait;
			init_waitqueue_func_entry(&cwait.wait, cancel_wait_wake);
			cwait.wait.private_data = get_current();
			cwait.work = work;
			prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
			// Checked again once on the wait queue: if the other canceller finished just before,
			// its wake-up is already past and nothing would end this sleep.
			if (work_is_canceling(work))
				schedule();
			finish_wait(&cancel_waitq, &cwait.wait);
		}
	} while (ret < 0);

	// The mark keeps PENDING set, so queue_work_on returns false even for an item that queues
	// itself, and other cancellers get -ENOENT and wait.
	mark_work_canceling(work);
	local_irq_restore(flags);
	// Grabbing took the item off its queue or timer but does not stop a function that is already
	// running, so that run is waited for.
	flush_work(work);
	work->data = WORK_DATA_INIT;
	// The word must be reset before the wait queue is looked at. In the other order, a new waiter
	// could still see the cancel mark after its wake-up had been skipped.
	smp_mb();
	if (waitqueue_active(&cancel_waitq))
		__wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
	return ret;
}

// ---- Workers ----

int worker_thread(void *arg);

// Creates workers while one is needed; interrupts disabled on entry and
// exit, enabled meanwhile.
void maybe_create_worker(worker_pool *pool)
{
	do {
		local_irq_enable();
		// Creating a thread can block or fail when memory is short; meanwhile this timer calls
		// rescuers to run the stuck items. Counted from here, the calls come after about 2, 27 and
		// 52 ticks.
		mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
		for (;;) {
			if (worker_create(pool) || !need_to_create_worker(pool))
				break;
			schedule_timeout_interruptible(static_cast<long>(CREATE_COOLDOWN));
			if (!need_to_create_worker(pool))
				break;
		}
		// The handler rearms itself, so without this the calls would go on after a worker exists.
		del_timer_sync(&pool->mayday_timer);
		local_irq_disable();
	} while (need_to_create_worker(pool));
}

// True when this worker managed; false when another one does.
bool manage_workers(worker *w)
{
	worker_pool *pool = w->pool;
	// A trylock, so a worker that finds another one managing goes on to the pending items instead
	// of waiting.
	if (!mutex_trylock(&pool->manager_arb))
		return false;
	pool->manager = w;
	maybe_create_worker(pool);
	pool->manager = nullptr;
	mutex_unlock(&pool->manager_arb);
	return true;
}

void process_scheduled_works(worker *w)
{
	while (!list_empty(&w->scheduled))
		worker_process_one_work(w, list_first_entry(&w->scheduled, work_struct, entry));
}

int worker_thread(void *arg)
{
	worker *w = static_cast<worker *>(arg);
	worker_pool *pool = w->pool;
	w->task->flags |= PF_WQ_WORKER;

	for (;;) {
		local_irq_disable();
		if (w->flags & WORKER_DIE) {
			local_irq_enable();
			w->task->flags &= ~PF_WQ_WORKER;
			strlcpy(w->task->comm, "kworker/dying", sizeof(w->task->comm));
			// The id is returned before detaching, because the pool must not be used after
			// worker_detach_from_pool may have signalled its waiter.
			ida_simple_remove(&pool->worker_ida, static_cast<unsigned int>(w->id));
			worker_detach_from_pool(w, pool);
			kfree(w);
			return 0;
		}
		worker_leave_idle(w);

		for (;;) {
			if (!need_more_worker(pool))
				break;
			// No idle worker left: become the manager and make one
			// before running items.
			if (!may_start_working(pool) && manage_workers(w))
				continue;

			// From here the worker counts in nr_running, unless another not-running flag remains,
			// and the scheduler's hooks take part when it blocks or wakes.
			worker_clr_flags(w, WORKER_PREP | WORKER_REBOUND);
			do {
				work_struct *work = list_first_entry(&pool->worklist, work_struct, entry);
				// A lone item runs directly. A chain is first moved whole to the worker's own
				// list, so its barriers run here, right after the item they follow.
				if (!(work->data & WORK_STRUCT_LINKED)) {
					worker_process_one_work(w, work);
					// While the item ran, a flush may have put a barrier on this list, or another
					// worker may have handed over the same item queued again.
					if (!list_empty(&w->scheduled))
						process_scheduled_works(w);
				} else {
					move_linked_works(work, &w->scheduled, &pool->worklist);
					process_scheduled_works(w);
				}
			} while (keep_working(pool));
			worker_set_flags(w, WORKER_PREP);
			break;
		}

		worker_enter_idle(w);
		// Set while interrupts are still off: a wake-up that arrives before schedule() makes the
		// task runnable again and is not lost.
		__set_current_state(TASK_INTERRUPTIBLE);
		local_irq_enable();
		schedule();
	}
}

void pool_idle_timeout(unsigned long data)
{
	worker_pool *pool = reinterpret_cast<worker_pool *>(data);
	local_irq_disable();
	while (too_many_workers(pool)) {
		// The tail has been idle longest. If its time is not up, nobody's is, and the timer is set
		// for the moment it will be.
		worker *w = list_last_entry(&pool->idle_list, worker, entry);
		unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		worker_destroy(w);
	}
	local_irq_enable();
}

void send_mayday(work_struct *work)
{
	pool_workqueue *pwq = get_work_pwq(work);
	workqueue *wq = pwq->wq;
	if (!wq->rescuer)
		return;
	// An empty node means not yet listed, so several stuck items of one pool workqueue cause one
	// entry. The reference keeps it alive until the rescuer has served it.
	if (list_empty(&pwq->mayday_node)) {
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
	}
}

void pool_mayday_timeout(unsigned long data)
{
	worker_pool *pool = reinterpret_cast<worker_pool *>(data);
	unsigned long flags;
	local_irq_save(flags);
	// The need is judged afresh at each expiry, but the timer is rearmed either way; it ends when
	// maybe_create_worker deletes it.
	if (need_to_create_worker(pool)) {
		work_struct *work;
		list_for_each_entry(work, &pool->worklist, entry)
			send_mayday(work);
	}
	local_irq_restore(flags);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// ---- Flushing a workqueue ----

bool workqueue_flush_prep_pwqs(workqueue *wq, int flush_color, int work_color)
{
	// A negative colour skips its half of the work, so one call can start waiting on a colour,
	// change the colour of new items, or do both.
	bool wait = false;
	// The count starts at 1 so that items finishing during the loop cannot bring it to zero before
	// all pool workqueues have been seen; the decrement after the loop removes that extra one.
	if (flush_color >= 0)
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		local_irq_disable();
		if (flush_color >= 0 && pwq->nr_in_flight[flush_color]) {
			pwq->flush_color = flush_color;
			atomic_inc(&wq->nr_pwqs_to_flush);
			wait = true;
		}
		if (work_color >= 0)
			pwq->work_color = work_color;
		local_irq_enable();
	}
	// With nothing in flight this completes the first flusher although wait is false. The cascade
	// in flush_workqueue relies on it to wake a flusher whose colour is already done.
	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

}  // namespace

// ---- Pieces shared with the creation code ----------------------------------------

worker *current_wq_worker()
{
	task_struct *task = get_current();
	// The flag is tested first because only a task that carries it has a worker as its kthread
	// data.
	return task->flags & PF_WQ_WORKER ? static_cast<worker *>(kthread_task_data(task)) : nullptr;
}

worker_pool *get_work_pool(work_struct *work)
{
	u32 data = work->data;
	if (data & WORK_STRUCT_PWQ)
		return reinterpret_cast<pool_workqueue *>(data & ~WORK_STRUCT_FLAG_MASK)->pool;
	u32 pool_id = data >> WORK_OFFQ_POOL_SHIFT;
	if (pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return static_cast<worker_pool *>(idr_find(&worker_pool_idr, static_cast<int>(pool_id)));
}

pool_workqueue *get_work_pwq(work_struct *work)
{
	u32 data = work->data;
	return data & WORK_STRUCT_PWQ ? reinterpret_cast<pool_workqueue *>(data & ~WORK_STRUCT_FLAG_MASK) : nullptr;
}

void get_pwq(pool_workqueue *pwq) { pwq->refcnt++; }

void put_pwq(pool_workqueue *pwq)
{
	// The count is a plain integer, so callers must have interrupts disabled; put_pwq_unlocked is
	// for those that do not.
	if (--pwq->refcnt)
		return;
	// Only unbound pool workqueues are ever released.
	if (pwq->wq->flags & WORKQ_UNBOUND)
		schedule_work(&pwq->unbound_release_work);
}

void put_pwq_unlocked(pool_workqueue *pwq)
{
	if (!pwq)
		return;
	unsigned long flags;
	local_irq_save(flags);
	put_pwq(pwq);
	local_irq_restore(flags);
}

void pwq_activate_first_delayed(pool_workqueue *pwq)
{
	// The list must not be empty; pwq_dec_nr_in_flight checks that before calling.
	pwq_activate_delayed_work(list_first_entry(&pwq->delayed_works, work_struct, entry));
}

worker *first_idle_worker(worker_pool *pool) { return list_first_entry_or_null(&pool->idle_list, worker, entry); }

void pool_wake_up_worker(worker_pool *pool)
{
	if (worker *w = first_idle_worker(pool))
		wake_up_process(w->task);
}

int init_worker_pool(worker_pool *pool)
{
	// A new pool has no CPU, node or number. Workers that attach while POOL_DISASSOCIATED is set
	// get WORKER_UNBOUND.
	pool->cpu = -1;
	pool->node = -1;
	pool->id = -1;
	pool->flags |= POOL_DISASSOCIATED;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (auto &bucket : pool->busy_hash)
		bucket.first = nullptr;
	init_timer_deferrable(&pool->idle_timer);
	pool->idle_timer.function = pool_idle_timeout;
	pool->idle_timer.data = reinterpret_cast<unsigned long>(pool);
	setup_timer(&pool->mayday_timer, pool_mayday_timeout, reinterpret_cast<unsigned long>(pool));
	mutex_init(&pool->manager_arb);
	mutex_init(&pool->attach_mutex);
	INIT_LIST_HEAD(&pool->workers);
	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	atomic_set(&pool->nr_running, 0);
	// The one step that can fail comes last, so even on -ENOMEM the lists, timers and locks are
	// initialised.
	pool->attrs = workqueue_attrs_alloc(GFP_KERNEL);
	return pool->attrs ? 0 : -ENOMEM;
}

int worker_pool_assign_id(worker_pool *pool)
{
	// The upper bound is exclusive, so no pool ever gets WORK_OFFQ_POOL_NONE, the number that
	// get_work_pool reads as no pool.
	int id = idr_alloc(&worker_pool_idr, pool, 0, static_cast<int>(WORK_OFFQ_POOL_NONE), GFP_KERNEL);
	if (id < 0)
		return id;
	pool->id = id;
	return 0;
}

worker *alloc_worker()
{
	worker *w = static_cast<worker *>(kzalloc(sizeof(worker), GFP_KERNEL));
	if (w) {
		INIT_LIST_HEAD(&w->entry);
		INIT_LIST_HEAD(&w->scheduled);
		INIT_LIST_HEAD(&w->node);
		// Not counted as running until it starts on items.
		w->flags = WORKER_PREP;
	}
	return w;
}

worker *worker_create(worker_pool *pool)
{
	worker *w = nullptr;
	int id = ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL);
	if (id < 0)
		goto fail;
	w = alloc_worker();
	if (!w)
		goto fail;
	w->pool = pool;
	w->id = id;

	char id_buf[16];
	// Worker 3 of CPU 0's pool with a negative nice value is named "kworker/0:3H"; worker 1 of
	// pool 4, which has no CPU, is "kworker/u4:1".
	if (pool->cpu >= 0)
		snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
	else
		snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
	w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", id_buf);
	if (IS_ERR(w->task))
		goto fail;
	set_user_nice(w->task, pool->attrs->nice);
	w->task->flags |= PF_NO_SETAFFINITY;

	worker_attach_to_pool(w, pool);
	local_irq_disable();
	pool->nr_workers++;
	// worker_thread starts by leaving the idle state, so the worker must be listed and counted as
	// idle before its first wake-up.
	worker_enter_idle(w);
	wake_up_process(w->task);
	local_irq_enable();
	return w;

fail:
	// Serves each failure above: a negative id was never taken, and kfree accepts the null left by
	// a failed allocation.
	if (id >= 0)
		ida_simple_remove(&pool->worker_ida, static_cast<unsigned int>(id));
	kfree(w);
	return nullptr;
}

// Interrupts disabled. Only an idle worker with nothing scheduled dies.
void worker_destroy(worker *w)
{
	worker_pool *pool = w->pool;
	if (w->current_work || !list_empty(&w->scheduled) || !(w->flags & WORKER_IDLE))
		return;
	// The counts and the list are settled here because the woken thread takes its WORKER_DIE exit
	// before it would reach worker_leave_idle.
	pool->nr_workers--;
	pool->nr_idle--;
	list_del_init(&w->entry);
	w->flags |= WORKER_DIE;
	wake_up_process(w->task);
}

void worker_process_one_work(worker *w, work_struct *work)
{
	pool_workqueue *pwq = get_work_pwq(work);
	worker_pool *pool = w->pool;
	bool cpu_intensive = pwq->wq->flags & WORKQ_CPU_INTENSIVE;

	// Another worker of the pool is still executing this item, so the item and its chain go to
	// that worker's own list, and it runs them after the current call.
	if (worker *collision = find_worker_executing_work(pool, work)) {
		move_linked_works(work, &collision->scheduled, nullptr);
		return;
	}

	hlist_add_head(&w->hentry, &pool->busy_hash[busy_hash_bucket(work)]);
	// The function may free its own item, so whatever is needed after the call is copied
	// beforehand: the function, the pool workqueue and the colour.
	w->current_work = work;
	w->current_func = work->func;
	w->current_pwq = pwq;
	int work_color = get_work_color(work);
	list_del_init(&work->entry);

	// A CPU-intensive item leaves the running count, so the check below can wake another worker
	// for the remaining items.
	if (cpu_intensive)
		worker_set_flags(w, WORKER_CPU_INTENSIVE);
	// Chains execution on for workers that do not count as running.
	if (need_more_worker(pool))
		pool_wake_up_worker(pool);

	// Cleared before the call, so that queueing the item from now on, even from its own function,
	// causes another run. The worker is already in the busy hash, where such a queueing finds it.
	set_work_pool_and_clear_pending(work, pool->id);
	local_irq_enable();

	w->current_func(work);

	// An item must return with no lock or atomic section held. A leak is reported, and the worker
	// carries on.
	if (preempt_count() & ~PREEMPT_ACTIVE) {
		task_struct *task = get_current();
		printk(KERN_ERR "BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n"
				"     last function: %pf\n",
		       task->comm, preempt_count(), task->pid, reinterpret_cast<void *>(w->current_func));
		dump_stack();
	}
	_cond_resched();

	local_irq_disable();
	if (cpu_intensive)
		worker_clr_flags(w, WORKER_CPU_INTENSIVE);
	hlist_del_init(&w->hentry);
	w->current_work = nullptr;
	w->current_func = nullptr;
	w->current_pwq = nullptr;
	w->desc_valid = false;
	// Only now does the item count as finished for flushers. The reference from insert_work has
	// kept pwq valid during the call.
	pwq_dec_nr_in_flight(pwq, work_color);
}

int workqueue_rescuer_thread(void *arg)
{
	worker *rescuer = static_cast<worker *>(arg);
	workqueue *wq = rescuer->rescue_wq;
	list_link *scheduled = &rescuer->scheduled;

	set_user_nice(get_current(), RESCUER_NICE_LEVEL);
	rescuer->task->flags |= PF_WQ_WORKER;

	for (;;) {
		// The state is set before the stop flag and the list are read, so a stop or mayday that
		// comes after its check makes schedule() return. As the flag is read before the list,
		// maydays already listed are served before the thread exits.
		set_current_state(TASK_INTERRUPTIBLE);
		bool should_stop = kthread_should_stop();

		local_irq_disable();
		while (!list_empty(&wq->maydays)) {
			pool_workqueue *pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
			worker_pool *pool = pwq->pool;
			__set_current_state(TASK_RUNNING);
			list_del_init(&pwq->mayday_node);
			// Attaching and detaching take a mutex, which may sleep, so interrupts are enabled
			// around both.
			local_irq_enable();

			worker_attach_to_pool(rescuer, pool);
			local_irq_disable();
			rescuer->pool = pool;
			// Everything of this pool workqueue that is stuck pending.
			for (list_link *pos = pool->worklist.next; pos != &pool->worklist;) {
				work_struct *work = container_of(pos, &work_struct::entry);
				// Only items of the calling pool workqueue are taken. The walk goes on from the
				// item that move_linked_works returns, because work itself is now on another list.
				if (get_work_pwq(work) == pwq) {
					work_struct *next = move_linked_works(work, scheduled, &pool->worklist);
					pos = next ? &next->entry : &pool->worklist;
				} else {
					pos = pos->next;
				}
			}
			if (!list_empty(scheduled)) {
				process_scheduled_works(rescuer);
				// Still short of workers: stay on the list.
				if (need_to_create_worker(pool)) {
					get_pwq(pwq);
					list_move_tail(&pwq->mayday_node, &wq->maydays);
				}
			}
			put_pwq(pwq);
			// Items of other queues may still be pending; they are left to a regular worker.
			if (need_more_worker(pool))
				pool_wake_up_worker(pool);
			rescuer->pool = nullptr;
			local_irq_enable();
			worker_detach_from_pool(rescuer, pool);
			local_irq_disable();
		}
		local_irq_enable();

		if (should_stop) {
			__set_current_state(TASK_RUNNING);
			rescuer->task->flags &= ~PF_WQ_WORKER;
			return 0;
		}
		schedule();
	}
}

// ---- Exported operations ----------------------------------------------------------

bool queue_work_on(int cpu, workqueue *wq, work_struct *work)
{
	unsigned long flags;
	local_irq_save(flags);
	// False means that the item is already pending: the earlier queueing stands and nothing
	// changes.
	bool queued = work_grab_pending_bit(work);
	if (queued)
		workqueue_queue_work(cpu, wq, work);
	local_irq_restore(flags);
	return queued;
}

void delayed_work_timer_fn(unsigned long data)
{
	delayed_work *dwork = reinterpret_cast<delayed_work *>(data);
	// PENDING has been set since the timer was armed, so the item is passed on without grabbing it
	// again.
	workqueue_queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	local_irq_save(flags);
	// An item waiting on its timer is pending too, so a second call does not change the delay;
	// mod_delayed_work_on does.
	bool queued = work_grab_pending_bit(&dwork->work);
	if (queued)
		__queue_delayed_work(cpu, wq, dwork, delay);
	local_irq_restore(flags);
	return queued;
}

bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	int ret;
	do {
		ret = work_try_to_grab_pending(&dwork->work, true, &flags);
	} while (ret == -EAGAIN);
	if (ret >= 0) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		local_irq_restore(flags);
	}
	// True if the item was pending, and also for -ENOENT, when it is being cancelled and no new
	// timer is set. False means it was idle and has now been queued or armed.
	return ret != 0;
}

bool flush_work(work_struct *work)
{
	// The barrier lives on this stack and is linked into a worker's or pool's list, so the
	// function must not return before done is signalled.
	workqueue_barrier barr;
	if (!start_flush_work(work, &barr))
		return false;
	wait_for_completion(&barr.done);
	return true;
}

bool flush_delayed_work(delayed_work *dwork)
{
	local_irq_disable();
	// A delay still running is cut short: the item is queued at once and then waited for like any
	// other.
	if (del_timer_sync(&dwork->timer))
		workqueue_queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_enable();
	return flush_work(&dwork->work);
}

bool cancel_work_sync(work_struct *work) { return work_cancel_sync(work, false); }

bool cancel_delayed_work_sync(delayed_work *dwork) { return work_cancel_sync(&dwork->work, true); }

bool cancel_delayed_work(delayed_work *dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = work_try_to_grab_pending(&dwork->work, true, &flags);
	} while (ret == -EAGAIN);
	if (ret < 0)
		return false;
	// Gives up the item but keeps its pool number, so a run still in progress can be found. Unlike
	// cancel_delayed_work_sync, this does not wait for that run.
	set_work_pool_and_clear_pending(&dwork->work, get_work_pool_id(&dwork->work));
	local_irq_restore(flags);
	return ret;
}

void flush_workqueue(workqueue *wq)
{
	workqueue_flusher self;
	INIT_LIST_HEAD(&self.list);
	self.flush_color = -1;
	init_completion(&self.done);

	mutex_lock(&wq->mutex);
	int next_color = work_next_color(wq->work_color);
	// Colours form a ring from flush_color, the oldest one awaited, to work_color, the one given
	// to new items. If the next colour is flush_color again, none is free.
	if (next_color != wq->flush_color) {
		// With both colours at 2, this flush waits for the items of colour 2 while new ones get 3.
		// A second flush takes 3 and moves work_color to 4.
		self.flush_color = wq->work_color;
		wq->work_color = next_color;
		if (!wq->first_flusher) {
			wq->first_flusher = &self;
			if (!workqueue_flush_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				// Nothing in flight: done.
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				mutex_unlock(&wq->mutex);
				return;
			}
		} else {
			list_add_tail(&self.list, &wq->flusher_queue);
			// A later flusher only changes the colour of new items; its own colour is armed when
			// the cascade reaches it.
			workqueue_flush_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		// The colour space is full: a completing flush gives us one.
		list_add_tail(&self.list, &wq->flusher_overflow);
	}
	mutex_unlock(&wq->mutex);

	wait_for_completion(&self.done);

	// The first flusher cascades to the ones queued behind it.
	if (wq->first_flusher != &self)
		return;
	// Checked again under the mutex, since the test above was made without it and the role may
	// have passed on.
	mutex_lock(&wq->mutex);
	if (wq->first_flusher != &self) {
		mutex_unlock(&wq->mutex);
		return;
	}
	wq->first_flusher = nullptr;

	for (;;) {
		workqueue_flusher *next, *tmp;
		// Flushers promoted from the overflow list share one colour, so all that wait on the
		// finished colour are released together. The queue is in colour order, so the first
		// mismatch ends the search.
		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}
		wq->flush_color = work_next_color(wq->flush_color);

		if (!list_empty(&wq->flusher_overflow)) {
			// The finished colour has freed a place in the ring, so all overflowed flushers now
			// get the current work_color together, and new items get the next one.
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			workqueue_flush_prep_pwqs(wq, -1, wq->work_color);
		}
		if (list_empty(&wq->flusher_queue))
			break;

		next = list_first_entry(&wq->flusher_queue, workqueue_flusher, list);
		list_del_init(&next->list);
		wq->first_flusher = next;
		// If items of this colour are still in flight, the new first flusher is woken by the last
		// of them and continues the cascade itself.
		if (workqueue_flush_prep_pwqs(wq, wq->flush_color, -1))
			break;
		// That colour is done already: cascade on.
		wq->first_flusher = nullptr;
	}
	mutex_unlock(&wq->mutex);
}

void drain_workqueue(workqueue *wq)
{
	mutex_lock(&wq->mutex);
	// Drainers may overlap: the first sets the flag and the last one clears it.
	if (!wq->nr_drainers++)
		wq->flags |= WORKQ_DRAINING;
	mutex_unlock(&wq->mutex);

	unsigned int flush_cnt = 0;
reflush:
	// One flush may not be enough, because the queue's own items can still queue more while it
	// drains; the pass is repeated until nothing is active or delayed.
	flush_workqueue(wq);
	mutex_lock(&wq->mutex);
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		local_irq_disable();
		bool drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
		local_irq_enable();
		if (drained)
			continue;
		// Counts passes that found work left; it warns at 10, then at 100, 200 and so on up to
		// 1000, and is silent after that.
		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			printk(KERN_WARNING "workqueue %s: drain_workqueue() isn't complete after %u tries\n",
			       wq->name, flush_cnt);
		mutex_unlock(&wq->mutex);
		goto reflush;
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~WORKQ_DRAINING;
	mutex_unlock(&wq->mutex);
}

bool workqueue_congested(int, workqueue *wq)
{
	pool_workqueue *pwq = wq->flags & WORKQ_UNBOUND ? wq->numa_pwq_tbl[0] : wq->cpu_pwqs;
	return !list_empty(&pwq->delayed_works);
}

unsigned int work_busy(work_struct *work)
{
	unsigned int ret = 0;
	// The two tests are made at different moments, so the result is a hint that may be outdated on
	// return. Both bits can be set when a running item has been queued again.
	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	unsigned long flags;
	local_irq_save(flags);
	worker_pool *pool = get_work_pool(work);
	if (pool && find_worker_executing_work(pool, work))
		ret |= WORK_BUSY_RUNNING;
	local_irq_restore(flags);
	return ret;
}

int execute_in_process_context(work_func_t fn, execute_work *ew)
{
	// Returns 0 when fn has already run and 1 when it is only queued; in the second case ew must
	// stay valid until fn has run.
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

// ---- The scheduler's hooks --------------------------------------------------------

void workqueue_worker_waking_up(task_struct *task, int)
{
	worker *w = static_cast<worker *>(kthread_task_data(task));
	// Undoes the decrement made in workqueue_worker_sleeping. A worker with a not-running flag is
	// skipped in both hooks, which keeps the count balanced.
	if (!(w->flags & WORKER_NOT_RUNNING))
		atomic_inc(&w->pool->nr_running);
}

task_struct *workqueue_worker_sleeping(task_struct *task, int cpu)
{
	worker *w = static_cast<worker *>(kthread_task_data(task));
	if (w->flags & WORKER_NOT_RUNNING)
		return nullptr;
	worker_pool *pool = w->pool;
	if (cpu != 0 || pool->cpu != 0)
		return nullptr;
	// The last running worker blocks with items pending: another runs.
	if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist)) {
		// Only the task is returned, and the caller has to wake it. The idle worker stays on its
		// list until it runs and leaves the idle state itself.
		if (worker *next = first_idle_worker(pool))
			return next->task;
	}
	return nullptr;
}

// ---- Descriptions -------------------------------------------------------------------

bool workqueue_current_is_rescuer()
{
	worker *w = current_wq_worker();
	return w && w->rescue_wq;
}

void workqueue_set_worker_description(const char *fmt, ...)
{
	worker *w = current_wq_worker();
	if (!w)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(w->desc, sizeof(w->desc), fmt, args);
	va_end(args);
	// Set after the text is written, as workqueue_print_worker_info reads desc only when this is
	// true. It is cleared when the item ends, so a description lasts for one item.
	w->desc_valid = true;
}

void workqueue_print_worker_info(const char *log_level, task_struct *task)
{
	if (!(task->flags & PF_WQ_WORKER))
		return;
	// The task may be anything: every read is fault-safe.
	worker *w = static_cast<worker *>(kthread_probe_data(task));
	work_func_t fn = nullptr;
	pool_workqueue *pwq = nullptr;
	workqueue *wq = nullptr;
	bool desc_valid = false;
	// Zeroed, and later filled to one byte less than their size, so both strings stay terminated
	// whatever is read.
	char name[WQ_NAME_LEN] = {};
	char desc[WORKER_DESC_LEN] = {};
	if (!w)
		return;
	probe_kernel_read(&fn, &w->current_func, sizeof(fn));
	probe_kernel_read(&pwq, &w->current_pwq, sizeof(pwq));
	// Each pointer is followed only if the read before it produced one; a failed read leaves null
	// and the rest is skipped.
	if (pwq)
		probe_kernel_read(&wq, &pwq->wq, sizeof(wq));
	if (wq)
		probe_kernel_read(name, wq->name, sizeof(name) - 1);
	probe_kernel_read(&desc_valid, &w->desc_valid, sizeof(desc_valid));
	if (desc_valid)
		probe_kernel_read(desc, w->desc, sizeof(desc) - 1);

	if (fn || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %pf", log_level, name, reinterpret_cast<void *>(fn));
		if (desc[0])
			printk(KERN_CONT " (%s)", desc);
		printk(KERN_CONT "\n");
	}
}

}  // namespace quarn
