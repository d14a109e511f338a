// The entropy driver as the rest of the kernel sees it.
#pragma once

#include "types.h"

namespace quarn {

// Fills buf from the non-blocking pool; never sleeps.
void get_random_bytes(void *buf, int nbytes);
// Mixes an interrupt event (line, the or-ed flags of the actions that
// handled it) into the pool; called after every hard interrupt's actions.
void random_mix_interrupt_event(unsigned int line, u32 flags);

// A 32-bit random value from the cheap generator; never blocks.
u32 get_random_int();

// Init thread: fills the 64-byte secret of the random-integer generator.
void random_seed_int_secret();

}  // namespace quarn
