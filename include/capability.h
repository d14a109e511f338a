// Capability tests.
#pragma once

namespace quarn {

struct task_struct;

constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr int CAP_SYSLOG = 34;

// Whether the current task holds cap (marks the privilege as used).
bool capable(int cap);

// Whether the task's objective credentials hold cap, without marking the
// privilege as used.
bool task_holds_capability_noaudit(task_struct *task, int cap);

}  // namespace quarn
