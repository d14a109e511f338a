// Ending the current task, as the error paths call it. Task exit provides
// the body.
#pragma once

namespace quarn {

[[noreturn]] void do_exit(long code);

}  // namespace quarn
