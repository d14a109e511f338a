// The block layer and buffer cache as the start-up code sees them.
#pragma once

#include "types.h"

namespace quarn {

// Boot step: the buffer-head cache.
void buffer_head_cache_init();
// Asks for the "%s-iosched" module of the scheduler that "elevator=" names
// when it is not registered.
void elevator_request_default_module();

}  // namespace quarn
