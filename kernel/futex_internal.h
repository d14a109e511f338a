// What the priority-inheriting futexes (futex_pi.cpp) share with the rest
// of the futex code (futex.cpp): the hash buckets and queue entries, keys
// and their references, the user word's access, queueing and the wait's
// set-up; and the PI operations the dispatch and the requeue call.
#pragma once

#include "futex.h"
#include "hrtimer.h"
#include "plist.h"
#include "sched.h"
#include "task.h"

namespace quarn {

struct rt_mutex_waiter;

// Internal flags of an operation.
constexpr unsigned int FLAGS_SHARED = 1;
constexpr unsigned int FLAGS_CLOCKRT = 2;
constexpr unsigned int FLAGS_HAS_TIMEOUT = 4;

struct futex_hash_bucket {
	atomic_t waiters;	// not used on one processor
	prio_list_head chain;	// of futex_queue_entry, by priority
};

// On the waiting task's stack.
struct futex_queue_entry {
	prio_list_node list;
	task_struct *task;
	futex_hash_bucket *lock_ptr;	// cleared by a waker: the entry was woken
	futex_hash_key key;
	futex_pi_state *pi_state;
	rt_mutex_waiter *rt_waiter;
	futex_hash_key *requeue_pi_key;
	u32 bitset;
};

inline futex_queue_entry *futex_entry_of(list_link *link)
{
	return container_of(container_of(link, &prio_list_node::node_link), &futex_queue_entry::list);
}

// Walks the entries of a bucket in priority order; the current one may be
// unlinked.
#define for_each_futex_entry(q, hb)                                                           \
	for (list_link *q##_at = (hb)->chain.node_list.next, *q##_after = q##_at->next;       \
	     q##_at != &(hb)->chain.node_list && ((q = futex_entry_of(q##_at)), true);        \
	     q##_at = q##_after, q##_after = q##_at->next)

inline int current_tid() { return task_pid_vnr(get_current()); }

// Two keys name the same futex; the bucket a key hashes to.
bool match_futex(const futex_hash_key *a, const futex_hash_key *b);
futex_hash_bucket *hash_futex(const futex_hash_key *key);

// The reference a shared key holds, on the inode or the address space
// its flag bits name (set only with the object).
void take_key_object_ref(futex_hash_key *key);
void drop_key_object_ref(futex_hash_key *key);

// A private or cleared key (neither flag bit) holds no reference: nothing
// to call.
inline bool futex_key_holds_ref(const futex_hash_key *key)
{
	return key->offset & (FUTEX_KEY_INODE | FUTEX_KEY_MM_SHARED);
}

inline void get_futex_key_refs(futex_hash_key *key)
{
	if (futex_key_holds_ref(key))
		take_key_object_ref(key);
}

inline void drop_futex_key_refs(futex_hash_key *key)
{
	if (futex_key_holds_ref(key))
		drop_key_object_ref(key);
}

inline void put_futex_key(futex_hash_key *key)
{
	drop_futex_key_refs(key);
	*key = futex_hash_key{};
}

// What the caller does with the word: a key for reading may come from a
// read-only mapping.
enum futex_access { FUTEX_READ, FUTEX_WRITE };

// The key of the word at uaddr: 0, or an error with the key cleared.
int get_futex_key(uintptr_t uaddr, bool shared, futex_hash_key *key, futex_access access);

// The user word, read and changed with page faults disabled (-EFAULT
// when its page is not in), and its page brought in for writing.
int get_futex_value_locked(u32 *dest, uintptr_t uaddr);
int cmpxchg_futex_value_locked(u32 *current, uintptr_t uaddr, u32 expected, u32 value);
int fault_in_user_writeable(uintptr_t uaddr);

// Queueing: the calling task's entry on hb, an entry off its bucket, and
// the first entry of key on hb.
void queue_me(futex_queue_entry *q, futex_hash_bucket *hb);
void unqueue_futex(futex_queue_entry *q);
futex_queue_entry *futex_top_waiter(futex_hash_bucket *hb, const futex_hash_key *key);

// The wait: its timer, its set-up (the key computed and the word compared:
// 0 with *hb to queue on, or an error with the key dropped) and the sleep.
void futex_init_timeout(hrtimer_sleep_record *to, const ktime *abs_time, int clock_id, u64 slack);
int futex_wait_setup(uintptr_t uaddr, u32 val, unsigned int flags, futex_queue_entry *q, futex_hash_bucket **hb);
void futex_wait_queue_me(futex_hash_bucket *hb, futex_queue_entry *q, hrtimer_sleep_record *timeout);

// --- futex_pi.cpp ---

// FUTEX_LOCK_PI waits for the owner; FUTEX_TRYLOCK_PI tries once.
enum class pi_lock { wait, try_once };

// The calling task's spare PI state, made ahead of the locked part.
int refill_pi_state_cache();
// Drops a reference to a PI state (null: none).
void put_pi_state(futex_pi_state *state);
// The PI state of the word's futex: the top waiter's, or a new one for
// the owner the word names.
int lookup_pi_state(u32 uval, futex_hash_bucket *hb, const futex_hash_key *key, futex_pi_state **ps);
// Takes the word for task if it is free: 1 taken, 0 attached to the
// owner's PI state (the waiters bit is set), or an error.
int futex_lock_pi_atomic(uintptr_t uaddr, futex_hash_bucket *hb, const futex_hash_key *key, futex_pi_state **ps,
			 task_struct *task, bool set_waiters);
long futex_lock_pi(uintptr_t uaddr, unsigned int flags, const ktime *time, pi_lock mode);
long futex_unlock_pi(uintptr_t uaddr, unsigned int flags);
long futex_wait_requeue_pi(uintptr_t uaddr, unsigned int flags, u32 val, const ktime *abs_time, u32 bitset,
			   uintptr_t uaddr2);

}  // namespace quarn
