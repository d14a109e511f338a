#pragma once

namespace quarn {
// The descriptor table the current task locks for.
void lock_fake_set_owner(void *files);
}  // namespace quarn
