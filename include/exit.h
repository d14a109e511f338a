// Ending tasks and collecting them: exit, group exit, reaping and the
// orphaned-process-group tests.
#pragma once

#include "uaccess.h"
#include "types.h"

// A host test may have read the host C library's wait macros first.
#ifdef QUARN_HOST_TEST
#undef WNOHANG
#undef WUNTRACED
#undef WSTOPPED
#undef WEXITED
#undef WCONTINUED
#undef WNOWAIT
#undef __WNOTHREAD
#undef __WALL
#undef __WCLONE
#endif

namespace quarn {

struct task_struct;
struct completion;
struct pid;

// Ends the current task with the wait status code; never returns.
[[noreturn]] void do_exit(long code);
[[noreturn]] void complete_and_exit(completion *comp, long code);
// Kills every thread of the current process with one code, then exits.
[[noreturn]] void exit_thread_group(int code);

// Unlinks and frees a reaped task (and its leader when the leader's
// parent does not wait for it).
void exit_release_dead_task(task_struct *task);

// Wakes the waiters of the parent's child-exit queue that the child
// matches.
void exit_wake_parent_waiters(task_struct *child, task_struct *parent);

// Orphaned process groups: a group is orphaned when no member has a
// parent in another group of the same session.
bool pgrp_current_is_orphaned();
bool pgrp_will_become_orphaned(pid *pgrp, task_struct *ignored);

// Wait option bits.
constexpr int WNOHANG = 0x1;
constexpr int WUNTRACED = 0x2;
constexpr int WSTOPPED = WUNTRACED;
constexpr int WEXITED = 0x4;
constexpr int WCONTINUED = 0x8;
constexpr int WNOWAIT = 0x1000000;
constexpr int __WNOTHREAD = 0x20000000;
constexpr int __WALL = 0x40000000;
constexpr int __WCLONE = static_cast<int>(0x80000000);

// Id types of waitid.
constexpr int P_ALL = 0;
constexpr int P_PID = 1;
constexpr int P_PGID = 2;

// wait4 (o32 4114): the pid reaped, 0 or a negative error; the status word
// and the usage record are user pointers (kernel ones for kernel threads).
long syscall_wait4(int pid, user_ptr<int> status, int options, user_ptr<void> rusage);

}  // namespace quarn
