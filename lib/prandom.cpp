// The system's one pseudo-random state: seeded weakly at early boot,
// strongly from the entropy pool later, and stirred by a timer every 40 to
// 79 seconds. Callers run in any context without a lock: an interrupt
// between the component updates only perturbs the sequence.
#include "prandom.h"

#include "init.h"
#include "irqflags.h"
#include "jiffies.h"
#include "random.h"
#include "timer.h"

namespace quarn {

namespace {

prandom_state net_rand_state;
bool strong_seeding_done;
wheel_timer seed_timer;

constexpr u32 bound(u32 value, u32 minimum)
{
	return value < minimum ? value + minimum : value;
}

constexpr u32 tausworthe(u32 s, unsigned int a, unsigned int b, u32 mask, unsigned int d)
{
	return ((s & mask) << d) ^ (((s << a) ^ s) >> b);
}

}  // namespace

// Ten discarded outputs bring every component into its recurrence after
// a seeding.
void prandom_state_warmup(prandom_state *state)
{
	for (int i = 0; i < 10; i++)
		prandom_u32_state(state);
}

namespace {

void prandom_store_le32(u8 *p, u32 value)
{
	p[0] = static_cast<u8>(value);
	p[1] = static_cast<u8>(value >> 8);
	p[2] = static_cast<u8>(value >> 16);
	p[3] = static_cast<u8>(value >> 24);
}

}  // namespace

void prandom_reseed_timer_fn(unsigned long)
{
	u32 entropy;

	get_random_bytes(&entropy, sizeof(entropy));
	prandom_seed(entropy);

	unsigned long interval = 40 + ((static_cast<u64>(prandom_u32()) * 40) >> 32);
	mod_timer(&seed_timer, jiffies + msecs_to_jiffies(interval * 1000));
}

u32 prandom_u32_state(prandom_state *state)
{
	state->s1 = tausworthe(state->s1, 6, 13, 0xFFFFFFFEu, 18);
	state->s2 = tausworthe(state->s2, 2, 27, 0xFFFFFFF8u, 2);
	state->s3 = tausworthe(state->s3, 13, 21, 0xFFFFFFF0u, 7);
	state->s4 = tausworthe(state->s4, 3, 12, 0xFFFFFF80u, 13);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

// Whole words go out little-endian at any alignment; a tail of 1 to 3
// bytes takes the low bytes of one more output.
void prandom_bytes_state(prandom_state *state, void *buf, size_t len)
{
	u8 *p = static_cast<u8 *>(buf);

	for (; len >= 4; len -= 4, p += 4)
		prandom_store_le32(p, prandom_u32_state(state));
	if (len) {
		u32 rem = prandom_u32_state(state);
		do {
			*p++ = static_cast<u8>(rem);
			rem >>= 8;
		} while (--len);
	}
}

u32 prandom_u32()
{
	return prandom_u32_state(&net_rand_state);
}

void prandom_bytes(void *buf, size_t len)
{
	prandom_bytes_state(&net_rand_state, buf, len);
}

void prandom_seed(u32 entropy)
{
	prandom_state *state = &net_rand_state;

	state->s1 = bound(state->s1 ^ entropy, 2);
	prandom_state_warmup(state);
}

int prandom_early_init()
{
	prandom_state *state = &net_rand_state;
	u32 weak = static_cast<u32>(jiffies) ^ random_cycle_value();

	state->s1 = bound(69069 * weak, 2);
	state->s2 = bound(69069 * state->s1, 8);
	state->s3 = bound(69069 * state->s2, 16);
	state->s4 = bound(69069 * state->s3, 128);
	prandom_state_warmup(state);
	return 0;
}
early_initcall(prandom_early_init);

// Interrupts stay off so that the latch test and the state update are
// one step for anything that could interleave.
void prandom_reseed_all(bool late)
{
	unsigned long flags;
	local_irq_save(flags);

	if (strong_seeding_done && !late) {
		local_irq_restore(flags);
		return;
	}
	strong_seeding_done = true;

	u32 seeds[4];
	get_random_bytes(seeds, sizeof(seeds));
	net_rand_state.s1 = bound(seeds[0], 2);
	net_rand_state.s2 = bound(seeds[1], 8);
	net_rand_state.s3 = bound(seeds[2], 16);
	net_rand_state.s4 = bound(seeds[3], 128);
	prandom_state_warmup(&net_rand_state);

	local_irq_restore(flags);
}

void prandom_reseed_after_pool_ready()
{
	prandom_reseed_all(true);
}

int prandom_start_reseeding()
{
	prandom_reseed_all(false);

	init_timer(&seed_timer);
	seed_timer.function = prandom_reseed_timer_fn;
	seed_timer.data = 0;
	set_timer_slack(&seed_timer, HZ);
	mod_timer(&seed_timer, jiffies + msecs_to_jiffies(40 * 1000));
	return 0;
}
late_initcall(prandom_start_reseeding);

}  // namespace quarn
