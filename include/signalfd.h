// signalfd: the reading task's pending signals of a chosen set, taken as
// fixed-size records instead of running handlers.
#pragma once

namespace quarn {

struct sighand_cache;

// The last user of a signal-handler record is gone: pollers of its
// signalfd queue unhook (POLLHUP | POLLFREE).
void signalfd_wake_on_sighand_release(sighand_cache *sighand);

}  // namespace quarn
