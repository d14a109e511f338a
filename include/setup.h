// State the kernel entry leaves for the start routine and the board code.
#pragma once

#include "types.h"

// The boot loader's a0 to a3 as they were at entry. On the RB532 a0 is the
// argument count and a1 the address of the argument vector.
extern "C" unsigned long fw_arg0, fw_arg1, fw_arg2, fw_arg3;

// Kernel stack pointer loaded by an exception entry from user mode.
extern "C" unsigned long current_kernel_sp;

extern "C" {
// The image's first instruction and the kernel entry; boot loader only.
[[noreturn]] void image_start();
[[noreturn]] void boot_entry();
// The start routine, called once by boot_entry on the boot stack.
[[noreturn]] void boot_main_sequence();
}

namespace quarn {

// Stop the processor for good: interrupts off, then a branch to itself.
[[noreturn]] void arch_halt();

}  // namespace quarn
