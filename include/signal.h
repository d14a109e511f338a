// Signals as the start-up code sees them.
#pragma once

namespace quarn {

// Boot step: the "sigqueue" cache.
void sigqueue_cache_init();

}  // namespace quarn
