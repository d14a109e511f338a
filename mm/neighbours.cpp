// The services of other subsystems that memory management's error and
// slow paths ask for. Until the task record carries its flags and the
// context bits are kept, every allocation runs as an ordinary task outside
// interrupts.
#include "diagnostics.h"
#include "jiffies.h"
#include "panic.h"
#include "task_state.h"

namespace quarn {

alloc_task_state alloc_task_state_get() { return alloc_task_state{}; }

const char *current_task_comm() { return "swapper"; }

unsigned long mm_jiffies() { return jiffies; }

void mm_dump_stack() { dump_stack(); }

// The module list joins the report once the module loader keeps it.
void mm_print_modules() {}
void mm_taint_bad_page() { add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE); }

}  // namespace quarn

namespace quarn {

// Without workqueues the balance work waits: chunks are made on demand by
// the sleeping allocations and nothing is given back early.
void mm_schedule_percpu_balance() {}

// Until the interrupt core keeps the context bits, the kernel runs no
// interrupt handler that frees vmalloc memory.
bool mm_in_interrupt() { return false; }
void mm_cond_resched() {}
void mm_schedule_vfree_work(void (*)()) {}

}  // namespace quarn
