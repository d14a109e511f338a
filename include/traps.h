// The architecture's report routines for traps and oopses.
#pragma once

namespace quarn {

struct task_struct;

// The stack and call trace of task (or of the caller when task is the
// current one), starting at sp, or where the task last ran when sp is null.
void mips_show_stack(task_struct *task, unsigned long *sp);

// Installs the exception handlers and vectors (start routine).
void mips_trap_init();

}  // namespace quarn
