// Priority-inheriting locks. A blocked task enqueues a waiter in the lock's
// tree; the lock's top waiter also sits in the owner's tree of waiters, and
// the owner's effective priority is the better of its own and that tree's
// top. When a waiter's priority changes, the chain walk carries the change
// from lock to owner to the lock that owner waits on, and so on.
//
// The walks sleep nowhere but may be interleaved with interrupts: each
// step holds a reference on the task it visits and checks again that the
// chain still has the shape it expects.
#include "atomic_rmw.h"
#include "rtmutex.h"

#include "errno.h"
#include "hrtimer.h"
#include "irqflags.h"
#include "panic.h"
#include "printk.h"
#include "sched.h"
#include "task.h"

namespace quarn {

int max_lock_depth = 1024;

namespace {

// The last limit reported: each value of max_lock_depth is reported once.
int prev_max_lock_depth;

enum chainwalk_mode {
	CHAINWALK_MINIMAL,	// stop as soon as no priority must be propagated
	CHAINWALK_FULL,		// go all the way: deadlock detection
};

inline bool dl_prio_value(int prio) { return prio < 0; }

rt_mutex_waiter *waiter_of(rbtree_node *node) { return container_of(node, &rt_mutex_waiter::tree_entry); }
rt_mutex_waiter *pi_waiter_of(rbtree_node *node) { return container_of(node, &rt_mutex_waiter::pi_tree_entry); }

bool rt_mutex_has_waiters(const rt_mutex *lock) { return !RB_EMPTY_ROOT(&lock->waiters); }

rt_mutex_waiter *rt_mutex_top_waiter(const rt_mutex *lock)
{
	return lock->waiters_leftmost ? waiter_of(lock->waiters_leftmost) : nullptr;
}

bool task_has_pi_waiters(const task_struct *task) { return !RB_EMPTY_ROOT(&task->pi_waiters); }

rt_mutex_waiter *task_top_pi_waiter(const task_struct *task)
{
	return task->pi_waiters_leftmost ? pi_waiter_of(task->pi_waiters_leftmost) : nullptr;
}

rt_mutex *task_blocked_on_lock(const task_struct *task)
{
	return task->pi_blocked_on ? task->pi_blocked_on->lock : nullptr;
}

uintptr_t owner_word(const rt_mutex *lock) { return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED); }

bool owner_cmpxchg(rt_mutex *lock, uintptr_t old, uintptr_t value)
{
	return rmw_compare_exchange(&lock->owner, &old, value, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void mark_rt_mutex_waiters(rt_mutex *lock)
{
	rmw_fetch_or(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

// The has-waiters bit goes once the tree is empty.
void fixup_rt_mutex_waiters(rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		__atomic_store_n(&lock->owner, owner_word(lock) & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

void rt_mutex_set_owner(rt_mutex *lock, task_struct *owner)
{
	uintptr_t value = reinterpret_cast<uintptr_t>(owner);
	if (rt_mutex_has_waiters(lock))
		value |= RT_MUTEX_HAS_WAITERS;
	__atomic_store_n(&lock->owner, value, __ATOMIC_RELAXED);
}

// A before B: a lower priority value, or at equal deadline priorities an
// earlier deadline; otherwise B stays first (arrival order).
bool rt_mutex_waiter_less(const rt_mutex_waiter *a, const rt_mutex_waiter *b)
{
	if (a->prio < b->prio)
		return true;
	if (a->prio == b->prio && dl_prio_value(a->prio))
		return a->task->dl.deadline < b->task->dl.deadline;
	return false;
}

// Inserts by priority into a tree whose nodes are found through node_of.
template <rt_mutex_waiter *(*node_of)(rbtree_node *)>
void waiter_tree_insert(rbtree_root *root, rbtree_node **leftmost, rt_mutex_waiter *waiter, rbtree_node *node)
{
	rbtree_node **link = &root->rb_node;
	rbtree_node *parent = nullptr;
	bool is_leftmost = true;

	while (*link) {
		parent = *link;
		if (rt_mutex_waiter_less(waiter, node_of(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			is_leftmost = false;
		}
	}
	if (is_leftmost)
		*leftmost = node;
	rb_link_node(node, parent, link);
	rb_insert_color(node, root);
}

void waiter_tree_erase(rbtree_root *root, rbtree_node **leftmost, rbtree_node *node)
{
	if (RB_EMPTY_NODE(node))
		return;
	if (*leftmost == node)
		*leftmost = rb_next(node);
	rb_erase(node, root);
	RB_CLEAR_NODE(node);
}

void rt_mutex_enqueue(rt_mutex *lock, rt_mutex_waiter *waiter)
{
	waiter_tree_insert<waiter_of>(&lock->waiters, &lock->waiters_leftmost, waiter, &waiter->tree_entry);
}

void rt_mutex_dequeue(rt_mutex *lock, rt_mutex_waiter *waiter)
{
	waiter_tree_erase(&lock->waiters, &lock->waiters_leftmost, &waiter->tree_entry);
}

void rt_mutex_enqueue_pi(task_struct *task, rt_mutex_waiter *waiter)
{
	waiter_tree_insert<pi_waiter_of>(&task->pi_waiters, &task->pi_waiters_leftmost, waiter,
					 &waiter->pi_tree_entry);
}

void rt_mutex_dequeue_pi(task_struct *task, rt_mutex_waiter *waiter)
{
	waiter_tree_erase(&task->pi_waiters, &task->pi_waiters_leftmost, &waiter->pi_tree_entry);
}

}  // namespace

void rt_mutex_init_waiter(rt_mutex_waiter *waiter)
{
	RB_CLEAR_NODE(&waiter->tree_entry);
	RB_CLEAR_NODE(&waiter->pi_tree_entry);
	waiter->task = nullptr;
	waiter->lock = nullptr;
	waiter->prio = 0;
}

namespace {

// The task's priority from its own policy and its top waiter; handed to
// the scheduler when it differs (always for a deadline priority, whose
// donor may have changed). Interrupts off.
void rt_mutex_adjust_prio_locked(task_struct *task)
{
	int prio = task->policy_prio;
	rt_mutex_waiter *top = task_top_pi_waiter(task);

	if (top && top->prio < prio)
		prio = top->prio;
	if (task->effective_prio != prio || dl_prio_value(prio))
		sched_pi_set_priority(task, prio);
}

// Carries a priority change along the chain that starts at task (held by
// a reference, dropped here), which is blocked on next_lock. With a
// starting waiter the walk stops once orig_lock has lost its owner; top_task
// is the task whose change is carried (the chain meeting it, or orig_lock,
// is a deadlock).
int rt_mutex_adjust_prio_chain(task_struct *task, chainwalk_mode mode, rt_mutex *orig_lock, rt_mutex *next_lock,
			       rt_mutex_waiter *orig_waiter, task_struct *top_task)
{
	rt_mutex_waiter *top_waiter = orig_waiter;
	bool detect = mode == CHAINWALK_FULL;
	bool requeue = true;
	int depth = 0, ret = 0;
	unsigned long flags;

	for (;;) {
		if (++depth > max_lock_depth) {
			if (prev_max_lock_depth != max_lock_depth) {
				prev_max_lock_depth = max_lock_depth;
				printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
				       top_task->comm, task_pid_nr(top_task));
			}
			put_task_struct(task);
			return -EDEADLK;
		}

		local_irq_save(flags);
		rt_mutex_waiter *waiter = task->pi_blocked_on;
		// The chain changed under us: nothing is left to carry.
		if (!waiter)
			goto out_unlock;
		if (orig_waiter && !rt_mutex_owner(orig_lock))
			goto out_unlock;
		if (next_lock != waiter->lock)
			goto out_unlock;
		if (top_waiter) {
			if (!task_has_pi_waiters(task))
				goto out_unlock;
			if (top_waiter != task_top_pi_waiter(task)) {
				if (!detect)
					goto out_unlock;
				requeue = false;
			}
		}
		if (waiter->prio == task->effective_prio) {
			if (!detect)
				goto out_unlock;
			requeue = false;
		}

		rt_mutex *lock = waiter->lock;
		if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
			ret = -EDEADLK;
			goto out_unlock;
		}

		if (!requeue) {
			// Deadlock detection only: follow the owners.
			local_irq_restore(flags);
			put_task_struct(task);
			task = rt_mutex_owner(lock);
			if (!task)
				return 0;
			get_task_struct(task);
			local_irq_save(flags);
			next_lock = task_blocked_on_lock(task);
			top_waiter = rt_mutex_top_waiter(lock);
			local_irq_restore(flags);
			if (!next_lock)
				goto out_put;
			continue;
		}

		rt_mutex_waiter *prerequeue_top = rt_mutex_top_waiter(lock);
		rt_mutex_dequeue(lock, waiter);
		waiter->prio = task->effective_prio;
		rt_mutex_enqueue(lock, waiter);
		local_irq_restore(flags);
		put_task_struct(task);

		// Being handed over: the new top waiter takes it.
		if (!rt_mutex_owner(lock)) {
			if (prerequeue_top != rt_mutex_top_waiter(lock))
				wake_up_process(rt_mutex_top_waiter(lock)->task);
			return 0;
		}

		task = rt_mutex_owner(lock);
		get_task_struct(task);
		local_irq_save(flags);
		if (waiter == rt_mutex_top_waiter(lock)) {
			// Now the top waiter: it boosts the owner.
			rt_mutex_dequeue_pi(task, prerequeue_top);
			rt_mutex_enqueue_pi(task, waiter);
			rt_mutex_adjust_prio_locked(task);
		} else if (prerequeue_top == waiter) {
			// No longer the top waiter: the new one boosts the owner.
			rt_mutex_dequeue_pi(task, waiter);
			waiter = rt_mutex_top_waiter(lock);
			rt_mutex_enqueue_pi(task, waiter);
			rt_mutex_adjust_prio_locked(task);
		}
		next_lock = task_blocked_on_lock(task);
		top_waiter = rt_mutex_top_waiter(lock);
		local_irq_restore(flags);
		if (!next_lock)
			goto out_put;
		if (!detect && waiter != top_waiter)
			goto out_put;
	}

out_unlock:
	local_irq_restore(flags);
out_put:
	put_task_struct(task);
	return ret;
}

// Takes the lock for task if it is free and task may have it: as the top
// waiter, or without a waiter when it outranks every waiter.
bool rt_mutex_try_to_take(rt_mutex *lock, task_struct *task, rt_mutex_waiter *waiter)
{
	unsigned long flags;

	// An unlock that races with us must take the slow path.
	mark_rt_mutex_waiters(lock);
	if (rt_mutex_owner(lock))
		return false;
	if (waiter) {
		if (waiter != rt_mutex_top_waiter(lock))
			return false;
		rt_mutex_dequeue(lock, waiter);
	} else if (rt_mutex_has_waiters(lock)) {
		if (task->effective_prio >= rt_mutex_top_waiter(lock)->prio)
			return false;
	} else {
		goto take;
	}
	local_irq_save(flags);
	task->pi_blocked_on = nullptr;
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
	local_irq_restore(flags);
take:
	rt_mutex_set_owner(lock, task);
	return true;
}

// Queues the waiter for task and boosts the owner; 0, or -EDEADLK.
int task_blocks_on_rt_mutex(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task, chainwalk_mode mode)
{
	task_struct *owner = rt_mutex_owner(lock);
	rt_mutex_waiter *top_waiter = waiter;
	bool chain_walk = false;
	unsigned long flags;

	if (owner == task)
		return -EDEADLK;
	local_irq_save(flags);
	rt_mutex_adjust_prio_locked(task);
	waiter->task = task;
	waiter->lock = lock;
	waiter->prio = task->effective_prio;
	if (rt_mutex_has_waiters(lock))
		top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_enqueue(lock, waiter);
	task->pi_blocked_on = waiter;
	local_irq_restore(flags);
	if (!owner)
		return 0;

	local_irq_save(flags);
	if (waiter == rt_mutex_top_waiter(lock)) {
		rt_mutex_dequeue_pi(owner, top_waiter);
		rt_mutex_enqueue_pi(owner, waiter);
		rt_mutex_adjust_prio_locked(owner);
		if (owner->pi_blocked_on)
			chain_walk = true;
	} else if (mode == CHAINWALK_FULL) {
		chain_walk = true;
	}
	rt_mutex *next_lock = task_blocked_on_lock(owner);
	local_irq_restore(flags);
	if (!chain_walk || !next_lock)
		return 0;
	get_task_struct(owner);
	return rt_mutex_adjust_prio_chain(owner, mode, lock, next_lock, waiter, task);
}

// Takes a waiter that gave up (or failed to block) out of the lock; the
// owner drops the boost it gave.
void remove_waiter(rt_mutex *lock, rt_mutex_waiter *waiter)
{
	bool is_top = waiter == rt_mutex_top_waiter(lock);
	task_struct *owner = rt_mutex_owner(lock);
	unsigned long flags;

	local_irq_save(flags);
	rt_mutex_dequeue(lock, waiter);
	// The waiter's task, not the caller: a proxy waiter belongs to
	// another task.
	if (waiter->task && waiter->task->pi_blocked_on == waiter)
		waiter->task->pi_blocked_on = nullptr;
	local_irq_restore(flags);
	if (!owner || !is_top)
		return;

	local_irq_save(flags);
	rt_mutex_dequeue_pi(owner, waiter);
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
	rt_mutex_adjust_prio_locked(owner);
	rt_mutex *next_lock = task_blocked_on_lock(owner);
	local_irq_restore(flags);
	if (!next_lock)
		return;
	get_task_struct(owner);
	rt_mutex_adjust_prio_chain(owner, CHAINWALK_MINIMAL, lock, next_lock, nullptr, get_current());
}

// Sleeps as the queued waiter until it owns the lock; leaves the task
// running.
int rt_mutex_wait_loop(rt_mutex *lock, long state, hrtimer_sleep_record *timeout, rt_mutex_waiter *waiter)
{
	task_struct *self = get_current();
	int ret = 0;

	for (;;) {
		if (rt_mutex_try_to_take(lock, self, waiter))
			break;
		if (state == TASK_INTERRUPTIBLE) {
			if (timeout && !timeout->task) {
				ret = -ETIMEDOUT;
				break;
			}
			if (signal_pending(self)) {
				ret = -EINTR;
				break;
			}
		}
		schedule();
		set_current_state(state);
	}
	__set_current_state(TASK_RUNNING);
	return ret;
}

int rt_mutex_slowlock(rt_mutex *lock, long state, hrtimer_sleep_record *timeout, chainwalk_mode mode)
{
	task_struct *self = get_current();
	rt_mutex_waiter waiter;

	rt_mutex_init_waiter(&waiter);
	if (rt_mutex_try_to_take(lock, self, nullptr))
		return 0;
	set_current_state(state);
	if (timeout) {
		hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
		if (!hrtimer_active(&timeout->timer))
			timeout->task = nullptr;
	}
	int ret = task_blocks_on_rt_mutex(lock, &waiter, self, mode);
	if (!ret)
		ret = rt_mutex_wait_loop(lock, state, timeout, &waiter);
	if (ret) {
		__set_current_state(TASK_RUNNING);
		if (rt_mutex_has_waiters(lock))
			remove_waiter(lock, &waiter);
	}
	fixup_rt_mutex_waiters(lock);
	if (timeout)
		hrtimer_cancel(&timeout->timer);
	return ret;
}

void rt_mutex_slowunlock(rt_mutex *lock)
{
	task_struct *self = get_current();
	unsigned long flags;

	while (!rt_mutex_has_waiters(lock)) {
		__atomic_store_n(&lock->owner, owner_word(lock) & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
		if (owner_cmpxchg(lock, reinterpret_cast<uintptr_t>(self), 0))
			return;
	}
	local_irq_save(flags);
	rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue_pi(self, waiter);
	// Nobody owns it until the top waiter takes it; it stays queued.
	__atomic_store_n(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELEASE);
	local_irq_restore(flags);
	wake_up_process(waiter->task);

	local_irq_save(flags);
	rt_mutex_adjust_prio_locked(self);
	local_irq_restore(flags);
}

bool rt_mutex_fast_lock(rt_mutex *lock)
{
	return owner_cmpxchg(lock, 0, reinterpret_cast<uintptr_t>(get_current()));
}

}  // namespace

task_struct *rt_mutex_owner(const rt_mutex *lock)
{
	return reinterpret_cast<task_struct *>(owner_word(lock) & ~RT_MUTEX_HAS_WAITERS);
}

void __rt_mutex_init(rt_mutex *lock, const char *)
{
	lock->waiters = RB_ROOT;
	lock->waiters_leftmost = nullptr;
	lock->owner = 0;
}

void rt_mutex_destroy(rt_mutex *) {}

void rt_mutex_lock(rt_mutex *lock)
{
	if (rt_mutex_fast_lock(lock))
		return;
	if (rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, CHAINWALK_MINIMAL) == 0)
		return;
	// A deadlock (or a chain past max_lock_depth) cannot be handed back:
	// the caller would go on without the lock. It cannot occur with a
	// correct caller; the task sleeps for good (a fuzz build says where
	// and stops, so that the fuzzer counts it).
#ifdef QUARN_FUZZ_BUILD
	panic("BUG: rt_mutex_lock: deadlock on %p, task %s (%d)\n", static_cast<void *>(lock), get_current()->comm,
	      task_pid_nr(get_current()));
#endif
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}
}

int rt_mutex_lock_interruptible(rt_mutex *lock)
{
	if (rt_mutex_fast_lock(lock))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, nullptr, CHAINWALK_MINIMAL);
}

int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleep_record *timeout)
{
	if (rt_mutex_fast_lock(lock))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, CHAINWALK_MINIMAL);
}

int rt_mutex_timed_futex_lock(rt_mutex *lock, hrtimer_sleep_record *timeout)
{
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, CHAINWALK_FULL);
}

int rt_mutex_trylock(rt_mutex *lock)
{
	if (rt_mutex_fast_lock(lock))
		return 1;
	if (rt_mutex_owner(lock))
		return 0;
	bool taken = rt_mutex_try_to_take(lock, get_current(), nullptr);
	fixup_rt_mutex_waiters(lock);
	return taken;
}

void rt_mutex_unlock(rt_mutex *lock)
{
	if (owner_cmpxchg(lock, reinterpret_cast<uintptr_t>(get_current()), 0))
		return;
	rt_mutex_slowunlock(lock);
}

void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *owner)
{
	__rt_mutex_init(lock, nullptr);
	rt_mutex_set_owner(lock, owner);
}

void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *)
{
	rt_mutex_set_owner(lock, nullptr);
}

int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task)
{
	if (rt_mutex_try_to_take(lock, task, nullptr))
		return 1;
	int ret = task_blocks_on_rt_mutex(lock, waiter, task, CHAINWALK_FULL);
	// A deadlock seen while the lock lost its owner meanwhile: the waiter
	// stays queued and its task sorts it out when it runs.
	if (ret && !rt_mutex_owner(lock))
		ret = 0;
	if (ret)
		remove_waiter(lock, waiter);
	return ret;
}

int rt_mutex_finish_proxy_lock(rt_mutex *lock, hrtimer_sleep_record *timeout, rt_mutex_waiter *waiter)
{
	set_current_state(TASK_INTERRUPTIBLE);
	int ret = rt_mutex_wait_loop(lock, TASK_INTERRUPTIBLE, timeout, waiter);
	if (ret)
		remove_waiter(lock, waiter);
	fixup_rt_mutex_waiters(lock);
	return ret;
}

task_struct *rt_mutex_next_owner(rt_mutex *lock)
{
	rt_mutex_waiter *top = rt_mutex_top_waiter(lock);
	return top ? top->task : nullptr;
}

int rt_mutex_get_effective_prio(task_struct *task, int prio)
{
	rt_mutex_waiter *top = task_top_pi_waiter(task);

	if (!top)
		return prio;
	return top->task->effective_prio < prio ? top->task->effective_prio : prio;
}

task_struct *rt_mutex_get_top_task(task_struct *task)
{
	rt_mutex_waiter *top = task_top_pi_waiter(task);
	return top ? top->task : nullptr;
}

void rt_mutex_adjust_pi(task_struct *task)
{
	unsigned long flags;

	local_irq_save(flags);
	rt_mutex_waiter *waiter = task->pi_blocked_on;
	if (!waiter || (waiter->prio == task->effective_prio && !dl_prio_value(task->effective_prio))) {
		local_irq_restore(flags);
		return;
	}
	rt_mutex *next_lock = waiter->lock;
	local_irq_restore(flags);
	get_task_struct(task);
	rt_mutex_adjust_prio_chain(task, CHAINWALK_MINIMAL, nullptr, next_lock, nullptr, task);
}

}  // namespace quarn
