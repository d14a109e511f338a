// Priority-inheriting futexes: the kernel's PI state of a contended word
// (an rt_mutex standing for the user-space lock, owned on behalf of the
// word's owner), FUTEX_LOCK_PI, FUTEX_TRYLOCK_PI and FUTEX_UNLOCK_PI with
// the hand-over to the top waiter, the wait of FUTEX_WAIT_REQUEUE_PI, and
// the PI states an exiting task still owns.
#include "futex_internal.h"

#include "errno.h"
#include "hrtimer.h"
#include "init.h"
#include "irqflags.h"
#include "jhash.h"
#include "ktime.h"
#include "mm.h"
#include "mm_types.h"
#include "mmzone.h"
#include "page.h"
#include "pagemap.h"
#include "pagevec.h"
#include "pid.h"
#include "plist.h"
#include "preempt.h"
#include "printk.h"
#include "ptrace.h"
#include "rcupdate.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "syscalls.h"
#include "task.h"
#include "timekeeping.h"
#include "vfs.h"

namespace quarn {

// ---- PI states ----

int refill_pi_state_cache()
{
	// One spare state is kept per task. It is allocated here, where GFP_KERNEL may sleep, so that
	// attach_to_pi_owner can later take it without a failure path. A spare left from an earlier
	// call is reused.
	task_struct *self = get_current();
	if (self->pi_state_cache)
		return 0;
	auto *state = static_cast<futex_pi_state *>(kzalloc(sizeof(futex_pi_state), GFP_KERNEL));
	if (!state)
		return -ENOMEM;
	INIT_LIST_HEAD(&state->list);
	rt_mutex_init(&state->pi_mutex);
	state->refcount = 1;
	self->pi_state_cache = state;
	return 0;
}

void put_pi_state(futex_pi_state *state)
{
	// Null is accepted. Otherwise one reference goes, and the teardown below runs just for the
	// last one.
	if (!state || --state->refcount)
		return;
	// An owner still set means the state is on that task's list and its rt_mutex is held by proxy.
	// Both must be undone before the memory is reused. After futex_exit_pi_state_list the owner is
	// null and the entry already unlinked.
	if (state->owner) {
		unsigned long flags;
		local_irq_save(flags);
		list_del_init(&state->list);
		local_irq_restore(flags);
		rt_mutex_proxy_unlock(&state->pi_mutex, state->owner);
	}
	task_struct *self = get_current();
	// A task keeps at most one spare. A state that becomes the spare is reset to what
	// refill_pi_state_cache leaves: no owner, one reference, no key.
	if (self->pi_state_cache) {
		kfree(state);
	} else {
		state->owner = nullptr;
		state->refcount = 1;
		state->key = futex_hash_key{};
		self->pi_state_cache = state;
	}
}

namespace {

// Hands the spare over together with its single reference and empties the slot. The result is null
// unless refill_pi_state_cache succeeded beforehand.
futex_pi_state *alloc_pi_state()
{
	task_struct *self = get_current();
	futex_pi_state *state = self->pi_state_cache;
	self->pi_state_cache = nullptr;
	return state;
}

// Moves the state from the old owner's list to the new one's. Interrupts stay off so that the
// owner field and the list change as one step. A null owner means the state is on no list, so
// there is nothing to unlink.
void pi_state_set_owner(futex_pi_state *state, task_struct *owner)
{
	unsigned long flags;
	local_irq_save(flags);
	if (state->owner)
		list_del_init(&state->list);
	state->owner = owner;
	list_add(&state->list, &owner->pi_state_list);
	local_irq_restore(flags);
}

// Checks the user-controlled word against the kernel's state before taking a reference. With
// FUTEX_OWNER_DIED set, TID 0 is accepted whether or not the state still has an owner, but a
// nonzero TID needs an owner with that TID. Without the bit, the owner must exist and match.
int attach_to_pi_state(u32 uval, futex_pi_state *state, futex_pi_state **ps)
{
	int pid = static_cast<int>(uval & FUTEX_TID_MASK);

	if (!state)
		return -EINVAL;
	if (uval & FUTEX_OWNER_DIED) {
		if (!state->owner) {
			if (pid)
				return -EINVAL;
			goto accept;
		}
		if (!pid)
			goto accept;
	} else if (!state->owner) {
		return -EINVAL;
	}
	if (pid != task_pid_vnr(state->owner))
		return -EINVAL;
accept:
	state->refcount++;
	*ps = state;
	return 0;
}

int attach_to_pi_owner(u32 uval, const futex_hash_key *key, futex_pi_state **ps)
{
	int pid = static_cast<int>(uval & FUTEX_TID_MASK);
	if (!pid)
		return -ESRCH;
	// The RCU section keeps the found task valid just until the reference is taken. Each later
	// exit drops that reference.
	rcu_read_lock();
	task_struct *task = find_task_by_vpid(pid);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return -ESRCH;
	if (task->flags & PF_KTHREAD) {
		put_task_struct(task);
		return -EPERM;
	}
	if (task->flags & PF_EXITING) {
		// An exiting task gets no new PI state. Before PF_EXITPIDONE is set the answer is -EAGAIN,
		// which makes futex_lock_pi try again; afterwards it is -ESRCH.
		int ret = (task->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
		put_task_struct(task);
		return ret;
	}
	futex_pi_state *state = alloc_pi_state();
	// The rt_mutex starts out locked on behalf of the task the word names, although that task took
	// the lock in user space. Waiters can then block on it and lend their priority.
	rt_mutex_init_proxy_locked(&state->pi_mutex, task);
	state->key = *key;
	pi_state_set_owner(state, task);
	put_task_struct(task);
	*ps = state;
	return 0;
}

}  // namespace

int lookup_pi_state(u32 uval, futex_hash_bucket *hb, const futex_hash_key *key, futex_pi_state **ps)
{
	futex_queue_entry *top = futex_top_waiter(hb, key);
	if (top)
		return attach_to_pi_state(uval, top->pi_state, ps);
	return attach_to_pi_owner(uval, key, ps);
}

// Takes the word for task if it is free: 1 taken, 0 attached to the
// owner's PI state (the waiters bit is set), or an error.
int futex_lock_pi_atomic(uintptr_t uaddr, futex_hash_bucket *hb, const futex_hash_key *key, futex_pi_state **ps,
			 task_struct *task, bool set_waiters)
{
	u32 uval, curval;
	int tid = task_pid_vnr(task);

	if (get_futex_value_locked(&uval, uaddr))
		return -EFAULT;
	// The word already names this task, so waiting would be waiting for itself.
	if (static_cast<int>(uval & FUTEX_TID_MASK) == tid)
		return -EDEADLK;
	// Queued waiters are looked at before the word's TID, so a word with TID 0 is not grabbed past
	// them. The caller joins their state instead.
	futex_queue_entry *top = futex_top_waiter(hb, key);
	if (top)
		return attach_to_pi_state(uval, top->pi_state, ps);
	if (!(uval & FUTEX_TID_MASK)) {
		// FUTEX_OWNER_DIED survives the takeover so that the new owner can learn of it. For TID
		// 100, a word of 0x40000000 becomes 0x40000064, or 0xC0000064 with set_waiters.
		u32 value = (uval & FUTEX_OWNER_DIED) | static_cast<u32>(tid);
		if (set_waiters)
			value |= FUTEX_WAITERS;
		if (cmpxchg_futex_value_locked(&curval, uaddr, uval, value))
			return -EFAULT;
		return curval == uval ? 1 : -EAGAIN;
	}
	// The waiters bit goes in before the owner is looked up, for example 0x64 to 0x80000064. From
	// then on the owner's user-space release by compare-and-exchange from its plain TID fails and
	// it has to enter the kernel.
	if (cmpxchg_futex_value_locked(&curval, uaddr, uval, uval | FUTEX_WAITERS))
		return -EFAULT;
	if (curval != uval)
		return -EAGAIN;
	return attach_to_pi_owner(uval, key, ps);
}

namespace {

// Makes the word and the PI state name new_owner.
int fixup_pi_state_owner(uintptr_t uaddr, futex_queue_entry *q, task_struct *new_owner)
{
	futex_pi_state *state = q->pi_state;
	task_struct *old_owner = state->owner;
	u32 new_tid = static_cast<u32>(task_pid_vnr(new_owner)) | FUTEX_WAITERS;
	u32 uval, curval;

	// A null owner was left by futex_exit_pi_state_list, so the word must report the death. TID
	// 100 then gives 0xC0000064 instead of 0x80000064.
	if (!old_owner)
		new_tid |= FUTEX_OWNER_DIED;
	for (;;) {
		int ret = get_futex_value_locked(&uval, uaddr);
		while (!ret) {
			ret = cmpxchg_futex_value_locked(&curval, uaddr, uval, (uval & FUTEX_OWNER_DIED) | new_tid);
			if (ret || curval == uval)
				break;
			// The failed exchange returned the current word, so the next try starts from it
			// without another read.
			uval = curval;
		}
		if (!ret)
			break;
		// Bringing the page in may sleep, so other tasks can run meanwhile. The state's owner is
		// therefore compared again before the error or a new round counts.
		ret = fault_in_user_writeable(uaddr);
		// Somebody else fixed the owner while the page came in.
		if (state->owner != old_owner)
			return 0;
		if (ret)
			return ret;
	}
	// The state follows only once the word has been written, so a failed write leaves the old
	// owner in place.
	pi_state_set_owner(state, new_owner);
	return 0;
}

// After the rt_mutex call of a PI lock: an error, 1 owned, 0 not owned.
int fixup_owner(uintptr_t uaddr, futex_queue_entry *q, bool locked)
{
	task_struct *self = get_current();
	futex_pi_state *state = q->pi_state;
	int ret = 0;

	// The rt_mutex is ours, but after an exit or a hand-over that went elsewhere the word and the
	// state may still name another task.
	if (locked) {
		if (state->owner != self)
			ret = fixup_pi_state_owner(uaddr, q, self);
		return ret ? ret : 1;
	}
	if (state->owner == self) {
		// The lock was handed to us after the sleep was cut short.
		if (rt_mutex_trylock(&state->pi_mutex))
			return 1;
		// Another task holds the rt_mutex or is next in line for it, so the word and the state are
		// passed on to that task rather than left naming us.
		task_struct *owner = rt_mutex_owner(&state->pi_mutex);
		if (!owner)
			owner = rt_mutex_next_owner(&state->pi_mutex);
		if (owner)
			ret = fixup_pi_state_owner(uaddr, q, owner);
		return ret;
	}
	if (rt_mutex_owner(&state->pi_mutex) == self)
		printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", ret,
		       reinterpret_cast<void *>(state->pi_mutex.owner), static_cast<void *>(state->owner));
	return 0;
}

// Undoes queue_me and gives back the reference that the attach took for this entry. If it was the
// last, the state becomes the spare again or is freed.
void unqueue_me_pi(futex_queue_entry *q)
{
	unqueue_futex(q);
	put_pi_state(q->pi_state);
	q->pi_state = nullptr;
	q->lock_ptr = nullptr;
}

}  // namespace

// ---- Priority-inheriting locks ----

long futex_lock_pi(uintptr_t uaddr, unsigned int flags, const ktime *time, pi_lock mode)
{
	hrtimer_sleep_record timeout, *to = nullptr;
	futex_queue_entry q{};
	bool shared = flags & FLAGS_SHARED;
	int ret;

	if (refill_pi_state_cache())
		return -ENOMEM;
	if (time) {
		to = &timeout;
		futex_init_timeout(to, time, CLOCK_REALTIME, 0);
	}
	q.bitset = FUTEX_BITSET_MATCH_ANY;
retry:
	ret = get_futex_key(uaddr, shared, &q.key, FUTEX_WRITE);
	if (ret)
		goto out;
retry_private:
	{
		futex_hash_bucket *hb = hash_futex(&q.key);
		// No waiter is announced here, so an uncontended lock carries the bare TID and can be
		// released in user space.
		ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, get_current(), false);
		if (ret) {
			switch (ret) {
			case 1:
				ret = 0;
				goto out_put_key;
			case -EFAULT:
				ret = fault_in_user_writeable(uaddr);
				if (ret)
					goto out_put_key;
				// A private key stays valid across the fault. A shared one is dropped and looked
				// up again, as the mapping behind the address may have changed.
				if (!shared)
					goto retry_private;
				put_futex_key(&q.key);
				goto retry;
			case -EAGAIN:
				// The word changed or its owner is in the middle of exiting. Yielding lets that
				// task get on before everything is tried again.
				put_futex_key(&q.key);
				cond_resched();
				goto retry;
			default:
				goto out_put_key;
			}
		}
		// The entry is queued before the rt_mutex is waited for, so that an unlock finds it as top
		// waiter and other lockers share its PI state.
		queue_me(&q, hb);
		if (mode == pi_lock::try_once)
			ret = rt_mutex_trylock(&q.pi_state->pi_mutex) ? 0 : -EAGAIN;
		else
			ret = rt_mutex_timed_futex_lock(&q.pi_state->pi_mutex, to);
		// Runs after failure as well, since the lock may have been handed over just as the wait
		// ended. A result of 1 then turns a timeout or a signal into success.
		int res = fixup_owner(uaddr, &q, !ret);
		if (res)
			ret = res < 0 ? res : 0;
		// Taking the rt_mutex worked but writing the word failed. It is released so that the
		// remaining waiters are not blocked by a task that reports an error.
		if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == get_current())
			rt_mutex_unlock(&q.pi_state->pi_mutex);
		unqueue_me_pi(&q);
	}
out_put_key:
	put_futex_key(&q.key);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret == -EINTR ? -ERESTARTNOINTR : ret;
}

namespace {

// Hands the lock to the top waiter's task (or the rt_mutex's next owner).
int wake_futex_pi(uintptr_t uaddr, u32 uval, futex_queue_entry *top)
{
	futex_pi_state *state = top->pi_state;
	u32 curval;

	// The word can be written by user space, so its TID alone does not prove ownership; the
	// kernel's own record has to agree.
	if (!state || state->owner != get_current())
		return -EINVAL;
	// A waiter can be on the bucket without waiting on the rt_mutex, when it has not blocked yet
	// or its wait was cut short. The queued entry's task is chosen then.
	task_struct *new_owner = rt_mutex_next_owner(&state->pi_mutex);
	if (!new_owner)
		new_owner = top->task;
	u32 value = FUTEX_WAITERS | static_cast<u32>(task_pid_vnr(new_owner));
	if (cmpxchg_futex_value_locked(&curval, uaddr, uval, value))
		return -EFAULT;
	if (curval != uval)
		return -EINVAL;
	// The new owner is recorded before the rt_mutex is released. A waiter whose sleep ended early
	// can thus see in fixup_owner that the lock was meant for it.
	pi_state_set_owner(state, new_owner);
	rt_mutex_unlock(&state->pi_mutex);
	return 0;
}

}  // namespace

long futex_unlock_pi(uintptr_t uaddr, unsigned int flags)
{
	futex_hash_key key;
	u32 uval, curval;
	int ret;

	// Each round starts from a fresh read of the word and a new key. Only -EFAULT from the locked
	// part leads to another round, after the page has been made writable.
	for (;;) {
		if (get_user(uval, user_ptr<const u32>(uaddr)))
			return -EFAULT;
		if (static_cast<int>(uval & FUTEX_TID_MASK) != current_tid())
			return -EPERM;
		ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, FUTEX_WRITE);
		if (ret)
			return ret;
		futex_queue_entry *top = futex_top_waiter(hash_futex(&key), &key);
		if (top) {
			ret = wake_futex_pi(uaddr, uval, top);
		} else if (cmpxchg_futex_value_locked(&curval, uaddr, uval, 0)) {
			ret = -EFAULT;
		} else {
			ret = curval == uval ? 0 : -EAGAIN;
		}
		put_futex_key(&key);
		if (ret != -EFAULT)
			return ret;
		ret = fault_in_user_writeable(uaddr);
		if (ret)
			return ret;
	}
}

namespace {

// A requeue-PI waiter woken before it was moved: not an error of the
// requeue, but of the wait.
int handle_early_requeue_pi_wakeup(futex_queue_entry *q, futex_hash_key *key2, hrtimer_sleep_record *timeout)
{
	// A key equal to key2 shows that the entry was moved to the second futex, so the wait goes on
	// there. Otherwise the entry is taken off the first bucket, and the cause is sought in order:
	// expired timer, pending signal, plain wakeup.
	if (match_futex(&q->key, key2))
		return 0;
	unqueue_futex(q);
	q->lock_ptr = nullptr;
	if (timeout && !timeout->task)
		return -ETIMEDOUT;
	if (signal_pending(get_current()))
		return -ERESTARTNOINTR;
	return -EAGAIN;
}

}  // namespace

long futex_wait_requeue_pi(uintptr_t uaddr, unsigned int flags, u32 val, const ktime *abs_time, u32 bitset,
			   uintptr_t uaddr2)
{
	task_struct *self = get_current();
	hrtimer_sleep_record timeout, *to = nullptr;
	rt_mutex_waiter rt_waiter;
	futex_hash_key key2;
	futex_queue_entry q{};
	futex_hash_bucket *hb;
	int ret;

	if (uaddr == uaddr2 || !bitset)
		return -EINVAL;
	if (abs_time) {
		to = &timeout;
		futex_init_timeout(to, abs_time, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
				   self->timer_slack_ns);
	}
	rt_mutex_init_waiter(&rt_waiter);
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, FUTEX_WRITE);
	if (ret)
		goto out;
	q.bitset = bitset;
	q.rt_waiter = &rt_waiter;
	// The entry points at key2 and rt_waiter on this stack, so it must be off its bucket before
	// the function returns.
	q.requeue_pi_key = &key2;
	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		goto out_key2;
	// Different addresses can map the same word. With equal keys, handle_early_requeue_pi_wakeup
	// could not tell a moved entry from one still in place.
	if (match_futex(&q.key, &key2)) {
		ret = -EINVAL;
		goto out_put_keys;
	}
	futex_wait_queue_me(hb, &q, to);
	ret = handle_early_requeue_pi_wakeup(&q, &key2, to);
	if (ret)
		goto out_put_keys;

	if (!q.rt_waiter) {
		// The requeue took the lock for us.
		if (q.pi_state && q.pi_state->owner != self)
			ret = fixup_pi_state_owner(uaddr2, &q, self);
		put_pi_state(q.pi_state);
		q.pi_state = nullptr;
		unqueue_futex(&q);
	} else {
		// The entry was moved but the lock not obtained, so the wait on the rt_mutex is completed
		// here and its outcome settled as in futex_lock_pi.
		rt_mutex *pi_mutex = &q.pi_state->pi_mutex;
		ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter);
		int res = fixup_owner(uaddr2, &q, !ret);
		if (res)
			ret = res < 0 ? res : 0;
		if (ret == -EFAULT && rt_mutex_owner(pi_mutex) == self)
			rt_mutex_unlock(pi_mutex);
		unqueue_me_pi(&q);
	}
	// The wait on the first futex is already over, so a signal at this stage is reported as
	// -EAGAIN instead of restarting the whole call.
	if (ret == -EINTR)
		ret = -EAGAIN;
out_put_keys:
	put_futex_key(&q.key);
out_key2:
	put_futex_key(&key2);
out:
	// The timer record lives on this stack, so it must be inactive before returning.
	if (to)
		hrtimer_cancel(&to->timer);
	return ret;
}

void futex_exit_pi_state_list(task_struct *task)
{
	if (!futex_cmpxchg_enabled)
		return;
	unsigned long flags;
	local_irq_save(flags);
	// The list head is read afresh each round, because interrupts are enabled while the rt_mutex
	// is released.
	while (!list_empty(&task->pi_state_list)) {
		futex_pi_state *state = list_entry(task->pi_state_list.next, futex_pi_state, list);
		list_del_init(&state->list);
		// Owner and list link are cleared before the unlock, so the next pi_state_set_owner or
		// put_pi_state does not touch the exiting task's list, and fixup_pi_state_owner marks the
		// word with FUTEX_OWNER_DIED.
		state->owner = nullptr;
		local_irq_restore(flags);
		// The top waiter takes it and finds the owner gone.
		rt_mutex_unlock(&state->pi_mutex);
		local_irq_save(flags);
	}
	local_irq_restore(flags);
}

void futex_pi_state_free(futex_pi_state *state) { kfree(state); }

}  // namespace quarn
