// Shared by the trap, unaligned-access, branch and watch code.
#pragma once

namespace quarn {

// Force signal on the current task with a fault-class record (code and
// fault address).
void force_fault_signal(int signal, int code, unsigned long addr);

}  // namespace quarn

#include "types.h"

extern "C" {
// A word at any alignment through the left/right instruction pair, fault
// protected: 0 or -EFAULT. No address check.
int __get_user_unaligned_4(quarn::u32 *value, quarn::uintptr_t addr);
int __put_user_unaligned_4(quarn::u32 value, quarn::uintptr_t addr);
}
