// Host stand-ins for the kernel services the containers library calls:
// the tick counter, RCU (callbacks run at once), the page allocator,
// context queries and the sleeping primitives.
#pragma once

#include <cstddef>

namespace fake_kernel {

// Pages handed out by __get_free_pages and not yet freed.
long pages_in_use();
// Net page-fault disabling depth (0 when every disable was undone).
int pagefault_depth();
// Wake-ups delivered through wake_up_process.
int wakeups();

}  // namespace fake_kernel
