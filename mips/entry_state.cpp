// Words that the kernel entry fills before any C++ code runs. They live in
// the zero area: the entry clears that first and stores into them after.
#include "setup.h"

unsigned long fw_arg0, fw_arg1, fw_arg2, fw_arg3;

// Read by the exception entry on every entry from user mode: the boot stack
// pointer until the first context switch, then the running task's block
// top minus 32.
unsigned long current_kernel_sp;
