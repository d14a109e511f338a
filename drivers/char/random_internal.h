// The random driver's own records: the three entropy pools, their
// thresholds and waiters, and the operations the input side
// (random_pools.cpp) and the output side (random_output.cpp) share.
//
// A pool's lock is interrupts off: mixing and hashing a pool run with
// interrupts disabled, so that an interrupt's event never sees a pool
// half mixed. Entropy counts change only by compare-and-swap.
#pragma once

#include "random.h"
#include "types.h"
#include "wait.h"
#include "workqueue.h"

namespace quarn {

struct fasync_struct;
struct sysctl_table_entry;

struct entropy_pool_shape {
	u32 bit_shift;	// log2(words) + 5
	u32 words;
	u32 bytes;
	u32 bits;
	int frac_bits;	// words * 256: the count's upper limit in eighths of a bit
	u32 taps[5];
};

struct entropy_pool {
	const entropy_pool_shape *shape;
	u32 *words;
	const char *name;
	entropy_pool *pull_source;
	work_struct push_work;	// unused by the input pool
	u32 last_pulled;	// jiffies of the last time-limited refill
	u16 add_position;	// the word written last; mixing walks downwards
	u16 input_rotation;
	int entropy_count;	// eighths of a bit, 0 to shape->frac_bits
	int entropy_total;	// bits credited since initialisation (input: since its last push)
	unsigned int initialized : 1;
	unsigned int limit : 1;	// output may not exceed the estimate
};

// A source of timed events: the last time and the first and second
// differences seen, which bound the credit of the next event.
struct timer_entropy_state {
	u32 last_time;
	s32 last_delta;
	s32 last_delta2;
	unsigned int no_credit : 1;
};

// The value the tick counter starts from: -300 s at 250 Hz.
constexpr u32 RANDOM_INITIAL_JIFFIES = 0xFFFEDB08;

extern entropy_pool input_pool;
extern entropy_pool blocking_pool;
extern entropy_pool nonblocking_pool;

// Tunables in bits (and seconds), shown in /proc/sys/kernel/random.
extern int read_wakeup_threshold;
extern int write_wakeup_threshold;
extern int urandom_min_reseed_secs;

extern waitqueue_head random_read_waiters;
extern waitqueue_head random_write_waiters;
extern waitqueue_head urandom_init_waiters;
extern fasync_struct *random_fasync_list;

// Mixing: the caller holds the pool's lock, or the _locked form takes it.
void entropy_pool_mix(entropy_pool *pool, const void *bytes, size_t length);
void entropy_pool_mix_locked(entropy_pool *pool, const void *bytes, size_t length);
// Raises the estimate by bits (lowers it for a negative number).
void entropy_pool_credit(entropy_pool *pool, int bits);
// Takes up to wanted bytes of estimate (none below minimum; a limited pool
// keeps reserved bytes): the bytes granted.
size_t entropy_pool_debit(entropy_pool *pool, size_t wanted, int minimum, int reserved);
inline int entropy_pool_bits(const entropy_pool *pool) { return __atomic_load_n(&pool->entropy_count, __ATOMIC_RELAXED) >> 3; }

// Output (random_output.cpp): pushes read_wakeup_threshold / 8 bytes from
// the input pool into the pool of the work item.
void entropy_pool_push_work(work_struct *work);
size_t entropy_pool_extract(entropy_pool *pool, void *buf, size_t nbytes, int minimum, int reserved);
void entropy_pool_transfer(entropy_pool *pool, size_t nbytes);
void entropy_pool_refill(entropy_pool *pool, size_t nbytes);
void entropy_pool_extract_block(entropy_pool *pool, u8 out[10]);

// The "random" directory under the sysctl "kernel" directory.
extern sysctl_table_entry random_sysctl_table[];

// The signal to asynchronous readers of the random devices.
void random_kill_fasync(int band);

}  // namespace quarn
