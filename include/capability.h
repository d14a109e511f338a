// Capability tests.
#pragma once

#include "types.h"

namespace quarn {

struct task_struct;

// A capability set: bits 0-37 in two words, low word first.
struct kernel_cap {
	u32 cap[2];
};

constexpr int CAP_SETPCAP = 8;
constexpr int CAP_SYS_MODULE = 16;

constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_RAWIO = 17;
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

struct mm_struct;

// 0 when pages may be committed for mm (they are then counted), -ENOMEM
// otherwise: the overcommit policy, told whether the caller is an
// administrator.
int cap_vm_commit_check(mm_struct *mm, long pages);
// 0, or -EPERM for an address below the mmap_min_addr floor when the
// caller lacks CAP_SYS_RAWIO.
int cap_check_low_mmap_address(unsigned long addr);

}  // namespace quarn
