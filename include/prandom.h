// Fast, non-cryptographic pseudo-random numbers: L'Ecuyer's four-part
// combined Tausworthe generator (LFSR113, period about 2^113). Anything
// that must be unpredictable uses get_random_bytes instead.
#pragma once

#include "types.h"

namespace quarn {

// Each word has a lower bound below which its component degenerates
// (2, 8, 16, 128); seeding never stores a smaller value.
struct prandom_state {
	u32 s1, s2, s3, s4;
};

u32 prandom_u32_state(prandom_state *state);
void prandom_bytes_state(prandom_state *state, void *buf, size_t len);
u32 prandom_u32();
void prandom_bytes(void *buf, size_t len);
void prandom_seed(u32 entropy);
void prandom_reseed_after_pool_ready();

// A number below ceil, without a division.
inline u32 prandom_u32_max(u32 ceil) { return static_cast<u32>((static_cast<u64>(prandom_u32()) * ceil) >> 32); }

// Boot steps: weak seeding before the entropy pool can deliver, then the
// strong seeding and the periodic reseed timer.
int prandom_early_init();
int prandom_start_reseeding();
// Strong seeding from the entropy pool; with late false it happens once.
void prandom_reseed_all(bool late);
// Ten discarded outputs, due after every seeding.
void prandom_state_warmup(prandom_state *state);
// The reseed timer's function: stirs the state and re-arms itself 40 to
// 79 seconds on.
void prandom_reseed_timer_fn(unsigned long data);

}  // namespace quarn
