// Small services of the error paths and a few helpers with no other home:
// stack dumps, the oops console mode, switching off lock debugging, the
// TLB dump, random UUIDs and hardware-address parsing.
#pragma once

#include "types.h"

namespace quarn {

struct task_struct;

// Non-zero while lock debugging runs; cleared once by debug_locks_off.
extern int debug_locks;
// Set by self-tests that provoke lock faults on purpose.
extern int debug_locks_silent;

void dump_stack();
void oops_console_mode_set(int yes);
// 1 when this call switched lock debugging off, else 0.
int debug_locks_off();
// Every TLB entry of the current address space; interrupts off, or
// nothing else touching the TLB.
void tlb_dump_all_entries();

struct uuid_le {
	u8 b[16];
};
struct uuid_be {
	u8 b[16];
};

// Version 4 (random) identifiers; not cryptographically strong.
void uuid_le_gen(uuid_le *out);
void uuid_be_gen(uuid_be *out);

// "xx:xx:xx:xx:xx:xx" into mac[6]; mac is written only on success.
bool mac_pton(const char *s, u8 *mac);

// The system call a task is in, for /proc: its number (-1 when none), up
// to maxargs (at most 6) arguments, its user stack pointer and pc. Another
// task must be off the processor (-EAGAIN otherwise); -EAGAIN also when
// the task has no saved register frame.
int task_syscall_snapshot(task_struct *task, long *number, unsigned long *args, unsigned int maxargs,
			  unsigned long *sp, unsigned long *pc);
int task_syscall_collect(task_struct *task, long *number, unsigned long *args, unsigned int maxargs,
			 unsigned long *sp, unsigned long *pc);

}  // namespace quarn
