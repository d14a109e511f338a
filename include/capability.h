// Capability tests.
#pragma once

namespace quarn {

struct task_struct;

constexpr int CAP_SYSLOG = 34;

// Whether the task's objective credentials hold cap, without marking the
// privilege as used.
bool task_holds_capability_noaudit(task_struct *task, int cap);

}  // namespace quarn
