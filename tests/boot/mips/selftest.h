// What the processor layer's test kernels share: checks with a final
// count, the captured kernel log, the stand-in page-fault path, and the
// recording stand-ins (linked with --wrap, see CMakeLists.txt) of the
// services that other subsystems provide.
#pragma once

#include "thread_info.h"
#include "types.h"

namespace quarn {
struct task_struct;
}

namespace mips_selftest {

using quarn::task_struct;
using quarn::u32;

void check(bool ok, const char *name);
void check_eq(unsigned long expected, unsigned long actual, const char *name);
// Adds counts reported by someone else (the user program's summary).
void add_counts(int passed, int failed);
// Prints "N passed, M failed" and restarts the machine.
[[noreturn]] void finish();

// The signals the trap code forced, the last one in detail.
struct forced_signal {
	int signo;
	int code;
	unsigned long addr;
	int count;
};
extern forced_signal last_signal;
// Called with every forced signal (after it was recorded); null: none.
extern void (*signal_hook)(int signo, int code, unsigned long addr);

// Counts of the return-path work calls.
extern int schedule_calls;
extern int notify_resume_calls;

// Puts a test handler into the system-call table's slot for number.
void set_syscall_slot(long number, long (*handler)(long, long, long, long, long, long, long, long));
template <typename F>
void set_syscall_slot(long number, F *handler)
{
	set_syscall_slot(number, reinterpret_cast<long (*)(long, long, long, long, long, long, long, long)>(handler));
}

// Loads the linked-in user program and enters it through the kernel's own
// return path, as exec would leave the first task: user address limit,
// misaligned accesses emulated, its frame at the top of its stack block.
// With as_kernel_thread the way in is a kernel thread's first return
// (mips_ret_from_kernel_thread) whose function returns after the "exec".
[[noreturn]] void enter_user_program(bool as_kernel_thread = false);

// What the kernel-thread start recorded: the previous task handed to
// sched_tail_after_fork, and the argument the thread function got.
extern task_struct *tail_after_fork_prev;
extern unsigned long kernel_thread_arg;

// The test and capture consoles, the reference page directory, the
// vectors with the generated TLB handlers and the real page-fault path
// (the first task has no address space: every fault is unresolvable, and
// a kernel one resumes at its fixup), and the sorted kernel exception
// table.
void install_vectors();

}  // namespace mips_selftest
