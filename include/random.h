// The entropy driver as the rest of the kernel sees it.
#pragma once

#include "types.h"

namespace quarn {

// Fills buf from the non-blocking pool; never sleeps.
void get_random_bytes(void *buf, int nbytes);

// Init thread: fills the 64-byte secret of the random-integer generator.
void random_seed_int_secret();

}  // namespace quarn
