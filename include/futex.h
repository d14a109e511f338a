// Futexes: sleeping and waking on a 32-bit word in user memory, moving
// sleepers between words, and priority-inheriting user locks whose kernel
// side is an rt_mutex; the robust lists a dying thread's locks are
// released through.
#pragma once

#include "list.h"
#include "rtmutex.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct task_struct;

// The owner word of a priority-inheriting or robust lock.
constexpr u32 FUTEX_WAITERS = 0x80000000;
constexpr u32 FUTEX_OWNER_DIED = 0x40000000;
constexpr u32 FUTEX_TID_MASK = 0x3fffffff;

// Commands of sys_futex and the two flags of its operation word.
constexpr int FUTEX_CMD_WAIT = 0;
constexpr int FUTEX_CMD_WAKE = 1;
constexpr int FUTEX_CMD_REQUEUE = 3;
constexpr int FUTEX_CMD_CMP_REQUEUE = 4;
constexpr int FUTEX_CMD_WAKE_OP = 5;
constexpr int FUTEX_CMD_LOCK_PI = 6;
constexpr int FUTEX_CMD_UNLOCK_PI = 7;
constexpr int FUTEX_CMD_TRYLOCK_PI = 8;
constexpr int FUTEX_CMD_WAIT_BITSET = 9;
constexpr int FUTEX_CMD_WAKE_BITSET = 10;
constexpr int FUTEX_CMD_WAIT_REQUEUE_PI = 11;
constexpr int FUTEX_CMD_CMP_REQUEUE_PI = 12;
constexpr int FUTEX_PRIVATE_FLAG = 0x80;
constexpr int FUTEX_CLOCK_REALTIME = 0x100;
constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;

// The user's robust-list head (12 bytes): the first entry (bit 0: a PI
// futex), the offset from an entry to its word, the pending entry.
struct robust_list_head {
	u32 list;
	s32 futex_offset;
	u32 list_op_pending;
};

// Two keys name the same futex when all three words are equal: the page
// address (or file page index), the address space (or inode), and the
// offset in the page with FUTEX_KEY_INODE or FUTEX_KEY_MM_SHARED, which
// say which reference the key holds.
constexpr u32 FUTEX_KEY_INODE = 1;
constexpr u32 FUTEX_KEY_MM_SHARED = 2;
struct futex_hash_key {
	uintptr_t word;
	uintptr_t object;
	u32 offset;
};

// The kernel side of a contended priority-inheriting futex.
struct futex_pi_state {
	list_link list;		// in the owner's pi_state_list
	rt_mutex pi_mutex;
	task_struct *owner;	// none when the owner died
	int refcount;
	futex_hash_key key;
};

// Whether the user-word compare-and-exchange reports faults (probed at
// boot); without it the PI commands and robust lists are refused.
extern bool futex_cmpxchg_enabled;

// The processor's fault-protected user-word operations, for callers with
// page faults disabled and the address checked: 0 or -EFAULT; *current
// gets the word as found.
extern "C" int futex_atomic_cmpxchg_inatomic(u32 *current, uintptr_t uaddr, u32 expected, u32 value);

// The exit hooks of an address space's release.
void futex_exit_robust_list(task_struct *task);
void futex_exit_pi_state_list(task_struct *task);
// A spare PI state left by an exiting task.
void futex_pi_state_free(futex_pi_state *state);

}  // namespace quarn
