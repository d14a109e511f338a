// The entropy driver as the rest of the kernel sees it.
#pragma once

#include "types.h"

namespace quarn {

// Fills buf from the non-blocking pool; never sleeps.
void get_random_bytes(void *buf, int nbytes);

}  // namespace quarn
