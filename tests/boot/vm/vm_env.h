// What the address-space self-test kernels share: test address spaces
// (created and entered by the running test task), their fork copy, and the
// recording stand-ins of the services other subsystems provide (linked
// with --wrap, see CMakeLists.txt), with the switches the tests turn.
#pragma once

#include "mm.h"
#include "task.h"
#include "../sched/test_tasks.h"

namespace vm_test {

using namespace quarn;

// The capabilities the caller holds (bit n: capability n).
extern u64 capabilities;
// Forced signals, the last one in detail; signal_hook decides what
// delivery means (none: only recorded).
struct forced_signal {
	int signo;
	int code;
	unsigned long addr;
	int count;
};
extern forced_signal last_signal;
extern void (*signal_hook)(int signo, int code, unsigned long addr);

// A fresh empty address space with its own directory (the process code's
// allocation, for tests), and its last user leaving.
mm_struct *mm_create();
void mm_destroy(mm_struct *mm);
// The running task uses mm from now on (its lookup cache emptied, the
// layout chosen, the MMU switched); previous space returned.
mm_struct *mm_enter(mm_struct *mm);
// A copy of the current task's address space as fork makes it: every area
// copied, anonymous ones linked into the reverse map, page tables copied
// copy-on-write, the parent's TLB flushed.
mm_struct *mm_fork_copy(mm_struct *parent);

// The entry for addr in mm (0 when there is no table).
pte_t pte_of(mm_struct *mm, unsigned long addr);
inline unsigned long pfn_of(mm_struct *mm, unsigned long addr) { return pte_pfn(pte_of(mm, addr)); }

// What the start-up would have done before a first program runs (the
// zero page frame, the area cache, the reserves), and the running test
// task's process record.
void vm_setup();
// The running test task gets a process record with resource limits.
void task_give_limits(task_struct *tsk);
void set_rlimit(unsigned int which, u32 value);

}  // namespace vm_test
