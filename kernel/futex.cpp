// Futexes. A waiter sleeps on a queue entry hashed by the key of its user
// word (the address space and page for a private or anonymous word, the
// inode and page index for a file page); wakers find the entries by key.
// The user word is read and changed only with page faults disabled: a
// fault makes the operation bring the page in and start again.
//
// One processor, no kernel preemption: a task keeps the processor from
// checking the user word until it is queued and asleep, so a waker that
// changes the word first cannot be missed; the buckets need no lock.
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

bool futex_cmpxchg_enabled;

namespace {

constexpr unsigned int FUTEX_HASH_SIZE = 256;
// The longest robust list walked at exit.
constexpr int ROBUST_LIST_LIMIT = 2048;

futex_hash_bucket *futex_queues;

}  // namespace

bool match_futex(const futex_hash_key *a, const futex_hash_key *b)
{
	return a && b && a->word == b->word && a->object == b->object && a->offset == b->offset;
}

// lookup3 of the two words, seeded by the offset word (jhash2's result,
// unrolled: every wait and wake computes it).
futex_hash_bucket *hash_futex(const futex_hash_key *key)
{
	u32 a = JHASH_INITVAL + (2 << 2) + key->offset, b = a, c = a;
	a += static_cast<u32>(key->word);
	b += static_cast<u32>(key->object);
	jhash_final(a, b, c);
	return &futex_queues[c & (FUTEX_HASH_SIZE - 1)];
}

// The reference a shared key holds, on the inode or the address space
// its flag bits name (set only with the object).
void take_key_object_ref(futex_hash_key *key)
{
	if (key->offset & FUTEX_KEY_INODE)
		ihold(reinterpret_cast<inode_cache *>(key->object));
	else
		mmgrab(reinterpret_cast<mm_struct *>(key->object));
}

void drop_key_object_ref(futex_hash_key *key)
{
	if (key->offset & FUTEX_KEY_INODE)
		iput(reinterpret_cast<inode_cache *>(key->object));
	else
		mmdrop(reinterpret_cast<mm_struct *>(key->object));
}

// The key of a word in a shared mapping: pins the page only while it is
// computed and keeps a reference on the inode or address space.
int get_shared_futex_key(uintptr_t uaddr, futex_hash_key *key, futex_access access)
{
	mm_struct *mm = get_current()->mm;
	uintptr_t address = uaddr & ~static_cast<uintptr_t>(PAGE_SIZE - 1);
	u32 offset = static_cast<u32>(uaddr & (PAGE_SIZE - 1));

	*key = futex_hash_key{};
	if (uaddr & 3)
		return -EINVAL;
	if (!access_ok(user_ptr<const void>(uaddr), sizeof(u32)))
		return -EFAULT;

	page *pg;
	bool read_only = false;
	int err = get_user_pages_fast(address, 1, 1, &pg);
	if (err == -EFAULT && access == FUTEX_READ) {
		err = get_user_pages_fast(address, 1, 0, &pg);
		read_only = true;
	}
	if (err < 0)
		return err;
	if (err == 0)
		return -EFAULT;
	pg = compound_head(pg);
	lock_page(pg);
	err = 0;
	if (!pg->mapping) {
		err = -EFAULT;
	} else if (page_is_anon(pg)) {
		if (read_only) {
			err = -EFAULT;
		} else {
			*key = {address, reinterpret_cast<uintptr_t>(mm), offset | FUTEX_KEY_MM_SHARED};
			get_futex_key_refs(key);
		}
	} else {
		*key = {pg->index, reinterpret_cast<uintptr_t>(pg->mapping->host), offset | FUTEX_KEY_INODE};
		get_futex_key_refs(key);
	}
	unlock_page(pg);
	put_page(pg);
	return err;
}

// The key of the word at uaddr. A private key is the page address, the
// address space and the offset: no page lookup, no reference.
int get_futex_key(uintptr_t uaddr, bool shared, futex_hash_key *key, futex_access access)
{
	if (shared)
		return get_shared_futex_key(uaddr, key, access);
	if (uaddr & 3) {
		*key = futex_hash_key{};
		return -EINVAL;
	}
	if (!access_ok(user_ptr<const void>(uaddr), sizeof(u32))) {
		*key = futex_hash_key{};
		return -EFAULT;
	}
	*key = {uaddr & ~static_cast<uintptr_t>(PAGE_SIZE - 1), reinterpret_cast<uintptr_t>(get_current()->mm),
		static_cast<u32>(uaddr & (PAGE_SIZE - 1))};
	return 0;
}

// Brings the word's page in for writing.
int fault_in_user_writeable(uintptr_t uaddr)
{
	mm_struct *mm = get_current()->mm;
	if (!mm)
		return -EFAULT;
	down_read(&mm->mmap_lock);
	int ret = user_fault_resolve_for_address(get_current(), mm, uaddr, FAULT_REQ_WRITE);
	up_read(&mm->mmap_lock);
	return ret < 0 ? ret : 0;
}

int get_futex_value_locked(u32 *dest, uintptr_t uaddr)
{
	pagefault_disable();
	int ret = __get_user_4(dest, uaddr);
	pagefault_enable();
	return ret ? -EFAULT : 0;
}

int cmpxchg_futex_value_locked(u32 *current, uintptr_t uaddr, u32 expected, u32 value)
{
	pagefault_disable();
	int ret = futex_atomic_cmpxchg_inatomic(current, uaddr, expected, value);
	pagefault_enable();
	return ret;
}

// ---- Queueing ----

void queue_me(futex_queue_entry *q, futex_hash_bucket *hb)
{
	task_struct *self = get_current();
	// Real-time waiters first, all others in arrival order.
	int prio = self->policy_prio < 100 ? self->policy_prio : 100;
	prio_list_node_init(&q->list, prio);
	prio_list_add(&q->list, &hb->chain);
	q->task = self;
	q->lock_ptr = hb;
}

// 1 if the entry was still queued (nobody woke it), 0 if a waker did.
int unqueue_me(futex_queue_entry *q)
{
	futex_hash_bucket *hb = q->lock_ptr;
	if (!hb)
		return 0;
	prio_list_del(&q->list, &hb->chain);
	q->lock_ptr = nullptr;
	return 1;
}

void unqueue_futex(futex_queue_entry *q)
{
	if (q->lock_ptr && !prio_list_node_empty(&q->list))
		prio_list_del(&q->list, &q->lock_ptr->chain);
}

void wake_futex(futex_queue_entry *q)
{
	task_struct *task = q->task;
	get_task_struct(task);
	unqueue_futex(q);
	// The waiter may return as soon as the pointer is clear.
	__atomic_store_n(&q->lock_ptr, nullptr, __ATOMIC_RELEASE);
	sched_wake_up_state(task, TASK_NORMAL);
	put_task_struct(task);
}

futex_queue_entry *futex_top_waiter(futex_hash_bucket *hb, const futex_hash_key *key)
{
	futex_queue_entry *q;
	for_each_futex_entry(q, hb) {
		if (match_futex(&q->key, key))
			return q;
	}
	return nullptr;
}

// ---- Wait and wake ----

void futex_init_timeout(hrtimer_sleep_record *to, const ktime *abs_time, int clock_id, u64 slack)
{
	hrtimer_init(&to->timer, clock_id, HRTIMER_MODE_ABS);
	hrtimer_init_sleeper(to, get_current());
	hrtimer_set_expires_range_ns(&to->timer, *abs_time, slack);
}

void futex_wait_queue_me(futex_hash_bucket *hb, futex_queue_entry *q, hrtimer_sleep_record *timeout)
{
	set_current_state(TASK_INTERRUPTIBLE);
	queue_me(q, hb);
	if (timeout) {
		hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
		if (!hrtimer_active(&timeout->timer))
			timeout->task = nullptr;
	}
	if (q->lock_ptr && (!timeout || timeout->task))
		schedule();
	__set_current_state(TASK_RUNNING);
}

// The set-up's read of the word faulted, the key held and *hb computed:
// read the word normally (it brings the page in) and try again, from the
// bucket for a private key, from the key for a shared one.
int futex_wait_setup_fault(uintptr_t uaddr, u32 val, unsigned int flags, futex_queue_entry *q,
			   futex_hash_bucket **hb)
{
	u32 uval;
	for (;;) {
		int ret = get_user(uval, user_ptr<const u32>(uaddr));
		if (ret) {
			put_futex_key(&q->key);
			return ret;
		}
		if (flags & FLAGS_SHARED) {
			put_futex_key(&q->key);
			ret = get_futex_key(uaddr, true, &q->key, FUTEX_READ);
			if (ret)
				return ret;
		}
		*hb = hash_futex(&q->key);
		if (!get_futex_value_locked(&uval, uaddr))
			break;
	}
	if (uval != val) {
		put_futex_key(&q->key);
		return -EAGAIN;
	}
	return 0;
}

// Computes the key and compares the word: 0 with *hb to queue on, or an
// error (the key dropped).
int futex_wait_setup(uintptr_t uaddr, u32 val, unsigned int flags, futex_queue_entry *q, futex_hash_bucket **hb)
{
	u32 uval;
	int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, FUTEX_READ);
	if (ret)
		return ret;
	*hb = hash_futex(&q->key);
	if (get_futex_value_locked(&uval, uaddr))
		return futex_wait_setup_fault(uaddr, val, flags, q, hb);
	if (uval != val) {
		put_futex_key(&q->key);
		return -EAGAIN;
	}
	return 0;
}

namespace {

long futex_wait(uintptr_t uaddr, unsigned int flags, u32 val, const ktime *abs_time, u32 bitset);

long futex_wait_restart(restart_block *restart)
{
	ktime t;
	const ktime *tp = nullptr;
	restart->fn = signal_refuse_restart;
	if (restart->futex_flags & FLAGS_HAS_TIMEOUT) {
		t = static_cast<ktime>(restart->expires);
		tp = &t;
	}
	return futex_wait(restart->futex_uaddr, restart->futex_flags, restart->futex_val, tp, restart->futex_bitset);
}

// One wait: the set-up's error, 0 when a waker took the entry off the
// queue, 1 when the task had to take it off itself (the timer fired, a
// signal, or a spurious wake-up); the key is dropped either way.
long futex_wait_queued(uintptr_t uaddr, unsigned int flags, u32 val, hrtimer_sleep_record *to,
		       u32 bitset)
{
	// The key, the list node, the task and the lock pointer are set by
	// the set-up and the queueing.
	futex_queue_entry q;
	futex_hash_bucket *hb;
	q.pi_state = nullptr;
	q.rt_waiter = nullptr;
	q.requeue_pi_key = nullptr;
	q.bitset = bitset;
	long ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		return ret;
	futex_wait_queue_me(hb, &q, to);
	ret = unqueue_me(&q);
	drop_futex_key_refs(&q.key);
	return ret;
}

// A wait with a timeout: the sleeper's timer ends it, and a signal
// restarts it with the same absolute time.
long futex_wait_timed(uintptr_t uaddr, unsigned int flags, u32 val, const ktime *abs_time,
		      u32 bitset)
{
	task_struct *self = get_current();
	hrtimer_sleep_record timeout;
	long ret;

	futex_init_timeout(&timeout, abs_time, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
			   self->timer_slack_ns);
	for (;;) {
		ret = futex_wait_queued(uaddr, flags, val, &timeout, bitset);
		if (ret <= 0)
			break;
		if (!timeout.task) {
			ret = -ETIMEDOUT;
			break;
		}
		// A spurious wake-up: wait again.
		if (!signal_pending(self))
			continue;
		restart_block *restart = &self->restart_block;
		restart->fn = futex_wait_restart;
		restart->futex_uaddr = uaddr;
		restart->futex_val = val;
		restart->expires = static_cast<u64>(*abs_time);
		restart->futex_bitset = bitset;
		restart->futex_flags = flags | FLAGS_HAS_TIMEOUT;
		ret = -ERESTART_RESTARTBLOCK;
		break;
	}
	hrtimer_cancel(&timeout.timer);
	return ret;
}

long futex_wait(uintptr_t uaddr, unsigned int flags, u32 val, const ktime *abs_time, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	if (abs_time)
		return futex_wait_timed(uaddr, flags, val, abs_time, bitset);
	for (;;) {
		long ret = futex_wait_queued(uaddr, flags, val, nullptr, bitset);
		if (ret <= 0)
			return ret;
		// A spurious wake-up: wait again.
		if (signal_pending(get_current()))
			return -ERESTARTSYS;
	}
}

// Wakes up to nr matching waiters of key on hb (at least one).
int wake_matching(futex_hash_bucket *hb, const futex_hash_key *key, int nr, u32 bitset)
{
	futex_queue_entry *q;
	int woken = 0;
	for_each_futex_entry(q, hb) {
		if (!match_futex(&q->key, key))
			continue;
		if (q->pi_state || q->rt_waiter)
			return -EINVAL;
		if (!(q->bitset & bitset))
			continue;
		wake_futex(q);
		if (++woken >= nr)
			break;
	}
	return woken;
}

inline long futex_wake(uintptr_t uaddr, unsigned int flags, int nr, u32 bitset)
{
	futex_hash_key key;
	if (!bitset)
		return -EINVAL;
	int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, FUTEX_READ);
	if (ret)
		return ret;
	futex_hash_bucket *hb = hash_futex(&key);
	ret = prio_list_head_empty(&hb->chain) ? 0 : wake_matching(hb, &key, nr, bitset);
	drop_futex_key_refs(&key);
	return ret;
}

// The wake-op operation on the word at uaddr: -ENOSYS for an unknown
// operation or comparison (checked before the word is touched), -EFAULT,
// or whether the comparison of the old value holds.
int futex_atomic_op_inuser(u32 encoded, uintptr_t uaddr)
{
	u32 op = (encoded >> 28) & 7;
	u32 cmp = (encoded >> 24) & 15;
	s32 oparg = static_cast<s32>(encoded << 8) >> 20;
	s32 cmparg = static_cast<s32>(encoded << 20) >> 20;
	u32 oldval, curval, value;
	int ret;

	if (op > 4 || cmp > 5)
		return -ENOSYS;
	if (encoded & 0x80000000)
		oparg = static_cast<s32>(1u << (oparg & 31));
	pagefault_disable();
	for (;;) {
		ret = __get_user_4(&oldval, uaddr);
		if (ret)
			break;
		u32 arg = static_cast<u32>(oparg);
		switch (op) {
		case 0: value = arg; break;
		case 1: value = oldval + arg; break;
		case 2: value = oldval | arg; break;
		case 3: value = oldval & ~arg; break;
		default: value = oldval ^ arg; break;
		}
		ret = futex_atomic_cmpxchg_inatomic(&curval, uaddr, oldval, value);
		if (ret || curval == oldval)
			break;
	}
	pagefault_enable();
	if (ret)
		return -EFAULT;
	s32 old = static_cast<s32>(oldval);
	switch (cmp) {
	case 0: return old == cmparg;
	case 1: return old != cmparg;
	case 2: return old < cmparg;
	case 3: return old >= cmparg;
	case 4: return old <= cmparg;
	default: return old > cmparg;
	}
}

long futex_wake_op(uintptr_t uaddr1, unsigned int flags, uintptr_t uaddr2, int nr_wake, int nr_wake2, u32 op)
{
	futex_hash_key key1, key2;
	int ret;

	for (;;) {
		ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, FUTEX_READ);
		if (ret)
			return ret;
		ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, FUTEX_WRITE);
		if (ret) {
			put_futex_key(&key1);
			return ret;
		}
		int op_ret;
		for (;;) {
			op_ret = futex_atomic_op_inuser(op, uaddr2);
			if (op_ret != -EFAULT)
				break;
			ret = fault_in_user_writeable(uaddr2);
			if (ret || (flags & FLAGS_SHARED))
				break;
		}
		if (op_ret == -EFAULT) {
			put_futex_key(&key2);
			put_futex_key(&key1);
			if (ret)
				return ret;
			continue;
		}
		if (op_ret < 0) {
			ret = op_ret;
		} else {
			ret = wake_matching(hash_futex(&key1), &key1, nr_wake, FUTEX_BITSET_MATCH_ANY);
			if (ret >= 0 && op_ret > 0) {
				int ret2 = wake_matching(hash_futex(&key2), &key2, nr_wake2, FUTEX_BITSET_MATCH_ANY);
				ret = ret2 < 0 ? ret2 : ret + ret2;
			}
		}
		put_futex_key(&key2);
		put_futex_key(&key1);
		return ret;
	}
}

// ---- Requeue ----

void requeue_futex(futex_queue_entry *q, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_hash_key *key2)
{
	if (hb1 != hb2) {
		prio_list_del(&q->list, &hb1->chain);
		prio_list_add(&q->list, &hb2->chain);
		q->lock_ptr = hb2;
	}
	get_futex_key_refs(key2);
	q->key = *key2;
}

// A requeue-PI waiter that now owns the target: it leaves the queue and
// finds the target key in its entry.
void requeue_pi_wake_futex(futex_queue_entry *q, futex_hash_key *key, futex_hash_bucket *hb)
{
	get_futex_key_refs(key);
	q->key = *key;
	unqueue_futex(q);
	q->rt_waiter = nullptr;
	q->lock_ptr = hb;
	sched_wake_up_state(q->task, TASK_NORMAL);
}

// Tries to take the PI target for the first waiter: its thread id when
// taken, 0 when not, or an error.
int futex_proxy_trylock_atomic(uintptr_t pifutex, futex_hash_bucket *hb1, futex_hash_bucket *hb2,
			       futex_hash_key *key1, futex_hash_key *key2, futex_pi_state **ps, bool set_waiters)
{
	u32 curval;
	if (get_futex_value_locked(&curval, pifutex))
		return -EFAULT;
	futex_queue_entry *top = futex_top_waiter(hb1, key1);
	if (!top)
		return 0;
	if (!match_futex(top->requeue_pi_key, key2))
		return -EINVAL;
	int tid = task_pid_vnr(top->task);
	int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top->task, set_waiters);
	if (ret == 1) {
		requeue_pi_wake_futex(top, key2, hb2);
		return tid;
	}
	return ret;
}

// Where FUTEX_REQUEUE and FUTEX_CMP_REQUEUE move waiters (another plain
// futex), and where FUTEX_CMP_REQUEUE_PI does (a PI futex, which the first
// waiter may take at once).
enum class requeue_to { plain_futex, pi_futex };

long futex_requeue(uintptr_t uaddr1, unsigned int flags, uintptr_t uaddr2, int nr_wake, int nr_requeue,
		   const u32 *cmpval, requeue_to target)
{
	bool requeue_pi = target == requeue_to::pi_futex;
	futex_hash_key key1, key2;
	futex_pi_state *pi_state = nullptr;
	int drop_count = 0, task_count = 0, ret;
	bool shared = flags & FLAGS_SHARED;

	if (requeue_pi) {
		if (uaddr1 == uaddr2)
			return -EINVAL;
		if (refill_pi_state_cache())
			return -ENOMEM;
		if (nr_wake != 1)
			return -EINVAL;
	}
retry:
	ret = get_futex_key(uaddr1, shared, &key1, FUTEX_READ);
	if (ret)
		return ret;
	ret = get_futex_key(uaddr2, shared, &key2, requeue_pi ? FUTEX_WRITE : FUTEX_READ);
	if (ret)
		goto out_put_key1;
	if (requeue_pi && match_futex(&key1, &key2)) {
		ret = -EINVAL;
		goto out_put_keys;
	}
	{
		futex_hash_bucket *hb1 = hash_futex(&key1);
		futex_hash_bucket *hb2 = hash_futex(&key2);
	retry_private:
		if (cmpval) {
			u32 curval;
			if (get_futex_value_locked(&curval, uaddr1)) {
				ret = get_user(curval, user_ptr<const u32>(uaddr1));
				if (ret)
					goto out_put_keys;
				if (!shared)
					goto retry_private;
				put_futex_key(&key2);
				put_futex_key(&key1);
				goto retry;
			}
			if (curval != *cmpval) {
				ret = -EAGAIN;
				goto out_put_keys;
			}
		}
		if (requeue_pi && task_count - nr_wake < nr_requeue) {
			ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue != 0);
			if (ret > 0) {
				drop_count++;
				task_count++;
				ret = lookup_pi_state(static_cast<u32>(ret), hb2, &key2, &pi_state);
			}
			if (ret == -EFAULT || ret == -EAGAIN) {
				// Start again after the page came in, or after the
				// owner had its chance to finish its exit.
				put_pi_state(pi_state);
				pi_state = nullptr;
				while (--drop_count >= 0)
					drop_futex_key_refs(&key1);
				drop_count = 0;
				task_count = 0;
				put_futex_key(&key2);
				put_futex_key(&key1);
				if (ret == -EAGAIN) {
					cond_resched();
					goto retry;
				}
				ret = fault_in_user_writeable(uaddr2);
				if (!ret)
					goto retry;
				return ret;
			}
			if (ret)
				goto out_unlock;
		}

		futex_queue_entry *q;
		for_each_futex_entry(q, hb1) {
			if (task_count - nr_wake >= nr_requeue)
				break;
			if (!match_futex(&q->key, &key1))
				continue;
			if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state) {
				ret = -EINVAL;
				break;
			}
			if (++task_count <= nr_wake && !requeue_pi) {
				wake_futex(q);
				continue;
			}
			if (requeue_pi) {
				if (!match_futex(q->requeue_pi_key, &key2) || !pi_state) {
					ret = -EINVAL;
					break;
				}
				pi_state->refcount++;
				q->pi_state = pi_state;
				ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task);
				if (ret == 1) {
					requeue_pi_wake_futex(q, &key2, hb2);
					drop_count++;
					ret = 0;
					continue;
				}
				if (ret) {
					q->pi_state = nullptr;
					put_pi_state(pi_state);
					break;
				}
			}
			requeue_futex(q, hb1, hb2, &key2);
			drop_count++;
		}
	}
out_unlock:
	put_pi_state(pi_state);
	// The moved entries hold their own references on key 2 now.
	while (--drop_count >= 0)
		drop_futex_key_refs(&key1);
out_put_keys:
	put_futex_key(&key2);
out_put_key1:
	put_futex_key(&key1);
	return ret ? ret : task_count;
}

long do_futex(uintptr_t uaddr, int op, u32 val, const ktime *timeout, uintptr_t uaddr2, u32 val2, u32 val3)
{
	int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
	unsigned int flags = 0;

	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;
	if (op & FUTEX_CLOCK_REALTIME) {
		flags |= FLAGS_CLOCKRT;
		if (cmd != FUTEX_CMD_WAIT_BITSET && cmd != FUTEX_CMD_WAIT_REQUEUE_PI)
			return -ENOSYS;
	}
	switch (cmd) {
	case FUTEX_CMD_LOCK_PI:
	case FUTEX_CMD_UNLOCK_PI:
	case FUTEX_CMD_TRYLOCK_PI:
	case FUTEX_CMD_WAIT_REQUEUE_PI:
	case FUTEX_CMD_CMP_REQUEUE_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
	}
	int nr = static_cast<int>(val), nr2 = static_cast<int>(val2);
	switch (cmd) {
	case FUTEX_CMD_WAIT:
		return futex_wait(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY);
	case FUTEX_CMD_WAIT_BITSET:
		return futex_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_CMD_WAKE:
		return futex_wake(uaddr, flags, nr, FUTEX_BITSET_MATCH_ANY);
	case FUTEX_CMD_WAKE_BITSET:
		return futex_wake(uaddr, flags, nr, val3);
	case FUTEX_CMD_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, nr, nr2, nullptr, requeue_to::plain_futex);
	case FUTEX_CMD_CMP_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, nr, nr2, &val3, requeue_to::plain_futex);
	case FUTEX_CMD_WAKE_OP:
		return futex_wake_op(uaddr, flags, uaddr2, nr, nr2, val3);
	case FUTEX_CMD_LOCK_PI:
		return futex_lock_pi(uaddr, flags, timeout, pi_lock::wait);
	case FUTEX_CMD_UNLOCK_PI:
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_CMD_TRYLOCK_PI:
		return futex_lock_pi(uaddr, flags, nullptr, pi_lock::try_once);
	case FUTEX_CMD_WAIT_REQUEUE_PI:
		return futex_wait_requeue_pi(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY, uaddr2);
	case FUTEX_CMD_CMP_REQUEUE_PI:
		return futex_requeue(uaddr, flags, uaddr2, nr, nr2, &val3, requeue_to::pi_futex);
	}
	return -ENOSYS;
}

// ---- Robust lists ----

// One entry pointer of the list: the address with bit 0 cleared, bit 0
// in *pi.
int fetch_robust_entry(uintptr_t *entry, uintptr_t from, unsigned int *pi)
{
	u32 value;
	if (get_user(value, user_ptr<const u32>(from)))
		return -EFAULT;
	*entry = value & ~1u;
	*pi = value & 1;
	return 0;
}

// The word at uaddr of a lock the dying task holds: the owner-died bit
// (keeping the waiters bit), and one waiter woken for a non-PI lock.
int handle_futex_death(uintptr_t uaddr, task_struct *task, unsigned int pi)
{
	u32 uval, nval;

	// The compare-and-exchange needs an aligned word.
	if (uaddr & 3)
		return -1;
	for (;;) {
		if (get_user(uval, user_ptr<const u32>(uaddr)))
			return -1;
		if (static_cast<int>(uval & FUTEX_TID_MASK) != task_pid_vnr(task))
			return 0;
		u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
		if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
			if (fault_in_user_writeable(uaddr))
				return -1;
			continue;
		}
		if (nval != uval)
			continue;
		if (!pi && (uval & FUTEX_WAITERS))
			futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
		return 0;
	}
}

int futex_init()
{
	unsigned int shift, mask;
	futex_queues = static_cast<futex_hash_bucket *>(boot_hash_table_alloc(
		"futex", sizeof(futex_hash_bucket), FUTEX_HASH_SIZE, 0, 0, &shift, &mask, FUTEX_HASH_SIZE,
		FUTEX_HASH_SIZE));
	for (unsigned int i = 0; i < FUTEX_HASH_SIZE; i++) {
		atomic_set(&futex_queues[i].waiters, 0);
		prio_list_head_init(&futex_queues[i].chain);
	}
	// The fault path works when the exchange on address 0 reports it.
	u32 curval;
	futex_cmpxchg_enabled = cmpxchg_futex_value_locked(&curval, 0, 0, 0) == -EFAULT;
	return 0;
}

device_initcall(futex_init);

}  // namespace

void futex_exit_robust_list(task_struct *task)
{
	if (!futex_cmpxchg_enabled)
		return;
	uintptr_t head = task->robust_list.addr;
	uintptr_t entry, next_entry, pending;
	unsigned int pi, next_pi, pending_pi;
	s32 futex_offset;

	if (fetch_robust_entry(&entry, head + offsetof(robust_list_head, list), &pi))
		return;
	if (get_user(futex_offset, user_ptr<const s32>(head + offsetof(robust_list_head, futex_offset))))
		return;
	if (fetch_robust_entry(&pending, head + offsetof(robust_list_head, list_op_pending), &pending_pi))
		return;
	int limit = ROBUST_LIST_LIMIT;
	while (entry != head) {
		int rc = fetch_robust_entry(&next_entry, entry, &next_pi);
		if (entry != pending && handle_futex_death(entry + static_cast<uintptr_t>(futex_offset), task, pi))
			return;
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		handle_futex_death(pending + static_cast<uintptr_t>(futex_offset), task, pending_pi);
}

namespace {

// Every command but the plain wait without timeout and the plain wake: the
// timeout or count argument, then the dispatch.
long futex_timed_or_other(uintptr_t uaddr, int op, u32 val, user_ptr<const void> utime,
			  uintptr_t uaddr2, u32 val3)
{
	int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
	ktime t, *tp = nullptr;
	u32 val2 = 0;

	if (!utime.is_null() && (cmd == FUTEX_CMD_WAIT || cmd == FUTEX_CMD_LOCK_PI || cmd == FUTEX_CMD_WAIT_BITSET ||
				 cmd == FUTEX_CMD_WAIT_REQUEUE_PI)) {
		timespec ts;
		if (copy_from_user(&ts, utime, sizeof(ts)))
			return -EFAULT;
		if (ts.tv_sec < 0 || static_cast<u32>(ts.tv_nsec) >= static_cast<u32>(NSEC_PER_SEC))
			return -EINVAL;
		t = static_cast<ktime>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec;
		if (cmd == FUTEX_CMD_WAIT)
			t = ktime_add_safe(ktime_get(), t);
		tp = &t;
	}
	if (cmd == FUTEX_CMD_REQUEUE || cmd == FUTEX_CMD_CMP_REQUEUE || cmd == FUTEX_CMD_CMP_REQUEUE_PI ||
	    cmd == FUTEX_CMD_WAKE_OP)
		val2 = static_cast<u32>(utime.addr);
	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

}  // namespace

long sys_futex(user_ptr<u32> uaddr, int op, u32 val, user_ptr<const void> utime, user_ptr<u32> uaddr2, u32 val3)
{
	// The commands of an uncontended lock's slow path read neither a
	// timeout nor the third value.
	unsigned int flags = (op & FUTEX_PRIVATE_FLAG) ? 0 : FLAGS_SHARED;
	switch (op & ~FUTEX_PRIVATE_FLAG) {
	case FUTEX_CMD_WAKE:
		return futex_wake(uaddr.addr, flags, static_cast<int>(val), FUTEX_BITSET_MATCH_ANY);
	case FUTEX_CMD_WAIT:
		if (utime.is_null())
			return futex_wait(uaddr.addr, flags, val, nullptr, FUTEX_BITSET_MATCH_ANY);
		break;
	}
	return futex_timed_or_other(uaddr.addr, op, val, utime, uaddr2.addr, val3);
}

long sys_set_robust_list(user_ptr<robust_list_head> head, size_t len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (len != sizeof(robust_list_head))
		return -EINVAL;
	get_current()->robust_list = head;
	return 0;
}

long sys_get_robust_list(int pid, user_ptr<u32> head_ptr, user_ptr<size_t> len_ptr)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	task_struct *task;
	rcu_read_lock();
	task = pid ? find_task_by_vpid(pid) : get_current();
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return -ESRCH;
	long ret = -EPERM;
	if (ptrace_access_permitted(task, PTRACE_MODE_READ)) {
		u32 head = static_cast<u32>(task->robust_list.addr);
		ret = 0;
		if (put_user(static_cast<size_t>(sizeof(robust_list_head)), len_ptr) || put_user(head, head_ptr))
			ret = -EFAULT;
	}
	put_task_struct(task);
	return ret;
}

}  // namespace quarn
