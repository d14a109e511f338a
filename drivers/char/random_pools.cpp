// The entropy pools and what feeds them: the mixing function, the
// estimate kept in eighths of a bit with its cautious crediting rule and
// its debits, the timed events, the per-processor fast pool of interrupt
// events, device data, hardware-generator bytes, the outside feeder, and
// the boot seeding.
//
// Until the non-blocking pool has been credited more than 128 bits, timed
// and interrupt events feed it directly, so that /dev/urandom and the
// kernel get a seeded generator early; afterwards they feed the input
// pool, which pushes to the two output pools once it holds more than
// write_wakeup_threshold bits.
#include "atomic_rmw.h"
#include "digest.h"
#include "err.h"
#include "init.h"
#include "interrupt.h"
#include "irqflags.h"
#include "jiffies.h"
#include "kthread.h"
#include "nsproxy.h"
#include "prandom.h"
#include "preempt.h"
#include "printk.h"
#include "random_internal.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "thread_info.h"
#include "timekeeping.h"
#include "utsname.h"
#include "vfs.h"

namespace quarn {

namespace {

constexpr entropy_pool_shape shape_128 = {12, 128, 512, 4096, 128 * 256, {104, 76, 51, 25, 1}};
constexpr entropy_pool_shape shape_32 = {10, 32, 128, 1024, 32 * 256, {26, 19, 14, 7, 1}};

// Entry k: the XOR over the set bits b of k of 0xEDB88320 >> (2 - b).
constexpr u32 entropy_twist_table[8] = {0x00000000, 0x3B6E20C8, 0x76DC4190, 0x4DB26158,
					0xEDB88320, 0xD6D6A3E8, 0x9B64C2B0, 0xA00AE278};

u32 input_words[128];
u32 blocking_words[32];
u32 nonblocking_words[32];

constexpr int POLL_IN_BAND = 0x20001;
constexpr int POLL_OUT_BAND = 0x20002;

}  // namespace

entropy_pool input_pool = {
	.shape = &shape_128,
	.words = input_words,
	.name = "input",
	.pull_source = nullptr,
	.push_work = {WORK_DATA_INIT, LIST_HEAD_INIT(input_pool.push_work.entry), nullptr},
	.last_pulled = 0,
	.add_position = 0,
	.input_rotation = 0,
	.entropy_count = 0,
	.entropy_total = 0,
	.initialized = 0,
	.limit = 1,
};

entropy_pool blocking_pool = {
	.shape = &shape_32,
	.words = blocking_words,
	.name = "blocking",
	.pull_source = &input_pool,
	.push_work = {WORK_DATA_INIT, LIST_HEAD_INIT(blocking_pool.push_work.entry), entropy_pool_push_work},
	.last_pulled = 0,
	.add_position = 0,
	.input_rotation = 0,
	.entropy_count = 0,
	.entropy_total = 0,
	.initialized = 0,
	.limit = 1,
};

entropy_pool nonblocking_pool = {
	.shape = &shape_32,
	.words = nonblocking_words,
	.name = "nonblocking",
	.pull_source = &input_pool,
	.push_work = {WORK_DATA_INIT, LIST_HEAD_INIT(nonblocking_pool.push_work.entry), entropy_pool_push_work},
	.last_pulled = 0,
	.add_position = 0,
	.input_rotation = 0,
	.entropy_count = 0,
	.entropy_total = 0,
	.initialized = 0,
	.limit = 0,
};

int read_wakeup_threshold = 64;
int write_wakeup_threshold = 896;
int urandom_min_reseed_secs = 60;

DECLARE_WAIT_QUEUE_HEAD(random_read_waiters);
DECLARE_WAIT_QUEUE_HEAD(random_write_waiters);
DECLARE_WAIT_QUEUE_HEAD(urandom_init_waiters);
fasync_struct *random_fasync_list;

namespace {

// The output pool the input pool pushed to last.
entropy_pool *random_last_pushed = &blocking_pool;

// Input events share one timing history.
timer_entropy_state input_timer_state = {RANDOM_INITIAL_JIFFIES, 0, 0, 0};

// The fast pool of this (the only) processor: interrupt events are
// folded in here cheaply and spilled into a real pool now and then.
struct entropy_fast_pool {
	u32 words[4];
	u32 last_spill;
	u16 register_index;
	u32 event_count;  // a word: its test against 64 needs no narrowing
} fast_pool;

int pool_count(const entropy_pool *pool) { return __atomic_load_n(&pool->entropy_count, __ATOMIC_RELAXED); }

// Timed and interrupt events go where a seeded generator is most wanted.
entropy_pool *random_event_target()
{
	return nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
}

}  // namespace

void random_kill_fasync(int band)
{
	if (random_fasync_list)
		kill_fasync(&random_fasync_list, SIGIO, band);
}

// ---- Mixing --------------------------------------------------------------------------

// Called with the pool's lock held (interrupts off). The position and the
// taps are kept as byte offsets into the words, so that no index needs a
// shift before its load.
void entropy_pool_mix(entropy_pool *pool, const void *bytes, size_t length)
{
	const entropy_pool_shape *shape = pool->shape;
	const u32 mask = (shape->words - 1) * sizeof(u32);
	// In locals: the words written below could be the taps for all the
	// compiler knows, which would read them again for every byte.
	const u32 tap0 = shape->taps[0] * sizeof(u32), tap1 = shape->taps[1] * sizeof(u32),
		  tap2 = shape->taps[2] * sizeof(u32), tap3 = shape->taps[3] * sizeof(u32),
		  tap4 = shape->taps[4] * sizeof(u32);
	char *w = reinterpret_cast<char *>(pool->words);
	auto word_at = [w](u32 offset) -> u32 & { return *reinterpret_cast<u32 *>(w + offset); };
	const s8 *in = static_cast<const s8 *>(bytes);
	u32 rotation = pool->input_rotation & 31;
	u32 i = pool->add_position * sizeof(u32);

	while (length--) {
		// The byte is sign-extended before it is rotated: 0x80 enters
		// as 0xFFFFFF80.
		u32 word = rol32(static_cast<u32>(static_cast<s32>(*in++)), rotation);
		i = (i - sizeof(u32)) & mask;
		word ^= word_at(i);
		word ^= word_at((i + tap0) & mask);
		word ^= word_at((i + tap1) & mask);
		word ^= word_at((i + tap2) & mask);
		word ^= word_at((i + tap3) & mask);
		word ^= word_at((i + tap4) & mask);
		word_at(i) = (word >> 3) ^ entropy_twist_table[word & 7];
		// A full turn moves the rotation further, so successive turns
		// do not line up.
		rotation = (rotation + (i ? 7 : 14)) & 31;
	}
	pool->input_rotation = static_cast<u16>(rotation);
	pool->add_position = static_cast<u16>(i / sizeof(u32));
}

void entropy_pool_mix_locked(entropy_pool *pool, const void *bytes, size_t length)
{
	unsigned long flags;
	local_irq_save(flags);
	entropy_pool_mix(pool, bytes, length);
	local_irq_restore(flags);
}

// ---- The estimate --------------------------------------------------------------------------

namespace {

// The input pool has gained: wake readers once it holds a read's worth,
// and push to an output pool once it is well above the write threshold.
void input_pool_note_credit(int count)
{
	entropy_pool *pool = &input_pool;
	int bits = count >> 3;

	if (bits >= read_wakeup_threshold) {
		wake_up_interruptible(&random_read_waiters);
		random_kill_fasync(POLL_IN_BAND);
	}
	if (bits > write_wakeup_threshold && pool->initialized &&
	    pool->entropy_total >= 2 * read_wakeup_threshold) {
		// Alternate between the output pools, skipping one that is
		// already three quarters full.
		entropy_pool *other = random_last_pushed == &blocking_pool ? &nonblocking_pool : &blocking_pool;
		if (pool_count(other) <= 3 * other->shape->frac_bits / 4)
			random_last_pushed = other;
		if (pool_count(random_last_pushed) <= 3 * random_last_pushed->shape->frac_bits / 4) {
			queue_work(system_wq, &random_last_pushed->push_work);
			pool->entropy_total = 0;
		}
	}
}

}  // namespace

void entropy_pool_credit(entropy_pool *pool, int bits)
{
	if (!bits)
		return;
	const int size = pool->shape->frac_bits;
	const unsigned int shift = pool->shape->bit_shift + 5;
	const int frac = bits * 8;
	int old, count;

	do {
		old = count = pool_count(pool);
		if (frac < 0) {
			count += frac;
		} else {
			// Each step adds three quarters of the share a / size of the
			// room left, so the count only approaches the size; a big
			// credit is taken in steps of at most half the pool.
			int left = frac;
			do {
				int step = left < size / 2 ? left : size / 2;
				count += static_cast<int>((static_cast<u32>(size - count) * static_cast<u32>(step) * 3u) >> shift);
				left -= step;
			} while (count < size - 2 && left);
		}
		if (count < 0) {
			pr_warn("random: negative entropy/overflow: pool %s count %d\n", pool->name, count);
			count = 0;
		} else if (count > size) {
			count = size;
		}
	} while (!rmw_compare_exchange(&pool->entropy_count, &old, count, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));

	pool->entropy_total += bits;
	if (!pool->initialized && pool->entropy_total > 128) {
		pool->initialized = 1;
		pool->entropy_total = 0;
		if (pool == &nonblocking_pool) {
			prandom_reseed_after_pool_ready();
			wake_up_interruptible(&urandom_init_waiters);
			pr_notice("random: %s pool is initialized\n", pool->name);
		}
	}
	if (pool == &input_pool)
		input_pool_note_credit(count);
}

size_t entropy_pool_debit(entropy_pool *pool, size_t wanted, int minimum, int reserved)
{
	int old, count;
	size_t granted;

	do {
		old = count = pool_count(pool);
		granted = wanted;
		if (pool->limit) {
			int have = (count >> 6) - reserved;
			if (have < 0)
				have = 0;
			if (granted > static_cast<size_t>(have))
				granted = static_cast<size_t>(have);
		}
		if (granted < static_cast<size_t>(minimum > 0 ? minimum : 0))
			granted = 0;
		if (count < 0) {
			pr_warn("random: negative entropy count: pool %s count %d\n", pool->name, count);
			count = 0;
		}
		// Up to a full pool of estimate (the unlimited pool grants more
		// than it has and drops to 0).
		u64 taken = static_cast<u64>(granted) * 64;
		count = static_cast<u64>(count) > taken ? count - static_cast<int>(taken) : 0;
	} while (!rmw_compare_exchange(&pool->entropy_count, &old, count, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));

	if (granted && (count >> 3) < write_wakeup_threshold) {
		wake_up_interruptible(&random_write_waiters);
		random_kill_fasync(POLL_OUT_BAND);
	}
	return granted;
}

// ---- Timed events ----------------------------------------------------------------------------

namespace {

u32 magnitude(s32 v) { return v < 0 ? 0u - static_cast<u32>(v) : static_cast<u32>(v); }

// The number of the highest set bit counting from 1; 0 for 0.
int highest_bit(u32 v) { return v ? 32 - __builtin_clz(v) : 0; }

}  // namespace

void random_mix_timer_event(timer_entropy_state *state, unsigned int num)
{
	u32 now = static_cast<u32>(jiffies);
	struct {
		u32 jiffies;
		u32 cycles;
		u32 num;
	} sample = {now, random_cycle_value(), num};
	entropy_pool *target = random_event_target();
	entropy_pool_mix_locked(target, &sample, sizeof(sample));
	if (state->no_credit)
		return;

	// The credit is bounded by how predictable the event's timing is: the
	// smallest of the first, second and third differences of its times.
	s32 delta = static_cast<s32>(now - state->last_time);
	state->last_time = now;
	s32 delta2 = delta - state->last_delta;
	state->last_delta = delta;
	s32 delta3 = delta2 - state->last_delta2;
	state->last_delta2 = delta2;

	u32 m = magnitude(delta);
	if (magnitude(delta2) < m)
		m = magnitude(delta2);
	if (magnitude(delta3) < m)
		m = magnitude(delta3);
	int bits = highest_bit(m >> 1);
	entropy_pool_credit(target, bits < 11 ? bits : 11);
}

timer_entropy_state *random_timer_state_alloc()
{
	auto *state = static_cast<timer_entropy_state *>(kzalloc(sizeof(timer_entropy_state), GFP_KERNEL));
	if (state)
		state->last_time = RANDOM_INITIAL_JIFFIES;
	return state;
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	// Repeats (key autorepeat) carry nothing new. Only the low byte of
	// the last value is kept, and it is compared with the whole value.
	static u8 last_value;
	if (value == last_value)
		return;
	last_value = static_cast<u8>(value);
	random_mix_timer_event(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

// ---- Device data, interrupts, hardware generators ------------------------------------------------

void add_device_randomness(const void *buf, unsigned int nbytes)
{
	u32 t = random_cycle_value() ^ static_cast<u32>(jiffies);
	unsigned long flags;

	local_irq_save(flags);
	entropy_pool_mix(&input_pool, buf, nbytes);
	entropy_pool_mix(&input_pool, &t, sizeof(t));
	local_irq_restore(flags);

	local_irq_save(flags);
	entropy_pool_mix(&nonblocking_pool, buf, nbytes);
	entropy_pool_mix(&nonblocking_pool, &t, sizeof(t));
	local_irq_restore(flags);
}

namespace {

constexpr u32 FRAME_WORDS = sizeof(exception_register_frame) / sizeof(u32);

void fast_mix(u32 *w)
{
	u32 a = w[0], b = w[1], c = w[2], d = w[3];
	for (int round = 0; round < 2; round++) {
		a += b;
		c += d;
		b = rol32(b, 6);
		d = rol32(d, 27);
		d ^= a;
		b ^= c;
		a += b;
		c += d;
		b = rol32(b, 16);
		d = rol32(d, 14);
		d ^= a;
		b ^= c;
	}
	w[0] = a;
	w[1] = b;
	w[2] = c;
	w[3] = d;
}

// Apart from the event's mixing, which then keeps fewer registers.
[[gnu::noinline]] void fast_pool_spill(entropy_fast_pool *fp, u32 now)
{
	entropy_pool *target = random_event_target();
	fp->last_spill = now;
	entropy_pool_mix_locked(target, fp->words, sizeof(fp->words));
	fp->event_count = 0;
	// One bit per spill: interrupts on this board are regular.
	entropy_pool_credit(target, 1);
}

// One interrupt event into the fast pool: its line and cycle value, the
// time, and the place it struck (with a frame, its words stand in for a
// cycle counter that reads 0).
[[gnu::always_inline]] inline void fast_pool_add_event(unsigned int line, const exception_register_frame *frame,
						       u32 pc)
{
	entropy_fast_pool *fp = &fast_pool;
	u32 now = static_cast<u32>(jiffies);
	u32 cycles = random_cycle_value();

	// Without a cycle counter the interrupted registers stand in, one
	// word of the frame per event.
	if (unlikely(!cycles) && frame) {
		if (fp->register_index > FRAME_WORDS - 1)
			fp->register_index = 0;
		cycles = reinterpret_cast<const u32 *>(frame)[fp->register_index++];
	}
	fp->words[0] ^= cycles ^ line;
	fp->words[1] ^= now;
	fp->words[2] ^= pc;
	fast_mix(fp->words);
	fp->event_count++;

	if (likely(fp->event_count < 64 && !time_after(now, fp->last_spill + HZ)))
		return;
	fast_pool_spill(fp, now);
}

// An event without an interrupt frame (a line polled outside hard-interrupt
// context) has the return address into the hook's caller for its place, as
// a call of its own would have it. Apart, so that the usual event keeps
// neither that address nor the frame test across a call.
[[gnu::noinline]] void fast_pool_add_unframed_event(unsigned int line)
{
	fast_pool_add_event(line, nullptr, static_cast<u32>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))));
}

}  // namespace

// Hard-interrupt context, interrupts off. In place in the interrupt
// core's action runner, its only caller, which then keeps one frame.
[[gnu::always_inline]] void random_mix_interrupt_event(unsigned int line, u32)
{
	exception_register_frame *frame = in_irq() ? current_thread_info()->regs : nullptr;
	if (unlikely(!frame)) {
		fast_pool_add_unframed_event(line);
		return;
	}
	fast_pool_add_event(line, frame, frame->cp0_epc);
}

void add_hwgenerator_randomness(const char *buf, size_t count, size_t entropy_bits)
{
	if (!kthread_should_stop())
		wait_event_interruptible(random_write_waiters,
					 kthread_should_stop() || entropy_pool_bits(&input_pool) <= write_wakeup_threshold);
	entropy_pool_mix_locked(&input_pool, buf, count);
	entropy_pool_credit(&input_pool, static_cast<int>(entropy_bits));
}

// ---- The outside feeder ------------------------------------------------------------------------

// Both sides compare the input pool's estimate in bits, the unit of the
// thresholds.
void random_input_words(const u32 *words, unsigned int count, int bits)
{
	entropy_pool_mix_locked(&input_pool, words, static_cast<size_t>(count) * 4);
	entropy_pool_credit(&input_pool, bits);
	int have = entropy_pool_bits(&input_pool);
	pr_notice("crediting %d bits => %d\n", bits, have);
	if (have >= read_wakeup_threshold)
		wake_up_interruptible(&random_read_waiters);
}

int random_input_wait()
{
	if (entropy_pool_bits(&input_pool) >= write_wakeup_threshold)
		wait_event_interruptible(random_write_waiters,
					 entropy_pool_bits(&input_pool) < write_wakeup_threshold);
	int have = entropy_pool_bits(&input_pool);
	int wanted = write_wakeup_threshold - have;
	if (wanted <= 0)
		wanted = read_wakeup_threshold;
	pr_notice("requesting %d bits from input_wait()er %d<%d\n", wanted, have, write_wakeup_threshold);
	return wanted;
}

// ---- Boot seeding ---------------------------------------------------------------------------------

namespace {

// The time of day, one cycle value per word of the pool and the system's
// name; nothing is credited.
void entropy_pool_seed_initial(entropy_pool *pool)
{
	s64 now = ktime_get_with_offset(TK_OFFS_REAL);
	pool->last_pulled = static_cast<u32>(jiffies);
	entropy_pool_mix_locked(pool, &now, sizeof(now));
	for (u32 i = 0; i < pool->shape->bytes; i += sizeof(u32)) {
		u32 cycles = random_cycle_value();
		entropy_pool_mix_locked(pool, &cycles, sizeof(cycles));
	}
	task_struct *task = get_current();
	if (task && task->nsproxy && task->nsproxy->uts_ns)
		entropy_pool_mix_locked(pool, &task->nsproxy->uts_ns->name, sizeof(new_utsname));
}

int random_pools_init()
{
	entropy_pool_seed_initial(&input_pool);
	entropy_pool_seed_initial(&blocking_pool);
	entropy_pool_seed_initial(&nonblocking_pool);
	return 0;
}
early_initcall(random_pools_init);

}  // namespace

}  // namespace quarn
