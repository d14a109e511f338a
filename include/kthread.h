// Kernel threads: the creator task that every kernel thread comes from.
#pragma once

namespace quarn {

// The body of "kthreadd", started once by the start routine.
int kthreadd(void *unused);
// True in a kernel thread that has been asked to stop.
bool kthread_should_stop();

}  // namespace quarn
